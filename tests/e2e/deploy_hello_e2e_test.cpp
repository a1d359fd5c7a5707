// The first end-to-end test: the built agent, started from its signed bundle as a real process
// with private user directories, prepared as the desktop application prepares a computer (an
// account signed up at a devcloud of its own, the agent enrolled with an enrolment intent of that
// account), then examples/hello deployed through the agent's operations as the signed desktop
// client: a plan authored from the folder and deployed, which builds, starts and health-checks
// the release on the real Docker engine, activates it through the agent's gateway at devcloud's
// edge and serves a visitor of the app's host name through the tunnel; the classic deployment
// of the same folder, which serves the page on a loopback port; and an agent killed in the middle
// of a deployment, which settles that deployment after its restart and leaves no container
// behind that the journal does not account for.
//
// Needs the signed bundle of this build, TAVRIN_TEST_DOCKER_HOST and
// TAVRIN_TEST_MANAGED_BUILD_CATALOG (scripts/test sets both), and devcloud; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <set>

#include "devcloud/testing/devcloud_process.h"
#include "platform/codesign/bundle_signer.h"
#include "platform/codesign/signing_key.h"
#include "shared/agent/device_session.h"
#include "shared/agent/hosting_profile.h"
#include "shared/agent/plan_deployment.h"
#include "shared/agent/project_deployment.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"
#include "shared/plan/operations.h"
#include "shared/plan/plan_authoring.h"
#include "shared/plan/plan_test_support.h"
#include "tests/e2e/e2e_support.h"

namespace tavrin::e2e {
namespace {

using corvel::Json;
using corvel::devcloud::testing::DevcloudOptions;
using corvel::devcloud::testing::DevcloudProcess;

constexpr std::string_view kDesktopClientPath = "Contents/MacOS/corvel-desktop";
constexpr std::string_view kCLIClientPath = "Contents/Helpers/tavrin";
constexpr const char* kCatalogVariable = "TAVRIN_TEST_MANAGED_BUILD_CATALOG";
// A plan deployment builds the application and both proxies; the first on an engine takes long.
constexpr auto kDeploymentLimit = std::chrono::seconds(1200);

class DeployHelloTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* catalog = std::getenv(kCatalogVariable);
    if (std::string_view(TAVRIN_BUNDLE_SIGNING_KEY).empty() ||
        !fs::exists(TAVRIN_BUNDLED_AGENT)) {
      skipReason_ = "the build assembles no signed bundle (no signing key)";
    } else if (!testEngineSocket()) {
      skipReason_ = "TAVRIN_TEST_DOCKER_HOST names no Docker engine";
    } else if (catalog == nullptr || !node22Image(catalog)) {
      skipReason_ = "TAVRIN_TEST_MANAGED_BUILD_CATALOG names no catalog with a Node 22 image";
    } else if (!DevcloudProcess::available()) {
      skipReason_ = "this build has no devcloud";
    } else {
      prepareSuite(catalog);
    }
  }

  static void TearDownTestSuite() {
    if (agent_) stopAgent();
    for (const std::string& app : createdApps_) removeDockerObjectsOf(app);
    devcloud_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // The agent's log of a failed test, for its diagnosis.
  void TearDown() override {
    if (!HasFailure() || !agent_) return;
    agent_->drain();
    const std::string& log = agent_->text(Child::err);
    std::cerr << "agent log (tail):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    try {
      for (const Json& entry : devcloud_->hook("GET", "requests").at("requests")) {
        std::cerr << "devcloud: " << entry.dump().substr(0, 400) << "\n";
      }
    } catch (const std::exception&) {
    }
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(prepared_) << "the suite's preparation failed";
  }

  // --- the suite: private directories, signed clients, devcloud, the agent -------------------

