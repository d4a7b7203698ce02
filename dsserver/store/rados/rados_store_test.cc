// What only the RADOS engine has: several servers on one pool (two stores
// stand in for them), chunked data and the cleanup of uploads that were
// never committed. Runs against a cluster the test starts.
#include "dsserver/store/rados/rados_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <rados/librados.hpp>
#include <set>
#include <thread>

#include "dsserver/ops/scrub.h"
#include "dsserver/store/comp_header.h"
#include "dsserver/testing/testsupport_ceph.h"
#include "dsserver/testing/testsupport_store.h"
#include "libdswire/digest.h"
#include "libdswire/member_id.h"
#include "libdswire/wire.h"

namespace {

using testsupport::said;

// Deterministic bytes: the value at any offset without holding them all.
char byteAt(int64_t at) { return static_cast<char>((at * 2654435761u) >> 13); }

class RadosStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    testsupport::CephCluster* cluster = testsupport::sharedCephCluster(&error);
    ASSERT_NE(cluster, nullptr) << error;
    ASSERT_TRUE(cluster->createPool("store", &error)) << error;
    config_.confFile = cluster->conf();
    config_.pool = "store";
    config_.nsPrefix = testsupport::freshCephNamespace();
    config_.watchTimeout = 5;
    ASSERT_EQ(rados_.init2("client.admin", "ceph", 0), 0);
    ASSERT_EQ(rados_.conf_read_file(config_.confFile.c_str()), 0);
    ASSERT_EQ(rados_.connect(), 0);
    ASSERT_EQ(rados_.ioctx_create("store", io_), 0);
  }
  void TearDown() override {
    io_.close();
    rados_.shutdown();
  }
  std::unique_ptr<RadosStore> open() {
    auto store = std::make_unique<RadosStore>(config_, std::vector<ArchiveConfig>{{"A1", "", ""}});
    StoreStatus s = store->open();
    EXPECT_TRUE(s.ok()) << s.text;
    return s.ok() ? std::move(store) : nullptr;
  }
  // The objects of a namespace whose names start with `prefix`.
  std::set<std::string> objects(const std::string& ns, const std::string& prefix) {
    io_.set_namespace(ns);
    std::set<std::string> out;
    for (auto it = io_.nobjects_begin(); it != io_.nobjects_end(); ++it)
      if (it->get_oid().compare(0, prefix.size(), prefix) == 0) out.insert(it->get_oid());
    return out;
  }
  std::set<std::string> chunks() { return objects(config_.nsPrefix + ".A1", "u."); }
  // Chunk writes and registry removals go out without being waited for:
  // whether `done` holds within ten seconds.
  template <typename Done>
  static bool soon(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  RadosConfig config_;
  librados::Rados rados_;
  librados::IoCtx io_;
};

TEST_F(RadosStoreTest, TwoServersCreatingOneComponentOneWins) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->instance(), b->instance());
  for (int round = 0; round < 20; ++round) {
    std::string doc = "race" + std::to_string(round);
    std::atomic<int> wins{0}, exists{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        Store* store = t % 2 ? a.get() : b.get();
        // Larger than kept inline: each writer's data goes to a chunk.
        std::string data = "writer" + std::to_string(t) + std::string(RadosStore::kInlineMax, '.');
        StoreStatus s = testsupport::putComp(store, doc, "c", data, true);
        if (s.ok()) ++wins;
        if (s.error == StoreError::kExists) ++exists;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << round;
    EXPECT_EQ(exists.load(), 3) << round;
    EXPECT_EQ(testsupport::readComp(b.get(), doc, "c").substr(0, 6), "writer");
  }
  // The losers' data went with them.
  EXPECT_EQ(chunks().size(), 20u);
}

