/*
 * Records only the first stop request; a non-positive signal is stored as -1, so stopSignal then
 * reports 0.
 */
#include "libbase/stop.h"

#include <signal.h>

namespace {
volatile sig_atomic_t requestedBy = 0;
}  // namespace

void requestStop(int signal) {
  if (requestedBy == 0) requestedBy = signal > 0 ? signal : -1;
}

bool stopRequested() { return requestedBy != 0; }

int stopSignal() { return requestedBy > 0 ? requestedBy : 0; }

void clearStopRequest() { requestedBy = 0; }
