#include "shared/database/database_validator.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "shared/foundation/unicode.h"
#include "shared/plan/validation.h"

namespace corvel::RuntimeDatabaseV2Validator {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The full upper-case mappings that turn a non-ASCII character into ASCII letters only (sharp s,
// dotless i, long s, the Latin ligatures). Every reserved text is ASCII, so no other non-ASCII
// character can complete a match; those stay as they are.
constexpr std::pair<char32_t, std::string_view> kAsciiUpperCases[] = {
    {U'\u00DF', "SS"}, {U'\u0131', "I"},   {U'\u017F', "S"},   {U'\uFB00', "FF"}, {U'\uFB01', "FI"},
    {U'\uFB02', "FL"}, {U'\uFB03', "FFI"}, {U'\uFB04', "FFL"}, {U'\uFB05', "ST"}, {U'\uFB06', "ST"},
};

std::optional<std::string_view> asciiUpperCaseOf(char32_t c) {
  for (const auto& [character, upper] : kAsciiUpperCases) {
    if (character == c) return upper;
  }
  return std::nullopt;
}

std::string upperCased(std::string_view name) {
  auto scalars = decodeUtf8(name);
  std::string out;
  if (!scalars) {
    // Not text: only its ASCII letters have an upper case.
    out.assign(name);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  out.reserve(name.size());
  for (char32_t c : *scalars) {
    if (c >= U'a' && c <= U'z') {
      out.push_back(static_cast<char>(c - U'a' + U'A'));
    } else if (auto mapped = asciiUpperCaseOf(c)) {
      out.append(*mapped);
    } else {
      out.append(encodeUtf8(std::u32string_view(&c, 1)));
    }
  }
  return out;
}

}  // namespace

void environmentName(std::string_view name, const std::string& field) {
  if (name.empty() || name.size() > maximumEnvironmentNameBytes) {
    throw RuntimePlanValidationError(field);
  }
  if (!isAsciiLetter(name.front()) && name.front() != '_') throw RuntimePlanValidationError(field);
  for (char c : name.substr(1)) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') throw RuntimePlanValidationError(field);
  }
}

bool isPlatformReservedEnvironmentName(std::string_view name) {
  const std::string upper = upperCased(name);
  const auto startsWith = [&](std::string_view prefix) { return upper.starts_with(prefix); };
  return std::any_of(std::begin(platformReservedEnvironmentNamePrefixes),
                     std::end(platformReservedEnvironmentNamePrefixes), startsWith) ||
         std::find(std::begin(platformReservedEnvironmentNames),
                   std::end(platformReservedEnvironmentNames),
                   upper) != std::end(platformReservedEnvironmentNames);
}

}  // namespace corvel::RuntimeDatabaseV2Validator
