// The executor's public operations and the reconciliation walks.
#include "agent/executor/runtime_plan_executor.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/runtime_plan_executor_internal.h"
#include "agent/records/record_checks.h"
#include "shared/agent/secret_envelope.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;

// Checkpoints of a blocked deployment carry this 20-character prefix. `deploy` strips it to get
// the reason, so "integration_blocked.x" is reported as "x".
constexpr std::string_view kBlockedPrefix = "integration_blocked.";
// Build and runtime envelopes have different headers. Each one is decoded with the header of its
// own kind, and the trailing newline is part of the header.
constexpr std::string_view kBuildEnvelopeHeader = "TAVRIN-BUILD-SECRETS-V1\n";
constexpr std::string_view kRuntimeEnvelopeHeader = "TAVRIN-SECRETS-V1\n";

/// Wipes both decoded maps on every exit of `deploy`.
struct DecodedSecrets {
  RuntimePlanSecretValues build;
  RuntimePlanSecretValues runtime;
  // Runs during unwinding too, so a failure anywhere after the first decode still wipes what was
  // decoded. On the path that drives the deployment the maps have been wiped once already, so
  // `zeroize` must accept a map a second time.
  ~DecodedSecrets() {
    RuntimePlanExecutor::zeroize(build, /*build=*/true);
    RuntimePlanExecutor::zeroize(runtime, /*build=*/false);
  }
};

}  // namespace

// Only a succeeded deployment returns; every other outcome leaves as an exception. The order
// matters: request, source and both envelopes are checked before older work is reconciled, and
// only then are the secrets stored and the operation journalled. A rejected input therefore leaves
// no new journal entry.
corvel::RuntimeDeployPlanV1Result RuntimePlanExecutor::deploy(
    const corvel::RuntimeDeployPlanV1Request& request, int directoryFileDescriptor,
    std::span<const std::uint8_t> buildSecretEnvelope,
    std::span<const std::uint8_t> runtimeSecretEnvelope) {
  request.validate();
  const corvel::RuntimePlanV1& plan = request.plan;

  RuntimePlanSourceEvidence evidence;
  // An executor error from the adapter keeps its own identity because its handler comes first. Any
  // other standard exception is replaced by one fixed error, so its text does not reach the
  // caller.
  try {
    evidence = buildAdapter_.validateSource(plan, directoryFileDescriptor);
  } catch (const RuntimePlanExecutorError&) {
    throw;
  } catch (const std::exception&) {
    throw RuntimePlanExecutorError::sourceValidationFailed();
  }
  // Ties the directory that was examined to the plan: the digest found there must equal the one
  // the plan names. The check comes before any secret is decoded.
  if (evidence.archiveDigest != plan.sourceSHA256) {
    throw RuntimePlanExecutorError::sourceIdentityMismatch();
  }

  // Declared ahead of both decodes so that a runtime envelope that fails to validate or decode
  // still gets the build values wiped.
  DecodedSecrets secrets;
  // Each envelope is held against the secrets the request declares for its kind before its
  // contents are decoded.
  validateEnvelope(corvel::RuntimeSecretTransferKind::build, buildSecretEnvelope,
                   request.buildSecrets);
  secrets.build = decodeEnvelope(buildSecretEnvelope, kBuildEnvelopeHeader);
  validateEnvelope(corvel::RuntimeSecretTransferKind::runtime, runtimeSecretEnvelope,
                   request.runtimeSecrets);
  secrets.runtime = decodeEnvelope(runtimeSecretEnvelope, kRuntimeEnvelopeHeader);

  const std::string& applicationId = plan.identity.runtimeApplicationId;
  // Earlier unfinished deployments of the same application are driven first, so the new one is not
  // recorded on top of them. The call is noexcept: a failure in that older work does not stop this
  // deployment.
  reconcileApplicationBeforeMutation(applicationId);

  // The request hash is computed from the idempotency key and the plan hash together, so the same
  // key with another plan gives a different request.
  corvel::RuntimeBeginDeploymentRequestV1 begin{
      .idempotencyKey = request.idempotencyKey,
      .requestHash = corvel::RuntimeBeginDeploymentRequestV1::makeRequestHash(
          request.idempotencyKey, request.planHash),
      .plan = plan,
      .planHash = request.planHash};
  // The journal write is handed over as a callback, which lets the secret store place it within
  // its own atomic write. The callback validates first, so an invalid request throws before the
  // journal is touched.
  const Status recorded = secretStore_.persistAtomically(applicationId, plan.secrets, secrets.build,
                                                         secrets.runtime, [&] {
                                                           begin.validate();
                                                           return journal_.beginDeployment(begin);
                                                         });

  // The journal can answer with an operation that has already finished. A succeeded one is
  // converged again and returned without running the deployment a second time.
  if (recorded.state == RuntimeOperationStateV1::succeeded) {
    convergeAfterSuccess(recorded);
    return deploymentResult(recorded.operationId);
  }
  // A finished failure is reported from its recorded checkpoint and is not retried. A blocked
  // record does not stop here; it goes on to be driven again.
  if (recorded.state == RuntimeOperationStateV1::failed ||
      recorded.state == RuntimeOperationStateV1::cancelled) {
    throw RuntimePlanExecutorError::operationFailed(recorded.operationId, recorded.checkpoint);
  }
  // The stored values are what the deployment resolves again; these copies are no longer needed.
  zeroize(secrets.build, /*build=*/true);
  zeroize(secrets.runtime, /*build=*/false);
  // Unlike the other callers of `executeDeployment`, this one still has the open directory and the
  // evidence just gathered, and passes both on.
  const Status result = driveExclusively(recorded.operationId, [&] {
    return executeDeployment(recorded.operationId, directoryFileDescriptor, evidence);
  });
  // The reason is the rest of the checkpoint after the prefix; a checkpoint without the prefix
  // gives "unknown".
  if (result.state == RuntimeOperationStateV1::blocked) {
    const std::string& checkpoint = result.checkpoint;
    throw RuntimePlanExecutorError::integrationBlocked(
        result.operationId, checkpoint.starts_with(kBlockedPrefix)
                                ? checkpoint.substr(kBlockedPrefix.size())
                                : std::string("unknown"));
  }
  if (result.state == RuntimeOperationStateV1::succeeded) {
    convergeAfterSuccess(result);
    return deploymentResult(result.operationId);
  }
  // Reached by every state other than blocked and succeeded, with the last checkpoint showing how
  // far the operation got.
  throw RuntimePlanExecutorError::operationFailed(result.operationId, result.checkpoint);
}

