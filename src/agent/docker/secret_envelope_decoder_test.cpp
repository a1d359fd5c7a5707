/*
 * Checks the decoder from both sides: envelopes written by the real encoders must come back
 * unchanged, and handwritten ones pin down repeated names and each kind of refusal. The
 * handwritten texts spell out the line layout, so a change of format has to be made here too.
 */
#include "agent/docker/secret_envelope_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/docker/docker_engine_test_support.h"

namespace tavrin {
namespace {

using corvel::SecretBytes;
using docker_test::errorOf;

corvel::SecretEnvelopeSecrets decodeText(std::string_view text, std::string_view header) {
  return SecretEnvelopeDecoder::decode(corvel::asBytes(text), header);
}

TEST(SecretEnvelopeDecoder, ReadsWhatTheEncodersWrite) {
  corvel::SecretEnvelopeSecrets runtime;
  // The value contains a colon, the character that separates name from value. Base64 has no colon,
  // so the encoded line still splits in the right place. The empty value beside it must survive as
  // an entry and not vanish.
  runtime.emplace("API_KEY", SecretBytes(std::string_view("s3cr3t:with=colon")));
  runtime.emplace("EMPTY", SecretBytes());
  auto encoded = corvel::RuntimeSecretEnvelopeV1::encode(runtime);
  auto decoded = SecretEnvelopeDecoder::decode(encoded.envelope.bytes(),
                                               SecretEnvelopeDecoder::kRuntimeHeader);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded.at("API_KEY").view(), "s3cr3t:with=colon");
  EXPECT_TRUE(decoded.at("EMPTY").empty());

  corvel::SecretEnvelopeSecrets build;
  build.emplace("NPM_TOKEN", SecretBytes(std::string_view("token-0123456789")));
  auto buildEncoded = corvel::BuildSecretEnvelopeV1::encode(build);
  auto buildDecoded = SecretEnvelopeDecoder::decode(buildEncoded.envelope.bytes(),
                                                    SecretEnvelopeDecoder::kBuildHeader);
  EXPECT_EQ(buildDecoded.at("NPM_TOKEN").view(), "token-0123456789");
  // The other kind's header does not match.
  EXPECT_EQ(errorOf([&] {
              SecretEnvelopeDecoder::decode(buildEncoded.envelope.bytes(),
                                            SecretEnvelopeDecoder::kRuntimeHeader);
            }),
            "1002 Invalid secret envelope.");

  // A count of zero with no entry lines is valid and gives an empty map; the 2 on the line before
  // is not interpreted.
  EXPECT_TRUE(
      decodeText("TAVRIN-SECRETS-V1\n2\n0\n", SecretEnvelopeDecoder::kRuntimeHeader).empty());

  SecretEnvelopeDecoder::zeroize(decoded);
  EXPECT_TRUE(decoded.empty());
}

TEST(SecretEnvelopeDecoder, RepeatedNameKeepsTheLaterValue) {
  // The count covers lines, not distinct names: two entries satisfy it although only one name
  // remains.
  auto decoded = decodeText("TAVRIN-SECRETS-V1\n0\n2\nA:b25l\nA:dHdv\n",
                            SecretEnvelopeDecoder::kRuntimeHeader);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded.at("A").view(), "two");
}

TEST(SecretEnvelopeDecoder, RefusesMalformedEnvelopes) {
  // Each text breaks one rule of the layout. The last count has twenty hexadecimal digits, more
  // than a 64-bit size holds, so it must be refused before the multiplication can wrap round to a
  // small number.
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"TAVRIN-SECRETS-V1\n0\n2\nA:b25l\nB:dHdv\nC:dHdv\n", "count 2, three entries"},
      {"TAVRIN-SECRETS-V1\n0\n2\nA:b25l\n", "count 2, one entry"},
      {"TAVRIN-SECRETS-V1\n0\n1\nA:not base64\n", "value not base64"},
      {"TAVRIN-SECRETS-V1\n0\n1\nA:b25\n", "value not padded"},
      {"TAVRIN-SECRETS-V1\n0\n1\nAb25l\n", "no colon"},
      {"TAVRIN-SECRETS-V1\n0\n1\n\n", "empty entry"},
      {"TAVRIN-SECRETS-V1\n0\n1\nA:b25l", "no final line feed"},
      {"TAVRIN-SECRETS-V1\n0\n\n", "empty count"},
      {"TAVRIN-SECRETS-V1\n0\nx\n", "count not hexadecimal"},
      {"TAVRIN-SECRETS-V1\n0\n", "too few lines"},
      {"TAVRIN-SECRETS-V1", "header without line feed"},
      {"TAVRIN-SECRETS-V2\n0\n0\n", "other header"},
      {"TAVRIN-SECRETS-V1\n0\n1\nA\xff:b25l\n", "not UTF-8"},
      {"TAVRIN-SECRETS-V1\n0\nffffffffffffffffffff\n", "count past any size"},
  };
  for (const auto& c : cases) {
    // The error is the same for every case, so the trace is what tells which one failed.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(errorOf([&] { decodeText(c.text, SecretEnvelopeDecoder::kRuntimeHeader); }),
              "1002 Invalid secret envelope.");
  }
}

}  // namespace
}  // namespace tavrin
