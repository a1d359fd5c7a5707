// Publication link and unlink, backup creation, and backup restore with its compensation.
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "agent/executor/runtime_plan_activation_error.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/runtime_plan_executor_internal.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;

// Compensation has its own three checkpoints, and isCompensationCheckpoint must recognise each of
// them. Started and required mean that the undo still has to run, from its first step; compensated
// means that only the final outcome is left to record. With one of them in the journal,
// executeBackupRestore hands over to resumeBackupRestoreCompensation instead of moving the restore
// forward.
constexpr std::string_view kCompensationStarted = "backup_restore_compensation_started";
constexpr std::string_view kCompensated = "backup_restore_compensated";
constexpr std::string_view kCompensationRequired = "backup_restore_compensation_required";

/// `otherwise`, unless the operation is cancel_requested: the journal never moves it out.
RuntimeOperationStateV1 keepingCancellation(const corvel::RuntimeOperationStatusV1& status,
                                            RuntimeOperationStateV1 otherwise) {
  return status.state == RuntimeOperationStateV1::cancelRequested
             ? RuntimeOperationStateV1::cancelRequested
             : otherwise;
}

bool isCompensationCheckpoint(std::string_view checkpoint) {
  return checkpoint == kCompensationStarted || checkpoint == kCompensationRequired ||
         checkpoint == kCompensated;
}

}  // namespace

// Decides how executePublication settles an ordinary error: true leaves the operation blocked, so
// it can run again, and false ends it as failed. An error of neither known type counts as final.
bool RuntimePlanExecutor::isRetryablePublicationFailure(const std::exception& error) {
  if (const auto* domainError = dynamic_cast<const corvel::DomainError*>(&error)) {
    if (domainError->domain() == kURLLoadingErrorDomain) return true;
  }
  const auto* activation = dynamic_cast<const RuntimePlanActivationAdapterError*>(&error);
  if (activation == nullptr) return false;
  using Case = RuntimePlanActivationAdapterError::Case;
  switch (activation->errorCase()) {
    case Case::controlPlaneHTTPStatus: {
      // A missing status becomes 0, which matches none of the tests and so counts as final. For
      // example, 429 and 503 are retryable, while 404 and 409 are not.
      const int status = activation->httpStatus().value_or(0);
      return status == 401 || status == 403 || status == 408 || status == 429 ||
             (status >= 500 && status <= 599);
    }
    // With an unknown outcome the gateway may already have applied the change, so a recorded
    // failure would claim more than is known.
    case Case::gatewayMutationOutcomeUnknown:
    case Case::deviceSessionMissing:
    case Case::deviceSessionExpired:
    case Case::invalidControlPlaneResponse:
      return true;
    default:
      return false;
  }
}

