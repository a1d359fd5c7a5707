#include "agent/journal/journal_open.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_journal_test_support.h"
#include "agent/journal/journal_schema.h"
#include "platform/log/log.h"
#include "shared/agent/plan_deployment.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

using Kind = RuntimeJournalError::Kind;

// Must differ from the user running the tests, since ownership is what the refusal cases vary.
// Giving a file away with chown needs elevated rights, and without them those cases stop at their
// own assertion.
constexpr uid_t kForeignUid = 65534;

class JournalOpenTest : public testing::Test {
 protected:
  // Builds only the base directory. The two levels below it stay absent, so a first open has to
  // create them, and a test that wants them beforehand makes them itself.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "journal-open-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so the string must be writable and is usable
    // as a path only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "profile" / "runtime";
    path_ = root_ / kRuntimeJournalFileName;
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the link cases
  // cannot reach outside the base directory.
  void TearDown() override { std::filesystem::remove_all(base_); }

  // A plain connection beside the journal, for setting up and reading back files.
  void rawExecute(std::string_view sql) {
    // The connection lives for one call. Settings that belong to a connection, such as
    // writable_schema, therefore do not carry over to the next raw call or to the journal.
    RuntimeJournalDatabase db(path_);
    db.execute(sql);
  }
  std::optional<std::int64_t> rawInt(std::string_view sql) {
    RuntimeJournalDatabase db(path_);
    return db.scalarInt(sql);
  }
  std::optional<std::string> rawString(std::string_view sql) {
    RuntimeJournalDatabase db(path_);
    return db.scalarString(sql);
  }
  // Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
  // file type and keeps the permission and special bits: 0100600 becomes 0600. If lstat fails, the
  // zeroed struct gives 0 and the expectation has already failed.
  static mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }
  // Turns a refused open into a value that tests can compare. Only RuntimeJournalError is caught;
  // another exception type passes through and fails the test by itself.
  RuntimeJournalError openError() {
    try {
      RuntimeStateJournal journal(path_);
    } catch (const RuntimeJournalError& error) {
      return error;
    }
    ADD_FAILURE() << "the journal opened";
    // The return value only satisfies the signature. Its kind equals the one some tests expect, so
    // it is ADD_FAILURE that makes an unexpected success fail there.
    return RuntimeJournalError::databaseFailure("<none>");
  }

  std::filesystem::path base_;
  std::filesystem::path root_;
  std::filesystem::path path_;
};

TEST_F(JournalOpenTest, AFreshFileIsPrivateConfiguredAndAtTheCurrentVersion) {
  // Kept open for the whole test: SQLite removes the -wal and -shm files when the last connection
  // closes cleanly, and their modes are checked below.
  RuntimeStateJournal journal(path_);
  EXPECT_EQ(modeOf(root_), 0700u);
  // The parent directory was missing too, so the open must make both levels private, not just the
  // innermost one.
  EXPECT_EQ(modeOf(root_.parent_path()), 0700u);
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(path_.string() + "-wal"), 0600u);
  EXPECT_EQ(modeOf(path_.string() + "-shm"), 0600u);

  const struct {
    std::string_view pragma;
    std::int64_t expected;
  } settings[] = {
      {"PRAGMA user_version", kJournalSchemaVersion},
      {"PRAGMA foreign_keys", 1},
      {"PRAGMA busy_timeout", 5000},
      {"PRAGMA synchronous", 2},  // FULL
      {"PRAGMA temp_store", 2},   // MEMORY
      {"PRAGMA trusted_schema", 0},
      {"PRAGMA secure_delete", 1},
      {"PRAGMA wal_autocheckpoint", 1000},
  };
  // Settings such as foreign_keys, busy_timeout and synchronous belong to a connection, not to the
  // file. They have to be read on the journal's own connection, as a raw one would report its own
  // values.
  journal.onQueue([&](RuntimeJournalDatabase& db) {
    EXPECT_EQ(db.scalarString("PRAGMA journal_mode"), "wal");
    for (const auto& setting : settings) {
      SCOPED_TRACE(setting.pragma);
      EXPECT_EQ(db.scalarInt(setting.pragma), setting.expected);
    }
  });
}

