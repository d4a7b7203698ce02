// The promises of the Store interface, on every engine: the file engine
// below a temporary directory and the RADOS engine on a cluster the test
// starts (in a namespace of its own).
#include "dsserver/store/store.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "dsserver/ops/reservations.h"
#include "dsserver/store/file/file_store.h"
#include "dsserver/store/rados/rados_store.h"
#include "dsserver/testing/testsupport_ceph.h"
#include "dsserver/testing/testsupport_server.h"
#include "dsserver/testing/testsupport_store.h"
#include "libbase/testsupport_files.h"
#include "libdswire/digest.h"

namespace {

using testsupport::said;

// Every text is parsed with a creation time of 1000, so "2" must give 1000 + 2 * 86400 = 173800.
// "99999999999" is a number but lies beyond the 10000000-day limit, and "2days" is no plain
// number.
TEST(Retention, Periods) {
  struct Case {
    const char* text;
    bool ok;
    int64_t until;
  } cases[] = {{"", true, 0},
               {"none", true, 0},
               {"0", true, 0},
               {"2", true, 1000 + 2 * 86400},
               {"infinite", true, -1},
               {"event", true, -1},
               {"-1", false, 0},
               {"2days", false, 0},
               {"99999999999", false, 0}};
  for (const auto& c : cases) {
    // Preset to 123, so a parse that returns true without writing shows as a mismatch.
    int64_t until = 123;
    EXPECT_EQ(Store::retentionEnd(c.text, 1000, &until), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(until, c.until) << c.text;
    }
  }
}

// Hex SHA-256 of a string, the form the store keeps as a component digest, so expectations compare
// directly with DocInfo and CompMeta digests.
std::string sha(const std::string& data) {
  Sha256 s;
  s.update(data.data(), data.size());
  return s.finish();
}

// What an engine reported to its sink, in sum.
class CountingMetrics : public StoreMetrics {
 public:
  // Locked because engines report from any thread; the concurrent-create test runs four writers at
  // once.
  void countStored(const std::string& archive, int64_t d, int64_t b) override {
    std::lock_guard<std::mutex> guard(mutex);
    documents[archive] += d;
    bytes[archive] += b;
  }
  void observeFsync(double) override {}
  std::mutex mutex;
  // Running totals per archive id. std::map value-initializes new entries, so an archive never
  // reported reads as 0.
  std::map<std::string, int64_t> documents, bytes;
};

// Runs each test once per engine name, "file" or "rados"; both engines must give the same answers.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "rados") {
      std::string error;
      // All tests share one cluster. Each test gets a fresh namespace prefix, so objects of
      // earlier tests never show up in its listings or races.
      testsupport::CephCluster* cluster = testsupport::sharedCephCluster(&error);
      ASSERT_NE(cluster, nullptr) << error;
      ASSERT_TRUE(cluster->createPool("store", &error)) << error;
      rados_.confFile = cluster->conf();
      rados_.pool = "store";
      rados_.nsPrefix = testsupport::freshCephNamespace();
    }
    reopen();
  }
  // Drops the current engine before making a new one over the same directory or namespace. Tests
  // that reopen therefore see only what survived a close, as after a server restart. Both engines
  // report to the same metrics_.
  void reopen() {
    store_.reset();
    // Only A1 is configured, so calls naming B1 expect unknown-archive.
    std::vector<ArchiveConfig> archives{{"A1", "P1", ""}};
    if (GetParam() == "rados") {
      auto store = std::make_unique<RadosStore>(rados_, archives, &metrics_);
      // store_ is set only after open() succeeded.
      StoreStatus s = store->open();
      ASSERT_TRUE(s.ok()) << s.text;
      store_ = std::move(store);
    } else {
      auto store = std::make_unique<FileStore>(dir_.file("root"), archives, &metrics_);
      StoreStatus s = store->open();
      ASSERT_TRUE(s.ok()) << s.text;
      store_ = std::move(store);
    }
  }
  StoreStatus put(const std::string& doc, const std::string& name, const std::string& data,
                  bool create, const std::string& retention = "") {
    return testsupport::putComp(store_.get(), doc, name, data, create, retention);
  }
  StoreStatus member(const std::string& base, int index, const std::string& data) {
    return testsupport::putMember(store_.get(), base, index, data);
  }
  StoreStatus append(const std::string& doc, const std::string& name, const std::string& data) {
    return testsupport::appendComp(store_.get(), doc, name, data);
  }
  std::string read(const std::string& doc, const std::string& name) {
    return testsupport::readComp(store_.get(), doc, name);
  }

  testsupport::TempDir dir_;
  RadosConfig rados_;
  CountingMetrics metrics_;
  std::unique_ptr<Store> store_;
};

