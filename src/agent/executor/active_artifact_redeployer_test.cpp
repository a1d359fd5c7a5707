// Configuration-only redeployments over the real journal and secret store, the scripted
// adapters behind the reuse adapter.
#include "agent/executor/active_artifact_redeployer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agent/executor/artifact_reuse_build_adapter.h"
#include "agent/executor/executor_test_support.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/runtime_plan_v2_without_databases.h"
#include "shared/agent/agent_errors.h"
#include "shared/database/database_test_support.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeSecretReferenceV1;
using corvel::RuntimeSecretScopeV1;

// Runs the redeployer over the fixture's real journal and secret store, with the reuse adapter
// placed between the executor and the scripted adapters. Each test starts with release r1 of kApp
// active and an empty call log, so the calls a test counts belong to its own deployments.
class ActiveArtifactRedeployment : public test::ExecutorFixture {
 protected:
  // The order matters: the redeployer keeps a reference to the executor, and useBuild replaces
  // that executor, so the reuse adapter must be in place before the redeployer is made.
  void SetUp() override {
    ExecutorFixture::SetUp();
    reuse_ = std::make_unique<ArtifactReuseRuntimePlanBuildAdapter>(adapters());
    useBuild(reuse_.get());
    redeployer_ = std::make_unique<RuntimeActiveArtifactRedeployer>(journal(), secretStore(),
                                                                    executor(), *reuse_);
    // This first deployment has no grant, so it passes through the reuse adapter to the scripted
    // build and leaves r1 active with the reference tavrin.local/app:r1 for later tests to reuse.
    deploy(test::smallPlanWithOwnRecord(kApp, "r1"), "first");
    // Drops the calls of the setup deployment; without this the zero build counts below could not
    // hold.
    adapters().clearCalls();
  }
  // Undoes SetUp in reverse. The redeployer goes before the executor it refers to, and
  // useBuild(nullptr) replaces the executor that refers to the reuse adapter before that adapter
  // is destroyed.
  void TearDown() override {
    redeployer_.reset();
    useBuild(nullptr);
    reuse_.reset();
    ExecutorFixture::TearDown();
  }

  /// What the environment handler authors: the active release under a new release identifier
  /// with `references` as its runtime environment.
  corvel::RuntimeDeployPlanV2Request changeRequest(
      const std::string& key, const std::string& release,
      std::vector<RuntimeSecretReferenceV1> references) {
    // The plan is authored from what the journal recorded for the active release, so its source
    // and build inputs repeat that release's. The call to front() needs an active release, which
    // SetUp provides.
    const auto active = journal().activeReleaseExecutionRecords();
    corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2 authoring;
    authoring.activeRuntimeApplicationId = kApp;
    // The identity is copied whole and then only the release and capsule identifiers are changed,
    // so the application stays the same while the release counts as a new one.
    authoring.replacementIdentity = active.front().release.plan->identity;
    authoring.replacementIdentity.releaseId = release;
    authoring.replacementIdentity.controlPlaneCapsuleId = "capsule-" + release;
    authoring.runtimeSecretReferences = std::move(references);
    const auto authored = journal().authorDatabaseReconfigurationPlanV2(authoring);
    return requestFor(key, authored.plan);
  }
  static corvel::RuntimeDeployPlanV2Request requestFor(const std::string& key,
                                                       const corvel::RuntimePlanV2& plan) {
    // Only the metadata of the two envelopes enters the request; the envelopes themselves are
    // dropped here. Tests that hand over envelopes encode values() again, which must match this
    // metadata. The build envelope is encoded empty, as the redeployer requires.
    const auto runtime = corvel::RuntimeSecretEnvelopeV1::encode(values());
    const auto build = corvel::BuildSecretEnvelopeV1::encode({});
    corvel::RuntimeDeployPlanV2Request request;
    request.idempotencyKey = key;
    request.activationMode = corvel::RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact;
    request.plan = plan;
    // Computed from the finished plan. A test that edits the plan afterwards has to renew this
    // hash, or the request disagrees with itself.
    request.planHash = plan.planHash();
    request.buildSecrets = corvel::secretTransferOf(build.metadata);
    request.runtimeSecrets = corvel::secretTransferOf(runtime.metadata);
    return request;
  }
  static RuntimePlanSecretValues values() {
    RuntimePlanSecretValues values;
    // The name matches the reference in greeting(), and the five bytes of the value are what the
    // first test expects to find in the secret store.
    values.emplace("GREETING", corvel::SecretBytes(std::string("hello")));
    return values;
  }
  static std::vector<RuntimeSecretReferenceV1> greeting() {
    return {{"GREETING", RuntimeSecretScopeV1::runtime, "environment-v1-greeting"}};
  }
  corvel::RuntimeDeployPlanV2Result redeploy(const corvel::RuntimeDeployPlanV2Request& request) {
    // The descriptor -1 is no open folder, so a step that tried to read the source through it
    // would fail.
    return redeployer_->deploy(request, -1, values());
  }
  RuntimeReleaseExecutionRecord activeRelease() {
    const auto active = journal().activeReleaseExecutionRecords();
    // A count other than one fails the test but does not stop it; with an empty list front() would
    // be undefined, so callers need a served release.
    EXPECT_EQ(active.size(), 1u);
    return active.front().release;
  }
  bool journaled(const std::string& key) {
    // Tells whether a refusal came early enough: an operation under the key means the journal was
    // already written.
    return !journal().listOperations({.limit = 10, .idempotencyFamily = key}).operations.empty();
  }

