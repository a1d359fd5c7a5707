/*
 * Drives the supervisor against real child processes and their real control channel, while the
 * credentials, the keyset and the edge's acknowledgement are scripted by the test. The fixture
 * shares its doubles with the supervisor, so a test changes them between two start requests and
 * then judges the result by the recorded launches, the epoch and the returned status. The start-up
 * delay and the edge timeout are copied in when a supervisor is made and must be set before that;
 * the credentials, the keyset, the executable and the edge flag are read later. The tests at the
 * end check rules that need no child.
 */
#include "agent/hosting/gateway_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/hosting/hosting_test_support.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using namespace hosting_test;
using corvel::DomainError;
using corvel::RuntimeGatewayBinding;
using corvel::RuntimeGatewayEd25519PublicKey;
using corvel::RuntimeStartGatewayRequest;

// Fresh random bytes on each call, so two keys made with the same id still differ. The keyset
// tests rely on this for duplicate ids and for a known id with another key.
RuntimeGatewayEd25519PublicKey randomKey(std::string keyId) {
  std::array<std::uint8_t, 32> bytes{};
  corvel::randomBytes(bytes);
  return {.keyId = std::move(keyId), .publicKeyBase64 = corvel::base64Encode(bytes)};
}

// Hands out a copy taken under the lock. Tests write `value` without the lock, which holds because
// they do so while no start request runs. An empty value stands for a device that was never
// enrolled.
class MemoryCredentials final : public RuntimeSessionCredentialProviding {
 public:
  std::optional<RuntimeAgentSessionCredentials> loadCredentials() const override {
    std::lock_guard lock(mutex);
    return value;
  }
  mutable std::mutex mutex;
  std::optional<RuntimeAgentSessionCredentials> value;
};

// Stands in for the backend's keyset, which cannot be made to hold bad keys on demand.
class ScriptedKeysetLoader final : public RuntimeSigningKeysetLoading {
 public:
  // The call is counted before the wait, so a test that sees `calls` rise knows that a start
  // request has reached the loader and is held there. The wait comes before the lock, which leaves
  // the mutex free meanwhile.
  RuntimeVerifiedGatewayKeyset load(const RuntimeAgentSessionCredentials&) override {
    ++calls;
    if (hold) hold->wait();
    std::lock_guard lock(mutex);
    return keyset;
  }
  std::mutex mutex;
  RuntimeVerifiedGatewayKeyset keyset;
  std::atomic<int> calls{0};
  // When set, a load blocks until the test fulfils the promise. The future is shared, so later
  // loads can wait on it too and pass at once when it is ready.
  std::optional<std::shared_future<void>> hold;
};

// The real launcher, remembering what it was asked to start and the handles it returned.
class RecordingLauncher final : public RuntimeManagedProcessLaunching {
 public:
  // `payloads` maps the descriptor number in the child to the bytes sent over it, kept as plain
  // text so that a test can compare secrets directly.
  struct Launch {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::map<int, std::string> payloads;
    std::optional<std::filesystem::path> currentDirectory;
    std::shared_ptr<RuntimeManagedProcess> process;
  };
  std::shared_ptr<RuntimeManagedProcess> launch(
      const SubprocessRequest& request,
      const std::optional<RetainedSubprocessSocketDescriptor>& retaining) const override {
    Launch record{.arguments = request.arguments,
                  .environment = request.environment,
                  .payloads = {},
                  .currentDirectory = request.currentDirectory,
                  .process = nullptr};
    for (const auto& descriptor : request.inheritedDescriptors) {
      record.payloads[descriptor.childFileDescriptor] = std::string(descriptor.payload.view());
    }
    // Checked at each launch in any test: the control channel has to be retained on descriptor 9,
    // the number that also follows `--control-fd` in the arguments.
    EXPECT_EQ(retaining, (RetainedSubprocessSocketDescriptor{9, "corvellink-control"}));
    record.process = ManagedSubprocessLauncher().launch(request, retaining);
    std::lock_guard lock(mutex_);
    // Recorded after the real launch succeeded, so a launch that throws is not counted, and before
    // the handle is returned, so a start-up delay finds its own child at the back of the list.
    launches_.push_back(record);
    return record.process;
  }
  // Returns a copy of the records, but the process handles in them are shared with the supervisor:
  // a test can watch or kill the same child through them.
  std::vector<Launch> launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Launch> launches_;
};

