// The agent's durable state journal: one SQLite file, created, hardened, migrated and checked
// when the journal object is made, then reached only through the journal's serial queue.
#pragma once

#include <sys/types.h>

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
#include "agent/journal/subnet_reservations.h"
#include "agent/records/application_deletion_records.h"
#include "agent/records/backup_journal_records.h"
#include "agent/records/cli_deployment_records.h"
#include "agent/records/convergence_plan.h"
#include "agent/records/database_connection_records.h"
#include "agent/records/database_observation_records.h"
#include "agent/records/database_plan_activation_records.h"
#include "agent/records/datastore_switch_records.h"
#include "agent/records/journal_records.h"
#include "agent/records/prepared_artifact_journal_records.h"
#include "agent/records/studio_journal_records.h"
#include "shared/agent/deployment_history.h"
#include "shared/database/application_reservation.h"
#include "shared/database/database_resources.h"
#include "shared/database/plan_draft_v2.h"
#include "shared/database/reconfiguration_v2.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/operations.h"
#include "shared/plan/prepared_artifact.h"
#include "shared/studio/studio_contracts.h"

namespace corvel {
struct RuntimePlanV2;
}  // namespace corvel

namespace tavrin {

/// The deployment history lists at most this many releases, newest first, so that its reply
/// (about 2 KiB per entry at the identifier bounds) stays inside one 1 MiB agent message.
inline constexpr std::size_t kRuntimeDeploymentHistoryMaximumEntries = 400;

/// The journal file's name inside the runtime root.
inline constexpr std::string_view kRuntimeJournalFileName = "runtime-journal.sqlite3";

/// Keeps the journal's database, WAL and shared-memory files owner-only, cheaply enough to run
/// after every commit. Looks at each through a descriptor that only refers to it (O_PATH: no path
/// lookup, and closing it releases none of SQLite's locks), asking for no times, and changes a
/// mode, by path, only where the file is not 0600 or not the effective user's. A file gone from
/// its path (no link left), or not there yet, is looked up again. Used on the journal's queue
/// only.
class RuntimeJournalPrivateFiles {
 public:
  explicit RuntimeJournalPrivateFiles(const std::filesystem::path& databasePath);
  ~RuntimeJournalPrivateFiles();
  RuntimeJournalPrivateFiles(const RuntimeJournalPrivateFiles&) = delete;
  RuntimeJournalPrivateFiles& operator=(const RuntimeJournalPrivateFiles&) = delete;

  /// Throws RuntimeJournalError (databaseFailure) when a mode cannot be set; a missing WAL or
  /// shared-memory file is fine.
  void apply();

 private:
  struct File {
    std::string path;
    int descriptor = -1;
  };
  File files_[3];  // the database first
  uid_t owner_;
};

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

  // Database status and hosting-profile reads.

  /// The workspace's databases that are not observed deleted, by display name without regard to
  /// case, then identifier. The request's validate() runs before the queue; the first database
  /// that does not read fails the whole list.
  corvel::RuntimeDatabaseListV2 databaseList(const corvel::RuntimeDatabaseListRequestV2& request);

  /// One database's status; an identifier the journal does not hold is recordNotFound.
  corvel::RuntimeDatabaseStatusV2 databaseStatus(
      const corvel::RuntimeDatabaseStatusRequestV2& request);

  /// Every database that is not observed deleted, by identifier.
  std::vector<corvel::RuntimeDatabaseStatusV2> allDatabaseStatusesForHostingProfile();

  /// What a hosting-profile switch must wait for, in this order: "application_operation_active",
  /// "database_operation_active", "studio_operation_active", "studio_write_session_active". Empty
  /// when the switch may proceed; blocked and interrupted operations do not block.
  std::vector<std::string> hostingProfileSwitchBlockers();

  /// The attachment stored for the database, with its bindings, validated. Both identifiers must
  /// be bounded, else boundExceeded("database_attachment") before the queue; an unknown pair is
  /// recordNotFound.
  corvel::RuntimeDatabaseAttachmentV2 databaseAttachment(const std::string& databaseId,
                                                         const std::string& attachmentId);
  // Studio sessions and operations. Session and operation identifiers (and idempotency keys) must
  // be bounded identifiers, else boundExceeded("studio_session_id") or
  // boundExceeded("studio_operation") before the queue. Every read or change of a session first
  // normalises its expiry, committed on its own: a session past its idle or hard expiry is closed,
  // a write unlock past its end is withdrawn. An unknown session or operation, or a row that does
  // not decode, is recordNotFound with its identifier.

