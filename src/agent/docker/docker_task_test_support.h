// A running runtime-plan deployment on the test engine, laid out by the production builders as
// the agent lays one out: three networks, both proxies, the application with its secrets volume
// (populated by the agent's populator) and the record of a plan release in the controller's state
// directory. One-off tasks run against it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/docker/docker_deployment_test_support.h"
#include "agent/docker/docker_runtime_secrets.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin::docker_test {

// Builds a complete deployment in SetUp, so that a test finds containers already running and a
// stored record describing them. SetUp creates the controller, image, networks, secrets volume and
// containers in that order, because each step uses names or objects from the earlier ones, and
// only then fills record_ and persists it. A test builds its task with request(), which also notes
// the container name that TearDown removes by force. The controller, runtimeRoot() and
// taskRecordPath() share one directory, so a second controller works on the same stored state.
// withSQLiteWriter_ has to be set before SetUp runs, since it changes both the container and the
// record.
class RuntimeTaskEngineTest : public DockerEngineTest {
 protected:
  static constexpr const char* kRelease = "release-1";

  void SetUp() override {
    DockerEngineTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // derived setup would go on without an engine.
    if (IsSkipped()) return;
    names_ = StandInNames::fresh(uniqueName("app"), kRelease);
    appId_ = names_.appId;
    secretValue_ = "tok-" + uniqueName("secret").substr(7);
    // The controller comes first because its Docker runner and engine features shape all the
    // arguments built below.
    controller_ = makeController();
    const auto& docker = controller_->docker();
    const auto features = controller_->engineFeatures();
    const auto ownership = names_.ownership();

    // One image serves the application and both proxies, and the populator gets it too. Its labels
    // carry the same workspace, app and release as the names used for the other objects.
    image_ = "tavrin.local/" + objectComponent(appId_) + ":" + objectComponent(kRelease);
    engine().buildBusyboxImage(image_,
                               {{"io.tavrin.owner", "runtime-agent"},
                                {"io.tavrin.workspace-id", names_.workspaceId},
                                {"io.tavrin.app-id", appId_},
                                {"io.tavrin.version-id", kRelease}},
                               std::string(kServingImageLines) + "USER 10001:10001\n");

    const std::string applicationNetwork = names_.base + "-net";
    const std::string egressNetwork = names_.base + "-egress-net";
    const std::string ingressNetwork = names_.base + "-ingress-net";
    bool created = false;  // the builders' flag; everything is tracked for removal anyway
    for (const auto& [name, role] : {std::pair{applicationNetwork, DockerNetworkRole::application},
                                     std::pair{egressNetwork, DockerNetworkRole::egress},
                                     std::pair{ingressNetwork, DockerNetworkRole::ingress}}) {
      // Tracked before creation, so a network is still removed if creating or validating it
      // throws.
      engine().trackNetwork(name);
      createNetworkOnRandomBlock(name, role, ownership, features);
    }

    const std::string secretsVolume = names_.base + "-secrets";
    engine().trackVolume(secretsVolume);
    // The volume is created and filled before any container that mounts it exists. The populator
    // is given 10001:10001, the same user the application runs as.
    createOwnedRuntimeSecretsVolume(docker, secretsVolume, names_.workspaceId, appId_, kRelease);
    RuntimeSecretValues secrets;
    secrets.emplace("API_TOKEN", corvel::SecretBytes(std::string_view(secretValue_)));
    populateRuntimeSecretsVolume(docker, secretsVolume, secrets, "10001:10001", image_);

    // This one port goes into both the ingress proxy's spec and the record's localPort; the two
    // must agree.
    const std::int64_t port = allocateLoopbackPort();
    DockerEgressProxySpec egress{.containerName = names_.base + "-egress",
                                 .imageReference = image_,
                                 .egressNetwork = egressNetwork,
                                 .applicationNetwork = applicationNetwork,
                                 .environment = {}};
    engine().trackContainer(egress.containerName);
    createContainer(docker, egressProxyCreateArguments(egress, ownership, features), created);
    // The proxy belongs to two networks and is joined to one by this separate connect. The profile
    // is checked only afterwards, when both memberships are in place.
    docker.runDockerChecked(egressProxyConnectArguments(egress), 60s);
    checkContainerProfile(docker, egress.containerName, egressProxyProfile(egress));

    // upstreamPort has to equal the application's port. The value 3000 appears here, in
    // internalPort, in the httpd command and in the record, so change all four together.
    DockerIngressProxySpec ingress{.containerName = names_.base + "-ingress",
                                   .imageReference = image_,
                                   .ingressNetwork = ingressNetwork,
                                   .applicationNetwork = applicationNetwork,
                                   .loopbackPort = port,
                                   .upstreamPort = 3000};
    engine().trackContainer(ingress.containerName);
    createContainer(docker, ingressProxyCreateArguments(ingress, ownership, features), created);
    docker.runDockerChecked(ingressProxyConnectArguments(ingress, features), 60s);
    checkContainerProfile(docker, ingress.containerName, ingressProxyProfile(ingress, features));

    // Shared by the container spec and the record, so the stored limits are those the container
    // was created with.
    const corvel::AppResources resources{.memoryMB = 128, .cpuCores = 0.5, .diskGB = 1};
    DockerApplicationContainerSpec application{
        .containerName = names_.base,
        .imageReference = image_,
        .applicationNetwork = applicationNetwork,
        .user = "10001:10001",
        .resources = resources,
        .internalPort = 3000,
        .readOnlyRoot = true,
        .secretsVolume = secretsVolume,
        .startupCommand = {"/bin/httpd", "-f", "-p", "3000", "-h", "/www"},
        .imageDeclaredVolumeDestinations = {}};
    engine().trackContainer(application.containerName);
    // Arguments and expected profile are derived separately from the same spec. Whatever is added
    // to one below must be added to the other before the check.
    auto applicationArguments = applicationCreateArguments(application, ownership, features);
    auto applicationExpected = applicationProfile(application);
    std::optional<RuntimePlanDatastoreAttachment> datastore;
    if (withSQLiteWriter_) {
      // A single-datastore release that writes SQLite: its volume at /data, its group.
      const std::string volume = engine().createVolume(names_.base + "-sqlite");
      // Docker stops reading options at "--", and the image and its command follow it. The extra
      // options are therefore inserted in front: {..., "--", image} becomes {..., "--group-add",
      // "20000", "--mount", ..., "--", image}. Without a "--" the search returns end() and the
      // options would land behind the command.
      const auto image = std::find(applicationArguments.begin(), applicationArguments.end(), "--");
      applicationArguments.insert(
          image, {"--group-add", "20000", "--mount", "type=volume,src=" + volume + ",dst=/data"});
      // Mirrors the two options just inserted, so the profile check expects the same volume,
      // destination and group.
      applicationExpected.volumeMounts = {{volume, "/data", false}};
      applicationExpected.supplementalGroups = {"20000"};
      // Describes the same mount for the record: the volume name serves as provider id too, and
      // the group 20000 is the number form of the one passed to --group-add.
      datastore =
          RuntimePlanDatastoreAttachment{.kind = corvel::RuntimeDataKindV1::sqlite,
                                         .providerId = volume,
                                         .volumeName = volume,
                                         .mountPath = "/data",
                                         .access = RuntimePlanDatastoreAttachmentAccess::readWrite,
                                         .supplementalGroupId = 20000};
    }
    createContainer(docker, applicationArguments, created);
    checkContainerProfile(docker, application.containerName, applicationExpected);
    // All three containers are created and checked before one starts. The egress proxy starts
    // ahead of the application that sits behind it, and the ingress proxy last, once its upstream
    // has been started.
    for (const auto& name :
         {egress.containerName, application.containerName, ingress.containerName}) {
      docker.runDockerChecked({"start", name}, 60s);
    }

    // The record has to name exactly the objects created above, so its values come from the same
    // variables wherever one exists.
    auto& r = record_;
    r.workspaceId = names_.workspaceId;
    r.appId = appId_;
    r.providerInstance = names_.base;
    r.containerName = names_.base;
    r.imageReference = image_;
    r.networkName = applicationNetwork;
    r.ingressProxyContainerName = ingress.containerName;
    r.ingressProxyImageReference = image_;
    r.ingressNetworkName = ingressNetwork;
    r.egressProxyContainerName = egress.containerName;
    r.egressProxyImageReference = image_;
    r.egressNetworkName = egressNetwork;
    r.runtimeSecretsVolumeName = secretsVolume;
    r.egressPolicyMode = "deny_all";
    r.egressPolicyRules = std::vector<DockerRecordedEgressRule>{};
    r.state = "running";
    r.localPort = port;
    r.versionId = kRelease;
    // Read back from the engine after the build, so the digest is that of the image the containers
    // really use.
    r.ociDigest = inspectImage(docker, image_).id;
    r.resources = resources;
    r.internalPort = 3000;
    r.securityProfileVersion = 5;
    r.updatedAt = recordTimestamp();
    r.runtimeApplicationId = appId_;
    r.releaseId = kRelease;
    r.runtimeInstanceId = "ri-1";
    r.providerInstanceId = names_.base;
    r.runtimePlanGeneration = 1;
    r.runtimePlanOperationId = "op-1";
    // The sample plan gets this deployment's workspace, app and release before planHash() is
    // taken; changing the plan after that would leave the record with a hash of a different plan.
    auto plan = corvel::test::smallPlan();
    plan.workspaceId = names_.workspaceId;
    plan.identity.runtimeApplicationId = appId_;
    plan.identity.releaseId = kRelease;
    r.runtimePlanHash = plan.planHash();
    r.runtimePlan = plan;
    // The attachment, datastore id and writer lease are set together or not at all, so a
    // deployment without SQLite records no lease.
    if (datastore) {
      r.runtimePlanDatastoreAttachment = datastore;
      r.datastoreId = "ds-1";
      r.runtimePlanWriterLeaseGeneration = 1;
      r.runtimePlanWriterLeaseToken = "lease-1";
    }
    persistRecord();
  }

