// A deployment on a real engine: a small project folder is authored into a plan and deployed
// through every stage on the Docker adapters, up to the gateway, whose integration this build
// does not connect yet. The deployment must rest blocked there with its candidate healthy and
// answering on its loopback address. Needs TAVRIN_TEST_DOCKER_HOST and
// TAVRIN_TEST_MANAGED_BUILD_CATALOG (scripts/test sets both); skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agent/deploy/deploy_test_support.h"
#include "agent/deploy/runtime_plan_author.h"
#include "agent/docker/docker_deployment_test_support.h"
#include "agent/docker/docker_engine_test_support.h"
#include "agent/executor/active_artifact_redeployer.h"
#include "agent/executor/artifact_reuse_build_adapter.h"
#include "agent/executor/executor_test_support.h"
#include "agent/executor/prepared_artifact_service.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/runtime_plan_v2_without_databases.h"
#include "agent/executor/unconnected_adapters.h"
#include "agent/release/docker_runtime_plan_adapters.h"
#include "agent/release/prepared_artifact_images.h"
#include "agent/release/release_objects.h"
#include "platform/keychain/keychain.h"
#include "shared/agent/secret_envelope.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

constexpr const char* kCatalogVariable = "TAVRIN_TEST_MANAGED_BUILD_CATALOG";
constexpr int kAttempts = 4;
using test::kNetworkInspectionRace;

// Whether a failed deployment met the shared engine's network race with an attempt left, so the
// test tries again; any other failure is reported.
bool retriesTheRace(const corvel::DomainError& error, int attempt) {
  if (error.message() == kNetworkInspectionRace && attempt < kAttempts) return true;
  ADD_FAILURE() << "the deployment failed: " << error.message();
  return false;
}

/// The status line of one GET of `url` ("http://127.0.0.1:<port>"), or "" when nothing answers.
std::string statusLineOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  const int port = std::stoi(url.substr(colon + 1));
  const std::string answer = docker_test::loopbackGet(port, "/");
  return answer.substr(0, answer.find("\r\n"));
}

/// The Docker runtime adapter, cut short once after a chosen requirement has done its work: a
/// crash after the effect and before its evidence is recorded.
class CrashingRuntimeAdapter final : public RuntimePlanRuntimeAdapting {
 public:
  explicit CrashingRuntimeAdapter(RuntimePlanRuntimeAdapting& inner) : inner_(inner) {}
  std::string crashAfter;

