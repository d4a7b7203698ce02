// Configuration of the archive client: environment, transport, user.
#include <stdlib.h>
#include <string.h>

#include "libdsc2/http_transport.h"
#include "libdsc2/rpc_transport.h"
#include "libdsc2/state.h"

namespace {

// Overrides an integer setting from the environment. A missing key leaves the setting alone, and a
// negative number is ignored, so ADMPORT=-1 keeps the port passed in, e.g. 4034. atoi turns
// non-numeric text into 0, so MAX_MTA_SIZE=abc sets 0.
void readNumber(const char* key, int* setting) {
  const char* v = getenv(key);
  if (!v) return;
  int n = atoi(v);
  if (n >= 0) *setting = n;
}

// Can only switch a flag off: the flag is cleared only when the value starts with 'n' or 'N'.
// "NEIN" clears it, while "0", "yes" or "" leave it as it was.
void readNo(const char* key, int* flag) {
  const char* v = getenv(key);
  if (v && (v[0] == 'n' || v[0] == 'N')) *flag = 0;
}

const char* yesNo(int flag) { return flag ? "yes" : "no"; }

}  // namespace

// Returns 1 on success and 0 on bad arguments or when the HTTP library cannot be opened.
int dscInit(const char* adm_host, const char* user, const char* passwd, int update_time,
            int wc_port, int adm_port) {
  LOG_SCOPE("dsc", "dscInit");
  dscErrorText[0] = '\0';
  log.msg(__LINE__, 9,
          "par:(adm_host='%s',user='%s',passwd='%s',update_time=%d,wc_port=%d,"
          "adm_port=%d)",
          str(adm_host), user ? "<defined>" : "NULL", pwStr(passwd), update_time, wc_port,
          adm_port);
  // Only null pointers are rejected here; empty user and password strings pass.
  if (!adm_host || !user || !passwd) {
    DSC_ERROR(
        "function parameter error; wrong arguments: adm_host='%s',user='%s',"
        "passwd='%s'",
        str(adm_host), user ? "<defined>" : "NULL", pwStr(passwd));
    return 0;
  }
  // The ports passed in are set first so the environment keys read next can override them.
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

  // The logon first: the HTTP transport sends it from its first request.
  dscCopy(dsc.user, sizeof dsc.user, user);
  dscCopy(dsc.passwd, sizeof dsc.passwd, passwd);
  // The one choice of transport. A second initialisation over HTTP
  // replaces the library handle of the first; over RPC the connections made
  // stay.
  dsc.unreachable = false;
  if (dsc.http) {
    // A new HTTP transport is created only when httpTransport() yields none; open then runs on
    // whichever one it yields, and a failed open returns 0 before dsc.host or the update time
    // change.
    if (!httpTransport()) dsc.transport = newHttpTransport();
    if (!httpTransport()->open(log, adm_host)) return 0;
  } else if (!dynamic_cast<RpcTransport*>(dsc.transport.get())) {
    dsc.transport = std::make_unique<RpcTransport>();
  }
  dscCopy(dsc.host, sizeof dsc.host, adm_host);
  dscSetUpdateTime(update_time);
  return 1;
}

void dscSetOutageWait(int seconds, DscOutageHook hook, void* user) {
  LOG_SCOPE("dsc", "dscSetOutageWait");
  log.msg(__LINE__, 9, "par:(seconds=%d)", seconds);
  // Negative waits are stored as 0.
  dsc.outageWait = seconds > 0 ? seconds : 0;
  dsc.outageHook = hook;
  dsc.outageUser = user;
  if (HttpTransport* http = httpTransport()) http->applyOutageWait();
}

int dscArchiveUnreachable() { return dsc.unreachable ? 1 : 0; }

int dscSetUpdateTime(int update_time) {
  LOG_SCOPE("dsc", "dscSetUpdateTime");
  log.msg(__LINE__, 9, "par:(update_time=%d)", update_time);
  // When the transport takes the interval itself (non-zero return), nothing is kept locally.
  // Otherwise values outside 1..86400 become 3600, so 0, -5 and 100000 all give 3600 while 86400
  // stays. The three need flags are then set so the lists are fetched again.
  if (transport().setRefreshInterval(update_time)) return 1;
  dsc.updateTime = (update_time >= 1 && update_time <= 86400) ? update_time : 3600;
  dsc.needR3Config = 1;
  dsc.needAidList = 1;
  dsc.needArchiveR3Config = 1;
  log.msg(__LINE__, 8, "new time interval for updateing ADM-server list = %d[s]", dsc.updateTime);
  return 1;
}

void dscSetUser(const char* user) {
  LOG_SCOPE("dsc", "dscSetUser");
  log.msg(__LINE__, 9, "par:(user='%s')", str(user));
  transport().setUser(user);
}

void dscSetApplication(const char* application) {
  LOG_SCOPE("dsc", "dscSetApplication");
  log.msg(__LINE__, 9, "par:(application='%s')", str(application));
  transport().setApplication(application);
}

// The transport's answer picks the result: below 0 returns the text cached by an earlier call, 0
// returns "", and above 0 copies into dsc.userText. The returned pointer therefore stays shared
// and is overwritten by the next successful call.
const char* dscGetUser() {
  LOG_SCOPE("dsc", "dscGetUser");
  std::string text;
  int rc = transport().user(&text);
  if (rc < 0) return dsc.userText;
  if (rc == 0) return "";
  dscCopy(dsc.userText, sizeof dsc.userText, text.c_str());
  return dsc.userText;
}

const char* dscGetApplication() {
  LOG_SCOPE("dsc", "dscGetApplication");
  std::string text;
  int rc = transport().application(&text);
  if (rc < 0) return dsc.applicationText;
  if (rc == 0) return "";
  dscCopy(dsc.applicationText, sizeof dsc.applicationText, text.c_str());
  return dsc.applicationText;
}
