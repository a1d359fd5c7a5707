/*
 * Records database operations in the journal and checks each against stored state before writing
 * anything about it. A new request first goes through an idempotency lookup, then one transaction
 * checks its generation and targets, writes the desired metadata and adds a pending operation row.
 * Creation and restore insert a new resource instead of changing an existing one, so they take
 * their own branches. Checks compare the request's snapshot with the stored rows and must run
 * before the writers, which advance the very generations being compared. Later calls move the
 * recorded operation between nonterminal states or read its status back.
 */
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>
#include <string_view>

#include "agent/journal/database_operation_rows.h"
#include "agent/journal/database_report_rows.h"
#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "shared/foundation/encoding.h"

namespace tavrin {

namespace {

using corvel::RuntimeDatabaseAttachmentV2;
using corvel::RuntimeDatabaseCredentialChangeKindV2;
using corvel::RuntimeDatabaseDesiredStateV2;
using corvel::RuntimeDatabaseKindV2;
using corvel::RuntimeDatabaseModeV2;
using corvel::RuntimeDatabaseMutationRequestV2;
using corvel::RuntimeDatabaseObservedStateV2;
using corvel::RuntimeDatabaseOperationRequestV2;
using corvel::RuntimeDatabaseOperationStatusV2;
using corvel::RuntimeDatabaseResourceSpecV2;
using corvel::RuntimeOperationStateV1;
using Kind = corvel::RuntimeDatabaseOperationKindV2;

// Tested before adding one to a revision or generation. Unsigned addition wraps from this value to
// 0, so without the test a stored maximum would accept 0 as its successor.
constexpr std::uint64_t kLargestUnsigned = std::numeric_limits<std::uint64_t>::max();
// Attachment tokens keep this many hexadecimal digits of the identifier's SHA-256.
constexpr std::size_t kAttachmentTokenLength = 24;

// Being noreturn lets callers dereference an optional right after the check that refused its
// absence, and lets a switch case end in a refusal without falling into the next case.
[[noreturn]] void refuse(std::string reason) {
  throw RuntimeJournalError::invalidTransition(std::move(reason));
}

// For these kinds the request's snapshot carries the next generation, while for other
// existing-resource kinds it must equal the stored resource. Adding a kind here changes which of
// the two rules validateDatabaseResourceSnapshot applies to it.
bool isLifecycleAdvance(Kind kind) {
  return kind == Kind::updateDatabase || kind == Kind::startDatabase ||
         kind == Kind::stopDatabase || kind == Kind::deleteDatabase;
}

// The statement must take exactly one text parameter. A single step is enough, because the
// presence of a first row is the whole answer and its columns are not read.
bool rowExists(RuntimeJournalDatabase& database, std::string_view sql,
               const std::string& parameter) {
  RuntimeJournalStatement query = database.prepare(sql);
  query.bindText(1, parameter);
  return query.step();
}

// The same identifier gives the same token each time, so validateDatabaseAttachmentTopology can
// recompute a path or hostname and compare it instead of accepting the one in the request. SHA-256
// yields 64 hexadecimal digits, of which the first 24 (96 bits) remain.
std::string attachmentToken(std::string_view attachmentId) {
  return corvel::hexLower(corvel::sha256(attachmentId)).substr(0, kAttachmentTokenLength);
}

// Credential rotation and temporary local connections are restricted to this combination; SQLite
// and external PostgreSQL databases fail it.
bool managedPostgres(const RuntimeDatabaseResourceSpecV2& database) {
  return database.kind == RuntimeDatabaseKindV2::postgres &&
         database.mode == RuntimeDatabaseModeV2::managed;
}

// The next run of an enabled schedule strictly after `after`, on the Gregorian calendar of the
// schedule's own time zone at second 0: hourly at its minute, daily at its hour and minute, weekly
// also on its weekday (1 Monday ... 7 Sunday). A local time skipped by a clock change resolves
// forward, as the calendar does leniently.
RuntimeJournalTime nextScheduledBackupRun(RuntimeJournalTime after,
                                          const corvel::RuntimeDatabaseBackupScheduleV2& schedule) {
  using corvel::RuntimeBackupCadenceV2;
  const icu::UnicodeString zoneName = icu::UnicodeString::fromUTF8(schedule.timezoneIdentifier);
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(zoneName));
  icu::UnicodeString resolved;
  // ICU does not return null for an unrecognized name but a zone with the unknown ID, which
  // behaves like GMT. Without the ID test a misspelled zone would quietly schedule backups at GMT
  // times.
  if (!zone || zone->getID(resolved) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) {
    throw RuntimeJournalError::invalidTransition("backup schedule time zone is unknown");
  }
  UErrorCode status = U_ZERO_ERROR;
  // This constructor adopts the zone pointer, hence release(): keeping it in the unique_ptr as
  // well would delete it twice.
  icu::GregorianCalendar calendar(zone.release(), status);
  // UDate counts milliseconds since the epoch as a double. Finer digits of the input are cut off
  // here, and the strict comparison below uses the cut value.
  const auto afterMillis = static_cast<UDate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()).count());
  calendar.setTime(afterMillis, status);
  // Clearing the smaller fields gives the first candidate, which lies in the current hour or day
  // and may already be past. For an hourly schedule at minute 15 and a start of 10:20, it is
  // 10:15, which the loop rejects before stepping to 11:15.
  calendar.set(UCAL_MILLISECOND, 0);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MINUTE, schedule.minute);
  // Adding hours moves by elapsed time, while adding dates keeps the local clock time across a
  // change of offset. A daily run at 02:30 therefore stays at 02:30 even when the day between two
  // runs has 23 or 25 hours.
  const int stepField = schedule.cadence == RuntimeBackupCadenceV2::hourly ? UCAL_HOUR : UCAL_DATE;
  if (schedule.cadence != RuntimeBackupCadenceV2::hourly) {
    calendar.set(UCAL_HOUR_OF_DAY, schedule.hour.value_or(0));
  }
  // Eight steps reach the next run of every cadence, clock changes included.
  for (int step = 0; step <= 8 && U_SUCCESS(status); ++step) {
    const UDate candidate = calendar.getTime(status);
    // ICU numbers weekdays from 1 for Sunday to 7 for Saturday, so the schedule's number is
    // converted: Monday is 1 % 7 + 1 = 2 and Sunday is 7 % 7 + 1 = 1. A missing weekday counts as
    // Monday.
    const bool onWeekday =
        schedule.cadence != RuntimeBackupCadenceV2::weekly ||
        calendar.get(UCAL_DAY_OF_WEEK, status) == schedule.weekday.value_or(1) % 7 + 1;
    // The comparison is strict, so a start that falls exactly on a run yields the following one. A
    // weekly run on today's weekday whose time has passed is rejected at step 0 and found at step
    // 7.
    if (U_SUCCESS(status) && onWeekday && candidate > afterMillis) {
      return RuntimeJournalTime(std::chrono::duration_cast<RuntimeJournalTime::duration>(
          std::chrono::milliseconds(static_cast<std::int64_t>(candidate))));
    }
    calendar.add(static_cast<UCalendarDateFields>(stepField), 1, status);
    if (schedule.cadence != RuntimeBackupCadenceV2::hourly) {
      // A skipped local time resolved forward leaves its shifted hour in the calendar: 02:30 can
      // become 03:30, and adding a day would carry 03:30 onward. Setting hour and minute again
      // returns the next candidate to the scheduled time.
      calendar.set(UCAL_HOUR_OF_DAY, schedule.hour.value_or(0));
      calendar.set(UCAL_MINUTE, schedule.minute);
    }
  }
  // An ICU error also ends here, since a failed status stops the loop before it can return a
  // candidate.
  throw RuntimeJournalError::invalidTransition("backup schedule has no next run");
}

