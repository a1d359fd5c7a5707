// Ed25519 keys that sign and verify bundle manifests, and the team identifier each public key
// stands for.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "shared/foundation/error.h"
#include "shared/foundation/secret_bytes.h"

namespace corvel::codesign {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

/// A key that cannot be read, made or used, or a bundle that cannot be signed.
class CodeSigningError : public CorvelError {
 public:
  using CorvelError::CorvelError;
};

/// An Ed25519 private key. Move-only; OpenSSL wipes the key material when it is freed.
class SigningKey {
 public:
  /// A fresh key from the system's random source.
  static SigningKey generate();
  /// Reads a PEM private key; throws CodeSigningError unless it is an Ed25519 key.
  static SigningKey fromPemFile(const std::filesystem::path& path);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  Ed25519PublicKey publicKey() const;
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;
  /// The private key in PKCS #8 PEM, for handing it to a program as a file.
  SecretBytes privateKeyPem() const;

 private:
  explicit SigningKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_ = nullptr;
};

/// True when `signature` is `publicKey`'s signature of `message`.
bool verifySignature(const Ed25519PublicKey& publicKey, std::span<const std::uint8_t> message,
                     const Ed25519Signature& signature);

/// The team a signing key stands for: character i of the 10 is
/// "A-Z0-9"[SHA-256(publicKey)[i] mod 36]. Another key gives, all but surely, another team.
std::string teamIdentifierForSigningKey(const Ed25519PublicKey& publicKey);

}  // namespace corvel::codesign
