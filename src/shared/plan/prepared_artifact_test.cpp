/*
 * Pins down the rules, their order, the plan matching and the JSON form of a prepared artifact.
 * Nearly every test starts from `validArtifact()`, which satisfies every rule, and applies small
 * edits, so the outcome can be traced to the edit. Expected outcomes are the field names carried
 * by the validation error, or "valid" when nothing is thrown. The JSON tests keep decoding apart
 * from validation: a record may decode and still be refused.
 */
#include "shared/plan/prepared_artifact.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "shared/foundation/iso8601.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using std::chrono::seconds;

using test::at;
using test::decodeFailurePath;
using test::kDigestB;

// Makes a well-formed digest: 7 bytes of prefix, 60 zeros and 4 lower-case hex digits, 71 bytes in
// all.
const std::string kImageDigest = "sha256:" + std::string(60, '0') + "beef";

// Must return an equal plan on each call, because `validArtifact()` takes the plan from one call
// and its hash from another. The secret gives the plan a filled list for the comparisons to work
// on.
RuntimePlanV1 validPlan() {
  RuntimePlanV1 plan = test::smallPlan();
  plan.secrets = {test::secret(test::kBuild, "API_TOKEN")};
  return plan;
}

// The encoding test spells out this instant and the one a day later as text, so changing it means
// changing those strings too.
const Timestamp kCreatedAt = at("2025-06-01T12:00:00Z");

// `schema` is left out on purpose, so its default initialiser is what gets tested. The expiry lies
// the full 86400 seconds after creation, so the base value already sits on the upper limit of
// retention, and the two codes stand in ascending order as the rule demands.
RuntimePreparedArtifactV2 validArtifact() {
  return {
      .preparedArtifactId = "prepared/app-1:release-1",
      .operationId = "op-1",
      .plan = validPlan(),
      .planHash = validPlan().planHash(),
      .generation = 1,
      .runtimeInstanceId = "instance-1",
      .artifactReference = kImageDigest,
      .ociDigest = kImageDigest,
      .inspection = {.status = RuntimeInspectionStatusV1::passed,
                     .inspectedArtifactDigest = kImageDigest,
                     .violationCodes = {}},
      .compatibilityCodes = {"managed_port_default", "node_major_pinned"},
      .createdAt = kCreatedAt,
      .expiresAt = kCreatedAt + RuntimePreparedArtifactV2::maximumRetention,
  };
}

// The field of the error that `validate(now)` throws, or "valid".
std::string failingField(const RuntimePreparedArtifactV2& artifact,
                         std::optional<Timestamp> now = std::nullopt) {
  // Without a `now` the expiry is not checked, so tests of the other rules do not depend on a
  // clock.
  return test::failingField([&] { artifact.validate(now); });
}

using Edit = std::function<void(RuntimePreparedArtifactV2&)>;

TEST(PreparedArtifact, ConstructionSetsTheSchemaAndAValidArtifactPasses) {
  const auto artifact = validArtifact();
  EXPECT_EQ(artifact.schema, "tavrin.prepared-artifact.v2");
  EXPECT_EQ(failingField(artifact), "valid");
  // The moment of creation is a valid time of use, as it lies before the expiry.
  EXPECT_EQ(failingField(artifact, kCreatedAt), "valid");
}

