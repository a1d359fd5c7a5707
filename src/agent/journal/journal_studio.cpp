// Studio sessions on one database generation and the long-running operations inside them.
// A session's expiry is normalised before every read or change of it, in its own statement that
// stays committed whatever the call does next, so a lapsed session or write unlock never looks
// usable.
#include <algorithm>
#include <chrono>

#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"

namespace tavrin {

namespace {

using corvel::StudioConnectionStateV1;
using corvel::StudioOperationStateV1;
using corvel::StudioSessionAccessV1;
using corvel::StudioSessionDescriptorV1;

// Fixed text for the bound errors, so a rejected identifier is not echoed back in them.
constexpr std::string_view kSessionLabel = "studio_session_id";
constexpr std::string_view kOperationLabel = "studio_operation";

// Turns a count of seconds held as a double into the journal clock's own tick. The cast truncates
// toward zero, so any fraction finer than one tick is dropped.
RuntimeJournalTime::duration lifetime(double seconds) {
  return std::chrono::duration_cast<RuntimeJournalTime::duration>(
      std::chrono::duration<double>(seconds));
}

// The idle window restarts on activity, while the hard window is set once in beginStudioSession
// and no later statement here moves it.
const auto kIdleLifetime = lifetime(corvel::RuntimeDatabaseStudioV1::sessionIdleLifetime);
const auto kHardLifetime = lifetime(corvel::RuntimeDatabaseStudioV1::sessionHardLifetime);
const auto kWriteUnlockLifetime = lifetime(corvel::RuntimeDatabaseStudioV1::writeUnlockLifetime);

// Runs before the work is queued, so a malformed id is refused without touching the database or
// its clock reading.
void requireSessionId(const std::string& sessionId) {
  if (!isBoundedIdentifier(sessionId)) {
    throw RuntimeJournalError::boundExceeded(std::string(kSessionLabel));
  }
}

// The arguments of an operation call share one label, so the error does not tell the caller which
// of them was rejected.
void requireOperationArgument(bool valid) {
  if (!valid) throw RuntimeJournalError::boundExceeded(std::string(kOperationLabel));
}

template <class E>
std::string_view raw(E value) {
  return corvel::rawValue(value);
}

// A row whose enumerations do not decode is reported as missing, so callers never act on it.
StudioSessionDescriptorV1 requiredStudioSession(RuntimeJournalDatabase& database,
                                                const std::string& sessionId) {
  // Reads the row exactly as stored and applies no expiry, so callers that care about lapsed
  // sessions normalise first. Columns are read by position from 0: opened_at is the tenth name in
  // the list and therefore index 9. Inserting a column in the middle shifts each later index used
  // below.
  RuntimeJournalStatement query = database.prepare(
      "SELECT database_id, database_generation, credential_generation, kind, mode, state, "
      "access, supports_schema_changes, supports_import, opened_at, last_activity_at, "
      "idle_expires_at, hard_expires_at, write_unlocked_until FROM database_studio_sessions_v1 "
      "WHERE session_id = ?");
  query.bindText(1, sessionId);
  if (!query.step()) throw RuntimeJournalError::recordNotFound(sessionId);
  const auto kind = corvel::enumFromRaw<corvel::RuntimeDatabaseKindV2>(query.requiredString(3));
  const auto mode = corvel::enumFromRaw<corvel::RuntimeDatabaseModeV2>(query.requiredString(4));
  const auto state = corvel::enumFromRaw<StudioConnectionStateV1>(query.requiredString(5));
  const auto access = corvel::enumFromRaw<StudioSessionAccessV1>(query.requiredString(6));
  if (!kind || !mode || !state || !access) throw RuntimeJournalError::recordNotFound(sessionId);
  return StudioSessionDescriptorV1{
      .sessionId = sessionId,
      .databaseId = query.requiredString(0),
      .databaseGeneration = unsignedColumn(query, 1),
      .credentialGeneration = optionalUnsignedColumn(query, 2),
      .kind = *kind,
      .mode = *mode,
      .connectionState = *state,
      .access = *access,
      .openedAt = dateColumn(query, 9),
      .lastActivityAt = dateColumn(query, 10),
      .idleExpiresAt = dateColumn(query, 11),
      .hardExpiresAt = dateColumn(query, 12),
      .writeUnlockedUntil = optionalDateColumn(query, 13),
      .supportsSchemaChanges = query.int64Column(7) == 1,
      .supportsImport = query.int64Column(8) == 1,
  };
}

// An UPDATE fenced on the state it expects changes no row when the state moved under it.
void requireOneChangedRow(RuntimeJournalDatabase& database, std::string_view refusal) {
  // Relies on the row count left by the latest write, so it has to follow run() directly. Callers
  // invoke it inside the transaction body, which makes the throw leave that body before it
  // completes.
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::invalidTransition(std::string(refusal));
  }
}

// The session, refused with `refusal` unless it is ready and short of its hard expiry.
StudioSessionDescriptorV1 readyStudioSession(RuntimeJournalDatabase& database,
                                             const std::string& sessionId, RuntimeJournalTime now,
                                             std::string_view refusal) {
  StudioSessionDescriptorV1 session = requiredStudioSession(database, sessionId);
  // The idle expiry needs no test here, because mutateStudioSession has just normalised with the
  // same `now` and a session past it is already closed. Sessions still opening or recovering are
  // refused too. Having now < hardExpiresAt also guarantees that the callers' std::min against the
  // hard expiry gives a time later than now.
  if (session.connectionState != StudioConnectionStateV1::ready || now >= session.hardExpiresAt) {
    throw RuntimeJournalError::invalidTransition(std::string(refusal));
  }
  return session;
}

// At most one UPDATE, outside any transaction. True when it changed the row.
bool normalizeStudioSessionExpiry(RuntimeJournalDatabase& database, const std::string& sessionId,
                                  RuntimeJournalTime now) {
  // Throws recordNotFound for an unknown id, so callers that normalise first get their existence
  // check from this line.
  const StudioSessionDescriptorV1 session = requiredStudioSession(database, sessionId);
  // A closed session is left alone, which preserves the closed_at already stored.
  if (session.connectionState == StudioConnectionStateV1::closed) return false;
  // Both limits are inclusive: a session whose idle expiry is 12:00:00 is closed by a call at
  // exactly 12:00:00. Sessions that are opening or recovering lapse as well, since closed is the
  // one state excluded above.
  if (now >= session.idleExpiresAt || now >= session.hardExpiresAt) {
    RuntimeJournalStatement close = database.prepare(
        "UPDATE database_studio_sessions_v1 SET state = 'closed', access = 'read_only', "
        "write_unlocked_until = NULL, closed_at = ?, last_activity_at = ? "
        "WHERE session_id = ? AND state <> 'closed'");
    // The close is stamped with the time it was noticed, not the time the limit passed. A session
    // that expired at 12:00 and is first touched at 12:07 gets closed_at 12:07.
    close.bindDate(1, now);
    close.bindDate(2, now);
    close.bindText(3, sessionId);
    close.run();
    return changedRows(database) > 0;
  }
  // Reached when the session itself is still live, so losing the write unlock costs it write
  // access and nothing else. State, activity time and both expiries stay as they were.
  if (session.writeUnlockedUntil && now >= *session.writeUnlockedUntil) {
    RuntimeJournalStatement relock = database.prepare(
        "UPDATE database_studio_sessions_v1 SET access = 'read_only', write_unlocked_until = NULL "
        "WHERE session_id = ? AND state = 'ready'");
    relock.bindText(1, sessionId);
    relock.run();
    return changedRows(database) > 0;
  }
  return false;
}

// Loads one operation by id without looking at its session. An unknown id and a state or kind that
// does not decode both end in recordNotFound. The columns are read by position from 0 in the order
// of the SELECT.
RuntimeStudioOperationJournalRecordV1 requiredStudioOperation(RuntimeJournalDatabase& database,
                                                              const std::string& operationId) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT session_id, state, started_at, finished_at, error_category, kind, idempotency_key, "
      "request_hash, cancellation_requested, safe_result_count "
      "FROM database_studio_operations_v1 WHERE operation_id = ?");
  query.bindText(1, operationId);
  if (!query.step()) throw RuntimeJournalError::recordNotFound(operationId);
  const auto state = corvel::enumFromRaw<StudioOperationStateV1>(query.requiredString(1));
  const auto kind = corvel::enumFromRaw<RuntimeStudioOperationKindV1>(query.requiredString(5));
  if (!state || !kind) throw RuntimeJournalError::recordNotFound(operationId);
  std::optional<corvel::StudioErrorCodeV1> errorCode;
  // An error category that does not decode leaves errorCode empty instead of failing the whole
  // read, unlike state and kind, without which the record could not be acted on.
  if (auto category = query.optionalString(4)) {
    errorCode = corvel::enumFromRaw<corvel::StudioErrorCodeV1>(*category);
  }
  // The query selects no message text, so safeMessage is left empty. A negative stored count is
  // clamped: -3 reads back as 0, which matches the rule transitionStudioOperation puts on its
  // input.
  return RuntimeStudioOperationJournalRecordV1{
      .descriptor =
          corvel::StudioOperationDescriptorV1{
              .operationId = operationId,
              .sessionId = query.requiredString(0),
              .state = *state,
              .startedAt = optionalDateColumn(query, 2),
              .finishedAt = optionalDateColumn(query, 3),
              .errorCode = errorCode,
              .safeMessage = std::nullopt,
          },
      .kind = *kind,
      .idempotencyKey = query.optionalString(6),
      .requestHash = query.requiredString(7),
      .cancellationRequested = query.int64Column(8) == 1,
      .safeResultCount = std::max<std::int64_t>(query.int64Column(9), 0),
  };
}

