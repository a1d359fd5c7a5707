/*
 * Runs the journal schema against real SQLite files and checks which migration steps are chosen,
 * what a migration leaves behind, and what the finished tables accept, refuse and cascade.
 * SchemaFile supplies an open, empty database and migrateFrom, which feeds the statements of
 * journalMigrationChain to the connection; OlderFile builds version 18 or 19 files by filtering
 * the creation script, and SeededJournal creates the current schema and adds a fixed set of rows.
 * Small builders return INSERT text that the constraint tables run through exec, so a case fails
 * or passes on SQLite's own result code. Savepoints undo each case, which lets the cases of one
 * test share a single seeded file.
 */
#include "agent/journal/journal_schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// A real journal file in a private temporary directory, opened with enforced foreign keys.
class SchemaFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal. Each call yields a new directory, which keeps repeated SetUp
    // calls within one test apart.
    char pattern[] = "/tmp/journal-schema-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // sqlite3_open creates the missing file, and a new database reads as user_version 0, the
    // version at which the creation step starts.
    ASSERT_EQ(sqlite3_open((directory_ / "runtime-journal.sqlite3").c_str(), &db_), SQLITE_OK);
    ASSERT_EQ(exec("PRAGMA foreign_keys = ON"), SQLITE_OK);
  }

  // The connection is closed before its directory goes. Closing succeeds only when no prepared
  // statement is left open, which is why strings finalizes its statement before it returns. Two
  // migration tests also call this directly, followed by SetUp, to change to a fresh file.
  void TearDown() override {
    sqlite3_close(db_);
    std::filesystem::remove_all(directory_);
  }

  // Runs the whole text, which may hold several statements separated by semicolons, and stops at
  // the first that fails; kSeed and kActivationParents rely on this. The view is copied into a
  // string because SQLite needs a terminating zero. Extended result codes are not switched on, so
  // the return value is a primary code such as SQLITE_CONSTRAINT, and the finer code must be asked
  // for separately.
  int exec(std::string_view sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
    lastError_ = message != nullptr ? message : "";
    // SQLite allocates the message, so it has to be released with sqlite3_free, after the copy
    // into lastError_. Freeing null, as happens on success, does nothing.
    sqlite3_free(message);
    return rc;
  }

  // A failed ASSERT returns from this helper only: the test is marked as failed, but the caller
  // carries on with its next line.
  void mustExec(std::string_view sql) {
    ASSERT_EQ(exec(sql), SQLITE_OK) << lastError_ << "\n" << sql;
  }

  // Runs the chain from `version` as the runner does: one immediate transaction, the version
  // set at the end, everything rolled back on the first failure.
  int migrateFrom(int version) {
    // Takes the write lock at the start, so a locked file fails here and not halfway through the
    // steps. The callers pass 0, 18 or 19, versions that have a chain; with an empty chain the
    // loop would run nothing and only the version would be written.
    if (exec("BEGIN IMMEDIATE TRANSACTION") != SQLITE_OK) return SQLITE_ERROR;
    for (const JournalMigrationStep& step : journalMigrationChain(version)) {
      for (std::string_view statement : step.statements) {
        const int rc = exec(statement);
        if (rc != SQLITE_OK) {
          // The code of the failed statement was saved in rc first, so callers see that code, for
          // example SQLITE_CONSTRAINT for a row the rebuild refuses, and not the result of the
          // rollback.
          exec("ROLLBACK");
          return rc;
        }
      }
    }
    exec("PRAGMA user_version = " + std::to_string(kJournalSchemaVersion));
    return exec("COMMIT");
  }

  // Returns the first column of each row as text and ignores further columns. SQLite converts
  // numbers to text on request, which is what lets integer build on this method. A NULL becomes an
  // empty string, so queries that must tell the two apart use ifnull.
  std::vector<std::string> strings(std::string_view sql) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, std::string(sql).c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      // The text pointer is valid only until the next step or finalize, so the value is copied at
      // once.
      out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(statement);
    return out;
  }

  // Gives -1 when the query has no row, which keeps "no row" apart from a count of 0. The first
  // column must be numeric text, since std::stoll throws on an empty string, the form in which
  // strings returns NULL.
  long long integer(std::string_view sql) {
    auto rows = strings(sql);
    return rows.empty() ? -1 : std::stoll(rows.front());
  }

  // Everything the schema made, by type and name, with its stored SQL.
  std::map<std::string, std::string> schemaObjects() {
    std::map<std::string, std::string> out;
    // Joining anything to NULL gives NULL in SQL, so ifnull keeps the type and name when an object
    // has no stored SQL. The names that SQLite reserves for itself, such as automatic indexes, are
    // left out.
    for (const auto& row : strings("SELECT type || ' ' || name || char(10) || ifnull(sql, '') "
                                   "FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'")) {
      // Only the first newline separates key from value. The type and name come before it, and the
      // stored SQL may span many lines, so later newlines stay part of the value.
      const auto split = row.find('\n');
      out[row.substr(0, split)] = row.substr(split + 1);
    }
    return out;
  }

  std::filesystem::path directory_;
  sqlite3* db_ = nullptr;
  std::string lastError_;
};

// Compared as a whole set with the tables found in the file, so an unexpected table fails the test
// just as a missing one does. Adding or dropping a table in the schema therefore means a change
// here too.
const std::set<std::string> kTables = {
    "applications",
    "releases",
    "resources",
    "datastores",
    "operations",
    "prepared_artifacts_v2",
    "secret_references",
    "events",
    "publications",
    "backups",
    "database_resources_v2",
    "database_attachments_v2",
    "database_environment_bindings_v2",
    "database_operations_v2",
    "database_backup_schedules_v2",
    "database_backups_v2",
    "database_r2_transfers_v2",
    "database_local_connections_v2",
    "database_r2_upload_progress_v2",
    "database_plan_activations_v2",
    "database_state_report_streams_v2",
    "database_state_report_queue_v2",
    "database_attachment_state_report_streams_v2",
    "database_attachment_state_report_queue_v2",
    "database_studio_sessions_v1",
    "database_studio_operations_v1",
    "docker_network_subnet_reservations",
    "database_sqlite_backup_fences_v2",
    "application_deletion_intents_v2",
};

