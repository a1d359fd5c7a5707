// The deployment function: the steps of one deployment from its secrets to the control-plane
// record, each skipped once its evidence is on the release, so a call made after a restart, a
// repeated request or a cancel resumes at the first step whose evidence is missing.
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/runtime_plan_executor_internal.h"
#include "agent/records/journal_error.h"

namespace tavrin {
namespace {

using corvel::RuntimeDataKindV1;
using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;
using corvel::RuntimeSecretScopeV1;

/// Wipes the resolved secret values on every exit of the deployment function.
struct SecretWipe {
  // Held by reference, so the values have to outlive this guard. executeDeployment declares them
  // first and the guard second, and destruction in reverse order wipes them while they still
  // exist.
  RuntimeResolvedApplicationSecrets& secrets;
  ~SecretWipe() {
    RuntimeResolvedApplicationSecrets::zeroize(secrets.build);
    RuntimeResolvedApplicationSecrets::zeroize(secrets.runtime);
  }
};

// Gives the part that a failure checkpoint and its error code share. Dots become underscores,
// which leaves the dot after "failed" as the separator: a name still holding a dot, such as "a.b",
// would turn into "a_b".
std::string failureSuffix(const std::string& stage) {
  std::string suffix = RuntimePlanExecutor::safeAdapterMethod(stage);
  for (char& character : suffix) {
    if (character == '.') character = '_';
  }
  return suffix;
}

}  // namespace

// Runs the stages and settles whatever they throw. The two halves share `stage`:
// runDeploymentStages updates it by reference as it moves on, and the handler reads the last value
// to learn which step failed. A caller can therefore get a returned status (finished, blocked or
// cancelled) or an exception.
RuntimePlanExecutor::Status RuntimePlanExecutor::executeDeployment(
    const std::string& operationId, std::optional<int> directoryFileDescriptor,
    const std::optional<RuntimePlanSourceEvidence>& sourceEvidence) {
  RuntimeResolvedApplicationSecrets secrets;
  SecretWipe wipe{secrets};
  // Stands for a throw before the first stage is entered, for instance when the stored evidence
  // contradicts the plan; such a failure is named after this value.
  std::string stage = "load_execution";
  try {
    return runDeploymentStages(operationId, directoryFileDescriptor, sourceEvidence, secrets,
                               stage);
  } catch (...) {
    // Wiped before settlement, because settlement calls adapters and the journal and needs no
    // secret. The guard alone would keep the values in memory until settlement had returned.
    RuntimeResolvedApplicationSecrets::zeroize(secrets.build);
    RuntimeResolvedApplicationSecrets::zeroize(secrets.runtime);
    // An exception of a type that settleDeploymentFailure has no handler for passes through it
    // unchanged and leaves the operation as the journal last recorded it.
    return settleDeploymentFailure(std::current_exception(), operationId, stage);
  }
}

// Works on `record`, a copy of the journal's state that goes stale with each checkpoint. An
// adapter step mostly follows one pattern: progress, sideEffect, validate, checkpoint,
// safeBoundary, reload. Validation precedes the checkpoint so that bad output does not become
// evidence, and the checkpoint precedes the boundary so that a cancel finds the finished work and
// its resources on record.
RuntimePlanExecutor::Status RuntimePlanExecutor::runDeploymentStages(
    const std::string& operationId, std::optional<int> directoryFileDescriptor,
    const std::optional<RuntimePlanSourceEvidence>& sourceEvidence,
    RuntimeResolvedApplicationSecrets& secrets, std::string& stage) {
  // Entry.
  RuntimeDeploymentExecutionRecord record = journal_.deploymentExecutionRecord(operationId);
  if (record.operation.kind != RuntimeOperationKindV1::deployment || !record.release.plan) {
    throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
  }
  const corvel::RuntimePlanV1 plan = *record.release.plan;
  // The secret references stored for the release must equal the plan's, and a source digest
  // observed earlier must be the plan's digest. Without this check a resumed call could build or
  // start something other than what was accepted.
  if (journal_.secretReferences(record.release.releaseId) != plan.secrets ||
      (record.release.observedSourceSHA256 &&
       *record.release.observedSourceSHA256 != plan.sourceSHA256)) {
    throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
  }
  // A finished operation is answered as it stands, so repeating a request has no further effect.
  // The evidence checks above come first and apply to finished operations too.
  if (corvel::isTerminal(record.operation.state)) return record.operation;
  finishCancellationIfRequested(record.operation);
  {
    const auto& application = record.application;
    // Conflict means that a different release is active with a generation at or above this
    // operation's. With operation generation 2, an active generation of 1 is the normal
    // predecessor and passes, while an active generation of 2 belongs to an activation that got
    // there first.
    if (record.operation.generation && application.activeReleaseId &&
        application.activeGeneration && *application.activeReleaseId != record.release.releaseId &&
        *application.activeGeneration >= *record.operation.generation) {
      return failDeploymentWithConflictingGeneration(operationId, *application.activeReleaseId);
    }
  }
  auto reload = [&] { record = journal_.deploymentExecutionRecord(operationId); };

  // Secrets, only while the build or the candidate start is still ahead.
  stage = "resolve_secrets";
  // Both identifiers being present means that neither the build nor the candidate start will run,
  // so the secret store is not touched at all on such a resume.
  if (!record.release.artifactReference || !record.release.providerInstanceId) {
    std::vector<corvel::RuntimeSecretReferenceV1> selection;
    for (const corvel::RuntimeSecretReferenceV1& reference : plan.secrets) {
      // Each reference is kept only for the step that uses it. With the artifact recorded but no
      // candidate yet, a plan with one build and one runtime secret resolves just the runtime one.
      const bool needed = reference.scope == RuntimeSecretScopeV1::build
                              ? !record.release.artifactReference
                              : !record.release.providerInstanceId;
      if (needed) selection.push_back(reference);
    }
    try {
      secrets = secretStore_.resolve(plan.identity.runtimeApplicationId, selection);
    } catch (const RuntimeApplicationSecretStoreError& error) {
      // A missing value can still be supplied by a later request, so it blocks the operation
      // instead of failing it. Other store errors go on to settleDeploymentFailure.
      if (error.errorCase() != RuntimeApplicationSecretStoreError::Case::missingValue) throw;
      return block(operationId, "secrets.transferredValues");
    }
  }

  // Source.
  if (!record.release.observedSourceSHA256) {
    // An operation resumed from a block carries an "integration_blocked." checkpoint, so this
    // branch is taken again and puts the state back to running.
    if (record.operation.checkpoint != "secrets_persisted") {
      journal_.checkpoint(operationId, "secrets_persisted", RuntimeOperationStateV1::running, {},
                          /*dockerSideEffectsApplied=*/false);
      reload();
    }
    stage = "validate_source";
    if (!record.release.observedSourceSHA256) {
      // Evidence for a different archive counts the same as none. Both block, which lets the
      // client repeat the request with the right folder under the same operation.
      if (!sourceEvidence || sourceEvidence->archiveDigest != plan.sourceSHA256) {
        return block(operationId, "source.directoryCapability");
      }
      journal_.recordDeploymentCheckpoint(
          operationId, "source_validated",
          RuntimeCheckpointSourceValidated{.sha256 = sourceEvidence->archiveDigest,
                                           .archiveBytes = sourceEvidence->archiveBytes},
          {}, /*dockerSideEffectsApplied=*/false);
      reload();
    }
  }

  // Build.
  if (!record.release.artifactReference || !record.release.ociDigest) {
    stage = "build_artifact";
    // The descriptor exists only for the call that brought it and is not in the journal. A run
    // after a restart that still has to build therefore waits here for the client.
    if (!directoryFileDescriptor) return block(operationId, "source.directoryCapability");
    // Last look at a cancel before the build starts; a request made while the operation was
    // waiting is honoured without building anything.
    finishCancellationIfRequested(record.operation);
    progress(operationId, "build_started");
    const RuntimePlanExecutionContext context = executionContext(operationId);
    const RuntimePlanBuildArtifact built = sideEffect(operationId, [&] {
      return buildAdapter_.buildArtifact(context, *directoryFileDescriptor, secrets.build);
    });
    // The check comes before the record: once the reference and digest are stored, later calls
    // skip the build and rely on them.
    validate(built);
    journal_.recordDeploymentCheckpoint(
        operationId, "artifact_built",
        RuntimeCheckpointArtifactBuilt{.reference = built.reference, .ociDigest = built.ociDigest},
        ownedResources(built.resources, context), /*dockerSideEffectsApplied=*/true);
    safeBoundary(operationId);
    reload();
  }
  // Taken from the reloaded record and not from `built`, so a fresh run and a resumed one hand the
  // same values on. The resources stay empty because "artifact_built" has already recorded them.
  const RuntimePlanBuildArtifact artifact{.reference = *record.release.artifactReference,
                                          .ociDigest = *record.release.ociDigest,
                                          .resources = {}};

  // Inspection.
  auto finishRejected = [&] {
    // A rejected image is a returned outcome, not an exception, so it bypasses
    // settleDeploymentFailure and keeps its own checkpoint in place of a "failed." one.
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::failed,
                                    "artifact_rejected", "image_rejected");
  };
  if (record.release.inspection.status == corvel::RuntimeInspectionStatusV1::pending) {
    stage = "inspect_artifact";
    progress(operationId, "inspection_started");
    const RuntimePlanExecutionContext context = executionContext(operationId);
    const corvel::RuntimeInspectionSummaryV1 summary =
        sideEffect(operationId, [&] { return buildAdapter_.inspectArtifact(context, artifact); });
    // Compares the summary with this artifact's digest. A summary of another image throws, which
    // fails the stage and does not count as a rejection.
    validate(summary, artifact.ociDigest);
    journal_.recordDeploymentCheckpoint(operationId, "artifact_inspected",
                                        RuntimeCheckpointInspectionCompleted{.summary = summary},
                                        {}, /*dockerSideEffectsApplied=*/true);
    // Both conditions are needed: a summary marked passed that still lists a violation code is
    // rejected. It was recorded first, so the reason survives in the journal.
    if (summary.status != corvel::RuntimeInspectionStatusV1::passed ||
        !summary.violationCodes.empty()) {
      return finishRejected();
    }
    safeBoundary(operationId);
    reload();
  }
  {
    const corvel::RuntimeInspectionSummaryV1& stored = record.release.inspection;
    // Judges the stored summary on every call that gets this far. If a run stopped after recording
    // a rejection but before finishing the operation, the inspection is no longer pending, and
    // this is where the next run ends it.
    if (stored.status != corvel::RuntimeInspectionStatusV1::passed ||
        stored.inspectedArtifactDigest != artifact.ociDigest || !stored.violationCodes.empty()) {
      return finishRejected();
    }
  }

