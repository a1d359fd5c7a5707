#include "agent/service/agent_service.h"

#include <spdlog/logger.h>

#include <system_error>
#include <vector>

#include "agent/docker/docker_foundation.h"
#include "agent/service/agent_composition.h"
#include "platform/log/log.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

constexpr std::string_view kAgentLogSubsystem = "com.fennbrook.corvel.runtime-agent";

// Background recovery drops what a stage throws: the next round or the user's next request
// meets the failure again.
void dropErrors(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    // Dropped on purpose: recovery goes on with its next stage.
  }
}

// The profile stage: true when the later stages may run, false to end recovery early.
bool profileStageAllowsRecovery(const RuntimeAgentLaunchRecoveryStages& stages) {
  using Phase = RuntimeAgentLaunchRecoveryStages::Phase;
  if (!stages.loadTransitionPhase) return false;  // the registry failed to build
  try {
    if (const std::optional<Phase> phase = stages.loadTransitionPhase()) {
      // An interrupted account switch: carry it on where that is safe, then end early always.
      // A checkpoint in phase idle or ready is invalid, and ends early as a failure does.
      if ((*phase == Phase::takingAppsOffline || *phase == Phase::securingLocalData) &&
          stages.resumePendingHostingProfileSwitch) {
        dropErrors(stages.resumePendingHostingProfileSwitch);
      }
      return false;
    }
    return !stages.activeProfileRequiresResume || !stages.activeProfileRequiresResume();
  } catch (...) {
    return false;  // an unreadable registry ends recovery early, silently
  }
}

}  // namespace

std::string describeError(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    // Falls through: an exception that is no std::exception has no description of its own.
  }
  return "An unknown error occurred.";
}

std::uint64_t uptimeNanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void logLaunchRecoveryDuration(spdlog::logger& logger, std::string_view stage,
                               std::uint64_t startedAt) {
  const std::uint64_t now = uptimeNanoseconds();
  const double milliseconds =
      now >= startedAt ? static_cast<double>(now - startedAt) / 1'000'000.0 : 0.0;
  logger.info("stage={} duration_ms={:f}", stage, milliseconds);
}

void runLaunchRecovery(const RuntimeAgentLaunchRecoveryStages& stages,
                       RuntimeAgentLaunchReadiness& readiness, spdlog::logger& logger) {
  const std::uint64_t startedAt = uptimeNanoseconds();
  if (!profileStageAllowsRecovery(stages)) {
    // Nothing is logged on this path; the resume of a parked profile starts the maintenance
    // loop later.
    readiness.profileBarrier().finish();
    readiness.runtimeBarrier().finish();
    return;
  }
  logLaunchRecoveryDuration(logger, "profile_ready", startedAt);
  readiness.markProfileReady();

  const std::pair<std::string_view, const std::function<void()>*> laterStages[] = {
      {"application_operations", &stages.applicationOperations},
      {"sqlite_writer", &stages.sqliteWriter},
      {"database_studio", &stages.databaseStudio},
      {"database_operations", &stages.databaseOperations},
      {"hosting", &stages.hosting},
  };
  for (const auto& [stage, work] : laterStages) {
    const std::uint64_t stageStartedAt = uptimeNanoseconds();
    if (*work) dropErrors(*work);
    logLaunchRecoveryDuration(logger, stage, stageStartedAt);
  }
  if (stages.startDatabaseMaintenanceLoop) stages.startDatabaseMaintenanceLoop();

  readiness.profileBarrier().finish();
  readiness.runtimeBarrier().finish();
  logLaunchRecoveryDuration(logger, "complete", startedAt);
}

std::filesystem::path currentRuntimeAgentExecutablePath() {
  std::error_code error;
  // A replaced executable reads as "<path> (deleted)" and does not resolve: that agent is stale.
  std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error || executable.empty()) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::cliExecutableInstallFailed,
                                      "Tavrin could not locate its signed runtime agent.");
  }
  return executable;
}

void requireCurrentCLIInstallation(const Result<RuntimeCLIInstallationChecking>& installer) {
  const std::shared_ptr<RuntimeCLIInstallationChecking>& checker = installer.value();
  checker->requireCurrentInstallation(currentRuntimeAgentExecutablePath());
}

void authorizeCLIInvocation(const Result<RuntimeCLIInstallationChecking>& installer,
                            const Result<RuntimeCLIAccessTokenIssuing>& authorizationManager) {
  requireCurrentCLIInstallation(installer);
  // Only proves that a token can be issued now; the token itself is dropped (and wiped).
  authorizationManager.value()->accessToken();
}

RuntimeAgentService::~RuntimeAgentService() = default;

std::shared_ptr<spdlog::logger> RuntimeAgentService::launchRecoveryLogger() {
  return corvel::log::logger(kAgentLogSubsystem, "launch-recovery");
}

