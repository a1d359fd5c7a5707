// Helpers for the engine tests of the deployment operations: a controller on the test engine
// with a real journal behind its subnet allocator, and a classic deployment laid out exactly as
// the agent lays one out (three networks, two proxies, the application, its record), made with
// the production builders from small local stand-in images: each proxy stand-in serves HTTP on
// port 8080 itself and reports healthy, so the loopback port answers without a real proxy.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/deploy/egress/egress_policy.h"
#include "agent/docker/docker_engine_test_support.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_object_builders.h"
#include "agent/docker/docker_start_gates.h"
#include "agent/host/network_inspector.h"
#include "agent/host/subnet_allocator.h"
#include "agent/journal/journal_open.h"

namespace tavrin::docker_test {

using namespace std::chrono_literals;

/// Production waits, shortened: the stand-ins report healthy within a second or two.
inline DockerRuntimeHooks quickHooks() {
  DockerRuntimeHooks hooks;
  hooks.waits.healthyContainer = {5s, 250ms, 120};
  hooks.waits.localHealth = {2s, 250ms, 60};
  hooks.waits.applicationSlotPoll = 20ms;
  hooks.waits.applicationSlotLimit = 20s;
  return hooks;
}

/// A controller on the test engine, its runtime root and journal in the engine's temporary
/// directory. `restart` replaces the controller with a new one on the same root, as an agent
/// restart does.
class ControllerTestBed {
 public:
  explicit ControllerTestBed(DockerTestEngine& engine, DockerRuntimeHooks hooks = quickHooks())
      : engine_(engine), root_(engine.directory() / "agent-runtime") {
    journal_ = std::make_unique<RuntimeStateJournal>(root_ / "journal.sqlite");
    DockerClientSettings client;
    client.environment = {{"DOCKER_HOST", testEngineHost().value_or("")},
                          {"DOCKER_CONFIG", (engine.directory() / "docker-config").string()}};
    allocator_ = std::make_unique<JournalRuntimeDockerNetworkSubnetAllocator>(
        journal_->dockerNetworkSubnetLedger(),
        std::make_unique<DockerRuntimeNetworkEnvironmentInspector>(client, engine.runner()));
    restart(std::move(hooks));
  }

  void restart(DockerRuntimeHooks hooks = quickHooks()) {
    controller_.reset();
    DockerEngineSettings settings;
    settings.dockerHost = testEngineHost();
    settings.configDirectory = engine_.directory() / "docker-config";
    controller_ = std::make_unique<DockerRuntimeController>(
        DockerRuntimePaths::forRuntimeRoot(root_), settings, engine_.runner(), *allocator_,
        std::move(hooks));
  }

  DockerRuntimeController& controller() { return *controller_; }
  RuntimeDockerNetworkSubnetAllocating& allocator() { return *allocator_; }
  const std::filesystem::path& runtimeRoot() const { return root_; }

 private:
  DockerTestEngine& engine_;
  std::filesystem::path root_;
  std::unique_ptr<RuntimeStateJournal> journal_;
  std::unique_ptr<JournalRuntimeDockerNetworkSubnetAllocator> allocator_;
  std::unique_ptr<DockerRuntimeController> controller_;
};

/// FROM scratch busybox serving "ok" over HTTP on 8080, healthy once it answers.
inline constexpr std::string_view kServingImageLines =
    "RUN [\"/bin/busybox\", \"mkdir\", \"-p\", \"/www\"]\n"
    "RUN [\"/bin/busybox\", \"sh\", \"-c\", \"echo ok > /www/index.html\"]\n"
    "HEALTHCHECK --interval=1s --timeout=2s --retries=30 "
    "CMD [\"/bin/wget\", \"-q\", \"-O\", \"/dev/null\", \"http://127.0.0.1:8080/\"]\n"
    "CMD [\"/bin/httpd\", \"-f\", \"-vv\", \"-p\", \"8080\", \"-h\", \"/www\"]\n";

/// Every name of one stand-in deployment, derived as the agent derives them.
struct StandInNames {
  std::string workspaceId;
  std::string appId;
  std::string versionId;
  std::string base;

