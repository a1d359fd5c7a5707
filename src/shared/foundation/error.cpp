/*
 * Builds errors whose readable texts come out of a user-info map. One lookup helper serves both
 * the DomainError constructor, which fills the base class texts from the map, and the later string
 * lookups by key. A value of the wrong kind is treated like a missing one, so reading an error
 * received from another program does not throw over a mistyped entry.
 */
#include "shared/foundation/error.h"

#include <utility>

namespace corvel {
namespace {

// Returns a copy, so the result does not depend on the map's lifetime. An empty string is returned
// as present, not as absent.
std::optional<std::string> stringIn(const UserInfo& info, std::string_view key) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return std::nullopt;
}

}  // namespace

CorvelError::CorvelError(std::string message, std::optional<std::string> failureReason,
                         std::optional<std::string> recoverySuggestion)
    : message_(std::move(message)),
      failureReason_(std::move(failureReason)),
      recoverySuggestion_(std::move(recoverySuggestion)) {}

// The base class is initialised before the members, so the three texts are copied out while
// userInfo is still intact; only then is it moved into userInfo_. A missing description gives an
// empty message, while the other two texts stay absent.
DomainError::DomainError(std::string domain, std::int64_t code, UserInfo userInfo)
    : CorvelError(stringIn(userInfo, kLocalizedDescriptionKey).value_or(std::string()),
                  stringIn(userInfo, kLocalizedFailureReasonKey),
                  stringIn(userInfo, kLocalizedRecoverySuggestionKey)),
      domain_(std::move(domain)),
      code_(code),
      userInfo_(std::move(userInfo)) {}

std::optional<std::string> DomainError::stringValue(std::string_view key) const {
  return stringIn(userInfo_, key);
}

std::optional<std::int64_t> DomainError::integerValue(std::string_view key) const {
  auto it = userInfo_.find(key);
  if (it == userInfo_.end()) return std::nullopt;
  // The variant must hold exactly this alternative: a stored bool or numeric string is not
  // converted, and gives an absent result.
  if (const auto* value = std::get_if<std::int64_t>(&it->second)) return *value;
  return std::nullopt;
}

std::optional<bool> DomainError::booleanValue(std::string_view key) const {
  auto it = userInfo_.find(key);
  if (it == userInfo_.end()) return std::nullopt;
  if (const auto* value = std::get_if<bool>(&it->second)) return *value;
  return std::nullopt;
}

namespace CorvelXPCError {

DomainError nsError(std::string message) {
  UserInfo info;
  info.emplace(std::string(kLocalizedDescriptionKey), std::move(message));
  return DomainError(std::string(domain), code, std::move(info));
}

}  // namespace CorvelXPCError
}  // namespace corvel
