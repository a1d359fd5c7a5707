// The edge's QUIC tunnel against the gateway's own QUIC transport: a real devcloud process, a
// device made by its test hook, a static route to a loopback app, and visitors' requests,
// streams and WebSockets travelling over one QUIC connection.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "devcloud/testing/devcloud_process.h"
#include "gateway/quic_transport.h"
#include "gateway/testing/test_app.h"

namespace corvellink {
namespace {

using namespace std::chrono_literals;
using corvel::Json;
using corvel::devcloud::testing::DevcloudProcess;
using corvel::devcloud::testing::HttpResponse;
using testing::AppRequest;
using testing::AppResponse;

// The route in SetUp and the Host header of each visitor must carry this same name. Visitors
// connect to the edge's loopback address, so the name alone leads them to the app.
constexpr const char* kHost = "quic-app.apps.devcloud.test";
// A buffered answer whose one frame (base64 in JSON) is larger than any first flow-control
// window of 8 MiB, yet within the frame limit.
constexpr std::size_t kLarge = 10u << 20;

Ed25519PublicKey publicKeyOf(const Json& key) {
  auto bytes = decodeBody(key["public_key_base64"].get<std::string>()).value();
  Ed25519PublicKey out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A visitor's request goes to the devcloud process, over QUIC to a gateway running inside this
// test process, and on to app_. SetUp makes the device, the app and the route but no tunnel; a
// test calls startGateway and then waits in tunnel() before it expects answers.
class EdgeQuic : public ::testing::Test {
 protected:
  // After a skip here GoogleTest leaves out the test body but still runs TearDown, with every
  // pointer null.
  void SetUp() override {
    if (!DevcloudProcess::available()) GTEST_SKIP() << "this build cannot run devcloud";
    devcloud_ = std::make_unique<DevcloudProcess>();
    Json device = devcloud_->hook("POST", "devices");
    deviceId_ = device["device_id"];
    token_ = device["session_token"];
    // The fallback echoes method, target and body, so each answer shows which request it belongs
    // to: GET /n5 without a body gives "GET /n5 " with a trailing space. X-Seen-Host shows whether
    // the visitor's Host reached the app.
    app_ = std::make_unique<testing::TestApp>([](const AppRequest& request) {
      if (request.target == "/large") return AppResponse{200, {}, std::string(kLarge, 'Q')};
      if (request.target == "/events") {
        AppResponse events{200, {{"Content-Type", "text/event-stream"}}, ""};
        events.pieces = {{0ms, "data: one\n\n"}, {30ms, "data: two\n\n"}};
        return events;
      }
      if (request.target == "/slow") return AppResponse{200, {}, "slow", 300ms};
      return AppResponse{
          200,
          {{"Content-Type", "text/plain"}, {"X-Seen-Host", request.values("Host").at(0)}},
          request.method + " " + request.target + " " + request.body};
    });
    // The app, capsule and generation here must agree with the binding "app-quic@cap-quic#1" that
    // startGateway gives the gateway.
    devcloud_->hook("POST", "edge/routes",
                    {{"hostname", kHost},
                     {"device_id", deviceId_},
                     {"app_id", "app-quic"},
                     {"capsule_id", "cap-quic"},
                     {"runtime_instance_id", "rti-quic"},
                     {"activation_generation", 1}});
  }

  void TearDown() override {
    // Stopping comes before joining: run() would otherwise last as long as the gateway's
    // connection. The join is needed because destroying a joinable std::thread terminates the
    // process.
    if (io_) io_->stop();
    if (thread_.joinable()) thread_.join();
  }

  /// Runs the gateway's QUIC connection on a thread of its own; `ended_` resolves with the
  /// text of the failure that ended it.
  void startGateway(std::string token) {
    // The key set is fetched with the device's real token_, not with the argument, so a wrong
    // `token` gets past this step and is only put to use by the tunnel itself.
    Json keyset = devcloud_->call("POST", "personal-cloud/devices/signing-keyset",
                                  Json{{"device_id", deviceId_}, {"session_token", token_}})
                      .json();
    RequestVerifier request;
    RouteBindingVerifier route;
    for (const auto& key : keyset["corvellink_edge_request_keys"]) {
      request.insertKey(key["key_id"], publicKeyOf(key));
    }
    for (const auto& key : keyset["corvellink_route_keys"]) {
      route.insertKey(key["key_id"], publicKeyOf(key));
    }
    config_ = GatewayConfig::create(deviceId_, 30s,
                                    parseBindings({"app-quic@cap-quic#1=" + app_->url()}), false,
                                    std::move(request), std::move(route));
    io_ = std::make_unique<asio::io_context>();
    // The future is taken before the thread starts. get_future() throws on a second call, so a
    // test can start the gateway only once.
    ended_ = endedPromise_.get_future();
    asio::co_spawn(*io_,
                   runQuicGateway(devcloud_->edgeQuicAddress(), "localhost", std::nullopt,
                                  corvel::SecretString(std::move(token)), config_),
                   [this](std::exception_ptr failure) {
                     std::string text = "ended without a failure";
                     try {
                       if (failure) std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       text = error.what();
                     }
                     endedPromise_.set_value(text);
                   });
    thread_ = std::thread([this] { io_->run(); });
  }

  // startGateway returns before the tunnel is up, so this polls every 20 ms for up to 15 s and
  // gives nullopt if the device never shows up. An entry without an "open" field counts as open.
  std::optional<Json> tunnel() {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      Json listing = devcloud_->hook("GET", "edge/tunnels");
      for (const auto& entry : listing["tunnels"]) {
        if (entry["device_id"] == deviceId_ && entry.value("open", true)) return entry;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  HttpResponse visit(const std::string& path, std::vector<std::string> headers = {},
                     std::string_view method = "GET",
                     std::optional<std::string> body = std::nullopt) {
    // The path must begin with a slash, which substr(1) drops because the edge's URL already ends
    // in one. An empty path would throw.
    headers.push_back(std::string("Host: ") + kHost);
    return devcloud_->client().request(method, devcloud_->edgeHttpUrl() + path.substr(1), body,
                                       headers);
  }

  std::unique_ptr<DevcloudProcess> devcloud_;
  std::string deviceId_;
  std::string token_;
  std::unique_ptr<testing::TestApp> app_;
  std::shared_ptr<const GatewayConfig> config_;
  // Declared after config_, so it is destroyed first: a gateway coroutine still suspended in it is
  // freed while the configuration exists.
  std::unique_ptr<asio::io_context> io_;
  std::thread thread_;
  std::promise<std::string> endedPromise_;
  std::future<std::string> ended_;
};

TEST_F(EdgeQuic, BufferedStreamedAndConcurrentRequestsTravelOverOneConnection) {
  startGateway(token_);
  auto listed = tunnel();
  ASSERT_TRUE(listed) << devcloud_->hook("GET", "edge/tunnels").dump();
  EXPECT_EQ((*listed)["transport"], "quic");

  auto answer = visit("/form?x=1", {"Content-Type: text/plain"}, "POST", "posted body");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "POST /form?x=1 posted body");
  EXPECT_EQ(answer.header("x-seen-host"), kHost);

  // In base64 the 10485760 bytes become 13981016 characters, above 8388608 and below the frame
  // limit of 16777216. The answer can therefore arrive only if the flow-control window grows
  // during the transfer.
  auto large = visit("/large");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), kLarge);
  EXPECT_EQ(large.body.find_first_not_of('Q'), std::string::npos);

  auto events = visit("/events", {"Accept: text/event-stream"});
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.body, "data: one\n\ndata: two\n\n");

