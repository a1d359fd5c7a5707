// A deployment through the real plan executor, with the real gateway and control-plane adapters
// against devcloud: the capsule, the runtime instance, the inspection and the runtime state are
// registered with exactly the keys the device API takes, and a publication link and unlink move
// the route binding by compare-and-set. Docker work is scripted, and the gateway supervisor (the
// gateway child) is a stand-in that reports what it was given.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/control_plane/control_plane_adapter.h"
#include "agent/control_plane/control_plane_records.h"
#include "agent/control_plane/control_plane_test_support.h"
#include "agent/control_plane/journal_gateway_adapter.h"
#include "agent/control_plane/publication_adapter.h"
#include "agent/executor/executor_test_support.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/journal/journal_open.h"
#include "agent/secrets/application_secret_store.h"
#include "shared/foundation/build_identity.h"
#include "shared/foundation/encoding.h"

namespace tavrin::test {
namespace {

using Case = RuntimePlanActivationAdapterError::Case;

// Wires a journal on disk, the gateway, publication and control-plane adapters and the executor
// for one devcloud account. `adapters_` and `supervisor_` stand in for the work outside the
// control plane, and tests read the supervisor's recorded requests and stops. The adapters and the
// executor refer to `*journal_`, so tests must not replace it.
class ControlPlaneTest : public DevcloudAccountTest {
 protected:
  void SetUp() override {
    DevcloudAccountTest::SetUp();
    // Without devcloud the rest stays unset: the pointers are null and `folder_` is -1. TearDown
    // has to cope with that state.
    if (!devcloud_) return;
    std::filesystem::create_directories(root_ / "project");
    // The executor takes the project as an open directory descriptor, not as a path. O_DIRECTORY
    // makes the open fail on anything else, and O_CLOEXEC keeps the descriptor out of programs
    // started by the test.
    folder_ = ::open((root_ / "project").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    journal_ = std::make_unique<RuntimeStateJournal>(root_ / "runtime" /
                                                     std::string(kRuntimeJournalFileName));
    secretStore_ = std::make_unique<RuntimeApplicationSecretStore>(
        std::make_unique<KeychainRuntimeApplicationSecretItemStore>(*keychain_,
                                                                    "test.runtime-secrets"));
    auto trust = std::make_shared<KeychainRuntimeSigningKeysetTrustStore>(keychain_);
    loader_ = std::make_shared<URLSessionRuntimeSigningKeysetLoader>(
        nullptr, corvel::TavrinBuildIdentity::agentRootPublicKey(), trust);
    supervisor_ = std::make_shared<RecordingSupervisor>();
    // Built before the gateway adapter, which takes it as an argument. The executor comes last
    // because it refers to everything made above.
    publication_ =
        std::make_shared<URLSessionRuntimePlanPublicationAdapter>(*journal_, credentialStore_);
    gateway_ = std::make_unique<JournalRuntimePlanGatewayAdapter>(
        *journal_, supervisor_, credentialStore_, "wss://127.0.0.1:8443/internal/corvellink/tunnel",
        publication_);
    controlPlane_ = std::make_unique<URLSessionRuntimePlanControlPlaneAdapter>(
        *journal_, credentialStore_, loader_);
    // One scripted object fills three adapter roles, so a deployment needs no Docker.
    executor_ = std::make_unique<RuntimePlanExecutor>(
        *journal_, *secretStore_, adapters_, adapters_, adapters_, *gateway_, *controlPlane_);
  }
  void TearDown() override {
    // The executor goes before the journal it refers to. After a set-up that ended early, both
    // resets do nothing and no descriptor is closed.
    executor_.reset();
    journal_.reset();
    if (folder_ >= 0) ::close(folder_);
    DevcloudAccountTest::TearDown();
  }

  // Ties a small plan to the account's workspace and application. The capsule identifier follows
  // from the release, so "rel-1" gives "cap-rel-1", which the publication test names when it
  // creates its route.
  corvel::RuntimePlanV1 plan(const std::string& release) {
    corvel::RuntimePlanV1 plan = smallPlanWithOwnRecord("app-local-1", release);
    plan.workspaceId = user_.orgId;
    plan.identity.controlPlaneAppId = appId_;
    plan.identity.controlPlaneCapsuleId = "cap-" + release;
    return plan;
  }

  // `call` owns the request and both envelopes, so it stays in a local until the executor returns.
  // The executor may throw when a deployment does not succeed; tests that expect this catch it.
  corvel::RuntimeDeployPlanV1Result deploy(const corvel::RuntimePlanV1& plan,
                                           const std::string& key) {
    DeployCall call = deployCall(plan, key);
    return executor_->deploy(call.request, folder_, call.buildEnvelope.bytes(),
                             call.runtimeEnvelope.bytes());
  }

  int folder_ = -1;
  ScriptedAdapters adapters_;
  std::unique_ptr<RuntimeStateJournal> journal_;
  std::unique_ptr<RuntimeApplicationSecretStore> secretStore_;
  std::shared_ptr<URLSessionRuntimeSigningKeysetLoader> loader_;
  std::shared_ptr<RecordingSupervisor> supervisor_;
  std::shared_ptr<URLSessionRuntimePlanPublicationAdapter> publication_;
  std::unique_ptr<JournalRuntimePlanGatewayAdapter> gateway_;
  std::unique_ptr<URLSessionRuntimePlanControlPlaneAdapter> controlPlane_;
  std::unique_ptr<RuntimePlanExecutor> executor_;
};

// Deploys once and compares devcloud's request log with a table of routes, methods and body keys,
// then deploys a second release to see which instance it names as replaced.
TEST_F(ControlPlaneTest, ADeploymentRegistersItsCapsuleInstanceInspectionAndRuntimeState) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  const corvel::RuntimePlanV1 first = plan("rel-1");
  const auto result = deploy(first, "deploy-1");
  // The outcome is read back from the journal, so the test sees what was recorded and not just
  // what the call returned.
  const auto status = journal_->operationStatus({.operationId = result.operationId});
  ASSERT_EQ(status.state, corvel::RuntimeOperationStateV1::succeeded) << status.checkpoint;

