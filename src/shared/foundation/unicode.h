// The Unicode rules that records need, from ICU: White_Space trimming, the control and format
// categories, number characters and locale-independent lower case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

/// The code points of well-formed UTF-8, absent for anything else.
std::optional<std::u32string> decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view codePoints);

bool isWhiteSpace(char32_t codePoint);
/// General categories Cc (control) and Cf (format).
bool isControlOrFormat(char32_t codePoint);
/// True when `text` holds a Cc or Cf code point. Text that is not UTF-8 has no code points to
/// check, so it counts as holding one.
bool holdsControlOrFormat(std::string_view text);
/// Characters with a Unicode numeric type (ASCII digits, other scripts' digits, fractions...).
bool isNumberCharacter(char32_t codePoint);

/// `text` without White_Space characters at either end; text that is not UTF-8 comes back
/// unchanged.
std::string trimWhiteSpace(std::string_view text);

/// Full, locale-independent lower-case mapping; text that is not UTF-8 comes back unchanged.
std::string lowercased(std::string_view text);

}  // namespace corvel
