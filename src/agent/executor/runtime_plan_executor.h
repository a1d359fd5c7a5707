// The agent's one executor of journaled runtime-plan operations: deployments, rollbacks,
// publication link and unlink, datastore backups and restores. Every durable fact lives in the
// journal; every effect outside the agent goes through one of the five adapters. Each step is
// bracketed by journal checkpoints, cancellation is honoured only between steps, and an operation
// cut short by a restart is driven on from its last checkpoint by reconcileAfterRestart().
#pragma once

#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "agent/executor/runtime_plan_adapters.h"
#include "agent/journal/journal_open.h"
#include "agent/records/journal_records.h"
#include "agent/secrets/application_secret_store.h"
#include "shared/agent/plan_deployment.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/operations.h"

namespace tavrin {

/// One per agent process, built by the service object after the journal, the secret store and
/// the adapters, all of which it borrows and which must outlive it.
///
/// Called from the request threads of the agent, any number at a time. It holds its one lock only
/// to read or change its two in-memory sets, never across a journal call or an adapter call, and
/// after every adapter call it reads the journal again, so a status read or a cancel request
/// always goes through while an operation runs. An operation is driven by one thread at a time: a
/// request that would drive an operation that is already running waits for that run and gets its
/// outcome. Every public call blocks until the operation it drives rests.
class RuntimePlanExecutor {
 public:
  using Status = corvel::RuntimeOperationStatusV1;

  RuntimePlanExecutor(RuntimeStateJournal& journal, RuntimeApplicationSecretStore& secretStore,
                      RuntimePlanBuildAdapting& buildAdapter,
                      RuntimePlanRuntimeAdapting& runtimeAdapter,
                      RuntimePlanDatastoreAdapting& datastoreAdapter,
                      RuntimePlanGatewayAdapting& gatewayAdapter,
                      RuntimePlanControlPlaneAdapting& controlPlaneAdapter);

  RuntimePlanExecutor(const RuntimePlanExecutor&) = delete;
  RuntimePlanExecutor& operator=(const RuntimePlanExecutor&) = delete;

  // Entry points.

  /// Validates the folder against the plan's source identity, takes in both secret envelopes,
  /// stores the secrets and begins the journal operation in one step, then runs the deployment.
  /// Throws integrationBlocked for a deployment that rests blocked, operationFailed for one that
  /// ended failed or cancelled, and what the deployment's stages pass on. The folder descriptor and
  /// the envelope bytes stay the caller's; decoded values are wiped on every exit.
  corvel::RuntimeDeployPlanV1Result deploy(const corvel::RuntimeDeployPlanV1Request& request,
                                           int directoryFileDescriptor,
                                           std::span<const std::uint8_t> buildSecretEnvelope,
                                           std::span<const std::uint8_t> runtimeSecretEnvelope);
  /// A deployment without folder, evidence or secrets: resumes what the journal holds.
  Status beginDeployment(const corvel::RuntimeBeginDeploymentRequestV1& request);
  Status operationStatus(const corvel::RuntimeOperationStatusRequestV1& request);
  corvel::RuntimeOperationListV1 listOperations(
      const corvel::RuntimeOperationListRequestV1& request);
  /// Records the request; an operation that no one drives right now is settled at once.
  Status cancel(const corvel::RuntimeCancelOperationRequestV1& request);
  Status rollback(const corvel::RuntimeRollbackApplicationRequestV1& request);
  Status linkPublication(const corvel::RuntimePublicationLinkRequestV1& request);
  Status unlinkPublication(const corvel::RuntimePublicationUnlinkRequestV1& request);
  Status createBackup(const corvel::RuntimeCreateBackupRequestV1& request);
  Status restoreBackup(const corvel::RuntimeRestoreBackupRequestV1& request);
  /// Drives every unfinished operation of the journal, oldest first, then converges the runtime
  /// of every managed application. Never throws.
  void reconcileAfterRestart() noexcept;
  /// Drives the application's unfinished deployments that no one drives right now, then converges
  /// its runtime. Never throws.
  void reconcileApplicationBeforeMutation(const std::string& runtimeApplicationId) noexcept;

