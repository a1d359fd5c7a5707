/*
 * Makes one pass from left to right, copying or escaping one unit at a time. Bytes below 0x80 go
 * through the switch; for a higher byte, validSequence tells how many bytes to copy whole. A byte
 * that fails is escaped alone and the scan resumes at the next one, so sound text after a broken
 * sequence survives.
 */
#include "platform/ipc/loggable_text.h"

#include <cstdint>

namespace corvel::ipc {
namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0 (overlong forms,
// surrogates and values above U+10FFFF are invalid).
std::size_t validSequence(std::string_view text) {
  const auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(text[index]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint32_t low = 0, high = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Four leads narrow the second byte: E0 80 to 9F and F0 80 to 8F would be overlong, ED A0 to
    // BF a surrogate, F4 90 to BF above U+10FFFF.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to length bytes without a check.
  if (text.size() < length) return 0;
  for (std::size_t index = 1; index < length; ++index) {
    const std::uint8_t next = byte(index);
    const bool second = index == 1 && length > 2;
    if (second ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return 0;
  }
  return length;
}

}  // namespace

std::string loggableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](std::uint8_t byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  };
  for (std::size_t index = 0; index < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[index]);
    if (byte >= 0x80) {
      const std::size_t length = validSequence(text.substr(index));
      // U+0080-U+009F, the C1 controls, are C2 80 to C2 9F.
      if (length == 0 || (byte == 0xC2 && static_cast<std::uint8_t>(text[index + 1]) < 0xA0)) {
        // Only the lead is consumed: E2 82 41 gives \xe2\x82A, since 82 then fails as a lead
        // itself.
        escape(byte);
        ++index;
        continue;
      }
      out.append(text.substr(index, length));
      index += length;
      continue;
    }
    switch (byte) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          escape(byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++index;
  }
  return out;
}

}  // namespace corvel::ipc
