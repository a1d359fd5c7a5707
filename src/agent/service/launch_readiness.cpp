/*
 * Builds each gate from one flag guarded by a mutex and a condition variable that also wakes for a
 * stop token; the readiness methods pick one of two gates and forward to it.
 */
#include "agent/service/launch_readiness.h"

#include <utility>

namespace tavrin {

void RuntimeAgentLaunchRecoveryBarrier::finish() {
  {
    // The flag changes under the mutex, so a waiter cannot miss it between testing it and
    // blocking. The lock is released before the notification, so woken threads need not wait for
    // this one.
    std::lock_guard lock(mutex_);
    if (recoveryFinished_) return;
    recoveryFinished_ = true;
  }
  finished_.notify_all();
}

bool RuntimeAgentLaunchRecoveryBarrier::isFinished() const {
  std::lock_guard lock(mutex_);
  return recoveryFinished_;
}

bool RuntimeAgentLaunchRecoveryBarrier::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  // The wait releases the mutex while blocked and holds it again on return, which keeps both
  // counter updates guarded. It returns the flag's value, so an open barrier gives true even with
  // a stop already requested.
  const bool opened = finished_.wait(lock, stop, [this] { return recoveryFinished_; });
  --waiters_;
  return opened;
}

bool RuntimeAgentLaunchRecoveryBarrier::wait(std::stop_token stop, Deadline deadline) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  const bool opened =
      finished_.wait_until(lock, stop, deadline, [this] { return recoveryFinished_; });
  --waiters_;
  return opened;
}

std::size_t RuntimeAgentLaunchRecoveryBarrier::waiterCount() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

RuntimeAgentLaunchRecoveryBarrier& RuntimeAgentLaunchReadiness::barrier(
    RuntimeAgentLaunchReadinessRequirement requirement) {
  return requirement == RuntimeAgentLaunchReadinessRequirement::profile ? profileBarrier_
                                                                        : runtimeBarrier_;
}

bool RuntimeAgentLaunchReadiness::wait(RuntimeAgentLaunchReadinessRequirement requirement,
                                       std::stop_token stop) {
  return barrier(requirement).wait(std::move(stop));
}

bool RuntimeAgentLaunchReadiness::wait(RuntimeAgentLaunchReadinessRequirement requirement,
                                       std::stop_token stop, Deadline deadline) {
  return barrier(requirement).wait(std::move(stop), deadline);
}

}  // namespace tavrin
