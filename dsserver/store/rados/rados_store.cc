/*
 * Keeps documents in a Ceph pool through librados. Each document is a head object "d.<docid>" in
 * its archive's namespace. Its xattrs hold type, created, retain, locked and gen, and its omap
 * holds component records (c.), inline bytes (i.) and member records (m.); larger data lives in
 * chunk objects "u.<upload>.<n>". Writes are optimistic: a method reads the head, decides, then
 * writes under cmpxattr/omap_cmp guards and retries up to kAttempts after a race. Uploads are
 * registered under this server's watched instance object before any chunk is written, so another
 * server's cleanVanishedInstances can remove the chunks of an instance that lost its watcher.
 */
#include "dsserver/store/rados/rados_store.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <rados/librados.hpp>
#include <set>

#include "dsserver/store/comp_header.h"
#include "dsserver/store/store_util.h"
#include "libdswire/digest.h"
#include "libdswire/member_id.h"
#include "libdswire/meta_index.h"
#include "libdswire/wire.h"

using librados::bufferlist;

using storeutil::checkCompName;
using storeutil::checkMeta;
using storeutil::checkNewComponent;
using storeutil::checkOwnDocId;
using storeutil::fail;
using storeutil::isMemberId;
using storeutil::now;
using storeutil::okStatus;
using storeutil::retentionRuns;
using storeutil::underRetention;

namespace {

using metaindex::kDataName;
using metaindex::kIndexName;

// How often an operation reads and decides again after another server
// changed the document under it.
constexpr int kAttempts = 200;
// Keys read from an omap at a time.
constexpr int kPage = 1000;
// The store-namespace object whose omap maps each registered instance's hex id to its start time.
const char kRegistry[] = "instances";

StoreStatus radosFailure(const std::string& what, int rc) {
  // rc may come in negative, as librados returns it, or positive; strerror gets its absolute
  // value.
  return fail(StoreError::kIo, what + ": " + strerror(rc < 0 ? -rc : rc));
}

StoreStatus busy(const std::string& docid) {
  return fail(StoreError::kIo, "document '" + docid + "' keeps changing; try again");
}

// The longer of two retention ends (0 none, -1 without end).
int64_t longer(int64_t a, int64_t b) {
  // -1 beats any end; otherwise the later time wins, so 0 (none) loses to any set end. For
  // example, longer(0, 500) is 500 and longer(500, -1) is -1.
  if (a == -1 || b == -1) return -1;
  return std::max(a, b);
}

bufferlist bl(const std::string& s) {
  bufferlist b;
  b.append(s);
  return b;
}

// The cast only lets a const bufferlist be read with to_str.
std::string text(const bufferlist& b) { return const_cast<bufferlist&>(b).to_str(); }

int64_t number(const std::map<std::string, bufferlist>& attrs, const char* name) {
  auto it = attrs.find(name);
  int64_t v = 0;
  // A missing or unparsable attribute reads as 0, which for retain is the same as none.
  if (it == attrs.end() || !wire::parseInt64(text(it->second), &v)) return 0;
  return v;
}

std::string attr(const std::map<std::string, bufferlist>& attrs, const char* name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string() : text(it->second);
}

std::string headName(const std::string& docid) { return "d." + docid; }
std::string compKey(const std::string& name) { return "c." + name; }
// The bytes of a small component, kept beside its record.
std::string inlineKey(const std::string& name) { return "i." + name; }
// Whether an omap key of a head holds a component or member record.
bool isRecordKey(const std::string& key) { return key.compare(0, 2, "i.") != 0; }
// Zero-padded to seven digits so that omap key order matches index order: index 12 gives
// "m.0000012", which sorts after "m.0000002".
std::string memberKey(int index) {
  char key[16];
  snprintf(key, sizeof key, "m.%07d", index);
  return key;
}
// Chunk n of an upload. Chunks are numbered from 0 in the order the data arrived.
std::string chunkName(const std::string& upload, int64_t n) {
  return "u." + upload + "." + std::to_string(n);
}
std::string instanceName(const std::string& hex) { return "instance." + hex; }

// The data of an upload: `length` bytes in chunks of `chunk` bytes.
struct Extent {
  std::string upload;
  int64_t length = 0;
  int64_t chunk = RadosStore::kChunkSize;
  // Rounds up: length 10 with chunk 4 gives 3 chunks, and length 0 gives none.
  int64_t chunks() const { return (length + chunk - 1) / chunk; }
};

}  // namespace

// A component record (omap "c.<name>") or member record ("m.<index>").
struct RadosStore::Record {
  CompMeta meta;
  int64_t size = 0;
  // The first `inlined` bytes are the value of the head's omap key
  // "i.<name>", the rest are in `data`. Records written before small
  // components were kept inline have none.
  int64_t inlined = 0;
  std::vector<Extent> data;
  int64_t offset = 0;  // members: where in META_DOCUMENT

  // Extents are joined as "upload:length:chunk" items separated by commas. "inline" is written
  // only when nonzero, so a record with no inline bytes has no such field.
  std::string format() const {
    wire::Fields f;
    compMetaToFields(meta, &f);
    f["size"] = std::to_string(size);
    f["offset"] = std::to_string(offset);
    if (inlined > 0) f["inline"] = std::to_string(inlined);
    std::string extents;
    for (const auto& e : data) {
      if (!extents.empty()) extents += ",";
      extents += e.upload + ":" + std::to_string(e.length) + ":" + std::to_string(e.chunk);
    }
    f["data"] = extents;
    return wire::formatFields(f);
  }

  bool parse(const std::string& value) {
    wire::Fields f;
    if (!wire::parseFields(value, &f)) return false;
    // size, offset and the meta fields are required. inline is optional, but must lie within [0,
    // size] when present.
    if (!compMetaFromFields(f, &meta) || !wire::parseInt64(f["size"], &size) ||
        !wire::parseInt64(f["offset"], &offset))
      return false;
    inlined = 0;
    if (f.count("inline") &&
        (!wire::parseInt64(f["inline"], &inlined) || inlined < 0 || inlined > size))
      return false;
    data.clear();
    const std::string& list = f["data"];
    size_t at = 0;
    // Splits the list on commas; an empty list gives no extents.
    while (at < list.size()) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      std::string item = list.substr(at, end - at);
      size_t a = item.find(':'), b = item.rfind(':');
      Extent e;
      // The first colon ends the upload name and the last colon starts the chunk size: "ab:10:4"
      // is upload ab, length 10, chunk 4. An item with fewer than two colons is damaged.
      if (a == std::string::npos || a == b) return false;
      e.upload = item.substr(0, a);
      if (!wire::parseInt64(item.substr(a + 1, b - a - 1), &e.length) ||
          !wire::parseInt64(item.substr(b + 1), &e.chunk) || e.length < 0 || e.chunk <= 0)
        return false;
      data.push_back(e);
      // Moves past the comma. After the last item, at passes list.size() and the loop ends.
      at = end + 1;
    }
    return true;
  }

  // The inline bytes, from key "i.<name>" of the head (not formatted).
  std::string bytes;
  // Parses the record `key` of a head read with its inline key too.
  bool parseFrom(const std::map<std::string, bufferlist>& omap, const std::string& key);

  // The cleaner keeps an upload's chunks when the record registered for it still names that upload
  // in one of its extents.
  bool references(const std::string& upload) const {
    for (const auto& e : data)
      if (e.upload == upload) return true;
    return false;
  }
};

bool RadosStore::Record::parseFrom(const std::map<std::string, bufferlist>& omap,
                                   const std::string& key) {
  auto it = omap.find(key);
  if (it == omap.end() || !parse(text(it->second))) return false;
  bytes.clear();
  if (inlined == 0) return true;
  // key.substr(2) drops the two-character "c." or "m." prefix to form "i.<name>". The inline value
  // must have exactly the recorded length, or the record counts as damaged.
  auto in = omap.find(inlineKey(key.substr(2)));
  if (in == omap.end() || static_cast<int64_t>(in->second.length()) != inlined) return false;
  bytes = text(in->second);
  return true;
}

// A document head as read: its attributes and the omap entries asked for.
struct RadosStore::Head {
  // False when the object was missing; attrs and omap are then empty.
  bool exists = false;
  std::map<std::string, bufferlist> attrs;
  std::map<std::string, bufferlist> omap;

  std::string type() const { return attr(attrs, "type"); }
  // Only the exact value "1" counts as locked.
  bool locked() const { return attr(attrs, "locked") == "1"; }
  int64_t retainUntil() const { return number(attrs, "retain"); }
  bool has(const std::string& key) const { return omap.count(key) > 0; }
  std::string value(const std::string& key) const {
    auto it = omap.find(key);
    return it == omap.end() ? std::string() : text(it->second);
  }
  DocInfo info() const {
    DocInfo d;
    d.type = type();
    d.created = number(attrs, "created");
    d.retainUntil = retainUntil();
    d.locked = locked();
    return d;
  }
};

// The cluster connection, shared with the uploads and readers that may
// outlive a request.
struct RadosStore::Connection : librados::WatchCtx2 {
  librados::Rados rados;
  bool connected = false;
  librados::IoCtx store;  // the store-wide namespace
  std::map<std::string, librados::IoCtx> archives;
  // The instance this server writes under. It changes only when the
  // server lost its watch for so long that another one ended the instance.
  std::mutex mutex;
  // "instance.<hex>", the object this server watches and registers its uploads under.
  std::string instanceObject;
  // Raised each time claimInstance installs an instance. Sinks remember it at creation, so an
  // upload begun under an earlier instance can neither register nor commit.
  int generation = 0;
  uint64_t watchHandle = 0;
  bool watching = false;
  // Set by handle_error or by a registration refused because the instance was ended; rewatch()
  // clears it.
  std::atomic<bool> watchLost{false};
  // Once set, nothing more is written for this server: no unwatch, no unregister, and no chunk
  // removal by sinks.
  std::atomic<bool> abandoned{false};
  // Taken atomically by newSink, so concurrent uploads get distinct names.
  std::atomic<int64_t> uploads{0};
  // Counter behind newGen.
  std::atomic<int64_t> gens{0};
  // Writes no answer waits for (registry entries of uploads that were
  // committed or dropped): reaped once complete, waited for at the end.
  std::mutex pendingMutex;
  std::vector<librados::AioCompletion*> pending;

