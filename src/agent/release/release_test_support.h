// What the release execution's engine tests share: a small project (its own Dockerfile on the
// catalog's Node 22 image, an HTTP server and a release task), plans authored from it, a
// controller on the test engine with both adapters, and removal of everything a test's
// application left on the engine. Skipped without TAVRIN_TEST_DOCKER_HOST or
// TAVRIN_TEST_MANAGED_BUILD_CATALOG (scripts/test sets both).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/deploy/deploy_test_support.h"
#include "agent/deploy/runtime_plan_author.h"
#include "agent/docker/docker_deployment_test_support.h"
#include "agent/docker/docker_engine_test_support.h"
#include "agent/release/docker_runtime_plan_adapters.h"
#include "agent/release/release_objects.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin::release_test {

using namespace std::chrono_literals;
using docker_test::ControllerTestBed;
using docker_test::DockerTestEngine;
using docker_test::uniqueName;

inline constexpr const char* kCatalogVariable = "TAVRIN_TEST_MANAGED_BUILD_CATALOG";

/// The server of every test release: /health answers 200, /fail 500, /whoami the release's mark,
/// its user and whether its runtime secret arrived, /write adds a row to the SQLite datastore
/// and answers the row count (500 when it cannot write), /resolve the address a name resolves to.
inline std::string serverProgram(std::string_view mark) {
  return "const MARK = '" + std::string(mark) + "';\n" + R"JS(
const http = require('http');
const dns = require('dns');
http.createServer((request, response) => {
  const url = new URL(request.url, 'http://local');
  if (url.pathname === '/health') return response.end('ok');
  if (url.pathname === '/fail') { response.statusCode = 500; return response.end('failing'); }
  if (url.pathname === '/whoami') {
    return response.end(MARK + ' ' + process.getuid() + ' ' +
                        (process.env.API_TOKEN === 'token-value' ? 'secret' : 'nosecret'));
  }
  if (url.pathname === '/write') {
    try {
      const { DatabaseSync } = require('node:sqlite');
      const db = new DatabaseSync(process.env.TAVRIN_SQLITE_PATH);
      db.exec('CREATE TABLE IF NOT EXISTS writes (mark TEXT)');
      db.prepare('INSERT INTO writes VALUES (?)').run(MARK);
      const rows = db.prepare('SELECT mark FROM writes ORDER BY rowid').all();
      db.close();
      return response.end('wrote ' + rows.map((row) => row.mark).join(','));
    } catch (error) {
      response.statusCode = 500;
      return response.end('refused ' + (error.code || error.message));
    }
  }
  if (url.pathname === '/resolve') {
    return dns.lookup(url.searchParams.get('name'), { family: 4 }, (error, address) =>
      response.end(error ? 'error ' + error.code : address));
  }
  response.end('hello ' + MARK);
}).listen(8080);
)JS";
}

/// Prints a fresh random value, so a second run would show.
inline constexpr std::string_view kTaskProgram =
    "console.log('task ' + require('crypto').randomUUID());\n";

/// One GET of http://127.0.0.1:<port><path>: status line and body, "" when nothing answers.
inline std::string httpGet(std::int64_t port, const std::string& path) {
  const std::string answer = docker_test::loopbackGet(port, path);
  const auto body = answer.find("\r\n\r\n");
  const auto line = answer.find("\r\n");
  if (body == std::string::npos || line == std::string::npos) return answer;
  return answer.substr(0, line) + " " + answer.substr(body + 4);
}

/// Waits until `condition` holds, at most `limit`.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::seconds limit = 300s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

/// The writer lease the datastore side grants, as the test sets it.
struct TestWriterLease {
  std::mutex lock;
  std::optional<RuntimePlanSQLiteWriterAuthorization> current;
};