// One reservation is filled by a create, an update, an append and a refused create. That is one
// new document and 3 + 5 + 2 = 10 bytes, since the refused "refused" upload adds nothing.
TEST_P(StoreTest, ReportsNewDocumentsAndStoredBytesToItsSink) {
  std::string d1;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &d1).ok());
  EXPECT_EQ(said(put(d1, "c", "one", true)), "created");
  EXPECT_EQ(said(put(d1, "c", "three", false)), "ok");
  EXPECT_EQ(said(append(d1, "c", "xy")), "ok");
  EXPECT_EQ(said(put(d1, "c", "refused", true)), "exists");
  EXPECT_EQ(metrics_.documents["A1"], 1);
  EXPECT_EQ(metrics_.bytes["A1"], 3 + 5 + 2);
}

TEST_P(StoreTest, CreateUpdateAndRefusals) {
  // A document that was never reserved is made by its first create.
  EXPECT_EQ(said(put("d1", "c", "one", true)), "created");
  EXPECT_EQ(said(put("d1", "c", "two", true)), "exists");
  EXPECT_EQ(read("d1", "c"), "one");
  EXPECT_EQ(said(put("d1", "c", "three", false)), "ok");
  EXPECT_EQ(read("d1", "c"), "three");
  // Update false on an absent component still creates it, and an empty component is allowed.
  EXPECT_EQ(said(put("d1", "new", "", false)), "created");
  EXPECT_EQ(read("d1", "new"), "");
  // 101 bytes, one more than the longest name both engines take.
  const std::string longName(101, 'n');
  // 100 bytes, but too long a file name once each byte is escaped: both
  // engines take the same names.
  std::string wideName;
  for (int i = 0; i < 50; ++i) wideName += "\xc3\xa9";
  struct Case {
    std::string doc, name;
  } cases[] = {{"..", "c"}, {"d1", ".."},     {"d1", "a/b"},   {"a/b", "c"},
               {"d1", ""},  {"d1", longName}, {"d1", wideName}};
  // Each case is refused before anything is stored: path-like ids and names, the empty name and
  // both over-long names.
  for (const auto& c : cases)
    EXPECT_EQ(said(put(c.doc, c.name, "x", true)), "bad-request") << c.doc << c.name;
  std::unique_ptr<UploadSink> file;
  EXPECT_EQ(said(store_->beginComponent("B1", "d", "c", CompMeta(), false, &file)),
            "unknown-archive");
  // A retention text that retentionEnd cannot parse refuses the upload.
  EXPECT_EQ(said(put("d1", "r", "x", true, "soon")), "bad-request");
  // Percent signs are kept as they are: the name is not decoded to "..", so it is an ordinary
  // name.
  EXPECT_EQ(said(put("d1", "%2e%2e", "pct", true)), "created");
  EXPECT_EQ(read("d1", "%2e%2e"), "pct");
  EXPECT_EQ(read("d1", "missing"), "<none>");
  EXPECT_EQ(read("nodoc", "c"), "<none>");
  // An upload dropped without a commit stores nothing.
  ASSERT_TRUE(store_->beginComponent("A1", "d1", "dropped", CompMeta(), false, &file).ok());
  file->write("abc", 3);
  file.reset();
  EXPECT_EQ(read("d1", "dropped"), "<none>");
}

