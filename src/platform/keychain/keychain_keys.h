// Device keys kept in a keychain: P-256 private keys made, used and kept by this layer, named
// by their application tag. The private key never leaves it: callers hold a SecKey (a
// reference), read the public point and ask for signatures. The functions stand for the
// platform calls of the same names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/keychain/keychain.h"

namespace corvel::keychain {

/// A random elliptic-curve key on the NIST prime curve of `keySizeInBits` (only 256, P-256),
/// kept permanently under `applicationTag`.
struct RandomKeyParameters {
  std::vector<std::uint8_t> applicationTag{};
  int keySizeInBits = 256;
};

/// A private key in a keychain, by reference (the keychain and the key's application tag); it
/// holds no key material. The keychain must outlive it. Permanent and not extractable.
class SecKey {
 public:
  Keychain& keychain() const { return *keychain_; }
  const std::vector<std::uint8_t>& applicationTag() const { return applicationTag_; }

 private:
  SecKey(Keychain& keychain, std::span<const std::uint8_t> applicationTag)
      : keychain_(&keychain), applicationTag_(applicationTag.begin(), applicationTag.end()) {}

  friend OSStatus secKeyCreateRandomKey(Keychain& keychain, const RandomKeyParameters& parameters,
                                        std::optional<SecKey>& out);
  friend OSStatus secKeyCopyMatching(Keychain& keychain,
                                     std::span<const std::uint8_t> applicationTag,
                                     std::optional<SecKey>& out);

  Keychain* keychain_;
  std::vector<std::uint8_t> applicationTag_;
};

/// The public key in its external representation: 0x04, then the 32-byte X and Y.
using P256PublicKeyX963 = std::array<std::uint8_t, 65>;

enum class SecKeyAlgorithm {
  /// ECDSA over the SHA-256 of the message; the signature is DER (SEQUENCE of r and s, X9.62).
  ecdsaSignatureMessageX962SHA256,
};

/// Makes a new key and keeps it: errSecDuplicateItem when a key with the tag exists (another
/// process may have made it: look it up again), errSecParam for another size or an empty tag.
OSStatus secKeyCreateRandomKey(Keychain& keychain, const RandomKeyParameters& parameters,
                               std::optional<SecKey>& out);

/// Looks the key with `applicationTag` up (a key lookup returning a reference):
/// errSecItemNotFound when there is none.
OSStatus secKeyCopyMatching(Keychain& keychain, std::span<const std::uint8_t> applicationTag,
                            std::optional<SecKey>& out);

/// The key's public half in its external representation (a public-key copy and its export in
/// one call): errSecItemNotFound when the key is gone, errSecDecode when it cannot be read.
OSStatus secKeyCopyPublicKey(const SecKey& key, P256PublicKeyX963& out);

/// Signs `message` with the key: `signature` receives the DER-encoded ECDSA signature.
OSStatus secKeyCreateSignature(const SecKey& key, SecKeyAlgorithm algorithm,
                               std::span<const std::uint8_t> message,
                               std::vector<std::uint8_t>& signature);

}  // namespace corvel::keychain
