#include "agent/service/database_maintenance.h"

#include <condition_variable>
#include <mutex>

namespace tavrin {
namespace {

// Background work drops what a step throws: the next round meets the failure again.
template <class Step, class... Arguments>
void runDroppingErrors(const Step& step, Arguments... arguments) {
  if (!step) return;
  try {
    step(arguments...);
  } catch (...) {
    // Dropped on purpose, without a log line.
  }
}

bool accountSwitchInProgress(const RuntimeAgentDatabaseMaintenanceSteps& steps) {
  if (!steps.accountSwitchInProgress) return false;
  try {
    return steps.accountSwitchInProgress();
  } catch (...) {
    return false;  // an unreadable registry document counts as no switch
  }
}

bool sessionStaysValid(const RuntimeAgentDatabaseMaintenanceSteps& steps) {
  if (!steps.ensureFreshSession) return false;
  try {
    steps.ensureFreshSession(kMaintenanceSessionMinimumValidity);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void runDatabaseOperationsMaintenance(const RuntimeAgentDatabaseMaintenanceSteps& steps) {
  runDroppingErrors(steps.reconcileExpiredTemporaryConnections, kExpiredTemporaryConnectionLimit);
  // Backups and claimed operations talk to the backend: only with a session that outlasts them.
  if (!sessionStaysValid(steps)) return;
  runDroppingErrors(steps.reconcileDatabaseBackupSchedules);
  runDroppingErrors(steps.reconcileDatabaseOperations, kClaimedDatabaseOperationLimit);
}

void runDatabaseMaintenanceRound(const RuntimeAgentDatabaseMaintenanceSteps& steps) {
  if (accountSwitchInProgress(steps)) return;
  runDroppingErrors(steps.reconcileDisconnectedGateway);
  runDatabaseOperationsMaintenance(steps);
}

bool sleepUnlessStopped(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  // Nothing else notifies: only the stop request ends the wait early.
  static_cast<void>(wakeUp.wait_for(lock, stop, duration, [] { return false; }));
  return !stop.stop_requested();
}

void runDatabaseMaintenanceLoop(const RuntimeAgentDatabaseMaintenanceSteps& steps,
                                std::stop_token stop, const MaintenanceSleep& sleep) {
  while (!stop.stop_requested()) {
    if (!sleep(kDatabaseMaintenanceInterval, stop) || stop.stop_requested()) return;
    if (!steps.databaseExecutorExists()) return;  // for good: nothing restarts it by itself
    runDatabaseMaintenanceRound(steps);
  }
}

}  // namespace tavrin
