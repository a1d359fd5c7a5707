/*
 * Moves temporary local database connections through their states in the journal's tables. A
 * connection with an operation goes from 'opening' to 'ready' or from 'closing' to 'closed': the
 * operation id is resolved to its connection row, then the row update and the operation's
 * checkpoint share one transaction. Expiry needs no operation: a sweep marks overdue rows
 * 'expired' and lists them, and the caller then reports them closed by database and connection id.
 * The allowed source states stand in the WHERE clause of the UPDATE, and where a single row is
 * targeted, a changed-row count other than one throws. Arguments are checked before work enters
 * onQueue.
 */
#include <chrono>
#include <limits>
#include <utility>

#include "agent/journal/database_operation_rows.h"
#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "agent/records/database_connection_records.h"

namespace tavrin {

namespace {

using corvel::RuntimeDatabaseOperationStatusV2;
using Kind = corvel::RuntimeDatabaseOperationKindV2;

constexpr std::int64_t kExpiredConnectionsLimitMaximum = 100;

// Does not return, so code after a failed check can rely on the condition having held.
[[noreturn]] void refuse(std::string reason) {
  throw RuntimeJournalError::invalidTransition(std::move(reason));
}

// A time the journal can store and compare: the extremes stand for "never" and "always".
bool isFiniteDate(std::chrono::system_clock::time_point date) {
  return date != std::chrono::system_clock::time_point::max() &&
         date != std::chrono::system_clock::time_point::min();
}

/// A temporary-connection operation with the connection row it names.
struct LocalConnectionOperation {
  RuntimeDatabaseOperationStatusV2 status;
  DatabaseLocalConnectionOperationIdentity identity;
};

// The second lookup also narrows the kind: its query accepts open and close operations and throws
// recordNotFound for others.
LocalConnectionOperation localConnectionOperation(RuntimeJournalDatabase& database,
                                                  const std::string& operationId) {
  RuntimeDatabaseOperationStatusV2 status = requiredDatabaseOperationStatus(database, operationId);
  return LocalConnectionOperation{
      .status = std::move(status),
      .identity = databaseLocalConnectionOperationIdentity(database, operationId)};
}

// A checkpoint that leaves the operation running keeps this true, so the record methods can be
// repeated until the operation reaches a terminal state.
bool isUnfinished(const RuntimeDatabaseOperationStatusV2& status, Kind kind) {
  return status.kind == kind && !corvel::isTerminal(status.state);
}

}  // namespace

// Joins the operation to the connection row it names. An operation whose row is absent, or whose
// kind is neither open nor close, yields no result and is reported as not found under the
// operation id.
DatabaseLocalConnectionOperationIdentity databaseLocalConnectionOperationIdentity(
    RuntimeJournalDatabase& database, const std::string& operationId) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT o.database_id, o.local_connection_id, o.expected_generation, c.expires_at "
      "FROM database_operations_v2 o JOIN database_local_connections_v2 c "
      "ON c.database_id = o.database_id AND c.local_connection_id = o.local_connection_id "
      "WHERE o.operation_id = ? AND o.kind IN ('open_local_connection', 'close_local_connection')");
  query.bindText(1, operationId);
  // A null expiry counts as not found too, because callers compare expiresAt as a plain time.
  if (!query.step() || query.isNull(1) || query.isNull(3)) {
    throw RuntimeJournalError::recordNotFound(operationId);
  }
  return DatabaseLocalConnectionOperationIdentity{
      .databaseId = query.requiredString(0),
      .localConnectionId = query.requiredString(1),
      .databaseGeneration = unsignedColumn(query, 2),
      .expiresAt = dateColumn(query, 3),
  };
}