TEST_F(JournalOpenTest, ReopeningAnExistingJournalKeepsItsRows) {
  {
    // The block closes this journal before the second one opens, so the row must have reached the
    // file and not merely a live connection.
    RuntimeStateJournal journal(path_);
    journal.onQueue([](RuntimeJournalDatabase& db) {
      db.execute(
          "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
          "display_name, state, created_at, updated_at) VALUES ('app', 'w', 'l', 'App', "
          "'managed', 1, 1)");
    });
  }
  RuntimeStateJournal journal(path_);
  EXPECT_EQ(journal.onQueue([](RuntimeJournalDatabase& db) {
    return db.scalarInt("SELECT count(*) FROM applications");
  }),
            1);
}

TEST_F(JournalOpenTest, RefusesUnsafePaths) {
  // Each case builds one bad layout from an empty tree. The lambdas capture nothing, which lets
  // them convert to plain function pointers, and `logged` holds the end of the expected log line.
  const struct {
    std::string_view why;
    void (*arrange)(const std::filesystem::path& root, const std::filesystem::path& file);
    std::string_view logged;
  } cases[] = {
      {"directory is a symbolic link",
       [](const auto& root, const auto&) {
         // The link leads to a real directory, so a check that followed links would accept it.
         std::filesystem::create_directories(root.parent_path() / "real");
         std::filesystem::create_directory_symlink(root.parent_path() / "real", root);
       },
       "it is not a directory"},
      {"directory belongs to another user",
       [](const auto& root, const auto&) {
         std::filesystem::create_directories(root);
         // A failed assertion here leaves only the lambda. The loop still goes on to open the
         // journal, so a failed chown can show up as a second failure.
         ASSERT_EQ(::chown(root.c_str(), kForeignUid, kForeignUid), 0);
       },
       "another user owns it"},
      {"file is a symbolic link",
       [](const auto& root, const auto& file) {
         std::filesystem::create_directories(root);
         // The target does not exist. The refusal must come from looking at the link itself,
         // before anything is created through it.
         std::filesystem::create_symlink(root / "elsewhere.sqlite3", file);
       },
       "it is not a regular file"},
      {"file has a second hard link",
       [](const auto& root, const auto& file) {
         std::filesystem::create_directories(root);
         { RuntimeJournalDatabase db(file); }
         // Raises the link count of the database file from 1 to 2, while its type and owner stay
         // acceptable, so only the link check can object.
         std::filesystem::create_hard_link(file, root / "second-link");
       },
       "it has other hard links"},
      {"file belongs to another user",
       [](const auto& root, const auto& file) {
         std::filesystem::create_directories(root);
         { RuntimeJournalDatabase db(file); }
         ASSERT_EQ(::chown(file.c_str(), kForeignUid, kForeignUid), 0);
       },
       "another user owns it"},
      {"file is a directory",
       [](const auto&, const auto& file) { std::filesystem::create_directories(file); },
       "it is not a regular file"},
  };
  // The refusal is one error; the log line says which check failed.
  std::ostringstream logged;
  const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  // The pattern prints the bare message without time or level, which is why the comparison below
  // needs just the reason and a newline.
  sink->set_pattern("%v");
  const auto logger = corvel::log::logger("com.fennbrook.corvel.runtime-agent", "journal");
  logger->sinks().push_back(sink);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts every case from nothing. Otherwise a link or a foreign owner from the previous case
    // could cause the refusal instead.
    std::filesystem::remove_all(base_ / "profile");
    c.arrange(root_, path_);
    // Empties the captured text so the match cannot succeed on the previous case's line.
    logged.str("");
    EXPECT_EQ(openError(), RuntimeJournalError::unsafeDatabasePath());
    EXPECT_THAT(logged.str(), testing::EndsWith(std::string(c.logged) + "\n"));
  }
  // The sink refers to the local stream, so it must leave the logger before the test returns.
  // pop_back relies on it still being the last sink added.
  logger->sinks().pop_back();
}

