/*
 * Tests the HTTP wait against a small listener inside the process, and both waits against real
 * containers. The listener serves from its own thread and counts connections, which lets a test
 * prove how many probes were made. errorOf turns a thrown error into one string, so a single
 * comparison covers code, message and suggestion. Most failing waits use short pacings to keep the
 * tests quick.
 */
#include "agent/docker/docker_health_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/docker/docker_engine_test_support.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// A peer that never answers costs about 3 * 200 ms + 2 * 50 ms = 700 ms before the wait gives up.
constexpr DockerHealthWaitPacing kQuick{200ms, 50ms, 3};

// A loopback listener that answers every request with `reply` (nothing when empty: it accepts
// and stays silent).
class LoopbackServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // thread starts last, when the descriptor it accepts on is ready.
  explicit LoopbackServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes the thread blocked in accept4, and join then waits for it to
  // end. Only after that may held_ be read here and the descriptors be closed, since the thread
  // uses them until then.
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int client : held_) ::close(client);
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++connections_;
      // The request is read but not examined. Closing a socket with unread data can reset the
      // connection and lose the reply.
      char buffer[1024];
      (void)::recv(client, buffer, sizeof buffer, 0);
      if (reply_.empty()) {
        // Closing the client here would show the probe an end of stream. Keeping it open forces
        // the probe to run into its time-out.
        held_.push_back(client);  // accepted, never answered
        continue;
      }
      (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::vector<int> held_;  // touched by the serving thread only, until it is joined
  std::thread thread_;
};

std::string answer(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n\r\n";
}

template <class F>
std::string errorOf(F&& call) {
  try {
    call();
  } catch (const corvel::DomainError& error) {
    // A missing suggestion leaves the separator at the end, as in "1004 mine / ". Exceptions of
    // other types are not caught and fail the test.
    return std::to_string(error.code()) + " " + error.message() + " / " +
           error.recoverySuggestion().value_or("");
  }
  return "none";
}

const std::string kNoAnswer =
    "1313 The container started but did not answer on its configured port. / Check the app logs "
    "and confirm it listens on 0.0.0.0.";
const std::string kNotHealthy =
    "1313 Tavrin could not install the required HTTP/HTTPS egress policy. / Retry the deployment "
    "after confirming Docker Desktop is healthy.";

