// The one owner of the agent's hosting lifecycle (Server Mode): after every launch it brings
// hosting back to where it was (database prerequisites, the applications that ran, the
// idle-sleep assertion when anything is hosted, then the gateway), retries what failed while
// hosting is wanted, and turns Server Mode on and off, parks and resumes it around an account
// switch, and shuts it down. It does no Docker, gateway or backend work itself: it sequences
// its collaborators and the operations the service object hands it.
//
// Threads: any thread may call. State lives under `mutex_`, held only to read or change it and
// never across a collaborator call, an injected operation, a sleep or the wait for a task; after
// each such call the state is read again (the currency check). The start-up recovery and the
// automatic recovery loop run on threads the coordinator owns; its destructor cancels and joins
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/docker/docker_hosting_recovery.h"
#include "agent/hosting/gateway_supervisor.h"
#include "platform/power/idle_sleep_assertion.h"
#include "shared/agent/server_mode.h"

namespace tavrin {

class DockerRuntimeController;

/// What the coordinator needs of the Docker runtime. Each call may block on the engine.
class RuntimeHostingControlling {
 public:
  virtual ~RuntimeHostingControlling() = default;
  /// Restores every application recorded as running; the resulting state.
  virtual RuntimeServerModeState recoverHostingStateAfterAgentLaunch() = 0;
  virtual RuntimeServerModeState serverModeState() = 0;
  /// Checks that the engine answers and records hosting as wanted.
  virtual RuntimeServerModeState activateServerMode() = 0;
  /// Stops every owned application; with `preserveDesiredState` they stay wanted.
  virtual RuntimeServerModeState stopHosting(RuntimeHostingStopReason reason,
                                             bool preserveDesiredState) = 0;
};

/// The Docker runtime controller seen as the coordinator's runtime. Borrows the controller,
/// which must outlive it.
class DockerRuntimeHostingController final : public RuntimeHostingControlling {
 public:
  explicit DockerRuntimeHostingController(DockerRuntimeController& controller)
      : controller_(controller) {}

  RuntimeServerModeState recoverHostingStateAfterAgentLaunch() override;
  RuntimeServerModeState serverModeState() override;
  /// The engine's version first (its error ends the call, runtimeLaunchUnavailable for an
  /// engine that is not running); then hosting is wanted as of now.
  RuntimeServerModeState activateServerMode() override;
  RuntimeServerModeState stopHosting(RuntimeHostingStopReason reason,
                                     bool preserveDesiredState) override;

 private:
  DockerRuntimeController& controller_;
};

/// The idle-sleep assertion as the coordinator uses it.
class IdleSleepPowerAssertionManaging {
 public:
  virtual ~IdleSleepPowerAssertionManaging() = default;
  virtual bool isHeld() const = 0;
  /// Makes sure it is held; powerAssertionFailed (1901) when it cannot be, and then nothing is.
  virtual void acquire() = 0;
  /// Makes sure it is not held; never fails.
  virtual void release() = 0;
};

/// Holds at most one assertion ("Tavrin Server Mode is actively hosting local applications."),
/// released at the latest when the controller dies. Safe from any thread.
class IdleSleepPowerAssertionController final : public IdleSleepPowerAssertionManaging {
 public:
  explicit IdleSleepPowerAssertionController(corvel::power::IdleSleepAssertionOptions options = {})
      : assertion_(std::move(options)) {}

  bool isHeld() const override { return assertion_.isHeld(); }
  void acquire() override { assertion_.acquire(); }
  void release() override { assertion_.release(); }

 private:
  corvel::power::IdleSleepAssertion assertion_;
};

/// The applications that did not come back after a resume.
namespace RuntimeHostingProfileResumeOutcomePolicy {
/// The identifiers in `expected` and not in `running`, each once, ascending.
std::vector<std::string> failedRuntimeApplicationIds(const std::vector<std::string>& expected,
                                                     const std::vector<std::string>& running);
}  // namespace RuntimeHostingProfileResumeOutcomePolicy

class BackgroundTask;

class RuntimeAgentHostingCoordinator {
 public:
  /// An injected step; throws CancellationError when `stop` ends it early.
  using Operation = std::function<void(std::stop_token)>;
  using Requirement = std::function<bool()>;
  using RecoverySleep = std::function<void(double seconds, std::stop_token)>;

  /// Waits between retries of the automatic recovery, indexed by retry and capped at the last.
  static constexpr double kRetryDelays[] = {1, 2, 5, 10, 30, 60};

  RuntimeAgentHostingCoordinator(std::shared_ptr<RuntimeHostingControlling> runtime,
                                 std::shared_ptr<RuntimeGatewayStopping> gateway,
                                 std::shared_ptr<IdleSleepPowerAssertionManaging> powerAssertion,
                                 Operation sessionRefresh, Operation runtimePrerequisiteRecovery,
                                 Requirement gatewayRecoveryRequired, Operation gatewayRecovery,
                                 RecoverySleep recoverySleep = defaultRecoverySleep);
  /// Cancels the recoveries and waits for their threads.
  ~RuntimeAgentHostingCoordinator();
  RuntimeAgentHostingCoordinator(const RuntimeAgentHostingCoordinator&) = delete;
  RuntimeAgentHostingCoordinator& operator=(const RuntimeAgentHostingCoordinator&) = delete;

