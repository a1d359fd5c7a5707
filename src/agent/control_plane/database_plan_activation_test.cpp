// Database-aware activations against devcloud: the journal is driven through a real activation
// of a plan with a PostgreSQL attachment up to its route, which the journal gateway adapter
// switches; the observer then registers the V2 capsule with its binding contracts, the runtime
// instance, the inspection and the runtime state, and a rollback to such a release goes through
// the plan executor to the same observer. Docker work is scripted; the gateway supervisor is a
// stand-in that reports what it was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "agent/control_plane/control_plane_adapter.h"
#include "agent/control_plane/control_plane_records.h"
#include "agent/control_plane/control_plane_test_support.h"
#include "agent/control_plane/database_plan_activation_observer.h"
#include "agent/control_plane/journal_gateway_adapter.h"
#include "agent/control_plane/publication_adapter.h"
#include "agent/executor/executor_test_support.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/journal/database_journal_test_support.h"
#include "agent/journal/journal_open.h"
#include "agent/secrets/application_secret_store.h"
#include "shared/foundation/build_identity.h"

namespace tavrin::test {
namespace {

using Case = RuntimePlanActivationAdapterError::Case;
using Record = RuntimeDatabasePlanActivationRecordV2;

constexpr std::string_view kApplication = "app-local-1";
// The request log records the route template with its placeholder unexpanded, and loggedAt
// compares it as plain text. The same string also serves as the path of a fault rule, so it must
// stay in this form.
const std::string kCapsules = "/api/v1/personal-cloud/devices/apps/{app_id}/capsules";
const std::string kInstances = "/api/v1/personal-cloud/devices/runtime-instances";

/// The activation error case `work` throws; absent when it throws none (or something else).
template <class Work>
std::optional<Case> caseOf(Work&& work) {
  try {
    work();
  } catch (const RuntimePlanActivationAdapterError& error) {
    return error.errorCase();
  } catch (const std::exception& other) {
    // The failure is non-fatal, so the function goes on to return an absent case and the caller's
    // comparison fails too. This line keeps the text of the unexpected exception, which the
    // comparison alone would not show.
    ADD_FAILURE() << "not an activation error: " << other.what();
  }
  return std::nullopt;
}

/// One routed activation: its record, the candidate that runs and the route switched to it.
struct Routed {
  // The record as returned by the route step, so its context belongs to an activation that is
  // already routed. The refusal tests copy a Routed and alter one field, leaving the other parts
  // as the journal has them.
  Record record;
  RuntimeDatabasePlanCandidateV2 candidate;
  RuntimeDatabasePlanRouteV2 route;
};

// A test builds its journal state with attachDatabase, plan and routed, in that order, then hands
// the result to the observer through acknowledge or activate. The journal is shared by the gateway
// adapter and the observer, so what one step records is what the next one checks.
class DatabasePlanActivationTest : public DevcloudAccountTest {
 protected:
  void SetUp() override {
    DevcloudAccountTest::SetUp();
    // Without devcloud the pointers below stay null. The test bodies therefore start with
    // REQUIRE_DEVCLOUD before they touch the journal, and TearDown only resets pointers, which is
    // harmless on null.
    if (!devcloud_) return;
    journal_ = std::make_unique<RuntimeStateJournal>(root_ / "runtime" /
                                                     std::string(kRuntimeJournalFileName));
    loader_ = std::make_shared<URLSessionRuntimeSigningKeysetLoader>(
        nullptr, corvel::TavrinBuildIdentity::agentRootPublicKey(),
        std::make_shared<KeychainRuntimeSigningKeysetTrustStore>(keychain_));
    // Kept as a member as well as handed to the gateway adapter, so a test can read the requests
    // the route step passed on.
    supervisor_ = std::make_shared<RecordingSupervisor>();
    gateway_ = std::make_unique<JournalRuntimePlanGatewayAdapter>(
        *journal_, supervisor_, credentialStore_, "wss://127.0.0.1:8443/internal/corvellink/tunnel",
        std::make_shared<URLSessionRuntimePlanPublicationAdapter>(*journal_, credentialStore_));
    observer_ = std::make_unique<URLSessionRuntimeDatabasePlanActivationObserverV2>(
        *journal_, credentialStore_, loader_);
  }
  void TearDown() override {
    // The observer and the gateway adapter refer to the journal without owning it, so they go
    // first and the journal last. All three are gone before the base class takes down its own
    // part.
    observer_.reset();
    gateway_.reset();
    journal_.reset();
    DevcloudAccountTest::TearDown();
  }