  static void prepareSuite(const char* catalog) {
    makePrivateRoot("/tmp/tve2e-XXXXXX", catalog, root_, environment_);
    if (::testing::Test::HasFatalFailure()) return;

    // The test program stands at both clients' paths in a bundle signed with the build's key.
    const fs::path bundle = root_ / "Clients.app";
    const std::vector<corvel::codesign::BundleExecutable> clients = {
        {std::string(kDesktopClientPath), "com.fennbrook.corvel"},
        {std::string(kCLIClientPath), "com.fennbrook.corvel.cli"}};
    for (const auto& client : clients) {
      corvel::codesign::installExecutable(TAVRIN_E2E_CLIENT, bundle, client.path);
    }
    corvel::codesign::signBundle(
        bundle, corvel::codesign::SigningKey::fromPemFile(TAVRIN_BUNDLE_SIGNING_KEY), clients);
    desktopClient_ = bundle / kDesktopClientPath;
    cliClient_ = bundle / kCLIClientPath;

    // examples/hello with the Dockerfile its write-dockerfile would write on this computer.
    project_ = root_ / "hello";
    fs::copy(TAVRIN_EXAMPLES_HELLO, project_, fs::copy_options::recursive);
    std::string dockerfile = readFile(project_ / "Dockerfile.in");
    dockerfile.replace(dockerfile.find("@TAVRIN_NODE_22_IMAGE@"),
                       std::string_view("@TAVRIN_NODE_22_IMAGE@").size(), *node22Image(catalog));
    writeFile(project_ / "Dockerfile", dockerfile);
    page_ = readFile(project_ / "site" / "index.html");

    // The gateway dials the edge URL compiled into the build: devcloud's tunnel listens there.
    ASSERT_NO_FATAL_FAILURE(holdEdgePort(compiledEdgePort()));
    DevcloudOptions options;
    options.extraArguments = {"--tunnel-listen", "127.0.0.1:" + compiledEdgePort()};
    devcloud_ = std::make_unique<DevcloudProcess>(options);
    startAgent();
    ASSERT_NO_FATAL_FAILURE(prepareComputer());
    prepared_ = true;
  }

  static void startAgent() {
    agent_ = std::make_unique<Child>(TAVRIN_BUNDLED_AGENT, std::vector<std::string>{},
                                     environment_);
    ASSERT_TRUE(agent_->waitFor(Child::err, "runtime-agent/lifecycle] serving"))
        << agent_->text(Child::err);
  }

  static void stopAgent() {
    ::kill(agent_->pid(), SIGTERM);
    EXPECT_EQ(agent_->waitForExit(120s), 0) << agent_->text(Child::err);
    agent_.reset();
  }

  // One operation as a signed client, with the folder and two secret envelopes when given.
  static Answer call(const fs::path& client, std::string_view service, std::string_view selector,
                     const Json& payload, bool withProject = false,
                     std::optional<std::pair<std::string, std::string>> secrets = std::nullopt,
                     std::chrono::seconds limit = 120s) {
    const auto child = start(client, service, selector, payload, withProject, std::move(secrets));
    const auto status = child->waitForExit(limit);
    EXPECT_EQ(status, 0) << selector << ": " << child->text(Child::err);
    return answerOf(*child);
  }

  static std::unique_ptr<Child> start(
      const fs::path& client, std::string_view service, std::string_view selector,
      const Json& payload, bool withProject = false,
      std::optional<std::pair<std::string, std::string>> secrets = std::nullopt) {
    const fs::path request = root_ / "requests" / (unique("request") + ".json");
    const Json envelope = {{"protocol_version", 12},
                           {"request_id", unique("e2e")},
                           {"payload", payload}};
    writeFile(request, envelope.dump());
    std::vector<std::string> arguments{std::string(service), std::string(selector),
                                       request.string()};
    if (withProject) arguments.insert(arguments.end(), {"--directory", project_.string()});
    if (secrets) {
      const fs::path build = root_ / "requests" / (unique("build") + ".env");
      const fs::path runtime = root_ / "requests" / (unique("runtime") + ".env");
      writeFile(build, secrets->first);
      writeFile(runtime, secrets->second);
      arguments.insert(arguments.end(), {"--secrets", build.string(), runtime.string()});
    }
    return std::make_unique<Child>(client, arguments, environment_);
  }

  static Answer answerOf(const Child& child) {
    const std::string& out = child.text(Child::out);
    Answer answer;
    try {
      const Json line = corvel::parseJson(out.substr(0, out.find('\n')));
      if (line.contains("error")) {
        answer.error = line["error"];
      } else {
        answer.payload = line.at("payload");
      }
    } catch (const std::exception& error) {
      answer.error = Json{{"client_output", out}, {"parse", error.what()}};
    }
    return answer;
  }

  static Answer desktop(std::string_view selector, const Json& payload = Json::object()) {
    return call(desktopClient_, "desktop", selector, payload);
  }

  // --- the computer prepared as the desktop application prepares it ------------------------

