// The agent's one service object. It owns every subsystem, each held as built or as the error
// that stopped it, all constructed once in a fixed order. It also owns the termination flag that
// the request gate and the termination path share, the launch-recovery routine and the CLI
// invocation gate.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/service/database_maintenance.h"
#include "agent/service/keychain_names.h"
#include "agent/service/launch_readiness.h"
#include "agent/service/request_admission.h"
#include "shared/agent/cli_authorization.h"
#include "shared/agent/deployment_capabilities.h"
#include "shared/agent/hosting_profile.h"
#include "shared/foundation/error.h"

namespace spdlog {
class logger;
}

namespace tavrin {

// The agent's subsystems. Each comes from a subsystem of its own; one that this build does not
// have yet is held as a failure, so only its name is needed here.
class RuntimeHostingProfileRegistry;
class DockerRuntimeController;
class AgentOwnedGatewaySupervisor;
class RuntimeAgentHostingCoordinator;
class RuntimeStateJournal;
class JournalRuntimePlanGatewayAdapter;
class RuntimePlanExecutor;
class RuntimeActiveArtifactRedeployer;
class RuntimeDatabaseOperationExecutorV2;
class RuntimeDatabasePlanExecutorV2;
class RuntimePreparedArtifactServiceV2;
class RuntimePlanV2WithoutDatabasesDeployer;
class DockerRuntimePlanDatastoreAdapter;
class JournalRuntimeDatabaseBackupCoordinationV2;
class RuntimeDatabaseBackupSubsystemV2;
class RuntimeDatabaseDesiredStateRecoveryV2;
class JournalRuntimeDatabaseApplicationDeletionFencerV2;
class RuntimeDatabaseStudioServiceV1;
class RuntimeDeviceSessionManager;
class RuntimeApplicationSecretStore;
class RuntimeCLIProjectBindingRegistry;
class RuntimeCLIAuthorizationManager;
struct RuntimeHostingProfileContext;
class RuntimeCLIExecutableInstaller;
class RuntimeDatabaseCredentialStoreV2;
class RuntimeBackupRecoveryXPCServiceV2;
class RuntimeAgentSharedParts;

/// What the CLI invocation gate needs of the command-line tool's installer.
class RuntimeCLIInstallationChecking {
 public:
  virtual ~RuntimeCLIInstallationChecking() = default;
  /// Throws unless the user's tool link points at the tool shipped in the same bundle as
  /// `runtimeAgentExecutable`. Reads the file system.
  virtual void requireCurrentInstallation(
      const std::filesystem::path& runtimeAgentExecutable) const = 0;
};

/// What the CLI invocation gate and the access-token operation need of the CLI authorisation.
class RuntimeCLIAccessTokenIssuing {
 public:
  virtual ~RuntimeCLIAccessTokenIssuing() = default;
  /// A fresh token; throws when command-line access is off, locked, or the backend refuses.
  /// Blocks on one exchange with the backend. Called from many request threads at once.
  virtual corvel::RuntimeCLIAccessToken accessToken() = 0;
};

/// A subsystem as construction left it: the object, or the error that stopped it. Set once and
/// never changed; a failure is passed on to every subsystem built on it as the very same error.
template <class T>
class Result {
 public:
  static Result success(std::shared_ptr<T> value) {
    assert(value != nullptr);
    Result made;
    made.value_ = std::move(value);
    return made;
  }
  static Result failure(std::exception_ptr error) {
    assert(error != nullptr);
    Result made;
    made.error_ = std::move(error);
    return made;
  }

  bool succeeded() const { return value_ != nullptr; }
  /// The object; throws the stored error, unchanged, when construction failed.
  const std::shared_ptr<T>& value() const {
    if (error_) std::rethrow_exception(error_);
    return value_;
  }
  /// Null when construction succeeded.
  const std::exception_ptr& error() const { return error_; }

 private:
  // Only while the service assigns its fields in construction order.
  friend class RuntimeAgentService;
  Result() = default;