// Performs the link or the unlink, depending on which alternative the request holds. The journal
// is written before the gateway call and again after it, so a crash in between leaves
// publication_cas_started and never a success that was not confirmed.
RuntimePlanExecutor::Status RuntimePlanExecutor::executePublication(
    const std::string& operationId, const RuntimePublicationExecutionRequest& request) {
  bool inFlight;
  {
    // The lock covers only the lookup. It is released before the journal and gateway work, which
    // would otherwise hold up other users of mutex_.
    std::lock_guard lock(mutex_);
    inFlight = inFlightOperations_.contains(operationId);
  }
  corvel::RuntimeOperationStatusRequestV1{.operationId = operationId}.validate();
  if (inFlight) return currentStatus(operationId);  // the call under way finishes it
  try {
    const Status status = currentStatus(operationId);
    // A finished publication is returned as recorded, without a second gateway call.
    if (corvel::isTerminal(status.state)) return status;
    // Side effects are flagged before the gateway is called, because after a crash the journal
    // could not tell whether the call went through. A pending cancellation does not stop the
    // publication here; it only keeps its state.
    const Status started =
        journal_.checkpoint(operationId, "publication_cas_started",
                            keepingCancellation(status, RuntimeOperationStateV1::running), {},
                            /*dockerSideEffectsApplied=*/true);
    sideEffect(operationId, [&] {
      if (const auto* link = std::get_if<corvel::RuntimePublicationLinkRequestV1>(&request)) {
        gatewayAdapter_.linkPublication(started, *link);
      } else {
        gatewayAdapter_.unlinkPublication(
            started, std::get<corvel::RuntimePublicationUnlinkRequestV1>(request));
      }
    });
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::succeeded,
                                    "publication_cas_applied", std::nullopt);
  } catch (const RuntimePlanIntegrationUnavailable& unavailable) {
    // Read again because a cancellation may have arrived during the gateway call, and
    // keepingCancellation needs the present state to preserve it.
    const Status status = currentStatus(operationId);
    return journal_.checkpoint(
        operationId, "integration_blocked." + safeAdapterMethod(unavailable.adapterMethod()),
        keepingCancellation(status, RuntimeOperationStateV1::blocked), {},
        /*dockerSideEffectsApplied=*/false);
  } catch (const std::exception& error) {
    const Status status = currentStatus(operationId);
    // An operation that already reached a final state keeps it, whatever error came afterwards.
    if (corvel::isTerminal(status.state)) return status;
    if (isRetryablePublicationFailure(error)) {
      // Blocked is not a final outcome, so the publication stays open for another run. The side
      // effects flag stays true because the gateway may have acted before the error.
      return journal_.checkpoint(operationId, "publication_cas_retryable",
                                 keepingCancellation(status, RuntimeOperationStateV1::blocked), {},
                                 /*dockerSideEffectsApplied=*/true);
    }
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::failed,
                                    "failed.publication_cas", "publication_cas_failed");
  }
}

// Runs both backup kinds: a restore goes on to executeBackupRestore, and a creation is carried out
// here. An operation of another kind is refused before any journal write or adapter call.
RuntimePlanExecutor::Status RuntimePlanExecutor::executeBackup(const std::string& operationId) {
  const RuntimeBackupExecutionRecord execution = journal_.backupExecutionRecord(operationId);
  const Status& operation = execution.operation;
  if (operation.kind != RuntimeOperationKindV1::createBackup &&
      operation.kind != RuntimeOperationKindV1::restoreBackup) {
    throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
  }
  if (corvel::isTerminal(operation.state)) return operation;
  if (operation.kind == RuntimeOperationKindV1::restoreBackup) {
    return executeBackupRestore(execution);
  }
  try {
    // Called inside the try so that a cancellation raised here reaches the
    // CancellationAtSafeBoundary handler below, before the datastore has been asked for anything.
    finishCancellationIfRequested(operation);
    const Status started = progress(operationId, "backup_create_started");
    sideEffect(operationId, [&] {
      // The kind is checked again on the status that progress returned, since the adapter receives
      // that object and not the record read earlier.
      if (started.kind != RuntimeOperationKindV1::createBackup) {
        throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
      }
      datastoreAdapter_.createBackup(started, execution.datastoreId, execution.backupId);
    });
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::succeeded,
                                    "backup_created", std::nullopt);
  } catch (const RuntimePlanIntegrationUnavailable& unavailable) {
    // A requested cancellation takes precedence over blocking; otherwise the operation would wait
    // for an integration that it no longer needs.
    if (currentStatus(operationId).cancellationRequested) return finishCancelled(operationId);
    return block(operationId, unavailable.adapterMethod());
  } catch (const CancellationAtSafeBoundary&) {
    return finishCancelled(operationId);
  } catch (const std::exception&) {
    const Status status = currentStatus(operationId);
    if (corvel::isTerminal(status.state)) return status;
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::failed,
                                    "failed.backup_create", "backup_create_failed");
  }
}

