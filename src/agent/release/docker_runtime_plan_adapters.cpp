/*
 * Carries the executor's steps over to the borrowed controller and hands its results and
 * exceptions back unchanged. The adapters keep nothing between calls, so what links one step to
 * the next, such as an artifact or a candidate, travels through the caller. A few methods do more
 * than forward: source validation bypasses the controller, a build seals the folder first, and a
 * release task runs inside a step scope and may end in a restart.
 */
#include "agent/release/docker_runtime_plan_adapters.h"

#include "agent/executor/secure_source_validation.h"
#include "agent/host/build_context_snapshot.h"

namespace tavrin {

RuntimePlanSourceEvidence DockerRuntimePlanBuildAdapter::validateSource(
    const corvel::RuntimePlanV1& plan, int directoryFileDescriptor) {
  // Shares the secure adapter's check, so a source is judged by the same rules there and here.
  return SecureRuntimePlanBuildAdapter::validateSource(plan, directoryFileDescriptor);
}

RuntimePlanBuildArtifact DockerRuntimePlanBuildAdapter::buildArtifact(
    const RuntimePlanExecutionContext& context, int directoryFileDescriptor,
    const RuntimePlanSecretValues& buildSecrets) {
  // Sealing comes first so that the build reads fixed content: a file edited in the folder
  // afterwards cannot reach the image. The controller borrows the snapshot, which this local keeps
  // alive until the build returns.
  const auto snapshot =
      SecureBuildContextSnapshot::seal(directoryFileDescriptor, kSecureBuildContextLimits);
  return controller_.buildRuntimePlanArtifact(context, *snapshot, buildSecrets);
}

corvel::RuntimeInspectionSummaryV1 DockerRuntimePlanBuildAdapter::inspectArtifact(
    const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact) {
  return controller_.inspectRuntimePlanArtifact(context, artifact);
}

RuntimePlanCandidateOutput DockerRuntimePlanRuntimeAdapter::startCandidate(
    const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact,
    const std::optional<RuntimePlanDatastoreOutput>& datastore,
    const RuntimePlanSecretValues& runtimeSecrets) {
  // An empty optional becomes a null pointer, meaning no datastore. The pointer refers to the
  // caller's object and is good only for this call.
  return controller_.startRuntimePlanCandidate(context, artifact, datastore ? &*datastore : nullptr,
                                               runtimeSecrets);
}

void DockerRuntimePlanRuntimeAdapter::checkCandidateHealth(
    const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate) {
  controller_.checkRuntimePlanCandidateHealth(context, candidate);
}

corvel::RuntimeTaskRunResultV1 DockerRuntimePlanRuntimeAdapter::runReleaseTask(
    const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate,
    const corvel::RuntimeReleaseTaskV1& task) {
  // The key depends on the release alone: release "r7" gives "release-task-r7" on every attempt,
  // so a repeated call is recognisable as the same task.
  const corvel::RuntimeTaskRunRequestV1 request{
      .idempotencyKey = "release-task-" + context.plan.identity.releaseId,
      .runtimeApplicationId = context.plan.identity.runtimeApplicationId,
      .providerInstanceId = candidate.providerInstanceId,
      .arguments = task.arguments,
      .timeoutSeconds = task.timeoutSeconds};
  // Opened before the task because runTask needs its token, and closed on return, so the restart
  // below still belongs to the same operation's step.
  const DockerRuntimeController::RuntimePlanStepScope scope(controller_, context.operationId);
  corvel::RuntimeTaskRunResultV1 result =
      controller_.runTask(request, /*permitsExitedUnpublishedCandidate=*/true, scope.token());
  // Both conditions count: a task that timed out gets no restart even with exit code 0. A failed
  // task is not thrown here; its result goes back for the caller to judge.
  if (result.exitCode == 0 && !result.timedOut) {
    controller_.restartReleaseTaskCandidateIfNeeded(request);
  }
  return result;
}

// This method and the four after it pass on one activation record. Nothing here enforces their
// order, so the caller must keep it.
void DockerRuntimePlanRuntimeAdapter::quiescePreviousDatastoreWriter(
    const RuntimePlanExecutionContext& context,
    const RuntimePlanDatastoreWriterActivation& activation) {
  controller_.quiescePreviousRuntimePlanDatastoreWriter(context, activation);
}

void DockerRuntimePlanRuntimeAdapter::quiesceCandidateDatastoreWriter(
    const RuntimePlanExecutionContext& context,
    const RuntimePlanDatastoreWriterActivation& activation) {
  controller_.quiesceCandidateRuntimePlanDatastoreWriter(context, activation);
}

RuntimePlanCandidateOutput DockerRuntimePlanRuntimeAdapter::activateCandidateDatastoreWriter(
    const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate,
    const RuntimePlanDatastoreWriterActivation& activation) {
  return controller_.activateCandidateRuntimePlanDatastoreWriter(context, candidate, activation);
}

void DockerRuntimePlanRuntimeAdapter::restoreRuntimeDatastoreWriter(
    const RuntimePlanExecutionContext& context,
    const RuntimePlanDatastoreWriterActivation& activation) {
  controller_.restoreRuntimePlanDatastoreWriter(context, activation);
}

void DockerRuntimePlanRuntimeAdapter::retirePreviousDatastoreWriter(
    const RuntimePlanExecutionContext& context,
    const RuntimePlanDatastoreWriterActivation& activation) {
  controller_.retirePreviousRuntimePlanDatastoreWriter(context, activation);
}

// The restore steps work from the operation status and the active release's record, as they act on
// a running release and not on a plan's candidate.
void DockerRuntimePlanRuntimeAdapter::quiesceActiveRuntimeForDatastoreRestore(
    const corvel::RuntimeOperationStatusV1& operation,
    const RuntimeReleaseExecutionRecord& activeRelease,
    const RuntimeDatastoreGenerationSwitchTarget& target) {
  controller_.quiesceActiveRuntimeForDatastoreRestore(operation, activeRelease, target);
}

void DockerRuntimePlanRuntimeAdapter::reattachActiveRuntimeForDatastoreRestore(
    const corvel::RuntimeOperationStatusV1& operation,
    const RuntimeReleaseExecutionRecord& activeRelease,
    const RuntimeDatastoreGenerationSwitchTarget& target,
    const RuntimePlanDatastoreOutput& datastore) {
  // The datastore is a plain reference: unlike a candidate start, this step has no case without
  // one.
  controller_.reattachActiveRuntimeForDatastoreRestore(operation, activeRelease, target, datastore);
}

void DockerRuntimePlanRuntimeAdapter::startActiveRuntimeAfterDatastoreRestore(
    const corvel::RuntimeOperationStatusV1& operation,
    const RuntimeReleaseExecutionRecord& activeRelease,
    const RuntimeDatastoreGenerationSwitchTarget& target,
    const RuntimePlanDatastoreOutput& datastore) {
  controller_.startActiveRuntimeAfterDatastoreRestore(operation, activeRelease, target, datastore);
}

RuntimePlanCandidateOutput DockerRuntimePlanRuntimeAdapter::prepareRollbackTarget(
    const RuntimePlanExecutionContext& context, const RuntimeReleaseExecutionRecord& target,
    const std::optional<RuntimePlanDatastoreOutput>& datastore) {
  // Null again stands for a release without a datastore.
  return controller_.prepareRuntimePlanRollbackTarget(context, target,
                                                      datastore ? &*datastore : nullptr);
}

void DockerRuntimePlanRuntimeAdapter::convergeReleaseRuntime(
    const RuntimeReleaseRuntimeConvergencePlan& plan) {
  // No execution context comes along, so the convergence plan must hold everything the step needs.
  controller_.convergeReleaseRuntime(plan);
}

void DockerRuntimePlanRuntimeAdapter::requestCancellation(
    const RuntimePlanExecutionContext& context) {
  // Opens no step scope: the context is all that ties this request to the step it should stop,
  // which may be running on another thread.
  controller_.cancelRuntimePlanCandidate(context);
}

void DockerRuntimePlanRuntimeAdapter::discardStagedDatastoreRestore(
    const corvel::RuntimeOperationStatusV1& operation,
    const RuntimeDatastoreGenerationSwitchTarget& target) {
  // Needs no datastore output, so it can be called for a restore that never got as far as having
  // one.
  controller_.discardStagedDatastoreRestore(operation, target);
}

}  // namespace tavrin
