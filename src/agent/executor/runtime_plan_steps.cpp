// The pieces every execution uses: execution records rebuilt from the journal, the step
// checkpoints and safe boundaries, cancellation with its compensations, blocking, and the release
// task.
#include <string>
#include <utility>
#include <vector>

#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/runtime_plan_executor_internal.h"
#include "agent/records/journal_error.h"
#include "agent/records/record_checks.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;

// Joined with a method name of at most 80 characters, the prefix gives a checkpoint of at most
// 100.
constexpr std::string_view kBlockedPrefix = "integration_blocked.";

}  // namespace

RuntimePlanExecutor::RuntimePlanExecutor(RuntimeStateJournal& journal,
                                         RuntimeApplicationSecretStore& secretStore,
                                         RuntimePlanBuildAdapting& buildAdapter,
                                         RuntimePlanRuntimeAdapting& runtimeAdapter,
                                         RuntimePlanDatastoreAdapting& datastoreAdapter,
                                         RuntimePlanGatewayAdapting& gatewayAdapter,
                                         RuntimePlanControlPlaneAdapting& controlPlaneAdapter)
    : journal_(journal),
      secretStore_(secretStore),
      buildAdapter_(buildAdapter),
      runtimeAdapter_(runtimeAdapter),
      datastoreAdapter_(datastoreAdapter),
      gatewayAdapter_(gatewayAdapter),
      controlPlaneAdapter_(controlPlaneAdapter) {}

bool RuntimePlanExecutor::isInFlightForTest(const std::string& operationId) const {
  std::lock_guard lock(mutex_);
  return inFlightOperations_.contains(operationId);
}

int RuntimePlanExecutor::joinedDrivesForTest() const {
  std::lock_guard lock(mutex_);
  return joinedDrives_;
}

bool RuntimePlanExecutor::hasPendingDrivesForTest() const {
  std::lock_guard lock(mutex_);
  return !pendingExecutions_.empty();
}

// Looks in both collections under one lock, so the answer describes a single moment. The private
// test helpers ask about one collection at a time.
bool RuntimePlanExecutor::isDriven(const std::string& operationId) const {
  std::lock_guard lock(mutex_);
  return inFlightOperations_.contains(operationId) || pendingExecutions_.contains(operationId);
}

// Rebuilds the context from the journal instead of from memory, so it also works for an operation
// this process did not start. It throws when the id is out of bounds or the plan or generation is
// missing, and the cancellation code uses that to tell whether anything can be addressed.
RuntimePlanExecutionContext RuntimePlanExecutor::executionContext(const std::string& operationId) {
  if (!isBoundedIdentifier(operationId)) throw RuntimeJournalError::boundExceeded("operation_id");
  RuntimeDeploymentExecutionRecord record = journal_.deploymentExecutionRecord(operationId);
  if (!record.release.plan || !record.operation.generation) {
    throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
  }
  // Only the plan is moved out of the local record; the other fields are still read after it. A
  // release without a stored runtime instance gets one derived from the operation, so op-1 yields
  // runtime-op-1 each time.
  return {.operationId = operationId,
          .idempotencyKey = record.operation.idempotencyKey,
          .plan = std::move(*record.release.plan),
          .planHash = record.release.planHash,
          .generation = *record.operation.generation,
          .runtimeInstanceId = record.release.runtimeInstanceId.value_or("runtime-" + operationId),
          .activeReleaseId = record.application.activeReleaseId,
          .previousReleaseId = record.application.previousReleaseId};
}

// The journal record gives the instance and its address. The resource list stays empty, so do not
// use this output to record ownership.
RuntimePlanCandidateOutput RuntimePlanExecutor::candidateOutput(
    const RuntimeReleaseExecutionRecord& release, const std::string& operationId) {
  if (!release.providerInstanceId || !release.localURL) {
    throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
  }
  return {.providerInstanceId = *release.providerInstanceId,
          .localURL = *release.localURL,
          .resources = {}};
}

