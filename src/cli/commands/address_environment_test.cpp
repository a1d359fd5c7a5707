// The address and environment commands against the test agent on the real IPC listener and a real
// devcloud: what they answer, what they refuse before anything is sent or changed, and what
// reaches the agent (a value only through its pipe, under a key that says nothing about it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli/clikit/catalogue.h"
#include "cli/clikit/cli_error.h"
#include "cli/commands/address_command.h"
#include "cli/commands/app_command.h"
#include "cli/commands/command_helpers.h"
#include "cli/commands/environment_command.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/deploy/app_inventory.h"
#include "cli/testing/cli_test_support.h"
#include "devcloud/testing/devcloud_process.h"
#include "platform/http/https_client.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/plan_deployment.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::ManagedAppAddress;
using corvel::RuntimeOperationStateV1;
using corvel::devcloud::testing::DevcloudProcess;
using testing::TestAgent;

// The agent calls by selector. The fixture registers handlers under these names, and callsOf
// counts by them to show that a refused command never got as far as a call.
constexpr std::string_view kDeployments = "listRuntimeDeployments:withReply:";
constexpr std::string_view kEnvironment = "runtimeEnvironmentV1:withReply:";
constexpr std::string_view kMutate = "mutateRuntimeEnvironmentV1:value:withReply:";
constexpr std::string_view kOperations = "listRuntimeOperations:withReply:";
constexpr std::string_view kLink = "linkRuntimePublication:withReply:";
constexpr std::string_view kReconcile = "reconcileCorvelLinkGateway:withReply:";
constexpr std::string_view kToken = "runtimeCLIAccessToken:withReply:";
// Shaped like a SHA-256 digest, with 64 hexadecimal digits after the prefix. The mutation handler
// uses it for every digest and hash it fills in.
const std::string kDigest = "sha256:" + std::string(64, '1');

std::string readAll(int fd) {
  // Reads until end of file, so it returns only when the writing end of the pipe has been closed.
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  return out;
}

corvel::RuntimeOperationStatusV1 operationIn(const Json& request, RuntimeOperationStateV1 state) {
  // The key, application and request hash are copied from the request so that the status belongs
  // to the operation that was asked for; only the state is the test's choice.
  corvel::RuntimeOperationStatusV1 status{};
  status.operationId = "op-link";
  status.idempotencyKey = request["payload"]["idempotency_key"].get<std::string>();
  status.kind = corvel::RuntimeOperationKindV1::linkPublication;
  status.state = state;
  status.runtimeApplicationId = request["payload"]["runtime_application_id"].get<std::string>();
  status.requestHash = request["payload"]["request_hash"].get<std::string>();
  return status;
}

// A devcloud user with an enrolled Mac, an app placed on it, and the agent's record of that app.
// The test agent plays the agent: the environment it lists, the mutation it applies (registering
// the new release's capsule at the backend, as the agent does), the link and the gateway.
class ResourceCommandsAgainstDevcloud : public ::testing::Test {
 protected:
  // The order of the steps carries data forward: the user supplies the token and organization,
  // enrolling needs both, and the profile needs the device id before it is served and before the
  // backend client is made from its token. The app record comes last because it is created through
  // that client.
  void SetUp() override {
    // A skip in SetUp leaves out the test body, but GoogleTest still calls TearDown, so the agent
    // may be stopped without having been started.
    if (!DevcloudProcess::available()) GTEST_SKIP() << "this build cannot run devcloud";
    home_.apply();
    agent_.start();
    devcloud_ = std::make_unique<DevcloudProcess>();
    const Json user = devcloud_->hook("POST", "users");
    accessToken_ = user["tokens"]["access_token"];
    profile_ = testing::ReadyProfile::make(devcloud_->backendUrl(), accessToken_);
    profile_.token.orgId = user["org"]["id"];
    enrollDevice();
    profile_.token.deviceId = deviceId_;
    profile_.serve(agent_);
    backend_ = std::make_unique<BackendCLIClient>(profile_.token);
    record_ = appRecord("notes", "rt-1");
    // The handler reads record_ when a call arrives, so a test can change the record after SetUp
    // and the next command sees the change.
    agent_.handle(kDeployments, [this](TestAgent::Call& call) {
      return TestAgent::reply(call.request,
                              Json(corvel::RuntimeDeploymentList{.items = {record_}}));
    });
    // Echoes the ids from the request, so the list describes the application and instance the
    // client asked about.
    agent_.handle(kEnvironment, [this](TestAgent::Call& call) {
      corvel::RuntimeEnvironmentListV1 list;
      list.runtimeApplicationId = call.request["payload"]["runtime_application_id"];
      list.providerInstanceId = call.request["payload"]["provider_instance_id"];
      list.references = references_;
      return TestAgent::reply(call.request, Json(list));
    });
    agent_.handle(kMutate, [this](TestAgent::Call& call) { return mutate(call); });
    // Reports no earlier operations in the requested family. The link test accordingly expects its
    // idempotency key to be the plain base.
    agent_.handle(kOperations, [](TestAgent::Call& call) {
      corvel::RuntimeOperationListV1 list;
      list.matchedFamily = call.request["payload"]["idempotency_family"].get<std::string>();
      return TestAgent::reply(call.request, Json(list));
    });
    agent_.handle(kLink, [this](TestAgent::Call& call) {
      // Recorded before the answer is made, so links that end as failed or running are counted
      // too.
      links_.push_back(call.request["payload"]);
      return TestAgent::reply(call.request, Json(operationIn(call.request, linkState_)));
    });
    // A link names only the release, while the binding needs the capsule, so the handler looks up
    // the capsule among the recorded mutations. When a command was sent twice, both mutations
    // match, but the assignment replaces the list and one binding remains. Without a match, or
    // with attests_ off, the gateway reports no bindings although it is running and connected.
    agent_.handle(kReconcile, [this](TestAgent::Call& call) {
      corvel::RuntimeGatewayStatus status;
      status.running = true;
      status.remoteConnected = true;
      // The gateway serves the release linked last.
      for (const Json& mutation : mutations_) {
        const Json& identity = mutation["replacement_identity"];
        if (attests_ && !links_.empty() && identity["release_id"] == links_.back()["release_id"]) {
          status.activeBindingIdentities = {
              {.appId = *record_.controlPlaneAppId,
               .releaseId = identity["control_plane_capsule_id"].get<std::string>(),
               .generation = 1}};
        }
      }
      status.bindingCount = static_cast<std::int64_t>(status.activeBindingIdentities.size());
      return TestAgent::reply(call.request, Json(status));
    });
  }
  void TearDown() override { agent_.stop(); }

