// Terminal states of database operations with their outcomes and reports, the abort of a staged
// attachment's activation, and the configuration-only plan authored on an active artifact.
#include <optional>
#include <string>
#include <string_view>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_backup_rows.h"
#include "agent/journal/database_operation_rows.h"
#include "agent/journal/database_outcome_rows.h"
#include "agent/journal/database_report_rows.h"
#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseOperationKindV2;
using corvel::RuntimeDatabaseOperationStatusV2;
using corvel::RuntimeOperationStateV1;
using Kind = RuntimeDatabaseOperationKindV2;

// The limit counts bytes, not characters, and is checked in the public finishDatabaseOperation: a
// code of 128 bytes passes and one of 129 is refused. finishDatabaseOperationInternal takes the
// code as given.
constexpr std::size_t kErrorCodeMaximumBytes = 128;

// Each binds the observed state, the update time and the row's id, in that order.
constexpr std::string_view kSetDatabaseObservedStateSQL =
    "UPDATE database_resources_v2 SET observed_state = ?, updated_at = ? WHERE database_id = ?";
constexpr std::string_view kSetAttachmentObservedStateSQL =
    "UPDATE database_attachments_v2 SET observed_state = ?, updated_at = ? "
    "WHERE attachment_id = ?";
// The restore target moves only from "provisioning".
constexpr std::string_view kSettleRestoreTargetSQL =
    "UPDATE database_resources_v2 SET observed_state = ?, updated_at = ? "
    "WHERE database_id = ? AND observed_state = 'provisioning'";

/// Returns how many rows changed; only the restore target's callers check it.
std::int64_t setObservedState(RuntimeJournalDatabase& database, std::string_view updateSQL,
                              const std::string& rowId, std::string_view observedState,
                              RuntimeJournalTime timestamp) {
  RuntimeJournalStatement update = database.prepare(updateSQL);
  update.bindText(1, observedState);
  update.bindDate(2, timestamp);
  update.bindText(3, rowId);
  update.run();
  // The count is asked of the database, not of the statement, so it has to be read before another
  // write runs there.
  return changedRows(database);
}

// Writes the state whatever the row held before and drops the count, so an id that matches no row
// changes nothing and raises no error. Callers that depend on the earlier state need a guarded
// statement such as kSettleRestoreTargetSQL.
void setDatabaseObservedState(RuntimeJournalDatabase& database, const std::string& databaseId,
                              std::string_view observedState, RuntimeJournalTime timestamp) {
  (void)setObservedState(database, kSetDatabaseObservedStateSQL, databaseId, observedState,
                         timestamp);
}

void setAttachmentObservedState(RuntimeJournalDatabase& database, const std::string& attachmentId,
                                std::string_view observedState, RuntimeJournalTime timestamp) {
  (void)setObservedState(database, kSetAttachmentObservedStateSQL, attachmentId, observedState,
                         timestamp);
}

/// A success without its evidence row rolls the caller's transaction back.
void requireEvidence(RuntimeJournalStatement& select, std::string reason) {
  if (!select.step()) throw RuntimeJournalError::invalidTransition(std::move(reason));
}

// Kinds that act on an attachment cannot have been recorded without one, so a missing id is
// reported as corruption and not as a refused transition. The returned reference points into the
// operation and is valid only as long as the operation lives.
const std::string& requiredAttachmentId(const RuntimeDatabaseOperationStatusV2& operation,
                                        std::string_view lostTarget) {
  if (!operation.attachmentId) {
    throw RuntimeJournalError::corruptDatabase(std::string(lostTarget));
  }
  return *operation.attachmentId;
}

