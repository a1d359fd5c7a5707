/*
 * Turns a network role or a container spec into Docker arguments, and the same inputs into the
 * profile that the created object is checked against. The proxy and application create commands
 * share their hardening and limit flags, so a value changed in a command has to change in its
 * profile too. DockerEngineFeatures decides which flags appear and, for the ingress proxy, which
 * gateway priorities are expected. A network is reserved, created, inspected, checked and then
 * confirmed in one call. A proxy takes two commands: it is created on its outer network and then
 * connected to the application network.
 */
#include "agent/docker/docker_object_builders.h"

#include <chrono>
#include <thread>
#include <utility>

#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_image_checks.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_network_inspection.h"
#include "agent/docker/docker_runtime_secrets.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;
namespace Topology = DockerDeploymentTopology;

// Applies to network and container creation alike; the inspections that follow do not use it.
constexpr auto kCreateTimeout = 60s;
constexpr std::int64_t kMebibyte = 1048576;
// 128 * 1048576 = 134217728 bytes, which memoryArgument prints as "128m".
constexpr std::int64_t kProxyMemoryBytes = 128 * kMebibyte;
// Counted in billionths of a CPU: 250000000 is a quarter of one and reaches Docker as "--cpus
// 0.25".
constexpr std::int64_t kProxyNanoCPUs = 250000000;
// Read by both applicationCreateArguments and applicationProfile, so the flag and the expected
// value cannot drift apart.
constexpr std::int64_t kApplicationPidsLimit = 256;
// Only the profile reads this constant. The command line spells the same size as "64m" in
// applicationCreateArguments, and the two must be changed together.
constexpr std::int64_t kApplicationSharedMemoryBytes = 64 * kMebibyte;

// Takes the values by value, so a braced list or a function's result can be passed directly and
// its strings moved on. Order is kept, which matters because a flag and its value are separate
// neighbouring elements.
void append(std::vector<std::string>& to, std::vector<std::string> from) {
  for (auto& value : from) to.push_back(std::move(value));
}

// Compares major before minor, so 2.0 passes a test for 1.48 although its minor number is lower. A
// version that does not parse counts as too old, which leaves the optional flag out.
bool atLeast(std::string_view apiVersion, std::int64_t major, std::int64_t minor) {
  const auto version = dockerAPIVersion(apiVersion);
  return version && *version >= std::pair(major, minor);
}

std::string memoryArgument(std::int64_t bytes) {
  // Whole mebibytes as "<n>m", the form the command lines have always used; anything else in
  // bytes, which Docker reads the same.
  if (bytes > 0 && bytes % kMebibyte == 0) return std::to_string(bytes / kMebibyte) + "m";
  // Zero, negative values and uneven sizes end here: 1572865 bytes is one byte over 1.5 MiB and
  // stays "1572865".
  return std::to_string(bytes);
}

// Runs an allocator call again while it fails only for its snapshot of Docker's networks.
template <class Call>
auto retryingSnapshot(Call&& call) {
  // Five attempts with pauses of 100, 200, 300 and 400 ms between them, so a snapshot that keeps
  // failing costs one second of waiting before the error reaches the caller.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    try {
      return call();
    } catch (const RuntimeDockerNetworkSubnetAllocatorError& error) {
      using Case = RuntimeDockerNetworkSubnetAllocatorError::Case;
      // Any other case, such as reservation drift, leaves at once, because looking again would not
      // change it. The bare throw passes on the caught error itself; exceptions of other types are
      // not caught here at all.
      if (error.errorCase() != Case::environmentInspectionFailed || attempt == kAttempts) throw;
    }
    // Sits outside the catch block, so the error has been released before the thread sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
}

}  // namespace

DockerEngineFeatures DockerEngineFeatures::forAPIVersion(std::string_view apiVersion) {
  return {.networkIPv4Flag = atLeast(apiVersion, 1, 48),
          .gatewayPriority = engineReportsGatewayPriority(apiVersion),
          .builtinSeccompProfile = atLeast(apiVersion, 1, 44)};
}

