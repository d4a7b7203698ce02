// Configuration of the archive client: environment, transport, user.
#include <stdlib.h>
#include <string.h>

#include "libdsc2/state.h"

namespace {

void readNumber(const char* key, int* setting) {
  const char* v = getenv(key);
  if (!v) return;
  int n = atoi(v);
  if (n >= 0) *setting = n;
}

void readNo(const char* key, int* flag) {
  const char* v = getenv(key);
  if (v && (v[0] == 'n' || v[0] == 'N')) *flag = 0;
}

const char* yesNo(int flag) { return flag ? "yes" : "no"; }

}  // namespace

int dscInit(const char* adm_host, const char* user, const char* passwd,
            int update_time, int wc_port, int adm_port) {
  LOG_SCOPE("dsc", "dscInit");
  dscErrorText[0] = '\0';
  log.msg(__LINE__, 9,
          "par:(adm_host='%s',user='%s',passwd='%s',update_time=%d,wc_port=%d,"
          "adm_port=%d)",
          str(adm_host), user ? "<defined>" : "NULL", pwStr(passwd),
          update_time, wc_port, adm_port);
  if (!adm_host || !user || !passwd) {
    DSC_ERROR(
        "function parameter error; wrong arguments: adm_host='%s',user='%s',"
        "passwd='%s'",
        str(adm_host), user ? "<defined>" : "NULL", pwStr(passwd));
    return 0;
  }
  dsc.dsPort = wc_port;
  dsc.admPort = adm_port;
  readNumber("DSPORT", &dsc.dsPort);
  readNumber("ADMPORT", &dsc.admPort);
  readNumber("MAX_MTA_TIME", &dsc.maxMtaTime);
  readNumber("MAX_MTA_INDEX", &dsc.maxMtaIndex);
  readNumber("MAX_MTA_SIZE", &dsc.maxMtaSize);
  readNo("R3_CONFIG_FROM_ADMS", &dsc.r3Config);
  readNo("ARCHIVE_R3_CONFIG_FROM_ADMS", &dsc.archiveR3Config);
  readNo("DSC_HTTP", &dsc.http);

  log.msg(__LINE__, 8,
          "DS-WC  port number                          (DSPORT)                "
          "      = %d",
          dsc.dsPort);
  log.msg(__LINE__, 8,
          "DS-ADM port number                          (ADMPORT)               "
          "      = %d",
          dsc.admPort);
  log.msg(__LINE__, 8,
          "max time to append to one MTA document      (MAX_MTA_TIME)          "
          "      = %d seconds",
          dsc.maxMtaTime);
  log.msg(__LINE__, 8,
          "max number of documents in one MTA document (MAX_MTA_INDEX)         "
          "      = %d documents",
          dsc.maxMtaIndex);
  log.msg(__LINE__, 8,
          "max size of one MTA document                (MAX_MTA_SIZE)          "
          "      = %d Byte",
          dsc.maxMtaSize);
  log.msg(__LINE__, 8,
          "read R/3 config from ADMS                   (R3_CONFIG_FROM_ADMS)   "
          "      = %s",
          yesNo(dsc.r3Config));
  log.msg(__LINE__, 8,
          "read 'archive R/3 config' from ADMS         "
          "(ARCHIVE_R3_CONFIG_FROM_ADMS) = %s",
          yesNo(dsc.archiveR3Config));
  log.msg(__LINE__, 8,
          "use HTTP protocol for DS communication      (DSC_HTTP)              "
          "      = %s",
          yesNo(dsc.http));

  if (dsc.http) {
    dsc.dsPort = 8080;
    for (const char* key : {"ALPORT", "DSC_DS_PORT", "DSC_HTTP_DS_PORT"}) {
      if (const char* v = getenv(key)) dsc.dsPort = atoi(v);
    }
    dsc.admPort = 4060;
    if (const char* v = getenv("DSC_ADMS_PORT")) dsc.admPort = atoi(v);
    int retries = 1;
    if (const char* v = getenv("DSC_RETRY_DSH_OPEN")) retries = atoi(v);
    const char* mode = getenv("DSC_HTTP_MODE");
    if (!mode) mode = "http";
    const char* secondary = getenv("DSC_HTTP_SECONDARY_HOST");
    log.msg(__LINE__, 8,
            "HTTP port of DS                             (DSC_HTTP_DS_PORT)    "
            "        = %d",
            dsc.dsPort);
    log.msg(__LINE__, 8,
            "HTTP or RPC port of ADMS                    (DSC_HTTP_ADMS_PORT)  "
            "        = %d",
            dsc.admPort);
    log.msg(__LINE__, 8,
            "nr. of retries to init libdsh (sleep 5 sec) (DSC_RETRY_DSH_OPEN)  "
            "        = %d",
            retries);
    log.msg(__LINE__, 8,
            "mode of HTTP connection ('http','https')    (DSC_HTTP_MODE)       "
            "        = '%s'",
            mode);
    log.msg(__LINE__, 8,
            "secondary host (no primary host accessable) "
            "(DSC_HTTP_SECONDARY_HOST)     = '%s'",
            str(secondary));
    // A second initialisation replaces the handle of the first.
    dshClose(dsc.handle);
    dsc.handle = nullptr;
    for (int i = 0; i < retries; i++) {
      dsc.handle = dshOpen(adm_host, secondary, dsc.admPort, dsc.dsPort, mode,
                           0, "libdsc2");
      if (dsc.handle) break;
      log.msg(__LINE__, 9,
              "dshOpen(primary_host='%s', secondary_host='%s') failed, we will "
              "sleep 5 seconds and try it again",
              adm_host, str(secondary));
      dscSleep(5);
    }
    if (!dsc.handle) {
      char* why = dshGetLastError(nullptr);
      DSC_ERROR(
          "we can't initialize HTTP library 'libdsh'; the call of function "
          "dshOpen(primary_host='%s', secondary_host='%s') failed: '%s'",
          adm_host, str(secondary), str(why));
      dshFree(why);
      return 0;
    }
  }
  dscCopy(dsc.host, sizeof dsc.host, adm_host);
  dscCopy(dsc.user, sizeof dsc.user, user);
  dscCopy(dsc.passwd, sizeof dsc.passwd, passwd);
  dscSetUpdateTime(update_time);
  return 1;
}

