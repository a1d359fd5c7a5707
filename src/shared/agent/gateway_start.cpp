/*
 * Moves the gateway start request and the gateway status between C++ values and snake_case JSON,
 * and decides whether a start request may be acted on. Decoding looks at presence, JSON type and
 * whether the edge address is a URL; counts, duplicates and identifier shape are left to
 * requireSafeGatewayStartRequest, so a request that decodes is not yet an acceptable one. That
 * check joins the smaller predicates with short-circuiting and turns a false result into one
 * thrown error. The functions work on their arguments alone and keep no state between calls.
 */
#include "shared/agent/gateway_start.h"

#include <algorithm>
#include <set>

#include "shared/agent/agent_errors.h"
#include "shared/agent/device_session.h"
#include "shared/agent/identifier_rules.h"
#include "shared/foundation/url.h"

namespace corvel {
namespace {

constexpr std::string_view kUnsafeGatewayRequestMessage =
    "Tavrin refused an unsafe CorvelLink gateway request.";

bool hasAcceptableBindings(const std::vector<RuntimeGatewayBinding>& bindings) {
  // Both limits come before the set is built, so an oversized list costs no work per binding.
  if (bindings.empty() || bindings.size() > RuntimeStartGatewayRequest::maximumBindings) {
    return false;
  }
  // Holds views of the identifiers, not copies, so the bindings must not change while the set is
  // in use. For app-a, app-b, app-a the third insert reports false and the list is refused.
  std::set<std::string_view> appIds;
  for (const auto& binding : bindings) {
    if (!appIds.insert(binding.appId).second) return false;
  }
  return std::all_of(bindings.begin(), bindings.end(), isWellFormedGatewayBinding);
}

}  // namespace

void to_json(Json& out, const RuntimeStartGatewayRequest& value) {
  putField(out, "edge_websocket_url", value.edgeWebSocketURL);
  putField(out, "device_id", value.deviceId);
  putField(out, "bindings", value.bindings);
  putField(out, "edge_request_public_keys", value.edgeRequestPublicKeys);
  putField(out, "route_binding_public_keys", value.routeBindingPublicKeys);
  putField(out, "gateway_credential_bytes", value.gatewayCredentialBytes);
  putField(out, "gateway_credential_sha256", value.gatewayCredentialSHA256);
}

void from_json(const Json& in, RuntimeStartGatewayRequest& value) {
  using Keys = std::vector<RuntimeGatewayEd25519PublicKey>;
  value.edgeWebSocketURL = requireURLField(in, "edge_websocket_url");
  value.deviceId = requireField<std::string>(in, "device_id");
  value.bindings = requireField<std::vector<RuntimeGatewayBinding>>(in, "bindings");
  value.edgeRequestPublicKeys = fieldOr<Keys>(in, "edge_request_public_keys", {});
  value.routeBindingPublicKeys = fieldOr<Keys>(in, "route_binding_public_keys", {});
  value.gatewayCredentialBytes = fieldOr<std::uint64_t>(in, "gateway_credential_bytes", 0);
  value.gatewayCredentialSHA256 =
      fieldOr<std::string>(in, "gateway_credential_sha256", std::string());
}

bool isGatewayEdgeURL(std::string_view url) {
  auto parsed = parseUrl(url);
  return parsed && parsed->writtenScheme == "wss" && !parsed->host.empty() && !parsed->user &&
         !parsed->password;
}

bool isAcceptableGatewayKeyList(std::span<const RuntimeGatewayEd25519PublicKey> keys) {
  if (keys.size() > RuntimeStartGatewayRequest::maximumPublicKeysPerList) return false;
  std::set<std::string_view> keyIds;
  for (const auto& key : keys) {
    // Only identifiers must differ: two identifiers over the same key bytes pass. An empty list
    // skips the loop and passes too.
    if (!keyIds.insert(key.keyId).second || !isWellFormedGatewayKey(key)) return false;
  }
  return true;
}

void requireSafeGatewayStartRequest(const RuntimeStartGatewayRequest& request) {
  // The device identifier is compared with the stored session only after this check; here it
  // must merely be fit to appear in the gateway's arguments.
  const bool safe = isGatewayEdgeURL(request.edgeWebSocketURL) &&
                    RuntimeIdentifierPolicy::isSafeIdentifier(request.deviceId) &&
                    hasAcceptableBindings(request.bindings) &&
                    isAcceptableGatewayKeyList(request.edgeRequestPublicKeys) &&
                    isAcceptableGatewayKeyList(request.routeBindingPublicKeys);
  // One message for every failure: nothing of the request is echoed back.
  if (!safe) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::policyViolation,
                                      std::string(kUnsafeGatewayRequestMessage));
  }
}

void to_json(Json& out, const RuntimeGatewayStatus& value) {
  putField(out, "running", value.running);
  putField(out, "remote_connected", value.remoteConnected);
  putField(out, "binding_count", value.bindingCount);
  putField(out, "active_binding_identities", value.activeBindingIdentities);
}

void from_json(const Json& in, RuntimeGatewayStatus& value) {
  value.running = requireField<bool>(in, "running");
  value.remoteConnected = fieldOr<bool>(in, "remote_connected", false);
  // The count is read on its own and not compared with the identity list, so a status with a count
  // of 2 and no identities still decodes.
  value.bindingCount = requireField<std::int64_t>(in, "binding_count");
  value.activeBindingIdentities =
      fieldOr<std::vector<RuntimeGatewayBindingIdentity>>(in, "active_binding_identities", {});
}

}  // namespace corvel