  /// The account's application reserved in the journal, with a ready managed PostgreSQL
  /// database on `device` attached to it.
  corvel::RuntimeDatabaseAttachmentV2 attachDatabase(const std::string& databaseId,
                                                     const std::string& attachmentId,
                                                     const std::string& device) {
    // The workspace, the application identifiers and the display name match those plan() puts in
    // the base plan, so the reservation and the later activation speak of the same application. A
    // test whose plan has no attachment does not call this.
    journal_->reserveRuntimeApplication({.workspaceId = user_.orgId,
                                         .localRecordId = "local-" + std::string(kApplication),
                                         .controlPlaneAppId = appId_,
                                         .runtimeApplicationId = std::string(kApplication),
                                         .displayName = "My Shop"});
    auto database = managedPostgresResource(databaseId, 1, user_.orgId);
    // Set before the attachment is derived from the database, because the attachment takes its
    // placement device from here. That device ends up in the binding contract and decides whether
    // the observer accepts the activation.
    database.placementDeviceId = device;
    auto attachment = attachmentFor(database, attachmentId, std::string(kApplication));
    // A second environment entry beside the one attachmentFor supplies, so the contract has a list
    // of two to carry, which the first test counts.
    attachment.environment.insert(attachment.environment.begin(),
                                  {"DATABASE_HOST", corvel::RuntimeDatabaseBindingOutputV2::host});
    // The rows go straight into the journal as already attached and ready, so no database has to
    // be provisioned. One transaction holds both, so the attachment is not stored without its
    // database.
    journal_->onQueue([&](RuntimeJournalDatabase& rows) {
      rows.transaction([&] {
        insertTestDatabaseRow(rows, database, {}, journal_->now());
        insertTestAttachmentRow(rows, attachment, "attached", "ready", journal_->now());
      });
    });
    // The returned value is the one just stored. Plans must be built from it, so that the
    // attachments they name agree with the journal's rows.
    return attachment;
  }

  corvel::RuntimePlanV2 plan(const std::string& release,
                             std::vector<corvel::RuntimeDatabaseAttachmentV2> attachments) {
    corvel::RuntimePlanV1 base = smallPlanWithOwnRecord(std::string(kApplication), release);
    base.workspaceId = user_.orgId;
    base.displayName = "My Shop";
    base.identity.controlPlaneAppId = appId_;
    // Derived from the release, so rel-1 gets cap-rel-1 and rel-2 gets cap-rel-2, and two releases
    // in one test do not share a capsule.
    base.identity.controlPlaneCapsuleId = "cap-" + release;
    return {.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
            .basePlan = std::move(base),
            .databaseAttachments = std::move(attachments)};
  }