  // Keeps the session token besides the device id, because mutate needs both to register a capsule
  // as this device.
  void enrollDevice() {
    const Json registered =
        testing::registerDevcloudDevice(*devcloud_, accessToken_, profile_.token.orgId);
    deviceId_ = registered["device_id"];
    sessionToken_ = registered["session_token"];
  }

  // An app at the backend and the agent's running record of it.
  corvel::RuntimeDeploymentSummary appRecord(const std::string& name,
                                             const std::string& runtimeId) {
    // The random part keeps the backend ids of several apps apart, while the agent-side ids below
    // follow from runtimeId and can be written out in expectations, as in "rel-rt-1".
    const std::string appId = "app-" + corvel::randomUUID(corvel::LetterCase::lower).substr(0, 8);
    backend_->createApp(appId, profile_.token.orgId, deviceId_, name, "anyone_with_link",
                        std::nullopt);
    // No route binding is set, so the record counts as unpublished and an address change has
    // nothing to link until a test adds one.
    corvel::RuntimeDeploymentSummary record;
    record.appId = "local-" + runtimeId;
    record.localRecordId = "local-" + runtimeId;
    record.providerInstance = "pi-" + runtimeId;
    record.providerInstanceId = "pid-" + runtimeId;
    record.state = "running";
    record.displayName = name;
    record.controlPlaneAppId = appId;
    record.runtimeApplicationId = runtimeId;
    record.releaseId = "rel-" + runtimeId;
    return record;
  }

  // What the agent does with a change: reads the value from its pipe, registers the release's
  // capsule at the backend and answers the activation of the release the client named.
  std::vector<std::uint8_t> mutate(TestAgent::Call& call) {
    const Json& payload = call.request["payload"];
    // mutations_ and values_ grow together, so an index refers to the same call in both. The value
    // is recorded separately because the payload is expected not to contain it.
    mutations_.push_back(payload);
    // at(0) throws when the request came without a descriptor, so even an unset has to bring a
    // pipe, from which an empty value is read.
    values_.push_back(readAll(call.descriptors->at(0).get()));
    const Json& identity = payload["replacement_identity"];
    const std::string appId = identity["control_plane_app_id"];
    const std::string capsule = identity["control_plane_capsule_id"];
    devcloud_->call("POST", "personal-cloud/devices/apps/" + appId + "/capsules",
                    Json{{"device_id", deviceId_},
                         {"session_token", sessionToken_},
                         {"capsule_id", capsule},
                         {"version_id", identity["release_id"]},
                         {"artifact_digest", kDigest},
                         {"internal_port", 3000},
                         {"resources", {{"memory_mb", 256}, {"cpu_millicores", 500}}},
                         {"plan_hash", kDigest},
                         {"source_digest", kDigest},
                         {"runtime_kind", "docker"},
                         {"datastore_kind", "none"}});
    corvel::RuntimeDeployPlanV2Result result;
    result.base.runtimeBackend = "docker_desktop";
    result.base.operationId = "op-deploy";
    result.base.planHash = kDigest;
    // lifecycle_ and answeredRelease_ let a test return a result that does not prove the
    // activation: one that is merely ready, or one for a release the client did not name.
    result.base.lifecycle = lifecycle_;
    result.base.localURL = "http://127.0.0.1:40000/";
    result.base.ociDigest = kDigest;
    auto& ids = result.base.identities;
    ids.localRecordId = identity["local_record_id"];
    ids.controlPlaneAppId = appId;
    ids.runtimeApplicationId = identity["runtime_application_id"];
    ids.releaseId = answeredRelease_.value_or(identity["release_id"].get<std::string>());
    ids.runtimeInstanceId = "ri-1";
    ids.providerInstanceId = payload["provider_instance_id"];
    result.planHash = kDigest;
    result.identities.base = ids;
    return TestAgent::reply(call.request, Json(result));
  }

  // Builds the app list from record_ on every call, so changes to the record take effect at once.
  // The interval of one millisecond keeps the repeated waits for gateway attestation short.
  Json env(std::vector<std::string> words, int standardInput = 0) {
    const std::vector<corvel::RuntimeDeploymentSummary> items{record_};
    return TavrinCLI::appEnvironmentCommand(
        words, items, client_,
        {.standardInput = standardInput, .attestationInterval = std::chrono::milliseconds(1)});
  }
  Json address(std::vector<std::string> words) { return TavrinCLI::addressCommand(words, client_); }

  // The error `run` fails with; a test failure when it succeeds.
  template <class Run>
  CLIError failure(Run run) {
    try {
      run();
    } catch (const CLIError& error) {
      return error;
    }
    ADD_FAILURE() << "succeeded";
    return CLIError("none", "", std::nullopt, 0);
  }

