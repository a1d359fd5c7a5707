#include "shared/foundation/encoding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "shared/foundation/error.h"

namespace corvel {

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

namespace base64_detail {
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace base64_detail

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  base64EncodeTo(data, out);
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  if (!base64DecodeTo(text, out)) return std::nullopt;
  return out;
}

std::string hexLower(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto byte : data) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(new State) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr ||
      EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->context);
    delete state_;
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(state_->context, data.data(), data.size());
  return *this;
}

Sha256& Sha256::update(std::string_view text) { return update(asBytes(text)); }

Sha256Hash Sha256::finish() {
  Sha256Hash hash{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, hash.data(), &length);
  return hash;
}

Sha256Hash sha256(std::span<const std::uint8_t> data) { return Sha256().update(data).finish(); }
Sha256Hash sha256(std::string_view text) { return sha256(asBytes(text)); }

std::string sha256DigestString(const Sha256Hash& hash) { return "sha256:" + hexLower(hash); }
std::string sha256Digest(std::span<const std::uint8_t> data) {
  return sha256DigestString(sha256(data));
}
std::string sha256Digest(std::string_view text) { return sha256Digest(asBytes(text)); }

bool isSha256DigestString(std::string_view text) {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (char c : text.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw CorvelError("Tavrin could not read the system's random source.");
  }
}

std::string randomUUID(LetterCase letterCase) {
  std::array<std::uint8_t, 16> bytes{};
  randomBytes(bytes);
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  const char* digits = letterCase == LetterCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10) out += '-';
    out += digits[bytes[index] >> 4];
    out += digits[bytes[index] & 0xF];
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    auto lead = static_cast<unsigned char>(text[index]);
    std::size_t length;
    std::uint32_t minimum;
    std::uint32_t codePoint;
    if (lead < 0x80) {
      ++index;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
      return false;
    }
    if (index + length > text.size()) return false;
    for (std::size_t offset = 1; offset < length; ++offset) {
      auto next = static_cast<unsigned char>(text[index + offset]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF) return false;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
    index += length;
  }
  return true;
}

}  // namespace corvel
