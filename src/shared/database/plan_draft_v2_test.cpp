/*
 * Checks that a draft's placeholder plan is itself valid, that each broken rule is reported under
 * the expected field, and that the records survive a JSON round trip. validDraft() is the common
 * starting point, and validResult() builds on its placeholder plan. The table tests change a fresh
 * copy for each row and compare the field that failingField() gives, "valid" meaning that nothing
 * was thrown.
 */
#include "shared/database/plan_draft_v2.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "shared/database/database_test_support.h"
#include "shared/plan/plan_test_support.h"

namespace corvel {
namespace {

using test::failingField;

const std::string kZeroDigest = "sha256:" + std::string(64, '0');

// The attachment identifier is derived from the database identifier, "db-1" giving "att-db-1", so
// distinct databases also get distinct attachments and a row cannot trip the uniqueness rule by
// accident.
RuntimeDatabaseAttachmentV2 attachment(std::string databaseId, RuntimeDatabaseAccessV2 access) {
  return test::externalPostgresAttachment(databaseId, "att-" + databaseId, access);
}

/// `test::validDraft()` (a release task, one build and two runtime secrets) without its own
/// datastore, with one owner attachment.
RuntimePlanDraftV2 validDraft() {
  RuntimePlanDraftV1 base = test::validDraft();
  // The shared draft brings its own datastore, which a version-2 draft refuses as
  // "database_draft"; left in place, it would hide the errors the rows look for.
  base.data = {};
  return {.schema = std::string(RuntimePlanDraftV2::schemaIdentifier),
          .baseDraft = std::move(base),
          .databaseAttachments = {attachment("db-1", RuntimeDatabaseAccessV2::owner)}};
}

RuntimePlanAuthoringResultV2 validResult() {
  RuntimePlanV2 plan = validDraft().placeholderPlan();
  // The hash has to be taken before the plan is moved into the result. planHash() also validates,
  // so a helper draft that no longer makes a valid plan throws here.
  std::string hash = plan.planHash();
  return {.plan = std::move(plan), .planHash = std::move(hash), .compatibilityCodes = {"a", "b"}};
}

TEST(RuntimePlanDraftV2, PlaceholderPlanCarriesTheDraftAndZeroBuildEvidence) {
  auto draft = validDraft();
  // A plan has no place for this flag, so setting it must not disturb the placeholder.
  draft.baseDraft.portIsExplicit = true;
  const RuntimePlanV2 plan = draft.placeholderPlan();
  EXPECT_EQ(failingField(plan), "valid");
  EXPECT_EQ(plan.schema, "tavrin.runtime-plan.v2");
  EXPECT_EQ(plan.databaseAttachments, draft.databaseAttachments);
  const RuntimePlanV1& base = plan.basePlan;
  EXPECT_EQ(base.schema, RuntimePlanV1::schemaIdentifier);
  EXPECT_EQ(base.identity, draft.baseDraft.identity);
  EXPECT_EQ(base.secrets, draft.baseDraft.secrets);
  EXPECT_EQ(base.releaseTask, draft.baseDraft.releaseTask);
  EXPECT_EQ(base.sourceSHA256, kZeroDigest);
  // Comparing the encoded text pins the whole build section at once, including the single zero
  // digest in the base image list and the fixed arm64 platform.
  EXPECT_EQ(corvelEncode(base.build),
            R"({"custom_docker":{"containerfile":"Dockerfile"},"kind":"custom_docker",)"
            R"("platform_digests":{"base_image_sha256":[")" +
                kZeroDigest + R"("],"containerfile_sha256":")" + kZeroDigest +
                R"(","platform":{"architecture":"arm64","operating_system":"linux"}}})");
}

