// The enqueue of database and attachment state reports, shared by every family that queues a
// report inside its own transaction (periodic observations, terminal database operations,
// observed plan activations), and the small reads the report queries and periodic observations
// share. All run on the journal's queue inside their caller's call; none opens a transaction.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "agent/journal/journal_database.h"
#include "agent/journal/journal_rows.h"
#include "agent/records/database_observation_records.h"

namespace tavrin {

/// Queues `observation` in its database's stream unless it repeats what the stream last holds.
/// The database must be at the observation's generation and observed state, and "healthy" only
/// with "ready" (else invalidTransition "database report no longer matches local generation").
/// A stream of an older generation is replaced, dropping its unsent reports. Returns the newest
/// queued report when its payload is the same, nothing when the acknowledged payload is the same,
/// else the new report. A full queue is boundExceeded "database_state_reports_per_resource" or
/// "database_state_reports"; inconsistent stream evidence is corruptDatabase.
std::optional<RuntimeDatabaseQueuedStateReportV2> enqueueDatabaseStateObservationInternal(
    RuntimeJournalDatabase& database, const RuntimeDatabaseStateObservationV2& observation,
    RuntimeJournalTime timestamp);

/// The same for an attachment's stream, identified by attachment id, revision and credential
/// generation. The report state must suit the stored desired state (else invalidTransition
/// "attachment report no longer matches desired state") and the row must be at the observation's
/// revision and credential generation (else, also when the row is gone, invalidTransition
/// "attachment report no longer matches local generation").
std::optional<RuntimeDatabaseQueuedAttachmentStateReportV2>
enqueueDatabaseAttachmentStateObservationInternal(
    RuntimeJournalDatabase& database,
    const RuntimeDatabaseAttachmentStateObservationV2& observation, RuntimeJournalTime timestamp);

/// Whether an operation naming the database (as its database or its source) is unfinished.
bool databaseHasNonterminalOperation(RuntimeJournalDatabase& database,
                                     const std::string& databaseId);

/// Whether an operation naming the attachment is unfinished.
bool databaseAttachmentHasNonterminalOperationV2(RuntimeJournalDatabase& database,
                                                 const std::string& attachmentId);

/// The stored desired and observed state texts of an attachment; recordNotFound(attachmentId)
/// when the row is gone.
std::pair<std::string, std::string> databaseAttachmentDesiredAndObservedState(
    RuntimeJournalDatabase& database, const std::string& attachmentId);

}  // namespace tavrin