// --- attachment rules of "attach_database" ---

void validateAttachTargets(RuntimeJournalDatabase& database,
                           const RuntimeDatabaseMutationRequestV2& request,
                           const corvel::RuntimeDatabaseStatusV2& status) {
  if (!request.attachment) refuse("database attachment identity is unavailable");
  const RuntimeDatabaseAttachmentV2& next = *request.attachment;
  // The application must already be known to the journal; attaching does not create it.
  if (!applicationIdentity(database, next.runtimeApplicationId)) {
    refuse("database attachment identity is unavailable");
  }
  validateDatabaseAttachmentTopology(next, status.database);

  // An identifier with no stored row means a new attachment, and one with a row means a change to
  // it. The two cases follow different revision rules, so this lookup decides which checks apply
  // below.
  const std::optional<std::string> boundTo =
      databaseAttachmentIdentity(database, next.attachmentId);
  if (!boundTo) {
    // A new attachment starts at revision 1 and credential generation 1, and its application must
    // not have another attachment to the same database. A higher starting number would claim a
    // history that the journal does not hold.
    if (next.revision != 1 || next.credentialGeneration != 1 ||
        databaseAttachmentForApplication(database, next.databaseId, next.runtimeApplicationId)) {
      refuse("new database attachment generation is invalid");
    }
    // This limit applies to SQLite alone; a PostgreSQL database may be attached to several
    // applications. It sits in the new-attachment branch, so a later revision of the one SQLite
    // attachment does not count against itself.
    if (status.database.kind == RuntimeDatabaseKindV2::sqlite && status.attachmentCount != 0) {
      refuse("SQLite database already has an attachment");
    }
    return;
  }
  // An attachment cannot move between databases. This must precede the snapshot read below, which
  // looks the row up under the requested database.
  if (*boundTo != next.databaseId)
    refuse("database attachment identity is already bound elsewhere");
  const RuntimeDatabaseAttachmentV2 stored =
      requiredDatabaseAttachmentSnapshot(database, next.attachmentId, next.databaseId);

  // Without a credential change only the revision may advance, by exactly one: with revision 3 and
  // credential generation 2 stored, the request must carry 4 and 2 with the same access. A
  // different access level has to come with a credential change.
  if (!request.credentialChange) {
    // The attachment may pass to another application, provided that one has no attachment to this
    // database yet. The first comparison lets an unchanged application through, since the lookup
    // would otherwise find this attachment itself.
    const bool applicationKept =
        next.runtimeApplicationId == stored.runtimeApplicationId ||
        !databaseAttachmentForApplication(database, next.databaseId, next.runtimeApplicationId);
    if (stored.revision == kLargestUnsigned || next.revision != stored.revision + 1 ||
        next.credentialGeneration != stored.credentialGeneration || next.access != stored.access ||
        !applicationKept) {
      refuse("database attachment revision did not advance exactly once");
    }
    return;
  }
  if (stored.revision == kLargestUnsigned || stored.credentialGeneration == kLargestUnsigned) {
    refuse("database access change generation is exhausted");
  }
  const corvel::RuntimeDatabaseCredentialChangeV2& change = *request.credentialChange;
  // The only acceptable result is built from the stored row, with the revision and credential
  // generation each one higher and the new access. Comparing the whole value refuses a change in
  // any other field. From revision 3 and credential generation 2, the request must carry 4 and 3.
  RuntimeDatabaseAttachmentV2 expected = stored;
  expected.revision = stored.revision + 1;
  expected.credentialGeneration = stored.credentialGeneration + 1;
  expected.access = next.access;
  // The change also names the revision and credential generation it was based on. If another
  // change was recorded in between, those numbers no longer match the stored ones and the request
  // is refused instead of overwriting it.
  if (change.kind != RuntimeDatabaseCredentialChangeKindV2::accessLevel ||
      stored.kind != RuntimeDatabaseKindV2::postgres ||
      stored.mode != RuntimeDatabaseModeV2::managed ||
      change.previousAttachmentRevision != stored.revision ||
      change.previousCredentialGeneration != stored.credentialGeneration ||
      next.access == stored.access || next != expected) {
    refuse("database access change is not fenced to the current credential generation");
  }
}

// --- intent writers ---

