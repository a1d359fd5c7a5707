// The SQLite writer handoff of a database-plan activation: planned handoffs, previous writers
// quiesced, new leases committed, candidate writers active, and the compensation that undoes a
// handoff before any traffic reached the candidate. The journal only records the steps; the
// executor does the Docker and lease work between them.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "agent/records/database_plan_activation_records.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationStateV1;

// One message serves both an ended activation and a wrong checkpoint, so a caller cannot tell the
// two apart from the error.
[[noreturn]] void refuseCheckpoint() {
  throw RuntimeJournalError::invalidTransition(
      "database-plan activation checkpoint is not current");
}

/// The state is nonterminal and the checkpoint is `allowed`.
void requireCurrentCheckpoint(const RuntimeDatabasePlanActivationRecordV2& record,
                              std::string_view allowed) {
  // The state is tested as well because a failed record can still carry the checkpoint a step
  // expects.
  if (databasePlanActivationIsTerminalV2(record.state) || record.checkpoint != allowed) {
    refuseCheckpoint();
  }
}

// An unset list and an empty one both count as having no handoffs.
bool hasHandoffs(const RuntimeDatabasePlanActivationRecordV2& record) {
  return record.sqliteWriterHandoffs && !record.sqliteWriterHandoffs->empty();
}

/// The plan's SQLite attachment identifiers, ascending: the order the handoffs must follow.
std::vector<std::string> expectedHandoffAttachmentIds(
    const RuntimeDatabasePlanActivationContextV2& context) {
  std::vector<std::string> identifiers;
  for (const auto& attachment : context.plan.databaseAttachments) {
    // Attachments of other kinds are left out, so a plan without SQLite gives an empty list, which
    // the planning step refuses.
    if (attachment.kind == corvel::RuntimeDatabaseKindV2::sqlite) {
      identifiers.push_back(attachment.attachmentId);
    }
  }
  // The plan may list its attachments in another order: att-2, att-1 and a PostgreSQL att-3 give
  // att-1, att-2.
  std::sort(identifiers.begin(), identifiers.end());
  return identifiers;
}

/// Sets the candidate release's health flag for the activation's plan; the activation's plan
/// hash guards against a release that was re-planned meanwhile.
void setCandidateHealthy(RuntimeJournalDatabase& database,
                         const RuntimeDatabasePlanActivationRecordV2& record, bool healthy,
                         RuntimeJournalTime now) {
  // Callers run this inside the transaction that also stores the activation record, so that both
  // rows change or neither does.
  RuntimeJournalStatement update = database.prepare(
      "UPDATE releases SET candidate_healthy = ?, updated_at = ? WHERE release_id = ? AND "
      "runtime_plan_v2_hash = ?");
  update.bindBool(1, healthy);
  update.bindDate(2, now);
  update.bindText(3, record.context.plan.basePlan.identity.releaseId);
  update.bindText(4, record.context.planHash);
  update.run();
  // No changed row means that the release is gone or carries another plan hash. The throw leaves
  // the caller's transaction, which rolls back.
  if (changedRows(database) != 1) throw RuntimeJournalError::planConflict(record.operationId);
}

}  // namespace

