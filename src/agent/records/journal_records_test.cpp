/*
 * Pins down the record rules: ownership validation, label encoding, enumeration texts, checkpoint
 * evidence, studio state changes and connection expiry. The ownership tests start from one valid
 * resource and alter it, so that a refusal can be traced to the alteration. Tables drive the
 * ownership refusals and the studio transitions, and each row is named in the failure trace. The
 * expiry tests use a fixed instant and so do not depend on the clock.
 */
#include "agent/records/journal_records.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/records/journal_error.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

// Builds a record that passes validate(): the last five labels repeat its fields, with generation
// 7 written as "7". A test that changes one of those fields must change the matching label too,
// unless the mismatch is what it tests.
RuntimeOwnedResourceRecord validResource() {
  return RuntimeOwnedResourceRecord{
      .resourceId = "res-1",
      .kind = RuntimeOwnedResourceKind::container,
      .providerId = "c0ffee",
      .workspaceId = "ws-1",
      .runtimeApplicationId = "app-1",
      .releaseId = "rel-1",
      .runtimeInstanceId = "ri-1",
      .generation = 7,
      .ownershipLabels =
          {
              {"io.tavrin.owner", "runtime-agent"},
              {"io.tavrin.workspace-id", "ws-1"},
              {"io.tavrin.app-id", "app-1"},
              {"io.tavrin.release-id", "rel-1"},
              {"io.tavrin.runtime-instance-id", "ri-1"},
              {"io.tavrin.generation", "7"},
          },
  };
}

TEST(OwnedResourceRecord, AcceptsTheSixOwnershipLabelsAndExtras) {
  auto record = validResource();
  EXPECT_NO_THROW(record.validate());
  // A seventh label is neither required nor refused, as the total stays within 16.
  record.ownershipLabels["io.tavrin.plan-hash"] = "sha256:x";
  EXPECT_NO_THROW(record.validate());
}

