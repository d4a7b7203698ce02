/*
 * Exercises DocIndex through an IndexedStore over a FileStore in a temporary directory with one
 * archive, A1. The fixture's index is never started, so what it shows comes only from refresh and
 * remove as IndexedStore reports changes. The scan test alone builds and starts a second index,
 * over documents written straight to the FileStore. Cases cover page walks both ways, filters and
 * date ranges, refused queries, totals with the document count in Series, and the startup scan.
 */
#include "dsserver/console/doc_index.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include "dsserver/console/indexed_store.h"
#include "dsserver/console/series.h"
#include "dsserver/store/file/file_store.h"
#include "dsserver/testing/testsupport_store.h"
#include "libbase/testsupport_files.h"

namespace {

using testsupport::putComp;

class DocIndexTest : public ::testing::Test {
 protected:
  // The index takes its archive list from files_ after open succeeds. store_ wraps both, so that
  // changes made through it reach the index.
  void SetUp() override {
    ArchiveConfig a;
    a.id = "A1";
    files_ = std::make_unique<FileStore>(dir_.path(), std::vector<ArchiveConfig>{a});
    ASSERT_TRUE(files_->open().ok());
    index_ = std::make_unique<DocIndex>(files_.get(), files_->archives());
    store_ = std::make_unique<IndexedStore>(files_.get(), index_.get());
  }
  // Document `id` with one component of `type`, stored through the index.
  void add(const std::string& id, const std::string& type = "text/plain",
           const std::string& retention = "", const std::string& digest = "") {
    // Each add reserves the id, writes the three bytes "abc" as component "data" and commits it
    // with `digest`. The byte totals checked below count on that size.
    std::string got;
    ASSERT_TRUE(store_->reserveDocId("A1", id, &got).ok());
    std::unique_ptr<UploadSink> sink;
    CompMeta meta;
    meta.type = type;
    meta.retention = retention;
    ASSERT_TRUE(store_->beginComponent("A1", id, "data", meta, false, &sink).ok());
    ASSERT_TRUE(sink->write("abc", 3));
    ASSERT_TRUE(store_->commitComponent("A1", id, "data", sink.get(), digest, true).ok());
  }
  // Fails the test when page refuses the query. *page gets the whole Page, so next, prev and cut
  // can be checked.
  std::vector<std::string> ids(const PageQuery& q, Page* page = nullptr) {
    Page p;
    std::string error;
    EXPECT_TRUE(index_->page("A1", q, &p, &error)) << error;
    std::vector<std::string> out;
    for (const IndexedDoc& d : p.docs) out.push_back(d.id);
    if (page) *page = p;
    return out;
  }
  // Zero-padded to three digits so ids compare as strings in number order. Documents created
  // within one second then list d024 before d023.
  static std::string name(int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "d%03d", i);
    return buf;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<FileStore> files_;
  std::unique_ptr<DocIndex> index_;
  std::unique_ptr<IndexedStore> store_;
};

// Pages follow each other without gap or overlap in both directions; ties
// of the creation second go by id, newest (highest) first.
TEST_F(DocIndexTest, PagesWalkEveryDocumentOnceBothWays) {
  // 25 documents with limit 10 give pages of 10, 10 and 5.
  for (int i = 0; i < 25; ++i) add(name(i));
  PageQuery q;
  q.limit = 10;
  Page p1, p2, p3;
  EXPECT_EQ((std::vector<std::string>{"d024", "d023", "d022", "d021", "d020", "d019", "d018",
                                      "d017", "d016", "d015"}),
            ids(q, &p1));
  EXPECT_TRUE(p1.prev.empty());
  q.cursor = p1.next;
  EXPECT_EQ("d014", ids(q, &p2).front());
  EXPECT_EQ("d005", p2.docs.back().id);
  q.cursor = p2.next;
  EXPECT_EQ((std::vector<std::string>{"d004", "d003", "d002", "d001", "d000"}), ids(q, &p3));
  EXPECT_TRUE(p3.next.empty());
  // p3.prev is the cursor of d004. Going newer from it must give back the second page exactly,
  // with the same prev.
  q.cursor = p3.prev;
  q.newer = true;
  Page back;
  ids(q, &back);
  EXPECT_EQ("d014", back.docs.front().id);
  EXPECT_EQ("d005", back.docs.back().id);
  EXPECT_EQ(p2.prev, back.prev);
  // From behind the oldest document, inside a date range or not: nothing.
  q.newer = false;
  // upper_bound from the oldest entry is the end. Setting to does not move the start back above
  // this cursor.
  q.cursor = DocIndex::cursorOf(p3.docs.back());
  EXPECT_TRUE(ids(q).empty());
  q.to = time(nullptr) + 3600;
  EXPECT_TRUE(ids(q).empty());
  // Here first is the newest document, since all were created before to. It lies above the cursor,
  // so the walk still begins just after d015.
  q.cursor = p1.next;  // the date range starts the walk no later than the cursor
  EXPECT_EQ("d014", ids(q).front());
}

TEST_F(DocIndexTest, FiltersAndDateRange) {
  // Ids rise with the time, so the order holds whether the second ticks.
  add("d1", "text/xml", "3650");
  add("d2", "text/xml");
  add("d3", "application/pdf", "infinite");
  add("d4", "application/pdf", "1");
  int64_t now = time(nullptr);
  PageQuery q;
  q.now = now;
  q.type = "text/xml";
  EXPECT_EQ((std::vector<std::string>{"d2", "d1"}), ids(q));
  q.type.clear();
  q.retained = true;
  // d2, stored with no retention, drops out. d4's one day still runs at now.
  EXPECT_EQ((std::vector<std::string>{"d4", "d3", "d1"}), ids(q));
  q.now = now + 2 * 86400;  // "1" day has run out by then
  EXPECT_EQ((std::vector<std::string>{"d3", "d1"}), ids(q));
  q.retained = false;
  // All four were created before now + 3600, so this range is empty. The next range ends before
  // any of them was made.
  q.from = now + 3600;
  EXPECT_TRUE(ids(q).empty());
  q.from = now - 3600;
  q.to = now - 1800;
  EXPECT_TRUE(ids(q).empty());
  q.to = now + 3600;
  EXPECT_EQ(4u, ids(q).size());
}

TEST_F(DocIndexTest, RejectsMalformedCursorsAndLimits) {
  add("a");
  struct Case {
    const char* cursor;
    int limit;
  } cases[] = {{"x", 10}, {"12", 10}, {".a", 10}, {"1.", 10}, {"1.../x", 10}, {"", 0}, {"", 501}};
  for (const Case& c : cases) {
    PageQuery q;
    q.cursor = c.cursor;
    q.limit = c.limit;
    Page p;
    std::string error;
    EXPECT_FALSE(index_->page("A1", q, &p, &error)) << c.cursor << " " << c.limit;
    EXPECT_FALSE(error.empty());
  }
  Page p;
  std::string error;
  EXPECT_FALSE(index_->page("B2", PageQuery(), &p, &error));
}

// The changes made through IndexedStore show at once; the first component
// of a document counts it as stored for the charts.
TEST_F(DocIndexTest, FollowsChangesAndTotals) {
  // Series counts a document only at its first component. So the newest hourly value rises by
  // exactly one: d1 counts once though it gets two components, and r1, with none, does not count.
  int64_t before = Series::process().documentsPerHour().back();
  std::string id;
  ASSERT_TRUE(store_->reserveDocId("A1", "r1", &id).ok());
  EXPECT_EQ(1, index_->totals("A1").reservations);
  add("d1", "text/plain", "", "");
  ASSERT_TRUE(putComp(store_.get(), "d1", "more", "12345", true).ok());
  // Two documents (r1 and d1), and d1's two components of 3 and 5 bytes, neither with a digest.
  ArchiveTotals t = index_->totals("A1");
  EXPECT_EQ(2, t.documents);
  EXPECT_EQ(2, t.components);
  EXPECT_EQ(8, t.bytes);
  EXPECT_EQ(2, t.withoutDigest);
  EXPECT_EQ(before + 1, Series::process().documentsPerHour().back());
  ASSERT_TRUE(store_->setLock("A1", "d1", true).ok());
  // select's count goes into t.documents, which is not checked before t is read again. The check
  // is that just one of the two listed documents is locked.
  EXPECT_TRUE(ids(PageQuery()).size() == 2 &&
              index_->select(
                        "A1", [](const IndexedDoc& d) { return d.locked; }, 10, &t.documents)
                      .size() == 1);
  ASSERT_TRUE(store_->setLock("A1", "d1", false).ok());
  ASSERT_TRUE(store_->deleteDoc("A1", "d1").ok());
  ASSERT_TRUE(store_->removeReservation("A1", "r1").ok());
  // Deleting the document and removing the reservation both go through DocIndex::remove, which
  // brings every total back to zero.
  t = index_->totals("A1");
  EXPECT_EQ(0, t.documents);
  EXPECT_EQ(0, t.bytes);
  EXPECT_EQ(0, t.reservations);
  EXPECT_TRUE(ids(PageQuery()).empty());
}

// A server that starts on a filled root finds what is there.
TEST_F(DocIndexTest, ScanFindsWhatIsStored) {
  // Written to files_ directly, so the fixture's index never sees them; only the fresh index's
  // scan can.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(putComp(files_.get(), name(i), "c", "xy", true).ok());
  DocIndex fresh(files_.get(), files_->archives());
  fresh.start();
  // Polls ready up to 500 times at 10 ms each, about five seconds.
  for (int i = 0; i < 500 && !fresh.ready(); ++i) usleep(10000);
  ASSERT_TRUE(fresh.ready());
  EXPECT_EQ(5, fresh.totals("A1").documents);
  EXPECT_EQ(10, fresh.totals("A1").bytes);
  EXPECT_TRUE(fresh.problem().empty());
}

}  // namespace
