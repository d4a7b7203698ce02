// Archive, pool and host lists from the administration service (ADMS).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libdsc2/state.h"

// Clears all three outputs before forwarding, so a caller never sees text left over from an
// earlier command. The return code comes from the transport, while the server's own result arrives
// in status; callers check both.
int admsSend(const char* command, int* status, std::string* answer, std::string* errText) {
  LOG_SCOPE("(global)", "admsSend");
  *status = 0;
  answer->clear();
  errText->clear();
  return transport().admsCommand(log, command, status, answer, errText);
}

// Queries "cf_get_server_info", stores the version in dsc.admsVersion and returns it, or returns 0
// after setting an error. A zero or missing version number is taken to mean 2.
int dscGetAdmsVersion() {
  LOG_SCOPE("dsc", "dscGetAdmsVersion");
  const char* command = "cf_get_server_info";
  int status = 0;
  std::string answer, err;
  int rc = admsSend(command, &status, &answer, &err);
  // Only a negative transport result is reported as a connect failure; other failures fall through
  // to the checks below.
  if (rc < 0) {
    DSC_ERROR(
        "can't connect to the administration service of the document server "
        "(DS); the call of function adms_connect('%s','%d') failed",
        dsc.host, dsc.admPort);
    return 0;
  }
  // This test must come before the general failure check below, which would otherwise reject the
  // nonzero status. A status of 34 yields version 2 without reading the answer, as in the test
  // case {34, "not supported"}.
  if (rc == 0 && status == 34) {
    log.msg(__LINE__, 9, "ADMS-server says:'%s' => we set version number to 2", answer.c_str());
    dsc.admsVersion = 2;
    return 2;
  }
  // An empty answer counts as a failure even when rc and status are both 0.
  if (rc != 0 || status != 0 || answer.empty()) {
    DSC_ERROR(
        "sending commands to the administration service of the document "
        "server (DS) failed; the call of function "
        "adms_command(sp_adm,'%s',&act_list) failed:'%s' (ret=%d)",
        command, err.empty() ? answer.c_str() : err.c_str(), status);
    return 0;
  }
  log.msg(__LINE__, 9, "ADMS-server info = '%s'", answer.c_str());
  int version = admsParseVersion(answer.c_str());
  // A negative result from admsParseVersion is reported as a missing '}' in the answer, as the
  // test with "no brace" expects.
  if (version < 0) {
    DSC_ERROR(
        "wrong ADMS-info command! We are missing the character '}' in info "
        "message '%s'",
        answer.c_str());
    return 0;
  }
  // The test answers "ADMS {x}" and "ADMS {x} 0" both end here and give 2.
  if (version == 0) {
    log.msg(__LINE__, 9,
            "ADMS version number didn't exist or is 0, so we set version "
            "number to 2");
    version = 2;
  }
  log.msg(__LINE__, 8, "ADMS-server version number = '%d'", version);
  dsc.admsVersion = version;
  return version;
}

// Reads a whole ADMS table page by page with "tbl_read -raw <table> <position>". Each answer holds
// the next position, a blank and the page data. Pages are appended until the next position is -1.
// On success *list receives a malloc'd, NUL-terminated copy that the caller frees with free(); on
// any failure it returns 0 and *list stays null.
int getList(const char* table, char** list) {
  LOG_SCOPE("(global)", "getList");
  log.msg(__LINE__, 9, "par:(table='%s')", str(table));
  if (!table || !list) {
    DSC_ERROR("wrong function parameter: table='%s'", str(table));
    return 0;
  }
  *list = nullptr;
  std::string collected;
  int position = 0;
  while (true) {
    char command[512];
    snprintf(command, sizeof command, "tbl_read -raw %s %d", table, position);
    int status = 0;
    std::string answer, err;
    int rc = admsSend(command, &status, &answer, &err);
    if (rc != 0 || status != 0) {
      DSC_ERROR(
          "sending commands to the administration service of the document "
          "server (DS) failed; the call of function "
          "adms_command(sp_adm,'%s',&act_list) failed:'%s'",
          command, err.empty() ? answer.c_str() : err.c_str());
      return 0;
    }
    int next = 0;
    std::string data;
    // An answer without a blank has no position part. The message treats this as an archive list
    // that was never configured.
    if (answer.find(' ') == std::string::npos) {
      DSC_ERROR(
          "please administrate the archive and pool list of the document "
          "server (DS) with the DS-administration  program. Till now no "
          "archive is configured!; (empty adm-list for command='%s')",
          command);
      return 0;
    }
    // A next position that is not a number, or that does not move on,
    // would read the same page for ever.
    if (!admsParseTablePage(answer, &next, &data) || (next != -1 && next <= position)) {
      DSC_ERROR(
          "wrong answer of the administration service for command='%s': "
          "the next position is not a number behind %d",
          command, position);
      return 0;
    }
    // Example: "5 abc" at position 0 and then "-1 def" at position 5 collect "abcdef".
    collected += data;
    if (next == -1) break;
    position = next;
  }
  // The result is copied into malloc'd memory so that C callers can release it with free(), as
  // updateAidList does.
  char* out = static_cast<char*>(malloc(collected.size() + 1));
  if (!out) {
    DSC_ERROR("memory error; the system call malloc() failed:'%s'", strerror(errno));
    return 0;
  }
  memcpy(out, collected.data(), collected.size());
  out[collected.size()] = '\0';
  *list = out;
  return 1;
}