// Large uploads are handed to the disk (or split into chunks) while they
// arrive; pieces of uneven sizes must still land in order.
TEST_P(StoreTest, LargeComponentInUnevenPiecesReadsBack) {
  std::string data = contentFor("big", "c", (21 << 20) + 13);
  std::unique_ptr<UploadSink> file;
  ASSERT_TRUE(store_->beginComponent("A1", "big", "c", CompMeta(), false, &file).ok());
  // Piece sizes run 1, 4094, 16373, 53210 and so on (piece * 3 + 4091), so writes start and end at
  // varying offsets; the last piece is cut to what is left.
  for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 4091)
    ASSERT_TRUE(file->write(data.data() + at, std::min(piece, data.size() - at)));
  // size() counts every byte written before the commit.
  EXPECT_EQ(file->size(), static_cast<int64_t>(data.size()));
  ASSERT_EQ(said(store_->commitComponent("A1", "big", "c", file.get(), "", true)), "created");
  EXPECT_TRUE(read("big", "c") == data);
}

TEST_P(StoreTest, StatusOfDocumentsAndComponents) {
  // b is stored with its digest and a without, so both digest states show in docStatus.
  ASSERT_EQ(said(testsupport::putComp(store_.get(), "d", "b", "hello", true, "", sha("hello"))),
            "created");
  ASSERT_EQ(said(put("d", "a", "xy", true)), "created");
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", "d", &info).ok());
  ASSERT_EQ(info.comps.size(), 2u);
  // comps come in name order, so a, made second, comes first.
  EXPECT_EQ(info.comps[0].name, "a");
  EXPECT_EQ(info.comps[0].size, 2);
  EXPECT_EQ(info.comps[0].digest, "");
  EXPECT_EQ(info.comps[1].name, "b");
  EXPECT_EQ(info.comps[1].size, 5);
  EXPECT_EQ(info.comps[1].digest, sha("hello"));
  EXPECT_FALSE(info.locked);
  EXPECT_FALSE(info.member);
  EXPECT_GT(info.created, 0);
  CompMeta meta;
  int64_t size = 0;
  ASSERT_TRUE(store_->compStatus("A1", "d", "b", &meta, &size).ok());
  EXPECT_EQ(size, 5);
  EXPECT_EQ(meta.digest, sha("hello"));
  EXPECT_GT(meta.created, 0);
  // A missing component of an existing document and a missing document give different errors.
  EXPECT_EQ(said(store_->compStatus("A1", "d", "zz", &meta, &size)), "no-component");
  EXPECT_EQ(said(store_->compStatus("A1", "nodoc", "b", &meta, &size)), "no-document");
  EXPECT_EQ(said(store_->docStatus("A1", "nodoc", &info)), "no-document");
  EXPECT_EQ(said(store_->docStatus("A1", "a/b", &info)), "bad-request");
  EXPECT_TRUE(store_->hasDocument("A1", "d"));
  EXPECT_FALSE(store_->hasDocument("A1", "nodoc"));

  // An append keeps the digest of the whole component.
  ASSERT_EQ(said(append("d", "b", " world")), "ok");
  ASSERT_TRUE(store_->compStatus("A1", "d", "b", &meta, &size).ok());
  EXPECT_EQ(size, 11);
  // After an append, the digest covers the old and the new bytes together.
  EXPECT_EQ(meta.digest, sha("hello world"));
  std::unique_ptr<ComponentReader> reader;
  ASSERT_TRUE(store_->openRead("A1", "d", "b", &reader).ok());
  EXPECT_EQ(reader->digest(), sha("hello world"));
  char part[5];
  // Offset 3 of "hello world" gives "lo wo". At offset 8 only 3 bytes remain, and read() wants
  // exactly 5, so it fails.
  ASSERT_TRUE(reader->read(3, part, 5));
  EXPECT_EQ(std::string(part, 5), "lo wo");
  EXPECT_FALSE(reader->read(8, part, 5));
  EXPECT_EQ(said(append("d", "nope", "x")), "no-component");
  EXPECT_EQ(said(append("nodoc", "b", "x")), "no-document");

  ASSERT_EQ(said(store_->deleteComp("A1", "d", "a")), "ok");
  // A second delete of the same component reports no-component, not ok.
  EXPECT_EQ(said(store_->deleteComp("A1", "d", "a")), "no-component");
  EXPECT_EQ(said(store_->deleteComp("A1", "nodoc", "a")), "no-document");
  ASSERT_TRUE(store_->docStatus("A1", "d", &info).ok());
  EXPECT_EQ(info.comps.size(), 1u);
  std::vector<std::string> ids;
  ASSERT_TRUE(store_->listDocuments("A1", &ids).ok());
  // Only d exists in this fresh store; deleting a component leaves its document in place.
  EXPECT_EQ(ids, std::vector<std::string>{"d"});
}

