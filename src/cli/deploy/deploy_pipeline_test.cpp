// The deploy from its settings to its result against the test agent and a real devcloud: the app
// record, the deployment call, publication, the unchanged re-deploy, the address pre-flight, and
// the rules that turn a failed deployment into the error the user sees.
#include "cli/deploy/deploy_pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>

#include "cli/clikit/catalogue.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/testing/cli_test_support.h"
#include "devcloud/testing/devcloud_process.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::devcloud::testing::DevcloudProcess;
using testing::TestAgent;
using Phase = TavrinCLIDeploymentPhase;

// Selectors that tests count or that are handled by name. The argument order gives the descriptor
// order the handlers rely on: the directory at 0, build secrets at 1 and, for a deployment,
// runtime secrets at 2.
constexpr std::string_view kDeploy =
    "deployRuntimePlanV2:directory:buildSecrets:runtimeSecrets:withReply:";
constexpr std::string_view kReserve = "reserveRuntimeApplicationV2:withReply:";
constexpr std::string_view kPrepare = "prepareRuntimeArtifactV2:directory:buildSecrets:withReply:";

// Reads until the writer closes its end. A read error ends the loop in the same way as end of
// file, so the caller gets whatever arrived before it.
std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

corvel::Timestamp now() {
  // Drops the fraction of a second, so 12:00:05.9 becomes 12:00:05 in the records the test agent
  // sends.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Standard output into a string while it lives: publication writes its events there.
class CapturedOutput {
 public:
  // The text_ member is declared first and so is already built when its buffer is handed to
  // std::cout; swapping the two members would use it too early.
  CapturedOutput() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  // Puts the old buffer back before text_ is destroyed; otherwise std::cout would keep writing
  // into a dead buffer.
  ~CapturedOutput() { std::cout.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

// "event phase" of each stream-json line.
std::vector<std::string> events(const std::string& lines) {
  std::vector<std::string> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    // Each line has to be an event with both keys, so a caller must cut off a closing result
    // envelope first, as the program test does.
    const Json event = Json::parse(line);
    out.push_back(event["event"].get<std::string>() + " " + event["phase"].get<std::string>());
  }
  return out;
}

// Runs the real pipeline with a scripted agent on one side and a devcloud process on the other.
// SetUp creates a user, enrols a device and serves a ready profile; tests then steer the agent
// through the members at the end: deploymentError_ makes the deployment fail, tamper_ alters its
// reply, attested_ controls the edge and preparedCapsule_ the plan. A successful deployment fills
// listed_, which is how the next deploy finds a current release.
class DeployAgainstDevcloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, but GoogleTest still runs TearDown, so stop() is then
    // called on an agent that was not started.
    if (!DevcloudProcess::available()) GTEST_SKIP() << "this build cannot run devcloud";
    home_.apply();
    agent_.start();
    devcloud_ = std::make_unique<DevcloudProcess>();
    const Json user = devcloud_->hook("POST", "users");
    bearer_ = "Authorization: Bearer " + user["tokens"]["access_token"].get<std::string>();
    orgId_ = user["org"]["id"];
    // Must come before the profile is filled in, which needs the device id this sets.
    enrollDevice(user["tokens"]["access_token"].get<std::string>());
    profile_ = testing::ReadyProfile::make(devcloud_->backendUrl(), user["tokens"]["access_token"]);
    // Token and session are given the same workspace and device, matching what devcloud has on
    // record for the enrolled device.
    profile_.token.orgId = orgId_;
    profile_.session.orgId = orgId_;
    profile_.token.deviceId = deviceId_;
    profile_.session.deviceId = deviceId_;
    profile_.capabilities.runtimePlanDeploymentAvailable = true;
    profile_.serve(agent_);
    backend_ = std::make_unique<BackendCLIClient>(profile_.token);
    // A random UUID cut to its first 8 characters, giving ids such as "app-1a2b3c4d".
    appId_ = "app-" + corvel::randomUUID(corvel::LetterCase::lower).substr(0, 8);
    serveAgent();

    settings_.projectURL = folder_.path();
    settings_.operationId = "deploy-" + std::string(40, 'a');
    settings_.appName = "Notes";
  }
  void TearDown() override { agent_.stop(); }

  void enrollDevice(const std::string& accessToken) {
    // The session token is kept along with the device id because registering a capsule in
    // deployed() has to present both.
    const Json registered = testing::registerDevcloudDevice(*devcloud_, accessToken, orgId_);
    deviceId_ = registered["device_id"];
    sessionToken_ = registered["session_token"];
  }

  corvel::RuntimePlanV1 preparedPlan(const corvel::RuntimePlanDraftV1& draft) const {
    corvel::RuntimePlanV1 plan = corvel::test::smallPlan();
    // Mirrors the ids the binding handler returns, with a fixed placeholder release that the
    // pipeline is expected to replace.
    plan.identity = {.localRecordId = "local-1",
                     .controlPlaneAppId = appId_,
                     .controlPlaneCapsuleId = preparedCapsule_,
                     .runtimeApplicationId = "rt-1",
                     .releaseId = "release-1"};
    // Secrets and the release task come from the draft, so the settings of a test reach the plan
    // that is later deployed.
    plan.secrets = draft.secrets;
    plan.releaseTask = draft.releaseTask;
    return plan;
  }

  // The agent's side of a deploy; the deployment registers the release's capsule at devcloud
  // as the agent does, and afterwards lists the app as running and published.
  void serveAgent() {
    // Reads appId_ when a request arrives, not when the handler is set up, so a test can switch to
    // another app by assigning the member.
    const auto binding = [this](const Json& request) {
      corvel::RuntimeCLIProjectBinding answer;
      answer.projectKey = request["payload"]["projectKey"].get<std::string>();
      answer.localRecordId = "local-1";
      answer.controlPlaneAppId = appId_;
      answer.runtimeApplicationId = "rt-1";
      answer.displayName = request["payload"]["displayName"].get<std::string>();
      return Json(answer);
    };
    for (const auto selector : {"proposeRuntimeCLIProjectBinding:withReply:",
                                "resolveRuntimeCLIProjectBinding:withReply:"}) {
      // The lambda is captured by copy: the local one is gone once serveAgent returns, while the
      // handlers run later.
      agent_.handle(selector, [binding](TestAgent::Call& call) {
        return TestAgent::reply(call.request, binding(call.request));
      });
    }
    agent_.handle("authorRuntimePlanV1:directory:withReply:", [](TestAgent::Call& call) {
      corvel::RuntimePlanAuthoringResultV1 result;
      // The small plan stands in for whatever the folder holds; the files in it play no part in
      // these tests.
      result.plan = corvel::test::smallPlan();
      result.planHash = result.plan.planHash();
      return TestAgent::reply(call.request, Json(result));
    });
    agent_.handle(kPrepare, [this](TestAgent::Call& call) {
      const auto request = call.request["payload"].get<corvel::RuntimePrepareArtifactV2Request>();
      // Drains the build-secret pipe up to its end, so the sending side can finish writing.
      readAll((*call.descriptors)[1].get());
      const corvel::RuntimePlanV1 plan = preparedPlan(request.draft);
      // 60 zeros and "beef" make the 64 hex digits of a SHA-256 digest. Reference, digest and
      // inspected digest all use it here, and deployed() reports it again.
      const std::string image = "sha256:" + std::string(60, '0') + "beef";
      const auto created = now();
      return TestAgent::reply(
          call.request,
          Json(corvel::RuntimePreparedArtifactV2{
              .preparedArtifactId = "prepared-1",
              .operationId = "op-build",
              .plan = plan,
              .planHash = plan.planHash(),
              .generation = 1,
              .runtimeInstanceId = "instance-1",
              .artifactReference = image,
              .ociDigest = image,
              .inspection = {.status = corvel::RuntimeInspectionStatusV1::passed,
                             .inspectedArtifactDigest = image,
                             .violationCodes = {}},
              .compatibilityCodes = {},
              .createdAt = created,
              .expiresAt = created + corvel::RuntimePreparedArtifactV2::maximumRetention}));
    });
    agent_.handle("reuseRuntimeCLIProjectSecretReferencesV1:buildSecrets:runtimeSecrets:withReply:",
                  [](TestAgent::Call& call) {
                    // Reads each pipe to its end although the values are not used, then answers
                    // with an empty result: no earlier secret reference is reused.
                    for (std::size_t i = 0; i < call.descriptors->size(); ++i) {
                      readAll((*call.descriptors)[i].get());
                    }
                    return TestAgent::reply(call.request,
                                            Json(corvel::RuntimeCLIProjectSecretReuseResultV1{}));
                  });
    // The list is empty until a deployment has succeeded, which is what makes the first deploy of
    // a test a first deploy.
    agent_.handle("listRuntimeDeployments:withReply:", [this](TestAgent::Call& call) {
      std::lock_guard lock(mutex_);
      return TestAgent::reply(call.request, Json(corvel::RuntimeDeploymentList{.items = listed_}));
    });
    agent_.handle(kDeploy, [this](TestAgent::Call& call) { return deployed(call); });
    agent_.handle("linkRuntimePublication:withReply:", [](TestAgent::Call& call) {
      const Json& request = call.request["payload"];
      // Echoes the key, application, release and request hash it was sent, so the answer belongs
      // to the link request being made.
      corvel::RuntimeOperationStatusV1 status{
          .operationId = "op-link",
          .idempotencyKey = request["idempotency_key"],
          .kind = corvel::RuntimeOperationKindV1::linkPublication,
          .state = corvel::RuntimeOperationStateV1::succeeded,
          .checkpoint = "publication_linked",
          .runtimeApplicationId = request["runtime_application_id"],
          .releaseId = request["release_id"].get<std::string>(),
          .requestHash = request["request_hash"],
          .cancellationRequested = false,
          .dockerSideEffectsApplied = false,
          .createdAt = now(),
          .updatedAt = now()};
      return TestAgent::reply(call.request, Json(status));
    });
    agent_.handle("reconcileCorvelLinkGateway:withReply:", [this](TestAgent::Call& call) {
      corvel::RuntimeGatewayStatus status;
      status.running = true;
      status.remoteConnected = true;
      std::optional<std::string> release;
      // Attests the derived capsule, not the one in the prepared plan. With attested_ off, the
      // binding is still listed and the gateway still connected, but no release is named.
      if (attested_) release = "capsule-" + deployedRelease();
      status.activeBindingIdentities = {{appId_, release, 1}};
      status.bindingCount = 1;
      return TestAgent::reply(call.request, Json(status));
    });
  }

  // Plays the agent's deployment call: it records the request, fails if told to, registers the
  // capsule at devcloud, builds a matching result and lists the app as running. The order matters,
  // since a failing or tampered call must leave listed_ unchanged.
  std::vector<std::uint8_t> deployed(TestAgent::Call& call) {
    const auto request = call.request["payload"].get<corvel::RuntimeDeployPlanV2Request>();
    const corvel::RuntimePlanV1& plan = request.plan.basePlan;
    {
      std::lock_guard lock(mutex_);
      // Recorded before any failure is raised, so tests can inspect the requests of failed
      // deployments too.
      deployRequests_.push_back(request);
      readAll((*call.descriptors)[1].get());
      runtimePipes_.push_back(readAll((*call.descriptors)[2].get()));
    }
    // Thrown before the capsule is registered, so a failed deployment leaves nothing but the app
    // record at devcloud.
    if (deploymentError_) throw *deploymentError_;
    const std::string capsule = plan.identity.controlPlaneCapsuleId.value_or("capsule-none");
    auto registered =
        devcloud_->call("POST", "personal-cloud/devices/apps/" + appId_ + "/capsules",
                        Json{{"device_id", deviceId_},
                             {"session_token", sessionToken_},
                             {"capsule_id", capsule},
                             {"version_id", plan.identity.releaseId},
                             {"artifact_digest", "sha256:" + std::string(64, '1')},
                             {"internal_port", 3000},
                             {"resources", {{"memory_mb", 256}, {"cpu_millicores", 500}}},
                             {"plan_hash", "sha256:" + std::string(64, '1')},
                             {"source_digest", "sha256:" + std::string(64, '1')},
                             {"runtime_kind", "docker"},
                             {"datastore_kind", "none"}});
    EXPECT_LT(registered.status, 300) << registered.body;

    corvel::RuntimeDeployPlanV2Result result;
    result.base.runtimeBackend = "docker_desktop";
    result.base.operationId = "op-deploy";
    // Two hashes are in play: this one covers the base plan, while the outer planHash set further
    // down covers the whole version-2 plan.
    result.base.planHash = plan.planHash();
    result.base.identities = {.localRecordId = plan.identity.localRecordId,
                              .controlPlaneAppId = plan.identity.controlPlaneAppId,
                              .runtimeApplicationId = plan.identity.runtimeApplicationId,
                              .releaseId = plan.identity.releaseId,
                              .runtimeInstanceId = "instance-1",
                              .providerInstanceId = "provider-1"};
    result.base.lifecycle = corvel::RuntimeDeploymentLifecycleV1::active;
    result.base.generation = 1;
    result.base.localURL = "http://127.0.0.1:4100/";
    result.base.ociDigest = "sha256:" + std::string(60, '0') + "beef";
    result.base.inspection.status = corvel::RuntimeInspectionStatusV1::passed;
    result.planHash = request.plan.planHash();
    result.identities.base = result.base.identities;
    // Returns before the app is listed, so a refused reply does not turn into a current release
    // for the next deploy.
    if (tamper_) {
      tamper_(result);
      return TestAgent::reply(call.request, Json(result));
    }

    corvel::RuntimeDeploymentSummary record;
    record.appId = "local-1";
    record.providerInstance = "provider-1";
    record.state = "running";
    record.versionId = plan.identity.releaseId;
    record.releaseId = plan.identity.releaseId;
    record.displayName = settings_.appName;
    record.localRecordId = "local-1";
    record.controlPlaneAppId = appId_;
    record.runtimeApplicationId = "rt-1";
    // Asks devcloud for the address, which works only because the pipeline creates the app record
    // before it calls the agent.
    record.publicURL = "https://" + *backend_->managedAddress(appId_).hostname + "/";
    // The value by which a later deploy of the same plan is recognised as unchanged. The replaced
    // release and capsule ids do not alter it, as the first test checks.
    record.deploymentIntentHash = plan.deploymentIntentHash();
    {
      std::lock_guard lock(mutex_);
      listed_ = {record};
    }
    return TestAgent::reply(call.request, Json(result));
  }

  Json deploy(CLIOutputMode mode = CLIOutputMode::json) {
    // Events go to std::cout instead of a separate stream because publication writes there itself;
    // one CapturedOutput then sees both in their real order.
    return TavrinCLI::runDeploy(settings_, client_, mode, std::cout, err_);
  }

  template <class Call>
  CLIError failure(Call&& call) {
    try {
      call();
    } catch (const CLIError& error) {
      return error;
    }
    ADD_FAILURE() << "no CLIError";
    return CLIError("none", "none", std::nullopt, 0);
  }

  std::size_t count(std::string_view selector) const {
    // Counts calls over the whole life of the agent, so a test with several deploys sees the
    // running total.
    const auto calls = agent_.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), std::string(selector)));
  }

  testing::PrivateHome home_;
  testing::TemporaryDirectory folder_{"tvdp"};
  TestAgent agent_;
  RuntimeCLIClient client_;
  std::unique_ptr<DevcloudProcess> devcloud_;
  std::string bearer_;
  std::string orgId_;
  std::string deviceId_;
  std::string sessionToken_;
  testing::ReadyProfile profile_;
  std::unique_ptr<BackendCLIClient> backend_;
  std::string appId_;
  TavrinCLIDeploySettings settings_;
  std::ostringstream err_;

  // Shared by the handlers and the test body, which takes it as well when it edits listed_ between
  // deploys.
  std::mutex mutex_;
  std::vector<corvel::RuntimeDeploymentSummary> listed_;  // Guarded by mutex_.
  std::vector<corvel::RuntimeDeployPlanV2Request> deployRequests_;
  std::vector<std::string> runtimePipes_;
  // While set, every deployment call fails with this error; reset it to let deployments through
  // again.
  std::optional<corvel::DomainError> deploymentError_;
  // Edits an otherwise valid result just before it is sent; an empty function leaves the result
  // alone.
  std::function<void(corvel::RuntimeDeployPlanV2Result&)> tamper_;
  // The release the tool deploys the prepared artifact "prepared-1" as.
  static std::string deployedRelease() {
    return "release-cli-" + TavrinCLI::digest("prepared-1").substr(0, 32);
  }

  // Goes into the prepared plan as its capsule id; resetting it imitates an artifact that names
  // none.
  std::optional<std::string> preparedCapsule_ = "capsule-release-1";
  // Atomic because the test changes it while the gateway handler reads it without taking mutex_.
  std::atomic<bool> attested_{true};
};

