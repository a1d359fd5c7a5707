/*
 * Builds the environment entries of the egress proxy from an egress policy and compares
 * transparent egress with what Docker reports. A plan supplies its policy directly, while a
 * deployment record has its policy rebuilt from three persisted fields; the record path then runs
 * through the same assembly function as a plan would. The functions share no state. Disagreements
 * show up as candidateDrift, except in the address check, which answers false.
 */
#include "agent/release/release_egress.h"

#include "agent/docker/docker_inspection_queries.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using AdapterError = DockerRuntimePlanAdapterError;

}  // namespace

TavrinEgressConfiguration runtimePlanEgressConfiguration(const corvel::RuntimePlanV1& plan) {
  return TavrinEgressConfiguration::withPolicy(
      TavrinCanonicalEgressPolicy::fromRuntimePlan(plan.egress));
}

std::vector<std::string> runtimePlanEgressEnvironment(
    const TavrinEgressConfiguration& configuration,
    const std::optional<std::string>& transparentSubnet,
    const std::vector<RuntimeDatabasePrivateDNSRecordV2>& privateDNS) {
  // A subnet goes with exactly the mode that listens on it.
  if (configuration.usesTransparentHTTPS() != transparentSubnet.has_value()) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  std::vector<std::string> environment = configuration.dockerEnvironment();
  if (transparentSubnet) environment.push_back("TAVRIN_TRANSPARENT_SUBNET=" + *transparentSubnet);
  if (!privateDNS.empty()) {
    const auto mapping = TavrinCanonicalPrivateDNSMappingV2::make(privateDNS);
    const std::string json = mapping.canonicalJSONData();
    environment.push_back("TAVRIN_PRIVATE_DNS_B64=" + corvel::base64Encode(corvel::asBytes(json)));
    environment.push_back("TAVRIN_PRIVATE_DNS_SHA256=" + mapping.sha256());
  }
  return environment;
}

std::vector<std::string> runtimePlanRecordEgressEnvironment(
    const DockerDeploymentRecord& record,
    const std::optional<RuntimePlanTransparentEgressEndpoint>& endpoint) {
  const auto configuration = TavrinEgressConfiguration::persisted(
      record.egressPolicyMode, record.egressPolicyRules, record.egressPolicySHA256);
  // A missing endpoint stays a missing subnet, so a record whose mode needs one is refused with
  // candidateDrift by the call below. A record without private DNS data passes an empty list and
  // gets neither DNS entry.
  std::optional<std::string> subnet;
  if (endpoint) subnet = endpoint->subnet;
  return runtimePlanEgressEnvironment(
      configuration, subnet,
      record.runtimePlanPrivateDNSV2.value_or(std::vector<RuntimeDatabasePrivateDNSRecordV2>{}));
}

bool transparentEgressAddressMatches(
    const std::optional<DockerContainerInspection::NetworkAttachment>& attachment,
    const std::string& expected, bool requireActive) {
  if (!attachment || !attachment->ipamConfiguration ||
      attachment->ipamConfiguration->ipv4Address != expected) {
    return false;
  }
  // A missing address counts as empty. An empty one passes only while no active address is
  // required, since the requested address has already matched above.
  const std::string assigned = attachment->ipAddress.value_or("");
  if (requireActive || !assigned.empty()) return assigned == expected;
  return true;
}

std::string networkSubnet(const DockerNetworkInspection& network) {
  std::optional<std::string> subnet;
  for (const auto& configuration : network.ipam.configurations) {
    if (!configuration.subnet) continue;
    // A second entry with a subnet throws even when it repeats the first; entries without one are
    // skipped.
    if (subnet) throw AdapterError(AdapterError::Case::candidateDrift);
    subnet = configuration.subnet;
  }
  if (!subnet) throw AdapterError(AdapterError::Case::candidateDrift);
  return *subnet;
}

}  // namespace tavrin
