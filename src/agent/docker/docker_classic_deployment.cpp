// The project-directory deployment: one call snapshots the folder, builds the application image
// and both proxy images, creates the three networks, the egress and ingress proxies and the
// application container from the shared builders, waits until each answers and writes the
// deployment record. No plan, journal row or checkpoint exists: an attempt that fails after the
// application's slot was taken removes on the spot what it created.
#include <chrono>
#include <exception>

#include "agent/deploy/egress/egress_policy.h"
#include "agent/deploy/egress/proxy_images.h"
#include "agent/deploy/managed_build_catalog.h"
#include "agent/deploy/managed_build_plan.h"
#include "agent/deploy/managed_project.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_image_build.h"
#include "agent/docker/docker_image_checks.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_ownership.h"
#include "agent/docker/docker_runtime_secrets.h"
#include "agent/docker/secret_envelope_decoder.h"
#include "agent/host/build_context_snapshot.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;
namespace Topology = DockerDeploymentTopology;

// Bounds each removal separately. A fully built attempt has ten of them (three containers, three
// networks, one volume, three images), run one after another, so the worst case is about 300
// seconds.
constexpr auto kCleanupTimeout = 30s;
// Used for connecting the proxies to their second network as well as for starting containers. The
// health waits are separate calls and don't run under this limit.
constexpr auto kStartTimeout = 60s;
// Both proxies use this catalog image whatever framework the application itself is built on.
constexpr std::int64_t kProxyBaseNodeMajor = 22;

// Zeroises both decoded maps on every way out of the call.
struct DecodedSecrets {
  corvel::SecretEnvelopeSecrets build;
  corvel::SecretEnvelopeSecrets runtime;
  // Being a destructor, this also runs when decoding the second envelope throws after the first
  // was decoded.
  ~DecodedSecrets() {
    SecretEnvelopeDecoder::zeroize(build);
    SecretEnvelopeDecoder::zeroize(runtime);
  }
};

// Every name of one deployment: they depend only on the application and version ids.
struct ClassicNames {
  std::string base;
  std::string applicationNetwork;
  std::string ingressNetwork;
  std::string egressNetwork;
  std::string ingressProxy;
  std::string egressProxy;
  // Empty when the deployment has no runtime secrets; code that uses the volume tests this first.
  std::optional<std::string> secretsVolume;
  std::string image;
  std::string ingressImage;
  std::string egressImage;

  // If the components come out as shop and v7, the application container is tavrin-shop-v7 and its
  // ingress network tavrin-shop-v7-ingress-net. The same two ids always give the same names, which
  // is why the caller must look for existing objects before it creates any.
  static ClassicNames of(const std::string& appId, const std::string& versionId, bool withSecrets) {
    const std::string a = objectComponent(appId);
    const std::string v = objectComponent(versionId);
    ClassicNames names;
    names.base = "tavrin-" + a + "-" + v;
    names.applicationNetwork = names.base + "-net";
    names.ingressNetwork = names.base + "-ingress-net";
    names.egressNetwork = names.base + "-egress-net";
    names.ingressProxy = names.base + "-ingress";
    names.egressProxy = names.base + "-egress";
    if (withSecrets) names.secretsVolume = names.base + "-secrets";
    // Images carry the version as their tag, so the proxy images share the application's
    // repository and differ in the tag suffix: shop:v7, shop:v7-ingress and shop:v7-egress after
    // the prefix.
    names.image = std::string(kLocalImagePrefix) + a + ":" + v;
    names.ingressImage = names.image + "-ingress";
    names.egressImage = names.image + "-egress";
    return names;
  }
};

// How far one attempt got: exactly what its clean-up removes.
struct AttemptProgress {
  // Covers the three images together. It is set before the first build, so clean-up may ask for
  // tags that were never made, and such a removal simply fails without effect.
  bool imagesStarted = false;
  // Each network tracks its subnet reservation apart from its creation, because an attempt can
  // fail with a reservation held and no network made.
  DockerNetworkProgress applicationNetwork;
  DockerNetworkProgress egressNetwork;
  DockerNetworkProgress ingressNetwork;
  bool egressProxyCreated = false;
  bool ingressProxyCreated = false;
  bool volumeCreated = false;
  bool applicationCreated = false;
};