// Starts or resumes a deployment without a source directory, evidence or secret envelopes. The
// outcome comes back as a status, so a failed or blocked deployment is returned here where
// `deploy` would throw.
RuntimePlanExecutor::Status RuntimePlanExecutor::beginDeployment(
    const corvel::RuntimeBeginDeploymentRequestV1& request) {
  reconcileApplicationBeforeMutation(request.plan.identity.runtimeApplicationId);
  request.validate();
  const Status recorded = journal_.beginDeployment(request);
  if (recorded.state == RuntimeOperationStateV1::succeeded) {
    convergeAfterSuccess(recorded);
    return recorded;
  }
  if (corvel::isTerminal(recorded.state)) return recorded;
  const Status result = driveExclusively(recorded.operationId, [&] {
    return executeDeployment(recorded.operationId, std::nullopt, std::nullopt);
  });
  // Called whatever state the drive ended in, so `convergeAfterSuccess` itself has to cope with a
  // result that did not succeed.
  convergeAfterSuccess(result);
  return result;
}

RuntimePlanExecutor::Status RuntimePlanExecutor::operationStatus(
    const corvel::RuntimeOperationStatusRequestV1& request) {
  request.validate();
  return journal_.operationStatus(request);
}

corvel::RuntimeOperationListV1 RuntimePlanExecutor::listOperations(
    const corvel::RuntimeOperationListRequestV1& request) {
  request.validate();
  return journal_.listOperations(request);
}

