// What the harnesses share. Each harness feeds one decoder of outside input and lets only that
// decoder's own errors pass: any other exception escapes, and libFuzzer reports it as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) {
  return {data, size};
}

/// Runs `decode`, letting only `Expected` pass.
template <class Expected, class Decode>
void refusedAs(Decode&& decode) {
  try {
    decode();
  } catch (const Expected&) {
    // The decoder's own refusal.
  }
}

}  // namespace tavrin::fuzz
