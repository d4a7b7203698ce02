// Orphaned reservations: document ids that were reserved but never got a
// component, left by a client that died or gave up. "dsserver reservations"
// lists them and, once they are older than an age the operator gives,
// removes them. It runs beside serving servers: a reservation that gets a
// component meanwhile is kept (see Store::removeReservation).
#ifndef STOWAGE_DSSERVER_RESERVATIONS_H_
#define STOWAGE_DSSERVER_RESERVATIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dsserver/store/store.h"

struct Reservation {
  std::string docid;
  int64_t created = 0;  // seconds since the epoch
};

// The documents of `aid` that hold nothing, created at or before
// `notAfter` (seconds since the epoch), in id order. A document that
// vanishes while it is looked at is left out.
StoreStatus findReservations(Store* store, const std::string& aid, int64_t notAfter,
                             std::vector<Reservation>* out);

// "2h", "30m", "7d", "90s" or plain seconds; false for anything else or
// more than ten years.
bool parseAge(const std::string& text, int64_t* seconds);

// "dsserver reservations (--root DIR | --store rados ...) [--older-than AGE
// [--remove]] ARCHIVE": 0 when every step worked, 1 when one failed, 2 on
// a usage error.
int reservationsMain(int argc, char** argv);

#endif  // STOWAGE_DSSERVER_RESERVATIONS_H_
