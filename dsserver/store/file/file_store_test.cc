#include "dsserver/store/file/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "dsserver/testing/testsupport_store.h"

namespace {

using testsupport::said;

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/store-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    reopen();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void reopen() {
    store_ =
        std::make_unique<FileStore>(dir_ + "/root", std::vector<ArchiveConfig>{{"A1", "P1", ""}});
    StoreStatus s = store_->open();
    ASSERT_TRUE(s.ok()) << s.text;
  }
  StoreStatus put(const std::string& doc, const std::string& name, const std::string& data,
                  bool create, const std::string& retention = "") {
    return testsupport::putComp(store_.get(), doc, name, data, create, retention);
  }
  StoreStatus member(const std::string& base, int index, const std::string& data) {
    return testsupport::putMember(store_.get(), base, index, data);
  }
  std::string read(const std::string& doc, const std::string& name) {
    return testsupport::readComp(store_.get(), doc, name);
  }
  std::string docPath(const std::string& doc) { return dir_ + "/root/archives/A1/" + doc; }

  std::string dir_;
  std::unique_ptr<FileStore> store_;
};

// The engine-wide cases are in store_test.cc; these look at the files.
TEST_F(FileStoreTest, NothingIsWrittenOutsideTheDocuments) {
  EXPECT_EQ(said(put("d1", "c", "one", true)), "created");
  EXPECT_EQ(said(put("d1", "c", "two", false)), "ok");
  EXPECT_EQ(said(put("d1", "..", "x", true)), "bad-request");
  EXPECT_EQ(said(put("keep", "c", "x", true, "1")), "created");
  EXPECT_EQ(said(put("keep", "c", "y", false)), "retention");
  std::unique_ptr<UploadSink> dropped;
  ASSERT_TRUE(store_->beginComponent("A1", "d1", "gone", CompMeta(), false, &dropped).ok());
  dropped->write("abc", 3);
  dropped.reset();
  // Names with odd bytes are stored under an escaped file name.
  EXPECT_EQ(said(put("d1", "%2e%2e", "pct", true)), "created");
  EXPECT_TRUE(std::filesystem::exists(docPath("d1") + "/" + FileStore::compFileName("%2e%2e")));
  std::set<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/root"))
    top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"archives", "instances", "tmp"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/root/tmp"));
}

TEST_F(FileStoreTest, TmpIsEmptiedAtOpen) {
  std::ofstream(dir_ + "/root/tmp/w-leftover") << "half";
  std::filesystem::create_directory(dir_ + "/root/tmp/d-grave");
  reopen();
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/root/tmp"));
}

TEST_F(FileStoreTest, CrashLeftoversOfAMemberAreCutAtOpen) {
  ASSERT_EQ(said(member("m", 1, "aaaaa")), "created");
  ASSERT_EQ(said(member("m", 2, "bb")), "created");
  // A crash after the data but before a whole record: stray bytes in both.
  std::string data = docPath("m") + "/" + FileStore::compFileName("META_DOCUMENT");
  std::string index = docPath("m") + "/" + FileStore::compFileName("META_DOCUMENT_INDEX");
  std::ofstream(data, std::ios::app) << "GARBAGE";
  std::ofstream(index, std::ios::app) << "0000003\t000000";
  // And a meta document whose index never came.
  ASSERT_EQ(said(member("n", 1, "xyz")), "created");
  std::filesystem::remove(docPath("n") + "/" + FileStore::compFileName("META_DOCUMENT_INDEX"));
  reopen();
  EXPECT_EQ(read("m", "META_DOCUMENT"), "aaaaabb");
  EXPECT_EQ(read("mMTA0000002", "x"), "bb");
  ASSERT_EQ(said(member("m", 3, "ccc")), "created");
  EXPECT_EQ(read("mMTA0000003", "x"), "ccc");
  EXPECT_FALSE(
      std::filesystem::exists(docPath("n") + "/" + FileStore::compFileName("META_DOCUMENT")));
}

TEST_F(FileStoreTest, ReservationsWriteNothingThatCanFail) {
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
  EXPECT_EQ(docs, (std::set<std::string>{before, id, "wanted"}));
  // Across a restart the ids stay taken, and a component for a reserved id
  // finds its document.
  reopen();
  std::string after;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &after).ok());
  EXPECT_NE(after, before);
  EXPECT_NE(after, id);
  EXPECT_EQ(said(store_->reserveDocId("A1", "wanted", &after)), "exists");
  ASSERT_TRUE(put(before, "c", "x", true).ok());
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", before, &info).ok());
  EXPECT_EQ(info.comps.size(), 1u);
}