  ~Connection() override {
    if (!connected) return;
    // Waits for every pending unregister before closing, so none is lost with the connection.
    reap(true);
    if (!abandoned && watching) store.unwatch2(watchHandle);
    archives.clear();
    store.close();
    rados.shutdown();
  }
  // Whether uploads begun under instance `gen` may still commit: the
  // instance is current and its watch holds, so that no other server
  // takes this one for vanished and removes its uploads.
  bool alive(int gen) {
    std::lock_guard<std::mutex> guard(mutex);
    // watch_check returns a negative value once the watch is broken, which catches a loss that
    // handle_error has not reported yet.
    return gen == generation && !watchLost && store.watch_check(watchHandle) >= 0;
  }
  void handle_notify(uint64_t notifyId, uint64_t cookie, uint64_t, bufferlist&) override {
    bufferlist none;
    // An empty acknowledgement is enough: to other servers, the watch itself is what shows that
    // this server runs.
    store.notify_ack(instanceObject, notifyId, cookie, none);
  }
  // Any watch error marks the watch as lost; the next upload's rewatch() repairs it.
  void handle_error(uint64_t, int) override { watchLost = true; }

  librados::IoCtx& io(const std::string& aid) { return archives.at(aid); }

  // Records that an upload's chunks are about to be written (or are to be
  // removed), with the head key that would reference them.
  int registerUploads(const std::map<std::string, std::string>& entries, int gen) {
    std::map<std::string, bufferlist> values;
    for (const auto& [k, v] : entries) values[k] = bl(v);
    std::string object;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (gen != generation) return -ESTALE;
      object = instanceObject;
    }
    librados::ObjectWriteOperation op;
    // Fails with ENOENT instead of letting omap_set recreate an instance object that was removed.
    op.assert_exists();
    // An instance another server ended takes nothing more.
    op.cmpxattr("ended", LIBRADOS_CMPXATTR_OP_EQ, bufferlist());
    op.omap_set(values);
    int rc = store.operate(object, &op);
    // Any other result, success or error, is passed on unchanged.
    if (rc != -ECANCELED) return rc;
    watchLost = true;  // the next upload claims a new instance
    return -ESTALE;
  }
  // Uses the current generation, for registrations that are not tied to a sink, such as replaced
  // or deleted data.
  int registerUploads(const std::map<std::string, std::string>& entries) {
    return registerUploads(entries, current());
  }
  // Drops registry entries without waiting: an entry left by a crash
  // costs the cleaner a look at the head that references the upload.
  // Writes of one client to one object apply in order, so a later
  // registration of the same key is not undone.
  void unregister(const std::set<std::string>& keys) {
    if (abandoned || keys.empty()) return;
    std::string object;
    {
      std::lock_guard<std::mutex> guard(mutex);
      object = instanceObject;
    }
    librados::ObjectWriteOperation op;
    op.omap_rm_keys(keys);
    librados::AioCompletion* done = librados::Rados::aio_create_completion();
    // If the write cannot even be queued, the completion is released and the keys stay registered.
    if (store.aio_operate(object, done, &op) < 0) {
      done->release();
      return;
    }
    std::lock_guard<std::mutex> guard(pendingMutex);
    pending.push_back(done);
    // Each call also releases completions that have finished, so the list stays short.
    reapLocked(false);
  }
  void reap(bool all) {
    std::lock_guard<std::mutex> guard(pendingMutex);
    reapLocked(all);
  }
  void reapLocked(bool all) {
    auto kept = pending.begin();
    for (auto* c : pending) {
      // With all set, each write is waited for, so the list ends empty.
      if (all) c->wait_for_complete();
      // In-place compaction: finished completions are released, unfinished ones move to the front
      // in order, and the tail is erased after the loop.
      if (c->is_complete())
        c->release();
      else
        *kept++ = c;
    }
    pending.erase(kept, pending.end());
  }
  // A value of the head attribute gen that no server ever wrote before:
  // a guard on gen fails after any change, however many came between.
  std::string newGen() {
    std::lock_guard<std::mutex> guard(mutex);
    // The instance hex plus a counter: under "instance.0a1b2c3d", successive calls give
    // "0a1b2c3d.1", then "0a1b2c3d.2". claimInstance creates instance objects exclusively, so two
    // servers never share the prefix.
    return instanceObject.substr(instanceObject.find('.') + 1) + "." + std::to_string(++gens);
  }
  int current() {
    std::lock_guard<std::mutex> guard(mutex);
    return generation;
  }
  // Removes chunks n-1 down to 0, so that what is left is always a prefix.
  void removeChunks(librados::IoCtx& io, const std::string& upload, int64_t n) {
    // A failed remove, as for a chunk that was never written, is ignored.
    for (int64_t i = n - 1; i >= 0; --i) io.remove(chunkName(upload, i));
  }
};

namespace {

// Data on its way into chunk objects. Registered with the server's
// instance before the first chunk is written; removed unless committed.
// A chunk is written while the next one arrives, with at most
// kChunksInFlight writes outstanding, so an upload holds at most
// kChunksInFlight + 1 chunks in memory. A component that ends within
// kInlineMax bytes is kept inline instead, with no chunk and no
// registration.
class RadosSink : public UploadSink {
 public:
  static constexpr int kChunksInFlight = RadosStore::kChunksInFlight;

  // The generation is taken at creation. If the server claims a new instance later, registering
  // and finish() both fail for this sink.
  RadosSink(std::shared_ptr<RadosStore::Connection> conn, std::string aid, std::string upload,
            std::string docid, std::string key, CompMeta meta)
      : generation_(conn->current()),
        conn_(std::move(conn)),
        aid_(std::move(aid)),
        docid_(std::move(docid)),
        key_(std::move(key)) {
    this->meta = std::move(meta);
    extent.upload = std::move(upload);
  }
  ~RadosSink() override {
    // Outstanding chunk writes finish first, so the removal below cannot race with a write that is
    // still landing.
    waitAll();
    if (committed || conn_->abandoned) return;
    conn_->removeChunks(conn_->io(aid_), extent.upload, chunks_);
    // The registration is dropped only after the chunks are gone, so a crash in between leaves the
    // entry for a cleaner.
    if (registered_) conn_->unregister({registryKey()});
  }
  RadosSink(const RadosSink&) = delete;
  RadosSink& operator=(const RadosSink&) = delete;

  bool write(const char* data, size_t length) override {
    // After a failed chunk write every further write is refused, so lastError keeps the first
    // failure.
    if (!error_.empty()) return false;
    while (length > 0) {
      // Fills the buffer up to one chunk and flushes each full chunk. With chunk size C, writing
      // 2.5 C into an empty buffer flushes two chunks and leaves 0.5 C buffered.
      size_t room = static_cast<size_t>(extent.chunk) - buffer_.length();
      size_t n = std::min(room, length);
      buffer_.append(data, n);
      data += n;
      length -= n;
      extent.length += static_cast<int64_t>(n);
      if (buffer_.length() == static_cast<size_t>(extent.chunk) && !flush()) return false;
    }
    return true;
  }
  int64_t size() const override { return extent.length; }
  std::string lastError() const override { return error_; }

  // Writes what is left (or, with `mayInline`, keeps a small component
  // for the head) and registers the upload for the record `key` of head
  // `docid`; false when that fails.
  bool finish(const std::string& aid, const std::string& docid, const std::string& key,
              bool mayInline) {
    if (aid != aid_) {
      error_ = "the upload belongs to another archive";
      return false;
    }
    if (!error_.empty()) return false;
    // Inline only when no chunk has gone out yet and the total fits kInlineMax. Then flush() never
    // ran, so there is no registration to undo either.
    inlined = mayInline && chunks_ == 0 && extent.length <= RadosStore::kInlineMax;
    if (inlined) {
      inlineBytes = buffer_;
      return true;
    }
    // An upload already registered under another target is registered again, so that the cleaner
    // checks the head record that will actually reference it.
    if (registered_ && (docid != docid_ || key != key_)) {
      docid_ = docid;
      key_ = key;
      int rc = conn_->registerUploads({{registryKey(), target()}}, generation_);
      if (rc < 0) {
        error_ = std::string("cannot register the upload: ") + strerror(-rc);
        return false;
      }
    }
    // Set even when nothing is registered yet, so that a first flush() below registers the final
    // target.
    docid_ = docid;
    key_ = key;
    if (buffer_.length() > 0 && !flush()) return false;
    // Every chunk must have landed before a record may point at it.
    if (!waitAll()) return false;
    // Checked after the data is written: a watch lost meanwhile may have let another server remove
    // these chunks.
    if (!conn_->alive(generation_)) {
      error_ = "this server lost its watch on the cluster; the upload is dropped";
      return false;
    }
    return true;
  }
  // The upload's key in the instance object, "<aid>/<upload>". target() gives its value,
  // "<docid>\n<record key>", which the cleaner reads.
  std::string registryKey() const { return aid_ + "/" + extent.upload; }
  std::string target() const { return docid_ + "\n" + key_; }

  Extent extent;
  CompMeta meta;
  bool committed = false;
  // Set by finish(): the data is `inlineBytes` and no chunk was written.
  bool inlined = false;
  bufferlist inlineBytes;

 private:
  bool flush() {
    // Registered before the first chunk write, so no chunk exists that the registry does not name.
    if (!registered_) {
      int rc = conn_->registerUploads({{registryKey(), target()}}, generation_);
      if (rc < 0) {
        error_ = std::string("cannot register the upload: ") + strerror(-rc);
        return false;
      }
      registered_ = true;
    }
    // A failure of the oldest write stops this one as well.
    if (static_cast<int>(inFlight_.size()) >= kChunksInFlight && !waitOldest()) return false;
    bufferlist out;
    // swap empties buffer_ for the next chunk.
    out.swap(buffer_);
    librados::AioCompletion* done = librados::Rados::aio_create_completion();
    int rc = conn_->io(aid_).aio_write_full(chunkName(extent.upload, chunks_), done, out);
    // Counted before the outcome is known: removal after a failure takes
    // every chunk that may have been written.
    ++chunks_;
    if (rc < 0) {
      done->release();
      error_ = std::string("cannot write a chunk: ") + strerror(-rc);
      return false;
    }
    inFlight_.push_back(done);
    return true;
  }
  bool waitOldest() {
    librados::AioCompletion* done = inFlight_.front();
    // Completions are waited for in the order they were started.
    inFlight_.erase(inFlight_.begin());
    done->wait_for_complete();
    int rc = done->get_return_value();
    done->release();
    // Only the first error is kept.
    if (rc < 0 && error_.empty()) error_ = std::string("cannot write a chunk: ") + strerror(-rc);
    return error_.empty();
  }
  // Waits for every write even after an error, so none is left running when the chunks are
  // removed.
  bool waitAll() {
    while (!inFlight_.empty()) waitOldest();
    return error_.empty();
  }