  // Datastore: prepared once, recovered on every later call.
  std::optional<RuntimePlanDatastoreOutput> datastore;
  if (plan.data.kind != RuntimeDataKindV1::none) {
    stage = "prepare_datastore";
    // The id has to be on the release before this function runs; nothing here assigns one.
    if (!record.release.datastoreId) {
      throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
    }
    const std::string datastoreId = *record.release.datastoreId;
    // The journal keeps the provider id but not the whole attachment that startCandidate and the
    // writer handover take. The adapter is asked again with the same datastoreId, so its prepare
    // call must be repeatable for a datastore that exists.
    if (record.release.datastoreState == "ready" && record.release.datastoreProviderId) {
      stage = "recover_datastore_attachment";
      const RuntimePlanExecutionContext context = executionContext(operationId);
      RuntimePlanDatastoreOutput recovered = sideEffect(
          operationId, [&] { return datastoreAdapter_.prepareDatastore(context, datastoreId); });
      validate(recovered, plan.data.kind);
      // A different provider id would attach the candidate to other storage than the one recorded,
      // so the call stops instead of adopting it.
      if (recovered.providerId != *record.release.datastoreProviderId) {
        throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
      }
      datastore = std::move(recovered);
    } else {
      progress(operationId, "datastore_prepare_started");
      const RuntimePlanExecutionContext context = executionContext(operationId);
      RuntimePlanDatastoreOutput prepared = sideEffect(
          operationId, [&] { return datastoreAdapter_.prepareDatastore(context, datastoreId); });
      validate(prepared, plan.data.kind);
      journal_.recordDeploymentCheckpoint(
          operationId, "datastore_ready",
          RuntimeCheckpointDatastoreReady{.providerId = prepared.providerId},
          ownedResources(prepared.resources, context), /*dockerSideEffectsApplied=*/true);
      safeBoundary(operationId);
      reload();
      // Moved only after the checkpoint above has read its provider id and resources.
      datastore = std::move(prepared);
      if (!record.release.datastoreProviderId) {
        throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
      }
    }
  }

