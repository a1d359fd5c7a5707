// The Docker objects of one runtime-plan candidate: their names and labels, derived from the
// plan's identities, and the command lines and profiles of its networks and containers, composed
// from the Docker layer's builders. Pure: nothing here runs Docker.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/docker/docker_deployment_record.h"
#include "agent/docker/docker_image_checks.h"
#include "agent/docker/docker_inspection.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_object_builders.h"
#include "agent/docker/docker_ownership.h"
#include "agent/docker/docker_security_profile.h"
#include "agent/records/database_plan_activation_records.h"
#include "agent/records/datastore_switch_records.h"

namespace tavrin {

/// Every name of one candidate (docs/release-execution.md, "Names and labels").
struct RuntimePlanObjectNames {
  std::string applicationContainer;
  std::string applicationNetwork;
  std::string egressNetwork;
  std::string ingressNetwork;
  std::string egressProxy;
  std::string ingressProxy;
  std::string secretsVolume;
  std::string artifactImage;
  std::string egressProxyImage;
  std::string ingressProxyImage;

  bool operator==(const RuntimePlanObjectNames&) const = default;
};

/// Throws `failure` unless the plan's workspace, runtime application and release identifiers and
/// the context's runtime instance and operation identifiers are safe identifiers and the
/// context's plan hash is "sha256:" and 64 lower-case hex digits.
void requireSafeRuntimePlanIdentities(const RuntimePlanExecutionContext& context,
                                      DockerRuntimePlanAdapterError::Case failure);

/// The names of the context's candidate; candidateDrift for unsafe identities.
RuntimePlanObjectNames runtimePlanObjectNames(const RuntimePlanExecutionContext& context);

/// The nine release labels of every object the context's operation makes.
DockerLabels runtimePlanLabels(const RuntimePlanExecutionContext& context);

/// The "sha256:" form of `text` when it is exactly that and 64 lower-case hex digits.
std::optional<std::string> normalizedSHA256(std::string_view text);

/// `arguments` with `additions` inserted before the first exact "--" (the end of the options).
std::vector<std::string> withAdditions(std::vector<std::string> arguments,
                                       const std::vector<std::string>& additions);

/// The last host address of a plain IPv4 block ("10.1.2.0/24" gives "10.1.2.254"); candidateDrift
/// for text that is not a block of prefix 30 or less.
std::string lastHostAddress(std::string_view cidr);

/// What the application container runs, read from its image and the plan.
struct RuntimePlanApplicationImage {
  std::string user;                  // the image's configured user, trimmed
  std::vector<std::string> command;  // the plan's start command, else Entrypoint then Cmd
  DockerImageInspection inspection;  // for its declared volumes
};

/// From the inspected image and the plan; its command may be empty here (the start refuses an
/// empty one only where a wrapper must run it).
RuntimePlanApplicationImage runtimePlanApplicationImage(DockerImageInspection image,
                                                        const corvel::RuntimePlanV1& plan);

/// The command the container runs: non-empty, a first word that is not blank, no control
/// character; imageRejected (1803) "Runtime secrets require an image with an executable
/// Entrypoint or Cmd." otherwise.
const std::vector<std::string>& requireRuntimePlanStartupCommand(
    const RuntimePlanApplicationImage& image);

/// The record's application network, egress network and ingress network (security profile 5).
struct RuntimePlanRecordNetworks {
  std::string application;
  std::string egress;
  std::string ingress;
};
RuntimePlanRecordNetworks runtimePlanRecordNetworks(const DockerDeploymentRecord& record);

/// The ownership of the classic builders' four labels for a plan record.
DockerImageOwnership runtimePlanOwnership(const DockerDeploymentRecord& record);

/// The application container's create arguments for `record` with `attachment` (may differ from
/// the recorded one when a writer move or a restore changes it).
std::vector<std::string> runtimePlanApplicationArguments(
    const DockerDeploymentRecord& record, const DockerLabels& labels,
    const RuntimePlanApplicationImage& image,
    const std::optional<RuntimePlanDatastoreAttachment>& attachment,
    const DockerEngineFeatures& features);
/// The profile the same container must show right after creation.
ExpectedContainerSecurityProfile runtimePlanApplicationProfile(
    const DockerDeploymentRecord& record, const RuntimePlanApplicationImage& image,
    const std::optional<RuntimePlanDatastoreAttachment>& attachment);

/// The egress proxy of a record, with its egress environment.
DockerEgressProxySpec runtimePlanEgressProxySpec(const DockerDeploymentRecord& record,
                                                 std::vector<std::string> environment);
std::vector<std::string> runtimePlanEgressProxyCreateArguments(
    const DockerDeploymentRecord& record, const DockerEgressProxySpec& spec,
    const DockerLabels& labels, const DockerEngineFeatures& features);
std::vector<std::string> runtimePlanEgressProxyConnectArguments(
    const DockerDeploymentRecord& record, const DockerEgressProxySpec& spec,
    const DockerEngineFeatures& features);
ExpectedContainerSecurityProfile runtimePlanEgressProxyProfile(
    const DockerDeploymentRecord& record, const DockerEgressProxySpec& spec,
    const DockerEngineFeatures& features);

/// The ingress proxy of a record published on `loopbackPort`.
DockerIngressProxySpec runtimePlanIngressProxySpec(const DockerDeploymentRecord& record,
                                                   std::int64_t loopbackPort);

/// Why the application must start through /bin/sh: the runtime secrets wrapper, a PostgreSQL
/// credential, or both; none without either.
std::optional<DockerRuntimeShellRequirement> runtimePlanShellRequirement(
    bool runtimeSecretsVolume, const std::optional<RuntimePlanDatastoreAttachment>& attachment);

/// The read-only form of an attachment.
RuntimePlanDatastoreAttachment readOnlyAttachment(RuntimePlanDatastoreAttachment attachment);

/// The supplemental group a datastore kind's arguments add: 20000 for SQLite, 20001 for
/// PostgreSQL. candidateDrift unless the attachment names exactly that group.
void requireDatastoreSupplementalGroup(const RuntimePlanDatastoreAttachment& attachment);

}  // namespace tavrin
