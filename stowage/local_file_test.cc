/*
 * Tests the file rules against a real directory tree: a document directory holding links, a hard
 * link and a FIFO, beside an outside directory, an allowed root holding the key file, and a setup
 * file listed as protected. Each name goes through openStatementFile and must yield its verdict
 * and, when it opens, the expected content. Further tests swap paths between checkFile and
 * openChecked, read an open file through descriptorPath after its name is replaced, watch
 * fileChanged across a write and an unlink, and check how splitDirList and makeFileRules treat
 * lists, relative entries and "/".
 */
#include "stowage/local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libbase/testsupport_files.h"
#include "stowage/statement.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// What a descriptor reads.
std::string contentOf(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A document directory beside the places a statement must not reach: an
// outside directory, an allowed one holding the key file, a setup
// directory, and a sibling whose name begins with the document's.
class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = tmp_.mkdir("doc");
    tmp_.mkdir("doc/sub");
    tmp_.mkdir("doc/dir");
    tmp_.mkdir("outside");
    tmp_.mkdir("allowed");
    tmp_.mkdir("doc2");
    tmp_.mkdir("config/setup");
    writeFile(doc_ + "/a.txt", "inside");
    writeFile(doc_ + "/sub/b.txt", "below");
    writeFile(tmp_.file("outside/secret.txt"), "secret");
    writeFile(tmp_.file("outside/b.txt"), "outside b");
    writeFile(tmp_.file("allowed/shared.txt"), "shared");
    writeFile(tmp_.file("allowed/bfkey"), "KEYBYTES");
    writeFile(tmp_.file("config/setup/COMMON.Setup"), "ARCHIVEPASSWORD=x\n");
    writeFile(tmp_.file("doc2/x"), "sibling");
    // A hard link inside the document directory to a protected setup file: it lies inside a root,
    // so only its inode marks it protected.
    ASSERT_EQ(link(tmp_.file("config/setup/COMMON.Setup").c_str(), (doc_ + "/hard-common").c_str()),
              0);
    // A relative link leading out of the document directory, one leading to a file below it, and
    // an absolute one to a system file.
    ASSERT_EQ(symlink("../outside/secret.txt", (doc_ + "/out-link").c_str()), 0);
    ASSERT_EQ(symlink("sub/b.txt", (doc_ + "/in-link").c_str()), 0);
    ASSERT_EQ(symlink("/etc/shadow", (doc_ + "/shadow").c_str()), 0);
    // A link to the allowed root: names reached through it resolve inside that root.
    ASSERT_EQ(symlink(tmp_.file("allowed").c_str(), (doc_ + "/to-allowed").c_str()), 0);
    ASSERT_EQ(mkfifo((doc_ + "/fifo").c_str(), 0600), 0);
    // The third protected path does not exist and is dropped, leaving two protected ids.
    rules_ = makeFileRules(doc_, {tmp_.file("allowed")},
                           {tmp_.file("allowed/bfkey"), tmp_.file("config/setup/COMMON.Setup"),
                            tmp_.file("config/setup/none")});
  }

  TempDir tmp_;
  std::string doc_;
  FileRules rules_;
};