// Kinds fall into three groups: those whose success writes an observed state, those that must find
// evidence already recorded in another table, and those with nothing to settle here. There is no
// default label, so compilers that warn about unhandled enumerators can point at a newly added
// kind.
void applySuccess(RuntimeJournalDatabase& database,
                  const RuntimeDatabaseOperationStatusV2& operation, RuntimeJournalTime timestamp) {
  switch (operation.kind) {
    case Kind::createDatabase:
    case Kind::updateDatabase:
    case Kind::startDatabase:
      setDatabaseObservedState(database, operation.databaseId, "ready", timestamp);
      return;
    case Kind::stopDatabase:
      setDatabaseObservedState(database, operation.databaseId, "stopped", timestamp);
      return;
    case Kind::deleteDatabase:
      setDatabaseObservedState(database, operation.databaseId, "deleted", timestamp);
      return;
    case Kind::attachDatabase:
      setAttachmentObservedState(
          database, requiredAttachmentId(operation, "attachment operation lost its target"),
          "ready", timestamp);
      return;
    // A credential change that succeeds puts the attachment at "ready" whatever it was before. An
    // attachment left "failed" by an earlier rotation therefore recovers when a later one
    // succeeds.
    case Kind::rotateCredential:
    case Kind::replaceExternalCredential:
      setAttachmentObservedState(
          database,
          requiredAttachmentId(operation, "credential operation lost its attachment target"),
          "ready", timestamp);
      return;
    case Kind::detachDatabase:
      setAttachmentObservedState(
          database, requiredAttachmentId(operation, "detach operation lost its target"), "detached",
          timestamp);
      return;
    // Success writes nothing to the backup; it only confirms what is already recorded. The
    // verified state, the local copy and the verification time must be in the row before the
    // operation is finished, or the whole finish is rolled back.
    case Kind::createBackup: {
      const RuntimeDatabaseBackupIdentityV2 identity =
          databaseBackupOperationIdentity(database, operation.operationId);
      RuntimeJournalStatement select = database.prepare(
          "SELECT 1 FROM database_backups_v2 WHERE backup_id = ? AND database_id = ? "
          "AND state = 'verified' AND local_available = 1 AND verified_at IS NOT NULL");
      select.bindText(1, identity.backupId);
      select.bindText(2, identity.databaseId);
      requireEvidence(select, "backup operation cannot succeed before artifact verification");
      return;
    }
    case Kind::restoreAsNew: {
      const std::string target = databaseRestoreTargetIdentity(database, operation.operationId);
      // The update matches only a row that is still "provisioning", so a count of 1 proves the
      // target existed and had not been settled yet. A missing target, or one already "ready" or
      // "failed", gives 0 and is refused.
      if (setObservedState(database, kSettleRestoreTargetSQL, target, "ready", timestamp) != 1) {
        throw RuntimeJournalError::invalidTransition(
            "restore target was not provisioned from its independent intent");
      }
      return;
    }
    case Kind::openLocalConnection: {
      const DatabaseLocalConnectionOperationIdentity identity =
          databaseLocalConnectionOperationIdentity(database, operation.operationId);
      RuntimeJournalStatement select = database.prepare(
          "SELECT 1 FROM database_local_connections_v2 WHERE local_connection_id = ? "
          "AND database_id = ? AND state = 'ready' AND port IS NOT NULL AND expires_at > ?");
      select.bindText(1, identity.localConnectionId);
      select.bindText(2, identity.databaseId);
      // The comparison is strict: a connection that expires exactly at the finishing time no
      // longer counts as ready. A NULL expiry fails it too, since an SQL comparison with NULL is
      // not true.
      select.bindDate(3, timestamp);
      requireEvidence(select, "temporary local connection is not ready");
      return;
    }
    // The row must already say 'closed' when the operation is finished. An 'expired' row does not
    // satisfy the query, even though such a connection is no longer usable either.
    case Kind::closeLocalConnection: {
      const DatabaseLocalConnectionOperationIdentity identity =
          databaseLocalConnectionOperationIdentity(database, operation.operationId);
      RuntimeJournalStatement select = database.prepare(
          "SELECT 1 FROM database_local_connections_v2 WHERE local_connection_id = ? "
          "AND state = 'closed'");
      select.bindText(1, identity.localConnectionId);
      requireEvidence(select, "temporary local connection is not closed");
      return;
    }
    case Kind::revokeStagedAttachment:
    case Kind::deleteBackup:
    case Kind::updateBackupSchedule:
    case Kind::beginR2Upload:
    case Kind::completeR2Upload:
    case Kind::beginR2Download:
      return;
  }
}