  // Secret intake.

  /// The secrets of an envelope that its own validation has accepted, by name. Throws the secret
  /// store's invalidRequest, leaving nothing decoded behind.
  static RuntimePlanSecretValues decodeEnvelope(std::span<const std::uint8_t> envelope,
                                                std::string_view prefix);
  /// Checks the envelope read from one pipe against the transfer metadata of its request. Throws
  /// the envelope's invalidRequest.
  static void validateEnvelope(corvel::RuntimeSecretTransferKind pipe,
                               std::span<const std::uint8_t> envelope,
                               const corvel::RuntimeSecretTransferMetadataV1& transfer);
  /// Wipes every value, then empties the map.
  static void zeroize(RuntimePlanSecretValues& values, bool build);

  // Output checks: each throws incompleteDurableEvidence at its first failing rule.

  static bool isDigest(std::string_view text);
  static void validate(const RuntimePlanBuildArtifact& artifact);
  static void validate(const RuntimePlanCandidateOutput& candidate);
  static void validate(const RuntimePlanGatewayOutput& gateway);
  static void validate(const corvel::RuntimeInspectionSummaryV1& summary,
                       const std::string& artifactDigest);
  static void validate(const RuntimePlanDatastoreOutput& datastore,
                       corvel::RuntimeDataKindV1 expectedKind);
  static void validate(const RuntimePlanDatastoreWriterActivation& activation,
                       const RuntimePlanExecutionContext& context, const std::string& datastoreId,
                       const RuntimePlanDatastoreOutput& datastore,
                       const RuntimePlanCandidateOutput& candidate);
  static void validate(const RuntimePlanDatastoreOutput& datastore,
                       const RuntimeDatastoreGenerationSwitchTarget& target,
                       const std::string& expectedProviderId);
  static void validate(const RuntimeDatastoreGenerationSwitchTarget& target,
                       const RuntimeBackupExecutionRecord& execution);

  // Pure rules the executions share.

  /// Only ASCII letters, digits, "." and "_"; "unknown" when nothing is left; at most 80.
  static std::string safeAdapterMethod(std::string_view method);
  static bool requiresGatewayCancellationCompensation(const Status& operation,
                                                      bool releaseGatewayActivated);
  static int backupRestoreProgress(std::string_view checkpoint);
  static bool backupRestoreRequiresCompensation(std::string_view checkpoint);
  static bool isRetryablePublicationFailure(const std::exception& error);

  /// Whether an adapter call of the operation is under way right now.
  bool isInFlightForTest(const std::string& operationId) const;
  /// How many requests have waited for a drive that another request was running.
  int joinedDrivesForTest() const;
  /// Whether a drive of any operation is running.
  bool hasPendingDrivesForTest() const;

 private:
  // Durable side effects and execution records.
  template <class Body>
  auto sideEffect(const std::string& operationId, Body&& body) -> decltype(body());
  /// Runs `body` as the one drive of the operation, or waits for the drive already running and
  /// returns (or throws) its outcome.
  template <class Body>
  Status driveExclusively(const std::string& operationId, Body&& body);
  bool isDriven(const std::string& operationId) const;
  RuntimePlanExecutionContext executionContext(const std::string& operationId);
  RuntimePlanCandidateOutput candidateOutput(const RuntimeReleaseExecutionRecord& release,
                                             const std::string& operationId);
  corvel::RuntimeDeployPlanV1Result deploymentResult(const std::string& operationId);
  std::vector<RuntimeOwnedResourceRecord> ownedResources(
      const std::vector<RuntimePlanAdapterResource>& resources,
      const RuntimePlanExecutionContext& context);
  Status currentStatus(const std::string& operationId);
  Status progress(const std::string& operationId, const std::string& checkpoint);
  void safeBoundary(const std::string& operationId);