corvel::RuntimeDeployPlanV1Result RuntimePlanExecutor::deploymentResult(
    const std::string& operationId) {
  if (!isBoundedIdentifier(operationId)) throw RuntimeJournalError::boundExceeded("operation_id");
  const RuntimeDeploymentExecutionRecord record = journal_.deploymentExecutionRecord(operationId);
  const RuntimeReleaseExecutionRecord& release = record.release;
  // A result needs full evidence. Unlike executionContext, no runtime instance id is derived here,
  // because a succeeded operation must have one stored.
  if (record.operation.state != RuntimeOperationStateV1::succeeded || !release.plan ||
      !release.runtimeInstanceId || !release.providerInstanceId || !release.localURL ||
      !release.ociDigest) {
    throw RuntimePlanExecutorError::incompleteDurableEvidence(operationId);
  }
  std::optional<std::string> previousRuntimeInstanceId;
  if (const auto& previous = record.application.previousReleaseId) {
    if (!isBoundedIdentifier(*previous)) throw RuntimeJournalError::boundExceeded("release_id");
    // A previous release whose record is gone leaves this id empty, while runtimeReady below still
    // says true, since it looks only at whether a previous release id exists.
    if (auto previousRelease = journal_.releaseExecutionRecord(*previous)) {
      previousRuntimeInstanceId = previousRelease->runtimeInstanceId;
    }
  }
  const corvel::RuntimePlanIdentityV1& identity = release.plan->identity;
  // A plan without data has nothing that could hold up a rollback, so it counts as data-ready
  // whatever the datastore state says.
  const bool withoutData = release.plan->data.kind == corvel::RuntimeDataKindV1::none;
  return {
      .runtimeBackend = "docker_desktop",
      .operationId = operationId,
      .planHash = release.planHash,
      .identities = {.localRecordId = identity.localRecordId,
                     .controlPlaneAppId = identity.controlPlaneAppId,
                     .runtimeApplicationId = identity.runtimeApplicationId,
                     .releaseId = identity.releaseId,
                     .runtimeInstanceId = *release.runtimeInstanceId,
                     .providerInstanceId = *release.providerInstanceId,
                     .datastoreId = release.datastoreId,
                     .routeBindingId = release.routeBindingId},
      .lifecycle = corvel::RuntimeDeploymentLifecycleV1::active,
      .generation = release.generation,
      .localURL = *release.localURL,
      .ociDigest = *release.ociDigest,
      .inspection = release.inspection,
      .rollback = {.runtimeReady = record.application.previousReleaseId.has_value(),
                   .dataReady = withoutData || release.datastoreState == "ready",
                   .previousRuntimeInstanceId = previousRuntimeInstanceId},
  };
}

// Stamps each adapter resource with the workspace, application, release, instance and generation,
// once as fields and once as labels. Both sets come from the same context, so they cannot
// disagree.
std::vector<RuntimeOwnedResourceRecord> RuntimePlanExecutor::ownedResources(
    const std::vector<RuntimePlanAdapterResource>& resources,
    const RuntimePlanExecutionContext& context) {
  if (resources.size() > 64) throw RuntimeJournalError::boundExceeded("adapter_resources");
  const corvel::RuntimePlanV1& plan = context.plan;
  std::vector<RuntimeOwnedResourceRecord> records;
  records.reserve(resources.size());
  for (const RuntimePlanAdapterResource& resource : resources) {
    RuntimeOwnedResourceRecord record{
        .resourceId = resource.resourceId,
        .kind = resource.kind,
        .providerId = resource.providerId,
        .workspaceId = plan.workspaceId,
        .runtimeApplicationId = plan.identity.runtimeApplicationId,
        .releaseId = plan.identity.releaseId,
        .runtimeInstanceId = context.runtimeInstanceId,
        .generation = context.generation,
        .ownershipLabels = {{"io.tavrin.owner", "runtime-agent"},
                            {"io.tavrin.workspace-id", plan.workspaceId},
                            {"io.tavrin.app-id", plan.identity.runtimeApplicationId},
                            {"io.tavrin.release-id", plan.identity.releaseId},
                            {"io.tavrin.runtime-instance-id", context.runtimeInstanceId},
                            {"io.tavrin.generation", std::to_string(context.generation)}},
    };
    // One invalid record throws and the whole list is lost, so a caller never receives a partly
    // checked list.
    record.validate();
    records.push_back(std::move(record));
  }
  return records;
}

