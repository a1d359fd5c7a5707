// The backup family and the datastore hand-over records: begins of create-backup and
// restore-backup operations, the intent the executor reads before it copies, the completion step
// that settles a backup or switches a restored datastore, and the writer-activation and
// generation-switch plans stored once as an operation's execution evidence.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "agent/records/datastore_switch_records.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"

namespace tavrin {

namespace {

using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;
using corvel::RuntimeOperationStatusV1;

// Upper limit, inclusive, for one plan's encoded text. encodeEvidence compares the size after
// encoding, so 65536 bytes still pass and 65537 are refused.
constexpr std::size_t kEvidenceMaximumBytes = 65536;

// applyBackupResult and backupExecutionRecord both refuse other kinds through this check, because
// the rows they read next have a datastore and a backup as their two targets.
bool isBackupKind(RuntimeOperationKindV1 kind) {
  return kind == RuntimeOperationKindV1::createBackup ||
         kind == RuntimeOperationKindV1::restoreBackup;
}

// The application's active release when it runs on this datastore and the datastore is ready.
std::optional<RuntimeReleaseExecutionRecord> authoritativeActiveRelease(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId,
    const std::string& datastoreId) {
  // Starts from the application's own pointer to its active release. An unknown application, or
  // one with nothing active yet, gives nullopt rather than an error, and the caller picks the
  // error that fits.
  auto application = applicationStateInternal(database, runtimeApplicationId);
  if (!application || !application->activeReleaseId) return std::nullopt;
  auto release = releaseExecutionRecordInternal(database, *application->activeReleaseId);
  // The pointer alone is not enough. The release row must agree that it is active, belongs to this
  // application and runs on this datastore, and the datastore must have a provider and be ready. A
  // datastore in state "stopped", for example, makes the answer nullopt even though the release
  // itself is unchanged.
  if (!release || release->role != RuntimeReleaseRole::active ||
      release->runtimeApplicationId != runtimeApplicationId ||
      release->datastoreId != datastoreId || !release->datastoreProviderId ||
      release->datastoreState != "ready") {
    return std::nullopt;
  }
  return release;
}

// Arguments shared by both begins. The string members are references into the caller's request, so
// a BackupBegin must not outlive that request; here it lives for one beginBackupOperation call.
struct BackupBegin {
  RuntimeOperationKindV1 kind;
  const std::string& idempotencyKey;
  const std::string& requestHash;
  const std::string& runtimeApplicationId;
  const std::string& datastoreId;
  std::optional<std::string> backupId;  // the restore's source; a create makes its own
};

// Shared begin for both kinds. It answers a replay first, then checks in order that the
// application is free, owns the datastore, runs its active release on it and, for a restore, that
// the source backup is usable. Nothing is inserted until those checks pass, so a refused begin
// leaves no operation behind.
RuntimeOperationStatusV1 beginBackupOperation(RuntimeJournalDatabase& database,
                                              const BackupBegin& begin,
                                              const RuntimeStateJournal::Clock& now) {
  // The replay lookup must come before the state checks. A retried request would otherwise be
  // refused by its own still open operation instead of getting that operation's status back.
  if (auto existing = operationStatusForIdempotencyKey(database, begin.idempotencyKey)) {
    if (existing->kind == begin.kind && existing->requestHash == begin.requestHash) {
      return *existing;
    }
    // The same key with another kind or another request hash is a different request, so it is
    // refused instead of being answered with an operation the caller did not ask for.
    throw RuntimeJournalError::idempotencyConflict(begin.idempotencyKey);
  }
  // One open release or datastore operation per application. An interrupted deployment counts as
  // open, while a parked publication link does not.
  if (hasNonterminalReleaseOrDatastoreOperation(database, begin.runtimeApplicationId)) {
    throw RuntimeJournalError::invalidTransition("application already has a nonterminal operation");
  }
  {
    // Ties the datastore to this application. A datastore id that is unknown or owned by another
    // application is reported as not found, before the more specific question of whether it is the
    // live one.
    RuntimeJournalStatement datastore = database.prepare(
        "SELECT release_id FROM datastores WHERE datastore_id = ? AND runtime_application_id = ?");
    datastore.bindText(1, begin.datastoreId);
    datastore.bindText(2, begin.runtimeApplicationId);
    if (!datastore.step()) throw RuntimeJournalError::recordNotFound(begin.datastoreId);
  }
  // A create needs the live datastore as much as a restore does: without it the operation could
  // never produce its backup, yet it would block the application until someone finished it.
  auto release =
      authoritativeActiveRelease(database, begin.runtimeApplicationId, begin.datastoreId);
  // The datastore exists here but is not the one the active release runs on, or it is not ready.
  // The kind changes the wording of the refusal, not the rule.
  if (!release) {
    throw RuntimeJournalError::invalidTransition(
        begin.kind == RuntimeOperationKindV1::restoreBackup
            ? "backup restore requires the authoritative active release datastore"
            : "backup creation requires the authoritative active release datastore");
  }
  // Only a restore passes a backup id. The backup must come from this same datastore and be
  // 'ready', so a planned or failed backup is reported as not found just like an unknown id.
  if (begin.backupId) {
    RuntimeJournalStatement backup = database.prepare(
        "SELECT 1 FROM backups WHERE backup_id = ? AND datastore_id = ? AND state = 'ready'");
    backup.bindText(1, *begin.backupId);
    backup.bindText(2, begin.datastoreId);
    if (!backup.step()) throw RuntimeJournalError::recordNotFound(*begin.backupId);
  }

  // The id and the time are fixed before the transaction, so the operation, the backup row and the
  // event carry one operation id and one timestamp.
  const std::string operationId = newRuntimeJournalId();
  const RuntimeJournalTime time = now();
  database.transaction([&] {
    // The operation starts blocked and copies release id, generation and plan hash from the active
    // release. backupExecutionRecord later compares that stored release id with the release active
    // at that moment.
    insertOperation(database,
                    {.operationId = operationId,
                     .idempotencyKey = begin.idempotencyKey,
                     .kind = begin.kind,
                     .state = RuntimeOperationStateV1::blocked,
                     .checkpoint = "datastore_integration_pending",
                     .runtimeApplicationId = begin.runtimeApplicationId,
                     .releaseId = release->releaseId,
                     .generation = release->generation,
                     .planHash = release->planHash,
                     .requestHash = begin.requestHash},
                    time);
    if (begin.backupId) {
      // For both kinds the first target is the datastore and the second is the backup. A restore
      // points at an existing backup and inserts no backup row.
      setOperationTargets(database, operationId, begin.datastoreId, begin.backupId);
    } else {
      const std::string backupId = "backup-" + newRuntimeJournalId();
      setOperationTargets(database, operationId, begin.datastoreId, backupId);
      // The backup row is created as 'planned' along with its operation. created_operation_id is
      // the link by which applyBackupResult finds this row when the operation ends.
      RuntimeJournalStatement insert = database.prepare(
          "INSERT INTO backups (backup_id, datastore_id, runtime_application_id, state, "
          "created_operation_id, created_at) VALUES (?, ?, ?, 'planned', ?, ?)");
      insert.bindText(1, backupId);
      insert.bindText(2, begin.datastoreId);
      insert.bindText(3, begin.runtimeApplicationId);
      insert.bindText(4, operationId);
      insert.bindDate(5, time);
      insert.run();
    }
    appendEventInternal(database, operationId, begin.runtimeApplicationId,
                        corvel::rawValue(begin.kind),
                        smallJSON({{"datastore_id", begin.datastoreId}}), time);
  });
  // Read back from the database after the transaction, so a first call and a later replay both
  // return what is stored.
  return requiredOperationStatus(database, operationId);
}

// The three columns of an operation row that the status does not supply here. For a backup
// operation, targetId is the datastore and secondaryTargetId the backup. Evidence holds the
// encoded plan and stays empty until one has been recorded.
struct OperationTargets {
  std::optional<std::string> targetId;
  std::optional<std::string> secondaryTargetId;
  std::optional<std::vector<std::uint8_t>> evidence;
};

// An operation id with no row throws, so an empty evidence field always means an existing
// operation without a plan, not a missing operation.
OperationTargets operationTargets(RuntimeJournalDatabase& database,
                                  const std::string& operationId) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT target_id, secondary_target_id, execution_evidence FROM operations "
      "WHERE operation_id = ?");
  query.bindText(1, operationId);
  if (!query.step()) throw RuntimeJournalError::recordNotFound(operationId);
  OperationTargets targets{.targetId = query.optionalString(0),
                           .secondaryTargetId = query.optionalString(1),
                           .evidence = std::nullopt};
  if (!query.isNull(2)) targets.evidence = query.requiredData(2);
  return targets;
}