const std::exception_ptr& RuntimeAgentService::constructionError(
    RuntimeAgentSubsystem subsystem) const {
  using enum RuntimeAgentSubsystem;
  switch (subsystem) {
    case hostingProfileRegistry:
      return hostingProfileRegistryResult_.error();
    case controller:
      return controllerResult_.error();
    case gatewaySupervisor:
      return gatewaySupervisorResult_.error();
    case hostingCoordinator:
      return hostingCoordinatorResult_.error();
    case journal:
      return journalResult_.error();
    case gatewayAdapter:
      return gatewayAdapterResult_.error();
    case executor:
      return executorResult_.error();
    case databaseExecutor:
      return databaseExecutorResult_.error();
    case databasePlanExecutor:
      return databasePlanExecutorResult_.error();
    case preparedArtifactService:
      return preparedArtifactServiceResult_.error();
    case databaseRuntime:
      return databaseRuntimeResult_.error();
    case databaseBackupCoordination:
      return databaseBackupCoordinationResult_.error();
    case databaseBackupSubsystem:
      return databaseBackupSubsystemResult_.error();
    case databaseDesiredStateRecovery:
      return databaseDesiredStateRecoveryResult_.error();
    case databaseApplicationDeletionFencer:
      return databaseApplicationDeletionFencerResult_.error();
    case databaseStudioService:
      return databaseStudioServiceResult_.error();
    case sessionManager:
      return sessionManager_.error();
    case applicationSecretStore:
      return applicationSecretStore_.error();
    case cliAuthorizationManager:
      return cliAuthorizationManager_.error();
    case cliExecutableInstaller:
      return cliExecutableInstaller_.error();
    case cliProjectBindingRegistry:
      return cliProjectBindingRegistryResult_.error();
    case databaseCredentialStore:
      return databaseCredentialStore_.error();
    case backupRecoveryService:
      return backupRecoveryService_.error();
  }
  assert(false && "every subsystem has a case");
  return hostingProfileRegistryResult_.error();
}

corvel::RuntimeDeploymentServiceHealth RuntimeAgentService::healthWith(
    std::optional<std::string> dockerFailure) const {
  RuntimeAgentHealthMemo& memo = parts_->health;
  // The subsystems and their errors are fixed once the service is built.
  std::call_once(memo.fixedOnce, [this, &memo] {
    auto failureOf = [](const auto& result) -> std::optional<std::string> {
      if (result.succeeded()) return std::nullopt;
      return describeError(result.error());
    };
    memo.fixed = {
        .journalFailure = failureOf(journalResult_),
        .planExecutorFailure = failureOf(executorResult_),
        .databasePlanExecutorFailure = failureOf(databasePlanExecutorResult_),
        .databaseOperationExecutorFailure = failureOf(databaseExecutorResult_),
        .databaseBackupFailure = failureOf(databaseBackupSubsystemResult_),
        .databaseDesiredStateRecoveryFailure = failureOf(databaseDesiredStateRecoveryResult_),
        .databaseStudioUp = databaseStudioServiceResult_.succeeded(),
    };
  });
  corvel::RuntimeDeploymentServiceHealth health = memo.fixed;
  health.dockerDesktopFailure = std::move(dockerFailure);
  return health;
}

corvel::RuntimeDeploymentServiceHealth RuntimeAgentService::deploymentServiceHealth() const {
  std::optional<std::string> dockerFailure;
  try {
    static_cast<void>(validatedDockerFoundation());
  } catch (...) {
    dockerFailure = describeError(std::current_exception());
  }
  return healthWith(std::move(dockerFailure));
}

std::optional<corvel::RuntimeDeploymentServiceHealth>
RuntimeAgentService::deploymentServiceHealthAtHand(bool lastKnown) const {
  // Without a controller there is no check: its construction error is the Docker part.
  if (controllerResult_.error()) return healthWith(describeError(controllerResult_.error()));
  const SharedCheck& check = parts_->dockerFoundation;
  const std::optional<SharedCheck::Finished> run =
      lastKnown ? check.lastFinished() : check.recent();
  if (!run) return std::nullopt;
  RuntimeAgentHealthMemo& memo = parts_->health;
  std::optional<std::string> dockerFailure;
  {
    std::lock_guard lock(memo.mutex);
    if (memo.dockerRun == run->number) return healthWith(memo.dockerFailure);
  }
  try {
    static_cast<void>(run->outcome.get());  // ready: it does not wait
  } catch (...) {
    dockerFailure = describeError(std::current_exception());
  }
  {
    std::lock_guard lock(memo.mutex);
    if (run->number > memo.dockerRun) {
      memo.dockerRun = run->number;
      memo.dockerFailure = dockerFailure;
    }
  }
  return healthWith(std::move(dockerFailure));
}

std::string RuntimeAgentService::validatedDockerFoundation() const {
  const std::shared_ptr<DockerRuntimeController>& controller = controllerResult_.value();
  return parts_->dockerFoundation.run(
      [&controller] { return controller->validatedDockerDesktopFoundation(); });
}

bool RuntimeAgentService::terminationRequested() const {
  std::lock_guard lock(terminationLock_);
  return terminationRequested_;
}