void insertOperationRow(RuntimeJournalDatabase& database, const std::string& operationId,
                        const RuntimeDatabaseOperationRequestV2& operation,
                        const std::string& databaseId,
                        const std::optional<std::string>& sourceDatabaseId,
                        RuntimeJournalTime timestamp) {
  // Every operation starts as pending at the checkpoint 'intent_recorded'. Parameter 12 is used
  // twice, so created_at and updated_at hold the same instant until the first checkpoint.
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO database_operations_v2 (operation_id, idempotency_key, request_hash, kind, "
      "database_id, source_database_id, attachment_id, backup_id, target_database_id, "
      "local_connection_id, expected_generation, state, checkpoint, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'pending', 'intent_recorded', ?12, "
      "?12)");
  insert.bindText(1, operationId);
  insert.bindText(2, operation.idempotencyKey);
  insert.bindText(3, operation.requestHash);
  insert.bindText(4, corvel::rawValue(operation.kind));
  insert.bindText(5, databaseId);
  insert.bindText(6, sourceDatabaseId);
  insert.bindText(7, operation.attachmentId);
  insert.bindText(8, operation.backupId);
  insert.bindText(9, operation.targetDatabaseId);
  insert.bindText(10, operation.localConnectionId);
  insert.bindUInt64(11, operation.expectedGeneration);
  insert.bindDate(12, timestamp);
  insert.run();
}

// Moves unfinished lifecycle operations, earlier deletions included, to failed so that they cannot
// hold up a new deletion. Kinds outside the list, such as backups, stay untouched and are left to
// the caller's check for unfinished work. It must run before the new operation row is inserted, or
// that pending deletion would be failed too.
void supersedeNonterminalDatabaseLifecycleForDeletion(RuntimeJournalDatabase& database,
                                                      const std::string& databaseId,
                                                      RuntimeJournalTime timestamp) {
  RuntimeJournalStatement update = database.prepare(
      "UPDATE database_operations_v2 SET state = 'failed', "
      "checkpoint = 'superseded_by_forced_deletion', error_code = 'superseded_by_forced_deletion', "
      "updated_at = ?1, terminal_at = ?1 "
      "WHERE (database_id = ?2 OR source_database_id = ?2) "
      "AND kind IN ('create_database', 'update_database', 'start_database', 'stop_database', "
      "'delete_database') "
      "AND state IN ('pending', 'running', 'blocked', 'cancel_requested', 'interrupted')");
  update.bindDate(1, timestamp);
  update.bindText(2, databaseId);
  update.run();
}

void prepareDatabaseRestoreIntent(RuntimeJournalDatabase& database,
                                  const RuntimeDatabaseMutationRequestV2& request,
                                  RuntimeJournalTime timestamp) {
  const RuntimeDatabaseOperationRequestV2& operation = request.operation;
  const auto& target = request.targetDatabase;
  // The target has to be a new managed database: a different identifier from the source,
  // generation 1 and no resource row yet. The operation and the target specification must also
  // name the same identifier, because the operation row later stores both.
  if (!operation.backupId || !target || operation.targetDatabaseId != target->databaseId ||
      target->databaseId == operation.databaseId || target->generation != 1 ||
      target->mode != RuntimeDatabaseModeV2::managed ||
      databaseResourceGeneration(database, target->databaseId)) {
    refuse("restore target database identity is unavailable");
  }
  const std::optional<std::uint64_t> sourceGeneration =
      databaseResourceGeneration(database, operation.databaseId);
  if (!sourceGeneration) {
    // The source may be gone; a restore that still vouches for its snapshot cannot be checked.
    if (request.database) refuse("restore source snapshot has no local identity");
    insertDatabaseResource(database, *target, timestamp);
    return;
  }
  // Checked before the backup lookup, which relies on this generation: a request written against
  // generation 4 is refused once the source has reached 5.
  if (*sourceGeneration != operation.expectedGeneration) {
    refuse("restore source database generation changed");
  }
  const corvel::RuntimeDatabaseStatusV2 source =
      requiredDatabaseStatus(database, operation.databaseId);
  // A source that still has a row must be live, managed and of the target's kind, with a
  // restorable backup and no unfinished operation. These cases share one refusal message, so the
  // message does not tell which condition failed.
  if (source.observedState == RuntimeDatabaseObservedStateV2::deleted ||
      source.desiredState == RuntimeDatabaseDesiredStateV2::deleted ||
      source.database.mode != RuntimeDatabaseModeV2::managed ||
      source.database.kind != target->kind ||
      !databaseBackupIsRestorable(database, *operation.backupId, operation.databaseId,
                                  *sourceGeneration, target->kind) ||
      databaseHasNonterminalOperation(database, operation.databaseId)) {
    refuse("restore source backup identity is unavailable");
  }
  // The snapshot is optional for a restore, but when present it must equal the stored source
  // exactly, because a restore is not a kind that advances the generation.
  if (request.database)
    validateDatabaseResourceSnapshot(*request.database, source.database, operation);
  insertDatabaseResource(database, *target, timestamp);
}

