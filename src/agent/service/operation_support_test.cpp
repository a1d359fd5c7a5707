/*
 * Checks the shared handler helpers on small literal inputs, including the two templates, which
 * run here on local structs shaped like the records they read. Each test builds its own data, so
 * none depends on another's order or state. Inputs are chosen so that a lost key, an unstable sort
 * or a reordered selection changes the expected result.
 */
#include "agent/service/operation_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/service/request_admission.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::RuntimeSecretReferenceV1;
using corvel::RuntimeSecretScopeV1;
using ::testing::ElementsAre;

// The nesting in which a database-plan activation record holds its release.
struct Identity {
  std::string releaseId;
};
struct BasePlan {
  Identity identity;
};
struct Plan {
  BasePlan basePlan;
};
struct Context {
  Plan plan;
};
// Holds just the members that deploymentActivationFacts reads. Their names and nesting must match
// the path record.context.plan.basePlan.identity.releaseId, or the template won't compile.
struct ActivationRecord {
  std::string operationId;
  std::string checkpoint;
  Context context;
};

TEST(NormalizedDeploymentError, AddsTheActivationToTheNormalisedErrorAndKeepsEverythingElse) {
  const auto failure = std::make_exception_ptr(corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::runtimePlanBlocked, "Tavrin blocked the release.",
      "A database attachment drifted.", "Deploy again."));
  // Without an activation the result must be the plain normalised error. It also serves as the
  // baseline for the domain check below.
  const corvel::DomainError plain = normalizedDeploymentError(failure, std::nullopt);
  EXPECT_EQ(plain.userInfo(), normalizedError(failure).userInfo());

  // The four inner braces open Context, Plan, BasePlan and Identity in turn, so "rel-9" ends up as
  // the innermost releaseId.
  const ActivationRecord record{"op-1", "candidate_started", {{{{"rel-9"}}}}};
  const corvel::DomainError located =
      normalizedDeploymentError(failure, deploymentActivationFacts(record));
  EXPECT_EQ(located.domain(), plain.domain());
  // The literal pins the number behind runtimePlanBlocked, so renumbering that enumerator fails
  // here; the user info must carry the same number under "runtime_error_code".
  EXPECT_EQ(located.code(), 1304);
  EXPECT_EQ(located.message(), "Tavrin blocked the release.");
  EXPECT_EQ(located.failureReason(), "A database attachment drifted.");
  EXPECT_EQ(located.recoverySuggestion(), "Deploy again.");
  EXPECT_EQ(located.integerValue("runtime_error_code"), 1304);
  EXPECT_EQ(located.stringValue("operation_id"), "op-1");
  EXPECT_EQ(located.stringValue("operation_checkpoint"), "candidate_started");
  EXPECT_EQ(located.stringValue("release_id"), "rel-9");

  // A foreign error is normalised first; keys it already holds are replaced.
  corvel::UserInfo stale =
      normalizedError(std::make_exception_ptr(std::runtime_error("boom"))).userInfo();
  // Planted so that a plain insert, which leaves an existing key alone, would keep "rel-old" and
  // fail the check for "rel-9".
  stale["release_id"] = "rel-old";
  // This error is already in the agent's domain, so its code 1999 and the reason "boom" must pass
  // through normalisation unchanged.
  const auto staleFailure = std::make_exception_ptr(
      corvel::DomainError(std::string(corvel::RuntimeAgentErrors::domain), 1999, std::move(stale)));
  const corvel::DomainError replaced =
      normalizedDeploymentError(staleFailure, deploymentActivationFacts(record));
  EXPECT_EQ(replaced.code(), 1999);
  EXPECT_EQ(replaced.stringValue("release_id"), "rel-9");
  EXPECT_EQ(replaced.failureReason(), "boom");
}

// The third field is the same for every reference, so elements differ only by name and scope, the
// two things the sort test needs to tell apart.
RuntimeSecretReferenceV1 reference(std::string name, RuntimeSecretScopeV1 scope) {
  return {std::move(name), scope, "v1"};
}

TEST(SecretReferenceOrder, SortsByNameAloneKeepingTheJournalsScopeOrder) {
  using enum RuntimeSecretScopeV1;
  // The journal lists build before runtime, each by name.
  std::vector<RuntimeSecretReferenceV1> references = {
      reference("A", build), reference("B", build), reference("A", runtime),
      reference("_Z", runtime), reference("a", runtime)};
  // The two "A" entries start at positions 0 and 2 and must end up adjacent with build still
  // first; "B" moves from 1 to 2.
  sortByName(references);
  EXPECT_THAT(references,
              ElementsAre(reference("A", build), reference("A", runtime), reference("B", build),
                          reference("_Z", runtime), reference("a", runtime)));

  // Both "A" entries go, one from each scope, and the other three keep their sorted order.
  EXPECT_THAT(
      referencesOtherThan(references, "A"),
      ElementsAre(reference("B", build), reference("_Z", runtime), reference("a", runtime)));
}

corvel::RuntimeDeploymentSummary deployment(std::string appId,
                                            std::optional<std::string> runtimeApplicationId) {
  corvel::RuntimeDeploymentSummary summary;
  summary.appId = std::move(appId);
  summary.runtimeApplicationId = std::move(runtimeApplicationId);
  return summary;
}

TEST(DeploymentSelection, KeepsTheDeploymentsOfTheNamedApplicationsInTheirOrder) {
  // Deployment 2 has no application and 3 names one outside the set. The set orders "app-a" before
  // "app-b", yet 1 must precede 4 because the result follows the deployments.
  const std::vector<corvel::RuntimeDeploymentSummary> deployments = {
      deployment("1", "app-b"), deployment("2", std::nullopt), deployment("3", "app-c"),
      deployment("4", "app-a")};
  std::vector<std::string> kept;
  for (const auto& summary : deploymentsOfApplications(deployments, {"app-a", "app-b"})) {
    kept.push_back(summary.appId);
  }
  EXPECT_THAT(kept, ElementsAre("1", "4"));
}

struct Release {
  std::optional<std::string> providerInstanceId;
};
// The selection template reads runtimeApplicationId and release.providerInstanceId; releaseId is
// there only so the test can tell which records were kept.
struct ActiveRelease {
  std::string runtimeApplicationId;
  std::string releaseId;
  Release release;
};

TEST(ActiveReleaseSelection, MatchesTheApplicationAndAPresentProviderInstance) {
  // Each of the last three records breaks one condition: rel-2 has no provider instance, rel-3
  // belongs to another application and rel-4 to another instance.
  const std::vector<ActiveRelease> releases = {{"app-a", "rel-1", {"pi-1"}},
                                               {"app-a", "rel-2", {std::nullopt}},
                                               {"app-b", "rel-3", {"pi-1"}},
                                               {"app-a", "rel-4", {"pi-2"}}};
  std::vector<std::string> kept;
  for (const auto& record : exactActiveReleases(releases, "app-a", "pi-1")) {
    kept.push_back(record.releaseId);
  }
  EXPECT_THAT(kept, ElementsAre("rel-1"));
  // An unknown application gives an empty vector, not an error, even though "pi-1" is in use
  // elsewhere.
  EXPECT_TRUE(exactActiveReleases(releases, "app-c", "pi-1").empty());
}

}  // namespace
}  // namespace tavrin
