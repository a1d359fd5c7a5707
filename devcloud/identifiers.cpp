/*
 * Checks text byte by byte against fixed grammars and derives slugs. The predicates only answer
 * yes or no, while normalizedSlug and slugFromName return a new string: the first refuses what
 * does not fit, the second replaces it.
 */
#include "devcloud/identifiers.h"

#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace corvel::devcloud {
namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isSlugCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool isIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 128 || !isAlnum(text.front())) return false;
  for (char c : text) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool isChallengeIdentifier(std::string_view text) {
  if (text.size() < 8 || text.size() > 128) return false;
  for (char c : text) {
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool isPrintableAscii(std::string_view text, std::size_t maximum) {
  if (text.empty() || text.size() > maximum) return false;
  for (char c : text) {
    // Bytes from 0x80 up fail either way: where char is signed they are negative, where it is
    // unsigned they exceed 0x7E.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool isDisplayText(std::string_view text, std::size_t maximum) {
  if (text.empty() || text.size() > maximum || !isValidUtf8(text)) return false;
  for (char c : text) {
    // Without the cast, the bytes of a multi-byte character would be negative where char is signed
    // and be refused as control characters.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> normalizedSlug(std::string_view text) {
  std::string slug = lowercased(trimWhiteSpace(text));
  if (slug.size() < 2 || slug.size() > 40) return std::nullopt;
  if (slug.front() == '-' || slug.back() == '-') return std::nullopt;
  if (slug.find("--") != std::string::npos) return std::nullopt;
  for (char c : slug) {
    if (!isSlugCharacter(c)) return std::nullopt;
  }
  return slug;
}

std::string slugFromName(std::string_view name) {
  std::string slug;
  for (char c : lowercased(name)) {
    // A typed "-" takes the branch below like other separators, so runs collapse: "My -- App"
    // gives "my-app".
    if (isSlugCharacter(c) && c != '-') {
      slug.push_back(c);
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
    if (slug.size() >= 32) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // "!!!" leaves nothing and becomes "app"; "X" becomes "app-x".
  if (slug.size() < 2) slug = "app" + (slug.empty() ? std::string() : "-" + slug);
  return slug;
}

bool isCanonicalHostname(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    // A trailing dot leaves an empty last label, so "a." is refused.
    std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!isSlugCharacter(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace corvel::devcloud
