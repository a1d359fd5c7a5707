// The performers over a real listener and client in this process, with fake subsystems: the
// order of admission, start-up recovery, decoding and subsystem lookup, the one reply and its
// envelope, normalised failures, and the output of streamed calls.
#include "agent/service/request_performers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ipc/client.h"
#include "platform/ipc/descriptors.h"
#include "shared/agent/agent_errors.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace ipc = corvel::ipc;
namespace errors = corvel::RuntimeAgentErrors;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Bounds the waits for replies, conditions and the end of a stream, so that a lost reply or a
// leaked descriptor becomes a failed check after 20 seconds and not a hung test run.
constexpr auto kDeadline = 20s;
// Selectors of the desktop service that these tests serve with their own handlers.
constexpr std::string_view kPlain = "previewRuntimePlan:withReply:";
constexpr std::string_view kOther = "runtimeSecurityReport:withReply:";
constexpr std::string_view kStreamed = "runtimeDatabaseStudioSchemaV1:output:withReply:";

struct EchoRequest {
  std::string text;
  bool operator==(const EchoRequest&) const = default;
};
// Stands beside EchoRequest in its namespace, where argument-dependent lookup from the performers'
// decoding can find it; to_json below serves encoding in the same way.
void from_json(const corvel::Json& in, EchoRequest& value) {
  corvel::requireObject(in);
  value.text = corvel::requireField<std::string>(in, "text");
}
void to_json(corvel::Json& out, const EchoRequest& value) {
  corvel::putField(out, "text", value.text);
}

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The text and the id are pasted in without JSON escaping, so callers must pass neither quotes nor
// backslashes. For example, envelope("a") gives
// {"payload":{"text":"a"},"protocol_version":12,"request_id":"req-1"}.
std::string envelope(std::string_view text, std::string_view requestId = "req-1") {
  return R"({"payload":{"text":")" + std::string(text) +
         R"("},"protocol_version":12,"request_id":")" + std::string(requestId) + R"("})";
}

// An object that is never closed, so decoding it must fail. A test that gets some other error for
// this body knows that the error was raised before the envelope was decoded.
constexpr std::string_view kBroken = "{";

// The outcome of one call: waitFor fills either the response or the error, not both. A response
// reads as code 0, so a table test that expected an error reports a mismatch and does not
// dereference an empty optional.
struct Answer {
  std::optional<corvel::Json> response;
  std::optional<corvel::DomainError> error;
  int code() const { return error ? static_cast<int>(error->code()) : 0; }
  std::string message() const { return error ? error->message() : "(data)"; }
};

// Turns only a DomainError into an Answer. An exception of another type leaves this function and
// fails the test, since no case expects one.
Answer waitFor(ipc::PendingCall& pending) {
  try {
    const Bytes reply = pending.wait(std::chrono::steady_clock::now() + kDeadline);
    return {corvel::Json::parse(reply.begin(), reply.end()), {}};
  } catch (const corvel::DomainError& error) {
    return {{}, error};
  }
}

// Polls from the test's thread and yields between checks, so the condition must be safe to read
// while handlers run. It is tested before the clock, so one that already holds succeeds at once.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class TerminationFlag : public RuntimeAgentTerminationState {
 public:
  bool terminationRequested() const override { return requested; }
  // Atomic because the test body sets it while the listener is already running and the gate may
  // read it from another thread.
  std::atomic<bool> requested = false;
};

// A subsystem that counts the operations run on it.
struct FakeSubsystem {
  // Atomic since handlers can run at the same time as each other and as the test body that reads
  // the count.
  std::atomic<int> operations{0};
};

class RequestPerformersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tvrp-XXXXXX";
    // mkdtemp writes the chosen name back into pattern, which is why that is a writable array and
    // why root_ is taken from it only after this check.
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    root_ = pattern;
    // Copied before setenv replaces the variable, because the pointer from getenv may not outlive
    // that change.
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previousRuntimeDir_ = previous;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    // Without this, a write to a peer that has already closed would end the whole test binary by
    // signal and not fail the one call.
    ipc::ignoreSigpipe();
    // Start-up is declared complete before any request is sent, so the tests meet only the waits
    // and refusals that they arrange themselves.
    readiness_.markProfileReady();
    readiness_.runtimeBarrier().finish();
  }

  void TearDown() override {
    // The listener stops before its directory is removed and the environment is restored. It is
    // null when a test ended before calling serve.
    if (listener_) listener_->stop();
    if (previousRuntimeDir_) {
      ::setenv("XDG_RUNTIME_DIR", previousRuntimeDir_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Handlers are registered before the listener starts, so even the first request finds its
  // selector. They capture the test's locals by reference and the listener runs until TearDown, so
  // a test has to collect its replies before its body ends.
  void serve(const std::map<std::string_view, ipc::Handler>& handlers) {
    listener_ =
        std::make_unique<ipc::Listener>(corvel::kRuntimeAgentService, ipc::sameUserPolicy());
    for (const auto& [selector, handler] : handlers) listener_->handle(selector, handler);
    listener_->start();
  }

  // Returns without waiting for the reply, which lets a test keep two requests in flight; call
  // below is the form that sends one and waits.
  ipc::PendingCall send(std::string_view selector, std::string_view body,
                        std::vector<ipc::UniqueFd> descriptors = {}) {
    return client_.send(selector, bytesOf(body), std::move(descriptors));
  }
  Answer call(std::string_view selector, std::string_view body) {
    auto pending = send(selector, body);
    return waitFor(pending);
  }

  // Each Result shares the fixture's one subsystem_, so the test can read the count that the
  // performer's operation raised.
  Result<FakeSubsystem> built() { return Result<FakeSubsystem>::success(subsystem_); }

  fs::path root_;
  // Absent when the variable was not set, so TearDown can tell that from an empty value and unset
  // it again.
  std::optional<std::string> previousRuntimeDir_;
  TerminationFlag termination_;
  RuntimeAgentLaunchReadiness readiness_;
  // Built from termination_ and readiness_, so both must stay declared above it: members are
  // initialised in the order of declaration.
  RuntimeAgentRequestGate gate_{termination_, readiness_, nullptr};
  std::shared_ptr<FakeSubsystem> subsystem_ = std::make_shared<FakeSubsystem>();
  std::unique_ptr<ipc::Listener> listener_;
  // Constructed with the fixture, before SetUp changes XDG_RUNTIME_DIR and before serve starts a
  // listener, so it must need neither until the first send.
  ipc::Client client_{std::string(corvel::RuntimeAgentMachService::name)};
};

TEST_F(RequestPerformersTest, AnswersWithTheResultInAnEnvelopeThatEchoesTheRequest) {
  const auto journal = built();
  serve({{kPlain,
          [&](ipc::IncomingCall& call) {
            performJournalRequest<EchoRequest>(
                call, gate_, journal, [](FakeSubsystem& subsystem, const EchoRequest& request) {
                  ++subsystem.operations;
                  // The suffix proves that the reply carries the operation's result: a payload
                  // merely copied from the request would read "ping" and not "ping back".
                  return EchoRequest{request.text + " back"};
                });
          }},
         // No result is the one payload written as null.
         {kOther, [&](ipc::IncomingCall& call) {
            performJournalRequest<EchoRequest>(
                call, gate_, journal,
                [](FakeSubsystem&, const EchoRequest&) { return std::optional<EchoRequest>(); });
          }}});

  // An id other than the default of envelope, so the comparison below fails if the reply's id does
  // not come from this request.
  const Answer echoed = call(kPlain, envelope("ping", "8F0C2B8E-4C55-4C8F-9D7A-2E1B5F3A9C10"));
  ASSERT_TRUE(echoed.response) << echoed.message();
  EXPECT_EQ(*echoed.response,
            corvel::Json::parse(R"({"payload":{"text":"ping back"},)"
                                R"("protocol_version":12,)"
                                R"("request_id":"8F0C2B8E-4C55-4C8F-9D7A-2E1B5F3A9C10"})"));
  const Answer absent = call(kOther, envelope("ping"));
  ASSERT_TRUE(absent.response) << absent.message();
  EXPECT_TRUE(absent.response->at("payload").is_null());
  // Only the first handler counts its operation, so two calls leave the count at 1.
  EXPECT_EQ(subsystem_->operations, 1);
}

TEST_F(RequestPerformersTest, RefusesWhileShuttingDownWithoutReadingTheEnvelope) {
  const auto journal = built();
  serve({{kPlain, [&](ipc::IncomingCall& call) {
            performJournalRequest<EchoRequest>(call, gate_, journal,
                                               [](FakeSubsystem& subsystem, const EchoRequest&) {
                                                 ++subsystem.operations;
                                                 return EchoRequest{};
                                               });
          }}});
  termination_.requested = true;
  // Decoding this body would give 1002, so the 1004 expected below shows that the shutdown check
  // comes first.
  const Answer refused = call(kPlain, kBroken);
  EXPECT_EQ(refused.code(), 1004);
  EXPECT_EQ(refused.message(), "The Tavrin runtime agent is shutting down.");
  EXPECT_EQ(subsystem_->operations, 0);
}

// Two kinds of held failure are used because they are answered differently: a foreign error gets
// the general 1999 message and keeps its own text as the failure reason, while an agent error
// keeps its code and message.
TEST_F(RequestPerformersTest, DecodesBeforeAnsweringWithTheSubsystemsConstructionError) {
  const auto foreign = std::make_exception_ptr(corvel::CorvelError("journal.sqlite3 is locked"));
  const auto agentError = std::make_exception_ptr(
      errors::nsError(corvel::RuntimeAgentErrorCode::stateDatabaseFailed, "Journal broke."));
  const struct {
    const char* why;
    std::exception_ptr held;
    std::string body;
    int code;
    std::string message;
    std::optional<std::string> failureReason;
  } cases[] = {
      {"a broken envelope is refused first", foreign, std::string(kBroken), 1002,
       "Tavrin received an invalid runtime-agent request.", "the data is not valid JSON"},
      {"a foreign error becomes an internal failure", foreign, envelope("x"), 1999,
       "The Tavrin runtime agent could not complete the request.", "journal.sqlite3 is locked"},
      {"an agent error passes unchanged", agentError, envelope("x"), 1601, "Journal broke.",
       std::nullopt},
  };
  // The handler reads this on each request and builds a new failed Result from it, so one listener
  // serves all the cases.
  std::exception_ptr held;
  serve({{kPlain, [&](ipc::IncomingCall& call) {
            performJournalRequest<EchoRequest>(
                call, gate_, Result<FakeSubsystem>::failure(held),
                [](FakeSubsystem&, const EchoRequest&) -> EchoRequest {
                  ADD_FAILURE() << "ran on a subsystem that does not exist";
                  return {};
                });
          }}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // No handler is reading held here, since call returns only after the previous request was
    // answered.
    held = c.held;
    // The same answer on every attempt: nothing rebuilds a failed subsystem.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Answer answer = call(kPlain, c.body);
      EXPECT_EQ(answer.code(), c.code);
      EXPECT_EQ(answer.message(), c.message);
      // An unexpected success has no error to look into; the code check above has already reported
      // it.
      if (answer.error) {
        EXPECT_EQ(answer.error->failureReason(), c.failureReason);
      }
    }
  }
}

// Holds two requests inside recovery, one valid and one broken, to show that neither is decoded or
// run until it completes. A second phase then makes recovery itself fail.
TEST_F(RequestPerformersTest, ExecutorRequestsWaitForHostingStartupRecoveryBeforeDecoding) {
  const auto executor = built();
  std::promise<void> recoveryDone;
  std::shared_future<void> recovered = recoveryDone.get_future().share();
  // A count and not a flag, because the test must know that both requests have arrived.
  std::atomic<int> waitingForRecovery{0};
  std::exception_ptr recoveryFailure;
  serve({{kPlain, [&](ipc::IncomingCall& call) {
            performExecutorRequest<EchoRequest>(
                call, gate_,
                [&] {
                  ++waitingForRecovery;
                  // The future stays ready once the promise is set, so the request of the second
                  // phase passes here without waiting.
                  recovered.wait();
                  // Null for the first two requests. The test sets it only after both were
                  // answered, so no handler reads it during the change.
                  if (recoveryFailure) std::rethrow_exception(recoveryFailure);
                },
                executor,
                [](FakeSubsystem& subsystem, const EchoRequest& request) {
                  ++subsystem.operations;
                  return request;
                });
          }}});

  auto waiting = send(kPlain, envelope("deploy"));
  auto broken = send(kPlain, kBroken);
  // Reaching 2 means that the broken request is waiting too; had it been decoded first, it would
  // have been refused without entering recovery.
  ASSERT_TRUE(eventually([&] { return waitingForRecovery == 2; }));
  EXPECT_EQ(subsystem_->operations, 0);
  recoveryDone.set_value();
  EXPECT_TRUE(waitFor(waiting).response);
  EXPECT_EQ(waitFor(broken).code(), 1002);  // decoded only once recovery was done
  EXPECT_EQ(subsystem_->operations, 1);

  // A coordinator that failed (or a recovery that did) answers before the envelope is read.
  recoveryFailure = std::make_exception_ptr(
      errors::nsError(corvel::RuntimeAgentErrorCode::deploymentUnavailable, "No hosting."));
  // The broken body would give 1002 if it were read, so 1804 shows that the recovery failure is
  // answered first.
  const Answer refused = call(kPlain, kBroken);
  EXPECT_EQ(refused.code(), 1804);
  EXPECT_EQ(refused.message(), "No hosting.");
}

TEST_F(RequestPerformersTest, FailuresOfTheOperationAndOfEncodingAreNormalised) {
  const auto journal = built();
  // The operation calls whatever the current case put here, so each case chooses a result or an
  // exception without a new listener.
  std::function<EchoRequest()> outcome;
  serve({{kPlain, [&](ipc::IncomingCall& call) {
            performJournalRequest<EchoRequest>(
                call, gate_, journal,
                [&](FakeSubsystem&, const EchoRequest&) { return outcome(); });
          }}});
  const struct {
    const char* why;
    std::function<EchoRequest()> outcome;
    int code;
    std::string message;
    std::optional<std::string> failureReason;
  } cases[] = {
      {"an invalid payload",
       []() -> EchoRequest { throw corvel::RuntimePlanValidationError("identities.release_id"); },
       1002, "Tavrin rejected an invalid runtime operation request.",
       corvel::RuntimePlanValidationError("identities.release_id").message()},
      {"a failure of another kind", []() -> EchoRequest { throw std::runtime_error("disk full"); },
       1999, "The Tavrin runtime agent could not complete the request.", "disk full"},
      {"a result above the message limit",
       [] {
         // The text alone already has the maximum number of payload bytes, so the quotes, keys and
         // envelope around it push the encoded reply over the limit. The operation succeeds and
         // the failure arises only afterwards.
         return EchoRequest{std::string(corvel::RuntimeAgentWireCodec::maximumPayloadBytes, 'x')};
       },
       1802, "Tavrin refused an oversized runtime-agent message.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    outcome = c.outcome;
    const Answer answer = call(kPlain, envelope("x"));
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.message(), c.message);
    if (answer.error) {
      EXPECT_EQ(answer.error->failureReason(), c.failureReason);
    }
  }
}

// Each request waits inside its operation for the other one, so both can succeed only if the two
// operations overlap.
TEST_F(RequestPerformersTest, RequestsOfOneSelectorRunAtTheSameTime) {
  const auto studio = built();
  std::mutex mutex;
  std::condition_variable allInside;
  int inside = 0;
  serve({{kPlain, [&](ipc::IncomingCall& call) {
            performStudioRequest<EchoRequest>(
                call, gate_, studio, [&](FakeSubsystem&, const EchoRequest& request) {
                  std::unique_lock lock(mutex);
                  // The count is never lowered, so the condition stays true however late the first
                  // request wakes. The first arrival sees 1 and releases the mutex while it waits;
                  // the second makes it 2, wakes the first and does not wait itself.
                  ++inside;
                  allInside.notify_all();
                  // Serialised performers would leave the first request here alone.
                  if (!allInside.wait_for(lock, kDeadline, [&] { return inside == 2; })) {
                    // Thrown so that the test gets an error answer, which the ASSERT lines below
                    // then print, and does not hang.
                    throw std::runtime_error("the other request never ran");
                  }
                  return request;
                });
          }}});
  // Both are sent before either reply is awaited; using call here would leave the first request
  // waiting for one not yet sent.
  auto first = send(kPlain, envelope("one", "req-1"));
  auto second = send(kPlain, envelope("two", "req-2"));
  const Answer one = waitFor(first);
  const Answer two = waitFor(second);
  ASSERT_TRUE(one.response) << one.message();
  ASSERT_TRUE(two.response) << two.message();
  // Distinct ids show that overlapping requests did not exchange their replies.
  EXPECT_EQ(one.response->at("request_id"), "req-1");
  EXPECT_EQ(two.response->at("request_id"), "req-2");
}

// Everything the reader of an output pipe gets until the end of the stream; absent when the
// stream has not ended by the deadline (the write end is still held somewhere).
std::optional<std::string> readToEnd(const ipc::UniqueFd& readEnd) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::string read;
  char chunk[256];
  for (;;) {
    pollfd readable{readEnd.get(), POLLIN, 0};
    // The time left is worked out again for every chunk, so the whole read shares one deadline and
    // a slow writer cannot extend it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // poll also reports a hang-up, though only POLLIN is asked for, so a stream that ends without
    // data wakes it as well. A result of 0 is the timeout.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
      return std::nullopt;
    }
    const ssize_t count = ::read(readEnd.get(), chunk, sizeof chunk);
    // A read of 0 bytes means that the last write end is closed, which is the event the caller
    // waits for.
    if (count <= 0) return read;
    read.append(chunk, static_cast<std::size_t>(count));
  }
}

