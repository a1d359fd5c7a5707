/*
 * Runs the SQLite journal wrapper against real database files and checks what callers rely on: how
 * values are stored and read back, which error each failure gives, when statements are reused, and
 * what transactions leave behind. The base fixture gives a test its own temporary directory, and
 * the derived one adds an open connection with small tables whose contents show whether a
 * transaction took effect. Failures are caught and returned as values, so tests can compare kind,
 * code and message. The process-kill and two-connection tests create their file through a
 * connection that is destroyed first, then judge the outcome through a new one.
 */
#include "agent/journal/journal_database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

namespace tavrin {
namespace {

using Kind = RuntimeJournalError::Kind;

class JournalDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "journal-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    path_ = directory_ / "test.sqlite3";
  }
  // Removes the whole directory because SQLite may keep journal, WAL and shared-memory files
  // beside the database. In JournalTransactionTest the connection is a member and still open at
  // this point; POSIX allows open files to be unlinked.
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path directory_;
  std::filesystem::path path_;
};

// Runs the callable and hands back the journal error it throws, so a test can compare the complete
// error. An exception of another type is not caught here and fails the test through gtest. If
// nothing is thrown, a non-fatal failure is recorded and a placeholder error returned, so the
// caller's comparison still runs.
template <class F>
RuntimeJournalError journalErrorOf(F&& f) {
  try {
    f();
  } catch (const RuntimeJournalError& error) {
    return error;
  }
  ADD_FAILURE() << "no journal error was thrown";
  return RuntimeJournalError::databaseFailure("<none>");
}

// SQLite's extended result codes keep the primary code in the low byte and add detail above it.
// For example 11 | (3 << 8) is 779, and 779 & 0xff is 11 again, so it counts as corruption, while
// 19 | (3 << 8) reduces to 19 and stays an ordinary failure.
TEST(RuntimeJournalError, CorruptionIsJudgedByThePrimaryCode) {
  const struct {
    int resultCode;
    Kind kind;
  } cases[] = {
      {11, Kind::corruptDatabase},
      {26, Kind::corruptDatabase},
      {11 | (1 << 8), Kind::corruptDatabase},  // SQLITE_CORRUPT_VTAB
      {11 | (3 << 8), Kind::corruptDatabase},  // SQLITE_CORRUPT_INDEX
      {5, Kind::databaseFailure},
      {19 | (3 << 8), Kind::databaseFailure},
      {1, Kind::databaseFailure},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace is what names the failing code.
    SCOPED_TRACE(c.resultCode);
    EXPECT_EQ(runtimeJournalSQLiteError(c.resultCode, "m").kind(), c.kind);
  }
}

TEST_F(JournalDatabaseTest, ValuesRoundTripThroughTheirStorageClasses) {
  RuntimeJournalDatabase db(path_);
  db.execute("CREATE TABLE v (t TEXT, i INTEGER, u INTEGER, d REAL, b BLOB, n TEXT, e TEXT)");
  // The 250 ms part becomes 0.25 s, which a double holds exactly, so the date read back as
  // 1700000000.25 loses nothing.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250));
  {
    auto insert = db.prepare("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    // The explicit length 5 keeps the NUL and "cd" inside the view; built from the bare literal,
    // the view would already end after "ab" and the binding would not be tested.
    insert.bindText(1, std::string_view("ab\0cd", 5));  // stops at the NUL
    insert.bindInt(2, -42);
    // This is 2^63 - 1, the largest value an SQLite integer can hold.
    insert.bindUInt64(3, std::uint64_t{9223372036854775807u});
    insert.bindDate(4, when);
    insert.bindData(5, std::vector<std::uint8_t>{});
    insert.bindText(6, std::nullopt);
    insert.bindText(7, std::string_view{});  // empty text, not NULL
    insert.run();
    insert.finalize();
  }
  // typeof and length are worked out by SQLite itself, so they show what was stored, independent
  // of how the column getters convert it.
  auto row = db.prepare("SELECT t, i, u, d, b, typeof(b), length(b), n, typeof(e) FROM v");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.requiredString(0), "ab");
  EXPECT_EQ(row.int64Column(1), -42);
  EXPECT_EQ(row.int64Column(2), std::numeric_limits<std::int64_t>::max());
  EXPECT_DOUBLE_EQ(row.doubleColumn(3), 1700000000.25);
  EXPECT_TRUE(row.requiredData(4).empty());
  EXPECT_EQ(row.requiredString(5), "blob");  // empty data is a zero-length blob, not NULL
  EXPECT_EQ(row.int64Column(6), 0);
  EXPECT_TRUE(row.isNull(7));
  // requiredString gives "" for NULL as well as for empty text; only isNull and optionalString
  // tell the two apart.
  EXPECT_EQ(row.requiredString(7), "");
  EXPECT_FALSE(row.optionalString(7).has_value());
  EXPECT_EQ(row.requiredString(8), "text");
  EXPECT_FALSE(row.step());
}