// Covers both roads in one go: the first deploy has to send exactly one request and publish, the
// second has to find that release and send none.
TEST_F(DeployAgainstDevcloud, AFirstDeployPublishesAndTheSameDeployAgainChangesNothing) {
  CapturedOutput out;
  const Json first = deploy(CLIOutputMode::streamJson);
  EXPECT_EQ(first["status"], "succeeded");
  EXPECT_EQ(first["data"]["id"], appId_);
  EXPECT_EQ(first["data"]["release_id"], deployedRelease());
  EXPECT_EQ(first["data"]["url"], "https://" + *backend_->managedAddress(appId_).hostname + "/");
  EXPECT_EQ(first["data"]["privacy"]["access_mode"], "private");

  // Fatal on purpose, since front() on the next line needs an element.
  ASSERT_EQ(deployRequests_.size(), 1u);
  const auto& sent = deployRequests_.front();
  EXPECT_TRUE(std::regex_match(sent.idempotencyKey, std::regex("deploy-v2-[0-9a-f]{48}")));
  EXPECT_EQ(sent.idempotencyKey, "deploy-v2-" + sent.plan.planHash().substr(7, 48));
  EXPECT_EQ(sent.activationMode, corvel::RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact);
  EXPECT_EQ(sent.preparedArtifactId, "prepared-1");
  // The placeholder release of the draft is replaced; the rest is the prepared plan.
  EXPECT_EQ(sent.plan.basePlan.identity.controlPlaneCapsuleId, "capsule-" + deployedRelease());
  // Equal intent hashes show that only identity fields were replaced. The same equality lets the
  // second deploy below recognise the release.
  EXPECT_EQ(sent.plan.basePlan.deploymentIntentHash(),
            preparedPlan(corvel::RuntimePlanDraftV1{}).deploymentIntentHash());
  EXPECT_TRUE(sent.plan.databaseAttachments.empty());
  EXPECT_EQ(count(kReserve), 0u) << "no database, no reservation";

  const std::vector<std::string> firstEvents = events(out.text());
  // Start and health are both announced before either completes, as one agent call covers them. No
  // "phase_started inspect" appears because runDeploy does not write it; the program's own output,
  // checked further down, begins with it.
  const std::vector<std::string> expected = {
      "phase_completed inspect", "phase_started build",    "phase_completed build",
      "phase_started start",     "phase_started health",   "phase_completed start",
      "phase_completed health",  "phase_started publish",  "phase_completed publish",
      "phase_started privacy",   "phase_completed privacy"};
  EXPECT_EQ(firstEvents, expected) << out.text();

  const Json second = deploy(CLIOutputMode::streamJson);
  EXPECT_EQ(second["status"], "no_change");
  EXPECT_EQ(second["phase"], "privacy");
  EXPECT_EQ(second["data"]["privacy"]["app_id"], appId_);
  EXPECT_EQ(second["data"]["runtime_application_id"], "rt-1");
  EXPECT_EQ(deployRequests_.size(), 1u) << "the unchanged release is not deployed again";
  const auto all = events(out.text());
  // The capture holds both runs, so the first run's events are skipped by count. What remains has
  // no start, health or publish phase.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(expected.size()), all.end()),
            (std::vector<std::string>{"phase_completed inspect", "phase_started build",
                                      "phase_completed build", "phase_started privacy",
                                      "phase_completed privacy"}));
  EXPECT_NE(out.text().find("Converging application privacy"), std::string::npos);
}

