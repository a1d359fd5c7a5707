// Narrow checks before a release relies on its image: a working /bin/sh where secrets or
// credentials are injected through it, the release task's executable in the final image, and
// the datastore attachment a restore step reported.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_deployment_record.h"
#include "agent/docker/docker_inspection.h"
#include "shared/plan/plan.h"

namespace tavrin {

/// Why an image needs a working shell.
enum class DockerRuntimeShellRequirement { runtimeSecrets, postgresCredentials, both };

/// "Runtime secrets require an image with a working /bin/sh." and its two siblings.
std::string runtimeShellRequirementMessage(DockerRuntimeShellRequirement requirement);

/// Runs `/bin/sh -c "exit 0"` in a throw-away, locked-down container of the image as `user`
/// (30 s). Any failure is imageRejected (1803) with the requirement's sentence.
void validateRuntimeShellCompatibility(const DockerCommandRunner& docker,
                                       const std::string& imageReference, const std::string& user,
                                       DockerRuntimeShellRequirement requirement);

/// What the agent demands of an image it built before it runs it: the engine's platform
/// (`platform`, "linux/amd64"), and, unless the image comes from a custom container file, a
/// numeric non-root user ("uid" or "uid:gid", each 1 to 65535) and no declared volume.
/// imageRejected (1803) otherwise.
void validateImage(const DockerImageInspection& image, bool customCompatibility,
                   std::string_view platform);

/// The image's Entrypoint followed by its Cmd, which the runtime-secrets wrapper executes; it
/// must not be empty, start with a blank word or hold a zero byte. imageRejected (1803) with the
/// requirement's sentence otherwise.
std::vector<std::string> requiredImageStartupCommand(const DockerImageInspection& image,
                                                     DockerRuntimeShellRequirement requirement);

/// "--user" and the trimmed user, or nothing for an empty one.
void appendImageUser(const std::string& user, std::vector<std::string>& arguments);

/// Candidate paths of a release command's first word inside the image: the word made absolute
/// against the image's working directory, or the word along the image's PATH.
std::vector<std::string> releaseExecutablePaths(const std::string& executable,
                                                const DockerImageInspection& inspection);

/// True when the first tar header of `header` carries an execute bit in its mode field.
bool tarHeaderIsExecutable(std::span<const std::uint8_t> header);

/// Fails with the semantic error "release.command_missing" unless the plan's release command
/// names an executable file of `artifactReference`; imageMissing (1803) when the image cannot
/// be inspected. Probes through a created, never started container that is always removed.
void validateRuntimePlanReleaseExecutable(const DockerCommandRunner& docker,
                                          const std::string& operationId,
                                          const corvel::RuntimePlanV1& plan,
                                          const std::string& artifactReference);

/// What a restore step reported: its provider and the attachment it made.
struct RuntimePlanRestoreOutput {
  std::string providerId;
  std::optional<RuntimePlanDatastoreAttachment> attachment = std::nullopt;
};

/// The two sides of a restore's switch of datastore generation (active and new).
struct RuntimeDatastoreRestoreTarget {
  corvel::RuntimeDataKindV1 kind = corvel::RuntimeDataKindV1::none;
  std::string expectedActiveProviderId;
  std::optional<std::string> expectedActiveVolumeName = std::nullopt;
  std::optional<std::string> expectedActiveContainerName = std::nullopt;
  std::optional<std::string> expectedActiveNetworkName = std::nullopt;
  std::optional<std::string> expectedActiveCredentialVolumeName = std::nullopt;
  std::string targetProviderId;
  std::string targetVolumeName;
  std::optional<std::string> targetContainerName = std::nullopt;
  std::optional<std::string> targetNetworkName = std::nullopt;
  std::optional<std::string> targetCredentialVolumeName = std::nullopt;
};

/// The output's attachment when it is exactly what one side of the target expects; otherwise
/// datastoreActivationRequired (1313).
RuntimePlanDatastoreAttachment validateRuntimePlanDatastoreRestoreOutput(
    const RuntimePlanRestoreOutput& output, const RuntimeDatastoreRestoreTarget& target);

}  // namespace tavrin