  // Also runs after a skipped or failed SetUp, hence the check for a missing engine. The result of
  // each removal is ignored, because a task that cleaned up after itself leaves nothing to remove.
  void TearDown() override {
    controller_.reset();
    if (!engine_) return;
    for (const auto& name : taskContainers_) {
      (void)docker().run(docker().dockerRequest({"rm", "--force", "--volumes", name},
                                                std::chrono::seconds(30),
                                                DockerCommandRunner::kDefaultCaptureBytes));
    }
  }

  /// A controller on this deployment's runtime root; a second one stands for a restarted agent.
  std::unique_ptr<DockerRuntimeController> makeController() {
    // The Docker configuration directory lies under the test's own directory, so the user's own
    // Docker configuration is not the one named here.
    DockerEngineSettings settings;
    settings.dockerHost = testEngineHost();
    settings.configDirectory = engine().directory() / "docker-config";
    return std::make_unique<DockerRuntimeController>(
        DockerRuntimePaths::forRuntimeRoot(runtimeRoot()), settings, engine().runner(), allocator_,
        quickHooks());
  }

  std::filesystem::path runtimeRoot() { return engine().directory() / "agent-runtime"; }

  // A test can change record_ and call this again to store the changed state.
  void persistRecord() { controller_->persist(record_); }

