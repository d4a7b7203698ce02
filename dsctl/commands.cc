/*
 * Implements the dsctl command line: dsctlRun strips --json from any position, answers help and
 * version, checks the command and its argument count against a table, then connects to the archive
 * server with the user and password from the environment and calls one archive client function per
 * command. ls goes through listDocuments, which checks its options before connecting and pages
 * through the listing. Results are printed through Records as tab-separated lines or JSON, and
 * failures are turned into exit statuses from dscFailureKind and dscErrorText. While a component
 * is read, Progress reports the size of the file being written from a second thread.
 */
#include "dsctl/commands.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsctl/output.h"

#include "libdsc2/dsc.h"
#include "log/log.h"

// Printed to err with status 1 when no command is given and after each bad-use message, and to out
// with status 0 for -h or --help.
const char kDsctlUsage[] =
    "usage: dsctl [-env PACKAGE[,PACKAGE...]] [--json] COMMAND ARGUMENTS\n"
    "       dsctl --version\n"
    "  read    ARCHIVE DOCID COMP FILE  write a component into FILE\n"
    "  size    ARCHIVE DOCID COMP       print the size of a component in bytes\n"
    "  status  ARCHIVE DOCID            print status, type, date and time of a document\n"
    "  info    ARCHIVE DOCID COMP       print type, size, date, time, retention end\n"
    "                                   (\"none\", \"forever\" or a UTC time), lock\n"
    "                                   (\"locked\" or \"unlocked\") and SHA-256 of a\n"
    "                                   component (\"no digest\" when the archive has none)\n"
    "  list    ARCHIVE DOCID            print the components: name, type, size\n"
    "  ls      ARCHIVE [--since T] [--until T] [--type TYPE]\n"
    "                                   print the documents: id, created (UTC), type,\n"
    "                                   state (\"stored\", or \"reserved\" for a reserved id\n"
    "                                   that never got a component) and lock; T is\n"
    "                                   YYYY-MM-DD[THH:MM[:SS]] in UTC or @SECONDS\n"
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
    "the environment wins over the packages.\n"
    "--json prints the records as JSON. Exit status: 0 done, 1 bad use or another\n"
    "failure, 2 not found, 3 refused by the server (logon, role, lock, retention),\n"
    "4 archive server unreachable.\n";

namespace {

// The exit statuses listed at the end of kDsctlUsage.
enum Exit { kDone = 0, kFailed = 1, kNotFound = 2, kRefused = 3, kUnreachable = 4 };

// The ADMS host as the archiving tool chooses it.
std::string admsHost() {
  const char* http = getenv("DSC_HTTP");
  const char* ds = getenv("DSHOST");
  const char* al = getenv("ALHOST");
  const char* host = (http && http[0] == 'n') ? ds : (al ? al : ds);
  return host ? host : "localhost";
}

// Any failure kind other than the three named ones, including one the switch does not list, gives
// status 1.
int statusOfFailure() {
  switch (dscFailureKind()) {
    case DSC_FAIL_NOT_FOUND:
      return kNotFound;
    case DSC_FAIL_REFUSED:
      return kRefused;
    case DSC_FAIL_UNREACHABLE:
      return kUnreachable;
  }
  return kFailed;
}

// Prints what failed with the client's last error text and returns the status for that same
// failure, so both must come from the call that just failed.
int fail(FILE* err, const char* what) {
  fprintf(err, "dsctl: %s: %s\n", what, dscErrorText);
  return statusOfFailure();
}

// An unset ARCHIVEUSER or ARCHIVEPASSWORD is passed as an empty string; VL_DS_UPDATE_TIME defaults
// to 3600, and a value atoi cannot read becomes 0. dscInit returning 0 means failure.
bool connect(FILE* err) {
  const char* user = getenv("ARCHIVEUSER");
  const char* passwd = getenv("ARCHIVEPASSWORD");
  const char* update = getenv("VL_DS_UPDATE_TIME");
  if (!dscInit(admsHost().c_str(), user ? user : "", passwd ? passwd : "",
               update ? atoi(update) : 3600, DSC_DEFAULT_DS_PORT, DSC_DEFAULT_ADMS_PORT)) {
    fprintf(err, "dsctl: cannot connect to the archive server: %s\n", dscErrorText);
    return false;
  }
  return true;
}

// A progress line on standard error while a component of `total` bytes is
// read into `file`, when standard error is a terminal: the file's growing
// size (or that of "<file>.part", where the data goes first) twice a second.
class Progress {
 public:
  // No thread is started when the size is unknown (0 or less, which also keeps the percentage from
  // dividing by zero) or err is not a terminal; the destructor then does nothing.
  Progress(FILE* err, const std::string& file, int64_t total) : err_(err) {
    if (total <= 0 || !isatty(fileno(err))) return;
    thread_ = std::thread([this, file, total] {
      std::unique_lock<std::mutex> lock(mu_);
      // wait_for returns false after each 500 ms timeout, which draws one line, and true once
      // done_ is set, which ends the thread.
      while (!cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; })) {
        struct stat sb;
        int64_t have = 0;
        // The ".part" file is checked first, as data goes there before the final name; if neither
        // exists the line shows 0 bytes.
        if (stat((file + ".part").c_str(), &sb) == 0 || stat(file.c_str(), &sb) == 0)
          have = sb.st_size;
        fprintf(err_, "\rread %lld of %lld bytes (%d%%)", static_cast<long long>(have),
                static_cast<long long>(total), static_cast<int>(have * 100 / total));
        fflush(err_);
        // Written under mu_ and read by the destructor only after join, so the destructor sees it.
        shown_ = true;
      }
    });
  }
  // done_ is set under the mutex before notifying so the thread cannot miss it between its check
  // and its wait; after join the line is erased with CR and the ANSI erase-to-end-of-line
  // sequence, only if one was drawn.
  ~Progress() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
    if (shown_) fputs("\r\033[K", err_);
  }

 private:
  FILE* err_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool shown_ = false;
};