// Writes what the database should become; carrying it out is left to later work on the recorded
// operation. The checks in validateDatabaseMutationTargets must have passed first, as this
// function tests little beyond the presence of the needed parts.
void applyDatabaseDesiredMetadata(RuntimeJournalDatabase& database,
                                  const RuntimeDatabaseMutationRequestV2& request,
                                  RuntimeJournalTime timestamp,
                                  const RuntimeBackupScheduleNextRun& nextRun) {
  const RuntimeDatabaseOperationRequestV2& operation = request.operation;
  switch (operation.kind) {
    case Kind::updateDatabase:
    case Kind::startDatabase:
    case Kind::stopDatabase:
    case Kind::deleteDatabase: {
      if (!request.database) refuse("database resource snapshot is missing");
      const RuntimeDatabaseResourceSpecV2& snapshot = *request.database;
      // Stores the snapshot's generation, already checked to be one above the stored value. For
      // start, stop and delete the name and budget were checked as unchanged, so writing them
      // again has no effect, and one statement serves all four kinds.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_resources_v2 SET display_name = ?, storage_budget_bytes = ?, "
          "generation = ?, updated_at = ? WHERE database_id = ?");
      update.bindText(1, snapshot.displayName);
      update.bindUInt64(2, snapshot.storageBudgetBytes);
      update.bindUInt64(3, snapshot.generation);
      update.bindDate(4, timestamp);
      update.bindText(5, snapshot.databaseId);
      update.run();
      if (changedRows(database) != 1)
        throw RuntimeJournalError::recordNotFound(snapshot.databaseId);
      // An update leaves the desired state alone, so a stopped database stays stopped when its
      // name or budget changes.
      if (operation.kind == Kind::updateDatabase) return;
      const RuntimeDatabaseDesiredStateV2 desired =
          operation.kind == Kind::startDatabase  ? RuntimeDatabaseDesiredStateV2::running
          : operation.kind == Kind::stopDatabase ? RuntimeDatabaseDesiredStateV2::stopped
                                                 : RuntimeDatabaseDesiredStateV2::deleted;
      RuntimeJournalStatement state = database.prepare(
          "UPDATE database_resources_v2 SET desired_state = ?, updated_at = ? "
          "WHERE database_id = ?");
      state.bindText(1, corvel::rawValue(desired));
      state.bindDate(2, timestamp);
      state.bindText(3, operation.databaseId);
      state.run();
      return;
    }
    case Kind::attachDatabase:
      if (!request.attachment) refuse("database attachment metadata is missing");
      // The stored identity again separates a revision from a new attachment, matching the choice
      // validateAttachTargets made. Nothing may write the attachment row between the two lookups.
      if (databaseAttachmentIdentity(database, request.attachment->attachmentId)) {
        updateDatabaseAttachment(database, *request.attachment, "attached", timestamp);
      } else {
        insertDatabaseAttachment(database, *request.attachment, timestamp);
      }
      return;
    // Detaching keeps the row and marks it as detached, so its revision and credential generation
    // stay on record.
    case Kind::detachDatabase:
      if (!request.attachment) refuse("database detach snapshot is missing");
      updateDatabaseAttachment(database, *request.attachment, "detached", timestamp);
      return;
    case Kind::rotateCredential:
    case Kind::replaceExternalCredential:
      if (!request.attachment) refuse("database credential snapshot is missing");
      updateDatabaseAttachment(database, *request.attachment, "attached", timestamp);
      return;
    case Kind::createBackup: {
      if (!operation.backupId || !request.database) refuse("database backup identity is missing");
      // A backup is recorded before any data exists, hence 'planned' and neither copy available.
      // The generation comes from the snapshot, which for this kind was checked to equal the
      // stored resource, so the backup is tied to the generation it is taken from.
      RuntimeJournalStatement insert = database.prepare(
          "INSERT INTO database_backups_v2 (backup_id, database_id, database_generation, kind, "
          "state, local_available, remote_available, created_at) "
          "VALUES (?, ?, ?, ?, 'planned', 0, 0, ?)");
      insert.bindText(1, *operation.backupId);
      insert.bindText(2, request.database->databaseId);
      insert.bindUInt64(3, request.database->generation);
      insert.bindText(4, corvel::rawValue(request.database->kind));
      insert.bindDate(5, timestamp);
      insert.run();
      return;
    }
    case Kind::updateBackupSchedule:
      if (!request.schedule) refuse("backup schedule metadata is missing");
      // The rule for the next run is passed in as a function, so the schedule writer does not
      // depend on the calendar code. The journal's public entry supplies nextScheduledBackupRun.
      upsertBackupSchedule(database, *request.schedule, timestamp, nextRun);
      return;
    // These kinds change no metadata at this step. Creation and restore have inserted their
    // resource on other paths, and the local connection kinds write their row once the operation
    // row exists. With no default label, a compiler can warn when a new kind is left out.
    case Kind::createDatabase:
    case Kind::revokeStagedAttachment:
    case Kind::deleteBackup:
    case Kind::restoreAsNew:
    case Kind::openLocalConnection:
    case Kind::closeLocalConnection:
    case Kind::beginR2Upload:
    case Kind::completeR2Upload:
    case Kind::beginR2Download:
      return;
  }
}

void applyDatabaseLocalConnectionIntent(RuntimeJournalDatabase& database,
                                        const RuntimeDatabaseOperationRequestV2& operation,
                                        const std::string& operationId,
                                        RuntimeJournalTime timestamp) {
  if (operation.kind != Kind::openLocalConnection && operation.kind != Kind::closeLocalConnection) {
    return;
  }
  if (!operation.localConnectionId) refuse("temporary local connection identity is missing");
  if (operation.kind == Kind::openLocalConnection) {
    // The row starts as 'opening' at credential generation 1, reachable on the loopback address
    // only. It records the operation that opened it, and its expiry counts from the time of the
    // request, not from when the connection becomes ready.
    RuntimeJournalStatement insert = database.prepare(
        "INSERT INTO database_local_connections_v2 (local_connection_id, database_id, "
        "database_generation, state, host, credential_generation, opened_operation_id, "
        "expires_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'opening', '127.0.0.1', 1, ?4, ?5, ?6, ?6)");
    insert.bindText(1, *operation.localConnectionId);
    insert.bindText(2, operation.databaseId);
    insert.bindUInt64(3, operation.expectedGeneration);
    insert.bindText(4, operationId);
    insert.bindDate(5,
                    timestamp + std::chrono::seconds(kTemporaryDatabaseConnectionLifetimeSeconds));
    insert.bindDate(6, timestamp);
    insert.run();
    return;
  }
  // The accepted states are the same two that validateDatabaseMutationTargets requires. Repeating
  // them and the database in the WHERE clause makes a row that no longer fits change nothing,
  // which the row count below turns into a refusal.
  RuntimeJournalStatement update = database.prepare(
      "UPDATE database_local_connections_v2 SET state = 'closing', closed_operation_id = ?, "
      "updated_at = ? WHERE local_connection_id = ? AND database_id = ? "
      "AND state IN ('ready', 'expired')");
  update.bindText(1, operationId);
  update.bindDate(2, timestamp);
  update.bindText(3, *operation.localConnectionId);
  update.bindText(4, operation.databaseId);
  update.run();
  if (changedRows(database) != 1) refuse("temporary local connection changed before close intent");
}

}  // namespace

// --- status and checkpoints ---

RuntimeDatabaseOperationStatusV2 requiredDatabaseOperationStatus(RuntimeJournalDatabase& database,
                                                                 const std::string& operationId) {
  // For a restore, database_id holds the new database and source_database_id the one the caller
  // addressed. COALESCE reports the latter, so restoring A into B gives A here, and a repeated
  // request can be matched against its own databaseId.
  RuntimeJournalStatement query = database.prepare(
      "SELECT idempotency_key, request_hash, kind, COALESCE(source_database_id, database_id), "
      "attachment_id, state, checkpoint, error_code, created_at, updated_at, terminal_at "
      "FROM database_operations_v2 WHERE operation_id = ?");
  query.bindText(1, operationId);
  if (!query.step()) throw RuntimeJournalError::recordNotFound(operationId);
  const auto kind = corvel::enumFromRaw<Kind>(query.requiredString(2));
  const auto state = corvel::enumFromRaw<RuntimeOperationStateV1>(query.requiredString(5));
  // A kind or state this code cannot map to an enum value is reported in the same way as a missing
  // row, so callers never receive a status with a guessed value.
  if (!kind || !state) throw RuntimeJournalError::recordNotFound(operationId);
  return RuntimeDatabaseOperationStatusV2{
      .operationId = operationId,
      .idempotencyKey = query.requiredString(0),
      .requestHash = query.requiredString(1),
      .kind = *kind,
      .databaseId = query.requiredString(3),
      .attachmentId = query.optionalString(4),
      .state = *state,
      .checkpoint = query.requiredString(6),
      .errorCode = query.optionalString(7),
      .createdAt = dateColumn(query, 8),
      .updatedAt = dateColumn(query, 9),
      .terminalAt = optionalDateColumn(query, 10),
  };
}

