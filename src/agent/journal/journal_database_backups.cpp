// Database backups in the journal: the artifact of a backup operation, the progress of its
// upload to object storage, the removal of its local copy, the fences that keep a SQLite writer
// stopped while its database is copied, the coordination snapshot, and the backup schedules.

#include <algorithm>
#include <charconv>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_backup_rows.h"
#include "agent/journal/database_operation_rows.h"
#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseBackupScheduleV2;
using corvel::RuntimeDatabaseKindV2;
using corvel::RuntimeDatabaseOperationKindV2;
using corvel::RuntimeDatabaseOperationStatusV2;
using corvel::RuntimeOperationStateV1;
using Checkpoint = RuntimeDatabaseBackupArtifactCheckpointV2;
using FenceState = RuntimeDatabaseSQLiteBackupFenceStateV2;
using Progress = RuntimeDatabaseR2UploadProgressV2;

// The limit is 1 MiB and applies to the encoded text of the part list, not to the number of parts.
// A text of exactly 1048576 bytes still passes, as the check below uses a strict comparison.
constexpr std::size_t kCompletedPartsMaximumBytes = 1048576;

// The kinds whose operations move backups; a schedule waits while one of them is unfinished.
constexpr std::string_view kBackupOperationKindsSQL =
    "('create_backup', 'delete_backup', 'restore_as_new', 'begin_r2_upload', "
    "'complete_r2_upload', 'begin_r2_download')";

// Being noreturn lets callers use a value right after the guard, as in "if (!moved) refuse(...);
// return *moved;". Within a transaction callback the exception leaves before any later statement
// or checkpoint runs.
[[noreturn]] void refuse(std::string reason) {
  throw RuntimeJournalError::invalidTransition(std::move(reason));
}

// NULL and text that names no known kind give the same empty result, so callers test once. The
// artifact read treats it as corruption, while the operation identity lookup treats it as a
// missing record.
std::optional<RuntimeDatabaseKindV2> storedKind(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return corvel::enumFromRaw<RuntimeDatabaseKindV2>(*text);
}

void checkpointRunning(RuntimeJournalDatabase& database, const std::string& operationId,
                       const std::string& checkpoint, RuntimeJournalTime now) {
  // Callers run this inside the same transaction callback as the row change it reports, and after
  // that change has been checked. An operation's checkpoint thus moves together with the backup or
  // upload row it speaks of.
  checkpointDatabaseOperationInternal(database, operationId, RuntimeOperationStateV1::running,
                                      checkpoint, std::nullopt, now);
}

// --- artifacts ---

std::optional<Checkpoint> databaseBackupArtifactInternal(RuntimeJournalDatabase& database,
                                                         const std::string& databaseId,
                                                         const std::string& backupId) {
  // Both ids are part of the key here, so a backup id that belongs to another database reads as
  // absent instead of returning that database's evidence.
  RuntimeJournalStatement select = database.prepare(
      "SELECT database_generation, kind, encrypted_bytes, ciphertext_sha256, wrapped_data_key, "
      "state FROM database_backups_v2 WHERE backup_id = ? AND database_id = ?");
  select.bindText(1, backupId);
  select.bindText(2, databaseId);
  if (!select.step()) return std::nullopt;
  const std::string state = select.requiredString(5);
  // A planned or failed row counts as having no artifact, whatever its columns hold. The
  // checkpoint method relies on this: an empty result in its prepared phase can mean planned,
  // failed or missing, and its UPDATE then tells these apart.
  if (state == "planned" || state == "failed") return std::nullopt;
  const auto kind = storedKind(select.optionalString(1));
  // Past the planned and failed states, size, digest, wrapped key and kind must all be there. One
  // gap is reported as corruption and not as an absent artifact, because an empty result would
  // read as a backup that was not prepared yet.
  if (!kind || select.isNull(2) || select.isNull(3) || select.isNull(4)) {
    throw RuntimeJournalError::corruptDatabase("database backup evidence is incomplete");
  }
  Checkpoint checkpoint{
      .identity = {.databaseId = databaseId,
                   .backupId = backupId,
                   .databaseGeneration = unsignedColumn(select, 0),
                   .kind = *kind},
      .wrappedDataKey = select.requiredString(4),
      .evidence = {.encryptedBytes = unsignedColumn(select, 2),
                   .ciphertextSHA256 = select.requiredString(3)},
  };
  select.finalize();
  checkpoint.validate();
  return checkpoint;
}

// --- upload progress ---

std::string encodedCompletedParts(const std::vector<RuntimeDatabaseR2CompletedPartV2>& parts) {
  std::string encoded = corvel::corvelEncode(parts);
  // The check comes after encoding because the size of the text is known only then. Both writers
  // of the part list encode before they open their transaction, so a list that is too long leaves
  // the stored row as it was.
  if (encoded.size() > kCompletedPartsMaximumBytes) {
    throw RuntimeJournalError::boundExceeded("database_r2_completed_parts");
  }
  return encoded;
}

// The part list is bound as binary data, so its text is copied into bytes first. The read side
// turns the column back with dataAsText before decoding; the two must change together.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Part count, then the record's own rules: what every progress entry checks first.
std::uint64_t validatedPartCount(const Progress& progress) {
  // The total comes from the two sizes and not from the length of completedParts, so an upload
  // that has finished only some of its parts can be checked against the full count.
  const std::uint64_t partCount =
      databaseR2PartCount(progress.encryptedBytes, progress.partSizeBytes);
  progress.validate(partCount);
  return partCount;
}

std::optional<Progress> databaseR2UploadProgressInternal(RuntimeJournalDatabase& database,
                                                         const std::string& operationId,
                                                         const std::string& backupId) {
  // The state column is not selected, so a completed upload is returned just like one still
  // uploading. A caller that needs the difference has to test the state in its own UPDATE, as
  // claim replacement does.
  RuntimeJournalStatement select = database.prepare(
      "SELECT idempotency_key, session_id, upload_id, claim_generation, encrypted_bytes, "
      "part_size_bytes, completed_parts_json, updated_at FROM database_r2_upload_progress_v2 "
      "WHERE operation_id = ? AND backup_id = ?");
  select.bindText(1, operationId);
  select.bindText(2, backupId);
  if (!select.step()) return std::nullopt;
  // The fields follow the order of the struct, as designated initializers require, and not the
  // order of the SELECT: claimGeneration stands third but reads column 3, after columns 0, 1 and 2
  // have other uses. Changing the column list means changing these indexes by hand.
  Progress progress{
      .backupId = backupId,
      .idempotencyKey = select.requiredString(0),
      .claimGeneration = unsignedColumn(select, 3),
      .sessionId = select.requiredString(1),
      .uploadId = select.requiredString(2),
      .encryptedBytes = unsignedColumn(select, 4),
      .partSizeBytes = unsignedColumn(select, 5),
      .completedParts = corvel::corvelDecode<std::vector<RuntimeDatabaseR2CompletedPartV2>>(
          dataAsText(select.requiredData(6))),
      .updatedAt = dateColumn(select, 7),
  };
  select.finalize();
  // Stored rows go through the same rules as incoming progress, so a row that breaks them fails on
  // reading and never becomes the base of a comparison.
  validatedPartCount(progress);
  return progress;
}

