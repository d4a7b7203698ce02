// Opens the store engine the options choose.
#ifndef STOWAGE_DSSERVER_OPEN_STORE_H_
#define STOWAGE_DSSERVER_OPEN_STORE_H_

#include <memory>
#include <vector>

#include "dsserver/ops/options.h"
#include "dsserver/store/store.h"
#include "dsserver/store/store_metrics.h"

// `metrics`: what the store reports to (null: nothing).
StoreStatus openStore(const StoreChoice& choice, const std::vector<ArchiveConfig>& archives,
                      std::unique_ptr<Store>* out, StoreMetrics* metrics = nullptr);

#endif  // STOWAGE_DSSERVER_OPEN_STORE_H_
