// The visitor listener of the edge: plain HTTP on loopback, where a request for an app's host
// name (the Host header) travels through the device's tunnel and its answer comes back:
// buffered, streamed (event streams, or every request with the test setting) or as a
// WebSocket. Every answer carries the edge header that the desktop's route probe looks for;
// refusals of the edge itself carry fixed texts the probe tells apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "devcloud/asio_support.h"

namespace corvel::devcloud {

class Edge;

inline constexpr std::string_view kEdgeHeader = "x-brimstead-edge";

struct VisitorLimits {
  std::size_t maxConnections = 256;
  std::uint32_t maxHeaderBytes = 16u << 10;
  /// A ceiling above every route's own body limit.
  std::uint64_t maxBodyBytes = 32u << 20;
  std::chrono::seconds firstByte{15};  // also the idle time of a kept-alive connection
  std::chrono::seconds request{30};    // reading one request whole
  std::chrono::seconds write{30};      // each write to the visitor
  /// The gateway answers within 60 s (or says it timed out); the edge waits a little longer.
  std::chrono::seconds answer{75};
  /// Between two messages of a streamed answer (the gateway's own limits are 60 s).
  std::chrono::seconds streamIdle{75};
  /// The gateway gives up a local WebSocket handshake after 10 s.
  std::chrono::seconds webSocketOpen{15};
  std::uint64_t webSocketIdleSeconds = 300;
};

/// Owns its acceptor and the coroutines it spawns; stop() closes the acceptor and every
/// connection. Called only from the io_context's thread.
class VisitorServer {
 public:
  VisitorServer(asio::io_context& io, Edge& edge, const tcp::endpoint& endpoint,
                VisitorLimits limits = {});
  void start();
  void stop();
  tcp::endpoint endpoint() const { return endpoint_; }

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveConnection(tcp::socket socket);

  asio::io_context& io_;
  Edge& edge_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  VisitorLimits limits_;
  struct Registry {
    std::map<std::uint64_t, tcp::socket*> connections;
    std::uint64_t next = 0;
    bool stopping = false;
  };
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace corvel::devcloud