TEST_P(StoreTest, ConcurrentCreatesOfOneComponentOneWins) {
  // Ten rounds, each on a fresh document, with four threads creating the same component at once.
  for (int round = 0; round < 10; ++round) {
    std::string doc = "race" + std::to_string(round);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        if (put(doc, "c", "writer" + std::to_string(t), true).ok()) ++wins;
      });
    for (auto& t : threads) t.join();
    // Exactly one of the four puts may return ok.
    EXPECT_EQ(wins.load(), 1);
    // Only the prefix is checked: the stored bytes must start as every writer's did.
    EXPECT_EQ(read(doc, "c").substr(0, 6), "writer");
  }
}

// Unused reservations are listed and go; a document with anything in it
// stays, whatever a removal is asked.
TEST_P(StoreTest, OnlyReservationsThatHoldNothingAreFoundAndRemoved) {
  // empty holds nothing, filled holds a component and locked holds only a lock; only empty may
  // count as unused.
  std::string empty, filled, id;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &empty).ok());
  ASSERT_TRUE(store_->reserveDocId("A1", "", &filled).ok());
  ASSERT_TRUE(put(filled, "c", "x", true).ok());
  ASSERT_TRUE(store_->reserveDocId("A1", "locked", &id).ok());
  ASSERT_TRUE(store_->setLock("A1", "locked", true).ok());
  std::vector<Reservation> found;
  // The cutoff one second ahead covers reservations made just now. Only empty is found, and its
  // created time lies within five seconds of now.
  ASSERT_TRUE(findReservations(store_.get(), "A1", time(nullptr) + 1, &found).ok());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].docid, empty);
  EXPECT_LE(std::abs(found[0].created - time(nullptr)), 5);
  // Made later than asked for: not listed.
  ASSERT_TRUE(findReservations(store_.get(), "A1", time(nullptr) - 3600, &found).ok());
  EXPECT_TRUE(found.empty());
  // Removal refuses documents that hold a component or a lock, and a second removal of the same
  // one reports it gone.
  EXPECT_EQ(said(store_->removeReservation("A1", filled)), "exists");
  EXPECT_EQ(said(store_->removeReservation("A1", "locked")), "exists");
  EXPECT_EQ(said(store_->removeReservation("A1", empty)), "ok");
  EXPECT_FALSE(store_->hasDocument("A1", empty));
  EXPECT_EQ(said(store_->removeReservation("A1", empty)), "no-document");
  EXPECT_EQ(read(filled, "c"), "x");
}

