// Both services over real sockets in this process: every operation answered, the envelope and
// the gate in their order, the CLI invocation gate's refusals, and termination on connections
// already open. The peer check is the same-user policy here, except where the delegate's own
// code-signature policy is the subject.
#include "agent/service/listener_delegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ipc/client.h"
#include "platform/ipc/descriptors.h"
#include "platform/ipc/ipc_error.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/deployment_capabilities.h"
#include "shared/agent/wire_codec.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace ipc = corvel::ipc;
namespace errors = corvel::RuntimeAgentErrors;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

// Accepted as it stands by operations with an empty payload. An operation that expects a record
// still rejects it: previewRuntimePlan answers 1002 below, because {} is not its record.
constexpr std::string_view kValidEnvelope =
    R"({"payload":{},"protocol_version":12,"request_id":"req-1"})";

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Computed afresh at each use, so every call gets its own 20 seconds however long the test has
// already run.
ipc::Deadline generous() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

// One call's outcome: the reply bytes or the error.
struct Answer {
  // callOnce and waitFor fill exactly one of the two fields.
  std::optional<Bytes> data;
  std::optional<corvel::DomainError> error;

  // Zero stands for success, so comparing with an expected error code also fails when data came
  // back instead.
  int code() const { return error ? static_cast<int>(error->code()) : 0; }
  std::string message() const { return error ? error->message() : "(data)"; }
};

// Turns an error reply into a value that a table row can compare; an exception that is not a
// DomainError still escapes and fails the test. The descriptors are moved out of the test, which
// the pipe test relies on: a read end left open here would let its writes succeed.
Answer callOnce(ipc::Client& client, std::string_view selector, std::string_view body,
                std::vector<ipc::UniqueFd> descriptors = {}) {
  try {
    return {client.call(selector, bytesOf(body), std::move(descriptors), generous()), {}};
  } catch (const corvel::DomainError& error) {
    return {{}, error};
  }
}

// Takes the expected text from the service itself, so a test checks that the reply carries that
// very subsystem's construction error and not a sentence copied into the test.
std::string heldMessage(const RuntimeAgentService& service, RuntimeAgentSubsystem subsystem) {
  return describeError(service.constructionError(subsystem));
}

class ListenerDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tvld-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    root_ = pattern;
    // A variable that was not set stays nullopt, which lets TearDown tell it from an empty one and
    // unset it again.
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previousRuntimeDir_ = previous;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    // Writing to a pipe without a reader then returns EPIPE instead of killing the test process,
    // which the pipe test needs.
    ipc::ignoreSigpipe();
  }

  void TearDown() override {
    // Whatever still waits for launch recovery is released before the listeners join it.
    service_.shutdownForTermination();
    // Both pointers are null when a test never reached serve().
    if (desktop_) desktop_->listener().stop();
    if (cli_) cli_->listener().stop();
    if (previousRuntimeDir_) {
      ::setenv("XDG_RUNTIME_DIR", previousRuntimeDir_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // The overload with an error code keeps a failed removal from throwing out of the tear-down.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // `recover`: launch recovery runs to its end first; otherwise the test runs it.
  void serve(std::optional<RuntimeCLIInvocationChecks> checks = std::nullopt, bool recover = true) {
    // Must come after a test has adjusted the recovery stages, since the stages run inside this
    // call. Without it both barriers stay closed until the test runs recovery on a thread of its
    // own.
    if (recover) service_.recoverAfterLaunch();
    desktop_ =
        std::make_unique<RuntimeAgentListener>(corvel::kRuntimeAgentService, ipc::sameUserPolicy());
    // No binder is passed, so each operation gets the service's own handler. That is why some
    // operations below answer 1302, not implemented, although their subsystem was built.
    registerDesktopOperations(desktop_->listener(), service_);
    cli_ = std::make_unique<RuntimeAgentListener>(corvel::kRuntimeAgentCLIService,
                                                  ipc::sameUserPolicy());
    // Without checks from the test, the command-line service runs the real gate over service_.
    registerCLIOperations(cli_->listener(), service_,
                          checks ? std::move(*checks) : RuntimeCLIInvocationChecks::of(service_));
    // Both listeners have all their handlers before either accepts a connection.
    desktop_->listener().start();
    cli_->listener().start();
  }

  // Descriptors of the kinds `operation` takes: the folder for a directory, else a pipe's read
  // end (its write end is kept in `writeEnds`).
  std::vector<ipc::UniqueFd> descriptorsFor(const corvel::AgentOperation& operation,
                                            std::vector<ipc::UniqueFd>& writeEnds) {
    std::vector<ipc::UniqueFd> descriptors;
    // Follows the order of the labels, since descriptors are passed by position. The V2 resume,
    // for example, takes a folder and two pipes, so it yields three descriptors and leaves two
    // write ends with the caller.
    for (const corvel::DescriptorLabel label : operation.descriptorLabels()) {
      if (label == corvel::DescriptorLabel::directory) {
        descriptors.push_back(ipc::openProjectDirectory(root_));
      } else {
        // Nothing is written to the pipe. Its write end stays with the caller, so the reader sees
        // no end of file while the call runs, and the test can later probe whether the read end is
        // gone.
        ipc::Pipe pipe = ipc::makePipe();
        descriptors.push_back(std::move(pipe.readEnd));
        writeEnds.push_back(std::move(pipe.writeEnd));
      }
    }
    return descriptors;
  }

  // Serves both as the runtime directory and as the project folder handed to operations that take
  // one.
  fs::path root_;
  std::optional<std::string> previousRuntimeDir_;
  // No Docker client: the engine is missing whatever this computer has.
  RuntimeAgentService service_{{.dockerClientPath = "/nonexistent/tavrin-test/docker"}};
  // Declared after service_, so that both listeners are destroyed before the service their
  // handlers refer to.
  std::unique_ptr<RuntimeAgentListener> desktop_;
  std::unique_ptr<RuntimeAgentListener> cli_;
};

// Walks both operation tables, so an operation added to either is covered without a change here.
// Data counts as an answer too; only errors are examined, for their domain and for not being 1999.
TEST_F(ListenerDelegateTest, EveryOperationOfBothServicesIsAnsweredInTheAgentsDomain) {
  serve();
  for (const corvel::AgentServiceInterface* service :
       {&corvel::kRuntimeAgentService, &corvel::kRuntimeAgentCLIService}) {
    ipc::Client client{std::string(service->serviceName)};
    for (const corvel::AgentOperation& operation : service->operations) {
      SCOPED_TRACE(std::string(service->serviceName) + " " + std::string(operation.selector));
      // Scoped to one operation, so its write ends close before the next call begins.
      std::vector<ipc::UniqueFd> writeEnds;
      const Answer answer = callOnce(client, operation.selector, kValidEnvelope,
                                     descriptorsFor(operation, writeEnds));
      if (answer.error) {
        EXPECT_EQ(answer.error->domain(), errors::domain) << answer.message();
        EXPECT_NE(answer.code(), 1999) << answer.message();
      }
    }
  }
}

// A missing engine is no error for this operation: the reply is data that says unavailable and
// lists the reasons.
TEST_F(ListenerDelegateTest, DeploymentCapabilitiesReportTheMissingEngineWithItsBlockers) {
  serve();
  ipc::Client client{std::string(corvel::RuntimeAgentMachService::name)};
  const Answer answer =
      callOnce(client, "runtimeDeploymentCapabilities:withReply:", kValidEnvelope);
  ASSERT_TRUE(answer.data) << answer.message();
  const auto response = corvel::RuntimeAgentWireCodec::decode<
      corvel::RuntimeAgentResponse<corvel::RuntimeDeploymentCapabilities>>(*answer.data);
  EXPECT_EQ(response.protocolVersion, 12);
  EXPECT_EQ(response.requestId, "req-1");
  const corvel::RuntimeDeploymentCapabilities& capabilities = response.payload;
  EXPECT_FALSE(capabilities.available);
  EXPECT_FALSE(capabilities.runtimePlanDeploymentAvailable);
  std::vector<std::string> codes;
  for (const auto& blocker : capabilities.blockers) codes.push_back(blocker.code);
  // ElementsAre compares the order as well as the codes, and the check of the first message below
  // depends on that order.
  EXPECT_THAT(
      codes,
      ElementsAre("docker_desktop_unavailable", "runtime_plan_executor_unavailable",
                  "first_class_database_runtime_unavailable",
                  "database_operation_executor_unavailable", "database_backup_runtime_unavailable",
                  "database_desired_state_recovery_unavailable"));
  // Stops the test before blockers[0] would read from an empty list.
  ASSERT_FALSE(capabilities.blockers.empty());
  EXPECT_EQ(capabilities.blockers[0].message,
            heldMessage(service_, RuntimeAgentSubsystem::controller));
}

TEST_F(ListenerDelegateTest, HeldOperationsCheckTheEnvelopeBeforeNamingTheMissingSubsystem) {
  serve();
  ipc::Client client{std::string(corvel::RuntimeAgentMachService::name)};
  using enum RuntimeAgentSubsystem;
  // The rows show that the order of checks depends on the handler. The body "{" gives 1002 from
  // listRuntimeDeployments, which decodes the envelope before it looks for its subsystem, but 1201
  // from runtimeOperationStatus, which asks for the hosting coordinator first. A valid envelope
  // takes listRuntimeDeployments one step further, to the 1201 of its missing controller.
  const struct {
    const char* why;
    std::string_view selector;
    std::string_view body;
    int code;
    std::string message;
  } cases[] = {
      {"not JSON", "listRuntimeDeployments:withReply:", "{", 1002,
       "Tavrin received an invalid runtime-agent request."},
      {"another protocol", "listRuntimeDeployments:withReply:",
       R"({"payload":{},"protocol_version":11,"request_id":"req-1"})", 1001,
       "The Tavrin app and runtime agent use incompatible protocols."},
      {"a bad request id", "listRuntimeDatabasesV2:withReply:",
       R"({"payload":{},"protocol_version":12,"request_id":"a.b"})", 1002,
       "Tavrin refused an invalid runtime-agent request identifier."},
      {"a valid envelope", "listRuntimeDeployments:withReply:", kValidEnvelope, 1201,
       heldMessage(service_, controller)},
      {"a journal request, its journal built", "listRuntimeDatabasesV2:withReply:",
       kValidEnvelope, 1302, "The Tavrin runtime agent does not implement this operation yet."},
      // The payload's record is decoded before the missing journal is named.
      {"a journal request whose payload is not its record", "previewRuntimePlan:withReply:",
       kValidEnvelope, 1002, "Tavrin received an invalid runtime-agent request."},
      // The executor's requests need the hosting coordinator before their envelope is read.
      {"an executor request, not JSON", "runtimeOperationStatus:withReply:", "{", 1201,
       heldMessage(service_, hostingCoordinator)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Answer answer = callOnce(client, c.selector, c.body);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.message(), c.message);
  }
}

TEST_F(ListenerDelegateTest,
       TerminationRefusesRequestsOnOpenConnectionsAndSuspendTurnsNewOnesAway) {
  serve();
  ipc::Client open{std::string(corvel::RuntimeAgentMachService::name)};
  // Opens the connection while the agent still admits peers, so the refusal further down comes
  // from the request gate and not from the peer policy.
  ASSERT_TRUE(callOnce(open, "runtimeDeploymentCapabilities:withReply:", kValidEnvelope).data);

  ASSERT_TRUE(service_.requestTermination());
  // Closes only the door for new peers; the connection of the first client stays up and its next
  // request still gets a proper answer.
  desktop_->suspend();
  const Answer refused = callOnce(open, "runtimeDeploymentCapabilities:withReply:", kValidEnvelope);
  EXPECT_EQ(refused.code(), 1004);
  EXPECT_EQ(refused.message(), "The Tavrin runtime agent is shutting down.");

  // A second client needs a new connection, which the suspended policy turns away. It therefore
  // sees a transport error, connectionInvalid, where the open connection received the agent's own
  // 1004.
  ipc::Client late{std::string(corvel::RuntimeAgentMachService::name)};
  const Answer turnedAway =
      callOnce(late, "runtimeDeploymentCapabilities:withReply:", kValidEnvelope);
  ASSERT_TRUE(turnedAway.error);
  EXPECT_TRUE(ipc::isIpcError(*turnedAway.error, ipc::IpcErrorCode::connectionInvalid))
      << turnedAway.message();
}

// CLI invocation checks that count their calls and fail as told.
struct FakeChecks {
  // Atomic because the checks run on a listener thread while the test thread resets and reads the
  // counters.
  std::atomic<int> installations{0};
  std::atomic<int> authorizations{0};
  // A null pointer lets the check pass. Both pointers are plain members, so they may change only
  // between calls, once the previous answer has arrived.
  std::exception_ptr installationRefusal;
  std::exception_ptr authorizationRefusal;

  RuntimeCLIInvocationChecks checks() {
    // The lambdas refer to this object, so it must be alive for every gated call. refusesAtOnce
    // stays empty, which makes each gated operation run on a worker and not on the listener's loop
    // thread.
    return {.installation =
                [this] {
                  ++installations;
                  if (installationRefusal) std::rethrow_exception(installationRefusal);
                },
            .authorization =
                [this] {
                  ++authorizations;
                  if (authorizationRefusal) std::rethrow_exception(authorizationRefusal);
                }};
  }
};

TEST_F(ListenerDelegateTest, TheCLIGateRefusesWithTheErrorTheToolExpects) {
  FakeChecks fake;
  serve(fake.checks());
  ipc::Client client{std::string(corvel::RuntimeAgentCLIMachService::name)};
  // Not an agent error, so the gate wraps it: the caller sees the gate's own code and message,
  // with "connection reset" as the failure reason.
  const auto foreign = std::make_exception_ptr(std::runtime_error("connection reset"));
  // Already an agent error, so it must arrive as it is. It shares code 1112 with the wrapped link
  // failure, and only the message and the absent failure reason and recovery tell the two apart.
  const auto upgrade = std::make_exception_ptr(
      errors::nsError(corvel::RuntimeAgentErrorCode::cliExecutableUpgradeRequired,
                      "The installed Tavrin CLI is from a different Tavrin build."));
  const auto locked = std::make_exception_ptr(
      errors::nsError(corvel::RuntimeAgentErrorCode::cliAuthorizationLocked,
                      "The Tavrin CLI is locked because the app is signed out."));
  const std::string installCLI =
      "Open Tavrin \u2192 Settings \u2192 Developer Tools and choose Install CLI once.";
  // A check that should not run is usually given a failure as well, so running it by mistake would
  // change the answer. The status row arms both checks and still expects 1302 with counts 0 and 0;
  // the first token row arms only the authorization check and expects counts 1 and 0.
  const struct {
    const char* why;
    std::string_view selector;
    std::string_view body;
    std::exception_ptr installationRefusal, authorizationRefusal;
    int code;
    std::string message;
    std::optional<std::string> failureReason, recoverySuggestion;
    int installations, authorizations;
  } cases[] = {
      // The service alone has no handler for the status; its token entry asks the manager,
      // which holds no authorisation here.
      {"the status goes through unchecked", "runtimeCLIAuthorizationStatus:withReply:",
       kValidEnvelope, foreign, foreign, 1302,
       "The Tavrin runtime agent does not implement this operation yet.", std::nullopt,
       std::nullopt, 0, 0},
      {"the token entry checks only the link", "runtimeCLIAccessToken:withReply:", kValidEnvelope,
       nullptr, foreign, 1109, "The Tavrin CLI is not enabled for this Mac.", std::nullopt,
       "Open Tavrin Settings and choose Enable CLI.", 1, 0},
      {"a foreign link failure is a stale executable",
       "runtimeCLIAccessToken:withReply:", kValidEnvelope, foreign, nullptr, 1112,
       "Tavrin refused a stale CLI executable.", "connection reset", installCLI, 1, 0},
      {"an agent link failure passes unchanged", "runtimeCLIAccessToken:withReply:", kValidEnvelope,
       upgrade, nullptr, 1112, "The installed Tavrin CLI is from a different Tavrin build.",
       std::nullopt, std::nullopt, 1, 0},
      {"a foreign gate failure", "runtimeStatus:withReply:", kValidEnvelope, nullptr, foreign, 1109,
       "Tavrin CLI authorization failed.", "connection reset", std::nullopt, 0, 1},
      {"a refusal wins over a broken envelope", "runtimeStatus:withReply:", "not json", nullptr,
       locked, 1110, "The Tavrin CLI is locked because the app is signed out.", std::nullopt,
       std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The same fake serves all rows, so the counts start from zero for each.
    fake.installations = 0;
    fake.authorizations = 0;
    fake.installationRefusal = c.installationRefusal;
    fake.authorizationRefusal = c.authorizationRefusal;
    const Answer answer = callOnce(client, c.selector, c.body);
    // The reason and recovery checks below dereference the error, so the row can't go on without
    // one.
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.message(), c.message);
    EXPECT_EQ(answer.error->failureReason(), c.failureReason);
    EXPECT_EQ(answer.error->recoverySuggestion(), c.recoverySuggestion);
    // The counts show which check ran, which the error alone can't prove when a check passes.
    EXPECT_EQ(fake.installations, c.installations);
    EXPECT_EQ(fake.authorizations, c.authorizations);
  }
}

// The counterpart of the refusals: with both pointers null the gate runs once and the operation's
// own data comes back.
TEST_F(ListenerDelegateTest, ACLICallThatPassesTheGateReachesTheOperation) {
  FakeChecks fake;
  serve(fake.checks());
  ipc::Client client{std::string(corvel::RuntimeAgentCLIMachService::name)};
  const Answer answer =
      callOnce(client, "runtimeDeploymentCapabilities:withReply:", kValidEnvelope);
  EXPECT_TRUE(answer.data) << answer.message();
  EXPECT_EQ(fake.authorizations, 1);
}

// Both selectors fall under the check that closes the call's descriptors before it replies. The
// order matters to a tool that is still writing secrets: it should see its pipe break by the time
// the refusal arrives.
TEST_F(ListenerDelegateTest, ARefusedResumeOrReuseHasClosedItsPipesWhenItsRefusalArrives) {
  FakeChecks fake;
  fake.authorizationRefusal = std::make_exception_ptr(
      errors::nsError(corvel::RuntimeAgentErrorCode::cliAuthorizationUnavailable,
                      "The Tavrin CLI is not enabled for this Mac."));
  serve(fake.checks());
  ipc::Client client{std::string(corvel::RuntimeAgentCLIMachService::name)};
  for (const std::string_view selector :
       {"resumeRuntimeCLIProjectDeploymentV2:directory:buildSecrets:runtimeSecrets:withReply:",
        "reuseRuntimeCLIProjectSecretReferencesV1:buildSecrets:runtimeSecrets:withReply:"}) {
    SCOPED_TRACE(selector);
    const corvel::AgentOperation* operation =
        corvel::findOperation(corvel::RuntimeAgentCLIXPCProtocol::operations, selector);
    // The descriptor labels come from the table entry, so a selector that is no longer listed must
    // stop the test here.
    ASSERT_NE(operation, nullptr);
    std::vector<ipc::UniqueFd> writeEnds;
    const Answer answer =
        callOnce(client, selector, kValidEnvelope, descriptorsFor(*operation, writeEnds));
    EXPECT_EQ(answer.code(), 1109);
    // Guards the loop below, which would pass without checking anything if no pipe had been made.
    ASSERT_EQ(writeEnds.size(), 2u);
    for (const ipc::UniqueFd& writeEnd : writeEnds) {
      const char byte = 0;
      // A pipe write fails with EPIPE only when every read end is closed. Had the agent still held
      // one, this byte would fit in the pipe's buffer and write would return 1.
      EXPECT_EQ(::write(writeEnd.get(), &byte, 1), -1);
      EXPECT_EQ(errno, EPIPE) << "the agent still holds the pipe after its reply";
    }
  }
}

// Waits for another thread to reach a state; only a hang reaches the deadline.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Gives the processor to the thread being waited for, without adding a fixed sleep to each
    // poll.
    std::this_thread::yield();
  }
  return true;
}

