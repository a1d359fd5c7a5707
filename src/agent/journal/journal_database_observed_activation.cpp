// The observed activation of a database plan: in one transaction the candidate becomes the
// application's running deployment everywhere the journal keeps it (release roles, application
// row, attachments, state reports, staged database operations), after which the activation can
// no longer fail.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_operation_rows.h"
#include "agent/journal/database_outcome_rows.h"
#include "agent/journal/database_report_rows.h"
#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseOperationKindV2;
using corvel::RuntimeOperationStateV1;

// Marks a blocked operation as waiting for the application's next activation. The select and the
// update that complete such operations both match on it, so operations blocked for another reason
// are left alone.
constexpr std::string_view kRuntimeActivationRequired = "runtime_activation_required";

// Used before the transaction and inside it. Thrown from inside, it leaves the transaction
// callback and the writes made so far are rolled back.
[[noreturn]] void refuse(std::string_view reason) {
  throw RuntimeJournalError::invalidTransition(std::string(reason));
}

// Shifts the application row by one release in a single UPDATE. SQL evaluates the right-hand sides
// against the old row, so with rel-1 active and rel-2 as candidate, previous becomes rel-1, active
// becomes rel-2 and the candidate is cleared. On a first deployment the active columns are NULL,
// and so previous stays NULL.
void promoteCandidate(RuntimeJournalDatabase& database, const std::string& runtimeApplicationId,
                      const std::string& releaseId, RuntimeJournalTime timestamp) {
  RuntimeJournalStatement update = database.prepare(
      "UPDATE applications SET previous_release_id = active_release_id, "
      "previous_generation = active_generation, active_release_id = candidate_release_id, "
      "active_generation = candidate_generation, candidate_release_id = NULL, "
      "candidate_generation = NULL, updated_at = ? "
      "WHERE runtime_application_id = ? AND candidate_release_id = ?");
  update.bindDate(1, timestamp);
  update.bindText(2, runtimeApplicationId);
  update.bindText(3, releaseId);
  update.run();
  // No row changes when the application is missing or its candidate is another release; going on
  // would leave release roles that disagree with the application row.
  if (changedRows(database) != 1) refuse("database-plan activation application CAS failed");
}

// Matches the stored attachment against the exact version the plan carries. If the credential
// moved to generation 2 while the plan holds 1, or the attachment is no longer wanted, no row
// matches and the activation is refused. The observed state is not a condition, so an attachment
// that is already ready passes as well.
void markPlanAttachmentReady(RuntimeJournalDatabase& database,
                             const corvel::RuntimeDatabaseAttachmentV2& attachment,
                             const std::string& runtimeApplicationId,
                             RuntimeJournalTime timestamp) {
  RuntimeJournalStatement update = database.prepare(
      "UPDATE database_attachments_v2 SET observed_state = 'ready', updated_at = ? "
      "WHERE attachment_id = ? AND database_id = ? AND runtime_application_id = ? "
      "AND revision = ? AND credential_generation = ? AND desired_state = 'attached'");
  update.bindDate(1, timestamp);
  update.bindText(2, attachment.attachmentId);
  update.bindText(3, attachment.databaseId);
  update.bindText(4, runtimeApplicationId);
  update.bindUInt64(5, attachment.revision);
  update.bindUInt64(6, attachment.credentialGeneration);
  update.run();
  if (changedRows(database) != 1) refuse("database attachment activation CAS failed");
}

// Queues a report for a database the plan uses, without changing the database row. A database that
// is not ready refuses the activation, which is why the report can state ready and healthy as
// constants; generation, storage and warning come from the stored status.
void reportReadyDatabase(RuntimeJournalDatabase& database, const std::string& databaseId,
                         RuntimeJournalTime timestamp) {
  const auto status = requiredDatabaseStatus(database, databaseId);
  if (status.observedState != corvel::RuntimeDatabaseObservedStateV2::ready) {
    refuse("active attachment database is not ready");
  }
  enqueueDatabaseStateObservationInternal(
      database,
      {.databaseId = databaseId,
       .generation = status.database.generation,
       .observedState = corvel::RuntimeDatabaseObservedStateV2::ready,
       .health = RuntimeDatabaseReportHealthV2::healthy,
       .observedStorageBytes = status.observedStorageBytes,
       .warningCode = databaseReportWarningCode(status.warningCodes)},
      timestamp);
}

