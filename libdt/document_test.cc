/*
 * Checks Document on real files in a fresh mkdtemp directory per test, with the log kept in a file
 * beside that directory so logged() can search it. The tests cover opening and restoring COMMANDS,
 * the forwarding of Commands operations, shared file handles and buffered protocol lines. They
 * also cover what is and is not written on destruction and by repeated closeAll calls, and failed
 * writes on a read-only or full tmpfs. The mount tests run in a forked child with its own mount
 * namespace; the switched-off protocol case runs in a re-executed copy of the program.
 */
#include "libdt/document.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "libbase/testsupport_files.h"
#include "log/log.h"

namespace {

// Counts newlines, so a last line without one is not counted.
int lineCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/documenttestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The log lives beside dir_, not in it, so it never shows up among the document's files, and
    // TearDown removes it separately.
    Log::setLogFile((dir_ + ".log").c_str());
    commands_ = dir_ + "/COMMANDS";
    backup_ = commands_ + ".tool";
    protocol_ = dir_ + "/KWprotocol";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unlink((dir_ + ".log").c_str());
  }
  bool logged(const std::string& text) {
    return testsupport::readFile(dir_ + ".log").find(text) != std::string::npos;
  }
  std::string dir_, commands_, backup_, protocol_;
};

// Three stages on one directory: no COMMANDS, then only another tool type's backup, then a real
// COMMANDS.
TEST_F(DocumentTest, ReadPermission) {
  {
    Document d(dir_, "tool", 1);
    EXPECT_EQ(d.hasReadPermission(), 0);
    // Only the message prefix is checked, not the errno text.
    EXPECT_TRUE(logged("cannot open file " + commands_ + ": errno="));
  }
  // Only another tool type's backup: nothing to restore from.
  testsupport::writeFile(commands_ + ".other", "A 1\n");
  {
    Document d(dir_, "tool", 1);
    EXPECT_EQ(d.hasReadPermission(), 0);
    EXPECT_FALSE(testsupport::fileExists(commands_));
  }
  testsupport::writeFile(commands_, "A 1\n");
  Document d(dir_, "tool", 1);
  EXPECT_EQ(d.hasReadPermission(), 1);
  // The single-result form returns the value after the key: "A 1" gives "1".
  EXPECT_EQ(d.getValueForFromCommands("A"), "1");
}

TEST_F(DocumentTest, ReadPermissionRestoresAMissingCommandsFromItsBackup) {
  // A run killed between moving COMMANDS to its backup and copying it back.
  testsupport::writeFile(backup_, "A 1\nB 2\n");
  Document d(dir_, "tool", 1);
  // The backup is copied back byte for byte and then read like any COMMANDS.
  EXPECT_EQ(d.hasReadPermission(), 1);
  EXPECT_EQ(testsupport::readFile(commands_), "A 1\nB 2\n");
  EXPECT_EQ(d.findKeyInCommands("B"), 1);
}

TEST_F(DocumentTest, ForwardedOperations) {
  testsupport::writeFile(commands_, "DOCID a\nNAME n\nDOCID b\n");
  Document d(dir_, "tool", 1);
  String value;
  // There are two DOCID statements: the count is 2 and value holds the last one, b.
  EXPECT_EQ(d.getValueForFromCommands("DOCID", value), 2);
  EXPECT_EQ(value, "b");
  List<String> values;
  EXPECT_EQ(d.getValueForFromCommands("DOCID", values), 2);
  char** array = nullptr;
  // This form hands back malloc'd strings in a malloc'd array, and the caller frees both.
  EXPECT_EQ(d.getValueForFromCommands("NAME", &array), 1);
  EXPECT_STREQ(array[0], "n");
  free(array[0]);
  free(array);
  // The lines form returns whole lines, key and value together, in an array ended by a null
  // pointer that the loop below relies on.
  EXPECT_EQ(d.getValueForFromCommands(&array), 3);
  EXPECT_STREQ(array[2], "DOCID b");
  for (char** p = array; *p; ++p) free(*p);
  free(array);
  List<CommandsEntries> all;
  EXPECT_EQ(d.getAllValuesFromCommands(all), 1);
  EXPECT_EQ(all.count(), 3u);
  EXPECT_EQ(d.findKeyInCommands("NAME"), 1);

  List<CommandsEntries> del;
  del.put(CommandsEntries("DOCID", "a"));
  EXPECT_EQ(d.deleteFromCommands1(del), 1);
  EXPECT_EQ(d.deleteFromCommands2(CommandsEntries("DOCID", "b")), 1);
  // No NAME statement has the value x, so nothing is deleted and 0 comes back.
  EXPECT_EQ(d.deleteFromCommands3("NAME", "x"), 0);
  EXPECT_EQ(d.appendToCommands("DOCID c"), 1);
  EXPECT_EQ(d.integrateChanges(), 1);
  // After integrateChanges, the getters see the deletions and the append: c is the only DOCID
  // left.
  EXPECT_EQ(d.getValueForFromCommands("DOCID"), "c");
  EXPECT_EQ(d.closeCommands(), 1);
  // A rewrite writes every remaining statement as key, tab, value, unlike the pure append in the
  // next test.
  EXPECT_EQ(testsupport::readFile(commands_), "NAME\tn\nDOCID\tc\n");
}