  // The keys are in alphabetical order, as the transport writes them, and the lists are compared
  // whole: an extra key fails the test just like a missing one.
  const struct {
    std::string route;
    std::string method;
    std::vector<std::string> keys;
  } expected[] = {
      {"/api/v1/personal-cloud/devices/signing-keyset", "POST", {"device_id", "session_token"}},
      {"/api/v1/personal-cloud/devices/apps/{app_id}/capsules",
       "POST",
       {"artifact_digest", "capsule_id", "datastore_kind", "device_id", "internal_port",
        "plan_hash", "resources", "runtime_kind", "session_token", "source_digest", "version_id"}},
      {"/api/v1/personal-cloud/devices/runtime-instances",
       "POST",
       {"app_id", "capsule_id", "device_id", "idempotency_key", "plan_hash", "runtime_instance_id",
        "session_token"}},
      {"/api/v1/personal-cloud/devices/runtime-instances/{runtime_instance_id}/inspection",
       "PUT",
       {"artifact_digest", "device_id", "session_token", "status", "violation_codes"}},
      {"/api/v1/personal-cloud/devices/apps/{app_id}/runtime-state",
       "PUT",
       {"activation_generation", "active_runtime_instance_id", "device_id", "idempotency_key",
        "previous_runtime_instance_id", "session_token", "status"}},
  };
  const Json logged = loggedRequests();
  // An exact count, so an additional or repeated request fails here. It also guarantees that index
  // 2 below exists.
  ASSERT_EQ(logged.size(), std::size(expected));
  std::vector<std::string> routes;
  for (const auto& request : logged) routes.push_back(request["route"]);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.route);
    // Looks the request up by route, so this loop does not check the order. The lines after it do
    // rely on order: the instance registration is third and the runtime state last.
    const auto found = std::find_if(logged.begin(), logged.end(),
                                    [&](const Json& r) { return r["route"] == e.route; });
    ASSERT_NE(found, logged.end());
    EXPECT_EQ((*found)["method"], e.method);
    EXPECT_LT((*found)["status"].get<int>(), 300);
    EXPECT_EQ(keysOf((*found)["body"]), e.keys);
    // The device session travels as `session_token` in the body, so no authorization header may
    // appear.
    EXPECT_FALSE((*found)["headers"].contains("authorization"));
  }
  const Json state = corvel::parseJson(logged.back()["body"].get<std::string>());
  EXPECT_TRUE(state["previous_runtime_instance_id"].is_null()) << "a first deployment";
  // Index 2 follows the keyset and capsule requests. The registration key must be the one derived
  // from the instance identifier in the same body.
  const Json instance = corvel::parseJson(logged[2]["body"].get<std::string>());
  EXPECT_EQ(instance["idempotency_key"],
            registrationIdempotencyKey(instance["runtime_instance_id"]));

