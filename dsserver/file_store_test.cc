/*
 * Exercises FileStore directly on a temporary directory. It covers creating, updating and refusing
 * components, concurrent creates, id reservation, meta document members, crash leftovers,
 * retention and locks, and search. The fixture builds a store over <tmp>/root with archive A1, and
 * reopen replaces it with a new FileStore over the same root, which is how the tests restart it.
 * The put, member and append helpers each run a begin call, one write to the returned UploadSink,
 * and then the matching commit. said turns each StoreStatus into one word so that expectations
 * compare plain strings.
 */
#include "dsserver/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

// A status in one word: "created", "ok" (done, nothing new) or the error.
std::string said(const StoreStatus& s) {
  switch (s.error) {
    case StoreError::kNone:
      return s.created ? "created" : "ok";
    case StoreError::kBadRequest:
      return "bad-request";
    case StoreError::kTooLarge:
      return "too-large";
    case StoreError::kUnknownArchive:
      return "unknown-archive";
    case StoreError::kNoDocument:
      return "no-document";
    case StoreError::kNoComponent:
      return "no-component";
    case StoreError::kExists:
      return "exists";
    case StoreError::kMetaDocument:
      return "meta-document";
    case StoreError::kNotMetaDocument:
      return "not-meta-document";
    case StoreError::kOutOfSequence:
      return "out-of-sequence";
    case StoreError::kLocked:
      return "locked";
    case StoreError::kRetention:
      return "retention";
    case StoreError::kIo:
      return "io";
  }
  // Reached only for a value outside the listed StoreError cases.
  return "?";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX, so each test gets its own directory.
    char dir[] = "/tmp/store-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    reopen();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void reopen() {
    // A new FileStore over the same root, with the single archive A1; assigning it destroys the
    // previous instance.
    store_ =
        std::make_unique<FileStore>(dir_ + "/root", std::vector<ArchiveConfig>{{"A1", "P1", ""}});
    StoreStatus s = store_->open();
    // A failed open is a fatal failure, but it returns only from reopen.
    ASSERT_TRUE(s.ok()) << s.text;
  }
  StoreStatus put(const std::string& doc, const std::string& name, const std::string& data,
                  bool create, const std::string& retention = "") {
    std::unique_ptr<UploadSink> file;
    CompMeta meta;
    meta.retention = retention;
    // For an update (create false), beginComponent gets true and commitComponent gets false. A
    // failed begin is returned without a commit.
    StoreStatus s = store_->beginComponent("A1", doc, name, meta, !create, &file);
    if (!s.ok()) return s;
    file->write(data.data(), data.size());
    return store_->commitComponent("A1", doc, name, file.get(), "", create);
  }
  StoreStatus member(const std::string& base, int index, const std::string& data) {
    std::unique_ptr<UploadSink> file;
    StoreStatus s = store_->beginData("A1", &file);
    if (!s.ok()) return s;
    file->write(data.data(), data.size());
    CompMeta meta;
    meta.type = "text/plain";
    // The member's bytes are written as plain data first and are tied to base and index only by
    // commitMember.
    return store_->commitMember("A1", base, index, meta, file.get());
  }
  std::string read(const std::string& doc, const std::string& name) {
    std::unique_ptr<ComponentReader> h;
    if (!store_->openRead("A1", doc, name, &h).ok()) return "<none>";
    std::string out(static_cast<size_t>(h->length()), '\0');
    if (!h->read(0, out.data(), out.size())) return "<short>";
    return out;
  }
  std::string docPath(const std::string& doc) { return dir_ + "/root/archives/A1/" + doc; }

  std::string dir_;
  std::unique_ptr<FileStore> store_;
};

