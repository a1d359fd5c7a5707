// The checks, reads and writes on the database tables that the database operation transactions
// share. Each runs inside its caller's transaction on the journal's queue.

#include <limits>

#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_rows.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseAttachmentV2;
using corvel::RuntimeDatabaseBackupScheduleV2;

// Tested before one is added to a stored counter. At this value the unsigned sum wraps to 0, and a
// request carrying 0 would then pass as the next step.
constexpr std::uint64_t kLargestUnsigned = std::numeric_limits<std::uint64_t>::max();

// Text that names no value of E is reported as a corrupt database with the caller's wording, so a
// row that cannot be understood never turns into some default value.
template <corvel::NamedEnum E>
E storedEnum(const RuntimeJournalStatement& statement, int column, const char* problem) {
  auto value = corvel::enumFromRaw<E>(statement.requiredString(column));
  if (!value) throw RuntimeJournalError::corruptDatabase(problem);
  return *value;
}

// The range is checked on the full 64-bit value before it is narrowed. For std::uint8_t, 255
// passes and 256 throws, where a bare cast would turn 256 into 0 and -1 into 255.
template <class T>
T storedSmallInteger(std::int64_t value, const char* problem) {
  if (value < 0 || value > std::numeric_limits<T>::max()) {
    throw RuntimeJournalError::corruptDatabase(problem);
  }
  return static_cast<T>(value);
}

// The stored attachment of an id under a database, with the database's kind and mode and the
// bindings ordered by name and output.
RuntimeDatabaseAttachmentV2 storedAttachmentSnapshot(RuntimeJournalDatabase& database,
                                                     const std::string& attachmentId,
                                                     const std::string& databaseId) {
  // Kind and mode are kept in the database's own row, hence the join. Being an inner join, it also
  // yields nothing when the attachment exists but its database row does not.
  RuntimeJournalStatement select = database.prepare(
      "SELECT a.attachment_id, a.database_id, a.runtime_application_id, a.placement_device_id,\n"
      "       a.revision, a.credential_generation, r.kind, r.mode, a.access,\n"
      "       a.private_hostname, a.external_hostname, a.sqlite_path\n"
      "FROM database_attachments_v2 a\n"
      "JOIN database_resources_v2 r ON r.database_id = a.database_id\n"
      "WHERE a.attachment_id = ? AND a.database_id = ?");
  select.bindText(1, attachmentId);
  select.bindText(2, databaseId);
  // Both ids are in the WHERE clause, so an attachment stored under another database gives the
  // same error as one that is not stored at all.
  if (!select.step()) throw RuntimeJournalError::recordNotFound(attachmentId);
  // Columns are read by their position in the select list, counted from 0, while the fields follow
  // the order of the struct. That is why databaseId reads column 1 and attachmentId column 0; a
  // change to the select list has to be carried through to these numbers.
  RuntimeDatabaseAttachmentV2 attachment{
      .databaseId = select.requiredString(1),
      .attachmentId = select.requiredString(0),
      .runtimeApplicationId = select.requiredString(2),
      .placementDeviceId = select.requiredString(3),
      .revision = unsignedColumn(select, 4),
      .credentialGeneration = unsignedColumn(select, 5),
      .kind = storedEnum<corvel::RuntimeDatabaseKindV2>(select, 6, "database kind is invalid"),
      .mode = storedEnum<corvel::RuntimeDatabaseModeV2>(select, 7, "database mode is invalid"),
      .access = storedEnum<corvel::RuntimeDatabaseAccessV2>(
          select, 8, "database attachment access is invalid"),
      .privateHostname = select.optionalString(9),
      .externalHostname = select.optionalString(10),
      .sqlitePath = select.optionalString(11),
      .environment = {}};
  select.finalize();

  // The bindings come from a table of their own. They must be filled in before the snapshot is
  // returned, because validateAttachmentRevisionMutation compares whole snapshots and would
  // otherwise see an empty environment as a changed one.
  attachment.environment = storedDatabaseEnvironmentBindings(database, attachmentId);
  return attachment;
}

