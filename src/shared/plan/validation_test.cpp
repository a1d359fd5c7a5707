/*
 * Checks the field rules for plan records against tables of accepted and refused values, most of
 * them placed right at a limit. For the throwing rules, each table goes through expectRule, which
 * calls the rule once per row and compares throwing or returning with the row's flag. A refusal
 * must also carry back the field path that was passed in. pinnedImageDigest reports failure by an
 * absent result instead, so its test has its own loop and compares returned values.
 */
#include "shared/plan/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvel {
namespace {

using Rule = std::function<void(std::string_view, const std::string&)>;

// One row of a rule table. The value is an owned string because many rows are built at run time,
// such as 129 repeated letters; `why` labels the row in failure output.
struct RuleCase {
  std::string value;
  bool valid;
  const char* why;
};

// Runs each case through `rule` under a field of our choosing: a failure must carry that field.
void expectRule(const Rule& rule, std::initializer_list<RuleCase> cases) {
  // The expectations are non-fatal, so one bad row does not hide the rows after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      // Reaching the next line means the rule returned without throwing, which is right only for a
      // valid row.
      rule(c.value, "some.field");
      EXPECT_TRUE(c.valid) << "accepted";
    } catch (const RuntimePlanValidationError& error) {
      // Only the validation error counts as a refusal. An exception of an unrelated type leaves
      // the loop, and GoogleTest reports the test as failed.
      EXPECT_FALSE(c.valid) << "refused";
      EXPECT_EQ(error.field(), "some.field");
    }
  }
}

// Parentheses matter here: with braces, string would take 64 and 'a' as a list of two characters
// instead of a count and a fill character.
const std::string kHex64(64, 'a');

TEST(RuntimePlanValidationError, DescribesTheFieldOnly) {
  RuntimePlanValidationError error("identity.release_id");
  EXPECT_EQ(error.message(), "The runtime plan contains an invalid identity.release_id.");
  EXPECT_FALSE(error.failureReason().has_value());
  EXPECT_FALSE(error.recoverySuggestion().has_value());
  // Equality looks at the field path alone, so two errors built separately from the same path are
  // equal, while the parent path "identity" on the next line is not.
  EXPECT_EQ(error, RuntimePlanValidationError("identity.release_id"));
  EXPECT_FALSE(error == RuntimePlanValidationError("identity"));
}

TEST(RuntimePlanV1Validator, IdentifierRule) {
  // Pins the size of the alphabet: 26 + 26 letters, 10 digits and 5 punctuation characters make
  // 67. Adding or dropping a character fails here even if no row below uses it.
  EXPECT_EQ(RuntimePlanV1Validator::identifierBytes.size(), 67u);
  expectRule(RuntimePlanV1Validator::identifier,
             {
                 {"app_1", true, "plain"},
                 {"runtime-policy/v1", true, "slash"},
                 {"a:b.c", true, "colon and dot"},
                 {"_leading", true, "no condition on the first character"},
                 {std::string(128, 'a'), true, "128 bytes"},
                 {std::string(129, 'a'), false, "129 bytes"},
                 {"", false, "empty"},
                 {"a b", false, "space"},
                 {"a+b", false, "plus"},
                 {"caf\xc3\xa9", false, "non-ASCII letter"},
             });
}

// White space is refused only at the ends, while control and format characters are refused
// anywhere. The two-byte strings separate bytes from characters: 65 letters would fit a limit of
// 128 characters, but their 130 bytes do not. The no-break space row splits its literal because
// the "A" of "App" is a hexadecimal digit and would otherwise be read as part of the \xa0 escape.
TEST(RuntimePlanV1Validator, DisplayNameRule) {
  std::string twoByteLetters;
  for (int i = 0; i < 43; ++i) twoByteLetters += "\xc3\xa9";  // 86 bytes, 43 characters
  std::string twoByteOverLimit;
  for (int i = 0; i < 65; ++i) twoByteOverLimit += "\xc3\xa9";  // 65 characters, 130 bytes
  expectRule(RuntimePlanV1Validator::displayName,
             {
                 {"My App", true, "inner space"},
                 {std::string(128, 'a'), true, "128 bytes"},
                 {std::string(129, 'a'), false, "129 bytes"},
                 {twoByteLetters, true, "86 bytes of two-byte letters"},
                 {twoByteOverLimit, false, "limit counts bytes, not characters"},
                 {"", false, "empty"},
                 {" App", false, "leading space"},
                 {"App\n", false, "trailing newline"},
                 {"\xc2\xa0"
                  "App",
                  false, "leading no-break space"},
                 {"A\x07pp", false, "embedded BEL"},
                 {"A\xe2\x80\x8bpp", false, "zero-width space is a format character"},
                 {"A\xffpp", false, "not UTF-8"},
             });
}

// Digits are fine after the first character, as "_x9" shows, but not in front. Hyphen and dot,
// which the identifier rule accepts, are refused here.
TEST(RuntimePlanV1Validator, EnvironmentNameRule) {
  expectRule(RuntimePlanV1Validator::environmentName,
             {
                 {"API_TOKEN", true, "upper case"},
                 {"_x9", true, "underscore first"},
                 {"a", true, "one letter"},
                 {std::string(128, 'A'), true, "128 bytes"},
                 {std::string(129, 'A'), false, "129 bytes"},
                 {"", false, "empty"},
                 {"9LIVES", false, "digit first"},
                 {"API-TOKEN", false, "hyphen"},
                 {"API.TOKEN", false, "dot"},
                 {"\xc3\x89T\xc3\x89", false, "non-ASCII letter"},
             });
}

