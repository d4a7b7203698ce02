/*
 * Collects the server's counters, gauges and histograms and writes them as Prometheus text. One
 * mutex guards all state: every recording method, declaration and render takes it. Recording
 * methods add to maps keyed by service, archive or transport, which create entries on first use.
 * The declare methods create zero entries ahead of time, so the series show before any traffic.
 * Histograms keep non-cumulative per-bucket counts, and render adds them up while writing each
 * family's HELP and TYPE lines and then its samples in map key order.
 */
#include "dsserver/ops/metrics.h"

#include <cmath>
#include <cstdio>

#include "dsserver/ops/version.h"

const char Metrics::kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Both bound lists ascend and differ only in their last bound. A value above the last bound shows
// only in the +Inf bucket.
const std::array<double, Metrics::kBuckets> Metrics::kDurationBuckets = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,   0.05,   0.1,     0.25,   0.5,   1,      2.5,   10};
const std::array<double, Metrics::kBuckets> Metrics::kFsyncBuckets = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,   0.05,   0.1,     0.25,   0.5,   1,      2.5,   5};

namespace {

// Label values come from configured archive ids and fixed names, but a
// quote or backslash must still not break the format.
std::string escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    // Backslash, double quote and newline are the characters a label value must escape; everything
    // else passes through.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// %.15g gives the shortest form up to 15 significant digits. For example, 0.00005 gives "5e-05", 1
// gives "1" and 10 gives "10", matching the le labels the tests expect.
std::string number(double v) {
  if (std::isinf(v)) return "+Inf";
  char buffer[40];
  snprintf(buffer, sizeof buffer, "%.15g", v);
  return buffer;
}

// Methods are a label: only known names, so a peer cannot make new series.
std::string methodLabel(const std::string& method) {
  // The match is exact and case-sensitive, so "get" becomes "other".
  static const char* const kHttp[] = {"GET",     "HEAD",  "PUT",     "POST", "DELETE",
                                      "OPTIONS", "PATCH", "CONNECT", "TRACE"};
  for (const char* m : kHttp)
    if (method == m) return method;
  // An RPC name is at most 32 characters and starts with WC_, RC_ or ADMS_, or is exactly NULL.
  // Its characters must also all be capital letters or underscores, so "WC_X Y", "WC_2" and "" all
  // become "other".
  bool rpcName =
      method.size() <= 32 && (method.rfind("WC_", 0) == 0 || method.rfind("RC_", 0) == 0 ||
                              method.rfind("ADMS_", 0) == 0 || method == "NULL");
  for (char c : method)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) rpcName = false;
  return rpcName ? method : "other";
}

// Writes the two comment lines that precede the samples of one family.
void header(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

}  // namespace

Metrics& Metrics::process() {
  // A function-local static is built on first call, and C++ makes that initialization thread-safe.
  static Metrics metrics;
  return metrics;
}

// The value goes into the first bucket whose bound is at least the value, so bounds are inclusive:
// 0.005 lands in le="0.005". A value above every bound adds only to count and sum. For example, 20
// s reaches +Inf and no bucket.
void Metrics::Histogram::observe(const std::array<double, kBuckets>& bounds, double value) {
  for (size_t i = 0; i < bounds.size(); ++i)
    if (value <= bounds[i]) {
      ++counts[i];
      break;
    }
  ++count;
  sum += value;
}

void Metrics::countRequest(const std::string& service, const std::string& method,
                           const std::string& status, int64_t bytesIn, int64_t bytesOut,
                           double seconds) {
  std::lock_guard<std::mutex> guard(mutex_);
  // operator[] creates a zero entry for a new key. Bytes and durations are kept per service only,
  // not per method or status.
  ++requests_[{service, methodLabel(method), status}];
  Bytes& b = bytes_[service];
  b.in += bytesIn;
  b.out += bytesOut;
  durations_[service].observe(kDurationBuckets, seconds);
}

void Metrics::observeFsync(double seconds) {
  std::lock_guard<std::mutex> guard(mutex_);
  fsync_.observe(kFsyncBuckets, seconds);
}

void Metrics::countStored(const std::string& archive, int64_t documents, int64_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  Stored& s = stored_[archive];
  s.documents += documents;
  s.bytes += bytes;
}

void Metrics::declareArchive(const std::string& archive) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Inserts a zero Stored only if the archive is absent; an existing count is left as it is.
  stored_[archive];
}

void Metrics::connectionOpened(const std::string& service) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++connections_[service];
}

void Metrics::connectionClosed(const std::string& service) {
  std::lock_guard<std::mutex> guard(mutex_);
  --connections_[service];
}

void Metrics::countRefusedLogon(const std::string& service) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++refusedLogons_[service];
}

void Metrics::countDigestMismatch() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++digestMismatches_;
}

void Metrics::setAuthEnabled(bool enabled) {
  std::lock_guard<std::mutex> guard(mutex_);
  authEnabled_ = enabled;
}