  static void prepareComputer() {
    const Answer status = desktop("runtimeStatus:withReply:");
    ASSERT_TRUE(status.ok()) << status.describe();
    EXPECT_EQ(status.payload.value("lifecycle", ""), "ready") << status.describe();
    const Answer prepared = desktop("prepareRuntime:withReply:",
                                    {{"release_channel", "stable"}, {"allow_download", false}});
    ASSERT_TRUE(prepared.ok()) << prepared.describe();

    // An account of devcloud, and an enrolment intent of its workspace.
    DevcloudOwner owner;
    ASSERT_NO_FATAL_FAILURE(signUpOwner(*devcloud_, owner));
    userId_ = owner.userId;
    orgId_ = owner.orgId;
    const Answer enrolled = desktop("enrollRuntimeDevice:withReply:", Json(owner.enrolment));
    ASSERT_TRUE(enrolled.ok()) << enrolled.describe();
    EXPECT_EQ(enrolled.payload.value("enrolled", false), true);
    deviceId_ = enrolled.payload.at("device_id");

    const Answer session = desktop("runtimeDeviceSessionStatus:withReply:");
    ASSERT_TRUE(session.ok()) << session.describe();
    EXPECT_EQ(session.payload.value("device_id", ""), deviceId_);
    const corvel::RuntimeHostingProfileIdentityRequest identity{userId_, orgId_, deviceId_};
    const Answer activated = desktop("activateRuntimeHostingProfile:withReply:", Json(identity));
    ASSERT_TRUE(activated.ok()) << activated.describe();

    const Answer capabilities = desktop("runtimeDeploymentCapabilities:withReply:");
    ASSERT_TRUE(capabilities.ok()) << capabilities.describe();
    EXPECT_EQ(capabilities.payload.value("available", false), true) << capabilities.describe();
    EXPECT_EQ(capabilities.payload.value("runtime_plan_deployment_available", false), true)
        << capabilities.describe();

    bearer_ = owner.bearer;
  }

  // An application of the account placed on this computer, known to devcloud.
  static std::string registerApplication(std::string_view name) {
    const std::string appId = "app-" + corvel::randomUUID(corvel::LetterCase::lower);
    const auto app = devcloud_->call("POST", "personal-cloud/apps",
                                     Json{{"app_id", appId},
                                          {"org_id", orgId_},
                                          {"placement_device_id", deviceId_},
                                          {"name", name},
                                          {"sharing_contract_version", 2}},
                                     {bearer_});
    EXPECT_EQ(app.status, 201) << app.body;
    try {
      managedHostnames_[appId] = corvel::parseJson(app.body).value("managed_hostname", "");
    } catch (const std::exception&) {
      ADD_FAILURE() << "the app's record is not JSON: " << app.body;
    }
    return appId;
  }

  // The draft of a new release of a new runtime application of the account.
  static corvel::RuntimePlanDraftV1 draftFor(const std::string& controlPlaneAppId) {
    corvel::RuntimePlanDraftV1 draft = corvel::test::validDraft();
    draft.workspaceId = orgId_;
    draft.displayName = "Hello";
    draft.identity.runtimeApplicationId = unique("hello");
    draft.identity.localRecordId = "local-" + draft.identity.runtimeApplicationId;
    draft.identity.releaseId = unique("release");
    draft.identity.controlPlaneAppId = controlPlaneAppId;
    draft.identity.controlPlaneCapsuleId = "cap-" + draft.identity.releaseId;
    draft.service.internalPort = 3000;
    draft.service.startCommand.reset();
    draft.service.health.path = "/";
    draft.service.health.initialDelaySeconds = 0;
    draft.service.health.intervalSeconds = 1;
    draft.service.health.timeoutSeconds = 1;
    draft.service.health.failureThreshold = 60;
    draft.data = {};
    draft.egress = {};
    draft.releaseTask.reset();
    draft.secrets.clear();
    createdApps_.push_back(draft.identity.runtimeApplicationId);
    return draft;
  }

  // The plan the agent authors from the folder.
  static corvel::RuntimePlanV1 authoredPlan(const corvel::RuntimePlanDraftV1& draft) {
    const auto child = start(desktopClient_, "desktop", "authorRuntimePlanV1:directory:withReply:",
                             Json{{"draft", Json(draft)}}, /*withProject=*/true);
    EXPECT_EQ(child->waitForExit(300s), 0) << child->text(Child::err);
    const Answer authored = answerOf(*child);
    EXPECT_TRUE(authored.ok()) << authored.describe();
    return authored.payload.at("plan").get<corvel::RuntimePlanV1>();
  }