  // Candidate.
  if (!record.release.providerInstanceId || !record.release.localURL) {
    stage = "start_candidate";
    progress(operationId, "candidate_start_started");
    const RuntimePlanExecutionContext context = executionContext(operationId);
    const RuntimePlanCandidateOutput started = sideEffect(operationId, [&] {
      // `datastore` is empty for a plan without data. The runtime secrets are used here for the
      // last time.
      return runtimeAdapter_.startCandidate(context, artifact, datastore, secrets.runtime);
    });
    validate(started);
    journal_.recordDeploymentCheckpoint(
        operationId, "candidate_started",
        RuntimeCheckpointCandidateStarted{.runtimeInstanceId = context.runtimeInstanceId,
                                          .providerInstanceId = started.providerInstanceId,
                                          .localURL = started.localURL},
        ownedResources(started.resources, context), /*dockerSideEffectsApplied=*/true);
    safeBoundary(operationId);
    reload();
  }
  // Nothing below needs a secret value again.
  RuntimeResolvedApplicationSecrets::zeroize(secrets.build);
  RuntimeResolvedApplicationSecrets::zeroize(secrets.runtime);
  // Rebuilt from the record for the same reason as the artifact: it is identical whether the
  // candidate was started in this call or an earlier one.
  RuntimePlanCandidateOutput candidate = candidateOutput(record.release, operationId);

