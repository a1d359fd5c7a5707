// The gateway's end of the agent's control channel: 4-byte big-endian length frames of at most
// 64 KiB carrying a JSON envelope of "type" and "payload". One request, one response, in turn.
// When the session ends for any reason, the gateway stops.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "gateway/asio_support.h"
#include "gateway/binding_registry.h"
#include "gateway/connection_health.h"

namespace corvellink::control {

inline constexpr std::size_t kMaximumFrameBytes = 65536;

class ControlProtocolError : public std::runtime_error {
 public:
  enum class Kind { Io, InvalidJson, FrameTooLarge };
  ControlProtocolError(Kind kind, std::string ioDescription = {});
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct BindingStatusRequest {
  std::string requestId;
  std::optional<std::string> appId;
};
struct ConnectionStatusRequest {
  std::string requestId;
};
struct BindingActivationRequest {
  std::string requestId;
  BindingActivation binding;
};
struct BindingDeactivationRequest {
  std::string requestId;
  BindingDeactivation binding;
};
using GatewayControlRequest = std::variant<BindingStatusRequest, ConnectionStatusRequest,
                                           BindingActivationRequest, BindingDeactivationRequest>;

struct BindingStatusResponse {
  std::string requestId;
  std::vector<BindingStatus> bindings;
};
struct ConnectionStatusResponse {
  std::string requestId;
  bool connected = false;
};
struct BindingMutationResponse {
  bool activated = true;  // "activated", else "deactivated"
  std::string requestId;
  BindingMutation mutation;
};
struct GatewayControlErrorResponse {
  std::string requestId;
  std::string code;
  std::string message;
};
using GatewayControlResponse = std::variant<BindingStatusResponse, ConnectionStatusResponse,
                                            BindingMutationResponse, GatewayControlErrorResponse>;

/// Members in any order, unknown members skipped, a duplicated member refused. Throws
/// ControlProtocolError(InvalidJson).
GatewayControlRequest decodeControlRequest(std::string_view body);
/// Compact JSON, "type" first, members in the protocol's order.
std::string encodeControlResponse(const GatewayControlResponse& response);

/// Never fails: refusals become "error" responses.
GatewayControlResponse handleControlRequest(BindingRegistry& registry,
                                            const ConnectionHealth& health,
                                            GatewayControlRequest request);

using ControlStream = asio::local::stream_protocol::socket;

/// Completes when the agent closes the channel at a frame boundary; throws
/// ControlProtocolError otherwise.
awaitable<void> runControlSession(ControlStream& stream, std::shared_ptr<BindingRegistry> registry,
                                  std::shared_ptr<ConnectionHealth> health);

}  // namespace corvellink::control