TEST_F(DocumentTest, AppendedStatementsFollowTheOldLines) {
  // A CRLF line and a doubled space check that an append leaves the old bytes as they are.
  testsupport::writeFile(commands_, "A 1\r\nB  2\n");
  Document d(dir_, "tool", 1);
  EXPECT_EQ(d.hasReadPermission(), 1);
  EXPECT_EQ(d.findKeyInCommands("A"), 1);
  EXPECT_EQ(d.appendToCommands("DOCID x"), 1);
  EXPECT_EQ(d.appendToCommands("DOCID y"), 1);
  EXPECT_EQ(d.closeCommands(), 1);
  // Only appends were made: the old lines keep their bytes and the new ones follow as given.
  EXPECT_EQ(testsupport::readFile(commands_), "A 1\r\nB  2\nDOCID x\nDOCID y\n");
  EXPECT_FALSE(testsupport::fileExists(backup_));
  EXPECT_EQ(d.closeAll(), 1);
  // closeAll after closeCommands writes nothing further: there are still four lines.
  EXPECT_EQ(lineCount(testsupport::readFile(commands_)), 4);
}

TEST_F(DocumentTest, FileHandlesAreSharedByNameAndClosedByCloseAll) {
  Document d(dir_, "tool", 0);
  FileH* a = d.getfileHPtr(dir_ + "/a");
  FileH* b = d.getFileH((dir_ + "/b").c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Asking again by the same name gives the same handle.
  EXPECT_EQ(d.getfileHPtr(dir_ + "/a"), a);
  EXPECT_EQ(d.getFileH(nullptr), nullptr);
  ASSERT_EQ(a->openFile(3, 0), 1);
  ASSERT_EQ(b->openFile(4, 0), 1);
  ASSERT_EQ(a->writeLineToFile("in a"), 1);
  ASSERT_EQ(b->writeToFile("in b"), 1);
  EXPECT_EQ(d.closeAll(), 1);
  EXPECT_EQ(testsupport::readFile(dir_ + "/a"), "in a\n");
  EXPECT_EQ(testsupport::readFile(dir_ + "/b"), "in b");
  // closeAll closed the handle, so a later write fails.
  EXPECT_EQ(a->writeToFile("closed"), 0);
  EXPECT_FALSE(testsupport::fileExists(commands_));  // nothing to write: COMMANDS untouched
}

TEST_F(DocumentTest, ProtocolLinesAreWrittenByCloseAll) {
  testsupport::writeFile(commands_, "A 1\n");
  // The type shows up in each protocol line as [stowage].
  Document d(dir_, "stowage", 1);
  EXPECT_EQ(d.appendToProtocol("one"), 1);
  EXPECT_EQ(d.appendToProtocol("two"), 1);
  // Protocol lines stay in memory until a close writes them.
  EXPECT_FALSE(testsupport::fileExists(protocol_));
  EXPECT_EQ(d.closeAll(), 1);
  std::string text = testsupport::readFile(protocol_);
  EXPECT_EQ(lineCount(text), 2);
  EXPECT_NE(text.find(" [stowage] one\n"), std::string::npos);

  // This document is built without a protocol: append and close report 1, and the file written
  // above is unchanged.
  Document quiet(dir_, "stowage", 0);
  EXPECT_EQ(quiet.appendToProtocol("nowhere"), 1);
  EXPECT_EQ(quiet.closeProtocol(), 1);
  EXPECT_EQ(testsupport::readFile(protocol_), text);
}

TEST_F(DocumentTest, DestroyingWithoutCloseWritesNothing) {
  testsupport::writeFile(commands_, "A 1\n");
  {
    Document d(dir_, "tool", 1);
    EXPECT_EQ(d.findKeyInCommands("A"), 1);
    EXPECT_EQ(d.appendToCommands("DOCID x"), 1);
    EXPECT_EQ(d.appendToProtocol("line"), 1);
  }
  // The destructor dropped the appended statement and protocol line, and made no backup.
  EXPECT_EQ(testsupport::readFile(commands_), "A 1\n");
  EXPECT_FALSE(testsupport::fileExists(protocol_));
  EXPECT_FALSE(testsupport::fileExists(backup_));
}

TEST_F(DocumentTest, CloseAllRunsEveryStepAfterAFailedCloseCommands) {
  testsupport::writeFile(commands_, "A 1\n");
  // A directory where the backup file would go makes the COMMANDS write fail.
  ASSERT_EQ(mkdir(backup_.c_str(), 0755), 0);  // no backup can be made
  Document d(dir_, "tool", 1);
  FileH* other = d.getfileHPtr(dir_ + "/other");
  ASSERT_EQ(other->openFile(3, 0), 1);
  ASSERT_EQ(other->writeLineToFile("data"), 1);
  EXPECT_EQ(d.appendToCommands("DOCID x"), 1);
  EXPECT_EQ(d.appendToProtocol("ERROR: something"), 1);
  EXPECT_EQ(d.closeCommands(), 0);
  // closeAll still writes the protocol and the other handle after closeCommands fails, but reports
  // 0.
  EXPECT_EQ(d.closeAll(), 0);
  EXPECT_EQ(testsupport::readFile(commands_), "A 1\n");
  EXPECT_EQ(lineCount(testsupport::readFile(protocol_)), 1);
  EXPECT_EQ(testsupport::readFile(dir_ + "/other"), "data\n");
  // The statements were never handed to the writer: a later close writes them.
  ASSERT_EQ(rmdir(backup_.c_str()), 0);
  // The second closeAll adds the statement and does not write the protocol line again.
  EXPECT_EQ(d.closeAll(), 1);
  EXPECT_EQ(testsupport::readFile(commands_), "A 1\nDOCID x\n");
  EXPECT_EQ(lineCount(testsupport::readFile(protocol_)), 1);
}

// Runs `body` in a child process with a private mount namespace in which
// `dir` is a fresh tmpfs mounted with `options`. The child's status: 0 pass,
// 77 the mount was not possible here, anything else a failure (reported on
// standard error).
int withTmpfs(const std::string& dir, const char* options, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    // First try a mount namespace alone, which needs privilege.
    if (unshare(CLONE_NEWNS) != 0) {
      // Not privileged: a user namespace of our own may still mount tmpfs.
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
      // Map root inside the new user namespace to the caller's own ids, one id each.
      std::string map = "0 " + std::to_string(uid) + " 1";
      std::string gmap = "0 " + std::to_string(gid) + " 1";
      // Linux requires setgroups to be denied before an unprivileged process may write gid_map.
      testsupport::writeFile("/proc/self/setgroups", "deny");
      testsupport::writeFile("/proc/self/uid_map", map);
      testsupport::writeFile("/proc/self/gid_map", gmap);
    }
    // Make every mount private so the tmpfs below stays out of the parent's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) _exit(77);
    Log::setLogFile("/dev/null");
    // _exit passes body's result as the exit status and skips the exit handlers the test program
    // registered.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal maps to 128 plus the signal number, so SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gtest assertions in the forked child would not reach the parent's test result, so each check
// prints to standard error and makes the body return 1.
#define CHILD_CHECK(cond)                                                      \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                \
    }                                                                          \
  } while (0)

