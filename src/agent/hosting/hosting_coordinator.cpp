/*
 * Keeps three things in step: application hosting in the runtime, the gateway, and the power
 * assertion that stops idle sleep. Start-up recovery runs as one shared background task, and
 * status, enabling and resuming wait for it before they act. A separate loop retries what recovery
 * left pending, with growing retry counts, until it succeeds or hosting is no longer wanted.
 * Stopping first cancels both, then stops gateway and runtime and releases the assertion last. The
 * flags and task fields are shared under mutex_, which is never held during calls into the
 * runtime, the gateway, the assertion or the injected operations; an epoch string tells a step
 * whether it has been superseded meanwhile.
 */
#include "agent/hosting/hosting_coordinator.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "agent/docker/docker_foundation.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"

namespace tavrin {

// One background task: a thread that runs `body` once with its own stop token. Others wait for
// its end and read its error. Joined by its owner (the coordinator), never by its own thread.
class BackgroundTask {
 public:
  // The thread captures `this`, so the object must stay at one address; that is why copying is
  // deleted and tasks are held by shared_ptr.
  explicit BackgroundTask(std::function<void(std::stop_token)> body) {
    thread_ = std::thread([this, body = std::move(body)] {
      std::exception_ptr error;
      try {
        body(stop_.get_token());
      } catch (...) {
        error = std::current_exception();
      }
      // The error and the finished flag are published under one lock, so a waiter that sees
      // finished_ also sees the final error_. This is the thread's last work: it takes no
      // coordinator lock afterwards.
      std::lock_guard lock(mutex_);
      error_ = error;
      finished_ = true;
      ended_.notify_all();
    });
  }
  ~BackgroundTask() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // unreachable while the coordinator owns its tasks; never join oneself
    } else {
      thread_.join();
    }
  }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Only asks: the body has to look at its token, and the thread may run on for a while. Use
  // wait() or join() to know that it ended.
  void cancel() { stop_.request_stop(); }
  /// Its error, once it has ended.
  std::exception_ptr wait() {
    // Blocks with no way to cancel the wait itself. The returned pointer is null when the body
    // ended without an exception.
    std::unique_lock lock(mutex_);
    ++waiters_;
    ended_.wait(lock, [this] { return finished_; });
    --waiters_;
    return error_;
  }
  std::size_t waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  bool runsOnThisThread() const { return thread_.get_id() == std::this_thread::get_id(); }
  // Can be repeated, since a joined thread is no longer joinable, and does nothing when called
  // from the task's own thread.
  void join() {
    if (thread_.joinable() && !runsOnThisThread()) thread_.join();
  }

 private:
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;     // Guarded by mutex_.
  std::size_t waiters_ = 0;   // Guarded by mutex_.
  std::exception_ptr error_;  // Guarded by mutex_.
  std::thread thread_;        // last: the body may run before the constructor returns
};

namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

// For calls that arrive after termination was requested. Work that was merely superseded ends with
// CancellationError instead.
corvel::DomainError shuttingDown() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidState,
                                     "The Tavrin runtime agent is shutting down.");
}

// Epochs are compared for equality only, so a fresh random value is enough to invalidate every
// step that still holds the old one.
std::string newEpoch() { return corvel::randomUUID(corvel::LetterCase::upper); }

}  // namespace

// --- Docker runtime and power assertion
// -----------------------------------------------------------

RuntimeServerModeState DockerRuntimeHostingController::recoverHostingStateAfterAgentLaunch() {
  return controller_.recoverHostingStateAfterAgentLaunch();
}

RuntimeServerModeState DockerRuntimeHostingController::serverModeState() {
  return controller_.serverModeState();
}

// Records the wish to host without setting `active` itself. If the engine query throws, the stored
// state is untouched.
RuntimeServerModeState DockerRuntimeHostingController::activateServerMode() {
  (void)controller_.engineVersion();  // an engine that does not answer ends it here
  // Cut to whole seconds, the resolution this code stores for a transition.
  const Timestamp now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  controller_.updateHostingState([&](RuntimeServerModeState& state) {
    state.desiredEnabled = true;
    state.lastTransitionAt = now;
  });
  // Read again after the update, so the caller gets the stored state with the new wish in it.
  return controller_.hostingState();
}

RuntimeServerModeState DockerRuntimeHostingController::stopHosting(RuntimeHostingStopReason reason,
                                                                   bool preserveDesiredState) {
  return controller_.stopHosting(reason, preserveDesiredState);
}

