/*
 * Tests the Commands class, which reads a COMMANDS file of key/value statements, answers lookups,
 * marks deletions, buffers new lines and writes the result back. Each test gets a fresh temporary
 * directory and its own log file, and both are removed afterwards. Reading happens on the first
 * lookup. Deletions stay marked until integrateChanges or writeBuffer. A write that only adds
 * lines appends them as they are, while a write after deletions rewrites every kept statement as
 * key, tab, value. The limits are process-wide, so each test that changes them saves and restores
 * them.
 */
#include "libdt/commands.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libbase/testsupport_files.h"
#include "log/log.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reduces entries to key/value pairs, so EXPECT_EQ compares order and content and ignores the
// deleted flag.
Pairs pairsOf(const List<CommandsEntries>& list) {
  Pairs out;
  for (const CommandsEntries& e : list) out.emplace_back(e.key, e.value);
  return out;
}

// Every test works in its own mkdtemp directory, so the COMMANDS file, its backups and the log
// never collide between tests.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/commandstestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The log sits next to the work directory, not inside it, and is named after it. TearDown
    // removes it separately after remove_all.
    logFile_ = dir_ + "/../" + std::filesystem::path(dir_).filename().string() + ".log";
    Log::setLogFile(logFile_.c_str());
    // Logging is raised so that the messages checked with logged() reach the file. TearDown undoes
    // this with setLevel(9, 0).
    Log::setLevel(9, 1);
    file_ = dir_ + "/COMMANDS";
    // The backup name is the file name plus a dot and the type given to Commands, here "tool".
    backup_ = file_ + ".tool";
  }
  void TearDown() override {
    Log::setLevel(9, 0);
    std::filesystem::remove_all(dir_);
    unlink(logFile_.c_str());
  }
  // A substring search over the whole log, so it matches a message written anywhere during the
  // test.
  bool logged(const std::string& text) {
    return testsupport::readFile(logFile_).find(text) != std::string::npos;
  }

  // Writes the bytes as the COMMANDS file and reads them with a fresh object, which must succeed.
  // The statements come back as pairs in file order.
  Pairs readFile(const std::string& data) {
    testsupport::writeFile(file_, data);
    Commands c(dir_, "tool");
    List<CommandsEntries> all;
    EXPECT_EQ(c.readAll(all), 1);
    return pairsOf(all);
  }

  std::string dir_, logFile_, file_, backup_;
};

struct ReadCase {
  std::string data;
  Pairs entries;
};

// Worked rules from these cases. Leading blanks stay in the key ("  KEY"). Blanks and tabs between
// key and value are dropped, but trailing ones are kept. A line of only blanks becomes a key with
// an empty value, and only truly empty lines are skipped. A lone CR cuts the rest of its line, so
// "A 1\rB 2\rC 3\r" without any LF yields just A 1. NUL and high bytes pass through unchanged.
std::vector<ReadCase> readCases() {
  // Built with an explicit length so that the embedded NUL bytes survive.
  std::string nul("N\0L v\0al", 8);
  return {
      {"", {}},
      {"\n\r\n\n", {}},
      {"KEY value with  blanks  \n", {{"KEY", "value with  blanks  "}}},
      {"KEY\t\t value\nKEY\nKEY \n", {{"KEY", "value"}, {"KEY", ""}, {"KEY", ""}}},
      {"  KEY value\n \t \n", {{"  KEY", "value"}, {" \t ", ""}}},
      {"KEY value\r\nKEY value\nKEY val\rue\n",
       {{"KEY", "value"}, {"KEY", "value"}, {"KEY", "val"}}},
      {"A 1\nB 2", {{"A", "1"}, {"B", "2"}}},
      {"A 1\rB 2\rC 3\r", {{"A", "1"}}},
      {nul + "\n", {{std::string("N\0L", 3), std::string("v\0al", 4)}}},
      {"\xff\xfe\x01 \x80\x81\n", {{"\xff\xfe\x01", "\x80\x81"}}},
  };
}

