/*
 * Runs the deployer against the fixture's journal and executor, with a recording image remover and
 * a clock the tests move by hand. Helpers record a prepared artifact in the journal and build a
 * consistent second-generation request around a first-generation plan. The tests then follow a
 * deployment from the prepared artifact to its consumption, a repeat under the same key, a failed
 * image removal, and the refusals that must leave neither an adapter call nor an operation behind.
 */
#include "agent/executor/runtime_plan_v2_without_databases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/executor/executor_test_support.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::RuntimeDeployPlanV2ActivationMode;
using std::chrono::seconds;

/// Records the artifacts whose image it was asked to remove; may be told to fail.
struct RecordingImages final : RuntimePreparedArtifactImageRemoving {
  std::vector<std::string> removed;
  bool fail = false;
  void removePreparedArtifactImage(const corvel::RuntimePreparedArtifactV2& artifact) override {
    // Recorded before the failure is thrown, so a test can see the attempt even when the removal
    // fails.
    removed.push_back(artifact.preparedArtifactId);
    if (fail) throw std::runtime_error("the engine did not answer");
  }
};

class PlanV2WithoutDatabases : public test::ExecutorFixture {
 protected:
  void SetUp() override {
    test::ExecutorFixture::SetUp();
    // The clock reads now_ through this at each call, so assigning now_ moves the deployer's time.
    // No active artifact redeployer is passed, which is why reuse of the active artifact ends in
    // code 1804 here.
    deployer_.emplace(journal(), executor(), images_, [this] { return now_; });
  }

  /// `plan` as a second-generation plan without attachments.
  static corvel::RuntimePlanV2 planV2(const corvel::RuntimePlanV1& plan) {
    return {.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
            .basePlan = plan,
            .databaseAttachments = {}};
  }

  /// An artifact prepared for `plan` at `now_`, recorded as the preparation records it.
  corvel::RuntimePreparedArtifactV2 recordPrepared(const corvel::RuntimePlanV1& plan) {
    corvel::RuntimePreparedArtifactV2 artifact;
    // Random identifiers let one plan have several distinct artifacts, as the refusal test needs.
    artifact.preparedArtifactId = corvel::randomUUID(corvel::LetterCase::lower);
    artifact.operationId = corvel::randomUUID(corvel::LetterCase::lower);
    artifact.plan = plan;
    artifact.planHash = plan.planHash();
    artifact.generation = 1;
    artifact.runtimeInstanceId = "runtime-" + artifact.operationId;
    // Derived from the release identifier alone, so artifacts prepared for the same release share
    // a digest while their identifiers differ.
    artifact.ociDigest = corvel::sha256Digest("prepared-" + plan.identity.releaseId);
    artifact.artifactReference = artifact.ociDigest;
    artifact.inspection = {.status = corvel::RuntimeInspectionStatusV1::passed,
                           .inspectedArtifactDigest = artifact.ociDigest,
                           .violationCodes = {}};
    artifact.createdAt = now_;
    // The artifact lives for the longest retention, so adding exactly maximumRetention to now_
    // lands on the expiry instant.
    artifact.expiresAt = now_ + corvel::RuntimePreparedArtifactV2::maximumRetention;
    // Both strings passed with the artifact come from its random identifier, so each call makes a
    // new record. The journal's own version of the artifact is returned, not the local one.
    return journal()
        .recordPreparedArtifactV2(artifact, "prepare-" + artifact.preparedArtifactId,
                                  corvel::sha256Digest(artifact.preparedArtifactId))
        .artifact;
  }

