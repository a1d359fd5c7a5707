// The backend's signing keyset: its Ed25519 keys by purpose, signed by the root key built into
// the agent, with an anti-rollback trust state. Verification is pure computation: a failing
// document yields no keys at all, never a partly verified list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/agent/gateway_binding.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin {

using corvel::RuntimeGatewayEd25519PublicKey;

struct RuntimeSigningKeyRecord {
  std::string keyId;
  std::string publicKeyBase64;
  std::string algorithm;
  std::string purpose;
  std::string status;

  bool operator==(const RuntimeSigningKeyRecord&) const = default;
};

struct RuntimeSigningKeysetPayload {
  std::uint64_t keysetVersion = 0;
  std::string rootKeyId;
  std::string rootPublicKeyBase64;
  std::vector<RuntimeSigningKeyRecord> commandKeys;
  std::vector<RuntimeSigningKeyRecord> releaseKeys;
  std::vector<RuntimeSigningKeyRecord> corvelLinkRouteKeys;
  std::vector<RuntimeSigningKeyRecord> corvelLinkEdgeRequestKeys;

  bool operator==(const RuntimeSigningKeysetPayload&) const = default;
};

struct RuntimeSigningKeysetEnvelope {
  RuntimeSigningKeysetPayload payload;
  std::string rootSignature;

  bool operator==(const RuntimeSigningKeysetEnvelope&) const = default;
};

// snake_case keys of the backend's document.
void to_json(corvel::Json& out, const RuntimeSigningKeyRecord& value);
void from_json(const corvel::Json& in, RuntimeSigningKeyRecord& value);
void to_json(corvel::Json& out, const RuntimeSigningKeysetPayload& value);
void from_json(const corvel::Json& in, RuntimeSigningKeysetEnvelope& value);

struct RuntimeSigningKeysetTrustState {
  static constexpr std::string_view kSchema = "tavrin.signing-keyset-trust.v1";

  std::string schema{kSchema};
  std::uint64_t keysetVersion = 0;
  std::string payloadSHA256;

  /// Throws invalidTrustState: exact schema, a version above 0, 64 lowercase hex digits.
  void validate() const;

  bool operator==(const RuntimeSigningKeysetTrustState&) const = default;
};

// camelCase keys ("keysetVersion", "payloadSHA256", "schema").
void to_json(corvel::Json& out, const RuntimeSigningKeysetTrustState& value);
void from_json(const corvel::Json& in, RuntimeSigningKeysetTrustState& value);

struct RuntimeVerifiedGatewayKeyset {
  std::uint64_t keysetVersion = 0;
  std::string payloadSHA256;
  std::vector<RuntimeGatewayEd25519PublicKey> releasePublicKeys;
  std::vector<RuntimeGatewayEd25519PublicKey> edgeRequestPublicKeys;
  std::vector<RuntimeGatewayEd25519PublicKey> routeBindingPublicKeys;

  bool operator==(const RuntimeVerifiedGatewayKeyset&) const = default;
};

class RuntimeSigningKeysetError : public corvel::CorvelError {
 public:
  enum class Kind {
    missingRootTrustAnchor,
    invalidEnvelope,
    invalidRootSignature,
    invalidKeyRecord,
    rollback,
    conflictingVersion,
    invalidTrustState,
    transport,
  };

  explicit RuntimeSigningKeysetError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// The bytes of `text` when it is canonical standard base64 (padded, no white space, unused
/// bits zero) of exactly `length` bytes.
std::optional<std::vector<std::uint8_t>> canonicalBase64Bytes(std::string_view text,
                                                              std::size_t length);

/// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` under `publicKey`
/// (32 bytes). A key the implementation refuses gives false.
bool verifyEd25519Signature(std::span<const std::uint8_t> publicKey,
                            std::span<const std::uint8_t> signature,
                            std::span<const std::uint8_t> message);

class RuntimeSigningKeysetVerifier {
 public:
  /// Throws missingRootTrustAnchor unless exactly 32 bytes.
  explicit RuntimeSigningKeysetVerifier(std::span<const std::uint8_t> pinnedRootPublicKey);

  /// Verifies the document and, with a previous state, refuses a rollback or another payload at
  /// the same version. Reads and writes no state.
  RuntimeVerifiedGatewayKeyset verify(
      const RuntimeSigningKeysetEnvelope& envelope,
      const std::optional<RuntimeSigningKeysetTrustState>& previousState) const;

  /// The signed bytes: the seven payload fields as canonical JSON (sorted keys at every level,
  /// compact, "/" not escaped). Throws invalidEnvelope outside 1 to 65536 bytes.
  static std::string canonicalPayload(const RuntimeSigningKeysetPayload& payload);
  /// 1 to 128 ASCII letters, digits, "-", "_" and ".".
  static bool isSafeKeyId(std::string_view keyId);

 private:
  std::array<std::uint8_t, 32> pinnedRootPublicKey_{};
};

}  // namespace tavrin