  std::shared_ptr<T> value_;
  std::exception_ptr error_;
};

/// The error of the first failed input, in the order given; null when all were built.
template <class... Inputs>
std::exception_ptr firstFailure(const Inputs&... inputs) {
  std::exception_ptr failure;
  ((failure = failure ? failure : inputs.error()), ...);
  return failure;
}

/// The description of a held error, as the deployment capabilities list it.
std::string describeError(const std::exception_ptr& error);

/// The subsystems that requests need, for handlers that look one up by name.
enum class RuntimeAgentSubsystem {
  hostingProfileRegistry,
  controller,
  gatewaySupervisor,
  hostingCoordinator,
  journal,
  gatewayAdapter,
  executor,
  databaseExecutor,
  databasePlanExecutor,
  preparedArtifactService,
  databaseRuntime,
  databaseBackupCoordination,
  databaseBackupSubsystem,
  databaseDesiredStateRecovery,
  databaseApplicationDeletionFencer,
  databaseStudioService,
  sessionManager,
  applicationSecretStore,
  cliAuthorizationManager,
  cliExecutableInstaller,
  cliProjectBindingRegistry,
  databaseCredentialStore,
  backupRecoveryService,
};

/// The stages of launch recovery. The service fills them from its subsystems; an empty function
/// is a subsystem that failed to build, and its stage is skipped. Every function may throw; what
/// it throws is dropped.
struct RuntimeAgentLaunchRecoveryStages {
  using Phase = corvel::RuntimeHostingProfileTransitionPhase;

  /// Reads the registry document (under the registry's lock) and returns the phase of the
  /// account switch it records, if any. Empty when the registry failed to build.
  std::function<std::optional<Phase>()> loadTransitionPhase;
  /// True when the active profile waits to be resumed after an account switch.
  std::function<bool()> activeProfileRequiresResume;
  /// Carries an interrupted account switch on from its checkpoint.
  std::function<void()> resumePendingHostingProfileSwitch;

  std::function<void()> applicationOperations;
  std::function<void()> sqliteWriter;
  std::function<void()> databaseStudio;
  std::function<void()> databaseOperations;
  std::function<void()> hosting;
  /// Always called once the hosting stage has run.
  std::function<void()> startDatabaseMaintenanceLoop;
};

/// What the service core itself calls on its subsystems: launch recovery, the maintenance loop,
/// the executor performer and termination. The factory that builds a subsystem sets its calls;
/// they stay empty while the subsystem is a held failure. Each call may throw and may block.
struct RuntimeAgentSubsystemCalls {
  using Phase = corvel::RuntimeHostingProfileTransitionPhase;

  // Hosting-profile registry: the phase of the account switch its document records, read under
  // the registry's lock, and whether the active profile waits to be resumed.
  std::function<std::optional<Phase>()> recordedTransitionPhase;
  std::function<bool()> activeProfileRequiresResume;
  // The hosting-profile operations: carry an interrupted account switch on.
  std::function<void()> resumePendingHostingProfileSwitch;
  // Plan executor: settle the operations an earlier process left unfinished.
  std::function<void()> reconcileAfterRestart;
  // Backup coordination: recover the SQLite writers quiesced for a backup.
  std::function<void()> recoverInterruptedSQLiteWriterQuiescences;
  // Studio service: recover the sessions left open.
  std::function<void()> recoverStudioSessions;
  // Database operation executor.
  std::function<void(std::uint8_t limit)> reconcileExpiredTemporaryConnections;
  std::function<void(std::uint8_t limit)> reconcileDatabaseOperations;
  // Session manager.
  std::function<void(double minimumValidity)> ensureFreshSession;
  // Journal and backup subsystem: one scheduler tick per maintenance candidate (at most 1000).
  std::function<void()> tickBackupSchedules;
  // Hosting coordinator.
  std::function<void()> ensureStartupRecovery;
  std::function<void()> startAutomaticRecovery;
  std::function<void()> reconcileDisconnectedGateway;
  std::function<void()> shutdownForTermination;
};

/// Monotonic time in nanoseconds, the clock of the stage durations.
std::uint64_t uptimeNanoseconds();

/// Writes one line "stage=<stage> duration_ms=<ms>" to `logger`, measured from `startedAt`; a
/// clock reading below `startedAt` is logged as 0.
void logLaunchRecoveryDuration(spdlog::logger& logger, std::string_view stage,
                               std::uint64_t startedAt);

/// Launch recovery over `stages`: the profile stage, which may end recovery early, then the
/// later stages in their fixed order, each logged with its duration to `logger`; opens both
/// barriers of `readiness` on every path. Never throws. Blocks for as long as the stages take.
void runLaunchRecovery(const RuntimeAgentLaunchRecoveryStages& stages,
                       RuntimeAgentLaunchReadiness& readiness, spdlog::logger& logger);

/// The running agent executable, links resolved. Throws cliExecutableInstallFailed (1111) when
/// it cannot be found.
std::filesystem::path currentRuntimeAgentExecutablePath();

/// Steps 1-3 of the CLI invocation gate: the tool link must point at the tool shipped with this
/// agent. The first failure is thrown unchanged.
void requireCurrentCLIInstallation(const Result<RuntimeCLIInstallationChecking>& installer);

/// The CLI invocation gate: the installation check, then an access token must be issuable now
/// (the token itself is dropped). The first failure is thrown unchanged. Blocks on a backend
/// exchange.
void authorizeCLIInvocation(const Result<RuntimeCLIInstallationChecking>& installer,
                            const Result<RuntimeCLIAccessTokenIssuing>& authorizationManager);

/// What the agent finds outside itself. The defaults are the production ones; tests point them
/// elsewhere.
struct RuntimeAgentServiceSettings {
  /// The Docker client the agent trusts: it and every directory above it must be root's alone.
  std::filesystem::path dockerClientPath = "/usr/bin/docker";
};

/// Built once by the listener delegate on the main thread before either listener starts, and
/// kept for the life of the process. After construction only the termination flag and the
/// maintenance task change, under the termination lock; everything else is read-only, so any
/// thread may read it.
class RuntimeAgentService final : public RuntimeAgentTerminationState {
 public:
  /// Builds the whole object graph in its fixed order. Never throws: every failure is held.
  /// Reads the hosting-profile registry and opens the journal, both under the user's data
  /// directory, and looks for the Docker client; starts no work.
  explicit RuntimeAgentService(RuntimeAgentServiceSettings settings = {});
  ~RuntimeAgentService() override;
  RuntimeAgentService(const RuntimeAgentService&) = delete;
  RuntimeAgentService& operator=(const RuntimeAgentService&) = delete;