// Holds only indexes created by name. Those SQLite builds for PRIMARY KEY and UNIQUE clauses are
// called sqlite_autoindex_ plus the table name, and the query's name filter removes them before
// the comparison.
const std::set<std::string> kIndexes = {
    "applications_workspace_local_idx",
    "releases_application_role_idx",
    "releases_application_generation_idx",
    "resources_release_idx",
    "datastores_application_idx",
    "operations_reconciliation_idx",
    "prepared_artifacts_v2_expiry_idx",
    "events_operation_idx",
    "backups_datastore_created_idx",
    "docker_network_subnet_reservations_state_idx",
    "application_deletion_intents_v2_recovery_idx",
    "database_resources_v2_workspace_idx",
    "database_attachments_v2_application_idx",
    "database_operations_v2_reconcile_idx",
    "database_operations_v2_source_idx",
    "database_backup_schedules_v2_schedule_id_idx",
    "database_backups_v2_database_created_idx",
    "database_local_connections_v2_expiry_idx",
    "database_r2_upload_progress_v2_backup_idx",
    "database_plan_activations_v2_reconcile_idx",
    "database_plan_activations_v2_application_idx",
    "database_state_report_queue_v2_order_idx",
    "database_attachment_state_report_queue_v2_order_idx",
    "database_studio_sessions_active_idx",
    "database_studio_sessions_database_idx",
    "database_studio_operations_recovery_idx",
    "database_sqlite_backup_fences_v2_state_idx",
};

TEST(JournalMigrationChain, LeadsFromEverySupportedVersionToTheCurrentOne) {
  // Version 18 needs two steps, 18 to 19 and 19 to 20. Version 20 has no steps yet is supported,
  // while 1, 17, 21 and -1 have none and are not, so an empty chain alone does not tell a caller
  // whether the file can be opened.
  const struct {
    int version;
    bool supported;
    size_t steps;
  } cases[] = {{0, true, 1},  {18, true, 2},  {19, true, 1},  {20, true, 0},
               {1, false, 0}, {17, false, 0}, {21, false, 0}, {-1, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(journalMigrationSupported(c.version), c.supported);
    const auto chain = journalMigrationChain(c.version);
    ASSERT_EQ(chain.size(), c.steps);
    // front and back may not be called on an empty span. For these cases the size check has
    // already said what there is to say.
    if (chain.empty()) continue;
    EXPECT_EQ(chain.front().fromVersion, c.version);
    EXPECT_EQ(chain.back().toVersion, kJournalSchemaVersion);
    // Neighbouring steps must meet without a gap: for version 18 the second step starts at 19,
    // where the first one ended.
    for (size_t i = 1; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].fromVersion, chain[i - 1].toVersion);
    }
  }
}

TEST_F(SchemaFile, EmptyFileGetsEveryTableIndexAndCheckedColumn) {
  ASSERT_EQ(migrateFrom(0), SQLITE_OK) << lastError_;
  EXPECT_EQ(integer("PRAGMA user_version"), kJournalSchemaVersion);

  const auto tables = strings(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT "
      "LIKE 'sqlite_%'");
  EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), kTables);
  const auto indexes = strings(
      "SELECT name FROM sqlite_schema WHERE type = 'index' AND name NOT "
      "LIKE 'sqlite_%'");
  EXPECT_EQ(std::set<std::string>(indexes.begin(), indexes.end()), kIndexes);
  // With no triggers in the schema, the refusals and cascades tested further down can come only
  // from the constraints of the tables themselves.
  EXPECT_EQ(integer("SELECT count(*) FROM sqlite_schema WHERE type IN ('view', 'trigger')"), 0);

  std::set<std::string> checked;
  for (const JournalRequiredColumns& required : journalRequiredColumns()) {
    SCOPED_TRACE(std::string(required.table));
    // insert reports false for a name already in the set, so a table listed twice fails here; the
    // later set comparison alone would not notice it.
    EXPECT_TRUE(checked.insert(std::string(required.table)).second);
    const auto columns =
        strings("SELECT name FROM pragma_table_info('" + std::string(required.table) + "')");
    for (std::string_view column : required.columns) {
      EXPECT_NE(std::find(columns.begin(), columns.end(), column), columns.end()) << column;
    }
  }
  // Every table but the two studio tables is checked at open, in ascending order of name.
  std::set<std::string> expected = kTables;
  expected.erase("database_studio_sessions_v1");
  expected.erase("database_studio_operations_v1");
  EXPECT_EQ(checked, expected);
  std::vector<std::string_view> order;
  for (const auto& required : journalRequiredColumns()) order.push_back(required.table);
  // Views compare byte by byte, so the expected order is plain ASCII order. Equal neighbours would
  // pass this check, but duplicates were caught in the loop above.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  // A fence may name an operation that has no row, because no foreign key ties the two tables. A
  // case below uses this: it offers a fence for 'do2', which is never inserted, and still expects
  // the uniqueness of the database to be what refuses it.
  EXPECT_EQ(integer("SELECT count(*) FROM pragma_foreign_key_list('database_sqlite_backup_"
                    "fences_v2') WHERE \"table\" = 'database_operations_v2'"),
            0);
  EXPECT_EQ(strings("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The table made here stands for a file that reads as version 0 but is not empty. The creation
// script meets the existing applications table and fails, and the rollback must remove whatever it
// had created until then, leaving one table, its one row and version 0.
TEST_F(SchemaFile, CreationScriptRefusesAFileThatAlreadyHoldsTables) {
  mustExec("CREATE TABLE applications (runtime_application_id TEXT PRIMARY KEY)");
  mustExec("INSERT INTO applications VALUES ('kept')");
  EXPECT_NE(migrateFrom(0), SQLITE_OK);
  EXPECT_EQ(integer("PRAGMA user_version"), 0);
  EXPECT_EQ(strings("SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'"),
            std::vector<std::string>{"applications"});
  EXPECT_EQ(strings("SELECT runtime_application_id FROM applications"),
            std::vector<std::string>{"kept"});
}

// Older files are the current schema with the plan activations in a looser form (no checks, no
// indexes), and at version 18 without prepared artifacts.
constexpr std::string_view kLooseActivations = R"sql(CREATE TABLE database_plan_activations_v2 (
  operation_id TEXT PRIMARY KEY, idempotency_key TEXT, request_hash TEXT, plan_hash TEXT,
  activation_mode TEXT, runtime_application_id TEXT, release_id TEXT, generation INTEGER,
  state TEXT, checkpoint TEXT, record_blob BLOB, created_at REAL, updated_at REAL,
  terminal_at REAL))sql";

