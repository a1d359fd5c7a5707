// The handlers over real sockets in this process: every desktop and command-line operation
// registered over a set of owners that each test fills, and called through the client. The
// journal is a real SQLite file, the hosting-profile registry and the session manager real
// files; the subsystems this build does not provide are small stand-ins that record their calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/device/device_keys.h"
#include "agent/device/device_session_manager.h"
#include "agent/device/hosting_profile_registry.h"
#include "agent/device/session_credentials.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_runtime_paths.h"
#include "agent/executor/active_artifact_redeployer.h"
#include "agent/executor/artifact_reuse_build_adapter.h"
#include "agent/executor/executor_test_support.h"
#include "agent/handlers/handlers.h"
#include "agent/host/subnet_allocator.h"
#include "agent/host/subprocess_runner.h"
#include "agent/hosting/hosting_coordinator.h"
#include "agent/journal/database_journal_test_support.h"
#include "agent/records/records_test_support.h"
#include "agent/service/launch_readiness.h"
#include "platform/ipc/client.h"
#include "platform/ipc/descriptors.h"
#include "platform/ipc/listener.h"
#include "platform/keychain/keychain.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/cli_authorization.h"
#include "shared/agent/deployment_capabilities.h"
#include "shared/agent/operation_table.h"
#include "shared/agent/runtime_environment.h"
#include "shared/agent/secret_envelope.h"
#include "shared/database/database_test_support.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin::handlers {
namespace {

namespace fs = std::filesystem;
namespace ipc = corvel::ipc;
using corvel::Json;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The texts are spelled out here, not taken from the code under test, so a change of what the user
// reads fails a test.
constexpr std::string_view kShuttingDown = "The Tavrin runtime agent is shutting down.";
constexpr std::string_view kOffline =
    "This hosting profile is offline. Choose Bring online in Tavrin before using its local "
    "resources.";
constexpr std::string_view kSwitching = "Tavrin is switching accounts. Wait until it finishes.";
// The labels after the name give the order in which the tests attach the descriptors: the folder,
// the build secrets, then the runtime secrets.
constexpr std::string_view kDeployV1 =
    "deployRuntimePlanV1:directory:buildSecrets:runtimeSecrets:withReply:";
constexpr std::string_view kDeployV2 =
    "deployRuntimePlanV2:directory:buildSecrets:runtimeSecrets:withReply:";

// --- the service around the handlers --------------------------------------------------------

struct TestTermination final : RuntimeAgentTerminationState {
  // Atomic because a test sets it while the listeners are already serving and their handlers read
  // it through the gate.
  std::atomic<bool> requested{false};
  bool terminationRequested() const override { return requested.load(); }
};

// The gate asks these instead of a registry, so a test can switch a profile's state between two
// calls without writing a registry document.
struct TestProfileFacts final : RuntimeHostingProfileAdmissionFacts {
  std::atomic<bool> parked{false};
  std::atomic<bool> switching{false};
  std::atomic<bool> atHand{false};  // as a registry's kept document has them
  bool activeProfileRequiresResume() override { return parked.load(); }
  bool accountSwitchInProgress() override { return switching.load(); }
  // With `atHand` false, the default, nothing is known without asking. The capabilities test turns
  // it on, since its handler can answer at once only when the gate can decide at once.
  std::optional<Known> factsAtHand() override {
    if (!atHand.load()) return std::nullopt;
    return Known{.resumePending = parked.load(), .switchInProgress = switching.load()};
  }
};

// The coordinator's collaborators: a runtime with nothing hosted, no gateway, no assertion.
struct QuietRuntime final : RuntimeHostingControlling {
  // Each step returns a default state and does nothing, so a coordinator built on this one is
  // available to handlers that ask for it without starting anything on the machine.
  RuntimeServerModeState recoverHostingStateAfterAgentLaunch() override { return {}; }
  RuntimeServerModeState serverModeState() override { return {}; }
  RuntimeServerModeState activateServerMode() override { return {}; }
  RuntimeServerModeState stopHosting(RuntimeHostingStopReason, bool) override { return {}; }
};
struct NoGateway final : RuntimeGatewayStopping {
  void stop() override {}
  // No epoch means that no gateway runs, which agrees with both `stop` overloads having nothing to
  // do.
  std::optional<GatewayEpoch> currentEpoch() override { return std::nullopt; }
  void stop(const std::optional<GatewayEpoch>&) override {}
  bool remoteConnectionIsReady() override { return false; }
};
struct NoPower final : IdleSleepPowerAssertionManaging {
  bool isHeld() const override { return false; }
  void acquire() override {}
  void release() override {}
};

// --- stand-ins for the subsystems this build does not provide --------------------------------

struct RecordingCLIAuthorization final : RuntimeCLIAuthorizationManaging {
  // Counts the calls that got past the handler's own checks, so a test can show that a refused
  // credential did not reach the manager.
  std::atomic<int> installs{0};
  corvel::RuntimeCLIAuthorizationStatus status() override { return {}; }
  corvel::RuntimeCLIAuthorizationStatus install(const corvel::RuntimeCLIInstallRequest&,
                                                const corvel::SecretBytes&) override {
    ++installs;
    // A default status is enough, because the tests look at whether a payload came back and not at
    // its fields.
    return {};
  }
  corvel::RuntimeCLIAuthorizationStatus lock() override { return {}; }
  corvel::RuntimeCLIAuthorizationStatus disable() override { return {}; }
  corvel::RuntimeCLIAccessToken accessToken() override {
    throw corvel::RuntimeAgentErrors::nsError(
        corvel::RuntimeAgentErrorCode::cliAuthorizationLocked,
        "The Tavrin CLI is locked because the app is signed out.");
  }
};

struct FixedCredentials final : RuntimeDatabaseCredentialServing {
  // Set by the test between calls. `call` waits for the reply, so the next assignment comes after
  // the handler has read this one.
  std::string value;
  void persistExternalCredential(std::span<const std::uint8_t>, const std::string&,
                                 const std::string&, std::uint64_t) override {}
  corvel::SecretBytes resolveBinding(const RuntimeDatabaseBindingSnapshotV2&,
                                     corvel::RuntimeDatabaseBindingOutputV2) override {
    return corvel::SecretBytes(std::string_view(value));
  }
  corvel::SecretBytes resolveTemporaryConnectionURL(
      const RuntimeDatabaseTemporaryConnectionSnapshotV2&) override {
    return corvel::SecretBytes(std::string_view(value));
  }
};

struct RecordingRecovery final : RuntimeBackupRecoveryServing {
  // Goes up once for each confirmation handed over; zero after a refusal shows that the digest
  // check stands in front of this service.
  std::atomic<int> confirmations{0};
  Json status(const Json&) override { return Json::object(); }
  Json ensure(const Json&) override { return Json::object(); }
  Json revealCode(const Json&,
                  const std::function<void(std::span<const std::uint8_t>)>&) override {
    return Json::object();
  }
  Json confirmCode(const Json&, const corvel::SecretBytes&) override {
    ++confirmations;
    return Json::object();
  }
  Json importCode(const Json&, const corvel::SecretBytes&) override { return Json::object(); }
  Json registerFingerprint(const Json&) override { return Json::object(); }
};

// --- calls ----------------------------------------------------------------------------------

struct Answer {
  // `call` fills exactly one of the two: the payload of a reply, or the error that the agent sent
  // in its place.
  std::optional<Json> payload;
  std::optional<corvel::DomainError> error;