class ReleaseEngineTest : public deploy_test::DeployProjectTest {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_TEST_DOCKER_ENGINE();
    const char* catalog = std::getenv(kCatalogVariable);
    if (catalog == nullptr || catalog[0] == '\0') {
      GTEST_SKIP() << kCatalogVariable
                   << " is unset: no local base images to build on (scripts/base-images makes "
                      "them; scripts/test sets it).";
    }
    DeployProjectTest::SetUp();
    catalog_ = std::make_shared<const BuiltInManagedBuildCatalogProvider>(
        BuiltInManagedBuildCatalogProvider::forFile(catalog));
    frameworkAdapter_ = std::make_shared<const ProductionManagedFrameworkAdapter>(catalog_);
    baseImage_ = catalog_->load().image(22).reference;
    appId_ = uniqueName("app");
    engine_.emplace();
    bed_.emplace(*engine_, hooks());
    adapters();
  }

  void TearDown() override {
    build_.reset();
    runtime_.reset();
    bed_.reset();
    if (engine_) removeApplicationObjects();
    engine_.reset();
    DeployProjectTest::TearDown();
  }

  DockerRuntimeHooks hooks() {
    DockerRuntimeHooks value = docker_test::quickHooks();
    value.managedBuildCatalog = catalog_;
    value.frameworkAdapter = frameworkAdapter_;
    value.runtimePlanSQLiteWriterStartAuthorizer =
        [lease = lease_](const std::string&, const std::string&, const std::string&) {
          std::lock_guard guard(lease->lock);
          if (!lease->current) throw std::runtime_error("no writer lease");
          return *lease->current;
        };
    return value;
  }

  void adapters() {
    build_.emplace(bed_->controller());
    runtime_.emplace(bed_->controller());
  }

  /// An agent restart: a new controller on the same runtime root and journal.
  void restartController() {
    build_.reset();
    runtime_.reset();
    bed_->restart(hooks());
    adapters();
  }

  DockerRuntimeController& controller() { return bed_->controller(); }
  const DockerCommandRunner& docker() { return controller().docker(); }

  /// The project of release `mark`: its own Dockerfile on the Node 22 image, the server and the
  /// release task.
  void writeProject(std::string_view mark, std::string_view extraDockerfileLines = "") {
    write("Dockerfile", "FROM " + baseImage_ +
                            "\nWORKDIR /app\nCOPY server.js task.js ./\nUSER 10001:10001\n"
                            "EXPOSE 8080\n" +
                            std::string(extraDockerfileLines) +
                            "CMD [\"node\", \"/app/server.js\"]\n");
    write("server.js", serverProgram(mark));
    write("task.js", kTaskProgram);
  }

  /// The plan of the project as it is now, for release `releaseId` of the test's application.
  corvel::RuntimePlanV1 authorPlan(
      const std::string& releaseId,
      const std::function<void(corvel::RuntimePlanDraftV1&)>& change = {}) {
    corvel::RuntimePlanDraftV1 draft = corvel::test::validDraft();
    draft.identity.runtimeApplicationId = appId_;
    draft.identity.releaseId = releaseId;
    draft.data = {};
    draft.egress = {.mode = corvel::RuntimeEgressModeV1::denyAll, .rules = {}};
    draft.releaseTask =
        corvel::RuntimeReleaseTaskV1{.arguments = {"node", "/app/task.js"}, .timeoutSeconds = 60};
    draft.secrets = {corvel::test::secret(corvel::test::kRuntime, "API_TOKEN")};
    draft.service.internalPort = 8080;
    draft.service.startCommand.reset();
    draft.service.health = {.path = "/health",
                            .initialDelaySeconds = 0,
                            .intervalSeconds = 1,
                            .timeoutSeconds = 1,
                            .failureThreshold = 30,
                            .successStatusLowerBound = 200,
                            .successStatusUpperBound = 299};
    if (change) change(draft);
    const RuntimePlanAuthor author(frameworkAdapter_, catalog_, snapshotDirectory());
    return author.author({draft}, seal()).plan;
  }

  static RuntimePlanExecutionContext contextOf(const corvel::RuntimePlanV1& plan,
                                               std::uint64_t generation = 1) {
    const std::string operation = uniqueName("op");
    return {.operationId = operation,
            .idempotencyKey = operation,
            .plan = plan,
            .planHash = plan.planHash(),
            .generation = generation,
            .runtimeInstanceId = "runtime-" + operation};
  }

  RuntimePlanBuildArtifact buildArtifact(const RuntimePlanExecutionContext& context) {
    const auto folder = openProject();
    return build_->buildArtifact(context, folder.get(), {});
  }

  static RuntimePlanSecretValues runtimeSecrets() {
    RuntimePlanSecretValues values;
    values.emplace("API_TOKEN", corvel::SecretBytes(std::string_view("token-value")));
    return values;
  }

  /// Built, inspected and started: the candidate of `context` with the test's runtime secret.
  RuntimePlanCandidateOutput startBuilt(
      const RuntimePlanExecutionContext& context,
      const std::optional<RuntimePlanDatastoreOutput>& datastore = std::nullopt) {
    const auto artifact = buildArtifact(context);
    const auto summary = build_->inspectArtifact(context, artifact);
    EXPECT_EQ(summary.status, corvel::RuntimeInspectionStatusV1::passed)
        << corvel::corvelEncode(summary);
    return runtime_->startCandidate(context, artifact, datastore, runtimeSecrets());
  }

  DockerDeploymentRecord recordOf(const RuntimePlanCandidateOutput& candidate) {
    return controller().ownedRecord(candidate.providerInstanceId);
  }

  /// The recorded-profile check with the release execution's full context: every network and
  /// container of the record against the profile it was created with.
  void expectRecordedProfile(const DockerDeploymentRecord& record) {
    ASSERT_TRUE(record.localPort);
    EXPECT_NO_THROW(validateRecordedSecurityProfile(
        docker(), record, *record.localPort, controller().runtimePlanSecurityProfileContext()));
  }

  bool exists(const std::string& kind, const std::string& name) {
    const SubprocessResult result = docker().run(docker().dockerRequest(
        {kind, "inspect", "--", name}, 30s, DockerCommandRunner::kDefaultCaptureBytes));
    return result.status == 0;
  }

  std::string stateOf(const std::string& container) {
    return engine_->run({"inspect", "--format", "{{.State.Status}}", "--", container});
  }

  /// Every object that carries the test application's label.
  std::vector<std::string> applicationObjects(const std::string& kind) {
    const std::string filter = "label=io.tavrin.app-id=" + appId_;
    std::vector<std::string> arguments;
    if (kind == "container") arguments = {"ps", "-aq", "--filter", filter};
    if (kind == "network") arguments = {"network", "ls", "-q", "--filter", filter};
    if (kind == "volume") arguments = {"volume", "ls", "-q", "--filter", filter};
    if (kind == "image") arguments = {"image", "ls", "-q", "--filter", filter};
    const std::string output = engine_->run(arguments);
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start < output.size()) {
      const auto end = std::min(output.find('\n', start), output.size());
      if (end > start) ids.push_back(output.substr(start, end - start));
      start = end + 1;
    }
    return ids;
  }

  void removeApplicationObjects() {
    const auto quietly = [&](std::vector<std::string> arguments) {
      (void)engine_->docker().run(engine_->docker().dockerRequest(
          std::move(arguments), 60s, DockerCommandRunner::kDefaultCaptureBytes));
    };
    for (const auto& id : applicationObjects("container"))
      quietly({"rm", "--force", "--volumes", id});
    for (const auto& id : applicationObjects("network")) quietly({"network", "rm", id});
    for (const auto& id : applicationObjects("volume")) quietly({"volume", "rm", "--force", id});
    for (const auto& id : applicationObjects("image")) quietly({"image", "rm", "--force", id});
  }

  std::shared_ptr<const BuiltInManagedBuildCatalogProvider> catalog_;
  std::shared_ptr<const ProductionManagedFrameworkAdapter> frameworkAdapter_;
  std::string baseImage_;
  std::string appId_;
  std::shared_ptr<TestWriterLease> lease_ = std::make_shared<TestWriterLease>();
  std::optional<DockerTestEngine> engine_;
  std::optional<ControllerTestBed> bed_;
  std::optional<DockerRuntimePlanBuildAdapter> build_;
  std::optional<DockerRuntimePlanRuntimeAdapter> runtime_;
};

}  // namespace tavrin::release_test
