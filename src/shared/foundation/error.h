// The error every user-facing failure of the system is, and the domain shape that carries an
// error between programs (domain, integer code, user info).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvel {

/// A user-info value: the only kinds that cross between programs.
using UserInfoValue = std::variant<std::string, std::int64_t, bool>;
using UserInfo = std::map<std::string, UserInfoValue, std::less<>>;

/// The user-info keys under which a domain error carries its three texts.
inline constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr std::string_view kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr std::string_view kLocalizedRecoverySuggestionKey = "NSLocalizedRecoverySuggestion";

/// Base of every error that reaches a user: a message (a full sentence), and optionally why it
/// happened and what to do next. An empty but present text stays present.
class CorvelError : public std::exception {
 public:
  explicit CorvelError(std::string message, std::optional<std::string> failureReason = std::nullopt,
                       std::optional<std::string> recoverySuggestion = std::nullopt);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& failureReason() const { return failureReason_; }
  const std::optional<std::string>& recoverySuggestion() const { return recoverySuggestion_; }

 private:
  std::string message_;
  std::optional<std::string> failureReason_;
  std::optional<std::string> recoverySuggestion_;
};

/// An error of a named domain with an integer code. Its three texts are read from the user info
/// (the description key is the message), so what crosses a process boundary is exactly the
/// domain, the code and the user info.
class DomainError : public CorvelError {
 public:
  DomainError(std::string domain, std::int64_t code, UserInfo userInfo);

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const UserInfo& userInfo() const { return userInfo_; }

  /// The string value under `key`, absent when missing or not a string.
  std::optional<std::string> stringValue(std::string_view key) const;
  /// The integer value under `key`, absent when missing or not an integer.
  std::optional<std::int64_t> integerValue(std::string_view key) const;
  /// The boolean value under `key`, absent when missing or not a boolean.
  std::optional<bool> booleanValue(std::string_view key) const;

 private:
  std::string domain_;
  std::int64_t code_;
  UserInfo userInfo_;
};

/// Wraps a plain message into an error of the desktop application's own domain.
namespace CorvelXPCError {
inline constexpr std::string_view domain = "com.fennbrook.corvel";
inline constexpr std::int64_t code = 1;
DomainError nsError(std::string message);
}  // namespace CorvelXPCError

}  // namespace corvel
