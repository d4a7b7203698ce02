/*
 * Each caller queues a Waiter under its path's Entry. A caller that finds no sync running takes
 * the whole queue as its batch, runs the sync without the lock, and hands the shared outcome to
 * every waiter in that batch.
 */
#include "dsserver/store/file/group_sync.h"

#include <errno.h>

#include <utility>

#include "dsserver/store/fileio.h"

GroupSync::GroupSync() : sync_(fileio::syncDir) {}

GroupSync::GroupSync(SyncFunction sync) : sync_(std::move(sync)) {}

bool GroupSync::sync(const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  Entry& entry = entries_[path];
  ++entry.users;
  Waiter me;
  entry.waiting.push_back(&me);
  while (!me.done) {
    if (entry.running) {
      entry.wake.wait(lock);
      continue;
    }
    // Lead the next sync: it starts after the change of everyone waiting.
    std::vector<Waiter*> batch;
    batch.swap(entry.waiting);
    entry.running = true;
    lock.unlock();
    errno = 0;
    bool ok = sync_(path);
    // A failure that left errno at 0 is reported as EIO, so a failing caller never sees errno 0.
    int error = ok ? 0 : (errno != 0 ? errno : EIO);
    lock.lock();
    entry.running = false;
    for (Waiter* w : batch) {
      w->done = true;
      w->ok = ok;
      w->error = error;
    }
    entry.wake.notify_all();
  }
  // The last caller on a path removes its Entry, so the map holds only paths with callers.
  if (--entry.users == 0) entries_.erase(path);
  if (!me.ok) errno = me.error;
  return me.ok;
}
