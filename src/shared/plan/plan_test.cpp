/*
 * Tests the whole runtime plan: its JSON form, the rules validation applies, and the order in
 * which broken rules are reported. Most tests take validPlan(), which fills every block, change
 * one part and compare a single string: the field of the validation error or the key path of the
 * decoding error. Decoding and validation are tested apart, since a plan can decode and still be
 * invalid. Paths and their order are part of what is pinned, so moving a check in the validator
 * can fail tests here even when the same plans are still refused.
 */
#include "shared/plan/plan.h"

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
using test::validPlan;

TEST(RuntimePlanV1, EncodesEveryFieldUnderItsKeyAndReadsBack) {
  const RuntimePlanV1 plan = validPlan();
  const Json encoded = encodeJson(plan);
  std::vector<std::string> keys;
  // Keys arrive in alphabetical order, not in the order of the struct's fields, so the expected
  // list is sorted; a new field must be inserted at its alphabetical place.
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"build", "data", "display_name", "egress", "identity",
                                            "policy_revision", "release_task", "schema", "secrets",
                                            "service", "source_sha256", "workspace_id"}));
  EXPECT_EQ(encoded["source_sha256"], kDigestA);
  EXPECT_EQ(encoded["policy_revision"], "runtime-policy/v1");
  EXPECT_EQ(encoded["secrets"][2],
            Json::parse(R"({"name":"SESSION_KEY","scope":"runtime","version":"v2"})"));
  // This round trip goes through encoded text, whereas the checks above look at the Json value.
  EXPECT_EQ(corvelDecode<RuntimePlanV1>(corvelEncode(plan)), plan);
}

TEST(RuntimePlanV1, AbsentReleaseTaskIsLeftOutAndNullReadsAsAbsent) {
  RuntimePlanV1 plan = validPlan();
  plan.releaseTask.reset();
  // An empty secret list and an absent release task encode differently: the list stays as an empty
  // array, because its key is required when reading, while the task's key disappears.
  plan.secrets.clear();
  Json encoded = encodeJson(plan);
  EXPECT_FALSE(encoded.contains("release_task"));
  EXPECT_EQ(encoded["secrets"], Json::array());

  // An explicit null must read as no task, giving a plan equal to the one that never had the key.
  encoded["release_task"] = nullptr;
  encoded["unknown_key"] = "dropped";
  const auto decoded = decodeJson<RuntimePlanV1>(encoded);
  EXPECT_EQ(decoded, plan);
  EXPECT_FALSE(encodeJson(decoded).contains("unknown_key"));
}

TEST(RuntimePlanV1, EveryRequiredKeyMustBePresent) {
  const Json complete = encodeJson(validPlan());
  // These are the eleven required keys. release_task is left out because a plan without it
  // decodes.
  for (const char* key : {"schema", "workspace_id", "display_name", "source_sha256", "identity",
                          "build", "service", "data", "egress", "secrets", "policy_revision"}) {
    SCOPED_TRACE(key);
    // Copying the complete document means just one key is missing at a time, so the reported path
    // can only be that key.
    Json missing = complete;
    missing.erase(key);
    EXPECT_EQ(decodeFailurePath<RuntimePlanV1>(missing), key);
  }
}

TEST(RuntimePlanV1, UnknownEnumerationStringsFailTheWholePlan) {
  // The pointer says where to write the bad value and the path is how the error names the same
  // place: "/secrets/1/scope" becomes "secrets[1].scope". The value "Runtime" differs from the
  // accepted name only in case, so matching must be case-sensitive.
  const struct {
    const char* pointer;
    const char* value;
    const char* path;
  } cases[] = {
      {"/build/kind", "buildpack", "build.kind"},
      {"/data/kind", "mysql", "data.kind"},
      {"/egress/mode", "allow_all", "egress.mode"},
      {"/secrets/1/scope", "Runtime", "secrets[1].scope"},
      {"/build/platform_digests/platform/architecture", "riscv64",
       "build.platform_digests.platform.architecture"},
  };
  const Json complete = encodeJson(validPlan());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    Json changed = complete;
    // The pointer leads to a value that already exists in the complete plan, so this replaces it
    // and adds no key.
    changed[Json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(decodeFailurePath<RuntimePlanV1>(changed), c.path);
  }
}

TEST(RuntimePlanV1, DecodingChecksNoRule) {
  Json encoded = encodeJson(validPlan());
  // Two rules are broken, the schema and the empty workspace id. Decoding accepts both, and
  // validation then reports the schema because it is checked first.
  encoded["schema"] = "tavrin.runtime-plan.v2";
  encoded["workspace_id"] = "";
  const auto decoded = decodeJson<RuntimePlanV1>(encoded);
  EXPECT_EQ(failingField(decoded), "schema");
}

