// What the edge's tests play: a small gateway that connects to the tunnel over WSS on its own
// thread, says hello and answers what the edge sends; and the gateway's checks of an envelope
// (signatures, clock, expiries, device, policy hash, method, body), written from the gateway's
// rules and not from the edge's code, so that a mistake on one side shows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel::devcloud {

/// "" when the request envelope passes the gateway's checks for `deviceId` at `now`, else the
/// name of the first check it fails (InvalidSignature, ExpiredTimestamp, ...).
std::string gatewayCheckFailure(const Json& envelope, const Json& keyset,
                                const std::string& deviceId, std::int64_t now,
                                std::int64_t skew = 30);
/// The same for a websocket_open payload: the open's own signature, then its request.
std::string gatewayOpenCheckFailure(const Json& open, const Json& keyset,
                                    const std::string& deviceId, std::int64_t now);

/// A message of the tunnel protocol: {"type":…, "payload":…}.
Json tunnelMessage(std::string type, Json payload);

class TestGateway {
 public:
  struct Options {
    std::string url;  // wss://localhost:PORT/internal/corvellink/tunnel
    std::string deviceId;
    std::string sessionToken;
    std::vector<std::string> capabilities = {"http",
                                             "streamed_http_v1",
                                             "sse_v1",
                                             "capsule_bindings_v1",
                                             "request_ed25519_v1",
                                             "public_websocket_v1"};
    Json bindings = Json::array();
  };
  /// Called on the gateway's thread for every message of the edge; what it returns is sent
  /// back in order. The default answers every request with 200 and "hello from the app".
  using Handler = std::function<std::vector<Json>(const Json& message)>;

  explicit TestGateway(Options options);
  ~TestGateway();  // closes the tunnel and joins its thread
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  void setHandler(Handler handler);
  /// Sends a message (or raw text) to the edge.
  void send(const Json& message);
  void sendText(std::string text);
  /// A WebSocket ping with `payload`; the pongs the edge sends are kept.
  void ping(std::string payload);

  /// Waits until the WebSocket is open and the hello is sent; false on deadline or failure.
  bool waitOpen(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until the tunnel has ended (the edge closed it or the connection failed).
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// The first message received that `match` accepts, waiting for it.
  std::optional<Json> waitFor(const std::function<bool(const Json&)>& match,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<Json> waitForType(const std::string& type,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until `count` pings have been handed to the connection.
  bool waitPingsSent(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitPong(const std::string& payload,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Json> received();
  std::vector<std::string> pongs();
  /// The close code the edge gave, when it closed the tunnel with one.
  std::optional<unsigned> closeCode();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvel::devcloud
