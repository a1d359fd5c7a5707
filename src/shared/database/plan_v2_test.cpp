/*
 * Pins the canonical form, hash, decoding errors and validation order of version-2 plans. One
 * received plan is compared with fixed bytes and a fixed hash. The other tests mostly start from
 * validPlan(), change one thing and look at the hash or at the field failingField() reports.
 * Fixtures must therefore stay valid apart from the intended change, or an earlier rule would
 * answer in place of the one under test.
 */
#include "shared/database/plan_v2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/database/database_test_support.h"
#include "shared/plan/plan_test_support.h"

namespace corvel {
namespace {

using Output = RuntimeDatabaseBindingOutputV2;
using test::failingField;

// A plan of one SQLite attachment, written out of key order and with white space, as a peer
// might send it; its canonical bytes and hash were computed outside this code base (SHA-256 over
// "tavrin.runtime-plan-hash.v2", a zero byte and the canonical bytes). Stored plans are
// identified by this hash: a change here changes every version-2 plan hash in the field.
constexpr std::string_view kSentPlan = R"({
  "schema": "tavrin.runtime-plan.v2",
  "database_attachments": [{
    "database_id": "db/notes", "attachment_id": "abc", "runtime_application_id": "rt/shop",
    "placement_device_id": "device-1", "revision": 1, "credential_generation": 1,
    "kind": "sqlite", "mode": "managed", "access": "owner", "private_hostname": null,
    "sqlite_path": "/data/tavrin-databases/ba7816bf8f01cfea414140de/tavrin.sqlite",
    "environment": [{"output": "file_path", "name": "DB_PATH"}], "unknown": 1}],
  "base_plan": {
    "schema":"tavrin.runtime-plan.v1","workspace_id":"ws-1","display_name":"Shop",
    "source_sha256":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "identity":{"local_record_id":"local-1","runtime_application_id":"rt/shop",
                "release_id":"release:42"},
    "build":{"kind":"custom_docker","custom_docker":{"containerfile":"Dockerfile"},
             "platform_digests":{"platform":{"operating_system":"linux","architecture":"amd64"},
               "containerfile_sha256":
                 "sha256:abababababababababababababababababababababababababababababababab",
               "base_image_sha256":[]}},
    "service":{"internal_port":8080,
               "resources":{"memory_bytes":134217728,"cpu_millicores":100,
                            "ephemeral_disk_bytes":1073741824},
               "health":{"path":"/","initial_delay_seconds":0,"interval_seconds":1,
                         "timeout_seconds":1,"failure_threshold":1,
                         "success_status_lower_bound":200,"success_status_upper_bound":399}},
    "data":{"kind":"none"},"egress":{"mode":"deny_all","rules":[]},"secrets":[],
    "policy_revision":"runtime-policy/v1"}})";
