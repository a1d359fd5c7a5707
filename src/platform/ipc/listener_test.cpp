/*
 * Drives a real Listener over its Unix socket, mostly from a Client in the same process, and
 * checks what each side sees when calls are served, refused, failed, answered late or cut off.
 * Hand-written frames on a raw connection are used where a Client would hide a stray or missing
 * frame, and child processes where the service has to abort or be killed. Handlers and policies
 * run on the listener's threads while the test thread waits on counters and gates. What they share
 * is therefore locked or atomic, and is declared before the Listener, whose destructor still waits
 * for running handlers.
 */
#include "platform/ipc/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/client.h"
#include "platform/ipc/descriptors.h"
#include "platform/ipc/ipc_error.h"
#include "platform/ipc/ipc_test_support.h"
#include "platform/ipc/socket_directory.h"
#include "platform/ipc/wire_frame.h"

namespace corvel::ipc {
namespace {

using test::bytes;
using test::ChildProcess;
using test::Counter;
using test::failureOf;
using test::Gate;
using test::text;
using namespace std::chrono_literals;

constexpr std::string_view kStatus = "runtimeStatus:withReply:";
constexpr std::string_view kFoundation = "validateRuntimeFoundation:withReply:";
constexpr std::string_view kPrepare = "prepareRuntime:withReply:";
constexpr std::string_view kAuthorV1 = "authorRuntimePlanV1:directory:withReply:";
// Takes three descriptors, one for each label between the plan and the reply: directory,
// buildSecrets, runtimeSecrets.
constexpr std::string_view kDeployV1 =
    "deployRuntimePlanV1:directory:buildSecrets:runtimeSecrets:withReply:";
// Takes two descriptors in label order: index 0 is the input stream, index 1 the output stream.
constexpr std::string_view kStudioSQL = "executeRuntimeDatabaseStudioSQLV1:input:output:withReply:";

// A Client has to name the service its Listener serves: kDesktopName goes with
// kRuntimeAgentService, kCLIName with kRuntimeAgentCLIService.
const std::string kDesktopName(RuntimeAgentMachService::name);
const std::string kCLIName(RuntimeAgentCLIMachService::name);

// Calls that a handler keeps unanswered until the test answers them.
class HeldCalls {
 public:
  // The handler captures this object, so a HeldCalls must outlive the Listener it is registered
  // with.
  Handler handler() {
    return [this](IncomingCall& call) {
      {
        std::lock_guard lock(mutex_);
        // Moving the call out keeps it open after the handler returns, which frees the worker at
        // once. Left in place, it would be dropped at the end of the handler and answer noReply.
        calls_.push_back(std::move(call));
      }
      // Counted only after the call is stored and the lock released, so once waitFor(n) succeeds,
      // take() finds those calls.
      arrived_.add();
    };
  }
  // The count covers all arrivals so far and is not lowered by take(): a test that takes calls one
  // by one waits for 1, then 2, then 3.
  bool waitFor(int count) { return arrived_.waitFor(count); }
  std::vector<IncomingCall> take() {
    std::lock_guard lock(mutex_);
    // Leaves the list empty, so that the next take() returns only calls that arrived since.
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  // Calls still here when the object dies are dropped unanswered; by then the listener is gone and
  // nothing is sent.
  std::vector<IncomingCall> calls_;
  Counter arrived_;
};

class ListenerTest : public test::IpcTest {
 protected:
  // Lets every peer in and counts the connections.
  PeerPolicy countingPolicy() {
    return [this](const PeerIdentity&) {
      connections_.add();
      return true;
    };
  }

