// Scrubbing: re-reads the stored components of an archive (or of one
// document) and compares each with the SHA-256 kept with it. Runs beside
// serving dsservers: file components are replaced by rename, so an open
// file stays whole while it is read; a RADOS component replaced while it
// is read shows as unreadable (its chunks go after the commit).
#ifndef STOWAGE_DSSERVER_SCRUB_H_
#define STOWAGE_DSSERVER_SCRUB_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "dsserver/store/store.h"

struct ScrubCounts {
  int64_t components = 0;
  int64_t bytes = 0;
  int64_t mismatches = 0;
  int64_t withoutDigest = 0;  // stored before digests were kept
  int64_t unreadable = 0;
};

// Reads below store root `root`; `docid` "" = every document of `aid`.
// Prints one line per mismatch, unreadable component and component without
// digest to `out`; `bytesPerSecond` > 0 limits the reading rate. Memory
// stays at one buffer whatever the sizes. `progress` (null: none) gets a
// progress line, rewritten in place, that is cleared before each finding
// and at the end.
ScrubCounts scrubArchive(const std::string& root, const std::string& aid, const std::string& docid,
                         int64_t bytesPerSecond, FILE* out, FILE* progress = nullptr);

// The same through the Store interface, for the engines other than files.
ScrubCounts scrubStore(Store* store, const std::string& aid, const std::string& docid,
                       int64_t bytesPerSecond, FILE* out, FILE* progress = nullptr);

// "dsserver scrub [--rate MIB_PER_SECOND] (--root DIR | --store rados
// --ceph-conf FILE --pool NAME ...) ARCHIVE [DOCID]":
// 0 when every digest matched, 1 on a mismatch or unreadable component,
// 2 on a usage error. Shows a progress line when standard error is a
// terminal.
int scrubMain(int argc, char** argv);

#endif  // STOWAGE_DSSERVER_SCRUB_H_
