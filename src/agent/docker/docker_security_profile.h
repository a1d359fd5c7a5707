// The hardening profile the agent demands of its containers, and the check of an inspected
// container against it. Every check is evaluated and named, so a failure says exactly which
// properties drifted ("container_profile_mismatch:memory,memory_swap").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_deployment_record.h"
#include "agent/docker/docker_inspection.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_network_inspection.h"
#include "agent/docker/docker_runtime_secrets.h"

namespace tavrin {

struct ExpectedContainerVolumeMount {
  std::string name;
  std::string destination;
  bool readOnly = false;

  bool operator==(const ExpectedContainerVolumeMount&) const = default;
};

struct ExpectedContainerSecurityProfile {
  std::string user;
  std::set<std::string> networks;
  std::int64_t memoryBytes = 0;  // also the swap limit: no swap
  std::int64_t nanoCPUs = 0;
  std::int64_t pidsLimit = 0;
  std::int64_t sharedMemoryBytes = 0;
  std::optional<std::int64_t> publishedHostPort;
  std::optional<std::int64_t> publishedContainerPort;
  /// Mounted read-only at "/run/tavrin-secrets".
  std::optional<std::string> secretsVolumeName;
  /// The exact egress NAME=value entries of Config.Env; absent: not checked.
  std::optional<std::vector<std::string>> egressEnvironment;
  std::vector<ExpectedContainerVolumeMount> volumeMounts;
  /// Where the image declares volumes: anonymous read-write volumes are allowed there.
  std::set<std::string> imageDeclaredVolumeDestinations;
  bool readOnlyRootFilesystem = true;
  std::set<std::string> supplementalGroups;
  /// Per attached network, the gateway priority Docker must report; absent: not checked.
  std::optional<std::map<std::string, std::int64_t>> gatewayPriorities;
  std::vector<std::string> dnsServers;
  std::map<std::string, std::string> sysctls;
  std::int64_t stopTimeout = 15;
  std::string logMaximumSize = "10m";
  std::string logMaximumFiles = "3";

  bool operator==(const ExpectedContainerSecurityProfile&) const = default;
};

/// The profile both proxy containers (ingress and egress) are created with, on `networks`.
ExpectedContainerSecurityProfile proxyContainerSecurityProfile(std::set<std::string> networks);

/// The NanoCpus of a container given `cpuCores`: cores × 10^9, rounded half away from zero.
std::int64_t runtimeNanoCPUs(double cpuCores);
/// The `--cpus` argument that makes Docker store exactly `nanoCPUs` (its parser refuses a value
/// that is not a whole number of billionths). Creation and the check both start from
/// runtimeNanoCPUs, so a fraction such as 1/3 of a core cannot drift between the two.
std::string dockerCPUsArgument(std::int64_t nanoCPUs);

/// The names of the checks `inspection` fails, in the order of the table; empty when it passes.
std::vector<std::string> containerProfileMismatches(
    const DockerContainerInspection& inspection, const ExpectedContainerSecurityProfile& expected);

/// imageRejected (1803) "Docker did not preserve Tavrin's required container security profile."
/// with "container_profile_mismatch:" and the failed names, unless every check passes.
void validateContainer(const DockerContainerInspection& inspection,
                       const ExpectedContainerSecurityProfile& expected);

/// Whether this engine reports the gateway priority it was given. Engines before API 1.48
/// ignore `--gw-priority` and report 0 (or nothing), so the expected priorities of such an
/// engine are all 0 on the same networks.
bool engineReportsGatewayPriority(std::string_view apiVersion);
std::map<std::string, std::int64_t> reportableGatewayPriorities(
    std::map<std::string, std::int64_t> intended, bool engineReportsPriority);

/// What an agent-made network must still be: internal or not, with exactly these bridge
/// driver options.
struct ExpectedDockerNetworkSecurityProfile {
  bool internalOnly = true;
  std::map<std::string, std::string> options;
};

/// A plain IPv4 subnet ("a.b.c.d/n") that contains `gateway` (a plain address).
bool ipv4SubnetContains(const std::string& subnet, const std::string& gateway);

/// imageRejected (1803) "Docker did not preserve Tavrin's required network security profile."
corvel::DomainError networkProfileMismatch();

/// Checks a network against its profile: a local bridge, IPv4 only, neither ingress nor
/// config-only, exactly the options, the default IPAM driver without options and one
/// configuration of a subnet that holds its gateway. networkProfileMismatch otherwise.
void validateNetwork(const DockerNetworkInspection& network,
                     const ExpectedDockerNetworkSecurityProfile& expected);

/// The address the egress proxy answers on for transparent HTTPS egress, and its subnet.
struct RuntimePlanTransparentEgressEndpoint {
  std::string address;
  std::string subnet;
};

/// What the recorded-deployment check needs beyond Docker: pieces of release execution that the
/// caller computes, and the engine's capabilities.
struct RecordedSecurityProfileContext {
  /// The bridge driver options of a publication network; absent: publicationNetworkOptions().
  std::optional<std::map<std::string, std::string>> publicationNetworkOptions;
  /// From the engine's API version (engineReportsGatewayPriority).
  bool engineReportsGatewayPriority = false;
  /// The record's transparent egress endpoint (versions 4 and 5); absent function: none.
  std::function<std::optional<RuntimePlanTransparentEgressEndpoint>(const DockerDeploymentRecord&)>
      transparentEgressEndpoint;
  /// Whether the record's rebuilt plan context declares the image's own runtime policy; false
  /// when the context cannot be rebuilt. Absent function: false.
  std::function<bool(const DockerDeploymentRecord&)> usesImageDeclaredRuntimePolicy;
  /// The egress proxy's egress environment (versions 4 and 5); its errors pass on.
  std::function<std::vector<std::string>(
      const DockerDeploymentRecord&, const std::optional<RuntimePlanTransparentEgressEndpoint>&)>
      egressEnvironment;
};

/// The profile version to verify: none when there is nothing to verify (version 0, or a
/// legacy record without proxy names). imageRejected (1803) for an unknown version.
std::optional<std::int64_t> effectiveSecurityProfileVersion(const DockerDeploymentRecord& record);

/// The destinations the image declares as volumes minus `excluding`; unsafeImage when they are
/// more than 32 or one is not an absolute, non-root path of at most 4096 bytes free of control
/// characters.
std::set<std::string> imageDeclaredVolumeDestinations(const DockerImageInspection& image,
                                                      const std::set<std::string>& excluding);

/// Re-validates a recorded deployment before it is started or reused: the image's user, the
/// three networks and the three containers, each against the profile it was created with.
void validateRecordedSecurityProfile(const DockerCommandRunner& docker,
                                     const DockerDeploymentRecord& record, std::int64_t localPort,
                                     const RecordedSecurityProfileContext& context);

}  // namespace tavrin