TEST_F(StoreTest, CreateUpdateAndRefusals) {
  EXPECT_EQ(said(put("d1", "c", "one", true)), "created");
  // A second create of an existing component is refused and leaves the first bytes in place.
  EXPECT_EQ(said(put("d1", "c", "two", true)), "exists");
  EXPECT_EQ(read("d1", "c"), "one");
  // An update reports "ok", not "created", and replaces the content.
  EXPECT_EQ(said(put("d1", "c", "three", false)), "ok");
  EXPECT_EQ(read("d1", "c"), "three");
  const std::string longName(101, 'n');
  struct Case {
    std::string doc, name;
  } cases[] = {{"..", "c"},  {"d1", ".."}, {"d1", "a/b"},
               {"a/b", "c"}, {"d1", ""},   {"d1", longName}};
  for (const auto& c : cases)
    EXPECT_EQ(said(put(c.doc, c.name, "x", true)), "bad-request") << c.doc << c.name;
  std::unique_ptr<UploadSink> file;
  EXPECT_EQ(said(store_->beginComponent("B1", "d", "c", CompMeta(), false, &file)),
            "unknown-archive");
  // The retention value "soon" is not accepted.
  EXPECT_EQ(said(put("d1", "r", "x", true, "soon")), "bad-request");
  // Names with odd bytes are stored under an escaped file name.
  EXPECT_EQ(said(put("d1", "%2e%2e", "pct", true)), "created");
  // The name is stored literally, not decoded to "..", and reads back under that same name.
  EXPECT_EQ(read("d1", "%2e%2e"), "pct");
  // Nothing was written outside the documents.
  std::set<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/root"))
    top.insert(e.path().filename());
  // Only the three top-level entries may exist, and tmp must be empty afterwards.
  EXPECT_EQ(top, (std::set<std::string>{"archives", "instance", "tmp"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/root/tmp"));
}

TEST_F(StoreTest, ConcurrentCreatesOfOneComponentOneWins) {
  for (int round = 0; round < 20; ++round) {
    std::string doc = "race" + std::to_string(round);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    // Four threads create the same new component in each of 20 rounds.
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        if (put(doc, "c", "writer" + std::to_string(t), true).ok()) ++wins;
      });
    for (auto& t : threads) t.join();
    // Exactly one create succeeds, and the stored bytes come whole from one writer.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(read(doc, "c").substr(0, 6), "writer");
  }
}

TEST_F(StoreTest, IdsStayUniqueAcrossRestartsAndTmpIsCleaned) {
  std::set<std::string> ids;
  // Five reopenings with three reservations each: all 15 ids must differ, and each must be at most
  // 40 characters.
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::string id;
      ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
      EXPECT_TRUE(ids.insert(id).second) << id;
      EXPECT_LE(id.size(), 40u);
    }
    // A stray file in tmp must be removed when the store is opened again.
    std::ofstream(dir_ + "/root/tmp/w-leftover") << "half";
    reopen();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/root/tmp/w-leftover"));
  }
  std::string id;
  // Asking for an id that is already reserved is refused.
  EXPECT_EQ(said(store_->reserveDocId("A1", *ids.begin(), &id)), "exists");
}

TEST_F(StoreTest, MembersAppendAndResolve) {
  ASSERT_EQ(said(member("m", 1, "aaaaa")), "created");
  ASSERT_EQ(said(member("m", 2, "bbbbbbb")), "created");
  EXPECT_EQ(said(member("m", 2, "again")), "out-of-sequence");  // out of sequence
  // Index 4 skips 3, so it is refused like the repeat.
  EXPECT_EQ(said(member("m", 4, "skip")), "out-of-sequence");
  ASSERT_EQ(said(member("m", 3, "ccccccccc")), "created");
  // Index 1 again is refused as existing rather than out of sequence.
  EXPECT_EQ(said(member("m", 1, "restart")), "exists");
  // Each index line holds a 7-digit member number, an 11-digit offset and an 11-digit length. The
  // offsets 0, 5 and 12 follow from the lengths 5, 7 and 9.
  EXPECT_EQ(read("m", "META_DOCUMENT_INDEX"),
            "LENGTH\t32\n0000001\t00000000000\t00000000005\n"
            "0000002\t00000000005\t00000000007\n0000003\t00000000012\t00000000009\n");
  EXPECT_EQ(read("m", "META_DOCUMENT"), "aaaaabbbbbbbccccccccc");
  // A member reads as base + "MTA" + 7-digit index under any component name, and returns just its
  // slice of META_DOCUMENT.
  EXPECT_EQ(read("mMTA0000002", "anything"), "bbbbbbb");
  EXPECT_EQ(read("mMTA0000004", "x"), "<none>");
  // Plain changes to a meta document are refused.
  EXPECT_EQ(said(put("m", "META_DOCUMENT", "x", false)), "meta-document");
}

TEST_F(StoreTest, CrashLeftoversOfAMemberAreCutAtOpen) {
  ASSERT_EQ(said(member("m", 1, "aaaaa")), "created");
  ASSERT_EQ(said(member("m", 2, "bb")), "created");
  // A crash after the data but before a whole record: stray bytes in both.
  std::string data = docPath("m") + "/" + FileStore::compFileName("META_DOCUMENT");
  std::string index = docPath("m") + "/" + FileStore::compFileName("META_DOCUMENT_INDEX");
  std::ofstream(data, std::ios::app) << "GARBAGE";
  std::ofstream(index, std::ios::app) << "0000003\t000000";
  // And a meta document whose index never came.
  ASSERT_EQ(said(member("n", 1, "xyz")), "created");
  // The index of meta document n is deleted, leaving data that no record describes.
  std::filesystem::remove(docPath("n") + "/" + FileStore::compFileName("META_DOCUMENT_INDEX"));
  reopen();
  // On reopen the data is cut back to the 7 recorded bytes, and the partial index line is dropped.
  EXPECT_EQ(read("m", "META_DOCUMENT"), "aaaaabb");
  EXPECT_EQ(read("mMTA0000002", "x"), "bb");
  // Index 3 is accepted next, so the partial line did not count as a member.
  ASSERT_EQ(said(member("m", 3, "ccc")), "created");
  EXPECT_EQ(read("mMTA0000003", "x"), "ccc");
  // A meta document without an index loses its data file when the store opens.
  EXPECT_FALSE(
      std::filesystem::exists(docPath("n") + "/" + FileStore::compFileName("META_DOCUMENT")));
}