TEST_F(DocumentTest, ReadOnlyDirectoryLosesNothing) {
  std::string mnt = dir_ + "/mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  int rc = withTmpfs(mnt, "size=1m", [&] {
    std::string commands = mnt + "/COMMANDS";
    testsupport::writeFile(commands, "A 1\nB 2\n");
    // Permission bits do not stop root; a read-only mount stops everyone.
    if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 77;
    Document d(mnt, "tool", 1);
    CHILD_CHECK(d.hasReadPermission() == 1);
    CHILD_CHECK(d.getValueForFromCommands("B") == "2");
    CHILD_CHECK(d.appendToCommands("DOCID x") == 1);
    CHILD_CHECK(d.appendToProtocol("line") == 1);
    // The append cannot be written: COMMANDS keeps its two lines, and neither a backup nor a
    // protocol file appears.
    CHILD_CHECK(d.closeCommands() == 0);
    CHILD_CHECK(d.closeAll() == 0);
    CHILD_CHECK(testsupport::readFile(commands) == "A 1\nB 2\n");
    CHILD_CHECK(!testsupport::fileExists(commands + ".tool"));
    CHILD_CHECK(!testsupport::fileExists(mnt + "/KWprotocol"));
    return 0;
  });
  // Status 77 from the child means the mount could not be made.
  if (rc == 77) GTEST_SKIP() << "cannot mount a private tmpfs here (no mount namespace)";
  EXPECT_EQ(rc, 0);
}

