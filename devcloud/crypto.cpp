/*
 * Wraps OpenSSL for Ed25519 keys and signatures, P-256 public keys and their signatures, password
 * hashes and random secrets. Functions that make, load or use a private key throw CryptoError when
 * they fail, while the signature checks answer false. An Ed25519 pair keeps raw bytes instead of
 * an OpenSSL handle, and both generate and fromPemFile build it through fromSeed. OpenSSL objects
 * live in owning pointers for the length of one call, so early returns and throws release them.
 */
#include "devcloud/crypto.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace corvel::devcloud {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL queues errors per thread. Emptying the queue here keeps this failure from being mistaken
// for that of a later, unrelated call.
[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw CryptoError(what);
}

// The count is written into each stored hash and read back from there, so changing it affects new
// passwords only.
constexpr int kPasswordIterations = 60000;

// Uses the URL alphabet and drops the padding, so 32 bytes become 43 characters.
std::string base64Url(std::span<const std::uint8_t> data) {
  std::string text = base64Encode(data);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace

Ed25519KeyPair Ed25519KeyPair::generate() {
  std::array<std::uint8_t, 32> seed;
  randomBytes(seed);
  auto pair = fromSeed(seed);
  // Wipes the local copy in a way the compiler may not optimise out. The pair holds its own copy
  // of the seed.
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

Ed25519KeyPair Ed25519KeyPair::fromSeed(std::span<const std::uint8_t> seed) {
  // The length must be checked before the copy below, which writes into a fixed array of the pair.
  // The public key is then derived from the seed, so the two halves cannot disagree.
  if (seed.size() != 32) fail("an Ed25519 private key has 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) fail("OpenSSL refused the Ed25519 private key");
  Ed25519KeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed_.begin());
  std::size_t length = pair.public_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_.data(), &length) != 1 || length != 32) {
    fail("OpenSSL could not derive the Ed25519 public key");
  }
  return pair;
}

Ed25519KeyPair Ed25519KeyPair::fromPemFile(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) fail("cannot open " + path.string());
  PkeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) fail(path.string() + " holds no PEM private key");
  // PEM can hold other kinds of private key, so an RSA or EC key is turned away here with its own
  // message.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    fail(path.string() + " is not an Ed25519 private key");
  }
  std::array<std::uint8_t, 32> seed;
  std::size_t length = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 || length != 32) {
    fail("cannot read the Ed25519 private key of " + path.string());
  }
  auto pair = fromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

Ed25519Signature Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx) fail("OpenSSL could not make an Ed25519 signing context");
  Ed25519Signature signature;
  std::size_t length = signature.size();
  // The digest argument stays null because Ed25519 hashes internally; OpenSSL rejects a digest
  // here and signs the message in a single call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    fail("OpenSSL could not sign with Ed25519");
  }
  return signature;
}

Ed25519Signature Ed25519KeyPair::sign(std::string_view message) const {
  return sign(asBytes(message));
}

// A malformed key and a wrong signature both give false; the caller cannot tell them apart.
bool ed25519Verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                   const Ed25519Signature& signature) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) {
    ERR_clear_error();
    return false;
  }
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::optional<Bytes> p256SpkiFromPem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  std::string_view text = pem;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.starts_with(kBegin) || !text.ends_with(kEnd)) return std::nullopt;
  text = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  std::string base64;
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    base64.push_back(c);
  }
  auto der = base64Decode(base64);
  // The size check comes first so that the prefix comparison does not read past the end of a short
  // input.
  if (!der || der->size() != 91) return std::nullopt;
  if (!std::equal(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end(), der->begin())) {
    return std::nullopt;
  }
  // The point must lie on the curve: let OpenSSL parse the whole key.
  const unsigned char* cursor = der->data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())));
  ERR_clear_error();
  // d2i_PUBKEY moves the cursor past what it has parsed, so a cursor short of the end means
  // trailing bytes, and the key is refused.
  if (!key || cursor != der->data() + der->size()) return std::nullopt;
  return der;
}

std::string p256PemFromSpki(std::span<const std::uint8_t> spki) {
  std::string base64 = base64Encode(spki);
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  // PEM lines hold 64 characters: a 91-byte key is 124 characters of base64 and gives lines of 64
  // and 60. The text ends without a newline, which p256SpkiFromPem accepts.
  for (std::size_t i = 0; i < base64.size(); i += 64) {
    out += base64.substr(i, 64);
    out += '\n';
  }
  out += "-----END PUBLIC KEY-----";
  return out;
}

bool p256Verify(std::span<const std::uint8_t> spki, std::string_view message,
                std::span<const std::uint8_t> derSignature) {
  const unsigned char* cursor = spki.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_PKEY_get_id(key.get()) != EVP_PKEY_EC) {
    ERR_clear_error();
    return false;
  }
  // SHA-256 is applied here, so callers pass the message itself and not its digest.
  bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

// A fresh salt makes two hashes of the same password differ. The four fields are joined by '$',
// which base64 does not contain, so verifyPassword can split on it.
std::string hashPassword(std::string_view password) {
  std::array<std::uint8_t, 16> salt;
  randomBytes(salt);
  std::array<std::uint8_t, 32> hash;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kPasswordIterations, EVP_sha256(),
                        static_cast<int>(hash.size()), hash.data()) != 1) {
    fail("OpenSSL could not hash a password");
  }
  return "pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$" + base64Encode(salt) + "$" +
         base64Encode(hash);
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  // Each call takes the next field off stored, so the order of the calls is the order of the
  // format. Once the text runs out it returns empty fields, which the checks below refuse.
  auto next = [&stored]() {
    auto dollar = stored.find('$');
    std::string_view part = stored.substr(0, dollar);
    stored = dollar == std::string_view::npos ? std::string_view() : stored.substr(dollar + 1);
    return part;
  };
  if (next() != "pbkdf2-sha256") return false;
  int iterations = 0;
  for (char c : next()) {
    // The limit is tested before multiplying: at most 10,000,000 * 10 + 9 = 100,000,009, which
    // fits an int. A further digit is then refused.
    if (c < '0' || c > '9' || iterations > 10'000'000) return false;
    iterations = iterations * 10 + (c - '0');
  }
  auto salt = base64Decode(next());
  auto expected = base64Decode(next());
  if (iterations <= 0 || !salt || !expected || expected->size() != 32) return false;
  std::array<std::uint8_t, 32> hash;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt->data(),
                        static_cast<int>(salt->size()), iterations, EVP_sha256(),
                        static_cast<int>(hash.size()), hash.data()) != 1) {
    fail("OpenSSL could not hash a password");
  }
  // Compares in constant time, so the duration does not show how many bytes matched. It reads 32
  // bytes from both sides, hence the size check above.
  return CRYPTO_memcmp(hash.data(), expected->data(), hash.size()) == 0;
}

std::string randomSecret(std::string_view prefix) {
  std::array<std::uint8_t, 32> bytes;
  randomBytes(bytes);
  return std::string(prefix) + base64Url(bytes);
}

// Unsalted, so that equal secrets give equal hashes and a token can be found by its hash in a
// query. Passwords go through hashPassword instead.
std::string secretHash(std::string_view secret) { return hexLower(sha256(secret)); }

// 12 random bytes become 24 hex digits, so the prefix "cli" gives an identifier of 28 characters.
std::string randomIdentifier(std::string_view prefix) {
  std::array<std::uint8_t, 12> bytes;
  randomBytes(bytes);
  return std::string(prefix) + "-" + hexLower(bytes);
}

}  // namespace corvel::devcloud