  /// Sleeps `seconds` (0 to 60); invalidState (1004) "Tavrin refused an invalid hosting
  /// recovery delay." outside that range, CancellationError when stopped.
  static void defaultRecoverySleep(double seconds, std::stop_token stop);

  /// Starts the automatic recovery loop on its own thread unless one runs or shutdown began.
  void startAutomaticRecovery();
  /// Returns once no automatic recovery loop runs. Never fails.
  void waitForAutomaticRecovery();

  /// Returns once the start-up recovery has succeeded: starts it, or joins the running one.
  /// Throws its error; CancellationError when it was superseded or cancelled; invalidState
  /// (1004) "The Tavrin runtime agent is shutting down." after shutdown. Blocks.
  void ensureStartupRecovery(std::stop_token stop = {});
  /// Reconciles the gateway when any binding should be served.
  void reconcileCorvelLinkGateway(std::stop_token stop = {});
  /// The maintenance round's step: reconciles only when hosting is wanted, bindings are
  /// desired and the edge has not acknowledged the tunnel.
  void reconcileDisconnectedGateway(std::stop_token stop = {});

  corvel::RuntimeServerModeStatus status(std::stop_token stop = {});
  corvel::RuntimeServerModeStatus setEnabled(bool enabled, std::stop_token stop = {});
  corvel::RuntimeServerModeStatus parkForAccountSwitch();
  corvel::RuntimeServerModeStatus resumeAfterAccountSwitch(std::stop_token stop = {});
  /// Takes the assertion before an explicit start; its failure means no start.
  void prepareForExplicitApplicationStart();
  corvel::RuntimeServerModeStatus completeExplicitApplicationLifecycleChange();
  /// Only the first call acts: refuses everything after it, cancels the recoveries, stops the
  /// gateway and releases the assertion. The applications keep running. Never throws.
  void shutdownForTermination();

  /// What the status reports from a runtime state and the assertion.
  corvel::RuntimeServerModeStatus makeStatus(const RuntimeServerModeState& state) const;

  /// The pending flags, for the service's diagnostics and tests.
  bool gatewayRecoveryPending() const;
  bool runtimePrerequisiteRecoveryPending() const;
  /// Callers waiting for the running start-up recovery.
  std::size_t startupRecoveryWaiters() const;

 private:
  struct StartupRecoveryTask {
    std::string epoch;
    std::shared_ptr<BackgroundTask> task;
  };
  struct AutomaticRecoveryTask {
    std::uint64_t generation = 0;
    std::shared_ptr<BackgroundTask> task;
  };

  void startupRecoveryBody(const std::string& epoch, std::stop_token stop);
  void runAutomaticRecovery(std::uint64_t generation, std::stop_token stop);
  void retryPartialRuntimeRecoveryIfNeeded();
  void acquirePowerAssertion(const std::string& epoch, std::stop_token stop);
  /// Stops the gateway and hosting (keeping the wanted state) at once, then releases the
  /// assertion; for a power assertion that could not be taken.
  void stopAfterPowerFailure();
  void cancelStartupRecovery();
  void stoppingPreamble();
  corvel::RuntimeServerModeStatus stopHosting(RuntimeHostingStopReason reason,
                                              bool preserveDesiredState);

  /// CancellationError when `stop` was requested, the epoch changed or shutdown began.
  void checkCurrent(const std::string& epoch, std::stop_token stop) const;
  void checkCurrentLocked(const std::string& epoch, std::stop_token stop) const;  // requires mutex_
  void refuseAfterShutdown() const;
  /// Keeps `task` until the destructor or the next prune joins it; requires mutex_.
  void adoptTask(std::shared_ptr<BackgroundTask> task);

  const std::shared_ptr<RuntimeHostingControlling> runtime_;
  const std::shared_ptr<RuntimeGatewayStopping> gateway_;
  const std::shared_ptr<IdleSleepPowerAssertionManaging> powerAssertion_;
  const Operation sessionRefresh_;
  const Operation runtimePrerequisiteRecovery_;
  const Requirement gatewayRecoveryRequired_;
  const Operation gatewayRecovery_;
  const RecoverySleep recoverySleep_;

  mutable std::mutex mutex_;
  bool startupRecoveryComplete_ = false;                        // Guarded by mutex_.
  std::string startupRecoveryEpoch_;                            // Guarded by mutex_.
  std::optional<StartupRecoveryTask> startupRecoveryTask_;      // Guarded by mutex_.
  std::optional<AutomaticRecoveryTask> automaticRecoveryTask_;  // Guarded by mutex_.
  std::uint64_t automaticRecoveryGenerations_ = 0;              // Guarded by mutex_.
  bool gatewayRecoveryPending_ = false;                         // Guarded by mutex_.
  bool runtimePrerequisiteRecoveryPending_ = false;             // Guarded by mutex_.
  bool terminationRequested_ = false;                           // Guarded by mutex_.
  /// Every task started and not yet joined. Guarded by mutex_.
  std::vector<std::shared_ptr<BackgroundTask>> tasks_;
};

}  // namespace tavrin