  // Each exchange is a stream of its own: many at once, some slow, all come back, and none
  // stays counted once answered.
  std::vector<std::future<HttpResponse>> visitors;
  // Ten of the forty ask for /slow and thirty for a path of their own. `i` is captured by value
  // because the loop moves on while the thread runs.
  for (int i = 0; i < 40; ++i) {
    visitors.push_back(std::async(std::launch::async, [this, i] {
      return visit(i % 4 == 0 ? "/slow" : "/n" + std::to_string(i));
    }));
  }
  for (int i = 0; i < 40; ++i) {
    auto got = visitors[i].get();
    EXPECT_EQ(got.status, 200) << i << " " << got.body;
    EXPECT_EQ(got.body, i % 4 == 0 ? "slow" : "GET /n" + std::to_string(i) + " ");
  }
  // Every visitor has been waited for by now, so a count above zero would be an exchange the edge
  // failed to release.
  auto after = devcloud_->hook("GET", "edge/tunnels")["tunnels"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["requests_in_flight"], 0) << after.dump();
}

TEST_F(EdgeQuic, VisitorsWebSocketsEchoWithTheirCloseCodes) {
  startGateway(token_);
  ASSERT_TRUE(tunnel());
  auto url = corvel::parseUrl(devcloud_->edgeHttpUrl()).value();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(*url.port)));
  websocket::stream<tcp::socket> ws(std::move(socket));
  // The decorator has to be set before the handshake, since it adds the subprotocol to the upgrade
  // request. Getting "chat" back shows that the negotiation passed through the tunnel.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(http::field::sec_websocket_protocol, "chat");
  }));
  websocket::response_type response;
  ws.handshake(response, kHost, "/socket");
  EXPECT_EQ(toStd(response[http::field::sec_websocket_protocol]), "chat");
  ws.text(true);
  // The second message is too big for any single UDP datagram, so it has to be split and put
  // together again on the way.
  for (std::string text : {std::string("first over QUIC"), std::string(100000, 'w')}) {
    ws.write(asio::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), text);
  }
  ws.write(asio::buffer(std::string("close:4001")));
  beast::flat_buffer buffer;
  ErrorCode error;
  // The close arrives as an error of the read, and only then does reason() hold the peer's code.
  // The overload with an error code keeps the read from throwing.
  ws.read(buffer, error);
  EXPECT_EQ(error, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 4001);
}

