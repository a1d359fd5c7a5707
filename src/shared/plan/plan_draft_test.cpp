/*
 * Exercises the draft's validation, its JSON form and the step that turns it into a plan. Table
 * cases take a fresh validDraft(), change it, and compare the field path from failingField with
 * the expected one, "valid" meaning that nothing was thrown. Since validation stops at its first
 * failure, several cases hold two faults on purpose, and the reported path then proves the order
 * of the checks. The JSON tests keep decoding and validation apart: a missing key or a wrong type
 * fails on reading, a broken rule only in validate().
 */
#include "shared/plan/plan_draft.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::decodeFailurePath;
using test::failingField;
using test::joined;
using test::kBuild;
using test::kDigestA;
using test::kRuntime;
using test::numberedSecrets;
using test::secret;
using test::validBuild;
using test::validDraft;

TEST(RuntimePlanDraftV1, ValidDraftsPass) {
  EXPECT_EQ(failingField(validDraft()), "valid");
  // The two backend identifiers go together, since one without the other is refused. Clearing the
  // data block and the secrets as well shows that a draft needs neither a datastore nor a secret.
  RuntimePlanDraftV1 bare = validDraft();
  bare.identity.controlPlaneAppId.reset();
  bare.identity.controlPlaneCapsuleId.reset();
  bare.service.startCommand.reset();
  bare.data = {};
  bare.egress = {};
  bare.releaseTask.reset();
  bare.secrets.clear();
  EXPECT_EQ(failingField(bare), "valid");
}

// Case i applies the breaks of steps i..end, so it passes only if step i is checked before every
// later one. The breaks touch disjoint fields.
TEST(RuntimePlanDraftV1, ValidationReportsTheFirstFailureInOrder) {
  using Break = std::function<void(RuntimePlanDraftV1&)>;
  // The table follows the order of validate() and must be kept in it. With 13 entries the first
  // case has 13 faults and still reports the schema, while the last has only the datastore name
  // left.
  const std::pair<const char*, Break> steps[] = {
      // The plan's own schema is not a draft's.
      {"draft.schema",
       [](RuntimePlanDraftV1& d) { d.schema = std::string(RuntimePlanV1::schemaIdentifier); }},
      {"draft.workspace_id", [](RuntimePlanDraftV1& d) { d.workspaceId = ""; }},
      {"draft.display_name", [](RuntimePlanDraftV1& d) { d.displayName = "Shop\n"; }},
      {"draft.policy_revision", [](RuntimePlanDraftV1& d) { d.policyRevision = "policy v1"; }},
      {"identity.local_record_id", [](RuntimePlanDraftV1& d) { d.identity.localRecordId = "a+b"; }},
      {"draft.identity.control_plane",
       [](RuntimePlanDraftV1& d) { d.identity.controlPlaneCapsuleId.reset(); }},
      {"service.internal_port", [](RuntimePlanDraftV1& d) { d.service.internalPort = 0; }},
      {"data.postgres", [](RuntimePlanDraftV1& d) { d.data.postgresMajorVersion = 16; }},
      {"egress.rules", [](RuntimePlanDraftV1& d) { d.egress.rules.clear(); }},
      {"release_task", [](RuntimePlanDraftV1& d) { d.releaseTask->arguments.clear(); }},
      // A second runtime SESSION_KEY: still in key order, but the name repeats in its scope.
      {"draft.secrets",
       [](RuntimePlanDraftV1& d) { d.secrets.push_back(secret(kRuntime, "SESSION_KEY", "v3")); }},
      {"secrets.version", [](RuntimePlanDraftV1& d) { d.secrets[0].version = "bad version"; }},
      // Lower case sorts after the upper-case names, so the list stays in order.
      {"draft.secrets.datastore",
       [](RuntimePlanDraftV1& d) { d.secrets.push_back(secret(kRuntime, "database_url")); }},
  };
  for (std::size_t first = 0; first < std::size(steps); ++first) {
    SCOPED_TRACE(steps[first].first);
    RuntimePlanDraftV1 draft = validDraft();
    // Breaks run in table order on a fresh draft, so the two that append secrets add SESSION_KEY
    // first and database_url after it, which keeps the list sorted.
    for (std::size_t step = first; step < std::size(steps); ++step) steps[step].second(draft);
    EXPECT_EQ(failingField(draft), steps[first].first);
  }
}