// What the edge says in these tests, where no edge runs.
struct EdgeState {
  // Atomic because a test reads or flips these while a start request polls on another thread.
  std::atomic<bool> acknowledged{true};
  std::atomic<int> queries{0};
};

// The gateway's real control client, except that the connection status is the test's.
class EdgeAcknowledgedControl final : public CorvelLinkGatewayControlling {
 public:
  EdgeAcknowledgedControl(std::shared_ptr<ManagedSubprocessControlChannel> channel,
                          std::shared_ptr<EdgeState> edge)
      : client_(std::move(channel)), edge_(std::move(edge)) {}
  std::vector<CorvelLinkGatewayBindingStatus> status(
      const std::optional<std::string>& appId) override {
    return client_.status(appId);
  }
  // The scripted answer replaces just the result. An exchange that throws still reaches the
  // supervisor as it would in production and is not counted, so a count above zero means that one
  // poll completed.
  bool connectionStatus() override {
    (void)client_.connectionStatus();  // still a real exchange
    ++edge_->queries;
    return edge_->acknowledged;
  }
  CorvelLinkGatewayBindingMutation activate(const CorvelLinkGatewayBindingActivation& a) override {
    return client_.activate(a);
  }
  CorvelLinkGatewayBindingMutation deactivate(
      const CorvelLinkGatewayBindingDeactivation& d) override {
    return client_.deactivate(d);
  }

 private:
  CorvelLinkGatewayControlClient client_;
  std::shared_ptr<EdgeState> edge_;
};

// The release and the capsule get different names so that a test can tell which one is routed: app
// "a" has "a-release" and "a-capsule", and the launch arguments must show the latter. The URL has
// no path, which lets the tests see the "/" being added.
RuntimeGatewayBinding capsuleBinding(std::string appId, int port, std::uint64_t generation) {
  return {
      .appId = appId,
      .loopbackURL = "http://127.0.0.1:" + std::to_string(port),
      .releaseId = appId + "-release",
      .capsuleId = appId + "-capsule",
      .activationGeneration = generation,
      .capabilities = corvel::RuntimeGatewayBindingCapabilities{.websocket = true, .sse = true}};
}

// Without a capsule, a release and a generation the binding counts as legacy. The supervisor then
// has to derive the routing release itself and to assign the generation.
RuntimeGatewayBinding legacyBinding(std::string appId, int port) {
  return {.appId = std::move(appId), .loopbackURL = "http://127.0.0.1:" + std::to_string(port)};
}

class GatewaySupervisorTest : public testing::Test {
 protected:
  // Some tests call this again midway to return to a valid session and keyset. It leaves the
  // launcher, the edge state and the executable alone, so launch counts go on across such a reset.
  void SetUp() override {
    credentials_->value = RuntimeAgentSessionCredentials{
        .backendBaseURL = "https://backend.example",
        .deviceId = "device-1",
        .sessionToken = corvel::SecretString("session-token-0123456789"),
        .sessionExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(1)};
    // A keyset that passes the supervisor's checks: a version above 0, a digest of 64 lowercase
    // hexadecimal digits, and one key of 32 bytes in each list that is used. The refusal cases
    // each spoil one part of it.
    keysets_->keyset = {.keysetVersion = 3,
                        .payloadSHA256 = std::string(64, 'a'),
                        .releasePublicKeys = {},
                        .edgeRequestPublicKeys = {edgeKey_},
                        .routeBindingPublicKeys = {routeKey_}};
  }

  // With `edgeAcknowledges` false the control factory stays empty, so the supervisor uses its
  // production control client and sees the gateway's own connection status.
  std::unique_ptr<AgentOwnedGatewaySupervisor> makeSupervisor(bool edgeAcknowledges = true) {
    AgentOwnedGatewaySupervisor::Options options;
    // Reads `executable_` through the fixture at load time, unlike the delay and the timeouts,
    // which are copied below. A supervisor must therefore not outlive the fixture.
    options.executableLoader = [this] { return executable_; };
    options.launcher = launcher_;
    if (edgeAcknowledges) {
      options.controlFactory = [edge = edge_](const RuntimeManagedProcess& process) {
        return std::make_shared<EdgeAcknowledgedControl>(process.retainedControlChannel(), edge);
      };
    }
    options.startupDelay = startupDelay_;
    options.edgeWaitTimeout = edgeWaitTimeout_;
    // Short enough for several polls even in the shortest wait used here: 200 ms leaves room for
    // about ten.
    options.edgePollInterval = 20ms;
    return std::make_unique<AgentOwnedGatewaySupervisor>(
        DockerRuntimePaths::forRuntimeRoot(directory_.path() / "root"), credentials_, keysets_,
        std::move(options));
  }

