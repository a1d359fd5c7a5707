/*
 * Compares what Docker reports about containers and networks with the hardening a deployment is
 * supposed to have, and throws when they differ. The main path starts from a deployment record:
 * its profile version decides which parts must exist, the networks are checked first, and then an
 * expected profile is built for the application container and for each proxy. Each of these goes
 * through validateContainer, which collects the names of all failed checks into one error. Nothing
 * is kept between calls; the facts come from the record, the caller's context and fresh
 * inspections. Expected values are mostly compared for equality, so a setting stricter than
 * expected fails too.
 */
#include "agent/docker/docker_security_profile.h"

#include <cmath>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <utility>

#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_ownership.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/identifier_rules.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using Inspection = DockerContainerInspection;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;
using corvel::RuntimeIdentifierPolicy::isSafeIdentifier;

constexpr std::string_view kSecurityRecovery =
    "Restart Docker Desktop and retry. If the failure persists, export the redacted runtime "
    "security report.";

// This helper and the next only build the error; the caller has to throw it.
corvel::DomainError retiredDeployment() {
  return nsError(RuntimeAgentErrorCode::policyViolation,
                 "This retired local deployment must be redeployed through Docker.");
}

corvel::DomainError profileRejected(std::string message) {
  return nsError(RuntimeAgentErrorCode::imageRejected, std::move(message));
}

bool presentSafe(const std::optional<std::string>& name) { return name && isSafeIdentifier(*name); }

// Only these variables are picked out of a container's environment and compared. A name missing
// here is ignored, so a new egress variable must be added to take part in the check.
constexpr std::string_view kEgressEnvironmentNames[] = {
    "TAVRIN_EGRESS_POLICY_B64",  "TAVRIN_EGRESS_POLICY_SHA256", "TAVRIN_EGRESS_LEGACY_PUBLIC",
    "TAVRIN_TRANSPARENT_SUBNET", "TAVRIN_PRIVATE_DNS_B64",      "TAVRIN_PRIVATE_DNS_SHA256",
};

template <class T>
bool absentOrEmpty(const std::optional<T>& value) {
  // The engine may report an unset list as null or as an empty one, and both mean that nothing was
  // configured.
  return !value || value->empty();
}

// An empty mode is the engine's default. Sharing with the host or with another container shows up
// as some other text and fails.
bool privateNamespace(const std::string& mode) { return mode.empty() || mode == "private"; }

// Options are lowercased once, so the comparisons that follow can use plain lowercase text.
std::vector<std::string> lowercasedSecurityOptions(const Inspection::HostConfiguration& host) {
  std::vector<std::string> options;
  for (const auto& option : host.securityOpt.value_or(std::vector<std::string>{})) {
    options.push_back(corvel::lowercased(option));
  }
  return options;
}

bool contains(const std::vector<std::string>& values, std::string_view wanted) {
  for (const auto& value : values) {
    if (value == wanted) return true;
  }
  return false;
}

bool seccompPasses(const std::vector<std::string>& options) {
  if (contains(options, "seccomp=builtin")) return true;
  // Engine 20.10 refuses "seccomp=builtin": containers are created without a seccomp option
  // and run under the engine's default profile, which is what builtin names. So no seccomp
  // option at all passes too; "unconfined" or a custom profile still fails.
  for (const auto& option : options) {
    if (option.starts_with("seccomp")) return false;
  }
  return true;
}

