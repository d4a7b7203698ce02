// R/3 configuration queries to the administration service.
#include <stdio.h>
#include <string.h>

#include "libbf/bf.h"
#include "libdsc2/state.h"

namespace {

// Holds the last parsed R/3 destination map, keyed by destination. dscGetConfigForR3Destination
// replaces it as a whole and hands callers a copy of it; archiveR3Cache plays the same part for
// the archive lines.
Map<S_R3INFO> r3Cache;
StringArray archiveR3Cache;

}  // namespace

// Splits on LF and strips one trailing CR from each line, so "a\r\n\nb" gives {"a", "b"}. Empty
// lines are dropped, and a last line with no newline is still kept, because a missing LF is
// treated as the end of the text.
StringArray dscSplitLines(const std::string& text) {
  StringArray lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

namespace {

// Keeps empty fields: "a\t\tb" gives {"a", "", "b"}, "" gives {""}, and a line that ends in a tab
// gives a trailing empty field.
StringArray splitTabs(const std::string& line) {
  StringArray fields;
  size_t pos = 0;
  while (true) {
    size_t tab = line.find('\t', pos);
    if (tab == std::string::npos) {
      fields.push_back(line.substr(pos));
      return fields;
    }
    fields.push_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
}

// When Decrypt fails, the stored text is used as it stands, so an unencrypted value passes through
// unchanged. The stack buffer is zeroed once it has been copied, and the result is capped at 255
// characters.
String decrypted(const String& stored) {
  char out[256];
  out[0] = '\0';
  if (Decrypt(stored.c_str(), out, sizeof out) != 0) dscCopy(out, sizeof out, stored.c_str());
  String plain = out;
  memset(out, 0, sizeof out);
  return plain;
}

// Succeeds only when admsSend returns 0 and the service status is also 0. The error text prefers
// the transport message and falls back to the answer body.
int command(Log& log, const char* text, std::string* answer) {
  int status = 0;
  std::string err;
  if (admsSend(text, &status, answer, &err) != 0 || status != 0) {
    DSC_ERROR(
        "sending commands to the administration service of the document "
        "server (DS) failed; the call of function "
        "adms_command(sp_adm,'%s',&act_list) failed:'%s' (ret=%d)",
        text, err.empty() ? answer->c_str() : err.c_str(), status);
    return 0;
  }
  return 1;
}

// True when the refresh is forced, when it was requested through the flag, when the data was never
// read (readAt 0), or when it is older than dsc.updateTime in dscNow units.
bool stale(int force_flag, int* needFlag, int64_t readAt) {
  return force_flag || *needFlag || readAt == 0 || dscNow() - readAt > dsc.updateTime;
}

}  // namespace

// Any failing ADMS command aborts the call, but rows already pushed stay in the output. Config
// lines with fewer than 8 fields are skipped. Fields 0 and 4 of each line form the gateway query,
// and the first line of the gateway answer supplies three more fields.
int r3RowsFromAdms(Log& log, StringArray* rows) {
  std::string systems, configs;
  if (!command(log, "cf_get_r3_system_list", &systems) ||
      !command(log, "cf_get_r3_system_config1", &configs))
    return 0;
  for (const String& line : dscSplitLines(configs)) {
    StringArray f = splitTabs(line);
    if (f.size() < 8) {
      log.msg(__LINE__, 5, "wrong R/3 system line '%s', so we skip it", line.c_str());
      continue;
    }
    char gw[512];
    snprintf(gw, sizeof gw, "cf_get_r3_gateway_config %s %s", f[0].c_str(), f[4].c_str());
    std::string gateway;
    if (!command(log, gw, &gateway)) return 0;
    StringArray g =
        splitTabs(dscSplitLines(gateway).empty() ? std::string() : dscSplitLines(gateway)[0]);
    // Pads missing gateway fields with empty strings and cuts extra ones. Together with
    // f.resize(8), this gives every row exactly 11 tab fields, which is what
    // dscGetConfigForR3Destination requires.
    g.resize(3);
    f.resize(8);
    rows->push_back(f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t" + f[5] +
                    "\t" + f[6] + "\t" + f[7] + "\t" + g[0] + "\t" + g[1] + "\t" + g[2]);
  }
  (void)systems;
  return 1;
}

// When the feature is off, the call returns 1 and leaves map untouched. Rows are parsed into a
// separate map, and the cache and its timestamps change only after everything succeeds, so a
// failing transport keeps the previous data.
int dscGetConfigForR3Destination(int force_flag, Map<S_R3INFO>& map) {
  LOG_SCOPE("dsc", "dscGetConfigForR3Destination");
  log.msg(__LINE__, 9, "par:(force_flag=%d)", force_flag);
  if (!dsc.r3Config) {
    log.msg(__LINE__, 8,
            "R/3 configuration is not read from ADMS "
            "(R3_CONFIG_FROM_ADMS)");
    return 1;
  }
  if (stale(force_flag, &dsc.needR3Config, dsc.r3ConfigTime)) {
    Map<S_R3INFO> fresh;
    StringArray rows;
    if (!transport().r3ConfigRows(log, &rows)) return 0;
    for (const String& row : rows) {
      StringArray f = splitTabs(row);
      if (f.size() != 11) {
        log.msg(__LINE__, 5,
                "wrong R/3 configuration line with %zu fields, "
                "so we skip it",
                f.size());
        continue;
      }
      // Field 3 is the stored password; it is decrypted here and masked in the log line below.
      S_R3INFO info{f[0], f[1], f[2], decrypted(f[3]), f[4], f[5], f[6], f[7], f[8], f[9], f[10]};
      log.msg(__LINE__, 9,
              "R/3 destination '%s': client='%s' user='%s' password='#####' "
              "host='%s' sysnr='%s' codepage='%s' comment='%s' gwhost='%s' "
              "gwnr='%s' language='%s'",
              info.destination.c_str(), info.client.c_str(), info.rfcUser.c_str(),
              info.r3Host.c_str(), info.r3SystemNumber.c_str(), info.codePage.c_str(),
              info.comment.c_str(), info.gatewayHost.c_str(), info.gatewayNumber.c_str(),
              info.language.c_str());
      // If a destination appears twice, the later row wins.
      fresh[info.destination] = info;
    }
    r3Cache = std::move(fresh);
    dsc.r3ConfigTime = dscNow();
    dsc.needR3Config = 0;
  }
  map = r3Cache;
  return 1;
}

int dscGetArchiveR3ConfigSL(StringArray& sl, int force_flag) {
  LOG_SCOPE("dsc", "dscGetArchiveR3ConfigSL");
  log.msg(__LINE__, 9, "par:(force_flag=%d)", force_flag);
  if (!dsc.archiveR3Config) {
    log.msg(__LINE__, 8,
            "archive R/3 configuration is not read from ADMS "
            "(ARCHIVE_R3_CONFIG_FROM_ADMS)");
    return 1;
  }
  if (stale(force_flag, &dsc.needArchiveR3Config, dsc.archiveR3ConfigTime)) {
    char text[256];
    snprintf(text, sizeof text, "cf_get_archive_r3_config1 %s", dsc.host);
    std::string answer;
    if (!command(log, text, &answer)) return 0;
    archiveR3Cache = dscSplitLines(answer);
    dsc.archiveR3ConfigTime = dscNow();
    dsc.needArchiveR3Config = 0;
    printArchiveR3ConfigList(archiveR3Cache);
  }
  sl = archiveR3Cache;
  return 1;
}

// The first matching aid entry wins. The caller's buffers must hold at least the size of the
// matching AidEntry field, because each copy is bounded by the source size.
int dscGetR3Conf(const char* archiv_id, char* destination, char* version, char* protocol) {
  LOG_SCOPE("dsc", "dscGetR3Conf");
  log.msg(__LINE__, 9, "par:(archiv_id='%s')", str(archiv_id));
  if (!archiv_id || !destination || !version || !protocol) {
    DSC_ERROR("wrong function parameter: archiv_id='%s'", str(archiv_id));
    return 0;
  }
  if (!transport().prepareArchive(log, archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen('%s') failed", archiv_id);
    return 0;
  }
  for (const AidEntry& e : dsc.aidList) {
    if (strcmp(e.aid, archiv_id) != 0) continue;
    dscCopy(destination, sizeof e.r3dest, e.r3dest);
    dscCopy(version, sizeof e.r3vers, e.r3vers);
    dscCopy(protocol, sizeof e.r3prot, e.r3prot);
    return 1;
  }
  DSC_ERROR("unknown archive_Id '%s'", archiv_id);
  return 0;
}

int dscGetScanHostList(const char* scan_host, StringArray& list) {
  LOG_SCOPE("dsc", "dscGetScanHostList");
  log.msg(__LINE__, 9, "par:(scan_host='%s')", str(scan_host));
  if (!transport().offers(log, "dscGetScanHostList")) return 0;
  char text[512];
  // A null scan_host sends the command with an empty argument.
  snprintf(text, sizeof text, "am_get_scan_host_list %s", scan_host ? scan_host : "");
  std::string answer;
  if (!command(log, text, &answer)) return 0;
  list = dscSplitLines(answer);
  return 1;
}
