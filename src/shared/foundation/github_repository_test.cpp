/*
 * Exercises the repository JSON mapping from one complete sample document. The tests decode it as
 * it stands, or parse it and then remove or replace single keys, so a failure points at the key
 * that was changed. Together they cover the round trip, the difference between absent and false,
 * the error path reported for bad input, and equality.
 */
#include "shared/foundation/github_repository.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

// Holds a value for every optional field, so that tests can take them away one by one. The second
// linked app differs from the first in all its fields and carries an unknown "extra" key, and its
// capitalised status shows that the text is passed on unchanged.
constexpr const char* kRepository = R"({
  "github_repo_id": "812345", "full_name": "octo/shop", "owner_login": "octo",
  "repo_name": "shop", "default_branch": "main", "is_private": true, "selected": true,
  "webhook_active": false, "webhook_last_error": "delivery failed: 502",
  "linked_app_id": "app_1", "auto_deploy": true,
  "linked_apps": [
    {"app_id": "app_1", "app_name": "Shop", "app_status": "running", "branch": "main",
     "auto_deploy": true},
    {"app_id": "app_2", "app_name": "Shop staging", "app_status": "Stopped",
     "branch": "staging", "auto_deploy": false, "extra": null}
  ]
})";

TEST(GitHubRepository, DecodesEveryFieldAndRoundTrips) {
  auto repository = corvelDecode<GitHubRepository>(kRepository);
  EXPECT_EQ(repository.id(), "812345");
  EXPECT_EQ(repository.fullName, "octo/shop");
  EXPECT_EQ(repository.defaultBranch, "main");
  EXPECT_TRUE(repository.isPrivate);
  EXPECT_FALSE(repository.webhookActive);
  EXPECT_EQ(repository.autoDeploy, true);
  // Must hold before the second element is read; a shorter list would be indexed out of range.
  ASSERT_EQ(repository.linkedApps.size(), 2u);
  EXPECT_EQ(repository.linkedApps[1], (GitHubLinkedApp{.appId = "app_2",
                                                       .appName = "Shop staging",
                                                       .appStatus = "Stopped",
                                                       .branch = "staging",
                                                       .autoDeploy = false}));
  EXPECT_EQ(repository.linkedApps[1].id(), "app_2");

  Json encoded = encodeJson(repository);
  // The unknown key was dropped on decoding, so the encoded document is not identical to the
  // sample. The round trip is therefore checked on the decoded values in the next line.
  EXPECT_FALSE(encoded["linked_apps"][1].contains("extra"));
  EXPECT_EQ(decodeJson<GitHubRepository>(encoded), repository);
}

TEST(GitHubRepository, OptionalsMissingOrNullAreAbsentNotFalse) {
  // Two keys are erased and two set to null, so both spellings of absence are covered in one
  // document.
  Json document = Json::parse(kRepository);
  document.erase("default_branch");
  document["webhook_last_error"] = nullptr;
  document["linked_app_id"] = nullptr;
  document.erase("auto_deploy");
  document["linked_apps"] = Json::array();

  auto repository = decodeJson<GitHubRepository>(document);
  EXPECT_EQ(repository.defaultBranch, std::nullopt);
  EXPECT_EQ(repository.webhookLastError, std::nullopt);
  EXPECT_EQ(repository.linkedAppId, std::nullopt);
  EXPECT_EQ(repository.autoDeploy, std::nullopt);
  EXPECT_TRUE(repository.linkedApps.empty());

  Json encoded = encodeJson(repository);
  // Fields that arrived as null are also left out on writing, so null is not preserved through a
  // round trip.
  for (const char* key : {"default_branch", "webhook_last_error", "linked_app_id", "auto_deploy"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(encoded.contains(key));
  }
  EXPECT_EQ(encoded["linked_apps"], Json::array());  // always written

  // Runs the same field through null and then false. Only the second may yield a value; merging
  // the two would turn "not said" into "switched off".
  document["auto_deploy"] = nullptr;
  EXPECT_EQ(decodeJson<GitHubRepository>(document).autoDeploy, std::nullopt);
  document["auto_deploy"] = false;
  EXPECT_EQ(decodeJson<GitHubRepository>(document).autoDeploy, false);
}

TEST(GitHubRepository, RejectsMissingKeysAndWrongTypesAnywhereInTheTree) {
  const struct {
    const char* why;
    // A plain function pointer is enough because the lambdas capture nothing. Each edit makes one
    // change to the document it is given.
    void (*edit)(Json&);
    // The expected location counts list elements from zero, so linked_apps[1].branch belongs to
    // the second application.
    const char* path;
  } cases[] = {
      {"no linked_apps", [](Json& d) { d.erase("linked_apps"); }, "linked_apps"},
      {"numeric identifier", [](Json& d) { d["github_repo_id"] = 812345; }, "github_repo_id"},
      {"no is_private", [](Json& d) { d.erase("is_private"); }, "is_private"},
      {"linked app without branch", [](Json& d) { d["linked_apps"][1].erase("branch"); },
       "linked_apps[1].branch"},
      {"linked app without auto_deploy", [](Json& d) { d["linked_apps"][0].erase("auto_deploy"); },
       "linked_apps[0].auto_deploy"},
      {"linked app with null auto_deploy",
       [](Json& d) { d["linked_apps"][0]["auto_deploy"] = nullptr; }, "linked_apps[0].auto_deploy"},
      {"auto_deploy as a string", [](Json& d) { d["auto_deploy"] = "true"; }, "auto_deploy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Parsed afresh for each case, so that an earlier edit cannot cause the failure a later case
    // expects.
    Json document = Json::parse(kRepository);
    c.edit(document);
    try {
      decodeJson<GitHubRepository>(document);
      // Reached only when decoding did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& error) {
      EXPECT_EQ(error.path(), c.path);
    }
  }
}

TEST(GitHubRepository, EqualityCoversTheOrderOfLinkedApps) {
  auto repository = corvelDecode<GitHubRepository>(kRepository);
  auto swapped = repository;
  // Both lists hold the same elements, so only their order can make the repositories differ. Code
  // that compares repositories to detect changes will see a reordering as one.
  std::swap(swapped.linkedApps[0], swapped.linkedApps[1]);
  EXPECT_NE(repository, swapped);
}

}  // namespace
}  // namespace corvel
