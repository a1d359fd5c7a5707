/*
 * Checks encoding and validation of both envelope kinds against text put together by hand. The
 * helpers frame a body with a header and length line, and KindTraits supplies each kind's header,
 * error message and matching metadata, so one template body can serve both kinds. For name and
 * value rules the same text goes through both directions: accepted input must encode to exactly
 * those bytes and validate back to its names, and refused input must fail in both. Later tests
 * damage either the envelope text or one metadata field, never both at once. No test depends on
 * another having run first.
 */
#include "shared/agent/secret_envelope.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"

namespace corvel {
namespace {

using Runtime = RuntimeSecretEnvelopeV1;
using Build = BuildSecretEnvelopeV1;

// Both headers are spelt out as literals, so a changed header in the code under test fails here.
// Each ends with its own line feed, so whatever is appended starts on the next line. They take 18
// and 24 bytes.
constexpr std::string_view kRuntimeHeader = "TAVRIN-SECRETS-V1\n";
constexpr std::string_view kBuildHeader = "TAVRIN-BUILD-SECRETS-V1\n";
// The two messages differ only in the word naming the kind, so comparing the whole text also
// proves that the error came from the right kind.
constexpr std::string_view kRuntimeMessage =
    "Tavrin rejected an invalid memory-only runtime secret envelope.";
constexpr std::string_view kBuildMessage =
    "Tavrin rejected an invalid memory-only build secret envelope.";

// What the tests need to know of each kind, so that one test body covers both.
template <class Envelope>
struct KindTraits;
// The primary template is only declared, so using the traits with a type that has no
// specialization fails to compile.
template <>
struct KindTraits<Runtime> {
  static constexpr std::string_view header = kRuntimeHeader;
  static constexpr std::string_view message = kRuntimeMessage;
  // Describes whatever bytes it is given, well formed or not. The byte count and digest cover the
  // whole text including the header, while count and names are taken on trust from the caller. It
  // runs outside expectRefused, so namesDigest has to accept refused, empty and repeated names
  // without throwing.
  static Runtime::Metadata metadataFor(std::string_view text, std::uint16_t count,
                                       const std::vector<std::string>& names) {
    return {count, text.size(), sha256Digest(text), Runtime::namesDigest(names)};
  }
};
template <>
struct KindTraits<Build> {
  static constexpr std::string_view header = kBuildHeader;
  static constexpr std::string_view message = kBuildMessage;
  // The same for the build kind, whose metadata has no payload digest. Damage to the text
  // therefore has to be caught by the length, the names digest or the format itself.
  static Build::Metadata metadataFor(std::string_view text, std::uint16_t count,
                                     const std::vector<std::string>& names) {
    return {count, text.size(), Build::namesDigest(names)};
  }
};

// Lower-case hexadecimal, padded with zeros to at least `digits` characters: hex(30, 8) gives
// 0000001e. A value that needs more digits is not cut to the width, so callers must pick one that
// fits the field.
std::string hex(std::size_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*zx", digits, value);
  return text;
}

// An envelope written by hand: header, a correct length line, then `body` as given.
std::string framed(std::string_view header, std::string_view body) {
  // The length field counts all that follows its own line feed, including the count line, but
  // neither the header nor itself. A body of "0000\n" gives 00000005.
  return std::string(header) + hex(body.size(), 8) + "\n" + std::string(body);
}

// An empty value gives just the name, a colon and a line feed, since base64 of nothing is empty.
// Neither name nor value is checked, so refused ones can be written too.
std::string line(std::string_view name, std::string_view value) {
  return std::string(name) + ":" + base64Encode(asBytes(value)) + "\n";
}

// The map sorts the names, so the order of the list does not matter. With a repeated name emplace
// keeps the first value, which is why repeated names can be tested only through handwritten text.
SecretEnvelopeSecrets secretsOf(std::initializer_list<std::pair<std::string, std::string>> list) {
  SecretEnvelopeSecrets secrets;
  for (const auto& [name, value] : list) secrets.emplace(name, SecretBytes(value));
  return secrets;
}

// Runs the call and demands exactly the kind's error. Only DomainError is caught here; an
// exception of another type leaves the helper and GoogleTest reports it as a failure of the test.
template <class F>
void expectRefused(F&& call, std::string_view message) {
  try {
    call();
    ADD_FAILURE() << "accepted";
  } catch (const DomainError& error) {
    EXPECT_EQ(error.domain(), RuntimeAgentErrors::domain);
    EXPECT_EQ(error.code(), rawValue(RuntimeAgentErrorCode::invalidRequest));
    EXPECT_EQ(error.message(), message);
    // The count guards against extra detail: an added entry, such as one naming the secret or the
    // failed check, would make it more than two.
    EXPECT_EQ(error.userInfo().size(), 2u);  // no reason, no suggestion, nothing named
  }
}

// Envelope cannot be deduced from a nested Metadata type, so callers must name the kind
// explicitly.
template <class Envelope>
void expectValidateRefused(std::string_view text, const typename Envelope::Metadata& expected) {
  expectRefused([&] { Envelope::validate(asBytes(text), expected); },
                KindTraits<Envelope>::message);
}

template <class Envelope>
void expectEncodeRefused(const SecretEnvelopeSecrets& secrets) {
  expectRefused([&] { Envelope::encode(secrets); }, KindTraits<Envelope>::message);
}

TEST(SecretEnvelope, EmptyEnvelopesHaveTheirExactBytesAndDigests) {
  // The 32 bytes are 18 for the header, 9 for the length line and 5 for the count line. The build
  // header is 6 bytes longer, hence 38.
  EXPECT_EQ(Runtime::empty().view(), "TAVRIN-SECRETS-V1\n00000005\n0000\n");
  EXPECT_EQ(Runtime::empty().size(), 32u);
  EXPECT_EQ(Build::empty().view(), "TAVRIN-BUILD-SECRETS-V1\n00000005\n0000\n");
  EXPECT_EQ(Build::empty().size(), 38u);

  auto runtime = Runtime::encode({});
  EXPECT_TRUE(runtime.envelope == Runtime::empty());
  // Digests are pinned as literals rather than recomputed, so a change in the hashed input or in
  // the names-digest tag shows up even if encode and validate still agree with each other.
  EXPECT_EQ(runtime.metadata,
            (Runtime::Metadata{
                0, 32, "sha256:01703c4f534de1a50a9efbb552ce67fa08b5531a473000689d6da25cad84622a",
                "sha256:02ed0585d97f8f6870003546a9128c492f7209f2cf089ed64a49bb328ccb37c9"}));
  auto build = Build::encode({});
  EXPECT_TRUE(build.envelope == Build::empty());
  EXPECT_EQ(build.metadata,
            (Build::Metadata{
                0, 38, "sha256:50c0efbdfd9b37aa84fadcddf322d914e237dfc54fc3ef5fb4f0469cbe0c8739"}));
  // payloadDigest hashes the bytes as given and does not look at the header, so it accepts a build
  // envelope. This pins the build bytes by digest too, which the build metadata cannot do.
  EXPECT_EQ(Runtime::payloadDigest(Build::empty().bytes()),
            "sha256:a02d4f3f828f8fc483a0fc7db2092ed04328db1ecd382a7ec17e1e894994ade9");

  EXPECT_EQ(Runtime::validate(runtime.envelope.bytes(), runtime.metadata),
            std::vector<std::string>{});
  EXPECT_EQ(Build::validate(build.envelope.bytes(), build.metadata), std::vector<std::string>{});
}

TEST(SecretEnvelope, OneSecretEncodesToItsExactBytes) {
  auto runtime = Runtime::encode(secretsOf({{"DB_TOKEN", "abc"}}));
  // Length 0x13 is 19: 5 bytes for the count line and 14 for "DB_TOKEN:YWJj\n". With 18 for the
  // header and 9 for the length line the total is the 46 in the metadata.
  EXPECT_EQ(runtime.envelope.view(), "TAVRIN-SECRETS-V1\n00000013\n0001\nDB_TOKEN:YWJj\n");
  EXPECT_EQ(runtime.metadata,
            (Runtime::Metadata{
                1, 46, "sha256:540b44550c71ae00388a793305357965259d395ff260d846ffc1c56e471f7249",
                "sha256:b641fdaafc41ae440b9e96b8da46c2fa602429d1f4b6e72ba43975353291717d"}));

  expectEncodeRefused<Build>(secretsOf({{"DB_TOKEN", "abc"}}));  // shorter than 8 bytes
  auto build = Build::encode(secretsOf({{"DB_TOKEN", "abcdefgh"}}));
  // Eight value bytes become 12 base64 characters, so the secret line takes 22 bytes and the
  // length is 27, or 0x1b. The total is 24 + 9 + 27 = 60.
  EXPECT_EQ(build.envelope.view(),
            "TAVRIN-BUILD-SECRETS-V1\n0000001b\n0001\nDB_TOKEN:YWJjZGVmZ2g=\n");
  EXPECT_EQ(build.metadata,
            (Build::Metadata{
                1, 60, "sha256:704a483a0f6f1cf4890d057776b13d48c906f482504d68d4ec5407e3d5e64b43"}));
}

TEST(SecretEnvelope, ValidatingWhatWasEncodedReturnsTheNamesInAscendingOrder) {
  auto secrets =
      secretsOf({{"zeta", "last value"}, {"ALPHA", "first value"}, {"_mid", "12345678"}});
  // Byte order, not alphabetical order: upper-case letters (A is 0x41) come before the underscore
  // (0x5F), which comes before lower-case letters (z is 0x7A).
  const std::vector<std::string> sorted = {"ALPHA", "_mid", "zeta"};

  auto runtime = Runtime::encode(secrets);
  EXPECT_EQ(Runtime::validate(runtime.envelope.bytes(), runtime.metadata), sorted);
  EXPECT_EQ(runtime.metadata.namesSHA256, Runtime::namesDigest(sorted));
  EXPECT_EQ(runtime.metadata.payloadSHA256, Runtime::payloadDigest(runtime.envelope.bytes()));

  auto build = Build::encode(secrets);
  EXPECT_EQ(Build::validate(build.envelope.bytes(), build.metadata), sorted);
  // The two kinds' names digests are separated by their tags.
  EXPECT_NE(build.metadata.namesSHA256, runtime.metadata.namesSHA256);
}

// Tries one name in both directions. The text and its metadata agree with each other even for a
// refused name, so validate can refuse it only for the name itself.
template <class Envelope>
void checkNameRule(const std::string& name, bool accepted) {
  // Eight bytes suit the value rules of both kinds.
  auto secrets = secretsOf({{name, "abcdefgh"}});
  std::string text = framed(KindTraits<Envelope>::header, "0001\n" + line(name, "abcdefgh"));
  auto expected = KindTraits<Envelope>::metadataFor(text, 1, {name});
  if (accepted) {
    EXPECT_EQ(Envelope::encode(secrets).envelope.view(), text);
    EXPECT_EQ(Envelope::validate(asBytes(text), expected), std::vector<std::string>{name});
  } else {
    expectEncodeRefused<Envelope>(secrets);
    expectValidateRefused<Envelope>(text, expected);
  }
}

TEST(SecretEnvelope, NamesFollowTheRulesOfTheirKindOnBothSides) {
  // Rows sit on both sides of each boundary: 128 bytes pass and 129 fail, and reserved names are
  // refused in any letter case, as "path" and "Path" show. The last rows are refused by the
  // runtime kind alone, so the two reserved lists must not be merged.
  const struct {
    std::string name;
    bool runtime, build;
  } cases[] = {
      {"_A", true, true},
      {"a1_B", true, true},
      {std::string(128, 'N'), true, true},
      {std::string(129, 'N'), false, false},
      {"", false, false},
      {"1A", false, false},
      {"A-B", false, false},
      {"A.B", false, false},
      {"CAF\xC3\x89", false, false},
      {"path", false, false},
      {"Path", false, false},
      {"BASH_ENV", false, false},
      {"tavrin_mode", false, false},
      {"Ld_preload", false, false},
      {"dyld_x", false, false},
      {"TAVRIN", true, true},  // only the prefix with its underscore is reserved
      {"HOMEDIR", true, true},
      {"PORT", false, true},
      {"no_proxy", false, true},
      {"NODE_USE_ENV_PROXY", false, true},
  };
  for (const auto& c : cases) {
    // A long name is traced by its size, which keeps a failure message readable.
    SCOPED_TRACE(c.name.size() > 20 ? std::to_string(c.name.size()) + " bytes" : c.name);
    {
      SCOPED_TRACE("runtime");
      checkNameRule<Runtime>(c.name, c.runtime);
    }
    {
      SCOPED_TRACE("build");
      checkNameRule<Build>(c.name, c.build);
    }
  }
}

// The value counterpart of checkNameRule, with a fixed name that both kinds accept, so that only
// the value decides the outcome.
template <class Envelope>
void checkValueRule(const std::string& value, bool accepted) {
  auto secrets = secretsOf({{"VALUE", value}});
  std::string text = framed(KindTraits<Envelope>::header, "0001\n" + line("VALUE", value));
  auto expected = KindTraits<Envelope>::metadataFor(text, 1, {"VALUE"});
  if (accepted) {
    EXPECT_EQ(Envelope::encode(secrets).envelope.view(), text);
    EXPECT_EQ(Envelope::validate(asBytes(text), expected), std::vector<std::string>{"VALUE"});
  } else {
    expectEncodeRefused<Envelope>(secrets);
    expectValidateRefused<Envelope>(text, expected);
    EXPECT_EQ(secrets.at("VALUE").view(), value);  // a refusal leaves the caller's buffers
  }
}

TEST(SecretEnvelope, ValuesFollowTheRangeOfTheirKindOnBothSides) {
  // The limits apply to decoded bytes. 65536 and 65537 bytes both encode to 87384 base64
  // characters and differ only in padding, so a check on the encoded length could not tell them
  // apart. The zero-byte row passes its length of 9 explicitly, because a string built from the
  // bare literal would stop at the zero; 9 bytes also satisfy the build minimum, leaving the zero
  // as the only defect.
  const struct {
    const char* why;
    std::string value;
    bool runtime, build;
  } cases[] = {
      {"empty", "", true, false},
      {"3 bytes", "abc", true, false},
      {"7 bytes", "abcdefg", true, false},
      {"8 bytes", "abcdefgh", true, true},
      {"65536 bytes", std::string(65536, 'v'), true, true},
      {"65537 bytes", std::string(65537, 'v'), false, false},
      {"zero byte", std::string("abcd\0efgh", 9), false, false},
      {"every other byte", "\x01\x7F\x80\xFF\xC3\x28 binary", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      SCOPED_TRACE("runtime");
      checkValueRule<Runtime>(c.value, c.runtime);
    }
    {
      SCOPED_TRACE("build");
      checkValueRule<Build>(c.value, c.build);
    }
  }
}

TEST(SecretEnvelope, CountAndSizeLimitsHoldOnBothSides) {
  // Names run S00, S01 and so on in two hexadecimal digits. The fixed width keeps them distinct
  // and makes map order equal index order; more than 256 secrets would need a wider field.
  auto manySecrets = [](int count, std::size_t valueBytes) {
    SecretEnvelopeSecrets secrets;
    for (int index = 0; index < count; ++index) {
      secrets.emplace("S" + hex(static_cast<std::size_t>(index), 2),
                      SecretBytes(std::string(valueBytes, 'v')));
    }
    return secrets;
  };
  // Builds what encode refuses to produce, so that validate can be shown the oversized input. It
  // appends to `names` in map order and does not clear it, so the caller must pass an empty
  // vector.
  auto handWritten = [](const SecretEnvelopeSecrets& secrets, std::vector<std::string>& names) {
    std::string body = hex(secrets.size(), 4) + "\n";
    for (const auto& [name, value] : secrets) {
      body += line(name, value.view());
      names.push_back(name);
    }
    return framed(kRuntimeHeader, body);
  };

  auto sixtyFour = Runtime::encode(manySecrets(64, 8));
  EXPECT_EQ(Runtime::validate(sixtyFour.envelope.bytes(), sixtyFour.metadata).size(), 64u);
  EXPECT_EQ(Build::encode(manySecrets(64, 8)).metadata.count, 64u);
  expectEncodeRefused<Runtime>(manySecrets(65, 8));
  expectEncodeRefused<Build>(manySecrets(65, 8));
  std::vector<std::string> names;
  std::string sixtyFive = handWritten(manySecrets(65, 8), names);
  // Text, count field and metadata all agree on 65, and the envelope is little more than a
  // kilobyte, so the count limit is the only thing left to refuse it.
  expectValidateRefused<Runtime>(sixtyFive, KindTraits<Runtime>::metadataFor(sixtyFive, 65, names));

  // Every value is within its own limit, but six of them pass the envelope's.
  auto five = Runtime::encode(manySecrets(5, Runtime::maximumValueBytes));
  // Each line takes 87389 bytes: a 3-byte name, a colon, 87384 base64 characters and a line feed.
  // Five of them plus 32 bytes of framing make 436977, below 524288; six make 524366, which is 78
  // too many.
  EXPECT_LE(five.envelope.size(), Runtime::maximumPayloadBytes);
  EXPECT_EQ(Runtime::validate(five.envelope.bytes(), five.metadata).size(), 5u);
  expectEncodeRefused<Runtime>(manySecrets(6, Runtime::maximumValueBytes));
  expectEncodeRefused<Build>(manySecrets(6, Build::maximumValueBytes));
  // The vector still holds the 65 names from above; left in place they would spoil the names
  // digest, and validation could fail for that reason instead of the size.
  names.clear();
  std::string six = handWritten(manySecrets(6, Runtime::maximumValueBytes), names);
  // Without this check, a raised limit would turn the case below into a test of a valid envelope.
  ASSERT_GT(six.size(), Runtime::maximumPayloadBytes);
  expectValidateRefused<Runtime>(six, KindTraits<Runtime>::metadataFor(six, 6, names));
}

TEST(SecretEnvelope, EmptyBytesFailEvenWhenTheMetadataSaysZero) {
  // Length, count and both digests match the empty input, so the refusal must come from the
  // missing header and fields. An envelope without secrets still has its 32 or 38 bytes.
  expectValidateRefused<Runtime>("", KindTraits<Runtime>::metadataFor("", 0, {}));
  expectValidateRefused<Build>("", KindTraits<Build>::metadataFor("", 0, {}));
}

// Every mutated envelope comes with metadata that matches its bytes (length, digest) and the
// names as written, so that only the defect under test can refuse it.
TEST(SecretEnvelope, ValidationRefusesEveryMalformedEnvelope) {
  const std::string body = "0002\nALPHA:YWJj\nBETA:aGVsbG8h\n";  // 30 bytes, 0x1e
  const std::vector<std::string> names = {"ALPHA", "BETA"};
  std::string tenLines;
  std::vector<std::string> tenNames;
  // Ten secrets are needed to get a letter into the count field: 10 is 000a, which can be written
  // wrongly as 000A, whereas 0002 has no upper-case form.
  for (char digit = '0'; digit <= '9'; ++digit) {
    tenNames.push_back(std::string("K") + digit);
    tenLines += line(tenNames.back(), "abc");
  }
  const std::string header(kRuntimeHeader);

  // The unmutated forms pass, so each refusal below is the mutation's doing.
  std::string good = framed(kRuntimeHeader, body);
  // Confirms that the length written by hand is the right one, since the length cases below
  // replace it directly instead of using framed, which would always write a correct length.
  EXPECT_EQ(good, header + "0000001e\n" + body);
  EXPECT_EQ(Runtime::validate(asBytes(good), KindTraits<Runtime>::metadataFor(good, 2, names)),
            names);
  std::string goodTen = framed(kRuntimeHeader, "000a\n" + tenLines);
  EXPECT_EQ(
      Runtime::validate(asBytes(goodTen), KindTraits<Runtime>::metadataFor(goodTen, 10, tenNames)),
      tenNames);

  // Most rows would pass a lenient parser. "YWJ=" decodes loosely to "ab", but its J leaves unused
  // bits set where the canonical form is "YWI="; "-_8=" is valid in the URL alphabet only; "
  // 000001e" has the right width and value but starts with a space. "AA==" is proper base64 for a
  // single zero byte, so there the value rule must refuse it after decoding. Rows that change the
  // body use framed, which keeps the length correct and leaves just the intended defect.
  const struct {
    const char* why;
    std::string text;
    std::uint16_t count;
    std::vector<std::string> names;
  } cases[] = {
      {"upper-case length digit", header + "0000001E\n" + body, 2, names},
      {"length one short", header + "0000001d\n" + body, 2, names},
      {"length one long", header + "0000001f\n" + body, 2, names},
      {"length of seven digits", header + "000001e\n" + body, 2, names},
      {"length with a space", header + " 000001e\n" + body, 2, names},
      {"no line feed after the header", header + "0000001e", 2, names},
      {"upper-case count digit", framed(kRuntimeHeader, "000A\n" + tenLines), 10, tenNames},
      {"count field differs from the metadata", framed(kRuntimeHeader, body), 1, names},
      {"count field says more lines", framed(kRuntimeHeader, "0003" + body.substr(4)), 3, names},
      {"count field says fewer lines", framed(kRuntimeHeader, "0001" + body.substr(4)), 1, names},
      {"count of three digits", framed(kRuntimeHeader, "002" + body.substr(4)), 2, names},
      {"no line feed after the count", framed(kRuntimeHeader, "0000"), 0, {}},
      {"names out of order",
       framed(kRuntimeHeader, "0002\nBETA:aGVsbG8h\nALPHA:YWJj\n"),
       2,
       {"BETA", "ALPHA"}},
      {"name repeated",
       framed(kRuntimeHeader, "0002\nALPHA:YWJj\nALPHA:aGVsbG8h\n"),
       2,
       {"ALPHA", "ALPHA"}},
      {"base64 without its padding", framed(kRuntimeHeader, "0002\nALPHA:YWI\nBETA:aGVsbG8h\n"), 2,
       names},
      {"base64 with a non-canonical final character",
       framed(kRuntimeHeader, "0002\nALPHA:YWJ=\nBETA:aGVsbG8h\n"), 2, names},
      {"base64 with a line break", framed(kRuntimeHeader, "0002\nALPHA:YW\nJj\nBETA:aGVsbG8h\n"), 2,
       names},
      {"base64 with a space", framed(kRuntimeHeader, "0002\nALPHA:YW Jj\nBETA:aGVsbG8h\n"), 2,
       names},
      {"url-safe base64", framed(kRuntimeHeader, "0002\nALPHA:-_8=\nBETA:aGVsbG8h\n"), 2, names},
      {"bytes after the last line feed", framed(kRuntimeHeader, body + "x"), 2, names},
      {"empty line at the end", framed(kRuntimeHeader, body + "\n"), 2, names},
      {"missing final line feed", framed(kRuntimeHeader, body.substr(0, body.size() - 1)), 2,
       names},
      {"carriage return in the header", "TAVRIN-SECRETS-V1\r\n0000001e\n" + body, 2, names},
      {"carriage return after the length", header + "0000001e\r\n" + body, 2, names},
      {"carriage return after the count", framed(kRuntimeHeader, "0002\r" + body.substr(4)), 2,
       names},
      {"carriage return in a secret line",
       framed(kRuntimeHeader, "0002\nALPHA:YWJj\r\nBETA:aGVsbG8h\n"), 2, names},
      {"line without a colon",
       framed(kRuntimeHeader, "0002\nALPHA\nBETA:aGVsbG8h\n"),
       2,
       {"ALPHA", "BETA"}},
      {"empty name", framed(kRuntimeHeader, "0002\n:YWJj\nBETA:aGVsbG8h\n"), 2, {"", "BETA"}},
      {"reserved name",
       framed(kRuntimeHeader, "0002\nALPHA:YWJj\nPATH:aGVsbG8h\n"),
       2,
       {"ALPHA", "PATH"}},
      {"zero byte in a value", framed(kRuntimeHeader, "0002\nALPHA:AA==\nBETA:aGVsbG8h\n"), 2,
       names},
      {"bytes that are not UTF-8", framed(kRuntimeHeader, "0002\nALPHA:YWJj\nBETA:aGVsbG8h\xFF\n"),
       2, names},
      {"the other kind's header", framed(kBuildHeader, body), 2, names},
      {"no header", body, 2, names},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectValidateRefused<Runtime>(c.text,
                                   KindTraits<Runtime>::metadataFor(c.text, c.count, c.names));
  }
}

std::string upperHex(std::string digest) {
  // Starts after the 7 characters of "sha256:", so only the hexadecimal digits change and the
  // prefix stays valid.
  for (std::size_t index = 7; index < digest.size(); ++index) {
    // The cast to unsigned char is required because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    digest[index] = static_cast<char>(std::toupper(static_cast<unsigned char>(digest[index])));
  }
  return digest;
}

// Swaps the last digit for another hexadecimal digit, so length and form stay valid and only a
// real comparison can notice. The digest must not be empty, because back() needs a character.
std::string lastCharChanged(std::string digest) {
  digest.back() = digest.back() == '0' ? '1' : '0';
  return digest;
}

TEST(SecretEnvelope, ValidationRefusesMetadataThatDiffersInAnyField) {
  auto secrets = secretsOf({{"ALPHA", "first value"}, {"BETA", "second value"}});
  auto runtime = Runtime::encode(secrets);
  // A digest made up of decimal digits alone would be unchanged by upperHex, and the upper-case
  // cases would then pass valid metadata. These checks stop the test before that can mislead.
  ASSERT_NE(upperHex(runtime.metadata.payloadSHA256), runtime.metadata.payloadSHA256);
  ASSERT_NE(upperHex(runtime.metadata.namesSHA256), runtime.metadata.namesSHA256);
  const auto build = Build::encode(secrets);

  // Each row changes one field of otherwise correct metadata, so every field has to be compared in
  // its own right. Upper-case digests must fail as well: the comparison is by exact text, not by
  // the value the digits stand for.
  const struct {
    const char* why;
    void (*mutate)(Runtime::Metadata&);
  } runtimeCases[] = {
      {"count", [](Runtime::Metadata& m) { m.count = 1; }},
      {"count past the limit", [](Runtime::Metadata& m) { m.count = 65; }},
      {"payload bytes one more", [](Runtime::Metadata& m) { ++m.payloadBytes; }},
      {"payload bytes one less", [](Runtime::Metadata& m) { --m.payloadBytes; }},
      {"payload digest",
       [](Runtime::Metadata& m) { m.payloadSHA256 = lastCharChanged(m.payloadSHA256); }},
      {"payload digest in upper case",
       [](Runtime::Metadata& m) { m.payloadSHA256 = upperHex(m.payloadSHA256); }},
      {"payload digest empty", [](Runtime::Metadata& m) { m.payloadSHA256.clear(); }},
      {"names digest",
       [](Runtime::Metadata& m) { m.namesSHA256 = lastCharChanged(m.namesSHA256); }},
      {"names digest in upper case",
       [](Runtime::Metadata& m) { m.namesSHA256 = upperHex(m.namesSHA256); }},
      {"names digest of the build kind",
       [](Runtime::Metadata& m) {
         // The names are the right ones and only the tag of the other kind differs, so a digest
         // cannot be carried over from one kind to the other.
         m.namesSHA256 = Build::namesDigest(std::vector<std::string>{"ALPHA", "BETA"});
       }},
  };
  for (const auto& c : runtimeCases) {
    SCOPED_TRACE(c.why);
    // A fresh copy for each row keeps one mutation from leaking into the next.
    auto expected = runtime.metadata;
    c.mutate(expected);
    expectValidateRefused<Runtime>(runtime.envelope.view(), expected);
  }

  const struct {
    const char* why;
    void (*mutate)(Build::Metadata&);
  } buildCases[] = {
      {"count", [](Build::Metadata& m) { m.count = 3; }},
      {"payload bytes one more", [](Build::Metadata& m) { ++m.payloadBytes; }},
      {"names digest", [](Build::Metadata& m) { m.namesSHA256 = lastCharChanged(m.namesSHA256); }},
      {"names digest in upper case",
       [](Build::Metadata& m) { m.namesSHA256 = upperHex(m.namesSHA256); }},
      {"names digest of the runtime kind",
       [](Build::Metadata& m) {
         m.namesSHA256 = Runtime::namesDigest(std::vector<std::string>{"ALPHA", "BETA"});
       }},
  };
  for (const auto& c : buildCases) {
    SCOPED_TRACE(c.why);
    auto expected = build.metadata;
    c.mutate(expected);
    expectValidateRefused<Build>(build.envelope.view(), expected);
  }
}

TEST(SecretEnvelope, MetadataUsesTheFieldNamesAsKeysAndDecodesWithoutChecks) {
  // Neither "sha256:p" nor "x" is a real digest, yet both must survive the round trip. Decoding
  // checks only the JSON shape; judging the contents is left to validate.
  Runtime::Metadata runtime{2, 46, "sha256:p", "x"};
  EXPECT_EQ(encodeJson(runtime),
            Json::parse(R"({"count":2,"payloadBytes":46,"payloadSHA256":"sha256:p",)"
                        R"("namesSHA256":"x"})"));
  EXPECT_EQ(decodeJson<Runtime::Metadata>(encodeJson(runtime)), runtime);
  Build::Metadata build{1, 60, ""};
  EXPECT_EQ(encodeJson(build), Json::parse(R"({"count":1,"payloadBytes":60,"namesSHA256":""})"));
  EXPECT_EQ(decodeJson<Build::Metadata>(encodeJson(build)), build);

  // 65536 is one more than a 16-bit count can hold. It must be an error, because silent wrapping
  // would turn it into 0, the count of an empty envelope.
  EXPECT_THROW(
      corvelDecode<Build::Metadata>(R"({"count":65536,"payloadBytes":1,"namesSHA256":""})"),
      JsonDecodeError);
  // The payload digest is missing here, which must fail rather than decode to an empty string.
  EXPECT_THROW(corvelDecode<Runtime::Metadata>(R"({"count":1,"payloadBytes":1,"namesSHA256":""})"),
               JsonDecodeError);
}

TEST(SecretEnvelope, ZeroizeLeavesAnEmptyBufferOverZeros) {
  auto encoded = Runtime::encode(secretsOf({{"TOKEN", "value"}}));
  // Pointer and size are taken first because the buffer reports itself empty afterwards. Reading
  // through the pointer later relies on zeroize keeping the storage allocated; if it came to
  // release the memory, this check would have to change.
  const std::uint8_t* storage = encoded.envelope.data();
  std::size_t size = encoded.envelope.size();
  Runtime::zeroize(encoded.envelope);
  EXPECT_TRUE(encoded.envelope.empty());
  for (std::size_t index = 0; index < size; ++index) EXPECT_EQ(storage[index], 0) << index;
  // Both kinds use the same buffer type, so either kind's zeroize accepts the other's envelope,
  // and wiping twice is allowed.
  Build::zeroize(encoded.envelope);  // an empty buffer stays empty
  EXPECT_TRUE(encoded.envelope.empty());

  std::vector<std::uint8_t> received = {'s', 'e', 'c', 'r', 'e', 't'};
  // The overload for plain byte vectors, such as received data not held in SecretBytes. Only the
  // emptiness is checked here, not the wiped storage.
  Build::zeroize(received);
  EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace corvel
