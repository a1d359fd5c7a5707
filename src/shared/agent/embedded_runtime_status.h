// The state of the container runtime that the agent drives for every deployment (Docker Desktop),
// as the agent reports it to the desktop application and the command-line tool: the reply of
// the status and prepare calls, and of the foundation check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/json.h"

namespace corvel {

/// The wire strings that describe the runtime; the deployment capabilities carry the same three.
namespace DockerDesktopRuntime {
inline constexpr std::string_view backend = "docker_desktop";
inline constexpr std::string_view contractVersion = "docker-desktop/2";
/// What a record that predates the contract version field is read as.
inline constexpr std::string_view legacyContractVersion = "docker-desktop/1";
inline constexpr std::string_view isolationKind = "docker_desktop_vm_container";
inline constexpr std::string_view engineToolName = "Docker Desktop Engine";
}  // namespace DockerDesktopRuntime

/// The shared lifecycle vocabulary. The agent sends only `stopped`, `ready` and `failed`, but
/// clients decode and show every case.
enum class EmbeddedRuntimeLifecycleState {
  uninitialized,
  validating,
  foundationReady,
  planning,
  downloading,
  installing,
  runtimeRequired,
  stopped,
  starting,
  verifying,
  reconciling,
  ready,
  failed,
};

inline constexpr std::pair<EmbeddedRuntimeLifecycleState, std::string_view>
    kEmbeddedRuntimeLifecycleStateNames[] = {
        {EmbeddedRuntimeLifecycleState::uninitialized, "uninitialized"},
        {EmbeddedRuntimeLifecycleState::validating, "validating"},
        {EmbeddedRuntimeLifecycleState::foundationReady, "foundation_ready"},
        {EmbeddedRuntimeLifecycleState::planning, "planning"},
        {EmbeddedRuntimeLifecycleState::downloading, "downloading"},
        {EmbeddedRuntimeLifecycleState::installing, "installing"},
        {EmbeddedRuntimeLifecycleState::runtimeRequired, "runtime_required"},
        {EmbeddedRuntimeLifecycleState::stopped, "stopped"},
        {EmbeddedRuntimeLifecycleState::starting, "starting"},
        {EmbeddedRuntimeLifecycleState::verifying, "verifying"},
        {EmbeddedRuntimeLifecycleState::reconciling, "reconciling"},
        {EmbeddedRuntimeLifecycleState::ready, "ready"},
        {EmbeddedRuntimeLifecycleState::failed, "failed"},
};
constexpr const auto& enumNames(EnumTag<EmbeddedRuntimeLifecycleState>) {
  return kEmbeddedRuntimeLifecycleStateNames;
}

struct EmbeddedRuntimeToolStatus {
  std::string name;
  std::string version;
  std::string sha256;  // empty when the agent does not measure the tool
  bool verified = false;

  bool operator==(const EmbeddedRuntimeToolStatus&) const = default;
};

void to_json(Json& out, const EmbeddedRuntimeToolStatus& value);
void from_json(const Json& in, EmbeddedRuntimeToolStatus& value);

/// Carried and compared only: nothing in the system checks or acts on these fields yet. The
/// agent sends the time of observation with no digests and all three flags false.
struct EmbeddedRuntimeAttestation {
  Timestamp observedAt{};
  std::optional<std::string> releaseDigest = std::nullopt;
  std::optional<std::string> policyDigest = std::nullopt;
  bool firewallPolicyVerified = false;  // each flag reads as false when missing or null
  bool rollbackReady = false;
  bool productionReady = false;

  bool operator==(const EmbeddedRuntimeAttestation&) const = default;
};

void to_json(Json& out, const EmbeddedRuntimeAttestation& value);
void from_json(const Json& in, EmbeddedRuntimeAttestation& value);

/// The reply of `runtimeStatus:withReply:` and `prepareRuntime:withReply:`.
struct EmbeddedRuntimeStatus {
  std::string backend;
  std::string runtimeContractVersion;  // reads as "docker-desktop/1" when missing or null
  std::string isolationKind;           // reads as "docker_desktop_vm_container" likewise
  EmbeddedRuntimeLifecycleState lifecycle = EmbeddedRuntimeLifecycleState::uninitialized;
  std::optional<std::string> operationId = std::nullopt;  // the agent never sets it
  std::vector<EmbeddedRuntimeToolStatus> tools;
  EmbeddedRuntimeAttestation attestation;
  std::optional<RuntimeAgentErrorCode> lastErrorCode = std::nullopt;  // written as its integer
  std::optional<std::string> lastErrorMessage = std::nullopt;

  /// The runtime check passed: one verified engine tool of the version the check found.
  static EmbeddedRuntimeStatus ready(std::string engineVersion, Timestamp observedAt);
  /// The runtime check failed; `code` is absent when the failure carries no agent code.
  static EmbeddedRuntimeStatus failed(std::optional<RuntimeAgentErrorCode> code,
                                      std::string message, Timestamp observedAt);
  /// Hosting is paused; sent without probing the runtime.
  static EmbeddedRuntimeStatus stopped(Timestamp observedAt);

  bool operator==(const EmbeddedRuntimeStatus&) const = default;
};

void to_json(Json& out, const EmbeddedRuntimeStatus& value);
void from_json(const Json& in, EmbeddedRuntimeStatus& value);

/// The reply of `validateRuntimeFoundation:withReply:`. A failed check is reported here, not as
/// an error: `valid` false, no tools and the check's message as the one blocker.
struct RuntimeFoundationValidation {
  bool valid = false;
  std::string runtimeRoot;  // the runtime root of the active hosting profile, in both outcomes
  std::vector<EmbeddedRuntimeToolStatus> tools;
  std::vector<std::string> blockers;

  static RuntimeFoundationValidation passed(std::string runtimeRoot, std::string engineVersion);
  static RuntimeFoundationValidation blocked(std::string runtimeRoot, std::string message);

  bool operator==(const RuntimeFoundationValidation&) const = default;
};

void to_json(Json& out, const RuntimeFoundationValidation& value);
void from_json(const Json& in, RuntimeFoundationValidation& value);

}  // namespace corvel