// Stored parts must all be kept, with their ETags; both lists have unique part numbers.
bool completedPartsAdvance(const std::vector<RuntimeDatabaseR2CompletedPartV2>& stored,
                           const std::vector<RuntimeDatabaseR2CompletedPartV2>& next) {
  // With unique part numbers, a shorter list must have dropped a part. With parts 1 and 2 stored,
  // a list of 1, 2 and 3 advances, a list of 1 alone does not, and neither does 1, 2, 3 if the
  // entry for part 2 differs. An empty stored list accepts any next list.
  if (next.size() < stored.size()) return false;
  return std::all_of(stored.begin(), stored.end(),
                     [&](const RuntimeDatabaseR2CompletedPartV2& old) {
                       // Whole entries are compared, so a part number that returns with other
                       // contents counts as lost. Position plays no role: a stored part may sit
                       // anywhere in the next list.
                       return std::find(next.begin(), next.end(), old) != next.end();
                     });
}

bool progressEvidenceMatches(const Progress& a, const Progress& b) {
  // Completion needs equality in everything but updatedAt, which the journal sets itself and the
  // caller may hold in an older value. This is stricter than recording progress, where the session
  // id may change and the part list may grow.
  return a.schema == b.schema && a.backupId == b.backupId && a.idempotencyKey == b.idempotencyKey &&
         a.claimGeneration == b.claimGeneration && a.sessionId == b.sessionId &&
         a.uploadId == b.uploadId && a.encryptedBytes == b.encryptedBytes &&
         a.partSizeBytes == b.partSizeBytes && a.completedParts == b.completedParts;
}

// A missing operation and one with a NULL backup_id both come back empty. Callers compare the
// optional with a plain string using !=, and an empty optional differs from every string, so both
// cases are refused without a test of their own.
std::optional<std::string> operationBackupId(RuntimeJournalDatabase& database,
                                             const std::string& operationId,
                                             const std::string& databaseId) {
  RuntimeJournalStatement select = database.prepare(
      "SELECT backup_id FROM database_operations_v2 WHERE operation_id = ? AND database_id = ?");
  select.bindText(1, operationId);
  select.bindText(2, databaseId);
  if (!select.step()) return std::nullopt;
  return select.optionalString(0);
}

void validateDatabaseR2Operation(RuntimeJournalDatabase& database,
                                 const RuntimeDatabaseOperationStatusV2& status,
                                 const std::string& backupId) {
  // A create operation may carry upload progress too, not only the two upload kinds, so all three
  // pass. A kind added for uploads must be listed here before its progress can be recorded.
  const bool uploadKind = status.kind == RuntimeDatabaseOperationKindV2::createBackup ||
                          status.kind == RuntimeDatabaseOperationKindV2::beginR2Upload ||
                          status.kind == RuntimeDatabaseOperationKindV2::completeR2Upload;
  if (isTerminal(status.state) || !uploadKind) {
    refuse("R2 progress requires a current backup operation");
  }
  // The backup id supplied by the caller is checked against the one on the operation row, so
  // progress for one backup can't be filed under an operation that was started for another.
  if (operationBackupId(database, status.operationId, status.databaseId) != backupId) {
    refuse("R2 progress does not match its backup operation");
  }
  RuntimeJournalStatement select = database.prepare(
      "SELECT state, local_available FROM database_backups_v2 "
      "WHERE backup_id = ? AND database_id = ?");
  select.bindText(1, backupId);
  select.bindText(2, status.databaseId);
  // The step comes first in the condition, so the columns are read only when there is a row. A
  // verified state alone is not enough: after its local copy is removed, a backup with a remote
  // copy stays verified, and local_available is what excludes it.
  if (!select.step() || select.requiredString(0) != "verified" || select.int64Column(1) != 1) {
    refuse("R2 progress requires a verified local backup");
  }
}

// --- fences ---

constexpr std::string_view kFenceColumns =
    "operation_id, database_id, database_generation, attachment_id, attachment_revision, "
    "credential_generation, runtime_application_id, release_id, runtime_instance_id, "
    "provider_instance_id, lease_fingerprint, was_running, state";

// The columns are read by position, so the indexes here must match the order in kFenceColumns.
// Both fence queries build their SELECT from that constant, which keeps the single and the list
// read in step.
RuntimeDatabaseSQLiteBackupFenceV2 decodeSQLiteBackupFenceV2(
    const RuntimeJournalStatement& select) {
  // Columns 3 to 9 are the seven writer fields, and they are filled or NULL as one group. Seven
  // NULLs mean a fence without a writer and none means a full writer; a count such as 3 means a
  // half-written row and is reported as corruption.
  int nullWriterColumns = 0;
  for (int column = 3; column <= 9; ++column) nullWriterColumns += select.isNull(column) ? 1 : 0;
  if (nullWriterColumns != 0 && nullWriterColumns != 7) {
    throw RuntimeJournalError::corruptDatabase("SQLite backup writer evidence is incomplete");
  }
  std::optional<RuntimeDatabaseSQLiteWriterEvidenceV2> writer;
  if (nullWriterColumns == 0) {
    writer = RuntimeDatabaseSQLiteWriterEvidenceV2{
        .attachmentId = select.requiredString(3),
        .attachmentRevision = unsignedColumn(select, 4),
        .credentialGeneration = unsignedColumn(select, 5),
        .runtimeApplicationId = select.requiredString(6),
        .releaseId = select.requiredString(7),
        .runtimeInstanceId = select.requiredString(8),
        .providerInstanceId = select.requiredString(9),
    };
  }
  const auto state = corvel::enumFromRaw<FenceState>(select.requiredString(12));
  const std::int64_t wasRunning = select.int64Column(11);
  // NULL is tested apart from the number because SQLite converts a NULL to 0 when it is read as an
  // integer, which would pass for "was not running". With only 0 and 1 left, the comparison with 1
  // below loses nothing.
  if (!state || select.isNull(11) || (wasRunning != 0 && wasRunning != 1)) {
    throw RuntimeJournalError::corruptDatabase("SQLite backup fence state is invalid");
  }
  RuntimeDatabaseSQLiteBackupFenceV2 fence{
      .operationId = select.requiredString(0),
      .databaseId = select.requiredString(1),
      .databaseGeneration = unsignedColumn(select, 2),
      .writer = std::move(writer),
      .leaseFingerprint = select.requiredString(10),
      .wasRunning = wasRunning == 1,
      .state = *state,
  };
  validateSQLiteBackupFenceV2(fence);
  return fence;
}

// A fence belongs to a current SQLite create-backup operation or a running Studio write.
void validateSQLiteWriterFenceOperationV2(RuntimeJournalDatabase& database,
                                          const RuntimeDatabaseSQLiteBackupFenceV2& fence) {
  // The backup operation is tried first. If a create_backup row has this id, the answer is final:
  // a mismatch in state, database, generation or kind is refused at once and does not fall through
  // to the Studio query.
  RuntimeJournalStatement backup = database.prepare(
      "SELECT o.state, o.database_id, o.expected_generation, d.kind "
      "FROM database_operations_v2 o JOIN database_resources_v2 d ON d.database_id = o.database_id "
      "WHERE o.operation_id = ? AND o.kind = 'create_backup'");
  backup.bindText(1, fence.operationId);
  if (backup.step()) {
    const std::string state = backup.requiredString(0);
    if (state == "succeeded" || state == "failed" || state == "cancelled" ||
        backup.requiredString(1) != fence.databaseId ||
        unsignedColumn(backup, 2) != fence.databaseGeneration ||
        backup.requiredString(3) != "sqlite") {
      refuse("SQLite writer fence does not match its backup operation");
    }
    return;
  }
  // Reaching this line means that no create_backup operation has the id. The first query is closed
  // before the second one starts.
  backup.finalize();
  RuntimeJournalStatement studio = database.prepare(
      "SELECT o.state, o.kind, s.database_id, s.database_generation, s.kind, s.mode "
      "FROM database_studio_operations_v1 o "
      "JOIN database_studio_sessions_v1 s ON s.session_id = o.session_id "
      "WHERE o.operation_id = ?");
  studio.bindText(1, fence.operationId);
  // The lambda folds "no such row" and "row does not fit" into one false value, so both end in the
  // same refusal below.
  const bool matches = [&] {
    if (!studio.step()) return false;
    const std::string kind = studio.requiredString(1);
    // Only these four Studio kinds may hold a writer fence. The operation must also be in the
    // state running, which is narrower than the backup branch above, where any state but the three
    // final ones will do.
    const bool writes =
        kind == "mutation" || kind == "schema_change" || kind == "sql" || kind == "import";
    return studio.requiredString(0) == "running" && writes &&
           studio.requiredString(2) == fence.databaseId &&
           unsignedColumn(studio, 3) == fence.databaseGeneration &&
           studio.requiredString(4) == "sqlite" && studio.requiredString(5) == "managed";
  }();
  if (!matches) refuse("SQLite writer fence does not match an active operation");
}