  /// Records an opening, read-only session on a ready database whose generation, kind and mode
  /// match the request (else invalidTransition "database is not ready for the requested Studio
  /// generation"). The request's validate() runs before the queue.
  corvel::StudioSessionDescriptorV1 beginStudioSession(
      const corvel::StudioSessionRequestV1& request, const std::string& sessionId);

  /// The session after expiry normalisation. Does not re-apply the file permissions.
  corvel::StudioSessionDescriptorV1 studioSession(const std::string& sessionId);

  /// An opening or recovering session becomes ready with the two capabilities and a fresh idle
  /// expiry; otherwise invalidTransition "Studio session cannot become ready".
  corvel::StudioSessionDescriptorV1 markStudioSessionReady(const std::string& sessionId,
                                                           bool supportsSchemaChanges,
                                                           bool supportsImport);

  /// Closes the session whatever its state: read-only, no write unlock, closing time recorded.
  corvel::StudioSessionDescriptorV1 closeStudioSession(const std::string& sessionId);

  /// Moves a ready session's idle expiry (capped by its hard expiry); otherwise
  /// invalidTransition "Studio session is not renewable".
  corvel::StudioSessionDescriptorV1 renewStudioSession(const std::string& sessionId);

  /// Unlocks changes on a ready session for 900 seconds (less when the hard expiry comes first);
  /// otherwise invalidTransition "Studio session cannot unlock changes". Before the queue the
  /// studio identifier rule ("session_id") and the 900-second rule ("requested_seconds") throw the
  /// studio contract error, then a session identifier that is not bounded is boundExceeded.
  corvel::StudioSessionDescriptorV1 unlockStudioSession(
      const corvel::StudioWriteUnlockRequestV1& request);

  /// Records a pending operation on a ready session (else invalidTransition "Studio operation
  /// requires a ready session"), or returns the operation already recorded under the key when its
  /// session, kind and request hash are the same (idempotencyConflict otherwise). The request hash
  /// must be a "sha256:" digest.
  RuntimeStudioOperationJournalRecordV1 beginStudioOperation(
      const std::string& operationId, const std::string& sessionId,
      RuntimeStudioOperationKindV1 kind, const std::optional<std::string>& idempotencyKey,
      const std::string& requestHash);

  /// The operation as recorded.
  RuntimeStudioOperationJournalRecordV1 studioOperation(const std::string& operationId);

  /// Moves the operation to `to` (a repeat of its state is accepted and rewrites the row), with
  /// the result count and error code; a move outside the table is invalidTransition "invalid
  /// Studio operation transition", a row that changed meanwhile "Studio operation transition lost
  /// its fence". A negative count is refused before the queue.
  RuntimeStudioOperationJournalRecordV1 transitionStudioOperation(
      const std::string& operationId, corvel::StudioOperationStateV1 to,
      std::int64_t safeResultCount, const std::optional<corvel::StudioErrorCodeV1>& errorCode);

  /// Marks cancellation: a pending operation is cancelled at once, a running or cancelling one is
  /// cancelling; a finished one comes back unchanged.
  RuntimeStudioOperationJournalRecordV1 requestStudioOperationCancellation(
      const std::string& operationId);

  /// At agent launch: unfinished operations fail with "internal_failure" and every open session
  /// becomes recovering and read-only; returns those sessions, oldest first.
  std::vector<corvel::StudioSessionDescriptorV1> beginStudioRecovery();
  // Periodic observations and the state-report queues.

  /// Databases the periodic observer should measure: not deleted in either state and without an
  /// unfinished operation naming them, by identifier, at most `limit`. A database that does not
  /// read fails the whole list.
  std::vector<corvel::RuntimeDatabaseStatusV2> databaseObservationCandidatesV2(std::int64_t limit);

  /// Attachments of databases that are not deleted, without an unfinished operation naming them,
  /// by identifier, at most `limit` rows before those whose stored states call for no report are
  /// dropped; each with its database, snapshot, report state and active activation context.
  std::vector<RuntimeDatabaseAttachmentObservationCandidateV2>
  databaseAttachmentObservationCandidatesV2(std::int64_t limit);

