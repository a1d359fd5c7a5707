/*
 * Checks how the journal keeps Studio sessions and the operations run in them, from opening to
 * expiry, cancellation and recovery after a reopen. The usual path is a database row inserted with
 * raw SQL, a session begun on it, the session marked ready, then operations begun and moved
 * through their states. Operations need a ready session, and a session needs a database row that
 * matches its request, so the helpers must run in that order. Time comes from the fixture's clock,
 * which tests move with advance() or by setting now_, so deadlines are compared for exact
 * equality. Raw SQL reads stand beside the journal calls where a test must see the stored row
 * itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/journal/journal_test_support.h"
#include "shared/studio/studio_contracts.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseKindV2;
using corvel::RuntimeDatabaseModeV2;
using corvel::StudioConnectionStateV1;
using corvel::StudioErrorCodeV1;
using corvel::StudioOperationStateV1;
using corvel::StudioSessionAccessV1;
using std::chrono::seconds;
using test::journalErrorOf;

// Two well-formed request hashes that differ only in the last digit, so a conflict between them
// can come from nothing but the hash.
constexpr const char* kHash =
    "sha256:0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kOtherHash =
    "sha256:0000000000000000000000000000000000000000000000000000000000000002";

// The field named by the studio contract error `call` throws; absent when it throws none.
template <class Call>
std::optional<std::string> studioFieldOf(Call&& call) {
  // The helper separates the two error families: a journal error is reported as a test failure and
  // ends in an empty result, while a Studio contract error yields the field name. An exception of
  // another kind is not caught here and reaches GoogleTest.
  try {
    call();
  } catch (const RuntimeJournalError& error) {
    ADD_FAILURE() << "journal error instead of the studio error: " << error.what();
  } catch (const corvel::DomainError& error) {
    // EXPECT rather than ASSERT, so a wrong code is reported and the field is still returned for
    // the caller's own comparison.
    EXPECT_EQ(error.code(), 1002);
    const std::string reason = error.failureReason().value_or("");
    // The prefix "Invalid field: " is 15 characters and the closing full stop is one more, hence
    // 16. For "Invalid field: database_id." the size is 27, so 11 characters are taken from
    // position 15, giving "database_id". A change to the message wording must be matched here.
    return reason.substr(15, reason.size() - 16);  // "Invalid field: <field>."
  }
  return std::nullopt;
}

// Adds Studio helpers to the journal fixture. Their defaults fit together: database db-1 at
// generation 2, sqlite and managed, with session s-1 on it. Changing one default means changing
// the others, or sessions begun through the helpers will be refused.
class StudioJournalTest : public test::RuntimeJournalFixture {
 protected:
  // A database row that the status reader accepts; kinds and states are the test's own texts.
  void insertDatabase(const std::string& databaseId, const std::string& kind = "sqlite",
                      const std::string& mode = "managed", int generation = 2,
                      const std::string& observedState = "ready") {
    // The mode decides which columns are filled. An external row has host, port, database and TLS
    // mode but a NULL storage budget; any other mode has a budget of 10485760 bytes (10 MiB) and
    // NULL in the four external columns.
    const bool external = mode == "external";
    // The texts are joined straight into the statement, so an argument must not contain a single
    // quote. The observed state is a free parameter because a session may begin only on a ready
    // database.
    rawExecute(
        "INSERT INTO database_resources_v2 (database_id, workspace_id, placement_device_id, "
        "display_name, kind, mode, engine_version, storage_budget_bytes, external_hostname, "
        "external_port, external_database, external_tls_mode, desired_state, observed_state, "
        "observed_storage_bytes, generation, warning_codes_json, created_at, updated_at) VALUES "
        "('" +
        databaseId + "', 'ws-1', 'device-1', 'Orders', '" + kind + "', '" + mode + "', '" +
        (kind == "sqlite" ? "3" : "17") + "', " + (external ? "NULL" : "10485760") + ", " +
        (external ? "'db.example.com', '5432', 'orders', 'verify_full'"
                  : "NULL, NULL, NULL, NULL") +
        ", 'running', '" + observedState + "', NULL, " + std::to_string(generation) +
        ", CAST('[]' AS BLOB), 0, 0)");
  }

  // Matches the row insertDatabase() writes by default. Tests for a refusal change one part of it,
  // or pass another id or generation.
  corvel::StudioSessionRequestV1 sqliteRequest(const std::string& databaseId = "db-1",
                                               std::uint64_t generation = 2) {
    return corvel::StudioSessionRequestV1{.databaseId = databaseId,
                                          .expectedGeneration = generation,
                                          .kind = RuntimeDatabaseKindV2::sqlite,
                                          .mode = RuntimeDatabaseModeV2::managed};
  }

  // Inserts db-1 only when it is absent, so one test can call this for s-1 and then s-2 on the
  // same database. The result supports schema changes but not import, and its idle time is counted
  // from the moment it was marked ready.
  corvel::StudioSessionDescriptorV1 readySession(const std::string& sessionId = "s-1") {
    if (count("database_resources_v2", "database_id = 'db-1'") == 0) insertDatabase("db-1");
    journal().beginStudioSession(sqliteRequest(), sessionId);
    return journal().markStudioSessionReady(sessionId, true, false);
  }

  // Reorders the journal's arguments so that the ones tests vary least come last and can be left
  // out. Without a key the operation is not subject to replay matching.
  RuntimeStudioOperationJournalRecordV1 beginOperation(
      const std::string& operationId, const std::optional<std::string>& key = std::nullopt,
      RuntimeStudioOperationKindV1 kind = RuntimeStudioOperationKindV1::sql,
      const std::string& hash = kHash, const std::string& sessionId = "s-1") {
    return journal().beginStudioOperation(operationId, sessionId, kind, key, hash);
  }

  // Reads the row without the journal, because journal().studioSession() may itself close a lapsed
  // session or end a lapsed unlock, which would hide whether an earlier call had already stored
  // the change.
  std::string sessionState(const std::string& sessionId) {
    return rawString("SELECT state FROM database_studio_sessions_v1 WHERE session_id = '" +
                     sessionId + "'")
        .value_or("<none>");
  }
};

// A new session starts as opening and read-only, with 1800 seconds (30 minutes) of idle time and
// 28800 seconds (8 hours) as the hard limit, both counted from the opening. The whole descriptor
// is compared, so fields not named in the expected value must be at their defaults.
TEST_F(StudioJournalTest, BeginSessionRecordsAnOpeningReadOnlySession) {
  insertDatabase("db-1");
  const auto begun = journal().beginStudioSession(sqliteRequest(), "s-1");
  const corvel::StudioSessionDescriptorV1 expected{
      .sessionId = "s-1",
      .databaseId = "db-1",
      .databaseGeneration = 2,
      .kind = RuntimeDatabaseKindV2::sqlite,
      .mode = RuntimeDatabaseModeV2::managed,
      .connectionState = StudioConnectionStateV1::opening,
      .access = StudioSessionAccessV1::readOnly,
      .openedAt = now(),
      .lastActivityAt = now(),
      .idleExpiresAt = now() + seconds(1800),
      .hardExpiresAt = now() + seconds(28800),
      .supportsSchemaChanges = false,
      .supportsImport = false,
  };
  EXPECT_EQ(begun, expected);
  // The returned value and the one read back must agree, which shows that the answer to the caller
  // is also what was stored.
  EXPECT_EQ(journal().studioSession("s-1"), expected);

  insertDatabase("db-ext", "postgres", "external", 5);
  auto external = sqliteRequest("db-ext", 5);
  external.kind = RuntimeDatabaseKindV2::postgres;
  external.mode = RuntimeDatabaseModeV2::external;
  external.credentialGeneration = 7;
  // The credential generation comes from the request, since the inserted database row has no such
  // value. It has to survive both the begin call and a later read.
  EXPECT_EQ(journal().beginStudioSession(external, "s-ext").credentialGeneration, 7u);
  EXPECT_EQ(journal().studioSession("s-ext").credentialGeneration, 7u);

  // The same identifier twice fails on the key and leaves the first session as it was.
  EXPECT_EQ(journalErrorOf([&] { journal().beginStudioSession(sqliteRequest(), "s-1"); }).kind(),
            RuntimeJournalError::Kind::databaseFailure);
  EXPECT_EQ(journal().studioSession("s-1"), expected);
}

// Each request differs from its row in one respect: generation 3 against 2, an observed state of
// provisioning, sqlite against postgres, and external against managed. All four give the same
// error, while a database without a row is reported as not found under its own id.
TEST_F(StudioJournalTest, BeginSessionRefusesADatabaseThatDoesNotMatch) {
  insertDatabase("db-1");
  insertDatabase("db-starting", "sqlite", "managed", 2, "provisioning");
  insertDatabase("db-pg", "postgres", "managed", 2);
  auto wrongKind = sqliteRequest("db-pg");
  auto wrongMode = sqliteRequest("db-pg");
  // The kind is corrected to postgres so that the mode is the only mismatch left between this
  // request and the db-pg row.
  wrongMode.kind = RuntimeDatabaseKindV2::postgres;
  wrongMode.mode = RuntimeDatabaseModeV2::external;
  wrongMode.credentialGeneration = 1;
  const corvel::StudioSessionRequestV1 refused[] = {
      sqliteRequest("db-1", 3), sqliteRequest("db-starting"), wrongKind, wrongMode};
  for (const auto& request : refused) {
    SCOPED_TRACE(request.databaseId);
    EXPECT_EQ(journalErrorOf([&] { journal().beginStudioSession(request, "s-x"); }),
              RuntimeJournalError::invalidTransition(
                  "database is not ready for the requested Studio generation"));
  }
  EXPECT_EQ(journalErrorOf([&] { journal().beginStudioSession(sqliteRequest("db-9"), "s-x"); }),
            RuntimeJournalError::recordNotFound("db-9"));
  // A refusal must leave no session row behind, whether the database was unsuitable or absent.
  EXPECT_EQ(count("database_studio_sessions_v1"), 0);
}

// No database, session or operation row exists in this test, so an argument error shows that the
// check ran before the lookup. A call whose arguments pass gets recordNotFound instead, and this
// marks the boundary between the two.
TEST_F(StudioJournalTest, ArgumentsAreCheckedBeforeTheQueue) {
  const std::string unbounded(257, 's');
  const auto sessionLabel = RuntimeJournalError::boundExceeded("studio_session_id");
  const auto operationLabel = RuntimeJournalError::boundExceeded("studio_operation");
  EXPECT_EQ(journalErrorOf([&] { journal().beginStudioSession(sqliteRequest(), ""); }),
            sessionLabel);
  EXPECT_EQ(journalErrorOf([&] { journal().studioSession(unbounded); }), sessionLabel);
  // A line break inside an otherwise short identifier is refused under the same label as an empty
  // or overlong one.
  EXPECT_EQ(journalErrorOf([&] { journal().markStudioSessionReady("a\nb", true, true); }),
            sessionLabel);
  EXPECT_EQ(journalErrorOf([&] { journal().closeStudioSession(""); }), sessionLabel);
  EXPECT_EQ(journalErrorOf([&] { journal().renewStudioSession(unbounded); }), sessionLabel);
  // A malformed database id is caught by the Studio contract, which names the field, and not by
  // the journal's own bound on session ids.
  EXPECT_EQ(studioFieldOf([&] { journal().beginStudioSession(sqliteRequest("db 1"), "s-1"); }),
            "database_id");

  // Both sides of 900 are tried: 901 is too long and 600 is refused although it is shorter, so the
  // duration is not merely an upper limit.
  for (std::int64_t requested : {600, 901}) {
    EXPECT_EQ(studioFieldOf([&] {
                journal().unlockStudioSession({"s-1", requested});
              }),
              "requested_seconds");
  }
  EXPECT_EQ(studioFieldOf([&] { journal().unlockStudioSession({"s 1", 900}); }), "session_id");
  // 900 seconds passes the checks and reaches the body, which does not know the session.
  EXPECT_EQ(journalErrorOf([&] {
              journal().unlockStudioSession({"s-1", 900});
            }),
            RuntimeJournalError::recordNotFound("s-1"));

  EXPECT_EQ(journalErrorOf([&] {
              beginOperation("op-1", std::nullopt, RuntimeStudioOperationKindV1::sql, "sha256:1");
            }),
            operationLabel);
  // Position 7 is the first digit after "sha256:". Replacing it with a capital A keeps the length
  // unchanged, so the refusal is due to the uppercase digit and not to the size.
  EXPECT_EQ(journalErrorOf([&] {
              beginOperation("op-1", std::nullopt, RuntimeStudioOperationKindV1::sql,
                             std::string(kHash).replace(7, 1, "A"));
            }),
            operationLabel);
  // An empty key is not the same as no key: std::nullopt is accepted for an operation without one,
  // but an empty string is an invalid argument.
  EXPECT_EQ(journalErrorOf([&] { beginOperation("op-1", std::string()); }), operationLabel);
  EXPECT_EQ(journalErrorOf([&] {
              beginOperation("op-1", std::nullopt, RuntimeStudioOperationKindV1::sql, kHash, "");
            }),
            operationLabel);
  // A result count of -1 is refused as an argument. Zero is valid, so the next call passes the
  // check and fails only because op-1 was never recorded.
  EXPECT_EQ(journalErrorOf([&] {
              journal().transitionStudioOperation("op-1", StudioOperationStateV1::running, -1,
                                                  std::nullopt);
            }),
            operationLabel);
  EXPECT_EQ(journalErrorOf([&] {
              journal().transitionStudioOperation("op-1", StudioOperationStateV1::running, 0,
                                                  std::nullopt);
            }),
            RuntimeJournalError::recordNotFound("op-1"));
  EXPECT_EQ(journalErrorOf([&] { journal().studioOperation(""); }), operationLabel);
  EXPECT_EQ(journalErrorOf([&] { journal().requestStudioOperationCancellation(unbounded); }),
            operationLabel);
}

// Walks one session through opening, ready and closed, trying at each stage the calls that stage
// must refuse. The clock moves before each accepted change, so a timestamp that was not refreshed
// would be noticed.
TEST_F(StudioJournalTest, SessionMutationsFollowTheConnectionStates) {
  insertDatabase("db-1");
  journal().beginStudioSession(sqliteRequest(), "s-1");
  EXPECT_EQ(journalErrorOf([&] { journal().renewStudioSession("s-1"); }),
            RuntimeJournalError::invalidTransition("Studio session is not renewable"));
  EXPECT_EQ(journalErrorOf([&] {
              journal().unlockStudioSession({"s-1", 900});
            }),
            RuntimeJournalError::invalidTransition("Studio session cannot unlock changes"));

  advance(seconds(60));
  // Becoming ready restarts the idle period: at 60 seconds after opening, the idle expiry moves
  // from 1800 to 1860 seconds after opening.
  const auto ready = journal().markStudioSessionReady("s-1", true, false);
  EXPECT_EQ(ready.connectionState, StudioConnectionStateV1::ready);
  EXPECT_TRUE(ready.supportsSchemaChanges);
  EXPECT_FALSE(ready.supportsImport);
  EXPECT_EQ(ready.lastActivityAt, now());
  EXPECT_EQ(ready.idleExpiresAt, now() + seconds(1800));
  EXPECT_EQ(journalErrorOf([&] { journal().markStudioSessionReady("s-1", true, true); }),
            RuntimeJournalError::invalidTransition("Studio session cannot become ready"));

  advance(seconds(100));
  const auto renewed = journal().renewStudioSession("s-1");
  EXPECT_EQ(renewed.lastActivityAt, now());
  EXPECT_EQ(renewed.idleExpiresAt, now() + seconds(1800));
  // Renewal extends only the idle expiry. The hard expiry stays where the opening put it, so
  // activity cannot keep a session open without end.
  EXPECT_EQ(renewed.hardExpiresAt, ready.hardExpiresAt);

  advance(seconds(10));
  const auto unlocked = journal().unlockStudioSession({"s-1", 900});
  EXPECT_EQ(unlocked.access, StudioSessionAccessV1::changesUnlocked);
  EXPECT_EQ(unlocked.writeUnlockedUntil, now() + seconds(900));
  // An unlock counts as activity too, so it restarts the 1800-second idle period besides setting
  // its own 900-second deadline.
  EXPECT_EQ(unlocked.idleExpiresAt, now() + seconds(1800));

  advance(seconds(5));
  // Only 5 of the 900 unlocked seconds have passed, so the return to read-only comes from the
  // close and not from the unlock running out.
  const auto closed = journal().closeStudioSession("s-1");
  EXPECT_EQ(closed.connectionState, StudioConnectionStateV1::closed);
  EXPECT_EQ(closed.access, StudioSessionAccessV1::readOnly);
  EXPECT_FALSE(closed.writeUnlockedUntil.has_value());
  EXPECT_EQ(closed.lastActivityAt, now());
  EXPECT_EQ(journalErrorOf([&] { journal().renewStudioSession("s-1"); }),
            RuntimeJournalError::invalidTransition("Studio session is not renewable"));
  EXPECT_EQ(journalErrorOf([&] { journal().markStudioSessionReady("s-1", true, true); }),
            RuntimeJournalError::invalidTransition("Studio session cannot become ready"));

  // Closing again rewrites the closing time.
  advance(seconds(7));
  journal().closeStudioSession("s-1");
  // The query has no WHERE clause and relies on this test having a single session row. The stored
  // time is compared as whole seconds since the epoch.
  EXPECT_EQ(rawInt("SELECT CAST(closed_at AS INTEGER) FROM database_studio_sessions_v1"),
            std::chrono::duration_cast<seconds>(now().time_since_epoch()).count());

  // std::function gives the lambdas one common type, as each lambda has a type of its own and
  // could not share a list otherwise. Every session call must name the unknown id in its error.
  for (auto call : std::initializer_list<std::function<void()>>{
           [&] { journal().studioSession("s-9"); },
           [&] { journal().markStudioSessionReady("s-9", false, false); },
           [&] { journal().renewStudioSession("s-9"); },
           [&] {
             journal().unlockStudioSession({"s-9", 900});
           },
           [&] { journal().closeStudioSession("s-9"); }}) {
    EXPECT_EQ(journalErrorOf(call), RuntimeJournalError::recordNotFound("s-9"));
  }
}

// The unlock and the idle period both start at the same moment, so the unlock ends at 900 seconds
// and the session at 1800. The read at 900 seconds must not count as activity; if it did, the idle
// expiry would move to 2700 and the second half would find the session still open.
TEST_F(StudioJournalTest, NormalisationClosesLapsedSessionsAndEndsLapsedUnlocks) {
  readySession("s-1");
  journal().unlockStudioSession({"s-1", 900});

  // The unlock ends at its time exactly; the session stays ready.
  advance(seconds(900));
  auto relocked = journal().studioSession("s-1");
  EXPECT_EQ(relocked.connectionState, StudioConnectionStateV1::ready);
  EXPECT_EQ(relocked.access, StudioSessionAccessV1::readOnly);
  EXPECT_FALSE(relocked.writeUnlockedUntil.has_value());

  // The idle expiry closes the session at its time exactly; the refusal of the renewal that
  // found it does not undo the close.
  advance(seconds(900));
  EXPECT_EQ(journalErrorOf([&] { journal().renewStudioSession("s-1"); }),
            RuntimeJournalError::invalidTransition("Studio session is not renewable"));
  // Checked with raw SQL before the next journal read, since that read could close the session
  // itself and mask a close that had been rolled back.
  EXPECT_EQ(sessionState("s-1"), "closed");
  const auto closed = journal().studioSession("s-1");
  EXPECT_EQ(closed.connectionState, StudioConnectionStateV1::closed);
  EXPECT_EQ(closed.lastActivityAt, now());
  EXPECT_EQ(count("database_studio_sessions_v1", "closed_at IS NOT NULL"), 1);
}

// Takes a session close to its 28800-second limit, then checks that no deadline is granted beyond
// it. The session must be kept active on the way, or the idle expiry would close it long before.
TEST_F(StudioJournalTest, TheHardExpiryCapsRenewalsAndUnlocks) {
  const auto opened = readySession("s-1");
  const auto hard = opened.hardExpiresAt;
  // Stay active until 200 seconds before the hard expiry.
  while (now() + seconds(1700) < hard - seconds(200)) {
    // Steps of 1700 seconds stay below the 1800-second idle period, so each renewal finds the
    // session open. The loop runs 16 times and stops at 27200 seconds, because another step would
    // reach 28900, past the bound of 28600.
    advance(seconds(1700));
    journal().renewStudioSession("s-1");
  }
  // Moves on to 27800 seconds, 600 after the last renewal, so that the jump to 28600 is again
  // shorter than the idle period.
  now_ = hard - seconds(1000);
  journal().renewStudioSession("s-1");
  now_ = hard - seconds(200);
  const auto unlocked = journal().unlockStudioSession({"s-1", 900});
  // With 200 seconds left, 900 seconds of unlock and 1800 of idle time would both overrun, so each
  // is cut to the hard expiry itself.
  EXPECT_EQ(unlocked.writeUnlockedUntil, hard);
  EXPECT_EQ(unlocked.idleExpiresAt, hard);
  EXPECT_EQ(journal().renewStudioSession("s-1").idleExpiresAt, hard);

  now_ = hard;
  EXPECT_EQ(journal().studioSession("s-1").connectionState, StudioConnectionStateV1::closed);
}

// The same begin call is refused while the session is opening and accepted once it is ready. The
// expected record sets only identity, state, kind, key and hash; times, count, error and
// cancellation flag must be at their defaults.
TEST_F(StudioJournalTest, BeginOperationRecordsAPendingOperationOnAReadySession) {
  insertDatabase("db-1");
  journal().beginStudioSession(sqliteRequest(), "s-1");
  EXPECT_EQ(journalErrorOf([&] { beginOperation("op-1"); }),
            RuntimeJournalError::invalidTransition("Studio operation requires a ready session"));
  journal().markStudioSessionReady("s-1", false, false);

  const auto begun = beginOperation("op-1", "key-1", RuntimeStudioOperationKindV1::exportData);
  RuntimeStudioOperationJournalRecordV1 expected;
  expected.descriptor.operationId = "op-1";
  expected.descriptor.sessionId = "s-1";
  expected.descriptor.state = StudioOperationStateV1::pending;
  expected.kind = RuntimeStudioOperationKindV1::exportData;
  expected.idempotencyKey = "key-1";
  expected.requestHash = kHash;
  EXPECT_EQ(begun, expected);
  EXPECT_EQ(journal().studioOperation("op-1"), expected);
  // The stored text is "export" although the enumerator is exportData. This must run before op-2
  // is begun, because the query does not say which row it wants.
  EXPECT_EQ(rawString("SELECT kind FROM database_studio_operations_v1"), "export");

  const auto keyless = beginOperation("op-2");
  EXPECT_FALSE(keyless.idempotencyKey.has_value());
  EXPECT_EQ(journalErrorOf([&] { journal().studioOperation("op-9"); }),
            RuntimeJournalError::recordNotFound("op-9"));
  // With no key there is nothing to replay, so a repeated operation id is an ordinary key
  // violation in the database and not a second answer with the first record.
  EXPECT_EQ(journalErrorOf([&] { beginOperation("op-1"); }).kind(),
            RuntimeJournalError::Kind::databaseFailure);
  EXPECT_EQ(journalErrorOf([&] {
              beginOperation("op-3", std::nullopt, RuntimeStudioOperationKindV1::sql, kHash, "s-9");
            }),
            RuntimeJournalError::recordNotFound("s-9"));
}

// A key is bound to the session, kind and hash it was first used with. A repeat that matches all
// three returns the existing record in its present state; a difference in any one of them is a
// conflict.
TEST_F(StudioJournalTest, ReplaysUnderAKeyAnswerWithTheFirstOperation) {
  readySession("s-1");
  readySession("s-2");
  beginOperation("op-1", "key-1");
  journal().transitionStudioOperation("op-1", StudioOperationStateV1::running, 0, std::nullopt);
  const auto finished = journal().transitionStudioOperation(
      "op-1", StudioOperationStateV1::succeeded, 3, std::nullopt);

  advance(seconds(5));
  // The new id op-other is ignored: the answer is op-1, already succeeded with its count of 3, and
  // no second row appears. The clock moved 5 seconds beforehand, so a restamped time would break
  // the equality.
  EXPECT_EQ(beginOperation("op-other", "key-1"), finished);
  EXPECT_EQ(count("database_studio_operations_v1"), 1);

  const auto conflict = RuntimeJournalError::idempotencyConflict("key-1");
  EXPECT_EQ(journalErrorOf([&] {
              beginOperation("op-2", "key-1", RuntimeStudioOperationKindV1::sql, kOtherHash);
            }),
            conflict);
  EXPECT_EQ(journalErrorOf(
                [&] { beginOperation("op-2", "key-1", RuntimeStudioOperationKindV1::mutation); }),
            conflict);
  // Key, kind and hash all match and s-2 is ready, so only the session differs. Keys are therefore
  // not separate for each session.
  EXPECT_EQ(journalErrorOf([&] {
              beginOperation("op-2", "key-1", RuntimeStudioOperationKindV1::sql, kHash, "s-2");
            }),
            conflict);

  journal().closeStudioSession("s-1");
  // This request would be a perfect replay, yet it is refused, so the session's state is checked
  // before the key is looked up.
  EXPECT_EQ(journalErrorOf([&] { beginOperation("op-1", "key-1"); }),
            RuntimeJournalError::invalidTransition("Studio operation requires a ready session"));
}

// Tries all 36 pairs of the six states, each on a fresh operation that is first brought to the
// starting state. By the table below 16 pairs are allowed, counting the six that stay in place,
// and 20 are refused.
TEST_F(StudioJournalTest, TransitionsFollowTheTable) {
  readySession("s-1");
  using S = StudioOperationStateV1;
  const S states[] = {S::pending, S::running, S::cancelling, S::succeeded, S::failed, S::cancelled};
  // How to reach each state from pending along allowed moves.
  auto pathTo = [](S state) -> std::vector<S> {
    switch (state) {
      case S::pending:
        return {};
      case S::running:
        return {S::running};
      case S::cancelling:
        return {S::running, S::cancelling};
      case S::succeeded:
        // Pending cannot go straight to succeeded, so the path passes through running. Failed and
        // cancelled can be reached from pending directly.
        return {S::running, S::succeeded};
      case S::failed:
        return {S::failed};
      case S::cancelled:
        return {S::cancelled};
    }
    return {};
  };
  auto allowed = [](S from, S to) {
    // Staying in the same state is allowed even for succeeded, failed and cancelled, and it still
    // stores the new result count. Any other move out of those three is refused by the default
    // case.
    if (from == to) return true;
    switch (from) {
      case S::pending:
        return to == S::running || to == S::failed || to == S::cancelled;
      case S::running:
        return to != S::pending;
      case S::cancelling:
        return to == S::succeeded || to == S::failed || to == S::cancelled;
      default:
        return false;
    }
  };
  int index = 0;
  for (S from : states) {
    for (S to : states) {
      // The counter gives every pair its own operation id. Cancelling to running, for example, is
      // row 2, column 1, so it uses op-13 (2 * 6 + 1).
      const std::string operationId = "op-" + std::to_string(index++);
      SCOPED_TRACE(std::string(corvel::rawValue(from)) + " -> " +
                   std::string(corvel::rawValue(to)));
      beginOperation(operationId);
      for (S step : pathTo(from)) {
        journal().transitionStudioOperation(operationId, step, 0, std::nullopt);
      }
      const auto before = journal().studioOperation(operationId);
      // ASSERT stops the test here, because the checks that follow mean nothing if the operation
      // did not reach its starting state.
      ASSERT_EQ(before.descriptor.state, from);
      if (allowed(from, to)) {
        const auto after = journal().transitionStudioOperation(operationId, to, 4, std::nullopt);
        EXPECT_EQ(after.descriptor.state, to);
        // The steps along the path all stored 0, so a count of 4 can only have come from the
        // transition under test.
        EXPECT_EQ(after.safeResultCount, 4);
      } else {
        EXPECT_EQ(journalErrorOf([&] {
                    journal().transitionStudioOperation(operationId, to, 4, std::nullopt);
                  }),
                  RuntimeJournalError::invalidTransition("invalid Studio operation transition"));
        // A refused transition must not store any part of its request: the whole record is
        // compared, including the count that was passed along with it.
        EXPECT_EQ(journal().studioOperation(operationId), before);
      }
    }
  }
}

// The clock moves one second before each transition, so the times of beginning, starting,
// repeating and finishing all differ and a stamp taken at the wrong step shows up.
TEST_F(StudioJournalTest, TransitionsStampStartAndFinishTimesAndTheErrorCode) {
  readySession("s-1");
  beginOperation("op-1");
  advance(seconds(1));
  const auto started = now();
  auto running =
      journal().transitionStudioOperation("op-1", StudioOperationStateV1::running, 1, std::nullopt);
  EXPECT_EQ(running.descriptor.startedAt, started);
  EXPECT_FALSE(running.descriptor.finishedAt.has_value());

  advance(seconds(1));
  running =
      journal().transitionStudioOperation("op-1", StudioOperationStateV1::running, 9, std::nullopt);
  EXPECT_EQ(running.descriptor.startedAt, started);  // the first start stays
  EXPECT_EQ(running.safeResultCount, 9);

  advance(seconds(1));
  const auto failed = journal().transitionStudioOperation("op-1", StudioOperationStateV1::failed, 9,
                                                          StudioErrorCodeV1::queryTimedOut);
  // Finishing adds its own time and keeps the start, so both ends of the run remain readable in
  // the final record.
  EXPECT_EQ(failed.descriptor.startedAt, started);
  EXPECT_EQ(failed.descriptor.finishedAt, now());
  EXPECT_EQ(failed.descriptor.errorCode, StudioErrorCodeV1::queryTimedOut);
  EXPECT_FALSE(failed.descriptor.safeMessage.has_value());
  EXPECT_EQ(rawString("SELECT error_category FROM database_studio_operations_v1"),
            "query_timed_out");

  // A category the contracts do not know reads as no code.
  rawExecute("UPDATE database_studio_operations_v1 SET error_category = 'disk_on_fire'");
  EXPECT_FALSE(journal().studioOperation("op-1").descriptor.errorCode.has_value());
}

// The outcome follows the state at the time of the request: a pending operation is cancelled and
// finished at once, a running one only moves to cancelling, and a finished one is returned as it
// stands.
TEST_F(StudioJournalTest, CancellationDependsOnTheState) {
  readySession("s-1");
  beginOperation("op-pending");
  beginOperation("op-running");
  beginOperation("op-done");
  journal().transitionStudioOperation("op-running", StudioOperationStateV1::running, 0,
                                      std::nullopt);
  journal().transitionStudioOperation("op-done", StudioOperationStateV1::running, 0, std::nullopt);
  const auto done = journal().transitionStudioOperation(
      "op-done", StudioOperationStateV1::succeeded, 2, std::nullopt);
  advance(seconds(3));

  const auto cancelled = journal().requestStudioOperationCancellation("op-pending");
  EXPECT_EQ(cancelled.descriptor.state, StudioOperationStateV1::cancelled);
  EXPECT_EQ(cancelled.descriptor.finishedAt, now());
  EXPECT_TRUE(cancelled.cancellationRequested);

  // The second round repeats the request on an operation that is already cancelling and expects
  // the same answer, not an error.
  for (int round = 0; round < 2; ++round) {
    const auto cancelling = journal().requestStudioOperationCancellation("op-running");
    EXPECT_EQ(cancelling.descriptor.state, StudioOperationStateV1::cancelling);
    EXPECT_FALSE(cancelling.descriptor.finishedAt.has_value());
    EXPECT_TRUE(cancelling.cancellationRequested);
  }
  // The flag stays once set, whatever the operation ends as.
  EXPECT_TRUE(journal()
                  .transitionStudioOperation("op-running", StudioOperationStateV1::succeeded, 1,
                                             std::nullopt)
                  .cancellationRequested);

  // Equality with the earlier record also covers the cancellation flag and the finish time, so a
  // late request leaves no trace on a finished operation.
  EXPECT_EQ(journal().requestStudioOperationCancellation("op-done"), done);
  EXPECT_EQ(journalErrorOf([&] { journal().requestStudioOperationCancellation("op-9"); }),
            RuntimeJournalError::recordNotFound("op-9"));
}

// Prepares a session in each of three states (s-a opening, s-b ready and unlocked, s-closed
// closed) and operations both unfinished and finished, then reopens the journal and runs recovery.
// The session ids sort opposite to their opening times, so the order of the result shows which of
// the two is used.
TEST_F(StudioJournalTest, RecoveryFailsUnfinishedOperationsAndRecoversOpenSessions) {
  insertDatabase("db-1");
  journal().beginStudioSession(sqliteRequest(), "s-b");
  advance(seconds(1));
  journal().beginStudioSession(sqliteRequest(), "s-a");  // opened later, listed after s-b
  journal().beginStudioSession(sqliteRequest(), "s-closed");
  journal().closeStudioSession("s-closed");
  journal().markStudioSessionReady("s-b", true, true);
  journal().unlockStudioSession({"s-b", 900});
  beginOperation("op-pending", std::nullopt, RuntimeStudioOperationKindV1::sql, kHash, "s-b");
  beginOperation("op-running", std::nullopt, RuntimeStudioOperationKindV1::sql, kHash, "s-b");
  beginOperation("op-done", std::nullopt, RuntimeStudioOperationKindV1::sql, kHash, "s-b");
  journal().transitionStudioOperation("op-running", StudioOperationStateV1::running, 0,
                                      std::nullopt);
  journal().transitionStudioOperation("op-done", StudioOperationStateV1::cancelled, 0,
                                      std::nullopt);
  beginOperation("op-cancelling", std::nullopt, RuntimeStudioOperationKindV1::sql, kHash, "s-b");
  journal().transitionStudioOperation("op-cancelling", StudioOperationStateV1::running, 0,
                                      std::nullopt);
  journal().requestStudioOperationCancellation("op-cancelling");
  const auto done = journal().studioOperation("op-done");

  reopen();
  advance(seconds(30));
  const auto recovered = journal().beginStudioRecovery();
  // ASSERT guards the indexing below. Only the two sessions that were still open are returned;
  // s-closed is left out and stays closed.
  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_EQ(recovered[0].sessionId, "s-b");
  EXPECT_EQ(recovered[1].sessionId, "s-a");
  for (const auto& session : recovered) {
    EXPECT_EQ(session.connectionState, StudioConnectionStateV1::recovering);
    // Only 30 of the 900 unlocked seconds of s-b have passed, so it is recovery that withdraws the
    // write access.
    EXPECT_EQ(session.access, StudioSessionAccessV1::readOnly);
    EXPECT_FALSE(session.writeUnlockedUntil.has_value());
    EXPECT_EQ(session.lastActivityAt, now());
  }
  EXPECT_EQ(sessionState("s-closed"), "closed");
  // Pending, running and cancelling are all ended the same way, as failed with internalFailure and
  // finished at the time of recovery. A requested cancellation does not turn into cancelled here.
  for (const char* operationId : {"op-pending", "op-running", "op-cancelling"}) {
    const auto operation = journal().studioOperation(operationId);
    EXPECT_EQ(operation.descriptor.state, StudioOperationStateV1::failed);
    EXPECT_EQ(operation.descriptor.errorCode, StudioErrorCodeV1::internalFailure);
    EXPECT_EQ(operation.descriptor.finishedAt, now());
  }
  // op-done had ended before the reopen, so recovery must leave its record, times included,
  // exactly as it was.
  EXPECT_EQ(journal().studioOperation("op-done"), done);

  // A recovering session can be made ready again while its idle expiry has not passed.
  const auto ready = journal().markStudioSessionReady("s-b", true, false);
  EXPECT_EQ(ready.connectionState, StudioConnectionStateV1::ready);
  EXPECT_EQ(ready.idleExpiresAt, now() + seconds(1800));
  // Once it has, the session is closed first and cannot become ready.
  advance(seconds(1800));
  EXPECT_EQ(journalErrorOf([&] { journal().markStudioSessionReady("s-a", true, false); }),
            RuntimeJournalError::invalidTransition("Studio session cannot become ready"));
  // The raw read shows that the close was kept although the call that caused it ended in an error.
  EXPECT_EQ(sessionState("s-a"), "closed");
}

}  // namespace
}  // namespace tavrin