  corvel::RuntimeDeployPlanV2Result deploy(const corvel::RuntimePlanV1& plan,
                                           const std::string& key, RuntimeDeployPlanV2ActivationMode mode,
                                           std::optional<std::string> preparedArtifactId) {
    // Supplies matching secrets and envelopes. It must live until deploy returns, because the
    // deployer receives only views of the envelope bytes.
    const test::DeployCall call = test::deployCall(plan, key);
    const corvel::RuntimePlanV2 plan2 = planV2(plan);
    // The hash is computed from the same plan the request carries, so a refusal in these tests
    // comes from the mode or the artifact and not from a mismatched request.
    const corvel::RuntimeDeployPlanV2Request request{.idempotencyKey = key,
                                                     .activationMode = mode,
                                                     .plan = plan2,
                                                     .planHash = plan2.planHash(),
                                                     .buildSecrets = call.request.buildSecrets,
                                                     .runtimeSecrets = call.request.runtimeSecrets,
                                                     .preparedArtifactId = preparedArtifactId};
    return deployer_->deploy(request, folder(), call.buildEnvelope.bytes(),
                             call.runtimeEnvelope.bytes());
  }

  RecordingImages images_;
  // A fixed start makes expiry depend only on what a test adds to it.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(seconds(1767225600));
  // Optional because the journal and executor it borrows are handed over in SetUp. Declared after
  // images_ and now_, it is destroyed before them.
  std::optional<RuntimePlanV2WithoutDatabasesDeployer> deployer_;
};

// Covers the whole path of a prepared artifact, then repeats the request to show that the answer
// and the consumption time stay the same.
TEST_F(PlanV2WithoutDatabases, DeploysTheBasePlanOfAPreparedArtifactConsumesItAndAnswersOnceOnly) {
  // The tool deploys the prepared plan under release and capsule identifiers of its own.
  const corvel::RuntimePlanV1 preparedPlan = test::planWithData("app-a", "rel-prepared",
                                                                corvel::RuntimeDataKindV1::none);
  const corvel::RuntimePreparedArtifactV2 prepared = recordPrepared(preparedPlan);
  // Only the release and capsule identifiers change, so the deployment intent still matches the
  // prepared plan although the release is another one.
  corvel::RuntimePlanV1 plan = preparedPlan;
  plan.identity.releaseId = "rel-1";
  plan.identity.controlPlaneCapsuleId = "capsule-rel-1";
  now_ += seconds(60);

  const auto result = deploy(plan, "deploy-1", RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact,
                             prepared.preparedArtifactId);
  EXPECT_NO_THROW(result.validate(planV2(plan)));
  // The outer hash covers the second-generation plan and the inner one its base plan; the two must
  // not be swapped.
  EXPECT_EQ(result.planHash, planV2(plan).planHash());
  EXPECT_EQ(result.base.planHash, plan.planHash());
  EXPECT_EQ(result.base.identities.releaseId, "rel-1");
  EXPECT_TRUE(result.identities.databaseAttachmentIds.empty());
  EXPECT_EQ(operationOfKey("deploy-1").state, corvel::RuntimeOperationStateV1::succeeded);
  // A prepared artifact does not spare the build step: the executor still builds once.
  EXPECT_EQ(adapters().count("build.buildArtifact"), 1);
  const auto consumed = journal().preparedArtifactV2(prepared.preparedArtifactId);
  // An assertion that stops the test, because consumed is dereferenced further down.
  ASSERT_TRUE(consumed && consumed->consumedAt);
  EXPECT_EQ(images_.removed, std::vector<std::string>{prepared.preparedArtifactId});

  // The same request again: the recorded operation, nothing built, the first consumption kept.
  now_ += seconds(60);
  const auto again = deploy(plan, "deploy-1", RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact,
                            prepared.preparedArtifactId);
  EXPECT_EQ(again, result);
  EXPECT_EQ(adapters().count("build.buildArtifact"), 1);
  // The deployer marks the artifact again on the repeat, so this shows that the journal keeps the
  // first time instead of overwriting it.
  EXPECT_EQ(journal().preparedArtifactV2(prepared.preparedArtifactId)->consumedAt,
            consumed->consumedAt);
}