// Does for a call started with send() what callOnce does for a blocking one. The 20 seconds count
// from this wait, not from the moment of sending.
Answer waitFor(ipc::PendingCall& pending) {
  try {
    return {pending.wait(generous()), {}};
  } catch (const corvel::DomainError& error) {
    return {{}, error};
  }
}

// Launch recovery over a usable hosting profile, so that it runs its later stages; each stage
// records its name, and `hold` keeps the application-operations stage running until released.
struct ScriptedRecovery {
  // Guards ran, which is filled on whichever thread runs recovery. The tests read it without the
  // lock, but only after that thread is joined or when recovery ran on the test thread itself.
  std::mutex mutex;
  std::vector<std::string> ran;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Set from inside the held stage, so a test that sees it knows recovery has got that far and is
  // about to block.
  std::atomic<bool> holding{false};
  bool released_ = false;

  ~ScriptedRecovery() { releaseStage(); }  // a failed test must not leave recovery blocked

  void releaseStage() {
    // A promise throws when it is set twice, and the destructor calls this again after a test has
    // released the stage, so only the first call sets it.
    if (!std::exchange(released_, true)) release.set_value();
  }

  // The result replaces the service's recovery stages and refers to this object, which must
  // outlive the recovery run. hold blocks the first recorded stage; fail makes the two middle ones
  // throw.
  std::function<void(RuntimeAgentLaunchRecoveryStages&)> script(bool hold, bool fail) {
    return [this, hold, fail](RuntimeAgentLaunchRecoveryStages& stages) {
      // No transition under way and no resume needed: together these make the profile usable, so
      // recovery goes on to the stages that record their names.
      stages.loadTransitionPhase = [] {
        return std::optional<corvel::RuntimeHostingProfileTransitionPhase>();
      };
      stages.activeProfileRequiresResume = [] { return false; };
      stages.applicationOperations = [this, hold] {
        record("application_operations");
        if (!hold) return;
        holding = true;
        released.wait();
      };
      stages.sqliteWriter = [this, fail] {
        record("sqlite_writer");
        // One stage throws a plain exception and the next an agent error, so recovery has to get
        // past both kinds.
        if (fail) throw std::runtime_error("a writer fence is held");
      };
      stages.databaseStudio = [this, fail] {
        record("database_studio");
        if (fail) {
          throw errors::nsError(corvel::RuntimeAgentErrorCode::stateDatabaseFailed, "No studio.");
        }
      };
      stages.hosting = [this] { record("hosting"); };
    };
  }