StoreStatus append(FileStore* store, const std::string& doc, const std::string& name,
                   const std::string& data) {
  std::unique_ptr<UploadSink> file;
  StoreStatus s = store->beginData("A1", &file);
  if (!s.ok()) return s;
  file->write(data.data(), data.size());
  // commitAppend adds the uploaded bytes to the end of an existing component.
  return store->commitAppend("A1", doc, name, file.get());
}

TEST_F(StoreTest, ComponentsUnderRetentionAreWriteOnce) {
  std::string data(150000, 'k');
  ASSERT_TRUE(put("keep", "c", data, true, "1").ok());
  // Unlocking would open a document under retention to changes.
  ASSERT_TRUE(put("locked", "c", "x", true, "1").ok());
  ASSERT_TRUE(store_->setLock("A1", "locked", true).ok());
  // Once a document under retention is locked, unlocking it is refused.
  EXPECT_EQ(said(store_->setLock("A1", "locked", false)), "retention");
  EXPECT_EQ(said(put("locked", "other", "x", true)), "locked");
  // Reopening shows that retention and lock hold for a new store instance over the same files.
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
      {"append", append(store_.get(), "keep", "c", "more")},
      {"delete component", store_->deleteComp("A1", "keep", "c")},
      {"delete document", store_->deleteDoc("A1", "keep")},
      {"create over it", put("keep", "c", data, true)},
  };
  // Every attempt is refused for retention except the create, which is refused as existing.
  for (const auto& c : refused)
    EXPECT_EQ(said(c.status), std::string(c.what) == "create over it" ? "exists" : "retention")
        << c.what << ": " << c.status.text;
  // None of the refused attempts changed a byte.
  EXPECT_EQ(read("keep", "c"), data);
  // The same bytes again (a client repeating an upload that timed out).
  EXPECT_EQ(said(put("keep", "c", data, false)), "ok");
  EXPECT_EQ(read("keep", "c"), data);

  // A component without retention stays changeable, also next to one with.
  ASSERT_TRUE(put("mixed", "r", "x", true, "infinite").ok());
  ASSERT_TRUE(put("mixed", "free", "a", true).ok());
  EXPECT_EQ(said(put("mixed", "free", "b", false)), "ok");
  EXPECT_EQ(said(append(store_.get(), "mixed", "free", "c")), "ok");
  EXPECT_EQ(read("mixed", "free"), "bc");
  EXPECT_EQ(said(store_->deleteDoc("A1", "mixed")), "retention");
  // Refused and accepted writes alike leave tmp empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/root/tmp"));
}

TEST_F(StoreTest, ReservationsWriteNothingThatCanFail) {
  std::string before;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &before).ok());
  // Document attributes go through tmp/; with a file in its place (as with
  // a full disk) they cannot be written, also not by root. A reservation
  // writes nothing, so it still works and leaves only its directory.
  std::filesystem::rename(dir_ + "/root/tmp", dir_ + "/tmp-away");
  std::ofstream(dir_ + "/root/tmp") << "in the way";
  std::string id, wanted;
  EXPECT_TRUE(store_->reserveDocId("A1", "", &id).ok());
  EXPECT_TRUE(store_->reserveDocId("A1", "wanted", &wanted).ok());
  std::filesystem::remove(dir_ + "/root/tmp");
  std::filesystem::rename(dir_ + "/tmp-away", dir_ + "/root/tmp");
  std::set<std::string> docs;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/root/archives/A1"))
    docs.insert(e.path().filename());
  // Exactly three document directories exist, including the requested name, so a reservation is
  // just its directory.
  EXPECT_EQ(docs, (std::set<std::string>{before, id, "wanted"}));
  // Across a restart the ids stay taken, and a component for a reserved id
  // finds its document.
  reopen();
  std::string after;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &after).ok());
  // Ids handed out before the restart are not given out again.
  EXPECT_NE(after, before);
  EXPECT_NE(after, id);
  EXPECT_EQ(said(store_->reserveDocId("A1", "wanted", &after)), "exists");
  // A component can go into a reserved, still empty document.
  ASSERT_TRUE(put(before, "c", "x", true).ok());
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", before, &info).ok());
  EXPECT_EQ(info.comps.size(), 1u);
}