  int generation_;
  std::shared_ptr<RadosStore::Connection> conn_;
  std::string aid_, docid_, key_;
  bufferlist buffer_;
  std::vector<librados::AioCompletion*> inFlight_;
  int64_t chunks_ = 0;
  bool registered_ = false;
  std::string error_;
};

// Null when the sink came from another engine; callers then answer with foreignUpload().
RadosSink* sinkOf(UploadSink* data) { return dynamic_cast<RadosSink*>(data); }

StoreStatus foreignUpload() { return fail(StoreError::kIo, "the upload belongs to another store"); }

// Reads the bytes kept inline, then across the chunks of a list of
// extents.
class RadosReader : public ComponentReader {
 public:
  RadosReader(std::shared_ptr<RadosStore::Connection> conn, std::string aid,
              std::vector<Extent> data, std::string digest, std::string inlined = "")
      : conn_(std::move(conn)),
        io_(&conn_->io(aid)),
        inlined_(std::move(inlined)),
        data_(std::move(data)),
        digest_(std::move(digest)) {
    // starts_[i] is where extent i begins in the component, after the inline bytes. With 3 inline
    // bytes and extents of 10 and 5, starts_ is {3, 13} and length_ is 18.
    length_ = static_cast<int64_t>(inlined_.size());
    for (const auto& e : data_) {
      starts_.push_back(length_);
      length_ += e.length;
    }
  }
  int64_t length() const override { return length_; }
  const std::string& digest() const override { return digest_; }
  bool read(int64_t offset, char* buffer, size_t length) const override {
    // Bounds are checked against the whole component, inline bytes included.
    if (offset < 0 || offset + static_cast<int64_t>(length) > length_)
      return failed("read beyond the end");
    // Bytes below inlined_.size() come from memory; the rest of the request goes on at the first
    // extent.
    if (offset < static_cast<int64_t>(inlined_.size())) {
      size_t n = std::min(length, inlined_.size() - static_cast<size_t>(offset));
      memcpy(buffer, inlined_.data() + offset, n);
      buffer += n;
      offset += static_cast<int64_t>(n);
      length -= n;
    }
    if (length == 0) return true;
    // The extent holding `offset`: the last that starts at or before it.
    size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                   starts_.begin());
    // With starts_ {3, 13} and offset 14, upper_bound gives 2, so i becomes 1. If there are no
    // extents, i stays 0 and the loop reports a read beyond the end.
    i = i == 0 ? 0 : i - 1;
    // Each pass reads within one chunk. The inner loop first moves i past extents that end at or
    // before offset, zero-length ones included.
    while (length > 0) {
      while (i < data_.size() && offset >= starts_[i] + data_[i].length) ++i;
      if (i >= data_.size()) return failed("read beyond the end");
      const Extent& e = data_[i];
      int64_t within = offset - starts_[i];
      // With chunk size 4, within 9 falls in chunk 2 at byte 1. n is capped by the rest of that
      // chunk and of the extent, so one read never spans two objects.
      int64_t chunk = within / e.chunk;
      int64_t at = within % e.chunk;
      size_t n = static_cast<size_t>(
          std::min<int64_t>({static_cast<int64_t>(length), e.chunk - at, e.length - within}));
      bufferlist got;
      int rc = io_->read(chunkName(e.upload, chunk), got, n, static_cast<uint64_t>(at));
      if (rc < 0) return failed(std::string("cannot read a chunk: ") + strerror(-rc));
      // A short read means the chunk object holds fewer bytes than the record claims.
      if (got.length() != n) return failed("a chunk is shorter than recorded");
      got.begin().copy(static_cast<unsigned>(n), buffer);
      buffer += n;
      offset += static_cast<int64_t>(n);
      length -= n;
    }
    return true;
  }
  std::string lastError() const override {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return error_;
  }

 private:
  bool failed(const std::string& why) const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    error_ = why;
    return false;
  }

  std::shared_ptr<RadosStore::Connection> conn_;
  librados::IoCtx* io_;
  std::string inlined_;
  std::vector<Extent> data_;
  std::vector<int64_t> starts_;
  int64_t length_ = 0;
  std::string digest_;
  // read is const and may run on several threads, so the error text is kept under a lock.
  mutable std::mutex errorMutex_;
  mutable std::string error_;
};

// META_DOCUMENT_INDEX, made from the member records as it is read.
class IndexReader : public ComponentReader {
 public:
  IndexReader(std::shared_ptr<RadosStore::Connection> conn, std::string aid, std::string head,
              int members)
      : conn_(std::move(conn)), io_(&conn_->io(aid)), head_(std::move(head)), members_(members) {}
  int64_t length() const override {
    // Fixed layout, one header plus one record per member, so the length follows from the member
    // count alone.
    return static_cast<int64_t>(metaindex::kHeaderLength) +
           static_cast<int64_t>(metaindex::kRecordLength) * members_;
  }
  const std::string& digest() const override { return digest_; }
  bool read(int64_t offset, char* buffer, size_t length) const override {
    if (offset < 0 || offset + static_cast<int64_t>(length) > this->length()) {
      setError("read beyond the end");
      return false;
    }
    const int64_t header = metaindex::kHeaderLength, record = metaindex::kRecordLength;
    std::string out;
    // The part of the header from offset on is copied when the read starts inside it.
    if (offset < header) out = std::string(metaindex::kHeader).substr(offset);
    // Members are numbered from 1. first is the member whose record holds offset, and last the one
    // holding the final byte, end - 1. With header H and record size R, offset H + R with length R
    // gives first = last = 2.
    int first = static_cast<int>(std::max<int64_t>(0, offset - header) / record) + 1;
    int64_t end = offset + static_cast<int64_t>(length);
    int last = static_cast<int>(std::max<int64_t>(0, end - header - 1) / record) + 1;
    // A read wholly inside the header needs no record.
    if (end <= header) last = 0;
    // Records are fetched kPage keys per omap request.
    for (int from = first; from <= last; from += kPage) {
      std::set<std::string> keys;
      for (int i = from; i <= last && i < from + kPage; ++i) keys.insert(memberKey(i));
      std::map<std::string, bufferlist> got;
      int rc = io_->omap_get_vals_by_keys(head_, keys, &got);
      // Every member asked for must have a record; a gap makes the read fail.
      if (rc < 0 || got.size() != keys.size()) {
        setError("cannot read the member records");
        return false;
      }
      // The map iterates keys in order, and the zero padding makes that index order, so records
      // are appended in sequence.
      for (const auto& [key, value] : got) {
        RadosStore::Record r;
        if (!r.parse(text(value))) {
          setError("a member record is damaged");
          return false;
        }
        // key.substr(2) is the seven-digit index after "m.".
        out += metaindex::formatRecord(std::stoi(key.substr(2)), r.offset, r.size);
      }
    }
    // out starts at the beginning of the record holding offset, or at offset itself when inside
    // the header, so skip is offset's position within that record.
    int64_t skip = offset < header ? 0 : (offset - header) % record;
    if (static_cast<int64_t>(out.size()) < skip + static_cast<int64_t>(length)) {
      setError("the index is shorter than recorded");
      return false;
    }
    memcpy(buffer, out.data() + skip, length);
    return true;
  }
  std::string lastError() const override {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return error_;
  }

 private:
  void setError(const std::string& why) const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    error_ = why;
  }

  std::shared_ptr<RadosStore::Connection> conn_;
  librados::IoCtx* io_;
  std::string head_;
  int members_;
  std::string digest_;
  mutable std::mutex errorMutex_;
  mutable std::string error_;
};

// Whether two readers hold the same bytes.
bool sameBytes(const ComponentReader& a, const ComponentReader& b) {
  // Lengths are compared first, then 1 MiB at a time. A read failure on either side counts as
  // different.
  if (a.length() != b.length()) return false;
  std::vector<char> x(1 << 20), y(1 << 20);
  for (int64_t at = 0; at < a.length();) {
    size_t n = static_cast<size_t>(std::min<int64_t>(a.length() - at, 1 << 20));
    if (!a.read(at, x.data(), n) || !b.read(at, y.data(), n) || memcmp(x.data(), y.data(), n) != 0)
      return false;
    at += static_cast<int64_t>(n);
  }
  return true;
}

// SHA-256 of what the readers hold one after the other; "" when unreadable.
std::string digestOf(const std::vector<const ComponentReader*>& parts) {
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  for (const auto* r : parts) {
    for (int64_t at = 0; at < r->length();) {
      size_t n = static_cast<size_t>(std::min<int64_t>(r->length() - at, 1 << 20));
      if (!r->read(at, buffer.data(), n)) return "";
      sha.update(buffer.data(), n);
      at += static_cast<int64_t>(n);
    }
  }
  return sha.finish();
}

// Guards of a write on a head: the attributes and records the decision
// rested on.
void guardAttr(librados::ObjectWriteOperation* op, const char* name, const std::string& value) {
  op->cmpxattr(name, LIBRADOS_CMPXATTR_OP_EQ, bl(value));
}

void guardRecord(librados::ObjectWriteOperation* op, const std::string& key,
                 const std::string& value, int* rval) {
  std::map<std::string, std::pair<bufferlist, int>> cmp;
  cmp[key] = {bl(value), LIBRADOS_CMPXATTR_OP_EQ};
  // Callers pass "" where their decision rested on the record being absent. The comparison's
  // result goes to *rval, and a mismatch fails the whole operation.
  op->omap_cmp(cmp, rval);
}

// The attributes of a new head.
void newHead(librados::ObjectWriteOperation* op, const std::string& type, int64_t retainUntil,
             const std::string& gen) {
  // create(true) is exclusive: the write fails with EEXIST when a head already exists, which
  // callers treat as a race.
  op->create(true);
  op->setxattr("type", bl(type));
  op->setxattr("created", bl(std::to_string(now())));
  op->setxattr("retain", bl(std::to_string(retainUntil)));
  op->setxattr("locked", bl("0"));
  op->setxattr("gen", bl(gen));
}