  // Counts since the agent started, including the calls made in SetUp or earlier in the test, so
  // callers compare a count taken before with one taken after.
  std::size_t callsOf(std::string_view selector) const {
    const auto calls = agent_.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), selector));
  }

  // Members are destroyed in reverse order, so the private home, declared first, outlives the
  // agent, the client and the devcloud process.
  testing::PrivateHome home_;
  TestAgent agent_;
  RuntimeCLIClient client_;
  std::unique_ptr<DevcloudProcess> devcloud_;
  std::string accessToken_;
  std::string deviceId_;
  std::string sessionToken_;
  testing::ReadyProfile profile_;
  std::unique_ptr<BackendCLIClient> backend_;
  corvel::RuntimeDeploymentSummary record_;
  std::vector<corvel::RuntimeSecretReferenceV1> references_;
  std::vector<Json> mutations_;
  std::vector<std::string> values_;
  std::vector<Json> links_;
  // By default the handlers describe a change that works from end to end: the link succeeds, the
  // release is active and the gateway attests it. Each failure test alters one of these members
  // and puts it back.
  RuntimeOperationStateV1 linkState_ = RuntimeOperationStateV1::succeeded;
  corvel::RuntimeDeploymentLifecycleV1 lifecycle_ = corvel::RuntimeDeploymentLifecycleV1::active;
  std::optional<std::string> answeredRelease_;
  bool attests_ = true;
};

// --- address -----------------------------------------------------------------------------------

TEST_F(ResourceCommandsAgainstDevcloud, AddressGetCheckAndSetReadAndChangeTheBackendsAddress) {
  const std::string appId = *record_.controlPlaneAppId;
  // The baseline for the revisions below: a check must leave it alone, and one successful set must
  // raise it by one.
  const ManagedAppAddress before = backend_->managedAddress(appId);
  const Json got = address({"get", "notes"});
  EXPECT_EQ(got["command"], "address get");
  EXPECT_EQ(got["status"], "succeeded");
  EXPECT_EQ(got["data"], (Json{{"id", appId},
                               {"hostname", *before.hostname},
                               {"url", "https://" + *before.hostname + "/"},
                               {"revision", before.revision},
                               {"local_sync_pending", false}}));

  // Another app holds "taken-name"; what the user types is trimmed and lower-cased.
  const auto other = appRecord("other", "rt-2");
  // A change has to name the address's current revision, so the other app's revision is read
  // first.
  backend_->changeManagedAddress(*other.controlPlaneAppId, "taken-name",
                                 backend_->managedAddress(*other.controlPlaneAppId).revision);
  const Json free = address({"check", "notes", "  Fresh-Name \n"});
  EXPECT_EQ(free["command"], "address check");
  EXPECT_EQ(free["data"], (Json{{"hostname", "fresh-name." + before.baseDomain},
                                {"available", true},
                                {"suggestions", Json::array()}}));
  const Json taken = address({"check", "notes", "taken-name"});
  EXPECT_EQ(taken["data"]["available"], false);
  EXPECT_FALSE(taken["data"]["suggestions"].empty());

  // An unpublished app has nothing to link again.
  const Json changed = address({"set", "notes", " Fresh-Name"});
  EXPECT_EQ(changed["command"], "address set");
  // Revision plus one also shows that the two checks before the change did not touch the address.
  EXPECT_EQ(changed["data"], (Json{{"id", appId},
                                   {"hostname", "fresh-name." + before.baseDomain},
                                   {"url", "https://fresh-name." + before.baseDomain + "/"},
                                   {"revision", before.revision + 1},
                                   {"local_sync_pending", false}}));
  EXPECT_TRUE(links_.empty());

  // A refusal (409) is reported as it came and changes nothing.
  try {
    address({"set", "notes", "taken-name"});
    ADD_FAILURE() << "changed";
  } catch (const BackendCLIClientError& error) {
    // Status 409 counts as a refusal, so the error arrives unchanged and without another read of
    // the address.
    EXPECT_EQ(error.status(), 409);
  }
  EXPECT_EQ(backend_->managedAddress(appId).revision, before.revision + 1);
}

