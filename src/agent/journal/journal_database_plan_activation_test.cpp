/*
 * Drives a V2 database-plan activation through its journal and checks what each step writes, what
 * it refuses and which error it gives. A test begins a plan under an idempotency key, then records
 * artifact, prepared attachments, candidate, candidate health and route in that order. Once the
 * activation is observed, replaced bindings are revoked and the activation is finished; failing it
 * is the other way out. The helpers build evidence that fits together, so a test spoils one detail
 * and the expected error can be traced to it. Raw SQL arranges states that the journal calls used
 * here do not produce, and typed reads check that rows and stored record still agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_journal_test_support.h"
#include "agent/journal/journal_open.h"
#include "shared/agent/secret_envelope.h"

namespace tavrin {
namespace {

using corvel::RuntimeDeployPlanV2ActivationMode;
using corvel::RuntimeOperationStateV1;
using Kind = RuntimeOwnedResourceKind;
using Record = RuntimeDatabasePlanActivationRecordV2;

// Tests compare whole errors, so the text here must match the journal's message exactly. It is
// what a step returns when the activation is at the wrong checkpoint or already closed.
RuntimeJournalError notCurrent() {
  return RuntimeJournalError::invalidTransition(
      "database-plan activation checkpoint is not current");
}

// Takes count, size and names hash from the codec's own encoding of an empty set, so the request
// metadata stays consistent with whatever the codec produces for no secrets.
template <class Envelope>
corvel::RuntimeSecretTransferMetadataV1 emptyEnvelope() {
  const auto encoded = Envelope::encode({});
  return {.count = encoded.metadata.count,
          .payloadBytes = encoded.metadata.payloadBytes,
          .namesSHA256 = encoded.metadata.namesSHA256};
}

// The plan hash is computed from the plan passed in, so a changed plan still gives a request that
// is consistent in itself. Equal arguments give equal requests, which the replay tests and the
// request hash comparison rely on.
corvel::RuntimeDeployPlanV2Request requestFor(
    const corvel::RuntimePlanV2& plan, std::string key,
    RuntimeDeployPlanV2ActivationMode mode = RuntimeDeployPlanV2ActivationMode::buildFromSource) {
  return {.idempotencyKey = std::move(key),
          .activationMode = mode,
          .plan = plan,
          .planHash = plan.planHash(),
          .buildSecrets = emptyEnvelope<corvel::BuildSecretEnvelopeV1>(),
          .runtimeSecrets = emptyEnvelope<corvel::RuntimeSecretEnvelopeV1>()};
}

RuntimePlanAdapterResource resource(std::string id, Kind kind, std::string provider = "") {
  // The default must be copied before the next statement moves `id` away. With one name given, as
  // in resource("rb-1", Kind::routeBinding), both the resource id and the provider id become
  // "rb-1".
  if (provider.empty()) provider = id;
  return {.resourceId = std::move(id), .kind = kind, .providerId = std::move(provider)};
}

// One digest feeds the reference, the OCI digest, the image's provider id and the inspected
// digest. The artifact step needs the inspected digest to match, a passed status and no
// violations, so tests start from this value and break one of these at a time.
RuntimeDatabasePlanArtifactV2 verifiedArtifact(std::string digest = "sha256:image-1") {
  return {.artifact = {.reference = "registry.local/app@" + digest,
                       .ociDigest = digest,
                       .resources = {resource("img-1", Kind::image, digest)}},
          .inspection = {.status = corvel::RuntimeInspectionStatusV1::passed,
                         .inspectedArtifactDigest = digest,
                         .violationCodes = {}},
          .reusedActiveArtifact = false};
}

// Plans, evidence and row helpers for application "app-1". The fixed names such as "net-app",
// "container-app" and "rb-1" reappear in the SQL and the resource counts of the tests, so renaming
// one here means changing those as well.
class DatabasePlanActivationTest : public test::RuntimeDatabaseJournalFixture {
 protected:
  /// The base plan of "app-1" in the identity its reservation records.
  static corvel::RuntimePlanV2 planFor(
      const std::string& releaseId, std::vector<corvel::RuntimeDatabaseAttachmentV2> attachments) {
    corvel::RuntimePlanV1 base = test::smallPlanWithOwnRecord("app-1", releaseId);
    base.identity.controlPlaneAppId = "cp-app-1";
    return {.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
            .basePlan = base,
            .databaseAttachments = std::move(attachments)};
  }

  /// A ready managed PostgreSQL database "db-1" attached to "app-1" as "att-1".
  corvel::RuntimeDatabaseAttachmentV2 postgres() {
    // This adds rows for the database and the attachment, so a test calls it once and puts the
    // returned attachment into each plan it builds.
    return addAttachedDatabase(test::managedPostgresResource("db-1"), "att-1", "app-1");
  }

  // Builds evidence that covers exactly the plan's attachments. A plan without attachments yields
  // only "net-app"; one PostgreSQL attachment "att-1" adds a DNS entry and the container
  // "connector-att-1"; a SQLite attachment adds its id and binding entries but no connector.
  static RuntimeDatabasePlanPreparedAttachmentsV2 preparedFor(const corvel::RuntimePlanV2& plan) {
    RuntimeDatabasePlanPreparedAttachmentsV2 prepared{
        .resources = {resource("net-app", Kind::network)}};
    for (const auto& attachment : plan.databaseAttachments) {
      prepared.attachmentIds.push_back(attachment.attachmentId);
      test::addBindingEntries(prepared, attachment, corvel::Json{{"literal", {{"_0", "value"}}}});
      if (attachment.kind == corvel::RuntimeDatabaseKindV2::postgres) {
        // The hostname is dereferenced unchecked, so a PostgreSQL attachment must carry a private
        // hostname. Taking it from the attachment keeps the DNS evidence equal to what the plan
        // declares.
        prepared.privateDNS.push_back({.attachmentId = attachment.attachmentId,
                                       .hostname = *attachment.privateHostname,
                                       .connectorIPv4 = "10.0.0.2"});
        prepared.resources.push_back(
            resource("connector-" + attachment.attachmentId, Kind::container));
      }
    }
    return prepared;
  }

  // The runtime instance id contains the operation id, so a candidate can only be built from a
  // record that begin has already returned. The provider instance id names the same container as
  // the single resource.
  static RuntimeDatabasePlanCandidateV2 candidateFor(const Record& record) {
    return {.runtimeInstanceId = record.context.runtimeInstanceId,
            .providerInstanceId = "container-app",
            .localURL = "http://127.0.0.1:40001",
            .resources = {resource("container-app", Kind::container)}};
  }

  static RuntimeDatabasePlanRouteV2 route() {
    return {.routeBindingId = "rb-1", .resources = {resource("rb-1", Kind::routeBinding)}};
  }

  /// Begins `plan` and records the plain path up to the candidate's health.
  Record healthyActivation(const corvel::RuntimePlanV2& plan, const std::string& key = "key-1") {
    // The order is fixed, since each step is accepted only at the checkpoint the one before it
    // left. With one PostgreSQL attachment this leaves four owned resources: "img-1", "net-app",
    // "connector-att-1" and "container-app".
    const Record begun = journal().beginDatabasePlanActivationV2(requestFor(plan, key));
    journal().recordDatabasePlanArtifactV2(begun.operationId, verifiedArtifact());
    journal().recordDatabasePlanAttachmentsPreparedV2(begun.operationId, preparedFor(plan));
    journal().recordDatabasePlanCandidateV2(begun.operationId, candidateFor(begun));
    return journal().recordDatabasePlanCandidateHealthyV2(begun.operationId);
  }

  /// What the observed activation does to the rows, arranged directly: the release becomes the
  /// recorded active one and the record observed.
  void observe(const Record& record) {
    const std::string release = record.context.plan.basePlan.identity.releaseId;
    rawExecute(
        "UPDATE releases SET role = 'active', lifecycle = 'active', "
        "control_plane_recorded = 1 WHERE release_id = '" +
        release + "'");
    // The active pointer takes the generation from the record, and the candidate pointer is
    // cleared in the same statement, so the application never shows the release as active and
    // candidate at once.
    rawExecute("UPDATE applications SET active_release_id = '" + release +
               "', active_generation = " + std::to_string(record.context.generation) +
               ", candidate_release_id = NULL, candidate_generation = NULL "
               "WHERE runtime_application_id = 'app-1'");
    // The flag and the checkpoint change together and go through the journal's own persist
    // function, so the row's columns keep matching the stored record.
    rewrite(record.operationId, [](Record& r) {
      r.observedPersisted = true;
      r.checkpoint = std::string(kDatabasePlanCheckpointObservedPersisted);
    });
  }

  /// A plan activated end to end; returns its finished record.
  Record succeededActivation(const corvel::RuntimePlanV2& plan) {
    // Revoking and finishing are refused until the activation is observed, so observe() has to sit
    // between the route and those two calls.
    const Record healthy = healthyActivation(plan);
    const Record routed = journal().recordDatabasePlanRouteV2(healthy.operationId, route());
    observe(routed);
    journal().recordDatabasePlanReplacedBindingsRevokedV2(routed.operationId);
    return journal().finishDatabasePlanActivationV2(routed.operationId);
  }

  // Loads, changes and persists the record in one turn on the journal's queue. Updating the
  // columns with SQL instead would leave the record itself behind, and the next read would refuse
  // the row as inconsistent.
  template <class Change>
  void rewrite(const std::string& operationId, Change change) {
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      Record record = requiredDatabasePlanActivationV2(database, operationId);
      change(record);
      persistDatabasePlanActivationV2(database, record, std::nullopt, now());
    });
  }

  // Reads the row again, so a comparison with a returned record shows that the step persisted what
  // it answered.
  Record stored(const std::string& operationId) {
    return journal().onQueue([&](RuntimeJournalDatabase& database) {
      return requiredDatabasePlanActivationV2(database, operationId);
    });
  }

  // The column text goes into the SQL unchanged, so callers may pass an expression such as a CAST.
  // A missing value becomes "<null>", which lets NULL be compared like any other string.
  std::string releaseColumn(const std::string& column, const std::string& release = "rel-1") {
    return rawString("SELECT " + column + " FROM releases WHERE release_id = '" + release + "'")
        .value_or("<null>");
  }
};

// Begin alone must create the application's candidate pointer, the release and the pending intent,
// with no evidence recorded yet.
TEST_F(DatabasePlanActivationTest, FirstDeploymentCreatesApplicationReleaseAndIntent) {
  const auto plan = planFor("rel-1", {});
  const Record record = journal().beginDatabasePlanActivationV2(requestFor(plan, "key-1"));

  EXPECT_EQ(record.state, RuntimeOperationStateV1::pending);
  EXPECT_EQ(record.checkpoint, "intent_recorded");
  EXPECT_EQ(record.operationId.size(), 36u);
  EXPECT_EQ(record.context.runtimeInstanceId, "runtime-v2-" + record.operationId);
  EXPECT_EQ(record.context.generation, 1u);
  EXPECT_EQ(record.context.previousReleaseId, std::nullopt);
  EXPECT_EQ(record.context.plan, plan);
  // False only if all four optionals are empty, so one evidence field filled too early fails the
  // check.
  EXPECT_FALSE(record.artifact || record.prepared || record.candidate || record.route);
  EXPECT_EQ(stored(record.operationId), record);

  const auto application = journal().applicationState("app-1");
  ASSERT_TRUE(application);
  EXPECT_EQ(application->state, "managed");
  EXPECT_EQ(application->candidateReleaseId, "rel-1");
  EXPECT_EQ(application->candidateGeneration, 1u);
  EXPECT_EQ(journal().databaseRuntimePlanV2("rel-1"), plan);
  EXPECT_EQ(releaseColumn("role"), "candidate");
  EXPECT_EQ(releaseColumn("lifecycle"), "prepared");
  // The hash is recomputed from a freshly built request, so the stored value has to depend on the
  // request's content alone. An open activation has no terminal time.
  EXPECT_EQ(count("database_plan_activations_v2",
                  "activation_mode = 'build_from_source' AND terminal_at IS NULL AND "
                  "request_hash = '" +
                      requestFor(plan, "key-1").requestHash() + "'"),
            1);
}

// The idempotency key is bound to the whole request: an equal request gets the existing record
// back, and a different one under the same key is refused.
TEST_F(DatabasePlanActivationTest, BeginAnswersTheSameRequestAndRefusesAnotherUnderItsKey) {
  const auto plan = planFor("rel-1", {postgres()});
  const Record first = journal().beginDatabasePlanActivationV2(requestFor(plan, "key-1"));
  // The clock moves so that the retry arrives at a different time and must still get an equal
  // record.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(journal().beginDatabasePlanActivationV2(requestFor(plan, "key-1")), first);
  EXPECT_EQ(count("database_plan_activations_v2"), 1);
  EXPECT_EQ(count("releases"), 1);

  // The release id is unchanged and already taken, yet the expected error names the key, so the
  // key is judged before the release.
  auto renamed = plan;
  renamed.basePlan.displayName = "Renamed";
  const auto conflict = RuntimeJournalError::idempotencyConflict("key-1");
  EXPECT_EQ(test::journalErrorOf(
                [&] { journal().beginDatabasePlanActivationV2(requestFor(renamed, "key-1")); }),
            conflict);
  // The plan is identical here and only the activation mode differs, which shows that the mode
  // counts as part of the request.
  EXPECT_EQ(test::journalErrorOf([&] {
              journal().beginDatabasePlanActivationV2(requestFor(
                  plan, "key-1", RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact));
            }),
            conflict);
  // Still answered after the activation ended.
  journal().failDatabasePlanActivationV2(first.operationId, first.checkpoint);
  // The answer is the failed record, not a fresh attempt. A caller that wants to try again needs a
  // new key.
  EXPECT_EQ(journal().beginDatabasePlanActivationV2(requestFor(plan, "key-1")).state,
            RuntimeOperationStateV1::failed);
  EXPECT_EQ(test::journalErrorOf(
                [&] { journal().beginDatabasePlanActivationV2(requestFor(renamed, "key-1")); }),
            conflict);
}

// Each refusal removes the cause of the one before, so the order of the blocks matters. The counts
// at the end cover all the refused calls together.
TEST_F(DatabasePlanActivationTest, BeginRefusesConflictsAndWritesNothing) {
  const auto attachment = postgres();
  journal().beginDatabasePlanActivationV2(requestFor(planFor("rel-1", {attachment}), "key-1"));

  // The release is taken, even under a new key.
  EXPECT_EQ(test::journalErrorOf([&] {
              journal().beginDatabasePlanActivationV2(
                  requestFor(planFor("rel-1", {attachment}), "key-2"));
            }),
            RuntimeJournalError::planConflict("rel-1"));
  // A new release and a new key do not help while the application still has an activation under
  // way.
  const auto conflicting =
      RuntimeJournalError::invalidTransition("application already has a conflicting activation");
  EXPECT_EQ(test::journalErrorOf([&] {
              journal().beginDatabasePlanActivationV2(
                  requestFor(planFor("rel-2", {attachment}), "key-2"));
            }),
            conflicting);
  // Without the candidate pointer the pending activation still blocks.
  rawExecute("UPDATE applications SET candidate_release_id = NULL, candidate_generation = NULL");
  EXPECT_EQ(test::journalErrorOf([&] {
              journal().beginDatabasePlanActivationV2(
                  requestFor(planFor("rel-2", {attachment}), "key-2"));
            }),
            conflicting);
  // Changing the state column lifts the block from the pending activation, so the next refusal can
  // only come from the attachment.
  rawExecute("UPDATE database_plan_activations_v2 SET state = 'failed'");
  auto stale = attachment;
  // The plan now claims a revision one higher than the stored attachment has, so it no longer
  // describes the current row. The conflict is reported against the new release, "rel-2".
  stale.revision += 1;
  EXPECT_EQ(
      test::journalErrorOf([&] {
        journal().beginDatabasePlanActivationV2(requestFor(planFor("rel-2", {stale}), "key-2"));
      }),
      RuntimeJournalError::planConflict("rel-2"));

  // "app-9" has never been activated, so there is no artifact it could reuse.
  auto newcomer = planFor("rel-9", {});
  newcomer.basePlan.identity.runtimeApplicationId = "app-9";
  EXPECT_EQ(test::journalErrorOf([&] {
              journal().beginDatabasePlanActivationV2(requestFor(
                  newcomer, "key-9", RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact));
            }),
            RuntimeJournalError::invalidTransition(
                "active-artifact reuse requires an active application"));
  // Only the first begin left a release, and the refused newcomer did not leave an application row
  // behind.
  EXPECT_EQ(count("releases"), 1);
  EXPECT_EQ(count("applications", "runtime_application_id = 'app-9'"), 0);
}

// Follows one activation to its route, checking the release columns after each step, then replays
// earlier steps against the finished route.
TEST_F(DatabasePlanActivationTest, PlainPathRecordsEvidenceOnTheReleaseAndOwnsItsResources) {
  const auto plan = planFor("rel-1", {postgres()});
  const Record begun = journal().beginDatabasePlanActivationV2(requestFor(plan, "key-1"));
  const std::string& id = begun.operationId;

  // Out of order.
  EXPECT_EQ(test::journalErrorOf(
                [&] { journal().recordDatabasePlanCandidateV2(id, candidateFor(begun)); }),
            notCurrent());

  const Record withArtifact = journal().recordDatabasePlanArtifactV2(id, verifiedArtifact());
  // The first recorded evidence moves the operation from pending to running.
  EXPECT_EQ(withArtifact.state, RuntimeOperationStateV1::running);
  EXPECT_EQ(withArtifact.checkpoint, "artifact_prepared");
  EXPECT_EQ(releaseColumn("oci_digest"), "sha256:image-1");
  EXPECT_EQ(releaseColumn("inspection_status"), "passed");
  EXPECT_EQ(releaseColumn("CAST(violation_codes_json AS TEXT)"), "[]");

  journal().recordDatabasePlanAttachmentsPreparedV2(id, preparedFor(plan));
  const Record started = journal().recordDatabasePlanCandidateV2(id, candidateFor(begun));
  EXPECT_EQ(started.checkpoint, "candidate_started");
  // The release becomes ready as soon as the candidate has started; its health is recorded
  // separately by the next step.
  EXPECT_EQ(releaseColumn("lifecycle"), "ready");
  EXPECT_EQ(releaseColumn("local_url"), "http://127.0.0.1:40001");
  EXPECT_EQ(releaseColumn("provider_instance_id"), "container-app");

  journal().recordDatabasePlanCandidateHealthyV2(id);
  EXPECT_EQ(releaseColumn("candidate_healthy"), "1");
  const Record routed = journal().recordDatabasePlanRouteV2(id, route());
  EXPECT_EQ(routed.checkpoint, "route_activated");
  EXPECT_EQ(releaseColumn("route_binding_id"), "rb-1");
  EXPECT_EQ(releaseColumn("gateway_activated"), "1");
  EXPECT_EQ(stored(id), routed);

  // Every step's resources are owned by the release, labelled with both plan hashes.
  EXPECT_EQ(count("resources", "release_id = 'rel-1' AND state = 'owned'"), 5);
  const auto labels = rawString(
      "SELECT CAST(ownership_labels_json AS TEXT) FROM resources WHERE resource_id = "
      "'connector-att-1'");
  ASSERT_TRUE(labels);
  const auto json = corvel::parseJson(*labels);
  // The first hash covers the plan with its database attachments and the second only the base
  // plan, so swapping the two labels would fail here.
  EXPECT_EQ(json["io.tavrin.database-plan-hash"], plan.planHash());
  EXPECT_EQ(json["io.tavrin.plan-hash"], plan.basePlan.planHash());
  EXPECT_EQ(json["io.tavrin.operation-id"], id);
  EXPECT_EQ(json["io.tavrin.version-id"], "rel-1");

  // Replays answer with the stored record, also after the activation moved on; other evidence
  // is refused.
  advance(std::chrono::seconds(1));
  // Replaying the first step returns the record at "route_activated", so a late retry neither
  // moves the checkpoint back nor writes the evidence again.
  EXPECT_EQ(journal().recordDatabasePlanArtifactV2(id, verifiedArtifact()), routed);
  EXPECT_EQ(journal().recordDatabasePlanCandidateHealthyV2(id), routed);
  EXPECT_EQ(journal().recordDatabasePlanRouteV2(id, route()), routed);
  // The route binding id is still "rb-1"; one extra resource is enough to make the replay count as
  // different evidence.
  auto moreResources = route();
  moreResources.resources.push_back(resource("rb-2", Kind::routeBinding));
  EXPECT_EQ(test::journalErrorOf([&] { journal().recordDatabasePlanRouteV2(id, moreResources); }),
            RuntimeJournalError::planConflict(id));
  // This artifact would pass verification by itself. It is refused because it differs from the
  // recorded one, hence a plan conflict and not the "not verified" error.
  EXPECT_EQ(test::journalErrorOf(
                [&] { journal().recordDatabasePlanArtifactV2(id, verifiedArtifact("sha256:x")); }),
            RuntimeJournalError::planConflict(id));
  // A replay whose owned resource vanished is refused as well.
  rawExecute("DELETE FROM resources WHERE resource_id = 'img-1'");
  // The evidence matches the record, so the refusal shows that a replay also compares the owned
  // resource rows.
  EXPECT_EQ(
      test::journalErrorOf([&] { journal().recordDatabasePlanArtifactV2(id, verifiedArtifact()); }),
      RuntimeJournalError::planConflict(id));
}

// Every bad submission is made at the checkpoint where its step is due, so the evidence is what
// gets refused. The valid submission that follows proves the refusal did not use up the step.
TEST_F(DatabasePlanActivationTest, StepsRefuseEvidenceThatDoesNotHold) {
  const auto plan = planFor("rel-1", {postgres()});
  const Record begun = journal().beginDatabasePlanActivationV2(requestFor(plan, "key-1"));
  const std::string& id = begun.operationId;

  const auto unverified =
      RuntimeJournalError::invalidTransition("database-plan artifact is not verified");
  auto otherDigest = verifiedArtifact();
  otherDigest.inspection.inspectedArtifactDigest = "sha256:other";
  auto withViolation = verifiedArtifact();
  withViolation.inspection.violationCodes = {"root_user"};
  auto pending = verifiedArtifact();
  pending.inspection.status = corvel::RuntimeInspectionStatusV1::pending;
  // The three cover a digest that was not the one inspected, a passed inspection that still lists
  // a violation, and an inspection that has not finished. Each must fail by itself with the same
  // error.
  for (const auto& artifact : {otherDigest, withViolation, pending}) {
    EXPECT_EQ(test::journalErrorOf([&] { journal().recordDatabasePlanArtifactV2(id, artifact); }),
              unverified);
  }
  journal().recordDatabasePlanArtifactV2(id, verifiedArtifact());

  auto wrongDNS = preparedFor(plan);
  // A public address replaces the private 10.0.0.2. This refusal is raised as a database security
  // error and not as a journal error, so it is checked by exception type.
  wrongDNS.privateDNS[0].connectorIPv4 = "8.8.8.8";
  EXPECT_THROW(journal().recordDatabasePlanAttachmentsPreparedV2(id, wrongDNS),
               RuntimeDatabaseSecurityV2Error);
  journal().recordDatabasePlanAttachmentsPreparedV2(id, preparedFor(plan));

  const auto identity =
      RuntimeJournalError::invalidTransition("database-plan candidate identity is invalid");
  // In turn: a host name in place of the literal loopback address, the wrong scheme, no port, and
  // text that is no URL.
  for (const char* url :
       {"http://localhost:40001", "https://127.0.0.1:40001", "http://127.0.0.1/", "not a url"}) {
    auto candidate = candidateFor(begun);
    candidate.localURL = url;
    EXPECT_EQ(test::journalErrorOf([&] { journal().recordDatabasePlanCandidateV2(id, candidate); }),
              identity)
        << url;
  }
  auto otherInstance = candidateFor(begun);
  // The instance id must be the one begin derived for this operation, even if everything else
  // about the candidate fits.
  otherInstance.runtimeInstanceId = "runtime-v2-other";
  EXPECT_EQ(
      test::journalErrorOf([&] { journal().recordDatabasePlanCandidateV2(id, otherInstance); }),
      identity);

  // Nothing of the refused steps was written.
  const Record recorded = stored(id);
  // The checkpoint is still that of the last accepted step, so the refused candidates left no
  // partial progress.
  EXPECT_EQ(recorded.checkpoint, "attachments_prepared");
  EXPECT_EQ(releaseColumn("local_url"), "<null>");
  EXPECT_EQ(count("resources", "resource_id = 'container-app'"), 0);

  // Revoking and finishing wait for the observed activation.
  EXPECT_EQ(
      test::journalErrorOf([&] { journal().recordDatabasePlanReplacedBindingsRevokedV2(id); }),
      notCurrent());
  EXPECT_EQ(test::journalErrorOf([&] { journal().finishDatabasePlanActivationV2(id); }),
            notCurrent());
}

// A SQLite attachment adds a stage between candidate health and route. The earlier steps pass as
// usual and only the route is held back.
TEST_F(DatabasePlanActivationTest, SQLitePlanRoutesOnlyAfterItsWritersAreActivated) {
  const auto sqlite = addAttachedDatabase(test::managedSQLiteResource("db-s"), "att-s", "app-1");
  const Record healthy = healthyActivation(planFor("rel-1", {sqlite}));
  const auto refused = RuntimeJournalError::invalidTransition(
      "database-plan route cannot precede SQLite writer activation");
  EXPECT_EQ(test::journalErrorOf(
                [&] { journal().recordDatabasePlanRouteV2(healthy.operationId, route()); }),
            refused);
  // The separate route check must give the same refusal as recording the route, so a caller that
  // asks first gets the same answer.
  EXPECT_EQ(test::journalErrorOf([&] {
              journal().validateDatabasePlanCandidateRouteV2(healthy.context, *healthy.candidate);
            }),
            refused);
  EXPECT_EQ(releaseColumn("route_binding_id"), "<null>");
}

// Duplicates are merged before the limit of 64 is applied, and the result comes back in a fixed
// order.
TEST_F(DatabasePlanActivationTest, OwnedResourcesAreMergedBoundedAndSorted) {
  const Record record =
      journal().beginDatabasePlanActivationV2(requestFor(planFor("rel-1", {}), "key-1"));
  // 63 volumes, one of them twice, and a backup: 64 distinct resources.
  std::vector<RuntimePlanAdapterResource> resources;
  // Starting at 100 keeps every id three digits long, "res-100" to "res-162", so text order and
  // numeric order agree in the checks below.
  for (int index = 0; index < 63; ++index) {
    resources.push_back(resource("res-" + std::to_string(100 + index), Kind::volume));
  }
  resources.push_back(resources.front());
  resources.push_back(resource("b-backup", Kind::backup));

  const auto owned = ownedDatabasePlanResourcesV2(resources, record);
  // 65 entries went in, and the repeated "res-100" counts once, which lands exactly on the limit.
  ASSERT_EQ(owned.size(), 64u);
  EXPECT_EQ(owned.front().resourceId, "b-backup");  // "backup" sorts first
  EXPECT_EQ(owned[1].resourceId, "res-100");
  EXPECT_EQ(owned.back().resourceId, "res-162");

  // This is the 65th distinct resource, one more than allowed.
  resources.push_back(resource("c-image", Kind::image));
  EXPECT_EQ(test::journalErrorOf([&] { ownedDatabasePlanResourcesV2(resources, record); }),
            RuntimeJournalError::boundExceeded("database_plan_adapter_resources"));
  EXPECT_EQ(test::journalErrorOf([&] {
              // The id and kind are equal but the provider ids are "res-1" and "other". Only
              // identical entries may merge, so this is a conflict.
              ownedDatabasePlanResourcesV2(
                  {resource("res-1", Kind::volume), resource("res-1", Kind::volume, "other")},
                  record);
            }),
            RuntimeJournalError::planConflict("res-1"));
  auto drifted = record;
  // The recorded hash no longer belongs to the plan in the context. The record is refused even
  // with an empty resource list, so nothing can be labelled from it.
  drifted.context.planHash = "sha256:" + std::string(64, '0');
  EXPECT_EQ(test::journalErrorOf([&] { ownedDatabasePlanResourcesV2({}, drifted); }),
            RuntimeJournalError::planConflict(record.operationId));
}

// Failing closes the activation and its release, leaves a pointer it does not own alone, and has
// no further effect when repeated.
TEST_F(DatabasePlanActivationTest, FailEndsAnUnobservedActivationOnce) {
  const auto attachment = postgres();
  const Record begun =
      journal().beginDatabasePlanActivationV2(requestFor(planFor("rel-1", {attachment}), "key-1"));
  const std::string& id = begun.operationId;

  // The stored checkpoint is "failed_after_" plus the given text. The prefix has 13 characters, so
  // 116 more make 129, one over the limit of 128.
  const auto bound = RuntimeJournalError::boundExceeded("database_plan_activation_failure");
  EXPECT_EQ(test::journalErrorOf(
                [&] { journal().failDatabasePlanActivationV2(id, std::string(116, 'c')); }),
            bound);
  EXPECT_EQ(test::journalErrorOf(
                [&] { journal().failDatabasePlanActivationV2(std::string(129, 'o'), "x"); }),
            bound);

  // Another candidate took the application's pointer meanwhile: it stays.
  rawExecute(
      "INSERT INTO releases (release_id, runtime_application_id, generation, role, "
      "plan_hash, request_hash, lifecycle, created_at, updated_at) VALUES "
      "('rel-other', 'app-1', 5, 'candidate', 'p', 'r', 'prepared', 0, 0)");
  rawExecute(
      "UPDATE applications SET candidate_release_id = 'rel-other', "
      "candidate_generation = 5");
  // 13 + 115 = 128, the longest checkpoint that is still accepted.
  const std::string checkpoint(115, 'c');
  journal().failDatabasePlanActivationV2(id, checkpoint);
  const Record failed = stored(id);
  EXPECT_EQ(failed.state, RuntimeOperationStateV1::failed);
  EXPECT_EQ(failed.checkpoint, "failed_after_" + checkpoint);
  EXPECT_EQ(releaseColumn("role"), "failed");
  EXPECT_EQ(releaseColumn("lifecycle"), "failed");
  EXPECT_EQ(journal().applicationState("app-1")->candidateReleaseId, "rel-other");

  // A second failure keeps the first checkpoint and time; steps are closed.
  const auto terminalAt = rawString(
      "SELECT terminal_at FROM database_plan_activations_v2 WHERE operation_id = '" + id + "'");
  // The clock moves so that a second failure which wrote its own terminal time would show up as a
  // changed value.
  advance(std::chrono::seconds(30));
  journal().failDatabasePlanActivationV2(id, "later");
  EXPECT_EQ(stored(id), failed);
  EXPECT_EQ(rawString("SELECT terminal_at FROM database_plan_activations_v2"), terminalAt);
  // Even the first step, never recorded for this activation, is refused once it has failed.
  EXPECT_EQ(
      test::journalErrorOf([&] { journal().recordDatabasePlanArtifactV2(id, verifiedArtifact()); }),
      notCurrent());
}

TEST_F(DatabasePlanActivationTest, FailClearsItsOwnCandidateAndRefusesAnObservedActivation) {
  const Record healthy = healthyActivation(planFor("rel-1", {postgres()}));
  journal().failDatabasePlanActivationV2(healthy.operationId, healthy.checkpoint);
  const auto application = journal().applicationState("app-1");
  // The pointer still named this activation's own release, so both halves of it are cleared, which
  // frees the application for the next begin.
  EXPECT_EQ(application->candidateReleaseId, std::nullopt);
  EXPECT_EQ(application->candidateGeneration, std::nullopt);
  // The failed attempt's resources were discarded before the next one reuses their names.
  rawExecute("DELETE FROM resources");

  // The database and attachment rows already exist, so the attachment is read back and not added
  // again. A new release and key are needed because the failed attempt keeps its own.
  const Record observed =
      healthyActivation(planFor("rel-2", {storedAttachment("db-1", "att-1")}), "key-2");
  journal().recordDatabasePlanRouteV2(observed.operationId, route());
  observe(stored(observed.operationId));
  // Once observed, the release is the application's active one, so failing the activation would
  // contradict what is running. The role check below shows the refusal left it untouched.
  EXPECT_EQ(
      test::journalErrorOf([&] {
        journal().failDatabasePlanActivationV2(observed.operationId, "observed_persisted");
      }),
      RuntimeJournalError::invalidTransition("observed database-plan activation cannot be failed"));
  EXPECT_EQ(releaseColumn("role", "rel-2"), "active");
}

// Later lookups depend on the finished record: evidence for the active release, the successful
// activation of a release, and the list used to recover databases. The second half damages one
// part at a time.
TEST_F(DatabasePlanActivationTest, FinishedActivationIsTheEvidenceOfItsRelease) {
  const auto plan = planFor("rel-1", {postgres()});
  const Record finished = succeededActivation(plan);
  EXPECT_EQ(finished.state, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(finished.checkpoint, "active");
  EXPECT_TRUE(finished.replacedBindingsRevoked);
  // Finishing again returns the same record, so a caller that lost the first answer may repeat the
  // call.
  EXPECT_EQ(journal().finishDatabasePlanActivationV2(finished.operationId), finished);
  EXPECT_EQ(count("database_plan_activations_v2", "terminal_at IS NOT NULL"), 1);

  EXPECT_EQ(journal().activeDatabasePlanEvidenceV2("app-1", "rel-1"), finished.context);
  EXPECT_EQ(journal().successfulDatabasePlanActivationV2("rel-1"), finished);
  EXPECT_EQ(journal().successfulDatabasePlanActivationV2("rel-9"), std::nullopt);

  const auto candidates = journal().databaseDesiredStateRecoveryCandidatesV2();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].context, finished.context);
  ASSERT_EQ(candidates[0].databases.size(), 1u);
  EXPECT_EQ(candidates[0].databases[0].id(), "db-1");

  // An active release without a V2 plan is not a database recovery candidate.
  reserveApplication("app-2");
  rawExecute(
      "INSERT INTO releases (release_id, runtime_application_id, generation, role, "
      "plan_hash, request_hash, lifecycle, created_at, updated_at) VALUES "
      "('rel-v1', 'app-2', 1, 'active', 'p', 'r', 'active', 0, 0)");
  rawExecute(
      "UPDATE applications SET active_release_id = 'rel-v1', active_generation = 1 "
      "WHERE runtime_application_id = 'app-2'");
  EXPECT_EQ(journal().databaseDesiredStateRecoveryCandidatesV2().size(), 1u);
  // A release without a V2 plan gives an empty answer and no error, unlike a V2 release whose
  // evidence is damaged.
  EXPECT_EQ(journal().activeDatabasePlanEvidenceV2("app-2", "rel-v1"), std::nullopt);

  // The release's evidence must stay whole.
  rawExecute("UPDATE releases SET control_plane_recorded = 0");
  // An active V2 release that is not marked as recorded by the control plane is treated as
  // corruption, not as missing evidence.
  EXPECT_EQ(test::journalErrorOf([&] { journal().activeDatabasePlanEvidenceV2("app-1", "rel-1"); }),
            RuntimeJournalError::corruptDatabase("active V2 activation evidence is incomplete"));
  rawExecute("UPDATE releases SET control_plane_recorded = 1");
  // One attachment that is not ready makes the whole listing fail; it is not silently left out of
  // the candidates.
  rawExecute("UPDATE database_attachments_v2 SET observed_state = 'degraded'");
  EXPECT_EQ(
      test::journalErrorOf([&] { journal().databaseDesiredStateRecoveryCandidatesV2(); }),
      RuntimeJournalError::invalidTransition("active V2 attachment is not ready for recovery"));
  // The release is still active and has a V2 plan but no successful activation to back it, so the
  // lookup reports a conflict and not an empty answer.
  rawExecute("UPDATE database_plan_activations_v2 SET state = 'failed'");
  EXPECT_EQ(test::journalErrorOf([&] { journal().activeDatabasePlanEvidenceV2("app-1", "rel-1"); }),
            RuntimeJournalError::planConflict("rel-1"));
}

// Reuse is allowed only if the new plan could have produced the active artifact and that artifact
// passed inspection. Each refused begin writes nothing, so "rel-2" and "key-2" stay free for the
// last one.
TEST_F(DatabasePlanActivationTest, ConfigurationOnlyActivationReusesOnlyAVerifiedActiveArtifact) {
  const auto attachment = postgres();
  succeededActivation(planFor("rel-1", {attachment}));
  const auto reuse = RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact;

  auto changedSource = planFor("rel-2", {attachment});
  // Other source content would need a new build, so the active artifact cannot stand for this
  // plan.
  changedSource.basePlan.sourceSHA256 = "sha256:" + std::string(64, 'e');
  EXPECT_EQ(test::journalErrorOf([&] {
              journal().beginDatabasePlanActivationV2(requestFor(changedSource, "key-2", reuse));
            }),
            RuntimeJournalError::invalidTransition(
                "configuration-only activation cannot reuse the active artifact"));
  // The plan is acceptable here, but the active release's inspected digest now differs from its
  // OCI digest, so the inspection no longer vouches for that artifact.
  rawExecute("UPDATE releases SET inspected_artifact_digest = 'sha256:other'");
  EXPECT_EQ(test::journalErrorOf([&] {
              journal().beginDatabasePlanActivationV2(
                  requestFor(planFor("rel-2", {attachment}), "key-2", reuse));
            }),
            RuntimeJournalError::invalidTransition(
                "configuration-only activation cannot reuse the active artifact"));
  rawExecute("UPDATE releases SET inspected_artifact_digest = oci_digest");

  auto renamed = planFor("rel-2", {attachment});
  renamed.basePlan.displayName = "Only the name changed";
  const Record second =
      journal().beginDatabasePlanActivationV2(requestFor(renamed, "key-2", reuse));
  // The activation builds on the active release: "rel-1" becomes the previous release and the
  // generation goes from 1 to 2.
  EXPECT_EQ(second.context.previousReleaseId, "rel-1");
  EXPECT_EQ(second.context.generation, 2u);
}

// The check compares a candidate with the record, the release row and the owned resources. Each
// case changes one of these and mostly undoes it before the next, so the sequence must stay in
// this order.
TEST_F(DatabasePlanActivationTest, RouteCheckMatchesTheRecordedEvidence) {
  const Record healthy = healthyActivation(planFor("rel-1", {postgres()}));
  const auto& candidate = *healthy.candidate;
  const auto check = [&](const RuntimeDatabasePlanCandidateV2& routed) {
    return test::journalErrorOf(
        [&] { journal().validateDatabasePlanCandidateRouteV2(healthy.context, routed); });
  };
  // The unchanged candidate must pass first; otherwise the refusals below would prove nothing.
  EXPECT_NO_THROW(journal().validateDatabasePlanCandidateRouteV2(healthy.context, candidate));

  auto otherInstance = candidate;
  otherInstance.runtimeInstanceId = "runtime-v2-other";
  // A foreign instance id means the candidate does not belong to this context at all, which is
  // reported separately from evidence that has drifted.
  EXPECT_EQ(check(otherInstance),
            RuntimeJournalError::invalidTransition("database-plan route context is invalid"));
  const auto drifted =
      RuntimeJournalError::invalidTransition("database-plan route evidence drifted");
  auto otherProvider = candidate;
  otherProvider.providerInstanceId = "container-other";
  EXPECT_EQ(check(otherProvider), drifted);

  // An owned resource that differs is refused by the resource check itself; a missing one drifts.
  rawExecute("UPDATE resources SET provider_id = 'other' WHERE resource_id = 'net-app'");
  EXPECT_EQ(check(candidate), RuntimeJournalError::planConflict("net-app"));
  rawExecute("UPDATE resources SET provider_id = 'net-app' WHERE resource_id = 'net-app'");
  // The gateway flag is set by the route step, so finding it set before any route is recorded
  // contradicts the record.
  rawExecute("UPDATE releases SET gateway_activated = 1");
  EXPECT_EQ(check(candidate), drifted);
  rawExecute("UPDATE releases SET gateway_activated = 0");

  // Without SQLite attachments only "candidate_healthy" may route.
  rewrite(healthy.operationId, [](Record& r) {
    r.checkpoint = std::string(kDatabasePlanCheckpointSQLiteCandidateWritersActivated);
  });
  EXPECT_EQ(check(candidate), RuntimeJournalError::invalidTransition(
                                  "database-plan route cannot precede SQLite writer activation"));
  // The checkpoint is valid again, but the record now holds a route that "candidate_healthy"
  // cannot have yet.
  rewrite(healthy.operationId, [](Record& r) {
    r.checkpoint = std::string(kDatabasePlanCheckpointCandidateHealthy);
    r.route = route();
  });
  EXPECT_EQ(check(candidate), drifted);
  // The route is removed again so that the deleted network resource is the only difference left
  // for the next check.
  rewrite(healthy.operationId, [](Record& r) { r.route.reset(); });
  rawExecute("DELETE FROM resources WHERE resource_id = 'net-app'");
  EXPECT_EQ(check(candidate), drifted);

  journal().failDatabasePlanActivationV2(healthy.operationId, healthy.checkpoint);
  // "net-app" is still missing here, yet the error is about the closed activation, so that is
  // judged before any drift.
  EXPECT_EQ(check(candidate), notCurrent());
}

// State, checkpoint and generation are kept both as columns and inside the stored record, and a
// read accepts the row only if they agree.
TEST_F(DatabasePlanActivationTest, ReadBackRefusesRowsThatDisagreeWithTheirRecord) {
  const Record begun =
      journal().beginDatabasePlanActivationV2(requestFor(planFor("rel-1", {}), "key-1"));
  const std::string where = " WHERE operation_id = '" + begun.operationId + "'";
  const auto inconsistent =
      RuntimeJournalError::corruptDatabase("database-plan activation record is inconsistent");
  // Each case changes a single column and then restores the value begin wrote, so no disagreement
  // carries over into the next case.
  const struct {
    const char* change;
    const char* undo;
  } cases[] = {
      {"SET state = 'running'", "SET state = 'pending'"},
      {"SET checkpoint = 'artifact_prepared'", "SET checkpoint = 'intent_recorded'"},
      {"SET generation = 2", "SET generation = 1"},
  };
  for (const auto& c : cases) {
    rawExecute(std::string("UPDATE database_plan_activations_v2 ") + c.change + where);
    EXPECT_EQ(test::journalErrorOf([&] { stored(begun.operationId); }), inconsistent) << c.change;
    rawExecute(std::string("UPDATE database_plan_activations_v2 ") + c.undo + where);
  }
  EXPECT_EQ(stored(begun.operationId), begun);
  // The text is valid JSON but holds none of the record's fields, and it is reported with the same
  // error as a mismatched column.
  rawExecute("UPDATE database_plan_activations_v2 SET record_blob = CAST('{}' AS BLOB)" + where);
  EXPECT_EQ(test::journalErrorOf([&] { stored(begun.operationId); }), inconsistent);

  EXPECT_EQ(test::journalErrorOf([&] { stored("op-unknown"); }),
            RuntimeJournalError::recordNotFound("op-unknown"));
  // The line break makes the operation id unacceptable before any lookup, so the error is a bound
  // and not a missing record.
  EXPECT_EQ(test::journalErrorOf([&] { journal().recordDatabasePlanCandidateHealthyV2("op\n1"); }),
            RuntimeJournalError::boundExceeded("database_plan_activation_operation"));
  EXPECT_EQ(test::journalErrorOf([&] {
              journal().onQueue([&](RuntimeJournalDatabase& database) {
                auto orphan = begun;
                // Persisting only updates an existing row. An unknown operation id is an error and
                // does not create a new activation.
                orphan.operationId = "op-unknown";
                persistDatabasePlanActivationV2(database, orphan, std::nullopt, now());
              });
            }),
            RuntimeJournalError::recordNotFound("op-unknown"));
}

// An interruption changes the state but not the progress, so work continues with the step after
// the last recorded checkpoint and the artifact is not recorded again.
TEST_F(DatabasePlanActivationTest, InterruptedActivationResumesWithItsNextStep) {
  const Record begun =
      journal().beginDatabasePlanActivationV2(requestFor(planFor("rel-1", {}), "key-1"));
  journal().recordDatabasePlanArtifactV2(begun.operationId, verifiedArtifact());
  // The returned number is how many activations were marked, here the single running one.
  EXPECT_EQ(journal().onQueue([&](RuntimeJournalDatabase& database) {
    return markRunningDatabasePlanActivationsInterruptedV2(database, now());
  }),
            1u);
  EXPECT_EQ(stored(begun.operationId).state, RuntimeOperationStateV1::interrupted);
  const Record resumed = journal().recordDatabasePlanAttachmentsPreparedV2(
      begun.operationId, preparedFor(begun.context.plan));
  EXPECT_EQ(resumed.state, RuntimeOperationStateV1::running);
  EXPECT_EQ(resumed.checkpoint, "attachments_prepared");
}

// Revealing a binding needs both the database and the attachment to be ready, while the
// desired-attached query looks at the attachment's desired state.
TEST_F(DatabasePlanActivationTest, ReadyBindingNeedsAReadyDatabaseAndAttachment) {
  const auto attachment = postgres();
  const auto binding = journal().readyDatabaseBinding("db-1", "att-1");
  EXPECT_EQ(binding.attachment, attachment);
  EXPECT_EQ(binding.database, test::managedPostgresResource("db-1"));

  const auto notReady =
      RuntimeJournalError::invalidTransition("database binding is not ready for explicit reveal");
  rawExecute("UPDATE database_resources_v2 SET observed_state = 'stopped'");
  EXPECT_EQ(test::journalErrorOf([&] { journal().readyDatabaseBinding("db-1", "att-1"); }),
            notReady);
  EXPECT_EQ(test::journalErrorOf([&] { journal().readyDatabaseBinding("db-1", "att-9"); }),
            notReady);
  // The database is still stopped here, so the bound error shows that the length of the ids is
  // judged before readiness.
  EXPECT_EQ(
      test::journalErrorOf([&] { journal().readyDatabaseBinding("db-1", std::string(257, 'a')); }),
      RuntimeJournalError::boundExceeded("database_binding"));

  // True although the database is observed as stopped, because the question is what is wanted and
  // not what is running.
  EXPECT_TRUE(journal().onQueue([&](RuntimeJournalDatabase& database) {
    return databaseAttachmentIsDesiredAttachedV2(database, "att-1");
  }));
  // An unknown attachment is an error and not false, so a caller cannot mistake a missing row for
  // a detached one.
  EXPECT_EQ(test::journalErrorOf([&] {
              journal().onQueue([&](RuntimeJournalDatabase& database) {
                return databaseAttachmentIsDesiredAttachedV2(database, "att-9");
              });
            }),
            RuntimeJournalError::recordNotFound("att-9"));
}

}  // namespace
}  // namespace tavrin
