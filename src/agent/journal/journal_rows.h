// The row routines that the journal's record families share: typed column reads, reading an
// operation row back, inserting one, the bounded audit trail, release generations, application
// pointers, the identity reads of the begin transactions, exact owned resources, release roles,
// deployment completion, the release views and the release's version-2 plan companion. Every
// routine runs on the journal's queue, inside its caller's call (and transaction, where it
// writes); none opens a transaction of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/journal_database.h"
#include "agent/journal/journal_records.h"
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
std::string sortedJSON(const std::map<std::string, std::string>& values);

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

/// Sets role and the lifecycle that goes with it; a release without a row changes nothing.
void updateReleaseRole(RuntimeJournalDatabase& database, const std::string& releaseId,
                       RuntimeReleaseRole role, RuntimeJournalTime timestamp);

/// The lifecycle text written with each role.
[[nodiscard]] std::string_view lifecycleForRole(RuntimeReleaseRole role);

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

/// Passes for a release without a companion; otherwise the stored plan must decode, carry exactly
/// `basePlan` for this release and hash to the stored hash, else corruptDatabase. The decoded plan
/// is not validated: this guards drift from the base release, not the plan's own rules.
void validateActiveRuntimePlanV2Companion(RuntimeJournalDatabase& database,
                                          const std::string& releaseId,
                                          const corvel::RuntimePlanV1& basePlan);

}  // namespace tavrin
