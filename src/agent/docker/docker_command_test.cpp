/*
 * Checks the Docker command runner in three settings. Requests and failure texts are tested as
 * plain values without starting a process, removal and time-out run against a small shell script
 * in place of the client, and the remaining tests use a real engine. The engine tests share a
 * fixture that requires one, and each creates its own test engine and works with unique names.
 */
#include "agent/docker/docker_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent/docker/docker_engine_test_support.h"
#include "agent/host/environment_test_support.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using docker_test::agentErrorOf;
using docker_test::DockerTestEngine;
using docker_test::TemporaryDirectory;
using docker_test::uniqueName;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

SubprocessResult answer(std::int32_t status, std::vector<std::uint8_t> out,
                        std::vector<std::uint8_t> err) {
  SubprocessResult result;
  result.status = status;
  result.standardOutput = std::move(out);
  result.standardError = std::move(err);
  return result;
}

TEST(DockerCommandRequest, EnvironmentIsExactlyTheFixedSetWhateverTheAgentHas) {
  // These four are decoys in the process's own environment. A request that showed one of them
  // would have picked it up from there.
  const ScopedEnvironmentVariable host("DOCKER_HOST", "tcp://agent-environment:2375");
  const ScopedEnvironmentVariable config("DOCKER_CONFIG", "/agent/own/config");
  const ScopedEnvironmentVariable unrelated("TAVRIN_UNRELATED", "1");
  const ScopedEnvironmentVariable home("HOME", "/agent/home");
  // The constructor needs a runner, but this test only builds requests and environments, so
  // nothing is run through it.
  SafeSubprocessRunner runner;

  DockerEngineSettings withHost;
  withHost.dockerHost = "unix:///run/engine.sock";
  withHost.configDirectory = "/private/config";
  withHost.homeDirectory = "/home/someone";
  const auto request = DockerCommandRunner(withHost, runner, "/runtime/root")
                           .dockerRequest({"ps", "--all"}, 12s, 4096);
  const std::map<std::string, std::string> expected = {
      {"HOME", "/home/someone"},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"LANG", "en_US.UTF-8"},
      {"LC_ALL", "en_US.UTF-8"},
      {"DOCKER_BUILDKIT", "1"},
      {"DOCKER_CONFIG", "/private/config"},
      {"DOCKER_HOST", "unix:///run/engine.sock"},
  };
  // Comparing the whole map also catches an extra variable, not only a wrong or missing one.
  EXPECT_EQ(request.environment, expected);
  EXPECT_EQ(request.executable, "/usr/bin/docker");
  EXPECT_EQ(request.arguments, (std::vector<std::string>{"ps", "--all"}));
  EXPECT_EQ(request.currentDirectory, std::filesystem::path("/runtime/root"));
  EXPECT_EQ(request.timeout, 12s);
  EXPECT_EQ(request.maximumCapturedBytes, 4096);
  EXPECT_FALSE(request.standardInput);
  EXPECT_FALSE(request.cancellationIdentifier);
  EXPECT_NO_THROW(validateSubprocessRequest(request));

  // A context replaces DOCKER_HOST, which would otherwise override it.
  DockerEngineSettings withContext = withHost;
  // The copy still has its dockerHost, so this covers the case where both are configured and the
  // context wins.
  withContext.dockerContext = "agent-context";
  const auto contextEnvironment =
      DockerCommandRunner(withContext, runner, "/runtime/root").environment();
  EXPECT_EQ(contextEnvironment.count("DOCKER_HOST"), 0u);
  EXPECT_EQ(contextEnvironment.at("DOCKER_CONTEXT"), "agent-context");
  // One variable takes the place of the other, so the count stays at seven.
  EXPECT_EQ(contextEnvironment.size(), expected.size());

  // Defaults never come from the agent's environment.
  const auto defaults = DockerCommandRunner({}, runner, "/runtime/root").environment();
  // The real home and socket depend on the machine, so the test can only rule out the decoy
  // values. The configuration directory follows from the runtime root and can be compared exactly.
  EXPECT_NE(defaults.at("HOME"), "/agent/home");
  EXPECT_EQ(defaults.at("DOCKER_CONFIG"), "/runtime/root/docker-config");
  EXPECT_NE(defaults.at("DOCKER_HOST"), "tcp://agent-environment:2375");
}

