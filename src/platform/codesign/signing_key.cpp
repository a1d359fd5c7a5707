#include "platform/codesign/signing_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "shared/foundation/encoding.h"

namespace corvel::codesign {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, MdContextFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

}  // namespace

SigningKey SigningKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) throw CodeSigningError("Could not make an Ed25519 signing key.");
  return SigningKey(key);
}

SigningKey SigningKey::fromPemFile(const std::filesystem::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) {
    throw CodeSigningError("Could not open the signing key " + path.string() + ".");
  }
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    throw CodeSigningError("The signing key " + path.string() + " is not a PEM private key.");
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    throw CodeSigningError("The signing key " + path.string() + " is not an Ed25519 key.");
  }
  return SigningKey(key.release());
}

SigningKey::SigningKey(SigningKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

Ed25519PublicKey SigningKey::publicKey() const {
  Ed25519PublicKey out{};
  std::size_t length = out.size();
  if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, out.data(), &length) != 1 ||
      length != out.size()) {
    throw CodeSigningError("Could not read the public half of the signing key.");
  }
  return out;
}

Ed25519Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  MdContextPtr context(EVP_MD_CTX_new());
  Ed25519Signature out{};
  std::size_t length = out.size();
  // Ed25519 hashes internally: no digest, one-shot only.
  if (key_ == nullptr || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(context.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    throw CodeSigningError("Could not sign with the signing key.");
  }
  return out;
}

SecretBytes SigningKey::privateKeyPem() const {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || key_ == nullptr ||
      PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw CodeSigningError("Could not write the signing key.");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) throw CodeSigningError("Could not write the signing key.");
  return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                                   static_cast<std::size_t>(length)));
}

bool verifySignature(const Ed25519PublicKey& publicKey, std::span<const std::uint8_t> message,
                     const Ed25519Signature& signature) {
  KeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MdContextPtr context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::string teamIdentifierForSigningKey(const Ed25519PublicKey& publicKey) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  Sha256Hash digest = sha256(std::span<const std::uint8_t>(publicKey));
  std::string out;
  for (std::size_t index = 0; index < 10; ++index) out.push_back(kAlphabet[digest[index] % 36]);
  return out;
}

}  // namespace corvel::codesign