std::optional<RuntimeDatabaseOperationStatusV2> databaseOperationStatusForIdempotencyKey(
    RuntimeJournalDatabase& database, const std::string& idempotencyKey) {
  RuntimeJournalStatement query =
      database.prepare("SELECT operation_id FROM database_operations_v2 WHERE idempotency_key = ?");
  query.bindText(1, idempotencyKey);
  if (!query.step()) return std::nullopt;
  const std::string operationId = query.requiredString(0);
  // The identifier is copied out before the statement is finalized, since no column can be read
  // afterwards. Finalizing here closes this query before the status lookup prepares its own.
  query.finalize();
  return requiredDatabaseOperationStatus(database, operationId);
}

// Moves an operation between nonterminal states and replaces its checkpoint and error code
// together. Passing no error code clears an earlier one, so a caller that wants to keep it must
// pass it again.
void checkpointDatabaseOperationInternal(RuntimeJournalDatabase& database,
                                         const std::string& operationId,
                                         RuntimeOperationStateV1 state,
                                         const std::string& checkpoint,
                                         const std::optional<std::string>& errorCode,
                                         RuntimeJournalTime timestamp) {
  using State = RuntimeOperationStateV1;
  const RuntimeDatabaseOperationStatusV2 current =
      requiredDatabaseOperationStatus(database, operationId);
  if (isTerminal(current.state)) refuse("terminal database operation cannot be checkpointed");
  // A pending operation may stay pending or move to running or blocked. Once it has left pending
  // it cannot return, and a requested cancellation accepts no further checkpoint, so late progress
  // cannot undo the request. No terminal state is among the permitted targets.
  const bool allowed =
      current.state == State::pending
          ? (state == State::pending || state == State::running || state == State::blocked)
      : current.state == State::cancelRequested
          ? false
          : (state == State::running || state == State::blocked);
  if (!allowed) refuse("database operation checkpoint transition is invalid");

  // The state read above is repeated so that a row another connection moved is not overwritten.
  RuntimeJournalStatement update = database.prepare(
      "UPDATE database_operations_v2 SET state = ?, checkpoint = ?, error_code = ?, updated_at = ? "
      "WHERE operation_id = ? AND state = ?");
  update.bindText(1, corvel::rawValue(state));
  update.bindText(2, checkpoint);
  update.bindText(3, errorCode);
  update.bindDate(4, timestamp);
  update.bindText(5, operationId);
  update.bindText(6, corvel::rawValue(current.state));
  update.run();
  // The operation was found above, so no changed row means its state moved after the read. That
  // case is also reported as a missing record.
  if (changedRows(database) != 1) throw RuntimeJournalError::recordNotFound(operationId);
}

// --- stored-value rules ---

void validateDatabaseResourceSnapshot(const RuntimeDatabaseResourceSpecV2& snapshot,
                                      const RuntimeDatabaseResourceSpecV2& current,
                                      const RuntimeDatabaseOperationRequestV2& operation) {
  // Compares the endpoint by host, port and database name. Two absent endpoints are equal, while
  // an absent and a present one differ, so a snapshot can neither add nor drop an external
  // endpoint.
  const auto endpointIdentity = [](const RuntimeDatabaseResourceSpecV2& database) {
    return database.externalPostgres
               ? std::optional(std::tuple(database.externalPostgres->hostname,
                                          database.externalPostgres->port,
                                          database.externalPostgres->database))
               : std::nullopt;
  };
  // These fields identify a database and stay fixed for its lifetime here. The test comes first
  // because it holds for every kind, including updates that may change the name and budget.
  if (snapshot.databaseId != current.databaseId || snapshot.workspaceId != current.workspaceId ||
      snapshot.placementDeviceId != current.placementDeviceId || snapshot.kind != current.kind ||
      snapshot.mode != current.mode || snapshot.engineVersion != current.engineVersion ||
      endpointIdentity(snapshot) != endpointIdentity(current)) {
    refuse("database resource identity drifted from the signed snapshot");
  }
  if (operation.kind == Kind::createDatabase) {
    refuse("database creation snapshot cannot target an existing resource");
  }
  if (isLifecycleAdvance(operation.kind)) {
    // With an expected generation of 4 the snapshot must carry 5. The caller has separately
    // matched the expected generation with the stored one, so together the checks allow a single
    // step from the current row.
    const bool advanced = operation.expectedGeneration != kLargestUnsigned &&
                          snapshot.generation == operation.expectedGeneration + 1;
    if (operation.kind == Kind::updateDatabase) {
      if (!advanced) refuse("database update generation did not advance exactly once");
      return;
    }
    // Start, stop and delete may advance the generation but nothing a user can edit. A changed
    // name or budget has to go through an update.
    if (!advanced || snapshot.displayName != current.displayName ||
        snapshot.storageBudgetBytes != current.storageBudgetBytes) {
      refuse("database lifecycle snapshot changed mutable settings");
    }
    return;
  }
  // Other kinds act on the database as it stands, so the snapshot must match in every field,
  // generation included. A caller holding an outdated view is refused here.
  if (snapshot != current) refuse("database resource snapshot does not match the journal");
}

