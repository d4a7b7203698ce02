/*
 * Checks streaming SHA-256 against a fixed digest of "abc" and the Repr-Digest field conversions,
 * including the refusal of malformed fields.
 */
#include "libdswire/digest.h"

#include <gtest/gtest.h>

namespace {

const char kAbcHex[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kAbcField[] = "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:";

TEST(Sha256, PiecesGiveTheDigestOfTheWholeAndStartOver) {
  Sha256 sha;
  sha.update("a", 1);
  sha.update("bc", 2);
  EXPECT_EQ(sha.finish(), kAbcHex);
  sha.update("abc", 3);
  EXPECT_EQ(sha.finish(), kAbcHex);
  // finish() just reset the context, so this is the digest of no bytes.
  EXPECT_EQ(sha.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DigestField, RoundTripAndOtherMembers) {
  EXPECT_EQ(digest::toField(kAbcHex), kAbcField);
  std::string hex;
  ASSERT_TRUE(digest::fromField(kAbcField, &hex));
  EXPECT_EQ(hex, kAbcHex);
  // The md5 member is skipped and the sha-256 member after the comma is still found.
  ASSERT_TRUE(digest::fromField(std::string("md5=:AAAA:, ") + kAbcField, &hex));
  EXPECT_EQ(hex, kAbcHex);
}

TEST(DigestField, MalformedValuesAreRefused) {
  std::string hex;
  // In turn: no member, another algorithm, too short, no closing colon, and a character outside
  // base64.
  for (const char* bad : {"", "sha-512=:AAAA:", "sha-256=:ungWv48B:",
                          "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=",
                          "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAF!0=:"})
    EXPECT_FALSE(digest::fromField(bad, &hex)) << bad;
  EXPECT_TRUE(digest::isHex(kAbcHex));
  EXPECT_FALSE(digest::isHex(std::string(64, 'A')));
}

}  // namespace
