#include "dsserver/store.h"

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

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/store-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    reopen();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void reopen() {
    store_ = std::make_unique<Store>(dir_ + "/root",
                                     std::vector<ArchiveConfig>{{"A1", "P1", ""}});
    StoreStatus s = store_->open();
    ASSERT_TRUE(s.ok()) << s.text;
  }
  StoreStatus put(const std::string& doc, const std::string& name, const std::string& data,
                  bool create, const std::string& retention = "") {
    std::unique_ptr<TempFile> file;
    CompMeta meta;
    meta.retention = retention;
    StoreStatus s = store_->beginComponent("A1", doc, name, meta, !create, &file);
    if (!s.ok()) return s;
    file->write(data.data(), data.size());
    return store_->commitComponent("A1", doc, name, file.get(), create);
  }
  StoreStatus member(const std::string& base, int index, const std::string& data) {
    std::unique_ptr<TempFile> file;
    StoreStatus s = store_->beginData("A1", &file);
    if (!s.ok()) return s;
    file->write(data.data(), data.size());
    CompMeta meta;
    meta.type = "text/plain";
    return store_->commitMember("A1", base, index, meta, file.get());
  }
  std::string read(const std::string& doc, const std::string& name) {
    ReadHandle h;
    if (!store_->openRead("A1", doc, name, &h).ok()) return "<none>";
    std::string out(static_cast<size_t>(h.length), '\0');
    if (pread(h.fd, out.data(), out.size(), h.offset) != static_cast<ssize_t>(out.size()))
      return "<short>";
    return out;
  }
  std::string docPath(const std::string& doc) { return dir_ + "/root/archives/A1/" + doc; }

  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST(CompHeader, RoundTripAndDamage) {
  CompMeta meta;
  meta.type = "text/plain; charset=\"x\"\n";
  meta.timestamp = std::string(5000, 'T');
  meta.created = 1700000000;
  meta.retainUntil = -1;
  std::string header = formatCompHeader(meta);
  CompMeta back;
  int64_t length = 0;
  ASSERT_TRUE(parseCompHeader(header + "DATA", &back, &length));
  EXPECT_EQ(length, static_cast<int64_t>(header.size()));
  EXPECT_EQ(back.type, meta.type);
  EXPECT_EQ(back.timestamp, meta.timestamp);
  EXPECT_EQ(back.retainUntil, -1);
  for (const std::string& bad :
       {std::string(""), std::string("DSHC1 \n"), std::string("DSHC1 -1\n"),
        std::string("DSHC1 999999999\nx"), header.substr(0, header.size() - 1),
        std::string("XXXXX") + header.substr(5)})
    EXPECT_FALSE(parseCompHeader(bad, &back, &length)) << bad.substr(0, 20);
}

TEST(Retention, Periods) {
  struct Case {
    const char* text;
    bool ok;
    int64_t until;
  } cases[] = {{"", true, 0},         {"none", true, 0},      {"0", true, 0},
               {"2", true, 1000 + 2 * 86400}, {"infinite", true, -1}, {"event", true, -1},
               {"-1", false, 0},      {"2days", false, 0},    {"99999999999", false, 0}};
  for (const auto& c : cases) {
    int64_t until = 123;
    EXPECT_EQ(Store::retentionEnd(c.text, 1000, &until), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(until, c.until) << c.text;
    }
  }
}

TEST_F(StoreTest, CreateUpdateAndRefusals) {
  EXPECT_EQ(put("d1", "c", "one", true).code, 201);
  EXPECT_EQ(put("d1", "c", "two", true).code, 409);
  EXPECT_EQ(read("d1", "c"), "one");
  EXPECT_EQ(put("d1", "c", "three", false).code, 200);
  EXPECT_EQ(read("d1", "c"), "three");
  const std::string longName(101, 'n');
  struct Case {
    std::string doc, name;
  } cases[] = {{"..", "c"}, {"d1", ".."}, {"d1", "a/b"}, {"a/b", "c"}, {"d1", ""}, {"d1", longName}};
  for (const auto& c : cases) EXPECT_EQ(put(c.doc, c.name, "x", true).code, 400) << c.doc << c.name;
  std::unique_ptr<TempFile> file;
  EXPECT_EQ(store_->beginComponent("B1", "d", "c", CompMeta(), false, &file).code, 404);
  EXPECT_EQ(put("d1", "r", "x", true, "soon").code, 400);
  // Names with odd bytes are stored under an escaped file name.
  EXPECT_EQ(put("d1", "%2e%2e", "pct", true).code, 201);
  EXPECT_EQ(read("d1", "%2e%2e"), "pct");
  // Nothing was written outside the documents.
  std::set<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/root"))
    top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"archives", "instance", "tmp"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/root/tmp"));
}

