// The agent's error domain: one closed list of integer codes, and the two builders of errors in
// that domain. Codes are never renumbered or reused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace corvel {

// The numbers are written out because they are what travels in JSON; an entry's position means
// nothing on the wire. A new code also goes into kRuntimeAgentErrorCodes below, at the place that
// keeps the values rising: the lookup reads that list, not this enum, so a code left out of it
// could be encoded but would be refused on decoding. The count of 52 in the test changes with it.
enum class RuntimeAgentErrorCode : std::int64_t {
  incompatibleProtocol = 1001,
  invalidRequest = 1002,
  unauthorizedClient = 1003,
  // The next code is 1101; an integer in such a gap, 1005 for example, is refused on decoding like
  // any other unknown number.
  invalidState = 1004,
  unsupportedHost = 1101,
  runtimePathUnavailable = 1102,
  deviceSessionMissing = 1103,
  deviceAlreadyEnrolled = 1104,
  deviceEnrollmentFailed = 1105,
  deviceSessionRefreshFailed = 1106,
  deviceKeyUnavailable = 1107,
  deviceCredentialStoreFailed = 1108,
  cliAuthorizationUnavailable = 1109,
  cliAuthorizationLocked = 1110,
  cliExecutableInstallFailed = 1111,
  cliExecutableUpgradeRequired = 1112,
  embeddedToolMissing = 1201,
  embeddedToolInvalid = 1202,
  embeddedToolSignatureInvalid = 1203,
  embeddedToolDigestMismatch = 1204,
  runtimeReleaseMissing = 1301,
  runtimeNotImplemented = 1302,
  runtimePlanUnavailable = 1303,
  runtimePlanBlocked = 1304,
  runtimePlanInvalid = 1305,
  runtimeSignatureInvalid = 1306,
  runtimeArtifactMissing = 1307,
  runtimeDownloadFailed = 1308,
  runtimeArtifactSizeMismatch = 1309,
  runtimeArtifactDigestMismatch = 1310,
  runtimeInstallFailed = 1311,
  runtimeLaunchPlanInvalid = 1312,
  runtimeLaunchUnavailable = 1313,
  runtimeUpdateTransportUnavailable = 1314,
  // The next code is 1404, so 1316 to 1403 decode to nothing.
  taskOutputRedactionUnavailable = 1315,
  // The one code semanticError uses, whatever went wrong; such errors are told apart by their
  // semantic_error_code entry, not by this number.
  policyViolation = 1404,
  attestationMissing = 1405,
  attestationInvalid = 1406,
  guestConnectionInvalid = 1407,
  runtimeStatusSubmissionFailed = 1408,
  processLaunchFailed = 1501,
  processTimedOut = 1502,
  processFailed = 1503,
  stateDatabaseFailed = 1601,
  operationCheckpointFailed = 1602,
  reconciliationFailed = 1701,
  buildContextRejected = 1801,
  brokerProtocolViolation = 1802,
  imageRejected = 1803,
  deploymentUnavailable = 1804,
  powerAssertionFailed = 1901,
  // The highest value: 2000 is already outside the list.
  internalFailure = 1999,
};

