// The QUIC tunnel listener of the edge (ngtcp2 with GnuTLS, no ALPN): a gateway connects over
// UDP to loopback, opens one stream and writes its hello there; the edge then opens one
// bidirectional stream per request, stream or WebSocket, and every message on a stream is a
// frame of a 4-byte big-endian length and JSON. Stream data is kept until acknowledged (ngtcp2
// does not copy it). Everything runs on devcloud's one io_context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "devcloud/asio_support.h"
#include "devcloud/edge_tunnel.h"
#include "devcloud/tls_identity.h"

namespace corvel::devcloud {

inline constexpr std::uint32_t kMaxQuicFrameBytes = 16777216;

class QuicTunnel;
struct QuicCallbacks;

struct QuicLimits {
  std::size_t maxConnections = 16;
  std::chrono::seconds handshake{10};
  /// From the start of the connection to a whole hello.
  std::chrono::seconds hello{15};
  std::chrono::seconds idle{60};
};

/// Owns its socket and its connections; stop() closes every connection and the socket.
class QuicEdgeServer {
 public:
  QuicEdgeServer(asio::io_context& io, Edge& edge, const asio::ip::udp::endpoint& endpoint,
                 ServerIdentityPem identity, TunnelLimits tunnelLimits = {},
                 QuicLimits limits = {});
  ~QuicEdgeServer();
  void start();
  void stop();
  asio::ip::udp::endpoint endpoint() const { return endpoint_; }

 private:
  friend class QuicTunnel;
  friend struct QuicCallbacks;
  asio::awaitable<void> receiveLoop();
  void dispatch(const std::uint8_t* data, std::size_t size,
                const asio::ip::udp::endpoint& remote);
  void addConnectionId(const std::string& cid, const std::shared_ptr<QuicTunnel>& tunnel);
  void removeConnectionId(const std::string& cid);
  void forget(QuicTunnel& tunnel);

  asio::io_context& io_;
  Edge& edge_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  asio::ip::udp::endpoint endpoint_;
  ServerIdentityPem identity_;
  TunnelLimits tunnelLimits_;
  QuicLimits limits_;
  std::uint64_t nextConnection_ = 1;
  bool stopping_ = false;
  std::map<std::string, std::weak_ptr<QuicTunnel>> byConnectionId_;
  std::set<std::shared_ptr<QuicTunnel>> connections_;
};

}  // namespace corvel::devcloud