  /// The launch-recovery logger ("com.fennbrook.corvel.runtime-agent", "launch-recovery").
  static std::shared_ptr<spdlog::logger> launchRecoveryLogger();

  const Result<RuntimeHostingProfileRegistry>& hostingProfileRegistryResult() const {
    return hostingProfileRegistryResult_;
  }
  const Result<DockerRuntimeController>& controllerResult() const { return controllerResult_; }
  const Result<AgentOwnedGatewaySupervisor>& gatewaySupervisorResult() const {
    return gatewaySupervisorResult_;
  }
  const Result<JournalRuntimePlanGatewayAdapter>& gatewayAdapterResult() const {
    return gatewayAdapterResult_;
  }
  const Result<RuntimeDeviceSessionManager>& sessionManager() const { return sessionManager_; }
  const Result<RuntimeApplicationSecretStore>& applicationSecretStore() const {
    return applicationSecretStore_;
  }
  const Result<RuntimeAgentHostingCoordinator>& hostingCoordinatorResult() const {
    return hostingCoordinatorResult_;
  }
  const Result<RuntimeStateJournal>& journalResult() const { return journalResult_; }
  const Result<RuntimePlanExecutor>& executorResult() const { return executorResult_; }
  /// Configuration-only deployments without database attachments, over the executor.
  const Result<RuntimeActiveArtifactRedeployer>& activeArtifactRedeployerResult() const {
    return activeArtifactRedeployerResult_;
  }
  const Result<RuntimePreparedArtifactServiceV2>& preparedArtifactServiceResult() const {
    return preparedArtifactServiceResult_;
  }
  /// Second-generation plans without database attachments, through the plan executor, until
  /// database-aware deployments are built.
  const Result<RuntimePlanV2WithoutDatabasesDeployer>& planV2WithoutDatabasesResult() const {
    return planV2WithoutDatabasesResult_;
  }
  const Result<JournalRuntimeDatabaseBackupCoordinationV2>& databaseBackupCoordinationResult()
      const {
    return databaseBackupCoordinationResult_;
  }
  const Result<RuntimeDatabaseStudioServiceV1>& databaseStudioServiceResult() const {
    return databaseStudioServiceResult_;
  }
  const Result<JournalRuntimeDatabaseApplicationDeletionFencerV2>&
  databaseApplicationDeletionFencerResult() const {
    return databaseApplicationDeletionFencerResult_;
  }
  const Result<RuntimeBackupRecoveryXPCServiceV2>& backupRecoveryService() const {
    return backupRecoveryService_;
  }
  const Result<RuntimeCLIAccessTokenIssuing>& cliAuthorizationManager() const {
    return cliAuthorizationManager_;
  }
  const Result<RuntimeCLIInstallationChecking>& cliExecutableInstaller() const {
    return cliExecutableInstaller_;
  }
  /// The objects behind the two above, and the bindings of the profile active at start.
  const Result<RuntimeCLIAuthorizationManager>& cliAuthorizationManagerResult() const {
    return cliAuthorizationManagerResult_;
  }
  const Result<RuntimeCLIExecutableInstaller>& cliExecutableInstallerResult() const {
    return cliExecutableInstallerResult_;
  }
  const Result<RuntimeCLIProjectBindingRegistry>& cliProjectBindingRegistryResult() const {
    return cliProjectBindingRegistryResult_;
  }
  const std::optional<std::string>& loadedHostingProfileId() const {
    return loadedHostingProfileId_;
  }
  RuntimeAgentLaunchReadiness& launchReadiness() { return launchReadiness_; }
  const RuntimeAgentRequestGate& requestGate() const { return *requestGate_; }
  /// The keychain names of the profile that was active at start.
  const RuntimeAgentKeychainNames& keychainNames() const { return keychainNames_; }