// Also reached for a terminal state that is neither succeeded nor failed, because
// applyDatabaseTerminalState sends everything but success here. No branch checks a row count, so a
// row that is gone or has moved on does not stop the failure from being recorded.
void applyFailure(RuntimeJournalDatabase& database,
                  const RuntimeDatabaseOperationStatusV2& operation, RuntimeJournalTime timestamp) {
  switch (operation.kind) {
    case Kind::createDatabase:
    case Kind::deleteDatabase:
      setDatabaseObservedState(database, operation.databaseId, "failed", timestamp);
      return;
    // The guarded statement touches only a target that is still "provisioning". One that has
    // already left that state keeps it, and unlike on success the zero count is accepted.
    case Kind::restoreAsNew:
      (void)setObservedState(database, kSettleRestoreTargetSQL,
                             databaseRestoreTargetIdentity(database, operation.operationId),
                             "failed", timestamp);
      return;
    case Kind::openLocalConnection:
    case Kind::closeLocalConnection: {
      const DatabaseLocalConnectionOperationIdentity identity =
          databaseLocalConnectionOperationIdentity(database, operation.operationId);
      // An earlier expiry stays: the connection was already unusable from then on.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_local_connections_v2 SET state = 'expired', expires_at = CASE WHEN "
          "expires_at IS NULL OR expires_at > ? THEN ? ELSE expires_at END, updated_at = ? "
          "WHERE local_connection_id = ? AND database_id = ?");
      // The same time is bound three times: the first two choose the earlier of the stored expiry
      // and now, the third is the update time. Failing at 12:05, an expiry of 12:00 stays, while
      // 12:30 or NULL becomes 12:05.
      update.bindDate(1, timestamp);
      update.bindDate(2, timestamp);
      update.bindDate(3, timestamp);
      update.bindText(4, identity.localConnectionId);
      update.bindText(5, identity.databaseId);
      update.run();
      return;
    }
    case Kind::createBackup: {
      const RuntimeDatabaseBackupIdentityV2 identity =
          databaseBackupOperationIdentity(database, operation.operationId);
      // A prepared local artifact or a verified backup outlives the failed operation.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_backups_v2 SET state = 'failed' WHERE backup_id = ? AND "
          "database_id = ? AND state IN ('planned', 'prepared') AND local_available = 0");
      update.bindText(1, identity.backupId);
      update.bindText(2, identity.databaseId);
      update.run();
      return;
    }
    case Kind::attachDatabase:
    case Kind::detachDatabase:
    case Kind::rotateCredential:
    case Kind::replaceExternalCredential:
      // A missing attachment id is tolerated here, whereas applySuccess treats it as corruption.
      // The operation can then still be brought to its end when there is no target left to mark.
      if (operation.attachmentId) {
        setAttachmentObservedState(database, *operation.attachmentId, "failed", timestamp);
      }
      return;
    // These failures leave the observed state as it stood. A database that was "ready" when a stop
    // failed is still recorded as "ready".
    case Kind::updateDatabase:
    case Kind::startDatabase:
    case Kind::stopDatabase:
    case Kind::revokeStagedAttachment:
    case Kind::deleteBackup:
    case Kind::updateBackupSchedule:
    case Kind::beginR2Upload:
    case Kind::completeR2Upload:
    case Kind::beginR2Download:
      return;
  }
}

/// The database whose state report the outcome calls for, if any.
std::optional<std::string> reportedDatabase(RuntimeJournalDatabase& database,
                                            const RuntimeDatabaseOperationStatusV2& operation,
                                            RuntimeOperationStateV1 terminalState) {
  if (terminalState == RuntimeOperationStateV1::succeeded) {
    switch (operation.kind) {
      case Kind::createDatabase:
      case Kind::updateDatabase:
      case Kind::startDatabase:
      case Kind::stopDatabase:
      case Kind::deleteDatabase:
        return operation.databaseId;
      // A restore involves two databases, and the one whose state changed is the new target, not
      // operation.databaseId. The target is therefore looked up through the operation id, just as
      // applySuccess does when it settles the row.
      case Kind::restoreAsNew:
        return databaseRestoreTargetIdentity(database, operation.operationId);
      default:
        return std::nullopt;
    }
  }
  if (terminalState == RuntimeOperationStateV1::failed) {
    if (operation.kind == Kind::createDatabase) return operation.databaseId;
    if (operation.kind == Kind::restoreAsNew) {
      return databaseRestoreTargetIdentity(database, operation.operationId);
    }
  }
  return std::nullopt;
}

// Of the successes only a detach is reported from here; a successful attach or credential change
// gives nullopt, and the caller then enqueues nothing. A failure of any of the four attachment
// kinds is reported as failed.
std::optional<RuntimeDatabaseAttachmentReportStateV2> reportedAttachmentState(
    const RuntimeDatabaseOperationStatusV2& operation, RuntimeOperationStateV1 terminalState) {
  if (terminalState == RuntimeOperationStateV1::succeeded &&
      operation.kind == Kind::detachDatabase) {
    return RuntimeDatabaseAttachmentReportStateV2::detached;
  }
  if (terminalState == RuntimeOperationStateV1::failed &&
      (operation.kind == Kind::attachDatabase || operation.kind == Kind::detachDatabase ||
       operation.kind == Kind::rotateCredential ||
       operation.kind == Kind::replaceExternalCredential)) {
    return RuntimeDatabaseAttachmentReportStateV2::failed;
  }
  return std::nullopt;
}

}  // namespace

// An observation carries at most one warning, so the first valid code in list order wins and later
// ones are dropped. If the first of three codes is invalid, the second is returned when valid; an
// empty list or one without a valid code gives nullopt.
std::optional<std::string> databaseReportWarningCode(const std::vector<std::string>& warningCodes) {
  for (const auto& code : warningCodes) {
    if (RuntimeDatabaseStateObservationV2::validWarningCode(code)) return code;
  }
  return std::nullopt;
}

