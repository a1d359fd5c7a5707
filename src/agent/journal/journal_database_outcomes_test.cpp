/*
 * Tests what the journal stores and queues when a database operation ends, when a blocked
 * activation is aborted, and when a plan is authored that changes a release's secrets and database
 * attachments but not its build. A test arranges rows through fixture helpers or raw SQL, makes
 * journal calls through finish(), abort() or author(), and checks the returned value, the error or
 * the tables. Refusals are matched against a specific error and often followed by a check that the
 * stored rows did not move. Timestamps come from the fixture's now(), which advance() moves, so
 * times can be compared for equality.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/journal/database_journal_test_support.h"
#include "agent/journal/database_outcome_rows.h"
#include "agent/journal/database_report_rows.h"
#include "agent/journal/journal_open.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseOperationKindV2;
using corvel::RuntimeOperationStateV1;
using test::journalErrorOf;
using Kind = RuntimeDatabaseOperationKindV2;
using State = RuntimeOperationStateV1;

// Gives seconds since the epoch with six decimals, the fixed format of std::to_string for a
// double. The same text is used to insert expires_at and to build the expected value later, so
// both sides lose the same precision.
std::string secondsText(std::chrono::system_clock::time_point time) {
  return std::to_string(std::chrono::duration<double>(time.time_since_epoch()).count());
}

/// What an arranged operation row carries beyond its id, kind and database.
struct OperationRow {
  // The ids default to absent because each kind needs different ones: a backup names backupId, a
  // connection operation localConnectionId, and a restore backupId, targetDatabaseId and
  // sourceDatabaseId together.
  std::optional<std::string> attachmentId = std::nullopt;
  std::optional<std::string> backupId = std::nullopt;
  std::optional<std::string> targetDatabaseId = std::nullopt;
  std::optional<std::string> localConnectionId = std::nullopt;
  std::optional<std::string> sourceDatabaseId = std::nullopt;
  // This state and the checkpoint below are also what a newly begun revoke reports in the abort
  // tests, so a default row looks like an operation that has recorded its intent and gone no
  // further.
  std::string state = "pending";
  std::string checkpoint = "intent_recorded";
  std::optional<std::string> errorCode = std::nullopt;
};

// Shared base of the outcome, abort and authoring tests. Operations are put in place as finished
// rows instead of being begun through the journal, which lets a test pick a state, checkpoint or
// missing id freely before it calls the journal method under test.
class DatabaseOutcomeTest : public test::RuntimeDatabaseJournalFixture {
 protected:
  /// An operation "op-<suffix>" of `kind` on `databaseId`, pending unless told otherwise.
  void addOperation(const std::string& suffix, Kind kind, const std::string& databaseId,
                    OperationRow row = {}) {
    // Both the operation id and the idempotency key derive from the suffix, so a suffix must not
    // repeat within a test. The expected generation is fixed at 1, and the hash has the form of a
    // SHA-256 digest without being computed from the row.
    addDatabaseOperation({.operationId = "op-" + suffix,
                          .idempotencyKey = "key-" + suffix,
                          .kind = kind,
                          .databaseId = databaseId,
                          .attachmentId = row.attachmentId,
                          .backupId = row.backupId,
                          .targetDatabaseId = row.targetDatabaseId,
                          .localConnectionId = row.localConnectionId,
                          .sourceDatabaseId = row.sourceDatabaseId,
                          .expectedGeneration = 1,
                          .state = row.state,
                          .checkpoint = row.checkpoint,
                          .errorCode = row.errorCode,
                          .requestHash = "sha256:" + std::string(64, '0')});
  }

  // The defaults matter for replays: two calls that name just the id and the state also agree on
  // checkpoint "ended" and on having no error code, which makes them identical.
  corvel::RuntimeDatabaseOperationStatusV2 finish(const std::string& operationId, State state,
                                                  const std::string& checkpoint = "ended",
                                                  std::optional<std::string> errorCode = {}) {
    return journal().finishDatabaseOperation(operationId, state, checkpoint, errorCode);
  }

  std::string stored(const std::string& sql) { return rawString(sql).value_or("<none>"); }

  // The id is pasted into the SQL unescaped, so callers must pass ids without quotes.
  std::string operationState(const std::string& operationId) {
    return stored("SELECT state FROM database_operations_v2 WHERE operation_id = '" + operationId +
                  "'");
  }

  // Counts the reports queued for one database. Tests with several databases rely on this filter
  // to see which of them a finish reported on.
  std::int64_t databaseReports(const std::string& databaseId) {
    return count("database_state_report_queue_v2", "database_id = '" + databaseId + "'");
  }

  std::int64_t attachmentReports(const std::string& attachmentId) {
    return count("database_attachment_state_report_queue_v2",
                 "attachment_id = '" + attachmentId + "'");
  }

  // Inserts the connection directly, so a test can pair any connection state with any operation
  // outcome. The tests add the operation first and pass its id here, as the row stores it in
  // opened_operation_id.
  void addConnection(const std::string& connectionId, const std::string& databaseId,
                     const std::string& operationId, const std::string& state,
                     std::optional<std::chrono::system_clock::time_point> expiresAt) {
    // The port is written just for state "ready" and is NULL otherwise, so "opening" rows have
    // none. A missing expiry also becomes NULL. Numbers go in unquoted, which lets SQLite read the
    // times as numeric literals and not as strings.
    rawExecute(
        "INSERT INTO database_local_connections_v2 (local_connection_id, database_id, "
        "database_generation, state, host, port, credential_generation, expires_at, "
        "opened_operation_id, created_at, updated_at) VALUES ('" +
        connectionId + "', '" + databaseId + "', 1, '" + state + "', '127.0.0.1', " +
        (state == "ready" ? "5433" : "NULL") + ", 1, " +
        (expiresAt ? secondsText(*expiresAt) : "NULL") + ", '" + operationId + "', " +
        secondsText(now()) + ", " + secondsText(now()) + ")");
  }
};

// No operation is stored here, so "op-1" does not exist. Getting boundExceeded and not
// recordNotFound for it shows that the arguments are judged before the row is looked up.
TEST_F(DatabaseOutcomeTest, FinishRefusesBadArgumentsBeforeTheQueue) {
  // Each case spoils a single argument and keeps the others acceptable, so the refusal can be
  // pinned on that argument. The two length cases use 129 bytes.
  const struct {
    const char* why;
    std::string operationId;
    State state;
    std::string checkpoint;
    std::optional<std::string> errorCode;
  } cases[] = {
      {"nonterminal state", "op-1", State::running, "ended", std::nullopt},
      {"empty id", "", State::failed, "ended", std::nullopt},
      {"id with a control character", "op\n1", State::failed, "ended", std::nullopt},
      {"129-byte checkpoint", "op-1", State::failed, std::string(129, 'c'), std::nullopt},
      {"129-byte error code", "op-1", State::failed, "ended", std::string(129, 'e')},
  };
  for (const auto& c : cases) {
    // The five refusals share one error, which does not say which argument was at fault; the text
    // in `why` identifies the case when an expectation fails.
    EXPECT_EQ(journalErrorOf([&] { finish(c.operationId, c.state, c.checkpoint, c.errorCode); }),
              RuntimeJournalError::boundExceeded("database_terminal_operation"))
        << c.why;
  }
  // With acceptable arguments the call gets as far as the lookup, and the error carries the id
  // that was not found.
  EXPECT_EQ(journalErrorOf([&] { finish("missing", State::failed); }),
            RuntimeJournalError::recordNotFound("missing"));
}

// Finishing twice with the same arguments must return the first result unchanged, while a second
// finish that differs in anything must be refused.
TEST_F(DatabaseOutcomeTest, ATerminalOperationOnlyTakesAnIdenticalReplay) {
  addDatabase(test::managedSQLiteResource("db-1"));
  addOperation("1", Kind::updateDatabase, "db-1");
  const auto finished = finish("op-1", State::succeeded);
  EXPECT_EQ(finished.state, State::succeeded);
  // The terminal time is the fixture's clock at the moment of the finish, not the time the
  // operation was added or the system's own clock.
  EXPECT_EQ(finished.terminalAt, now());
  EXPECT_EQ(finished.errorCode, std::nullopt);

  // Moving the clock makes a rewritten terminal time visible: if the replay stamped the row again,
  // its status would be five seconds later than `finished` and the next comparison would fail.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(finish("op-1", State::succeeded), finished);
  // Two successful calls leave one report, so the replay returns the stored status without
  // queueing its outcome again.
  EXPECT_EQ(databaseReports("db-1"), 1);
  // The three attempts below each change one thing against the first finish: the checkpoint, then
  // the error code, then the state.
  const auto rewritten =
      RuntimeJournalError::invalidTransition("terminal database operation cannot be rewritten");
  EXPECT_EQ(journalErrorOf([&] { finish("op-1", State::succeeded, "other"); }), rewritten);
  EXPECT_EQ(journalErrorOf([&] { finish("op-1", State::succeeded, "ended", "code"); }), rewritten);
  EXPECT_EQ(journalErrorOf([&] { finish("op-1", State::failed); }), rewritten);
}

// Pairs an operation kind with an end state and checks two separate effects: the database's new
// observed state and whether a report is queued. They do not go hand in hand, since a cancelled
// create turns the database "failed" but queues nothing, while a failed create does both.
TEST_F(DatabaseOutcomeTest, FinishAppliesTheResourceOutcomeAndReportsIt) {
  const struct {
    Kind kind;
    State state;
    // Each database starts as "degraded", so "ready", "failed", "stopped" and "deleted" can come
    // only from the finish.
    const char* observedAfter;
    // Reports expected for this case's own database. When it is 0 the health below is left empty
    // and never compared.
    std::int64_t reports;
    const char* health;  // of the queued report
  } cases[] = {
      {Kind::createDatabase, State::succeeded, "ready", 1, "healthy"},
      {Kind::createDatabase, State::failed, "failed", 1, "failed"},
      {Kind::createDatabase, State::cancelled, "failed", 0, ""},
      {Kind::updateDatabase, State::failed, "degraded", 0, ""},
      {Kind::startDatabase, State::succeeded, "ready", 1, "healthy"},
      {Kind::stopDatabase, State::succeeded, "stopped", 1, "unknown"},
      {Kind::stopDatabase, State::failed, "degraded", 0, ""},
      {Kind::deleteDatabase, State::succeeded, "deleted", 1, "unknown"},
      {Kind::deleteDatabase, State::cancelled, "failed", 0, ""},
  };
  // A new number per case gives it its own database and operation. Reports are counted per
  // database, so a shared one would carry the reports of earlier cases into later counts.
  int index = 0;
  for (const auto& c : cases) {
    const std::string suffix = std::to_string(++index);
    const std::string databaseId = "db-" + suffix;
    // Only the first warning code that a report may carry travels with it.
    addDatabase(test::managedSQLiteResource(databaseId),
                {.observedState = "degraded", .warningCodes = {"Upper", "disk.low", "zz"}});
    addOperation(suffix, c.kind, databaseId);
    finish("op-" + suffix, c.state);
    // Labels failures with the kind and the state, since the loop runs the same expectations for
    // each row of the table.
    const std::string what =
        std::string(corvel::rawValue(c.kind)) + " " + std::string(corvel::rawValue(c.state));
    EXPECT_EQ(corvel::rawValue(storedStatus(databaseId).observedState), c.observedAfter) << what;
    EXPECT_EQ(databaseReports(databaseId), c.reports) << what;
    if (c.reports == 1) {
      // Joins two payload fields into one string, for example "healthy/disk.low" for a successful
      // create. Of the three arranged codes "Upper" is passed over and "disk.low" is taken, so
      // "zz" does not appear. The cast has json_extract read the payload as text whatever type the
      // column stored.
      EXPECT_EQ(stored("SELECT json_extract(CAST(payload AS TEXT), '$.health') || '/' || "
                       "json_extract(CAST(payload AS TEXT), '$.warning_code') FROM "
                       "database_state_report_queue_v2 WHERE database_id = '" +
                       databaseId + "'"),
                std::string(c.health) + "/disk.low")
          << what;
    }
  }
}

// The counterpart for operations that name an attachment: the outcome lands on the attachment row
// and the report, if there is one, goes to the attachment queue. A successful attach or rotation
// changes the row to "ready" without a report, and a cancelled rotation changes it to "failed"
// without one.
TEST_F(DatabaseOutcomeTest, FinishAppliesTheAttachmentOutcomeAndReportsIt) {
  const struct {
    Kind kind;
    State state;
    const char* desiredState;
    const char* observedAfter;
    // Serves as count and value at once: nullopt means that no report may be queued, and a string
    // means exactly one whose payload carries that observed state.
    std::optional<std::string> reported;
  } cases[] = {
      {Kind::attachDatabase, State::succeeded, "attached", "ready", std::nullopt},
      {Kind::attachDatabase, State::failed, "attached", "failed", "failed"},
      {Kind::detachDatabase, State::succeeded, "detached", "detached", "detached"},
      {Kind::detachDatabase, State::failed, "detached", "failed", "failed"},
      {Kind::rotateCredential, State::succeeded, "attached", "ready", std::nullopt},
      {Kind::replaceExternalCredential, State::failed, "attached", "failed", "failed"},
      {Kind::rotateCredential, State::cancelled, "attached", "failed", std::nullopt},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string suffix = std::to_string(++index);
    const auto resourceSpec = test::managedSQLiteResource("db-" + suffix);
    addDatabase(resourceSpec);
    // Each attachment starts as "provisioning", a state that no case expects afterwards, so every
    // row of the table needs a real change by the finish.
    const auto attachment =
        addAttachment(test::attachmentFor(resourceSpec, "att-" + suffix, "app-" + suffix),
                      c.desiredState, "provisioning");
    addOperation(suffix, c.kind, resourceSpec.databaseId,
                 {.attachmentId = attachment.attachmentId});
    finish("op-" + suffix, c.state);
    const std::string what =
        std::string(corvel::rawValue(c.kind)) + " " + std::string(corvel::rawValue(c.state));
    EXPECT_EQ(stored("SELECT observed_state FROM database_attachments_v2 WHERE attachment_id = "
                     "'att-" +
                     suffix + "'"),
              c.observedAfter)
        << what;
    // The operation also names a database, yet its outcome belongs to the attachment; the database
    // queue must stay empty for each of these kinds.
    EXPECT_EQ(databaseReports(resourceSpec.databaseId), 0) << what;
    EXPECT_EQ(attachmentReports(attachment.attachmentId), c.reported ? 1 : 0) << what;
    if (c.reported) {
      // Uses rawString instead of stored() because the expected value is itself an optional string
      // and can be compared as it is.
      EXPECT_EQ(rawString("SELECT json_extract(CAST(payload AS TEXT), '$.observed_state') FROM "
                          "database_attachment_state_report_queue_v2 WHERE attachment_id = "
                          "'att-" +
                          suffix + "'"),
                c.reported)
          << what;
    }
  }
}

// A success whose evidence is missing fails the finish and rolls every step of it back.
TEST_F(DatabaseOutcomeTest, ASuccessWithoutItsEvidenceLeavesTheOperationNonterminal) {
  // One arrangement serves all five cases. That works because each finish is expected to fail
  // without a trace, so no case changes what the next one sees.
  addDatabase(test::managedSQLiteResource("db-1"));
  addDatabase(test::managedSQLiteResource("db-2"));  // restore target, no longer provisioning
  // "prepared" is short of the "verified" state with which a backup operation succeeds in
  // BackupOutcomesKeepVerifiedOrLocalArtifacts, so op-backup lacks its evidence.
  addBackup({.backupId = "bk-1", .databaseId = "db-1", .state = "prepared"});
  addOperation("backup", Kind::createBackup, "db-1", {.backupId = "bk-1"});
  addOperation("restore", Kind::restoreAsNew, "db-2",
               {.backupId = "bk-1", .targetDatabaseId = "db-2", .sourceDatabaseId = "db-1"});
  addDatabase(test::managedPostgresResource("pg-1"));
  addOperation("open", Kind::openLocalConnection, "pg-1", {.localConnectionId = "lc-1"});
  // One connection in state "opening" fails both operations on it: the open needs a ready
  // connection and the close needs a closed one.
  addConnection("lc-1", "pg-1", "op-open", "opening", now() + std::chrono::minutes(30));
  addOperation("close", Kind::closeLocalConnection, "pg-1", {.localConnectionId = "lc-1"});
  // No attachment id is given, so the finish cannot tell which attachment to update. This counts
  // as a corrupt journal and not as an invalid transition, unlike the four cases before it.
  addOperation("attach", Kind::attachDatabase, "db-1");

  const struct {
    const char* operationId;
    RuntimeJournalError expected;
  } cases[] = {
      {"op-backup", RuntimeJournalError::invalidTransition(
                        "backup operation cannot succeed before artifact verification")},
      {"op-restore", RuntimeJournalError::invalidTransition(
                         "restore target was not provisioned from its independent intent")},
      {"op-open",
       RuntimeJournalError::invalidTransition("temporary local connection is not ready")},
      {"op-close",
       RuntimeJournalError::invalidTransition("temporary local connection is not closed")},
      {"op-attach", RuntimeJournalError::corruptDatabase("attachment operation lost its target")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journalErrorOf([&] { finish(c.operationId, State::succeeded); }), c.expected)
        << c.operationId;
    EXPECT_EQ(operationState(c.operationId), "pending") << c.operationId;
  }
  // Checks the whole tables after the loop: no operation, whichever it was, got a terminal time,
  // and no database report was left behind by a finish that failed midway.
  EXPECT_EQ(count("database_operations_v2", "terminal_at IS NOT NULL"), 0);
  EXPECT_EQ(count("database_state_report_queue_v2"), 0);
}

// The report belongs to the same unit of work as the outcome. When it cannot be queued, the
// operation must stay open and the database must keep its state, or the change would be stored
// without ever being reported.
TEST_F(DatabaseOutcomeTest, AFullReportQueueFailsTheWholeFinish) {
  addDatabase(test::managedSQLiteResource("db-1"));
  journal().onQueue([&](RuntimeJournalDatabase& database) {
    // Fills the queue with 64 reports for db-1. The byte count runs from 1 to 64 so that no two
    // observations are equal.
    for (std::uint64_t bytes = 1; bytes <= 64; ++bytes) {
      enqueueDatabaseStateObservationInternal(
          database,
          {.databaseId = "db-1",
           .generation = 1,
           .observedState = corvel::RuntimeDatabaseObservedStateV2::ready,
           .health = RuntimeDatabaseReportHealthV2::healthy,
           .observedStorageBytes = bytes,
           .warningCode = std::nullopt},
          now());
    }
  });
  addOperation("1", Kind::stopDatabase, "db-1");
  // A successful stop queues a report, as the outcome table above shows, and that would be the
  // 65th. Just the error's kind is compared, not the name of the bound.
  EXPECT_EQ(journalErrorOf([&] { finish("op-1", State::succeeded); }).kind(),
            RuntimeJournalError::Kind::boundExceeded);
  // Without the rollback these three checks would find a succeeded operation, a "stopped" database
  // or a queue of another length.
  EXPECT_EQ(operationState("op-1"), "pending");
  EXPECT_EQ(storedStatus("db-1").observedState, corvel::RuntimeDatabaseObservedStateV2::ready);
  EXPECT_EQ(databaseReports("db-1"), 64);
}

// A restore involves two databases, and the outcome and its report belong to the target. The
// source is only read from, so it gets no report whichever way the restore ends.
TEST_F(DatabaseOutcomeTest, RestoreAsNewSettlesTheTargetAndReportsIt) {
  addDatabase(test::managedSQLiteResource("db-src"));
  // Both targets start as "provisioning". A success needs this: the earlier test about missing
  // evidence shows a restore being refused for a target that had already left that state.
  addDatabase(test::managedSQLiteResource("db-ok"), {.observedState = "provisioning"});
  addDatabase(test::managedSQLiteResource("db-bad"), {.observedState = "provisioning"});
  addBackup({.backupId = "bk-1", .databaseId = "db-src"});
  addOperation("ok", Kind::restoreAsNew, "db-ok",
               {.backupId = "bk-1", .targetDatabaseId = "db-ok", .sourceDatabaseId = "db-src"});
  addOperation("bad", Kind::restoreAsNew, "db-bad",
               {.backupId = "bk-1", .targetDatabaseId = "db-bad", .sourceDatabaseId = "db-src"});

  // The row was added with the target as its database id, but the returned status names the source
  // there. Code that wants the restored database must not take it from this field.
  EXPECT_EQ(finish("op-ok", State::succeeded).databaseId, "db-src");
  EXPECT_EQ(storedStatus("db-ok").observedState, corvel::RuntimeDatabaseObservedStateV2::ready);
  EXPECT_EQ(databaseReports("db-ok"), 1);
  // A failed restore also settles its target, which goes from "provisioning" to "failed" and is
  // reported once.
  finish("op-bad", State::failed);
  EXPECT_EQ(storedStatus("db-bad").observedState, corvel::RuntimeDatabaseObservedStateV2::failed);
  EXPECT_EQ(databaseReports("db-bad"), 1);
  EXPECT_EQ(databaseReports("db-src"), 0);
}

// The backup's state after a finish depends on what has been achieved, not just on the outcome. A
// failed or cancelled operation marks the backup "failed" unless it is already verified or a
// prepared copy is available locally.
TEST_F(DatabaseOutcomeTest, BackupOutcomesKeepVerifiedOrLocalArtifacts) {
  addDatabase(test::managedSQLiteResource("db-1"));
  const struct {
    const char* backupId;
    const char* state;
    // Decides between the two "prepared" cases: without a local copy bk-remote becomes "failed",
    // with one bk-local stays "prepared".
    bool local;
    State outcome;
    const char* stateAfter;
  } cases[] = {
      {"bk-planned", "planned", false, State::failed, "failed"},
      {"bk-remote", "prepared", false, State::cancelled, "failed"},
      {"bk-local", "prepared", true, State::failed, "prepared"},
      {"bk-verified", "verified", true, State::failed, "verified"},
      {"bk-done", "verified", true, State::succeeded, "verified"},
  };
  for (const auto& c : cases) {
    addBackup({.backupId = c.backupId,
               .databaseId = "db-1",
               .state = c.state,
               .localAvailable = c.local});
    // The backup id doubles as the suffix, so bk-local belongs to operation "op-bk-local".
    addOperation(c.backupId, Kind::createBackup, "db-1", {.backupId = c.backupId});
    // The operation takes the requested outcome even where the backup keeps its state, as with
    // bk-verified: operation "failed", backup still "verified".
    EXPECT_EQ(finish(std::string("op-") + c.backupId, c.outcome).state, c.outcome) << c.backupId;
    EXPECT_EQ(stored(std::string("SELECT state FROM database_backups_v2 WHERE backup_id = '") +
                     c.backupId + "'"),
              c.stateAfter)
        << c.backupId;
  }
}

// A failed or cancelled operation sets its connection to "expired" and its expiry to the earlier
// of the stored time and now. An expiry already in the past is therefore never moved forward.
TEST_F(DatabaseOutcomeTest, AFailedConnectionOperationExpiresItsConnectionNoLaterThanNow) {
  addDatabase(test::managedPostgresResource("pg-1"));
  // One minute in the past and thirty minutes ahead lie on either side of now(), so the two
  // possible results of taking the earlier time can be told apart.
  const auto earlier = now() - std::chrono::minutes(1);
  const auto later = now() + std::chrono::minutes(30);
  addOperation("old", Kind::openLocalConnection, "pg-1", {.localConnectionId = "lc-old"});
  addConnection("lc-old", "pg-1", "op-old", "ready", earlier);
  addOperation("new", Kind::openLocalConnection, "pg-1", {.localConnectionId = "lc-new"});
  addConnection("lc-new", "pg-1", "op-new", "opening", later);
  // The control case: a ready connection whose open succeeds must keep both its state and its
  // later expiry.
  addOperation("ready", Kind::openLocalConnection, "pg-1", {.localConnectionId = "lc-ready"});
  addConnection("lc-ready", "pg-1", "op-ready", "ready", later);

  finish("op-old", State::failed);
  finish("op-new", State::cancelled);
  EXPECT_EQ(finish("op-ready", State::succeeded).state, State::succeeded);
  const auto connection = [&](const std::string& id) {
    return stored(
        "SELECT state || '/' || expires_at FROM database_local_connections_v2 WHERE "
        "local_connection_id = '" +
        id + "'");
  };
  // Lets SQLite format the expected time as well. Turning a number into text in C++ could give
  // other digits than SQLite's || does, and the strings would differ although the times are equal.
  const auto expected = [&](const char* state, std::chrono::system_clock::time_point time) {
    return stored("SELECT '" + std::string(state) + "/' || " + secondsText(time));
  };
  // lc-old keeps its expiry of one minute ago, lc-new is cut from thirty minutes ahead to now, and
  // lc-ready is untouched.
  EXPECT_EQ(connection("lc-old"), expected("expired", earlier));
  EXPECT_EQ(connection("lc-new"), expected("expired", now()));
  EXPECT_EQ(connection("lc-ready"), expected("ready", later));
}

// --- activation abort ---

class DatabaseActivationAbortTest : public DatabaseOutcomeTest {
 protected:
  /// A valid abort of `staged`, whose database is test::managedSQLiteResource at the generation.
  corvel::RuntimeDatabaseMutationRequestV2 abortRequest(
      const corvel::RuntimeDatabaseAttachmentV2& staged, const std::string& key = "abort-1",
      std::uint64_t expectedGeneration = 1) {
    // The resource snapshot is built with the same generation as the expectation, so a request for
    // generation 2 agrees with itself and can be at odds only with the journal.
    corvel::RuntimeDatabaseMutationRequestV2 request{
        .operation = {.idempotencyKey = key,
                      .requestHash = "",
                      .kind = Kind::revokeStagedAttachment,
                      .databaseId = staged.databaseId,
                      .attachmentId = staged.attachmentId,
                      .abortedOperationId = "op-blocked",
                      .expectedGeneration = expectedGeneration},
        .database = test::managedSQLiteResource(staged.databaseId, expectedGeneration),
        .targetDatabase = std::nullopt,
        .attachment = staged,
        .schedule = std::nullopt,
        .credentialChange = std::nullopt,
        .credentialTransfer = {}};
    // The hash is computed last, from the filled-in request. A test that alters the request
    // afterwards must compute it again, or the call fails on the hash before it reaches the rule
    // under test.
    request.operation.requestHash = request.computedRequestHash();
    return request;
  }

  /// An operation of the staged attachment, blocked for its runtime activation unless told
  /// otherwise; each one a second after the last.
  void addBlocked(const std::string& suffix, Kind kind, const std::string& checkpoint,
                  const corvel::RuntimeDatabaseAttachmentV2& staged,
                  const std::string& state = "blocked",
                  std::optional<std::string> errorCode = "runtime_activation_required") {
    addOperation(suffix, kind, staged.databaseId,
                 {.attachmentId = staged.attachmentId,
                  .state = state,
                  .checkpoint = checkpoint,
                  .errorCode = std::move(errorCode)});
    // Spaces the operations one second apart, which gives them a definite order of age. The cases
    // with two operations depend on which one is the earliest.
    advance(std::chrono::seconds(1));
  }

  // Derives the journal's third argument, the flag for an expected previous attachment, from
  // whether one was passed. To make flag and value disagree, a test has to call the journal
  // itself.
  corvel::RuntimeDatabaseOperationStatusV2 abort(
      const corvel::RuntimeDatabaseMutationRequestV2& request,
      std::optional<corvel::RuntimeDatabaseAttachmentV2> previous = std::nullopt) {
    return journal().beginDatabaseActivationAbort(request, previous, previous.has_value());
  }
};

// No database or attachment is stored, so each refusal here must come from comparing the arguments
// with one another.
TEST_F(DatabaseActivationAbortTest, ArgumentsAreCheckedBeforeTheQueue) {
  const auto resourceSpec = test::managedSQLiteResource("db-1");
  auto staged = test::attachmentFor(resourceSpec, "att-1", "app-1");
  // Revision 5 against 4 forms an acceptable pair; the two variants below break it by another
  // placement device and by an equal revision.
  staged.revision = 5;
  auto previous = staged;
  previous.revision = 4;
  auto otherPlacement = previous;
  otherPlacement.placementDeviceId = "device-2";
  auto sameRevision = previous;
  sameRevision.revision = 5;

  const auto incomplete =
      RuntimeJournalError::invalidTransition("database activation abort contract is incomplete");
  const auto drifted =
      RuntimeJournalError::invalidTransition("database activation abort previous snapshot drifted");
  // The flag and the snapshot have to agree. This call promises a previous attachment without
  // giving one, and the next gives one without promising it.
  EXPECT_EQ(journalErrorOf([&] {
              journal().beginDatabaseActivationAbort(abortRequest(staged), std::nullopt, true);
            }),
            incomplete);
  EXPECT_EQ(journalErrorOf([&] {
              journal().beginDatabaseActivationAbort(abortRequest(staged), previous, false);
            }),
            incomplete);
  EXPECT_EQ(journalErrorOf([&] { abort(abortRequest(staged), otherPlacement); }), drifted);
  EXPECT_EQ(journalErrorOf([&] { abort(abortRequest(staged), sameRevision); }), drifted);
  // Flag and value agree here that nothing came before, but an attachment at revision 5 cannot do
  // without its previous snapshot, so the error is a different one.
  EXPECT_EQ(journalErrorOf([&] { abort(abortRequest(staged)); }),
            RuntimeJournalError::invalidTransition(
                "database activation abort lost its previous attachment"));

  auto request = abortRequest(staged);
  // The hash has the right form but does not belong to the content. This is refused by the
  // request's own validation, with another exception type than the journal's errors.
  request.operation.requestHash = "sha256:" + std::string(64, '0');
  EXPECT_THROW(abort(request, previous), corvel::RuntimePlanValidationError);
  EXPECT_EQ(count("database_operations_v2"), 0);
}

// With no previous contract to go back to, the abort keeps the attachment and marks it failed,
// closes the blocked operation and begins a separate revoke, whose status it returns.
TEST_F(DatabaseActivationAbortTest, AFirstAttachmentIsMarkedFailedAndARevokeIsBegun) {
  const auto resourceSpec = test::managedSQLiteResource("db-1");
  addDatabase(resourceSpec);
  const auto staged = addAttachment(test::attachmentFor(resourceSpec, "att-1", "app-1"), "attached",
                                    "provisioning");
  addBlocked("blocked", Kind::attachDatabase, "attachment_prepared", staged);

  const auto revoke = abort(abortRequest(staged));
  EXPECT_EQ(revoke.kind, Kind::revokeStagedAttachment);
  EXPECT_EQ(revoke.state, State::pending);
  EXPECT_EQ(revoke.checkpoint, "intent_recorded");
  EXPECT_EQ(revoke.attachmentId, "att-1");
  EXPECT_EQ(revoke.databaseId, "db-1");
  // The desired state stays "attached"; only the observed state moves, from "provisioning" to
  // "failed". The revoke is still pending at this point.
  EXPECT_EQ(stored("SELECT desired_state || '/' || observed_state FROM database_attachments_v2"),
            "attached/failed");
  // The last part is 1 when a terminal time is set. Its parentheses are needed because || binds
  // tighter than IS NOT NULL. Were error_code NULL, the whole string would be NULL and not merely
  // lack a part.
  EXPECT_EQ(stored("SELECT state || '/' || checkpoint || '/' || error_code || '/' || "
                   "(terminal_at IS NOT NULL) FROM database_operations_v2 WHERE "
                   "operation_id = 'op-blocked'"),
            "failed/activation_aborted/runtime_activation_aborted/1");
  // Aborting is no terminal outcome of the blocked operation: nothing is reported.
  EXPECT_EQ(attachmentReports("att-1"), 0);

  // As with a replayed finish, the later clock would expose a second revoke or a new timestamp.
  // The same key and content must return the first status.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(abort(abortRequest(staged)), revoke);
  // The blocked operation and one revoke; the replay adds no third row.
  EXPECT_EQ(count("database_operations_v2"), 2);
  // Keeps the key "abort-1" but names another aborted operation. With its hash computed again the
  // request is valid in itself, so what remains to object to is the reused key with different
  // content.
  auto other = abortRequest(staged);
  other.operation.abortedOperationId = "op-other";
  other.operation.requestHash = other.computedRequestHash();
  EXPECT_EQ(journalErrorOf([&] { abort(other); }),
            RuntimeJournalError::idempotencyConflict("abort-1"));
}

// When the attachment had an earlier revision, the abort puts that one back instead of marking the
// staged one failed.
TEST_F(DatabaseActivationAbortTest, APreviousContractIsRestoredWithItsBindings) {
  const auto resourceSpec = test::managedSQLiteResource("db-1");
  addDatabase(resourceSpec);
  auto previous = test::attachmentFor(resourceSpec, "att-1", "app-1");
  previous.revision = 4;
  auto staged = previous;
  staged.revision = 5;
  // Gives the staged revision different bindings, so the check below can tell whether the bindings
  // were restored along with the revision number.
  staged.environment = {{"NOTES_PATH", corvel::RuntimeDatabaseBindingOutputV2::filePath},
                        {"NOTES_URI", corvel::RuntimeDatabaseBindingOutputV2::uri}};
  staged = addAttachment(staged, "detached", "provisioning");
  // A detach waits at "awaiting_runtime_activation", whereas an attach waits at
  // "attachment_prepared". The refusal cases in the next test show that the checkpoint has to fit
  // the kind.
  addBlocked("blocked", Kind::detachDatabase, "awaiting_runtime_activation", staged);

  abort(abortRequest(staged), previous);
  // Compares the full snapshot: the revision is back at 4 and the environment is the previous one.
  // The states, checked next, go from "detached/provisioning" to "attached/ready".
  EXPECT_EQ(storedAttachment("db-1", "att-1"), previous);
  EXPECT_EQ(stored("SELECT desired_state || '/' || observed_state FROM database_attachments_v2"),
            "attached/ready");
  EXPECT_EQ(operationState("op-blocked"), "failed");
}

// An abort needs exactly one open operation on the attachment, blocked for its activation at the
// checkpoint that fits its kind. In every other arrangement here it must refuse and leave all rows
// alone.
TEST_F(DatabaseActivationAbortTest, AnUnclearTargetChangesNothing) {
  // Two errors separate the situations: this one when the earliest operation is not blocked for
  // activation or there is none, and `ambiguous` when it is blocked but a second open operation or
  // its checkpoint leaves the target unclear.
  const auto noBlocked =
      RuntimeJournalError::invalidTransition("database activation abort has no blocked activation");
  const auto ambiguous =
      RuntimeJournalError::invalidTransition("database activation abort target is ambiguous");
  // The defaults describe an operation that waits for its activation, so a case spells out just
  // what departs from that.
  struct Operation {
    Kind kind;
    std::string checkpoint;
    std::string state = "blocked";
    std::optional<std::string> errorCode = "runtime_activation_required";
  };
  // Operations are listed from oldest to newest, and swapping them changes the error: blocked then
  // running is ambiguous, while running then blocked counts as having no blocked activation.
  const struct {
    const char* why;
    std::vector<Operation> operations;
    std::string storedDesiredState;
    RuntimeJournalError expected;
  } cases[] = {
      {"nothing waits", {}, "attached", noBlocked},
      {"two blocked",
       {{Kind::attachDatabase, "attachment_prepared"},
        {Kind::attachDatabase, "attachment_prepared"}},
       "attached",
       ambiguous},
      {"blocked then running",
       {{Kind::attachDatabase, "attachment_prepared"},
        {Kind::rotateCredential, "credential_generation_prepared", "running"}},
       "attached",
       ambiguous},
      {"earliest is running",
       {{Kind::attachDatabase, "attachment_prepared", "running"},
        {Kind::attachDatabase, "attachment_prepared"}},
       "attached",
       noBlocked},
      {"another error code",
       {{Kind::attachDatabase, "attachment_prepared", "blocked", "other_code"}},
       "attached",
       noBlocked},
      {"wrong checkpoint",
       {{Kind::attachDatabase, "awaiting_runtime_activation"}},
       "attached",
       ambiguous},
      {"kind that cannot be aborted",
       {{Kind::updateDatabase, "attachment_prepared"}},
       "attached",
       RuntimeJournalError::invalidTransition("database activation abort target kind is invalid")},
      {"a detach cannot erase a first attachment",
       {{Kind::detachDatabase, "awaiting_runtime_activation"}},
       "detached",
       RuntimeJournalError::invalidTransition(
           "database activation abort cannot erase prior state")},
  };
  // Each case works on its own database and attachment, because the blocked operations of earlier
  // cases stay in the table.
  int index = 0;
  for (const auto& c : cases) {
    const std::string suffix = std::to_string(++index);
    const auto resourceSpec = test::managedSQLiteResource("db-" + suffix);
    addDatabase(resourceSpec);
    const auto staged =
        addAttachment(test::attachmentFor(resourceSpec, "att-" + suffix, "app-" + suffix),
                      c.storedDesiredState, "provisioning");
    int operationIndex = 0;
    for (const auto& operation : c.operations) {
      addBlocked(suffix + "-" + std::to_string(++operationIndex), operation.kind,
                 operation.checkpoint, staged, operation.state, operation.errorCode);
    }
    // Taken for each case since the count spans the whole table and grows with the rows left by
    // earlier cases. Comparing before and after shows that the refused abort closed none of them.
    const auto before = count("database_operations_v2", "state IN ('blocked', 'running')");
    EXPECT_EQ(journalErrorOf([&] { abort(abortRequest(staged, "abort-" + suffix)); }), c.expected)
        << c.why;
    EXPECT_EQ(count("database_operations_v2", "state IN ('blocked', 'running')"), before) << c.why;
    EXPECT_EQ(count("database_operations_v2", "kind = 'revoke_staged_attachment'"), 0) << c.why;
    // The attachment keeps the desired state it was stored with and is still "provisioning", so it
    // was neither marked failed nor restored.
    EXPECT_EQ(stored("SELECT desired_state || '/' || observed_state FROM "
                     "database_attachments_v2 WHERE attachment_id = 'att-" +
                     suffix + "'"),
              c.storedDesiredState + "/provisioning")
        << c.why;
  }
}

// The request carries snapshots of the attachment and the database, and both must equal what the
// journal holds. One blocked operation is ready to be aborted throughout, so the refusals are due
// to the snapshots alone.
TEST_F(DatabaseActivationAbortTest, ADriftedDatabaseOrAttachmentIsRefused) {
  const auto resourceSpec = test::managedSQLiteResource("db-1");
  addDatabase(resourceSpec);
  const auto staged = addAttachment(test::attachmentFor(resourceSpec, "att-1", "app-1"), "attached",
                                    "provisioning");
  addBlocked("blocked", Kind::attachDatabase, "attachment_prepared", staged);

  // The binding is renamed before abortRequest() computes the hash, so the request is consistent
  // and differs only from the stored attachment.
  auto otherBinding = staged;
  otherBinding.environment[0].name = "OTHER_PATH";
  EXPECT_EQ(
      journalErrorOf([&] { abort(abortRequest(otherBinding)); }),
      RuntimeJournalError::invalidTransition("database activation abort staged snapshot drifted"));
  // Request and snapshot both say generation 2 while the database was stored at generation 1.
  EXPECT_EQ(journalErrorOf([&] { abort(abortRequest(staged, "abort-2", 2)); }),
            RuntimeJournalError::invalidTransition("database activation abort generation changed"));
  // Changed after the hash was computed, hence the new hash. Generation and attachment still
  // match, which leaves the display name as the difference.
  auto renamed = abortRequest(staged, "abort-3");
  renamed.database->displayName = "Renamed";
  renamed.operation.requestHash = renamed.computedRequestHash();
  EXPECT_EQ(journalErrorOf([&] { abort(renamed); }),
            RuntimeJournalError::invalidTransition(
                "database resource snapshot does not match the journal"));
  // After three refusals the operation still waits and no revoke was begun, so a correct abort
  // would still find its target.
  EXPECT_EQ(operationState("op-blocked"), "blocked");
  EXPECT_EQ(count("database_operations_v2"), 1);
}

// --- configuration-only authoring ---

const std::string kDigest = "sha256:" + std::string(64, 'd');

// Starts each test with a deployed release rel-1 of app-1 and a database attached to it. request()
// describes a valid replacement for exactly this state, and the tests spoil either the request or
// the stored rows.
class DatabaseReconfigurationAuthoringTest : public DatabaseOutcomeTest {
 protected:
  // The base SetUp must run first, since deploy() and addAttachedDatabase() work on the fixture's
  // journal.
  void SetUp() override {
    DatabaseOutcomeTest::SetUp();
    active_ = test::smallPlanWithOwnRecord("app-1", "rel-1");
    // One secret of each scope, because authoring treats them differently: the build secret is
    // carried over and the runtime secret is replaced by those in the request.
    active_.secrets = {
        {.name = "NPM_TOKEN", .scope = corvel::RuntimeSecretScopeV1::build, .version = "v1"},
        {.name = "OLD_SECRET", .scope = corvel::RuntimeSecretScopeV1::runtime, .version = "v1"}};
    deploy(active_, "deploy-1");
    attachment_ = addAttachedDatabase(test::managedSQLiteResource("db-1"), "att-1", "app-1");
  }

  /// Deploys `plan` through every checkpoint of a healthy, inspected, routed release.
  void deploy(const corvel::RuntimePlanV1& plan, const std::string& key) {
    const auto begun = begin(plan, key);
    // Refers into `begun`, which lives until the end of the function, so the id stays valid
    // through all the checkpoints.
    const std::string& id = begun.operationId;
    // The image is passed along with the "artifact_built" checkpoint as a resource the deployment
    // owns. It shares the instance id "ri-" plus key with the candidate started next.
    const auto image = test::ownedResource(begun, RuntimeOwnedResourceKind::image, "img-" + key,
                                           "res-" + key, "ri-" + key);
    journal().recordDeploymentCheckpoint(
        id, "artifact_built",
        RuntimeCheckpointArtifactBuilt{.reference = "tavrin/app-1:" + key, .ociDigest = kDigest},
        {image}, true);
    journal().recordDeploymentCheckpoint(
        id, "candidate_started",
        RuntimeCheckpointCandidateStarted{.runtimeInstanceId = "ri-" + key,
                                          .providerInstanceId = "c-" + key,
                                          .localURL = "http://127.0.0.1:4000"},
        {}, true);
    // Reports the same digest that "artifact_built" recorded. The inspection thus refers to the
    // artifact that was built.
    journal().recordDeploymentCheckpoint(
        id, "artifact_inspected",
        RuntimeCheckpointInspectionCompleted{
            .summary = {.status = corvel::RuntimeInspectionStatusV1::passed,
                        .inspectedArtifactDigest = kDigest,
                        .violationCodes = {}}},
        {}, true);
    journal().recordDeploymentCheckpoint(id, "candidate_healthy",
                                         RuntimeCheckpointCandidateHealthy{}, {}, true);
    journal().recordDeploymentCheckpoint(
        id, "gateway_activated", RuntimeCheckpointGatewayActivated{.routeBindingId = "rb-" + key},
        {}, true);
    journal().recordDeploymentCheckpoint(id, "control_plane_recorded",
                                         RuntimeCheckpointControlPlaneRecorded{}, {}, true);
    // Ends the deployment. RequiresAnExactHealthyActiveArtifact shows that an operation still
    // pending on the application would block authoring.
    journal().finishOperation(id, State::succeeded, "ended", std::nullopt);
  }

  // Builds a new value on each call, so a test may change its copy freely. Against the active
  // release it keeps the application, local record and control-plane app and brings a new release
  // id, rel-2, and a new capsule id, capsule-2.
  corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2 request() const {
    return {
        .activeRuntimeApplicationId = "app-1",
        .replacementIdentity = {.localRecordId = "local-app-1",
                                .controlPlaneAppId = "cp-app-1",
                                .controlPlaneCapsuleId = "capsule-2",
                                .runtimeApplicationId = "app-1",
                                .releaseId = "rel-2"},
        .databaseAttachments = {attachment_},
        .runtimeSecretReferences = {
            {.name = "API_KEY", .scope = corvel::RuntimeSecretScopeV1::runtime, .version = "v2"}}};
  }

  corvel::RuntimePlanAuthoringResultV2 author(
      const corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& request) {
    return journal().authorDatabaseReconfigurationPlanV2(request);
  }

  // The plan as deployed, kept so that the authored plan's build, service and source digest can be
  // compared with it.
  corvel::RuntimePlanV1 active_;
  // The attachment as stored in SetUp. A request has to repeat it exactly, or it is refused as
  // stale.
  corvel::RuntimeDatabaseAttachmentV2 attachment_;
};

// The authored plan combines two sources: build, service and source digest come from the active
// plan, identity, runtime secrets and attachments from the request.
TEST_F(DatabaseReconfigurationAuthoringTest, TheNewPlanKeepsTheActiveArtifactsBuild) {
  const auto result = author(request());
  EXPECT_EQ(result.planHash, result.plan.planHash());
  EXPECT_TRUE(result.compatibilityCodes.empty());
  const corvel::RuntimePlanV1& base = result.plan.basePlan;
  EXPECT_EQ(base.identity, request().replacementIdentity);
  EXPECT_EQ(base.build, active_.build);
  EXPECT_EQ(base.service, active_.service);
  EXPECT_EQ(base.sourceSHA256, active_.sourceSHA256);
  EXPECT_EQ(base.data.kind, corvel::RuntimeDataKindV1::none);
  // The build secret stays, the active runtime secret gives way to the requested one.
  ASSERT_EQ(base.secrets.size(), 2u);
  // The order is fixed too: the secret kept from the active plan comes first and the requested one
  // follows. OLD_SECRET, which had runtime scope, is gone.
  EXPECT_EQ(base.secrets[0].name, "NPM_TOKEN");
  EXPECT_EQ(base.secrets[1].name, "API_KEY");
  EXPECT_EQ(result.plan.databaseAttachments, std::vector{attachment_});
  // Authoring returns a plan without recording a release; the single row is the one from SetUp's
  // deployment.
  EXPECT_EQ(count("releases"), 1);
}

TEST_F(DatabaseReconfigurationAuthoringTest, RefusesAStaleRequest) {
  const auto drifted = RuntimeJournalError::invalidTransition(
      "replacement release identity drifted from the active application");
  using Request = corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2;
  // Each change is applied to an otherwise valid request, so every case has one reason to be
  // refused.
  const struct {
    const char* why;
    std::function<void(Request&)> change;
    RuntimeJournalError expected;
  } cases[] = {
      {"the active release id", [](Request& r) { r.replacementIdentity.releaseId = "rel-1"; },
       drifted},
      {"another local record", [](Request& r) { r.replacementIdentity.localRecordId = "local-9"; },
       drifted},
      {"a capsule without a control-plane app",
       [](Request& r) { r.replacementIdentity.controlPlaneAppId.reset(); }, drifted},
      {"the active capsule",
       [](Request& r) { r.replacementIdentity.controlPlaneCapsuleId = "capsule-1"; },
       RuntimeJournalError::invalidTransition(
           "configuration-only authoring requires a fresh capsule identity")},
      {"a stale attachment",
       [](Request& r) { r.databaseAttachments[0].environment[0].name = "OTHER_PATH"; },
       RuntimeJournalError::invalidTransition(
           "replacement attachment snapshot is stale or detached")},
      {"more than 64 secrets with the build secret",
       [](Request& r) {
         // Creates S10 to S73, which is 64 runtime secrets. The build secret NPM_TOKEN kept from
         // the active plan brings the total to 65, so the limit applies to the combined list and
         // not to the request alone.
         r.runtimeSecretReferences.clear();
         for (int index = 10; index < 74; ++index) {
           r.runtimeSecretReferences.push_back({.name = "S" + std::to_string(index),
                                                .scope = corvel::RuntimeSecretScopeV1::runtime,
                                                .version = "v1"});
         }
       },
       RuntimeJournalError::boundExceeded("database_reconfiguration_secrets")},
  };
  // A new request per case keeps one case's change from reaching the next.
  for (const auto& c : cases) {
    Request changed = request();
    c.change(changed);
    EXPECT_EQ(journalErrorOf([&] { author(changed); }), c.expected) << c.why;
  }

  // Now the stored side changes and the request does not: a detached attachment gives the same
  // error as an outdated snapshot. The update has no WHERE clause and is not undone, so it has to
  // come after the table of cases.
  rawExecute("UPDATE database_attachments_v2 SET desired_state = 'detached'");
  EXPECT_EQ(journalErrorOf([&] { author(request()); }),
            RuntimeJournalError::invalidTransition(
                "replacement attachment snapshot is stale or detached"));
}

// Looks at the active release itself while the request stays valid. The conditions are broken one
// at a time, and each is repaired before the next, so that each refusal has a single cause.
TEST_F(DatabaseReconfigurationAuthoringTest, RequiresAnExactHealthyActiveArtifact) {
  const auto inexact = RuntimeJournalError::invalidTransition(
      "configuration-only authoring requires an exact healthy active artifact");
  rawExecute("UPDATE releases SET inspection_status = 'failed'");
  EXPECT_EQ(journalErrorOf([&] { author(request()); }), inexact);
  // Restores the inspection result in the same statement that clears the gateway flag, leaving the
  // flag as the one thing wrong.
  rawExecute("UPDATE releases SET inspection_status = 'passed', gateway_activated = 0");
  EXPECT_EQ(journalErrorOf([&] { author(request()); }), inexact);
  // With both columns repaired the same request is accepted, which confirms that they caused the
  // two refusals.
  rawExecute("UPDATE releases SET gateway_activated = 1");
  EXPECT_NO_THROW(author(request()));

  // A pending deployment makes the artifact inexact; once it failed, its release id is taken.
  const auto pending = begin(test::smallPlanWithOwnRecord("app-1", "rel-2"), "deploy-2");
  EXPECT_EQ(journalErrorOf([&] { author(request()); }), inexact);
  journal().finishOperation(pending.operationId, State::failed, "ended", std::nullopt);
  // The failed deployment no longer blocks authoring, but it used rel-2, the release id that
  // request() proposes. The error therefore changes from an inexact artifact to a drifted
  // identity.
  EXPECT_EQ(journalErrorOf([&] { author(request()); }),
            RuntimeJournalError::invalidTransition(
                "replacement release identity drifted from the active application"));
}

}  // namespace
}  // namespace tavrin
