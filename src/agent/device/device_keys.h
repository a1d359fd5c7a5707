// The two keychain stores that make this computer a device of its workspace: the device's P-256
// signing key, whose private half never leaves the keychain, and one generic-password item that
// holds an opaque secret blob (the device session). Both are scoped to a hosting profile by the
// names they are built with, so each profile has its own key and its own session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/keychain.h"
#include "platform/keychain/keychain_keys.h"
#include "shared/foundation/error.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin {

/// The plain error of the two stores; their users turn it into agent errors.
class RuntimeCredentialKeychainError : public corvel::CorvelError {
 public:
  enum class Kind { readFailed, writeFailed, deleteFailed, keyCreationFailed, invalidData };

  RuntimeCredentialKeychainError(Kind kind, std::int32_t status = 0);

  Kind kind() const { return kind_; }
  /// The keychain status of readFailed, writeFailed and deleteFailed; 0 otherwise.
  std::int32_t status() const { return status_; }

 private:
  Kind kind_;
  std::int32_t status_;
};

/// What the device session manager needs of the device key.
class RuntimeDeviceSigning {
 public:
  virtual ~RuntimeDeviceSigning() = default;
  /// The 65-byte uncompressed public point; makes the key when there is none. Throws the key
  /// error (1107).
  virtual std::vector<std::uint8_t> publicKeyX963() = 0;
  /// Standard base64 of the DER ECDSA P-256/SHA-256 signature of the message's UTF-8 bytes
  /// (1 to 16384 bytes); makes the key when there is none. Throws the key error (1107).
  virtual std::string signMessage(std::string_view message) = 0;
};

/// The device key in the agent's keychain, by application tag.
class KeychainRuntimeDeviceKeyStore final : public RuntimeDeviceSigning {
 public:
  static constexpr std::string_view kBaseKeyTag = "com.fennbrook.corvel.runtime-agent.device-key.v1";
  static constexpr std::size_t kMaximumMessageBytes = 16384;

  /// The tag is the base tag, or the base tag, "." and the namespace.
  KeychainRuntimeDeviceKeyStore(std::shared_ptr<corvel::keychain::Keychain> keychain,
                                const std::optional<std::string>& keyNamespace);

  const std::vector<std::uint8_t>& keyTag() const { return keyTag_; }

  std::vector<std::uint8_t> publicKeyX963() override;
  std::string signMessage(std::string_view message) override;

  /// The 91-byte DER SubjectPublicKeyInfo (id-ecPublicKey, prime256v1) of a 65-byte point.
  static std::vector<std::uint8_t> subjectPublicKeyInfo(std::span<const std::uint8_t> point);
  /// "-----BEGIN PUBLIC KEY-----", base64 in lines of 64, "-----END PUBLIC KEY-----", joined
  /// by "\n" with no line feed after the end marker.
  static std::string pemEncode(std::span<const std::uint8_t> der);

 private:
  std::optional<corvel::keychain::SecKey> existingKey();
  std::optional<corvel::keychain::SecKey> resolveKey();

  std::shared_ptr<corvel::keychain::Keychain> keychain_;
  std::vector<std::uint8_t> keyTag_;
};

/// The agent error of every device-key failure: 1107 "Tavrin could not access the runtime device
/// signing key." with the recovery suggestion to unlock and retry Prepare Mac.
corvel::DomainError deviceKeyUnavailableError();

/// One opaque secret blob in one generic-password item.
class RuntimeSecureCredentialItemStoring {
 public:
  virtual ~RuntimeSecureCredentialItemStoring() = default;
  /// The item's data, or none when there is no item. Throws readFailed (status 0 for data over
  /// 65536 bytes).
  virtual std::optional<corvel::SecretBytes> read() const = 0;
  /// Creates or replaces the item's data (1 to 65536 bytes, else invalidData). Throws
  /// writeFailed.
  virtual void write(std::span<const std::uint8_t> data) const = 0;
  /// The user's delete through the base query: the keychain status (success, item not found,
  /// or the failure).
  virtual std::int32_t deleteItem() const = 0;
};

class KeychainRuntimeSecureCredentialItemStore final : public RuntimeSecureCredentialItemStoring {
 public:
  static constexpr std::size_t kMaximumDataBytes = 65536;

  KeychainRuntimeSecureCredentialItemStore(std::shared_ptr<corvel::keychain::Keychain> keychain,
                                           std::string service, std::string account);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

  std::optional<corvel::SecretBytes> read() const override;
  void write(std::span<const std::uint8_t> data) const override;
  std::int32_t deleteItem() const override;

 private:
  corvel::keychain::ItemQuery baseQuery() const;

  std::shared_ptr<corvel::keychain::Keychain> keychain_;
  std::string service_;
  std::string account_;
};

}  // namespace tavrin
