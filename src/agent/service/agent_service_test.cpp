/*
 * Exercises the agent service from construction through launch recovery to shutdown, along with
 * the helpers it leans on. The fixture tests build a real service over a temporary data home and
 * compare the exception pointers it holds per subsystem: an equal pointer means that a failure was
 * passed along from its cause, not raised anew. The recovery tests replace the service with a
 * world of recording callbacks, a log sink in memory and real barriers, so the order of stages,
 * the log lines and the barrier states can be checked after one synchronous run. The remaining
 * tests drive concurrent callers with promises and polling, or put fakes behind the command-line
 * gate.
 */
#include "agent/service/agent_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/device/device_session_manager.h"
#include "agent/device/hosting_profile_registry.h"
#include "agent/docker/docker_foundation.h"
#include "agent/journal/journal_open.h"
#include "agent/service/agent_composition.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Phase = corvel::RuntimeHostingProfileTransitionPhase;

// Has to stay well under the 60 s sleep of the maintenance loop: the restart test tells a loop
// that was stopped from one that slept to its end by finishing within this time.
constexpr auto kDeadline = std::chrono::seconds(20);

// Gets the typed error back by rethrowing the pointer, which must not be null because
// std::rethrow_exception has undefined behaviour then. Any other std::exception marks the test
// failed and yields a placeholder with code 0 and no message, so the caller can go on comparing.
corvel::DomainError domainErrorOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const corvel::DomainError& domainError) {
    return domainError;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not a domain error: " << other.what();
  }
  return corvel::DomainError("", 0, {});
}