  // Release task and health. A SQLite candidate takes both once it holds the writer.
  if (!record.release.candidateHealthy && plan.data.kind != RuntimeDataKindV1::sqlite) {
    stage = "run_release_task";
    // The task precedes the health check, so a task that fails ends the deployment without a check
    // being made.
    runReleaseTaskIfNeeded(operationId, plan, candidate);
    stage = "check_candidate_health";
    progress(operationId, "health_check_started");
    const RuntimePlanExecutionContext context = executionContext(operationId);
    sideEffect(operationId, [&] { runtimeAdapter_.checkCandidateHealth(context, candidate); });
    journal_.recordDeploymentCheckpoint(operationId, "candidate_healthy",
                                        RuntimeCheckpointCandidateHealthy{}, {},
                                        /*dockerSideEffectsApplied=*/true);
    safeBoundary(operationId);
    reload();
  }

  // Datastore writer.
  if (datastore && !record.release.gatewayActivated) {
    // Gated by the gateway alone, not by evidence of its own: a run that stopped anywhere in the
    // handover goes through the whole of it again. The adapter calls inside must therefore
    // tolerate repetition.
    candidate =
        activateDeploymentDatastoreWriter(operationId, record, *datastore, candidate, stage);
    reload();
  }

  // Gateway.
  if (!record.release.gatewayActivated) {
    stage = "activate_gateway";
    progress(operationId, "activation_started");
    const RuntimePlanExecutionContext context = executionContext(operationId);
    // From this call on, a lost answer may hide a switch that took effect. settleDeploymentFailure
    // treats this stage and the next differently for that reason.
    const RuntimePlanGatewayOutput gateway = sideEffect(
        operationId, [&] { return gatewayAdapter_.activateCandidate(context, candidate); });
    validate(gateway);
    journal_.recordDeploymentCheckpoint(
        operationId, "gateway_activated",
        RuntimeCheckpointGatewayActivated{.routeBindingId = gateway.routeBindingId},
        ownedResources(gateway.resources, context), /*dockerSideEffectsApplied=*/true);
    safeBoundary(operationId);
    reload();
  }

  // Control plane.
  if (!record.release.controlPlaneRecorded) {
    stage = "record_control_plane";
    // recordActivation needs the binding that "gateway_activated" stored; without it there is
    // nothing valid to report.
    if (!record.release.routeBindingId) {
      throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
    }
    progress(operationId, "control_plane_record_started");
    const RuntimePlanExecutionContext context = executionContext(operationId);
    const RuntimePlanGatewayOutput gateway{.routeBindingId = *record.release.routeBindingId,
                                           .resources = {}};
    sideEffect(operationId, [&] { controlPlaneAdapter_.recordActivation(context, gateway); });
    journal_.recordDeploymentCheckpoint(operationId, "control_plane_recorded",
                                        RuntimeCheckpointControlPlaneRecorded{}, {},
                                        /*dockerSideEffectsApplied=*/true);
    safeBoundary(operationId);
    reload();
  }