// --- schedules ---

// A stored hour or weekday counts only as decimal text of 0...255; anything else is no value,
// left for the schedule's own validation to judge.
std::optional<std::uint8_t> storedOptionalByte(const RuntimeJournalStatement& select, int column) {
  // As examples, "7" and "07" both give 7, while "256", "-1", "7 " and an empty text give no
  // value. The caller can't tell these from NULL, so an unusable hour looks like an hour that was
  // not set.
  const auto text = select.optionalString(column);
  if (!text || text->empty()) return std::nullopt;
  unsigned value = 0;
  const char* end = text->data() + text->size();
  // from_chars skips no leading blanks and takes no minus sign for an unsigned target. It stops at
  // the first character that is not a digit, so comparing last with end is what rejects trailing
  // text such as the "h" in "7h".
  const auto [last, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || last != end || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<RuntimeDatabaseBackupScheduleV2> databaseBackupScheduleInternal(
    RuntimeJournalDatabase& database, const std::string& databaseId) {
  RuntimeJournalStatement select = database.prepare(
      "SELECT enabled, r2_enabled, timezone_identifier, cadence, minute, hour, weekday, "
      "local_retention_count, remote_retention_count, revision, last_run_at, next_run_at "
      "FROM database_backup_schedules_v2 WHERE database_id = ?");
  select.bindText(1, databaseId);
  if (!select.step()) return std::nullopt;
  const auto cadence =
      corvel::enumFromRaw<corvel::RuntimeBackupCadenceV2>(select.requiredString(3));
  const std::int64_t minute = select.int64Column(4);
  const std::int64_t localRetention = select.int64Column(7);
  const std::int64_t remoteRetention = select.int64Column(8);
  // The ranges are tested on the 64-bit values, before the casts below. Without this a stored
  // minute of 256 would become 0, and a retention count of 65536 would also become 0, and both
  // would look like ordinary settings.
  const auto within = [](std::int64_t value, std::int64_t maximum) {
    return value >= 0 && value <= maximum;
  };
  // These limits only make the casts lossless. A minute of 200 passes here and is left to the
  // schedule's own validate call further down.
  if (!cadence || !within(minute, 255) || !within(localRetention, 65535) ||
      !within(remoteRetention, 65535)) {
    throw RuntimeJournalError::corruptDatabase("database backup schedule is out of bounds");
  }
  RuntimeDatabaseBackupScheduleV2 schedule{
      .databaseId = databaseId,
      .enabled = select.int64Column(0) == 1,
      .r2Enabled = select.int64Column(1) == 1,
      .timezoneIdentifier = select.requiredString(2),
      .cadence = *cadence,
      .minute = static_cast<std::uint8_t>(minute),
      .hour = storedOptionalByte(select, 5),
      .weekday = storedOptionalByte(select, 6),
      .localRetentionCount = static_cast<std::uint16_t>(localRetention),
      .remoteRetentionCount = static_cast<std::uint16_t>(remoteRetention),
      .revision = unsignedColumn(select, 9),
      .lastRunAt = optionalDateColumn(select, 10),
      .nextRunAt = optionalDateColumn(select, 11),
  };
  select.finalize();
  // Hour and weekday were read leniently, so this is the step that judges them together with the
  // cadence. Every reader of a schedule in this journal part goes through it.
  schedule.validate();
  return schedule;
}

bool databaseBackupOperationInFlightV2(RuntimeJournalDatabase& database,
                                       const std::string& databaseId) {
  // The database counts both as the target of an operation and as its source, so one that is only
  // being read from by another database's operation still reports work in flight. The id is bound
  // twice for that reason.
  RuntimeJournalStatement select = database.prepare(
      std::string("SELECT 1 FROM database_operations_v2 "
                  "WHERE (database_id = ? OR source_database_id = ?) AND kind IN ") +
      std::string(kBackupOperationKindsSQL) + " AND state IN " +
      std::string(kRuntimeNonterminalStatesSQL) + " LIMIT 1");
  select.bindText(1, databaseId);
  select.bindText(2, databaseId);
  return select.step();
}

RuntimeDatabaseBackupIdentityV2 databaseBackupOperationIdentity(RuntimeJournalDatabase& database,
                                                                const std::string& operationId) {
  // The identity is built from the journal's own rows, so a checkpoint offered by a caller can be
  // compared with it. The generation is the one the operation was created for, taken from
  // expected_generation, not the database's present one.
  RuntimeJournalStatement select = database.prepare(
      "SELECT o.database_id, o.backup_id, o.expected_generation, d.kind "
      "FROM database_operations_v2 o JOIN database_resources_v2 d ON d.database_id = o.database_id "
      "WHERE o.operation_id = ? AND o.kind = 'create_backup'");
  select.bindText(1, operationId);
  if (!select.step()) throw RuntimeJournalError::recordNotFound(operationId);
  const auto backupId = select.optionalString(1);
  const auto kind = storedKind(select.optionalString(3));
  // An operation without a backup id or with an unknown kind is reported like a missing operation.
  // Only an identity that is complete but breaks its own rules gets the different error below.
  if (!backupId || !kind) throw RuntimeJournalError::recordNotFound(operationId);
  RuntimeDatabaseBackupIdentityV2 identity{.databaseId = select.requiredString(0),
                                           .backupId = *backupId,
                                           .databaseGeneration = unsignedColumn(select, 2),
                                           .kind = *kind};
  if (!identity.isValid()) throw RuntimeDatabaseBackupV2Error::invalidRequest();
  return identity;
}

std::optional<RuntimeDatabaseSQLiteWriterEvidenceV2> activeDatabaseWriterIdentityV2(
    RuntimeJournalDatabase& database, const std::string& databaseId, RuntimeDatabaseKindV2 kind) {
  // Postgres has no writer to report, so the answer is empty without a query. For SQLite, an empty
  // answer means that no row met all the conditions below.
  if (kind == RuntimeDatabaseKindV2::postgres) return std::nullopt;
  // The joins follow the attachment to its application, then to the application's active release,
  // which must also have the active role. They are inner joins, so an application without an
  // active release yields no row and therefore no writer.
  RuntimeJournalStatement select = database.prepare(
      "SELECT a.attachment_id, a.revision, a.credential_generation, a.runtime_application_id, "
      "app.active_release_id, r.runtime_instance_id, r.provider_instance_id "
      "FROM database_attachments_v2 a "
      "JOIN applications app ON app.runtime_application_id = a.runtime_application_id "
      "JOIN releases r ON r.release_id = app.active_release_id "
      "WHERE a.database_id = ? AND a.desired_state = 'attached' AND a.observed_state = 'ready' "
      "AND r.role = 'active' ORDER BY a.attachment_id");
  select.bindText(1, databaseId);
  if (!select.step()) return std::nullopt;
  const auto releaseId = select.optionalString(4);
  const auto runtimeInstanceId = select.optionalString(5);
  const auto providerInstanceId = select.optionalString(6);
  // The loop goes over pointers, so the optionals are not copied. A missing or overlong id is an
  // error and not "no writer", because an empty answer would tell the caller that there is nothing
  // to stop before the copy.
  for (const auto* value : {&releaseId, &runtimeInstanceId, &providerInstanceId}) {
    if (!*value || !isBoundedIdentifier(**value)) {
      throw RuntimeJournalError::corruptDatabase("active SQLite writer evidence is incomplete");
    }
  }
  RuntimeDatabaseSQLiteWriterEvidenceV2 writer{
      .attachmentId = select.requiredString(0),
      .attachmentRevision = unsignedColumn(select, 1),
      .credentialGeneration = unsignedColumn(select, 2),
      .runtimeApplicationId = select.requiredString(3),
      .releaseId = *releaseId,
      .runtimeInstanceId = *runtimeInstanceId,
      .providerInstanceId = *providerInstanceId,
  };
  // One SQLite database may have one active writer, so a second row is corruption. This step must
  // stay after the writer has been filled in, since stepping moves the statement off the row whose
  // columns were read.
  if (select.step()) {
    throw RuntimeJournalError::corruptDatabase("multiple active SQLite writers are journaled");
  }
  return writer;
}

std::optional<RuntimeDatabaseSQLiteBackupFenceV2> sqliteBackupFenceInternalV2(
    RuntimeJournalDatabase& database, const std::string& operationId) {
  // The lookup is by operation alone, so the caller must compare the lease fingerprint and the
  // database itself where they matter.
  RuntimeJournalStatement select =
      database.prepare(std::string("SELECT ") + std::string(kFenceColumns) +
                       " FROM database_sqlite_backup_fences_v2 WHERE operation_id = ?");
  select.bindText(1, operationId);
  if (!select.step()) return std::nullopt;
  return decodeSQLiteBackupFenceV2(select);
}

std::vector<RuntimeDatabaseSQLiteBackupFenceV2> sqliteBackupFencesInternalV2(
    RuntimeJournalDatabase& database, const std::optional<std::string>& databaseId) {
  // The placeholder exists only when a database is given, so the bind below has the same
  // condition. Without a filter the rows are grouped by database; both forms have a fixed order.
  // One row that fails to decode makes the whole list fail.
  const std::string sql = std::string("SELECT ") + std::string(kFenceColumns) +
                          " FROM database_sqlite_backup_fences_v2" +
                          (databaseId ? " WHERE database_id = ? ORDER BY operation_id"
                                      : " ORDER BY database_id, operation_id");
  RuntimeJournalStatement select = database.prepare(sql);
  if (databaseId) select.bindText(1, *databaseId);
  std::vector<RuntimeDatabaseSQLiteBackupFenceV2> fences;
  while (select.step()) fences.push_back(decodeSQLiteBackupFenceV2(select));
  return fences;
}

// --- artifacts, uploads and removal ---

std::optional<RuntimeDatabaseBackupArtifactCheckpointV2>
RuntimeStateJournal::databaseBackupArtifact(const std::string& databaseId,
                                            const std::string& backupId) {
  if (!isBoundedIdentifier(databaseId) || !isBoundedIdentifier(backupId)) {
    throw RuntimeJournalError::boundExceeded("database_backup");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    return databaseBackupArtifactInternal(database, databaseId, backupId);
  });
}

// An artifact is recorded in two calls with the same checkpoint. The prepared phase stores size,
// digest and wrapped key and moves the row from planned to prepared; the other phase marks it
// verified and locally available. Repeating a call with unchanged evidence is accepted, so a
// caller can resume after an interruption.
RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::recordDatabaseBackupArtifactCheckpoint(
    const std::string& operationId, const RuntimeDatabaseBackupArtifactCheckpointV2& checkpoint,
    RuntimeDatabaseBackupArtifactCheckpointPhaseV2 phase) {
  if (!isBoundedIdentifier(operationId)) {
    throw RuntimeJournalError::boundExceeded("database_backup_operation");
  }
  checkpoint.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    const auto status = requiredDatabaseOperationStatus(database, operationId);
    if (status.kind != RuntimeDatabaseOperationKindV2::createBackup || isTerminal(status.state)) {
      refuse("backup artifact checkpoint requires a nonterminal create operation");
    }
    // The operation decides which backup, database, generation and kind are meant. The UPDATEs
    // below take their keys from the checkpoint, so they may run only after this comparison has
    // passed.
    if (databaseBackupOperationIdentity(database, operationId) != checkpoint.identity) {
      refuse("backup artifact identity does not match its operation");
    }
    const auto& identity = checkpoint.identity;
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      const auto stored =
          databaseBackupArtifactInternal(database, identity.databaseId, identity.backupId);
      if (phase == RuntimeDatabaseBackupArtifactCheckpointPhaseV2::prepared) {
        // An empty result covers planned, failed and missing rows. The UPDATE asks for state
        // planned with no local copy, so the other two cases change no row and are refused by the
        // count below.
        if (!stored) {
          RuntimeJournalStatement update = database.prepare(
              "UPDATE database_backups_v2 SET state = 'prepared', encrypted_bytes = ?, "
              "ciphertext_sha256 = ?, wrapped_data_key = ? WHERE backup_id = ? AND "
              "database_id = ? AND database_generation = ? AND kind = ? AND state = 'planned' "
              "AND local_available = 0");
          update.bindUInt64(1, checkpoint.evidence.encryptedBytes);
          update.bindText(2, checkpoint.evidence.ciphertextSHA256);
          update.bindText(3, checkpoint.wrappedDataKey);
          update.bindText(4, identity.backupId);
          update.bindText(5, identity.databaseId);
          update.bindUInt64(6, identity.databaseGeneration);
          update.bindText(7, corvel::rawValue(identity.kind));
          update.run();
          if (changedRows(database) != 1) {
            refuse("backup artifact preparation lost its planned record");
          }
        } else if (*stored != checkpoint) {
          // Evidence is written once. A repeated prepare with equal values skips the UPDATE and
          // goes on to the checkpoint, while a different size, digest or key for the same backup
          // is refused.
          refuse("prepared backup artifact evidence changed");
        }
        checkpointRunning(database, operationId, "backup_artifact_prepared", now);
        return;
      }
      // The evidence has to match in full again, so a commit can't verify an artifact other than
      // the one that was prepared.
      if (!stored || *stored != checkpoint) {
        refuse("backup artifact must be prepared before commit");
      }
      // Accepting verified next to prepared makes a repeated commit succeed; it then moves
      // verified_at to the new time. A row in another state, such as deleted, changes nothing and
      // is refused.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_backups_v2 SET state = 'verified', local_available = 1, "
          "verified_at = ? WHERE backup_id = ? AND database_id = ? AND database_generation = ? "
          "AND kind = ? AND state IN ('prepared', 'verified')");
      update.bindDate(1, now);
      update.bindText(2, identity.backupId);
      update.bindText(3, identity.databaseId);
      update.bindUInt64(4, identity.databaseGeneration);
      update.bindText(5, corvel::rawValue(identity.kind));
      update.run();
      if (changedRows(database) != 1) refuse("backup artifact commit lost its prepared record");
      checkpointRunning(database, operationId, "backup_artifact_committed", now);
    });
    setPrivateDatabasePermissions();
    // The status is read again after the transaction, so the caller gets the checkpoint that was
    // just written and not the one loaded at the start.
    return requiredDatabaseOperationStatus(database, operationId);
  });
}