// The search is by key alone and not limited to a session, so a key used under another session is
// found as well. beginStudioOperation depends on that to report the clash.
std::optional<RuntimeStudioOperationJournalRecordV1> studioOperationByIdempotencyKey(
    RuntimeJournalDatabase& database, const std::string& idempotencyKey) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT operation_id FROM database_studio_operations_v1 WHERE idempotency_key = ?");
  query.bindText(1, idempotencyKey);
  if (!query.step()) return std::nullopt;
  const std::string operationId = query.requiredString(0);
  // The id has been copied out by now, so the lookup can be finished before
  // requiredStudioOperation prepares its own query.
  query.finalize();
  return requiredStudioOperation(database, operationId);
}

// Normalises, runs `mutation(database, now)` in one immediate transaction, re-applies the file
// permissions and reads the session back. A normalisation that changed the row stays committed
// (with its permissions re-applied) even when the mutation then refuses.
template <class Mutation>
StudioSessionDescriptorV1 mutateStudioSession(RuntimeStateJournal& journal,
                                              const std::string& sessionId, Mutation&& mutation) {
  return journal.onQueue([&](RuntimeJournalDatabase& database) {
    // One clock reading serves both the normalisation and the mutation. With two readings a
    // session could pass the first check and expire before the second.
    const RuntimeJournalTime now = journal.now();
    // This has to stay ahead of the transaction. If a renewal arrives after the idle expiry, the
    // close is written here, the mutation then refuses because the state is no longer ready, and
    // the closed row survives that refusal.
    if (normalizeStudioSessionExpiry(database, sessionId, now)) {
      journal.setPrivateDatabasePermissions();
    }
    database.transaction([&] { mutation(database, now); });
    journal.setPrivateDatabasePermissions();
    // Reading the row back returns what was stored, including columns the mutation did not set,
    // such as an unlock end left untouched by a renewal.
    return requiredStudioSession(database, sessionId);
  });
}

}  // namespace