  // Success requires all three facts on the reloaded release. For SQLite the health fact comes
  // from the check inside the writer handover, since the earlier check is skipped.
  if (!record.release.candidateHealthy || !record.release.gatewayActivated ||
      !record.release.controlPlaneRecorded) {
    throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
  }
  return journal_.finishOperation(operationId, RuntimeOperationStateV1::succeeded, "activated",
                                  std::nullopt);
}

// Lets the running candidate take the writer role and records the result under a checkpoint name
// chosen by the caller.
RuntimePlanCandidateOutput RuntimePlanExecutor::startCandidateDatastoreWriter(
    const std::string& operationId, const RuntimePlanExecutionContext& context,
    const RuntimePlanCandidateOutput& candidate,
    const RuntimePlanDatastoreWriterActivation& activation, const std::string& checkpoint) {
  RuntimePlanCandidateOutput activated = sideEffect(operationId, [&] {
    return runtimeAdapter_.activateCandidateDatastoreWriter(context, candidate, activation);
  });
  validate(activated);
  // The instance and URL are already recorded with "candidate_started". Taking on the role may add
  // resources but must not replace either, or the gateway would be pointed at something the
  // journal does not know.
  if (activated.providerInstanceId != candidate.providerInstanceId ||
      activated.localURL != candidate.localURL) {
    throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
  }
  journal_.checkpoint(operationId, checkpoint, RuntimeOperationStateV1::running,
                      ownedResources(activated.resources, context),
                      /*dockerSideEffectsApplied=*/true);
  return activated;
}

// Moves the write role from the previous release to the candidate. The order is the rule: quiesce
// the old writer, commit the lease, start the new writer, check it, validate the handover, and
// only then retire the old one. Moving the start before the quiesce would let two releases write
// at once.
RuntimePlanCandidateOutput RuntimePlanExecutor::activateDeploymentDatastoreWriter(
    const std::string& operationId, const RuntimeDeploymentExecutionRecord& record,
    const RuntimePlanDatastoreOutput& datastore, const RuntimePlanCandidateOutput& candidate,
    std::string& stage) {
  const corvel::RuntimePlanV1& plan = *record.release.plan;
  // runDeploymentStages has already refused a plan with data whose release lacks this id.
  const std::string datastoreId = record.release.datastoreId.value_or("");

  stage = "plan_datastore_writer_activation";
  RuntimePlanExecutionContext context = executionContext(operationId);
  // The activation is planned once and stored before the old writer is touched. A repeated run
  // reuses it, so that it acts on the same handover instead of planning a new one from a
  // half-changed state.
  std::optional<RuntimePlanDatastoreWriterActivation> stored =
      journal_.datastoreWriterActivation(operationId);
  if (!stored) {
    RuntimePlanDatastoreWriterActivation planned = sideEffect(operationId, [&] {
      return datastoreAdapter_.planDatastoreWriterActivation(context, datastore, candidate);
    });
    validate(planned, context, datastoreId, datastore, candidate);
    journal_.recordDatastoreWriterActivation(operationId, "datastore_writer_activation_planned",
                                             planned);
    stored = std::move(planned);
  }
  const RuntimePlanDatastoreWriterActivation activation = std::move(*stored);
  // Repeated for the fresh plan, but essential for a stored one: it must still fit the present
  // context, datastore and candidate.
  validate(activation, context, datastoreId, datastore, candidate);

  stage = "quiesce_previous_datastore_writer";
  progress(operationId, "datastore_writer_quiesce_started");
  context = executionContext(operationId);
  sideEffect(operationId,
             [&] { runtimeAdapter_.quiescePreviousDatastoreWriter(context, activation); });
  progress(operationId, "datastore_previous_writer_quiesced");
  safeBoundary(operationId);

  stage = "commit_datastore_writer_lease";
  progress(operationId, "datastore_writer_lease_commit_started");
  context = executionContext(operationId);
  // Comes after the quiesce, so the lease changes hands while the old writer is at rest.
  sideEffect(operationId,
             [&] { datastoreAdapter_.commitDatastoreWriterActivation(context, activation); });
  progress(operationId, "datastore_writer_lease_committed");
  safeBoundary(operationId);

  stage = "activate_candidate_datastore_writer";
  progress(operationId, "datastore_candidate_writer_start_started");
  context = executionContext(operationId);
  RuntimePlanCandidateOutput activated = startCandidateDatastoreWriter(
      operationId, context, candidate, activation, "datastore_candidate_writer_started");
  safeBoundary(operationId);

  // A SQLite release task has to wait until the candidate holds the writer. Other kinds ran theirs
  // before the handover.
  if (plan.data.kind == RuntimeDataKindV1::sqlite) {
    stage = "run_release_task";
    runReleaseTaskIfNeeded(operationId, plan, activated);
  }

  stage = "recheck_candidate_after_writer_activation";
  progress(operationId, "datastore_candidate_health_started");
  context = executionContext(operationId);
  // The earlier result says nothing about the candidate after its change of role, so it is checked
  // again. For SQLite this is the first check.
  sideEffect(operationId, [&] { runtimeAdapter_.checkCandidateHealth(context, activated); });
  journal_.recordDeploymentCheckpoint(operationId, "candidate_healthy_after_writer_activation",
                                      RuntimeCheckpointCandidateHealthy{}, {},
                                      /*dockerSideEffectsApplied=*/true);
  safeBoundary(operationId);

  stage = "validate_datastore_writer_activation";
  progress(operationId, "datastore_writer_validation_started");
  context = executionContext(operationId);
  sideEffect(operationId, [&] {
    datastoreAdapter_.validateDatastoreWriterActivation(context, activation, activated);
  });

  stage = "retire_previous_datastore_writer";
  progress(operationId, "datastore_previous_writer_retire_started");
  // Left to the end because until validation passes the old writer is only quiesced, not retired.
  sideEffect(operationId,
             [&] { runtimeAdapter_.retirePreviousDatastoreWriter(context, activation); });
  progress(operationId, "datastore_writer_active");
  safeBoundary(operationId);

  activated.resources.clear();  // recorded with "datastore_candidate_writer_started"
  return activated;
}