TEST_P(StoreTest, IdsStayUniqueAcrossRestarts) {
  // Three openings with three reservations each give nine ids, all distinct, each at most 40 bytes
  // and each a document right away.
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::string id;
      ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
      EXPECT_TRUE(ids.insert(id).second) << id;
      EXPECT_LE(id.size(), 40u);
      EXPECT_TRUE(store_->hasDocument("A1", id));
    }
    reopen();
  }
  std::string id;
  // An id handed out before a reopen is still taken.
  EXPECT_EQ(said(store_->reserveDocId("A1", *ids.begin(), &id)), "exists");
  EXPECT_EQ(said(store_->reserveDocId("A1", "wanted", &id)), "created");
  EXPECT_EQ(id, "wanted");
  EXPECT_EQ(said(store_->reserveDocId("A1", "wanted", &id)), "exists");
  // An id with a leading dot is malformed.
  EXPECT_EQ(said(store_->reserveDocId("A1", ".bad", &id)), "bad-request");
  EXPECT_EQ(said(store_->reserveDocId("B1", "", &id)), "unknown-archive");
  // A reserved document is empty and takes components.
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", "wanted", &info).ok());
  EXPECT_TRUE(info.comps.empty());
  ASSERT_EQ(said(put("wanted", "c", "x", true)), "created");
}

TEST_P(StoreTest, MembersAppendAndResolve) {
  // Members go in as 1, 2, 3. Repeating 2 or skipping to 4 is out of sequence, and 1 again on a
  // started meta document reports exists.
  ASSERT_EQ(said(member("m", 1, "aaaaa")), "created");
  ASSERT_EQ(said(member("m", 2, "bbbbbbb")), "created");
  EXPECT_EQ(said(member("m", 2, "again")), "out-of-sequence");
  EXPECT_EQ(said(member("m", 4, "skip")), "out-of-sequence");
  ASSERT_EQ(said(member("m", 3, "ccccccccc")), "created");
  EXPECT_EQ(said(member("m", 1, "restart")), "exists");
  // Index 2 on a missing document is no-document. On a plain document, index 2 is
  // not-meta-document, while index 1 collides with the existing id.
  EXPECT_EQ(said(member("nometa", 2, "x")), "no-document");
  ASSERT_EQ(said(put("plain", "c", "x", true)), "created");
  EXPECT_EQ(said(member("plain", 2, "x")), "not-meta-document");
  EXPECT_EQ(said(member("plain", 1, "x")), "exists");
  // The index is a 10-byte "LENGTH\t32\n" head, then one 32-byte record per member: index, offset
  // and length, separated by tabs and ended by a newline (7 + 1 + 11 + 1 + 11 + 1). Offsets run 0,
  // 5, 12 because the member data lie end to end.
  EXPECT_EQ(read("m", "META_DOCUMENT_INDEX"),
            "LENGTH\t32\n0000001\t00000000000\t00000000005\n"
            "0000002\t00000000005\t00000000007\n0000003\t00000000012\t00000000009\n");
  EXPECT_EQ(read("m", "META_DOCUMENT"), "aaaaabbbbbbbccccccccc");
  // A member id is the base, "MTA" and the 7-digit index. It resolves whatever component name is
  // asked, and a member not stored reads as none.
  EXPECT_EQ(read("mMTA0000002", "anything"), "bbbbbbb");
  EXPECT_EQ(read("mMTA0000004", "x"), "<none>");
  // Pieces of the index across records.
  std::unique_ptr<ComponentReader> index;
  ASSERT_TRUE(store_->openRead("A1", "m", "META_DOCUMENT_INDEX", &index).ok());
  char piece[40];
  // Bytes 8 to 47: the last two bytes of the head, all of record 1 and six bytes of record 2.
  ASSERT_TRUE(index->read(8, piece, 40));
  EXPECT_EQ(std::string(piece, 40), "2\n0000001\t00000000000\t00000000005\n000000");
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", "m", &info).ok());
  EXPECT_EQ(info.type, "MTA");
  ASSERT_EQ(info.comps.size(), 2u);
  EXPECT_EQ(info.comps[0].name, "META_DOCUMENT");
  EXPECT_EQ(info.comps[0].size, 21);
  EXPECT_EQ(info.comps[1].name, "META_DOCUMENT_INDEX");
  EXPECT_EQ(info.comps[1].type, "IDX");
  // 10 + 3 * 32 = 106 bytes for three records.
  EXPECT_EQ(info.comps[1].size, 10 + 3 * 32);
  // A member id reports member true and a single component holding the member's 9 bytes.
  ASSERT_TRUE(store_->docStatus("A1", "mMTA0000003", &info).ok());
  EXPECT_TRUE(info.member);
  ASSERT_EQ(info.comps.size(), 1u);
  EXPECT_EQ(info.comps[0].size, 9);
  CompMeta meta;
  int64_t size = 0;
  ASSERT_TRUE(store_->compStatus("A1", "mMTA0000001", "x", &meta, &size).ok());
  EXPECT_EQ(size, 5);
  EXPECT_EQ(meta.type, "text/plain");
  // Plain changes to a meta document are refused.
  EXPECT_EQ(said(put("m", "META_DOCUMENT", "x", false)), "meta-document");
  EXPECT_EQ(said(store_->deleteComp("A1", "m", "META_DOCUMENT")), "meta-document");
  ASSERT_TRUE(store_->setLock("A1", "m", true).ok());
  // A lock stops new members too.
  EXPECT_EQ(said(member("m", 4, "dddd")), "locked");
  ASSERT_TRUE(store_->setLock("A1", "m", false).ok());
  // Deleting the meta document takes its members with it.
  ASSERT_EQ(said(store_->deleteDoc("A1", "m")), "ok");
  EXPECT_EQ(read("mMTA0000001", "x"), "<none>");
  // A reservation becomes a meta document with its first member.
  std::string id;
  // A reserved, empty id can start a meta document.
  ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
  ASSERT_EQ(said(member(id, 1, "first")), "created");
  EXPECT_EQ(read(id + "MTA0000001", "x"), "first");
}