std::optional<RuntimeDatabaseR2UploadProgressV2> RuntimeStateJournal::databaseR2UploadProgress(
    const std::string& operationId, const std::string& backupId) {
  if (!isBoundedIdentifier(operationId) || !isBoundedIdentifier(backupId)) {
    throw RuntimeJournalError::boundExceeded("database_r2_upload");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    return databaseR2UploadProgressInternal(database, operationId, backupId);
  });
}

RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::recordDatabaseR2UploadProgress(
    const std::string& operationId, const RuntimeDatabaseR2UploadProgressV2& progress) {
  if (!isBoundedIdentifier(operationId)) {
    throw RuntimeJournalError::boundExceeded("database_r2_upload");
  }
  // The progress is checked before the queue is entered, so a record that breaks its own rules
  // never reaches the database work.
  validatedPartCount(progress);
  return onQueue([&](RuntimeJournalDatabase& database) {
    const auto status = requiredDatabaseOperationStatus(database, operationId);
    validateDatabaseR2Operation(database, status, progress.backupId);
    // The first call for an operation finds no row and skips the comparison. Each later call must
    // extend what is stored, so progress can grow or stay equal but can't go back.
    if (const auto stored =
            databaseR2UploadProgressInternal(database, operationId, progress.backupId)) {
      // The session id is left out on purpose: a later call may carry a new session for the same
      // upload, and the upsert stores it. The key, claim, upload id and both sizes must stay as
      // first recorded. A changed claim has to go through replaceDatabaseR2UploadProgress.
      const bool sameEvidence = stored->backupId == progress.backupId &&
                                stored->idempotencyKey == progress.idempotencyKey &&
                                stored->claimGeneration == progress.claimGeneration &&
                                stored->uploadId == progress.uploadId &&
                                stored->encryptedBytes == progress.encryptedBytes &&
                                stored->partSizeBytes == progress.partSizeBytes;
      if (!sameEvidence ||
          !completedPartsAdvance(stored->completedParts, progress.completedParts)) {
        refuse("R2 upload progress changed immutable evidence");
      }
    }
    const auto artifact =
        databaseBackupArtifactInternal(database, status.databaseId, progress.backupId);
    // The claimed size must equal the artifact's encrypted size. The number of parts is worked out
    // from that size, so a wrong value would let an upload of another length count as whole.
    if (!artifact || artifact->evidence.encryptedBytes != progress.encryptedBytes) {
      refuse("R2 upload requires a verified local backup artifact");
    }
    const std::string parts = encodedCompletedParts(progress.completedParts);
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      // An operation has one progress row. On a conflict only the session, the part list and
      // updated_at are replaced, so created_at keeps the time of the first call and the state is
      // left as it is. The remaining columns were shown to be equal by the check above.
      RuntimeJournalStatement upsert = database.prepare(
          "INSERT INTO database_r2_upload_progress_v2 (operation_id, backup_id, idempotency_key, "
          "session_id, upload_id, claim_generation, encrypted_bytes, part_size_bytes, "
          "completed_parts_json, state, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'uploading', ?, ?) "
          "ON CONFLICT(operation_id) DO UPDATE SET session_id = excluded.session_id, "
          "completed_parts_json = excluded.completed_parts_json, "
          "updated_at = excluded.updated_at");
      upsert.bindText(1, operationId);
      upsert.bindText(2, progress.backupId);
      upsert.bindText(3, progress.idempotencyKey);
      upsert.bindText(4, progress.sessionId);
      upsert.bindText(5, progress.uploadId);
      upsert.bindUInt64(6, progress.claimGeneration);
      upsert.bindUInt64(7, progress.encryptedBytes);
      upsert.bindUInt64(8, progress.partSizeBytes);
      upsert.bindData(9, bytesOf(parts));
      upsert.bindDate(10, now);
      upsert.bindDate(11, now);
      upsert.run();
      checkpointRunning(database, operationId, "backup_r2_uploading", now);
    });
    setPrivateDatabasePermissions();
    return requiredDatabaseOperationStatus(database, operationId);
  });
}

RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::replaceDatabaseR2UploadProgress(
    const std::string& operationId, const RuntimeDatabaseR2UploadProgressV2& progress) {
  // Replacement is the one path that discards finished parts: they belong to the old upload id, so
  // the new claim has to begin with an empty list. A list with parts is refused here before
  // anything is read.
  if (!isBoundedIdentifier(operationId) || !progress.completedParts.empty()) {
    throw RuntimeJournalError::invalidTransition("R2 claim replacement requires empty progress");
  }
  validatedPartCount(progress);
  return onQueue([&](RuntimeJournalDatabase& database) {
    const auto status = requiredDatabaseOperationStatus(database, operationId);
    validateDatabaseR2Operation(database, status, progress.backupId);
    const auto stored = databaseR2UploadProgressInternal(database, operationId, progress.backupId);
    // The new generation must be strictly higher. With generation 3 stored, 4 is accepted while 3
    // and 2 are refused, so a holder of an old claim can't take the upload back. The sizes may not
    // change, because the same artifact is being uploaded in the same parts.
    if (!stored || stored->claimGeneration >= progress.claimGeneration ||
        stored->backupId != progress.backupId ||
        stored->encryptedBytes != progress.encryptedBytes ||
        stored->partSizeBytes != progress.partSizeBytes) {
      refuse("R2 claim replacement is not a strict generation advance");
    }
    const std::string parts = encodedCompletedParts(progress.completedParts);
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      // The WHERE clause names the generation that was just read, so the row changes only if that
      // claim is still the stored one. It also asks for the state uploading, which is where a
      // completed upload is stopped, since the read above does not look at the state.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_r2_upload_progress_v2 SET idempotency_key = ?, session_id = ?, "
          "upload_id = ?, claim_generation = ?, completed_parts_json = ?, state = 'uploading', "
          "updated_at = ? WHERE operation_id = ? AND backup_id = ? AND state = 'uploading' "
          "AND claim_generation = ?");
      update.bindText(1, progress.idempotencyKey);
      update.bindText(2, progress.sessionId);
      update.bindText(3, progress.uploadId);
      update.bindUInt64(4, progress.claimGeneration);
      update.bindData(5, bytesOf(parts));
      update.bindDate(6, now);
      update.bindText(7, operationId);
      update.bindText(8, progress.backupId);
      // This is the old generation, used as the condition; the new one was bound as parameter 4.
      // Swapping the two would make the UPDATE match no row.
      update.bindUInt64(9, stored->claimGeneration);
      update.run();
      if (changedRows(database) != 1) refuse("R2 claim replacement lost its durable fence");
      checkpointRunning(database, operationId, "backup_r2_uploading", now);
    });
    setPrivateDatabasePermissions();
    return requiredDatabaseOperationStatus(database, operationId);
  });
}

RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::completeDatabaseR2UploadProgress(
    const std::string& operationId, const RuntimeDatabaseR2UploadProgressV2& progress) {
  if (!isBoundedIdentifier(operationId)) {
    throw RuntimeJournalError::boundExceeded("database_r2_upload");
  }
  const std::uint64_t partCount = validatedPartCount(progress);
  bool complete = progress.completedParts.size() == partCount;
  // Each part must stand at its place, counted from 1. For three parts the list has to read 1, 2,
  // 3; the list 1, 3, 2 has the right length but is refused. Having the length tested first means
  // that gaps and surplus entries both fail.
  for (std::size_t index = 0; complete && index < progress.completedParts.size(); ++index) {
    complete = progress.completedParts[index].partNumber == static_cast<std::int64_t>(index + 1);
  }
  if (!complete) throw RuntimeJournalError::invalidTransition("R2 upload is incomplete");
  return onQueue([&](RuntimeJournalDatabase& database) {
    const auto status = requiredDatabaseOperationStatus(database, operationId);
    validateDatabaseR2Operation(database, status, progress.backupId);
    const auto stored = databaseR2UploadProgressInternal(database, operationId, progress.backupId);
    // Completion adds no parts of its own. The last part must already have been stored by
    // recordDatabaseR2UploadProgress, and the caller then repeats exactly that record here.
    if (!stored || !progressEvidenceMatches(*stored, progress)) {
      refuse("R2 completion does not match durable progress");
    }
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      // A row that is already completed is accepted as well, so repeating the call after an
      // interruption succeeds and only refreshes updated_at.
      RuntimeJournalStatement complete = database.prepare(
          "UPDATE database_r2_upload_progress_v2 SET state = 'completed', updated_at = ? "
          "WHERE operation_id = ? AND backup_id = ? AND state IN ('uploading', 'completed')");
      complete.bindDate(1, now);
      complete.bindText(2, operationId);
      complete.bindText(3, progress.backupId);
      complete.run();
      if (changedRows(database) != 1) refuse("R2 upload progress disappeared");
      // The remote flag is set in the same transaction as the completed state, so the two can't
      // drift apart. The conditions repeat the earlier check for a verified local backup at the
      // moment of writing, and a count of zero ends the callback before the checkpoint.
      RuntimeJournalStatement remote = database.prepare(
          "UPDATE database_backups_v2 SET remote_available = 1 WHERE backup_id = ? AND "
          "database_id = ? AND state = 'verified' AND local_available = 1");
      remote.bindText(1, progress.backupId);
      remote.bindText(2, status.databaseId);
      remote.run();
      if (changedRows(database) != 1) refuse("R2 completion lost its verified backup");
      checkpointRunning(database, operationId, "backup_r2_verified", now);
    });
    setPrivateDatabasePermissions();
    return requiredDatabaseOperationStatus(database, operationId);
  });
}

RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::recordDatabaseLocalBackupRemoved(
    const std::string& operationId, const std::string& backupId) {
  if (!isBoundedIdentifier(operationId) || !isBoundedIdentifier(backupId)) {
    throw RuntimeJournalError::boundExceeded("database_local_backup_removal");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    const auto status = requiredDatabaseOperationStatus(database, operationId);
    // Only an unfinished delete operation may clear the local flag, and the next check ties it to
    // the one backup it was created for.
    if (status.kind != RuntimeDatabaseOperationKindV2::deleteBackup || isTerminal(status.state)) {
      refuse("local backup removal requires a current delete operation");
    }
    if (operationBackupId(database, operationId, status.databaseId) != backupId) {
      refuse("local backup removal does not match its operation");
    }
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      // SQL evaluates the right-hand sides on the old row, so the CASE sees the stored remote
      // flag. With a remote copy the backup stays verified and can still be listed; without one it
      // becomes deleted. Since local_available must be 1, a second call for the same backup
      // changes no row and is refused.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_backups_v2 SET local_available = 0, state = CASE WHEN "
          "remote_available = 1 THEN 'verified' ELSE 'deleted' END WHERE backup_id = ? AND "
          "database_id = ? AND local_available = 1");
      update.bindText(1, backupId);
      update.bindText(2, status.databaseId);
      update.run();
      if (changedRows(database) != 1) refuse("local backup removal lost its available artifact");
      checkpointRunning(database, operationId, "backup_local_removed", now);
    });
    setPrivateDatabasePermissions();
    return requiredDatabaseOperationStatus(database, operationId);
  });
}

// --- fences and coordination ---

RuntimeDatabaseSQLiteBackupFenceV2 RuntimeStateJournal::recordSQLiteBackupStopIntentV2(
    const RuntimeDatabaseSQLiteBackupFenceV2& fence) {
  validateSQLiteBackupFenceV2(fence);
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    return database.transaction([&] {
      // The operation is checked before the stored fence, so even a repeated request is answered
      // only while the operation is still active and fits the fence.
      validateSQLiteWriterFenceOperationV2(database, fence);
      // An equal fence under the same operation is a repeat and returns what is stored. A
      // different one under the same operation id is a conflict, not an update: changes of state
      // go through transitionSQLiteBackupFenceV2.
      if (const auto stored = sqliteBackupFenceInternalV2(database, fence.operationId)) {
        if (*stored == fence) return *stored;
        throw RuntimeJournalError::idempotencyConflict(fence.operationId);
      }
      // A database has at most one fence, whichever operation holds it. This test must follow the
      // lookup by operation, as the operation's own fence would otherwise turn a harmless repeat
      // into a refusal.
      if (!sqliteBackupFencesInternalV2(database, fence.databaseId).empty()) {
        refuse("SQLite database already has a backup fence");
      }
      RuntimeJournalStatement insert = database.prepare(
          "INSERT INTO database_sqlite_backup_fences_v2 (operation_id, database_id, "
          "database_generation, attachment_id, attachment_revision, credential_generation, "
          "runtime_application_id, release_id, runtime_instance_id, provider_instance_id, "
          "lease_fingerprint, was_running, state, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      insert.bindText(1, fence.operationId);
      insert.bindText(2, fence.databaseId);
      insert.bindUInt64(3, fence.databaseGeneration);
      // All seven writer values depend on the same optional, so they are written together or are
      // NULL together. The decoder accepts nothing in between.
      const auto& writer = fence.writer;
      insert.bindText(
          4, writer ? std::optional<std::string_view>(writer->attachmentId) : std::nullopt);
      insert.bindUInt64(5, writer ? std::optional(writer->attachmentRevision) : std::nullopt);
      insert.bindUInt64(6, writer ? std::optional(writer->credentialGeneration) : std::nullopt);
      insert.bindText(
          7, writer ? std::optional<std::string_view>(writer->runtimeApplicationId) : std::nullopt);
      insert.bindText(8,
                      writer ? std::optional<std::string_view>(writer->releaseId) : std::nullopt);
      insert.bindText(
          9, writer ? std::optional<std::string_view>(writer->runtimeInstanceId) : std::nullopt);
      insert.bindText(
          10, writer ? std::optional<std::string_view>(writer->providerInstanceId) : std::nullopt);
      insert.bindText(11, fence.leaseFingerprint);
      insert.bindBool(12, fence.wasRunning);
      insert.bindText(13, corvel::rawValue(fence.state));
      insert.bindDate(14, now);
      insert.bindDate(15, now);
      insert.run();
      return fence;
    });
  });
}

