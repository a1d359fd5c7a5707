/*
 * Exercises the journal's handling of temporary local database connections: recording an opened
 * one as ready, revealing it, sweeping overdue ones and recording closes. The fixture supplies one
 * managed PostgreSQL database, db-1, and two ways to get a connection row: through the journal's
 * own operations, or by raw SQL when a test needs states side by side. Tests then bend rows or the
 * fixture clock and compare the returned error and the stored row. Checks within a test build on
 * each other, so the raw updates that restore a state between them must stay in order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/journal/database_journal_test_support.h"
#include "agent/journal/journal_open.h"
#include "agent/records/database_connection_records.h"
#include "shared/database/database_operations_v2.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseOperationStatusV2;
using corvel::RuntimeOperationStateV1;
using Kind = corvel::RuntimeDatabaseOperationKindV2;
using std::chrono::seconds;
using test::journalErrorOf;

RuntimeJournalError refused(std::string reason) {
  return RuntimeJournalError::invalidTransition(std::move(reason));
}

// Connections made through beginConnection start in state "opening" with no port, and openReady
// takes them on to "ready". Rows from addConnectionRow skip the journal's checks, so any state and
// expiry can be set up directly.
class TemporaryConnectionJournalTest : public test::RuntimeDatabaseJournalFixture {
 protected:
  void SetUp() override {
    RuntimeDatabaseJournalFixture::SetUp();
    addDatabase(spec_);
  }

  /// Begins an open or close operation of `connectionId` on db-1 through the journal's entry.
  RuntimeDatabaseOperationStatusV2 beginConnection(Kind kind, std::string key,
                                                   std::string connectionId) {
    corvel::RuntimeDatabaseMutationRequestV2 request;
    request.operation.idempotencyKey = std::move(key);
    request.operation.kind = kind;
    request.operation.databaseId = spec_.databaseId;
    request.operation.localConnectionId = std::move(connectionId);
    request.operation.expectedGeneration = spec_.generation;
    request.database = spec_;
    // Set last because it is computed from the request as filled in above; a field changed after
    // this would leave the stored hash describing a different request.
    request.operation.requestHash = request.computedRequestHash();
    return journal().beginDatabaseOperation(request);
  }

  /// An open operation whose connection is recorded ready on port 55432.
  RuntimeDatabaseOperationStatusV2 openReady(const std::string& connectionId) {
    // The idempotency key is derived from the connection id, "open-lc-1" for "lc-1", so opens of
    // different connections do not share a key.
    const auto open =
        beginConnection(Kind::openLocalConnection, "open-" + connectionId, connectionId);
    // The clock has not moved since the open began, so the expiry lies exactly 1800 seconds ahead,
    // which is still accepted; one second more is refused.
    journal().recordTemporaryDatabaseConnectionReady(open.operationId, 55432, 3,
                                                     open.createdAt + seconds(1800));
    return open;
  }

  std::string connectionState(const std::string& connectionId) {
    return rawString(
               "SELECT state || '/' || IFNULL(port, '-') FROM database_local_connections_v2 "
               "WHERE local_connection_id = '" +
               connectionId + "'")
        .value_or("<none>");
  }

  /// A connection row as the sweep finds it, opened by its own finished operation.
  void addConnectionRow(const std::string& connectionId, const std::string& state,
                        std::optional<std::int64_t> expiresAt) {
    // Inserted first because the connection row below names this operation in opened_operation_id.
    addDatabaseOperation({.operationId = "op-" + connectionId,
                          .idempotencyKey = "key-" + connectionId,
                          .kind = Kind::openLocalConnection,
                          .databaseId = spec_.databaseId,
                          .localConnectionId = connectionId,
                          .state = "succeeded"});
    // Expiry is stored as whole seconds, or as NULL when none is given. The fixed port 6000 and
    // credential generation 2 are what the sweep test later expects to find.
    rawExecute(
        "INSERT INTO database_local_connections_v2 (local_connection_id, database_id, "
        "database_generation, state, host, port, credential_generation, opened_operation_id, "
        "expires_at, created_at, updated_at) VALUES ('" +
        connectionId + "', 'db-1', 1, '" + state + "', '127.0.0.1', 6000, 2, 'op-" + connectionId +
        "', " + (expiresAt ? std::to_string(*expiresAt) : std::string("NULL")) + ", 0, 0)");
  }

  const corvel::RuntimeDatabaseResourceSpecV2 spec_ = test::managedPostgresResource("db-1");
};

TEST_F(TemporaryConnectionJournalTest, AnOpenedConnectionIsRecordedReadyAndRevealed) {
  const auto open = beginConnection(Kind::openLocalConnection, "open", "lc-1");
  // Expiry counts from the creation of the operation, so after the ten-second step below 1790
  // seconds are left when readiness is recorded.
  const auto expiresAt = open.createdAt + seconds(1800);
  advance(seconds(10));
  const auto ready =
      journal().recordTemporaryDatabaseConnectionReady(open.operationId, 55432, 3, expiresAt);
  // The call named only the operation, port, credential generation and expiry; the database and
  // the connection id must come from what the journal stored when the operation began.
  EXPECT_EQ(ready, (RuntimeDatabaseTemporaryConnectionSnapshotV2{.database = spec_,
                                                                 .localConnectionId = "lc-1",
                                                                 .port = 55432,
                                                                 .credentialGeneration = 3,
                                                                 .expiresAt = expiresAt}));
  // Readiness is a checkpoint and not the end of the open: the operation keeps running until
  // something else finishes it.
  const auto status = journal().databaseOperationStatus({.operationId = open.operationId});
  EXPECT_EQ(status.state, RuntimeOperationStateV1::running);
  EXPECT_EQ(status.checkpoint, "temporary_connection_ready");

  // A repeat finds the row already ready; the reveal reads the same connection.
  advance(seconds(10));
  EXPECT_EQ(journal().recordTemporaryDatabaseConnectionReady(open.operationId, 55432, 3, expiresAt),
            ready);
  EXPECT_EQ(journal().readyTemporaryDatabaseConnection(
                {.databaseId = "db-1", .localConnectionId = "lc-1"}),
            ready);
}

// Changes one condition at a time and restores it before the next, so each refusal has a single
// cause. The last check shows that none of the refused calls wrote a port.
TEST_F(TemporaryConnectionJournalTest, ReadinessMustMatchTheOpenIntent) {
  const auto open = beginConnection(Kind::openLocalConnection, "open", "lc-1");
  const auto expiresAt = open.createdAt + seconds(1800);
  const auto readyError = [&](std::chrono::system_clock::time_point expiry) {
    return journalErrorOf([&] {
      journal().recordTemporaryDatabaseConnectionReady(open.operationId, 55432, 3, expiry);
    });
  };
  const auto invalid = refused("temporary local connection readiness is invalid");
  // 1801 seconds ahead of the clock, one past the longest lifetime accepted.
  EXPECT_EQ(readyError(expiresAt + seconds(1)), invalid);
  now_ -= seconds(1);  // the recorded expiry is now 1801 seconds ahead
  EXPECT_EQ(readyError(expiresAt), invalid);
  // An expiry equal to the current time leaves no lifetime and is refused like one that lies too
  // far ahead.
  now_ = expiresAt;
  EXPECT_EQ(readyError(expiresAt), invalid);
  now_ = open.createdAt;

  // The operation is still valid here but its connection is no longer "opening". That gives a
  // different error, and the checkpoint below shows that the operation was not advanced either.
  rawExecute("UPDATE database_local_connections_v2 SET state = 'closing'");
  EXPECT_EQ(readyError(expiresAt), refused("temporary local connection readiness lost its intent"));
  EXPECT_EQ(journal().databaseOperationStatus({.operationId = open.operationId}).checkpoint,
            "intent_recorded");

  // The connection is put back to "opening" so that the failed operation is the only thing wrong
  // in the next call.
  rawExecute("UPDATE database_local_connections_v2 SET state = 'opening'");
  rawExecute("UPDATE database_operations_v2 SET state = 'failed'");
  EXPECT_EQ(readyError(expiresAt), invalid);
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordTemporaryDatabaseConnectionReady("op-none", 1, 1, expiresAt);
            }),
            RuntimeJournalError::recordNotFound("op-none"));

  // Zero is out of bounds for both port and credential generation. The operation is still failed
  // at this point, so getting this error shows that arguments are checked before the operation's
  // state.
  const auto label = RuntimeJournalError::boundExceeded("temporary_database_connection");
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordTemporaryDatabaseConnectionReady(open.operationId, 0, 3, expiresAt);
            }),
            label);
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordTemporaryDatabaseConnectionReady(open.operationId, 1, 0, expiresAt);
            }),
            label);
  EXPECT_EQ(connectionState("lc-1"), "opening/-");
}

TEST_F(TemporaryConnectionJournalTest, RevealRequiresALiveConnectionOfTheCurrentDatabase) {
  const auto open = openReady("lc-1");
  const auto expiresAt = open.createdAt + seconds(1800);
  const auto revealError = [&](std::string connectionId) {
    return journalErrorOf([&] {
      journal().readyTemporaryDatabaseConnection(
          {.databaseId = "db-1", .localConnectionId = connectionId});
    });
  };
  const auto unavailable = refused("temporary local database connection is unavailable");
  const auto drifted = refused("temporary local database connection generation drifted");

  EXPECT_EQ(revealError("lc-none"), unavailable);
  // The generation still matches here; a database that is not ready is reported as drifted too.
  rawExecute("UPDATE database_resources_v2 SET observed_state = 'stopped'");
  EXPECT_EQ(revealError("lc-1"), drifted);
  // Makes the database ready again, so the refusal now rests on generation 2 against the
  // connection's 1.
  rawExecute("UPDATE database_resources_v2 SET observed_state = 'ready', generation = 2");
  EXPECT_EQ(revealError("lc-1"), drifted);
  rawExecute("UPDATE database_resources_v2 SET generation = 1");

  // The lifetime excludes its end: one second before expiry the connection is revealed, at expiry
  // it is not.
  now_ = expiresAt - seconds(1);
  EXPECT_EQ(
      journal()
          .readyTemporaryDatabaseConnection({.databaseId = "db-1", .localConnectionId = "lc-1"})
          .port,
      55432);
  // No sweep has run, so the row still says "ready"; the refusal comes from comparing the expiry
  // with the clock.
  now_ = expiresAt;
  EXPECT_EQ(revealError("lc-1"), unavailable);
}

TEST_F(TemporaryConnectionJournalTest, TheSweepExpiresOverdueConnectionsAndListsTheOldest) {
  // The sweep time that the rows below are placed around: four are due, one expires 100 seconds
  // later, and one is past its expiry but already closed.
  const std::int64_t at = 1767225600 + 10000;
  addConnectionRow("lc-failed-open", "failed", std::nullopt);
  addConnectionRow("lc-failed-early", "failed", at - 100);
  addConnectionRow("lc-ready-tie", "ready", at - 100);
  addConnectionRow("lc-ready", "ready", at - 50);
  addConnectionRow("lc-opening-later", "opening", at + 100);
  addConnectionRow("lc-closed", "closed", at - 200);
  const auto atTime = std::chrono::system_clock::time_point(seconds(at));

  // The limit caps what is returned, not what is expired: this call lists one connection, yet the
  // count below finds four rows moved to "expired".
  const auto first = journal().expiredTemporaryDatabaseConnections(atTime, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0],
            (RuntimeDatabaseExpiredTemporaryConnectionV2{.database = spec_,
                                                         .localConnectionId = "lc-failed-early",
                                                         .credentialGeneration = 2,
                                                         .expiresAt = atTime - seconds(100)}));
  EXPECT_EQ(count("database_local_connections_v2", "state = 'expired'"), 4);
  // A failed open without an expiry is given the sweep time as its expiry, which also places it
  // last in the list below.
  EXPECT_EQ(rawInt("SELECT CAST(expires_at AS INTEGER) FROM database_local_connections_v2 WHERE "
                   "local_connection_id = 'lc-failed-open'"),
            at);

  std::vector<std::string> listed;
  // Connections already expired are listed again until they are recorded closed, so a sweep that
  // was cut short can be resumed. The order follows expiry: at - 100 twice, at - 50, then at.
  for (const auto& item : journal().expiredTemporaryDatabaseConnections(atTime, 100)) {
    listed.push_back(item.localConnectionId);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"lc-failed-early", "lc-ready-tie", "lc-ready",
                                              "lc-failed-open"}));
  EXPECT_EQ(connectionState("lc-opening-later"), "opening/6000");
  EXPECT_EQ(connectionState("lc-closed"), "closed/6000");

  journal().recordExpiredTemporaryDatabaseConnectionClosed("db-1", "lc-ready");
  EXPECT_EQ(connectionState("lc-ready"), "closed/-");
  // Unlike the close operation's step, this one cannot be repeated: it needs a row that is still
  // "expired", and the first call made it "closed".
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordExpiredTemporaryDatabaseConnectionClosed("db-1", "lc-ready");
            }),
            refused("expired temporary connection is no longer closable"));
  EXPECT_EQ(journal().expiredTemporaryDatabaseConnections(atTime, 100).size(), 3u);
}

TEST_F(TemporaryConnectionJournalTest, TheSweepIsAllOrNothingAndChecksItsArguments) {
  addConnectionRow("lc-ready", "ready", 100);
  // The broken JSON makes the sweep fail on the database row. The connection is long overdue, 100
  // against 1000, yet stays "ready", so expiring and listing succeed or fail together.
  rawExecute("UPDATE database_resources_v2 SET warning_codes_json = CAST('{' AS BLOB)");
  const auto at = std::chrono::system_clock::time_point(seconds(1000));
  EXPECT_ANY_THROW(journal().expiredTemporaryDatabaseConnections(at, 10));
  EXPECT_EQ(connectionState("lc-ready"), "ready/6000");

  const auto label = RuntimeJournalError::boundExceeded("temporary_database_connection_expiry");
  // The nearest values outside the accepted range of 1 to 100. The broken JSON is still stored, so
  // the limit is evidently checked before that row is read.
  for (const std::int64_t limit : {0, 101}) {
    EXPECT_EQ(journalErrorOf([&] { journal().expiredTemporaryDatabaseConnections(at, limit); }),
              label);
  }
  EXPECT_EQ(journalErrorOf([&] {
              journal().expiredTemporaryDatabaseConnections(
                  std::chrono::system_clock::time_point::max(), 1);
            }),
            label);
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordExpiredTemporaryDatabaseConnectionClosed("db-1", ""); }),
      label);
}

TEST_F(TemporaryConnectionJournalTest, ACloseOperationRecordsItsConnectionClosed) {
  const auto open = openReady("lc-1");
  // The operation is running and its connection is ready, so what is wrong here is the kind: an
  // open cannot record a close.
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordTemporaryDatabaseConnectionClosed(open.operationId); }),
      refused("temporary local connection close operation is invalid"));
  // Readiness left the open running; it is finished by hand so that the close begins with no other
  // operation in progress on db-1.
  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded'");

  const auto close = beginConnection(Kind::closeLocalConnection, "close", "lc-1");
  // Moves the clock so that the updatedAt check below can tell this step's write from the one made
  // when the close began.
  advance(seconds(3));
  const auto closed = journal().recordTemporaryDatabaseConnectionClosed(close.operationId);
  EXPECT_EQ(closed.state, RuntimeOperationStateV1::running);
  EXPECT_EQ(closed.checkpoint, "temporary_connection_closed");
  EXPECT_EQ(closed.updatedAt, now());
  EXPECT_EQ(connectionState("lc-1"), "closed/-");
  // The executor may repeat the step after a restart.
  EXPECT_EQ(journal().recordTemporaryDatabaseConnectionClosed(close.operationId).checkpoint,
            "temporary_connection_closed");

  // The repeat above passed because the row was "closed". With the row in another state the same
  // operation is refused, even though its own checkpoint says the close was recorded.
  rawExecute("UPDATE database_local_connections_v2 SET state = 'expired'");
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordTemporaryDatabaseConnectionClosed(close.operationId); }),
      refused("temporary local connection close lost its intent"));
  EXPECT_EQ(journalErrorOf([&] { journal().recordTemporaryDatabaseConnectionClosed(""); }),
            RuntimeJournalError::boundExceeded("temporary_database_connection"));
}

}  // namespace
}  // namespace tavrin
