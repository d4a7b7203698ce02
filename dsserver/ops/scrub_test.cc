#include "dsserver/ops/scrub.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "dsserver/store/file/file_store.h"
#include "dsserver/testing/testsupport_store.h"

namespace {

std::string contents(FILE* f) {
  fflush(f);
  rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

// Scrubbing shows its progress on a line of its own that a finding never
// runs into, and leaves the terminal clean.
TEST(Scrub, ProgressLineStaysOutOfTheFindings) {
  char dir[] = "/tmp/scrub-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string root = std::string(dir) + "/root";
  {
    FileStore store(root, {{"A1", "", ""}});
    ASSERT_TRUE(store.open().ok());
    for (const char* id : {"d1", "d2"}) {
      std::string got;
      ASSERT_TRUE(store.reserveDocId("A1", id, &got).ok());
      ASSERT_TRUE(
          testsupport::putComp(&store, id, "c", "some data", true, "",
                               "1307990e6ba5ca145eb35e99182a9bec46531bc54ddf656a602c780fa0240dee")
              .ok());
    }
  }
  // One byte of d2's data goes bad.
  std::string bad = root + "/archives/A1/d2/c_c";
  std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(-1, std::ios::end);
  f.put('X');
  f.close();

  FILE* out = tmpfile();
  ScrubCounts c = scrubArchive(root, "A1", "", 0, out, out);  // as on one terminal
  std::string text = contents(out);
  EXPECT_EQ(2, c.components);
  EXPECT_EQ(1, c.mismatches) << text;
  EXPECT_EQ(0u, text.find("\rscrubbed 0 of 2 documents, 1 components, 9 bytes")) << text;
  EXPECT_NE(std::string::npos, text.find("\r\033[KMISMATCH A1 d2 c: ")) << text;
  // Nothing of a progress line stays behind.
  EXPECT_NE(std::string::npos, text.find("\r\033[K", text.rfind("\rscrubbed"))) << text;

  FILE* quiet = tmpfile();
  c = scrubArchive(root, "A1", "d1", 0, quiet);  // no progress asked
  EXPECT_EQ(0, c.mismatches);
  EXPECT_EQ("", contents(quiet));
  fclose(out);
  fclose(quiet);
  std::filesystem::remove_all(dir);
}

}  // namespace