RuntimeDatabaseSQLiteBackupFenceV2 RuntimeStateJournal::transitionSQLiteBackupFenceV2(
    const std::string& operationId, const std::string& leaseFingerprint, FenceState from,
    FenceState to) {
  // A fence only moves forward: from stop intent to stopped to resume intent, or straight from
  // stop intent to resume intent when the stop is given up. Nothing leads out of resume intent;
  // from there the fence can only be removed.
  const bool allowed = (from == FenceState::stopIntent && to == FenceState::stopped) ||
                       (from == FenceState::stopIntent && to == FenceState::resumeIntent) ||
                       (from == FenceState::stopped && to == FenceState::resumeIntent);
  if (!isBoundedIdentifier(operationId) || !isBoundedIdentifier(leaseFingerprint) || !allowed) {
    throw RuntimeJournalError::invalidTransition("SQLite backup fence transition is invalid");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    return database.transaction([&] {
      const auto stored = sqliteBackupFenceInternalV2(database, operationId);
      // A wrong fingerprint is reported like a missing fence, so the caller learns nothing about a
      // fence held under another lease.
      if (!stored || stored->leaseFingerprint != leaseFingerprint) {
        throw RuntimeJournalError::recordNotFound(operationId);
      }
      // This must come before the test of the old state. When a move from stop intent to stopped
      // is repeated, the fence is already stopped; testing "from" first would refuse the repeat as
      // drift.
      if (stored->state == to) return *stored;
      if (stored->state != from) refuse("SQLite backup fence state drifted");
      // The fingerprint and old state are repeated as conditions, so the write takes effect only
      // on the fence that was just examined.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_sqlite_backup_fences_v2 SET state = ?, updated_at = ? "
          "WHERE operation_id = ? AND lease_fingerprint = ? AND state = ?");
      update.bindText(1, corvel::rawValue(to));
      update.bindDate(2, now);
      update.bindText(3, operationId);
      update.bindText(4, leaseFingerprint);
      update.bindText(5, corvel::rawValue(from));
      update.run();
      if (changedRows(database) != 1) refuse("SQLite backup fence did not advance");
      // The row is read back through the decoder, so the returned fence is the stored one and has
      // been validated in its new state.
      const auto moved = sqliteBackupFenceInternalV2(database, operationId);
      if (!moved) refuse("SQLite backup fence did not advance");
      return *moved;
    });
  });
}

void RuntimeStateJournal::removeSQLiteBackupFenceV2(const std::string& operationId,
                                                    const std::string& leaseFingerprint) {
  if (!isBoundedIdentifier(operationId) || !isBoundedIdentifier(leaseFingerprint)) {
    throw RuntimeJournalError::boundExceeded("database_sqlite_backup_fence");
  }
  onQueue([&](RuntimeJournalDatabase& database) {
    database.transaction([&] {
      const auto stored = sqliteBackupFenceInternalV2(database, operationId);
      // A fence that is already gone counts as success, so the removal can be repeated. A fence
      // with another fingerprint is refused below and stays in place. The state is not examined,
      // so this method accepts a fence in any state.
      if (!stored) return;
      if (stored->leaseFingerprint != leaseFingerprint) {
        refuse("SQLite backup fence fingerprint drifted");
      }
      RuntimeJournalStatement remove = database.prepare(
          "DELETE FROM database_sqlite_backup_fences_v2 WHERE operation_id = ? AND "
          "lease_fingerprint = ?");
      remove.bindText(1, operationId);
      remove.bindText(2, leaseFingerprint);
      remove.run();
      if (changedRows(database) != 1) refuse("SQLite backup fence did not clear");
    });
  });
}

std::vector<RuntimeDatabaseSQLiteBackupFenceV2> RuntimeStateJournal::sqliteBackupFencesV2(
    const std::optional<std::string>& databaseId) {
  if (databaseId && !isBoundedIdentifier(*databaseId)) {
    throw RuntimeJournalError::boundExceeded("database_sqlite_backup_fence");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    return sqliteBackupFencesInternalV2(database, databaseId);
  });
}

RuntimeDatabaseBackupCoordinationSnapshotV2
RuntimeStateJournal::databaseBackupCoordinationSnapshotV2(const std::string& databaseId,
                                                          std::uint64_t generation,
                                                          RuntimeDatabaseKindV2 kind) {
  // Generation 0 is refused as no real generation. The caller must name the generation and kind it
  // believes in, and the check below refuses the snapshot when the journal holds others.
  if (!isBoundedIdentifier(databaseId) || generation == 0) {
    throw RuntimeJournalError::boundExceeded("database_backup_coordination");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    auto status = requiredDatabaseStatus(database, databaseId);
    if (status.database.generation != generation || status.database.kind != kind) {
      refuse("backup coordination database generation drifted");
    }
    // This finds an unfinished deployment or rollback of any application that has an attachment
    // row for the database. The state of the attachment is not tested, so one that is not ready or
    // is being detached counts as well.
    RuntimeJournalStatement deployments = database.prepare(
        std::string("SELECT 1 FROM operations o WHERE o.kind IN ('deployment', 'rollback') AND "
                    "o.state IN ") +
        std::string(kRuntimeNonterminalStatesSQL) +
        " AND EXISTS (SELECT 1 FROM database_attachments_v2 a WHERE a.database_id = ? AND "
        "a.runtime_application_id = o.runtime_application_id) LIMIT 1");
    deployments.bindText(1, databaseId);
    bool activeDeployment = deployments.step();
    deployments.finalize();

    // Activations are looked at separately because their attachments are taken from the plan. An
    // unfinished activation that names the database counts even when the attachment table has no
    // row for it yet.
    RuntimeJournalStatement activations = database.prepare(
        std::string("SELECT operation_id FROM database_plan_activations_v2 WHERE state IN ") +
        std::string(kRuntimeNonterminalStatesSQL) + " ORDER BY operation_id");
    // The ids are collected and the statement is closed before the loop below, which runs further
    // reads on the same database for each record.
    std::vector<std::string> activationIds;
    while (activations.step()) activationIds.push_back(activations.requiredString(0));
    activations.finalize();
    for (const auto& activationId : activationIds) {
      const auto record = requiredDatabasePlanActivationV2(database, activationId);
      const auto& attachments = record.context.plan.databaseAttachments;
      if (std::any_of(attachments.begin(), attachments.end(),
                      [&](const corvel::RuntimeDatabaseAttachmentV2& attachment) {
                        return attachment.databaseId == databaseId;
                      })) {
        activeDeployment = true;
      }
    }
    auto writer = activeDatabaseWriterIdentityV2(database, databaseId, kind);
    // One flag drives two fields. With a deployment in progress, a SQLite database reports both
    // activeDeployment and sqliteWriterTransition as true, while a Postgres database reports only
    // the first and has no writer.
    return RuntimeDatabaseBackupCoordinationSnapshotV2{
        .database = std::move(status),
        .activeDeployment = activeDeployment,
        .sqliteWriterTransition = kind == RuntimeDatabaseKindV2::sqlite && activeDeployment,
        .sqliteWriter = std::move(writer),
    };
  });
}

// --- schedules ---

std::optional<RuntimeDatabaseBackupScheduleV2> RuntimeStateJournal::databaseBackupSchedule(
    const corvel::RuntimeDatabaseBackupScheduleRequestV2& request) {
  request.validate();
  // The result of the status call is dropped; it is made for its check on the database before the
  // schedule is looked up. An empty result then means that this database has no schedule.
  return onQueue([&](RuntimeJournalDatabase& database) {
    (void)requiredDatabaseStatus(database, request.databaseId);
    return databaseBackupScheduleInternal(database, request.databaseId);
  });
}

