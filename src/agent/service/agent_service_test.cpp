#include "agent/service/agent_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Phase = corvel::RuntimeHostingProfileTransitionPhase;

constexpr auto kDeadline = std::chrono::seconds(20);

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

TEST(RuntimeAgentService, EverySubsystemBuiltOnAMissingOneHoldsThatVeryError) {
  const RuntimeAgentService service;
  using enum RuntimeAgentSubsystem;
  const std::exception_ptr& registry = service.constructionError(hostingProfileRegistry);
  const std::exception_ptr& docker = service.constructionError(controller);
  ASSERT_TRUE(registry && docker);
  EXPECT_NE(registry, docker);

  // Without a registry there are no runtime paths, hence no journal; without Docker no
  // subnet allocator, hence no datastore runtime and no controller. Each factory reports the
  // first failed input in its own order.
  const struct {
    RuntimeAgentSubsystem subsystem;
    const char* name;
    const std::exception_ptr& root;
  } cases[] = {
      {journal, "journal", registry},
      {gatewaySupervisor, "gateway supervisor", registry},
      {gatewayAdapter, "gateway adapter", registry},
      {databaseBackupCoordination, "backup coordination", registry},
      {databaseApplicationDeletionFencer, "deletion fencer", registry},
      {databaseDesiredStateRecovery, "desired-state recovery", registry},
      {databaseBackupSubsystem, "backup subsystem", registry},
      {databaseStudioService, "studio service", registry},
      {executor, "plan executor", registry},
      {databaseExecutor, "database operation executor", registry},
      {databasePlanExecutor, "database plan executor", registry},
      {databaseRuntime, "datastore runtime", docker},
      {preparedArtifactService, "prepared artifacts: the controller comes first", docker},
      {hostingCoordinator, "hosting coordinator: the controller comes first", docker},
      {cliExecutableInstaller, "installer: one with the CLI authorisation",
       service.constructionError(cliAuthorizationManager)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service.constructionError(c.subsystem), c.root);
  }

  for (const auto missing : {hostingProfileRegistry, controller, sessionManager,
                             cliAuthorizationManager, backupRecoveryService}) {
    const corvel::DomainError error = domainErrorOf(service.constructionError(missing));
    EXPECT_EQ(error.domain(), corvel::RuntimeAgentErrors::domain);
    EXPECT_EQ(error.code(), 1804) << error.message();
  }
  EXPECT_FALSE(service.loadedHostingProfileId());
}

TEST(RuntimeAgentService, CLIProjectBindingsFailAsInvalidRegistryWithoutAnActiveProfile) {
  const RuntimeAgentService service;
  const auto& error = service.constructionError(RuntimeAgentSubsystem::cliProjectBindingRegistry);
  EXPECT_EQ(describeError(error), "The active CLI project binding registry is invalid.");
  // Not an agent error: the client receives it as an internal failure that names it.
  const corvel::DomainError normalized = normalizedError(error);
  EXPECT_EQ(normalized.code(), 1999);
  EXPECT_EQ(normalized.failureReason(), "The active CLI project binding registry is invalid.");
}

TEST(RuntimeAgentService, DeploymentHealthNamesEachFailedSubsystemWithItsError) {
  const RuntimeAgentService service;
  using enum RuntimeAgentSubsystem;
  const corvel::RuntimeDeploymentServiceHealth health = service.deploymentServiceHealth();
  EXPECT_EQ(health.dockerDesktopFailure, describeError(service.constructionError(controller)));
  EXPECT_EQ(health.journalFailure, describeError(service.constructionError(journal)));
  EXPECT_EQ(health.planExecutorFailure, describeError(service.constructionError(executor)));
  EXPECT_EQ(health.databaseBackupFailure,
            describeError(service.constructionError(databaseBackupSubsystem)));
  EXPECT_FALSE(health.databaseStudioUp);
}