  RuntimePlanCandidateOutput startCandidate(
      const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact,
      const std::optional<RuntimePlanDatastoreOutput>& datastore,
      const RuntimePlanSecretValues& runtimeSecrets) override {
    auto candidate = inner_.startCandidate(context, artifact, datastore, runtimeSecrets);
    crashIf("startCandidate");
    return candidate;
  }
  void checkCandidateHealth(const RuntimePlanExecutionContext& context,
                            const RuntimePlanCandidateOutput& candidate) override {
    inner_.checkCandidateHealth(context, candidate);
    crashIf("checkCandidateHealth");
  }
  corvel::RuntimeTaskRunResultV1 runReleaseTask(const RuntimePlanExecutionContext& context,
                                                const RuntimePlanCandidateOutput& candidate,
                                                const corvel::RuntimeReleaseTaskV1& task) override {
    return inner_.runReleaseTask(context, candidate, task);
  }
  void quiescePreviousDatastoreWriter(const RuntimePlanExecutionContext& context,
                                      const RuntimePlanDatastoreWriterActivation& a) override {
    inner_.quiescePreviousDatastoreWriter(context, a);
  }
  void quiesceCandidateDatastoreWriter(const RuntimePlanExecutionContext& context,
                                       const RuntimePlanDatastoreWriterActivation& a) override {
    inner_.quiesceCandidateDatastoreWriter(context, a);
  }
  RuntimePlanCandidateOutput activateCandidateDatastoreWriter(
      const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate,
      const RuntimePlanDatastoreWriterActivation& a) override {
    return inner_.activateCandidateDatastoreWriter(context, candidate, a);
  }
  void restoreRuntimeDatastoreWriter(const RuntimePlanExecutionContext& context,
                                     const RuntimePlanDatastoreWriterActivation& a) override {
    inner_.restoreRuntimeDatastoreWriter(context, a);
  }
  void retirePreviousDatastoreWriter(const RuntimePlanExecutionContext& context,
                                     const RuntimePlanDatastoreWriterActivation& a) override {
    inner_.retirePreviousDatastoreWriter(context, a);
  }
  void quiesceActiveRuntimeForDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& release,
      const RuntimeDatastoreGenerationSwitchTarget& target) override {
    inner_.quiesceActiveRuntimeForDatastoreRestore(operation, release, target);
  }
  void reattachActiveRuntimeForDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& release,
      const RuntimeDatastoreGenerationSwitchTarget& target,
      const RuntimePlanDatastoreOutput& datastore) override {
    inner_.reattachActiveRuntimeForDatastoreRestore(operation, release, target, datastore);
  }
  void startActiveRuntimeAfterDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& release,
      const RuntimeDatastoreGenerationSwitchTarget& target,
      const RuntimePlanDatastoreOutput& datastore) override {
    inner_.startActiveRuntimeAfterDatastoreRestore(operation, release, target, datastore);
  }
  void discardStagedDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeDatastoreGenerationSwitchTarget& target) override {
    inner_.discardStagedDatastoreRestore(operation, target);
  }
  RuntimePlanCandidateOutput prepareRollbackTarget(
      const RuntimePlanExecutionContext& context, const RuntimeReleaseExecutionRecord& target,
      const std::optional<RuntimePlanDatastoreOutput>& datastore) override {
    return inner_.prepareRollbackTarget(context, target, datastore);
  }
  void convergeReleaseRuntime(const RuntimeReleaseRuntimeConvergencePlan& plan) override {
    inner_.convergeReleaseRuntime(plan);
  }
  void requestCancellation(const RuntimePlanExecutionContext& context) override {
    inner_.requestCancellation(context);
  }

 private:
  void crashIf(const std::string& requirement) {
    if (crashAfter != requirement) return;
    crashAfter.clear();
    throw test::SimulatedCrash{};
  }
  RuntimePlanRuntimeAdapting& inner_;
};

