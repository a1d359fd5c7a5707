// Visitors' WebSocket connections, bridged to the applications: the local handshake with its
// header rule, and the loop that carries messages both ways as sequenced tunnel frames until a
// close, an abort, a limit or a timer ends it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gateway/async_tools.h"
#include "gateway/binding_registry.h"
#include "gateway/config.h"
#include "gateway/net_stream.h"
#include "gateway/protocol/messages.h"
#include "gateway/streamed_response.h"

namespace corvellink {

using LocalWebSocket = websocket::stream<NetStream>;
using EdgeFrameQueue = AsyncQueue<CorvelLinkEdgeMessage>;

/// False for host, upgrade, connection, the sec-websocket-* handshake names, x-real-ip and
/// x-forwarded-for. The client-address names of the HTTP rule are dropped too: a visitor never
/// chooses what address an application believes it has.
bool shouldForwardWebSocketHeader(std::string_view name);

struct LocalWebSocketConnection {
  std::unique_ptr<LocalWebSocket> socket;
  CorvelLinkWebSocketOpenAck ack;
  BindingLease lease;
};

/// Verifies the open and completes the application's handshake; no time limit of its own.
/// Throws std::runtime_error (GatewayError for verification).
awaitable<LocalWebSocketConnection> connectLocalWebSocket(
    std::shared_ptr<const GatewayConfig> config, CorvelLinkWebSocketOpen open,
    std::shared_ptr<ssl::context> tls, std::shared_ptr<CancelSignal> cancel);

/// The edge side of one stream: edge messages in, gateway messages out. On QUIC both are fed
/// by the stream's own frames, and a failure fails the stream instead of sending an abort.
struct BridgeEndpoints {
  std::shared_ptr<EdgeFrameQueue> fromEdge;
  std::shared_ptr<OutgoingQueue> toEdge;
  bool quic = false;
  /// Fired by whoever fills `fromEdge` when it had to drop a message for want of room: the
  /// stream ends at once, even while it waits on the application.
  std::shared_ptr<CancelSignal> overflowed;
};

/// Runs until the stream ends; returns the error text when it ended by error (already answered
/// with an abort on the WebSocket transport).
awaitable<std::optional<std::string>> bridgeWebSocketStream(LocalWebSocketConnection connection,
                                                            CorvelLinkWebSocketOpen open,
                                                            BridgeEndpoints endpoints);

}  // namespace corvellink