// No row gives nullopt, but a row with a value out of range or an unknown cadence throws.
// upsertBackupSchedule therefore cannot take a damaged schedule for a database that has none yet.
std::optional<RuntimeDatabaseBackupScheduleV2> storedBackupSchedule(
    RuntimeJournalDatabase& database, const std::string& databaseId) {
  RuntimeJournalStatement select = database.prepare(
      "SELECT database_id, enabled, r2_enabled, timezone_identifier, cadence, minute, hour,\n"
      "       weekday, local_retention_count, remote_retention_count, revision, last_run_at,\n"
      "       next_run_at\n"
      "FROM database_backup_schedules_v2 WHERE database_id = ?");
  select.bindText(1, databaseId);
  if (!select.step()) return std::nullopt;
  constexpr const char* kInvalid = "database backup schedule is invalid";
  // NULL has to stay apart from 0, which is a proper hour or weekday. An hourly schedule, for
  // example, is stored with a NULL hour and must come back without one.
  const auto optionalByte = [&](int column) -> std::optional<std::uint8_t> {
    if (select.isNull(column)) return std::nullopt;
    return storedSmallInteger<std::uint8_t>(select.int64Column(column), kInvalid);
  };
  return RuntimeDatabaseBackupScheduleV2{
      .databaseId = select.requiredString(0),
      .enabled = select.int64Column(1) != 0,
      .r2Enabled = select.int64Column(2) != 0,
      .timezoneIdentifier = select.requiredString(3),
      .cadence = storedEnum<corvel::RuntimeBackupCadenceV2>(select, 4, kInvalid),
      .minute = storedSmallInteger<std::uint8_t>(select.int64Column(5), kInvalid),
      .hour = optionalByte(6),
      .weekday = optionalByte(7),
      .localRetentionCount = storedSmallInteger<std::uint16_t>(select.int64Column(8), kInvalid),
      .remoteRetentionCount = storedSmallInteger<std::uint16_t>(select.int64Column(9), kInvalid),
      .revision = unsignedColumn(select, 10),
      .lastRunAt = optionalDateColumn(select, 11),
      .nextRunAt = optionalDateColumn(select, 12)};
}

// Runs a statement bound with texts and answers whether it yields a row.
bool rowExists(RuntimeJournalDatabase& database, std::string_view sql,
               std::initializer_list<std::string_view> texts) {
  RuntimeJournalStatement select = database.prepare(sql);
  // Parameters are numbered from 1, unlike result columns, which are read from 0. The texts must
  // be listed in the order of the question marks in the SQL.
  int index = 1;
  for (std::string_view text : texts) select.bindText(index++, text);
  return select.step();
}

// Gives the first column of the first row, or nullopt when no row matches. Further rows are not
// looked at, so the query should select by something that identifies one row.
std::optional<std::string> firstText(RuntimeJournalDatabase& database, std::string_view sql,
                                     std::initializer_list<std::string_view> texts) {
  RuntimeJournalStatement select = database.prepare(sql);
  int index = 1;
  for (std::string_view text : texts) select.bindText(index++, text);
  if (!select.step()) return std::nullopt;
  return select.requiredString(0);
}

}  // namespace

// All conditions are decided in one query, so a false answer does not say which one failed. One
// available copy, local or remote, is enough, but the generation has to match exactly: a verified
// backup of generation 2 is refused when 3 is asked for.
bool databaseBackupIsRestorable(RuntimeJournalDatabase& database, const std::string& backupId,
                                const std::string& databaseId, std::uint64_t databaseGeneration,
                                corvel::RuntimeDatabaseKindV2 kind) {
  RuntimeJournalStatement select = database.prepare(
      "SELECT 1 FROM database_backups_v2\n"
      "WHERE backup_id = ? AND database_id = ?\n"
      "  AND database_generation = ? AND kind = ?\n"
      "  AND state = 'verified'\n"
      "  AND (local_available = 1 OR remote_available = 1)");
  select.bindText(1, backupId);
  select.bindText(2, databaseId);
  // A generation that does not fit SQLite's signed 64-bit integer makes this bind throw
  // boundExceeded, so the function can fail as well as answer no.
  select.bindUInt64(3, databaseGeneration);
  select.bindText(4, corvel::rawValue(kind));
  return select.step();
}

