/*
 * Puts single questions to the Docker client and turns each answer into a typed record, a word or
 * a port number. Calls to Docker go through runQuery, which fixes the time limit; full inspections
 * then pass the strict decoders, while state, health and port answers are read as plain text. The
 * port rules are kept apart from the calls, so publishedPortFromAnswer and the inspection overload
 * of configuredLoopbackPort work on values alone. Both take a port only through loopbackPort and
 * so share one syntax and one range.
 */
#include "agent/docker/docker_inspection_queries.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;
using namespace std::chrono_literals;

constexpr auto kQueryTimeout = 60s;

struct CaseText {
  DockerRuntimePlanAdapterError::Case errorCase;
  RuntimeAgentErrorCode code;
  std::string_view message;
};

// Looked up by case, so row order does not matter. A new enumerator needs a row here, or its error
// falls back to internalFailure with a generic message. The messages are fixed text; variable
// detail belongs in the failure reason.
constexpr CaseText kCaseTexts[] = {
    {DockerRuntimePlanAdapterError::Case::invalidPlanBuild,
     RuntimeAgentErrorCode::buildContextRejected,
     "The selected build inputs do not exactly match the canonical runtime plan."},
    {DockerRuntimePlanAdapterError::Case::dockerBuildFailed, RuntimeAgentErrorCode::processFailed,
     "Docker Desktop could not build the canonical runtime artifact."},
    {DockerRuntimePlanAdapterError::Case::imageMissing, RuntimeAgentErrorCode::imageRejected,
     "The journaled runtime artifact is no longer available."},
    {DockerRuntimePlanAdapterError::Case::imageDrift, RuntimeAgentErrorCode::imageRejected,
     "The runtime artifact no longer matches its recorded immutable identity."},
    {DockerRuntimePlanAdapterError::Case::unsafeImage, RuntimeAgentErrorCode::imageRejected,
     "The runtime artifact failed the required image security inspection."},
    {DockerRuntimePlanAdapterError::Case::candidateConflict, RuntimeAgentErrorCode::policyViolation,
     "A Docker object already exists with a conflicting runtime identity."},
    {DockerRuntimePlanAdapterError::Case::candidateDrift, RuntimeAgentErrorCode::policyViolation,
     "The runtime candidate no longer matches its recorded security profile."},
    {DockerRuntimePlanAdapterError::Case::candidateUnavailable,
     RuntimeAgentErrorCode::runtimeLaunchUnavailable,
     "The runtime candidate could not be prepared safely."},
    {DockerRuntimePlanAdapterError::Case::datastoreActivationRequired,
     RuntimeAgentErrorCode::runtimeLaunchUnavailable,
     "The datastore requires an activation-time writer transition before this candidate can run."},
    {DockerRuntimePlanAdapterError::Case::rollbackTargetInvalid,
     RuntimeAgentErrorCode::reconciliationFailed,
     "The exact journaled rollback target is unavailable or has drifted."},
};

// Builds the value that initialises the base of DockerRuntimePlanAdapterError. It runs before
// case_ is set, which is why the case comes in as an argument.
corvel::DomainError adapterError(DockerRuntimePlanAdapterError::Case errorCase,
                                 std::optional<std::string> failureReason = std::nullopt) {
  for (const auto& text : kCaseTexts) {
    if (text.errorCase == errorCase) {
      // The move sits in a loop but runs at most once, because the function returns with it.
      return nsError(text.code, std::string(text.message), std::move(failureReason));
    }
  }
  return nsError(RuntimeAgentErrorCode::internalFailure, "Unknown runtime plan adapter error.");
}

// Every name or reference goes after "--": one read from a record can never become an option.
SubprocessResult runQuery(const DockerCommandRunner& docker, std::vector<std::string> arguments) {
  // A non-zero exit leaves as an exception, so callers read the output without checking a status.
  return docker.runDockerChecked(std::move(arguments), kQueryTimeout);
}

// An optional sign and decimal digits only, within 1024 to 65535.
std::optional<std::int64_t> loopbackPort(std::string_view text) {
  // One sign is stripped before the digits are read: "+49153" gives 49153, while "-49153" becomes
  // -49153 and fails the range test at the end.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is removed, so a lone "+" is refused just like empty text.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char character : text) {
    if (character < '0' || character > '9') return std::nullopt;
    // Leading zeros add nothing: "0049153" reads as 49153. With the cap below, the largest value
    // this step can reach is 65536 * 10 + 9 = 655369.
    value = value * 10 + (character - '0');
    if (value > 65535) value = 65536;  // stays out of range without overflowing
  }
  if (negative) value = -value;
  if (value < 1024 || value > 65535) return std::nullopt;
  return value;
}

// Docker's spelling of a TCP container port, 8080 giving "8080/tcp". It serves both as the
// argument of `docker port` and as the key in the configured bindings.
std::string portKey(std::int64_t internalPort) { return std::to_string(internalPort) + "/tcp"; }

}  // namespace

// case_ is kept because codes are shared: imageMissing, imageDrift and unsafeImage all carry
// imageRejected, so the code alone cannot tell them apart.
DockerRuntimePlanAdapterError::DockerRuntimePlanAdapterError(Case errorCase)
    : DomainError(adapterError(errorCase)), case_(errorCase) {}

