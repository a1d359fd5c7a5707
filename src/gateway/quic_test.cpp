// The gateway's QUIC transport against the test QUIC edge and real loopback applications.
#include <gtest/gtest.h>

#include <thread>

#include "gateway/quic_connection.h"
#include "gateway/quic_transport.h"
#include "gateway/testing/edge_signer.h"
#include "gateway/testing/quic_test_edge.h"
#include "gateway/testing/test_app.h"

namespace corvellink {
namespace {

using namespace std::chrono_literals;
using testing::AppRequest;
using testing::AppResponse;
using testing::within;

// Turns a decoding failure into a visible marker, so a comparison against the expected text fails
// with something readable instead of dereferencing an empty result.
std::string bodyOf(const std::string& base64) {
  auto bytes = decodeBody(base64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

// Each test gets its own signer, loopback application, edge and gateway. The gateway coroutine
// runs on a background thread driving io, while the test body plays the edge from the main thread.
class QuicTunnel : public ::testing::Test {
 protected:
  QuicTunnel()
      : app([](const AppRequest& request) {
          if (request.target == "/large") return AppResponse{200, {}, std::string(150000, 'q')};
          return AppResponse{200, {{"Content-Type", "text/plain"}}, "over quic " + request.method};
        }) {
    // The signer holds separate key pairs for requests and for route bindings. Each verifier gets
    // the public half and key id it needs to accept what the tests sign.
    RequestVerifier request;
    request.insertKey(signer.requestKeyId, signer.requestKey.publicKey());
    RouteBindingVerifier route;
    route.insertKey(signer.routeKeyId, signer.routeKey.publicKey());
    config =
        GatewayConfig::create("device-1", 30s, parseBindings({"app-one@cap-one#1=" + app.url()}),
                              false, std::move(request), std::move(route));
    // Spawned before the thread starts, because run() returns at once on a context that has no
    // work. The spaces around the server name exercise the trimming in runQuicGateway.
    asio::co_spawn(io,
                   runQuicGateway(edge.address(), " localhost ", edge.caPemPath(),
                                  corvel::SecretString("quic-token"), config),
                   [this](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       ended = error.what();
                     }
                   });
    thread = std::thread([this] { io.run(); });
  }
  ~QuicTunnel() override {
    // The gateway's accept loop has no normal end, so run() must be stopped before join(), which
    // could otherwise wait forever. Joining here also ends the thread before the members it uses
    // are destroyed.
    io.stop();
    thread.join();
  }

  testing::TestEdgeSigner signer;
  testing::TestApp app;
  testing::QuicTestEdge edge;
  std::shared_ptr<const GatewayConfig> config;
  asio::io_context io;
  std::thread thread;
  std::string ended;
};

TEST_F(QuicTunnel, HelloRequestsAndHealthOverQuic) {
  auto hello = edge.waitForHello(within(10s));
  ASSERT_TRUE(hello) << ended;
  EXPECT_EQ(hello->transports, (std::vector<std::string>{"quic", "websocket"}));
  EXPECT_EQ(hello->sessionToken, "quic-token");
  // The gateway marks the connection alive after the handshake and before it writes the hello, so
  // health must already hold once the hello has arrived.
  EXPECT_TRUE(config->health->connected(std::chrono::steady_clock::now()));

  auto request = signer.request(testing::TestRoute{}, "POST", "/x", "body");
  int stream = edge.openStream({{CorvelLinkEdgeMessage::Type::request, request}});
  auto answer = edge.all(stream, within(10s));
  // A plain request is answered with a single envelope and then the stream is finished, so the
  // full list has exactly one message.
  ASSERT_EQ(answer.size(), 1u);
  auto& response = std::get<CorvelLinkResponseEnvelope>(answer[0].payload);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(bodyOf(response.bodyBase64), "over quic POST");

  auto large = signer.request(testing::TestRoute{}, "GET", "/large");
  int streamed = edge.openStream({{CorvelLinkEdgeMessage::Type::streamRequest, large}});
  auto messages = edge.all(streamed, within(10s));
  // Start and end take two of the messages, so five or more means the 150000 bytes came in at
  // least three chunks.
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0].type(), "response_start");
  std::size_t total = 0;
  // Leaves out the first and last messages, which are the start and the end: with five messages,
  // indexes 1, 2 and 3 are summed.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    total += decodeBody(std::get<CorvelLinkResponseChunk>(messages[i].payload).bodyBase64)->size();
  }
  EXPECT_EQ(total, 150000u);
  // The end message carries its own position counted from zero: 4 when there are five messages.
  EXPECT_EQ(std::get<CorvelLinkResponseEnd>(messages.back().payload).sequence, messages.size() - 1);
}