class EngineDeployment : public deploy_test::DeployProjectTest {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_TEST_DOCKER_ENGINE();
    const char* catalogPath = std::getenv(kCatalogVariable);
    if (catalogPath == nullptr || catalogPath[0] == '\0') {
      GTEST_SKIP() << kCatalogVariable << " is unset: no local base images to build on.";
    }
    DeployProjectTest::SetUp();
    catalog_ = std::make_shared<const BuiltInManagedBuildCatalogProvider>(
        BuiltInManagedBuildCatalogProvider::forFile(catalogPath));
    engine_ = std::make_unique<docker_test::DockerTestEngine>();
    DockerRuntimeHooks hooks = docker_test::quickHooks();
    hooks.managedBuildCatalog = catalog_;
    bed_ = std::make_unique<docker_test::ControllerTestBed>(*engine_, std::move(hooks));
    build_ = std::make_unique<DockerRuntimePlanBuildAdapter>(bed_->controller());
    reuse_ = std::make_unique<ArtifactReuseRuntimePlanBuildAdapter>(*build_);
    runtime_ = std::make_unique<DockerRuntimePlanRuntimeAdapter>(bed_->controller());
    crashing_ = std::make_unique<CrashingRuntimeAdapter>(*runtime_);
    journal_ = std::make_unique<RuntimeStateJournal>(base_ / "runtime" / "journal.sqlite3");
    keychain_ = std::make_unique<corvel::keychain::FileKeychain>(base_ / "keychain");
    secrets_ = std::make_unique<RuntimeApplicationSecretStore>(
        std::make_unique<KeychainRuntimeApplicationSecretItemStore>(*keychain_, "test.engine"));
    makeExecutor();
    writeProject();
  }

  void makeExecutor() {
    RuntimePlanGatewayAdapting& gateway =
        connected_ ? static_cast<RuntimePlanGatewayAdapting&>(*connected_) : gateway_;
    RuntimePlanControlPlaneAdapting& controlPlane =
        connected_ ? static_cast<RuntimePlanControlPlaneAdapting&>(*connected_) : controlPlane_;
    executor_ = std::make_unique<RuntimePlanExecutor>(*journal_, *secrets_, *reuse_, *crashing_,
                                                      datastore_, gateway, controlPlane);
  }
  /// Scripted gateway and control plane that accept every activation, so deployments finish.
  void connectGateway() {
    connected_ = std::make_unique<test::ScriptedAdapters>();
    makeExecutor();
  }
  /// An agent restart: the journal opened again from its file, a new executor, launch
  /// reconciliation. The controller stays: its state is on disk and in the engine.
  void restart() {
    executor_.reset();
    journal_.reset();
    journal_ = std::make_unique<RuntimeStateJournal>(base_ / "runtime" / "journal.sqlite3");
    makeExecutor();
    executor_->reconcileAfterRestart();
  }

  // busybox-static on scratch: a project with no base image, serving "ok" on its port.
  void writeProject() {
    std::filesystem::copy_file("/bin/busybox", path("busybox"));
    write("Dockerfile",
          "FROM scratch\n"
          "COPY busybox /bin/busybox\n"
          "RUN [\"/bin/busybox\", \"--install\", \"-s\", \"/bin\"]\n"
          "RUN [\"/bin/busybox\", \"mkdir\", \"-p\", \"/www\"]\n"
          "RUN [\"/bin/busybox\", \"sh\", \"-c\", \"echo ok > /www/index.html\"]\n"
          "USER 10001:10001\n"
          "EXPOSE 3000\n"
          "CMD [\"/bin/httpd\", \"-f\", \"-p\", \"3000\", \"-h\", \"/www\"]\n");
  }

  /// The draft of the project for a new application and release.
  static corvel::RuntimePlanDraftV1 engineDraft() {
    corvel::RuntimePlanDraftV1 draft = corvel::test::validDraft();
    draft.identity.runtimeApplicationId = docker_test::uniqueName("app");
    draft.identity.localRecordId = "local-" + draft.identity.runtimeApplicationId;
    draft.identity.releaseId = docker_test::uniqueName("release");
    test::readyForEngine(draft);
    return draft;
  }

  /// The plan of the project for a new application and release.
  corvel::RuntimePlanV1 authoredPlan() { return authoredPlan(engineDraft()); }
  corvel::RuntimePlanV1 authoredPlan(const corvel::RuntimePlanDraftV1& draft) {
    const auto project = openProject();
    return test::authorWithCatalog(draft, catalog_, snapshotDirectory(), project.get());
  }
  /// The plan of the project as a new release of the application of `plan`.
  corvel::RuntimePlanV1 nextRelease(const corvel::RuntimePlanV1& plan) {
    corvel::RuntimePlanDraftV1 draft = engineDraft();
    draft.identity.runtimeApplicationId = plan.identity.runtimeApplicationId;
    draft.identity.localRecordId = plan.identity.localRecordId;
    draft.identity.controlPlaneAppId = plan.identity.controlPlaneAppId;
    return authoredPlan(draft);
  }

  /// The project prepared ahead of its deployment, for a new application and release; the
  /// prepared image is removed at the end of the test.
  corvel::RuntimePreparedArtifactV2 prepared() {
    BuildAdapterPreparedArtifactController controller(*build_);
    RuntimePreparedArtifactServiceV2 service(
        *journal_, controller,
        RuntimePlanAuthor(std::make_shared<const ProductionManagedFrameworkAdapter>(catalog_),
                          catalog_, snapshotDirectory()),
        [] { return std::chrono::system_clock::now(); });
    const auto& empty = corvel::BuildSecretEnvelopeV1::empty();
    const auto project = openProject();
    const corvel::RuntimePreparedArtifactV2 artifact = service.prepare(
        {.idempotencyKey = docker_test::uniqueName("prepare"),
         .draft = engineDraft(),
         .buildSecrets = {.count = 0,
                          .payloadBytes = empty.size(),
                          .namesSHA256 = corvel::BuildSecretEnvelopeV1::namesDigest({})}},
        project.get(), {});
    engine_->trackImage(preparedImage(artifact));
    return artifact;
  }
  static std::string preparedImage(const corvel::RuntimePreparedArtifactV2& artifact) {
    return runtimePlanObjectNames({.operationId = artifact.operationId,
                                   .idempotencyKey = artifact.preparedArtifactId,
                                   .plan = artifact.plan,
                                   .planHash = artifact.planHash,
                                   .generation = artifact.generation,
                                   .runtimeInstanceId = artifact.runtimeInstanceId})
        .artifactImage;
  }
  bool imageExists(const std::string& reference) {
    const auto result = engine_->docker().run(engine_->docker().dockerRequest(
        {"image", "inspect", "--format", "{{.Id}}", "--", reference}, std::chrono::seconds(30),
        DockerCommandRunner::kDefaultCaptureBytes));
    return result.status == 0;
  }

  /// Deploys `plan` under `key` with the folder; the error of the deploy call, if any.
  void deploy(const corvel::RuntimePlanV1& plan, const std::string& key) {
    test::DeployCall call = test::deployCall(plan, key);
    const auto project = openProject();
    executor_->deploy(call.request, project.get(), call.buildEnvelope.bytes(),
                      call.runtimeEnvelope.bytes());
  }

  /// The deployment of `key` as the journal holds it; its candidate is stopped and removed at
  /// the end of the test.
  RuntimeDeploymentExecutionRecord recorded(const std::string& key,
                                            const corvel::RuntimePlanV1& plan) {
    const auto list = journal_->listOperations({.limit = 10, .idempotencyFamily = key});
    EXPECT_EQ(list.operations.size(), 1u);
    const std::string operationId = list.operations.front().operationId;
    RuntimeDeploymentExecutionRecord record = journal_->deploymentExecutionRecord(operationId);
    contexts_.push_back(RuntimePlanExecutionContext{
        .operationId = operationId,
        .idempotencyKey = key,
        .plan = plan,
        .planHash = plan.planHash(),
        .generation = record.operation.generation.value_or(1),
        .runtimeInstanceId = record.release.runtimeInstanceId.value_or("runtime-" + operationId)});
    trackCandidate(contexts_.back());
    return record;
  }
  void TearDown() override {
    for (const RuntimePlanExecutionContext& context : contexts_) {
      // The engine is shared: the network inspection behind a cancellation can meet another
      // test's network as it is removed, so a refused cancellation is asked again.
      std::string failure;
      for (int attempt = 0; attempt < 3; ++attempt) {
        try {
          runtime_->requestCancellation(context);
          failure.clear();
          break;
        } catch (const std::exception& error) {
          failure = error.what();
        }
      }
      // Whatever is left is removed below with every tracked object.
      if (!failure.empty() && failure != kNetworkInspectionRace) {
        ADD_FAILURE() << "the candidate could not be stopped: " << failure;
      }
    }
    executor_.reset();
    journal_.reset();
    reuse_.reset();
    bed_.reset();
    engine_.reset();  // removes every tracked object
    if (!base_.empty()) DeployProjectTest::TearDown();
  }

  /// Every Docker object the candidate of `context` may be made of, for removal at the end.
  void trackCandidate(const RuntimePlanExecutionContext& context) {
    const RuntimePlanObjectNames names = runtimePlanObjectNames(context);
    for (const std::string* container :
         {&names.applicationContainer, &names.egressProxy, &names.ingressProxy}) {
      engine_->trackContainer(*container);
    }
    for (const std::string* network :
         {&names.applicationNetwork, &names.egressNetwork, &names.ingressNetwork}) {
      engine_->trackNetwork(*network);
    }
    engine_->trackVolume(names.secretsVolume);
    for (const std::string* image :
         {&names.artifactImage, &names.egressProxyImage, &names.ingressProxyImage}) {
      engine_->trackImage(*image);
    }
  }

  std::shared_ptr<const BuiltInManagedBuildCatalogProvider> catalog_;
  std::unique_ptr<docker_test::DockerTestEngine> engine_;
  std::unique_ptr<docker_test::ControllerTestBed> bed_;
  std::unique_ptr<DockerRuntimePlanBuildAdapter> build_;
  std::unique_ptr<ArtifactReuseRuntimePlanBuildAdapter> reuse_;
  std::unique_ptr<test::ScriptedAdapters> connected_;
  std::unique_ptr<DockerRuntimePlanRuntimeAdapter> runtime_;
  UnconnectedRuntimePlanDatastoreAdapter datastore_;
  UnconnectedRuntimePlanGatewayAdapter gateway_;
  UnconnectedRuntimePlanControlPlaneAdapter controlPlane_;
  std::unique_ptr<RuntimeStateJournal> journal_;
  std::unique_ptr<corvel::keychain::Keychain> keychain_;
  std::unique_ptr<RuntimeApplicationSecretStore> secrets_;
  std::unique_ptr<RuntimePlanExecutor> executor_;
  std::unique_ptr<CrashingRuntimeAdapter> crashing_;
  std::vector<RuntimePlanExecutionContext> contexts_;
};