  static constexpr const char* kApp = "app-env";
  std::unique_ptr<ArtifactReuseRuntimePlanBuildAdapter> reuse_;
  std::unique_ptr<RuntimeActiveArtifactRedeployer> redeployer_;
};

TEST_F(ActiveArtifactRedeployment, RedeploysTheActiveImageWithTheNewEnvironmentAndNoBuild) {
  const RuntimeReleaseExecutionRecord before = activeRelease();
  const auto request = changeRequest("change", "r2", greeting());

  const corvel::RuntimeDeployPlanV2Result result = redeploy(request);

  EXPECT_NO_THROW(result.validate(request.plan));
  EXPECT_EQ(result.planHash, request.planHash);
  EXPECT_EQ(result.base.planHash, request.plan.basePlan.planHash());
  EXPECT_TRUE(result.identities.databaseAttachmentIds.empty());
  const RuntimeReleaseExecutionRecord after = activeRelease();
  EXPECT_EQ(after.releaseId, "r2");
  // The scripted build derives reference and digest from the release identifier, so a build for r2
  // would have given tavrin.local/app:r2 and another digest. Equality with r1's values therefore
  // shows the image was reused.
  EXPECT_EQ(after.artifactReference, before.artifactReference);
  EXPECT_EQ(after.ociDigest, before.ociDigest);
  EXPECT_EQ(after.observedSourceSHA256, before.observedSourceSHA256);
  // The image stays its builder's: the new release does not claim it.
  EXPECT_FALSE(std::ranges::any_of(after.resources, [](const RuntimeOwnedResourceRecord& r) {
    return r.kind == RuntimeOwnedResourceKind::image;
  }));
  // The scripted adapters sit behind the reuse adapter, so a zero count means the granted evidence
  // and image were returned without asking them.
  EXPECT_EQ(adapters().count("build.validateSource"), 0);
  EXPECT_EQ(adapters().count("build.buildArtifact"), 0);
  EXPECT_EQ(adapters().runtimeSecretNames(), std::vector<std::string>{"GREETING"});
  // The new environment must also be stored under the references the plan names, since later
  // starts of the release resolve it from there.
  auto stored = secretStore().resolve(kApp, greeting());
  EXPECT_EQ(stored.runtime.at("GREETING").bytes().size(), 5u);
  // The resolved values are the test's own copy and are wiped once their length is checked.
  RuntimeResolvedApplicationSecrets::zeroize(stored.runtime);
  EXPECT_FALSE(reuse_->isGranted(request.plan.basePlan.planHash()));

  // Without a grant the adapter is the wrapped one: a plain deployment builds.
  deploy(test::smallPlanWithOwnRecord("app-other", "o1"), "plain");
  // The counts go from zero to one, so both calls come from this deployment and the earlier grant
  // has no effect on another plan.
  EXPECT_EQ(adapters().count("build.validateSource"), 1);
  EXPECT_EQ(adapters().count("build.buildArtifact"), 1);
}

