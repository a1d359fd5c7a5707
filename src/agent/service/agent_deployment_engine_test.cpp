// A deployment through the plan executor that the agent's service object composes, on a real
// Docker engine and against devcloud: the project is built, inspected, started and found
// healthy, and the deployment rests at gateway activation, its acknowledgement pending: the
// agent's gateway child runs only from the signed application, which a test program is not.
// With a stand-in gateway supervisor the same deployment goes on and registers its capsule,
// runtime instance, inspection and runtime state with devcloud. Needs TAVRIN_TEST_DOCKER_HOST,
// TAVRIN_TEST_MANAGED_BUILD_CATALOG (scripts/test sets both) and a devcloud of this build;
// skipped otherwise.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/control_plane/control_plane_adapter.h"
#include "agent/control_plane/journal_gateway_adapter.h"
#include "agent/control_plane/publication_adapter.h"
#include "agent/databases/application_deletion_fencer.h"
#include "agent/deploy/deploy_test_support.h"
#include "agent/deploy/runtime_plan_author.h"
#include "agent/device/device_keys.h"
#include "agent/device/device_session_manager.h"
#include "agent/device/session_credentials.h"
#include "agent/docker/docker_engine_test_support.h"
#include "agent/executor/active_artifact_redeployer.h"
#include "agent/executor/executor_test_support.h"
#include "agent/executor/prepared_artifact_service.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/runtime_plan_v2_without_databases.h"
#include "agent/executor/unconnected_adapters.h"
#include "agent/host/environment_test_support.h"
#include "agent/journal/journal_open.h"
#include "agent/release/docker_runtime_plan_adapters.h"
#include "agent/release/release_objects.h"
#include "agent/service/agent_service.h"
#include "devcloud/testing/devcloud_process.h"
#include "platform/keychain/keychain.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/build_identity.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using corvel::Json;
using corvel::devcloud::testing::DevcloudProcess;

// SetUp reads this variable twice over: unset or empty skips the test, and otherwise the file it
// names is both parsed into catalog_ for authoring plans and copied into the service's config
// directory, so both sides work from the same list of base images.
constexpr const char* kCatalogVariable = "TAVRIN_TEST_MANAGED_BUILD_CATALOG";
// Bounds the tries, counting from 1. A race on attempts 1 to 3 leads to another round; on attempt
// 4 the test `attempt < kAttempts` is false, so the same error is reported as a failure and the
// loop ends.
constexpr int kAttempts = 4;
using test::kNetworkInspectionRace;

// A gateway supervisor that takes every binding list and reports it served.
class AcceptingSupervisor final : public AgentOwnedGatewaySupervising {
 public:
  // Each call replaces the stored list instead of adding to it, so `bindings` holds the latest
  // request alone. The reply is built from the request: one binding gives a bindingCount of 1, and
  // the connected flag is set with no connection behind it.
  corvel::RuntimeGatewayStatus startGateway(
      const corvel::RuntimeStartGatewayRequest& request) override {
    std::lock_guard lock(mutex_);
    bindings = request.bindings;
    return {.running = true,
            .remoteConnected = true,
            .bindingCount = static_cast<std::int64_t>(request.bindings.size()),
            .activeBindingIdentities = {}};
  }
  // Nothing was started, so nothing is stopped, and the stored bindings stay readable afterwards.
  void stop() override {}
  std::mutex mutex_;
  std::vector<corvel::RuntimeGatewayBinding> bindings;
};

