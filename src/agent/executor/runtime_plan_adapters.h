// The five adapter interfaces through which the plan executor reaches everything outside the
// journal (Docker, the datastore, the gateway, the backend), and the values that cross them.
// Every adapter call blocks until its effect is done and throws on failure; the executor calls it
// from its own worker threads, never with a lock held, and may call the same step again with the
// same context after a restart or a repeated request, so every implementation accepts a repeat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/records/convergence_plan.h"
#include "agent/records/database_plan_activation_records.h"
#include "agent/records/datastore_switch_records.h"
#include "agent/records/journal_records.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"
#include "shared/plan/inspection.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/operations.h"
#include "shared/plan/plan.h"
#include "shared/plan/release_task.h"

namespace tavrin {

/// Secret name to value bytes, as the build and the candidate receive them.
using RuntimePlanSecretValues = corvel::SecretEnvelopeSecrets;

// RuntimePlanExecutionContext, RuntimePlanAdapterResource and RuntimePlanBuildArtifact are the
// records' own (database_plan_activation_records.h): the database-plan activation records embed
// them, so there is one definition with one JSON form.

/// A started candidate or rollback target. Never encoded.
struct RuntimePlanCandidateOutput {
  std::string providerInstanceId;  // the application container
  std::string localURL;            // loopback "http://127.0.0.1:<port>" at which it answers
  std::vector<RuntimePlanAdapterResource> resources = {};

  bool operator==(const RuntimePlanCandidateOutput&) const = default;
};

/// A prepared datastore as the datastore adapter reports it. Never encoded.
struct RuntimePlanDatastoreOutput {
  std::string providerId;
  std::vector<RuntimePlanAdapterResource> resources = {};                   // at most 64
  std::optional<RuntimePlanDatastoreAttachment> attachment = std::nullopt;  // same providerId

  bool operator==(const RuntimePlanDatastoreOutput&) const = default;
};

/// The result of a gateway activation. Never encoded.
struct RuntimePlanGatewayOutput {
  std::string routeBindingId;
  std::vector<RuntimePlanAdapterResource> resources = {};

  bool operator==(const RuntimePlanGatewayOutput&) const = default;
};

/// The canonical archive of a project folder as source validation measured it. Never encoded.
struct RuntimePlanSourceEvidence {
  std::string archiveDigest;  // "sha256:" digest of the canonical archive
  std::uint64_t archiveBytes = 0;

  bool operator==(const RuntimePlanSourceEvidence&) const = default;
};

/// An adapter's answer that the step it was asked to do has no connected integration. Inside an
/// execution the executor turns it into a durably blocked operation; elsewhere (a construction
/// failure of the service) it reaches the client as an internal failure.
class RuntimePlanIntegrationUnavailable : public corvel::CorvelError {
 public:
  explicit RuntimePlanIntegrationUnavailable(std::string adapterMethod);

  /// The dotted name of the missing integration or adapter method ("gateway.activateCandidate").
  const std::string& adapterMethod() const { return adapterMethod_; }

  bool operator==(const RuntimePlanIntegrationUnavailable& other) const {
    return adapterMethod_ == other.adapterMethod_;
  }

 private:
  std::string adapterMethod_;
};

/// Source validation, image build and inspection.
class RuntimePlanBuildAdapting {
 public:
  virtual ~RuntimePlanBuildAdapting() = default;

  /// Measures the canonical archive of the folder; throws when it differs from the plan's source
  /// identity or breaks a limit. `directoryFileDescriptor` stays the caller's.
  virtual RuntimePlanSourceEvidence validateSource(const corvel::RuntimePlanV1& plan,
                                                   int directoryFileDescriptor) = 0;
  virtual RuntimePlanBuildArtifact buildArtifact(const RuntimePlanExecutionContext& context,
                                                 int directoryFileDescriptor,
                                                 const RuntimePlanSecretValues& buildSecrets) = 0;
  virtual corvel::RuntimeInspectionSummaryV1 inspectArtifact(
      const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact) = 0;
};

/// Candidate containers, release tasks, writer moves, restore quiesce and reattach, rollback
/// targets, convergence and cancellation.
class RuntimePlanRuntimeAdapting {
 public:
  virtual ~RuntimePlanRuntimeAdapting() = default;

