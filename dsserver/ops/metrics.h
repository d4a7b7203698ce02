// Counters of dsserver and their Prometheus text rendering, served on the
// administration port as GET /metrics.
//
// The front ends call countRequest once per answered request; the store,
// handed the registry as its StoreMetrics, calls observeFsync for every
// fsync and countStored for every committed document or component. All
// calls are thread-safe.
#ifndef STOWAGE_DSSERVER_METRICS_H_
#define STOWAGE_DSSERVER_METRICS_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "dsserver/store/store_metrics.h"

class Metrics : public StoreMetrics {
 public:
  // The one registry of the process.
  static Metrics& process();

  // One answered request. `service` names the listener ("http-ds",
  // "rpc-wc", ...); a method outside the known set is counted as "other".
  void countRequest(const std::string& service, const std::string& method,
                    const std::string& status, int64_t bytesIn, int64_t bytesOut, double seconds);
  void observeFsync(double seconds) override;
  // A new document (documents = 1) and/or stored component bytes.
  void countStored(const std::string& archive, int64_t documents, int64_t bytes) override;
  // Shows an archive with zero counts before anything is stored in it.
  void declareArchive(const std::string& archive);
  void connectionOpened(const std::string& service);
  void connectionClosed(const std::string& service);
  void countRefusedLogon(const std::string& service);
  // An upload refused because its data did not match the digest sent with it.
  void countDigestMismatch();
  // Whether requests must log on (false only with --no-auth).
  void setAuthEnabled(bool enabled);
  // Shows a listener's counters, histogram and gauges at zero before its
  // first request ("http-ds", ...) and connection or refused logon
  // ("http", "rpc").
  void declareService(const std::string& service);
  void declareTransport(const std::string& transport);

  // The Prometheus text exposition format, version 0.0.4.
  std::string render() const;
  static const char kContentType[];

  // Upper bounds of the histogram buckets, in seconds, from 50
  // microseconds on.
  static constexpr size_t kBuckets = 16;
  static const std::array<double, kBuckets> kDurationBuckets;
  static const std::array<double, kBuckets> kFsyncBuckets;

 private:
  struct Histogram {
    std::array<int64_t, kBuckets> counts{};  // not cumulative
    int64_t count = 0;
    double sum = 0;
    void observe(const std::array<double, kBuckets>& bounds, double value);
  };
  struct Bytes {
    int64_t in = 0, out = 0;
  };
  struct Stored {
    int64_t documents = 0, bytes = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> requests_;
  std::map<std::string, Bytes> bytes_;
  std::map<std::string, Histogram> durations_;
  Histogram fsync_;
  std::map<std::string, Stored> stored_;
  std::map<std::string, int64_t> connections_;
  std::map<std::string, int64_t> refusedLogons_;
  int64_t digestMismatches_ = 0;
  bool authEnabled_ = true;
};

#endif  // STOWAGE_DSSERVER_METRICS_H_