// "../doc2/x" checks the prefix boundary, "." is the document directory itself (inside, yet not
// regular), and "to-allowed/bfkey" is protected although reached through a link.
TEST_F(LocalFileTest, OnlyRegularFilesInsideTheRootsAndNotProtectedOpen) {
  struct Case {
    std::string file;  // as a statement names it
    FileVerdict verdict;
    std::string content;  // read through the descriptor when it opens
  } cases[] = {
      {"a.txt", FileVerdict::kOk, "inside"},
      {"sub/../a.txt", FileVerdict::kOk, "inside"},
      {"in-link", FileVerdict::kOk, "below"},
      {tmp_.file("allowed/shared.txt"), FileVerdict::kOk, "shared"},
      {"to-allowed/shared.txt", FileVerdict::kOk, "shared"},
      {"../outside/secret.txt", FileVerdict::kOutside, ""},
      {tmp_.file("outside/secret.txt"), FileVerdict::kOutside, ""},
      {"out-link", FileVerdict::kOutside, ""},
      {"shadow", FileVerdict::kOutside, ""},
      {"../doc2/x", FileVerdict::kOutside, ""},
      {tmp_.file("allowed/bfkey"), FileVerdict::kProtected, ""},
      {"to-allowed/bfkey", FileVerdict::kProtected, ""},
      {"hard-common", FileVerdict::kProtected, ""},
      {"fifo", FileVerdict::kNotRegular, ""},
      {"dir", FileVerdict::kNotRegular, ""},
      {".", FileVerdict::kNotRegular, ""},
      {"missing", FileVerdict::kUnresolved, ""},
  };
  for (const Case& c : cases) {
    CheckedFile file;
    FileVerdict verdict = FileVerdict::kOk;
    // documentPath turns each name into the path used for the document; checkFile and openChecked
    // then run in one call.
    int fd = openStatementFile(rules_, documentPath(doc_, c.file), &file, &verdict);
    EXPECT_EQ(verdict, c.verdict) << c.file;
    if (c.verdict == FileVerdict::kOk) {
      ASSERT_GE(fd, 0) << c.file;
      EXPECT_EQ(contentOf(fd), c.content) << c.file;
      close(fd);
    } else {
      // Every refusal returns -1, whichever verdict it carries.
      EXPECT_EQ(fd, -1) << c.file;
    }
  }
}

TEST_F(LocalFileTest, RefusalsSayWhy) {
  CheckedFile file;
  EXPECT_EQ(checkFile(rules_, doc_ + "/shadow", &file), FileVerdict::kOutside);
  EXPECT_EQ(verdictText(FileVerdict::kOutside, file, 0),
            "lies outside the document directory and the allowed directories "
            "(STOWAGE_ALLOWED_DIRS); it resolves to '/etc/shadow'");
  EXPECT_EQ(checkFile(rules_, doc_ + "/missing", &file), FileVerdict::kUnresolved);
  // The errno that checkFile left for the missing file is passed on and words the refusal.
  EXPECT_EQ(verdictText(FileVerdict::kUnresolved, file, errno),
            "cannot be opened: 'No such file or directory'");
}

