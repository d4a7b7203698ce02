/*
 * Checks both tokenizing rules through tables of lines and the results of five calls on each. It
 * also checks the log messages written at level 9, reset, a bad mode argument and how the default
 * rule comes from the environment. The first default call fixes the mode for the whole process, so
 * each environment case runs in a forked child and reports through its exit status.
 */
#include "libdt/textline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbase/testsupport_files.h"
#include "log/log.h"

namespace {

const char* const kNull = "<null>";

// The results of `calls` calls of getNextToken(quoted), null shown as kNull.
std::vector<std::string> tokens(const char* line, int quoted, int calls = 5) {
  // Each token is freed right after it is copied, so the helper holds no heap strings when it
  // returns.
  TextLine t(line);
  std::vector<std::string> out;
  for (int i = 0; i < calls; ++i) {
    char* token = t.getNextToken(quoted);
    out.push_back(token ? token : kNull);
    TextLine::free(token);
  }
  return out;
}

using Tokens = std::vector<std::string>;

// In the plain rule quotes and backslashes are ordinary characters, and the line stops at the
// first CR even when an LF follows it.
TEST(TextLinePlain, SplitsAtBlanks) {
  struct Case {
    const char* line;
    Tokens expected;
  } cases[] = {
      {"a  b\tc", {"a", "b", "c", kNull, kNull}},
      {" \t ", {kNull, kNull, kNull, kNull, kNull}},
      {"", {kNull, kNull, kNull, kNull, kNull}},
      {"  lead trail  ", {"lead", "trail", kNull, kNull, kNull}},
      {"\"x y\" z\\", {"\"x", "y\"", "z\\", kNull, kNull}},
      {"a b\r\nc d", {"a", "b", kNull, kNull, kNull}},
      {"a\rb", {"a", kNull, kNull, kNull, kNull}},
      {nullptr, {kNull, kNull, kNull, kNull, kNull}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.line, 0), c.expected) << logStr(c.line);
}

// Inside quotes a backslash before a quote yields the quote alone; before any other character both
// are kept. Outside quotes a backslash is ordinary, so x, backslash, blank, y splits after the
// backslash. An error returns no token for the part already read, but tokens finished before it
// still come back.
TEST(TextLineQuoted, FollowsTheQuotingRules) {
  struct Case {
    const char* line;
    Tokens expected;
  } cases[] = {
      {"COMP \"my file.txt\"", {"COMP", "my file.txt", kNull, kNull, kNull}},
      {"a  b\tc", {"a", "b", "c", kNull, kNull}},
      {"a\"b", {"a\"b", kNull, kNull, kNull, kNull}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\"", kNull, kNull, kNull, kNull}},
      // Inside quotes a backslash before anything but a quote stays.
      {"\"a\\b\" \"c\\ d\"", {"a\\b", "c\\ d", kNull, kNull, kNull}},
      {"\"\\\\x\"", {"\\\\x", kNull, kNull, kNull, kNull}},
      {"\"\\\\\\\"\"", {"\\\\\"", kNull, kNull, kNull, kNull}},
      {"x\\ y", {"x\\", "y", kNull, kNull, kNull}},
      // An empty pair of quotes is a null token in the middle of the line.
      {"\"\" b", {kNull, "b", kNull, kNull, kNull}},
      {"\"\"", {kNull, kNull, kNull, kNull, kNull}},
      {"\"tab\there\"\t\"x\"", {"tab\there", "x", kNull, kNull, kNull}},
      // Errors end the line.
      {"a \"unclosed", {"a", kNull, kNull, kNull, kNull}},
      {"\"ends in backslash\\", {kNull, kNull, kNull, kNull, kNull}},
      {"\"closed\"x more", {kNull, kNull, kNull, kNull, kNull}},
      {"\"closed\"\" more", {kNull, kNull, kNull, kNull, kNull}},
      {"\"closed\"\\ more", {kNull, kNull, kNull, kNull, kNull}},
      {"\"x\" \"cut\r\"", {"x", kNull, kNull, kNull, kNull}},
      {nullptr, {kNull, kNull, kNull, kNull, kNull}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.line, 1), c.expected) << logStr(c.line);
}