// A member id always means the member, read through its meta document's
// index: no document of that id can be made or changed, so nothing stands
// in for a member that is stored or one still to come.
TEST_P(StoreTest, MemberIdsNameNoDocumentOfTheirOwn) {
  // Member 1 exists and member 2 does not yet, so ids of both a stored member and a future one are
  // tried.
  ASSERT_EQ(said(member("B", 1, "first")), "created");
  std::string id;
  for (const std::string forged : {"BMTA0000001", "BMTA0000002"}) {
    SCOPED_TRACE(forged);
    // Every call that could make or change a document refuses the id, and hasDocument says no.
    EXPECT_EQ(said(store_->reserveDocId("A1", forged, &id)), "bad-request");
    EXPECT_EQ(said(put(forged, "data", "forged", true)), "bad-request");
    EXPECT_EQ(said(put(forged, "data", "forged", false)), "bad-request");
    EXPECT_EQ(said(append(forged, "data", "more")), "bad-request");
    EXPECT_EQ(said(member(forged, 1, "x")), "bad-request");
    EXPECT_EQ(said(store_->deleteDoc("A1", forged)), "bad-request");
    EXPECT_EQ(said(store_->deleteComp("A1", forged, "data")), "bad-request");
    EXPECT_EQ(said(store_->setLock("A1", forged, true)), "bad-request");
    EXPECT_FALSE(store_->hasDocument("A1", forged));
  }
  // The commit checks the id itself, whatever upload it is handed.
  std::unique_ptr<UploadSink> file;
  // The sink is begun for a plain document and then committed under a member id; commitComponent
  // must check the id itself and refuse.
  ASSERT_TRUE(store_->beginComponent("A1", "plain", "data", CompMeta(), false, &file).ok());
  ASSERT_TRUE(file->write("forged", 6));
  EXPECT_EQ(said(store_->commitComponent("A1", "BMTA0000002", "data", file.get(), "", true)),
            "bad-request");
  // The real member 2 still goes in, and both members read back with their own bytes.
  ASSERT_EQ(said(member("B", 2, "second")), "created");
  EXPECT_EQ(read("BMTA0000001", "data"), "first");
  EXPECT_EQ(read("BMTA0000002", "data"), "second");
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", "BMTA0000002", &info).ok());
  EXPECT_TRUE(info.member);
  ASSERT_EQ(info.comps.size(), 1u);
  EXPECT_EQ(info.comps[0].size, 6);
  // Ids that only look alike are plain ones.
  EXPECT_EQ(said(put("BMTA000001", "c", "x", true)), "created");
  EXPECT_EQ(said(put("BMTA00000010", "c", "x", true)), "created");
  EXPECT_EQ(said(put("BMTA0000000", "c", "x", true)), "created");
}

