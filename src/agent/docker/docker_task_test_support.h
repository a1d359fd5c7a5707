// A running runtime-plan deployment on the test engine, made as the agent makes one: its image,
// three networks, the secrets volume (populated by the agent's populator), the application and its
// two proxies, each with its profile's flags and the ownership labels, and its record in a
// controller's state directory. One-off tasks run against it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/docker/docker_deployment_record.h"
#include "agent/docker/docker_engine_test_support.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_runtime_secrets.h"
#include "agent/docker/docker_security_profile.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin::docker_test {

class NoSubnetAllocator final : public RuntimeDockerNetworkSubnetAllocating {
 public:
  RuntimeDockerNetworkSubnetReservation reserveSubnet(const std::string&,
                                                      RuntimeDockerNetworkSubnetPurpose) override {
    throw std::logic_error("tasks create no networks");
  }
  void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation&) override {}
  void releaseReservationIfNetworkAbsent(const std::string&) override {}
};

class RuntimeTaskEngineTest : public DockerEngineTest {
 protected:
  static constexpr const char* kWorkspace = "ws-1";
  static constexpr const char* kRelease = "release-1";

  void SetUp() override {
    DockerEngineTest::SetUp();
    if (IsSkipped()) return;
    suffix_ = uniqueName("tk");
    appId_ = "app-" + suffix_.substr(3);
    secretValue_ = "tok-" + uniqueName("secret").substr(7);
    const std::map<std::string, std::string> ownership = {{"io.tavrin.owner", "runtime-agent"},
                                                          {"io.tavrin.workspace-id", kWorkspace},
                                                          {"io.tavrin.app-id", appId_},
                                                          {"io.tavrin.version-id", kRelease}};
    image_ = engine().buildBusyboxImage("tavrin.local/" + suffix_ + "-app", ownership,
                                        "USER 10001:10001\n");

    auto& r = record_;
    r.workspaceId = kWorkspace;
    r.appId = appId_;
    r.providerInstance = suffix_ + "-app";
    r.containerName = r.providerInstance;
    r.imageReference = image_;
    r.ociDigest = engine().run({"image", "inspect", "--format", "{{.Id}}", image_});
    r.versionId = kRelease;
    r.securityProfileVersion = 5;
    r.egressPolicyMode = "deny_all";
    r.egressPolicyRules = std::vector<DockerRecordedEgressRule>{};
    r.ingressProxyContainerName = suffix_ + "-ingress";
    r.egressProxyContainerName = suffix_ + "-egress";
    r.ingressProxyImageReference = image_;
    r.egressProxyImageReference = image_;
    r.networkName = makeNetwork(suffix_ + "-app", /*internal=*/true, {}, ownership);
    r.egressNetworkName = makeNetwork(suffix_ + "-egress", false, {}, ownership);
    r.ingressNetworkName =
        makeNetwork(suffix_ + "-ingress", false, publicationNetworkOptions(), ownership);
    r.runtimeSecretsVolumeName = suffix_ + "-secrets";
    engine().trackVolume(*r.runtimeSecretsVolumeName);
    createOwnedRuntimeSecretsVolume(docker(), *r.runtimeSecretsVolumeName, kWorkspace, appId_,
                                    kRelease);
    RuntimeSecretValues secrets;
    secrets.emplace("API_TOKEN", corvel::SecretBytes(std::string_view(secretValue_)));
    populateRuntimeSecretsVolume(docker(), *r.runtimeSecretsVolumeName, secrets, "10001:10001",
                                 image_);
    r.state = "running";
    r.localPort = freeLoopbackPort();
    r.resources = {.memoryMB = 96, .cpuCores = 0.5, .diskGB = 1};
    r.internalPort = 8080;
    r.updatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    r.runtimeApplicationId = appId_;
    r.releaseId = kRelease;
    r.runtimeInstanceId = "ri-1";
    r.providerInstanceId = r.providerInstance;
    r.runtimePlanGeneration = 1;
    r.runtimePlanOperationId = "op-1";
    auto plan = corvel::test::smallPlan();
    plan.workspaceId = kWorkspace;
    plan.identity.runtimeApplicationId = appId_;
    plan.identity.releaseId = kRelease;
    r.runtimePlanHash = plan.planHash();
    r.runtimePlan = plan;

    const std::string port = std::to_string(*r.localPort);
    createHardened(
        r.containerName, ownership, "96m", runtimeNanoCPUs(0.5), "256", "64m", r.networkName,
        {"--user", "10001:10001", "--mount",
         "type=volume,src=" + *r.runtimeSecretsVolumeName + ",dst=/run/tavrin-secrets,readonly",
         "--entrypoint", "/bin/sh", image_, "/run/tavrin-secrets/entrypoint.sh", "sleep", "600"});
    createHardened(
        *r.ingressProxyContainerName, ownership, "128m", 250000000, "64", "16m",
        *r.ingressNetworkName,
        {"--user", "10001:10001", "-p", "127.0.0.1:" + port + ":8080", image_, "sleep", "600"});
    engine().run({"network", "connect", r.networkName, *r.ingressProxyContainerName});
    createHardened(*r.egressProxyContainerName, ownership, "128m", 250000000, "64", "16m",
                   r.networkName, {"--user", "10001:10001", image_, "sleep", "600"});
    engine().run({"network", "connect", *r.egressNetworkName, *r.egressProxyContainerName});
    for (const auto& name :
         {*r.egressProxyContainerName, r.containerName, *r.ingressProxyContainerName}) {
      engine().run({"start", name});
    }
    controller_ = makeController();
    persistRecord();
  }

