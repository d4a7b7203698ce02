/*
 * Tests the run figures: the summary line with totals since construction and a document rate since
 * the previous line, the every-N-documents trigger, the Prometheus text with its escaped instance
 * label, and the whole-file replacement of the metrics file. Times are passed in explicitly, so
 * the rates come out exact.
 */
#include "stowage/figures.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

namespace {

TEST(Figures, LineCountsSinceTheStartAndRatesSinceTheLastLine) {
  Figures::Clock::time_point t0;
  Figures f(t0);
  for (int i = 0; i < 9; ++i) f.documentDone(true);
  f.documentDone(false);
  f.addBytesSent(1500);
  f.addBytesSent(0);
  // The total ends at 2000 only if the zero and the negative amount are ignored: 1500 + 500.
  f.addBytesSent(-3);
  f.addBytesSent(500);
  // Ten documents, ok and failed alike, over the first 4 seconds give 10 / 4 = 2.50 per second.
  EXPECT_EQ(f.line(t0 + std::chrono::seconds(4)),
            "figures: 9 documents ok, 1 failed, 2000 bytes sent, 2.50 documents per second");
  f.documentDone(true);
  // Only the one document since the previous line counts, over the 2 seconds since it: 1 / 2 =
  // 0.50.
  EXPECT_EQ(f.line(t0 + std::chrono::seconds(6)),
            "figures: 10 documents ok, 1 failed, 2000 bytes sent, 0.50 documents per second");
  // No time passed: no rate rather than a division by zero.
  EXPECT_EQ(f.line(t0 + std::chrono::seconds(6)),
            "figures: 10 documents ok, 1 failed, 2000 bytes sent, 0.00 documents per second");
}

TEST(Figures, DueEveryNDocumentsAndNeverWhenOff) {
  Figures f;
  EXPECT_FALSE(f.due(3));
  std::string seen;
  for (int i = 1; i <= 7; ++i) {
    f.documentDone(i % 2 == 0);
    // due(3) turns true after documents 3 and 6, counting failed documents too, and due(0) never
    // does.
    seen += f.due(3) ? 'y' : '.';
    EXPECT_FALSE(f.due(0));
  }
  EXPECT_EQ(seen, "..y..y.");
}

}  // namespace

namespace {

// The textfile collector's format: every series present from the start,
// one label naming the tool instance, values that count up.
TEST(Figures, PrometheusTextHasEverySeriesWithTheInstanceLabel) {
  Figures f;
  std::string empty = f.prometheusText("stowage-1", false);
  for (const char* series :
       {"stowage_documents_total{doctool=\"stowage-1\",result=\"ok\"} 0\n",
        "stowage_documents_total{doctool=\"stowage-1\",result=\"error\"} 0\n",
        "stowage_bytes_sent_total{doctool=\"stowage-1\"} 0\n",
        "stowage_archive_waiting{doctool=\"stowage-1\"} 0\n",
        "stowage_last_document_timestamp_seconds{doctool=\"stowage-1\"} 0.000\n"})
    EXPECT_NE(empty.find(series), std::string::npos) << series << empty;
  f.documentDone(true);
  f.documentDone(false);
  f.addBytesSent(42);
  // The quote in the instance name comes out backslash-escaped in the label, passing true shows as
  // archive_waiting 1, and the timestamp series no longer reads zero once documents are done.
  std::string text = f.prometheusText("a\"b", true);
  EXPECT_NE(text.find("stowage_documents_total{doctool=\"a\\\"b\",result=\"ok\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stowage_bytes_sent_total{doctool=\"a\\\"b\"} 42\n"), std::string::npos);
  EXPECT_NE(text.find("stowage_archive_waiting{doctool=\"a\\\"b\"} 1\n"), std::string::npos);
  EXPECT_EQ(text.find("stowage_last_document_timestamp_seconds{doctool=\"a\\\"b\"} 0.000"),
            std::string::npos);
}

TEST(Figures, MetricsFileIsReplacedWhole) {
  char tmpl[] = "/tmp/figurestestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/stowage.prom";
  ASSERT_TRUE(replaceMetricsFile(path, "first\n"));
  ASSERT_TRUE(replaceMetricsFile(path, "second\n"));
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buffer[32] = {};
  // The zeroed buffer leaves one byte spare, so the text read stays terminated.
  fread(buffer, 1, sizeof buffer - 1, f);
  fclose(f);
  EXPECT_STREQ(buffer, "second\n");
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);  // no leftover
  // The write reports false when the directory does not exist.
  EXPECT_FALSE(replaceMetricsFile(std::string(tmpl) + "/missing/x.prom", "x"));
  unlink(path.c_str());
  rmdir(tmpl);
}

}  // namespace