TEST_P(StoreTest, ComponentsUnderRetentionAreWriteOnce) {
  // 150000 bytes with a one-day retention.
  std::string data(150000, 'k');
  ASSERT_TRUE(put("keep", "c", data, true, "1").ok());
  // Unlocking would open a document under retention to changes.
  ASSERT_TRUE(put("locked", "c", "x", true, "1").ok());
  // A document under retention can be locked, but unlocking it is refused, and while locked it
  // takes no new component.
  ASSERT_TRUE(store_->setLock("A1", "locked", true).ok());
  EXPECT_EQ(said(store_->setLock("A1", "locked", false)), "retention");
  EXPECT_EQ(said(put("locked", "other", "x", true)), "locked");
  // Reopened so the refusals below are checked against what the store reads back after a restart.
  reopen();
  std::string tail = data;
  tail.back() = 'X';
  struct Case {
    const char* what;
    StoreStatus status;
  } refused[] = {
      {"update with other bytes", put("keep", "c", tail, false)},
      {"update with fewer bytes", put("keep", "c", data.substr(1), false)},
      {"update with a new retention", put("keep", "c", "y", false, "0")},
      {"append", append("keep", "c", "more")},
      {"delete component", store_->deleteComp("A1", "keep", "c")},
      {"delete document", store_->deleteDoc("A1", "keep")},
      {"create over it", put("keep", "c", data, true)},
  };
  // Every attempt is refused with retention, except a create over the existing component, which
  // reports exists. The data stays unchanged.
  for (const auto& c : refused)
    EXPECT_EQ(said(c.status), std::string(c.what) == "create over it" ? "exists" : "retention")
        << c.what << ": " << c.status.text;
  EXPECT_EQ(read("keep", "c"), data);
  // The same bytes again (a client repeating an upload that timed out).
  EXPECT_EQ(said(put("keep", "c", data, false)), "ok");
  EXPECT_EQ(read("keep", "c"), data);

  // A component without retention stays changeable, also next to one with.
  ASSERT_TRUE(put("mixed", "r", "x", true, "infinite").ok());
  // free has no retention and changes freely, but the infinite r keeps the document from deletion.
  ASSERT_TRUE(put("mixed", "free", "a", true).ok());
  EXPECT_EQ(said(put("mixed", "free", "b", false)), "ok");
  EXPECT_EQ(said(append("mixed", "free", "c")), "ok");
  EXPECT_EQ(read("mixed", "free"), "bc");
  EXPECT_EQ(said(store_->deleteDoc("A1", "mixed")), "retention");
}

