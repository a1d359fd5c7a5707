// The egress side of a runtime-plan candidate: the environment of its egress proxy and the
// transparent egress endpoint of "public_https", checked against the live network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/deploy/egress/egress_policy.h"
#include "agent/docker/docker_deployment_record.h"
#include "agent/docker/docker_inspection.h"
#include "agent/docker/docker_network_inspection.h"
#include "agent/docker/docker_security_profile.h"
#include "agent/records/database_plan_activation_records.h"
#include "shared/plan/plan.h"

namespace tavrin {

/// The egress configuration of a plan: its canonical policy. The policy's errors pass on.
TavrinEgressConfiguration runtimePlanEgressConfiguration(const corvel::RuntimePlanV1& plan);

/// The egress proxy's NAME=value entries: the policy (or the legacy marker), the transparent
/// subnet in "public_https" (required there, refused elsewhere with candidateDrift), then the
/// private DNS mapping and its hash when there are records. Errors of the documents pass on.
std::vector<std::string> runtimePlanEgressEnvironment(
    const TavrinEgressConfiguration& configuration,
    const std::optional<std::string>& transparentSubnet,
    const std::vector<RuntimeDatabasePrivateDNSRecordV2>& privateDNS);

/// The record's egress environment with its transparent endpoint's subnet.
std::vector<std::string> runtimePlanRecordEgressEnvironment(
    const DockerDeploymentRecord& record,
    const std::optional<RuntimePlanTransparentEgressEndpoint>& endpoint);

/// True when the attachment exists, requested `expected` and, when `requireActive` or Docker
/// reports an assigned address, was assigned `expected`.
bool transparentEgressAddressMatches(
    const std::optional<DockerContainerInspection::NetworkAttachment>& attachment,
    const std::string& expected, bool requireActive);

/// The one IPv4 subnet of a network; candidateDrift for none or several.
std::string networkSubnet(const DockerNetworkInspection& network);

}  // namespace tavrin