void Metrics::declareService(const std::string& service) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Creates the entries that countRequest would, without counting anything.
  bytes_[service];
  durations_[service];
}

void Metrics::declareTransport(const std::string& transport) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Creates the entries that connectionOpened and countRefusedLogon would, at zero.
  connections_[transport];
  refusedLogons_[transport];
}

std::string Metrics::render() const {
  // Holding the lock for the whole render makes the text one consistent snapshot across all
  // families.
  std::lock_guard<std::mutex> guard(mutex_);
  std::string out;
  auto line = [&out](const std::string& name, const std::string& labels, const std::string& value) {
    out += name;
    // Braces are left out when there are no labels, as for the fsync histogram and the digest
    // counter.
    if (!labels.empty()) out += "{" + labels + "}";
    out += " " + value + "\n";
  };
  auto label = [](const char* name, const std::string& value) {
    return std::string(name) + "=\"" + escaped(value) + "\"";
  };
  // The le label follows the other labels, and the bucket counts are summed as they are written.
  // For example, 0.002, 0.3 and 20 give 0 at le 0.001, 1 at 0.005, 2 at 0.5 and 10, and 3 at +Inf,
  // which uses h.count.
  auto histogram = [&](const char* name, const std::string& labels, const Histogram& h,
                       const std::array<double, kBuckets>& bounds) {
    std::string prefix = labels.empty() ? "" : labels + ",";
    int64_t cumulative = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
      cumulative += h.counts[i];
      line(std::string(name) + "_bucket", prefix + label("le", number(bounds[i])),
           std::to_string(cumulative));
    }
    line(std::string(name) + "_bucket", prefix + label("le", "+Inf"), std::to_string(h.count));
    line(std::string(name) + "_sum", labels, number(h.sum));
    line(std::string(name) + "_count", labels, std::to_string(h.count));
  };

  header(&out, "dsserver_build_info", "gauge", "Always 1; the version of this server as a label.");
  line("dsserver_build_info", label("version", serverVersion()), "1");
  header(&out, "dsserver_requests_total", "counter",
         "Requests answered, by service, method and status.");
  for (const auto& [key, n] : requests_)
    line("dsserver_requests_total",
         label("service", std::get<0>(key)) + "," + label("method", std::get<1>(key)) + "," +
             label("status", std::get<2>(key)),
         std::to_string(n));
  header(&out, "dsserver_received_bytes_total", "counter",
         "Bytes of request bodies and RPC records received.");
  for (const auto& [service, b] : bytes_)
    line("dsserver_received_bytes_total", label("service", service), std::to_string(b.in));
  header(&out, "dsserver_sent_bytes_total", "counter",
         "Bytes of response bodies and RPC replies sent.");
  for (const auto& [service, b] : bytes_)
    line("dsserver_sent_bytes_total", label("service", service), std::to_string(b.out));
  header(&out, "dsserver_request_duration_seconds", "histogram",
         "Time from the start of a request to its answer.");
  for (const auto& [service, h] : durations_)
    histogram("dsserver_request_duration_seconds", label("service", service), h, kDurationBuckets);
  header(&out, "dsserver_fsync_duration_seconds", "histogram",
         "Time taken by each fsync of the store.");
  // The fsync histogram has no labels and is always written, even with no observations.
  histogram("dsserver_fsync_duration_seconds", "", fsync_, kFsyncBuckets);
  header(&out, "dsserver_documents_stored_total", "counter",
         "Documents created (by a reserved id, a first component or as a meta document member), by "
         "archive.");
  for (const auto& [archive, s] : stored_)
    line("dsserver_documents_stored_total", label("archive", archive), std::to_string(s.documents));
  header(&out, "dsserver_stored_bytes_total", "counter", "Component bytes stored, by archive.");
  for (const auto& [archive, s] : stored_)
    line("dsserver_stored_bytes_total", label("archive", archive), std::to_string(s.bytes));
  header(&out, "dsserver_open_connections", "gauge", "Client connections open now, by service.");
  for (const auto& [service, n] : connections_)
    line("dsserver_open_connections", label("service", service), std::to_string(n));
  header(&out, "dsserver_refused_logons_total", "counter",
         "Logons refused for a wrong user name or password.");
  for (const auto& [service, n] : refusedLogons_)
    line("dsserver_refused_logons_total", label("service", service), std::to_string(n));
  header(&out, "dsserver_digest_mismatches_total", "counter",
         "Uploads refused because the data received did not match the digest sent with it.");
  // The digest counter and the auth gauge have one unlabeled sample each, present from the start.
  line("dsserver_digest_mismatches_total", "", std::to_string(digestMismatches_));
  header(&out, "dsserver_auth_enabled", "gauge",
         "1 when every request but the pings and the metrics must log on; 0 under --no-auth.");
  line("dsserver_auth_enabled", "", authEnabled_ ? "1" : "0");
  return out;
}
