// Byte encodings and digests shared by every record: strict standard base64, lower-case hex,
// SHA-256 and its "sha256:" form, random bytes and UUIDs, UTF-8 validity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> asBytes(std::string_view text);

namespace base64_detail {
inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int valueOf(char c);  // 0-63, or -1 outside the alphabet
}  // namespace base64_detail

/// Appends the standard base64 form (RFC 4648 alphabet, "=" padding, no line breaks) of `data`
/// to `out`, a container of bytes or chars. Secret holders pass a SecretBytes.
template <class Out>
void base64EncodeTo(std::span<const std::uint8_t> data, Out& out) {
  using Char = typename Out::value_type;
  const auto* alphabet = base64_detail::kAlphabet;
  std::size_t index = 0;
  for (; index + 3 <= data.size(); index += 3) {
    std::uint32_t group = (data[index] << 16) | (data[index + 1] << 8) | data[index + 2];
    for (int shift = 18; shift >= 0; shift -= 6) {
      out.push_back(static_cast<Char>(alphabet[(group >> shift) & 0x3F]));
    }
  }
  std::size_t rest = data.size() - index;
  if (rest == 0) return;
  std::uint32_t group = data[index] << 16;
  if (rest == 2) group |= data[index + 1] << 8;
  out.push_back(static_cast<Char>(alphabet[(group >> 18) & 0x3F]));
  out.push_back(static_cast<Char>(alphabet[(group >> 12) & 0x3F]));
  out.push_back(static_cast<Char>(rest == 2 ? alphabet[(group >> 6) & 0x3F] : '='));
  out.push_back(static_cast<Char>('='));
}

/// Decodes canonical standard base64 into `out` (appending): length a multiple of four, only
/// alphabet characters, padding only at the end, and unused bits zero, so that encoding the
/// result gives the text back. Returns false, with `out` possibly partly written, otherwise.
template <class Out>
bool base64DecodeTo(std::string_view text, Out& out) {
  using Byte = typename Out::value_type;
  if (text.size() % 4 != 0) return false;
  for (std::size_t index = 0; index < text.size(); index += 4) {
    bool last = index + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int offset = 0; offset < 4; ++offset) {
      char c = text[index + offset];
      if (c == '=') {
        if (!last || offset < 2) return false;
        ++padding;
        values[offset] = 0;
        continue;
      }
      if (padding > 0) return false;  // data after padding
      values[offset] = base64_detail::valueOf(c);
      if (values[offset] < 0) return false;
    }
    std::uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    if (padding == 2 && (group & 0xFFFF) != 0) return false;  // non-canonical unused bits
    if (padding == 1 && (group & 0xFF) != 0) return false;
    out.push_back(static_cast<Byte>((group >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<Byte>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<Byte>(group & 0xFF));
  }
  return true;
}

std::string base64Encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64Decode(std::string_view text);

/// Lower-case hexadecimal, two digits per byte, first byte first.
std::string hexLower(std::span<const std::uint8_t> data);

using Sha256Hash = std::array<std::uint8_t, 32>;

/// Incremental SHA-256 for inputs made of several parts (tag, separator, payload).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view text);
  Sha256Hash finish();

 private:
  struct State;
  State* state_;
};

Sha256Hash sha256(std::span<const std::uint8_t> data);
Sha256Hash sha256(std::string_view text);

/// "sha256:" followed by the 64 lower-case hexadecimal digits of the hash.
std::string sha256DigestString(const Sha256Hash& hash);
std::string sha256Digest(std::span<const std::uint8_t> data);
std::string sha256Digest(std::string_view text);

/// True for "sha256:" followed by exactly 64 lower-case hexadecimal digits.
bool isSha256DigestString(std::string_view text);

/// Fills `out` from the system's random source; throws CorvelError when it has none.
void randomBytes(std::span<std::uint8_t> out);

enum class LetterCase { upper, lower };

/// A new random (version 4) UUID in its 36-character form, in the letter case asked for.
std::string randomUUID(LetterCase letterCase);

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace corvel
