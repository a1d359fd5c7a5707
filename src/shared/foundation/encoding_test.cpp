/*
 * Checks base64, SHA-256, UUID and UTF-8 helpers against fixed vectors and format rules. Base64 is
 * run in both directions, then fed near misses that a lenient decoder would accept. The digest
 * tests compare one-shot and incremental hashing, then reuse a computed digest as the valid sample
 * that is damaged one way at a time. UUIDs are random, so their tests look at fixed positions,
 * letter case and repeats instead of whole values.
 */
#include "shared/foundation/encoding.h"

#include <gtest/gtest.h>

#include <set>

namespace corvel {
namespace {

TEST(Base64, EncodesTheStandardForm) {
  // The last row reaches the two symbols that differ in the url-safe alphabet: FB FF splits into
  // the six-bit groups 62, 63 and 60, which give "+/8" and one pad.
  const struct {
    std::string_view plain, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xFB\xFF", "+/8="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.encoded);
    auto decoded = base64Decode(c.encoded);
    // Stops the test here on a refusal, since the next line dereferences the optional.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
  }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
  const char* cases[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set with one pad
      "Zm 9v",     // white space
      "Zm9v\n",    // line break
      "Zm-_",      // url-safe alphabet
      "Z===",      // too much padding
      "Zg==Zm9v",  // data after padding
      "=Zg=",      // padding first
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64Decode(text).has_value());
  }
}

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(sha256Digest(std::string_view()),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Digest(std::string_view("abc")),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting "abc" across two updates must not change the digest, so callers may feed data in
  // pieces.
  Sha256 parts;
  parts.update("a").update("bc");
  EXPECT_EQ(sha256DigestString(parts.finish()), sha256Digest(std::string_view("abc")));
}

TEST(Sha256, RecognisesOnlyTheCanonicalDigestForm) {
  std::string good = sha256Digest(std::string_view("abc"));
  EXPECT_TRUE(isSha256DigestString(good));
  std::string upper = good;
  // The prefix "sha256:" fills indexes 0 to 6, so index 10 is a hex digit. The length stays right
  // and only the letter case is wrong.
  upper[10] = 'A';
  EXPECT_FALSE(isSha256DigestString(upper));
  // A full digest string is 7 + 64 = 71 characters, so this one lacks its last digit.
  EXPECT_FALSE(isSha256DigestString(good.substr(0, 70)));
  EXPECT_FALSE(isSha256DigestString("sha512:" + good.substr(7)));
}

TEST(RandomUUID, HasTheVersionFourFormInTheAskedCase) {
  std::set<std::string> seen;
  for (int index = 0; index < 32; ++index) {
    auto upper = randomUUID(LetterCase::upper);
    auto lower = randomUUID(LetterCase::lower);
    ASSERT_EQ(upper.size(), 36u);
    // In the 8-4-4-4-12 layout index 14 opens the third group, which holds the version, and index
    // 19 opens the fourth, whose top bits 10 allow only 8, 9, A or B.
    EXPECT_EQ(upper[14], '4');
    EXPECT_NE(std::string("89AB").find(upper[19]), std::string::npos);
    EXPECT_EQ(upper.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(lower.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(lower[8], '-');
    seen.insert(upper);
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  // In order: an overlong '/', the surrogate U+D800, U+110000 just past the last code point, a
  // lead byte without its continuation, a lone continuation byte, and a byte that UTF-8 never
  // uses.
  const char* bad[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80", "\xFF"};
  for (const char* text : bad) EXPECT_FALSE(isValidUtf8(text)) << text;
}

}  // namespace
}  // namespace corvel
