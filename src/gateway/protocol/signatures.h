// What the edge signs and hashes, byte for byte, and the checks of those signatures: the request
// signing payloads (fixed key order), the route binding and WebSocket open signing bytes and the
// route policy hash (ascending keys), all canonical one-line JSON with no domain tag mixed in.
// Every verification answers true or false; malformed input is simply false.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gateway/protocol/messages.h"

namespace corvellink {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

/// The 26-key request signing payload.
std::string requestSigningPayload(const CorvelLinkRequestEnvelope& envelope);
/// The 14-key payload of the first request signature version.
std::string requestSigningPayloadLegacyV1(const CorvelLinkRequestEnvelope& envelope);

/// "hmac-sha256:" and the lower-case hex HMAC over the payload.
std::string signCorvelLinkRequest(std::span<const std::uint8_t> secret,
                                  const CorvelLinkRequestEnvelope& envelope);
std::string signCorvelLinkRequestLegacyV1(std::span<const std::uint8_t> secret,
                                          const CorvelLinkRequestEnvelope& envelope);
bool verifyCorvelLinkRequest(std::span<const std::uint8_t> secret,
                             const CorvelLinkRequestEnvelope& envelope);
bool verifyCorvelLinkRequestLegacyV1(std::span<const std::uint8_t> secret,
                                     const CorvelLinkRequestEnvelope& envelope);

bool verifyCorvelLinkRequestEd25519(const Ed25519PublicKey& key,
                                    const CorvelLinkRequestEnvelope& envelope);
bool verifyCorvelLinkRouteBindingEd25519(const Ed25519PublicKey& key,
                                         const CorvelLinkRouteBinding& route);
bool verifyCorvelLinkWebSocketOpenEd25519(const Ed25519PublicKey& key,
                                          const CorvelLinkWebSocketOpen& open);

struct ParsedEd25519Signature {
  std::string keyId;
  std::string signatureBase64;
};
/// "ed25519:" KEY_ID ":" BASE64, the key id by its grammar, the rest non-empty and colon-free.
std::optional<ParsedEd25519Signature> parseEd25519Signature(std::string_view text);
std::optional<std::string> corvelLinkSignatureKeyId(std::string_view signature);

/// Absent when the route cannot be signed (a blank identity field, a zero counter).
std::optional<std::string> routeBindingSigningBytes(const CorvelLinkRouteBinding& route);
/// Absent when the open fails its structural check.
std::optional<std::string> webSocketOpenSigningBytes(const CorvelLinkWebSocketOpen& open);

/// The allowed-method list as the policy hash sees it: trimmed, upper-cased, A-Z only,
/// duplicates dropped, sorted. Absent when an entry breaks the rule or the list is empty.
std::optional<std::vector<std::string>> normalisedAllowedMethods(
    const std::vector<std::string>& methods);
/// "sha256:" and hex of the policy document; absent when the policy cannot be hashed.
std::optional<std::string> computeCorvelLinkPolicyHash(const CorvelLinkPolicy& policy);

/// Ed25519 over `message`; false for a key that is no curve point or a signature not 64 bytes.
bool ed25519Verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> signature,
                   std::string_view message);

/// Byte comparison that examines every byte when the lengths agree.
bool constantTimeEquals(std::string_view left, std::string_view right);

}  // namespace corvellink
