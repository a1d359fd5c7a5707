/*
 * Holds the text rules that plan types share, each taking a value and the field path to report.
 * The checking functions return nothing on success and throw RuntimePlanValidationError with that
 * path on the first broken rule; pinnedImageDigest instead returns an empty optional. Length
 * limits come first and count bytes, and they also rule out the empty values that later steps
 * could not handle.
 */
#include "shared/plan/validation.h"

#include <utility>

#include "shared/foundation/unicode.h"

namespace corvel {

RuntimePlanValidationError::RuntimePlanValidationError(std::string field)
    : CorvelError("The runtime plan contains an invalid " + field + "."),
      field_(std::move(field)) {}

namespace RuntimePlanV1Validator {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kDigestHexDigits = 64;
constexpr std::string_view kPinnedMarker = "@sha256:";

// Marked noreturn because callers carry on after it without a return, for instance when they
// dereference an optional.
[[noreturn]] void fail(const std::string& field) { throw RuntimePlanValidationError(field); }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

// Admits both letter cases, because hostname() has refused upper case by the time it gets here.
bool isHostnameLabel(std::string_view label) {
  if (label.empty() || label.size() > maximumHostnameLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-') return false;
  }
  return true;
}

bool isDigest(std::string_view value) {
  // 7 prefix characters plus 64 digits, so exactly 71.
  if (value.size() != kDigestPrefix.size() + kDigestHexDigits) return false;
  if (!value.starts_with(kDigestPrefix)) return false;
  for (char c : value.substr(kDigestPrefix.size())) {
    if (!isLowerHexDigit(c)) return false;
  }
  return true;
}

}  // namespace

void identifier(std::string_view value, const std::string& field) {
  if (value.empty() || value.size() > maximumIdentifierBytes) fail(field);
  // Every identifier character is ASCII, so checking bytes checks the scalars: any byte of a
  // multi-byte sequence is outside the set.
  if (value.find_first_not_of(identifierBytes) != std::string_view::npos) fail(field);
}

void displayName(std::string_view value, const std::string& field) {
  if (value.empty() || value.size() > maximumDisplayNameBytes) fail(field);
  auto scalars = decodeUtf8(value);
  if (!scalars) fail(field);
  // The value is not empty, so a successful decoding yields at least one scalar for front() and
  // back(). White space inside the name is not refused by this line.
  if (isWhiteSpace(scalars->front()) || isWhiteSpace(scalars->back())) fail(field);
  for (char32_t scalar : *scalars) {
    if (isControlOrFormat(scalar)) fail(field);
  }
}

void environmentName(std::string_view value, const std::string& field) {
  if (value.empty() || value.size() > maximumEnvironmentNameBytes) fail(field);
  if (!isAsciiLetter(value.front()) && value.front() != '_') fail(field);
  // For a one-character name such as "A" this is an empty view and the loop does nothing.
  for (char c : value.substr(1)) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') fail(field);
  }
}

void digest(std::string_view value, const std::string& field) {
  if (!isDigest(value)) fail(field);
}

void exactSemanticVersion(std::string_view value, const std::string& field) {
  // ASCII digits only: other scripts' digits and numeric symbols are no version a package
  // manager or an image tag understands.
  int pieces = 1;
  // True while the current piece has no digit yet. "1.2.3" ends with three pieces and false;
  // "1..3" fails at the second dot, "1.2." after the loop. Leading zeros are accepted.
  bool pieceEmpty = true;
  for (char c : value) {
    if (c == '.') {
      if (pieceEmpty) fail(field);
      ++pieces;
      pieceEmpty = true;
    } else if (isAsciiDigit(c)) {
      pieceEmpty = false;
    } else {
      fail(field);
    }
  }
  if (pieces != 3 || pieceEmpty) fail(field);
}

void hostname(std::string_view value, const std::string& field) {
  if (value.empty() || value.size() > maximumHostnameBytes) fail(field);
  // The label check would let upper case through, so it is refused here.
  if (lowercased(value) != value) fail(field);
  std::size_t start = 0;
  for (;;) {
    auto dot = value.find('.', start);
    // For "a.b" this takes "a", then "b" up to the end. A trailing dot leaves an empty last label,
    // which is refused.
    auto label = value.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!isHostnameLabel(label)) fail(field);
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

std::optional<std::string> pinnedImageDigest(std::string_view reference) {
  if (reference.size() > maximumPinnedImageReferenceBytes) return std::nullopt;
  if (reference.find_first_of(" \n") != std::string_view::npos) return std::nullopt;
  // Takes the last marker; an earlier one leaves an "@" in the name, which is refused below.
  auto marker = reference.rfind(kPinnedMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  auto name = reference.substr(0, marker);
  if (name.find('.') == std::string_view::npos || name.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  // The marker's "@" is not part of the digest, so the prefix is put back before the 64 digits are
  // checked.
  std::string candidate(kDigestPrefix);
  candidate.append(reference.substr(marker + kPinnedMarker.size()));
  if (!isDigest(candidate)) return std::nullopt;
  return candidate;
}

}  // namespace RuntimePlanV1Validator
}  // namespace corvel
