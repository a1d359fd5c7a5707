// Every selector of both services bound to its handler.
#include <array>
#include <memory>

#include "agent/handlers/handlers.h"

namespace tavrin::handlers {
namespace {

// One row of the lookup table. The selector is a view and owns no text, so it must point at
// storage that outlives the table, as string literals do.
struct Binding {
  std::string_view selector;
  HandlerMaker make;
};

// Selectors are compared whole, colons and labels included, so a changed label makes the row
// unreachable for callers using the old text. Labels between the first and "withReply:" stand for
// extra arguments: the handler for "prepareRuntimeArtifactV2:directory:buildSecrets:withReply:"
// takes the directory as descriptor 0 and the build secrets as descriptor 1. The compiler does not
// check that a row pairs a selector with the right maker; in every row here the maker has the name
// of the selector's first label. The array's size follows from its rows.
constexpr Binding kBindings[] = {
    {"runtimeStatus:withReply:", runtimeStatus},
    {"validateRuntimeFoundation:withReply:", validateRuntimeFoundation},
    {"prepareRuntime:withReply:", prepareRuntime},
    {"enrollRuntimeDevice:withReply:", enrollRuntimeDevice},
    {"refreshRuntimeDeviceSession:withReply:", refreshRuntimeDeviceSession},
    {"runtimeDeviceSessionStatus:withReply:", runtimeDeviceSessionStatus},
    {"runtimeCLIAuthorizationStatus:withReply:", runtimeCLIAuthorizationStatus},
    {"runtimeCLIExecutableStatus:withReply:", runtimeCLIExecutableStatus},
    {"installRuntimeCLIExecutable:withReply:", installRuntimeCLIExecutable},
    {"installRuntimeCLIAuthorization:credential:withReply:", installRuntimeCLIAuthorization},
    {"lockRuntimeCLIAuthorization:withReply:", lockRuntimeCLIAuthorization},
    {"disableRuntimeCLIAuthorization:withReply:", disableRuntimeCLIAuthorization},
    {"runtimeCLIAccessToken:withReply:", runtimeCLIAccessToken},
    {"runtimeHostingProfileStatus:withReply:", runtimeHostingProfileStatus},
    {"parkRuntimeHostingProfile:withReply:", parkRuntimeHostingProfile},
    {"activateRuntimeHostingProfile:withReply:", activateRuntimeHostingProfile},
    {"runtimeHostingProfileTransitionStatus:withReply:", runtimeHostingProfileTransitionStatus},
    {"resumeRuntimeHostingProfile:withReply:", resumeRuntimeHostingProfile},
    {"corvelLinkGatewayStatus:withReply:", corvelLinkGatewayStatus},
    {"reconcileCorvelLinkGateway:withReply:", reconcileCorvelLinkGateway},
    {"runtimeServerModeStatus:withReply:", runtimeServerModeStatus},
    {"setRuntimeServerMode:withReply:", setRuntimeServerMode},
    {"authorRuntimePlanV1:directory:withReply:", authorRuntimePlanV1},
    {"authorRuntimePlanV2:directory:withReply:", authorRuntimePlanV2},
    {"prepareRuntimeArtifactV2:directory:buildSecrets:withReply:", prepareRuntimeArtifactV2},
    {"authorDatabaseReconfigurationPlanV2:withReply:", authorDatabaseReconfigurationPlanV2},
    {"deployProjectDirectory:directory:buildSecrets:runtimeSecrets:withReply:", deployProjectDirectory},
    {"deployRuntimePlanV1:directory:buildSecrets:runtimeSecrets:withReply:", deployRuntimePlanV1},
    {"deployRuntimePlanV2:directory:buildSecrets:runtimeSecrets:withReply:", deployRuntimePlanV2},
    {"previewRuntimePlan:withReply:", previewRuntimePlan},
    {"beginRuntimeDeployment:withReply:", beginRuntimeDeployment},
    {"runtimeOperationStatus:withReply:", runtimeOperationStatus},
    {"cancelRuntimeOperation:withReply:", cancelRuntimeOperation},
    {"rollbackRuntimeApplication:withReply:", rollbackRuntimeApplication},
    {"linkRuntimePublication:withReply:", linkRuntimePublication},
    {"unlinkRuntimePublication:withReply:", unlinkRuntimePublication},
    {"runtimeSecurityReport:withReply:", runtimeSecurityReport},
    {"runtimeDatastoreStatus:withReply:", runtimeDatastoreStatus},
    {"createRuntimeBackup:withReply:", createRuntimeBackup},
    {"restoreRuntimeBackup:withReply:", restoreRuntimeBackup},
    {"listRuntimeDatabasesV2:withReply:", listRuntimeDatabasesV2},
    {"runtimeDatabaseStatusV2:withReply:", runtimeDatabaseStatusV2},
    {"reserveRuntimeApplicationV2:withReply:", reserveRuntimeApplicationV2},
    {"stageRuntimeDatabaseCredentialV2:credential:withReply:", stageRuntimeDatabaseCredentialV2},
    {"revealRuntimeDatabaseBindingV2:output:withReply:", revealRuntimeDatabaseBindingV2},
    {"revealRuntimeDatabaseTemporaryConnectionV2:output:withReply:", revealRuntimeDatabaseTemporaryConnectionV2},
    {"runtimeBackupRecoveryStatusV2:withReply:", runtimeBackupRecoveryStatusV2},
    {"ensureRuntimeBackupRecoveryKeyV2:withReply:", ensureRuntimeBackupRecoveryKeyV2},
    {"revealRuntimeBackupRecoveryCodeV2:output:withReply:", revealRuntimeBackupRecoveryCodeV2},
    {"confirmRuntimeBackupRecoveryCodeV2:confirmation:withReply:", confirmRuntimeBackupRecoveryCodeV2},
    {"importRuntimeBackupRecoveryCodeV2:recoveryCode:withReply:", importRuntimeBackupRecoveryCodeV2},
    {"registerRuntimeBackupRecoveryKeyV2:withReply:", registerRuntimeBackupRecoveryKeyV2},
    {"reconcileRuntimeDatabaseOperationsV2:withReply:", reconcileRuntimeDatabaseOperationsV2},
    {"performRuntimeDatabaseOperationV2:credential:withReply:", performRuntimeDatabaseOperationV2},
    {"runtimeDatabaseOperationStatusV2:withReply:", runtimeDatabaseOperationStatusV2},
    {"runtimeDatabaseBackupScheduleV2:withReply:", runtimeDatabaseBackupScheduleV2},
    {"openRuntimeDatabaseStudioSessionV1:credential:withReply:", openRuntimeDatabaseStudioSessionV1},
    {"renewRuntimeDatabaseStudioSessionV1:withReply:", renewRuntimeDatabaseStudioSessionV1},
    {"unlockRuntimeDatabaseStudioSessionV1:withReply:", unlockRuntimeDatabaseStudioSessionV1},
    {"closeRuntimeDatabaseStudioSessionV1:withReply:", closeRuntimeDatabaseStudioSessionV1},
    {"runtimeDatabaseStudioSchemaV1:output:withReply:", runtimeDatabaseStudioSchemaV1},
    {"fetchRuntimeDatabaseStudioTableV1:output:withReply:", fetchRuntimeDatabaseStudioTableV1},
    {"applyRuntimeDatabaseStudioMutationsV1:output:withReply:", applyRuntimeDatabaseStudioMutationsV1},
    {"previewRuntimeDatabaseStudioSchemaChangeV1:withReply:", previewRuntimeDatabaseStudioSchemaChangeV1},
    {"applyRuntimeDatabaseStudioSchemaChangeV1:output:withReply:", applyRuntimeDatabaseStudioSchemaChangeV1},
    {"executeRuntimeDatabaseStudioSQLV1:input:output:withReply:", executeRuntimeDatabaseStudioSQLV1},
    {"importRuntimeDatabaseStudioDataV1:input:output:withReply:", importRuntimeDatabaseStudioDataV1},
    {"exportRuntimeDatabaseStudioDataV1:input:output:withReply:", exportRuntimeDatabaseStudioDataV1},
    {"cancelRuntimeDatabaseStudioOperationV1:withReply:", cancelRuntimeDatabaseStudioOperationV1},
    {"recoverRuntimeDatabaseStudioOperationsV1:withReply:", recoverRuntimeDatabaseStudioOperationsV1},
    {"stopRuntimeDeployment:withReply:", stopRuntimeDeployment},
    {"listRuntimeDeployments:withReply:", listRuntimeDeployments},
    {"startRuntimeDeployment:withReply:", startRuntimeDeployment},
    {"deleteRuntimeDeployment:withReply:", deleteRuntimeDeployment},
    {"deleteRuntimeApplicationV2:withReply:", deleteRuntimeApplicationV2},
    {"updateRuntimeDeploymentResources:withReply:", updateRuntimeDeploymentResources},
    {"runtimeDeploymentLogs:withReply:", runtimeDeploymentLogs},
    {"runtimeDeploymentMetrics:withReply:", runtimeDeploymentMetrics},
    {"proposeRuntimeCLIProjectBinding:withReply:", proposeRuntimeCLIProjectBinding},
    {"resolveRuntimeCLIProjectBinding:withReply:", resolveRuntimeCLIProjectBinding},
    {"bindRuntimeCLIProject:withReply:", bindRuntimeCLIProject},
    {"removeRuntimeCLIProjectBinding:withReply:", removeRuntimeCLIProjectBinding},
    {"activateAgentOwnedDatabaseReconfigurationV2:withReply:", activateAgentOwnedDatabaseReconfigurationV2},
    {"runRuntimeTaskV1:withReply:", runRuntimeTaskV1},
    {"runtimeEnvironmentV1:withReply:", runtimeEnvironmentV1},
    {"mutateRuntimeEnvironmentV1:value:withReply:", mutateRuntimeEnvironmentV1},
    {"resumeRuntimeCLIProjectDeploymentV1:directory:withReply:", resumeRuntimeCLIProjectDeploymentV1},
    {"resumeRuntimeCLIProjectDeploymentV2:directory:buildSecrets:runtimeSecrets:withReply:", resumeRuntimeCLIProjectDeploymentV2},
    {"reuseRuntimeCLIProjectSecretReferencesV1:buildSecrets:runtimeSecrets:withReply:", reuseRuntimeCLIProjectSecretReferencesV1},
    {"listRuntimeOperations:withReply:", listRuntimeOperations},
};

}  // namespace

// Finds the maker for a selector and calls it with the owners. The capabilities selector is
// handled ahead of the table because its maker returns a complete bound operation, handler and
// at-once check together, whereas the table's makers return a handler alone.
RuntimeAgentBoundOperation operationBinding(Owners owners, std::string_view selector) {
  // The only one that may answer at once: every other handler reads files, waits for a
  // subsystem or talks to the engine.
  if (selector == "runtimeDeploymentCapabilities:withReply:") {
    return runtimeDeploymentCapabilities(std::move(owners));
  }
  // A linear search that stops at the first match, so a second row with the same selector would
  // never be reached.
  for (const Binding& binding : kBindings) {
    // Moving the owners inside a loop is sound only because the function returns in the same
    // statement. Only the handler is filled in; the operation gets no at-once check and takes the
    // ordinary path.
    if (binding.selector == selector) return {binding.make(std::move(owners))};
  }
  // An unknown selector is not an error here: the result is an operation with nothing bound, and
  // telling it apart is left to the caller.
  return {};
}

// Keeps the handler and drops the rest of the binding. That matters for the capabilities selector
// alone, whose at-once check is lost on this route; its handler then runs the gate and asks for
// the health itself. An unknown selector yields a default handler.
corvel::ipc::Handler operationHandler(Owners owners, std::string_view selector) {
  return operationBinding(std::move(owners), selector).handler;
}

// Returns a callable that remembers the last service it was called with. For service A and three
// selectors, the first call builds the owners and the next two reuse them. A call with service B
// builds a new set, and handlers already made for A keep theirs through their own shared pointers.
RuntimeAgentOperationBinder runtimeAgentOperationBinder() {
  struct Made {
    // Used only to compare addresses and never dereferenced here. Null at first, so the first call
    // always builds the owners.
    const RuntimeAgentService* service = nullptr;
    Owners owners;
  };
  // Registration runs on the main thread before the listeners start; both listeners share one
  // set of owners.
  auto made = std::make_shared<Made>();
  // The shared pointer is captured by value, so copies of this callable use one remembered state.
  // Nothing locks that state, so calls must not overlap, which registration on a single thread
  // ensures.
  return [made](RuntimeAgentService& service, std::string_view selector) {
    if (made->service != &service) {
      // The owners are replaced before the service is remembered. If building them throws, the old
      // address stays in place and the next call for this service tries again instead of using
      // owners that belong to another one.
      made->owners =
          std::make_shared<const RuntimeAgentHandlerOwners>(RuntimeAgentHandlerOwners::of(service));
      made->service = &service;
    }
    // The owners are passed as a copy of the shared pointer, not moved, because the next selector
    // of the same service needs them too.
    return operationBinding(made->owners, selector);
  };
}

}  // namespace tavrin::handlers