// The state a recorded plan leaves the operation in, or the refusal with `checkpointText`.
RuntimeOperationStateV1 stateAfterPlan(const RuntimeOperationStatusV1& operation,
                                       const std::optional<std::vector<std::uint8_t>>& stored,
                                       const std::string& encoded, const char* replacementText,
                                       const char* checkpointText) {
  // The four-iterator form of std::equal also compares lengths, so a stored plan that is merely a
  // prefix of the new one does not match. Identical bytes pass, which allows a caller to record
  // the same plan again after a retry.
  if (stored && !std::equal(stored->begin(), stored->end(), encoded.begin(), encoded.end())) {
    throw RuntimeJournalError::invalidTransition(replacementText);
  }
  // A pending cancellation survives the recording of a plan. Moving such an operation to running
  // would lose the cancel request; from the other states, such as blocked or interrupted, the
  // operation goes to running.
  const RuntimeOperationStateV1 next = operation.state == RuntimeOperationStateV1::cancelRequested
                                           ? RuntimeOperationStateV1::cancelRequested
                                           : RuntimeOperationStateV1::running;
  if (!checkpointTransitionAllowed(operation.state, next)) {
    throw RuntimeJournalError::invalidTransition(checkpointText);
  }
  return next;
}

// Stores state, checkpoint, evidence and event in one transaction, so that the event log and the
// operation row agree about the plan. Recording identical evidence again still rewrites the row
// and appends another event.
void commitPlan(RuntimeJournalDatabase& database, const RuntimeOperationStatusV1& operation,
                RuntimeOperationStateV1 state, const std::string& checkpoint,
                const std::string& encoded, std::string_view eventKind,
                const std::string& eventDetail, RuntimeJournalTime time) {
  database.transaction([&] {
    // The side-effects flag is set together with the plan, before the caller acts on it. An
    // operation with a stored plan is therefore already marked as possibly having changed
    // something outside the journal.
    RuntimeJournalStatement update = database.prepare(
        "UPDATE operations SET state = ?, checkpoint = ?, docker_side_effects_applied = 1, "
        "execution_evidence = ?, updated_at = ? WHERE operation_id = ?");
    update.bindText(1, corvel::rawValue(state));
    update.bindText(2, checkpoint);
    update.bindData(3, corvel::asBytes(encoded));
    update.bindDate(4, time);
    update.bindText(5, operation.operationId);
    update.run();
    // The count is read before the event is appended, so that it belongs to this update. Zero rows
    // means that no operation has this id.
    if (changedRows(database) != 1) {
      throw RuntimeJournalError::recordNotFound(operation.operationId);
    }
    update.finalize();
    appendEventInternal(database, operation.operationId, operation.runtimeApplicationId, eventKind,
                        eventDetail, time);
  });
}