// Prints records as tab-separated lines or, with --json, as JSON objects
// (a single one, or an array for lists).
class Records {
 public:
  // list selects JSON array framing; in text mode it changes nothing.
  Records(FILE* out, bool json, bool list) : out_(out), json_(json), list_(list) {}
  // Ends a list; after a failure only one that was begun.
  void end(bool failed = false) {
    // Only a JSON list gets a closing: "[]" when nothing was added, "\n]" after the last object.
    // After a failure with no record yet nothing is printed, so standard output stays empty.
    if (!json_ || !list_ || (failed && first_)) return;
    fputs(first_ ? "[]\n" : "\n]\n", out_);
  }
  // Fields as name and text; `raw` marks values that are JSON already
  // (numbers, true, false).
  struct Field {
    const char* name;
    std::string value;
    bool raw = false;
  };
  void add(const std::vector<Field>& fields) {
    if (!json_) {
      // Control characters from the archive neither split a record nor
      // reach the terminal.
      std::string line;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        for (char ch : fields[i].value)
          line += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ? '?' : ch;
      }
      fprintf(out_, "%s\n", line.c_str());
      return;
    }
    // The first list object opens the array and later ones begin with a comma; an object in a list
    // ends without a line end, which the next object or end supplies.
    std::string text = list_ ? (first_ ? "[\n  {" : ",\n  {") : "{";
    for (size_t i = 0; i < fields.size(); ++i)
      text += std::string(i ? ", " : "") + jsonString(fields[i].name) + ": " +
              (fields[i].raw ? fields[i].value : jsonString(fields[i].value));
    text += list_ ? "}" : "}\n";
    fputs(text.c_str(), out_);
    first_ = false;
  }

 private:
  FILE* out_;
  bool json_, list_;
  bool first_ = true;
};

std::string number(int64_t n) { return std::to_string(n); }

// ls ARCHIVE [--since T] [--until T] [--type TYPE]
int listDocuments(const std::vector<std::string>& args, bool json, FILE* out, FILE* err) {
  DscListFilter filter;
  // Options come in pairs after the archive id; a lone last option or an unknown name stops with
  // status 1 before any connection. A repeated option keeps its last value.
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& opt = args[i];
    if (i + 1 >= args.size() || (opt != "--since" && opt != "--until" && opt != "--type")) {
      fprintf(err, "dsctl: ls: unknown option or missing value '%s'\n%s", opt.c_str(), kDsctlUsage);
      return kFailed;
    }
    const std::string& v = args[i + 1];
    if (opt == "--type") {
      filter.type = v;
    } else if (!parseTime(v, opt == "--since" ? &filter.since : &filter.until)) {
      fprintf(err, "dsctl: ls: %s: not a time '%s' (YYYY-MM-DD[THH:MM[:SS]] or @SECONDS)\n",
              opt.c_str(), v.c_str());
      return kFailed;
    }
  }
  // Connecting only after the options are checked keeps bad use at status 1 without touching the
  // network.
  if (!connect(err)) return kUnreachable;
  Records records(out, json, true);
  std::string after, next;
  std::vector<DscListedDoc> docs;
  do {
    // Pages of at most 1000 documents, each starting after the id in after (empty for the first);
    // an empty next marks the last page.
    if (!dscListDocs(args[0].c_str(), after.c_str(), filter, 1000, &docs, &next)) {
      records.end(true);
      return fail(err, "cannot list the documents");
    }
    for (const DscListedDoc& d : docs) {
      // JSON gives the raw type, a boolean "locked" and the retention; the text columns show "-"
      // for an empty type, "locked"/"unlocked" and no retention.
      if (json)
        records.add({{"docid", d.docid},
                     {"created", isoTime(d.created)},
                     {"type", d.type},
                     {"state", d.reserved ? "reserved" : "stored"},
                     {"locked", d.locked ? "true" : "false", true},
                     {"retention", retentionText(d.retainUntil)}});
      else
        records.add({{"docid", d.docid},
                     {"created", isoTime(d.created)},
                     {"type", d.type.empty() ? "-" : d.type},
                     {"state", d.reserved ? "reserved" : "stored"},
                     {"lock", d.locked ? "locked" : "unlocked"}});
    }
    // Flushed per page, so a long listing shows up while later pages are still fetched.
    fflush(out);
    // Each page must move on, or a faulty answer would loop for ever.
    if (!next.empty() && next <= after) {
      records.end(true);
      fprintf(err, "dsctl: the archive server's listing does not move on after '%s'\n",
              after.c_str());
      return kFailed;
    }
    after = next;
  } while (!next.empty());
  records.end();
  return kDone;
}

}  // namespace