TEST_F(EdgeQuic, ABodyTheRouteAllowsButNoFrameHoldsIsRefusedAtTheEdge) {
  devcloud_->hook("POST", "edge/routes",
                  {{"hostname", "big.devcloud.test"},
                   {"device_id", deviceId_},
                   {"app_id", "app-quic"},
                   {"capsule_id", "cap-quic"},
                   {"runtime_instance_id", "rti-quic"},
                   {"activation_generation", 1},
                   {"policy", {{"max_body_bytes", 32u << 20}, {"allowed_methods", {"GET", "POST"}}}}});
  startGateway(token_);
  ASSERT_TRUE(tunnel());
  // The body is 13631488 bytes, within the route's 33554432, but base64 makes it 18175320
  // characters, more than a frame's 16777216.
  auto refused = devcloud_->client().request("POST", devcloud_->edgeHttpUrl() + "upload",
                                             std::string(13u << 20, 'b'),
                                             {"Host: big.devcloud.test"});
  EXPECT_EQ(refused.status, 413) << refused.body;
  EXPECT_EQ(app_->requests().size(), 0u);
  // An answer through the other route shows that the refusal left the shared tunnel working.
  EXPECT_EQ(visit("/after").body, "GET /after ");
}

TEST_F(EdgeQuic, AWrongSessionIsRefusedAndTheConnectionEnds) {
  startGateway("dst_not-a-session-token");
  // The wait is longer than the 15 s that QuicLimits allows for a hello by default. The listing is
  // read only after the connection has ended.
  ASSERT_EQ(ended_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(devcloud_->hook("GET", "edge/tunnels")["tunnels"].empty());
  EXPECT_EQ(visit("/").status, 503);
}

TEST_F(EdgeQuic, ClosingTheTunnelEndsTheGatewaysConnection) {
  startGateway(token_);
  ASSERT_TRUE(tunnel());
  devcloud_->hook("POST", "edge/tunnels/" + deviceId_ + "/close", Json::object());
  // Waiting for the gateway's end first keeps the visit from racing with the close. The body is
  // checked too, as the status alone would not tell an offline device from another 503.
  ASSERT_EQ(ended_.wait_for(20s), std::future_status::ready);
  auto answer = visit("/");
  EXPECT_EQ(answer.status, 503);
  EXPECT_NE(answer.body.find("corvellink device offline"), std::string::npos) << answer.body;
}

}  // namespace
}  // namespace corvellink