  /// The error that stopped `subsystem`'s construction; null when it was built.
  const std::exception_ptr& constructionError(RuntimeAgentSubsystem subsystem) const;

  /// What the deployment capabilities report: each failed subsystem with its error, and for
  /// Docker the controller's construction error or else the outcome of a foundation check of the
  /// engine (one check is shared by the calls that arrive while it runs and by those of the
  /// next second). Blocks on that check.
  corvel::RuntimeDeploymentServiceHealth deploymentServiceHealth() const;
  /// The same without waiting and without running the check: from the run that
  /// deploymentServiceHealth() would share now, or with `lastKnown` from the last run that
  /// finished however old it is; nothing when there is no such run. Never blocks on the check.
  std::optional<corvel::RuntimeDeploymentServiceHealth> deploymentServiceHealthAtHand(
      bool lastKnown = false) const;

  /// The Docker foundation check as deploymentServiceHealth() shares it: the engine version, or
  /// the check's failure (the controller's construction error when there is no controller).
  std::string validatedDockerFoundation() const;

  /// The request gate (shutting down, launch readiness, hosting profile). Blocks on a barrier.
  void ensureAcceptingRequests(bool allowParkedProfile,
                               RuntimeAgentLaunchReadinessRequirement readiness) const {
    requestGate_->ensureAcceptingRequests(allowParkedProfile, readiness);
  }

  /// The CLI invocation gate over this service's installer and CLI authorisation.
  void authorizeCLIInvocation() const {
    tavrin::authorizeCLIInvocation(cliExecutableInstaller_, cliAuthorizationManager_);
  }
  void requireCurrentCLIInstallation() const {
    tavrin::requireCurrentCLIInstallation(cliExecutableInstaller_);
  }

  /// What the executor's requests wait for before their envelope is read: returns once the
  /// hosting coordinator's start-up recovery has completed; throws its failure, or the
  /// coordinator's construction error. Blocks.
  void ensureHostingStartupRecovery() const;

  /// One scheduler tick per backup schedule the journal names. Throws the journal's or the
  /// backup subsystem's construction error, the journal's read error or the first failed tick.
  void reconcileDatabaseBackupSchedules() const;

  /// The maintenance steps over this service's subsystems.
  RuntimeAgentDatabaseMaintenanceSteps databaseMaintenanceSteps() const;

  bool terminationRequested() const override;
  /// Sets the termination flag; true only for the call that set it.
  bool requestTermination();

  /// Opens both launch barriers, cancels the maintenance loop and stops the hosting
  /// coordinator (its error is dropped). Never throws. Called once, by the termination path;
  /// returns once the maintenance loop has ended.
  void shutdownForTermination();

  /// Launch recovery over this service's subsystems. Called once, on a thread of its own.
  void recoverAfterLaunch();
  RuntimeAgentLaunchRecoveryStages launchRecoveryStages();

  /// Test hook: `adjust` edits the stages that recoverAfterLaunch() runs (to hold one, make one
  /// fail, or let the profile stage pass). Before recoverAfterLaunch() only.
  void adjustLaunchRecoveryStagesForTest(
      std::function<void(RuntimeAgentLaunchRecoveryStages&)> adjust);

  /// Replaces the maintenance loop's task with a new one; the previous one is cancelled and
  /// joined outside the lock (a round in progress runs to its end first).
  void startDatabaseMaintenanceLoop();
  /// Takes the loop's task out, cancels it and joins it (parking a hosting profile).
  void cancelDatabaseMaintenanceLoop();