// Every state except 'closed' counts here, so a connection that has expired but was not yet closed
// still makes the answer true.
bool databaseHasUnclosedTemporaryConnection(RuntimeJournalDatabase& database,
                                            const std::string& databaseId) {
  return rowExists(database,
                   "SELECT 1 FROM database_local_connections_v2\n"
                   "WHERE database_id = ? AND state <> 'closed'\n"
                   "LIMIT 1",
                   {databaseId});
}

// Looks the attachment up by its own id alone and returns the database it belongs to. A caller can
// thus tell an attachment of another database from a missing one, which storedAttachmentSnapshot
// reports alike.
std::optional<std::string> databaseAttachmentIdentity(RuntimeJournalDatabase& database,
                                                      const std::string& attachmentId) {
  return firstText(database,
                   "SELECT database_id FROM database_attachments_v2 WHERE attachment_id = ?",
                   {attachmentId});
}

std::optional<std::string> databaseAttachmentForApplication(
    RuntimeJournalDatabase& database, const std::string& databaseId,
    const std::string& runtimeApplicationId) {
  return firstText(database,
                   "SELECT attachment_id FROM database_attachments_v2\n"
                   "WHERE database_id = ? AND runtime_application_id = ?",
                   {databaseId, runtimeApplicationId});
}

// Compares the requested attachment with the stored one and throws at the first rule broken; it
// writes nothing. The order decides which error is seen: snapshot, stored row, revision,
// credential change, credential generation, and last the remaining contract.
void validateAttachmentRevisionMutation(RuntimeJournalDatabase& database,
                                        const corvel::RuntimeDatabaseMutationRequestV2& request,
                                        const RuntimeAttachmentRevisionRule& rule) {
  const auto& attachmentId = request.operation.attachmentId;
  // Presence is tested before either optional is read. The ids must agree because the stored row
  // is found by the operation's id while the new values come from the snapshot; otherwise one
  // attachment would be measured against another.
  if (!attachmentId || !request.attachment || request.attachment->attachmentId != *attachmentId) {
    throw RuntimeJournalError::invalidTransition("database attachment snapshot is missing");
  }
  const RuntimeDatabaseAttachmentV2& next = *request.attachment;
  const RuntimeDatabaseAttachmentV2 stored =
      storedAttachmentSnapshot(database, *attachmentId, request.operation.databaseId);

  // With revision 4 stored, only 5 is accepted: 4 would be a repeat and 6 would skip a change.
  if (stored.revision == kLargestUnsigned || next.revision != stored.revision + 1) {
    throw RuntimeJournalError::invalidTransition(
        "database attachment revision did not advance exactly once");
  }
  // A rule that names a kind makes the credential change compulsory. Its previous numbers must
  // equal the stored ones, so a change prepared against revision 4 and generation 7 is refused
  // once either has moved on.
  if (rule.credentialChangeKind) {
    const auto& change = request.credentialChange;
    if (!change || change->kind != *rule.credentialChangeKind ||
        change->previousAttachmentRevision != stored.revision ||
        change->previousCredentialGeneration != stored.credentialGeneration) {
      throw RuntimeJournalError::invalidTransition(
          "database credential change does not match the current generation");
    }
  } else if (request.credentialChange) {
    // Without a kind in the rule, a credential change is refused rather than ignored, even when
    // its numbers are right.
    throw RuntimeJournalError::invalidTransition(
        "database credential change is not allowed for this operation");
  }
  // The credential generation counts separately from the revision. A rotation may take the
  // revision from 4 to 5 and the generation from 7 to 8, while a detach raises the revision and
  // must leave the generation at 7.
  if (rule.credentialAdvances) {
    if (stored.credentialGeneration == kLargestUnsigned ||
        next.credentialGeneration != stored.credentialGeneration + 1) {
      throw RuntimeJournalError::invalidTransition(
          "database credential generation did not advance exactly once");
    }
  } else if (next.credentialGeneration != stored.credentialGeneration) {
    throw RuntimeJournalError::invalidTransition(
        "database credential generation changed unexpectedly");
  }
  if (rule.requireUnchangedContract) {
    // The two counters were checked above and may differ, so they are copied from the request into
    // the expected snapshot. Whatever still differs afterwards, such as the access or a binding,
    // is a change of contract; without the copies the required revision step alone would be
    // refused.
    RuntimeDatabaseAttachmentV2 expected = stored;
    expected.revision = next.revision;
    expected.credentialGeneration = next.credentialGeneration;
    if (expected != next) {
      throw RuntimeJournalError::invalidTransition(
          "database attachment contract changed during a credential or detach operation");
    }
  }
}

