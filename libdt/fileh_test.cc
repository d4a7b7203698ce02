#include "libdt/fileh.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbase/testsupport_files.h"
#include "log/log.h"

namespace {

// Steps of the backup sequence and the paths synced to disk, in order.
std::vector<std::string> events;
bool recording = false;

void recordStep(const char* step) {
  if (recording) events.push_back(std::string("step:") + step);
}

}  // namespace

// Watches which files and directories are forced to disk; the real fsync
// does the work.
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  if (recording) {
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    events.push_back("fsync:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
  }
  return real(fd);
}

namespace {

class FileHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filehtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::filesystem::canonical(tmpl).string();
    logFile_ = dir_ + "/log";
    Log::setLogFile(logFile_.c_str());
    Log::setLevel(8, 1);
    Log::setLevel(9, 1);
    events.clear();
    file_ = dir_ + "/COMMANDS";
    backup_ = file_ + ".tool";
  }
  void TearDown() override {
    Log::setLevel(8, 0);
    Log::setLevel(9, 0);
    recording = false;
    setFileHStepHook(nullptr);
    std::filesystem::remove_all(dir_);
  }
  bool logged(const std::string& text) {
    return testsupport::readFile(logFile_).find(text) != std::string::npos;
  }

  std::vector<std::string> readLines(const std::string& data) {
    testsupport::writeFile(file_, data);
    FileH f(file_, "tool");
    EXPECT_EQ(f.openFile(2, 0), 1);
    std::vector<std::string> lines;
    String line;
    int rc;
    while ((rc = f.readNextLine(line)) == 1) lines.push_back(line);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(f.readNextLine(line), 0);
    return lines;
  }

  std::string dir_, logFile_, file_, backup_;
};

using Lines = std::vector<std::string>;

