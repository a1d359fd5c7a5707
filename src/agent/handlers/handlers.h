// The handler of every operation of both services, by selector. Each takes the owners it calls
// and runs in the frame of handler_frame.h. The command-line service runs the same handler
// behind its access gate (the service's listener adds that gate).
#pragma once

#include <string_view>
#include <utility>

#include "agent/handlers/handler_frame.h"
#include "agent/service/listener_delegate.h"
#include "platform/ipc/listener.h"
#include "shared/agent/hosting_profile.h"

namespace tavrin::handlers {

// Each function bears the first part of its selector, the text before the first colon, and
// `operationBinding` is where the full selector meets the function. One set of owners can back
// every handler at once. An owner that holds an error does not prevent its handler from being
// made; the error comes out when a call asks for the object.
corvel::ipc::Handler activateAgentOwnedDatabaseReconfigurationV2(Owners owners);
corvel::ipc::Handler activateRuntimeHostingProfile(Owners owners);
corvel::ipc::Handler applyRuntimeDatabaseStudioMutationsV1(Owners owners);
corvel::ipc::Handler applyRuntimeDatabaseStudioSchemaChangeV1(Owners owners);
corvel::ipc::Handler authorDatabaseReconfigurationPlanV2(Owners owners);
corvel::ipc::Handler authorRuntimePlanV1(Owners owners);
corvel::ipc::Handler authorRuntimePlanV2(Owners owners);
corvel::ipc::Handler beginRuntimeDeployment(Owners owners);
corvel::ipc::Handler bindRuntimeCLIProject(Owners owners);
corvel::ipc::Handler cancelRuntimeDatabaseStudioOperationV1(Owners owners);
corvel::ipc::Handler cancelRuntimeOperation(Owners owners);
corvel::ipc::Handler closeRuntimeDatabaseStudioSessionV1(Owners owners);
// The digest in `secret_transfer` is compared with the bytes that arrive through the descriptor
// before the recovery service sees them, so a mismatched confirmation is not counted as an attempt
// there.
corvel::ipc::Handler confirmRuntimeBackupRecoveryCodeV2(Owners owners);
corvel::ipc::Handler corvelLinkGatewayStatus(Owners owners);
corvel::ipc::Handler createRuntimeBackup(Owners owners);
corvel::ipc::Handler deleteRuntimeApplicationV2(Owners owners);
corvel::ipc::Handler deleteRuntimeDeployment(Owners owners);
corvel::ipc::Handler deployProjectDirectory(Owners owners);
// The checks run in a fixed order: the request and its plan hash, then the two secret pipes
// against the announced sizes, then the device session, and the executor last. A computer that is
// not enrolled therefore gets the session's error even when the executor itself is unavailable.
corvel::ipc::Handler deployRuntimePlanV1(Owners owners);
// The plan's `databaseAttachments` choose the executor: an empty list goes to
// `planV2WithoutDatabases`, and a list with one attachment goes to `databasePlanExecutor`. An
// error held by one of the two does not affect plans meant for the other.
corvel::ipc::Handler deployRuntimePlanV2(Owners owners);
corvel::ipc::Handler disableRuntimeCLIAuthorization(Owners owners);
corvel::ipc::Handler enrollRuntimeDevice(Owners owners);
corvel::ipc::Handler ensureRuntimeBackupRecoveryKeyV2(Owners owners);
corvel::ipc::Handler executeRuntimeDatabaseStudioSQLV1(Owners owners);
corvel::ipc::Handler exportRuntimeDatabaseStudioDataV1(Owners owners);
corvel::ipc::Handler fetchRuntimeDatabaseStudioTableV1(Owners owners);
corvel::ipc::Handler importRuntimeBackupRecoveryCodeV2(Owners owners);
corvel::ipc::Handler importRuntimeDatabaseStudioDataV1(Owners owners);
// The announced length is bounded before the bytes are matched, so a request that declares 513
// bytes is refused as oversized even when its pipe carries 25. Length and digest must both agree
// before the authorization manager is called.
corvel::ipc::Handler installRuntimeCLIAuthorization(Owners owners);
corvel::ipc::Handler installRuntimeCLIExecutable(Owners owners);
corvel::ipc::Handler linkRuntimePublication(Owners owners);
corvel::ipc::Handler listRuntimeDatabasesV2(Owners owners);
corvel::ipc::Handler listRuntimeDeployments(Owners owners);
corvel::ipc::Handler listRuntimeOperations(Owners owners);
corvel::ipc::Handler lockRuntimeCLIAuthorization(Owners owners);
// A changed value leads to a new release of the active image: the artifact reference stays the
// same and no build runs, while the new value reaches the runtime as a secret.
corvel::ipc::Handler mutateRuntimeEnvironmentV1(Owners owners);
corvel::ipc::Handler openRuntimeDatabaseStudioSessionV1(Owners owners);
// An operation that is still running blocks the park. The error's failure reason then carries a
// code for what blocks it, such as "application_operation_active", next to the sentence for the
// user.
corvel::ipc::Handler parkRuntimeHostingProfile(Owners owners);
// The credential pipe is closed without being read, so a caller that still holds the write end
// sees the refusal and does not have to send anything first.
corvel::ipc::Handler performRuntimeDatabaseOperationV2(Owners owners);
corvel::ipc::Handler prepareRuntime(Owners owners);
corvel::ipc::Handler prepareRuntimeArtifactV2(Owners owners);
corvel::ipc::Handler previewRuntimeDatabaseStudioSchemaChangeV1(Owners owners);
corvel::ipc::Handler previewRuntimePlan(Owners owners);
corvel::ipc::Handler proposeRuntimeCLIProjectBinding(Owners owners);
corvel::ipc::Handler reconcileCorvelLinkGateway(Owners owners);
// The limit is checked before the session, so 0 or 26 is answered as an invalid request even on a
// computer without a session; 1 passes on to the session check.
corvel::ipc::Handler reconcileRuntimeDatabaseOperationsV2(Owners owners);
corvel::ipc::Handler recoverRuntimeDatabaseStudioOperationsV1(Owners owners);
corvel::ipc::Handler refreshRuntimeDeviceSession(Owners owners);
corvel::ipc::Handler registerRuntimeBackupRecoveryKeyV2(Owners owners);
corvel::ipc::Handler removeRuntimeCLIProjectBinding(Owners owners);
corvel::ipc::Handler renewRuntimeDatabaseStudioSessionV1(Owners owners);
corvel::ipc::Handler reserveRuntimeApplicationV2(Owners owners);
corvel::ipc::Handler resolveRuntimeCLIProjectBinding(Owners owners);
corvel::ipc::Handler restoreRuntimeBackup(Owners owners);
corvel::ipc::Handler resumeRuntimeCLIProjectDeploymentV1(Owners owners);
corvel::ipc::Handler resumeRuntimeCLIProjectDeploymentV2(Owners owners);
corvel::ipc::Handler resumeRuntimeHostingProfile(Owners owners);
corvel::ipc::Handler reuseRuntimeCLIProjectSecretReferencesV1(Owners owners);
corvel::ipc::Handler revealRuntimeBackupRecoveryCodeV2(Owners owners);
// The generation in the request must be the attachment's active one, and the value must fit the
// size that the reply can report. Both are settled before the first byte goes out, so a refused
// caller reads an empty pipe.
corvel::ipc::Handler revealRuntimeDatabaseBindingV2(Owners owners);
corvel::ipc::Handler revealRuntimeDatabaseTemporaryConnectionV2(Owners owners);
corvel::ipc::Handler rollbackRuntimeApplication(Owners owners);
corvel::ipc::Handler runRuntimeTaskV1(Owners owners);
corvel::ipc::Handler runtimeBackupRecoveryStatusV2(Owners owners);
corvel::ipc::Handler runtimeCLIAccessToken(Owners owners);
// This status still answers while the hosting profile is parked, in contrast to a deployment,
// which the gate refuses in that state.
corvel::ipc::Handler runtimeCLIAuthorizationStatus(Owners owners);
corvel::ipc::Handler runtimeCLIExecutableStatus(Owners owners);
corvel::ipc::Handler runtimeDatabaseBackupScheduleV2(Owners owners);
corvel::ipc::Handler runtimeDatabaseOperationStatusV2(Owners owners);
corvel::ipc::Handler runtimeDatabaseStatusV2(Owners owners);
corvel::ipc::Handler runtimeDatabaseStudioSchemaV1(Owners owners);
corvel::ipc::Handler runtimeDatastoreStatus(Owners owners);
/// Answers at once when the request gate decides at once and the controller is missing or the
/// Docker check's outcome is at hand.
RuntimeAgentBoundOperation runtimeDeploymentCapabilities(Owners owners);
corvel::ipc::Handler runtimeDeploymentLogs(Owners owners);
corvel::ipc::Handler runtimeDeploymentMetrics(Owners owners);
corvel::ipc::Handler runtimeDeviceSessionStatus(Owners owners);
corvel::ipc::Handler runtimeEnvironmentV1(Owners owners);
corvel::ipc::Handler runtimeHostingProfileStatus(Owners owners);
corvel::ipc::Handler runtimeHostingProfileTransitionStatus(Owners owners);
// The coordinator is asked for before the payload is decoded, so its stored error wins over a
// malformed `operation_id`. Exchanging these two steps would change which error the caller sees.
corvel::ipc::Handler runtimeOperationStatus(Owners owners);
corvel::ipc::Handler runtimeSecurityReport(Owners owners);
// Here decoding comes first, the reverse of `runtimeOperationStatus`: an envelope without its
// request id is refused as invalid even when the coordinator holds an error.
corvel::ipc::Handler runtimeServerModeStatus(Owners owners);
// A recorded account switch is enough to answer with the lifecycle "stopped" and an empty tool
// list, so the answer does not depend on Docker being reachable.
corvel::ipc::Handler runtimeStatus(Owners owners);
corvel::ipc::Handler setRuntimeServerMode(Owners owners);
corvel::ipc::Handler stageRuntimeDatabaseCredentialV2(Owners owners);
corvel::ipc::Handler startRuntimeDeployment(Owners owners);
corvel::ipc::Handler stopRuntimeDeployment(Owners owners);
corvel::ipc::Handler unlinkRuntimePublication(Owners owners);
corvel::ipc::Handler unlockRuntimeDatabaseStudioSessionV1(Owners owners);
corvel::ipc::Handler updateRuntimeDeploymentResources(Owners owners);
corvel::ipc::Handler validateRuntimeFoundation(Owners owners);

/// What the agent's listeners register: for each operation of `service` its handler over the
/// owners of that service (made once, on the first call).
RuntimeAgentOperationBinder runtimeAgentOperationBinder();

/// The handler of `selector` (the full selector, "runtimeStatus:withReply:") and when it may
/// answer on the listener's loop thread; an empty handler for a selector of neither service.
/// Each listener registers one of its own.
RuntimeAgentBoundOperation operationBinding(Owners owners, std::string_view selector);
/// The handler alone.
corvel::ipc::Handler operationHandler(Owners owners, std::string_view selector);

// Shared pieces, exposed for their tests.
std::string environmentValueVersion(std::string_view idempotencyKey, std::string_view name);
// An input of exactly `maximumBytes` is accepted and one byte more throws; with a maximum of
// 300000, 300001 bytes are refused. Empty input gives an empty value, not an error. The descriptor
// is borrowed, so the caller still closes it.
corvel::SecretBytes readBounded(const corvel::ipc::UniqueFd& input, std::size_t maximumBytes);
std::pair<std::int64_t, std::int64_t> currentHostingResourceCounts(
    const RuntimeAgentHandlerOwners& owners);
corvel::RuntimeHostingProfileStatus hostingProfileStatus(
    const RuntimeAgentHandlerOwners& owners, const corvel::RuntimeHostingProfileIdentityRequest& request);
void parkCurrentHostingProfile(const RuntimeAgentHandlerOwners& owners,
                               const std::string& transitionId);
corvel::RuntimeHostingProfileStatus resumePendingHostingProfileSwitch(
    const RuntimeAgentHandlerOwners& owners);

}  // namespace tavrin::handlers