  void TearDown() override {
    controller_.reset();
    for (const auto& name : taskContainers_) {
      (void)docker().run(docker().dockerRequest({"rm", "--force", "--volumes", name},
                                                std::chrono::seconds(30),
                                                DockerCommandRunner::kDefaultCaptureBytes));
    }
  }

  /// A controller on this deployment's runtime root; a second one stands for a restarted agent.
  std::unique_ptr<DockerRuntimeController> makeController() {
    return std::make_unique<DockerRuntimeController>(
        DockerRuntimePaths::forRuntimeRoot(engine().runtimeRoot()), docker().settings(),
        engine().runner(), allocator_);
  }

  void persistRecord() { DockerDeploymentRecordStore(controller_->paths()).persist(record_); }

  corvel::RuntimeTaskRunRequestV1 request(std::string key, std::vector<std::string> arguments,
                                          std::uint16_t timeoutSeconds = 60) {
    // Removed after the test should the task leave it behind.
    taskContainers_.push_back("tavrin-task-" + runtimeTaskTokenOf(key));
    return {.idempotencyKey = std::move(key),
            .runtimeApplicationId = appId_,
            .providerInstanceId = record_.providerInstance,
            .arguments = std::move(arguments),
            .timeoutSeconds = timeoutSeconds};
  }

  static std::string runtimeTaskTokenOf(const std::string& key) {
    return corvel::hexLower(corvel::sha256(key)).substr(0, 24);
  }

  std::string makeNetwork(const std::string& name, bool internal,
                          const std::map<std::string, std::string>& options,
                          const std::map<std::string, std::string>& labels) {
    // Engine 20.10 shows a gateway only when one was given at creation.
    std::uint8_t random[2];
    corvel::randomBytes(random);
    const auto prefix =
        "10." + std::to_string(160 + random[0] % 90) + "." + std::to_string(random[1]);
    std::vector<std::string> arguments = {"--subnet", prefix + ".0/24", "--gateway", prefix + ".1"};
    if (internal) arguments.push_back("--internal");
    for (const auto& [key, value] : options) {
      arguments.insert(arguments.end(), {"--opt", key + "=" + value});
    }
    return engine().createNetwork(name, labels, arguments);
  }

  void createHardened(const std::string& name, const std::map<std::string, std::string>& labels,
                      const std::string& memory, std::int64_t nanoCPUs, const std::string& pids,
                      const std::string& shm, const std::string& network,
                      const std::vector<std::string>& rest) {
    std::vector<std::string> arguments = {"create", "--name", name};
    for (const auto& [key, value] : labels) {
      arguments.insert(arguments.end(), {"--label", key + "=" + value});
    }
    arguments.insert(arguments.end(), {"--init",         "--read-only",
                                       "--cap-drop",     "ALL",
                                       "--security-opt", "no-new-privileges",
                                       "--memory",       memory,
                                       "--memory-swap",  memory,
                                       "--cpus",         dockerCPUsArgument(nanoCPUs),
                                       "--pids-limit",   pids,
                                       "--ulimit",       "nofile=1024:1024",
                                       "--shm-size",     shm,
                                       "--restart",      "no",
                                       "--stop-timeout", "15",
                                       "--log-driver",   "json-file",
                                       "--log-opt",      "max-size=10m",
                                       "--log-opt",      "max-file=3",
                                       "--network",      network});
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    engine().trackContainer(name);
    engine().run(arguments);
  }

  std::string suffix_, appId_, image_, secretValue_;
  DockerDeploymentRecord record_;
  NoSubnetAllocator allocator_;
  std::unique_ptr<DockerRuntimeController> controller_;
  std::vector<std::string> taskContainers_;
};

}  // namespace tavrin::docker_test
