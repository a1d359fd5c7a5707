/*
 * Turns the health of the agent's services into a capabilities record, carries that record through
 * JSON and decides from it whether a deployment may start. On the agent side each failure text
 * switches off the abilities that depend on the service and is added as a blocker. On the client
 * side the decoded record goes to the two checks at the end, which throw when something needed is
 * absent. Decoding fills most missing keys with "not supported" values, so a record from an older
 * agent fails those checks instead of passing by accident.
 */
#include "shared/agent/deployment_capabilities.h"

#include <algorithm>
#include <utility>

#include "shared/agent/agent_errors.h"
#include "shared/agent/embedded_runtime_status.h"

namespace corvel {
namespace {

// Walks the enum's name table and keeps its order. Adding an entry to that table therefore also
// makes the agent advertise the new value, so the agent has to be able to handle it first.
template <NamedEnum E>
std::vector<E> allCases() {
  std::vector<E> cases;
  for (const auto& [value, raw] : enumNames(EnumTag<E>{})) cases.push_back(value);
  return cases;
}

// Both arguments deduce the same T, which is why callers wrap the schema constants in std::string
// before searching a list of strings. An empty list gives false, so an ability that was not
// reported counts as absent.
template <class T>
bool contains(const std::vector<T>& values, const T& wanted) {
  return std::find(values.begin(), values.end(), wanted) != values.end();
}

// Presence of the optional is what counts: an empty failure text would still add a blocker. The
// order of the calls is the order in which clients see the blockers.
void appendBlockerIfDown(RuntimeDeploymentCapabilities& capabilities, std::string_view code,
                         const std::optional<std::string>& failure) {
  if (failure) capabilities.blockers.push_back({std::string(code), *failure});
}

}  // namespace

// These key strings must match those in from_json exactly. For an optional key a mismatch would go
// unnoticed there, because the reader would take its default.
void to_json(Json& out, const RuntimeDeploymentCapabilities& value) {
  putField(out, "runtime_backend", value.runtimeBackend);
  putField(out, "runtime_contract_version", value.runtimeContractVersion);
  putField(out, "isolation_kind", value.isolationKind);
  putField(out, "available", value.available);
  putField(out, "accepts_directory_file_descriptor", value.acceptsDirectoryFileDescriptor);
  putField(out, "typed_broker_protocol_version", value.typedBrokerProtocolVersion);
  putField(out, "supported_mach_protocol_versions", value.supportedMachProtocolVersions);
  putField(out, "supported_plan_schemas", value.supportedPlanSchemas);
  putField(out, "supported_build_kinds", value.supportedBuildKinds);
  putField(out, "supported_data_kinds", value.supportedDataKinds);
  putField(out, "supported_egress_modes", value.supportedEgressModes);
  putField(out, "runtime_plan_deployment_available", value.runtimePlanDeploymentAvailable);
  putField(out, "supports_inspection", value.supportsInspection);
  putField(out, "supports_rollback", value.supportsRollback);
  putField(out, "durable_runtime_journal_available", value.durableRuntimeJournalAvailable);
  putField(out, "runtime_operation_api_version", value.runtimeOperationAPIVersion);
  putField(out, "docker_side_effects_integrated", value.dockerSideEffectsIntegrated);
  putField(out, "database_resource_api_version", value.databaseResourceAPIVersion);
  putField(out, "first_class_database_deployment_available",
           value.firstClassDatabaseDeploymentAvailable);
  putField(out, "database_configuration_only_activation_available",
           value.databaseConfigurationOnlyActivationAvailable);
  putField(out, "database_studio_api_version", value.databaseStudioAPIVersion);
  putField(out, "database_studio_available", value.databaseStudioAvailable);
  putField(out, "supported_database_kinds", value.supportedDatabaseKinds);
  putField(out, "supported_database_modes", value.supportedDatabaseModes);
  putField(out, "blockers", value.blockers);
}

// Reads the required keys strictly and the others with a fallback. The fallbacks describe an older
// agent, not the current one, so changing one changes how clients judge agents that never send the
// key.
void from_json(const Json& in, RuntimeDeploymentCapabilities& value) {
  using Strings = std::vector<std::string>;
  value.runtimeBackend = requireField<std::string>(in, "runtime_backend");
  // Falls back to the legacy contract constant, while requireSecureRuntimePlanDeployment compares
  // with contractVersion. An agent that is silent about its contract is thus not credited with the
  // current one.
  value.runtimeContractVersion = fieldOr<std::string>(
      in, "runtime_contract_version", std::string(DockerDesktopRuntime::legacyContractVersion));
  value.isolationKind =
      fieldOr<std::string>(in, "isolation_kind", std::string(DockerDesktopRuntime::isolationKind));
  value.available = requireField<bool>(in, "available");
  value.acceptsDirectoryFileDescriptor =
      requireField<bool>(in, "accepts_directory_file_descriptor");
  value.typedBrokerProtocolVersion =
      requireField<std::int64_t>(in, "typed_broker_protocol_version");
  // An agent that predates the field spoke protocol 2.
  value.supportedMachProtocolVersions = fieldOr<std::vector<std::int64_t>>(
      in, "supported_mach_protocol_versions", std::vector<std::int64_t>{2});
  // From here down to the blockers a missing list is empty, a missing flag false and a missing
  // version 0. Each of these means "cannot", so for example a record without plan schemas fails
  // the v1 schema check.
  value.supportedPlanSchemas = fieldOr<Strings>(in, "supported_plan_schemas", {});
  value.supportedBuildKinds =
      fieldOr<std::vector<RuntimeBuildKindV1>>(in, "supported_build_kinds", {});
  value.supportedDataKinds =
      fieldOr<std::vector<RuntimeDataKindV1>>(in, "supported_data_kinds", {});
  value.supportedEgressModes =
      fieldOr<std::vector<RuntimeEgressModeV1>>(in, "supported_egress_modes", {});
  value.runtimePlanDeploymentAvailable =
      fieldOr<bool>(in, "runtime_plan_deployment_available", false);
  value.supportsInspection = fieldOr<bool>(in, "supports_inspection", false);
  value.supportsRollback = fieldOr<bool>(in, "supports_rollback", false);
  value.durableRuntimeJournalAvailable =
      fieldOr<bool>(in, "durable_runtime_journal_available", false);
  value.runtimeOperationAPIVersion = fieldOr<std::int64_t>(in, "runtime_operation_api_version", 0);
  value.dockerSideEffectsIntegrated = fieldOr<bool>(in, "docker_side_effects_integrated", false);
  value.databaseResourceAPIVersion = fieldOr<std::int64_t>(in, "database_resource_api_version", 0);
  value.firstClassDatabaseDeploymentAvailable =
      fieldOr<bool>(in, "first_class_database_deployment_available", false);
  value.databaseConfigurationOnlyActivationAvailable =
      fieldOr<bool>(in, "database_configuration_only_activation_available", false);
  value.databaseStudioAPIVersion = fieldOr<std::int64_t>(in, "database_studio_api_version", 0);
  value.databaseStudioAvailable = fieldOr<bool>(in, "database_studio_available", false);
  value.supportedDatabaseKinds =
      fieldOr<std::vector<RuntimeDatabaseKindV2>>(in, "supported_database_kinds", {});
  value.supportedDatabaseModes =
      fieldOr<std::vector<RuntimeDatabaseModeV2>>(in, "supported_database_modes", {});
  // Required even when nothing is wrong: an agent without problems has to send an empty list, so
  // silence is not mistaken for health.
  value.blockers = requireField<std::vector<RuntimeDeploymentCapabilityBlocker>>(in, "blockers");
}

// Depends on the health argument alone. Starts with what the build supports, then goes through the
// services in the order of the blocker codes.
RuntimeDeploymentCapabilities describeRuntimeDeploymentCapabilities(
    const RuntimeDeploymentServiceHealth& health) {
  namespace codes = RuntimeDeploymentBlockerCodes;
  // Members not named here keep their initialisers, that is false, 0 or empty, until a block below
  // sets them. `available` follows Docker Desktop alone, so it can be true while the blockers list
  // other failed services.
  RuntimeDeploymentCapabilities capabilities{
      .runtimeBackend = std::string(DockerDesktopRuntime::backend),
      .runtimeContractVersion = std::string(DockerDesktopRuntime::contractVersion),
      .isolationKind = std::string(DockerDesktopRuntime::isolationKind),
      .available = !health.dockerDesktopFailure,
      .acceptsDirectoryFileDescriptor = true,
      .typedBrokerProtocolVersion = 2,
      .supportedMachProtocolVersions = {RuntimeAgentMachService::protocolVersion},
      .supportedPlanSchemas = {std::string(kRuntimePlanV1SchemaIdentifier)},
      .supportedBuildKinds = allCases<RuntimeBuildKindV1>(),
      .supportedDataKinds = allCases<RuntimeDataKindV1>(),
      .supportedEgressModes = allCases<RuntimeEgressModeV1>(),
  };
  appendBlockerIfDown(capabilities, codes::dockerDesktopUnavailable, health.dockerDesktopFailure);

  capabilities.durableRuntimeJournalAvailable = !health.journalFailure;
  appendBlockerIfDown(capabilities, codes::runtimeJournalUnavailable, health.journalFailure);

  // One service stands behind all four flags, so they rise and fall together. The client check
  // needs every one of them, and a failed plan executor therefore fails the contract there.
  const bool planExecutorUp = !health.planExecutorFailure;
  capabilities.runtimePlanDeploymentAvailable = planExecutorUp;
  capabilities.supportsInspection = planExecutorUp;
  capabilities.supportsRollback = planExecutorUp;
  capabilities.dockerSideEffectsIntegrated = planExecutorUp;
  // Set whether or not the executor is up: it tells the API version, not whether operations can
  // run now.
  capabilities.runtimeOperationAPIVersion = 1;
  appendBlockerIfDown(capabilities, codes::runtimePlanExecutorUnavailable,
                      health.planExecutorFailure);

  // The journal counts here as well, although its blocker was added above. Docker Desktop and the
  // v1 plan executor do not count, so databases can be reported as available while either of them
  // is down.
  const bool firstClassDatabases =
      !health.journalFailure && !health.databaseOperationExecutorFailure &&
      !health.databasePlanExecutorFailure && !health.databaseBackupFailure &&
      !health.databaseDesiredStateRecoveryFailure;
  // A reference into the record, so the edits below change the returned list directly.
  auto& schemas = capabilities.supportedPlanSchemas;
  const std::string v2Schema(kRuntimePlanV2SchemaIdentifier);
  if (firstClassDatabases) {
    capabilities.databaseResourceAPIVersion = 2;
    capabilities.firstClassDatabaseDeploymentAvailable = true;
    capabilities.databaseConfigurationOnlyActivationAvailable = true;
    capabilities.supportedDatabaseKinds = allCases<RuntimeDatabaseKindV2>();
    capabilities.supportedDatabaseModes = allCases<RuntimeDatabaseModeV2>();
    // With all services up the list grows from the v1 schema alone to v1 and v2. The test keeps v2
    // from appearing twice, and the sort makes the order independent of how the list was built.
    if (!contains(schemas, v2Schema)) schemas.push_back(v2Schema);
    std::sort(schemas.begin(), schemas.end());
  } else {
    // Guarantees that v2 is not offered without database support, whatever the initial list holds.
    std::erase(schemas, v2Schema);
  }
  // These calls stand outside the branch so that each failed service is named, not just the first.
  // With the journal and the backup service down, the blockers are runtime_journal_unavailable and
  // then database_backup_runtime_unavailable.
  appendBlockerIfDown(capabilities, codes::firstClassDatabaseRuntimeUnavailable,
                      health.databasePlanExecutorFailure);
  appendBlockerIfDown(capabilities, codes::databaseOperationExecutorUnavailable,
                      health.databaseOperationExecutorFailure);
  appendBlockerIfDown(capabilities, codes::databaseBackupRuntimeUnavailable,
                      health.databaseBackupFailure);
  appendBlockerIfDown(capabilities, codes::databaseDesiredStateRecoveryUnavailable,
                      health.databaseDesiredStateRecoveryFailure);

  capabilities.databaseStudioAvailable = health.databaseStudioUp;
  capabilities.databaseStudioAPIVersion = health.databaseStudioUp ? 1 : 0;
  return capabilities;
}

// Checks in two stages: first whether the agent speaks the whole contract, then whether Docker
// Desktop is ready. The order decides which error the user sees when both fail.
void requireSecureRuntimePlanDeployment(const RuntimeDeploymentCapabilities& capabilities,
                                        RuntimeDataKindV1 dataKind) {
  const auto& c = capabilities;
  // The broker version must be exactly 2, so a higher one is refused too. Only `dataKind` depends
  // on the project; the other conditions are the same for every deployment.
  const bool completeContract =
      c.runtimeBackend == DockerDesktopRuntime::backend &&
      c.runtimeContractVersion == DockerDesktopRuntime::contractVersion &&
      c.typedBrokerProtocolVersion == 2 && c.acceptsDirectoryFileDescriptor &&
      contains(c.supportedMachProtocolVersions, RuntimeAgentMachService::protocolVersion) &&
      contains(c.supportedPlanSchemas, std::string(kRuntimePlanV1SchemaIdentifier)) &&
      contains(c.supportedDataKinds, dataKind) &&
      contains(c.supportedEgressModes, RuntimeEgressModeV1::publicHTTPS) &&
      c.runtimePlanDeploymentAvailable && c.supportsInspection && c.supportsRollback &&
      c.durableRuntimeJournalAvailable && c.dockerSideEffectsIntegrated;
  // A journal or plan executor that is down also ends here, because their flags are part of the
  // contract. The blockers are not listed in that case.
  if (!completeContract) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::brokerProtocolViolation,
        "Tavrin requires the complete secure runtime-plan deployment contract.");
  }
  // Blockers alone do not stop a deployment: with Docker Desktop up, a failed database service is
  // left to requireFirstClassDatabaseSupport.
  if (c.available) return;
  std::string message = "Docker Desktop is not ready for deployment.\n";
  // The heading already ends in a newline, so a separator is needed only between entries. Two
  // blockers give three lines, each blocker as its code, a colon and its message. All blockers are
  // listed, including those of database services.
  for (std::size_t index = 0; index < c.blockers.size(); ++index) {
    if (index > 0) message += '\n';
    message += c.blockers[index].code + ": " + c.blockers[index].message;
  }
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::deploymentUnavailable,
                                    std::move(message));
}