TEST_F(EngineDeployment, DeploysASmallProjectUpToTheGatewayAndRestsThereHealthy) {
  // The engine is shared with other tests: a start whose network inspection meets another test's
  // network as it is removed fails, and the deployment is made again with a release of its own.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const corvel::RuntimePlanV1 plan = authoredPlan();
    const std::string key = "engine-deploy-" + std::to_string(attempt);
    bool raced = false;
    try {
      deploy(plan, key);
      ADD_FAILURE() << "the deployment went past the unconnected gateway";
    } catch (const RuntimePlanExecutorError& error) {
      EXPECT_EQ(error.errorCase(), RuntimePlanExecutorError::Case::integrationBlocked);
      EXPECT_EQ(error.detail(), "gateway.activateCandidate");
    } catch (const corvel::DomainError& error) {
      raced = retriesTheRace(error, attempt);
    }
    const auto record = recorded(key, plan);
    if (raced) continue;
    EXPECT_EQ(record.operation.state, corvel::RuntimeOperationStateV1::blocked);
    EXPECT_EQ(record.operation.checkpoint, "integration_blocked.gateway.activateCandidate");
    EXPECT_TRUE(record.release.candidateHealthy);
    EXPECT_EQ(record.release.inspection.status, corvel::RuntimeInspectionStatusV1::passed);
    ASSERT_TRUE(record.release.localURL);
    EXPECT_EQ(statusLineOf(*record.release.localURL), "HTTP/1.1 200 OK");
    return;
  }
}