// Builds the snapshot in two steps: the connection row must be ready and unexpired at the given
// timestamp, then the database must still be the one the row was opened for. Both callers run it
// inside onQueue and pass the time to judge expiry by.
RuntimeDatabaseTemporaryConnectionSnapshotV2 readyTemporaryDatabaseConnectionInternal(
    RuntimeJournalDatabase& database, const std::string& databaseId,
    const std::string& localConnectionId, RuntimeJournalTime timestamp) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT database_generation, port, credential_generation, expires_at "
      "FROM database_local_connections_v2 WHERE local_connection_id = ? AND database_id = ? "
      "AND state = 'ready' AND host = '127.0.0.1'");
  // State and host are part of the query, so an unknown id, another database's id and a connection
  // that is not ready all end in the same refusal.
  query.bindText(1, localConnectionId);
  query.bindText(2, databaseId);
  if (!query.step()) refuse("temporary local database connection is unavailable");
  const std::int64_t port = query.int64Column(1);
  const std::optional<RuntimeJournalTime> expiresAt = optionalDateColumn(query, 3);
  // The port is checked while still 64 bits wide, because the later cast would wrap: 65536 would
  // turn into 0. An expiry equal to the timestamp already counts as expired.
  if (query.isNull(1) || port < 0 || port > std::numeric_limits<std::uint16_t>::max() ||
      !expiresAt || *expiresAt <= timestamp) {
    refuse("temporary local database connection is unavailable");
  }
  const std::uint64_t connectionGeneration = unsignedColumn(query, 0);
  const std::uint64_t credentialGeneration = unsignedColumn(query, 2);
  // The needed columns are copied out first, since the statement cannot be read after this.
  query.finalize();

  const corvel::RuntimeDatabaseStatusV2 status = requiredDatabaseStatus(database, databaseId);
  // A connection recorded at generation 3 is refused once its database is at generation 4, even if
  // its own row still says 'ready' and has time left.
  if (status.observedState != corvel::RuntimeDatabaseObservedStateV2::ready ||
      status.database.kind != corvel::RuntimeDatabaseKindV2::postgres ||
      status.database.mode != corvel::RuntimeDatabaseModeV2::managed ||
      status.database.generation != connectionGeneration) {
    refuse("temporary local database connection generation drifted");
  }
  return RuntimeDatabaseTemporaryConnectionSnapshotV2{
      .database = status.database,
      .localConnectionId = localConnectionId,
      .port = static_cast<std::uint16_t>(port),
      .credentialGeneration = credentialGeneration,
      .expiresAt = *expiresAt,
  };
}

// Turns an open operation's row 'ready' and returns the snapshot read back from the journal. A
// repeat while the operation is unfinished is accepted, as 'ready' is among the source states, and
// it overwrites the port and credential generation.
RuntimeDatabaseTemporaryConnectionSnapshotV2
RuntimeStateJournal::recordTemporaryDatabaseConnectionReady(
    const std::string& operationId, std::uint16_t port, std::uint64_t credentialGeneration,
    std::chrono::system_clock::time_point expiresAt) {
  if (!isBoundedIdentifier(operationId) || port == 0 || credentialGeneration == 0) {
    throw RuntimeJournalError::boundExceeded("temporary_database_connection");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    const LocalConnectionOperation operation = localConnectionOperation(database, operationId);
    const RuntimeDatabaseOperationStatusV2& status = operation.status;
    const DatabaseLocalConnectionOperationIdentity& identity = operation.identity;
    const RuntimeJournalTime now = now_();
    // The caller must pass the expiry already stored for the connection; this call cannot extend
    // it. It must also lie after now and no further ahead than the lifetime limit, with the limit
    // itself allowed.
    if (!isUnfinished(status, Kind::openLocalConnection) || identity.expiresAt != expiresAt ||
        expiresAt <= now ||
        expiresAt > now + std::chrono::seconds(kTemporaryDatabaseConnectionLifetimeSeconds)) {
      refuse("temporary local connection readiness is invalid");
    }
    database.transaction([&] {
      // The generation in the WHERE clause ties the update to the database generation the
      // operation expected; a row from another generation matches nothing.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_local_connections_v2 SET state = 'ready', port = ?, "
          "credential_generation = ?, updated_at = ? WHERE local_connection_id = ? "
          "AND database_id = ? AND database_generation = ? AND ABS(expires_at - ?) <= 0.000001 "
          "AND state IN ('opening', 'ready')");
      update.bindInt(1, port);
      update.bindUInt64(2, credentialGeneration);
      update.bindDate(3, now);
      update.bindText(4, identity.localConnectionId);
      update.bindText(5, identity.databaseId);
      update.bindUInt64(6, identity.databaseGeneration);
      // Read back rounded to the microsecond, so it is compared within that rounding.
      update.bindDate(7, identity.expiresAt);
      update.run();
      // Checked before the checkpoint, so the operation does not record a ready connection when no
      // row changed.
      if (changedRows(database) != 1)
        refuse("temporary local connection readiness lost its intent");
      checkpointDatabaseOperationInternal(database, operationId,
                                          corvel::RuntimeOperationStateV1::running,
                                          "temporary_connection_ready", std::nullopt, now);
    });
    setPrivateDatabasePermissions();
    // Uses the same now as the update, so the expiry check judges the instant accepted above.
    return readyTemporaryDatabaseConnectionInternal(database, identity.databaseId,
                                                    identity.localConnectionId, now);
  });
}

