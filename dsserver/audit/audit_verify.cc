/*
 * Checks an audit chain made of segments, each a name, a place for messages and a function that
 * streams its bytes. eachLine cuts a segment's byte stream into lines and rejects overlong or
 * unterminated ones. verifyAuditSegments carries the expected record number and the previous hash
 * from one segment into the next. That lets the first record of a later segment continue the chain
 * from the segment before it. verifyAudit turns a file chain (rotated files in ascending order,
 * then the live file) into segments with fileSegment.
 */
#include "dsserver/audit/audit_verify.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "dsserver/audit/audit_file.h"
#include "dsserver/store/fileio.h"
#include "libdswire/digest.h"

namespace {

// No record line is longer than this, so a longer line is a fault; the bound also stops a file
// without line ends from growing `pending` without limit.
constexpr size_t kMaxLine = 64 * 1024;

// "/var/log/audit.log.000002" gives "audit.log.000002"; a path without a slash is returned whole.
std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Calls onLine for each line of `segment` (without its end) and its
// number. False with *problem when the segment cannot be read, a line is
// longer than any record, or the last line has no end; onLine stops the
// walk by returning false.
bool eachLine(const AuditSegment& segment, std::string* problem,
              const std::function<bool(const std::string&, int64_t)>& onLine) {
  std::string pending, error;
  int64_t lineNo = 0;
  bool stopped = false;
  auto onBytes = [&](const char* data, size_t length) {
    while (length > 0) {
      const char* end = static_cast<const char*>(memchr(data, '\n', length));
      size_t take = end ? static_cast<size_t>(end - data) : length;
      pending.append(data, take);
      // Checked before looking for the line end, so a line of 64 KiB + 1 bytes fails even when its
      // end is in this chunk.
      if (pending.size() > kMaxLine) {
        *problem =
            segment.where + ": line " + std::to_string(lineNo + 1) + ": longer than any record";
        stopped = true;
        return false;
      }
      if (!end) return true;
      if (!onLine(pending, ++lineNo)) {
        stopped = true;
        return false;
      }
      pending.clear();
      data += take + 1;
      length -= take + 1;
    }
    return true;
  };
  // read also returns false when onBytes stopped it; `stopped` tells the two apart, so a problem
  // already set by the walk or by onLine is not replaced by "cannot read".
  if (!segment.read(onBytes, &error) && !stopped) {
    *problem = segment.where + ": cannot read: " + error;
    return false;
  }
  if (stopped) return false;
  // Bytes after the last line end mean the final record was never finished.
  if (!pending.empty()) {
    *problem = segment.where + ": line " + std::to_string(lineNo + 1) +
               ": torn last record (no line end): the server stopped while writing it; "
               "the next start cuts it away and records the cut";
    return false;
  }
  return true;
}

// A file as a segment.
AuditSegment fileSegment(const std::string& path) {
  AuditSegment s;
  // The base name, so that it compares equal to the `previous` field of the rotation record that
  // follows this file.
  s.name = baseOf(path);
  s.where = path;
  // `path` is captured by value because the segment and its reader outlive this call.
  s.read = [path](const AuditSegment::Bytes& onBytes, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = fileio::errnoText();
      return false;
    }
    char buffer[64 * 1024];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) *error = fileio::errnoText();
        ok = n == 0;
        break;
      }
      // When onBytes stops the walk, read reports false; eachLine does not treat that as a read
      // error because it has set `stopped`.
      if (!onBytes(buffer, static_cast<size_t>(n))) {
        ok = false;
        break;
      }
    }
    ::close(fd);
    return ok;
  };
  return s;
}

}  // namespace

AuditVerdict verifyAuditSegments(const std::vector<AuditSegment>& segments) {
  AuditVerdict v;
  // The first record of the first segment must name the 64-zero hash as its predecessor; after
  // that, prevHash and expected move on with each accepted record, across segments.
  std::string prevHash = audit::kNoHash;
  int64_t expected = 1;
  for (size_t i = 0; i < segments.size(); ++i) {
    const AuditSegment& segment = segments[i];
    auto onLine = [&](const std::string& line, int64_t lineNo) {
      std::string where = segment.where + ": line " + std::to_string(lineNo) + ": ";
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
      if (lineNo == 1 && r.field("action") == "rotate" &&
          (i == 0 || r.field("previous") != segments[i - 1].name)) {
        v.problem = where + "the segment before it, " + r.field("previous") + ", is missing";
        return false;
      }
      // Every segment after the first must begin with a rotation record.
      if (lineNo == 1 && i > 0 && r.field("action") != "rotate") {
        v.problem = where + "does not start with the rotation from " + segments[i - 1].name;
        return false;
      }
      // The number is checked after the hash, so an edited number is reported as a changed record
      // rather than as a gap.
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
    // On any fault, v.problem has been set either by eachLine or by onLine, `whole` stays false
    // and `segments` counts only the segments fully checked.
    if (!eachLine(segment, &v.problem, onLine)) return v;
    ++v.segments;
  }
  // With three good records, expected ends at 4, giving records 3; an empty segment still counts
  // as whole, with no records.
  v.whole = true;
  v.records = expected - 1;
  v.lastHash = prevHash;
  return v;
}

AuditVerdict verifyAudit(const std::string& path) {
  std::vector<AuditSegment> segments;
  // If rotation stopped after the rename and before a new live file was made, only the rotated
  // files are checked.
  for (int64_t n : audit::rotatedNumbers(path))
    segments.push_back(fileSegment(audit::rotatedName(path, n)));
  if (fileio::exists(path)) segments.push_back(fileSegment(path));
  if (segments.empty()) {
    AuditVerdict v;
    v.problem = path + ": no audit log there";
    return v;
  }
  return verifyAuditSegments(segments);
}