// A change of the attributes or of the set of components: gen moves on,
// to `gen`, a value it never had (heads written before held numbers).
void bumpGen(librados::ObjectWriteOperation* op, const RadosStore::Head& head,
             const std::string& gen) {
  // Guarded on the gen that was read, so the write fails if anyone changed the head since.
  guardAttr(op, "gen", attr(head.attrs, "gen"));
  op->setxattr("gen", bl(gen));
}

// Another server changed the head between the read and the write.
bool raced(int rc) { return rc == -ECANCELED || rc == -ENOENT || rc == -EEXIST; }

}  // namespace

// ---- RadosStore --------------------------------------------------------------

RadosStore::RadosStore(RadosConfig config, std::vector<ArchiveConfig> archives,
                       StoreMetrics* metrics)
    : config_(std::move(config)),
      archives_(std::move(archives)),
      metrics_(StoreMetrics::orNone(metrics)) {}

RadosStore::~RadosStore() {
  // The cleaner thread stops first, so it no longer uses the connection while the instance ends.
  stopCleaner();
  if (!conn_ || !conn_->connected || conn_->abandoned) return;
  // Nothing of this server's is in flight any more: it leaves the registry.
  librados::ObjectWriteOperation end;
  // Marked ended before it leaves the registry, so no upload can register under it any more.
  // Results are not checked at shutdown.
  end.setxattr("ended", bl(std::to_string(now())));
  conn_->store.operate(instanceName(instance_), &end);
  librados::ObjectWriteOperation op;
  op.omap_rm_keys({instance_});
  conn_->store.operate(kRegistry, &op);
}

void RadosStore::stopCleaner() {
  {
    std::lock_guard<std::mutex> guard(cleanerMutex_);
    // stopping_ is set under the lock the cleaner waits with, so the wakeup cannot be missed.
    stopping_ = true;
  }
  cleanerWake_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

void RadosStore::abandon() {
  stopCleaner();
  // With abandoned set, destroying the connection writes nothing for this server, and ~RadosStore
  // skips ending the instance. It stays registered, for other servers' cleaners to handle once it
  // has no watcher.
  if (conn_) conn_->abandoned = true;
  conn_.reset();
}

std::string RadosStore::archiveNamespace(const std::string& aid) const {
  // With prefix "p", archive "A1" lives in namespace "p.A1"; without a prefix, in "A1".
  return config_.nsPrefix.empty() ? aid : config_.nsPrefix + "." + aid;
}

// Holds the registry and the instance objects. With an empty prefix the namespace is ":store".
std::string RadosStore::storeNamespace() const { return config_.nsPrefix + ":store"; }

bool RadosStore::hasArchive(const std::string& aid) const {
  for (const auto& a : archives_)
    if (a.id == aid) return true;
  return false;
}

StoreStatus RadosStore::open() {
  if (config_.pool.empty()) return fail(StoreError::kBadRequest, "no pool given");
  auto conn = std::make_shared<Connection>();
  std::string where = "the Ceph cluster of " + config_.confFile;
  int rc = conn->rados.init2(("client." + config_.id).c_str(), "ceph", 0);
  if (rc < 0) return radosFailure("cannot set up a client for " + where, rc);
  conn->connected = true;  // from here on shutdown() is due
  rc = conn->rados.conf_read_file(config_.confFile.c_str());
  if (rc < 0) return radosFailure("cannot read Ceph configuration " + config_.confFile, rc);
  // An unreachable cluster is an error after seconds, not a hang; an OSD
  // that restarts is waited for.
  conn->rados.conf_set("client_mount_timeout", "15");
  conn->rados.conf_set("rados_mon_op_timeout", "15");
  // Shorter than the 30 seconds after which another server takes this one
  // for vanished (its watch lapsed): a commit held up longer fails rather
  // than land after that server removed the upload's chunks.
  conn->rados.conf_set("rados_osd_op_timeout", "20");
  rc = conn->rados.connect();
  if (rc < 0) return radosFailure("cannot connect to " + where, rc);
  rc = conn->rados.ioctx_create(config_.pool.c_str(), conn->store);
  if (rc < 0) {
    if (rc == -ENOENT) return fail(StoreError::kIo, "no pool '" + config_.pool + "' in " + where);
    return radosFailure("cannot open pool '" + config_.pool + "'", rc);
  }
  // The store IoCtx and each archive IoCtx below are separate handles on the same pool, differing
  // only in namespace.
  conn->store.set_namespace(storeNamespace());
  // One IoCtx per configured archive. Connection::io() uses at(), which throws for any archive not
  // opened here.
  for (const auto& a : archives_) {
    librados::IoCtx io;
    rc = conn->rados.ioctx_create(config_.pool.c_str(), io);
    if (rc < 0) return radosFailure("cannot open pool '" + config_.pool + "'", rc);
    io.set_namespace(archiveNamespace(a.id));
    conn->archives[a.id] = std::move(io);
  }

  // The instance is claimed before conn_ is set, so a failed open leaves conn_ null and later
  // calls answer that the store is not open.
  StoreStatus s = claimInstance(conn.get());
  if (!s.ok()) return s;
  conn_ = std::move(conn);
  // One clean runs synchronously during open. With cleanInterval > 0, a thread repeats it until
  // stopCleaner.
  cleanVanishedInstances();
  if (config_.cleanInterval > 0)
    cleaner_ = std::thread([this] {
      std::unique_lock<std::mutex> guard(cleanerMutex_);
      // wait_for returns true only once stopping_ is set. A timeout returns false and runs a clean
      // with the lock released.
      while (!cleanerWake_.wait_for(guard, std::chrono::seconds(config_.cleanInterval),
                                    [this] { return stopping_; })) {
        guard.unlock();
        cleanVanishedInstances();
        guard.lock();
      }
    });
  return okStatus();
}

// A new instance: its prefix was never handed out before. Watched before
// it is registered, so that no other server takes it for vanished.
StoreStatus RadosStore::claimInstance(Connection* conn) {
  std::string hex;
  // Up to 100 random 32-bit ids are tried; EEXIST means another instance already holds that id.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100) return fail(StoreError::kIo, "no free instance id found");
    unsigned char bytes[4];
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
      return fail(StoreError::kIo, "cannot get random bytes");
    char text[9];
    snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    librados::ObjectWriteOperation op;
    // Exclusive create with idmark 0; nextId raises the mark before it hands out any id.
    op.create(true);
    op.setxattr("idmark", bl("0"));
    op.setxattr("started", bl(std::to_string(now())));
    int rc = conn->store.operate(instanceName(text), &op);
    if (rc == -EEXIST) continue;
    if (rc < 0) return radosFailure("cannot claim an instance in pool '" + config_.pool + "'", rc);
    hex = text;
    break;
  }
  uint64_t handle = 0;
  // watch3 takes the configured timeout; a timeout of 0 or less uses watch2 with the cluster's
  // default.
  int rc = config_.watchTimeout > 0
               ? conn->store.watch3(instanceName(hex), &handle, conn,
                                    static_cast<uint32_t>(config_.watchTimeout))
               : conn->store.watch2(instanceName(hex), &handle, conn);
  if (rc < 0) return radosFailure("cannot watch " + instanceName(hex), rc);
  librados::ObjectWriteOperation op;
  // create(false) makes the registry object if it is missing and goes on when it exists.
  op.create(false);
  op.omap_set({{hex, bl(std::to_string(now()))}});
  rc = conn->store.operate(kRegistry, &op);
  // The watch is dropped when registration fails. The instance object stays, so its id cannot be
  // claimed again.
  if (rc < 0) {
    conn->store.unwatch2(handle);
    return radosFailure("cannot register instance " + hex, rc);
  }
  // Both locks are held, so the instance, its watch and the id counters switch together.
  std::lock_guard<std::mutex> ids(idMutex_);
  std::lock_guard<std::mutex> guard(conn->mutex);
  // A watch left from before, when rewatch() reclaims, is dropped.
  if (conn->watching) conn->store.unwatch2(conn->watchHandle);
  conn->watchHandle = handle;
  conn->watching = true;
  conn->watchLost = false;
  conn->instanceObject = instanceName(hex);
  // Raising generation makes sinks begun under the old instance fail to register or commit.
  ++conn->generation;
  instance_ = hex;
  // Ids restart at 0 under the new instance prefix; they cannot repeat earlier ones because the
  // prefix differs.
  nextId_ = idMark_ = 0;
  return okStatus();
}

// After a lost watch: the same instance watched again, or a new one when
// another server ended it meanwhile (and removed its uploads).
bool RadosStore::rewatch() {
  if (!conn_->watchLost) return true;
  std::lock_guard<std::mutex> once(rewatchMutex_);
  // Checked again under the lock, so that among callers racing here only one re-watches and the
  // others see its result.
  if (!conn_->watchLost) return true;
  std::string object;
  uint64_t old = 0;
  {
    std::lock_guard<std::mutex> guard(conn_->mutex);
    object = conn_->instanceObject;
    old = conn_->watchHandle;
  }
  uint64_t handle = 0;
  int rc = config_.watchTimeout > 0
               ? conn_->store.watch3(object, &handle, conn_.get(),
                                     static_cast<uint32_t>(config_.watchTimeout))
               : conn_->store.watch2(object, &handle, conn_.get());
  if (rc < 0) return false;
  {
    std::lock_guard<std::mutex> guard(conn_->mutex);
    conn_->watchHandle = handle;
  }
  // The old handle is dropped only after the new watch is in place.
  conn_->store.unwatch2(old);
  // Watched again first, then looked: a server that ends the instance
  // looks for watchers once more after marking it, so either it sees this
  // watch and removes nothing, or this look sees the mark.
  std::map<std::string, bufferlist> attrs;
  rc = conn_->store.getxattrs(object, attrs);
  if (rc < 0) return false;
  if (attrs.count("ended") == 0) {
    conn_->watchLost = false;
    return true;
  }
  // The instance was ended and its uploads may be gone, so a fresh instance is claimed, which
  // raises the generation.
  return claimInstance(conn_.get()).ok();
}

