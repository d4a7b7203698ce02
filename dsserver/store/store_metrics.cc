/*
 * Gives engines a sink they can always call: orNone swaps a null sink for one shared instance that
 * discards every report.
 */
#include "dsserver/store/store_metrics.h"

namespace {

class NoMetrics : public StoreMetrics {
 public:
  void countStored(const std::string&, int64_t, int64_t) override {}
  void observeFsync(double) override {}
};

}  // namespace

StoreMetrics* StoreMetrics::orNone(StoreMetrics* sink) {
  static NoMetrics none;
  return sink ? sink : &none;
}
