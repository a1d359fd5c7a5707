// Readiness, the bound app's current deployment, the fresh-preparation and no-change rules and
// the preparation keys.
#include "cli/deploy/deploy_preparation.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "cli/clikit/cli_error.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

using corvel::RuntimeDeploymentSummary;
namespace Preparation = TavrinCLIDeploymentPreparationContract;
using Kind = TavrinCLIProjectBindingSelection::Kind;

// Runs the call and hands back the CLIError it threw, so a test can check code, message and exit
// code on one object. Another exception type passes straight through, and a call that returns
// normally ends in std::runtime_error; a missing refusal therefore fails the test instead of
// producing an empty error.
CLIError cliErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CLIError& error) {
    return error;
  }
  throw std::runtime_error("no CLIError");
}

// Builds a running record of app_1 named Notes. The local record id and runtime application id are
// the same for every argument, so two candidates agree on identity until a test changes one of
// them. Release id, public URL and intent hash stay at their defaults; tests that depend on them
// set them.
RuntimeDeploymentSummary candidate(std::string appId, std::int64_t updatedSeconds) {
  RuntimeDeploymentSummary summary;
  summary.appId = appId;
  summary.providerInstance = "pi-" + appId;
  summary.state = "running";
  summary.versionId = "v-" + appId;
  summary.controlPlaneAppId = "app_1";
  summary.localRecordId = "local-1";
  summary.runtimeApplicationId = "rt-1";
  summary.displayName = "Notes";
  summary.updatedAt = corvel::Timestamp(std::chrono::seconds(updatedSeconds));
  return summary;
}

// The steps build on one mutable record, so their order matters: each expectation relies on the
// fields the earlier steps left behind.
TEST(DeployPreparationContract, FreshPreparationFollowsReleaseThenIntentHash) {
  const corvel::RuntimePlanV1 plan = corvel::test::smallPlan();
  corvel::RuntimePlanV1 otherRelease = plan;
  otherRelease.identity.releaseId = "release-other";
  const std::string intent = plan.deploymentIntentHash();
  // Two plans that differ only in release id must hash alike, otherwise an equal intent hash could
  // not excuse a record with another release from a new preparation, as is expected further down.
  ASSERT_EQ(intent, otherRelease.deploymentIntentHash());  // release ids are not intent

  RuntimeDeploymentSummary active = candidate("a", 1);
  active.versionId = plan.identity.releaseId;  // no release id: the version stands for it
  // The record has no intent hash yet, so only the release comparison can give false here.
  EXPECT_FALSE(Preparation::requiresFreshPreparation(active, plan));

  // From here the release id takes precedence over the version, although the version still equals
  // the plan's release. The releases now differ and the decision falls to the intent hashes.
  active.releaseId = "release-active";
  EXPECT_TRUE(Preparation::requiresFreshPreparation(active, plan));  // no intent hash
  active.deploymentIntentHash = intent;
  EXPECT_FALSE(Preparation::requiresFreshPreparation(active, plan));
  active.deploymentIntentHash = "sha256:" + std::string(64, '0');
  EXPECT_TRUE(Preparation::requiresFreshPreparation(active, plan));

  // The new release id keeps the release comparison from settling the matter, and the record gets
  // the hash of the intact plan, so the result depends on how a failing hash is treated.
  corvel::RuntimePlanV1 broken = plan;  // its intent hash fails validation
  broken.identity.releaseId = "release-new";
  broken.schema = "nonsense";
  active.deploymentIntentHash = intent;
  EXPECT_TRUE(Preparation::requiresFreshPreparation(active, broken));
  EXPECT_FALSE(Preparation::isPublishedNoChange(active, broken));
}

// The record is first shown to be a no-change; each case then spoils one condition, which ties
// every false result to that condition alone.
TEST(DeployPreparationContract, PublishedNoChangeNeedsARunningPublishedRecordWithoutDatabases) {
  const corvel::RuntimePlanV1 plan = corvel::test::smallPlan();
  RuntimeDeploymentSummary active = candidate("a", 1);
  active.publicURL = "https://notes.example.test/";
  active.deploymentIntentHash = plan.deploymentIntentHash();
  EXPECT_TRUE(Preparation::isPublishedNoChange(active, plan));
  // Also sets up the last case below, which appends through the optional and so needs the list to
  // exist already.
  active.activeDatabaseAttachments.emplace();  // empty list: as if absent
  EXPECT_TRUE(Preparation::isPublishedNoChange(active, plan));

  struct Case {
    const char* what;
    std::function<void(RuntimeDeploymentSummary&)> change;
  };
  const std::vector<Case> cases = {
      {"stopped", [](auto& r) { r.state = "stopped"; }},
      {"unpublished", [](auto& r) { r.publicURL.reset(); }},
      {"no intent hash", [](auto& r) { r.deploymentIntentHash.reset(); }},
      {"other intent", [](auto& r) { r.deploymentIntentHash = "sha256:" + std::string(64, '1'); }},
      {"database attached",
       [](auto& r) { r.activeDatabaseAttachments->push_back(corvel::RuntimeDatabaseAttachmentV2{}); }},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so no change carries over into the next case.
    RuntimeDeploymentSummary changed = active;
    c.change(changed);
    EXPECT_FALSE(Preparation::isPublishedNoChange(changed, plan)) << c.what;
  }
}

