// The gateway against devcloud's edge: a real devcloud process (backend, WSS tunnel listener,
// visitor listener), a device made by its test hook, the keys from its signing keyset, a
// static route to a loopback app, and visitors' requests through the whole path.
#include <gtest/gtest.h>

#include <thread>

#include "devcloud/testing/devcloud_process.h"
#include "gateway/testing/test_app.h"
#include "gateway/websocket_transport.h"

namespace corvellink {
namespace {

using namespace std::chrono_literals;
using corvel::Json;
using corvel::devcloud::testing::DevcloudProcess;
using corvel::devcloud::testing::HttpResponse;
using testing::AppRequest;
using testing::AppResponse;

// Used both for the registered route and for the Host header of visits; the two must agree for the
// edge to find the route.
constexpr const char* kHost = "static-app.apps.devcloud.test";

// Each test has its own devcloud process, device and app, but the gateway starts only when the
// test calls startGateway(), so timings can differ. The gateway runs on thread_, and tests observe
// it from outside, through devcloud's hooks and visitors' requests.
class DevcloudEdge : public ::testing::Test {
 protected:
  // A skip returns from here before anything is built, but TearDown() still runs, which is why
  // that method checks io_ and thread_ first.
  void SetUp() override {
    if (!DevcloudProcess::available()) GTEST_SKIP() << "this build cannot run devcloud";
    devcloud_ = std::make_unique<DevcloudProcess>();
    Json device = devcloud_->hook("POST", "devices");
    deviceId_ = device["device_id"];
    token_ = device["session_token"];
    keyset_ = devcloud_
                  ->call("POST", "personal-cloud/devices/signing-keyset",
                         Json{{"device_id", deviceId_}, {"session_token", token_}})
                  .json();
    app_ = std::make_unique<testing::TestApp>([](const AppRequest& request) {
      if (request.target == "/moved") return AppResponse{302, {{"Location", "/elsewhere"}}, ""};
      // Larger than two 65536-byte chunks, so a streamed answer has to be split into at least
      // three.
      if (request.target == "/large") return AppResponse{200, {}, std::string(150000, 'L')};
      if (request.target == "/events") {
        AppResponse events{200, {{"Content-Type", "text/event-stream"}}, ""};
        events.pieces = {{0ms, "data: one\n\n"}, {30ms, "data: two\n\n"}};
        return events;
      }
      // The default answer reports back the headers the app received, letting a test see what was
      // changed or removed on the way.
      std::string xff = request.values("X-Forwarded-For").empty() ? "none" : "present";
      return AppResponse{200,
                         {{"Content-Type", "text/plain"},
                          {"X-Seen-Host", request.values("Host").at(0)},
                          {"X-Seen-Forwarded-For", xff}},
                         "hello " + request.method};
    });
    // The app id, capsule id and generation repeat those in the binding string
    // "app-static@cap-static#1=" that startGateway() builds. Change one side only and route and
    // binding no longer describe the same app.
    devcloud_->hook("POST", "edge/routes",
                    {{"hostname", kHost},
                     {"device_id", deviceId_},
                     {"app_id", "app-static"},
                     {"capsule_id", "cap-static"},
                     {"runtime_instance_id", "rti-static"},
                     {"activation_generation", 1}});
  }