  // Cancellation, blocking and failure.
  static void finishCancellationIfRequested(const Status& status);
  Status finishCancelled(const std::string& operationId);
  void compensateDatastoreWriterIfNeeded(const std::string& operationId);
  void stopDeploymentCandidate(const std::string& operationId);
  Status block(const std::string& operationId, std::string_view method);
  void convergeAfterSuccess(const Status& status);

  // Release tasks.
  void runReleaseTaskIfNeeded(const std::string& operationId, const corvel::RuntimePlanV1& plan,
                              const RuntimePlanCandidateOutput& candidate);

  // Executions.
  Status executeDeployment(const std::string& operationId,
                           std::optional<int> directoryFileDescriptor,
                           const std::optional<RuntimePlanSourceEvidence>& sourceEvidence);
  Status runDeploymentStages(const std::string& operationId,
                             std::optional<int> directoryFileDescriptor,
                             const std::optional<RuntimePlanSourceEvidence>& sourceEvidence,
                             RuntimeResolvedApplicationSecrets& secrets, std::string& stage);
  RuntimePlanCandidateOutput activateDeploymentDatastoreWriter(
      const std::string& operationId, const RuntimeDeploymentExecutionRecord& record,
      const RuntimePlanDatastoreOutput& datastore, const RuntimePlanCandidateOutput& candidate,
      std::string& stage);
  /// Starts `candidate` as the datastore's writer under `activation` and records it at
  /// `checkpoint`; the writer that starts must be the candidate itself.
  RuntimePlanCandidateOutput startCandidateDatastoreWriter(
      const std::string& operationId, const RuntimePlanExecutionContext& context,
      const RuntimePlanCandidateOutput& candidate,
      const RuntimePlanDatastoreWriterActivation& activation, const std::string& checkpoint);
  Status settleDeploymentFailure(std::exception_ptr failure, const std::string& operationId,
                                 const std::string& stage);
  Status failDeploymentWithConflictingGeneration(const std::string& operationId,
                                                 const std::string& previousReleaseId);
  Status executePublication(const std::string& operationId,
                            const RuntimePublicationExecutionRequest& request);
  Status executeBackup(const std::string& operationId);
  Status executeBackupRestore(const RuntimeBackupExecutionRecord& execution);
  Status settleBackupRestoreFailure(
      std::exception_ptr failure, const std::string& operationId,
      const std::optional<RuntimeDatastoreGenerationSwitchTarget>& target);
  Status compensateBackupRestore(const std::string& operationId,
                                 const RuntimeDatastoreGenerationSwitchTarget& target);
  Status resumeBackupRestoreCompensation(const RuntimeBackupExecutionRecord& execution,
                                         const RuntimeDatastoreGenerationSwitchTarget& target);
  Status markBackupRestoreCompensationRequired(const std::string& operationId);
  Status executeRollback(const std::string& operationId);
  RuntimePlanCandidateOutput activateRollbackDatastoreWriter(
      const std::string& operationId, const RuntimePlanExecutionContext& context,
      const std::string& datastoreId, const RuntimePlanDatastoreOutput& datastore,
      const RuntimePlanCandidateOutput& candidate);
  void convergeRollbackFailureRuntime(const std::string& operationId) noexcept;

  RuntimeStateJournal& journal_;
  RuntimeApplicationSecretStore& secretStore_;
  RuntimePlanBuildAdapting& buildAdapter_;
  RuntimePlanRuntimeAdapting& runtimeAdapter_;
  RuntimePlanDatastoreAdapting& datastoreAdapter_;
  RuntimePlanGatewayAdapting& gatewayAdapter_;
  RuntimePlanControlPlaneAdapting& controlPlaneAdapter_;

  mutable std::mutex mutex_;
  /// Operations with an adapter call under way. Guarded by mutex_.
  std::set<std::string> inFlightOperations_;
  /// The outcome of the drive running for each operation; a second request joins it. Guarded by
  /// mutex_.
  std::map<std::string, std::shared_future<Status>> pendingExecutions_;
  /// Guarded by mutex_.
  int joinedDrives_ = 0;
};

}  // namespace tavrin