  /// Stores what was measured of a database at its current generation (observed state, storage,
  /// runtime-owned warning) and queues a report when one is due. Nothing is written, and nothing
  /// returned, for another generation, an unfinished operation or a state the desired state does
  /// not accept. The observation's validate() runs before the queue.
  std::optional<RuntimeDatabaseQueuedStateReportV2> recordPeriodicDatabaseObservationV2(
      const RuntimeManagedDatabasePhysicalObservationV2& observation);

  /// Stores the observed state of an attachment, which must equal the stored snapshot, and queues a
  /// report when one is due. Nothing for a changed attachment, an unfinished operation or a state
  /// its desired state does not accept. The attachment's validate() runs before the queue.
  std::optional<RuntimeDatabaseQueuedAttachmentStateReportV2>
  recordPeriodicDatabaseAttachmentObservationV2(
      const corvel::RuntimeDatabaseAttachmentV2& attachment,
      RuntimeDatabaseAttachmentReportStateV2 observedState);

  /// The oldest queued database reports, by creation, database and sequence; each payload checked
  /// against its digest and its row. `limit` 1-1000, else boundExceeded
  /// "database_state_report_limit" before the queue.
  std::vector<RuntimeDatabaseQueuedStateReportV2> pendingDatabaseStateReportsV2(std::int64_t limit);

  /// The same for attachment reports ("database_attachment_state_report_limit").
  std::vector<RuntimeDatabaseQueuedAttachmentStateReportV2> pendingDatabaseAttachmentStateReportsV2(
      std::int64_t limit);

  /// Removes the stream's oldest queued report, which must be exactly `report`, and keeps it as the
  /// stream's acknowledged evidence. The acknowledged report again succeeds without change; any
  /// other is invalidTransition and the report stays queued.
  void acknowledgeDatabaseStateReportV2(const RuntimeDatabaseQueuedStateReportV2& report);

  /// The same for an attachment report.
  void acknowledgeDatabaseAttachmentStateReportV2(
      const RuntimeDatabaseQueuedAttachmentStateReportV2& report);
  // Database operations: begin, status and checkpoints.

  /// Records a database operation's intent and its pending row at "intent_recorded" in one
  /// transaction, or returns the operation already recorded under the key when the kind, request
  /// hash, database and attachment agree (another request under the key is idempotencyConflict).
  /// The request's validate() runs before the queue.
  corvel::RuntimeDatabaseOperationStatusV2 beginDatabaseOperation(
      const corvel::RuntimeDatabaseMutationRequestV2& request);

  /// One database operation's status; an unknown id is recordNotFound.
  corvel::RuntimeDatabaseOperationStatusV2 databaseOperationStatus(
      const corvel::RuntimeDatabaseOperationStatusRequestV2& request);

  /// Moves a nonterminal database operation to a nonterminal state and checkpoint along its allowed
  /// transitions. A bad identifier, checkpoint name, terminal state or error code over 128 bytes is
  /// boundExceeded("database_operation_checkpoint") before the queue.
  corvel::RuntimeDatabaseOperationStatusV2 checkpointDatabaseOperation(
      const std::string& operationId, corvel::RuntimeOperationStateV1 state,
      const std::string& checkpoint, const std::optional<std::string>& errorCode);

  // Temporary local connections.

  /// Records the open-connection operation's connection ready on `port` and checkpoints the
  /// operation running at "temporary_connection_ready"; repeating it succeeds. A bad identifier,
  /// port 0 or credential generation 0 is boundExceeded("temporary_database_connection").
  RuntimeDatabaseTemporaryConnectionSnapshotV2 recordTemporaryDatabaseConnectionReady(
      const std::string& operationId, std::uint16_t port, std::uint64_t credentialGeneration,
      std::chrono::system_clock::time_point expiresAt);

  /// The ready connection now, for revealing its details; the request's validate() runs first.
  RuntimeDatabaseTemporaryConnectionSnapshotV2 readyTemporaryDatabaseConnection(
      const corvel::RuntimeDatabaseTemporaryConnectionRevealRequestV2& request);