// Returns the expected ids that are not running, sorted and without duplicates. Expected {b, a, b,
// c} with running {c, d} gives {a, b}: c is up, and d is ignored because it was not expected.
std::vector<std::string> RuntimeHostingProfileResumeOutcomePolicy::failedRuntimeApplicationIds(
    const std::vector<std::string>& expected, const std::vector<std::string>& running) {
  const std::set<std::string> up(running.begin(), running.end());
  std::set<std::string> failed;
  for (const auto& id : expected) {
    if (!up.contains(id)) failed.insert(id);
  }
  return {failed.begin(), failed.end()};
}

// --- Construction
// ---------------------------------------------------------------------------------

RuntimeAgentHostingCoordinator::RuntimeAgentHostingCoordinator(
    std::shared_ptr<RuntimeHostingControlling> runtime,
    std::shared_ptr<RuntimeGatewayStopping> gateway,
    std::shared_ptr<IdleSleepPowerAssertionManaging> powerAssertion, Operation sessionRefresh,
    Operation runtimePrerequisiteRecovery, Requirement gatewayRecoveryRequired,
    Operation gatewayRecovery, RecoverySleep recoverySleep)
    : runtime_(std::move(runtime)),
      gateway_(std::move(gateway)),
      powerAssertion_(std::move(powerAssertion)),
      sessionRefresh_(std::move(sessionRefresh)),
      runtimePrerequisiteRecovery_(std::move(runtimePrerequisiteRecovery)),
      gatewayRecoveryRequired_(std::move(gatewayRecoveryRequired)),
      gatewayRecovery_(std::move(gatewayRecovery)),
      recoverySleep_(std::move(recoverySleep)),
      startupRecoveryEpoch_(newEpoch()) {}

// Ends the background work before the members it uses are destroyed. It does not stop hosting or
// the gateway; shutdownForTermination() deals with the gateway.
RuntimeAgentHostingCoordinator::~RuntimeAgentHostingCoordinator() {
  std::vector<std::shared_ptr<BackgroundTask>> tasks;
  {
    std::lock_guard lock(mutex_);
    terminationRequested_ = true;  // every running step fails its currency check
    startupRecoveryEpoch_ = newEpoch();
    // Moved out so that the joins below run without mutex_. The bodies take that lock in their
    // checks and on exit, so joining under it would deadlock.
    tasks = std::move(tasks_);
    tasks_.clear();
    startupRecoveryTask_.reset();
    automaticRecoveryTask_.reset();
  }
  // All are cancelled before the first join, so the tasks wind down side by side instead of one
  // after another.
  for (auto& task : tasks) task->cancel();
  for (auto& task : tasks) task->join();
}

void RuntimeAgentHostingCoordinator::defaultRecoverySleep(double seconds, std::stop_token stop) {
  // Written as a negated range so that NaN is refused too: each comparison with NaN is false. Both
  // 0 and 60 are accepted.
  if (!(seconds >= 0 && seconds <= 60)) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidState,
                                      "Tavrin refused an invalid hosting recovery delay.");
  }
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wake-up does not shorten the delay. Only the
  // timeout or a stop request ends it, and the next line tells the two apart.
  wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  if (stop.stop_requested()) throw CancellationError();
}

// Call with mutex_ held. tasks_ is the owning list: the start-up and automatic fields can be reset
// at any time, even from the task's own thread, without destroying the task there.
void RuntimeAgentHostingCoordinator::adoptTask(std::shared_ptr<BackgroundTask> task) {
  // Ended tasks are joined here (they are past their last step); a task never joins itself.
  std::vector<std::shared_ptr<BackgroundTask>> kept;
  for (auto& existing : tasks_) {
    // Joining under mutex_ cannot deadlock here, because a finished task has already left its body
    // and needs the lock no more.
    if (existing->finished() && !existing->runsOnThisThread()) {
      existing->join();
    } else {
      kept.push_back(std::move(existing));
    }
  }
  kept.push_back(std::move(task));
  tasks_ = std::move(kept);
}

// --- Checks
// ---------------------------------------------------------------------------------------

