/*
 * Runs the shared database queries against a journal database whose rows are mostly put there with
 * raw SQL. The fixture gives each test one application and two databases; a test adds its own
 * rows, calls the queries on the journal's queue, and then checks the answer, the error thrown or
 * the rows left behind. Writes under test go through a transaction, as their callers are expected
 * to provide one. Within a test the order of steps matters, because later checks build on rows and
 * clock changes left by earlier ones.
 */
#include <gtest/gtest.h>

#include "agent/journal/journal_rows.h"
#include "agent/journal/journal_test_support.h"
#include "shared/database/database_test_support.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseAttachmentV2;
using corvel::RuntimeDatabaseBackupScheduleV2;
using corvel::RuntimeDatabaseBindingOutputV2;
using corvel::RuntimeDatabaseCredentialChangeKindV2;
using corvel::RuntimeDatabaseKindV2;
using corvel::RuntimeDatabaseMutationRequestV2;
using corvel::RuntimeDatabaseOperationKindV2;
using test::journalErrorOf;

// Database rows arranged with raw SQL, as the database families would have left them.
class DatabaseQueriesTest : public test::RuntimeJournalFixture {
 protected:
  // Two databases are set up so that a test can ask for a row under the wrong database, which is a
  // different case from a row that does not exist.
  void SetUp() override {
    RuntimeJournalFixture::SetUp();
    rawExecute(
        "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id,"
        " display_name, state, created_at, updated_at)"
        " VALUES ('app-1', 'ws-1', 'local-1', 'App', 'managed', 0, 0);");
    seedDatabase("db-1");
    seedDatabase("db-2");
  }

  // The id is pasted into the SQL text, so it must not contain a quote. Generation 2 is the number
  // that the connections, reports and mutation requests of these tests also carry.
  void seedDatabase(const std::string& databaseId) {
    rawExecute(
        "INSERT INTO database_resources_v2 (database_id, workspace_id, placement_device_id,"
        " display_name, kind, mode, engine_version, desired_state, observed_state, generation,"
        " warning_codes_json, created_at, updated_at) VALUES ('" +
        databaseId +
        "', 'ws-1', 'device-1', 'Data', 'sqlite', 'managed', '3.45.0', 'running', 'ready', 2,"
        " '[]', 0, 0);");
  }

  // Unlike the other arguments, source and target are pasted in without quotes, so that the
  // default NULL becomes a real SQL NULL. A caller who wants a value has to bring the quotes
  // along, as in "'db-1'".
  void seedOperation(const std::string& operationId, const std::string& kind,
                     const std::string& databaseId, const std::string& source = "NULL",
                     const std::string& target = "NULL") {
    rawExecute(
        "INSERT INTO database_operations_v2 (operation_id, idempotency_key, request_hash, kind,"
        " database_id, expected_generation, state, checkpoint, created_at, updated_at,"
        " source_database_id, target_database_id) VALUES ('" +
        operationId + "', 'key-" + operationId + "', 'hash', '" + kind + "', '" + databaseId +
        "', 1, 'pending', 'intent_recorded', 0, 0, " + source + ", " + target + ");");
  }

  void seedConnection(const std::string& connectionId, const std::string& databaseId,
                      const std::string& state) {
    // The connection row names the operation that opened it, so that operation is added first
    // under a derived id: connection lc-closed gets operation open-lc-closed.
    seedOperation("open-" + connectionId, "open_local_connection", databaseId);
    rawExecute(
        "INSERT INTO database_local_connections_v2 (local_connection_id, database_id,"
        " database_generation, state, host, credential_generation, opened_operation_id,"
        " created_at, updated_at) VALUES ('" +
        connectionId + "', '" + databaseId + "', 2, '" + state + "', '127.0.0.1', 1, 'open-" +
        connectionId + "', 0, 0);");
  }

  // `count` database state reports of one database, numbered on from `first`.
  void seedReports(const std::string& databaseId, int first, int count) {
    // A test may call this twice for one database, and OR IGNORE lets the second call keep the
    // stream row made by the first.
    rawExecute(
        "INSERT OR IGNORE INTO database_state_report_streams_v2 (database_id, generation,"
        " updated_at) VALUES ('" +
        databaseId + "', 2, 0);");
    // The recursion yields one number per row. From 1 with a count of 63 it stops at 63; from 64
    // with a count of 1 the condition 64 < 64 fails at once and one row results. The starting row
    // is unconditional, so a count of 0 would still insert one.
    rawExecute("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
               " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(first + count - 1) +
               ") INSERT INTO database_state_report_queue_v2 (database_id, generation,"
               " report_sequence, payload, payload_sha256, created_at) SELECT '" +
               databaseId + "', 2, i, x'00', 'digest', 0 FROM n;");
  }