  /// The plan's activation recorded up to its healthy candidate, then routed by the journal
  /// gateway adapter.
  Routed routed(const corvel::RuntimePlanV2& plan, int port) {
    // The key is derived from the release as well, key-rel-1 for rel-1, so a second release in the
    // same test begins an operation of its own and is not taken for a repeat of the first.
    const auto request = databasePlanRequest(
        plan.basePlan, "key-" + plan.basePlan.identity.releaseId, plan.databaseAttachments);
    const Record begun = journal_->beginDatabasePlanActivationV2(request);
    const std::string& id = begun.operationId;
    // No image is built; a hash of the release identifier gives a well-formed digest that differs
    // between releases. The reference, the OCI digest and the inspected digest all use it, so the
    // artifact and its inspection agree.
    const std::string digest = corvel::sha256Digest(plan.basePlan.identity.releaseId);
    journal_->recordDatabasePlanArtifactV2(
        id, {.artifact = {.reference = "tavrin.local/app@" + digest, .ociDigest = digest},
             .inspection = {.status = corvel::RuntimeInspectionStatusV1::passed,
                            .inspectedArtifactDigest = digest,
                            .violationCodes = {}}});
    journal_->recordDatabasePlanAttachmentsPreparedV2(
        id, preparedPostgresAttachments(plan.databaseAttachments));
    // The runtime instance identifier comes from the record that began the activation, while the
    // container name and port are made up by the test. The same candidate goes to the journal and
    // to the gateway, and the observer later compares it with the journal's.
    const RuntimeDatabasePlanCandidateV2 candidate{
        .runtimeInstanceId = begun.context.runtimeInstanceId,
        .providerInstanceId = "container-" + plan.basePlan.identity.releaseId,
        .localURL = "http://127.0.0.1:" + std::to_string(port),
        .resources = {}};
    journal_->recordDatabasePlanCandidateV2(id, candidate);
    // The candidate is recorded and then marked healthy before the gateway is asked to switch to
    // it, the order a real activation follows.
    journal_->recordDatabasePlanCandidateHealthyV2(id);
    const RuntimePlanGatewayOutput output =
        gateway_->activateDatabasePlanCandidateV2(begun.context, candidate);
    // The route is taken from the gateway's answer, not invented here, so its binding identifier
    // has the form the observer accepts. The refusal test replaces it with a plain rb-1 to show
    // the difference.
    const RuntimeDatabasePlanRouteV2 route{.routeBindingId = output.routeBindingId,
                                           .resources = output.resources};
    return {journal_->recordDatabasePlanRouteV2(id, route), candidate, route};
  }

  void acknowledge(const Routed& activation) {
    observer_->acknowledgeDatabasePlanActivationV2(activation.record.context, activation.candidate,
                                                   activation.route);
  }

  /// The activation acknowledged and finished: its release is the active one.
  void activate(const Routed& activation) {
    // The acknowledgement has to come before the finish. Once the release is the active one, the
    // observer refuses the deployment's acknowledgement with incompleteJournalEvidence, as the
    // refusal test shows.
    acknowledge(activation);
    finishRoutedDatabasePlanActivation(*journal_, activation.record.operationId);
  }

  // The log keeps a request's body as JSON text inside a string, so it needs a second parse before
  // its fields can be read.
  static Json bodyOf(const Json& logged) {
    return corvel::parseJson(logged["body"].get<std::string>());
  }
  // Returns the first match in the log. Tests that look at a later activation clear the log
  // beforehand, or they would read the earlier activation's request to the same route.
  static Json loggedAt(const std::string& route) {
    for (const Json& request : loggedRequests()) {
      if (request["route"] == route) return request;
    }
    ADD_FAILURE() << "no request to " << route;
    return Json::object();
  }

  // Declared before the objects that refer to it. Members are destroyed in reverse order, so the
  // journal outlives them even without the resets in TearDown.
  std::unique_ptr<RuntimeStateJournal> journal_;
  std::shared_ptr<URLSessionRuntimeSigningKeysetLoader> loader_;
  std::shared_ptr<RecordingSupervisor> supervisor_;
  std::unique_ptr<JournalRuntimePlanGatewayAdapter> gateway_;
  std::unique_ptr<URLSessionRuntimeDatabasePlanActivationObserverV2> observer_;
};

TEST_F(DatabasePlanActivationTest, AnActivationRegistersItsContractsInstanceInspectionAndState) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  const auto attachment = attachDatabase("db-orders", "att-orders", credentials_.deviceId);
  const corvel::RuntimePlanV2 first = plan("rel-1", {attachment});
  const Routed one = routed(first, 40101);

  // The route step handed the gateway the candidate's binding.
  ASSERT_EQ(supervisor_->requests.size(), 1u);
  ASSERT_EQ(supervisor_->requests[0].bindings.size(), 1u);
  EXPECT_EQ(supervisor_->requests[0].bindings[0].loopbackURL, "http://127.0.0.1:40101");
  EXPECT_EQ(supervisor_->requests[0].bindings[0].releaseId, "rel-1");