  // Rises once for each connection that reaches the policy, not for each call. Tests read it to
  // tell a reused connection (1) from a reconnect (2).
  Counter connections_;
};

TEST_F(ListenerTest, AnswersACallAndKnowsWhoCalls) {
  // The policy runs on a peer-check thread, the handler on a worker and the assertions on the test
  // thread, so all three take this lock.
  std::mutex mutex;
  std::optional<PeerIdentity> seenByPolicy;
  std::optional<PeerIdentity> seenByCall;
  Listener listener(kRuntimeAgentService, [&](const PeerIdentity& peer) {
    std::lock_guard lock(mutex);
    seenByPolicy = peer;
    return true;
  });
  listener.handle(kStatus, [&](IncomingCall& call) {
    {
      std::lock_guard lock(mutex);
      // Recorded before the reply goes out, so the value is in place by the time the client's call
      // returns.
      seenByCall = call.peer();
    }
    // A copy, because body() is read-only.
    auto answer = call.body();
    answer.push_back('!');
    call.reply(answer);
  });
  listener.start();
  EXPECT_EQ(listener.socketPath(), root_ / "tavrin" / (kDesktopName + ".sock"));

  Client client(kDesktopName);
  EXPECT_EQ(text(client.call(kStatus, bytes("ping"), {}, generous())), "ping!");

  std::lock_guard lock(mutex);
  ASSERT_TRUE(seenByPolicy && seenByCall);
  // Client and listener share this process, so the peer's credentials must equal our own.
  EXPECT_EQ(seenByPolicy->pid, ::getpid());
  EXPECT_EQ(seenByPolicy->uid, ::geteuid());
  EXPECT_EQ(seenByPolicy->gid, ::getegid());
  EXPECT_EQ(seenByPolicy->executable, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(seenByCall->pid, ::getpid());
}

TEST_F(ListenerTest, DirectoryDescriptorOpensTheProjectFolder) {
  const auto project = root_ / "project";
  std::filesystem::create_directory(project);
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // handler opens it.
  std::ofstream(project / "Corvelfile") << "name: demo\n";

  // Written on a worker, read on the test thread.
  std::atomic<bool> closeOnExec = false;
  Listener listener(kRuntimeAgentService, sameUserPolicy());
  listener.handle(kAuthorV1, [&](IncomingCall& call) {
    // Borrowed: the call keeps ownership and closes the descriptor when it dies, so it must not be
    // closed here.
    const int directory = call.descriptors().at(0).get();
    // Without this flag, a program the service executes while the call is open would inherit the
    // client's directory.
    closeOnExec = (::fcntl(directory, F_GETFD) & FD_CLOEXEC) != 0;
    // Opened relative to the descriptor; the handler never learns the folder's path from the
    // request.
    UniqueFd file(::openat(directory, "Corvelfile", O_RDONLY | O_CLOEXEC));
    // A failed read turns into a reply that cannot match the expected text, so the test fails with
    // a readable difference.
    call.reply(bytes(test::readToEnd(file.get()).value_or("unreadable")));
  });
  listener.start();

  Client client(kDesktopName);
  std::vector<UniqueFd> descriptors;
  descriptors.push_back(openProjectDirectory(project));
  EXPECT_EQ(text(client.call(kAuthorV1, bytes("{}"), std::move(descriptors), generous())),
            "name: demo\n");
  EXPECT_TRUE(closeOnExec);
}

TEST_F(ListenerTest, PipesCarryPayloadsWhileTheCallIsInFlight) {
  // Reads the input stream to its end, writes a summary to the output stream, answers "done".
  const auto summary = [](std::string_view data) {
    // Each step multiplies before adding, so bytes out of order change the sum as well as lost
    // ones; unsigned arithmetic wraps harmlessly. For "ab" it is 97 * 31 + 98 = 3105, and the
    // summary reads "2 3105".
    std::uint32_t sum = 0;
    for (unsigned char c : data) sum = sum * 31 + c;
    return std::to_string(data.size()) + " " + std::to_string(sum);
  };
  Listener listener(kRuntimeAgentService, sameUserPolicy());
  listener.handle(kStudioSQL, [&](IncomingCall& call) {
    // Returns only when every write end of the input pipe is closed, so the summary is written
    // after the client has sent the whole payload.
    const auto input = test::readToEnd(call.descriptors().at(0).get());
    const auto written = summary(input.value_or("input never ended"));
    EXPECT_EQ(::write(call.descriptors().at(1).get(), written.data(), written.size()),
              static_cast<ssize_t>(written.size()));
    call.reply(bytes("done"));
  });
  listener.start();

  std::vector<std::uint8_t> payload(512 * 1024);  // well above a pipe's buffer
  // The cast keeps the low eight bits: index 37 gives 259, stored as 3. As 7 is odd, the pattern
  // runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Pipe input = makePipe();
  Pipe output = makePipe();
  std::vector<UniqueFd> descriptors;
  // The order is the contract: the handler finds the streams by index, input first.
  descriptors.push_back(std::move(input.readEnd));
  descriptors.push_back(std::move(output.writeEnd));

  Client client(kDesktopName);
  // Sent without waiting for the reply. The payload does not fit in the pipe, so it can only be
  // written while the handler is reading, and a blocking call here would leave the handler waiting
  // for input that nobody writes.
  auto pending = client.send(kStudioSQL, bytes("{}"), std::move(descriptors));
  // The write end is given away rather than lent, because the handler's read ends only when no
  // write end stays open.
  EXPECT_EQ(writeToPipe(std::move(input.writeEnd), payload, generous()), PipeWriteOutcome::written);
  // The output ends only when every write end is closed: the client's copy went after sending,
  // the service's with its call.
  EXPECT_EQ(test::readToEnd(output.readEnd.get()), summary(text(payload)));
  EXPECT_EQ(text(pending.wait(generous())), "done");
}

TEST_F(ListenerTest, RefusedPeerGetsNoReplyAndTheClientSeesAnInvalidConnection) {
  Counter handled;
  // The plain bool becomes a PeerVerdict without a refusal text.
  Listener listener(kRuntimeAgentService, [](const PeerIdentity&) { return false; });
  listener.handle(kStatus, [&](IncomingCall& call) {
    handled.add();
    call.reply({});
  });
  listener.start();

  Client client(kDesktopName);
  const auto failure = failureOf([&] { client.call(kStatus, bytes("{}"), {}, generous()); });
  EXPECT_TRUE(isIpcError(failure, IpcErrorCode::connectionInvalid)) << failure.message();

  // Not one byte comes back, not even the hello.
  auto raw = test::connectRaw(listener.socketPath());
  EXPECT_EQ(test::readToEnd(raw.get()), "");
  // Checked after both connections have ended, so it covers the client's call and the raw
  // connection.
  EXPECT_EQ(handled.value(), 0);
}

TEST_F(ListenerTest, CallsItCannotServeGetTheTransportErrorAndRunNoHandler) {
  Counter handled;
  const Handler answer = [&](IncomingCall& call) {
    handled.add();
    call.reply(bytes("ok"));
  };
  // The CLI service is served here, so an operation that only the desktop service offers counts as
  // unknown.
  Listener listener(kRuntimeAgentCLIService, countingPolicy());
  listener.handle(kStatus, answer);
  listener.handle(kDeployV1, answer);
  listener.start();

  // The cases follow the order in which a call can fail: a selector the service does not offer is
  // unknownSelector, an offered one without a handler is selectorNotHandled, and a handled one
  // with the wrong number of descriptors is descriptorCountMismatch. kDeployV1 takes three and
  // gets two; kStatus takes none and gets one.
  const struct {
    std::string_view selector;
    int descriptors;
    IpcErrorCode code;
    std::string_view why;
  } cases[] = {
      {"noSuchOperation:withReply:", 0, IpcErrorCode::unknownSelector, "offered by no service"},
      {"setRuntimeServerMode:withReply:", 0, IpcErrorCode::unknownSelector, "desktop only"},
      {"runtimeCLIAccessToken:withReply:", 0, IpcErrorCode::selectorNotHandled, "no handler"},
      {kStatus, 1, IpcErrorCode::descriptorCountMismatch, "a descriptor it does not take"},
      {kDeployV1, 2, IpcErrorCode::descriptorCountMismatch, "one descriptor short"},
  };
  Client client(kCLIName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<UniqueFd> descriptors;
    // Only the number of descriptors matters. The read end is moved out of the temporary Pipe,
    // whose write end closes at once.
    for (int i = 0; i < c.descriptors; ++i) descriptors.push_back(makePipe().readEnd);
    const auto failure = failureOf(
        [&] { client.call(c.selector, bytes("{}"), std::move(descriptors), generous()); });
    EXPECT_TRUE(isIpcError(failure, c.code))
        << failure.domain() << " " << failure.code() << " " << failure.message();
  }
  // Must come before the next call, which is served and raises the count.
  EXPECT_EQ(handled.value(), 0);
  // Every refusal left the one connection in place.
  EXPECT_EQ(text(client.call(kStatus, bytes("{}"), {}, generous())), "ok");
  EXPECT_EQ(connections_.value(), 1);
}

TEST_F(ListenerTest, ManyConcurrentCallsGetTheirOwnRepliesInAnyOrder) {
  // Equal to the default maxCallsInFlight. With one more, the listener would stop reading before
  // the last call arrived, and since nothing is answered until all are held, waitFor would not be
  // satisfied.
  constexpr int kCalls = 64;
  HeldCalls held;
  Listener listener(kRuntimeAgentService, countingPolicy());
  listener.handle(kStatus, held.handler());
  listener.start();

  Client client(kDesktopName);
  // Sized up front: each thread writes only its own element, so no lock is needed and nothing may
  // resize the vector while they run.
  std::vector<std::string> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      try {
        answers[i] = text(client.call(kStatus, bytes(std::to_string(i)), {}, generous()));
      } catch (const DomainError& error) {
        // Kept as the answer, so a failed call shows its message in the comparison below, and no
        // exception leaves the thread.
        answers[i] = error.message();
      }
    });
  }
  // Not an ASSERT: returning here would destroy threads that are still joinable, which terminates
  // the process.
  EXPECT_TRUE(held.waitFor(kCalls));
  // Answer in the reverse order of arrival, so that no reply comes in the order of its call.
  auto calls = held.take();
  std::reverse(calls.begin(), calls.end());
  for (auto& call : calls) {
    auto answer = call.body();
    answer.push_back('!');
    call.reply(answer);
  }
  // The answers may be read only after every thread is joined.
  for (auto& caller : callers) caller.join();

  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], std::to_string(i) + "!");
  EXPECT_EQ(connections_.value(), 1);  // the first calls raced for the connection and shared it
}