// An unchanged release is confirmed only when the edge attests the capsule id derived from the
// artifact, whether or not the prepared plan had a capsule id of its own.
TEST_F(DeployAgainstDevcloud, AnUnchangedReleaseNeedsTheEdgeToReachItsDerivedRoute) {
  deploy();
  attested_ = false;
  const CLIError unattested = failure([&] { deploy(); });
  EXPECT_EQ(unattested.code, "gateway_attestation_missing");
  EXPECT_EQ(unattested.exitCode, 7);
  // This error is raised on the short road, outside the handler that attaches failure data, so it
  // carries none.
  EXPECT_TRUE(unattested.data.empty());

  // A prepared plan without a capsule id still has the derived route identity the edge attests.
  attested_ = true;
  preparedCapsule_.reset();
  {
    std::lock_guard lock(mutex_);
    // The plan the agent prepares has changed, so the listed record gets the hash of the new one;
    // the deploy can then still count as unchanged.
    listed_.front().deploymentIntentHash =
        preparedPlan(corvel::RuntimePlanDraftV1{}).deploymentIntentHash();
  }
  EXPECT_EQ(deploy()["status"], "no_change");
  EXPECT_EQ(deployRequests_.size(), 1u) << "neither is deployed";
}

TEST_F(DeployAgainstDevcloud, TheAddressPreflightRefusesBeforeTheBuild) {
  // Another app of the workspace holds "taken".
  backend_->createApp("app-other", orgId_, deviceId_, "Other", "private", "taken");
  settings_.addressSlug = "taken";
  CLIError taken = failure([&] { deploy(); });
  EXPECT_EQ(taken.code, "invalid_input");
  EXPECT_EQ(taken.exitCode, 2);
  EXPECT_EQ(std::string(taken.what()),
            "That address is taken. Choose another --address; no app was created.");
  // No artifact was prepared, so the refusal came before the build and not from the app record
  // step.
  EXPECT_EQ(count(kPrepare), 0u);
  EXPECT_THROW(backend_->managedAddress(appId_), BackendCLIClientError) << "no app record";

  // A free slug is sent with the app record, and the record's host name proves it.
  settings_.addressSlug = "shop";
  const Json first = deploy();
  // The host name's first label is the requested slug, which is what requireBoundAppIdentity
  // demanded of the new record.
  EXPECT_EQ(first["data"]["url"], "https://shop.devcloud.test/");

  settings_.addressSlug = "shopx";  // the app exists here: a deploy never moves its address
  CLIError moved = failure([&] { deploy(); });
  // This message comes from the second check: "shopx" is free, but it is not the slug the running
  // app has.
  EXPECT_EQ(std::string(moved.what()),
            "Use tavrin address set APP SLUG to change an existing app's address.");
  settings_.addressSlug = "shop";
  EXPECT_EQ(deploy()["status"], "no_change");
  // One for the first "shop" deploy and one for the unchanged repeat; the two refused deploys
  // added none.
  EXPECT_EQ(count(kPrepare), 2u);
}