void RuntimeAgentHostingCoordinator::checkCurrentLocked(const std::string& epoch,
                                                        std::stop_token stop) const {
  // Call with mutex_ held. The token covers cancellation of this one task or caller; the epoch
  // covers being replaced by a stop or by a newer recovery. Both end in CancellationError.
  if (stop.stop_requested()) throw CancellationError();
  if (startupRecoveryEpoch_ != epoch || terminationRequested_) throw CancellationError();
}

void RuntimeAgentHostingCoordinator::checkCurrent(const std::string& epoch,
                                                  std::stop_token stop) const {
  std::lock_guard lock(mutex_);
  checkCurrentLocked(epoch, stop);
}

void RuntimeAgentHostingCoordinator::refuseAfterShutdown() const {
  std::lock_guard lock(mutex_);
  if (terminationRequested_) throw shuttingDown();
}

bool RuntimeAgentHostingCoordinator::gatewayRecoveryPending() const {
  std::lock_guard lock(mutex_);
  return gatewayRecoveryPending_;
}

std::size_t RuntimeAgentHostingCoordinator::startupRecoveryWaiters() const {
  // Includes the caller that started the recovery, since it waits on the task like those that
  // joined. Zero when no recovery is registered.
  std::lock_guard lock(mutex_);
  return startupRecoveryTask_ ? startupRecoveryTask_->task->waiters() : 0;
}

bool RuntimeAgentHostingCoordinator::runtimePrerequisiteRecoveryPending() const {
  std::lock_guard lock(mutex_);
  return runtimePrerequisiteRecoveryPending_;
}

// Call without mutex_, which the pending check takes. The stored state counts as active only while
// the assertion is held, and any mismatch asks for reconciliation: active without the assertion
// reports active=false and reconciliationRequired=true, and so does an assertion held while
// nothing is active.
corvel::RuntimeServerModeStatus RuntimeAgentHostingCoordinator::makeStatus(
    const RuntimeServerModeState& state) const {
  const bool held = powerAssertion_->isHeld();
  const bool prerequisitesPending = runtimePrerequisiteRecoveryPending();
  return {.desiredEnabled = state.desiredEnabled,
          .active = state.active && held,
          .idleSleepAssertionHeld = held,
          .reconciliationRequired =
              prerequisitesPending || state.reconciliationRequired || state.active != held,
          .lastTransitionAt = state.lastTransitionAt,
          .lastStopReason = state.lastStopReason};
}

// --- Start-up recovery
// ------------------------------------------------------------------------------

void RuntimeAgentHostingCoordinator::ensureStartupRecovery(std::stop_token stop) {
  // One caller starts the recovery and the others join it. Only the starter fills `epoch`, clears
  // the task field and marks recovery complete; an empty `epoch` below therefore means "joined".
  std::shared_ptr<BackgroundTask> task;
  std::string epoch;
  {
    std::lock_guard lock(mutex_);
    if (terminationRequested_) throw shuttingDown();
    if (startupRecoveryComplete_) return;
    if (startupRecoveryTask_) {
      task = startupRecoveryTask_->task;
    } else {
      epoch = newEpoch();
      startupRecoveryEpoch_ = epoch;
      task = std::make_shared<BackgroundTask>(
          [this, epoch](std::stop_token taskStop) { startupRecoveryBody(epoch, taskStop); });
      // Stored under the same lock that covered the task's creation, so the body cannot pass its
      // first currency check before the field and epoch are in place.
      startupRecoveryTask_ = StartupRecoveryTask{.epoch = epoch, .task = task};
      adoptTask(task);
    }
  }

  if (epoch.empty()) {  // joined a running recovery; waiting is not cancelled with the caller
    if (const std::exception_ptr error = task->wait()) std::rethrow_exception(error);
    refuseAfterShutdown();
    return;
  }

  // Waits without mutex_, which the body needs for its checks.
  std::exception_ptr error = task->wait();
  std::lock_guard lock(mutex_);
  if (!error) {
    try {
      // A stop request does not cut the starter's wait short, but it leaves recovery unmarked even
      // if the body succeeded, so the next call runs it again.
      checkCurrentLocked(epoch, stop);  // the caller's own cancellation counts here
    } catch (...) {
      error = std::current_exception();
    }
  }
  // Only its own entry: cancelStartupRecovery() may have cleared the field meanwhile and another
  // caller may have started a newer recovery. Clearing it after a failure too lets the next call
  // try again.
  if (startupRecoveryTask_ && startupRecoveryTask_->epoch == epoch) startupRecoveryTask_.reset();
  if (error) std::rethrow_exception(error);
  startupRecoveryComplete_ = true;
}

