/*
 * Runs parseRequestHead and parseRange over tables of inputs and compares each outcome with the
 * expected one. Request heads are checked for the single framing they yield or for the error
 * status they get. Keep-alive and header lookup are checked on heads parsed one after another into
 * the same HttpRequest. Ranges are checked against a body of 100 bytes, plus one empty body.
 */
#include "dsserver/http/http_message.h"

#include <gtest/gtest.h>

namespace {

// Status 0 marks an accepted head, and only then are length and chunked compared. The cases pin
// the edges: a repeated Content-Length is refused even when both values agree, 999999999999999999
// passes but 10^18 does not, an unknown coding gives 501, a version other than 1.x gives 505, and
// an Expect other than 100-continue gives 417.
TEST(RequestHead, OneFramingOnly) {
  struct Case {
    std::string head;
    int status;  // 0: accepted
    int64_t length;
    bool chunked;
  } cases[] = {
      {"PUT /x HTTP/1.1\r\nContent-Length: 5\r\n", 0, 5, false},
      {"PUT /x HTTP/1.1\r\ntransfer-encoding: Chunked\r\n", 0, 0, true},
      {"GET /x HTTP/1.0\r\n", 0, 0, false},
      {"PUT /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n", 400, 0, false},
      {"PUT /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n", 400, 0, false},
      {"PUT /x HTTP/1.1\r\nContent-Length: -5\r\n", 400, 0, false},
      {"PUT /x HTTP/1.1\r\nContent-Length: +5\r\n", 400, 0, false},
      {"PUT /x HTTP/1.1\r\nContent-Length: 1000000000000000000\r\n", 400, 0, false},
      {"PUT /x HTTP/1.1\r\nContent-Length: 999999999999999999\r\n", 0, 999999999999999999, false},
      {"PUT /x HTTP/1.1\r\nContent-Length: 0x10\r\n", 400, 0, false},
      {"PUT /x HTTP/1.1\r\nContent-Length:\r\n", 400, 0, false},
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400, 0, false},
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400, 0,
       false},
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", 501, 0, false},
      {"PUT /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", 400, 0, false},
      {"PUT /x HTTP/1.1\r\nContent-Length : 5\r\n", 400, 0, false},
      {"GET /x HTTP/1.1\r\nA: 1\r\n folded\r\n", 400, 0, false},
      {"GET /x HTTP/1.1\nA: 1\r\n", 400, 0, false},
      {"GET /x HTTP/1.1\r\nA: 1\r2\r\n", 400, 0, false},
      {"GET  /x HTTP/1.1\r\n", 400, 0, false},
      {"GET /x HTTP/2\r\n", 505, 0, false},
      {"GET /x\r\n", 400, 0, false},
      {"GET /x HTTP/1.1\r\nExpect: 100-continue\r\n", 0, 0, false},
      {"GET /x HTTP/1.1\r\nExpect: something\r\n", 417, 0, false},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    int status = 0;
    std::string reason;
    bool ok = parseRequestHead(c.head, &r, &status, &reason);
    // Folds both outcomes into one number, so a wrong acceptance and a wrong status fail alike;
    // the reason is printed to explain a failure.
    EXPECT_EQ(ok ? 0 : status, c.status) << c.head << reason;
    if (ok) {
      EXPECT_EQ(r.contentLength, c.length) << c.head;
      EXPECT_EQ(r.chunked, c.chunked) << c.head;
    }
  }
}

// The header value "  alice " comes back trimmed and the name matches in any case.
TEST(RequestHead, KeepAliveAndHeaders) {
  HttpRequest r;
  int status = 0;
  std::string reason;
  ASSERT_TRUE(parseRequestHead("GET /a?b HTTP/1.1\r\nX-Dsh-User:  alice \r\nConnection: Close\r\n",
                               &r, &status, &reason));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a?b");
  EXPECT_EQ(r.header("x-dsh-user"), "alice");
  EXPECT_FALSE(r.keepAlive);
  ASSERT_TRUE(
      parseRequestHead("GET / HTTP/1.0\r\nConnection: keep-alive\r\n", &r, &status, &reason));
  EXPECT_TRUE(r.keepAlive);
  // The same request is reused, so this holds only if the parser sets keepAlive itself rather than
  // keeping the true left by the previous parse.
  ASSERT_TRUE(parseRequestHead("GET / HTTP/1.0\r\n", &r, &status, &reason));
  EXPECT_FALSE(r.keepAlive);
}

// On a body of 100 bytes, an end past the body is clamped (95-200 gives 95 and 5) and a suffix
// longer than the body gives all 100 bytes as a part. A start at or behind the end is
// kUnsatisfiable. Reversed, multiple or malformed ranges fall back to the whole body.
TEST(Range, PartsWholeAndUnsatisfiable) {
  struct Case {
    const char* header;
    ByteRange::Kind kind;
    int64_t first, length;
  } cases[] = {
      {"bytes=0-9", ByteRange::kPart, 0, 10},
      {"bytes=95-200", ByteRange::kPart, 95, 5},
      {"bytes=90-", ByteRange::kPart, 90, 10},
      {"bytes=-3", ByteRange::kPart, 97, 3},
      {"bytes=-500", ByteRange::kPart, 0, 100},
      {"bytes=0-99999999999999999999", ByteRange::kPart, 0, 100},
      {"bytes=100-", ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=99999999999-", ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=-0", ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=5-2", ByteRange::kWhole, 0, 100},
      {"bytes=0-1,3-4", ByteRange::kWhole, 0, 100},
      {"bytes=a-b", ByteRange::kWhole, 0, 100},
      {"bytes=-", ByteRange::kWhole, 0, 100},
      {"items=0-1", ByteRange::kWhole, 0, 100},
  };
  for (const auto& c : cases) {
    ByteRange r = parseRange(c.header, 100);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // For kWhole, first and length must still be 0 and the full size.
    if (r.kind != ByteRange::kUnsatisfiable) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.length, c.length) << c.header;
    }
  }
  // An empty body has no byte 0, so even an open range from 0 cannot be met.
  EXPECT_EQ(parseRange("bytes=0-", 0).kind, ByteRange::kUnsatisfiable);
}

}  // namespace
