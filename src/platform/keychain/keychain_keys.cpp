/*
 * Makes P-256 keys, keeps them as key items in a keychain, and answers requests for the public
 * point or a signature. A new key is encoded as DER and handed to KeyMaterialAccess::addKey, while
 * the caller gets a SecKey that holds just the keychain's address and the tag. Reading the point
 * and signing both go through loadKey, which fetches and decodes the material anew on each call,
 * so deleting the item also ends the use of SecKeys already handed out. Outputs are assigned after
 * the last step that can fail, so a failed call leaves them as they were.
 */
#include "platform/keychain/keychain_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "platform/keychain/keychain_internal.h"
#include "shared/foundation/secret_bytes.h"

namespace corvel::keychain {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Accepts an empty tag; secKeyCreateRandomKey and secKeyCopyMatching refuse one before they get
// here.
ItemQuery keyQuery(std::span<const std::uint8_t> applicationTag) {
  return ItemQuery{.itemClass = ItemClass::key,
                   .applicationTag = {applicationTag.begin(), applicationTag.end()}};
}

bool isP256(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  // OpenSSL reports the curve by this name even for a key generated under the alias "P-256", so
  // comparing with the alias would reject the keys made below.
  return std::string_view(group, length) == "prime256v1";
}

// The stored material is the key's DER private-key form, which OpenSSL reads back in full.
OSStatus loadKey(const SecKey& key, Pkey& out) {
  SecretBytes material;
  if (OSStatus status =
          KeyMaterialAccess::copyKey(key.keychain(), keyQuery(key.applicationTag()), material);
      status != errSecSuccess) {
    return status;
  }
  // d2i_PrivateKey advances the pointer it is given, so it gets a separate cursor.
  const unsigned char* cursor = material.data();
  Pkey loaded(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, static_cast<long>(material.size())));
  // A readable key on another curve is refused like damaged material, so code after loadKey can
  // rely on P-256.
  if (!loaded || !isP256(loaded.get())) return errSecDecode;
  out = std::move(loaded);
  return errSecSuccess;
}

}  // namespace

OSStatus secKeyCreateRandomKey(Keychain& keychain, const RandomKeyParameters& parameters,
                               std::optional<SecKey>& out) {
  if (auto injected =
          KeyMaterialAccess::takeInjectedStatus(keychain, KeychainCall::secKeyCreateRandomKey)) {
    return *injected;
  }
  if (parameters.keySizeInBits != 256 || parameters.applicationTag.empty()) return errSecParam;
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return errSecInternalComponent;
  // With a null target i2d_PrivateKey just reports the length; the second call writes into a
  // buffer of that size and advances the cursor.
  const int length = i2d_PrivateKey(key.get(), nullptr);
  if (length <= 0) return errSecInternalComponent;
  SecretBytes material;
  material.resize(static_cast<std::size_t>(length));
  unsigned char* cursor = material.data();
  if (i2d_PrivateKey(key.get(), &cursor) != length) return errSecInternalComponent;
  // The tag is first checked here, so a duplicate is found after a key pair was generated, and
  // that pair is dropped.
  if (OSStatus status = KeyMaterialAccess::addKey(keychain, keyQuery(parameters.applicationTag),
                                                  material.bytes());
      status != errSecSuccess) {
    return status;
  }
  out = SecKey(keychain, parameters.applicationTag);
  return errSecSuccess;
}

OSStatus secKeyCopyMatching(Keychain& keychain, std::span<const std::uint8_t> applicationTag,
                            std::optional<SecKey>& out) {
  if (applicationTag.empty()) return errSecParam;
  // The item serves as proof of presence and is discarded. Nothing here parses the key, so
  // material OpenSSL cannot read is reported later, by loadKey.
  KeychainItem item;
  if (OSStatus status = keychain.secItemCopyMatching(keyQuery(applicationTag), item);
      status != errSecSuccess) {
    return status;
  }
  out = SecKey(keychain, applicationTag);
  return errSecSuccess;
}

OSStatus secKeyCopyPublicKey(const SecKey& key, P256PublicKeyX963& out) {
  if (auto injected = KeyMaterialAccess::takeInjectedStatus(key.keychain(),
                                                            KeychainCall::secKeyCopyPublicKey)) {
    return *injected;
  }
  Pkey loaded;
  if (OSStatus status = loadKey(key, loaded); status != errSecSuccess) return status;
  // The array fits exactly 1 + 32 + 32 = 65 bytes; a compressed point would have 33 and fail the
  // length check.
  P256PublicKeyX963 point{};
  std::size_t length = 0;
  // The encoded public key of an EC key is its uncompressed point unless told otherwise.
  if (EVP_PKEY_get_octet_string_param(loaded.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      point.data(), point.size(), &length) != 1 ||
      length != point.size() || point[0] != 0x04) {
    return errSecDecode;
  }
  out = point;
  return errSecSuccess;
}

OSStatus secKeyCreateSignature(const SecKey& key, SecKeyAlgorithm algorithm,
                               std::span<const std::uint8_t> message,
                               std::vector<std::uint8_t>& signature) {
  if (auto injected = KeyMaterialAccess::takeInjectedStatus(key.keychain(),
                                                            KeychainCall::secKeyCreateSignature)) {
    return *injected;
  }
  if (algorithm != SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256) return errSecParam;
  Pkey loaded;
  if (OSStatus status = loadKey(key, loaded); status != errSecSuccess) return status;
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, loaded.get()) != 1) {
    return errSecInternalComponent;
  }
  // The first EVP_DigestSign call gives an upper bound, 72 bytes for P-256; the second sets the
  // real length, for example 70, and the vector is cut to it.
  std::size_t length = 0;
  if (EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return errSecInternalComponent;
  }
  std::vector<std::uint8_t> made(length);
  if (EVP_DigestSign(context.get(), made.data(), &length, message.data(), message.size()) != 1) {
    return errSecInternalComponent;
  }
  made.resize(length);  // DER length varies with the size of r and s
  signature = std::move(made);
  return errSecSuccess;
}

}  // namespace corvel::keychain