/// Settles the attachments of the application that the plan dropped (desired "detached" but not
/// yet observed so) and returns their ids.
std::set<std::string> detachDroppedAttachments(RuntimeJournalDatabase& database,
                                               const std::string& runtimeApplicationId,
                                               RuntimeJournalTime timestamp) {
  // The ids are collected and the select is closed before any update, because the updates change
  // observed_state, the very column the select filters on.
  std::vector<std::string> dropped;
  {
    RuntimeJournalStatement select = database.prepare(
        "SELECT attachment_id FROM database_attachments_v2 WHERE runtime_application_id = ? "
        "AND desired_state = 'detached' AND observed_state != 'detached'");
    select.bindText(1, runtimeApplicationId);
    while (select.step()) dropped.push_back(select.requiredString(0));
  }
  for (const auto& attachmentId : dropped) {
    // Checks the desired state again in the write, so an attachment is settled only while it is
    // still meant to be detached.
    RuntimeJournalStatement update = database.prepare(
        "UPDATE database_attachments_v2 SET observed_state = 'detached', updated_at = ? "
        "WHERE attachment_id = ? AND runtime_application_id = ? AND desired_state = 'detached'");
    update.bindDate(1, timestamp);
    update.bindText(2, attachmentId);
    update.bindText(3, runtimeApplicationId);
    update.run();
    if (changedRows(database) != 1) refuse("database attachment detach CAS failed");
    update.finalize();
    // The select returned only attachment ids, but the snapshot needs the database id as well. The
    // row was updated just above, so a missing identity means a damaged journal and not a lost
    // race.
    const auto databaseId = databaseAttachmentIdentity(database, attachmentId);
    if (!databaseId) {
      throw RuntimeJournalError::corruptDatabase("detached attachment lost its database identity");
    }
    const auto snapshot = requiredDatabaseAttachmentSnapshot(database, attachmentId, *databaseId);
    enqueueDatabaseAttachmentReport(database, snapshot,
                                    RuntimeDatabaseAttachmentReportStateV2::detached, timestamp);
  }
  return {dropped.begin(), dropped.end()};
}

/// Completes the database operations that were blocked until this activation: attach and
/// credential changes of the plan's attachments, detaches of the attachments it dropped.
void finalizeAcknowledgedDatabaseOperationsV2(RuntimeJournalDatabase& database,
                                              const std::string& runtimeApplicationId,
                                              const std::set<std::string>& activeAttachmentIds,
                                              const std::set<std::string>& detachedAttachmentIds,
                                              RuntimeJournalTime timestamp) {
  // Collected before updating for the same reason as the dropped attachments: completing an
  // operation takes it out of the "blocked" state that the select filters on. They are completed
  // oldest first, with the operation id breaking ties.
  std::vector<std::string> acknowledged;
  {
    RuntimeJournalStatement select = database.prepare(
        "SELECT o.operation_id, o.kind, o.attachment_id FROM database_operations_v2 o "
        "JOIN database_attachments_v2 a ON a.attachment_id = o.attachment_id "
        "WHERE a.runtime_application_id = ? AND o.state = 'blocked' AND o.error_code = ? "
        "AND o.kind IN ('attach_database', 'detach_database', 'rotate_credential', "
        "'replace_external_credential') "
        "ORDER BY o.created_at, o.operation_id");
    select.bindText(1, runtimeApplicationId);
    select.bindText(2, kRuntimeActivationRequired);
    while (select.step()) {
      const auto kind =
          corvel::enumFromRaw<RuntimeDatabaseOperationKindV2>(select.requiredString(1));
      const auto attachmentId = select.optionalString(2);
      // The join and the list of kinds should already rule out both cases, so a row that gets here
      // is treated as corruption and not skipped.
      if (!kind || !attachmentId) {
        throw RuntimeJournalError::corruptDatabase(
            "staged database activation operation is invalid");
      }
      // An operation is completed only if this activation did what it waited for. A detach needs
      // its attachment among those just detached and absent from the plan; the other kinds need it
      // in the plan. With an empty plan that drops att-1, a detach of att-1 completes while an
      // attach of att-2 stays blocked.
      const bool keep = *kind == RuntimeDatabaseOperationKindV2::detachDatabase
                            ? detachedAttachmentIds.contains(*attachmentId) &&
                                  !activeAttachmentIds.contains(*attachmentId)
                            : activeAttachmentIds.contains(*attachmentId);
      if (keep) acknowledged.push_back(select.requiredString(0));
    }
  }
  for (const auto& operationId : acknowledged) {
    // Read before the update, so this copy still says "blocked"; the helpers below are therefore
    // given the succeeded state as a separate argument.
    const auto operation = requiredDatabaseOperationStatus(database, operationId);
    RuntimeJournalStatement update = database.prepare(
        "UPDATE database_operations_v2 SET state = 'succeeded', "
        "checkpoint = 'runtime_activation_acknowledged', error_code = NULL, updated_at = ?, "
        "terminal_at = ? WHERE operation_id = ? AND state = 'blocked' AND error_code = ?");
    update.bindDate(1, timestamp);
    update.bindDate(2, timestamp);
    update.bindText(3, operationId);
    update.bindText(4, kRuntimeActivationRequired);
    update.run();
    if (changedRows(database) != 1) refuse("staged database operation acknowledgement CAS failed");
    update.finalize();
    // The shared success outcome: the attachment already is where this activation put it, so
    // this only keeps one definition of what a succeeded operation leaves behind.
    applyDatabaseTerminalState(database, operation, RuntimeOperationStateV1::succeeded, timestamp);
    // Queued in the same transaction as the outcome, so a report cannot survive an activation that
    // was rolled back.
    enqueueTerminalDatabaseObservation(database, operation, RuntimeOperationStateV1::succeeded,
                                       timestamp);
    enqueueTerminalDatabaseAttachmentObservation(database, operation,
                                                 RuntimeOperationStateV1::succeeded, timestamp);
  }
}

}  // namespace