TEST_F(EngineDeployment, ResumesAfterARestartBetweenADockerStepAndItsEvidence) {
  for (const char* requirement : {"startCandidate", "checkCandidateHealth"}) {
    SCOPED_TRACE(requirement);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      const corvel::RuntimePlanV1 plan = authoredPlan();
      const std::string key = std::string("engine-") + requirement + "-" + std::to_string(attempt);
      crashing_->crashAfter = requirement;
      bool raced = false;
      try {
        deploy(plan, key);
        ADD_FAILURE() << "the deployment was not cut short";
      } catch (const test::SimulatedCrash&) {
      } catch (const corvel::DomainError& error) {
        raced = retriesTheRace(error, attempt);
      }
      if (raced) {
        recorded(key, plan);
        continue;
      }
      restart();
      const auto record = recorded(key, plan);
      // The resumed start may meet the same race (see above); so may nothing else.
      if (record.operation.checkpoint == "failed.start_candidate" && attempt < kAttempts) {
        continue;
      }
      EXPECT_EQ(record.operation.checkpoint, "integration_blocked.gateway.activateCandidate");
      EXPECT_TRUE(record.release.candidateHealthy);
      ASSERT_TRUE(record.release.localURL);
      EXPECT_EQ(statusLineOf(*record.release.localURL), "HTTP/1.1 200 OK");
      break;
    }
  }
}

