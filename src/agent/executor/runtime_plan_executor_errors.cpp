/*
 * Builds the errors that plan execution raises, each with a user info map that repeats its numeric
 * code under the runtime error code key, and classifies errors by that code. Executor and release
 * task errors come from named factories, whose private constructors hand a filled map to the
 * DomainError base. annotatedFailure brings an arbitrary exception into the same shape: it copies
 * the values within size bounds, then writes the operation and stage over them. Because code and
 * key agree afterwards, the predicates at the end can still classify an annotated error by its
 * code. No state is kept between calls.
 */
#include "agent/executor/runtime_plan_executor_errors.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "agent/records/record_checks.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

namespace Errors = corvel::RuntimeAgentErrors;
using corvel::RuntimeAgentErrorCode;
using corvel::UserInfo;

constexpr std::string_view kOperationIdKey = "operation_id";
constexpr std::string_view kAdapterMethodKey = "adapter_method";
constexpr std::string_view kCandidateFinalKey = "tavrin_candidate_health_failure_final";

/// At most `limit` bytes of `text`, never cutting a UTF-8 sequence in two.
std::string boundedText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // falls inside a character, so it moves back to that character's lead byte. With limit 4 and
  // "abc" followed by a two-byte character, text[4] is a continuation byte, end becomes 3 and
  // "abc" is returned. The result can therefore be shorter than the limit, and is empty if no lead
  // byte is found.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

UserInfo baseInfo(RuntimeAgentErrorCode code, std::string description) {
  UserInfo info;
  info.emplace(std::string(corvel::kLocalizedDescriptionKey), std::move(description));
  info.emplace(std::string(Errors::kRuntimeErrorCodeKey), corvel::rawValue(code));
  return info;
}

// The description points at a string literal, so a returned copy stays valid for the whole run.
struct ExecutorCaseText {
  RuntimeAgentErrorCode code;
  const char* description;
};