  void record(std::string stage) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(stage));
  }
};

TEST_F(ListenerDelegateTest, ARequestDuringUnfinishedLaunchRecoveryWaitsAndThenRuns) {
  ScriptedRecovery recovery;
  // Has to precede the recovery thread, which runs the replaced stages.
  service_.adjustLaunchRecoveryStagesForTest(recovery.script(/*hold=*/true, /*fail=*/false));
  serve(std::nullopt, /*recover=*/false);
  std::jthread recovering([this] { service_.recoverAfterLaunch(); });
  // From here on recovery is stuck in its first recorded stage, so the runtime barrier can't open
  // before the test lets it.
  ASSERT_TRUE(eventually([&] { return recovery.holding.load(); }));

  ipc::Client client{std::string(corvel::RuntimeAgentMachService::name)};
  // send() returns without waiting for the reply, which leaves this thread free to make the second
  // call while the first is blocked.
  auto waiting = client.send("runtimeDeploymentCapabilities:withReply:", bytesOf(kValidEnvelope));
  RuntimeAgentLaunchRecoveryBarrier& runtimeBarrier = service_.launchReadiness().runtimeBarrier();
  // Proves that the request has reached the barrier; releasing the stage earlier could let it
  // through without ever waiting.
  ASSERT_TRUE(eventually([&] { return runtimeBarrier.waiterCount() == 1; }));

  // What needs only the hosting profile is served meanwhile (here: its held failure).
  const Answer status = callOnce(client, "runtimeStatus:withReply:", kValidEnvelope);
  // The 1201 is the missing controller's error. Getting it at all shows that the status call
  // passed the gate, since it needs only the profile barrier.
  EXPECT_EQ(status.code(), 1201) << status.message();
  EXPECT_EQ(runtimeBarrier.waiterCount(), 1u);

  recovery.releaseStage();
  const Answer capabilities = waitFor(waiting);
  EXPECT_TRUE(capabilities.data) << capabilities.message();
  // Recovery goes on after the held stage, so ran is complete and free to read only once the
  // thread has ended.
  recovering.join();
  EXPECT_THAT(recovery.ran,
              ElementsAre("application_operations", "sqlite_writer", "database_studio", "hosting"));
}

