// Rollback: the application's previous release brought back as the serving one, with the
// datastore writer handed over to it when its plan has a datastore.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "agent/executor/runtime_plan_activation_error.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/runtime_plan_executor_internal.h"
#include "agent/records/journal_error.h"
#include "agent/records/record_checks.h"
#include "platform/log/log.h"

namespace tavrin {
namespace {

using corvel::RuntimeDataKindV1;
using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;

// Singles out the error after which the gateway may or may not have switched. executeRollback uses
// it both to repeat the activation and to avoid compensating a switch that may have happened.
bool isOutcomeUnknown(const std::exception& error) {
  const auto* activation = dynamic_cast<const RuntimePlanActivationAdapterError*>(&error);
  return activation != nullptr &&
         activation->errorCase() ==
             RuntimePlanActivationAdapterError::Case::gatewayMutationOutcomeUnknown;
}

}  // namespace

// Prepares the earlier release, hands it the datastore writer if there is one, switches the
// gateway and then records the result with the control plane. Unavailable integrations,
// cancellations and unknown activation outcomes are settled in the handlers; any other error falls
// through to the compensation below the try.
RuntimePlanExecutor::Status RuntimePlanExecutor::executeRollback(const std::string& operationId) {
  // Names the current step for the log and for the failure code. It stays at
  // prepare_rollback_target during the writer handover, so an ordinary failure there is reported
  // under that name.
  std::string stage = "load_rollback";
  try {
    if (!isBoundedIdentifier(operationId)) {
      throw RuntimeJournalError::boundExceeded("operation_id");
    }
    const RuntimeDeploymentExecutionRecord record = journal_.deploymentExecutionRecord(operationId);
    const Status& operation = record.operation;
    const RuntimeReleaseExecutionRecord& release = record.release;
    const std::optional<std::string>& activeReleaseId = record.application.activeReleaseId;
    // The release must differ from the active one, and the active one must be known, because it is
    // what the gateway is switched away from and what compensation restores.
    if (operation.kind != RuntimeOperationKindV1::rollback || !release.plan ||
        !operation.generation || !activeReleaseId || *activeReleaseId == release.releaseId) {
      throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
    }
    if (corvel::isTerminal(operation.state)) return operation;
    finishCancellationIfRequested(operation);

    const corvel::RuntimePlanV1& plan = *release.plan;
    // The context carries the rollback's own generation. If the release has no runtime instance
    // id, one is built from the operation id: op7 gives runtime-op7, the same on every run.
    const RuntimePlanExecutionContext context{
        .operationId = operationId,
        .idempotencyKey = operation.idempotencyKey,
        .plan = plan,
        .planHash = release.planHash,
        .generation = *operation.generation,
        .runtimeInstanceId = release.runtimeInstanceId.value_or("runtime-" + operationId),
        .activeReleaseId = activeReleaseId,
        .previousReleaseId = record.application.previousReleaseId};

    // Stays empty for a plan without data, which later skips the writer handover as well.
    std::optional<RuntimePlanDatastoreOutput> datastore;
    if (plan.data.kind != RuntimeDataKindV1::none) {
      if (!release.datastoreId || !release.datastoreProviderId ||
          release.datastoreState != "ready") {
        throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
      }
      stage = "prepare_rollback_datastore";
      progress(operationId, "rollback_datastore_prepare_started");
      RuntimePlanDatastoreOutput prepared = sideEffect(operationId, [&] {
        return datastoreAdapter_.prepareDatastore(context, *release.datastoreId);
      });
      validate(prepared, plan.data.kind);
      // The prepared datastore must be the one recorded for the release; a different provider
      // could mean serving the old release with other data.
      if (prepared.providerId != *release.datastoreProviderId) {
        throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
      }
      datastore = std::move(prepared);
    }

    stage = "prepare_rollback_target";
    progress(operationId, "rollback_prepare_started");
    RuntimePlanCandidateOutput candidate = sideEffect(operationId, [&] {
      return runtimeAdapter_.prepareRollbackTarget(context, release, datastore);
    });
    validate(candidate);
    // A provider instance id is compared only if the release recorded one, but the local URL is
    // mandatory. This keeps the rollback from activating a runtime other than the release's own.
    if ((release.providerInstanceId &&
         candidate.providerInstanceId != *release.providerInstanceId) ||
        !release.localURL || candidate.localURL != *release.localURL) {
      throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
    }
    // The target's objects are the release's own: they stay owned under the generation they
    // were made in (their labels say so), not the rollback's new one.
    RuntimePlanExecutionContext targetContext = context;
    targetContext.generation = release.generation;
    journal_.checkpoint(operationId, "rollback_target_ready", RuntimeOperationStateV1::running,
                        ownedResources(candidate.resources, targetContext),
                        /*dockerSideEffectsApplied=*/true);
    // Follows the checkpoint that lists the target's resources, so a rollback that stops here has
    // them in the journal.
    safeBoundary(operationId);
    // The handover is complete before the gateway is switched, so requests do not reach the target
    // while the former release still holds the writer role.
    if (datastore && release.datastoreId) {
      candidate = activateRollbackDatastoreWriter(operationId, context, *release.datastoreId,
                                                  *datastore, candidate);
    }

    stage = "activate_rollback";
    progress(operationId, "rollback_activation_started");
    auto activate = [&] {
      return sideEffect(operationId, [&] {
        return gatewayAdapter_.activateRollback(context, release, *activeReleaseId);
      });
    };
    std::optional<RuntimePlanGatewayOutput> gateway;
    // Only an unknown outcome earns the second attempt. Other errors, and a second unknown one,
    // leave through the outer handlers.
    try {
      gateway = activate();
    } catch (const RuntimePlanActivationAdapterError& error) {
      if (!isOutcomeUnknown(error)) throw;
      gateway = activate();  // once more, at once; a second unknown outcome is final
    }
    validate(*gateway);
    // Unlike the target's resources, those of the gateway are recorded under the rollback's new
    // generation, taken from context.
    journal_.checkpoint(operationId, "rollback_gateway_activated", RuntimeOperationStateV1::running,
                        ownedResources(gateway->resources, context),
                        /*dockerSideEffectsApplied=*/true);
    // The last boundary before the control plane is told; after that the rollback completes even
    // if a cancellation arrives.
    safeBoundary(operationId);

    stage = "record_rollback";
    sideEffect(operationId,
               [&] { controlPlaneAdapter_.recordRollback(context, *gateway, *activeReleaseId); });
    // The backend now holds the rollback: a cancellation that arrived meanwhile can no longer
    // undo it, so the record is written in the state the cancellation left and the rollback
    // completes (a running checkpoint would be refused and send it down the failure path).
    const bool cancelling =
        currentStatus(operationId).state == RuntimeOperationStateV1::cancelRequested;
    journal_.checkpoint(
        operationId, "rollback_control_plane_recorded",
        cancelling ? RuntimeOperationStateV1::cancelRequested : RuntimeOperationStateV1::running,
        {}, /*dockerSideEffectsApplied=*/true);
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::succeeded,
                                    "rollback_activated", std::nullopt);
  } catch (const RuntimePlanIntegrationUnavailable& unavailable) {
    if (currentStatus(operationId).cancellationRequested) return finishCancelled(operationId);
    // The writer handover may have begun before the integration proved unavailable. A failure to
    // undo it is swallowed so that the operation still ends up blocked.
    try {
      compensateDatastoreWriterIfNeeded(operationId);
    } catch (const std::exception&) {
    }
    return block(operationId, unavailable.adapterMethod());
  } catch (const CancellationAtSafeBoundary&) {
    return finishCancelled(operationId);
  } catch (const std::exception& error) {
    // The operation records only a code; the reason is for whoever reads the agent's log.
    const auto* reported = dynamic_cast<const corvel::CorvelError*>(&error);
    corvel::log::logger("com.fennbrook.corvel.runtime-agent", "executor")
        ->error("rollback {} failed at {}: {} {}", operationId, stage, error.what(),
                reported ? reported->failureReason().value_or("") : std::string());
    // The gateway may already serve the target, so nothing is compensated here. The blocked
    // checkpoint keeps the question open, and the caller receives an exception instead of a
    // status.
    if (isOutcomeUnknown(error)) {
      journal_.checkpoint(operationId, "rollback_activation_acknowledgement_pending",
                          RuntimeOperationStateV1::blocked, {}, /*dockerSideEffectsApplied=*/true);
      throw RuntimePlanExecutorError::activationAcknowledgementPending(operationId);
    }
  }