// Each test gets a data directory of its own, so that what one writes (the registry, the journal,
// keychain items) is not what the next one reads.
class ServiceCompositionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tvsc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Copied before setenv runs, since changing the variable may invalidate the pointer that
    // getenv returned.
    if (const char* previous = std::getenv("XDG_DATA_HOME")) previousDataHome_ = previous;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    if (previousDataHome_) ::setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
    // With an error code remove_all does not throw, so a leftover file cannot fail a test that has
    // already passed.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Valid before any service exists, which lets a test plant a broken registry or journal here and
  // then construct the service over it.
  fs::path tavrin() const { return root_ / "data" / "Tavrin"; }
  fs::path registryFile() const { return tavrin() / "HostingProfiles" / "registry.json"; }
  // Points the client at a path that does not exist, so the Docker lookup fails the same way on a
  // computer with Docker as on one without.
  static RuntimeAgentServiceSettings withoutDocker() {
    return {.dockerClientPath = "/nonexistent/tavrin-test/docker"};
  }
  // Asks the real resolver, which reports failure by throwing; the resolved value itself is not
  // needed.
  static bool dockerClientTrusted() {
    try {
      static_cast<void>(DockerExecutableResolver().resolve());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  fs::path root_;
  // Stays empty when the variable was not set, which is different from being set to an empty
  // string.
  std::optional<std::string> previousDataHome_;
};

TEST_F(ServiceCompositionTest, AFreshDataDirectoryGetsItsRegistryJournalAndStoresAtOnce) {
  // Nothing is called on the service to prepare it, so whatever the checks below find on disk was
  // put there by the constructor.
  const RuntimeAgentService service(withoutDocker());
  using enum RuntimeAgentSubsystem;
  // Fatal on failure, because value() is dereferenced a few lines down.
  ASSERT_TRUE(service.hostingProfileRegistryResult().succeeded())
      << describeError(service.constructionError(hostingProfileRegistry));
  EXPECT_TRUE(fs::is_regular_file(registryFile()));
  // The first profile lives on legacy storage: no namespace on its items, the registry's
  // placeholder on the CLI authorisation's.
  const auto context = service.hostingProfileRegistryResult().value()->activeContext();
  EXPECT_TRUE(context.usesLegacyStorage);
  EXPECT_EQ(service.loadedHostingProfileId(), context.profileId);
  // A null namespace stands for legacy storage. The test of the active profile covers the other
  // case, where the profile id becomes part of the names.
  EXPECT_EQ(service.keychainNames(), RuntimeAgentKeychainNames::forNamespace(std::nullopt));
  EXPECT_EQ(service.keychainNames().cliAuthorizationAccount,
            "cli-authorization.unavailable-profile-registry");

  // The journal exists as soon as the service does, migrated and checked.
  ASSERT_TRUE(service.journalResult().succeeded())
      << describeError(service.constructionError(journal));
  const fs::path journalFile = tavrin() / "DockerRuntime" / "runtime-journal.sqlite3";
  EXPECT_EQ(service.journalResult().value()->databasePath(), journalFile);
  EXPECT_TRUE(fs::is_regular_file(journalFile));
  EXPECT_TRUE(service.journalResult().value()->listOperations({.limit = 10}).operations.empty());

  // What cannot fail is there; the session manager reads the (empty) session store.
  ASSERT_TRUE(service.sessionManager().succeeded());
  EXPECT_FALSE(service.sessionManager().value()->credentialSnapshot());
  ASSERT_TRUE(service.applicationSecretStore().succeeded());

  // Gateway supervision needs neither Docker nor the journal, and the gateway adapter is built on
  // it; the hosting coordinator meets the missing controller first.
  EXPECT_TRUE(service.gatewaySupervisorResult().succeeded())
      << describeError(service.constructionError(gatewaySupervisor));
  EXPECT_TRUE(service.gatewayAdapterResult().succeeded())
      << describeError(service.constructionError(gatewayAdapter));
  // Equal pointers, not just equal texts: the coordinator holds the very exception that stopped
  // the controller.
  EXPECT_EQ(service.constructionError(hostingCoordinator), service.constructionError(controller));
}

TEST_F(ServiceCompositionTest, WithoutTheDockerClientEveryDockerSubsystemHoldsItsError) {
  const RuntimeAgentService service(withoutDocker());
  using enum RuntimeAgentSubsystem;
  // A reference into the service, so it is good only as long as the service lives.
  const std::exception_ptr& docker = service.constructionError(controller);
  ASSERT_TRUE(docker);
  const corvel::DomainError error = domainErrorOf(docker);
  EXPECT_EQ(error.code(), 1201);
  EXPECT_EQ(error.message(), "The signed Docker Desktop application is not available.");
  for (const auto subsystem :
       {databaseRuntime, executor, preparedArtifactService, hostingCoordinator,
        databaseBackupCoordination, databaseStudioService}) {
    // The number printed on failure is the enum value of the subsystem, the only hint as to which
    // pass of the loop went wrong.
    EXPECT_EQ(service.constructionError(subsystem), docker) << static_cast<int>(subsystem);
  }
  EXPECT_EQ(service.planV2WithoutDatabasesResult().error(), docker);
  // Nothing that needs no Docker is touched.
  EXPECT_FALSE(service.constructionError(journal));
  EXPECT_FALSE(service.constructionError(sessionManager));
  EXPECT_FALSE(service.constructionError(applicationSecretStore));

  // The health report turns held exceptions into messages: the one Docker error shows up both as
  // the Docker failure and as the plan executor's, while the journal, which did open, reports
  // none.
  const corvel::RuntimeDeploymentServiceHealth health = service.deploymentServiceHealth();
  EXPECT_EQ(health.dockerDesktopFailure, error.message());
  EXPECT_EQ(health.planExecutorFailure, error.message());
  EXPECT_FALSE(health.journalFailure);
}

TEST_F(ServiceCompositionTest, AnUnreadableRegistryFailsEveryResultAndNamesNoProfile) {
  // An ofstream creates the file but not its directories.
  fs::create_directories(registryFile().parent_path());
  {
    // The inner block closes the stream, so the text is on disk before the service reads it.
    std::ofstream broken(registryFile());
    // Well-formed JSON with the wrong content, so it is the check of the content that has to
    // reject it and not the parser.
    broken << "{\"schema\": \"not the registry\"}";
  }
  // Gives the file mode 0600 whatever the umask of the test run is.
  fs::permissions(registryFile(), fs::perms::owner_read | fs::perms::owner_write);
  const RuntimeAgentService service(withoutDocker());
  using enum RuntimeAgentSubsystem;
  ASSERT_FALSE(service.hostingProfileRegistryResult().succeeded());
  EXPECT_FALSE(service.loadedHostingProfileId());
  EXPECT_EQ(service.keychainNames().sessionAccount, "device-session.unavailable-profile-registry");
  EXPECT_EQ(describeError(service.constructionError(cliProjectBindingRegistry)),
            "The active CLI project binding registry is invalid.");

  // The runtime paths read the registry again: the journal and the supervisor fail with that.
  const std::exception_ptr& journalError = service.constructionError(journal);
  ASSERT_TRUE(journalError);
  // Compared by text, unlike the loops below: a second read of the registry throws an exception of
  // its own, so the pointers need not match.
  EXPECT_EQ(describeError(journalError),
            describeError(service.constructionError(hostingProfileRegistry)));
  EXPECT_EQ(describeError(service.constructionError(gatewaySupervisor)),
            describeError(journalError));
  // Docker is missing too: what checks the controller first reports Docker, the rest the journal.
  const std::exception_ptr& docker = service.constructionError(controller);
  EXPECT_EQ(domainErrorOf(docker).code(), 1201);
  for (const auto subsystem : {preparedArtifactService, hostingCoordinator, databaseRuntime}) {
    EXPECT_EQ(service.constructionError(subsystem), docker) << static_cast<int>(subsystem);
  }
  for (const auto subsystem :
       {gatewayAdapter, databaseBackupCoordination, databaseApplicationDeletionFencer,
        databaseDesiredStateRecovery, databaseBackupSubsystem, databaseStudioService, executor,
        databaseExecutor, databasePlanExecutor}) {
    // These hold the journal's exception itself and not the registry's, although both read the
    // same.
    EXPECT_EQ(service.constructionError(subsystem), journalError) << static_cast<int>(subsystem);
  }
  // Still present: the objects that cannot fail.
  EXPECT_TRUE(service.sessionManager().succeeded());
  EXPECT_TRUE(service.applicationSecretStore().succeeded());

  // Without a registry recovery only opens both barriers, and logs nothing.
  RuntimeAgentService recovering(withoutDocker());
  // Declared before the sink that writes to it, as the sink keeps only a reference.
  std::ostringstream logged;
  const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  const auto logger = RuntimeAgentService::launchRecoveryLogger();
  // The logger is reached through a static function and may outlive this test, so the sink must
  // come off again before the local stream goes away; pop_back below removes exactly the one added
  // here.
  logger->sinks().push_back(sink);
  recovering.recoverAfterLaunch();
  logger->sinks().pop_back();
  EXPECT_TRUE(recovering.launchReadiness().runtimeBarrier().isFinished());
  EXPECT_EQ(logged.str(), "");
}

TEST_F(ServiceCompositionTest, AJournalThatCannotBeOpenedFailsTheAllocatorAndAllOnIt) {
  // A missing client would win over the journal, since the controller reports Docker first, and
  // the comparisons below would then see the wrong error.
  if (!dockerClientTrusted()) GTEST_SKIP() << "no trusted Docker client on this computer";
  // A directory where the journal's file belongs.
  fs::create_directories(tavrin() / "DockerRuntime" / "runtime-journal.sqlite3");
  // Default settings here, unlike in the other fixture tests, because the real client has to be
  // found.
  const RuntimeAgentService service;
  using enum RuntimeAgentSubsystem;
  const std::exception_ptr& journalError = service.constructionError(journal);
  ASSERT_TRUE(journalError);
  for (const auto subsystem :
       {controller, databaseRuntime, gatewayAdapter, executor, preparedArtifactService,
        hostingCoordinator, databaseExecutor, databasePlanExecutor}) {
    // The controller is in this list: with Docker present its own failure is the journal's, and
    // what builds on it inherits the same pointer.
    EXPECT_EQ(service.constructionError(subsystem), journalError) << static_cast<int>(subsystem);
  }
  // The supervisor needs only the paths.
  EXPECT_TRUE(service.gatewaySupervisorResult().succeeded());
  EXPECT_TRUE(service.hostingProfileRegistryResult().succeeded());
}

TEST_F(ServiceCompositionTest, TheActiveProfileNamesTheKeychainItemsTheRuntimeRootAndTheGate) {
  std::string target;
  {
    // Lives only in this block, so the service below has to learn of the switch from what was
    // stored and not from this object.
    const auto registry = RuntimeHostingProfileRegistry::tavrinDefault();
    registry->reconcileActiveProfile({.backendBaseURL = "https://127.0.0.1/api/v1",
                                      .orgId = "org-a",
                                      .ownerUserId = "usr-a",
                                      .deviceId = "dev-a",
                                      .sessionToken = corvel::SecretString(std::string(20, 't')),
                                      .sessionExpiresAt = std::chrono::system_clock::now()});
    // The id of the new profile is made during the run, so it is kept for the names and paths
    // expected at the end.
    target = registry->beginSwitch({"usr-b", "org-b", std::nullopt}, 0, 0).targetProfileId;
  }
  {
    // An account switch in progress: recovery ends at once, and the gate refuses every request
    // that may not run on a parked profile.
    RuntimeAgentService switching(withoutDocker());
    switching.recoverAfterLaunch();
    EXPECT_TRUE(switching.launchReadiness().runtimeBarrier().isFinished());
    try {
      // The first argument says whether the request may run on a parked profile. Recovery has
      // already finished the barrier, so the refusal comes from the switch and not from a wait.
      switching.ensureAcceptingRequests(false, RuntimeAgentLaunchReadinessRequirement::runtime);
      ADD_FAILURE() << "admitted during an account switch";
    } catch (const corvel::DomainError& error) {
      EXPECT_EQ(error.message(), "Tavrin is switching accounts. Wait until it finishes.");
    }
    // No expectation is needed: a refusal would throw out of the test body and fail it.
    switching.ensureAcceptingRequests(true, RuntimeAgentLaunchReadinessRequirement::runtime);
  }
  {
    // A new registry object carries on the switch that the first one began, taking it to securing
    // local data, then completing it, then marking the new account's profile ready.
    const auto registry = RuntimeHostingProfileRegistry::tavrinDefault();
    registry->updateTransition(Phase::securingLocalData);
    registry->completeSwitch();
    registry->markActiveReady("usr-b", "org-b", std::string("dev-b"));
  }
  const RuntimeAgentService service(withoutDocker());
  // The second profile is not on legacy storage: its id is part of the keychain names, and its
  // journal lies under HostingProfiles/<id> instead of directly under the data directory.
  EXPECT_EQ(service.loadedHostingProfileId(), target);
  EXPECT_EQ(service.keychainNames(), RuntimeAgentKeychainNames::forNamespace(target));
  EXPECT_EQ(service.keychainNames().sessionAccount, "device-session." + target);
  ASSERT_TRUE(service.journalResult().succeeded());
  EXPECT_EQ(service.journalResult().value()->databasePath(),
            tavrin() / "HostingProfiles" / target / "DockerRuntime" / "runtime-journal.sqlite3");
}

TEST(SharedCheck, CallersDuringARunShareItAndLaterOnesRunAgain) {
  // With a reuse time of zero, a result is shared only with callers that arrive while the run is
  // still going.
  SharedCheck shared(std::chrono::seconds(0));
  std::atomic<int> runs{0};
  // Keeps the first run open until the test lets it go, so that the second call surely has a run
  // to meet.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  const auto slow = [&] {
    // Counted before started is set, so once the test sees started the count is already 1.
    ++runs;
    started = true;
    released.wait();
    return std::string("27.3.1");
  };
  auto first = std::async(std::launch::async, [&] { return shared.run(slow); });
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(started);
  auto second = std::async(std::launch::async, [&] { return shared.run(slow); });
  // The second caller joins the run in flight instead of starting one.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(first.get(), "27.3.1");
  EXPECT_EQ(second.get(), "27.3.1");
  // This count is what proves the sharing. A second run of its own would have blocked on the same
  // future and timed out above just the same, but it would leave 2 here. The 50 ms wait gives the
  // second thread time to join before the release.
  EXPECT_EQ(runs, 1);

  // Past its reuse a finished run is not shared; a failure reaches its callers as thrown.
  EXPECT_THROW(shared.run([&]() -> std::string {
    ++runs;
    throw std::runtime_error("engine not running");
  }),
               std::runtime_error);
  // The failing call did run, making 2: the finished success was not handed out again.
  EXPECT_EQ(runs, 2);
  SharedCheck reused(std::chrono::hours(1));
  EXPECT_EQ(reused.run([] { return std::string("a"); }), "a");
  // Within the hour the second function is not called at all, so the answer is still the first
  // one's.
  EXPECT_EQ(reused.run([] { return std::string("b"); }), "a");
}