TEST(RuntimePlanV1, SecretOrderIsPartOfEquality) {
  RuntimePlanV1 reordered = validPlan();
  // Swaps the two runtime secrets. The plan holds the same entries as before, but lists are
  // compared position by position.
  std::swap(reordered.secrets[1], reordered.secrets[2]);
  EXPECT_NE(reordered, validPlan());
}

TEST(RuntimePlanV1, ValidPlansPass) {
  EXPECT_EQ(failingField(validPlan()), "valid");
  // The other extreme from the full plan: optional values absent, no secrets, and default data and
  // egress blocks, which must be valid as they stand.
  RuntimePlanV1 bare = validPlan();
  bare.identity.controlPlaneAppId.reset();
  bare.identity.controlPlaneCapsuleId.reset();
  bare.releaseTask.reset();
  bare.secrets.clear();
  bare.data = {};
  bare.egress = {};
  EXPECT_EQ(failingField(bare), "valid");
}

// Each step breaks one part of the plan without disturbing the others. Case i applies the
// breaks of steps i..end, so it passes only if step i is checked before every later one.
TEST(RuntimePlanV1, ValidationReportsTheFirstFailureInOrder) {
  using Break = std::function<void(RuntimePlanV1&)>;
  // The string is both the label of the step and the field its error must name. A new check in the
  // validator needs a step at the matching position, with a break that leaves the earlier checks
  // passing.
  const std::pair<const char*, Break> steps[] = {
      {"schema", [](RuntimePlanV1& p) { p.schema = "tavrin.runtime-plan.v2"; }},
      {"workspace_id", [](RuntimePlanV1& p) { p.workspaceId = "ws 1"; }},
      {"display_name", [](RuntimePlanV1& p) { p.displayName = " Shop"; }},
      {"source_sha256",
       [](RuntimePlanV1& p) { p.sourceSHA256 = "sha256:" + std::string(63, 'a'); }},
      {"policy_revision", [](RuntimePlanV1& p) { p.policyRevision = ""; }},
      {"identity.local_record_id", [](RuntimePlanV1& p) { p.identity.localRecordId = "a+b"; }},
      {"identity.release_id", [](RuntimePlanV1& p) { p.identity.releaseId = ""; }},
      {"build.platform_digests.containerfile_sha256",
       [](RuntimePlanV1& p) { p.build.platformDigests.containerfileSHA256 = "sha256:AB"; }},
      {"service.internal_port", [](RuntimePlanV1& p) { p.service.internalPort = 0; }},
      {"data.postgres", [](RuntimePlanV1& p) { p.data.postgresMajorVersion = 16; }},
      {"egress.rules", [](RuntimePlanV1& p) { p.egress.rules.clear(); }},
      {"release_task", [](RuntimePlanV1& p) { p.releaseTask->timeoutSeconds = 0; }},
      // A second runtime SESSION_KEY: still in order, but the name repeats in its scope.
      {"secrets",
       [](RuntimePlanV1& p) { p.secrets.push_back(secret(kRuntime, "SESSION_KEY", "v3")); }},
      {"secrets.name", [](RuntimePlanV1& p) { p.secrets[0].name = "PATH"; }},
      // Lower case sorts after the upper-case names, so the list stays in order.
      {"secrets.datastore",
       [](RuntimePlanV1& p) { p.secrets.push_back(secret(kRuntime, "database_url")); }},
      // Escaped backslashes take two bytes each: both vectors within their limits exceed the size.
      {"encoded_size",
       [](RuntimePlanV1& p) {
         // Eight arguments of 4096 backslashes are 32768 characters, or 65536 bytes once escaped.
         // The two vectors together therefore add 131072 bytes to the encoded plan.
         p.service.startCommand = std::vector<std::string>(8, std::string(4096, '\\'));
         p.releaseTask->arguments = std::vector<std::string>(8, std::string(4096, '\\'));
       }},
  };
  for (std::size_t first = 0; first < std::size(steps); ++first) {
    SCOPED_TRACE(steps[first].first);
    RuntimePlanV1 plan = validPlan();
    // Starting at "secrets", for example, the plan gets the repeated name, the reserved name, the
    // datastore name and the oversized vectors, and must report "secrets". The final round applies
    // the size break alone, so all earlier checks must pass on an otherwise valid plan.
    for (std::size_t step = first; step < std::size(steps); ++step) steps[step].second(plan);
    EXPECT_EQ(failingField(plan), steps[first].first);
  }
}