std::string RuntimePlanExecutor::safeAdapterMethod(std::string_view method) {
  std::string kept;
  for (char character : method) {
    const bool allowed =
        (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
        (character >= '0' && character <= '9') || character == '.' || character == '_';
    if (allowed) kept.push_back(character);  // bytes of other scalars are never ASCII
  }
  if (kept.empty()) kept = "unknown";
  // The cut comes after the filter, so dropped characters do not use up the 80 that are kept.
  if (kept.size() > 80) kept.resize(80);
  return kept;
}

RuntimePlanExecutor::Status RuntimePlanExecutor::currentStatus(const std::string& operationId) {
  const corvel::RuntimeOperationStatusRequestV1 request{.operationId = operationId};
  request.validate();
  return journal_.operationStatus(request);
}

// Records progress of a running operation and marks side effects as applied. It therefore belongs
// after work that may have changed something, whereas block() passes false.
RuntimePlanExecutor::Status RuntimePlanExecutor::progress(const std::string& operationId,
                                                          const std::string& checkpoint) {
  return journal_.checkpoint(operationId, checkpoint, RuntimeOperationStateV1::running, {},
                             /*dockerSideEffectsApplied=*/true);
}

// Reads the status afresh, so a cancellation recorded while the last step ran is noticed before
// the next one starts.
void RuntimePlanExecutor::safeBoundary(const std::string& operationId) {
  finishCancellationIfRequested(currentStatus(operationId));
}

void RuntimePlanExecutor::finishCancellationIfRequested(const Status& status) {
  // The separate flag is tested too, because a request can be noted while the state still says
  // something else. Throwing only leaves the sequence of steps; the undoing is done in
  // finishCancelled.
  if (status.state == RuntimeOperationStateV1::cancelRequested ||
      status.state == RuntimeOperationStateV1::cancelled || status.cancellationRequested) {
    throw CancellationAtSafeBoundary{};
  }
}

// Tells whether the gateway may already route to the new release. The "started" checkpoints count
// as well, because the gateway call can have taken effect before the next checkpoint was written.
bool RuntimePlanExecutor::requiresGatewayCancellationCompensation(const Status& operation,
                                                                  bool releaseGatewayActivated) {
  const std::string& checkpoint = operation.checkpoint;
  switch (operation.kind) {
    case RuntimeOperationKindV1::deployment:
      return releaseGatewayActivated || checkpoint == "activation_started" ||
             checkpoint == "gateway_activated" || checkpoint == "control_plane_record_started";
    case RuntimeOperationKindV1::rollback:
      return checkpoint == "rollback_activation_started" ||
             checkpoint == "rollback_gateway_activated" ||
             checkpoint == "rollback_activation_acknowledgement_pending";
    case RuntimeOperationKindV1::linkPublication:
    case RuntimeOperationKindV1::unlinkPublication:
    case RuntimeOperationKindV1::createBackup:
    case RuntimeOperationKindV1::restoreBackup:
      return false;
  }
  return false;
}

// Undoes an operation in a fixed order: gateway, datastore writer, candidate, and only then the
// final journal state. When one of these steps fails, the status is returned unchanged, so the
// operation does not look finished and can be cancelled again.
RuntimePlanExecutor::Status RuntimePlanExecutor::finishCancelled(const std::string& operationId) {
  auto finishAsCancelled = [&] {
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::cancelled,
                                    "cancelled_at_safe_boundary", std::nullopt);
  };
  auto unchanged = [&] { return currentStatus(operationId); };

  // A backup's release is the application's active one: cancelling "its candidate" would stop
  // the serving application, so a backup at a safe boundary is only marked cancelled.
  const Status status = unchanged();
  if (status.kind == RuntimeOperationKindV1::createBackup ||
      status.kind == RuntimeOperationKindV1::restoreBackup) {
    return corvel::isTerminal(status.state) ? status : finishAsCancelled();
  }

  std::optional<RuntimeDeploymentExecutionRecord> record;
  if (isBoundedIdentifier(operationId)) {
    try {
      record = journal_.deploymentExecutionRecord(operationId);
    } catch (const std::exception&) {
      // Without a record there is nothing this process can compensate; report the status.
    }
  }
  if (!record) return status;
  const Status& operation = record->operation;
  // Once the control plane has recorded the activation, the new release is official. A
  // cancellation that arrives this late ends the operation as succeeded, and the rollback case
  // below follows the same rule.
  if (operation.kind == RuntimeOperationKindV1::deployment &&
      operation.checkpoint == "control_plane_recorded") {
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::succeeded, "activated",
                                    std::nullopt);
  }
  if (operation.kind == RuntimeOperationKindV1::rollback &&
      operation.checkpoint == "rollback_control_plane_recorded") {
    return journal_.finishOperation(operationId, RuntimeOperationStateV1::succeeded,
                                    "rollback_activated", std::nullopt);
  }

  // The route has to leave the candidate before the candidate is stopped, or the gateway would
  // point at an instance that no longer runs.
  if (requiresGatewayCancellationCompensation(operation, record->release.gatewayActivated)) {
    std::optional<RuntimePlanExecutionContext> context;
    try {
      context = executionContext(operationId);
    } catch (const std::exception&) {
    }
    if (context) {
      try {
        // With an active release the route goes back to it. On a first deployment there is none,
        // so the candidate's activation is simply discarded.
        if (const auto& active = record->application.activeReleaseId) {
          gatewayAdapter_.restorePreviousActivation(*context, *active);
        } else {
          gatewayAdapter_.discardCandidateActivation(*context);
        }
      } catch (const std::exception&) {
        return unchanged();  // a later cancel or execution finishes it
      }
    }
  }

  try {
    compensateDatastoreWriterIfNeeded(operationId);
  } catch (const std::exception&) {
    // The writer could not be restored, but the candidate is still asked to stop. A failure of
    // that request is dropped, because the operation stays open either way.
    try {
      runtimeAdapter_.requestCancellation(executionContext(operationId));
    } catch (const std::exception&) {
    }
    return unchanged();
  }

  std::optional<RuntimePlanExecutionContext> context;
  try {
    context = executionContext(operationId);
  } catch (const std::exception&) {
    return finishAsCancelled();  // nothing was started that could be addressed
  }
  // Cancelled is written only after the stop request was accepted. Writing it earlier would close
  // the operation with a candidate possibly still running.
  try {
    runtimeAdapter_.requestCancellation(*context);
  } catch (const std::exception&) {
    return unchanged();
  }
  return finishAsCancelled();
}