// Starts the handoff. The checks run from replay to checkpoint, candidate, identifier set and
// finally the evidence in each handoff; the record is changed only after all of them pass. They
// work on a decoded copy, so a refusal leaves the stored row as it was.
RuntimeDatabasePlanActivationRecordV2 RuntimeStateJournal::recordDatabasePlanSQLiteWriterHandoffsV2(
    const std::string& operationId,
    const std::vector<RuntimeDatabaseSQLiteWriterHandoffV2>& handoffs) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeDatabasePlanActivationRecordV2 record =
        requiredDatabasePlanActivationV2(database, operationId);
    // The replay test comes before the checkpoint test because the first successful call has
    // already moved the checkpoint on. An equal list returns the stored record; a list that
    // differs in any field is a conflict.
    if (record.sqliteWriterHandoffs) {
      if (*record.sqliteWriterHandoffs == handoffs) return record;
      throw RuntimeJournalError::planConflict(operationId);
    }
    requireCurrentCheckpoint(record, kDatabasePlanCheckpointCandidateStarted);
    if (!record.candidate) {
      throw RuntimeJournalError::invalidTransition("database-plan candidate is missing");
    }
    // Order matters in this comparison: with att-1, att-2 expected, att-2, att-1 is refused. An
    // empty expectation is refused separately, since an empty list from the caller would otherwise
    // equal it.
    const std::vector<std::string> expected = expectedHandoffAttachmentIds(record.context);
    std::vector<std::string> given;
    for (const auto& handoff : handoffs) given.push_back(handoff.attachmentId);
    // The plan's attachment identifiers are distinct, so equality also rules out repeats.
    if (expected.empty() || given != expected) {
      throw RuntimeJournalError::invalidTransition("database-plan SQLite handoff set is invalid");
    }
    for (const auto& handoff : handoffs) {
      try {
        // Standard exceptions from the validation are turned into a journal error, so callers see
        // the same kind of refusal as for the other checks.
        handoff.validate(record.context, *record.candidate);
      } catch (const std::exception&) {
        throw RuntimeJournalError::invalidTransition(
            "database-plan SQLite handoff evidence is invalid");
      }
    }
    record.sqliteWriterHandoffs = handoffs;
    // The flags are set to false and not left unset, because the next steps compare them with
    // false and an unset optional does not equal it.
    record.sqlitePreviousWritersQuiesced = false;
    record.sqliteWriterLeasesCommitted = false;
    record.sqliteCandidateWritersActivated = false;
    record.state = RuntimeOperationStateV1::running;
    record.checkpoint = kDatabasePlanCheckpointSQLiteHandoffsPlanned;
    persistDatabasePlanActivationV2(database, record, std::nullopt, now_());
    setPrivateDatabasePermissions();
    // The record is read back, so the caller gets what the stored row decodes to and not the local
    // copy.
    return requiredDatabasePlanActivationV2(database, operationId);
  });
}

// Second step: notes that the previous writers have stopped. It is a precondition of the lease
// step, which checks the flag set here.
RuntimeDatabasePlanActivationRecordV2
RuntimeStateJournal::recordDatabasePlanSQLitePreviousWritersQuiescedV2(
    const std::string& operationId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeDatabasePlanActivationRecordV2 record =
        requiredDatabasePlanActivationV2(database, operationId);
    // The replay test looks at the flag and not the checkpoint, so a late repeat is answered with
    // the current record even after further steps. Compensation resets the flag, and then the step
    // runs anew.
    if (record.sqlitePreviousWritersQuiesced == true) return record;
    requireCurrentCheckpoint(record, kDatabasePlanCheckpointSQLiteHandoffsPlanned);
    // Comparing with false refuses an unset flag as well as a true one; both mean that the record
    // does not come straight from the planning step.
    if (!hasHandoffs(record) || record.sqliteWriterLeasesCommitted != false ||
        record.sqliteCandidateWritersActivated != false) {
      throw RuntimeJournalError::invalidTransition(
          "database-plan SQLite handoff ordering is invalid");
    }
    record.sqlitePreviousWritersQuiesced = true;
    record.state = RuntimeOperationStateV1::running;
    record.checkpoint = kDatabasePlanCheckpointSQLitePreviousWritersQuiesced;
    persistDatabasePlanActivationV2(database, record, std::nullopt, now_());
    setPrivateDatabasePermissions();
    return requiredDatabasePlanActivationV2(database, operationId);
  });
}

// Third step: notes that the new leases are in place. The candidate's health is not touched yet;
// that waits for the activation of its writers.
RuntimeDatabasePlanActivationRecordV2
RuntimeStateJournal::recordDatabasePlanSQLiteWriterLeasesCommittedV2(
    const std::string& operationId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeDatabasePlanActivationRecordV2 record =
        requiredDatabasePlanActivationV2(database, operationId);
    if (record.sqliteWriterLeasesCommitted == true) return record;
    requireCurrentCheckpoint(record, kDatabasePlanCheckpointSQLitePreviousWritersQuiesced);
    // The checkpoint and the flags are stored separately and have to agree. A record at the
    // quiesced checkpoint whose flag is still false is refused here.
    if (record.sqlitePreviousWritersQuiesced != true ||
        record.sqliteCandidateWritersActivated != false) {
      throw RuntimeJournalError::invalidTransition(
          "database-plan SQLite lease ordering is invalid");
    }
    record.sqliteWriterLeasesCommitted = true;
    record.state = RuntimeOperationStateV1::running;
    record.checkpoint = kDatabasePlanCheckpointSQLiteLeasesCommitted;
    persistDatabasePlanActivationV2(database, record, std::nullopt, now_());
    setPrivateDatabasePermissions();
    return requiredDatabasePlanActivationV2(database, operationId);
  });
}

