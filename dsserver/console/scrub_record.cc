/*
 * Collects the findings of a scrub and stores its totals as a small text record per archive.
 * teeLines wraps a FILE so that everything written still reaches the original stream, while each
 * finished line is also copied into a caller's vector, up to kMaxFindings lines. Those lines then
 * go into a ScrubRecord. writeScrubRecord turns the record into "key value" lines, one per count
 * plus one "finding" line each, and replaces <root>/scrub/<aid>.last with them. readScrubRecord
 * parses those lines back and skips unknown or malformed ones.
 */
#include "dsserver/console/scrub_record.h"

#include <stdlib.h>
#include <string.h>

#include <sstream>

#include "dsserver/store/fileio.h"
#include "libdswire/wire.h"

namespace {

// State of one tee stream: the target stream, the caller's line vector (not owned), and the bytes
// of the line still being written.
struct Tee {
  FILE* out;
  std::vector<std::string>* lines;
  std::string partial;
};

ssize_t teeWrite(void* cookie, const char* data, size_t size) {
  Tee* t = static_cast<Tee*>(cookie);
  // Writes through first; a short write fails the whole call with -1, and nothing from this chunk
  // is collected.
  if (fwrite(data, 1, size, t->out) != size) return -1;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') {
      // A line longer than 4096 bytes is kept only up to that length, though all of it still goes
      // to out.
      if (t->partial.size() < 4096) t->partial += data[i];
      continue;
    }
    // Each newline ends a line. Lines past kMaxFindings are left out of the vector but were
    // already written to out. A last line without a newline stays in partial and is never kept.
    if (t->lines->size() < ScrubRecord::kMaxFindings) t->lines->push_back(t->partial);
    t->partial.clear();
  }
  return static_cast<ssize_t>(size);
}

int teeClose(void* cookie) {
  Tee* t = static_cast<Tee*>(cookie);
  // Flushes but does not close out, which stays the caller's. The vector must outlive fclose,
  // since buffered bytes reach teeWrite then.
  fflush(t->out);
  delete t;
  return 0;
}

}  // namespace

FILE* teeLines(FILE* out, std::vector<std::string>* lines) {
  // Read and seek are null, so the stream is write-only; teeClose runs on fclose.
  cookie_io_functions_t io = {nullptr, teeWrite, nullptr, teeClose};
  Tee* t = new Tee{out, lines, {}};
  FILE* f = fopencookie(t, "w", io);
  // On failure the Tee is freed here, because teeClose will never run for it.
  if (!f) delete t;
  return f;
}

bool writeScrubRecord(const std::string& root, const std::string& aid, const ScrubRecord& r,
                      std::string* error) {
  std::string dir = root + "/scrub";
  // The archive id is checked before any directory is made, because it becomes part of the file
  // name.
  if (!wire::isArchiveId(aid)) {
    *error = "malformed archive id";
    return false;
  }
  if (!fileio::makeDirs(dir)) {
    *error = "cannot make " + dir + ": " + fileio::errnoText();
    return false;
  }
  std::string text = "time " + std::to_string(r.time) + "\ncomponents " +
                     std::to_string(r.components) + "\nbytes " + std::to_string(r.bytes) +
                     "\nmismatches " + std::to_string(r.mismatches) + "\nunreadable " +
                     std::to_string(r.unreadable) + "\nwithout-digest " +
                     std::to_string(r.withoutDigest) + "\n";
  for (size_t i = 0; i < r.findings.size() && i < ScrubRecord::kMaxFindings; ++i) {
    std::string line = r.findings[i];
    // A line break inside a finding would split it into lines that readScrubRecord takes for other
    // keys, so each becomes a space.
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    text += "finding " + line + "\n";
  }
  if (!fileio::replaceFile(dir, dir, aid + ".last", text)) {
    *error = "cannot write " + dir + "/" + aid + ".last: " + fileio::errnoText();
    return false;
  }
  return true;
}

bool readScrubRecord(const std::string& root, const std::string& aid, ScrubRecord* r) {
  *r = ScrubRecord();
  std::string text;
  if (!wire::isArchiveId(aid) ||
      !fileio::readSmallFile(root + "/scrub/" + aid + ".last", 1 << 20, &text))
    return false;
  std::istringstream in(text);
  std::string line;
  bool timed = false;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    // For "bytes 42" the key is "bytes" and the value "42"; a line without a space gets an empty
    // value.
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    int64_t n = 0;
    bool number = wire::parseInt64(value, &n);
    // Findings are tested before the number check, so a numeric finding is still kept. For the
    // numeric keys a repeated line overwrites the earlier value, and unknown keys are skipped.
    if (key == "finding" && r->findings.size() < ScrubRecord::kMaxFindings)
      r->findings.push_back(value);
    else if (!number)
      continue;
    else if (key == "time")
      r->time = n, timed = true;
    else if (key == "components")
      r->components = n;
    else if (key == "bytes")
      r->bytes = n;
    else if (key == "mismatches")
      r->mismatches = n;
    else if (key == "unreadable")
      r->unreadable = n;
    else if (key == "without-digest")
      r->withoutDigest = n;
  }
  // A record counts as present only if it had a time line with a parseable number.
  return timed;
}