// Asks only whether the backup is recorded for this database. Its state and available copies play
// no part, so a pending backup that databaseBackupIsRestorable rejects still exists here.
bool databaseBackupExists(RuntimeJournalDatabase& database, const std::string& backupId,
                          const std::string& databaseId) {
  return rowExists(database,
                   "SELECT 1 FROM database_backups_v2\n"
                   "WHERE backup_id = ? AND database_id = ?",
                   {backupId, databaseId});
}

// The lookup uses the connection id alone and returns the owning database with the state, leaving
// the comparison of owners to the caller. The state is the stored text, not checked against a list
// of known ones.
std::optional<RuntimeDatabaseLocalConnectionState> databaseLocalConnectionState(
    RuntimeJournalDatabase& database, const std::string& localConnectionId) {
  RuntimeJournalStatement select = database.prepare(
      "SELECT database_id, state\n"
      "FROM database_local_connections_v2\n"
      "WHERE local_connection_id = ?");
  select.bindText(1, localConnectionId);
  if (!select.step()) return std::nullopt;
  return RuntimeDatabaseLocalConnectionState{.databaseId = select.requiredString(0),
                                             .state = select.requiredString(1)};
}

// Validation comes before any SQL, so an invalid attachment writes nothing. The attachment and its
// bindings are separate inserts, and only the caller's transaction keeps a failing binding from
// leaving an attachment with part of its environment.
void insertDatabaseAttachment(RuntimeJournalDatabase& database,
                              const RuntimeDatabaseAttachmentV2& attachment,
                              RuntimeJournalTime timestamp) {
  attachment.validate();
  // Kind and mode are not written, since storedAttachmentSnapshot reads them from the database's
  // row. A new attachment starts out wanted as 'attached' but observed as 'provisioning'.
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO database_attachments_v2 (\n"
      "    attachment_id, database_id, runtime_application_id,\n"
      "    placement_device_id, revision, credential_generation, access,\n"
      "    private_hostname, external_hostname, sqlite_path, desired_state,\n"
      "    observed_state, created_at, updated_at\n"
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'attached', 'provisioning', ?, ?)");
  insert.bindText(1, attachment.attachmentId);
  insert.bindText(2, attachment.databaseId);
  insert.bindText(3, attachment.runtimeApplicationId);
  insert.bindText(4, attachment.placementDeviceId);
  insert.bindUInt64(5, attachment.revision);
  insert.bindUInt64(6, attachment.credentialGeneration);
  insert.bindText(7, corvel::rawValue(attachment.access));
  insert.bindText(8, attachment.privateHostname);
  insert.bindText(9, attachment.externalHostname);
  insert.bindText(10, attachment.sqlitePath);
  insert.bindDate(11, timestamp);
  insert.bindDate(12, timestamp);
  insert.run();
  insert.finalize();
  insertDatabaseEnvironmentBindings(database, attachment);
}

