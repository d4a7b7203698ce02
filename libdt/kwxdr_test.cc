/*
 * Checks the XDR record routines against hand-built byte sequences so the wire form stays fixed.
 * Each golden case is encoded and compared byte for byte, then decoded back and compared field by
 * field. encode and decode wrap a memory XDR stream, and release frees the strings a decode
 * allocated. Further cases cover the mapping of other systems' IPv6 families, ignored IPv4
 * padding, the string maxima, truncated input and the crt record.
 */
#include "libdt/kwxdr.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Joins byte pieces in order, so a vector can be written field by field as it appears on the wire.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kZeroPadding(32, 0);  // 8 padding chars, each an XDR int

template <class T>
bool encode(bool_t (*fn)(XDR*, T*), T* value, Bytes* out) {
  // 4096 bytes is far above any record built here. Only the bytes up to the stream position are
  // kept, and only on success, so `out` is left untouched when encoding fails.
  std::vector<char> buf(4096);
  XDR x;
  xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
  bool ok = fn(&x, value);
  if (ok) out->assign(buf.begin(), buf.begin() + xdr_getpos(&x));
  xdr_destroy(&x);
  return ok;
}

// Decodes `in`; the whole input must be consumed. The record is left to
// the caller to free with xdr_free.
template <class T>
bool decode(bool_t (*fn)(XDR*, T*), const Bytes& in, T* value) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<unsigned char*>(in.data())), in.size(),
                XDR_DECODE);
  // Leftover bytes also count as failure, so a golden vector with trailing data cannot pass.
  bool ok = fn(&x, value) && xdr_getpos(&x) == in.size();
  xdr_destroy(&x);
  return ok;
}

template <class T>
void release(bool_t (*fn)(XDR*, T*), T* value) {
  xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(value));
}

// The port is in host order, as the record keeps it. The 12 unused address bytes stay zero, which
// matches what the decoder writes for IPv4.
sockaddr_dt v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  sockaddr_dt s = {};
  s.us_family = DT_AF_INET;
  s.us_port = port;
  s.us_addr[0] = a, s.us_addr[1] = b, s.us_addr[2] = c, s.us_addr[3] = d;
  return s;
}

sockaddr_dt v6(std::initializer_list<uint8_t> addr, uint16_t port) {
  sockaddr_dt s = {};
  s.us_family = DT_AF_INET6;
  s.us_port = port;
  std::copy(addr.begin(), addr.end(), s.us_addr);
  return s;
}

// ::1 and 2001:db8::5
const Bytes kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kDoc6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

// All 16 address bytes are compared; for IPv4 this relies on the decoder zeroing bytes 4 to 15.
void expectSameAddr(const sockaddr_dt& want, const sockaddr_dt& got) {
  EXPECT_EQ(want.us_family, got.us_family);
  EXPECT_EQ(want.us_port, got.us_port);
  EXPECT_EQ(0, memcmp(want.us_addr, got.us_addr, 16));
}

// hello_dt: address first, then the type. Port 4032 (0x0FC0) travels with
// its bytes swapped: 0xC00F.
const Bytes kHello4 = cat({{0, 0, 0, 2},
                           {0, 0, 0xC0, 0x0F},
                           {127, 0, 0, 1},
                           kZeroPadding,
                           {0, 0, 0, 6, 'k', 'w', 't', 'e', 's', 't', 0, 0}});
// Port 0x1234 goes out as 0x3412. The 16 address bytes follow with no padding, then type "t" with
// length 1 padded to 4 bytes.
const Bytes kHello6 = cat({{0, 0, 0, 23}, {0, 0, 0x34, 0x12}, kLoop6, {0, 0, 0, 1, 't', 0, 0, 0}});

TEST(KwXdr, HelloGoldenVectors) {
  struct Case {
    const char* name;
    sockaddr_dt addr;
    const char* type;
    Bytes wire;
  } cases[] = {
      {"ipv4", v4(127, 0, 0, 1, 4032), "kwtest", kHello4},
      {"ipv6", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x1234), "t", kHello6},
  };
  // Each case is encoded from a record that points into a local string. The wire bytes are then
  // decoded into a fresh zeroed record, which must be released.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string type = c.type;
    hello_dt h = {type.data(), c.addr};
    Bytes out;
    ASSERT_TRUE(encode(xdr_hello_dt, &h, &out));
    EXPECT_EQ(c.wire, out);

    hello_dt back = {};
    ASSERT_TRUE(decode(xdr_hello_dt, c.wire, &back));
    EXPECT_STREQ(c.type, back.type);
    expectSameAddr(c.addr, back.addr);
    release(xdr_hello_dt, &back);
  }
}

