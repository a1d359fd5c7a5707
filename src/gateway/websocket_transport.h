// The gateway's WebSocket transport to the edge: one outbound connection at a time, the hello,
// the dispatch of every edge message, one writer draining one bounded queue, the authenticated
// heartbeat, and reconnection with back-off after every end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gateway/asio_support.h"
#include "gateway/config.h"
#include "gateway/protocol/messages.h"
#include "shared/foundation/secret_string.h"

namespace corvellink {

/// The transport's time constants; tests shorten them, the program keeps the defaults.
struct TunnelTimings {
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(10);
  std::chrono::steady_clock::duration expiryTick = std::chrono::seconds(1);
  std::chrono::steady_clock::duration initialBackoff = std::chrono::seconds(1);
  std::chrono::steady_clock::duration maximumBackoff = std::chrono::seconds(60);
  std::chrono::steady_clock::duration stableConnection = std::chrono::seconds(30);
};

/// The session's TLS settings for a wss edge: the system's roots, and in local builds the
/// test authority as well.
std::shared_ptr<ssl::context> edgeTlsContext();

CorvelLinkClientMessage buildHello(const GatewayConfig& config,
                                   const corvel::SecretString& sessionToken,
                                   std::vector<std::string> transports);

/// One connection from connect to close. Returns normally when the edge closes; throws
/// std::runtime_error with the reason otherwise.
awaitable<void> runWebSocketSession(std::string edgeUrl, corvel::SecretString sessionToken,
                                    std::shared_ptr<const GatewayConfig> config,
                                    TunnelTimings timings = {});

/// Connections one after another, for ever.
awaitable<void> runWebSocketGateway(std::string edgeUrl, corvel::SecretString sessionToken,
                                    std::shared_ptr<const GatewayConfig> config,
                                    TunnelTimings timings = {});

}  // namespace corvellink