// Only adds rows and removes none, and a name already bound for the attachment makes the insert
// fail. To replace a set of bindings, the old rows have to be deleted first. An empty environment
// writes nothing.
void insertDatabaseEnvironmentBindings(RuntimeJournalDatabase& database,
                                       const RuntimeDatabaseAttachmentV2& attachment) {
  for (const auto& binding : attachment.environment) {
    RuntimeJournalStatement insert = database.prepare(
        "INSERT INTO database_environment_bindings_v2 (\n"
        "    attachment_id, name, output\n"
        ") VALUES (?, ?, ?)");
    insert.bindText(1, attachment.attachmentId);
    insert.bindText(2, binding.name);
    insert.bindText(3, corvel::rawValue(binding.output));
    insert.run();
  }
}

// The revision decides the outcome. With 2 stored, 1 is stale, 2 is accepted only as an exact
// repeat, and anything higher replaces the row. Unlike attachment revisions, schedule revisions
// may skip numbers.
void upsertBackupSchedule(RuntimeJournalDatabase& database,
                          const RuntimeDatabaseBackupScheduleV2& schedule,
                          RuntimeJournalTime timestamp,
                          const RuntimeBackupScheduleNextRun& nextRun) {
  schedule.validate();
  const std::optional<RuntimeDatabaseBackupScheduleV2> stored =
      storedBackupSchedule(database, schedule.databaseId);
  if (stored) {
    if (schedule.revision < stored->revision) {
      throw RuntimeJournalError::invalidTransition("backup schedule revision is stale");
    }
    if (schedule.revision == stored->revision) {
      // A repeat returns before nextRun is called and before anything is written, so the stored
      // run times and updated_at stay as they are. The run times in the request do not count as
      // configuration.
      if (corvel::sameBackupScheduleConfiguration(schedule, *stored)) return;
      throw RuntimeJournalError::invalidTransition(
          "backup schedule revision conflicts with stored configuration");
    }
  }
  // Run times are never taken from the request. The last run is carried over from the stored row,
  // or left empty for a first schedule, and the next run is computed afresh; a disabled schedule
  // gets none, and nextRun is not called for it.
  RuntimeDatabaseBackupScheduleV2 row = schedule;
  row.lastRunAt = stored ? stored->lastRunAt : std::nullopt;
  row.nextRunAt = row.enabled ? std::optional(nextRun(timestamp, row)) : std::nullopt;

  // One statement serves both the first save and later ones. A new column has to be added to the
  // column list, the placeholders, the binds and the excluded assignments; if it is left out of
  // the last, updates silently keep the old value.
  RuntimeJournalStatement upsert = database.prepare(
      "INSERT INTO database_backup_schedules_v2 (\n"
      "    database_id, enabled, r2_enabled, timezone_identifier,\n"
      "    cadence, minute,\n"
      "    hour, weekday, local_retention_count, remote_retention_count,\n"
      "    revision, last_run_at, next_run_at, updated_at\n"
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(database_id) DO UPDATE SET\n"
      "    enabled = excluded.enabled,\n"
      "    r2_enabled = excluded.r2_enabled,\n"
      "    timezone_identifier = excluded.timezone_identifier,\n"
      "    cadence = excluded.cadence,\n"
      "    minute = excluded.minute,\n"
      "    hour = excluded.hour,\n"
      "    weekday = excluded.weekday,\n"
      "    local_retention_count = excluded.local_retention_count,\n"
      "    remote_retention_count = excluded.remote_retention_count,\n"
      "    revision = excluded.revision,\n"
      "    last_run_at = excluded.last_run_at,\n"
      "    next_run_at = excluded.next_run_at,\n"
      "    updated_at = excluded.updated_at");
  // Widens the value to the type the bind takes and keeps an absent one absent. The test is for
  // presence, not for the number, so hour 0 is stored as 0 and not as NULL.
  const auto optionalInteger = [](std::optional<std::uint8_t> value) {
    return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
  };
  upsert.bindText(1, row.databaseId);
  upsert.bindBool(2, row.enabled);
  upsert.bindBool(3, row.r2Enabled);
  upsert.bindText(4, row.timezoneIdentifier);
  upsert.bindText(5, corvel::rawValue(row.cadence));
  upsert.bindInt(6, row.minute);
  upsert.bindUInt64(7, optionalInteger(row.hour));
  upsert.bindUInt64(8, optionalInteger(row.weekday));
  upsert.bindInt(9, row.localRetentionCount);
  upsert.bindInt(10, row.remoteRetentionCount);
  upsert.bindUInt64(11, row.revision);
  upsert.bindDate(12, row.lastRunAt);
  upsert.bindDate(13, row.nextRunAt);
  upsert.bindDate(14, timestamp);
  upsert.run();
}