// The value is 2^63, one above the signed range. The refusal has to come before the parameter is
// changed: the 7 bound earlier is still there, and the statement can still be stepped.
TEST_F(JournalDatabaseTest, UnsignedAboveSignedRangeIsRefusedWithoutTouchingTheStatement) {
  RuntimeJournalDatabase db(path_);
  auto select = db.prepare("SELECT ?1");
  select.bindInt(1, 7);
  const auto error =
      journalErrorOf([&] { select.bindUInt64(1, std::uint64_t{9223372036854775808u}); });
  EXPECT_EQ(error, RuntimeJournalError::boundExceeded("sqlite_integer"));
  EXPECT_EQ(error.code(), 1602);
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.int64Column(0), 7);
}

TEST_F(JournalDatabaseTest, ScalarQueriesTellNoRowFromNull) {
  RuntimeJournalDatabase db(path_);
  EXPECT_EQ(db.scalarInt("SELECT 1 WHERE 0"), std::nullopt);
  // For integers a NULL reads as 0 and only a result without rows gives nullopt. scalarString
  // below answers nullopt in both cases.
  EXPECT_EQ(db.scalarInt("SELECT NULL"), 0);
  EXPECT_EQ(db.scalarInt("SELECT 12"), 12);
  EXPECT_EQ(db.scalarString("SELECT NULL"), std::nullopt);
  EXPECT_EQ(db.scalarString("SELECT 'x' WHERE 0"), std::nullopt);
  EXPECT_EQ(db.scalarString("SELECT 'ok'"), "ok");
}

TEST_F(JournalDatabaseTest, MisusedStatementsAndClosedConnectionsFail) {
  RuntimeJournalDatabase db(path_);
  // run is meant for statements that return no rows, so a row coming back is an error rather than
  // being dropped.
  const auto row = journalErrorOf([&] { db.prepare("SELECT 1").run(); });
  EXPECT_EQ(row, RuntimeJournalError::databaseFailure("unexpected result row"));
  EXPECT_EQ(row.code(), 1601);
  // SQLite compiles blank or comment-only text without an error but yields no statement, so the
  // wrapper has to turn this case into a failure itself.
  EXPECT_EQ(journalErrorOf([&] { (void)db.prepare("  -- nothing\n"); }).kind(),
            Kind::databaseFailure);
  EXPECT_EQ(journalErrorOf([&] { (void)db.prepare("SELEC 1"); }).kind(), Kind::databaseFailure);

  db.close();
  db.close();  // harmless
  EXPECT_EQ(journalErrorOf([&] { (void)db.prepare("SELECT 1"); }),
            RuntimeJournalError::databaseFailure("database is closed"));
  EXPECT_EQ(journalErrorOf([&] { db.execute("SELECT 1"); }),
            RuntimeJournalError::databaseFailure("database is closed"));
}

TEST_F(JournalDatabaseTest, ReusedStatementsStartUnboundAndOneTextMayBeInUseTwice) {
  RuntimeJournalDatabase database(path_);
  database.execute("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a'), ('b')");
  // An unbound parameter is NULL in SQLite, so the second condition makes a forgotten binding
  // visible: with nothing bound both rows match, with a leftover 'b' only one would.
  const std::string_view select = "SELECT v FROM t WHERE v = ?1 OR ?1 IS NULL ORDER BY v";
  {
    RuntimeJournalStatement outer = database.prepare(select);
    outer.bindText(1, "a");
    ASSERT_TRUE(outer.step());
    // The same text while the first is mid-step: a second statement, not the first one reset.
    RuntimeJournalStatement inner = database.prepare(select);
    inner.bindText(1, "b");
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.requiredString(0), "b");
    // The outer statement still stands on its own row after the inner one was prepared, bound and
    // stepped. Its filter matches only 'a', so the next step ends it.
    EXPECT_EQ(outer.requiredString(0), "a");
    EXPECT_FALSE(outer.step());
  }
  // A statement handed back from the cache carries no binding of its last use: NULL matches all.
  RuntimeJournalStatement again = database.prepare(select);
  std::vector<std::string> rows;
  while (again.step()) rows.push_back(again.requiredString(0));
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "b"}));
  // This statement is still in scope when the connection closes, so it is finalized by hand first;
  // the inner block did that for the other two.
  again.finalize();
  // Cached statements do not hold the connection open or outlive it.
  database.close();
  EXPECT_TRUE(database.isClosed());
}