TEST_F(DeployAgainstDevcloud, APlain404OfThePreflightMeansAnOlderBackend) {
  const std::string path = "/api/v1/personal-cloud/managed-addresses/availability";
  devcloud_->hook("POST", "faults",
                  Json{{"path", path}, {"status", 404}, {"raw_body", R"({"detail":"Not Found"})"}});
  CLIError old =
      failure([&] { TavrinCLI::preflightDeployAddress(*backend_, orgId_, appId_, "shop", false); });
  EXPECT_EQ(old.code, "invalid_input");
  EXPECT_EQ(std::string(old.what()),
            "This backend does not support editable addresses yet. Update the backend before "
            "using --address.");

  // The same status with a code in its detail is an answer from a backend that knows the route, so
  // it has to arrive as the client's own error.
  devcloud_->hook(
      "POST", "faults",
      Json{{"path", path},
           {"status", 404},
           {"json_body",
            {{"detail", {{"code", "app_not_found"}, {"message", "There is no such app."}}}}}});
  try {
    TavrinCLI::preflightDeployAddress(*backend_, orgId_, appId_, "shop", false);
    FAIL() << "no error";
  } catch (const BackendCLIClientError& error) {
    EXPECT_EQ(error.kind(), BackendCLIClientError::Kind::structuredRejected);
    EXPECT_EQ(error.detail()->code, "app_not_found");
  }
}