void RuntimeAgentHostingCoordinator::startupRecoveryBody(const std::string& epoch,
                                                         std::stop_token stop) {
  // The assertion is dropped first so that an early return or failure leaves it released.
  powerAssertion_->release();  // taken again below when anything is hosted
  checkCurrent(epoch, stop);

  // Hosting is restored even when the database prerequisites fail; the loop retries them.
  checkCurrent(epoch, stop);
  // Cancellation passes through, while any other failure becomes a pending flag and recovery goes
  // on.
  try {
    runtimePrerequisiteRecovery_(stop);
    std::lock_guard lock(mutex_);
    runtimePrerequisiteRecoveryPending_ = false;
  } catch (const CancellationError&) {
    throw;
  } catch (...) {
    std::lock_guard lock(mutex_);
    runtimePrerequisiteRecoveryPending_ = true;
  }

  checkCurrent(epoch, stop);
  const RuntimeServerModeState state = runtime_->recoverHostingStateAfterAgentLaunch();
  // Checked again because the runtime call can take long. A recovery superseded during it must not
  // go on to take the assertion.
  checkCurrent(epoch, stop);
  if (!state.active) return;  // nothing hosted: nothing to keep awake or to publish

  // From here on hosting is active, so cancellation is collected in a flag first and both ways of
  // noticing it share one clean-up.
  bool cancelled = false;
  try {
    // Only decides whether the gateway is needed. Start-up does not bring it up, so callers
    // waiting for recovery are not held up by it.
    const bool required = gatewayRecoveryRequired_();
    {
      std::lock_guard lock(mutex_);
      gatewayRecoveryPending_ = required;
    }
  } catch (const CancellationError&) {
    cancelled = true;
  } catch (...) {
    std::lock_guard lock(mutex_);
    gatewayRecoveryPending_ = true;  // the loop or a later reconciliation brings it up
  }
  if (!cancelled) {
    try {
      checkCurrent(epoch, stop);
    } catch (const CancellationError&) {
      cancelled = true;
    }
  }
  if (cancelled) {
    gateway_->stop();
    powerAssertion_->release();
    throw CancellationError();
  }

  try {
    // The currency check inside it can throw as well, so a cancellation at this point also stops
    // hosting, not just a failed acquire.
    acquirePowerAssertion(epoch, stop);
  } catch (...) {
    stopAfterPowerFailure();
    throw;
  }
}

void RuntimeAgentHostingCoordinator::acquirePowerAssertion(const std::string& epoch,
                                                           std::stop_token stop) {
  checkCurrent(epoch, stop);
  powerAssertion_->acquire();
}

void RuntimeAgentHostingCoordinator::stopAfterPowerFailure() {
  // The gateway stops on its own thread while the runtime stops here, so neither waits for the
  // other. The desired state is preserved because the retry loop gives up once hosting is not
  // desired.
  std::thread gatewayStop([this] { gateway_->stop(); });
  try {
    (void)runtime_->stopHosting(RuntimeHostingStopReason::agentRestart,
                                /*preserveDesiredState=*/true);
  } catch (const std::exception&) {
    // Its outcome does not change the error the caller reports.
  }
  gatewayStop.join();
  // Released only after both have ended, so the computer does not idle to sleep halfway through
  // the stop.
  powerAssertion_->release();
}

// Call without mutex_. On return the recovery body has ended, and its error is discarded.
void RuntimeAgentHostingCoordinator::cancelStartupRecovery() {
  std::shared_ptr<BackgroundTask> task;
  {
    std::lock_guard lock(mutex_);
    if (startupRecoveryTask_) task = startupRecoveryTask_->task;
    // Replaced even when no recovery runs: gateway reconciliation captures this epoch too, so it
    // is also made to stop at its next check.
    startupRecoveryEpoch_ = newEpoch();  // every later step of a running body fails its check
    startupRecoveryTask_.reset();
  }
  if (task) {
    task->cancel();
    (void)task->wait();
  }
}

// --- Automatic recovery
// ----------------------------------------------------------------------------

