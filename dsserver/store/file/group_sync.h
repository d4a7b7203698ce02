// Group commit: threads that each need the same directory synced share one
// fsync.
//
// A caller has changed a directory (made an entry, linked or renamed a file
// into it) and must have that change on disk before it answers. A sync that
// is already under way may have started before the change, so it does not
// count: the caller waits for it to end, and every caller that arrived
// meanwhile is served by the one sync that starts next. So under load a
// directory is synced about once per sync time, whatever the number of
// callers, and each caller still sees a sync that began after its change.
// A failed sync fails every caller it served.
#ifndef STOWAGE_DSSERVER_GROUP_SYNC_H_
#define STOWAGE_DSSERVER_GROUP_SYNC_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class GroupSync {
 public:
  using SyncFunction = std::function<bool(const std::string& path)>;
  // Syncs with fileio::syncDir.
  GroupSync();
  // Syncs with `sync` (which sets errno when it fails).
  explicit GroupSync(SyncFunction sync);
  GroupSync(const GroupSync&) = delete;
  GroupSync& operator=(const GroupSync&) = delete;

  // True when everything done to `path` before the call is durable; false
  // with errno set when the sync that covered it failed.
  bool sync(const std::string& path);

 private:
  struct Waiter {
    bool done = false;
    bool ok = false;
    int error = 0;
  };
  struct Entry {
    int users = 0;
    bool running = false;
    std::vector<Waiter*> waiting;  // not yet covered by a sync
    std::condition_variable wake;
  };

  SyncFunction sync_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

#endif  // STOWAGE_DSSERVER_GROUP_SYNC_H_
