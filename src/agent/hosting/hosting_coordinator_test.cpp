/*
 * Drives the hosting coordinator through its public calls, with fakes for the runtime, the gateway
 * and the power assertion that record calls and fail on demand. The fixture's make() wires these
 * fakes and counting callbacks into a coordinator. A test scripts the fakes, makes the calls, then
 * checks the logs, counters and returned status. Recoveries run on the coordinator's own threads,
 * so tests poll with eventually() for a counter to show that a step was reached, and only then
 * release, cancel or join it. FakeRuntime's mutex also guards the recorded retry delays.
 */
#include "agent/hosting/hosting_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/hosting/hosting_test_support.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace hosting_test;
using corvel::DomainError;

corvel::DomainError agentError(corvel::RuntimeAgentErrorCode code, std::string message) {
  return corvel::RuntimeAgentErrors::nsError(code, std::move(message));
}

// The collaborators stand in for the Docker runtime, the gateway and the power assertion: the
// coordinator's job is the order and the retries, and their failures must come on demand.
class FakeRuntime final : public RuntimeHostingControlling {
 public:
  // Each queued message makes one call fail, in order; once the queue is empty, calls succeed.
  // With one message the first call throws and the second restores hosting. A failed call is still
  // counted but leaves the state as it was.
  RuntimeServerModeState recoverHostingStateAfterAgentLaunch() override {
    std::unique_lock lock(mutex);
    ++recoveries;
    if (!recoverFailures.empty()) {
      const std::string message = recoverFailures.front();
      recoverFailures.erase(recoverFailures.begin());
      throw agentError(corvel::RuntimeAgentErrorCode::reconciliationFailed, message);
    }
    state.active = recoveredActive;
    // Hosting something makes it wanted, while recovering nothing leaves an earlier wish alone:
    // false stays false and true stays true.
    state.desiredEnabled = state.desiredEnabled || recoveredActive;
    state.reconciliationRequired = false;
    return state;
  }
  RuntimeServerModeState serverModeState() override {
    std::lock_guard lock(mutex);
    ++stateReads;
    // The hook runs before the state is copied out, so a change it makes is already seen by this
    // same read. It runs with the mutex held and must not lock it again.
    if (onStateRead) onStateRead(state);
    return state;
  }
  RuntimeServerModeState activateServerMode() override {
    std::lock_guard lock(mutex);
    // Checked before anything is changed, so a failed activation does not leave hosting marked as
    // wanted.
    if (engineDown) {
      throw agentError(corvel::RuntimeAgentErrorCode::runtimeLaunchUnavailable,
                       "Docker Desktop is installed but its engine is not running.");
    }
    state.desiredEnabled = true;
    return state;
  }
  RuntimeServerModeState stopHosting(RuntimeHostingStopReason reason, bool preserve) override {
    std::lock_guard lock(mutex);
    stops.emplace_back(std::string(corvel::rawValue(reason)), preserve);
    // Preserving keeps an existing wish but cannot create one: wanted with preserve true stays
    // wanted, and every other combination ends as not wanted.
    state.desiredEnabled = preserve && state.desiredEnabled;
    state.active = false;
    state.lastStopReason = std::string(corvel::rawValue(reason));
    return state;
  }

  std::mutex mutex;
  RuntimeServerModeState state;
  bool recoveredActive = true;
  bool engineDown = false;
  std::vector<std::string> recoverFailures;
  int recoveries = 0;
  int stateReads = 0;
  std::function<void(RuntimeServerModeState&)> onStateRead;
  std::vector<std::pair<std::string, bool>> stops;
};