// Expects a terminal state and does not check it: a nonterminal one would take the failure branch.
// It belongs in the same transaction as the update of the operation row, because missing evidence
// is signalled by throwing.
void applyDatabaseTerminalState(RuntimeJournalDatabase& database,
                                const RuntimeDatabaseOperationStatusV2& operation,
                                RuntimeOperationStateV1 terminalState,
                                RuntimeJournalTime timestamp) {
  if (terminalState == RuntimeOperationStateV1::succeeded) {
    applySuccess(database, operation, timestamp);
  } else {
    applyFailure(database, operation, timestamp);
  }
}

// Has to run after applyDatabaseTerminalState, since it reads the status back from the journal
// instead of deriving it from the outcome. After a successful stop the row already says "stopped"
// and that is what gets reported; in the reverse order the report would carry the earlier state.
void enqueueTerminalDatabaseObservation(RuntimeJournalDatabase& database,
                                        const RuntimeDatabaseOperationStatusV2& operation,
                                        RuntimeOperationStateV1 terminalState,
                                        RuntimeJournalTime timestamp) {
  const std::optional<std::string> databaseId =
      reportedDatabase(database, operation, terminalState);
  if (!databaseId) return;
  const corvel::RuntimeDatabaseStatusV2 status = requiredDatabaseStatus(database, *databaseId);
  // Each value comes from the status just read, so generation, state and storage describe the same
  // moment. Health is derived from the observed state together with whether the database is
  // managed.
  const RuntimeDatabaseStateObservationV2 observation{
      .databaseId = status.database.databaseId,
      .generation = status.database.generation,
      .observedState = status.observedState,
      .health = reportHealth(corvel::rawValue(status.observedState),
                             status.database.mode == corvel::RuntimeDatabaseModeV2::managed),
      .observedStorageBytes = status.observedStorageBytes,
      .warningCode = databaseReportWarningCode(status.warningCodes),
  };
  (void)enqueueDatabaseStateObservationInternal(database, observation, timestamp);
}

void enqueueTerminalDatabaseAttachmentObservation(RuntimeJournalDatabase& database,
                                                  const RuntimeDatabaseOperationStatusV2& operation,
                                                  RuntimeOperationStateV1 terminalState,
                                                  RuntimeJournalTime timestamp) {
  if (!operation.attachmentId) return;
  const auto reportState = reportedAttachmentState(operation, terminalState);
  if (!reportState) return;
  // The operation supplies the attachment id, while the database id comes from the attachment's
  // own record. If no such record is found there is nothing to describe, and the report is skipped
  // without an error.
  const std::optional<std::string> databaseId =
      databaseAttachmentIdentity(database, *operation.attachmentId);
  if (!databaseId) return;
  const corvel::RuntimeDatabaseAttachmentV2 attachment =
      requiredDatabaseAttachmentSnapshot(database, *operation.attachmentId, *databaseId);
  enqueueDatabaseAttachmentReport(database, attachment, *reportState, timestamp);
}

// Revision and credential generation are taken from the snapshot passed in, so the report is tied
// to that exact version of the attachment. The caller is responsible for passing the snapshot the
// state refers to.
void enqueueDatabaseAttachmentReport(RuntimeJournalDatabase& database,
                                     const corvel::RuntimeDatabaseAttachmentV2& attachment,
                                     RuntimeDatabaseAttachmentReportStateV2 state,
                                     RuntimeJournalTime timestamp) {
  const RuntimeDatabaseAttachmentStateObservationV2 observation{
      .attachmentId = attachment.attachmentId,
      .attachmentRevision = attachment.revision,
      .credentialGeneration = attachment.credentialGeneration,
      .observedState = state,
  };
  (void)enqueueDatabaseAttachmentStateObservationInternal(database, observation, timestamp);
}

// Must be called inside a transaction: it first ends the operation row, then settles the
// resources, then enqueues the reports, and a throw in a later step has to undo the earlier ones.
// It does not test whether the operation was already terminal; finishDatabaseOperation does that
// beforehand. The operation passed in still shows the old state, and only its ids and kind are
// used.
void finishDatabaseOperationInternal(RuntimeJournalDatabase& database,
                                     const RuntimeDatabaseOperationStatusV2& operation,
                                     RuntimeOperationStateV1 state, const std::string& checkpoint,
                                     const std::optional<std::string>& errorCode,
                                     RuntimeJournalTime timestamp) {
  RuntimeJournalStatement update = database.prepare(
      "UPDATE database_operations_v2 SET state = ?, checkpoint = ?, error_code = ?, "
      "updated_at = ?, terminal_at = ? WHERE operation_id = ?");
  update.bindText(1, corvel::rawValue(state));
  update.bindText(2, checkpoint);
  update.bindText(3, errorCode);
  update.bindDate(4, timestamp);
  update.bindDate(5, timestamp);
  update.bindText(6, operation.operationId);
  update.run();
  // The update is keyed by operation id alone, so a count other than 1 means that no such
  // operation is recorded. The check comes before the outcome is applied, because the statements
  // run there change the count.
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::recordNotFound(operation.operationId);
  }
  update.finalize();
  applyDatabaseTerminalState(database, operation, state, timestamp);
  enqueueTerminalDatabaseObservation(database, operation, state, timestamp);
  enqueueTerminalDatabaseAttachmentObservation(database, operation, state, timestamp);
}

