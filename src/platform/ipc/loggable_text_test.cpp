/*
 * Runs loggableText over a table of inputs and compares each result with the exact expected text,
 * covering unchanged text, each named escape and the ways a UTF-8 sequence can be invalid.
 */
#include "platform/ipc/loggable_text.h"

#include <gtest/gtest.h>

namespace corvel::ipc {
namespace {

TEST(LoggableText, EscapesWhatCouldForgeOrBreakALogLine) {
  using namespace std::string_literals;
  // The text is a std::string so that the NUL row, built with the s suffix, keeps all three bytes;
  // a plain literal would end at the NUL.
  const struct {
    std::string text;
    std::string logged;
    std::string_view why;
  } cases[] = {
      {"runtimeStatus:withReply:", "runtimeStatus:withReply:", "plain text is unchanged"},
      {"na\xc3\xafve \xe2\x98\x83 \xf0\x9f\x98\x80", "na\xc3\xafve \xe2\x98\x83 \xf0\x9f\x98\x80",
       "valid UTF-8 is unchanged"},
      {"a\nINFO forged line", "a\\nINFO forged line", "a newline"},
      {"a\r\tb", "a\\r\\tb", "carriage return and tab"},
      {"a\0b"s, "a\\x00b", "NUL"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f", "escape sequences and DEL"},
      {"back\\slash", "back\\\\slash", "a backslash, so that escapes stay unambiguous"},
      {"\xff\xfe", "\\xff\\xfe", "bytes that are never UTF-8"},
      {"\xc3", "\\xc3", "a truncated sequence"},
      {"\xc0\xaf", "\\xc0\\xaf", "an overlong form"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "a surrogate"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "above U+10FFFF"},
      {"\xc2\x85", "\\xc2\\x85", "a C1 control (next line)"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the later rows run.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(loggableText(c.text), c.logged);
  }
}

}  // namespace
}  // namespace corvel::ipc
