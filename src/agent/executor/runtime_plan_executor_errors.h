// The errors the plan executor reports, the annotation that names the operation and stage on any
// error that fails a stage, and the two tests that tell a failure which leaves an operation open
// from one that fails it.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "shared/foundation/error.h"
#include "shared/plan/release_task.h"

namespace tavrin {

/// The executor's own errors, in the agent's domain: a description, the code under
/// "runtime_error_code" and the case's keys; no failure reason or recovery suggestion.
class RuntimePlanExecutorError : public corvel::DomainError {
 public:
  enum class Case {
    integrationBlocked,
    operationFailed,
    activationAcknowledgementPending,
    incompleteDurableEvidence,
    sourceIdentityMismatch,
    sourceValidationFailed,
  };

  static RuntimePlanExecutorError integrationBlocked(std::string operationId,
                                                     std::string adapterMethod);
  static RuntimePlanExecutorError operationFailed(std::string operationId, std::string stage);
  static RuntimePlanExecutorError activationAcknowledgementPending(std::string operationId);
  /// The output validations carry a fixed code ("invalid-build-output") in place of an
  /// operation identifier.
  static RuntimePlanExecutorError incompleteDurableEvidence(std::string operationId);
  static RuntimePlanExecutorError sourceIdentityMismatch();
  static RuntimePlanExecutorError sourceValidationFailed();

  Case errorCase() const { return case_; }
  const std::string& operationId() const { return operationId_; }
  /// The adapter method of integrationBlocked, the stage of operationFailed; empty otherwise.
  const std::string& detail() const { return detail_; }

  bool operator==(const RuntimePlanExecutorError& other) const {
    return case_ == other.case_ && operationId_ == other.operationId_ && detail_ == other.detail_;
  }

 private:
  RuntimePlanExecutorError(Case errorCase, std::string operationId, std::string detail);

  Case case_;
  std::string operationId_;
  std::string detail_;
};

/// The release task of an unpublished candidate did not succeed. Carries the task's result; its
/// user info holds the result's fields, with each output cut to kMaximumReportedOutputBytes so
/// that the error always fits one agent message.
class RuntimeReleaseTaskExecutionError : public corvel::DomainError {
 public:
  enum class Case { failed, timedOut };

  static constexpr std::size_t kMaximumReportedOutputBytes = 65536;

  static RuntimeReleaseTaskExecutionError failed(corvel::RuntimeTaskRunResultV1 result);
  static RuntimeReleaseTaskExecutionError timedOut(corvel::RuntimeTaskRunResultV1 result);

  Case errorCase() const { return case_; }
  const corvel::RuntimeTaskRunResultV1& result() const { return result_; }

  bool operator==(const RuntimeReleaseTaskExecutionError& other) const {
    return case_ == other.case_ && result_ == other.result_;
  }

 private:
  RuntimeReleaseTaskExecutionError(Case errorCase, corvel::RuntimeTaskRunResultV1 result);

  Case case_;
  corvel::RuntimeTaskRunResultV1 result_;
};

/// Bounds of what the annotation copies from the error it annotates: every text value is cut to
/// kMaximumAnnotatedTextBytes (at a character boundary), and values stop being copied once
/// kMaximumAnnotatedUserInfoBytes have been, so the reply of any failed stage fits one 1 MiB
/// agent message whatever the failing adapter put into its error.
inline constexpr std::size_t kMaximumAnnotatedTextBytes = 16384;
inline constexpr std::size_t kMaximumAnnotatedUserInfoBytes = 262144;

/// An agent-domain error that keeps the description, failure reason and (bounded) user info of
/// `error` and adds "operation_id" and "operation_stage". Its code is the "runtime_error_code"
/// of `error` when it carries one, else its own code when it is of the agent's domain, else 1804.
corvel::DomainError annotatedFailure(const std::exception& error, const std::string& operationId,
                                     const std::string& stage);

namespace RuntimeCandidateAvailability {
/// True for a candidate that cannot be reached yet (code 1313, in the agent's domain or under
/// "runtime_error_code"), unless "tavrin_candidate_health_failure_final" is true.
bool isTemporarilyUnavailable(const std::exception& error);
}  // namespace RuntimeCandidateAvailability

namespace RuntimeReleaseTaskExecution {
/// True for code 1315 (task output redaction unavailable), in the agent's domain or under
/// "runtime_error_code".
bool isRedactionFinalizerUnavailable(const std::exception& error);
/// Throws incompleteDurableEvidence("invalid-release-task-result") for a result of another
/// application or with an unbounded task id, then timedOut or failed; returns on success.
void requireSuccess(const corvel::RuntimeTaskRunResultV1& result,
                    const std::string& runtimeApplicationId);
}  // namespace RuntimeReleaseTaskExecution

}  // namespace tavrin