TEST(PreparedArtifact, EachRuleOfTheArtifactReportsPreparedArtifact) {
  // Well formed, so the cases using it are refused for naming a different image and not for a
  // malformed digest.
  const std::string otherDigest = "sha256:" + std::string(64, 'c');
  const struct {
    const char* why;
    Edit edit;
  } cases[] = {
      {"schema of another version", [](auto& a) { a.schema = "tavrin.prepared-artifact.v1"; }},
      {"empty artifact id", [](auto& a) { a.preparedArtifactId = ""; }},
      {"artifact id of 257 bytes", [](auto& a) { a.preparedArtifactId = std::string(257, 'a'); }},
      {"artifact id with a space", [](auto& a) { a.preparedArtifactId = "prepared 1"; }},
      {"artifact id with non-ASCII", [](auto& a) { a.preparedArtifactId = "pr\xC3\xA9pared"; }},
      {"operation id with '@'", [](auto& a) { a.operationId = "op@1"; }},
      {"empty runtime instance id", [](auto& a) { a.runtimeInstanceId = ""; }},
      {"plan hash of another plan",
       [](auto& a) {
         // Changing the release in a copy is enough to change the hash, which shows that the hash
         // covers the identity. The artifact's own plan stays valid, so the mismatch is what gets
         // refused.
         auto other = a.plan;
         other.identity.releaseId = "release-2";
         a.planHash = other.planHash();
       }},
      {"plan hash in upper case",
       [](auto& a) {
         // The hash is compared as exact text, so the same digits in upper case do not match. The
         // cast to unsigned char is needed because `std::toupper` is undefined for negative values
         // other than EOF.
         for (auto& c : a.planHash)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"generation 0", [](auto& a) { a.generation = 0; }},
      {"reference by tag with a valid digest",
       [](auto& a) { a.artifactReference = "registry.example.com/shop:1.0"; }},
      {"reference of 513 bytes", [](auto& a) { a.artifactReference = std::string(513, 'r'); }},
      {"empty reference", [](auto& a) { a.artifactReference = ""; }},
      {"digest with upper-case hex",
       [](auto& a) { a.ociDigest = a.artifactReference = "sha256:" + std::string(64, 'A'); }},
      {"digest of 63 hex digits",
       [](auto& a) { a.ociDigest = a.artifactReference = "sha256:" + std::string(63, 'a'); }},
      {"digest of another algorithm",
       [](auto& a) { a.ociDigest = a.artifactReference = "sha512:" + std::string(64, 'a'); }},
      {"reference is another digest", [&](auto& a) { a.artifactReference = otherDigest; }},
      {"inspection pending",
       [](auto& a) { a.inspection.status = RuntimeInspectionStatusV1::pending; }},
      {"inspection failed",
       [](auto& a) { a.inspection.status = RuntimeInspectionStatusV1::failed; }},
      {"passed with a violation", [](auto& a) { a.inspection.violationCodes = {"runs_as_root"}; }},
      {"no inspected digest", [](auto& a) { a.inspection.inspectedArtifactDigest.reset(); }},
      {"another image inspected",
       [&](auto& a) { a.inspection.inspectedArtifactDigest = otherDigest; }},
      {"codes out of order",
       [](auto& a) {
         a.compatibilityCodes = {"b", "a"};
       }},
      {"a code twice",
       [](auto& a) {
         // The repeat stands at the end of an otherwise ascending list, so the scan has to reach
         // the last pair to find it.
         a.compatibilityCodes = {"a", "b", "b"};
       }},
      {"expires when created", [](auto& a) { a.expiresAt = a.createdAt; }},
      {"expires before created", [](auto& a) { a.expiresAt = a.createdAt - seconds(1); }},
      {"retention one second too long",
       [](auto& a) { a.expiresAt = a.createdAt + seconds(86401); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto artifact = validArtifact();
    c.edit(artifact);
    // The artifact's rules share this name, so a failure here does not tell which rule was meant;
    // the trace set above does.
    EXPECT_EQ(failingField(artifact), "prepared_artifact");
  }
}

TEST(PreparedArtifact, AcceptsTheLimitsThemselves) {
  const struct {
    const char* why;
    Edit edit;
  } cases[] = {
      {"artifact id of 200 bytes", [](auto& a) { a.preparedArtifactId = std::string(200, 'p'); }},
      {"ids of 256 bytes",
       [](auto& a) {
         // The three identifiers go through the same check, so they reach its limit of 256 bytes
         // together.
         a.preparedArtifactId = std::string(256, 'p');
         a.operationId = std::string(256, 'o');
         a.runtimeInstanceId = std::string(256, 'i');
       }},
      {"every identifier character",
       [](auto& a) { a.operationId = std::string(RuntimePlanV1Validator::identifierBytes); }},
      {"generation at its maximum", [](auto& a) { a.generation = UINT64_MAX; }},
      {"no compatibility codes", [](auto& a) { a.compatibilityCodes.clear(); }},
      {"codes in byte order",
       [](auto& a) {
         // Order goes by byte value: 'B' (0x42) comes before 'a' (0x61), and "a" before "a_b"
         // because a prefix sorts first. An order that ignores case would put "a" before "B".
         a.compatibilityCodes = {"B", "a", "a_b"};
       }},
      {"one second of retention", [](auto& a) { a.expiresAt = a.createdAt + seconds(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto artifact = validArtifact();
    c.edit(artifact);
    EXPECT_EQ(failingField(artifact), "valid");
  }
}

// Each case breaks at least two rules, and the expected name tells which one is checked first.
TEST(PreparedArtifact, ReportsTheFirstFailureInRuleOrder) {
  const struct {
    const char* why;
    Edit edit;
    std::string expected;
  } cases[] = {
      // The plan goes first and keeps its own paths; the stale plan hash is never reached.
      {"invalid plan and generation 0",
       [](auto& a) {
         a.plan.identity.releaseId = "";
         // Generation 0 would report "prepared_artifact", so the expected path proves that the
         // plan was checked before it.
         a.generation = 0;
       },
       "identity.release_id"},
      {"plan schema and artifact schema",
       [](auto& a) {
         // Both schemas are wrong. The plan's error carries the bare path "schema", whereas the
         // artifact's would be "prepared_artifact", so the two can be told apart.
         a.plan.schema = "tavrin.runtime-plan.v2";
         a.schema = "";
       },
       "schema"},
      // Every rule of the artifact comes before the expiry.
      {"failed inspection and expired",
       [](auto& a) { a.inspection.status = RuntimeInspectionStatusV1::failed; },
       "prepared_artifact"},
      {"retention too long and expired",
       [](auto& a) { a.expiresAt = a.createdAt + seconds(90000); }, "prepared_artifact"},
  };
  // Ten days after creation lies past the latest expiry in the table, 90000 seconds or 25 hours,
  // so every case is expired as well. An expiry check placed earlier would show up as
  // "prepared_artifact.expired".
  const Timestamp farFuture = kCreatedAt + seconds(10 * 86400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto artifact = validArtifact();
    c.edit(artifact);
    EXPECT_EQ(failingField(artifact, farFuture), c.expected);
  }
}

TEST(PreparedArtifact, ExpiresAtItsExpiryInstantAndOnlyWhenATimeIsGiven) {
  const auto artifact = validArtifact();
  // The cases close in on the boundary from both sides: a microsecond before the expiry still
  // passes, the instant itself does not. A time before creation passes too, since `now` is
  // compared with the expiry alone.
  const struct {
    const char* why;
    std::optional<Timestamp> now;
    std::string expected;
  } cases[] = {
      {"before it was made", kCreatedAt - seconds(60), "valid"},
      {"one second before expiry", artifact.expiresAt - seconds(1), "valid"},
      {"a microsecond before expiry", artifact.expiresAt - std::chrono::microseconds(1), "valid"},
      {"at the expiry instant", artifact.expiresAt, "prepared_artifact.expired"},
      {"a year later", artifact.expiresAt + seconds(365 * 86400), "prepared_artifact.expired"},
      {"no time given", std::nullopt, "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(failingField(artifact, c.now), c.expected);
  }
  // The table above looks at the field name; this checks the full message, in which the field name
  // is embedded.
  try {
    artifact.validate(artifact.expiresAt);
    // Reached if `validate()` returns normally, which would otherwise let the test pass without
    // checking anything.
    FAIL() << "expired artifact passed";
  } catch (const RuntimePlanValidationError& error) {
    EXPECT_STREQ(error.what(), "The runtime plan contains an invalid prepared_artifact.expired.");
  }
}

TEST(PreparedArtifact, MatchesADeploymentThatDiffersOnlyInItsIdentity) {
  const auto artifact = validArtifact();
  const struct {
    const char* why;
    // Edits the deployment's plan and leaves the artifact alone. The edited plan need not be
    // valid, as matching checks no rule.
    std::function<void(RuntimePlanV1&)> edit;
    bool matches;
  } cases[] = {
      {"the same plan", [](auto&) {}, true},
      {"another release and capsule",
       [](auto& p) {
         // These edits give the deployment another plan hash, yet it still matches, because the
         // identity block is replaced before the comparison.
         p.identity.releaseId = "release-2";
         p.identity.controlPlaneCapsuleId = "capsule-2";
       },
       true},
      {"every identity value replaced",
       [](auto& p) {
         // Clears the two optional identifiers as well, so a value present on one side and absent
         // on the other does not prevent a match.
         p.identity = {.localRecordId = "local-9",
                       .controlPlaneAppId = std::nullopt,
                       .controlPlaneCapsuleId = std::nullopt,
                       .runtimeApplicationId = "app-9",
                       .releaseId = "release-9"};
       },
       true},
      {"another service port", [](auto& p) { p.service.internalPort = 3001; }, false},
      {"another display name", [](auto& p) { p.displayName = "Shop Back"; }, false},
      {"another source digest", [](auto& p) { p.sourceSHA256 = kDigestB; }, false},
      {"a secret added",
       [](auto& p) {
         // The secret already there stays as it was; one more entry is enough to make the lists,
         // and so the plans, unequal.
         p.secrets.push_back(
             {.name = "SESSION_KEY", .scope = RuntimeSecretScopeV1::runtime, .version = "1"});
       },
       false},
      {"another policy revision", [](auto& p) { p.policyRevision = "runtime-policy/v2"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts as an equal copy, so a mismatch can come from the edit alone.
    auto deployment = artifact.plan;
    c.edit(deployment);
    EXPECT_EQ(artifact.matchesDeploymentPlan(deployment), c.matches);
  }
}

TEST(PreparedArtifact, EncodesEveryFieldUnderItsKeyAndReadsBack) {
  const auto artifact = validArtifact();
  const Json encoded = encodeJson(artifact);
  // Collecting the keys in a set makes a missing, renamed or extra key fail the comparison,
  // whatever order they are written in. A new field has to be added to this list.
  std::set<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"schema", "prepared_artifact_id", "operation_id", "plan",
                                         "plan_hash", "generation", "runtime_instance_id",
                                         "artifact_reference", "oci_digest", "inspection",
                                         "compatibility_codes", "created_at", "expires_at"}));
  EXPECT_EQ(encoded["schema"], "tavrin.prepared-artifact.v2");
  EXPECT_EQ(encoded["created_at"], "2025-06-01T12:00:00Z");
  // Creation plus 86400 seconds: the same time of day, one day later.
  EXPECT_EQ(encoded["expires_at"], "2025-06-02T12:00:00Z");
  EXPECT_EQ(encoded["plan"], encodeJson(artifact.plan));
  EXPECT_EQ(encoded["inspection"]["inspected_artifact_digest"], kImageDigest);
  // Goes through the encoded text, unlike the `decodeJson` calls in the next test, which start
  // from a JSON value.
  EXPECT_EQ(corvelDecode<RuntimePreparedArtifactV2>(corvelEncode(artifact)), artifact);

  // An empty list is still written.
  auto bare = artifact;
  // The key has to stay because decoding requires it; leaving it out would make a record without
  // codes unreadable.
  bare.compatibilityCodes.clear();
  EXPECT_EQ(encodeJson(bare)["compatibility_codes"], Json::array());
}

TEST(PreparedArtifact, DecodingChecksKeysAndTypesButNoRule) {
  Json document = encodeJson(validArtifact());
  // A wrong schema and generation 0 both break rules of `validate()`, yet they have the right
  // types and so decode.
  document["schema"] = "tavrin.prepared-artifact.v9";
  document["generation"] = 0;
  document["future_key"] = true;
  const auto decoded = decodeJson<RuntimePreparedArtifactV2>(document);
  EXPECT_EQ(decoded.schema, "tavrin.prepared-artifact.v9");
  EXPECT_EQ(decoded.generation, 0u);
  // An unknown key is dropped in decoding, so it does not survive being read and written again.
  EXPECT_FALSE(encodeJson(decoded).contains("future_key"));
  // The same record that decoded without complaint is refused as soon as it is validated.
  EXPECT_EQ(failingField(decoded), "prepared_artifact");
}

TEST(PreparedArtifact, DecodingFailsOnAMissingKeyOrAWrongValue) {
  const Json complete = encodeJson(validArtifact());
  // Takes the keys from the encoded record itself, so a field added later is covered without
  // touching this loop. It also shows that none of the keys is optional.
  for (const auto& [key, value] : complete.items()) {
    SCOPED_TRACE(key);
    // A fresh copy per key, because erasing from `complete` would disturb the loop running over
    // it.
    Json missing = complete;
    missing.erase(key);
    EXPECT_EQ(decodeFailurePath<RuntimePreparedArtifactV2>(missing), key);
  }
  const struct {
    // `pointer` is the JSON pointer at which the value is replaced, `path` the dotted form the
    // decoder reports. For a nested value the path includes the outer key, as in
    // "inspection.status".
    const char* pointer;
    Json value;
    const char* path;
  } wrong[] = {
      {"/generation", -1, "generation"},
      {"/generation", "1", "generation"},
      {"/inspection/status", "Passed", "inspection.status"},
      {"/inspection/violation_codes", nullptr, "inspection.violation_codes"},
      {"/expires_at", "2025-06-02", "expires_at"},
      {"/compatibility_codes", "a", "compatibility_codes"},
      {"/plan/release_task", 5, "plan.release_task"},
      {"/schema", nullptr, "schema"},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.pointer);
    Json document = complete;
    // The pointers lead to places the valid document already has, so this overwrites a value and
    // adds no key.
    document[Json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(decodeFailurePath<RuntimePreparedArtifactV2>(document), c.path);
  }
}

}  // namespace
}  // namespace corvel