  // The key lists are empty, so in a mode with a keyset its keys are used, and in legacy mode no
  // key options result. Tests that need a requested key or another device change the returned
  // value.
  RuntimeStartGatewayRequest request(std::vector<RuntimeGatewayBinding> bindings) const {
    return {.edgeWebSocketURL = "wss://127.0.0.1:9/internal/corvellink/tunnel",
            .deviceId = "device-1",
            .bindings = std::move(bindings),
            .edgeRequestPublicKeys = {},
            .routeBindingPublicKeys = {},
            .gatewayCredentialBytes = 0,
            .gatewayCredentialSHA256 = ""};
  }

  std::optional<DomainError> startError(AgentOwnedGatewaySupervisor& supervisor,
                                        const RuntimeStartGatewayRequest& start) {
    return errorOf<DomainError>([&] { (void)supervisor.startGateway(start); });
  }

  TempDirectory directory_;
  std::shared_ptr<MemoryCredentials> credentials_ = std::make_shared<MemoryCredentials>();
  std::shared_ptr<ScriptedKeysetLoader> keysets_ = std::make_shared<ScriptedKeysetLoader>();
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
  std::shared_ptr<EdgeState> edge_ = std::make_shared<EdgeState>();
  // Given directly, so the default loader's check of the signed bundle plays no part in these
  // tests.
  CorvelLinkGatewayExecutable executable_{
      .executableURL = kGatewayProgram,
      .resourceDirectory = std::filesystem::path(kGatewayProgram).parent_path()};
  RuntimeGatewayEd25519PublicKey edgeKey_ = randomKey("edge-1");
  RuntimeGatewayEd25519PublicKey routeKey_ = randomKey("route-1");
  // No pause by default. A test of the start-up phase puts its own function here, which runs after
  // the launch and before the first control exchange.
  AgentOwnedGatewaySupervisorOptions::StartupDelay startupDelay_ = [](std::stop_token) {};
  std::chrono::milliseconds edgeWaitTimeout_ = 10s;
};

TEST_F(GatewaySupervisorTest, LaunchesTheGatewayWithItsArgumentsSecretsAndEnvironment) {
  auto supervisor = makeSupervisor();
  // The bindings go in as b, a and are expected as a, b, both in the arguments and in the status:
  // the order in the request must not matter.
  const auto status = supervisor->startGateway(
      request({capsuleBinding("b-app", 8002, 3), capsuleBinding("a-app", 8001, 1)}));
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.remoteConnected);
  EXPECT_EQ(status.bindingCount, 2);
  EXPECT_EQ(status.activeBindingIdentities,
            (std::vector<corvel::RuntimeGatewayBindingIdentity>{
                {.appId = "a-app", .releaseId = "a-app-capsule", .generation = 1},
                {.appId = "b-app", .releaseId = "b-app-capsule", .generation = 3}}));

  const auto launches = launcher_->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(
      launches[0].arguments,
      (std::vector<std::string>{
          "--transport", "websocket", "--edge-url", "wss://127.0.0.1:9/internal/corvellink/tunnel",
          "--device-id", "device-1", "--session-token-fd", "7", "--control-fd", "9",
          "--edge-request-public-key", "edge-1=" + edgeKey_.publicKeyBase64,
          "--route-binding-public-key", "route-1=" + routeKey_.publicKeyBase64, "--binding",
          "a-app@a-app-capsule#1=http://127.0.0.1:8001/", "--binding",
          "b-app@b-app-capsule#3=http://127.0.0.1:8002/"}));
  // Only the session token; no signing secret in this mode.
  EXPECT_EQ(launches[0].payloads, (std::map<int, std::string>{{7, "session-token-0123456789"}}));
  const std::string root = (directory_.path() / "root").string();
  const std::string state = (directory_.path() / "root/deployments").string();
  // The map is compared whole, so a variable leaking in from the test's own environment would fail
  // here.
  EXPECT_EQ(launches[0].environment,
            (std::map<std::string, std::string>{
                {"HOME", root},
                {"LANG", "en_US.UTF-8"},
                {"LC_ALL", "en_US.UTF-8"},
                {"PATH", executable_.resourceDirectory.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
                {"TMPDIR", state},
                {"XDG_CACHE_HOME", state},
                {"XDG_CONFIG_HOME", state},
                {"XDG_DATA_HOME", state},
                {"XDG_RUNTIME_DIR", state}}));
  EXPECT_EQ(launches[0].currentDirectory, directory_.path() / "root");
  EXPECT_EQ(supervisor->managedAppIds(), (std::set<std::string>{"a-app", "b-app"}));

  EXPECT_EQ(supervisor->status(), status);  // the status call reads the same gateway
}