// Turns a checkpoint into the number of restore steps known to be complete: 1 for the quiesce, 2
// for the datastore switch, 3 for the reattach. A started checkpoint counts only the steps before
// it, so an interrupted step runs again. For example, backup_restore_runtime_reattach_started
// gives 2: the quiesce is skipped and the reattach is repeated.
int RuntimePlanExecutor::backupRestoreProgress(std::string_view checkpoint) {
  if (checkpoint == "backup_restore_runtime_quiesced" ||
      checkpoint == "backup_restore_datastore_switch_started") {
    return 1;
  }
  if (checkpoint == "backup_restore_datastore_switched" ||
      checkpoint == "backup_restore_runtime_reattach_started") {
    return 2;
  }
  if (checkpoint == "backup_restore_runtime_reattached" ||
      checkpoint == "backup_restore_runtime_start_started" ||
      checkpoint == "backup_restore_runtime_healthy") {
    return 3;
  }
  // Staging checkpoints, backup_restore_runtime_quiesce_started and unrecognised names end here,
  // which makes a rerun begin with the quiesce.
  return 0;
}

bool RuntimePlanExecutor::backupRestoreRequiresCompensation(std::string_view checkpoint) {
  // The quiesce_started checkpoint has to be named separately: its progress is 0, yet the active
  // runtime may already be partly stopped. By contrast, backup_restore_target_staged gives false,
  // since only a copy has been prepared by then.
  return checkpoint == "backup_restore_runtime_quiesce_started" ||
         backupRestoreProgress(checkpoint) > 0 || isCompensationCheckpoint(checkpoint);
}

// Restores in the order stage, quiesce, switch, reattach, start, with a checkpoint around each
// step so that a later run can continue from the journal. Failures inside the try go to
// settleBackupRestoreFailure, which decides whether the active release must be put back first.
RuntimePlanExecutor::Status RuntimePlanExecutor::executeBackupRestore(
    const RuntimeBackupExecutionRecord& entry) {
  const std::string operationId = entry.operation.operationId;
  // Declared outside the try because the handlers pass it on: without a target, the failure path
  // can neither compensate nor discard the staged copy.
  std::optional<RuntimeDatastoreGenerationSwitchTarget> target =
      journal_.datastoreGenerationSwitchTarget(operationId);
  try {
    // The record is read afresh, so the decisions below rest on the journal and not on the
    // caller's earlier copy.
    RuntimeBackupExecutionRecord execution = journal_.backupExecutionRecord(operationId);
    if (corvel::isTerminal(execution.operation.state)) return execution.operation;
    if (isCompensationCheckpoint(execution.operation.checkpoint)) {
      // Compensation needs the target to know which generation to revert, so a compensation
      // checkpoint without one cannot be resumed.
      if (!target) throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
      return resumeBackupRestoreCompensation(execution, *target);
    }
    finishCancellationIfRequested(execution.operation);
    // A recorded target means that an earlier run completed the staging, and that copy is used
    // again instead of making a second one.
    if (!target) {
      const Status staging = progress(operationId, "backup_restore_stage_started");
      RuntimeDatastoreGenerationSwitchTarget staged = sideEffect(operationId, [&] {
        return datastoreAdapter_.restoreBackupGeneration(staging, execution.datastoreId,
                                                         execution.backupId);
      });
      validate(staged, execution);
      // Recorded only after validation and before the active runtime is touched, so any later step
      // can be resumed or reverted with the same target.
      journal_.recordDatastoreGenerationSwitchTarget(operationId, "backup_restore_target_staged",
                                                     staged);
      target = std::move(staged);
      // Reloaded because the staging moved the checkpoint and a cancellation may have come in
      // meanwhile; the check and the progress lookup below need both.
      execution = journal_.backupExecutionRecord(operationId);
    }
    // Also covers a target loaded from the journal, which has not been validated in this run.
    validate(*target, execution);
    // On a first run nothing has been stopped yet, so a cancellation here costs only the staged
    // copy. On a rerun that had already switched the datastore, the failure path compensates
    // before it records the cancellation.
    finishCancellationIfRequested(execution.operation);

    const RuntimeReleaseExecutionRecord& activeRelease = execution.activeRelease;
    const int done = backupRestoreProgress(execution.operation.checkpoint);
    RuntimePlanDatastoreOutput output;
    if (done < 2) {
      if (done < 1) {
        const Status quiescing = progress(operationId, "backup_restore_runtime_quiesce_started");
        sideEffect(operationId, [&] {
          runtimeAdapter_.quiesceActiveRuntimeForDatastoreRestore(quiescing, activeRelease,
                                                                  *target);
        });
        progress(operationId, "backup_restore_runtime_quiesced");
      }
      const Status switching = progress(operationId, "backup_restore_datastore_switch_started");
      output = sideEffect(operationId, [&] {
        return datastoreAdapter_.commitRestoreGeneration(switching, *target);
      });
      // After the switch the output must name the target's provider; the revert in
      // compensateBackupRestore checks against the formerly active one instead.
      validate(output, *target, target->targetProviderId);
      progress(operationId, "backup_restore_datastore_switched");
    } else {
      // The switch is already recorded, but its output is not kept in a local from the earlier
      // run, and the reattach and start steps need it. The commit is therefore called again to
      // obtain it, without writing a checkpoint that would move the recorded progress back.
      output = sideEffect(operationId, [&] {
        return datastoreAdapter_.commitRestoreGeneration(execution.operation, *target);
      });
      validate(output, *target, target->targetProviderId);
    }
    if (done < 3) {
      const Status reattaching = progress(operationId, "backup_restore_runtime_reattach_started");
      sideEffect(operationId, [&] {
        runtimeAdapter_.reattachActiveRuntimeForDatastoreRestore(reattaching, activeRelease,
                                                                 *target, output);
      });
      progress(operationId, "backup_restore_runtime_reattached");
    }
    // The start has no skip condition: even a run resumed at backup_restore_runtime_healthy, where
    // done is 3, starts the runtime again before recording success.
    const Status starting = progress(operationId, "backup_restore_runtime_start_started");
    sideEffect(operationId, [&] {
      runtimeAdapter_.startActiveRuntimeAfterDatastoreRestore(starting, activeRelease, *target,
                                                              output);
    });
    progress(operationId, "backup_restore_runtime_healthy");
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::succeeded,
                                    "backup_restored", std::nullopt);
  } catch (const CancellationAtSafeBoundary&) {
    // Passing the exception as a pointer keeps its type, so settleBackupRestoreFailure can rethrow
    // it and tell a cancellation from other failures.
    return settleBackupRestoreFailure(std::current_exception(), operationId, target);
  } catch (const std::exception&) {
    return settleBackupRestoreFailure(std::current_exception(), operationId, target);
  }
}