// Arguments are checked before any database work. Finishing twice with the same state, checkpoint
// and error code returns the recorded operation both times; a second call that differs in just one
// of them, such as another checkpoint, is refused.
corvel::RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::finishDatabaseOperation(
    const std::string& operationId, RuntimeOperationStateV1 state, const std::string& checkpoint,
    const std::optional<std::string>& errorCode) {
  if (!corvel::isTerminal(state) || !isBoundedIdentifier(operationId) ||
      !isCheckpointName(checkpoint) || (errorCode && errorCode->size() > kErrorCodeMaximumBytes)) {
    throw RuntimeJournalError::boundExceeded("database_terminal_operation");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeDatabaseOperationStatusV2 operation =
        requiredDatabaseOperationStatus(database, operationId);
    if (corvel::isTerminal(operation.state)) {
      // Only an identical replay is accepted, and it writes nothing.
      if (operation.state == state && operation.checkpoint == checkpoint &&
          operation.errorCode == errorCode) {
        return operation;
      }
      throw RuntimeJournalError::invalidTransition(
          "terminal database operation cannot be rewritten");
    }
    // One reading of the clock serves the operation row, the resource rows and the reports, so
    // their times agree exactly.
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      finishDatabaseOperationInternal(database, operation, state, checkpoint, errorCode, now);
    });
    setPrivateDatabasePermissions();
    // The operation is read again because the local copy was loaded before the update and still
    // holds the nonterminal state.
    return requiredDatabaseOperationStatus(database, operationId);
  });
}

// --- activation abort ---

