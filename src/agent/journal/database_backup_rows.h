// The backup readers that the other database families share: a database's schedule, the backup a
// create-backup operation makes, whether a backup is in flight, a SQLite database's active
// writer and the writer fences. Each runs on the journal's queue inside its caller's call (and
// transaction); none writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/journal/journal_database.h"
#include "agent/records/backup_journal_records.h"
#include "shared/database/backup_schedule_v2.h"
#include "shared/database/database_kinds.h"

namespace tavrin {

/// The stored schedule of the database, validated, or absent without a row; values outside the
/// record's widths are corruptDatabase("database backup schedule is out of bounds").
std::optional<corvel::RuntimeDatabaseBackupScheduleV2> databaseBackupScheduleInternal(
    RuntimeJournalDatabase& database, const std::string& databaseId);

/// The backup that the create-backup operation makes, with the database's generation and kind.
/// No such operation, or one without a backup id or a known kind, is recordNotFound(operationId);
/// identifiers out of bounds are RuntimeDatabaseBackupV2Error::invalidRequest.
RuntimeDatabaseBackupIdentityV2 databaseBackupOperationIdentity(RuntimeJournalDatabase& database,
                                                                const std::string& operationId);

/// Whether a backup-kind operation naming the database (as database or source) is unfinished.
[[nodiscard]] bool databaseBackupOperationInFlightV2(RuntimeJournalDatabase& database,
                                                     const std::string& databaseId);

/// The active writer of a SQLite database: its one ready, attached attachment whose application
/// has an active release. Nothing for PostgreSQL or without such an attachment; two are
/// corruptDatabase("multiple active SQLite writers are journaled").
std::optional<RuntimeDatabaseSQLiteWriterEvidenceV2> activeDatabaseWriterIdentityV2(
    RuntimeJournalDatabase& database, const std::string& databaseId,
    corvel::RuntimeDatabaseKindV2 kind);

/// The fence held by the operation, or absent.
std::optional<RuntimeDatabaseSQLiteBackupFenceV2> sqliteBackupFenceInternalV2(
    RuntimeJournalDatabase& database, const std::string& operationId);

/// The fences of one database (by operation) or of all (by database, then operation).
std::vector<RuntimeDatabaseSQLiteBackupFenceV2> sqliteBackupFencesInternalV2(
    RuntimeJournalDatabase& database, const std::optional<std::string>& databaseId);

}  // namespace tavrin
