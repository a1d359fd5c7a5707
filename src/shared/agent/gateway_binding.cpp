#include "shared/agent/gateway_binding.h"

#include <algorithm>

#include "shared/agent/device_session.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/url.h"

namespace corvel {
namespace {

constexpr std::size_t kMaximumGatewayIdentifierBytes = 128;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isGatewayIdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool isGatewayIdentifier(std::string_view value) {
  return !value.empty() && value.size() <= kMaximumGatewayIdentifierBytes &&
         std::all_of(value.begin(), value.end(), isGatewayIdentifierByte);
}

bool isPrivateLoopbackURL(std::string_view url) {
  // Checked on the text as written: the parser reads "127.1" and "0x7f.0.0.1" as 127.0.0.1, and
  // the gateway must forward to exactly the address the journal recorded. With only digits after
  // the colon there is no room for a user, a password, a query, a fragment or another path.
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return false;
  std::string_view port = url.substr(prefix.size());
  if (port.ends_with('/')) port.remove_suffix(1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), isAsciiDigit)) return false;
  auto parsed = parseUrl(url);  // refuses a port past 65535
  return parsed && parsed->port.has_value();
}

void to_json(Json& out, const RuntimeGatewayBindingCapabilities& value) {
  putField(out, "websocket", value.websocket);
  putField(out, "sse", value.sse);
}

void from_json(const Json& in, RuntimeGatewayBindingCapabilities& value) {
  value.websocket = requireField<bool>(in, "websocket");
  value.sse = requireField<bool>(in, "sse");
}

void to_json(Json& out, const RuntimeGatewayEd25519PublicKey& value) {
  putField(out, "key_id", value.keyId);
  putField(out, "public_key_base64", value.publicKeyBase64);
}

void from_json(const Json& in, RuntimeGatewayEd25519PublicKey& value) {
  value.keyId = requireField<std::string>(in, "key_id");
  value.publicKeyBase64 = requireField<std::string>(in, "public_key_base64");
}

bool isWellFormedGatewayKey(const RuntimeGatewayEd25519PublicKey& key) {
  if (!isGatewayIdentifier(key.keyId)) return false;
  // The strict decoder takes only the canonical form, so the text re-encodes to itself.
  auto bytes = base64Decode(key.publicKeyBase64);
  return bytes && bytes->size() == RuntimeGatewayEd25519PublicKey::publicKeyBytes;
}

void to_json(Json& out, const RuntimeGatewayBinding& value) {
  putField(out, "app_id", value.appId);
  putField(out, "loopback_url", value.loopbackURL);
  putOptional(out, "release_id", value.releaseId);
  putOptional(out, "capsule_id", value.capsuleId);
  putOptional(out, "activation_generation", value.activationGeneration);
  putOptional(out, "capabilities", value.capabilities);
}

void from_json(const Json& in, RuntimeGatewayBinding& value) {
  value.appId = requireField<std::string>(in, "app_id");
  value.loopbackURL = requireURLField(in, "loopback_url");
  value.releaseId = optionalField<std::string>(in, "release_id");
  value.capsuleId = optionalField<std::string>(in, "capsule_id");
  value.activationGeneration = optionalField<std::uint64_t>(in, "activation_generation");
  value.capabilities = optionalField<RuntimeGatewayBindingCapabilities>(in, "capabilities");
}

std::optional<RuntimeGatewayBindingShape> gatewayBindingShape(
    const RuntimeGatewayBinding& binding) {
  if (!isGatewayIdentifier(binding.appId) || !isPrivateLoopbackURL(binding.loopbackURL)) {
    return std::nullopt;
  }
  const bool anyReleaseField = binding.releaseId || binding.capsuleId ||
                               binding.activationGeneration || binding.capabilities;
  if (!anyReleaseField) return RuntimeGatewayBindingShape::legacyApp;
  const bool releaseBinding = binding.releaseId && isGatewayIdentifier(*binding.releaseId) &&
                              binding.capsuleId && isGatewayIdentifier(*binding.capsuleId) &&
                              binding.activationGeneration && *binding.activationGeneration >= 1 &&
                              binding.capabilities;
  if (!releaseBinding) return std::nullopt;
  return RuntimeGatewayBindingShape::release;
}

void to_json(Json& out, const RuntimeGatewayBindingIdentity& value) {
  putField(out, "app_id", value.appId);
  putOptional(out, "release_id", value.releaseId);
  putField(out, "generation", value.generation);
}

void from_json(const Json& in, RuntimeGatewayBindingIdentity& value) {
  value.appId = requireField<std::string>(in, "app_id");
  value.releaseId = optionalField<std::string>(in, "release_id");
  value.generation = requireField<std::uint64_t>(in, "generation");
}

}  // namespace corvel
