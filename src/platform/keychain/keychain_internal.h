// Folder-private: how the key calls reach key material, which never leaves this layer.
#pragma once

#include <optional>
#include <span>

#include "platform/keychain/keychain.h"
#include "shared/foundation/secret_bytes.h"

namespace corvel::keychain {

class KeyMaterialAccess {
 public:
  static std::optional<OSStatus> takeInjectedStatus(Keychain& keychain, KeychainCall call);
  /// Adds a key item holding `material`: errSecDuplicateItem when the tag is taken.
  static OSStatus addKey(Keychain& keychain, const ItemQuery& key,
                         std::span<const std::uint8_t> material);
  /// The material of the key item `key` names: errSecItemNotFound when absent.
  static OSStatus copyKey(Keychain& keychain, const ItemQuery& key, SecretBytes& out);
};

}  // namespace corvel::keychain
