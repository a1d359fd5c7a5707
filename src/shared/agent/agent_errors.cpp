/*
 * Maps integers to the closed set of agent error codes and builds the DomainError values that
 * carry them. JSON decoding goes through the same lookup that other callers use, so an integer
 * outside the list fails there. Both builders fill a UserInfo through one helper and hand it to
 * DomainError, with the number stored both as the error's code and as an entry. No state is kept
 * between calls.
 */
#include "shared/agent/agent_errors.h"

#include <utility>

namespace corvel {

// Scans the list, so a code is known only if it stands in kRuntimeAgentErrorCodes: 1502 gives
// processTimedOut, 1401 gives nothing.
std::optional<RuntimeAgentErrorCode> runtimeAgentErrorCode(std::int64_t value) {
  for (auto code : kRuntimeAgentErrorCodes) {
    if (rawValue(code) == value) return code;
  }
  return std::nullopt;
}

void to_json(Json& out, const RuntimeAgentErrorCode& code) { out = rawValue(code); }

void from_json(const Json& in, RuntimeAgentErrorCode& code) {
  auto decoded = runtimeAgentErrorCode(decodeJson<std::int64_t>(in));
  // The list is closed: a number from a newer or corrupt peer has no fallback case.
  if (!decoded) throw JsonDecodeError(std::string(), "not a runtime agent error code");
  code = *decoded;
}

namespace RuntimeAgentErrors {
namespace {

// A repeated key replaces the earlier value.
void put(UserInfo& info, std::string_view key, UserInfoValue value) {
  info.insert_or_assign(std::string(key), std::move(value));
}

}  // namespace

DomainError nsError(RuntimeAgentErrorCode code, std::string message,
                    std::optional<std::string> failureReason,
                    std::optional<std::string> recoverySuggestion) {
  UserInfo info;
  put(info, kLocalizedDescriptionKey, std::move(message));
  put(info, kRuntimeErrorCodeKey, rawValue(code));
  if (failureReason) put(info, kLocalizedFailureReasonKey, std::move(*failureReason));
  if (recoverySuggestion) {
    put(info, kLocalizedRecoverySuggestionKey, std::move(*recoverySuggestion));
  }
  return DomainError(std::string(domain), rawValue(code), std::move(info));
}

DomainError semanticError(std::string code, std::string phase, std::string message,
                          std::optional<std::string> failureReason, std::string action,
                          bool retryable, std::optional<std::string> actionMessage) {
  constexpr auto policyViolation = rawValue(RuntimeAgentErrorCode::policyViolation);
  UserInfo info;
  put(info, kLocalizedDescriptionKey, std::move(message));
  put(info, kRuntimeErrorCodeKey, policyViolation);
  put(info, kSemanticErrorCodeKey, std::move(code));
  // Copied here because the same text is moved out below; moving it first would leave the other
  // entry with a moved-from string.
  put(info, kSemanticPhaseKey, phase);
  put(info, kSemanticActionKey, std::move(action));
  put(info, kSemanticRetryableKey, retryable);
  put(info, kOperationStageKey, std::move(phase));
  if (failureReason) put(info, kLocalizedFailureReasonKey, std::move(*failureReason));
  if (actionMessage) put(info, kSemanticActionMessageKey, std::move(*actionMessage));
  return DomainError(std::string(domain), policyViolation, std::move(info));
}

bool isRuntimeAgentError(const DomainError& error) { return error.domain() == domain; }

}  // namespace RuntimeAgentErrors
}  // namespace corvel