  virtual RuntimePlanCandidateOutput startCandidate(
      const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact,
      const std::optional<RuntimePlanDatastoreOutput>& datastore,
      const RuntimePlanSecretValues& runtimeSecrets) = 0;
  virtual void checkCandidateHealth(const RuntimePlanExecutionContext& context,
                                    const RuntimePlanCandidateOutput& candidate) = 0;
  virtual corvel::RuntimeTaskRunResultV1 runReleaseTask(
      const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate,
      const corvel::RuntimeReleaseTaskV1& task) = 0;
  virtual void quiescePreviousDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) = 0;
  virtual void quiesceCandidateDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) = 0;
  /// The candidate once it holds the writer, recreated when the activation requires it.
  virtual RuntimePlanCandidateOutput activateCandidateDatastoreWriter(
      const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate,
      const RuntimePlanDatastoreWriterActivation& activation) = 0;
  virtual void restoreRuntimeDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) = 0;
  virtual void retirePreviousDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) = 0;
  virtual void quiesceActiveRuntimeForDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& activeRelease,
      const RuntimeDatastoreGenerationSwitchTarget& target) = 0;
  virtual void reattachActiveRuntimeForDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& activeRelease,
      const RuntimeDatastoreGenerationSwitchTarget& target,
      const RuntimePlanDatastoreOutput& datastore) = 0;
  virtual void startActiveRuntimeAfterDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& activeRelease,
      const RuntimeDatastoreGenerationSwitchTarget& target,
      const RuntimePlanDatastoreOutput& datastore) = 0;
  /// Removes the staged objects of a restore that ended before its active release was stopped:
  /// they hold a copy of the backup's data and nothing will use them again. Only objects proved
  /// to be that restore's staged generation are removed.
  virtual void discardStagedDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeDatastoreGenerationSwitchTarget& target) = 0;
  virtual RuntimePlanCandidateOutput prepareRollbackTarget(
      const RuntimePlanExecutionContext& context, const RuntimeReleaseExecutionRecord& target,
      const std::optional<RuntimePlanDatastoreOutput>& datastore) = 0;
  virtual void convergeReleaseRuntime(const RuntimeReleaseRuntimeConvergencePlan& plan) = 0;
  /// Stops the context's candidate; also called for a candidate that never started.
  virtual void requestCancellation(const RuntimePlanExecutionContext& context) = 0;
};

/// Datastore preparation, writer leases, backups and restore generations.
class RuntimePlanDatastoreAdapting {
 public:
  virtual ~RuntimePlanDatastoreAdapting() = default;

  virtual RuntimePlanDatastoreOutput prepareDatastore(const RuntimePlanExecutionContext& context,
                                                      const std::string& datastoreId) = 0;
  virtual RuntimePlanDatastoreWriterActivation planDatastoreWriterActivation(
      const RuntimePlanExecutionContext& context, const RuntimePlanDatastoreOutput& datastore,
      const RuntimePlanCandidateOutput& candidate) = 0;
  virtual void commitDatastoreWriterActivation(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) = 0;
  virtual void validateDatastoreWriterActivation(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation,
      const RuntimePlanCandidateOutput& candidate) = 0;
  virtual void restorePreviousDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) = 0;
  virtual void createBackup(const corvel::RuntimeOperationStatusV1& operation,
                            const std::string& datastoreId, const std::string& backupId) = 0;
  virtual RuntimeDatastoreGenerationSwitchTarget restoreBackupGeneration(
      const corvel::RuntimeOperationStatusV1& operation, const std::string& datastoreId,
      const std::string& backupId) = 0;
  virtual RuntimePlanDatastoreOutput commitRestoreGeneration(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeDatastoreGenerationSwitchTarget& target) = 0;
  virtual RuntimePlanDatastoreOutput revertRestoreGeneration(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeDatastoreGenerationSwitchTarget& target) = 0;
};

/// Tunnel bindings of releases and publications.
class RuntimePlanGatewayAdapting {
 public:
  virtual ~RuntimePlanGatewayAdapting() = default;

  virtual RuntimePlanGatewayOutput activateCandidate(
      const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate) = 0;
  virtual void restorePreviousActivation(const RuntimePlanExecutionContext& context,
                                         const std::string& previousReleaseId) = 0;
  virtual void discardCandidateActivation(const RuntimePlanExecutionContext& context) = 0;
  virtual RuntimePlanGatewayOutput activateRollback(const RuntimePlanExecutionContext& context,
                                                    const RuntimeReleaseExecutionRecord& target,
                                                    const std::string& currentReleaseId) = 0;
  virtual void linkPublication(const corvel::RuntimeOperationStatusV1& operation,
                               const corvel::RuntimePublicationLinkRequestV1& request) = 0;
  virtual void unlinkPublication(const corvel::RuntimeOperationStatusV1& operation,
                                 const corvel::RuntimePublicationUnlinkRequestV1& request) = 0;
};

/// Recording activations and rollbacks with the backend.
class RuntimePlanControlPlaneAdapting {
 public:
  virtual ~RuntimePlanControlPlaneAdapting() = default;

  virtual void recordActivation(const RuntimePlanExecutionContext& context,
                                const RuntimePlanGatewayOutput& gateway) = 0;
  virtual void recordRollback(const RuntimePlanExecutionContext& context,
                              const RuntimePlanGatewayOutput& gateway,
                              const std::string& replacedReleaseId) = 0;
};

}  // namespace tavrin