TEST(RuntimePlanDraftV1, FieldRules) {
  // The workspace length is tried on both sides of its limit: 128 bytes pass and 129 fail. Each
  // case starts from a valid draft, so the expected path belongs to the change made there.
  const struct {
    const char* why;
    std::function<void(RuntimePlanDraftV1&)> change;
    const char* expected;
  } cases[] = {
      {"128-byte workspace", [](auto& d) { d.workspaceId = std::string(128, 'w'); }, "valid"},
      {"129-byte workspace", [](auto& d) { d.workspaceId = std::string(129, 'w'); },
       "draft.workspace_id"},
      {"workspace with a slash and a colon", [](auto& d) { d.workspaceId = "org/team:ws"; },
       "valid"},
      {"non-ASCII workspace", [](auto& d) { d.workspaceId = "w\xc3\xa9"; }, "draft.workspace_id"},
      {"empty display name", [](auto& d) { d.displayName = ""; }, "draft.display_name"},
      {"empty policy revision", [](auto& d) { d.policyRevision = ""; }, "draft.policy_revision"},
      {"backend application without capsule",
       [](auto& d) { d.identity.controlPlaneCapsuleId.reset(); }, "draft.identity.control_plane"},
      {"capsule without backend application", [](auto& d) { d.identity.controlPlaneAppId.reset(); },
       "draft.identity.control_plane"},
      {"neither backend identifier",
       [](auto& d) {
         d.identity.controlPlaneAppId.reset();
         d.identity.controlPlaneCapsuleId.reset();
       },
       "valid"},
      // The identity's own rule comes before the pairing.
      {"empty backend application, no capsule",
       [](auto& d) {
         // Present but empty also counts as an application without a capsule, so two rules are
         // broken and the path tells which one runs first.
         d.identity.controlPlaneAppId = "";
         d.identity.controlPlaneCapsuleId.reset();
       },
       "identity.control_plane_app_id"},
      {"invalid release", [](auto& d) { d.identity.releaseId = "r 1"; }, "identity.release_id"},
      {"release task too long", [](auto& d) { d.releaseTask->timeoutSeconds = 3601; },
       "release_task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanDraftV1 draft = validDraft();
    c.change(draft);
    EXPECT_EQ(failingField(draft), c.expected);
  }
}

TEST(RuntimePlanDraftV1, SecretListRules) {
  // 8 build and 57 runtime secrets make 65, one more than the list may hold; the build part stays
  // at its own limit of 8, so it cannot be the cause of the failure.
  auto tooMany = joined(numberedSecrets(kBuild, 8), numberedSecrets(kRuntime, 57));
  tooMany.back().name = "PATH";  // would fail on its own; the count is checked first
  // Order is tested by the whole key, so a build secret named Z_TOKEN comes before a runtime
  // A_TOKEN. A name may occur only once in a scope, even if the versions differ. With b-bad before
  // a-bad the list is reported and not the names, while a bad version in one entry is reported
  // before the bad name in the next, so each entry is checked completely before the one after it.
  const struct {
    const char* why;
    std::vector<RuntimeSecretReferenceV1> secrets;
    const char* expected;
  } cases[] = {
      {"empty", {}, "valid"},
      {"64 entries", joined(numberedSecrets(kBuild, 8), numberedSecrets(kRuntime, 56)), "valid"},
      {"65 entries, one invalid", tooMany, "draft.secrets"},
      {"8 build entries", numberedSecrets(kBuild, 8), "valid"},
      {"9 build entries", numberedSecrets(kBuild, 9), "draft.secrets"},
      {"build before runtime", {secret(kBuild, "Z_TOKEN"), secret(kRuntime, "A_TOKEN")}, "valid"},
      {"runtime before build",
       {secret(kRuntime, "A_TOKEN"), secret(kBuild, "Z_TOKEN")},
       "draft.secrets"},
      {"one build name with ascending versions",
       {secret(kBuild, "NPM_TOKEN", "1"), secret(kBuild, "NPM_TOKEN", "2")},
       "draft.secrets"},
      {"same name in both scopes",
       {secret(kBuild, "API_TOKEN"), secret(kRuntime, "API_TOKEN")},
       "valid"},
      {"list before entries",
       {secret(kRuntime, "b-bad"), secret(kRuntime, "a-bad")},
       "draft.secrets"},
      {"entries in list order",
       {secret(kRuntime, "A", "bad version"), secret(kRuntime, "B-BAD")},
       "secrets.version"},
      {"reserved name", {secret(kBuild, "ld_preload")}, "secrets.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanDraftV1 draft = validDraft();
    // Without a datastore the reserved datastore names do not apply, so the result depends on the
    // list alone.
    draft.data = {};
    draft.secrets = c.secrets;
    EXPECT_EQ(failingField(draft), c.expected);
  }
}

TEST(RuntimePlanDraftV1, DatastoreNamesAreReservedForRuntimeSecretsOfDraftsWithADatastore) {
  const RuntimeDataPlanV1 postgres = validDraft().data;
  // The lower-case database_url is refused as a runtime secret with either datastore, passes
  // without one, and passes as a build secret even with postgres. PGHOSTS passes, being only close
  // to a reserved name.
  const struct {
    const char* why;
    RuntimeDataPlanV1 data;
    RuntimeSecretReferenceV1 secret;
    const char* expected;
  } cases[] = {
      {"postgres", postgres, secret(kRuntime, "database_url"), "draft.secrets.datastore"},
      {"sqlite", test::sqliteData(), secret(kRuntime, "database_url"), "draft.secrets.datastore"},
      {"no datastore", {}, secret(kRuntime, "database_url"), "valid"},
      {"build scope", postgres, secret(kBuild, "database_url"), "valid"},
      {"near miss", postgres, secret(kRuntime, "PGHOSTS"), "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanDraftV1 draft = validDraft();
    draft.data = c.data;
    draft.secrets = {c.secret};
    EXPECT_EQ(failingField(draft), c.expected);
  }
}

TEST(RuntimePlanDraftV1, EncodesEveryFieldUnderItsKeyAndReadsBack) {
  RuntimePlanDraftV1 draft = validDraft();
  // validDraft() leaves this flag unset, so it must be set here for its key to appear among the
  // eleven.
  draft.portIsExplicit = true;
  const Json encoded = encodeJson(draft);
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "display_name", "egress", "identity",
                                            "policy_revision", "port_is_explicit", "release_task",
                                            "schema", "secrets", "service", "workspace_id"}));
  EXPECT_EQ(encoded["schema"], "tavrin.runtime-plan-draft.v1");
  EXPECT_EQ(encoded["port_is_explicit"], true);
  EXPECT_EQ(corvelDecode<RuntimePlanDraftV1>(corvelEncode(draft)), draft);
}

