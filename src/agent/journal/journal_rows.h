// The row routines that the journal's record families share: typed column reads, reading an
// operation row back, inserting one, the bounded audit trail, release generations, application
// pointers, the identity reads of the begin transactions, exact owned resources, release roles,
// deployment completion, the release views and the release's version-2 plan companion. Every
// routine runs on the journal's queue, inside its caller's call (and transaction, where it
// writes); none opens a transaction of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/journal_database.h"
#include "agent/records/journal_records.h"
#include "shared/database/backup_schedule_v2.h"
#include "shared/database/database_operations_v2.h"
#include "shared/database/plan_v2.h"
#include "shared/plan/operations.h"
#include "shared/plan/plan.h"
#include "shared/plan/secret_reference.h"

namespace tavrin {

using RuntimeJournalTime = std::chrono::system_clock::time_point;

// The audit trail's bounds: an append refuses a longer kind or detail and then prunes.
inline constexpr std::size_t kRuntimeEventKindMaximumBytes = 128;
inline constexpr std::size_t kRuntimeEventDetailMaximumBytes = 16384;
inline constexpr int kRuntimeEventsKeptPerOperation = 256;
inline constexpr int kRuntimeEventsKeptOverall = 4096;

/// The states that still need work, as the SQL of the journal lists them.
inline constexpr std::string_view kRuntimeNonterminalStatesSQL =
    "('pending', 'running', 'blocked', 'cancel_requested', 'interrupted')";

// --- column reads ---

/// A REAL seconds column as a time, rounded to the microsecond.
RuntimeJournalTime dateColumn(const RuntimeJournalStatement& statement, int column);
/// NULL reads as absent.
std::optional<RuntimeJournalTime> optionalDateColumn(const RuntimeJournalStatement& statement,
                                                     int column);

/// An integer column; a negative value reads 0.
std::uint64_t unsignedColumn(const RuntimeJournalStatement& statement, int column);
/// NULL reads as absent.
std::optional<std::uint64_t> optionalUnsignedColumn(const RuntimeJournalStatement& statement,
                                                    int column);

/// A BLOB's bytes as text, unchecked.
std::string dataAsText(const std::vector<std::uint8_t>& data);

// --- operations ---

/// The `operations` row of `operationId` as a status. No row, or a kind or state that is not a
/// known raw value, throws recordNotFound(operationId). NULL optional columns read as absent; a
/// negative generation reads 0.
corvel::RuntimeOperationStatusV1 requiredOperationStatus(RuntimeJournalDatabase& database,
                                                         const std::string& operationId);

/// The operation recorded under exactly `idempotencyKey`, or absent.
std::optional<corvel::RuntimeOperationStatusV1> operationStatusForIdempotencyKey(
    RuntimeJournalDatabase& database, const std::string& idempotencyKey);

/// The columns of a new `operations` row.
struct RuntimeNewOperationRow {
  std::string operationId;
  std::string idempotencyKey;
  corvel::RuntimeOperationKindV1 kind = corvel::RuntimeOperationKindV1::deployment;
  corvel::RuntimeOperationStateV1 state = corvel::RuntimeOperationStateV1::pending;
  std::string checkpoint;
  std::string runtimeApplicationId;
  std::optional<std::string> releaseId;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> planHash;
  std::string requestHash;
};

/// One INSERT with created_at = updated_at = `timestamp`; flags 0, error code, terminal time,
/// targets and evidence NULL. A reused key or id fails on the table's uniqueness
/// (databaseFailure).
void insertOperation(RuntimeJournalDatabase& database, const RuntimeNewOperationRow& row,
                     RuntimeJournalTime timestamp);

/// A new operation or datastore id: a random UUID in lower-case canonical text.
std::string newRuntimeJournalId();

/// Sets the operation's target and secondary target (NULL when absent). Both must be bounded
/// identifiers, else boundExceeded("operation_targets") before any write. Writes no event.
void setOperationTargets(RuntimeJournalDatabase& database, const std::string& operationId,
                         const std::string& targetId,
                         const std::optional<std::string>& secondaryTargetId);

/// Whether a checkpoint may move a nonterminal operation from `from` to `to`. Staying is always
/// allowed; "cancel_requested" admits nothing else; a terminal `from` or `to` admits nothing.
[[nodiscard]] bool checkpointTransitionAllowed(corvel::RuntimeOperationStateV1 from,
                                               corvel::RuntimeOperationStateV1 to);

/// The number of rows the connection's last INSERT, UPDATE or DELETE changed.
[[nodiscard]] std::int64_t changedRows(RuntimeJournalDatabase& database);

// --- events ---

/// Appends one event, then keeps only the newest 256 events of `operationId` (when given) and
/// the newest 4096 overall. A kind over 128 bytes or a detail over 16384 bytes throws
/// boundExceeded("event") before any write.
void appendEventInternal(RuntimeJournalDatabase& database,
                         const std::optional<std::string>& operationId,
                         const std::optional<std::string>& runtimeApplicationId,
                         std::string_view kind, std::string_view detail,
                         RuntimeJournalTime timestamp);

// --- encodings ---

/// JSON with sorted keys and plain slashes, as every stored document is written.
std::string sortedJSON(const std::vector<std::string>& values);

// --- applications and releases ---

/// 1 + the largest of 0, every positive release generation of the application and its active,
/// candidate and previous generations. Generations only grow, also past failed releases.
std::uint64_t nextGeneration(RuntimeJournalDatabase& database,
                             const std::string& runtimeApplicationId);

/// The application row's state and release pointers, or absent without a row.
std::optional<RuntimeApplicationJournalState> applicationStateInternal(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId);

struct RuntimeApplicationIdentity {
  std::string workspaceId;
  std::string localRecordId;
  std::optional<std::string> controlPlaneAppId;
  std::optional<std::string> activeReleaseId;
  std::optional<std::string> candidateReleaseId;
};

struct RuntimeReleaseIdentity {
  std::string runtimeApplicationId;
  std::string planHash;
  std::string requestHash;
  std::uint64_t generation = 0;
};

std::optional<RuntimeApplicationIdentity> applicationIdentity(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId);
std::optional<RuntimeReleaseIdentity> releaseIdentity(RuntimeJournalDatabase& database,
                                                      const std::string& releaseId);

/// Inserts a new "managed" application row created and updated at `timestamp`.
void insertApplication(RuntimeJournalDatabase& database, const std::string& runtimeApplicationId,
                       const std::string& workspaceId, const std::string& localRecordId,
                       std::optional<std::string_view> controlPlaneAppId,
                       const std::string& displayName, RuntimeJournalTime timestamp);

/// Whether the application has an unfinished operation or database plan activation.
[[nodiscard]] bool hasNonterminalOperation(RuntimeJournalDatabase& database,
                                           const std::string& runtimeApplicationId);

/// Whether the application has an unfinished deployment, rollback, backup or restore (not a
/// publication operation, not a plan activation).
[[nodiscard]] bool hasNonterminalReleaseOrDatastoreOperation(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId);

/// One `secret_references` row per reference, in order. A duplicate fails as databaseFailure.
void insertSecretReferences(RuntimeJournalDatabase& database,
                            const std::vector<corvel::RuntimeSecretReferenceV1>& references,
                            const std::string& releaseId);

/// Gives the new release of `plan` its datastore: shares the active release's when kind and size
/// agree (planConflict(releaseId) when they do not), else inserts a "planned" one. A plan with
/// data but no size is planConflict. Call only for a plan whose data kind is not none.
void insertDatastore(RuntimeJournalDatabase& database, const corvel::RuntimePlanV1& plan,
                     RuntimeJournalTime timestamp);

/// Points the application at its new candidate release and generation, taking the plan's display
/// name and filling a missing control-plane identifier. No application row is
/// recordNotFound(runtimeApplicationId).
void nameCandidateRelease(RuntimeJournalDatabase& database, const std::string& runtimeApplicationId,
                          const corvel::RuntimePlanV1& plan, const std::string& releaseId,
                          std::uint64_t generation, RuntimeJournalTime timestamp);

/// Sets role and the lifecycle that goes with it; a release without a row changes nothing.
void updateReleaseRole(RuntimeJournalDatabase& database, const std::string& releaseId,
                       RuntimeReleaseRole role, RuntimeJournalTime timestamp);

// --- owned resources ---

/// True when the row of the record's id has exactly the record's identity (kind, provider,
/// workspace, application, release, runtime instance, generation, ownership hash); false without
/// a row; planConflict(resourceId) for a row that differs.
[[nodiscard]] bool exactResourceExists(RuntimeJournalDatabase& database,
                                       const RuntimeOwnedResourceRecord& resource);

/// Inserts the resource in state "owned" unless it exists exactly (planConflict(resourceId) when
/// it exists otherwise). With `updateReleaseIdentity`, a new row also fills the release's runtime
/// instance id once (and its provider instance id for a container); a release bound to another
/// runtime instance is planConflict(runtimeInstanceId).
void upsertExactResource(RuntimeJournalDatabase& database,
                         const RuntimeOwnedResourceRecord& resource, bool updateReleaseIdentity,
                         RuntimeJournalTime timestamp);

/// The resources of an application, restricted to one release when given, ordered by kind text
/// then resource id. An unknown kind or a row failing validation is corruptDatabase.
std::vector<RuntimeOwnedResourceRecord> ownedResourcesInternal(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId,
    const std::optional<std::string>& releaseId);

// --- deployment completion ---

/// Applies the end of a deployment to its release and application. "succeeded" promotes the
/// recorded candidate (previous retired, active to previous, candidate to active) or throws
/// invalidTransition("deployment is not the recorded candidate"); "failed" marks the release
/// failed, "cancelled" retires it, and both clear the candidate pointer only when it still names
/// this release. An operation without release or generation is corruptDatabase.
void finishDeployment(RuntimeJournalDatabase& database,
                      const corvel::RuntimeOperationStatusV1& operation,
                      corvel::RuntimeOperationStateV1 terminalState, RuntimeJournalTime timestamp);

// Completion steps of the publication and backup families, defined beside them
// (journal_publications.cpp, journal_backups.cpp); they run inside finishOperation's transaction.

/// Sets the applied state of the operation's publication; no such publication is corruptDatabase.
void applyPublication(RuntimeJournalDatabase& database, const std::string& operationId,
                      std::string_view appliedState, RuntimeJournalTime timestamp);

/// Settles the backup, or switches the restored datastore, of a backup-family operation; another
/// kind is invalidTransition.
void applyBackupResult(RuntimeJournalDatabase& database,
                       const corvel::RuntimeOperationStatusV1& operation,
                       corvel::RuntimeOperationStateV1 terminalState, RuntimeJournalTime timestamp);

// --- release views ---

/// The release with its evidence, datastore and owned resources; absent without a row or with a
/// role or inspection status that is not a known value. A stored plan that does not decode,
/// validate or hash to plan_hash, unreadable violation codes or local URL are corruptDatabase.
std::optional<RuntimeReleaseExecutionRecord> releaseExecutionRecordInternal(
    RuntimeJournalDatabase& database, const std::string& releaseId);

/// Operation, application and release of a deployment-like operation. recordNotFound(operationId)
/// when the operation names no release or its application or release is missing. With
/// `requireMatchingApplication`, a release of another application is corruptDatabase.
RuntimeDeploymentExecutionRecord deploymentExecutionRecordInternal(
    RuntimeJournalDatabase& database, const std::string& operationId,
    bool requireMatchingApplication = false);

/// Every managed application's active release, by application id; any inconsistency fails the
/// whole list with corruptDatabase("active release evidence is incomplete").
std::vector<RuntimeActiveReleaseExecutionRecord> activeReleaseExecutionRecordsInternal(
    RuntimeJournalDatabase& database);

/// The release's secret references, build before runtime, each by name. An unknown scope text is
/// corruptDatabase.
std::vector<corvel::RuntimeSecretReferenceV1> secretReferencesInternal(
    RuntimeJournalDatabase& database, const std::string& releaseId);

// --- release V2 plan companion ---

/// The release's stored RuntimePlanV2, decoded, validated and checked against its stored hash and
/// its own release id; absent when both companion columns are NULL. No release row is
/// recordNotFound(releaseId); anything else amiss is corruptDatabase.
std::optional<corvel::RuntimePlanV2> databaseRuntimePlanV2Internal(RuntimeJournalDatabase& database,
                                                                   const std::string& releaseId);

/// The attachments of the release's stored V2 plan, or absent when it has none.
std::optional<std::vector<corvel::RuntimeDatabaseAttachmentV2>> databaseAttachmentsV2(
    RuntimeJournalDatabase& database, const std::string& releaseId);

/// Passes for a release without a companion; otherwise the stored plan must decode, carry exactly
/// `basePlan` for this release and hash to the stored hash, else corruptDatabase. The decoded plan
/// is not validated: this guards drift from the base release, not the plan's own rules.
void validateActiveRuntimePlanV2Companion(RuntimeJournalDatabase& database,
                                          const std::string& releaseId,
                                          const corvel::RuntimePlanV1& basePlan);

// --- database queries ---
// The small reads and writes on the database tables that the database operation transactions
// are built from. None checks identifier bounds: their callers did.

/// Whether a verified backup of exactly this database, generation and kind is still available
/// locally or remotely.
[[nodiscard]] bool databaseBackupIsRestorable(RuntimeJournalDatabase& database,
                                              const std::string& backupId,
                                              const std::string& databaseId,
                                              std::uint64_t databaseGeneration,
                                              corvel::RuntimeDatabaseKindV2 kind);

/// Whether the database has a temporary connection in any state but "closed"; an expired or
/// failed one still counts.
[[nodiscard]] bool databaseHasUnclosedTemporaryConnection(RuntimeJournalDatabase& database,
                                                          const std::string& databaseId);

/// The database of an attachment, or absent without a row.
std::optional<std::string> databaseAttachmentIdentity(RuntimeJournalDatabase& database,
                                                      const std::string& attachmentId);

/// The attachment of a database to an application, or absent.
std::optional<std::string> databaseAttachmentForApplication(
    RuntimeJournalDatabase& database, const std::string& databaseId,
    const std::string& runtimeApplicationId);

/// What an attachment change may change. Detach: nothing but the revision. Rotation and
/// external replacement: the revision and the credential generation, each by exactly one,
/// with a credential change of their kind.
struct RuntimeAttachmentRevisionRule {
  bool credentialAdvances = false;
  bool requireUnchangedContract = true;
  std::optional<corvel::RuntimeDatabaseCredentialChangeKindV2> credentialChangeKind;
};

/// Checks the request's attachment against the stored one and throws the first broken rule as
/// invalidTransition; an attachment that is not stored under the operation's database is
/// recordNotFound(attachmentId).
void validateAttachmentRevisionMutation(RuntimeJournalDatabase& database,
                                        const corvel::RuntimeDatabaseMutationRequestV2& request,
                                        const RuntimeAttachmentRevisionRule& rule);

/// Whether the backup is recorded for the database, in whatever state.
[[nodiscard]] bool databaseBackupExists(RuntimeJournalDatabase& database,
                                        const std::string& backupId, const std::string& databaseId);

/// The database and state text of a temporary connection row.
struct RuntimeDatabaseLocalConnectionState {
  std::string databaseId;
  std::string state;