RuntimeDatabaseTemporaryConnectionSnapshotV2 RuntimeStateJournal::readyTemporaryDatabaseConnection(
    const corvel::RuntimeDatabaseTemporaryConnectionRevealRequestV2& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    // The clock is read inside the queued work, so any wait before it runs counts against the
    // connection's remaining time.
    return readyTemporaryDatabaseConnectionInternal(database, request.databaseId,
                                                    request.localConnectionId, now_());
  });
}

// Marks what has run out by the given time, then lists expired rows with the oldest expiry first.
// Rows marked by an earlier sweep are listed again until they are recorded closed, so a caller
// that stopped halfway can call again.
std::vector<RuntimeDatabaseExpiredTemporaryConnectionV2>
RuntimeStateJournal::expiredTemporaryDatabaseConnections(std::chrono::system_clock::time_point at,
                                                         std::int64_t limit) {
  // The time is also written into rows as updated_at and sometimes expires_at, so an extreme value
  // would end up stored.
  if (!isFiniteDate(at) || limit < 1 || limit > kExpiredConnectionsLimitMaximum) {
    throw RuntimeJournalError::boundExceeded("temporary_database_connection_expiry");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    auto expired = database.transaction([&] {
      // No journal operation sets "failed"; a row that holds it is swept at once.
      RuntimeJournalStatement failed = database.prepare(
          "UPDATE database_local_connections_v2 SET state = 'expired', "
          "expires_at = CASE WHEN expires_at IS NULL OR expires_at > ?1 THEN ?1 "
          "ELSE expires_at END, updated_at = ?1 WHERE state = 'failed'");
      failed.bindDate(1, at);
      failed.run();
      // Includes 'closing', so a close that has not been recorded by the expiry falls to the
      // sweep. While such a row is 'expired', recordTemporaryDatabaseConnectionClosed refuses it.
      // Rows without an expiry are left alone.
      RuntimeJournalStatement overdue = database.prepare(
          "UPDATE database_local_connections_v2 SET state = 'expired', updated_at = ?1 "
          "WHERE state IN ('opening', 'ready', 'closing') AND expires_at IS NOT NULL "
          "AND expires_at <= ?1");
      overdue.bindDate(1, at);
      overdue.run();

      struct Row {
        std::string databaseId;
        std::string localConnectionId;
        std::uint64_t credentialGeneration;
        RuntimeJournalTime expiresAt;
      };
      // Rows are gathered first so that the list statement is finalized before the status lookups
      // for their databases begin.
      std::vector<Row> rows;
      // The limit caps the list, not the marking. With 250 overdue rows and a limit of 100, all
      // 250 become 'expired' and 100 are returned; the others move up as earlier ones are closed.
      // The connection id settles ties between equal expiries.
      RuntimeJournalStatement list = database.prepare(
          "SELECT database_id, local_connection_id, credential_generation, expires_at "
          "FROM database_local_connections_v2 WHERE state = 'expired' AND host = '127.0.0.1' "
          "AND expires_at IS NOT NULL AND expires_at <= ? "
          "ORDER BY expires_at, local_connection_id LIMIT ?");
      list.bindDate(1, at);
      list.bindInt(2, limit);
      while (list.step()) {
        if (list.isNull(3)) {
          throw RuntimeJournalError::corruptDatabase(
              "expired temporary connection lost its expiry");
        }
        rows.push_back(Row{list.requiredString(0), list.requiredString(1), unsignedColumn(list, 2),
                           dateColumn(list, 3)});
      }
      list.finalize();
      std::vector<RuntimeDatabaseExpiredTemporaryConnectionV2> items;
      items.reserve(rows.size());
      for (Row& row : rows) {
        items.push_back(RuntimeDatabaseExpiredTemporaryConnectionV2{
            .database = requiredDatabaseStatus(database, row.databaseId).database,
            .localConnectionId = std::move(row.localConnectionId),
            .credentialGeneration = row.credentialGeneration,
            .expiresAt = row.expiresAt,
        });
      }
      return items;
    });
    setPrivateDatabasePermissions();
    return expired;
  });
}