// Follows one secret through three deployments, one failed by the agent, one refused for its reply
// and one successful, and checks after each that the build no longer holds it.
TEST_F(DeployAgainstDevcloud, AFailedDeploymentCarriesItsFailureDataAndLeavesNoSecretBehind) {
  ::setenv("TVDP_API_KEY", "runtime-value-1", 1);
  settings_.environmentNames = {"TVDP_API_KEY"};
  // The task adds the release phase, which is why three started events are expected below instead
  // of two.
  settings_.releaseTask =
      corvel::RuntimeReleaseTaskV1{.arguments = {"node", "migrate.js"}, .timeoutSeconds = 600};
  corvel::UserInfo info;
  // The stage name decides the phase of the final error: "release_task" is reported as
  // Phase::release.
  info.emplace(std::string(corvel::RuntimeAgentErrors::kOperationStageKey),
               std::string("release_task"));
  info.emplace("operation_id", std::string("op-failed"));
  deploymentError_ =
      corvel::DomainError(std::string(corvel::RuntimeAgentErrors::domain),
                          corvel::rawValue(corvel::RuntimeAgentErrorCode::processFailed), info);
  CapturedOutput out;
  // Calls the two halves of runDeploy separately, so the test keeps the build and can look at its
  // secrets after finishDeploy.
  TavrinCLIDeployBuild build =
      TavrinCLI::deployThroughBuild(settings_, client_, CLIOutputMode::streamJson, std::cout, err_);
  // Shows that there was a value to wipe; without this, the empty check after the failure would
  // prove nothing.
  ASSERT_EQ(build.secrets.runtimeValues.size(), 1u);
  CLIError failed = failure([&] {
    TavrinCLI::finishDeploy(settings_, build, client_, CLIOutputMode::streamJson, std::cout, err_);
  });
  EXPECT_EQ(failed.phase, Phase::release);
  EXPECT_EQ(failed.data["id"], appId_);
  // No earlier release exists, so the app counts as unpublished, and the release that was tried is
  // named separately.
  EXPECT_EQ(failed.data["status"], "unpublished");
  EXPECT_EQ(failed.data["attempted_release_id"], deployedRelease());
  EXPECT_EQ(failed.data["operation_id"], "op-failed");
  EXPECT_TRUE(build.secrets.runtimeValues.empty());
  ASSERT_EQ(runtimePipes_.size(), 1u);
  EXPECT_FALSE(runtimePipes_.front().empty()) << "the value reached the agent on its pipe";
  const auto all = events(out.text());
  // The stream ends with three started events and no completed one, since the agent call failed
  // before any phase could be closed.
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"phase_started release", "phase_started start",
                                      "phase_started health"}));
  EXPECT_EQ(backend_->managedAddress(appId_).appId, appId_) << "the app record stays";

  // The agent reports success for another plan: refused, with the same failure data.
  deploymentError_.reset();
  // Only the version-2 hash is changed, to 64 times "f"; the rest of the reply is valid, so the
  // refusal comes from validating that hash against the plan.
  tamper_ = [](corvel::RuntimeDeployPlanV2Result& result) {
    result.planHash = "sha256:" + std::string(64, 'f');
  };
  TavrinCLIDeployBuild again =
      TavrinCLI::deployThroughBuild(settings_, client_, CLIOutputMode::json, std::cout, err_);
  CLIError mismatch = failure([&] {
    TavrinCLI::finishDeploy(settings_, again, client_, CLIOutputMode::json, std::cout, err_);
  });
  EXPECT_EQ(mismatch.data["attempted_release_id"], deployedRelease());
  EXPECT_TRUE(again.secrets.runtimeValues.empty());
  EXPECT_EQ(deployRequests_.size(), 2u);
  // Unless the agent reuses it, an --env value is a new version each run: a new plan, a new key.
  EXPECT_NE(deployRequests_[1].idempotencyKey, deployRequests_[0].idempotencyKey);

  tamper_ = nullptr;
  // Built anew because the last finishDeploy emptied the secrets of its build.
  TavrinCLIDeployBuild success =
      TavrinCLI::deployThroughBuild(settings_, client_, CLIOutputMode::json, std::cout, err_);
  EXPECT_EQ(TavrinCLI::finishDeploy(settings_, success, client_, CLIOutputMode::json, std::cout,
                                    err_)["status"],
            "succeeded");
  EXPECT_TRUE(success.secrets.runtimeValues.empty());
  // No build secret was configured, so this map has to be empty as well once the deploy succeeds.
  EXPECT_TRUE(success.secrets.buildValues.empty());
  ::unsetenv("TVDP_API_KEY");
}