  /// Marks failed and overdue connections expired and lists at most `limit` expired loopback
  /// connections, oldest expiry first. `limit` outside 1...100 or an unrepresentable `at` is
  /// boundExceeded("temporary_database_connection_expiry") before the queue.
  std::vector<RuntimeDatabaseExpiredTemporaryConnectionV2> expiredTemporaryDatabaseConnections(
      std::chrono::system_clock::time_point at, std::int64_t limit);

  /// An expired connection becomes "closed" with no port once its relay is gone; one that is no
  /// longer "expired" is invalidTransition.
  void recordExpiredTemporaryDatabaseConnectionClosed(const std::string& databaseId,
                                                      const std::string& localConnectionId);

  /// The close operation's connection becomes "closed" with no port and the operation is
  /// checkpointed running at "temporary_connection_closed"; returns the operation's status.
  corvel::RuntimeDatabaseOperationStatusV2 recordTemporaryDatabaseConnectionClosed(
      const std::string& operationId);
  // Backup artifacts, uploads to object storage and local removal. Every write checks its
  // operation, then changes the backup rows and checkpoints the operation "running" in one
  // transaction, and returns the operation's status read afresh.

  /// The encrypted evidence of a prepared or verified backup, validated; nothing for a backup that
  /// is planned, failed or not recorded. Unbounded identifiers are
  /// boundExceeded("database_backup").
  std::optional<RuntimeDatabaseBackupArtifactCheckpointV2> databaseBackupArtifact(
      const std::string& databaseId, const std::string& backupId);

  /// Records the evidence (`prepared`, replayable with identical evidence) or the verified local
  /// file (`committed`, repeatable: moves verified_at) of the backup of a current create-backup
  /// operation. Checks the operation id (boundExceeded "database_backup_operation"), then the
  /// checkpoint's validate() (RuntimeDatabaseBackupV2Error) before the queue.
  corvel::RuntimeDatabaseOperationStatusV2 recordDatabaseBackupArtifactCheckpoint(
      const std::string& operationId, const RuntimeDatabaseBackupArtifactCheckpointV2& checkpoint,
      RuntimeDatabaseBackupArtifactCheckpointPhaseV2 phase);

  /// The stored upload progress of the operation and backup, validated against its part count;
  /// nothing when none is stored. Unbounded identifiers are boundExceeded("database_r2_upload").
  std::optional<RuntimeDatabaseR2UploadProgressV2> databaseR2UploadProgress(
      const std::string& operationId, const std::string& backupId);

  /// Stores the progress of an upload of a verified local backup: completed parts only grow, the
  /// other evidence but the session may not change.
  corvel::RuntimeDatabaseOperationStatusV2 recordDatabaseR2UploadProgress(
      const std::string& operationId, const RuntimeDatabaseR2UploadProgressV2& progress);

  /// Replaces the stored upload claim by one of a strictly higher claim generation, with no
  /// parts; a progress listing parts is invalidTransition("R2 claim replacement requires empty
  /// progress") before the queue.
  corvel::RuntimeDatabaseOperationStatusV2 replaceDatabaseR2UploadProgress(
      const std::string& operationId, const RuntimeDatabaseR2UploadProgressV2& progress);

  /// Marks the upload completed and the backup remotely available. The parts must be exactly
  /// 1...part count (invalidTransition "R2 upload is incomplete" before the queue) and equal the
  /// stored progress.
  corvel::RuntimeDatabaseOperationStatusV2 completeDatabaseR2UploadProgress(
      const std::string& operationId, const RuntimeDatabaseR2UploadProgressV2& progress);

  /// For the current delete-backup operation of the backup: the backup loses its local copy and
  /// stays verified when a remote copy exists, else becomes deleted.
  corvel::RuntimeDatabaseOperationStatusV2 recordDatabaseLocalBackupRemoved(
      const std::string& operationId, const std::string& backupId);

  // SQLite writer fences and backup coordination. The three fence writes run in one transaction
  // each and, unlike other writes, do not re-apply the file permissions.

  /// Records a new fence for a current SQLite create-backup or running Studio write operation;
  /// the identical fence again is a replay, another one under the same operation an
  /// idempotencyConflict. The fence's validation runs before the queue.
  RuntimeDatabaseSQLiteBackupFenceV2 recordSQLiteBackupStopIntentV2(
      const RuntimeDatabaseSQLiteBackupFenceV2& fence);