  // Runs the body on the journal's queue, where the queries have to run, and hands back whatever
  // the body returns.
  template <class Body>
  auto onDatabase(Body&& body) {
    return journal().onQueue([&](RuntimeJournalDatabase& database) { return body(database); });
  }
  // Wraps the body in a transaction on the queue. Queries that write more than one row need this,
  // so that an exception takes back what was written before it.
  template <class Body>
  void inTransaction(Body&& body) {
    onDatabase(
        [&](RuntimeJournalDatabase& database) { database.transaction([&] { body(database); }); });
  }

  void insertAttachment(const RuntimeDatabaseAttachmentV2& attachment) {
    inTransaction([&](RuntimeJournalDatabase& database) {
      insertDatabaseAttachment(database, attachment, now());
    });
  }
};

TEST_F(DatabaseQueriesTest, ExistenceReadsAnswerFromTheirRows) {
  // The four backups differ only in state and available copies: local copy only, remote copy only,
  // verified with no copy, and a local copy that is not yet verified. Just the first two can be
  // restored.
  rawExecute(
      "INSERT INTO database_backups_v2 (backup_id, database_id, database_generation, kind, state,"
      " local_available, remote_available, created_at) VALUES"
      " ('bk-local', 'db-1', 2, 'sqlite', 'verified', 1, 0, 0),"
      " ('bk-remote', 'db-1', 2, 'sqlite', 'verified', 0, 1, 0),"
      " ('bk-gone', 'db-1', 2, 'sqlite', 'verified', 0, 0, 0),"
      " ('bk-pending', 'db-1', 2, 'sqlite', 'pending', 1, 0, 0);");
  // The expired connection belongs to db-1 and the closed one to db-2, so the same question must
  // get opposite answers for the two databases.
  seedConnection("lc-expired", "db-1", "expired");
  seedConnection("lc-closed", "db-2", "closed");

  onDatabase([&](RuntimeJournalDatabase& database) {
    const auto restorable = [&](const char* backup, std::uint64_t generation,
                                RuntimeDatabaseKindV2 kind) {
      return databaseBackupIsRestorable(database, backup, "db-1", generation, kind);
    };
    EXPECT_TRUE(restorable("bk-local", 2, RuntimeDatabaseKindV2::sqlite));
    EXPECT_TRUE(restorable("bk-remote", 2, RuntimeDatabaseKindV2::sqlite));
    EXPECT_FALSE(restorable("bk-gone", 2, RuntimeDatabaseKindV2::sqlite));
    EXPECT_FALSE(restorable("bk-pending", 2, RuntimeDatabaseKindV2::sqlite));
    // The backup is the one accepted above; this call changes only the generation and the next
    // only the kind, so each refusal has a single cause.
    EXPECT_FALSE(restorable("bk-local", 3, RuntimeDatabaseKindV2::sqlite));
    EXPECT_FALSE(restorable("bk-local", 2, RuntimeDatabaseKindV2::postgres));
    // This generation is too large for SQLite's signed integer and is refused while being bound.
    // The generation is bound before the kind, so the empty kind passed here has no influence.
    EXPECT_EQ(journalErrorOf([&] { (void)restorable("bk-local", UINT64_MAX, {}); }),
              RuntimeJournalError::boundExceeded("sqlite_integer"));

    // The same pending backup was not restorable above, yet it exists, and only under its own
    // database.
    EXPECT_TRUE(databaseBackupExists(database, "bk-pending", "db-1"));
    EXPECT_FALSE(databaseBackupExists(database, "bk-pending", "db-2"));

    EXPECT_TRUE(databaseHasUnclosedTemporaryConnection(database, "db-1"));
    EXPECT_FALSE(databaseHasUnclosedTemporaryConnection(database, "db-2"));
    EXPECT_EQ(databaseLocalConnectionState(database, "lc-expired"),
              (RuntimeDatabaseLocalConnectionState{"db-1", "expired"}));
    EXPECT_EQ(databaseLocalConnectionState(database, "lc-none"), std::nullopt);
  });
}