TEST(TextLine, MessagesResetAndBadMode) {
  // The log goes to a fresh temporary file, so only the messages of these calls are searched.
  char tmpl[] = "/tmp/textlinelogXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  Log::setLogFile(tmpl);
  Log::setLevel(9, 1);

  EXPECT_EQ(tokens("a b", 0, 3), (Tokens{"a", "b", kNull}));
  EXPECT_EQ(tokens("a \"open", 1, 3), (Tokens{"a", kNull, kNull}));
  std::string log = testsupport::readFile(tmpl);
  EXPECT_NE(log.find("last token of line reached!"), std::string::npos);
  EXPECT_NE(log.find("end of line reached!"), std::string::npos);
  EXPECT_NE(log.find("return token 'a'"), std::string::npos);
  // The position is one-based: in a "open the NUL that ends the line sits at index 7, where the
  // open quote meets the end, so the message says 8.
  EXPECT_NE(log.find("error in parsing line for tokens at position 8 in line: 'a \"open'"),
            std::string::npos)
      << log;
  Log::setLevel(9, 0);
  unlink(tmpl);

  TextLine t("one two");
  // Mode 2 is refused without moving the position, so the next call still yields one.
  EXPECT_EQ(t.getNextToken(2), nullptr);
  char* first = t.getNextToken(0);
  TextLine::free(t.getNextToken(0));
  // After reset the first token comes back again as a new allocation.
  t.reset();
  char* again = t.getNextToken(0);
  EXPECT_STREQ(first, "one");
  EXPECT_STREQ(again, "one");
  TextLine::free(first);
  TextLine::free(again);
  // Freeing null does nothing.
  TextLine::free(nullptr);
}

// The quoting mode is decided once per process, so each value is tried in a
// child of its own. Exit status 0: quoted rule, 1: plain rule.
int modeInChild(const char* value) {
  // The parent only ever calls getNextToken with an explicit mode, so each child starts with the
  // mode still undecided.
  pid_t pid = fork();
  if (pid == 0) {
    if (value)
      setenv("DOUBLE_QUOTED_COMMANDS_ARGUMENTS", value, 1);
    else
      unsetenv("DOUBLE_QUOTED_COMMANDS_ARGUMENTS");
    TextLine t("\"x y\"");
    char* token = t.getNextToken();
    // The quoted rule returns x y as one token; the plain rule would return the quote and x
    // instead.
    int quoted = token && std::string(token) == "x y";
    TextLine::free(token);
    // Changing the variable later changes nothing.
    setenv("DOUBLE_QUOTED_COMMANDS_ARGUMENTS", quoted ? "off" : "on", 1);
    TextLine u("\"x y\"");
    token = u.getNextToken();
    int still = token && (std::string(token) == "x y") == static_cast<bool>(quoted);
    TextLine::free(token);
    // _exit skips the exit handlers in the child's copy of the process. Status 2 means the mode
    // changed between the two lines.
    _exit(still ? (quoted ? 0 : 1) : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 when the child did not exit normally, for example on a crash.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TextLine, QuotingModeComesFromTheEnvironmentOnce) {
  // Unset and the listed yes-like spellings, ja included, select the quoted rule. The off cases
  // include the empty string and an unknown word.
  for (const char* on : {static_cast<const char*>(nullptr), "ON", "Yes", "true", "1", "ja"}) {
    EXPECT_EQ(modeInChild(on), 0) << logStr(on);
  }
  for (const char* off : {"off", "no", "0", "", "whatever"}) {
    EXPECT_EQ(modeInChild(off), 1) << off;
  }
}

}  // namespace