StudioSessionDescriptorV1 RuntimeStateJournal::beginStudioSession(
    const corvel::StudioSessionRequestV1& request, const std::string& sessionId) {
  request.validate();
  requireSessionId(sessionId);
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    // The descriptor is built once, supplies most of the bound values and is returned as is, with
    // no read back. Its opening state, read-only access and two false capability flags must
    // therefore agree with the literals in the INSERT below.
    StudioSessionDescriptorV1 session{
        .sessionId = sessionId,
        .databaseId = request.databaseId,
        .databaseGeneration = request.expectedGeneration,
        .credentialGeneration = request.credentialGeneration,
        .kind = request.kind,
        .mode = request.mode,
        .connectionState = StudioConnectionStateV1::opening,
        .access = StudioSessionAccessV1::readOnly,
        .openedAt = now,
        .lastActivityAt = now,
        .idleExpiresAt = now + kIdleLifetime,
        .hardExpiresAt = now + kHardLifetime,
        .writeUnlockedUntil = std::nullopt,
        .supportsSchemaChanges = false,
        .supportsImport = false,
    };
    // The status check and the insert share one transaction, so the session is recorded against
    // the same database status that was checked.
    database.transaction([&] {
      const corvel::RuntimeDatabaseStatusV2 status =
          requiredDatabaseStatus(database, request.databaseId);
      // The caller states which generation, kind and mode it expects, and each must match the
      // current record. If the request expects generation 4 and the database has moved on to 5, no
      // session is created, even when the database is ready.
      if (status.database.generation != request.expectedGeneration ||
          status.database.kind != request.kind || status.database.mode != request.mode ||
          status.observedState != corvel::RuntimeDatabaseObservedStateV2::ready) {
        throw RuntimeJournalError::invalidTransition(
            "database is not ready for the requested Studio generation");
      }
      RuntimeJournalStatement insert = database.prepare(
          "INSERT INTO database_studio_sessions_v1 (session_id, database_id, "
          "database_generation, credential_generation, kind, mode, state, access, "
          "supports_schema_changes, supports_import, opened_at, last_activity_at, "
          "idle_expires_at, hard_expires_at, write_unlocked_until, closed_at) "
          "VALUES (?, ?, ?, ?, ?, ?, 'opening', 'read_only', 0, 0, ?, ?, ?, ?, NULL, NULL)");
      insert.bindText(1, session.sessionId);
      insert.bindText(2, session.databaseId);
      insert.bindUInt64(3, session.databaseGeneration);
      insert.bindUInt64(4, session.credentialGeneration);
      insert.bindText(5, raw(session.kind));
      insert.bindText(6, raw(session.mode));
      insert.bindDate(7, session.openedAt);
      insert.bindDate(8, session.lastActivityAt);
      insert.bindDate(9, session.idleExpiresAt);
      insert.bindDate(10, session.hardExpiresAt);
      insert.run();
    });
    setPrivateDatabasePermissions();
    return session;
  });
}