// A runtime agent error keeps its own code and message. Anything else, such as a filesystem
// exception, becomes processFailed with its text as the detail, so callers meet one error family.
corvel::DomainError normalizedDockerError(const std::exception& error) {
  if (const auto* domain = dynamic_cast<const corvel::DomainError*>(&error);
      domain != nullptr && corvel::RuntimeAgentErrors::isRuntimeAgentError(*domain)) {
    return *domain;
  }
  return nsError(RuntimeAgentErrorCode::processFailed,
                 "Docker Desktop could not complete the Tavrin deployment.",
                 std::string(error.what()));
}

// True when Docker knows the object; a missing one is false, any other failure is thrown.
bool dockerObjectExists(const DockerCommandRunner& docker, std::vector<std::string> arguments,
                        const std::vector<std::string>& missingMarkers) {
  const auto result = docker.run(
      docker.dockerRequest(std::move(arguments), 30s, DockerCommandRunner::kDefaultCaptureBytes));
  if (result.status == 0) return true;
  // Only an answer that names the object as missing counts as absent. Taking a daemon failure for
  // absence would let a deployment go ahead over objects that do exist.
  if (DockerCommandRunner::answerNamesMissingObject(result, missingMarkers)) return false;
  throw DockerCommandRunner::dockerFailure(result);
}

// The digest of the image's first repository digest ("name@sha256:..."), else its id.
std::string imageDigest(const DockerImageInspection& image) {
  if (!image.repoDigests.empty()) {
    const auto& first = image.repoDigests.front();
    // For "app@sha256:1f" the search finds the last @ and the result is "sha256:1f". An entry
    // without an @ is returned whole.
    const auto at = first.rfind('@');
    return at == std::string::npos ? first : first.substr(at + 1);
  }
  // A locally built image that was never pushed may have no repository digest, so the image id
  // identifies it instead.
  return image.id;
}

}  // namespace

