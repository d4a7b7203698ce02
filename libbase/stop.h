// The process-wide stop request: set from a signal handler when the
// process is asked to end (SIGTERM, SIGINT, SIGHUP), read by long work
// (the statements of a document, waits and retries of the archive client)
// so that it gives up at its next step instead of running to its end.
#ifndef STOWAGE_LIBBASE_STOP_H_
#define STOWAGE_LIBBASE_STOP_H_

// Async-signal-safe: only stores the signal number.
void requestStop(int signal);
// True once requestStop was called.
bool stopRequested();
// The signal of the first request, 0 when none.
int stopSignal();
// Forgets the request (tests).
void clearStopRequest();

#endif  // STOWAGE_LIBBASE_STOP_H_