// A copy of the root, restored after more ids went out, must not hand any
// of those out again, even where the document that had it is lost with the
// restore (its id left no trace in the copy).
TEST_F(FileStoreTest, ARestoredCopyNeverRepeatsAnId) {
  std::string first;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &first).ok());
  store_.reset();
  std::filesystem::copy(dir_ + "/root", dir_ + "/backup", std::filesystem::copy_options::recursive);
  std::set<std::string> handedOut{first};
  std::set<std::string> instances{first.substr(0, 8)};
  for (int start = 0; start < 3; ++start) {
    reopen();
    for (int i = 0; i < 3; ++i) {
      std::string id;
      ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
      EXPECT_TRUE(handedOut.insert(id).second) << id;
      instances.insert(id.substr(0, 8));
    }
  }
  // Each start had an instance of its own.
  EXPECT_EQ(instances.size(), 4u);
  store_.reset();
  std::filesystem::remove_all(dir_ + "/root");
  std::filesystem::rename(dir_ + "/backup", dir_ + "/root");
  for (int start = 0; start < 3; ++start) {
    reopen();
    std::string id;
    ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
    EXPECT_TRUE(handedOut.insert(id).second) << id << " was handed out before the restore";
  }
}

TEST_F(FileStoreTest, OnlyAnEmptyReservationIsRemoved) {
  std::string empty, filled, typed;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &empty).ok());
  ASSERT_TRUE(store_->reserveDocId("A1", "", &filled).ok());
  ASSERT_TRUE(put(filled, "c", "x", true).ok());
  ASSERT_TRUE(put("locked", "c", "x", true).ok());
  ASSERT_TRUE(store_->setLock("A1", "locked", true).ok());
  // A lock on a document whose last component went leaves its attributes.
  ASSERT_TRUE(store_->setLock("A1", "locked", false).ok());
  ASSERT_TRUE(store_->deleteComp("A1", "locked", "c").ok());
  EXPECT_EQ(said(store_->removeReservation("A1", empty)), "ok");
  EXPECT_FALSE(std::filesystem::exists(docPath(empty)));
  EXPECT_EQ(said(store_->removeReservation("A1", empty)), "no-document");
  EXPECT_EQ(said(store_->removeReservation("A1", filled)), "exists");
  EXPECT_EQ(said(store_->removeReservation("A1", "locked")), "exists");
  EXPECT_EQ(read(filled, "c"), "x");
  EXPECT_EQ(said(store_->removeReservation("A1", "../A1")), "bad-request");
}

TEST_F(FileStoreTest, ReservedDocumentsTakeTheirAttributesFromTheirComponents) {
  std::string id;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
  const std::string attrs = docPath(id) + "/.doc";
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_TRUE(info.comps.empty());
  ASSERT_EQ(said(put(id, "a", "x", true, "infinite")), "created");
  ASSERT_EQ(said(put(id, "b", "y", true, "3")), "created");
  EXPECT_FALSE(std::filesystem::exists(attrs));
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_EQ(info.retainUntil, -1);
  EXPECT_GT(info.created, 0);
  EXPECT_EQ(info.comps.size(), 2u);
  // A replacement would change what the components tell: the attributes
  // are written down first, and the document keeps its retention. (Only a
  // component without retention of its own can be replaced.)
  ASSERT_EQ(said(put(id, "c", "w", true, "none")), "created");
  EXPECT_FALSE(std::filesystem::exists(attrs));
  ASSERT_EQ(said(put(id, "c", "z", false, "none")), "ok");
  EXPECT_TRUE(std::filesystem::exists(attrs));
  reopen();
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_EQ(info.retainUntil, -1);
  EXPECT_EQ(said(store_->deleteDoc("A1", id)), "retention");

  // A lock is written down too, with what the components told.
  ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
  ASSERT_EQ(said(put(id, "a", "x", true, "2")), "created");
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  int64_t until = info.retainUntil;
  EXPECT_GT(until, 0);
  ASSERT_TRUE(store_->setLock("A1", id, true).ok());
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_TRUE(info.locked);
  EXPECT_EQ(info.retainUntil, until);
  EXPECT_EQ(said(put(id, "b", "y", true)), "locked");
}

// A directory with a member's id, left in an archive by a server that
// still let one be made, does not stand in for the member.
TEST_F(FileStoreTest, MembersReadThroughTheIndexWhateverDirectoryHasTheirId) {
  ASSERT_EQ(said(member("B", 1, "first")), "created");
  ASSERT_TRUE(std::filesystem::create_directory(docPath("BMTA0000001")));
  ASSERT_TRUE(std::filesystem::create_directory(docPath("BMTA0000002")));
  std::ofstream(docPath("BMTA0000001") + "/" + FileStore::compFileName("data")) << "forged";
  EXPECT_EQ(read("BMTA0000001", "data"), "first");
  EXPECT_EQ(read("BMTA0000002", "data"), "<none>");
  ASSERT_EQ(said(member("B", 2, "second")), "created");
  EXPECT_EQ(read("BMTA0000002", "data"), "second");
  EXPECT_FALSE(store_->hasDocument("A1", "BMTA0000001"));
  EXPECT_EQ(said(store_->deleteDoc("A1", "BMTA0000001")), "bad-request");
}

}  // namespace