TEST_F(DatabaseQueriesTest, InsertsAnAttachmentWithItsBindings) {
  insertAttachment(
      corvel::test::sqliteAttachment("db-1", "att-1", "app-1",
                                     {{"DB_FILE", RuntimeDatabaseBindingOutputV2::filePath},
                                      {"DB_URI", RuntimeDatabaseBindingOutputV2::uri}}));
  // The condition names every column of interest, so a count of 1 proves them all at once. The
  // time 1767225600 is the fixture's now(), and created_at equals updated_at because one timestamp
  // is bound to both.
  EXPECT_EQ(count("database_attachments_v2",
                  "attachment_id = 'att-1' AND desired_state = 'attached' AND observed_state ="
                  " 'provisioning' AND access = 'owner' AND private_hostname IS NULL AND"
                  " sqlite_path = '/data/tavrin-databases/app.sqlite' AND created_at = 1767225600"
                  " AND updated_at = created_at"),
            1);
  // The rows are sorted in the inner query so that the joined text does not depend on the order in
  // which the bindings were inserted.
  EXPECT_EQ(rawString("SELECT group_concat(name || ':' || output, ',') FROM"
                      " (SELECT * FROM database_environment_bindings_v2 ORDER BY name)"),
            "DB_FILE:file_path,DB_URI:uri");
  onDatabase([&](RuntimeJournalDatabase& database) {
    EXPECT_EQ(databaseAttachmentIdentity(database, "att-1"), "db-1");
    EXPECT_EQ(databaseAttachmentIdentity(database, "att-2"), std::nullopt);
    EXPECT_EQ(databaseAttachmentForApplication(database, "db-1", "app-1"), "att-1");
    // The application is attached to db-1 only, so asking about db-2 must find nothing although
    // the application itself exists.
    EXPECT_EQ(databaseAttachmentForApplication(database, "db-2", "app-1"), std::nullopt);
  });
}

TEST_F(DatabaseQueriesTest, AFailedAttachmentInsertLeavesNothing) {
  // A name bound twice is refused by the key; the transaction takes the attachment row back too.
  auto repeated = corvel::test::sqliteAttachment(
      "db-1", "att-1", "app-1", {{"DB_FILE", RuntimeDatabaseBindingOutputV2::filePath}});
  onDatabase([&](RuntimeJournalDatabase& database) {
    EXPECT_EQ(journalErrorOf([&] {
                database.transaction([&] {
                  insertDatabaseAttachment(database, repeated, now());
                  // The call above has already written DB_FILE for this attachment, so this one
                  // repeats it and fails after two successful inserts. That gives the rollback
                  // something to undo.
                  insertDatabaseEnvironmentBindings(database, repeated);
                });
              }).kind(),
              RuntimeJournalError::Kind::databaseFailure);
  });
  auto invalid = corvel::test::sqliteAttachment("db-1", "att-1", "app-1");
  // Revision 0 is turned down by the attachment's own validation before any SQL runs. The error
  // therefore is a validation error and not a journal error, and it reaches the test unchanged
  // through the transaction and the queue.
  invalid.revision = 0;
  EXPECT_THROW(insertAttachment(invalid), corvel::RuntimePlanValidationError);
  // Checked after both attempts, so rows left over from either the repeated binding or the invalid
  // revision would show up here.
  EXPECT_EQ(count("database_attachments_v2"), 0);
  EXPECT_EQ(count("database_environment_bindings_v2"), 0);
}