  // The gateway was given the complete list: nothing is published yet.
  ASSERT_FALSE(supervisor_->requests.empty());
  EXPECT_EQ(supervisor_->stops, 0);

  // A second release names the first one's instance as the one it replaces.
  devcloud_->hook("DELETE", "requests");
  const auto second = deploy(plan("rel-2"), "deploy-2");
  EXPECT_EQ(journal_->operationStatus({.operationId = second.operationId}).state,
            corvel::RuntimeOperationStateV1::succeeded);
  const Json replaced = corvel::parseJson(loggedRequests().back()["body"].get<std::string>());
  EXPECT_EQ(replaced["previous_runtime_instance_id"], instance["runtime_instance_id"]);
}

// Each round changes one part of the capsule answer, then expects that the deployment does not
// succeed and that no runtime instance request follows.
TEST_F(ControlPlaneTest, ACapsuleAnswerThatDoesNotMatchOrVerifyIsRefused) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  const std::string capsules = "/api/v1/personal-cloud/devices/apps/{app_id}/capsules";
  // The rows fail at different points. An unknown key identifier matches no release key, and
  // without continuity no payload can be rebuilt. `network` and `org_id` are part of the signed
  // payload. `cpu_cores` is not, and the signature check reads the contract version for V2 only,
  // so refusing those two rows takes a comparison outside the signature check.
  const Json merges[] = {
      {{"signature_key_id", "release-unknown"}},
      {{"network", {{"lan_access", true}}}},
      {{"resources", {{"cpu_cores", 0.5000001}}}},
      {{"continuity", nullptr}},
      {{"contract_version", 2}},
      {{"org_id", "org-other"}},
  };
  int release = 0;
  for (const Json& merge : merges) {
    SCOPED_TRACE(merge.dump());
    fault({{"path", capsules}, {"merge", merge}, {"times", 0}});
    // A new number per row gives each deployment its own release and key, such as "rel-x1" with
    // "key-x1", so no row counts as a repeat of an earlier one.
    ++release;
    // Stays false when `deploy` throws, so a thrown error and a recorded failure both count as a
    // refusal.
    bool succeeded = false;
    try {
      const auto result =
          deploy(plan("rel-x" + std::to_string(release)), "key-x" + std::to_string(release));
      succeeded = journal_->operationStatus({.operationId = result.operationId}).state ==
                  corvel::RuntimeOperationStateV1::succeeded;
    } catch (const std::exception&) {
      // The deployment ends failed or blocked: the executor throws its outcome.
    }
    EXPECT_FALSE(succeeded);
    EXPECT_TRUE(loggedRequests("?path=/api/v1/personal-cloud/devices/runtime-instances").empty())
        << "no instance is registered for a refused capsule";
    // Both are cleared before the next row; otherwise its answer would carry this row's change
    // too, and its log would include these requests.
    devcloud_->hook("DELETE", "faults");
    devcloud_->hook("DELETE", "requests");
  }
}