TEST(RuntimeAgentService, TheCoreMeetsEachHeldFailureUnchanged) {
  const RuntimeAgentService service;
  using enum RuntimeAgentSubsystem;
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
  // The journal is checked before the backup subsystem.
  EXPECT_EQ(thrownBy([&] { service.reconcileDatabaseBackupSchedules(); }),
            service.constructionError(journal));
  EXPECT_FALSE(service.databaseMaintenanceSteps().databaseExecutorExists());
  // Without an active profile every keychain name carries the registry's placeholder.
  EXPECT_EQ(service.keychainNames().sessionAccount, "device-session.unavailable-profile-registry");
}

TEST(RuntimeAgentService, TheMaintenanceLoopIsReplacedOnRestartAndEndsAtShutdown) {
  RuntimeAgentService service;
  // Each replaced or cancelled loop is joined during its 60 s sleep: only the stop ends it.
  auto cycle = std::async(std::launch::async, [&] {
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
  EXPECT_TRUE(service.requestTermination());
  EXPECT_FALSE(service.requestTermination());
  EXPECT_TRUE(service.terminationRequested());
}

TEST(RuntimeAgentService, ShutdownReleasesARequestWaitingForRecoveryAndTheGateRefusesIt) {
  RuntimeAgentService service;
  auto waiting = std::async(std::launch::async, [&] {
    service.ensureAcceptingRequests(false, RuntimeAgentLaunchReadinessRequirement::runtime);
  });
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (service.launchReadiness().runtimeBarrier().waiterCount() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(service.launchReadiness().runtimeBarrier().waiterCount(), 1u);

  ASSERT_TRUE(service.requestTermination());
  service.shutdownForTermination();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  try {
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
      out.push_back(line.substr(line.find('=') + 1, line.find(' ') - line.find('=') - 1));
    }
    return out;
  }
};

// Launch recovery over stages that record what ran.
struct RecoveryWorld {
  CapturedLog log;
  spdlog::logger logger{"launch-recovery-test", log.sink};
  RuntimeAgentLaunchReadiness readiness;
  std::vector<std::string> ran;
  RuntimeAgentLaunchRecoveryStages stages;

  RecoveryWorld() {
    stages.loadTransitionPhase = [] { return std::optional<Phase>(); };
    stages.activeProfileRequiresResume = [] { return false; };
    stages.resumePendingHostingProfileSwitch = [this] { ran.push_back("resume switch"); };
    stages.startDatabaseMaintenanceLoop = [this] { ran.push_back("maintenance"); };
  }
  void run() { runLaunchRecovery(stages, readiness, logger); }
  bool barriersOpen() {
    return readiness.profileBarrier().isFinished() && readiness.runtimeBarrier().isFinished();
  }
};

TEST(LaunchRecovery, EndsEarlyWithoutALineWhenTheProfileIsNotReady) {
  const struct {
    const char* why;
    std::function<void(RuntimeAgentLaunchRecoveryStages&)> arrange;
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
    world.stages.hosting = [&world] { world.ran.push_back("hosting"); };
    c.arrange(world.stages);
    world.run();
    EXPECT_TRUE(world.barriersOpen());
    EXPECT_THAT(world.log.lines(), IsEmpty());
    if (c.resumesSwitch) {
      EXPECT_THAT(world.ran, ElementsAre("resume switch"));
    } else {
      EXPECT_THAT(world.ran, IsEmpty());
    }
  }
}

TEST(LaunchRecovery, RunsEveryStageInOrderPastFailuresAndLogsSevenLines) {
  RecoveryWorld world;
  auto stage = [&world](std::string name) { return [&world, name] { world.ran.push_back(name); }; };
  world.stages.applicationOperations = [&world] {
    // Requests that need only the profile go ahead while the later stages run.
    world.ran.push_back(world.readiness.profileBarrier().isFinished() &&
                                !world.readiness.runtimeBarrier().isFinished()
                            ? "application operations, profile open"
                            : "application operations, barriers wrong");
  };
  world.stages.sqliteWriter = [&world] {
    world.ran.push_back("sqlite writer");
    throw std::runtime_error("fence held");
  };
  world.stages.databaseStudio = stage("studio");
  world.stages.databaseOperations = stage("database operations");
  world.stages.hosting = stage("hosting");
  world.run();

  EXPECT_THAT(world.ran, ElementsAre("application operations, profile open", "sqlite writer",
                                     "studio", "database operations", "hosting", "maintenance"));
  EXPECT_THAT(world.log.stages(),
              ElementsAre("profile_ready", "application_operations", "sqlite_writer",
                          "database_studio", "database_operations", "hosting", "complete"));
  for (const std::string& line : world.log.lines()) {
    EXPECT_THAT(line, ::testing::MatchesRegex("stage=[a-z_]+ duration_ms=[0-9]+\\.[0-9]{6}"));
  }
  EXPECT_TRUE(world.barriersOpen());
}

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
  logLaunchRecoveryDuration(logger, "hosting", uptimeNanoseconds() + 3'600'000'000'000);
  EXPECT_THAT(log.lines(), ElementsAre("stage=hosting duration_ms=0.000000"));
}

TEST(LaunchRecovery, TheServiceWithoutARegistryOpensBothBarriersAndLogsNothing) {
  RuntimeAgentService service;
  CapturedLog log;
  const auto logger = RuntimeAgentService::launchRecoveryLogger();
  logger->sinks().push_back(log.sink);
  service.recoverAfterLaunch();
  logger->sinks().pop_back();
  EXPECT_TRUE(service.launchReadiness().profileBarrier().isFinished());
  EXPECT_TRUE(service.launchReadiness().runtimeBarrier().isFinished());
  EXPECT_THAT(log.lines(), IsEmpty());
}

class FakeInstaller final : public RuntimeCLIInstallationChecking {
 public:
  explicit FakeInstaller(std::exception_ptr refusal) : refusal_(std::move(refusal)) {}
  void requireCurrentInstallation(const std::filesystem::path& agent) const override {
    checked = agent;
    if (refusal_) std::rethrow_exception(refusal_);
  }
  mutable std::optional<std::filesystem::path> checked;

 private:
  std::exception_ptr refusal_;
};

class FakeIssuer final : public RuntimeCLIAccessTokenIssuing {
 public:
  explicit FakeIssuer(std::exception_ptr refusal) : refusal_(std::move(refusal)) {}
  corvel::RuntimeCLIAccessToken accessToken() override {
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
  const auto upgrade = std::make_exception_ptr(
      errors::nsError(corvel::RuntimeAgentErrorCode::cliExecutableUpgradeRequired,
                      "The installed Tavrin CLI is from a different Tavrin build."));
  const auto locked = std::make_exception_ptr(
      errors::nsError(corvel::RuntimeAgentErrorCode::cliAuthorizationLocked,
                      "The Tavrin CLI is locked because the app is signed out."));
  const auto transport = std::make_exception_ptr(std::runtime_error("connection reset"));
  const struct {
    const char* why;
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
      authorizeCLIInvocation(Result<RuntimeCLIInstallationChecking>::success(installer),
                             Result<RuntimeCLIAccessTokenIssuing>::success(issuer));
    } catch (...) {
      thrown = std::current_exception();
    }
    EXPECT_EQ(thrown, c.expected);
    EXPECT_EQ(installer->checked, std::filesystem::canonical("/proc/self/exe"));
    EXPECT_EQ(issuer->requests, c.asksForToken ? 1 : 0);
  }
}

TEST(CLIInvocationGate, AMissingInstallerRefusesWithItsOwnErrorBeforeAnyToken) {
  const RuntimeAgentService service;
  auto issuer = std::make_shared<FakeIssuer>(nullptr);
  const auto& missing = service.constructionError(RuntimeAgentSubsystem::cliExecutableInstaller);
  std::exception_ptr thrown;
  try {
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