TEST_F(GatewaySupervisorTest, KeepsTheGatewayUntilItsLaunchIdentityChanges) {
  auto supervisor = makeSupervisor();
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)}));
  // Each launch gets a new random epoch, so an equal epoch later means the same child was kept.
  const auto first = supervisor->currentEpoch();
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)}));
  EXPECT_EQ(supervisor->currentEpoch(), first);

  // Another key set restarts it; the same keys in another order do not.
  keysets_->keyset.edgeRequestPublicKeys = {randomKey("edge-2"), edgeKey_};
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)}));
  const auto second = supervisor->currentEpoch();
  EXPECT_NE(second, first);
  std::reverse(keysets_->keyset.edgeRequestPublicKeys.begin(),
               keysets_->keyset.edgeRequestPublicKeys.end());
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)}));
  // LaunchIdentity compares its key lists element by element. The epoch can stay the same after
  // the reversal only because the keys are put into a fixed order before the identity is built.
  EXPECT_EQ(supervisor->currentEpoch(), second);
  EXPECT_EQ(launcher_->launches().size(), 2u);

  // A refreshed session token, a new keyset version or a new generation restart it.
  credentials_->value->sessionToken = corvel::SecretString("session-token-refreshed-01");
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)}));
  keysets_->keyset.keysetVersion = 4;
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)}));
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 2)}));
  // Two launches so far, plus one each for the new token, keyset version 4 and generation 2, make
  // five. The generation has no field of its own in the identity; it counts through the digest of
  // the advertised bindings.
  EXPECT_EQ(launcher_->launches().size(), 5u);

  // A gateway killed from outside is launched again by the next request.
  const auto process = launcher_->launches().back().process;
  ASSERT_EQ(::kill(process->processIdentifier(), SIGKILL), 0);
  // Waits until the handle has noticed the death. Without this the next request could still find
  // the child running and keep it.
  ASSERT_TRUE(eventually([&] { return !process->isRunning(); }));
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 2)}));
  EXPECT_EQ(launcher_->launches().size(), 6u);
}

TEST_F(GatewaySupervisorTest, AFailureAfterAKeptGatewayLeavesItRunning) {
  edgeWaitTimeout_ = 200ms;
  auto supervisor = makeSupervisor();
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)}));
  const auto epoch = supervisor->currentEpoch();

  // The same inputs keep the gateway; the edge wait then fails, and this request did not
  // launch it, so it stays.
  edge_->acknowledged = false;
  const auto error = startError(*supervisor, request({capsuleBinding("a", 8001, 1)}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(),
            "The edge has not acknowledged this Mac\u2019s secure connection yet.");
  // The counterpart of the first half of the edge wait test further down, where the failing
  // request launched the gateway itself and therefore stops it.
  EXPECT_EQ(supervisor->currentEpoch(), epoch);
  EXPECT_TRUE(supervisor->status().running);
  EXPECT_EQ(launcher_->launches().size(), 1u);
}

TEST_F(GatewaySupervisorTest, MovesALegacyApplicationWithoutARestart) {
  // Needed for any legacy binding; without a signing secret the start is refused with 1103.
  credentials_->value->legacyCorvelLinkSigningSecret = corvel::SecretString("legacy-secret");
  auto supervisor = makeSupervisor();
  // Seeded from the command line, then taken over by reconciliation.
  auto status = supervisor->startGateway(request({legacyBinding("l", 8001)}));
  const auto epoch = supervisor->currentEpoch();
  // Asks the supervisor's own rule for the routing release, since a legacy binding carries none
  // and the value is derived from the binding.
  const auto releaseFor = [](int port) {
    return AgentOwnedGatewaySupervisor::desiredBinding(legacyBinding("l", port)).routingReleaseId;
  };
  ASSERT_EQ(status.activeBindingIdentities.size(), 1u);
  EXPECT_EQ(status.activeBindingIdentities[0].releaseId, releaseFor(8001));
  EXPECT_EQ(status.activeBindingIdentities[0].generation, 1u);

  // Only the address changes: kept, and the binding moves over the control channel.
  status = supervisor->startGateway(request({legacyBinding("l", 8005)}));
  // A legacy application enters the advertised digest by its id alone, so moving from port 8001 to
  // 8005 leaves the launch identity equal and needs no new child.
  EXPECT_EQ(supervisor->currentEpoch(), epoch);
  EXPECT_EQ(launcher_->launches().size(), 1u);
  ASSERT_EQ(status.activeBindingIdentities.size(), 1u);
  EXPECT_EQ(status.activeBindingIdentities[0].releaseId, releaseFor(8005));
  // The seeded binding had generation 1, so the move has to be sent as an activation with the next
  // one, 2.
  EXPECT_EQ(status.activeBindingIdentities[0].generation, 2u);
}