class FakeGateway final : public RuntimeGatewayStopping {
 public:
  // The unconditional stop logs a bare "stop" and forgets the epoch. The overload below adds the
  // observed epoch to its entry, so a test can tell from the log which of the two was called.
  void stop() override {
    std::lock_guard lock(mutex);
    log.push_back("stop");
    epoch.reset();
  }
  std::optional<GatewayEpoch> currentEpoch() override {
    std::lock_guard lock(mutex);
    return epoch;
  }
  // Only records which epoch the caller had observed. It neither compares it with the current one
  // nor clears anything, so the log shows exactly what the coordinator passed.
  void stop(const std::optional<GatewayEpoch>& observed) override {
    std::lock_guard lock(mutex);
    log.push_back("stop " + observed.value_or("none"));
  }
  bool remoteConnectionIsReady() override { return ready; }

  std::mutex mutex;
  std::optional<GatewayEpoch> epoch;
  std::atomic<bool> ready{false};
  std::vector<std::string> log;
};

class FakePower final : public IdleSleepPowerAssertionManaging {
 public:
  bool isHeld() const override { return held; }
  void acquire() override {
    // Counted before the failure check, so refused attempts are included. A refused attempt leaves
    // `held` unchanged.
    ++acquisitions;
    if (fail) {
      throw agentError(corvel::RuntimeAgentErrorCode::powerAssertionFailed,
                       "Tavrin could not keep this Mac awake for Server Mode.");
    }
    held = true;
  }
  void release() override { held = false; }

  std::atomic<bool> held{false};
  std::atomic<bool> fail{false};
  std::atomic<int> acquisitions{0};
};

// Blocks until stopped: a step that only ends when its task is cancelled.
void waitForStop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is never true and nothing notifies, so only a stop request ends the wait. A stop
  // requested before the call ends it at once.
  wake.wait(lock, stop, [] { return false; });
  throw CancellationError();
}

// The callbacks given to the coordinator capture the fixture. Tests keep the coordinator in a
// local variable, so it is destroyed, and its threads joined, before the members those callbacks
// use.
class HostingCoordinatorTest : public testing::Test {
 protected:
  std::unique_ptr<RuntimeAgentHostingCoordinator> make() {
    return std::make_unique<RuntimeAgentHostingCoordinator>(
        runtime_, gateway_, power_, [this](std::stop_token) { ++sessionRefreshes_; },
        [this](std::stop_token stop) {
          // Counted before the hook runs, so the hook can tell which run it is in, and a test that
          // sees the count reach 1 knows that the step has begun, not that it has finished.
          ++prerequisiteRuns_;
          if (prerequisite_) prerequisite_(stop);
        },
        [this] { return bindingsDesired_.load(); },
        [this](std::stop_token stop) {
          ++gatewayRecoveries_;
          if (gatewayRecovery_) gatewayRecovery_(stop);
        },
        [this](double seconds, std::stop_token) {
          // Records the delay and returns at once instead of sleeping, so a long back-off takes no
          // real time.
          std::lock_guard lock(runtime_->mutex);
          delays_.push_back(seconds);
        });
  }

  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeGateway> gateway_ = std::make_shared<FakeGateway>();
  std::shared_ptr<FakePower> power_ = std::make_shared<FakePower>();
  std::atomic<int> sessionRefreshes_{0};
  std::atomic<int> prerequisiteRuns_{0};
  std::atomic<int> gatewayRecoveries_{0};
  std::atomic<bool> bindingsDesired_{true};
  // Left empty, the step simply succeeds. The hooks have no lock of their own, so a test sets them
  // before the step that reads them can run.
  std::function<void(std::stop_token)> prerequisite_;
  std::function<void(std::stop_token)> gatewayRecovery_;
  std::vector<double> delays_;  // guarded by runtime_->mutex
};