// Grants end in the destructor of Scope, so leaving the deployment by an exception has to revoke
// as well. A grant left behind would make a retry of the same plan fail with invalidState.
TEST_F(ActiveArtifactRedeployment, TheGrantIsGoneAfterAFailedDeployment) {
  const auto request = changeRequest("change", "r2", greeting());
  adapters().fail("runtime.startCandidate",
                  corvel::RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processFailed, "no"));
  EXPECT_THROW(redeploy(request), corvel::DomainError);
  EXPECT_FALSE(reuse_->isGranted(request.plan.basePlan.planHash()));
  // The failed candidate must not replace the release that was serving.
  EXPECT_EQ(activeRelease().releaseId, "r1");
}

// Each case spoils one property of an otherwise acceptable request and expects a refusal that
// leaves neither a journal entry nor an adapter call.
TEST_F(ActiveArtifactRedeployment, RefusesBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::function<void(corvel::RuntimeDeployPlanV2Request&)> edit;
    RuntimeAgentErrorCode code;
  };
  // Renews the plan hash after an edit, so that the refusal is about the edited field and not
  // about a stale hash.
  const auto rehash = [](corvel::RuntimeDeployPlanV2Request& request) {
    request.planHash = request.plan.planHash();
  };
  const Case cases[] = {
      {"other source",
       [&](auto& request) {
         request.plan.basePlan.sourceSHA256 = corvel::sha256Digest(std::string("other"));
         rehash(request);
       },
       RuntimeAgentErrorCode::invalidRequest},
      {"other build",
       [&](auto& request) {
         request.plan.basePlan.build.platformDigests.containerfileSHA256 =
             corvel::sha256Digest(std::string("other"));
         rehash(request);
       },
       RuntimeAgentErrorCode::invalidRequest},
      {"build from source",
       [](auto& request) {
         // No new hash is needed here: the mode belongs to the request and not to the plan.
         request.activationMode = corvel::RuntimeDeployPlanV2ActivationMode::buildFromSource;
       },
       RuntimeAgentErrorCode::invalidRequest},
      {"other application",
       [&](auto& request) {
         // No release of this application is active, so there is no image to reuse; that is a
         // matter of state and not of the request's form.
         request.plan.basePlan.identity.runtimeApplicationId = "app-unknown";
         rehash(request);
       },
       RuntimeAgentErrorCode::invalidState},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key of its own for each case keeps the journal check from seeing another case. The release
    // r2 can repeat because no case is expected to deploy it.
    const std::string key = "refused-" + std::to_string(index++);
    auto request = changeRequest(key, "r2", greeting());
    c.edit(request);
    try {
      redeploy(request);
      ADD_FAILURE() << "deployed";
    } catch (const corvel::DomainError& error) {
      EXPECT_EQ(error.code(), static_cast<int>(c.code)) << error.message();
    } catch (const std::exception& error) {
      // A request that no longer validates is refused by its own validation.
      EXPECT_NE(std::string(error.what()), "");
    }
    EXPECT_FALSE(journaled(key));
  }
  // Even the image inspection must not have run: these requests are refused from the journal's
  // records alone.
  EXPECT_TRUE(adapters().calls().empty());
  EXPECT_EQ(activeRelease().releaseId, "r1");
}