TEST(DockerCommandFailure, ReasonIsDockersTextOrTheExitCodeSentence) {
  struct Case {
    SubprocessResult result;
    std::string reason;
  };
  // The order of preference is standard error, then standard output, then the exit code. In the
  // first long case "é" takes two bytes and 65535 letters follow, so the last 65536 bytes begin at
  // its second byte; that byte is dropped and only the letters remain. In the second, "end" takes
  // three bytes, which leaves room for 65533 of the x.
  const std::vector<Case> cases = {
      {answer(1, bytes("out"), bytes("  err text\n")), "err text"},
      {answer(2, bytes("\nonly stdout\n"), {}), "only stdout"},
      {answer(1, {}, {}), "Exit code 1."},
      {answer(125, {}, bytes(" \n\t")), "Exit code 125."},
      // Bytes that are not UTF-8 count as empty.
      {answer(3, {}, {0xff, 0xfe}), "Exit code 3."},
      // A megabyte of output keeps its last 64 KiB, never half a character.
      {answer(1, {}, bytes(std::string(1024 * 1024, 'x') + "é" + std::string(65535, 'y'))),
       std::string(65535, 'y')},
      {answer(1, {}, bytes(std::string(1024 * 1024, 'x') + "end")),
       std::string(65533, 'x') + "end"},
  };
  for (const auto& testCase : cases) {
    const auto error = DockerCommandRunner::dockerFailure(testCase.result);
    EXPECT_EQ(error.code(), 1503);
    EXPECT_EQ(error.message(), "Docker Desktop could not complete the Tavrin operation.");
    EXPECT_EQ(error.failureReason(), testCase.reason);
    EXPECT_FALSE(error.recoverySuggestion());
  }
}

// Docker always answers on standard error; a stand-in client shows the standard output path
// a bare exit status and a hang, which the engine cannot be made to produce.
TEST(DockerCommandRemoval, MarkerOnStandardOutputNoneAtAllAndTimeOut) {
  TemporaryDirectory directory;
  const auto client = directory.path() / "docker";
  // The script branches on its second argument, the object name, as the first is "rm". "gone"
  // answers in capitals on standard output, which exercises both the fallback from standard error
  // and the comparison without regard to case. "slow" uses exec, so the sleep takes over the
  // client's own process and no child is left behind the shell.
  DockerTestEngine::writeFile(client,
                              "#!/bin/sh\n"
                              "case \"$2\" in\n"
                              "  gone) echo 'Error: NO SUCH CONTAINER: gone'; exit 1;;\n"
                              "  slow) exec sleep 30;;\n"
                              "  *) exit 1;;\n"
                              "esac\n");
  ::chmod(client.c_str(), 0755);
  SafeSubprocessRunner runner;
  DockerEngineSettings settings;
  settings.clientPath = client;
  // The script ignores the endpoint. Setting one keeps the constructor from looking for a socket
  // on this machine.
  settings.dockerHost = "unix:///nowhere.sock";
  const DockerCommandRunner docker(settings, runner, directory.path());

  EXPECT_NO_THROW(
      docker.removeDockerObject({"rm", "gone"}, DockerMissingMarkers::kContainerRemoval));
  // This name makes the script exit with 1 and print nothing. There is no text to hold a marker,
  // so the failure is thrown with the exit code sentence as its reason.
  const auto error = agentErrorOf([&] {
    docker.removeDockerObject({"rm", "other"}, DockerMissingMarkers::kContainerRemoval);
  });
  EXPECT_EQ(error.code(), 1503);
  EXPECT_EQ(error.failureReason(), "Exit code 1.");
  // The runner's time-out passes on unchanged.
  EXPECT_EQ(agentErrorOf([&] {
              (void)docker.runDockerChecked({"rm", "slow"}, 300ms);
            }).code(),
            1502);
}

