/*
 * Pins the JSON text that the command-line result writer produces and the rules that turn a
 * failure into a stable code. The tests go from the bare serializer, through the success and
 * failure envelopes, to the redaction and size bounds put on diagnostics, and end with the mapping
 * of errors to phase, code, retry flag and action. They share no state, and the table-driven ones
 * label each row through SCOPED_TRACE so that a failure names its case.
 */
#include "cli/controlcore/result_envelope.h"

#include <gtest/gtest.h>

#include "platform/http/https_client.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::SecretBytes;
namespace Result = TavrinCLIResultV2;

// Builds each SecretBytes in place from its text. An initializer list of SecretBytes would need
// the type to be copyable, since a vector copies its elements out of such a list.
std::vector<SecretBytes> secrets(std::initializer_list<std::string_view> values) {
  std::vector<SecretBytes> out;
  for (auto value : values) out.emplace_back(value);
  return out;
}

TEST(TavrinCLIResultV2, TheWriterIsFrozen) {
  // The keys arrive unsorted and must leave in byte order: "A" before the lower-case names, "é"
  // last because its UTF-8 form starts above "z". The numbers cover the awkward forms: 50.0 loses
  // its fraction, -0.0 becomes 0, 1e20 gains a plus sign and the largest unsigned 64-bit integer
  // keeps all its digits.
  const Json value = Json::parse(R"({
    "z": [1, -2, 2.5, 50.0, -0.0, 1e20, 0.1, 18446744073709551615],
    "b": true, "n": null,
    "path": "a/b\"c\\d\n\t\u0001\u001f",
    "é": "€ raw", "A": {"y": 1, "x": {}}, "e": []
  })");
  EXPECT_EQ(Result::serialize(value),
            R"({"A":{"x":{},"y":1},"b":true,"e":[],"n":null,"path":"a\/b\"c\\d\n\t\u0001\u001f",)"
            R"("z":[1,-2,2.5,50,0,1e+20,0.1,18446744073709551615],"é":"€ raw"})");
  // 0xC3 opens a two-byte character but 0x28 cannot continue it, so that one byte becomes U+FFFD
  // and the "(" after it survives. Broken UTF-8 must not make the writer throw.
  EXPECT_EQ(Result::serialize(Json("\xC3\x28")), "\"\xEF\xBF\xBD(\"");
}

TEST(TavrinCLIResultV2, TheDeployEnvelopesHaveTheirKeys) {
  EXPECT_EQ(
      Result::serialize(Result::successEnvelope(
          "deploy", "no_change", TavrinCLIDeploymentPhase::privacy, Json{{"app", "x"}}, {"w"})),
      R"({"command":"deploy","data":{"app":"x"},"phase":"privacy",)"
      R"("schema_version":"tavrin.cli.result.v2","status":"no_change","warnings":["w"]})");
  // Without diagnostics their three keys are absent altogether, whereas an action without a
  // message still writes "message":null and no warnings still give an empty array.
  const Json bare = Result::failureEnvelope("deploy", TavrinCLIDeploymentPhase::build,
                                            Json::object(), "app.build.failed", "It failed.", false,
                                            {.kind = TavrinCLIActionKind::editProject}, {}, {});
  EXPECT_EQ(
      Result::serialize(bare),
      R"({"command":"deploy","data":{},"error":{"action":{"kind":"edit_project","message":null},)"
      R"("code":"app.build.failed","message":"It failed.","retryable":false},"phase":"build",)"
      R"("schema_version":"tavrin.cli.result.v2","status":"failed","warnings":[]})");
  const Json withDiagnostics = Result::failureEnvelope(
      "deploy", TavrinCLIDeploymentPhase::release, Json::object(), "release.failed",
      "token tok-123 leaked", false, {.kind = TavrinCLIActionKind::none}, {{"log", "tok-123 ok"}},
      secrets({"tok-123"}));
  EXPECT_EQ(withDiagnostics["error"]["message"], "token tok-123 leaked");  // never redacted
  // Supplying diagnostics adds the text and both flags, the truncation flag even when it is false.
  EXPECT_EQ(withDiagnostics["error"]["diagnostics"], (Json{{"log", "[REDACTED] ok"}}));
  EXPECT_EQ(withDiagnostics["error"]["diagnostics_redacted"], true);
  EXPECT_EQ(withDiagnostics["error"]["diagnostics_truncated"], false);
}