/// Every code in declaration order; the list is closed.
inline constexpr RuntimeAgentErrorCode kRuntimeAgentErrorCodes[] = {
    RuntimeAgentErrorCode::incompatibleProtocol,
    RuntimeAgentErrorCode::invalidRequest,
    RuntimeAgentErrorCode::unauthorizedClient,
    RuntimeAgentErrorCode::invalidState,
    RuntimeAgentErrorCode::unsupportedHost,
    RuntimeAgentErrorCode::runtimePathUnavailable,
    RuntimeAgentErrorCode::deviceSessionMissing,
    RuntimeAgentErrorCode::deviceAlreadyEnrolled,
    RuntimeAgentErrorCode::deviceEnrollmentFailed,
    RuntimeAgentErrorCode::deviceSessionRefreshFailed,
    RuntimeAgentErrorCode::deviceKeyUnavailable,
    RuntimeAgentErrorCode::deviceCredentialStoreFailed,
    RuntimeAgentErrorCode::cliAuthorizationUnavailable,
    RuntimeAgentErrorCode::cliAuthorizationLocked,
    RuntimeAgentErrorCode::cliExecutableInstallFailed,
    RuntimeAgentErrorCode::cliExecutableUpgradeRequired,
    RuntimeAgentErrorCode::embeddedToolMissing,
    RuntimeAgentErrorCode::embeddedToolInvalid,
    RuntimeAgentErrorCode::embeddedToolSignatureInvalid,
    RuntimeAgentErrorCode::embeddedToolDigestMismatch,
    RuntimeAgentErrorCode::runtimeReleaseMissing,
    RuntimeAgentErrorCode::runtimeNotImplemented,
    RuntimeAgentErrorCode::runtimePlanUnavailable,
    RuntimeAgentErrorCode::runtimePlanBlocked,
    RuntimeAgentErrorCode::runtimePlanInvalid,
    RuntimeAgentErrorCode::runtimeSignatureInvalid,
    RuntimeAgentErrorCode::runtimeArtifactMissing,
    RuntimeAgentErrorCode::runtimeDownloadFailed,
    RuntimeAgentErrorCode::runtimeArtifactSizeMismatch,
    RuntimeAgentErrorCode::runtimeArtifactDigestMismatch,
    RuntimeAgentErrorCode::runtimeInstallFailed,
    RuntimeAgentErrorCode::runtimeLaunchPlanInvalid,
    RuntimeAgentErrorCode::runtimeLaunchUnavailable,
    RuntimeAgentErrorCode::runtimeUpdateTransportUnavailable,
    RuntimeAgentErrorCode::taskOutputRedactionUnavailable,
    RuntimeAgentErrorCode::policyViolation,
    RuntimeAgentErrorCode::attestationMissing,
    RuntimeAgentErrorCode::attestationInvalid,
    RuntimeAgentErrorCode::guestConnectionInvalid,
    RuntimeAgentErrorCode::runtimeStatusSubmissionFailed,
    RuntimeAgentErrorCode::processLaunchFailed,
    RuntimeAgentErrorCode::processTimedOut,
    RuntimeAgentErrorCode::processFailed,
    RuntimeAgentErrorCode::stateDatabaseFailed,
    RuntimeAgentErrorCode::operationCheckpointFailed,
    RuntimeAgentErrorCode::reconciliationFailed,
    RuntimeAgentErrorCode::buildContextRejected,
    RuntimeAgentErrorCode::brokerProtocolViolation,
    RuntimeAgentErrorCode::imageRejected,
    RuntimeAgentErrorCode::deploymentUnavailable,
    RuntimeAgentErrorCode::powerAssertionFailed,
    RuntimeAgentErrorCode::internalFailure,
};

/// The case with this value, absent for any integer that is not a code.
std::optional<RuntimeAgentErrorCode> runtimeAgentErrorCode(std::int64_t value);

// The enum's underlying type is the same std::int64_t, so the cast loses nothing. Being constexpr,
// it can also initialise compile-time constants, as it does in semanticError.
constexpr std::int64_t rawValue(RuntimeAgentErrorCode code) {
  return static_cast<std::int64_t>(code);
}

/// A code travels in records as its bare integer.
void to_json(Json& out, const RuntimeAgentErrorCode& code);
// Throws JsonDecodeError for an integer outside the list and then leaves `code` as it was, since
// the assignment comes after the check.
void from_json(const Json& in, RuntimeAgentErrorCode& code);

namespace RuntimeAgentErrors {

/// The agent's bundle identifier.
inline constexpr std::string_view domain = "com.fennbrook.corvel.runtime-agent";

// Holds the same integer as the error's own code() in both builders: 1002 for invalidRequest, 1404
// for a semantic error.
inline constexpr std::string_view kRuntimeErrorCodeKey = "runtime_error_code";
// Written by semanticError and not by nsError. Holds a text such as app.build.catalog_unavailable,
// which is finer than the shared 1404.
inline constexpr std::string_view kSemanticErrorCodeKey = "semantic_error_code";
// Takes the phase argument unchanged.
inline constexpr std::string_view kSemanticPhaseKey = "semantic_phase";
// A second copy of the phase, so a reader of either key finds the same text, such as "build" under
// both.
inline constexpr std::string_view kOperationStageKey = "operation_stage";
// Not optional: a caller with no step to offer still passes a text, as the test does with "none".
inline constexpr std::string_view kSemanticActionKey = "semantic_action";
// A boolean that is written for false as well, so a semantic error that cannot be retried still
// has this entry.
inline constexpr std::string_view kSemanticRetryableKey = "semantic_retryable";
// Present only when an action message was passed. This entry and the failure reason are the two
// that vary: a semantic error has 7 entries without them and 9 with both.
inline constexpr std::string_view kSemanticActionMessageKey = "semantic_action_message";

/// An ordinary failure: the message, the code under "runtime_error_code", and each of the two
/// optional texts when present (an empty present text is kept).
DomainError nsError(RuntimeAgentErrorCode code, std::string message,
                    std::optional<std::string> failureReason = std::nullopt,
                    std::optional<std::string> recoverySuggestion = std::nullopt);

/// A policy violation (code 1404) with its machine-readable fields; never a recovery suggestion.
DomainError semanticError(std::string code, std::string phase, std::string message,
                          std::optional<std::string> failureReason, std::string action,
                          bool retryable, std::optional<std::string> actionMessage);

/// True when `error` is of the agent's domain.
bool isRuntimeAgentError(const DomainError& error);

}  // namespace RuntimeAgentErrors
}  // namespace corvel