TEST_F(GatewaySupervisorTest, ChoosesTheModeAndTheRouteSessionFromTheBindings) {
  credentials_->value->legacyCorvelLinkSigningSecret = corvel::SecretString("\n legacy-secret \n");
  credentials_->value->corvelLinkDeviceId = "route-device";
  credentials_->value->corvelLinkSessionToken = corvel::SecretString("route-session-token-01");
  auto supervisor = makeSupervisor();

  // One legacy binding among capsule ones: mixed, with the secret, trimmed, on descriptor 8.
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1), legacyBinding("l", 8009)}));
  auto launch = launcher_->launches().back();
  // The route session is already set at this point, yet descriptor 7 carries the device's token:
  // one capsule binding is enough to keep the device session in use.
  EXPECT_EQ(launch.payloads,
            (std::map<int, std::string>{{7, "session-token-0123456789"}, {8, "legacy-secret"}}));
  const std::vector<std::string> legacyFlags = {"--signing-secret-fd", "8",
                                                "--allow-legacy-app-bindings"};
  // Searches for the three arguments as one unbroken run, so the descriptor number has to follow
  // its option directly.
  EXPECT_NE(std::search(launch.arguments.begin(), launch.arguments.end(), legacyFlags.begin(),
                        legacyFlags.end()),
            launch.arguments.end());
  EXPECT_EQ(keysets_->calls, 1);

  // Only legacy bindings: the route session stands in for the device's, and no keyset is
  // loaded; the request's own (empty) key lists give no key options.
  auto legacy = request({legacyBinding("l", 8009)});
  // The request has to name the device of the session in use, which for legacy bindings alone is
  // now the route session's.
  legacy.deviceId = "route-device";
  (void)supervisor->startGateway(legacy);
  launch = launcher_->launches().back();
  EXPECT_EQ(launch.payloads.at(7), "route-session-token-01");
  EXPECT_EQ(
      std::count(launch.arguments.begin(), launch.arguments.end(), "--edge-request-public-key"), 0);
  // Still the one load from the mixed start above.
  EXPECT_EQ(keysets_->calls, 1);

  // Without the route session's token, the device session serves (and must match the request).
  credentials_->value->corvelLinkSessionToken.reset();
  // The route device id is still set, but without its token the route session is dropped as a
  // whole. The device session then offers "device-1" against the requested "route-device", which
  // is a mismatch.
  const auto mismatch = startError(*supervisor, legacy);
  EXPECT_EQ(mismatch->code(), 1103);
  EXPECT_EQ(mismatch->message(),
            "The enrolled device session does not match this CorvelLink route.");
  EXPECT_EQ(mismatch->recoverySuggestion(), "Refresh Prepare Mac to renew the device session.");
}