// An environment change of a served app: the active image runs again as a new release with the
// new value in its process environment; nothing is read from a folder and nothing is built.
TEST_F(EngineDeployment, AnEnvironmentChangeRedeploysTheActiveImageWithTheNewValue) {
  connectGateway();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const corvel::RuntimePlanV1 plan = authoredPlan();
    const std::string first = "first-" + std::to_string(attempt);
    const std::string change = "change-" + std::to_string(attempt);
    try {
      deploy(plan, first);
    } catch (const corvel::DomainError& error) {
      recorded(first, plan);
      if (retriesTheRace(error, attempt)) continue;
      return;
    }
    const RuntimeDeploymentExecutionRecord served = recorded(first, plan);
    ASSERT_TRUE(served.release.artifactReference);

    corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2 authoring;
    authoring.activeRuntimeApplicationId = plan.identity.runtimeApplicationId;
    authoring.replacementIdentity = plan.identity;
    authoring.replacementIdentity.releaseId = docker_test::uniqueName("release");
    authoring.replacementIdentity.controlPlaneCapsuleId = docker_test::uniqueName("capsule");
    authoring.runtimeSecretReferences = {
        {"GREETING", corvel::RuntimeSecretScopeV1::runtime, "environment-v1-engine"}};
    const auto authored = journal_->authorDatabaseReconfigurationPlanV2(authoring);
    RuntimePlanSecretValues values;
    values.emplace("GREETING", corvel::SecretBytes(std::string("hello-engine")));
    const auto runtime = corvel::RuntimeSecretEnvelopeV1::encode(values);
    corvel::RuntimeDeployPlanV2Request request;
    request.idempotencyKey = change;
    request.activationMode = corvel::RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact;
    request.plan = authored.plan;
    request.planHash = authored.planHash;
    request.buildSecrets = {0, corvel::BuildSecretEnvelopeV1::empty().size(),
                            corvel::BuildSecretEnvelopeV1::namesDigest({})};
    request.runtimeSecrets = corvel::secretTransferOf(runtime.metadata);
    RuntimeActiveArtifactRedeployer redeployer(*journal_, *secrets_, *executor_, *reuse_);
    try {
      redeployer.deploy(request, -1, values);
    } catch (const corvel::DomainError& error) {
      recorded(change, authored.plan.basePlan);
      if (retriesTheRace(error, attempt)) continue;
      return;
    }
    const RuntimeDeploymentExecutionRecord changed = recorded(change, authored.plan.basePlan);
    EXPECT_EQ(changed.operation.state, corvel::RuntimeOperationStateV1::succeeded);
    EXPECT_EQ(changed.release.artifactReference, served.release.artifactReference);
    EXPECT_EQ(changed.release.ociDigest, served.release.ociDigest);
    EXPECT_FALSE(reuse_->isGranted(authored.plan.basePlan.planHash()));
    // No image was built for the new release.
    EXPECT_THROW(engine_->run({"image", "inspect", "--",
                               runtimePlanObjectNames(contexts_.back()).artifactImage}),
                 std::exception);
    ASSERT_TRUE(changed.release.providerInstanceId && changed.release.localURL);
    EXPECT_EQ(statusLineOf(*changed.release.localURL), "HTTP/1.1 200 OK");
    // Every process of the container: the first may be an init in front of the wrapper.
    const std::string environment = engine_->run({"exec", *changed.release.providerInstanceId,
                                                  "sh", "-c", "cat /proc/[0-9]*/environ"});
    EXPECT_NE(environment.find("GREETING=hello-engine"), std::string::npos) << environment;
    // The new release owns what it runs, the image it shares with the first one included.
    const DockerDeploymentRecord record =
        bed_->controller().ownedRecord(*changed.release.providerInstanceId);
    EXPECT_NO_THROW(verifyRuntimeObjectOwnership(engine_->docker(), record, false));
    // A record of the same image under another digest is still refused.
    DockerDeploymentRecord other = record;
    other.ociDigest = "sha256:" + std::string(64, 'e');
    EXPECT_THROW(verifyRuntimeObjectOwnership(engine_->docker(), other, false),
                 corvel::DomainError);
    return;
  }
}

