/*
 * Drives the journal's SQLite writer handoff from chosen starting points and checks the returned
 * record, the stored row and the candidate's health flag. The fixture inserts an activation row
 * directly, then the tests call the journal's own steps; where a state cannot be reached that way,
 * they overwrite the stored record and call the next step. Refusals are compared as complete
 * errors, so a test also shows which check refused. The shared plan lists two SQLite attachments
 * out of identifier order and one PostgreSQL attachment, which puts both sorting and filtering to
 * the test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_journal_test_support.h"
#include "agent/journal/journal_open.h"
#include "agent/records/database_plan_activation_records.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationStateV1;
using test::journalErrorOf;
using Record = RuntimeDatabasePlanActivationRecordV2;
using Handoff = RuntimeDatabaseSQLiteWriterHandoffV2;
using State = RuntimeOperationStateV1;

// Expected both for a step called at the wrong checkpoint and for an activation that has already
// ended.
const RuntimeJournalError kCheckpointNotCurrent =
    RuntimeJournalError::invalidTransition("database-plan activation checkpoint is not current");

/// An activation row at a chosen point, written as the activation family writes it, so that the
/// writer steps can be driven from any checkpoint.
class DatabaseWriterHandoffTest : public test::RuntimeDatabaseJournalFixture {
 protected:
  /// Two SQLite attachments listed by "database:attachment" (db-a:att-2 before db-b:att-1) and one
  /// PostgreSQL attachment.
  static std::vector<corvel::RuntimeDatabaseAttachmentV2> mixedAttachments(
      const std::string& applicationId) {
    // The first attachment has the higher identifier, so plan order and handoff order differ and a
    // mix-up of the two shows.
    auto first = test::attachmentFor(test::managedSQLiteResource("db-a"), "att-2", applicationId);
    auto second = test::attachmentFor(test::managedSQLiteResource("db-b"), "att-1", applicationId);
    // Renames the second attachment's variable, so the plan does not depend on the helper giving
    // each attachment a different name.
    second.environment[0].name = "CACHE_PATH";
    auto postgres =
        test::attachmentFor(test::managedPostgresResource("db-c"), "att-3", applicationId);
    return {first, second, postgres};
  }

  /// Begins a plain deployment of the application's release (so that the rows the activation
  /// refers to exist) and records an activation of a V2 plan of that release at `checkpoint`.
  Record addActivation(const std::string& operationId, const std::string& applicationId,
                       std::vector<corvel::RuntimeDatabaseAttachmentV2> attachments,
                       const std::string& checkpoint = "candidate_started",
                       bool withCandidate = true) {
    // candidateHealthy builds the release identifier by the same rule, so the two have to change
    // together.
    const std::string releaseId = "rel-" + applicationId;
    corvel::RuntimePlanV1 base = test::smallPlanWithOwnRecord(applicationId, releaseId);
    begin(base, "deploy-" + applicationId);
    corvel::RuntimePlanV2 plan{.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
                               .basePlan = base,
                               .databaseAttachments = std::move(attachments)};
    const std::string planHash = plan.planHash();
    // The release was begun from the V1 plan, so its V2 hash is set by hand. The health update
    // matches on this hash; without it, activating the writers would end in a plan conflict.
    rawExecute("UPDATE releases SET runtime_plan_v2_hash = '" + planHash +
               "' WHERE release_id = '" + releaseId + "'");
    // The handoff list and the writer flags stay unset, as in an activation that has not reached
    // its writer steps.
    Record record{.operationId = operationId,
                  .state = State::running,
                  .checkpoint = checkpoint,
                  .context = {.operationId = operationId,
                              .idempotencyKey = "activate-" + operationId,
                              .plan = plan,
                              .planHash = planHash,
                              .generation = 1,
                              .runtimeInstanceId = "runtime-v2-" + operationId,
                              .previousReleaseId = std::nullopt}};
    // Leaving the candidate out makes the refusal for an absent candidate reachable. handoffFor
    // reads the candidate, so it cannot be used on such a record.
    if (withCandidate) {
      record.candidate =
          RuntimeDatabasePlanCandidateV2{.runtimeInstanceId = "runtime-v2-" + operationId,
                                         .providerInstanceId = "c-" + operationId,
                                         .localURL = "http://127.0.0.1:4000"};
    }
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      // Two of the thirteen columns are literals, the activation mode and the generation, so the
      // parameter numbers fall behind the column positions: the application identifier is the
      // sixth column but parameter 5.
      RuntimeJournalStatement insert = database.prepare(
          "INSERT INTO database_plan_activations_v2 (operation_id, idempotency_key, "
          "request_hash, plan_hash, activation_mode, runtime_application_id, release_id, "
          "generation, state, checkpoint, record_blob, created_at, updated_at) VALUES (?, ?, ?, "
          "?, 'build_from_source', ?, ?, 1, ?, ?, ?, ?, ?)");
      insert.bindText(1, operationId);
      insert.bindText(2, record.context.idempotencyKey);
      insert.bindText(3, "sha256:" + std::string(64, '0'));
      insert.bindText(4, planHash);
      insert.bindText(5, applicationId);
      insert.bindText(6, releaseId);
      insert.bindText(7, corvel::rawValue(record.state));
      insert.bindText(8, record.checkpoint);
      // The blob holds the full record, while state, checkpoint and the identifiers are also
      // columns of their own. Both are filled from the same values here, so they agree.
      insert.bindData(9, encodeDatabasePlanActivationV2(record));
      insert.bindDate(10, now());
      insert.bindDate(11, now());
      insert.run();
    });
    return record;
  }

  /// Rewrites the stored record, for points the writer steps cannot reach by themselves.
  void store(const Record& record) {
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      // Writes through the same function as the journal's steps but without their checks, so a
      // test can store combinations that the steps would refuse.
      persistDatabasePlanActivationV2(database, record, std::nullopt, now());
    });
  }

  // Decodes the stored row the way the steps do, so a comparison with a returned record shows
  // whether that record was really persisted.
  Record read(const std::string& operationId) {
    return journal().onQueue([&](RuntimeJournalDatabase& database) {
      return requiredDatabasePlanActivationV2(database, operationId);
    });
  }

  /// The valid handoff of one SQLite attachment of the record's plan, the database's first writer.
  static Handoff handoffFor(const Record& record, const std::string& attachmentId) {
    // Copies the identifying fields from the plan, the context and the candidate, so the handoff
    // agrees with the record; tests change one field at a time to break it. The record must have a
    // candidate.
    for (const auto& attachment : record.context.plan.databaseAttachments) {
      if (attachment.attachmentId != attachmentId) continue;
      return {.databaseId = attachment.databaseId,
              .attachmentId = attachment.attachmentId,
              .attachmentRevision = attachment.revision,
              .credentialGeneration = attachment.credentialGeneration,
              .databaseGeneration = 1,
              .runtimeGeneration = record.context.generation,
              .volumeName = "vol-" + attachment.databaseId,
              .sqlitePath = attachment.sqlitePath.value_or(""),
              .leaseToken = "lease-" + attachmentId,
              .previousRuntimeInstanceId = std::nullopt,
              .previousProviderInstanceId = std::nullopt,
              .previousGeneration = std::nullopt,
              .previousLeaseToken = std::nullopt,
              .candidateRuntimeInstanceId = record.candidate->runtimeInstanceId,
              .candidateProviderInstanceId = record.candidate->providerInstanceId};
    }
    // The failure is non-fatal, so an empty handoff is returned and the test goes on, already
    // marked as failed.
    ADD_FAILURE() << "no attachment " << attachmentId;
    return {};
  }

  std::string candidateHealthy(const std::string& applicationId) {
    return rawString("SELECT candidate_healthy FROM releases WHERE release_id = 'rel-" +
                     applicationId + "'")
        .value_or("<none>");
  }

  /// Plans the handoffs of act-1 and walks them up to `lastStep` (1 quiesced, 2 leases, 3 active).
  Record planAndWalk(const Record& activation, int lastStep) {
    // The handoffs are passed in identifier order, although the plan lists att-2 first. With
    // lastStep 0 only this planning call runs.
    Record record = journal().recordDatabasePlanSQLiteWriterHandoffsV2(
        "act-1", {handoffFor(activation, "att-1"), handoffFor(activation, "att-2")});
    // The steps build on each other, so a higher number also runs the lower ones; 3 takes the
    // record through all of them.
    if (lastStep >= 1)
      record = journal().recordDatabasePlanSQLitePreviousWritersQuiescedV2("act-1");
    if (lastStep >= 2) record = journal().recordDatabasePlanSQLiteWriterLeasesCommittedV2("act-1");
    if (lastStep >= 3) {
      record = journal().recordDatabasePlanSQLiteCandidateWritersActivatedV2("act-1");
    }
    return record;
  }
};

// Checks both halves of the planning step: which handoff sets are refused, and what a successful
// call and its repeats return.
TEST_F(DatabaseWriterHandoffTest, HandoffsCoverEverySQLiteAttachmentInAttachmentOrder) {
  const Record activation = addActivation("act-1", "app-1", mixedAttachments("app-1"));
  const Handoff first = handoffFor(activation, "att-1");
  const Handoff second = handoffFor(activation, "att-2");
  // A copy of a valid handoff that names the PostgreSQL attachment. Its identifier is not among
  // the expected ones, so the set is refused before the rest of its fields count.
  Handoff postgres = first;
  postgres.attachmentId = "att-3";
  postgres.databaseId = "db-c";
  Handoff otherGeneration = first;
  // The record's context has generation 1, so 2 is a mismatch while the attachment identifier
  // remains right.
  otherGeneration.runtimeGeneration = 2;
  Handoff otherCandidate = second;
  otherCandidate.candidateProviderInstanceId = "c-other";

  const auto invalidSet =
      RuntimeJournalError::invalidTransition("database-plan SQLite handoff set is invalid");
  const auto invalidEvidence =
      RuntimeJournalError::invalidTransition("database-plan SQLite handoff evidence is invalid");
  // The first five cases fail when the identifiers are compared; for instance att-1, att-1, att-2
  // does not equal att-1, att-2. The last two have the right identifiers in the right order and
  // fail only when each handoff is validated against the record.
  const struct {
    const char* why;
    std::vector<Handoff> handoffs;
    RuntimeJournalError expected;
  } refused[] = {
      {"plan order instead of attachment order", {second, first}, invalidSet},
      {"one missing", {first}, invalidSet},
      {"none", {}, invalidSet},
      {"one repeated", {first, first, second}, invalidSet},
      {"a PostgreSQL attachment added", {first, second, postgres}, invalidSet},
      {"another runtime generation", {otherGeneration, second}, invalidEvidence},
      {"another candidate instance", {first, otherCandidate}, invalidEvidence},
  };
  // The calls run against the same activation one after another, which works because a refusal
  // leaves it at its starting checkpoint.
  for (const auto& c : refused) {
    EXPECT_EQ(journalErrorOf(
                  [&] { journal().recordDatabasePlanSQLiteWriterHandoffsV2("act-1", c.handoffs); }),
              c.expected)
        << c.why;
  }
  // After all refusals the stored record still equals the one inserted, so no failed call left a
  // partial change.
  EXPECT_EQ(read("act-1"), activation);

  const Record planned =
      journal().recordDatabasePlanSQLiteWriterHandoffsV2("act-1", {first, second});
  EXPECT_EQ(planned.checkpoint, "sqlite_writer_handoffs_planned");
  EXPECT_EQ(planned.state, State::running);
  EXPECT_EQ(planned.sqliteWriterHandoffs, (std::vector{first, second}));
  EXPECT_EQ(planned.sqlitePreviousWritersQuiesced, false);
  EXPECT_EQ(planned.sqliteWriterLeasesCommitted, false);
  EXPECT_EQ(planned.sqliteCandidateWritersActivated, false);
  // Planning does not touch this flag; it stays unset until a compensation is recorded.
  EXPECT_EQ(planned.sqliteCompensationRequired, std::nullopt);
  EXPECT_EQ(read("act-1"), planned);

  // A repeat at a later time still answers with the record of the first call.
  advance(std::chrono::seconds(1));
  EXPECT_EQ(journal().recordDatabasePlanSQLiteWriterHandoffsV2("act-1", {first, second}), planned);
  // The identifiers still match, but one lease token differs. Whole handoffs are compared, so this
  // is a conflict and not a replay.
  Handoff otherLease = second;
  otherLease.leaseToken = "lease-other";
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatabasePlanSQLiteWriterHandoffsV2("act-1", {first, otherLease});
            }),
            RuntimeJournalError::planConflict("act-1"));
}

TEST_F(DatabaseWriterHandoffTest, HandoffsNeedTheSQLitePathAndACandidate) {
  auto postgresOnly = mixedAttachments("app-1");
  // Drops the two SQLite attachments at the front and keeps the PostgreSQL one. The expected list
  // is then empty and equals the empty list passed in, so only the explicit check for an empty
  // expectation refuses the call.
  postgresOnly.erase(postgresOnly.begin(), postgresOnly.begin() + 2);
  addActivation("act-1", "app-1", postgresOnly);
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLiteWriterHandoffsV2("act-1", {}); }),
      RuntimeJournalError::invalidTransition("database-plan SQLite handoff set is invalid"));

  // The handoffs passed below are valid, which leaves the checkpoint as the reason for the
  // refusal.
  const Record healthy =
      addActivation("act-2", "app-2", mixedAttachments("app-2"), "candidate_healthy");
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatabasePlanSQLiteWriterHandoffsV2(
                  "act-2", {handoffFor(healthy, "att-1"), handoffFor(healthy, "att-2")});
            }),
            kCheckpointNotCurrent);

  // The candidate is checked before the handoff set, so an empty list is enough to reach this
  // error.
  addActivation("act-3", "app-3", mixedAttachments("app-3"), "candidate_started", false);
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLiteWriterHandoffsV2("act-3", {}); }),
      RuntimeJournalError::invalidTransition("database-plan candidate is missing"));
}

// Tries each step too early, then runs them in order and repeats some, to show that early calls
// are refused and late repeats answered.
TEST_F(DatabaseWriterHandoffTest, WriterStepsRunInOrderAndReplay) {
  const Record activation = addActivation("act-1", "app-1", mixedAttachments("app-1"));
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLitePreviousWritersQuiescedV2("act-1"); }),
      kCheckpointNotCurrent);
  // With only the planning done, both the lease step and the activation step would skip the
  // quiesce step, so both are refused.
  planAndWalk(activation, 0);
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLiteWriterLeasesCommittedV2("act-1"); }),
      kCheckpointNotCurrent);
  EXPECT_EQ(journalErrorOf(
                [&] { journal().recordDatabasePlanSQLiteCandidateWritersActivatedV2("act-1"); }),
            kCheckpointNotCurrent);

  const Record quiesced = journal().recordDatabasePlanSQLitePreviousWritersQuiescedV2("act-1");
  EXPECT_EQ(quiesced.checkpoint, "sqlite_previous_writers_quiesced");
  EXPECT_EQ(quiesced.sqlitePreviousWritersQuiesced, true);
  advance(std::chrono::seconds(1));
  // The clock has moved on, yet the repeat returns the same record.
  EXPECT_EQ(journal().recordDatabasePlanSQLitePreviousWritersQuiescedV2("act-1"), quiesced);

  const Record committed = journal().recordDatabasePlanSQLiteWriterLeasesCommittedV2("act-1");
  EXPECT_EQ(committed.checkpoint, "sqlite_writer_leases_committed");
  EXPECT_EQ(committed.sqliteWriterLeasesCommitted, true);
  // Committed leases alone do not make the candidate healthy; the flag turns to 1 only with the
  // activation below.
  EXPECT_EQ(candidateHealthy("app-1"), "0");

  const Record active = journal().recordDatabasePlanSQLiteCandidateWritersActivatedV2("act-1");
  EXPECT_EQ(active.checkpoint, "sqlite_candidate_writers_activated");
  EXPECT_EQ(active.sqliteCandidateWritersActivated, true);
  EXPECT_EQ(candidateHealthy("app-1"), "1");
  EXPECT_EQ(journal().recordDatabasePlanSQLiteCandidateWritersActivatedV2("act-1"), active);
  // Replays are answered even after the activation moved on.
  EXPECT_EQ(journal().recordDatabasePlanSQLitePreviousWritersQuiescedV2("act-1"), active);
}

// Stores records whose checkpoint and flags disagree. Each checkpoint is the one the called step
// expects, so the refusal has to come from the flags, until the final case tests the state.
TEST_F(DatabaseWriterHandoffTest, OrderingFlagsAreCheckedBesideTheCheckpoint) {
  const Record activation = addActivation("act-1", "app-1", mixedAttachments("app-1"));
  Record record = planAndWalk(activation, 0);
  // An unset flag is not the same as false: the step demands an explicit false and refuses this
  // record.
  record.sqliteWriterLeasesCommitted = std::nullopt;
  store(record);
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLitePreviousWritersQuiescedV2("act-1"); }),
      RuntimeJournalError::invalidTransition("database-plan SQLite handoff ordering is invalid"));

  record.sqliteWriterLeasesCommitted = false;
  record.checkpoint = "sqlite_previous_writers_quiesced";
  // The checkpoint says that the previous writers have stopped and the flag says that they have
  // not. Resetting the lease flag just above leaves this as the only contradiction.
  record.sqlitePreviousWritersQuiesced = false;
  store(record);
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLiteWriterLeasesCommittedV2("act-1"); }),
      RuntimeJournalError::invalidTransition("database-plan SQLite lease ordering is invalid"));

  record.checkpoint = "sqlite_writer_leases_committed";
  // Now the quiesced flag is right again and the lease flag is still false, so the lease flag
  // alone causes the refusal.
  record.sqlitePreviousWritersQuiesced = true;
  store(record);
  EXPECT_EQ(
      journalErrorOf(
          [&] { journal().recordDatabasePlanSQLiteCandidateWritersActivatedV2("act-1"); }),
      RuntimeJournalError::invalidTransition("database-plan SQLite candidate ordering is invalid"));

  record.state = State::failed;
  // With this flag set, the checkpoint and all ordering flags are what the step wants, so only the
  // failed state is left to stop it.
  record.sqliteWriterLeasesCommitted = true;
  store(record);
  EXPECT_EQ(journalErrorOf(
                [&] { journal().recordDatabasePlanSQLiteCandidateWritersActivatedV2("act-1"); }),
            kCheckpointNotCurrent);
}

// Walks the complete handoff, undoes it and checks that it can start over.
TEST_F(DatabaseWriterHandoffTest, CompensationResetsTheHandoffAndTheCandidatesHealth) {
  const Record activation = addActivation("act-1", "app-1", mixedAttachments("app-1"));
  planAndWalk(activation, 3);

  const Record required = journal().recordDatabasePlanSQLiteCompensationRequiredV2("act-1");
  EXPECT_EQ(required.checkpoint, "sqlite_compensation_required");
  EXPECT_EQ(required.sqliteCompensationRequired, true);
  // The three writer flags stay true while the compensation is pending, because they record how
  // far the handoff came.
  EXPECT_EQ(required.sqlitePreviousWritersQuiesced, true);
  EXPECT_EQ(required.sqliteWriterLeasesCommitted, true);
  EXPECT_EQ(required.sqliteCandidateWritersActivated, true);
  EXPECT_EQ(journal().recordDatabasePlanSQLiteCompensationRequiredV2("act-1"), required);

  const Record compensated = journal().recordDatabasePlanSQLiteCompensatedV2("act-1");
  EXPECT_EQ(compensated.checkpoint, "sqlite_writer_handoffs_planned");
  // The planned handoffs survive the compensation, so the next attempt uses the same leases and
  // needs no new planning call.
  EXPECT_EQ(compensated.sqliteWriterHandoffs, required.sqliteWriterHandoffs);
  EXPECT_EQ(compensated.sqlitePreviousWritersQuiesced, false);
  EXPECT_EQ(compensated.sqliteWriterLeasesCommitted, false);
  EXPECT_EQ(compensated.sqliteCandidateWritersActivated, false);
  EXPECT_EQ(compensated.sqliteCompensationRequired, false);
  // The candidate had become healthy with the activation, so the undo has to take that back as
  // well.
  EXPECT_EQ(candidateHealthy("app-1"), "0");
  // Unlike the forward steps, this one has no replay answer: the first call cleared the flag that
  // it requires.
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLiteCompensatedV2("act-1"); }),
      RuntimeJournalError::invalidTransition("database-plan SQLite compensation is incomplete"));

  // The handoff can then run again.
  EXPECT_EQ(journal().recordDatabasePlanSQLitePreviousWritersQuiescedV2("act-1").checkpoint,
            "sqlite_previous_writers_quiesced");
}

// Takes the reasons for refusal one at a time, each on a record that would otherwise qualify.
TEST_F(DatabaseWriterHandoffTest, CompensationIsRefusedOnceTrafficMayHaveMoved) {
  const auto notRequired =
      RuntimeJournalError::invalidTransition("database-plan SQLite compensation is not required");
  const Record activation = addActivation("act-1", "app-1", mixedAttachments("app-1"));
  // No handoffs have been planned yet, so there is nothing to undo.
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLiteCompensationRequiredV2("act-1"); }),
      notRequired);

  Record record = planAndWalk(activation, 3);
  // All writer steps are done, so the route is the one thing that stands against compensation.
  record.route = RuntimeDatabasePlanRouteV2{.routeBindingId = "rb-1"};
  record.checkpoint = "route_activated";
  store(record);
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLiteCompensationRequiredV2("act-1"); }),
      notRequired);

  // The route is removed again, so the persisted observation has to cause the refusal by itself.
  record.route = std::nullopt;
  record.observedPersisted = true;
  store(record);
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLiteCompensationRequiredV2("act-1"); }),
      notRequired);

  // A failed activation stays failed rather than coming back to life.
  record.observedPersisted = false;
  // Route and observation are both cleared by now, so apart from its state the record qualifies.
  // The error is the checkpoint one, because the state is tested before the other conditions.
  record.state = State::failed;
  record.checkpoint = "failed_after_sqlite_writer_leases_committed";
  store(record);
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabasePlanSQLiteCompensationRequiredV2("act-1"); }),
      kCheckpointNotCurrent);
  // The refusal wrote nothing; the record is still failed at the same checkpoint.
  EXPECT_EQ(read("act-1"), record);
}

// Changes the release's plan hash between the lease step and the activation step. The health
// update then matches no row, and the conflict is thrown inside the transaction.
TEST_F(DatabaseWriterHandoffTest, AReplannedReleaseRollsTheWriterActivationBack) {
  const Record activation = addActivation("act-1", "app-1", mixedAttachments("app-1"));
  const Record committed = planAndWalk(activation, 2);
  // No WHERE clause is needed, as the test works with a single release.
  rawExecute("UPDATE releases SET runtime_plan_v2_hash = 'sha256:" + std::string(64, 'f') + "'");
  EXPECT_EQ(journalErrorOf(
                [&] { journal().recordDatabasePlanSQLiteCandidateWritersActivatedV2("act-1"); }),
            RuntimeJournalError::planConflict("act-1"));
  // Both rows are checked because the step writes both: neither the activation record nor the
  // health flag may have moved.
  EXPECT_EQ(read("act-1"), committed);
  EXPECT_EQ(candidateHealthy("app-1"), "0");
}

}  // namespace
}  // namespace tavrin
