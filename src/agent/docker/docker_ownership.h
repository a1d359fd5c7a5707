// Proof that a Docker object is the agent's before it is touched: every object the agent makes
// carries labels under "io.tavrin.", a deployment's objects are checked against its record, and
// a deployment's objects are removed in a fixed order once proved.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_deployment_record.h"
#include "agent/docker/docker_runtime_paths.h"
#include "agent/host/subnet_allocator.h"

namespace tavrin {

namespace DockerOwnershipLabels {
inline constexpr std::string_view kOwner = "io.tavrin.owner";
inline constexpr std::string_view kWorkspaceId = "io.tavrin.workspace-id";
inline constexpr std::string_view kAppId = "io.tavrin.app-id";
inline constexpr std::string_view kVersionId = "io.tavrin.version-id";
inline constexpr std::string_view kReleaseId = "io.tavrin.release-id";
inline constexpr std::string_view kRuntimeInstanceId = "io.tavrin.runtime-instance-id";
inline constexpr std::string_view kGeneration = "io.tavrin.generation";
inline constexpr std::string_view kOperationId = "io.tavrin.operation-id";
inline constexpr std::string_view kPlanHash = "io.tavrin.plan-hash";
inline constexpr std::string_view kPurpose = "io.tavrin.purpose";
inline constexpr std::string_view kManaged = "io.tavrin.managed";
inline constexpr std::string_view kCatalogDigest = "io.tavrin.catalog-digest";
inline constexpr std::string_view kOwnerValue = "runtime-agent";
inline constexpr std::string_view kTaskPurpose = "task";
}  // namespace DockerOwnershipLabels

/// Images the agent builds for classic deployments and every proxy image are named under it.
inline constexpr std::string_view kLocalImagePrefix = "tavrin.local/";

using DockerLabels = std::map<std::string, std::string>;

/// "--label", "key=value" pairs in ascending key order.
std::vector<std::string> dockerLabelArguments(const DockerLabels& labels);

/// The classic family of a record: owner, workspace-id, app-id, version-id. The record must
/// have a workspace (policyViolation otherwise).
DockerLabels classicOwnershipLabels(const DockerDeploymentRecord& record);

/// True when every expected label is present with its value; absent labels never match.
bool runtimePlanLabelsMatch(const std::optional<DockerLabels>& labels,
                            const DockerLabels& expected);

// The names a record's proxies and networks must carry. Each refuses a record that lacks one
// with policyViolation (1404) "This retired local deployment must be redeployed through Docker."
std::string requiredIngressProxyContainerName(const DockerDeploymentRecord& record);
std::string requiredIngressProxyImageReference(const DockerDeploymentRecord& record);
/// [egress] or [egress, ingress] when the ingress proxy is a container of its own.
std::vector<std::string> proxyContainerNames(const DockerDeploymentRecord& record);
std::vector<std::string> proxyImageReferences(const DockerDeploymentRecord& record);
/// Only security profile 5 has an ingress network.
std::optional<std::string> requiredIngressNetworkName(const DockerDeploymentRecord& record);
/// The record's runtime-secrets volume when it names one that its layout allows.
std::optional<std::string> requiredRuntimeSecretsVolumeName(const DockerDeploymentRecord& record);
/// A runtime-plan record whose application image is its OCI digest, not a local name.
bool recordImageIsOciDigest(const DockerDeploymentRecord& record);

/// The record of a deployment the agent can prove it made; refuses unsafe identifiers and
/// records of retired layouts. Read and decode errors pass on.
DockerDeploymentRecord ownedRecord(const DockerDeploymentRecordStore& store,
                                   const std::string& deploymentId);

/// Checks the labels `arguments` print as a JSON object; with `allowMissing`, an object Docker
/// reports missing passes.
void verifyDockerLabels(const DockerCommandRunner& docker, std::vector<std::string> arguments,
                        const DockerLabels& expected, bool allowMissing,
                        const std::vector<std::string>& missingMarkers);

/// Proves every Docker object of the record: containers, images, networks, secrets volume.
void verifyRuntimeObjectOwnership(const DockerCommandRunner& docker,
                                  const DockerDeploymentRecord& record, bool allowMissing);

/// Proves, then removes the record's objects: application container, proxies, networks (with
/// their subnet reservations), secrets volume, application image, proxy images. The first
/// failure stops the sequence.
void cleanupOwnedDockerObjects(const DockerCommandRunner& docker,
                               RuntimeDockerNetworkSubnetAllocating& networkSubnetAllocator,
                               const DockerDeploymentRecord& record);

}  // namespace tavrin