// Although it is a lookup, this can write: a lapsed session is closed, or a lapsed unlock
// withdrawn, before the row is read. A closed session is still returned, with its closed state,
// rather than reported as missing.
StudioSessionDescriptorV1 RuntimeStateJournal::studioSession(const std::string& sessionId) {
  requireSessionId(sessionId);
  return onQueue([&](RuntimeJournalDatabase& database) {
    normalizeStudioSessionExpiry(database, sessionId, now_());
    return requiredStudioSession(database, sessionId);
  });
}

// Completes both a first opening and a recovery, and records the capabilities that
// beginStudioSession stored as 0. The WHERE clause carries the state rule, so calling this on a
// session that is already ready or closed changes no row and is refused. Access is not changed and
// remains read-only until unlockStudioSession.
StudioSessionDescriptorV1 RuntimeStateJournal::markStudioSessionReady(const std::string& sessionId,
                                                                      bool supportsSchemaChanges,
                                                                      bool supportsImport) {
  requireSessionId(sessionId);
  return mutateStudioSession(
      *this, sessionId, [&](RuntimeJournalDatabase& database, RuntimeJournalTime now) {
        // The idle expiry is not capped here: normalisation closes the session at its hard expiry.
        RuntimeJournalStatement update = database.prepare(
            "UPDATE database_studio_sessions_v1 SET state = 'ready', supports_schema_changes = ?, "
            "supports_import = ?, last_activity_at = ?, idle_expires_at = ? "
            "WHERE session_id = ? AND state IN ('opening', 'recovering')");
        update.bindBool(1, supportsSchemaChanges);
        update.bindBool(2, supportsImport);
        update.bindDate(3, now);
        update.bindDate(4, now + kIdleLifetime);
        update.bindText(5, sessionId);
        update.run();
        requireOneChangedRow(database, "Studio session cannot become ready");
      });
}

// Accepts a session in any state, including one the normalisation has just closed, so repeating a
// close succeeds and stamps the later time. Operations belonging to the session are not changed
// here.
StudioSessionDescriptorV1 RuntimeStateJournal::closeStudioSession(const std::string& sessionId) {
  requireSessionId(sessionId);
  return mutateStudioSession(
      *this, sessionId, [&](RuntimeJournalDatabase& database, RuntimeJournalTime now) {
        RuntimeJournalStatement update = database.prepare(
            "UPDATE database_studio_sessions_v1 SET state = 'closed', access = 'read_only', "
            "write_unlocked_until = NULL, closed_at = ?, last_activity_at = ? WHERE session_id = "
            "?");
        update.bindDate(1, now);
        update.bindDate(2, now);
        update.bindText(3, sessionId);
        update.run();
        // The UPDATE has no state condition, so zero rows can only mean that the session does not
        // exist. That is why this reports a missing record and not an invalid transition.
        if (changedRows(database) != 1) throw RuntimeJournalError::recordNotFound(sessionId);
      });
}