TEST_F(HostingCoordinatorTest, CallersShareOneStartupRecovery) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the first recovery open until the promise is set. The future stays ready afterwards, so
  // the later recovery passes straight through.
  prerequisite_ = [&](std::stop_token) { released.wait(); };
  runtime_->recoverFailures = {"first attempt failed"};
  auto coordinator = make();

  auto first = std::async(std::launch::async, [&] {
    return errorOf<DomainError>([&] { coordinator->ensureStartupRecovery(); });
  });
  ASSERT_TRUE(eventually([&] { return prerequisiteRuns_ == 1; }));
  auto second = std::async(std::launch::async, [&] {
    return errorOf<DomainError>([&] { coordinator->ensureStartupRecovery(); });
  });
  // Both callers must be waiting before the release. Were the second to arrive after the failure,
  // it would start a recovery of its own, which succeeds because the one queued failure is used
  // up.
  ASSERT_TRUE(eventually([&] { return coordinator->startupRecoveryWaiters() == 2; }));
  release.set_value();
  EXPECT_EQ(first.get()->message(), "first attempt failed");
  EXPECT_EQ(second.get()->message(), "first attempt failed");
  EXPECT_EQ(runtime_->recoveries, 1);

  // A failed recovery is owed again; a successful one is never repeated.
  coordinator->ensureStartupRecovery();
  coordinator->ensureStartupRecovery();
  // One failed and one successful recovery; the last call adds none.
  EXPECT_EQ(runtime_->recoveries, 2);
  EXPECT_EQ(prerequisiteRuns_, 2);
  EXPECT_TRUE(power_->held);  // something is hosted
  EXPECT_TRUE(coordinator->gatewayRecoveryPending());
}

TEST_F(HostingCoordinatorTest, FailedPrerequisitesStillRestoreHostingAndAreRetried) {
  prerequisite_ = [&](std::stop_token) {
    // Only the first run throws. The runtime still recovers, so the status is active but reports
    // that reconciliation is owed.
    if (prerequisiteRuns_ == 1) throw std::runtime_error("database recovery failed");
  };
  auto coordinator = make();
  coordinator->ensureStartupRecovery();
  auto status = coordinator->status();
  EXPECT_TRUE(status.active);
  EXPECT_TRUE(status.idleSleepAssertionHeld);
  EXPECT_TRUE(status.reconciliationRequired);
  EXPECT_TRUE(coordinator->runtimePrerequisiteRecoveryPending());

  // The loop runs the prerequisites again and reconciles the pending gateway.
  coordinator->startAutomaticRecovery();
  ASSERT_TRUE(eventually([&] { return gatewayRecoveries_ == 1; }));
  // The gateway count rises when its step begins, before the pending flag is cleared, so the loop
  // has to end before the flags are checked.
  coordinator->waitForAutomaticRecovery();
  EXPECT_EQ(prerequisiteRuns_, 2);
  EXPECT_FALSE(coordinator->gatewayRecoveryPending());
  EXPECT_EQ(sessionRefreshes_, 1);
  status = coordinator->status();
  EXPECT_FALSE(status.reconciliationRequired);
}

TEST_F(HostingCoordinatorTest, NothingHostedKeepsTheComputerFreeToSleep) {
  runtime_->recoveredActive = false;
  power_->held = true;  // from an earlier hosting: released before recovery
  auto coordinator = make();
  // No recovery was requested explicitly: status() runs the start-up recovery itself, which is
  // what drops the assertion held from before.
  const auto status = coordinator->status();
  EXPECT_FALSE(status.active);
  EXPECT_FALSE(status.idleSleepAssertionHeld);
  EXPECT_FALSE(power_->held);
  EXPECT_EQ(power_->acquisitions, 0);
  EXPECT_FALSE(coordinator->gatewayRecoveryPending());
}

