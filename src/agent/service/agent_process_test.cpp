// The agent as the system runs it: the built program from the signed bundle, with a private
// runtime directory, called by signed copies of a small client and by strangers, flooded, and
// stopped by SIGTERM in the middle of its calls.
#include "agent/service/agent_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/service/agent_process_test_support.h"

namespace tavrin {
namespace {

using namespace process_test;

// One agent serves the whole table, and each row starts a fresh client process against it. A row
// is answered when the program's signature belongs to the service it calls; the other service's
// client and the unsigned program are turned away. The outcome is read from the client's exit
// status, the line from its standard output.
TEST_F(AgentProcessTest, EachServiceAnswersItsOwnSignedClientAndRefusesEveryOtherPeer) {
  const auto agent = startAgent();
  const struct {
    const char* why;
    fs::path client;
    std::vector<std::string> arguments;
    std::string outcome;
    std::string line;  // the start of what an answered client says
  } attempts[] = {
      {"desktop application, capabilities answered for real",
       clients_->desktop(),
       {"call", "desktop", "runtimeDeploymentCapabilities:withReply:"},
       "answered",
       "reply 0 ok call-0"},
      {"desktop application, the deployment list answered by its handler",
       clients_->desktop(),
       {"call", "desktop", "listRuntimeDeployments:withReply:"},
       "answered",
       "reply 0 ok call-0"},
      {"command-line tool, the ungated status",
       clients_->cli(),
       {"call", "cli", "runtimeCLIAuthorizationStatus:withReply:"},
       "answered",
       "reply 0 ok call-0"},
      {"command-line tool, a gated call without the tool's link",
       clients_->cli(),
       {"call", "cli", "runtimeStatus:withReply:"},
       "answered",
       "reply 0 error 1112 "},
      {"command-line tool on the desktop service",
       clients_->cli(),
       {"call", "desktop", "runtimeStatus:withReply:"},
       "refused",
       ""},
      {"desktop application on the command-line service",
       clients_->desktop(),
       {"call", "cli", "runtimeStatus:withReply:"},
       "refused",
       ""},
      {"unsigned client on the desktop service",
       clientProgram(),
       {"call", "desktop", "runtimeDeploymentCapabilities:withReply:"},
       "refused",
       ""},
      {"unsigned client on the command-line service",
       clientProgram(),
       {"call", "cli", "runtimeCLIAuthorizationStatus:withReply:"},
       "refused",
       ""},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.why);
    const auto client = startClient(attempt.client, attempt.arguments);
    EXPECT_EQ(outcomeOf(client->waitForExit()), attempt.outcome) << client->text(Child::err);
    // Refused rows carry an empty line and end with the outcome check. The others match only a
    // part, since the text after the code is not this test's concern; the blank after 1112 keeps a
    // longer number from matching.
    if (!attempt.line.empty()) {
      EXPECT_THAT(client->text(Child::out), HasSubstr(attempt.line));
    }
  }
}

// The same unparsable text goes through each row, so the error code tells which check came first:
// 1112 is the gate answering before the parse, 1002 is the parse failing. Parsing ahead of the
// gate would turn the first two rows into 1002.
TEST_F(AgentProcessTest, TheCLIGateRefusesAGatedCallBeforeItsRequestIsRead) {
  const auto agent = startAgent();
  const std::string broken = "not json";
  const struct {
    const char* why;
    fs::path client;
    std::vector<std::string> arguments;
    std::string line;
  } attempts[] = {
      // Without the tool's link nothing of the request is read: the gate's refusal is the
      // answer, however broken the request.
      {"a gated call of the tool",
       clients_->cli(),
       {"raw", "cli", "runtimeStatus:withReply:", broken},
       "reply 0 error 1112 The installed Tavrin CLI is from a different Tavrin build."},
      {"a gated performer call of the tool",
       clients_->cli(),
       {"raw", "cli", "listRuntimeOperations:withReply:", broken},
       "reply 0 error 1112 The installed Tavrin CLI is from a different Tavrin build."},
      {"the ungated status of the tool reads its request",
       clients_->cli(),
       {"raw", "cli", "runtimeCLIAuthorizationStatus:withReply:", broken},
       "reply 0 error 1002 Tavrin received an invalid runtime-agent request."},
      {"the same call from the desktop application is not gated",
       clients_->desktop(),
       {"raw", "desktop", "runtimeStatus:withReply:", broken},
       "reply 0 error 1002 Tavrin received an invalid runtime-agent request."},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.why);
    const auto client = startClient(attempt.client, attempt.arguments);
    // An error reply is still a reply, so the calls that the gate turns down count as answered
    // too.
    EXPECT_EQ(outcomeOf(client->waitForExit()), "answered") << client->text(Child::err);
    // Equality with the newline included also proves that the client printed one reply and nothing
    // else.
    EXPECT_EQ(client->text(Child::out), attempt.line + "\n");
  }
}