// Checks that an attachment copies its database's placement, kind and mode, and that its address
// follows from known data. SQLite is checked by file path, external PostgreSQL by the endpoint's
// host, and managed PostgreSQL by a private hostname built from the attachment identifier.
void validateDatabaseAttachmentTopology(const RuntimeDatabaseAttachmentV2& attachment,
                                        const RuntimeDatabaseResourceSpecV2& database) {
  if (attachment.databaseId != database.databaseId ||
      attachment.placementDeviceId != database.placementDeviceId ||
      attachment.kind != database.kind || attachment.mode != database.mode) {
    refuse("database attachment does not match its resource");
  }
  if (database.kind == RuntimeDatabaseKindV2::sqlite) {
    if (database.mode == RuntimeDatabaseModeV2::external) refuse("external SQLite is unsupported");
    // The path is the mount directory, a 24-digit token and a fixed file name. Requiring this
    // exact string keeps a request from naming another file, and attachments with different
    // identifiers get different directories unless their tokens coincide.
    const std::string derived = std::string(RuntimeDatabaseAttachmentV2::sqliteMountDirectory) +
                                attachmentToken(attachment.attachmentId) + "/tavrin.sqlite";
    if (attachment.sqlitePath != derived) {
      refuse("SQLite attachment path is not derived from its identity");
    }
    return;
  }
  if (database.mode == RuntimeDatabaseModeV2::external) {
    // An endpoint that is absent becomes an empty optional, so the attachment must then carry no
    // external hostname either.
    const std::optional<std::string> endpointHost =
        database.externalPostgres ? std::optional(database.externalPostgres->hostname)
                                  : std::nullopt;
    if (attachment.externalHostname != endpointHost) {
      refuse("external PostgreSQL attachment hostname drifted");
    }
    return;
  }
  // The name is "db-" and 24 digits, 27 characters in all, followed by the private suffix.
  // Changing the token length or the prefix would make attachments already stored under the old
  // form fail this check.
  const std::string derived = "db-" + attachmentToken(attachment.attachmentId) +
                              std::string(RuntimeDatabaseAttachmentV2::privateDNSSuffix);
  if (attachment.privateHostname != derived) {
    refuse("managed PostgreSQL attachment hostname is not derived from its identity");
  }
}

// --- begin ---

bool databaseHasActiveStudioWork(RuntimeJournalDatabase& database, const std::string& databaseId) {
  return rowExists(database,
                   "SELECT 1 FROM database_studio_sessions_v1 "
                   "WHERE database_id = ? AND state != 'closed' LIMIT 1",
                   databaseId) ||
         rowExists(database,
                   "SELECT 1 FROM database_studio_operations_v1 o "
                   "JOIN database_studio_sessions_v1 s ON s.session_id = o.session_id "
                   "WHERE s.database_id = ? AND o.state IN ('pending', 'running', 'cancelling') "
                   "LIMIT 1",
                   databaseId);
}

// Serves as an existence test as well: an empty result means the database has no resource row. A
// row marked for deletion still returns its generation, so its identifier cannot be used again
// while the row remains.
std::optional<std::uint64_t> databaseResourceGeneration(RuntimeJournalDatabase& database,
                                                        const std::string& databaseId) {
  RuntimeJournalStatement query =
      database.prepare("SELECT generation FROM database_resources_v2 WHERE database_id = ?");
  query.bindText(1, databaseId);
  if (!query.step()) return std::nullopt;
  return unsignedColumn(query, 0);
}

// Used for both creation and restore. A new resource is wanted running but observed as
// provisioning, the gap that the recorded operation has to close.
void insertDatabaseResource(RuntimeJournalDatabase& database,
                            const RuntimeDatabaseResourceSpecV2& resourceSpec,
                            RuntimeJournalTime timestamp) {
  resourceSpec.validate();
  const auto& endpoint = resourceSpec.externalPostgres;
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO database_resources_v2 (database_id, workspace_id, placement_device_id, "
      "display_name, kind, mode, engine_version, storage_budget_bytes, external_hostname, "
      "external_port, external_database, external_tls_mode, desired_state, observed_state, "
      "generation, warning_codes_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'running', 'provisioning', ?13, "
      "?14, ?15, ?15)");
  insert.bindText(1, resourceSpec.databaseId);
  insert.bindText(2, resourceSpec.workspaceId);
  insert.bindText(3, resourceSpec.placementDeviceId);
  insert.bindText(4, resourceSpec.displayName);
  insert.bindText(5, corvel::rawValue(resourceSpec.kind));
  insert.bindText(6, corvel::rawValue(resourceSpec.mode));
  insert.bindText(7, resourceSpec.engineVersion);
  insert.bindUInt64(8, resourceSpec.storageBudgetBytes);
  // The four endpoint columns are filled together or left null together. The stored TLS mode is
  // the fixed value for full verification, not one taken from the request.
  if (endpoint) {
    insert.bindText(9, endpoint->hostname);
    insert.bindInt(10, endpoint->port);
    insert.bindText(11, endpoint->database);
    insert.bindText(12, corvel::rawValue(corvel::RuntimeDatabaseTLSModeV2::verifyFull));
  } else {
    for (int index = 9; index <= 12; ++index) insert.bindText(index, std::nullopt);
  }
  insert.bindUInt64(13, resourceSpec.generation);
  // The empty warning list is stored as the bytes of its JSON text, not as null. The string is a
  // named local because the span points into it and it has to live until the statement has run.
  const std::string noWarnings = sortedJSON({});
  insert.bindData(
      14, std::span(reinterpret_cast<const std::uint8_t*>(noWarnings.data()), noWarnings.size()));
  insert.bindDate(15, timestamp);
  insert.run();
}

