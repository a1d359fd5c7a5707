/*
 * Pins the envelope down from both sides: the exact text and length that encoding produces, and
 * the inputs that encoding and decoding refuse. Most cases sit in tables whose label goes into
 * SCOPED_TRACE, so a failure names its row. Two helpers tell the errors apart, one for a bad
 * credential and one for malformed metadata. Texts are mostly judged through decodeStored, which
 * needs no metadata, while decode is called directly where the metadata itself is under test.
 */
#include "shared/agent/postgres_credential_envelope.h"

#include <gtest/gtest.h>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Envelope = RuntimeExternalPostgresCredentialEnvelopeV2;
using Credential = RuntimeExternalPostgresCredentialV2;
using Kind = RuntimeDatabaseCredentialTransferKindV2;
using Metadata = RuntimeDatabaseCredentialTransferMetadataV2;

// Written out again because the implementation keeps its own copy in an unnamed namespace; a
// change to that copy alone makes these tests fail.
constexpr std::string_view kHeader = "TAVRIN-EXTERNAL-POSTGRES-CREDENTIAL-V2\n";

// ADD_FAILURE does not throw, so a call that is wrongly accepted is recorded and the remaining
// rows still run. An exception of an unrelated type is not caught here and fails the whole test.
template <class F>
void expectCredentialError(F&& call) {
  try {
    call();
    ADD_FAILURE() << "accepted";
  } catch (const DomainError& error) {
    EXPECT_EQ(error.domain(), RuntimeAgentErrors::domain);
    EXPECT_EQ(error.code(), rawValue(RuntimeAgentErrorCode::invalidRequest));
    EXPECT_EQ(error.message(),
              "Tavrin rejected an invalid memory-only external PostgreSQL credential envelope.");
    EXPECT_EQ(error.userInfo().size(), 2u);
  }
}

// The field name is checked as well, so a plan error about some other field does not pass.
template <class F>
void expectPlanValidationError(F&& call) {
  try {
    call();
    ADD_FAILURE() << "accepted";
  } catch (const RuntimePlanValidationError& error) {
    EXPECT_EQ(error.field(), "database_credential_transfer");
  }
}

TEST(ExternalPostgresCredentialEnvelope, EncodesTheExactText) {
  auto encoded = Envelope::encode(asBytes("postgres"), asBytes("pw!"));
  const std::string_view text =
      "TAVRIN-EXTERNAL-POSTGRES-CREDENTIAL-V2\nusername:cG9zdGdyZXM=\npassword:cHch\n";
  EXPECT_EQ(encoded.envelope.view(), text);
  // 75 is the header's 39 bytes, plus 9 + 12 + 1 for the user name line and 9 + 4 + 1 for the
  // password line.
  EXPECT_EQ(encoded.metadata, (Metadata{Kind::externalPostgres, 75, sha256Digest(text)}));
  EXPECT_NO_THROW(encoded.metadata.validate());

  auto decoded = Envelope::decode(encoded.envelope.bytes(), encoded.metadata);
  EXPECT_EQ(decoded.username.view(), "postgres");
  EXPECT_EQ(decoded.password.view(), "pw!");
}

TEST(ExternalPostgresCredentialEnvelope, LengthFollowsTheBase64OfBothComponents) {
  // The sizes cover each remainder of a division by three: 1 and 2 bytes both take four
  // characters, 3 take four and 4 take eight, so {3, 4} gives 59 + 4 + 8 = 71. The last row has
  // both components at their limits.
  const struct {
    std::size_t username, password, envelope;
  } cases[] = {
      {1, 1, 67}, {2, 2, 67}, {3, 4, 71}, {8, 3, 75}, {1024, 32768, 45119},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.username) + "+" + std::to_string(c.password));
    std::string username(c.username, 'u');
    std::string password(c.password, 'p');
    auto encoded = Envelope::encode(asBytes(username), asBytes(password));
    EXPECT_EQ(encoded.envelope.size(), c.envelope);
    // 59 is what does not depend on the input: 39 for the header, 9 for each prefix and 1 for each
    // line feed.
    EXPECT_EQ(encoded.envelope.size(),
              59 + 4 * ((c.username + 2) / 3) + 4 * ((c.password + 2) / 3));
    EXPECT_EQ(encoded.metadata.payloadBytes, c.envelope);
    auto stored = Envelope::decodeStored(encoded.envelope.bytes());
    EXPECT_EQ(stored.username.view(), username);
    EXPECT_EQ(stored.password.view(), password);
  }
}

