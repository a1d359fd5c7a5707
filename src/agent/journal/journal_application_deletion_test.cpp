/*
 * Checks how the runtime journal retires an application so that what it runs can be removed, along
 * two paths. The direct path asks by application and provider, answers with evidence, a request to
 * detach databases or an error, and is closed by a separate finish call. The fence path ties the
 * retirement to an open detach operation, after which a readiness query tells whether other work
 * still stands in the way. Tests reach drifted states with raw SQL, and step the clock before
 * repeating a call so that an unchanged timestamp shows nothing was written.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/journal/database_journal_test_support.h"
#include "agent/journal/journal_open.h"
#include "agent/records/application_deletion_records.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseOperationKindV2;
using corvel::RuntimeOperationStateV1;
using test::journalErrorOf;

RuntimeJournalError refused(std::string reason) {
  return RuntimeJournalError::invalidTransition(std::move(reason));
}
RuntimeJournalError corrupt(std::string reason) {
  return RuntimeJournalError::corruptDatabase(std::move(reason));
}

// Helpers that arrange app-1 and ask for its deletion. Identifiers and idempotency keys are
// derived from the short names passed in, so "rel-1" gives the key "key-rel-1" and two releases
// never share an operation.
class ApplicationDeletionTest : public test::RuntimeDatabaseJournalFixture {
 protected:
  /// Deploys `releaseId` of app-1 through the journal and ends it in `state`; the release then
  /// names `provider`.
  void deploy(const std::string& releaseId, const std::string& provider,
              RuntimeOperationStateV1 state = RuntimeOperationStateV1::succeeded) {
    const auto operation = begin(test::smallPlanFor("app-1", releaseId), "key-" + releaseId);
    finishDeploymentRows(operation, state);
    // Set directly on the release row, because this column is what the deletion calls are matched
    // against. After deploy("rel-1", "pi-1"), "pi-1" is a provider the application is known by.
    rawExecute("UPDATE releases SET provider_instance_id = '" + provider +
               "' WHERE release_id = '" + releaseId + "'");
    // Gives the rows of the next deployment a later time than these.
    advance(std::chrono::seconds(1));
  }

  /// A database-aware deployment of app-1 without attachments, run through every journal step
  /// to its end, so that its release carries a succeeded activation.
  RuntimeDatabasePlanActivationContextV2 activateDatabasePlan(
      const std::string& releaseId,
      const std::vector<corvel::RuntimeDatabaseAttachmentV2>& attachments = {}) {
    // For "rel-2" the provider becomes "pi-rel-2", which is the name a later beginDirect has to
    // pass. The image is a full-length digest: "sha256:" and 64 hexadecimal digits.
    const auto routed = test::routeDatabasePlanActivation(
        journal(),
        test::databasePlanRequest(test::smallPlanFor("app-1", releaseId), "key-" + releaseId,
                                  attachments),
        {.image = "sha256:" + std::string(64, 'c'),
         .prepared = test::preparedPostgresAttachments(attachments),  // managed PostgreSQL only
         .providerInstanceId = "pi-" + releaseId,
         .routeBindingId = "route-" + releaseId});
    // Routing alone leaves the operation open; finishing it is what makes the activation count as
    // succeeded. The context handed back comes from the routing step, so tests can compare it with
    // what the deletion evidence reports later.
    test::finishRoutedDatabasePlanActivation(journal(), routed.operationId);
    advance(std::chrono::seconds(1));
    return routed.context;
  }

  // Has three outcomes: ready with evidence, requiresDatabaseDetach as an ordinary return value,
  // or a RuntimeJournalError for evidence that does not fit. The provider comes first here, the
  // application second, the reverse of the request's order.
  RuntimeDirectApplicationDeletionPreparationV2 beginDirect(const std::string& provider,
                                                            const std::string& app = "app-1") {
    return journal().beginDirectApplicationDeletionV2({app, provider});
  }

  // The placeholder keeps a missing row from being mistaken for a state.
  std::string applicationState(const std::string& app = "app-1") {
    return rawString("SELECT state FROM applications WHERE runtime_application_id = '" + app + "'")
        .value_or("<none>");
  }

  /// A managed SQLite database with one attachment of app-1 in the given states.
  corvel::RuntimeDatabaseAttachmentV2 attach(const std::string& databaseId,
                                             const std::string& attachmentId,
                                             std::string_view desired = "attached",
                                             std::string_view observed = "ready") {
    const auto resourceSpec = test::managedSQLiteResource(databaseId);
    // Lets a test hang several attachments on one database without inserting the resource twice.
    if (count("database_resources_v2", "database_id = '" + databaseId + "'") == 0) {
      addDatabase(resourceSpec);
    }
    const auto attachment = test::attachmentFor(resourceSpec, attachmentId, "app-1");
    // The row is written on the journal's own queue and inside a transaction, bypassing the attach
    // workflow, so any pair of desired and observed states can be set up, even mid-detach.
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      database.transaction(
          [&] { test::insertTestAttachmentRow(database, attachment, desired, observed, now()); });
    });
    // Returns the row as read back, since the fence compares its argument with what is stored.
    return storedAttachment(databaseId, attachmentId);
  }

  // Inserts the operation row in the given state without running anything; the default "running"
  // counts as open.
  void addOperation(const std::string& operationId, RuntimeDatabaseOperationKindV2 kind,
                    const std::string& databaseId, const std::string& attachmentId,
                    const std::string& state = "running") {
    addDatabaseOperation({.operationId = operationId,
                          .idempotencyKey = "key-" + operationId,
                          .kind = kind,
                          .databaseId = databaseId,
                          .attachmentId = attachmentId,
                          .state = state});
  }

  // Reads the database afresh but passes the attachment as given, so a test can hand in an altered
  // attachment and know that it alone caused the refusal.
  RuntimeDatabaseApplicationDeletionFenceEvidenceV2 fence(
      const corvel::RuntimeDatabaseAttachmentV2& attachment, const std::string& operationId) {
    return journal().beginApplicationDeletionFenceV2(storedStatus(attachment.databaseId).database,
                                                     attachment, operationId);
  }
};

TEST_F(ApplicationDeletionTest, DirectDeletionRecordsIntentRetiresAndRepeatsWithoutWriting) {
  deploy("rel-1", "pi-1");
  deploy("rel-2", "pi-2");  // rel-1 becomes previous

  const auto first = beginDirect("pi-2");
  ASSERT_TRUE(first.isReady());
  // Providers of both releases appear, in ascending order, although only pi-2 is active. There is
  // no plan context because neither deployment was a database plan.
  const RuntimeDatabaseApplicationDeletionFenceEvidenceV2 expected{
      "app-1", {"pi-1", "pi-2"}, std::nullopt};
  EXPECT_EQ(*first.evidence(), expected);
  EXPECT_EQ(applicationState(), "retired");
  EXPECT_EQ(count("application_deletion_intents_v2",
                  "runtime_application_id = 'app-1' AND state = 'pending' AND "
                  "expected_provider_instance_id = 'pi-2' AND completed_at IS NULL"),
            1);

  // The retired application is listed for recovery until the deletion finishes.
  const auto candidates = journal().directApplicationDeletionRecoveryCandidatesV2();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0], (RuntimeDatabaseApplicationDeletionRecoveryCandidateV2{
                               "app-1", {"pi-1", "pi-2"}, std::nullopt}));

  // Without this step a rewritten updated_at could equal the old one and the repeat would look
  // free of writes.
  advance(std::chrono::seconds(5));
  const auto updatedAt = rawString("SELECT updated_at FROM application_deletion_intents_v2");
  EXPECT_EQ(beginDirect("pi-2"), first);
  EXPECT_EQ(rawString("SELECT updated_at FROM application_deletion_intents_v2"), updatedAt);

  journal().finishDirectApplicationDeletionV2("app-1");
  const auto completedAt = rawString("SELECT completed_at FROM application_deletion_intents_v2");
  ASSERT_TRUE(completedAt.has_value());
  advance(std::chrono::seconds(5));
  // A second finish is accepted and keeps the first completion time, so a caller that lost the
  // answer may simply repeat it.
  journal().finishDirectApplicationDeletionV2("app-1");
  EXPECT_EQ(rawString("SELECT completed_at FROM application_deletion_intents_v2"), completedAt);
  EXPECT_EQ(count("application_deletion_intents_v2", "state = 'execution_deleted'"), 1);
  EXPECT_TRUE(journal().directApplicationDeletionRecoveryCandidatesV2().empty());

  // A finished deletion still answers the same evidence.
  EXPECT_EQ(beginDirect("pi-2"), first);
}

// Each case puts one kind of binding on the application. The answer must be a detach request
// rather than an error, with no intent written and the application still managed.
TEST_F(ApplicationDeletionTest, DataBindingsRequireDetachAndWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"wanted attachment", [&] { attach("db-1", "att-1"); }},
      {"open operation on a detached attachment",
       [&] {
         // Both sides say detached, so the attachment itself no longer holds the application. Only
         // the operation does, and "interrupted" counts as open.
         attach("db-1", "att-1", "detached", "detached");
         addOperation("op-1", RuntimeDatabaseOperationKindV2::createBackup, "db-1", "att-1",
                      "interrupted");
       }},
      {"datastore",
       [&] {
         // A datastore row is enough by itself, with no attachment or database resource beside it.
         rawExecute(
             "INSERT INTO datastores (datastore_id, runtime_application_id, release_id, kind, "
             "requested_storage_bytes, state, created_at, updated_at) VALUES ('ds-1', 'app-1', "
             "'rel-1', 'sqlite', 1024, 'ready', 0, 0)");
       }},
  };
  // One deployment serves all cases, which works because a detach request leaves the application
  // managed.
  deploy("rel-1", "pi-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(beginDirect("pi-1"),
              RuntimeDirectApplicationDeletionPreparationV2::requiresDatabaseDetach());
    EXPECT_EQ(count("application_deletion_intents_v2"), 0);
    EXPECT_EQ(applicationState(), "managed");
    // Leftovers would answer for the next case, and two cases reuse db-1 and att-1. Rows that
    // refer to others are deleted before the database resource.
    rawExecute(
        "DELETE FROM database_operations_v2; DELETE FROM database_environment_bindings_v2; "
        "DELETE FROM database_attachments_v2; DELETE FROM datastores; "
        "DELETE FROM database_resources_v2");
  }
  // With every binding gone the same request proceeds.
  EXPECT_TRUE(beginDirect("pi-1").isReady());
}

TEST_F(ApplicationDeletionTest, DirectDeletionRefusesDriftedEvidence) {
  deploy("rel-1", "pi-1");
  deploy("rel-2", "pi-2", RuntimeOperationStateV1::failed);  // rel-1 stays active

  // No release names pi-9, so the journal cannot account for it and reports corruption. The next
  // check passes a provider it does know, from the failed rel-2, and gets a plain refusal because
  // rel-1 is the active release.
  EXPECT_EQ(journalErrorOf([&] { beginDirect("pi-9"); }),
            corrupt("application deletion providers are incomplete or ambiguous"));
  EXPECT_EQ(journalErrorOf([&] { beginDirect("pi-2"); }),
            refused("application deletion provider is not the active V2 provider"));
  // An application without a row is refused in the same way as one that is not managed.
  EXPECT_EQ(journalErrorOf([&] { beginDirect("pi-1", "app-9"); }),
            refused("application deletion requires a managed exact application"));
  EXPECT_EQ(count("application_deletion_intents_v2"), 0);
  EXPECT_EQ(applicationState(), "managed");

  // An intent beside a managed application is a fence that no longer holds.
  rawExecute(
      "INSERT INTO application_deletion_intents_v2 (runtime_application_id, "
      "expected_provider_instance_id, state, created_at, updated_at) VALUES ('app-1', 'pi-1', "
      "'pending', 0, 0)");
  // The intent is pending and names the right provider, yet it is refused: intent and retirement
  // are written together, so one without the other is drift.
  EXPECT_EQ(journalErrorOf([&] { beginDirect("pi-1"); }),
            refused("application deletion intent drifted"));
  // Nor is a pending intent of a managed application a deletion to recover.
  EXPECT_TRUE(journal().directApplicationDeletionRecoveryCandidatesV2().empty());

  // Once an intent is recorded, bindings that reappear are corruption, not a detach request.
  rawExecute("UPDATE applications SET state = 'retired'");
  // An attached and ready attachment, the same binding that earlier led to a detach request. With
  // the application retired and its intent present, it now means the fence was broken.
  attach("db-1", "att-1");
  EXPECT_EQ(journalErrorOf([&] { beginDirect("pi-1"); }),
            corrupt("direct application deletion gained a data binding"));
}

// With no active release, the provider of the failed release is accepted. The same kind of
// provider is refused when another release is active, as pi-2 is in
// DirectDeletionRefusesDriftedEvidence.
TEST_F(ApplicationDeletionTest, ApplicationWhoseOnlyDeploymentFailedIsDeletedWithoutContext) {
  deploy("rel-1", "pi-1", RuntimeOperationStateV1::failed);
  const auto preparation = beginDirect("pi-1");
  EXPECT_EQ(preparation, RuntimeDirectApplicationDeletionPreparationV2::ready(
                             {"app-1", {"pi-1"}, std::nullopt}));
  EXPECT_EQ(applicationState(), "retired");
}

TEST_F(ApplicationDeletionTest, ApplicationWithoutActiveReleaseMustHoldNoExecutableRelease) {
  deploy("rel-1", "pi-1", RuntimeOperationStateV1::failed);
  // Begun but not finished, so the application row points at rel-2 as its candidate while rel-1
  // has already failed.
  begin(test::smallPlanFor("app-1", "rel-2"), "key-rel-2");  // an unfinished candidate
  EXPECT_EQ(journalErrorOf([&] { beginDirect("pi-1"); }),
            refused("failed application deletion found another release"));

  // No candidate pointer, but the release still has an executable role.
  rawExecute("UPDATE applications SET candidate_release_id = NULL, candidate_generation = NULL");
  // Only the application's pointer was cleared, so this refusal comes from the release row. The
  // different message also shows that the pointer is checked first.
  EXPECT_EQ(journalErrorOf([&] { beginDirect("pi-1"); }),
            refused("failed application deletion found an executable release"));
  EXPECT_EQ(applicationState(), "managed");
}

TEST_F(ApplicationDeletionTest, ProviderNamedByTwoReleasesIsListedOnceButAmbiguousToTheFence) {
  deploy("rel-1", "pi-1");
  deploy("rel-2", "pi-1");
  // Detach is wanted but not yet observed, the state in which a detach operation is under way.
  attach("db-1", "att-1", "detached", "ready");
  const auto attachment = storedAttachment("db-1", "att-1");
  addOperation("op-1", RuntimeDatabaseOperationKindV2::detachDatabase, "db-1", "att-1");

  // The fence is given no provider, so it has to find one from the releases. Two releases naming
  // pi-1 leave it unable to tell them apart, and it stops before retiring anything.
  EXPECT_EQ(journalErrorOf([&] { fence(attachment, "op-1"); }),
            corrupt("application deletion providers are ambiguous"));
  EXPECT_EQ(applicationState(), "managed");

  // Completes the detach by hand; otherwise the open operation and the attachment still observed
  // as ready would turn the direct request into a detach request.
  rawExecute(
      "DELETE FROM database_operations_v2; UPDATE database_attachments_v2 SET "
      "observed_state = 'detached'");
  const auto preparation = beginDirect("pi-1");
  ASSERT_TRUE(preparation.isReady());
  // Two releases name pi-1, but the evidence holds it once.
  EXPECT_EQ(preparation.evidence()->providerInstanceIds, std::vector<std::string>{"pi-1"});
}

TEST_F(ApplicationDeletionTest, FinishRequiresARetiredApplicationWithAnIntent) {
  deploy("rel-1", "pi-1");
  // The application is still managed, so the state check fails before the intent is looked for.
  EXPECT_EQ(journalErrorOf([&] { journal().finishDirectApplicationDeletionV2("app-1"); }),
            refused("application deletion completion lost retirement"));
  // Retired by hand, skipping the begin call, so that no intent exists.
  rawExecute("UPDATE applications SET state = 'retired'");
  EXPECT_EQ(journalErrorOf([&] { journal().finishDirectApplicationDeletionV2("app-1"); }),
            RuntimeJournalError::recordNotFound("app-1"));
  // An empty identifier is rejected by the bounds check instead of being reported as an unknown
  // record.
  EXPECT_EQ(journalErrorOf([&] { journal().finishDirectApplicationDeletionV2(""); }),
            RuntimeJournalError::boundExceeded("direct_application_deletion_completion"));
}

// The fence accepts one operation: a detach of this attachment that is still open. op-attach has
// the wrong kind, op-done has already ended, and op-1 qualifies even though it is "blocked".
TEST_F(ApplicationDeletionTest, FenceRetiresOnceAndRefusesAnyOtherOperation) {
  deploy("rel-1", "pi-1");
  const auto attachment = attach("db-1", "att-1");
  addOperation("op-attach", RuntimeDatabaseOperationKindV2::attachDatabase, "db-1", "att-1");
  addOperation("op-done", RuntimeDatabaseOperationKindV2::detachDatabase, "db-1", "att-1",
               "succeeded");
  addOperation("op-1", RuntimeDatabaseOperationKindV2::detachDatabase, "db-1", "att-1", "blocked");

  const auto drifted = refused("application deletion fence evidence drifted");
  EXPECT_EQ(journalErrorOf([&] { fence(attachment, "op-attach"); }), drifted);
  EXPECT_EQ(journalErrorOf([&] { fence(attachment, "op-done"); }), drifted);
  auto changed = attachment;
  // Makes the copy differ from the stored row, as if the attachment had changed after the caller
  // read it.
  changed.revision = 2;
  EXPECT_EQ(journalErrorOf([&] { fence(changed, "op-1"); }), drifted);
  EXPECT_EQ(applicationState(), "managed");

  const RuntimeDatabaseApplicationDeletionFenceEvidenceV2 expected{"app-1", {"pi-1"}, std::nullopt};
  // The attachment was inserted as attached and ready, so the fence relies on the detach operation
  // and does not wait for the attachment's states to follow.
  EXPECT_EQ(fence(attachment, "op-1"), expected);
  EXPECT_EQ(applicationState(), "retired");
  const auto retiredAt = rawString("SELECT updated_at FROM applications");
  advance(std::chrono::seconds(5));
  // The retry finds the application already retired, answers the same evidence and leaves
  // updated_at alone.
  EXPECT_EQ(fence(attachment, "op-1"), expected);
  EXPECT_EQ(rawString("SELECT updated_at FROM applications"), retiredAt);

  // The retired application with its open detach is what recovery resumes.
  const auto candidates = journal().applicationDeletionRecoveryCandidatesV2();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0], (RuntimeDatabaseApplicationDeletionRecoveryCandidateV2{
                               "app-1", {"pi-1"}, std::nullopt}));
}

// No operation row exists for op-1, so a check that reached the tables would report drift. The
// bound error shows that the arguments were turned down earlier.
TEST_F(ApplicationDeletionTest, FenceChecksItsArgumentsBeforeTheQueue) {
  deploy("rel-1", "pi-1");
  const auto attachment = attach("db-1", "att-1");
  const auto database = storedStatus("db-1").database;
  auto elsewhere = attachment;
  // The attachment now names another database than the one passed beside it. The fence helper
  // cannot produce this pair, since it looks the database up by the attachment's own identifier.
  elsewhere.databaseId = "db-2";
  const auto bound = RuntimeJournalError::boundExceeded("database_application_deletion_fence");
  EXPECT_EQ(journalErrorOf(
                [&] { journal().beginApplicationDeletionFenceV2(database, elsewhere, "op-1"); }),
            bound);
  // A line break inside an identifier is refused like an overlong one.
  EXPECT_EQ(journalErrorOf(
                [&] { journal().beginApplicationDeletionFenceV2(database, attachment, "op\n1"); }),
            bound);
  EXPECT_EQ(journalErrorOf([&] {
              journal().applicationDeletionExecutionRemovalReadyV2("app-1", std::string(257, 'o'));
            }),
            RuntimeJournalError::boundExceeded("database_application_deletion_completion"));
}

// Readiness is a yes or no only while the application is retired and the asking detach is open.
// Before the fence, and after that operation has ended, the question itself is an error.
TEST_F(ApplicationDeletionTest, ExecutionRemovalWaitsForEveryAttachmentAndOtherOperation) {
  deploy("rel-1", "pi-1");
  const auto first = attach("db-1", "att-1", "detached", "ready");
  attach("db-2", "att-2");
  addOperation("op-1", RuntimeDatabaseOperationKindV2::detachDatabase, "db-1", "att-1");
  const auto ready = [&] {
    return journal().applicationDeletionExecutionRemovalReadyV2("app-1", "op-1");
  };

  // The application is still managed here, so there is no retirement whose completion could be
  // judged.
  EXPECT_EQ(journalErrorOf(ready), refused("application deletion completion evidence drifted"));
  fence(first, "op-1");

  EXPECT_FALSE(ready());  // att-2 is still wanted
  // Only the desired state changes; both attachments are still observed as ready. That suffices
  // for this query, whereas the direct path also wants the detach observed.
  rawExecute("UPDATE database_attachments_v2 SET desired_state = 'detached'");
  // A requested cancellation has not ended the operation, so it still blocks. It does so from
  // db-2, because the check covers the application's attachments and not just the one being
  // detached.
  addOperation("op-2", RuntimeDatabaseOperationKindV2::rotateCredential, "db-2", "att-2",
               "cancel_requested");
  EXPECT_FALSE(ready());  // another operation on its attachments is open
  rawExecute("UPDATE database_operations_v2 SET state = 'cancelled' WHERE operation_id = 'op-2'");
  EXPECT_TRUE(ready());  // the asking operation itself never counts

  // Ends the asking operation itself, after which it can no longer vouch for the removal.
  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded' WHERE operation_id = 'op-1'");
  EXPECT_EQ(journalErrorOf(ready), refused("application deletion completion evidence drifted"));
}

TEST_F(ApplicationDeletionTest, EvidenceCarriesTheActiveDatabasePlanActivation) {
  // Named after the pattern activateDatabasePlan uses, so the providers sort as "pi-rel-1",
  // "pi-rel-2".
  deploy("rel-1", "pi-rel-1");
  const auto context = activateDatabasePlan("rel-2");  // its candidate runs as "pi-rel-2"

  const RuntimeDatabaseApplicationDeletionFenceEvidenceV2 expected{
      "app-1", {"pi-rel-1", "pi-rel-2"}, context};
  EXPECT_EQ(beginDirect("pi-rel-2"),
            RuntimeDirectApplicationDeletionPreparationV2::ready(expected));
  // Recovery has to rebuild the same context from the stored rows, since the caller that received
  // the evidence may be gone.
  const auto candidates = journal().directApplicationDeletionRecoveryCandidatesV2();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].activeDatabasePlanContext, context);
  EXPECT_NO_THROW(candidates[0].validate());
}

// Unlike attachments left behind by earlier work, those of the active plan are tied to its
// recorded activation. Both the desired and the observed state must say detached before deletion
// starts, and both must stay so afterwards.
TEST_F(ApplicationDeletionTest, AttachmentsOfTheActivePlanMustBeDetachedOnBothSides) {
  const auto resourceSpec = test::managedPostgresResource("db-1");
  addDatabase(resourceSpec);
  deploy("rel-1", "pi-rel-1");
  const auto attachment = test::attachmentFor(resourceSpec, "att-1", "app-1");
  // Inserted by hand because attach() creates managed SQLite resources, while the plan activation
  // here is prepared for managed PostgreSQL. The row has to exist before the plan that names it is
  // activated.
  journal().onQueue([&](RuntimeJournalDatabase& database) {
    database.transaction([&] {
      test::insertTestAttachmentRow(database, attachment, "attached", "provisioning", now());
    });
  });
  const auto context = activateDatabasePlan("rel-2", {attachment});

  // Detach wanted but not yet observed: the plan's attachment still holds the application.
  rawExecute("UPDATE database_attachments_v2 SET desired_state = 'detached'");
  EXPECT_EQ(beginDirect("pi-rel-2"),
            RuntimeDirectApplicationDeletionPreparationV2::requiresDatabaseDetach());
  EXPECT_EQ(applicationState(), "managed");

  rawExecute("UPDATE database_attachments_v2 SET observed_state = 'detached'");
  const auto ready = beginDirect("pi-rel-2");
  ASSERT_TRUE(ready.isReady());
  EXPECT_EQ(ready.evidence()->activeDatabasePlanContext, context);

  // With the intent recorded, an attachment that is no longer detached is corruption.
  rawExecute("UPDATE database_attachments_v2 SET observed_state = 'ready'");
  EXPECT_EQ(journalErrorOf([&] { beginDirect("pi-rel-2"); }),
            corrupt("direct application deletion lost its detached database evidence"));
  // The listing fails as a whole instead of leaving the damaged application out, so recovery
  // cannot overlook it.
  EXPECT_EQ(journalErrorOf([&] { journal().directApplicationDeletionRecoveryCandidatesV2(); }),
            corrupt("direct application deletion recovery gained database bindings"));
}

TEST(ApplicationDeletionRecoveryCandidateTest, ValidateRefusesDriftedIdentities) {
  const RuntimeDatabaseApplicationDeletionRecoveryCandidateV2 valid{
      "app-1", {"pi-1", "pi-2"}, std::nullopt};
  EXPECT_NO_THROW(valid.validate());
  // An empty provider list is valid; the rules apply to the entries that are present.
  EXPECT_NO_THROW(
      (RuntimeDatabaseApplicationDeletionRecoveryCandidateV2{"app-1", {}, {}}.validate()));

  struct Case {
    const char* name;
    RuntimeDatabaseApplicationDeletionRecoveryCandidateV2 candidate;
  };
  // Each case breaks one rule: identifiers are non-empty, bounded in length and free of control
  // characters, and providers ascend strictly. Strictness is what rejects "pi-1" followed by
  // "pi-1".
  const std::vector<Case> cases = {
      {"empty application", {"", {"pi-1"}, std::nullopt}},
      {"long application", {std::string(257, 'a'), {"pi-1"}, std::nullopt}},
      {"descending providers", {"app-1", {"pi-2", "pi-1"}, std::nullopt}},
      {"repeated provider", {"app-1", {"pi-1", "pi-1"}, std::nullopt}},
      {"control character", {"app-1", {"pi\t1"}, std::nullopt}},
      {"empty provider", {"app-1", {""}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by hand because both the error value and its exact message are compared. ADD_FAILURE
    // reports a candidate that was wrongly accepted and lets the remaining cases run.
    try {
      c.candidate.validate();
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeDatabaseApplicationDeletionFencerV2Error& error) {
      EXPECT_EQ(error, RuntimeDatabaseApplicationDeletionFencerV2Error::executionIdentityDrift());
      EXPECT_EQ(std::string(error.what()),
                "Tavrin stopped deletion because the app\u2019s exact runtime identity changed. "
                "Refresh Apps and retry.");
    }
  }
}

}  // namespace
}  // namespace tavrin