TEST_F(RadosStoreTest, TwoServersReserveDistinctIds) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  std::mutex mutex;
  std::set<std::string> ids;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      Store* store = t % 2 ? a.get() : b.get();
      for (int i = 0; i < 300; ++i) {
        std::string id;
        if (!store->reserveDocId("A1", "", &id).ok()) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> guard(mutex);
        ids.insert(id);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ids.size(), 1200u);
  // A restart claims a new instance: no id comes again.
  std::string before = a->instance();
  a.reset();
  a = open();
  ASSERT_TRUE(a);
  EXPECT_NE(a->instance(), before);
  std::string id;
  ASSERT_TRUE(a->reserveDocId("A1", "", &id).ok());
  EXPECT_EQ(ids.count(id), 0u);
  EXPECT_EQ(id.substr(0, 8), a->instance());
}

TEST_F(RadosStoreTest, TwoServersNumberMembersWithoutGaps) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(said(testsupport::putMember(a.get(), "m", 1, "first")), "created");
  // Each writer tries the next index it sees; the head decides who gets it.
  std::mutex mutex;
  std::map<int, std::string> stored{{1, "first"}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      Store* store = t % 2 ? a.get() : b.get();
      for (int tries = 0, mine = 0; mine < 10 && tries < 400; ++tries) {
        DocInfo info;
        if (!store->docStatus("A1", "m", &info).ok() || info.comps.size() != 2) continue;
        int next = static_cast<int>((info.comps[1].size - 10) / 32) + 1;
        std::string data = "t" + std::to_string(t) + "-" + std::to_string(mine);
        StoreStatus s = testsupport::putMember(store, "m", next, data);
        if (s.ok()) {
          ++mine;
          std::lock_guard<std::mutex> guard(mutex);
          EXPECT_EQ(stored.count(next), 0u) << next;
          stored[next] = data;
        } else {
          EXPECT_EQ(said(s), "out-of-sequence") << s.text;
        }
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(stored.size(), 41u);
  std::string all;
  for (const auto& [index, data] : stored) {
    EXPECT_EQ(testsupport::readComp(a.get(), memberid::format("m", index), "x"), data) << index;
    all += data;
  }
  EXPECT_EQ(stored.rbegin()->first, 41);
  EXPECT_EQ(testsupport::readComp(b.get(), "m", "META_DOCUMENT"), all);
  std::string index = testsupport::readComp(b.get(), "m", "META_DOCUMENT_INDEX");
  EXPECT_EQ(index.size(), 10u + 41 * 32);
  EXPECT_EQ(index.substr(index.size() - 32, 8), "0000041\t");
}

TEST_F(RadosStoreTest, DataOfUploadsNotCommittedGoes) {
  auto store = open();
  ASSERT_TRUE(store);
  std::string piece(1 << 20, 'p');
  {
    std::unique_ptr<UploadSink> sink;
    ASSERT_TRUE(store->beginComponent("A1", "d", "c", CompMeta(), false, &sink).ok());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sink->write(piece.data(), piece.size()));
    EXPECT_TRUE(soon([&] { return chunks().size() == 2u; }));  // two whole chunks are out
  }
  EXPECT_TRUE(chunks().empty());
  // Replaced and deleted components take their chunks along.
  std::string big(5 << 20, 'b');
  ASSERT_TRUE(testsupport::putComp(store.get(), "d", "c", big, true).ok());
  EXPECT_EQ(chunks().size(), 2u);
  ASSERT_TRUE(testsupport::putComp(store.get(), "d", "c", big + "x", false).ok());
  EXPECT_EQ(chunks().size(), 2u);
  ASSERT_TRUE(testsupport::appendComp(store.get(), "d", "c", "tail").ok());
  EXPECT_EQ(chunks().size(), 3u);
  EXPECT_EQ(testsupport::readComp(store.get(), "d", "c"), big + "xtail");
  ASSERT_TRUE(testsupport::putComp(store.get(), "d", "other", "o", true).ok());
  ASSERT_TRUE(store->deleteComp("A1", "d", "other").ok());
  EXPECT_EQ(chunks().size(), 3u);
  ASSERT_TRUE(store->deleteDoc("A1", "d").ok());
  EXPECT_TRUE(chunks().empty());
  // Nothing of this server's uploads stays registered.
  io_.set_namespace(store->storeNamespace());
  EXPECT_TRUE(soon([&] {
    std::map<std::string, librados::bufferlist> registered;
    return io_.omap_get_vals2("instance." + store->instance(), "", 100, &registered, nullptr) ==
               0 &&
           registered.empty();
  }));
}