TEST_F(JournalOpenTest, RefusesUnsupportedVersionsAndLeavesTheFileAlone) {
  // 17 lies directly below version 18, which a later test migrates, so it marks the lower edge of
  // what is accepted. SQLite stores user_version as a signed number, which makes -1 a possible
  // value too.
  for (const std::int64_t version : {17, 1, 21, -1}) {
    SCOPED_TRACE(version);
    std::filesystem::remove_all(base_ / "profile");
    std::filesystem::create_directories(root_);
    rawExecute(
        "CREATE TABLE keep (v INTEGER); INSERT INTO keep VALUES (7); PRAGMA user_version = " +
        std::to_string(version));
    const auto error = openError();
    EXPECT_EQ(error, RuntimeJournalError::unsupportedSchema(version));
    EXPECT_EQ(error.code(), 1601);
    EXPECT_EQ(rawInt("PRAGMA user_version"), version);
    EXPECT_EQ(rawInt("SELECT v FROM keep"), 7);
    // Only `keep` may be listed. A higher count would mean that the open had created tables before
    // it refused the version.
    EXPECT_EQ(rawInt("SELECT count(*) FROM sqlite_schema"), 1);
  }
}

TEST_F(JournalOpenTest, AVersionZeroFileWithTablesFailsAndKeepsThem) {
  std::filesystem::create_directories(root_);
  // SQLite reports user_version 0 for a file that never set one, so by version alone this file
  // looks brand new. Its `applications` table has a different shape from the journal's.
  rawExecute("CREATE TABLE applications (x INTEGER); INSERT INTO applications VALUES (1);");
  EXPECT_EQ(openError().kind(), Kind::databaseFailure);
  EXPECT_EQ(rawInt("PRAGMA user_version"), 0);
  EXPECT_EQ(rawInt("SELECT x FROM applications"), 1);
  // A count of 1 shows that no table from the failed open stayed behind next to the original one.
  EXPECT_EQ(rawInt("SELECT count(*) FROM sqlite_schema"), 1);
}

// Turns a current journal into the version-18 layout: no prepared artifacts, and the plan
// activations in a form without the current constraints, holding one row in `state`.
void JournalOpenTest_makeVersion18(RuntimeJournalDatabase& db, std::string_view state) {
  // The application and release come first so that the activation's 'app' and 'r1' name existing
  // rows. Setting user_version to 18 is what makes the next open treat the file as an old one.
  db.execute(
      "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
      "display_name, state, created_at, updated_at) VALUES ('app', 'w', 'l', 'App', "
      "'managed', 1, 1);"
      "INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash, "
      "request_hash, lifecycle, created_at, updated_at) VALUES "
      "('r1', 'app', 1, 'candidate', 'p', 'h', 'l', 1, 1);"
      "DROP TABLE prepared_artifacts_v2;"
      "DROP TABLE database_plan_activations_v2;"
      "CREATE TABLE database_plan_activations_v2 (operation_id TEXT PRIMARY KEY, "
      "idempotency_key TEXT, request_hash TEXT, plan_hash TEXT, activation_mode TEXT, "
      "runtime_application_id TEXT, release_id TEXT, generation INTEGER, state TEXT, "
      "checkpoint TEXT, record_blob BLOB, created_at REAL, updated_at REAL, terminal_at REAL);"
      "PRAGMA user_version = 18;");
  // The state is bound, not fixed, so one helper can build both a row that migrates and a row that
  // the rebuilt table rejects.
  auto insert = db.prepare(
      "INSERT INTO database_plan_activations_v2 VALUES ('act', 'k', 'h', 'p', "
      "'build_from_source', 'app', 'r1', 1, ?1, 'c', x'7b7d', 1, 1, NULL)");
  insert.bindText(1, state);
  insert.run();
}

