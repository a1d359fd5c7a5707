/*
 * Tests the launch recovery from its pure parts up to real containers. A table drives the
 * selection, and a counter of operations in flight checks the batch's concurrency. The recovery as
 * a whole then runs against a record store in a temporary directory, with callbacks that note
 * which records they were given instead of calling Docker. The last fixture starts and stops
 * actual containers through the engine helper. The record tests share one builder that yields a
 * complete running record, from which single fields are changed.
 */
#include "agent/docker/docker_hosting_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "agent/docker/docker_engine_test_support.h"
#include "agent/docker/docker_runtime_paths.h"
#include "shared/foundation/iso8601.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

using TempDirectory = docker_test::TemporaryDirectory;

using docker_test::agentErrorOf;

using Selection = RuntimeHostingRecoverySelection;
using Map = RuntimeAuthoritativeActiveReleaseIds;

// The expected value covers both index lists and the unresolved count, so a case also fails when
// the right records stop but are counted wrongly. Map{} and std::nullopt are separate inputs: lone
// candidates are stopped under the first and restarted under the second.
TEST(RuntimeHostingRecoverySelectionPolicy, SelectsOneReleasePerApplication) {
  const struct {
    const char* why;
    std::vector<RuntimeHostingRecoveryCandidateIdentity> candidates;
    std::optional<Map> map;
    Selection expected;
  } cases[] = {
      {"no map: one candidate per application restarts",
       {{"A", "R1"}, {"B", "R1"}},
       std::nullopt,
       {.recoverIndices = {0, 1}, .stopIndices = {}, .unresolvedApplicationCount = 0}},
      {"no map: several candidates of one application are all stopped",
       {{"A", "R1"}, {"A", "R2"}, {"B", "R1"}, {"A", "R3"}},
       std::nullopt,
       {.recoverIndices = {2}, .stopIndices = {0, 1, 3}, .unresolvedApplicationCount = 1}},
      {"empty map stops everything without counting",
       {{"A", "R1"}, {"B", "R2"}},
       Map{},
       {.recoverIndices = {}, .stopIndices = {0, 1}, .unresolvedApplicationCount = 0}},
      {"the authoritative release restarts, the other stops",
       {{"A", "R1"}, {"A", "R2"}},
       Map{{"A", "R2"}},
       {.recoverIndices = {1}, .stopIndices = {0}, .unresolvedApplicationCount = 0}},
      {"two candidates of the authoritative release are unresolved",
       {{"A", "R2"}, {"A", "R2"}},
       Map{{"A", "R2"}},
       {.recoverIndices = {}, .stopIndices = {0, 1}, .unresolvedApplicationCount = 1}},
      {"no candidate of the authoritative release is unresolved",
       {{"A", "R1"}},
       Map{{"A", "R9"}},
       {.recoverIndices = {}, .stopIndices = {0}, .unresolvedApplicationCount = 1}},
      {"an application the map does not name stops without counting",
       {{"B", "R1"}, {"A", "R2"}},
       Map{{"A", "R2"}},
       {.recoverIndices = {1}, .stopIndices = {0}, .unresolvedApplicationCount = 0}},
      {"nothing to select", {}, Map{{"A", "R1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RuntimeHostingRecoverySelectionPolicy::select(c.candidates, c.map), c.expected);
  }
}

/// Counts operations in flight and their peak.
struct InFlight {
  std::mutex mutex;
  std::condition_variable changed;
  int now = 0;
  // Never goes down, so a waiter that wakes late still sees that the wanted number was reached,
  // even if others have left by then.
  int peak = 0;

  void enter() {
    std::lock_guard lock(mutex);
    // The increment comes first so that the entering operation is included in the peak.
    peak = std::max(peak, ++now);
    changed.notify_all();
  }
  void leave() {
    std::lock_guard lock(mutex);
    --now;
  }
  /// Waits until `count` have been in flight together; false after the deadline.
  bool awaitTogether(int count) {
    std::unique_lock lock(mutex);
    // The deadline turns a batch with too few workers into a failed expectation instead of a hang.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return peak >= count; });
  }
};

// Items 0 to 3 are drawn first and hold their workers until four are in flight, which proves that
// the limit is reached; a peak of exactly 4 proves that it is not exceeded.
TEST(RuntimeHostingRecoveryBatch, BoundsConcurrencyAndKeepsItemOrder) {
  InFlight flight;
  const std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::atomic<bool> fourTogether{false};
  // The item type is spelled out because a lambda does not let the compiler deduce it through the
  // std::function parameter.
  const auto flags = RuntimeHostingRecoveryBatch::run<int>(items, 4, [&](const int& item) {
    flight.enter();
    if (item < 4 && flight.awaitTogether(4)) fourTogether = true;
    flight.leave();
    // Thrown after leave(), so the failing item does not stay counted as in flight.
    if (item == 7) throw std::runtime_error("failed item");  // counts as false
    return item % 3 != 0;
  });
  EXPECT_TRUE(fourTogether);
  EXPECT_EQ(flight.peak, 4);
  // Items 0, 3, 6 and 9 are false as multiples of three and item 7 because it threw. Completion
  // order varies between runs, so this match needs flags stored by index.
  EXPECT_EQ(flags,
            (std::vector<bool>{false, true, true, false, true, true, false, false, true, false}));
}

// A limit of 0 is raised to one worker, hence a peak of 1 with all three items done.
TEST(RuntimeHostingRecoveryBatch, LimitZeroRunsOneAtATimeAndEmptyRunsNothing) {
  InFlight flight;
  const std::vector<int> items = {1, 2, 3};
  const auto flags = RuntimeHostingRecoveryBatch::run<int>(items, 0, [&](const int&) {
    flight.enter();
    flight.leave();
    return true;
  });
  EXPECT_EQ(flags, std::vector<bool>(3, true));
  EXPECT_EQ(flight.peak, 1);
  EXPECT_TRUE(
      RuntimeHostingRecoveryBatch::run<int>({}, 4, [](const int&) { return true; }).empty());
}

// Builds a record that the recovery accepts as running with complete ownership metadata. The two
// ids are parameters because their absence decides whether the record takes part in the selection.
DockerDeploymentRecord ownedRecord(const std::string& providerInstance,
                                   std::optional<std::string> applicationId,
                                   std::optional<std::string> releaseId) {
  DockerDeploymentRecord record;
  record.appId = "app";
  record.providerInstance = record.containerName = providerInstance;
  record.imageReference = "tavrin.local/app:1";
  record.networkName = providerInstance + "-net";
  record.state = "running";
  record.versionId = "v1";
  record.ociDigest = "sha256:" + std::string(64, 'a');
  record.internalPort = 8080;
  record.updatedAt = *corvel::CorvelISO8601::parse("2026-01-02T03:04:05Z");
  record.securityProfileVersion = 4;
  record.workspaceId = "ws";
  record.ingressProxyContainerName = providerInstance + "-in";
  record.ingressProxyImageReference = "tavrin.local/app:1-ingress";
  record.egressProxyContainerName = providerInstance + "-out";
  record.egressProxyImageReference = "tavrin.local/app:1-egress";
  record.egressNetworkName = providerInstance + "-egress";
  record.egressPolicyMode = "deny_all";
  record.egressPolicyRules = std::vector<DockerRecordedEgressRule>{};
  record.runtimeApplicationId = std::move(applicationId);
  record.releaseId = std::move(releaseId);
  return record;
}

// Stores five records: two rival releases of application A, one without ids, one already stopped
// and one lacking its workspace id. The last two should reach neither callback.
class HostingRecoveryTest : public ::testing::Test {
 protected:
  HostingRecoveryTest() : store_(DockerRuntimePaths::forRuntimeRoot(temp_.path() / "runtime")) {
    store_.paths().prepare();
    store_.persist(ownedRecord("a-old", "A", "R1"));
    store_.persist(ownedRecord("a-new", "A", "R2"));
    store_.persist(ownedRecord("classic", std::nullopt, std::nullopt));
    auto stopped = ownedRecord("parked", "B", "R1");
    stopped.state = "stopped";
    store_.persist(stopped);
    auto incomplete = ownedRecord("unproven", "C", "R1");
    incomplete.workspaceId.reset();
    store_.persist(incomplete);
  }

  RuntimeServerModeState recover(std::optional<Map> map, bool restartsSucceed = true) {
    RuntimeHostingRecoveryActions actions;
    // Left empty without a map, which is how the recovery learns that there is no journal map.
    if (map) actions.authoritativeActiveReleaseIds = [map] { return *map; };
    actions.recover = [this, restartsSucceed](const DockerDeploymentRecord& record) {
      // Restarts arrive from several worker threads at once, so the sets need the lock.
      std::lock_guard lock(mutex_);
      recovered_.insert(record.providerInstance);
      return restartsSucceed;
    };
    actions.stop = [this](const DockerDeploymentRecord& record) {
      std::lock_guard lock(mutex_);
      stopped_.insert(record.providerInstance);
      return true;
    };
    return recoverHostingStateAfterAgentLaunch(store_, actions);
  }

  // Declared before the store, whose constructor argument uses its path; members are initialized
  // in declaration order.
  TempDirectory temp_;
  DockerDeploymentRecordStore store_;
  std::mutex mutex_;
  std::set<std::string> recovered_;
  std::set<std::string> stopped_;
};

// R2 picks "a-new", and "classic" restarts for lack of ids. The sets are compared in full, so
// "parked" or "unproven" turning up in either would fail. The one stop succeeds, so the failure
// count is 0 and no reconciliation is due.
TEST_F(HostingRecoveryTest, RestartsTheAuthoritativeReleaseAndRecordsWithoutIdentity) {
  const auto state = recover(Map{{"A", "R2"}});
  EXPECT_EQ(recovered_, (std::set<std::string>{"a-new", "classic"}));
  EXPECT_EQ(stopped_, (std::set<std::string>{"a-old"}));
  EXPECT_TRUE(state.desiredEnabled);
  EXPECT_TRUE(state.active);
  EXPECT_FALSE(state.reconciliationRequired);
  EXPECT_EQ(state.lastStopReason, std::nullopt);
}

// Both stops succeed, yet the undecided application alone counts as one failure, while the restart
// of "classic" makes the state active.
TEST_F(HostingRecoveryTest, WithoutAMapNeitherWriterOfAnApplicationStarts) {
  const auto state = recover(std::nullopt);
  EXPECT_EQ(recovered_, (std::set<std::string>{"classic"}));
  EXPECT_EQ(stopped_, (std::set<std::string>{"a-new", "a-old"}));
  EXPECT_TRUE(state.active);
  EXPECT_TRUE(state.reconciliationRequired);
}

// Both restarts are attempted and fail, so hosting stays desired although nothing runs.
TEST_F(HostingRecoveryTest, FailedRestartsLeaveTheStateInactiveAndUnreconciled) {
  const auto state = recover(Map{{"A", "R2"}}, /*restartsSucceed=*/false);
  EXPECT_TRUE(state.desiredEnabled);
  EXPECT_FALSE(state.active);
  EXPECT_TRUE(state.reconciliationRequired);
}

class HostingRecordEngineTest : public docker_test::DockerEngineTest {
 protected:
  void SetUp() override {
    DockerEngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one must
    // check before it uses the engine.
    if (IsSkipped() || HasFatalFailure()) return;
    prefix_ = docker_test::uniqueName("d2-recovery");
    image_ = engine_->buildBusyboxImage("tavrin.local/" + prefix_ + ":test");
  }

  void createSleeper(const std::string& name) {
    // Registered before the create command, so a container is already tracked if that command
    // fails midway.
    engine_->trackContainer(name);
    // `sleep` as a container's first process does not react to the stop signal, so Docker waits
    // out the timeout before killing it; one second keeps the test short.
    engine_->run({"create", "--name", name, "--network", "none", "--stop-timeout", "1", image_,
                  "sleep", "300"});
    containers_.push_back(name);
  }

  std::string runningState(const std::string& name) {
    return engine_->run({"inspect", "--format", "{{.State.Running}}", name});
  }

  std::string prefix_;
  std::string image_;
  std::vector<std::string> containers_;
};

TEST_F(HostingRecordEngineTest, StartsAndStopsTheRecordedContainersAndForgetsTheDesire) {
  auto record = ownedRecord(prefix_, "A", "R1");
  for (const auto& name : {record.containerName, *record.egressProxyContainerName,
                           *record.ingressProxyContainerName}) {
    createSleeper(name);
  }
  DockerDeploymentRecordStore store(DockerRuntimePaths::forRuntimeRoot(engine_->runtimeRoot()));
  store.paths().prepare();
  // Stored up front so that the final check can see the stop rewrite "running" as "stopped".
  store.persist(record);

  ASSERT_TRUE(startHostingRecord(engine_->docker(), record));
  for (const auto& name : containers_) EXPECT_EQ(runningState(name), "true") << name;

  ASSERT_TRUE(stopHostingRecord(engine_->docker(), store, record, /*preserveDesiredState=*/false));
  for (const auto& name : containers_) EXPECT_EQ(runningState(name), "false") << name;
  EXPECT_EQ(store.loadAllRecords().at(0).state, "stopped");

  // The egress proxy exists and is started first; the absent application container then fails the
  // call.
  auto missing = record;
  missing.containerName = prefix_ + "-absent";
  EXPECT_FALSE(startHostingRecord(engine_->docker(), missing));
}

}  // namespace
}  // namespace tavrin
