/*
 * Checks the redaction filters, the UTF-8 repair and the SHA-256 helper against literal inputs and
 * exact expected texts. bytes() turns the literals into the byte vectors these functions read, so
 * no Docker engine or file is involved. A change to the marker text or to the order of replacement
 * shows up here as a plain string difference.
 */
#include "agent/docker/docker_diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(DockerDiagnostics, PatternsAndSecretsAreRedacted) {
  struct Case {
    std::string output;
    std::vector<std::string> secrets;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"dial postgres://app:s3cr%21t@db:5432/x failed",
       {},
       "dial postgres://app:[REDACTED]@db:5432/x failed"},
      {"POSTGRESQL://u:p@h and postgres://nopassword@h",
       {},
       "POSTGRESQL://u:[REDACTED]@h and postgres://nopassword@h"},
      {"Authorization: Bearer abc.DEF-123~/+==; bearer\tzz",
       {},
       "Authorization: Bearer [REDACTED]; bearer\t[REDACTED]"},
      // Not a word of its own: "xbearer" keeps its text.
      {"xbearer token", {}, "xbearer token"},
      // The longer secret goes first, so none of it is left behind.
      {"key=abcdef and abc", {"abc", "abcdef"}, "key=[REDACTED] and [REDACTED]"},
      // Empty and non-UTF-8 secrets are ignored.
      {"plain text", {"", std::string("\xff", 1)}, "plain text"},
  };
  for (const auto& testCase : cases) {
    std::vector<std::vector<std::uint8_t>> secrets;
    // Secrets travel as raw bytes, which lets the table hold one that is not valid UTF-8.
    for (const auto& secret : testCase.secrets) secrets.push_back(bytes(secret));
    EXPECT_EQ(safeDiagnosticOutput(bytes(testCase.output), 4096, secrets), testCase.expected)
        << testCase.output;
  }
}

TEST(DockerDiagnostics, KeepsTheTailAndReplacesACutCharacter) {
  // The last 4096 bytes are 0xA9 plus 4095 'z'. The stray continuation byte becomes the three
  // bytes of U+FFFD, so the result is 4098 bytes long: the limit counts input, not output.
  std::string output(100 * 1024, 'a');
  output += "\xC3\xA9";  // "é": two bytes, the first one cut below
  output += std::string(4095, 'z');
  const std::string text = safeDiagnosticOutput(bytes(output), 4096, {});
  EXPECT_EQ(text, "\xEF\xBF\xBD" + std::string(4095, 'z'));
  EXPECT_EQ(safeDiagnosticOutput(bytes("short"), 4096, {}), "short");
  EXPECT_EQ(decodeUtf8Replacing(bytes("a\xE2\x82z\xF0\x9F\x98\x80")),
            "a\xEF\xBF\xBDz\xF0\x9F\x98\x80");
}

TEST(DockerDiagnostics, TaskOutputLosesEveryEnvironmentValueAndUrlPasswordForm) {
  const std::string environment =
      "\nDATABASE_URL=postgres://app:p%40ss@db/app\nEMPTY=\nNOEQUALS\nTOKEN=tok-123\n";
  const std::string output =
      "url postgres://app:p%40ss@db/app encoded p%40ss decoded p@ss token tok-123 EMPTY";
  EXPECT_EQ(redactedRuntimeTaskOutput(bytes(output), bytes(environment)),
            "url [REDACTED] encoded [REDACTED] decoded [REDACTED] token [REDACTED] EMPTY");
  EXPECT_EQ(redactedRuntimeTaskOutput(bytes("nothing to hide"), {}), "nothing to hide");
}

TEST(DockerDiagnostics, Sha256IsLowercaseHex) {
  EXPECT_EQ(sha256(bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tavrin
