// The built agent on a real Docker engine: started from the signed bundle with user directories
// of its own, it has its registry and its journal on disk before it serves, and its deployment
// capabilities carry the outcome of the Docker foundation check of the engine it finds.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agent/service/agent_process_test_support.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

using namespace process_test;
using corvel::Json;

// The socket of the test engine (TAVRIN_TEST_DOCKER_HOST, a unix:// address).
std::optional<std::string> testEngineSocket() {
  const char* host = std::getenv("TAVRIN_TEST_DOCKER_HOST");
  if (host == nullptr || !std::string_view(host).starts_with("unix://")) return std::nullopt;
  return std::string(host + 7);
}

// The codes of the capabilities' blockers, in their order.
std::vector<std::string> blockerCodes(const Json& capabilities) {
  std::vector<std::string> codes;
  for (const Json& blocker : capabilities.at("blockers")) codes.push_back(blocker.at("code"));
  return codes;
}

class AgentEngineTest : public AgentProcessTest {
 protected:
  // The engine the agent finds is the one of its user: a socket in its runtime directory.
  fs::path engineSocketLink() const { return root_ / "run" / "docker.sock"; }

  // The capabilities as the desktop application receives them.
  Json capabilities() {
    const auto client = startClient(
        clients_->desktop(), {"show", "desktop", "runtimeDeploymentCapabilities:withReply:"});
    EXPECT_EQ(outcomeOf(client->waitForExit()), "answered") << client->text(Child::err);
    const std::string out = client->text(Child::out);
    constexpr std::string_view prefix = "reply 0 ok ";
    if (!out.starts_with(prefix)) {
      ADD_FAILURE() << out;
      return Json::object();
    }
    return corvel::parseJson(out.substr(prefix.size()));
  }

  void stop(Child& agent) {
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.waitForExit(), 0) << agent.text(Child::err);
  }
};

TEST_F(AgentEngineTest, ItsJournalExistsBeforeItServesAndTheEnginePassesItsFoundationCheck) {
  const std::optional<std::string> engine = testEngineSocket();
  if (!engine) GTEST_SKIP() << "TAVRIN_TEST_DOCKER_HOST is unset: no Docker engine to test.";
  fs::create_symlink(*engine, engineSocketLink());
  const auto agent = startAgent();

  // The first start writes the registry of one profile on legacy storage, whose runtime root
  // holds the journal.
  EXPECT_TRUE(fs::is_regular_file(root_ / "data" / "Tavrin" / "HostingProfiles" / "registry.json"));
  const fs::path journal = root_ / "data" / "Tavrin" / "DockerRuntime" / "runtime-journal.sqlite3";
  EXPECT_TRUE(fs::is_regular_file(journal));
  EXPECT_EQ(fs::status(journal).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const Json answer = capabilities();
  EXPECT_EQ(answer.value("available", false), true) << answer.dump();
  EXPECT_EQ(answer.value("durable_runtime_journal_available", false), true);
  const std::vector<std::string> codes = blockerCodes(answer);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "docker_desktop_unavailable"), 0)
      << answer.dump();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "runtime_journal_unavailable"), 0);
  // The executor is built on them: deployments stop at the integrations this build lacks.
  EXPECT_EQ(answer.value("runtime_plan_deployment_available", false), true);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "runtime_plan_executor_unavailable"), 0);

  // An executor request waits for the hosting coordinator's start-up recovery, which ends, and
  // then meets its handler, which asks the journal.
  const auto status = startClient(
      clients_->desktop(),
      {"raw", "desktop", "runtimeOperationStatus:withReply:",
       R"({"payload":{"operation_id":"op-unknown"},"protocol_version":12,"request_id":"r-1"})"});
  EXPECT_EQ(outcomeOf(status->waitForExit()), "answered") << status->text(Child::err);
  EXPECT_EQ(status->text(Child::out),
            "reply 0 error 1602 Runtime journal record op-unknown was not found.\n");
  stop(*agent);

  // A second start opens the same journal again.
  const auto again = startAgent();
  EXPECT_EQ(capabilities().value("durable_runtime_journal_available", false), true);
  stop(*again);
}

TEST_F(AgentEngineTest, AnEngineThatDoesNotAnswerIsItsFirstBlocker) {
  // A socket that nobody listens on any more.
  const int made = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(made, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, engineSocketLink().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(made, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(made);
  const auto agent = startAgent();

  const Json answer = capabilities();
  EXPECT_EQ(answer.value("available", true), false) << answer.dump();
  const std::vector<std::string> codes = blockerCodes(answer);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes[0], "docker_desktop_unavailable");
  EXPECT_FALSE(answer["blockers"][0].value("message", "").empty());
  // The journal does not depend on the engine.
  EXPECT_EQ(answer.value("durable_runtime_journal_available", false), true);
  stop(*agent);
}

}  // namespace
}  // namespace tavrin