  /// The builder's network on a random /24 of 10.160.0.0/11, tried again on a block another
  /// network holds. Not through the subnet allocator: its snapshot of every network fails while
  /// parallel tests remove theirs, and tasks never create networks.
  void createNetworkOnRandomBlock(const std::string& name, DockerNetworkRole role,
                                  const DockerImageOwnership& ownership,
                                  const DockerEngineFeatures& features) {
    // Makes at most five attempts. Every failed create is retried, not just an address clash, so a
    // lasting error surfaces as Docker's own failure on the fifth.
    for (int attempt = 1;; ++attempt) {
      std::uint8_t random[2];
      corvel::randomBytes(random);
      const std::string cidr =
          "10." + std::to_string(160 + random[0] % 32) + "." + std::to_string(random[1]) + ".0/24";
      const auto result = docker().run(docker().dockerRequest(
          networkCreateArguments(name, role, cidr, ownership, features), std::chrono::seconds(60),
          DockerCommandRunner::kDefaultCaptureBytes));
      if (result.status == 0) break;
      if (attempt == 5) throw DockerCommandRunner::dockerFailure(result);
    }
    // The network is read back from the engine, so the check covers what was created and not
    // merely what was asked for.
    validateNetwork(inspectNetwork(docker(), name), expectedNetworkProfile(role));
  }

  // Builds a request aimed at this deployment's application and instance. Tasks started without it
  // are not cleaned up by TearDown unless their container is added to taskContainers_.
  corvel::RuntimeTaskRunRequestV1 request(std::string key, std::vector<std::string> arguments,
                                          std::uint16_t timeoutSeconds = 60) {
    // Removed after the test should the task leave it behind.
    taskContainers_.push_back("tavrin-task-" + runtimeTaskTokenOf(key));
    // The key is moved from here, so the container name above has to be computed first.
    return {.idempotencyKey = std::move(key),
            .runtimeApplicationId = appId_,
            .providerInstanceId = record_.providerInstance,
            .arguments = std::move(arguments),
            .timeoutSeconds = timeoutSeconds};
  }

  // The first 24 hex digits of the key's SHA-256, that is 12 bytes. Equal keys give equal tokens,
  // which lets a test find a task's container and record from the key alone.
  static std::string runtimeTaskTokenOf(const std::string& key) {
    return corvel::hexLower(corvel::sha256(key)).substr(0, 24);
  }

  std::filesystem::path taskRecordPath(const std::string& key) {
    return runtimeRoot() / "tasks" / (runtimeTaskTokenOf(key) + ".json");
  }

  /// Set before SetUp: the deployment writes a SQLite datastore.
  bool withSQLiteWriter_ = false;
  /// Tasks create no networks: nothing reserves a subnet.
  class NoSubnetAllocator final : public RuntimeDockerNetworkSubnetAllocating {
   public:
    // Throws so that a task which unexpectedly tries to create a network fails the test. The other
    // two methods can do nothing, since no reservation is ever handed out.
    RuntimeDockerNetworkSubnetReservation reserveSubnet(
        const std::string&, RuntimeDockerNetworkSubnetPurpose) override {
      throw std::logic_error("tasks create no networks");
    }
    void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation&) override {}
    void releaseReservationIfNetworkAbsent(const std::string&) override {}
  };
  // Declared before controller_, so it is destroyed after the controller that was given it.
  NoSubnetAllocator allocator_;
  StandInNames names_;
  // secretValue_ is the plain text stored as API_TOKEN in the secrets volume, kept so a test can
  // compare against it.
  std::string appId_, image_, secretValue_;
  DockerDeploymentRecord record_;
  std::unique_ptr<DockerRuntimeController> controller_;
  // Container names noted by request(), whether or not the task ever ran.
  std::vector<std::string> taskContainers_;
};

}  // namespace tavrin::docker_test
