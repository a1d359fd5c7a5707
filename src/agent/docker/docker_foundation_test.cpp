/*
 * Exercises the checks a Docker runtime controller makes before it works with an engine, and the
 * slot that limits each application to one operation at a time. The version and executable rules
 * are tested without a controller. Tests that need one build a ControllerFixture, which places the
 * runtime root inside a temporary directory. Engine answers come from a shell script posing as the
 * client, an unreachable engine is a socket path that does not exist, and one test needs a real
 * engine. Error codes and texts are compared literally, so rewording a message in the controller
 * breaks these tests.
 */
#include "agent/docker/docker_foundation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/docker/docker_engine_test_support.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using docker_test::agentErrorOf;
using docker_test::DockerTestEngine;
using docker_test::TemporaryDirectory;

// The controller's checks never reserve subnets.
class UnusedSubnetAllocator final : public RuntimeDockerNetworkSubnetAllocating {
 public:
  // Throws instead of returning an invented reservation, so no test can go on with a subnet that
  // nobody reserved. The two overrides below do nothing and let a call pass.
  RuntimeDockerNetworkSubnetReservation reserveSubnet(const std::string&,
                                                      RuntimeDockerNetworkSubnetPurpose) override {
    throw std::logic_error("unused");
  }
  void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation&) override {}
  void releaseReservationIfNetworkAbsent(const std::string&) override {}
};

// The order of the members matters. The controller's initializer reads directory.path() and
// receives the runner and allocator, so all three must be constructed before it. Destruction runs
// in reverse, so the controller goes first and the directory last.
struct ControllerFixture {
  explicit ControllerFixture(DockerEngineSettings settings)
      : controller(DockerRuntimePaths::forRuntimeRoot(directory.path() / "runtime"),
                   std::move(settings), runner, allocator) {}

  TemporaryDirectory directory;
  SafeSubprocessRunner runner;
  UnusedSubnetAllocator allocator;
  DockerRuntimeController controller;
};

// The accepted rows have two or three numeric parts, with a suffix allowed after the third, and
// are at least 20.10. Parts compare as numbers: 20.9.30 is refused because 9 is below 10, and
// 100.0.0 passes although it sorts before 20 as text. The minor part matters only for major 20, so
// 24.0.5 passes.
TEST(DockerFoundation, EngineVersionRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"20.10.24+dfsg1", true}, {"20.10.0", true},   {"20.10", true},
      {"24.0.5", true},         {"27.3.1-ce", true}, {"100.0.0", true},
      {"20.9.30", false},       {"19.03.12", false}, {"20", false},
      {"20.10.1.2", false},     {"20..10", false},   {"", false},
      {"v20.10.24", false},     {"20.x", false},     {" 20.10.1", false},
  };
  for (const auto& [version, supported] : cases) {
    EXPECT_EQ(isSupportedDockerEngineVersion(version), supported) << version;
  }
  // An API version is stricter than an engine version: exactly two parts, so a third part gives no
  // value instead of being dropped.
  EXPECT_EQ(dockerAPIVersion("1.41"), (std::pair<std::int64_t, std::int64_t>(1, 41)));
  EXPECT_FALSE(dockerAPIVersion("1.41.0"));
  EXPECT_FALSE(dockerAPIVersion(""));
}

// The first expectation uses the machine's own client, so this test needs Docker installed at
// /usr/bin/docker with an owner and directories the resolver accepts.
TEST(DockerFoundation, ClientMustBeRootsAlone) {
  EXPECT_NO_THROW(DockerExecutableResolver("/usr/bin/docker").resolve());

  TemporaryDirectory directory;
  const auto inTemporary = directory.path() / "docker";
  // The script gets mode 0755 so that a missing execute bit cannot be what refuses it; the row is
  // meant to fail for its location.
  DockerTestEngine::writeFile(inTemporary, "#!/bin/sh\n");
  ::chmod(inTemporary.c_str(), 0755);
  // Each pair is a path and the owner id the resolver is told to require. The second row reuses
  // the path accepted above and changes only the id, which shows that the owner is really
  // compared.
  const std::vector<std::pair<std::filesystem::path, std::uint32_t>> refused = {
      {inTemporary, 0},           // a directory above it is writable by everyone
      {"/usr/bin/docker", 4242},  // another owner than the trusted one
      {"/etc/passwd", 0},         // not executable
      {"/usr/bin", 0},            // not a regular file
      {directory.path() / "none", 0},
  };
  for (const auto& [path, owner] : refused) {
    // Every refusal ends in the same error, whatever the cause. The absent failure reason is part
    // of that rule: the caller gets a suggestion but is not told which condition failed.
    const auto error = agentErrorOf([&] { (void)DockerExecutableResolver(path, owner).resolve(); });
    EXPECT_EQ(error.code(), 1201) << path;
    EXPECT_EQ(error.message(), "The signed Docker Desktop application is not available.");
    EXPECT_FALSE(error.failureReason());
    EXPECT_TRUE(error.recoverySuggestion());
  }
}

