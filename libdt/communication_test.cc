/*
 * Checks the KW code texts. KWstringError gives fixed messages for known codes and one "not
 * implemented" text for any other, positive or negative. KWcodeText names a code within its kind
 * and falls back to "unknown error N" for an unknown code or "unknown type N" for an unknown kind.
 */
#include "libdt/communication.h"

#include "gtest/gtest.h"

namespace {

TEST(KwCodes, StringErrors) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, "connection to KW lost"},
      {2, "KW has ressource problems"},
      {7, "warning: new queue is blocked"},
      {-1, "no need for this doctooltype"},
      {-5, "server create for callback failed"},
      {8, "not implemented KW error"},
      {-6, "not implemented KW error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.text, KWstringError(c.code)) << c.code;
}

TEST(KwCodes, CodeTexts) {
  struct {
    int code, kind;
    const char* text;
  } cases[] = {
      {-5, KWCODE_CONNECT, "NOSVC"},          {-1, KWCODE_CONNECT, "currently not needed"},
      {1, KWCODE_CONNECT, "unknown error 1"}, {1, KWCODE_KWOP, "KWOP_NOCONNECT"},
      {2, KWCODE_KWOP, "KWOP_MISCERR"},       {3, KWCODE_KWOP, "unknown error 3"},
      {6, KWCODE_KWOP, "KW_NOSWITCH"},        {1, KWCODE_CTRL, "KWctrlLIVE"},
      {13, KWCODE_CTRL, "KWctrlLOGLEVEL"},    {18, KWCODE_CTRL, "KWctrlSTARTTOOL"},
      {19, KWCODE_CTRL, "unknown error 19"},  {-3, 7, "unknown type -3"},
  };
  for (const auto& c : cases) {
    // Each case starts from "untouched", so a call that returns 1 without writing the text fails.
    String text = "untouched";
    EXPECT_EQ(1, KWcodeText(c.code, c.kind, text));
    EXPECT_EQ(c.text, text) << c.code << "/" << c.kind;
  }
  String text = "untouched";
  EXPECT_EQ(0, KWcodeText(0, KWCODE_KWOP, text));
  EXPECT_EQ("untouched", text);
}

}  // namespace
