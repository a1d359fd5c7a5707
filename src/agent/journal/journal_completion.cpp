// The end of every operation and the rollback family: finishOperation moves an operation to its
// terminal state once and applies its kind's result in the same transaction; beginRollback
// records the intent to return an application to its exact previous release.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "shared/foundation/json.h"

namespace tavrin {

namespace {

using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;
using corvel::RuntimeOperationStatusV1;

// The limit is inclusive and counts bytes, not characters: a code of 128 bytes passes and one of
// 129 is refused.
constexpr std::size_t kErrorCodeMaximumBytes = 128;

// Steps of a successful rollback's completion, inside finishOperation's transaction.
void activateRollback(RuntimeJournalDatabase& database, const RuntimeOperationStatusV1& operation,
                      RuntimeJournalTime timestamp) {
  // One error covers every way the switch can be refused: no target or generation on the
  // operation, no application row, a target that is already active, or a pointer update that
  // matched no row.
  auto alreadyActive = [] {
    return RuntimeJournalError::invalidTransition("rollback target is already active");
  };
  if (!operation.releaseId || !operation.generation) throw alreadyActive();
  const std::string& target = *operation.releaseId;
  auto application = applicationStateInternal(database, operation.runtimeApplicationId);
  // An empty activeReleaseId compares unequal to the target and passes, which is why the demotion
  // below has its own check for a value.
  if (!application || application->activeReleaseId == target) throw alreadyActive();

  // A rollback begun by beginRollback targets the previous release itself, so this branch is
  // normally skipped. It acts only when the previous pointer names some third release.
  if (application->previousReleaseId && *application->previousReleaseId != target) {
    updateReleaseRole(database, *application->previousReleaseId, RuntimeReleaseRole::retired,
                      timestamp);
  }
  if (application->activeReleaseId) {
    updateReleaseRole(database, *application->activeReleaseId, RuntimeReleaseRole::previous,
                      timestamp);
    // Only live publications follow the new active release; parked ones stay where they were.
    RuntimeJournalStatement move = database.prepare(
        "UPDATE publications SET release_id = ?, updated_at = ? WHERE runtime_application_id = ? "
        "AND release_id = ? AND desired_state = 'linked' AND applied_state = 'linked'");
    // The first binding is the new owner and the fourth the outgoing one: rolling rel-3 back to
    // rel-2 binds rel-2 here and rel-3 last. No row count is checked, as an application may have
    // no live publication.
    move.bindText(1, target);
    move.bindDate(2, timestamp);
    move.bindText(3, operation.runtimeApplicationId);
    move.bindText(4, *application->activeReleaseId);
    move.run();
  }
  updateReleaseRole(database, target, RuntimeReleaseRole::active, timestamp);

  // SQL evaluates every right-hand side against the row as it was before the update, so the
  // previous columns receive the outgoing active pair. With rel-3 at generation 7 active and rel-2
  // at 8 as target, the row ends as active rel-2/8 and previous rel-3/7. The generation in the
  // target's own release row is left alone.
  RuntimeJournalStatement pointers = database.prepare(
      "UPDATE applications SET previous_release_id = active_release_id, "
      "previous_generation = active_generation, active_release_id = ?, active_generation = ?, "
      "candidate_release_id = NULL, candidate_generation = NULL, updated_at = ? "
      "WHERE runtime_application_id = ?");
  pointers.bindText(1, target);
  pointers.bindUInt64(2, operation.generation);
  pointers.bindDate(3, timestamp);
  pointers.bindText(4, operation.runtimeApplicationId);
  pointers.run();
  // The count belongs to the latest write, so it must be read before another statement runs.
  // Throwing here also undoes the role and publication changes made above.
  if (changedRows(database) != 1) throw alreadyActive();
}

// The operation passed in was read before the terminal update, so its own state field is still the
// old one; the new state must come from the separate parameter. Anything thrown here aborts the
// enclosing transaction, including the terminal write already made.
void applyKindResult(RuntimeJournalDatabase& database, const RuntimeOperationStatusV1& operation,
                     RuntimeOperationStateV1 state, RuntimeJournalTime timestamp) {
  const bool succeeded = state == RuntimeOperationStateV1::succeeded;
  switch (operation.kind) {
    // Deployments and backups receive the state itself because their handlers run for every
    // terminal outcome; a failed deployment, for example, marks its release failed. Rollbacks and
    // publications act on success alone.
    case RuntimeOperationKindV1::deployment:
      finishDeployment(database, operation, state, timestamp);
      return;
    case RuntimeOperationKindV1::rollback:
      if (succeeded) activateRollback(database, operation, timestamp);
      return;
    case RuntimeOperationKindV1::linkPublication:
      if (succeeded) applyPublication(database, operation.operationId, "linked", timestamp);
      return;
    case RuntimeOperationKindV1::unlinkPublication:
      if (succeeded) applyPublication(database, operation.operationId, "unlinked", timestamp);
      return;
    case RuntimeOperationKindV1::createBackup:
    case RuntimeOperationKindV1::restoreBackup:
      applyBackupResult(database, operation, state, timestamp);
      return;
  }
}

}  // namespace

// Moves through four stages: argument checks, a lookup that either answers a replay or refuses a
// rewrite, one transaction for all writes, and a fresh read for the return value. An unknown id
// throws recordNotFound.
RuntimeOperationStatusV1 RuntimeStateJournal::finishOperation(
    const std::string& operationId, RuntimeOperationStateV1 state, const std::string& checkpoint,
    const std::optional<std::string>& errorCode) {
  // These checks run before anything is queued, so a malformed call never reaches the database. An
  // empty error code is allowed, since only its upper size is bounded.
  if (!corvel::isTerminal(state) || !isBoundedIdentifier(operationId) ||
      !isCheckpointName(checkpoint) || (errorCode && errorCode->size() > kErrorCodeMaximumBytes)) {
    throw RuntimeJournalError::boundExceeded("terminal_operation");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeOperationStatusV1 operation = requiredOperationStatus(database, operationId);
    if (corvel::isTerminal(operation.state)) {
      // Only an identical replay of the completion is accepted, and it writes nothing.
      if (operation.state == state && operation.checkpoint == checkpoint &&
          operation.errorCode == errorCode) {
        // All three values must match, and an absent error code differs from an empty one. The
        // stored row is returned, so the first completion's timestamps stand.
        return operation;
      }
      throw RuntimeJournalError::invalidTransition("terminal operation cannot be rewritten");
    }
    database.transaction([&] {
      // One clock reading serves the operation, its kind's rows and the event, so their timestamps
      // agree.
      const RuntimeJournalTime time = now_();
      RuntimeJournalStatement update = database.prepare(
          "UPDATE operations SET state = ?, checkpoint = ?, error_code = ?, updated_at = ?, "
          "terminal_at = ? WHERE operation_id = ?");
      update.bindText(1, corvel::rawValue(state));
      update.bindText(2, checkpoint);
      update.bindText(3, errorCode);
      update.bindDate(4, time);
      update.bindDate(5, time);
      update.bindText(6, operationId);
      update.run();
      if (changedRows(database) != 1) throw RuntimeJournalError::recordNotFound(operationId);
      // Releases the statement before the kind's own statements run; otherwise it would stay
      // prepared until the end of this lambda.
      update.finalize();

      applyKindResult(database, operation, state, time);
      appendEventInternal(
          database, operationId, operation.runtimeApplicationId, "operation_finished",
          smallJSON({{"checkpoint", checkpoint}, {"state", std::string(corvel::rawValue(state))}}),
          time);
    });
    setPrivateDatabasePermissions();
    // Read again because the copy fetched earlier still holds the non-terminal state and no
    // terminal time.
    return requiredOperationStatus(database, operationId);
  });
}