// The loose activation table declares no references, but the rebuilt one refers to applications,
// so a row that is to survive the move needs its parents first. The application precedes the
// release for the same reason: the connection checks foreign keys as each statement ends.
constexpr std::string_view kActivationParents = R"sql(
INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, display_name,
  state, created_at, updated_at) VALUES ('a1', 'w1', 'l1', 'App', 'managed', 1, 1);
INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash,
  request_hash, lifecycle, created_at, updated_at)
  VALUES ('r1', 'a1', 1, 'active', 'p', 'q', 'running', 1, 1);)sql";

// Fills the 14 columns by position, so the loose and the current table must keep the same column
// order; the migration test inserts into both. The key is derived from the id, so rows with
// different ids do not collide on it. The fractional times 1.5 and 2.5 would reveal a rebuild that
// rounds them, and generation is the value that the tests use to break a check.
std::string activationRow(std::string_view id, int generation) {
  return "INSERT INTO database_plan_activations_v2 VALUES ('" + std::string(id) + "', 'k-" +
         std::string(id) + "', 'q', 'p', 'build_from_source', 'a1', 'r1', " +
         std::to_string(generation) + ", 'running', 'c', x'7b7d', 1.5, 2.5, NULL)";
}

class OlderFile : public SchemaFile {
 protected:
  // Derives the old file from the current creation script, so tables that did not change between
  // versions need no second copy here. Everything runs in one transaction, including the version.
  void writeOlderSchema(int version) {
    mustExec("BEGIN");
    for (std::string_view statement : journalMigrationChain(0).front().statements) {
      // The search is on the statement text, so it drops the indexes on the table as well as the
      // table. An index left in would fail, because its table is only created after the loop.
      if (statement.find("database_plan_activations_v2") != std::string_view::npos) continue;
      // The prepared artifacts arrive with the step from 18 to 19. A version 18 file must lack
      // them and their index, or that step would be tested against a file that already has what it
      // adds; a version 19 file keeps them.
      if (version < 19 && statement.find("prepared_artifacts_v2") != std::string_view::npos) {
        continue;
      }
      mustExec(statement);
    }
    mustExec(kLooseActivations);
    mustExec("PRAGMA user_version = " + std::to_string(version));
    mustExec("COMMIT");
  }
};

TEST_F(OlderFile, MigratesToTheCurrentSchemaKeepingActivations) {
  std::map<std::string, std::string> current;
  {
    ASSERT_EQ(migrateFrom(0), SQLITE_OK) << lastError_;
    // Taken from a file created directly at the current version, as the measure for both migrated
    // files. The map is an independent copy, so it outlives the database it was read from.
    current = schemaObjects();
  }
  for (int version : {18, 19}) {
    SCOPED_TRACE(version);
    // The fixture has already opened a file, so it is closed and removed before SetUp opens the
    // next one. The file of the last pass is left to the framework's own TearDown.
    TearDown();
    SetUp();
    writeOlderSchema(version);
    mustExec(kActivationParents);
    mustExec(activationRow("op1", 3));

    ASSERT_EQ(migrateFrom(version), SQLITE_OK) << lastError_;
    EXPECT_EQ(integer("PRAGMA user_version"), kJournalSchemaVersion);
    // Compares stored SQL text and not just names, so a migrated file must match a newly created
    // one down to spacing and quoting. A change to the creation script that a migration step does
    // not repeat fails here.
    EXPECT_EQ(schemaObjects(), current);
    // Packs the row into one column, since strings reads only the first. The blob x'7b7d' reads
    // back as 7B7D, and ifnull is needed because a NULL terminal_at would turn the whole joined
    // text into NULL.
    EXPECT_EQ(strings("SELECT operation_id || '|' || idempotency_key || '|' || generation || '|' "
                      "|| hex(record_blob) || '|' || created_at || '|' || updated_at || '|' || "
                      "ifnull(terminal_at, 'null') FROM database_plan_activations_v2"),
              std::vector<std::string>{"op1|k-op1|3|7B7D|1.5|2.5|null"});
    EXPECT_TRUE(strings("PRAGMA foreign_key_check").empty());
    // The rebuilt table enforces what the loose one did not.
    EXPECT_EQ(exec(activationRow("op2", 0)), SQLITE_CONSTRAINT);
  }
}

