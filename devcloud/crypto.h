// The cryptography devcloud needs, through OpenSSL: Ed25519 keys that sign the keyset and the
// capsules, the check of device challenge signatures (ECDSA P-256 over SHA-256, DER), password
// hashes, and the random identifiers and secrets it issues (secrets are stored only as hashes
// where they need not be shown again).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/foundation/encoding.h"

namespace corvel::devcloud {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

/// An Ed25519 key pair. The private half never leaves the process except into devcloud's
/// own state file (mode 0600).
class Ed25519KeyPair {
 public:
  static Ed25519KeyPair generate();
  static Ed25519KeyPair fromSeed(std::span<const std::uint8_t> seed);  // 32 bytes
  /// Reads a PEM private key file; throws CryptoError when it is not an Ed25519 key.
  static Ed25519KeyPair fromPemFile(const std::filesystem::path& path);

  const Ed25519PublicKey& publicKey() const { return public_; }
  std::string publicKeyBase64() const { return base64Encode(public_); }
  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;
  Ed25519Signature sign(std::string_view message) const;

 private:
  std::array<std::uint8_t, 32> seed_{};
  Ed25519PublicKey public_{};
};

bool ed25519Verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                   const Ed25519Signature& signature);

/// DER prefix of a P-256 SubjectPublicKeyInfo; the 65-byte uncompressed point follows it.
inline constexpr std::array<std::uint8_t, 26> kP256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

/// The 91-byte SPKI of a P-256 public key written as a PEM "PUBLIC KEY" block (line breaks
/// of any length, with or without a final newline), when the point lies on the curve.
std::optional<Bytes> p256SpkiFromPem(std::string_view pem);
/// PEM text of a 91-byte SPKI, base64 in lines of 64, "\n" joined, no final newline.
std::string p256PemFromSpki(std::span<const std::uint8_t> spki);
/// Verifies a DER ECDSA signature over SHA-256 of `message` with a 91-byte SPKI.
bool p256Verify(std::span<const std::uint8_t> spki, std::string_view message,
                std::span<const std::uint8_t> derSignature);

/// "pbkdf2-sha256$<iterations>$<salt>$<hash>" with a fresh random salt.
std::string hashPassword(std::string_view password);
/// Constant-time check of `password` against a stored hash.
bool verifyPassword(std::string_view password, std::string_view stored);

/// `prefix` followed by 43 base64url characters of 32 random bytes.
std::string randomSecret(std::string_view prefix);
/// Lower-case hex SHA-256: what devcloud stores of a secret it need not show again.
std::string secretHash(std::string_view secret);
/// `prefix` + "-" + 24 lower-case hex digits; matches the identifier grammar.
std::string randomIdentifier(std::string_view prefix);

}  // namespace corvel::devcloud