  // Drops what was logged during setup and routing, so that the requests found below come from the
  // acknowledgement.
  devcloud_->hook("DELETE", "requests");
  activate(one);
  // The expected contracts are computed from the plan with the shared helper, so these checks
  // prove that they were sent unchanged. Their exact order and text are pinned by the
  // BindingContracts test at the end.
  const auto contracts = bindingContracts(first.databaseAttachments);
  const Json capsule = loggedAt(kCapsules);
  // The whole key list is compared, so a field added to the request fails the test just as a
  // missing one does.
  EXPECT_EQ(
      keysOf(capsule["body"]),
      (std::vector<std::string>{"artifact_digest", "capsule_id", "database_bindings",
                                "datastore_kind", "device_id", "internal_port", "plan_hash",
                                "plan_schema_version", "resources", "runtime_application_id",
                                "runtime_kind", "session_token", "source_digest", "version_id"}));
  const Json capsuleBody = bodyOf(capsule);
  EXPECT_EQ(capsuleBody["database_bindings"], Json(contracts));
  EXPECT_EQ(capsuleBody["plan_hash"], first.planHash()) << "the V2 plan's hash";
  // The plan does have a PostgreSQL attachment, but it is described by database_bindings; the
  // datastore kind of such a capsule stays none.
  EXPECT_EQ(capsuleBody["datastore_kind"], "none");
  ASSERT_EQ(contracts.size(), 1u);
  EXPECT_EQ(contracts[0].deviceId, credentials_.deviceId);
  EXPECT_EQ(contracts[0].environment.size(), 2u);

  const Json instance = loggedAt(kInstances);
  EXPECT_EQ(keysOf(instance["body"]),
            (std::vector<std::string>{"app_id", "capsule_id", "database_bindings", "device_id",
                                      "idempotency_key", "plan_hash", "runtime_application_id",
                                      "runtime_instance_id", "session_token"}));
  const Json state = bodyOf(loggedAt("/api/v1/personal-cloud/devices/apps/{app_id}/runtime-state"));
  EXPECT_TRUE(state["previous_runtime_instance_id"].is_null()) << "a first activation";
  EXPECT_EQ(state["active_runtime_instance_id"], one.record.context.runtimeInstanceId);

  // A second release replaces the first one's instance.
  const Routed two = routed(plan("rel-2", {attachment}), 40102);
  // Cleared again because loggedAt returns the first match, which would otherwise be the state
  // request of rel-1 with its null previous instance.
  devcloud_->hook("DELETE", "requests");
  activate(two);
  const Json replaced =
      bodyOf(loggedAt("/api/v1/personal-cloud/devices/apps/{app_id}/runtime-state"));
  EXPECT_EQ(replaced["previous_runtime_instance_id"], one.record.context.runtimeInstanceId);
  // Generations count the application's activations: rel-1 was activated as 1, so rel-2 is sent as
  // 2.
  EXPECT_EQ(replaced["activation_generation"], 2);
}

TEST_F(DatabasePlanActivationTest, WhatTheJournalOrTheSessionDoesNotProveIsRefusedBeforeSending) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  const auto here = attachDatabase("db-orders", "att-orders", credentials_.deviceId);
  const Routed good = routed(plan("rel-1", {here}), 40101);

  // Three copies of a valid activation, with one fact changed in each, so a refusal can be traced
  // to that fact alone.
  Routed unprefixed = good;
  unprefixed.route.routeBindingId = "rb-1";
  Routed otherCandidate = good;
  otherCandidate.candidate.providerInstanceId = "container-other";
  Routed otherGeneration = good;
  // As the application's first activation, rel-1 has generation 1 in the journal, so 2 contradicts
  // it.
  otherGeneration.record.context.generation = 2;
  const struct {
    const char* why;
    const Routed& activation;
    Case expected;
  } cases[] = {
      {"a route that is no local binding", unprefixed, Case::journalDrift},
      {"another container than the journal's", otherCandidate, Case::incompleteJournalEvidence},
      {"another generation than the release's", otherGeneration, Case::incompleteJournalEvidence},
  };
  devcloud_->hook("DELETE", "requests");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(caseOf([&] { acknowledge(c.activation); }), c.expected);
  }
  // Checked once after the loop. The log was cleared before the first case, so an empty log proves
  // that none of the three sent a request.
  EXPECT_TRUE(loggedRequests().empty());

  // Once recorded, the deployment's acknowledgement is not repeated for it.
  activate(good);
  // The successful acknowledgement just before filled the log, so it is emptied before showing
  // that the repeat sends nothing.
  devcloud_->hook("DELETE", "requests");
  EXPECT_EQ(caseOf([&] { acknowledge(good); }), Case::incompleteJournalEvidence);
  EXPECT_TRUE(loggedRequests().empty());
}