TEST_F(GatewaySupervisorTest, RefusesMissingOrUnfitSessions) {
  auto supervisor = makeSupervisor();
  // Each case changes one thing in a valid session. The secret made of spaces is trimmed to
  // nothing and so counts as missing.
  const struct {
    std::string why;
    std::function<void(RuntimeAgentSessionCredentials&)> change;
    std::vector<RuntimeGatewayBinding> bindings;
    std::string message;
  } cases[] = {
      {"a route token of 15 characters",
       [](auto& c) { c.sessionToken = corvel::SecretString("fifteen-chars-x"); },
       {capsuleBinding("a", 8001, 1)},
       "The enrolled device session does not match this CorvelLink route."},
      {"another device",
       [](auto& c) { c.deviceId = "device-2"; },
       {capsuleBinding("a", 8001, 1)},
       "The enrolled device session does not match this CorvelLink route."},
      {"a legacy binding without a signing secret",
       [](auto&) {},
       {capsuleBinding("a", 8001, 1), legacyBinding("l", 8002)},
       "The agent-owned CorvelLink credential is unavailable."},
      {"a signing secret of spaces",
       [](auto& c) { c.legacyCorvelLinkSigningSecret = corvel::SecretString("   "); },
       {legacyBinding("l", 8002)},
       "The agent-owned CorvelLink credential is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Restores the session first, so that a case does not inherit the change made by the one
    // before it.
    SetUp();
    c.change(*credentials_->value);
    const auto error = startError(*supervisor, request(c.bindings));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1103);
    EXPECT_EQ(error->message(), c.message);
  }
  SetUp();
  // The other side of the limit: 16 characters are accepted where 15 were refused above.
  credentials_->value->sessionToken = corvel::SecretString("sixteen-chars-xx");
  EXPECT_NO_THROW((void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)})));

  credentials_->value.reset();
  const auto missing = startError(*supervisor, request({capsuleBinding("a", 8001, 1)}));
  EXPECT_EQ(missing->code(), 1103);
  EXPECT_EQ(missing->message(), "The runtime agent has no enrolled device session for CorvelLink.");
  // The one launch is the accepted start with the 16-character token, so none of the refusals
  // started a child.
  EXPECT_EQ(launcher_->launches().size(), 1u);

  // The credentials are still missing here, yet the answer is 1404 and not 1103: the request is
  // checked before the session is loaded.
  const auto unsafe = startError(*supervisor, request({}));
  EXPECT_EQ(unsafe->code(), 1404);
  EXPECT_EQ(unsafe->message(), "Tavrin refused an unsafe CorvelLink gateway request.");
}

TEST_F(GatewaySupervisorTest, RefusesAKeysetThatDoesNotHold) {
  auto supervisor = makeSupervisor();
  const RuntimeVerifiedGatewayKeyset good = keysets_->keyset;
  // Builds well-formed Base64 of a chosen decoded length, so that 31 bytes fail for their length
  // and not for their encoding.
  auto keyOfLength = [](std::size_t length) {
    std::vector<std::uint8_t> bytes(length, 7);
    return RuntimeGatewayEd25519PublicKey{.keyId = "short",
                                          .publicKeyBase64 = corvel::base64Encode(bytes)};
  };
  const struct {
    std::string why;
    std::function<void(RuntimeVerifiedGatewayKeyset&, RuntimeStartGatewayRequest&)> change;
  } cases[] = {
      {"three edge keys",
       [](auto& k, auto&) {
         // One above the limit: two edge keys are accepted in the test of the launch identity.
         k.edgeRequestPublicKeys = {randomKey("x"), randomKey("y"), randomKey("z")};
       }},
      {"two route keys of one id",
       [](auto& k, auto&) {
         // Two different keys under one id, which would leave open which of them a signature's key
         // id means.
         k.routeBindingPublicKeys = {randomKey("r"), randomKey("r")};
       }},
      {"a 31-byte key", [&](auto& k, auto&) { k.edgeRequestPublicKeys = {keyOfLength(31)}; }},
      {"no route key", [](auto& k, auto&) { k.routeBindingPublicKeys.clear(); }},
      {"version 0", [](auto& k, auto&) { k.keysetVersion = 0; }},
      {"an upper-case digest", [](auto& k, auto&) { k.payloadSHA256 = std::string(64, 'A'); }},
      {"a request key the keyset lacks",
       [](auto&, auto& r) { r.edgeRequestPublicKeys = {randomKey("edge-1")}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    keysets_->keyset = good;
    auto start = request({capsuleBinding("a", 8001, 1)});
    c.change(keysets_->keyset, start);
    const auto error = startError(*supervisor, start);
    ASSERT_TRUE(error);
    // The same error for each case: the caller does not learn which check failed.
    EXPECT_EQ(error->code(), 1306);
    EXPECT_EQ(error->message(), "Tavrin rejected the CorvelLink verification keyset.");
    EXPECT_EQ(error->recoverySuggestion(),
              "Refresh Prepare Mac. If this continues, install a newly signed Tavrin build.");
  }
  EXPECT_TRUE(launcher_->launches().empty());
}

TEST_F(GatewaySupervisorTest, AStopDuringKeyResolutionSupersedesTheRequest) {
  std::promise<void> release;
  keysets_->hold = release.get_future().share();
  auto supervisor = makeSupervisor();
  auto start = std::async(std::launch::async, [&] {
    return errorOf<DomainError>(
        [&] { (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)})); });
  });
  // The request is now held inside the loader, past its registration as the latest start and
  // before any launch.
  ASSERT_TRUE(eventually([&] { return keysets_->calls == 1; }));
  // Has to return while the loader is still blocked. If key loading held a lock that a stop needs,
  // the release on the next line would never be reached.
  supervisor->stop();
  release.set_value();
  const auto error = start.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1701);
  EXPECT_EQ(error->message(), "A newer CorvelLink request superseded this recovery.");
  EXPECT_TRUE(launcher_->launches().empty());
}