TEST_F(RadosStoreTest, UploadsOfAVanishedServerAreRemovedByTheNextOne) {
  auto dead = open();
  ASSERT_TRUE(dead);
  std::string instance = dead->instance();
  ASSERT_TRUE(testsupport::putComp(dead.get(), "d", "kept", std::string(5 << 20, 'k'), true).ok());
  std::set<std::string> kept = chunks();
  std::unique_ptr<UploadSink> sink;
  ASSERT_TRUE(dead->beginComponent("A1", "d", "lost", CompMeta(), false, &sink).ok());
  std::string piece(1 << 20, 'l');
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(sink->write(piece.data(), piece.size()));
  EXPECT_TRUE(soon([&] { return chunks().size() == 4u; }));
  // The server ends without a word; it restarts at once, while its old
  // watch has not lapsed yet.
  dead->abandon();
  sink.reset();
  dead.reset();
  config_.cleanInterval = 1;
  auto next = open();
  ASSERT_TRUE(next);
  EXPECT_EQ(chunks().size(), 4u);
  // Writes in flight when a server dies land in any order: the first
  // chunk of the lost upload never came, the second did.
  std::string first;
  for (const auto& c : chunks())
    if (!kept.count(c) && c.substr(c.size() - 2) == ".0") first = c;
  ASSERT_FALSE(first.empty());
  io_.set_namespace(config_.nsPrefix + ".A1");
  ASSERT_EQ(io_.remove(first), 0);
  // The watch lapses after its timeout; the next look removes the lost
  // upload and keeps the committed one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (chunks().size() != 2u) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload was not removed";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(testsupport::readComp(next.get(), "d", "kept"), std::string(5 << 20, 'k'));
  EXPECT_EQ(testsupport::readComp(next.get(), "d", "lost"), "<none>");
  // The instance stays, so that its ids are never handed out again, but it
  // left the registry.
  io_.set_namespace(config_.nsPrefix + ":store");
  std::map<std::string, librados::bufferlist> registry;
  ASSERT_EQ(io_.omap_get_vals2("instances", "", 100, &registry, nullptr), 0);
  EXPECT_EQ(registry.count(instance), 0u);
  EXPECT_EQ(registry.count(next->instance()), 1u);
  uint64_t size = 0;
  time_t mtime = 0;
  EXPECT_EQ(io_.stat("instance." + instance, &size, &mtime), 0);
}

TEST_F(RadosStoreTest, AServerTakenForVanishedGoesOnUnderANewInstance) {
  auto store = open();
  ASSERT_TRUE(store);
  std::string before = store->instance();
  // Another server ended the instance (as after a long lost contact).
  io_.set_namespace(store->storeNamespace());
  librados::bufferlist when;
  when.append("1");
  ASSERT_EQ(io_.setxattr("instance." + before, "ended", when), 0);
  // Larger than kept inline: the data goes to chunks under the instance.
  std::string padding(RadosStore::kInlineMax, '.');
  EXPECT_EQ(said(testsupport::putComp(store.get(), "d", "c", "lost" + padding, true)), "io");
  EXPECT_EQ(said(testsupport::putComp(store.get(), "d", "c", "kept" + padding, true)), "created");
  EXPECT_NE(store->instance(), before);
  EXPECT_EQ(testsupport::readComp(store.get(), "d", "c"), "kept" + padding);
  EXPECT_EQ(chunks().size(), 1u);
  std::string id;
  ASSERT_TRUE(store->reserveDocId("A1", "", &id).ok());
  EXPECT_EQ(id.substr(0, 8), store->instance());
}

