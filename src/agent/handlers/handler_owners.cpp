/*
 * Gathers the service's subsystems into the one object the handlers work on. A subsystem that
 * could not be built leaves its error in its slot, so assembling the object goes on and the
 * failure shows only in a call that needs that subsystem. Slots whose interface differs from the
 * built type go through an adapter, and those without an implementation here hold an error. The
 * object keeps a pointer and references to the service, so the service must outlive it and the
 * handlers using it.
 */
#include "agent/handlers/handler_owners.h"

#include "agent/handlers/cli_access_owners.h"

#include "agent/databases/application_deletion_fencer.h"
#include "agent/device/device_session_manager.h"
#include "agent/device/hosting_profile_registry.h"
#include "agent/docker/docker_foundation.h"
#include "agent/executor/active_artifact_redeployer.h"
#include "agent/executor/prepared_artifact_service.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_v2_without_databases.h"
#include "agent/hosting/gateway_supervisor.h"
#include "agent/hosting/hosting_coordinator.h"
#include "agent/journal/journal_open.h"

namespace tavrin {
namespace {

// A subsystem the service built, as the handlers call it through `adapt`; else its error.
template <class Interface, class Built, class Adapt>
Owner<Interface> adapted(const Result<Built>& built, Adapt adapt) {
  // The adapter runs only on success and may count on a built value. A failure passes the
  // service's own error on unchanged.
  if (!built.succeeded()) return Owner<Interface>(built.error());
  return Owner<Interface>(adapt(built.value()));
}

// A subsystem that this build reaches only through its interface: the service's error for it.
// Once the subsystem is built, its issue hands the handlers its implementation instead.
template <class Interface>
Owner<Interface> pending(const RuntimeAgentService& service, RuntimeAgentSubsystem subsystem,
                         std::string_view what) {
  // A null pointer means the service recorded no construction error, and then a general one takes
  // its place. Both branches store an error, so a pending slot never holds an implementation.
  const std::exception_ptr& error = service.constructionError(subsystem);
  return Owner<Interface>(error ? error : notProvidedToHandlers(what));
}

// Fits the journal's fencer to the interface the handlers call and forwards each deletion
// unchanged. It shares ownership, so the fencer lives at least as long as this object.
class DeletionFencerOwner final : public RuntimeApplicationDeletionFencing {
 public:
  explicit DeletionFencerOwner(
      std::shared_ptr<JournalRuntimeDatabaseApplicationDeletionFencerV2> fencer)
      : fencer_(std::move(fencer)) {}
  corvel::RuntimeApplicationDeletionResultV2 deleteApplicationV2(
      const corvel::RuntimeApplicationDeletionRequestV2& request) override {
    return fencer_->deleteApplicationV2(request);
  }

 private:
  std::shared_ptr<JournalRuntimeDatabaseApplicationDeletionFencerV2> fencer_;
};

}  // namespace

RuntimeAgentHandlerOwners RuntimeAgentHandlerOwners::of(RuntimeAgentService& service) {
  using Subsystem = RuntimeAgentSubsystem;
  RuntimeAgentHandlerOwners owners;
  // Points into the service and owns nothing; gate() dereferences it without a null check, so it
  // has to be set before a handler runs.
  owners.gate = &service.requestGate();
  owners.hostingProfileRegistry = service.hostingProfileRegistryResult();
  owners.controller = service.controllerResult();
  owners.gatewaySupervisor = service.gatewaySupervisorResult();
  owners.hostingCoordinator = service.hostingCoordinatorResult();
  owners.journal = service.journalResult();
  owners.executor = service.executorResult();
  owners.activeArtifactRedeployer = service.activeArtifactRedeployerResult();
  owners.preparedArtifactService = service.preparedArtifactServiceResult();
  owners.planV2WithoutDatabases = service.planV2WithoutDatabasesResult();
  owners.sessionManager = service.sessionManager();
  owners.applicationSecretStore = service.applicationSecretStore();

  // The last argument completes the fallback message, here "cannot provide database operations in
  // this build".
  owners.databaseExecutor = pending<RuntimeDatabaseOperationExecuting>(
      service, Subsystem::databaseExecutor, "database operations");
  // Environment changes need this slot only when the redeployer does not accept the request, so
  // they keep working for plans without attachments while it holds an error.
  owners.databasePlanExecutor = pending<RuntimeDatabasePlanDeploying>(
      service, Subsystem::databasePlanExecutor, "database-aware deployments");
  owners.databaseRuntime = pending<RuntimeManagedDatabaseStopping>(
      service, Subsystem::databaseRuntime, "the datastore runtime");
  owners.databaseBackupCoordination = pending<RuntimeDatabaseBackupCoordinating>(
      service, Subsystem::databaseBackupCoordination, "database backup coordination");
  // This and the next field are bare errors without an object to call; null means that none was
  // recorded.
  owners.databaseBackupSubsystemError = service.constructionError(Subsystem::databaseBackupSubsystem);
  owners.databaseDesiredStateRecoveryError =
      service.constructionError(Subsystem::databaseDesiredStateRecovery);
  owners.databaseApplicationDeletionFencer = adapted<RuntimeApplicationDeletionFencing>(
      service.databaseApplicationDeletionFencerResult(),
      [](std::shared_ptr<JournalRuntimeDatabaseApplicationDeletionFencerV2> fencer) {
        return std::make_shared<DeletionFencerOwner>(std::move(fencer));
      });
  owners.databaseStudioService = pending<RuntimeDatabaseStudioServing>(
      service, Subsystem::databaseStudioService, "the database studio");
  owners.cliProjectBindingRegistry = adapted<RuntimeCLIProjectBindingRegistering>(
      service.cliProjectBindingRegistryResult(), cliProjectBindingOwner);
  owners.cliAuthorizationManager = adapted<RuntimeCLIAuthorizationManaging>(
      service.cliAuthorizationManagerResult(), cliAuthorizationOwner);
  owners.cliExecutableInstaller = adapted<RuntimeCLIExecutableInstalling>(
      service.cliExecutableInstallerResult(), cliExecutableOwner);
  // Stored as functions and not called here, so no resumer or reuser is made while the owners are
  // assembled.
  owners.makeDeploymentResumer = makeCLIDeploymentResumer;
  owners.makeSecretReuser = makeCLISecretReuser;
  owners.databaseCredentialStore = pending<RuntimeDatabaseCredentialServing>(
      service, Subsystem::databaseCredentialStore, "database credentials");
  owners.backupRecoveryService = pending<RuntimeBackupRecoveryServing>(
      service, Subsystem::backupRecoveryService, "backup recovery");

  owners.loadedHostingProfileId = service.loadedHostingProfileId();
  // Asks the service at the time of the call, so a handler sees the current health and not the one
  // from construction.
  owners.deploymentServiceHealth = [&service] { return service.deploymentServiceHealth(); };
  owners.deploymentServiceHealthAtHand = [&service](bool lastKnown) {
    return service.deploymentServiceHealthAtHand(lastKnown);
  };
  // Starting and cancelling are passed on as functions, so handlers can control the loop without
  // seeing the service; assembling the owners does not start it.
  owners.startDatabaseMaintenanceLoop = [&service] { service.startDatabaseMaintenanceLoop(); };
  owners.cancelDatabaseMaintenanceLoop = [&service] { service.cancelDatabaseMaintenanceLoop(); };
  return owners;
}

}  // namespace tavrin