TEST_F(StoreTest, RetentionLockAndDelete) {
  ASSERT_TRUE(put("keep", "c", "x", true, "1").ok());
  // Retention on one component blocks deleting both it and its document.
  EXPECT_EQ(said(store_->deleteComp("A1", "keep", "c")), "retention");
  EXPECT_EQ(said(store_->deleteDoc("A1", "keep")), "retention");

  ASSERT_TRUE(put("free", "c", "x", true).ok());
  ASSERT_TRUE(store_->setLock("A1", "free", true).ok());
  EXPECT_EQ(said(put("free", "d", "x", true)), "locked");
  // A lock blocks new components and deletion. After unlocking, deletion removes the directory,
  // and a second deletion finds no document.
  EXPECT_EQ(said(store_->deleteDoc("A1", "free")), "locked");
  ASSERT_TRUE(store_->setLock("A1", "free", false).ok());
  ASSERT_TRUE(store_->deleteDoc("A1", "free").ok());
  EXPECT_FALSE(std::filesystem::exists(docPath("free")));
  EXPECT_EQ(said(store_->deleteDoc("A1", "free")), "no-document");
}

TEST_F(StoreTest, ReservedDocumentsTakeTheirAttributesFromTheirComponents) {
  std::string id;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
  // The document's attribute file, checked to see when attributes get written.
  const std::string attrs = docPath(id) + "/.doc";
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_TRUE(info.comps.empty());
  ASSERT_EQ(said(put(id, "a", "x", true, "infinite")), "created");
  ASSERT_EQ(said(put(id, "b", "y", true, "3")), "created");
  // Creates alone write no attribute file, because the attributes come from the components.
  EXPECT_FALSE(std::filesystem::exists(attrs));
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  // A retainUntil of -1 goes with the component whose retention is "infinite".
  EXPECT_EQ(info.retainUntil, -1);
  EXPECT_GT(info.created, 0);
  EXPECT_EQ(info.comps.size(), 2u);
  // A replacement would change what the components tell: the attributes
  // are written down first, and the document keeps its retention. (Only a
  // component without retention of its own can be replaced.)
  ASSERT_EQ(said(put(id, "c", "w", true, "none")), "created");
  EXPECT_FALSE(std::filesystem::exists(attrs));
  // Replacing a component writes the attribute file, keeping the retention the components gave.
  ASSERT_EQ(said(put(id, "c", "z", false, "none")), "ok");
  EXPECT_TRUE(std::filesystem::exists(attrs));
  reopen();
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  // After a reopen the written retention still holds and blocks deletion.
  EXPECT_EQ(info.retainUntil, -1);
  EXPECT_EQ(said(store_->deleteDoc("A1", id)), "retention");

  // A lock is written down too, with what the components told.
  ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
  ASSERT_EQ(said(put(id, "a", "x", true, "2")), "created");
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  // A finite retention gives a positive time.
  int64_t until = info.retainUntil;
  EXPECT_GT(until, 0);
  ASSERT_TRUE(store_->setLock("A1", id, true).ok());
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_TRUE(info.locked);
  // Locking keeps the retention time the components gave.
  EXPECT_EQ(info.retainUntil, until);
  EXPECT_EQ(said(put(id, "b", "y", true)), "locked");
}

TEST_F(StoreTest, SearchFindsMatchesAcrossBlocks) {
  std::string data(200000, '.');
  // Matches at 0, 65535 (running over byte 65536), 131070 (over byte 131072) and 199997 (ending at
  // the last byte).
  for (int64_t at : {0, 65535, 131070, 199997}) data.replace(static_cast<size_t>(at), 3, "xyz");
  ASSERT_TRUE(put("s", "c", data, true).ok());
  std::vector<int64_t> hits;
  ASSERT_TRUE(store_->search("A1", "s", "c", "xyz", 0, 0, &hits).ok());
  EXPECT_EQ(hits, (std::vector<int64_t>{0, 65535, 131070, 199997}));
  // With 1 and 2, the result is the second and third matches.
  ASSERT_TRUE(store_->search("A1", "s", "c", "xyz", 1, 2, &hits).ok());
  EXPECT_EQ(hits, (std::vector<int64_t>{65535, 131070}));
  // An empty pattern is refused.
  EXPECT_EQ(said(store_->search("A1", "s", "c", "", 0, 0, &hits)), "bad-request");
}

}  // namespace
