/*
 * Exercises the runtime journal's operation records: beginning a deployment, moving it through
 * checkpoints, attaching evidence and owned resources, cancelling it, listing it and picking it up
 * after a reopen. A test normally begins one or more deployments through the fixture, drives them
 * with journal calls, then checks both the returned status and the stored rows through raw SQL.
 * Raw SQL also plants states that a begin does not produce, such as rollback, publication and
 * backup operations. Time comes from the fixture's clock, which moves when a test calls advance,
 * so comparing a whole status with an earlier one also shows that no timestamp was rewritten.
 * Refusals are compared as complete error values, and row counts afterwards show that a refused
 * call stored nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "agent/journal/journal_test_support.h"
#include "shared/foundation/unicode.h"
#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationStateV1;
using corvel::RuntimeOperationStatusV1;
using test::journalErrorOf;
using test::ownedResource;
using test::planWithOwnRecord;
using test::smallPlanWithOwnRecord;
using State = RuntimeOperationStateV1;

// Two digests of the same shape, 64 hex digits after the prefix, that differ in value. A conflict
// between them therefore comes from the comparison with what is stored and not from a malformed
// digest.
const std::string kDigest = "sha256:" + std::string(64, 'c');
const std::string kOtherDigest = "sha256:" + std::string(64, 'd');

// Adds shorthands over the journal fixture. They go through the public journal calls and the
// events table, so a test can compare what a caller is told with what was written.
class JournalOperationsTest : public test::RuntimeJournalFixture {
 protected:
  RuntimeOperationStatusV1 status(const std::string& operationId) {
    return journal().operationStatus({.operationId = operationId});
  }
  // Counts one operation's events of one kind. Both arguments are pasted into the SQL condition
  // between single quotes, so neither may contain a quote itself.
  std::int64_t events(const std::string& operationId, std::string_view kind) {
    return count("events",
                 "operation_id = '" + operationId + "' AND kind = '" + std::string(kind) + "'");
  }
  // Checkpoints the operation as running under the fixed name "working", with no resources. The
  // default marks side effects as applied, and that decides what a later cancel does: it only
  // requests cancellation instead of ending the operation. Pass false to keep that flag out of a
  // test.
  RuntimeOperationStatusV1 running(const RuntimeOperationStatusV1& operation,
                                   bool sideEffects = true) {
    return journal().checkpoint(operation.operationId, "working", State::running, {}, sideEffects);
  }
};

// One begin has to fill several tables. The unfiltered SELECTs below rely on the journal holding a
// single application, release and datastore at this point.
TEST_F(JournalOperationsTest, AFreshBeginRecordsApplicationReleaseDatastoreSecretsAndEvent) {
  const auto plan = planWithOwnRecord("app-1", "rel-1");
  const auto begun = begin(plan, "key-1");

  EXPECT_EQ(begun.state, State::pending);
  EXPECT_EQ(begun.checkpoint, "intent_recorded");
  EXPECT_EQ(begun.kind, corvel::RuntimeOperationKindV1::deployment);
  EXPECT_EQ(begun.releaseId, "rel-1");
  EXPECT_EQ(begun.generation, 1u);
  EXPECT_EQ(begun.planHash, plan.planHash());
  EXPECT_FALSE(begun.cancellationRequested);
  EXPECT_FALSE(begun.dockerSideEffectsApplied);
  EXPECT_EQ(begun.createdAt, now());
  EXPECT_EQ(begun.updatedAt, now());
  EXPECT_FALSE(begun.terminalAt);
  // The id is generated by the journal, so only its form can be checked: 36 characters, unchanged
  // by lowercasing.
  EXPECT_EQ(begun.operationId.size(), 36u);
  EXPECT_EQ(begun.operationId, corvel::lowercased(begun.operationId));

  // Joins the columns into one string so that a single comparison covers them. In SQLite a NULL
  // operand makes the whole concatenation NULL, so a column left unset fails the check as well.
  EXPECT_EQ(rawString("SELECT state || '/' || candidate_release_id || '/' || candidate_generation "
                      "|| '/' || control_plane_app_id FROM applications"),
            "managed/rel-1/1/cp-app-1");
  EXPECT_EQ(rawString("SELECT role || '/' || lifecycle FROM releases"), "candidate/prepared");
  // Reaching the datastore through the release's datastore_id also proves that the two rows are
  // linked, not merely that both exist.
  EXPECT_EQ(rawString("SELECT kind || '/' || state FROM datastores d JOIN releases r "
                      "ON r.datastore_id = d.datastore_id"),
            "postgres/planned");
  EXPECT_TRUE(rawString("SELECT datastore_id FROM datastores")->starts_with("datastore-"));
  EXPECT_EQ(count("secret_references", "release_id = 'rel-1'"), 3);
  EXPECT_EQ(rawString("SELECT detail FROM events WHERE kind = 'operation_began'"),
            R"({"checkpoint":"intent_recorded"})");
}

// A replay answers with the operation as it is now, not as it was when first begun. The begin
// happens at second 0, the checkpoint at 5 and the replay at 10, so equality with the checkpointed
// status fails if the replay touches updatedAt.
TEST_F(JournalOperationsTest, ABeginReplaysWithTheCurrentStatusAndWritesNothing) {
  const auto plan = planWithOwnRecord("app-1", "rel-1");
  const auto begun = begin(plan, "key-1");
  advance(std::chrono::seconds(5));
  const auto moved = running(begun);
  // Taken after the checkpoint, so the begin and checkpoint events are already included and any
  // growth must come from the replay.
  const auto eventsBefore = count("events");
  advance(std::chrono::seconds(5));

  EXPECT_EQ(begin(plan, "key-1"), moved);
  EXPECT_EQ(count("operations"), 1);
  EXPECT_EQ(count("releases"), 1);
  EXPECT_EQ(count("events"), eventsBefore);
}

// Separates the kinds of refusal. A key already used for something else is an idempotency
// conflict; a known release with the same plan under a new key is a request conflict; a known
// release with a different plan, application or workspace is a plan conflict; and a new release is
// refused while another candidate is open.
TEST_F(JournalOperationsTest, BeginRefusesWhatContradictsTheJournal) {
  const auto first = begin(planWithOwnRecord("app-1", "rel-1"), "key-1");
  // A rollback row that already holds a key.
  rawExecute(
      "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
      "runtime_application_id, request_hash, created_at, updated_at) VALUES ('op-rb', "
      "'key-rb', 'rollback', 'succeeded', 'done', 'app-1', 'h', 1, 1)");

  // This variant and the next keep the ids app-1 and rel-1 and change one other plan field each,
  // so the refusal has to come from comparing contents and not from an unknown id.
  auto otherWorkspace = planWithOwnRecord("app-1", "rel-1");
  otherWorkspace.workspaceId = "ws-2";
  auto otherPlan = planWithOwnRecord("app-1", "rel-1");
  otherPlan.displayName = "Another";

  const struct {
    const char* why;
    corvel::RuntimeBeginDeploymentRequestV1 request;
    RuntimeJournalError expected;
  } cases[] = {
      {"same key, other plan", test::beginRequest(planWithOwnRecord("app-1", "rel-2"), "key-1"),
       RuntimeJournalError::idempotencyConflict("key-1")},
      {"key of a rollback", test::beginRequest(planWithOwnRecord("app-1", "rel-1"), "key-rb"),
       RuntimeJournalError::idempotencyConflict("key-rb")},
      {"release again under a new key",
       test::beginRequest(planWithOwnRecord("app-1", "rel-1"), "key-2"),
       RuntimeJournalError::requestConflict("rel-1")},
      {"release again with another plan", test::beginRequest(otherPlan, "key-2"),
       RuntimeJournalError::planConflict("rel-1")},
      {"release of another application",
       test::beginRequest(planWithOwnRecord("app-2", "rel-1"), "key-2"),
       RuntimeJournalError::planConflict("rel-1")},
      {"application in another workspace", test::beginRequest(otherWorkspace, "key-2"),
       RuntimeJournalError::planConflict("rel-1")},
      {"another candidate is open",
       test::beginRequest(planWithOwnRecord("app-1", "rel-3"), "key-3"),
       RuntimeJournalError::invalidTransition("application already has candidate rel-1")},
  };
  // Several cases share key-2. That works because a refused begin must not claim its key; if one
  // did, a later case would report an idempotency conflict instead of its expected error.
  for (const auto& c : cases) {
    EXPECT_EQ(journalErrorOf([&] { journal().beginDeployment(c.request); }), c.expected) << c.why;
  }
  // The two operations are the first deployment and the planted rollback row, so none of the seven
  // attempts added one.
  EXPECT_EQ(count("operations"), 2);
  EXPECT_EQ(count("releases"), 1);
  EXPECT_EQ(status(first.operationId), first);
}

// The plan hash is replaced by a well-formed digest that does not belong to the plan. The failure
// names a request field instead of giving a journal error, and no application row appears.
TEST_F(JournalOperationsTest, BeginChecksTheRequestBeforeTheJournal) {
  auto request = test::beginRequest(planWithOwnRecord("app-1", "rel-1"), "key-1");
  request.planHash = kDigest;
  EXPECT_EQ(corvel::test::failingField([&] { journal().beginDeployment(request); }),
            "begin_deployment");
  EXPECT_EQ(count("applications"), 0);
}

TEST_F(JournalOperationsTest, OpenOperationsAndActiveReleasesBlockABegin) {
  const auto first = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  // Finishing rel-1 as succeeded makes it the active release and closes its operation, so the
  // candidate check no longer applies and the next refusal must come from the open publication
  // operation.
  finishDeploymentRows(first, State::succeeded);
  // A publication operation still open blocks the next deployment.
  rawExecute(
      "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
      "runtime_application_id, request_hash, created_at, updated_at) VALUES ('op-pub', "
      "'key-pub', 'link_publication', 'blocked', 'x', 'app-1', 'h', 1, 1)");
  EXPECT_EQ(
      journalErrorOf([&] { begin(smallPlanWithOwnRecord("app-1", "rel-2"), "key-2"); }),
      RuntimeJournalError::invalidTransition("application already has a nonterminal operation"));
  // Closes the planted operation, otherwise it would keep blocking and hide the active-release
  // check that follows.
  rawExecute("UPDATE operations SET state = 'succeeded' WHERE operation_id = 'op-pub'");
  // Even when its row matches the new request, the active release cannot be begun again.
  auto again = test::beginRequest(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1-2");
  // Copies the new request's hash onto the stored release. Without this the same plan under a new
  // key would be refused as a request conflict, as in the refusal table above, before the
  // active-release rule could show.
  rawExecute("UPDATE releases SET request_hash = '" + again.requestHash +
             "' WHERE release_id = 'rel-1'");
  EXPECT_EQ(journalErrorOf([&] { journal().beginDeployment(again); }),
            RuntimeJournalError::invalidTransition("release is already active"));
  // The same release and key that were refused above now succeed. Generation 2 follows directly on
  // rel-1's generation 1, so the refused attempts used up no number.
  EXPECT_EQ(begin(smallPlanWithOwnRecord("app-1", "rel-2"), "key-2").generation, 2u);
}

// A generation is never handed out twice, even when its release was cancelled: rel-1 takes 1 and
// is cancelled, and rel-2 still gets 2. The pointers on the application row count too, so a stored
// previous_generation of 9 makes the next one 10.
TEST_F(JournalOperationsTest, GenerationsGrowPastCancelledReleasesAndStoredPointers) {
  const auto first = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  // With no side effects recorded, the cancel ends the operation at once and frees the candidate
  // slot, which the next begin for the same application needs.
  journal().cancel({.operationId = first.operationId});
  const auto second = begin(smallPlanWithOwnRecord("app-1", "rel-2"), "key-2");
  EXPECT_EQ(second.generation, 2u);
  journal().cancel({.operationId = second.operationId});
  rawExecute("UPDATE applications SET previous_generation = 9");
  EXPECT_EQ(begin(smallPlanWithOwnRecord("app-1", "rel-3"), "key-3").generation, 10u);
}

// A release that needs data reuses the active release's datastore if kind and requested size
// match, and is refused otherwise. A release without data gets no datastore at all.
TEST_F(JournalOperationsTest, ANewReleaseSharesTheActiveDatastoreOnlyWhenKindAndSizeAgree) {
  // Builds a plan that differs from its siblings only in release id and storage size, so a
  // conflict between two of them can be put down to the size.
  auto sqlite = [](std::string release, std::uint64_t bytes) {
    auto plan = planWithOwnRecord("app-1", std::move(release));
    plan.data = corvel::test::sqliteData();
    plan.data.requestedStorageBytes = bytes;
    return plan;
  };
  // The smallest size a plan may request, so both this value and its double pass the lower bound
  // and only the mismatch with the active datastore is left to refuse.
  const std::uint64_t size = corvel::RuntimeDataPlanV1::minimumRequestedStorageBytes;
  finishDeploymentRows(begin(sqlite("rel-1", size), "key-1"), State::succeeded);
  const auto activeDatastore = rawString(
      "SELECT datastore_id FROM releases WHERE release_id = "
      "'rel-1'");

  EXPECT_EQ(journalErrorOf([&] { begin(sqlite("rel-2", size * 2), "key-2"); }),
            RuntimeJournalError::planConflict("rel-2"));
  EXPECT_EQ(journalErrorOf([&] { begin(planWithOwnRecord("app-1", "rel-2"), "key-2"); }),
            RuntimeJournalError::planConflict("rel-2"));  // postgres against sqlite
  EXPECT_EQ(count("releases"), 1);                        // nothing of the failed begins survives

  // The release id and key refused twice above are used again here, which works only if the failed
  // begins were rolled back completely.
  const auto shared = begin(sqlite("rel-2", size), "key-2");
  EXPECT_EQ(rawString("SELECT datastore_id FROM releases WHERE release_id = 'rel-2'"),
            activeDatastore);
  // Frees the candidate slot so that rel-3 can begin.
  journal().cancel({.operationId = shared.operationId});
  begin(smallPlanWithOwnRecord("app-1", "rel-3"), "key-3");
  EXPECT_EQ(rawInt("SELECT datastore_id IS NULL FROM releases WHERE release_id = 'rel-3'"), 1);
  // Three releases, one datastore row: rel-2 shares the row made for rel-1, and rel-3 has none.
  EXPECT_EQ(count("datastores"), 1);
}

// Covers four limits: 128 bytes for an event's kind, 16384 for its detail, 256 events for one
// operation and 4096 in the whole table. Oversized input is refused, while too many events push
// out the oldest ones.
TEST_F(JournalOperationsTest, TheAuditTrailIsBounded) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  // Appends one event through the internal function, which needs the database handle that onQueue
  // passes in. An empty operationId records an event that belongs to the application alone.
  auto append = [&](std::optional<std::string> operationId, std::string kind, std::string detail) {
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      appendEventInternal(database, operationId, "app-1", kind, detail, now());
    });
  };
  // Exactly at both size limits, so this must be accepted. The next two calls go one byte over,
  // first in the detail and then in the kind.
  append(begun.operationId, std::string(128, 'k'), std::string(16384, 'd'));
  EXPECT_EQ(journalErrorOf([&] { append(begun.operationId, "k", std::string(16385, 'd')); }),
            RuntimeJournalError::boundExceeded("event"));
  EXPECT_EQ(journalErrorOf([&] { append(begun.operationId, std::string(129, 'k'), "{}"); }),
            RuntimeJournalError::boundExceeded("event"));

  journal().onQueue([&](RuntimeJournalDatabase& database) {
    // The trimming has to work inside an open transaction too, since the loop's appends commit
    // together at the end.
    database.transaction([&] {
      for (int i = 0; i < 300; ++i) {
        appendEventInternal(database, begun.operationId, "app-1", "tick", std::to_string(i), now());
      }
    });
  });
  EXPECT_EQ(count("events", "operation_id IS NOT NULL"), 256);
  // The operation had 2 events, the begin and the 128-byte kind, and 300 ticks make 302. Keeping
  // the newest 256 drops those 2 and ticks 0 to 43, so the lowest tick left is 300 - 256 = 44. The
  // cast makes the minimum numeric; as text, "100" would sort before "44".
  EXPECT_EQ(rawString("SELECT MIN(CAST(detail AS INTEGER)) FROM events WHERE kind = 'tick'"), "44");

  journal().onQueue([&](RuntimeJournalDatabase& database) {
    database.transaction([&] {
      for (int i = 0; i < 4100; ++i) {
        appendEventInternal(database, std::nullopt, "app-1", "loose", "{}", now());
      }
    });
  });
  EXPECT_EQ(count("events"), 4096);
  // 256 operation events plus 4100 loose ones are 4356, which is 260 over the limit. The oldest go
  // first: the 256 operation events and then 4 loose ones. The table-wide limit therefore does not
  // protect an operation's own history.
  EXPECT_EQ(count("events", "operation_id IS NOT NULL"), 0);
}

// The column can hold a negative number while the status reports 0 for it. Clamping matters
// because a plain conversion to an unsigned type would turn -3 into a huge generation.
TEST_F(JournalOperationsTest, StoredNegativeGenerationsReadAsZero) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  rawExecute("UPDATE operations SET generation = -3");
  EXPECT_EQ(status(begun.operationId).generation, 0u);
}

// Covers checks on the arguments themselves, each with input that breaks one rule. The error
// carries a label that tells bad scalar arguments from a bad resource list.
TEST_F(JournalOperationsTest, CheckpointEntryChecksRefuseBeforeTheQueue) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  auto bad = ownedResource(begun, RuntimeOwnedResourceKind::container, "c1", "res-1");
  // Changes only the owner label, so the record still matches the operation in its other fields
  // and is refused for its owner alone.
  bad.ownershipLabels["io.tavrin.owner"] = "someone";
  const auto good = ownedResource(begun, RuntimeOwnedResourceKind::network, "n1", "res-2");

  const struct {
    const char* why;
    std::string operationId;
    std::string checkpoint;
    State state;
    std::vector<RuntimeOwnedResourceRecord> resources;
    std::string label;
  } cases[] = {
      {"empty id", "", "step", State::running, {}, "checkpoint"},
      {"257-byte id", std::string(257, 'o'), "step", State::running, {}, "checkpoint"},
      {"tab in checkpoint", begun.operationId, "a\tb", State::running, {}, "checkpoint"},
      {"129-byte checkpoint",
       begun.operationId,
       std::string(129, 'c'),
       State::running,
       {},
       "checkpoint"},
      {"terminal state", begun.operationId, "step", State::failed, {}, "checkpoint"},
      {"foreign owner",
       begun.operationId,
       "step",
       State::running,
       {good, bad},
       "resource_ownership"},
  };
  // The last case puts a valid resource before the foreign one. The whole list is refused, and the
  // resource count after the loop confirms that the valid one was not stored on its own.
  for (const auto& c : cases) {
    EXPECT_EQ(journalErrorOf([&] {
                journal().checkpoint(c.operationId, c.checkpoint, c.state, c.resources, true);
              }),
              RuntimeJournalError::boundExceeded(c.label))
        << c.why;
  }
  // The longest accepted name, one byte shorter than the refused case.
  EXPECT_EQ(journal()
                .checkpoint(begun.operationId, std::string(128, 'c'), State::running, {}, false)
                .checkpoint.size(),
            128u);
  EXPECT_EQ(count("resources"), 0);
}

// Walks pending, running, blocked and cancel_requested in turn. Two steps back are refused:
// running to pending, and cancel_requested to running. The second matters most, because a late
// checkpoint must not undo a requested cancellation.
TEST_F(JournalOperationsTest, CheckpointsFollowTheTransitionTable) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  running(begun, false);
  EXPECT_EQ(journalErrorOf([&] {
              journal().checkpoint(begun.operationId, "back", State::pending, {}, false);
            }),
            RuntimeJournalError::invalidTransition("running cannot checkpoint to pending"));
  journal().checkpoint(begun.operationId, "wait", State::blocked, {}, false);
  journal().checkpoint(begun.operationId, "stop", State::cancelRequested, {}, false);
  EXPECT_EQ(
      journalErrorOf(
          [&] { journal().checkpoint(begun.operationId, "again", State::running, {}, false); }),
      RuntimeJournalError::invalidTransition("cancel_requested cannot checkpoint to running"));
  // Staying in cancel_requested with a new step name is admitted.
  EXPECT_EQ(
      journal().checkpoint(begun.operationId, "undo", State::cancelRequested, {}, false).checkpoint,
      "undo");
  // Events are read newest first by event_id, so this is the record of the "undo" step. The stored
  // state is the text form cancel_requested.
  EXPECT_EQ(rawString("SELECT detail FROM events WHERE kind = 'checkpoint' "
                      "ORDER BY event_id DESC LIMIT 1"),
            R"({"checkpoint":"undo","state":"cancel_requested"})");
}

// Repeating a checkpoint with the same name, state and resources returns the earlier status and
// adds no event. The side-effect flag can only go from false to true; dropping it would let a
// later cancel end the operation while its containers still exist.
TEST_F(JournalOperationsTest, ARepeatedCheckpointChangesNothingAndTheFlagNeverDrops) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  const auto container = ownedResource(begun, RuntimeOwnedResourceKind::container, "c1", "res-1");
  advance(std::chrono::seconds(1));
  const auto first =
      journal().checkpoint(begun.operationId, "started", State::running, {container}, true);
  const auto checkpoints = events(begun.operationId, "checkpoint");
  advance(std::chrono::seconds(1));

  EXPECT_EQ(journal().checkpoint(begun.operationId, "started", State::running, {container}, true),
            first);
  // The same checkpoint with the flag lowered still counts as a repeat, and the status that comes
  // back keeps the flag set.
  EXPECT_EQ(journal().checkpoint(begun.operationId, "started", State::running, {container}, false),
            first);
  EXPECT_EQ(events(begun.operationId, "checkpoint"), checkpoints);

  // A new step name makes this a real write, which shows that the flag survives an actual update
  // and not only a replay.
  const auto next = journal().checkpoint(begun.operationId, "next", State::running, {}, false);
  EXPECT_TRUE(next.dockerSideEffectsApplied);
  // Recording the container resource also filled in the release's instance columns; c1 is the id
  // given to the container above.
  EXPECT_EQ(rawString("SELECT runtime_instance_id || '/' || provider_instance_id FROM releases"),
            "ri-1/c1");
}

// A stored resource id is fixed to its exact record, a release accepts one runtime instance, and a
// resource must carry the operation's own generation.
TEST_F(JournalOperationsTest, CheckpointResourcesMustMatchExactlyAndBelongToTheOperation) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  const auto container = ownedResource(begun, RuntimeOwnedResourceKind::container, "c1", "res-1");
  journal().checkpoint(begun.operationId, "started", State::running, {container}, true);

  auto relabelled = container;
  relabelled.ownershipLabels["io.tavrin.extra"] = "x";
  auto otherInstance =
      ownedResource(begun, RuntimeOwnedResourceKind::container, "c2", "res-2", "ri-2");
  auto otherGeneration = ownedResource(begun, RuntimeOwnedResourceKind::volume, "v1", "res-3");
  // Field and label change together, so the record agrees with itself and the only thing wrong is
  // that the operation has generation 1, not 5.
  otherGeneration.generation = 5;
  otherGeneration.ownershipLabels["io.tavrin.generation"] = "5";

  const struct {
    const char* why;
    RuntimeOwnedResourceRecord resource;
    RuntimeJournalError expected;
  } cases[] = {
      {"same id, other labels", relabelled, RuntimeJournalError::planConflict("res-1")},
      {"second runtime instance", otherInstance, RuntimeJournalError::planConflict("ri-2")},
      {"other generation", otherGeneration,
       RuntimeJournalError::invalidTransition("resource ownership does not match the operation")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journalErrorOf([&] {
                journal().checkpoint(begun.operationId, "more", State::running, {c.resource}, true);
              }),
              c.expected)
        << c.why;
  }
  // Only the first container is stored and the checkpoint is still "started", so a refused
  // resource also stops the checkpoint it came with.
  EXPECT_EQ(count("resources"), 1);
  EXPECT_EQ(status(begun.operationId).checkpoint, "started");
}

// A cancelled operation refuses even a checkpoint with a new name, and an unknown id is reported
// as not found rather than as a bad transition.
TEST_F(JournalOperationsTest, ATerminalOperationTakesNoFurtherCheckpoint) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  journal().cancel({.operationId = begun.operationId});
  EXPECT_EQ(journalErrorOf([&] {
              journal().checkpoint(begun.operationId, "later", State::running, {}, false);
            }),
            RuntimeJournalError::invalidTransition("operation is terminal"));
  EXPECT_EQ(
      journalErrorOf([&] { journal().checkpoint("missing", "later", State::running, {}, false); }),
      RuntimeJournalError::recordNotFound("missing"));
}

// Evidence fills columns on the release and datastore rows, and each value is fixed once written.
// Repeating the same evidence under the same checkpoint returns the stored status; a different
// value is a plan conflict.
TEST_F(JournalOperationsTest, DeploymentEvidenceIsWrittenOnceAndReplayed) {
  const auto begun = begin(planWithOwnRecord("app-1", "rel-1"), "key-1");
  const auto id = begun.operationId;
  const RuntimeDeploymentCheckpointEvidence built =
      RuntimeCheckpointArtifactBuilt{.reference = "tavrin/app-1:1", .ociDigest = kDigest};
  const auto image = ownedResource(begun, RuntimeOwnedResourceKind::image, "img", "res-img");

  const auto first =
      journal().recordDeploymentCheckpoint(id, "artifact_built", built, {image}, true);
  EXPECT_EQ(first.state, State::running);
  advance(std::chrono::seconds(1));
  // The clock has moved since the first call, so equality shows that the replay left updatedAt
  // alone, and the event count of 1 shows that it logged nothing.
  EXPECT_EQ(journal().recordDeploymentCheckpoint(id, "artifact_built", built, {image}, true),
            first);
  EXPECT_EQ(events(id, "deployment_checkpoint"), 1);

  // Each entry contradicts one value that the calls below store before the loop runs. Three use
  // checkpoint names not seen before, so the conflict must be found by comparing evidence with the
  // rows and not by spotting a reused name.
  const struct {
    const char* why;
    std::string checkpoint;
    RuntimeDeploymentCheckpointEvidence evidence;
    RuntimeJournalError expected;
  } conflicts[] = {
      {"other digest", "artifact_built",
       RuntimeCheckpointArtifactBuilt{.reference = "tavrin/app-1:1", .ociDigest = kOtherDigest},
       RuntimeJournalError::planConflict("rel-1")},
      {"other provider", "datastore_ready_2", RuntimeCheckpointDatastoreReady{.providerId = "pg-2"},
       RuntimeJournalError::planConflict("rel-1")},
      {"other local URL", "candidate_started_2",
       RuntimeCheckpointCandidateStarted{.runtimeInstanceId = "ri-1",
                                         .providerInstanceId = "c1",
                                         .localURL = "http://127.0.0.1:4001"},
       RuntimeJournalError::planConflict("rel-1")},
      {"other finished inspection", "artifact_inspected_2",
       RuntimeCheckpointInspectionCompleted{
           .summary = {.status = corvel::RuntimeInspectionStatusV1::failed,
                       .inspectedArtifactDigest = kDigest,
                       .violationCodes = {"root_user"}}},
       RuntimeJournalError::planConflict("rel-1")},
  };
  journal().recordDeploymentCheckpoint(
      id, "datastore_ready", RuntimeCheckpointDatastoreReady{.providerId = "pg-1"}, {}, true);
  journal().recordDeploymentCheckpoint(
      id, "candidate_started",
      RuntimeCheckpointCandidateStarted{.runtimeInstanceId = "ri-1",
                                        .providerInstanceId = "c1",
                                        .localURL = "http://127.0.0.1:4000"},
      {}, true);
  // A pending summary may be replaced by a finished one, which is then fixed.
  journal().recordDeploymentCheckpoint(
      id, "artifact_inspected",
      RuntimeCheckpointInspectionCompleted{
          .summary = {.status = corvel::RuntimeInspectionStatusV1::passed,
                      .inspectedArtifactDigest = kDigest,
                      .violationCodes = {}}},
      {}, true);
  for (const auto& c : conflicts) {
    EXPECT_EQ(journalErrorOf([&] {
                journal().recordDeploymentCheckpoint(id, c.checkpoint, c.evidence, {}, true);
              }),
              c.expected)
        << c.why;
  }
  // Still the first digest, URL and inspection result, so the conflicting calls overwrote nothing.
  // The status check at the end shows that they did not move the checkpoint either.
  EXPECT_EQ(rawString("SELECT lifecycle || '/' || local_url || '/' || inspection_status || '/' || "
                      "oci_digest FROM releases"),
            "ready/http://127.0.0.1:4000/passed/" + kDigest);
  EXPECT_EQ(rawString("SELECT state || '/' || provider_id FROM datastores"), "ready/pg-1");
  EXPECT_EQ(status(id).checkpoint, "artifact_inspected");
}

TEST_F(JournalOperationsTest, DeploymentEvidenceRespectsCancellationAndTermination) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  const auto id = begun.operationId;
  // The small plan has no data, so there is no datastore row that this evidence could mark as
  // ready.
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDeploymentCheckpoint(
                  id, "datastore_ready", RuntimeCheckpointDatastoreReady{.providerId = "p"}, {},
                  true);
            }),
            RuntimeJournalError::invalidTransition("deployment has no planned datastore"));

  running(begun);
  EXPECT_EQ(journal().cancel({.operationId = id}).state, State::cancelRequested);
  // Work already under way may still report evidence after a cancel request. It is recorded, but
  // the state stays cancel_requested and does not return to running.
  EXPECT_EQ(journal()
                .recordDeploymentCheckpoint(id, "candidate_healthy",
                                            RuntimeCheckpointCandidateHealthy{}, {}, true)
                .state,
            State::cancelRequested);

  const auto other = begin(smallPlanWithOwnRecord("app-2", "rel-2"), "key-2");
  journal().recordDeploymentCheckpoint(other.operationId, "control_plane_recorded",
                                       RuntimeCheckpointControlPlaneRecorded{}, {}, true);
  finishDeploymentRows(status(other.operationId), State::succeeded);
  const auto succeeded = status(other.operationId);
  // A succeeded operation still answers an exact replay with its final status, so a caller that
  // missed the first reply can ask again. Evidence it has not seen before is refused.
  EXPECT_EQ(journal().recordDeploymentCheckpoint(other.operationId, "control_plane_recorded",
                                                 RuntimeCheckpointControlPlaneRecorded{}, {}, true),
            succeeded);
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDeploymentCheckpoint(other.operationId, "candidate_healthy",
                                                   RuntimeCheckpointCandidateHealthy{}, {}, true);
            }),
            RuntimeJournalError::invalidTransition("operation is terminal"));

  const auto failed = begin(smallPlanWithOwnRecord("app-3", "rel-3"), "key-3");
  journal().recordDeploymentCheckpoint(failed.operationId, "control_plane_recorded",
                                       RuntimeCheckpointControlPlaneRecorded{}, {}, true);
  finishDeploymentRows(status(failed.operationId), State::failed);
  // The same exact replay is refused when the operation failed, so the replay allowance depends on
  // success and not merely on being terminal.
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDeploymentCheckpoint(failed.operationId, "control_plane_recorded",
                                                   RuntimeCheckpointControlPlaneRecorded{}, {},
                                                   true);
            }),
            RuntimeJournalError::invalidTransition("operation is terminal"));
}

// Argument limits are reported under the deployment_checkpoint label, while bad source evidence
// has its own label. The remaining checks need the stored operation: its kind must be deployment
// and the resources must name its release.
TEST_F(JournalOperationsTest, DeploymentCheckpointEntryAndKindChecks) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  auto record = [&](std::string id, std::string checkpoint,
                    RuntimeDeploymentCheckpointEvidence evidence) {
    return journalErrorOf(
        [&] { journal().recordDeploymentCheckpoint(id, checkpoint, evidence, {}, true); });
  };
  EXPECT_EQ(record(begun.operationId, std::string(129, 'c'), RuntimeCheckpointCandidateHealthy{}),
            RuntimeJournalError::boundExceeded("deployment_checkpoint"));
  EXPECT_EQ(record("", "x", RuntimeCheckpointCandidateHealthy{}),
            RuntimeJournalError::boundExceeded("deployment_checkpoint"));
  // The digest is well formed, so the archive size of zero is what gets refused.
  EXPECT_EQ(record(begun.operationId, "source_validated",
                   RuntimeCheckpointSourceValidated{.sha256 = kDigest, .archiveBytes = 0}),
            RuntimeJournalError::boundExceeded("source_evidence"));
  rawExecute(
      "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
      "runtime_application_id, request_hash, created_at, updated_at) VALUES ('op-rb', "
      "'key-rb', 'rollback', 'pending', 'x', 'app-1', 'h', 1, 1)");
  EXPECT_EQ(record("op-rb", "x", RuntimeCheckpointCandidateHealthy{}),
            RuntimeJournalError::invalidTransition(
                "deployment evidence requires a deployment operation"));
  auto foreign = ownedResource(begun, RuntimeOwnedResourceKind::container, "c1", "res-1");
  // Release id and label are changed together so that the record stays consistent and fails only
  // against the deployment's own release.
  foreign.releaseId = "rel-9";
  foreign.ownershipLabels["io.tavrin.release-id"] = "rel-9";
  EXPECT_EQ(
      journalErrorOf([&] {
        journal().recordDeploymentCheckpoint(begun.operationId, "x",
                                             RuntimeCheckpointCandidateHealthy{}, {foreign}, true);
      }),
      RuntimeJournalError::invalidTransition("resource ownership does not match the deployment"));
}

// With no side effects there is nothing to undo, so a cancel goes straight to the terminal state,
// retires the release and clears the application's candidate pointer.
TEST_F(JournalOperationsTest, CancelBeforeSideEffectsEndsTheDeploymentAndRetiresItsRelease) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  advance(std::chrono::seconds(3));
  const auto cancelled = journal().cancel({.operationId = begun.operationId});
  EXPECT_EQ(cancelled.state, State::cancelled);
  EXPECT_EQ(cancelled.checkpoint, "cancelled_before_side_effects");
  EXPECT_EQ(cancelled.terminalAt, now());
  EXPECT_TRUE(cancelled.cancellationRequested);
  EXPECT_EQ(rawString("SELECT role || '/' || lifecycle FROM releases"), "retired/retired");
  EXPECT_EQ(rawInt("SELECT candidate_release_id IS NULL FROM applications"), 1);
  EXPECT_EQ(rawString("SELECT detail FROM events WHERE kind = 'cancellation_requested'"),
            R"({"requested":true})");

  // Cancelling what is finished changes nothing.
  advance(std::chrono::seconds(3));
  // Three seconds later a second cancel returns the identical status, including terminalAt, and
  // logs no further request.
  EXPECT_EQ(journal().cancel({.operationId = begun.operationId}), cancelled);
  EXPECT_EQ(events(begun.operationId, "cancellation_requested"), 1);
}

// Once side effects exist, a cancel records only the wish: the operation stays open with its
// checkpoint, and the release remains the candidate until the work has been undone.
TEST_F(JournalOperationsTest, CancelAfterSideEffectsOnlyRequestsIt) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  running(begun);
  const auto requested = journal().cancel({.operationId = begun.operationId});
  EXPECT_EQ(requested.state, State::cancelRequested);
  EXPECT_EQ(requested.checkpoint, "working");
  EXPECT_FALSE(requested.terminalAt);
  EXPECT_TRUE(requested.cancellationRequested);
  EXPECT_EQ(rawString("SELECT role FROM releases"), "candidate");
  EXPECT_EQ(rawString("SELECT candidate_release_id FROM applications"), "rel-1");

  EXPECT_EQ(journal().cancel({.operationId = begun.operationId}).state, State::cancelRequested);
  // A repeated cancel on an open operation logs a second event, unlike a cancel on a finished one,
  // which logs nothing.
  EXPECT_EQ(events(begun.operationId, "cancellation_requested"), 2);
  EXPECT_EQ(journalErrorOf([&] { journal().cancel({.operationId = "nope"}); }),
            RuntimeJournalError::recordNotFound("nope"));
  // An empty id is refused as a bad request field, while the unknown id above reaches the lookup
  // and is reported as not found.
  EXPECT_EQ(corvel::test::failingField([&] { journal().cancel({.operationId = ""}); }),
            "cancel_operation.operation_id");
}

// Ending a backup operation early must also settle the backup row it planned, otherwise that row
// would stay planned with no operation left to carry it out.
TEST_F(JournalOperationsTest, ACancelledBackupBeforeSideEffectsLeavesNoPlannedBackup) {
  auto plan = planWithOwnRecord("app-1", "rel-1");
  plan.data = corvel::test::sqliteData();
  finishDeploymentRows(begin(plan, "key-1"), State::succeeded);
  // Plants a blocked backup operation and its backup row. The row takes its datastore_id from the
  // datastores table, which holds one row here, so exactly one backup is inserted.
  rawExecute(
      "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
      "runtime_application_id, request_hash, created_at, updated_at) VALUES ('op-bk', 'key-bk', "
      "'create_backup', 'blocked', 'datastore_integration_pending', 'app-1', 'h', 1, 1);"
      "INSERT INTO backups (backup_id, datastore_id, runtime_application_id, state, "
      "created_operation_id, created_at) SELECT 'backup-1', datastore_id, 'app-1', 'planned', "
      "'op-bk', 1 FROM datastores");
  EXPECT_EQ(journal().cancel({.operationId = "op-bk"}).state, State::cancelled);
  EXPECT_EQ(rawString("SELECT state FROM backups"), "failed");
  // The deployed release is untouched, so retiring a release on cancel is limited to the operation
  // that was deploying it.
  EXPECT_EQ(rawString("SELECT role FROM releases"), "active");
}

// The keys probe where a family ends: "deploy" itself and "deploy-2" belong to it, while
// "deploy:3" and "deployx" share the prefix but do not.
TEST_F(JournalOperationsTest, ListingByFamilyPutsOpenOperationsFirst) {
  // Distinct applications, so every begin is allowed.
  const auto oldPending = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "deploy");
  advance(std::chrono::seconds(1));
  const auto newerDone = begin(smallPlanWithOwnRecord("app-2", "rel-2"), "deploy-2");
  journal().cancel({.operationId = newerDone.operationId});
  advance(std::chrono::seconds(1));
  begin(smallPlanWithOwnRecord("app-3", "rel-3"), "deploy:3");
  begin(smallPlanWithOwnRecord("app-4", "rel-4"), "deployx");
  advance(std::chrono::seconds(1));
  const auto newest = begin(smallPlanWithOwnRecord("app-5", "rel-5"), "other");

  auto ids = [](const corvel::RuntimeOperationListV1& list) {
    std::vector<std::string> out;
    for (const auto& operation : list.operations) out.push_back(operation.idempotencyKey);
    return out;
  };
  const auto family = journal().listOperations({.limit = 10, .idempotencyFamily = "deploy"});
  // deploy-2 was begun a second later but is cancelled, so the older operation that is still open
  // comes first.
  EXPECT_EQ(ids(family), (std::vector<std::string>{"deploy", "deploy-2"}));
  EXPECT_EQ(family.matchedFamily, "deploy");
  EXPECT_EQ(family.operations.front(), status(oldPending.operationId));

  const auto all = journal().listOperations({.limit = 2});
  ASSERT_EQ(all.operations.size(), 2u);
  EXPECT_EQ(all.operations.front(), newest);
  // Four operations are open, and the newest leads. deploy:3 and deployx were begun at the same
  // clock time, so their order is left open; the test only requires that the oldest open one is
  // not second.
  EXPECT_NE(all.operations[1].idempotencyKey, "deploy");
  EXPECT_FALSE(all.matchedFamily);
  EXPECT_EQ(corvel::test::failingField([&] { journal().listOperations({.limit = 201}); }),
            "operation_list.limit");
}

// Reopening stands in for a restart. Only the running operation is marked interrupted; the blocked
// one keeps its state, and the cancelled one is not offered for reconciliation.
TEST_F(JournalOperationsTest, AfterARestartRunningBecomesInterruptedAndEverythingOpenIsListed) {
  const auto runningOne = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  const auto resource =
      ownedResource(runningOne, RuntimeOwnedResourceKind::container, "c1", "res-1");
  journal().checkpoint(runningOne.operationId, "started", State::running, {resource}, true);
  advance(std::chrono::seconds(1));
  const auto blockedOne = begin(smallPlanWithOwnRecord("app-2", "rel-2"), "key-2");
  journal().checkpoint(blockedOne.operationId, "waiting", State::blocked, {}, false);
  const auto done = begin(smallPlanWithOwnRecord("app-3", "rel-3"), "key-3");
  journal().cancel({.operationId = done.operationId});

  // Separates the restart from the last checkpoint, so that updatedAt can be recognised as the
  // time of the reopen.
  advance(std::chrono::seconds(10));
  reopen();
  const auto interrupted = status(runningOne.operationId);
  EXPECT_EQ(interrupted.state, State::interrupted);
  EXPECT_EQ(interrupted.updatedAt, now());
  EXPECT_EQ(events(runningOne.operationId, "agent_restarted"), 1);
  EXPECT_EQ(status(blockedOne.operationId).state, State::blocked);

  const auto records = journal().operationsRequiringReconciliation();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].operation, interrupted);
  EXPECT_EQ(records[0].candidateReleaseId, "rel-1");
  EXPECT_EQ(records[0].candidateGeneration, 1u);
  // The resource comes back equal to the one recorded before the reopen, labels included, so
  // whoever reconciles can identify what was left behind from the journal alone.
  EXPECT_EQ(records[0].resources, std::vector<RuntimeOwnedResourceRecord>{resource});
  EXPECT_EQ(records[1].operation.operationId, blockedOne.operationId);

  // A second restart finds nothing running and writes nothing.
  reopen();
  EXPECT_EQ(events(runningOne.operationId, "agent_restarted"), 1);
  // An interrupted deployment may run again.
  EXPECT_EQ(running(interrupted).state, State::running);
}

// Gathers operation, application and release into one record, and refuses when the operation names
// a release of a different application.
TEST_F(JournalOperationsTest, DeploymentExecutionRecordChecksItsOperation) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  const auto record = journal().deploymentExecutionRecord(begun.operationId);
  EXPECT_EQ(record.operation, begun);
  EXPECT_EQ(record.application.candidateReleaseId, "rel-1");
  EXPECT_EQ(record.release.role, RuntimeReleaseRole::candidate);
  // The stored plan is compared with one built afresh from the same arguments, so writing and
  // reading a plan must lose nothing.
  EXPECT_EQ(record.release.plan, smallPlanWithOwnRecord("app-1", "rel-1"));

  EXPECT_EQ(journalErrorOf([&] { journal().deploymentExecutionRecord(std::string(257, 'x')); }),
            RuntimeJournalError::boundExceeded("operation_id"));
  EXPECT_EQ(journalErrorOf([&] { journal().deploymentExecutionRecord("nope"); }),
            RuntimeJournalError::recordNotFound("nope"));

  // An operation whose release belongs to another application.
  begin(smallPlanWithOwnRecord("app-2", "rel-2"), "key-2");
  // Only the operation row is altered. It still belongs to app-1 while rel-2 belongs to app-2, a
  // combination the begins above do not create.
  rawExecute("UPDATE operations SET release_id = 'rel-2' WHERE operation_id = '" +
             begun.operationId + "'");
  EXPECT_EQ(journalErrorOf([&] { journal().deploymentExecutionRecord(begun.operationId); }),
            RuntimeJournalError::corruptDatabase(
                "operation release identity does not match its application"));
  // The internal function returns the mismatched record without complaint. The identity check
  // belongs to the public call, so code that uses the internal one directly has to compare the
  // release with the application itself.
  journal().onQueue([&](RuntimeJournalDatabase& database) {
    EXPECT_EQ(deploymentExecutionRecordInternal(database, begun.operationId).release.releaseId,
              "rel-2");
  });
}

}  // namespace
}  // namespace tavrin