// --json is taken out wherever it stands, so "ls A1 --json --type X" works; every other argument
// keeps its order.
int dsctlRun(int argc, const char* const* argv, FILE* out, FILE* err) {
  std::vector<std::string> args;
  bool json = false;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0)
      json = true;
    else
      args.push_back(argv[i]);
  }
  // With no arguments the usage goes to err with status 1; -h or --help send it to out with status
  // 0.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    fputs(kDsctlUsage, args.empty() ? err : out);
    return args.empty() ? kFailed : kDone;
  }
  // --version only counts alone; "--version x" falls through to the unknown-command message.
  if (args[0] == "--version" && args.size() == 1) {
    fprintf(out, "dsctl %s\n", PROGRAM_VERSION);
    return kDone;
  }
  std::string cmd = args[0];
  struct Shape {
    const char* name;
    int min, max;  // arguments after the command
  } shapes[] = {{"read", 4, 4},   {"size", 3, 3},  {"status", 2, 2}, {"info", 3, 3},
                {"list", 2, 2},   {"ls", 1, 7},    {"delete", 2, 3}, {"lock", 2, 2},
                {"unlock", 2, 2}, {"lists", 0, 0}, {"version", 0, 0}};
  const Shape* shape = nullptr;
  for (const Shape& s : shapes)
    if (cmd == s.name) shape = &s;
  // For "read A1" n is 1, below read's minimum of 4, so the wrong-number message is printed.
  int n = static_cast<int>(args.size()) - 1;
  if (!shape || n < shape->min || n > shape->max) {
    fprintf(err, "dsctl: %s '%s'\n%s", shape ? "wrong number of arguments for" : "unknown command",
            cmd.c_str(), kDsctlUsage);
    return kFailed;
  }
  // ls is handed everything after the command and does its own option checks and connecting.
  if (cmd == "ls") return listDocuments({args.begin() + 1, args.end()}, json, out, err);
  if (!connect(err)) return kUnreachable;
  // Positional arguments; absent ones become empty strings, so comp is "" for a whole-document
  // delete.
  const char* aid = n >= 1 ? args[1].c_str() : "";
  const char* docid = n >= 2 ? args[2].c_str() : "";
  const char* comp = n >= 3 ? args[3].c_str() : "";

  if (cmd == "read") {
    int64_t total = 0;
    // The size is only fetched when Progress could show it; if that call fails total stays 0 and
    // no progress is drawn.
    if (isatty(fileno(err))) dscGetCompSize(docid, aid, comp, &total);
    int rc;
    {
      Progress progress(err, args[4], total);
      rc = dscReadComp(docid, aid, comp, args[4].c_str());
    }
    // dscReadComp returns 1 when done and 2 when the component is not found; any other value is a
    // failure described by the client's error text.
    if (rc == 2) {
      fprintf(err, "dsctl: component '%s' of document '%s' not found\n", comp, docid);
      return kNotFound;
    }
    return rc == 1 ? kDone : fail(err, "cannot read the component");
  }
  // Only the component list is a JSON array; every other command prints one object.
  Records records(out, json, cmd == "list");
  if (cmd == "size") {
    int64_t size = 0;
    if (!dscGetCompSize(docid, aid, comp, &size)) return fail(err, "cannot get the size");
    records.add({{"size", number(size), true}});
    return kDone;
  }
  if (cmd == "status") {
    char status[DSC_STATUS_SIZE], type[DSC_TYPE_SIZE], date[DSC_DATE_SIZE], time[DSC_TIME_SIZE];
    if (!dscGetStatus(docid, aid, status, type, date, time, 0))
      return fail(err, "cannot get the status");
    records.add({{"status", status}, {"type", type}, {"date", date}, {"time", time}});
    // A document the archive does not know still has its record printed, but the exit status is 2.
    return strcmp(status, "UNKNOWN") == 0 ? kNotFound : kDone;
  }
  if (cmd == "info") {
    char type[DSC_TYPE_SIZE], date[DSC_DATE_SIZE], time[DSC_TIME_SIZE];
    int64_t size = 0, until = 0;
    int locked = 0;
    char digest[DSC_DIGEST_SIZE];
    // The three calls run in order and stop at the first failure, so nothing is printed unless all
    // three succeed.
    if (!dscGetCompInfo(docid, aid, comp, type, &size, date, time, 0) ||
        !dscGetRetentionLock(docid, aid, comp, &until, &locked) ||
        !dscGetCompDigest(docid, aid, comp, digest))
      return fail(err, "cannot get the component information");
    // An empty digest means the archive keeps none: JSON then gives "", the text column "no
    // digest".
    std::string sha = digest[0] ? std::string("sha-256:") + digest : "";
    records.add({{"type", type},
                 {"size", number(size), true},
                 {"date", date},
                 {"time", time},
                 {"retention", retentionText(until)},
                 json ? Records::Field{"locked", locked ? "true" : "false", true}
                      : Records::Field{"lock", locked ? "locked" : "unlocked"},
                 {"digest", json || digest[0] ? sha : "no digest"}});
    return kDone;
  }
  if (cmd == "list") {
    char name[DSC_NAME_SIZE], type[DSC_TYPE_SIZE], date[DSC_DATE_SIZE], time[DSC_TIME_SIZE];
    int64_t size = 0;
    int rc;
    // 1 means another component was filled in and 2 means the end; any other value is a failure,
    // after which the array is only closed if it was begun.
    while ((rc = dscGetNextCompInfo(docid, aid, name, type, &size, date, time, 0)) == 1)
      records.add({{"name", name}, {"type", type}, {"size", number(size), true}});
    records.end(rc != 2);
    return rc == 2 ? kDone : fail(err, "cannot list the components");
  }
  if (cmd == "delete") {
    // With a component argument (n == 3) only that component is deleted; with two arguments the
    // whole document.
    int ok = n == 3 ? dscDelComp(docid, aid, comp) : dscDelDoc(docid, aid);
    return ok ? kDone : fail(err, "cannot delete");
  }
  if (cmd == "lock" || cmd == "unlock") {
    return dscSetLock(docid, aid, cmd == "lock") ? kDone : fail(err, ("cannot " + cmd).c_str());
  }
  if (cmd == "lists") {
    // printLists takes no stream, so out is flushed first to keep anything buffered there ahead of
    // what it prints.
    if (!json) {
      fflush(out);
      printLists();
      return kDone;
    }
    std::vector<DscArchiveEntry> archives;
    std::vector<DscHostEntry> hosts;
    if (!dscGetLists(&archives, &hosts)) return fail(err, "cannot update the list of archives");
    // Written by hand: an empty array prints "[]", a filled one has each entry on its own indented
    // line and its closing bracket on a new line.
    std::string text = "{\"archives\": [";
    for (size_t i = 0; i < archives.size(); ++i) {
      const DscArchiveEntry& a = archives[i];
      text += std::string(i ? ",\n  " : "\n  ") + "{\"host\": " + jsonString(a.host) +
              ", \"aid\": " + jsonString(a.aid) + ", \"pool\": " + jsonString(a.pool) +
              ", \"type\": " + jsonString(a.type) + "}";
    }
    text += archives.empty() ? "],\n \"hosts\": [" : "\n ],\n \"hosts\": [";
    for (size_t i = 0; i < hosts.size(); ++i)
      text += std::string(i ? ",\n  " : "\n  ") + "{\"name\": " + jsonString(hosts[i].name) +
              ", \"connected\": " + (hosts[i].connected ? "true" : "false") + "}";
    text += hosts.empty() ? "]}\n" : "\n ]}\n";
    fputs(text.c_str(), out);
    return kDone;
  }
  // version
  int version = dscGetAdmsVersion();
  if (!version) return fail(err, "cannot get the version");
  records.add({{"version", number(version), true}});
  return kDone;
}
