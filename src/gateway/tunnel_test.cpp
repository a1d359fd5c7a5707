// The gateway's WebSocket transport against the test edge and real loopback applications.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gateway/testing/edge_signer.h"
#include "gateway/testing/test_app.h"
#include "gateway/testing/test_edge.h"
#include "gateway/websocket_transport.h"

namespace corvellink {
namespace {

using namespace std::chrono_literals;
using testing::AppRequest;
using testing::AppResponse;
using testing::TestApp;
using testing::TestEdge;
using testing::TestRoute;
using testing::within;

// Text that is not valid base64 becomes a marker string instead of an empty optional being
// dereferenced, so a bad body shows up as a readable mismatch in the comparison.
std::string bodyOf(const std::string& base64) {
  auto bytes = decodeBody(base64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

// A gateway on a thread of its own, connected to `edge`, serving app-one and app-two.
class Gateway {
 public:
  // Only the URL is taken from the edge. It stays usable after `stop` and `start`, because the
  // edge listens on the same port again.
  Gateway(const TestEdge& edge, const testing::TestEdgeSigner& signer, const TestApp& one,
          const TestApp& two, TunnelTimings timings = {},
          std::chrono::steady_clock::duration heartbeatWindow = 30s)
      : Gateway(edge.url(), signer, one, two, timings, heartbeatWindow) {}
  // Takes a bare URL so that a test can put something between gateway and edge, as the relay test
  // does. The verifiers must hold their keys before they are moved into the config, and the thread
  // starts last, when all that it uses exists.
  Gateway(const std::string& edgeUrl, const testing::TestEdgeSigner& signer, const TestApp& one,
          const TestApp& two, TunnelTimings timings = {},
          std::chrono::steady_clock::duration heartbeatWindow = 30s) {
    RequestVerifier request;
    request.insertKey(signer.requestKeyId, signer.requestKey.publicKey());
    RouteBindingVerifier route;
    route.insertKey(signer.routeKeyId, signer.routeKey.publicKey());
    // Each binding string ties an app and capsule id to the loopback URL of one test app. The ids
    // must equal those in the signed test routes, or requests find no application.
    config_ = GatewayConfig::create(
        "device-1", 30s,
        parseBindings({"app-one@cap-one#1=" + one.url(), "app-two@cap-two#1=" + two.url()}), false,
        std::move(request), std::move(route));
    // The window is set before the transport is spawned, so the first connection already runs
    // under it.
    config_->health->setWindow(heartbeatWindow);
    // Nothing runs yet: the coroutine is queued on `io_` and begins when the thread calls `run`.
    // Spawning first also gives `run` work to do; with an empty context it would return at once.
    asio::co_spawn(
        io_,
        runWebSocketGateway(edgeUrl, corvel::SecretString("session-token-1"), config_, timings),
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // `stop` makes `run` return without waiting for the transport to finish. The join must come
  // before the members are destroyed, since the thread uses `io_` until then and destroying a
  // joinable thread ends the process.
  ~Gateway() {
    io_.stop();
    thread_.join();
  }
  const GatewayConfig& config() const { return *config_; }

 private:
  asio::io_context io_;
  std::shared_ptr<const GatewayConfig> config_;
  std::thread thread_;
};

// The ids match the second binding that Gateway parses. A default TestRoute leads to app-one
// instead, so tests name this route only when they want the other application.
TestRoute appTwo() {
  TestRoute route;
  route.appId = "app-two";
  route.capsuleId = "cap-two";
  route.hostname = "two.apps.example.test";
  return route;
}

// Each test gets a fresh signer and edge, so hello counts start at zero. Apps and gateway are
// locals of the test body and are destroyed before these members, which means the edge outlives
// the gateway connected to it.
class Tunnel : public ::testing::Test {
 protected:
  testing::TestEdgeSigner signer;
  TestEdge edge;
};

// Follows one plain request through the tunnel and back, then a redirect and a replay on the same
// connection. The app's own record of requests shows what the gateway really forwarded.
TEST_F(Tunnel, HelloThenSignedRequestsReachTheAppWithItsHostAndNoVisitorAddress) {
  TestApp one([](const AppRequest& request) {
    if (request.target == "/old")
      return AppResponse{302, {{"Location", "http://127.0.0.1:1/internal"}}, "moved"};
    return AppResponse{
        200, {{"Content-Type", "text/plain"}, {"X-Echo", request.method}}, "hello " + request.body};
  });
  TestApp two([](const AppRequest&) { return AppResponse{}; });
  Gateway gateway(edge, signer, one, two);

  auto hello = edge.waitForHello(1, within(10s));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->deviceId, "device-1");
  EXPECT_EQ(hello->sessionToken, "session-token-1");
  // Whole vectors are compared, so a reordered or added entry in the hello fails the test as well
  // as a missing one.
  EXPECT_EQ(hello->transports, (std::vector<std::string>{"websocket"}));
  EXPECT_EQ(hello->capabilities,
            (std::vector<std::string>{"http", "streamed_http_v1", "sse_v1", "capsule_bindings_v1",
                                      "request_ed25519_v1", "public_websocket_v1"}));
  EXPECT_EQ(hello->bindings.size(), 2u);

  // The headers mix what must be dropped (visitor addresses), what must be replaced (a false Host)
  // and what must survive (two Cookie headers, which must stay separate and in order).
  auto request = signer.request(TestRoute{}, "POST", "/submit?x=1", "world",
                                {{"X-Forwarded-For", "203.0.113.9"},
                                 {"CF-Connecting-IP", "203.0.113.9"},
                                 {"Host", "evil.example"},
                                 {"Cookie", "a=1"},
                                 {"Cookie", "b=2"}});
  edge.send({CorvelLinkEdgeMessage::Type::request, request});
  auto response = edge.takeResponse(request.requestId, within(10s));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(bodyOf(response->bodyBase64), "hello world");
  // The app wrote `X-Echo`, but the search is for `x-echo`: header names reach the edge in lower
  // case. Other headers may be present, so only membership is checked.
  EXPECT_NE(std::find(response->headers.begin(), response->headers.end(),
                      CorvelLinkHeader{"x-echo", "POST"}),
            response->headers.end());
  auto seen = one.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/submit?x=1");
  // The expected value is the hostname of the signed route, which wins over the Host header that
  // came with the request.
  EXPECT_EQ(seen[0].values("Host"), (std::vector<std::string>{"one.apps.example.test"}));
  EXPECT_TRUE(seen[0].values("X-Forwarded-For").empty());
  EXPECT_TRUE(seen[0].values("CF-Connecting-IP").empty());
  EXPECT_EQ(seen[0].values("Cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  // A redirect goes back to the visitor as it is; the gateway never follows it.
  auto redirect = signer.request(TestRoute{}, "GET", "/old");
  edge.send({CorvelLinkEdgeMessage::Type::request, redirect});
  auto moved = edge.takeResponse(redirect.requestId, within(10s));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_NE(std::find(moved->headers.begin(), moved->headers.end(),
                      CorvelLinkHeader{"location", "http://127.0.0.1:1/internal"}),
            moved->headers.end());
  // One request for the POST and one for `/old`, so fetching the redirect reached the app once.
  EXPECT_EQ(one.requests().size(), 2u);

  // The same request id again is refused.
  edge.send({CorvelLinkEdgeMessage::Type::request, request});
  // The first response to this id was already taken, so what is found here can only be the answer
  // to the replay.
  auto replayed = edge.takeResponse(request.requestId, within(10s));
  ASSERT_TRUE(replayed);
  // The refusal looks like any failed request: a 502 with a fixed text that does not tell the
  // visitor the reason.
  EXPECT_EQ(replayed->status, 502);
  EXPECT_EQ(bodyOf(replayed->bodyBase64), "corvellink gateway request failed");
}

// Checks the numbering of a streamed answer with a large body, an empty one and an event stream,
// then the single abort that a refused request gets.
TEST_F(Tunnel, StreamedAnswersComeInSequencedPiecesOfAtMost64KiB) {
  TestApp one([](const AppRequest& request) {
    if (request.target == "/empty") return AppResponse{204, {}, ""};
    // 150000 bytes do not fit two pieces of 65536: 65536 + 65536 + 18928 makes three at the least.
    // With the start and the end that gives five messages.
    AppResponse response{
        200, {{"Content-Type", "application/octet-stream"}}, std::string(150000, 'z')};
    return response;
  });
  TestApp two([](const AppRequest&) {
    // The odd capitals and the charset parameter are deliberate: an event stream must be
    // recognised whatever the case of its content type and with parameters after it.
    AppResponse sse{200, {{"Content-Type", "Text/Event-Stream; charset=utf-8"}}, ""};
    sse.pieces = {{0ms, "data: one\n\n"}, {50ms, "data: two\n\n"}};
    return sse;
  });
  Gateway gateway(edge, signer, one, two);
  ASSERT_TRUE(edge.waitForHello(1, within(10s)));

  auto large = signer.request(TestRoute{}, "GET", "/large");
  edge.send({CorvelLinkEdgeMessage::Type::streamRequest, large});
  auto messages = edge.takeStream(large.requestId, within(10s));
  ASSERT_GE(messages.size(), 5u);  // at least three pieces, however the body was read
  auto& start = std::get<CorvelLinkResponseStart>(messages[0].payload);
  EXPECT_EQ(start.sequence, 0u);
  EXPECT_FALSE(start.isSse);
  std::size_t total = 0;
  // Skips the start at index 0 and the end at the last index. One counter runs through start,
  // chunks and end, so a chunk's index in the list is also its sequence.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    auto& chunk = std::get<CorvelLinkResponseChunk>(messages[i].payload);
    EXPECT_EQ(chunk.sequence, i);
    // The limit applies to the decoded bytes; the base64 text of a full piece is about a third
    // longer.
    auto size = decodeBody(chunk.bodyBase64)->size();
    EXPECT_LE(size, 65536u);
    EXPECT_GT(size, 0u);
    total += size;
  }
  EXPECT_EQ(total, 150000u);
  // The end takes the next number after the last chunk. With three chunks there are five messages
  // and the end carries 4.
  EXPECT_EQ(std::get<CorvelLinkResponseEnd>(messages.back().payload).sequence, messages.size() - 1);

  auto empty = signer.request(TestRoute{}, "GET", "/empty");
  edge.send({CorvelLinkEdgeMessage::Type::streamRequest, empty});
  auto none = edge.takeStream(empty.requestId, within(10s));
  // A 204 has no body, so no empty chunk is sent: the start is 0 and the end follows directly as
  // 1.
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(std::get<CorvelLinkResponseEnd>(none[1].payload).sequence, 1u);

  auto events = signer.request(appTwo(), "GET", "/events", {}, {{"Accept", "text/event-stream"}});
  edge.send({CorvelLinkEdgeMessage::Type::streamRequest, events});
  auto stream = edge.takeStream(events.requestId, within(10s));
  ASSERT_GE(stream.size(), 3u);
  EXPECT_TRUE(std::get<CorvelLinkResponseStart>(stream[0].payload).isSse);
  std::string body;
  // The pieces are joined before comparing, because chunk borders need not fall where the app's
  // writes did.
  for (std::size_t i = 1; i + 1 < stream.size(); ++i) {
    body += bodyOf(std::get<CorvelLinkResponseChunk>(stream[i].payload).bodyBase64);
  }
  EXPECT_EQ(body, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(stream.back().type(), "response_end");

  // A signature that does not verify is refused before anything reaches the app.
  auto forged = signer.request(TestRoute{}, "GET", "/large");
  // Changed after signing, so the signature no longer covers the path. The request id is
  // untouched, and the refusal can still be found by it.
  forged.pathAndQuery = "/forged";
  edge.send({CorvelLinkEdgeMessage::Type::streamRequest, forged});
  auto refused = edge.takeStream(forged.requestId, within(10s));
  // The abort stands alone, with no start before it, and still carries sequence 1 rather than 0.
  ASSERT_EQ(refused.size(), 1u);
  auto& abort = std::get<CorvelLinkResponseAbort>(refused[0].payload);
  EXPECT_EQ(abort.code, "request_failed");
  EXPECT_EQ(abort.sequence, 1u);
}

// Keeps one event stream open while a duplicate of it is refused and it is then aborted, and
// checks that the connection survives all of this.
TEST_F(Tunnel, AnAbortedStreamStopsWithoutAWordAndDuplicatesAreRefused) {
  TestApp one([](const AppRequest&) {
    AppResponse slow{200, {{"Content-Type", "text/event-stream"}}, ""};
    // The late piece is due 1500 ms after the first. The 2500 ms of listening after the abort
    // outlast it, so silence there means that the piece was held back, not that it was still to
    // come.
    slow.pieces = {{0ms, "data: first\n\n"}, {1500ms, "data: late\n\n"}};
    return slow;
  });
  TestApp two([](const AppRequest&) { return AppResponse{}; });
  Gateway gateway(edge, signer, one, two);
  ASSERT_TRUE(edge.waitForHello(1, within(10s)));
  auto events =
      signer.request(TestRoute{}, "GET", "/events", {}, {{"Accept", "text/event-stream"}});
  edge.send({CorvelLinkEdgeMessage::Type::streamRequest, events});
  // Matches on both message type and the id of this stream.
  auto isFor = [&](const CorvelLinkClientMessage& m, std::string_view type) {
    return m.type() == type && std::visit(
                                   [&](const auto& p) {
                                     // Not every payload type has a `requestId`. The check is made
                                     // at compile time for each alternative, and those without the
                                     // field simply do not match.
                                     if constexpr (requires { p.requestId; })
                                       return p.requestId == events.requestId;
                                     return false;
                                   },
                                   m.payload);
  };
  // Waiting for the start and the first chunk proves that the stream is active before the
  // duplicate goes out. It also takes both messages off the record, so the later check for silence
  // cannot find the old chunk.
  ASSERT_TRUE(edge.take([&](const auto& m) { return isFor(m, "response_start"); }, within(10s)));
  ASSERT_TRUE(edge.take([&](const auto& m) { return isFor(m, "response_chunk"); }, within(10s)));

  auto duplicate = events;
  edge.send({CorvelLinkEdgeMessage::Type::streamRequest, duplicate});
  auto refused = edge.take([&](const auto& m) { return isFor(m, "response_abort"); }, within(10s));
  ASSERT_TRUE(refused);
  // An id that is still streaming gets this code of its own, unlike the forged request above,
  // which got `request_failed`.
  EXPECT_EQ(std::get<CorvelLinkResponseAbort>(refused->payload).code, "duplicate_request_id");

  edge.send(
      {CorvelLinkEdgeMessage::Type::requestAbort,
       CorvelLinkRequestAbort{std::string(kHttpStreamProtocol), events.requestId, "visitor_left"}});
  // Nothing more for it: neither the late piece nor an end.
  EXPECT_FALSE(edge.take(
      [&](const auto& m) { return isFor(m, "response_chunk") || isFor(m, "response_end"); },
      within(2500ms)));
  // An abort for a request that is no longer active changes nothing.
  edge.send({CorvelLinkEdgeMessage::Type::requestAbort,
             CorvelLinkRequestAbort{std::string(kHttpStreamProtocol), "req_unknown", "gone"}});
  // An answer from the other app shows that the tunnel still works, and the hello count of 1 shows
  // that it did so without reconnecting.
  auto request = signer.request(appTwo(), "GET", "/");
  edge.send({CorvelLinkEdgeMessage::Type::request, request});
  EXPECT_TRUE(edge.takeResponse(request.requestId, within(10s)));
  EXPECT_EQ(edge.helloCount(), 1);
}

// Builds an edge frame with the payload in base64 and no close reason. The caller chooses the
// sequence, so a test can leave a gap on purpose; a stream's first edge frame is number 1.
CorvelLinkEdgeMessage frame(const std::string& streamId, std::uint64_t sequence,
                            CorvelLinkWebSocketOpcode opcode, std::string payload,
                            std::optional<std::uint16_t> code = {}) {
  return {CorvelLinkEdgeMessage::Type::websocketFrame,
          CorvelLinkWebSocketFrame{std::string(kWebSocketProtocol), streamId, sequence, opcode,
                                   encodeBody(payload), code, std::nullopt}};
}

// Opens three sockets in turn: one that echoes and closes normally, one broken by a wrong
// sequence, and one whose handshake fails.
TEST_F(Tunnel, WebSocketEchoCarriesMessagesAndCloseCodesBothWays) {
  TestApp one([](const AppRequest&) { return AppResponse{}; });
  TestApp two([](const AppRequest&) { return AppResponse{}; });
  Gateway gateway(edge, signer, one, two);
  ASSERT_TRUE(edge.waitForHello(1, within(10s)));

  auto open = signer.webSocketOpen(
      TestRoute{}, "/socket",
      {{"X-Forwarded-For", "203.0.113.9"}, {"True-Client-IP", "203.0.113.9"}, {"X-App", "kept"}},
      {"chat", "superchat"});
  edge.send({CorvelLinkEdgeMessage::Type::websocketOpen, open});
  // Matching on the type alone is enough because one stream is open at a time and each ack is
  // taken before the next open.
  auto ack = edge.take([](const auto& m) { return m.type() == "websocket_open_ack"; }, within(10s));
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<CorvelLinkWebSocketOpenAck>(ack->payload).selectedSubprotocol, "chat");
  // The ack follows the app's own handshake, so the upgrade is already recorded. `at` throws if it
  // is not, which fails the test instead of reading past the end.
  auto upgrade = one.upgrades().at(0);
  EXPECT_TRUE(upgrade.values("X-Forwarded-For").empty());
  EXPECT_TRUE(upgrade.values("True-Client-IP").empty());
  EXPECT_EQ(upgrade.values("X-App"), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(upgrade.values("Host"), (std::vector<std::string>{"one.apps.example.test"}));

  edge.send(frame(open.streamId, 1, CorvelLinkWebSocketOpcode::text, "ping me"));
  // The code in this text is the one the app closes with; it must come back unchanged in the close
  // frame checked below.
  edge.send(frame(open.streamId, 2, CorvelLinkWebSocketOpcode::text, "close:4001"));
  auto messages = edge.takeStream(open.streamId, within(10s));
  ASSERT_EQ(messages.size(), 2u);
  auto& echoed = std::get<CorvelLinkWebSocketFrame>(messages[0].payload);
  // The gateway numbers its own frames from 1, apart from the edge's numbering: the echo is 1 here
  // because it is the first frame in that direction.
  EXPECT_EQ(echoed.sequence, 1u);
  EXPECT_EQ(bodyOf(echoed.payloadBase64), "ping me");
  auto& closed = std::get<CorvelLinkWebSocketFrame>(messages[1].payload);
  EXPECT_EQ(closed.opcode, CorvelLinkWebSocketOpcode::close);
  EXPECT_EQ(closed.closeCode, 4001);
  EXPECT_EQ(closed.closeReason, "bye");

  // A first edge frame out of sequence ends that stream with stream_failed.
  auto second = signer.webSocketOpen(TestRoute{}, "/socket");
  edge.send({CorvelLinkEdgeMessage::Type::websocketOpen, second});
  ASSERT_TRUE(
      edge.take([](const auto& m) { return m.type() == "websocket_open_ack"; }, within(10s)));
  // The stream expects 1 first, so 2 is a gap. The frame is not held back to wait for the missing
  // one.
  edge.send(frame(second.streamId, 2, CorvelLinkWebSocketOpcode::text, "late"));
  auto failed = edge.takeStream(second.streamId, within(10s));
  ASSERT_EQ(failed.size(), 1u);
  auto& abort = std::get<CorvelLinkWebSocketAbort>(failed[0].payload);
  EXPECT_EQ(abort.code, "stream_failed");
  EXPECT_EQ(abort.sequence, 1u);

  // The app must pick one of the offered subprotocols.
  one.selectSubprotocol = false;
  auto picky = signer.webSocketOpen(TestRoute{}, "/socket", {}, {"a", "b"});
  edge.send({CorvelLinkEdgeMessage::Type::websocketOpen, picky});
  auto refused = edge.takeStream(picky.streamId, within(10s));
  // The abort is the only message: no ack is sent when the app accepts the socket without choosing
  // `a` or `b`.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(std::get<CorvelLinkWebSocketAbort>(refused[0].payload).code, "handshake_failed");
}

TEST_F(Tunnel, WebSocketStreamsEndAtTheirRouteExpiryAndWhenIdle) {
  TestApp one([](const AppRequest&) { return AppResponse{}; });
  TestApp two([](const AppRequest&) { return AppResponse{}; });
  Gateway gateway(edge, signer, one, two);
  ASSERT_TRUE(edge.waitForHello(1, within(10s)));
  // Opens a socket, sends nothing on it and returns the code it was aborted with. Anything but an
  // ack followed by one more message gives "?", which equals neither expected code.
  auto endsWith = [&](CorvelLinkWebSocketOpen open) {
    edge.send({CorvelLinkEdgeMessage::Type::websocketOpen, open});
    auto messages = edge.takeStream(open.streamId, within(10s));
    if (messages.size() != 2 || messages[0].type() != "websocket_open_ack") return std::string("?");
    return std::get<CorvelLinkWebSocketAbort>(messages[1].payload).code;
  };
  TestRoute shortLived;
  // Two seconds leave time for the open to be accepted and the ack sent before the route runs out,
  // and stay well inside the 10 s wait.
  shortLived.expiresInSeconds = 2;
  EXPECT_EQ(endsWith(signer.webSocketOpen(shortLived, "/socket")), "route_expired");
  auto quiet = signer.webSocketOpen(TestRoute{}, "/socket");
  quiet.idleTimeoutSeconds = 1;
  // `webSocketOpen` signed the message with the old timeout, so it must be signed again after the
  // change.
  signer.signOpen(quiet);
  EXPECT_EQ(endsWith(quiet), "idle_timeout");
}

// Fills all 128 places with slow requests, then checks that one more is turned away at once and
// that the waiting ones still finish.
TEST_F(Tunnel, The129thConcurrentRequestIsBusyWhile128AreInFlight) {
  // Atomic because the app's handler counts up while the test's thread polls.
  std::atomic<int> arrived = 0;
  TestApp one([&](const AppRequest&) {
    ++arrived;
    // The two-second delay keeps the places taken while the extra request is sent and refused.
    return AppResponse{200, {}, "slow", 2000ms};
  });
  TestApp two([](const AppRequest&) { return AppResponse{}; });
  Gateway gateway(edge, signer, one, two);
  ASSERT_TRUE(edge.waitForHello(1, within(10s)));

  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) {
    auto request = signer.request(TestRoute{}, "GET", "/slow");
    ids.push_back(request.requestId);
    edge.send({CorvelLinkEdgeMessage::Type::request, request});
  }
  auto deadline = within(10s);
  // `send` does not wait for the app, so the test polls until all 128 have arrived. Sending the
  // extra one earlier would not prove that the limit was reached. The deadline keeps a lost
  // request from hanging the test.
  while (arrived < 128 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(arrived, 128);
  auto extra = signer.request(TestRoute{}, "GET", "/slow");
  edge.send({CorvelLinkEdgeMessage::Type::request, extra});
  auto busy = edge.takeResponse(extra.requestId, within(10s));
  ASSERT_TRUE(busy);
  // Busy is a 503 with its own text, distinct from the 502 of a failed or replayed request.
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(bodyOf(busy->bodyBase64), "corvellink gateway is busy");
  // Each response is looked up by id, so the order in which the slow requests finish does not
  // matter.
  for (const auto& id : ids) {
    auto response = edge.takeResponse(id, within(20s));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
}

// One socket's app stops reading while another app is called over the same connection: the
// overflow must cost that stream and nothing else.
TEST_F(Tunnel, OneStalledStreamIsAbortedAloneAndOtherAppsGoOn) {
  TestApp one([](const AppRequest&) { return AppResponse{}; });
  TestApp two([](const AppRequest&) { return AppResponse{200, {}, "two is fine"}; });
  Gateway gateway(edge, signer, one, two);
  ASSERT_TRUE(edge.waitForHello(1, within(10s)));

  auto open = signer.webSocketOpen(TestRoute{}, "/socket");
  edge.send({CorvelLinkEdgeMessage::Type::websocketOpen, open});
  ASSERT_TRUE(
      edge.take([](const auto& m) { return m.type() == "websocket_open_ack"; }, within(10s)));
  // The app stops reading; frames pile up in the gateway until its stream queue overflows.
  edge.send(frame(open.streamId, 1, CorvelLinkWebSocketOpcode::text, "stall"));
  std::string big(60000, 'x');
  // Sends 398 frames of 60000 bytes, about 23.9 MB before base64. The numbers go on from 1 without
  // a gap, and they must: a gap also ends a stream with `stream_failed`, and the test would then
  // pass without any overflow.
  for (std::uint64_t sequence = 2; sequence < 400; ++sequence) {
    edge.send(frame(open.streamId, sequence, CorvelLinkWebSocketOpcode::binary, big));
  }
  auto ended = edge.takeStream(open.streamId, within(20s));
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(std::get<CorvelLinkWebSocketAbort>(ended.back().payload).code, "stream_failed");

  // The aborted stream must leave the tunnel usable. The hello count of 1 at the end rules out
  // that a reconnect hid the damage.
  auto request = signer.request(appTwo(), "GET", "/");
  edge.send({CorvelLinkEdgeMessage::Type::request, request});
  auto response = edge.takeResponse(request.requestId, within(10s));
  ASSERT_TRUE(response);
  EXPECT_EQ(bodyOf(response->bodyBase64), "two is fine");
  EXPECT_EQ(edge.helloCount(), 1);
}

// Cuts the network without closing any socket, so the gateway can notice the loss only by the
// missing pongs.
TEST_F(Tunnel, ReconnectsWithinTheHeartbeatWindowWhenPongsStopComing) {
  TestApp one([](const AppRequest&) { return AppResponse{}; });
  TestApp two([](const AppRequest&) { return AppResponse{}; });
  testing::TcpRelay network(edge.port());
  TunnelTimings timings;
  // Several pings fit in the 1 s heartbeat window given below, so one slow pong does not end a
  // working connection.
  timings.pingInterval = 200ms;
  timings.expiryTick = 50ms;
  timings.initialBackoff = 50ms;
  // The URL is written out because `edge.url()` would lead straight to the edge, past the relay.
  Gateway gateway(
      "ws://127.0.0.1:" + std::to_string(network.port()) + "/internal/corvellink/tunnel", signer,
      one, two, timings, 1s);
  ASSERT_TRUE(edge.waitForHello(1, within(10s)));
  // Polls the gateway's health for up to 5 s, since the state changes on the gateway's thread some
  // time after the hello is seen.
  auto connected = [&](bool wanted) {
    auto deadline = within(5s);
    while (std::chrono::steady_clock::now() < deadline) {
      if (gateway.config().health->connected(std::chrono::steady_clock::now()) == wanted)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(connected(true));
  // Read before the cut, so the measured time covers the whole outage.
  auto lost = std::chrono::steady_clock::now();
  network.blackhole();  // pings go out, no pong comes back
  // The second hello can arrive because the relay blocks only connections that were open at the
  // cut. One window of 1 s plus a back-off near 50 ms leaves ample room below the 2 s limit.
  ASSERT_TRUE(edge.waitForHello(2, within(5s)));
  // Expiry after one window of silence, then the first back-off.
  EXPECT_LT(std::chrono::steady_clock::now() - lost, 2s);
  EXPECT_TRUE(connected(true));
}

// Here the connection is really closed and the port goes away for a moment, so a connection
// attempt may fail before one succeeds.
TEST_F(Tunnel, ReconnectsWhenTheEdgeGoesAwayAndComesBack) {
  TestApp one([](const AppRequest&) { return AppResponse{200, {}, "back"}; });
  TestApp two([](const AppRequest&) { return AppResponse{}; });
  TunnelTimings timings;
  timings.initialBackoff = 100ms;
  Gateway gateway(edge, signer, one, two, timings);
  ASSERT_TRUE(edge.waitForHello(1, within(10s)));
  edge.stop();
  edge.start();
  // Hellos are counted across the restart, so the new connection's is number 2.
  ASSERT_TRUE(edge.waitForHello(2, within(10s)));
  // A hello alone proves only that the gateway connected; this request shows that the new
  // connection also serves.
  auto request = signer.request(TestRoute{}, "GET", "/");
  edge.send({CorvelLinkEdgeMessage::Type::request, request});
  auto response = edge.takeResponse(request.requestId, within(10s));
  ASSERT_TRUE(response);
  EXPECT_EQ(bodyOf(response->bodyBase64), "back");
}

}  // namespace
}  // namespace corvellink
