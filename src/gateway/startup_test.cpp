// The program itself, started the way the agent starts it: session token on descriptor 7, the
// control socket on descriptor 9, standard error captured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway/testing/edge_signer.h"
#include "gateway/testing/test_edge.h"

// POSIX leaves this declaration to the program; it is used to pass the test's own environment on
// to the child.
extern char** environ;

namespace corvellink {
namespace {

using namespace std::chrono_literals;
using testing::within;

// finish() closes the descriptors; a controlFd of -1 marks one that was not made or that the test
// has already closed.
struct Child {
  pid_t pid = -1;
  int stderrFd = -1;
  int controlFd = -1;  // the agent's end
};

// Starts the gateway with the token waiting on descriptor 7 and, if asked, a control socket on 9.
// O_CLOEXEC keeps the original descriptors out of the child, while the copies made by dup2 stay
// open there. If the agent's end leaked into the child, the child would not see the control
// channel close.
Child spawnGateway(const std::vector<std::string>& arguments, const std::string& token,
                   bool withControl) {
  int tokenPipe[2], errorPipe[2], control[2] = {-1, -1};
  EXPECT_EQ(::pipe2(tokenPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errorPipe, O_CLOEXEC), 0);
  if (withControl) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
  }
  // The whole token is written before there is a reader, which works because it fits the pipe's
  // buffer. Closing the write end then gives the child end of file after the token.
  EXPECT_EQ(::write(tokenPipe[1], token.data(), token.size()), static_cast<ssize_t>(token.size()));
  ::close(tokenPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
  posix_spawn_file_actions_adddup2(&actions, tokenPipe[0], 7);
  if (withControl) posix_spawn_file_actions_adddup2(&actions, control[1], 9);
  std::vector<std::string> argv = {CORVELLINK_GATEWAY_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> raw;
  // The pointers refer into argv, so they are taken only once it is complete; later growth could
  // move the strings.
  for (auto& argument : argv) raw.push_back(argument.data());
  raw.push_back(nullptr);
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, raw[0], &actions, nullptr, raw.data(), environ), 0);
  // The parent closes the child's ends below. A write end of the error pipe left open here would
  // keep finish() from reaching end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(tokenPipe[0]);
  ::close(errorPipe[1]);
  if (withControl) ::close(control[1]);
  child.stderrFd = errorPipe[0];
  child.controlFd = control[0];
  return child;
}

// Waits for the child and returns its status and everything it wrote to standard error.
std::pair<int, std::string> finish(Child& child) {
  // Reads to end of file before waitpid, since waiting first could hang both sides once the pipe
  // is full. A test whose gateway is serving has to close the control channel beforehand, or this
  // read does not end.
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child.stderrFd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(child.stderrFd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (child.controlFd >= 0) ::close(child.controlFd);
  // A child killed by a signal gives -1, which cannot be taken for an exit status.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(GatewayProgram, ServesUntilTheAgentClosesTheControlChannel) {
  testing::TestEdgeSigner signer;
  testing::TestEdge edge;
  auto child = spawnGateway(
      {"--transport", "websocket", "--edge-url", edge.url(), "--device-id", "device-1",
       "--session-token-fd", "7", "--control-fd", "9", "--edge-request-public-key",
       signer.requestKeyOption(), "--route-binding-public-key", signer.routeKeyOption(),
       "--binding", "app-one@cap-one#1=http://127.0.0.1:3999"},
      "token-from-fd\n", true);
  // The hello shows that the gateway is up and connected, so the later exit is due to the closed
  // channel and not to a failed start.
  auto hello = edge.waitForHello(1, within(10s));
  ASSERT_TRUE(hello);
  // The newline written after the token has been stripped.
  EXPECT_EQ(hello->sessionToken, "token-from-fd");
  ASSERT_EQ(hello->bindings.size(), 1u);
  EXPECT_EQ(hello->bindings[0].capsuleId, "cap-one");
  ::close(child.controlFd);
  // Keeps finish() from closing the same descriptor number twice.
  child.controlFd = -1;
  auto [status, errors] = finish(child);
  EXPECT_EQ(status, 1);
  EXPECT_NE(errors.find("Error: inherited gateway control session closed"), std::string::npos)
      << errors;
}

TEST(GatewayProgram, FallsBackFromQuicToWebSocketOnce) {
  testing::TestEdgeSigner signer;
  testing::TestEdge edge;
  // A UDP port with nobody behind it: the handshake is refused at once.
  int closed = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back before the
  // socket is closed.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(closed);
  auto child = spawnGateway(
      {"--transport", "auto", "--quic-addr", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
       "--edge-url", edge.url(), "--device-id", "device-1", "--session-token-fd", "7",
       "--control-fd", "9", "--edge-request-public-key", signer.requestKeyOption()},
      "token", true);
  auto hello = edge.waitForHello(1, within(20s));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->transports, (std::vector<std::string>{"websocket"}));
  ::close(child.controlFd);
  child.controlFd = -1;
  auto [status, errors] = finish(child);
  EXPECT_EQ(status, 1);
  auto line = errors.find("CorvelLink QUIC unavailable, falling back to WebSocket: ");
  EXPECT_NE(line, std::string::npos) << errors;
  // The phrase starts 29 characters into the line, so a search from 40 skips this occurrence and
  // finds only a second fallback.
  EXPECT_EQ(errors.find("falling back", line + 40), std::string::npos) << errors;
}

TEST(GatewayProgram, ReportsStartUpFailuresWithStatusOne) {
  testing::TestEdgeSigner signer;
  // The extra arguments are appended to a set that parses by itself. message is matched as a
  // substring, so the entry ending in spaces asks for a cause without fixing its text.
  const struct {
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {{"--binding", "app=http://127.0.0.1:3000"}, "Error: invalid gateway configuration"},
      {{"--transport", "quic"}, "Error: --quic-addr is required when --transport quic is used"},
      {{"--binding", "app@cap#0=http://127.0.0.1:3000"},
       "Error: capsule binding generation must be greater than zero"},
      {{"--binding", "app@cap#x=http://127.0.0.1:3000"},
       "Error: capsule binding generation must be a positive integer\n\nCaused by:\n    "},
      {{"--control-fd", "2"},
       "Error: control descriptor must be an inherited descriptor greater than 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The five cases fail before the edge URL is dialled, so nothing has to listen there.
    std::vector<std::string> arguments = {"--edge-url",
                                          "ws://127.0.0.1:1/t",
                                          "--device-id",
                                          "d",
                                          "--session-token-fd",
                                          "7",
                                          "--edge-request-public-key",
                                          signer.requestKeyOption()};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    auto child = spawnGateway(arguments, "token", false);
    auto [status, errors] = finish(child);
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
  }
}

TEST(GatewayProgram, ParserErrorsExitTwoAndHelpZero) {
  // Without --edge-url the parser itself refuses, with status 2. The last command line does parse,
  // so its missing token is found during start-up and gives status 1.
  auto bad = spawnGateway({"--device-id", "d"}, "", false);
  EXPECT_EQ(finish(bad).first, 2);
  auto help = spawnGateway({"--help"}, "", false);
  EXPECT_EQ(finish(help).first, 0);
  auto noToken = spawnGateway({"--edge-url", "ws://127.0.0.1:1/t", "--device-id", "d"}, "", false);
  auto [status, errors] = finish(noToken);
  EXPECT_EQ(status, 1);
  EXPECT_NE(errors.find("Error: session token must be supplied through an inherited descriptor"),
            std::string::npos);
}

}  // namespace
}  // namespace corvellink