TEST_F(GatewaySupervisorTest, AGatewayThatEndsDuringStartupFailsTheLaunch) {
  // The probe child refuses the gateway's arguments and exits 64; the start-up delay lets the
  // reaper see it, as the real delay would.
  executable_ = {.executableURL = kProbeChild,
                 .resourceDirectory = std::filesystem::path(kProbeChild).parent_path()};
  // Waiting for the exit code, and not just for the end of the child, makes sure that the
  // supervisor has a code to report when it looks after the delay.
  startupDelay_ = [this](std::stop_token) {
    const auto process = launcher_->launches().back().process;
    EXPECT_TRUE(eventually([&] { return process->exitCode().has_value(); }));
  };
  auto supervisor = makeSupervisor();
  auto error = startError(*supervisor, request({capsuleBinding("a", 8001, 1)}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1313);
  EXPECT_EQ(error->message(), "The agent-owned CorvelLink gateway exited during startup.");
  EXPECT_EQ(error->failureReason(), "Exit code 64.");
  EXPECT_EQ(supervisor->currentEpoch(), std::nullopt);

  // Killed by signal 9 during the delay: 137.
  executable_ = {.executableURL = kGatewayProgram,
                 .resourceDirectory = std::filesystem::path(kGatewayProgram).parent_path()};
  startupDelay_ = [this](std::stop_token) {
    const auto process = launcher_->launches().back().process;
    ::kill(process->processIdentifier(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return process->exitCode().has_value(); }));
  };
  // A second supervisor is needed because the first one holds a copy of the earlier delay.
  auto killed = makeSupervisor();
  error = startError(*killed, request({capsuleBinding("a", 8001, 1)}));
  ASSERT_TRUE(error);
  // A death by signal is reported as 128 plus the signal number: 128 + 9 = 137.
  EXPECT_EQ(error->failureReason(), "Exit code 137.");
}

TEST_F(GatewaySupervisorTest, StopsOnlyTheGatewayItWasAskedAbout) {
  auto supervisor = makeSupervisor();
  EXPECT_EQ(supervisor->status(), (corvel::RuntimeGatewayStatus{}));  // nothing runs, nothing sent
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)}));
  const auto first = supervisor->currentEpoch();
  credentials_->value->sessionToken = corvel::SecretString("session-token-refreshed-01");
  (void)supervisor->startGateway(request({capsuleBinding("a", 8001, 1)}));
  const auto second = supervisor->currentEpoch();
  ASSERT_NE(first, second);

  // An absent epoch must do nothing, unlike the overload without an argument, which terminates
  // whatever runs.
  supervisor->stop(std::optional<GatewayEpoch>());
  // The first gateway has been replaced, so its epoch is stale and must not touch the second one.
  supervisor->stop(first);
  EXPECT_EQ(supervisor->currentEpoch(), second);
  EXPECT_TRUE(supervisor->status().running);

  const auto process = launcher_->launches().back().process;
  supervisor->stop(second);
  EXPECT_EQ(supervisor->currentEpoch(), std::nullopt);
  EXPECT_FALSE(supervisor->status().running);
  // The child itself has to end; a supervisor that merely forgot its handle would pass the checks
  // above.
  EXPECT_TRUE(eventually([&] { return process->exitCode().has_value(); }));
  EXPECT_TRUE(supervisor->managedAppIds().empty());
}