TEST_F(JournalDatabaseTest, AFileThatIsNotADatabaseIsReportedCorrupt) {
  // The temporary stream is destroyed at the end of this statement, so the bytes are written and
  // the file closed before SQLite opens it.
  std::ofstream(path_) << std::string(4096, 'x');
  RuntimeJournalDatabase db(path_);  // SQLite reads the header lazily
  const auto error = journalErrorOf([&] { db.execute("SELECT * FROM sqlite_schema"); });
  EXPECT_EQ(error.kind(), Kind::corruptDatabase);
  EXPECT_EQ(error.code(), 1601);
}

TEST_F(JournalDatabaseTest, OpenFailureIsADatabaseOpenError) {
  // SQLite can create a database file but not the directory above it, and "no" does not exist.
  const auto error = journalErrorOf([&] { RuntimeJournalDatabase(directory_ / "no" / "x.db"); });
  EXPECT_EQ(error.kind(), Kind::databaseOpen);
}

// Adds an open connection and tables to the base fixture. The counter shows whether a body's
// update was kept, and the child table provides a way to make a commit fail.
class JournalTransactionTest : public JournalDatabaseTest {
 protected:
  void SetUp() override {
    JournalDatabaseTest::SetUp();
    db_.emplace(path_);
    // SQLite enforces foreign keys per connection and by default leaves them off; without this the
    // commit that has to fail would succeed.
    db_->execute("PRAGMA foreign_keys = ON");
    // The deferred reference is checked at COMMIT and not at the INSERT, so a body can finish
    // normally and the transaction still fail.
    db_->execute(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id) "
        "DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TABLE counter (value INTEGER); INSERT INTO counter VALUES (0);");
  }
  std::int64_t counter() { return db_->scalarInt("SELECT value FROM counter").value(); }
  std::int64_t children() { return db_->scalarInt("SELECT count(*) FROM child").value(); }

  // Optional because the path is only known once the base SetUp has made the directory.
  std::optional<RuntimeJournalDatabase> db_;
};

TEST_F(JournalTransactionTest, CommitsTheBodyAndReturnsItsValue) {
  const int result = db_->transaction([&] {
    db_->execute("UPDATE counter SET value = 5");
    return 3;
  });
  EXPECT_EQ(result, 3);
  EXPECT_EQ(counter(), 5);
}

TEST_F(JournalTransactionTest, AThrowingBodyLeavesNoChangeAndItsErrorReachesTheCaller) {
  // A type unrelated to the journal's errors shows that the rollback does not depend on what the
  // body throws.
  struct BodyFailed {};
  EXPECT_THROW(db_->transaction([&] {
    db_->execute("UPDATE counter SET value = 9");
    throw BodyFailed{};
  }),
               BodyFailed);
  EXPECT_EQ(counter(), 0);

  // The body ends the transaction itself, so the rollback fails; the body's error still wins.
  const auto error = journalErrorOf([&] {
    db_->transaction([&] {
      db_->execute("UPDATE counter SET value = 9");
      db_->execute("ROLLBACK");
      throw RuntimeJournalError::recordNotFound("row");
    });
  });
  EXPECT_EQ(error, RuntimeJournalError::recordNotFound("row"));
  EXPECT_EQ(counter(), 0);
}

TEST_F(JournalTransactionTest, AFailedCommitIsRolledBackAndReportsTheCommitError) {
  // No parent 99 exists, so the insert passes and COMMIT fails. SQLite keeps the transaction open
  // after such a failure, so the wrapper has to roll it back before another can begin.
  const auto error = journalErrorOf(
      [&] { db_->transaction([&] { db_->execute("INSERT INTO child VALUES (1, 99)"); }); });
  EXPECT_EQ(error, RuntimeJournalError::databaseFailure("FOREIGN KEY constraint failed"));
  EXPECT_EQ(children(), 0);
  // No transaction is left open: a new one can begin.
  db_->transaction([&] { db_->execute("UPDATE counter SET value = 1"); });
  EXPECT_EQ(counter(), 1);
}

TEST_F(JournalTransactionTest, AFailedBeginOrRollbackLeavesTheNextTransactionWorking) {
  // A transaction inside another fails to begin with SQLite's own message; the outer one goes on.
  db_->transaction([&] {
    db_->execute("UPDATE counter SET value = 2");
    // The error is caught inside the outer body, so the outer transaction carries on and commits
    // its 2. A failed begin must therefore not roll back what it did not start.
    const auto nested = journalErrorOf([&] { db_->transaction([] {}); });
    EXPECT_EQ(nested, RuntimeJournalError::databaseFailure(
                          "cannot start a transaction within a transaction"));
  });
  EXPECT_EQ(counter(), 2);
  for (int round = 0; round < 2; ++round) {  // after a failed rollback, and once more
    EXPECT_THROW(db_->transaction([&] {
      db_->execute("ROLLBACK");
      throw RuntimeJournalError::recordNotFound("row");
    }),
                 RuntimeJournalError);
    // Each round adds one after a transaction whose rollback failed, so the counter goes from 2 to
    // 3 to 4.
    db_->transaction([&] { db_->execute("UPDATE counter SET value = value + 1"); });
  }
  EXPECT_EQ(counter(), 4);
}

