// The command lines of the networks, proxies and application containers the agent creates, the
// hardening profile each must show right after creation, and the checked steps that create
// them. Classic deployments and runtime-plan releases build their objects from these same
// pieces, so both pass the same profile check.
//
// Adaptations to the oldest engine the agent trusts (Engine 20.10, API 1.41):
//   - every network is created with an explicit gateway, the first address of its subnet:
//     20.10 reports a gateway only when one was given, and the network check requires one;
//   - "--ipv4=true" is passed only where the engine knows it (API 1.48); older engines always
//     run IPv4;
//   - "--gw-priority" is passed only where the engine honours it (API 1.48). Elsewhere the
//     ingress proxy is created on its publication network and joins the internal application
//     network second; an internal network carries no default route, so the route stays on the
//     publication network, and the check expects the priority 0 that such engines report;
//   - "seccomp=builtin" is passed only where the engine knows that name (API 1.44); older ones
//     apply their default profile, which is what the name means, when no seccomp option is given.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_image_build.h"
#include "agent/docker/docker_security_profile.h"
#include "agent/host/subnet_allocator.h"
#include "shared/foundation/app_resources.h"

namespace tavrin {

/// What the command lines must leave out on an older engine.
struct DockerEngineFeatures {
  bool networkIPv4Flag = false;
  bool gatewayPriority = false;
  bool builtinSeccompProfile = false;

  /// From the engine's API version ("1.41"); text that does not read gives the oldest engine.
  static DockerEngineFeatures forAPIVersion(std::string_view apiVersion);

