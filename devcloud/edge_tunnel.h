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
#include "devcloud/pausable_stream.h"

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
  /// Why the tunnel gave up on it: "tunnel_closed", "edge_backpressure", or "stream_ended"
  /// (QUIC: the gateway ended the exchange's stream without a last message). Set before the
  /// inbox closes; empty when the gateway ended the exchange itself.
  std::string failure;
};

/// A gateway's tunnel, over WebSocket or QUIC: what the edge and its visitor listener use.
/// Exchanges are registered before their first message goes out; the gateway's messages for
/// them land in their inboxes.
class Tunnel {
 public:
  enum class CloseMode { graceful, abrupt };
  virtual ~Tunnel() = default;

  const GatewayHello& hello() const { return hello_; }
  const std::string& deviceId() const { return hello_.deviceId; }
  std::uint64_t connectionId() const { return connectionId_; }
  bool isOpen() const { return admitted_ && !closed_; }
  virtual std::string_view transport() const = 0;
  /// The largest message the transport carries.
  virtual std::size_t maxMessageBytes() const { return limits_.maxMessageBytes; }

  /// Null when the tunnel is closed, has too many in flight, already has one under `id`, or
  /// cannot carry another.
  std::shared_ptr<Exchange> beginExchange(ExchangeKind kind, const std::string& id);
  void endExchange(const std::string& id);
  /// Sends a message of exchange `exchangeId`; false when it cannot go out.
  [[nodiscard]] virtual bool send(const std::string& exchangeId, std::string text) = 0;
  /// Test hook: a message of no exchange.
  [[nodiscard]] virtual bool sendRaw(std::string text) = 0;
  virtual void close(CloseMode mode, std::string reason) = 0;
  /// Test hook: stop reading, so that pings go unanswered; false resumes.
  virtual void setDropPongs(bool) {}
  virtual Json describe() const;

 protected:
  Tunnel(Edge& edge, std::uint64_t connectionId, std::string peer, const TunnelLimits& limits)
      : edge_(edge), connectionId_(connectionId), peer_(std::move(peer)), limits_(limits) {}
  /// Transport work for a new exchange (QUIC opens its stream); false refuses it.
  virtual bool exchangeStarting(Exchange&) { return true; }
  /// Transport work once an exchange is over (QUIC finishes its stream).
  virtual void exchangeEnded(const std::string&) {}
  /// Hands a gateway message to its exchange; `last` when the gateway sends no more for it.
  void deliver(const std::shared_ptr<Exchange>& exchange, GatewayMessage message,
               std::size_t bytes, bool last);
  /// Ends every exchange with `failure`.
  void failExchanges(const std::string& failure);
  std::shared_ptr<Exchange> findExchange(std::string_view id) const;
  virtual asio::any_io_executor executor() = 0;

  Edge& edge_;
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
  std::map<std::string, std::shared_ptr<Exchange>, std::less<>> exchanges_;
};

/// Whether `message` is the last the gateway sends for its exchange.
bool endsExchange(const GatewayMessage& message);
/// Whether `message` belongs to an exchange of `kind`.
bool fitsExchange(const GatewayMessage& message, ExchangeKind kind);

class WebSocketTunnel : public Tunnel, public std::enable_shared_from_this<WebSocketTunnel> {
 public:
  using Socket = websocket::stream<beast::ssl_stream<PausableStream>>;

  WebSocketTunnel(Edge& edge, Socket socket, std::uint64_t connectionId, std::string peer,
                  const TunnelLimits& limits);

  /// Reads the hello, then the gateway's messages until the tunnel ends.
  asio::awaitable<void> run();

  std::string_view transport() const override { return "websocket"; }
  bool send(const std::string& exchangeId, std::string text) override;
  bool sendRaw(std::string text) override;
  void close(CloseMode mode, std::string reason) override;
  void setDropPongs(bool drop) override;

 private:
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  asio::awaitable<bool> greet();
  asio::awaitable<void> writeLoop();
  void dispatch(std::string text);
  void shutDown();

  Socket socket_;
  struct Outgoing {
    std::string text;
    bool close = false;
    std::string reason;
  };
  AsyncQueue<Outgoing> outgoing_;
  asio::steady_timer watchdog_;
  std::unique_ptr<AsyncEvent> writerDone_;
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
    std::map<std::uint64_t, beast::tcp_stream*> handshaking;  // TLS and upgrade still to come
    std::map<std::uint64_t, std::weak_ptr<WebSocketTunnel>> sessions;
    std::uint64_t next = 1;
    bool stopping = false;
  };
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace corvel::devcloud