TEST_F(DatabaseQueriesTest, AttachmentChangesFollowTheRevisionRules) {
  RuntimeDatabaseAttachmentV2 stored = corvel::test::sqliteAttachment(
      "db-1", "att-1", "app-1", {{"DB_FILE", RuntimeDatabaseBindingOutputV2::filePath}});
  // Revision and credential generation start at different numbers, so a check that mixed up the
  // two counters would not pass unnoticed.
  stored.revision = 4;
  stored.credentialGeneration = 7;
  insertAttachment(stored);

  // The default rule suits a detach: it allows no credential change, keeps the credential
  // generation and, as the cases below show, requires the rest of the attachment to stay the same.
  const RuntimeAttachmentRevisionRule detach{};
  const RuntimeAttachmentRevisionRule rotate{
      .credentialAdvances = true,
      .requireUnchangedContract = true,
      .credentialChangeKind = RuntimeDatabaseCredentialChangeKindV2::managedRotation};
  // Builds a request that the rule for its kind would accept, moving the revision from 4 to 5 and,
  // for a rotation, the credential generation from 7 to 8.
  const auto request = [&](RuntimeDatabaseOperationKindV2 kind, auto change) {
    RuntimeDatabaseMutationRequestV2 mutation;
    mutation.operation = {.idempotencyKey = "key-1",
                          .requestHash = "",
                          .kind = kind,
                          .databaseId = "db-1",
                          .attachmentId = "att-1",
                          .expectedGeneration = 2};
    mutation.attachment = stored;
    mutation.attachment->revision = 5;
    if (kind == RuntimeDatabaseOperationKindV2::rotateCredential) {
      mutation.attachment->credentialGeneration = 8;
      mutation.credentialChange = corvel::RuntimeDatabaseCredentialChangeV2{
          RuntimeDatabaseCredentialChangeKindV2::managedRotation, 4, 7};
    }
    // Applied last, so that a case can overwrite or remove any of the values set above.
    change(mutation);
    return mutation;
  };
  using M = RuntimeDatabaseMutationRequestV2;
  constexpr auto kDetach = RuntimeDatabaseOperationKindV2::detachDatabase;
  constexpr auto kRotate = RuntimeDatabaseOperationKindV2::rotateCredential;
  const auto none = [](M&) {};
  // Each refused case alters one thing in an otherwise valid request, so the expected text shows
  // which check stopped it. Several rotation cases share a text because the kind, the previous
  // numbers and the presence of the change are tested together.
  const struct {
    const char* why;
    M mutation;
    RuntimeAttachmentRevisionRule rule;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"detach", request(kDetach, none), detach, ""},
      {"rotation", request(kRotate, none), rotate, ""},
      {"no attachment", request(kDetach, [](M& m) { m.attachment.reset(); }), detach,
       "database attachment snapshot is missing"},
      {"attachment of another id",
       request(kDetach, [](M& m) { m.attachment->attachmentId = "att-2"; }), detach,
       "database attachment snapshot is missing"},
      {"detach keeps the revision", request(kDetach, [](M& m) { m.attachment->revision = 4; }),
       detach, "database attachment revision did not advance exactly once"},
      {"detach with a credential change",
       request(kDetach,
               [](M& m) {
                 // The previous numbers 4 and 7 match the stored row, so it is the mere presence
                 // of the change that a detach refuses.
                 m.credentialChange = corvel::RuntimeDatabaseCredentialChangeV2{
                     RuntimeDatabaseCredentialChangeKindV2::accessLevel, 4, 7};
               }),
       detach, "database credential change is not allowed for this operation"},
      {"detach changes the access",
       request(kDetach,
               [](M& m) { m.attachment->access = corvel::RuntimeDatabaseAccessV2::readOnly; }),
       detach, "database attachment contract changed during a credential or detach operation"},
      {"detach changes a binding",
       request(kDetach, [](M& m) { m.attachment->environment[0].name = "DATA_FILE"; }), detach,
       "database attachment contract changed during a credential or detach operation"},
      {"detach advances the credential",
       request(kDetach, [](M& m) { m.attachment->credentialGeneration = 8; }), detach,
       "database credential generation changed unexpectedly"},
      {"rotation from a stale generation",
       request(kRotate, [](M& m) { m.credentialChange->previousCredentialGeneration = 6; }), rotate,
       "database credential change does not match the current generation"},
      {"rotation of another kind",
       request(kRotate,
               [](M& m) {
                 // Only the kind is swapped. The numbers still fit the stored attachment, which
                 // shows that a rotation does not accept a change of another sort.
                 m.credentialChange->kind =
                     RuntimeDatabaseCredentialChangeKindV2::externalReplacement;
               }),
       rotate, "database credential change does not match the current generation"},
      {"rotation without change", request(kRotate, [](M& m) { m.credentialChange.reset(); }),
       rotate, "database credential change does not match the current generation"},
      {"rotation by two", request(kRotate, [](M& m) { m.attachment->credentialGeneration = 9; }),
       rotate, "database credential generation did not advance exactly once"},
  };
  // The validation only reads, so the stored attachment stays at revision 4 and generation 7 and
  // the cases do not affect one another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    onDatabase([&](RuntimeJournalDatabase& database) {
      if (c.refusal.empty()) {
        EXPECT_NO_THROW(validateAttachmentRevisionMutation(database, c.mutation, c.rule));
      } else {
        EXPECT_EQ(journalErrorOf(
                      [&] { validateAttachmentRevisionMutation(database, c.mutation, c.rule); }),
                  RuntimeJournalError::invalidTransition(c.refusal));
      }
    });
  }
  // Stored under another database, the attachment is not found.
  auto elsewhere = request(kDetach, [](M& m) { m.operation.databaseId = "db-2"; });
  onDatabase([&](RuntimeJournalDatabase& database) {
    EXPECT_EQ(
        journalErrorOf([&] { validateAttachmentRevisionMutation(database, elsewhere, detach); }),
        RuntimeJournalError::recordNotFound("att-1"));
  });
}