// Decides whether an existing database may accept the operation, first by rules common to all
// kinds and then by kind. It only reads, so a refusal leaves nothing to undo from this step, and
// it must see the rows before applyDatabaseDesiredMetadata advances the generation.
void validateDatabaseMutationTargets(RuntimeJournalDatabase& database,
                                     const RuntimeDatabaseMutationRequestV2& request) {
  const RuntimeDatabaseOperationRequestV2& operation = request.operation;
  const corvel::RuntimeDatabaseStatusV2 status =
      requiredDatabaseStatus(database, operation.databaseId);
  const bool deletedDesired = status.desiredState == RuntimeDatabaseDesiredStateV2::deleted;
  // A database that is deleted or meant to be deleted accepts nothing but another deletion. That
  // exception lets a failed or superseded deletion be requested again, provided that the request
  // names the current generation.
  const bool mutable_ =
      status.database.generation == operation.expectedGeneration &&
      ((operation.kind == Kind::deleteDatabase && deletedDesired) ||
       (status.observedState != RuntimeDatabaseObservedStateV2::deleted && !deletedDesired));
  if (!mutable_) refuse("database is not mutable at this generation");
  if (!request.database) refuse("database resource snapshot is missing");
  validateDatabaseResourceSnapshot(*request.database, status.database, operation);

  const RuntimeDatabaseResourceSpecV2& stored = status.database;
  const bool managed = stored.mode == RuntimeDatabaseModeV2::managed;
  // Detach, rotation and external replacement share one attachment rule and differ in two points:
  // whether the credential generation advances and which kind of credential change must come with
  // it. Detaching passes false and no change.
  const auto revision = [&](bool credentialAdvances,
                            std::optional<RuntimeDatabaseCredentialChangeKindV2> change) {
    validateAttachmentRevisionMutation(
        database, request,
        RuntimeAttachmentRevisionRule{.credentialAdvances = credentialAdvances,
                                      .requireUnchangedContract = true,
                                      .credentialChangeKind = change});
  };
  // Testing for the identifier first keeps the dereference valid. A false result can mean either a
  // missing identifier or no such backup for this database, and createBackup therefore tests the
  // identifier on its own.
  const auto backupOfThisDatabase = [&] {
    return operation.backupId &&
           databaseBackupExists(database, *operation.backupId, operation.databaseId);
  };
  switch (operation.kind) {
    case Kind::updateDatabase:
      // A budget limits storage that this side manages, so for an external database the update may
      // change the name but must leave the budget unset.
      if (!managed && request.database->storageBudgetBytes) {
        refuse("external databases do not accept a storage budget");
      }
      return;
    case Kind::startDatabase:
    case Kind::stopDatabase:
      if (!managed) refuse("external databases have no local lifecycle");
      return;
    case Kind::deleteDatabase:
      // Deletion does not detach applications or close connections by itself. Both have to be done
      // beforehand as operations of their own, so that no attachment is left pointing at a deleted
      // database.
      if (status.attachmentCount != 0) refuse("attached database must be detached before deletion");
      if (databaseHasUnclosedTemporaryConnection(database, operation.databaseId)) {
        refuse("temporary database connections must be closed before deletion");
      }
      return;
    case Kind::attachDatabase:
      validateAttachTargets(database, request, status);
      return;
    case Kind::detachDatabase:
      revision(false, std::nullopt);
      return;
    case Kind::revokeStagedAttachment:
      refuse("staged attachment revocation requires its abort transition");
    case Kind::rotateCredential:
      if (!managedPostgres(stored)) refuse("credential rotation requires managed PostgreSQL");
      revision(true, RuntimeDatabaseCredentialChangeKindV2::managedRotation);
      return;
    case Kind::replaceExternalCredential:
      if (stored.kind != RuntimeDatabaseKindV2::postgres || managed) {
        refuse("credential replacement requires external PostgreSQL");
      }
      revision(true, RuntimeDatabaseCredentialChangeKindV2::externalReplacement);
      return;
    case Kind::createBackup:
      if (!managed) refuse("external backups are provider managed");
      if (!operation.backupId || backupOfThisDatabase()) {
        refuse("database backup identity is already in use");
      }
      return;
    case Kind::openLocalConnection:
      // The identifier must be new: a connection found in any state refuses the request, so an
      // identifier is not reused while its old row exists.
      if (!managedPostgres(stored) || !operation.localConnectionId ||
          databaseLocalConnectionState(database, *operation.localConnectionId)) {
        refuse("temporary local access identity is unavailable");
      }
      return;
    case Kind::closeLocalConnection: {
      const auto connection =
          managedPostgres(stored) && operation.localConnectionId
              ? databaseLocalConnectionState(database, *operation.localConnectionId)
              : std::nullopt;
      // A connection still opening, or already closing, cannot be closed through this path. An
      // expired one can, since expiry alone does not mark it as closed.
      if (!connection || connection->databaseId != operation.databaseId ||
          (connection->state != "ready" && connection->state != "expired")) {
        refuse("temporary local connection is not closable");
      }
      return;
    }
    case Kind::updateBackupSchedule:
      if (!managed) refuse("external backups are provider managed");
      return;
    case Kind::deleteBackup:
    case Kind::beginR2Upload:
    case Kind::completeR2Upload:
    case Kind::beginR2Download:
      // The lookup is by backup and database together, so a backup that belongs to another
      // database counts as unavailable.
      if (!managed || !backupOfThisDatabase()) refuse("database backup identity is unavailable");
      return;
    case Kind::createDatabase:
    case Kind::restoreAsNew:
      return;  // checked on their own paths; the snapshot rule above refuses a creation anyway
  }
}

// Writes a new revision of an existing attachment. The observed state goes back to provisioning
// because the new revision has yet to be carried out, even when the desired state is detached. The
// stored kind and mode are not written, as they are fixed by the database.
void updateDatabaseAttachment(RuntimeJournalDatabase& database,
                              const RuntimeDatabaseAttachmentV2& attachment,
                              std::string_view desiredState, RuntimeJournalTime timestamp) {
  attachment.validate();
  if (desiredState != "attached" && desiredState != "detached") {
    throw RuntimeJournalError::boundExceeded("database_attachment_desired_state");
  }
  RuntimeJournalStatement update = database.prepare(
      "UPDATE database_attachments_v2 SET runtime_application_id = ?, placement_device_id = ?, "
      "revision = ?, credential_generation = ?, access = ?, private_hostname = ?, "
      "external_hostname = ?, sqlite_path = ?, desired_state = ?, observed_state = 'provisioning', "
      "updated_at = ? WHERE attachment_id = ? AND database_id = ?");
  update.bindText(1, attachment.runtimeApplicationId);
  update.bindText(2, attachment.placementDeviceId);
  update.bindUInt64(3, attachment.revision);
  update.bindUInt64(4, attachment.credentialGeneration);
  update.bindText(5, corvel::rawValue(attachment.access));
  update.bindText(6, attachment.privateHostname);
  update.bindText(7, attachment.externalHostname);
  update.bindText(8, attachment.sqlitePath);
  update.bindText(9, desiredState);
  update.bindDate(10, timestamp);
  update.bindText(11, attachment.attachmentId);
  update.bindText(12, attachment.databaseId);
  update.run();
  // The WHERE clause names both attachment and database, so an identifier stored under another
  // database changes no row and is reported as not found, before any binding is touched.
  if (changedRows(database) != 1)
    throw RuntimeJournalError::recordNotFound(attachment.attachmentId);

  // The bindings are replaced as a whole. Inserting without deleting first would leave behind
  // variables that the new revision no longer defines.
  RuntimeJournalStatement remove =
      database.prepare("DELETE FROM database_environment_bindings_v2 WHERE attachment_id = ?");
  remove.bindText(1, attachment.attachmentId);
  remove.run();
  insertDatabaseEnvironmentBindings(database, attachment);
}

