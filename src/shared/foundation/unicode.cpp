/*
 * Converts between UTF-8 and code points and answers questions about characters through ICU.
 * Trimming and the control check decode the whole text first and then work on code points, so a
 * multi-byte character is never cut in half. Lower-casing goes through UTF-16 instead, the form
 * ICU's string case mapping works on. The functions share no state and can be called in any order.
 */
#include "shared/foundation/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "shared/foundation/encoding.h"

namespace corvel {

std::optional<std::u32string> decodeUtf8(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and the loop never
  // reallocates.
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < length) {
    UChar32 codePoint;
    // Moves index past one whole sequence and yields a negative value for an ill-formed one.
    U8_NEXT(bytes, index, length, codePoint);
    if (codePoint < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(codePoint));
  }
  return out;
}

std::string encodeUtf8(std::u32string_view codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  for (char32_t c : codePoints) {
    std::uint8_t buffer[4];
    std::int32_t length = 0;
    UBool failed = false;
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(c), failed);
    // A value UTF-8 cannot encode, such as the surrogate 0xD800 or anything above 0x10FFFF, sets
    // failed and is left out; the rest is still encoded.
    if (!failed)
      out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
  }
  return out;
}

bool isWhiteSpace(char32_t codePoint) {
  return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

bool isControlOrFormat(char32_t codePoint) {
  auto category = u_charType(static_cast<UChar32>(codePoint));
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

bool holdsControlOrFormat(std::string_view text) {
  auto codePoints = decodeUtf8(text);
  if (!codePoints) return true;
  return std::any_of(codePoints->begin(), codePoints->end(), isControlOrFormat);
}

bool isNumberCharacter(char32_t codePoint) {
  return u_getIntPropertyValue(static_cast<UChar32>(codePoint), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string trimWhiteSpace(std::string_view text) {
  auto codePoints = decodeUtf8(text);
  if (!codePoints) return std::string(text);
  std::size_t begin = 0;
  std::size_t end = codePoints->size();
  while (begin < end && isWhiteSpace((*codePoints)[begin])) ++begin;
  while (end > begin && isWhiteSpace((*codePoints)[end - 1])) --end;
  // For text of white space only, begin has reached end, so the length is 0 and the result is
  // empty.
  return encodeUtf8(std::u32string_view(*codePoints).substr(begin, end - begin));
}

std::string lowercased(std::string_view text) {
  if (!isValidUtf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t utf16Length = 0;
  // With no buffer this call only measures, and ICU reports that as an overflow error.
  u_strFromUTF8(nullptr, 0, &utf16Length, text.data(), static_cast<std::int32_t>(text.size()),
                &status);
  // ICU functions do nothing when status already holds a failure, so it is reset before the real
  // conversion.
  status = U_ZERO_ERROR;
  std::u16string utf16(static_cast<std::size_t>(utf16Length), u'\0');
  u_strFromUTF8(utf16.data(), utf16Length, nullptr, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);

  status = U_ZERO_ERROR;
  // Case mapping can change the number of UTF-16 units, so the result is measured anew instead of
  // reusing utf16Length.
  auto lowerLength = u_strToLower(nullptr, 0, utf16.data(), utf16Length, "", &status);
  status = U_ZERO_ERROR;
  std::u16string lower(static_cast<std::size_t>(lowerLength), u'\0');
  u_strToLower(lower.data(), lowerLength, utf16.data(), utf16Length, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  status = U_ZERO_ERROR;
  std::int32_t utf8Length = 0;
  u_strToUTF8(nullptr, 0, &utf8Length, lower.data(), lowerLength, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(utf8Length), '\0');
  u_strToUTF8(out.data(), utf8Length, nullptr, lower.data(), lowerLength, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace corvel