TEST_F(StoreTest, ConcurrentCreatesOfOneComponentOneWins) {
  for (int round = 0; round < 20; ++round) {
    std::string doc = "race" + std::to_string(round);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        if (put(doc, "c", "writer" + std::to_string(t), true).ok()) ++wins;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(read(doc, "c").substr(0, 6), "writer");
  }
}

TEST_F(StoreTest, IdsStayUniqueAcrossRestartsAndTmpIsCleaned) {
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::string id;
      ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
      EXPECT_TRUE(ids.insert(id).second) << id;
      EXPECT_LE(id.size(), 40u);
    }
    std::ofstream(dir_ + "/root/tmp/w-leftover") << "half";
    reopen();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/root/tmp/w-leftover"));
  }
  std::string id;
  EXPECT_EQ(store_->reserveDocId("A1", *ids.begin(), &id).code, 409);
}

TEST_F(StoreTest, MembersAppendAndResolve) {
  ASSERT_EQ(member("m", 1, "aaaaa").code, 201);
  ASSERT_EQ(member("m", 2, "bbbbbbb").code, 201);
  EXPECT_EQ(member("m", 2, "again").code, 409);  // out of sequence
  EXPECT_EQ(member("m", 4, "skip").code, 409);
  ASSERT_EQ(member("m", 3, "ccccccccc").code, 201);
  EXPECT_EQ(member("m", 1, "restart").code, 409);
  EXPECT_EQ(read("m", "META_DOCUMENT_INDEX"),
            "LENGTH\t32\n0000001\t00000000000\t00000000005\n"
            "0000002\t00000000005\t00000000007\n0000003\t00000000012\t00000000009\n");
  EXPECT_EQ(read("m", "META_DOCUMENT"), "aaaaabbbbbbbccccccccc");
  EXPECT_EQ(read("mMTA0000002", "anything"), "bbbbbbb");
  EXPECT_EQ(read("mMTA0000004", "x"), "<none>");
  // Plain changes to a meta document are refused.
  EXPECT_EQ(put("m", "META_DOCUMENT", "x", false).code, 409);
}

TEST_F(StoreTest, CrashLeftoversOfAMemberAreCutAtOpen) {
  ASSERT_EQ(member("m", 1, "aaaaa").code, 201);
  ASSERT_EQ(member("m", 2, "bb").code, 201);
  // A crash after the data but before a whole record: stray bytes in both.
  std::string data = docPath("m") + "/" + Store::compFileName("META_DOCUMENT");
  std::string index = docPath("m") + "/" + Store::compFileName("META_DOCUMENT_INDEX");
  std::ofstream(data, std::ios::app) << "GARBAGE";
  std::ofstream(index, std::ios::app) << "0000003\t000000";
  // And a meta document whose index never came.
  ASSERT_EQ(member("n", 1, "xyz").code, 201);
  std::filesystem::remove(docPath("n") + "/" + Store::compFileName("META_DOCUMENT_INDEX"));
  reopen();
  EXPECT_EQ(read("m", "META_DOCUMENT"), "aaaaabb");
  EXPECT_EQ(read("mMTA0000002", "x"), "bb");
  ASSERT_EQ(member("m", 3, "ccc").code, 201);
  EXPECT_EQ(read("mMTA0000003", "x"), "ccc");
  EXPECT_FALSE(std::filesystem::exists(docPath("n") + "/" + Store::compFileName("META_DOCUMENT")));
}

StoreStatus append(Store* store, const std::string& doc, const std::string& name,
                   const std::string& data) {
  std::unique_ptr<TempFile> file;
  StoreStatus s = store->beginData("A1", &file);
  if (!s.ok()) return s;
  file->write(data.data(), data.size());
  return store->commitAppend("A1", doc, name, file.get());
}