// Puts the active release back if necessary, then records the outcome that fits the original
// failure, and finally drops a staged copy that is no longer needed.
RuntimePlanExecutor::Status RuntimePlanExecutor::settleBackupRestoreFailure(
    std::exception_ptr failure, const std::string& operationId,
    const std::optional<RuntimeDatastoreGenerationSwitchTarget>& target) {
  auto cancelledAtBoundary = [&] {
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::cancelled,
                                    "cancelled_at_safe_boundary", std::nullopt);
  };
  // C1 and C2: compensate first when the active release may have been touched.
  const bool compensate = backupRestoreRequiresCompensation(currentStatus(operationId).checkpoint);
  if (compensate && target) {
    try {
      compensateBackupRestore(operationId, *target);
    } catch (const std::exception&) {
      // A failed undo replaces the original outcome: the operation is left blocked at the
      // compensation checkpoint, so the next run resumes the undo instead of finding a finished
      // restore.
      return markBackupRestoreCompensationRequired(operationId);
    }
  }
  // Rethrowing sorts the saved failure by type. In each branch a requested cancellation comes
  // before blocked or failed, and an operation that is already terminal is returned unchanged by
  // the last one.
  const Status settled = [&] {
    try {
      std::rethrow_exception(failure);
    } catch (const CancellationAtSafeBoundary&) {
      return cancelledAtBoundary();
    } catch (const RuntimePlanIntegrationUnavailable& unavailable) {
      if (currentStatus(operationId).cancellationRequested) return cancelledAtBoundary();
      return block(operationId, unavailable.adapterMethod());
    } catch (...) {
      const Status current = currentStatus(operationId);
      if (corvel::isTerminal(current.state)) return current;
      if (current.cancellationRequested) return cancelledAtBoundary();
      return journal_.finishOperation(operationId, RuntimeOperationStateV1::failed,
                                      "failed.backup_restore", "backup_restore_failed");
    }
  }();
  // A restore that ended before the active release was stopped leaves a staged copy of the
  // backup's data that nothing will use again. It goes once the outcome is recorded, so that a
  // crash in between can only leave it behind, never a restore resumed without it; a blocked
  // restore keeps it for its next run.
  if (!compensate && target &&
      (settled.state == RuntimeOperationStateV1::failed ||
       settled.state == RuntimeOperationStateV1::cancelled)) {
    try {
      runtimeAdapter_.discardStagedDatastoreRestore(settled, *target);
    } catch (const std::exception&) {
      // The outcome stands; what could not be proved or removed stays where it is.
    }
  }
  return settled;
}

