/*
 * Stores databases, attachments, backups, sessions and operations through the fixture's helpers or
 * raw SQL, then reads them back through the journal's public calls. Raw SQL creates states that
 * the read path must refuse, such as a port beyond 16 bits or unsorted warnings. Expected errors
 * are compared as whole values, so both their kind and their text are fixed here. Within a test
 * the steps build on each other: rows added early still count in later expectations, and the clock
 * moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/journal/database_journal_test_support.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseObservedStateV2;
using test::journalErrorOf;

class DatabaseStatusJournal : public test::RuntimeDatabaseJournalFixture {
 protected:
  // Keeps the order in which databaseList returned the entries, so one comparison checks the
  // filter and the sort together.
  std::vector<std::string> listedIds(const std::string& workspaceId) {
    std::vector<std::string> ids;
    // The loop's hidden reference binds to a member of the temporary list, which keeps the whole
    // list alive until the loop ends.
    for (const auto& status : journal().databaseList({workspaceId}).databases) {
      ids.push_back(status.id());
    }
    return ids;
  }
};

TEST_F(DatabaseStatusJournal, ReadsEachShapeWithItsCountsAndNewestVerifiedBackup) {
  const auto sqlite = test::managedSQLiteResource("db-sqlite", 3);
  const auto postgres = test::managedPostgresResource("db-pg");
  const auto external = test::externalPostgresResource("db-ext", 2);
  for (const auto& resourceSpec : {sqlite, postgres, external}) {
    SCOPED_TRACE(resourceSpec.databaseId);
    // The warning codes are given in ascending order because the reader refuses any other;
    // "slow_checkpoint" before "disk_low" would be corrupt.
    const auto status =
        addDatabase(resourceSpec,
                    {.observedStorageBytes = 512, .warningCodes = {"disk_low", "slow_checkpoint"}});
    // Compares the whole resource record, so a column read into the wrong field shows up for
    // whichever of the three shapes uses it.
    EXPECT_EQ(status.database, resourceSpec);
    EXPECT_EQ(status.desiredState, corvel::RuntimeDatabaseDesiredStateV2::running);
    EXPECT_EQ(status.observedState, RuntimeDatabaseObservedStateV2::ready);
    EXPECT_EQ(status.observedStorageBytes, 512u);
    EXPECT_EQ(status.warningCodes, (std::vector<std::string>{"disk_low", "slow_checkpoint"}));
    EXPECT_EQ(status.attachmentCount, 0);
    EXPECT_EQ(status.latestVerifiedBackupId, std::nullopt);
    EXPECT_EQ(status.updatedAt, now());
  }

  // Detached attachments do not count.
  addAttachment(test::attachmentFor(postgres, "att-1", "app-1"));
  addAttachment(test::attachmentFor(postgres, "att-2", "app-2"), "detached", "detached");
  addAttachment(test::attachmentFor(postgres, "att-3", "app-3"), "attached", "failed");
  // The two are att-1 and att-3: a failed attachment still counts, since only the observed state
  // 'detached' takes one out.
  EXPECT_EQ(journal().databaseStatus({"db-pg"}).attachmentCount, 2);

  // The newest backup with a verification time wins, whatever became of it since; an unverified
  // newer one does not.
  addBackup({.backupId = "bk-old", .databaseId = "db-sqlite"});
  // The query picks by creation time, so the clock moves between backups; with equal times nothing
  // would decide which one is newest.
  advance(std::chrono::seconds(10));
  addBackup({.backupId = "bk-deleted",
             .databaseId = "db-sqlite",
             .state = "deleted",
             .localAvailable = false,
             .verifiedAt = now()});
  advance(std::chrono::seconds(10));
  addBackup({.backupId = "bk-planned", .databaseId = "db-sqlite", .state = "planned"});
  // bk-planned is newer but has no verification time. bk-deleted wins although its state is
  // deleted and no local copy is left, because the query looks at neither.
  EXPECT_EQ(journal().databaseStatus({"db-sqlite"}).latestVerifiedBackupId, "bk-deleted");
}

TEST_F(DatabaseStatusJournal, RefusesRowsThatDoNotDescribeADatabase) {
  const auto corrupt = [](std::string found) {
    return RuntimeJournalError::corruptDatabase(std::move(found));
  };
  const auto endpoint = corrupt("external database endpoint metadata is incomplete");
  const auto warnings = corrupt("database warning metadata is invalid");
  // Each change is the SET part of an UPDATE and spoils one column of an otherwise good row, so
  // the error can come from that column alone. Warning lists are cast to BLOB because the reader
  // takes that column as bytes.
  const struct {
    const char* why;
    std::string change;  // applied to the external database's row
    RuntimeJournalError error;
  } cases[] = {
      {"no port", "external_port = NULL", endpoint},
      {"port beyond 16 bits", "external_port = 65536", endpoint},
      {"port as text that is no number", "external_port = '54x'", endpoint},
      {"no host", "external_hostname = NULL", endpoint},
      {"another TLS mode", "external_tls_mode = 'require'", endpoint},
      {"warnings unsorted", "warning_codes_json = CAST('[\"b\",\"a\"]' AS BLOB)", warnings},
      {"warnings repeated", "warning_codes_json = CAST('[\"a\",\"a\"]' AS BLOB)", warnings},
      {"empty warning", "warning_codes_json = CAST('[\"\"]' AS BLOB)", warnings},
      {"warning too long",
       "warning_codes_json = CAST('[\"" + std::string(129, 'w') + "\"]' AS BLOB)", warnings},
  };
  const auto resourceSpec = test::externalPostgresResource("db-ext");
  addDatabase(resourceSpec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    rawExecute("UPDATE database_resources_v2 SET " + c.change + " WHERE database_id = 'db-ext'");
    EXPECT_EQ(journalErrorOf([&] { journal().databaseStatus({"db-ext"}); }), c.error);
    // Every case needs a fresh row. The endpoint is read before the warnings, so a port left at
    // NULL by the first case would hide each warning error behind the endpoint error.
    rawExecute("DELETE FROM database_resources_v2");
    addDatabase(resourceSpec);
  }

  // 65 warnings are too many; 64 are fine.
  std::vector<std::string> codes;
  // Gives w10 to w73, which is 64 codes. Starting at 10 keeps all numbers at two digits, so text
  // order equals number order; counting from 0 would put "w10" after "w9", where it does not sort.
  for (int index = 10; index < 74; ++index) codes.push_back("w" + std::to_string(index));
  addDatabase(test::managedSQLiteResource("db-64"), {.warningCodes = codes});
  // "w99" sorts after "w73", so the list stays in order and its length of 65 is the one thing
  // wrong with it.
  codes.push_back("w99");
  storeDatabase(test::managedSQLiteResource("db-65"), {.warningCodes = codes});
  EXPECT_EQ(storedStatus("db-64").warningCodes.size(), 64u);
  EXPECT_EQ(journalErrorOf([&] { journal().databaseStatus({"db-65"}); }), warnings);

  // The resource record's own rules and the JSON reader report their own errors.
  addDatabase(test::managedPostgresResource("db-pg"));
  // Kind, mode and warnings stay readable, so the row gets as far as the resource's own
  // validation, which rejects the version.
  rawExecute("UPDATE database_resources_v2 SET engine_version = '16' WHERE database_id = 'db-pg'");
  // Written as try and catch because the test needs the error's field, which EXPECT_THROW does not
  // hand over. ADD_FAILURE covers the case that nothing is thrown.
  try {
    journal().databaseStatus({"db-pg"});
    ADD_FAILURE() << "an invalid resource record was read";
  } catch (const corvel::RuntimePlanValidationError& error) {
    EXPECT_EQ(error.field(), "database.postgres");
  }
  // The version goes back to '17' first: validation runs before the warnings are decoded and would
  // otherwise fail again. '{}' is valid JSON but an object, not an array, so it is the decoding
  // step that fails.
  rawExecute(
      "UPDATE database_resources_v2 SET engine_version = '17', warning_codes_json = "
      "CAST('{}' AS BLOB) WHERE database_id = 'db-pg'");
  EXPECT_THROW(journal().databaseStatus({"db-pg"}), corvel::JsonDecodeError);

  // The identifier is well formed and passes the request check, so this error comes from the
  // missing row.
  EXPECT_EQ(journalErrorOf([&] { journal().databaseStatus({"db-unknown"}); }),
            RuntimeJournalError::recordNotFound("db-unknown"));
}

TEST_F(DatabaseStatusJournal, ListsAWorkspaceByDisplayNameWithoutCaseThenIdentifier) {
  // Varies just the identifier, name and workspace, the three values that listing depends on.
  const auto named = [](std::string id, std::string name, std::string workspace = "ws-1") {
    auto resourceSpec = test::managedSQLiteResource(std::move(id), 1, std::move(workspace));
    resourceSpec.displayName = std::move(name);
    return resourceSpec;
  };
  addDatabase(named("db-c", "beta"));
  addDatabase(named("db-a", "Beta"));
  addDatabase(named("db-b", "alpha"));
  addDatabase(named("db-z", "Ärger"));
  // Its name "aaa" would put it first in the list, so a missing filter on deleted databases could
  // not go unnoticed.
  addDatabase(named("db-gone", "aaa"), {.desiredState = "deleted", .observedState = "deleted"});
  addDatabase(named("db-deleting", "Zeta"),
              {.desiredState = "deleted", .observedState = "deleting"});
  addDatabase(named("db-other", "alpha", "ws-2"));

  // db-deleting is expected although its desired state is deleted, because the filter looks at the
  // observed state.
  EXPECT_EQ(listedIds("ws-1"),
            (std::vector<std::string>{"db-b", "db-a", "db-c", "db-deleting", "db-z"}));
  EXPECT_TRUE(listedIds("ws-empty").empty());

  std::vector<std::string> everywhere;
  for (const auto& status : journal().allDatabaseStatusesForHostingProfile()) {
    everywhere.push_back(status.id());
  }
  // The same rows in identifier order, now with db-other from the second workspace; db-gone is
  // left out here too.
  EXPECT_EQ(everywhere,
            (std::vector<std::string>{"db-a", "db-b", "db-c", "db-deleting", "db-other", "db-z"}));

  // One unreadable database fails the whole list.
  rawExecute(
      "UPDATE database_resources_v2 SET warning_codes_json = CAST('[\"b\",\"a\"]' AS BLOB) "
      "WHERE database_id = 'db-c'");
  EXPECT_EQ(journalErrorOf([&] { journal().databaseList({"ws-1"}); }),
            RuntimeJournalError::corruptDatabase("database warning metadata is invalid"));
  // The corrupt row belongs to ws-1. Listing ws-2 does not read it and still works.
  EXPECT_EQ(listedIds("ws-2"), std::vector<std::string>{"db-other"});
}

TEST_F(DatabaseStatusJournal, RequestsAreCheckedBeforeTheJournalIsRead) {
  // Gives an empty text when the call does not throw, which matches no expected field. Errors of
  // another type are not caught and fail the test; with no database stored, a skipped check in
  // databaseStatus would end in such an error.
  const auto fieldOf = [](auto call) -> std::string {
    try {
      call();
    } catch (const corvel::RuntimePlanValidationError& error) {
      return error.field();
    }
    return "";
  };
  EXPECT_EQ(fieldOf([&] { journal().databaseList({"ws 1"}); }), "database_list.workspace_id");
  EXPECT_EQ(fieldOf([&] { journal().databaseStatus({""}); }), "database_status.database_id");
  // Each pair has one bad identifier beside a good one: empty, 257 characters long, or holding a
  // control character. Only the first pair spells out its type, and the list takes its element
  // type from there.
  for (const auto& [databaseId, attachmentId] : {std::pair<std::string, std::string>{"", "att-1"},
                                                 {"db-1", std::string(257, 'a')},
                                                 {"db-1", "att\x01"}}) {
    EXPECT_EQ(journalErrorOf([&] { journal().databaseAttachment(databaseId, attachmentId); }),
              RuntimeJournalError::boundExceeded("database_attachment"));
  }
}

TEST_F(DatabaseStatusJournal, SwitchBlockersCountOnlyWorkStillRunning) {
  EXPECT_TRUE(journal().hostingProfileSwitchBlockers().empty());
  addDatabase(test::managedSQLiteResource("db-1"));

  // A write-unlocked session that is not closed blocks; closed or read-only ones do not.
  const auto session = [&](std::string id, std::string state, std::string access) {
    rawExecute(
        "INSERT INTO database_studio_sessions_v1 (session_id, database_id, database_generation,"
        " kind, mode, state, access, supports_schema_changes, supports_import, opened_at,"
        " last_activity_at, idle_expires_at, hard_expires_at) VALUES ('" +
        id + "', 'db-1', 1, 'sqlite', 'managed', '" + state + "', '" + access +
        "', 0, 0, 0, 0, 0, 0)");
  };
  session("s-closed", "closed", "changes_unlocked");
  session("s-read", "ready", "read_only");
  // Each of the two sessions fails one half of the condition: the first is closed though unlocked,
  // the second is open but read-only.
  EXPECT_TRUE(journal().hostingProfileSwitchBlockers().empty());
  session("s-write", "ready", "changes_unlocked");
  EXPECT_EQ(journal().hostingProfileSwitchBlockers(),
            std::vector<std::string>{"studio_write_session_active"});

  // Blocked and interrupted database operations do not block; a cancel request does.
  addDatabaseOperation({.operationId = "op-1",
                        .idempotencyKey = "k-1",
                        .databaseId = "db-1",
                        .backupId = "bk-1",
                        .state = "blocked"});
  addDatabaseOperation({.operationId = "op-2",
                        .idempotencyKey = "k-2",
                        .databaseId = "db-1",
                        .backupId = "bk-2",
                        .state = "interrupted"});
  // The one blocker is still the open write session s-write; op-1 and op-2 have added nothing.
  EXPECT_EQ(journal().hostingProfileSwitchBlockers().size(), 1u);
  addDatabaseOperation({.operationId = "op-3",
                        .idempotencyKey = "k-3",
                        .databaseId = "db-1",
                        .backupId = "bk-3",
                        .state = "cancel_requested"});

  // It belongs to the read-only session, which does not block by itself; the operation counts
  // through its own state.
  rawExecute(
      "INSERT INTO database_studio_operations_v1 (operation_id, session_id, request_hash, kind,"
      " state, created_at, updated_at) VALUES ('so-1', 's-read', 'h', 'sql', 'cancelling', 0, 0)");
  begin(test::smallPlanFor("app-1", "rel-1"), "deploy-1");

  // The codes follow the order of the table in the code, not that of the inserts: the write
  // session came first here and is listed last.
  EXPECT_EQ(journal().hostingProfileSwitchBlockers(),
            (std::vector<std::string>{"application_operation_active", "database_operation_active",
                                      "studio_operation_active", "studio_write_session_active"}));
}

TEST_F(DatabaseStatusJournal, AttachmentSnapshotIsTheStoredAttachmentOfThatDatabase) {
  const auto external = test::externalPostgresResource("db-ext");
  auto attachment =
      test::attachmentFor(external, "att-1", "app-1", corvel::RuntimeDatabaseAccessV2::readOnly);
  // Revision and credential generation sit in neighbouring columns, so they get different values;
  // a swap of the two would break the comparison below.
  attachment.revision = 4;
  attachment.credentialGeneration = 2;
  addDatabase(external);
  addAttachment(attachment);
  const auto stored = journal().databaseAttachment("db-ext", "att-1");
  // Covers the bindings as well, so the attachment built above must list them in the stored order,
  // by name and then output.
  EXPECT_EQ(stored, attachment);
  EXPECT_EQ(stored.environment.front().name, "DATABASE_TLS");

  // db-other does exist, so the refusal below comes from the pair not matching and not from an
  // unknown database. The error names the attachment, not the database.
  addDatabase(test::managedSQLiteResource("db-other"));
  EXPECT_EQ(journalErrorOf([&] { journal().databaseAttachment("db-other", "att-1"); }),
            RuntimeJournalError::recordNotFound("att-1"));
  EXPECT_EQ(journalErrorOf([&] { journal().databaseAttachment("db-ext", "att-2"); }),
            RuntimeJournalError::recordNotFound("att-2"));

  // A row that no longer passes the attachment's own rules is refused with them.
  rawExecute(
      "UPDATE database_attachments_v2 SET external_hostname = 'localhost' "
      "WHERE attachment_id = 'att-1'");
  // The row is still found and its enums are readable, so the refusal comes from validate at the
  // end of the read and carries that type of error, not corruptDatabase.
  EXPECT_THROW(journal().databaseAttachment("db-ext", "att-1"), corvel::RuntimePlanValidationError);
}

}  // namespace
}  // namespace tavrin