// Deploys a release, creates a route for it as the user, then links and unlinks it through the
// executor. The log shows which endpoint moved the route, and the gateway adapter shows the
// resulting binding.
TEST_F(ControlPlaneTest, APublicationActivatesAndPausesTheRouteByCompareAndSet) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  const corvel::RuntimePlanV1 release = plan("rel-1");
  deploy(release, "deploy-1");
  // The route is created with the user's access token, not the device session. It names this
  // device and the capsule "cap-rel-1" of the release deployed above.
  auto made =
      devcloud_->call("POST", "personal-cloud/apps/" + appId_ + "/route-bindings/default",
                      Json{{"device_id", credentials_.deviceId}, {"capsule_id", "cap-rel-1"}},
                      {"Authorization: Bearer " + user_.accessToken});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string routeId = made.json()["id"];
  // Drops the requests of the deployment and of the route creation, so index 0 and 1 below belong
  // to the link.
  devcloud_->hook("DELETE", "requests");

  corvel::RuntimePublicationLinkRequestV1 link{.idempotencyKey = "link-1",
                                               .requestHash = "",
                                               .runtimeApplicationId = "app-local-1",
                                               .releaseId = "rel-1",
                                               .routeBindingId = routeId,
                                               .publicURL = "https://" + hostname_ + "/"};
  // The hash covers the other fields of the request, so it is computed once they are set. Changing
  // a field afterwards would leave a stale hash.
  link.requestHash = corvel::RuntimePublicationLinkRequestV1::makeRequestHash(
      link.idempotencyKey, link.runtimeApplicationId, link.releaseId, link.routeBindingId,
      link.publicURL);
  const auto linked = executor_->linkPublication(link);
  EXPECT_EQ(linked.state, corvel::RuntimeOperationStateV1::succeeded) << linked.checkpoint;
  Json logged = loggedRequests();
  // A lower bound, because only the first two requests matter here: reading the activation
  // targets, then activating.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0]["route"],
            "/api/v1/personal-cloud/devices/apps/{app_id}/route-bindings/activation-targets");
  EXPECT_EQ(logged[1]["route"],
            "/api/v1/personal-cloud/devices/apps/{app_id}/route-bindings/activate");
  const Json activation = corvel::parseJson(logged[1]["body"].get<std::string>());
  // This is the compare half of compare-and-set: the request states the version it expects, which
  // is 1 for the route just created.
  EXPECT_EQ(activation["routes"][0]["expected_route_version"], 1);
  EXPECT_TRUE(activation["routes"][0].contains("expires_at"))
      << "a route without expiry is renewed";
  EXPECT_EQ(keysOf(logged[1]["body"]),
            (std::vector<std::string>{"activation_generation", "device_id", "idempotency_key",
                                      "routes", "runtime_instance_id", "session_token"}));

  // The published release is now a desired binding of the gateway.
  const auto bindings = gateway_->desiredBindings();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].appId, appId_);

  // Cleared again, so the same two positions now belong to the unlink.
  devcloud_->hook("DELETE", "requests");
  corvel::RuntimePublicationUnlinkRequestV1 unlink{.idempotencyKey = "unlink-1",
                                                   .requestHash = "",
                                                   .runtimeApplicationId = "app-local-1",
                                                   .routeBindingId = routeId};
  // An unlink names no release and no address, so its hash takes three values where the link's
  // takes five.
  unlink.requestHash = corvel::RuntimePublicationUnlinkRequestV1::makeRequestHash(
      unlink.idempotencyKey, unlink.runtimeApplicationId, unlink.routeBindingId);
  const auto unlinked = executor_->unlinkPublication(unlink);
  EXPECT_EQ(unlinked.state, corvel::RuntimeOperationStateV1::succeeded) << unlinked.checkpoint;
  logged = loggedRequests();
  ASSERT_GE(logged.size(), 2u);
  // The route change is again the second request of the operation, as it was for the link.
  EXPECT_EQ(logged[1]["route"],
            "/api/v1/personal-cloud/devices/apps/{app_id}/route-bindings/deactivate");
  const Json deactivation = corvel::parseJson(logged[1]["body"].get<std::string>());
  EXPECT_EQ(keysOf(logged[1]["body"]),
            (std::vector<std::string>{"device_id", "idempotency_key", "routes", "session_token"}));
  EXPECT_EQ(deactivation["routes"][0].size(), 2u) << "no expiry on deactivation";
}