  // The gateway keeps reconnecting by itself, so run() would not return on its own. The context
  // has to be stopped before the join, and the join must finish before the members are destroyed.
  void TearDown() override {
    if (io_) io_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Builds both verifiers from the keyset before moving them into the configuration, then sets the
  // heartbeat window before the coroutine can run. Request keys and route keys go to separate
  // verifiers.
  void startGateway(TunnelTimings timings = {},
                    std::chrono::steady_clock::duration heartbeatWindow = 30s) {
    RequestVerifier request;
    RouteBindingVerifier route;
    auto decode = [](const Json& key) {
      auto bytes = decodeBody(key["public_key_base64"].get<std::string>()).value();
      Ed25519PublicKey out{};
      std::copy(bytes.begin(), bytes.end(), out.begin());
      return out;
    };
    for (const auto& key : keyset_["corvellink_edge_request_keys"]) {
      request.insertKey(key["key_id"], decode(key));
    }
    for (const auto& key : keyset_["corvellink_route_keys"])
      route.insertKey(key["key_id"], decode(key));
    config_ = GatewayConfig::create(deviceId_, 30s,
                                    parseBindings({"app-static@cap-static#1=" + app_->url()}),
                                    false, std::move(request), std::move(route));
    config_->health->setWindow(heartbeatWindow);
    io_ = std::make_unique<asio::io_context>();
    // The detached token drops the coroutine's outcome, so a gateway that fails to start shows up
    // only as tunnel() finding nothing.
    asio::co_spawn(*io_,
                   runWebSocketGateway(devcloud_->edgeTunnelUrl(), corvel::SecretString(token_),
                                       config_, timings),
                   asio::detached);
    thread_ = std::thread([this] { io_->run(); });
  }

  // Polls every 20 ms for up to 15 seconds and gives nullopt if no open tunnel of this device
  // appears. Passing the id of an earlier connection makes it wait for a different one, which is
  // how a reconnect is detected. An entry with no "open" member counts as open.
  std::optional<Json> tunnel(std::uint64_t notConnection = 0) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      Json listing = devcloud_->hook("GET", "edge/tunnels");
      for (const auto& entry : listing["tunnels"]) {
        if (entry["device_id"] == deviceId_ && entry["connection_id"] != notConnection &&
            entry.value("open", true)) {
          return entry;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The request goes to the edge's own address, and the Host header names the route. The path must
  // start with a slash, which is dropped because the base URL supplies it; an empty path would
  // make substr throw.
  HttpResponse visit(const std::string& path, std::vector<std::string> headers = {},
                     std::string_view method = "GET") {
    headers.push_back(std::string("Host: ") + kHost);
    return devcloud_->client().request(method, devcloud_->edgeHttpUrl() + path.substr(1),
                                       std::nullopt, headers);
  }

  // Destruction runs in reverse order, so io_ and any suspended gateway coroutine in it go before
  // the configuration, the app and the devcloud process they work with.
  std::unique_ptr<DevcloudProcess> devcloud_;
  std::string deviceId_;
  std::string token_;
  Json keyset_;
  std::unique_ptr<testing::TestApp> app_;
  std::shared_ptr<const GatewayConfig> config_;
  std::unique_ptr<asio::io_context> io_;
  std::thread thread_;
};

TEST_F(DevcloudEdge, HelloIsAdmittedAndSignedRequestsReachTheApp) {
  startGateway();
  auto listed = tunnel();
  ASSERT_TRUE(listed) << devcloud_->hook("GET", "edge/tunnels").dump();
  auto hello = listed->dump();
  EXPECT_NE(hello.find("request_ed25519_v1"), std::string::npos) << hello;

  // The visitor supplies this header itself, and the app must answer that it saw none.
  auto answer = visit("/", {"X-Forwarded-For: 203.0.113.7"});
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "hello GET");
  EXPECT_EQ(answer.header("x-seen-host"), kHost);
  EXPECT_EQ(answer.header("x-seen-forwarded-for"), "none");
  EXPECT_TRUE(answer.header("x-brimstead-edge"));

  // The redirect must reach the visitor untouched. Had it been followed on the way, the app's
  // default answer for /elsewhere would have given status 200.
  auto moved = visit("/moved");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "/elsewhere");
}

// One visit succeeds before the fault is switched on, so the refusal cannot come from a broken
// setup. The body text tells the gateway's refusal apart from other causes of a 502.
TEST_F(DevcloudEdge, AReplayedRequestIdIsRefused) {
  startGateway();
  ASSERT_TRUE(tunnel());
  EXPECT_EQ(visit("/").status, 200);
  devcloud_->hook("POST", "edge/faults", {{"kind", "replay_request_id"}});
  auto replayed = visit("/");
  EXPECT_EQ(replayed.status, 502) << replayed.body;
  EXPECT_NE(replayed.body.find("corvellink gateway rejected request"), std::string::npos);
}

TEST_F(DevcloudEdge, StreamedAnswersArriveWholeInSequencedPieces) {
  startGateway();
  ASSERT_TRUE(tunnel());
  auto events = visit("/events", {"Accept: text/event-stream"});
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.body, "data: one\n\ndata: two\n\n");