// The bytes a plan is stored as; the caller has checked nothing about their size yet.
template <class Record>
std::string encodeEvidence(const Record& record, const char* label) {
  std::string encoded = corvel::corvelEncode(record);
  // The limit applies to the whole encoded record, so one long field is enough to exceed it. Both
  // recorders call this before they queue any database work.
  if (encoded.size() > kEvidenceMaximumBytes) throw RuntimeJournalError::boundExceeded(label);
  return encoded;
}

}  // namespace

// Settles the rows behind a finished backup operation. It opens no transaction of its own, and the
// restore path makes two updates, so the caller must wrap the call for a throw between them to
// leave nothing half done.
void applyBackupResult(RuntimeJournalDatabase& database, const RuntimeOperationStatusV1& operation,
                       RuntimeOperationStateV1 terminalState, RuntimeJournalTime timestamp) {
  if (!isBackupKind(operation.kind)) {
    throw RuntimeJournalError::invalidTransition("operation is not a backup operation");
  }
  const bool succeeded = terminalState == RuntimeOperationStateV1::succeeded;
  if (operation.kind == RuntimeOperationKindV1::createBackup) {
    // A failed row matches neither state, so it never changes again.
    RuntimeJournalStatement settle = database.prepare(
        "UPDATE backups SET state = ? WHERE created_operation_id = ? "
        "AND state IN ('planned', 'ready')");
    // Any terminal state other than succeeded ends the backup as 'failed'; a cancelled create is
    // treated like a failed one.
    settle.bindText(1, succeeded ? "ready" : "failed");
    settle.bindText(2, operation.operationId);
    settle.run();
    // No matching row means that the backup row is gone or has already failed. Exactly one row
    // belongs to a create operation.
    if (changedRows(database) != 1) {
      throw RuntimeJournalError::corruptDatabase("backup creation evidence is missing");
    }
    return;
  }
  // An unsuccessful restore leaves the datastore on its old provider and the backup without a
  // restore time, even when a switch target had been recorded.
  if (!succeeded) return;

  const OperationTargets targets = operationTargets(database, operation.operationId);
  auto missing = [] {
    return RuntimeJournalError::corruptDatabase("backup restore intent is missing");
  };
  // A restore can only succeed after recordDatastoreGenerationSwitchTarget has stored its plan.
  // Without the plan, the provider to switch to is unknown.
  if (!targets.targetId || !targets.secondaryTargetId || !targets.evidence) throw missing();
  RuntimeDatastoreGenerationSwitchTarget target;
  try {
    target =
        corvel::corvelDecode<RuntimeDatastoreGenerationSwitchTarget>(dataAsText(*targets.evidence));
  } catch (const std::exception&) {
    // Undecodable evidence is reported with the same error as absent evidence, since neither gives
    // a usable target.
    throw missing();
  }
  // The plan repeats the ids held in the operation's target columns. Both copies must agree,
  // because the updates below find their rows through the columns and take the providers from the
  // plan.
  if (target.datastoreId != *targets.targetId ||
      target.sourceBackupId != *targets.secondaryTargetId) {
    throw missing();
  }
  validateDatastoreGenerationSwitchTarget(target, operation);

  // Matching either provider lets the switch hold when it is applied a second time.
  RuntimeJournalStatement datastore = database.prepare(
      "UPDATE datastores SET provider_id = ?1, state = 'ready', updated_at = ?2 "
      "WHERE datastore_id = ?3 AND runtime_application_id = ?4 AND provider_id IN (?5, ?1)");
  datastore.bindText(1, target.targetProviderId);
  datastore.bindDate(2, timestamp);
  datastore.bindText(3, *targets.targetId);
  datastore.bindText(4, operation.runtimeApplicationId);
  datastore.bindText(5, target.expectedActiveProviderId);
  datastore.run();
  // For a switch from pg-1 to pg-2, a datastore row at either provider matches. A row that has
  // meanwhile moved to pg-9 matches nothing, and the switch is refused instead of overwriting that
  // change.
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::corruptDatabase("backup restore datastore evidence drifted");
  }
  datastore.finalize();

  // The backup remains 'ready' and so can serve another restore. A later one simply replaces the
  // restore time.
  RuntimeJournalStatement restored = database.prepare(
      "UPDATE backups SET restored_at = ? WHERE backup_id = ? AND datastore_id = ? "
      "AND state = 'ready'");
  restored.bindDate(1, timestamp);
  restored.bindText(2, *targets.secondaryTargetId);
  restored.bindText(3, *targets.targetId);
  restored.run();
  // This can fail after the datastore row was already updated, for instance when the backup was
  // marked failed in the meantime. Undoing that earlier update is left to the caller's
  // transaction.
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::corruptDatabase("backup restore evidence is missing");
  }
}

