// What the storage engines report as they work, to whoever counts it (the
// server's metrics, ops/metrics.h). Each engine is handed its sink when it
// is made; tools that count nothing hand none. Calls come from any thread.
#ifndef STOWAGE_DSSERVER_STORE_METRICS_H_
#define STOWAGE_DSSERVER_STORE_METRICS_H_

#include <cstdint>
#include <string>

class StoreMetrics {
 public:
  virtual ~StoreMetrics() = default;
  // A new document (documents = 1) and/or stored component bytes of
  // archive `archive`.
  virtual void countStored(const std::string& archive, int64_t documents, int64_t bytes) = 0;
  // One fsync that took `seconds`.
  virtual void observeFsync(double seconds) = 0;

  // A sink that counts nothing; `sink` itself when it is not null.
  static StoreMetrics* orNone(StoreMetrics* sink);
};

#endif  // STOWAGE_DSSERVER_STORE_METRICS_H_
