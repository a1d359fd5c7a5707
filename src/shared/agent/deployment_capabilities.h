// What this Mac can deploy right now, as the agent describes itself on every call: the runtime,
// the contract and protocol versions it speaks, the plan kinds it accepts, which optional services
// are up and, for each missing one, why. Clients decide from it whether, and which kind of,
// deployment they may attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/agent/operation_table.h"
#include "shared/database/database_kinds.h"
#include "shared/foundation/json.h"
#include "shared/plan/capability_blocker.h"
#include "shared/plan/plan_kinds.h"

namespace corvel {

/// The blocker codes, in the order in which the agent appends them.
namespace RuntimeDeploymentBlockerCodes {
inline constexpr std::string_view dockerDesktopUnavailable = "docker_desktop_unavailable";
inline constexpr std::string_view runtimeJournalUnavailable = "runtime_journal_unavailable";
inline constexpr std::string_view runtimePlanExecutorUnavailable =
    "runtime_plan_executor_unavailable";
inline constexpr std::string_view firstClassDatabaseRuntimeUnavailable =
    "first_class_database_runtime_unavailable";
inline constexpr std::string_view databaseOperationExecutorUnavailable =
    "database_operation_executor_unavailable";
inline constexpr std::string_view databaseBackupRuntimeUnavailable =
    "database_backup_runtime_unavailable";
inline constexpr std::string_view databaseDesiredStateRecoveryUnavailable =
    "database_desired_state_recovery_unavailable";
}  // namespace RuntimeDeploymentBlockerCodes

/// Decoding requires `runtimeBackend`, `available`, `acceptsDirectoryFileDescriptor`,
/// `typedBrokerProtocolVersion` and `blockers`; any other key that is missing or null reads as
/// an agent of contract "docker-desktop/1" and protocol 2 with no optional service. Encoding
/// writes every key. The member initialisers below are the values of a new record, which differ
/// from those decoding defaults only in `supportedMachProtocolVersions`.
struct RuntimeDeploymentCapabilities {
  std::string runtimeBackend = {};
  std::string runtimeContractVersion = {};
  std::string isolationKind = {};
  bool available = false;
  bool acceptsDirectoryFileDescriptor = false;
  std::int64_t typedBrokerProtocolVersion = 0;
  std::vector<std::int64_t> supportedMachProtocolVersions = {
      RuntimeAgentMachService::protocolVersion};
  std::vector<std::string> supportedPlanSchemas = {};
  std::vector<RuntimeBuildKindV1> supportedBuildKinds = {};
  std::vector<RuntimeDataKindV1> supportedDataKinds = {};
  std::vector<RuntimeEgressModeV1> supportedEgressModes = {};
  bool runtimePlanDeploymentAvailable = false;
  bool supportsInspection = false;
  bool supportsRollback = false;
  bool durableRuntimeJournalAvailable = false;
  std::int64_t runtimeOperationAPIVersion = 0;
  bool dockerSideEffectsIntegrated = false;
  std::int64_t databaseResourceAPIVersion = 0;
  bool firstClassDatabaseDeploymentAvailable = false;
  bool databaseConfigurationOnlyActivationAvailable = false;
  std::int64_t databaseStudioAPIVersion = 0;
  bool databaseStudioAvailable = false;
  std::vector<RuntimeDatabaseKindV2> supportedDatabaseKinds = {};
  std::vector<RuntimeDatabaseModeV2> supportedDatabaseModes = {};
  std::vector<RuntimeDeploymentCapabilityBlocker> blockers = {};

  bool operator==(const RuntimeDeploymentCapabilities&) const = default;
};

void to_json(Json& out, const RuntimeDeploymentCapabilities& value);
void from_json(const Json& in, RuntimeDeploymentCapabilities& value);

/// The agent's services at the moment of a capabilities call. Each is built once at start-up
/// and either is up (absent here) or holds the description of the error that broke it.
struct RuntimeDeploymentServiceHealth {
  std::optional<std::string> dockerDesktopFailure = std::nullopt;  // the Docker Desktop check
  std::optional<std::string> journalFailure = std::nullopt;
  std::optional<std::string> planExecutorFailure = std::nullopt;
  std::optional<std::string> databasePlanExecutorFailure = std::nullopt;
  std::optional<std::string> databaseOperationExecutorFailure = std::nullopt;
  std::optional<std::string> databaseBackupFailure = std::nullopt;
  std::optional<std::string> databaseDesiredStateRecoveryFailure = std::nullopt;
  bool databaseStudioUp = false;  // the studio has no blocker of its own

  bool operator==(const RuntimeDeploymentServiceHealth&) const = default;
};

/// The record the agent answers with. First-class databases count as available only when the
/// journal and all four database services are up.
RuntimeDeploymentCapabilities describeRuntimeDeploymentCapabilities(
    const RuntimeDeploymentServiceHealth& health);

/// The desktop application's check before it deploys a project folder whose plan has
/// `dataKind`. Throws a DomainError of code 1802 when the agent lacks any part of the secure
/// plan deployment contract, else of code 1804 listing the blockers when the runtime is not
/// available.
void requireSecureRuntimePlanDeployment(const RuntimeDeploymentCapabilities& capabilities,
                                        RuntimeDataKindV1 dataKind);

/// The desktop application's check for each database that a deployment attaches; a plan of the
/// database-aware schema also needs that schema. Throws a DomainError of code 1804.
void requireFirstClassDatabaseSupport(const RuntimeDeploymentCapabilities& capabilities,
                                      RuntimeDatabaseKindV2 kind, RuntimeDatabaseModeV2 mode,
                                      bool databaseAwarePlan);

}  // namespace corvel