RuntimeOperationStatusV1 RuntimeStateJournal::beginCreateBackup(
    const corvel::RuntimeCreateBackupRequestV1& request) {
  // Runs before any work is queued, so an invalid request does not reach the database.
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    auto status = beginBackupOperation(database,
                                       {.kind = RuntimeOperationKindV1::createBackup,
                                        .idempotencyKey = request.idempotencyKey,
                                        .requestHash = request.requestHash,
                                        .runtimeApplicationId = request.runtimeApplicationId,
                                        .datastoreId = request.datastoreId,
                                        .backupId = std::nullopt},
                                       now_);
    setPrivateDatabasePermissions();
    return status;
  });
}

// Differs from beginCreateBackup in passing the source backup's id, which makes
// beginBackupOperation check that backup and reuse it instead of planning a new one.
RuntimeOperationStatusV1 RuntimeStateJournal::beginRestoreBackup(
    const corvel::RuntimeRestoreBackupRequestV1& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    auto status = beginBackupOperation(database,
                                       {.kind = RuntimeOperationKindV1::restoreBackup,
                                        .idempotencyKey = request.idempotencyKey,
                                        .requestHash = request.requestHash,
                                        .runtimeApplicationId = request.runtimeApplicationId,
                                        .datastoreId = request.datastoreId,
                                        .backupId = request.backupId},
                                       now_);
    setPrivateDatabasePermissions();
    return status;
  });
}

