/*
 * Tests the step that turns a routed candidate into the application's running release, together
 * with its effects on attachments, waiting operations and queued reports. Each test builds the
 * release history it needs, stages attachments and blocked operations as rows, and brings a new
 * activation up to its route. It then calls the observed step and reads the tables directly. The
 * failure cases check that a refused call leaves those tables as they were and, where the cause
 * can be removed, that the same operation can still succeed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_journal_test_support.h"
#include "agent/journal/journal_open.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseOperationKindV2;
using corvel::RuntimeOperationStateV1;

// A well-formed SHA-256 image digest: the prefix followed by 64 hexadecimal digits.
const std::string kImage = "sha256:" + std::string(64, 'c');

/// Runs a database-aware deployment of app-1 without attachments through the journal's steps up
/// to its route, where the observed activation takes over.
class ObservedActivationTest : public test::RuntimeDatabaseJournalFixture {
 protected:
  // Leaves a finished deployment behind, so successive calls build up history: the newest release
  // is active and the one before it previous. The clock step gives each deployment its own time.
  void deployV1(const std::string& releaseId) {
    finishDeploymentRows(begin(test::smallPlanFor("app-1", releaseId), "key-" + releaseId),
                         RuntimeOperationStateV1::succeeded);
    advance(std::chrono::seconds(1));
  }

  // Returns the activation at "route_activated", the checkpoint the observed step requires. Key,
  // provider instance and route names are derived from the release id, so activations of different
  // releases do not collide.
  RuntimeDatabasePlanActivationRecordV2 routedActivation(
      const std::string& releaseId,
      const std::vector<corvel::RuntimeDatabaseAttachmentV2>& attachments = {}) {
    return test::routeDatabasePlanActivation(
        journal(),
        test::databasePlanRequest(test::smallPlanFor("app-1", releaseId), "key-" + releaseId,
                                  attachments),
        {.image = kImage,
         .prepared = test::preparedPostgresAttachments(attachments),
         .providerInstanceId = "pi-" + releaseId,
         .routeBindingId = "route-" + releaseId});
  }

  /// A managed PostgreSQL database with an attachment of app-1 that binds `variable`, stored
  /// desired "attached" and still provisioning.
  corvel::RuntimeDatabaseAttachmentV2 postgresAttachment(const std::string& databaseId,
                                                         const std::string& attachmentId,
                                                         const std::string& variable,
                                                         std::vector<std::string> warnings) {
    const auto resourceSpec = test::managedPostgresResource(databaseId);
    addDatabase(resourceSpec, {.warningCodes = std::move(warnings)});
    auto attachment = test::attachmentFor(resourceSpec, attachmentId, "app-1");
    // Each attachment binds a variable of its own, so one plan can hold two attachments of app-1
    // without both setting the same name.
    attachment.environment = {{variable, corvel::RuntimeDatabaseBindingOutputV2::connectionURL}};
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      database.transaction([&] {
        test::insertTestAttachmentRow(database, attachment, "attached", "provisioning", now());
      });
    });
    // Returns the attachment as stored and not the local copy, because the activation later
    // matches the plan's revision and credential generation against this row.
    return storedAttachment(databaseId, attachmentId);
  }

  /// An attachment of the existing app-1 in the given states.
  void attach(const std::string& databaseId, const std::string& attachmentId,
              std::string_view desired, std::string_view observed) {
    const auto resourceSpec = test::managedSQLiteResource(databaseId);
    addDatabase(resourceSpec);
    // Written straight to the table, so a test can start from combinations such as desired
    // "detached" but observed "ready" without running the operations that lead there.
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      database.transaction([&] {
        test::insertTestAttachmentRow(database,
                                      test::attachmentFor(resourceSpec, attachmentId, "app-1"),
                                      desired, observed, now());
      });
    });
  }

  std::string roleAndLifecycle(const std::string& releaseId) {
    return rawString("SELECT role || ' ' || lifecycle FROM releases WHERE release_id = '" +
                     releaseId + "'")
        .value_or("<none>");
  }
  // IFNULL is needed because success clears error_code, and concatenating NULL would turn the
  // whole string into NULL. A completed operation therefore ends in "-".
  std::string operationState(const std::string& operationId) {
    return rawString(
               "SELECT state || ' ' || checkpoint || ' ' || IFNULL(error_code, '-') FROM "
               "database_operations_v2 WHERE operation_id = '" +
               operationId + "'")
        .value_or("<none>");
  }
};

TEST_F(ObservedActivationTest, PromotesTheCandidateSettlesDroppedAttachmentsAndReplays) {
  deployV1("rel-0");
  deployV1("rel-1");  // rel-0 previous, rel-1 active

  // The plan attaches nothing: db-1's attachment was dropped and waits to be detached, db-2's
  // attach operation belongs to another deployment and must keep waiting.
  attach("db-1", "att-1", "detached", "ready");
  attach("db-2", "att-2", "attached", "provisioning");
  // Both operations are blocked with the code the activation looks for and belong to app-1, so
  // what separates them is whether this activation settled their attachment.
  addDatabaseOperation({.operationId = "op-detach",
                        .idempotencyKey = "key-detach",
                        .kind = RuntimeDatabaseOperationKindV2::detachDatabase,
                        .databaseId = "db-1",
                        .attachmentId = "att-1",
                        .state = "blocked",
                        .errorCode = "runtime_activation_required"});
  addDatabaseOperation({.operationId = "op-attach",
                        .idempotencyKey = "key-attach",
                        .kind = RuntimeDatabaseOperationKindV2::attachDatabase,
                        .databaseId = "db-2",
                        .attachmentId = "att-2",
                        .state = "blocked",
                        .errorCode = "runtime_activation_required"});

  const auto routed = routedActivation("rel-2");
  advance(std::chrono::seconds(7));
  const auto observed = journal().recordDatabasePlanObservedActivationV2(routed.operationId);

  // Built from the routed record, so the comparison also proves that nothing beyond these fields
  // changed.
  auto expected = routed;
  expected.observedPersisted = true;
  expected.checkpoint = "observed_persisted";
  expected.state = RuntimeOperationStateV1::running;
  EXPECT_EQ(observed, expected);

  // Each release moves on by one role. The lifecycle column follows, except that the new previous
  // release stays "ready".
  EXPECT_EQ(roleAndLifecycle("rel-0"), "retired retired");
  EXPECT_EQ(roleAndLifecycle("rel-1"), "previous ready");
  EXPECT_EQ(roleAndLifecycle("rel-2"), "active active");
  EXPECT_EQ(count("releases", "release_id = 'rel-2' AND control_plane_recorded = 1"), 1);
  EXPECT_EQ(count("applications",
                  "active_release_id = 'rel-2' AND previous_release_id = 'rel-1' AND "
                  "candidate_release_id IS NULL AND candidate_generation IS NULL"),
            1);

  EXPECT_EQ(count("database_attachments_v2",
                  "attachment_id = 'att-1' AND observed_state = "
                  "'detached'"),
            1);
  // One queued report for att-1, although both the detach step and the completion of op-detach
  // call a helper that queues attachment reports.
  EXPECT_EQ(count("database_attachment_state_report_queue_v2", "attachment_id = 'att-1'"), 1);
  EXPECT_EQ(operationState("op-detach"), "succeeded runtime_activation_acknowledged -");
  // att-2 is neither in the plan nor among the dropped attachments, so its operation keeps its
  // checkpoint and error code.
  EXPECT_EQ(operationState("op-attach"), "blocked intent_recorded runtime_activation_required");
  EXPECT_EQ(count("database_attachment_state_report_queue_v2", "attachment_id = 'att-2'"), 0);

  // The replay answers the stored record and touches nothing.
  const auto updatedAt = rawString("SELECT updated_at FROM applications");
  // The clock moves first, so that a replay which wrote the application row again would show up as
  // a different updated_at.
  advance(std::chrono::seconds(7));
  EXPECT_EQ(journal().recordDatabasePlanObservedActivationV2(routed.operationId), observed);
  EXPECT_EQ(rawString("SELECT updated_at FROM applications"), updatedAt);
  EXPECT_EQ(count("database_attachment_state_report_queue_v2"), 1);
}

TEST_F(ObservedActivationTest, PlanAttachmentsBecomeReadyAndEachIsReportedWithItsDatabase) {
  deployV1("rel-1");
  // Warning codes are stored sorted: only "low_disk" may travel in a report.
  const auto orders = postgresAttachment("db-a", "att-a", "ORDERS_URL", {"Bad Code", "low_disk"});
  // Neither of these codes may travel, so the report for db-b must leave out the warning field
  // altogether.
  const auto audit =
      postgresAttachment("db-b", "att-b", "AUDIT_URL", {"-dash", std::string(65, 'x')});
  addDatabaseOperation({.operationId = "op-rotate",
                        .idempotencyKey = "key-rotate",
                        .kind = RuntimeDatabaseOperationKindV2::rotateCredential,
                        .databaseId = "db-a",
                        .attachmentId = "att-a",
                        .state = "blocked",
                        .errorCode = "runtime_activation_required"});
  const auto routed = routedActivation("rel-2", {orders, audit});

  // A credential generation that moved since the plan was made fails the whole step.
  rawExecute(
      "UPDATE database_attachments_v2 SET credential_generation = 2 WHERE attachment_id "
      "= 'att-b'");
  // att-a comes first in the plan and is marked ready before att-b fails to match. The zero counts
  // below therefore show a rollback, not merely that nothing had been written yet.
  EXPECT_EQ(test::journalErrorOf(
                [&] { journal().recordDatabasePlanObservedActivationV2(routed.operationId); }),
            RuntimeJournalError::invalidTransition("database attachment activation CAS failed"));
  EXPECT_EQ(count("database_attachments_v2", "observed_state = 'ready'"), 0);
  EXPECT_EQ(count("database_attachment_state_report_queue_v2"), 0);
  // The roles had also been moved before the failure, so finding rel-2 still a candidate shows
  // that they were restored.
  EXPECT_EQ(count("releases", "release_id = 'rel-2' AND role = 'candidate'"), 1);

  // With the generation back at the plan's value the same operation goes through: a refused step
  // does not use up the activation.
  rawExecute("UPDATE database_attachments_v2 SET credential_generation = 1");
  journal().recordDatabasePlanObservedActivationV2(routed.operationId);
  EXPECT_EQ(count("database_attachments_v2", "observed_state = 'ready'"), 2);
  // One report for each attachment, even though att-a is touched twice, by the plan and by the
  // completed op-rotate.
  EXPECT_EQ(count("database_attachment_state_report_queue_v2"), 2);
  EXPECT_EQ(operationState("op-rotate"), "succeeded runtime_activation_acknowledged -");
  EXPECT_EQ(count("database_state_report_queue_v2"), 2);
  // The payload is cast to text so that LIKE can search it; the quotes in the pattern make it
  // match the whole code and not part of a longer one.
  EXPECT_EQ(count("database_state_report_queue_v2",
                  "database_id = 'db-a' AND CAST(payload AS TEXT) LIKE '%\"low_disk\"%'"),
            1);
  EXPECT_EQ(count("database_state_report_queue_v2",
                  "database_id = 'db-b' AND CAST(payload AS TEXT) NOT LIKE '%warning_code%'"),
            1);
}

// With no active or previous release the optional role changes are skipped, and the promotion
// copies the empty active release into previous, which must stay NULL.
TEST_F(ObservedActivationTest, FirstDeploymentOnlyActivatesItsRelease) {
  const auto routed = routedActivation("rel-1");
  journal().recordDatabasePlanObservedActivationV2(routed.operationId);
  EXPECT_EQ(roleAndLifecycle("rel-1"), "active active");
  EXPECT_EQ(count("applications", "active_release_id = 'rel-1' AND previous_release_id IS NULL"),
            1);
}

TEST_F(ObservedActivationTest, RefusesAStepOutOfOrderAndRollsBackALostCandidate) {
  deployV1("rel-1");
  const auto routed = routedActivation("rel-2");

  // Someone moved the candidate away: nothing of the step survives.
  rawExecute("UPDATE applications SET candidate_generation = 99");
  // The candidate's release id still matches; generation 99 alone causes the refusal.
  EXPECT_EQ(test::journalErrorOf(
                [&] { journal().recordDatabasePlanObservedActivationV2(routed.operationId); }),
            RuntimeJournalError::invalidTransition("database-plan activation lost its candidate"));
  EXPECT_EQ(roleAndLifecycle("rel-1"), "active active");
  // The activation's own record has not advanced either, so it can still be failed from this
  // checkpoint below.
  EXPECT_EQ(count("database_plan_activations_v2", "checkpoint = 'route_activated'"), 1);

  // The candidate is still wrong after this, yet the next error is about the checkpoint: a failed
  // activation is turned away before the application row is looked at.
  journal().failDatabasePlanActivationV2(routed.operationId, "route_activated");
  EXPECT_EQ(
      test::journalErrorOf(
          [&] { journal().recordDatabasePlanObservedActivationV2(routed.operationId); }),
      RuntimeJournalError::invalidTransition("database-plan activation checkpoint is not current"));
}

}  // namespace
}  // namespace tavrin