// Compared with the sent text, the keys are sorted at every level and the white space is gone. The
// null "private_hostname" and the "unknown" key have disappeared as well, while the slashes in
// "db/notes" and the paths stay unescaped. Empty lists such as "secrets" are kept.
constexpr std::string_view kSentPlanCanonical =
    R"({"base_plan":{"build":{"custom_docker":{"containerfile":"Dockerfile"},)"
    R"("kind":"custom_docker","platform_digests":{"base_image_sha256":[],"containerfile_sha256":)"
    R"("sha256:abababababababababababababababababababababababababababababababab",)"
    R"("platform":{"architecture":"amd64","operating_system":"linux"}}},"data":{"kind":"none"},)"
    R"("display_name":"Shop","egress":{"mode":"deny_all","rules":[]},)"
    R"("identity":{"local_record_id":"local-1","release_id":"release:42",)"
    R"("runtime_application_id":"rt/shop"},"policy_revision":"runtime-policy/v1",)"
    R"("schema":"tavrin.runtime-plan.v1","secrets":[],"service":{"health":{"failure_threshold":1,)"
    R"("initial_delay_seconds":0,"interval_seconds":1,"path":"/","success_status_lower_bound":200,)"
    R"("success_status_upper_bound":399,"timeout_seconds":1},"internal_port":8080,)"
    R"("resources":{"cpu_millicores":100,"ephemeral_disk_bytes":1073741824,)"
    R"("memory_bytes":134217728}},"source_sha256":)"
    R"("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("workspace_id":"ws-1"},"database_attachments":[{"access":"owner","attachment_id":"abc",)"
    R"("credential_generation":1,"database_id":"db/notes","environment":[{"name":"DB_PATH",)"
    R"("output":"file_path"}],"kind":"sqlite","mode":"managed","placement_device_id":"device-1",)"
    R"("revision":1,"runtime_application_id":"rt/shop","sqlite_path":)"
    R"("/data/tavrin-databases/ba7816bf8f01cfea414140de/tavrin.sqlite"}],)"
    R"("schema":"tavrin.runtime-plan.v2"})";
// Pinned separately from the canonical text, so a change to the hash tag or its zero byte fails
// here even while the bytes still match.
constexpr std::string_view kSentPlanHash =
    "sha256:dc2d45a9cbb728f3999659ccd70329aa136a0474098f4f3981274a47f469ead8";

// The default of no bindings lets the count test add many attachments without touching the limit
// on bindings.
RuntimeDatabaseAttachmentV2 sqliteAttachment(
    std::string databaseId, std::string attachmentId,
    std::vector<RuntimeDatabaseEnvironmentBindingV2> environment = {}) {
  // The application is fixed to "app-1" to match the base plan of validPlan(); any other value
  // would fail the application rule.
  return test::sqliteAttachment(std::move(databaseId), std::move(attachmentId), "app-1",
                                std::move(environment));
}

RuntimeDatabaseAttachmentV2 externalAttachment(std::string databaseId, std::string attachmentId,
                                               RuntimeDatabaseAccessV2 access) {
  return test::externalPostgresAttachment(std::move(databaseId), std::move(attachmentId), access);
}

/// Bindings "<prefix>00".."<prefix>nn" of file paths: valid, distinct and in key order.
std::vector<RuntimeDatabaseEnvironmentBindingV2> numberedBindings(const std::string& prefix,
                                                                  int count) {
  std::vector<RuntimeDatabaseEnvironmentBindingV2> out;
  for (int i = 0; i < count; ++i) {
    // Two digits keep number order and byte order the same: "F02" sorts before "F10", whereas "F2"
    // would sort after it. This holds for counts up to 100.
    out.push_back({prefix + (i < 10 ? "0" : "") + std::to_string(i), Output::filePath});
  }
  return out;
}

/// Application "app-1" without datastore, release task or secrets, attached to one external
/// PostgreSQL (owner) and one SQLite database.
RuntimePlanV2 validPlan() {
  // The keys "db-a:att-a" and "db-b:att-b" are in ascending order. The external attachment brings
  // one binding of its own, DATABASE_URL, and the SQLite one adds DB_FILE, so the plan starts with
  // two bindings.
  return {
      .schema = std::string(RuntimePlanV2::schemaIdentifier),
      .basePlan = test::smallPlan(),
      .databaseAttachments = {externalAttachment("db-a", "att-a", RuntimeDatabaseAccessV2::owner),
                              sqliteAttachment("db-b", "att-b", {{"DB_FILE", Output::filePath}})}};
}

TEST(RuntimePlanV2, ReceivedPlanHasPinnedCanonicalBytesAndHash) {
  const auto plan = corvelDecode<RuntimePlanV2>(kSentPlan);
  // Validates before encoding, so this also shows that the received plan is accepted despite its
  // key order and the unknown key.
  const auto canonical = plan.canonicalJSONData();
  EXPECT_EQ(std::string(canonical.begin(), canonical.end()), kSentPlanCanonical);
  EXPECT_EQ(plan.planHash(), kSentPlanHash);
  // The explicit length of 28 counts the 27 characters of the tag and the zero byte; without it
  // the view would end before the zero.
  EXPECT_EQ(RuntimePlanV2::hashDomain, std::string_view("tavrin.runtime-plan-hash.v2\0", 28));
  // Re-encoding and decoding again changes nothing the hash covers.
  EXPECT_EQ(corvelDecode<RuntimePlanV2>(corvelEncode(plan)), plan);
  // The base plan keeps a version-1 hash of its own, which must not be mistaken for that of the
  // plan around it.
  EXPECT_NE(plan.planHash(), plan.basePlan.planHash());
}

// planHash() validates first, so both changes have to leave the plan valid; otherwise the test
// would see an exception in place of a different hash.
TEST(RuntimePlanV2, HashCoversEveryAttachmentField) {
  const auto plan = validPlan();
  auto renamed = plan;
  renamed.databaseAttachments[1].environment[0].name = "DB_PATH";
  auto newGeneration = plan;
  newGeneration.databaseAttachments[0].credentialGeneration = 2;
  EXPECT_NE(renamed.planHash(), plan.planHash());
  EXPECT_NE(newGeneration.planHash(), plan.planHash());
  // A plan built anew from equal values must give the same hash, so the digest depends on content
  // alone.
  EXPECT_EQ(validPlan().planHash(), plan.planHash());
}

TEST(RuntimePlanV2, DecodingNamesTheMissingOrMistypedKey) {
  const Json sent = Json::parse(kSentPlan);
  // Each row damages one top-level key, either by removing it or by giving it the wrong JSON type,
  // and expects the path of that key in the error.
  const struct {
    const char* key;
    Json value;  // null removes the key
    const char* path;
  } cases[] = {
      {"schema", nullptr, "schema"},
      {"base_plan", nullptr, "base_plan"},
      {"database_attachments", nullptr, "database_attachments"},
      {"database_attachments", Json::object(), "database_attachments"},
      {"base_plan", Json::array(), "base_plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json document = sent;
    // Null serves as the mark for removal, so this table cannot express a key that is present with
    // a null value.
    if (c.value.is_null()) {
      document.erase(c.key);
    } else {
      document[c.key] = c.value;
    }
    EXPECT_EQ(test::decodeFailurePath<RuntimePlanV2>(document), c.path);
  }
  Json badKind = sent;
  // The type is right but the word is not a known kind. Decoding has to refuse it and name the
  // element by its index in the list.
  badKind["database_attachments"][0]["kind"] = "mysql";
  EXPECT_EQ(test::decodeFailurePath<RuntimePlanV2>(badKind), "database_attachments[0].kind");
}

TEST(RuntimePlanV2, ValidationNamesTheFirstFailedRule) {
  using Mutation = std::function<void(RuntimePlanV2&)>;
  // Used inside two rows and also passed whole as the change of a third, which is why it takes the
  // plan by reference like the other mutations.
  const auto withReleaseTask = [](RuntimePlanV2& plan) {
    plan.basePlan.releaseTask = test::migrateTask();
  };
  // The duplicate rows keep the list sorted so that only uniqueness can refuse them: "db-a:att-a"
  // is followed by "db-a:att-b" in the first and by "db-b:att-a" in the second. The binding rows
  // replace DB_FILE with 63 or 64 numbered names, and DATABASE_URL from the other attachment
  // brings the totals to 64 and 65.
  const struct {
    const char* name;
    Mutation change;
    // What failingField() should give: the field of the first rule broken, or "valid".
    const char* field;
  } cases[] = {
      {"unchanged", [](auto&) {}, "valid"},
      {"no attachments, release task",
       [&](auto& p) {
         // With the attachments gone nobody holds owner access, yet the release task is allowed,
         // because the owner rule applies only to a plan that has attachments.
         p.databaseAttachments.clear();
         withReleaseTask(p);
       },
       "valid"},
      {"version-1 schema", [](auto& p) { p.schema = "tavrin.runtime-plan.v1"; }, "database_plan"},
      {"base datastore", [](auto& p) { p.basePlan.data = test::sqliteData(); }, "database_plan"},
      {"base postgres", [](auto& p) { p.basePlan.data = test::postgresData(); }, "database_plan"},
      {"base error unchanged", [](auto& p) { p.basePlan.workspaceId = ""; }, "workspace_id"},
      {"reordered", [](auto& p) { std::swap(p.databaseAttachments[0], p.databaseAttachments[1]); },
       "database_attachments"},
      // Order is checked before the identifiers: the bad one would fail later on its own.
      {"reordered with a bad identifier",
       [](auto& p) { p.databaseAttachments[0].databaseId = "z z"; }, "database_attachments"},
      {"one database twice", [](auto& p) { p.databaseAttachments[1].databaseId = "db-a"; },
       "database_attachments"},
      {"one attachment in two databases",
       [](auto& p) { p.databaseAttachments[1].attachmentId = "att-a"; }, "database_attachments"},
      {"attachment error unchanged", [](auto& p) { p.databaseAttachments[1].revision = 0; },
       "database_attachments.revision"},
      {"release task without owner",
       [&](auto& p) {
         withReleaseTask(p);
         // Both attachments are valid, sorted and distinct, so the missing owner is the only fault
         // left to report.
         p.databaseAttachments = {
             externalAttachment("db-a", "att-a", RuntimeDatabaseAccessV2::readWrite),
             externalAttachment("db-b", "att-b", RuntimeDatabaseAccessV2::readOnly)};
       },
       "release_task.database_access"},
      {"release task with an owner", withReleaseTask, "valid"},
      {"another application",
       [](auto& p) { p.databaseAttachments[1].runtimeApplicationId = "app-2"; },
       "database_attachments.runtime_application_id"},
      {"binding shadows a runtime secret",
       [](auto& p) { p.basePlan.secrets = {test::secret(test::kRuntime, "DB_FILE")}; },
       "database_environment_bindings"},
      {"binding named like a build secret",
       [](auto& p) { p.basePlan.secrets = {test::secret(test::kBuild, "DB_FILE")}; }, "valid"},
      {"runtime secret differs in case",
       [](auto& p) { p.basePlan.secrets = {test::secret(test::kRuntime, "db_file")}; }, "valid"},
      {"one name in two attachments",
       [](auto& p) { p.databaseAttachments[1].environment[0].name = "DATABASE_URL"; },
       "database_environment_bindings"},
      {"names differing in case",
       [](auto& p) { p.databaseAttachments[1].environment[0].name = "database_url"; }, "valid"},
      {"64 bindings in all",
       [](auto& p) { p.databaseAttachments[1].environment = numberedBindings("F", 63); }, "valid"},
      {"65 bindings in all",
       [](auto& p) { p.databaseAttachments[1].environment = numberedBindings("F", 64); },
       "database_environment_bindings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no change carries over into the next one.
    auto plan = validPlan();
    c.change(plan);
    EXPECT_EQ(failingField(plan), c.field);
  }
}

TEST(RuntimePlanV2, AttachmentCountAndKeyOrder) {
  auto plan = validPlan();
  plan.databaseAttachments.clear();
  for (int i = 0; i < 16; ++i) {
    // The padding keeps the keys ascending past ten: "db-09" comes before "db-10", while "db-9"
    // would come after it and fail the order rule.
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    plan.databaseAttachments.push_back(sqliteAttachment("db-" + n, "att-" + n));
  }
  EXPECT_EQ(failingField(plan), "valid");
  // The 17th key also sorts last and is unique, so the count alone refuses it. The field is
  // "database_plan" because the count is checked together with the schema, before the order.
  plan.databaseAttachments.push_back(sqliteAttachment("db-16", "att-16"));
  EXPECT_EQ(failingField(plan), "database_plan");

  // "." sorts before ":", so "db.x:..." precedes "db:..." although "db" precedes "db.x".
  plan.databaseAttachments = {sqliteAttachment("db.x", "att-1"), sqliteAttachment("db", "att-2")};
  // The order covers the joined key, separator included. A peer that sorted by database identifier
  // alone would put "db" first and have its plan refused.
  EXPECT_EQ(failingField(plan), "valid");
  std::swap(plan.databaseAttachments[0], plan.databaseAttachments[1]);
  // The swapped list is the one that looks sorted by database identifier, and it has to fail.
  EXPECT_EQ(failingField(plan), "database_attachments");
}

TEST(RuntimePlanV2, HashAndCanonicalFormRefuseAnInvalidPlan) {
  auto plan = validPlan();
  // One wrong schema is enough for both calls below, since each validates before it encodes
  // anything.
  plan.schema = "tavrin.runtime-plan.v1";
  EXPECT_THROW(plan.planHash(), RuntimePlanValidationError);
  EXPECT_THROW(plan.canonicalJSONData(), RuntimePlanValidationError);
  // EXPECT_THROW looks only at the type of the exception, so the call is repeated in a try block
  // to read its text.
  try {
    plan.validate();
  } catch (const RuntimePlanValidationError& error) {
    // The refused field appears inside the message, so renaming a field also changes the text a
    // caller sees.
    EXPECT_STREQ(error.what(), "The runtime plan contains an invalid database_plan.");
  }
}

}  // namespace
}  // namespace corvel