TEST_P(StoreTest, RetentionLockAndDelete) {
  // A one-day component blocks deleting both itself and its document.
  ASSERT_TRUE(put("keep", "c", "x", true, "1").ok());
  EXPECT_EQ(said(store_->deleteComp("A1", "keep", "c")), "retention");
  EXPECT_EQ(said(store_->deleteDoc("A1", "keep")), "retention");

  ASSERT_TRUE(put("free", "c", "x", true).ok());
  // A lock refuses every change with locked: a new component, an update, an append and both
  // deletes.
  ASSERT_TRUE(store_->setLock("A1", "free", true).ok());
  EXPECT_EQ(said(put("free", "d", "x", true)), "locked");
  EXPECT_EQ(said(put("free", "c", "y", false)), "locked");
  EXPECT_EQ(said(append("free", "c", "y")), "locked");
  EXPECT_EQ(said(store_->deleteComp("A1", "free", "c")), "locked");
  EXPECT_EQ(said(store_->deleteDoc("A1", "free")), "locked");
  // Once unlocked, the document can be deleted. Later delete and lock calls report no-document,
  // and its id can make a new document.
  ASSERT_TRUE(store_->setLock("A1", "free", false).ok());
  ASSERT_TRUE(store_->deleteDoc("A1", "free").ok());
  EXPECT_FALSE(store_->hasDocument("A1", "free"));
  EXPECT_EQ(said(store_->deleteDoc("A1", "free")), "no-document");
  EXPECT_EQ(said(store_->setLock("A1", "free", true)), "no-document");
  // A deleted document's id can be used again.
  EXPECT_EQ(said(put("free", "c", "again", true)), "created");
  EXPECT_EQ(read("free", "c"), "again");
}

TEST_P(StoreTest, DocumentsTakeTheRetentionOfTheirComponents) {
  std::string id;
  // A document takes the longest retention of its components: infinite (-1) wins over 3 days.
  ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
  ASSERT_EQ(said(put(id, "a", "x", true, "infinite")), "created");
  ASSERT_EQ(said(put(id, "b", "y", true, "3")), "created");
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_EQ(info.retainUntil, -1);
  EXPECT_GT(info.created, 0);
  // A replacement keeps the document's retention.
  ASSERT_EQ(said(put(id, "c", "w", true, "none")), "created");
  ASSERT_EQ(said(put(id, "c", "z", false, "none")), "ok");
  reopen();
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_EQ(info.retainUntil, -1);
  EXPECT_EQ(said(store_->deleteDoc("A1", id)), "retention");

  // A lock keeps the retention.
  ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
  ASSERT_EQ(said(put(id, "a", "x", true, "2")), "created");
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  // A two-day component gives a positive end time, which locking keeps.
  int64_t until = info.retainUntil;
  EXPECT_GT(until, 0);
  ASSERT_TRUE(store_->setLock("A1", id, true).ok());
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_TRUE(info.locked);
  EXPECT_EQ(info.retainUntil, until);
  EXPECT_EQ(said(put(id, "b", "y", true)), "locked");
}

TEST_P(StoreTest, SearchFindsMatchesAcrossBlocks) {
  // 200000 dots with "xyz" at 0, 65535, 131070 and 199997; the last match ends on the final byte.
  std::string data(200000, '.');
  for (int64_t at : {0, 65535, 131070, 199997}) data.replace(static_cast<size_t>(at), 3, "xyz");
  ASSERT_TRUE(put("s", "c", data, true).ok());
  std::vector<int64_t> hits;
  // maxHits 0 means the default limit, so all four are found.
  ASSERT_TRUE(store_->search("A1", "s", "c", "xyz", 0, 0, &hits).ok());
  EXPECT_EQ(hits, (std::vector<int64_t>{0, 65535, 131070, 199997}));
  // From offset 1 the match at 0 is skipped, and a limit of 2 stops after 65535 and 131070.
  ASSERT_TRUE(store_->search("A1", "s", "c", "xyz", 1, 2, &hits).ok());
  EXPECT_EQ(hits, (std::vector<int64_t>{65535, 131070}));
  // An empty pattern is a bad request; a missing component reports openRead()'s no-component.
  EXPECT_EQ(said(store_->search("A1", "s", "c", "", 0, 0, &hits)), "bad-request");
  EXPECT_EQ(said(store_->search("A1", "s", "none", "x", 0, 0, &hits)), "no-component");
}

// Names the instances by engine, e.g. Engines/StoreTest.SearchFindsMatchesAcrossBlocks/rados.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("file", "rados"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