// Each test gets its own service, engine helper, user directories and application id, while one
// devcloud process serves the whole suite. SetUp builds the environment before the service and
// enrols a device through that service. Each deployment attempt with a recorded operation then
// goes through track(), and TearDown uses what was tracked to cancel candidates and remove their
// Docker objects, so a new test that deploys by itself has to call track() too.
class ComposedDeploymentTest : public deploy_test::DeployProjectTest {
 protected:
  // Without a Docker host or an available devcloud the pointer stays null, which SetUp turns into
  // a skip for each test. The check for an existing process keeps a second call from leaking the
  // first.
  static void SetUpTestSuite() {
    if (docker_test::testEngineHost() && DevcloudProcess::available() && !devcloud_) {
      devcloud_ = new DevcloudProcess();
    }
  }
  // Deleting null is harmless, so this also fits a suite that was skipped. Clearing the pointer
  // lets SetUpTestSuite start a new process if the suite is run again in the same program.
  static void TearDownTestSuite() {
    delete devcloud_;
    devcloud_ = nullptr;
  }

  // The order matters. All skip checks come before the base fixture is set up, so a skipped test
  // leaves no directories. The three environment variables are in place before the service is
  // constructed, and the account comes last because enrolment goes through that service.
  // GoogleTest calls TearDown even after a skip here, so TearDown has to cope with members that
  // were not filled yet.
  void SetUp() override {
    TAVRIN_REQUIRE_TEST_DOCKER_ENGINE();
    const char* catalog = std::getenv(kCatalogVariable);
    if (catalog == nullptr || catalog[0] == '\0') {
      GTEST_SKIP() << kCatalogVariable << " is unset: no local base images to build on.";
    }
    // Only a local socket will do, because the service's engine is reached through a symlink to a
    // path; a tcp host has no path to link to.
    const std::string host = *docker_test::testEngineHost();
    if (!host.starts_with("unix://")) GTEST_SKIP() << "the test engine is not a local socket";
    if (!devcloud_) GTEST_SKIP() << "this build has no devcloud test authority";
    try {
      // Called only to see whether it throws; the resolved client is discarded. Failing to find
      // one becomes a skip and not an error in the middle of a deployment.
      static_cast<void>(DockerExecutableResolver().resolve());
    } catch (const std::exception&) {
      GTEST_SKIP() << "no trusted Docker client on this computer";
    }
    DeployProjectTest::SetUp();
    catalog_ = std::make_shared<const BuiltInManagedBuildCatalogProvider>(
        BuiltInManagedBuildCatalogProvider::forFile(catalog));

    // The agent's user directories: its engine is the socket in its runtime directory, its
    // catalog the one the test engine's base images are listed in.
    const fs::path user = base_ / "user";
    // create_directories makes missing parents as well, so "config/tavrin" also creates "config",
    // which XDG_CONFIG_HOME points at below.
    for (const char* name : {"data", "run", "config/tavrin"}) fs::create_directories(user / name);
    // Replaces the mode the umask gave with 0700, the mode the XDG specification asks of a runtime
    // directory.
    fs::permissions(user / "run", fs::perms::owner_all);
    fs::create_symlink(host.substr(7), user / "run" / "docker.sock");
    fs::copy_file(catalog, user / "config" / "tavrin" / "managed-build-catalog.json");
    // The override lasts as long as the object, so it is kept in variables_ until TearDown clears
    // it, after the service is gone.
    variables_.push_back(
        std::make_unique<ScopedEnvironmentVariable>("XDG_DATA_HOME", (user / "data").string()));
    variables_.push_back(
        std::make_unique<ScopedEnvironmentVariable>("XDG_RUNTIME_DIR", (user / "run").string()));
    variables_.push_back(
        std::make_unique<ScopedEnvironmentVariable>("XDG_CONFIG_HOME", (user / "config").string()));

    engine_ = std::make_unique<docker_test::DockerTestEngine>();
    writeProject();
    service_ = std::make_unique<RuntimeAgentService>();
    // The devcloud process is shared by the suite, so faults set in it earlier are dropped before
    // this test makes its account.
    devcloud_->hook("DELETE", "faults");
    prepareAccount();
  }