TEST_F(GatewaySupervisorTest, WaitsForTheEdgeAndGivesUpOrNoticesAReplacement) {
  // The real control client: no edge answers, so the gateway never reports a connection.
  edgeWaitTimeout_ = 300ms;
  // This supervisor does not go through the scripted control, so `queries` is still 0 when the
  // second half begins.
  auto supervisor = makeSupervisor(/*edgeAcknowledges=*/false);
  auto error = startError(*supervisor, request({capsuleBinding("a", 8001, 1)}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1701);
  EXPECT_EQ(error->message(),
            "The edge has not acknowledged this Mac\u2019s secure connection yet.");
  EXPECT_FALSE(supervisor->status().running) << "the gateway this request launched is stopped";
  // With no gateway left this answers false and does not throw.
  EXPECT_FALSE(supervisor->remoteConnectionIsReady());

  // A stop while the request polls the edge replaces its gateway.
  edgeWaitTimeout_ = 20s;
  edge_->acknowledged = false;
  auto waiting = makeSupervisor();
  auto start = std::async(std::launch::async, [&] {
    return errorOf<DomainError>(
        [&] { (void)waiting->startGateway(request({capsuleBinding("a", 8001, 1)})); });
  });
  // One finished poll shows that the request is past its launch and in the edge wait. An earlier
  // stop would meet it in another phase and end it with a different message.
  ASSERT_TRUE(eventually([&] { return edge_->queries > 0; }));
  waiting->stop();
  error = start.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1701);
  // The code 1701 is shared with the timeout and with a superseded start, so the message tells
  // them apart. The long timeout set above keeps the wait from ending by itself first.
  EXPECT_EQ(error->message(), "The CorvelLink connection was replaced during recovery.");
}

TEST(GatewayStatus, ReportsEachApplicationsLatestActiveBinding) {
  using Lifecycle = CorvelLinkGatewayBindingLifecycle;
  // An inactive status carries no release and no URL, so those two are filled in just for the
  // other states.
  auto status = [](std::string app, std::uint64_t generation, Lifecycle lifecycle) {
    CorvelLinkGatewayBindingStatus s{
        .appId = std::move(app), .generation = generation, .lifecycle = lifecycle};
    if (lifecycle != Lifecycle::inactive) {
      s.releaseId = "r" + std::to_string(generation);
      s.loopbackURL = "http://127.0.0.1:1/";
    }
    return s;
  };
  // The latest generation decides for each application: "a" was active in generation 1 but is
  // inactive in 2, so it is left out. "c" comes in before "b" and is reported after it, sorted by
  // id.
  const auto answer = AgentOwnedGatewaySupervisor::gatewayStatus(
      true, false,
      {status("c", 1, Lifecycle::active), status("a", 1, Lifecycle::active),
       status("a", 2, Lifecycle::inactive), status("b", 3, Lifecycle::active)});
  EXPECT_EQ(answer.bindingCount, 2);
  EXPECT_EQ(answer.activeBindingIdentities,
            (std::vector<corvel::RuntimeGatewayBindingIdentity>{
                {.appId = "b", .releaseId = "r3", .generation = 3},
                {.appId = "c", .releaseId = "r1", .generation = 1}}));
}

TEST(GatewaySupervisorRules, AdvertisedBindingsDigestCoversOnlyIdentities) {
  const auto legacy = AgentOwnedGatewaySupervisor::desiredBinding(legacyBinding("b", 1));
  const auto moved = AgentOwnedGatewaySupervisor::desiredBinding(legacyBinding("b", 2));
  const auto capsule = AgentOwnedGatewaySupervisor::desiredBinding(capsuleBinding("a", 1, 3));
  // Fields end with a zero byte and bindings are separated by a byte 1; the legacy binding adds
  // only its id. The length is 1+1+9+1+1+1+1 = 15 and must be given, as a plain C string would end
  // at the first zero. The literal is split because `\0` followed by `3` would read as one octal
  // escape, and `\x01` followed by `b` as one hexadecimal escape.
  EXPECT_EQ(AgentOwnedGatewaySupervisor::advertisedBindingsSHA256({capsule, legacy}),
            AgentOwnedGatewaySupervisor::digest(std::string("a\0a-capsule\0"
                                                            "3\x01"
                                                            "b",
                                                            15)));
  // The legacy binding differs in its port alone, so an equal digest shows that the address is
  // left out. This is what allows a legacy application to move without a restart.
  EXPECT_EQ(AgentOwnedGatewaySupervisor::advertisedBindingsSHA256({capsule, legacy}),
            AgentOwnedGatewaySupervisor::advertisedBindingsSHA256({capsule, moved}));
}

}  // namespace
}  // namespace tavrin