TEST_F(DatabasePlanActivationTest, ADatabaseOnAnotherDeviceIsRefusedUnsent) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  const auto elsewhere = attachDatabase("db-remote", "att-remote", "device-elsewhere");
  // Routing succeeds even though the database is placed elsewhere, so the refusal below comes from
  // the observer and not from an earlier step.
  const Routed remote = routed(plan("rel-1", {elsewhere}), 40101);
  devcloud_->hook("DELETE", "requests");
  // The case is named after an answer, yet it is also used here, where the binding contract names
  // a device other than the session's and no request has gone out.
  EXPECT_EQ(caseOf([&] { acknowledge(remote); }), Case::invalidControlPlaneResponse);
  EXPECT_TRUE(loggedRequests().empty());
}

TEST_F(DatabasePlanActivationTest, AMemoryLimitOfPartOfAMiBIsRefusedUnsent) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  corvel::RuntimePlanV2 odd = plan("rel-1", {});
  // 512 MiB is 536,870,912 bytes, and one more gives 536,870,913, which is not a whole number of
  // MiB. The capsule states memory in whole MiB, so the value could not be sent without rounding.
  // The suffix makes the multiplication 64 bits wide.
  odd.basePlan.service.resources.memoryBytes = 512 * 1048576ull + 1;
  const Routed activation = routed(odd, 40101);
  devcloud_->hook("DELETE", "requests");
  EXPECT_EQ(caseOf([&] { acknowledge(activation); }), Case::incompleteJournalEvidence);
  EXPECT_TRUE(loggedRequests().empty());
}

