// The result of the last whole-archive scrub, kept for the console: one
// small text file per archive below the file engine's root
// (<root>/scrub/<archive>.last), replaced durably by each
// "dsserver scrub --root DIR ARCHIVE". A scrub of one document, or on the
// RADOS engine, leaves no record.
#ifndef STOWAGE_DSSERVER_CONSOLE_SCRUB_RECORD_H_
#define STOWAGE_DSSERVER_CONSOLE_SCRUB_RECORD_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ScrubRecord {
  int64_t time = 0;  // when the scrub ended, seconds since the epoch
  int64_t components = 0, bytes = 0, mismatches = 0, unreadable = 0, withoutDigest = 0;
  std::vector<std::string> findings;  // the scrub's finding lines, at most kMaxFindings
  static constexpr size_t kMaxFindings = 100;
};

// A stream that writes to `out` and keeps its lines (up to kMaxFindings)
// in *lines; null when it cannot be made. Close it with fclose.
FILE* teeLines(FILE* out, std::vector<std::string>* lines);

// False with *error when the record cannot be written.
bool writeScrubRecord(const std::string& root, const std::string& aid, const ScrubRecord& record,
                      std::string* error);
// False when there is none (or it is unreadable).
bool readScrubRecord(const std::string& root, const std::string& aid, ScrubRecord* record);

#endif  // STOWAGE_DSSERVER_CONSOLE_SCRUB_RECORD_H_