void RuntimeStateJournal::recordDatabaseBackupScheduleIdentityV2(const std::string& databaseId,
                                                                 const std::string& scheduleId,
                                                                 std::uint64_t scheduleRevision) {
  if (!isBoundedIdentifier(databaseId) || !isBoundedIdentifier(scheduleId) ||
      scheduleRevision == 0) {
    throw RuntimeJournalError::boundExceeded("database_backup_schedule_identity");
  }
  onQueue([&](RuntimeJournalDatabase& database) {
    // Reading the schedule first validates it and turns a changed revision into its own message.
    // The UPDATE repeats the revision, so an id is attached only to the schedule the caller has
    // seen.
    const auto schedule = databaseBackupScheduleInternal(database, databaseId);
    if (!schedule || schedule->revision != scheduleRevision) {
      refuse("backup schedule identity is stale");
    }
    // A schedule id is set once. From NULL any id is accepted, and the same id may be recorded
    // again, but with "a" stored an attempt to record "b" changes no row and is refused.
    RuntimeJournalStatement update = database.prepare(
        "UPDATE database_backup_schedules_v2 SET schedule_id = ?, updated_at = ? "
        "WHERE database_id = ? AND revision = ? AND (schedule_id IS NULL OR schedule_id = ?)");
    update.bindText(1, scheduleId);
    update.bindDate(2, now_());
    update.bindText(3, databaseId);
    update.bindUInt64(4, scheduleRevision);
    update.bindText(5, scheduleId);
    update.run();
    if (changedRows(database) != 1) refuse("backup schedule identity conflicts with durable state");
    setPrivateDatabasePermissions();
  });
}

// Candidates are gathered in many short journal calls: one that lists the schedules, then several
// for each listed database. A database that is busy or not ready is still returned, with flags
// that say so, and the caller decides what to do with it.
std::vector<RuntimeDatabaseBackupScheduleMaintenanceCandidateV2>
RuntimeStateJournal::databaseBackupScheduleMaintenanceCandidatesV2(int limit) {
  struct Listed {
    std::string databaseId;
    std::string scheduleId;
  };
  const auto listed = onQueue([&](RuntimeJournalDatabase& database) {
    // Only enabled schedules that already have an id are listed, and only for managed databases
    // that are neither deleted nor meant to be. When the limit cuts the list short, the first
    // database ids in sort order are the ones kept.
    RuntimeJournalStatement select = database.prepare(
        "SELECT s.database_id, s.schedule_id FROM database_backup_schedules_v2 s "
        "JOIN database_resources_v2 d ON d.database_id = s.database_id "
        "WHERE s.enabled = 1 AND s.schedule_id IS NOT NULL AND d.mode = 'managed' AND "
        "d.desired_state != 'deleted' AND d.observed_state != 'deleted' "
        "ORDER BY s.database_id LIMIT ?");
    select.bindInt(1, limit);
    std::vector<Listed> rows;
    while (select.step()) rows.push_back({select.requiredString(0), select.requiredString(1)});
    return rows;
  });
  std::vector<RuntimeDatabaseBackupScheduleMaintenanceCandidateV2> candidates;
  candidates.reserve(listed.size());
  for (const auto& [databaseId, scheduleId] : listed) {
    // Separate calls, so that other journal calls may run between candidates.
    const auto status = databaseStatus(corvel::RuntimeDatabaseStatusRequestV2{databaseId});
    auto schedule =
        databaseBackupSchedule(corvel::RuntimeDatabaseBackupScheduleRequestV2{databaseId});
    // The schedule existed when the list was made, so its absence is an error that ends the whole
    // call. The candidates collected so far are not returned.
    if (!schedule) {
      throw RuntimeJournalError::corruptDatabase("backup schedule candidate disappeared");
    }
    const std::uint64_t generation = status.database.generation;
    if (!isBoundedIdentifier(databaseId) || generation == 0) {
      throw RuntimeJournalError::boundExceeded("database_backup_coordination");
    }
    // The generation and kind come from the status read just before. If the database has changed
    // in between, the snapshot call refuses, so the candidate's status and deployment flags
    // describe one generation.
    const auto snapshot =
        databaseBackupCoordinationSnapshotV2(databaseId, generation, status.database.kind);
    // The init-capture binds the structured binding to an ordinary reference with the same name,
    // because not all compilers accept a structured binding under the plain reference capture.
    const bool inFlight = onQueue([&, &databaseId = databaseId](RuntimeJournalDatabase& database) {
      return databaseBackupOperationInFlightV2(database, databaseId);
    });
    candidates.push_back({
        .scheduleId = scheduleId,
        .schedule = std::move(*schedule),
        .databaseGeneration = generation,
        .databaseReady = status.desiredState == corvel::RuntimeDatabaseDesiredStateV2::running &&
                         status.observedState == corvel::RuntimeDatabaseObservedStateV2::ready,
        .activeDeployment = snapshot.activeDeployment,
        .sqliteWriterTransition = snapshot.sqliteWriterTransition,
        .backupOperationInFlight = inFlight,
    });
  }
  return candidates;
}

void RuntimeStateJournal::recordDatabaseBackupScheduleCompletion(
    const std::string& databaseId, std::uint64_t scheduleRevision, RuntimeJournalTime lastRunAt,
    const std::optional<RuntimeJournalTime>& nextRunAt) {
  // The next run must lie strictly after the last one; equal times are refused, since the schedule
  // would then be due again at once. An absent next run is allowed.
  if (!isBoundedIdentifier(databaseId) || scheduleRevision == 0 ||
      (nextRunAt && *nextRunAt <= lastRunAt)) {
    throw RuntimeJournalError::boundExceeded("database_backup_schedule_completion");
  }
  onQueue([&](RuntimeJournalDatabase& database) {
    // The revision and the enabled flag are part of the condition, so a run that finishes after
    // its schedule was edited or switched off can't write its times over the new plan. It changes
    // no row and is reported as stale.
    RuntimeJournalStatement update = database.prepare(
        "UPDATE database_backup_schedules_v2 SET last_run_at = ?, next_run_at = ?, "
        "updated_at = ? WHERE database_id = ? AND revision = ? AND enabled = 1");
    update.bindDate(1, lastRunAt);
    update.bindDate(2, nextRunAt);
    update.bindDate(3, now_());
    update.bindText(4, databaseId);
    update.bindUInt64(5, scheduleRevision);
    update.run();
    if (changedRows(database) != 1) refuse("backup schedule completion is stale");
    setPrivateDatabasePermissions();
  });
}

std::vector<RuntimeDatabaseBackupRetentionItemV2> RuntimeStateJournal::databaseBackupRetentionItems(
    const std::string& databaseId) {
  if (!isBoundedIdentifier(databaseId))
    throw RuntimeJournalError::boundExceeded("database_backups");
  return onQueue([&](RuntimeJournalDatabase& database) {
    (void)requiredDatabaseStatus(database, databaseId);
    // The newest backups come first, and the id settles equal creation times, so a count of
    // backups to keep cuts at the same place on each call. A backup whose local copy was removed
    // stays listed while it has a remote copy, with localAvailable false; without one it is
    // deleted and drops out.
    RuntimeJournalStatement select = database.prepare(
        "SELECT backup_id, created_at, verified_at, local_available, remote_available "
        "FROM database_backups_v2 WHERE database_id = ? AND state = 'verified' AND "
        "verified_at IS NOT NULL ORDER BY created_at DESC, backup_id DESC");
    select.bindText(1, databaseId);
    std::vector<RuntimeDatabaseBackupRetentionItemV2> items;
    while (select.step()) {
      items.push_back({
          .backupId = select.requiredString(0),
          .createdAt = dateColumn(select, 1),
          .verifiedAt = optionalDateColumn(select, 2),
          .localAvailable = select.int64Column(3) == 1,
          .remoteAvailable = select.int64Column(4) == 1,
      });
    }
    return items;
  });
}

}  // namespace tavrin