int dscSetUpdateTime(int update_time) {
  LOG_SCOPE("dsc", "dscSetUpdateTime");
  log.msg(__LINE__, 9, "par:(update_time=%d)", update_time);
  if (dsc.http) {
    dshSetAidRefreshInterval(dsc.handle, update_time);
    return 1;
  }
  dsc.updateTime = (update_time >= 1 && update_time <= 86400) ? update_time : 3600;
  dsc.needR3Config = 1;
  dsc.needAidList = 1;
  dsc.needArchiveR3Config = 1;
  log.msg(__LINE__, 8, "new time interval for updateing ADM-server list = %d[s]",
          dsc.updateTime);
  return 1;
}

void dscSetUser(const char* user) {
  LOG_SCOPE("dsc", "dscSetUser");
  log.msg(__LINE__, 9, "par:(user='%s')", str(user));
  if (dsc.http) dshSetUser(dsc.handle, user);
}

void dscSetApplication(const char* application) {
  LOG_SCOPE("dsc", "dscSetApplication");
  log.msg(__LINE__, 9, "par:(application='%s')", str(application));
  if (dsc.http) dshSetApplication(dsc.handle, application);
}

const char* dscGetUser() {
  LOG_SCOPE("dsc", "dscGetUser");
  if (!dsc.http) return dsc.userText;
  char* text = dshGetUser(dsc.handle);
  if (!text) return "";
  dscCopy(dsc.userText, sizeof dsc.userText, text);
  dshFree(text);
  return dsc.userText;
}

const char* dscGetApplication() {
  LOG_SCOPE("dsc", "dscGetApplication");
  if (!dsc.http) return dsc.applicationText;
  char* text = dshGetApplication(dsc.handle);
  if (!text) return "";
  dscCopy(dsc.applicationText, sizeof dsc.applicationText, text);
  dshFree(text);
  return dsc.applicationText;
}