TEST_F(DatabaseQueriesTest, ScheduleUpsertKeepsRevisionsAndRunTimes) {
  // Both run times are filled in on purpose, to show that the upsert does not take them from the
  // caller.
  RuntimeDatabaseBackupScheduleV2 schedule{.databaseId = "db-1",
                                           .enabled = true,
                                           .timezoneIdentifier = "UTC",
                                           .cadence = corvel::RuntimeBackupCadenceV2::hourly,
                                           .minute = 15,
                                           .localRetentionCount = 5,
                                           .remoteRetentionCount = 10,
                                           .revision = 2,
                                           .lastRunAt = now(),
                                           .nextRunAt = now()};
  // Collects the time given to each call of nextRun, so its size tells how often a next run was
  // computed.
  std::vector<RuntimeJournalTime> asked;
  const RuntimeBackupScheduleNextRun nextRun = [&](RuntimeJournalTime after,
                                                   const RuntimeDatabaseBackupScheduleV2&) {
    asked.push_back(after);
    return after + std::chrono::minutes(15);
  };
  const auto upsert = [&](const RuntimeDatabaseBackupScheduleV2& value) {
    inTransaction([&](RuntimeJournalDatabase& database) {
      upsertBackupSchedule(database, value, now(), nextRun);
    });
  };

  upsert(schedule);  // the given run times are not taken: no last run yet, the next computed
  // The next run is now() plus the 15 minutes added by the callback: 1767225600 + 900 =
  // 1767226500.
  EXPECT_EQ(count("database_backup_schedules_v2",
                  "revision = 2 AND last_run_at IS NULL AND next_run_at = 1767226500 AND"
                  " hour IS NULL AND cadence = 'hourly' AND r2_enabled = 0"),
            1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], now());

  // The upsert never sets a new last run by itself, so one is written directly. Its odd value
  // makes it easy to see below that it was carried over.
  rawExecute("UPDATE database_backup_schedules_v2 SET last_run_at = 1767220000");
  // The clock moves on so that a write would be visible: a replay that touched the row would leave
  // updated_at at 1767225660 instead of 1767225600.
  advance(std::chrono::minutes(1));
  RuntimeDatabaseBackupScheduleV2 replay = schedule;
  replay.lastRunAt.reset();
  upsert(replay);  // same revision and configuration: nothing written
  EXPECT_EQ(count("database_backup_schedules_v2", "updated_at = 1767225600"), 1);

  // Still revision 2, but with a daily cadence and an hour, so it is neither a repeat nor an
  // advance.
  RuntimeDatabaseBackupScheduleV2 other = schedule;
  other.cadence = corvel::RuntimeBackupCadenceV2::daily;
  other.hour = 4;
  EXPECT_EQ(journalErrorOf([&] { upsert(other); }),
            RuntimeJournalError::invalidTransition(
                "backup schedule revision conflicts with stored configuration"));
  // The configuration differs here too, but an older revision is refused as stale before
  // configurations are compared.
  other.revision = 1;
  EXPECT_EQ(journalErrorOf([&] { upsert(other); }),
            RuntimeJournalError::invalidTransition("backup schedule revision is stale"));

  other.revision = 3;
  other.enabled = false;
  upsert(other);  // disabled: no next run; the stored last run stays
  // Everything from the new revision is stored, with updated_at one minute later at 1767225660.
  // The last run is the value written directly above, although the schedule passed in carries
  // another.
  EXPECT_EQ(count("database_backup_schedules_v2",
                  "revision = 3 AND enabled = 0 AND next_run_at IS NULL AND"
                  " last_run_at = 1767220000 AND hour = 4 AND updated_at = 1767225660"),
            1);
  // The callback ran for the first save only. The replay and the two refusals ended before it, and
  // the disabled schedule does not ask for a next run.
  EXPECT_EQ(asked.size(), 1u);

  // Revision 4 would be a valid advance, so the minute is what fails. Validation comes first,
  // before the stored schedule is even read.
  other.revision = 4;
  other.minute = 60;
  EXPECT_THROW(upsert(other), corvel::RuntimePlanValidationError);
}