TEST_F(ServiceCompositionTest, TheCoreMeetsEachHeldFailureUnchanged) {
  const RuntimeAgentService service(withoutDocker());
  using enum RuntimeAgentSubsystem;
  // Returns what the call threw, of whatever type, or a null pointer when it returned normally.
  // Comparing the result with the held error demands that the service rethrow that same exception;
  // a new one with the same text would not be equal.
  const auto thrownBy = [](const std::function<void()>& call) {
    try {
      call();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  EXPECT_EQ(thrownBy([&] { service.ensureHostingStartupRecovery(); }),
            service.constructionError(hostingCoordinator));
  // The journal exists; the backup subsystem is what is missing.
  EXPECT_EQ(thrownBy([&] { service.reconcileDatabaseBackupSchedules(); }),
            service.constructionError(databaseBackupSubsystem));
  // A subsystem that failed to build is reported to the maintenance steps as absent; asking does
  // not throw.
  EXPECT_FALSE(service.databaseMaintenanceSteps().databaseExecutorExists());
}

TEST(RuntimeAgentService, TheMaintenanceLoopIsReplacedOnRestartAndEndsAtShutdown) {
  RuntimeAgentService service;
  // Each replaced or cancelled loop is joined during its 60 s sleep: only the stop ends it.
  auto cycle = std::async(std::launch::async, [&] {
    // Each of the loops is ended in a different way: the first by the second start, the second by
    // the cancel, and the third by the shutdown. A single join that waited out its sleep would
    // push the whole cycle past the deadline.
    service.startDatabaseMaintenanceLoop();
    service.startDatabaseMaintenanceLoop();
    service.cancelDatabaseMaintenanceLoop();
    service.startDatabaseMaintenanceLoop();
    service.shutdownForTermination();
  });
  ASSERT_EQ(cycle.wait_for(kDeadline), std::future_status::ready);
}

TEST(RuntimeAgentService, OnlyTheFirstTerminationRequestCounts) {
  RuntimeAgentService service;
  EXPECT_FALSE(service.terminationRequested());
  // Returns true just once, so of several callers asking for termination one can tell that it was
  // the first; the flag itself stays set.
  EXPECT_TRUE(service.requestTermination());
  EXPECT_FALSE(service.requestTermination());
  EXPECT_TRUE(service.terminationRequested());
}

TEST(RuntimeAgentService, ShutdownReleasesARequestWaitingForRecoveryAndTheGateRefusesIt) {
  RuntimeAgentService service;
  // Recovery is never started here, so nothing but the shutdown can open the barrier this request
  // waits on.
  auto waiting = std::async(std::launch::async, [&] {
    service.ensureAcceptingRequests(false, RuntimeAgentLaunchReadinessRequirement::runtime);
  });
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Waits until the request is really parked on the barrier. Terminating sooner could have it
  // refused on entry, and the release of a waiting request would go untested.
  while (service.launchReadiness().runtimeBarrier().waiterCount() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(service.launchReadiness().runtimeBarrier().waiterCount(), 1u);

  // Comes before the shutdown so that the request, once released, finds termination already
  // requested and is refused instead of admitted.
  ASSERT_TRUE(service.requestTermination());
  service.shutdownForTermination();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  try {
    // Rethrows here what the request threw on its own thread.
    waiting.get();
    FAIL() << "admitted after termination";
  } catch (const corvel::DomainError& error) {
    EXPECT_EQ(error.code(), 1004);
    EXPECT_EQ(error.message(), "The Tavrin runtime agent is shutting down.");
  }
  EXPECT_TRUE(service.launchReadiness().profileBarrier().isFinished());
}

// Collects the lines a logger writes, message only.
struct CapturedLog {
  // Must stay above the sink: members are built in this order and destroyed in reverse, and the
  // sink refers to the stream for its whole life.
  std::ostringstream stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);

  CapturedLog() { sink->set_pattern("%v"); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The stage names of the lines, in order.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      // Takes the text between the first '=' and the first space. In "stage=hosting
      // duration_ms=1.5" these are at 5 and 13, so 13 - 5 - 1 = 7 characters from position 6 give
      // "hosting".
      out.push_back(line.substr(line.find('=') + 1, line.find(' ') - line.find('=') - 1));
    }
    return out;
  }
};

// Launch recovery over stages that record what ran.
struct RecoveryWorld {
  // Declared before the logger, whose initialiser uses its sink.
  CapturedLog log;
  spdlog::logger logger{"launch-recovery-test", log.sink};
  RuntimeAgentLaunchReadiness readiness;
  // Filled by the callbacks in the order they run, which is what the tests compare.
  std::vector<std::string> ran;
  RuntimeAgentLaunchRecoveryStages stages;

  // Sets up the ordinary launch: no switch under way and a profile that need not be resumed. The
  // other stages stay empty, as for subsystems that failed to build. The callbacks capture this,
  // so a world must not be copied or moved.
  RecoveryWorld() {
    stages.loadTransitionPhase = [] { return std::optional<Phase>(); };
    stages.activeProfileRequiresResume = [] { return false; };
    stages.resumePendingHostingProfileSwitch = [this] { ran.push_back("resume switch"); };
    stages.startDatabaseMaintenanceLoop = [this] { ran.push_back("maintenance"); };
  }
  // Runs on the calling thread, so the records, the log and the barriers can be read as soon as it
  // returns.
  void run() { runLaunchRecovery(stages, readiness, logger); }
  bool barriersOpen() {
    return readiness.profileBarrier().isFinished() && readiness.runtimeBarrier().isFinished();
  }
};

TEST(LaunchRecovery, EndsEarlyWithoutALineWhenTheProfileIsNotReady) {
  const struct {
    const char* why;
    // Changes only the callbacks a case is about; the rest keep the defaults of the ordinary
    // launch.
    std::function<void(RuntimeAgentLaunchRecoveryStages&)> arrange;
    // Whether the pending switch is expected to be carried on, which holds for the phases of
    // taking apps offline and securing local data.
    bool resumesSwitch;
  } cases[] = {
      {"registry failed to build", [](auto& s) { s.loadTransitionPhase = nullptr; }, false},
      {"registry unreadable",
       [](auto& s) {
         s.loadTransitionPhase = []() -> std::optional<Phase> {
           throw std::runtime_error("unreadable");
         };
       },
       false},
      {"switch connecting the account",
       [](auto& s) {
         s.loadTransitionPhase = [] { return std::optional(Phase::connectingAccount); };
       },
       false},
      {"switch failed safe",
       [](auto& s) { s.loadTransitionPhase = [] { return std::optional(Phase::failedSafe); }; },
       false},
      {"switch taking apps offline",
       [](auto& s) {
         s.loadTransitionPhase = [] { return std::optional(Phase::takingAppsOffline); };
       },
       true},
      {"switch securing local data, and carrying it on fails",
       [](auto& s) {
         s.loadTransitionPhase = [] { return std::optional(Phase::securingLocalData); };
         // Copies the recording callback before replacing it, so the attempt still appears in the
         // record although it then throws.
         auto resume = s.resumePendingHostingProfileSwitch;
         s.resumePendingHostingProfileSwitch = [resume] {
           resume();
           throw std::runtime_error("switch failed");
         };
       },
       true},
      {"invalid checkpoint idle",
       [](auto& s) { s.loadTransitionPhase = [] { return std::optional(Phase::idle); }; }, false},
      {"invalid checkpoint ready",
       [](auto& s) { s.loadTransitionPhase = [] { return std::optional(Phase::ready); }; }, false},
      {"profile waits to be resumed",
       [](auto& s) { s.activeProfileRequiresResume = [] { return true; }; }, false},
      {"resume flag unreadable",
       [](auto& s) {
         s.activeProfileRequiresResume = []() -> bool { throw std::runtime_error("unreadable"); };
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RecoveryWorld world;
    // Present so that a recovery that wrongly went on would leave a trace, in addition to the
    // maintenance entry.
    world.stages.hosting = [&world] { world.ran.push_back("hosting"); };
    c.arrange(world.stages);
    world.run();
    // Even a launch that stops early must open both barriers, or requests waiting on them would
    // stay blocked.
    EXPECT_TRUE(world.barriersOpen());
    EXPECT_THAT(world.log.lines(), IsEmpty());
    if (c.resumesSwitch) {
      // An exact match, so it also shows that neither hosting nor maintenance ran after the switch
      // was resumed.
      EXPECT_THAT(world.ran, ElementsAre("resume switch"));
    } else {
      EXPECT_THAT(world.ran, IsEmpty());
    }
  }
}

TEST(LaunchRecovery, RunsEveryStageInOrderPastFailuresAndLogsSevenLines) {
  RecoveryWorld world;
  // The returned callback captures the name by value, because the parameter is gone by the time
  // recovery calls it.
  auto stage = [&world](std::string name) { return [&world, name] { world.ran.push_back(name); }; };
  // Folds the barrier check into the recorded name, so the single ordered comparison below covers
  // both.
  world.stages.applicationOperations = [&world] {
    // Requests that need only the profile go ahead while the later stages run.
    world.ran.push_back(world.readiness.profileBarrier().isFinished() &&
                                !world.readiness.runtimeBarrier().isFinished()
                            ? "application operations, profile open"
                            : "application operations, barriers wrong");
  };
  world.stages.sqliteWriter = [&world] {
    world.ran.push_back("sqlite writer");
    // Thrown after recording: the later stages must still run, and this one must still get its log
    // line.
    throw std::runtime_error("fence held");
  };
  world.stages.databaseStudio = stage("studio");
  world.stages.databaseOperations = stage("database operations");
  world.stages.hosting = stage("hosting");
  world.run();

  // Maintenance starts last and writes no line of its own; the seven lines are profile_ready, the
  // five stages and complete.
  EXPECT_THAT(world.ran, ElementsAre("application operations, profile open", "sqlite writer",
                                     "studio", "database operations", "hosting", "maintenance"));
  EXPECT_THAT(world.log.stages(),
              ElementsAre("profile_ready", "application_operations", "sqlite_writer",
                          "database_studio", "database_operations", "hosting", "complete"));
  for (const std::string& line : world.log.lines()) {
    // MatchesRegex has to match the whole line. Six decimals of a millisecond resolve single
    // nanoseconds.
    EXPECT_THAT(line, ::testing::MatchesRegex("stage=[a-z_]+ duration_ms=[0-9]+\\.[0-9]{6}"));
  }
  EXPECT_TRUE(world.barriersOpen());
}

// With the stages left empty the log must look the same as in a full run, so a reader of it always
// finds the same seven names; only the record of what ran differs.
TEST(LaunchRecovery, SkipsStagesWhoseSubsystemFailedButStillLogsThemAndStartsMaintenance) {
  RecoveryWorld world;  // no later stage at all
  world.run();
  EXPECT_THAT(world.log.stages(),
              ElementsAre("profile_ready", "application_operations", "sqlite_writer",
                          "database_studio", "database_operations", "hosting", "complete"));
  EXPECT_THAT(world.ran, ElementsAre("maintenance"));
  EXPECT_TRUE(world.barriersOpen());
}

TEST(LaunchRecovery, ShutdownThatOpenedTheBarriersFirstChangesNothing) {
  RecoveryWorld world;
  // Opens both barriers from within a stage, as a shutdown in the middle of recovery would.
  // Recovery later finishes them a second time, and that must do no harm.
  world.stages.databaseStudio = [&world] {
    world.readiness.profileBarrier().finish();
    world.readiness.runtimeBarrier().finish();
  };
  world.run();
  EXPECT_EQ(world.log.lines().size(), 7u);
  EXPECT_TRUE(world.barriersOpen());
}

TEST(LaunchRecovery, AClockBelowTheStartIsLoggedAsZero) {
  CapturedLog log;
  spdlog::logger logger("duration-test", log.sink);
  // Places the start one hour ahead (3,600 s in nanoseconds), so the elapsed time would come out
  // negative; the line must show zero.
  logLaunchRecoveryDuration(logger, "hosting", uptimeNanoseconds() + 3'600'000'000'000);
  EXPECT_THAT(log.lines(), ElementsAre("stage=hosting duration_ms=0.000000"));
}

// Stands in for the check of the installed tool: a null refusal accepts, any other is rethrown as
// it is, so that a test can recognise its own pointer.
class FakeInstaller final : public RuntimeCLIInstallationChecking {
 public:
  explicit FakeInstaller(std::exception_ptr refusal) : refusal_(std::move(refusal)) {}
  void requireCurrentInstallation(const std::filesystem::path& agent) const override {
    // Stored before the refusal is thrown, so the path can be checked in the refused cases too.
    checked = agent;
    if (refusal_) std::rethrow_exception(refusal_);
  }
  // Mutable because the interface's method is const; empty means that the check was never asked.
  mutable std::optional<std::filesystem::path> checked;

 private:
  std::exception_ptr refusal_;
};

class FakeIssuer final : public RuntimeCLIAccessTokenIssuing {
 public:
  explicit FakeIssuer(std::exception_ptr refusal) : refusal_(std::move(refusal)) {}
  corvel::RuntimeCLIAccessToken accessToken() override {
    // Counts the attempt even when it is then refused, which lets a test tell a refused token from
    // one never requested.
    ++requests;
    if (refusal_) std::rethrow_exception(refusal_);
    return {};
  }
  int requests = 0;

 private:
  std::exception_ptr refusal_;
};

TEST(CLIInvocationGate, ChecksTheToolLinkAgainstThisAgentThenAsksForAToken) {
  namespace errors = corvel::RuntimeAgentErrors;
  // Each error is made once and compared by pointer later, so an error that the gate wrapped or
  // rebuilt would not pass.
  const auto upgrade = std::make_exception_ptr(
      errors::nsError(corvel::RuntimeAgentErrorCode::cliExecutableUpgradeRequired,
                      "The installed Tavrin CLI is from a different Tavrin build."));
  const auto locked = std::make_exception_ptr(
      errors::nsError(corvel::RuntimeAgentErrorCode::cliAuthorizationLocked,
                      "The Tavrin CLI is locked because the app is signed out."));
  // Not a domain error on purpose: the gate has to let foreign exceptions through as well.
  const auto transport = std::make_exception_ptr(std::runtime_error("connection reset"));
  const struct {
    const char* why;
    // What the link check throws, what the token request throws, and what should come out of the
    // gate; null means no exception.
    std::exception_ptr linkRefusal, tokenRefusal, expected;
    bool asksForToken;
  } cases[] = {
      {"another build's tool", upgrade, nullptr, upgrade, false},
      {"locked access", nullptr, locked, locked, true},
      {"a transport failure, unchanged", nullptr, transport, transport, true},
      {"everything in order", nullptr, nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto installer = std::make_shared<FakeInstaller>(c.linkRefusal);
    auto issuer = std::make_shared<FakeIssuer>(c.tokenRefusal);
    std::exception_ptr thrown;
    try {
      // Both results hold an object here, so a refusal can come only from the fakes.
      authorizeCLIInvocation(Result<RuntimeCLIInstallationChecking>::success(installer),
                             Result<RuntimeCLIAccessTokenIssuing>::success(issuer));
    } catch (...) {
      thrown = std::current_exception();
    }
    EXPECT_EQ(thrown, c.expected);
    // The link in /proc leads to the program now running, here the test itself, and canonical
    // resolves it to the real path the gate must hand over.
    EXPECT_EQ(installer->checked, std::filesystem::canonical("/proc/self/exe"));
    // A refused link must end the check before a token is requested; otherwise exactly one request
    // is made.
    EXPECT_EQ(issuer->requests, c.asksForToken ? 1 : 0);
  }
}

TEST(CLIInvocationGate, AMissingInstallerRefusesWithItsOwnErrorBeforeAnyToken) {
  auto issuer = std::make_shared<FakeIssuer>(nullptr);
  const auto missing = notInThisBuild("command-line access");
  std::exception_ptr thrown;
  try {
    // The installer's result carries a failure instead of an object, so there is nothing to ask
    // and the held error itself has to come out.
    authorizeCLIInvocation(Result<RuntimeCLIInstallationChecking>::failure(missing),
                           Result<RuntimeCLIAccessTokenIssuing>::success(issuer));
  } catch (...) {
    thrown = std::current_exception();
  }
  EXPECT_EQ(thrown, missing);
  EXPECT_EQ(issuer->requests, 0);
}

}  // namespace
}  // namespace tavrin