TEST_F(DatabasePlanActivationTest, AnswersThatBreakARuleAreRefused) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  const auto attachment = attachDatabase("db-orders", "att-orders", credentials_.deviceId);
  const Routed activation = routed(plan("rel-1", {attachment}), 40101);
  // A valid set of contracts in which only the credential generation differs, to show that the
  // answer's contracts are compared field by field and not just counted.
  Json otherContracts = Json(bindingContracts(activation.record.context.plan.databaseAttachments));
  otherContracts[0]["credential_generation"] = 2;
  const struct {
    const char* why;
    Json rule;
    // All eight cases end in the same error case, so this flag tells how far the observer got. A
    // bad capsule answer or a missing keyset must stop it before the instance is registered; the
    // last two faults act on the instance or a later step.
    bool instanceRegistered;
  } cases[] = {
      {"contract 1", {{"path", kCapsules}, {"merge", {{"contract_version", 1}}}}, false},
      {"a fenced writer",
       {{"path", kCapsules}, {"merge", {{"continuity", {{"sqlite_writer_fencing", true}}}}}},
       false},
      {"LAN access",
       {{"path", kCapsules}, {"merge", {{"network", {{"lan_access", true}}}}}},
       false},
      {"a datastore kind", {{"path", kCapsules}, {"merge", {{"datastore_kind", "sqlite"}}}}, false},
      {"another credential generation",
       {{"path", kCapsules}, {"merge", {{"database_bindings", otherContracts}}}},
       false},
      {"no keyset",
       {{"path", "/api/v1/personal-cloud/devices/signing-keyset"}, {"status", 500}},
       false},
      {"an instance without the contracts' hash",
       {{"path", kInstances}, {"merge", {{"database_bindings_hash", nullptr}}}},
       true},
      {"a previous instance for a first activation",
       {{"path", "/api/v1/personal-cloud/devices/apps/{app_id}/runtime-state"},
        {"merge", {{"previous_runtime_instance_id", "runtime-other"}}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A copy, because the table is const and the rule still needs a field added.
    Json rule = c.rule;
    rule["times"] = 0;
    fault(rule);
    // The same activation serves all the cases. It is never finished in the journal, so each
    // attempt starts from the same evidence and the refusal comes from the faulty answer.
    EXPECT_EQ(caseOf([&] { acknowledge(activation); }), Case::invalidControlPlaneResponse);
    EXPECT_EQ(!loggedRequests("?path=" + kInstances).empty(), c.instanceRegistered);
    // Both lists are emptied between cases. A fault left in place would also spoil the next case,
    // and an instance request left in the log would be counted for it.
    devcloud_->hook("DELETE", "faults");
    devcloud_->hook("DELETE", "requests");
  }
  // Without a fault the same acknowledgement goes through: nothing was left half done.
  EXPECT_NO_THROW(acknowledge(activation));
}

TEST_F(DatabasePlanActivationTest, ARollbackToADatabaseAwareReleaseIsRecordedWithItsContracts) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  const auto attachment = attachDatabase("db-orders", "att-orders", credentials_.deviceId);
  const Routed one = routed(plan("rel-1", {attachment}), 40101);
  // Both releases are acknowledged and finished, which makes rel-1 an earlier release to return to
  // and rel-2 the one the rollback replaces.
  activate(one);
  const Routed two = routed(plan("rel-2", {attachment}), 40102);
  activate(two);

  ScriptedAdapters adapters;
  auto secretStore = std::make_unique<RuntimeApplicationSecretStore>(
      std::make_unique<KeychainRuntimeApplicationSecretItemStore>(*keychain_,
                                                                  "test.runtime-secrets"));
  // The rollback is not handed to observer_ directly. The executor calls this adapter, which works
  // on the same journal, credentials and keyset loader, so the test covers the whole path from
  // request to backend.
  URLSessionRuntimePlanControlPlaneAdapter controlPlane(*journal_, credentialStore_, loader_);
  // One scripted object fills three adapter roles, while the gateway adapter is the fixture's own,
  // so the switch back to rel-1 goes through the journal as in a deployment.
  RuntimePlanExecutor executor(*journal_, *secretStore, adapters, adapters, adapters, *gateway_,
                               controlPlane);
  devcloud_->hook("DELETE", "requests");
  corvel::RuntimeRollbackApplicationRequestV1 rollback{
      .idempotencyKey = "rollback-1",
      .requestHash = "",
      .runtimeApplicationId = std::string(kApplication),
      .targetReleaseId = "rel-1"};
  // The hash covers the key, the application and the target release, so it is computed after those
  // fields are set. A change to one of them later would call for a new hash.
  rollback.requestHash = corvel::RuntimeRollbackApplicationRequestV1::makeRequestHash(
      rollback.idempotencyKey, rollback.runtimeApplicationId, rollback.targetReleaseId);
  const auto status = executor.rollback(rollback);
  ASSERT_EQ(status.state, corvel::RuntimeOperationStateV1::succeeded) << status.checkpoint;

  // The earlier release's capsule and instance again, with their contracts, then the switch.
  const auto contracts = Json(bindingContracts(one.record.context.plan.databaseAttachments));
  EXPECT_EQ(bodyOf(loggedAt(kCapsules))["database_bindings"], contracts);
  const Json instance = bodyOf(loggedAt(kInstances));
  EXPECT_EQ(instance["database_bindings"], contracts);
  // The rollback reports the instance identifier rel-1 had when it was first activated, not a new
  // one.
  EXPECT_EQ(instance["runtime_instance_id"], one.record.context.runtimeInstanceId);
  const Json state = bodyOf(loggedAt("/api/v1/personal-cloud/devices/apps/{app_id}/runtime-state"));
  EXPECT_EQ(state["active_runtime_instance_id"], one.record.context.runtimeInstanceId);
  EXPECT_EQ(state["previous_runtime_instance_id"], two.record.context.runtimeInstanceId);
  // A rollback counts as an activation too: rel-1 was 1, rel-2 was 2, and returning to rel-1 is 3.
  // The generation does not fall back to the target's old number.
  EXPECT_EQ(state["activation_generation"], 3);
  EXPECT_EQ(state["idempotency_key"], "rollback-1");
}

// --- the V2 signature check without devcloud ---

struct SigningKey {
  // Starts as null because EVP_PKEY_keygen allocates a new key when the pointer it is given is
  // null.
  EVP_PKEY* key = nullptr;
  SigningKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key);
    EVP_PKEY_CTX_free(context);
  }
  // The object owns the key. A copy would hold the same pointer and free it again, so the test
  // uses a single const instance.
  ~SigningKey() { EVP_PKEY_free(key); }
  std::vector<std::uint8_t> publicKey() const {
    // A raw Ed25519 public key is 32 bytes. The length is passed in as the room available and
    // comes back as the bytes written.
    std::vector<std::uint8_t> raw(32);
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key, raw.data(), &length);
    return raw;
  }
  std::vector<std::uint8_t> sign(const std::string& message) const {
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so the digest argument must be null. It also has no
    // incremental form here, which is why the whole message is signed in one call into a 64-byte
    // buffer.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(context, signature.data(), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    return signature;
  }
};