  /// Moves the operation's fence from `from` to `to` (stop_intent to stopped or resume_intent,
  /// stopped to resume_intent); a fence already at `to` is returned unchanged.
  RuntimeDatabaseSQLiteBackupFenceV2 transitionSQLiteBackupFenceV2(
      const std::string& operationId, const std::string& leaseFingerprint,
      RuntimeDatabaseSQLiteBackupFenceStateV2 from, RuntimeDatabaseSQLiteBackupFenceStateV2 to);

  /// Deletes the operation's fence when its fingerprint matches; no fence is no error.
  void removeSQLiteBackupFenceV2(const std::string& operationId,
                                 const std::string& leaseFingerprint);

  /// The fences of one database, or of every database (by database, then operation).
  std::vector<RuntimeDatabaseSQLiteBackupFenceV2> sqliteBackupFencesV2(
      const std::optional<std::string>& databaseId = std::nullopt);

  /// The database's status at that generation and kind, whether a deployment, rollback or plan
  /// activation involving it is unfinished, and the active SQLite writer.
  RuntimeDatabaseBackupCoordinationSnapshotV2 databaseBackupCoordinationSnapshotV2(
      const std::string& databaseId, std::uint64_t generation, corvel::RuntimeDatabaseKindV2 kind);

  // Backup schedules. Writes are single conditional statements.

  /// The schedule of a recorded database, or nothing; an unrecorded database is recordNotFound.
  std::optional<corvel::RuntimeDatabaseBackupScheduleV2> databaseBackupSchedule(
      const corvel::RuntimeDatabaseBackupScheduleRequestV2& request);

  /// Gives the schedule of that revision the backend's identity, once; the same identity again
  /// only refreshes updated_at.
  void recordDatabaseBackupScheduleIdentityV2(const std::string& databaseId,
                                              const std::string& scheduleId,
                                              std::uint64_t scheduleRevision);

  /// The enabled, identified schedules of managed databases that are not deleted, by database id,
  /// at most `limit`, each with what the tick decides on. Built from separate reads; the first
  /// failure fails the whole list.
  std::vector<RuntimeDatabaseBackupScheduleMaintenanceCandidateV2>
  databaseBackupScheduleMaintenanceCandidatesV2(int limit);

  /// Stores the last and next run of the enabled schedule of that revision; a changed, disabled or
  /// deleted schedule is invalidTransition("backup schedule completion is stale").
  void recordDatabaseBackupScheduleCompletion(
      const std::string& databaseId, std::uint64_t scheduleRevision,
      std::chrono::system_clock::time_point lastRunAt,
      const std::optional<std::chrono::system_clock::time_point>& nextRunAt);

  /// The verified backups of a recorded database, newest first (creation time, then backup id).
  std::vector<RuntimeDatabaseBackupRetentionItemV2> databaseBackupRetentionItems(
      const std::string& databaseId);
  // Database-plan activations: begin, the steps outside the SQLite writer handoff, finish, fail,
  // and the reads of completed activations. Every step answers a replay of the same evidence with
  // the stored record, refuses other evidence as planConflict(operationId) and a step that is not
  // next as invalidTransition("database-plan activation checkpoint is not current").

  /// Begins the activation of a deploy request, or returns the one already begun under its
  /// idempotency key when the request is the same (another request is idempotencyConflict). The
  /// request is validated and hashed before the queue; a new activation inserts the application
  /// when missing, the candidate release with its secret references and the activation row
  /// "pending" at "intent_recorded", in one transaction.
  RuntimeDatabasePlanActivationRecordV2 beginDatabasePlanActivationV2(
      const corvel::RuntimeDeployPlanV2Request& request);

  /// Records the verified artifact ("intent_recorded" to "artifact_prepared") with its owned
  /// resources and the release's artifact columns.
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanArtifactV2(
      const std::string& operationId, const RuntimeDatabasePlanArtifactV2& artifact);

  /// Records the prepared attachments after validating them against the plan
  /// ("artifact_prepared" to "attachments_prepared").
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanAttachmentsPreparedV2(
      const std::string& operationId, const RuntimeDatabasePlanPreparedAttachmentsV2& prepared);