// Runs in three stages: validation and planning without a claim on the application, existence
// checks under that claim, then creation inside the try block. Errors before the try leave as they
// were thrown, with no Docker clean-up; errors inside it pass through the handler, which removes
// what AttemptProgress recorded and throws a normalized error.
corvel::RuntimeDeployProjectResult DockerRuntimeController::deployProjectDirectory(
    const corvel::RuntimeDeployProjectRequest& request,
    const TavrinEgressConfiguration& egressConfiguration, int directoryFileDescriptor,
    std::span<const std::uint8_t> buildSecretEnvelope,
    std::span<const std::uint8_t> runtimeSecretEnvelope) {
  // 1 to 6: nothing of Docker exists for this attempt yet; failures only wipe what was decoded.
  corvel::requireValidDeployProjectParameters(request, directoryFileDescriptor);
  (void)validatedDockerDesktopFoundation();
  // Later steps read the sealed snapshot and not the directory descriptor, so planning and
  // building see the same content even if the project is edited meanwhile.
  const auto snapshot = SecureBuildContextSnapshot::seal(
      directoryFileDescriptor, kSecureBuildContextLimits, paths_.temporary);
  // Declared before either envelope is decoded, so its destructor covers a failure between the
  // two.
  DecodedSecrets secrets;
  secrets.build =
      SecretEnvelopeDecoder::decode(buildSecretEnvelope, SecretEnvelopeDecoder::kBuildHeader);
  secrets.runtime =
      SecretEnvelopeDecoder::decode(runtimeSecretEnvelope, SecretEnvelopeDecoder::kRuntimeHeader);

  // The default adapter and the proxy base image below share this provider, so a catalog supplied
  // through the hooks reaches both.
  const auto catalog = hooks_.managedBuildCatalog
                           ? hooks_.managedBuildCatalog
                           : std::make_shared<const BuiltInManagedBuildCatalogProvider>();
  const auto adapter = hooks_.frameworkAdapter
                           ? hooks_.frameworkAdapter
                           : std::make_shared<const ProductionManagedFrameworkAdapter>(catalog);
  // The planner is given the names of the build secrets and not their values, which go to the
  // image build instead.
  std::vector<std::string> buildSecretNames;
  for (const auto& [name, value] : secrets.build) buildSecretNames.push_back(name);  // ascending
  corvel::RuntimeApplicationServiceV1 service;
  service.internalPort = static_cast<std::uint16_t>(request.internalPort);
  // Megabytes count as 1024 * 1024 bytes: 512 becomes 536870912.
  service.resources.memoryBytes = static_cast<std::uint64_t>(request.resources.memoryMB) * 1048576;
  // Two cores become 2000 milli-cores; the cast drops a fraction below one milli-core.
  service.resources.cpuMilliCores = static_cast<std::uint32_t>(request.resources.cpuCores * 1000);
  // The clamp has to come before the unsigned cast, where a negative size would wrap to a huge
  // one. A value of -1 gives 0, and 10 gives 10737418240 bytes.
  service.resources.ephemeralDiskBytes =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, request.resources.diskGB)) * 1073741824;
  // Twenty failures at two-second intervals allow roughly 40 seconds, and the status range takes
  // in redirects such as 302. This goes to the planner; the waits further down take just a
  // container name or a port.
  service.health = {.path = "/",
                    .initialDelaySeconds = 2,
                    .intervalSeconds = 2,
                    .timeoutSeconds = 2,
                    .failureThreshold = 20,
                    .successStatusLowerBound = 200,
                    .successStatusUpperBound = 399};
  const ManagedBuildPlan plan =
      adapter->plan(SealedProjectInspector(*snapshot), buildSecretNames, service);
  const SecurePreparedBuildContext context = snapshot->prepareBuildContext(plan.files);
  // A project with its own container file gets different treatment in three places: image
  // validation, the choice of internal port, and a root file system that isn't made read-only.
  const bool custom = plan.compatibility.framework == ManagedFramework::customContainerfile;

  // 7 and 8: the application's slot, its names and its egress environment.
  const std::string appId = request.appId.value_or(corvel::randomUUID(corvel::LetterCase::lower));
  // The lease is a local of the whole function, so it is still held while the handler cleans up.
  // No other holder of the same slot can come between the existence checks, the creation and the
  // removal.
  const auto lease = acquireApplicationOperation(appId);
  const ClassicNames names =
      ClassicNames::of(appId, request.versionId, /*withSecrets=*/!secrets.runtime.empty());
  const DockerImageOwnership ownership{request.workspaceId, appId, request.versionId};
  const std::vector<std::string> egressEnvironment = egressConfiguration.dockerEnvironment();
  // The names repeat for the same application and version: an attempt never builds over, or
  // cleans up, the objects of a deployment that already exists.
  if (std::filesystem::exists(recordStore().recordURL(names.base)) ||
      dockerObjectExists(docker_, {"container", "inspect", "--", names.base},
                         DockerMissingMarkers::kContainerInspection) ||
      dockerObjectExists(docker_, {"container", "inspect", "--", names.ingressProxy},
                         DockerMissingMarkers::kContainerInspection) ||
      dockerObjectExists(docker_, {"container", "inspect", "--", names.egressProxy},
                         DockerMissingMarkers::kContainerInspection) ||
      dockerObjectExists(docker_, {"network", "inspect", "--", names.applicationNetwork},
                         DockerMissingMarkers::kNetwork) ||
      dockerObjectExists(docker_, {"network", "inspect", "--", names.ingressNetwork},
                         DockerMissingMarkers::kNetwork) ||
      dockerObjectExists(docker_, {"network", "inspect", "--", names.egressNetwork},
                         DockerMissingMarkers::kNetwork) ||
      (names.secretsVolume &&
       dockerObjectExists(docker_, {"volume", "inspect", "--", *names.secretsVolume},
                          DockerMissingMarkers::kVolume)) ||
      dockerObjectExists(docker_, {"image", "inspect", "--", names.image},
                         DockerMissingMarkers::kImage)) {
    // Thrown before the try block on purpose: the handler removes objects by name, and here those
    // names belong to the existing deployment.
    throw nsError(RuntimeAgentErrorCode::invalidState,
                  "Tavrin already has a deployment of this application version.", std::nullopt,
                  "Deploy a new version, or delete the existing deployment first.");
  }

  // Lives outside the try block so that the handler can read it. The creation helpers take its
  // members by reference, so progress can be noted even when the helper then throws.
  AttemptProgress progress;
  try {
    progress.imagesStarted = true;
    // Read once and passed to the network and container builders, so each object of this attempt
    // is shaped for the same engine features.
    const auto features = engineFeatures();
    const DockerImageBuilder builder(docker_, paths_, engineImagePlatform(docker_));
    const std::string platform = builder.platform().text();

    // 9 to 12: the application image, its start command, port and loopback port.
    (void)builder.buildImage(names.image, ownership, context, plan.containerfilePath, plan.images,
                             secrets.build);
    const DockerImageInspection image = inspectImage(docker_, names.image);
    // The image is checked against the builder's platform before any container is made from it.
    validateImage(image, custom, platform);
    // This one value goes to the shell check, the secrets populator and the application container.
    // They have to agree, since the container must be able to read the files prepared for that
    // user.
    const std::string user = corvel::trimWhiteSpace(image.config.user);
    // Stays empty without runtime secrets. With them, the image's start command is read out and
    // its shell is tested now, before networks and containers exist.
    std::vector<std::string> startupCommand;
    if (!secrets.runtime.empty()) {
      startupCommand =
          requiredImageStartupCommand(image, DockerRuntimeShellRequirement::runtimeSecrets);
      validateRuntimeShellCompatibility(docker_, names.image, user,
                                        DockerRuntimeShellRequirement::runtimeSecrets);
    }
    // From here on this port is used, not request.internalPort: it is the ingress proxy's
    // upstream, the container's port and the value in the record.
    const std::int64_t internalPort = effectiveInternalPort(
        request.internalPort, image,
        custom ? DockerBuildCompatibility::custom : DockerBuildCompatibility::managed);
    const std::int64_t loopbackPort = allocatePort();
    // Keeps the result out of the privileged range and within 16 bits: 1023 and 65536 are refused,
    // 1024 and 65535 pass.
    if (loopbackPort < 1024 || loopbackPort > 65535) {
      throw nsError(RuntimeAgentErrorCode::brokerProtocolViolation,
                    "The runtime agent selected an invalid loopback port.");
    }

    // 13: both proxies on the catalog's Node 22 image.
    const ProxyBaseImageProvider proxyBase = [&] {
      // The catalog is loaded when the builder calls this provider, not when the lambda is
      // defined.
      return catalog->load().image(kProxyBaseNodeMajor).reference;
    };
    (void)builder.buildProxyImage(
        "ingress", proxyBase,
        [](const std::string& base) { return TavrinIngressProxy::virtualFiles(base); },
        names.ingressImage, ownership);
    // Proxy images are held to the managed rules even when the application is a custom one,
    // because the agent supplies their files itself.
    validateImage(inspectImage(docker_, names.ingressImage), /*customCompatibility=*/false,
                  platform);
    (void)builder.buildProxyImage(
        "egress", proxyBase,
        [](const std::string& base) { return TavrinEgressProxy::virtualFiles(base); },
        names.egressImage, ownership);
    validateImage(inspectImage(docker_, names.egressImage), /*customCompatibility=*/false,
                  platform);

    // 14 to 16: the networks, each checked and confirmed right after creation.
    createProfiledNetwork(docker_, networkSubnetAllocator_, names.applicationNetwork,
                          DockerNetworkRole::application, ownership, features,
                          progress.applicationNetwork);
    // Passing the progress entry in lets clean-up learn of a reservation or a network even if a
    // later step of this call fails.
    createProfiledNetwork(docker_, networkSubnetAllocator_, names.egressNetwork,
                          DockerNetworkRole::egress, ownership, features, progress.egressNetwork);
    createProfiledNetwork(docker_, networkSubnetAllocator_, names.ingressNetwork,
                          DockerNetworkRole::ingress, ownership, features, progress.ingressNetwork);

    // 17: the egress proxy, the application's only way out.
    const DockerEgressProxySpec egress{.containerName = names.egressProxy,
                                       .imageReference = names.egressImage,
                                       .egressNetwork = names.egressNetwork,
                                       .applicationNetwork = names.applicationNetwork,
                                       .environment = egressEnvironment};
    // Create, connect, check, start: the profile is checked after the second network is attached
    // and while the container is stopped, so a container that doesn't match never runs.
    createContainer(docker_, egressProxyCreateArguments(egress, ownership, features),
                    progress.egressProxyCreated);
    docker_.runDockerChecked(egressProxyConnectArguments(egress), kStartTimeout);
    checkContainerProfile(docker_, egress.containerName, egressProxyProfile(egress));
    docker_.runDockerChecked({"start", "--", egress.containerName}, kStartTimeout);
    // The egress proxy has to be healthy before the application starts, since the application may
    // need to reach out as soon as it runs.
    waitForHealthyContainer(egress.containerName);

    // 18: the ingress proxy on the loopback port.
    const DockerIngressProxySpec ingress{.containerName = names.ingressProxy,
                                         .imageReference = names.ingressImage,
                                         .ingressNetwork = names.ingressNetwork,
                                         .applicationNetwork = names.applicationNetwork,
                                         .loopbackPort = loopbackPort,
                                         .upstreamPort = internalPort};
    createContainer(docker_, ingressProxyCreateArguments(ingress, ownership, features),
                    progress.ingressProxyCreated);
    docker_.runDockerChecked(ingressProxyConnectArguments(ingress, features), kStartTimeout);
    checkContainerProfile(docker_, ingress.containerName, ingressProxyProfile(ingress, features));
    docker_.runDockerChecked({"start", "--", ingress.containerName}, kStartTimeout);
    // The application container doesn't exist yet, so this health has to come from the proxy
    // alone. Whether requests get through to the application is tested at the end.
    waitForHealthyContainer(ingress.containerName);

    // 19: runtime secrets reach the application only through its owned volume. The populator
    // runs from the egress image: an agent-built image with a shell and the file tools.
    if (names.secretsVolume) {
      createOwnedRuntimeSecretsVolume(docker_, *names.secretsVolume, request.workspaceId, appId,
                                      request.versionId);
      // Set between creating and filling the volume, so a failed fill still has the volume removed
      // along with whatever was written to it.
      progress.volumeCreated = true;
      populateRuntimeSecretsVolume(docker_, *names.secretsVolume, secrets.runtime, user,
                                   names.egressImage);
    }

    // 20: the application.
    std::set<std::string> excluded;
    // The secrets volume already occupies this path. Leaving it out keeps an image that declares a
    // volume there from getting two mounts at one destination.
    if (names.secretsVolume) excluded.insert(std::string(kRuntimeSecretsMountPath));
    const DockerApplicationContainerSpec application{
        .containerName = names.base,
        .imageReference = names.image,
        .applicationNetwork = names.applicationNetwork,
        .user = user,
        .resources = request.resources,
        .internalPort = internalPort,
        .readOnlyRoot = !custom,
        .secretsVolume = names.secretsVolume,
        .startupCommand = startupCommand,
        .imageDeclaredVolumeDestinations =
            tavrin::imageDeclaredVolumeDestinations(image, excluded)};
    // The same order as for the proxies: the stopped container has to match its profile before the
    // start command is sent.
    createContainer(docker_, applicationCreateArguments(application, ownership, features),
                    progress.applicationCreated);
    checkContainerProfile(docker_, application.containerName, applicationProfile(application));
    docker_.runDockerChecked({"start", "--", application.containerName}, kStartTimeout);
    (void)publishedPort(docker_, ingress.containerName, Topology::kIngressContainerPort,
                        loopbackPort);
    // The first end-to-end check: the request enters at the loopback port and goes through the
    // ingress proxy to the application.
    waitForLocalHealth(loopbackPort);

    // 21: the record.
    DockerDeploymentRecord record;
    record.workspaceId = request.workspaceId;
    record.appId = appId;
    // The base name serves as provider instance, container name and provider instance id, and the
    // existence check above looks up the record by it.
    record.providerInstance = names.base;
    record.containerName = names.base;
    record.imageReference = names.image;
    record.networkName = names.applicationNetwork;
    record.ingressProxyContainerName = names.ingressProxy;
    record.ingressProxyImageReference = names.ingressImage;
    record.ingressNetworkName = names.ingressNetwork;
    record.egressProxyContainerName = names.egressProxy;
    record.egressProxyImageReference = names.egressImage;
    record.egressNetworkName = names.egressNetwork;
    record.runtimeSecretsVolumeName = names.secretsVolume;
    record.egressPolicyMode = egressConfiguration.recordMode();
    record.egressPolicyRules = egressConfiguration.recordRules();
    record.egressPolicySHA256 = egressConfiguration.recordHash();
    record.state = "running";
    record.localPort = loopbackPort;
    record.versionId = request.versionId;
    record.ociDigest = imageDigest(image);
    // The framework field is left unset when the plan names none.
    if (plan.compatibility.framework) {
      record.framework = std::string(corvel::rawValue(*plan.compatibility.framework));
    }
    record.resources = request.resources;
    record.internalPort = internalPort;
    record.securityProfileVersion = 5;
    record.updatedAt = recordTimestamp();
    record.localRecordId = request.localRecordId;
    record.controlPlaneAppId = request.controlPlaneAppId;
    // Ids that the request leaves out fall back to known ones: the application id here and the
    // version id for the release below.
    record.runtimeApplicationId = request.runtimeApplicationId.value_or(appId);
    record.releaseId = request.releaseId.value_or(request.versionId);
    record.providerInstanceId = names.base;
    // Written only after the application has answered, so a failed start leaves no record that
    // says "running".
    persist(record);

    // 22: hosting is active; the claim and the secrets go with the scope.
    updateHostingState([](RuntimeServerModeState& state) {
      state.active = true;
      state.lastTransitionAt = std::chrono::system_clock::now();
    });
    // Most ids are taken from the record and not from the request, so the caller sees the stored
    // values with their fallbacks applied.
    return {.runtimeBackend = std::string(corvel::DockerDesktopRuntime::backend),
            .appId = appId,
            .routeBindingId = "local-docker-" + appId,
            .publicURL = "http://127.0.0.1:" + std::to_string(loopbackPort) + "/",
            .capsuleId = "docker-" + request.versionId,
            .versionId = request.versionId,
            .generation = 1,
            .ociDigest = record.ociDigest,
            .providerInstance = record.providerInstance,
            .localRecordId = record.localRecordId,
            .controlPlaneAppId = record.controlPlaneAppId,
            .runtimeApplicationId = record.runtimeApplicationId,
            .releaseId = record.releaseId,
            .runtimeInstanceId = record.runtimeInstanceId,
            .providerInstanceId = record.providerInstanceId,
            .datastoreId = record.datastoreId};
  } catch (const std::exception& error) {
    const corvel::DomainError normalized = normalizedDockerError(error);
    // Removals in a fixed order, each bounded and best effort: the attempt's error is the one
    // to report.
    const auto remove = [&](std::vector<std::string> arguments) {
      // The exit status is dropped as well, so a removal that Docker refuses doesn't keep the next
      // ones from running.
      try {
        (void)docker_.run(docker_.dockerRequest(std::move(arguments), kCleanupTimeout,
                                                DockerCommandRunner::kDefaultCaptureBytes));
      } catch (const corvel::CorvelError&) {
        // Nothing more can be done here; a later delete or retry finds what is left.
      }
    };
    // Containers go first, because Docker won't remove a network or volume that a container still
    // uses. The --volumes flag takes the container's anonymous volumes; the named secrets volume
    // has its own removal below.
    if (progress.applicationCreated) remove({"rm", "--force", "--volumes", "--", names.base});
    if (progress.ingressProxyCreated) remove({"rm", "--force", "--", names.ingressProxy});
    if (progress.egressProxyCreated) remove({"rm", "--force", "--", names.egressProxy});
    for (const auto& [name, network] :
         {std::pair{&names.applicationNetwork, &progress.applicationNetwork},
          std::pair{&names.ingressNetwork, &progress.ingressNetwork},
          std::pair{&names.egressNetwork, &progress.egressNetwork}}) {
      // The removal comes before the release, which depends on the network being absent. If the
      // network is still there, its subnet has to stay reserved.
      if (network->created) remove({"network", "rm", "--", *name});
      if (!network->reserved) continue;
      try {
        SnapshotRetryingSubnetAllocator(networkSubnetAllocator_)
            .releaseReservationIfNetworkAbsent(*name);
      } catch (const std::exception&) {
        // A reservation left behind is found again by the same name's next reservation.
      }
    }
    // The dereference holds because volumeCreated is set only inside the branch that has a volume
    // name.
    if (progress.volumeCreated) remove({"volume", "rm", "--", *names.secretsVolume});
    if (progress.imagesStarted) {
      // Images come last, after the containers that were made from them.
      for (const auto* image : {&names.image, &names.ingressImage, &names.egressImage}) {
        remove({"image", "rm", "--", *image});
      }
    }
    // Replaces the caught exception with the normalized copy made before the removals, so a
    // clean-up problem handled above can't change what is reported.
    throw normalized;
  }
}

}  // namespace tavrin