TEST_F(HostingCoordinatorTest, APowerFailureStopsWhatTheRecoveryBroughtUp) {
  power_->fail = true;
  auto coordinator = make();
  const auto error = errorOf<DomainError>([&] { coordinator->ensureStartupRecovery(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1901);
  EXPECT_EQ(gateway_->log, std::vector<std::string>{"stop"});
  // The stop preserves the wish to host, so a later recovery can bring the applications back.
  EXPECT_EQ(runtime_->stops, (std::vector<std::pair<std::string, bool>>{{"agent_restart", true}}));
  EXPECT_FALSE(power_->held);
}

TEST_F(HostingCoordinatorTest, TurningServerModeOffCancelsARunningRecovery) {
  prerequisite_ = waitForStop;  // holds the recovery until it is cancelled
  auto coordinator = make();
  auto waiting = std::async(std::launch::async, [&] {
    return errorOf<CancellationError>([&] { coordinator->ensureStartupRecovery(); });
  });
  ASSERT_TRUE(eventually([&] { return prerequisiteRuns_ == 1; }));
  // Makes hosting wanted first, so the false in the status below has to come from the stop that
  // does not preserve it.
  runtime_->state.desiredEnabled = true;

  const auto status = coordinator->setEnabled(false);
  EXPECT_TRUE(waiting.get().has_value());
  EXPECT_FALSE(status.desiredEnabled);
  EXPECT_FALSE(status.idleSleepAssertionHeld);
  EXPECT_EQ(runtime_->stops,
            (std::vector<std::pair<std::string, bool>>{{"server_mode_disabled", false}}));
  EXPECT_EQ(runtime_->recoveries, 0);  // it never got to restore hosting
  EXPECT_EQ(gateway_->log, std::vector<std::string>{"stop"});

  // Settled: status does not start another recovery.
  (void)coordinator->status();
  EXPECT_EQ(prerequisiteRuns_, 1);
}

TEST_F(HostingCoordinatorTest, TheAutomaticLoopBacksOffWhileHostingIsWanted) {
  // More failures than the loop will use, so it cannot end by succeeding, only because hosting is
  // no longer wanted.
  runtime_->recoverFailures = std::vector<std::string>(20, "engine not ready");
  runtime_->state.desiredEnabled = true;
  runtime_->onStateRead = [&](RuntimeServerModeState& state) {
    // The first attempt plus one after each of eight delays makes nine recoveries; the state read
    // after the ninth failure then ends the loop. The delays may be read here because the hook
    // runs under the mutex that guards them.
    if (delays_.size() == 8) state.desiredEnabled = false;  // nobody wants hosting any more
  };
  auto coordinator = make();
  coordinator->startAutomaticRecovery();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(runtime_->mutex);
    return runtime_->recoveries == 9;
  }));
  coordinator->waitForAutomaticRecovery();
  std::lock_guard lock(runtime_->mutex);
  // The six table entries are used in turn, then the last one repeats: the seventh and eighth
  // waits are 60 as well.
  EXPECT_EQ(delays_, (std::vector<double>{1, 2, 5, 10, 30, 60, 60, 60}));
  EXPECT_EQ(runtime_->recoveries, 9);
}

TEST_F(HostingCoordinatorTest, TheAutomaticLoopStopsAtOnceWhenHostingIsNotWanted) {
  runtime_->recoverFailures = {"engine not ready"};
  auto coordinator = make();
  coordinator->startAutomaticRecovery();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(runtime_->mutex);
    // A single failure is followed by one look at the state. Hosting is not wanted there, so no
    // delay is recorded and no second attempt is made.
    return runtime_->stateReads == 1;
  }));
  coordinator->waitForAutomaticRecovery();
  std::lock_guard lock(runtime_->mutex);
  EXPECT_TRUE(delays_.empty());
  EXPECT_EQ(runtime_->recoveries, 1);
}

