// Identifier rules shared by the agent's records. Each rule is its own predicate on purpose:
// they differ in small ways that matter (first character, allowed punctuation), so a value
// valid under one is not necessarily valid under another.
#pragma once

#include <string_view>

namespace corvel {

namespace identifier_detail {
constexpr bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace identifier_detail

/// A request identifier or an idempotency key: 1 to 128 ASCII letters, digits, "-" and "_".
constexpr bool isRequestIdentifier(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (char c : value) {
    if (!identifier_detail::isAsciiLetterOrDigit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

namespace RuntimeIdentifierPolicy {

/// The agent's safe identifier, the only form in which an outside identifier may become part of
/// a name, label, path or command argument: 1 to 128 bytes, the first an ASCII letter or digit,
/// every other one an ASCII letter, digit, "_", ".", ":" or "-".
constexpr bool isSafeIdentifier(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  if (!identifier_detail::isAsciiLetterOrDigit(value.front())) return false;
  for (char c : value) {
    if (!identifier_detail::isAsciiLetterOrDigit(c) && c != '_' && c != '.' && c != ':' &&
        c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace RuntimeIdentifierPolicy
}  // namespace corvel