  /// Records the started candidate ("attachments_prepared" to "candidate_started"); it must carry
  /// the context's runtime instance and answer on http://127.0.0.1 with a port.
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanCandidateV2(
      const std::string& operationId, const RuntimeDatabasePlanCandidateV2& candidate);

  /// Records the candidate's health on the plain path ("candidate_started" to
  /// "candidate_healthy").
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanCandidateHealthyV2(
      const std::string& operationId);

  /// Records the switched route ("candidate_healthy" or "sqlite_candidate_writers_activated" to
  /// "route_activated"); a plan with SQLite attachments needs its candidate writers first.
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanRouteV2(
      const std::string& operationId, const RuntimeDatabasePlanRouteV2& route);

  /// Records that the replaced bindings were revoked ("observed_persisted" to
  /// "replaced_bindings_revoked").
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanReplacedBindingsRevokedV2(
      const std::string& operationId);

  /// Ends the activation "succeeded" at "active".
  RuntimeDatabasePlanActivationRecordV2 finishDatabasePlanActivationV2(
      const std::string& operationId);

  /// Ends an activation that is not yet observed "failed" at "failed_after_" + `checkpoint`,
  /// marks its release failed and clears it as the application's candidate. A failed one stays
  /// as it is; an observed, succeeded or cancelled one is refused. Both identifiers are bounded
  /// to 128 bytes (the checkpoint with its prefix) before the queue.
  void failDatabasePlanActivationV2(const std::string& operationId, const std::string& checkpoint);

  /// The one succeeded activation of the release, or absent; two are planConflict(releaseId).
  std::optional<RuntimeDatabasePlanActivationRecordV2> successfulDatabasePlanActivationV2(
      const std::string& releaseId);

  /// The context of the succeeded activation that produced the application's release; absent for
  /// a release without a V2 plan.
  std::optional<RuntimeDatabasePlanActivationContextV2> activeDatabasePlanEvidenceV2(
      const std::string& runtimeApplicationId, const std::string& releaseId);

  /// The database and attachment of a ready binding, for an explicit reveal.
  RuntimeDatabaseBindingSnapshotV2 readyDatabaseBinding(const std::string& databaseId,
                                                        const std::string& attachmentId);

  /// Throws unless the recorded activation may route to the candidate now: its checkpoint is
  /// current, SQLite writers were activated first, and the candidate, release, application and
  /// owned resources match the recorded evidence.
  void validateDatabasePlanCandidateRouteV2(const RuntimeDatabasePlanActivationContextV2& context,
                                            const RuntimeDatabasePlanCandidateV2& candidate);

  /// The active V2 releases that desired-state recovery re-drives, by application; any
  /// inconsistency fails the whole list.
  std::vector<RuntimeDatabaseDesiredStateRecoveryCandidateV2>
  databaseDesiredStateRecoveryCandidatesV2();
  // Terminal states of database operations, activation aborts, configuration-only authoring and
  // SQLite writer handoffs.

  /// Makes a database operation terminal once: sets the state, applies the outcome to what it acted
  /// on and queues the state reports, in one transaction. A terminal operation is returned when the
  /// call repeats its state, checkpoint and error code, else invalidTransition. Before the queue: a
  /// state other than succeeded, failed or cancelled, an unbounded operation id, a checkpoint that
  /// is not a checkpoint name or an error code over 128 bytes is
  /// boundExceeded("database_terminal_operation").
  corvel::RuntimeDatabaseOperationStatusV2 finishDatabaseOperation(
      const std::string& operationId, corvel::RuntimeOperationStateV1 state,
      const std::string& checkpoint, const std::optional<std::string>& errorCode);

  /// Abandons the staged attachment of a blocked activation: fails the blocked operation, puts the
  /// attachment back to `previousAttachment` (or marks a first attachment failed) and records a
  /// pending "revoke_staged_attachment" operation, in one transaction; a replay returns the
  /// recorded status. Before the queue: the request's validation (its error passes on), then
  /// invalidTransition for an incomplete contract or a previous attachment that does not precede
  /// the staged one.
  corvel::RuntimeDatabaseOperationStatusV2 beginDatabaseActivationAbort(
      const corvel::RuntimeDatabaseMutationRequestV2& request,
      const std::optional<corvel::RuntimeDatabaseAttachmentV2>& previousAttachment,
      bool previousAttachmentExists);

