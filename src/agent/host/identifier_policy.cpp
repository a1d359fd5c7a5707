#include "agent/host/identifier_policy.h"

namespace tavrin::RuntimeIdentifierPolicy {
namespace {

// The published character set and the shared predicate must never drift apart: check every
// byte value in the first position and after a letter, at compile time.
constexpr bool characterSetMatchesRule() {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool allowed = kAllowedCharacters.find(c) != std::string_view::npos;
    const bool letterOrDigit = corvel::identifier_detail::isAsciiLetterOrDigit(c);
    const char alone[1] = {c};
    const char afterLetter[2] = {'a', c};
    if (isSafeIdentifier(std::string_view(alone, 1)) != letterOrDigit) return false;
    if (isSafeIdentifier(std::string_view(afterLetter, 2)) != allowed) return false;
  }
  return true;
}

static_assert(kAllowedCharacters.size() == 66);
static_assert(characterSetMatchesRule());

}  // namespace
}  // namespace tavrin::RuntimeIdentifierPolicy