 private:
  // Construction steps (agent_composition.cpp) that fill more than one field.
  void composeDeviceStores(const std::optional<std::string>& keychainNamespace);
  void composeCLIAccess(const std::optional<RuntimeHostingProfileContext>& context);
  void composeRuntime(const RuntimeAgentServiceSettings& settings);
  template <class ControlPlane>
  void composeHostingCoordinator(const Result<ControlPlane>& controlPlane);
  // The health around the Docker part, whose failure text is `dockerFailure`.
  corvel::RuntimeDeploymentServiceHealth healthWith(std::optional<std::string> dockerFailure) const;

  // What construction made that is no field of its own (the keychain, the session credential
  // store, the signing keyset loader) and the shared foundation check.
  std::shared_ptr<RuntimeAgentSharedParts> parts_;
  // Set by the factories of the subsystems that exist; empty for a held failure.
  RuntimeAgentSubsystemCalls calls_;
  RuntimeAgentKeychainNames keychainNames_;
  std::function<void(RuntimeAgentLaunchRecoveryStages&)> adjustLaunchRecoveryStages_;

  // Fields 0-15, in the order of their declaration in the system.
  Result<RuntimeHostingProfileRegistry> hostingProfileRegistryResult_;
  Result<DockerRuntimeController> controllerResult_;
  Result<AgentOwnedGatewaySupervisor> gatewaySupervisorResult_;
  Result<RuntimeAgentHostingCoordinator> hostingCoordinatorResult_;
  Result<RuntimeStateJournal> journalResult_;
  Result<JournalRuntimePlanGatewayAdapter> gatewayAdapterResult_;
  Result<RuntimePlanExecutor> executorResult_;
  Result<RuntimeActiveArtifactRedeployer> activeArtifactRedeployerResult_;
  Result<RuntimeDatabaseOperationExecutorV2> databaseExecutorResult_;
  Result<RuntimeDatabasePlanExecutorV2> databasePlanExecutorResult_;
  Result<RuntimePreparedArtifactServiceV2> preparedArtifactServiceResult_;
  Result<DockerRuntimePlanDatastoreAdapter> databaseRuntimeResult_;
  Result<JournalRuntimeDatabaseBackupCoordinationV2> databaseBackupCoordinationResult_;
  Result<RuntimeDatabaseBackupSubsystemV2> databaseBackupSubsystemResult_;
  Result<RuntimeDatabaseDesiredStateRecoveryV2> databaseDesiredStateRecoveryResult_;
  Result<JournalRuntimeDatabaseApplicationDeletionFencerV2>
      databaseApplicationDeletionFencerResult_;
  Result<RuntimeDatabaseStudioServiceV1> databaseStudioServiceResult_;
  // Not a field of the system: the stand-in for database-aware deployments of plans that
  // have no database attachment.
  Result<RuntimePlanV2WithoutDatabasesDeployer> planV2WithoutDatabasesResult_;
  std::optional<std::string> loadedHostingProfileId_;
  // The objects that cannot fail, once this build has them; held as failures until then.
  Result<RuntimeDeviceSessionManager> sessionManager_;
  Result<RuntimeApplicationSecretStore> applicationSecretStore_;
  Result<RuntimeCLIAccessTokenIssuing> cliAuthorizationManager_;
  Result<RuntimeCLIInstallationChecking> cliExecutableInstaller_;
  Result<RuntimeCLIProjectBindingRegistry> cliProjectBindingRegistryResult_;
  Result<RuntimeCLIAuthorizationManager> cliAuthorizationManagerResult_;
  Result<RuntimeCLIExecutableInstaller> cliExecutableInstallerResult_;
  Result<RuntimeDatabaseCredentialStoreV2> databaseCredentialStore_;
  Result<RuntimeBackupRecoveryXPCServiceV2> backupRecoveryService_;
  RuntimeAgentLaunchReadiness launchReadiness_;
  // Over the registry; null when the registry failed to build.
  std::unique_ptr<RuntimeHostingProfileAdmissionFacts> profileFacts_;
  std::optional<RuntimeAgentRequestGate> requestGate_;  // set first thing in construction

  mutable std::mutex terminationLock_;
  bool terminationRequested_ = false;  // Guarded by terminationLock_.
  // Declared last so that it is joined before anything it reads is destroyed.
  std::jthread databaseMaintenanceTask_;  // None when not joinable. Guarded by terminationLock_.
};

}  // namespace tavrin
