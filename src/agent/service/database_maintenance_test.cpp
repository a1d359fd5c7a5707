/*
 * Drives the maintenance round, the loop, its sleep and the schedule ticks with fakes in place of
 * the subsystems. A recorder behind the step functions logs calls as text, so one ordered list
 * shows what ran, with which limits and where a round broke off. Loop tests swap in a sleep that
 * returns at once and can request the stop itself; only the last loop test uses the real one.
 */
#include "agent/service/database_maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Steps that record what ran, with their arguments; `failing` names the steps that throw.
struct RecordingSteps {
  std::vector<std::string> ran;
  std::vector<std::string> failing;
  RuntimeAgentDatabaseMaintenanceSteps steps;

  // The lambdas hold `this`, so an instance must stay where it was built: a copy's steps would
  // still write to the original's `ran`.
  RecordingSteps() {
    steps.accountSwitchInProgress = [this] {
      record("switch?");
      return false;
    };
    steps.reconcileDisconnectedGateway = [this] { record("gateway"); };
    steps.reconcileExpiredTemporaryConnections = [this](std::uint8_t limit) {
      record("temporary " + std::to_string(limit));
    };
    steps.ensureFreshSession = [this](double validity) {
      record("session " + std::to_string(static_cast<int>(validity)));
    };
    steps.reconcileDatabaseBackupSchedules = [this] { record("schedules"); };
    steps.reconcileDatabaseOperations = [this](std::uint8_t limit) {
      record("operations " + std::to_string(limit));
    };
  }

  // The name is the text before the first space: "temporary 100" gives "temporary", and "gateway",
  // with no space, gives itself. The step is logged before the throw, so a failing step still
  // shows in `ran`; the name is taken first because the push moves `step` away.
  void record(std::string step) {
    const std::string name = step.substr(0, step.find(' '));
    ran.push_back(std::move(step));
    for (const std::string& failure : failing) {
      if (failure == name) throw std::runtime_error(name + " failed");
    }
  }
};

