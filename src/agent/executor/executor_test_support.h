// What the executor's tests share: scripted adapters that record every call and answer like the
// real ones would (for the integrations this build does not connect, and for the failures and
// interleavings a real engine cannot produce on demand), and a fixture with a real journal file,
// a real file keychain and a project folder. Header-only; tests include it, the library never.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/deploy/managed_build_plan.h"
#include "agent/deploy/runtime_plan_author.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/journal/journal_database.h"
#include "agent/journal/journal_open.h"
#include "agent/records/records_test_support.h"
#include "agent/secrets/application_secret_store.h"
#include "platform/keychain/keychain.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin::test {

/// Thrown by a hook to stop the process's work at that point as a crash would: nothing of the
/// executor catches it, so the journal keeps exactly what was written before.
struct SimulatedCrash {};

/// Every adapter at once. Each call is recorded as "<component>.<requirement>"; a hook set for
/// that name runs first (it may throw, cancel, or crash). The answers are consistent with each
/// other the way the real adapters' are: the candidate's address comes from its runtime
/// instance, a datastore's provider from its identifier and generation, and the writer lease
/// moves only when it is committed.
class ScriptedAdapters final : public RuntimePlanBuildAdapting,
                               public RuntimePlanRuntimeAdapting,
                               public RuntimePlanDatastoreAdapting,
                               public RuntimePlanGatewayAdapting,
                               public RuntimePlanControlPlaneAdapting {
 public:
  using Hook = std::function<void()>;

  /// Runs `hook` on every call of `method`.
  void on(const std::string& method, Hook hook) {
    // Replaces an earlier hook for the same name. The hook stays until it is replaced or
    // clearHooks is called.
    std::lock_guard lock(mutex_);
    hooks_[method] = std::move(hook);
  }
  /// Runs `hook` on the next call of `method` only.
  void once(const std::string& method, Hook hook) {
    // For that one call this hook takes the place of one set with on(), which applies again
    // afterwards. Setting it twice before a call keeps only the second.
    std::lock_guard lock(mutex_);
    onceHooks_[method] = std::move(hook);
  }
  /// Makes every call of `method` throw what `make` returns.
  template <class Error>
  void fail(const std::string& method, Error error) {
    // The error is captured by value and thrown as the type it was passed with, so pass the
    // concrete type that the code under test is expected to catch.
    on(method, [error] { throw error; });
  }
  void clearHooks() {
    // Clears both kinds of hooks only. The recorded calls, the datastore state and the answer
    // functions such as inspection stay as they are.
    std::lock_guard lock(mutex_);
    hooks_.clear();
    onceHooks_.clear();
  }

  std::vector<std::string> calls() const {
    // Returns a copy under the lock, so a test may look at the calls while the executor is still
    // working on another thread.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  int count(const std::string& method) const {
    // Compares the full name, such as "build.buildArtifact". A call whose hook threw is counted
    // too, because the call is recorded before the hook runs.
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), method));
  }

  // What answers may be changed to.
  std::function<corvel::RuntimeInspectionSummaryV1(const RuntimePlanBuildArtifact&)> inspection;
  // Replaces the whole result of a release task, for example to give a failing exit code. Like the
  // other answer functions it is read without the lock, so set it before the executor can be
  // calling.
  std::function<corvel::RuntimeTaskRunResultV1(const RuntimePlanExecutionContext&)> taskResult;
  // Changes a candidate just before it is returned, both when one is started and when a rollback
  // target is prepared.
  std::function<void(RuntimePlanCandidateOutput&)> candidateEdit;
  // Changes the output of a reverted restore. It runs with the adapters' mutex held, so it must
  // not call back into this object.
  std::function<void(RuntimePlanDatastoreOutput&)> revertEdit;
  // The same for a committed restore, with the same limit on calling back.
  std::function<void(RuntimePlanDatastoreOutput&)> commitEdit;

  // Build.
  RuntimePlanSourceEvidence validateSource(const corvel::RuntimePlanV1& plan, int) override {
    // The evidence repeats the digest the plan names, so the source matches its plan; a mismatch
    // has to be staged by a hook.
    record("build.validateSource");
    return {.archiveDigest = plan.sourceSHA256, .archiveBytes = 10240};
  }
  RuntimePlanBuildArtifact buildArtifact(const RuntimePlanExecutionContext& context, int,
                                         const RuntimePlanSecretValues& secrets) override {
    record("build.buildArtifact");
    {
      // record() has released the mutex by now, so it can be taken again. The list holds only the
      // latest build's secret names and no values.
      std::lock_guard lock(mutex_);
      buildSecretNames_.clear();
      for (const auto& [name, value] : secrets) buildSecretNames_.push_back(name);
    }
    // Everything about the image follows from the release identifier: r1 gives
    // tavrin.local/app:r1, the resource image-r1 and the digest of "r1". Repeating a build of one
    // release gives the same image, and two releases give different ones.
    const std::string& release = context.plan.identity.releaseId;
    return {.reference = "tavrin.local/app:" + release,
            .ociDigest = corvel::sha256Digest(release),
            .resources = {{.resourceId = "image-" + release,
                           .kind = RuntimeOwnedResourceKind::image,
                           .providerId = corvel::sha256Digest(release)}}};
  }
  corvel::RuntimeInspectionSummaryV1 inspectArtifact(
      const RuntimePlanExecutionContext&, const RuntimePlanBuildArtifact& artifact) override {
    record("build.inspectArtifact");
    // A test's answer replaces the default entirely; the default passes and repeats the digest it
    // was asked about.
    if (inspection) return inspection(artifact);
    return {.status = corvel::RuntimeInspectionStatusV1::passed,
            .inspectedArtifactDigest = artifact.ociDigest,
            .violationCodes = {}};
  }
  std::vector<std::string> buildSecretNames() const {
    std::lock_guard lock(mutex_);
    return buildSecretNames_;
  }

  // Runtime.
  RuntimePlanCandidateOutput startCandidate(const RuntimePlanExecutionContext& context,
                                            const RuntimePlanBuildArtifact&,
                                            const std::optional<RuntimePlanDatastoreOutput>&,
                                            const RuntimePlanSecretValues& secrets) override {
    record("runtime.startCandidate");
    {
      // Only the names of the latest start are kept, so a test that deploys twice sees the second
      // environment.
      std::lock_guard lock(mutex_);
      runtimeSecretNames_.clear();
      for (const auto& [name, value] : secrets) runtimeSecretNames_.push_back(name);
    }
    // The container and its address are derived from the runtime instance, so code that computes
    // candidateFor for the same instance gets the same values.
    RuntimePlanCandidateOutput candidate = candidateFor(context.runtimeInstanceId);
    candidate.resources = {{.resourceId = candidate.providerInstanceId,
                            .kind = RuntimeOwnedResourceKind::container,
                            .providerId = candidate.providerInstanceId}};
    // Runs after the resources are filled in, so an edit can alter or remove those as well.
    if (candidateEdit) candidateEdit(candidate);
    return candidate;
  }
  std::vector<std::string> runtimeSecretNames() const {
    std::lock_guard lock(mutex_);
    return runtimeSecretNames_;
  }
  void checkCandidateHealth(const RuntimePlanExecutionContext&,
                            const RuntimePlanCandidateOutput&) override {
    record("runtime.checkCandidateHealth");
  }
  corvel::RuntimeTaskRunResultV1 runReleaseTask(const RuntimePlanExecutionContext& context,
                                                const RuntimePlanCandidateOutput&,
                                                const corvel::RuntimeReleaseTaskV1&) override {
    record("runtime.runReleaseTask");
    // With no answer set the task succeeds with exit code 0. The context is passed so that an
    // answer can depend on the release.
    if (taskResult) return taskResult(context);
    return {.taskId = "release-" + context.plan.identity.releaseId,
            .runtimeApplicationId = context.plan.identity.runtimeApplicationId,
            .exitCode = 0,
            .standardOutput = "migrated\n",
            .standardError = "",
            .outputWasTruncated = false,
            .timedOut = false,
            .durationMilliseconds = 12};
  }
  void quiescePreviousDatastoreWriter(const RuntimePlanExecutionContext&,
                                      const RuntimePlanDatastoreWriterActivation&) override {
    // The writer steps on the runtime side leave only their names in the call log. The lease
    // itself is kept in the datastore half and moves in commitDatastoreWriterActivation, so tests
    // can check the order of the two.
    record("runtime.quiescePreviousDatastoreWriter");
  }
  void quiesceCandidateDatastoreWriter(const RuntimePlanExecutionContext&,
                                       const RuntimePlanDatastoreWriterActivation&) override {
    record("runtime.quiesceCandidateDatastoreWriter");
  }
  RuntimePlanCandidateOutput activateCandidateDatastoreWriter(
      const RuntimePlanExecutionContext&, const RuntimePlanCandidateOutput& candidate,
      const RuntimePlanDatastoreWriterActivation&) override {
    record("runtime.activateCandidateDatastoreWriter");
    // The candidate keeps its container and address when it becomes the writer, and the empty
    // resource list means this step adds none.
    return {.providerInstanceId = candidate.providerInstanceId,
            .localURL = candidate.localURL,
            .resources = {}};
  }
  void restoreRuntimeDatastoreWriter(const RuntimePlanExecutionContext&,
                                     const RuntimePlanDatastoreWriterActivation&) override {
    record("runtime.restoreRuntimeDatastoreWriter");
  }
  void retirePreviousDatastoreWriter(const RuntimePlanExecutionContext&,
                                     const RuntimePlanDatastoreWriterActivation&) override {
    record("runtime.retirePreviousDatastoreWriter");
  }
  void quiesceActiveRuntimeForDatastoreRestore(
      const corvel::RuntimeOperationStatusV1&, const RuntimeReleaseExecutionRecord&,
      const RuntimeDatastoreGenerationSwitchTarget&) override {
    // Records only. Together with the two steps below it lets a test follow how a restore stops,
    // reattaches and starts the active release.
    record("runtime.quiesceActiveRuntimeForDatastoreRestore");
  }
  void reattachActiveRuntimeForDatastoreRestore(
      const corvel::RuntimeOperationStatusV1&, const RuntimeReleaseExecutionRecord&,
      const RuntimeDatastoreGenerationSwitchTarget&,
      const RuntimePlanDatastoreOutput& datastore) override {
    record("runtime.reattachActiveRuntimeForDatastoreRestore");
    std::lock_guard lock(mutex_);
    // Kept in call order, so a restore that is reverted can show the new provider followed by the
    // old one.
    attachedProviders_.push_back(datastore.providerId);
  }
  void startActiveRuntimeAfterDatastoreRestore(const corvel::RuntimeOperationStatusV1&,
                                               const RuntimeReleaseExecutionRecord&,
                                               const RuntimeDatastoreGenerationSwitchTarget&,
                                               const RuntimePlanDatastoreOutput&) override {
    record("runtime.startActiveRuntimeAfterDatastoreRestore");
  }
  void discardStagedDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeDatastoreGenerationSwitchTarget& target) override {
    record("runtime.discardStagedDatastoreRestore");
    std::lock_guard lock(mutex_);
    // The operation asking for the discard and the one that staged the target are stored side by
    // side, because they need not be the same after an interruption.
    discardedRestores_.push_back({operation.operationId, target.operationId,
                                  target.targetProviderId});
  }
  /// Per discarded restore: the operation it was asked for, the target's operation and the
  /// target's staged provider.
  std::vector<std::vector<std::string>> discardedRestores() const {
    std::lock_guard lock(mutex_);
    return discardedRestores_;
  }
  /// The datastore providers the active release was reattached to, in order.
  std::vector<std::string> attachedProviders() const {
    std::lock_guard lock(mutex_);
    return attachedProviders_;
  }
  RuntimePlanCandidateOutput prepareRollbackTarget(
      const RuntimePlanExecutionContext&, const RuntimeReleaseExecutionRecord& target,
      const std::optional<RuntimePlanDatastoreOutput>&) override {
    record("runtime.prepareRollbackTarget");
    // A rollback starts nothing new: the target's recorded container and address are returned. A
    // record without them gives empty strings, which lets a test see how the executor treats such
    // a target.
    RuntimePlanCandidateOutput candidate{
        .providerInstanceId = target.providerInstanceId.value_or(""),
        .localURL = target.localURL.value_or(""),
        .resources = {}};
    if (candidateEdit) candidateEdit(candidate);
    return candidate;
  }
  void convergeReleaseRuntime(const RuntimeReleaseRuntimeConvergencePlan& plan) override {
    record("runtime.convergeReleaseRuntime");
    std::lock_guard lock(mutex_);
    // Noted by application, so a test can tell which ones a reconciliation reached.
    convergedApplications_.push_back(plan.runtimeApplicationId);
  }
  std::vector<std::string> convergedApplications() const {
    std::lock_guard lock(mutex_);
    return convergedApplications_;
  }
  void requestCancellation(const RuntimePlanExecutionContext& context) override {
    record("runtime.requestCancellation");
    std::lock_guard lock(mutex_);
    // The instance is kept as well as the call, so a test can check that the cancellation went to
    // the running candidate.
    cancelledInstances_.push_back(context.runtimeInstanceId);
  }
  std::vector<std::string> cancelledInstances() const {
    std::lock_guard lock(mutex_);
    return cancelledInstances_;
  }

  // Datastore.
  RuntimePlanDatastoreOutput prepareDatastore(const RuntimePlanExecutionContext& context,
                                              const std::string& datastoreId) override {
    record("datastore.prepareDatastore");
    std::lock_guard lock(mutex_);
    // The lookup creates the entry with generation 0, which stands for a datastore that was not
    // prepared yet.
    Datastore& datastore = datastores_[datastoreId];
    // Only the first preparation sets the kind and generation 1. Later releases find the existing
    // datastore and keep its generation, including one that a restore has raised.
    if (datastore.generation == 0) {
      datastore.kind = context.plan.data.kind;
      datastore.generation = 1;
    }
    // Passing none as the restored kind makes an sqlite attachment read-only: a candidate gets
    // write access only through the writer activation.
    return outputOf(datastoreId, datastore.generation, corvel::RuntimeDataKindV1::none);
  }
  RuntimePlanDatastoreWriterActivation planDatastoreWriterActivation(
      const RuntimePlanExecutionContext& context, const RuntimePlanDatastoreOutput& datastore,
      const RuntimePlanCandidateOutput& candidate) override {
    record("datastore.planDatastoreWriterActivation");
    std::lock_guard lock(mutex_);
    // Finds the datastore through the provider name that outputOf registered, so the datastore
    // must have been prepared before an activation is planned.
    const std::string datastoreId = datastoreOfProvider(datastore.providerId);
    const Datastore& state = datastores_[datastoreId];
    // Only plans the change; the lease is not touched here. The attachment is dereferenced without
    // a check, so the output handed in must carry one, as those of outputOf do.
    RuntimePlanDatastoreWriterActivation activation{
        .datastoreId = datastoreId,
        .kind = context.plan.data.kind,
        .generation = context.generation,
        .leaseToken = "lease-" + context.operationId,
        .candidateRuntimeInstanceId = context.runtimeInstanceId,
        .candidateProviderInstanceId = candidate.providerInstanceId,
        .currentAttachment = *datastore.attachment,
        .targetAttachment = *datastore.attachment,
        .requiresCandidateRecreation = context.plan.data.kind == corvel::RuntimeDataKindV1::sqlite};
    // Current and target attachment start equal and differ only in access, so the activation
    // expresses nothing but the step to writing.
    activation.targetAttachment.access = RuntimePlanDatastoreAttachmentAccess::readWrite;
    // The four previous fields are set together or not at all. For the first release of a
    // datastore there is no writer and they stay empty.
    if (state.writer) {
      activation.previousRuntimeInstanceId = state.writer->runtimeInstanceId;
      activation.previousProviderInstanceId = state.writer->providerInstanceId;
      activation.previousGeneration = state.writer->generation;
      activation.previousLeaseToken = state.writer->leaseToken;
    }
    return activation;
  }
  void commitDatastoreWriterActivation(
      const RuntimePlanExecutionContext&,
      const RuntimePlanDatastoreWriterActivation& activation) override {
    record("datastore.commitDatastoreWriterActivation");
    std::lock_guard lock(mutex_);
    // The one place that gives a candidate the lease. The values come from the activation and not
    // from the context, so what was planned is what is committed.
    datastores_[activation.datastoreId].writer =
        Writer{activation.candidateRuntimeInstanceId, activation.candidateProviderInstanceId,
               activation.generation, activation.leaseToken};
  }
  void validateDatastoreWriterActivation(const RuntimePlanExecutionContext&,
                                         const RuntimePlanDatastoreWriterActivation&,
                                         const RuntimePlanCandidateOutput&) override {
    record("datastore.validateDatastoreWriterActivation");
  }
  void restorePreviousDatastoreWriter(
      const RuntimePlanExecutionContext&,
      const RuntimePlanDatastoreWriterActivation& activation) override {
    record("datastore.restorePreviousDatastoreWriter");
    std::lock_guard lock(mutex_);
    Datastore& state = datastores_[activation.datastoreId];
    // One field is tested for all four, which relies on planDatastoreWriterActivation setting them
    // together. Putting back absolute values makes a second call harmless.
    if (activation.previousRuntimeInstanceId) {
      state.writer =
          Writer{*activation.previousRuntimeInstanceId, *activation.previousProviderInstanceId,
                 *activation.previousGeneration, *activation.previousLeaseToken};
    } else {
      // There was no writer before this activation, so undoing it leaves the lease free.
      state.writer.reset();
    }
  }
  /// The runtime instance holding the datastore's writer lease, if any.
  std::optional<std::string> writerOf(const std::string& datastoreId) const {
    std::lock_guard lock(mutex_);
    // Uses find instead of the index operator, so that asking about an unknown datastore does not
    // create one.
    auto found = datastores_.find(datastoreId);
    if (found == datastores_.end() || !found->second.writer) return std::nullopt;
    return found->second.writer->runtimeInstanceId;
  }
  void createBackup(const corvel::RuntimeOperationStatusV1&, const std::string&,
                    const std::string& backupId) override {
    record("datastore.createBackup");
    std::lock_guard lock(mutex_);
    // The identifier comes from the caller, which lets a test match the backup with the one the
    // journal names.
    backups_.push_back(backupId);
  }
  std::vector<std::string> backups() const {
    std::lock_guard lock(mutex_);
    return backups_;
  }
  RuntimeDatastoreGenerationSwitchTarget restoreBackupGeneration(
      const corvel::RuntimeOperationStatusV1& operation, const std::string& datastoreId,
      const std::string& backupId) override {
    record("datastore.restoreBackupGeneration");
    std::lock_guard lock(mutex_);
    // Stages a restore without changing the datastore. At generation 1, datastore "db" names
    // vol-db-g1 as active and vol-db-g2 as staged; the generation becomes 2 only in
    // commitRestoreGeneration.
    const Datastore& state = datastores_[datastoreId];
    const std::string active = providerOf(datastoreId, state.generation);
    const std::string staged = providerOf(datastoreId, state.generation + 1);
    return {.datastoreId = datastoreId,
            .kind = state.kind,
            .sourceBackupId = backupId,
            .runtimeApplicationId = operation.runtimeApplicationId,
            .idempotencyKey = operation.idempotencyKey,
            .expectedActiveProviderId = active,
            .expectedActiveVolumeName = active,
            .expectedActiveGeneration = state.generation,
            .targetProviderId = staged,
            .targetVolumeName = staged,
            .proposedGeneration = state.generation + 1,
            .operationId = operation.operationId};
  }
  RuntimePlanDatastoreOutput commitRestoreGeneration(
      const corvel::RuntimeOperationStatusV1&,
      const RuntimeDatastoreGenerationSwitchTarget& target) override {
    record("datastore.commitRestoreGeneration");
    std::lock_guard lock(mutex_);
    // The switch itself: from here the datastore serves the proposed generation, and later
    // preparations return that one.
    datastores_[target.datastoreId].generation = target.proposedGeneration;
    RuntimePlanDatastoreOutput output =
        outputOf(target.datastoreId, target.proposedGeneration, corvel::RuntimeDataKindV1::sqlite);
    if (commitEdit) commitEdit(output);
    return output;
  }
  RuntimePlanDatastoreOutput revertRestoreGeneration(
      const corvel::RuntimeOperationStatusV1&,
      const RuntimeDatastoreGenerationSwitchTarget& target) override {
    record("datastore.revertRestoreGeneration");
    std::lock_guard lock(mutex_);
    // Sets the earlier generation as an absolute value, so the result is the same whether the
    // commit had happened or not.
    datastores_[target.datastoreId].generation = target.expectedActiveGeneration;
    RuntimePlanDatastoreOutput output = outputOf(
        target.datastoreId, target.expectedActiveGeneration, corvel::RuntimeDataKindV1::sqlite);
    if (revertEdit) revertEdit(output);
    return output;
  }
  /// The generation the datastore serves now.
  std::uint64_t generationOf(const std::string& datastoreId) const {
    std::lock_guard lock(mutex_);
    auto found = datastores_.find(datastoreId);
    // Zero means the datastore is unknown or was not prepared, since a prepared one starts at 1.
    return found == datastores_.end() ? 0 : found->second.generation;
  }

  // Gateway.
  RuntimePlanGatewayOutput activateCandidate(const RuntimePlanExecutionContext& context,
                                             const RuntimePlanCandidateOutput&) override {
    record("gateway.activateCandidate");
    // The binding is named after the release, which is what link() and unlink() of the fixture
    // rely on.
    return gatewayOutput(context);
  }
  void restorePreviousActivation(const RuntimePlanExecutionContext&,
                                 const std::string& previousReleaseId) override {
    record("gateway.restorePreviousActivation");
    std::lock_guard lock(mutex_);
    // Keeps the release that traffic was sent back to, so a test can tell a restored activation
    // from a discarded candidate.
    restoredReleases_.push_back(previousReleaseId);
  }
  std::vector<std::string> restoredReleases() const {
    std::lock_guard lock(mutex_);
    return restoredReleases_;
  }
  void discardCandidateActivation(const RuntimePlanExecutionContext&) override {
    record("gateway.discardCandidateActivation");
  }
  RuntimePlanGatewayOutput activateRollback(const RuntimePlanExecutionContext& context,
                                            const RuntimeReleaseExecutionRecord&,
                                            const std::string&) override {
    record("gateway.activateRollback");
    // A binding of this activation's own: the target's first one stays recorded as it was.
    const std::string binding = "rb-" + context.operationId;
    // Built from the operation and not from the release, so rolling back twice to one release
    // gives two different bindings.
    return {.routeBindingId = binding,
            .resources = {{.resourceId = binding,
                           .kind = RuntimeOwnedResourceKind::routeBinding,
                           .providerId = binding}}};
  }
  void linkPublication(const corvel::RuntimeOperationStatusV1&,
                       const corvel::RuntimePublicationLinkRequestV1&) override {
    record("gateway.linkPublication");
  }
  void unlinkPublication(const corvel::RuntimeOperationStatusV1&,
                         const corvel::RuntimePublicationUnlinkRequestV1&) override {
    record("gateway.unlinkPublication");
  }

  // Control plane.
  void recordActivation(const RuntimePlanExecutionContext&,
                        const RuntimePlanGatewayOutput&) override {
    record("controlPlane.recordActivation");
  }
  void recordRollback(const RuntimePlanExecutionContext&, const RuntimePlanGatewayOutput&,
                      const std::string&) override {
    record("controlPlane.recordRollback");
  }

  /// The candidate a runtime instance is started as: a container named after it on a loopback
  /// port of its own.
  static RuntimePlanCandidateOutput candidateFor(const std::string& runtimeInstanceId) {
    // The port comes from the digest of the instance, so it is stable between runs. Four
    // characters from position 7 are read as a hexadecimal number and reduced to the range 20000
    // to 39999: "ffff" is 65535, the remainder by 20000 is 5535, and the port is 25535.
    const std::string digest = corvel::sha256Digest(runtimeInstanceId);
    const int port = 20000 + static_cast<int>(std::stoul(digest.substr(7, 4), nullptr, 16) % 20000);
    return {.providerInstanceId = "ctr-" + runtimeInstanceId,
            .localURL = "http://127.0.0.1:" + std::to_string(port),
            .resources = {}};
  }
  static std::string providerOf(const std::string& datastoreId, std::uint64_t generation) {
    // For example, "db" at generation 2 gives vol-db-g2. The same text serves as provider
    // identifier, volume name and resource identifier.
    return "vol-" + datastoreId + "-g" + std::to_string(generation);
  }

 private:
  // The holder of a datastore's writer lease. The fields are the ones an activation needs to give
  // the lease back later.
  struct Writer {
    std::string runtimeInstanceId;
    std::string providerInstanceId;
    std::uint64_t generation = 0;
    std::string leaseToken;
  };
  // The scripted state of one datastore: generation 0 until it is prepared, and no writer until an
  // activation is committed.
  struct Datastore {
    corvel::RuntimeDataKindV1 kind = corvel::RuntimeDataKindV1::sqlite;
    std::uint64_t generation = 0;
    std::optional<Writer> writer;
  };

  // Every adapter method calls this first, before it takes the mutex for its own work. A hook that
  // throws therefore ends the call before any scripted state has changed.
  void record(const std::string& method) {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the hook runs, so that a call which then fails or simulates a crash still
      // appears in the log.
      calls_.push_back(method);
      if (auto found = onceHooks_.find(method); found != onceHooks_.end()) {
        // Moved out and erased before it runs, so the hook is used up even if it throws, and it
        // may set a new one for the same method.
        hook = std::move(found->second);
        onceHooks_.erase(found);
      } else if (auto every = hooks_.find(method); every != hooks_.end()) {
        // Copied, so the hook can clear or replace the registered hooks while it is running
        // itself.
        hook = every->second;
      }
    }
    if (hook) hook();  // outside the lock: a hook may call back into the executor
  }

  /// A datastore's output as prepared (read-only) or as a restore leaves it (`restoredKind`
  /// sqlite: read-write), at a generation.
  RuntimePlanDatastoreOutput outputOf(const std::string& datastoreId, std::uint64_t generation,
                                      corvel::RuntimeDataKindV1 restoredKind) {
    // The caller must already hold the mutex; taking it here would lock it twice. This holds for
    // datastoreOfProvider too.
    const Datastore& state = datastores_[datastoreId];
    const std::string provider = providerOf(datastoreId, generation);
    // Remembers which datastore the provider belongs to. Entries of older generations stay, so a
    // provider from before a restore still leads back to its datastore.
    providers_[provider] = datastoreId;
    RuntimePlanDatastoreAttachment attachment{.kind = state.kind, .providerId = provider};
    // An sqlite datastore is reached as a mounted volume, where access decides between reading and
    // writing. Other kinds are reached over a network with a password file, and for them the
    // restored kind makes no difference.
    if (state.kind == corvel::RuntimeDataKindV1::sqlite) {
      attachment.volumeName = provider;
      attachment.mountPath = "/data";
      attachment.supplementalGroupId = 20000;
      attachment.access = restoredKind == corvel::RuntimeDataKindV1::sqlite
                              ? RuntimePlanDatastoreAttachmentAccess::readWrite
                              : RuntimePlanDatastoreAttachmentAccess::readOnly;
    } else {
      attachment.supplementalGroupId = 20001;
      attachment.networkName = "net-" + provider;
      attachment.networkAlias = "tavrin-db";
      attachment.port = 5432;
      attachment.credentialVolumeName = "cred-" + provider;
      attachment.passwordFilePath = "/run/tavrin-credentials/postgres-password";
    }
    // The one owned resource is reported as a volume whatever the kind, and its identifier is the
    // provider name.
    return {.providerId = provider,
            .resources = {{.resourceId = provider,
                           .kind = RuntimeOwnedResourceKind::volume,
                           .providerId = provider}},
            .attachment = attachment};
  }
  // The caller holds the mutex. A provider that outputOf did not register gives an empty
  // identifier.
  std::string datastoreOfProvider(const std::string& provider) { return providers_[provider]; }

  static RuntimePlanGatewayOutput gatewayOutput(const RuntimePlanExecutionContext& context) {
    // Release r1 gives rb-r1. Activating the same release again gives the same binding, unlike a
    // rollback.
    const std::string binding = "rb-" + context.plan.identity.releaseId;
    return {.routeBindingId = binding,
            .resources = {{.resourceId = binding,
                           .kind = RuntimeOwnedResourceKind::routeBinding,
                           .providerId = binding}}};
  }

  // Guards the private lists and maps below, and is mutable so that the const getters can take it.
  // It is not recursive, so a method holding it must not call record() or another locking method.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, Hook> hooks_;
  std::map<std::string, Hook> onceHooks_;
  std::vector<std::string> buildSecretNames_;
  std::vector<std::string> runtimeSecretNames_;
  std::vector<std::string> attachedProviders_;
  std::vector<std::vector<std::string>> discardedRestores_;
  std::vector<std::string> convergedApplications_;
  std::vector<std::string> cancelledInstances_;
  std::vector<std::string> restoredReleases_;
  std::vector<std::string> backups_;
  // Belongs to the adapters and not to the executor, so generations and writer leases survive the
  // fixture's restart(), as a real engine's volumes would.
  std::map<std::string, Datastore> datastores_;
  std::map<std::string, std::string> providers_;
};

