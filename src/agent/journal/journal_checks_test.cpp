/*
 * Pins the journal checks at their edges: a value exactly at a limit is accepted, its neighbour is
 * refused, and the refusal carries the expected kind and payload. Larger sets of inputs are tables
 * whose rows are named through SCOPED_TRACE, so a failure points at its row. Expected errors go
 * through expectJournalError. The tests call the functions directly and share only a constant
 * digest, so their order does not matter.
 */
#include "agent/journal/journal_checks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "agent/journal/journal_database.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using Kind = RuntimeJournalError::Kind;

// Runs `call` and checks that it throws the journal error `kind` with `payload`.
template <class Call>
void expectJournalError(Call call, Kind kind, const std::string& payload) {
  try {
    call();
    // Reached only when `call` returns normally. ADD_FAILURE does not stop the test, so later rows
    // of a table still run.
    ADD_FAILURE() << "no error thrown";
  } catch (const RuntimeJournalError& error) {
    EXPECT_EQ(error.kind(), kind);
    // Many rules share the kind boundExceeded, so the payload is what proves that the intended
    // rule refused the input.
    EXPECT_EQ(error.payload(), RuntimeJournalError::Payload(payload));
  }
}

// Has the form the digest rule accepts: the prefix and 64 hex digits. The evidence checks look
// only at that form and hash nothing against it.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(JournalChecks, PrivateLocalUrlIsPlainHttpLoopbackWithPort) {
  // Refused rows mostly differ from an accepted one in a single part, so a failure points to one
  // rule. The upper-case host shows that case is folded, and the bracketed one that brackets are
  // stripped. The long row has a 22-byte start plus 2048 bytes, 2070 in all, and is otherwise
  // acceptable.
  const struct {
    std::string url;
    bool expected;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://LOCALHOST:3000/health", true},
      {"http://[::1]:80/", true},
      {"https://127.0.0.1:8080", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.2:8080", false},
      {"http://127.0.0.1:8080/?q=1", false},
      {"http://127.0.0.1:8080/#top", false},
      {"http://user@127.0.0.1:8080", false},
      {"http://user:pw@localhost:8080", false},
      {"http://example.com:80", false},
      {"http://127.0.0.1:8080/" + std::string(2048, 'a'), false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so the oversized URL does not flood the failure output.
    SCOPED_TRACE(c.url.substr(0, 60));
    EXPECT_EQ(isPrivateLocalURL(c.url), c.expected);
  }
}

TEST(JournalChecks, CheckpointEvidenceRefusesEachBrokenPiece) {
  using corvel::RuntimeInspectionStatusV1;
  // Leaves the digest absent, so these rows vary only in status and codes; the bad-digest row
  // builds its summary directly.
  auto inspection = [](RuntimeInspectionStatusV1 status, std::vector<std::string> codes) {
    return RuntimeCheckpointInspectionCompleted{
        corvel::RuntimeInspectionSummaryV1{status, std::nullopt, std::move(codes)}};
  };
  // The zero padding keeps the codes in ascending text order: "code09" sorts before "code10", but
  // "code9" would not. Without it the row would be refused for its order and prove nothing about
  // the count of 65.
  std::vector<std::string> tooMany;
  for (int index = 0; index < 65; ++index)
    tooMany.push_back("code" + std::string(index < 10 ? "0" : "") + std::to_string(index));
  // Each refused row names the payload it must produce. The 513-byte reference is one past its
  // limit, and the repeated code shows that equal neighbours are refused as well as descending
  // ones.
  const struct {
    RuntimeDeploymentCheckpointEvidence evidence;
    const char* detail;  // nullptr when accepted
    const char* why;
  } cases[] = {
      {RuntimeCheckpointSourceValidated{kDigest, 1}, nullptr, "source"},
      {RuntimeCheckpointSourceValidated{kDigest, 0}, "source_evidence", "empty archive"},
      {RuntimeCheckpointSourceValidated{"sha256:abc", 10}, "source_evidence", "short digest"},
      {RuntimeCheckpointArtifactBuilt{"img:1", kDigest}, nullptr, "artifact"},
      {RuntimeCheckpointArtifactBuilt{std::string(513, 'r'), kDigest}, "artifact_evidence",
       "long reference"},
      {RuntimeCheckpointArtifactBuilt{"img:1", "sha256:x"}, "artifact_evidence", "bad oci digest"},
      {inspection(RuntimeInspectionStatusV1::passed, {}), nullptr, "no codes, no digest"},
      {inspection(RuntimeInspectionStatusV1::failed, {"a", "b"}), nullptr, "ascending codes"},
      {inspection(RuntimeInspectionStatusV1::failed, {"b", "a"}), "inspection_evidence",
       "descending codes"},
      {inspection(RuntimeInspectionStatusV1::failed, {"a", "a"}), "inspection_evidence",
       "repeated code"},
      {inspection(RuntimeInspectionStatusV1::failed, tooMany), "inspection_evidence", "65 codes"},
      {inspection(RuntimeInspectionStatusV1::pending, {}), "inspection_evidence", "pending"},
      {RuntimeCheckpointInspectionCompleted{corvel::RuntimeInspectionSummaryV1{
           RuntimeInspectionStatusV1::passed, std::string("sha256:A"), {}}},
       "inspection_evidence", "bad inspected digest"},
      {RuntimeCheckpointDatastoreReady{""}, "datastore_provider_id", "empty provider"},
      {RuntimeCheckpointCandidateStarted{"ri", "pi", "http://127.0.0.1:1"}, nullptr, "candidate"},
      {RuntimeCheckpointCandidateStarted{"ri", "pi", "http://10.0.0.1:1"}, "candidate_evidence",
       "public address"},
      {RuntimeCheckpointCandidateStarted{"", "pi", "http://127.0.0.1:1"}, "candidate_evidence",
       "empty runtime instance"},
      {RuntimeCheckpointGatewayActivated{"a\nb"}, "route_binding_id", "control character"},
      {RuntimeCheckpointCandidateHealthy{}, nullptr, "healthy"},
      {RuntimeCheckpointControlPlaneRecorded{}, nullptr, "recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.detail == nullptr) {
      EXPECT_NO_THROW(validateCheckpointEvidence(c.evidence));
    } else {
      // The lambda may capture the row by reference because it is called before this statement
      // ends.
      expectJournalError([&] { validateCheckpointEvidence(c.evidence); }, Kind::boundExceeded,
                         c.detail);
    }
  }
}

TEST(JournalChecks, R2PartCountRoundsUpAndStopsAtTenThousand) {
  // An exact fit needs one part; a single byte more needs a second.
  EXPECT_EQ(databaseR2PartCount(100, 100), 1u);
  EXPECT_EQ(databaseR2PartCount(101, 100), 2u);
  // 50000 / 5 is exactly the limit of 10000 parts. One more byte starts part 10001, which the next
  // call expects to be refused.
  EXPECT_EQ(databaseR2PartCount(10000 * 5, 5), 10000u);
  expectJournalError([] { (void)databaseR2PartCount(10000 * 5 + 1, 5); }, Kind::boundExceeded,
                     "database_r2_upload");
  // A zero on either side is an error, not a count of zero. The cast to void discards a
  // [[nodiscard]] result on purpose.
  expectJournalError([] { (void)databaseR2PartCount(0, 5); }, Kind::boundExceeded,
                     "database_r2_upload");
  expectJournalError([] { (void)databaseR2PartCount(5, 0); }, Kind::boundExceeded,
                     "database_r2_upload");
}

TEST(JournalChecks, SmallJsonSortsKeysAndBoundsItsSize) {
  // The input lists "state" first, so the expected text shows the sorting. It also fixes that the
  // slash is written unescaped.
  EXPECT_EQ(smallJSON({{"state", "running"}, {"checkpoint", "a/b"}}),
            R"({"checkpoint":"a/b","state":"running"})");
  // An empty map is a valid detail, not an error.
  EXPECT_EQ(smallJSON({}), "{}");
  // {"k":"<value>"} is 8 bytes around the value.
  EXPECT_EQ(smallJSON({{"k", std::string(16384 - 8, 'x')}}).size(), 16384u);
  // 16377 bytes of value plus the 8 around it make 16385, one past the limit.
  expectJournalError(
      [] {
        (void)smallJSON({{"k", std::string(16384 - 7, 'x')}});
      },
      Kind::boundExceeded, "event_detail");
  // The byte 0xFF cannot occur in UTF-8, and this must surface as the journal's own error and not
  // as one from the JSON encoder.
  expectJournalError([] { (void)smallJSON({{"k", "\xFF"}}); }, Kind::boundExceeded, "event_detail");
}

TEST(JournalChecks, QueuedReportPayloadMustMatchItsLowerCaseDigest) {
  const std::string text = R"({"state":"ready"})";
  const std::vector<std::uint8_t> payload(text.begin(), text.end());
  // Computed with the same functions the check uses, so this test covers the comparison and the
  // bounds, not the hash itself.
  const std::string digest = corvel::hexLower(corvel::sha256(payload));
  EXPECT_NO_THROW(validateQueuedStateReportPayload(payload, digest));

  std::string upper = digest;
  // toupper leaves decimal digits alone, so the upper-case row depends on the digest containing at
  // least one letter. The inner cast keeps the argument in the range toupper requires.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> oversized(16385, 'x');
  // The prefixed digest swaps the first 7 characters for the 7 of "sha256:", so its length stays
  // 64 and its content must cause the refusal. The empty and oversized payloads carry their true
  // digests, which leaves size as the only reason. The spans refer to the vectors above, which
  // must outlive the table.
  const struct {
    std::span<const std::uint8_t> payload;
    std::string digest;
    const char* why;
  } cases[] = {
      {payload, upper, "upper-case digest"},
      {payload, "sha256:" + digest.substr(7), "prefixed digest"},
      {payload, std::string(64, '0'), "other digest"},
      {empty, corvel::hexLower(corvel::sha256(empty)), "empty payload"},
      {oversized, corvel::hexLower(corvel::sha256(oversized)), "oversized payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectJournalError([&] { validateQueuedStateReportPayload(c.payload, c.digest); },
                       Kind::corruptDatabase, "state report payload integrity failed");
  }
}

TEST(JournalChecks, AttachmentReportCompatibilityAndHealth) {
  EXPECT_TRUE(attachmentReportStateIsCompatible("attached", "pending"));
  EXPECT_TRUE(attachmentReportStateIsCompatible("attached", "failed"));
  EXPECT_FALSE(attachmentReportStateIsCompatible("attached", "detached"));
  EXPECT_TRUE(attachmentReportStateIsCompatible("detached", "detached"));
  EXPECT_FALSE(attachmentReportStateIsCompatible("detached", "attached"));
  // A desired state other than "attached" or "detached" is compatible with nothing, even a report
  // that "attached" would accept.
  EXPECT_FALSE(attachmentReportStateIsCompatible("staged", "pending"));

  EXPECT_EQ(reportHealth("ready", true), RuntimeDatabaseReportHealthV2::healthy);
  // The same observed state as above, but external, so health stays unknown; the next line shows
  // that "degraded" is passed on regardless.
  EXPECT_EQ(reportHealth("ready", false), RuntimeDatabaseReportHealthV2::unknown);
  EXPECT_EQ(reportHealth("degraded", false), RuntimeDatabaseReportHealthV2::degraded);
  EXPECT_EQ(reportHealth("failed", true), RuntimeDatabaseReportHealthV2::failed);
  // An unrecognised state falls through to unknown even for a managed database.
  EXPECT_EQ(reportHealth("stopped", true), RuntimeDatabaseReportHealthV2::unknown);
}

TEST(JournalChecks, DateProjectionHoldsOnlyForWholeSeconds) {
  const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_TRUE(preparedArtifactDateProjectionMatches(whole, whole));
  const auto fractional = whole + std::chrono::milliseconds(250);
  // The text form drops the 250 ms, so the value read back equals `whole` and no longer equals the
  // fractional date it came from.
  EXPECT_FALSE(preparedArtifactDateProjectionMatches(fractional, fractional));
  EXPECT_TRUE(preparedArtifactDateProjectionMatches(fractional, whole));
}

TEST(JournalChecks, ReauthoredSecretsKeepBuildAndReplaceRuntime) {
  using corvel::RuntimeSecretReferenceV1;
  using corvel::RuntimeSecretScopeV1;
  auto ref = [](std::string name, RuntimeSecretScopeV1 scope) {
    return RuntimeSecretReferenceV1{std::move(name), scope, "v1"};
  };
  // R1 sits between the two build references, so the expected B1, B2, R2 proves both that it is
  // removed and that the others keep their order.
  const std::vector<RuntimeSecretReferenceV1> active = {ref("B1", RuntimeSecretScopeV1::build),
                                                        ref("R1", RuntimeSecretScopeV1::runtime),
                                                        ref("B2", RuntimeSecretScopeV1::build)};
  const std::vector<RuntimeSecretReferenceV1> requested = {
      ref("R2", RuntimeSecretScopeV1::runtime)};
  EXPECT_EQ(databaseReconfigurationSecretReferencesV2(active, requested),
            (std::vector<RuntimeSecretReferenceV1>{active[0], active[2], requested[0]}));

  // B3 is not among the active names, so the refusal rests on its scope and not on a clash.
  expectJournalError(
      [&] {
        (void)databaseReconfigurationSecretReferencesV2(active,
                                                        {ref("B3", RuntimeSecretScopeV1::build)});
      },
      Kind::invalidTransition, "configuration-only authoring cannot replace build secrets");

  // 60 and 5 each fit on their own, but together they make 65, so the limit must be applied after
  // merging.
  std::vector<RuntimeSecretReferenceV1> sixtyBuild, fiveRuntime;
  for (int i = 0; i < 60; ++i)
    sixtyBuild.push_back(ref("B" + std::to_string(i), RuntimeSecretScopeV1::build));
  for (int i = 0; i < 5; ++i)
    fiveRuntime.push_back(ref("R" + std::to_string(i), RuntimeSecretScopeV1::runtime));
  expectJournalError(
      [&] { (void)databaseReconfigurationSecretReferencesV2(sixtyBuild, fiveRuntime); },
      Kind::boundExceeded, "database_reconfiguration_secrets");
  // With one runtime reference fewer the result holds exactly 64, the largest size accepted.
  fiveRuntime.pop_back();
  EXPECT_EQ(databaseReconfigurationSecretReferencesV2(sixtyBuild, fiveRuntime).size(), 64u);
}

}  // namespace
}  // namespace tavrin