  struct PlanDeployment {
    Json request;
    std::pair<std::string, std::string> envelopes;
  };

  // A deployment of `plan` with no secrets: both envelopes are empty ones.
  static PlanDeployment planDeployment(const corvel::RuntimePlanV1& plan, std::string key) {
    const auto build = corvel::BuildSecretEnvelopeV1::encode({});
    const auto runtime = corvel::RuntimeSecretEnvelopeV1::encode({});
    corvel::RuntimeDeployPlanV1Request request;
    request.idempotencyKey = std::move(key);
    request.plan = plan;
    request.planHash = plan.planHash();
    request.buildSecrets = corvel::secretTransferOf(build.metadata);
    request.runtimeSecrets = corvel::secretTransferOf(runtime.metadata);
    return {Json(request),
            {std::string(build.envelope.view()), std::string(runtime.envelope.view())}};
  }

  static std::unique_ptr<Child> startPlanDeployment(const PlanDeployment& deployment) {
    return start(desktopClient_, "desktop",
                 "deployRuntimePlanV1:directory:buildSecrets:runtimeSecrets:withReply:",
                 deployment.request, /*withProject=*/true, deployment.envelopes);
  }

  // An operation left open at the gateway activation, to be driven on by a later call.
  static bool restsAtActivation(const Json& status) {
    const std::string state = status.value("state", "");
    const std::string checkpoint = status.value("checkpoint", "");
    return (state == "blocked" && checkpoint == "integration_blocked.gateway.activateCandidate") ||
           (state == "running" && checkpoint == "activation_started");
  }

  static Answer operationStatus(const std::string& operationId) {
    return desktop("runtimeOperationStatus:withReply:", {{"operation_id", operationId}});
  }