TEST(RuntimePlanDraftV1, AbsentOptionalsAreLeftOutAndFalseIsKept) {
  RuntimePlanDraftV1 draft = validDraft();
  draft.releaseTask.reset();
  draft.secrets.clear();
  Json encoded = encodeJson(draft);
  EXPECT_FALSE(encoded.contains("release_task"));
  EXPECT_FALSE(encoded.contains("port_is_explicit"));
  EXPECT_EQ(encoded["secrets"], Json::array());

  // A null for an optional key reads as absent, so the decoded draft equals the one whose keys
  // were left out.
  encoded["release_task"] = nullptr;
  encoded["port_is_explicit"] = nullptr;
  encoded["source_sha256"] = kDigestA;  // a plan's key means nothing to a draft
  const auto decoded = decodeJson<RuntimePlanDraftV1>(encoded);
  EXPECT_EQ(decoded, draft);
  EXPECT_FALSE(encodeJson(decoded).contains("source_sha256"));

  // False and absent lead planFromDraft to the same port, yet they stay different values and must
  // survive the round trip as such.
  encoded["port_is_explicit"] = false;
  const auto explicitFalse = decodeJson<RuntimePlanDraftV1>(encoded);
  EXPECT_EQ(explicitFalse.portIsExplicit, std::optional<bool>(false));
  EXPECT_EQ(encodeJson(explicitFalse)["port_is_explicit"], false);
}

