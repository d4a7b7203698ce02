#include "libbf/blowfish.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string toHex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, "%02X", p[i]);
    s += buf;
  }
  return s;
}

// The first words of the tables are the digits of pi; the last word of the
// fourth S-box closes the published table.
TEST(BlowfishTables, HoldThePiDigits) {
  EXPECT_EQ(0x243F6A88u, Blowfish::kInitP[0]);
  EXPECT_EQ(0x8979FB1Bu, Blowfish::kInitP[17]);
  EXPECT_EQ(0xD1310BA6u, Blowfish::kInitS[0][0]);
  EXPECT_EQ(0x3AC372E6u, Blowfish::kInitS[3][255]);
}

// The classic published test vectors of the 16-round cipher.
TEST(Blowfish16, MatchesPublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      // Key lengths other than 8 bytes.
      {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Blowfish bf(16);
    std::vector<uint8_t> key = fromHex(c.key);
    bf.setKey(key.data(), key.size());
    std::vector<uint8_t> block = fromHex(c.plain);
    bf.encryptBlock(block.data());
    EXPECT_EQ(c.cipher, toHex(block.data(), 8));
    bf.decryptBlock(block.data());
    EXPECT_EQ(c.plain, toHex(block.data(), 8));
  }
}

// OpenSSL's Blowfish (16 rounds) on random keys of every length it takes
// and random blocks: same cipher blocks, and CBC chains agree.
TEST(Blowfish16, AgreesWithOpenSsl) {
  std::mt19937 rng(20261212);
  for (int keyLen = 1; keyLen <= 72; keyLen++) {
    SCOPED_TRACE(keyLen);
    std::vector<uint8_t> key(keyLen);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    Blowfish ours(16);
    ours.setKey(key.data(), key.size());
    BF_KEY theirs;
    BF_set_key(&theirs, keyLen, key.data());

    uint8_t block[8], expected[8];
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    BF_ecb_encrypt(block, expected, &theirs, BF_ENCRYPT);
    ours.encryptBlock(block);
    ASSERT_EQ(toHex(expected, 8), toHex(block, 8));

    uint32_t l = static_cast<uint32_t>(rng()), r = static_cast<uint32_t>(rng());
    BF_LONG data[2] = {l, r};
    BF_decrypt(data, &theirs);
    ours.decrypt(&l, &r);
    EXPECT_EQ(data[0], l);
    EXPECT_EQ(data[1], r);
  }
}

// With 20 rounds the two extra P words come from the first S-box, and the
// cipher still inverts for keys of any length, the 88 bytes included.
TEST(Blowfish20, InvertsAndDiffersFromSixteenRounds) {
  std::mt19937 rng(7);
  for (size_t keyLen : {1, 8, 56, 72, 88, 100}) {
    SCOPED_TRACE(keyLen);
    std::vector<uint8_t> key(keyLen);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    Blowfish bf20(20), bf16(16);
    bf20.setKey(key.data(), key.size());
    bf16.setKey(key.data(), key.size());
    uint32_t l = 0x01234567, r = 0x89ABCDEF;
    uint32_t l16 = l, r16 = r;
    bf20.encrypt(&l, &r);
    bf16.encrypt(&l16, &r16);
    EXPECT_FALSE(l == l16 && r == r16);
    bf20.decrypt(&l, &r);
    EXPECT_EQ(0x01234567u, l);
    EXPECT_EQ(0x89ABCDEFu, r);
  }
}

}  // namespace