void RadosStore::cleanVanishedInstances() {
  std::string own;
  {
    std::lock_guard<std::mutex> guard(idMutex_);
    own = instance_;
  }
  std::string after;
  // Pages through the registry kPage entries at a time; after holds the last key seen.
  for (bool more = true; more;) {
    std::map<std::string, bufferlist> page;
    // A failure to read the registry ends this run; the next run starts over.
    if (conn_->store.omap_get_vals2(kRegistry, after, kPage, &page, &more) < 0) return;
    if (page.empty()) break;
    after = page.rbegin()->first;
    for (const auto& [hex, started] : page) {
      // This server's own instance is never cleaned.
      if (hex == own) continue;
      std::string object = instanceName(hex);
      std::list<obj_watch_t> watchers;
      int rc = conn_->store.list_watchers(object, &watchers);
      if (rc == 0 && !watchers.empty()) continue;  // its server runs
      // A listing error other than a missing object skips the instance until the next run.
      if (rc < 0 && rc != -ENOENT) continue;
      // With rc -ENOENT the instance object is gone: there are no uploads to scan, and only its
      // registry entry is dropped below.
      if (rc == 0) {
        // Ended first: the instance takes no further uploads (its server
        // may only have lost touch), then its uploads go.
        librados::ObjectWriteOperation end;
        end.setxattr("ended", bl(std::to_string(now())));
        // If the mark cannot be written, the instance is left for a later run.
        if (conn_->store.operate(object, &end) < 0) continue;
        // Its server may have come back just now (see rewatch()).
        watchers.clear();
        if (conn_->store.list_watchers(object, &watchers) < 0 || !watchers.empty()) continue;
      }
      // Its uploads: chunks that no head references go.
      std::string from;
      bool ok = true;
      // left starts false for a missing instance object, which skips the upload scan.
      for (bool left = rc == 0; left && ok;) {
        std::map<std::string, bufferlist> uploads;
        if (conn_->store.omap_get_vals2(object, from, kPage, &uploads, &left) < 0) {
          ok = false;
          break;
        }
        if (uploads.empty()) break;
        from = uploads.rbegin()->first;
        for (const auto& [key, target] : uploads) {
          // Keys are "<aid>/<upload>" and values "<docid>\n<record key>", as registerUploads wrote
          // them; a malformed entry is skipped.
          size_t slash = key.find('/');
          std::string aid = key.substr(0, slash), upload = key.substr(slash + 1);
          std::string t = text(target);
          size_t nl = t.find('\n');
          if (slash == std::string::npos || nl == std::string::npos) continue;
          std::string docid = t.substr(0, nl), recordKey = t.substr(nl + 1);
          // Also uploads into archives this server does not serve.
          librados::IoCtx io;
          // Any failure marks the instance as not done, so its entries and registry key stay for a
          // later run.
          if (conn_->rados.ioctx_create(config_.pool.c_str(), io) < 0) {
            ok = false;
            continue;
          }
          io.set_namespace(archiveNamespace(aid));
          std::map<std::string, bufferlist> got;
          // Only the registered record key is read. A missing head gives an empty result, and the
          // chunks go.
          int r = io.omap_get_vals_by_keys(headName(docid), {recordKey}, &got);
          if (r < 0 && r != -ENOENT) {
            ok = false;
            continue;
          }
          // A record under that key which references the upload means it was committed. Otherwise
          // chunks are removed from 0 upward until kChunksInFlight removes in a row fail, any
          // failure counting as a miss.
          Record rec;
          if (!got.empty() && rec.parse(text(got.begin()->second)) && rec.references(upload))
            continue;  // committed before its server vanished
          // Chunk writes in flight when the server died may have landed
          // out of order: up to kChunksInFlight - 1 missing chunks can lie
          // between landed ones.
          for (int64_t n = 0, missing = 0; missing < kChunksInFlight; ++n)
            missing = io.remove(chunkName(upload, n)) == 0 ? 0 : missing + 1;
        }
      }
      // Only an instance handled in full loses its upload entries and its registry key.
      if (!ok) continue;
      if (rc == 0) {
        librados::ObjectWriteOperation clear;
        // The instance object itself stays, marked ended, so its id cannot be claimed again; only
        // its upload entries go.
        clear.omap_clear();
        conn_->store.operate(object, &clear);
      }
      librados::ObjectWriteOperation drop;
      drop.omap_rm_keys({hex});
      conn_->store.operate(kRegistry, &drop);
    }
  }
}

StoreStatus RadosStore::nextId(std::string* id) {
  std::lock_guard<std::mutex> guard(idMutex_);
  // Before it hands out an id at or past the mark, the stored idmark is raised to nextId_ + 1000.
  // With nextId_ 0 the first call writes 1000, and ids 0 to 999 need no further write.
  if (nextId_ >= idMark_) {
    int64_t mark = nextId_ + 1000;
    librados::ObjectWriteOperation op;
    // Fails once the instance object is gone, rather than recreating it.
    op.assert_exists();
    op.setxattr("idmark", bl(std::to_string(mark)));
    int rc = conn_->store.operate(instanceName(instance_), &op);
    if (rc < 0) return radosFailure("cannot record the id mark", rc);
    idMark_ = mark;
  }
  char digits[32];
  // Twelve zero-padded digits after the instance hex: id 5 under instance 0a1b2c3d is
  // "0a1b2c3d000000000005".
  snprintf(digits, sizeof digits, "%012lld", static_cast<long long>(nextId_++));
  *id = instance_ + digits;
  return okStatus();
}

StoreStatus RadosStore::checkIds(const std::string& aid, const std::string& docid) const {
  if (!wire::isArchiveId(aid)) return fail(StoreError::kBadRequest, "malformed archive id");
  if (!hasArchive(aid)) return fail(StoreError::kUnknownArchive, "unknown archive '" + aid + "'");
  // Member ids pass here, so reads accept them. checkOwnIds adds checkOwnDocId on top for the
  // methods that use it.
  if (!wire::isDocId(docid) && !wire::isMemberDocId(docid))
    return fail(StoreError::kBadRequest, "malformed document id");
  // Ids are checked before the connection, so a malformed request reports that even on an unopened
  // store.
  if (!conn_) return fail(StoreError::kIo, "the store is not open");
  return okStatus();
}

StoreStatus RadosStore::checkOwnIds(const std::string& aid, const std::string& docid) const {
  StoreStatus s = checkIds(aid, docid);
  return s.ok() ? checkOwnDocId(docid) : s;
}

StoreStatus RadosStore::readHead(const std::string& aid, const std::string& docid,
                                 const std::vector<std::string>& keys, bool allKeys, Head* head) {
  *head = Head();
  librados::IoCtx& io = conn_->io(aid);
  librados::ObjectReadOperation op;
  int attrsRc = 0, keysRc = 0;
  bool more = false;
  op.getxattrs(&head->attrs, &attrsRc);
  // With allKeys the whole omap is read, in kPage pages; otherwise only the named keys, or none
  // when keys is empty.
  if (allKeys)
    op.omap_get_vals2("", kPage, &head->omap, &more, &keysRc);
  else if (!keys.empty())
    op.omap_get_vals_by_keys(std::set<std::string>(keys.begin(), keys.end()), &head->omap, &keysRc);
  // The attributes and the first page come in one operation, so they belong together.
  int rc = io.operate(headName(docid), &op, nullptr);
  // A missing head is not an error: the call returns ok with exists false and the maps empty.
  if (rc == -ENOENT) return okStatus();
  if (rc < 0) return radosFailure("cannot read document '" + docid + "'", rc);
  head->exists = true;
  while (more) {
    std::map<std::string, bufferlist> page;
    // Later pages continue after the last key held; a head removed meanwhile reads as missing.
    rc = io.omap_get_vals2(headName(docid), head->omap.rbegin()->first, kPage, &page, &more);
    if (rc == -ENOENT) {
      *head = Head();
      return okStatus();
    }
    if (rc < 0) return radosFailure("cannot read document '" + docid + "'", rc);
    head->omap.insert(page.begin(), page.end());
    if (page.empty()) break;
  }
  return okStatus();
}

bool RadosStore::hasDocument(const std::string& aid, const std::string& docid) {
  // Any failed id check answers false; otherwise a stat of the head decides.
  if (!checkOwnIds(aid, docid).ok()) return false;
  uint64_t size = 0;
  time_t mtime = 0;
  return conn_->io(aid).stat(headName(docid), &size, &mtime) == 0;
}

StoreStatus RadosStore::reserveDocId(const std::string& aid, const std::string& wanted,
                                     std::string* id) {
  if (!wire::isArchiveId(aid)) return fail(StoreError::kBadRequest, "malformed archive id");
  if (!hasArchive(aid)) return fail(StoreError::kUnknownArchive, "unknown archive '" + aid + "'");
  if (!wanted.empty()) {
    StoreStatus s = checkOwnDocId(wanted);
    if (!s.ok()) return s;
  }
  if (!conn_) return fail(StoreError::kIo, "the store is not open");
  // Up to 1000 generated ids are tried. A wanted id gets a single try and fails with kExists when
  // it is taken.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = wanted;
    if (candidate.empty()) {
      StoreStatus s = nextId(&candidate);
      if (!s.ok()) return s;
    }
    librados::ObjectWriteOperation op;
    // An empty head: no type, retention 0, unlocked, with a fresh gen.
    newHead(&op, "", 0, conn_->newGen());
    int rc = conn_->io(aid).operate(headName(candidate), &op);
    if (rc == -EEXIST) {
      if (!wanted.empty())
        return fail(StoreError::kExists, "document id '" + wanted + "' is in use");
      continue;
    }
    if (rc < 0) return radosFailure("cannot create document", rc);
    *id = candidate;
    metrics_->countStored(aid, 1, 0);
    return okStatus(true);
  }
  return fail(StoreError::kIo, "no free document id found");
}

StoreStatus RadosStore::newSink(const std::string& aid, const std::string& docid,
                                const std::string& key, std::unique_ptr<UploadSink>* out) {
  // An upload may start only under an instance that is still watched; otherwise another server
  // could remove its chunks.
  if (!rewatch()) return fail(StoreError::kIo, "the watch on this server's instance is lost");
  int64_t n = ++conn_->uploads;
  std::string hex;
  {
    std::lock_guard<std::mutex> guard(idMutex_);
    hex = instance_;
  }
  char upload[64];
  // Upload names are "<instance hex>-<counter in hex>": counter 26 under 0a1b2c3d gives
  // "0a1b2c3d-1a".
  snprintf(upload, sizeof upload, "%s-%llx", hex.c_str(), static_cast<long long>(n));
  *out = std::make_unique<RadosSink>(conn_, aid, upload, docid, key, CompMeta());
  return okStatus();
}