// The second row spells all 16 lowercase digits and fills up with 48 zeros, 16 + 48 = 64. The
// refused rows each break one thing: letter case, length, prefix or alphabet.
TEST(RuntimePlanV1Validator, DigestRule) {
  expectRule(RuntimePlanV1Validator::digest,
             {
                 {"sha256:" + kHex64, true, "lowercase hex"},
                 {"sha256:0123456789abcdef" + std::string(48, '0'), true, "every hex digit"},
                 {"sha256:" + std::string(64, 'A'), false, "uppercase hex"},
                 {"sha256:" + std::string(63, 'a'), false, "63 digits"},
                 {"sha256:" + std::string(65, 'a'), false, "65 digits"},
                 {"SHA256:" + kHex64, false, "uppercase prefix"},
                 {"sha512:" + kHex64, false, "other algorithm"},
                 {"sha256:" + std::string(63, 'a') + "g", false, "not hex"},
                 {"", false, "empty"},
             });
}

// Digits must be ASCII. The Arabic-Indic, full-width and fraction rows would slip through a check
// built on Unicode numeric properties. The 30-digit middle piece has to pass, so the pieces cannot
// be parsed into a fixed-width integer.
TEST(RuntimePlanV1Validator, ExactSemanticVersionRule) {
  expectRule(RuntimePlanV1Validator::exactSemanticVersion,
             {
                 {"1.2.3", true, "plain"},
                 {"01.02.03", true, "leading zeros"},
                 {"22.123456789012345678901234567890.0", true, "no length limit"},
                 {"\xd9\xa1.\xd9\xa2.\xd9\xa3", false, "Arabic-Indic digits"},
                 {"1.\xef\xbc\x92.3", false, "fullwidth digit"},
                 {"1.\xc2\xbd.3", false, "vulgar fraction is numeric but no digit"},
                 {"1. 2.3", false, "space"},
                 {"1.2", false, "two pieces"},
                 {"1.2.3.4", false, "four pieces"},
                 {"1..3", false, "empty middle piece"},
                 {".1.2", false, "empty first piece"},
                 {"1.2.", false, "empty last piece"},
                 {"1.2.3-beta", false, "pre-release"},
                 {"1.2.3+build", false, "build suffix"},
                 {"v1.2.3", false, "prefix"},
                 {"-1.2.3", false, "sign"},
                 {"", false, "empty"},
             });
}

TEST(RuntimePlanV1Validator, HostnameRule) {
  const std::string label63(63, 'a');
  // Three labels of 63 bytes, three dots and a last label of 61 give 189 + 3 + 61 = 253. Appending
  // one "b" below makes the last label 62 bytes, still a legal label, so that row can fail only on
  // the total length.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  expectRule(RuntimePlanV1Validator::hostname,
             {
                 {"localhost", true, "single label"},
                 {"api.example.com", true, "dotted"},
                 {"a-1.b2", true, "inner hyphen and digits"},
                 {label63 + ".com", true, "63-byte label"},
                 {name253, true, "253 bytes"},
                 {name253 + "b", false, "254 bytes"},
                 {std::string(64, 'a') + ".com", false, "64-byte label"},
                 {"Example.com", false, "upper case"},
                 {"-api.example.com", false, "label begins with a hyphen"},
                 {"api-.example.com", false, "label ends with a hyphen"},
                 {"example.com.", false, "trailing dot"},
                 {"a..b", false, "empty label"},
                 {"a_b.com", false, "underscore"},
                 {"caf\xc3\xa9.com", false, "non-ASCII"},
                 {"", false, "empty"},
             });
}

TEST(RuntimePlanV1Validator, PinnedImageDigestYieldsTheDigestOfAPinnedReference) {
  // Mixes letters and digits in the 64 hexadecimal places; the result must be the part after the
  // "@", prefix included.
  const std::string digest = "sha256:" + std::string(32, 'a') + std::string(32, '0');
  const std::string pinned = "registry.example.com/team/app:1.0@" + digest;
  EXPECT_EQ(RuntimePlanV1Validator::pinnedImageDigest(pinned), digest);

  // Fills the name so that the whole reference hits the limit: 5 bytes of "r.io/", 435 letters,
  // one "@" and the 71-byte digest make 512. The refused table repeats this with 436 letters to
  // reach 513.
  std::string longest = "r.io/" + std::string(512 - 5 - 1 - digest.size(), 'a') + "@" + digest;
  ASSERT_EQ(longest.size(), 512u);
  EXPECT_EQ(RuntimePlanV1Validator::pinnedImageDigest(longest), digest);

  // Each reference is malformed in one respect while the rest stays well formed. In the last row
  // the text after the final "@" is a proper digest, so only the extra "@" in the name part can
  // cause the refusal.
  const struct {
    std::string reference;
    const char* why;
  } refused[] = {
      {"localhost/app:latest@" + digest, "no dot before the digest"},
      {"registry.example.com/a@b@" + digest, "second @ before the digest"},
      {"registry.example.com/app@sha256:" + std::string(64, 'A'), "uppercase hex"},
      {"registry.example.com/app@sha256:" + std::string(63, 'a'), "short digest"},
      {"registry.example.com/app:1.0", "not pinned"},
      {"registry.example.com/my app@" + digest, "space"},
      {"registry.example.com/app@" + digest + "\n", "line feed"},
      {"r.io/" + std::string(513 - 5 - 1 - digest.size(), 'a') + "@" + digest, "513 bytes"},
      {"registry.example.com/app@" + digest + "@" + digest, "an earlier pin counts as an @"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    // Refusal is an absent value, not an exception; a throw here would fail the test.
    EXPECT_EQ(RuntimePlanV1Validator::pinnedImageDigest(c.reference), std::nullopt);
  }
}

}  // namespace
}  // namespace corvel