// Egress and ingress networks both draw from the edge purpose; only the application network has
// its own.
RuntimeDockerNetworkSubnetPurpose subnetPurpose(DockerNetworkRole role) {
  return role == DockerNetworkRole::application ? RuntimeDockerNetworkSubnetPurpose::application
                                                : RuntimeDockerNetworkSubnetPurpose::edge;
}

// The counterpart of networkCreateArguments: internalOnly mirrors "--internal", and the ingress
// options come from the same publicationNetworkOptions that supply the "--opt" flags.
ExpectedDockerNetworkSecurityProfile expectedNetworkProfile(DockerNetworkRole role) {
  switch (role) {
    case DockerNetworkRole::application:
      return {.internalOnly = true, .options = {}};
    case DockerNetworkRole::egress:
      return {.internalOnly = false, .options = {}};
    case DockerNetworkRole::ingress:
      return {.internalOnly = false, .options = publicationNetworkOptions()};
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new role is added without a case.
  return {};
}

std::string firstHostAddress(std::string_view cidr) {
  const auto slash = cidr.find('/');
  const auto invalid = [] {
    return nsError(RuntimeAgentErrorCode::invalidRequest,
                   "Tavrin refused an invalid Docker network subnet.");
  };
  if (slash == std::string_view::npos) throw invalid();
  const auto network = ipv4Address(std::string(cidr.substr(0, slash)));
  const std::string_view prefixText = cidr.substr(slash + 1);
  int prefix = 0;
  for (char character : prefixText) {
    // The range test runs before the next digit is added, so a long run of digits is refused
    // before the int can overflow. "33" gets through the loop, since 3 is still in range when the
    // second digit arrives, and is refused by the check after it.
    if (character < '0' || character > '9' || prefix > 32) throw invalid();
    prefix = prefix * 10 + (character - '0');
  }
  // A block needs a network address, the gateway and at least one more address.
  if (!network || prefixText.empty() || prefix > 30) throw invalid();
  // Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 gets its mask separately.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  if ((*network & mask) != *network) throw invalid();
  // With a prefix of at most 30 the two lowest bits are zero here, so adding one cannot carry into
  // another octet or wrap around.
  const std::uint32_t gateway = *network + 1;
  return std::to_string(gateway >> 24) + "." + std::to_string((gateway >> 16) & 0xff) + "." +
         std::to_string((gateway >> 8) & 0xff) + "." + std::to_string(gateway & 0xff);
}

std::vector<std::string> networkCreateArguments(const std::string& name, DockerNetworkRole role,
                                                const std::string& cidr,
                                                const DockerImageOwnership& ownership,
                                                const DockerEngineFeatures& features) {
  std::vector<std::string> arguments = {"network", "create", "--driver", "bridge"};
  // The ingress network gets neither address family flag, even on an engine that knows "--ipv4".
  if (role != DockerNetworkRole::ingress) {
    if (features.networkIPv4Flag) arguments.emplace_back("--ipv4=true");
    arguments.emplace_back("--ipv6=false");
  }
  // firstHostAddress also acts as the check on the subnet: a malformed one throws here, before any
  // command has been run.
  append(arguments, {"--subnet", cidr, "--gateway", firstHostAddress(cidr)});
  if (role == DockerNetworkRole::application) arguments.emplace_back("--internal");
  if (role == DockerNetworkRole::ingress) {
    for (const auto& [key, value] : publicationNetworkOptions()) {  // ascending keys
      append(arguments, {"--opt", key + "=" + value});
    }
  }
  append(arguments, imageOwnershipLabelArguments(ownership));
  // "--" ends the options, so a name that begins with a dash is still read as a name.
  append(arguments, {"--", name});
  return arguments;
}

std::vector<std::string> hardeningArguments(bool readOnlyRoot, std::string_view tmpfsSize,
                                            const std::string& user,
                                            const DockerEngineFeatures& features) {
  std::vector<std::string> arguments = {"--init"};
  if (readOnlyRoot) arguments.emplace_back("--read-only");
  append(arguments, {"--tmpfs", "/tmp:rw,noexec,nosuid,nodev,size=" + std::string(tmpfsSize)});
  // Adds "--user" and the value, or nothing when the user is empty, in which case the image's own
  // user applies.
  appendImageUser(user, arguments);
  append(arguments, {"--cap-drop", "ALL", "--security-opt", "no-new-privileges"});
  if (features.builtinSeccompProfile) append(arguments, {"--security-opt", "seccomp=builtin"});
  return arguments;
}

std::vector<std::string> limitArguments(std::int64_t memoryBytes, std::int64_t nanoCPUs,
                                        std::int64_t pidsLimit, std::string_view sharedMemory) {
  const std::string memory = memoryArgument(memoryBytes);
  // Docker counts "--memory-swap" as memory plus swap together, so giving it the same value as
  // "--memory" leaves no room for swap.
  return {"--memory",       memory,
          "--memory-swap",  memory,
          "--cpus",         dockerCPUsArgument(nanoCPUs),
          "--pids-limit",   std::to_string(pidsLimit),
          "--ulimit",       "nofile=1024:1024",
          "--shm-size",     std::string(sharedMemory),
          "--restart",      "no",
          "--stop-timeout", "15",
          "--log-driver",   "json-file",
          "--log-opt",      "max-size=10m",
          "--log-opt",      "max-file=3"};
}

std::vector<std::string> proxyCreateArguments(const std::string& containerName,
                                              const std::string& imageReference,
                                              const std::string& networkName,
                                              const DockerImageOwnership& ownership,
                                              const std::vector<std::string>& additionalArguments,
                                              const DockerEngineFeatures& features) {
  std::vector<std::string> arguments = {"create", "--name", containerName};
  append(arguments, imageOwnershipLabelArguments(ownership));
  append(arguments, {"--network", networkName});
  append(arguments, hardeningArguments(/*readOnlyRoot=*/true, "16m",
                                       std::string(Topology::kProxyUser), features));
  append(arguments, limitArguments(kProxyMemoryBytes, kProxyNanoCPUs, 64, "16m"));
  // The additions are options, so they have to come before "--" and the image; anything after the
  // image would be handed to the container as its command.
  arguments.insert(arguments.end(), additionalArguments.begin(), additionalArguments.end());
  append(arguments, {"--", imageReference});
  return arguments;
}

std::vector<std::string> egressProxyCreateArguments(const DockerEgressProxySpec& spec,
                                                    const DockerImageOwnership& ownership,
                                                    const DockerEngineFeatures& features) {
  std::vector<std::string> additions;
  for (const auto& entry : spec.environment) append(additions, {"--env", entry});
  return proxyCreateArguments(spec.containerName, spec.imageReference, spec.egressNetwork,
                              ownership, additions, features);
}

// Run after the create command. The alias is given here and not at creation, so the name resolves
// on the application network only.
std::vector<std::string> egressProxyConnectArguments(const DockerEgressProxySpec& spec) {
  return {"network",
          "connect",
          "--alias",
          std::string(Topology::kEgressAlias),
          "--",
          spec.applicationNetwork,
          spec.containerName};
}

ExpectedContainerSecurityProfile egressProxyProfile(const DockerEgressProxySpec& spec) {
  // Lists both networks although creation attaches only the egress one, so the profile describes
  // the proxy after egressProxyConnectArguments has been run.
  auto profile = proxyContainerSecurityProfile({spec.egressNetwork, spec.applicationNetwork});
  profile.egressEnvironment = spec.environment;
  return profile;
}

std::vector<std::string> ingressProxyCreateArguments(const DockerIngressProxySpec& spec,
                                                     const DockerImageOwnership& ownership,
                                                     const DockerEngineFeatures& features) {
  const std::vector<std::string> additions = {
      "--publish",
      "127.0.0.1:" + std::to_string(spec.loopbackPort) + ":" +
          std::to_string(Topology::kIngressContainerPort),
      "--env",
      "TAVRIN_UPSTREAM_HOST=" + std::string(Topology::kApplicationAlias),
      "--env",
      "TAVRIN_UPSTREAM_PORT=" + std::to_string(spec.upstreamPort)};
  return proxyCreateArguments(spec.containerName, spec.imageReference, spec.ingressNetwork,
                              ownership, additions, features);
}

std::vector<std::string> ingressProxyConnectArguments(const DockerIngressProxySpec& spec,
                                                      const DockerEngineFeatures& features) {
  std::vector<std::string> arguments = {"network", "connect"};
  // Docker takes the default route from the network with the highest priority, and 0 is the
  // default. With -1 the application network loses to the publication network.
  if (features.gatewayPriority) append(arguments, {"--gw-priority", "-1"});
  append(arguments, {"--", spec.applicationNetwork, spec.containerName});
  return arguments;
}

ExpectedContainerSecurityProfile ingressProxyProfile(const DockerIngressProxySpec& spec,
                                                     const DockerEngineFeatures& features) {
  auto profile = proxyContainerSecurityProfile({spec.ingressNetwork, spec.applicationNetwork});
  profile.publishedHostPort = spec.loopbackPort;
  profile.publishedContainerPort = Topology::kIngressContainerPort;
  // Must agree with the connect command: -1 is expected where the flag was passed, and reads as 0
  // on an engine without gateway priorities.
  profile.gatewayPriorities = reportableGatewayPriorities(
      {{spec.ingressNetwork, 0}, {spec.applicationNetwork, -1}}, features.gatewayPriority);
  return profile;
}

std::vector<std::string> applicationEnvironment(std::int64_t internalPort) {
  const std::string proxy = "http://" + std::string(Topology::kEgressAlias) + ":" +
                            std::to_string(Topology::kEgressProxyPort);
  // Programs differ in which spelling they read, so both are set. The empty ALL_PROXY entries
  // override a value the image may carry, and the NO_PROXY entries keep loopback calls inside the
  // container away from the proxy.
  return {"PORT=" + std::to_string(internalPort),
          "HTTP_PROXY=" + proxy,
          "HTTPS_PROXY=" + proxy,
          "http_proxy=" + proxy,
          "https_proxy=" + proxy,
          "NODE_USE_ENV_PROXY=1",
          "ALL_PROXY=",
          "all_proxy=",
          "NO_PROXY=127.0.0.1,localhost",
          "no_proxy=127.0.0.1,localhost"};
}

std::int64_t memoryBytesOf(std::int64_t memoryMB) {
  // Tested before multiplying, because signed overflow is undefined. The largest value that passes
  // is 8796093022207, and 128 gives 134217728.
  if (memoryMB > INT64_MAX / kMebibyte || memoryMB < INT64_MIN / kMebibyte) return -1;
  return memoryMB * kMebibyte;
}

std::vector<std::string> applicationCreateArguments(const DockerApplicationContainerSpec& spec,
                                                    const DockerImageOwnership& ownership,
                                                    const DockerEngineFeatures& features) {
  std::vector<std::string> arguments = {"create", "--name", spec.containerName};
  append(arguments, imageOwnershipLabelArguments(ownership));
  append(arguments, {"--network", spec.applicationNetwork, "--network-alias",
                     std::string(Topology::kApplicationAlias)});
  append(arguments, hardeningArguments(spec.readOnlyRoot, "64m", spec.user, features));
  append(arguments,
         limitArguments(memoryBytesOf(spec.resources.memoryMB),
                        runtimeNanoCPUs(spec.resources.cpuCores), kApplicationPidsLimit, "64m"));
  for (auto& entry : applicationEnvironment(spec.internalPort)) {
    append(arguments, {"--env", std::move(entry)});
  }
  // Replacing the entrypoint also drops the image's default command, which is why the start
  // command is passed on explicitly below. The mount and entrypoint are options and go before the
  // image; the script and its arguments follow it, hence two separate blocks.
  if (spec.secretsVolume) {
    append(arguments, {"--mount",
                       "type=volume,src=" + *spec.secretsVolume +
                           ",dst=" + std::string(kRuntimeSecretsMountPath) + ",readonly",
                       "--entrypoint", "/bin/sh"});
  }
  append(arguments, {"--", spec.imageReference});
  if (spec.secretsVolume) {
    arguments.push_back(std::string(kRuntimeSecretsMountPath) + "/entrypoint.sh");
    // The container then runs, for example, "/bin/sh /run/tavrin-secrets/entrypoint.sh node
    // server.js". Without secrets nothing follows the image, and its own entrypoint and command
    // apply.
    arguments.insert(arguments.end(), spec.startupCommand.begin(), spec.startupCommand.end());
  }
  return arguments;
}

ExpectedContainerSecurityProfile applicationProfile(const DockerApplicationContainerSpec& spec) {
  ExpectedContainerSecurityProfile profile;
  profile.user = spec.user;
  profile.networks = {spec.applicationNetwork};
  // Uses the same two conversions as the create command, so rounding is identical on both sides: a
  // third of a CPU is 333333333 here and "0.333333333" there.
  profile.memoryBytes = memoryBytesOf(spec.resources.memoryMB);
  profile.nanoCPUs = runtimeNanoCPUs(spec.resources.cpuCores);
  profile.pidsLimit = kApplicationPidsLimit;
  profile.sharedMemoryBytes = kApplicationSharedMemoryBytes;
  profile.secretsVolumeName = spec.secretsVolume;
  profile.imageDeclaredVolumeDestinations = spec.imageDeclaredVolumeDestinations;
  profile.readOnlyRootFilesystem = spec.readOnlyRoot;
  return profile;
}

void createProfiledNetwork(const DockerCommandRunner& docker,
                           RuntimeDockerNetworkSubnetAllocating& allocator, const std::string& name,
                           DockerNetworkRole role, const DockerImageOwnership& ownership,
                           const DockerEngineFeatures& features, DockerNetworkProgress& progress) {
  SnapshotRetryingSubnetAllocator retrying(allocator);
  // A failure here leaves both progress flags as the caller set them, so they must start out
  // false.
  const auto reservation = retrying.reserveSubnet(name, subnetPurpose(role));
  progress.reserved = true;
  docker.runDockerChecked(networkCreateArguments(name, role, reservation.cidr, ownership, features),
                          kCreateTimeout);
  // Set before the checks, so a network that fails its profile or its confirmation is still
  // reported as created and can be removed.
  progress.created = true;
  validateNetwork(inspectNetwork(docker, name), expectedNetworkProfile(role));
  // Comes last: the reservation is confirmed only for a network that exists and has passed its
  // profile.
  retrying.validateAndConfirm(reservation);
}

void createProfiledNetwork(const DockerCommandRunner& docker,
                           RuntimeDockerNetworkSubnetAllocating& allocator, const std::string& name,
                           DockerNetworkRole role, const DockerImageOwnership& ownership,
                           const DockerEngineFeatures& features, bool& created) {
  DockerNetworkProgress progress;
  try {
    createProfiledNetwork(docker, allocator, name, role, ownership, features, progress);
  } catch (...) {
    // Copies the flag out before rethrowing, so the caller learns of a leftover network on the
    // failing path as well.
    created = progress.created;
    throw;
  }
  created = progress.created;
}

RuntimeDockerNetworkSubnetReservation SnapshotRetryingSubnetAllocator::reserveSubnet(
    const std::string& networkName, RuntimeDockerNetworkSubnetPurpose purpose) {
  return retryingSnapshot([&] { return allocator_.reserveSubnet(networkName, purpose); });
}

void SnapshotRetryingSubnetAllocator::validateAndConfirm(
    const RuntimeDockerNetworkSubnetReservation& reservation) {
  // A retry repeats the whole call with the same reservation, not just the look at the networks.
  retryingSnapshot([&] {
    allocator_.validateAndConfirm(reservation);
    return true;
  });
}

void SnapshotRetryingSubnetAllocator::releaseReservationIfNetworkAbsent(
    const std::string& networkName) {
  retryingSnapshot([&] {
    allocator_.releaseReservationIfNetworkAbsent(networkName);
    return true;
  });
}

void createContainer(const DockerCommandRunner& docker, std::vector<std::string> arguments,
                     bool& created) {
  docker.runDockerChecked(std::move(arguments), kCreateTimeout);
  // Not written when the command throws, so the caller has to initialise it to false.
  created = true;
}

void checkContainerProfile(const DockerCommandRunner& docker, const std::string& containerName,
                           const ExpectedContainerSecurityProfile& profile) {
  validateContainer(inspectContainer(docker, containerName), profile);
}

}  // namespace tavrin