// An old engine, another platform or a blank answer cannot be had from the real engine on
// demand; a stand-in client answers the foundation's five questions instead.
TEST(DockerFoundation, ComparisonsOfTheCheck) {
  struct Case {
    std::string version, context, endpoint, platform, api;
    std::optional<std::string> message;
  };
  const std::string trusted = "Docker Desktop does not match Tavrin's trusted runtime foundation.";
  // The refused rows start from the accepted first row and spoil one answer, except the old
  // engine, which also reports the lower API version 1.40. A blank engine version has its own
  // message, because it means that no engine answered; a blank API version counts as a mismatch.
  const std::vector<Case> cases = {
      {"20.10.24", "default", "unix:///engine.sock", "linux/amd64", "1.41", std::nullopt},
      {"27.0.1", "default", "unix:///engine.sock", "linux/arm64", "1.46", std::nullopt},
      {"", "default", "unix:///engine.sock", "linux/amd64", "1.41",
       "Docker Desktop is installed but its engine is not running."},
      {"20.10.24", "other", "unix:///engine.sock", "linux/amd64", "1.41", trusted},
      {"20.10.24", "default", "unix:///var/run/docker.sock", "linux/amd64", "1.41", trusted},
      {"20.10.24", "default", "unix:///engine.sock", "windows/amd64", "1.41", trusted},
      {"19.03.12", "default", "unix:///engine.sock", "linux/amd64", "1.40", trusted},
      {"20.10.24", "default", "unix:///engine.sock", "linux/amd64", "", trusted},
  };
  for (const auto& testCase : cases) {
    TemporaryDirectory directory;
    const auto client = directory.path() / "docker";
    // The shell takes the first pattern that matches, so the combined query must stand before the
    // single ones: its arguments contain both Server.Version and APIVersion and would otherwise
    // get only the version. For the first row it prints 20.10.24|linux/amd64|1.41. Arguments that
    // match no pattern print nothing and still exit with 0.
    DockerTestEngine::writeFile(client,
                                "#!/bin/sh\ncase \"$*\" in\n"
                                "  *Server.Version*APIVersion*) echo '" +
                                    testCase.version + "|" + testCase.platform + "|" +
                                    testCase.api +
                                    "';;\n"
                                    "  *Server.Version*) echo '" +
                                    testCase.version +
                                    "';;\n"
                                    "  *.Name*) echo '" +
                                    testCase.context +
                                    "';;\n"
                                    "  *Endpoints*) echo '" +
                                    testCase.endpoint +
                                    "';;\n"
                                    "  *Server.Os*) echo '" +
                                    testCase.platform +
                                    "';;\n"
                                    "  *APIVersion*) echo '" +
                                    testCase.api +
                                    "';;\n"
                                    "esac\n");
    ::chmod(client.c_str(), 0755);
    DockerEngineSettings settings;
    settings.clientPath = client;
    settings.dockerHost = "unix:///engine.sock";
    ControllerFixture fixture(settings);
    if (!testCase.message) {
      EXPECT_EQ(fixture.controller.validatedDockerDesktopFoundation(), testCase.version);
      // engineFoundation() is filled by the successful validation just before it, so this
      // dereference relies on the order of the two lines.
      EXPECT_EQ(fixture.controller.engineFoundation()->targetPlatform, testCase.platform);
      continue;
    }
    const auto error =
        agentErrorOf([&] { (void)fixture.controller.validatedDockerDesktopFoundation(); });
    EXPECT_EQ(error.code(), 1313) << testCase.version << testCase.context << testCase.platform;
    EXPECT_EQ(error.message(), *testCase.message);
    // A refused engine must leave no foundation behind, or later code could take its platform and
    // API version as validated.
    EXPECT_FALSE(fixture.controller.engineFoundation());
  }
}

TEST(DockerFoundation, FailedEngineGivesBlockedReportsWithEveryKind) {
  DockerEngineSettings settings;
  // The missing socket makes the client itself fail, unlike the previous test, where the client
  // answers with unsuitable values. That is why the general message is expected below.
  settings.dockerHost = "unix:///nonexistent/tavrin-engine.sock";
  ControllerFixture fixture(settings);
  // The failure has to come back as a report with one blocker. An exception here would fail the
  // test.
  const auto capabilities = fixture.controller.deploymentCapabilities();
  EXPECT_FALSE(capabilities.available);
  ASSERT_EQ(capabilities.blockers.size(), 1u);
  EXPECT_EQ(capabilities.blockers[0].code, "docker_desktop_unavailable");
  EXPECT_EQ(capabilities.blockers[0].message,
            "Docker Desktop could not complete the Tavrin operation.");
  // The supported kinds stay complete even when the engine is blocked. Comparing with the size of
  // the name tables means that a kind added there must also appear in the report.
  EXPECT_EQ(capabilities.supportedBuildKinds.size(), std::size(corvel::kRuntimeBuildKindV1Names));
  EXPECT_EQ(capabilities.supportedDataKinds.size(), std::size(corvel::kRuntimeDataKindV1Names));
  EXPECT_EQ(capabilities.supportedEgressModes.size(), std::size(corvel::kRuntimeEgressModeV1Names));
  EXPECT_EQ(capabilities.supportedPlanSchemas, std::vector<std::string>{"tavrin.runtime-plan.v1"});
  EXPECT_EQ(capabilities.runtimeBackend, "docker_desktop");
  EXPECT_EQ(capabilities.typedBrokerProtocolVersion, 2);
  EXPECT_TRUE(capabilities.acceptsDirectoryFileDescriptor);

  const auto validation = fixture.controller.validateFoundation();
  EXPECT_FALSE(validation.valid);
  // No engine version was obtained, so there is no tool to list.
  EXPECT_TRUE(validation.tools.empty());
  EXPECT_EQ(validation.blockers,
            std::vector<std::string>{"Docker Desktop could not complete the Tavrin operation."});
  EXPECT_EQ(validation.runtimeRoot, (fixture.directory.path() / "runtime").string());
}