TEST_F(JournalOpenTest, MigratesAVersion18FileKeepingItsActivations) {
  { RuntimeStateJournal journal(path_); }
  {
    // The file was just created at the current version and is now turned back by hand, so the
    // tables not touched here keep their current form.
    RuntimeJournalDatabase db(path_);
    JournalOpenTest_makeVersion18(db, "pending");
  }
  { RuntimeStateJournal journal(path_); }
  EXPECT_EQ(rawInt("PRAGMA user_version"), kJournalSchemaVersion);
  EXPECT_EQ(rawInt("SELECT count(*) FROM sqlite_schema WHERE name = 'prepared_artifacts_v2'"), 1);
  EXPECT_EQ(rawString("SELECT operation_id || '/' || state FROM database_plan_activations_v2"),
            "act/pending");
  // The hand-made table has no CHECK clause. Finding one in the stored SQL proves that the table
  // was rebuilt and not simply kept under a new version number.
  EXPECT_EQ(rawInt("SELECT count(*) FROM sqlite_schema WHERE sql LIKE '%CHECK (activation_mode%'"),
            1);
}

TEST_F(JournalOpenTest, AFailedMigrationLeavesTheFileAtItsOldVersion) {
  { RuntimeStateJournal journal(path_); }
  {
    RuntimeJournalDatabase db(path_);
    JournalOpenTest_makeVersion18(db, "not-a-state");  // breaks the rebuilt table's check
  }
  EXPECT_EQ(openError().kind(), Kind::databaseFailure);
  // The old version, the missing table and the untouched row together show that the migration is
  // all or nothing: no step that ran before the failing copy survives.
  EXPECT_EQ(rawInt("PRAGMA user_version"), 18);
  EXPECT_EQ(rawInt("SELECT count(*) FROM sqlite_schema WHERE name = 'prepared_artifacts_v2'"), 0);
  EXPECT_EQ(rawString("SELECT state FROM database_plan_activations_v2"), "not-a-state");
}

TEST_F(JournalOpenTest, RefusesAnIncompleteSchema) {
  { RuntimeStateJournal journal(path_); }
  // The version number stays current, so no migration runs and only a look at the columns
  // themselves can notice the loss.
  rawExecute("ALTER TABLE operations DROP COLUMN target_id");
  EXPECT_EQ(openError(),
            RuntimeJournalError::corruptDatabase("runtime journal schema is incomplete"));
}

