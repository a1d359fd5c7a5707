/*
 * Looks up, makes and uses the device key, and reads and writes one secret item, turning keychain
 * status codes into exceptions. publicKeyX963 and signMessage both go through resolveKey on each
 * call, so no key is cached here and the first call to either makes a missing key. Key failures
 * leave as deviceKeyUnavailableError; item failures leave as RuntimeCredentialKeychainError, apart
 * from deleteItem, which hands back the raw status. subjectPublicKeyInfo and then pemEncode turn
 * the public point into text.
 */
#include "agent/device/device_keys.h"

#include "platform/keychain/keychain_keys.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

namespace keychain = corvel::keychain;

std::string describe(RuntimeCredentialKeychainError::Kind kind) {
  switch (kind) {
    case RuntimeCredentialKeychainError::Kind::readFailed:
      return "The keychain item could not be read.";
    case RuntimeCredentialKeychainError::Kind::writeFailed:
      return "The keychain item could not be written.";
    case RuntimeCredentialKeychainError::Kind::deleteFailed:
      return "The keychain item could not be removed.";
    case RuntimeCredentialKeychainError::Kind::keyCreationFailed:
      return "The device key could not be created.";
    case RuntimeCredentialKeychainError::Kind::invalidData:
      return "The keychain item data has an invalid size.";
  }
  return "The keychain failed.";
}

// The 26 fixed bytes that go before the point: 26 + 65 gives the 91 bytes of the finished
// structure.
constexpr std::uint8_t kSubjectPublicKeyInfoPrefix[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

}  // namespace

RuntimeCredentialKeychainError::RuntimeCredentialKeychainError(Kind kind, std::int32_t status)
    : corvel::CorvelError(describe(kind)), kind_(kind), status_(status) {}

// Carries no keychain status, so callers cannot tell a failed lookup from a failed creation or
// signature.
corvel::DomainError deviceKeyUnavailableError() {
  return corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::deviceKeyUnavailable,
      "Tavrin could not access the runtime device signing key.", std::nullopt,
      "Unlock this Mac, then retry Prepare Mac.");
}

KeychainRuntimeDeviceKeyStore::KeychainRuntimeDeviceKeyStore(
    std::shared_ptr<keychain::Keychain> keychain, const std::optional<std::string>& keyNamespace)
    : keychain_(std::move(keychain)) {
  std::string tag(kBaseKeyTag);
  // The key is found by this tag alone: with namespace "work" it ends in ".v1.work". A change to
  // the format would miss existing keys and make new ones.
  if (keyNamespace) tag += "." + *keyNamespace;
  keyTag_.assign(tag.begin(), tag.end());
}

std::optional<keychain::SecKey> KeychainRuntimeDeviceKeyStore::existingKey() {
  std::optional<keychain::SecKey> key;
  // Any failure reads as a missing key: the caller then tries to make one.
  if (keychain::secKeyCopyMatching(*keychain_, keyTag_, key) != keychain::errSecSuccess) {
    return std::nullopt;
  }
  return key;
}

// Looks, creates, then looks again, so that a process whose creation fails because another was
// faster still ends up with the other's key.
std::optional<keychain::SecKey> KeychainRuntimeDeviceKeyStore::resolveKey() {
  if (auto key = existingKey()) return key;
  std::optional<keychain::SecKey> created;
  const keychain::OSStatus status = keychain::secKeyCreateRandomKey(
      *keychain_, keychain::RandomKeyParameters{.applicationTag = keyTag_, .keySizeInBits = 256},
      created);
  if (status == keychain::errSecSuccess && created) return created;
  // Another process may have made it meanwhile; the creation failure itself is not reported.
  return existingKey();
}

std::vector<std::uint8_t> KeychainRuntimeDeviceKeyStore::publicKeyX963() {
  std::optional<keychain::SecKey> key = resolveKey();
  if (!key) throw deviceKeyUnavailableError();
  keychain::P256PublicKeyX963 point{};
  // 0x04 marks the uncompressed form of the point; another first byte is refused even when the
  // keychain reports success.
  if (keychain::secKeyCopyPublicKey(*key, point) != keychain::errSecSuccess || point[0] != 0x04) {
    throw deviceKeyUnavailableError();
  }
  return {point.begin(), point.end()};
}