TEST(RuntimePlanDraftV2, ValidationNamesTheFirstFailedRule) {
  using Mutation = std::function<void(RuntimePlanDraftV2&)>;
  // The rows follow the order of the checks: the draft's schema and data kind, the base draft,
  // then the rules of the placeholder plan.
  const struct {
    const char* name;
    Mutation change;
    const char* field;
  } cases[] = {
      {"unchanged", [](auto&) {}, "valid"},
      {"version-1 schema", [](auto& d) { d.schema = "tavrin.runtime-plan-draft.v1"; },
       "database_draft"},
      // The datastore is refused before the base draft's own rules run.
      {"own datastore, otherwise broken",
       [](auto& d) {
         d.baseDraft.data = test::sqliteData();
         // A second fault on purpose: if the base draft were checked first, the answer would be
         // "draft.workspace_id".
         d.baseDraft.workspaceId = "";
       },
       "database_draft"},
      {"own postgres", [](auto& d) { d.baseDraft.data = test::postgresData(); }, "database_draft"},
      {"base draft error unchanged", [](auto& d) { d.baseDraft.workspaceId = ""; },
       "draft.workspace_id"},
      {"release task without an owner",
       [](auto& d) {
         // Read-write access is not enough for the draft's release task, which needs an owner
         // among the attachments. The next row has no attachments at all and is valid, because the
         // rule applies only when there are some.
         d.databaseAttachments = {attachment("db-1", RuntimeDatabaseAccessV2::readWrite)};
       },
       "release_task.database_access"},
      {"release task and no attachment", [](auto& d) { d.databaseAttachments.clear(); }, "valid"},
      {"another application",
       [](auto& d) { d.databaseAttachments[0].runtimeApplicationId = "app-2"; },
       "database_attachments.runtime_application_id"},
      {"binding shadows a runtime secret",
       [](auto& d) { d.databaseAttachments[0].environment[0].name = "API_TOKEN"; },
       "database_environment_bindings"},
      {"unordered attachments",
       [](auto& d) {
         // Putting "db-2" in front of "db-1" breaks the order alone; the identifiers stay valid
         // and distinct.
         d.databaseAttachments.insert(d.databaseAttachments.begin(),
                                      attachment("db-2", RuntimeDatabaseAccessV2::owner));
       },
       "database_attachments"},
      {"placeholder too large",
       [](auto& d) {
         const std::string escaped(4096, '\\');  // two canonical bytes per character
         // Each list takes 8 x 4096 x 2 = 65536 canonical bytes, so both together reach 131072
         // before quotes and commas. That sum by itself is below the 196608 bytes RuntimePlanV2
         // allows.
         d.baseDraft.service.startCommand = std::vector<std::string>(8, escaped);
         d.baseDraft.releaseTask->arguments = std::vector<std::string>(8, escaped);
       },
       "encoded_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto draft = validDraft();
    c.change(draft);
    EXPECT_EQ(failingField(draft), c.field);
    // The request must give the same answer as the draft it wraps, so every row is run through
    // both.
    EXPECT_EQ(failingField(RuntimePlanAuthoringRequestV2{.draft = draft}), c.field);
  }
}

TEST(RuntimePlanAuthoringResultV2, HashAndCodesMustMatchThePlan) {
  using Mutation = std::function<void(RuntimePlanAuthoringResultV2&)>;
  // The "invalid plan" row also makes the stored hash stale, so its "database_plan" shows that the
  // plan is checked before the hash. Raising a revision to 2 leaves the plan valid and only the
  // hash out of date.
  const struct {
    const char* name;
    Mutation change;
    const char* field;
  } cases[] = {
      {"unchanged", [](auto&) {}, "valid"},
      {"no codes", [](auto& r) { r.compatibilityCodes.clear(); }, "valid"},
      {"invalid plan", [](auto& r) { r.plan.schema = "x"; }, "database_plan"},
      {"another plan's hash", [](auto& r) { r.plan.databaseAttachments[0].revision = 2; },
       "authoring_result_v2"},
      {"upper-case hash",
       [](auto& r) {
         for (char& c : r.planHash) c = static_cast<char>(std::toupper(c));
         // The loop above also raised the 7-character prefix to "SHA256:". Restoring it leaves the
         // case of the hex digits as the only difference.
         r.planHash.replace(0, 7, "sha256:");
       },
       "authoring_result_v2"},
      {"descending codes",
       [](auto& r) {
         r.compatibilityCodes = {"b", "a"};
       },
       "authoring_result_v2"},
      {"repeated code",
       [](auto& r) {
         r.compatibilityCodes = {"a", "a"};
       },
       "authoring_result_v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validResult();
    c.change(result);
    EXPECT_EQ(failingField(result), c.field);
  }
}

TEST(RuntimePlanDraftV2, RecordsRoundTripAndRequireEveryKey) {
  const auto draft = validDraft();
  const auto request = RuntimePlanAuthoringRequestV2{.draft = draft};
  const auto result = validResult();
  EXPECT_EQ(corvelDecode<RuntimePlanDraftV2>(corvelEncode(draft)), draft);
  EXPECT_EQ(corvelDecode<RuntimePlanAuthoringRequestV2>(corvelEncode(request)), request);
  EXPECT_EQ(corvelDecode<RuntimePlanAuthoringResultV2>(corvelEncode(result)), result);

  const std::pair<Json, const char*> removals[] = {
      {encodeJson(draft), "base_draft"},
      {encodeJson(draft), "database_attachments"},
      {encodeJson(result), "compatibility_codes"},
      {encodeJson(result), "plan_hash"},
  };
  // Each pair is taken by value, because the table is const and the key has to be erased from the
  // document.
  for (auto [document, key] : removals) {
    document.erase(key);
    // The presence of "plan" tells a result from a draft, so a row that removes "plan" itself
    // would be sent to the wrong decoder.
    EXPECT_THROW(document.contains("plan")
                     ? (void)decodeJson<RuntimePlanAuthoringResultV2>(document)
                     : (void)decodeJson<RuntimePlanDraftV2>(document),
                 JsonDecodeError)
        << key;
  }
}

}  // namespace
}  // namespace corvel