TEST_F(QuicTunnel, AStreamThatStartsWrongFailsAloneAndOthersGoOn) {
  ASSERT_TRUE(edge.waitForHello(within(10s))) << ended;
  // An abort is a valid message but not a valid opening one, so the handler throws before writing
  // anything and the stream is reset.
  CorvelLinkRequestAbort abort{std::string(kHttpStreamProtocol), "req_x", "gone"};
  int wrong = edge.openStream({{CorvelLinkEdgeMessage::Type::requestAbort, abort}});
  EXPECT_TRUE(edge.all(wrong, within(10s)).empty());
  // Opened on the same connection after the failure, which shows that the reset touched one stream
  // only.
  auto request = signer.request(testing::TestRoute{}, "GET", "/");
  int fine = edge.openStream({{CorvelLinkEdgeMessage::Type::request, request}});
  auto answer = edge.all(fine, within(10s));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(std::get<CorvelLinkResponseEnvelope>(answer[0].payload).status, 200);
}

TEST_F(QuicTunnel, WebSocketStreamsEchoAndRefuseAReusedId) {
  ASSERT_TRUE(edge.waitForHello(within(10s))) << ended;
  auto open = signer.webSocketOpen(testing::TestRoute{}, "/socket");
  int stream = edge.openStream({{CorvelLinkEdgeMessage::Type::websocketOpen, open}});
  auto ack = edge.next(stream, within(10s));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type(), "websocket_open_ack");
  edge.send(stream, {CorvelLinkEdgeMessage::Type::websocketFrame,
                     CorvelLinkWebSocketFrame{std::string(kWebSocketProtocol), open.streamId, 1,
                                              CorvelLinkWebSocketOpcode::text, encodeBody("hi"),
                                              std::nullopt, std::nullopt}});
  auto echo = edge.next(stream, within(10s));
  ASSERT_TRUE(echo);
  EXPECT_EQ(bodyOf(std::get<CorvelLinkWebSocketFrame>(echo->payload).payloadBase64), "hi");
  // A close frame carries its status code and reason in fields of their own and leaves the payload
  // empty.
  edge.send(stream, {CorvelLinkEdgeMessage::Type::websocketFrame,
                     CorvelLinkWebSocketFrame{std::string(kWebSocketProtocol), open.streamId, 2,
                                              CorvelLinkWebSocketOpcode::close, "", 1000,
                                              std::string("done")}});
  EXPECT_TRUE(edge.all(stream, within(10s)).empty());  // the gateway finishes its side

  // The request inside is new and the open is signed again, but the stream id stays the same. That
  // leaves the id as the reason for refusal, which comes before any acknowledgement or abort is
  // written, hence the empty list.
  auto again = open;
  again.request = signer.request(testing::TestRoute{}, "GET", "/socket");
  signer.signOpen(again);
  int reused = edge.openStream({{CorvelLinkEdgeMessage::Type::websocketOpen, again}});
  EXPECT_TRUE(edge.all(reused, within(10s)).empty());
}

}  // namespace
}  // namespace corvellink