TEST_F(ActiveArtifactRedeployment, RefusesWhenTheActiveImageIsGoneOrChanged) {
  const auto request = changeRequest("change", "r2", greeting());
  // First half: the inspection throws, as it does when the image no longer exists.
  adapters().fail("build.inspectArtifact",
                  corvel::RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::imageRejected,
                                                      "The journaled runtime artifact is no "
                                                      "longer available."));
  EXPECT_THROW(redeploy(request), corvel::DomainError);
  EXPECT_FALSE(journaled("change"));

  // Removes the throwing hook, since a hook runs before the answer function and would hide the
  // inspection set next.
  adapters().clearHooks();
  // Second half: the image exists but the inspection reports a drifted digest. The summary itself
  // does not throw; requireReusableImage has to turn the code into imageRejected.
  adapters().inspection = [](const RuntimePlanBuildArtifact& artifact) {
    return corvel::RuntimeInspectionSummaryV1{.status = corvel::RuntimeInspectionStatusV1::failed,
                                              .inspectedArtifactDigest = artifact.ociDigest,
                                              .violationCodes = {"artifact_digest_drift"}};
  };
  try {
    redeploy(request);
    ADD_FAILURE() << "deployed";
  } catch (const corvel::DomainError& error) {
    EXPECT_EQ(error.code(), static_cast<int>(RuntimeAgentErrorCode::imageRejected));
  }
  EXPECT_FALSE(journaled("change"));
  EXPECT_FALSE(reuse_->isGranted(request.plan.basePlan.planHash()));
}

TEST_F(ActiveArtifactRedeployment, EnvelopesAreCheckedAgainstTheRequestBeforeTheyAreUsed) {
  const auto request = changeRequest("change", "r2", greeting());
  const auto build = corvel::BuildSecretEnvelopeV1::encode({});
  RuntimePlanSecretValues other;
  // The same secret name and count as in the request, but a value of 11 bytes where "hello" has 5,
  // so a comparison of names alone would not notice the exchange.
  other.emplace("GREETING", corvel::SecretBytes(std::string("other value")));
  const auto wrong = corvel::RuntimeSecretEnvelopeV1::encode(other);
  EXPECT_ANY_THROW(
      redeployer_->deploy(request, -1, build.envelope.bytes(), wrong.envelope.bytes()));
  EXPECT_FALSE(journaled("change"));

  const auto runtime = corvel::RuntimeSecretEnvelopeV1::encode(values());
  // The same request and key now succeed, which also shows that the refused attempt left nothing
  // that blocks a retry.
  const auto result =
      redeployer_->deploy(request, -1, build.envelope.bytes(), runtime.envelope.bytes());
  EXPECT_EQ(result.planHash, request.planHash);
  EXPECT_EQ(activeRelease().releaseId, "r2");
  EXPECT_EQ(adapters().runtimeSecretNames(), std::vector<std::string>{"GREETING"});
  EXPECT_EQ(adapters().count("build.buildArtifact"), 0);
}

// The deployRuntimePlanV2 path: the second-generation deployer hands this mode over.
TEST_F(ActiveArtifactRedeployment,
       TheSecondGenerationDeployerHandsTheReuseOfTheActiveArtifactOver) {
  // The deployer needs an image remover; this one does nothing, as the reused image is not the
  // deployment's to remove.
  struct NoImages final : RuntimePreparedArtifactImageRemoving {
    void removePreparedArtifactImage(const corvel::RuntimePreparedArtifactV2&) override {}
  } images;
  // The redeployer is handed in as the last argument; the call below must reach it through the
  // deployer and not directly.
  RuntimePlanV2WithoutDatabasesDeployer deployer(journal(), executor(), images, nullptr,
                                                 redeployer_.get());
  const auto request = changeRequest("change", "r2", greeting());
  const auto build = corvel::BuildSecretEnvelopeV1::encode({});
  const auto runtime = corvel::RuntimeSecretEnvelopeV1::encode(values());
  const auto result =
      deployer.deploy(request, -1, build.envelope.bytes(), runtime.envelope.bytes());
  EXPECT_EQ(result.planHash, request.planHash);
  EXPECT_EQ(activeRelease().releaseId, "r2");
  EXPECT_EQ(adapters().count("build.buildArtifact"), 0);
}

TEST_F(ActiveArtifactRedeployment, APlanWithAttachmentsIsNotItsToDeploy) {
  auto request = changeRequest("change", "r2", greeting());
  EXPECT_TRUE(RuntimeActiveArtifactRedeployer::accepts(request));
  // One attachment is enough to turn the answer, with the mode unchanged. Only accepts is asked,
  // so the plan hash is not renewed.
  request.plan.databaseAttachments.push_back(corvel::test::sqliteAttachment("db-1", "att-1", kApp));
  EXPECT_FALSE(RuntimeActiveArtifactRedeployer::accepts(request));
}

}  // namespace
}  // namespace tavrin