namespace {

/// The checkpoint at which each abortable kind waits for its runtime activation.
std::optional<std::string_view> activationWaitCheckpoint(Kind kind) {
  // A kind without a wait checkpoint yields nullopt, which blockedActivation turns into a refusal.
  // Making another kind abortable therefore starts with an entry here.
  switch (kind) {
    case Kind::attachDatabase:
      return "attachment_prepared";
    case Kind::detachDatabase:
      return "awaiting_runtime_activation";
    case Kind::rotateCredential:
    case Kind::replaceExternalCredential:
      return "credential_generation_prepared";
    default:
      return std::nullopt;
  }
}

// The kind travels with the id because it decides whether the abort may proceed without a previous
// attachment: only a blocked attach may.
struct BlockedActivation {
  std::string operationId;
  Kind kind = Kind::attachDatabase;
};

/// The one blocked activation of the staged attachment; anything else refuses the abort.
BlockedActivation blockedActivation(RuntimeJournalDatabase& database,
                                    const corvel::RuntimeDatabaseAttachmentV2& staged) {
  // Selects every nonterminal operation on the attachment, not just blocked ones, so that other
  // work in progress is noticed. With a blocked credential rotation and a pending detach, both
  // rows come back and the abort is refused as ambiguous.
  RuntimeJournalStatement select = database.prepare(
      std::string("SELECT operation_id, kind, state, checkpoint, error_code FROM "
                  "database_operations_v2 WHERE database_id = ? AND attachment_id = ? AND "
                  "state IN ") +
      std::string(kRuntimeNonterminalStatesSQL) + " ORDER BY created_at, operation_id");
  select.bindText(1, staged.databaseId);
  select.bindText(2, staged.attachmentId);
  if (!select.step()) {
    throw RuntimeJournalError::invalidTransition(
        "database activation abort has no blocked activation");
  }
  // Result columns count from 0 while bound parameters count from 1, so column 1 is the kind and
  // column 4 the error code. A kind text that maps to no enumerator is refused in the same way as
  // an operation that is not blocked.
  const auto kind = corvel::enumFromRaw<Kind>(select.requiredString(1));
  if (!kind || select.requiredString(2) != "blocked" ||
      select.optionalString(4) != std::optional<std::string>("runtime_activation_required")) {
    throw RuntimeJournalError::invalidTransition(
        "database activation abort has no blocked activation");
  }
  const auto waitCheckpoint = activationWaitCheckpoint(*kind);
  if (!waitCheckpoint) {
    throw RuntimeJournalError::invalidTransition(
        "database activation abort target kind is invalid");
  }
  if (select.requiredString(3) != *waitCheckpoint) {
    throw RuntimeJournalError::invalidTransition("database activation abort target is ambiguous");
  }
  // The values are copied out before the next step, because stepping moves the statement off this
  // row.
  BlockedActivation blocked{select.requiredString(0), *kind};
  if (select.step()) {
    throw RuntimeJournalError::invalidTransition("database activation abort target is ambiguous");
  }
  return blocked;
}

// The desired state is 'attached' in both uses; only the observed state tells them apart: "ready"
// when a previous attachment was put back, "failed" when there was none. The staged ids also find
// the restored row, since validation requires both snapshots to share them.
void settleRestoredAttachment(RuntimeJournalDatabase& database,
                              const corvel::RuntimeDatabaseAttachmentV2& staged,
                              std::string_view observedState, RuntimeJournalTime timestamp) {
  RuntimeJournalStatement update = database.prepare(
      "UPDATE database_attachments_v2 SET desired_state = 'attached', observed_state = ?, "
      "updated_at = ? WHERE attachment_id = ? AND database_id = ?");
  update.bindText(1, observedState);
  update.bindDate(2, timestamp);
  update.bindText(3, staged.attachmentId);
  update.bindText(4, staged.databaseId);
  update.run();
  if (changedRows(database) != 1) throw RuntimeJournalError::recordNotFound(staged.attachmentId);
}

// The flag must agree with the presence of the snapshot. A caller that knows of a previous
// attachment but could not supply it is thus refused, instead of being treated as aborting a first
// activation.
void validateActivationAbortArguments(
    const corvel::RuntimeDatabaseMutationRequestV2& request,
    const std::optional<corvel::RuntimeDatabaseAttachmentV2>& previousAttachment,
    bool previousAttachmentExists) {
  request.validate();
  if (request.operation.kind != Kind::revokeStagedAttachment || !request.attachment ||
      !request.operation.abortedOperationId ||
      previousAttachment.has_value() != previousAttachmentExists) {
    throw RuntimeJournalError::invalidTransition(
        "database activation abort contract is incomplete");
  }
  const corvel::RuntimeDatabaseAttachmentV2& staged = *request.attachment;
  // The previous revision must be strictly lower than the staged one, though not necessarily by
  // one: for staged revision 4, revisions 3 and 1 pass and 4 is refused. Without a previous
  // snapshot only staged revision 1 is accepted, as a higher one implies an earlier version that
  // would be lost.
  if (previousAttachment) {
    previousAttachment->validate();
    // Application, access, locator and bindings may differ: they are what the staging changed.
    if (previousAttachment->databaseId != staged.databaseId ||
        previousAttachment->attachmentId != staged.attachmentId ||
        previousAttachment->placementDeviceId != staged.placementDeviceId ||
        previousAttachment->kind != staged.kind || previousAttachment->mode != staged.mode ||
        previousAttachment->revision >= staged.revision) {
      throw RuntimeJournalError::invalidTransition(
          "database activation abort previous snapshot drifted");
    }
  } else if (staged.revision != 1) {
    throw RuntimeJournalError::invalidTransition(
        "database activation abort lost its previous attachment");
  }
}

}  // namespace

