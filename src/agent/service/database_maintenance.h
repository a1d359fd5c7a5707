// The database maintenance loop: every 60 seconds after the previous round ended, unless an
// account switch is in progress, the agent lets the hosting coordinator restart a disconnected
// gateway, closes expired temporary database connections, keeps the device session valid and
// then runs the backup schedules and the database operations the backend has queued. Launch
// recovery runs the database part of a round once as its "database_operations" stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <utility>

namespace tavrin {

inline constexpr std::chrono::seconds kDatabaseMaintenanceInterval{60};
inline constexpr std::uint8_t kExpiredTemporaryConnectionLimit = 100;
inline constexpr std::uint8_t kClaimedDatabaseOperationLimit = 10;
inline constexpr int kBackupScheduleCandidateLimit = 1000;
/// Seconds the device session must stay valid before backups and claimed operations run.
inline constexpr double kMaintenanceSessionMinimumValidity = 300.0;

/// The steps of a round, each over the subsystem that does it. An empty step is a subsystem that
/// failed to build. Every step may throw; what it throws is dropped (the next round, or the
/// user's next request, meets the failure again). Steps block for as long as their work takes.
struct RuntimeAgentDatabaseMaintenanceSteps {
  /// The registry document records an account switch; empty when the registry failed to build,
  /// and a throw counts as no switch.
  std::function<bool()> accountSwitchInProgress;
  /// The hosting coordinator's restart of a disconnected gateway.
  std::function<void()> reconcileDisconnectedGateway;
  /// The database operation executor's two steps; both empty when it failed to build, which
  /// ends the loop for good.
  std::function<void(std::uint8_t limit)> reconcileExpiredTemporaryConnections;
  std::function<void(std::uint8_t limit)> reconcileDatabaseOperations;
  /// Returns once a device session valid for `minimumValidity` more seconds is stored; throws
  /// otherwise. Empty counts as a failed refresh.
  std::function<void(double minimumValidity)> ensureFreshSession;
  /// One tick of each backup schedule (see reconcileDatabaseBackupSchedules below).
  std::function<void()> reconcileDatabaseBackupSchedules;

  bool databaseExecutorExists() const {
    return reconcileExpiredTemporaryConnections && reconcileDatabaseOperations;
  }
};

/// The database part of a round: expired temporary connections, then the session, and only with
/// a session that stays valid for 300 more seconds the backup schedules and at most 10 claimed
/// operations. Never throws. Call only when the database executor exists.
void runDatabaseOperationsMaintenance(const RuntimeAgentDatabaseMaintenanceSteps& steps);

/// One round: nothing while an account switch is in progress; otherwise the gateway, then the
/// database part. Never throws.
void runDatabaseMaintenanceRound(const RuntimeAgentDatabaseMaintenanceSteps& steps);

/// Waits `duration` unless `stop` is requested first; false when it was.
using MaintenanceSleep = std::function<bool(std::chrono::nanoseconds duration, std::stop_token)>;

/// The sleep that `stop` interrupts.
bool sleepUnlessStopped(std::chrono::nanoseconds duration, std::stop_token stop);

/// The loop: sleep 60 s, run a round, again, until `stop` is requested. Ends at its first
/// wake-up when the database executor does not exist. A stop request does not interrupt a round
/// in progress; the loop ends after it without sleeping again. Never throws.
void runDatabaseMaintenanceLoop(const RuntimeAgentDatabaseMaintenanceSteps& steps,
                                std::stop_token stop,
                                const MaintenanceSleep& sleep = sleepUnlessStopped);

/// The input of one schedule tick, made from a maintenance candidate with this Mac online.
template <class Snapshot, class Candidate>
Snapshot backupScheduleTickSnapshot(const Candidate& candidate) {
  return Snapshot{
      .scheduleId = candidate.scheduleId,
      .schedule = candidate.schedule,
      .databaseGeneration = candidate.databaseGeneration,
      .macOnline = true,
      .databaseReady = candidate.databaseReady,
      .activeDeployment = candidate.activeDeployment,
      .sqliteWriterTransition = candidate.sqliteWriterTransition,
      .backupOperationInFlight = candidate.backupOperationInFlight,
  };
}

/// Ticks the scheduler once for each candidate, in the journal's order (ascending database),
/// one after another. The first tick that throws stops the run and its error propagates; the
/// schedules after it wait for the next call. What a tick returns is not used.
template <class Snapshot, class Candidates, class Tick>
void tickBackupSchedules(const Candidates& candidates, Tick&& tick) {
  for (const auto& candidate : candidates) {
    static_cast<void>(tick(backupScheduleTickSnapshot<Snapshot>(candidate)));
  }
}

}  // namespace tavrin