TEST_F(RadosStoreTest, LargeComponentsReadBackAcrossChunks) {
  auto store = open();
  ASSERT_TRUE(store);
  const int64_t total = int64_t{64} << 20;
  std::unique_ptr<UploadSink> sink;
  ASSERT_TRUE(store->beginComponent("A1", "big", "c", CompMeta(), false, &sink).ok());
  Sha256 sha;
  std::vector<char> buffer((3 << 20) + 7);
  for (int64_t at = 0; at < total;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(total - at, 3000017));
    for (size_t i = 0; i < n; ++i) buffer[i] = byteAt(at + static_cast<int64_t>(i));
    ASSERT_TRUE(sink->write(buffer.data(), n)) << sink->lastError();
    sha.update(buffer.data(), n);
    at += static_cast<int64_t>(n);
  }
  std::string digest = sha.finish();
  ASSERT_EQ(said(store->commitComponent("A1", "big", "c", sink.get(), digest, true)), "created");
  sink.reset();
  EXPECT_EQ(chunks().size(), static_cast<size_t>(total / RadosStore::kChunkSize));
  auto other = open();
  ASSERT_TRUE(other);
  std::unique_ptr<ComponentReader> reader;
  ASSERT_TRUE(other->openRead("A1", "big", "c", &reader).ok());
  ASSERT_EQ(reader->length(), total);
  EXPECT_EQ(reader->digest(), digest);
  // Reads of odd sizes, many across chunk borders, cover every byte.
  for (int64_t at = 0; at < total;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(total - at, 3 * 1048576 + 7));
    ASSERT_TRUE(reader->read(at, buffer.data(), n)) << reader->lastError();
    for (size_t i = 0; i < n; ++i)
      if (buffer[i] != byteAt(at + static_cast<int64_t>(i)))
        FAIL() << "byte " << at + static_cast<int64_t>(i) << " differs";
    at += static_cast<int64_t>(n);
  }
  // Reads from several threads at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<char> mine(100000);
      for (int i = 0; i < 20; ++i) {
        int64_t at = (static_cast<int64_t>(t) * 7919 + i) * 3356677 % (total - 100000);
        if (!reader->read(at, mine.data(), mine.size())) {
          ++wrong;
          continue;
        }
        for (size_t k = 0; k < mine.size(); ++k)
          if (mine[k] != byteAt(at + static_cast<int64_t>(k))) {
            ++wrong;
            break;
          }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(reader->read(total - 1, buffer.data(), 2));
}