TEST(DockerFoundation, StatusRecords) {
  const auto ready = DockerRuntimeController::readyStatus("20.10.24");
  EXPECT_EQ(ready.lifecycle, corvel::EmbeddedRuntimeLifecycleState::ready);
  ASSERT_EQ(ready.tools.size(), 1u);
  EXPECT_EQ(ready.tools[0].version, "20.10.24");

  const auto agent = DockerRuntimeController::failedStatus(corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::processTimedOut, "timed out"));
  EXPECT_EQ(agent.lifecycle, corvel::EmbeddedRuntimeLifecycleState::failed);
  EXPECT_EQ(agent.lastErrorCode, corvel::RuntimeAgentErrorCode::processTimedOut);
  EXPECT_EQ(agent.lastErrorMessage, "timed out");

  // An exception that is not an agent error is replaced by a general code and text. Its own words,
  // here "disk on fire", must not reach the status record, while the agent error above keeps its
  // code and message.
  const auto other = DockerRuntimeController::failedStatus(std::runtime_error("disk on fire"));
  EXPECT_EQ(other.lastErrorCode, corvel::RuntimeAgentErrorCode::processFailed);
  EXPECT_EQ(other.lastErrorMessage, "Docker Desktop could not complete the Tavrin deployment.");
  EXPECT_TRUE(other.tools.empty());
}

TEST(DockerFoundation, OneOperationPerApplication) {
  DockerEngineSettings settings;
  settings.dockerHost = "unix:///engine.sock";
  ControllerFixture fixture(settings);
  auto& controller = fixture.controller;
  {
    // The returned object holds the slot until it is destroyed, so it must be kept in a named
    // variable. The second application shows that slots are separate for each identifier.
    auto first = controller.acquireApplicationOperation("app-1");
    auto other = controller.acquireApplicationOperation("app-2");
    // The refusal must be immediate. This same thread holds the first slot, so a call that waited
    // for it would never return.
    const auto error = agentErrorOf([&] { (void)controller.acquireApplicationOperation("app-1"); });
    EXPECT_EQ(error.code(), 1004);
    EXPECT_EQ(error.message(), "Another runtime operation is already active for this application.");
    EXPECT_EQ(error.recoverySuggestion(), "Wait for the current operation to finish, then retry.");
    EXPECT_TRUE(controller.hasActiveOperation("app-1"));
  }
  // Leaving the scope released both slots, as on every exit path of an operation.
  EXPECT_FALSE(controller.hasActiveOperation("app-1"));
  // The result is discarded, so the slot is taken and released within this statement.
  EXPECT_NO_THROW((void)controller.acquireApplicationOperation("app-1"));
  // Directories of the runtime were prepared owner-only.
  struct stat status {};
  ASSERT_EQ(::stat(controller.paths().state.c_str(), &status), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions, which must give
  // group and others nothing.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(DockerFoundation, RealEngineIsTrusted) {
  TAVRIN_REQUIRE_TEST_DOCKER_ENGINE();
  DockerEngineSettings settings;
  settings.dockerHost = docker_test::testEngineHost();
  ControllerFixture fixture(settings);
  const auto validation = fixture.controller.validateFoundation();
  // The first blocker is printed to explain a failure. The emptiness test protects the index in
  // case the report is invalid without naming a blocker.
  ASSERT_TRUE(validation.valid) << (validation.blockers.empty() ? "" : validation.blockers[0]);
  ASSERT_EQ(validation.tools.size(), 1u);
  EXPECT_TRUE(isSupportedDockerEngineVersion(validation.tools[0].version));
  const auto foundation = fixture.controller.engineFoundation();
  ASSERT_TRUE(foundation);
  EXPECT_TRUE(foundation->targetPlatform.starts_with("linux/"));
  EXPECT_TRUE(dockerAPIVersion(foundation->apiVersion));
  const auto capabilities = fixture.controller.deploymentCapabilities();
  EXPECT_TRUE(capabilities.available);
  EXPECT_TRUE(capabilities.blockers.empty());
}

}  // namespace
}  // namespace tavrin