// The path is swapped between the check and the open: the open refuses
// whatever now stands there.
TEST_F(LocalFileTest, SwapAfterTheCheckIsRefused) {
  struct Case {
    const char* name;
    std::string file;
    void (*swap)(const std::string& doc, const std::string& outside);
  } cases[] = {
      {"file becomes a link out", "a.txt",
       [](const std::string& doc, const std::string& outside) {
         // The link is renamed over the file, so the final open with O_NOFOLLOW meets a link.
         ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (doc + "/new").c_str()), 0);
         ASSERT_EQ(rename((doc + "/new").c_str(), (doc + "/a.txt").c_str()), 0);
       }},
      {"directory becomes a link out", "sub/b.txt",
       [](const std::string& doc, const std::string& outside) {
         // With "sub" now a link, the walk of directory steps fails before it reaches b.txt.
         ASSERT_EQ(rename((doc + "/sub").c_str(), (doc + "/old-sub").c_str()), 0);
         ASSERT_EQ(symlink(outside.c_str(), (doc + "/sub").c_str()), 0);
       }},
      {"file becomes another file", "a.txt",
       [](const std::string& doc, const std::string& outside) {
         // A hard link to the outside file renamed over a.txt passes every type check; only its
         // inode differs.
         ASSERT_EQ(link((outside + "/secret.txt").c_str(), (doc + "/new").c_str()), 0);
         ASSERT_EQ(rename((doc + "/new").c_str(), (doc + "/a.txt").c_str()), 0);
       }},
      {"file becomes a FIFO", "a.txt",
       [](const std::string& doc, const std::string&) {
         // The FIFO has another inode, and the nonblocking open keeps the test from hanging on it.
         ASSERT_EQ(mkfifo((doc + "/new").c_str(), 0600), 0);
         ASSERT_EQ(rename((doc + "/new").c_str(), (doc + "/a.txt").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string doc = tmp.mkdir("doc"), outside = tmp.mkdir("outside");
    tmp.mkdir("doc/sub");
    writeFile(doc + "/a.txt", "inside");
    writeFile(doc + "/sub/b.txt", "below");
    writeFile(outside + "/secret.txt", "secret");
    writeFile(outside + "/b.txt", "outside b");
    // No allowed directories and no protected files: only the document directory counts.
    FileRules rules = makeFileRules(doc, {}, {});
    CheckedFile file;
    // The check passes on the untouched tree; the swap then happens between the check and the
    // open.
    ASSERT_EQ(checkFile(rules, doc + "/" + c.file, &file), FileVerdict::kOk);
    c.swap(doc, outside);
    FileVerdict verdict = FileVerdict::kOk;
    EXPECT_EQ(openChecked(rules, file, &verdict), -1);
    EXPECT_EQ(verdict, FileVerdict::kReplaced);
  }
}

// The archive client opens the descriptor's path: it reaches the checked
// file even when the name now leads elsewhere.
TEST_F(LocalFileTest, DescriptorPathKeepsToTheOpenFile) {
  CheckedFile file;
  FileVerdict verdict;
  ScopedFd fd(openStatementFile(rules_, doc_ + "/a.txt", &file, &verdict));
  ASSERT_GE(fd.get(), 0);
  // The name now leads outside, but /proc/self/fd still reaches the unlinked original.
  ASSERT_EQ(unlink((doc_ + "/a.txt").c_str()), 0);
  ASSERT_EQ(symlink(tmp_.file("outside/secret.txt").c_str(), (doc_ + "/a.txt").c_str()), 0);
  std::string path = descriptorPath(fd.get());
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(readFile(path), "inside");
}

TEST_F(LocalFileTest, ChangesWhileOpenAreSeen) {
  int fd = open((doc_ + "/a.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat before, after;
  ASSERT_EQ(fstat(fd, &before), 0);
  ASSERT_EQ(fstat(fd, &after), 0);
  // Two fstat calls with nothing between them compare equal.
  EXPECT_FALSE(fileChanged(before, after));
  ASSERT_EQ(pwrite(fd, "X", 1, 0), 1);  // same size, new bytes
  ASSERT_EQ(fstat(fd, &after), 0);
  // The size stays the same, so only the modification and change times tell this write apart.
  EXPECT_TRUE(fileChanged(before, after));
  ASSERT_EQ(fstat(fd, &before), 0);
  // The unlink drops the link count to zero while the descriptor stays open.
  ASSERT_EQ(unlink((doc_ + "/a.txt").c_str()), 0);
  ASSERT_EQ(fstat(fd, &after), 0);
  EXPECT_TRUE(fileChanged(before, after));
  close(fd);
}

TEST(AllowedDirs, ListsAndSettings) {
  // Commas, colons, blanks and tabs all separate, and runs of them give no empty entries.
  EXPECT_EQ(splitDirList("/a,/b:/c /d\t/e,,: "),
            (std::vector<std::string>{"/a", "/b", "/c", "/d", "/e"}));
  EXPECT_TRUE(splitDirList(nullptr).empty());
  EXPECT_TRUE(splitDirList(" , ").empty());

  TempDir tmp;
  std::string doc = tmp.mkdir("doc"), shared = tmp.mkdir("shared");
  writeFile(shared + "/f", "f");
  writeFile(doc + "/key", "k");
  CheckedFile file;
  // A relative entry or one that does not exist allows nothing; "/" allows
  // everything but the protected files.
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // "shared" would resolve from the current directory, yet it is dropped for being relative; the
  // absolute entry that does not exist is dropped too.
  EXPECT_EQ(checkFile(makeFileRules(doc, {"shared", tmp.file("none")}, {}), shared + "/f", &file),
            FileVerdict::kOutside);
  FileRules all = makeFileRules(doc, {"/"}, {doc + "/key"});
  EXPECT_EQ(checkFile(all, shared + "/f", &file), FileVerdict::kOk);
  // "/" as a root covers every path, yet a protected file is still refused.
  EXPECT_EQ(checkFile(all, doc + "/key", &file), FileVerdict::kProtected);
  // Leaves the temporary directory before it is removed.
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