  // The containers the engine holds for a runtime application, with the runtime instance each
  // was made for.
  static std::vector<std::pair<std::string, std::string>> containersOf(const std::string& app) {
    std::vector<std::pair<std::string, std::string>> found;
    const std::string listed =
        docker({"ps", "-a", "--filter", "label=io.tavrin.app-id=" + app, "--format",
                "{{.Names}}\t{{.Label \"io.tavrin.runtime-instance-id\"}}"});
    for (const std::string& line : lines(listed)) {
      const std::size_t tab = line.find('\t');
      found.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    return found;
  }

  static void removeDockerObjectsOf(const std::string& app) {
    const std::string label = "label=io.tavrin.app-id=" + app;
    for (const std::string& name : lines(docker({"ps", "-aq", "--filter", label}))) {
      docker({"rm", "-f", "--", name});
    }
    for (const std::string& name : lines(docker({"network", "ls", "-q", "--filter", label}))) {
      docker({"network", "rm", "--", name});
    }
    for (const std::string& name : lines(docker({"volume", "ls", "-q", "--filter", label}))) {
      docker({"volume", "rm", "-f", "--", name});
    }
    for (const std::string& name : lines(docker({"images", "-q", "--filter", label}))) {
      docker({"rmi", "-f", "--", name});
    }
  }

  static std::string httpGet(const std::string& url) {
    const auto response = devcloud_->client().request("GET", url);
    return response.status == 200 ? response.body : "(status " + std::to_string(response.status) + ")";
  }

  static inline std::string skipReason_;
  static inline bool prepared_ = false;
  static inline fs::path root_;
  static inline std::vector<std::string> environment_;
  static inline fs::path desktopClient_;
  static inline fs::path cliClient_;
  static inline fs::path project_;
  static inline std::string page_;
  static inline std::unique_ptr<DevcloudProcess> devcloud_;
  static inline std::unique_ptr<Child> agent_;
  static inline std::string userId_;
  static inline std::string orgId_;
  static inline std::string deviceId_;
  static inline std::string bearer_;
  static inline std::vector<std::string> createdApps_;
  // The managed host name devcloud gave each registered app, by app id.
  static inline std::map<std::string, std::string> managedHostnames_;
};

TEST_F(DeployHelloTest, BothClientIdentitiesAreServed) {
  // The desktop identity is served throughout; the command-line identity passes the peer check
  // and reaches its operations, which answer in the agent's domain.
  const Answer status = call(cliClient_, "cli", "runtimeCLIAuthorizationStatus:withReply:",
                             Json::object());
  if (!status.ok()) {
    EXPECT_EQ(status.error->value("domain", ""), "com.fennbrook.corvel.runtime-agent")
        << status.describe();
  }
  const Answer stranger = call(cliClient_, "desktop", "runtimeStatus:withReply:", Json::object());
  EXPECT_FALSE(stranger.ok()) << "the command-line tool was served as the desktop application";
}

TEST_F(DeployHelloTest, APlanDeploymentActivatesItsHealthyReleaseThroughTheGateway) {
  const std::string appId = registerApplication("Hello");
  const corvel::RuntimePlanDraftV1 draft = draftFor(appId);
  const corvel::RuntimePlanV1 plan = authoredPlan(draft);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(plan.identity.releaseId, draft.identity.releaseId);

  devcloud_->hook("DELETE", "requests");
  const auto deployment = startPlanDeployment(planDeployment(plan, unique("deploy")));
  ASSERT_EQ(deployment->waitForExit(kDeploymentLimit), 0) << deployment->text(Child::err);
  const Answer answer = answerOf(*deployment);
  const std::string operationId =
      answer.ok() ? answer.payload.value("operation_id", "") : answer.info("operation_id");
  ASSERT_FALSE(operationId.empty()) << answer.describe();

  // Activated through the gateway at devcloud's edge, the deployment succeeds.
  const Answer status = operationStatus(operationId);
  ASSERT_TRUE(status.ok()) << status.describe();
  EXPECT_EQ(status.payload.value("state", ""), "succeeded") << status.describe();
  ASSERT_TRUE(answer.ok()) << answer.describe();

  // A visitor of the app's host name at devcloud's edge gets the page through the tunnel.
  const std::string hostname = managedHostnames_[appId];
  ASSERT_FALSE(hostname.empty());
  devcloud_->hook("POST", "edge/routes",
                  {{"hostname", hostname},
                   {"device_id", deviceId_},
                   {"app_id", appId},
                   {"capsule_id", *draft.identity.controlPlaneCapsuleId},
                   {"runtime_instance_id",
                    answer.payload.at("identities").value("runtime_instance_id", "")},
                   {"activation_generation", answer.payload.value("generation", 0)}});
  const auto visitor = devcloud_->client().request("GET", devcloud_->edgeHttpUrl(), std::nullopt,
                                                   {"Host: " + hostname});
  devcloud_->hook("DELETE", "edge/routes");
  EXPECT_EQ(visitor.status, 200) << visitor.body;
  EXPECT_EQ(visitor.body, page_);

  // The candidate is healthy: it serves the page on its loopback address.
  const Answer listed = desktop("listRuntimeDeployments:withReply:");
  ASSERT_TRUE(listed.ok()) << listed.describe();
  std::optional<std::string> localURL;
  for (const Json& item : listed.payload.at("items")) {
    if (item.value("runtime_application_id", "") == draft.identity.runtimeApplicationId) {
      EXPECT_EQ(item.value("state", ""), "running") << item.dump();
      if (item.contains("local_url")) localURL = item["local_url"];
    }
  }
  ASSERT_TRUE(localURL) << listed.describe();
  EXPECT_EQ(httpGet(*localURL), page_);
}

TEST_F(DeployHelloTest, TheClassicDeploymentOfTheFolderServesThePage) {
  const auto build = corvel::BuildSecretEnvelopeV1::encode({});
  const auto runtime = corvel::RuntimeSecretEnvelopeV1::encode({});
  corvel::RuntimeDeployProjectRequest request;
  request.workspaceId = orgId_;
  request.appId = unique("classic");
  request.appName = "Hello classic";
  request.versionId = unique("version");
  request.internalPort = 3000;
  request.resources = {.memoryMB = 256, .cpuCores = 0.5, .diskGB = 1};
  request.buildSecretCount = build.metadata.count;
  request.buildSecretPayloadBytes = build.metadata.payloadBytes;
  request.buildSecretNamesSHA256 = build.metadata.namesSHA256;
  request.runtimeSecretCount = runtime.metadata.count;
  request.runtimeSecretPayloadBytes = runtime.metadata.payloadBytes;
  request.runtimeSecretPayloadSHA256 = runtime.metadata.payloadSHA256;
  request.runtimeSecretNamesSHA256 = runtime.metadata.namesSHA256;
  createdApps_.push_back(*request.appId);

  const auto child =
      start(desktopClient_, "desktop",
            "deployProjectDirectory:directory:buildSecrets:runtimeSecrets:withReply:",
            Json(request), /*withProject=*/true,
            std::pair{std::string(build.envelope.view()), std::string(runtime.envelope.view())});
  ASSERT_EQ(child->waitForExit(kDeploymentLimit), 0) << child->text(Child::err);
  const Answer deployed = answerOf(*child);
  ASSERT_TRUE(deployed.ok()) << deployed.describe();
  const std::string url = deployed.payload.value("public_url", "");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << deployed.describe();
  EXPECT_EQ(httpGet(url), page_);
}

TEST_F(DeployHelloTest, AnAgentKilledDuringADeploymentSettlesItAfterItsRestart) {
  const std::string appId = registerApplication("Hello again");
  const corvel::RuntimePlanDraftV1 draft = draftFor(appId);
  const corvel::RuntimePlanV1 plan = authoredPlan(draft);
  ASSERT_FALSE(HasFailure());
  const std::string application = draft.identity.runtimeApplicationId;
  const PlanDeployment deployment = planDeployment(plan, unique("deploy"));

  // Killed once the candidate's first container exists: in the middle of its start.
  auto interrupted = startPlanDeployment(deployment);
  ASSERT_TRUE(eventually([&] { return !containersOf(application).empty(); }, kDeploymentLimit))
      << "no container of the candidate appeared";
  agent_->kill();
  agent_.reset();
  EXPECT_EQ(interrupted->waitForExit(60s), 0) << interrupted->text(Child::err);
  EXPECT_FALSE(answerOf(*interrupted).ok());

  // Restarted, the agent settles what the killed process left; the same request, repeated under
  // its key, finds that operation again rather than beginning another.
  ASSERT_NO_FATAL_FAILURE(startAgent());
  const auto repeated = startPlanDeployment(deployment);
  ASSERT_EQ(repeated->waitForExit(kDeploymentLimit), 0) << repeated->text(Child::err);
  const Answer answer = answerOf(*repeated);
  const std::string operationId =
      answer.ok() ? answer.payload.value("operation_id", "") : answer.info("operation_id");
  ASSERT_FALSE(operationId.empty()) << answer.describe();
  const Answer status = operationStatus(operationId);
  ASSERT_TRUE(status.ok()) << status.describe();
  const std::string state = status.payload.value("state", "");
  const std::set<std::string> settled = {"blocked", "succeeded", "failed", "cancelled"};
  EXPECT_TRUE(settled.contains(state) || restsAtActivation(status.payload)) << status.describe();

  // Nothing is left that the journal does not account for: every container of the application
  // belongs to the operation's runtime instance, and none at all once it ended without success.
  const auto containers = containersOf(application);
  if (state == "failed" || state == "cancelled") {
    EXPECT_TRUE(containers.empty()) << containers.size() << " containers left";
  }
  for (const auto& [name, runtimeInstance] : containers) {
    EXPECT_EQ(runtimeInstance, "runtime-" + operationId) << name;
  }
}

TEST_F(DeployHelloTest, TheToolIsLinkedAndAuthorizedByTheDesktopAndThenGetsItsTokens) {
  // The tool of the agent's own bundle, linked into the private home.
  const fs::path bundle = fs::path(TAVRIN_BUNDLED_AGENT).parent_path().parent_path().parent_path()
                              .parent_path();
  const fs::path tool = fs::canonical(bundle / kCLIClientPath);
  const fs::path link = root_ / "home" / ".local" / "bin" / "tavrin";
  const Json executable{{"executable_path", tool.string()}};
  const Answer before = desktop("runtimeCLIExecutableStatus:withReply:", executable);
  ASSERT_TRUE(before.ok()) << before.describe();
  EXPECT_EQ(before.payload.value("installed", true), false);
  const Answer installed = desktop("installRuntimeCLIExecutable:withReply:", executable);
  ASSERT_TRUE(installed.ok()) << installed.describe();
  EXPECT_EQ(installed.payload.value("installed", false), true);
  EXPECT_EQ(installed.payload.value("destination_path", ""), link.string());
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), tool);

  // Not enabled yet: the status answers so, and the gate refuses the tool's other calls.
  const Answer off = call(cliClient_, "cli", "runtimeCLIAuthorizationStatus:withReply:",
                          Json::object());
  ASSERT_TRUE(off.ok()) << off.describe();
  EXPECT_EQ(off.payload.value("enabled", true), false);
  EXPECT_EQ(call(cliClient_, "cli", "runtimeStatus:withReply:", Json::object()).code(), 1109);

  // The desktop enables the tool at the backend and hands the agent the credential.
  const auto enabled = devcloud_->call("POST", "personal-cloud/cli-authorization",
                                       Json{{"org_id", orgId_}, {"device_id", deviceId_}},
                                       {bearer_});
  ASSERT_EQ(enabled.status, 201) << enabled.body;
  const std::string credential = enabled.json()["credential"];
  const Json install{{"authorization_id", enabled.json()["authorization_id"]},
                     {"backend_base_url", devcloud_->backendUrl() + "/api/v1/"},
                     {"org_id", orgId_},
                     {"user_id", userId_},
                     {"device_id", deviceId_},
                     {"credential_bytes", credential.size()},
                     {"credential_sha256", corvel::sha256Digest(std::string_view(credential))}};
  const fs::path request = root_ / "requests" / (unique("install") + ".json");
  writeFile(request, Json{{"protocol_version", 12}, {"request_id", unique("e2e")},
                          {"payload", install}}
                         .dump());
  const fs::path secret = root_ / "requests" / (unique("credential") + ".txt");
  writeFile(secret, credential);
  Child installing(desktopClient_,
                   {"desktop", "installRuntimeCLIAuthorization:credential:withReply:",
                    request.string(), "--secret", secret.string()},
                   environment_);
  ASSERT_EQ(installing.waitForExit(120s), 0) << installing.text(Child::err);
  const Answer stored = answerOf(installing);
  ASSERT_TRUE(stored.ok()) << stored.describe();
  EXPECT_EQ(stored.payload.value("enabled", false), true);
  EXPECT_EQ(stored.payload.value("locked", true), false);

  // The tool's token is the backend's, and accepted on a route the tool shares with the desktop;
  // its gated calls now pass.
  const Answer token = call(cliClient_, "cli", "runtimeCLIAccessToken:withReply:", Json::object());
  ASSERT_TRUE(token.ok()) << token.describe();
  EXPECT_EQ(token.payload.value("org_id", ""), orgId_);
  const auto shared = devcloud_->call(
      "POST", "personal-cloud/managed-addresses/query",
      Json{{"org_id", orgId_}, {"app_ids", Json::array()}},
      {"Authorization: Bearer " + token.payload.at("access_token").get<std::string>()});
  EXPECT_EQ(shared.status, 200) << shared.body;
  const Answer again = call(cliClient_, "cli", "runtimeCLIAccessToken:withReply:", Json::object());
  ASSERT_TRUE(again.ok()) << again.describe() << " (the rotated credential was not stored)";
  EXPECT_TRUE(call(cliClient_, "cli", "runtimeStatus:withReply:", Json::object()).ok());

  // The project bindings of the profile: a folder's binding is made once and removed.
  const std::string projectKey = std::string(63, 'c') + "3";
  const Answer bound = call(cliClient_, "cli", "resolveRuntimeCLIProjectBinding:withReply:",
                            Json{{"projectKey", projectKey}, {"displayName", "Hello"}});
  ASSERT_TRUE(bound.ok()) << bound.describe();
  const Answer same = call(cliClient_, "cli", "resolveRuntimeCLIProjectBinding:withReply:",
                           Json{{"projectKey", projectKey}, {"displayName", "Other"}});
  ASSERT_TRUE(same.ok()) << same.describe();
  EXPECT_EQ(same.payload, bound.payload);
  const Answer removed = call(cliClient_, "cli", "removeRuntimeCLIProjectBinding:withReply:",
                              Json{{"projectKey", projectKey}});
  ASSERT_TRUE(removed.ok()) << removed.describe();
  EXPECT_EQ(removed.payload, bound.payload);

  // Signed out, the tool is locked out; a link to another file is a stale tool.
  ASSERT_TRUE(desktop("lockRuntimeCLIAuthorization:withReply:").ok());
  EXPECT_EQ(call(cliClient_, "cli", "runtimeCLIAccessToken:withReply:", Json::object()).code(),
            1110);
  fs::remove(link);
  fs::create_symlink(cliClient_, link);
  EXPECT_EQ(call(cliClient_, "cli", "runtimeCLIAccessToken:withReply:", Json::object()).code(),
            1112);
  ASSERT_TRUE(desktop("disableRuntimeCLIAuthorization:withReply:").ok());
}

}  // namespace
}  // namespace tavrin::e2e
