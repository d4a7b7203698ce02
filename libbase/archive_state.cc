/*
 * Holds the archive-waiting flag in file-scope state; setArchiveWaiting calls the listener only
 * when the value changes.
 */
#include "libbase/archive_state.h"

namespace {
bool waitingNow = false;
void (*waitingListener)(bool) = nullptr;
}  // namespace

void setArchiveWaiting(bool waiting) {
  if (waiting == waitingNow) return;
  waitingNow = waiting;
  if (waitingListener) waitingListener(waiting);
}

bool archiveWaiting() { return waitingNow; }

void setArchiveWaitingListener(void (*listener)(bool)) { waitingListener = listener; }
