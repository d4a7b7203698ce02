// The chunked body decoder over bytes in memory: what it hands on, the
// trailers it keeps, and what it refuses.
#include "dsserver/http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsserver/testing/testsupport_chunk_source.h"

namespace {

// One decoding case holds the body bytes, whether decoding must succeed, the data expected to be
// handed on (also on failure, up to the refusal) and the first trailer as "name=value".
struct ChunkCase {
  const char* name;
  std::string body;
  bool ok;
  std::string data;     // what was handed on
  std::string trailer;  // "name=value" of the first trailer, if any
};

class ChunkedBody : public ::testing::TestWithParam<ChunkCase> {};

// Each case runs at two source steps. The data and the first trailer must match at both steps,
// refused bodies included.
TEST_P(ChunkedBody, DecodesOrRefuses) {
  const ChunkCase& c = GetParam();
  // Pieces of 2 bytes, data of 3 at most: chunks cross both.
  for (size_t step : {size_t{2}, size_t{1000}}) {
    MemoryChunkSource source(c.body, step);
    char piece[3];
    std::string data;
    HttpHeaders trailers;
    bool ok = readChunkedBody(
        &source, piece, sizeof piece, [&](size_t n) { data.append(piece, n); }, &trailers);
    EXPECT_EQ(c.ok, ok) << "step " << step;
    EXPECT_EQ(c.data, data) << "step " << step;
    // Left-over bytes are checked only on success, since a refused body may stop at any point.
    if (ok) {
      EXPECT_EQ(0u, source.left());  // nothing of the next request is eaten
    }
    std::string first = trailers.empty() ? "" : trailers[0].first + "=" + trailers[0].second;
    EXPECT_EQ(c.trailer, first);
  }
}

// Some cases with their numbers: "size_too_long" has 16 digits for a size of 1 and is refused by
// the 15-digit cap. "data_longer_than_size" delivers "x" before the stray "y" fails.
// "no_final_empty_line" fails yet keeps the trailer A=b read before the source ended.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedBody,
    ::testing::Values(ChunkCase{"two_chunks", "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n", true,
                                "hello, world", ""},
                      ChunkCase{"hex_upper_and_extension", "A;name=v\r\n0123456789\r\n0\r\n\r\n",
                                true, "0123456789", ""},
                      ChunkCase{"empty_body", "0\r\n\r\n", true, "", ""},
                      ChunkCase{"trailer_kept", "1\r\nx\r\n0\r\nX-Sha256:  ab12 \r\n\r\n", true,
                                "x", "X-Sha256=ab12"},
                      ChunkCase{"not_hex", "g\r\nx\r\n0\r\n\r\n", false, "", ""},
                      ChunkCase{"size_too_long", "0000000000000001\r\nx\r\n0\r\n\r\n", false, "",
                                ""},
                      ChunkCase{"no_size", "\r\n", false, "", ""},
                      ChunkCase{"data_longer_than_size", "1\r\nxy\r\n0\r\n\r\n", false, "x", ""},
                      ChunkCase{"cut_in_data", "5\r\nhel", false, "hel", ""},
                      ChunkCase{"no_last_chunk", "1\r\nx\r\n", false, "x", ""},
                      ChunkCase{"trailer_without_colon", "0\r\nbad trailer\r\n\r\n", false, "", ""},
                      ChunkCase{"trailer_without_name", "0\r\n: v\r\n\r\n", false, "", ""},
                      ChunkCase{"no_final_empty_line", "0\r\nA: b\r\n", false, "", "A=b"}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

TEST(ChunkedBodyLimits, TrailersBeyondTheLimitAreRefused) {
  std::string body = "0\r\n";
  std::string field = "X: " + std::string(1000, 'v') + "\r\n";
  // Each field counts 1003 bytes ("X: " and 1000 'v'). Fields are added while the running total is
  // at most 65536, which makes 66 of them and 66198 bytes, so the 66th crosses the limit.
  for (size_t total = 0; total <= kMaxChunkTrailer; total += field.size() - 2) body += field;
  body += "\r\n";
  MemoryChunkSource source(body, 4096);
  char piece[16];
  HttpHeaders trailers;
  EXPECT_FALSE(readChunkedBody(
      &source, piece, sizeof piece, [](size_t) {}, &trailers));
}

}  // namespace