// Loads both services at once, 300 calls on one and 150 on the other, and then accounts for each
// reply by its line. A lost reply shows as a missing line, a doubled one as a line too many, and a
// swapped one as a wrong request id.
TEST_F(AgentProcessTest, AFloodOfConcurrentCallsGetsExactlyOneReplyEach) {
  const auto agent = startAgent();
  constexpr int kDesktopCalls = 300;
  constexpr int kCLICalls = 150;
  const auto desktop =
      startClient(clients_->desktop(),
                  {"call", "desktop",
                   "runtimeDeploymentCapabilities:withReply:", std::to_string(kDesktopCalls)});
  // Started before the first client is waited for, so that the two floods can overlap.
  const auto cli = startClient(
      clients_->cli(), {"call", "cli", "runtimeStatus:withReply:", std::to_string(kCLICalls)});
  // Only the client being waited for has its output read; the lines of the other stay in its pipe
  // until its own turn.
  EXPECT_EQ(outcomeOf(desktop->waitForExit()), "answered") << desktop->text(Child::err);
  EXPECT_EQ(outcomeOf(cli->waitForExit()), "answered") << cli->text(Child::err);

  // One line per call, each reply echoing its own call's request id.
  const std::vector<std::string> desktopLines = desktop->lines(Child::out);
  // Fatal, because the loop below indexes up to 299 and would run past the end of a shorter list.
  ASSERT_EQ(desktopLines.size(), static_cast<std::size_t>(kDesktopCalls));
  for (int index = 0; index < kDesktopCalls; ++index) {
    const std::string i = std::to_string(index);
    EXPECT_EQ(desktopLines[static_cast<std::size_t>(index)], "reply " + i + " ok call-" + i);
  }
  const std::vector<std::string> cliLines = cli->lines(Child::out);
  ASSERT_EQ(cliLines.size(), static_cast<std::size_t>(kCLICalls));
  // The gate's refusal of a tool without its link.
  for (const std::string& line : cliLines) EXPECT_THAT(line, HasSubstr(" error 1112 "));
}

// "sent=<n> answered=<n> transport=<n> timedout=<n> mismatched=<n>" as numbers.
std::map<std::string, long> summaryOf(const std::string& output) {
  // Words without a number, such as "flowing", do not match the pattern and are skipped, so the
  // client's whole output can be passed in. For example, "flowing sent=9 answered=7 transport=2"
  // gives three entries; a name that occurs twice keeps its last number.
  std::map<std::string, long> numbers;
  static const std::regex field("([a-z]+)=([0-9]+)");
  for (std::sregex_iterator it(output.begin(), output.end(), field), end; it != end; ++it) {
    numbers[(*it)[1]] = std::stol((*it)[2]);
  }
  return numbers;
}