  bool operator==(const RuntimeDatabaseLocalConnectionState&) const = default;
};

std::optional<RuntimeDatabaseLocalConnectionState> databaseLocalConnectionState(
    RuntimeJournalDatabase& database, const std::string& localConnectionId);

/// Validates the attachment (its RuntimePlanValidationError passes on), inserts it desired
/// "attached" and observed "provisioning" at `timestamp`, then its environment bindings.
void insertDatabaseAttachment(RuntimeJournalDatabase& database,
                              const corvel::RuntimeDatabaseAttachmentV2& attachment,
                              RuntimeJournalTime timestamp);

/// One row per binding, in order. Removes nothing: a caller replacing bindings deletes the old
/// rows first. A repeated name fails on the primary key (databaseFailure).
void insertDatabaseEnvironmentBindings(RuntimeJournalDatabase& database,
                                       const corvel::RuntimeDatabaseAttachmentV2& attachment);

/// The next scheduled run of an enabled schedule after a time; throws when there is none.
using RuntimeBackupScheduleNextRun = std::function<RuntimeJournalTime(
    RuntimeJournalTime after, const corvel::RuntimeDatabaseBackupScheduleV2& schedule)>;

/// Validates the schedule and stores it unless the stored one has a higher revision
/// (invalidTransition "backup schedule revision is stale") or the same revision: then the same
/// configuration writes nothing and another is invalidTransition. The stored last run is kept
/// (the given one ignored); the next run is `nextRun(timestamp, schedule)` when enabled, none
/// when disabled.
void upsertBackupSchedule(RuntimeJournalDatabase& database,
                          const corvel::RuntimeDatabaseBackupScheduleV2& schedule,
                          RuntimeJournalTime timestamp,
                          const RuntimeBackupScheduleNextRun& nextRun);

/// The target database of a restore-as-new operation, which is recorded under that target and
/// names another source; anything else is corruptDatabase.
std::string databaseRestoreTargetIdentity(RuntimeJournalDatabase& database,
                                          const std::string& operationId);

inline constexpr std::string_view kDatabaseStateReportQueueTable = "database_state_report_queue_v2";
inline constexpr std::string_view kDatabaseAttachmentStateReportQueueTable =
    "database_attachment_state_report_queue_v2";
inline constexpr std::int64_t kDatabaseStateReportsPerResource = 64;
inline constexpr std::int64_t kDatabaseStateReportsOverall = 4096;

/// Throws boundExceeded unless one more report fits: 64 per resource, 4096 in both queues. The
/// table must be one of the two queues with its own resource column ("database_id",
/// "attachment_id"), else corruptDatabase; only then are the names put into SQL.
void validateStateReportCapacity(RuntimeJournalDatabase& database, std::string_view table,
                                 std::string_view resourceColumn, const std::string& resourceId);

}  // namespace tavrin