TEST(CapsuleSignatureV2, VerifiesPayloadsUpTo196608BytesAndNoLonger) {
  const SigningKey key;
  // A keyset with one release key, whose identifier matches the answer's signatureKeyId below. The
  // edge and route binding keys stay empty because the capsule check uses release keys.
  const RuntimeVerifiedGatewayKeyset keyset{
      .keysetVersion = 1,
      .payloadSHA256 = "",
      .releasePublicKeys = {{.keyId = "release-1",
                             .publicKeyBase64 = corvel::base64Encode(key.publicKey())}},
      .edgeRequestPublicKeys = {},
      .routeBindingPublicKeys = {}};
  RuntimeCapsuleResponse answer{.id = "cap-1",
                                .orgId = "org-1",
                                .appId = "app-1",
                                .versionId = "rel-1",
                                .artifactDigest = corvel::sha256Digest("image"),
                                .internalPort = 8080,
                                .memoryMB = 512,
                                .cpuCores = 0.5,
                                .network = {false, "edge_only", "shielded"},
                                .continuity = RuntimeCapsuleContinuity{"generation_cas", false},
                                .signature = "",
                                .status = "active",
                                .contractVersion = 2,
                                .planSchemaVersion = "tavrin.runtime-plan.v2",
                                .planHash = corvel::sha256Digest("plan"),
                                .sourceDigest = corvel::sha256Digest("source"),
                                .runtimeKind = "docker",
                                .datastoreKind = "none",
                                .cpuMillicores = 500,
                                .signatureKeyId = "release-1",
                                .runtimeApplicationId = "app-local-1",
                                .databaseBindings = {},
                                .databaseBindingsHash = bindingContractsHash({})};
  // The payload grows with the version identifier; sized to the byte.
  auto sizedTo = [&](std::size_t bytes) {
    // Reset on each call, so the base size is measured with the short identifier and not with the
    // padding of the previous size.
    answer.versionId = "rel-1";
    const std::size_t base = signedCapsulePayload(answer, "dev-1", true)->size();
    // Each x adds one byte to the payload. With a base of 700 bytes, for example, a target of
    // 1,000 appends 300. The target must not be below the base, as the unsigned subtraction would
    // wrap to a huge count.
    answer.versionId += std::string(bytes - base, 'x');
    const std::string payload = *signedCapsulePayload(answer, "dev-1", true);
    EXPECT_EQ(payload.size(), bytes);
    // Signed after the payload has its final size, so the signature is correct for each length
    // tried. A refusal at a given size is then due to the limit, not to a wrong signature.
    answer.signature = corvel::base64Encode(key.sign(payload));
  };
  using Observer = URLSessionRuntimeDatabasePlanActivationObserverV2;
  sizedTo(100000);
  EXPECT_TRUE(Observer::verifyCapsuleSignatureV2(answer, "dev-1", keyset)) << "above the V1 limit";
  EXPECT_FALSE(verifyCapsuleSignature(answer, "dev-1", keyset, /*version2=*/false));
  // The limit itself is still accepted; the next size, one byte longer and just as correctly
  // signed, is refused.
  sizedTo(196608);
  EXPECT_TRUE(Observer::verifyCapsuleSignatureV2(answer, "dev-1", keyset));
  sizedTo(196609);
  EXPECT_FALSE(Observer::verifyCapsuleSignatureV2(answer, "dev-1", keyset));

  // One key under the id, and only one; a contract-1 answer never.
  sizedTo(1000);
  // Confirms that the short answer verifies before it is spoiled, so each refusal below has one
  // cause. The device identifier is part of the signed payload, so naming dev-2 rebuilds a
  // different text.
  EXPECT_TRUE(Observer::verifyCapsuleSignatureV2(answer, "dev-1", keyset));
  EXPECT_FALSE(Observer::verifyCapsuleSignatureV2(answer, "dev-2", keyset)) << "another device";
  auto twice = keyset;
  // The added entry is an exact duplicate, so either key would verify the signature. It is refused
  // all the same, because the identifier must name exactly one key.
  twice.releasePublicKeys.push_back(twice.releasePublicKeys[0]);
  EXPECT_FALSE(Observer::verifyCapsuleSignatureV2(answer, "dev-1", twice));
  answer.contractVersion = 1;
  EXPECT_FALSE(Observer::verifyCapsuleSignatureV2(answer, "dev-1", keyset));
}

