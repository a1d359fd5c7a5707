// The error of every record check of the shared contracts, and the shared field rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/error.h"

namespace corvel {

/// Names the first invalid field of a record by its JSON path without list indices
/// ("identity.release_id"). No failure reason, no recovery suggestion.
class RuntimePlanValidationError : public CorvelError {
 public:
  explicit RuntimePlanValidationError(std::string field);

  const std::string& field() const { return field_; }
  bool operator==(const RuntimePlanValidationError& other) const { return field_ == other.field_; }

 private:
  std::string field_;
};

/// The field rules that every check of a plan and of the records around it shares. Each throwing
/// rule reports the path its caller passes, so one rule serves many fields. Lengths are UTF-8
/// bytes. Pure functions: safe on any thread.
namespace RuntimePlanV1Validator {

/// The 67 characters an identifier may hold.
inline constexpr std::string_view identifierBytes =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._:-/";

inline constexpr std::size_t maximumIdentifierBytes = 128;
inline constexpr std::size_t maximumDisplayNameBytes = 128;
inline constexpr std::size_t maximumEnvironmentNameBytes = 128;
inline constexpr std::size_t maximumHostnameBytes = 253;
inline constexpr std::size_t maximumHostnameLabelBytes = 63;
inline constexpr std::size_t maximumPinnedImageReferenceBytes = 512;

/// 1-128 bytes, each one of `identifierBytes`.
void identifier(std::string_view value, const std::string& field);

/// 1-128 bytes of UTF-8; no white space or newline at either end; no control or format character.
void displayName(std::string_view value, const std::string& field);

/// 1-128 bytes; an ASCII letter or "_" first, then ASCII letters, digits or "_".
void environmentName(std::string_view value, const std::string& field);

/// "sha256:" and 64 lowercase hexadecimal digits.
void digest(std::string_view value, const std::string& field);

/// Three dot-separated non-empty runs of ASCII digits; leading zeros are fine, no length limit,
/// no sign or suffix.
void exactSemanticVersion(std::string_view value, const std::string& field);

/// 1-253 bytes, lowercase, dot-separated labels of 1-63 letters, digits and "-" that neither
/// begin nor end with "-". A single label is fine; a trailing dot is not.
void hostname(std::string_view value, const std::string& field);

/// The "sha256:" digest of a reference pinned as "<name with a dot>@sha256:<hex>", absent for
/// anything else. Never throws: callers report their own field.
std::optional<std::string> pinnedImageDigest(std::string_view reference);

}  // namespace RuntimePlanV1Validator
}  // namespace corvel
