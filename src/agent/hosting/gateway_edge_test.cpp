// The whole road against devcloud: an enrolled device's session, the backend's verified keyset,
// the gateway program launched by the supervisor, the edge acknowledging its tunnel, and a
// visitor's request for the app's host name answered by the app on its loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "agent/device/device_test_support.h"
#include "agent/device/signing_keyset_loader.h"
#include "agent/hosting/gateway_supervisor.h"
#include "agent/hosting/hosting_test_support.h"
#include "shared/foundation/build_identity.h"

namespace tavrin {
namespace {

using hosting_test::kGatewayProgram;

// A loopback application that answers every request with one page and closes.
class LoopbackApp {
 public:
  explicit LoopbackApp(std::string page) : page_(std::move(page)) {
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so a connection made right after construction waits
    // in the queue and is not refused.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener makes the blocked accept4 fail, which ends serve and lets join
  // return. Closing comes last so that the thread cannot accept on a reused descriptor.
  ~LoopbackApp() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // The end of the request head can be split across reads, so the search covers all bytes
      // gathered so far. A body is not waited for, and a client that stops early is still counted
      // and answered.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // Counted before the answer is sent, so whoever has received the page also finds its request
      // in the count. The counter is atomic because the test reads it from another thread.
      ++requests_;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" +
                                 page_;
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string page_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class GatewayEdgeTest : public test::DeviceTest {};

TEST_F(GatewayEdgeTest, AStartRequestIsAcknowledgedByTheEdgeAndServesAVisitor) {
  REQUIRE_DEVCLOUD();
  const auto credentials = enroll(makeUser());
  // Declared before the supervisor and therefore destroyed after it, so the app's port stays
  // served for as long as the gateway may forward to it.
  LoopbackApp app("hello from the loopback app");

  auto trust = std::make_shared<KeychainRuntimeSigningKeysetTrustStore>(keychain_);
  auto loader = std::make_shared<URLSessionRuntimeSigningKeysetLoader>(
      nullptr, corvel::TavrinBuildIdentity::agentRootPublicKey(), trust);
  AgentOwnedGatewaySupervisor::Options options;
  // Hands over the test's gateway program directly, in place of a lookup in an application bundle,
  // with the program's own folder as its resource directory.
  options.executableLoader = [] {
    return CorvelLinkGatewayExecutable{
        .executableURL = kGatewayProgram,
        .resourceDirectory = std::filesystem::path(kGatewayProgram).parent_path()};
  };
  AgentOwnedGatewaySupervisor supervisor(DockerRuntimePaths::forRuntimeRoot(root_ / "runtime"),
                                         credentialStore_, loader, std::move(options));

  const corvel::RuntimeStartGatewayRequest request{
      .edgeWebSocketURL = devcloud_->edgeTunnelUrl(),
      .deviceId = credentials.deviceId,
      .bindings = {{.appId = "hello-app",
                    .loopbackURL = "http://127.0.0.1:" + std::to_string(app.port()),
                    .releaseId = "release-1",
                    .capsuleId = "capsule-1",
                    .activationGeneration = 1,
                    .capabilities =
                        corvel::RuntimeGatewayBindingCapabilities{.websocket = true, .sse = true}}},
      .edgeRequestPublicKeys = {},
      .routeBindingPublicKeys = {},
      .gatewayCredentialBytes = 0,
      .gatewayCredentialSHA256 = ""};
  // The connection is expected in the returned status itself, without polling, so startGateway has
  // to wait for the edge before it returns.
  const auto status = supervisor.startGateway(request);
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.remoteConnected);
  // The identity carries the capsule's identifier in its releaseId field: the request gave
  // "release-1" and "capsule-1", and the second is what appears. The route registered below names
  // the same capsule and generation.
  EXPECT_EQ(status.activeBindingIdentities,
            (std::vector<corvel::RuntimeGatewayBindingIdentity>{
                {.appId = "hello-app", .releaseId = "capsule-1", .generation = 1}}));
  EXPECT_TRUE(supervisor.remoteConnectionIsReady());

  // The edge routes the app's host name to this device's tunnel.
  devcloud_->hook("POST", "edge/routes",
                  {{"hostname", "hello.devcloud.test"},
                   {"device_id", credentials.deviceId},
                   {"app_id", "hello-app"},
                   {"capsule_id", "capsule-1"},
                   {"runtime_instance_id", "instance-1"},
                   {"activation_generation", 1}});
  // The request goes to the edge's own address, and only the Host header names the app, so the
  // route must be found by host name.
  const auto visitor = devcloud_->client().request("GET", devcloud_->edgeHttpUrl(), std::nullopt,
                                                   {"Host: hello.devcloud.test"});
  EXPECT_EQ(visitor.status, 200);
  EXPECT_EQ(visitor.body, "hello from the loopback app");
  // Exactly one shows that the visitor's request was forwarded once and that starting the gateway
  // sent no request of its own to the app.
  EXPECT_EQ(app.requests(), 1);

  // The route is withdrawn while the tunnel is still up, so the edge is not left with a route to a
  // stopped gateway.
  devcloud_->hook("DELETE", "edge/routes");
  supervisor.stop();
  EXPECT_FALSE(supervisor.status().running);
}

}  // namespace
}  // namespace tavrin
