// The two services the agent offers and every operation of each, in declaration order: the one
// table that the transport, the agent and both clients read. An operation is its selector and the
// descriptors that travel with it, in the order of the selector's labels; payload records are
// attached to these rows elsewhere.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

namespace corvel {

/// The name of the desktop-facing service and the constants that both sides share.
namespace RuntimeAgentMachService {
// The "v2" here is part of the name and is independent of protocolVersion, which is 12: changing
// one does not change the other. Both sides must use the same text, so take it from this constant
// rather than repeating the literal.
inline constexpr std::string_view name = "com.fennbrook.corvel.runtime-agent.v2";
/// Also the agent's error domain.
inline constexpr std::string_view bundleIdentifier = "com.fennbrook.corvel.runtime-agent";
/// Stamped on every request and response envelope.
inline constexpr std::int64_t protocolVersion = 12;

/// The protocol versions a receiver accepts (a closed range).
struct ProtocolVersionRange {
  // Both ends belong to the range. If the lower bound were above the upper one, contains would
  // accept nothing.
  std::int64_t lowerBound;
  std::int64_t upperBound;
  constexpr bool contains(std::int64_t version) const {
    // With the range {12, 12} below, 11 and 13 are refused and 12 is accepted.
    return version >= lowerBound && version <= upperBound;
  }
};
// The bounds are written out, not derived from protocolVersion. Raising that constant to 13 and
// leaving this range alone would put the version stamped on envelopes outside the accepted range,
// so the two have to be changed together. A wider range such as {12, 13} would accept both
// versions.
inline constexpr ProtocolVersionRange compatibleProtocolVersions{12, 12};

using Seconds = std::chrono::duration<double>;
/// How long a client waits for a long-running call (build and deploy, prepare an artifact,
/// resume or re-use a command-line deployment, reconfigure a database, change an environment
/// variable, roll back).
inline constexpr Seconds deploymentTimeout{5400.0};
/// How long the desktop waits for `resumeRuntimeHostingProfile:withReply:`.
inline constexpr Seconds hostingProfileResumeTimeout{5400.0};
/// Before a long-running call the agent makes its device session valid for at least this long.
inline constexpr Seconds deploymentSessionMinimumValidity{5700.0};
}  // namespace RuntimeAgentMachService

/// The name of the service for the command-line tool.
namespace RuntimeAgentCLIMachService {
// This differs from the desktop name by its ".cli" ending and must stay distinct, because the two
// services offer different tables: "setRuntimeServerMode:withReply:", for instance, is a desktop
// operation only.
inline constexpr std::string_view name = "com.fennbrook.corvel.runtime-agent.v2.cli";
}  // namespace RuntimeAgentCLIMachService

/// What a descriptor argument carries; the enumerators are the selector labels.
enum class DescriptorLabel {
  // As the first enumerator this has the value zero, so the unused slots of a row's labels array
  // also read as directory. Only descriptorCount tells a real directory argument from such filler.
  directory,
  buildSecrets,
  // In both tables this comes directly after buildSecrets. The order matters because descriptors
  // are matched to labels by position, and swapping the two would hand one set of secrets over as
  // the other.
  runtimeSecrets,
  // Only desktop rows take a credential; no operation in the command-line table does.
  credential,
  // Used by a single row, "mutateRuntimeEnvironmentV1:value:withReply:" of the command-line
  // service.
  value,
  confirmation,
  recoveryCode,
  // The rows that take an input also take an output, with the input first. Output also occurs
  // alone, as in the reveal operations.
  input,
  output,
};

// Ties each enumerator to its spelling between the colons of a selector. Entries carry their
// enumerator explicitly, so their order has no effect, but a new label needs an entry here before
// a selector that uses it can be parsed back into labels by the table's tests.
inline constexpr std::pair<DescriptorLabel, std::string_view> kDescriptorLabelNames[] = {
    {DescriptorLabel::directory, "directory"},
    {DescriptorLabel::buildSecrets, "buildSecrets"},
    {DescriptorLabel::runtimeSecrets, "runtimeSecrets"},
    {DescriptorLabel::credential, "credential"},
    {DescriptorLabel::value, "value"},
    {DescriptorLabel::confirmation, "confirmation"},
    {DescriptorLabel::recoveryCode, "recoveryCode"},
    {DescriptorLabel::input, "input"},
    {DescriptorLabel::output, "output"},
};

/// The most descriptors any operation takes.
inline constexpr std::size_t kMaxOperationDescriptors = 3;

/// One operation: its full selector ("deployRuntimePlanV1:directory:buildSecrets:runtimeSecrets:
/// withReply:") and the descriptors that follow the request bytes, in order.
struct AgentOperation {
  // A view that owns nothing: the rows are built from string literals, which live for the whole
  // program. A selector assembled at run time would have to outlive the row. The text includes the
  // final colon, because lookups compare it whole.
  std::string_view selector;
  // The fixed size keeps a row free of allocation, so whole tables can be compile-time constants.
  // Slots from descriptorCount onward hold filler, not arguments.
  std::array<DescriptorLabel, kMaxOperationDescriptors> labels{};
  // The number of leading slots in use, from 0 to kMaxOperationDescriptors. It must match what was
  // written to labels, since descriptorLabels trusts it for the length of its span.
  std::size_t descriptorCount = 0;