TEST_F(RequestPerformersTest, StreamedRequestsEndTheirOutputOnEveryPath) {
  const auto studio = built();
  serve({{kStreamed, [&](ipc::IncomingCall& call) {
            // Moving the descriptor out of the call makes the performer its only owner in the
            // handler. The handler relies on the request bringing at least one, as both cases
            // below do.
            performStudioStreamRequest<EchoRequest>(
                call, std::move(call.descriptors().front()), gate_, studio,
                [](FakeSubsystem&, const EchoRequest& request, const ipc::UniqueFd& output) {
                  const std::string frame = R"({"row":")" + request.text + "\"}\n";
                  // The test reads only after the reply has come, so the frame must fit into the
                  // pipe's buffer; for "a" it is 12 bytes.
                  EXPECT_EQ(::write(output.get(), frame.data(), frame.size()),
                            static_cast<ssize_t>(frame.size()));
                  return EchoRequest{"descriptor"};
                });
          }}});
  const struct {
    const char* why;
    std::string body;
    bool answered;
    std::string frames;
  } cases[] = {
      {"the descriptor, then the frames up to the end", envelope("a"), true, "{\"row\":\"a\"}\n"},
      {"an invalid envelope: the error, and an empty stream", std::string(kBroken), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ipc::Pipe pipe = ipc::makePipe();
    std::vector<ipc::UniqueFd> descriptors;
    // The write end is given away and not duplicated: a copy kept by the test would hold the
    // stream open, and readToEnd would run into its deadline.
    descriptors.push_back(std::move(pipe.writeEnd));
    auto pending = send(kStreamed, c.body, std::move(descriptors));
    const Answer answer = waitFor(pending);
    EXPECT_EQ(answer.response.has_value(), c.answered) << answer.message();
    // Returns only at the end of the stream: the agent no longer holds the write end.
    EXPECT_EQ(readToEnd(pipe.readEnd), c.frames);
  }
}

}  // namespace
}  // namespace tavrin