// Both services are kept busy while the agent is told to stop. The test then compares three views
// of the same shutdown: the clients' own tallies, the agent's lifecycle log and the socket files
// left on disk.
TEST_F(AgentProcessTest, SigtermDuringCallsStopsTheAgentInOrderAndItExitsZero) {
  const auto agent = startAgent();
  const auto desktop = startClient(
      clients_->desktop(), {"flood", "desktop", "runtimeDeploymentCapabilities:withReply:", "8"});
  const auto cli = startClient(clients_->cli(), {"flood", "cli", "runtimeStatus:withReply:", "8"});
  // The signal must meet calls in progress. Without these two waits it could arrive before a
  // client has connected, and the test would show only an idle shutdown.
  ASSERT_TRUE(desktop->waitFor(Child::out, "flowing")) << desktop->text(Child::err);
  ASSERT_TRUE(cli->waitFor(Child::out, "flowing")) << cli->text(Child::err);

  // A second SIGTERM right behind the first has no effect of its own.
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  // This succeeds even if the agent has already ended: its process id stays taken until
  // waitForExit reaps it.
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_EQ(agent->waitForExit(), 0) << agent->text(Child::err);

  for (Child* client : {desktop.get(), cli.get()}) {
    EXPECT_EQ(outcomeOf(client->waitForExit()), "answered");
    // Not const, because the lookups below use operator[], which yields 0 for a name that the
    // summary lacks.
    auto summary = summaryOf(client->text(Child::out));
    SCOPED_TRACE(client->text(Child::out));
    // Every call got exactly one outcome: a reply, or the end of its connection.
    EXPECT_EQ(summary["sent"], summary["answered"] + summary["transport"]);
    // Also guards the sum above, which an empty summary would satisfy as 0 = 0 + 0.
    EXPECT_GT(summary["answered"], 0);
    EXPECT_EQ(summary["timedout"], 0);
    EXPECT_EQ(summary["mismatched"], 0);
  }

  std::vector<std::string> lifecycle;
  for (const std::string& line : agent->lines(Child::err)) {
    const auto at = line.find("runtime-agent/lifecycle] ");
    // 25 is the length of the searched text including its closing blank, so only the message
    // remains, such as "serving". The two must change together.
    if (at != std::string::npos) lifecycle.push_back(line.substr(at + 25));
  }
  // The match is exact in order and number, so a second "termination requested" from the second
  // signal would fail here.
  EXPECT_THAT(lifecycle, ::testing::ElementsAre("serving", "termination requested", "stopped"));
  // An orderly stop removes both socket files; a killed agent would leave them behind.
  EXPECT_FALSE(fs::exists(socketDirectory() / "com.fennbrook.corvel.runtime-agent.v2.sock"));
  EXPECT_FALSE(fs::exists(socketDirectory() / "com.fennbrook.corvel.runtime-agent.v2.cli.sock"));
}

TEST_F(AgentProcessTest, AConnectionHandedToAnUnsignedProcessServesNoCall) {
  const auto agent = startAgent();
  // The unsigned program connects, forks, and becomes the signed desktop application in the
  // same process; its child tries to call on the connection.
  const auto client = startClient(
      clientProgram(), {"handover", "desktop",
                        "runtimeDeploymentCapabilities:withReply:", clients_->desktop().string()});
  // The exit status is left unchecked because the verdict is in the forked child's text. Waiting
  // for the end of both streams also takes in what that child writes for as long as it holds them.
  client->waitForExit();
  EXPECT_THAT(client->text(Child::out), HasSubstr("child refused"));
  EXPECT_THAT(client->text(Child::out), Not(HasSubstr("child answered")));
}