TEST_F(DeployAgainstDevcloud, TheAppRecordIsCreatedPrivateUntilAPasswordIsSet) {
  // The deployment fails, so the record keeps the access mode it was created with.
  deploymentError_ = corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::processFailed, "The container did not start.");
  // Each row gives the privacy asked for, its backend access mode and the mode the new record must
  // show: a password app starts as "private", a link-shared one gets its own mode at once.
  const struct {
    std::string privacy;
    std::string backendMode;
    std::string created;
  } cases[] = {{"password", "password", "private"},
               {"public", "anyone_with_link", "anyone_with_link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.privacy);
    // A new id for each row, so the second does not meet the record the first left behind; the
    // binding handler picks up the new value.
    appId_ = "app-" + corvel::randomUUID(corvel::LetterCase::lower).substr(0, 8);
    settings_.newBinding = true;
    settings_.effectivePrivacy = c.privacy;
    settings_.requestedPrivacy = c.privacy;
    settings_.backendAccessMode = c.backendMode;
    // The stream is shared by both rows, so without clearing it the message of the first would
    // satisfy the check for the second.
    err_.str("");
    const CLIError failed = failure([&] { deploy(CLIOutputMode::text); });
    // The error names no stage, so it is charged to the start phase.
    EXPECT_EQ(failed.phase, Phase::start);
    EXPECT_NE(err_.str().find("Creating the owned app record"), std::string::npos) << err_.str();
    EXPECT_EQ(backend_->privacy(appId_).accessMode, c.created);
  }
}