StoreStatus RadosStore::beginComponent(const std::string& aid, const std::string& docid,
                                       const std::string& name, CompMeta meta, bool update,
                                       std::unique_ptr<UploadSink>* out) {
  StoreStatus s = checkIds(aid, docid);
  if (!s.ok()) return s;
  s = checkNewComponent(docid, name, &meta);
  if (!s.ok()) return s;
  if (update && meta.retention.empty()) {
    // An update keeps the retention of the component it replaces.
    Head head;
    s = readHead(aid, docid, {compKey(name)}, false, &head);
    if (!s.ok()) return s;
    Record previous;
    // A missing or damaged previous record leaves the retention empty.
    if (head.has(compKey(name)) && previous.parse(head.value(compKey(name)))) {
      meta.retention = previous.meta.retention;
      meta.retainUntil = previous.meta.retainUntil;
    }
  }
  s = newSink(aid, docid, compKey(name), out);
  // Replaces the empty CompMeta that newSink gave with the checked meta, retention included.
  if (s.ok()) static_cast<RadosSink*>(out->get())->meta = meta;
  return s;
}

StoreStatus RadosStore::beginData(const std::string& aid, std::unique_ptr<UploadSink>* out) {
  if (!hasArchive(aid)) return fail(StoreError::kUnknownArchive, "unknown archive '" + aid + "'");
  if (!conn_) return fail(StoreError::kIo, "the store is not open");
  // There is no target yet; finish() sets the document and key at commit.
  return newSink(aid, "", "", out);
}

bool RadosStore::registerGarbage(const std::string& aid, const std::string& docid,
                                 const std::string& key, const Record& record) {
  std::map<std::string, std::string> entries;
  // Each extent of a replaced or deleted record is registered with the record key it lives under.
  // A crash before dropUploads then leaves the chunks for a cleaner, which removes them once the
  // head no longer references them.
  for (const auto& e : record.data) entries[aid + "/" + e.upload] = docid + "\n" + key;
  // A record held only inline has no extents and needs no registration.
  return entries.empty() || (rewatch() && conn_->registerUploads(entries) >= 0);
}

void RadosStore::dropUploads(const std::string& aid, const Record& record) {
  std::set<std::string> keys;
  for (const auto& e : record.data) {
    // Chunks go before their registry entries, in the same order as in the sink's destructor.
    conn_->removeChunks(conn_->io(aid), e.upload, e.chunks());
    keys.insert(aid + "/" + e.upload);
  }
  conn_->unregister(keys);
}

// Sets the record of component `name` and the bytes it keeps inline, and
// drops inline bytes of the record it replaces.
static void putRecord(librados::ObjectWriteOperation* op, const std::string& name,
                      const RadosStore::Record& record, const RadosStore::Record* old) {
  // When a chunked record replaces an inline one, the old "i." key is removed, so no stale bytes
  // stay beside the record.
  std::map<std::string, bufferlist> values{{compKey(name), bl(record.format())}};
  if (record.inlined > 0)
    values[inlineKey(name)] = bl(record.bytes);
  else if (old && old->inlined > 0)
    op->omap_rm_keys({inlineKey(name)});
  op->omap_set(values);
}

StoreStatus RadosStore::commitComponent(const std::string& aid, const std::string& docid,
                                        const std::string& name, UploadSink* data,
                                        const std::string& digest, bool create) {
  RadosSink* sink = sinkOf(data);
  if (!sink) return foreignUpload();
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  std::string key = compKey(name);
  // finish() may keep a small component inline; fresh then holds its bytes and no extent.
  if (!sink->finish(aid, docid, key, true)) return fail(StoreError::kIo, sink->lastError());
  Record fresh;
  fresh.meta = sink->meta;
  fresh.meta.digest = digest;
  fresh.size = sink->extent.length;
  if (sink->inlined) {
    fresh.inlined = fresh.size;
    fresh.bytes = text(sink->inlineBytes);
  } else {
    fresh.data = {sink->extent};
  }
  // The sink is marked committed so that its destructor keeps the chunks. The registration goes,
  // because the head now references them.
  auto stored = [&](bool madeHead) {
    sink->committed = true;
    if (!sink->inlined) conn_->unregister({sink->registryKey()});
    if (madeHead) metrics_->countStored(aid, 1, 0);
    metrics_->countStored(aid, 0, fresh.size);
  };
  if (create) {
    // The usual case, a new component of a reserved document, in one
    // write without reading the head first: guarded on what the read
    // would have checked. When a guard fails (or there is no head) the
    // loop below reads and decides.
    librados::ObjectWriteOperation op;
    int cmpRc = 0;
    // Guards: unlocked, a plain document (empty type), and no record of this name yet.
    guardAttr(&op, "locked", "0");
    guardAttr(&op, "type", "");
    guardRecord(&op, key, "", &cmpRc);
    // A component with retention needs a head without any (retain 0), and the head takes the
    // component's end. A head with any other retention fails the guard, and the loop below takes
    // the longer of the two.
    if (fresh.meta.retainUntil != 0) {
      guardAttr(&op, "retain", "0");
      op.setxattr("retain", bl(std::to_string(fresh.meta.retainUntil)));
    }
    // gen is set without a guard; the guards above already pin what this write depends on.
    op.setxattr("gen", bl(conn_->newGen()));
    putRecord(&op, name, fresh, nullptr);
    int rc = conn_->io(aid).operate(headName(docid), &op);
    if (rc == 0) {
      stored(false);
      return okStatus(true);
    }
    // A raced write, or no head at all (ENOENT), falls through to the loop, which reads first.
    if (!raced(rc)) return radosFailure("cannot store component '" + name + "'", rc);
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Head head;
    // The inline key is read too, since an inline record being replaced needs its bytes for the
    // same-bytes check.
    s = readHead(aid, docid, {key, inlineKey(name)}, false, &head);
    if (!s.ok()) return s;
    librados::ObjectWriteOperation op;
    int cmpRc = 0;
    bool existed = head.has(key);
    Record old;
    // No head yet: this write creates one that carries the component's retention.
    if (!head.exists) {
      newHead(&op, "", fresh.meta.retainUntil, conn_->newGen());
    } else {
      s = storeutil::checkChangeable(docid, head.locked(), head.type());
      if (!s.ok()) return s;
      if (existed && create)
        return fail(StoreError::kExists,
                    "component '" + name + "' of document '" + docid + "' exists");
      if (existed) {
        if (!old.parseFrom(head.omap, key))
          return fail(StoreError::kIo, "damaged record of " + name);
        // Write-once: a component under retention is only "replaced" by
        // the very bytes it holds (a repeated upload), which changes
        // nothing.
        if (retentionRuns(old.meta.retainUntil)) {
          RadosReader was(conn_, aid, old.data, "", old.bytes),
              given(conn_, aid, fresh.data, "", fresh.bytes);
          if (sameBytes(was, given)) return okStatus();
          return underRetention("component '" + name + "'");
        }
      }
      guardAttr(&op, "locked", "0");
      guardAttr(&op, "type", head.type());
      // The record must still be what was read, or still be absent.
      guardRecord(&op, key, existed ? head.value(key) : "", &cmpRc);
      // The head keeps the longer of its own retention and the component's: a head at 0 and a
      // component held until T give T.
      int64_t retain = longer(head.retainUntil(), fresh.meta.retainUntil);
      if (retain != head.retainUntil()) op.setxattr("retain", bl(std::to_string(retain)));
      // gen moves on for a new component or a change of retention. A plain replacement leaves gen
      // alone, and the record guard protects it.
      if (!existed || retain != head.retainUntil()) bumpGen(&op, head, conn_->newGen());
    }
    putRecord(&op, name, fresh, existed ? &old : nullptr);
    // Old extents are registered before the write, so a crash after it leaves their chunks named
    // for a cleaner.
    if (existed && !registerGarbage(aid, docid, key, old))
      return fail(StoreError::kIo, "cannot register the replaced data");
    int rc = conn_->io(aid).operate(headName(docid), &op);
    if (rc == 0) {
      stored(!head.exists);
      // Old chunks are removed only once the head no longer references them.
      if (existed) dropUploads(aid, old);
      // okStatus(true) for a new component; a replacement with create false answers plain ok.
      return okStatus(create || !existed);
    }
    // The write failed and the record still references the old extents, so their registration is
    // withdrawn.
    if (existed) {
      std::set<std::string> keys;
      for (const auto& e : old.data) keys.insert(aid + "/" + e.upload);
      conn_->unregister(keys);
    }
    if (!raced(rc)) return radosFailure("cannot store component '" + name + "'", rc);
  }
  return busy(docid);
}

StoreStatus RadosStore::commitAppend(const std::string& aid, const std::string& docid,
                                     const std::string& name, UploadSink* data) {
  RadosSink* sink = sinkOf(data);
  if (!sink) return foreignUpload();
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  s = checkCompName(name);
  if (!s.ok()) return s;
  std::string key = compKey(name);
  // mayInline is false: appended data always goes to chunks, as an extent added to the record.
  if (!sink->finish(aid, docid, key, false)) return fail(StoreError::kIo, sink->lastError());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Head head;
    s = readHead(aid, docid, {key, inlineKey(name)}, false, &head);
    if (!s.ok()) return s;
    if (!head.exists) return fail(StoreError::kNoDocument, "no document '" + docid + "'");
    s = storeutil::checkChangeable(docid, head.locked(), head.type());
    if (!s.ok()) return s;
    if (!head.has(key)) return fail(StoreError::kNoComponent, "no component '" + name + "'");
    Record rec;
    if (!rec.parseFrom(head.omap, key)) return fail(StoreError::kIo, "damaged record of " + name);
    if (retentionRuns(rec.meta.retainUntil)) return underRetention("component '" + name + "'");
    // The new extent goes after the existing ones; inline bytes, if any, remain the component's
    // first bytes.
    Record grown = rec;
    grown.data.push_back(sink->extent);
    grown.size += sink->extent.length;
    if (!rec.meta.digest.empty()) {
      // The digest covers the whole component, old and new bytes.
      RadosReader was(conn_, aid, rec.data, "", rec.bytes), added(conn_, aid, {sink->extent}, "");
      // Hashing rereads every stored byte plus the new ones, so appending to a component with a
      // digest costs a read of the whole component.
      grown.meta.digest = digestOf({&was, &added});
      if (grown.meta.digest.empty())
        return fail(StoreError::kIo, "cannot read component '" + name + "'");
    }
    librados::ObjectWriteOperation op;
    int cmpRc = 0;
    guardAttr(&op, "locked", "0");
    guardAttr(&op, "type", head.type());
    // Guarded on the exact record read, so of two racing appends only one lands on it; the other
    // retries.
    guardRecord(&op, key, head.value(key), &cmpRc);
    op.omap_set({{key, bl(grown.format())}});
    int rc = conn_->io(aid).operate(headName(docid), &op);
    if (rc == 0) {
      sink->committed = true;
      conn_->unregister({sink->registryKey()});
      metrics_->countStored(aid, 0, sink->extent.length);
      return okStatus();
    }
    if (!raced(rc)) return radosFailure("cannot append to component '" + name + "'", rc);
  }
  return busy(docid);
}