TEST(RuntimePlanV1, IdentityValuesAreIdentifiersWhenPresent) {
  // The identity sits inside a plan here, and its errors keep the same "identity." paths as when
  // the record is validated alone.
  const struct {
    std::function<void(RuntimePlanIdentityV1&)> change;
    const char* expected;
  } cases[] = {
      {[](RuntimePlanIdentityV1& i) { i.controlPlaneAppId.reset(); }, "valid"},
      {[](RuntimePlanIdentityV1& i) { i.controlPlaneAppId = ""; }, "identity.control_plane_app_id"},
      {[](RuntimePlanIdentityV1& i) { i.controlPlaneCapsuleId = "a b"; },
       "identity.control_plane_capsule_id"},
      {[](RuntimePlanIdentityV1& i) { i.runtimeApplicationId = std::string(129, 'a'); },
       "identity.runtime_application_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    RuntimePlanV1 plan = validPlan();
    c.change(plan.identity);
    EXPECT_EQ(failingField(plan), c.expected);
  }
}

TEST(RuntimePlanV1, SecretListRules) {
  // Entries must ascend by scope (build before runtime), then name, then version, and a name may
  // occur once in a scope. The rows around the limits pass with 8 build and 56 runtime entries, 64
  // in all, and fail with one more runtime entry or with 9 build entries. Rules on the list as a
  // whole run before those on single entries: "b-bad" before "a-bad" reports "secrets", not
  // "secrets.name".
  const struct {
    const char* why;
    std::vector<RuntimeSecretReferenceV1> secrets;
    const char* expected;
  } cases[] = {
      {"empty", {}, "valid"},
      {"64 entries", joined(numberedSecrets(kBuild, 8), numberedSecrets(kRuntime, 56)), "valid"},
      {"65 entries", joined(numberedSecrets(kBuild, 8), numberedSecrets(kRuntime, 57)), "secrets"},
      {"9 build entries", numberedSecrets(kBuild, 9), "secrets"},
      {"same name in both scopes, build first",
       {secret(kBuild, "API_TOKEN"), secret(kRuntime, "API_TOKEN")},
       "valid"},
      {"runtime before build",
       {secret(kRuntime, "API_TOKEN"), secret(kBuild, "API_TOKEN")},
       "secrets"},
      {"names out of order", {secret(kRuntime, "B"), secret(kRuntime, "A")}, "secrets"},
      {"versions out of order",
       {secret(kRuntime, "A", "2"), secret(kRuntime, "A", "1")},
       "secrets"},
      {"one name twice in a scope",
       {secret(kRuntime, "API_TOKEN", "1"), secret(kRuntime, "API_TOKEN", "2")},
       "secrets"},
      {"exact duplicate", {secret(kBuild, "A"), secret(kBuild, "A")}, "secrets"},
      {"list before entries", {secret(kRuntime, "b-bad"), secret(kRuntime, "a-bad")}, "secrets"},
      {"entries in list order",
       {secret(kRuntime, "A", "bad version"), secret(kRuntime, "B-BAD")},
       "secrets.version"},
      {"reserved name in either scope", {secret(kBuild, "path")}, "secrets.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanV1 plan = validPlan();
    // Without a datastore, the rule on datastore names cannot be what refuses a row, so the result
    // comes from the list and entry rules.
    plan.data = {};
    plan.secrets = c.secrets;
    EXPECT_EQ(failingField(plan), c.expected);
  }
}

TEST(RuntimePlanV1, DatastoreNamesAreReservedForRuntimeSecretsOfPlansWithADatastore) {
  // The SQLite row uses a PostgreSQL variable name on purpose: having any managed datastore
  // reserves these names, whichever kind it is.
  const RuntimeDataPlanV1 sqlite = test::sqliteData();
  const RuntimeDataPlanV1 postgres = validPlan().data;
  // Case is ignored, so "PgPassword" is refused, but the whole name must match: "DATABASE_URL2"
  // passes. Build secrets may use the names, and so may runtime secrets of a plan without a
  // datastore.
  const struct {
    const char* why;
    RuntimeDataPlanV1 data;
    RuntimeSecretReferenceV1 secret;
    const char* expected;
  } cases[] = {
      {"postgres, lower case", postgres, secret(kRuntime, "database_url"), "secrets.datastore"},
      {"postgres, mixed case", postgres, secret(kRuntime, "PgPassword"), "secrets.datastore"},
      {"sqlite", sqlite, secret(kRuntime, "PGHOST"), "secrets.datastore"},
      {"no datastore", {}, secret(kRuntime, "DATABASE_URL"), "valid"},
      {"build scope", postgres, secret(kBuild, "PGHOST"), "valid"},
      {"near miss", postgres, secret(kRuntime, "DATABASE_URL2"), "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanV1 plan = validPlan();
    plan.data = c.data;
    // A single secret cannot be out of order or repeated, so only the rules on its own name and
    // version can refuse it.
    plan.secrets = {c.secret};
    EXPECT_EQ(failingField(plan), c.expected);
  }
}

}  // namespace
}  // namespace corvel