// Gives the executor the operation, both ids and the active release in one read. The live state is
// checked again rather than trusting what held at begin, so the executor does not copy from or
// into a datastore that has since been stopped or replaced.
RuntimeBackupExecutionRecord RuntimeStateJournal::backupExecutionRecord(
    const std::string& operationId) {
  if (!isBoundedIdentifier(operationId)) throw RuntimeJournalError::boundExceeded("operation_id");
  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeOperationStatusV1 operation = requiredOperationStatus(database, operationId);
    if (!isBackupKind(operation.kind)) {
      throw RuntimeJournalError::invalidTransition("operation is not a backup operation");
    }
    const OperationTargets targets = operationTargets(database, operationId);
    auto incomplete = [] {
      return RuntimeJournalError::corruptDatabase("backup operation intent is incomplete");
    };
    // The begin step fills these columns, so an empty or malformed one means a damaged journal and
    // not a caller's mistake.
    if (!targets.targetId || !isBoundedIdentifier(*targets.targetId) ||
        !targets.secondaryTargetId || !isBoundedIdentifier(*targets.secondaryTargetId) ||
        !operation.releaseId) {
      throw incomplete();
    }
    auto release =
        authoritativeActiveRelease(database, operation.runtimeApplicationId, *targets.targetId);
    // The release must be the very one recorded at begin. If another release has become active
    // since then, the intent no longer describes the live application.
    if (!release || release->releaseId != *operation.releaseId) throw incomplete();
    return RuntimeBackupExecutionRecord{.operation = std::move(operation),
                                        .datastoreId = *targets.targetId,
                                        .backupId = *targets.secondaryTargetId,
                                        .activeRelease = std::move(*release)};
  });
}