// From version 18 the failure comes in the second step, after the first has succeeded, so this
// also proves that the rollback covers the whole chain and not just the step that failed.
TEST_F(OlderFile, RebuildThatRefusesARowLeavesTheFileAtItsVersion) {
  for (int version : {18, 19}) {
    SCOPED_TRACE(version);
    TearDown();
    SetUp();
    writeOlderSchema(version);
    mustExec(kActivationParents);
    mustExec(activationRow("op1", 0));  // generation 0 breaks the current table's check

    EXPECT_EQ(migrateFrom(version), SQLITE_CONSTRAINT);
    EXPECT_EQ(integer("PRAGMA user_version"), version);
    EXPECT_EQ(integer("SELECT count(*) FROM database_plan_activations_v2"), 1);
    // The older file has no object with schema19 in its name and no reconcile index, so finding
    // either one would mean that part of the rebuild was not undone.
    EXPECT_EQ(integer("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%schema19%' OR name = "
                      "'database_plan_activations_v2_reconcile_idx'"),
              0);
    // The version 18 file must lose the table that the first step had just added, giving 0, while
    // the version 19 file had it from the start and keeps it, giving 1.
    EXPECT_EQ(integer("SELECT count(*) FROM sqlite_schema WHERE name = 'prepared_artifacts_v2'"),
              version == 18 ? 0 : 1);
  }
}

// Rows every constraint case starts from: two applications with a release each, a deployment of
// the first, a datastore, two databases, an attachment, a database operation and a backup.
constexpr std::string_view kSeed = R"sql(
INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, display_name,
  state, created_at, updated_at)
  VALUES ('a1', 'w1', 'l1', 'App', 'managed', 1, 1), ('a2', 'w1', 'l2', 'Other', 'managed', 1, 1);
INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash,
  request_hash, lifecycle, created_at, updated_at)
  VALUES ('r1', 'a1', 1, 'active', 'p', 'q', 'running', 1, 1),
         ('r2', 'a2', 1, 'active', 'p', 'q', 'running', 1, 1);
INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint,
  runtime_application_id, release_id, request_hash, created_at, updated_at)
  VALUES ('o1', 'k1', 'deployment', 'succeeded', 'done', 'a1', 'r1', 'q', 1, 1);
INSERT INTO datastores (datastore_id, runtime_application_id, release_id, kind,
  requested_storage_bytes, state, created_at, updated_at)
  VALUES ('s1', 'a1', 'r1', 'sqlite', 0, 'ready', 1, 1);
INSERT INTO database_resources_v2 (database_id, workspace_id, placement_device_id, display_name,
  kind, mode, engine_version, desired_state, observed_state, generation, warning_codes_json,
  created_at, updated_at)
  VALUES ('db1', 'w1', 'dev', 'Main', 'sqlite', 'managed', '3', 'running', 'ready', 1, '[]', 1, 1),
         ('db2', 'w1', 'dev', 'Spare', 'postgres', 'managed', '16', 'running', 'ready', 1, '[]', 1, 1);
INSERT INTO database_attachments_v2 (attachment_id, database_id, runtime_application_id,
  placement_device_id, revision, credential_generation, access, desired_state, observed_state,
  created_at, updated_at)
  VALUES ('at1', 'db1', 'a1', 'dev', 1, 1, 'owner', 'attached', 'attached', 1, 1);
INSERT INTO database_operations_v2 (operation_id, idempotency_key, request_hash, kind,
  database_id, expected_generation, state, checkpoint, created_at, updated_at)
  VALUES ('do1', 'dk1', 'q', 'create_backup', 'db1', 1, 'running', 'c', 1, 1);
INSERT INTO database_backups_v2 (backup_id, database_id, database_generation, kind, state,
  local_available, remote_available, created_at)
  VALUES ('b1', 'db1', 1, 'sqlite', 'verified', 1, 0, 1);
)sql";

// `text(n)` is n bytes of text, `bytes(n)` a blob of n bytes.
std::string text(int n) { return "replace(hex(zeroblob(" + std::to_string(n) + ")), '00', 'x')"; }
// Like text, this returns an SQL expression for SQLite to evaluate, so a megabyte value costs only
// a few characters of statement. For comparison, text(2) starts from the hex digits 0000 and
// replaces each 00 with x, giving xx.
std::string bytes(int n) { return "zeroblob(" + std::to_string(n) + ")"; }