// A read-only stream over `data` (fmemopen wants at least one byte).
FILE* memoryStream(const std::string& data) {
  // A one-byte scratch buffer opened "w+" gives a stream that is empty from the start, so the
  // first read hits end of file.
  static char none[1];
  return data.empty() ? fmemopen(none, 1, "w+")
                      : fmemopen(const_cast<char*>(data.data()), data.size(), "r");
}

TEST_F(CommandsTest, ReadsStatementsInFileOrder) {
  for (const ReadCase& c : readCases()) EXPECT_EQ(readFile(c.data), c.entries) << c.data;
}

// The stream seam reads through the file's code: the same statements for
// the same bytes, and the same limits (without a size to check up front,
// the byte limit holds for what is read).
TEST_F(CommandsTest, ReadsAStreamLikeTheFile) {
  // The same cases through readFrom must give the same pairs as through the file.
  for (const ReadCase& c : readCases()) {
    FILE* stream = memoryStream(c.data);
    ASSERT_NE(stream, nullptr);
    Commands commands(dir_, "tool");
    List<CommandsEntries> all;
    EXPECT_EQ(commands.readFrom(stream, all), 1) << c.data;
    EXPECT_EQ(pairsOf(all), c.entries) << c.data;
    fclose(stream);
  }
  // Reading from a stream never creates the COMMANDS file.
  EXPECT_FALSE(testsupport::fileExists(file_));

  CommandsLimits saved = Commands::limits();
  // The first field is the byte limit and the second the statement limit. Without a size known up
  // front, the stream's fault text names only the limit, not the actual byte count.
  Commands::setLimits({64, 3});
  struct {
    std::string data;
    int result;
    const char* why;
  } limited[] = {
      {"A 1\nB 2\nC 3\n", 1, ""},
      {"A 1\nB 2\nC 3\nD 4\n", 0, "it has more than the 3 statements allowed"},
      {"A " + std::string(70, 'x') + "\n", 0, "it has more than the 64 bytes allowed"},
  };
  for (const auto& c : limited) {
    FILE* stream = memoryStream(c.data);
    Commands commands(dir_, "tool");
    EXPECT_EQ(commands.readFrom(stream), c.result) << c.data;
    EXPECT_EQ(commands.readFault(), c.why);
    fclose(stream);
  }
  Commands::setLimits(saved);

  // Not while the object has its own file open.
  testsupport::writeFile(file_, "K v\n");
  // Once openForRead has opened the object's own file, readFrom returns 0. The statements already
  // read from that file stay, so K is still found.
  Commands open(dir_, "tool");
  ASSERT_EQ(open.openForRead(), 1);
  FILE* stream = memoryStream("A 1\n");
  EXPECT_EQ(open.readFrom(stream), 0);
  fclose(stream);
  EXPECT_EQ(open.findKey("K"), 1);
}

// writeTo writes what the rewrite puts in the file, byte for byte.
TEST_F(CommandsTest, WritesAStreamLikeTheRewrite) {
  const std::string data = "K v\nA  1\nK v\nEMPTY\n \t \nK w\n";
  testsupport::writeFile(file_, data);
  Commands onFile(dir_, "tool");
  // Both "K v" statements match, so the count is 2.
  EXPECT_EQ(onFile.deleteFromCommands1("K", "v"), 2);
  EXPECT_EQ(onFile.appendToBuffer1("NEW  line"), 1);
  EXPECT_EQ(onFile.writeBuffer(), 1);
  EXPECT_EQ(onFile.closeCommands(), 1);

  FILE* in = memoryStream(data);
  // The directory does not exist, so everything this object writes can only come from the stream.
  Commands inMemory(dir_ + "/elsewhere", "tool");
  EXPECT_EQ(inMemory.readFrom(in), 1);
  fclose(in);
  EXPECT_EQ(inMemory.deleteFromCommands1("K", "v"), 2);
  EXPECT_EQ(inMemory.appendToBuffer1("NEW  line"), 1);
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(inMemory.writeTo(out), 1);
  fclose(out);
  EXPECT_EQ(std::string(text, size), testsupport::readFile(file_));
  // Worked normal form: "A  1" becomes "A\t1", "EMPTY" gains a tab, and the blank-only key " \t "
  // gets a tab and an empty value. The appended "NEW  line" keeps its two blanks.
  EXPECT_EQ(std::string(text, size), "A\t1\nEMPTY\t\n \t \t\nK\tw\nNEW  line\n");
  free(text);
}

