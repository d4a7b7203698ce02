/*
 * Chooses the engine from StoreChoice: "rados" builds a RadosStore from the Ceph settings, and any
 * other value builds a FileStore under choice.root. Only a store whose open() succeeded is moved
 * into *out; on failure *out is left untouched and the status is returned.
 */
#include "dsserver/store/open_store.h"

#include "dsserver/store/file/file_store.h"
#include "dsserver/store/rados/rados_store.h"

StoreStatus openStore(const StoreChoice& choice, const std::vector<ArchiveConfig>& archives,
                      std::unique_ptr<Store>* out, StoreMetrics* metrics) {
  StoreStatus s;
  if (choice.engine == "rados") {
    RadosConfig config;
    config.confFile = choice.cephConf;
    config.pool = choice.pool;
    config.id = choice.cephId;
    config.nsPrefix = choice.cephNamespace;
    auto store = std::make_unique<RadosStore>(config, archives, metrics);
    s = store->open();
    if (s.ok()) *out = std::move(store);
    return s;
  }
  auto store = std::make_unique<FileStore>(choice.root, archives, metrics);
  s = store->open();
  if (s.ok()) *out = std::move(store);
  return s;
}
