// The agent's durable state journal: one SQLite file, created, hardened, migrated and checked
// when the journal object is made, then reached only through the journal's serial queue.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/journal/journal_database.h"
#include "agent/journal/application_deletion_records.h"
#include "agent/journal/backup_journal_records.h"
#include "agent/journal/database_connection_records.h"
#include "agent/journal/database_observation_records.h"
#include "agent/journal/database_plan_activation_records.h"
#include "agent/journal/journal_records.h"
#include "agent/journal/studio_journal_records.h"
#include "agent/journal/subnet_reservations.h"
#include "shared/agent/deployment_history.h"
#include "shared/database/application_reservation.h"
#include "shared/database/database_resources.h"
#include "shared/studio/studio_contracts.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/operations.h"
#include "shared/plan/prepared_artifact.h"

namespace corvel {
struct RuntimePlanV2;
}  // namespace corvel

namespace tavrin {

/// The deployment history lists at most this many releases, newest first, so that its reply
/// (about 2 KiB per entry at the identifier bounds) stays inside one 1 MiB agent message.
inline constexpr std::size_t kRuntimeDeploymentHistoryMaximumEntries = 400;

// Records defined beside the record families that build them.
struct RuntimePlanDatastoreWriterActivation;
struct RuntimeDatastoreGenerationSwitchTarget;
struct RuntimeReleaseRuntimeConvergencePlan;
struct RuntimeCLIProjectDeploymentResumeRecord;
struct RuntimeCLIProjectPublishedSecretRecord;
struct RuntimePreparedArtifactJournalRecordV2;

/// The journal file's name inside the runtime root.
inline constexpr std::string_view kRuntimeJournalFileName = "runtime-journal.sqlite3";

/// Owns one connection to the journal file and the serial queue that every call runs on. Made on
/// the agent's start-up thread; afterwards any thread may call it, one call at a time. A second
/// journal object on the same file (the Docker layer's) has its own connection and queue; the two
/// meet only through SQLite's locks and the 5000 ms busy timeout.
///
/// Every mutation commits before its call returns, but a step after the commit may still fail
/// (re-applying file permissions, for one): treat a journal error from a mutation as "maybe
/// applied" and retry it idempotently.
class RuntimeStateJournal {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// Creates the directory (0700) and file (0600) when missing, refuses a symbolic link, a file
  /// with a second hard link or one owned by another user, configures the connection (WAL,
  /// synchronous FULL, foreign keys, busy timeout 5000 ms, trusted schema off), migrates to the
  /// current schema version, checks required columns and integrity, repairs a stale publication
  /// projection and marks operations left running as interrupted.
  /// Throws RuntimeJournalError, or corvel::SystemError when the directory cannot be created
  /// or its mode set. The file is never deleted or recreated on failure. Blocks on disk I/O.
  explicit RuntimeStateJournal(std::filesystem::path databasePath, Clock now = defaultClock());
  RuntimeStateJournal(const RuntimeStateJournal&) = delete;
  RuntimeStateJournal& operator=(const RuntimeStateJournal&) = delete;

  const std::filesystem::path& databasePath() const { return databasePath_; }
  std::chrono::system_clock::time_point now() const { return now_(); }

  /// Runs `body(database)` on the journal's queue and returns its value or rethrows its error.
  /// Check plain arguments before calling; never call back into this journal from `body`.
  template <class Body>
  auto onQueue(Body&& body) -> std::invoke_result_t<Body&, RuntimeJournalDatabase&> {
    return queue_.run([&]() -> decltype(auto) { return body(database_); });
  }

  static Clock defaultClock();

  // Public operations. Each checks its arguments on the caller's thread (a failure throws before
  // the queue and changes nothing), then runs its body on the queue: a read, one immediate
  // transaction, or one single statement. Results and errors of the body reach the caller
  // unchanged. Never call these from inside onQueue.