// Two deployments of one application: the first has no prepared artifact to clean up, the second
// has one whose image cannot be removed.
TEST_F(PlanV2WithoutDatabases, BuildsFromSourceAndAnImageLeftBehindDoesNotFailTheDeployment) {
  const corvel::RuntimePlanV1 plan =
      test::planWithData("app-a", "rel-1", corvel::RuntimeDataKindV1::none);
  const auto built =
      deploy(plan, "deploy-1", RuntimeDeployPlanV2ActivationMode::buildFromSource, std::nullopt);
  EXPECT_NO_THROW(built.validate(planV2(plan)));
  // Building from source leaves the deployer's prepared artifact empty, so the remover is not
  // called at all.
  EXPECT_TRUE(images_.removed.empty());

  // From here the remover throws, and the deployer must swallow it.
  images_.fail = true;
  corvel::RuntimePlanV1 next = plan;
  next.identity.releaseId = "rel-2";
  const auto prepared = recordPrepared(next);
  const auto result = deploy(next, "deploy-2", RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact,
                             prepared.preparedArtifactId);
  EXPECT_EQ(result.base.identities.releaseId, "rel-2");
  EXPECT_EQ(images_.removed.size(), 1u);
  // Consumption is recorded before the removal is tried, so it holds in spite of the failure.
  EXPECT_TRUE(journal().preparedArtifactV2(prepared.preparedArtifactId)->consumedAt);
}

// Each case breaks one condition and expects the exact code and message, with no trace left in the
// adapters or the journal.
TEST_F(PlanV2WithoutDatabases, RefusesWhatItCannotDeployBeforeAnythingIsBuilt) {
  const corvel::RuntimePlanV1 plan =
      test::planWithData("app-a", "rel-1", corvel::RuntimeDataKindV1::none);
  corvel::RuntimePlanV1 otherFolder = plan;
  // A well-formed digest of 64 hexadecimal digits, so the plan differs in its source only and
  // fails on the intent, not on its format.
  otherFolder.sourceSHA256 = "sha256:" + std::string(64, 'b');
  const std::string current = recordPrepared(plan).preparedArtifactId;
  const std::string forAnotherFolder = recordPrepared(otherFolder).preparedArtifactId;
  // Prepared for the same plan as current; what makes it fail is the time its case adds.
  const std::string expiring = recordPrepared(plan).preparedArtifactId;

  struct Case {
    const char* name;
    RuntimeDeployPlanV2ActivationMode mode;
    std::optional<std::string> preparedArtifactId;
    // Added to the common start time, not to the time of the case before.
    seconds later;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown artifact", RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact,
       corvel::randomUUID(corvel::LetterCase::lower), seconds(0), 1002,
       "Tavrin has no prepared artifact with this identifier. Prepare the artifact again."},
      {"another deployment intent", RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact,
       forAnotherFolder, seconds(0), 1002,
       "The prepared artifact was built for another deployment of this project. Prepare the "
       "artifact again."},
      {"expired artifact", RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact, expiring,
       corvel::RuntimePreparedArtifactV2::maximumRetention, 1002,
       "The prepared artifact has expired. Prepare the artifact again."},
      {"the active artifact", RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact, std::nullopt,
       seconds(0), 1804,
       "The Tavrin runtime agent cannot reuse the active release's artifact in this build: "
       "deploy from the project folder instead."},
  };
  const auto start = now_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set from start each time, so the retention added for the expired case does not carry over
    // into the next one.
    now_ = start + c.later;
    try {
      deploy(plan, "deploy-refused", c.mode, c.preparedArtifactId);
      // Reports the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "deployed";
    } catch (const corvel::DomainError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_TRUE(adapters().calls().empty());
    // No operation is recorded for a refusal, which lets all cases share one idempotency key
    // without receiving an earlier outcome.
    EXPECT_TRUE(journal().listOperations({.limit = 10}).operations.empty());
  }
  // The current artifact itself was never the problem.
  now_ = start;
  // The same plan and artifact succeed at the start time, so the refusals above came from what
  // each case changed.
  EXPECT_NO_THROW(deploy(plan, "deploy-1", RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact,
                         current));
}

}  // namespace
}  // namespace tavrin