// Undoes a staged attachment and records the abort as a new pending operation. Restoring the
// attachment, failing the blocked activation and inserting the new operation share one
// transaction, so no partial abort can remain.
corvel::RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::beginDatabaseActivationAbort(
    const corvel::RuntimeDatabaseMutationRequestV2& request,
    const std::optional<corvel::RuntimeDatabaseAttachmentV2>& previousAttachment,
    bool previousAttachmentExists) {
  validateActivationAbortArguments(request, previousAttachment, previousAttachmentExists);
  const corvel::RuntimeDatabaseOperationRequestV2& operation = request.operation;
  const corvel::RuntimeDatabaseAttachmentV2& staged = *request.attachment;

  RuntimeDatabaseOperationStatusV2 status = onQueue([&](RuntimeJournalDatabase& database) {
    // The replay check comes before all state checks because a completed abort invalidates them:
    // the blocked activation has already failed by then. A repeat with the same key, request hash,
    // database and attachment gets the recorded operation; the same key with other content is a
    // conflict.
    if (auto recorded =
            databaseOperationStatusForIdempotencyKey(database, operation.idempotencyKey)) {
      if (recorded->kind == Kind::revokeStagedAttachment &&
          recorded->requestHash == operation.requestHash &&
          recorded->databaseId == operation.databaseId &&
          recorded->attachmentId == staged.attachmentId) {
        return *recorded;
      }
      throw RuntimeJournalError::idempotencyConflict(operation.idempotencyKey);
    }
    const std::string operationId = newRuntimeJournalId();
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      const corvel::RuntimeDatabaseStatusV2 current =
          requiredDatabaseStatus(database, operation.databaseId);
      if (current.database.generation != operation.expectedGeneration || !request.database) {
        throw RuntimeJournalError::invalidTransition(
            "database activation abort generation changed");
      }
      validateDatabaseResourceSnapshot(*request.database, current.database, operation);
      // The stored attachment must equal the staged snapshot in full. Otherwise restoring the
      // previous one would overwrite a change the requester has not seen.
      if (requiredDatabaseAttachmentSnapshot(database, staged.attachmentId, staged.databaseId) !=
          staged) {
        throw RuntimeJournalError::invalidTransition(
            "database activation abort staged snapshot drifted");
      }
      // Has to come before the insert below: that adds a pending operation for the same database
      // and attachment, which this query would count as a second candidate.
      const BlockedActivation blocked = blockedActivation(database, staged);

      if (!previousAttachment) {
        // With no previous attachment there is nothing to restore, so only a first attach may be
        // abandoned. A blocked detach or credential change presupposes an existing attachment, and
        // marking that "failed" would lose its state.
        if (blocked.kind != Kind::attachDatabase) {
          throw RuntimeJournalError::invalidTransition(
              "database activation abort cannot erase prior state");
        }
        settleRestoredAttachment(database, staged, "failed", now);
      } else {
        // The previous attachment is checked against the database as it is now, before it is
        // written back. The observed state is settled last, as "ready", on the restored row.
        validateDatabaseAttachmentTopology(*previousAttachment, current.database);
        updateDatabaseAttachment(database, *previousAttachment, "attached", now);
        settleRestoredAttachment(database, staged, "ready", now);
      }

      // The row is ended directly and not through finishDatabaseOperationInternal, whose failure
      // handling would set the attachment to "failed" over the state just settled. The condition
      // on 'blocked' and the count of 1 ensure that exactly the operation found above is ended.
      RuntimeJournalStatement fail = database.prepare(
          "UPDATE database_operations_v2 SET state = 'failed', checkpoint = 'activation_aborted', "
          "error_code = 'runtime_activation_aborted', updated_at = ?, terminal_at = ? "
          "WHERE operation_id = ? AND state = 'blocked'");
      fail.bindDate(1, now);
      fail.bindDate(2, now);
      fail.bindText(3, blocked.operationId);
      fail.run();
      if (changedRows(database) != 1) {
        throw RuntimeJournalError::invalidTransition(
            "database activation abort lost its blocked operation");
      }
      fail.finalize();

      RuntimeJournalStatement insert = database.prepare(
          "INSERT INTO database_operations_v2 (operation_id, idempotency_key, request_hash, kind, "
          "database_id, source_database_id, attachment_id, backup_id, target_database_id, "
          "local_connection_id, expected_generation, state, checkpoint, created_at, updated_at) "
          "VALUES (?, ?, ?, 'revoke_staged_attachment', ?, NULL, ?, NULL, NULL, NULL, ?, "
          "'pending', 'intent_recorded', ?, ?)");
      insert.bindText(1, operationId);
      insert.bindText(2, operation.idempotencyKey);
      insert.bindText(3, operation.requestHash);
      insert.bindText(4, operation.databaseId);
      insert.bindText(5, staged.attachmentId);
      // This is the generation read inside the transaction, already shown to equal the request's
      // expected one.
      insert.bindUInt64(6, current.database.generation);
      insert.bindDate(7, now);
      insert.bindDate(8, now);
      insert.run();
    });
    return requiredDatabaseOperationStatus(database, operationId);
  });
  setPrivateDatabasePermissions();
  return status;
}

// --- configuration-only authoring ---

namespace {

// All checks on the active release share this message, so the caller learns that the artifact does
// not qualify but not which condition failed. Being noreturn, it lets the code after each check
// dereference the optionals it tested.
[[noreturn]] void refuseInexactArtifact() {
  throw RuntimeJournalError::invalidTransition(
      "configuration-only authoring requires an exact healthy active artifact");
}

[[noreturn]] void refuseDriftedIdentity() {
  throw RuntimeJournalError::invalidTransition(
      "replacement release identity drifted from the active application");
}

}  // namespace