std::string KeychainRuntimeDeviceKeyStore::signMessage(std::string_view message) {
  // Checked before the key is resolved, so a refused message never makes a key. The limit counts
  // bytes: 16384 pass, 16385 do not.
  if (message.empty() || message.size() > kMaximumMessageBytes) throw deviceKeyUnavailableError();
  std::optional<keychain::SecKey> key = resolveKey();
  if (!key) throw deviceKeyUnavailableError();
  std::vector<std::uint8_t> signature;
  if (keychain::secKeyCreateSignature(*key,
                                      keychain::SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256,
                                      corvel::asBytes(message), signature) !=
          keychain::errSecSuccess ||
      signature.empty()) {
    throw deviceKeyUnavailableError();
  }
  return corvel::base64Encode(signature);
}

std::vector<std::uint8_t> KeychainRuntimeDeviceKeyStore::subjectPublicKeyInfo(
    std::span<const std::uint8_t> point) {
  std::vector<std::uint8_t> der(sizeof kSubjectPublicKeyInfoPrefix + point.size());
  std::copy(std::begin(kSubjectPublicKeyInfoPrefix), std::end(kSubjectPublicKeyInfoPrefix),
            der.begin());
  std::copy(point.begin(), point.end(), der.begin() + sizeof kSubjectPublicKeyInfoPrefix);
  return der;
}

std::string KeychainRuntimeDeviceKeyStore::pemEncode(std::span<const std::uint8_t> der) {
  const std::string body = corvel::base64Encode(der);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  // A 91-byte structure gives 124 base64 characters, so two lines of 64 and 60; substr stops at
  // the end of the body. A body that is an exact multiple of 64 gets no empty last line.
  for (std::size_t offset = 0; offset < body.size(); offset += 64) {
    pem += body.substr(offset, 64);
    pem += '\n';
  }
  pem += "-----END PUBLIC KEY-----";
  return pem;
}

KeychainRuntimeSecureCredentialItemStore::KeychainRuntimeSecureCredentialItemStore(
    std::shared_ptr<keychain::Keychain> keychain, std::string service, std::string account)
    : keychain_(std::move(keychain)), service_(std::move(service)), account_(std::move(account)) {}

// Shared by read, write and deleteItem so that all three name the same item.
keychain::ItemQuery KeychainRuntimeSecureCredentialItemStore::baseQuery() const {
  return {.itemClass = keychain::ItemClass::genericPassword,
          .service = service_,
          .account = account_};
}

std::optional<corvel::SecretBytes> KeychainRuntimeSecureCredentialItemStore::read() const {
  keychain::KeychainItem item;
  const keychain::OSStatus status = keychain_->secItemCopyMatching(baseQuery(), item);
  if (status == keychain::errSecItemNotFound) return std::nullopt;
  if (status != keychain::errSecSuccess) {
    throw RuntimeCredentialKeychainError(RuntimeCredentialKeychainError::Kind::readFailed, status);
  }
  if (item.data.size() > kMaximumDataBytes) {
    // Status 0, since the keychain call itself succeeded; only the size is refused.
    throw RuntimeCredentialKeychainError(RuntimeCredentialKeychainError::Kind::readFailed, 0);
  }
  // A member of a local is not moved implicitly, so without std::move this would ask for a copy of
  // the secret.
  return std::move(item.data);
}

void KeychainRuntimeSecureCredentialItemStore::write(std::span<const std::uint8_t> data) const {
  if (data.empty() || data.size() > kMaximumDataBytes) {
    throw RuntimeCredentialKeychainError(RuntimeCredentialKeychainError::Kind::invalidData);
  }
  const keychain::ItemQuery query = baseQuery();
  // Update comes first: an existing item is changed in place, and only errSecItemNotFound leads on
  // to the add.
  const keychain::OSStatus updated = keychain_->secItemUpdate(query, {.data = data});
  if (updated == keychain::errSecSuccess) return;
  if (updated != keychain::errSecItemNotFound) {
    throw RuntimeCredentialKeychainError(RuntimeCredentialKeychainError::Kind::writeFailed,
                                         updated);
  }
  const keychain::OSStatus added = keychain_->secItemAdd(query, {}, data);
  if (added == keychain::errSecSuccess) return;
  if (added == keychain::errSecDuplicateItem) {
    // Another writer added it between the update and the add.
    const keychain::OSStatus again = keychain_->secItemUpdate(query, {.data = data});
    if (again == keychain::errSecSuccess) return;
  }
  throw RuntimeCredentialKeychainError(RuntimeCredentialKeychainError::Kind::writeFailed, added);
}

// Does not throw on a failing status: a missing item and a real failure both come back as values
// that the caller must tell apart.
std::int32_t KeychainRuntimeSecureCredentialItemStore::deleteItem() const {
  return keychain_->secItemDelete(baseQuery());
}

}  // namespace tavrin