TEST_F(DocumentTest, FullDiskLosesNothing) {
  std::string mnt = dir_ + "/mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  int rc = withTmpfs(mnt, "size=64k", [&] {
    std::string commands = mnt + "/COMMANDS";
    std::string old;
    for (int i = 0; i < 100; ++i) old += "KEY" + std::to_string(i) + " value\n";
    testsupport::writeFile(commands, old);
    // Fill the rest of the file system.
    std::string filler = mnt + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    CHILD_CHECK(fd >= 0);
    // Write zero blocks until the file system refuses, and require that it refused for lack of
    // space.
    char block[512] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    CHILD_CHECK(errno == ENOSPC);
    close(fd);

    Document d(mnt, "tool", 1);
    // Reading needs no space, so the document can still be read on a full disk.
    CHILD_CHECK(d.hasReadPermission() == 1);
    CHILD_CHECK(d.findKeyInCommands("KEY99") == 1);
    CHILD_CHECK(d.appendToCommands("DOCID x") == 1);
    CHILD_CHECK(d.appendToProtocol("line") == 1);
    CHILD_CHECK(d.closeCommands() == 0);
    CHILD_CHECK(d.closeAll() == 0);
    // The failed replace was undone: COMMANDS whole, no backup, no
    // temporary file.
    CHILD_CHECK(testsupport::readFile(commands) == old);
    CHILD_CHECK(!testsupport::fileExists(commands + ".tool"));
    CHILD_CHECK(!testsupport::fileExists(commands + ".tool.new"));
    {
      // A separate document reads all 100 statements, so the failed write left COMMANDS readable.
      Document fresh(mnt, "tool", 0);
      List<CommandsEntries> all;
      CHILD_CHECK(fresh.getAllValuesFromCommands(all) == 1 && all.count() == 100);
    }
    // With room again, the same document writes its statements.
    CHILD_CHECK(unlink(filler.c_str()) == 0);
    // Once there is room, the same document writes the pending statement on its next closeAll.
    CHILD_CHECK(d.closeAll() == 1);
    CHILD_CHECK(testsupport::readFile(commands) == old + "DOCID x\n");
    CHILD_CHECK(!testsupport::fileExists(commands + ".tool"));
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "cannot mount a small tmpfs here (no mount namespace)";
  EXPECT_EQ(rc, 0);
}

// KW_PROTOCOL is read once per process, when the first document with a
// protocol is built; this process has built many, so the switched-off case
// runs in a fresh copy of the test program.
TEST_F(DocumentTest, ProtocolSwitchedOffCollectsNothing) {
  testsupport::writeFile(commands_, "A 1\n");
  pid_t pid = fork();
  if (pid == 0) {
    // These are set only in the child, so the parent keeps its own environment.
    setenv("KW_PROTOCOL", "off", 1);
    setenv("DOCUMENT_TEST_DIR", dir_.c_str(), 1);
    // Re-runs this binary with a filter that selects only the fresh-process test.
    execl("/proc/self/exe", "dt_document_test", "--gtest_filter=DocumentInFreshProcess.*",
          static_cast<char*>(nullptr));
    // Reached only when exec fails.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // There is no protocol file, yet the statement appended in the child reached COMMANDS.
  EXPECT_FALSE(testsupport::fileExists(protocol_));
  EXPECT_EQ(testsupport::readFile(commands_), "A 1\nDOCID x\n");
}

TEST(DocumentInFreshProcess, ProtocolOff) {
  const char* dir = getenv("DOCUMENT_TEST_DIR");
  // Without the variable this is an ordinary run, so the test skips.
  if (!dir) GTEST_SKIP() << "runs only as the child of ProtocolSwitchedOffCollectsNothing";
  Document d(dir, "tool", 1);
  EXPECT_EQ(d.appendToProtocol("line"), 1);
  EXPECT_EQ(d.appendToCommands("DOCID x"), 1);
  EXPECT_EQ(d.closeAll(), 1);
}

}  // namespace
