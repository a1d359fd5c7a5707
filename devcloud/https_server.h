// The HTTPS listener of the backend API: one coroutine per connection on the server's one
// io_context, TLS always, loopback only, and every request bounded (header and body size, time
// to first byte, time to read it whole and to write the answer, number of connections). Further
// listeners (the edge) run beside it on the same io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "devcloud/asio_support.h"
#include "devcloud/backend.h"

namespace corvel::devcloud {

struct ListenerLimits {
  std::size_t maxBodyBytes = 2u << 20;
  std::uint32_t maxHeaderBytes = 16u << 10;
  std::chrono::seconds handshake{10};
  std::chrono::seconds firstByte{15};  // also the idle time of a kept-alive connection
  std::chrono::seconds request{30};
  std::chrono::seconds write{30};
  std::size_t maxConnections = 128;
};

/// Owns its acceptor and the coroutines it spawns: stop() closes the acceptor and every open
/// connection and cancels their waits, after which each coroutine ends and the io_context runs
/// out of work from this server. Called only from the io_context's thread. A coroutine frame
/// that outlives the server (an io_context stopped abruptly) touches only the shared registry.
class HttpsServer {
 public:
  HttpsServer(asio::io_context& io, asio::ssl::context& tls, Backend& backend,
              const tcp::endpoint& endpoint, ListenerLimits limits = {});

  void start();
  void stop();
  tcp::endpoint endpoint() const { return endpoint_; }

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveConnection(tcp::socket socket);

  asio::io_context& io_;
  asio::ssl::context& tls_;
  Backend& backend_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  ListenerLimits limits_;
  struct Registry {
    std::map<std::uint64_t, beast::tcp_stream*> connections;
    std::map<std::uint64_t, asio::steady_timer*> timers;
    std::uint64_t next = 0;
    bool stopping = false;
  };
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

/// The one JSON line printed when devcloud is ready: the URLs it serves (the backend API, the
/// edge's tunnel, its visitor listener and its QUIC tunnel as HOST:PORT).
std::string readyLine(const tcp::endpoint& backend, const tcp::endpoint& tunnel,
                      const tcp::endpoint& visitor, const asio::ip::udp::endpoint& quic);

/// True for 127.0.0.0/8 and ::1.
bool isLoopback(const asio::ip::address& address);

/// Opens, binds and listens on `endpoint`, which must be a loopback address (devcloud is never
/// reachable from another machine); the bound endpoint, with the port the system chose for 0.
tcp::endpoint listenOnLoopback(tcp::acceptor& acceptor, const tcp::endpoint& endpoint);

}  // namespace corvel::devcloud