// Judges the stored record first and opens the transaction only when the step is due. A refusal
// inside the transaction leaves the activation at "route_activated", so the same call can be made
// again once the cause is gone.
RuntimeDatabasePlanActivationRecordV2 RuntimeStateJournal::recordDatabasePlanObservedActivationV2(
    const std::string& operationId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeDatabasePlanActivationRecordV2 record =
        requiredDatabasePlanActivationV2(database, operationId);
    // Must come before the checkpoint test: a completed step has moved the checkpoint to
    // "observed_persisted", and a repeated call would otherwise be refused instead of getting its
    // stored answer.
    if (record.observedPersisted) return record;
    if (record.checkpoint != "route_activated" || corvel::isTerminal(record.state)) {
      refuse("database-plan activation checkpoint is not current");
    }
    // Only the presence of the earlier steps' results is required here; their contents are not
    // compared.
    if (!record.artifact || !record.prepared || !record.candidate || !record.route) {
      refuse("database-plan activation evidence is incomplete");
    }

    // Taken once, so that the rows and reports written by this activation carry the same time.
    const RuntimeJournalTime timestamp = now_();
    // These refer into record, which is modified at the end of the transaction. That is sound
    // because the fields changed there lie outside record.context.
    const auto& plan = record.context.plan;
    const std::string& applicationId = plan.basePlan.identity.runtimeApplicationId;
    const std::string& releaseId = plan.basePlan.identity.releaseId;

    database.transaction([&] {
      const auto application = applicationStateInternal(database, applicationId);
      // The generation is compared here and nowhere later, since promoteCandidate matches on the
      // release id alone. The same release staged again under another generation is refused at
      // this point.
      if (!application || application->candidateReleaseId != releaseId ||
          application->candidateGeneration != record.context.generation) {
        refuse("database-plan activation lost its candidate");
      }
      // Roles move from the oldest release to the newest, so no two of these releases hold the
      // same role in between: rel-0 retires, rel-1 becomes previous, then rel-2 becomes active.
      // The ids come from the state read before the promotion, and on a first deployment both
      // optional steps are skipped.
      if (application->previousReleaseId) {
        updateReleaseRole(database, *application->previousReleaseId, RuntimeReleaseRole::retired,
                          timestamp);
      }
      if (application->activeReleaseId) {
        updateReleaseRole(database, *application->activeReleaseId, RuntimeReleaseRole::previous,
                          timestamp);
      }
      updateReleaseRole(database, releaseId, RuntimeReleaseRole::active, timestamp);
      promoteCandidate(database, applicationId, releaseId, timestamp);

      std::set<std::string> activeAttachmentIds;
      // A set, so that a database shared by several attachments of the plan is reported once.
      std::set<std::string> databaseIds;
      for (const auto& attachment : plan.databaseAttachments) {
        markPlanAttachmentReady(database, attachment, applicationId, timestamp);
        enqueueDatabaseAttachmentReport(
            database, attachment, RuntimeDatabaseAttachmentReportStateV2::attached, timestamp);
        activeAttachmentIds.insert(attachment.attachmentId);
        databaseIds.insert(attachment.databaseId);
      }
      for (const auto& databaseId : databaseIds) {
        reportReadyDatabase(database, databaseId, timestamp);
      }
      const auto detachedAttachmentIds =
          detachDroppedAttachments(database, applicationId, timestamp);
      // Runs after both attachment steps because it decides by their two id sets which waiting
      // operations are now fulfilled.
      finalizeAcknowledgedDatabaseOperationsV2(database, applicationId, activeAttachmentIds,
                                               detachedAttachmentIds, timestamp);

      // The hash ties the write to the plan that was activated; a release row with the same id but
      // another plan is a conflict and undoes the transaction.
      RuntimeJournalStatement recorded = database.prepare(
          "UPDATE releases SET control_plane_recorded = 1, updated_at = ? "
          "WHERE release_id = ? AND runtime_plan_v2_hash = ?");
      recorded.bindDate(1, timestamp);
      recorded.bindText(2, releaseId);
      recorded.bindText(3, record.context.planHash);
      recorded.run();
      if (changedRows(database) != 1) throw RuntimeJournalError::planConflict(releaseId);
      recorded.finalize();

      // The record is changed last and returned only after the transaction succeeds, so a caller
      // never sees it marked as persisted when the writes were rolled back. The state stays
      // running because the activation has steps after this one.
      record.observedPersisted = true;
      record.state = RuntimeOperationStateV1::running;
      record.checkpoint = "observed_persisted";
      persistDatabasePlanActivationV2(database, record, std::nullopt, timestamp);
    });
    setPrivateDatabasePermissions();
    return record;
  });
}

}  // namespace tavrin