// Stores the plan for handing the writer role to a candidate instance, as the evidence of an open
// deployment or rollback. Repeating the call with an identical plan may change the checkpoint; a
// different plan is refused.
RuntimeOperationStatusV1 RuntimeStateJournal::recordDatastoreWriterActivation(
    const std::string& operationId, const std::string& checkpoint,
    const RuntimePlanDatastoreWriterActivation& activation) {
  constexpr const char* kLabel = "datastore_writer_activation";
  // Covers the fields that name the datastore, the new lease and the candidate. Generation 0 is
  // not accepted. The fields about the previous writer and the attachments are not checked here;
  // they count towards the size limit.
  if (!isBoundedIdentifier(operationId) || !isCheckpointName(checkpoint) ||
      !isBoundedIdentifier(activation.datastoreId) || activation.generation == 0 ||
      !isBoundedIdentifier(activation.leaseToken) ||
      !isBoundedIdentifier(activation.candidateRuntimeInstanceId) ||
      !isBoundedIdentifier(activation.candidateProviderInstanceId)) {
    throw RuntimeJournalError::boundExceeded(kLabel);
  }
  const std::string encoded = encodeEvidence(activation, kLabel);
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeOperationStatusV1 operation = requiredOperationStatus(database, operationId);
    // A terminal operation is refused with the same message as a wrong kind, and before any stored
    // evidence is compared. Even an identical plan cannot be recorded once the operation has
    // ended.
    if ((operation.kind != RuntimeOperationKindV1::deployment &&
         operation.kind != RuntimeOperationKindV1::rollback) ||
        corvel::isTerminal(operation.state)) {
      throw RuntimeJournalError::invalidTransition(
          "writer activation requires a deployment or rollback operation");
    }
    const OperationTargets stored = operationTargets(database, operationId);
    const RuntimeOperationStateV1 state = stateAfterPlan(
        operation, stored.evidence, encoded, "writer activation evidence cannot be replaced",
        "writer activation checkpoint is invalid");
    // The event detail says only that a plan exists. The lease tokens and instance ids stay in the
    // evidence column.
    commitPlan(database, operation, state, checkpoint, encoded,
               "datastore_writer_activation_planned", R"({"planned":true})", now_());
    setPrivateDatabasePermissions();
    return requiredOperationStatus(database, operationId);
  });
}

// Returns nullopt while no plan has been recorded and throws for an unknown operation. The
// operation's kind is not checked, so the id should be that of a deployment or rollback.
std::optional<RuntimePlanDatastoreWriterActivation> RuntimeStateJournal::datastoreWriterActivation(
    const std::string& operationId) {
  if (!isBoundedIdentifier(operationId)) throw RuntimeJournalError::boundExceeded("operation_id");
  // The return type is spelled out because the lambda returns both std::nullopt and a decoded
  // record, from which no common type could be deduced.
  return onQueue(
      [&](RuntimeJournalDatabase& database) -> std::optional<RuntimePlanDatastoreWriterActivation> {
        const OperationTargets stored = operationTargets(database, operationId);
        if (!stored.evidence) return std::nullopt;
        try {
          return corvel::corvelDecode<RuntimePlanDatastoreWriterActivation>(
              dataAsText(*stored.evidence));
        } catch (const std::exception&) {
          throw RuntimeJournalError::corruptDatabase(
              "datastore writer activation evidence is invalid");
        }
      });
}