// Looks only at the database abilities, not at `available` or the blockers, so it does not replace
// the check above.
void requireFirstClassDatabaseSupport(const RuntimeDeploymentCapabilities& capabilities,
                                      RuntimeDatabaseKindV2 kind, RuntimeDatabaseModeV2 mode,
                                      bool databaseAwarePlan) {
  const auto& c = capabilities;
  // Unlike the broker version, a database API above 2 is accepted. The v2 schema matters only for
  // a database-aware plan: an agent that lists the kind and mode but not v2 passes with
  // `databaseAwarePlan` false and is refused with it true.
  const bool supported =
      c.databaseResourceAPIVersion >= 2 && c.firstClassDatabaseDeploymentAvailable &&
      contains(c.supportedDatabaseKinds, kind) && contains(c.supportedDatabaseModes, mode) &&
      (!databaseAwarePlan ||
       contains(c.supportedPlanSchemas, std::string(kRuntimePlanV2SchemaIdentifier)));
  if (supported) return;
  // Every kind other than sqlite is worded as PostgreSQL, so a further kind needs its own name
  // here.
  const char* engine = kind == RuntimeDatabaseKindV2::sqlite ? "SQLite" : "PostgreSQL";
  // The message says that nothing was created, which holds only if the caller runs this check
  // before it creates any database or Docker resource.
  throw RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::deploymentUnavailable,
      std::string("This Tavrin runtime cannot safely provision first-class ") + engine +
          " databases yet. Update or restart Tavrin, then retry. No database or Docker resource "
          "was created.");
}

}  // namespace corvel
