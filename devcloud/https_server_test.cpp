// The listener's bounds on slow and excess connections, in process with short limits (the
// program's limits are longer than a test should wait).
#include "devcloud/https_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "devcloud/testing/devcloud_process.h"
#include "devcloud/tls_identity.h"

namespace corvel::devcloud {
namespace {

/// A raw TCP connection that never speaks.
class SilentClient {
 public:
  explicit SilentClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{20, 0};  // a deadline for the condition, not a pause
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~SilentClient() { ::close(fd_); }
  /// True when the server closed the connection before the deadline.
  bool closedByServer() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
};

/// A backend and its listener with the given limits, run on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(ListenerLimits limits) {
    char pattern[] = "/tmp/devcloud-listener-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    backend_ =
        std::make_unique<Backend>(BackendOptions{.databasePath = directory_ / "state.sqlite3"},
                                  Ed25519KeyPair::fromPemFile(testing::DevcloudProcess::rootKey()));
    auto ca = testing::DevcloudProcess::caCertificate();
    tls_ = std::make_unique<asio::ssl::context>(
        makeServerTlsContext(ca, ca.parent_path() / "test-ca-key.pem", backend_->clock().now()));
    server_ = std::make_unique<HttpsServer>(
        io_, *tls_, *backend_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), limits);
    server_->start();
    loop_ = std::thread([this] { io_.run(); });
  }
  ~RunningServer() {
    asio::post(io_, [this] { server_->stop(); });
    loop_.join();
    server_.reset();
    backend_.reset();
    std::filesystem::remove_all(directory_);
  }
  std::uint16_t port() const { return server_->endpoint().port(); }

 private:
  std::filesystem::path directory_;
  asio::io_context io_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<HttpsServer> server_;
  std::thread loop_;
};

TEST(HttpsServer, ClosesAConnectionThatNeverCompletesItsHandshake) {
  if (!testing::DevcloudProcess::available()) GTEST_SKIP() << "no test authority in this build";
  ListenerLimits limits;
  limits.handshake = std::chrono::seconds(1);
  RunningServer server(limits);
  SilentClient quiet(server.port());
  EXPECT_TRUE(quiet.closedByServer());
}

TEST(HttpsServer, ClosesConnectionsBeyondItsLimitAtOnce) {
  if (!testing::DevcloudProcess::available()) GTEST_SKIP() << "no test authority in this build";
  ListenerLimits limits;
  limits.handshake = std::chrono::seconds(120);  // the first two stay open meanwhile
  limits.maxConnections = 2;
  RunningServer server(limits);
  SilentClient first(server.port());
  SilentClient second(server.port());
  // Accepts run in order, so the third is the one past the limit.
  SilentClient third(server.port());
  EXPECT_TRUE(third.closedByServer());
}

TEST(HttpsServer, ListensOnLoopbackOnly) {
  EXPECT_TRUE(isLoopback(asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(isLoopback(asio::ip::make_address("127.3.2.1")));
  EXPECT_TRUE(isLoopback(asio::ip::make_address("::1")));
  EXPECT_FALSE(isLoopback(asio::ip::make_address("0.0.0.0")));
  EXPECT_FALSE(isLoopback(asio::ip::make_address("192.168.1.2")));
  EXPECT_FALSE(isLoopback(asio::ip::make_address("::")));
}

}  // namespace
}  // namespace corvel::devcloud