// "session" stays out of the failing list because its failure ends the round before the schedules.
// The errors that are listed get dropped, so both cases must give the same list.
TEST(DatabaseMaintenanceRound, RunsEachStepInOrderWithItsLimitsAndDropsTheirErrors) {
  const struct {
    const char* why;
    std::vector<std::string> failing;
  } cases[] = {
      {"nothing fails", {}},
      {"every step but the session fails", {"switch?", "gateway", "temporary", "schedules"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RecordingSteps world;
    world.failing = c.failing;
    runDatabaseMaintenanceRound(world.steps);
    // A registry that cannot be read counts as no switch in progress.
    EXPECT_THAT(world.ran, ElementsAre("switch?", "gateway", "temporary 100", "session 300",
                                       "schedules", "operations 10"));
  }
}

TEST(DatabaseMaintenanceRound, LeavesOutWhatItsSubsystemsOrTheSessionDoNotAllow) {
  const struct {
    const char* why;
    std::function<void(RecordingSteps&)> arrange;
    std::vector<std::string> ran;
  } cases[] = {
      {"an account switch in progress",
       [](RecordingSteps& w) {
         w.steps.accountSwitchInProgress = [&w] {
           w.record("switch?");
           return true;
         };
       },
       {"switch?"}},
      {"no registry: never a switch",
       [](RecordingSteps& w) { w.steps.accountSwitchInProgress = nullptr; },
       {"gateway", "temporary 100", "session 300", "schedules", "operations 10"}},
      {"no hosting coordinator",
       [](RecordingSteps& w) { w.steps.reconcileDisconnectedGateway = nullptr; },
       {"switch?", "temporary 100", "session 300", "schedules", "operations 10"}},
      {"no device session",
       [](RecordingSteps& w) { w.failing = {"session"}; },
       {"switch?", "gateway", "temporary 100", "session 300"}},
      {"no session manager",
       [](RecordingSteps& w) { w.steps.ensureFreshSession = nullptr; },
       {"switch?", "gateway", "temporary 100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RecordingSteps world;
    c.arrange(world);
    runDatabaseMaintenanceRound(world.steps);
    // Whole lists are compared, so an extra step fails too. A session that throws leaves "session
    // 300" as the last entry, while an empty session function leaves none; both stop before the
    // schedules.
    EXPECT_EQ(world.ran, c.ran);
  }
}

// A sleep that returns at once and counts; during sleep number `stopDuringSleep` it asks for the
// stop, as a shutdown during that sleep would.
struct CountingSleep {
  int sleeps = 0;
  int stopDuringSleep = 0;  // 0: never
  std::vector<std::chrono::nanoseconds> durations;
  std::stop_source* source = nullptr;

  // The returned function keeps a pointer to this object, which must outlive the loop that calls
  // it.
  MaintenanceSleep sleep() {
    return [this](std::chrono::nanoseconds duration, std::stop_token stop) {
      ++sleeps;
      durations.push_back(duration);
      // Counted before the comparison, so the first sleep is number 1 and 0 matches none; `source`
      // must be set for any other value. With the token from that same source, the return below is
      // false in this very sleep.
      if (sleeps == stopDuringSleep) source->request_stop();
      return !stop.stop_requested();
    };
  }
};

TEST(DatabaseMaintenanceLoop, SleepsSixtySecondsBeforeEachRoundUntilStopped) {
  RecordingSteps world;
  std::stop_source source;
  int rounds = 0;
  // The third round is cancelled while it runs: it still ends, and no sleep follows.
  world.steps.reconcileDatabaseOperations = [&](std::uint8_t) {
    // This step is the last of a round. With the stop requested in round 3, the loop's condition
    // fails before a fourth sleep.
    if (++rounds == 3) source.request_stop();
  };
  CountingSleep sleeper;
  runDatabaseMaintenanceLoop(world.steps, source.get_token(), sleeper.sleep());
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(sleeper.sleeps, 3);
  EXPECT_THAT(sleeper.durations, ElementsAre(60s, 60s, 60s));
}

// `ran` must stay empty in each case, so the number of sleeps shows the way out: 0 when the loop's
// condition already fails, 1 when the sleep reports the stop or the executor check after it fails.
TEST(DatabaseMaintenanceLoop, EndsWithoutARoundWhenStoppedOrWithoutADatabaseExecutor) {
  const struct {
    const char* why;
    bool executor;
    bool stopBeforeStart;
    int stopDuringSleep;
    int sleeps;
  } cases[] = {
      {"stopped before it starts", true, true, 0, 0},
      {"stopped during its first sleep", true, false, 1, 1},
      {"no database executor: ends at its first wake-up", false, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RecordingSteps world;
    if (!c.executor) {
      world.steps.reconcileExpiredTemporaryConnections = nullptr;
      world.steps.reconcileDatabaseOperations = nullptr;
    }
    std::stop_source source;
    if (c.stopBeforeStart) source.request_stop();
    CountingSleep sleeper;
    sleeper.source = &source;
    sleeper.stopDuringSleep = c.stopDuringSleep;
    runDatabaseMaintenanceLoop(world.steps, source.get_token(), sleeper.sleep());
    EXPECT_EQ(sleeper.sleeps, c.sleeps);
    EXPECT_THAT(world.ran, IsEmpty());
  }
}

TEST(DatabaseMaintenanceLoop, ItsSleepEndsEarlyOnlyForAStopRequest) {
  EXPECT_TRUE(sleepUnlessStopped(1ns, {}));

  std::stop_source source;
  // Declared after `source`, so the future is destroyed first, and its destructor waits for the
  // thread that still refers to `source`.
  auto sleeping = std::async(std::launch::async, [&] {
    return sleepUnlessStopped(std::chrono::hours(1), source.get_token());
  });
  // The request may come before the other thread has begun to wait; the token stays stopped, so
  // the sleep returns false in either order.
  source.request_stop();
  // Far below the hour asked for, so being ready by now means that the stop ended the wait.
  ASSERT_EQ(sleeping.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(sleeping.get());
}

struct Candidate {
  std::string scheduleId;
  std::string schedule;
  std::uint64_t databaseGeneration = 0;
  bool databaseReady = false;
  bool activeDeployment = false;
  bool sqliteWriterTransition = false;
  bool backupOperationInFlight = false;
};

// Member names and order must suit the designated initialisers in backupScheduleTickSnapshot,
// which C++ requires in declaration order.
struct Snapshot {
  std::string scheduleId;
  std::string schedule;
  std::uint64_t databaseGeneration = 0;
  bool macOnline = false;
  bool databaseReady = false;
  bool activeDeployment = false;
  bool sqliteWriterTransition = false;
  bool backupOperationInFlight = false;
  bool operator==(const Snapshot&) const = default;
};

TEST(BackupSchedules, EachCandidateIsTickedInOrderUntilATickFails) {
  std::vector<Candidate> candidates;
  for (int index = 1; index <= 5; ++index) {
    // Index 2 gives generation 2 and a ready database, since 2 is even; only index 5 has a backup
    // in flight.
    candidates.push_back({"schedule-" + std::to_string(index), "daily", std::uint64_t(index),
                          index % 2 == 0, true, false, index == 5});
  }
  std::vector<Snapshot> ticked;
  auto tick = [&](const Snapshot& snapshot) {
    ticked.push_back(snapshot);
    // Logged before the throw, so the failing third tick counts: 3 entries, and schedules 4 and 5
    // are not reached.
    if (ticked.size() == 3) throw std::runtime_error("claim refused");
  };
  EXPECT_THROW(tickBackupSchedules<Snapshot>(candidates, tick), std::runtime_error);
  ASSERT_EQ(ticked.size(), 3u);
  EXPECT_EQ(ticked[1], (Snapshot{.scheduleId = "schedule-2",
                                 .schedule = "daily",
                                 .databaseGeneration = 2,
                                 .macOnline = true,
                                 .databaseReady = true,
                                 .activeDeployment = true,
                                 .sqliteWriterTransition = false,
                                 .backupOperationInFlight = false}));

  ticked.clear();
  tickBackupSchedules<Snapshot>(std::vector<Candidate>{}, tick);
  EXPECT_THAT(ticked, IsEmpty());
}

}  // namespace
}  // namespace tavrin