bool RuntimeAgentService::requestTermination() {
  std::lock_guard lock(terminationLock_);
  if (terminationRequested_) return false;
  terminationRequested_ = true;
  return true;
}

void RuntimeAgentService::shutdownForTermination() {
  // Requests still waiting for launch recovery are released, and the gate refuses them.
  launchReadiness_.profileBarrier().finish();
  launchReadiness_.runtimeBarrier().finish();

  std::jthread maintenance;
  {
    std::lock_guard lock(terminationLock_);
    maintenance.swap(databaseMaintenanceTask_);
  }
  maintenance.request_stop();  // does nothing when no loop was started

  // Stops the coordinator's recovery, terminates the gateway child and releases the power
  // assertion. A coordinator that failed to build has nothing to stop.
  if (hostingCoordinatorResult_.succeeded() && calls_.shutdownForTermination) {
    try {
      calls_.shutdownForTermination();
    } catch (...) {
      // Dropped: the agent stops regardless.
    }
  }
  // A round in progress runs to its end; the loop ends after it. Joined here, off the lock.
  if (maintenance.joinable()) maintenance.join();
}

RuntimeAgentLaunchRecoveryStages RuntimeAgentService::launchRecoveryStages() {
  // A stage whose subsystem failed to build stays empty and is skipped; without a registry
  // recovery ends early.
  RuntimeAgentLaunchRecoveryStages stages;
  stages.loadTransitionPhase = calls_.recordedTransitionPhase;
  stages.activeProfileRequiresResume = calls_.activeProfileRequiresResume;
  stages.resumePendingHostingProfileSwitch = calls_.resumePendingHostingProfileSwitch;
  stages.applicationOperations = calls_.reconcileAfterRestart;
  stages.sqliteWriter = calls_.recoverInterruptedSQLiteWriterQuiescences;
  stages.databaseStudio = calls_.recoverStudioSessions;
  if (const RuntimeAgentDatabaseMaintenanceSteps steps = databaseMaintenanceSteps();
      steps.databaseExecutorExists()) {
    stages.databaseOperations = [steps] { runDatabaseOperationsMaintenance(steps); };
  }
  stages.hosting = calls_.startAutomaticRecovery;
  stages.startDatabaseMaintenanceLoop = [this] { startDatabaseMaintenanceLoop(); };
  return stages;
}

void RuntimeAgentService::adjustLaunchRecoveryStagesForTest(
    std::function<void(RuntimeAgentLaunchRecoveryStages&)> adjust) {
  adjustLaunchRecoveryStages_ = std::move(adjust);
}

void RuntimeAgentService::recoverAfterLaunch() {
  RuntimeAgentLaunchRecoveryStages stages = launchRecoveryStages();
  if (adjustLaunchRecoveryStages_) adjustLaunchRecoveryStages_(stages);
  runLaunchRecovery(stages, launchReadiness_, *launchRecoveryLogger());
}

void RuntimeAgentService::ensureHostingStartupRecovery() const {
  static_cast<void>(hostingCoordinatorResult_.value());  // its construction error, unchanged
  calls_.ensureStartupRecovery();
}

void RuntimeAgentService::reconcileDatabaseBackupSchedules() const {
  if (auto failure = firstFailure(journalResult_, databaseBackupSubsystemResult_)) {
    std::rethrow_exception(failure);
  }
  calls_.tickBackupSchedules();
}

RuntimeAgentDatabaseMaintenanceSteps RuntimeAgentService::databaseMaintenanceSteps() const {
  RuntimeAgentDatabaseMaintenanceSteps steps;
  if (calls_.recordedTransitionPhase) {
    steps.accountSwitchInProgress = [phase = calls_.recordedTransitionPhase] {
      return phase().has_value();
    };
  }
  steps.reconcileDisconnectedGateway = calls_.reconcileDisconnectedGateway;
  steps.reconcileExpiredTemporaryConnections = calls_.reconcileExpiredTemporaryConnections;
  steps.reconcileDatabaseOperations = calls_.reconcileDatabaseOperations;
  steps.ensureFreshSession = calls_.ensureFreshSession;
  steps.reconcileDatabaseBackupSchedules = [this] { reconcileDatabaseBackupSchedules(); };
  return steps;
}

void RuntimeAgentService::startDatabaseMaintenanceLoop() {
  std::jthread task([steps = databaseMaintenanceSteps()](std::stop_token stop) {
    runDatabaseMaintenanceLoop(steps, std::move(stop));
  });
  {
    std::lock_guard lock(terminationLock_);
    task.swap(databaseMaintenanceTask_);
  }
  // `task` now holds the previous loop, if any: cancelled, and joined by its destructor here,
  // outside the lock.
}

void RuntimeAgentService::cancelDatabaseMaintenanceLoop() {
  std::jthread task;
  {
    std::lock_guard lock(terminationLock_);
    task.swap(databaseMaintenanceTask_);
  }
  // Cancelled and joined by its destructor, outside the lock.
}

}  // namespace tavrin