  // Any other failure, with compensation in its fixed order.
  bool gatewayRestored = false;
  // The gateway goes back to the active release before the writer is compensated. An error here
  // leaves gatewayRestored false but does not prevent the writer compensation.
  if (isBoundedIdentifier(operationId)) {
    try {
      const RuntimeDeploymentExecutionRecord record =
          journal_.deploymentExecutionRecord(operationId);
      if (const auto& active = record.application.activeReleaseId) {
        gatewayAdapter_.restorePreviousActivation(executionContext(operationId), *active);
        gatewayRestored = true;
      }
    } catch (const std::exception&) {
    }
  }
  try {
    compensateDatastoreWriterIfNeeded(operationId);
  } catch (const std::exception&) {
    // Without a compensated writer the rollback is not recorded as failed: the runtime is asked to
    // cancel, and the operation returns its cancelling status or is blocked. Runtime convergence
    // is skipped on this path.
    try {
      runtimeAdapter_.requestCancellation(executionContext(operationId));
    } catch (const std::exception&) {
    }
    const Status status = currentStatus(operationId);
    if (status.cancellationRequested) return status;
    return block(operationId, "datastore.compensateWriterActivation");
  }
  // If the gateway was not restored, it may still point at the target, so the runtimes are then
  // left as they are.
  if (gatewayRestored) convergeRollbackFailureRuntime(operationId);
  const Status status = currentStatus(operationId);
  if (corvel::isTerminal(status.state)) return status;
  if (status.cancellationRequested) return finishCancelled(operationId);
  std::string suffix = safeAdapterMethod(stage);
  // Dots become underscores so that the only dot in the checkpoint is the one after failed: a
  // suffix a.b gives failed.a_b and the error code a_b_failed.
  for (char& character : suffix) {
    if (character == '.') character = '_';
  }
  return journal_.finishOperation(operationId, RuntimeOperationStateV1::failed, "failed." + suffix,
                                  suffix + "_failed");
}