  devcloud_->hook("POST", "edge/settings", {{"stream_all", true}});
  // Clears the log so that it covers just the /large visit; responses logged earlier would upset
  // the sequence count that starts at 0.
  devcloud_->hook("DELETE", "edge/messages");
  auto large = visit("/large");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body, std::string(150000, 'L'));
  std::uint64_t expected = 0;
  std::size_t bytes = 0;
  Json log = devcloud_->hook("GET", "edge/messages");
  for (const auto& message : log["messages"]) {
    std::string type = message["type"];
    if (type.rfind("response_", 0) != 0) continue;
    EXPECT_EQ(message["sequence"].get<std::uint64_t>(), expected++) << message.dump();
    if (type == "response_chunk") {
      EXPECT_LE(message["body_bytes"].get<std::size_t>(), 65536u);
      bytes += message["body_bytes"].get<std::size_t>();
    }
  }
  EXPECT_EQ(bytes, 150000u);
  // expected has ended up as the number of response_ messages. Two full chunks carry 131072 bytes,
  // so 150000 needs at least three, and the bound asks for two further messages besides.
  EXPECT_GE(expected, 5u);
}

TEST_F(DevcloudEdge, VisitorsWebSocketsEchoWithTheirCloseCodes) {
  startGateway();
  ASSERT_TRUE(tunnel());
  auto url = corvel::parseUrl(devcloud_->edgeHttpUrl()).value();
  // The client uses blocking calls only, so this context never has to be run.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*url.port)));
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(http::field::sec_websocket_protocol, "chat");
  }));
  websocket::response_type response;
  ws.handshake(response, kHost, "/socket");
  EXPECT_EQ(toStd(response[http::field::sec_websocket_protocol]), "chat");
  ws.text(true);
  ws.write(asio::buffer(std::string("hello through the edge")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello through the edge");
  ws.write(asio::buffer(std::string("close:4001")));
  buffer.clear();
  ErrorCode error;
  // The overload with an error code is needed because the close arrives as an error, which the
  // other overload would throw. Once it reads closed, reason() holds the code and text the peer
  // sent.
  ws.read(buffer, error);
  EXPECT_EQ(error, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 4001);
  EXPECT_EQ(std::string(ws.reason().reason.c_str()), "bye");
}

// Covers two kinds of loss: a tunnel cut abruptly, and one that stays connected but no longer
// delivers pongs, which the gateway must notice itself. The window is cut to 1500 ms, room for
// about seven pings at 200 ms, because the default 30 s would outlast the 15 s that tunnel()
// waits. A visit after each reconnect shows that the new tunnel carries requests.
TEST_F(DevcloudEdge, ReconnectsAfterTheEdgeDropsTheTunnelOrItsPongs) {
  TunnelTimings timings;
  timings.pingInterval = 200ms;
  timings.expiryTick = 50ms;
  timings.initialBackoff = 100ms;
  startGateway(timings, 1500ms);
  auto first = tunnel();
  ASSERT_TRUE(first);
  devcloud_->hook("POST", "edge/tunnels/" + deviceId_ + "/close", {{"abrupt", true}});
  auto second = tunnel((*first)["connection_id"]);
  ASSERT_TRUE(second);
  EXPECT_EQ(visit("/").status, 200);

  devcloud_->hook("POST", "edge/tunnels/" + deviceId_ + "/drop-pongs", {{"drop", true}});
  auto third = tunnel((*second)["connection_id"]);
  ASSERT_TRUE(third);
  EXPECT_EQ(visit("/").status, 200);
}

}  // namespace
}  // namespace corvellink
