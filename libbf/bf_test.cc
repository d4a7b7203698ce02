// Runs with LD_LIBRARY_PATH naming the folder of the complete stand-in
// legacy key library (testsupport_legacy.cc).
#include "libbf/bf.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libbf/blowfish.h"
#include "libbf/testsupport_child.h"
#include "libbf/testsupport_legacy.h"

namespace {

using bftest::runInChild;
using bftest::TempDir;
using bftest::writeFile;

// The fixture's key file holds these 8 IV bytes directly followed by the key bytes.
const std::string kIv = "\x01\x02\x03\x04\x05\x06\x07\x08";
const std::string kKey = "a credential key";

// The IV and 88-byte key expected from the legacy library: consecutive byte values counting up
// from kLegacyIvBase and kLegacyPhraseBase.
std::string legacyIv() {
  std::string iv;
  for (int i = 0; i < 8; i++) iv += static_cast<char>(kLegacyIvBase + i);
  return iv;
}
std::string legacyKey() {
  std::string key;
  for (int i = 0; i < 88; i++) key += static_cast<char>(kLegacyPhraseBase + i);
  return key;
}

// The encrypted form written out by hand from its definition: 20-round
// Blowfish over the key zero-filled to 88 bytes, CBC from the IV, the value
// with its NUL zero-filled to a multiple of 8, "G" and upper-case hex.
std::string expectedText(const std::string& iv, std::string key, const std::string& plain) {
  // resize both zero-fills short keys and cuts long ones to 88 bytes.
  key.resize(88, '\0');
  Blowfish bf(20);
  bf.setKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  std::string padded = plain;
  // Length 6 pads to 8, length 20 to 24 and length 8 to 16, so the NUL always has room.
  padded.resize((plain.size() / 8 + 1) * 8, '\0');
  uint8_t prev[8];
  memcpy(prev, iv.data(), 8);
  std::string text = "G";
  for (size_t off = 0; off < padded.size(); off += 8) {
    uint8_t block[8];
    for (int i = 0; i < 8; i++) block[i] = static_cast<uint8_t>(padded[off + i]) ^ prev[i];
    bf.encryptBlock(block);
    char hex[3];
    for (int i = 0; i < 8; i++) {
      snprintf(hex, sizeof hex, "%02X", block[i]);
      text += hex;
    }
    memcpy(prev, block, 8);
  }
  return text;
}

// Encrypt of `plain` as seen by a fresh process.
std::string encryptOne(const std::string& plain) {
  // 256 bytes fit every value these tests encrypt; the result reads as "digits:text".
  char out[256];
  memset(out, '#', sizeof out);
  int digits = Encrypt(plain.c_str(), out, sizeof out);
  return std::to_string(digits) + ":" + out;
}

class BfTest : public ::testing::Test {
 protected:
  // Each test gets a new directory whose key file holds kIv then kKey.
  void SetUp() override {
    keyFile_ = dir_.file("key");
    writeFile(keyFile_, kIv + kKey);
  }
  TempDir dir_;
  std::string keyFile_;
};

TEST_F(BfTest, RoundTripsValuesOfEveryLength) {
  auto r = runInChild({{"BFKEYFILE", keyFile_}}, [] {
    std::string report;
    std::vector<std::string> values;
    // Lengths 0 to 20 cross the block edges at 7/8 and 15/16, and the prefix includes non-ASCII
    // bytes.
    for (int len = 0; len <= 20; len++)
      values.push_back(std::string("pa$sw\xC3\xB6rd-0123456789").substr(0, len));
    values.push_back(std::string(100, 'x'));
    values.push_back(std::string(1000, '\x7F'));
    for (const std::string& v : values) {
      // For length 20, n = 24 and the buffer is 2 + 48 = 50 bytes, the exact size Encrypt needs.
      size_t n = (v.size() / 8 + 1) * 8;
      std::vector<char> text(2 + 2 * n);
      int digits = Encrypt(v.c_str(), text.data(), text.size());
      // strlen must find "G" plus 2n digits, showing the NUL lands right after them.
      if (digits != static_cast<int>(2 * n) || strlen(text.data()) != 1 + 2 * n) {
        report += "bad length for " + std::to_string(v.size()) + "; ";
        continue;
      }
      // Decrypt takes lower-case digits too, though Encrypt writes upper case.
      for (bool lower : {false, true}) {
        std::string t(text.data());
        if (lower) {
          for (size_t i = 1; i < t.size(); i++) t[i] = static_cast<char>(tolower(t[i]));
        }
        // n bytes is the smallest output Decrypt accepts for this text.
        std::vector<char> out(n, '#');
        int rc = Decrypt(t.c_str(), out.data(), out.size());
        if (rc != 0 || std::string(out.data()) != v) {
          report +=
              "no round trip for " + std::to_string(v.size()) + (lower ? " (lower)" : "") + "; ";
        }
      }
    }
    return report;
  });
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_EQ("", r.value);
  EXPECT_EQ("", r.err);
}

TEST_F(BfTest, EncryptWritesTheDefinedForm) {
  std::string value = "twenty characters!!!";
  auto r = runInChild({{"BFKEYFILE", keyFile_}}, [&] { return encryptOne(value); });
  // A 20-character value pads to 24 bytes, hence 48 digits.
  EXPECT_EQ("48:" + expectedText(kIv, kKey, value), r.value);
}

TEST_F(BfTest, OutputTooSmallIsNotWrittenPast) {
  auto r = runInChild({{"BFKEYFILE", keyFile_}}, [] {
    std::string report;
    // "1234567" needs 8 bytes: "G", 16 digits, NUL = 18.
    std::vector<char> small(17, '#');
    // A refused encrypt clears only out[0] and writes nothing past it.
    if (Encrypt("1234567", small.data(), small.size()) != 0 || small[0] != '\0' || small[1] != '#')
      report += "encrypt into 17; ";
    std::vector<char> exact(18);
    if (Encrypt("1234567", exact.data(), exact.size()) != 16) report += "encrypt into 18; ";
    // Seven bytes are one short of the eight plain bytes, so Decrypt refuses and leaves the buffer
    // as it was.
    std::vector<char> out(7, '#');
    if (Decrypt(exact.data(), out.data(), out.size()) != 1 ||
        std::string(out.data(), 7) != "#######")
      report += "decrypt into 7; ";
    std::vector<char> fits(8, '#');
    if (Decrypt(exact.data(), fits.data(), fits.size()) != 0 ||
        std::string(fits.data()) != "1234567")
      report += "decrypt into 8; ";
    return report;
  });
  EXPECT_EQ("", r.value);
}

// Texts that are not an encrypted value leave the output as it was. Each
// text sits in a buffer of its exact size so that a read past it shows
// under AddressSanitizer.
TEST_F(BfTest, TextsNotInTheEncryptedFormAreNotDecrypted) {
  // valid has 17 characters, "G" at 0 and digits at 1 to 16; badLast puts a non-hex "G" in the
  // last digit.
  std::string valid = expectedText(kIv, kKey, "secret");  // "G" + 16 digits
  std::string lowerG = valid;
  lowerG[0] = 'g';
  std::string badFirst = valid, badLast = valid, badMiddle = valid;
  badFirst[1] = 'x';
  badLast[16] = 'G';
  badMiddle[7] = ' ';
  // Each case breaks one rule: "G01234567" has odd length but n = 4, valid plus 14 zeros gives 31
  // characters and n = 15, and "no G" keeps an odd length by appending a digit.
  struct Case {
    const char* name;
    std::string text;
    int rc;
  } cases[] = {
      {"lower-case g", lowerG, 1},
      {"even length", valid.substr(0, 16), 1},
      {"empty", "", 1},
      {"no G", valid.substr(1) + "0", 1},
      {"4 bytes", "G01234567", 1},
      {"15 bytes", valid + std::string(14, '0'), 1},
      {"not hex first", badFirst, 1},
      {"not hex last", badLast, 1},
      {"space", badMiddle, 1},
      {"G alone", "G", 0},
  };
  auto r = runInChild({{"BFKEYFILE", keyFile_}}, [&] {
    std::string report;
    for (const Case& c : cases) {
      char* text = new char[c.text.size() + 1];
      memcpy(text, c.text.c_str(), c.text.size() + 1);
      char out[64];
      memset(out, '#', sizeof out);
      int rc = Decrypt(text, out, sizeof out);
      delete[] text;
      // out[0] and out[63] still being '#' show nothing was written, even for "G" alone, which
      // succeeds.
      if (rc != c.rc || out[0] != '#' || out[63] != '#') report += std::string(c.name) + "; ";
    }
    char out[8] = "#######";
    // A null text also fails without writing.
    if (Decrypt(nullptr, out, sizeof out) != 1 || out[0] != '#') report += "null; ";
    return report;
  });
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_EQ("", r.value);
}

// A value under another key decrypts to bytes without a terminating NUL:
// handed out, it would be read past its end.
TEST_F(BfTest, ValueWithoutEndIsNotHandedOut) {
  // Eight bytes of text and no NUL, under the same key and IV.
  std::string text = expectedText(kIv, kKey, "8 bytes!").substr(0, 17);
  auto r = runInChild({{"BFKEYFILE", keyFile_}}, [&] {
    char out[16];
    memset(out, '#', sizeof out);
    // The eight plain bytes fill the block with no NUL, so Decrypt fails and wipes those bytes to
    // zero, which the eight expected NULs show.
    int rc = Decrypt(text.c_str(), out, sizeof out);
    return std::to_string(rc) + ":" + std::string(out, 8);
  });
  EXPECT_EQ("1:" + std::string(8, '\0'), r.value);
}

// Which key a fresh process takes, shown by what it encrypts.
TEST_F(BfTest, KeyFileRules) {
  // config and cwd hold the two fallback key files; the child runs in cwd so ./bfkey is found
  // there.
  TempDir config, cwd;
  mkdir(config.file("setup").c_str(), 0700);
  writeFile(config.file("setup/bfkey"), "CONFIGIV" + std::string("config key"));
  writeFile(cwd.file("bfkey"), "LOCAL-IV" + std::string("local key"));
  // An 8-byte file has room for the IV only; the table expects it to fall back to the legacy key
  // like a missing file.
  writeFile(dir_.file("short"), "8 bytes!");
  writeFile(dir_.file("one"), kIv + "k");
  // Bytes past the 88 key bytes are expected to be ignored.
  writeFile(dir_.file("long"), kIv + std::string(88, 'L') + "ignored bytes");
  // A one-byte key is expected to act as "k" followed by 87 zeros, not as "k" repeated.
  std::string oneZeroFilled = "k" + std::string(87, '\0');

  // Unset and empty are distinct cases: the table expects an empty BFKEYFILE to act like none,
  // falling through to $CONFIG/setup/bfkey or ./bfkey.
  const std::optional<std::string> unset;
  struct Case {
    const char* name;
    std::optional<std::string> bfkeyfile, config;
    std::string iv, key;
  } cases[] = {
      {"BFKEYFILE", keyFile_, config.path(), kIv, kKey},
      {"CONFIG", unset, config.path(), "CONFIGIV", "config key"},
      {"empty BFKEYFILE, CONFIG", std::string(), config.path(), "CONFIGIV", "config key"},
      {"empty BFKEYFILE, no CONFIG", std::string(), unset, "LOCAL-IV", "local key"},
      {"nothing set", unset, unset, "LOCAL-IV", "local key"},
      {"8-byte file", dir_.file("short"), unset, legacyIv(), legacyKey()},
      {"missing file", dir_.file("none"), unset, legacyIv(), legacyKey()},
      {"one key byte", dir_.file("one"), unset, kIv, oneZeroFilled},
      {"longer than 88", dir_.file("long"), unset, kIv, std::string(88, 'L')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own child with its own environment and working directory, so one case's
    // key never carries over.
    auto r = runInChild(
        {{"BFKEYFILE", c.bfkeyfile}, {"CONFIG", c.config}}, [] { return encryptOne("value"); },
        cwd.path());
    EXPECT_EQ("16:" + expectedText(c.iv, c.key, "value"), r.value);
    // An empty err shows no set-up error was printed.
    EXPECT_EQ("", r.err);
  }
}

TEST_F(BfTest, KeyFileThatOthersCanReadIsNamed) {
  // Only the group and other read bits matter: 0400 and 0600 are owner-only, while 0640 and 0604
  // each let someone else read.
  struct Case {
    const char* name;
    mode_t mode;  // 0: no such file
    bool exposed;
  } cases[] = {{"owner only", 0600, false},
               {"owner read", 0400, false},
               {"group", 0640, true},
               {"others", 0604, true},
               {"missing", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir_.file(c.name);
    // Mode 0 means the file is never created, so the missing case takes the stat failure path.
    if (c.mode) {
      writeFile(file, kIv + kKey);
      ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    }
    auto r = runInChild({{"BFKEYFILE", file}}, [] { return BfExposedKeyFile(); });
    EXPECT_EQ(c.exposed ? file : "", r.value);
  }
}

// Eight threads decrypt at the same moment in a fresh process while the key
// is slow to come: it is set up exactly once and every thread gets the value.
TEST_F(BfTest, SetsUpOnceUnderEightThreads) {
  std::string countFile = dir_.file("count");
  // BFKEYFILE names a missing file so the key must come from the legacy library; its count file
  // must end with one "call" line.
  std::string text = expectedText(legacyIv(), legacyKey(), "shared secret");
  auto r = runInChild({{"BFKEYFILE", dir_.file("none")},
                       {"BFLEGACY_TEST_COUNT_FILE", countFile},
                       {"BFLEGACY_TEST_DELAY_MS", "300"}},
                      [&] {
                        constexpr int kThreads = 8;
                        // The latch releases all eight threads together so they race into the
                        // first keyReady.
                        std::latch start(kThreads);
                        std::vector<std::string> got(kThreads);
                        std::vector<int> rc(kThreads, -1);
                        std::vector<std::thread> threads;
                        for (int i = 0; i < kThreads; i++) {
                          threads.emplace_back([&, i] {
                            char out[32] = "";
                            start.arrive_and_wait();
                            rc[i] = Decrypt(text.c_str(), out, sizeof out);
                            got[i] = out;
                          });
                        }
                        for (auto& t : threads) t.join();
                        std::string report;
                        for (int i = 0; i < kThreads; i++) {
                          if (rc[i] != 0 || got[i] != "shared secret")
                            report += "thread " + std::to_string(i) + "; ";
                        }
                        return report;
                      });
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_EQ("", r.value);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("call\n", bftest::readFile(countFile));
}

// A caller that waits for another thread's set-up gives up after its bounded
// wait (about ten seconds) and gets no value; the set-up itself still ends
// with the key.
TEST_F(BfTest, WaitForSetUpIsBounded) {
  std::string countFile = dir_.file("count"), releaseFile = dir_.file("release");
  std::string text = expectedText(legacyIv(), legacyKey(), "late");
  auto r = runInChild({{"BFKEYFILE", dir_.file("none")},
                       {"BFLEGACY_TEST_COUNT_FILE", countFile},
                       {"BFLEGACY_TEST_WAIT_FILE", releaseFile}},
                      [&] {
                        std::string first, second;
                        std::thread setter([&] {
                          char out[16] = "#";
                          int rc = Decrypt(text.c_str(), out, sizeof out);
                          first = std::to_string(rc) + ":" + out;
                        });
                        // Once the setter is inside the legacy library, a second caller waits.
                        while (access(countFile.c_str(), F_OK) != 0) usleep(1000);
                        char out[16] = "#";
                        int rc = Decrypt(text.c_str(), out, sizeof out);
                        second = std::to_string(rc) + ":" + out;
                        // The release file is written only after the second Decrypt returns, so
                        // the waiter's whole bounded wait falls while the setter is still blocked.
                        writeFile(releaseFile, "");
                        setter.join();
                        return first + " " + second;
                      });
  EXPECT_EQ(0, r.exitStatus);
  // The waiter's "1:" shows Decrypt emptied its output when no key was ready, instead of leaving
  // "#".
  EXPECT_EQ("0:late 1:", r.value);
  EXPECT_EQ("", r.err);
}

}  // namespace
