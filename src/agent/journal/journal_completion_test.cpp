/*
 * Exercises how journal operations end and how rollbacks begin, against a real journal database.
 * Most tests deploy one or more releases of app-1, start an operation, finish it, and then read
 * the result both through the journal and through raw SQL. Raw updates also set up states that are
 * awkward to reach by normal calls, such as an exhausted generation or a missing candidate.
 * Refusals are compared as whole error values, usually together with row counts that show nothing
 * was written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/journal/journal_test_support.h"
#include "shared/database/database_test_support.h"
#include "shared/database/plan_v2.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;
using corvel::RuntimeOperationStatusV1;
using test::journalErrorOf;
using test::linkRequest;

// The hash is computed last, from the fields inside the request, because the parameters have been
// moved from by then. It covers the target, so the same key with and without a target gives two
// different requests.
corvel::RuntimeRollbackApplicationRequestV1 rollbackRequest(
    std::string key, std::string applicationId, std::optional<std::string> target = std::nullopt) {
  corvel::RuntimeRollbackApplicationRequestV1 request{
      .idempotencyKey = std::move(key),
      .requestHash = "",
      .runtimeApplicationId = std::move(applicationId),
      .targetReleaseId = std::move(target)};
  request.requestHash = corvel::RuntimeRollbackApplicationRequestV1::makeRequestHash(
      request.idempotencyKey, request.runtimeApplicationId, request.targetReleaseId);
  return request;
}

// Everything but the credential generation is fixed, so two attachments built here differ only
// when that number does.
corvel::RuntimeDatabaseAttachmentV2 attachmentWithGeneration(std::uint64_t credentialGeneration) {
  auto attachment = corvel::test::sqliteAttachment(
      "db-1", "att-1", "app-1", {{"DB_FILE", corvel::RuntimeDatabaseBindingOutputV2::filePath}});
  attachment.credentialGeneration = credentialGeneration;
  return attachment;
}

// Tests build their history through deploy and reach around the journal with raw SQL where needed.
// Deploying rel-1, rel-2 and rel-3 in turn leaves rel-3 active, rel-2 previous and rel-1 retired.
class OperationCompletion : public test::RuntimeJournalFixture {
 protected:
  // Deploys `releaseId` of app-1 (no datastore) through begin and a successful finish.
  void deploy(const std::string& releaseId) {
    // The key is derived from the release id, so different releases never collide on idempotency
    // within one test.
    auto begun = begin(test::smallPlanFor("app-1", releaseId), "key-" + releaseId);
    journal().finishOperation(begun.operationId, RuntimeOperationStateV1::succeeded, "finished",
                              std::nullopt);
  }

  // Stores a valid V2 plan companion on app-1's `releaseId`: one SQLite attachment whose
  // credentials are of `credentialGeneration`.
  void storeCompanion(const std::string& releaseId, std::uint64_t credentialGeneration) {
    // The base plan is built by the same helper that deploy uses, so the companion describes the
    // release already stored.
    const corvel::RuntimePlanV2 plan{
        .schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
        .basePlan = test::smallPlanFor("app-1", releaseId),
        .databaseAttachments = {attachmentWithGeneration(credentialGeneration)},
    };
    // Hash and bytes come from the same plan object and are written together, because a release
    // with only one of them is rejected on reading. The hex literal stores the JSON as raw bytes.
    rawExecute("UPDATE releases SET runtime_plan_v2_hash = '" + plan.planHash() +
               "', canonical_runtime_plan_v2 = X'" + corvel::hexLower(plan.canonicalJSONData()) +
               "' WHERE release_id = '" + releaseId + "'");
  }

  // A missing release yields a readable marker, so a wrong id shows up as a failed comparison.
  std::string role(const std::string& releaseId) {
    return rawString("SELECT role FROM releases WHERE release_id = '" + releaseId + "'")
        .value_or("<none>");
  }
};

// Covers the checks made before the database is touched, then the lookup of an unknown id, then
// the largest values that are accepted.
TEST_F(OperationCompletion, EntryRefusesNonTerminalStateAndOversizedArguments) {
  auto begun = begin(test::smallPlanFor("app-1", "rel-1"), "key-1");
  // Each row breaks one argument and keeps the others valid, so the shared error can only come
  // from the named cause. The lengths of 129 sit one byte past the limit.
  const struct {
    RuntimeOperationStateV1 state;
    std::string operationId, checkpoint;
    std::optional<std::string> errorCode;
    const char* why;
  } cases[] = {
      {RuntimeOperationStateV1::running, begun.operationId, "done", std::nullopt, "running"},
      {RuntimeOperationStateV1::interrupted, begun.operationId, "done", std::nullopt,
       "interrupted"},
      {RuntimeOperationStateV1::failed, "", "done", std::nullopt, "empty id"},
      {RuntimeOperationStateV1::failed, begun.operationId, std::string(129, 'c'), std::nullopt,
       "checkpoint of 129 bytes"},
      {RuntimeOperationStateV1::failed, begun.operationId, "done", std::string(129, 'e'),
       "error code of 129 bytes"},
      {RuntimeOperationStateV1::failed, begun.operationId, "a\tb", std::nullopt,
       "control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(journalErrorOf([&] {
                journal().finishOperation(c.operationId, c.state, c.checkpoint, c.errorCode);
              }),
              RuntimeJournalError::boundExceeded("terminal_operation"));
  }
  // This id is well formed, so it passes the entry checks and fails only when the operation is
  // looked up.
  EXPECT_EQ(journalErrorOf([&] {
              journal().finishOperation("missing", RuntimeOperationStateV1::failed, "done",
                                        std::nullopt);
            }),
            RuntimeJournalError::recordNotFound("missing"));
  // After all the refusals the one operation is still open, which lets the next call finish it.
  EXPECT_EQ(count("operations", "terminal_at IS NULL"), 1);

  // The limits themselves pass: a 128-byte checkpoint and an empty error code.
  auto finished = journal().finishOperation(begun.operationId, RuntimeOperationStateV1::failed,
                                            std::string(128, 'c'), "");
  // The empty code must come back as an empty string and not as an absent value, since replay
  // comparison tells the two apart.
  EXPECT_EQ(finished.errorCode, "");
}

TEST_F(OperationCompletion, TerminalOperationAcceptsOnlyAnIdenticalReplay) {
  auto begun = begin(test::smallPlanFor("app-1", "rel-1"), "key-1");
  // Moving the clock separates the finish time from the begin time, so the terminal time checked
  // below cannot be the begin time by accident.
  advance(std::chrono::seconds(5));
  auto failed = journal().finishOperation(begun.operationId, RuntimeOperationStateV1::failed,
                                          "failed.build", "build_failed");
  EXPECT_EQ(failed.state, RuntimeOperationStateV1::failed);
  EXPECT_EQ(failed.terminalAt, now());
  EXPECT_EQ(role("rel-1"), "failed");
  // The detail is compared as exact text, which fixes the key order and shows that the error code
  // is not part of the event.
  EXPECT_EQ(rawString("SELECT detail FROM events WHERE kind = 'operation_finished'"),
            R"({"checkpoint":"failed.build","state":"failed"})");
  const auto events = count("events");

  advance(std::chrono::seconds(5));
  // The clock has moved another five seconds, yet the result must equal the first one in full,
  // terminal time included.
  EXPECT_EQ(journal().finishOperation(begun.operationId, RuntimeOperationStateV1::failed,
                                      "failed.build", "build_failed"),
            failed);
  EXPECT_EQ(count("events"), events);

  // Each row changes one of the three compared values; the last drops the error code altogether,
  // which also counts as a rewrite.
  const struct {
    RuntimeOperationStateV1 state;
    std::string checkpoint;
    std::optional<std::string> errorCode;
  } rewrites[] = {
      {RuntimeOperationStateV1::succeeded, "failed.build", "build_failed"},
      {RuntimeOperationStateV1::failed, "failed.other", "build_failed"},
      {RuntimeOperationStateV1::failed, "failed.build", "other_code"},
      {RuntimeOperationStateV1::failed, "failed.build", std::nullopt},
  };
  for (const auto& rewrite : rewrites) {
    SCOPED_TRACE(rewrite.checkpoint + "/" + rewrite.errorCode.value_or("<none>"));
    EXPECT_EQ(journalErrorOf([&] {
                journal().finishOperation(begun.operationId, rewrite.state, rewrite.checkpoint,
                                          rewrite.errorCode);
              }),
              RuntimeJournalError::invalidTransition("terminal operation cannot be rewritten"));
  }
  // Neither the replay nor the four refused rewrites may have added an event.
  EXPECT_EQ(count("events"), events);
}

TEST_F(OperationCompletion, FailedKindResultRollsTheWholeFinishBack) {
  auto begun = begin(test::smallPlanFor("app-1", "rel-1"), "key-1");
  // The candidate pointer no longer names the release: promotion must fail, and with it the
  // operation's own terminal write and event.
  rawExecute("UPDATE applications SET candidate_release_id = NULL, candidate_generation = NULL");
  // The terminal update runs before the promotion is attempted, so this error arrives when the
  // operation's row has already been changed inside the transaction.
  EXPECT_EQ(journalErrorOf([&] {
              journal().finishOperation(begun.operationId, RuntimeOperationStateV1::succeeded,
                                        "finished", std::nullopt);
            }),
            RuntimeJournalError::invalidTransition("deployment is not the recorded candidate"));
  // The state is back to pending, so the operation remains open and can still be finished.
  EXPECT_EQ(rawString("SELECT state FROM operations"), "pending");
  EXPECT_EQ(count("operations", "terminal_at IS NOT NULL"), 0);
  EXPECT_EQ(count("events", "kind = 'operation_finished'"), 0);
}

// Follows one rollback from intent to completion, then repeats the request, reuses its key and
// starts the opposite rollback.
TEST_F(OperationCompletion, SuccessfulRollbackSwitchesRolesPointersAndLivePublications) {
  deploy("rel-1");
  deploy("rel-2");
  deploy("rel-3");
  // Raises the activation generation above the releases' own numbers. Without this, a rollback
  // that counted from the wrong generation could still give a plausible result.
  rawExecute("UPDATE applications SET active_generation = 7");

  // One live publication of the active release and one whose link never succeeded.
  auto live = journal().linkPublication(linkRequest("link-live", "rel-3", "rb-live"));
  // Finishing the link successfully is what makes this publication live; the one below fails and
  // so must stay with rel-3.
  journal().finishOperation(live.operationId, RuntimeOperationStateV1::succeeded, "linked",
                            std::nullopt);
  auto parked = journal().linkPublication(linkRequest("link-parked", "rel-3", "rb-parked"));
  journal().finishOperation(parked.operationId, RuntimeOperationStateV1::failed, "failed.gateway",
                            "gateway_failed");

  // Naming the previous release is the same request as naming none.
  const auto request = rollbackRequest("rollback-1", "app-1", "rel-2");
  auto begun = journal().beginRollback(request);
  EXPECT_EQ(begun.kind, RuntimeOperationKindV1::rollback);
  EXPECT_EQ(begun.state, RuntimeOperationStateV1::pending);
  EXPECT_EQ(begun.checkpoint, "intent_recorded");
  EXPECT_EQ(begun.releaseId, "rel-2");
  // The value is 7 + 1, from the application's active generation, not from rel-2's own generation
  // of 2.
  EXPECT_EQ(begun.generation, 8u);
  EXPECT_EQ(begun.planHash, test::smallPlanFor("app-1", "rel-2").planHash());
  EXPECT_EQ(rawString("SELECT detail FROM events WHERE kind = 'rollback_began'"),
            R"({"target_release_id":"rel-2"})");

  journal().finishOperation(begun.operationId, RuntimeOperationStateV1::succeeded, "rolled_back",
                            std::nullopt);
  auto application = journal().applicationState("app-1");
  ASSERT_TRUE(application);
  EXPECT_EQ(application->activeReleaseId, "rel-2");
  EXPECT_EQ(application->activeGeneration, 8u);
  // The outgoing release takes the previous slot with the generation it was active under, so rel-3
  // is paired with 7.
  EXPECT_EQ(application->previousReleaseId, "rel-3");
  EXPECT_EQ(application->previousGeneration, 7u);
  EXPECT_EQ(application->candidateReleaseId, std::nullopt);
  // The third deployment had already retired rel-1. The rollback leaves it alone, because the
  // previous release at that point is the target.
  EXPECT_EQ(role("rel-1"), "retired");
  EXPECT_EQ(role("rel-2"), "active");
  EXPECT_EQ(role("rel-3"), "previous");
  // Activation under generation 8 belongs to the application's row; the release keeps the
  // generation it was deployed with.
  EXPECT_EQ(rawInt("SELECT generation FROM releases WHERE release_id = 'rel-2'"), 2);
  EXPECT_EQ(rawString("SELECT release_id FROM publications WHERE route_binding_id = 'rb-live'"),
            "rel-2");
  EXPECT_EQ(rawString("SELECT release_id FROM publications WHERE route_binding_id = 'rb-parked'"),
            "rel-3");

  // The same request afterwards returns the finished operation and starts nothing.
  const auto operations = count("operations");
  // The previous release is now rel-3, so this request naming rel-2 would be refused if the
  // pointers were checked before the key.
  EXPECT_EQ(journal().beginRollback(request).state, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(count("operations"), operations);
  // Leaving out the target changes the request hash, so reusing the key conflicts even though the
  // first request named what was then the default target.
  EXPECT_EQ(
      journalErrorOf([&] { journal().beginRollback(rollbackRequest("rollback-1", "app-1")); }),
      RuntimeJournalError::idempotencyConflict("rollback-1"));

  // The next rollback returns to the release that was active before, one generation up.
  auto again = journal().beginRollback(rollbackRequest("rollback-2", "app-1"));
  // The completed rollback swapped the two pointers, so the default target is now rel-3 and the
  // generation goes from 8 to 9.
  EXPECT_EQ(again.releaseId, "rel-3");
  EXPECT_EQ(again.generation, 9u);
}

// A rollback records its target's objects as they were made: under the target release's own
// generation. Its own new objects take its generation; any other generation is refused.
TEST_F(OperationCompletion, RollbackCheckpointsTheTargetsObjectsUnderTheirOwnGeneration) {
  // Begun by hand instead of through deploy, because the container must be recorded while the
  // operation is still open.
  auto first = begin(test::smallPlanFor("app-1", "rel-1"), "key-rel-1");
  const auto container =
      test::ownedResource(first, RuntimeOwnedResourceKind::container, "c-1", "c-1");
  journal().checkpoint(first.operationId, "candidate_started", RuntimeOperationStateV1::running,
                       {container}, true);
  journal().finishOperation(first.operationId, RuntimeOperationStateV1::succeeded, "finished",
                            std::nullopt);
  deploy("rel-2");

  auto rollback = journal().beginRollback(rollbackRequest("rollback-1", "app-1"));
  ASSERT_EQ(rollback.releaseId, "rel-1");
  // If the two generations were equal, the checkpoint below would pass without showing that the
  // target's own generation is accepted.
  ASSERT_NE(rollback.generation, first.generation);
  const auto binding =
      test::ownedResource(rollback, RuntimeOwnedResourceKind::routeBinding, "rb-1", "rb-1");
  // One call mixes both permitted generations: the container carries that of the first deployment,
  // the route binding that of the rollback.
  EXPECT_EQ(journal()
                .checkpoint(rollback.operationId, "rollback_target_ready",
                            RuntimeOperationStateV1::running, {container, binding}, true)
                .checkpoint,
            "rollback_target_ready");
  // The container was already recorded by the deployment, so recording it again adds no row: one
  // container and one binding make two.
  EXPECT_EQ(count("resources"), 2);

  auto stranger = test::ownedResource(rollback, RuntimeOwnedResourceKind::container, "c-9", "c-9");
  // One above the rollback's generation matches neither the rollback nor its target.
  stranger.generation = *rollback.generation + 1;
  EXPECT_THROW(journal().checkpoint(rollback.operationId, "rollback_gateway_activated",
                                    RuntimeOperationStateV1::running, {stranger}, true),
               RuntimeJournalError);
}

// Both outcomes run against the same database. The second rollback can begin only because the
// first has reached a terminal state, and the state name in the key keeps it from being taken as a
// replay.
TEST_F(OperationCompletion, UnsuccessfulRollbackChangesNothingButItsOperation) {
  deploy("rel-1");
  deploy("rel-2");
  for (auto state : {RuntimeOperationStateV1::failed, RuntimeOperationStateV1::cancelled}) {
    SCOPED_TRACE(std::string(corvel::rawValue(state)));
    auto begun = journal().beginRollback(
        rollbackRequest("rollback-" + std::string(corvel::rawValue(state)), "app-1"));
    // Captured after the rollback began, so the comparison below isolates the effect of finishing
    // it.
    const auto before = journal().applicationState("app-1");
    auto finished = journal().finishOperation(begun.operationId, state, "ended", std::nullopt);
    EXPECT_EQ(finished.state, state);
    EXPECT_EQ(journal().applicationState("app-1"), before);
    EXPECT_EQ(role("rel-1"), "previous");
    EXPECT_EQ(role("rel-2"), "active");
    EXPECT_EQ(count("events",
                    "operation_id = '" + begun.operationId + "' AND kind = 'operation_finished'"),
              1);
  }
}

// Runs a table of starting states that must each refuse a rollback, and ends with a matching pair
// of companions that must be accepted.
TEST_F(OperationCompletion, RollbackBeginRefusals) {
  const auto noPrevious =
      RuntimeJournalError::invalidTransition("no exact previous release is available");
  const auto attachments = RuntimeJournalError::invalidTransition(
      "rollback database attachments or credential generations differ");
  // The arrange functions capture the fixture and run later, inside the loop, once a fresh
  // database is in place.
  const struct {
    const char* why;
    std::function<void()> arrange;
    std::optional<std::string> target;
    RuntimeJournalError expected;
  } cases[] = {
      {"no application", [] {}, std::nullopt, RuntimeJournalError::recordNotFound("app-1")},
      {"first deployment only", [this] { deploy("rel-1"); }, std::nullopt, noPrevious},
      {"another target",
       [this] {
         // Three deployments leave rel-2 as the previous release, so rel-1 still exists but is one
         // step too old to be a target.
         deploy("rel-1");
         deploy("rel-2");
         deploy("rel-3");
       },
       "rel-1", noPrevious},
      {"open deployment",
       [this] {
         deploy("rel-1");
         deploy("rel-2");
         // Begun and never finished, so the deployment stays open when the rollback is requested.
         begin(test::smallPlanFor("app-1", "rel-3"), "key-rel-3");
       },
       std::nullopt,
       RuntimeJournalError::invalidTransition("application already has a nonterminal operation")},
      {"parked publication",
       [this] {
         deploy("rel-1");
         deploy("rel-2");
         // The link is requested but its operation is not finished, and that open operation is
         // what blocks the rollback.
         journal().linkPublication(linkRequest("link-1", "rel-2", "rb-1"));
       },
       std::nullopt,
       RuntimeJournalError::invalidTransition("application already has a nonterminal operation")},
      {"generation exhausted",
       [this] {
         deploy("rel-1");
         deploy("rel-2");
         // This is the largest signed 64-bit integer, so adding one would leave the range the
         // store can hold.
         rawExecute("UPDATE applications SET active_generation = 9223372036854775807");
       },
       std::nullopt,
       RuntimeJournalError::invalidTransition("application activation generation is exhausted")},
      {"only the active release has a V2 plan",
       [this] {
         deploy("rel-1");
         deploy("rel-2");
         // The target, rel-1, gets no companion, so attachments on one side are compared with none
         // on the other.
         storeCompanion("rel-2", 1);
       },
       std::nullopt, attachments},
      {"credential generations differ",
       [this] {
         deploy("rel-1");
         deploy("rel-2");
         // The attachments are identical except for credential generations 1 and 2, which is
         // enough to refuse.
         storeCompanion("rel-1", 1);
         storeCompanion("rel-2", 2);
       },
       std::nullopt, attachments},
      {"a companion that does not read back",
       [this] {
         deploy("rel-1");
         deploy("rel-2");
         // Only the hash is written, without the plan bytes, so reading the target's attachments
         // fails before any comparison is made.
         rawExecute(
             "UPDATE releases SET runtime_plan_v2_hash = 'sha256:x' WHERE release_id = "
             "'rel-1'");
       },
       std::nullopt, RuntimeJournalError::corruptDatabase("release V2 companion is incomplete")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The framework prepares the fixture once per test, so each case resets it by hand. Otherwise
    // releases and keys from earlier cases would carry over.
    TearDown();
    SetUp();
    c.arrange();
    // Counted after the arrangement, which may itself have created operations, so the check below
    // sees only what the refused call added.
    const auto operations = count("operations");
    EXPECT_EQ(journalErrorOf([&] {
                journal().beginRollback(rollbackRequest("rollback-1", "app-1", c.target));
              }),
              c.expected);
    EXPECT_EQ(count("operations"), operations);
  }

  // Equal companions on both sides pass.
  TearDown();
  SetUp();
  deploy("rel-1");
  deploy("rel-2");
  // Both releases get the same attachment at credential generation 1, so the comparison succeeds
  // and rel-1 is accepted as the target.
  storeCompanion("rel-1", 1);
  storeCompanion("rel-2", 1);
  EXPECT_EQ(journal().beginRollback(rollbackRequest("rollback-1", "app-1")).releaseId, "rel-1");
}

}  // namespace
}  // namespace tavrin