// Gives write access back to the previous writer. Without a recorded activation no writer was
// changed, and nothing happens.
void RuntimePlanExecutor::compensateDatastoreWriterIfNeeded(const std::string& operationId) {
  if (!isBoundedIdentifier(operationId)) throw RuntimeJournalError::boundExceeded("operation_id");
  const std::optional<RuntimePlanDatastoreWriterActivation> activation =
      journal_.datastoreWriterActivation(operationId);
  if (!activation) return;
  const RuntimePlanExecutionContext context = executionContext(operationId);
  // A SQLite candidate must stop writing before the earlier writer returns, since both would work
  // on the same files. This call stands outside the try block, so if it fails, no restoration is
  // attempted.
  if (activation->kind == corvel::RuntimeDataKindV1::sqlite) {
    runtimeAdapter_.quiesceCandidateDatastoreWriter(context, *activation);
  }
  try {
    // The datastore side comes first, then the runtime that uses it.
    datastoreAdapter_.restorePreviousDatastoreWriter(context, *activation);
    runtimeAdapter_.restoreRuntimeDatastoreWriter(context, *activation);
  } catch (const std::exception&) {
    try {
      runtimeAdapter_.requestCancellation(context);
    } catch (const std::exception&) {
    }
    // The first failure is the one reported. finishCancelled then requests the stop once more, so
    // the runtime adapter can see the same cancellation twice.
    throw;
  }
}

void RuntimePlanExecutor::stopDeploymentCandidate(const std::string& operationId) {
  std::optional<RuntimePlanExecutionContext> context;
  try {
    context = executionContext(operationId);
  } catch (const std::exception&) {
    return;  // nothing was started that can be addressed
  }
  // A failure here reaches the caller, unlike in finishCancelled, where it is turned into an
  // unchanged status.
  runtimeAdapter_.requestCancellation(*context);
}

// Keeps the blocked method readable in the checkpoint: gateway.activate becomes
// integration_blocked.gateway.activate. Filtering the name first keeps arbitrary text out of the
// journal.
RuntimePlanExecutor::Status RuntimePlanExecutor::block(const std::string& operationId,
                                                       std::string_view method) {
  return journal_.checkpoint(operationId, std::string(kBlockedPrefix) + safeAdapterMethod(method),
                             RuntimeOperationStateV1::blocked, {},
                             /*dockerSideEffectsApplied=*/false);
}

void RuntimePlanExecutor::convergeAfterSuccess(const Status& status) {
  if (status.state != RuntimeOperationStateV1::succeeded) return;
  // The operation has already succeeded, so a failure while converging must not turn it into an
  // error. No plan means there is nothing to converge.
  try {
    if (auto plan = journal_.releaseRuntimeConvergencePlan(status.runtimeApplicationId)) {
      runtimeAdapter_.convergeReleaseRuntime(*plan);
    }
  } catch (const std::exception&) {
    // The restart walk converges every application again.
  }
}

void RuntimePlanExecutor::runReleaseTaskIfNeeded(const std::string& operationId,
                                                 const corvel::RuntimePlanV1& plan,
                                                 const RuntimePlanCandidateOutput& candidate) {
  if (!plan.releaseTask) return;
  const RuntimePlanExecutionContext context = executionContext(operationId);
  // The result is judged after sideEffect has returned, so a task that ran and exited with an
  // error is kept apart from a call that failed to run it.
  const corvel::RuntimeTaskRunResultV1 result = sideEffect(operationId, [&] {
    return runtimeAdapter_.runReleaseTask(context, candidate, *plan.releaseTask);
  });
  RuntimeReleaseTaskExecution::requireSuccess(result, plan.identity.runtimeApplicationId);
}

}  // namespace tavrin