// Two lists are compared with the expectation: the mounts requested in the host configuration and
// those the container really has. Sets make the order irrelevant, and separate counts catch what
// sets hide, namely duplicates and entries of other types.
bool mountsPass(const Inspection& inspection, const ExpectedContainerSecurityProfile& expected) {
  std::vector<ExpectedContainerVolumeMount> named = expected.volumeMounts;
  if (expected.secretsVolumeName) {
    // The secrets volume is expected read-only at its fixed path, and from here on it is treated
    // like any other named volume.
    named.push_back({*expected.secretsVolumeName, std::string(kRuntimeSecretsMountPath), true});
  }
  std::set<std::pair<std::string, std::string>> expectedPairs;
  std::set<std::tuple<std::string, std::string, bool>> expectedTriples;
  std::set<std::string> expectedDestinations;
  for (const auto& mount : named) {
    // Pairs leave out the read-only flag because the requested mounts may not state it; triples
    // include it for the running mounts, which always show whether they are writable.
    expectedPairs.emplace(mount.name, mount.destination);
    expectedTriples.emplace(mount.name, mount.destination, mount.readOnly);
    expectedDestinations.insert(mount.destination);
  }

  // 1. The configured mounts are exactly the expected named volumes.
  const auto hostMounts =
      inspection.hostConfiguration.mounts.value_or(std::vector<Inspection::HostMount>{});
  // The count comes first because a set would swallow a repeated mount.
  if (hostMounts.size() != named.size()) return false;
  std::set<std::pair<std::string, std::string>> hostPairs;
  for (const auto& mount : hostMounts) {
    // A mount of another type, such as a bind mount, adds no pair. It has already used up a place
    // in the count, so an expected pair is then missing.
    if (mount.type == "volume") hostPairs.emplace(mount.source, mount.target);
  }
  if (hostPairs != expectedPairs) return false;

  // 2. A stated read-only flag is what the running mount shows.
  for (const auto& mount : hostMounts) {
    // With no flag stated there is nothing to confirm here; the triples below still check the
    // running mount's access.
    if (!mount.readOnly) continue;
    bool found = false;
    for (const auto& runtime : inspection.mounts) {
      if (runtime.type == "volume" && runtime.name == mount.source &&
          runtime.destination == mount.target && runtime.readWrite == !*mount.readOnly) {
        found = true;
      }
    }
    if (!found) return false;
  }

  // 3. and 4. The running volume mounts: the expected ones as expected, anonymous read-write
  // ones exactly at the image's declared destinations.
  std::set<std::tuple<std::string, std::string, bool>> runtimeTriples;
  std::set<std::string> declaredCovered;
  std::size_t declaredMounts = 0;
  for (const auto& runtime : inspection.mounts) {
    // Other mount types, and volumes at destinations nobody expects, are passed over here and
    // caught by the total at the end. With two named volumes and one declared by the image, a
    // fourth entry fails.
    if (runtime.type != "volume") continue;
    if (expectedDestinations.contains(runtime.destination)) {
      // A volume without a name adds no triple, so the expected one stays missing and the
      // comparison fails.
      if (runtime.name)
        runtimeTriples.emplace(*runtime.name, runtime.destination, !runtime.readWrite);
    } else if (expected.imageDeclaredVolumeDestinations.contains(runtime.destination)) {
      if (!runtime.readWrite) return false;
      declaredCovered.insert(runtime.destination);
      ++declaredMounts;
    }
  }
  if (runtimeTriples != expectedTriples) return false;
  // The set must cover each declared destination, and the counter must equal its size, so two
  // mounts at one destination do not pass as one.
  if (declaredCovered != expected.imageDeclaredVolumeDestinations ||
      declaredMounts != declaredCovered.size()) {
    return false;
  }

  // 5. Nothing else is mounted.
  return inspection.mounts.size() == named.size() + expected.imageDeclaredVolumeDestinations.size();
}

bool gatewayPrioritiesPass(const Inspection& inspection,
                           const ExpectedContainerSecurityProfile& expected) {
  // No expected priorities means that the caller does not want them checked, which is different
  // from expecting zeros.
  if (!expected.gatewayPriorities) return true;
  std::map<std::string, std::int64_t> reported;
  for (const auto& [name, attachment] : inspection.networkConfiguration.networks) {
    // A priority that is not reported counts as 0, which is also what reportableGatewayPriorities
    // expects from older engines.
    reported.emplace(name, attachment.gatewayPriority.value_or(0));
  }
  return reported == *expected.gatewayPriorities;
}