// Last step of the handoff, and the only forward one that also changes the release row, which is
// why it needs a transaction.
RuntimeDatabasePlanActivationRecordV2
RuntimeStateJournal::recordDatabasePlanSQLiteCandidateWritersActivatedV2(
    const std::string& operationId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeDatabasePlanActivationRecordV2 record =
        requiredDatabasePlanActivationV2(database, operationId);
    if (record.sqliteCandidateWritersActivated == true) return record;
    requireCurrentCheckpoint(record, kDatabasePlanCheckpointSQLiteLeasesCommitted);
    if (record.sqlitePreviousWritersQuiesced != true ||
        record.sqliteWriterLeasesCommitted != true) {
      throw RuntimeJournalError::invalidTransition(
          "database-plan SQLite candidate ordering is invalid");
    }
    record.sqliteCandidateWritersActivated = true;
    record.state = RuntimeOperationStateV1::running;
    record.checkpoint = kDatabasePlanCheckpointSQLiteCandidateWritersActivated;
    // One clock reading serves both rows, so their times agree.
    const RuntimeJournalTime now = now_();
    // A plan with SQLite attachments has no separate health step: active writers make the
    // candidate healthy.
    database.transaction([&] {
      // A plan conflict thrown here rolls the transaction back, and the activation stays at its
      // committed leases.
      setCandidateHealthy(database, record, true, now);
      persistDatabasePlanActivationV2(database, record, std::nullopt, now);
    });
    setPrivateDatabasePermissions();
    return requiredDatabasePlanActivationV2(database, operationId);
  });
}

// Marks the handoff for undoing. No single checkpoint is required: a live activation with handoffs
// qualifies, however many of the writer steps it has completed.
RuntimeDatabasePlanActivationRecordV2
RuntimeStateJournal::recordDatabasePlanSQLiteCompensationRequiredV2(
    const std::string& operationId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeDatabasePlanActivationRecordV2 record =
        requiredDatabasePlanActivationV2(database, operationId);
    if (record.sqliteCompensationRequired == true) return record;
    // An ended activation stays ended: reviving a failed one would let it route again.
    if (databasePlanActivationIsTerminalV2(record.state)) refuseCheckpoint();
    // A route or a persisted observation means that traffic may already have reached the
    // candidate, and without handoffs there is nothing to undo.
    if (record.route || record.observedPersisted || !hasHandoffs(record)) {
      throw RuntimeJournalError::invalidTransition(
          "database-plan SQLite compensation is not required");
    }
    // The writer flags stay: they tell the executor how far the handoff had come.
    record.sqliteCompensationRequired = true;
    record.state = RuntimeOperationStateV1::running;
    // The new checkpoint also blocks forward steps not yet done, since none of them accepts it;
    // steps already done still answer as replays.
    record.checkpoint = kDatabasePlanCheckpointSQLiteCompensationRequired;
    persistDatabasePlanActivationV2(database, record, std::nullopt, now_());
    setPrivateDatabasePermissions();
    return requiredDatabasePlanActivationV2(database, operationId);
  });
}

// Ends the compensation and puts the activation back to the point just after planning. The handoff
// list is kept, so the walk can restart at the quiesce step. There is no replay answer: a second
// call finds the flag cleared and is refused.
RuntimeDatabasePlanActivationRecordV2 RuntimeStateJournal::recordDatabasePlanSQLiteCompensatedV2(
    const std::string& operationId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeDatabasePlanActivationRecordV2 record =
        requiredDatabasePlanActivationV2(database, operationId);
    if (record.sqliteCompensationRequired != true ||
        record.checkpoint != kDatabasePlanCheckpointSQLiteCompensationRequired || record.route ||
        record.observedPersisted || !hasHandoffs(record)) {
      throw RuntimeJournalError::invalidTransition(
          "database-plan SQLite compensation is incomplete");
    }
    // These have to go back to false, or the forward steps would take the next attempt for a
    // replay and record nothing.
    record.sqlitePreviousWritersQuiesced = false;
    record.sqliteWriterLeasesCommitted = false;
    record.sqliteCandidateWritersActivated = false;
    // Cleared so that a later attempt can be marked for compensation again instead of being
    // answered as a replay.
    record.sqliteCompensationRequired = false;
    record.state = RuntimeOperationStateV1::running;
    record.checkpoint = kDatabasePlanCheckpointSQLiteHandoffsPlanned;
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      // Health may already be 0 if the handoff stopped before activation. SQLite counts the rows
      // an UPDATE matches, even where a value stays the same, so the one-row check passes in that
      // case too.
      setCandidateHealthy(database, record, false, now);
      persistDatabasePlanActivationV2(database, record, std::nullopt, now);
    });
    setPrivateDatabasePermissions();
    return requiredDatabasePlanActivationV2(database, operationId);
  });
}

}  // namespace tavrin