TEST(DockerLocalHealth, StatusesFrom200To399CountAsHealthy) {
  const struct {
    int status;
    bool healthy;
  } cases[] = {{200, true}, {204, true}, {302, true}, {399, true}, {400, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server(answer(c.status));
    // The probe returns 400 and 500 like any other status; judging them is left to the wait below.
    EXPECT_EQ(probeLoopbackHttpStatus(server.port(), 1s), c.status);
    EXPECT_EQ(errorOf([&] { waitForLocalHealth(server.port(), {}, {}, kQuick); }),
              c.healthy ? "none" : kNoAnswer);
  }
}

TEST(DockerLocalHealth, SilentAndNonHttpPeersFailAfterEveryProbe) {
  LoopbackServer silent("");
  EXPECT_FALSE(probeLoopbackHttpStatus(silent.port(), 200ms));
  EXPECT_EQ(errorOf([&] { waitForLocalHealth(silent.port(), {}, {}, kQuick); }), kNoAnswer);
  // The direct probe above makes one connection and the wait makes three, so four are expected.
  // Fewer would mean that the wait gave up early.
  EXPECT_EQ(silent.connections(), 1 + kQuick.maximumProbes);

  // This reply is a complete line, so the probe fails on its content and not on the time-out.
  LoopbackServer notHttp("SSH-2.0-OpenSSH\r\n");
  EXPECT_FALSE(probeLoopbackHttpStatus(notHttp.port(), 1s));

  int closedPort = 0;
  {
    // The listener is destroyed at the end of the block, which leaves a port number that was just
    // free to use and now has nobody listening.
    LoopbackServer gone(answer(200));
    closedPort = gone.port();
  }
  EXPECT_FALSE(probeLoopbackHttpStatus(closedPort, 1s));
}

TEST(DockerLocalHealth, AnInjectedCheckerReplacesTheProbe) {
  LoopbackServer server(answer(200));
  std::int64_t checkedPort = 0;
  waitForLocalHealth(server.port(), [&](std::int64_t port) { checkedPort = port; });
  EXPECT_EQ(checkedPort, server.port());
  // The server would have answered 200, so the wait's success alone proves little; zero
  // connections show that the probe was skipped.
  EXPECT_EQ(server.connections(), 0);

  auto failing = [](std::int64_t) {
    throw corvel::RuntimeAgentErrors::nsError(corvel::RuntimeAgentErrorCode::invalidState, "mine");
  };
  EXPECT_EQ(errorOf([&] { waitForLocalHealth(server.port(), failing); }), "1004 mine / ");
}

TEST(DockerLocalHealth, AStopRequestEndsThePause) {
  LoopbackServer silent("");
  std::stop_source stop;
  // The stop is requested before the wait begins, yet the first probe still runs for its 100 ms.
  // The pause of 10 s then ends at once with 1004, where exhausted probes would have given 1313.
  stop.request_stop();
  EXPECT_EQ(errorOf([&] {
              waitForLocalHealth(silent.port(), {}, stop.get_token(), {100ms, 10s, 45});
            }).substr(0, 4),
            "1004");
}

using DockerHealthWaitEngineTest = docker_test::DockerEngineTest;
using docker_test::freeLoopbackPort;

// --- Against the engine ------------------------------------------------------------------

TEST_F(DockerHealthWaitEngineTest, HealthWaitsAgainstRealContainers) {
  auto image = busyboxImage();
  auto port = freeLoopbackPort();
  auto web = docker_test::uniqueName("d3-httpd");
  // The name is registered before the container is started, so it is already tracked if the run
  // command fails halfway.
  engine().trackContainer(web);
  // The server listens on 8080 in the container and is published on a loopback port of the host.
  // The health command always succeeds, so Docker's verdict does not depend on the server, and
  // each wait is tested on its own signal.
  docker().runDockerChecked(
      {"run", "-d", "--network", network(), "--name", web, "-p",
       "127.0.0.1:" + std::to_string(port) + ":8080", "--health-cmd", "/bin/true",
       "--health-interval", "1s", image, "/bin/sh", "-c",
       "mkdir /www && echo ok > /www/index.html && exec /bin/httpd -f -p 8080 -h /www"},
      60s);
  waitForLocalHealth(port, {}, {}, {2s, 200ms, 50});
  waitForHealthyContainer(docker(), web, {}, {60s, 500ms, 30});

  // Running, but without a health check: never healthy, and never answering HTTP.
  auto quiet = docker_test::uniqueName("d3-quiet");
  auto quietPort = freeLoopbackPort();
  engine().trackContainer(quiet);
  docker().runDockerChecked(
      {"run", "-d", "--network", network(), "--name", quiet, "-p",
       "127.0.0.1:" + std::to_string(quietPort) + ":8080", image, "/bin/sleep", "300"},
      60s);
  EXPECT_EQ(errorOf([&] {
              waitForHealthyContainer(docker(), quiet, {}, {60s, 50ms, 3});
            }),
            kNotHealthy);
  EXPECT_EQ(errorOf([&] { waitForLocalHealth(quietPort, {}, {}, kQuick); }), kNoAnswer);
  // A container that does not exist is retried like any other failed inspection.
  EXPECT_EQ(errorOf([&] {
              // Inspecting an unknown name fails on both attempts, and the error is the same as
              // for a container that never becomes healthy.
              waitForHealthyContainer(docker(), quiet + "-none", {}, {60s, 50ms, 2});
            }),
            kNotHealthy);
}

}  // namespace
}  // namespace tavrin