int dscTableRead(const char* table, char** list) {
  LOG_SCOPE("dsc", "dscTableRead");
  return getList(table, list);
}

// Refreshes the cached archive list dsc.aidList; mode 1 forces a read. Servers of version 3 and
// above are asked with "cf_get_archive_list1" and their lines have 7 words. Older servers are read
// through getList("archive") and their lines have 4 words. When a read fails, the old list stays
// in place and the call still returns 1 if there is one.
int updateAidList(int mode) {
  LOG_SCOPE("(global)", "updateAidList");
  log.msg(__LINE__, 9, "par:(mode=%d)", mode);
  int64_t now = dscNow();
  // Example: with updateTime 3600 and a list read at time 1000, a call at 4600 uses the cache and
  // a call at 4601 reads again.
  if (dsc.haveAidList && mode != 1 && !dsc.needAidList && now - dsc.aidListTime <= dsc.updateTime)
    return 1;
  // The flag is cleared before the read, so a failed read does not set it again.
  dsc.needAidList = 0;
  // The version is asked for once; after that the cached nonzero value is used.
  if (dsc.admsVersion == 0 && dscGetAdmsVersion() == 0) {
    log.msg(__LINE__, 5,
            "the call of function dscGetAdmsVersion() failed; we cannot get "
            "version number of ADMS-server");
    return 0;
  }
  bool ok = false;
  std::vector<AidEntry> list;
  if (dsc.admsVersion >= 3) {
    const char* command = "cf_get_archive_list1";
    int status = 0;
    std::string answer, err;
    int rc = admsSend(command, &status, &answer, &err);
    if (rc != 0 || status != 0) {
      DSC_ERROR(
          "sending commands to the administration service of the document "
          "server (DS) failed; the call of function "
          "adms_command(sp_adm,'%s',list) failed:'%s'",
          command, err.empty() ? answer.c_str() : err.c_str());
    } else {
      list = admsParseAidList(answer, 7);
      ok = true;
    }
    if (!ok) log.msg(__LINE__, 5, "getArchiveList() failed, so we use old list");
  } else {
    char* text = nullptr;
    if (getList("archive", &text)) {
      // getList allocated text with malloc, so it is released here once parsed.
      list = admsParseAidList(text, 4);
      free(text);
      ok = true;
    } else {
      log.msg(__LINE__, 5, "getList() failed, so we use old list");
    }
  }
  // aidListTime is left unchanged on failure, so the next call that is not forced reads again.
  if (!ok) {
    if (dsc.haveAidList) return 1;
    log.msg(__LINE__, 5, "old list is not available, so return error");
    return 0;
  }
  dsc.aidList = std::move(list);
  dsc.haveAidList = true;
  dsc.aidListTime = now;
  printAidList(dsc.aidList);
  return 1;
}

// Copies into pool the pool configured for archiv_id and type, searching dsc.aidList. The scan
// covers only the first contiguous run of entries with that id. For example, in "A T", "B *", "A
// *" the "A *" entry is never reached, and type U finds nothing. An exact type match wins at once.
// Otherwise the last "*" entry in the run is used.
int dsGetPool(const char* archiv_id, const char* type, char* pool) {
  LOG_SCOPE("(global)", "dsGetPool");
  log.msg(__LINE__, 9, "par:(archiv_id='%s',type='%s')", str(archiv_id), str(type));
  // Null arguments become empty strings so that strcmp always gets a string.
  if (!archiv_id) archiv_id = "";
  if (!type) type = "";
  const char* found = nullptr;
  size_t i = 0;
  while (i < dsc.aidList.size() && strcmp(dsc.aidList[i].aid, archiv_id) != 0) i++;
  for (; i < dsc.aidList.size() && strcmp(dsc.aidList[i].aid, archiv_id) == 0; i++) {
    const AidEntry& e = dsc.aidList[i];
    if (strcmp(e.type, type) == 0) {
      found = e.pool;
      break;
    }
    // A wildcard is only remembered and the scan goes on, so a later exact match replaces it, and
    // so does a later "*".
    if (strcmp(e.type, "*") == 0) found = e.pool;
  }
  if (!found) {
    DSC_ERROR(
        "there is no pool defined for archiv-id %s.Please use the DS "
        "adminstration program to add the archiv-id '%s' with a pool and with "
        "the application type '%s'",
        archiv_id, archiv_id, type);
    return 0;
  }
  // The caller's pool buffer must hold 101 bytes.
  dscCopy(pool, 101, found);
  log.msg(__LINE__, 8, "use pool '%s' for archivID='%s' type='%s'", pool, archiv_id, type);
  return 1;
}

