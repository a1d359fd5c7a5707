#include "gateway/quic_transport.h"

namespace corvellink {

awaitable<void> runQuicGateway(std::string quicAddr, std::string, std::optional<std::string>,
                               corvel::SecretString, std::shared_ptr<const GatewayConfig>) {
  throw StartupError("failed to resolve QUIC edge address " + quicAddr);
  co_return;
}

}  // namespace corvellink