// Extends the idle window of a ready session. The end of a write unlock is left as it was, so
// renewing does not prolong write access.
StudioSessionDescriptorV1 RuntimeStateJournal::renewStudioSession(const std::string& sessionId) {
  requireSessionId(sessionId);
  return mutateStudioSession(
      *this, sessionId, [&](RuntimeJournalDatabase& database, RuntimeJournalTime now) {
        constexpr std::string_view refusal = "Studio session is not renewable";
        const StudioSessionDescriptorV1 session =
            readyStudioSession(database, sessionId, now, refusal);
        RuntimeJournalStatement update = database.prepare(
            "UPDATE database_studio_sessions_v1 SET last_activity_at = ?, idle_expires_at = ? "
            "WHERE session_id = ? AND state = 'ready'");
        update.bindDate(1, now);
        // The new idle expiry is capped at the hard expiry. Taking a 10-minute idle lifetime for
        // illustration, a renewal at 11:55 with a hard expiry of 12:00 stores 12:00, not 12:05.
        update.bindDate(2, std::min(now + kIdleLifetime, session.hardExpiresAt));
        update.bindText(3, sessionId);
        update.run();
        requireOneChangedRow(database, refusal);
      });
}

// Grants write access for a limited time and counts as activity, so the idle window restarts too.
// Unlocking a session that is already unlocked starts the unlock window afresh from now.
StudioSessionDescriptorV1 RuntimeStateJournal::unlockStudioSession(
    const corvel::StudioWriteUnlockRequestV1& request) {
  request.validate();
  requireSessionId(request.sessionId);
  const std::string& sessionId = request.sessionId;
  return mutateStudioSession(
      *this, sessionId, [&](RuntimeJournalDatabase& database, RuntimeJournalTime now) {
        constexpr std::string_view refusal = "Studio session cannot unlock changes";
        const StudioSessionDescriptorV1 session =
            readyStudioSession(database, sessionId, now, refusal);
        RuntimeJournalStatement update = database.prepare(
            "UPDATE database_studio_sessions_v1 SET access = 'changes_unlocked', "
            "write_unlocked_until = ?, last_activity_at = ?, idle_expires_at = ? "
            "WHERE session_id = ? AND state = 'ready'");
        // Capped so that the unlock cannot outlast the session's hard expiry. If the idle expiry
        // comes first, normalisation closes the session and clears the unlock along with it.
        update.bindDate(1, std::min(now + kWriteUnlockLifetime, session.hardExpiresAt));
        update.bindDate(2, now);
        update.bindDate(3, std::min(now + kIdleLifetime, session.hardExpiresAt));
        update.bindText(4, sessionId);
        update.run();
        requireOneChangedRow(database, refusal);
      });
}