DockerRuntimePlanAdapterError::DockerRuntimePlanAdapterError(Case errorCase,
                                                             std::string failureReason)
    : DomainError(adapterError(errorCase, std::move(failureReason))), case_(errorCase) {}

DockerImageInspection inspectImage(const DockerCommandRunner& docker,
                                   const std::string& reference) {
  auto result = runQuery(docker, {"image", "inspect", "--", reference});
  // Decode failures are not translated here: the caller receives DockerInspectionDecodeError
  // itself, unlike with inspectContainer.
  auto inspections = decodeDockerImageInspections(dockerOutputView(result));
  // An empty array decodes without error, so this check must come before front().
  if (inspections.empty()) {
    throw nsError(RuntimeAgentErrorCode::imageRejected,
                  "Docker returned no image inspection result.");
  }
  return std::move(inspections.front());
}

DockerContainerInspection inspectContainer(const DockerCommandRunner& docker,
                                           const std::string& name) {
  auto result = runQuery(docker, {"inspect", "--", name});
  std::vector<DockerContainerInspection> inspections;
  // Only the decoding is inside the try; errors from running the client have already left
  // unchanged.
  try {
    inspections = decodeDockerContainerInspections(dockerOutputView(result));
  } catch (const DockerInspectionDecodeError& failure) {
    throw containerInspectionDecodeError(failure);
  }
  if (inspections.empty()) {
    throw nsError(RuntimeAgentErrorCode::imageRejected,
                  "Docker returned no container security inspection result.");
  }
  return std::move(inspections.front());
}

std::string containerState(const DockerCommandRunner& docker, const std::string& name) {
  // The template asks for one field, so this does not depend on the rest of the inspection
  // decoding.
  return dockerOutputText(
      runQuery(docker, {"inspect", "--format", "{{.State.Status}}", "--", name}).standardOutput);
}

std::string containerHealthState(const DockerCommandRunner& docker, const std::string& name) {
  // The template tests State.Health first because a container without a health check has none. The
  // answer may therefore be a health word such as "healthy" or a state word such as "running".
  return dockerOutputText(
      runQuery(docker,
               {"inspect", "--format",
                "{{if .State.Health}}{{.State.Health.Status}}{{else}}{{.State.Status}}{{end}}",
                "--", name})
          .standardOutput);
}

std::int64_t publishedPortFromAnswer(std::string_view answer,
                                     std::optional<std::int64_t> expectedPort) {
  constexpr std::string_view kLoopbackPrefix = "127.0.0.1:";
  std::optional<std::int64_t> port;
  // The whole rest after the prefix must be a port. A second binding on a further line brings in a
  // newline, which loopbackPort refuses, so two bindings never pass as one.
  if (answer.starts_with(kLoopbackPrefix))
    port = loopbackPort(answer.substr(kLoopbackPrefix.size()));
  if (!port) {
    throw nsError(RuntimeAgentErrorCode::brokerProtocolViolation,
                  "Docker did not publish the app on an agent-issued loopback port.");
  }
  if (expectedPort && *port != *expectedPort) {
    throw DockerRuntimePlanAdapterError(DockerRuntimePlanAdapterError::Case::candidateDrift);
  }
  return *port;
}

std::int64_t publishedPort(const DockerCommandRunner& docker, const std::string& containerName,
                           std::int64_t internalPort, std::optional<std::int64_t> expectedPort) {
  // Naming the port limits the answer to that port's bindings, printed as address and host port.
  auto result = runQuery(docker, {"port", "--", containerName, portKey(internalPort)});
  return publishedPortFromAnswer(dockerOutputText(result.standardOutput), expectedPort);
}

std::int64_t configuredLoopbackPort(const DockerContainerInspection& inspection,
                                    std::int64_t internalPort) {
  // Keys with a null list are left out, so they do not count against the single published port. A
  // key with an empty list is kept and does count.
  std::map<std::string, std::vector<DockerContainerInspection::PortBinding>> bound;
  if (const auto& bindings = inspection.hostConfiguration.portBindings) {
    for (const auto& [key, list] : *bindings) {
      if (list) bound.emplace(key, *list);
    }
  }
  std::optional<std::int64_t> port;
  auto it = bound.find(portKey(internalPort));
  // The order guards the access: the key must exist before its list is read, and the list must
  // hold one entry before front(). An empty hostIP is refused too, since to Docker it means no
  // restriction to loopback.
  if (bound.size() == 1 && it != bound.end() && it->second.size() == 1 &&
      it->second.front().hostIP == "127.0.0.1") {
    port = loopbackPort(it->second.front().hostPort);  // not trimmed: Docker's value as stored
  }
  if (!port) {
    throw nsError(RuntimeAgentErrorCode::brokerProtocolViolation,
                  "Docker did not retain the agent-issued loopback port.");
  }
  return *port;
}

// Reads the stored configuration, not the live mapping that publishedPort asks for, so it does not
// need the container to be running.
std::int64_t configuredLoopbackPort(const DockerCommandRunner& docker,
                                    const std::string& containerName, std::int64_t internalPort) {
  return configuredLoopbackPort(inspectContainer(docker, containerName), internalPort);
}

std::optional<std::uint32_t> ipv4Address(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

}  // namespace tavrin
