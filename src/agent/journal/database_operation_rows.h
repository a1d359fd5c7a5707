// The rows of durable database operations shared by every database family: the status reader,
// the checkpoint writer, the connection identity of a temporary-connection operation, the begin
// of an operation with its target rules, and the two stored-value rules (signed snapshot and
// attachment topology) they rest on. All run on the journal's queue inside their caller's call
// and transaction; none opens a transaction of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/journal/journal_database.h"
#include "agent/journal/journal_rows.h"
#include "agent/records/database_connection_records.h"
#include "shared/database/database_attachment.h"
#include "shared/database/database_operations_v2.h"
#include "shared/database/database_resources.h"
#include "shared/plan/operations.h"

namespace tavrin {

/// Temporary connections live at most this long after their intent.
inline constexpr std::int64_t kTemporaryDatabaseConnectionLifetimeSeconds = 1800;
inline constexpr std::string_view kTemporaryDatabaseConnectionHost = "127.0.0.1";

// --- status and checkpoints ---

/// The operation row as a status; its database is the source of a restore. No row, or a kind or
/// state outside its set, is recordNotFound(operationId).
corvel::RuntimeDatabaseOperationStatusV2 requiredDatabaseOperationStatus(
    RuntimeJournalDatabase& database, const std::string& operationId);

/// The operation recorded under exactly `idempotencyKey`, or absent.
std::optional<corvel::RuntimeDatabaseOperationStatusV2> databaseOperationStatusForIdempotencyKey(
    RuntimeJournalDatabase& database, const std::string& idempotencyKey);

/// Moves a nonterminal operation to `state` at `checkpoint` with `errorCode` (absent clears an
/// earlier code). pending admits pending, running, blocked; running, blocked and interrupted admit
/// running and blocked; cancel_requested admits nothing ("database operation checkpoint
/// transition is invalid"); a terminal operation is "terminal database operation cannot be
/// checkpointed". Writes inside the caller's transaction, if any.
void checkpointDatabaseOperationInternal(RuntimeJournalDatabase& database,
                                         const std::string& operationId,
                                         corvel::RuntimeOperationStateV1 state,
                                         const std::string& checkpoint,
                                         const std::optional<std::string>& errorCode,
                                         RuntimeJournalTime timestamp);

// --- temporary connections ---

/// What an open-connection or close-connection operation refers to. Private to the journal.
struct DatabaseLocalConnectionOperationIdentity {
  std::string databaseId;
  std::string localConnectionId;
  std::uint64_t databaseGeneration = 0;  // the operation's expected generation
  RuntimeJournalTime expiresAt;
};

/// The identity of an "open_local_connection" or "close_local_connection" operation with its
/// connection row. Another kind, no row, no connection id or no expiry is
/// recordNotFound(operationId).
DatabaseLocalConnectionOperationIdentity databaseLocalConnectionOperationIdentity(
    RuntimeJournalDatabase& database, const std::string& operationId);

/// The ready loopback connection of the database at `timestamp`. No such row, a port outside
/// 0...65535, or an expiry missing or not after `timestamp`: invalidTransition "temporary local
/// database connection is unavailable"; a database that is not ready managed PostgreSQL at the
/// connection's generation: "temporary local database connection generation drifted".
RuntimeDatabaseTemporaryConnectionSnapshotV2 readyTemporaryDatabaseConnectionInternal(
    RuntimeJournalDatabase& database, const std::string& databaseId,
    const std::string& localConnectionId, RuntimeJournalTime timestamp);

// --- stored-value rules ---

/// The signed snapshot against the stored resource record for the operation's kind: identity
/// members unchanged ("database resource identity drifted from the signed snapshot"); create is
/// always refused; update advances the generation by exactly one; start, stop and delete also
/// keep name and budget; every other kind must match in every member. invalidTransition.
void validateDatabaseResourceSnapshot(const corvel::RuntimeDatabaseResourceSpecV2& snapshot,
                                      const corvel::RuntimeDatabaseResourceSpecV2& current,
                                      const corvel::RuntimeDatabaseOperationRequestV2& operation);

/// The attachment fits its database: same database, placement, kind and mode; SQLite only
/// managed at the mount path derived from the attachment id; managed PostgreSQL at its derived
/// private host name; external PostgreSQL at the endpoint's host name. invalidTransition.
void validateDatabaseAttachmentTopology(const corvel::RuntimeDatabaseAttachmentV2& attachment,
                                        const corvel::RuntimeDatabaseResourceSpecV2& database);

// --- begin ---

/// Whether a Studio session of the database is open or one of its Studio operations is pending,
/// running or cancelling.
[[nodiscard]] bool databaseHasActiveStudioWork(RuntimeJournalDatabase& database,
                                               const std::string& databaseId);

/// The stored generation of the database, or absent without a row.
std::optional<std::uint64_t> databaseResourceGeneration(RuntimeJournalDatabase& database,
                                                        const std::string& databaseId);

/// Validates the resource record (its error passes on) and inserts it desired "running",
/// observed "provisioning", with no warnings.
void insertDatabaseResource(RuntimeJournalDatabase& database,
                            const corvel::RuntimeDatabaseResourceSpecV2& resourceSpec,
                            RuntimeJournalTime timestamp);

/// Checks the request against the stored rows for its kind (mutability at the expected
/// generation, the signed snapshot, then the kind's own rule); reads only. Every refusal is
/// invalidTransition; readers' errors pass on.
void validateDatabaseMutationTargets(RuntimeJournalDatabase& database,
                                     const corvel::RuntimeDatabaseMutationRequestV2& request);

/// Rewrites the attachment row of the same attachment and database with `desiredState`
/// ("attached" or "detached", else boundExceeded "database_attachment_desired_state"), observed
/// "provisioning", and replaces its environment bindings. No such row: recordNotFound
/// (attachmentId). The attachment's RuntimePlanValidationError passes on.
void updateDatabaseAttachment(RuntimeJournalDatabase& database,
                              const corvel::RuntimeDatabaseAttachmentV2& attachment,
                              std::string_view desiredState, RuntimeJournalTime timestamp);

/// Records the operation's intent and its pending row in the caller's transaction and returns
/// the new operation id. The idempotency lookup is the caller's (it runs before the
/// transaction). `nextRun` places an enabled schedule's next run.
std::string beginDatabaseOperationInternal(RuntimeJournalDatabase& database,
                                           const corvel::RuntimeDatabaseMutationRequestV2& request,
                                           RuntimeJournalTime timestamp,
                                           const RuntimeBackupScheduleNextRun& nextRun);

}  // namespace tavrin
