// The one JSON writer behind every hash of the system. Its bytes must never change: stored
// hashes, labels and signatures depend on them.
#pragma once

#include <string>

#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace corvel {

/// A value that has no canonical form (a non-finite number, text that is not UTF-8, arrays and
/// objects nested deeper than `kMaxJsonDepth`).
class CanonicalJsonError : public CorvelError {
 public:
  using CorvelError::CorvelError;
};

/// Keys sorted by their UTF-8 bytes at every level, no white space, "/" not escaped, UTF-8
/// written as is with only the quote, the backslash and U+0000-U+001F escaped, integral numbers
/// without a fraction. Throws CanonicalJsonError for a value it cannot write.
std::string canonicalJson(const Json& value);

}  // namespace corvel
