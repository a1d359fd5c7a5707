/*
 * Checks the journal's read methods for applications and releases on rows made by the normal
 * calls: begin() leaves a candidate, deploy() also finishes it, and checkpoints add resources and
 * inspection results. Where a test needs a state those calls do not produce, it changes the tables
 * with raw SQL and reads again. Many tests therefore work in stages, each relying on the rows left
 * by the stage before. A clock advanced by hand gives releases distinct creation times where their
 * order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "agent/journal/journal_test_support.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationStateV1;
using corvel::RuntimeOperationStatusV1;
using test::journalErrorOf;
using test::ownedResource;
using test::planWithOwnRecord;
using test::smallPlanWithOwnRecord;

// Has the form of a SHA-256 digest, with 64 hexadecimal digits; it is not the hash of any content.
const std::string kDigest = "sha256:" + std::string(64, 'c');

class JournalReleaseViewsTest : public test::RuntimeJournalFixture {
 protected:
  // Begins a deployment and finishes it as succeeded, which turns the candidate into the active
  // release. Tests that want a candidate call begin() alone.
  RuntimeOperationStatusV1 deploy(const corvel::RuntimePlanV1& plan, const std::string& key) {
    auto begun = begin(plan, key);
    finishDeploymentRows(begun, RuntimeOperationStateV1::succeeded);
    return begun;
  }
};

TEST_F(JournalReleaseViewsTest, AReleaseRecordCarriesItsPlanEvidenceDatastoreAndResources) {
  const auto plan = planWithOwnRecord("app-1", "rel-1");
  const auto begun = begin(plan, "key-1");
  // The ids are chosen so that neither the order of insertion nor the order of ids gives the
  // expected list. By id it would be volume, backup, container; by kind it is backup, container,
  // volume.
  const auto volume = ownedResource(begun, RuntimeOwnedResourceKind::volume, "vol", "res-a");
  const auto container = ownedResource(begun, RuntimeOwnedResourceKind::container, "c1", "res-z");
  const auto backup = ownedResource(begun, RuntimeOwnedResourceKind::backup, "bk", "res-m");
  journal().recordDeploymentCheckpoint(
      begun.operationId, "candidate_started",
      RuntimeCheckpointCandidateStarted{
          .runtimeInstanceId = "ri-1", .providerInstanceId = "c1", .localURL = "http://[::1]:4000"},
      {volume, container, backup}, true);
  // A second checkpoint on the same operation adds the inspection; the record read below must show
  // this together with the address from the first.
  journal().recordDeploymentCheckpoint(
      begun.operationId, "artifact_inspected",
      RuntimeCheckpointInspectionCompleted{
          .summary = {.status = corvel::RuntimeInspectionStatusV1::failed,
                      .inspectedArtifactDigest = kDigest,
                      .violationCodes = {"a_code", "b_code"}}},
      {}, true);

  const auto record = journal().releaseExecutionRecord("rel-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->runtimeApplicationId, "app-1");
  EXPECT_EQ(record->generation, 1u);
  // The deployment was never finished, so the release is still a candidate although checkpoints
  // exist.
  EXPECT_EQ(record->role, RuntimeReleaseRole::candidate);
  EXPECT_EQ(record->plan, plan);
  EXPECT_EQ(record->planHash, plan.planHash());
  EXPECT_EQ(record->localURL, "http://[::1]:4000");
  EXPECT_EQ(record->inspection.violationCodes, (std::vector<std::string>{"a_code", "b_code"}));
  // The plan asks for a datastore, but no provider has made one, so it has a state and no provider
  // id.
  EXPECT_EQ(record->datastoreState, "planned");
  EXPECT_FALSE(record->datastoreProviderId);
  EXPECT_FALSE(record->sourceArchiveBytes);
  // By kind text, then id.
  EXPECT_EQ(record->resources,
            (std::vector<RuntimeOwnedResourceRecord>{backup, container, volume}));

  // A negative stored size reads back as 0, not as a huge unsigned number.
  rawExecute("UPDATE releases SET source_archive_bytes = -5");
  EXPECT_EQ(journal().releaseExecutionRecord("rel-1")->sourceArchiveBytes, 0u);
  // An unknown but well-formed id gives no record, while the empty id below is an error.
  EXPECT_FALSE(journal().releaseExecutionRecord("rel-unknown"));
  EXPECT_EQ(journalErrorOf([&] { journal().releaseExecutionRecord(""); }),
            RuntimeJournalError::boundExceeded("release_id"));
}

// Damaged plan, evidence or address columns raise a corruption error, whereas an unknown role
// makes the release disappear from the read.
TEST_F(JournalReleaseViewsTest, StoredReleaseColumnsThatNoLongerReadBackFailOrHide) {
  begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  // Applies one change and returns the error of the next read; the change stays in place for later
  // calls.
  auto errorAfter = [&](std::string_view sql) {
    rawExecute(sql);
    return journalErrorOf([&] { journal().releaseExecutionRecord("rel-1"); });
  };
  // The order of these statements matters, because each also clears the damage done before it. The
  // third sets the plan to NULL so that the read gets as far as the violation codes, and the
  // fourth clears the codes so that it gets to the address.
  const struct {
    const char* sql;
    RuntimeJournalError expected;
  } broken[] = {
      {"UPDATE releases SET canonical_plan = replace(canonical_plan, 'Shop Front', 'Shop Back')",
       RuntimeJournalError::corruptDatabase("release plan hash does not match canonical plan")},
      {"UPDATE releases SET canonical_plan = CAST('{\"schema\":1}' AS BLOB)",
       RuntimeJournalError::corruptDatabase("release canonical plan is invalid")},
      {"UPDATE releases SET canonical_plan = NULL, violation_codes_json = CAST('{}' AS BLOB)",
       RuntimeJournalError::corruptDatabase("release inspection evidence is invalid")},
      {"UPDATE releases SET violation_codes_json = NULL, local_url = 'not a url'",
       RuntimeJournalError::corruptDatabase("release local URL is invalid")},
  };
  for (const auto& c : broken) EXPECT_EQ(errorAfter(c.sql), c.expected) << c.sql;

  // With the address cleared, no damage is left. The plan is still NULL from the third statement,
  // and a release without a plan remains readable, only with plan and datastore unset.
  rawExecute("UPDATE releases SET local_url = NULL");
  const auto withoutPlan = journal().releaseExecutionRecord("rel-1");
  ASSERT_TRUE(withoutPlan);
  EXPECT_FALSE(withoutPlan->plan);
  EXPECT_FALSE(withoutPlan->datastoreId);
  rawExecute("PRAGMA ignore_check_constraints = ON; UPDATE releases SET role = 'lost'");
  EXPECT_FALSE(journal().releaseExecutionRecord("rel-1"));
}

// Resources are checked when a release is read, so one bad resource row makes the record of its
// release unreadable.
TEST_F(JournalReleaseViewsTest, AResourceThatFailsItsOwnershipRulesIsCorruption) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  journal().checkpoint(begun.operationId, "started", RuntimeOperationStateV1::running,
                       {ownedResource(begun, RuntimeOwnedResourceKind::container, "c1", "res-1")},
                       true);
  rawExecute("UPDATE resources SET kind = 'socket'");
  EXPECT_EQ(journalErrorOf([&] { journal().releaseExecutionRecord("rel-1"); }),
            RuntimeJournalError::corruptDatabase("unknown resource kind"));
  // The kind is set back to a valid one first; otherwise the unknown kind would be reported again
  // and the labels never looked at. One label alone is not sufficient evidence of ownership.
  rawExecute(
      "UPDATE resources SET kind = 'container', ownership_labels_json = "
      "CAST('{\"io.tavrin.owner\":\"runtime-agent\"}' AS BLOB)");
  EXPECT_EQ(journalErrorOf([&] { journal().releaseExecutionRecord("rel-1"); }),
            RuntimeJournalError::corruptDatabase("resource ownership evidence is invalid"));
}

TEST_F(JournalReleaseViewsTest, ActiveReleasesAreListedPerManagedApplication) {
  // app-2 is deployed before app-1, so the expected order, app-1 first, cannot come from the order
  // of deployment.
  deploy(smallPlanWithOwnRecord("app-2", "rel-2"), "key-2");
  deploy(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  begin(smallPlanWithOwnRecord("app-3", "rel-3"), "key-3");  // only a candidate

  const auto active = journal().activeReleaseExecutionRecords();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].runtimeApplicationId, "app-1");
  EXPECT_EQ(active[0].releaseId, "rel-1");
  // Generations are counted per application, so the second deployment of the test still has
  // generation 1.
  EXPECT_EQ(active[0].activationGeneration, 1u);
  EXPECT_EQ(active[0].release.role, RuntimeReleaseRole::active);
  EXPECT_EQ(active[1].releaseId, "rel-2");

  // Generation 0 on one application makes the whole list fail, although the other application is
  // intact.
  rawExecute(
      "UPDATE applications SET active_generation = 0 WHERE runtime_application_id = "
      "'app-2'");
  EXPECT_EQ(journalErrorOf([&] { journal().activeReleaseExecutionRecords(); }),
            RuntimeJournalError::corruptDatabase("active release evidence is incomplete"));
}

// Covers both reads of secret references: the plain one by release, and the strict one that
// requires an active release with no candidate beside it.
TEST_F(JournalReleaseViewsTest, RuntimeSecretsComeOnlyFromAnExactActiveApplication) {
  deploy(planWithOwnRecord("app-1", "rel-1"), "key-1");
  // The plain read keeps both scopes, so API_TOKEN appears twice, once for the build and once for
  // runtime.
  EXPECT_EQ(journal().secretReferences("rel-1"),
            (std::vector<corvel::RuntimeSecretReferenceV1>{
                corvel::test::secret(corvel::test::kBuild, "API_TOKEN"),
                corvel::test::secret(corvel::test::kRuntime, "API_TOKEN"),
                corvel::test::secret(corvel::test::kRuntime, "SESSION_KEY", "v2")}));
  // An unknown release has no references, and that is not an error.
  EXPECT_TRUE(journal().secretReferences("rel-unknown").empty());
  // The same release without its build reference.
  EXPECT_EQ(journal().activeRuntimeSecretReferences("app-1"),
            (std::vector<corvel::RuntimeSecretReferenceV1>{
                corvel::test::secret(corvel::test::kRuntime, "API_TOKEN"),
                corvel::test::secret(corvel::test::kRuntime, "SESSION_KEY", "v2")}));

  // Beginning rel-2 gives app-1 a candidate, so the strict read is refused although rel-1 is still
  // active.
  begin(planWithOwnRecord("app-1", "rel-2"), "key-2");
  const auto inexact =
      RuntimeJournalError::invalidTransition("runtime secrets require an exact active application");
  EXPECT_EQ(journalErrorOf([&] { journal().activeRuntimeSecretReferences("app-1"); }), inexact);
  EXPECT_EQ(journalErrorOf([&] { journal().activeRuntimeSecretReferences("app-9"); }), inexact);
  EXPECT_EQ(journalErrorOf([&] { journal().activeRuntimeSecretReferences(""); }),
            RuntimeJournalError::boundExceeded("runtime_application_id"));
  // The scope is changed with constraint checks turned off. One unknown scope makes the read
  // throw, and the reference is not silently left out.
  rawExecute(
      "PRAGMA ignore_check_constraints = ON; UPDATE secret_references SET scope = 'env' "
      "WHERE name = 'SESSION_KEY'");
  EXPECT_EQ(journalErrorOf([&] { journal().secretReferences("rel-1"); }),
            RuntimeJournalError::corruptDatabase("unknown secret-reference scope"));
}

TEST_F(JournalReleaseViewsTest, PreviewReportsTheNextGenerationAndTheBlocker) {
  const auto plan = smallPlanWithOwnRecord("app-1", "rel-1");
  // The application does not exist yet, so the preview gives generation 1 and no active or
  // previous release.
  const auto fresh = journal().preview({.plan = plan, .planHash = plan.planHash()});
  EXPECT_EQ(fresh,
            (corvel::RuntimePlanPreviewResultV1{
                .planHash = plan.planHash(),
                .accepted = true,
                .nextGeneration = 1,
                .dockerSideEffectsAvailable = false,
                .blockers = {corvel::RuntimeOperationBlockers::dockerSideEffectsNotIntegrated()},
            }));

  // Two finished deployments use generations 1 and 2. The next would be 3, with rel-2 active and
  // rel-1 as its predecessor.
  deploy(plan, "key-1");
  deploy(smallPlanWithOwnRecord("app-1", "rel-2"), "key-2");
  const auto next = smallPlanWithOwnRecord("app-1", "rel-3");
  const auto later = journal().preview({.plan = next, .planHash = next.planHash()});
  EXPECT_EQ(later.nextGeneration, 3u);
  EXPECT_EQ(later.activeReleaseId, "rel-2");
  EXPECT_EQ(later.previousReleaseId, "rel-1");
  // Still two releases: previewing rel-3 stored nothing.
  EXPECT_EQ(count("releases"), 2);

  // The hash belongs to the plan of rel-1, not to the one sent, so validation fails and names the
  // hash field.
  EXPECT_EQ(corvel::test::failingField(
                [&] { journal().preview({.plan = next, .planHash = plan.planHash()}); }),
            "preview.plan_hash");
}

// Walks one release from a pending inspection to a passed one, then damages the stored codes and
// asks for releases that do not fit the application.
TEST_F(JournalReleaseViewsTest, SecurityReportFollowsTheRecordedInspection) {
  const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  const auto pending = journal().securityReport({.runtimeApplicationId = "app-1"});
  EXPECT_EQ(pending.releaseId, "rel-1");  // the candidate, without an active release
  // No inspection has been recorded, so the report is unavailable and has a blocker; after the
  // checkpoint below both change.
  EXPECT_FALSE(pending.inspectionAvailable);
  EXPECT_EQ(pending.blocker, corvel::RuntimeOperationBlockers::dockerSideEffectsNotIntegrated());

  journal().recordDeploymentCheckpoint(
      begun.operationId, "artifact_inspected",
      RuntimeCheckpointInspectionCompleted{
          .summary = {.status = corvel::RuntimeInspectionStatusV1::passed,
                      .inspectedArtifactDigest = kDigest,
                      .violationCodes = {}}},
      {}, true);
  // The codes are stored out of order on purpose, to show that the report sorts them itself.
  rawExecute("UPDATE releases SET violation_codes_json = CAST('[\"z\",\"a\"]' AS BLOB)");
  const auto passed =
      journal().securityReport({.runtimeApplicationId = "app-1", .releaseId = "rel-1"});
  EXPECT_TRUE(passed.inspectionAvailable);
  EXPECT_EQ(passed.inspectedArtifactDigest, kDigest);
  EXPECT_EQ(passed.violationCodes, (std::vector<std::string>{"a", "z"}));
  EXPECT_FALSE(passed.blocker);

  // Text that is not JSON costs the report its codes but does not make it fail.
  rawExecute("UPDATE releases SET violation_codes_json = CAST('oops' AS BLOB)");
  EXPECT_TRUE(journal().securityReport({.runtimeApplicationId = "app-1"}).violationCodes.empty());

  // Without a release id the error names the application, since that is what could not be found.
  EXPECT_EQ(journalErrorOf([&] { journal().securityReport({.runtimeApplicationId = "app-9"}); }),
            RuntimeJournalError::recordNotFound("app-9"));
  // rel-1 exists but belongs to app-1. Asked for under app-9 it is not found, and the error names
  // the release.
  EXPECT_EQ(journalErrorOf([&] {
              journal().securityReport({.runtimeApplicationId = "app-9", .releaseId = "rel-1"});
            }),
            RuntimeJournalError::recordNotFound("rel-1"));
  // An empty release id is refused by the request's own validation; it is not taken as "no release
  // given".
  EXPECT_EQ(corvel::test::failingField([&] {
              journal().securityReport({.runtimeApplicationId = "app-1", .releaseId = ""});
            }),
            "security_report");
}

TEST_F(JournalReleaseViewsTest, DatastoreStatusFollowsTheCurrentReleaseAndReadyBackups) {
  // The small plan has no datastore, so this application is known but has nothing to report,
  // unlike app-9 below.
  begin(smallPlanWithOwnRecord("app-0", "rel-0"), "key-0");
  EXPECT_EQ(journal().datastoreStatus({.runtimeApplicationId = "app-0"}),
            (corvel::RuntimeDatastoreStatusV1{.runtimeApplicationId = "app-0",
                                              .kind = corvel::RuntimeDataKindV1::none,
                                              .state = "none",
                                              .providerReady = true}));
  EXPECT_EQ(journalErrorOf([&] { journal().datastoreStatus({.runtimeApplicationId = "app-9"}); }),
            RuntimeJournalError::recordNotFound("app-9"));

  // The first operation is kept because the backup rows inserted later must name the operation
  // that created them.
  const auto first = deploy(planWithOwnRecord("app-1", "rel-1"), "key-1");
  // The next release shares the datastore that the first one created.
  deploy(planWithOwnRecord("app-1", "rel-2"), "key-2");
  // Both releases use this one datastore. The status is asked for while rel-2 is active, so it
  // must be found through the release and not through whichever release created it.
  const std::string datastoreId = *rawString("SELECT datastore_id FROM datastores");
  const auto status = journal().datastoreStatus({.runtimeApplicationId = "app-1"});
  EXPECT_EQ(status.datastoreId, datastoreId);
  EXPECT_EQ(status.kind, corvel::RuntimeDataKindV1::postgres);
  EXPECT_EQ(status.state, "planned");
  EXPECT_EQ(status.requestedStorageBytes, corvel::RuntimeDataPlanV1::minimumRequestedStorageBytes);
  EXPECT_FALSE(status.providerReady);
  EXPECT_TRUE(status.blocker);
  EXPECT_FALSE(status.latestBackupId);

  // Two ready backups share the time 5, and a newer one at 9 is only planned. The planned one does
  // not count, and the tie between backup-a and backup-b goes to the greater id, so backup-b is
  // expected.
  rawExecute(
      "INSERT INTO backups (backup_id, datastore_id, runtime_application_id, state, "
      "created_operation_id, created_at) VALUES "
      "('backup-a', '" +
      datastoreId + "', 'app-1', 'ready', '" + first.operationId + "', 5), ('backup-b', '" +
      datastoreId + "', 'app-1', 'ready', '" + first.operationId + "', 5), ('backup-c', '" +
      datastoreId + "', 'app-1', 'planned', '" + first.operationId + "', 9)");
  EXPECT_EQ(journal()
                .datastoreStatus({.runtimeApplicationId = "app-1", .datastoreId = datastoreId})
                .latestBackupId,
            "backup-b");
  // The datastore exists but belongs to app-1. For app-0 the answer is "none", with nothing shown
  // of the other application's datastore.
  EXPECT_EQ(
      journal().datastoreStatus({.runtimeApplicationId = "app-0", .datastoreId = datastoreId}).kind,
      corvel::RuntimeDataKindV1::none);
}

// Four releases are begun and two are listed: one is left out for lacking a control-plane
// identity, the other because its application is retired.
TEST_F(JournalReleaseViewsTest, HistoryListsManagedReleasesWithControlPlaneIdentity) {
  auto plan = planWithOwnRecord("app-1", "rel-1");
  // One byte above 256 MiB (268435456), so the 257 expected below shows that sizes are rounded up.
  // The disk limit, one byte above its minimum, is expected as 2 for the same reason.
  plan.service.resources.memoryBytes = 268435457;
  plan.service.resources.cpuMilliCores = 1500;
  plan.service.resources.ephemeralDiskBytes =
      corvel::RuntimeResourcePlanV1::minimumEphemeralDiskBytes + 1;
  deploy(plan, "key-1");
  // Moves the clock so that rel-2 is strictly newer than rel-1; with equal times the release id
  // would decide the order.
  advance(std::chrono::seconds(1));
  begin(planWithOwnRecord("app-1", "rel-2"), "key-2");
  advance(std::chrono::seconds(1));
  begin(corvel::test::shopPlan(), "key-shop");  // no control-plane identity
  begin(planWithOwnRecord("app-4", "rel-4"), "key-4");
  rawExecute("UPDATE applications SET state = 'retired' WHERE runtime_application_id = 'app-4'");

  const auto history = journal().deploymentHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].releaseId, "rel-2");
  EXPECT_EQ(history[0].role, "candidate");
  EXPECT_EQ(history[1].releaseId, "rel-1");
  EXPECT_EQ(history[1].role, "active");
  EXPECT_EQ(history[1].controlPlaneAppId, "cp-app-1");
  EXPECT_EQ(history[1].capsuleId, "capsule-1");
  // No image digest was recorded for this release, and the history shows that as an empty string.
  EXPECT_EQ(history[1].artifactDigest, "");
  EXPECT_EQ(history[1].internalPort, 3000);
  EXPECT_EQ(history[1].resources.memoryMB, 257);
  EXPECT_DOUBLE_EQ(history[1].resources.cpuCores, 1.5);
  EXPECT_EQ(history[1].resources.diskGB, 2);

  // The copied plan is valid in itself but names rel-1 while its row is rel-2, so only the
  // identity comparison can catch it.
  rawExecute(
      "UPDATE releases SET canonical_plan = (SELECT canonical_plan FROM releases WHERE "
      "release_id = 'rel-1') WHERE release_id = 'rel-2'");
  EXPECT_EQ(journalErrorOf([&] { journal().deploymentHistory(); }),
            RuntimeJournalError::corruptDatabase("deployment history identity mismatch"));
}

TEST_F(JournalReleaseViewsTest, HistoryStopsAtItsBoundNewestFirst) {
  // The loop includes its upper limit, so it makes one release more than the history may hold,
  // numbered from 0.
  for (std::size_t i = 0; i <= kRuntimeDeploymentHistoryMaximumEntries; ++i) {
    const auto begun = begin(smallPlanWithOwnRecord("app-1", "rel-" + std::to_string(i)),
                             "key-" + std::to_string(i));
    // Each deployment is cancelled before the next begins. Cancelled releases are still listed,
    // because the history does not filter by outcome.
    journal().cancel({.operationId = begun.operationId});
    // One second between releases gives each its own creation time, so "newest first" has a single
    // answer.
    advance(std::chrono::seconds(1));
  }
  const auto history = journal().deploymentHistory();
  ASSERT_EQ(history.size(), kRuntimeDeploymentHistoryMaximumEntries);
  // The highest number is the newest. The oldest, rel-0, is the one pushed out, which leaves rel-1
  // at the end.
  EXPECT_EQ(history.front().releaseId,
            "rel-" + std::to_string(kRuntimeDeploymentHistoryMaximumEntries));
  EXPECT_EQ(history.back().releaseId, "rel-1");
}

TEST_F(JournalReleaseViewsTest, SuccessfulDeploymentOperationIsUnique) {
  const auto begun = deploy(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  EXPECT_EQ(journal().successfulDeploymentOperationId("rel-1"), begun.operationId);
  // No operation exists for this release, which gives an empty result and not an error.
  EXPECT_FALSE(journal().successfulDeploymentOperationId("rel-2"));
  EXPECT_EQ(journalErrorOf([&] { journal().successfulDeploymentOperationId(""); }),
            RuntimeJournalError::boundExceeded("release_id"));

  // Adds a succeeded activation for the same release by hand. The release then has two succeeded
  // operations from two tables, and the lookup must refuse to choose.
  rawExecute(
      "INSERT INTO database_plan_activations_v2 (operation_id, idempotency_key, "
      "request_hash, plan_hash, activation_mode, runtime_application_id, release_id, "
      "generation, state, checkpoint, record_blob, created_at, updated_at) VALUES "
      "('act-1', 'key-act', 'h', 'p', 'build_from_source', 'app-1', 'rel-1', 1, "
      "'succeeded', 'done', X'7B7D', 1, 1)");
  EXPECT_EQ(journalErrorOf([&] { journal().successfulDeploymentOperationId("rel-1"); }),
            RuntimeJournalError::planConflict("rel-1"));
}

// Reads an application that has an active release and a candidate at the same time.
TEST_F(JournalReleaseViewsTest, ApplicationStateReadsThePointers) {
  deploy(smallPlanWithOwnRecord("app-1", "rel-1"), "key-1");
  begin(smallPlanWithOwnRecord("app-1", "rel-2"), "key-2");
  // rel-1 was activated with generation 1 and rel-2 waits with generation 2. The previous pointers
  // are unset because no active release has been replaced yet.
  EXPECT_EQ(journal().applicationState("app-1"),
            (RuntimeApplicationJournalState{.runtimeApplicationId = "app-1",
                                            .state = "managed",
                                            .activeReleaseId = "rel-1",
                                            .activeGeneration = 1,
                                            .candidateReleaseId = "rel-2",
                                            .candidateGeneration = 2,
                                            .previousReleaseId = std::nullopt,
                                            .previousGeneration = std::nullopt}));
  EXPECT_FALSE(journal().applicationState("app-9"));
}

}  // namespace
}  // namespace tavrin
