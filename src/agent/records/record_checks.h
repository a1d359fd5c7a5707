// The text rules that the records' validation and the journal's entry points share: which texts
// count as bounded identifiers and texts, and which as digests. All pure.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin {

/// 1 to 256 UTF-8 bytes with no control or format character (Cc, Cf). Text that is not UTF-8
/// fails.
[[nodiscard]] bool isBoundedIdentifier(std::string_view text);

/// 1 to `maximumBytes` UTF-8 bytes with no control or format character.
[[nodiscard]] bool isBoundedText(std::string_view text, std::size_t maximumBytes);

/// "sha256:" and 64 lower-case hexadecimal digits; upper case is refused.
[[nodiscard]] bool isSHA256Digest(std::string_view text);

}  // namespace tavrin