TEST_F(StoreTest, ComponentsUnderRetentionAreWriteOnce) {
  std::string data(150000, 'k');
  ASSERT_TRUE(put("keep", "c", data, true, "1").ok());
  // Unlocking would open a document under retention to changes.
  ASSERT_TRUE(put("locked", "c", "x", true, "1").ok());
  ASSERT_TRUE(store_->setLock("A1", "locked", true).ok());
  EXPECT_EQ(store_->setLock("A1", "locked", false).code, 403);
  EXPECT_EQ(put("locked", "other", "x", true).code, 423);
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
  for (const auto& c : refused)
    EXPECT_EQ(c.status.code, std::string(c.what) == "create over it" ? 409 : 403)
        << c.what << ": " << c.status.text;
  EXPECT_EQ(read("keep", "c"), data);
  // The same bytes again (a client repeating an upload that timed out).
  EXPECT_EQ(put("keep", "c", data, false).code, 200);
  EXPECT_EQ(read("keep", "c"), data);

  // A component without retention stays changeable, also next to one with.
  ASSERT_TRUE(put("mixed", "r", "x", true, "infinite").ok());
  ASSERT_TRUE(put("mixed", "free", "a", true).ok());
  EXPECT_EQ(put("mixed", "free", "b", false).code, 200);
  EXPECT_EQ(append(store_.get(), "mixed", "free", "c").code, 200);
  EXPECT_EQ(read("mixed", "free"), "bc");
  EXPECT_EQ(store_->deleteDoc("A1", "mixed").code, 403);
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
  EXPECT_EQ(docs, (std::set<std::string>{before, id, "wanted"}));
  // Across a restart the ids stay taken, and a component for a reserved id
  // finds its document.
  reopen();
  std::string after;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &after).ok());
  EXPECT_NE(after, before);
  EXPECT_NE(after, id);
  EXPECT_EQ(store_->reserveDocId("A1", "wanted", &after).code, 409);
  ASSERT_TRUE(put(before, "c", "x", true).ok());
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", before, &info).ok());
  EXPECT_EQ(info.comps.size(), 1u);
}

TEST_F(StoreTest, RetentionLockAndDelete) {
  ASSERT_TRUE(put("keep", "c", "x", true, "1").ok());
  EXPECT_EQ(store_->deleteComp("A1", "keep", "c").code, 403);
  EXPECT_EQ(store_->deleteDoc("A1", "keep").code, 403);

  ASSERT_TRUE(put("free", "c", "x", true).ok());
  ASSERT_TRUE(store_->setLock("A1", "free", true).ok());
  EXPECT_EQ(put("free", "d", "x", true).code, 423);
  EXPECT_EQ(store_->deleteDoc("A1", "free").code, 423);
  ASSERT_TRUE(store_->setLock("A1", "free", false).ok());
  ASSERT_TRUE(store_->deleteDoc("A1", "free").ok());
  EXPECT_FALSE(std::filesystem::exists(docPath("free")));
  EXPECT_EQ(store_->deleteDoc("A1", "free").code, 404);
}

TEST_F(StoreTest, ReservedDocumentsTakeTheirAttributesFromTheirComponents) {
  std::string id;
  ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
  const std::string attrs = docPath(id) + "/.doc";
  DocInfo info;
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_TRUE(info.comps.empty());
  ASSERT_EQ(put(id, "a", "x", true, "infinite").code, 201);
  ASSERT_EQ(put(id, "b", "y", true, "3").code, 201);
  EXPECT_FALSE(std::filesystem::exists(attrs));
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_EQ(info.retainUntil, -1);
  EXPECT_GT(info.created, 0);
  EXPECT_EQ(info.comps.size(), 2u);
  // A replacement would change what the components tell: the attributes
  // are written down first, and the document keeps its retention. (Only a
  // component without retention of its own can be replaced.)
  ASSERT_EQ(put(id, "c", "w", true, "none").code, 201);
  EXPECT_FALSE(std::filesystem::exists(attrs));
  ASSERT_EQ(put(id, "c", "z", false, "none").code, 200);
  EXPECT_TRUE(std::filesystem::exists(attrs));
  reopen();
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_EQ(info.retainUntil, -1);
  EXPECT_EQ(store_->deleteDoc("A1", id).code, 403);

  // A lock is written down too, with what the components told.
  ASSERT_TRUE(store_->reserveDocId("A1", "", &id).ok());
  ASSERT_EQ(put(id, "a", "x", true, "2").code, 201);
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  int64_t until = info.retainUntil;
  EXPECT_GT(until, 0);
  ASSERT_TRUE(store_->setLock("A1", id, true).ok());
  ASSERT_TRUE(store_->docStatus("A1", id, &info).ok());
  EXPECT_TRUE(info.locked);
  EXPECT_EQ(info.retainUntil, until);
  EXPECT_EQ(put(id, "b", "y", true).code, 423);
}

TEST_F(StoreTest, SearchFindsMatchesAcrossBlocks) {
  std::string data(200000, '.');
  for (int64_t at : {0, 65535, 131070, 199997}) data.replace(static_cast<size_t>(at), 3, "xyz");
  ASSERT_TRUE(put("s", "c", data, true).ok());
  std::vector<int64_t> hits;
  ASSERT_TRUE(store_->search("A1", "s", "c", "xyz", 0, 0, &hits).ok());
  EXPECT_EQ(hits, (std::vector<int64_t>{0, 65535, 131070, 199997}));
  ASSERT_TRUE(store_->search("A1", "s", "c", "xyz", 1, 2, &hits).ok());
  EXPECT_EQ(hits, (std::vector<int64_t>{65535, 131070}));
  EXPECT_EQ(store_->search("A1", "s", "c", "", 0, 0, &hits).code, 400);
}

}  // namespace