// One receive brings all three calls; the limit of one call in flight holds the other two in
// the reader, and each answer lets the next one go without the socket saying anything more.
TEST_F(ListenerTest, CallsReadAheadAreServedOnceTheConnectionMayReadAgain) {
  HeldCalls held;
  // With a limit of one, the call being held is enough to stop the listener from reading this
  // connection.
  Listener listener(kRuntimeAgentService, countingPolicy(), {.maxCallsInFlight = 1});
  listener.handle(kStatus, held.handler());
  listener.start();
  auto raw = test::connectRaw(listener.socketPath());
  ASSERT_TRUE(receiveFrame(raw.get()));  // hello

  // Three complete frames laid end to end, each a header, the selector and a one-byte body.
  std::string wire;
  for (std::uint64_t callId = 1; callId <= 3; ++callId) {
    const auto header =
        encodeFrameHeader({.type = FrameType::call,
                           .callId = callId,
                           .selectorLength = static_cast<std::uint32_t>(kStatus.size()),
                           .bodyLength = 1});
    wire.append(header.begin(), header.end());
    wire.append(kStatus);
    // The body is the call's number as a digit, so call 2 carries "2" and can be recognised when
    // it reaches the handler.
    wire += static_cast<char>('0' + callId);
  }
  // A single send, so that all three frames can be waiting in the socket together.
  ASSERT_EQ(::send(raw.get(), wire.data(), wire.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(wire.size()));
  for (int answered = 1; answered <= 3; ++answered) {
    SCOPED_TRACE(answered);
    ASSERT_TRUE(held.waitFor(answered));
    auto calls = held.take();
    // Exactly one: a second call here would mean that the limit was not kept.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text(calls[0].body()), std::to_string(answered));
    // This answer brings the number in flight back to zero, and that is what lets the next call
    // reach the handler in the following round.
    calls[0].reply(bytes("ok"));
    const auto reply = receiveFrame(raw.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.callId, static_cast<std::uint64_t>(answered));
  }
}

// A small call whose check says it answers at once needs no worker: it is answered while the
// only one is busy. A large one, or when the check says otherwise or fails, waits for a worker.
TEST_F(ListenerTest, ACallThatAnswersAtOnceNeedsNoWorker) {
  Gate release;
  Counter busy;
  // Atomic, because the check runs on the loop thread while the test changes it.
  std::atomic<int> check{0};  // 0: at once, 1: not, 2: the check throws
  // One worker, so a single blocked handler leaves none free and whatever is answered meanwhile
  // must have run on the loop thread.
  Listener listener(kRuntimeAgentService, countingPolicy(), {.maxWorkers = 1});
  listener.handle(kFoundation, [&](IncomingCall& call) {
    busy.add();
    release.waitOpen();
    call.reply(bytes("done"));
  });
  listener.handle(
      kStatus, [](IncomingCall& call) { call.reply(call.body()); },
      [&] {
        if (check.load() == 2) throw std::runtime_error("cannot tell");
        return check.load() == 0;
      });
  listener.start();

  Client client(kDesktopName);
  auto occupying = client.send(kFoundation, {});
  // Until the handler is known to be running, the worker might still be free and the calls below
  // would prove nothing.
  ASSERT_TRUE(busy.waitFor(1));
  // 4 KiB of body is still small.
  const std::string atTheLimit(4096, 'n');
  EXPECT_EQ(text(client.call(kStatus, bytes(atTheLimit), {}, generous())), atTheLimit);

  // A large call is work for a worker whatever the check says.
  const std::string large(4097, 'x');
  std::vector<PendingCall> waiting;
  // For each kind, one call is left waiting to be collected later and a second one probes with a
  // short deadline. The probe has to time out, because the only worker is still blocked; had it
  // run on the loop thread, it would have been answered well before 100 ms.
  for (const int kind : {0, 1, 2}) {
    check = kind;
    // At kind 0 the check says "at once", so only the size, 4097 against a limit of 4096, sends
    // the call to a worker. The small bodies of kinds 1 and 2 leave the decision to the check.
    const std::string body = kind == 0 ? large : "later " + std::to_string(kind);
    waiting.push_back(client.send(kStatus, bytes(body)));
    const auto failure = failureOf([&] {
      client.call(kStatus, bytes(kind == 0 ? large : "probe"), {},
                  std::chrono::steady_clock::now() + 100ms);
    });
    EXPECT_TRUE(isIpcError(failure, IpcErrorCode::timedOut)) << failure.message();
  }
  // Only now may the worker go on; opened any earlier, the probes could have been answered.
  release.open();
  // Calls that had to wait are delayed, not lost: each one still gets its own body back, including
  // the one whose check threw.
  EXPECT_EQ(text(occupying.wait(generous())), "done");
  EXPECT_EQ(text(waiting[0].wait(generous())), large);
  EXPECT_EQ(text(waiting[1].wait(generous())), "later 1");
  EXPECT_EQ(text(waiting[2].wait(generous())), "later 2");
}

TEST_F(ListenerTest, AHandlerFailureOrSilenceStillAnswersTheCall) {
  // One value of each kind that must survive the trip unchanged. The two integer extremes show
  // that numbers keep all 64 bits: passed through a double, 9223372036854775807 would come back as
  // 9223372036854775808.
  const UserInfo everyKind = {
      {std::string(kLocalizedDescriptionKey), "The deployment failed."},
      {std::string(kLocalizedFailureReasonKey), "The build stopped."},
      {std::string(kLocalizedRecoverySuggestionKey), "Retry the operation."},
      {"runtime_error_code", std::int64_t{1804}},
      {"smallest", std::numeric_limits<std::int64_t>::min()},
      {"largest", std::numeric_limits<std::int64_t>::max()},
      {"retryable", false},
      {"confirmed", true},
      {"empty", ""},
      {"unicode", "na\xc3\xafve \xe2\x98\x83"},
  };
  Listener listener(kRuntimeAgentService, sameUserPolicy());
  listener.handle(kStatus, [&](IncomingCall&) {
    throw DomainError("com.fennbrook.corvel.runtime-agent", 1804, everyKind);
  });
  listener.handle(kFoundation, [](IncomingCall&) { throw std::runtime_error("disk on fire"); });
  // Neither answers nor keeps the call, so the call answers noReply itself when it is dropped.
  listener.handle(kPrepare, [](IncomingCall&) {});
  listener.start();

  Client client(kDesktopName);
  const auto domainFailure = failureOf([&] { client.call(kStatus, {}, {}, generous()); });
  EXPECT_EQ(domainFailure.domain(), "com.fennbrook.corvel.runtime-agent");
  EXPECT_EQ(domainFailure.code(), 1804);
  EXPECT_EQ(domainFailure.userInfo(), everyKind);
  // The message comes from the localized description in the user info.
  EXPECT_EQ(domainFailure.message(), "The deployment failed.");

  const auto plainFailure = failureOf([&] { client.call(kFoundation, {}, {}, generous()); });
  EXPECT_TRUE(isIpcError(plainFailure, IpcErrorCode::handlerFailed)) << plainFailure.message();
  // The text of a plain exception is passed on as the failure reason, under the handlerFailed
  // code.
  EXPECT_EQ(plainFailure.failureReason(), "disk on fire");

  const auto silence = failureOf([&] { client.call(kPrepare, {}, {}, generous()); });
  EXPECT_TRUE(isIpcError(silence, IpcErrorCode::noReply)) << silence.message();
}

TEST_F(ListenerTest, ASecondAnswerIsNeverSent) {
  // A process of its own, because with assertions on, the second answer aborts the service.
  ChildProcess child("answer-twice", {});
  // Waits for the child's report before connecting.
  ASSERT_EQ(child.readReport(1), "R");
  // By hand, so that a stray second reply would be seen rather than dropped by a client.
  auto raw = test::connectRaw(socketPathFor(kDesktopName));
  const auto hello = receiveFrame(raw.get());
  ASSERT_TRUE(hello && hello->header.type == FrameType::hello);
  // The reply must carry this id back, which is how the two answers are told apart below.
  ASSERT_EQ(sendFrame(raw.get(), FrameType::call, 7, kStatus, bytes("first")).error, 0);
  const auto first = receiveFrame(raw.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.callId, 7u);
  EXPECT_EQ(text(first->body), "first");
#ifdef NDEBUG
  // Dropped and logged: the next frame on the connection answers the next call.
  ASSERT_EQ(sendFrame(raw.get(), FrameType::call, 8, kStatus, bytes("second")).error, 0);
  const auto next = receiveFrame(raw.get());
  ASSERT_TRUE(next);
  // A stray second answer to the first call would arrive here with id 7.
  EXPECT_EQ(next->header.callId, 8u);
  EXPECT_EQ(text(next->body), "second");
#else
  // A programming error: the service stops on the assertion before anything more is sent.
  EXPECT_FALSE(receiveFrame(raw.get()));
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
#endif
}

TEST_F(ListenerTest, BodyAtTheLimitPassesAndOneByteMoreEndsTheConnection) {
  // Holds one call open on the same connection, to show what happens to it when another call
  // breaks that connection.
  HeldCalls held;
  Listener listener(kRuntimeAgentService, countingPolicy());
  listener.handle(kFoundation, held.handler());
  listener.handle(
      kStatus, [](IncomingCall& call) { call.reply(bytes(std::to_string(call.body().size()))); });
  listener.start();

  Client client(kDesktopName);
  auto inFlight = client.send(kFoundation, {});
  // The held call has to be with the service before the oversized one is sent, so that it is in
  // flight when the connection ends.
  ASSERT_TRUE(held.waitFor(1));

  std::vector<std::uint8_t> body(kMaxFrameBodyBytes, 'x');
  EXPECT_EQ(text(client.call(kStatus, body, {}, generous())), std::to_string(kMaxFrameBodyBytes));
  body.push_back('x');
  const auto tooLarge = failureOf([&] { client.call(kStatus, body, {}, generous()); });
  EXPECT_TRUE(isIpcError(tooLarge, IpcErrorCode::connectionInterrupted)) << tooLarge.message();
  // The innocent call fails too: calls of one client share a connection and end with it.
  const auto other = failureOf([&] { inFlight.wait(generous()); });
  EXPECT_TRUE(isIpcError(other, IpcErrorCode::connectionInterrupted)) << other.message();

  // The cache let go of the broken connection: the next call makes a new one.
  EXPECT_EQ(text(client.call(kStatus, bytes("x"), {}, generous())), "1");
  // One connection for everything up to the oversized body, one for the call after it.
  EXPECT_EQ(connections_.value(), 2);
}

TEST_F(ListenerTest, AReplyAfterTheClientLeftIsDroppedAndTheWorkRunsToItsEnd) {
  Gate release;
  Counter started;
  Counter finished;
  Listener listener(kRuntimeAgentService, countingPolicy());
  listener.handle(kStatus, [&](IncomingCall& call) {
    started.add();
    release.waitOpen();
    call.reply(bytes("late"));
    finished.add();
  });
  listener.start();

  Client client(kDesktopName);
  auto pending = client.send(kStatus, {});
  // The handler must already be running when the client leaves, since the test is about work under
  // way.
  ASSERT_TRUE(started.waitFor(1));
  // Closed from the client's own side, so the pending call fails as connectionInvalid; when the
  // service ends the connection, the code is connectionInterrupted.
  client.invalidateConnection();
  const auto failure = failureOf([&] { pending.wait(generous()); });
  EXPECT_TRUE(isIpcError(failure, IpcErrorCode::connectionInvalid)) << failure.message();

  release.open();
  // Raised after the reply, so it also shows that replying to a closed connection returns
  // normally.
  EXPECT_TRUE(finished.waitFor(1));
  // The gate stays open, so this second run of the handler does not wait.
  EXPECT_EQ(text(client.call(kStatus, {}, {}, generous())), "late");
  EXPECT_EQ(connections_.value(), 2);
}

TEST_F(ListenerTest, ATimedOutCallLeavesTheConnectionUsable) {
  HeldCalls held;
  Listener listener(kRuntimeAgentService, countingPolicy());
  listener.handle(kStatus, held.handler());
  listener.handle(kFoundation, [](IncomingCall& call) { call.reply(call.body()); });
  listener.start();

  Client client(kDesktopName);
  // The handler never answers within the 50 ms, because it only stores the call.
  const auto failure = failureOf(
      [&] { client.call(kStatus, bytes("slow"), {}, std::chrono::steady_clock::now() + 50ms); });
  EXPECT_TRUE(isIpcError(failure, IpcErrorCode::timedOut)) << failure.message();

  // The late reply reaches the client before the next one and is dropped there.
  ASSERT_TRUE(held.waitFor(1));
  for (auto& call : held.take()) call.reply(bytes("late"));
  // Had the late reply been matched by order instead of by call, this would return "late".
  EXPECT_EQ(text(client.call(kFoundation, bytes("fresh"), {}, generous())), "fresh");
  // Giving up on a call costs the client that call only; the connection is not replaced.
  EXPECT_EQ(connections_.value(), 1);
}

TEST_F(ListenerTest, StopInterruptsPendingCallsAndRemovesTheSocket) {
  HeldCalls held;
  Listener listener(kRuntimeAgentService, sameUserPolicy());
  listener.handle(kStatus, held.handler());
  listener.start();

  Client client(kDesktopName);
  auto pending = client.send(kStatus, {});
  ASSERT_TRUE(held.waitFor(1));
  // Does not hang on the unanswered call: stop() waits for running handlers, and this one returned
  // once it had stored the call.
  listener.stop();

  const auto interrupted = failureOf([&] { pending.wait(generous()); });
  EXPECT_TRUE(isIpcError(interrupted, IpcErrorCode::connectionInterrupted))
      << interrupted.message();
  EXPECT_FALSE(std::filesystem::exists(listener.socketPath()));
  const auto unreachable = failureOf([&] { client.call(kStatus, {}, {}, generous()); });
  EXPECT_TRUE(isIpcError(unreachable, IpcErrorCode::connectionInvalid));
  // The reason shows that the socket file is gone. Had it been left behind, connecting would have
  // been refused instead.
  EXPECT_EQ(unreachable.failureReason(),
            "connect " + listener.socketPath().string() + ": No such file or directory");
}

TEST_F(ListenerTest, AServiceThatDiesMidCallInterruptsEveryPendingCall) {
  ChildProcess child("hold-calls", {});
  ASSERT_EQ(child.readReport(1), "R");

  Client client(kDesktopName);
  std::vector<PendingCall> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(client.send(kStatus, bytes("{}")));
  // One letter for each call that reached a handler, so all three are held by the service when it
  // is killed.
  ASSERT_EQ(child.readReport(3), "CCC");
  child.kill(SIGKILL);
  // Once the process has been reaped, its sockets are closed and nothing answers on the name.
  child.wait();
  for (auto& call : pending) {
    const auto failure = failureOf([&] { call.wait(generous()); });
    EXPECT_TRUE(isIpcError(failure, IpcErrorCode::connectionInterrupted)) << failure.message();
  }

  // The dead service left its socket file behind: nobody answers on it, a new listener takes
  // its place, and the same client reaches it on a new connection.
  const auto refused = failureOf([&] { client.call(kStatus, {}, {}, generous()); });
  EXPECT_TRUE(isIpcError(refused, IpcErrorCode::connectionInvalid)) << refused.message();
  Listener successor(kRuntimeAgentService, sameUserPolicy());
  successor.handle(kStatus, [](IncomingCall& call) { call.reply(bytes("back")); });
  successor.start();
  EXPECT_EQ(text(client.call(kStatus, {}, {}, generous())), "back");
}

TEST_F(ListenerTest, NeverTakesOverALiveSocket) {
  {
    SCOPED_TRACE("another listener of this service");
    Listener first(kRuntimeAgentService, sameUserPolicy());
    // The reply names its listener, so the call below can tell which of the two is serving.
    first.handle(kStatus, [](IncomingCall& call) { call.reply(bytes("first")); });
    first.start();
    Listener second(kRuntimeAgentService, sameUserPolicy());
    // Caught by hand rather than with EXPECT_THROW, to compare the message as well.
    try {
      second.start();
      ADD_FAILURE() << "the second listener started";
    } catch (const CorvelError& error) {
      EXPECT_EQ(error.message(), "Another process already serves " + kDesktopName + ".");
    }
    Client client(kDesktopName);
    // The failed start must leave the first listener's socket file in place, or this new client
    // could not connect.
    EXPECT_EQ(text(client.call(kStatus, {}, {}, generous())), "first");
  }
  {
    SCOPED_TRACE("a socket that some other program listens on");
    // The directory has to exist before bind can create a socket file in it.
    ensureSocketDirectory(socketDirectory());
    const auto path = socketPathFor(kDesktopName);
    UniqueFd foreign(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; as the structure starts zeroed, the path
    // stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(foreign.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here the kernel completes connections even though nobody accepts them, which is all it
    // takes for the socket to count as alive.
    ASSERT_EQ(::listen(foreign.get(), 1), 0);

    Listener listener(kRuntimeAgentService, sameUserPolicy());
    // No Listener made this socket, so start() can only find out that it is in use by trying it.
    EXPECT_THROW(listener.start(), CorvelError);
    auto stillThere = test::connectRaw(path);  // connects: the foreign socket was left alone
  }
}

TEST_F(ListenerTest, AProtocolViolationClosesOnlyItsOwnConnection) {
  Listener listener(kRuntimeAgentService, sameUserPolicy());
  listener.handle(kStatus, [](IncomingCall& call) { call.reply(bytes("ok")); });
  listener.start();
  Client bystander(kDesktopName);
  // Connects the bystander before the violation happens.
  EXPECT_EQ(text(bystander.call(kStatus, {}, {}, generous())), "ok");

  auto raw = test::connectRaw(listener.socketPath());
  ASSERT_TRUE(receiveFrame(raw.get()));  // hello
  Pipe smuggled = makePipe();
  // Only the number is borrowed; the pipe still owns and closes the descriptor.
  const int descriptor = smuggled.readEnd.get();
  // The header announces no descriptors while one travels with it. The type, call id and selector
  // length are those of a normal call, which leaves that mismatch as the reason to close.
  test::sendHeaderWithDescriptors(raw.get(),
                                  {.type = FrameType::call,
                                   .callId = 1,
                                   .selectorLength = static_cast<std::uint32_t>(kStatus.size()),
                                   .descriptorCount = 0},
                                  {&descriptor, 1});
  EXPECT_EQ(test::readToEnd(raw.get()), "");  // closed without an answer

  EXPECT_EQ(text(bystander.call(kStatus, {}, {}, generous())), "ok");
}

}  // namespace
}  // namespace corvel::ipc
