// The tunnel listener of the edge: gateways connect over WebSocket on TLS at the tunnel path,
// say hello with their device session, and from then on carry visitors' requests. One
// coroutine reads each tunnel, one writes it (every sender queues), and each request, stream
// or WebSocket in flight is an exchange whose messages wait in its own bounded inbox for the
// visitor's coroutine. Pings are answered by the WebSocket layer as they are read.
#pragma once

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "devcloud/asio_support.h"
#include "devcloud/clock.h"
#include "devcloud/edge_async.h"
#include "devcloud/edge_protocol.h"

namespace corvel::devcloud {

namespace websocket = boost::beast::websocket;

class Edge;

struct TunnelLimits {
  std::size_t maxConnections = 64;
  std::chrono::seconds handshake{10};
  std::chrono::seconds hello{5};
  /// Nothing at all from the gateway for this long ends the tunnel (it pings every 10 s).
  std::chrono::seconds idle{60};
  std::chrono::seconds write{10};
  /// A buffered answer of the gateway is at most 25 MiB, as base64 inside JSON.
  std::size_t maxMessageBytes = 40u << 20;
  std::size_t outgoingQueue = 256;
  std::size_t maxExchanges = 512;
  /// What one stream or WebSocket may hold back while its visitor is slow.
  std::size_t exchangeMessages = 64;
  std::size_t exchangeBytes = 8u << 20;
};

enum class ExchangeKind { request, stream, webSocket };

struct Delivery {
  GatewayMessage message;
  std::size_t bytes = 0;
};

/// One request, stream or WebSocket in flight on a tunnel.
struct Exchange {
  Exchange(asio::any_io_executor executor, ExchangeKind kind, std::string id,
           std::size_t capacity)
      : kind(kind), id(std::move(id)), inbox(executor, capacity) {}
  ExchangeKind kind;
  std::string id;
  AsyncQueue<Delivery> inbox;
  std::size_t bufferedBytes = 0;
  /// Why the tunnel gave up on it ("tunnel_closed", "edge_backpressure"); set before the inbox
  /// closes, empty when the gateway ended it.
  std::string failure;
};

class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
 public:
  using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  TunnelSession(Edge& edge, Socket socket, std::uint64_t connectionId, std::string peer,
                const TunnelLimits& limits);

  /// Reads the hello, then the gateway's messages until the tunnel ends.
  asio::awaitable<void> run();

  const std::string& deviceId() const { return hello_.deviceId; }
  const GatewayHello& hello() const { return hello_; }
  std::uint64_t connectionId() const { return connectionId_; }
  bool isOpen() const { return !closed_; }

  /// Queues a message for the gateway; false when the queue is full or the tunnel is closed.
  [[nodiscard]] bool send(std::string text);
  /// Registers an exchange before its first message goes out; null when the tunnel is closed,
  /// has too many in flight, or already has one under `id`.
  std::shared_ptr<Exchange> beginExchange(ExchangeKind kind, const std::string& id);
  void endExchange(const std::string& id);

  enum class CloseMode { graceful, abrupt };
  void close(CloseMode mode, std::string reason);
  /// Test hook: stop reading, so that pings go unanswered; false resumes.
  void setDropPongs(bool drop);
  Json describe() const;

 private:
  asio::awaitable<bool> greet();
  asio::awaitable<void> writeLoop();
  void dispatch(std::string text);
  void deliver(const std::shared_ptr<Exchange>& exchange, GatewayMessage message,
               std::size_t bytes, bool last);
  void shutDown();

  Edge& edge_;
  Socket socket_;
  std::uint64_t connectionId_;
  std::string peer_;
  TunnelLimits limits_;
  GatewayHello hello_;
  Seconds connectedAt_ = 0;
  bool admitted_ = false;
  bool closed_ = false;
  bool dropPongs_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;

  struct Outgoing {
    std::string text;
    bool close = false;
    std::string reason;
  };
  AsyncQueue<Outgoing> outgoing_;
  asio::steady_timer watchdog_;
  asio::steady_timer pause_;
  std::unique_ptr<AsyncEvent> writerDone_;
  std::map<std::string, std::shared_ptr<Exchange>, std::less<>> exchanges_;
};

/// Accepts tunnels on a loopback endpoint. stop() closes the acceptor and every tunnel.
class TunnelServer {
 public:
  TunnelServer(asio::io_context& io, asio::ssl::context& tls, Edge& edge,
               const tcp::endpoint& endpoint, TunnelLimits limits = {});
  void start();
  void stop();
  tcp::endpoint endpoint() const { return endpoint_; }

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveConnection(tcp::socket socket);

  asio::io_context& io_;
  asio::ssl::context& tls_;
  Edge& edge_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  TunnelLimits limits_;
  struct Registry {
    std::map<std::uint64_t, beast::tcp_stream*> handshaking;
    std::map<std::uint64_t, std::weak_ptr<TunnelSession>> sessions;
    std::uint64_t next = 1;
    bool stopping = false;
  };
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace corvel::devcloud
