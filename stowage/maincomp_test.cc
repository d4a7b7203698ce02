/*
 * Tests the add-on set and the main-component ordering. Each test runs with a fresh temporary
 * configuration directory, a forgotten add-on set and ECM_KESTRELWAY_CONF unset, so the set that
 * one test builds never reaches the next. The cases cover ordering with the built-in names,
 * falling back to them with and without a place to write them, and a file whose lines replace
 * them, including an empty file.
 */
#include "stowage/maincomp.h"
#include "libbase/testsupport_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::readFile;

// Builds the list in vector order, since put appends.
List<String> listOf(const std::vector<String>& values) {
  List<String> l;
  for (const String& v : values) l.put(v);
  return l;
}

std::vector<String> vectorOf(const List<String>& l) {
  return std::vector<String>(l.begin(), l.end());
}

class MaincompTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/maincompXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    conf_ = tmpl;
    setupDir_ = conf_ + "/config/setup";
    file_ = setupDir_ + "/Addons.Setup";
    resetAddonsMap();
    unsetenv("ECM_KESTRELWAY_CONF");
  }
  void TearDown() override {
    resetAddonsMap();
    unsetenv("ECM_KESTRELWAY_CONF");
    // Removes the directory together with any Addons.Setup written into it.
    std::string cmd = "rm -rf '" + conf_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void makeSetupDir() {
    ASSERT_EQ(mkdir((conf_ + "/config").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(setupDir_.c_str(), 0755), 0);
  }
  std::string conf_, setupDir_, file_;
};

// In the sixth case descr and im stand before data1 and move to the end in turn, img stays, data1
// then moves to the head, and note n, which stood after data1, keeps its place. In the last, dataX
// is no main component, and note moves behind 1.pg before 1.pg reaches the head.
TEST_F(MaincompTest, OrderingWithTheDefaultAddons) {
  struct Case {
    std::vector<String> in, out;
  } cases[] = {
      {{"note x", "data y", "img z"}, {"data y", "img z", "note x"}},
      {{"img z", "data y", "note x", "pdf w"}, {"data y", "img z", "note x", "pdf w"}},
      {{"data1 a", "data b"}, {"data1 a", "data b"}},
      {{"note x", "KWprotocol p"}, {"note x", "KWprotocol p"}},
      {{"note", "im", "1.pg q"}, {"1.pg q", "note", "im"}},  // no blank: no name
      {{"descr d", "img z", "im i", "data1 a", "note n"},
       {"data1 a", "img z", "note n", "descr d", "im i"}},
      {{"img z", "note x", "pdf w"}, {"img z", "pdf w", "note x"}},
      {{"data y"}, {"data y"}},
      {{"dataX y", "note n", "1.pg p"}, {"1.pg p", "dataX y", "note n"}},
  };
  for (const Case& c : cases) {
    List<String> l = listOf(c.in);
    putMainComponentToHeadOfList(l);
    EXPECT_EQ(vectorOf(l), c.out) << c.in.front();
  }
}

TEST_F(MaincompTest, UnsetVariableUsesDefaultsAndWritesNothing) {
  Map<int>* m = getAddonsMap();
  // Without the variable the twelve built-in names are used and no file is written.
  ASSERT_EQ(m->size(), 12u);
  for (const char* name :
       {"note", "im", "note.veld", "anno.veld", "anno.ole2", "ATTRLIST", "TATTRLIST", "PAGELIST",
        "KWprotocol", "mime.xml", "descr", "META_DOCUMENT_INDEX"})
    EXPECT_EQ(m->count(name), 1u) << name;
  EXPECT_EQ(getAddonsMap(), m);  // built once
}

TEST_F(MaincompTest, MissingFileIsWrittenWithTheDefaultsInMapOrder) {
  makeSetupDir();
  setenv("ECM_KESTRELWAY_CONF", conf_.c_str(), 1);
  EXPECT_EQ(getAddonsMap()->size(), 12u);
  // The file lists the names in the map's order, upper-case names first.
  EXPECT_EQ(readFile(file_),
            "ATTRLIST\nKWprotocol\nMETA_DOCUMENT_INDEX\nPAGELIST\nTATTRLIST\nanno.ole2\n"
            "anno.veld\ndescr\nim\nmime.xml\nnote\nnote.veld\n");
  // The written file reads back to the same set.
  Map<int> first = *getAddonsMap();
  resetAddonsMap();
  // Reading the written file back gives the same set.
  EXPECT_EQ(*getAddonsMap(), first);
}

TEST_F(MaincompTest, MissingSetupDirectoryFallsBackToDefaults) {
  setenv("ECM_KESTRELWAY_CONF", conf_.c_str(), 1);
  EXPECT_EQ(getAddonsMap()->size(), 12u);
  struct stat st;
  // The write fails for lack of the setup directory, which is not created.
  EXPECT_NE(stat(setupDir_.c_str(), &st), 0);
}

TEST_F(MaincompTest, FileContentReplacesTheDefaults) {
  makeSetupDir();
  setenv("ECM_KESTRELWAY_CONF", conf_.c_str(), 1);
  std::string longName(300, 'a');
  {
    std::ofstream out(file_);
    // Lines: "img" ending in CRLF, an empty line, " data", 300 a's and "data"; the 300 a's are
    // read in pieces of 255 and 45.
    out << "img\r\n\n data\n" << longName << "\ndata\n";
  }
  Map<int>* m = getAddonsMap();
  // Lines longer than 255 characters are read as several names; blanks
  // belong to the name.
  EXPECT_EQ(m->size(), 5u);
  EXPECT_EQ(m->count("img"), 1u);
  EXPECT_EQ(m->count(" data"), 1u);
  EXPECT_EQ(m->count(std::string(255, 'a')), 1u);
  EXPECT_EQ(m->count(std::string(45, 'a')), 1u);
  EXPECT_EQ(m->count("note"), 0u);

  // "data" stays a main component even when listed as an add-on; "note" is
  // no add-on any more.
  List<String> l = listOf({"img i", "note n", "data d"});
  putMainComponentToHeadOfList(l);
  // img is now an add-on and moves last, and data moves to the head.
  EXPECT_EQ(vectorOf(l), (std::vector<String>{"data d", "note n", "img i"}));
}

TEST_F(MaincompTest, EmptyFileMeansNoAddons) {
  makeSetupDir();
  setenv("ECM_KESTRELWAY_CONF", conf_.c_str(), 1);
  { std::ofstream out(file_); }
  // An empty file gives an empty set and is left as it is.
  EXPECT_TRUE(getAddonsMap()->empty());
  EXPECT_EQ(readFile(file_), "");
}

}  // namespace