  constexpr std::span<const DescriptorLabel> descriptorLabels() const {
    // Cuts the array to the slots in use: "runtimeStatus:withReply:" gives an empty span, where
    // reading labels directly would show three directories. The span points into this object, so
    // it must not be kept after a temporary or local copy of the row is gone.
    return {labels.data(), descriptorCount};
  }
};

/// One service: its name and its operations in declaration order.
struct AgentServiceInterface {
  // Both members are views, so copying an interface is cheap and copies no rows. The name and the
  // table behind it must outlive each copy, which holds for the two constants at the end.
  std::string_view serviceName;
  std::span<const AgentOperation> operations;
};

/// The operation with `selector`, or null when the service does not offer it.
constexpr const AgentOperation* findOperation(std::span<const AgentOperation> operations,
                                              std::string_view selector) {
  // Iterating by reference is essential: the address returned below must be that of the caller's
  // row, not of a loop copy that ends with the iteration. The pointer is therefore valid as long
  // as the table is.
  for (const auto& operation : operations) {
    // The match is exact and case-sensitive: "runtimeStatus" does not find
    // "runtimeStatus:withReply:". The first match wins, so a repeated selector would hide the
    // later row.
    if (operation.selector == selector) return &operation;
  }
  // Callers have to test for null before using the result. It is the ordinary answer for an
  // operation of the other service, such as "runRuntimeTaskV1:withReply:" looked up in the desktop
  // table.
  return nullptr;
}

namespace operation_table_detail {

// Builds one row at compile time. The label list defaults to empty for operations whose only
// argument is the request. The labels are not compared with the selector here, so a row that
// contradicts its own selector still compiles, and the table's tests are what catch it.
constexpr AgentOperation operation(std::string_view selector,
                                   std::initializer_list<DescriptorLabel> labels = {}) {
  // The members not named keep their default initializers, so the count starts at 0 and can serve
  // as the write position.
  AgentOperation made{.selector = selector};
  // The count is used as the index and then raised, so {directory, buildSecrets} fills slots 0 and
  // 1 and leaves the count at 2. A fourth label would write past the array, which a constant
  // expression does not allow, so such a row in the constexpr tables fails to compile. An
  // operation with more descriptors needs a larger kMaxOperationDescriptors first.
  for (DescriptorLabel label : labels) made.labels[made.descriptorCount++] = label;
  return made;
}

using enum DescriptorLabel;

// RuntimeAgentXPCProtocol, desktop application to agent.
inline constexpr AgentOperation desktopOperations[] = {
    /*  0 */ operation("runtimeStatus:withReply:"),
    /*  1 */ operation("validateRuntimeFoundation:withReply:"),
    /*  2 */ operation("prepareRuntime:withReply:"),
    /*  3 */ operation("enrollRuntimeDevice:withReply:"),
    /*  4 */ operation("refreshRuntimeDeviceSession:withReply:"),
    /*  5 */ operation("runtimeDeviceSessionStatus:withReply:"),
    /*  6 */ operation("runtimeCLIAuthorizationStatus:withReply:"),
    /*  7 */ operation("runtimeCLIExecutableStatus:withReply:"),
    /*  8 */ operation("installRuntimeCLIExecutable:withReply:"),
    /*  9 */ operation("installRuntimeCLIAuthorization:credential:withReply:", {credential}),
    /* 10 */ operation("lockRuntimeCLIAuthorization:withReply:"),
    /* 11 */ operation("disableRuntimeCLIAuthorization:withReply:"),
    /* 12 */ operation("runtimeCLIAccessToken:withReply:"),
    /* 13 */ operation("runtimeHostingProfileStatus:withReply:"),
    /* 14 */ operation("parkRuntimeHostingProfile:withReply:"),
    /* 15 */ operation("activateRuntimeHostingProfile:withReply:"),
    /* 16 */ operation("runtimeHostingProfileTransitionStatus:withReply:"),
    /* 17 */ operation("resumeRuntimeHostingProfile:withReply:"),
    /* 18 */ operation("corvelLinkGatewayStatus:withReply:"),
    /* 19 */ operation("reconcileCorvelLinkGateway:withReply:"),
    /* 20 */ operation("runtimeServerModeStatus:withReply:"),
    /* 21 */ operation("setRuntimeServerMode:withReply:"),
    /* 22 */ operation("runtimeDeploymentCapabilities:withReply:"),
    /* 23 */ operation("authorRuntimePlanV1:directory:withReply:", {directory}),
    /* 24 */ operation("authorRuntimePlanV2:directory:withReply:", {directory}),
    /* 25 */
    operation("prepareRuntimeArtifactV2:directory:buildSecrets:withReply:",
              {directory, buildSecrets}),
    /* 26 */ operation("authorDatabaseReconfigurationPlanV2:withReply:"),
    /* 27 */
    operation("deployProjectDirectory:directory:buildSecrets:runtimeSecrets:withReply:",
              {directory, buildSecrets, runtimeSecrets}),
    /* 28 */
    operation("deployRuntimePlanV1:directory:buildSecrets:runtimeSecrets:withReply:",
              {directory, buildSecrets, runtimeSecrets}),
    /* 29 */
    operation("deployRuntimePlanV2:directory:buildSecrets:runtimeSecrets:withReply:",
              {directory, buildSecrets, runtimeSecrets}),
    /* 30 */ operation("previewRuntimePlan:withReply:"),
    /* 31 */ operation("beginRuntimeDeployment:withReply:"),
    /* 32 */ operation("runtimeOperationStatus:withReply:"),
    /* 33 */ operation("cancelRuntimeOperation:withReply:"),
    /* 34 */ operation("rollbackRuntimeApplication:withReply:"),
    /* 35 */ operation("linkRuntimePublication:withReply:"),
    /* 36 */ operation("unlinkRuntimePublication:withReply:"),
    /* 37 */ operation("runtimeSecurityReport:withReply:"),
    /* 38 */ operation("runtimeDatastoreStatus:withReply:"),
    /* 39 */ operation("createRuntimeBackup:withReply:"),
    /* 40 */ operation("restoreRuntimeBackup:withReply:"),
    /* 41 */ operation("listRuntimeDatabasesV2:withReply:"),
    /* 42 */ operation("runtimeDatabaseStatusV2:withReply:"),
    /* 43 */ operation("reserveRuntimeApplicationV2:withReply:"),
    /* 44 */ operation("stageRuntimeDatabaseCredentialV2:credential:withReply:", {credential}),
    /* 45 */ operation("revealRuntimeDatabaseBindingV2:output:withReply:", {output}),
    /* 46 */ operation("revealRuntimeDatabaseTemporaryConnectionV2:output:withReply:", {output}),
    /* 47 */ operation("runtimeBackupRecoveryStatusV2:withReply:"),
    /* 48 */ operation("ensureRuntimeBackupRecoveryKeyV2:withReply:"),
    /* 49 */ operation("revealRuntimeBackupRecoveryCodeV2:output:withReply:", {output}),
    /* 50 */
    operation("confirmRuntimeBackupRecoveryCodeV2:confirmation:withReply:", {confirmation}),
    /* 51 */ operation("importRuntimeBackupRecoveryCodeV2:recoveryCode:withReply:", {recoveryCode}),
    /* 52 */ operation("registerRuntimeBackupRecoveryKeyV2:withReply:"),
    /* 53 */ operation("reconcileRuntimeDatabaseOperationsV2:withReply:"),
    /* 54 */ operation("performRuntimeDatabaseOperationV2:credential:withReply:", {credential}),
    /* 55 */ operation("runtimeDatabaseOperationStatusV2:withReply:"),
    /* 56 */ operation("runtimeDatabaseBackupScheduleV2:withReply:"),
    /* 57 */ operation("openRuntimeDatabaseStudioSessionV1:credential:withReply:", {credential}),
    /* 58 */ operation("renewRuntimeDatabaseStudioSessionV1:withReply:"),
    /* 59 */ operation("unlockRuntimeDatabaseStudioSessionV1:withReply:"),
    /* 60 */ operation("closeRuntimeDatabaseStudioSessionV1:withReply:"),
    /* 61 */ operation("runtimeDatabaseStudioSchemaV1:output:withReply:", {output}),
    /* 62 */ operation("fetchRuntimeDatabaseStudioTableV1:output:withReply:", {output}),
    /* 63 */ operation("applyRuntimeDatabaseStudioMutationsV1:output:withReply:", {output}),
    /* 64 */ operation("previewRuntimeDatabaseStudioSchemaChangeV1:withReply:"),
    /* 65 */ operation("applyRuntimeDatabaseStudioSchemaChangeV1:output:withReply:", {output}),
    /* 66 */
    operation("executeRuntimeDatabaseStudioSQLV1:input:output:withReply:", {input, output}),
    /* 67 */
    operation("importRuntimeDatabaseStudioDataV1:input:output:withReply:", {input, output}),
    /* 68 */
    operation("exportRuntimeDatabaseStudioDataV1:input:output:withReply:", {input, output}),
    /* 69 */ operation("cancelRuntimeDatabaseStudioOperationV1:withReply:"),
    /* 70 */ operation("recoverRuntimeDatabaseStudioOperationsV1:withReply:"),
    /* 71 */ operation("stopRuntimeDeployment:withReply:"),
    /* 72 */ operation("listRuntimeDeployments:withReply:"),
    /* 73 */ operation("startRuntimeDeployment:withReply:"),
    /* 74 */ operation("deleteRuntimeDeployment:withReply:"),
    /* 75 */ operation("deleteRuntimeApplicationV2:withReply:"),
    /* 76 */ operation("updateRuntimeDeploymentResources:withReply:"),
    /* 77 */ operation("runtimeDeploymentLogs:withReply:"),
    /* 78 */ operation("runtimeDeploymentMetrics:withReply:"),
};

// RuntimeAgentCLIXPCProtocol, command-line tool to agent.
inline constexpr AgentOperation cliOperations[] = {
    /*  0 */ operation("runtimeCLIAuthorizationStatus:withReply:"),
    /*  1 */ operation("runtimeCLIAccessToken:withReply:"),
    /*  2 */ operation("proposeRuntimeCLIProjectBinding:withReply:"),
    /*  3 */ operation("resolveRuntimeCLIProjectBinding:withReply:"),
    /*  4 */ operation("bindRuntimeCLIProject:withReply:"),
    /*  5 */ operation("removeRuntimeCLIProjectBinding:withReply:"),
    /*  6 */ operation("runtimeStatus:withReply:"),
    /*  7 */ operation("runtimeDeviceSessionStatus:withReply:"),
    /*  8 */ operation("runtimeDeploymentCapabilities:withReply:"),
    /*  9 */ operation("authorRuntimePlanV1:directory:withReply:", {directory}),
    /* 10 */ operation("authorRuntimePlanV2:directory:withReply:", {directory}),
    /* 11 */
    operation("prepareRuntimeArtifactV2:directory:buildSecrets:withReply:",
              {directory, buildSecrets}),
    /* 12 */ operation("authorDatabaseReconfigurationPlanV2:withReply:"),
    /* 13 */ operation("activateAgentOwnedDatabaseReconfigurationV2:withReply:"),
    /* 14 */ operation("runRuntimeTaskV1:withReply:"),
    /* 15 */ operation("runtimeEnvironmentV1:withReply:"),
    /* 16 */ operation("mutateRuntimeEnvironmentV1:value:withReply:", {value}),
    /* 17 */
    operation("deployRuntimePlanV1:directory:buildSecrets:runtimeSecrets:withReply:",
              {directory, buildSecrets, runtimeSecrets}),
    /* 18 */
    operation("deployRuntimePlanV2:directory:buildSecrets:runtimeSecrets:withReply:",
              {directory, buildSecrets, runtimeSecrets}),
    /* 19 */ operation("resumeRuntimeCLIProjectDeploymentV1:directory:withReply:", {directory}),
    /* 20 */
    operation(
        "resumeRuntimeCLIProjectDeploymentV2:directory:buildSecrets:runtimeSecrets:withReply:",
        {directory, buildSecrets, runtimeSecrets}),
    /* 21 */
    operation("reuseRuntimeCLIProjectSecretReferencesV1:buildSecrets:runtimeSecrets:withReply:",
              {buildSecrets, runtimeSecrets}),
    /* 22 */ operation("listRuntimeOperations:withReply:"),
    /* 23 */ operation("runtimeOperationStatus:withReply:"),
    /* 24 */ operation("cancelRuntimeOperation:withReply:"),
    /* 25 */ operation("rollbackRuntimeApplication:withReply:"),
    /* 26 */ operation("listRuntimeDeployments:withReply:"),
    /* 27 */ operation("startRuntimeDeployment:withReply:"),
    /* 28 */ operation("stopRuntimeDeployment:withReply:"),
    /* 29 */ operation("deleteRuntimeApplicationV2:withReply:"),
    /* 30 */ operation("updateRuntimeDeploymentResources:withReply:"),
    /* 31 */ operation("runtimeDeploymentLogs:withReply:"),
    /* 32 */ operation("runtimeDeploymentMetrics:withReply:"),
    /* 33 */ operation("reconcileCorvelLinkGateway:withReply:"),
    /* 34 */ operation("linkRuntimePublication:withReply:"),
    /* 35 */ operation("unlinkRuntimePublication:withReply:"),
    /* 36 */ operation("listRuntimeDatabasesV2:withReply:"),
    /* 37 */ operation("reserveRuntimeApplicationV2:withReply:"),
    /* 38 */ operation("reconcileRuntimeDatabaseOperationsV2:withReply:"),
};

}  // namespace operation_table_detail

/// Desktop application to agent.
namespace RuntimeAgentXPCProtocol {
// The length comes from the array, so adding a row needs no change here, though the tests state
// the expected count of 79. The span refers to the table itself, so pointers that findOperation
// returns from it stay valid for the whole program.
inline constexpr std::span<const AgentOperation> operations{
    operation_table_detail::desktopOperations};
}  // namespace RuntimeAgentXPCProtocol

/// Command-line tool to agent. Rows shared with the desktop take and return the same records.
namespace RuntimeAgentCLIXPCProtocol {
// The row numbers in the comments are local to each table and are not stored:
// "runtimeStatus:withReply:" is row 0 for the desktop and row 6 here. To relate the two services,
// compare selectors, never positions.
inline constexpr std::span<const AgentOperation> operations{operation_table_detail::cliOperations};
}  // namespace RuntimeAgentCLIXPCProtocol

// Binds the desktop name to the desktop table, so that code handed an interface cannot combine one
// service's name with the other's operations.
inline constexpr AgentServiceInterface kRuntimeAgentService{RuntimeAgentMachService::name,
                                                            RuntimeAgentXPCProtocol::operations};
// The command-line counterpart. Having the same type as the desktop constant lets one loop handle
// both services, as the tests do.
inline constexpr AgentServiceInterface kRuntimeAgentCLIService{
    RuntimeAgentCLIMachService::name, RuntimeAgentCLIXPCProtocol::operations};

}  // namespace corvel
