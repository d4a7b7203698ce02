// What the HTTP transport does when a create fails: the create-then-update
// policy, added around the transport (usually HttpTransport) it wraps. A
// create that failed for any reason but a refusal is followed by an update;
// a lost connection first gets one more create, a timed-out or lost create
// a wait of DSH_READ_TIMEOUT seconds (the server may still be busy with
// it), and a retention period a look at what the archive holds, since an
// update cannot carry the period. It reads the wrapped transport's error
// numbers as libdsh's (DSH_ERR_...). Internal to libdsc2.
#ifndef STOWAGE_LIBDSC2_HTTP_CREATE_RETRY_H_
#define STOWAGE_LIBDSC2_HTTP_CREATE_RETRY_H_

#include <memory>

#include "libdsc2/transport_wrapper.h"

class HttpCreateRetry : public TransportWrapper {
 public:
  explicit HttpCreateRetry(std::unique_ptr<Transport> target)
      : TransportWrapper(std::move(target)) {}

  int storeFile(Log& log, const CompWrite& w, const char* file, char* first, char* second) override;
  int storeBuffer(Log& log, const CompWrite& w, const char* buffer, int length) override;

 private:
  int createOrUpdateRetained(Log& log, const CompWrite& w, const char* file);
  void waitAfter(Log& log, int number);
};

// True when the server (or libdsh, before sending) refused the request
// itself: a bad value, name or id. Repeating a refused create as an update
// would store the component without what the create was refused for (a
// retention period, for one); only "exists" and faults of the transfer or
// the server lead to the update.
bool dshRefusedRequest(int number);

#endif  // STOWAGE_LIBDSC2_HTTP_CREATE_RETRY_H_