TEST_F(JournalOpenTest, RefusesAFailedIntegrityOrForeignKeyCheck) {
  { RuntimeStateJournal journal(path_); }
  // A dangling event reference: written with foreign keys off, as a stray writer could.
  rawExecute(
      "INSERT INTO events (operation_id, kind, detail, created_at) "
      "VALUES ('missing-operation', 'k', '{}', 1)");
  EXPECT_EQ(openError(), RuntimeJournalError::corruptDatabase("foreign-key check failed"));
  // Removes the first defect, so the second half can fail only through the integrity check.
  rawExecute("DELETE FROM events");

  // An index whose recorded definition no longer matches its contents.
  rawExecute(
      "CREATE TABLE scratch (a INTEGER, b INTEGER); CREATE INDEX scratch_a ON scratch (a);"
      "INSERT INTO scratch VALUES (1, 100), (2, 200), (3, 300);"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_schema SET sql = 'CREATE INDEX scratch_a ON scratch (b)' "
      "WHERE name = 'scratch_a';");
  // Confirms on a fresh connection that SQLite itself sees the damage. The index still holds the
  // values 1, 2 and 3 of `a`, while its definition now promises 100, 200 and 300 from `b`.
  ASSERT_NE(rawString("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(openError(), RuntimeJournalError::corruptDatabase("SQLite integrity check failed"));
}

TEST_F(JournalOpenTest, ToleratesMissingSidecarsAndTightensTheirModes) {
  { RuntimeStateJournal journal(path_); }
  // A clean close checkpoints and removes the WAL; the journal opens without it.
  std::filesystem::remove(path_.string() + "-wal");
  // remove returns false for a file that is not there instead of throwing, so these calls work
  // whether or not the close left the sidecars.
  std::filesystem::remove(path_.string() + "-shm");
  // Loosened while no journal is open, so the open itself has to bring 0644 back to 0600.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  RuntimeStateJournal journal(path_);
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(path_.string() + "-wal"), 0600u);
}

TEST_F(JournalOpenTest, EveryChangeMakesLoosenedFilesPrivateAgain) {
  RuntimeStateJournal journal(path_);
  const std::filesystem::path files[] = {path_, path_.string() + "-wal", path_.string() + "-shm"};
  for (int change = 0; change < 3; ++change) {
    // One file at a time, behind the journal's back: each must be noticed on its own.
    const auto& loosened = files[change];
    // Round 0 adds read access for the group on the database file; rounds 1 and 2 add it for
    // others on the sidecars. Both kinds of extra bit have to be cleared.
    ASSERT_EQ(::chmod(loosened.c_str(), change == 0 ? 0640 : 0604), 0);
    const std::string id = "app-" + std::to_string(change);
    // A new id in each round makes the call a new reservation, so there is a change to record
    // after every loosening.
    journal.reserveRuntimeApplication({.workspaceId = "ws-1",
                                       .localRecordId = "local-" + id,
                                       .controlPlaneAppId = "cp-" + id,
                                       .runtimeApplicationId = id,
                                       .displayName = "App"});
    for (const auto& file : files) EXPECT_EQ(modeOf(file), 0600u) << file << " after " << change;
  }
}

TEST_F(JournalOpenTest, MarksRunningOperationsInterruptedOnLaunch) {
  {
    RuntimeStateJournal journal(path_);
    // One operation for each of three unfinished states, plus a running database operation. Only
    // the running ones should change at the next open.
    journal.onQueue([](RuntimeJournalDatabase& db) {
      db.execute(
          "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
          "display_name, state, created_at, updated_at) VALUES ('app', 'w', 'l', 'App', "
          "'managed', 1, 1);"
          "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
          "runtime_application_id, request_hash, created_at, updated_at) VALUES "
          "('op-running', 'k1', 'deployment', 'running', 'c', 'app', 'h', 1, 1),"
          "('op-pending', 'k2', 'deployment', 'pending', 'c', 'app', 'h', 2, 2),"
          "('op-cancel', 'k3', 'deployment', 'cancel_requested', 'c', 'app', 'h', 3, 3);"
          "INSERT INTO database_resources_v2 (database_id, workspace_id, placement_device_id, "
          "display_name, kind, mode, engine_version, desired_state, observed_state, generation, "
          "warning_codes_json, created_at, updated_at) VALUES ('db', 'w', 'd', 'DB', 'sqlite', "
          "'managed', '3', 'running', 'ready', 1, x'5b5d', 1, 1);"
          "INSERT INTO database_operations_v2 (operation_id, idempotency_key, request_hash, kind, "
          "database_id, expected_generation, state, checkpoint, created_at, updated_at) VALUES "
          "('db-running', 'k4', 'h', 'backup', 'db', 1, 'running', 'c', 1, 1);");
    });
  }
  // A fixed clock far from the stored times 1, 2 and 3, so an updated_at of 5000 can only come
  // from the launch.
  const auto launchTime = std::chrono::system_clock::time_point(std::chrono::seconds(5000));
  RuntimeStateJournal journal(path_, [=] { return launchTime; });
  journal.onQueue([](RuntimeJournalDatabase& db) {
    // Ordering by the first column gives the ids alphabetically, which is the order of the
    // expected list.
    auto rows = db.prepare("SELECT operation_id, state, updated_at FROM operations ORDER BY 1");
    const std::pair<std::string, std::string> expected[] = {{"op-cancel", "cancel_requested"},
                                                            {"op-pending", "pending"},
                                                            {"op-running", "interrupted"}};
    for (const auto& [id, state] : expected) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(rows.step());
      EXPECT_EQ(rows.requiredString(0), id);
      EXPECT_EQ(rows.requiredString(1), state);
      if (id == "op-running") {
        EXPECT_DOUBLE_EQ(rows.doubleColumn(2), 5000.0);
      }
    }
    rows.finalize();
    auto events =
        db.prepare("SELECT operation_id, runtime_application_id, kind, detail FROM events");
    ASSERT_TRUE(events.step());
    EXPECT_EQ(events.requiredString(0), "op-running");
    EXPECT_EQ(events.requiredString(1), "app");
    EXPECT_EQ(events.requiredString(2), "agent_restarted");
    EXPECT_EQ(events.requiredString(3), R"({"state":"interrupted"})");
    EXPECT_FALSE(events.step());  // database operations get no event
    events.finalize();
    EXPECT_EQ(db.scalarString("SELECT state FROM database_operations_v2"), "interrupted");
  });
}