TEST(RuntimePlanDraftV1, DecodingRefusesMissingKeysWrongTypesAndUnknownEnumerations) {
  const Json complete = encodeJson(validDraft());
  // The nine required keys; release_task and port_is_explicit are left out because a draft without
  // them decodes.
  for (const char* key : {"schema", "workspace_id", "display_name", "identity", "service", "data",
                          "egress", "secrets", "policy_revision"}) {
    SCOPED_TRACE(key);
    Json missing = complete;
    missing.erase(key);
    EXPECT_EQ(decodeFailurePath<RuntimePlanDraftV1>(missing), key);
  }

  // The pointer says where the value is put, the path how the decoder names that place:
  // /secrets/2/scope becomes secrets[2].scope. Neither the text "true" nor the number 1 passes as
  // a boolean, enumeration names are case-sensitive, so "Runtime" fails, and null does not stand
  // for a required identifier.
  const struct {
    const char* pointer;
    Json value;
    const char* path;
  } cases[] = {
      {"/port_is_explicit", "true", "port_is_explicit"},
      {"/port_is_explicit", 1, "port_is_explicit"},
      {"/data/kind", "mysql", "data.kind"},
      {"/egress/mode", "allow_all", "egress.mode"},
      {"/secrets/2/scope", "Runtime", "secrets[2].scope"},
      {"/identity/release_id", nullptr, "identity.release_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    Json changed = complete;
    // Adds the key where it is absent, as with port_is_explicit, and overwrites it elsewhere.
    changed[Json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(decodeFailurePath<RuntimePlanDraftV1>(changed), c.path);
  }
}

TEST(RuntimePlanDraftV1, DecodingChecksNoRule) {
  Json encoded = encodeJson(validDraft());
  encoded["schema"] = "tavrin.runtime-plan.v1";
  encoded["workspace_id"] = "";
  const auto decoded = decodeJson<RuntimePlanDraftV1>(encoded);
  EXPECT_EQ(failingField(decoded), "draft.schema");
}

TEST(RuntimePlanDraftV1, BuildSecretNamesAreSortedByNameNotByKey) {
  RuntimePlanDraftV1 draft = validDraft();
  // "build:A1:1" sorts before "build:A:1" (digits before ":"), but "A" before "A1" as names.
  draft.secrets = {secret(kBuild, "A1"), secret(kBuild, "A"), secret(kRuntime, "B")};
  // Makes sure that the list order with A1 before A is the accepted one, so the sorting is really
  // put to the test.
  ASSERT_EQ(failingField(draft), "valid");
  EXPECT_EQ(draft.buildSecretNames(), (std::vector<std::string>{"A", "A1"}));
}

TEST(PlanFromDraft, CarriesTheDraftIntoAValidPlan) {
  RuntimePlanDraftV1 draft = validDraft();
  // Set to false rather than left out, so that the key's absence from the encoded plan is not
  // merely due to an empty optional.
  draft.portIsExplicit = false;
  const RuntimePlanV1 plan = planFromDraft(draft, kDigestA, validBuild(), std::nullopt);
  const RuntimePlanV1 expected = {
      .schema = "tavrin.runtime-plan.v1",
      .workspaceId = draft.workspaceId,
      .displayName = draft.displayName,
      .sourceSHA256 = kDigestA,
      .identity = draft.identity,
      .build = validBuild(),
      .service = draft.service,
      .data = draft.data,
      .egress = draft.egress,
      .releaseTask = draft.releaseTask,
      .secrets = draft.secrets,
      .policyRevision = draft.policyRevision,
  };
  EXPECT_EQ(plan, expected);
  EXPECT_NO_THROW(plan.validate());
  EXPECT_FALSE(encodeJson(plan).contains("port_is_explicit"));
}

TEST(PlanFromDraft, ValidatesTheDraftFirst) {
  RuntimePlanDraftV1 draft = validDraft();
  draft.identity.controlPlaneAppId.reset();
  try {
    planFromDraft(draft, kDigestA, validBuild(), std::uint16_t{8080});
    FAIL() << "authored a plan from an invalid draft";
  } catch (const RuntimePlanValidationError& error) {
    EXPECT_EQ(error.field(), "draft.identity.control_plane");
  }
}

TEST(PlanFromDraft, ContainerfilePortReplacesOnlyAnImplicitDefaultPort) {
  // The port changes only when three things hold: a port is exposed, the draft's port is 3000, and
  // the flag is absent or false. Each of the last three cases removes exactly one of them.
  const struct {
    const char* why;
    std::uint16_t draftPort;
    std::optional<bool> portIsExplicit;
    std::optional<std::uint16_t> exposedPort;
    std::uint16_t expected;
  } cases[] = {
      {"implicit default", 3000, std::nullopt, 8080, 8080},
      {"explicitly not explicit", 3000, false, 8080, 8080},
      {"explicit default", 3000, true, 8080, 3000},
      {"implicit other port", 4000, std::nullopt, 8080, 4000},
      {"nothing exposed or another framework", 3000, std::nullopt, std::nullopt, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanDraftV1 draft = validDraft();
    draft.service.internalPort = c.draftPort;
    draft.portIsExplicit = c.portIsExplicit;
    const auto plan = planFromDraft(draft, kDigestA, validBuild(), c.exposedPort);
    EXPECT_EQ(plan.service.internalPort, c.expected);
    EXPECT_EQ(plan.service.health, draft.service.health);
  }
}

}  // namespace
}  // namespace corvel