  // SQLite writer handoff steps of a database-plan activation. Each returns the activation record
  // as stored after the call; a replay of a step returns it unchanged.

  /// Records one handoff per SQLite attachment of the plan, in ascending attachment order, at
  /// "candidate_started"; the same list again is a replay, another is planConflict.
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanSQLiteWriterHandoffsV2(
      const std::string& operationId,
      const std::vector<RuntimeDatabaseSQLiteWriterHandoffV2>& handoffs);
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanSQLitePreviousWritersQuiescedV2(
      const std::string& operationId);
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanSQLiteWriterLeasesCommittedV2(
      const std::string& operationId);
  /// Also marks the candidate release healthy, in the same transaction.
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanSQLiteCandidateWritersActivatedV2(
      const std::string& operationId);
  /// Allowed from any checkpoint while handoffs are recorded and neither a route nor the observed
  /// activation exists.
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanSQLiteCompensationRequiredV2(
      const std::string& operationId);
  /// Back to "sqlite_writer_handoffs_planned" with every writer flag false, clearing the candidate
  /// release's health in the same transaction.
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanSQLiteCompensatedV2(
      const std::string& operationId);

  /// A configuration-only plan for the application's exact, healthy active artifact with the
  /// replacement attachment snapshots; the request's validate() runs before the queue. Reads only.
  corvel::RuntimePlanAuthoringResultV2 authorDatabaseReconfigurationPlanV2(
      const corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& request);
  // Application deletion. A direct deletion (no database bindings) records an intent and retires
  // the application, the caller removes the executions, then finishes the intent; a deletion
  // behind detach operations is fenced by each detach and may remove executions only once no
  // attachment is wanted and no other database operation on them is open.

  /// Records the deletion intent and retires the application, or answers requiresDatabaseDetach
  /// (writing nothing) while a wanted attachment, an open database operation on one of its
  /// attachments or a datastore remains. Repeating it after success writes nothing and returns the
  /// same evidence. The request's own validation error is thrown before the queue.
  RuntimeDirectApplicationDeletionPreparationV2 beginDirectApplicationDeletionV2(
      const corvel::RuntimeApplicationDeletionRequestV2& request);
  /// Marks the retired application's pending intent "execution_deleted"; succeeds without a write
  /// when it already is. boundExceeded("direct_application_deletion_completion") before the queue.
  void finishDirectApplicationDeletionV2(const std::string& runtimeApplicationId);
  /// Retired applications with a pending intent, ascending by application id.
  std::vector<RuntimeDatabaseApplicationDeletionRecoveryCandidateV2>
  directApplicationDeletionRecoveryCandidatesV2();
  /// Retired applications with an open "detach_database" operation, ascending by application id.
  std::vector<RuntimeDatabaseApplicationDeletionRecoveryCandidateV2>
  applicationDeletionRecoveryCandidatesV2();
  /// For the open detach operation of `attachment`: checks the operation, database, attachment and
  /// application against the journal, retires a managed application and returns the evidence.
  /// Argument errors: the records' own validation, then
  /// boundExceeded("database_application_deletion_fence").
  RuntimeDatabaseApplicationDeletionFenceEvidenceV2 beginApplicationDeletionFenceV2(
      const corvel::RuntimeDatabaseResourceSpecV2& database,
      const corvel::RuntimeDatabaseAttachmentV2& attachment, const std::string& operationId);
  /// True when the retired application has no attachment left that is not desired "detached" and
  /// no open database operation on its attachments other than `operationId`.
  /// boundExceeded("database_application_deletion_completion") before the queue.
  bool applicationDeletionExecutionRemovalReadyV2(const std::string& runtimeApplicationId,
                                                  const std::string& operationId);

  /// The activation's candidate was observed serving: promotes its release, settles its
  /// attachments (ready, or detached when no longer wanted), queues their state reports and
  /// completes the database operations that waited for it. Repeating it returns the same record.
  RuntimeDatabasePlanActivationRecordV2 recordDatabasePlanObservedActivationV2(
      const std::string& operationId);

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
  RuntimeJournalPrivateFiles privateFiles_{databasePath_};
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
