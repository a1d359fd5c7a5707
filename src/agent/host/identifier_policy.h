// The agent's one rule for identifiers that become part of a Docker name, a label, a path, a
// command argument or a key of a stored document. The predicate is shared with the records that
// carry such identifiers, so the agent and its clients can never disagree on it.
#pragma once

#include <string_view>

#include "shared/agent/identifier_rules.h"

namespace tavrin::RuntimeIdentifierPolicy {

/// Every character a safe identifier may hold (66 of them, all ASCII); the first character must
/// in addition be a letter or a digit. Nothing is folded or trimmed.
inline constexpr std::string_view kAllowedCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.:-";

/// True for 1 to 128 bytes of `kAllowedCharacters` that start with an ASCII letter or digit.
/// Pure; callable from any thread.
using corvel::RuntimeIdentifierPolicy::isSafeIdentifier;

}  // namespace tavrin::RuntimeIdentifierPolicy