// The client's signature is good in both rounds; only its environment differs from that of an
// answered client. The agent must therefore look beyond the program file, and its log must name
// the reason.
TEST_F(AgentProcessTest, ASignedClientRunWithInjectedCodeIsRefusedAndTheLogSaysWhy) {
  const auto agent = startAgent();
  std::string cLibrary;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line) && cLibrary.empty();) {
      // Takes the path from its first slash to the end of the line. The C library of the test
      // itself is a file that surely exists and can be preloaded without changing how the client
      // behaves.
      if (line.find("/libc.so") != std::string::npos) cLibrary = line.substr(line.find('/'));
    }
  }
  ASSERT_FALSE(cLibrary.empty());
  for (const std::string& variable :
       {"LD_PRELOAD=" + cLibrary, "LD_LIBRARY_PATH=" + root_.string()}) {
    SCOPED_TRACE(variable);
    // A fresh copy for each round, so that each variable is tried alone and environment_ stays as
    // the fixture made it.
    std::vector<std::string> environment = environment_;
    environment.push_back(variable);
    // Built directly, since startClient passes the fixture's environment unchanged.
    Child client(clients_->desktop(),
                 {"call", "desktop", "runtimeDeploymentCapabilities:withReply:"}, environment);
    EXPECT_EQ(outcomeOf(client.waitForExit()), "refused") << client.text(Child::err);
  }
  // The agent is stopped before its log is checked, because standard error is complete only once
  // waitForExit has read it to the end.
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_EQ(agent->waitForExit(), 0);
  EXPECT_THAT(agent->text(Child::err),
              HasSubstr(": peer code: dynamic loader injection in its environment"));
}

TEST_F(AgentProcessTest, TheAgentsMemoryIsClosedToOtherProcessesOfItsUser) {
  // Run as root, the test runs the agent as another user, whose reader then has no power over
  // it but the shared uid, as an attacker's process of the same user would.
  std::optional<uid_t> user;
  if (::geteuid() == 0) {
    user = 65534;
    // mkdtemp made the directory for its owner alone; the other user needs to pass through it to
    // reach its own directories.
    fs::permissions(root_, fs::perms(0755));
    for (const fs::path& directory : {root_ / "run", root_ / "data"}) {
      ASSERT_EQ(::chown(directory.c_str(), *user, *user), 0);
    }
  }
  // Not startAgent, which has no way to pass a user. The wait for "serving" matters: the check
  // must meet the agent after its start-up, not halfway through.
  Child agent(bundledAgent(), {}, environment_, user);
  ASSERT_TRUE(agent.waitFor(Child::err, "runtime-agent/lifecycle] serving"))
      << agent.text(Child::err);
  const std::string memory = "/proc/" + std::to_string(agent.pid()) + "/mem";
  // A separate process does the reading, because dropping root's ids in the test process could not
  // be undone for the tests that follow.
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Groups go first and the user last, since a process that has given up root may no longer
    // change its groups. Status 2 sets a failed drop apart from 1, a successful open, and 0, a
    // denied one.
    if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                 ::setresuid(*user, *user, *user) != 0)) {
      ::_exit(2);
    }
    const int opened = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(opened >= 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a process of the agent's user opened its memory";
}

TEST_F(AgentProcessTest, ASocketDirectoryItRefusesIsLoggedWithTheCheckThatFailed) {
  fs::create_directory(socketDirectory());
  // Set explicitly, as the mode that create_directory gives depends on the umask. The agent finds
  // the directory already there and must refuse it rather than use it.
  fs::permissions(socketDirectory(), fs::perms(0755));
  // Started without startAgent, which would record a failure when "serving" never appears.
  Child agent(bundledAgent(), {}, environment_);
  EXPECT_EQ(agent.waitForExit(), 1);
  EXPECT_THAT(agent.text(Child::err),
              HasSubstr("cannot serve: The socket directory " + socketDirectory().string() +
                        " is not private. Its mode is 0755; it must be "
                        "0700."));
}

// Both agents share one environment and so one socket directory. The second must give up without
// removing or replacing the sockets of the first, which the later client call proves by still
// being answered.
TEST_F(AgentProcessTest, ASecondAgentLeavesTheServingOneAloneAndExitsWithOne) {
  const auto first = startAgent();
  const auto second =
      std::make_unique<Child>(bundledAgent(), std::vector<std::string>{}, environment_);
  EXPECT_EQ(second->waitForExit(), 1);
  EXPECT_THAT(second->text(Child::err), HasSubstr("cannot serve"));

  const auto client = startClient(clients_->desktop(),
                                  {"call", "desktop", "runtimeDeploymentCapabilities:withReply:"});
  EXPECT_EQ(outcomeOf(client->waitForExit()), "answered");
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->waitForExit(), 0);
}

}  // namespace
}  // namespace tavrin