// Sorts the failure by rethrowing it into typed handlers, so the specific types must stay above
// std::exception. Handlers that neither return nor throw fall through to the common path below,
// which undoes what it can, records the failed stage and throws an annotated error.
RuntimePlanExecutor::Status RuntimePlanExecutor::settleDeploymentFailure(
    std::exception_ptr failure, const std::string& operationId, const std::string& stage) {
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimePlanIntegrationUnavailable& unavailable) {
    // A requested cancel outranks the block; otherwise the operation would wait for an integration
    // that nobody needs any more.
    if (currentStatus(operationId).cancellationRequested) return finishCancelled(operationId);
    try {
      compensateDatastoreWriterIfNeeded(operationId);
    } catch (const std::exception&) {
      // Blocked either way; the next run compensates again.
    }
    return block(operationId, unavailable.adapterMethod());
  } catch (const CancellationAtSafeBoundary&) {
    return finishCancelled(operationId);
  } catch (const RuntimePlanExecutorError& error) {
    // Thrown again with the current stage, leaving the operation as it is: no compensation and no
    // failure record.
    if (error.errorCase() == RuntimePlanExecutorError::Case::integrationBlocked) {
      throw RuntimePlanExecutorError::integrationBlocked(operationId, stage);
    }
    // Every other executor error is an ordinary failure of the stage, below.
  } catch (const RuntimeReleaseTaskExecutionError& error) {
    // Remembered instead of acted on at once, because the candidate must be stopped whether or not
    // the writer could be given back.
    bool compensated = true;
    try {
      compensateDatastoreWriterIfNeeded(operationId);
    } catch (const std::exception&) {
      compensated = false;
    }
    try {
      stopDeploymentCandidate(operationId);
    } catch (const std::exception&) {
    }
    if (!compensated) {
      try {
        // A writer that was not restored keeps the operation open as blocked, so a later run can
        // try again. Recording a failure would close it with the datastore in between.
        block(operationId, "datastore.compensateWriterActivation");
      } catch (const std::exception&) {
      }
    } else if (!corvel::isTerminal(currentStatus(operationId).state)) {
      // Uses the fixed name "failed.release_task", not the stage name. A timeout has its own error
      // code, whatever exit status came with it.
      journal_.finishOperation(operationId, RuntimeOperationStateV1::failed, "failed.release_task",
                               error.errorCase() == RuntimeReleaseTaskExecutionError::Case::timedOut
                                   ? "release_task_timed_out"
                                   : "release_task_failed");
    }
    // Rethrows the task error itself, so the caller keeps its captured output.
    throw;
  } catch (const std::exception& error) {
    if (RuntimeReleaseTaskExecution::isRedactionFinalizerUnavailable(error) ||
        RuntimeCandidateAvailability::isTemporarilyUnavailable(error)) {
      try {
        compensateDatastoreWriterIfNeeded(operationId);
      } catch (const std::exception&) {
      }
      throw;  // the operation stays open for a later call
    }
  }

  // Rule 7 and after: the stage failed. `failure` still holds the error.
  if (stage == "activate_gateway" || stage == "record_control_plane") {
    // An error here does not show whether the switch happened. Undoing it could take down a
    // release that is already serving, so nothing is compensated, and the next call repeats the
    // step.
    throw RuntimePlanExecutorError::activationAcknowledgementPending(operationId);
  }
  try {
    const RuntimeDeploymentExecutionRecord record = journal_.deploymentExecutionRecord(operationId);
    // The gateway can already point at the candidate when a resumed call fails early, for example
    // while recovering the datastore attachment. It then goes back to the release the application
    // still lists as active.
    if (record.release.gatewayActivated && record.application.activeReleaseId) {
      gatewayAdapter_.restorePreviousActivation(executionContext(operationId),
                                                *record.application.activeReleaseId);
    }
  } catch (const std::exception&) {
    // The gateway restore is best effort here; the datastore writer below is not.
  }
  try {
    compensateDatastoreWriterIfNeeded(operationId);
  } catch (const std::exception&) {
    try {
      stopDeploymentCandidate(operationId);
    } catch (const std::exception&) {
    }
    const Status status = currentStatus(operationId);
    // Returned untouched, so the cancel stays pending instead of being overwritten by a block.
    if (status.cancellationRequested) return status;
    return block(operationId, "datastore.compensateWriterActivation");
  }
  const Status status = currentStatus(operationId);
  if (corvel::isTerminal(status.state)) return status;
  if (status.cancellationRequested) return finishCancelled(operationId);
  const std::string suffix = failureSuffix(stage);
  // For stage "build_artifact" this records checkpoint "failed.build_artifact" and error code
  // "build_artifact_failed".
  journal_.finishOperation(operationId, RuntimeOperationStateV1::failed, "failed." + suffix,
                           suffix + "_failed");
  try {
    // Done after the failure is on record and with errors dropped, so trouble stopping the
    // candidate cannot hide why the deployment failed.
    stopDeploymentCandidate(operationId);
  } catch (const std::exception&) {
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    throw annotatedFailure(error, operationId, stage);
  }
  std::rethrow_exception(failure);  // not reached: only std::exception gets this far
}

