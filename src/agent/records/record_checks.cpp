/*
 * Decides by byte length, content and prefix whether a text counts as a bounded text, an
 * identifier or a digest.
 */
#include "agent/records/record_checks.h"

#include <algorithm>

#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool isBoundedText(std::string_view text, std::size_t maximumBytes) {
  // holdsControlOrFormat also refuses text that is not UTF-8.
  return !text.empty() && text.size() <= maximumBytes && !corvel::holdsControlOrFormat(text);
}

bool isBoundedIdentifier(std::string_view text) { return isBoundedText(text, 256); }

bool isSHA256Digest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  // The exact length, 7 + 64 = 71 bytes, is tested first, so the digit scan below covers exactly
  // 64 characters.
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  return std::all_of(text.begin() + kPrefix.size(), text.end(), isLowerHexDigit);
}

}  // namespace tavrin
