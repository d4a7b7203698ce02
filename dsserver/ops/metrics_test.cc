// The Prometheus text of the metrics registry.
#include "dsserver/ops/metrics.h"

#include <gtest/gtest.h>

namespace {

bool hasLine(const std::string& text, const std::string& line) {
  // The leading "\n" lets the first line match. The trailing "\n" keeps a line from matching a
  // longer one it begins, so "... 1" cannot match "... 15".
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Traced numbers: received bytes for http-ds are 100 + 50 + 0 = 150, and sent bytes are 4 + 4 + 30
// = 38. The duration sum is 0.002 + 0.3 + 20 = 20.302. The fsync value 0.003 is above 0.0025 and
// counts from le="0.005".
TEST(Metrics, CountersGaugesAndHistogramsRender) {
  Metrics m;
  m.countRequest("http-ds", "PUT", "201", 100, 4, 0.002);
  m.countRequest("http-ds", "PUT", "201", 50, 4, 0.3);
  m.countRequest("http-ds", "GET", "404", 0, 30, 20);
  m.countRequest("rpc-ds", "WC_WRITE", "0", 10, 2, 0.0001);
  m.observeFsync(0.003);
  m.countStored("A1", 1, 150);
  m.declareArchive("B2");
  m.connectionOpened("http");
  m.connectionOpened("http");
  m.connectionClosed("http");
  m.countRefusedLogon("rpc");
  m.countDigestMismatch();
  m.countDigestMismatch();
  std::string t = m.render();
  for (const char* line : {
           "# TYPE dsserver_requests_total counter",
           R"(dsserver_requests_total{service="http-ds",method="PUT",status="201"} 2)",
           R"(dsserver_requests_total{service="http-ds",method="GET",status="404"} 1)",
           R"(dsserver_requests_total{service="rpc-ds",method="WC_WRITE",status="0"} 1)",
           R"(dsserver_received_bytes_total{service="http-ds"} 150)",
           R"(dsserver_sent_bytes_total{service="http-ds"} 38)",
           "# TYPE dsserver_request_duration_seconds histogram",
           // Buckets are cumulative; 20 s lies only in +Inf.
           R"(dsserver_request_duration_seconds_bucket{service="http-ds",le="0.001"} 0)",
           R"(dsserver_request_duration_seconds_bucket{service="http-ds",le="0.005"} 1)",
           R"(dsserver_request_duration_seconds_bucket{service="http-ds",le="0.5"} 2)",
           R"(dsserver_request_duration_seconds_bucket{service="http-ds",le="10"} 2)",
           R"(dsserver_request_duration_seconds_bucket{service="http-ds",le="+Inf"} 3)",
           R"(dsserver_request_duration_seconds_sum{service="http-ds"} 20.302)",
           R"(dsserver_request_duration_seconds_count{service="http-ds"} 3)",
           R"(dsserver_fsync_duration_seconds_bucket{le="0.0025"} 0)",
           R"(dsserver_fsync_duration_seconds_bucket{le="0.005"} 1)",
           "dsserver_fsync_duration_seconds_count 1",
           R"(dsserver_documents_stored_total{archive="A1"} 1)",
           R"(dsserver_stored_bytes_total{archive="A1"} 150)",
           R"(dsserver_documents_stored_total{archive="B2"} 0)",
           "# TYPE dsserver_open_connections gauge",
           R"(dsserver_open_connections{service="http"} 1)",
           R"(dsserver_refused_logons_total{service="rpc"} 1)",
           "# TYPE dsserver_digest_mismatches_total counter",
           "dsserver_digest_mismatches_total 2",
       })
    EXPECT_TRUE(hasLine(t, line)) << line << "\nin\n" << t;
  // The text must end in a newline, so the last sample line is complete.
  EXPECT_EQ(t.back(), '\n');
}

// All five methods fail both the HTTP list and the RPC name test, so they add up to one "other"
// series with the value 5.
TEST(Metrics, PeersCannotMakeNewSeriesOrBreakTheFormat) {
  Metrics m;
  // Methods outside the known names fold into one series.
  for (const char* method : {"FOO", "get", "WC_X Y", "A\"B", ""})
    m.countRequest("http-ds", method, "400", 0, 0, 0);
  // The archive name holds a quote, a backslash and a newline, and each must come out escaped in
  // the label.
  m.countStored("we\"ird\\\n", 1, 0);
  std::string t = m.render();
  EXPECT_TRUE(
      hasLine(t, R"(dsserver_requests_total{service="http-ds",method="other",status="400"} 5)"))
      << t;
  EXPECT_TRUE(hasLine(t, R"(dsserver_documents_stored_total{archive="we\"ird\\\n"} 1)")) << t;
}

// 0.00004 is at most 5e-05 and takes the first bucket. 0.0003 first counts at le="0.0005", so
// le="0.00025" still shows 1. The sum is 0.00034, and the fsync value 0.00007 lands in
// le="0.0001".
TEST(Metrics, SubMillisecondDurationsLandInTheirOwnBuckets) {
  Metrics m;
  m.countRequest("rpc-ds", "RC_VERSION", "0", 1, 1, 0.00004);
  m.countRequest("rpc-ds", "RC_VERSION", "0", 1, 1, 0.0003);
  m.observeFsync(0.00007);
  std::string t = m.render();
  for (const char* line : {
           R"(dsserver_request_duration_seconds_bucket{service="rpc-ds",le="5e-05"} 1)",
           R"(dsserver_request_duration_seconds_bucket{service="rpc-ds",le="0.00025"} 1)",
           R"(dsserver_request_duration_seconds_bucket{service="rpc-ds",le="0.0005"} 2)",
           R"(dsserver_request_duration_seconds_sum{service="rpc-ds"} 0.00034)",
           R"(dsserver_fsync_duration_seconds_bucket{le="0.0001"} 1)",
       })
    EXPECT_TRUE(hasLine(t, line)) << line << "\nin\n" << t;
}

// declareService gives the bytes and duration series, and declareTransport gives the connection
// and refused-logon series, all at zero.
TEST(Metrics, DeclaredSeriesStartAtZeroAndBuildInfoIsAlwaysThere) {
  Metrics m;
  m.declareService("http-ds");
  m.declareTransport("rpc");
  std::string t = m.render();
  for (const char* line : {
           R"(dsserver_received_bytes_total{service="http-ds"} 0)",
           R"(dsserver_sent_bytes_total{service="http-ds"} 0)",
           R"(dsserver_request_duration_seconds_count{service="http-ds"} 0)",
           R"(dsserver_request_duration_seconds_bucket{service="http-ds",le="+Inf"} 0)",
           R"(dsserver_open_connections{service="rpc"} 0)",
           R"(dsserver_refused_logons_total{service="rpc"} 0)",
       })
    EXPECT_TRUE(hasLine(t, line)) << line << "\nin\n" << t;
  EXPECT_NE(t.find("\ndsserver_build_info{version=\""), std::string::npos) << t;
}

TEST(Metrics, EmptyRegistryStillDescribesEveryFamily) {
  // With every map empty, only the HELP and TYPE lines of the keyed families appear, while the
  // unlabeled fsync histogram and digest counter still have samples.
  std::string t = Metrics().render();
  for (const char* family :
       {"dsserver_requests_total", "dsserver_received_bytes_total", "dsserver_sent_bytes_total",
        "dsserver_request_duration_seconds", "dsserver_fsync_duration_seconds",
        "dsserver_documents_stored_total", "dsserver_stored_bytes_total",
        "dsserver_open_connections", "dsserver_refused_logons_total"})
    EXPECT_NE(t.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
  EXPECT_TRUE(hasLine(t, "dsserver_fsync_duration_seconds_count 0"));
  // A counter without labels is there from the start, so alerts on its
  // increase see the first mismatch.
  EXPECT_TRUE(hasLine(t, "dsserver_digest_mismatches_total 0"));
}

}  // namespace