// Deploys two releases and rolls back to the first, then checks both sides: the binding given to
// the gateway supervisor and the last request sent to the backend.
TEST_F(ControlPlaneTest, ARollbackRecordsTheEarlierReleaseAgainInPlaceOfTheOneItReplaces) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  deploy(plan("rel-1"), "deploy-1");
  deploy(plan("rel-2"), "deploy-2");
  const auto first = journal_->releaseExecutionRecord("rel-1");
  const auto second = journal_->releaseExecutionRecord("rel-2");
  // Both records and their instance identifiers must exist, because the comparisons at the end
  // dereference them.
  ASSERT_TRUE(first && second && first->runtimeInstanceId && second->runtimeInstanceId);
  devcloud_->hook("DELETE", "requests");
  // Forgets the bindings of the two deployments, so the single request expected below is the
  // rollback's.
  supervisor_->requests.clear();

  corvel::RuntimeRollbackApplicationRequestV1 rollback{.idempotencyKey = "rollback-1",
                                                       .requestHash = "",
                                                       .runtimeApplicationId = "app-local-1",
                                                       .targetReleaseId = "rel-1"};
  rollback.requestHash = corvel::RuntimeRollbackApplicationRequestV1::makeRequestHash(
      rollback.idempotencyKey, rollback.runtimeApplicationId, rollback.targetReleaseId);
  const auto rolledBack = executor_->rollback(rollback);
  ASSERT_EQ(rolledBack.state, corvel::RuntimeOperationStateV1::succeeded) << rolledBack.checkpoint;

  // The gateway serves the earlier release at its own address under the new generation.
  ASSERT_EQ(supervisor_->requests.size(), 1u);
  ASSERT_EQ(supervisor_->requests[0].bindings.size(), 1u);
  EXPECT_EQ(supervisor_->requests[0].bindings[0].releaseId, "rel-1");
  // The comparison also fails if the record of the first release has no local address.
  EXPECT_EQ(supervisor_->requests[0].bindings[0].loopbackURL, first->localURL);
  // The deployments used generations 1 and 2, so the rollback gets 3. The counter moves forward
  // even though an earlier release returns.
  EXPECT_EQ(supervisor_->requests[0].bindings[0].activationGeneration, 3u);

  // The backend gets the same capsule and instance again, then the switch back.
  const Json logged = loggedRequests();
  ASSERT_FALSE(logged.empty());
  for (const auto& request : logged) EXPECT_LT(request["status"].get<int>(), 300) << request;
  EXPECT_EQ(logged.back()["route"], "/api/v1/personal-cloud/devices/apps/{app_id}/runtime-state");
  const Json state = corvel::parseJson(logged.back()["body"].get<std::string>());
  // Active and previous have swapped compared with the second deployment: the first release's
  // instance is active and the second one's is replaced.
  EXPECT_EQ(state["active_runtime_instance_id"], *first->runtimeInstanceId);
  EXPECT_EQ(state["previous_runtime_instance_id"], *second->runtimeInstanceId);
  EXPECT_EQ(state["activation_generation"], 3);
  // The switch carries the key of the rollback itself, not "deploy-1", under which the release was
  // first activated.
  EXPECT_EQ(state["idempotency_key"], "rollback-1");
}

// Cancels a deployment whose capsule answer was refused after the gateway had already switched. It
// does so twice, without and then with an active release to return to.
TEST_F(ControlPlaneTest, ACancelAfterTheBackendRefusedTheRecordPutsTheGatewayBack) {
  REQUIRE_DEVCLOUD();
  prepareAccount();
  const std::string capsules = "/api/v1/personal-cloud/devices/apps/{app_id}/capsules";
  // Deploys `release` against an altered capsule answer, finds the operation left open in the
  // journal, checks where it stopped and cancels it. Returns the status after the cancel.
  auto cancelRefused = [&](const std::string& release) {
    fault({{"path", capsules}, {"merge", {{"org_id", "org-other"}}}, {"times", 0}});
    std::string operationId;
    try {
      operationId = deploy(plan(release), "deploy-" + release).operationId;
    } catch (const std::exception&) {
      // Gateway activated, record refused: the deployment stays open for its acknowledgement.
    }
    // The altered answer is removed before the cancel and before the next deployment, so neither
    // of them meets it.
    devcloud_->hook("DELETE", "faults");
    const auto operations = journal_->listOperations({.limit = 10}).operations;
    // The operation is found by its state, since `deploy` may throw without returning an
    // identifier. Earlier operations have ended by then: when "rel-3" is cancelled, "rel-1" is
    // cancelled and "rel-2" has succeeded.
    const auto open = std::find_if(operations.begin(), operations.end(),
                                   [](const auto& o) { return !corvel::isTerminal(o.state); });
    if (open == operations.end()) {
      // ADD_FAILURE and an explicit return, because the ASSERT macros return without a value and
      // cannot be used in a lambda that returns a status.
      ADD_FAILURE() << "no deployment left open";
      return corvel::RuntimeOperationStatusV1{};
    }
    EXPECT_EQ(open->checkpoint, "control_plane_record_started");
    return executor_->cancel({.operationId = open->operationId});
  };

  // A first release: nothing else is served, so the gateway stops.
  const auto discarded = cancelRefused("rel-1");
  EXPECT_EQ(discarded.state, corvel::RuntimeOperationStateV1::cancelled) << discarded.checkpoint;
  EXPECT_EQ(supervisor_->stops, 1);

  // With an active release the gateway gets that release's binding back.
  deploy(plan("rel-2"), "deploy-rel-2");
  const auto active = journal_->releaseExecutionRecord("rel-2");
  ASSERT_TRUE(active && active->localURL);
  supervisor_->requests.clear();
  const auto restored = cancelRefused("rel-3");
  EXPECT_EQ(restored.state, corvel::RuntimeOperationStateV1::cancelled) << restored.checkpoint;
  ASSERT_FALSE(supervisor_->requests.empty());
  // Only the last request counts: the binding for "rel-3" was handed over before the cancel put
  // "rel-2" back.
  const auto& last = supervisor_->requests.back();
  ASSERT_EQ(last.bindings.size(), 1u);
  EXPECT_EQ(last.bindings[0].releaseId, "rel-2");
  EXPECT_EQ(last.bindings[0].loopbackURL, *active->localURL);
  // The count is still the 1 from the first cancel, so restoring a release did not stop the
  // gateway.
  EXPECT_EQ(supervisor_->stops, 1) << "the restore started on the first attempt";
}