// Finishes a row the sweep returned. It accepts 'expired' alone, so a second call for the same
// connection is refused, unlike the close tied to an operation.
void RuntimeStateJournal::recordExpiredTemporaryDatabaseConnectionClosed(
    const std::string& databaseId, const std::string& localConnectionId) {
  if (!isBoundedIdentifier(databaseId) || !isBoundedIdentifier(localConnectionId)) {
    throw RuntimeJournalError::boundExceeded("temporary_database_connection_expiry");
  }
  onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeJournalStatement update = database.prepare(
        "UPDATE database_local_connections_v2 SET state = 'closed', port = NULL, updated_at = ? "
        "WHERE database_id = ? AND local_connection_id = ? AND state = 'expired'");
    update.bindDate(1, now_());
    update.bindText(2, databaseId);
    update.bindText(3, localConnectionId);
    update.run();
    if (changedRows(database) != 1) refuse("expired temporary connection is no longer closable");
    setPrivateDatabasePermissions();
  });
}

// Records the close for a close operation and clears the port. An already 'closed' row is
// accepted, so the call can be repeated while the operation is unfinished.
RuntimeDatabaseOperationStatusV2 RuntimeStateJournal::recordTemporaryDatabaseConnectionClosed(
    const std::string& operationId) {
  if (!isBoundedIdentifier(operationId)) {
    throw RuntimeJournalError::boundExceeded("temporary_database_connection");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    const LocalConnectionOperation operation = localConnectionOperation(database, operationId);
    const RuntimeDatabaseOperationStatusV2& status = operation.status;
    const DatabaseLocalConnectionOperationIdentity& identity = operation.identity;
    if (!isUnfinished(status, Kind::closeLocalConnection)) {
      refuse("temporary local connection close operation is invalid");
    }
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      RuntimeJournalStatement update = database.prepare(
          "UPDATE database_local_connections_v2 SET state = 'closed', port = NULL, updated_at = ? "
          "WHERE local_connection_id = ? AND database_id = ? AND state IN ('closing', 'closed')");
      update.bindDate(1, now);
      update.bindText(2, identity.localConnectionId);
      update.bindText(3, identity.databaseId);
      update.run();
      if (changedRows(database) != 1) refuse("temporary local connection close lost its intent");
      // Leaves the operation running: this records that the connection is closed, not that the
      // operation has ended.
      checkpointDatabaseOperationInternal(database, operationId,
                                          corvel::RuntimeOperationStateV1::running,
                                          "temporary_connection_closed", std::nullopt, now);
    });
    setPrivateDatabasePermissions();
    // Read again because the status fetched at the start predates the checkpoint.
    return requiredDatabaseOperationStatus(database, operationId);
  });
}

}  // namespace tavrin
