// The plan executor's build and runtime adapters on Docker. Both are thin values over the agent's
// one DockerRuntimeController, which they borrow: it must outlive them. Any thread may call them;
// the controller keeps one application's steps apart and lets a cancellation stop a running
// start, health or rollback step of the same operation.
#pragma once

#include "agent/docker/docker_foundation.h"
#include "agent/executor/runtime_plan_adapters.h"
#include "agent/release/release_candidate.h"

namespace tavrin {

// The build half of the pair. The caller carries the artifact from buildArtifact into
// inspectArtifact, since the adapter does not remember it.
class DockerRuntimePlanBuildAdapter final : public RuntimePlanBuildAdapting {
 public:
  // Binding the reference is all that happens here; no Docker command runs until a method is
  // called.
  explicit DockerRuntimePlanBuildAdapter(DockerRuntimeController& controller)
      : controller_(controller) {}

  // Does not go through the controller, so this check is outside the controller's ordering of an
  // application's steps.
  RuntimePlanSourceEvidence validateSource(const corvel::RuntimePlanV1& plan,
                                           int directoryFileDescriptor) override;
  /// Seals the folder (which stays the caller's) and builds from the sealed copy.
  RuntimePlanBuildArtifact buildArtifact(const RuntimePlanExecutionContext& context,
                                         int directoryFileDescriptor,
                                         const RuntimePlanSecretValues& buildSecrets) override;
  // Violations come back as codes in a summary with status failed, while an image that cannot be
  // read throws. Callers must handle both.
  corvel::RuntimeInspectionSummaryV1 inspectArtifact(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanBuildArtifact& artifact) override;

 private:
  // Being a reference, it can never be null or pointed elsewhere, and it rules out assigning one
  // adapter to another.
  DockerRuntimeController& controller_;
};

// The runtime half: it starts and checks candidates, runs release tasks, moves the datastore
// writer between releases, and serves restores, rollbacks and cancellation. Candidates and
// datastore outputs are passed in on each call and not kept.
class DockerRuntimePlanRuntimeAdapter final : public RuntimePlanRuntimeAdapting {
 public:
  explicit DockerRuntimePlanRuntimeAdapter(DockerRuntimeController& controller)
      : controller_(controller) {}

  // An empty `datastore` reaches the controller as a null pointer.
  RuntimePlanCandidateOutput startCandidate(
      const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact,
      const std::optional<RuntimePlanDatastoreOutput>& datastore,
      const RuntimePlanSecretValues& runtimeSecrets) override;
  // There is no result to inspect, so an unhealthy candidate can only be reported by an exception.
  void checkCandidateHealth(const RuntimePlanExecutionContext& context,
                            const RuntimePlanCandidateOutput& candidate) override;
  /// The release task at most once per candidate: key "release-task-" + release id.
  corvel::RuntimeTaskRunResultV1 runReleaseTask(const RuntimePlanExecutionContext& context,
                                                const RuntimePlanCandidateOutput& candidate,
                                                const corvel::RuntimeReleaseTaskV1& task) override;
  void quiescePreviousDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) override;
  void quiesceCandidateDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) override;
  // The only step of the writer switch with a result: a new candidate output beside the one passed
  // in, which stays unchanged.
  RuntimePlanCandidateOutput activateCandidateDatastoreWriter(
      const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate,
      const RuntimePlanDatastoreWriterActivation& activation) override;
  void restoreRuntimeDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) override;
  void retirePreviousDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) override;
  // First of three restore steps that share `operation`, `activeRelease` and `target`; the same
  // values must go to each, as no state here connects them.
  void quiesceActiveRuntimeForDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& activeRelease,
      const RuntimeDatastoreGenerationSwitchTarget& target) override;
  // Takes the datastore output that the quiesce step does without, so that output must exist by
  // now.
  void reattachActiveRuntimeForDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& activeRelease,
      const RuntimeDatastoreGenerationSwitchTarget& target,
      const RuntimePlanDatastoreOutput& datastore) override;
  // Takes the same arguments as the reattach step; that the reattachment came first is the
  // caller's duty.
  void startActiveRuntimeAfterDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& activeRelease,
      const RuntimeDatastoreGenerationSwitchTarget& target,
      const RuntimePlanDatastoreOutput& datastore) override;
  // `target` is the recorded release to return to, while `context` describes the operation doing
  // so. The result has the same type as a fresh candidate's, so later steps can treat both alike.
  RuntimePlanCandidateOutput prepareRollbackTarget(
      const RuntimePlanExecutionContext& context, const RuntimeReleaseExecutionRecord& target,
      const std::optional<RuntimePlanDatastoreOutput>& datastore) override;
  void convergeReleaseRuntime(const RuntimeReleaseRuntimeConvergencePlan& plan) override;
  // May be called while another thread is inside a step of the same operation; that is its
  // purpose.
  void requestCancellation(const RuntimePlanExecutionContext& context) override;
  void discardStagedDatastoreRestore(const corvel::RuntimeOperationStatusV1& operation,
                                     const RuntimeDatastoreGenerationSwitchTarget& target) override;

 private:
  DockerRuntimeController& controller_;
};

}  // namespace tavrin