// Runs the built executable twice on the same folder, so argument parsing, exit codes and the
// final envelope are covered along with the pipeline.
TEST_F(DeployAgainstDevcloud, TheProgramDeploysAFolderAndAnswersWithItsEnvelope) {
  settings_.appName = folder_.path().filename().string();  // the name the program derives
  const auto run = [&](const std::string& mode) {
    // The private home's environment is passed on, so the child process works with the test's own
    // profile and not the user's.
    return testing::runProgram(TAVRIN_PROGRAM, {"deploy", folder_.path().string(), mode},
                               home_.environment());
  };
  const testing::ProgramRun first = run("--json");
  ASSERT_EQ(first.exitCode, 0) << first.standardOutput << first.standardError;
  EXPECT_EQ(first.envelope()["status"], "succeeded");
  EXPECT_EQ(first.envelope()["data"]["id"], appId_);

  const testing::ProgramRun second = run("--stream-json");
  ASSERT_EQ(second.exitCode, 0) << second.standardOutput << second.standardError;
  const std::string lines = second.standardOutput;
  // Starts the search before the final newline to find where the last line begins. For "a\nb\n",
  // of size 4, it searches back from index 2, finds the newline at 1, and the last line starts at
  // 2.
  const std::size_t last = lines.rfind('\n', lines.size() - 2);
  ASSERT_NE(last, std::string::npos) << lines;
  // The envelope is cut off first because it is not an event, and events() reads both keys from
  // each line.
  EXPECT_EQ(events(lines.substr(0, last + 1)).front(), "phase_started inspect");
  EXPECT_EQ(Json::parse(lines.substr(last + 1))["status"], "no_change");
}

TEST(DeployIdentityCheck, TheRecordMustBeTheBoundApp) {
  const CLIControlPlaneApp bound{.id = "app_1",
                                 .orgId = "org-1",
                                 .name = "Notes",
                                 .slug = "shop",
                                 .accessMode = "private",
                                 .managedHostname = "shop.devcloud.test"};
  // Each row changes one field of the bound record, so a wrong answer points to the comparison at
  // fault. The accepted rows show that a host name is needed only when a slug was asked for.
  const struct {
    const char* what;
    CLIControlPlaneApp app;
    std::optional<std::string> slug;
    bool accepted;
  } cases[] = {
      {"the bound app", bound, std::nullopt, true},
      {"with its slug", bound, "shop", true},
      {"another id",
       [&] {
         auto a = bound;
         a.id = "app_2";
         return a;
       }(),
       std::nullopt, false},
      {"another workspace",
       [&] {
         auto a = bound;
         a.orgId = "org-2";
         return a;
       }(),
       std::nullopt, false},
      {"name in another case",
       [&] {
         auto a = bound;
         a.name = "notes";
         return a;
       }(),
       std::nullopt, false},
      {"slug only a prefix of the label",
       [&] {
         auto a = bound;
         // Begins with "shop" but not with "shop.", so a comparison without the dot would wrongly
         // accept it.
         a.managedHostname = "shopx.devcloud.test";
         return a;
       }(),
       "shop", false},
      {"no host name with a slug",
       [&] {
         auto a = bound;
         a.managedHostname.reset();
         return a;
       }(),
       "shop", false},
      {"no host name, no slug",
       [&] {
         auto a = bound;
         a.managedHostname.reset();
         return a;
       }(),
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      TavrinCLI::requireBoundAppIdentity(c.app, "app_1", "org-1", "Notes", c.slug);
      // Reached only when nothing was thrown, so it fails for a row that should have been refused;
      // the handler below covers the opposite case.
      EXPECT_TRUE(c.accepted);
    } catch (const CLIError& error) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(error.code, "control_plane_identity_mismatch");
      EXPECT_EQ(error.exitCode, 6);
      EXPECT_TRUE(error.data.empty());
    }
  }
}