std::string databaseRestoreTargetIdentity(RuntimeJournalDatabase& database,
                                          const std::string& operationId) {
  RuntimeJournalStatement select = database.prepare(
      "SELECT database_id, source_database_id, target_database_id\n"
      "FROM database_operations_v2\n"
      "WHERE operation_id = ? AND kind = 'restore_as_new'");
  select.bindText(1, operationId);
  const auto incomplete = [] {
    return RuntimeJournalError::corruptDatabase("restore target operation identity is incomplete");
  };
  // An unknown operation and an operation of another kind both yield no row, and they raise the
  // same error as a restore with missing ids.
  if (!select.step()) throw incomplete();
  const std::string databaseId = select.requiredString(0);
  const std::optional<std::string> source = select.optionalString(1);
  const std::optional<std::string> target = select.optionalString(2);
  // The operation must be filed under its target, and source and target must differ. Filed under
  // db-2 with source db-1 and target db-2 it gives db-2; filed under db-1 with the same pair it is
  // refused.
  if (!source || !target || databaseId != *target || *source == *target) throw incomplete();
  return *target;
}

// Meant to run before a report is queued, since it counts the rows already there. A count equal to
// the limit is refused because the next report would exceed it.
void validateStateReportCapacity(RuntimeJournalDatabase& database, std::string_view table,
                                 std::string_view resourceColumn, const std::string& resourceId) {
  // The names become SQL text: only the two queues, each with its own column, get that far.
  const bool known =
      (table == kDatabaseStateReportQueueTable && resourceColumn == "database_id") ||
      (table == kDatabaseAttachmentStateReportQueueTable && resourceColumn == "attachment_id");
  if (!known)
    throw RuntimeJournalError::corruptDatabase("state report queue identifier is invalid");

  // SQL parameters can stand for values but not for table or column names, so the names are joined
  // into the text and only the resource id is bound.
  RuntimeJournalStatement count =
      database.prepare("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " +
                       std::string(resourceColumn) + " = ?");
  count.bindText(1, resourceId);
  if (!count.step() || count.int64Column(0) >= kDatabaseStateReportsPerResource) {
    throw RuntimeJournalError::boundExceeded("database_state_reports_per_resource");
  }
  count.finalize();

  // Both queues share this second limit, so a resource with few or no reports of its own can be
  // refused because of what others have queued.
  const std::optional<std::int64_t> total = database.scalarInt(
      "SELECT\n"
      "    (SELECT COUNT(*) FROM database_state_report_queue_v2)\n"
      "    +\n"
      "    (SELECT COUNT(*)\n"
      "     FROM database_attachment_state_report_queue_v2)");
  if (total && *total >= kDatabaseStateReportsOverall) {
    throw RuntimeJournalError::boundExceeded("database_state_reports");
  }
}

}  // namespace tavrin
