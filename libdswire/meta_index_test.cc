#include "libdswire/meta_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(MetaIndex, RecordsRoundTrip) {
  std::string r = metaindex::formatRecord(3, 5000000000LL, 9);
  EXPECT_EQ(r, "0000003\t05000000000\t00000000009\n");
  EXPECT_EQ(r.size(), metaindex::kRecordLength);
  metaindex::Record back;
  ASSERT_TRUE(metaindex::parseRecord(r.data(), r.size(), &back));
  EXPECT_EQ(back.index, 3);
  EXPECT_EQ(back.offset, 5000000000LL);
  EXPECT_EQ(back.length, 9);
  EXPECT_EQ(std::string(metaindex::kHeader).size(), metaindex::kHeaderLength);
}

TEST(MetaIndex, TheStrictParserTakesOnlyWhatIsWritten) {
  const char* bad[] = {
      "",
      "0000000\t00000000000\t00000000005\n",  // index 0
      "0000001\t00000000000\t00000000005",    // no LF
      "0000001 00000000000\t00000000005\n",   // blank for TAB
      "1\t0\t5\n",                            // not fixed width
      "0000001\t0000000000x\t00000000005\n",
      "0000001\t-0000000000\t00000000005\n",   // a sign
      "0000001\t00000000000\t00000000005\nX",  // too long
  };
  metaindex::Record r;
  for (const char* b : bad) EXPECT_FALSE(metaindex::parseRecord(b, strlen(b), &r)) << b;
  // What the archive client reads is looser: any three numbers.
  EXPECT_TRUE(metaindex::scanRecord("1\t0\t5\n", 6, &r));
  EXPECT_EQ(r.length, 5);
}

}  // namespace