// Works in three stages: prove that the active release is complete and healthy, check the
// replacement identity and attachments against the journal, then derive the plan from the active
// one. The plan is only returned; nothing here stores it. The request is expected to be validated
// already, as the public method does.
corvel::RuntimePlanAuthoringResultV2 authorDatabaseReconfigurationPlanV2Internal(
    RuntimeJournalDatabase& database,
    const corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& request) {
  const std::string& applicationId = request.activeRuntimeApplicationId;
  const auto application = applicationStateInternal(database, applicationId);
  if (!application || application->state != "managed" || !application->activeReleaseId ||
      application->candidateReleaseId) {
    refuseInexactArtifact();
  }
  // An unfinished operation could still change the active release, so the plan would rest on a
  // base that may be replaced.
  if (hasNonterminalOperation(database, applicationId)) refuseInexactArtifact();
  const auto release = releaseExecutionRecordInternal(database, *application->activeReleaseId);
  if (!release || release->role != RuntimeReleaseRole::active || !release->plan) {
    refuseInexactArtifact();
  }
  const corvel::RuntimePlanV1& active = *release->plan;
  // The order of the terms matters for the digest: it is known to be present before it is compared
  // with the inspected one, so two absent digests cannot pass as a match. The inspection has to
  // cover this very artifact, with a passed status and no violations.
  if (active.identity.runtimeApplicationId != applicationId || !release->artifactReference ||
      !release->ociDigest ||
      release->inspection.status != corvel::RuntimeInspectionStatusV1::passed ||
      !release->inspection.violationCodes.empty() ||
      release->inspection.inspectedArtifactDigest != release->ociDigest ||
      !release->runtimeInstanceId || !release->providerInstanceId || !release->candidateHealthy ||
      !release->gatewayActivated || !release->controlPlaneRecorded) {
    refuseInexactArtifact();
  }
  validateActiveRuntimePlanV2Companion(database, release->releaseId, active);

  const corvel::RuntimePlanIdentityV1& replacement = request.replacementIdentity;
  // The application must stay the same while the release must be new, which means unknown to the
  // journal altogether and not merely different from the active release. Capsule id and control
  // plane app id have to be both present or both absent.
  if (replacement.localRecordId != active.identity.localRecordId ||
      replacement.controlPlaneAppId != active.identity.controlPlaneAppId ||
      replacement.runtimeApplicationId != active.identity.runtimeApplicationId ||
      replacement.releaseId == active.identity.releaseId ||
      releaseIdentity(database, replacement.releaseId) ||
      replacement.controlPlaneCapsuleId.has_value() != replacement.controlPlaneAppId.has_value()) {
    refuseDriftedIdentity();
  }
  // The capsule ids are compared only when both plans have one. A replacement without a capsule,
  // or an active plan without one, skips this check.
  if (replacement.controlPlaneCapsuleId && active.identity.controlPlaneCapsuleId &&
      *replacement.controlPlaneCapsuleId == *active.identity.controlPlaneCapsuleId) {
    throw RuntimeJournalError::invalidTransition(
        "configuration-only authoring requires a fresh capsule identity");
  }

  // Each attachment must equal its recorded snapshot and still be wanted as attached, so a plan
  // cannot be built on an older revision or on one being detached. An empty list passes and gives
  // a plan without attachments.
  for (const auto& attachment : request.databaseAttachments) {
    if (requiredDatabaseAttachmentSnapshot(database, attachment.attachmentId,
                                           attachment.databaseId) != attachment ||
        !databaseAttachmentIsDesiredAttachedV2(database, attachment.attachmentId)) {
      throw RuntimeJournalError::invalidTransition(
          "replacement attachment snapshot is stale or detached");
    }
  }

  // Everything but the identity, the datastore and the runtime secrets stays the active plan's.
  corvel::RuntimePlanV1 base = active;
  // The schema is set explicitly because the copy brings along whatever the active plan carried.
  base.schema = std::string(corvel::RuntimePlanV1::schemaIdentifier);
  base.identity = replacement;
  base.data = corvel::RuntimeDataPlanV1{};
  // The active plan's secrets are combined with the request's references, and the result replaces
  // the copied set in the base plan.
  base.secrets =
      databaseReconfigurationSecretReferencesV2(active.secrets, request.runtimeSecretReferences);
  corvel::RuntimePlanV2 plan{.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
                             .basePlan = std::move(base),
                             .databaseAttachments = request.databaseAttachments};
  // The hash is computed before the plan is moved into the result; afterwards this local would no
  // longer hold the contents to hash.
  std::string planHash = plan.planHash();
  corvel::RuntimePlanAuthoringResultV2 result{
      .plan = std::move(plan), .planHash = std::move(planHash), .compatibilityCodes = {}};
  result.validate();
  return result;
}

corvel::RuntimePlanAuthoringResultV2 RuntimeStateJournal::authorDatabaseReconfigurationPlanV2(
    const corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& request) {
  // Validation happens before the work is queued, so a malformed request is refused without
  // reading the journal. The internal function does not repeat it.
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    return authorDatabaseReconfigurationPlanV2Internal(database, request);
  });
}

}  // namespace tavrin