TEST_F(JournalOpenTest, RepairsAPublicationLeftOnThePreviousReleaseAfterARollback) {
  {
    RuntimeStateJournal journal(path_);
    // The rollback ended at 20. Both publications still point at 'r-old', but one was last updated
    // at 10 and the other at 30, so they stand on either side of it.
    journal.onQueue([](RuntimeJournalDatabase& db) {
      db.execute(
          "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
          "display_name, state, active_release_id, previous_release_id, created_at, updated_at) "
          "VALUES ('app', 'w', 'l', 'App', 'managed', 'r-active', 'r-old', 1, 1);"
          "INSERT INTO releases (release_id, runtime_application_id, generation, role, "
          "plan_hash, request_hash, lifecycle, created_at, updated_at) VALUES "
          "('r-old', 'app', 1, 'previous', 'p', 'h', 'l', 1, 1),"
          "('r-active', 'app', 2, 'active', 'p', 'h', 'l', 1, 1);"
          "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
          "runtime_application_id, release_id, request_hash, created_at, updated_at, "
          "terminal_at) VALUES ('rb', 'k', 'rollback', 'succeeded', 'c', 'app', 'r-active', "
          "'h', 1, 20, 20);"
          "INSERT INTO publications (route_binding_id, runtime_application_id, release_id, "
          "public_url, desired_state, applied_state, operation_id, created_at, updated_at) "
          "VALUES ('stale', 'app', 'r-old', 'https://a', 'linked', 'linked', 'rb', 1, 10),"
          "('newer', 'app', 'r-old', 'https://b', 'linked', 'linked', 'rb', 1, 30);");
    });
  }
  { RuntimeStateJournal journal(path_); }
  EXPECT_EQ(rawString("SELECT release_id FROM publications WHERE route_binding_id = 'stale'"),
            "r-active");
  // This publication changed after the rollback finished, at 30 against 20, so the repair must not
  // overwrite it.
  EXPECT_EQ(rawString("SELECT release_id FROM publications WHERE route_binding_id = 'newer'"),
            "r-old");
}

TEST_F(JournalOpenTest, MarksARunningPlanActivationInterruptedInItsRowAndRecord) {
  const auto request = test::databasePlanRequest(corvel::test::smallPlan(), "activation-key");
  std::string operationId;
  {
    RuntimeStateJournal journal(path_);
    operationId = journal.beginDatabasePlanActivationV2(request).operationId;
    // Puts the activation into the running state directly through the row helpers, as if the
    // process had stopped halfway. Closing the journal does not change it; the next open does.
    journal.onQueue([&](RuntimeJournalDatabase& db) {
      auto record = requiredDatabasePlanActivationV2(db, operationId);
      record.state = corvel::RuntimeOperationStateV1::running;
      record.checkpoint = "candidate_started";
      persistDatabasePlanActivationV2(db, record, std::nullopt, journal.now());
    });
  }
  const auto launchTime = std::chrono::system_clock::time_point(std::chrono::seconds(5000));
  RuntimeStateJournal journal(path_, [=] { return launchTime; });
  journal.onQueue([&](RuntimeJournalDatabase& db) {
    // Reads through the record helper first and the plain columns afterwards, because the state is
    // held in both and the two must agree.
    const auto record = requiredDatabasePlanActivationV2(db, operationId);
    EXPECT_EQ(record.state, corvel::RuntimeOperationStateV1::interrupted);
    EXPECT_EQ(record.checkpoint, "candidate_started");
    // updated_at is a REAL column, so SQLite's text form is 5000.0, with the decimal part.
    EXPECT_EQ(db.scalarString("SELECT state || ' ' || checkpoint || ' ' || updated_at FROM "
                              "database_plan_activations_v2"),
              "interrupted candidate_started 5000.0");
    EXPECT_EQ(db.scalarInt("SELECT COUNT(*) FROM events"), 0);
  });
}

}  // namespace
}  // namespace tavrin
