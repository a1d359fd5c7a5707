/*
 * Tests the journal's outgoing queues of database and attachment state reports against a real
 * journal schema. An observation enters either through the fixture's enqueue helpers, which
 * require it to match the stored row, or through the periodic calls, which may first update that
 * row. It then waits in a queue table under a sequence number and leaves when it is acknowledged.
 * A stream row per database or attachment holds the generation and the last acknowledged number,
 * and the queue is compared with it. The tests seed rows through the fixture, sometimes bend them
 * with raw SQL, and check both the returned reports and the stored tables. Failures are compared
 * as whole error values, so the message texts are part of what is tested.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/journal/database_journal_test_support.h"
#include "agent/journal/database_report_rows.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseObservedStateV2;
using test::journalErrorOf;
using AttachmentState = RuntimeDatabaseAttachmentReportStateV2;

// The defaults fit a freshly added "db-1" at generation 1 in state ready. Tests vary the storage
// figure when they need a distinct observation that still matches the stored row, since state,
// health and generation have to agree with it.
RuntimeDatabaseStateObservationV2 readyObservation(
    std::string databaseId = "db-1", std::uint64_t generation = 1,
    std::optional<std::uint64_t> storage = std::nullopt) {
  return {.databaseId = std::move(databaseId),
          .generation = generation,
          .observedState = RuntimeDatabaseObservedStateV2::ready,
          .health = RuntimeDatabaseReportHealthV2::healthy,
          .observedStorageBytes = storage,
          .warningCode = std::nullopt};
}

// Builds input for the periodic calls, always for "db-1". The generation comes last, so a test on
// generation 2 has to spell out the storage and warning arguments before it.
RuntimeManagedDatabasePhysicalObservationV2 physical(
    RuntimeDatabaseObservedStateV2 state, RuntimeDatabaseReportHealthV2 health,
    std::optional<std::uint64_t> storage = std::nullopt,
    std::optional<std::string> warning = std::nullopt, std::uint64_t generation = 1) {
  return {.databaseId = "db-1",
          .generation = generation,
          .observedState = state,
          .health = health,
          .observedStorageBytes = storage,
          .warningCode = std::move(warning)};
}

// Always names "att-1". The default revision 1 and credential generation 1 match what
// addAttachedDatabase stores in these tests, so passing another value produces a report that has
// drifted from its row.
RuntimeDatabaseAttachmentStateObservationV2 attachmentObservation(
    AttachmentState state, std::uint64_t revision = 1, std::uint64_t credentialGeneration = 1) {
  return {.attachmentId = "att-1",
          .attachmentRevision = revision,
          .credentialGeneration = credentialGeneration,
          .observedState = state};
}

// Gives both kinds of observation the same enqueue name; the argument type selects the queue. The
// helpers call the internal enqueue functions directly, so a test can reach the queue without the
// row update that the periodic calls make.
class DatabaseReportJournal : public test::RuntimeDatabaseJournalFixture {
 protected:
  // The internal function works on the raw database handle, so it is run on the journal's own
  // queue and inside a transaction. An empty result means the backend already has this state; a
  // refusal comes out as a journal error, which journalErrorOf captures.
  std::optional<RuntimeDatabaseQueuedStateReportV2> enqueue(
      const RuntimeDatabaseStateObservationV2& observation) {
    return journal().onQueue([&](RuntimeJournalDatabase& database) {
      return database.transaction(
          [&] { return enqueueDatabaseStateObservationInternal(database, observation, now()); });
    });
  }

  std::optional<RuntimeDatabaseQueuedAttachmentStateReportV2> enqueue(
      const RuntimeDatabaseAttachmentStateObservationV2& observation) {
    return journal().onQueue([&](RuntimeJournalDatabase& database) {
      return database.transaction([&] {
        return enqueueDatabaseAttachmentStateObservationInternal(database, observation, now());
      });
    });
  }

  // Reads with 1000, the largest limit the journal accepts. The result spans all databases, so the
  // numbers identify reports clearly only while a test queues for a single one.
  std::vector<std::uint64_t> pendingSequences() {
    std::vector<std::uint64_t> sequences;
    for (const auto& report : journal().pendingDatabaseStateReportsV2(1000)) {
      sequences.push_back(report.sequence);
    }
    return sequences;
  }

  std::vector<std::uint64_t> pendingAttachmentSequences() {
    std::vector<std::uint64_t> sequences;
    for (const auto& report : journal().pendingDatabaseAttachmentStateReportsV2(1000)) {
      sequences.push_back(report.sequence);
    }
    return sequences;
  }

  // Returns -1 when there is no stream row, which keeps that case apart from 0, the value of a
  // stream whose reports have not been acknowledged yet.
  std::int64_t acknowledgedSequence(const std::string& databaseId = "db-1") {
    return rawInt(
               "SELECT acknowledged_sequence FROM database_state_report_streams_v2 WHERE "
               "database_id = '" +
               databaseId + "'")
        .value_or(-1);
  }
};

// Walks one stream through its life: a repeat is compared with the newest queued report, or with
// the acknowledged one once the queue is empty.
TEST_F(DatabaseReportJournal, QueuesChangesOnceAndCoalescesAgainstTheNewestAndAcknowledged) {
  addDatabase(test::managedSQLiteResource("db-1"));
  const auto first = enqueue(readyObservation());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->observation, readyObservation());

  // The same observation again repeats the queued report instead of queuing another.
  EXPECT_EQ(enqueue(readyObservation()), first);
  EXPECT_EQ(pendingSequences(), (std::vector<std::uint64_t>{1}));

  // Acknowledging removes the queued row and records its number and content in the stream, which
  // is what later comparisons rest on when the queue is empty.
  journal().acknowledgeDatabaseStateReportV2(*first);
  EXPECT_EQ(pendingSequences(), std::vector<std::uint64_t>{});
  EXPECT_EQ(acknowledgedSequence(), 1);

  // What the backend already has is not told again; a change is, with the next number.
  EXPECT_EQ(enqueue(readyObservation()), std::nullopt);
  EXPECT_EQ(count("database_state_report_queue_v2"), 0);
  // Storage going from unset to 4096 is enough to make a new report. The queue is empty here, so
  // number 2 follows from the acknowledged 1, not from a queued row.
  const auto changed = enqueue(readyObservation("db-1", 1, 4096));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->sequence, 2u);

  // Going back to the acknowledged state while a change is queued is a change again.
  const auto back = enqueue(readyObservation());
  ASSERT_TRUE(back);
  // The comparison is with queued report 2, not with acknowledged report 1. If it were with the
  // latter, this return would be dropped and the backend would be left at 4096 bytes after
  // receiving report 2.
  EXPECT_EQ(back->sequence, 3u);
  EXPECT_EQ(pendingSequences(), (std::vector<std::uint64_t>{2, 3}));
}

// The stored row is at generation 2 and degraded. Each refused observation differs from it in one
// respect, so generation, state and health are each shown to be checked.
TEST_F(DatabaseReportJournal, RefusesObservationsThatNoLongerMatchTheDatabase) {
  addDatabase(test::managedSQLiteResource("db-1", 2), {.observedState = "degraded"});
  const auto mismatch =
      RuntimeJournalError::invalidTransition("database report no longer matches local generation");

  // State and generation fit the row here, but health is still healthy. The next case has the
  // wrong state with the right generation, and oldGeneration below has the right state and health
  // with the wrong generation.
  auto healthyDegraded = readyObservation("db-1", 2);
  healthyDegraded.observedState = RuntimeDatabaseObservedStateV2::degraded;
  EXPECT_EQ(journalErrorOf([&] { enqueue(healthyDegraded); }), mismatch);
  EXPECT_EQ(journalErrorOf([&] { enqueue(readyObservation("db-1", 2)); }), mismatch);
  auto oldGeneration = healthyDegraded;
  oldGeneration.health = RuntimeDatabaseReportHealthV2::degraded;
  oldGeneration.generation = 1;
  EXPECT_EQ(journalErrorOf([&] { enqueue(oldGeneration); }), mismatch);
  EXPECT_EQ(journalErrorOf([&] { enqueue(readyObservation("db-missing")); }),
            RuntimeJournalError::recordNotFound("db-missing"));

  // Correcting the generation alone makes the same observation acceptable, which proves that the
  // generation was the reason for its refusal.
  oldGeneration.generation = 2;
  EXPECT_TRUE(enqueue(oldGeneration));
  // One stream in total, so the attempt for "db-missing" left no row behind.
  EXPECT_EQ(count("database_state_report_streams_v2"), 1);
}

// Numbers are unique only within a generation. Before the change, report 1 is acknowledged and 2
// and 3 are queued; afterwards the stream starts over.
TEST_F(DatabaseReportJournal, NewGenerationReplacesTheStreamAndRestartsNumbering) {
  addDatabase(test::managedSQLiteResource("db-1"));
  const auto first = enqueue(readyObservation());
  journal().acknowledgeDatabaseStateReportV2(*first);
  ASSERT_TRUE(enqueue(readyObservation("db-1", 1, 10)));
  ASSERT_TRUE(enqueue(readyObservation("db-1", 1, 20)));

  // Changes the resource row alone and leaves the stream at generation 1, so it is the next
  // enqueue that has to notice the difference and replace the stream.
  rawExecute("UPDATE database_resources_v2 SET generation = 2 WHERE database_id = 'db-1'");
  const auto fresh = enqueue(readyObservation("db-1", 2));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->sequence, 1u);
  // Back to 0 from 1: the acknowledgement belonged to the old generation and must not count for
  // the new one.
  EXPECT_EQ(acknowledgedSequence(), 0);
  const auto pending = journal().pendingDatabaseStateReportsV2(10);
  // The queued reports 2 and 3 of generation 1 are gone together with their stream. Had they
  // stayed, they would sit beside a new report 1.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], *fresh);

  // An acknowledgement of the old generation no longer finds its stream.
  EXPECT_EQ(
      journalErrorOf([&] {
        // This exact report was queued earlier, so its content is not the problem. The generation
        // is checked before the order, otherwise number 2 would be refused as out of order against
        // the new stream's 0.
        journal().acknowledgeDatabaseStateReportV2({2, readyObservation("db-1", 1, 10)});
      }),
      RuntimeJournalError::invalidTransition("database state report stream generation drifted"));
}

// With last acknowledged number n, the journal accepts n + 1 if its content equals the queued
// report, accepts n again if its content equals the acknowledged one, and refuses other numbers as
// out of order.
TEST_F(DatabaseReportJournal, AcknowledgementsMoveStrictlyInOrder) {
  addDatabase(test::managedSQLiteResource("db-1"));
  const auto first = *enqueue(readyObservation());
  const auto second = *enqueue(readyObservation("db-1", 1, 1));
  const auto third = *enqueue(readyObservation("db-1", 1, 2));

  const auto outOfOrder = RuntimeJournalError::invalidTransition(
      "database state report acknowledgement is out of order");
  // The stream stands at 0, so number 1 is due. Accepting 2 would skip a report that the backend
  // has not confirmed.
  EXPECT_EQ(journalErrorOf([&] { journal().acknowledgeDatabaseStateReportV2(second); }),
            outOfOrder);
  // The next number with another payload than the queued one.
  EXPECT_EQ(journalErrorOf([&] {
              journal().acknowledgeDatabaseStateReportV2({1, second.observation});
            }),
            RuntimeJournalError::invalidTransition(
                "database state report queue acknowledgement diverged"));
  // Number 0 equals the stream's starting value and is therefore handled as a repeat. Nothing has
  // been acknowledged yet that it could match, so it is refused as diverged and not as out of
  // order.
  EXPECT_EQ(
      journalErrorOf([&] {
        journal().acknowledgeDatabaseStateReportV2({0, first.observation});
      }),
      RuntimeJournalError::invalidTransition("database state report acknowledgement diverged"));

  journal().acknowledgeDatabaseStateReportV2(first);
  // A repeat of the acknowledged report changes nothing; a changed repeat is refused.
  const auto updatedAt = rawString(
      "SELECT updated_at FROM database_state_report_streams_v2 WHERE database_id = 'db-1'");
  // The clock has to move, or a rewritten updated_at would hold the same value and the comparison
  // below would prove nothing.
  advance(std::chrono::seconds(5));
  journal().acknowledgeDatabaseStateReportV2(first);
  EXPECT_EQ(rawString("SELECT updated_at FROM database_state_report_streams_v2 WHERE database_id = "
                      "'db-1'"),
            updatedAt);
  EXPECT_EQ(
      journalErrorOf([&] {
        journal().acknowledgeDatabaseStateReportV2({1, second.observation});
      }),
      RuntimeJournalError::invalidTransition("database state report acknowledgement diverged"));
  // Number 1 is acknowledged, so 2 is due and 3 is still too early.
  EXPECT_EQ(journalErrorOf([&] { journal().acknowledgeDatabaseStateReportV2(third); }), outOfOrder);
  EXPECT_EQ(pendingSequences(), (std::vector<std::uint64_t>{2, 3}));

  journal().acknowledgeDatabaseStateReportV2(second);
  journal().acknowledgeDatabaseStateReportV2(third);
  EXPECT_EQ(pendingSequences(), std::vector<std::uint64_t>{});
  EXPECT_EQ(acknowledgedSequence(), 3);

  // The observation is validated before the queue.
  auto invalid = first;
  // Report 1 lies behind the acknowledged 3 by now and would be refused for its order. Getting the
  // bound error instead shows that validation comes first.
  invalid.observation.generation = 0;
  EXPECT_EQ(journalErrorOf([&] { journal().acknowledgeDatabaseStateReportV2(invalid); }),
            RuntimeJournalError::boundExceeded("database_state_observation"));
}

// A database may have at most 64 queued reports, and a periodic observation that cannot be queued
// must not leave its new state in the resource row.
TEST_F(DatabaseReportJournal, FullQueueRefusesAndRollsThePeriodicUpdateBack) {
  addDatabase(test::managedSQLiteResource("db-1"));
  // Each round uses another storage figure; equal observations would be answered with the queued
  // report and the queue would not fill.
  for (std::uint64_t storage = 1; storage <= 64; ++storage) {
    ASSERT_TRUE(enqueue(readyObservation("db-1", 1, storage)));
  }
  EXPECT_EQ(
      journalErrorOf([&] {
        journal().recordPeriodicDatabaseObservationV2(physical(
            RuntimeDatabaseObservedStateV2::degraded, RuntimeDatabaseReportHealthV2::degraded, 64));
      }),
      RuntimeJournalError::boundExceeded("database_state_reports_per_resource"));
  // Without the rollback the row would say degraded while no report of it existed, and the backend
  // would not learn of the change.
  EXPECT_EQ(storedStatus("db-1").observedState, RuntimeDatabaseObservedStateV2::ready);
  // Still 64 rows. The repeat that follows succeeds on the full queue because it is recognised
  // before the bound is applied and needs no new row.
  EXPECT_EQ(count("database_state_report_queue_v2"), 64);
  // The newest queued observation again is still answered.
  EXPECT_EQ(enqueue(readyObservation("db-1", 1, 64))->sequence, 64u);
}

// Besides the bound per database there is one for the whole journal: 4096 queued rows fit and the
// next one is refused.
TEST_F(DatabaseReportJournal, OverallQueueBoundCountsBothQueues) {
  addDatabase(test::managedSQLiteResource("db-1"));
  // The queue rows inserted next belong to this stream, with the same database and generation.
  rawExecute(
      "INSERT INTO database_state_report_streams_v2 (database_id, generation, updated_at) "
      "VALUES ('db-1', 1, 0)");
  // Writes 4095 rows directly, since enqueue would stop "db-1" at 64. Their payloads are fillers
  // without a matching digest, so the rest of the test must not read them.
  rawExecute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4095) "
      "INSERT INTO database_state_report_queue_v2 (database_id, generation, report_sequence, "
      "payload, payload_sha256, created_at) SELECT 'db-1', 1, i, x'7b7d', '', 0 FROM n");
  // A second database is needed because "db-1" is far beyond its own bound. With at most one row
  // of its own, "db-2" can be refused only by the overall count.
  addDatabase(test::managedSQLiteResource("db-2"));
  // This is row 4096, the last that fits. The next observation would be row 4097.
  ASSERT_TRUE(enqueue(readyObservation("db-2")));
  EXPECT_EQ(journalErrorOf([&] { enqueue(readyObservation("db-2", 1, 1)); }),
            RuntimeJournalError::boundExceeded("database_state_reports"));
}

// Sequence numbers are unsigned 64-bit in the code, but SQLite stores signed 64-bit integers, so
// numbering has to end at 9223372036854775807.
TEST_F(DatabaseReportJournal, SequencesEndAtTheLargestStoredInteger) {
  addDatabase(test::managedSQLiteResource("db-1"));
  const auto first = *enqueue(readyObservation());
  journal().acknowledgeDatabaseStateReportV2(first);
  rawExecute(
      "UPDATE database_state_report_streams_v2 SET acknowledged_sequence = 9223372036854775807");
  // The next number would be 9223372036854775808, which the column cannot hold as an integer.
  // Enqueue refuses instead of wrapping around.
  EXPECT_EQ(journalErrorOf([&] { enqueue(readyObservation("db-1", 1, 1)); }),
            RuntimeJournalError::boundExceeded("database_state_report_sequence"));
  // Arithmetically this is the number after the acknowledged one, and it fits the unsigned type.
  // It cannot belong to a stored report, though, and is refused as out of order.
  EXPECT_EQ(journalErrorOf([&] {
              journal().acknowledgeDatabaseStateReportV2(
                  {9223372036854775808u, readyObservation("db-1", 1, 1)});
            }),
            RuntimeJournalError::invalidTransition(
                "database state report acknowledgement is out of order"));
  // The acknowledged report itself is still answered.
  journal().acknowledgeDatabaseStateReportV2({9223372036854775807u, first.observation});
}

// Each stored payload carries a SHA-256 digest. Reading checks the digest first, and then that the
// payload is the canonical form of an observation for its own row.
TEST_F(DatabaseReportJournal, StoredEvidenceIsCheckedOnEnqueueAndRead) {
  addDatabase(test::managedSQLiteResource("db-1"));
  const auto first = *enqueue(readyObservation());
  const auto integrity =
      RuntimeJournalError::corruptDatabase("state report payload integrity failed");

  // The digest keeps its value but changes case. It is compared as exact lower-case text, so even
  // this counts as damage.
  rawExecute("UPDATE database_state_report_queue_v2 SET payload_sha256 = upper(payload_sha256)");
  EXPECT_EQ(journalErrorOf([&] { journal().pendingDatabaseStateReportsV2(1); }), integrity);
  // Enqueue fails as well, because it has to read the newest queued payload to decide whether the
  // observation is a repeat.
  EXPECT_EQ(journalErrorOf([&] { enqueue(readyObservation("db-1", 1, 5)); }), integrity);
  // Restores the original digest, so the following cases fail for their own reason.
  rawExecute("UPDATE database_state_report_queue_v2 SET payload_sha256 = lower(payload_sha256)");

  // A payload that is intact but names another database.
  addDatabase(test::managedSQLiteResource("db-2"));
  const auto other = readyObservation("db-2").canonicalData();
  const std::string otherHex = corvel::hexLower(other);
  const std::string otherDigest = corvel::hexLower(corvel::sha256(other));
  // Payload and digest are replaced together. The integrity check passes and the mismatch between
  // the payload's database and the row's is left as the cause.
  rawExecute("UPDATE database_state_report_queue_v2 SET payload = x'" + otherHex +
             "', payload_sha256 = '" + otherDigest + "'");
  EXPECT_EQ(journalErrorOf([&] { journal().pendingDatabaseStateReportsV2(1); }),
            RuntimeJournalError::corruptDatabase("database state report payload identity drifted"));

  // A payload that names its row but is not in canonical form.
  const std::string spaced =
      R"({"database_id": "db-1","generation":1,"health":"healthy","observed_state":"ready"})";
  // The digest is again taken over the altered bytes, space included, so that only the form is
  // wrong. Text that parses to the right observation is not enough; its bytes have to equal the
  // canonical ones.
  const std::string spacedHex =
      corvel::hexLower(std::vector<std::uint8_t>(spaced.begin(), spaced.end()));
  rawExecute("UPDATE database_state_report_queue_v2 SET payload = x'" + spacedHex +
             "', payload_sha256 = '" + corvel::hexLower(corvel::sha256(spaced)) + "'");
  EXPECT_EQ(journalErrorOf([&] { journal().pendingDatabaseStateReportsV2(1); }),
            RuntimeJournalError::corruptDatabase("database state report payload identity drifted"));

  // Acknowledged evidence whose digest no longer matches.
  rawExecute("DELETE FROM database_state_report_queue_v2");
  // With the queue empty, enqueue falls back to the acknowledged payload for its comparison. That
  // evidence has to pass the same integrity check before it may suppress a report.
  rawExecute(
      "UPDATE database_state_report_streams_v2 SET acknowledged_sequence = 1, "
      "acknowledged_payload = x'7b7d', acknowledged_payload_sha256 = '" +
      std::string(64, '0') + "'");
  EXPECT_EQ(journalErrorOf([&] { enqueue(first.observation); }), integrity);
}

TEST_F(DatabaseReportJournal, PendingReadsCheckTheirLimitAndKeepCreationOrder) {
  // The accepted range is 1 to 1000. These values are the nearest ones outside it at both ends,
  // plus a negative one, which the signed parameter lets through to the check.
  for (const std::int64_t limit : {0, 1001, -1}) {
    EXPECT_EQ(journalErrorOf([&] { journal().pendingDatabaseStateReportsV2(limit); }),
              RuntimeJournalError::boundExceeded("database_state_report_limit"));
    EXPECT_EQ(journalErrorOf([&] { journal().pendingDatabaseAttachmentStateReportsV2(limit); }),
              RuntimeJournalError::boundExceeded("database_attachment_state_report_limit"));
  }
  EXPECT_TRUE(journal().pendingDatabaseStateReportsV2(1).empty());
  EXPECT_TRUE(journal().pendingDatabaseAttachmentStateReportsV2(1000).empty());

  addDatabase(test::managedSQLiteResource("db-b"));
  addDatabase(test::managedSQLiteResource("db-a"));
  ASSERT_TRUE(enqueue(readyObservation("db-b")));
  ASSERT_TRUE(enqueue(readyObservation("db-a")));
  ASSERT_TRUE(enqueue(readyObservation("db-b", 1, 1)));
  // The first three reports share one creation time; this puts the fourth a second later.
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(enqueue(readyObservation("db-a", 1, 1)));

  std::vector<std::pair<std::string, std::uint64_t>> order;
  for (const auto& report : journal().pendingDatabaseStateReportsV2(1000)) {
    order.emplace_back(report.observation.databaseId, report.sequence);
  }
  // Creation time decides first, so the second report of "db-a" comes last. Among the three of
  // equal time "db-a" leads although "db-b" was queued before it, so insertion order plays no
  // part.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"db-a", 1}, {"db-b", 1}, {"db-b", 2}, {"db-a", 2}}));
  EXPECT_EQ(journal().pendingDatabaseStateReportsV2(2).size(), 2u);
}

// Unlike enqueue, which throws on a mismatch, a periodic observation that no longer fits its
// database is dropped with an empty result. It may have been taken before the database changed.
TEST_F(DatabaseReportJournal, PeriodicObservationAcceptsOnlyStatesOfItsDesiredState) {
  addDatabase(test::managedSQLiteResource("db-1", 2), {.observedState = "provisioning"});
  using O = RuntimeDatabaseObservedStateV2;
  using H = RuntimeDatabaseReportHealthV2;

  // Another generation, a state that does not fit "running": nothing written.
  EXPECT_EQ(journal().recordPeriodicDatabaseObservationV2(physical(O::ready, H::healthy, 1)),
            std::nullopt);
  // The generation is right this time, but "stopped" does not suit a database that should be
  // running.
  EXPECT_EQ(journal().recordPeriodicDatabaseObservationV2(
                physical(O::stopped, H::unknown, 1, std::nullopt, 2)),
            std::nullopt);
  EXPECT_EQ(storedStatus("db-1").observedState, O::provisioning);
  EXPECT_EQ(count("database_state_report_streams_v2"), 0);

  // One call moves the stored row from provisioning to ready, saves the storage figure and queues
  // report 1.
  const auto report = journal().recordPeriodicDatabaseObservationV2(
      physical(O::ready, H::healthy, 2048, std::nullopt, 2));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sequence, 1u);
  const auto status = storedStatus("db-1");
  EXPECT_EQ(status.observedState, O::ready);
  EXPECT_EQ(status.observedStorageBytes, 2048u);
  EXPECT_EQ(journal().pendingDatabaseStateReportsV2(5).at(0), *report);

  // A stopped database accepts "stopped"; a deleted one nothing.
  rawExecute("UPDATE database_resources_v2 SET desired_state = 'stopped'");
  EXPECT_EQ(journal().recordPeriodicDatabaseObservationV2(
                physical(O::ready, H::healthy, 2048, std::nullopt, 2)),
            std::nullopt);
  EXPECT_TRUE(journal().recordPeriodicDatabaseObservationV2(
      physical(O::stopped, H::unknown, std::nullopt, std::nullopt, 2)));
  // "failed" is a valid observation, yet a database marked for deletion takes no periodic state at
  // all in this check.
  rawExecute("UPDATE database_resources_v2 SET desired_state = 'deleted'");
  EXPECT_EQ(journal().recordPeriodicDatabaseObservationV2(
                physical(O::failed, H::failed, std::nullopt, std::nullopt, 2)),
            std::nullopt);

  // Invalid observations never reach the queue.
  EXPECT_EQ(journalErrorOf([&] {
              // The desired state is still "deleted", which alone would give an empty result. The
              // error therefore shows that the observation is validated before the row is
              // consulted.
              journal().recordPeriodicDatabaseObservationV2(
                  physical(O::deleting, H::unknown, std::nullopt, std::nullopt, 2));
            }),
            RuntimeJournalError::boundExceeded("database_state_observation"));
}

// While an operation involving the database is unfinished, a periodic observation could overwrite
// the state that the operation is about to set, so it is held off.
TEST_F(DatabaseReportJournal, PeriodicObservationWaitsForUnfinishedOperations) {
  addDatabase(test::managedSQLiteResource("db-1"), {.observedState = "provisioning"});
  addDatabase(test::managedSQLiteResource("db-2"));
  // The same observation is used before and after the operation ends, which leaves the operation
  // as the only difference between the two results.
  const auto observe = [&] {
    return journal().recordPeriodicDatabaseObservationV2(
        physical(RuntimeDatabaseObservedStateV2::ready, RuntimeDatabaseReportHealthV2::healthy));
  };
  // A restore into another database names this one as its source.
  addDatabaseOperation({.operationId = "op-1",
                        .idempotencyKey = "key-1",
                        .databaseId = "db-2",
                        .sourceDatabaseId = "db-1",
                        .state = "blocked"});
  // The operation belongs to "db-2", and "db-1" is merely its source. That is enough to block, and
  // "blocked" counts as unfinished.
  EXPECT_EQ(observe(), std::nullopt);
  EXPECT_EQ(storedStatus("db-1").observedState, RuntimeDatabaseObservedStateV2::provisioning);

  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded', terminal_at = 0");
  EXPECT_TRUE(observe());
}

// A database's warning list mixes codes from several owners. Periodic observations may add,
// replace or remove codes such as "runtime_disk_low", while "backup_overdue" has to survive each
// step.
TEST_F(DatabaseReportJournal, PeriodicWarningsReplaceOnlyTheRuntimeOwnedOnes) {
  addDatabase(test::managedSQLiteResource("db-1"),
              {.warningCodes = {"backup_overdue", "runtime_disk_low"}});
  using O = RuntimeDatabaseObservedStateV2;
  using H = RuntimeDatabaseReportHealthV2;

  // A code without the "runtime_" prefix is refused outright. If it were stored, later
  // observations would not recognise it as theirs to remove.
  EXPECT_EQ(
      journalErrorOf([&] {
        journal().recordPeriodicDatabaseObservationV2(
            physical(O::ready, H::healthy, std::nullopt, "disk_low"));
      }),
      RuntimeJournalError::invalidTransition("periodic database warning is not runtime-owned"));

  // "runtime_disk_low" gives way to "runtime_a_slow"; the report carries the new code alone, while
  // the row keeps the backup warning beside it.
  const auto swapped = journal().recordPeriodicDatabaseObservationV2(
      physical(O::degraded, H::degraded, std::nullopt, "runtime_a_slow"));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->observation.warningCode, "runtime_a_slow");
  EXPECT_EQ(storedStatus("db-1").warningCodes,
            (std::vector<std::string>{"backup_overdue", "runtime_a_slow"}));

  // Only the removal of the runtime warning changes: the list is rewritten and reported.
  const auto cleared =
      journal().recordPeriodicDatabaseObservationV2(physical(O::degraded, H::degraded));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->sequence, 2u);
  EXPECT_EQ(storedStatus("db-1").warningCodes, (std::vector<std::string>{"backup_overdue"}));
  // Reads the stored JSON directly, so the text itself is checked and not just the list decoded
  // from it.
  EXPECT_EQ(rawString("SELECT CAST(warning_codes_json AS TEXT) FROM database_resources_v2"),
            R"(["backup_overdue"])");

  // Nothing changed at all: the queued report is answered, nothing rewritten.
  const auto updatedAt = storedStatus("db-1").updatedAt;
  // Moves the clock so that an unnecessary write would show up in updatedAt.
  advance(std::chrono::seconds(3));
  EXPECT_EQ(journal().recordPeriodicDatabaseObservationV2(physical(O::degraded, H::degraded)),
            cleared);
  EXPECT_EQ(storedStatus("db-1").updatedAt, updatedAt);
}

// A candidate must be neither deleted nor due for deletion, and must have no unfinished operation.
// A failed state is no obstacle, so "db-a" stays in.
TEST_F(DatabaseReportJournal, DatabaseCandidatesSkipDeletedAndBusyDatabases) {
  addDatabase(test::managedSQLiteResource("db-c"));
  addDatabase(test::externalPostgresResource("db-a"), {.observedState = "failed"});
  addDatabase(test::managedSQLiteResource("db-deleted"), {.desiredState = "deleted"});
  addDatabase(test::managedSQLiteResource("db-gone"), {.observedState = "deleted"});
  addDatabase(test::managedSQLiteResource("db-busy"), {.desiredState = "stopped"});
  addDatabase(test::managedSQLiteResource("db-done"));
  addDatabaseOperation({.operationId = "op-1",
                        .idempotencyKey = "k-1",
                        .databaseId = "db-busy",
                        .state = "running"});
  // "failed" ends an operation just as success does, so "db-done" remains a candidate while the
  // running operation hides "db-busy".
  addDatabaseOperation(
      {.operationId = "op-2", .idempotencyKey = "k-2", .databaseId = "db-done", .state = "failed"});

  std::vector<std::string> ids;
  for (const auto& status : journal().databaseObservationCandidatesV2(1000)) {
    ids.push_back(status.id());
  }
  // Sorted by identifier, not in order of insertion: "db-c" was added first.
  EXPECT_EQ(ids, (std::vector<std::string>{"db-a", "db-c", "db-done"}));
  EXPECT_EQ(journal().databaseObservationCandidatesV2(1).at(0), storedStatus("db-a"));
  EXPECT_EQ(journalErrorOf([&] { journal().databaseObservationCandidatesV2(-1); }),
            RuntimeJournalError::boundExceeded("database_observation_candidates"));
}

TEST_F(DatabaseReportJournal, AttachmentCandidatesCarryTheReportStateTheirRowsCallFor) {
  const auto resource = test::managedPostgresResource("db-1");
  addDatabase(resource);
  // An empty expected value means that the row yields no candidate.
  struct Case {
    const char* attachmentId;
    const char* desired;
    const char* observed;
    std::optional<AttachmentState> expected;
  };
  // The report state depends on the desired and the observed state together. "ready" becomes
  // attached and "staged" becomes pending while the attachment is wanted, but "ready" on a
  // detached one has no fitting report. The revoked row is left out even though it is already
  // detached.
  const std::vector<Case> cases = {
      {"att-01", "attached", "ready", AttachmentState::attached},
      {"att-02", "attached", "degraded", AttachmentState::degraded},
      {"att-03", "attached", "failed", AttachmentState::failed},
      {"att-04", "attached", "staged", AttachmentState::pending},
      {"att-05", "detached", "detached", AttachmentState::detached},
      {"att-06", "detached", "failed", AttachmentState::failed},
      {"att-07", "detached", "ready", std::nullopt},
      {"att-08", "revoked", "detached", std::nullopt},
  };
  // Gives each attachment an application of its own.
  int application = 0;
  for (const auto& row : cases) {
    addAttachment(
        test::attachmentFor(resource, row.attachmentId, "app-" + std::to_string(++application)),
        row.desired, row.observed);
  }
  const auto candidates = journal().databaseAttachmentObservationCandidatesV2(1000);
  std::vector<std::pair<std::string, AttachmentState>> found;
  for (const auto& candidate : candidates) {
    found.emplace_back(candidate.attachment.attachmentId, candidate.observedState);
    EXPECT_EQ(candidate.database, storedStatus("db-1"));
    EXPECT_EQ(candidate.activationContext, std::nullopt);
  }
  std::vector<std::pair<std::string, AttachmentState>> expected;
  for (const auto& row : cases) {
    if (row.expected) expected.emplace_back(row.attachmentId, *row.expected);
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(candidates.at(0).attachment, storedAttachment("db-1", "att-01"));

  // The limit counts rows before the unreported ones are dropped.
  EXPECT_EQ(journal().databaseAttachmentObservationCandidatesV2(7).size(), 6u);
  // With limit 7 the rows att-01 to att-07 are read and att-07 is dropped, which leaves 6. With
  // limit 2 both rows are reportable. A short result therefore does not mean that there are no
  // further rows.
  EXPECT_EQ(journal().databaseAttachmentObservationCandidatesV2(2).size(), 2u);

  // An unfinished attachment operation hides its attachment; a deleted database hides all.
  addDatabaseOperation({.operationId = "op-1",
                        .idempotencyKey = "k-1",
                        .databaseId = "db-1",
                        .attachmentId = "att-01",
                        .state = "interrupted"});
  // "interrupted" counts as unfinished, so att-01 disappears and att-02 moves to the front.
  EXPECT_EQ(journal().databaseAttachmentObservationCandidatesV2(1000).at(0).attachment.attachmentId,
            "att-02");
  rawExecute("UPDATE database_resources_v2 SET desired_state = 'deleted'");
  EXPECT_TRUE(journal().databaseAttachmentObservationCandidatesV2(1000).empty());
}

TEST_F(DatabaseReportJournal, AttachmentCandidatesCarryTheActiveReleaseActivationContext) {
  const auto attachment =
      addAttachedDatabase(test::managedSQLiteResource("db-1"), "att-1", "app-1");
  // Adds a release and, with the next statement, makes it the application's active one. The lookup
  // of the context starts from that pointer.
  rawExecute(
      "INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash, "
      "request_hash, lifecycle, created_at, updated_at) VALUES ('rel-1', 'app-1', 1, 'active', "
      "'h', 'h', 'running', 0, 0)");
  rawExecute("UPDATE applications SET active_release_id = 'rel-1'");
  // An active release that no activation produced has no context.
  EXPECT_EQ(journal().databaseAttachmentObservationCandidatesV2(10).at(0).activationContext,
            std::nullopt);

  // The evidence consists of an activation that reached the active checkpoint, succeeded, had its
  // observation persisted and lists this very attachment. The cases below break one of these at a
  // time.
  auto record = test::databasePlanActivationRecord(
      kDatabasePlanCheckpointActive, corvel::RuntimeOperationStateV1::succeeded, {attachment});
  record.observedPersisted = true;
  storeDatabasePlanActivationRow(record);
  EXPECT_EQ(journal().databaseAttachmentObservationCandidatesV2(10).at(0).activationContext,
            record.context);

  // Contradictory evidence is reported as corruption and not as a missing context, which would
  // look like the legitimate case of a release without an activation.
  const auto drifted = RuntimeJournalError::corruptDatabase(
      "active database attachment activation evidence drifted");
  auto unobserved = record;
  unobserved.observedPersisted = false;
  storeDatabasePlanActivationRow(unobserved);
  EXPECT_EQ(journalErrorOf([&] { journal().databaseAttachmentObservationCandidatesV2(10); }),
            drifted);

  // The activation's attachment is no longer the stored one.
  storeDatabasePlanActivationRow(record);
  // The intact record was stored again just before, so the credential generation, now 2 in the row
  // and 1 in the record, is the only difference.
  rawExecute("UPDATE database_attachments_v2 SET credential_generation = 2");
  EXPECT_EQ(journalErrorOf([&] { journal().databaseAttachmentObservationCandidatesV2(10); }),
            drifted);
}

TEST_F(DatabaseReportJournal, PeriodicAttachmentObservationStoresAndReportsItsState) {
  const auto attachment =
      addAttachedDatabase(test::managedSQLiteResource("db-1"), "att-1", "app-1");
  // Starts from a state other than the expected one, so the change to "ready" below proves that
  // the call wrote the row.
  rawExecute("UPDATE database_attachments_v2 SET observed_state = 'pending'");

  const auto report = journal().recordPeriodicDatabaseAttachmentObservationV2(
      attachment, AttachmentState::attached);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (RuntimeDatabaseQueuedAttachmentStateReportV2{
                         1, attachmentObservation(AttachmentState::attached)}));
  // The report says attached while the row says "ready": the inverse of the translation used for
  // candidates.
  EXPECT_EQ(rawString("SELECT observed_state FROM database_attachments_v2"), "ready");
  EXPECT_EQ(journal().pendingDatabaseAttachmentStateReportsV2(1).at(0), *report);

  // A state that does not suit "attached", a changed attachment, an unfinished operation: none.
  EXPECT_EQ(journal().recordPeriodicDatabaseAttachmentObservationV2(attachment,
                                                                    AttachmentState::detached),
            std::nullopt);
  // The caller passes the attachment as it saw it. Revision 2 against the stored 1 means that the
  // two no longer describe the same thing, and the observation is dropped.
  auto changed = attachment;
  changed.revision = 2;
  EXPECT_EQ(
      journal().recordPeriodicDatabaseAttachmentObservationV2(changed, AttachmentState::failed),
      std::nullopt);
  addDatabaseOperation({.operationId = "op-1",
                        .idempotencyKey = "k-1",
                        .databaseId = "db-1",
                        .attachmentId = "att-1",
                        .state = "pending"});
  EXPECT_EQ(
      journal().recordPeriodicDatabaseAttachmentObservationV2(attachment, AttachmentState::failed),
      std::nullopt);
  // None of the three refused calls touched the row or added to the queue.
  EXPECT_EQ(rawString("SELECT observed_state FROM database_attachments_v2"), "ready");
  EXPECT_EQ(pendingAttachmentSequences(), (std::vector<std::uint64_t>{1}));

  // The attachment's own rules run before the queue.
  auto invalid = attachment;
  // The unfinished operation is still there and would give an empty result, so the exception shows
  // that validation runs first. It is a plan validation error and not a journal error, hence
  // EXPECT_THROW.
  invalid.credentialGeneration = 0;
  EXPECT_THROW(
      journal().recordPeriodicDatabaseAttachmentObservationV2(invalid, AttachmentState::failed),
      corvel::RuntimePlanValidationError);
}

// Attachment streams keep the same rules for repeats, order and restarts as database streams, but
// are bound to the credential generation and checked against the desired state.
TEST_F(DatabaseReportJournal, AttachmentStreamsFollowRevisionAndCredentialGeneration) {
  addAttachedDatabase(test::managedSQLiteResource("db-1"), "att-1", "app-1");
  const auto first = *enqueue(attachmentObservation(AttachmentState::attached));
  EXPECT_EQ(enqueue(attachmentObservation(AttachmentState::attached)), first);
  journal().acknowledgeDatabaseAttachmentStateReportV2(first);
  // The second acknowledgement is a repeat of the same report and is accepted without effect, so a
  // retry after a lost answer does no harm.
  journal().acknowledgeDatabaseAttachmentStateReportV2(first);
  EXPECT_EQ(enqueue(attachmentObservation(AttachmentState::attached)), std::nullopt);
  EXPECT_EQ(enqueue(attachmentObservation(AttachmentState::degraded))->sequence, 2u);

  EXPECT_EQ(
      journalErrorOf([&] { enqueue(attachmentObservation(AttachmentState::detached)); }),
      RuntimeJournalError::invalidTransition("attachment report no longer matches desired state"));
  const auto generationDrift = RuntimeJournalError::invalidTransition(
      "attachment report no longer matches local generation");
  EXPECT_EQ(journalErrorOf([&] { enqueue(attachmentObservation(AttachmentState::failed, 1, 2)); }),
            generationDrift);
  // An unknown attachment gives the same drift error as an outdated one, whereas an unknown
  // database is reported as not found.
  auto missing = attachmentObservation(AttachmentState::failed);
  missing.attachmentId = "att-missing";
  EXPECT_EQ(journalErrorOf([&] { enqueue(missing); }), generationDrift);

  // A new credential generation starts a fresh stream at 1.
  rawExecute("UPDATE database_attachments_v2 SET credential_generation = 2");
  const auto fresh = enqueue(attachmentObservation(AttachmentState::attached, 1, 2));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->sequence, 1u);
  // The degraded report, number 2 of the old stream, was still queued and has been discarded with
  // it.
  EXPECT_EQ(pendingAttachmentSequences(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(
      journalErrorOf([&] { journal().acknowledgeDatabaseAttachmentStateReportV2(first); }),
      RuntimeJournalError::invalidTransition("attachment state report stream generation drifted"));

  // The new stream stands at 0, so number 1 is due even though the old stream had already passed
  // it.
  EXPECT_EQ(journalErrorOf([&] {
              journal().acknowledgeDatabaseAttachmentStateReportV2(
                  {2, attachmentObservation(AttachmentState::attached, 1, 2)});
            }),
            RuntimeJournalError::invalidTransition(
                "attachment state report acknowledgement is out of order"));
  // Number 1 is due, but the queued report says attached. The refusal leaves the report in place,
  // so the correct acknowledgement after it still succeeds and empties the queue.
  EXPECT_EQ(journalErrorOf([&] {
              journal().acknowledgeDatabaseAttachmentStateReportV2(
                  {1, attachmentObservation(AttachmentState::failed, 1, 2)});
            }),
            RuntimeJournalError::invalidTransition(
                "attachment state report queue acknowledgement diverged"));
  journal().acknowledgeDatabaseAttachmentStateReportV2(*fresh);
  EXPECT_TRUE(journal().pendingDatabaseAttachmentStateReportsV2(10).empty());
}

}  // namespace
}  // namespace tavrin
