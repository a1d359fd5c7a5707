/*
 * Pins the identifier rule from both sides: names that must pass, names that must be refused, and
 * the exact length boundary in bytes. The tests call one pure predicate, so they share no state
 * and can run in any order.
 */
#include "agent/host/identifier_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

using RuntimeIdentifierPolicy::isSafeIdentifier;

TEST(RuntimeIdentifierPolicy, AcceptsAsciiNamesThatStartWithALetterOrDigit) {
  // The longest entry has the full 128 bytes. The last one puts a letter before the whole
  // character set, because the set also holds characters that may not come first.
  const std::string cases[] = {
      "a",
      "Z",
      "7",
      "tavrin-app-1",
      "App_1.v2:blue-green",
      "0-._:",
      "MiXeD_case",
      std::string(128, 'a'),
      "a" + std::string(RuntimeIdentifierPolicy::kAllowedCharacters),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(isSafeIdentifier(c));
  }
}

TEST(RuntimeIdentifierPolicy, RefusesWhatCouldEscapeANameLabelPathOrArgument) {
  // The NUL case gives its length explicitly; otherwise the string would end at the NUL and become
  // a valid "a".
  const struct {
    std::string input, why;
  } cases[] = {
      {"", "empty"},
      {std::string(129, 'a'), "129 letters"},
      {"_app", "leading underscore"},
      {".app", "leading full stop"},
      {":app", "leading colon"},
      {"-rm", "leading hyphen"},
      {"..", "dot-dot"},
      {"a/b", "slash"},
      {"a b", "space"},
      {"a\tb", "tab"},
      {"a\n", "trailing line feed"},
      {" a", "leading space"},
      {"a%2F", "percent sign"},
      {"user@host", "at sign"},
      {"a;rm", "semicolon"},
      {"$(id)", "shell substitution"},
      {std::string("a\0b", 3), "NUL"},
      {"\xc3\xa9t\xc3\xa9", "starts with an accented letter"},
      {"caf\xc3\xa9", "ends with an accented letter"},
      {"\xd9\xa3", "a non-ASCII digit"},
      {"\xef\xbc\xa1pp", "a full-width letter"},
      {"a\xff", "not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(isSafeIdentifier(c.input));
  }
}

TEST(RuntimeIdentifierPolicy, LengthCountsBytesSoWideCharactersFailOnTheCharacterRule) {
  std::string twoByteLetters;
  for (int i = 0; i < 64; ++i) twoByteLetters += "\xc3\xa9";  // 128 bytes, 64 characters
  ASSERT_EQ(twoByteLetters.size(), 128u);
  EXPECT_FALSE(isSafeIdentifier(twoByteLetters));
  // 1 + 126 = 127 bytes is within the length limit, so the refusal must come from the characters.
  EXPECT_FALSE(isSafeIdentifier("a" + twoByteLetters.substr(0, 126)));
  EXPECT_TRUE(isSafeIdentifier("a" + std::string(127, ':')));
  EXPECT_FALSE(isSafeIdentifier("a" + std::string(128, ':')));
}

}  // namespace
}  // namespace tavrin
