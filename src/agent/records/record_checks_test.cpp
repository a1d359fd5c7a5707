/*
 * Runs the text rules over tables of accepted and refused inputs, mainly at the edges of length,
 * encoding and letter case.
 */
#include "agent/records/record_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(JournalChecks, BoundedIdentifierCountsBytesAndRefusesControlCharacters) {
  // Length is counted in bytes: 127 + 2 + 128 is 257 bytes though only 256 characters, so that row
  // fails. The row with 64 \xC3 bytes is 192 bytes long, within the limit, and fails because those
  // lead bytes lack their continuation bytes.
  const struct {
    std::string text;
    bool expected;
    const char* why;
  } cases[] = {
      {"", false, "empty"},
      {std::string(256, 'a'), true, "256 bytes"},
      {std::string(257, 'a'), false, "257 bytes"},
      {std::string(128, 'a') + std::string(64, '\xC3'), false, "not UTF-8"},
      {"caf\xC3\xA9", true, "non-ASCII letter"},
      {std::string(127, 'a') + std::string("\xC3\xA9") + std::string(128, 'b'), false,
       "257 bytes with a two-byte letter"},
      {"a\tb", false, "tab"},
      {"a\xE2\x80\x8B"
       "b",
       false, "zero-width space (format)"},
      {"with space", true, "spaces are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(isBoundedIdentifier(c.text), c.expected);
  }
}

TEST(JournalChecks, DigestIsLowerCaseSha256Form) {
  // The last row has the right length, 71, but no prefix, which shows that length alone is not
  // enough.
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {kDigest, true},
      {"sha256:" + std::string(64, 'A'), false},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + std::string(65, 'a'), false},
      {"SHA256:" + std::string(64, 'a'), false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {std::string(71, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isSHA256Digest(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tavrin
