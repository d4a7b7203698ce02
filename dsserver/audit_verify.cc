/*
 * Checks the audit chain whose live file is given, and holds the `dsserver audit verify` command.
 * verifyAudit lists the rotated files in ascending order followed by the live file. It feeds each
 * one through eachLine, which reads the file in 64 KiB chunks and hands over whole lines. Each
 * line is parsed and its hash, number and link to the previous hash are checked. The expected
 * number and the previous hash carry over from one file into the next. auditMain parses the
 * command line, runs verifyAudit, prints the verdict and maps it to an exit status.
 */
#include "dsserver/audit_verify.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "dsserver/audit_file.h"
#include "dsserver/fileio.h"
#include "libdswire/digest.h"

namespace {

// Longer than any record can be; it also bounds `pending` when a file has no line ends.
constexpr size_t kMaxLine = 64 * 1024;

// "/srv/audit/audit.log.000003" gives "audit.log.000003", the form a rotation record's `previous`
// field uses.
std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Calls onLine for each line of `path` (without its end) and its number.
// False with *problem when the file cannot be read, a line is longer than
// any record, or the last line has no end; onLine stops the walk by
// returning false.
bool eachLine(const std::string& path, std::string* problem,
              const std::function<bool(const std::string&, int64_t)>& onLine) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *problem = path + ": cannot read: " + fileio::errnoText();
    return false;
  }
  // Carries an unfinished line over to the next read, since a chunk can end mid-line.
  std::string pending;
  std::vector<char> buffer(64 * 1024);
  int64_t lineNo = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *problem = path + ": cannot read: " + fileio::errnoText();
      ok = false;
      break;
    }
    if (n == 0) break;
    // `at` walks the chunk: with n = 5 and data "ab\ncd", the first pass ends at stop 2 and hands
    // over "ab", the second finds no end and keeps "cd" pending.
    size_t at = 0;
    for (;;) {
      const char* end =
          static_cast<const char*>(memchr(buffer.data() + at, '\n', static_cast<size_t>(n) - at));
      size_t stop = end ? static_cast<size_t>(end - buffer.data()) : static_cast<size_t>(n);
      pending.append(buffer.data() + at, stop - at);
      // Checked before the line end is seen, so the bound applies to a line still being assembled.
      if (pending.size() > kMaxLine) {
        *problem = path + ": line " + std::to_string(lineNo + 1) + ": longer than any record";
        ok = false;
        break;
      }
      if (!end) break;
      if (!onLine(pending, ++lineNo)) {
        ok = false;
        break;
      }
      pending.clear();
      at = stop + 1;
    }
    // The inner loop's break only leaves the chunk; this carries a fault or a stop by onLine out
    // of the read loop.
    if (!ok) break;
  }
  ::close(fd);
  // Only when nothing failed earlier, so an earlier problem message stays as it was.
  if (ok && !pending.empty()) {
    *problem = path + ": line " + std::to_string(lineNo + 1) +
               ": torn last record (no line end): the server stopped while writing it; "
               "the next start cuts it away and records the cut";
    ok = false;
  }
  return ok;
}

}  // namespace

AuditVerdict verifyAudit(const std::string& path) {
  AuditVerdict v;
  std::vector<std::string> files;
  // Rotated files come first in ascending number, so the chain is read in the order it was
  // written; the live file may be missing after a crash during rotation.
  for (int64_t n : audit::rotatedNumbers(path)) files.push_back(audit::rotatedName(path, n));
  if (fileio::exists(path)) files.push_back(path);
  if (files.empty()) {
    v.problem = path + ": no audit log there";
    return v;
  }
  // The first record must chain to 64 zeros; prevHash and expected then carry from file to file.
  std::string prevHash = audit::kNoHash;
  int64_t expected = 1;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    auto onLine = [&](const std::string& line, int64_t lineNo) {
      std::string where = file + ": line " + std::to_string(lineNo) + ": ";
      audit::Record r;
      if (!audit::parseRecord(line, &r)) {
        v.problem = where + "not a record";
        return false;
      }
      std::string which = "record " + std::to_string(r.number);
      Sha256 sha;
      sha.update(r.hashed.data(), r.hashed.size());
      if (sha.finish() != r.hash) {
        v.problem = where + which + " was changed (its hash does not match its text)";
        return false;
      }
      // A leading rotation record must name the file just before it; in the first file, or after a
      // gap, the file it names is missing.
      if (lineNo == 1 && r.field("action") == "rotate" &&
          (i == 0 || r.field("previous") != baseOf(files[i - 1]))) {
        v.problem = where + "the file before it, " + r.field("previous") + ", is missing";
        return false;
      }
      if (lineNo == 1 && i > 0 && r.field("action") != "rotate") {
        v.problem = where + "does not start with the rotation from " + baseOf(files[i - 1]);
        return false;
      }
      // The number is checked only after the hash matches, so an edited number reports as a
      // changed record.
      if (r.number != expected) {
        v.problem = where + which + " where record " + std::to_string(expected) +
                    " was due (records removed or reordered)";
        return false;
      }
      if (r.prev != prevHash) {
        v.problem = where + which +
                    " does not chain to the record before it (removed, changed or reordered)";
        return false;
      }
      prevHash = r.hash;
      ++expected;
      return true;
    };
    // On failure v.problem is already set, `whole` is still false and `files` counts the files
    // checked in full.
    if (!eachLine(file, &v.problem, onLine)) return v;
    ++v.files;
  }
  // For 5 good records, expected is 6 and records is 5.
  v.whole = true;
  v.records = expected - 1;
  v.lastHash = prevHash;
  return v;
}

int auditMain(int argc, char** argv) {
  // The arguments after the first two; args[0] must be "verify".
  std::vector<std::string> args(argv + 2, argv + argc);
  std::string path;
  bool usage = args.empty() || args[0] != "verify";
  for (size_t i = 1; !usage && i < args.size(); ++i) {
    // Each option needs a value; the last one given wins, so "--root /srv --audit-log x.log"
    // checks x.log, and "--root /srv" alone checks /srv/audit/audit.log.
    if ((args[i] == "--audit-log" || args[i] == "--root") && i + 1 < args.size()) {
      path = args[i] == "--root" ? args[i + 1] + "/audit/audit.log" : args[i + 1];
      ++i;
    } else {
      usage = true;
    }
  }
  // An unknown option, a missing value or no path at all is bad usage, exit 2.
  if (usage || path.empty()) {
    fprintf(stderr, "usage: dsserver audit verify --audit-log FILE | --root DIR\n");
    return 2;
  }
  AuditVerdict v = verifyAudit(path);
  // Exit 1 when broken, 0 when whole.
  if (!v.whole) {
    printf("audit log broken: %s\n", v.problem.c_str());
    return 1;
  }
  printf("audit log whole: %lld records in %d file(s), last hash %s\n",
         static_cast<long long>(v.records), v.files, v.lastHash.c_str());
  return 0;
}