void printAidList(const std::vector<AidEntry>& list) {
  LOG_SCOPE("(global)", "printAidList");
  log.msg(__LINE__, 9,
          "  DS-host  AID   pool            type (*=any) R/3-dest R/3-vers "
          "R/3-protocol");
  log.msg(__LINE__, 9, "%s", std::string(82, '-').c_str());
  for (const AidEntry& e : list)
    log.msg(__LINE__, 9, "%-10s %-5s %-15s %-12s %-8s %-8s %-12s", e.host, e.aid, e.pool, e.type,
            e.r3dest, e.r3vers, e.r3prot);
}

void printHostList(const std::vector<HostEntry>& list) {
  LOG_SCOPE("(global)", "printHostList");
  log.msg(__LINE__, 9, "   DS-host     connected");
  log.msg(__LINE__, 9, "%s", std::string(24, '-').c_str());
  for (const HostEntry& h : list)
    log.msg(__LINE__, 9, "%10s         %s", h.name.c_str(), h.connected ? "y" : "n");
}

// Logs each line as up to seven blank-separated words of at most 255 characters each. Words that
// are missing stay empty because the array starts zeroed.
void printArchiveR3ConfigList(const StringArray& list) {
  LOG_SCOPE("(global)", "printArchiveR3ConfigList");
  log.msg(__LINE__, 9,
          "AID R/3 Vers Protocol ProvidePath              ArchivePath        "
          "      MapFlag");
  log.msg(__LINE__, 9, "%s", std::string(79, '-').c_str());
  for (const String& line : list) {
    char f[7][256] = {};
    sscanf(line.c_str(), "%255s %255s %255s %255s %255s %255s %255s", f[0], f[1], f[2], f[3], f[4],
           f[5], f[6]);
    log.msg(__LINE__, 9, "%-3s %-3s %-4s %-8s %-24s %-24s %s", f[0], f[1], f[2], f[3], f[4], f[5],
            f[6]);
  }
}

// Forces a refresh and prints the archive and host tables to stdout, then writes the same tables
// to the log. It goes on when the refresh fails, printing whatever list is held, which may be
// empty.
void printLists() {
  LOG_SCOPE("dsc", "printLists");
  if (!updateAidList(1)) {
    printf(" cannot update list of archives (updateAidList failed)\n");
  }
  printf(
      "  DS-host  AID   pool            type (*=any) R/3-dest R/3-vers "
      "R/3-protocol\n");
  printf("%s\n", std::string(82, '-').c_str());
  for (const AidEntry& e : dsc.aidList)
    printf("%-10s %-5s %-15s %-12s %-8s %-8s %-12s\n", e.host, e.aid, e.pool, e.type, e.r3dest,
           e.r3vers, e.r3prot);
  printf("\n");
  printf("   DS-host     connected\n");
  printf("%s\n", std::string(24, '-').c_str());
  // The host list is fetched once and used for both the stdout table and the log.
  std::vector<HostEntry> hosts = transport().hosts();
  for (const HostEntry& h : hosts)
    printf("%10s         %s\n", h.name.c_str(), h.connected ? "y" : "n");
  printf("\n");
  fflush(stdout);
  printAidList(dsc.aidList);
  printHostList(hosts);
}

// Fills both vectors even when the forced refresh fails. In that case the caller gets the old or
// an empty archive list and a return of 0.
int dscGetLists(std::vector<DscArchiveEntry>* archives, std::vector<DscHostEntry>* hosts) {
  LOG_SCOPE("dsc", "dscGetLists");
  int ok = updateAidList(1);
  archives->clear();
  for (const AidEntry& e : dsc.aidList)
    archives->push_back({e.host, e.aid, e.pool, e.type, e.r3dest, e.r3vers, e.r3prot});
  hosts->clear();
  for (const HostEntry& h : transport().hosts()) hosts->push_back({h.name, h.connected});
  return ok;
}