  // Works backwards through SetUp. Cancelling needs the service's controller, so it comes before
  // the service is reset; the engine helper follows, and the environment is restored only when
  // neither exists any longer. After a skip, service_ is null and base_ may still be empty, and
  // each case is checked so that the base fixture is torn down only if it was set up.
  void TearDown() override {
    if (service_ && service_->controllerResult().succeeded()) {
      DockerRuntimePlanRuntimeAdapter runtime(*service_->controllerResult().value());
      for (const RuntimePlanExecutionContext& context : contexts_) {
        // A cancellation may meet another test's network removal on the shared engine: asked
        // again, and whatever is left is removed with every tracked object below.
        for (int attempt = 0; attempt < 3; ++attempt) {
          // Success leaves the retry loop. After a third exception the loop goes on to the next
          // context without failing the test.
          try {
            runtime.requestCancellation(context);
            break;
          } catch (const std::exception&) {
          }
        }
      }
    }
    service_.reset();
    engine_.reset();
    variables_.clear();
    if (!base_.empty()) DeployProjectTest::TearDown();
  }

  // busybox-static on scratch: a project with no base image, serving "ok" on its port.
  void writeProject() {
    // Docker's COPY reads only from the build context, so the binary has to lie inside the
    // project. copy_file throws if the computer has no /bin/busybox, which ends SetUp with an
    // error.
    fs::copy_file("/bin/busybox", path("busybox"));
    // The RUN lines use the exec form because a scratch image has no shell. The first one installs
    // links in /bin, which is where /bin/httpd in CMD comes from. The page is written before USER,
    // while the build still runs as root, and -f keeps httpd in the foreground so that the
    // container does not exit at once.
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

  // A user of devcloud, the agent's device enrolled for them through its own session manager,
  // and an application registered for that device.
  void prepareAccount() {
    // Each step feeds the next: the user's token authorises the enrolment intent, the intent's
    // token enrols the device, and the resulting device id places the application. A failed ASSERT
    // returns from this helper only, but as it is the last call in SetUp and the failure is fatal,
    // GoogleTest does not run the test body.
    const Json made = devcloud_->hook("POST", "users", Json::object());
    orgId_ = made["org"]["id"];
    const std::string userId = made["user"]["id"];
    const std::string bearer =
        "Authorization: Bearer " + made["tokens"]["access_token"].get<std::string>();
    const auto intent =
        devcloud_->call("POST", "personal-cloud/devices/enroll-intent",
                        Json{{"org_id", orgId_}, {"device_name", "Studio Mac"}}, {bearer});
    ASSERT_EQ(intent.status, 201) << intent.body;
    corvel::RuntimeDeviceEnrollmentRequest request;
    request.backendBaseURL = devcloud_->backendUrl() + "/api/v1/";
    request.enrollmentToken = corvel::SecretString(intent.json()["token"].get<std::string>());
    request.deviceName = "Studio Mac";
    request.expectedOwnerUserId = userId;
    const auto& sessions = service_->sessionManager().value();
    sessions->enroll(request);
    // Readable only after enroll() has returned, since the snapshot is dereferenced without a
    // check.
    deviceId_ = sessions->credentialSnapshot()->deviceId;
    const auto app = devcloud_->call("POST", "personal-cloud/apps",
                                     Json{{"app_id", appId_},
                                          {"org_id", orgId_},
                                          {"placement_device_id", deviceId_},
                                          {"name", "Engine Shop"},
                                          {"sharing_contract_version", 2}},
                                     {bearer});
    ASSERT_EQ(app.status, 201) << app.body;
    // Empties the request log, so that loggedRequests() shows what the deployment sent and not the
    // calls made here. The first test compares the log with an empty array and would fail without
    // this.
    devcloud_->hook("DELETE", "requests");
  }

  // The project's plan for a new application and release of the account.
  corvel::RuntimePlanV1 authoredPlan() {
    // The opened project is held in a local so that the raw pointer stays valid during authoring.
    // Each call authors from a new draft, so two calls give two different applications and
    // releases.
    const auto project = openProject();
    return test::authorWithCatalog(engineDraft(), catalog_, snapshotDirectory(), project.get());
  }
  // Starts from the shared valid draft and replaces its identity. Application and release names
  // are new on each call, so a retry does not meet objects of the attempt before, while appId_
  // stays the one registered in prepareAccount(). Derived ids follow their source: release
  // "release-x" gives capsule "cap-release-x".
  corvel::RuntimePlanDraftV1 engineDraft() {
    corvel::RuntimePlanDraftV1 draft = corvel::test::validDraft();
    draft.workspaceId = orgId_;
    draft.identity.runtimeApplicationId = docker_test::uniqueName("app");
    draft.identity.localRecordId = "local-" + draft.identity.runtimeApplicationId;
    draft.identity.releaseId = docker_test::uniqueName("release");
    draft.identity.controlPlaneAppId = appId_;
    draft.identity.controlPlaneCapsuleId = "cap-" + draft.identity.releaseId;
    test::readyForEngine(draft);
    return draft;
  }

  // Deploys a new release through `executor` until no engine race cut it short; the deployment
  // as the journal holds it then. `expectPending`: it must rest at gateway activation with its
  // acknowledgement pending, else it must succeed.
  RuntimeDeploymentExecutionRecord deploy(RuntimePlanExecutor& executor, bool expectPending) {
    RuntimeStateJournal& journal = *service_->journalResult().value();
    // One round is one complete deployment with its own plan and key. A round that raced is still
    // looked up in the journal and tracked before the next begins, so its leftovers are removed
    // too.
    for (int attempt = 1;; ++attempt) {
      const corvel::RuntimePlanV1 plan = authoredPlan();
      // Serves twice: as the call's idempotency key and, below, as the filter that finds its
      // operation in the journal. Being unique, it should match exactly one.
      const std::string key = docker_test::uniqueName("deploy");
      test::DeployCall call = test::deployCall(plan, key);
      bool raced = false;
      try {
        const auto project = openProject();
        executor.deploy(call.request, project.get(), call.buildEnvelope.bytes(),
                        call.runtimeEnvelope.bytes());
        // Reached when deploy() returned normally. The check does not abort, so the operation is
        // still looked up and tracked for removal.
        EXPECT_FALSE(expectPending) << "the deployment went past gateway activation";
      } catch (const RuntimePlanExecutorError& error) {
        EXPECT_TRUE(expectPending) << error.what();
        EXPECT_EQ(error.errorCase(),
                  RuntimePlanExecutorError::Case::activationAcknowledgementPending);
      } catch (const corvel::DomainError& error) {
        raced = error.message() == kNetworkInspectionRace && attempt < kAttempts;
        if (!raced) ADD_FAILURE() << "the deployment failed: " << error.message();
      }
      const auto operations = journal.listOperations({.limit = 10, .idempotencyFamily = key});
      // Guards front() below. An empty record is returned, on which the caller's own checks then
      // run.
      if (operations.operations.size() != 1) {
        ADD_FAILURE() << "no deployment recorded";
        return {};
      }
      const std::string operationId = operations.operations.front().operationId;
      RuntimeDeploymentExecutionRecord record = journal.deploymentExecutionRecord(operationId);
      // A deployment that stopped early may have no generation or instance id in the journal, so
      // both have fallbacks: operation "op-7" is tracked with generation 1 and instance
      // "runtime-op-7".
      track({.operationId = operationId,
             .idempotencyKey = key,
             .plan = plan,
             .planHash = plan.planHash(),
             .generation = record.operation.generation.value_or(1),
             .runtimeInstanceId =
                 record.release.runtimeInstanceId.value_or("runtime-" + operationId)});
      if (!raced) return record;
    }
  }

  // Every Docker object the candidate of `context` may be made of, for removal at the end.
  void track(const RuntimePlanExecutionContext& context) {
    contexts_.push_back(context);
    // The names are computed from the context and not asked of the engine, so they may include
    // objects that an interrupted deployment did not create.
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

  static Json loggedRequests() { return devcloud_->hook("GET", "requests")["requests"]; }
  // Keeps order and repeats. Starting from an array matters: with no requests the result equals
  // Json::array(), which a default null value would not.
  static Json loggedRoutes() {
    Json routes = Json::array();
    for (const Json& request : loggedRequests()) routes.push_back(request["route"]);
    return routes;
  }

  static inline DevcloudProcess* devcloud_ = nullptr;
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> variables_;
  std::shared_ptr<const BuiltInManagedBuildCatalogProvider> catalog_;
  std::unique_ptr<docker_test::DockerTestEngine> engine_;
  std::unique_ptr<RuntimeAgentService> service_;
  // Holds raced attempts as well, in the order tracked, so back() belongs to the latest one.
  std::vector<RuntimePlanExecutionContext> contexts_;
  // GoogleTest makes a new fixture object for each test, so each gets its own id in the shared
  // devcloud.
  const std::string appId_ = "app-" + corvel::randomUUID(corvel::LetterCase::lower);
  std::string orgId_;
  std::string deviceId_;
};

TEST_F(ComposedDeploymentTest, TheAgentsExecutorDeploysUpToGatewayActivationAndRestsThere) {
  ASSERT_TRUE(service_->executorResult().succeeded())
      << describeError(service_->constructionError(RuntimeAgentSubsystem::executor));
  // Environment changes of apps without databases deploy through the same executor.
  EXPECT_TRUE(service_->activeArtifactRedeployerResult().succeeded());
  const RuntimeDeploymentExecutionRecord record =
      deploy(*service_->executorResult().value(), /*expectPending=*/true);
  // The operation is still running and not failed: the candidate is healthy and has a local URL,
  // and only the gateway step is outstanding.
  EXPECT_EQ(record.operation.state, corvel::RuntimeOperationStateV1::running);
  EXPECT_EQ(record.operation.checkpoint, "activation_started");
  EXPECT_TRUE(record.release.candidateHealthy);
  EXPECT_FALSE(record.release.gatewayActivated);
  EXPECT_EQ(record.release.inspection.status, corvel::RuntimeInspectionStatusV1::passed);
  EXPECT_TRUE(record.release.localURL);
  // The backend hears of a release only once the gateway serves it.
  EXPECT_EQ(loggedRoutes(), Json::array());
}

TEST_F(ComposedDeploymentTest, APreparedPlanWithoutDatabasesGoesTheSameWayThroughTheAgentsParts) {
  ASSERT_TRUE(service_->preparedArtifactServiceResult().succeeded())
      << describeError(service_->constructionError(RuntimeAgentSubsystem::preparedArtifactService));
  ASSERT_TRUE(service_->planV2WithoutDatabasesResult().succeeded())
      << describeError(service_->planV2WithoutDatabasesResult().error());
  RuntimeStateJournal& journal = *service_->journalResult().value();
  for (int attempt = 1;; ++attempt) {
    // No build secrets still means an envelope: the count is 0, but payloadBytes is the size of
    // the empty envelope and the digest is that of an empty list of names.
    const auto& empty = corvel::BuildSecretEnvelopeV1::empty();
    corvel::RuntimePreparedArtifactV2 artifact;
    {
      // The block closes the project after preparation; the deployment below opens its own.
      const auto project = openProject();
      artifact = service_->preparedArtifactServiceResult().value()->prepare(
          {.idempotencyKey = docker_test::uniqueName("prepare"),
           .draft = engineDraft(),
           .buildSecrets = {.count = 0,
                            .payloadBytes = empty.size(),
                            .namesSHA256 = corvel::BuildSecretEnvelopeV1::namesDigest({})}},
          project.get(), {});
    }
    // Tracked before deploying, so the prepared objects are removed even if the ASSERT on the
    // journal below ends the test.
    track({.operationId = artifact.operationId,
           .idempotencyKey = artifact.preparedArtifactId,
           .plan = artifact.plan,
           .planHash = artifact.planHash,
           .generation = artifact.generation,
           .runtimeInstanceId = artifact.runtimeInstanceId});
    const corvel::RuntimePlanV2 plan{.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
                                     .basePlan = artifact.plan,
                                     .databaseAttachments = {}};
    // The v2 request carries the hash of the wrapping plan, while track() is given the hash of the
    // base plan inside the artifact; the two must not be swapped.
    const std::string key = docker_test::uniqueName("deploy-v2");
    // Built for its envelopes and their descriptions only. Its request is not sent; the v2 request
    // below copies the secrets fields from it.
    test::DeployCall call = test::deployCall(artifact.plan, key);
    bool raced = false;
    try {
      const auto project = openProject();
      service_->planV2WithoutDatabasesResult().value()->deploy(
          {.idempotencyKey = key,
           .activationMode = corvel::RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact,
           .plan = plan,
           .planHash = plan.planHash(),
           .buildSecrets = call.request.buildSecrets,
           .runtimeSecrets = call.request.runtimeSecrets,
           .preparedArtifactId = artifact.preparedArtifactId},
          project.get(), call.buildEnvelope.bytes(), call.runtimeEnvelope.bytes());
      ADD_FAILURE() << "the deployment went past gateway activation";
    } catch (const RuntimePlanExecutorError& error) {
      EXPECT_EQ(error.errorCase(), RuntimePlanExecutorError::Case::activationAcknowledgementPending)
          << error.what();
    } catch (const corvel::DomainError& error) {
      raced = error.message() == kNetworkInspectionRace && attempt < kAttempts;
      if (!raced) ADD_FAILURE() << "the deployment failed: " << error.message();
    }
    const auto operations = journal.listOperations({.limit = 10, .idempotencyFamily = key});
    ASSERT_EQ(operations.operations.size(), 1u);
    const std::string operationId = operations.operations.front().operationId;
    const auto record = journal.deploymentExecutionRecord(operationId);
    // Tracked a second time because the deployment has its own operation id, and object names are
    // derived from the context.
    track({.operationId = operationId,
           .idempotencyKey = key,
           .plan = artifact.plan,
           .planHash = artifact.planHash,
           .generation = record.operation.generation.value_or(1),
           .runtimeInstanceId = record.release.runtimeInstanceId.value_or("runtime-" + operationId)});
    // A raced round is not judged; the next one prepares a new artifact and deploys under a new
    // key.
    if (raced) continue;
    // The base plan ran through the agent's executor up to the gateway, healthy; the artifact
    // is consumed only by a deployment that succeeded.
    EXPECT_EQ(record.operation.checkpoint, "activation_started");
    EXPECT_TRUE(record.release.candidateHealthy);
    EXPECT_FALSE(journal.preparedArtifactV2(artifact.preparedArtifactId)->consumedAt);
    return;
  }
}

TEST_F(ComposedDeploymentTest, WithAGatewayInPlaceTheSameDeploymentIsRegisteredWithTheBackend) {
  // The agent's journal, controller and session, with a stand-in for the gateway child.
  RuntimeStateJournal& journal = *service_->journalResult().value();
  DockerRuntimeController& controller = *service_->controllerResult().value();
  const RuntimeAgentKeychainNames& names = service_->keychainNames();
  // Opens the user's agent keychain with the item names the service reports, so the adapters below
  // can use the session that SetUp enrolled.
  auto keychain = std::make_shared<corvel::keychain::FileKeychain>(
      corvel::keychain::userKeychainDirectory(corvel::keychain::kRuntimeAgentKeychainNamespace));
  auto credentials = std::make_shared<RuntimeAgentSessionCredentialStore>(
      std::make_shared<KeychainRuntimeSecureCredentialItemStore>(keychain, names.sessionService,
                                                                 names.sessionAccount));
  // The test keeps its own reference, so it can read the bindings after the gateway adapter has
  // been given the supervisor.
  auto supervisor = std::make_shared<AcceptingSupervisor>();
  JournalRuntimePlanGatewayAdapter gateway(
      journal, supervisor, credentials, "wss://127.0.0.1:8443/internal/corvellink/tunnel",
      std::make_shared<URLSessionRuntimePlanPublicationAdapter>(journal, credentials));
  URLSessionRuntimePlanControlPlaneAdapter controlPlane(
      journal, credentials,
      std::make_shared<URLSessionRuntimeSigningKeysetLoader>(
          nullptr, corvel::TavrinBuildIdentity::agentRootPublicKey(),
          std::make_shared<KeychainRuntimeSigningKeysetTrustStore>(
              keychain, names.signingKeysetService, names.signingKeysetAccount)));
  DockerRuntimePlanBuildAdapter build(controller);
  DockerRuntimePlanRuntimeAdapter runtime(controller);
  UnconnectedRuntimePlanDatastoreAdapter datastore;
  // Declared after the adapters it is given, so it is destroyed before them.
  RuntimePlanExecutor executor(journal, *service_->applicationSecretStore().value(), build, runtime,
                               datastore, gateway, controlPlane);

  const RuntimeDeploymentExecutionRecord record = deploy(executor, /*expectPending=*/false);
  EXPECT_EQ(record.operation.state, corvel::RuntimeOperationStateV1::succeeded)
      << record.operation.checkpoint;
  EXPECT_TRUE(record.release.controlPlaneRecorded);
  ASSERT_EQ(supervisor->bindings.size(), 1u);
  EXPECT_EQ(supervisor->bindings[0].loopbackURL, record.release.localURL);

  // The capsule, the runtime instance, its inspection and the runtime state, each accepted.
  std::map<std::string, long> statusByRoute;
  // A later request to the same route overwrites the earlier status: 503 followed by 201 leaves
  // 201, so the final answer is what counts.
  for (const Json& request : loggedRequests()) statusByRoute[request["route"]] = request["status"];
  for (const char* route : {"/api/v1/personal-cloud/devices/apps/{app_id}/capsules",
                            "/api/v1/personal-cloud/devices/runtime-instances",
                            "/api/v1/personal-cloud/devices/runtime-instances/"
                            "{runtime_instance_id}/inspection",
                            "/api/v1/personal-cloud/devices/apps/{app_id}/runtime-state"}) {
    SCOPED_TRACE(route);
    // Must come before the lookup below: operator[] would insert a missing route with status 0,
    // which is less than 300 and would pass.
    ASSERT_TRUE(statusByRoute.contains(route)) << loggedRoutes().dump();
    EXPECT_LT(statusByRoute[route], 300);
  }

  // Deleting the application through the agent's deletion fencer removes what the executor made
  // and retires it in the journal.
  const auto& fencer = service_->databaseApplicationDeletionFencerResult();
  ASSERT_TRUE(fencer.succeeded()) << describeError(
      service_->constructionError(RuntimeAgentSubsystem::databaseApplicationDeletionFencer));
  ASSERT_TRUE(record.release.providerInstanceId);
  const std::string provider = *record.release.providerInstanceId;
  const auto deleted =
      fencer.value()->deleteApplicationV2({record.release.runtimeApplicationId, provider});
  EXPECT_EQ(deleted.disposition, corvel::RuntimeApplicationDeletionDispositionV2::deleted);
  EXPECT_EQ(deleted.deletedProviderInstanceIds, std::vector<std::string>{provider});
  // deploy() tracks an attempt just before returning its record, so the last context is the one
  // that succeeded.
  const RuntimePlanObjectNames objects = runtimePlanObjectNames(contexts_.back());
  for (const std::string* container :
       {&objects.applicationContainer, &objects.egressProxy, &objects.ingressProxy}) {
    EXPECT_FALSE(engine_->exists("container", *container)) << *container;
  }
  EXPECT_TRUE(
      controller.applicationDeletionDeployments(record.release.runtimeApplicationId, {provider})
          .items.empty());
  // No candidate for recovery means the journal does not hold the deletion as one still to be
  // finished.
  EXPECT_TRUE(journal.directApplicationDeletionRecoveryCandidatesV2().empty());
}

}  // namespace
}  // namespace tavrin