TEST(DeployProjectBinding, SelectsTheBoundAppsPreferredRecordOrReportsWhy) {
  using TavrinCLIProjectBindingContract::selectExistingDeployment;
  // Neither record belongs to app_1: one names app_2, the other has no backend app id. Their
  // matching display name and local ids do not make them candidates.
  auto other = candidate("x", 9);
  other.controlPlaneAppId = "app_2";
  auto unbound = candidate("y", 9);
  unbound.controlPlaneAppId.reset();
  EXPECT_EQ(selectExistingDeployment("app_1", "Notes", {other, unbound}).kind, Kind::none);

  // Publication outranks recency: the record updated at 100 with a public URL beats the one
  // updated at 200 without it. The third record ties on both counts, and the result is the one
  // listed first.
  auto olderPublished = candidate("old", 100);
  olderPublished.publicURL = "https://notes.example.test/";
  auto newerUnpublished = candidate("new", 200);
  newerUnpublished.displayName.reset();  // passed over by the name check
  auto sameTimeLater = candidate("tie", 100);
  sameTimeLater.publicURL = "https://notes.example.test/";
  auto chosen = selectExistingDeployment("app_1", "Notes",
                                         {other, olderPublished, newerUnpublished, sameTimeLater});
  ASSERT_EQ(chosen.kind, Kind::selected);
  EXPECT_EQ(chosen.summary.appId, "old");

  // With all three records present the answer is nameChanged, although rt-1 and rt-2 disagree as
  // well. The comparison covers the whole struct, so the summary must stay default and the display
  // name must be the record's own spelling, "notes".
  auto renamed = candidate("renamed", 1);
  renamed.displayName = "notes";  // case matters
  auto foreignRuntime = candidate("foreign", 1);
  foreignRuntime.runtimeApplicationId = "rt-2";
  // The name is reported before the identities are compared.
  EXPECT_EQ(selectExistingDeployment("app_1", "Notes", {olderPublished, foreignRuntime, renamed}),
            (TavrinCLIProjectBindingSelection{Kind::nameChanged, {}, "notes"}));
  // The same list without the renamed record lets the runtime id conflict come through.
  EXPECT_EQ(selectExistingDeployment("app_1", "Notes", {olderPublished, foreignRuntime}).kind,
            Kind::ambiguous);

  // A lone candidate has nothing to disagree with, yet a missing id still makes it ambiguous:
  // absence never counts as agreement.
  auto noLocal = candidate("lone", 1);
  noLocal.localRecordId.reset();
  auto noRuntime = candidate("lone", 1);
  noRuntime.runtimeApplicationId.reset();
  EXPECT_EQ(selectExistingDeployment("app_1", "Notes", {noLocal}).kind, Kind::ambiguous);
  EXPECT_EQ(selectExistingDeployment("app_1", "Notes", {noRuntime}).kind, Kind::ambiguous);
}

TEST(DeployProjectBinding, ExactExistingDeploymentRefusesRenamedAndAmbiguousProjects) {
  // No record at all is the normal state of a project not deployed before, so it gives an empty
  // optional and no error.
  EXPECT_EQ(TavrinCLI::exactExistingDeployment("app_1", "Notes", {}), std::nullopt);
  EXPECT_EQ(TavrinCLI::exactExistingDeployment("app_1", "Notes", {candidate("a", 1)})->appId, "a");

  auto renamed = candidate("a", 1);
  renamed.displayName = "Old Notes";
  const CLIError nameChanged =
      cliErrorOf([&] { TavrinCLI::exactExistingDeployment("app_1", "Notes", {renamed}); });
  EXPECT_EQ(nameChanged.code, "project_name_changed");
  EXPECT_EQ(nameChanged.message(), "This project is already bound to 'Old Notes'.");
  EXPECT_EQ(nameChanged.exitCode, TavrinCLI::kExitRefused);

  // Same app and same name, but local-1 against local-2: the tool cannot tell which record to
  // update and refuses.
  auto second = candidate("b", 1);
  second.localRecordId = "local-2";
  const CLIError ambiguous = cliErrorOf(
      [&] { TavrinCLI::exactExistingDeployment("app_1", "Notes", {candidate("a", 1), second}); });
  EXPECT_EQ(ambiguous.code, "project_binding_ambiguous");
  EXPECT_EQ(ambiguous.suggestion, "Run: tavrin list");
  EXPECT_EQ(ambiguous.exitCode, TavrinCLI::kExitRefused);
  EXPECT_TRUE(ambiguous.data.empty());
}

