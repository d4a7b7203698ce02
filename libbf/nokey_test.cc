// Runs without the legacy key library on the loader path.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libbf/bf.h"
#include "libbf/testsupport_child.h"

namespace {

// Neither a key file nor the legacy library: values come out empty, the
// failure is reported once, and later calls do not try again.
TEST(BfWithoutKey, GivesEmptyValues) {
  bftest::TempDir dir;
  auto r = bftest::runInChild({{"BFKEYFILE", dir.file("none")}}, [] {
    std::string report;
    char out[64];
    for (int i = 0; i < 3; i++) {
      memset(out, '#', sizeof out);
      report += std::to_string(Decrypt("G0123456789ABCDEF", out, sizeof out)) + ":" + out + ",";
    }
    memset(out, '#', sizeof out);
    report += std::to_string(Encrypt("value", out, sizeof out)) + ":" + out;
    return report;
  });
  EXPECT_EQ("1:,1:,1:,0:", r.value);
  EXPECT_EQ("ERROR(-1): Could not initialize BF component (state: -99).\n", r.err);
}

}  // namespace