TEST(KwXdr, OpGoldenVectors) {
  // Each string is a 4-byte length followed by its bytes padded to a multiple of 4: "/kw/d1" is 6
  // bytes plus 2 zeros, "ok" is 2 plus 2, and "done" is 4 with none.
  const Bytes strings = {0, 0, 0, 6, '/', 'k', 'w', '/', 'd', '1', 0, 0,  // path
                         0, 0, 0, 2, 'o', 'k', 0,   0,                    // operation
                         0, 0, 0, 4, 'd', 'o', 'n', 'e'};                 // comment
  // Port 40000 is 0x9C40 and is sent swapped as 0x409C in both cases; only the address part
  // differs.
  struct Case {
    const char* name;
    sockaddr_dt addr;
    Bytes wire;
  } cases[] = {
      {"ipv4", v4(10, 1, 2, 3, 40000),
       cat({{0, 0, 0, 2}, {0, 0, 0x40, 0x9C}, {10, 1, 2, 3}, kZeroPadding, strings})},
      {"ipv6", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 40000),
       cat({{0, 0, 0, 23}, {0, 0, 0x40, 0x9C}, kDoc6, strings})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/kw/d1", operation = "ok", comment = "done";
    op_dt op = {c.addr, path.data(), operation.data(), comment.data()};
    Bytes out;
    ASSERT_TRUE(encode(xdr_op_dt, &op, &out));
    EXPECT_EQ(c.wire, out);

    op_dt back = {};
    ASSERT_TRUE(decode(xdr_op_dt, c.wire, &back));
    expectSameAddr(c.addr, back.addr);
    EXPECT_STREQ("/kw/d1", back.path);
    EXPECT_STREQ("ok", back.operation);
    EXPECT_STREQ("done", back.comment);
    release(xdr_op_dt, &back);
  }
}

TEST(KwXdr, OrderGoldenVector) {
  // Command 1 as an int, then "/kw/doc" with length 7 and one padding zero.
  const Bytes wire = {0, 0, 0, 1, 0, 0, 0, 7, '/', 'k', 'w', '/', 'd', 'o', 'c', 0};
  std::string text = "/kw/doc";
  order_dt order = {1, text.data()};
  Bytes out;
  ASSERT_TRUE(encode(xdr_order_dt, &order, &out));
  EXPECT_EQ(wire, out);

  order_dt back = {};
  ASSERT_TRUE(decode(xdr_order_dt, wire, &back));
  EXPECT_EQ(1, back.command);
  EXPECT_STREQ("/kw/doc", back.text);
  release(xdr_order_dt, &back);
}

// Families 10, 22, 24 and 26 on the wire must come back as 23 with the 16-byte address. The
// trailing zero int is the empty type.
TEST(KwXdr, OtherSystemsIpv6FamiliesAreReadAs23) {
  for (uint8_t family : {10, 22, 24, 26}) {
    SCOPED_TRACE(family);
    Bytes wire = cat({{0, 0, 0, family}, {0, 0, 0x34, 0x12}, kLoop6, {0, 0, 0, 0}});
    hello_dt back = {};
    ASSERT_TRUE(decode(xdr_hello_dt, wire, &back));
    EXPECT_EQ(DT_AF_INET6, back.addr.us_family);
    EXPECT_EQ(0x1234, back.addr.us_port);
    EXPECT_EQ(1, back.addr.us_addr[15]);
    release(xdr_hello_dt, &back);
  }
  // This platform's own IPv6 value goes out as it is (the reader maps it),
  // with the 16-byte form, and the record holds 23 afterwards.
  hello_dt h = {const_cast<char*>(""),
                v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x1234)};
  // Set after v6() so that the encoder sees 10. It writes the short before mapping it, then takes
  // the 16-byte branch because the record already holds 23.
  h.addr.us_family = 10;
  Bytes out;
  ASSERT_TRUE(encode(xdr_hello_dt, &h, &out));
  EXPECT_EQ(cat({{0, 0, 0, 10}, {0, 0, 0x34, 0x12}, kLoop6, {0, 0, 0, 0}}), out);
  EXPECT_EQ(DT_AF_INET6, h.addr.us_family);
}