StoreStatus RadosStore::commitMember(const std::string& aid, const std::string& base, int index,
                                     const CompMeta& given, UploadSink* data) {
  RadosSink* sink = sinkOf(data);
  if (!sink) return foreignUpload();
  StoreStatus s = checkOwnIds(aid, base);
  if (!s.ok()) return s;
  if (index < 1 || index > memberid::kMaxIndex)
    return fail(StoreError::kBadRequest, "member index out of range");
  s = checkMeta(given);
  if (!s.ok()) return s;
  Record member;
  member.meta = given;
  member.meta.created = now();
  // created is set here, and retentionEnd turns the period into an end time counted from it.
  if (!retentionEnd(member.meta.retention, member.meta.created, &member.meta.retainUntil))
    return fail(StoreError::kBadRequest,
                "malformed retention period '" + member.meta.retention + "'");
  std::string key = memberKey(index);
  if (!sink->finish(aid, base, key, false)) return fail(StoreError::kIo, sink->lastError());
  member.size = sink->extent.length;
  member.data = {sink->extent};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Head head;
    librados::ObjectWriteOperation op;
    if (index == 1) {
      // Only an empty document (a reservation) becomes a meta document.
      librados::ObjectReadOperation read;
      std::map<std::string, bufferlist> first;
      bool more = false;
      int attrsRc = 0, keysRc = 0;
      read.getxattrs(&head.attrs, &attrsRc);
      // One omap key is enough to tell whether the head is empty.
      read.omap_get_vals2("", 1, &first, &more, &keysRc);
      int rc = conn_->io(aid).operate(headName(base), &read, nullptr);
      // A missing head is fine; member 1 then creates it.
      if (rc < 0 && rc != -ENOENT) return radosFailure("cannot read document '" + base + "'", rc);
      head.exists = rc == 0;
      member.offset = 0;
      if (head.exists) {
        // A head with any omap key, or one already of type MTA, is not a reservation.
        if (!first.empty() || head.type() == "MTA")
          return fail(StoreError::kExists, "document '" + base + "' exists");
        if (head.locked()) return fail(StoreError::kLocked, "document '" + base + "' is locked");
        // Guarded on the type and lock read, and on gen, so a component added meanwhile fails the
        // write and it is retried.
        guardAttr(&op, "type", head.type());
        guardAttr(&op, "locked", "0");
        bumpGen(&op, head, conn_->newGen());
        // The reservation takes type MTA and the longer of its own retention and the member's.
        op.setxattr("type", bl("MTA"));
        op.setxattr("retain",
                    bl(std::to_string(longer(head.retainUntil(), member.meta.retainUntil))));
      } else {
        newHead(&op, "MTA", member.meta.retainUntil, conn_->newGen());
      }
    } else {
      s = readHead(aid, base, {}, false, &head);
      if (!s.ok()) return s;
      if (!head.exists) return fail(StoreError::kNoDocument, "no meta document '" + base + "'");
      if (head.type() != "MTA")
        return fail(StoreError::kNotMetaDocument, "document '" + base + "' is not a meta document");
      if (head.locked()) return fail(StoreError::kLocked, "document '" + base + "' is locked");
      // The index must equal the head's next: after members 1 and 2, next is 3, and only index 3
      // is accepted.
      int64_t next = number(head.attrs, "next");
      if (next != index)
        return fail(StoreError::kOutOfSequence,
                    "member " + std::to_string(index) + " out of sequence; meta document '" + base +
                        "' has " + std::to_string(next - 1) + " members");
      // The member's data starts where META_DOCUMENT ended: after members of 5 and 2 bytes, offset
      // 7.
      member.offset = number(head.attrs, "end");
      // Guarding next serializes members. If two servers add index 3, one write fails, and its
      // retry sees next 4 and reports out of sequence.
      guardAttr(&op, "next", std::to_string(index));
      guardAttr(&op, "locked", "0");
      int64_t retain = longer(head.retainUntil(), member.meta.retainUntil);
      if (retain != head.retainUntil()) {
        op.setxattr("retain", bl(std::to_string(retain)));
        bumpGen(&op, head, conn_->newGen());
      }
    }
    // next and end move on with every member, and the record keeps offset and size for the index.
    op.setxattr("next", bl(std::to_string(index + 1)));
    op.setxattr("end", bl(std::to_string(member.offset + member.size)));
    op.omap_set({{key, bl(member.format())}});
    int rc = conn_->io(aid).operate(headName(base), &op);
    if (rc == 0) {
      sink->committed = true;
      conn_->unregister({sink->registryKey()});
      if (!head.exists) metrics_->countStored(aid, 1, 0);
      // Each member after the first counts as a document. Member 1 is the meta document itself,
      // counted just above when its head is new.
      metrics_->countStored(aid, index == 1 ? 0 : 1, member.size);
      return okStatus(true);
    }
    if (!raced(rc)) return radosFailure("cannot add member to '" + base + "'", rc);
  }
  return busy(base);
}

StoreStatus RadosStore::resolveMember(const std::string& aid, const std::string& docid,
                                      CompMeta* meta, Record* record) {
  std::string base;
  int n = 0;
  StoreStatus none = fail(StoreError::kNoDocument, "no document '" + docid + "'");
  // A member id splits into a base document id and an index; a malformed one is simply no
  // document.
  if (!memberid::split(docid, &base, &n) || !wire::isDocId(base)) return none;
  Head head;
  // Member n and member 1 are read in one request.
  StoreStatus s = readHead(aid, base, {memberKey(1), memberKey(n)}, false, &head);
  if (!s.ok()) return s;
  Record first;
  if (!head.exists || head.type() != "MTA" || !head.has(memberKey(n)) ||
      !record->parse(head.value(memberKey(n))) || !first.parse(head.value(memberKey(1))))
    return none;
  // A member answers with the attributes the meta document got with its
  // first member.
  if (meta) *meta = first.meta;
  return okStatus();
}

// What a component name of a document stands for: its record (for the
// parts of a meta document: made from the member records) and a reader.
StoreStatus RadosStore::openRecord(const std::string& aid, const std::string& docid,
                                   const std::string& name, CompMeta* meta, Record* record,
                                   std::unique_ptr<ComponentReader>* reader) {
  StoreStatus s = checkIds(aid, docid);
  if (!s.ok()) return s;
  s = checkCompName(name);
  if (!s.ok()) return s;
  // For member documents, the record and reader come from member n's own extents, without a
  // digest.
  if (isMemberId(docid)) {
    s = resolveMember(aid, docid, meta, record);
    if (!s.ok()) return s;
    // The meta is member 1's, whose digest does not describe this member, so it is cleared.
    if (meta) meta->digest.clear();
    if (reader) *reader = std::make_unique<RadosReader>(conn_, aid, record->data, "");
    return okStatus();
  }
  Head head;
  // memberKey(1) is read too, in case the head turns out to be a meta document.
  s = readHead(aid, docid, {compKey(name), inlineKey(name), memberKey(1)}, false, &head);
  if (!s.ok()) return s;
  if (!head.exists) return fail(StoreError::kNoDocument, "no document '" + docid + "'");
  StoreStatus none =
      fail(StoreError::kNoComponent, "no component '" + name + "' in document '" + docid + "'");
  if (head.type() == "MTA") {
    Record first;
    // A meta document has only its data and index components, both described by member 1's
    // attributes.
    if ((name != kDataName && name != kIndexName) || !first.parse(head.value(memberKey(1))))
      return none;
    // next is one past the last member: next 4 means three members.
    int members = static_cast<int>(number(head.attrs, "next") - 1);
    *record = Record();
    record->meta = first.meta;
    if (name == kIndexName) {
      // The index is a computed component of type IDX with no timestamp of its own.
      record->meta.type = "IDX";
      record->meta.timestamp.clear();
      // Its size follows from the count: the header plus one fixed-size record per member.
      record->size = static_cast<int64_t>(metaindex::kHeaderLength) +
                     static_cast<int64_t>(metaindex::kRecordLength) * members;
      if (reader) *reader = std::make_unique<IndexReader>(conn_, aid, headName(docid), members);
    } else {
      // META_DOCUMENT's size is the head's end, the sum of all member sizes.
      record->size = number(head.attrs, "end");
      if (reader) {
        std::string after;
        for (bool more = true; more;) {
          std::map<std::string, bufferlist> page;
          // Member records come in key order, which the padding makes index order, so the extents
          // join in member order.
          int rc = conn_->io(aid).omap_get_vals2(headName(docid), after, "m.", kPage, &page, &more);
          if (rc < 0) return radosFailure("cannot read meta document '" + docid + "'", rc);
          if (page.empty()) break;
          after = page.rbegin()->first;
          for (const auto& [k, v] : page) {
            Record m;
            if (!m.parse(text(v))) return fail(StoreError::kIo, "damaged member record " + k);
            record->data.insert(record->data.end(), m.data.begin(), m.data.end());
          }
        }
        *reader = std::make_unique<RadosReader>(conn_, aid, record->data, "");
      }
    }
    if (meta) *meta = record->meta;
    return okStatus();
  }
  if (!head.has(compKey(name))) return none;
  if (!record->parseFrom(head.omap, compKey(name)))
    return fail(StoreError::kIo, "damaged record of component '" + name + "'");
  if (meta) *meta = record->meta;
  // Only plain components pass their stored digest and inline bytes to the reader.
  if (reader)
    *reader =
        std::make_unique<RadosReader>(conn_, aid, record->data, record->meta.digest, record->bytes);
  return okStatus();
}

StoreStatus RadosStore::compStatus(const std::string& aid, const std::string& docid,
                                   const std::string& name, CompMeta* meta, int64_t* size) {
  Record record;
  StoreStatus s = openRecord(aid, docid, name, meta, &record, nullptr);
  if (s.ok()) *size = record.size;
  return s;
}

