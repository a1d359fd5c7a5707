/*
 * Exercises the validation rules and the JSON mapping of both requests. The main test starts each
 * case from a request that passes, changes it, and compares the field named by the error with the
 * expected one, where "valid" means that nothing failed. Validation stops at the first broken
 * rule, so a case aimed at a late rule must leave the earlier ones intact, which explains much of
 * the choice of data. The other tests cover the highest attachment count, absent and null secret
 * references, round trips and the idempotency key.
 */
#include "shared/database/reconfiguration_v2.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/database/database_test_support.h"
#include "shared/plan/plan_test_support.h"

namespace corvel {
namespace {

using test::failingField;
using Request = RuntimeDatabaseReconfigurationPlanAuthoringRequestV2;

// Builds an attachment of app-1 with a single file-path binding. Two attachments made with the
// default environment name would collide in the environment check, so tests that need several pass
// distinct names.
RuntimeDatabaseAttachmentV2 attachment(std::string databaseId, std::string attachmentId,
                                       std::string environmentName = "DATABASE_URL") {
  return test::sqliteAttachment(
      std::move(databaseId), std::move(attachmentId), "app-1",
      {{std::move(environmentName), RuntimeDatabaseBindingOutputV2::filePath}});
}

// The scope is fixed to runtime, so a case about another scope has to change the field afterwards.
RuntimeSecretReferenceV1 runtimeSecret(std::string name, std::string version = "v1") {
  return {.name = std::move(name),
          .scope = RuntimeSecretScopeV1::runtime,
          .version = std::move(version)};
}

// Database ids ascend while attachment ids descend, so this request passes only if the database id
// leads the ordering key. The binding names differ from each other and from API_KEY, as the
// environment and secrets checks require. Cases rely on these exact ids and names, so changing one
// here can alter which rule a case breaks.
Request validRequest() {
  return {.activeRuntimeApplicationId = "app-1",
          .replacementIdentity = {.localRecordId = "local-1",
                                  .runtimeApplicationId = "app-1",
                                  .releaseId = "release-2"},
          .databaseAttachments = {attachment("db-a", "att-2", "DATABASE_URL"),
                                  attachment("db-b", "att-1", "CACHE_URL")},
          .runtimeSecretReferences = {runtimeSecret("API_KEY")}};
}

TEST(RuntimeDatabaseReconfigurationPlanAuthoringRequestV2, ValidationNamesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    // The field the error must carry, or "valid" when validation must pass.
    std::string field;
  };
  const std::vector<Case> cases = {
      {"valid", [](Request&) {}, "valid"},
      {"empty lists pass",
       [](Request& r) {
         // Neither list has a lower limit, so a request without attachments and references is
         // accepted.
         r.databaseAttachments.clear();
         r.runtimeSecretReferences.clear();
       },
       "valid"},
      {"bad application id", [](Request& r) { r.activeRuntimeApplicationId = "app 1"; },
       "database_reconfiguration.runtime_application_id"},
      {"bad identity", [](Request& r) { r.replacementIdentity.releaseId = ""; },
       "identity.release_id"},
      {"identity of another application",
       [](Request& r) { r.replacementIdentity.runtimeApplicationId = "app-2"; },
       "database_reconfiguration.identity"},
      {"17 attachments",
       [](Request& r) {
         r.databaseAttachments.clear();
         // Indexes 10 to 26 give 17 attachments, one over the limit. Starting at 10 keeps every
         // number at two digits, so text order follows numeric order; counting from 0 would put
         // "db-10" before "db-2". Distinct ids and environment names leave the count as the only
         // broken rule.
         for (int index = 10; index < 27; ++index) {
           r.databaseAttachments.push_back(attachment("db-" + std::to_string(index),
                                                      "att-" + std::to_string(index),
                                                      "URL_" + std::to_string(index)));
         }
       },
       "database_reconfiguration.identity"},
      {"attachments out of order",
       [](Request& r) { std::swap(r.databaseAttachments[0], r.databaseAttachments[1]); },
       "database_reconfiguration.attachments"},
      {"two attachments of one database",
       [](Request& r) { r.databaseAttachments[1].databaseId = "db-a"; },
       "database_reconfiguration.attachments"},
      {"one attachment id twice",
       [](Request& r) { r.databaseAttachments[1].attachmentId = "att-2"; },
       "database_reconfiguration.attachments"},
      {"attachment of another application",
       [](Request& r) { r.databaseAttachments[1].runtimeApplicationId = "app-2"; },
       "database_reconfiguration.attachments"},
      {"order is judged before the attachment's own rules",
       [](Request& r) {
         // The path is there to break the attachment's own rules and the swap breaks the order, so
         // the expected field shows which of the two is reported.
         r.databaseAttachments[0].sqlitePath = "/elsewhere.sqlite";
         std::swap(r.databaseAttachments[0], r.databaseAttachments[1]);
       },
       "database_reconfiguration.attachments"},
      {"attachment's own rule", [](Request& r) { r.databaseAttachments[0].revision = 0; },
       "database_attachments.revision"},
      {"environment name bound twice",
       [](Request& r) { r.databaseAttachments[1].environment[0].name = "DATABASE_URL"; },
       "database_reconfiguration.environment"},
      {"build-scope reference",
       [](Request& r) { r.runtimeSecretReferences[0].scope = RuntimeSecretScopeV1::build; },
       "database_reconfiguration.environment"},
      {"65 references",
       [](Request& r) {
         r.runtimeSecretReferences.clear();
         // Indexes 100 to 164 give 65 references, one over the limit. The equal digit count keeps
         // the names ascending, and the count is judged together with the environment rules.
         for (int index = 100; index < 165; ++index) {
           r.runtimeSecretReferences.push_back(runtimeSecret("S" + std::to_string(index)));
         }
       },
       "database_reconfiguration.environment"},
      {"reference's own rule", [](Request& r) { r.runtimeSecretReferences[0].name = "PATH"; },
       "secrets.name"},
      {"references out of order",
       [](Request& r) { r.runtimeSecretReferences.push_back(runtimeSecret("AAA")); },
       "database_reconfiguration.runtime_secrets"},
      {"a colon sorts after digits, so DB1 precedes DB",
       [](Request& r) {
         // The compared texts are "runtime:DB1:v1" and "runtime:DB:v1". They first differ at '1'
         // against ':', and '1' has the lower ASCII code.
         r.runtimeSecretReferences = {runtimeSecret("DB1"), runtimeSecret("DB")};
       },
       "valid"},
      {"DB before DB1 is out of order",
       [](Request& r) {
         r.runtimeSecretReferences = {runtimeSecret("DB"), runtimeSecret("DB1")};
       },
       "database_reconfiguration.runtime_secrets"},
      {"one name in two versions",
       [](Request& r) {
         // The texts ascend from v1 to v2, so the order check passes and only the repeated name
         // can cause the failure.
         r.runtimeSecretReferences = {runtimeSecret("TOKEN", "v1"), runtimeSecret("TOKEN", "v2")};
       },
       "database_reconfiguration.runtime_secrets"},
      {"reference named like a bound variable",
       [](Request& r) { r.runtimeSecretReferences = {runtimeSecret("CACHE_URL")}; },
       "database_reconfiguration.runtime_secrets"},
  };
  for (const auto& testCase : cases) {
    // A fresh request for each case keeps one change from reaching the next.
    Request request = validRequest();
    testCase.change(request);
    // A failed EXPECT_EQ lets the loop go on, so one run reports every failing case by name.
    EXPECT_EQ(failingField(request), testCase.field) << testCase.name;
  }
}

TEST(RuntimeDatabaseReconfigurationPlanAuthoringRequestV2, SixteenAttachmentsFit) {
  Request request = validRequest();
  request.databaseAttachments.clear();
  // Indexes 10 to 25 give exactly 16 attachments, the highest count accepted. Each has its own
  // environment name, since a repeated one would fail a later check.
  for (int index = 10; index < 26; ++index) {
    request.databaseAttachments.push_back(attachment("db-" + std::to_string(index),
                                                     "att-" + std::to_string(index),
                                                     "URL_" + std::to_string(index)));
  }
  EXPECT_EQ(failingField(request), "valid");
}

TEST(RuntimeDatabaseReconfigurationPlanAuthoringRequestV2, MissingSecretReferencesDecodeEmpty) {
  Json document = validRequest();
  // Removing the key from an encoded valid request leaves the rest complete, so nothing else can
  // make the decoding fail.
  document.erase("runtime_secret_references");
  Request decoded = document.get<Request>();
  EXPECT_TRUE(decoded.runtimeSecretReferences.empty());
  EXPECT_EQ(Json(decoded)["runtime_secret_references"], Json::array());

  // An explicit null takes the same path as an absent key.
  document["runtime_secret_references"] = nullptr;
  EXPECT_TRUE(document.get<Request>().runtimeSecretReferences.empty());

  Request original = validRequest();
  EXPECT_EQ(Json(original).get<Request>(), original);
  // Only the first key is present, so decoding fails at the second one it reads, and the error
  // path names that key.
  EXPECT_EQ(
      test::decodeFailurePath<Request>(Json::object({{"active_runtime_application_id", "a"}})),
      "replacement_identity");
}

TEST(RuntimeAgentOwnedDatabaseReconfigurationRequestV2, KeyAdmitsEveryIdentifierCharacter) {
  RuntimeAgentOwnedDatabaseReconfigurationRequestV2 request{.idempotencyKey = "cli:reconfigure/1",
                                                            .authoringRequest = validRequest()};
  EXPECT_EQ(failingField(request), "valid");
  EXPECT_EQ(Json(request).get<RuntimeAgentOwnedDatabaseReconfigurationRequestV2>(), request);

  // Every character is an allowed letter, so only the length of 129 can be at fault.
  request.idempotencyKey = std::string(129, 'k');
  EXPECT_EQ(failingField(request), "agent_owned_database_reconfiguration.idempotency_key");
  // A good key is restored first; the key is checked before the authoring request, and a bad one
  // would hide the error expected below.
  request.idempotencyKey = "key-1";
  request.authoringRequest.activeRuntimeApplicationId = "";
  EXPECT_EQ(failingField(request), "database_reconfiguration.runtime_application_id");
}

}  // namespace
}  // namespace corvel