void RuntimeAgentHostingCoordinator::startAutomaticRecovery() {
  // Does nothing while a loop is registered. Holding the lock until the field is set matters,
  // because a loop that ends at once must find its entry there to clear it.
  std::lock_guard lock(mutex_);
  if (terminationRequested_ || automaticRecoveryTask_) return;
  const std::uint64_t generation = ++automaticRecoveryGenerations_;
  auto task = std::make_shared<BackgroundTask>(
      [this, generation](std::stop_token stop) { runAutomaticRecovery(generation, stop); });
  automaticRecoveryTask_ = AutomaticRecoveryTask{.generation = generation, .task = task};
  adoptTask(std::move(task));
}

void RuntimeAgentHostingCoordinator::waitForAutomaticRecovery() {
  std::shared_ptr<BackgroundTask> task;
  {
    std::lock_guard lock(mutex_);
    if (automaticRecoveryTask_) task = automaticRecoveryTask_->task;
  }
  // A call from the loop itself returns at once, since it would otherwise wait for its own end.
  if (task && !task->runsOnThisThread()) (void)task->wait();
}

// Each pass runs the outstanding steps in order and returns when all succeed. An error in any step
// leads to a delay and a whole new pass, in which finished steps are skipped by their flags.
void RuntimeAgentHostingCoordinator::runAutomaticRecovery(std::uint64_t generation,
                                                          std::stop_token stop) {
  // Clears the registration on every way out, so that startAutomaticRecovery() can start a new
  // loop later.
  struct ClearOnExit {
    RuntimeAgentHostingCoordinator& coordinator;
    std::uint64_t generation;
    ~ClearOnExit() {
      std::lock_guard lock(coordinator.mutex_);
      // Only its own entry: a loop started after this one was cancelled keeps its field.
      if (coordinator.automaticRecoveryTask_ &&
          coordinator.automaticRecoveryTask_->generation == generation) {
        coordinator.automaticRecoveryTask_.reset();
      }
    }
  } clear{*this, generation};

  std::size_t retry = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop.stop_requested() || terminationRequested_) return;
    }
    try {
      ensureStartupRecovery(stop);
      // Uses the decision made at start-up; the same check follows the partial recovery below,
      // which can raise the flag when hosting becomes active only then.
      if (gatewayRecoveryPending()) reconcileCorvelLinkGateway(stop);
      if (runtimePrerequisiteRecoveryPending()) {
        refuseAfterShutdown();
        try {
          runtimePrerequisiteRecovery_(stop);
        } catch (...) {
          std::lock_guard lock(mutex_);
          runtimePrerequisiteRecoveryPending_ = true;
          throw;
        }
        std::lock_guard lock(mutex_);
        // Termination is checked under the lock that clears the flag, so shutdown cannot slip in
        // between the two.
        if (terminationRequested_) {
          runtimePrerequisiteRecoveryPending_ = true;
          throw shuttingDown();
        }
        runtimePrerequisiteRecoveryPending_ = false;
      }
      retryPartialRuntimeRecoveryIfNeeded();
      if (gatewayRecoveryPending()) reconcileCorvelLinkGateway(stop);
      return;
    } catch (const std::exception&) {
      // The error is dropped; whether to retry depends on whether hosting is still wanted.
    }

    RuntimeServerModeState state;
    try {
      // The desired state decides about retrying. If it cannot be read, the loop ends instead of
      // retrying blindly.
      state = runtime_->serverModeState();
    } catch (const std::exception&) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (stop.stop_requested() || terminationRequested_ || !state.desiredEnabled) return;
    }
    // The delay follows the retry count and then stays at the last entry: with n entries, retry 0
    // uses index 0, and retry n and later use index n-1. There is no limit on the number of
    // passes.
    const double delay = kRetryDelays[std::min<std::size_t>(retry, std::size(kRetryDelays) - 1)];
    ++retry;
    try {
      // A stop request during the delay arrives as an exception, which ends the loop.
      recoverySleep_(delay, stop);
    } catch (const std::exception&) {
      return;
    }
  }
}