  // Operations, checkpoints and evidence.
  corvel::RuntimeOperationStatusV1 beginDeployment(
      const corvel::RuntimeBeginDeploymentRequestV1& request);
  corvel::RuntimeOperationStatusV1 operationStatus(
      const corvel::RuntimeOperationStatusRequestV1& request);
  corvel::RuntimeOperationListV1 listOperations(
      const corvel::RuntimeOperationListRequestV1& request);
  corvel::RuntimeOperationStatusV1 cancel(const corvel::RuntimeCancelOperationRequestV1& request);
  corvel::RuntimeOperationStatusV1 checkpoint(
      const std::string& operationId, const std::string& checkpoint,
      corvel::RuntimeOperationStateV1 state,
      const std::vector<RuntimeOwnedResourceRecord>& resources, bool dockerSideEffectsApplied);
  corvel::RuntimeOperationStatusV1 recordDeploymentCheckpoint(
      const std::string& operationId, const std::string& checkpoint,
      const RuntimeDeploymentCheckpointEvidence& evidence,
      const std::vector<RuntimeOwnedResourceRecord>& resources, bool dockerSideEffectsApplied);
  std::vector<RuntimeReconciliationRecord> operationsRequiringReconciliation();
  RuntimeDeploymentExecutionRecord deploymentExecutionRecord(const std::string& operationId);

  // Application and release state reads.
  std::optional<RuntimeApplicationJournalState> applicationState(
      const std::string& runtimeApplicationId);
  std::optional<RuntimeReleaseExecutionRecord> releaseExecutionRecord(const std::string& releaseId);
  std::vector<RuntimeActiveReleaseExecutionRecord> activeReleaseExecutionRecords();
  std::vector<corvel::RuntimeSecretReferenceV1> secretReferences(const std::string& releaseId);
  std::vector<corvel::RuntimeSecretReferenceV1> activeRuntimeSecretReferences(
      const std::string& runtimeApplicationId);
  corvel::RuntimePlanPreviewResultV1 preview(const corvel::RuntimePlanPreviewRequestV1& request);
  corvel::RuntimeSecurityReportV1 securityReport(
      const corvel::RuntimeSecurityReportRequestV1& request);
  corvel::RuntimeDatastoreStatusV1 datastoreStatus(
      const corvel::RuntimeDatastoreStatusRequestV1& request);
  /// Newest first, at most kRuntimeDeploymentHistoryMaximumEntries, so the reply fits one message.
  std::vector<corvel::RuntimeDeploymentHistoryEntry> deploymentHistory();
  std::optional<std::string> successfulDeploymentOperationId(const std::string& releaseId);
  /// The release's version-2 plan companion, checked against its stored hash and release id;
  /// nothing for a release without one.
  std::optional<corvel::RuntimePlanV2> databaseRuntimePlanV2(const std::string& releaseId);
  /// Records a new managed application, or renames the same one (filling a missing control-plane
  /// identifier); another workspace, local record or control-plane identifier is refused.
  corvel::RuntimeApplicationReservationResultV2 reserveRuntimeApplication(
      const corvel::RuntimeApplicationReservationV2& reservation);

  // Completion, rollback, publications, backups and datastore hand-overs.
  corvel::RuntimeOperationStatusV1 finishOperation(const std::string& operationId,
                                                   corvel::RuntimeOperationStateV1 state,
                                                   const std::string& checkpoint,
                                                   const std::optional<std::string>& errorCode);
  corvel::RuntimeOperationStatusV1 beginRollback(
      const corvel::RuntimeRollbackApplicationRequestV1& request);
  corvel::RuntimeOperationStatusV1 linkPublication(
      const corvel::RuntimePublicationLinkRequestV1& request);
  corvel::RuntimeOperationStatusV1 unlinkPublication(
      const corvel::RuntimePublicationUnlinkRequestV1& request);
  RuntimePublicationExecutionRequest publicationExecutionRequest(const std::string& operationId);
  std::optional<RuntimeActivePublicationRecord> activePublication(
      const std::string& runtimeApplicationId);
  std::int64_t applyHostingProfileResumePublicationSubset(
      const std::set<std::string>& activeRuntimeApplicationIds);
  corvel::RuntimeOperationStatusV1 beginCreateBackup(
      const corvel::RuntimeCreateBackupRequestV1& request);
  corvel::RuntimeOperationStatusV1 beginRestoreBackup(
      const corvel::RuntimeRestoreBackupRequestV1& request);
  RuntimeBackupExecutionRecord backupExecutionRecord(const std::string& operationId);
  corvel::RuntimeOperationStatusV1 recordDatastoreWriterActivation(
      const std::string& operationId, const std::string& checkpoint,
      const RuntimePlanDatastoreWriterActivation& activation);
  std::optional<RuntimePlanDatastoreWriterActivation> datastoreWriterActivation(
      const std::string& operationId);
  corvel::RuntimeOperationStatusV1 recordDatastoreGenerationSwitchTarget(
      const std::string& operationId, const std::string& checkpoint,
      const RuntimeDatastoreGenerationSwitchTarget& target);
  std::optional<RuntimeDatastoreGenerationSwitchTarget> datastoreGenerationSwitchTarget(
      const std::string& operationId);