// Token, session and capabilities agree at first and pass; each case then breaks one condition on
// fresh copies.
TEST(DeployReadiness, EveryConditionIsRequired) {
  corvel::RuntimeCLIAccessToken token;
  token.deviceId = "dev-1";
  token.orgId = "org-1";
  corvel::RuntimeDeviceSessionStatus session{.enrolled = true, .deviceId = "dev-1", .orgId = "org-1"};
  corvel::RuntimeDeploymentCapabilities capabilities;
  capabilities.available = true;
  capabilities.runtimePlanDeploymentAvailable = true;
  EXPECT_NO_THROW(TavrinCLI::requireDeployReadiness(token, session, capabilities));

  struct Case {
    const char* what;
    std::function<void(corvel::RuntimeDeviceSessionStatus&, corvel::RuntimeDeploymentCapabilities&)>
        change;
  };
  const std::vector<Case> cases = {
      {"not enrolled", [](auto& s, auto&) { s.enrolled = false; }},
      {"no device id", [](auto& s, auto&) { s.deviceId.reset(); }},
      {"another device", [](auto& s, auto&) { s.deviceId = "dev-2"; }},
      {"no organisation", [](auto& s, auto&) { s.orgId.reset(); }},
      {"another organisation", [](auto& s, auto&) { s.orgId = "org-2"; }},
      {"unavailable", [](auto&, auto& c) { c.available = false; }},
      {"no plan deployment", [](auto&, auto& c) { c.runtimePlanDeploymentAvailable = false; }},
  };
  for (const auto& c : cases) {
    auto s = session;
    auto caps = capabilities;
    c.change(s, caps);
    // All cases expect the same code, message and exit code, so the error does not reveal which
    // condition failed; the case label in the test output does.
    const CLIError error = cliErrorOf([&] { TavrinCLI::requireDeployReadiness(token, s, caps); });
    EXPECT_EQ(error.code, "cli_setup_required") << c.what;
    EXPECT_EQ(error.message(), "The Tavrin CLI is not ready for this profile.") << c.what;
    EXPECT_EQ(error.exitCode, TavrinCLI::kExitNotAuthorised) << c.what;
  }
}

TEST(DeployPreparationKeys, FollowTheFolderContentAndTheDraft) {
  // 64 characters, the same length as the digest itself.
  const std::string projectKey(64, 'c');
  const corvel::RuntimePlanDraftV1 draft = corvel::test::validDraft();
  const std::string source = corvel::test::kDigestA;
  const std::string digest = TavrinCLI::preparationDigest(projectKey, draft, source);
  EXPECT_TRUE(std::regex_match(digest, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(digest, TavrinCLI::preparationDigest(projectKey, draft, source));  // unchanged: replay

  corvel::RuntimePlanDraftV1 otherDraft = draft;
  // Adds 1 MiB of memory, a change in the draft that leaves the project key and source digest
  // alone.
  otherDraft.service.resources.memoryBytes += 1048576;
  // Each entry varies one of the three inputs, so an input left out of the digest would show up as
  // an equal value.
  const std::vector<std::string> changed = {
      TavrinCLI::preparationDigest(projectKey, draft, "sha256:" + std::string(64, 'b')),
      TavrinCLI::preparationDigest(std::string(64, 'd'), draft, source),
      TavrinCLI::preparationDigest(projectKey, otherDraft, source),
  };
  for (const auto& other : changed) EXPECT_NE(other, digest);

  const std::string first = TavrinCLI::firstPreparationKey(digest);
  EXPECT_EQ(first, "project-" + digest);
  RuntimeDeploymentSummary active = candidate("a", 1);
  // With no release id set, the version "v1" is what gets hashed, which makes the expected suffix
  // computable by hand: the first 24 of the 64 hex digits.
  active.versionId = "v1";
  const std::string byVersion = TavrinCLI::secondPreparationKey(digest, active);
  EXPECT_TRUE(std::regex_match(byVersion, std::regex("project-[0-9a-f]{64}-after-[0-9a-f]{24}")));
  // SHA-256("v1") begins 3bfc269594ef649228e9a74bab00f042.
  EXPECT_EQ(byVersion, first + "-after-3bfc269594ef649228e9a74b");
  // The version is still "v1", so the key can only change if the release id is preferred over it.
  active.releaseId = "v2";
  EXPECT_NE(TavrinCLI::secondPreparationKey(digest, active), byVersion);
  // The length is fixed: 8 for "project-", 64 for the digest, 7 for "-after-" and 24 for the
  // suffix make 103.
  EXPECT_LE(byVersion.size(), 128u);  // the agent's request identifier limit
}

}  // namespace
}  // namespace tavrin