// Moves the writer role to the rollback target in a fixed order: stop the previous writer, commit
// the lease, start the candidate, check it, retire the previous one. Each move relies on an
// activation plan that was journalled beforehand, which is also what a compensation can work from.
RuntimePlanCandidateOutput RuntimePlanExecutor::activateRollbackDatastoreWriter(
    const std::string& operationId, const RuntimePlanExecutionContext& context,
    const std::string& datastoreId, const RuntimePlanDatastoreOutput& datastore,
    const RuntimePlanCandidateOutput& candidate) {
  if (!isBoundedIdentifier(operationId)) throw RuntimeJournalError::boundExceeded("operation_id");
  std::optional<RuntimePlanDatastoreWriterActivation> stored =
      journal_.datastoreWriterActivation(operationId);
  // A plan from an earlier run is used again, so a resumed handover keeps to the activation
  // already recorded instead of planning a second one.
  if (!stored) {
    RuntimePlanDatastoreWriterActivation planned = sideEffect(operationId, [&] {
      return datastoreAdapter_.planDatastoreWriterActivation(context, datastore, candidate);
    });
    validate(planned, context, datastoreId, datastore, candidate);
    journal_.recordDatastoreWriterActivation(
        operationId, "rollback_datastore_writer_activation_planned", planned);
    stored = std::move(planned);
  }
  const RuntimePlanDatastoreWriterActivation activation = std::move(*stored);
  // A stored plan has not yet been compared with the datastore and candidate of this run, so it
  // passes the same check as a new one.
  validate(activation, context, datastoreId, datastore, candidate);

  // The previous writer must be quiet before the lease moves, and the candidate starts writing
  // only after the commit; another order could let both write at once.
  progress(operationId, "rollback_previous_writer_quiesce_started");
  sideEffect(operationId,
             [&] { runtimeAdapter_.quiescePreviousDatastoreWriter(context, activation); });
  progress(operationId, "rollback_previous_writer_quiesced");
  safeBoundary(operationId);

  progress(operationId, "rollback_writer_lease_commit_started");
  sideEffect(operationId,
             [&] { datastoreAdapter_.commitDatastoreWriterActivation(context, activation); });
  progress(operationId, "rollback_writer_lease_committed");
  progress(operationId, "rollback_candidate_writer_start_started");
  RuntimePlanCandidateOutput activated = startCandidateDatastoreWriter(
      operationId, context, candidate, activation, "rollback_candidate_writer_started");

  // Health and writer validation come before the retirement, so the previous writer is merely
  // quiesced while the candidate can still fail.
  progress(operationId, "rollback_candidate_health_started");
  sideEffect(operationId, [&] { runtimeAdapter_.checkCandidateHealth(context, activated); });
  progress(operationId, "rollback_writer_validation_started");
  sideEffect(operationId, [&] {
    datastoreAdapter_.validateDatastoreWriterActivation(context, activation, activated);
  });
  sideEffect(operationId,
             [&] { runtimeAdapter_.retirePreviousDatastoreWriter(context, activation); });
  progress(operationId, "rollback_datastore_writer_active");
  safeBoundary(operationId);
  // Returns the output of the started writer, which the health check and the validation used, and
  // not the candidate passed in.
  return activated;
}

// Runs after a failed rollback whose gateway was restored, to bring the application's runtimes in
// line with the journal's release plan. Errors are swallowed so that the caller can still record
// the rollback's outcome.
void RuntimePlanExecutor::convergeRollbackFailureRuntime(const std::string& operationId) noexcept {
  if (!isBoundedIdentifier(operationId)) return;
  try {
    const RuntimeDeploymentExecutionRecord record = journal_.deploymentExecutionRecord(operationId);
    // An empty plan means that there is nothing to converge.
    if (auto plan = journal_.releaseRuntimeConvergencePlan(record.operation.runtimeApplicationId)) {
      runtimeAdapter_.convergeReleaseRuntime(*plan);
    }
  } catch (const std::exception&) {
    // Restart reconciliation converges every application again.
  }
}

}  // namespace tavrin