// Acts only when hosting is wanted and the runtime reports unfinished work. It returns normally
// when that work is done and throws when some remains, which makes the loop try again.
void RuntimeAgentHostingCoordinator::retryPartialRuntimeRecoveryIfNeeded() {
  refuseAfterShutdown();
  const RuntimeServerModeState before = runtime_->serverModeState();
  if (!before.desiredEnabled || !before.reconciliationRequired) return;
  const RuntimeServerModeState after = runtime_->recoverHostingStateAfterAgentLaunch();
  refuseAfterShutdown();
  if (after.active) {
    // Start-up recovery returns before the gateway decision when nothing is active, so the
    // decision is made here once hosting comes up. A flag that is already set is left alone.
    if (!before.active && !gatewayRecoveryPending()) {
      const bool required = gatewayRecoveryRequired_();
      std::lock_guard lock(mutex_);
      gatewayRecoveryPending_ = required;
    }
    if (!powerAssertion_->isHeld()) {
      try {
        powerAssertion_->acquire();
      } catch (...) {
        stopAfterPowerFailure();
        throw;
      }
    }
  }
  // Comes after the assertion is taken, so applications already restored stay up and keep the
  // computer awake while the rest are retried.
  if (after.reconciliationRequired) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::reconciliationFailed,
                                      "Tavrin is still restoring one or more applications.");
  }
}

// --- Gateway
// ---------------------------------------------------------------------------------------

void RuntimeAgentHostingCoordinator::reconcileCorvelLinkGateway(std::stop_token stop) {
  // The epoch is captured once and compared after each slow step, so a stop or park that happens
  // meanwhile ends this with CancellationError.
  std::string epoch;
  {
    std::lock_guard lock(mutex_);
    epoch = startupRecoveryEpoch_;
  }
  // Noted before any work, so that a failure below can name the gateway it saw at the start.
  const std::optional<GatewayEpoch> observed = gateway_->currentEpoch();
  checkCurrent(epoch, stop);
  if (!gatewayRecoveryRequired_()) {
    std::lock_guard lock(mutex_);
    gatewayRecoveryPending_ = false;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Raised before the attempt and lowered only after full success, so the need for the gateway
    // stays visible in between.
    gatewayRecoveryPending_ = true;
  }
  try {
    // The session is refreshed before the gateway is recovered, and a failed refresh skips the
    // recovery altogether.
    sessionRefresh_(stop);
    checkCurrent(epoch, stop);
    gatewayRecovery_(stop);
    checkCurrent(epoch, stop);
  } catch (...) {
    bool stillCurrent = false;
    {
      std::lock_guard lock(mutex_);
      // If a stop or a newer recovery took over, the gateway and the flag now belong to it and are
      // left untouched. A cancelled token alone does not count as that, so the gateway is still
      // stopped.
      stillCurrent = startupRecoveryEpoch_ == epoch && !terminationRequested_;
    }
    if (stillCurrent) {
      gateway_->stop(observed);  // only the gateway that ran when this began
      std::lock_guard lock(mutex_);
      gatewayRecoveryPending_ = true;
    }
    throw;
  }
  std::lock_guard lock(mutex_);
  gatewayRecoveryPending_ = false;
}

void RuntimeAgentHostingCoordinator::reconcileDisconnectedGateway(std::stop_token stop) {
  std::string epoch;
  {
    std::lock_guard lock(mutex_);
    // Taken before the queries below, which may be slow. If hosting is stopped during them, the
    // later check throws instead of bringing the gateway back.
    epoch = startupRecoveryEpoch_;
    if (terminationRequested_) throw shuttingDown();
  }
  // Reconciles only when hosting is wanted, the gateway is required and its remote connection is
  // not ready; otherwise it returns without an error.
  if (!runtime_->serverModeState().desiredEnabled) return;
  if (!gatewayRecoveryRequired_()) return;
  if (gateway_->remoteConnectionIsReady()) return;
  checkCurrent(epoch, stop);
  reconcileCorvelLinkGateway(stop);
}

// --- Transitions
// -----------------------------------------------------------------------------------

void RuntimeAgentHostingCoordinator::stoppingPreamble() {
  {
    std::lock_guard lock(mutex_);
    if (automaticRecoveryTask_) automaticRecoveryTask_->task->cancel();
    automaticRecoveryTask_.reset();
    gatewayRecoveryPending_ = false;
    runtimePrerequisiteRecoveryPending_ = false;
    // Marked complete although it may never have run, so that a later status() does not start a
    // recovery and bring back what is being stopped. resumeAfterAccountSwitch() lifts this again.
    startupRecoveryComplete_ = true;
  }
  cancelStartupRecovery();
}