TEST(HostingRecoverySleep, RefusesDelaysOutsideAMinute) {
  for (const double invalid : {60.5, -1.0}) {
    const auto error = errorOf<DomainError>(
        [&] { RuntimeAgentHostingCoordinator::defaultRecoverySleep(invalid, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1004);
    EXPECT_EQ(error->message(), "Tavrin refused an invalid hosting recovery delay.");
  }
  std::stop_source cancelled;
  cancelled.request_stop();
  // 60 is the longest delay accepted, so the exception comes from the token, which was stopped
  // beforehand, and the test does not wait a minute.
  EXPECT_THROW(RuntimeAgentHostingCoordinator::defaultRecoverySleep(60, cancelled.get_token()),
               CancellationError);
  EXPECT_NO_THROW(RuntimeAgentHostingCoordinator::defaultRecoverySleep(0, {}));
}

TEST_F(HostingCoordinatorTest, ReconcilesTheGatewayOnlyWhenBindingsAreWanted) {
  auto coordinator = make();
  coordinator->ensureStartupRecovery();
  gateway_->log.clear();

  bindingsDesired_ = false;
  coordinator->reconcileCorvelLinkGateway();
  // The start-up recovery left the gateway pending. With no binding to serve, the reconciliation
  // clears that debt without refreshing the session or starting a gateway.
  EXPECT_FALSE(coordinator->gatewayRecoveryPending());
  EXPECT_EQ(sessionRefreshes_, 0);
  EXPECT_EQ(gatewayRecoveries_, 0);

  // A failed reconciliation stops the gateway that ran when it began, and only that one.
  bindingsDesired_ = true;
  gateway_->epoch = "EPOCH-1";
  gatewayRecovery_ = [&](std::stop_token) {
    gateway_->epoch = "EPOCH-2";  // another start replaced it meanwhile
    throw std::runtime_error("the gateway did not start");
  };
  EXPECT_THROW(coordinator->reconcileCorvelLinkGateway(), std::runtime_error);
  // The epoch was noted before the recovery step ran, so the stop names EPOCH-1 although EPOCH-2
  // is current by the time the step fails.
  EXPECT_EQ(gateway_->log, std::vector<std::string>{"stop EPOCH-1"});
  EXPECT_TRUE(coordinator->gatewayRecoveryPending());
}

TEST_F(HostingCoordinatorTest, MaintenanceReconcilesOnlyADisconnectedWantedGateway) {
  auto coordinator = make();
  coordinator->ensureStartupRecovery();
  const int before = gatewayRecoveries_;

  // Each of the next three calls lacks exactly one condition: hosting not wanted, then no bindings
  // desired, then a connection that is already ready. None may start a gateway recovery.
  runtime_->state.desiredEnabled = false;
  coordinator->reconcileDisconnectedGateway();
  runtime_->state.desiredEnabled = true;
  bindingsDesired_ = false;
  coordinator->reconcileDisconnectedGateway();
  bindingsDesired_ = true;
  gateway_->ready = true;
  coordinator->reconcileDisconnectedGateway();
  EXPECT_EQ(gatewayRecoveries_, before);

  gateway_->ready = false;
  coordinator->reconcileDisconnectedGateway();
  EXPECT_EQ(gatewayRecoveries_, before + 1);
}

TEST_F(HostingCoordinatorTest, TurningServerModeOnHoldsTheAssertion) {
  // With nothing recovered as active, the start-up recovery has no reason to take the assertion,
  // so holding it later is due to setEnabled(true) alone.
  runtime_->recoveredActive = false;
  runtime_->engineDown = true;
  auto coordinator = make();
  const auto error = errorOf<DomainError>([&] { (void)coordinator->setEnabled(true); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1313);
  EXPECT_FALSE(power_->held);

  runtime_->engineDown = false;
  const auto status = coordinator->setEnabled(true);
  EXPECT_TRUE(status.desiredEnabled);
  EXPECT_FALSE(status.active);  // nothing deployed yet
  EXPECT_TRUE(status.idleSleepAssertionHeld);
  EXPECT_TRUE(status.reconciliationRequired);
}

TEST_F(HostingCoordinatorTest, ParkingAndResumingRestartTheParkedApplications) {
  auto coordinator = make();
  coordinator->ensureStartupRecovery();
  auto status = coordinator->parkForAccountSwitch();
  EXPECT_EQ(runtime_->stops, (std::vector<std::pair<std::string, bool>>{{"account_switch", true}}));
  // The recovery marked hosting as wanted because applications were active, and parking preserves
  // that.
  EXPECT_TRUE(status.desiredEnabled);  // still wanted
  EXPECT_FALSE(status.idleSleepAssertionHeld);
  EXPECT_FALSE(coordinator->gatewayRecoveryPending());

  status = coordinator->resumeAfterAccountSwitch();
  // The first recovery had already succeeded, and ensureStartupRecovery would not repeat it;
  // resuming has to make a new one due.
  EXPECT_EQ(runtime_->recoveries, 2);  // a fresh recovery for the resumed profile
  EXPECT_TRUE(status.active);
  EXPECT_TRUE(status.idleSleepAssertionHeld);
}

TEST_F(HostingCoordinatorTest, ExplicitLifecycleChangesFollowTheHostingState) {
  auto coordinator = make();
  coordinator->prepareForExplicitApplicationStart();
  EXPECT_TRUE(power_->held);

  // Replaces the whole state, as if the last application had been stopped with Server Mode off.
  runtime_->state = {.desiredEnabled = false, .active = false};
  auto status = coordinator->completeExplicitApplicationLifecycleChange();
  EXPECT_FALSE(power_->held);  // the last application stopped, Server Mode off
  EXPECT_FALSE(status.idleSleepAssertionHeld);

  runtime_->state.desiredEnabled = true;
  status = coordinator->completeExplicitApplicationLifecycleChange();
  EXPECT_TRUE(power_->held);
  EXPECT_TRUE(status.reconciliationRequired);  // held, nothing active
}

TEST_F(HostingCoordinatorTest, ShutdownRefusesEverythingAfterIt) {
  auto coordinator = make();
  coordinator->ensureStartupRecovery();
  coordinator->shutdownForTermination();
  EXPECT_EQ(gateway_->log, std::vector<std::string>{"stop"});
  EXPECT_FALSE(power_->held);
  EXPECT_TRUE(runtime_->stops.empty());  // the applications keep running

  const std::vector<std::function<void()>> calls = {
      [&] { (void)coordinator->status(); },
      [&] { (void)coordinator->setEnabled(true); },
      [&] { (void)coordinator->setEnabled(false); },
      [&] { (void)coordinator->parkForAccountSwitch(); },
      [&] { (void)coordinator->resumeAfterAccountSwitch(); },
      [&] { coordinator->prepareForExplicitApplicationStart(); },
      [&] { (void)coordinator->completeExplicitApplicationLifecycleChange(); },
      [&] { coordinator->ensureStartupRecovery(); },
      [&] { coordinator->reconcileDisconnectedGateway(); },
  };
  // Every entry point listed must fail with the same shutdown error, including turning Server Mode
  // off and parking, which would otherwise stop hosting.
  for (const auto& call : calls) {
    const auto error = errorOf<DomainError>(call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1004);
    EXPECT_EQ(error->message(), "The Tavrin runtime agent is shutting down.");
  }
  coordinator->shutdownForTermination();
  // The second shutdown returns without throwing and does not stop the gateway again.
  EXPECT_EQ(gateway_->log.size(), 1u);
}

TEST(HostingProfileResumeOutcome, NamesTheApplicationsThatDidNotComeBack) {
  using RuntimeHostingProfileResumeOutcomePolicy::failedRuntimeApplicationIds;
  // Removing "c" leaves b, a, a, which becomes a, b once duplicates are dropped and the rest is
  // sorted.
  EXPECT_EQ(failedRuntimeApplicationIds({"b", "a", "c", "a"}, {"c"}),
            (std::vector<std::string>{"a", "b"}));
  // An application that runs without having been expected is not a failure.
  EXPECT_TRUE(failedRuntimeApplicationIds({}, {"c"}).empty());
}

}  // namespace
}  // namespace tavrin
