/*
 * Exercises listDocumentPage against a FileStore in a fresh temporary directory with one archive
 * A1. The fixture's helpers make a reserved-only document or a stored one with a single component,
 * and all() follows next from page to page, collecting ids. The tests check entry contents,
 * paging, the type and time filters, and the request errors.
 */
#include "dsserver/store/doc_listing.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "dsserver/store/file/file_store.h"
#include "dsserver/testing/testsupport_store.h"

namespace {

class DocListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/listing-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    store_ =
        std::make_unique<FileStore>(dir_ + "/root", std::vector<ArchiveConfig>{{"A1", "P1", ""}});
    StoreStatus s = store_->open();
    ASSERT_TRUE(s.ok()) << s.text;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string reserve() {
    std::string id;
    EXPECT_TRUE(store_->reserveDocId("A1", "", &id).ok());
    return id;
  }
  // A new document with one component of `type`.
  std::string stored(const std::string& type) {
    std::string id = reserve();
    std::unique_ptr<UploadSink> file;
    CompMeta meta;
    meta.type = type;
    EXPECT_TRUE(store_->beginComponent("A1", id, "c", meta, false, &file).ok());
    EXPECT_TRUE(file->write("x", 1));
    EXPECT_TRUE(store_->commitComponent("A1", id, "c", file.get(), "", true).ok());
    return id;
  }
  // The ids of every page of `filter`, followed page by page.
  std::vector<std::string> all(ListFilter filter, int* pages = nullptr) {
    std::vector<std::string> ids;
    // At most 100 pages, so a next that never empties ends the test instead of looping.
    for (int n = 1; n <= 100; ++n) {
      std::vector<ListedDoc> docs;
      std::string next;
      StoreStatus s = listDocumentPage(store_.get(), "A1", filter, &docs, &next);
      EXPECT_TRUE(s.ok()) << s.text;
      for (const ListedDoc& d : docs) ids.push_back(d.id);
      if (pages) *pages = n;
      if (next.empty()) break;
      filter.after = next;
    }
    return ids;
  }

  std::string dir_;
  std::unique_ptr<FileStore> store_;
};

TEST_F(DocListingTest, PagesFiltersAndMarksReservations) {
  // Ids come from one counter in creation order, so the listing order is fax1, spare, the NOTE
  // document, fax2, then the meta document.
  std::string fax1 = stored("FAX"), spare = reserve();
  stored("NOTE");
  std::string fax2 = stored("FAX");
  // The last reserved id becomes a meta document through its first member; the listing shows it as
  // type MTA.
  ASSERT_TRUE(testsupport::putMember(store_.get(), reserve(), 1, "member").ok());
  std::vector<ListedDoc> docs;
  std::string next;
  ListFilter filter;
  ASSERT_TRUE(listDocumentPage(store_.get(), "A1", filter, &docs, &next).ok());
  ASSERT_EQ(5u, docs.size());
  EXPECT_EQ("", next);
  EXPECT_EQ(spare, docs[1].id);
  EXPECT_TRUE(docs[1].reserved);
  EXPECT_EQ("", docs[1].type);
  EXPECT_FALSE(docs[0].reserved);
  EXPECT_EQ("FAX", docs[0].type);
  EXPECT_EQ("MTA", docs[4].type);  // a meta document is no reservation
  EXPECT_FALSE(docs[4].reserved);

  int pages = 0;
  filter.limit = 2;
  // Five ids at two per page give pages of 2, 2 and 1: the second page sets next because a fifth
  // id remains, and the third ends with next empty.
  EXPECT_EQ(5u, all(filter, &pages).size());
  EXPECT_EQ(3, pages);
  filter.type = "FAX";
  EXPECT_EQ((std::vector<std::string>{fax1, fax2}), all(filter));
  filter.type = "";
  // Every document was created moments ago, so a window reaching an hour either side holds all
  // five, and one ending an hour ago or starting an hour ahead holds none.
  int64_t now = time(nullptr);
  filter.since = now + 3600;
  EXPECT_TRUE(all(filter).empty());
  filter.since = now - 3600;
  filter.until = now + 3600;
  EXPECT_EQ(5u, all(filter).size());
  filter.until = now - 3600;
  EXPECT_TRUE(all(filter).empty());
}

TEST_F(DocListingTest, RefusesWhatItCannotAnswer) {
  std::vector<ListedDoc> docs;
  std::string next;
  struct Case {
    const char* aid;
    int limit;
    int64_t since;
    StoreError error;
  } cases[] = {
      {"A1", 0, 0, StoreError::kBadRequest},
      {"A1", kMaxListLimit + 1, 0, StoreError::kBadRequest},
      {"A1", 10, -1, StoreError::kBadRequest},
      {"../A1", 10, 0, StoreError::kBadRequest},
      {"A2", 10, 0, StoreError::kUnknownArchive},
  };
  // The first four cases are refused by listDocumentPage's own checks; "A2" passes them and fails
  // in listDocuments as an unknown archive.
  for (const Case& c : cases) {
    ListFilter filter;
    filter.limit = c.limit;
    filter.since = c.since;
    EXPECT_EQ(c.error, listDocumentPage(store_.get(), c.aid, filter, &docs, &next).error)
        << c.aid << " " << c.limit << " " << c.since;
  }
}

}  // namespace