corvel::RuntimeServerModeStatus RuntimeAgentHostingCoordinator::stopHosting(
    RuntimeHostingStopReason reason, bool preserveDesiredState) {
  // Gateway and runtime stop in parallel. A runtime error is kept until the gateway has stopped
  // and the assertion is released, then rethrown.
  std::thread gatewayStop([this] { gateway_->stop(); });
  std::optional<RuntimeServerModeState> state;
  std::exception_ptr error;
  try {
    state = runtime_->stopHosting(reason, preserveDesiredState);
  } catch (...) {
    // Everything is caught so that the join below is reached; destroying a joinable std::thread
    // would terminate the process.
    error = std::current_exception();
  }
  gatewayStop.join();  // whether or not the runtime stopped
  powerAssertion_->release();
  if (error) std::rethrow_exception(error);
  {
    std::lock_guard lock(mutex_);
    startupRecoveryComplete_ = true;
  }
  return makeStatus(*state);
}

corvel::RuntimeServerModeStatus RuntimeAgentHostingCoordinator::status(std::stop_token stop) {
  // Not a plain read: the first call may start recovery and blocks until it ends, and a recovery
  // error is thrown to the caller.
  ensureStartupRecovery(stop);
  refuseAfterShutdown();
  return makeStatus(runtime_->serverModeState());
}

corvel::RuntimeServerModeStatus RuntimeAgentHostingCoordinator::setEnabled(bool enabled,
                                                                           std::stop_token stop) {
  refuseAfterShutdown();
  if (!enabled) {
    // Disabling does not wait for recovery to succeed; it cancels it, so hosting can be turned off
    // even while recovery keeps failing.
    stoppingPreamble();
    return stopHosting(RuntimeHostingStopReason::serverModeDisabled,
                       /*preserveDesiredState=*/false);
  }
  ensureStartupRecovery(stop);
  refuseAfterShutdown();
  // Taken before activation, so a failed acquire leaves server mode unactivated.
  powerAssertion_->acquire();
  RuntimeServerModeState state;
  try {
    state = runtime_->activateServerMode();
  } catch (...) {
    powerAssertion_->release();
    throw;
  }
  return makeStatus(state);
}

corvel::RuntimeServerModeStatus RuntimeAgentHostingCoordinator::parkForAccountSwitch() {
  refuseAfterShutdown();
  stoppingPreamble();
  // Keeps the wish to host, unlike disabling, so that resumeAfterAccountSwitch() has something to
  // restore.
  return stopHosting(RuntimeHostingStopReason::accountSwitch, /*preserveDesiredState=*/true);
}

corvel::RuntimeServerModeStatus RuntimeAgentHostingCoordinator::resumeAfterAccountSwitch(
    std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (terminationRequested_) throw shuttingDown();
    // Resetting the flags makes the next call run a full recovery, undoing the "complete" mark
    // that parking left. With a recovery already running they are its own results and must stay.
    if (!startupRecoveryTask_) {  // a running recovery is joined instead
      gatewayRecoveryPending_ = false;
      runtimePrerequisiteRecoveryPending_ = false;
      startupRecoveryComplete_ = false;
    }
  }
  ensureStartupRecovery(stop);
  return status(stop);
}

// Pairs with completeExplicitApplicationLifecycleChange(): the assertion is taken before the
// application starts, and the later call decides from the real state whether to keep it.
void RuntimeAgentHostingCoordinator::prepareForExplicitApplicationStart() {
  refuseAfterShutdown();
  powerAssertion_->acquire();
}

corvel::RuntimeServerModeStatus
RuntimeAgentHostingCoordinator::completeExplicitApplicationLifecycleChange() {
  refuseAfterShutdown();
  const RuntimeServerModeState state = runtime_->serverModeState();
  // Either one is enough: an application can be active without server mode being wanted, and
  // wanted hosting keeps the assertion even while nothing is active.
  if (state.active || state.desiredEnabled) {
    powerAssertion_->acquire();
  } else {
    powerAssertion_->release();  // nothing hosted and hosting not wanted: the computer may sleep
  }
  return makeStatus(state);
}

void RuntimeAgentHostingCoordinator::shutdownForTermination() {
  {
    std::lock_guard lock(mutex_);
    if (terminationRequested_) return;
    // Set before the preamble, so no new recovery or loop can start while the running ones are
    // being cancelled. Later calls return at once, even if the first is still at work.
    terminationRequested_ = true;
  }
  stoppingPreamble();
  // The runtime is not asked to stop hosting here; only the gateway and the assertion are given
  // up. The automatic loop may still be winding down and is joined by the destructor.
  gateway_->stop();
  powerAssertion_->release();
}

}  // namespace tavrin