  // Zero stands for success, so comparing with an expected error code also fails when the call
  // unexpectedly succeeds.
  std::int64_t code() const { return error ? error->code() : 0; }
  // The placeholder makes an unexpected success readable in the failure output, where an empty
  // text would say nothing.
  std::string message() const { return error ? error->message() : "(no error)"; }
  // Empty both when there was no error and when the error gives no reason. The park and limit
  // tests use it to tell apart refusals that share a code.
  std::string reason() const {
    return error && error->failureReason() ? *error->failureReason() : std::string();
  }
};

// Wraps a payload in the frame that the handlers decode. A test of the frame itself must write its
// own envelope, as the Server Mode case does by leaving out the request id.
Json envelope(const Json& payload) {
  return {{"protocol_version", 12}, {"request_id", "req-1"}, {"payload", payload}};
}

// A pipe whose write end the test keeps: whether the agent closed the read end shows in a write.
struct HeldPipe {
  ipc::UniqueFd readEnd;
  ipc::UniqueFd writeEnd;

  // Both ends start in the test. A test then moves `readEnd` into a call and keeps `writeEnd`,
  // which from then on tells whether a reader is left.
  static HeldPipe make() {
    ipc::Pipe pipe = ipc::makePipe();
    return {std::move(pipe.readEnd), std::move(pipe.writeEnd)};
  }
  // True once nobody holds the read end any more; the agent may close it just after its reply,
  // so this waits for that, up to a deadline.
  bool readerClosed() const {
    // The probe writes one byte every 5 ms for at most 10 s, so about 2000 bytes can pile up
    // unread. That is well below the usual 65536 bytes of a Linux pipe, so the probe does not fill
    // the pipe it is watching.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const char byte = 'x';
      // A write fails with EPIPE only when no process holds the read end. This relies on SIGPIPE
      // being ignored, which `SetUp` arranges; otherwise the signal would end the test process
      // before `errno` could be looked at.
      if (::write(writeEnd.get(), &byte, 1) < 0 && errno == EPIPE) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
};

ipc::UniqueFd pipeCarrying(std::string_view bytes) {
  ipc::Pipe pipe = ipc::makePipe();
  // The bytes are written before anyone reads, so they must fit in the pipe's buffer. The write
  // end is given away with them, which lets the reader meet the end of the data right after the
  // last byte; an empty text gives an immediate end.
  EXPECT_EQ(ipc::writeToPipe(std::move(pipe.writeEnd), corvel::asBytes(bytes),
                             std::chrono::steady_clock::now() + 10s),
            ipc::PipeWriteOutcome::written);
  return std::move(pipe.readEnd);
}

// Runs both services in this process over the journal of the base fixture. A test first fills
// `owners_`, then calls `serve`, and then talks to the agent through `call`. What it has not
// filled answers with an error, so a test names just the subsystems that its path needs.
class HandlerTest : public test::RuntimeDatabaseJournalFixture {
 protected:
  void SetUp() override {
    // Comes first because `base_` and the journal used below belong to the base fixture.
    test::RuntimeDatabaseJournalFixture::SetUp();
    // Needed by `HeldPipe::readerClosed`, which writes to pipes whose reader may be gone.
    ipc::ignoreSigpipe();
    // The runtime directory is moved into the fixture's own folder, so these services do not meet
    // the sockets of an agent that runs for the same user.
    run_ = base_ / "run";
    fs::create_directories(run_);
    // Leaves access to the owner alone, as is expected of a directory named by XDG_RUNTIME_DIR.
    fs::permissions(run_, fs::perms::owner_all);
    // The value is copied into a string before it is replaced, since the pointer from `getenv` may
    // not survive `setenv`. An unset variable leaves the optional empty, and `TearDown` then
    // unsets it again.
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previousRuntimeDir_ = previous;
    ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    // Marks the profile and the runtime as ready, so that the requests meet the gate of an agent
    // that has finished starting.
    readiness_.markProfileReady();
    readiness_.barrier(Readiness::runtime).finish();
    owners_.gate = &gate_;
    // The aliasing constructor with an empty owner gives a pointer that is not null but owns
    // nothing: the handlers find the journal available, and dropping the last copy does not delete
    // it. The base fixture keeps the journal and must outlive the listeners.
    owners_.journal =
        Owner<RuntimeStateJournal>(std::shared_ptr<RuntimeStateJournal>(std::shared_ptr<void>(),
                                                                        &journal()));
    // Named errors replace the default owners here, so a handler that reaches one of these says
    // which subsystem it wanted and not "this subsystem".
    owners_.hostingCoordinator = decltype(owners_.hostingCoordinator)(held("hosting"));
    owners_.controller = decltype(owners_.controller)(held("Docker"));
  }

