// Whether the process is waiting for its archive server to come back: set
// by the archive client while it retries, read by whoever reports the
// process's state (the tool's metrics file).
#ifndef STOWAGE_LIBBASE_ARCHIVE_STATE_H_
#define STOWAGE_LIBBASE_ARCHIVE_STATE_H_

// Records the state; a change is passed to the listener, if one is set.
void setArchiveWaiting(bool waiting);
bool archiveWaiting();
// Called on the thread of setArchiveWaiting after each change (null: none).
void setArchiveWaitingListener(void (*listener)(bool waiting));

#endif  // STOWAGE_LIBBASE_ARCHIVE_STATE_H_