TEST_F(DatabaseQueriesTest, RestoreTargetMustBeAnotherDatabase) {
  // Only op-good meets every condition. The others each miss one: source equal to target, filed
  // under the source, no source, or, for op-backup, the right ids on an operation of another kind.
  seedOperation("op-good", "restore_as_new", "db-2", "'db-1'", "'db-2'");
  seedOperation("op-same", "restore_as_new", "db-2", "'db-2'", "'db-2'");
  seedOperation("op-under-source", "restore_as_new", "db-1", "'db-1'", "'db-2'");
  seedOperation("op-no-source", "restore_as_new", "db-2", "NULL", "'db-2'");
  seedOperation("op-backup", "create_backup", "db-2", "'db-1'", "'db-2'");
  onDatabase([&](RuntimeJournalDatabase& database) {
    EXPECT_EQ(databaseRestoreTargetIdentity(database, "op-good"), "db-2");
    // op-missing was never added. It is expected to give the same error as the incomplete rows,
    // since the query cannot tell an absent operation from one of another kind.
    for (const char* operationId :
         {"op-same", "op-under-source", "op-no-source", "op-backup", "op-missing"}) {
      SCOPED_TRACE(operationId);
      EXPECT_EQ(
          journalErrorOf([&] { (void)databaseRestoreTargetIdentity(database, operationId); }),
          RuntimeJournalError::corruptDatabase("restore target operation identity is incomplete"));
    }
  });
}

TEST_F(DatabaseQueriesTest, StateReportQueuesAreBounded) {
  const auto check = [&](std::string_view table, std::string_view column,
                         const std::string& resource) {
    onDatabase([&](RuntimeJournalDatabase& database) {
      validateStateReportCapacity(database, table, column, resource);
    });
  };
  const auto checkDatabase = [&](const std::string& databaseId) {
    check(kDatabaseStateReportQueueTable, "database_id", databaseId);
  };

  // The check counts what is already queued, so 63 reports leave room for one more and 64 leave
  // none.
  seedReports("db-1", 1, 63);
  EXPECT_NO_THROW(checkDatabase("db-1"));  // the 64th is accepted
  seedReports("db-1", 64, 1);
  EXPECT_EQ(journalErrorOf([&] { checkDatabase("db-1"); }),
            RuntimeJournalError::boundExceeded("database_state_reports_per_resource"));
  // The limit for one resource applies to each queue by itself, and the 64 reports in total are
  // still far below the overall limit, so the attachment queue accepts a report.
  EXPECT_NO_THROW(check(kDatabaseAttachmentStateReportQueueTable, "attachment_id", "att-1"));

  // Adds 4096 - 64 - 1 = 4031 reports to the 64 of db-1, which makes 4095, one short of the
  // overall limit. The next insert brings the total to 4096.
  seedReports("db-2", 1, 4096 - 64 - 1);
  // db-3 has no reports of its own, so only the overall limit can refuse it. Asking for db-1 or
  // db-2 would hit the limit for one resource first.
  EXPECT_NO_THROW(checkDatabase("db-3"));
  seedReports("db-2", 4096 - 64, 1);
  EXPECT_EQ(journalErrorOf([&] { checkDatabase("db-3"); }),
            RuntimeJournalError::boundExceeded("database_state_reports"));

  const struct {
    std::string_view table, column;
  } unknown[] = {
      {"database_state_report_queue_v2 --", "database_id"},
      {kDatabaseStateReportQueueTable, "attachment_id"},
      {"database_state_report_streams_v2", "database_id"},
      {kDatabaseAttachmentStateReportQueueTable, "attachment_id = attachment_id OR 1"},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(std::string(c.table) + " " + std::string(c.column));
    // db-1 is already full, so a check that got as far as counting would report a bound exceeded.
    // The different error shows that the names are refused before any SQL is built from them.
    EXPECT_EQ(journalErrorOf([&] { check(c.table, c.column, "db-1"); }),
              RuntimeJournalError::corruptDatabase("state report queue identifier is invalid"));
  }
}

}  // namespace
}  // namespace tavrin