// The journal records the request first; what follows decides who carries it out. A nearly
// finished operation is waited for, one being driven is left to its driver, and an idle one is
// brought to its end here according to its kind.
RuntimePlanExecutor::Status RuntimePlanExecutor::cancel(
    const corvel::RuntimeCancelOperationRequestV1& request) {
  request.validate();
  const Status status = journal_.cancel(request);
  // Any other state means there is nothing left to carry out, and the journal's answer is returned
  // as it is.
  if (status.state != RuntimeOperationStateV1::cancelRequested) return status;
  const std::string& operationId = status.operationId;
  // Kind and checkpoint must match as a pair: a rollback at "control_plane_recorded" does not
  // count as completed. This is tested before `isDriven`, because such an operation is waited for
  // even while another drive holds it.
  const bool completed = (status.kind == RuntimeOperationKindV1::deployment &&
                          status.checkpoint == "control_plane_recorded") ||
                         (status.kind == RuntimeOperationKindV1::rollback &&
                          status.checkpoint == "rollback_control_plane_recorded");
  // A drive under way meets the request at its next safe boundary. One that has done everything
  // but finish is only moments from its end: wait for it and report how it ended.
  if (completed) {
    return driveExclusively(operationId, [&] { return finishCancelled(operationId); });
  }
  // The caller gets the cancelRequested status at once, without waiting for the running drive.
  if (isDriven(operationId)) return status;

  switch (status.kind) {
    // A restore goes back through its normal execution instead of straight to `finishCancelled`,
    // so `executeBackup` is what has to act on the recorded request.
    case RuntimeOperationKindV1::restoreBackup:
      return driveExclusively(operationId, [&] { return executeBackup(operationId); });
    case RuntimeOperationKindV1::linkPublication:
    case RuntimeOperationKindV1::unlinkPublication: {
      if (!isBoundedIdentifier(operationId)) return status;
      // Declared outside the try so that only the journal lookup is covered. If the lookup fails,
      // the operation stays in cancelRequested; errors from the execution itself still reach the
      // caller.
      RuntimePublicationExecutionRequest publication;
      try {
        publication = journal_.publicationExecutionRequest(operationId);
      } catch (const std::exception&) {
        return status;
      }
      return driveExclusively(operationId,
                              [&] { return executePublication(operationId, publication); });
    }
    case RuntimeOperationKindV1::createBackup:
      // The backup's release is the serving one: its runtime is never cancelled.
      return driveExclusively(operationId, [&] { return finishCancelled(operationId); });
    case RuntimeOperationKindV1::deployment:
    case RuntimeOperationKindV1::rollback:
      break;
  }
  // The runtime is asked to stop and the operation is finished within one exclusive drive, so no
  // other drive of this operation can run between the two steps.
  return driveExclusively(operationId, [&] {
    try {
      runtimeAdapter_.requestCancellation(executionContext(operationId));
    } catch (const std::exception&) {
      // finishCancelled asks again and leaves the operation open if the runtime refuses.
    }
    return finishCancelled(operationId);
  });
}

RuntimePlanExecutor::Status RuntimePlanExecutor::rollback(
    const corvel::RuntimeRollbackApplicationRequestV1& request) {
  const Status recorded = journal_.beginRollback(request);
  if (recorded.state == RuntimeOperationStateV1::succeeded) {
    convergeAfterSuccess(recorded);
    return recorded;
  }
  if (corvel::isTerminal(recorded.state)) return recorded;
  // Convergence runs inside the exclusive drive here, whereas the deployment paths do it after the
  // drive has returned.
  return driveExclusively(recorded.operationId, [&] {
    const Status result = executeRollback(recorded.operationId);
    convergeAfterSuccess(result);
    return result;
  });
}

// The publication is executed from the caller's own request. A later resume has no such request
// and reads the equivalent back from the journal.
RuntimePlanExecutor::Status RuntimePlanExecutor::linkPublication(
    const corvel::RuntimePublicationLinkRequestV1& request) {
  request.validate();
  const Status recorded = journal_.linkPublication(request);
  if (corvel::isTerminal(recorded.state)) return recorded;
  return driveExclusively(recorded.operationId, [&] {
    return executePublication(recorded.operationId, RuntimePublicationExecutionRequest(request));
  });
}

RuntimePlanExecutor::Status RuntimePlanExecutor::unlinkPublication(
    const corvel::RuntimePublicationUnlinkRequestV1& request) {
  request.validate();
  const Status recorded = journal_.unlinkPublication(request);
  if (corvel::isTerminal(recorded.state)) return recorded;
  return driveExclusively(recorded.operationId, [&] {
    return executePublication(recorded.operationId, RuntimePublicationExecutionRequest(request));
  });
}

RuntimePlanExecutor::Status RuntimePlanExecutor::createBackup(
    const corvel::RuntimeCreateBackupRequestV1& request) {
  request.validate();
  const Status recorded = journal_.beginCreateBackup(request);
  if (corvel::isTerminal(recorded.state)) return recorded;
  // Only the operation id is passed on, so the journal entry must exist before the drive starts.
  // Restores use the same entry point.
  return driveExclusively(recorded.operationId,
                          [&] { return executeBackup(recorded.operationId); });
}