bool portsPass(const Inspection& inspection, const ExpectedContainerSecurityProfile& expected) {
  std::map<std::string, std::vector<Inspection::PortBinding>> bound;
  for (const auto& [key, bindings] : inspection.hostConfiguration.portBindings.value_or(
           std::map<std::string, std::optional<std::vector<Inspection::PortBinding>>>{})) {
    // A port key with null or empty bindings publishes nothing, so it does not count as bound.
    if (bindings && !bindings->empty()) bound.emplace(key, *bindings);
  }
  // Unless both ports are expected, no port may be published at all.
  if (!expected.publishedHostPort || !expected.publishedContainerPort) return bound.empty();
  if (bound.size() != 1) return false;
  const auto& [key, bindings] = *bound.begin();
  // Container port 3000 on host port 8080 must appear as the single key "3000/tcp" with one
  // binding to 8080. The host address must be loopback; an empty one would publish the port on all
  // interfaces.
  return key == std::to_string(*expected.publishedContainerPort) + "/tcp" && bindings.size() == 1 &&
         bindings.front().hostIP == "127.0.0.1" &&
         bindings.front().hostPort == std::to_string(*expected.publishedHostPort);
}

bool egressEnvironmentPasses(const Inspection& inspection,
                             const ExpectedContainerSecurityProfile& expected) {
  if (!expected.egressEnvironment) return true;
  std::vector<std::string> entries;
  for (const auto& entry :
       inspection.configuration.environment.value_or(std::vector<std::string>{})) {
    // Without an equals sign, find returns npos and substr keeps the whole entry as the name.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    for (auto egressName : kEgressEnvironmentNames) {
      if (name == egressName) entries.push_back(entry);
    }
  }
  // Order does not matter, but repeats do: against two expected entries, a container that lists
  // one of them twice has three and fails, although the sets are equal.
  return entries.size() == expected.egressEnvironment->size() &&
         std::set<std::string>(entries.begin(), entries.end()) ==
             std::set<std::string>(expected.egressEnvironment->begin(),
                                   expected.egressEnvironment->end());
}

}  // namespace

// The base shared by all proxies: no published port, 128 MiB of memory, a quarter of a core and 16
// MiB of shared memory. Callers add ports, gateway priorities, environment or sysctls for the role
// at hand.
ExpectedContainerSecurityProfile proxyContainerSecurityProfile(std::set<std::string> networks) {
  ExpectedContainerSecurityProfile profile;
  profile.user = "10001:10001";
  profile.networks = std::move(networks);
  profile.memoryBytes = 134217728;
  profile.nanoCPUs = 250000000;
  profile.pidsLimit = 64;
  profile.sharedMemoryBytes = 16777216;
  profile.readOnlyRootFilesystem = true;
  return profile;
}

// Rounds instead of truncating, because a fraction such as 0.1 has no exact binary form and a
// product just below a whole number would lose one unit. The result is later compared for
// equality.
std::int64_t runtimeNanoCPUs(double cpuCores) {
  return static_cast<std::int64_t>(std::llround(cpuCores * 1e9));
}