// A 10 MiB value passes under the default limits, and the statements on either side are still
// found.
TEST_F(CommandsTest, ReadsATenMegabyteLine) {
  std::string big(10 * 1024 * 1024, 'v');
  EXPECT_EQ(readFile("A 1\nBIG " + big + "\nZ 2\n"), (Pairs{{"A", "1"}, {"BIG", big}, {"Z", "2"}}));
}

TEST_F(CommandsTest, Lookups) {
  testsupport::writeFile(file_, "DOCID a\nNAME x\nDOCID b\nEMPTY\n");
  Commands c(dir_, "tool");
  String value = "stale";
  // Returns the number of matches and leaves the value of the last one ("b"). On a miss it returns
  // 0 and clears the value.
  EXPECT_EQ(c.getValueFor1("DOCID", value), 2);
  EXPECT_EQ(value, "b");
  EXPECT_EQ(c.getValueFor2("NAME"), "x");
  EXPECT_EQ(c.getValueFor1("MISSING", value), 0);
  EXPECT_EQ(value, "");
  EXPECT_EQ(c.findKey("MISSING"), 0);
  EXPECT_EQ(c.findKey("DOCID"), 2);
  // Keys are compared case-sensitively.
  EXPECT_EQ(c.findKey("docid"), 0);

  List<String> values;
  values.put("kept");
  // Appends every value in file order after what the list already holds, and returns the number of
  // matches.
  EXPECT_EQ(c.getValueFor3("DOCID", values), 2);
  EXPECT_EQ(std::vector<String>(values.begin(), values.end()),
            (std::vector<String>{"kept", "a", "b"}));

  List<String> keys;
  keys.put("DOCID");
  keys.put("MISSING");
  keys.put("NAME");
  List<CommandsEntries> firsts;
  // Gives the first statement for each key, in the order of the keys, and skips keys that have no
  // statement.
  EXPECT_EQ(c.read(keys, firsts), 1);
  EXPECT_EQ(pairsOf(firsts), (Pairs{{"DOCID", "a"}, {"NAME", "x"}}));

  char** array = nullptr;
  // The result is a malloc'd array ending in null. The caller frees each string and then the
  // array.
  ASSERT_EQ(c.getValueFor("DOCID", &array), 2);
  EXPECT_STREQ(array[0], "a");
  EXPECT_STREQ(array[1], "b");
  EXPECT_EQ(array[2], nullptr);
  for (char** p = array; *p; ++p) free(*p);
  free(array);

  // Each element is the raw statement line, not the value alone. Since the file was read earlier,
  // the log notes it.
  ASSERT_EQ(c.readAll(&array), 4);
  EXPECT_STREQ(array[0], "DOCID a");
  EXPECT_STREQ(array[3], "EMPTY");
  EXPECT_EQ(array[4], nullptr);
  for (char** p = array; *p; ++p) free(*p);
  free(array);
  EXPECT_TRUE(logged("allready read"));
}

// After closeCommands, the next lookup reads the file again and sees the line written in the
// meantime.
TEST_F(CommandsTest, AnEmptyFileIsReadAgain) {
  testsupport::writeFile(file_, "");
  Commands c(dir_, "tool");
  EXPECT_EQ(c.findKey("K"), 0);
  EXPECT_EQ(c.closeCommands(), 1);
  testsupport::writeFile(file_, "K v\n");
  EXPECT_EQ(c.findKey("K"), 1);
}