// Fixture for the tests that talk to a real engine. The requirement sits in SetUp so that it is
// checked before a test body creates its DockerTestEngine.
class DockerCommandEngineTest : public testing::Test {
 protected:
  void SetUp() override { TAVRIN_REQUIRE_TEST_DOCKER_ENGINE(); }
};

TEST_F(DockerCommandEngineTest, RemovingMissingObjectsSucceeds) {
  DockerTestEngine engine;
  const auto& docker = engine.docker();
  // One unused name serves for all four kinds of object, since nothing by that name has been
  // created.
  const std::string name = uniqueName("tavrin-missing");
  // With --force the client may report success or name the missing container; either way the
  // removal counts as done.
  EXPECT_NO_THROW(docker.removeDockerObject({"rm", "--force", "--volumes", name},
                                            DockerMissingMarkers::kContainerRemoval));
  EXPECT_NO_THROW(
      docker.removeDockerObject({"network", "rm", name}, DockerMissingMarkers::kNetwork));
  EXPECT_NO_THROW(docker.removeDockerObject({"volume", "rm", name}, DockerMissingMarkers::kVolume));
  EXPECT_NO_THROW(docker.removeDockerObject({"image", "rm", "tavrin.local/" + name + ":missing"},
                                            DockerMissingMarkers::kImage));
  // The wrong markers do not excuse a missing object.
  const auto error = agentErrorOf([&] {
    // Docker's answer speaks of a volume, which the image marker "No such image" does not match,
    // so the failure is thrown.
    docker.removeDockerObject({"volume", "rm", name}, DockerMissingMarkers::kImage);
  });
  EXPECT_EQ(error.code(), 1503);
  // dockerFailure() always sets a reason, so it can be dereferenced. The name in it shows that
  // Docker's own text was passed on.
  EXPECT_NE(error.failureReason()->find(name), std::string::npos);
}

TEST_F(DockerCommandEngineTest, RemovingAnExistingObjectRemovesItAndOtherFailuresCarryDockersText) {
  DockerTestEngine engine;
  const auto& docker = engine.docker();
  const std::string network = engine.createNetwork(uniqueName("tavrin-cmd"));
  // The existence check below matters here, because removal is also silent when the object was
  // missing from the start.
  docker.removeDockerObject({"network", "rm", network}, DockerMissingMarkers::kNetwork);
  EXPECT_FALSE(engine.exists("network", network));

  // The engine refuses to remove its own bridge network: a failure, not a missing object.
  const auto error = agentErrorOf([&] {
    docker.removeDockerObject({"network", "rm", "bridge"}, DockerMissingMarkers::kVolume);
  });
  EXPECT_EQ(error.code(), 1503);
  EXPECT_NE(error.failureReason()->find("bridge"), std::string::npos);

  // runDockerChecked() takes no markers, so a missing object is an ordinary failure here. The text
  // searched for below is one of the kContainerInspection markers, which ties that list to what
  // the engine really answers.
  const auto checked = agentErrorOf([&] {
    (void)docker.runDockerChecked({"inspect", uniqueName("tavrin-none")}, 30s);
  });
  EXPECT_NE(checked.failureReason()->find("No such object"), std::string::npos);
  // The client ends its answer with a newline, so the exact comparison holds only because the text
  // is trimmed.
  EXPECT_EQ(
      dockerOutputText(
          docker.runDockerChecked({"version", "--format", "{{.Server.Os}}"}, 15s).standardOutput),
      "linux");
}

}  // namespace
}  // namespace tavrin