// Undoes the restore with the same adapter steps, except that the datastore is reverted instead of
// committed. No checkpoint is written between the steps, so after an interruption the whole
// sequence runs again from the quiesce.
RuntimePlanExecutor::Status RuntimePlanExecutor::compensateBackupRestore(
    const std::string& operationId, const RuntimeDatastoreGenerationSwitchTarget& target) {
  const RuntimeBackupExecutionRecord execution = journal_.backupExecutionRecord(operationId);
  const RuntimeOperationStateV1 state =
      keepingCancellation(execution.operation, RuntimeOperationStateV1::running);
  const Status status = journal_.checkpoint(operationId, std::string(kCompensationStarted), state,
                                            {}, /*dockerSideEffectsApplied=*/true);
  const RuntimeReleaseExecutionRecord& activeRelease = execution.activeRelease;
  sideEffect(operationId, [&] {
    // The quiesce comes first even if the restore had already stopped the runtime, because
    // compensation may also begin after the runtime was started on the restored data.
    runtimeAdapter_.quiesceActiveRuntimeForDatastoreRestore(status, activeRelease, target);
  });
  const RuntimePlanDatastoreOutput output = sideEffect(
      operationId, [&] { return datastoreAdapter_.revertRestoreGeneration(status, target); });
  // The revert must end at the provider that was active before the restore; otherwise the runtime
  // would be reattached to the wrong datastore.
  validate(output, target, target.expectedActiveProviderId);
  sideEffect(operationId, [&] {
    runtimeAdapter_.reattachActiveRuntimeForDatastoreRestore(status, activeRelease, target, output);
  });
  sideEffect(operationId, [&] {
    runtimeAdapter_.startActiveRuntimeAfterDatastoreRestore(status, activeRelease, target, output);
  });
  return journal_.checkpoint(operationId, std::string(kCompensated), state, {},
                             /*dockerSideEffectsApplied=*/true);
}

// Finishes a compensation that an earlier run left open. The result is cancelled or failed, never
// succeeded, because the restore itself is not taken up again.
RuntimePlanExecutor::Status RuntimePlanExecutor::resumeBackupRestoreCompensation(
    const RuntimeBackupExecutionRecord& execution,
    const RuntimeDatastoreGenerationSwitchTarget& target) {
  const std::string& operationId = execution.operation.operationId;
  try {
    // At backup_restore_compensated the active release has already been put back, so only the
    // outcome is recorded and the runtime is not stopped a second time.
    if (execution.operation.checkpoint != kCompensated) {
      compensateBackupRestore(operationId, target);
    }
    if (currentStatus(operationId).cancellationRequested) {
      return journal_.finishOperation(operationId, RuntimeOperationStateV1::cancelled,
                                      "cancelled_at_safe_boundary", std::nullopt);
    }
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::failed,
                                    "failed.backup_restore_compensated", "backup_restore_failed");
  } catch (const std::exception&) {
    // Returns to the same blocked checkpoint, which leads a further run back to this method.
    return markBackupRestoreCompensationRequired(operationId);
  }
}

RuntimePlanExecutor::Status RuntimePlanExecutor::markBackupRestoreCompensationRequired(
    const std::string& operationId) {
  const Status status = currentStatus(operationId);
  return journal_.checkpoint(operationId, std::string(kCompensationRequired),
                             keepingCancellation(status, RuntimeOperationStateV1::blocked), {},
                             /*dockerSideEffectsApplied=*/true);
}

}  // namespace tavrin