TEST_F(CommandsTest, ReadFailures) {
  Commands missing(dir_, "tool");
  // With no file, lookups and readAll give 0, a deletion gives -1, and integrateChanges gives 0.
  EXPECT_EQ(missing.findKey("K"), 0);
  EXPECT_EQ(missing.readAll(), 0);
  EXPECT_EQ(missing.deleteFromCommands1("K", "v"), -1);
  EXPECT_EQ(missing.integrateChanges(), 0);

  ASSERT_EQ(mkdir(file_.c_str(), 0755), 0);  // opens, but every read fails
  Commands unreadable(dir_, "tool");
  EXPECT_EQ(unreadable.readAll(), 0);
  List<CommandsEntries> all;
  EXPECT_EQ(unreadable.readAll(all), 0);
  // A failed read leaves the list empty.
  EXPECT_EQ(all.count(), 0u);
}

TEST_F(CommandsTest, AppendWritesExactlyTheNewLinesWithoutABackup) {
  // Odd bytes and a last line without line end stay as they were.
  std::string old = std::string("A 1\r\nB\t2\n\xff") + '\0' + "junk\nLAST no line end";
  testsupport::writeFile(file_, old);
  // A mode other than the default, so the check below shows the replaced file keeps it.
  ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
  Commands c(dir_, "tool");
  // The lookup reads the file first, so the write below has the old contents as its base.
  EXPECT_EQ(c.findKey("A"), 1);
  EXPECT_EQ(c.appendToBuffer1("DOCID x"), 1);
  List<String> more;
  more.put("MORE  two blanks ");
  // An empty string is written as an empty line, which gives the trailing "\n\n".
  more.put("");
  EXPECT_EQ(c.appendToBuffer1(more), 1);
  EXPECT_EQ(c.writeBuffer(), 1);
  EXPECT_EQ(c.closeCommands(), 1);
  // The last old line gets its line end, so it stays a statement of its own.
  EXPECT_EQ(testsupport::readFile(file_), old + "\nDOCID x\nMORE  two blanks \n\n");
  // Replaced in one step: no backup, no temporary file, the mode kept.
  EXPECT_FALSE(testsupport::fileExists(backup_));
  EXPECT_FALSE(testsupport::fileExists(backup_ + ".new"));
  struct stat status;
  ASSERT_EQ(stat(file_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // The buffer was written once.
  EXPECT_EQ(c.writeBuffer(), 1);
  EXPECT_EQ(testsupport::readFile(file_), old + "\nDOCID x\nMORE  two blanks \n\n");
  Commands again(dir_, "other");
  // The repaired last line reads as a statement of its own.
  EXPECT_EQ(again.getValueFor2("LAST"), "no line end");
  EXPECT_EQ(again.getValueFor2("DOCID"), "x");

  // Lines that end in LF or CR LF get nothing extra; a lone CR does. A
  // mode the creation mask would cut is kept all the same.
  for (std::string ending : {"\n", "\r\n", "\r"}) {
    testsupport::writeFile(file_, "A 1" + ending);
    ASSERT_EQ(chmod(file_.c_str(), 0666), 0);
    mode_t mask = umask(022);
    Commands d(dir_, "tool");
    EXPECT_EQ(d.appendToBuffer1("B 2"), 1);
    EXPECT_EQ(d.writeBuffer(), 1);
    EXPECT_EQ(d.closeCommands(), 1);
    umask(mask);
    // Worked: with a lone CR the file becomes "A 1\r\nB 2\n", while "\n" and "\r\n" endings get "B
    // 2\n" appended directly.
    EXPECT_EQ(testsupport::readFile(file_),
              "A 1" + ending + (ending == "\r" ? "\n" : "") + "B 2\n");
    ASSERT_EQ(stat(file_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666u);
  }
}

TEST_F(CommandsTest, NothingToWriteOpensNothing) {
  testsupport::writeFile(file_, "A 1\n");
  Commands c(dir_, "tool");
  EXPECT_EQ(c.findKey("A"), 1);
  // An empty buffer with no deletions makes writeBuffer succeed without creating a backup.
  EXPECT_EQ(c.writeBuffer(), 1);
  EXPECT_EQ(c.closeCommands(), 1);
  EXPECT_FALSE(testsupport::fileExists(backup_));
  // A value that matches nothing marks nothing and returns 0. A null line is refused with 0 and a
  // logged error.
  EXPECT_EQ(c.deleteFromCommands1("A", "other"), 0);
  EXPECT_EQ(c.appendToBuffer1(nullptr), 0);
  EXPECT_TRUE(logged("to_add.put-Error ?? "));
}

TEST_F(CommandsTest, DeletionsRewriteTheFileInNormalForm) {
  testsupport::writeFile(file_, "K v\nA  1\nK v\nEMPTY\nK w\n");
  Commands c(dir_, "tool");
  EXPECT_EQ(c.deleteFromCommands1("K", "v"), 2);
  EXPECT_EQ(c.findKey("K"), 3);  // marked, still listed until integrated
  EXPECT_EQ(c.appendToBuffer1("NEW  line"), 1);
  EXPECT_EQ(c.writeBuffer(), 1);
  EXPECT_EQ(c.closeCommands(), 1);
  // The deleted statements are gone, the kept ones are in normal form, and the buffered line
  // follows them verbatim.
  EXPECT_EQ(testsupport::readFile(file_), "A\t1\nEMPTY\t\nK\tw\nNEW  line\n");
  EXPECT_FALSE(testsupport::fileExists(backup_));
  EXPECT_FALSE(testsupport::fileExists(backup_ + ".new"));
}

TEST_F(CommandsTest, DeleteAListStopsAtTheFirstMiss) {
  testsupport::writeFile(file_, "A 1\nB 2\nA 1\nC 3\n");
  Commands c(dir_, "tool");
  List<CommandsEntries> list;
  EXPECT_EQ(c.deleteFromCommands2(list), 0);
  list.put(CommandsEntries("A", "1"));
  list.put(CommandsEntries("B", "2"));
  // The count is summed over the list: two "A 1" plus one "B 2" makes 3.
  EXPECT_EQ(c.deleteFromCommands2(list), 3);
  list.put(CommandsEntries("X", "9"));
  list.put(CommandsEntries("C", "3"));
  // X matches nothing, so the call returns 0 and stops there. A and B are still marked from the
  // earlier call.
  EXPECT_EQ(c.deleteFromCommands2(list), 0);
  EXPECT_EQ(c.writeBuffer(), 1);
  EXPECT_EQ(c.closeCommands(), 1);
  EXPECT_EQ(testsupport::readFile(file_), "C\t3\n");  // C was never reached
}

TEST_F(CommandsTest, IntegrateChangesFoldsTheBufferIntoTheStatements) {
  testsupport::writeFile(file_, "A 1\nB 2\n");
  Commands c(dir_, "tool");
  // integrateChanges drops the marked statements and parses the buffered lines into statements.
  // After it, lookups see the new state before anything is written.
  EXPECT_EQ(c.deleteFromCommands1("A", "1"), 1);
  EXPECT_EQ(c.appendToBuffer1("C  3"), 1);
  EXPECT_EQ(c.appendToBuffer1(""), 1);  // no statement: dropped
  EXPECT_EQ(c.integrateChanges(), 1);
  EXPECT_EQ(c.findKey("A"), 0);
  EXPECT_EQ(c.getValueFor2("C"), "3");
  EXPECT_EQ(c.writeBuffer(), 1);
  EXPECT_EQ(c.closeCommands(), 1);
  EXPECT_EQ(testsupport::readFile(file_), "B\t2\nC\t3\n");
}

TEST_F(CommandsTest, DeletingEveryStatementEmptiesTheFile) {
  testsupport::writeFile(file_, "ONLY one\n");
  Commands c(dir_, "tool");
  EXPECT_EQ(c.deleteFromCommands1("ONLY", "one"), 1);
  EXPECT_EQ(c.integrateChanges(), 1);
  EXPECT_EQ(c.writeBuffer(), 1);
  EXPECT_EQ(c.closeCommands(), 1);
  // Deleting every statement leaves an empty file in place, not a removed one.
  EXPECT_EQ(testsupport::readFile(file_), "");
  EXPECT_FALSE(testsupport::fileExists(backup_));
}

TEST_F(CommandsTest, ReadingRestoresALeftoverBackupOfTheSameType) {
  testsupport::writeFile(backup_, "A 1\nB 2\n");
  // The backup of this object's own type is copied over the file during the read.
  testsupport::writeFile(file_, "A 1\nB");  // torn by a run that died
  testsupport::writeFile(file_ + ".other", "X 9\n");
  Commands c(dir_, "tool");
  List<CommandsEntries> all;
  EXPECT_EQ(c.readAll(all), 1);
  EXPECT_EQ(pairsOf(all), (Pairs{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(testsupport::readFile(file_), "A 1\nB 2\n");
  // The restored backup is the reference for this run's write, and is
  // gone once that write is on disk: a later run of the same type reads
  // what this one wrote, not the backup.
  EXPECT_EQ(c.appendToBuffer1("C 3"), 1);
  EXPECT_EQ(c.writeBuffer(), 1);
  EXPECT_EQ(c.closeCommands(), 1);
  EXPECT_EQ(testsupport::readFile(file_), "A 1\nB 2\nC 3\n");
  EXPECT_FALSE(testsupport::fileExists(backup_));
  Commands rerun(dir_, "tool");
  EXPECT_EQ(rerun.getValueFor2("C"), "3");
  EXPECT_EQ(testsupport::readFile(file_ + ".other"), "X 9\n");  // another type's backup stays

  // The same for a rewrite; a run that only reads keeps the backup (the
  // file equals it).
  testsupport::writeFile(backup_, "A 1\nB 2\n");
  // A run that only reads leaves the backup in place, as the file now equals it.
  testsupport::writeFile(file_, "torn");
  {
    Commands reader(dir_, "tool");
    EXPECT_EQ(reader.getValueFor2("B"), "2");
  }
  EXPECT_EQ(testsupport::readFile(backup_), "A 1\nB 2\n");
  Commands rewriter(dir_, "tool");
  EXPECT_EQ(rewriter.deleteFromCommands1("A", "1"), 1);
  EXPECT_EQ(rewriter.writeBuffer(), 1);
  EXPECT_EQ(rewriter.closeCommands(), 1);
  EXPECT_EQ(testsupport::readFile(file_), "B\t2\n");
  EXPECT_FALSE(testsupport::fileExists(backup_));
}

TEST_F(CommandsTest, WriteFailuresKeepTheBufferAndTheFile) {
  testsupport::writeFile(file_, "A 1\n");
  // A directory in the backup's place makes writeBuffer return 0 and leaves the file as it was.
  ASSERT_EQ(mkdir(backup_.c_str(), 0755), 0);
  Commands c(dir_, "tool");
  EXPECT_EQ(c.appendToBuffer1("B 2"), 1);
  EXPECT_EQ(c.writeBuffer(), 0);
  EXPECT_EQ(testsupport::readFile(file_), "A 1\n");
  ASSERT_EQ(rmdir(backup_.c_str()), 0);
  EXPECT_EQ(c.writeBuffer(), 1);  // the buffer is still there
  EXPECT_EQ(c.closeCommands(), 1);
  EXPECT_EQ(testsupport::readFile(file_), "A 1\nB 2\n");

  // Statements written from memory on a closed handle fail.
  Commands d(dir_, "tool2");
  // write1 and write3 write only to a handle that openCommands opened. On a fresh object they
  // return 0.
  EXPECT_EQ(d.write1("X y"), 0);
  List<CommandsEntries> list;
  list.put(CommandsEntries("X", "y"));
  EXPECT_EQ(d.write3(list), 0);
}

TEST_F(CommandsTest, OpenCommandsCreatesOrOpensWithoutBackup) {
  Commands c(dir_, "tool");
  // Creates the file when it is missing. A second call logs that the file is already open and
  // still returns 1.
  EXPECT_EQ(c.openCommands(), 1);
  EXPECT_TRUE(testsupport::fileExists(file_));
  EXPECT_EQ(c.openCommands(), 1);
  EXPECT_TRUE(logged("\n    COMMANDS file already open"));
  EXPECT_EQ(c.write1("K v"), 1);
  EXPECT_EQ(c.closeCommands(), 1);
  // Closing twice is harmless: the second call logs and returns 1.
  EXPECT_EQ(c.closeCommands(), 1);
  EXPECT_TRUE(logged("nothing open "));

  Commands d(dir_, "tool");
  // An existing file is opened for reading and appending, so "L w" lands after "K v".
  EXPECT_EQ(d.openCommands(), 1);  // read and append
  EXPECT_EQ(d.write1("L w"), 1);
  EXPECT_EQ(d.closeCommands(), 1);
  EXPECT_EQ(testsupport::readFile(file_), "K v\nL w\n");
  EXPECT_FALSE(testsupport::fileExists(backup_));
}

TEST(CommandsEntriesTest, EqualityIgnoresTheDeletedFlag) {
  CommandsEntries a("K", "v"), b("K", "v"), c("K", "w"), d("k", "v");
  b.deleted = 1;
  // Equality compares key and value case-sensitively and ignores deleted. Assignment copies
  // deleted as well.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
  a = b;
  EXPECT_EQ(a.deleted, 1);
  String k, v;
  EXPECT_EQ(c.getKey(k), 1);
  EXPECT_EQ(c.getValue(v), 1);
  EXPECT_EQ(k + v, "Kw");
}

}  // namespace

namespace {

// A file beyond the process's limits is refused whole, with the reason;
// one within them is read as usual.
TEST_F(CommandsTest, FilesBeyondTheLimitsAreRefusedWhole) {
  CommandsLimits saved = Commands::limits();
  Commands::setLimits({64, 3});
  struct {
    const char* name;
    std::string data;
    int result;
    const char* why;
  } cases[] = {
      {"at both limits", "A 1\nB 2\nC 3\n", 1, ""},
      {"one statement more", "A 1\nB 2\nC 3\nD 4\n", 0,
       "it has more than the 3 statements allowed"},
      {"larger than allowed", "A " + std::string(70, 'x') + "\n", 0,
       "it has 73 bytes, more than the 64 allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeFile(file_, c.data);
    Commands commands(dir_, "tool");
    List<CommandsEntries> all;
    EXPECT_EQ(commands.readAll(all), c.result);
    EXPECT_EQ(commands.readFault(), c.why);
    EXPECT_EQ(all.count(), c.result ? 3u : 0u);  // nothing half read
    String value;
    // After a refused read, lookups fail too. After an accepted one, A is found once.
    EXPECT_EQ(commands.getValueFor1("A", value), c.result);
  }
  // Values below 1 keep the defaults.
  Commands::setLimits({0, -1});
  EXPECT_EQ(Commands::limits().maxBytes, CommandsLimits().maxBytes);
  EXPECT_EQ(Commands::limits().maxStatements, CommandsLimits().maxStatements);
  Commands::setLimits(saved);
}

}  // namespace
