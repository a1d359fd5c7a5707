// How a database operation becomes terminal: the row update, the outcome applied to what the
// operation acted on (database, attachment, backup, temporary connection, restored database) and
// the state reports that tell the backend. Run on the journal's queue inside the caller's
// transaction; none opens a transaction of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/journal_database.h"
#include "agent/journal/journal_rows.h"
#include "agent/records/database_observation_records.h"
#include "shared/database/database_operations_v2.h"
#include "shared/database/plan_draft_v2.h"
#include "shared/database/reconfiguration_v2.h"
#include "shared/plan/operations.h"

namespace tavrin {

/// The first stored warning code that a state report may carry: 1-64 bytes, a lower-case letter
/// or digit first, then only lower-case letters, digits, "-", "." and "_". Absent when none fits.
std::optional<std::string> databaseReportWarningCode(const std::vector<std::string>& warningCodes);

/// Applies the terminal outcome of `operation` (its status as read before it became terminal) to
/// the rows it acted on. A success whose evidence is missing (a backup not verified and local, a
/// connection not ready or not closed, a restore target no longer provisioning) is
/// invalidTransition and must roll the caller's transaction back; an attachment operation without
/// an attachment id is corruptDatabase.
void applyDatabaseTerminalState(RuntimeJournalDatabase& database,
                                const corvel::RuntimeDatabaseOperationStatusV2& operation,
                                corvel::RuntimeOperationStateV1 terminalState,
                                RuntimeJournalTime timestamp);

/// Queues the database state report that the outcome calls for (the restore target's for a
/// restore), read after the terminal effects; nothing for a cancellation or a kind that reports
/// nothing. A full queue fails.
void enqueueTerminalDatabaseObservation(RuntimeJournalDatabase& database,
                                        const corvel::RuntimeDatabaseOperationStatusV2& operation,
                                        corvel::RuntimeOperationStateV1 terminalState,
                                        RuntimeJournalTime timestamp);

/// Queues the attachment state report ("failed" or "detached") that the outcome calls for;
/// nothing without an attachment id, for a kind that reports nothing or when the attachment row
/// is gone.
void enqueueTerminalDatabaseAttachmentObservation(
    RuntimeJournalDatabase& database, const corvel::RuntimeDatabaseOperationStatusV2& operation,
    corvel::RuntimeOperationStateV1 terminalState, RuntimeJournalTime timestamp);

/// Queues `state` as the report of `attachment` at its stored revision and credential
/// generation; the enqueue's refusals pass on.
void enqueueDatabaseAttachmentReport(RuntimeJournalDatabase& database,
                                     const corvel::RuntimeDatabaseAttachmentV2& attachment,
                                     RuntimeDatabaseAttachmentReportStateV2 state,
                                     RuntimeJournalTime timestamp);

/// Makes the nonterminal `operation` terminal: sets state, checkpoint, error code, updated_at and
/// terminal_at, applies the outcome and queues its reports, all inside the caller's transaction.
/// A terminal `state` is the caller's to ensure.
void finishDatabaseOperationInternal(RuntimeJournalDatabase& database,
                                     const corvel::RuntimeDatabaseOperationStatusV2& operation,
                                     corvel::RuntimeOperationStateV1 state,
                                     const std::string& checkpoint,
                                     const std::optional<std::string>& errorCode,
                                     RuntimeJournalTime timestamp);

/// The configuration-only plan of the reconfiguration entry, authored from the application's
/// exact, healthy active release with the requested attachments (each equal to its stored,
/// desired-attached snapshot) and runtime secrets; reads only. Every refusal is
/// invalidTransition, except more than 64 secrets (boundExceeded
/// "database_reconfiguration_secrets"); the readers' and validations' errors pass on. The request
/// is validated by the caller.
corvel::RuntimePlanAuthoringResultV2 authorDatabaseReconfigurationPlanV2Internal(
    RuntimeJournalDatabase& database,
    const corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& request);

}  // namespace tavrin
