// The edge of devcloud: which gateway serves which device (newest hello wins), the route a
// visitor's host name leads to, and the signed envelopes that carry visitors through the
// tunnel. The tunnel listener and the visitor listener share it on devcloud's one io_context,
// and its state (routes, sessions, keys) is the backend's store. With test hooks it also keeps
// a log of tunnel messages and a few faults.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/backend.h"
#include "devcloud/edge_protocol.h"
#include "devcloud/edge_routes.h"
#include "devcloud/edge_signer.h"
#include "devcloud/edge_tunnel.h"

namespace corvel::devcloud {

/// What the visitor's host name leads to.
struct EdgeTarget {
  RouteState state = RouteState::unknown;
  EdgeRoute route;
  EdgePolicy policy;
  std::shared_ptr<Tunnel> tunnel;  // null while the device has no live tunnel
};

class Edge {
 public:
  /// `backend` outlives the edge.
  explicit Edge(Backend& backend);
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  Seconds now() { return backend_.clock().now(); }
  bool testHooks() const { return backend_.testHooks(); }

  // Tunnels.
  /// Empty when the hello may serve its device; else why not (sent to the gateway).
  std::string admit(const GatewayHello& hello, std::string_view transport);
  void attach(std::shared_ptr<Tunnel> tunnel);
  void detach(const Tunnel& tunnel);
  std::shared_ptr<Tunnel> tunnelFor(std::string_view deviceId) const;

  // Visitors.
  EdgeTarget resolve(std::string_view hostname);
  /// A signed envelope with a fresh request id and the edge's clock.
  EdgeRequest makeRequest(const EdgeTarget& target, std::string method, std::string pathAndQuery,
                          std::vector<EdgeHeader> headers, std::string body);
  /// A signed open around a signed GET.
  EdgeWebSocketOpen makeOpen(const EdgeTarget& target, std::string pathAndQuery,
                             std::vector<EdgeHeader> headers, std::vector<std::string> subprotocols,
                             std::uint64_t idleTimeoutSeconds);
  /// Whether every request travels as a stream (a test setting), not only event streams.
  bool streamsAll() const { return streamAll_; }

  /// A summary of a message for the test log (no bodies).
  void recordMessage(std::string_view direction, std::string_view deviceId,
                     const GatewayMessage& message, std::size_t bytes);

  void registerTestHooks();

 private:
  enum class Fault { replayRequestId, badRequestSignature, badRouteSignature, staleTimestamp };
  bool takeFault(Fault fault);
  std::shared_ptr<Tunnel> requireTunnel(std::string_view deviceId) const;

  Backend& backend_;
  EdgeRouteTable routes_;
  EdgeSigner signer_;
  std::map<std::string, std::shared_ptr<Tunnel>, std::less<>> tunnels_;

  // Test state.
  std::deque<Json> messages_;
  std::uint64_t nextMessage_ = 1;
  std::map<Fault, std::uint64_t> faults_;  // remaining uses; 0 = every time
  std::string lastRequestId_;
  bool streamAll_ = false;
};

}  // namespace corvel::devcloud
