/*
 * Exercises how a journal records, refuses and replays operations on databases, their attachments,
 * backups, schedules and temporary connections. The fixture tests seed rows, build a request with
 * mutationOf, pass it through begin or beginError, and then compare the returned status, the
 * raised error and the raw table contents. The journal refuses a second unfinished operation on a
 * database, so tests that begin several in a row set the earlier one to succeeded with raw SQL in
 * between. The last two tests need no journal and call the snapshot and attachment validators
 * directly on values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agent/journal/database_journal_test_support.h"
#include "agent/journal/database_operation_rows.h"
#include "agent/journal/journal_open.h"
#include "shared/database/database_operations_v2.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseAccessV2;
using corvel::RuntimeDatabaseAttachmentV2;
using corvel::RuntimeDatabaseCredentialChangeKindV2;
using corvel::RuntimeDatabaseMutationRequestV2;
using corvel::RuntimeDatabaseOperationStatusV2;
using corvel::RuntimeDatabaseResourceSpecV2;
using corvel::RuntimeOperationStateV1;
using Kind = corvel::RuntimeDatabaseOperationKindV2;
using test::journalErrorOf;

// Expected errors are compared as whole values, reason text included, so rewording a refusal in
// the journal breaks the tests that name it.
RuntimeJournalError refused(std::string reason) {
  return RuntimeJournalError::invalidTransition(std::move(reason));
}

/// A mutation of `kind` on the snapshot's database; the hash is set when it is begun.
RuntimeDatabaseMutationRequestV2 mutationOf(Kind kind, std::string key,
                                            const RuntimeDatabaseResourceSpecV2& snapshot,
                                            std::uint64_t expectedGeneration) {
  // The database id is taken from the snapshot, so the two agree from the start. Callers add
  // whatever else the kind needs, such as a backup id or an attachment, before the request is
  // begun.
  RuntimeDatabaseMutationRequestV2 request;
  request.operation.idempotencyKey = std::move(key);
  request.operation.kind = kind;
  request.operation.databaseId = snapshot.databaseId;
  request.operation.expectedGeneration = expectedGeneration;
  request.database = snapshot;
  return request;
}

// Raw SQL helpers from the base fixture let these tests see columns that the returned status does
// not carry, and set up states that the public calls would refuse.
class DatabaseOperationJournalTest : public test::RuntimeDatabaseJournalFixture {
 protected:
  // The hash is computed last, over the request as the test finally shaped it, so changes made
  // after mutationOf are covered. The request is taken by value: the caller's copy keeps its old
  // hash and can be altered and begun again.
  RuntimeDatabaseOperationStatusV2 begin(RuntimeDatabaseMutationRequestV2 request) {
    request.operation.requestHash = request.computedRequestHash();
    return journal().beginDatabaseOperation(request);
  }
  // Goes through begin, so a refused request still carries a correct hash and the error comes from
  // the rule under test, not from hash validation.
  RuntimeJournalError beginError(RuntimeDatabaseMutationRequestV2 request) {
    return journalErrorOf([&] { begin(std::move(request)); });
  }
  // The expected generation equals the snapshot's own, because attaching leaves the database
  // generation alone, unlike start, stop, update and delete. Tests for detaching and revoking
  // reuse this helper and overwrite the kind before the request is begun.
  RuntimeDatabaseMutationRequestV2 attachMutation(const RuntimeDatabaseResourceSpecV2& resourceSpec,
                                                  const RuntimeDatabaseAttachmentV2& attachment,
                                                  std::string key) {
    auto request =
        mutationOf(Kind::attachDatabase, std::move(key), resourceSpec, resourceSpec.generation);
    request.operation.attachmentId = attachment.attachmentId;
    request.attachment = attachment;
    return request;
  }
  std::string stateOf(const std::string& operationId) {
    return rawString(
               "SELECT state || '/' || checkpoint FROM database_operations_v2 "
               "WHERE operation_id = '" +
               operationId + "'")
        .value_or("<none>");
  }
};

TEST_F(DatabaseOperationJournalTest, CreateRecordsTheIntentAndReplaysAnsweredByKey) {
  // Creation does not advance the generation: the snapshot says 2, the request expects 2, and the
  // stored row below also holds 2.
  const auto resourceSpec = test::managedPostgresResource("db-1", 2);
  const RuntimeDatabaseOperationStatusV2 first =
      begin(mutationOf(Kind::createDatabase, "key-1", resourceSpec, 2));
  EXPECT_EQ(first.kind, Kind::createDatabase);
  EXPECT_EQ(first.databaseId, "db-1");
  EXPECT_EQ(first.state, RuntimeOperationStateV1::pending);
  EXPECT_EQ(first.checkpoint, "intent_recorded");
  EXPECT_EQ(first.createdAt, now());
  // An id equal to its own lowercased form has no upper-case letters.
  EXPECT_EQ(first.operationId, corvel::lowercased(first.operationId));
  // Recording the intent already creates the resource row. What is wanted (running) is kept apart
  // from what has been seen so far (provisioning), and the warnings start as an empty JSON list.
  EXPECT_EQ(rawString("SELECT desired_state || '/' || observed_state || '/' || generation || '/' "
                      "|| CAST(warning_codes_json AS TEXT) FROM database_resources_v2"),
            "running/provisioning/2/[]");
  EXPECT_EQ(storedStatus("db-1").database, resourceSpec);

  // A replay returns the recorded status as it is now, and writes nothing.
  journal().checkpointDatabaseOperation(first.operationId, RuntimeOperationStateV1::running,
                                        "provisioning", std::nullopt);
  // Moving the clock makes the replay arrive later than the original request; it must still be
  // matched by its key alone.
  advance(std::chrono::seconds(5));
  const auto replay = begin(mutationOf(Kind::createDatabase, "key-1", resourceSpec, 2));
  EXPECT_EQ(replay.operationId, first.operationId);
  // The answer is read from the row as it stands: the first reply said "intent_recorded", while
  // the checkpoint above has since moved it to "provisioning".
  EXPECT_EQ(replay.checkpoint, "provisioning");
  EXPECT_EQ(count("database_operations_v2"), 1);

  // The new display name changes the request, and with it the hash, while the key stays "key-1".
  // The answer is a key conflict and not "database identity already exists", so the key is looked
  // up before the identity is checked.
  auto renamed = resourceSpec;
  renamed.displayName = "Renamed";
  EXPECT_EQ(beginError(mutationOf(Kind::createDatabase, "key-1", renamed, 2)),
            RuntimeJournalError::idempotencyConflict("key-1"));
  // A fresh key gets past the replay lookup, and the request then fails because db-1 is already
  // stored.
  EXPECT_EQ(beginError(mutationOf(Kind::createDatabase, "key-2", resourceSpec, 2)),
            refused("database identity already exists"));
  EXPECT_EQ(count("database_operations_v2"), 1);
}

TEST_F(DatabaseOperationJournalTest, LifecycleAdvancesTheGenerationByExactlyOne) {
  auto resourceSpec = test::managedPostgresResource("db-1", 3);
  addDatabase(resourceSpec);
  auto next = resourceSpec;
  next.generation = 4;
  // The request is consistent in itself, since snapshot 3 is one past expected 2. It is refused
  // because the stored generation is 3, so the caller worked from an old view.
  EXPECT_EQ(beginError(mutationOf(Kind::startDatabase, "start-stale", resourceSpec, 2)),
            refused("database generation changed"));

  // A lifecycle request names the generation it starts from and carries a snapshot one higher:
  // expected 3, snapshot 4. The stored resource moves to 4 as soon as the intent is recorded,
  // before the work is done.
  const auto stop = begin(mutationOf(Kind::stopDatabase, "stop", next, 3));
  EXPECT_EQ(storedStatus("db-1").database.generation, 4u);
  EXPECT_EQ(rawString("SELECT desired_state FROM database_resources_v2"), "stopped");
  // The operation row keeps the generation the caller started from, 3, and not the new 4.
  EXPECT_EQ(rawInt("SELECT expected_generation FROM database_operations_v2"), 3);

  // One operation at a time, whatever its kind.
  auto renamed = next;
  // Generation 5 follows the stored 4, so the request is valid apart from the stop that is still
  // pending.
  renamed.generation = 5;
  renamed.displayName = "Renamed";
  EXPECT_EQ(beginError(mutationOf(Kind::updateDatabase, "update", renamed, 4)),
            refused("database already has a nonterminal operation"));
  // Raw SQL is needed to finish the operation here, because checkpointDatabaseOperation refuses
  // succeeded as a target state.
  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded'");
  // The key "update" can be used again because the refused attempt above left no operation row
  // behind to claim it.
  begin(mutationOf(Kind::updateDatabase, "update", renamed, 4));
  EXPECT_EQ(storedStatus("db-1").database, renamed);
  // An update replaces the settings but leaves the desired state alone, so a stopped database
  // stays stopped when it is renamed.
  EXPECT_EQ(rawString("SELECT desired_state FROM database_resources_v2"), "stopped");
  EXPECT_EQ(stop.state, RuntimeOperationStateV1::pending);
}

TEST_F(DatabaseOperationJournalTest, DeletionSupersedesLifecycleWorkAndOnlyThat) {
  const auto resourceSpec = test::managedPostgresResource("db-1", 1);
  addDatabase(resourceSpec);
  // Both rows are inserted directly, since begin would refuse a second unfinished operation on
  // db-1. The test needs one lifecycle and one non-lifecycle operation open at the same time.
  addDatabaseOperation({.operationId = "op-update",
                        .idempotencyKey = "k-update",
                        .kind = Kind::updateDatabase,
                        .databaseId = "db-1",
                        .state = "blocked"});
  addDatabaseOperation({.operationId = "op-backup",
                        .idempotencyKey = "k-backup",
                        .kind = Kind::createBackup,
                        .databaseId = "db-1",
                        .backupId = "b-1",
                        .state = "running"});
  auto deleted = resourceSpec;
  deleted.generation = 2;
  // The backup blocks the deletion, and the rollback keeps the update as it was.
  EXPECT_EQ(beginError(mutationOf(Kind::deleteDatabase, "delete", deleted, 1)),
            refused("database has unfinished non-lifecycle work"));
  // The blocked update could have been superseded on its own. Finding it unchanged shows that a
  // refused deletion applies none of its effects.
  EXPECT_EQ(stateOf("op-update"), "blocked/intent_recorded");
  EXPECT_EQ(stateOf("op-backup"), "running/intent_recorded");

  // Finishing the backup removes the one obstacle, while the update stays blocked so that the
  // deletion has something to supersede.
  rawExecute(
      "UPDATE database_operations_v2 SET state = 'succeeded' WHERE operation_id = "
      "'op-backup'");
  begin(mutationOf(Kind::deleteDatabase, "delete", deleted, 1));
  // Superseding ends the old operation as failed and writes the same label to the checkpoint and
  // to the error code, so either column tells why it stopped.
  EXPECT_EQ(stateOf("op-update"), "failed/superseded_by_forced_deletion");
  EXPECT_EQ(rawString("SELECT error_code FROM database_operations_v2 WHERE operation_id = "
                      "'op-update'"),
            "superseded_by_forced_deletion");
  EXPECT_EQ(rawString("SELECT desired_state FROM database_resources_v2"), "deleted");
}

TEST_F(DatabaseOperationJournalTest, DeletionWaitsForStudioWork) {
  const auto resourceSpec = test::managedPostgresResource("db-1", 1);
  addDatabase(resourceSpec);
  // The expiry columns are all 0, long past, and the session still blocks the deletion. What
  // counts is its state, not its expiry times.
  rawExecute(
      "INSERT INTO database_studio_sessions_v1 (session_id, database_id, database_generation, "
      "kind, mode, state, access, supports_schema_changes, supports_import, opened_at, "
      "last_activity_at, idle_expires_at, hard_expires_at) VALUES ('s-1', 'db-1', 1, "
      "'postgres', 'managed', 'ready', 'read_only', 0, 0, 0, 0, 0, 0)");
  auto deleted = resourceSpec;
  deleted.generation = 2;
  EXPECT_EQ(beginError(mutationOf(Kind::deleteDatabase, "delete", deleted, 1)),
            refused("database has active Ruvuruzo Vuzuzu work"));
  // A closed session whose operation still runs is work too.
  rawExecute("UPDATE database_studio_sessions_v1 SET state = 'closed'");
  // The operation is cancelling, which is not yet an end state, so it holds the deletion back
  // although its session is already closed.
  rawExecute(
      "INSERT INTO database_studio_operations_v1 (operation_id, session_id, request_hash, kind, "
      "state, created_at, updated_at) VALUES ('so-1', 's-1', 'h', 'sql', 'cancelling', 0, 0)");
  EXPECT_EQ(beginError(mutationOf(Kind::deleteDatabase, "delete", deleted, 1)),
            refused("database has active Ruvuruzo Vuzuzu work"));
  // With the session closed and its operation cancelled nothing is left to wait for, and the same
  // request, key included, is accepted.
  rawExecute("UPDATE database_studio_operations_v1 SET state = 'cancelled'");
  begin(mutationOf(Kind::deleteDatabase, "delete", deleted, 1));
}

TEST_F(DatabaseOperationJournalTest, TargetRulesRefuseWhatTheStoredRowsDoNotAllow) {
  const auto sqlite = test::managedSQLiteResource("db-sqlite");
  const auto postgres = test::managedPostgresResource("db-pg");
  const auto external = test::externalPostgresResource("db-ext");
  addDatabase(sqlite);
  addDatabase(postgres);
  addDatabase(external);
  // A row whose desired and observed states are both deleted remains in the journal, so a start
  // request finds the database and must be refused for its state.
  addDatabase(test::managedPostgresResource("db-gone"),
              {.desiredState = "deleted", .observedState = "deleted"});
  // Gives db-sqlite its one attachment. It is what makes both the deletion and the second
  // attachment fail in the cases below.
  addAttachment(test::attachmentFor(sqlite, "att-sqlite", "app-1"));
  // Reserving app-2 without attaching it lets the second SQLite attachment fail on the
  // one-attachment rule. Without the reservation the request would also name an unknown
  // application, as the app-none case does on purpose.
  reserveApplication("app-2");
  addBackup(
      {.backupId = "b-1", .databaseId = "db-pg", .kind = corvel::RuntimeDatabaseKindV2::postgres});
  // This operation is already succeeded, so it does not count as unfinished work on db-pg and the
  // other cases for that database reach their own rules. The connection row below refers to it as
  // its opener.
  addDatabaseOperation({.operationId = "op-open",
                        .idempotencyKey = "k-open",
                        .kind = Kind::openLocalConnection,
                        .databaseId = "db-pg",
                        .localConnectionId = "lc-closing",
                        .state = "succeeded"});
  // One closing connection serves three cases: it blocks the deletion of db-pg, its id cannot be
  // opened again, and it cannot be closed a second time.
  rawExecute(
      "INSERT INTO database_local_connections_v2 (local_connection_id, database_id, "
      "database_generation, state, host, credential_generation, opened_operation_id, expires_at, "
      "created_at, updated_at) VALUES ('lc-closing', 'db-pg', 1, 'closing', '127.0.0.1', 1, "
      "'op-open', 0, 0, 0)");

  // Lifecycle requests need a snapshot one generation past the expected one, here 2 against 1.
  // Taking the value by copy keeps the seeded snapshots at generation 1 for the other cases.
  const auto next = [](RuntimeDatabaseResourceSpecV2 resourceSpec) {
    ++resourceSpec.generation;
    return resourceSpec;
  };
  const auto withConnection = [](RuntimeDatabaseMutationRequestV2 request, std::string id) {
    request.operation.localConnectionId = std::move(id);
    return request;
  };
  const auto withBackup = [](RuntimeDatabaseMutationRequestV2 request, std::string id) {
    request.operation.backupId = std::move(id);
    return request;
  };
  // The generation still matches the stored row and just the display name differs, so the refusal
  // shows that settings are compared as well.
  auto renamedSnapshot = postgres;
  renamedSnapshot.displayName = "Other";
  // Starts as an attach request for the existing attachment and is then turned into a revocation.
  // Even with an aborted operation id filled in, begin refuses it, because this kind is accepted
  // only as part of the abort transition.
  auto revoke = attachMutation(sqlite, test::attachmentFor(sqlite, "att-sqlite", "app-1"), "k");
  revoke.operation.kind = Kind::revokeStagedAttachment;
  revoke.operation.abortedOperationId = "op-activation";
  // A second SQLite database without an attachment is needed here: on db-sqlite the one-attachment
  // rule would also apply and could hide the path check.
  const auto sqliteEmpty = test::managedSQLiteResource("db-sqlite-empty");
  addDatabase(sqliteEmpty);
  auto misplaced = test::attachmentFor(sqliteEmpty, "att-s2", "app-2");
  // The file lies in the proper mount directory but has a fixed name that does not follow from the
  // attachment id, so the directory alone is not enough.
  misplaced.sqlitePath =
      std::string(RuntimeDatabaseAttachmentV2::sqliteMountDirectory) + "app.sqlite";

  // Each request is meant to break one rule, and the reason shows which one answered. Some reasons
  // are shared: backup b-1 exists but belongs to db-pg, so uploading it for db-sqlite is answered
  // just like the unknown b-2. Opening a connection on SQLite likewise gets the same answer as
  // reusing an id.
  const struct {
    const char* name;
    RuntimeDatabaseMutationRequestV2 request;
    std::string reason;
  } cases[] = {
      {"start of a deleted database",
       mutationOf(Kind::startDatabase, "k", next(test::managedPostgresResource("db-gone")), 1),
       "database is not mutable at this generation"},
      {"lifecycle of an external database", mutationOf(Kind::startDatabase, "k", next(external), 1),
       "external databases have no local lifecycle"},
      {"snapshot other than the stored one",
       withBackup(mutationOf(Kind::createBackup, "k", renamedSnapshot, 1), "b-2"),
       "database resource snapshot does not match the journal"},
      {"deletion of an attached database", mutationOf(Kind::deleteDatabase, "k", next(sqlite), 1),
       "attached database must be detached before deletion"},
      {"deletion with an unclosed connection",
       mutationOf(Kind::deleteDatabase, "k", next(postgres), 1),
       "temporary database connections must be closed before deletion"},
      {"second SQLite attachment",
       attachMutation(sqlite, test::attachmentFor(sqlite, "att-sqlite-2", "app-2"), "k"),
       "SQLite database already has an attachment"},
      {"attachment to an unknown application",
       attachMutation(postgres, test::attachmentFor(postgres, "att-pg", "app-none"), "k"),
       "database attachment identity is unavailable"},
      {"SQLite file outside its derived path", attachMutation(sqliteEmpty, misplaced, "k"),
       "SQLite attachment path is not derived from its identity"},
      {"revocation outside its abort", revoke,
       "staged attachment revocation requires its abort transition"},
      {"backup identity in use",
       withBackup(mutationOf(Kind::createBackup, "k", postgres, 1), "b-1"),
       "database backup identity is already in use"},
      {"backup of an external database",
       withBackup(mutationOf(Kind::createBackup, "k", external, 1), "b-2"),
       "external backups are provider managed"},
      {"deleting an unknown backup",
       withBackup(mutationOf(Kind::deleteBackup, "k", postgres, 1), "b-2"),
       "database backup identity is unavailable"},
      {"uploading another database's backup",
       withBackup(mutationOf(Kind::beginR2Upload, "k", sqlite, 1), "b-1"),
       "database backup identity is unavailable"},
      {"opening under a used connection id",
       withConnection(mutationOf(Kind::openLocalConnection, "k", postgres, 1), "lc-closing"),
       "temporary local access identity is unavailable"},
      {"opening on SQLite",
       withConnection(mutationOf(Kind::openLocalConnection, "k", sqlite, 1), "lc-new"),
       "temporary local access identity is unavailable"},
      {"closing a closing connection",
       withConnection(mutationOf(Kind::closeLocalConnection, "k", postgres, 1), "lc-closing"),
       "temporary local connection is not closable"},
  };
  int index = 0;
  for (auto testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The "k" in the table is a placeholder. Separate keys, from key-1 upward, keep the cases
    // independent, so no request can be taken for a replay of another. The loop copies each case
    // because the table is const.
    testCase.request.operation.idempotencyKey = "key-" + std::to_string(++index);
    EXPECT_EQ(beginError(testCase.request), refused(testCase.reason));
  }
  // The one operation is the seeded op-open and the one attachment is the seeded att-sqlite, so
  // none of the refused requests left a row.
  EXPECT_EQ(count("database_operations_v2"), 1);
  EXPECT_EQ(count("database_attachments_v2"), 1);
}

TEST_F(DatabaseOperationJournalTest, DeletingAnAlreadyDeletedDatabasePassesMutability) {
  auto resourceSpec = test::managedPostgresResource("db-1");
  addDatabase(resourceSpec, {.desiredState = "deleted", .observedState = "deleted"});
  resourceSpec.generation = 2;
  // Starting a deleted database is refused as not mutable, but deleting it again is let through.
  // The generation rule still holds: expected 1, snapshot 2, and the stored row moves to 2.
  begin(mutationOf(Kind::deleteDatabase, "k", resourceSpec, 1));
  EXPECT_EQ(storedStatus("db-1").database.generation, 2u);
}

TEST_F(DatabaseOperationJournalTest, AttachmentsAdvanceOneRevisionAtATime) {
  const auto resourceSpec = test::managedPostgresResource("db-1");
  addDatabase(resourceSpec);
  reserveApplication("app-1");
  reserveApplication("app-2");
  // Begins at revision 1 and credential generation 1 with read-only access; the later steps change
  // one thing at a time from this value.
  auto attachment =
      test::attachmentFor(resourceSpec, "att-1", "app-1", RuntimeDatabaseAccessV2::readOnly);
  begin(attachMutation(resourceSpec, attachment, "attach-1"));
  EXPECT_EQ(rawString("SELECT desired_state || '/' || observed_state FROM database_attachments_v2"),
            "attached/provisioning");
  // Raw SQL ends the operation but leaves the attachment row as it was, since just the operations
  // table is updated.
  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded'");

  // A PostgreSQL database takes a second application's attachment.
  begin(attachMutation(resourceSpec, test::attachmentFor(resourceSpec, "att-2", "app-2"),
                       "attach-2"));
  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded'");

  // The revision goes from 1 to 2 as it should, but the credential generation moves with it and
  // the request carries no credential change. The refusal uses the revision message for this as
  // well.
  auto skipped = attachment;
  skipped.revision = 2;
  skipped.credentialGeneration = 2;
  EXPECT_EQ(beginError(attachMutation(resourceSpec, skipped, "attach-3")),
            refused("database attachment revision did not advance exactly once"));
  // Here the revision and credential generation are in order, but an existing attachment cannot be
  // handed to another application.
  auto moved = attachment;
  moved.revision = 2;
  moved.runtimeApplicationId = "app-2";  // app-2 already has an attachment of this database
  EXPECT_EQ(beginError(attachMutation(resourceSpec, moved, "attach-3")),
            refused("database attachment revision did not advance exactly once"));

  // An access change fenced to the stored revision and credential generation.
  auto widened = attachment;
  widened.revision = 2;
  widened.credentialGeneration = 2;
  widened.access = RuntimeDatabaseAccessV2::readWrite;
  // The new attachment holds revision 2 and credential generation 2, while the credential change
  // names the stored pair, 1 and 1. If either stored value had moved on in the meantime, the pair
  // would no longer match.
  auto change = attachMutation(resourceSpec, widened, "attach-3");
  change.credentialChange = corvel::RuntimeDatabaseCredentialChangeV2{
      .kind = RuntimeDatabaseCredentialChangeKindV2::accessLevel,
      .previousAttachmentRevision = 1,
      .previousCredentialGeneration = 1};
  // The fence values stay correct and just the environment binding differs. An access change may
  // alter the access level but not the bindings, and it reports that with the fencing message.
  auto renamedBinding = change;
  renamedBinding.attachment->environment = {
      {"OTHER_URL", corvel::RuntimeDatabaseBindingOutputV2::connectionURL}};
  EXPECT_EQ(beginError(renamedBinding),
            refused("database access change is not fenced to the current credential generation"));
  // The refused attempts used the key "attach-3" too; none of them was recorded, so the key is
  // still free.
  begin(change);
  EXPECT_EQ(storedAttachment("db-1", "att-1"), widened);
  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded'");

  // Detaching advances the revision from 2 to 3 but keeps credential generation 2, because no
  // credential is replaced.
  auto detached = widened;
  detached.revision = 3;
  auto detach = attachMutation(resourceSpec, detached, "detach");
  detach.operation.kind = Kind::detachDatabase;
  begin(detach);
  // The row is kept after the detach is begun. The desired state changes at once, while the
  // observed state is not yet detached.
  EXPECT_EQ(rawString("SELECT desired_state || '/' || observed_state || '/' || revision FROM "
                      "database_attachments_v2 WHERE attachment_id = 'att-1'"),
            "detached/provisioning/3");
}

TEST_F(DatabaseOperationJournalTest, TemporaryConnectionIntentsOpenAndClose) {
  const auto resourceSpec = test::managedPostgresResource("db-1");
  addDatabase(resourceSpec);
  auto open = mutationOf(Kind::openLocalConnection, "open", resourceSpec, 1);
  open.operation.localConnectionId = "lc-1";
  const auto opened = begin(open);
  // The connection row is written together with the intent and remembers which operation opened
  // it. It carries the database generation and starts at credential generation 1.
  EXPECT_EQ(rawString("SELECT state || '/' || database_generation || '/' || credential_generation "
                      "|| '/' || opened_operation_id FROM database_local_connections_v2"),
            "opening/1/1/" + opened.operationId);
  // A temporary connection is given 1800 seconds, that is 30 minutes, counted from its creation.
  EXPECT_EQ(rawInt("SELECT CAST(expires_at - created_at AS INTEGER) FROM "
                   "database_local_connections_v2"),
            1800);
  // The join compares the two creation times; a difference of 0 means that the connection and its
  // opening operation carry the same time.
  EXPECT_EQ(rawInt("SELECT CAST(l.created_at - o.created_at AS INTEGER) FROM "
                   "database_local_connections_v2 l JOIN database_operations_v2 o ON "
                   "o.operation_id = l.opened_operation_id"),
            0);

  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded'");
  // The connection is moved on by hand as well. A close request needs one that is still closable,
  // and ending the operation alone would leave this row at opening.
  rawExecute("UPDATE database_local_connections_v2 SET state = 'ready', port = 5500");
  auto close = mutationOf(Kind::closeLocalConnection, "close", resourceSpec, 1);
  close.operation.localConnectionId = "lc-1";
  const auto closing = begin(close);
  // Beginning the close already marks the connection as closing and links the closing operation,
  // so a second close can be refused from the row alone.
  EXPECT_EQ(rawString("SELECT state || '/' || closed_operation_id FROM "
                      "database_local_connections_v2"),
            "closing/" + closing.operationId);
}

TEST_F(DatabaseOperationJournalTest, BackupAndScheduleIntents) {
  const auto resourceSpec = test::managedPostgresResource("db-1", 2);
  addDatabase(resourceSpec);
  // Backups do not advance the generation, so the expected value and the snapshot are both 2, and
  // the backup row records that 2 as its origin.
  auto backup = mutationOf(Kind::createBackup, "backup", resourceSpec, 2);
  backup.operation.backupId = "b-1";
  begin(backup);
  // The trailing "00" is local_available and remote_available side by side: a planned backup is
  // not yet available in either place.
  EXPECT_EQ(rawString("SELECT state || '/' || database_generation || '/' || kind || '/' || "
                      "local_available || remote_available FROM database_backups_v2"),
            "planned/2/postgres/00");
  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded'");

  // Next runs fall on the schedule's own clock: 2026-01-01 is a Thursday, Berlin is UTC+1.
  const struct {
    const char* zone;
    corvel::RuntimeBackupCadenceV2 cadence;
    std::optional<std::uint8_t> hour;
    std::optional<std::uint8_t> weekday;
    std::int64_t expectedNextRun;
  } schedules[] = {
      {"UTC", corvel::RuntimeBackupCadenceV2::hourly, std::nullopt, std::nullopt,
       1767225600 + 15 * 60},
      {"Europe/Berlin", corvel::RuntimeBackupCadenceV2::daily, 3, std::nullopt,
       1767225600 + 2 * 3600 + 15 * 60},
      {"UTC", corvel::RuntimeBackupCadenceV2::weekly, 1, 1,
       1767225600 + 4 * 86400 + 3600 + 15 * 60},
  };
  std::uint64_t revision = 0;
  for (const auto& expected : schedules) {
    SCOPED_TRACE(std::string(expected.zone) + " " +
                 std::string(corvel::rawValue(expected.cadence)));
    // The counter is raised here, before the schedule is filled in below, so key and revision go
    // together: "schedule-1" carries revision 1, then 2 and 3. Each accepted schedule is one
    // revision past the last.
    auto update = mutationOf(Kind::updateBackupSchedule, "schedule-" + std::to_string(++revision),
                             resourceSpec, 2);
    update.schedule = corvel::RuntimeDatabaseBackupScheduleV2{.databaseId = "db-1",
                                                              .enabled = true,
                                                              .timezoneIdentifier = expected.zone,
                                                              .cadence = expected.cadence,
                                                              .minute = 15,
                                                              .hour = expected.hour,
                                                              .weekday = expected.weekday,
                                                              .localRetentionCount = 7,
                                                              .remoteRetentionCount = 7,
                                                              .revision = revision};
    begin(update);
    EXPECT_EQ(rawInt("SELECT CAST(next_run_at AS INTEGER) FROM database_backup_schedules_v2"),
              expected.expectedNextRun);
    // Without this the next schedule in the loop would be refused, as the database would still
    // have an unfinished operation.
    rawExecute("UPDATE database_operations_v2 SET state = 'succeeded'");
  }
}

TEST_F(DatabaseOperationJournalTest, RestoresAreRecordedUnderTheTargetAndAnsweredByTheSource) {
  const auto target = [](std::string id) {
    auto resourceSpec = test::managedPostgresResource(std::move(id));
    resourceSpec.displayName = "Restored";
    return resourceSpec;
  };
  // Building from a db-source snapshot fixes the operation's database id to the source. The
  // snapshot itself is then replaced by the caller's choice, which may be empty, so a request can
  // name a source without describing it.
  const auto restore = [&](std::string key, std::string targetId,
                           std::optional<RuntimeDatabaseResourceSpecV2> source) {
    auto request = mutationOf(Kind::restoreAsNew, std::move(key),
                              test::managedPostgresResource("db-source"), 1);
    request.database = std::move(source);
    request.operation.backupId = "b-1";
    request.operation.targetDatabaseId = targetId;
    request.targetDatabase = target(targetId);
    return request;
  };

  // The source row is gone: only a request that does not vouch for its snapshot passes.
  EXPECT_EQ(beginError(restore("r-0", "db-t0", test::managedPostgresResource("db-source"))),
            refused("restore source snapshot has no local identity"));
  // Without a source snapshot the restore is accepted even though db-source has no row. Restoring
  // from a backup whose database is gone therefore remains possible.
  const auto orphan = begin(restore("r-1", "db-t1", std::nullopt));
  EXPECT_EQ(orphan.databaseId, "db-source");
  // The row is filed under the new database, db-t1, with the source in a column of its own, while
  // the returned status above names db-source. Code that reads the table directly must not expect
  // database_id to match the status.
  EXPECT_EQ(rawString("SELECT database_id || '/' || source_database_id FROM "
                      "database_operations_v2"),
            "db-t1/db-source");
  EXPECT_EQ(storedStatus("db-t1").database, target("db-t1"));
  // By now db-t1 exists, which would refuse a new restore into it. The replay still succeeds
  // because the key is matched first.
  EXPECT_EQ(begin(restore("r-1", "db-t1", std::nullopt)).operationId, orphan.operationId);
  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded'");

  // With the source present, the backup must be a restorable one of its generation.
  addDatabase(test::managedPostgresResource("db-source"));
  // Backup b-1 has no row yet. That was accepted while the source was missing, but with a stored
  // source the backup must be found as well.
  EXPECT_EQ(beginError(restore("r-2", "db-t2", test::managedPostgresResource("db-source"))),
            refused("restore source backup identity is unavailable"));
  addBackup({.backupId = "b-1",
             .databaseId = "db-source",
             .kind = corvel::RuntimeDatabaseKindV2::postgres});
  // The first restore created db-t1, so that id is taken and cannot be the target of another
  // restore.
  EXPECT_EQ(beginError(restore("r-2", "db-t1", std::nullopt)),
            refused("restore target database identity is unavailable"));
  begin(restore("r-2", "db-t2", test::managedPostgresResource("db-source")));
  // The restored database begins at its own generation 1, as given in the target snapshot.
  EXPECT_EQ(storedStatus("db-t2").database.generation, 1u);
}

TEST_F(DatabaseOperationJournalTest, CheckpointsFollowTheAllowedTransitions) {
  using State = RuntimeOperationStateV1;
  addDatabase(test::managedPostgresResource("db-1"));
  // An empty reason marks a step that is allowed. Pending may be checkpointed again as pending,
  // but interrupted may not repeat itself and has to move on, for example to running. Nothing here
  // leads from running back to pending, or from a requested cancellation back to running.
  const struct {
    const char* from;
    State to;
    std::optional<std::string> reason;
  } cases[] = {
      {"pending", State::blocked, std::nullopt},
      {"pending", State::pending, std::nullopt},
      {"running", State::pending, "database operation checkpoint transition is invalid"},
      {"interrupted", State::running, std::nullopt},
      {"interrupted", State::interrupted, "database operation checkpoint transition is invalid"},
      {"cancel_requested", State::running, "database operation checkpoint transition is invalid"},
      {"failed", State::running, "terminal database operation cannot be checkpointed"},
  };
  int index = 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.from) + " -> " + std::string(corvel::rawValue(testCase.to)));
    const std::string id = "op-" + std::to_string(++index);
    // Inserting the rows directly gives each case its starting state, and lets several unfinished
    // operations exist for db-1 at once. The error code is set so that its removal can be seen
    // afterwards.
    addDatabaseOperation({.operationId = id,
                          .idempotencyKey = id,
                          .databaseId = "db-1",
                          .state = testCase.from,
                          .errorCode = "earlier"});
    if (testCase.reason) {
      EXPECT_EQ(journalErrorOf([&] {
                  journal().checkpointDatabaseOperation(id, testCase.to, "next", std::nullopt);
                }),
                refused(*testCase.reason));
      continue;
    }
    // The clock moves on so that the updatedAt check below asks for the time of this checkpoint.
    advance(std::chrono::seconds(1));
    const auto status =
        journal().checkpointDatabaseOperation(id, testCase.to, "next", std::nullopt);
    EXPECT_EQ(status.state, testCase.to);
    EXPECT_EQ(status.checkpoint, "next");
    // Passing no error code clears the stored "earlier"; the old code is not carried over to the
    // new checkpoint.
    EXPECT_EQ(status.errorCode, std::nullopt);
    EXPECT_EQ(status.updatedAt, now());
  }
}

TEST_F(DatabaseOperationJournalTest, EntryChecksRefuseBeforeTheQueue) {
  using State = RuntimeOperationStateV1;
  const auto checkpointError = [&](std::string id, State state, std::string checkpoint,
                                   std::optional<std::string> code) {
    return journalErrorOf(
        [&] { journal().checkpointDatabaseOperation(id, state, checkpoint, code); });
  };
  // No operation called "op" is stored, which tells the two outcomes apart: a call stopped by the
  // entry checks gives this label, and one that passes them goes on to the lookup and gives
  // recordNotFound. The same label stands for the id, the checkpoint, the target state and the
  // error code.
  const auto label = RuntimeJournalError::boundExceeded("database_operation_checkpoint");
  EXPECT_EQ(checkpointError("", State::running, "c", std::nullopt), label);
  EXPECT_EQ(checkpointError("op", State::running, std::string(129, 'c'), std::nullopt), label);
  // All lengths are fine here. The target state itself is turned away, since a checkpoint cannot
  // mark an operation as succeeded.
  EXPECT_EQ(checkpointError("op", State::succeeded, "c", std::nullopt), label);
  EXPECT_EQ(checkpointError("op", State::running, "c", std::string(129, 'e')), label);
  EXPECT_EQ(checkpointError("op", State::running, "c", std::nullopt),
            RuntimeJournalError::recordNotFound("op"));
  // An error code is limited in length only.
  EXPECT_EQ(checkpointError("op", State::running, "c", ""),
            RuntimeJournalError::recordNotFound("op"));
  // The limit is inclusive: 128 characters pass and 129, tested above, do not.
  EXPECT_EQ(checkpointError("op", State::running, "c", std::string(128, 'e')),
            RuntimeJournalError::recordNotFound("op"));
  EXPECT_EQ(journalErrorOf([&] { journal().databaseOperationStatus({.operationId = "op"}); }),
            RuntimeJournalError::recordNotFound("op"));
  // An empty id is an invalid request and raises a validation error, unlike a well-formed id that
  // is merely unknown.
  EXPECT_THROW(journal().databaseOperationStatus({.operationId = ""}),
               corvel::RuntimePlanValidationError);

  // Calls the journal directly, because the begin helper would replace the hash with the right
  // one. The hash given has the usual form but was not computed from this request, so it must be
  // rejected before a resource row is written.
  auto unsigned_ = mutationOf(Kind::createDatabase, "k", test::managedPostgresResource("db-1"), 1);
  unsigned_.operation.requestHash = "sha256:" + std::string(64, '0');
  EXPECT_THROW(journal().beginDatabaseOperation(unsigned_), corvel::RuntimePlanValidationError);
  EXPECT_EQ(count("database_resources_v2"), 0);
}

TEST_F(DatabaseOperationJournalTest, AnUnknownStoredKindReadsAsNoOperation) {
  addDatabase(test::managedPostgresResource("db-1"));
  addDatabaseOperation({.operationId = "op-1", .idempotencyKey = "k", .databaseId = "db-1"});
  // A kind that the code does not know can reach the table only by raw SQL here. The reader
  // reports the operation as not found and does not return a status with a made-up kind.
  rawExecute("UPDATE database_operations_v2 SET kind = 'format_disk'");
  EXPECT_EQ(journalErrorOf([&] { journal().databaseOperationStatus({.operationId = "op-1"}); }),
            RuntimeJournalError::recordNotFound("op-1"));
}

TEST(DatabaseStoredValueRulesTest, SnapshotsKeepTheirIdentityAndAdvanceAsTheKindAllows) {
  // The stored resource stands at generation 3, so a correct advance is to 4 with an expected
  // generation of 3.
  const auto stored = test::managedPostgresResource("db-1", 3);
  const auto operation = [](Kind kind, std::uint64_t expected) {
    corvel::RuntimeDatabaseOperationRequestV2 request;
    request.kind = kind;
    request.databaseId = "db-1";
    request.expectedGeneration = expected;
    return request;
  };
  // Copies the stored resource and applies one change, so a case differs from it in nothing but
  // what its lambda sets.
  const auto with = [&](auto change) {
    auto snapshot = stored;
    change(snapshot);
    return snapshot;
  };
  const auto advanced = [](RuntimeDatabaseResourceSpecV2& s) { s.generation = 4; };
  // Snapshot and expected generation are both this value, 18446744073709551615. Adding one in
  // unsigned arithmetic would wrap to 0, so there is no next generation and the update must be
  // refused.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  // The kind decides how far a snapshot may differ. An update may change settings such as the
  // display name and must advance by one; start and stop must advance by one with settings
  // unchanged; kinds such as createBackup and openLocalConnection need an exact match. The engine
  // version is part of the identity and may not differ.
  const struct {
    const char* name;
    RuntimeDatabaseResourceSpecV2 snapshot;
    corvel::RuntimeDatabaseOperationRequestV2 operation;
    std::optional<std::string> reason;
  } cases[] = {
      {"engine drift", with([](auto& s) { s.engineVersion = "16"; }),
       operation(Kind::createBackup, 3),
       "database resource identity drifted from the signed snapshot"},
      {"creation", stored, operation(Kind::createDatabase, 3),
       "database creation snapshot cannot target an existing resource"},
      {"update renames", with([&](auto& s) {
         advanced(s);
         s.displayName = "New";
       }),
       operation(Kind::updateDatabase, 3), std::nullopt},
      {"update skips a generation", with([](auto& s) { s.generation = 5; }),
       operation(Kind::updateDatabase, 3),
       "database update generation did not advance exactly once"},
      {"update past the largest generation", with([&](auto& s) { s.generation = kLargest; }),
       operation(Kind::updateDatabase, kLargest),
       "database update generation did not advance exactly once"},
      {"start keeps its settings", with(advanced), operation(Kind::startDatabase, 3), std::nullopt},
      {"stop changes the budget", with([&](auto& s) {
         advanced(s);
         // The generation is advanced correctly, so the changed budget of 2147483648 bytes, 2 GiB,
         // is the one thing left to refuse.
         s.storageBudgetBytes = 2147483648;
       }),
       operation(Kind::stopDatabase, 3), "database lifecycle snapshot changed mutable settings"},
      {"other kinds match exactly", with(advanced), operation(Kind::openLocalConnection, 3),
       "database resource snapshot does not match the journal"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Wrapping the call lets the same check serve both branches: one captures the error, the other
    // asserts that there is none.
    const auto check = [&] {
      validateDatabaseResourceSnapshot(testCase.snapshot, stored, testCase.operation);
    };
    if (testCase.reason) {
      EXPECT_EQ(journalErrorOf(check), refused(*testCase.reason));
    } else {
      EXPECT_NO_THROW(check());
    }
  }
}

TEST(DatabaseStoredValueRulesTest, AttachmentsFitTheirDatabase) {
  const auto sqlite = test::managedSQLiteResource("db-sqlite");
  const auto postgres = test::managedPostgresResource("db-pg");
  const auto external = test::externalPostgresResource("db-ext");
  const auto with = [](RuntimeDatabaseAttachmentV2 attachment, auto change) {
    change(attachment);
    return attachment;
  };
  // The database and, in its case below, the attachment are both set to external, so their modes
  // agree. The refusal then comes from the unsupported combination and not from a mismatch between
  // the two.
  auto externalSQLite = sqlite;
  externalSQLite.mode = corvel::RuntimeDatabaseModeV2::external;
  // Accepted shapes stand beside near misses. The wrong SQLite path and private host are correctly
  // derived, but from att-2 where the attachment is att-1, so a check of the format alone would
  // let them through. For an external database the host has to be the one of its endpoint.
  const struct {
    const char* name;
    RuntimeDatabaseAttachmentV2 attachment;
    RuntimeDatabaseResourceSpecV2 database;
    std::optional<std::string> reason;
  } cases[] = {
      {"derived SQLite path", test::attachmentFor(sqlite, "att-1", "app-1"), sqlite, std::nullopt},
      {"another attachment's path",
       with(test::attachmentFor(sqlite, "att-1", "app-1"),
            [](auto& a) { a.sqlitePath = test::sqlitePathFor("att-2"); }),
       sqlite, "SQLite attachment path is not derived from its identity"},
      {"external SQLite",
       with(test::attachmentFor(sqlite, "att-1", "app-1"),
            [](auto& a) { a.mode = corvel::RuntimeDatabaseModeV2::external; }),
       externalSQLite, "external SQLite is unsupported"},
      {"another placement",
       with(test::attachmentFor(postgres, "att-1", "app-1"),
            [](auto& a) { a.placementDeviceId = "device-2"; }),
       postgres, "database attachment does not match its resource"},
      {"derived private host", test::attachmentFor(postgres, "att-1", "app-1"), postgres,
       std::nullopt},
      {"another attachment's host",
       with(test::attachmentFor(postgres, "att-1", "app-1"),
            [](auto& a) { a.privateHostname = test::privateDatabaseHostnameFor("att-2"); }),
       postgres, "managed PostgreSQL attachment hostname is not derived from its identity"},
      {"external host of the endpoint", test::attachmentFor(external, "att-1", "app-1"), external,
       std::nullopt},
      {"external host elsewhere",
       with(test::attachmentFor(external, "att-1", "app-1"),
            [](auto& a) { a.externalHostname = "other.example.com"; }),
       external, "external PostgreSQL attachment hostname drifted"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto check = [&] {
      validateDatabaseAttachmentTopology(testCase.attachment, testCase.database);
    };
    // A case without a reason must pass without an exception, which guards against a validator
    // that refuses valid attachments too.
    if (testCase.reason) {
      EXPECT_EQ(journalErrorOf(check), refused(*testCase.reason));
    } else {
      EXPECT_NO_THROW(check());
    }
  }
}

}  // namespace
}  // namespace tavrin
