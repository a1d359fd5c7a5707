// What the agent's gateway supervisor needs to start or reuse the tunnel gateway, the check that
// request must pass before anything is launched, and the status the agent reports of the gateway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/agent/gateway_binding.h"
#include "shared/foundation/json.h"

namespace corvel {

/// Built inside the agent and handed to the supervisor; it never crosses an agent call.
struct RuntimeStartGatewayRequest {
  static constexpr std::size_t maximumBindings = 1024;
  static constexpr std::size_t maximumPublicKeysPerList = 2;

  std::string edgeWebSocketURL;  // absolute URL text, kept as written
  /// The enrolled device; the supervisor requires the session's device to equal it.
  std::string deviceId;
  std::vector<RuntimeGatewayBinding> bindings;
  std::vector<RuntimeGatewayEd25519PublicKey> edgeRequestPublicKeys;
  std::vector<RuntimeGatewayEd25519PublicKey> routeBindingPublicKeys;
  /// Length and digest of the gateway credential, which never travels in the request. Nothing
  /// reads them and no check applies to them.
  std::uint64_t gatewayCredentialBytes = 0;
  std::string gatewayCredentialSHA256;

  bool operator==(const RuntimeStartGatewayRequest&) const = default;
};

/// Encoding writes all seven keys. Decoding requires the first three; missing or null key lists
/// read as empty, the credential length as 0 and its digest as the empty string.
void to_json(Json& out, const RuntimeStartGatewayRequest& value);
void from_json(const Json& in, RuntimeStartGatewayRequest& value);

/// True for an edge endpoint the gateway may connect to: scheme written exactly "wss", a
/// non-empty host, no user and no password. A path, a port and a query are fine.
bool isGatewayEdgeURL(std::string_view url);

/// At most two keys, no two with the same identifier, each well-formed. The supervisor applies
/// the same rule to the keys it takes from the verified signing keyset.
bool isAcceptableGatewayKeyList(std::span<const RuntimeGatewayEd25519PublicKey> keys);

/// The supervisor's check before anything is launched or changed, in this order: the edge URL,
/// the device identifier (the agent's safe identifier), 1 to 1024 bindings with distinct
/// application identifiers, each binding well-formed in list order, then both key lists. Throws
/// one policyViolation error of the agent's domain, without failure reason or recovery
/// suggestion, for every failure.
void requireSafeGatewayStartRequest(const RuntimeStartGatewayRequest& request);

/// What the gateway is doing now.
struct RuntimeGatewayStatus {
  bool running = false;  // the child is alive and the agent holds its control channel
  bool remoteConnected = false;
  std::int64_t bindingCount = 0;  // the number of identities
  /// At most one per application, ascending by application identifier.
  std::vector<RuntimeGatewayBindingIdentity> activeBindingIdentities;

  bool operator==(const RuntimeGatewayStatus&) const = default;
};

/// Encoding writes all four keys. Decoding requires "running" and "binding_count"; a missing or
/// null "remote_connected" reads as false and "active_binding_identities" as empty.
void to_json(Json& out, const RuntimeGatewayStatus& value);
void from_json(const Json& in, RuntimeGatewayStatus& value);

}  // namespace corvel