StoreStatus RadosStore::openRead(const std::string& aid, const std::string& docid,
                                 const std::string& name, std::unique_ptr<ComponentReader>* out) {
  Record record;
  return openRecord(aid, docid, name, nullptr, &record, out);
}

StoreStatus RadosStore::docStatus(const std::string& aid, const std::string& docid, DocInfo* info) {
  StoreStatus s = checkIds(aid, docid);
  if (!s.ok()) return s;
  // A member shows as a document with one data component of member n's size; its type, date and
  // retention are those of member 1.
  if (isMemberId(docid)) {
    CompMeta meta;
    Record record;
    s = resolveMember(aid, docid, &meta, &record);
    if (!s.ok()) return s;
    *info = DocInfo();
    info->member = true;
    info->type = meta.type;
    info->created = meta.created;
    info->retainUntil = meta.retainUntil;
    CompEntry e;
    e.name = kDataName;
    e.type = meta.type;
    e.size = record.size;
    info->comps.push_back(e);
    return okStatus();
  }
  Head head;
  s = readHead(aid, docid, {memberKey(1)}, false, &head);
  if (!s.ok()) return s;
  if (!head.exists) return fail(StoreError::kNoDocument, "no document '" + docid + "'");
  *info = head.info();
  if (head.type() == "MTA") {
    for (const char* name : {kDataName, kIndexName}) {
      CompMeta meta;
      Record record;
      // A part that cannot be opened is left out rather than failing the status.
      if (!openRecord(aid, docid, name, &meta, &record, nullptr).ok()) continue;
      CompEntry e;
      e.name = name;
      e.type = meta.type;
      e.size = record.size;
      info->comps.push_back(e);
    }
  } else {
    std::string after;
    for (bool more = true; more;) {
      std::map<std::string, bufferlist> page;
      // Only "c." keys are listed; a record that fails to parse is skipped.
      int rc = conn_->io(aid).omap_get_vals2(headName(docid), after, "c.", kPage, &page, &more);
      if (rc < 0) return radosFailure("cannot read document '" + docid + "'", rc);
      if (page.empty()) break;
      after = page.rbegin()->first;
      for (const auto& [k, v] : page) {
        Record r;
        if (!r.parse(text(v))) continue;
        CompEntry e;
        e.name = k.substr(2);
        e.type = r.meta.type;
        e.size = r.size;
        e.digest = r.meta.digest;
        info->comps.push_back(e);
      }
    }
  }
  // Sorted by name for both kinds of document.
  std::sort(info->comps.begin(), info->comps.end(),
            [](const CompEntry& a, const CompEntry& b) { return a.name < b.name; });
  return okStatus();
}

// Refused while the document or one of its components (in head.omap, read
// whole) is under retention.
StoreStatus RadosStore::docRetention(const std::string& docid, const Head& head) const {
  StoreStatus held = underRetention("document '" + docid + "'");
  if (retentionRuns(head.retainUntil())) return held;
  for (const auto& [k, v] : head.omap) {
    Record r;
    // Inline-byte keys are skipped. Member records count too, so any member under retention holds
    // the whole meta document.
    if (isRecordKey(k) && r.parse(text(v)) && retentionRuns(r.meta.retainUntil)) return held;
  }
  return okStatus();
}

StoreStatus RadosStore::deleteDoc(const std::string& aid, const std::string& docid) {
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Head head;
    // The whole omap is read, since every record's retention counts and every extent must be
    // registered.
    s = readHead(aid, docid, {}, true, &head);
    if (!s.ok()) return s;
    if (!head.exists) return fail(StoreError::kNoDocument, "no document '" + docid + "'");
    if (head.locked()) return fail(StoreError::kLocked, "document '" + docid + "' is locked");
    s = docRetention(docid, head);
    if (!s.ok()) return s;
    librados::ObjectWriteOperation op;
    // Guarded on gen and lock as read. A meta document is also guarded on next, so a member added
    // meanwhile fails the delete.
    guardAttr(&op, "gen", attr(head.attrs, "gen"));
    guardAttr(&op, "locked", "0");
    if (head.type() == "MTA") guardAttr(&op, "next", attr(head.attrs, "next"));
    std::map<std::string, std::pair<bufferlist, int>> cmp;
    std::vector<std::pair<std::string, Record>> records;
    for (const auto& [k, v] : head.omap) {
      cmp[k] = {v, LIBRADOS_CMPXATTR_OP_EQ};
      Record r;
      if (isRecordKey(k) && r.parse(text(v))) records.emplace_back(k, r);
    }
    int cmpRc = 0;
    // For plain documents every omap value read must be unchanged. A meta document relies on next
    // instead.
    if (!cmp.empty() && head.type() != "MTA") op.omap_cmp(cmp, &cmpRc);
    op.remove();
    // Registered before the head goes, so a crash after the remove leaves the chunks named for a
    // cleaner.
    for (const auto& [k, r] : records)
      if (!registerGarbage(aid, docid, k, r))
        return fail(StoreError::kIo, "cannot register the data of '" + docid + "'");
    int rc = conn_->io(aid).operate(headName(docid), &op);
    if (rc == 0) {
      // Chunks are removed only after the head is gone.
      for (const auto& [k, r] : records) dropUploads(aid, r);
      return okStatus();
    }
    std::set<std::string> keys;
    for (const auto& [k, r] : records)
      for (const auto& e : r.data) keys.insert(aid + "/" + e.upload);
    // The write failed and the head still references the data, so the registrations are withdrawn.
    conn_->unregister(keys);
    if (!raced(rc)) return radosFailure("cannot delete " + docid, rc);
  }
  return busy(docid);
}

// The head goes only while its gen (which every new component and change
// of attributes moves on) and its lock are what was read.
StoreStatus RadosStore::removeReservation(const std::string& aid, const std::string& docid) {
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  Head head;
  s = readHead(aid, docid, {}, true, &head);
  if (!s.ok()) return s;
  if (!head.exists) return fail(StoreError::kNoDocument, "no document '" + docid + "'");
  // Any omap key, a type or a lock means the document is no longer an empty reservation.
  if (!head.omap.empty() || !head.type().empty() || head.locked())
    return fail(StoreError::kExists, "document '" + docid + "' is no longer empty");
  librados::ObjectWriteOperation op;
  guardAttr(&op, "gen", attr(head.attrs, "gen"));
  guardAttr(&op, "locked", "0");
  op.remove();
  int rc = conn_->io(aid).operate(headName(docid), &op);
  if (rc == 0) return okStatus();
  // A race is not retried here: the document changed, so it is reported as no longer empty.
  if (raced(rc)) return fail(StoreError::kExists, "document '" + docid + "' changed meanwhile");
  return radosFailure("cannot remove " + docid, rc);
}

StoreStatus RadosStore::deleteComp(const std::string& aid, const std::string& docid,
                                   const std::string& name) {
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  s = checkCompName(name);
  if (!s.ok()) return s;
  std::string key = compKey(name);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Head head;
    s = readHead(aid, docid, {key}, false, &head);
    if (!s.ok()) return s;
    if (!head.exists) return fail(StoreError::kNoDocument, "no document '" + docid + "'");
    s = storeutil::checkChangeable(docid, head.locked(), head.type());
    if (!s.ok()) return s;
    if (!head.has(key)) return fail(StoreError::kNoComponent, "no component '" + name + "'");
    Record rec;
    // A record that fails to parse is not checked for retention and is still deleted.
    if (rec.parse(head.value(key)) && retentionRuns(rec.meta.retainUntil))
      return underRetention("component '" + name + "'");
    librados::ObjectWriteOperation op;
    int cmpRc = 0;
    guardAttr(&op, "locked", "0");
    guardAttr(&op, "type", head.type());
    guardRecord(&op, key, head.value(key), &cmpRc);
    // The inline key is removed together with the record, whether or not there was one.
    op.omap_rm_keys({key, inlineKey(name)});
    if (!registerGarbage(aid, docid, key, rec))
      return fail(StoreError::kIo, "cannot register the data of '" + name + "'");
    int rc = conn_->io(aid).operate(headName(docid), &op);
    if (rc == 0) {
      dropUploads(aid, rec);
      return okStatus();
    }
    std::set<std::string> keys;
    for (const auto& e : rec.data) keys.insert(aid + "/" + e.upload);
    conn_->unregister(keys);
    if (!raced(rc)) return radosFailure("cannot delete component '" + name + "'", rc);
  }
  return busy(docid);
}

StoreStatus RadosStore::setLock(const std::string& aid, const std::string& docid, bool locked) {
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Head head;
    // Unlocking needs the component records for their retention.
    s = readHead(aid, docid, {}, !locked, &head);
    if (!s.ok()) return s;
    if (!head.exists) return fail(StoreError::kNoDocument, "no document '" + docid + "'");
    // Only unlocking a locked head needs the retention check; locking never does.
    if (!locked && head.locked()) {
      // Unlocking would open the document to changes.
      s = docRetention(docid, head);
      if (!s.ok()) return s;
    }
    librados::ObjectWriteOperation op;
    // gen is guarded and moved on, so the change rests on the head exactly as read.
    bumpGen(&op, head, conn_->newGen());
    op.setxattr("locked", bl(locked ? "1" : "0"));
    int rc = conn_->io(aid).operate(headName(docid), &op);
    if (rc == 0) return okStatus();
    if (!raced(rc)) return radosFailure("cannot write attributes of document " + docid, rc);
  }
  return busy(docid);
}

StoreStatus RadosStore::listDocuments(const std::string& aid, std::vector<std::string>* ids) {
  ids->clear();
  if (!hasArchive(aid)) return fail(StoreError::kUnknownArchive, "unknown archive '" + aid + "'");
  if (!conn_) return fail(StoreError::kIo, "the store is not open");
  // The object iterator reports errors by throwing, not by return codes.
  try {
    librados::IoCtx& io = conn_->io(aid);
    // Walks every object in the archive's namespace and keeps only heads ("d." prefix), skipping
    // chunk objects.
    for (auto it = io.nobjects_begin(); it != io.nobjects_end(); ++it) {
      const std::string& oid = it->get_oid();
      if (oid.compare(0, 2, "d.") == 0) ids->push_back(oid.substr(2));
    }
  } catch (const std::exception& e) {
    return fail(StoreError::kIo, std::string("cannot list archive '") + aid + "': " + e.what());
  }
  // Sorted, since the listing comes in no particular order.
  std::sort(ids->begin(), ids->end());
  return okStatus();
}