/// Waits until `condition` holds, failing the test after five seconds; never sleeps blindly.
template <class Condition>
bool waitFor(Condition condition) {
  // The steady clock does not jump when the system time is changed, so the five seconds are real
  // ones.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested before the deadline, so one that already holds succeeds at once. It
  // runs many times in a row and should be cheap and without side effects.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "condition not reached within the deadline";
      // The failure is already reported; the return value lets the caller stop instead of going on
      // with a state that was not reached.
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

/// A gate a hook waits at until the test opens it (with a deadline, so a broken test ends).
class Gate {
 public:
  // May be called once only: a promise that already has its value throws on the second attempt.
  void open() { opened_.set_value(); }
  void waitOpen() {
    // Returns at once if the gate is already open. After ten seconds the failure is reported and
    // the hook goes on, so the executor's thread is released and can be joined.
    if (future_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "gate never opened";
    }
  }

 private:
  std::promise<void> opened_;
  // Initialised from opened_, so it must stay declared after it. A shared future lets several
  // hooks wait at the same gate.
  std::shared_future<void> future_ = opened_.get_future().share();
};

/// Secret name to value text, for building envelopes.
using SecretTexts = std::map<std::string, std::string>;

/// A deploy request for `plan` with its two envelopes.
struct DeployCall {
  // Carries the metadata of the two envelopes below. Replace an envelope without updating the
  // request and the two disagree, which is how a test can stage a transfer error.
  corvel::RuntimeDeployPlanV1Request request;
  // Owned here, because the executor is given only views of the bytes: the DeployCall must outlive
  // the call that uses them.
  corvel::SecretBytes buildEnvelope;
  corvel::SecretBytes runtimeEnvelope;
};

inline DeployCall deployCall(const corvel::RuntimePlanV1& plan, std::string idempotencyKey,
                             const SecretTexts& build = {}, const SecretTexts& runtime = {}) {
  // The texts become SecretBytes first, which is the form the envelope encoders take. Empty maps
  // still give two encoded envelopes, with a count of zero.
  corvel::SecretEnvelopeSecrets buildValues;
  for (const auto& [name, value] : build) buildValues.emplace(name, corvel::SecretBytes(value));
  corvel::SecretEnvelopeSecrets runtimeValues;
  for (const auto& [name, value] : runtime) {
    runtimeValues.emplace(name, corvel::SecretBytes(value));
  }
  // Encoded before the request is filled in, since count, payload size and name hash come out of
  // the encoding.
  auto builtEnvelope = corvel::BuildSecretEnvelopeV1::encode(buildValues);
  auto runtimeEnvelope = corvel::RuntimeSecretEnvelopeV1::encode(runtimeValues);
  DeployCall call;
  // The plan hash is computed here from the plan as passed, so tests may edit a plan freely until
  // they call this.
  call.request = {.idempotencyKey = std::move(idempotencyKey),
                  .plan = plan,
                  .planHash = plan.planHash(),
                  .buildSecrets = {.count = builtEnvelope.metadata.count,
                                   .payloadBytes = builtEnvelope.metadata.payloadBytes,
                                   .namesSHA256 = builtEnvelope.metadata.namesSHA256},
                  .runtimeSecrets = {.count = runtimeEnvelope.metadata.count,
                                     .payloadBytes = runtimeEnvelope.metadata.payloadBytes,
                                     .namesSHA256 = runtimeEnvelope.metadata.namesSHA256}};
  call.buildEnvelope = std::move(builtEnvelope.envelope);
  call.runtimeEnvelope = std::move(runtimeEnvelope.envelope);
  return call;
}

/// What a candidate's start or stop answers when its inspection of the engine's networks met a
/// network that another client of the shared engine removed meanwhile; engine tests retry it.
inline constexpr std::string_view kNetworkInspectionRace =
    "Tavrin could not safely inspect Docker and host network routes.";

/// `draft` readied for a real engine: the image's own start command, a health check of "/" that
/// begins at once with up to 30 one-second tries, and nothing beside the service.
inline void readyForEngine(corvel::RuntimePlanDraftV1& draft) {
  draft.service.startCommand.reset();
  draft.service.health.path = "/";
  draft.service.health.initialDelaySeconds = 0;
  draft.service.health.intervalSeconds = 1;
  draft.service.health.timeoutSeconds = 1;
  // Together with the one-second interval this gives a container about half a minute to answer
  // before it counts as unhealthy.
  draft.service.health.failureThreshold = 30;
  // Removes what would need more than the service's own container: a datastore, outgoing access, a
  // release task and secret values. Both envelopes can then be empty.
  draft.data = {};
  draft.egress = {};
  draft.releaseTask.reset();
  draft.secrets.clear();
}

/// The plan `draft` authors for the project folder behind `projectFd`, its managed build from
/// `catalog`, its snapshot sealed in `snapshotDirectory`.
inline corvel::RuntimePlanV1 authorWithCatalog(
    const corvel::RuntimePlanDraftV1& draft,
    const std::shared_ptr<const BuiltInManagedBuildCatalogProvider>& catalog,
    const std::filesystem::path& snapshotDirectory, int projectFd) {
  // The framework adapter and the author are given the same catalog, so the build that is chosen
  // and the entries it is checked against cannot differ.
  const RuntimePlanAuthor author(std::make_shared<const ProductionManagedFrameworkAdapter>(catalog),
                                 catalog, snapshotDirectory);
  return author.author({.draft = draft}, projectFd).plan;
}

/// `smallPlanWithOwnRecord` (no data, no secrets) with a data kind of its own.
inline corvel::RuntimePlanV1 planWithData(const std::string& application,
                                          const std::string& release,
                                          corvel::RuntimeDataKindV1 kind) {
  // Starts from the small plan and only replaces its data section. A kind of none matches neither
  // condition and leaves the plan as it was.
  corvel::RuntimePlanV1 plan = smallPlanWithOwnRecord(application, release);
  if (kind == corvel::RuntimeDataKindV1::sqlite) plan.data = corvel::test::sqliteData();
  if (kind == corvel::RuntimeDataKindV1::postgres) plan.data = corvel::test::postgresData();
  return plan;
}

/// A real journal file, a real file keychain, a project folder, the scripted adapters and an
/// executor over them. `restart()` does what an agent restart does: a new executor on the
/// journal reopened from its file, then launch reconciliation.
class ExecutorFixture : public testing::Test {
 protected:
  // Builds from the bottom up: folder, keychain, secret store, journal, executor. Each object
  // refers to the ones before it, so the order cannot be changed freely. A derived fixture has to
  // call this first.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "executor-XXXXXX").string();
    // The call writes the unique name into the pattern itself, which is why base_ is taken from it
    // only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    std::filesystem::create_directories(base_ / "project");
    // Opened as a directory for passing to deployments. The flag keeps the descriptor from leaking
    // into child processes.
    folder_ = ::open((base_ / "project").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
    keychain_ = std::make_unique<corvel::keychain::FileKeychain>(base_ / "keychain");
    secretStore_ = std::make_unique<RuntimeApplicationSecretStore>(
        std::make_unique<KeychainRuntimeApplicationSecretItemStore>(*keychain_,
                                                                    "test.runtime-secrets"));
    // Kept as a member because restart(), reopen() and trail() open the same file again.
    journalPath_ = base_ / "runtime" / std::string(kRuntimeJournalFileName);
    journal_ = std::make_unique<RuntimeStateJournal>(journalPath_);
    makeExecutor();
  }
  void TearDown() override {
    // The executor goes before the journal it refers to, and both are gone before the folder with
    // the journal file is removed.
    executor_.reset();
    journal_.reset();
    // The descriptor is still -1 when SetUp stopped before opening the folder, as TearDown runs in
    // that case too.
    if (folder_ >= 0) ::close(folder_);
    std::filesystem::remove_all(base_);
  }

  // The reference is valid until the next use...(), restart() or reopen(), which all replace the
  // executor. Ask again afterwards instead of keeping it.
  RuntimePlanExecutor& executor() { return *executor_; }
  RuntimeApplicationSecretStore& secretStore() { return *secretStore_; }
  corvel::keychain::Keychain& keychain() { return *keychain_; }
  /// A new executor whose gateway, control-plane or datastore adapter is `adapter` (the scripted
  /// one again when null), on the same journal.
  void useGateway(RuntimePlanGatewayAdapting* adapter) {
    // The adapter is not owned: it must live until the fixture is torn down or until null is set
    // again. The same goes for the three methods below.
    gateway_ = adapter;
    makeExecutor();
  }
  void useControlPlane(RuntimePlanControlPlaneAdapting* adapter) {
    controlPlane_ = adapter;
    makeExecutor();
  }
  void useDatastore(RuntimePlanDatastoreAdapting* adapter) {
    datastore_ = adapter;
    makeExecutor();
  }
  void useBuild(RuntimePlanBuildAdapting* adapter) {
    // A test that puts an adapter of its own in between must set null before destroying it,
    // because the current executor still refers to it.
    build_ = adapter;
    makeExecutor();
  }
  RuntimeStateJournal& journal() { return *journal_; }
  ScriptedAdapters& adapters() { return adapters_; }
  int folder() const { return folder_; }

  /// An agent restart: the executor and the journal go away; the journal file is opened again
  /// (which marks running operations interrupted) and launch reconciliation runs.
  void restart() {
    // The executor goes first because it uses the journal, and the journal is closed before its
    // file is opened again. The scripted adapters and the secret store stay, as an engine and a
    // keychain outlast an agent.
    executor_.reset();
    journal_.reset();
    journal_ = std::make_unique<RuntimeStateJournal>(journalPath_);
    makeExecutor();
    // Runs through the adapters, so hooks that are still set take effect here; clear the ones that
    // staged the crash first if reconciliation should succeed.
    executor_->reconcileAfterRestart();
  }

  /// The same without launch reconciliation: what was unfinished stays so.
  void reopen() {
    // Lets a test look at, or act on, the state between opening the journal and reconciling it.
    executor_.reset();
    journal_.reset();
    journal_ = std::make_unique<RuntimeStateJournal>(journalPath_);
    makeExecutor();
  }

  corvel::RuntimeOperationStatusV1 rollback(const std::string& application,
                                            const std::string& key) {
    // The hash is made from the same key and application that the request carries; they have to
    // agree, so the helper takes each value once.
    return executor().rollback(
        {.idempotencyKey = key,
         .requestHash = corvel::RuntimeRollbackApplicationRequestV1::makeRequestHash(
             key, application, std::nullopt),
         .runtimeApplicationId = application});
  }
  corvel::RuntimeOperationStatusV1 link(const std::string& application, const std::string& release,
                                        const std::string& key) {
    // The binding follows the name the scripted gateway gives on a deployment, so this fits a
    // release activated by deploy(). After a rollback the active binding is named after the
    // operation instead.
    corvel::RuntimePublicationLinkRequestV1 request{
        .idempotencyKey = key,
        .requestHash = "",
        .runtimeApplicationId = application,
        .releaseId = release,
        .routeBindingId = "rb-" + release,
        .publicURL = "https://" + application + ".example.com/"};
    // Filled in second, because the hash covers the binding and the address that were just put
    // into the request.
    request.requestHash = corvel::RuntimePublicationLinkRequestV1::makeRequestHash(
        key, application, release, request.routeBindingId, request.publicURL);
    return executor().linkPublication(request);
  }
  corvel::RuntimeOperationStatusV1 unlink(const std::string& application,
                                          const std::string& release, const std::string& key) {
    // The release is used only to name the binding; the request itself does not carry it.
    corvel::RuntimePublicationUnlinkRequestV1 request{.idempotencyKey = key,
                                                      .requestHash = "",
                                                      .runtimeApplicationId = application,
                                                      .routeBindingId = "rb-" + release};
    request.requestHash = corvel::RuntimePublicationUnlinkRequestV1::makeRequestHash(
        key, application, request.routeBindingId);
    return executor().unlinkPublication(request);
  }
  corvel::RuntimeOperationStatusV1 createBackup(const std::string& application,
                                                const std::string& datastoreId,
                                                const std::string& key) {
    // The result is an operation status. The identifier of the backup that was made can be read
    // from the adapters' backups().
    return executor().createBackup(
        {.idempotencyKey = key,
         .requestHash =
             corvel::RuntimeCreateBackupRequestV1::makeRequestHash(key, application, datastoreId),
         .runtimeApplicationId = application,
         .datastoreId = datastoreId});
  }
  corvel::RuntimeOperationStatusV1 restoreBackup(const std::string& application,
                                                 const std::string& datastoreId,
                                                 const std::string& backupId,
                                                 const std::string& key) {
    // Takes the datastore and the backup separately, and both enter the hash, so the same key with
    // another backup is a different request.
    return executor().restoreBackup(
        {.idempotencyKey = key,
         .requestHash = corvel::RuntimeRestoreBackupRequestV1::makeRequestHash(
             key, application, datastoreId, backupId),
         .runtimeApplicationId = application,
         .datastoreId = datastoreId,
         .backupId = backupId});
  }

  corvel::RuntimeDeployPlanV1Result deploy(const corvel::RuntimePlanV1& plan,
                                           const std::string& key, const SecretTexts& build = {},
                                           const SecretTexts& runtime = {}) {
    // Held in a local variable so that the envelopes outlive the call, which receives only views
    // of their bytes.
    DeployCall call = deployCall(plan, key, build, runtime);
    return executor().deploy(call.request, folder_, call.buildEnvelope.bytes(),
                             call.runtimeEnvelope.bytes());
  }

  corvel::RuntimeOperationStatusV1 status(const std::string& operationId) {
    return journal().operationStatus({.operationId = operationId});
  }
  corvel::RuntimeOperationStatusV1 cancel(const std::string& operationId) {
    return executor().cancel({.operationId = operationId});
  }

  /// The operation of the idempotency key, from the journal's list.
  corvel::RuntimeOperationStatusV1 operationOfKey(const std::string& key) {
    // The list is asked for by family and may hold more than the one operation, so the exact key
    // is compared below.
    auto list = journal().listOperations({.limit = 200, .idempotencyFamily = key});
    for (const auto& operation : list.operations) {
      if (operation.idempotencyKey == key) return operation;
    }
    // Reports the failure and returns an empty status, so later expectations of the test fail as
    // well instead of crashing.
    ADD_FAILURE() << "no operation under " << key;
    return {};
  }

  /// Every checkpoint the operation passed, in order, from the journal's events.
  std::vector<std::string> trail(const std::string& operationId) {
    // Opens a connection of its own to the journal file and reads the stored events directly, so
    // it shows what was really written and not what the executor holds in memory.
    RuntimeJournalDatabase database(journalPath_);
    RuntimeJournalStatement query = database.prepare(
        "SELECT kind, json_extract(detail, '$.checkpoint') FROM events WHERE operation_id = ? "
        "ORDER BY event_id");
    // Parameters are counted from 1, while the result columns read below are counted from 0.
    query.bindText(1, operationId);
    std::vector<std::string> checkpoints;
    while (query.step()) {
      // An event whose detail has no checkpoint gives a null here. Two such kinds still mark a
      // step and are added under a name; others are left out.
      if (auto checkpoint = query.optionalString(1)) {
        checkpoints.push_back(*checkpoint);
      } else {
        const std::string kind = query.requiredString(0);
        if (kind == "datastore_writer_activation_planned")
          checkpoints.push_back("(writer planned)");
        // Listed under the name of a checkpoint, so that expected trails of a restore read as one
        // sequence.
        if (kind == "datastore_generation_switch_planned") {
          checkpoints.push_back("backup_restore_target_staged");
        }
      }
    }
    return checkpoints;
  }

  /// A deployed application: a first release that serves, then (when `withPrevious`) a second
  /// one, so a rollback has its target. Returns the application's active release.
  std::string deployApplication(const std::string& application, corvel::RuntimeDataKindV1 kind,
                                bool withPrevious) {
    // Releases and keys are derived from the application, so several applications can be set up in
    // one test: "shop" gives shop-r1 under shop-k1, then shop-r2 under shop-k2.
    deploy(planWithData(application, application + "-r1", kind), application + "-k1");
    if (!withPrevious) return application + "-r1";
    // Once the second release is active, the first becomes the previous one that a rollback
    // returns to.
    deploy(planWithData(application, application + "-r2", kind), application + "-k2");
    return application + "-r2";
  }

  std::filesystem::path base_;
  std::filesystem::path journalPath_;

 private:
  void makeExecutor() {
    // The old executor is destroyed before the new one is made, so there are not two at once on
    // one journal.
    executor_.reset();
    executor_ = std::make_unique<RuntimePlanExecutor>(
        *journal_, *secretStore_,
        build_ ? *build_ : static_cast<RuntimePlanBuildAdapting&>(adapters_), adapters_,
        datastore_ ? *datastore_ : static_cast<RuntimePlanDatastoreAdapting&>(adapters_),
        gateway_ ? *gateway_ : static_cast<RuntimePlanGatewayAdapting&>(adapters_),
        controlPlane_ ? *controlPlane_ : static_cast<RuntimePlanControlPlaneAdapting&>(adapters_));
  }

  int folder_ = -1;
  // Declared before the executor, so it is destroyed after it and the executor's references stay
  // valid to the end.
  ScriptedAdapters adapters_;
  RuntimePlanGatewayAdapting* gateway_ = nullptr;
  RuntimePlanControlPlaneAdapting* controlPlane_ = nullptr;
  RuntimePlanDatastoreAdapting* datastore_ = nullptr;
  // These four pointers are borrowed, and null selects the scripted adapter. They keep their value
  // over restart() and reopen(), so a replaced adapter stays in use there.
  RuntimePlanBuildAdapting* build_ = nullptr;
  // Keychain, secret store, journal and executor are declared in the order they depend on each
  // other, since members are destroyed in reverse order.
  std::unique_ptr<corvel::keychain::Keychain> keychain_;
  std::unique_ptr<RuntimeApplicationSecretStore> secretStore_;
  std::unique_ptr<RuntimeStateJournal> journal_;
  std::unique_ptr<RuntimePlanExecutor> executor_;
};

}  // namespace tavrin::test