// Records a new pending operation, or returns the earlier record when the same idempotency key is
// presented again for the same request. Beginning an operation does not move the session's idle
// expiry; renewStudioSession does that.
RuntimeStudioOperationJournalRecordV1 RuntimeStateJournal::beginStudioOperation(
    const std::string& operationId, const std::string& sessionId, RuntimeStudioOperationKindV1 kind,
    const std::optional<std::string>& idempotencyKey, const std::string& requestHash) {
  requireOperationArgument(isBoundedIdentifier(operationId));
  requireOperationArgument(isBoundedIdentifier(sessionId));
  // The key is optional. Without one there is no replay detection, and the call goes straight to
  // the insert.
  requireOperationArgument(!idempotencyKey || isBoundedIdentifier(*idempotencyKey));
  requireOperationArgument(isSHA256Digest(requestHash));
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    if (normalizeStudioSessionExpiry(database, sessionId, now)) setPrivateDatabasePermissions();
    // Readiness is tested before the key is looked up, so a replay against a session that has
    // since closed is refused and does not get the old record.
    if (requiredStudioSession(database, sessionId).connectionState !=
        StudioConnectionStateV1::ready) {
      throw RuntimeJournalError::invalidTransition("Studio operation requires a ready session");
    }
    // Looking up the key and inserting the row happen in one transaction, so nothing can record
    // the same key between the two steps. The result is empty when a row was inserted and holds
    // the earlier record when it was a replay.
    const auto recorded =
        database.transaction([&]() -> std::optional<RuntimeStudioOperationJournalRecordV1> {
          if (idempotencyKey) {
            if (auto existing = studioOperationByIdempotencyKey(database, *idempotencyKey)) {
              // A replay must agree on session, kind and request hash, but the operation id is not
              // compared. If key k1 was recorded with operation A, a matching call that passes
              // operation B returns A's record, so callers should continue with the id in the
              // result.
              if (existing->descriptor.sessionId == sessionId && existing->kind == kind &&
                  existing->requestHash == requestHash) {
                return existing;
              }
              // The same key with a different session, kind or hash is a different request, so
              // answering it with the stored record would be misleading.
              throw RuntimeJournalError::idempotencyConflict(*idempotencyKey);
            }
          }
          // A new operation has no start time yet: started_at stays NULL until
          // transitionStudioOperation moves it to running, while created_at and updated_at both
          // take `now`.
          RuntimeJournalStatement insert = database.prepare(
              "INSERT INTO database_studio_operations_v1 (operation_id, session_id, "
              "idempotency_key, request_hash, kind, state, cancellation_requested, "
              "safe_result_count, error_category, created_at, started_at, updated_at, "
              "finished_at) VALUES (?, ?, ?, ?, ?, 'pending', 0, 0, NULL, ?, NULL, ?, NULL)");
          insert.bindText(1, operationId);
          insert.bindText(2, sessionId);
          insert.bindText(3, idempotencyKey);
          insert.bindText(4, requestHash);
          insert.bindText(5, raw(kind));
          insert.bindDate(6, now);
          insert.bindDate(7, now);
          insert.run();
          return std::nullopt;
        });
    // A replay wrote nothing and is answered with the record as it stands.
    if (recorded) return *recorded;
    setPrivateDatabasePermissions();
    return requiredStudioOperation(database, operationId);
  });
}

// The session is neither checked nor normalised, so the outcome of an operation can still be read
// after its session has closed.
RuntimeStudioOperationJournalRecordV1 RuntimeStateJournal::studioOperation(
    const std::string& operationId) {
  requireOperationArgument(isBoundedIdentifier(operationId));
  return onQueue([&](RuntimeJournalDatabase& database) {
    return requiredStudioOperation(database, operationId);
  });
}

// Moves an operation to `to` and overwrites its result count and error category with the
// arguments, so leaving out errorCode clears a category stored earlier. The session's state is not
// consulted, which lets an operation be finished after its session has closed. The cancellation
// flag is kept.
RuntimeStudioOperationJournalRecordV1 RuntimeStateJournal::transitionStudioOperation(
    const std::string& operationId, corvel::StudioOperationStateV1 to, std::int64_t safeResultCount,
    const std::optional<corvel::StudioErrorCodeV1>& errorCode) {
  requireOperationArgument(isBoundedIdentifier(operationId));
  requireOperationArgument(safeResultCount >= 0);
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    // The current state is read before the transaction opens. The UPDATE repeats it in its WHERE
    // clause, so if the row has moved in the meantime no row matches and the call is refused
    // instead of overwriting the newer state.
    const auto from = requiredStudioOperation(database, operationId).descriptor.state;
    if (!studioOperationTransitionAllowed(raw(from), raw(to))) {
      throw RuntimeJournalError::invalidTransition("invalid Studio operation transition");
    }
    database.transaction([&] {
      // The target state is bound twice, as the new value and as the test inside CASE. The start
      // time is set on the first move to running and then kept: started at 10:00 and moved to
      // cancelling at 10:05, the row still says 10:00. An operation that never ran keeps NULL.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_studio_operations_v1 SET state = ?, safe_result_count = ?, "
          "error_category = ?, started_at = CASE WHEN ? = 'running' AND started_at IS NULL "
          "THEN ? ELSE started_at END, updated_at = ?, finished_at = ? "
          "WHERE operation_id = ? AND state = ?");
      update.bindText(1, raw(to));
      update.bindInt(2, safeResultCount);
      update.bindText(3, errorCode ? std::optional(raw(*errorCode)) : std::nullopt);
      update.bindText(4, raw(to));
      update.bindDate(5, now);
      update.bindDate(6, now);
      // A finish time is stored when the target is terminal and NULL otherwise, so an operation
      // still in progress carries none.
      update.bindDate(7, corvel::isTerminal(to) ? std::optional(now) : std::nullopt);
      update.bindText(8, operationId);
      update.bindText(9, raw(from));
      update.run();
      requireOneChangedRow(database, "Studio operation transition lost its fence");
    });
    setPrivateDatabasePermissions();
    return requiredStudioOperation(database, operationId);
  });
}