// Gives way to the release that is already active; `previousReleaseId` is that release. Traffic
// goes back first, then the datastore writer, then the candidate is cancelled. A failure in any of
// the three blocks the operation, so it is not closed with part of the candidate's work still in
// force.
RuntimePlanExecutor::Status RuntimePlanExecutor::failDeploymentWithConflictingGeneration(
    const std::string& operationId, const std::string& previousReleaseId) {
  const RuntimePlanExecutionContext context = executionContext(operationId);
  try {
    gatewayAdapter_.restorePreviousActivation(context, previousReleaseId);
  } catch (const std::exception&) {
    return block(operationId, "gateway.restorePreviousActivation");
  }
  try {
    compensateDatastoreWriterIfNeeded(operationId);
  } catch (const std::exception&) {
    try {
      // Best effort, since the block below is reported either way.
      runtimeAdapter_.requestCancellation(executionContext(operationId));
    } catch (const std::exception&) {
    }
    return block(operationId, "datastore.compensateWriterActivation");
  }
  auto finishConflict = [&] {
    // Read again because the state may have become final since the record was loaded.
    const Status status = currentStatus(operationId);
    if (corvel::isTerminal(status.state)) return status;
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::failed,
                                    "failed.activation_generation_conflict",
                                    "activation_generation_conflict");
  };
  std::optional<RuntimePlanExecutionContext> fresh;
  try {
    // Without a context the adapter cannot be told which candidate to cancel, so the conflict is
    // recorded and the operation ends.
    fresh = executionContext(operationId);
  } catch (const std::exception&) {
    return finishConflict();
  }
  try {
    runtimeAdapter_.requestCancellation(*fresh);
  } catch (const std::exception&) {
    return block(operationId, "runtime.cancelConflictingGenerationCandidate");
  }
  return finishConflict();
}

}  // namespace tavrin
