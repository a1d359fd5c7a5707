// The records that tell the tunnel gateway what to serve and which keys of the edge to trust, and
// the rules a binding or key must meet before the supervisor hands it to the gateway. The records
// themselves never check those rules: decoding accepts any value of the right types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/json.h"

namespace corvel {

/// The gateway identifier: 1 to 128 bytes, each an ASCII letter, digit, ".", "_" or "-". Used for
/// application, release, capsule and key identifiers handed to the gateway; not the agent's safe
/// identifier (no ":", any first character).
bool isGatewayIdentifier(std::string_view value);

/// True for "http://127.0.0.1:<port>" or the same with a trailing "/": an explicit port, no user,
/// password, query, fragment or other path, and the host written exactly so (not "localhost",
/// not a shortened or hexadecimal form of the address).
bool isPrivateLoopbackURL(std::string_view url);

struct RuntimeGatewayBindingCapabilities {
  bool websocket = false;
  bool sse = false;

  bool operator==(const RuntimeGatewayBindingCapabilities&) const = default;
};

void to_json(Json& out, const RuntimeGatewayBindingCapabilities& value);
void from_json(const Json& in, RuntimeGatewayBindingCapabilities& value);

/// One Ed25519 public key of the edge, under the identifier its signatures name it by.
struct RuntimeGatewayEd25519PublicKey {
  static constexpr std::size_t publicKeyBytes = 32;

  std::string keyId;
  std::string publicKeyBase64;  // standard base64 of the raw key

  bool operator==(const RuntimeGatewayEd25519PublicKey&) const = default;
};

void to_json(Json& out, const RuntimeGatewayEd25519PublicKey& value);
void from_json(const Json& in, RuntimeGatewayEd25519PublicKey& value);

/// A gateway identifier as key identifier, and the key as the canonical base64 text of exactly
/// 32 bytes (44 characters ending in one "=").
bool isWellFormedGatewayKey(const RuntimeGatewayEd25519PublicKey& key);

/// One application the gateway serves. Either a release binding (release, capsule, generation
/// and capabilities all present) or a legacy app binding (all four absent).
struct RuntimeGatewayBinding {
  std::string appId;
  std::string loopbackURL;  // absolute URL text, kept as written
  std::optional<std::string> releaseId = std::nullopt;
  std::optional<std::string> capsuleId = std::nullopt;
  /// The edge's signed route bindings carry the same capsule and generation.
  std::optional<std::uint64_t> activationGeneration = std::nullopt;
  std::optional<RuntimeGatewayBindingCapabilities> capabilities = std::nullopt;

  bool operator==(const RuntimeGatewayBinding&) const = default;
};

/// Decoding fails when "loopback_url" is not an absolute URL; whether it is a loopback URL is
/// left to `gatewayBindingShape`.
void to_json(Json& out, const RuntimeGatewayBinding& value);
void from_json(const Json& in, RuntimeGatewayBinding& value);

enum class RuntimeGatewayBindingShape { release, legacyApp };

/// The shape of a well-formed binding; absent when any rule fails: the application identifier,
/// the loopback URL, or the binding identity rule (a mixture of present and absent release
/// fields, an ill-formed release or capsule identifier, or a generation of 0).
std::optional<RuntimeGatewayBindingShape> gatewayBindingShape(const RuntimeGatewayBinding& binding);

inline bool isWellFormedGatewayBinding(const RuntimeGatewayBinding& binding) {
  return gatewayBindingShape(binding).has_value();
}

/// One binding that the gateway currently routes, as the agent reports it.
struct RuntimeGatewayBindingIdentity {
  std::string appId;
  std::optional<std::string> releaseId = std::nullopt;  // absent for a legacy app binding
  std::uint64_t generation = 0;

  bool operator==(const RuntimeGatewayBindingIdentity&) const = default;
};

void to_json(Json& out, const RuntimeGatewayBindingIdentity& value);
void from_json(const Json& in, RuntimeGatewayBindingIdentity& value);

}  // namespace corvel