TEST(TavrinCLIResultV2, RedactsSecretsConnectionPasswordsAndBearerTokens) {
  // "hunter" is a prefix of "hunter2", so the longer secret has to win or "[REDACTED]2" would
  // remain. In the last row an empty secret, which would match everywhere, and one that is not
  // valid UTF-8 leave the text unchanged.
  const struct {
    const char* text;
    std::vector<SecretBytes> secrets;
    const char* redacted;
  } cases[] = {
      {"url postgres://app:s3cr3t@db:5432/x?y", {}, "url postgres://app:[REDACTED]@db:5432/x?y"},
      {"POSTGRESQL://u:p@h/d", {}, "POSTGRESQL://u:[REDACTED]@h/d"},
      {"postgres://user@host/db", {}, "postgres://user@host/db"},
      {"Authorization: Bearer   abc.def-ghi==", {}, "Authorization: Bearer   [REDACTED]"},
      {"bEaReR x/y+z", {}, "bEaReR [REDACTED]"},
      {"pw=hunter2 and hunter", secrets({"hunter", "hunter2"}), "pw=[REDACTED] and [REDACTED]"},
      {"keep", secrets({"", "k\xC3"}), "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Result::redacted(c.text, c.secrets), c.redacted);
  }
}

TEST(TavrinCLIResultV2, BoundsDiagnosticsKeepingTheirEnds) {
  const std::string big(70000, 'a');
  // The input is 70003 bytes long, so the first 4467 go and the last 65536 stay, "END" included.
  auto one = Result::boundDiagnostics({{"build_stdout", big + "END"}}, {});
  EXPECT_EQ(one.values.at("build_stdout").size(), 65536u);
  EXPECT_TRUE(one.values.at("build_stdout").ends_with("END"));
  EXPECT_TRUE(one.truncated);

  // The values share one budget: "a" uses all 65536 bytes, so "b" is dropped as a whole and that
  // counts as truncation. Filling the budget exactly, as `alone` does, does not.
  auto two = Result::boundDiagnostics({{"a", std::string(65536, 'x')}, {"b", "0123456789"}}, {});
  EXPECT_EQ(two.values.size(), 1u);
  EXPECT_TRUE(two.truncated);
  auto alone = Result::boundDiagnostics({{"a", std::string(65536, 'x')}}, {});
  EXPECT_FALSE(alone.truncated);

  // A cut inside a four-byte character leaves a replacement character for each byte left of it.
  const std::string smile = "\xF0\x9F\x98\x80" + std::string(65533, 'y');
  // The input is 65537 bytes, one too many, so the cut takes only the first byte of the character.
  // Its three remaining bytes become three replacement characters of three bytes each, which with
  // the first "y" make the ten bytes compared.
  auto cut = Result::boundDiagnostics({{"a", smile}}, {});
  EXPECT_EQ(cut.values.at("a").substr(0, 10), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy");
  EXPECT_TRUE(cut.truncated);
  EXPECT_TRUE(Result::boundDiagnostics({}, {}).values.empty());
}

TEST(TavrinCLIResultV2, ClassifiesDeploymentErrors) {
  using Phase = TavrinCLIDeploymentPhase;
  using Kind = TavrinCLIActionKind;
  using Code = corvel::RuntimeAgentErrorCode;
  const auto agent = [](Code code) { return corvel::RuntimeAgentErrors::nsError(code, "m"); };
  // The phase passed in is where the error was caught, and the expected phase may differ: the
  // setup row moves from build to inspect, a failed launch from start to health. The semantic row
  // keeps its own code, retry flag and action message, while its unknown phase and action names
  // fall back to the caller's phase and to none. A runtime_error_code under a foreign domain is
  // ignored.
  const struct {
    const char* why;
    corvel::DomainError error;
    Phase phase;
    TavrinCLISemanticFailure expected;
  } cases[] = {
      {"setup",
       agent(Code::cliAuthorizationLocked),
       Phase::build,
       {Phase::inspect, "setup.required", false, {Kind::userSetup}}},
      {"launch in build",
       agent(Code::runtimeLaunchUnavailable),
       Phase::build,
       {Phase::build, "app.build.failed", false, {Kind::editProject}}},
      {"launch elsewhere",
       agent(Code::runtimeLaunchUnavailable),
       Phase::start,
       {Phase::health, "health.unavailable", false, {Kind::editProject}}},
      {"timeout in start",
       agent(Code::processTimedOut),
       Phase::start,
       {Phase::start, "app.build.timed_out", false, {Kind::editProject}}},
      {"release failed",
       agent(Code::processFailed),
       Phase::release,
       {Phase::release, "release.failed", false, {Kind::editProject}}},
      {"reconciliation",
       agent(Code::reconciliationFailed),
       Phase::publish,
       {Phase::publish, "deployment.reconciliation_failed", true, {Kind::retrySameDeploy}}},
      {"database unavailable",
       agent(Code::deploymentUnavailable),
       Phase::database,
       {Phase::database, "database.unavailable", true, {Kind::retrySameDeploy}}},
      {"other agent code",
       agent(Code::invalidState),
       Phase::start,
       {Phase::start, "deployment.failed", false, {Kind::none}}},
      {"semantic",
       corvel::RuntimeAgentErrors::semanticError("privacy.denied", "nowhere", "m", std::nullopt,
                                                 "bogus", true, "x"),
       Phase::privacy,
       {Phase::privacy, "privacy.denied", true, {Kind::none, "x"}}},
      {"foreign domain with an agent code",
       corvel::DomainError("other", 1, {{"runtime_error_code", std::int64_t{1701}}}),
       Phase::start,
       {Phase::start, "deployment.failed", false, {Kind::none}}},
      {"network",
       corvel::http::HttpTransportError(corvel::http::HttpTransportFailure::timedOut, "h", "d"),
       Phase::publish,
       {Phase::publish, "network.unavailable", true, {Kind::retrySameDeploy}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Result::semanticFailure(c.error, c.phase), c.expected);
  }
  // An exception that is no DomainError still gets the general code.
  EXPECT_EQ(Result::semanticFailure(std::runtime_error("x"), Phase::build).code,
            "deployment.failed");
}

}  // namespace
}  // namespace tavrin
