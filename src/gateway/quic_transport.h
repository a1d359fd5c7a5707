// The gateway's QUIC transport: one connection over which the edge opens a bidirectional stream
// per request; every message on a stream is one length-prefixed frame.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gateway/asio_support.h"
#include "gateway/config.h"
#include "shared/foundation/secret_string.h"

namespace corvellink {

/// Runs one connection; returns only by throwing the connection's first failure.
awaitable<void> runQuicGateway(std::string quicAddr, std::string quicServerName,
                               std::optional<std::string> quicCaCertPem,
                               corvel::SecretString sessionToken,
                               std::shared_ptr<const GatewayConfig> config);

}  // namespace corvellink