// Stores the provider switch that applyBackupResult performs when the restore succeeds. Recording
// it changes no datastore row, so the old provider remains in place until then.
RuntimeOperationStatusV1 RuntimeStateJournal::recordDatastoreGenerationSwitchTarget(
    const std::string& operationId, const std::string& checkpoint,
    const RuntimeDatastoreGenerationSwitchTarget& target) {
  constexpr const char* kLabel = "datastore_generation_switch";
  // The target's own fields are checked later, inside the queued part, because their validation
  // compares them with the operation row.
  if (!isBoundedIdentifier(operationId) || !isCheckpointName(checkpoint)) {
    throw RuntimeJournalError::boundExceeded(kLabel);
  }
  const std::string encoded = encodeEvidence(target, kLabel);
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeOperationStatusV1 operation = requiredOperationStatus(database, operationId);
    if (operation.kind != RuntimeOperationKindV1::restoreBackup ||
        corvel::isTerminal(operation.state)) {
      throw RuntimeJournalError::invalidTransition(
          "generation switch target requires an active restore operation");
    }
    validateDatastoreGenerationSwitchTarget(target, operation);
    const OperationTargets stored = operationTargets(database, operationId);
    // An optional without a value is unequal to any string, so a missing target id is refused here
    // as well. On this path a mismatch is the caller's mistake; the reader below reports the same
    // mismatch as a corrupt journal.
    if (stored.targetId != target.datastoreId ||
        stored.secondaryTargetId != target.sourceBackupId) {
      throw RuntimeJournalError::invalidTransition(
          "generation switch target does not match restore intent");
    }
    const RuntimeOperationStateV1 state = stateAfterPlan(
        operation, stored.evidence, encoded, "generation switch target cannot be replaced",
        "generation switch checkpoint is invalid");
    // Unlike the writer activation event, this one names both providers, so the planned move can
    // be followed in the event log.
    commitPlan(database, operation, state, checkpoint, encoded,
               "datastore_generation_switch_planned",
               smallJSON({{"expected_provider_id", target.expectedActiveProviderId},
                          {"target_provider_id", target.targetProviderId}}),
               now_());
    setPrivateDatabasePermissions();
    return requiredOperationStatus(database, operationId);
  });
}

// Reads the plan back with the same checks that guarded its recording, so a row altered since then
// is reported instead of returned. Nullopt means that the restore has not recorded a target yet.
std::optional<RuntimeDatastoreGenerationSwitchTarget>
RuntimeStateJournal::datastoreGenerationSwitchTarget(const std::string& operationId) {
  if (!isBoundedIdentifier(operationId)) throw RuntimeJournalError::boundExceeded("operation_id");
  return onQueue([&](RuntimeJournalDatabase& database)
                     -> std::optional<RuntimeDatastoreGenerationSwitchTarget> {
    const RuntimeOperationStatusV1 operation = requiredOperationStatus(database, operationId);
    if (operation.kind != RuntimeOperationKindV1::restoreBackup) {
      throw RuntimeJournalError::invalidTransition(
          "generation switch evidence requires a restore operation");
    }
    const OperationTargets stored = operationTargets(database, operationId);
    // Checked before the evidence, so a restore that lost its intent is an error even if it has no
    // plan stored.
    if (!stored.targetId || !stored.secondaryTargetId) {
      throw RuntimeJournalError::corruptDatabase(
          "datastore generation switch intent is incomplete");
    }
    if (!stored.evidence) return std::nullopt;
    RuntimeDatastoreGenerationSwitchTarget target;
    try {
      target = corvel::corvelDecode<RuntimeDatastoreGenerationSwitchTarget>(
          dataAsText(*stored.evidence));
    } catch (const std::exception&) {
      throw RuntimeJournalError::corruptDatabase("datastore generation switch evidence is invalid");
    }
    // Validation ties the plan to the operation itself, by id, application and idempotency key.
    // The comparison that follows ties it to the datastore and backup columns, which validation
    // does not see.
    validateDatastoreGenerationSwitchTarget(target, operation);
    if (target.datastoreId != *stored.targetId ||
        target.sourceBackupId != *stored.secondaryTargetId) {
      throw RuntimeJournalError::corruptDatabase(
          "datastore generation switch target does not match intent");
    }
    return target;
  });
}

}  // namespace tavrin