  static StandInNames fresh(std::string appId = uniqueName("app"),
                            std::string versionId = uniqueName("v")) {
    StandInNames names{.workspaceId = "ws-test",
                       .appId = std::move(appId),
                       .versionId = std::move(versionId),
                       .base = {}};
    names.base = "tavrin-" + objectComponent(names.appId) + "-" + objectComponent(names.versionId);
    return names;
  }
  DockerImageOwnership ownership() const { return {workspaceId, appId, versionId}; }
};

/// Lays out and starts one classic deployment from the builders and persists its record
/// ("running"). Every object is tracked for removal. Each network and container is checked
/// against its profile right after it was created (the builders' own steps do it).
inline DockerDeploymentRecord deployStandIn(DockerTestEngine& engine, ControllerTestBed& bed,
                                            const StandInNames& names,
                                            corvel::AppResources resources = {
                                                .memoryMB = 128, .cpuCores = 0.25, .diskGB = 1}) {
  auto& controller = bed.controller();
  const auto& docker = controller.docker();
  const auto features = controller.engineFeatures();
  const auto ownership = names.ownership();
  const std::string image =
      "tavrin.local/" + objectComponent(names.appId) + ":" + objectComponent(names.versionId);
  engine.buildBusyboxImage(image,
                           {{"io.tavrin.owner", "runtime-agent"},
                            {"io.tavrin.workspace-id", names.workspaceId},
                            {"io.tavrin.app-id", names.appId},
                            {"io.tavrin.version-id", names.versionId}},
                           kServingImageLines);
  for (const char* suffix : {"-ingress", "-egress"}) {
    engine.trackImage(image + suffix);
    engine.run({"tag", image, image + suffix});
  }

  const std::string applicationNetwork = names.base + "-net";
  const std::string ingressNetwork = names.base + "-ingress-net";
  const std::string egressNetwork = names.base + "-egress-net";
  bool created = false;
  DockerNetworkProgress progress;
  for (const auto& [name, role] : {std::pair{applicationNetwork, DockerNetworkRole::application},
                                   std::pair{egressNetwork, DockerNetworkRole::egress},
                                   std::pair{ingressNetwork, DockerNetworkRole::ingress}}) {
    engine.trackNetwork(name);
    createProfiledNetwork(docker, bed.allocator(), name, role, ownership, features, progress);
  }

  const std::int64_t port = allocateLoopbackPort();
  DockerEgressProxySpec egress{
      .containerName = names.base + "-egress",
      .imageReference = image + "-egress",
      .egressNetwork = egressNetwork,
      .applicationNetwork = applicationNetwork,
      .environment = TavrinEgressConfiguration::legacyPublic().dockerEnvironment()};
  engine.trackContainer(egress.containerName);
  createContainer(docker, egressProxyCreateArguments(egress, ownership, features), created);
  docker.runDockerChecked(egressProxyConnectArguments(egress), 60s);
  checkContainerProfile(docker, egress.containerName, egressProxyProfile(egress));
  docker.runDockerChecked({"start", egress.containerName}, 60s);
  controller.waitForHealthyContainer(egress.containerName);

  DockerIngressProxySpec ingress{.containerName = names.base + "-ingress",
                                 .imageReference = image + "-ingress",
                                 .ingressNetwork = ingressNetwork,
                                 .applicationNetwork = applicationNetwork,
                                 .loopbackPort = port,
                                 .upstreamPort = 3000};
  engine.trackContainer(ingress.containerName);
  createContainer(docker, ingressProxyCreateArguments(ingress, ownership, features), created);
  docker.runDockerChecked(ingressProxyConnectArguments(ingress, features), 60s);
  checkContainerProfile(docker, ingress.containerName, ingressProxyProfile(ingress, features));
  docker.runDockerChecked({"start", ingress.containerName}, 60s);
  controller.waitForHealthyContainer(ingress.containerName);

  DockerApplicationContainerSpec application{.containerName = names.base,
                                             .imageReference = image,
                                             .applicationNetwork = applicationNetwork,
                                             .user = "",
                                             .resources = resources,
                                             .internalPort = 3000,
                                             .readOnlyRoot = true,
                                             .secretsVolume = std::nullopt,
                                             .startupCommand = {},
                                             .imageDeclaredVolumeDestinations = {}};
  engine.trackContainer(application.containerName);
  createContainer(docker, applicationCreateArguments(application, ownership, features), created);
  checkContainerProfile(docker, application.containerName, applicationProfile(application));
  docker.runDockerChecked({"start", application.containerName}, 60s);
  (void)publishedPort(docker, ingress.containerName, 8080, port);
  controller.waitForLocalHealth(port);

  DockerDeploymentRecord record;
  record.workspaceId = names.workspaceId;
  record.appId = names.appId;
  record.providerInstance = names.base;
  record.containerName = names.base;
  record.imageReference = image;
  record.networkName = applicationNetwork;
  record.ingressProxyContainerName = ingress.containerName;
  record.ingressProxyImageReference = ingress.imageReference;
  record.ingressNetworkName = ingressNetwork;
  record.egressProxyContainerName = egress.containerName;
  record.egressProxyImageReference = egress.imageReference;
  record.egressNetworkName = egressNetwork;
  record.egressPolicyMode = "legacy_public";
  record.egressPolicyRules = std::vector<DockerRecordedEgressRule>{};
  record.state = "running";
  record.localPort = port;
  record.versionId = names.versionId;
  record.ociDigest = inspectImage(docker, image).id;
  record.resources = resources;
  record.internalPort = 3000;
  record.securityProfileVersion = 5;
  record.updatedAt = recordTimestamp();
  record.runtimeApplicationId = names.appId;
  record.releaseId = names.versionId;
  record.providerInstanceId = names.base;
  controller.persist(record);
  return record;
}

}  // namespace tavrin::docker_test
