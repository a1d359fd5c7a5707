// A deployment on a real engine: a small project folder is authored into a plan and deployed
// through every stage on the Docker adapters, up to the gateway, whose integration this build
// does not connect yet. The deployment must rest blocked there with its candidate healthy and
// answering on its loopback address. Needs TAVRIN_TEST_DOCKER_HOST and
// TAVRIN_TEST_MANAGED_BUILD_CATALOG (scripts/test sets both); skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agent/deploy/deploy_test_support.h"
#include "agent/deploy/runtime_plan_author.h"
#include "agent/docker/docker_deployment_test_support.h"
#include "agent/docker/docker_engine_test_support.h"
#include "agent/executor/executor_test_support.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/unconnected_adapters.h"
#include "agent/release/docker_runtime_plan_adapters.h"
#include "platform/ipc/unique_fd.h"
#include "platform/keychain/keychain.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

constexpr const char* kCatalogVariable = "TAVRIN_TEST_MANAGED_BUILD_CATALOG";

/// The status line of one GET of `url` ("http://127.0.0.1:<port>"), or "" when nothing answers.
std::string statusLineOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  const int port = std::stoi(url.substr(colon + 1));
  const corvel::ipc::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "";
  }
  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  return answer.substr(0, answer.find("\r\n"));
}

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
    runtime_ = std::make_unique<DockerRuntimePlanRuntimeAdapter>(bed_->controller());
    journal_ = std::make_unique<RuntimeStateJournal>(base_ / "runtime" / "journal.sqlite3");
    keychain_ = std::make_unique<corvel::keychain::FileKeychain>(base_ / "keychain");
    secrets_ = std::make_unique<RuntimeApplicationSecretStore>(
        std::make_unique<KeychainRuntimeApplicationSecretItemStore>(*keychain_, "test.engine"));
    executor_ = std::make_unique<RuntimePlanExecutor>(*journal_, *secrets_, *build_, *runtime_,
                                                      datastore_, gateway_, controlPlane_);
  }
  void TearDown() override {
    if (context_) {
      try {
        runtime_->requestCancellation(*context_);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the candidate could not be stopped: " << error.what();
      }
    }
    executor_.reset();
    journal_.reset();
    bed_.reset();
    engine_.reset();  // removes every tracked object
    if (!base_.empty()) DeployProjectTest::TearDown();
  }

  /// Every Docker object the candidate of `name` is made of, for removal at the end.
  void trackCandidate(const std::string& name) {
    for (const char* suffix : {"", "-egress", "-ingress"}) engine_->trackContainer(name + suffix);
    for (const char* suffix : {"-net", "-egress-net", "-ingress-net"}) {
      engine_->trackNetwork(name + suffix);
    }
    for (const char* tag : {":artifact", ":egress-proxy", ":ingress-proxy"}) {
      engine_->trackImage("tavrin.local/" + name + tag);
    }
  }

  std::shared_ptr<const BuiltInManagedBuildCatalogProvider> catalog_;
  std::unique_ptr<docker_test::DockerTestEngine> engine_;
  std::unique_ptr<docker_test::ControllerTestBed> bed_;
  std::unique_ptr<DockerRuntimePlanBuildAdapter> build_;
  std::unique_ptr<DockerRuntimePlanRuntimeAdapter> runtime_;
  UnconnectedRuntimePlanDatastoreAdapter datastore_;
  UnconnectedRuntimePlanGatewayAdapter gateway_;
  UnconnectedRuntimePlanControlPlaneAdapter controlPlane_;
  std::unique_ptr<RuntimeStateJournal> journal_;
  std::unique_ptr<corvel::keychain::Keychain> keychain_;
  std::unique_ptr<RuntimeApplicationSecretStore> secrets_;
  std::unique_ptr<RuntimePlanExecutor> executor_;
  std::optional<RuntimePlanExecutionContext> context_;
};

TEST_F(EngineDeployment, DeploysASmallProjectUpToTheGatewayAndRestsThereHealthy) {
  // busybox-static on scratch: a project with no base image, serving "ok" on its port.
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

  corvel::RuntimePlanDraftV1 draft = corvel::test::validDraft();
  draft.identity.runtimeApplicationId = docker_test::uniqueName("app");
  draft.identity.releaseId = docker_test::uniqueName("release");
  draft.service.startCommand.reset();
  draft.service.health.path = "/";
  draft.service.health.initialDelaySeconds = 0;
  draft.service.health.intervalSeconds = 1;
  draft.service.health.timeoutSeconds = 1;
  draft.service.health.failureThreshold = 30;
  draft.data = {};
  draft.egress = {};
  draft.releaseTask.reset();
  draft.secrets.clear();
  const RuntimePlanAuthor author(
      std::make_shared<const ProductionManagedFrameworkAdapter>(catalog_), catalog_,
      snapshotDirectory());
  const auto project = openProject();
  const corvel::RuntimePlanV1 plan = author.author({.draft = draft}, project.get()).plan;

  test::DeployCall call = test::deployCall(plan, "engine-deploy-1");
  try {
    executor_->deploy(call.request, project.get(), call.buildEnvelope.bytes(),
                      call.runtimeEnvelope.bytes());
    ADD_FAILURE() << "the deployment went past the unconnected gateway";
  } catch (const RuntimePlanExecutorError& error) {
    EXPECT_EQ(error.errorCase(), RuntimePlanExecutorError::Case::integrationBlocked);
    EXPECT_EQ(error.detail(), "gateway.activateCandidate");
  } catch (const corvel::DomainError& error) {
    ADD_FAILURE() << "the deployment failed: " << error.code() << " " << error.message() << " ("
                  << error.failureReason().value_or("") << ") at "
                  << error.stringValue("operation_stage").value_or("?");
  }
  const auto operations = journal_->listOperations({.limit = 10});
  ASSERT_EQ(operations.operations.size(), 1u);
  const std::string operationId = operations.operations.front().operationId;
  const RuntimeDeploymentExecutionRecord record = journal_->deploymentExecutionRecord(operationId);
  if (record.release.providerInstanceId) trackCandidate(*record.release.providerInstanceId);
  context_ = RuntimePlanExecutionContext{
      .operationId = operationId,
      .idempotencyKey = record.operation.idempotencyKey,
      .plan = plan,
      .planHash = plan.planHash(),
      .generation = record.operation.generation.value_or(1),
      .runtimeInstanceId = record.release.runtimeInstanceId.value_or("runtime-" + operationId)};

  EXPECT_EQ(record.operation.state, corvel::RuntimeOperationStateV1::blocked);
  EXPECT_EQ(record.operation.checkpoint, "integration_blocked.gateway.activateCandidate");
  EXPECT_TRUE(record.release.candidateHealthy);
  EXPECT_EQ(record.release.inspection.status, corvel::RuntimeInspectionStatusV1::passed);
  ASSERT_TRUE(record.release.localURL);
  EXPECT_EQ(statusLineOf(*record.release.localURL), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tavrin