// Needs no devcloud: it changes the stored credentials step by step and asks the transport for
// them, without sending a request.
TEST(DeviceAPITransport, RefusesMissingExpiredAndInsecureSessionsBeforeSending) {
  // Hands out whatever `credentials` holds at that moment, so the test can change it between calls
  // and keep the same transport.
  class Fixed final : public RuntimeSessionCredentialProviding {
   public:
    std::optional<RuntimeAgentSessionCredentials> credentials;
    std::optional<RuntimeAgentSessionCredentials> loadCredentials() const override {
      return credentials;
    }
  };
  auto provider = std::make_shared<Fixed>();
  const auto now = std::chrono::system_clock::now();
  // The clock is frozen at `now`, which makes the expiry edge exact and independent of how long
  // the test runs.
  RuntimePlanDeviceAPITransport transport(provider, nullptr, [&] { return now; });
  // Turns the outcome into a value that can be compared. Only the adapter's own error type is
  // caught; any other exception fails the test.
  auto caseOf = [&] {
    try {
      transport.currentCredentials();
    } catch (const RuntimePlanActivationAdapterError& error) {
      return error.errorCase();
    }
    return Case::controlPlaneHTTPStatus;  // stands for "accepted"
  };
  EXPECT_EQ(caseOf(), Case::deviceSessionMissing);
  provider->credentials =
      RuntimeAgentSessionCredentials{.backendBaseURL = "https://127.0.0.1/api/v1",
                                     .deviceId = "dev-1",
                                     .sessionToken = corvel::SecretString(std::string(20, 't')),
                                     .sessionExpiresAt = now};
  EXPECT_EQ(caseOf(), Case::deviceSessionExpired) << "an expiry equal to now";
  // One millisecond past the frozen clock is enough to be accepted, so the session must end
  // strictly after now.
  provider->credentials->sessionExpiresAt = now + std::chrono::milliseconds(1);
  EXPECT_EQ(caseOf(), Case::controlPlaneHTTPStatus);
  // Each address breaks one rule: no TLS, a user name, a query, a fragment. The session is still
  // valid at this point, so the address is the only reason left to refuse. The https address with
  // a plain path was accepted above.
  for (const char* base : {"http://127.0.0.1", "https://u@127.0.0.1", "https://127.0.0.1/?q",
                           "https://127.0.0.1/#f"}) {
    provider->credentials->backendBaseURL = base;
    EXPECT_EQ(caseOf(), Case::insecureControlPlaneEndpoint) << base;
  }
  // An identifier becomes one path segment. "../x" contains a slash and would lead to a different
  // endpoint, so building the path throws.
  EXPECT_THROW(devicePath("personal-cloud/devices/apps", "../x", "capsules"),
               RuntimePlanActivationAdapterError);
}

}  // namespace
}  // namespace tavrin::test