// Asks for an operation to stop and returns the record as it then stands. The target state is
// chosen here from the current one, without going through studioOperationTransitionAllowed.
RuntimeStudioOperationJournalRecordV1 RuntimeStateJournal::requestStudioOperationCancellation(
    const std::string& operationId) {
  requireOperationArgument(isBoundedIdentifier(operationId));
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    const RuntimeStudioOperationJournalRecordV1 operation =
        requiredStudioOperation(database, operationId);
    const StudioOperationStateV1 from = operation.descriptor.state;
    // A finished operation is returned unchanged and nothing is written, so a request that arrives
    // too late neither fails nor alters the recorded outcome.
    if (corvel::isTerminal(from)) return operation;
    // A pending operation has not started, so it can be cancelled at once and gets its finish time
    // now. One that is running goes to cancelling and needs a later transitionStudioOperation to
    // reach a terminal state. Repeating the request while it is cancelling keeps that state and
    // refreshes updated_at.
    const StudioOperationStateV1 to = from == StudioOperationStateV1::pending
                                          ? StudioOperationStateV1::cancelled
                                          : StudioOperationStateV1::cancelling;
    database.transaction([&] {
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_studio_operations_v1 SET state = ?, cancellation_requested = 1, "
          "updated_at = ?, finished_at = ? WHERE operation_id = ? AND state = ?");
      update.bindText(1, raw(to));
      update.bindDate(2, now);
      update.bindDate(3, corvel::isTerminal(to) ? std::optional(now) : std::nullopt);
      update.bindText(4, operationId);
      update.bindText(5, raw(from));
      update.run();
      requireOneChangedRow(database, "Studio operation transition lost its fence");
    });
    setPrivateDatabasePermissions();
    return requiredStudioOperation(database, operationId);
  });
}

// Puts the sessions that are not closed into recovering and fails the operations left unfinished.
// Each returned session then needs markStudioSessionReady before it can be renewed, unlocked or
// given new operations.
std::vector<StudioSessionDescriptorV1> RuntimeStateJournal::beginStudioRecovery() {
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    std::vector<std::string> sessionIds;
    {
      // The ids are gathered before the update, in order of opening with ties broken by id, and
      // the inner scope ends this query before the transaction starts. The filter is the same as
      // in the session update below, so the list names the sessions that update changes.
      RuntimeJournalStatement query = database.prepare(
          "SELECT session_id FROM database_studio_sessions_v1 WHERE state <> 'closed' "
          "ORDER BY opened_at, session_id");
      while (query.step()) sessionIds.push_back(query.requiredString(0));
    }
    database.transaction([&] {
      // Covers unfinished operations of all sessions, closed ones included. Start times and
      // cancellation flags are kept, so the record still shows how far each operation had got.
      RuntimeJournalStatement operations = database.prepare(
          "UPDATE database_studio_operations_v1 SET state = 'failed', "
          "error_category = 'internal_failure', updated_at = ?, finished_at = ? "
          "WHERE state IN ('pending', 'running', 'cancelling')");
      operations.bindDate(1, now);
      operations.bindDate(2, now);
      operations.run();
      // Write access is withdrawn and must be unlocked again after recovery. Both expiries keep
      // their old values, so a session whose idle expiry has already passed is still listed as
      // recovering, but markStudioSessionReady closes it during normalisation and then refuses.
      RuntimeJournalStatement sessions = database.prepare(
          "UPDATE database_studio_sessions_v1 SET state = 'recovering', access = 'read_only', "
          "write_unlocked_until = NULL, last_activity_at = ? WHERE state <> 'closed'");
      sessions.bindDate(1, now);
      sessions.run();
    });
    setPrivateDatabasePermissions();
    std::vector<StudioSessionDescriptorV1> recovered;
    recovered.reserve(sessionIds.size());
    // Reads each session back after the update, so the descriptors show the recovering state, in
    // the order gathered above.
    for (const std::string& sessionId : sessionIds) {
      recovered.push_back(requiredStudioSession(database, sessionId));
    }
    return recovered;
  });
}

}  // namespace tavrin