TEST(KwXdr, Ipv4PaddingIsIgnoredWhenRead) {
  Bytes wire = kHello4;
  // Bytes 12 to 43 are the padding that follows family, port and the 4 address bytes (4 bytes
  // each); any value there must decode to the same address.
  for (size_t i = 12; i < 12 + 32; ++i) wire[i] = 0xAB;
  hello_dt back = {};
  ASSERT_TRUE(decode(xdr_hello_dt, wire, &back));
  expectSameAddr(v4(127, 0, 0, 1, 4032), back.addr);
  release(xdr_hello_dt, &back);
}

// Lengths exactly at 128, 60 and 128 encode. One byte more in any single field makes the whole
// encode fail.
TEST(KwXdr, OpStringMaxima) {
  struct Case {
    size_t path, operation, comment;
    bool ok;
  } cases[] = {
      {128, 60, 128, true},
      {129, 2, 4, false},
      {6, 61, 4, false},
      {6, 2, 129, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << "/" << c.operation << "/" << c.comment);
    std::string path(c.path, 'p'), operation(c.operation, 'o'), comment(c.comment, 'c');
    op_dt op = {v4(1, 2, 3, 4, 5), path.data(), operation.data(), comment.data()};
    Bytes out;
    EXPECT_EQ(c.ok, encode(xdr_op_dt, &op, &out));
  }
  // A forged length over the maximum is refused when read.
  Bytes wire = cat({{0, 0, 0, 2}, {0, 0, 0, 0}, {1, 2, 3, 4}, kZeroPadding, {0, 0, 0, 129}});
  // The length 129 is followed by 132 bytes (129 padded to a multiple of 4), so only the maximum,
  // not short input, can make the decode fail.
  wire.resize(wire.size() + 132, 'p');
  op_dt back = {};
  EXPECT_FALSE(decode(xdr_op_dt, wire, &back));
  release(xdr_op_dt, &back);
}

TEST(KwXdr, TruncatedRecordsFail) {
  const Bytes order = {0, 0, 0, 1, 0, 0, 0, 7, '/', 'k', 'w', '/', 'd', 'o', 'c', 0};
  // Every prefix, from empty up to one byte short of the full vector, must fail.
  for (size_t n = 0; n < kHello4.size(); n += 1) {
    hello_dt back = {};
    EXPECT_FALSE(decode(xdr_hello_dt, Bytes(kHello4.begin(), kHello4.begin() + n), &back)) << n;
    release(xdr_hello_dt, &back);
  }
  for (size_t n = 0; n < order.size(); n += 1) {
    order_dt back = {};
    EXPECT_FALSE(decode(xdr_order_dt, Bytes(order.begin(), order.begin() + n), &back)) << n;
    release(xdr_order_dt, &back);
  }
  // A huge forged text length fails without allocating it.
  order_dt back = {};
  // 0xFFFFFFF0 is far above the 65535 bound that the decoder puts on unbounded strings.
  EXPECT_FALSE(decode(xdr_order_dt, Bytes{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xF0}, &back));
  release(xdr_order_dt, &back);
}

TEST(KwXdr, CrtRoundTrip) {
  std::string type = "stowage", path = "/kw/x", operation = "new", comment = "";
  crt_dt crt = {type.data(), v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 7),
                path.data(), operation.data(), comment.data()};
  Bytes out;
  ASSERT_TRUE(encode(xdr_crt_dt, &crt, &out));
  // The crt record starts with its type: length 7, "stowage" and one padding zero fill 12 bytes,
  // then comes the family 23 as a 4-byte int.
  EXPECT_EQ(Bytes({0, 0, 0, 7, 's', 't', 'o', 'w', 'a', 'g', 'e', 0, 0, 0, 0, 23}),
            Bytes(out.begin(), out.begin() + 16));
  crt_dt back = {};
  ASSERT_TRUE(decode(xdr_crt_dt, out, &back));
  EXPECT_STREQ("stowage", back.type);
  // An empty comment comes back as an empty string, not as a null pointer.
  EXPECT_STREQ("", back.comment);
  expectSameAddr(crt.addr, back.addr);
  release(xdr_crt_dt, &back);

  // 26 bytes is one over CRT_TYPE_MAX, so this encode fails and `out` keeps the earlier bytes.
  std::string longType(26, 't');
  crt.type = longType.data();
  EXPECT_FALSE(encode(xdr_crt_dt, &crt, &out));
}

}  // namespace
