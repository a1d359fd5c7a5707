/*
 * Checks the Unicode helpers on short literals and, in the last test, the URL parser. Non-ASCII
 * strings are written as UTF-8 byte escapes, so the bytes do not depend on the encoding of the
 * source file. The tests share no fixture and can run in any order.
 */
#include "shared/foundation/unicode.h"

#include <gtest/gtest.h>

#include "shared/foundation/url.h"

namespace corvel {
namespace {

TEST(Unicode, TrimsWhiteSpaceAndNewlinesAtBothEndsOnly) {
  EXPECT_EQ(trimWhiteSpace(" \t\n a b \r\n"), "a b");
  EXPECT_EQ(trimWhiteSpace("\xC2\xA0x\xE2\x80\xA8"), "x");  // no-break space, line separator
  EXPECT_EQ(trimWhiteSpace("   "), "");
  EXPECT_EQ(trimWhiteSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is Cf
}

TEST(Unicode, ClassifiesControlFormatAndNumberCharacters) {
  EXPECT_TRUE(isControlOrFormat(U'\x07'));
  EXPECT_TRUE(isControlOrFormat(U'\x200B'));
  EXPECT_TRUE(isControlOrFormat(U'\xFEFF'));
  EXPECT_FALSE(isControlOrFormat(U'a'));
  EXPECT_TRUE(isNumberCharacter(U'7'));
  EXPECT_TRUE(isNumberCharacter(U'\x0665'));  // Arabic-Indic five
  EXPECT_FALSE(isNumberCharacter(U'x'));

  EXPECT_FALSE(holdsControlOrFormat(""));
  // C3 A9 decodes to the single letter U+00E9, and a plain space is a separator, not a control
  // character.
  EXPECT_FALSE(holdsControlOrFormat("caf\xC3\xA9 bin/migrate"));
  EXPECT_TRUE(holdsControlOrFormat("a\tb"));
  EXPECT_TRUE(holdsControlOrFormat("a\xE2\x80\x8B"));  // zero-width space
  EXPECT_TRUE(holdsControlOrFormat("\xC3"));           // not UTF-8: counts as holding one
}

TEST(Unicode, LowercasesWithoutLocale) {
  EXPECT_EQ(lowercased("My-APP"), "my-app");
  // The two bytes C3 89 are U+00C9, which maps to U+00E9, written C3 A9.
  EXPECT_EQ(lowercased("CAF\xC3\x89"), "caf\xC3\xA9");
  EXPECT_EQ(lowercased("I"), "i");  // not the Turkish dotless i
}

TEST(Url, SplitsTheParts) {
  auto url = parseUrl("WSS://user:pw@edge.example.com:8443/a/b?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->writtenScheme, "WSS");
  EXPECT_EQ(url->scheme, "wss");
  EXPECT_EQ(url->user, "user");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "edge.example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");

  auto plain = parseUrl("https://shop.example.com/");
  ASSERT_TRUE(plain.has_value());
  // Parts that the text does not have are absent, unlike the empty strings expected further down.
  EXPECT_FALSE(plain->user || plain->password || plain->port || plain->query || plain->fragment);
  EXPECT_EQ(plain->path, "/");
  EXPECT_FALSE(parseUrl("not a url").has_value());

  // Parts as written, where libcurl would guess or drop them.
  EXPECT_EQ(parseUrl("wss:/h/p")->host, "");
  EXPECT_EQ(parseUrl("wss:///h/p")->host, "");
  EXPECT_EQ(parseUrl("wss://h/p#")->fragment, "");
  EXPECT_EQ(parseUrl("wss://h/p?")->query, "");
  // After '#' a '?' is ordinary fragment text, so this URL has no query at all.
  EXPECT_FALSE(parseUrl("wss://h/p#a?b")->query.has_value());
}

}  // namespace
}  // namespace corvel
