#include "dsctl/commands.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "libdsc2/dsc.h"
#include "log/log.h"

const char kDsctlUsage[] =
    "usage: dsctl [-env PACKAGE[,PACKAGE...]] COMMAND ARGUMENTS\n"
    "  read    ARCHIVE DOCID COMP FILE  write a component into FILE\n"
    "  size    ARCHIVE DOCID COMP       print the size of a component in bytes\n"
    "  status  ARCHIVE DOCID            print status, type, date and time of a document\n"
    "  info    ARCHIVE DOCID COMP       print type, size, date, time and SHA-256 of a\n"
    "                                   component (\"no digest\" when the archive has none)\n"
    "  list    ARCHIVE DOCID            print the components: name, type, size\n"
    "  delete  ARCHIVE DOCID [COMP]     delete a component, or the whole document\n"
    "  lock    ARCHIVE DOCID            lock a document against changes\n"
    "  unlock  ARCHIVE DOCID            lift the lock\n"
    "  lists                            print the archive and host lists\n"
    "  version                          print the version of the administration service\n"
    "The archive server comes from the settings of the archiving tool: DSC_HTTP\n"
    "(\"no\" = RPC), ALHOST or DSHOST, ARCHIVEUSER, ARCHIVEPASSWORD and the port\n"
    "variables of the archive client (DSC_HTTP_DS_PORT, DSC_ADMS_PORT, DSPORT,\n"
    "ADMPORT, ...). They are read from $CONFIG/setup/COMMON.Setup and the setup\n"
    "packages given with -env ($CONFIG/setup/PACKAGE.Setup); a variable set in\n"
    "the environment wins over the packages.\n";

namespace {

// The ADMS host as the archiving tool chooses it.
std::string admsHost() {
  const char* http = getenv("DSC_HTTP");
  const char* ds = getenv("DSHOST");
  const char* al = getenv("ALHOST");
  const char* host = (http && http[0] == 'n') ? ds : (al ? al : ds);
  return host ? host : "localhost";
}

int fail(FILE* err, const char* what) {
  fprintf(err, "dsctl: %s: %s\n", what, dscErrorText);
  return 1;
}

bool connect(FILE* err) {
  const char* user = getenv("ARCHIVEUSER");
  const char* passwd = getenv("ARCHIVEPASSWORD");
  const char* update = getenv("VL_DS_UPDATE_TIME");
  if (!dscInit(admsHost().c_str(), user ? user : "", passwd ? passwd : "",
               update ? atoi(update) : 3600, DSC_DEFAULT_DS_PORT, DSC_DEFAULT_ADMS_PORT)) {
    fail(err, "cannot connect to the archive server");
    return false;
  }
  return true;
}

}  // namespace

int dsctlRun(int argc, const char* const* argv, FILE* out, FILE* err) {
  if (argc < 1 || strcmp(argv[0], "-h") == 0 || strcmp(argv[0], "--help") == 0) {
    fputs(kDsctlUsage, argc < 1 ? err : out);
    return argc < 1 ? 1 : 0;
  }
  std::string cmd = argv[0];
  struct Shape {
    const char* name;
    int min, max;  // arguments after the command
  } shapes[] = {{"read", 4, 4},  {"size", 3, 3},   {"status", 2, 2}, {"info", 3, 3},
                {"list", 2, 2},  {"delete", 2, 3}, {"lock", 2, 2},   {"unlock", 2, 2},
                {"lists", 0, 0}, {"version", 0, 0}};
  const Shape* shape = nullptr;
  for (const Shape& s : shapes)
    if (cmd == s.name) shape = &s;
  int n = argc - 1;
  if (!shape || n < shape->min || n > shape->max) {
    fprintf(err, "dsctl: %s '%s'\n%s", shape ? "wrong number of arguments for" : "unknown command",
            cmd.c_str(), kDsctlUsage);
    return 1;
  }
  if (!connect(err)) return 1;
  const char* aid = n >= 1 ? argv[1] : "";
  const char* docid = n >= 2 ? argv[2] : "";
  const char* comp = n >= 3 ? argv[3] : "";

  if (cmd == "read") {
    int rc = dscReadComp(docid, aid, comp, argv[4]);
    if (rc == 2) {
      fprintf(err, "dsctl: component '%s' of document '%s' not found\n", comp, docid);
      return 1;
    }
    return rc == 1 ? 0 : fail(err, "cannot read the component");
  }
  if (cmd == "size") {
    int64_t size = 0;
    if (!dscGetCompSize(docid, aid, comp, &size)) return fail(err, "cannot get the size");
    fprintf(out, "%lld\n", static_cast<long long>(size));
    return 0;
  }
  if (cmd == "status") {
    char status[DSC_STATUS_SIZE], type[DSC_TYPE_SIZE], date[DSC_DATE_SIZE], time[DSC_TIME_SIZE];
    if (!dscGetStatus(docid, aid, status, type, date, time, 0))
      return fail(err, "cannot get the status");
    fprintf(out, "%s\t%s\t%s\t%s\n", status, type, date, time);
    return strcmp(status, "UNKNOWN") == 0 ? 1 : 0;
  }
  if (cmd == "info") {
    char type[DSC_TYPE_SIZE], date[DSC_DATE_SIZE], time[DSC_TIME_SIZE];
    int64_t size = 0;
    char digest[DSC_DIGEST_SIZE];
    if (!dscGetCompInfo(docid, aid, comp, type, &size, date, time, 0) ||
        !dscGetCompDigest(docid, aid, comp, digest))
      return fail(err, "cannot get the component information");
    fprintf(out, "%s\t%lld\t%s\t%s\t%s\n", type, static_cast<long long>(size), date, time,
            digest[0] ? (std::string("sha-256:") + digest).c_str() : "no digest");
    return 0;
  }
  if (cmd == "list") {
    char name[DSC_NAME_SIZE], type[DSC_TYPE_SIZE], date[DSC_DATE_SIZE], time[DSC_TIME_SIZE];
    int64_t size = 0;
    int rc;
    while ((rc = dscGetNextCompInfo(docid, aid, name, type, &size, date, time, 0)) == 1)
      fprintf(out, "%s\t%s\t%lld\n", name, type, static_cast<long long>(size));
    return rc == 2 ? 0 : fail(err, "cannot list the components");
  }
  if (cmd == "delete") {
    int ok = n == 3 ? dscDelComp(docid, aid, comp) : dscDelDoc(docid, aid);
    return ok ? 0 : fail(err, "cannot delete");
  }
  if (cmd == "lock" || cmd == "unlock") {
    return dscSetLock(docid, aid, cmd == "lock") ? 0 : fail(err, ("cannot " + cmd).c_str());
  }
  if (cmd == "lists") {
    fflush(out);
    printLists();
    return 0;
  }
  // version
  int version = dscGetAdmsVersion();
  if (!version) return fail(err, "cannot get the version");
  fprintf(out, "%d\n", version);
  return 0;
}
