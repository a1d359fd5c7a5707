// Read-only questions to Docker about the agent's images and containers: full inspections, the
// state and health words, the loopback port Docker publishes for the app's container port, and
// the one its configuration carries. Each runs the client once and keeps nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_inspection.h"
#include "shared/foundation/error.h"

namespace tavrin {

/// The error of every image build, base-image check and plan candidate step: an agent error of
/// the case's code and message, with no failure reason unless one is given.
class DockerRuntimePlanAdapterError : public corvel::DomainError {
 public:
  enum class Case {
    invalidPlanBuild,
    dockerBuildFailed,
    imageMissing,
    imageDrift,
    unsafeImage,
    candidateConflict,
    candidateDrift,
    candidateUnavailable,
    datastoreActivationRequired,
    rollbackTargetInvalid,
  };

  explicit DockerRuntimePlanAdapterError(Case errorCase);
  /// The same error with a failure reason (a build's redacted output).
  DockerRuntimePlanAdapterError(Case errorCase, std::string failureReason);

  Case errorCase() const { return case_; }

 private:
  Case case_;
};

/// The container port the agent's app containers publish.
inline constexpr std::int64_t kApplicationContainerPort = 8080;

/// Every query: 60 s, 1 MiB; a runner error passes on, a non-zero exit is dockerFailure.
DockerImageInspection inspectImage(const DockerCommandRunner& docker, const std::string& reference);
/// A decoding failure becomes containerInspectionDecodeError.
DockerContainerInspection inspectContainer(const DockerCommandRunner& docker,
                                           const std::string& name);
/// Docker's state word, unchecked ("" when the answer is not UTF-8).
std::string containerState(const DockerCommandRunner& docker, const std::string& name);
/// Docker's health word, or the state word when the container has no health check.
std::string containerHealthState(const DockerCommandRunner& docker, const std::string& name);

/// The host port of the single 127.0.0.1 binding Docker publishes for `internalPort`/tcp, 1024
/// to 65535; brokerProtocolViolation otherwise, candidateDrift when it is not `expectedPort`.
std::int64_t publishedPort(const DockerCommandRunner& docker, const std::string& containerName,
                           std::int64_t internalPort,
                           std::optional<std::int64_t> expectedPort = std::nullopt);
/// The host port of the container's configured bindings, which must be exactly one 127.0.0.1
/// binding of the one published port; brokerProtocolViolation otherwise.
std::int64_t configuredLoopbackPort(const DockerCommandRunner& docker,
                                    const std::string& containerName, std::int64_t internalPort);
/// The pure part of configuredLoopbackPort.
std::int64_t configuredLoopbackPort(const DockerContainerInspection& inspection,
                                    std::int64_t internalPort);
/// The pure part of publishedPort, over the answer of `docker port`.
std::int64_t publishedPortFromAnswer(std::string_view answer,
                                     std::optional<std::int64_t> expectedPort);

/// Dotted IPv4 text as a number, first octet most significant; exactly what inet_pton accepts.
std::optional<std::uint32_t> ipv4Address(const std::string& text);

}  // namespace tavrin