// The child changes rows inside a transaction, reports over a pipe and waits; the parent kills it
// and reopens the file. The first connection is closed before the fork because an SQLite
// connection must not be carried into a child process.
TEST_F(JournalDatabaseTest, AProcessKilledInsideATransactionLeavesTheLastCommittedState) {
  {
    RuntimeJournalDatabase db(path_);
    db.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    db.execute("CREATE TABLE counter (value INTEGER); INSERT INTO counter VALUES (1);");
  }
  // The byte sent here tells the parent that both writes have run. Without it the kill could come
  // before the child had changed anything, and the test would prove nothing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {  // the child's entry: nothing may unwind back into the test
      RuntimeJournalDatabase db(path_);
      db.transaction([&] {
        db.execute("UPDATE counter SET value = 2; INSERT INTO counter VALUES (3);");
        const char byte = 'r';
        // _exit skips the exit handlers and the fixture's TearDown, so the child cannot remove the
        // directory the parent still uses.
        if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
        for (;;) ::pause();  // killed here, with the transaction open
      });
    } catch (const RuntimeJournalError&) {
      ::_exit(4);
    }
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so if the child ends early this read returns 0 and
  // the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting until the child is gone means its file locks are released before the parent opens the
  // database again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that left through one of its _exit calls would not count as signalled, so this
  // confirms that it died with the transaction open.
  ASSERT_TRUE(WIFSIGNALED(status));

  RuntimeJournalDatabase db(path_);
  EXPECT_EQ(db.scalarString("PRAGMA integrity_check"), "ok");
  // Had the transaction survived, there would be two rows, 2 and 3; one row holding 1 shows that
  // neither the update nor the insert did.
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM counter"), 1);
  EXPECT_EQ(db.scalarInt("SELECT value FROM counter"), 1);
}

TEST_F(JournalDatabaseTest, TheSerialQueueLosesNoUpdateAcrossThreads) {
  RuntimeJournalDatabase db(path_);
  db.execute("CREATE TABLE counter (value INTEGER); INSERT INTO counter VALUES (0);");
  RuntimeJournalSerialQueue queue;
  constexpr int kThreads = 8;
  constexpr int kIncrements = 50;
  {
    // jthread joins in its destructor, so the end of this block waits for the threads. The
    // connection and the queue are declared outside it and outlive them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kIncrements; ++i) {
          // Read and write in separate statements: only the queue keeps them together.
          queue.run([&] {
            // If two threads both read 5 here, both would write 6 and one increment would be lost.
            // With no loss the total is 8 * 50 = 400.
            const std::int64_t value = db.scalarInt("SELECT value FROM counter").value();
            auto update = db.prepare("UPDATE counter SET value = ?1");
            update.bindInt(1, value + 1);
            update.run();
          });
        }
      });
    }
  }
  EXPECT_EQ(db.scalarInt("SELECT value FROM counter"), kThreads * kIncrements);
}

#ifndef NDEBUG
// EXPECT_DEATH runs the call in a child process and matches the text against its error output, so
// the abort does not end the test program.
TEST(RuntimeJournalSerialQueue, ReentryIsCaughtInDebugBuilds) {
  RuntimeJournalSerialQueue queue;
  EXPECT_DEATH(queue.run([&] { queue.run([] {}); }), "re-entered");
}
#endif

TEST_F(JournalDatabaseTest, TwoConnectionsSerialiseWritersThroughImmediateTransactions) {
  {
    RuntimeJournalDatabase db(path_);
    db.execute("PRAGMA journal_mode = WAL;");
    db.execute("CREATE TABLE counter (value INTEGER); INSERT INTO counter VALUES (0);");
  }
  constexpr int kIncrements = 100;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        // Each thread has its own connection and no queue is shared, so only SQLite's file locking
        // keeps the two writers apart.
        RuntimeJournalDatabase db(path_);
        for (int i = 0; i < kIncrements; ++i) {
          // The write lock has to be held before the read. If it were taken only at the UPDATE,
          // both threads could read the same value, and in WAL mode the later writer would get a
          // busy error. An exception leaving the thread function would terminate the process, so
          // waiting for the lock has to succeed too.
          db.transaction([&] {
            const std::int64_t value = db.scalarInt("SELECT value FROM counter").value();
            auto update = db.prepare("UPDATE counter SET value = ?1");
            update.bindInt(1, value + 1);
            update.run();
          });
        }
      });
    }
  }
  RuntimeJournalDatabase db(path_);
  EXPECT_EQ(db.scalarInt("SELECT value FROM counter"), 2 * kIncrements);
}

}  // namespace
}  // namespace tavrin