TEST_F(ResourceCommandsAgainstDevcloud, AddressRefusesBadWordsNamesAndAppsBeforeAnythingChanges) {
  const std::string appId = *record_.controlPlaneAppId;
  const std::int64_t revision = backend_->managedAddress(appId).revision;
  // The word lists are empty, have an unknown subcommand, or carry one word too few or too many.
  // These are refused before the deployments are listed.
  for (const auto& words : std::vector<std::vector<std::string>>{{},
                                                                 {"rename", "notes", "x"},
                                                                 {"get"},
                                                                 {"get", "notes", "extra"},
                                                                 {"set", "notes"},
                                                                 {"check", "notes", "a", "b"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const CLIError error = failure([&] { address(words); });
    EXPECT_EQ(error.code, "invalid_command");
    EXPECT_EQ(error.exitCode, 2);
  }
  // The command accepts no options of its own. Options are validated before words are counted, so
  // the answer names the option.
  EXPECT_EQ(failure([&] {
              address({"get", "notes", "--json"});
            }).message(),
            "Unknown option: --json");
  const std::string message =
      "Use a 2\u201340 character address name, such as maplefield, without the domain suffix.";
  // The names break the rules one by one: a single character, 41 characters, a hyphen at the start
  // or end, a doubled hyphen, the xn-- prefix, an underscore and a dot.
  for (const std::string& name :
       {std::string("a"), std::string(41, 'a'), std::string("-ab"), std::string("ab-"),
        std::string("a--b"), std::string("xn--ab"), std::string("a_b"), std::string("a.b")}) {
    // Check and set share the same normalization, so both must refuse each name with the same
    // words.
    for (const char* sub : {"check", "set"}) {
      SCOPED_TRACE(std::string(sub) + " " + name);
      const CLIError error = failure([&] { address({sub, "notes", name}); });
      EXPECT_EQ(error.code, "invalid_input");
      EXPECT_EQ(error.message(), message);
      EXPECT_EQ(error.exitCode, 2);
      EXPECT_FALSE(error.suggestion);
    }
  }
  // Forty characters is the longest name allowed, the other side of the 41 refused above.
  EXPECT_NO_THROW(address({"check", "notes", std::string(40, 'a')}));
  EXPECT_EQ(backend_->managedAddress(appId).revision, revision);

  // A record without the backend's id is refused before the token is even asked for.
  const std::size_t tokens = callsOf(kToken);
  record_.controlPlaneAppId.reset();
  const CLIError unidentified = failure([&] { address({"set", "notes", "fresh"}); });
  EXPECT_EQ(unidentified.code, "invalid_input");
  EXPECT_EQ(unidentified.message(),
            "This app has no control-plane identity. Redeploy it before editing its address.");
  EXPECT_EQ(callsOf(kToken), tokens);
  // The record still lacks its backend id, but the lookup by name fails first, which gives the
  // not-found exit code 4.
  EXPECT_EQ(failure([&] { address({"get", "nobody"}); }).exitCode, 4);
}

TEST_F(ResourceCommandsAgainstDevcloud,
       AddressRelinksOnlyTheAppsOwnActiveRouteAndReportsAnUnfinishedLink) {
  const std::string appId = *record_.controlPlaneAppId;
  // Built by hand and passed straight to addressLocalSyncPending, so route, status and revision
  // can be varied without changing anything at the backend.
  ManagedAppAddress updated;
  updated.appId = appId;
  updated.baseDomain = "apps.example.test";
  updated.hostname = "fresh.apps.example.test";
  updated.revision = 4;
  updated.routeBindingId = "rb-1";
  updated.routeStatus = "active";
  record_.routeBindingId = "rb-1";

  // False means that nothing is pending: the link was sent and its state came back as succeeded.
  EXPECT_FALSE(TavrinCLI::addressLocalSyncPending(record_, appId, updated, client_));
  ASSERT_EQ(links_.size(), 1u);
  // The digest joins the app id, the record's release and revision 4 with bars, which is the base
  // from addressLocalSyncPending written out with this test's values.
  const std::string base = "cli-address-" + TavrinCLI::digest(appId + "|rel-rt-1|4");
  EXPECT_EQ(links_[0]["idempotency_key"], base);
  EXPECT_EQ(links_[0]["route_binding_id"], "rb-1");
  EXPECT_EQ(links_[0]["public_url"], "https://fresh.apps.example.test/");
  EXPECT_EQ(links_[0]["release_id"], "rel-rt-1");

  // Only succeeded counts as finished, so a link that is still running is reported as pending just
  // like a failed one.
  for (const auto state : {RuntimeOperationStateV1::failed, RuntimeOperationStateV1::running}) {
    linkState_ = state;
    EXPECT_TRUE(TavrinCLI::addressLocalSyncPending(record_, appId, updated, client_));
  }
  // A failing agent call is no failure of the command either.
  agent_.fail(kLink, corvel::RuntimeAgentErrors::nsError(
                         corvel::RuntimeAgentErrorCode::invalidState, "unavailable"));
  EXPECT_TRUE(TavrinCLI::addressLocalSyncPending(record_, appId, updated, client_));
  linkState_ = RuntimeOperationStateV1::succeeded;

  // Another route, a route not active, an unpublished record: nothing is linked.
  const std::size_t linked = links_.size();
  // Each copy differs from the linkable pair in one respect, so each condition is tested by
  // itself.
  auto otherRoute = updated;
  otherRoute.routeBindingId = "rb-2";
  auto paused = updated;
  paused.routeStatus = "paused";
  auto unpublished = record_;
  unpublished.routeBindingId.reset();
  // False alone could also mean a completed link; the unchanged number of links afterwards tells
  // the two apart.
  EXPECT_FALSE(TavrinCLI::addressLocalSyncPending(record_, appId, otherRoute, client_));
  EXPECT_FALSE(TavrinCLI::addressLocalSyncPending(record_, appId, paused, client_));
  EXPECT_FALSE(TavrinCLI::addressLocalSyncPending(unpublished, appId, updated, client_));
  EXPECT_EQ(links_.size(), linked);
}

TEST(AddressChangeRecovery, AFailedChangeCountsAsDoneOnlyWhenTheAddressShowsIt) {
  // A time-out says nothing about whether the backend made the change, which makes it the typical
  // case for reading again.
  const auto timeout = std::make_exception_ptr(corvel::http::HttpTransportError(
      corvel::http::HttpTransportFailure::timedOut, "api.example.test", "timed out"));
  // The host name is the slug in front of the base domain, the form from which the slug is read
  // back.
  const auto address = [](std::string slug, std::int64_t revision) {
    ManagedAppAddress out;
    out.appId = "app-1";
    out.baseDomain = "apps.example.test";
    out.hostname = slug + ".apps.example.test";
    out.revision = revision;
    return out;
  };
  // recovered says whether the reread address is returned instead of the failure. reads says
  // whether readAgain may be called at all, so a refusal that triggers a needless read fails the
  // test.
  struct Case {
    std::string name;
    std::exception_ptr failure;
    std::function<ManagedAppAddress()> readAgain;
    bool recovered;
    bool reads;
  };
  // Each case asks for "fresh" with revision 2 as the known one. Revision 3 with that slug proves
  // the change, while the old slug or an unchanged revision does not. The 502 and the invalid
  // response are as uncertain as a time-out, but 409, 422 and a cancellation are final, so their
  // readable address must be ignored.
  const std::vector<Case> cases = {
      {"time-out, new slug, higher revision", timeout, [&] { return address("fresh", 3); }, true,
       true},
      {"time-out, old slug", timeout, [&] { return address("old", 3); }, false, true},
      {"time-out, same revision", timeout, [&] { return address("fresh", 2); }, false, true},
      {"time-out, the read fails", timeout,
       [&]() -> ManagedAppAddress { throw BackendCLIClientError::rejected(503, "down"); }, false,
       true},
      {"server error", std::make_exception_ptr(BackendCLIClientError::rejected(502, "bad")),
       [&] { return address("fresh", 3); }, true, true},
      {"invalid response", std::make_exception_ptr(BackendCLIClientError::invalidResponse()),
       [&] { return address("fresh", 3); }, true, true},
      {"conflict", std::make_exception_ptr(BackendCLIClientError::rejected(409, "stale")),
       [&] { return address("fresh", 3); }, false, false},
      {"structured refusal",
       std::make_exception_ptr(BackendCLIClientError::structuredRejected(422, {"bad", "bad"})),
       [&] { return address("fresh", 3); }, false, false},
      {"cancelled",
       std::make_exception_ptr(corvel::http::HttpTransportError(
           corvel::http::HttpTransportFailure::cancelled, "api.example.test", "stopped")),
       [&] { return address("fresh", 3); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool read = false;
    // Wraps the case's reader to record that it was called, even when the reader throws.
    const auto readAgain = [&] {
      read = true;
      return c.readAgain();
    };
    // Exception pointers compare by the exception object they refer to, so the check in the
    // handler demands the very failure that went in, not another error of the same kind.
    try {
      const ManagedAppAddress recovered =
          TavrinCLI::recoveredAddressChange(c.failure, "fresh", 2, readAgain);
      EXPECT_TRUE(c.recovered);
      EXPECT_EQ(recovered.revision, 3);
    } catch (...) {
      EXPECT_FALSE(c.recovered);
      // The change's own failure, never the read's.
      EXPECT_EQ(std::current_exception() == c.failure, true);
    }
    EXPECT_EQ(read, c.reads);
  }
}

// --- env ---------------------------------------------------------------------------------------

TEST_F(ResourceCommandsAgainstDevcloud, EnvListShowsEveryReferenceWithoutValues) {
  // One reference of each scope, so the listing must show build variables next to runtime ones.
  references_ = {{"API_KEY", corvel::RuntimeSecretScopeV1::runtime, "v1"},
                 {"NPM_TOKEN", corvel::RuntimeSecretScopeV1::build, "v2"}};
  // Through the application family, as the front end hands it over.
  std::ostringstream unused;
  // Enters through appCommand rather than the env helper, so the step from the app family to the
  // environment command is covered too.
  const Json listed =
      TavrinCLI::appCommand({"env", "list", "notes"}, client_, CLIOutputMode::json, unused);
  EXPECT_EQ(listed["command"], "app env list");
  EXPECT_EQ(
      listed["data"],
      (Json{{"app_id", *record_.controlPlaneAppId},
            {"variables",
             Json::array({{{"name", "API_KEY"}, {"scope", "runtime"}, {"version", "v1"}},
                          {{"name", "NPM_TOKEN"}, {"scope", "build"}, {"version", "v2"}}})}}));
}

TEST_F(ResourceCommandsAgainstDevcloud, EnvSetActivatesAndPublishesTheReleaseItNamesItself) {
  ::setenv("API_KEY", "abc\n", 1);
  // Without --stdin or --from-env, the value comes from the calling process's variable of the same
  // name.
  const Json set = env({"set", "notes", "API_KEY"});
  ASSERT_EQ(mutations_.size(), 1u);
  const Json request = mutations_[0];
  const std::string key = request["idempotency_key"];
  // The release id follows from the idempotency key alone, so it is known before anything is sent.
  // Wrapping the literal in std::string matters: adding '\0' to a bare literal would be pointer
  // arithmetic, and the separating NUL would be lost.
  const std::string release =
      TavrinCLI::stableUUID(std::string("environment-release") + '\0' + key);
  const std::string capsule =
      "capsule-" + TavrinCLI::stableUUID(std::string("environment-capsule") + '\0' + key);
  // The expected URL is built from the backend's own address, because the host name is assigned
  // there.
  const ManagedAppAddress address = backend_->managedAddress(*record_.controlPlaneAppId);
  EXPECT_EQ(set["command"], "app env set");
  EXPECT_EQ(set["status"], "succeeded");
  EXPECT_EQ(set["data"], (Json{{"app_id", *record_.controlPlaneAppId},
                               {"name", "API_KEY"},
                               {"updated", true},
                               {"removed", false},
                               {"release_id", release},
                               {"url", "https://" + *address.hostname + "/"}}));
  // A value from the environment keeps its line end, and travels only through the pipe.
  EXPECT_EQ(values_[0], "abc\n");
  // Four bytes are the three letters and the line end. The length is part of the payload, the
  // value is not, as the two searches for "abc" confirm.
  EXPECT_EQ(request["value_bytes"], 4);
  EXPECT_EQ(request.dump().find("abc"), std::string::npos);
  EXPECT_EQ(set.dump().find("abc"), std::string::npos);
  EXPECT_EQ(request["replacement_identity"]["release_id"], release);
  EXPECT_EQ(request["replacement_identity"]["control_plane_capsule_id"], capsule);
  EXPECT_EQ(request["replacement_identity"]["local_record_id"], "local-rt-1");
  ASSERT_EQ(links_.size(), 1u);
  const std::string route = links_[0]["route_binding_id"];
  // The link's key covers release, route and public URL, so publishing the same release again at
  // the same address repeats the key.
  EXPECT_EQ(
      links_[0]["idempotency_key"],
      "link-" + TavrinCLI::digest(release + "|" + route + "|https://" + *address.hostname + "/"));
  EXPECT_EQ(links_[0]["release_id"], release);

  // The same command again sends the same key, release and capsule; another value, others.
  env({"set", "notes", "API_KEY"});
  // The record still shows the old release, so the second run sends its mutation again instead of
  // stopping early; equal keys are what mark it as the same change.
  EXPECT_EQ(mutations_[1]["idempotency_key"], key);
  EXPECT_EQ(mutations_[1]["replacement_identity"], request["replacement_identity"]);
  ::setenv("API_KEY", "abd\n", 1);
  env({"set", "notes", "API_KEY"});
  // One changed byte in the value is enough for another key, and with it another release and
  // capsule.
  EXPECT_NE(mutations_[2]["idempotency_key"], key);
  EXPECT_NE(mutations_[2]["replacement_identity"]["release_id"], release);
  EXPECT_NE(mutations_[2]["replacement_identity"]["control_plane_capsule_id"], capsule);

  // When the change's release is already the active one (a run that stopped after activating),
  // only the publication is done again.
  ::setenv("API_KEY", "abc\n", 1);
  // Makes the agent list the derived release as the running one, as it would after an activation
  // whose publication was cut short.
  record_.releaseId = release;
  const std::size_t linked = links_.size();
  EXPECT_EQ(env({"set", "notes", "API_KEY"})["data"], set["data"]);
  // The count stays at the three mutations sent before. The link count does rise by one, and its
  // key equals that of the first run.
  EXPECT_EQ(mutations_.size(), 3u);
  EXPECT_EQ(links_.size(), linked + 1);
  EXPECT_EQ(links_.back()["idempotency_key"], links_[0]["idempotency_key"]);
  ::unsetenv("API_KEY");
}

TEST_F(ResourceCommandsAgainstDevcloud, EnvSetKeysCarryNoDigestOfTheValue) {
  // The same short value on two apps: keys that share nothing, and none of them any plain digest
  // from which the value could be guessed back.
  ::setenv("PIN", "42", 1);
  env({"set", "notes", "PIN"});
  // A new record replaces the first, so both the app and its runtime id differ while name and
  // value stay the same.
  record_ = appRecord("second", "rt-2");
  env({"set", "second", "PIN"});
  ::unsetenv("PIN");
  const std::string one = mutations_[0]["idempotency_key"];
  const std::string two = mutations_[1]["idempotency_key"];
  EXPECT_NE(one, two);
  ASSERT_TRUE(one.starts_with("cli-env-set-"));
  // The prefix is followed by 64 characters, the length of a SHA-256 digest in hexadecimal. A
  // plain digest would have the same length, so the length alone says nothing about how the key
  // was made.
  EXPECT_EQ(one.size(), std::string("cli-env-set-").size() + 64);
  const std::string value = "42";
  const std::string encoded = corvel::base64Encode(corvel::asBytes(value));
  for (const auto& [runtimeId, key] :
       {std::pair{std::string("rt-1"), one}, std::pair{std::string("rt-2"), two}}) {
    const std::string hex = key.substr(std::string("cli-env-set-").size());
    // These are the digests anyone could compute without a key: of the value, of its base64 form,
    // and of either combined with runtime id and name. A two-digit value would be found from such
    // a digest by trying all of them.
    for (const std::string& plain :
         {TavrinCLI::digest(value), TavrinCLI::digest(encoded),
          TavrinCLI::digest(runtimeId + '\0' + "PIN" + '\0' + TavrinCLI::digest(encoded)),
          TavrinCLI::digest(runtimeId + '\0' + "PIN" + '\0' + value)}) {
      EXPECT_NE(hex, plain);
    }
  }
  // The key is the application's own: with another keychain the same change keys differently.
  testing::PrivateHome otherHome;
  otherHome.apply();
  const corvel::SecretBytes same(std::string_view("42"));
  // Application, name and value are the same as in the first run; only the private home differs,
  // and the key differs with it.
  EXPECT_NE(TavrinCLI::environmentSetIdempotencyKey("rt-1", "PIN", same), one);
  home_.apply();
  // Back in the first home the original key returns, so it is repeatable there and not random for
  // each call.
  EXPECT_EQ(TavrinCLI::environmentSetIdempotencyKey("rt-1", "PIN", same), one);
}

TEST_F(ResourceCommandsAgainstDevcloud, EnvUnsetRemovesAListedNameAndAnswersNoChangeForOthers) {
  references_ = {{"API_KEY", corvel::RuntimeSecretScopeV1::runtime, "v1"}};
  // Taken before the command so that removing an absent name can be shown to need no token.
  const std::size_t tokens = callsOf(kToken);
  const Json absent = env({"unset", "notes", "OTHER"});
  EXPECT_EQ(absent["status"], "no_change");
  EXPECT_EQ(absent["command"], "app env unset");
  // removed is true although nothing was changed, because it describes the end state: the name is
  // not set.
  EXPECT_EQ(absent["data"],
            (Json{{"app_id", *record_.controlPlaneAppId}, {"name", "OTHER"}, {"removed", true}}));
  EXPECT_TRUE(mutations_.empty());
  EXPECT_EQ(callsOf(kToken), tokens);
  EXPECT_EQ(env({"unset", "notes", "api_key"})["status"], "no_change");  // names compare exactly

  // The same command with a listed name goes on to the agent. In the answer, removed is true and
  // updated false, the reverse of a set.
  const Json removed = env({"unset", "notes", "API_KEY"});
  EXPECT_EQ(removed["status"], "succeeded");
  EXPECT_EQ(removed["data"]["removed"], true);
  EXPECT_EQ(removed["data"]["updated"], false);
  ASSERT_EQ(mutations_.size(), 1u);
  EXPECT_EQ(mutations_[0]["action"], "unset");
  // The mutation still carries a descriptor; zero bytes are announced and an empty value is read
  // from it.
  EXPECT_EQ(mutations_[0]["value_bytes"], 0);
  EXPECT_EQ(values_[0], "");
  // The request repeats the references the client had listed, which tells the agent what state the
  // change was based on.
  EXPECT_EQ(mutations_[0]["expected_runtime_references"], Json(references_));
  // An unset has no value to protect, so its key is a plain digest of runtime id, name and action,
  // separated by NUL characters.
  EXPECT_EQ(mutations_[0]["idempotency_key"],
            "cli-env-unset-" +
                TavrinCLI::digest(std::string("rt-1") + '\0' + "API_KEY" + '\0' + "unset"));
}

TEST_F(ResourceCommandsAgainstDevcloud, EnvRefusesBadInputBeforeAnyChangeIsSent) {
  ::setenv("GOOD", "value", 1);
  ::setenv("LONG", std::string(65537, 'x').c_str(), 1);
  ::setenv("EMPTY", "", 1);
  ::unsetenv("ABSENT");
  // An empty message means that only the code and exit code are compared.
  struct Case {
    std::vector<std::string> words;
    std::string code;
    std::string message;
    int exitCode;
  };
  const std::string nameMessage = "Environment names must use letters, numbers, and underscores.";
  const std::string valueMessage =
      "The environment value must contain 1 to 65536 bytes and no NUL byte.";
  // The cases follow the path of a command: wrong words, unknown options, malformed names,
  // reserved names, conflicting or undefined sources, and values of a wrong size. The name of 129
  // bytes and the value of 65,537 bytes are each one over the limit. Lower-case "port" shows that
  // reserved names are matched without regard to case.
  const std::vector<Case> cases = {
      {{"set"}, "invalid_command", "Unknown or incomplete Tavrin command.", 2},
      {{"show", "notes"}, "invalid_command", "", 2},
      {{"list", "notes", "X"}, "invalid_command", "", 2},
      {{"set", "notes"}, "invalid_command", "", 2},
      {{"unset", "notes", "X", "--stdin"}, "invalid_input", "Unknown option: --stdin", 2},
      {{"set", "notes", "X", "--force"}, "invalid_input", "Unknown option: --force", 2},
      {{"set", "notes", std::string(129, 'A'), "--from-env", "GOOD"},
       "invalid_input",
       nameMessage,
       2},
      {{"set", "notes", "1ABC", "--from-env", "GOOD"}, "invalid_input", nameMessage, 2},
      {{"set", "notes", "MY-KEY", "--from-env", "GOOD"}, "invalid_input", nameMessage, 2},
      {{"unset", "notes", "MY-KEY"}, "invalid_input", nameMessage, 2},
      {{"set", "notes", "PATH", "--from-env", "GOOD"},
       "invalid_input",
       "PATH is a name that Tavrin reserves.",
       2},
      {{"set", "notes", "port", "--from-env", "GOOD"},
       "invalid_input",
       "port is a name that Tavrin reserves.",
       2},
      {{"set", "notes", "TAVRIN_TOKEN", "--from-env", "GOOD"}, "invalid_input", "", 2},
      {{"set", "notes", "LD_PRELOAD", "--from-env", "GOOD"}, "invalid_input", "", 2},
      {{"unset", "notes", "HOME"}, "invalid_input", "HOME is a name that Tavrin reserves.", 2},
      {{"set", "notes", "X", "--from-env", "9LIVES"},
       "invalid_input",
       "--from-env must name a valid environment variable.",
       2},
      {{"set", "notes", "X", "--stdin", "--from-env", "GOOD"},
       "invalid_input",
       "Use either --from-env or --stdin, not both.",
       2},
      {{"set", "notes", "ABSENT"},
       "environment_value_missing",
       "The calling process does not define ABSENT.",
       2},
      {{"set", "notes", "X", "--from-env", "EMPTY"}, "invalid_input", valueMessage, 2},
      {{"set", "notes", "X", "--from-env", "LONG"}, "invalid_input", valueMessage, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const CLIError error = failure([&] { env(c.words); });
    EXPECT_EQ(error.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_EQ(error.exitCode, c.exitCode);
  }
  // An undefined variable is the case where the user can act at once, so the suggestion names the
  // variable.
  EXPECT_EQ(failure([&] {
              env({"set", "notes", "ABSENT"});
            }).suggestion,
            "Set ABSENT, then retry the same command.");
  // Covers all the refusals above together: none of them reached the agent's mutation handler.
  EXPECT_TRUE(mutations_.empty());

  // A name of 128 bytes is a name; a value of exactly 65,536 bytes a value.
  ::setenv("LONG", std::string(65536, 'x').c_str(), 1);
  // Both limits are met exactly, in contrast to the two cases that exceed them by one.
  EXPECT_NO_THROW(env({"set", "notes", std::string(128, 'A'), "--from-env", "LONG"}));
  EXPECT_EQ(values_.back().size(), 65536u);

  // A record without its exact identity is refused before the environment is read.
  const std::size_t listings = callsOf(kEnvironment);
  record_.providerInstanceId.reset();
  const CLIError unidentified = failure([&] { env({"list", "notes"}); });
  EXPECT_EQ(unidentified.code, "exact_runtime_identity_missing");
  EXPECT_EQ(unidentified.exitCode, 5);
  EXPECT_EQ(callsOf(kEnvironment), listings);
  // The variables belong to the whole test process and would otherwise be visible to later tests.
  for (const char* name : {"GOOD", "LONG", "EMPTY"}) ::unsetenv(name);
}

TEST_F(ResourceCommandsAgainstDevcloud, EnvSetStdinCutsOneLineEndAndIsCapped) {
  struct Case {
    std::string input;
    std::optional<std::string> value;  // absent: refused with the value message
  };
  // One line end is cut before the size is checked. "\r\n" goes as a pair, of two line feeds one
  // stays, and a lone "\r" is cut as well. A single "\n" therefore becomes an empty value and is
  // refused, while 65,536 bytes followed by "\r\n" are accepted. The string with the NUL is given
  // its length, as it would otherwise end after the "a".
  const std::vector<Case> cases = {
      {"abc\r\n", "abc"},
      {"abc\n\n", "abc\n"},
      {"abc\r", "abc"},
      {std::string("a\0b", 3), std::nullopt},
      {"\n", std::nullopt},
      {std::string(65536, 'y') + "\r\n", std::string(65536, 'y')},
      {std::string(65537, 'y'), std::nullopt},
      {std::string(2 * 1024 * 1024, 'y'), std::nullopt},  // not read to its end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 8));
    const std::filesystem::path file = home_.root() / "stdin";
    { std::ofstream(file, std::ios::binary) << c.input; }
    // The temporary stream above is gone by now, so its content has been flushed before the file
    // is opened for reading.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The agent records a value for each mutation, so one more entry means the change was sent and
    // an equal count means it was refused beforehand.
    const std::size_t before = values_.size();
    if (c.value) {
      env({"set", "notes", "TOKEN", "--stdin"}, fd);
      ASSERT_EQ(values_.size(), before + 1);
      EXPECT_EQ(values_.back(), *c.value);
    } else {
      const CLIError error = failure([&] { env({"set", "notes", "TOKEN", "--stdin"}, fd); });
      EXPECT_EQ(error.message(),
                "The environment value must contain 1 to 65536 bytes and no NUL byte.");
      EXPECT_EQ(values_.size(), before);
      if (c.input.size() > 1024 * 1024) {
        // Seeking by zero returns the current offset, which tells how much was consumed: less than
        // 1 MiB of the 2 MiB input.
        EXPECT_LT(::lseek(fd, 0, SEEK_CUR), 1024 * 1024);
      }
    }
    ::close(fd);
  }

  // A terminal on standard input is refused before anything is read.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int follower = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(follower, 0);
  const CLIError error = failure([&] { env({"set", "notes", "TOKEN", "--stdin"}, follower); });
  EXPECT_EQ(error.message(), "Pipe the value to stdin; Tavrin will not prompt or echo secrets.");
  EXPECT_EQ(error.exitCode, 2);
  ::close(follower);
  ::close(terminal);
}

TEST_F(ResourceCommandsAgainstDevcloud, EnvSetReportsUnprovenActivationAndUnfinishedPublication) {
  ::setenv("API_KEY", "secret", 1);
  // All these failures end with exit code 7, and the error text must not contain the value, which
  // is the word "secret" for this purpose.
  const auto expectFailure = [&](std::string code) {
    const CLIError error = failure([&] { env({"set", "notes", "API_KEY"}); });
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.exitCode, 7);
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
  };
  // A release that is ready but not active does not prove that the new value is in use, and
  // neither does an active release with an id the client did not name.
  lifecycle_ = corvel::RuntimeDeploymentLifecycleV1::ready;
  expectFailure("environment_activation_evidence_incomplete");
  lifecycle_ = corvel::RuntimeDeploymentLifecycleV1::active;
  answeredRelease_ = "another-release";
  expectFailure("environment_activation_evidence_incomplete");
  answeredRelease_.reset();
  // Publication comes after a proven activation, so neither of the two runs may have sent a link.
  EXPECT_TRUE(links_.empty());

  for (const auto state : {RuntimeOperationStateV1::failed, RuntimeOperationStateV1::interrupted}) {
    linkState_ = state;
    // The activation is good in these runs, so the code names the publication as the part that did
    // not finish.
    expectFailure("publication_incomplete");
  }
  linkState_ = RuntimeOperationStateV1::succeeded;
  // The link succeeds from here on, but the gateway reports no binding for the release, which has
  // its own code.
  attests_ = false;
  expectFailure("gateway_attestation_missing");
  // The count covers the whole test up to this point. Another number of attempts, or a gateway
  // call in one of the runs that stopped sooner, would alter it.
  EXPECT_EQ(callsOf(kReconcile), 10u);
  attests_ = true;
  // The same command succeeds once the gateway attests the release, so the failures before it left
  // nothing behind that blocks a retry.
  EXPECT_EQ(env({"set", "notes", "API_KEY"})["status"], "succeeded");
  ::unsetenv("API_KEY");
}

}  // namespace
}  // namespace tavrin