TEST_F(ListenerDelegateTest, AFailingStageLeavesTheAgentServing) {
  ScriptedRecovery recovery;
  service_.adjustLaunchRecoveryStagesForTest(recovery.script(/*hold=*/false, /*fail=*/true));
  serve();  // recovery has run to its end, past both failures

  // Hosting is recorded although the two stages before it threw: a failure ends its own stage, not
  // the run.
  EXPECT_THAT(recovery.ran,
              ElementsAre("application_operations", "sqlite_writer", "database_studio", "hosting"));
  // The barrier has to open after failures too, or every request that needs the runtime would wait
  // without end.
  EXPECT_TRUE(service_.launchReadiness().runtimeBarrier().isFinished());
  ipc::Client client{std::string(corvel::RuntimeAgentMachService::name)};
  const Answer capabilities =
      callOnce(client, "runtimeDeploymentCapabilities:withReply:", kValidEnvelope);
  EXPECT_TRUE(capabilities.data) << capabilities.message();
}

TEST(RuntimeAgentXPCDelegate, BothListenersRefuseAPeerThatIsNotSigned) {
  char pattern[] = "/tmp/tvxd-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  {
    // The inner scope ends the delegate and its listeners before the runtime directory is removed.
    RuntimeAgentXPCDelegate delegate;
    // With recovery finished, no request can be held up at a barrier, so the peer check alone
    // decides the outcome.
    delegate.service().recoverAfterLaunch();
    const auto desktop = delegate.makeDesktopListener();
    const auto cli = delegate.makeCLIListener();
    desktop->listener().start();
    cli->listener().start();
    for (const std::string_view service :
         {corvel::RuntimeAgentMachService::name, corvel::RuntimeAgentCLIMachService::name}) {
      SCOPED_TRACE(service);
      // The peer is this test process itself. It has the listener's own uid, so the uid comparison
      // passes and the code signature check is what refuses it.
      ipc::Client client{std::string(service)};
      // On the command-line service this operation passes no invocation check, so its refusal
      // there can't come from the CLI gate.
      const Answer answer =
          callOnce(client, "runtimeCLIAuthorizationStatus:withReply:", kValidEnvelope);
      ASSERT_TRUE(answer.error);
      // A peer turned away gets no agent error, only a connection that is not valid.
      EXPECT_TRUE(ipc::isIpcError(*answer.error, ipc::IpcErrorCode::connectionInvalid))
          << answer.message();
    }
    // The listeners' handlers borrow the delegate's service, so both must be stopped before the
    // delegate is destroyed.
    desktop->listener().stop();
    cli->listener().stop();
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavrin
