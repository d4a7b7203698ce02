/*
 * Finds the reservations of one archive (documents with no component, no type, no lock and no
 * membership) and, for the reservations command, lists them or removes those old enough.
 * reservationsMain parses the store options and an age, then opens the store: a FileStore built
 * directly for files, openStore for anything else. It then calls findReservations with a cutoff of
 * now minus the age, and prints or removes each result. parseAge turns the operator's age text
 * into seconds, and utcText formats creation times for the listing.
 */
#include "dsserver/ops/reservations.h"

#include <stdio.h>
#include <time.h>

#include <memory>

#include "dsserver/ops/options.h"
#include "dsserver/store/file/file_store.h"
#include "dsserver/store/fileio.h"
#include "dsserver/store/open_store.h"
#include "libdswire/wire.h"

namespace {

// A removal never takes a reservation younger than this: a client may
// hold its id for minutes while it waits for the archive to come back.
constexpr int64_t kMinRemoveAge = 3600;

const char kReservationsUsage[] =
    "usage: dsserver reservations (--root DIR | --store rados --ceph-conf FILE\n"
    "                             --pool NAME [--ceph-id NAME] [--ceph-namespace PREFIX])\n"
    "                             [--older-than AGE [--remove]] ARCHIVE\n"
    "  lists the reserved documents of ARCHIVE that hold nothing (one line each:\n"
    "  id, created, age in seconds); --older-than only those older than AGE\n"
    "  (90s, 30m, 2h, 7d); --remove removes those (AGE at least 1h)\n";

// Formats seconds since the epoch as UTC text, or "?" when gmtime_r or strftime fails.
std::string utcText(int64_t t) {
  time_t when = static_cast<time_t>(t);
  struct tm tm;
  char text[32];
  if (!gmtime_r(&when, &tm) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return "?";
  return text;
}

}  // namespace

// The last character picks the unit, and without an s/m/h/d suffix the whole text is read as
// seconds. E.g. "2h" gives unit 3600, digits "2" and 7200 seconds; for "90" the last character '0'
// sets unit 0, which is reset to 1, so the digits stay "90".
bool parseAge(const std::string& text, int64_t* seconds) {
  if (text.empty()) return false;
  int64_t unit = 1;
  std::string digits = text;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      unit = 0;
  }
  if (unit != 0)
    digits.pop_back();
  else
    unit = 1;
  int64_t n = 0;
  // The bound is divided by the unit so that n * unit never passes 3660 days in seconds: for "d" n
  // may reach 3660, for "h" 87840.
  if (!wire::parseInt64(digits, &n) || n < 0 || n > int64_t{3660} * 86400 / unit) return false;
  *seconds = n * unit;
  return true;
}

// Ids that are not valid document ids are skipped. Any docStatus error other than kNoDocument
// stops the scan and is returned, with `out` holding what was found so far.
StoreStatus findReservations(Store* store, const std::string& aid, int64_t notAfter,
                             std::vector<Reservation>* out) {
  out->clear();
  std::vector<std::string> ids;
  StoreStatus s = store->listDocuments(aid, &ids);
  if (!s.ok()) return s;
  for (const auto& id : ids) {
    if (!wire::isDocId(id)) continue;
    DocInfo info;
    s = store->docStatus(aid, id, &info);
    if (s.error == StoreError::kNoDocument) continue;
    if (!s.ok()) return s;
    if (!info.comps.empty() || !info.type.empty() || info.locked || info.member) continue;
    // E.g. with now at 10000 and --older-than 1h, notAfter is 6400, so a document created at 7000
    // is left out.
    if (info.created > notAfter) continue;
    out->push_back({id, info.created});
  }
  return StoreStatus();
}

int reservationsMain(int argc, char** argv) {
  StoreChoice choice;
  int64_t age = -1;
  bool remove = false;
  std::vector<std::string> rest;
  // argv[1] is the subcommand, so options start at 2.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // A "--" argument followed by a value is offered to applyStoreOption first and falls through
    // to the other branches when it is refused. --older-than and --remove are excluded so they are
    // never consumed as store options.
    if (a.compare(0, 2, "--") == 0 && i + 1 < argc && a != "--older-than" && a != "--remove" &&
        applyStoreOption(a.substr(2), argv[i + 1], &choice)) {
      ++i;
    } else if (a == "--older-than" && i + 1 < argc) {
      if (!parseAge(argv[++i], &age)) {
        fprintf(stderr, "dsserver reservations: bad age '%s'\n%s", argv[i], kReservationsUsage);
        return 2;
      }
    } else if (a == "--remove") {
      remove = true;
    } else if (a == "--help" || a == "-h") {
      fputs(kReservationsUsage, stdout);
      return 0;
    } else if (a.compare(0, 1, "-") == 0) {
      fprintf(stderr, "dsserver reservations: unknown option %s\n%s", a.c_str(),
              kReservationsUsage);
      return 2;
    } else {
      rest.push_back(a);
    }
  }
  std::string error;
  if (!checkStoreChoice(choice, &error)) {
    fprintf(stderr, "dsserver reservations: %s\n%s", error.c_str(), kReservationsUsage);
    return 2;
  }
  if (rest.size() != 1 || !wire::isArchiveId(rest[0])) {
    fputs(kReservationsUsage, stderr);
    return 2;
  }
  // age stays -1 without --older-than, so --remove alone is refused too. "30m" (1800) is under
  // 3600 and is refused as well.
  if (remove && age < kMinRemoveAge) {
    fprintf(stderr, "dsserver reservations: --remove needs --older-than of at least 1h\n");
    return 2;
  }
  const std::string& aid = rest[0];
  ArchiveConfig archive;
  archive.id = aid;
  std::unique_ptr<Store> store;
  if (choice.engine == "file") {
    // Not opened: opening empties tmp/, where a serving server writes.
    if (!fileio::isDir(choice.root + "/archives/" + aid)) {
      fprintf(stderr, "dsserver reservations: no archive '%s' below %s\n", aid.c_str(),
              choice.root.c_str());
      return 1;
    }
    store = std::make_unique<FileStore>(choice.root, std::vector<ArchiveConfig>{archive});
  } else {
    StoreStatus st = openStore(choice, {archive}, &store);
    if (!st.ok()) {
      fprintf(stderr, "dsserver reservations: %s\n", st.text.c_str());
      return 1;
    }
  }
  int64_t now = time(nullptr);
  std::vector<Reservation> found;
  // Without --older-than the cutoff is now, so every empty document created up to now is listed.
  StoreStatus s = findReservations(store.get(), aid, age < 0 ? now : now - age, &found);
  if (!s.ok()) {
    fprintf(stderr, "dsserver reservations: %s\n", s.text.c_str());
    return 1;
  }
  int failed = 0, removed = 0;
  for (const auto& r : found) {
    if (!remove) {
      // One tab-separated line per reservation: id, UTC creation time and age in seconds.
      printf("%s\t%s\t%lld\n", r.docid.c_str(), utcText(r.created).c_str(),
             static_cast<long long>(now - r.created));
      continue;
    }
    s = store->removeReservation(aid, r.docid);
    if (s.ok()) {
      printf("removed %s\t%s\n", r.docid.c_str(), utcText(r.created).c_str());
      ++removed;
    } else if (s.error == StoreError::kExists || s.error == StoreError::kNoDocument) {
      printf("kept %s: %s\n", r.docid.c_str(), s.text.c_str());
    } else {
      fprintf(stderr, "dsserver reservations: %s\n", s.text.c_str());
      ++failed;
    }
  }
  if (remove)
    printf("%d reservation(s) removed, %zu found\n", removed, found.size());
  else
    printf("%zu reservation(s)\n", found.size());
  fflush(stdout);
  return failed > 0 ? 1 : 0;
}