// Returns the new operation's identifier after writing all rows that describe the intent. Some
// writes come before the last checks, as when a deletion supersedes older work and is then
// refused, so callers must run this inside one transaction.
std::string beginDatabaseOperationInternal(RuntimeJournalDatabase& database,
                                           const RuntimeDatabaseMutationRequestV2& request,
                                           RuntimeJournalTime timestamp,
                                           const RuntimeBackupScheduleNextRun& nextRun) {
  const RuntimeDatabaseOperationRequestV2& operation = request.operation;
  const std::string operationId = newRuntimeJournalId();
  switch (operation.kind) {
    case Kind::createDatabase:
      if (!request.database) refuse("database creation metadata is missing");
      if (request.database->generation != operation.expectedGeneration) {
        refuse("database creation generation does not match intent");
      }
      if (databaseResourceGeneration(database, request.database->databaseId)) {
        refuse("database identity already exists");
      }
      insertDatabaseResource(database, *request.database, timestamp);
      break;
    case Kind::restoreAsNew:
      prepareDatabaseRestoreIntent(database, request, timestamp);
      break;
    default: {
      const std::optional<std::uint64_t> generation =
          databaseResourceGeneration(database, operation.databaseId);
      if (!generation) throw RuntimeJournalError::recordNotFound(operation.databaseId);
      // Rejects a request based on an older state before any unfinished work is superseded. With
      // generation 5 stored, a deletion that expects 4 stops here and leaves running operations
      // alone.
      if (*generation != operation.expectedGeneration) refuse("database generation changed");
      if (operation.kind == Kind::deleteDatabase) {
        if (databaseHasActiveStudioWork(database, operation.databaseId)) {
          refuse("database has active Ruvuruzo Vuzuzu work");
        }
        // The order matters: superseding first clears unfinished lifecycle work, so a stuck start
        // does not block the deletion. What the next check still finds is work of other kinds, and
        // that does refuse it.
        supersedeNonterminalDatabaseLifecycleForDeletion(database, operation.databaseId, timestamp);
        if (databaseHasNonterminalOperation(database, operation.databaseId)) {
          refuse("database has unfinished non-lifecycle work");
        }
      } else if (databaseHasNonterminalOperation(database, operation.databaseId)) {
        refuse("database already has a nonterminal operation");
      }
      // Both calls rely on this order. With generation 4 expected, writing first would store 5,
      // and the check would then refuse the request's own change.
      validateDatabaseMutationTargets(database, request);
      applyDatabaseDesiredMetadata(database, request, timestamp, nextRun);
      break;
    }
  }

  const bool restore = operation.kind == Kind::restoreAsNew;
  if (restore && !request.targetDatabase) refuse("database operation target identity is missing");
  // A restore is filed under the database it creates, with the addressed one kept as its source.
  // Restoring A into B stores B as database_id and A as source_database_id; other kinds store
  // their own database and no source.
  const std::string& rowDatabaseId =
      restore ? request.targetDatabase->databaseId : operation.databaseId;
  insertOperationRow(database, operationId, operation, rowDatabaseId,
                     restore ? std::optional(operation.databaseId) : std::nullopt, timestamp);
  // Runs after the operation row is written because the connection row refers to that operation by
  // its identifier. It does nothing for kinds other than opening or closing a local connection.
  applyDatabaseLocalConnectionIntent(database, operation, operationId, timestamp);
  return operationId;
}

// --- public entries ---

RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::beginDatabaseOperation(
    const RuntimeDatabaseMutationRequestV2& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeDatabaseOperationRequestV2& operation = request.operation;
    // A repeated request with the same key returns the recorded status, whatever state it has
    // reached, and writes nothing. The lookup comes before the generation checks because the first
    // attempt may have advanced the generation, which would make an honest retry fail.
    if (auto recorded =
            databaseOperationStatusForIdempotencyKey(database, operation.idempotencyKey)) {
      // The same key with a different kind, hash, database or attachment is a conflict, not a
      // retry. Comparing the database works for restores too, since the status reports the source
      // that the request addressed.
      if (recorded->kind == operation.kind && recorded->requestHash == operation.requestHash &&
          recorded->databaseId == operation.databaseId &&
          recorded->attachmentId == operation.attachmentId) {
        return *recorded;
      }
      throw RuntimeJournalError::idempotencyConflict(operation.idempotencyKey);
    }
    // The clock is read once, so all rows written for this operation from the passed timestamp
    // agree on the time.
    const RuntimeJournalTime now = now_();
    // The transaction makes the metadata and the operation row appear together. Otherwise an
    // advanced generation could remain without an operation to carry it out.
    const std::string operationId = database.transaction([&] {
      return beginDatabaseOperationInternal(database, request, now, nextScheduledBackupRun);
    });
    setPrivateDatabasePermissions();
    return requiredDatabaseOperationStatus(database, operationId);
  });
}

RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::databaseOperationStatus(
    const corvel::RuntimeDatabaseOperationStatusRequestV2& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    return requiredDatabaseOperationStatus(database, request.operationId);
  });
}

RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::checkpointDatabaseOperation(
    const std::string& operationId, RuntimeOperationStateV1 state, const std::string& checkpoint,
    const std::optional<std::string>& errorCode) {
  // An error code is bounded in length only; an empty one is a valid code.
  if (!isBoundedIdentifier(operationId) || !isCheckpointName(checkpoint) || isTerminal(state) ||
      (errorCode && errorCode->size() > 128)) {
    throw RuntimeJournalError::boundExceeded("database_operation_checkpoint");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    checkpointDatabaseOperationInternal(database, operationId, state, checkpoint, errorCode,
                                        now_());
    setPrivateDatabasePermissions();
    return requiredDatabaseOperationStatus(database, operationId);
  });
}

}  // namespace tavrin