  void TearDown() override {
    // The listeners stop before the journal goes, because their handlers read it through a pointer
    // that does not keep it alive. Both are null in a test that did not call `serve`.
    if (desktop_) desktop_->stop();
    if (cli_) cli_->stop();
    if (previousRuntimeDir_) {
      ::setenv("XDG_RUNTIME_DIR", previousRuntimeDir_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Comes last, as everything above still uses what the base fixture owns.
    test::RuntimeDatabaseJournalFixture::TearDown();
  }

  static std::exception_ptr held(std::string_view what) { return notProvidedToHandlers(what); }

  // Both services over the owners as the test left them.
  void serve() {
    const auto owners = std::make_shared<const RuntimeAgentHandlerOwners>(owners_);
    desktop_ = std::make_unique<ipc::Listener>(corvel::kRuntimeAgentService, ipc::sameUserPolicy());
    for (const corvel::AgentOperation& operation : corvel::RuntimeAgentXPCProtocol::operations) {
      RuntimeAgentBoundOperation bound = operationBinding(owners, operation.selector);
      // The desktop service also registers when the handler may answer on the loop thread; this is
      // the path that the capabilities test exercises.
      desktop_->handle(operation.selector, std::move(bound.handler),
                       std::move(bound.answersAtOnce));
    }
    cli_ = std::make_unique<ipc::Listener>(corvel::kRuntimeAgentCLIService, ipc::sameUserPolicy());
    for (const corvel::AgentOperation& operation : corvel::RuntimeAgentCLIXPCProtocol::operations) {
      // The command-line service takes the handler alone, without the rule for answering at once.
      // Its access gate is not part of this setup, so calls made with `cli` meet the handler
      // directly.
      cli_->handle(operation.selector, operationHandler(owners, operation.selector));
    }
    // Both start after the loops above, so no client can call an operation that is not registered
    // yet.
    desktop_->start();
    cli_->start();
  }

  Answer call(std::string_view selector, const Json& request,
              std::vector<ipc::UniqueFd> descriptors = {}, bool cli = false) {
    ipc::Client& client = cli ? cliClient_ : desktopClient_;
    // Kept in a variable because the client is given a view of these bytes, which must stay valid
    // until the call returns.
    const std::string body = request.dump();
    try {
      // The deadline turns a handler that does not answer into a failed test instead of a run that
      // hangs.
      const Bytes reply = client.call(selector, corvel::asBytes(body), std::move(descriptors),
                                      std::chrono::steady_clock::now() + 20s);
      return {corvel::parseJson(std::string_view(reinterpret_cast<const char*>(reply.data()),
                                                 reply.size()))
                  .at("payload"),
              std::nullopt};
    } catch (const corvel::DomainError& error) {
      // Errors of this type become part of the answer; an exception of another type leaves the
      // function and fails the test.
      return {std::nullopt, error};
    }
  }

  // A registry of its own under the fixture's directory.
  std::shared_ptr<RuntimeHostingProfileRegistry> makeRegistry() {
    return std::make_shared<RuntimeHostingProfileRegistry>(
        base_ / "support" / "Tavrin" / "HostingProfiles" / "registry.json", base_ / "support");
  }

  // A session manager over a keychain of its own that holds no session.
  std::shared_ptr<RuntimeDeviceSessionManager> makeSessionManager() {
    // The keychain is a directory under the fixture, so the session lookup is real but finds
    // nothing unless `enrolForADay` stored a session there first.
    auto keychain = std::make_shared<corvel::keychain::FileKeychain>(base_ / "keychain");
    auto credentials = std::make_shared<RuntimeAgentSessionCredentialStore>(
        std::make_shared<KeychainRuntimeSecureCredentialItemStore>(keychain, "session", "agent"));
    return std::make_shared<RuntimeDeviceSessionManager>(
        credentials, std::make_shared<KeychainRuntimeDeviceKeyStore>(keychain, std::nullopt));
  }

  // A quiet coordinator and a session manager whose session stays valid for a day, so that
  // nothing asks the backend; the keychain they share.
  std::shared_ptr<corvel::keychain::FileKeychain> enrolForADay() {
    owners_.hostingCoordinator = Owner<RuntimeAgentHostingCoordinator>(makeCoordinator());
    auto keychain = std::make_shared<corvel::keychain::FileKeychain>(base_ / "keychain");
    // Saves through a store of its own with the same directory and the same two names, "session"
    // and "agent", that `makeSessionManager` uses. If one of them differed, the manager would find
    // no session and the calls would end with code 1103.
    RuntimeAgentSessionCredentialStore(
        std::make_shared<KeychainRuntimeSecureCredentialItemStore>(keychain, "session", "agent"))
        .saveCredentials({.backendBaseURL = "https://127.0.0.1/api/v1",
                          .deviceId = "dev-1",
                          .sessionToken = corvel::SecretString(std::string(20, 't')),
                          .sessionExpiresAt = std::chrono::system_clock::now() + 24h});
    // Made after the credentials are saved, so the manager finds them whenever it reads the
    // keychain.
    owners_.sessionManager = Owner<RuntimeDeviceSessionManager>(makeSessionManager());
    return keychain;
  }

  std::shared_ptr<RuntimeAgentHostingCoordinator> makeCoordinator() {
    // One callback that does nothing fills three of the coordinator's hooks, so no background work
    // of the agent starts with it.
    const auto nothing = [](std::stop_token) {};
    return std::make_shared<RuntimeAgentHostingCoordinator>(
        std::make_shared<QuietRuntime>(), std::make_shared<NoGateway>(),
        std::make_shared<NoPower>(), nothing, nothing, [] { return false; }, nothing);
  }

  // A deployment request of a plan without secrets and its two empty envelopes.
  struct PlanDeployment {
    // The three parts belong together: the request announces the count, size and name digest of
    // exactly these two envelopes. A test spoils one part and leaves the others valid, to reach
    // one particular check.
    Json request;
    std::string build;
    std::string runtime;
  };
  static PlanDeployment planDeployment() {
    // An envelope without secrets still has bytes of its own, which is why a test can cut one off
    // to make a truncated transfer.
    const auto build = corvel::BuildSecretEnvelopeV1::encode({});
    const auto runtime = corvel::RuntimeSecretEnvelopeV1::encode({});
    corvel::RuntimeDeployPlanV1Request request;
    request.idempotencyKey = "deploy-1";
    request.plan = corvel::test::smallPlan();
    // Computed from the plan just set; a plan changed after this line would no longer match its
    // hash.
    request.planHash = request.plan.planHash();
    request.buildSecrets = {build.metadata.count, build.metadata.payloadBytes,
                            build.metadata.namesSHA256};
    request.runtimeSecrets = {runtime.metadata.count, runtime.metadata.payloadBytes,
                              runtime.metadata.namesSHA256};
    return {Json(request), std::string(build.envelope.view()),
            std::string(runtime.envelope.view())};
  }

  // A plan deployment with its folder and two pipes that carry nothing.
  Answer deployWithPipes() {
    // For calls that the gate should refuse. The request announces envelopes that these empty
    // pipes do not carry, so if the gate let the call through it would fail with a different
    // message.
    std::vector<ipc::UniqueFd> descriptors;
    descriptors.push_back(ipc::openProjectDirectory(base_));
    descriptors.push_back(pipeCarrying(""));
    descriptors.push_back(pipeCarrying(""));
    return call(kDeployV1, envelope(planDeployment().request), std::move(descriptors));
  }

  fs::path run_;
  std::optional<std::string> previousRuntimeDir_;
  TestTermination termination_;
  TestProfileFacts facts_;
  RuntimeAgentLaunchReadiness readiness_;
  // Refers to the three members above it, so they must stay declared before it: members are built
  // in this order and destroyed in reverse.
  RuntimeAgentRequestGate gate_{termination_, readiness_, &facts_};
  RuntimeAgentHandlerOwners owners_;
  // Declared after the gate and the owners, so the listeners are destroyed before what their
  // handlers use.
  std::unique_ptr<ipc::Listener> desktop_;
  std::unique_ptr<ipc::Listener> cli_;
  ipc::Client desktopClient_{std::string(corvel::RuntimeAgentMachService::name)};
  ipc::Client cliClient_{std::string(corvel::RuntimeAgentCLIMachService::name)};
};

// --- the frame ------------------------------------------------------------------------------

TEST_F(HandlerTest, EveryOperationOfBothServicesHasAHandler) {
  // No listener is needed, since making a handler calls no subsystem; the errors that `SetUp` put
  // into the owners do not matter here.
  const auto owners = std::make_shared<const RuntimeAgentHandlerOwners>(owners_);
  for (const corvel::AgentOperation& operation : corvel::RuntimeAgentXPCProtocol::operations) {
    // An unknown selector gives an empty handler, so this fails for an operation that was added to
    // the table but not to the binding.
    EXPECT_TRUE(operationHandler(owners, operation.selector)) << operation.selector;
  }
  for (const corvel::AgentOperation& operation : corvel::RuntimeAgentCLIXPCProtocol::operations) {
    EXPECT_TRUE(operationHandler(owners, operation.selector)) << operation.selector;
  }
}

TEST_F(HandlerTest, TheGateRefusesInItsOrderAndOnlyParkAllowingCallsPassAnOfflineProfile) {
  // A working manager is needed so that a reply from the parked profile can be told from an error
  // of a missing subsystem.
  owners_.cliAuthorizationManager =
      Owner<RuntimeCLIAuthorizationManaging>(std::make_shared<RecordingCLIAuthorization>());
  serve();
  const Json empty = envelope(Json::object());
  // An offline profile: the authorisation status still answers, a deployment does not.
  facts_.parked = true;
  facts_.switching = true;  // offline wins over switching
  // The same two flags are set for this call and the next, so the different outcomes come from the
  // operations and not from the state.
  EXPECT_TRUE(call("runtimeCLIAuthorizationStatus:withReply:", empty).payload);
  EXPECT_EQ(deployWithPipes().message(), kOffline);
  // With just the switch left, the deployment is refused with the other text. The earlier answer
  // was thus a matter of order between the two checks.
  facts_.parked = false;
  EXPECT_EQ(deployWithPipes().message(), kSwitching);
  // Shutting down refuses even the calls that a parked profile allows.
  termination_.requested = true;
  const Answer status = call("runtimeStatus:withReply:", empty);
  // The code is shared with other refusals, so the message is compared as well.
  EXPECT_EQ(status.code(), 1004);
  EXPECT_EQ(status.message(), kShuttingDown);
}

TEST_F(HandlerTest, EveryDescriptorIsClosedWhenTheGateRefuses) {
  serve();
  termination_.requested = true;
  // A pipe can stand for the project folder here, because the gate refuses before the descriptor
  // is looked at.
  HeldPipe folder = HeldPipe::make();
  std::vector<ipc::UniqueFd> one;
  // Moved and not duplicated: a copy left in the test would keep the read end open, and
  // `readerClosed` would run into its deadline.
  one.push_back(std::move(folder.readEnd));
  EXPECT_EQ(call("authorRuntimePlanV1:directory:withReply:", envelope({{"draft", Json::object()}}),
                 std::move(one))
                .message(),
            kShuttingDown);
  EXPECT_TRUE(folder.readerClosed());

  // The deploy handlers too, all three of them.
  std::vector<HeldPipe> pipes;
  std::vector<ipc::UniqueFd> three;
  for (int index = 0; index < 3; ++index) {
    // The write ends are gathered in `pipes` while the read ends travel with the call, so each
    // descriptor can be checked on its own afterwards.
    pipes.push_back(HeldPipe::make());
    three.push_back(std::move(pipes.back().readEnd));
  }
  // The request is a valid one, so the refusal can only come from the gate.
  EXPECT_EQ(call(kDeployV1, envelope(planDeployment().request), std::move(three)).message(),
            kShuttingDown);
  for (const HeldPipe& pipe : pipes) EXPECT_TRUE(pipe.readerClosed());
}

TEST_F(HandlerTest, AMissingCoordinatorIsAnsweredBeforeTheRequestIsRead) {
  // Holds a particular error to show that the owner passes it on unchanged, down to its text.
  owners_.hostingCoordinator = Owner<RuntimeAgentHostingCoordinator>(
      std::make_exception_ptr(corvel::RuntimeAgentErrors::nsError(
          corvel::RuntimeAgentErrorCode::internalFailure, "The coordinator could not start.")));
  serve();
  // The id is a number where a text belongs. If decoding came first, the answer would be the
  // invalid-request error and not the coordinator's.
  const Json malformed = envelope({{"operation_id", 7}});
  // The executor's operations wait for the coordinator before they decode.
  EXPECT_EQ(call("runtimeOperationStatus:withReply:", malformed).message(),
            "The coordinator could not start.");
  // The Server Mode status decodes first: an envelope without its request id is refused as such.
  const Answer serverMode =
      call("runtimeServerModeStatus:withReply:", {{"protocol_version", 12}, {"payload", {}}});
  // The coordinator still holds its error, so this code shows that the envelope was read first.
  EXPECT_EQ(serverMode.code(), 1002);
  EXPECT_EQ(serverMode.message(), "Tavrin received an invalid runtime-agent request.");
}

TEST_F(HandlerTest, RuntimeStatusIsOfflineWhileAnAccountSwitchIsRecordedWithoutAskingDocker) {
  const auto registry = makeRegistry();
  // Only the recorded switch matters, so its result is dropped; no later step of the switch is
  // taken.
  static_cast<void>(registry->beginSwitch({"user-1", "ws-1", std::nullopt}, 0, 0));
  owners_.hostingProfileRegistry = Owner<RuntimeHostingProfileRegistry>(registry);
  serve();
  const Answer status = call("runtimeStatus:withReply:", envelope(Json::object()));
  // The controller holds the error from `SetUp`. A payload at this point means that the handler
  // did not need Docker.
  ASSERT_TRUE(status.payload) << status.message();
  EXPECT_EQ(status.payload->value("lifecycle", ""), "stopped");
  EXPECT_EQ(status.payload->at("tools"), Json::array());
  // The offline answer is a normal state: it must not carry the error that asking the controller
  // would have produced.
  EXPECT_FALSE(status.payload->contains("last_error_code"));
}

// The controller only as the capabilities need it: built, never asked.
class UnusedSubnetAllocator final : public RuntimeDockerNetworkSubnetAllocating {
 public:
  RuntimeDockerNetworkSubnetReservation reserveSubnet(const std::string&,
                                                      RuntimeDockerNetworkSubnetPurpose) override {
    // Would surface as a failed call if the handler ever asked the controller for a network.
    throw std::logic_error("unused");
  }
  void validateAndConfirm(const RuntimeDockerNetworkSubnetReservation&) override {}
  void releaseReservationIfNetworkAbsent(const std::string&) override {}
};

TEST_F(HandlerTest, CapabilitiesComeFromTheHealthAtHandOnTheLoopThreadAndElseFromTheCheck) {
  // Borrowed by the controller, which the listeners' owners keep until the fixture ends.
  static SafeSubprocessRunner runner;
  static UnusedSubnetAllocator allocator;
  // A present controller is what sends the handler on to the health functions; a missing one would
  // end the request earlier.
  owners_.controller = Owner<DockerRuntimeController>(std::make_shared<DockerRuntimeController>(
      DockerRuntimePaths::forRuntimeRoot(base_ / "runtime"), DockerEngineSettings{}, runner,
      allocator));
  // The health functions run on the agent's threads while the test changes the same values, so
  // access to the shared health goes through this lock.
  std::mutex mutex;
  std::optional<corvel::RuntimeDeploymentServiceHealth> atHand;  // what the last check left
  corvel::RuntimeDeploymentServiceHealth checked;                // what a check now gives
  int checks = 0;
  // Leaves its result at hand, as the service's shared Docker check does. The counter tells a
  // fresh check from a reused one.
  owners_.deploymentServiceHealth = [&] {
    std::lock_guard lock(mutex);
    ++checks;
    atHand = checked;
    return checked;
  };
  // Ignores `lastKnown`, so the test alone decides through `atHand` whether there is something to
  // reuse.
  owners_.deploymentServiceHealthAtHand = [&](bool) {
    std::lock_guard lock(mutex);
    return atHand;
  };
  facts_.atHand = true;
  serve();
  const auto capabilities = [&] {
    const Answer answer =
        call("runtimeDeploymentCapabilities:withReply:", envelope(Json::object()));
    EXPECT_TRUE(answer.payload) << answer.message();
    // After a failed call this compares an empty value, which differs from the expected text, and
    // does not read a payload that is not there.
    return answer.payload.value_or(Json());
  };
  const auto expected = [](const corvel::RuntimeDeploymentServiceHealth& health) {
    return Json(corvel::describeRuntimeDeploymentCapabilities(health));
  };

  // The two values are described differently by the capabilities, so each answer shows which
  // health it was made from.
  const corvel::RuntimeDeploymentServiceHealth engineDown{.dockerDesktopFailure = "no engine"};
  const corvel::RuntimeDeploymentServiceHealth engineUp{.databaseStudioUp = true};
  checked = engineDown;
  EXPECT_EQ(capabilities(), expected(engineDown));  // nothing at hand: the check runs
  // The first call had nothing to reuse. Its check stored `engineDown` in `atHand`, and the next
  // two calls depend on that.
  EXPECT_EQ(checks, 1);
  // A new check would now give another result, yet `atHand` still holds the old one. An answer
  // that still says `engineDown` therefore proves that no check ran.
  checked = engineUp;
  EXPECT_EQ(capabilities(), expected(engineDown));  // at hand: no check, the same answer
  EXPECT_EQ(capabilities(), expected(engineDown));
  EXPECT_EQ(checks, 1);
  {
    std::lock_guard lock(mutex);
    // With nothing at hand the next call has to check again, which takes the count from 1 to 2;
    // the call after it reuses that result.
    atHand.reset();  // it grew old
  }
  EXPECT_EQ(capabilities(), expected(engineUp));  // not the answer encoded for the old health
  EXPECT_EQ(capabilities(), expected(engineUp));
  EXPECT_EQ(checks, 2);

  // The gate still comes first, at hand or not.
  termination_.requested = true;
  const Answer refused = call("runtimeDeploymentCapabilities:withReply:", envelope(Json::object()));
  EXPECT_EQ(refused.message(), kShuttingDown);
  // Still 2: the refused call neither checked nor answered from the health at hand.
  EXPECT_EQ(checks, 2);
  // The health functions hold references to local variables of this test, so the listeners must
  // stop before it returns. The stop in `TearDown` would come too late for that.
  desktop_->stop();  // before the state its owners read goes
  cli_->stop();
}

// --- deployments ----------------------------------------------------------------------------

TEST_F(HandlerTest, APlanDeploymentChecksItsRequestItsPipesAndTheSessionBeforeTheExecutor) {
  // The coordinator works and the session manager has no session, while the executor holds an
  // error. Each stage thus has an outcome of its own, which shows how far a request got.
  owners_.hostingCoordinator = Owner<RuntimeAgentHostingCoordinator>(makeCoordinator());
  owners_.sessionManager = Owner<RuntimeDeviceSessionManager>(makeSessionManager());
  owners_.executor = decltype(owners_.executor)(held("runtime plan execution"));
  serve();
  const PlanDeployment valid = planDeployment();
  const auto deploy = [&](const Json& request, std::string_view build, std::string_view runtime) {
    std::vector<ipc::UniqueFd> descriptors;
    descriptors.push_back(ipc::openProjectDirectory(base_));
    descriptors.push_back(pipeCarrying(build));
    descriptors.push_back(pipeCarrying(runtime));
    return call(kDeployV1, envelope(request), std::move(descriptors));
  };

  Json otherHash = valid.request;
  // Well formed but not the hash of this plan, so it takes the comparison with the plan to refuse
  // it.
  otherHash["plan_hash"] = "sha256:" + std::string(64, 'a');
  const Answer invalid = deploy(otherHash, valid.build, valid.runtime);
  EXPECT_EQ(invalid.code(), 1002);
  EXPECT_EQ(invalid.message(), "Tavrin rejected an invalid runtime operation request.");

  // One byte less than the request announces. The request stays the same, so what differs is the
  // transfer and not the metadata.
  const std::string shortBuild = valid.build.substr(0, valid.build.size() - 1);
  EXPECT_EQ(deploy(valid.request, shortBuild, valid.runtime).message(),
            "Tavrin rejected a truncated build secret transfer.");
  // One byte more than announced must be noticed too, so reading cannot simply stop at the
  // announced size.
  EXPECT_EQ(deploy(valid.request, valid.build, valid.runtime + "x").message(),
            "Tavrin rejected an overlong runtime secret transfer.");

  // A computer that never enrolled is refused before the executor is asked.
  const Answer unenrolled = deploy(valid.request, valid.build, valid.runtime);
  // The executor's held error has code 1804, so 1103 shows that the session was checked first.
  EXPECT_EQ(unenrolled.code(), 1103) << unenrolled.message();
}

TEST_F(HandlerTest, AnEnvironmentChangeRedeploysTheActiveImageWithTheNewValue) {
  // The session lasts beyond the test, and the returned keychain also stores the application's
  // secrets below.
  const auto keychain = enrolForADay();
  // The plan executor over scripted adapters behind the reuse adapter, with a served release.
  auto secrets = std::make_shared<RuntimeApplicationSecretStore>(
      std::make_unique<KeychainRuntimeApplicationSecretItemStore>(*keychain, "test.app-secrets"));
  test::ScriptedAdapters adapters;
  // Stands in front of the scripted build adapter. The executor and the redeployer must share this
  // one object, so that the reuse the redeployer asks for applies to the build step of that
  // executor.
  ArtifactReuseRuntimePlanBuildAdapter reuse(adapters);
  RuntimePlanExecutor executor(journal(), *secrets, reuse, adapters, adapters, adapters, adapters);
  auto redeployer =
      std::make_shared<RuntimeActiveArtifactRedeployer>(journal(), *secrets, executor, reuse);
  {
    // The first release is deployed through the executor directly. It gives the journal an active
    // release to start from, and accounts for the one build that is counted at the end.
    test::DeployCall first = test::deployCall(test::smallPlanWithOwnRecord("app-env", "r1"), "k1");
    const ipc::UniqueFd folder = ipc::openProjectDirectory(base_);
    executor.deploy(first.request, folder.get(), first.buildEnvelope.bytes(),
                    first.runtimeEnvelope.bytes());
  }
  // Taken before the change, because afterwards the front record describes the new release.
  const RuntimeReleaseExecutionRecord served =
      journal().activeReleaseExecutionRecords().front().release;
  owners_.applicationSecretStore = Owner<RuntimeApplicationSecretStore>(secrets);
  owners_.activeArtifactRedeployer = Owner<RuntimeActiveArtifactRedeployer>(redeployer);
  // This plan has no databases, so the redeployer must do the work; if the handler chose the
  // database executor, the call would fail with its error.
  owners_.databasePlanExecutor =
      decltype(owners_.databasePlanExecutor)(held("database-aware deployments"));
  serve();

  corvel::RuntimeEnvironmentMutationRequestV1 request;
  request.idempotencyKey = "env-set-1";
  request.runtimeApplicationId = "app-env";
  request.providerInstanceId = *served.providerInstanceId;
  // Starts from the served identity and replaces just the release and its capsule, so the change
  // stays with the same application.
  request.replacementIdentity = served.plan->identity;
  request.replacementIdentity.releaseId = "r2";
  request.replacementIdentity.controlPlaneCapsuleId = "capsule-r2";
  request.action = corvel::RuntimeEnvironmentMutationActionV1::set;
  request.name = "GREETING";
  // The length of "hello", announced before the pipe is read.
  request.valueBytes = 5;
  std::vector<ipc::UniqueFd> descriptors;
  descriptors.push_back(pipeCarrying("hello"));
  // Goes through the command-line service, which registers the same handler as the desktop one.
  const Answer answer = call("mutateRuntimeEnvironmentV1:value:withReply:", envelope(Json(request)),
                             std::move(descriptors), /*cli=*/true);

  ASSERT_FALSE(answer.error) << answer.message();
  const RuntimeReleaseExecutionRecord changed =
      journal().activeReleaseExecutionRecords().front().release;
  EXPECT_EQ(changed.releaseId, "r2");
  // The same artifact under a new release id is the proof of reuse; the build count in the next
  // line confirms it from the adapter's side.
  EXPECT_EQ(changed.artifactReference, served.artifactReference);
  EXPECT_EQ(adapters.count("build.buildArtifact"), 1);  // the first deployment's only
  EXPECT_EQ(adapters.runtimeSecretNames(), std::vector<std::string>{"GREETING"});
  // Follows the references of the active release to the stored value, so this checks what the
  // secret store holds and not just the name that the adapter received.
  const auto references = journal().activeRuntimeSecretReferences("app-env");
  auto values = secrets->resolve("app-env", references);
  EXPECT_EQ(std::string(values.runtime.at("GREETING").view()), "hello");
  // The resolved values are plain secrets in memory, so the test wipes them as soon as it has
  // compared them.
  RuntimeResolvedApplicationSecrets::zeroize(values.runtime);
}

TEST_F(HandlerTest, ASecondGenerationPlanGoesToTheDatabaseExecutorOnlyWithAttachments) {
  // Without a session both requests would stop at the session check, before the choice between the
  // executors is made.
  enrolForADay();
  // Both possible targets hold errors with different names, so the message alone tells which one
  // was asked, and no real executor is needed.
  owners_.planV2WithoutDatabases =
      decltype(owners_.planV2WithoutDatabases)(held("plans without databases"));
  owners_.databasePlanExecutor =
      decltype(owners_.databasePlanExecutor)(held("database-aware deployments"));
  serve();

  const PlanDeployment v1 = planDeployment();
  const auto deploy = [&](std::vector<corvel::RuntimeDatabaseAttachmentV2> attachments) {
    corvel::RuntimeDeployPlanV2Request request;
    request.idempotencyKey = "deploy-v2-1";
    request.plan = {.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
                    .basePlan = corvel::test::smallPlan(),
                    .databaseAttachments = std::move(attachments)};
    // Computed with the attachments already in the plan, so it suits the request with a database
    // as well as the one without.
    request.planHash = request.plan.planHash();
    // The envelopes are the empty ones of the first-generation request, so their metadata can be
    // reused as it stands.
    request.buildSecrets = v1.request.at("build_secrets");
    request.runtimeSecrets = v1.request.at("runtime_secrets");
    std::vector<ipc::UniqueFd> descriptors;
    descriptors.push_back(ipc::openProjectDirectory(base_));
    descriptors.push_back(pipeCarrying(v1.build));
    descriptors.push_back(pipeCarrying(v1.runtime));
    return call(kDeployV2, envelope(Json(request)), std::move(descriptors));
  };

  const Answer plain = deploy({});
  EXPECT_EQ(plain.message(),
            "The Tavrin runtime agent cannot provide plans without databases in this build.");
  // The attachment must name the application of the base plan to be part of a consistent plan.
  const std::string application = corvel::test::smallPlan().identity.runtimeApplicationId;
  const Answer attached = deploy({corvel::test::sqliteAttachment("db-1", "att-1", application)});
  EXPECT_EQ(attached.code(), 1804);
  EXPECT_EQ(attached.message(),
            "The Tavrin runtime agent cannot provide database-aware deployments in this build.");
}

// --- secrets through descriptors ------------------------------------------------------------

TEST_F(HandlerTest, ACLICredentialThatDoesNotMatchItsRequestIsRefusedAndNothingInstalled) {
  const auto manager = std::make_shared<RecordingCLIAuthorization>();
  owners_.cliAuthorizationManager = Owner<RuntimeCLIAuthorizationManaging>(manager);
  serve();
  // The text is 25 bytes long, well under the limit that is tried further down.
  const std::string credential = "cli-credential-0123456789";
  // Valid except for the digest, which belongs to another text of another length; the announced
  // length is the true one. The first refusal is therefore about the digest.
  corvel::RuntimeCLIInstallRequest request{.authorizationId = "auth-1",
                                           .backendBaseURL = "https://127.0.0.1:8443/api/v1/",
                                           .orgId = "org-1",
                                           .userId = "user-1",
                                           .deviceId = "device-1",
                                           .credentialBytes = credential.size(),
                                           .credentialSHA256 = corvel::sha256Digest("other")};
  const auto install = [&](const corvel::RuntimeCLIInstallRequest& sent, std::string_view bytes) {
    std::vector<ipc::UniqueFd> descriptors;
    descriptors.push_back(pipeCarrying(bytes));
    return call("installRuntimeCLIAuthorization:credential:withReply:", envelope(Json(sent)),
                std::move(descriptors));
  };
  const Answer mismatched = install(request, credential);
  EXPECT_EQ(mismatched.code(), 1002);
  EXPECT_EQ(mismatched.message(), "Tavrin refused an invalid CLI authorization credential.");

  // The pipe still carries 25 bytes, so it is the announced size that is refused here, not the
  // amount received.
  request.credentialBytes = 513;
  EXPECT_EQ(install(request, credential).message(),
            "Tavrin rejected an oversized CLI authorization secret transfer.");
  // Read after both refusals, so it covers the wrong digest and the excessive size together.
  EXPECT_EQ(manager->installs.load(), 0);

  // Both fields are put right again; with nothing else changed, the call now succeeds and the
  // count becomes 1.
  request.credentialBytes = credential.size();
  request.credentialSHA256 = corvel::sha256Digest(credential);
  EXPECT_TRUE(install(request, credential).payload);
  EXPECT_EQ(manager->installs.load(), 1);
}

TEST_F(HandlerTest, ABindingValueIsRevealedOnlyWhenItsSizeCanBeReported) {
  const auto credentials = std::make_shared<FixedCredentials>();
  owners_.databaseCredentialStore = Owner<RuntimeDatabaseCredentialServing>(credentials);
  serve();
  // Gives the journal an attachment with an active generation, which the requests below name or
  // deliberately miss.
  const auto attachment = addAttachedDatabase(test::managedPostgresResource("db-1"), "att-1",
                                              "app-1");
  const auto reveal = [&](std::uint64_t generation) {
    ipc::Pipe output = ipc::makePipe();
    std::vector<ipc::UniqueFd> descriptors;
    // The write end is handed over whole, so the read loop below ends once the agent's side has
    // closed it; a copy kept here would leave the loop waiting.
    descriptors.push_back(std::move(output.writeEnd));
    const Answer answer = call("revealRuntimeDatabaseBindingV2:output:withReply:",
                               envelope({{"database_id", "db-1"},
                                         {"attachment_id", "att-1"},
                                         {"credential_generation", generation},
                                         {"output", "password"}}),
                               std::move(descriptors));
    std::string written;
    char chunk[65536];
    // Reads on until zero or an error, because a pipe may deliver a value in several pieces. An
    // empty result means that nothing was written before the end was closed.
    for (ssize_t count; (count = ::read(output.readEnd.get(), chunk, sizeof chunk)) > 0;) {
      written.append(chunk, static_cast<std::size_t>(count));
    }
    return std::pair{answer, written};
  };

  credentials->value = "s3cret-password";
  const auto [revealed, bytes] = reveal(attachment.credentialGeneration);
  ASSERT_TRUE(revealed.payload) << revealed.message();
  EXPECT_EQ(bytes, "s3cret-password");
  // "s3cret-password" has 15 bytes. The size and the digest in the reply let the caller check what
  // came through the pipe.
  EXPECT_EQ(revealed.payload->value("payload_bytes", 0), 15);
  EXPECT_EQ(revealed.payload->value("payload_sha256", ""), corvel::sha256Digest(bytes));

  // One byte past the largest value: refused, and not a byte handed over.
  credentials->value = std::string(65537, 'v');
  const auto [tooLong, nothing] = reveal(attachment.credentialGeneration);
  EXPECT_EQ(tooLong.code(), 1002);
  // An empty pipe rules out a value that was cut to the limit, or sent before its size was looked
  // at.
  EXPECT_EQ(nothing, "");

  // The stored value is still the one that is too long, yet the answer is about the generation, so
  // that check comes before the size of the value matters.
  const auto [stale, none] = reveal(attachment.credentialGeneration + 1);
  EXPECT_EQ(stale.message(), "The requested database credential generation is no longer active.");
  EXPECT_EQ(none, "");
}

TEST_F(HandlerTest, ARecoveryConfirmationWhoseBytesDifferFromTheirDigestIsRefused) {
  const auto recovery = std::make_shared<RecordingRecovery>();
  owners_.backupRecoveryService = Owner<RuntimeBackupRecoveryServing>(recovery);
  serve();
  // Six bytes, and so is the "3 7 12" whose digest is sent first. The size matches both times and
  // the digest alone decides.
  const std::string answers = "3 7 11";
  const auto confirm = [&](const std::string& digest) {
    std::vector<ipc::UniqueFd> descriptors;
    descriptors.push_back(pipeCarrying(answers));
    return call("confirmRuntimeBackupRecoveryCodeV2:confirmation:withReply:",
                envelope({{"scope", {{"organization_id", "org-1"}}},
                          {"secret_transfer",
                           {{"payload_bytes", answers.size()}, {"payload_sha256", digest}}}}),
                std::move(descriptors));
  };
  EXPECT_EQ(confirm(corvel::sha256Digest("3 7 12")).message(),
            "Tavrin rejected mismatched recovery confirmation bytes.");
  // Checked between the two calls, so a confirmation that slipped through with the wrong digest
  // could not hide behind the valid one.
  EXPECT_EQ(recovery->confirmations.load(), 0);
  EXPECT_TRUE(confirm(corvel::sha256Digest(answers)).payload);
  EXPECT_EQ(recovery->confirmations.load(), 1);
}

TEST_F(HandlerTest, ADirectDatabaseOperationIsRefusedWithItsPipeUnreadAndClosed) {
  serve();
  // Nothing is written and the write end stays open, so a handler that waited for the end of the
  // credential would not get one.
  HeldPipe credential = HeldPipe::make();
  std::vector<ipc::UniqueFd> descriptors;
  descriptors.push_back(std::move(credential.readEnd));
  // Left at its defaults, since the test is about the refusal and the descriptor, whatever the
  // fields hold.
  corvel::RuntimeDatabaseMutationRequestV2 request;
  const Answer answer = call("performRuntimeDatabaseOperationV2:credential:withReply:",
                             envelope(Json(request)), std::move(descriptors));
  // Malformed or not, it is refused; only a valid one reaches the 1804 refusal.
  EXPECT_TRUE(answer.error);
  EXPECT_TRUE(credential.readerClosed());
}

TEST_F(HandlerTest, AParkWhileAnOperationRunsNamesWhatBlocksIt) {
  owners_.hostingProfileRegistry = Owner<RuntimeHostingProfileRegistry>(makeRegistry());
  serve();
  // Starts an operation in the journal and leaves it unfinished; that record alone is what blocks
  // the park.
  static_cast<void>(begin(corvel::test::smallPlan(), "deploy-1"));
  const Answer park = call("parkRuntimeHostingProfile:withReply:",
                           envelope({{"owner_user_id", "user-2"}, {"workspace_id", "ws-2"}}));
  // The gate's refusal while shutting down has this code too, so the message and the reason are
  // needed to identify the cause.
  EXPECT_EQ(park.code(), 1004);
  EXPECT_EQ(park.message(), "Finish the active Tavrin operation before switching accounts.");
  EXPECT_EQ(park.reason(), "application_operation_active");
}

TEST_F(HandlerTest, ADatabaseReconciliationLimitIsCheckedBeforeTheSession) {
  // Holds no session, so if the session were checked before the limit, both values in the loop
  // would answer 1103 and not 1002.
  owners_.sessionManager = Owner<RuntimeDeviceSessionManager>(makeSessionManager());
  serve();
  // Zero lies just below the valid 1 that is used afterwards, and 26 is too large.
  for (const int limit : {0, 26}) {
    const Answer answer =
        call("reconcileRuntimeDatabaseOperationsV2:withReply:", envelope({{"limit", limit}}));
    EXPECT_EQ(answer.code(), 1002) << limit;
    EXPECT_EQ(answer.reason(),
              "The runtime plan contains an invalid database_reconcile.limit.");
  }
  // A valid limit reaches the session, which this computer does not hold.
  EXPECT_EQ(call("reconcileRuntimeDatabaseOperationsV2:withReply:", envelope({{"limit", 1}}))
                .code(),
            1103);
}

// --- pieces ---------------------------------------------------------------------------------

TEST(HandlerPieces, ABoundedReadTakesUpToItsMaximumAndRefusesOneByteMore) {
  // Gives the text that was read, or nothing when the read was refused, so that an accepted empty
  // input ("") stays distinct from a refusal.
  const auto readFrom = [](std::string bytes, std::size_t maximum) {
    ipc::Pipe pipe = ipc::makePipe();
    // Needs a thread of its own: 300000 bytes do not fit in a pipe's usual buffer, so the writer
    // can finish only while the main thread reads.
    std::thread writer([&pipe, bytes] {
      static_cast<void>(ipc::writeToPipe(std::move(pipe.writeEnd), corvel::asBytes(bytes),
                                         std::chrono::steady_clock::now() + 10s));
    });
    std::optional<std::string> read;
    try {
      read = std::string(readBounded(pipe.readEnd, maximum).view());
    } catch (const corvel::DomainError& error) {
      // The failure reason is compared here so that another error cannot pass for the size
      // refusal.
      EXPECT_EQ(error.failureReason().value_or(""), "Invalid field: file.bytes.");
    }
    // Closed before the join. After a refused read some bytes may be left, and the writer would
    // otherwise wait for a reader until its deadline.
    pipe.readEnd.reset();
    writer.join();
    return read;
  };
  EXPECT_EQ(readFrom("", 4), "");
  // Exactly the maximum and far more than one buffer, so the bytes must be gathered over several
  // reads without losing the last ones.
  EXPECT_EQ(readFrom(std::string(300000, 'a'), 300000)->size(), 300000u);
  EXPECT_FALSE(readFrom(std::string(300001, 'a'), 300000));
}

TEST(HandlerPieces, AnEnvironmentValueVersionDependsOnlyOnTheKeyAndTheName) {
  const std::string version = environmentValueVersion("key-1", "API_TOKEN");
  // The same key and name give the same version again, so a repeated request names the version
  // that it named before.
  EXPECT_EQ(version, environmentValueVersion("key-1", "API_TOKEN"));
  EXPECT_NE(version, environmentValueVersion("key-1", "API_TOKENS"));
  // The separator keeps "key-1" + "A" apart from "key-1A" + "".
  EXPECT_NE(environmentValueVersion("key-1", "A"), environmentValueVersion("key-1A", ""));
  // The prefix has 15 characters and 64 follow, so the version is 79 long whatever the length of
  // the key and the name.
  ASSERT_EQ(version.size(), std::string("environment-v1-").size() + 64);
  EXPECT_TRUE(version.starts_with("environment-v1-"));
}

}  // namespace
}  // namespace tavrin::handlers