// The detail is inserted without quotes, because callers pass expressions such as text(16384). A
// plain string would have to bring its own quotes; the same goes for the blob arguments of the
// builders below.
std::string event(const std::string& detail) {
  return "INSERT INTO events (operation_id, runtime_application_id, kind, detail, created_at) "
         "VALUES ('o1', 'a1', 'k', " +
         detail + ", 1)";
}
// Uses an id and a key of its own, apart from the seeded o1 and k1, so that the size of the blob
// is what decides the outcome.
std::string evidence(const std::string& blob) {
  return "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
         "runtime_application_id, request_hash, created_at, updated_at, execution_evidence) "
         "VALUES ('o-ev', 'k-ev', 'deployment', 'pending', 'c', 'a1', 'q', 1, 1, " +
         blob + ")";
}
// Generation 0 is deliberate: application a1 already has a release of generation 1, and positive
// generations are unique within an application, so a positive number could fail on uniqueness
// instead of on the blob's size.
std::string runtimePlan(const std::string& blob) {
  return "INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash, "
         "request_hash, lifecycle, created_at, updated_at, canonical_runtime_plan_v2) VALUES "
         "('r-plan', 'a1', 0, 'candidate', 'p', 'q', 'new', 1, 1, " +
         blob + ")";
}
std::string preparedArtifact(const std::string& blob) {
  return "INSERT INTO prepared_artifacts_v2 VALUES ('pa', 'pk', 'q', 'p', 'a1', 'r1', " + blob +
         ", 1, 2, NULL)";
}
// Names the seeded operation do1 and backup b1. The parts may be any blob: the accepted case
// passes 1048576 zero bytes, so the table limits their size but does not require valid JSON.
std::string uploadProgress(const std::string& parts, int partSize) {
  return "INSERT INTO database_r2_upload_progress_v2 (operation_id, backup_id, idempotency_key, "
         "session_id, upload_id, encrypted_bytes, part_size_bytes, completed_parts_json, state, "
         "created_at, updated_at) VALUES ('do1', 'b1', 'uk', 's', 'u', 10, " +
         std::to_string(partSize) + ", " + parts + ", 'uploading', 1, 1)";
}
// Points at a2 and r2 because the same row is also used to block the deletion of a2, which no
// seeded operation names.
std::string activation(const std::string& blob) {
  return "INSERT INTO database_plan_activations_v2 VALUES ('pa1', 'pak', 'q', 'p', "
         "'reuse_active_artifact', 'a2', 'r2', 1, 'pending', 'c', " +
         blob + ", 1, 1, NULL)";
}
// State and flag are separate arguments so that mismatched pairs can be built. The table accepts
// adopted with 1 and reserved with 0, and refuses the two crossed pairs.
std::string reservation(std::string_view state, int adopted) {
  return "INSERT INTO docker_network_subnet_reservations VALUES ('net', '10.1.0.0/24', "
         "'application', '" +
         std::string(state) + "', " + std::to_string(adopted) + ", 1, 1)";
}
std::string localConnection(std::string_view host) {
  return "INSERT INTO database_local_connections_v2 (local_connection_id, database_id, "
         "database_generation, state, host, credential_generation, opened_operation_id, "
         "created_at, updated_at) VALUES ('lc', 'db1', 1, 'opening', '" +
         std::string(host) + "', 1, 'do1', 1, 1)";
}
// The database is quoted here but the schedule identifier is not, so a caller can pass NULL as
// well as 'sched' with its quotes. That matters because uniqueness ignores NULL: two schedules
// without an identifier may coexist, while two with the same one may not.
std::string schedule(std::string_view database, std::string_view scheduleId) {
  return "INSERT INTO database_backup_schedules_v2 (database_id, enabled, timezone_identifier, "
         "cadence, minute, local_retention_count, remote_retention_count, revision, updated_at, "
         "schedule_id) VALUES ('" +
         std::string(database) + "', 1, 'UTC', 'daily', 0, 7, 0, 1, 1, " + std::string(scheduleId) +
         ")";
}
// Payload and digest are raw expressions so that either can be NULL. At sequence 0 both must be
// NULL, and above it both must be present: (0, NULL, NULL) and (3, x'00', 'digest') pass, while
// (0, x'00', NULL) and (2, x'00', NULL) fail.
std::string stream(int sequence, std::string_view payload, std::string_view digest) {
  return "INSERT INTO database_state_report_streams_v2 VALUES ('db1', 1, " +
         std::to_string(sequence) + ", " + std::string(payload) + ", " + std::string(digest) +
         ", 1)";
}
// The two numbers after the attachment id are its revision and credential generation, both 1. A
// queued report must match its stream on the credential generation too, so one for generation 2
// finds no parent.
std::string attachmentStream(int sequence, std::string_view payload, std::string_view digest) {
  return "INSERT INTO database_attachment_state_report_streams_v2 VALUES ('at1', 1, 1, " +
         std::to_string(sequence) + ", " + std::string(payload) + ", " + std::string(digest) +
         ", 1)";
}
// The writer argument supplies seven columns at once, so it must hold exactly seven
// comma-separated expressions or the number of values no longer fits the table.
std::string fence(std::string_view writer, int wasRunning) {
  return "INSERT INTO database_sqlite_backup_fences_v2 VALUES ('do1', 'db1', 1, " +
         std::string(writer) + ", 'lease', " + std::to_string(wasRunning) +
         ", 'stop_intent', 1, 1)";
}
// A fence has either a whole writer or none. Seven NULLs are accepted while wasRunning is 0 and
// refused when it is 1, since a running writer has to be named; a NULL in only one of the places
// is refused even at 0.
constexpr std::string_view kNoWriter = "NULL, NULL, NULL, NULL, NULL, NULL, NULL";
constexpr std::string_view kWriter = "'at1', 1, 1, 'a1', 'r1', 'ri', 'pi'";

class SeededJournal : public SchemaFile {
 protected:
  // The order matters: the base opens the file and enables foreign keys, the creation step makes
  // the tables, and only then can the seed go in. Because keys are enforced, the seed lists
  // parents before the rows that refer to them.
  void SetUp() override {
    SchemaFile::SetUp();
    ASSERT_EQ(migrateFrom(0), SQLITE_OK) << lastError_;
    mustExec(kSeed);
  }
};

// The size cases sit exactly on a limit, and the next test offers one byte more. The event limit
// counts bytes: char(233) takes two bytes in UTF-8, so 8192 of them make 16384 and just fit.
// Releases of generation 0 may repeat within an application, unlike positive ones.
TEST_F(SeededJournal, AcceptsRowsAtTheLimits) {
  const struct {
    std::string_view why;
    // Run in order within one case, so a parent comes before its child, as with the stream and the
    // report queued under it.
    std::vector<std::string> statements;
  } cases[] = {
      {"releases of generation 0 may repeat",
       {"INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash, "
        "request_hash, lifecycle, created_at, updated_at) VALUES ('r0a', 'a1', 0, 'failed', 'p', "
        "'q', 'x', 1, 1), ('r0b', 'a1', 0, 'failed', 'p', 'q', 'x', 1, 1)"}},
      {"event detail of 16384 bytes", {event(text(16384))}},
      {"event detail of 16384 bytes of multibyte text",
       {event("replace(" + text(8192) + ", 'x', char(233))")}},
      {"execution evidence of 65536 bytes", {evidence(bytes(65536))}},
      {"runtime plan of 196608 bytes", {runtimePlan(bytes(196608))}},
      {"prepared artifact of 196608 bytes", {preparedArtifact(bytes(196608))}},
      {"completed parts of 1048576 bytes", {uploadProgress(bytes(1048576), 5)}},
      {"activation record of 1048576 bytes", {activation(bytes(1048576))}},
      {"adopted reservation of an existing network", {reservation("adopted", 1)}},
      {"reserved reservation", {reservation("reserved", 0)}},
      {"two schedules without identifier", {schedule("db1", "NULL"), schedule("db2", "NULL")}},
      {"unacknowledged stream", {stream(0, "NULL", "NULL")}},
      {"acknowledged stream", {stream(3, "x'00'", "'digest'")}},
      {"unacknowledged attachment stream", {attachmentStream(0, "NULL", "NULL")}},
      {"queued report under its stream",
       {stream(0, "NULL", "NULL"),
        "INSERT INTO database_state_report_queue_v2 VALUES ('db1', 1, 1, x'00', 'd', 1)"}},
      {"fence without a writer", {fence(kNoWriter, 0)}},
      {"fence of a running writer", {fence(kWriter, 1)}},
      {"local connection on loopback", {localConnection("127.0.0.1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Outside a transaction a savepoint opens one. ROLLBACK TO undoes the rows but leaves the
    // savepoint in place, so RELEASE must follow to end the transaction; otherwise the next case
    // would nest inside this one.
    mustExec("SAVEPOINT accepted");
    for (const auto& statement : c.statements) mustExec(statement);
    mustExec("ROLLBACK TO accepted");
    mustExec("RELEASE accepted");
  }
}

TEST_F(SeededJournal, RefusesRowsThatBreakAConstraint) {
  // SQLite reports an ON DELETE RESTRICT refusal as a trigger constraint.
  constexpr int kRestricted = SQLITE_CONSTRAINT_TRIGGER;
  // Multibyte text shows again that bytes count: 8193 characters of two bytes make 16386, over the
  // limit of 16384, although there are far fewer characters than that.
  const struct {
    std::string_view why;
    // Must succeed, and prepares the state in which one statement is refused. Where several rows
    // could block a deletion, it keeps the others away: the backup case lets its operation name a1
    // while a2 is deleted, and the publication case moves o1 to a new release r3 before r1 is
    // deleted.
    std::vector<std::string> setup;
    std::string refused;
    // Tells the kinds of constraint apart. By the primary code alone, a row meant to break a CHECK
    // would also pass if it tripped over a unique key or a missing parent.
    int extendedCode;
  } cases[] = {
      {"second release with the same positive generation",
       {},
       "INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash, "
       "request_hash, lifecycle, created_at, updated_at) VALUES ('r1b', 'a1', 1, 'candidate', "
       "'p', 'q', 'x', 1, 1)",
       SQLITE_CONSTRAINT_UNIQUE},
      {"duplicate application for one local record",
       {},
       "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
       "display_name, state, created_at, updated_at) VALUES ('a3', 'w1', 'l1', 'X', 'managed', "
       "1, 1)",
       SQLITE_CONSTRAINT_UNIQUE},
      {"resource kind and provider already owned by another release",
       {"INSERT INTO resources VALUES ('res1', 'container', 'c1', 'w1', 'a1', 'r1', 'ri', 1, "
        "'{}', 'sha', 'running', 1, 1)"},
       "INSERT INTO resources VALUES ('res2', 'container', 'c1', 'w1', 'a2', 'r2', 'ri', 1, "
       "'{}', 'sha', 'running', 1, 1)",
       SQLITE_CONSTRAINT_UNIQUE},
      {"unknown application state",
       {},
       "UPDATE applications SET state = 'running' WHERE runtime_application_id = 'a1'",
       SQLITE_CONSTRAINT_CHECK},
      {"unknown operation kind",
       {},
       "UPDATE operations SET kind = 'delete' WHERE operation_id = 'o1'",
       SQLITE_CONSTRAINT_CHECK},
      {"boolean other than 0 or 1",
       {},
       "UPDATE operations SET cancellation_requested = 2 WHERE operation_id = 'o1'",
       SQLITE_CONSTRAINT_CHECK},
      {"release of an unknown application",
       {},
       "INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash, "
       "request_hash, lifecycle, created_at, updated_at) VALUES ('rx', 'nobody', 1, 'candidate', "
       "'p', 'q', 'x', 1, 1)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"event detail of 16385 bytes", {}, event(text(16385)), SQLITE_CONSTRAINT_CHECK},
      {"event detail over 16384 bytes though fewer characters",
       {},
       event("replace(" + text(8193) + ", 'x', char(233))"),
       SQLITE_CONSTRAINT_CHECK},
      {"execution evidence of 65537 bytes", {}, evidence(bytes(65537)), SQLITE_CONSTRAINT_CHECK},
      {"runtime plan of 196609 bytes", {}, runtimePlan(bytes(196609)), SQLITE_CONSTRAINT_CHECK},
      {"prepared artifact of 196609 bytes",
       {},
       preparedArtifact(bytes(196609)),
       SQLITE_CONSTRAINT_CHECK},
      {"completed parts of 1048577 bytes",
       {},
       uploadProgress(bytes(1048577), 5),
       SQLITE_CONSTRAINT_CHECK},
      {"upload part size 0", {}, uploadProgress("x'5b5d'", 0), SQLITE_CONSTRAINT_CHECK},
      {"activation record of 1048577 bytes",
       {},
       activation(bytes(1048577)),
       SQLITE_CONSTRAINT_CHECK},
      {"adopted reservation not marked adopted",
       {},
       reservation("adopted", 0),
       SQLITE_CONSTRAINT_CHECK},
      {"reserved reservation marked adopted",
       {},
       reservation("reserved", 1),
       SQLITE_CONSTRAINT_CHECK},
      {"second reservation of one block",
       {reservation("reserved", 0)},
       "INSERT INTO docker_network_subnet_reservations VALUES ('net2', '10.1.0.0/24', 'edge', "
       "'reserved', 0, 1, 1)",
       SQLITE_CONSTRAINT_UNIQUE},
      {"local connection on another host",
       {},
       localConnection("localhost"),
       SQLITE_CONSTRAINT_CHECK},
      {"two schedules with one identifier",
       {schedule("db1", "'sched'")},
       schedule("db2", "'sched'"),
       SQLITE_CONSTRAINT_UNIQUE},
      {"stream at sequence 0 with a payload",
       {},
       stream(0, "x'00'", "NULL"),
       SQLITE_CONSTRAINT_CHECK},
      {"stream above sequence 0 without a digest",
       {},
       stream(2, "x'00'", "NULL"),
       SQLITE_CONSTRAINT_CHECK},
      {"attachment stream above sequence 0 without a payload",
       {},
       attachmentStream(1, "NULL", "'digest'"),
       SQLITE_CONSTRAINT_CHECK},
      {"queued report without its stream",
       {},
       "INSERT INTO database_state_report_queue_v2 VALUES ('db1', 1, 1, x'00', 'd', 1)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"queued attachment report for another credential generation",
       {attachmentStream(0, "NULL", "NULL")},
       "INSERT INTO database_attachment_state_report_queue_v2 VALUES ('at1', 1, 2, 1, x'00', "
       "'d', 1)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"fence of a running writer without a writer",
       {},
       fence(kNoWriter, 1),
       SQLITE_CONSTRAINT_CHECK},
      {"fence writer of attachment revision 0",
       {},
       fence("'at1', 0, 1, 'a1', 'r1', 'ri', 'pi'", 1),
       SQLITE_CONSTRAINT_CHECK},
      {"fence with half a writer",
       {},
       fence("'at1', 1, 1, 'a1', NULL, 'ri', 'pi'", 0),
       SQLITE_CONSTRAINT_CHECK},
      {"second fence on one database",
       {fence(kNoWriter, 0)},
       "INSERT INTO database_sqlite_backup_fences_v2 VALUES ('do2', 'db1', 1, NULL, NULL, NULL, "
       "NULL, NULL, NULL, NULL, 'lease', 0, 'stopped', 1, 1)",
       SQLITE_CONSTRAINT_UNIQUE},
      {"second attachment of one database to one application",
       {},
       "INSERT INTO database_attachments_v2 (attachment_id, database_id, runtime_application_id, "
       "placement_device_id, revision, credential_generation, access, desired_state, "
       "observed_state, created_at, updated_at) VALUES ('at2', 'db1', 'a1', 'dev', 1, 1, "
       "'read_only', 'attached', 'attached', 1, 1)",
       SQLITE_CONSTRAINT_UNIQUE},
      {"studio session with credential generation 0",
       {},
       "INSERT INTO database_studio_sessions_v1 VALUES ('ss', 'db1', 1, 0, 'sqlite', 'managed', "
       "'opening', 'read_only', 0, 0, 1, 1, 2, 3, NULL, NULL)",
       SQLITE_CONSTRAINT_CHECK},
      {"deleting an application that an operation names",
       {"INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
        "runtime_application_id, request_hash, created_at, updated_at) VALUES ('o2', 'k2', "
        "'deployment', 'pending', 'c', 'a2', 'q', 1, 1)"},
       "DELETE FROM applications WHERE runtime_application_id = 'a2'",
       kRestricted},
      {"deleting an application that a plan activation names",
       {activation("x'7b7d'")},
       "DELETE FROM applications WHERE runtime_application_id = 'a2'",
       kRestricted},
      {"deleting an application with a deletion intent",
       {"INSERT INTO application_deletion_intents_v2 VALUES ('a2', 'pi', 'pending', 1, 1, NULL)"},
       "DELETE FROM applications WHERE runtime_application_id = 'a2'",
       kRestricted},
      {"deleting an application with a backup",
       {"INSERT INTO datastores (datastore_id, runtime_application_id, release_id, kind, "
        "requested_storage_bytes, state, created_at, updated_at) VALUES ('s2', 'a2', 'r2', "
        "'postgres', 0, 'ready', 1, 1)",
        "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
        "runtime_application_id, request_hash, created_at, updated_at) VALUES ('o3', 'k3', "
        "'create_backup', 'succeeded', 'c', 'a1', 'q', 1, 1)",
        "INSERT INTO backups (backup_id, datastore_id, runtime_application_id, state, "
        "created_operation_id, created_at) VALUES ('bk', 's2', 'a2', 'ready', 'o3', 1)"},
       "DELETE FROM applications WHERE runtime_application_id = 'a2'",
       kRestricted},
      {"deleting a release a publication points to",
       {"INSERT INTO publications (route_binding_id, runtime_application_id, release_id, "
        "public_url, desired_state, operation_id, created_at, updated_at) VALUES ('rb', 'a1', "
        "'r1', 'https://x', 'linked', 'o1', 1, 1)",
        "INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash, "
        "request_hash, lifecycle, created_at, updated_at) VALUES ('r3', 'a1', 2, 'candidate', "
        "'p', 'q', 'x', 1, 1)",
        "UPDATE operations SET release_id = 'r3' WHERE operation_id = 'o1'"},
       "DELETE FROM releases WHERE release_id = 'r1'",
       kRestricted},
      {"deleting a database with an attachment",
       {},
       "DELETE FROM database_resources_v2 WHERE database_id = 'db1'",
       kRestricted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    mustExec("SAVEPOINT refused");
    for (const auto& statement : c.setup) mustExec(statement);
    // By default a constraint failure undoes only its own statement and leaves the transaction
    // open, so the savepoint still exists for the rollback below.
    EXPECT_EQ(exec(c.refused), SQLITE_CONSTRAINT) << c.refused;
    // Reads the code of the connection's most recent call, so it must come before ROLLBACK TO,
    // which would replace it.
    EXPECT_EQ(sqlite3_extended_errcode(db_), c.extendedCode) << lastError_;
    mustExec("ROLLBACK TO refused");
    mustExec("RELEASE refused");
  }
}

TEST_F(SeededJournal, DatabaseDeletionWaitsForEveryRestrictingRow) {
  // db2 starts with nothing pointing at it; each restricting row in turn blocks its deletion.
  const struct {
    std::string_view why;
    // The rows take their other parents from elsewhere, so that only one thing holds db2. The
    // local connection, for instance, was opened by do1, an operation on db1; an operation on db2
    // would block the deletion by itself.
    std::string row;
  } restricting[] = {
      {"attachment",
       "INSERT INTO database_attachments_v2 (attachment_id, database_id, runtime_application_id, "
       "placement_device_id, revision, credential_generation, access, desired_state, "
       "observed_state, created_at, updated_at) VALUES ('at2', 'db2', 'a2', 'dev', 1, 1, "
       "'owner', 'attached', 'attached', 1, 1)"},
      {"database operation",
       "INSERT INTO database_operations_v2 (operation_id, idempotency_key, request_hash, kind, "
       "database_id, expected_generation, state, checkpoint, created_at, updated_at) VALUES "
       "('do2', 'dk2', 'q', 'restart', 'db2', 1, 'pending', 'c', 1, 1)"},
      {"backup",
       "INSERT INTO database_backups_v2 (backup_id, database_id, database_generation, kind, "
       "state, local_available, remote_available, created_at) VALUES ('b2', 'db2', 1, "
       "'postgres', 'planned', 0, 0, 1)"},
      {"local connection",
       "INSERT INTO database_local_connections_v2 (local_connection_id, database_id, "
       "database_generation, state, host, credential_generation, opened_operation_id, "
       "created_at, updated_at) VALUES ('lc2', 'db2', 1, 'opening', '127.0.0.1', 1, 'do1', 1, "
       "1)"},
      {"fence",
       "INSERT INTO database_sqlite_backup_fences_v2 VALUES ('do1', 'db2', 1, NULL, NULL, NULL, "
       "NULL, NULL, NULL, NULL, 'lease', 0, 'stop_intent', 1, 1)"},
  };
  for (const auto& c : restricting) {
    SCOPED_TRACE(c.why);
    mustExec("SAVEPOINT restrict");
    mustExec(c.row);
    EXPECT_EQ(exec("DELETE FROM database_resources_v2 WHERE database_id = 'db2'"),
              SQLITE_CONSTRAINT);
    mustExec("ROLLBACK TO restrict");
    mustExec("RELEASE restrict");
  }
}

// Covers rows two levels down as well: the queued report hangs from its stream and the studio
// operation from its session, so each parent is inserted first. The session has a NULL credential
// generation, which is accepted although 0 is refused.
TEST_F(SeededJournal, DeletingADatabaseTakesItsScheduleReportsAndStudioSessions) {
  mustExec(schedule("db2", "'sched'"));
  mustExec("INSERT INTO database_state_report_streams_v2 VALUES ('db2', 1, 0, NULL, NULL, 1)");
  mustExec("INSERT INTO database_state_report_queue_v2 VALUES ('db2', 1, 1, x'00', 'd', 1)");
  mustExec(
      "INSERT INTO database_studio_sessions_v1 VALUES ('ss', 'db2', 1, NULL, 'postgres', "
      "'managed', 'ready', 'read_only', 1, 0, 1, 1, 2, 3, NULL, NULL)");
  mustExec(
      "INSERT INTO database_studio_operations_v1 (operation_id, session_id, request_hash, "
      "kind, state, created_at, updated_at) VALUES ('so', 'ss', 'q', 'schema', 'running', 1, "
      "1)");

  mustExec("DELETE FROM database_resources_v2 WHERE database_id = 'db2'");
  for (std::string_view table : {"database_backup_schedules_v2", "database_state_report_streams_v2",
                                 "database_state_report_queue_v2", "database_studio_sessions_v1",
                                 "database_studio_operations_v1"}) {
    SCOPED_TRACE(std::string(table));
    // Counts the whole table without a filter. The seed puts nothing into these five tables, so
    // any row left over must be one added above.
    EXPECT_EQ(integer("SELECT count(*) FROM " + std::string(table)), 0);
  }
}

// Uses a2 because the seeded operation o1 names a1 and would block its deletion. Application a2
// starts with only its release r2.
TEST_F(SeededJournal, DeletingAnApplicationTakesWhatItOwns) {
  mustExec(
      "INSERT INTO resources VALUES ('res', 'network', 'n1', 'w1', 'a2', 'r2', 'ri', 1, '{}', "
      "'sha', 'present', 1, 1)");
  // Names the release r2 and not the application, so deleting a2 has to reach this row by way of
  // the release.
  mustExec("INSERT INTO secret_references VALUES ('r2', 'runtime', 'TOKEN', 'v1')");
  // Joins a2 to db2, and the binding and the report stream below hang from it. Their disappearance
  // shows that the deletion passes through the attachment to its children.
  mustExec(
      "INSERT INTO database_attachments_v2 (attachment_id, database_id, "
      "runtime_application_id, placement_device_id, revision, credential_generation, access, "
      "desired_state, observed_state, created_at, updated_at) VALUES ('at2', 'db2', 'a2', "
      "'dev', 1, 1, 'owner', 'attached', 'attached', 1, 1)");
  mustExec(
      "INSERT INTO database_environment_bindings_v2 VALUES ('at2', 'DATABASE_URL', "
      "'connection_url')");
  mustExec(
      "INSERT INTO database_attachment_state_report_streams_v2 VALUES ('at2', 1, 1, 0, NULL, "
      "NULL, 1)");

  mustExec("DELETE FROM applications WHERE runtime_application_id = 'a2'");
  for (std::string_view table :
       {"resources", "secret_references", "database_environment_bindings_v2",
        "database_attachment_state_report_streams_v2"}) {
    SCOPED_TRACE(std::string(table));
    EXPECT_EQ(integer("SELECT count(*) FROM " + std::string(table)), 0);
  }
  // Only r1 of application a1 remains, since r2 went with a2. Likewise the one attachment left is
  // the seeded at1, so the deletion did not spill over to the other application.
  EXPECT_EQ(integer("SELECT count(*) FROM releases"), 1);
  EXPECT_EQ(integer("SELECT count(*) FROM database_attachments_v2"), 1);
  EXPECT_TRUE(strings("PRAGMA foreign_key_check").empty());
}

}  // namespace
}  // namespace tavrin