TEST(DeploymentKey, FollowsThePlanHash) {
  corvel::RuntimePlanV2 plan{.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
                             .basePlan = corvel::test::smallPlan(),
                             .databaseAttachments = {}};
  const std::string key = TavrinCLI::deploymentIdempotencyKey(plan);
  // 10 characters of "deploy-v2-" and 48 hex digits.
  EXPECT_EQ(key.size(), 58u);
  EXPECT_EQ(key, "deploy-v2-" + plan.planHash().substr(7, 48));
  // The same plan has to give the same key, so a repeated request can be recognised as the same
  // deployment.
  EXPECT_EQ(TavrinCLI::deploymentIdempotencyKey(plan), key);
  // One changed field is enough to alter the plan's hash and with it the key.
  plan.basePlan.service.internalPort += 1;
  EXPECT_NE(TavrinCLI::deploymentIdempotencyKey(plan), key);

  EXPECT_EQ(TavrinCLI::deploymentPhases(false), (std::vector<Phase>{Phase::start, Phase::health}));
  EXPECT_EQ(TavrinCLI::deploymentPhases(true),
            (std::vector<Phase>{Phase::release, Phase::start, Phase::health}));
}

// Feeds the conversion one error per handler: a CLIError with data, one without, an agent error
// with a stage and an ordinary exception.
TEST(DeploymentFailureRule, KeepsDataAddsItOrConvertsTheError) {
  // Puts the text of the error it receives into the data, so the tests can tell that the original
  // error was handed over.
  const auto failureData = [](const std::exception* error) {
    return Json{{"failure", "data"}, {"from", error ? error->what() : ""}};
  };
  // Generic on purpose: make_exception_ptr stores the static type of its argument, and that type
  // selects the handler.
  const auto rule = [&](auto error) {
    return TavrinCLI::deploymentFailureCLIError(std::make_exception_ptr(error), failureData);
  };

  CLIError withData("deployment_failed", "It failed.", "Run: tavrin list", 7, Json{{"own", 1}});
  const CLIError kept = rule(withData);
  EXPECT_EQ(kept.data, (Json{{"own", 1}}));
  EXPECT_EQ(kept.suggestion, "Run: tavrin list");
  // A CLIError that already has data is passed through whole, without a phase being added.
  EXPECT_FALSE(kept.phase.has_value());

  CLIError bare("deployment_failed", "It failed.", "Run: tavrin list", 7);
  bare.retryableOverride = false;
  const CLIError filled = rule(bare);
  EXPECT_EQ(filled.code, "deployment_failed");
  EXPECT_EQ(filled.exitCode, 7);
  // Filling in the data must not lose the override set on the original, which a newly built error
  // would not have.
  EXPECT_EQ(filled.retryableOverride, false);
  EXPECT_EQ(filled.data, (Json{{"failure", "data"}, {"from", "It failed."}}));

  corvel::UserInfo info;
  info.emplace(std::string(corvel::RuntimeAgentErrors::kOperationStageKey),
               std::string("health_check"));
  const CLIError agent = rule(
      corvel::DomainError(std::string(corvel::RuntimeAgentErrors::domain),
                          corvel::rawValue(corvel::RuntimeAgentErrorCode::processFailed), info));
  // The stage "health_check" becomes Phase::health, where an error without a stage would be
  // charged to the start.
  EXPECT_EQ(agent.phase, Phase::health);
  EXPECT_EQ(agent.data["failure"], "data");

  // The kind of error a mismatched deployment result raises. It has no stage to read, so the
  // general handler charges it to the start phase.
  const CLIError other = rule(corvel::RuntimePlanValidationError("deploy_result_v2"));
  EXPECT_EQ(other.phase, Phase::start);
  EXPECT_EQ(other.data["failure"], "data");
}

}  // namespace
}  // namespace tavrin