TEST_F(RadosStoreTest, ScrubFindsDamagedChunks) {
  auto store = open();
  ASSERT_TRUE(store);
  std::string good(5 << 20, 'g'), bad(5 << 20, 'b');
  auto digest = [](const std::string& data) {
    Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.finish();
  };
  ASSERT_TRUE(testsupport::putComp(store.get(), "d", "a", good, true, "", digest(good)).ok());
  ASSERT_TRUE(testsupport::putComp(store.get(), "d", "b", bad, true, "", digest(bad)).ok());
  ASSERT_TRUE(testsupport::putComp(store.get(), "e", "old", "x", true).ok());
  // One byte of the second chunk of "b" turns.
  std::string damaged;
  for (const auto& c : chunks()) {
    if (c.substr(c.size() - 2) != ".1") continue;
    io_.set_namespace(config_.nsPrefix + ".A1");
    librados::bufferlist got;
    ASSERT_EQ(io_.read(c, got, 1, 0), 1);
    if (got.to_str() == "b") damaged = c;
  }
  ASSERT_FALSE(damaged.empty());
  librados::bufferlist flip;
  flip.append("B");
  ASSERT_EQ(io_.write(damaged, flip, 1, 100), 0);
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  ScrubCounts c = scrubStore(store.get(), "A1", "", 0, out);
  fclose(out);
  std::string printed(text, length);
  free(text);
  EXPECT_EQ(c.components, 3);
  EXPECT_EQ(c.mismatches, 1);
  EXPECT_EQ(c.withoutDigest, 1);
  EXPECT_EQ(c.unreadable, 0);
  EXPECT_NE(printed.find("MISMATCH A1 d b: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("NO DIGEST A1 e old"), std::string::npos) << printed;
}

TEST_F(RadosStoreTest, SmallComponentsStayInTheHeadLargeOnesGoToChunks) {
  auto store = open();
  ASSERT_TRUE(store);
  const size_t limit = static_cast<size_t>(RadosStore::kInlineMax);
  std::string small(limit, 's'), large(limit + 1, 'l');
  std::string id;
  ASSERT_TRUE(store->reserveDocId("A1", "", &id).ok());
  ASSERT_EQ(said(testsupport::putComp(store.get(), id, "small", small, true)), "created");
  ASSERT_EQ(said(testsupport::putComp(store.get(), id, "empty", "", true)), "created");
  EXPECT_TRUE(chunks().empty());
  ASSERT_EQ(said(testsupport::putComp(store.get(), id, "large", large, true)), "created");
  EXPECT_EQ(chunks().size(), 1u);
  EXPECT_EQ(testsupport::readComp(store.get(), id, "small"), small);
  EXPECT_EQ(testsupport::readComp(store.get(), id, "empty"), "");
  EXPECT_EQ(testsupport::readComp(store.get(), id, "large"), large);
  // An append goes to a chunk after the inline bytes; reads cross the seam.
  ASSERT_TRUE(testsupport::appendComp(store.get(), id, "small", "tail").ok());
  EXPECT_EQ(testsupport::readComp(store.get(), id, "small"), small + "tail");
  std::unique_ptr<ComponentReader> reader;
  ASSERT_TRUE(store->openRead("A1", id, "small", &reader).ok());
  char seam[6] = {};
  ASSERT_TRUE(reader->read(static_cast<int64_t>(limit) - 2, seam, 6));
  EXPECT_EQ(std::string(seam, 6), "sstail");
  // Replacing either way, and deleting, leaves no bytes of the old data.
  ASSERT_EQ(said(testsupport::putComp(store.get(), id, "small", large, false)), "ok");
  ASSERT_EQ(said(testsupport::putComp(store.get(), id, "large", "now small", false)), "ok");
  EXPECT_EQ(testsupport::readComp(store.get(), id, "small"), large);
  EXPECT_EQ(testsupport::readComp(store.get(), id, "large"), "now small");
  EXPECT_EQ(chunks().size(), 1u);
  ASSERT_TRUE(store->deleteComp("A1", id, "large").ok());
  ASSERT_TRUE(store->deleteComp("A1", id, "empty").ok());
  io_.set_namespace(config_.nsPrefix + ".A1");
  std::map<std::string, librados::bufferlist> omap;
  ASSERT_EQ(io_.omap_get_vals2("d." + id, "", 100, &omap, nullptr), 0);
  std::set<std::string> keys;
  for (const auto& [k, v] : omap) keys.insert(k);
  EXPECT_EQ(keys, std::set<std::string>{"c.small"});
  // Another server sees the same, and a second create is refused.
  auto other = open();
  ASSERT_TRUE(other);
  EXPECT_EQ(said(testsupport::putComp(other.get(), id, "small", "x", true)), "exists");
  DocInfo info;
  ASSERT_TRUE(other->docStatus("A1", id, &info).ok());
  ASSERT_EQ(info.comps.size(), 1u);
  EXPECT_EQ(info.comps[0].size, static_cast<int64_t>(limit + 1));
  ASSERT_TRUE(other->deleteDoc("A1", id).ok());
  EXPECT_TRUE(chunks().empty());
}

// The OSD's count of client operations so far; -1 when it cannot be read.
int64_t osdOps(librados::Rados* rados) {
  librados::bufferlist in, out;
  std::string status;
  if (rados->osd_command(0, R"({"prefix": "perf dump"})", in, &out, &status) < 0) return -1;
  std::string dump = out.to_str();
  size_t at = dump.find("\"osd\"");
  if (at != std::string::npos) at = dump.find("\"op\":", at);
  if (at == std::string::npos) return -1;
  return std::strtoll(dump.c_str() + at + 5, nullptr, 10);
}

// Every operation a document waits for is a round trip to the OSD: a small
// one takes its reservation and the write that commits it, nothing else
// (the allowance covers the watches' pings of the stores still open).
TEST_F(RadosStoreTest, ASmallDocumentCostsTwoOperations) {
  auto store = open();
  ASSERT_TRUE(store);
  std::string first;  // the first id also records the id mark
  ASSERT_TRUE(store->reserveDocId("A1", "", &first).ok());
  int64_t before = osdOps(&rados_);
  ASSERT_GE(before, 0) << "cannot read the OSD's counters";
  const int documents = 20;
  for (int i = 0; i < documents; ++i) {
    std::string id;
    ASSERT_TRUE(store->reserveDocId("A1", "", &id).ok());
    ASSERT_EQ(said(testsupport::putComp(store.get(), id, "c", std::string(4096, 'd'), true)),
              "created");
  }
  int64_t spent = osdOps(&rados_) - before;
  EXPECT_GE(spent, 2 * documents);
  EXPECT_LE(spent, 2 * documents + 3);
}

// The guarded write that stores a new component without reading the head
// first must refuse what the read would have refused.
TEST_F(RadosStoreTest, ANewComponentHonoursWhatTheHeadSays) {
  auto store = open();
  ASSERT_TRUE(store);
  std::string locked, meta, retained;
  ASSERT_TRUE(store->reserveDocId("A1", "", &locked).ok());
  ASSERT_TRUE(store->setLock("A1", locked, true).ok());
  ASSERT_TRUE(store->reserveDocId("A1", "", &meta).ok());
  ASSERT_EQ(said(testsupport::putMember(store.get(), meta, 1, "m")), "created");
  ASSERT_TRUE(store->reserveDocId("A1", "", &retained).ok());
  ASSERT_EQ(said(testsupport::putComp(store.get(), retained, "a", "a", true, "infinite")),
            "created");
  struct Case {
    std::string doc, name, retention, expect;
  } cases[] = {
      {locked, "c", "", "locked"},
      {meta, "c", "", "meta-document"},
      {retained, "a", "", "exists"},
      // A shorter retention keeps the document's longer one.
      {retained, "b", "1", "created"},
      {"fresh", "c", "1", "created"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(said(testsupport::putComp(store.get(), c.doc, c.name, "data", true, c.retention)),
              c.expect)
        << c.doc << " " << c.name;
  DocInfo info;
  ASSERT_TRUE(store->docStatus("A1", retained, &info).ok());
  EXPECT_EQ(info.retainUntil, -1);
  ASSERT_TRUE(store->docStatus("A1", "fresh", &info).ok());
  EXPECT_GT(info.retainUntil, 0);
  // A commit moves gen on, so a reservation that got a component in the
  // meantime is not removed as empty.
  std::string id;
  ASSERT_TRUE(store->reserveDocId("A1", "", &id).ok());
  ASSERT_EQ(said(testsupport::putComp(store.get(), id, "c", "data", true)), "created");
  EXPECT_EQ(said(store->removeReservation("A1", id)), "exists");
}

// A document as servers before inline components wrote it: numeric gen,
// every component in chunk objects, no inline key.
TEST_F(RadosStoreTest, DocumentsOfTheChunkOnlyLayoutStillWork) {
  std::string data = "stored the old way";
  Sha256 sha;
  sha.update(data.data(), data.size());
  std::string digest = sha.finish();
  io_.set_namespace(config_.nsPrefix + ".A1");
  librados::ObjectWriteOperation head;
  head.create(true);
  for (const auto& [k, v] : std::map<std::string, std::string>{{"type", ""},
                                                               {"created", "1700000000"},
                                                               {"retain", "0"},
                                                               {"locked", "0"},
                                                               {"gen", "0"}}) {
    librados::bufferlist b;
    b.append(v);
    head.setxattr(k.c_str(), b);
  }
  wire::Fields f;
  CompMeta meta;
  meta.type = "text/plain";
  meta.created = 1700000000;
  meta.digest = digest;
  compMetaToFields(meta, &f);
  f["size"] = std::to_string(data.size());
  f["offset"] = "0";
  f["data"] = "old-1:" + std::to_string(data.size()) + ":4194304";
  librados::bufferlist record, bytes;
  record.append(wire::formatFields(f));
  head.omap_set({{"c.data", record}});
  ASSERT_EQ(io_.operate("d.old", &head), 0);
  bytes.append(data);
  ASSERT_EQ(io_.write_full("u.old-1.0", bytes), 0);

  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(testsupport::readComp(store.get(), "old", "data"), data);
  std::vector<std::string> ids;
  ASSERT_TRUE(store->listDocuments("A1", &ids).ok());
  EXPECT_EQ(ids, std::vector<std::string>{"old"});
  FILE* out = fopen("/dev/null", "w");
  ScrubCounts c = scrubStore(store.get(), "A1", "", 0, out);
  fclose(out);
  EXPECT_EQ(c.components, 1);
  EXPECT_EQ(c.mismatches + c.unreadable + c.withoutDigest, 0);
  // It changes as any other: an append, a lock, a replacement that goes
  // inline and takes the old chunk along.
  ASSERT_TRUE(testsupport::appendComp(store.get(), "old", "data", "+").ok());
  EXPECT_EQ(testsupport::readComp(store.get(), "old", "data"), data + "+");
  ASSERT_TRUE(store->setLock("A1", "old", true).ok());
  EXPECT_EQ(said(testsupport::putComp(store.get(), "old", "new", "n", true)), "locked");
  ASSERT_TRUE(store->setLock("A1", "old", false).ok());
  ASSERT_EQ(said(testsupport::putComp(store.get(), "old", "data", "inline now", false)), "ok");
  EXPECT_EQ(testsupport::readComp(store.get(), "old", "data"), "inline now");
  EXPECT_TRUE(chunks().empty());
}

// A cluster of its own: the OSD of the shared one keeps its objects in
// memory only.
TEST(RadosStoreRestart, CommittedDataOutlivesAnOsdRestart) {
  std::string error;
  auto cluster = testsupport::CephCluster::start("bluestore", &error);
  ASSERT_NE(cluster, nullptr) << error;
  ASSERT_TRUE(cluster->createPool("store", &error)) << error;
  RadosConfig config;
  config.confFile = cluster->conf();
  config.pool = "store";
  std::string data(9 << 20, 'r');
  {
    RadosStore store(config, {{"A1", "", ""}});
    StoreStatus s = store.open();
    ASSERT_TRUE(s.ok()) << s.text;
    ASSERT_EQ(said(testsupport::putComp(&store, "d", "c", data, true)), "created");
    ASSERT_EQ(said(testsupport::putMember(&store, "m", 1, "one")), "created");
    ASSERT_TRUE(cluster->restartOsd(&error)) << error;
    // The same server goes on once the OSD is back.
    ASSERT_EQ(said(testsupport::putMember(&store, "m", 2, "two")), "created");
  }
  RadosStore store(config, {{"A1", "", ""}});
  StoreStatus s = store.open();
  ASSERT_TRUE(s.ok()) << s.text;
  EXPECT_EQ(testsupport::readComp(&store, "d", "c"), data);
  EXPECT_EQ(testsupport::readComp(&store, "m", "META_DOCUMENT"), "onetwo");
}

TEST_F(RadosStoreTest, OpenFailsClearly) {
  RadosConfig config = config_;
  config.pool = "nosuchpool";
  RadosStore store(config, {{"A1", "", ""}});
  StoreStatus s = store.open();
  EXPECT_EQ(said(s), "io");
  EXPECT_NE(s.text.find("no pool 'nosuchpool'"), std::string::npos) << s.text;
  config.confFile = "/nonexistent/ceph.conf";
  RadosStore missing(config, {{"A1", "", ""}});
  s = missing.open();
  EXPECT_NE(s.text.find("cannot read Ceph configuration /nonexistent/ceph.conf"), std::string::npos)
      << s.text;
  std::string id;
  EXPECT_EQ(said(missing.reserveDocId("A1", "", &id)), "io");
}

}  // namespace