// Only an operation and an event are written here; roles, pointers and publications stay as they
// are until finishOperation succeeds.
RuntimeOperationStatusV1 RuntimeStateJournal::beginRollback(
    const corvel::RuntimeRollbackApplicationRequestV1& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    // The key is looked up before any state check. A finished rollback has already swapped the
    // pointers, so a repeated request would otherwise be judged against the new state and could be
    // refused.
    if (auto existing = operationStatusForIdempotencyKey(database, request.idempotencyKey)) {
      if (existing->kind == RuntimeOperationKindV1::rollback &&
          existing->requestHash == request.requestHash) {
        return *existing;
      }
      throw RuntimeJournalError::idempotencyConflict(request.idempotencyKey);
    }

    const std::string& applicationId = request.runtimeApplicationId;
    auto application = applicationStateInternal(database, applicationId);
    // A known application with nothing active is reported the same way as an unknown one.
    if (!application || !application->activeReleaseId || !application->activeGeneration) {
      throw RuntimeJournalError::recordNotFound(applicationId);
    }
    // The store keeps signed 64-bit integers, so the last generation it can hold is INT64_MAX.
    if (*application->activeGeneration >=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // The new operation takes the active generation plus one. At 9223372036854775806 that still
      // fits; at 9223372036854775807 it does not.
      throw RuntimeJournalError::invalidTransition(
          "application activation generation is exhausted");
    }
    // An open operation could still move the pointers that the target and generation are taken
    // from.
    if (hasNonterminalOperation(database, applicationId)) {
      throw RuntimeJournalError::invalidTransition(
          "application already has a nonterminal operation");
    }

    auto noPrevious = [] {
      return RuntimeJournalError::invalidTransition("no exact previous release is available");
    };
    if (!application->previousReleaseId) throw noPrevious();
    const std::string target = *application->previousReleaseId;
    // A named target can only confirm the recorded previous release; it cannot select an older
    // one.
    if (request.targetReleaseId && *request.targetReleaseId != target) throw noPrevious();
    auto targetIdentity = releaseIdentity(database, target);
    if (!targetIdentity || targetIdentity->runtimeApplicationId != applicationId) {
      throw noPrevious();
    }

    // Database attachments carry credential generations: a rollback may not cross a change.
    const auto activeAttachments = databaseAttachmentsV2(database, *application->activeReleaseId);
    const auto targetAttachments = databaseAttachmentsV2(database, target);
    // A target without a V2 plan also differs from an active release that has attachments, so that
    // rollback is refused as well.
    if (activeAttachments != targetAttachments) {
      throw RuntimeJournalError::invalidTransition(
          "rollback database attachments or credential generations differ");
    }

    const std::string operationId = newRuntimeJournalId();
    const RuntimeJournalTime time = now_();
    database.transaction([&] {
      // The generation counts activations and does not reuse the target's own: with generation 7
      // active and a target deployed as 2, the rollback gets 8. The plan hash, by contrast, is the
      // target's.
      insertOperation(database,
                      {.operationId = operationId,
                       .idempotencyKey = request.idempotencyKey,
                       .kind = RuntimeOperationKindV1::rollback,
                       .state = RuntimeOperationStateV1::pending,
                       .checkpoint = "intent_recorded",
                       .runtimeApplicationId = applicationId,
                       .releaseId = target,
                       .generation = *application->activeGeneration + 1,
                       .planHash = targetIdentity->planHash,
                       .requestHash = request.requestHash},
                      time);
      appendEventInternal(database, operationId, applicationId, "rollback_began",
                          smallJSON({{"target_release_id", target}}), time);
    });
    setPrivateDatabasePermissions();
    return requiredOperationStatus(database, operationId);
  });
}

}  // namespace tavrin