  // Convergence, command-line project deployments and prepared artifacts.
  std::optional<RuntimeReleaseRuntimeConvergencePlan> releaseRuntimeConvergencePlan(
      const std::string& runtimeApplicationId);
  std::vector<RuntimeReleaseRuntimeConvergencePlan> releaseRuntimeConvergencePlans();
  std::optional<RuntimeCLIProjectDeploymentResumeRecord> cliProjectDeploymentResumeRecord(
      const std::string& runtimeApplicationId);
  RuntimeCLIProjectDeploymentResumeRecord rearmFailedCLIProjectDeployment(
      const RuntimeCLIProjectDeploymentResumeRecord& record);
  std::optional<RuntimeCLIProjectPublishedSecretRecord> cliPublishedProjectSecretRecord(
      const std::string& runtimeApplicationId);
  RuntimePreparedArtifactJournalRecordV2 recordPreparedArtifactV2(
      const corvel::RuntimePreparedArtifactV2& artifact, const std::string& idempotencyKey,
      const std::string& requestHash);
  std::optional<RuntimePreparedArtifactJournalRecordV2> preparedArtifactV2(
      const std::string& preparedArtifactId);
  std::optional<RuntimePreparedArtifactJournalRecordV2> preparedArtifactV2ForIdempotencyKey(
      const std::string& idempotencyKey);
  void markPreparedArtifactConsumedV2(const std::string& preparedArtifactId,
                                      const corvel::RuntimePlanV1& plan);

  // Databases, attachments, database operations, temporary connections, backups, state reports,
  // studio sessions, database-plan activations and application deletion fences.
#include "agent/journal/entries_database_status.inc"
#include "agent/journal/entries_database_studio.inc"
#include "agent/journal/entries_database_reports.inc"
#include "agent/journal/entries_database_operations.inc"
#include "agent/journal/entries_database_backups.inc"
#include "agent/journal/entries_database_plan_activation.inc"
#include "agent/journal/entries_database_outcomes.inc"
#include "agent/journal/entries_database_application_deletion.inc"

  /// The Docker network subnet reservations, on this journal's connection and queue; the subnet
  /// allocator holds it for the journal's life.
  RuntimeDockerNetworkSubnetReservationLedger& dockerNetworkSubnetLedger() { return subnetLedger_; }

  /// Re-applies owner-only modes to the journal file and its WAL and shared-memory files; every
  /// successful change calls it after its commit.
  void setPrivateDatabasePermissions();

 private:
  /// Steps that run before the connection opens (directory and file checks); returns `path`.
  static const std::filesystem::path& preparedPath(const std::filesystem::path& path);
  void launch();
  void configure();
  void migrate();
  void verifySchema();
  void repairSuccessfulRollbackPublicationProjection();
  void verifyIntegrity();
  void markRunningOperationsInterruptedAfterRestart();

  std::filesystem::path databasePath_;
  Clock now_;
  RuntimeJournalDatabase database_;  // touched only inside queue_ (or during the launch)
  RuntimeJournalSerialQueue queue_;
  RuntimeJournalDockerNetworkSubnetLedger subnetLedger_;  // on database_ and queue_
};

/// Launch steps that run before the connection exists; exposed for tests.
namespace RuntimeJournalFiles {

/// Creates `directory` with missing parents (mode 0700), refuses anything but a directory owned
/// by the effective user, then sets 0700.
void preparePrivateDirectory(const std::filesystem::path& directory);

/// Accepts an existing regular file with one link owned by the effective user (and sets 0600), or
/// creates it exclusively with 0600; anything else is unsafeDatabasePath.
void preparePrivateDatabaseFile(const std::filesystem::path& file);

}  // namespace RuntimeJournalFiles

}  // namespace tavrin