// Single source of code and wording for each case. The constructor reads it for the error's own
// code and executorInfo reads it again for the map, which keeps the two codes equal.
ExecutorCaseText textOf(RuntimePlanExecutorError::Case errorCase) {
  using Case = RuntimePlanExecutorError::Case;
  switch (errorCase) {
    case Case::integrationBlocked:
      return {RuntimeAgentErrorCode::runtimePlanBlocked,
              "The runtime operation is durably blocked on an unavailable integration."};
    case Case::operationFailed:
      return {RuntimeAgentErrorCode::deploymentUnavailable,
              "The runtime operation failed at a durable execution boundary."};
    case Case::activationAcknowledgementPending:
      return {RuntimeAgentErrorCode::reconciliationFailed,
              "Tavrin could not confirm the final activation acknowledgement."};
    case Case::incompleteDurableEvidence:
      return {RuntimeAgentErrorCode::reconciliationFailed,
              "The runtime operation is missing required durable execution evidence."};
    case Case::sourceIdentityMismatch:
      return {RuntimeAgentErrorCode::buildContextRejected,
              "The selected project does not match the runtime plan source identity."};
    case Case::sourceValidationFailed:
      return {RuntimeAgentErrorCode::buildContextRejected,
              "Tavrin could not safely validate the selected project source."};
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new case is left out.
  return {RuntimeAgentErrorCode::internalFailure, "The runtime operation failed."};
}

// Adds to the base entries only the keys that the case has data for; detail means an adapter
// method in one case and a stage in another, so it goes under different keys.
UserInfo executorInfo(RuntimePlanExecutorError::Case errorCase, const std::string& operationId,
                      const std::string& detail) {
  using Case = RuntimePlanExecutorError::Case;
  const ExecutorCaseText text = textOf(errorCase);
  UserInfo info = baseInfo(text.code, text.description);
  switch (errorCase) {
    case Case::integrationBlocked:
      info.emplace(std::string(kOperationIdKey), operationId);
      info.emplace(std::string(kAdapterMethodKey), detail);
      break;
    case Case::operationFailed:
      info.emplace(std::string(kOperationIdKey), operationId);
      info.emplace(std::string(Errors::kOperationStageKey), detail);
      break;
    case Case::activationAcknowledgementPending:
      info.emplace(std::string(kOperationIdKey), operationId);
      // The factory leaves detail empty for this case, so the stage name is fixed here.
      info.emplace(std::string(Errors::kOperationStageKey), "activation_acknowledgement_pending");
      break;
    case Case::incompleteDurableEvidence:
      info.emplace(std::string(kOperationIdKey), operationId);
      break;
    case Case::sourceIdentityMismatch:
    case Case::sourceValidationFailed:
      break;
  }
  return info;
}

// The wording and the code follow errorCase, while the release_task entries are copied from the
// result itself. requireSuccess picks the case from result.timedOut, so there the two agree.
UserInfo releaseTaskInfo(RuntimeReleaseTaskExecutionError::Case errorCase,
                         const corvel::RuntimeTaskRunResultV1& result) {
  const bool timedOut = errorCase == RuntimeReleaseTaskExecutionError::Case::timedOut;
  const std::string exitCode = std::to_string(result.exitCode);
  const std::string description = timedOut
                                      ? "The release task exceeded its timeout."
                                      : "The release task exited with status " + exitCode + ".";
  const std::string reason =
      timedOut ? "The unpublished candidate's at-most-once release task timed out."
               : "The unpublished candidate's at-most-once release task returned exit status " +
                     exitCode + ".";
  const auto code =
      timedOut ? RuntimeAgentErrorCode::processTimedOut : RuntimeAgentErrorCode::processFailed;
  constexpr std::size_t limit = RuntimeReleaseTaskExecutionError::kMaximumReportedOutputBytes;
  UserInfo info = baseInfo(code, description);
  info.emplace(std::string(corvel::kLocalizedFailureReasonKey), reason);
  info.emplace("release_task_id", result.taskId);
  info.emplace("release_task_exit_code", static_cast<std::int64_t>(result.exitCode));
  info.emplace("release_task_stdout", boundedText(result.standardOutput, limit));
  info.emplace("release_task_stderr", boundedText(result.standardError, limit));
  // True when the result was already truncated on arrival or when either stream is cut here. An
  // output of exactly 65536 bytes passes whole; one of 65537 is cut and sets the flag.
  info.emplace("release_task_output_truncated", result.outputWasTruncated ||
                                                    result.standardOutput.size() > limit ||
                                                    result.standardError.size() > limit);
  info.emplace("release_task_timed_out", result.timedOut);
  // The duration is unsigned but user info holds signed integers, so it is capped at the int64
  // maximum first; a larger value would otherwise turn negative in the cast.
  info.emplace("release_task_duration_ms",
               static_cast<std::int64_t>(std::min<std::uint64_t>(
                   result.durationMilliseconds,
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  return info;
}

/// Whether `error` is of the agent's domain and carries `code` as its code or its
/// "runtime_error_code".
bool carriesAgentCode(const std::exception& error, RuntimeAgentErrorCode code) {
  // The pointer form of the cast yields null for other exception types instead of throwing, so any
  // std::exception may be passed in.
  const auto* domainError = dynamic_cast<const corvel::DomainError*>(&error);
  if (domainError == nullptr || !Errors::isRuntimeAgentError(*domainError)) return false;
  const std::int64_t raw = corvel::rawValue(code);
  return domainError->code() == raw ||
         domainError->integerValue(Errors::kRuntimeErrorCodeKey) == raw;
}

// Size estimate for the annotation's copy budget: text counts its bytes, any other kind of value a
// flat 8.
std::size_t sizeOf(const corvel::UserInfoValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return text->size();
  return sizeof(std::int64_t);
}

}  // namespace

// The base is initialised before the members, so executorInfo reads operationId and detail while
// they are still intact; the moves come afterwards.
RuntimePlanExecutorError::RuntimePlanExecutorError(Case errorCase, std::string operationId,
                                                   std::string detail)
    : corvel::DomainError(std::string(Errors::domain), corvel::rawValue(textOf(errorCase).code),
                          executorInfo(errorCase, operationId, detail)),
      case_(errorCase),
      operationId_(std::move(operationId)),
      detail_(std::move(detail)) {}

RuntimePlanExecutorError RuntimePlanExecutorError::integrationBlocked(std::string operationId,
                                                                      std::string adapterMethod) {
  return RuntimePlanExecutorError(Case::integrationBlocked, std::move(operationId),
                                  std::move(adapterMethod));
}

RuntimePlanExecutorError RuntimePlanExecutorError::operationFailed(std::string operationId,
                                                                   std::string stage) {
  return RuntimePlanExecutorError(Case::operationFailed, std::move(operationId), std::move(stage));
}

RuntimePlanExecutorError RuntimePlanExecutorError::activationAcknowledgementPending(
    std::string operationId) {
  return RuntimePlanExecutorError(Case::activationAcknowledgementPending, std::move(operationId),
                                  {});
}

RuntimePlanExecutorError RuntimePlanExecutorError::incompleteDurableEvidence(
    std::string operationId) {
  return RuntimePlanExecutorError(Case::incompleteDurableEvidence, std::move(operationId), {});
}

RuntimePlanExecutorError RuntimePlanExecutorError::sourceIdentityMismatch() {
  return RuntimePlanExecutorError(Case::sourceIdentityMismatch, {}, {});
}

RuntimePlanExecutorError RuntimePlanExecutorError::sourceValidationFailed() {
  return RuntimePlanExecutorError(Case::sourceValidationFailed, {}, {});
}

// The code is chosen here and again in releaseTaskInfo by the same test on errorCase; change both
// together. As above, the result is read for the base before it is moved into the member.
RuntimeReleaseTaskExecutionError::RuntimeReleaseTaskExecutionError(
    Case errorCase, corvel::RuntimeTaskRunResultV1 result)
    : corvel::DomainError(
          std::string(Errors::domain),
          corvel::rawValue(errorCase == Case::timedOut ? RuntimeAgentErrorCode::processTimedOut
                                                       : RuntimeAgentErrorCode::processFailed),
          releaseTaskInfo(errorCase, result)),
      case_(errorCase),
      result_(std::move(result)) {}

RuntimeReleaseTaskExecutionError RuntimeReleaseTaskExecutionError::failed(
    corvel::RuntimeTaskRunResultV1 result) {
  return RuntimeReleaseTaskExecutionError(Case::failed, std::move(result));
}

RuntimeReleaseTaskExecutionError RuntimeReleaseTaskExecutionError::timedOut(
    corvel::RuntimeTaskRunResultV1 result) {
  return RuntimeReleaseTaskExecutionError(Case::timedOut, std::move(result));
}

corvel::DomainError annotatedFailure(const std::exception& error, const std::string& operationId,
                                     const std::string& stage) {
  const auto* domainError = dynamic_cast<const corvel::DomainError*>(&error);
  const auto* corvelError = dynamic_cast<const corvel::CorvelError*>(&error);

  UserInfo info;
  std::size_t copied = 0;
  if (domainError != nullptr) {
    for (const auto& [key, value] : domainError->userInfo()) {
      // Works on a copy, since the original error must stay unchanged. The text is cut before it
      // is measured, so a long value is charged only for what is kept.
      corvel::UserInfoValue bounded = value;
      if (auto* text = std::get_if<std::string>(&bounded)) {
        *text = boundedText(*text, kMaximumAnnotatedTextBytes);
      }
      const std::size_t size = key.size() + sizeOf(bounded);
      // An entry that does not fit is skipped whole, and the loop goes on so that smaller ones
      // still get in. With 262000 bytes copied, an entry of 300 would exceed 262144 and is left
      // out, while a following one of 28 is kept.
      if (copied + size > kMaximumAnnotatedUserInfoBytes) continue;
      copied += size;
      info.insert_or_assign(key, std::move(bounded));
    }
  }
  const std::string description =
      corvelError != nullptr ? corvelError->message() : std::string(error.what());
  // The entries from here on are written after the loop and outside its budget. They replace
  // copied values of the same key, so they are present even if the loop skipped them.
  info.insert_or_assign(std::string(corvel::kLocalizedDescriptionKey),
                        boundedText(description, kMaximumAnnotatedTextBytes));
  if (corvelError != nullptr && corvelError->failureReason()) {
    info.insert_or_assign(std::string(corvel::kLocalizedFailureReasonKey),
                          boundedText(*corvelError->failureReason(), kMaximumAnnotatedTextBytes));
  }
  // Overwrites an operation and stage already carried by the error: when it is annotated twice,
  // the last call wins.
  info.insert_or_assign(std::string(kOperationIdKey), operationId);
  info.insert_or_assign(std::string(Errors::kOperationStageKey), stage);

  std::int64_t code = corvel::rawValue(RuntimeAgentErrorCode::deploymentUnavailable);
  if (domainError != nullptr) {
    // Read from the original error, not from the copied map, so the code survives even when the
    // budget left its key out. An error of another domain that carries 1315 under this key becomes
    // an agent error with code 1315.
    if (auto carried = domainError->integerValue(Errors::kRuntimeErrorCodeKey)) {
      code = *carried;
    } else if (Errors::isRuntimeAgentError(*domainError)) {
      code = domainError->code();
    }
  }
  info.insert_or_assign(std::string(Errors::kRuntimeErrorCodeKey), code);
  return corvel::DomainError(std::string(Errors::domain), code, std::move(info));
}

namespace RuntimeCandidateAvailability {

bool isTemporarilyUnavailable(const std::exception& error) {
  if (const auto* domainError = dynamic_cast<const corvel::DomainError*>(&error)) {
    // Tested before the code because a final health failure overrides it: the error may carry the
    // launch-unavailable code and still must not count as temporary.
    if (domainError->booleanValue(kCandidateFinalKey) == true) return false;
  }
  return carriesAgentCode(error, RuntimeAgentErrorCode::runtimeLaunchUnavailable);
}

}  // namespace RuntimeCandidateAvailability

namespace RuntimeReleaseTaskExecution {

bool isRedactionFinalizerUnavailable(const std::exception& error) {
  return carriesAgentCode(error, RuntimeAgentErrorCode::taskOutputRedactionUnavailable);
}

void requireSuccess(const corvel::RuntimeTaskRunResultV1& result,
                    const std::string& runtimeApplicationId) {
  // Checked before the outcome, so a result that belongs to another application is never reported
  // as this task's failure.
  if (result.runtimeApplicationId != runtimeApplicationId || !isBoundedIdentifier(result.taskId)) {
    throw RuntimePlanExecutorError::incompleteDurableEvidence("invalid-release-task-result");
  }
  // The timeout goes first: a result with timedOut set and exit code 1 is reported as timed out,
  // and one with exit code 0 still does not pass as success.
  if (result.timedOut) throw RuntimeReleaseTaskExecutionError::timedOut(result);
  if (result.exitCode != 0) throw RuntimeReleaseTaskExecutionError::failed(result);
}

}  // namespace RuntimeReleaseTaskExecution
}  // namespace tavrin