TEST(BindingContracts, AreInCanonicalOrderAndHashedWithoutATag) {
  using Output = corvel::RuntimeDatabaseBindingOutputV2;
  auto attachment = [](std::string database, std::string id,
                       std::vector<corvel::RuntimeDatabaseEnvironmentBindingV2> environment) {
    // The revision 3 and credential generation 2 are fixed here and reappear in the expected JSON
    // text below.
    return corvel::RuntimeDatabaseAttachmentV2{.databaseId = std::move(database),
                                               .attachmentId = std::move(id),
                                               .runtimeApplicationId = "app-1",
                                               .placementDeviceId = "dev-1",
                                               .revision = 3,
                                               .credentialGeneration = 2,
                                               .access = corvel::RuntimeDatabaseAccessV2::readWrite,
                                               .environment = std::move(environment)};
  };
  // Its environment is listed with URL before HOST on purpose; the contract must put HOST first.
  const auto a = attachment("db-b", "att-2", {{"URL", Output::uri}, {"HOST", Output::host}});
  const auto b = attachment("db-a", "att-9", {});
  const auto c = attachment("db-b", "att-1", {{"PORT", Output::port}});
  const auto contracts = bindingContracts({a, b, c});
  ASSERT_EQ(contracts.size(), 3u);
  // The database identifier is compared first: db-a comes before db-b although its attachment
  // att-9 is the last by name. Within db-b, att-1 then precedes att-2.
  EXPECT_EQ(contracts[0].attachmentId, "att-9");
  EXPECT_EQ(contracts[1].attachmentId, "att-1") << "one database: by attachment";
  EXPECT_EQ(contracts[2].environment[0].environmentKey, "HOST");
  EXPECT_EQ(contracts[2].accessLevel, "read_write");
  EXPECT_EQ(contracts[2].environment[1].outputComponent, "uri");
  EXPECT_EQ(bindingContracts({c, b, a}), contracts) << "the plan's order does not matter";
  // With no attachments the hash is that of the two characters of an empty JSON array, with
  // nothing put in front of them.
  EXPECT_EQ(bindingContractsHash({}), corvel::sha256Digest("[]"));
  const std::string text = Json(std::vector{contracts[1]}).dump();
  // Compared byte for byte, since the hash is taken over this exact text: keys in alphabetical
  // order, no spaces. The runtime_scope value has no counterpart in the attachment's environment
  // entries; the contract adds it.
  EXPECT_EQ(text,
            R"([{"access_level":"read_write","attachment_id":"att-1","attachment_revision":3,)"
            R"("credential_generation":2,"database_id":"db-b","device_id":"dev-1","environment":)"
            R"([{"environment_key":"PORT","output_component":"port","runtime_scope":"runtime"}],)"
            R"("runtime_application_id":"app-1"}])");
  EXPECT_EQ(bindingContractsHash({contracts[1]}), corvel::sha256Digest(text));
}

}  // namespace
}  // namespace tavrin::test