// Each rule holds when encoding and again on what decoding reads out of an envelope.
TEST(ExternalPostgresCredentialEnvelope, ComponentsMustBeWithinTheirBounds) {
  // Strings with a zero byte are given an explicit length, since construction from a plain literal
  // would stop at the zero. C3 28 is a lead byte without its continuation byte: allowed in a
  // password, refused in a user name. ED A0 80 would be the surrogate U+D800, which UTF-8
  // excludes.
  const struct {
    const char* why;
    std::string username, password;
    bool accepted;
  } cases[] = {
      {"one byte each", "u", "p", true},
      {"user name at its limit", std::string(1024, 'u'), "p", true},
      {"password at its limit", "u", std::string(32768, 'p'), true},
      {"UTF-8 user name", "jos\xC3\xA9_\xE6\x97\xA5", "p", true},
      {"password of arbitrary bytes", "u", "\xFF\xFE\x80\x01\xC3\x28", true},
      {"empty user name", "", "p", false},
      {"empty password", "u", "", false},
      {"user name past its limit", std::string(1025, 'u'), "p", false},
      {"password past its limit", "u", std::string(32769, 'p'), false},
      {"zero byte in the user name", std::string("a\0b", 3), "p", false},
      {"zero byte in the password", "u", std::string("a\0b", 3), false},
      {"user name not UTF-8", "\xC3\x28", "p", false},
      {"user name with a surrogate", "\xED\xA0\x80", "p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Assembled by hand, because encode refuses the bad components and could not supply their
    // envelopes for the decoding half.
    std::string text = std::string(kHeader) + "username:" + base64Encode(asBytes(c.username)) +
                       "\npassword:" + base64Encode(asBytes(c.password)) + "\n";
    if (c.accepted) {
      auto encoded = Envelope::encode(asBytes(c.username), asBytes(c.password));
      EXPECT_EQ(encoded.envelope.view(), text);
      auto decoded = Envelope::decodeStored(asBytes(text));
      EXPECT_EQ(decoded, (Credential{SecretBytes(c.username), SecretBytes(c.password)}));
    } else {
      expectCredentialError([&] { Envelope::encode(asBytes(c.username), asBytes(c.password)); });
      // The text itself is well formed, so the component rules have to refuse it. Even the
      // 32769-byte password makes only 59 + 4 + 43692 = 43755 bytes, below the payload limit.
      expectCredentialError([&] { Envelope::decodeStored(asBytes(text)); });
    }
  }
}

// decodeStored checks the bytes against the metadata they imply, so only the text is at fault.
TEST(ExternalPostgresCredentialEnvelope, DecodingRefusesEveryOtherText) {
  const std::string header(kHeader);
  const std::string good = header + "username:cG9zdGdyZXM=\npassword:cHch\n";
  // Shows that the base text is accepted, so a row derived from it is refused for its own change.
  EXPECT_EQ(Envelope::decodeStored(asBytes(good)).username.view(), "postgres");

  // Splitting looks for line feeds only, so a carriage return stays in its line as part of the
  // base64. In the non-canonical row, N is 13 and M is 12; they differ only in the bits that
  // padding discards, so both spellings stand for the same bytes. AA== is a single zero byte,
  // which is valid base64 but not a valid password.
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"lines in the other order", header + "password:cHch\nusername:cG9zdGdyZXM=\n"},
      {"missing final line feed", header + "username:cG9zdGdyZXM=\npassword:cHch"},
      {"an extra line", header + "username:cG9zdGdyZXM=\npassword:cHch\nport:NTQzMg==\n"},
      {"an empty line at the end", good + "\n"},
      {"bytes after the last line feed", good + "x"},
      {"one line only", header + "username:cG9zdGdyZXM=\n"},
      {"carriage return before a line feed", header + "username:cG9zdGdyZXM=\r\npassword:cHch\r\n"},
      {"carriage return in the header",
       "TAVRIN-EXTERNAL-POSTGRES-CREDENTIAL-V2\r\nusername:cG9zdGdyZXM=\npassword:cHch\n"},
      {"base64 with white space", header + "username:cG9z dGdyZXM=\npassword:cHch\n"},
      {"base64 without padding", header + "username:cG9zdGdyZXM\npassword:cHch\n"},
      {"non-canonical base64", header + "username:cG9zdGdyZXN=\npassword:cHch\n"},
      {"url-safe base64", header + "username:cG9zdGdyZXM=\npassword:-_8=\n"},
      {"misspelled prefix", header + "user:cG9zdGdyZXM=\npassword:cHch\n"},
      {"upper-case prefix", header + "USERNAME:cG9zdGdyZXM=\npassword:cHch\n"},
      {"no header", std::string("username:cG9zdGdyZXM=\npassword:cHch\n")},
      {"another version's header",
       "TAVRIN-EXTERNAL-POSTGRES-CREDENTIAL-V1\nusername:cG9zdGdyZXM=\npassword:cHch\n"},
      {"empty user name", header + "username:\npassword:cHch\n"},
      {"zero byte in the password", header + "username:cG9zdGdyZXM=\npassword:AA==\n"},
      {"bytes that are not UTF-8", header + "username:cG9zdGdyZXM=\npassword:cHch\xFF\n"},
      // Found by fuzzing: these imply no valid metadata, and used to fail as a plan error.
      {"no bytes at all", ""},
      {"more bytes than any envelope", std::string(Envelope::maximumPayloadBytes + 1, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectCredentialError([&] { Envelope::decodeStored(asBytes(c.text)); });
  }
}

TEST(ExternalPostgresCredentialEnvelope, DecodingChecksTheMetadataFirst) {
  auto encoded = Envelope::encode(asBytes("postgres"), asBytes("pw!"));
  const auto bytes = encoded.envelope.bytes();
  const Metadata& right = encoded.metadata;
  EXPECT_EQ(Envelope::decode(bytes, right).password.view(), "pw!");

  std::string upper = *right.payloadSHA256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loop also raised the case of the seven-character prefix; restoring it leaves the
  // hexadecimal digits as the only difference.
  upper.replace(0, 7, "sha256:");
  // A digest without any letter would be unchanged by upper-casing, and its row below would then
  // test nothing.
  ASSERT_NE(upper, *right.payloadSHA256);
  std::string changed = *right.payloadSHA256;
  // The last digit always changes but stays a hexadecimal digit, so the digest is wrong yet well
  // formed.
  changed.back() = changed.back() == '0' ? '1' : '0';

  // The envelope bytes are good in each of these rows, so the error must come from validating the
  // metadata, before the bytes are compared with it.
  const struct {
    const char* why;
    Metadata metadata;
  } malformed[] = {
      {"none with a digest", {Kind::none, 0, right.payloadSHA256}},
      {"none with bytes", {Kind::none, 75, std::nullopt}},
      {"digest in upper-case hexadecimal", {Kind::externalPostgres, 75, upper}},
      {"no digest", {Kind::externalPostgres, 75, std::nullopt}},
      {"no bytes", {Kind::externalPostgres, 0, right.payloadSHA256}},
      {"past the limit", {Kind::externalPostgres, 65537, right.payloadSHA256}},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.why);
    expectPlanValidationError([&] { Envelope::decode(bytes, c.metadata); });
  }

  // These pass validation and fail in decode's own comparisons: the kind first, then the size
  // against 76 or 74, then the digest.
  const struct {
    const char* why;
    Metadata metadata;
  } mismatched[] = {
      {"kind none", Metadata::none},
      {"one byte more", {Kind::externalPostgres, 76, right.payloadSHA256}},
      {"one byte less", {Kind::externalPostgres, 74, right.payloadSHA256}},
      {"another digest", {Kind::externalPostgres, 75, changed}},
  };
  for (const auto& c : mismatched) {
    SCOPED_TRACE(c.why);
    expectCredentialError([&] { Envelope::decode(bytes, c.metadata); });
  }
}

TEST(ExternalPostgresCredential, ZeroizeEmptiesBothFields) {
  auto credential = Envelope::decodeStored(
      Envelope::encode(asBytes("postgres"), asBytes("pw!")).envelope.bytes());
  // Taken before the wipe, because the field is empty afterwards and no longer leads to the three
  // bytes of pw! that are inspected below.
  const std::uint8_t* password = credential.password.data();
  credential.zeroize();
  EXPECT_TRUE(credential.username.empty());
  EXPECT_TRUE(credential.password.empty());
  for (int index = 0; index < 3; ++index) EXPECT_EQ(password[index], 0) << index;
}

}  // namespace
}  // namespace corvel