// A rollback brings the first release's own containers back, owned as they were, and stops the
// second release's.
TEST_F(EngineDeployment, ARollbackServesThePreviousReleaseAgain) {
  connectGateway();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const corvel::RuntimePlanV1 first = authoredPlan();
    const corvel::RuntimePlanV1 second = nextRelease(first);
    const std::string suffix = "-" + std::to_string(attempt);
    bool raced = false;
    try {
      deploy(first, "rollback-first" + suffix);
      recorded("rollback-first" + suffix, first);
      deploy(second, "rollback-second" + suffix);
    } catch (const corvel::DomainError& error) {
      raced = retriesTheRace(error, attempt);
    }
    const RuntimeDeploymentExecutionRecord replaced =
        recorded("rollback-second" + suffix, second);
    if (raced) continue;
    ASSERT_EQ(replaced.operation.state, corvel::RuntimeOperationStateV1::succeeded);
    const RuntimeDeploymentExecutionRecord target =
        journal_->deploymentExecutionRecord(contexts_.front().operationId);
    ASSERT_TRUE(target.release.localURL);
    EXPECT_EQ(statusLineOf(*target.release.localURL), "");  // stopped once replaced

    const std::string key = "rollback" + suffix;
    const auto& application = first.identity.runtimeApplicationId;
    const corvel::RuntimeOperationStatusV1 rolledBack = executor_->rollback(
        {.idempotencyKey = key,
         .requestHash = corvel::RuntimeRollbackApplicationRequestV1::makeRequestHash(
             key, application, target.release.releaseId),
         .runtimeApplicationId = application,
         .targetReleaseId = target.release.releaseId});
    EXPECT_EQ(rolledBack.state, corvel::RuntimeOperationStateV1::succeeded)
        << rolledBack.checkpoint;
    EXPECT_EQ(rolledBack.releaseId, target.release.releaseId);
    EXPECT_EQ(statusLineOf(*target.release.localURL), "HTTP/1.1 200 OK");
    ASSERT_TRUE(replaced.release.localURL);
    EXPECT_EQ(statusLineOf(*replaced.release.localURL), "");
    return;
  }
}

TEST_F(EngineDeployment, APreparedPlanWithoutDatabasesIsDeployedAndItsPreparedImageRemoved) {
  // The gateway and the backend record are not connected in this build: stand-ins accept them.
  test::ScriptedAdapters integrations;
  RuntimePlanExecutor executor(*journal_, *secrets_, *build_, *runtime_, datastore_, integrations,
                               integrations);
  DockerPreparedArtifactImageRemover images(bed_->controller());
  RuntimePlanV2WithoutDatabasesDeployer deployer(*journal_, executor, images);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const corvel::RuntimePreparedArtifactV2 artifact = prepared();
    ASSERT_TRUE(imageExists(preparedImage(artifact)));
    const corvel::RuntimePlanV2 plan{.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
                                     .basePlan = artifact.plan,
                                     .databaseAttachments = {}};
    const std::string key = "engine-v2-" + std::to_string(attempt);
    test::DeployCall call = test::deployCall(artifact.plan, key);
    const corvel::RuntimeDeployPlanV2Request request{
        .idempotencyKey = key,
        .activationMode = corvel::RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact,
        .plan = plan,
        .planHash = plan.planHash(),
        .buildSecrets = call.request.buildSecrets,
        .runtimeSecrets = call.request.runtimeSecrets,
        .preparedArtifactId = artifact.preparedArtifactId};
    std::optional<corvel::RuntimeDeployPlanV2Result> result;
    bool raced = false;
    try {
      const auto project = openProject();
      result = deployer.deploy(request, project.get(), call.buildEnvelope.bytes(),
                               call.runtimeEnvelope.bytes());
    } catch (const corvel::DomainError& error) {
      raced = retriesTheRace(error, attempt);
    }
    const auto record = recorded(key, artifact.plan);
    if (raced) continue;
    ASSERT_TRUE(result);
    EXPECT_NO_THROW(result->validate(plan));
    EXPECT_EQ(record.operation.state, corvel::RuntimeOperationStateV1::succeeded);
    EXPECT_EQ(statusLineOf(result->base.localURL), "HTTP/1.1 200 OK");
    // The release runs its own image; the prepared one is gone, and the artifact consumed.
    EXPECT_TRUE(imageExists(runtimePlanObjectNames(contexts_.back()).artifactImage));
    EXPECT_FALSE(imageExists(preparedImage(artifact)));
    EXPECT_TRUE(journal_->preparedArtifactV2(artifact.preparedArtifactId)->consumedAt);

    // A prepared image that a container uses stays, and that is no failure.
    const corvel::RuntimePreparedArtifactV2 used = prepared();
    engine_->createContainer(docker_test::uniqueName("uses-prepared"), preparedImage(used));
    EXPECT_NO_THROW(images.removePreparedArtifactImage(used));
    EXPECT_TRUE(imageExists(preparedImage(used)));
    // One already gone is no failure either.
    EXPECT_NO_THROW(images.removePreparedArtifactImage(artifact));
    return;
  }
}

}  // namespace
}  // namespace tavrin