RuntimePlanExecutor::Status RuntimePlanExecutor::restoreBackup(
    const corvel::RuntimeRestoreBackupRequestV1& request) {
  request.validate();
  const Status recorded = journal_.beginRestoreBackup(request);
  if (corvel::isTerminal(recorded.state)) return recorded;
  return driveExclusively(recorded.operationId,
                          [&] { return executeBackup(recorded.operationId); });
}

// Works in two passes: first every unfinished operation is driven on, then the runtimes are
// converged. If the unfinished operations cannot be listed, the second pass is skipped as well.
void RuntimePlanExecutor::reconcileAfterRestart() noexcept {
  std::vector<RuntimeReconciliationRecord> records;
  try {
    records = journal_.operationsRequiringReconciliation();
  } catch (const std::exception&) {
    return;
  }
  for (const RuntimeReconciliationRecord& record : records) {
    const std::string& operationId = record.operation.operationId;
    // One try per record, so an operation that throws does not keep the later ones from being
    // resumed.
    try {
      switch (record.operation.kind) {
        case RuntimeOperationKindV1::deployment:
          // No caller's directory or evidence outlives a restart, so the execution has to proceed
          // without them.
          driveExclusively(operationId, [&] {
            return executeDeployment(operationId, std::nullopt, std::nullopt);
          });
          break;
        case RuntimeOperationKindV1::rollback:
          driveExclusively(operationId, [&] { return executeRollback(operationId); });
          break;
        case RuntimeOperationKindV1::linkPublication:
        case RuntimeOperationKindV1::unlinkPublication: {
          // The break leaves only the switch: this record stays as it is and the walk moves to the
          // next.
          if (!isBoundedIdentifier(operationId)) break;
          const RuntimePublicationExecutionRequest publication =
              journal_.publicationExecutionRequest(operationId);
          driveExclusively(operationId,
                           [&] { return executePublication(operationId, publication); });
          break;
        }
        case RuntimeOperationKindV1::createBackup:
        case RuntimeOperationKindV1::restoreBackup:
          driveExclusively(operationId, [&] { return executeBackup(operationId); });
          break;
      }
    } catch (...) {
      // The journal holds what the execution recorded; the walk goes on.
    }
  }
  std::vector<RuntimeReleaseRuntimeConvergencePlan> plans;
  try {
    // Fetched after the first pass so that the plans reflect what the resumed operations have just
    // recorded.
    plans = journal_.releaseRuntimeConvergencePlans();
  } catch (const std::exception&) {
    return;
  }
  for (const RuntimeReleaseRuntimeConvergencePlan& plan : plans) {
    try {
      runtimeAdapter_.convergeReleaseRuntime(plan);
    } catch (const std::exception&) {
    }
  }
}

// A narrower form of the restart walk, run before a new deployment is recorded. It resumes only
// deployments of this one application and then converges only its runtime. Failures are swallowed,
// so the new deployment goes ahead regardless.
void RuntimePlanExecutor::reconcileApplicationBeforeMutation(
    const std::string& runtimeApplicationId) noexcept {
  std::vector<RuntimeReconciliationRecord> records;
  try {
    records = journal_.operationsRequiringReconciliation();
  } catch (const std::exception&) {
    return;
  }
  for (const RuntimeReconciliationRecord& record : records) {
    const std::string& operationId = record.operation.operationId;
    // Operations already being driven are skipped, so the new request does not wait for them.
    // Rollbacks, publications and backups are left alone too. Should a drive start just after this
    // test, `driveExclusively` still keeps the two apart.
    if (record.operation.runtimeApplicationId != runtimeApplicationId ||
        record.operation.kind != RuntimeOperationKindV1::deployment || isDriven(operationId)) {
      continue;
    }
    try {
      driveExclusively(operationId,
                       [&] { return executeDeployment(operationId, std::nullopt, std::nullopt); });
    } catch (...) {
    }
  }
  try {
    // An empty result means there is nothing to converge for this application.
    if (auto plan = journal_.releaseRuntimeConvergencePlan(runtimeApplicationId)) {
      runtimeAdapter_.convergeReleaseRuntime(*plan);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace tavrin
