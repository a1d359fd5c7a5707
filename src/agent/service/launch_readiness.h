// The two barriers that hold requests back while launch recovery runs: the profile barrier opens
// once the hosting profile is known to be usable, the runtime barrier once every recovery stage
// has run. Each opens once and never closes again; termination opens both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace tavrin {

/// Which barrier a request waits for before it is admitted.
enum class RuntimeAgentLaunchReadinessRequirement { profile, runtime };

/// A one-shot gate. Any thread may wait or finish; waiters block their own thread, so call wait()
/// from a request's worker, never from the main loop.
class RuntimeAgentLaunchRecoveryBarrier {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  RuntimeAgentLaunchRecoveryBarrier() = default;
  RuntimeAgentLaunchRecoveryBarrier(const RuntimeAgentLaunchRecoveryBarrier&) = delete;
  RuntimeAgentLaunchRecoveryBarrier& operator=(const RuntimeAgentLaunchRecoveryBarrier&) = delete;

  /// Opens the barrier and releases every waiter; a second call does nothing. Never throws.
  void finish();

  bool isFinished() const;

  /// Blocks until the barrier opens; returns at once when it already has. Returns false only
  /// when `stop` was requested first.
  bool wait(std::stop_token stop);
  /// As above, and also returns false once `deadline` passes with the barrier still closed.
  bool wait(std::stop_token stop, Deadline deadline);

  /// Callers blocked in wait() right now.
  std::size_t waiterCount() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any finished_;
  bool recoveryFinished_ = false;
  std::size_t waiters_ = 0;
};

/// Owned by the agent service and shared by the request gate, launch recovery and termination.
class RuntimeAgentLaunchReadiness {
 public:
  using Deadline = RuntimeAgentLaunchRecoveryBarrier::Deadline;

  RuntimeAgentLaunchRecoveryBarrier& profileBarrier() { return profileBarrier_; }
  RuntimeAgentLaunchRecoveryBarrier& runtimeBarrier() { return runtimeBarrier_; }

  RuntimeAgentLaunchRecoveryBarrier& barrier(RuntimeAgentLaunchReadinessRequirement requirement);

  /// Waits on the barrier that `requirement` names; false only when stopped first.
  bool wait(RuntimeAgentLaunchReadinessRequirement requirement, std::stop_token stop);
  /// False when stopped or past `deadline` first.
  bool wait(RuntimeAgentLaunchReadinessRequirement requirement, std::stop_token stop,
            Deadline deadline);

  /// Opens the profile barrier (launch recovery, once the hosting profile is usable).
  void markProfileReady() { profileBarrier_.finish(); }

 private:
  RuntimeAgentLaunchRecoveryBarrier profileBarrier_;
  RuntimeAgentLaunchRecoveryBarrier runtimeBarrier_;
};

}  // namespace tavrin