TEST(OwnedResourceRecord, RefusesBrokenOwnership) {
  const struct {
    const char* why;
    void (*mutate)(RuntimeOwnedResourceRecord&);
  } cases[] = {
      {"17 labels",
       [](RuntimeOwnedResourceRecord& r) {
         // Six valid labels plus 11 make 17, one over the limit of 16.
         for (int i = 0; i < 11; ++i) r.ownershipLabels["extra." + std::to_string(i)] = "x";
       }},
      {"empty label value", [](RuntimeOwnedResourceRecord& r) { r.ownershipLabels["x"] = ""; }},
      {"257-byte label value",
       [](RuntimeOwnedResourceRecord& r) { r.ownershipLabels["x"] = std::string(257, 'v'); }},
      {"control character in a key",
       [](RuntimeOwnedResourceRecord& r) { r.ownershipLabels["a\tb"] = "x"; }},
      {"missing owner",
       [](RuntimeOwnedResourceRecord& r) { r.ownershipLabels.erase("io.tavrin.owner"); }},
      {"other owner",
       [](RuntimeOwnedResourceRecord& r) { r.ownershipLabels["io.tavrin.owner"] = "someone"; }},
      {"generation with a leading zero",
       [](RuntimeOwnedResourceRecord& r) { r.ownershipLabels["io.tavrin.generation"] = "07"; }},
      {"release label of another release",
       [](RuntimeOwnedResourceRecord& r) { r.ownershipLabels["io.tavrin.release-id"] = "rel-2"; }},
      {"generation 0",
       [](RuntimeOwnedResourceRecord& r) {
         r.generation = 0;
         // The label follows the field to 0, so the labels still agree and only the zero test can
         // refuse the record.
         r.ownershipLabels["io.tavrin.generation"] = "0";
       }},
      {"empty provider", [](RuntimeOwnedResourceRecord& r) { r.providerId = ""; }},
      {"257-byte resource id",
       [](RuntimeOwnedResourceRecord& r) { r.resourceId = std::string(257, 'r'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh record for each row keeps one mutation from hiding behind another.
    auto record = validResource();
    c.mutate(record);
    try {
      record.validate();
      // Reached only when validate() returns without throwing; an exception of an unrelated type
      // escapes the handler below instead of being compared.
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeJournalError& error) {
      EXPECT_EQ(error, RuntimeJournalError::boundExceeded("resource_ownership"));
    }
  }
}

TEST(OwnedResourceRecord, LabelsAreStoredSortedWithTheirDigest) {
  // The keys are listed out of order and one value holds a slash, to show that the output is
  // sorted and the slash is not escaped.
  const std::map<std::string, std::string> labels = {{"b", "x/y"}, {"a", "1"}};
  EXPECT_EQ(encodeOwnershipLabels(labels), R"({"a":"1","b":"x/y"})");
  EXPECT_EQ(ownershipLabelsDigest(labels), corvel::sha256Digest(R"({"a":"1","b":"x/y"})"));
}

TEST(OwnedResourceKind, TravelsAsItsRawValue) {
  corvel::Json json = RuntimeOwnedResourceKind::routeBinding;
  EXPECT_EQ(json, "route_binding");
  EXPECT_EQ(json.get<RuntimeOwnedResourceKind>(), RuntimeOwnedResourceKind::routeBinding);
  // The enumerator's C++ spelling is not its raw value, so the lookup finds nothing; the number
  // below fails earlier, on the type check.
  EXPECT_ANY_THROW(corvel::Json("routeBinding").get<RuntimeOwnedResourceKind>());
  EXPECT_ANY_THROW(corvel::Json(3).get<RuntimeOwnedResourceKind>());
}

TEST(JournalEnumerations, RawValuesAreExactAndCaseSensitive) {
  EXPECT_EQ(corvel::enumFromRaw<RuntimeReleaseRole>("previous"), RuntimeReleaseRole::previous);
  EXPECT_EQ(corvel::enumFromRaw<RuntimeReleaseRole>("Active"), std::nullopt);
  EXPECT_EQ(corvel::rawValue(RuntimeStudioOperationKindV1::importData), "import");
  EXPECT_EQ(corvel::rawValue(RuntimeStudioOperationKindV1::tableQuery), "table_query");
  EXPECT_EQ(corvel::enumFromRaw<RuntimeStudioOperationKindV1>("schema_change"),
            RuntimeStudioOperationKindV1::schemaChange);
  EXPECT_EQ(corvel::enumFromRaw<RuntimeStudioOperationKindV1>("schemaChange"), std::nullopt);
}

TEST(ReleaseExecutionRecord, HoldsEvidenceOnlyWhenEveryFieldMatches) {
  RuntimeReleaseExecutionRecord release;
  release.runtimeInstanceId = "ri";
  release.providerInstanceId = "pi";
  release.localURL = "http://127.0.0.1:8080";
  EXPECT_TRUE(releaseHoldsEvidence(
      release, RuntimeCheckpointCandidateStarted{"ri", "pi", "http://127.0.0.1:8080"}));
  EXPECT_FALSE(releaseHoldsEvidence(
      release, RuntimeCheckpointCandidateStarted{"ri", "other", "http://127.0.0.1:8080"}));
  // This evidence has no fields, so the answer is the release's flag alone, which starts false.
  EXPECT_FALSE(releaseHoldsEvidence(release, RuntimeCheckpointCandidateHealthy{}));
  release.candidateHealthy = true;
  EXPECT_TRUE(releaseHoldsEvidence(release, RuntimeCheckpointCandidateHealthy{}));

  EXPECT_FALSE(releaseHoldsEvidence(release, RuntimeCheckpointDatastoreReady{"vol"}));
  release.datastoreProviderId = "vol";
  release.datastoreState = "provisioning";
  // The provider id matches already; the state alone keeps this false until it becomes "ready".
  EXPECT_FALSE(releaseHoldsEvidence(release, RuntimeCheckpointDatastoreReady{"vol"}));
  release.datastoreState = "ready";
  EXPECT_TRUE(releaseHoldsEvidence(release, RuntimeCheckpointDatastoreReady{"vol"}));
}

TEST(ReleaseExecutionRecord, EqualityCoversNestedResources) {
  RuntimeReleaseExecutionRecord a;
  a.resources.push_back(validResource());
  RuntimeReleaseExecutionRecord b = a;
  EXPECT_EQ(a, b);
  // The copy has its own vector and map, so the extra label leaves the first record as it was.
  // Equality then has to descend into the label map to see the difference.
  b.resources[0].ownershipLabels["extra"] = "x";
  EXPECT_NE(a, b);
}

TEST(StudioOperationRules, TransitionsFollowTheTable) {
  // Rows with the same state twice differ: "failed" to "failed" is allowed, "unknown" to "unknown"
  // is not, because unknown texts are refused first. "Running" fails for its capital letter.
  const struct {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"pending", "running", true},      {"pending", "failed", true},
      {"pending", "cancelled", true},    {"pending", "succeeded", false},
      {"pending", "cancelling", false},  {"running", "cancelling", true},
      {"running", "succeeded", true},    {"running", "pending", false},
      {"cancelling", "cancelled", true}, {"cancelling", "running", false},
      {"succeeded", "failed", false},    {"cancelled", "cancelled", true},
      {"failed", "failed", true},        {"pending", "Running", false},
      {"unknown", "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(studioOperationTransitionAllowed(c.from, c.to), c.allowed);
  }
}

TEST(StudioOperationRules, CancellationStopsPendingAtOnceAndLeavesTerminalAlone) {
  EXPECT_EQ(studioOperationStateAfterCancellation("pending"), "cancelled");
  EXPECT_EQ(studioOperationStateAfterCancellation("running"), "cancelling");
  // A repeated request leaves the state as it is.
  EXPECT_EQ(studioOperationStateAfterCancellation("cancelling"), "cancelling");
  EXPECT_EQ(studioOperationStateAfterCancellation("succeeded"), "succeeded");
}

TEST(TemporaryConnectionRules, ExpiryBoundsAreStrictInTheRightPlaces) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  // An expiry at now is already too late; one second later is enough.
  EXPECT_FALSE(temporaryConnectionIsAvailable(5432, now, now));
  EXPECT_TRUE(temporaryConnectionIsAvailable(5432, now + seconds(1), now));
  EXPECT_FALSE(temporaryConnectionIsAvailable(5432, std::nullopt, now));
  EXPECT_FALSE(temporaryConnectionIsAvailable(65536, now + seconds(1), now));

  EXPECT_TRUE(temporaryConnectionReadinessExpiryIsValid(now + seconds(1800), now));
  // 1800 seconds is the longest accepted lead, so one second more fails, as does an expiry equal
  // to now.
  EXPECT_FALSE(temporaryConnectionReadinessExpiryIsValid(now + seconds(1801), now));
  EXPECT_FALSE(temporaryConnectionReadinessExpiryIsValid(now, now));
}

}  // namespace
}  // namespace tavrin