// Works on whole numbers so that no floating-point error gets into the text. 1250000000 gives "1"
// and "250000000", trimmed to "1.25"; 2000000000 leaves no fraction and gives "2".
std::string dockerCPUsArgument(std::int64_t nanoCPUs) {
  std::string sign = nanoCPUs < 0 ? "-" : "";
  // The sign is removed in unsigned arithmetic because the smallest 64-bit value has no positive
  // counterpart in the signed type.
  auto magnitude =
      nanoCPUs < 0 ? -static_cast<std::uint64_t>(nanoCPUs) : static_cast<std::uint64_t>(nanoCPUs);
  std::string fraction = std::to_string(magnitude % 1000000000);
  // Leading zeros carry the place value: 50000000 has eight digits, becomes "050000000" and ends
  // as "0.05". Without the padding it would read "0.5".
  fraction.insert(0, 9 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string text = sign + std::to_string(magnitude / 1000000000);
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

// Runs every check instead of stopping at the first failure, and returns the failed names in table
// order. An empty list means that the container matches.
std::vector<std::string> containerProfileMismatches(
    const Inspection& inspection, const ExpectedContainerSecurityProfile& expected) {
  const auto& config = inspection.configuration;
  const auto& host = inspection.hostConfiguration;
  const auto options = lowercasedSecurityOptions(host);

  std::set<std::string> groups;
  for (const auto& group : host.groupAdd.value_or(std::vector<std::string>{})) groups.insert(group);
  std::set<std::string> attachedNetworks;
  for (const auto& [name, attachment] : inspection.networkConfiguration.networks) {
    attachedNetworks.insert(name);
  }
  // The first ulimit named nofile, in any letter case.
  std::optional<std::pair<std::int64_t, std::int64_t>> nofileLimits;
  if (host.ulimits) {
    for (const auto& ulimit : *host.ulimits) {
      if (corvel::lowercased(ulimit.name) == "nofile") {
        nofileLimits.emplace(ulimit.soft, ulimit.hard);
        break;
      }
    }
  }
  // An option that is not set gives no value, which equals the expected limit only when none is
  // expected.
  auto logOption = [&](const std::string& key) -> std::optional<std::string> {
    auto it = host.logConfig.config.find(key);
    if (it == host.logConfig.config.end()) return std::nullopt;
    return it->second;
  };

  // Each name ends up in the failure reason, so renaming one changes the error that callers see.
  // Hardening that must be stated fails when absent: dropping all capabilities, the init process
  // and both nofile limits. Lists that must be empty may also be null. Docker's memory_swap is
  // memory and swap together, so requiring it to equal the memory limit means that the container
  // gets no swap.
  const std::pair<const char*, bool> checks[] = {
      {"user", config.user == expected.user},
      {"stdin", !config.openStdin},
      {"tty", !config.tty},
      {"stop_timeout", config.stopTimeout == expected.stopTimeout},
      {"auto_remove", !host.autoRemove},
      {"binds", absentOrEmpty(host.binds)},
      {"cap_add", absentOrEmpty(host.capAdd)},
      {"cap_drop", host.capDrop && contains(*host.capDrop, "ALL")},
      {"devices", absentOrEmpty(host.devices)},
      {"dns", host.dns.value_or(std::vector<std::string>{}) == expected.dnsServers},
      {"supplemental_groups", groups == expected.supplementalGroups},
      {"init", host.initProcess == true},
      {"mounts", mountsPass(inspection, expected)},
      {"privileged", !host.privileged},
      {"readonly_rootfs", host.readonlyRootfs == expected.readOnlyRootFilesystem},
      {"restart_policy", host.restartPolicy.name == "no"},
      {"no_new_privileges",
       contains(options, "no-new-privileges") || contains(options, "no-new-privileges:true")},
      {"seccomp", seccompPasses(options)},
      {"namespaces", privateNamespace(host.pidMode) && privateNamespace(host.ipcMode) &&
                         privateNamespace(host.usernsMode) && privateNamespace(host.utsMode)},
      {"networks", attachedNetworks == expected.networks},
      {"gateway_priorities", gatewayPrioritiesPass(inspection, expected)},
      {"memory", host.memory == expected.memoryBytes},
      {"memory_swap", host.memorySwap == expected.memoryBytes},
      {"cpu", host.nanoCPUs == expected.nanoCPUs},
      {"pids", host.pidsLimit == expected.pidsLimit},
      {"shared_memory", host.shmSize == expected.sharedMemoryBytes},
      {"sysctls", host.sysctls.value_or(std::map<std::string, std::string>{}) == expected.sysctls},
      {"nofile_soft", nofileLimits && nofileLimits->first == 1024},
      {"nofile_hard", nofileLimits && nofileLimits->second == 1024},
      {"log_driver", host.logConfig.type == "json-file"},
      {"log_maximum_size", logOption("max-size") == expected.logMaximumSize},
      {"log_maximum_files", logOption("max-file") == expected.logMaximumFiles},
      {"ports", portsPass(inspection, expected)},
      {"egress_environment", egressEnvironmentPasses(inspection, expected)},
  };
  std::vector<std::string> failed;
  for (const auto& [name, passed] : checks) {
    if (!passed) failed.emplace_back(name);
  }
  return failed;
}

// Turns the list into one exception. If the memory and process limits are both wrong, the reason
// reads "container_profile_mismatch:memory,pids", so all differences show up in a single run.
void validateContainer(const Inspection& inspection,
                       const ExpectedContainerSecurityProfile& expected) {
  auto failed = containerProfileMismatches(inspection, expected);
  if (failed.empty()) return;
  std::string reason = "container_profile_mismatch:";
  for (std::size_t index = 0; index < failed.size(); ++index) {
    if (index > 0) reason += ",";
    reason += failed[index];
  }
  throw corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::imageRejected,
      "Docker did not preserve Tavrin's required container security profile.", reason,
      std::string(kSecurityRecovery));
}

// True from API 1.48 on: "1.47" gives false, "1.48" and "2.0" give true. The parts are compared as
// numbers, since as text "1.5" would sort after "1.48". Text without a dot, or with a character
// other than a digit in the parts it reads, gives false.
bool engineReportsGatewayPriority(std::string_view apiVersion) {
  auto dot = apiVersion.find('.');
  if (dot == std::string_view::npos) return false;
  int major = 0;
  int minor = 0;
  for (char character : apiVersion.substr(0, dot)) {
    if (character < '0' || character > '9') return false;
    major = major * 10 + (character - '0');
    // Anything this large is already past major version 1, and leaving now keeps the next
    // multiplication from overflowing.
    if (major > 1000) return true;
  }
  for (char character : apiVersion.substr(dot + 1)) {
    if (character < '0' || character > '9') return false;
    minor = minor * 10 + (character - '0');
    // Stopping is enough here: the value is far above 48, and further digits could only overflow
    // it.
    if (minor > 1000) break;
  }
  return major > 1 || (major == 1 && minor >= 48);
}

std::map<std::string, std::int64_t> reportableGatewayPriorities(
    std::map<std::string, std::int64_t> intended, bool engineReportsPriority) {
  // Engine 20.10 ignores --gw-priority and reports 0: expect that on the same networks; the
  // default route is kept right there by the order in which the networks are attached.
  if (!engineReportsPriority) {
    // Only the values change. The network names stay, so the comparison still requires the same
    // set of networks: priorities 0 and -1 become 0 and 0.
    for (auto& [name, priority] : intended) priority = 0;
  }
  return intended;
}

corvel::DomainError networkProfileMismatch() {
  return nsError(RuntimeAgentErrorCode::imageRejected,
                 "Docker did not preserve Tavrin's required network security profile.",
                 std::nullopt, std::string(kSecurityRecovery));
}

// Options must match exactly, so an additional driver option fails as well. Exactly one address
// range is allowed, which rules out a second subnet beside the checked one.
void validateNetwork(const DockerNetworkInspection& network,
                     const ExpectedDockerNetworkSecurityProfile& expected) {
  bool passes = network.driver == "bridge" && network.scope == "local" &&
                network.internalOnly == expected.internalOnly && network.enableIPv4 &&
                !network.enableIPv6 && !network.ingress && !network.configOnly &&
                network.options == expected.options && network.ipam.driver == "default" &&
                absentOrEmpty(network.ipam.options) && network.ipam.configurations.size() == 1;
  // Only after the first group has passed is there surely one configuration, so front() may be
  // called.
  if (passes) {
    const auto& configuration = network.ipam.configurations.front();
    // Subnet and gateway are tested for presence before they are dereferenced in the last term;
    // the order of the terms matters.
    passes = absentOrEmpty(configuration.ipRange) &&
             absentOrEmpty(configuration.auxiliaryAddresses) && configuration.subnet &&
             configuration.gateway &&
             ipv4SubnetContains(*configuration.subnet, *configuration.gateway);
  }
  if (!passes) throw networkProfileMismatch();
}

// Takes a subnet in prefix notation and a plain gateway address. Malformed input gives false, so
// the caller treats it like a mismatch.
bool ipv4SubnetContains(const std::string& subnet, const std::string& gateway) {
  auto slash = subnet.find('/');
  if (slash == std::string::npos || gateway.find('/') != std::string::npos) return false;
  auto prefixText = subnet.substr(slash + 1);
  // Two digits are enough for 0 to 32, and the limit also keeps the number below small.
  if (prefixText.empty() || prefixText.size() > 2) return false;
  int prefix = 0;
  for (char character : prefixText) {
    if (character < '0' || character > '9') return false;
    prefix = prefix * 10 + (character - '0');
  }
  if (prefix > 32) return false;
  auto network = ipv4Address(subnet.substr(0, slash));
  auto address = ipv4Address(gateway);
  if (!network || !address) return false;
  // A prefix of 24 shifts all ones left by 8 and gives the mask FFFFFF00. Prefix 0 is handled
  // apart because shifting a 32-bit value by 32 is undefined in C++.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  // Both sides are masked, so a subnet written with host bits set is compared by its network part
  // alone.
  return (*network & mask) == (*address & mask);
}

// A recorded version wins: 0 means no profile, 1 to 5 are returned, and a number such as 6 throws.
// Without one, the version is inferred from the fields that are present.
std::optional<std::int64_t> effectiveSecurityProfileVersion(const DockerDeploymentRecord& record) {
  if (record.securityProfileVersion) {
    auto version = *record.securityProfileVersion;
    if (version == 0) return std::nullopt;
    if (version < 1 || version > 5) {
      throw profileRejected("This deployment uses an unsupported Docker security profile.");
    }
    return version;
  }
  if (record.ingressProxyContainerName || record.ingressProxyImageReference) {
    // An ingress proxy in the record implies at least version 2, and a secrets volume beside it
    // implies 3.
    return record.runtimeSecretsVolumeName ? 3 : 2;
  }
  return std::nullopt;
}

// Lists the destinations where Docker makes an anonymous volume because the image declares one.
// Those in excluding are left out, since a named volume is mounted there instead.
std::set<std::string> imageDeclaredVolumeDestinations(const DockerImageInspection& image,
                                                      const std::set<std::string>& excluding) {
  std::set<std::string> destinations;
  if (image.config.volumes) {
    for (const auto& [destination, ignored] : *image.config.volumes) {
      if (!excluding.contains(destination)) destinations.insert(destination);
    }
  }
  // The image chooses these paths, so they are limited before use: at most 32, each absolute, not
  // the root itself, at most 4096 bytes long and without control or format characters.
  bool safe = destinations.size() <= 32;
  for (const auto& destination : destinations) {
    safe = safe && destination.starts_with("/") && destination != "/" &&
           destination.size() <= 4096 && !corvel::holdsControlOrFormat(destination);
  }
  if (!safe) throw DockerRuntimePlanAdapterError(DockerRuntimePlanAdapterError::Case::unsafeImage);
  return destinations;
}

// The version decides what is expected. In version 1 a single proxy publishes the port; from 2 on
// ingress and egress are separate containers; from 3 on a secrets volume is required; from 4 on
// the context may supply a transparent egress endpoint and the egress environment. The first
// mismatch throws, so later containers are not inspected.
void validateRecordedSecurityProfile(const DockerCommandRunner& docker,
                                     const DockerDeploymentRecord& record, std::int64_t localPort,
                                     const RecordedSecurityProfileContext& context) {
  auto version = effectiveSecurityProfileVersion(record);
  // A record without a profile version has no expectation to compare with, so the function returns
  // before it inspects anything.
  if (!version) return;

  auto image = inspectImage(docker, record.imageReference);
  auto applicationUser = corvel::trimWhiteSpace(image.config.user);

  // Both names are checked before they are dereferenced below and passed to Docker commands.
  if (!presentSafe(record.egressProxyContainerName) || !presentSafe(record.egressNetworkName)) {
    throw retiredDeployment();
  }
  const auto& applicationNetwork = record.networkName;
  const auto& egressNetwork = *record.egressNetworkName;
  auto ingressNetwork = requiredIngressNetworkName(record);

  auto checkNetwork = [&](const std::string& name, ExpectedDockerNetworkSecurityProfile expected) {
    validateNetwork(inspectNetwork(docker, name), expected);
  };
  // The application network is internal, so it gives no route out by itself; the egress network is
  // not, and the application container is not expected on it.
  checkNetwork(applicationNetwork, {.internalOnly = true, .options = {}});
  checkNetwork(egressNetwork, {.internalOnly = false, .options = {}});
  if (ingressNetwork) {
    checkNetwork(
        *ingressNetwork,
        {.internalOnly = false,
         .options = context.publicationNetworkOptions.value_or(publicationNetworkOptions())});
  }

  std::set<std::string> applicationNetworks = {applicationNetwork};
  const auto& datastore = record.runtimePlanDatastoreAttachment;
  // The datastore's network is the only further one the application may join.
  if (datastore && datastore->networkName) applicationNetworks.insert(*datastore->networkName);

  std::optional<RuntimePlanTransparentEgressEndpoint> endpoint;
  // A callback that is not set is skipped, and one that is set may still return nothing. Either
  // way the later checks for the endpoint fall away.
  if (*version >= 4 && context.transparentEgressEndpoint) {
    endpoint = context.transparentEgressEndpoint(record);
  }
  bool imageDeclaredPolicy =
      context.usesImageDeclaredRuntimePolicy && context.usesImageDeclaredRuntimePolicy(record);

  std::optional<std::string> secretsVolume;
  if (*version >= 3) secretsVolume = requiredRuntimeSecretsVolumeName(record);

  // The datastore's volume, then one mount per SQLite database at the directory of its file.
  std::vector<ExpectedContainerVolumeMount> mounts;
  if (datastore && datastore->volumeName && datastore->mountPath) {
    mounts.push_back({*datastore->volumeName, *datastore->mountPath,
                      datastore->access == RuntimePlanDatastoreAttachmentAccess::readOnly});
  }
  const auto sqliteMounts =
      record.runtimePlanSQLiteMountsV2.value_or(std::vector<RuntimeDatabaseSQLiteMountV2>{});
  for (const auto& mount : sqliteMounts) {
    // The mount covers the directory and not the file: "/data/app.db" gives "/data".
    mounts.push_back({mount.volumeName,
                      std::filesystem::path(mount.sqlitePath).parent_path().string(),
                      mount.readOnly});
  }
  // These destinations must be collected before the image's volumes are read. If the image also
  // declares "/data" and a named volume is mounted there, "/data" would otherwise be expected a
  // second time as an anonymous volume, and the mount check would fail.
  std::set<std::string> excluded;
  for (const auto& mount : mounts) excluded.insert(mount.destination);
  if (secretsVolume) excluded.insert(std::string(kRuntimeSecretsMountPath));

  ExpectedContainerSecurityProfile application;
  application.user = applicationUser;
  application.networks = applicationNetworks;
  // A recorded size past 64 bits expects -1, which no container reports.
  constexpr std::int64_t kMebibyte = 1048576;
  const auto memoryMB = record.resources.memoryMB;
  // The bounds are tested by division, before multiplying, because signed overflow is undefined.
  // An ordinary 512 becomes 536870912 bytes.
  application.memoryBytes = (memoryMB > INT64_MAX / kMebibyte || memoryMB < INT64_MIN / kMebibyte)
                                ? -1
                                : memoryMB * kMebibyte;
  application.nanoCPUs = runtimeNanoCPUs(record.resources.cpuCores);
  application.pidsLimit = 256;
  application.sharedMemoryBytes = 67108864;
  application.secretsVolumeName = secretsVolume;
  application.volumeMounts = mounts;
  application.imageDeclaredVolumeDestinations = imageDeclaredVolumeDestinations(image, excluded);
  // The comparison is exact in both directions: with the image's own policy, a read-only root file
  // system would be a mismatch too.
  application.readOnlyRootFilesystem = !imageDeclaredPolicy;
  if (!sqliteMounts.empty()) application.supplementalGroups.insert("20000");
  if (datastore && datastore->supplementalGroupId) {
    application.supplementalGroups.insert(std::to_string(*datastore->supplementalGroupId));
  }
  // With an endpoint, the application must use it as its only name server; without one, no server
  // may be configured.
  if (endpoint) application.dnsServers = {endpoint->address};
  validateContainer(inspectContainer(docker, record.containerName), application);

  if (*version == 1) {
    // The only proxy of version 1 joins both networks and also publishes the port, so nothing is
    // left to check after it.
    auto single = proxyContainerSecurityProfile({applicationNetwork, egressNetwork});
    single.publishedHostPort = localPort;
    single.publishedContainerPort = kApplicationContainerPort;
    validateContainer(inspectContainer(docker, *record.egressProxyContainerName), single);
    return;
  }

  // The inspection is needed before the expectation, because the older layout below depends on
  // which networks are really attached.
  auto ingressInspection = inspectContainer(docker, requiredIngressProxyContainerName(record));
  ExpectedContainerSecurityProfile ingress;
  if (ingressNetwork) {
    ingress = proxyContainerSecurityProfile({applicationNetwork, *ingressNetwork});
    // Docker takes the default route from the network with the highest priority, so 0 against -1
    // sends it through the ingress network and not the internal one.
    ingress.gatewayPriorities = reportableGatewayPriorities(
        {{*ingressNetwork, 0}, {applicationNetwork, -1}}, context.engineReportsGatewayPriority);
  } else {
    std::set<std::string> attached;
    for (const auto& [name, attachment] : ingressInspection.networkConfiguration.networks) {
      attached.insert(name);
    }
    // Without an ingress network of its own, the proxy may be on the application network alone or
    // on that and the egress network. Any other set, including an empty one, is rejected.
    if (attached != std::set<std::string>{applicationNetwork} &&
        attached != std::set<std::string>{applicationNetwork, egressNetwork}) {
      throw profileRejected(
          "Docker did not preserve Tavrin's required legacy ingress network profile.");
    }
    // The expected networks are copied from the container itself, so the restriction above is what
    // really checks them here.
    ingress = proxyContainerSecurityProfile(attached);
  }
  ingress.publishedHostPort = localPort;
  ingress.publishedContainerPort = kApplicationContainerPort;
  validateContainer(ingressInspection, ingress);

  std::optional<std::vector<std::string>> egressEnvironment;
  // Without a value the environment is not compared at all, which is the case for versions below
  // 4.
  if (*version >= 4 && context.egressEnvironment) {
    egressEnvironment = context.egressEnvironment(record, endpoint);
  }

  auto egressInspection = inspectContainer(docker, *record.egressProxyContainerName);
  auto egress = proxyContainerSecurityProfile({applicationNetwork, egressNetwork});
  egress.egressEnvironment = egressEnvironment;
  if (endpoint) {
    const auto& networks = egressInspection.networkConfiguration.networks;
    auto it = networks.find(applicationNetwork);
    bool matches = false;
    // The fixed address has to be in the requested configuration, since the application's name
    // server setting points to it.
    if (it != networks.end() && it->second.ipamConfiguration &&
        it->second.ipamConfiguration->ipv4Address == endpoint->address) {
      const auto& assigned = it->second.ipAddress;
      // Docker shows no current address for a container that is not running, so an absent or empty
      // one is accepted; a different one is not.
      matches = !assigned || assigned->empty() || *assigned == endpoint->address;
    }
    if (!matches)
      throw profileRejected("Docker did not preserve Tavrin's transparent egress address.");
    egress.gatewayPriorities = reportableGatewayPriorities(
        {{egressNetwork, 0}, {applicationNetwork, -1}}, context.engineReportsGatewayPriority);
    // This setting lets a process without root rights bind ports below 1024, which the proxy's
    // user 10001 could not do otherwise. Without an endpoint, no sysctl is expected.
    egress.sysctls = {{"net.ipv4.ip_unprivileged_port_start", "0"}};
  }
  validateContainer(egressInspection, egress);
}

}  // namespace tavrin