  bool operator==(const DockerEngineFeatures&) const = default;
};

/// Fixed names inside the application network and fixed container ports.
namespace DockerDeploymentTopology {
inline constexpr std::string_view kApplicationAlias = "tavrin-app";
inline constexpr std::string_view kEgressAlias = "tavrin-egress";
inline constexpr std::int64_t kIngressContainerPort = 8080;
inline constexpr std::int64_t kEgressProxyPort = 3128;
inline constexpr std::string_view kProxyUser = "10001:10001";
}  // namespace DockerDeploymentTopology

/// The three networks of a deployment.
enum class DockerNetworkRole {
  /// Internal: the application, its proxies and nothing else; no way out.
  application,
  /// The egress proxy's way out.
  egress,
  /// The ingress proxy's loopback publication network, with the publication driver options.
  ingress,
};

RuntimeDockerNetworkSubnetPurpose subnetPurpose(DockerNetworkRole role);
ExpectedDockerNetworkSecurityProfile expectedNetworkProfile(DockerNetworkRole role);

/// The first host address of an IPv4 block ("10.1.2.0/24" gives "10.1.2.1"); invalidRequest
/// (1002) for text that is not a block with room for one.
std::string firstHostAddress(std::string_view cidr);

/// "network", "create", "--driver", "bridge", then for the application and egress networks
/// "--ipv4=true" (where known) and "--ipv6=false", "--subnet" and "--gateway", "--internal" for
/// the application network, the publication options for the ingress network, the four
/// ownership labels, "--" and the name.
std::vector<std::string> networkCreateArguments(const std::string& name, DockerNetworkRole role,
                                                const std::string& cidr,
                                                const DockerImageOwnership& ownership,
                                                const DockerEngineFeatures& features);

/// The hardening flags every agent container is created with, between its network and its
/// resource limits: "--init", optionally "--read-only", the "/tmp" tmpfs of `tmpfsSize`, the
/// user when not empty, no capabilities, no new privileges and the seccomp profile.
std::vector<std::string> hardeningArguments(bool readOnlyRoot, std::string_view tmpfsSize,
                                            const std::string& user,
                                            const DockerEngineFeatures& features);

/// The resource and lifecycle flags: memory without swap, CPUs, processes, open files, shared
/// memory, no restart, a 15 s stop grace, and bounded json-file logs.
std::vector<std::string> limitArguments(std::int64_t memoryBytes, std::int64_t nanoCPUs,
                                        std::int64_t pidsLimit, std::string_view sharedMemory);

/// "create", "--name", the name, the four ownership labels, "--network", the network, the proxy
/// hardening (read-only root, 10001:10001, 128 MiB without swap, 0.25 CPU, 64 processes, 16 MiB
/// shared memory), the caller's additions in their order and last "--" and the image.
std::vector<std::string> proxyCreateArguments(const std::string& containerName,
                                              const std::string& imageReference,
                                              const std::string& networkName,
                                              const DockerImageOwnership& ownership,
                                              const std::vector<std::string>& additionalArguments,
                                              const DockerEngineFeatures& features);

/// The egress proxy: on its egress network, then aliased "tavrin-egress" on the application
/// network. The environment is the egress policy's ("NAME=value" entries), empty for the
/// legacy public mode.
struct DockerEgressProxySpec {
  std::string containerName;
  std::string imageReference;
  std::string egressNetwork;
  std::string applicationNetwork;
  std::vector<std::string> environment;
};

std::vector<std::string> egressProxyCreateArguments(const DockerEgressProxySpec& spec,
                                                    const DockerImageOwnership& ownership,
                                                    const DockerEngineFeatures& features);
std::vector<std::string> egressProxyConnectArguments(const DockerEgressProxySpec& spec);
ExpectedContainerSecurityProfile egressProxyProfile(const DockerEgressProxySpec& spec);

/// The ingress proxy: published on 127.0.0.1:<loopbackPort> to its port 8080 on the
/// publication network, forwarding to "tavrin-app":<upstreamPort> on the application network.
struct DockerIngressProxySpec {
  std::string containerName;
  std::string imageReference;
  std::string ingressNetwork;
  std::string applicationNetwork;
  std::int64_t loopbackPort = 0;
  std::int64_t upstreamPort = 0;
};

std::vector<std::string> ingressProxyCreateArguments(const DockerIngressProxySpec& spec,
                                                     const DockerImageOwnership& ownership,
                                                     const DockerEngineFeatures& features);
std::vector<std::string> ingressProxyConnectArguments(const DockerIngressProxySpec& spec,
                                                      const DockerEngineFeatures& features);
ExpectedContainerSecurityProfile ingressProxyProfile(const DockerIngressProxySpec& spec,
                                                     const DockerEngineFeatures& features);

/// The application container of a classic deployment.
struct DockerApplicationContainerSpec {
  std::string containerName;
  std::string imageReference;
  std::string applicationNetwork;
  /// The image's configured user, trimmed; empty: the image's default.
  std::string user;
  corvel::AppResources resources;
  std::int64_t internalPort = 0;
  /// False for a custom container file: its image decides what it writes.
  bool readOnlyRoot = true;
  /// With runtime secrets: the volume, mounted read-only, and the image's own start command,
  /// run through the volume's wrapper.
  std::optional<std::string> secretsVolume;
  std::vector<std::string> startupCommand;
  /// Where the image declares volumes (the secrets mount excluded).
  std::set<std::string> imageDeclaredVolumeDestinations;
};

/// PORT and the proxy variables that send every outbound request through "tavrin-egress".
std::vector<std::string> applicationEnvironment(std::int64_t internalPort);

std::vector<std::string> applicationCreateArguments(const DockerApplicationContainerSpec& spec,
                                                    const DockerImageOwnership& ownership,
                                                    const DockerEngineFeatures& features);
ExpectedContainerSecurityProfile applicationProfile(const DockerApplicationContainerSpec& spec);

/// The memory of `memoryMB` mebibytes in bytes; -1 (which no container shows) past 64 bits.
std::int64_t memoryBytesOf(std::int64_t memoryMB);

/// How far the creation of one network got, for the caller that must undo it.
struct DockerNetworkProgress {
  bool reserved = false;
  bool created = false;
};

/// Reserves a subnet for the network, creates it (60 s), inspects it, checks it against its
/// role's profile and confirms the reservation (through SnapshotRetryingSubnetAllocator).
/// `progress` says, when this throws, whether a reservation or a network is left to remove.
void createProfiledNetwork(const DockerCommandRunner& docker,
                           RuntimeDockerNetworkSubnetAllocating& allocator, const std::string& name,
                           DockerNetworkRole role, const DockerImageOwnership& ownership,
                           const DockerEngineFeatures& features, DockerNetworkProgress& progress);
/// The same, for a caller that only needs to know whether the network exists.
void createProfiledNetwork(const DockerCommandRunner& docker,
                           RuntimeDockerNetworkSubnetAllocating& allocator, const std::string& name,
                           DockerNetworkRole role, const DockerImageOwnership& ownership,
                           const DockerEngineFeatures& features, bool& created);

/// An allocator that asks `allocator` again when its snapshot of Docker's networks failed: the
/// allocator lists the networks, then inspects them, and a network another Docker user removed
/// in between fails the look; a fresh one a moment later is all it takes. Borrows `allocator`.
class SnapshotRetryingSubnetAllocator final : public RuntimeDockerNetworkSubnetAllocating {
 public:
  explicit SnapshotRetryingSubnetAllocator(RuntimeDockerNetworkSubnetAllocating& allocator)
      : allocator_(allocator) {}

  RuntimeDockerNetworkSubnetReservation reserveSubnet(
      const std::string& networkName, RuntimeDockerNetworkSubnetPurpose purpose) override;
  void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation& reservation) override;
  void releaseReservationIfNetworkAbsent(const std::string& networkName) override;

 private:
  RuntimeDockerNetworkSubnetAllocating& allocator_;
};

/// Runs a create command (60 s); `created` is set once it succeeded.
void createContainer(const DockerCommandRunner& docker, std::vector<std::string> arguments,
                     bool& created);

/// Inspects the container and checks it against the profile (validateContainer).
void checkContainerProfile(const DockerCommandRunner& docker, const std::string& containerName,
                           const ExpectedContainerSecurityProfile& profile);

}  // namespace tavrin