TEST_F(FileHTest, ReadNextLineCutsAtCrOrLf) {
  std::string big(200000, 'b');
  std::string nul("a\0b", 3);
  struct Case {
    std::string data;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a\nb\r\nc", {"a", "b", "c"}},
      {"\n\n", {"", ""}},
      {"x\ry\nz\n", {"x", "z"}},
      {"CR\rONLY\rENDS\r", {"CR"}},
      {nul + "\n" + nul, {nul, nul}},
      {std::string(65535, 'a') + "\nz", {std::string(65535, 'a'), "z"}},
      {std::string(65536, 'a') + "\r\nz", {std::string(65536, 'a'), "z"}},
      // The last line ends exactly at the end of a piece.
      {std::string(65535, 'a'), {std::string(65535, 'a')}},
      {std::string(131070, 'a'), {std::string(131070, 'a')}},
      // What follows a CR up to the LF is no line of its own, however long.
      {"0123456789\r" + big + "\nnext\n", {"0123456789", "next"}},
      {big + "\r" + big + "\nnext", {big, "next"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readLines(c.data), c.lines) << c.data.substr(0, 40);
  }
}

TEST_F(FileHTest, ReadErrorIsMinusOne) {
  FileH f(dir_, "tool");  // a directory opens but cannot be read
  ASSERT_EQ(f.openFile(1, 0), 1);
  String line = "x";
  EXPECT_EQ(f.readNextLine(line), -1);
  EXPECT_EQ(line, "");
  EXPECT_TRUE(logged("read from file <" + dir_ + "> to errno= "));
}

TEST_F(FileHTest, OpenTypesAndMessages) {
  FileH f(file_, "tool");
  EXPECT_EQ(f.openFile(13, 0), 0);
  EXPECT_TRUE(logged("wrong type: 13"));
  EXPECT_EQ(f.openFile(0, 0), 0);
  EXPECT_EQ(f.openFile(2, 0), 0);  // missing file
  EXPECT_TRUE(logged("cannot open file " + file_ + ": errno=No such file or directory"));
  EXPECT_EQ(f.writeLineToFile("x"), 0);
  EXPECT_TRUE(logged("can't write line 'x' to file '" + file_ +
                     "'\n    because the file isn't open for writing."));
  EXPECT_EQ(f.writeToFile("y"), 0);

  ASSERT_EQ(f.openFile(4, 0), 1);
  EXPECT_EQ(f.openFile(2, 0), 1);  // already open: only the type changes
  EXPECT_TRUE(logged("file '" + file_ + "' is allready open"));
  ASSERT_EQ(f.openFile(4, 0), 1);
  EXPECT_EQ(f.writeToFile("no line end "), 1);
  EXPECT_EQ(f.writeLineToFile("line"), 1);
  EXPECT_EQ(f.closeFile(), 1);
  EXPECT_EQ(testsupport::readFile(file_), "no line end line\n");
  EXPECT_EQ(f.closeFile(), 1);
  EXPECT_TRUE(logged("file '" + file_ + "' is already closed"));

  // Every open type gives the stream its mode.
  testsupport::writeFile(file_, "abc");
  for (int type = 1; type <= 12; ++type) {
    FileH g(file_, "tool");
    EXPECT_EQ(g.openFile(type, 1), 1) << type;
    EXPECT_EQ(g.closeFile(), 1) << type;
  }
  EXPECT_EQ(testsupport::readFile(file_), "");  // the last "w+b" truncated it
}

TEST_F(FileHTest, CloseReportsAFailedFlushAndForgetsTheStream) {
  FileH f("/dev/full", "tool");
  ASSERT_EQ(f.openFile(3, 0), 1);
  EXPECT_EQ(f.writeLineToFile("lost"), 1);  // still in the stream's buffer
  EXPECT_EQ(f.closeFile(), 0);
  EXPECT_TRUE(logged("can't fflush file /dev/full; the call of function fflush() failed:"));
  EXPECT_EQ(f.closeFile(), 1);
}

TEST_F(FileHTest, WrittenFilesAreSyncedOnClose) {
  // Append, and read-and-append (which COMMANDS is opened with for direct
  // writes), both reach the disk before the close succeeds.
  for (int type : {6, 9}) {
    FileH f(file_, "tool");
    ASSERT_EQ(f.openFile(type, 0), 1);
    ASSERT_EQ(f.writeLineToFile("x"), 1);
    events.clear();
    recording = true;
    ASSERT_EQ(f.closeFile(), 1);
    recording = false;
    EXPECT_EQ(events, Lines{"fsync:" + file_}) << type;
  }
  FileH reader(file_, "tool");
  ASSERT_EQ(reader.openFile(2, 0), 1);
  events.clear();
  recording = true;
  ASSERT_EQ(reader.closeFile(), 1);
  EXPECT_EQ(events, Lines{});
}

TEST_F(FileHTest, BackupKeepsTheOldContentsOncePerObject) {
  testsupport::writeFile(file_, "OLD 1\n");
  FileH f(file_, "tool");
  setFileHStepHook(recordStep);
  recording = true;
  ASSERT_EQ(f.makeBackupCopy(), 1);
  // The backup is a synced copy renamed into place, its directory entry on
  // disk before the backup counts as made; the file itself is never moved.
  EXPECT_EQ(events, (Lines{"step:backup:copy", "fsync:" + backup_ + ".tmp", "step:backup:copied",
                           "step:backup:renamed", "fsync:" + dir_, "step:backup:done"}));
  EXPECT_EQ(testsupport::readFile(backup_), "OLD 1\n");
  EXPECT_EQ(testsupport::readFile(file_), "OLD 1\n");

  testsupport::writeFile(backup_, "CHANGED\n");
  EXPECT_EQ(f.makeBackupCopy(), 1);
  EXPECT_TRUE(logged(file_ + " is allready copied"));
  EXPECT_EQ(testsupport::readFile(file_), "OLD 1\n");

  // A new object takes a leftover backup as the reference.
  FileH g(file_, "tool");
  ASSERT_EQ(g.makeBackupCopy(), 1);
  EXPECT_EQ(testsupport::readFile(file_), "CHANGED\n");
  EXPECT_EQ(testsupport::readFile(backup_), "CHANGED\n");

  ASSERT_EQ(g.openFile(6, 0), 1);
  FileH h(file_, "tool");
  EXPECT_EQ(g.makeBackupCopy(), 1);  // already made
  ASSERT_EQ(h.openFile(2, 0), 1);
  EXPECT_EQ(h.makeBackupCopy(), 0);
  EXPECT_TRUE(logged("File '" + file_ + "' is allready open, close it first"));
}

TEST_F(FileHTest, AFileWithABackupIsOnlyEverOldOrNew) {
  testsupport::writeFile(file_, "OLD 1\nOLD 2\n");
  // A rewrite goes to a temporary file; the file keeps its old contents
  // until the synced rewrite is renamed over it on close.
  {
    FileH f(file_, "tool");
    ASSERT_EQ(f.makeBackupCopy(), 1);
    ASSERT_EQ(f.openFile(4, 0), 1);
    ASSERT_EQ(f.writeLineToFile("NEW 1"), 1);
    ASSERT_EQ(f.writeToFile(std::string(200000, 'x')), 1);
    EXPECT_EQ(testsupport::readFile(file_), "OLD 1\nOLD 2\n");
    events.clear();
    setFileHStepHook(recordStep);
    recording = true;
    ASSERT_EQ(f.closeFile(), 1);
    recording = false;
    EXPECT_EQ(events, (Lines{"step:close:flush", "step:close:fsync", "fsync:" + backup_ + ".new",
                             "step:close:rename", "fsync:" + dir_, "step:close:done"}));
    EXPECT_EQ(testsupport::readFile(file_), "NEW 1\n" + std::string(200000, 'x'));
    EXPECT_FALSE(testsupport::fileExists(backup_ + ".new"));
    EXPECT_EQ(testsupport::readFile(backup_), "OLD 1\nOLD 2\n");
  }
  // Appended lines stay out of the file until the close writes them all at
  // once.
  {
    testsupport::writeFile(file_, "OLD 1\n");
    FileH f(file_, "other");
    ASSERT_EQ(f.makeBackupCopy(), 1);
    ASSERT_EQ(f.openFile(6, 0), 1);
    ASSERT_EQ(f.writeLineToFile("DOCID 1"), 1);
    ASSERT_EQ(f.writeLineToFile("DOCID 2"), 1);
    EXPECT_EQ(testsupport::readFile(file_), "OLD 1\n");
    ASSERT_EQ(f.closeFile(), 1);
    EXPECT_EQ(testsupport::readFile(file_), "OLD 1\nDOCID 1\nDOCID 2\n");
  }
  // A rewrite that cannot be completed leaves the old file and no
  // temporary file.
  {
    testsupport::writeFile(file_, "OLD\n");
    FileH f(file_, "third");
    ASSERT_EQ(f.makeBackupCopy(), 1);
    ASSERT_EQ(f.openFile(4, 0), 1);
    ASSERT_EQ(f.writeLineToFile("NEW"), 1);
    unlink(file_.c_str());
    ASSERT_EQ(mkdir(file_.c_str(), 0755), 0);  // a directory the rename cannot replace
    EXPECT_EQ(f.closeFile(), 0);
    EXPECT_TRUE(logged("can't rename file ; the call of function rename('" + file_ +
                       ".third.new','" + file_ + "') failed:"));
    EXPECT_FALSE(testsupport::fileExists(file_ + ".third.new"));
    rmdir(file_.c_str());
  }
}

TEST_F(FileHTest, BackupFailuresLoseNothing) {
  FileH missing(file_, "tool");
  EXPECT_EQ(missing.makeBackupCopy(), 0);
  EXPECT_TRUE(logged("can't rename file ; the call of function rename('" + file_ + "','" + backup_ +
                     "') failed:"));

  // A directory where the backup belongs is not a backup.
  testsupport::writeFile(file_, "KEEP\n");
  ASSERT_EQ(mkdir(backup_.c_str(), 0755), 0);
  FileH f(file_, "tool");
  EXPECT_EQ(f.makeBackupCopy(), 0);
  EXPECT_EQ(testsupport::readFile(file_), "KEEP\n");
  FileH g(file_, "tool");
  EXPECT_EQ(g.recoverFromBackup(), 0);
  EXPECT_EQ(testsupport::readFile(file_), "KEEP\n");
}

TEST_F(FileHTest, RecoveryRestoresALeftoverBackup) {
  testsupport::writeFile(file_, "OLD\n");
  FileH none(file_, "tool");
  EXPECT_EQ(none.recoverFromBackup(), 1);
  EXPECT_TRUE(logged("backup doesn't exist, no need for recovery"));
  EXPECT_EQ(none.recoverFromBackup(), 1);
  EXPECT_TRUE(logged(file_ + " is allready recovered"));
  EXPECT_EQ(testsupport::readFile(file_), "OLD\n");

  // A run that died half-way through its write left a torn file.
  testsupport::writeFile(backup_, "WHOLE 1\nWHOLE 2\n");
  testsupport::writeFile(file_, "WHOLE 1\nWHO");
  FileH f(file_, "tool");
  setFileHStepHook(recordStep);
  recording = true;
  ASSERT_EQ(f.recoverFromBackup(), 1);
  EXPECT_EQ(events, (Lines{"step:recover:copy", "fsync:" + backup_ + ".tmp", "step:recover:copied",
                           "step:recover:renamed", "fsync:" + dir_, "step:recover:done"}));
  EXPECT_EQ(testsupport::readFile(file_), "WHOLE 1\nWHOLE 2\n");
  EXPECT_TRUE(logged(file_ + " is now recovered from " + backup_));
  // The restored backup stays the reference: no second copy.
  testsupport::writeFile(backup_, "OTHER\n");
  EXPECT_EQ(f.makeBackupCopy(), 1);
  EXPECT_EQ(testsupport::readFile(backup_), "OTHER\n");
  EXPECT_EQ(testsupport::readFile(file_), "WHOLE 1\nWHOLE 2\n");

  // The file itself may be gone.
  unlink(file_.c_str());
  FileH g(file_, "tool");
  ASSERT_EQ(g.recoverFromBackup(), 1);
  EXPECT_EQ(testsupport::readFile(file_), "OTHER\n");
  EXPECT_FALSE(testsupport::fileExists(file_ + ".other"));
}

TEST_F(FileHTest, ReplaceAppendingIsOnDiskBeforeTheFileTakesIt) {
  // A leftover backup was restored; it is removed, on disk, before the
  // file changes, so it can never be restored over the new file.
  testsupport::writeFile(backup_, "OLD 1\nLAST");
  testsupport::writeFile(file_, "OLD");
  FileH f(file_, "tool");
  ASSERT_EQ(f.recoverFromBackup(), 1);
  ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
  int fd = open(file_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
  setFileHStepHook(recordStep);
  events.clear();
  recording = true;
  ASSERT_EQ(f.dropRestoredBackup(), 1);
  ASSERT_EQ(f.replaceAppending(fd, "NEW 1\n"), 1);
  recording = false;
  EXPECT_EQ(events, (Lines{"step:backup:drop", "fsync:" + dir_, "step:replace:open",
                           "step:replace:copy", "step:replace:write", "step:replace:fsync",
                           "fsync:" + backup_ + ".new", "step:replace:rename",
                           "step:replace:renamed", "fsync:" + dir_, "step:replace:done"}));
  // The last line got its line end; the mode is the old file's; the
  // reader's place in the old file is where it was.
  EXPECT_EQ(testsupport::readFile(file_), "OLD 1\nLAST\nNEW 1\n");
  struct stat status;
  ASSERT_EQ(stat(file_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  EXPECT_FALSE(testsupport::fileExists(backup_));
  EXPECT_FALSE(testsupport::fileExists(backup_ + ".new"));
  events.clear();
  recording = true;
  EXPECT_EQ(f.dropRestoredBackup(), 1);  // nothing left to remove
  recording = false;
  EXPECT_TRUE(events.empty());
  close(fd);

  // A replace that cannot be completed leaves the file and no temporary
  // file.
  fd = open(file_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  unlink(file_.c_str());
  ASSERT_EQ(mkdir(file_.c_str(), 0755), 0);  // a directory the rename cannot replace
  EXPECT_EQ(f.replaceAppending(fd, "NEW 2\n"), 0);
  EXPECT_TRUE(logged("can't replace file '" + file_ + "' by '" + backup_ +
                     ".new'; the call of function rename() failed:"));
  EXPECT_FALSE(testsupport::fileExists(backup_ + ".new"));
  close(fd);
  rmdir(file_.c_str());
}

TEST_F(FileHTest, Equality) {
  FileH a(file_, "tool"), b(file_, "tool"), c(file_, "other");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == String(file_));
  EXPECT_FALSE(a == String(file_ + "x"));
  testsupport::writeFile(file_, "x");
  ASSERT_EQ(a.openFile(2, 0), 1);
  EXPECT_FALSE(a == b);
}

}  // namespace
