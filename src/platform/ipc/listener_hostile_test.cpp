// The listener against peers that attack it or misbehave: processes that share or change under
// the connection they were checked on, clients that never read, stall mid-frame or open more
// connections than it serves, a process that cannot make threads, a successor in the same
// directory, and peer text meant to forge log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/client.h"
#include "platform/ipc/descriptors.h"
#include "platform/ipc/ipc_error.h"
#include "platform/ipc/ipc_test_support.h"
#include "platform/ipc/listener.h"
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
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kStatus = "runtimeStatus:withReply:";
const std::string kDesktopName(RuntimeAgentMachService::name);
const std::string kCLIName(RuntimeAgentCLIMachService::name);

const Handler kEcho = [](IncomingCall& call) { call.reply(call.body()); };

using ListenerHostileTest = test::IpcTest;

// Connected, let in, and the first bytes of a frame sent: a peer that stalls mid-frame.
UniqueFd stalledConnection(const std::filesystem::path& path) {
  auto raw = test::connectRaw(path);
  const auto hello = receiveFrame(raw.get());
  EXPECT_TRUE(hello && hello->header.type == FrameType::hello);
  const auto header = encodeFrameHeader({.type = FrameType::call, .callId = 1});
  EXPECT_EQ(::send(raw.get(), header.data(), 10, MSG_NOSIGNAL), 10);
  return raw;
}

TEST_F(ListenerHostileTest, AConnectionThatAnotherProcessSharesIsRefused) {
  // As when an unsigned program connects, forks, and execs a signed client: the check sees
  // signed code while the forked child holds the connection too.
  Counter policyRan;
  Gate proceed;
  Listener listener(kRuntimeAgentService, [&](const PeerIdentity&) {
    policyRan.add();
    return proceed.waitOpen();
  });
  listener.handle(kStatus, kEcho);
  listener.start();

  auto raw = test::connectRaw(listener.socketPath());
  ASSERT_TRUE(policyRan.waitFor(1));
  Pipe hold = makePipe();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold.writeEnd.get());
    char byte;
    static_cast<void>(::read(hold.readEnd.get(), &byte, 1));
    ::_exit(0);
  }
  hold.readEnd.reset();
  proceed.open();
  EXPECT_EQ(test::readToEnd(raw.get()), "");  // not even the hello
  hold.writeEnd.reset();
  ::waitpid(child, nullptr, 0);

  // Held by the checked process alone, a connection is let in.
  Client client(kDesktopName);
  EXPECT_EQ(text(client.call(kStatus, bytes("alone"), {}, generous())), "alone");
}

TEST_F(ListenerHostileTest, APeerThatExecutesOtherCodeWhileCheckedIsCutOffAfterTheHello) {
  // Same bytes, another file: other code in the same process, with the same pid and start time.
  const auto copy = root_ / "probe";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  Counter policyRan;
  Gate proceed;
  Listener listener(kRuntimeAgentService, [&](const PeerIdentity&) {
    policyRan.add();
    return proceed.waitOpen();
  });
  listener.handle(kStatus, kEcho);
  listener.start();

  ChildProcess child("connect-then-exec", {listener.socketPath().string(), copy.string()});
  ASSERT_EQ(child.readReport(1), "C");
  ASSERT_TRUE(policyRan.waitFor(1));  // the listener has read who the peer is
  child.send("x");
  ASSERT_EQ(child.readReport(1), "E");  // the copy runs in that process now
  proceed.open();
  // The hello went out, then the re-check found another executable: no call is read.
  EXPECT_EQ(child.readReportToEnd(), "HX");
}

// Replies are held for a client that never reads them only up to the connection's limit, whether
// workers answer its calls or the loop thread does.
TEST_F(ListenerHostileTest, AClientThatReadsNoRepliesIsNoLongerRead) {
  constexpr std::size_t kLimit = 4 << 20;
  struct Case {
    const char* name;
    bool atOnce;
    std::size_t bodyBytes;
  };
  for (const Case& row : {Case{"on workers", false, 1 << 20}, Case{"at once", true, 4096}}) {
    SCOPED_TRACE(row.name);
    Counter handled;
    Listener listener(kRuntimeAgentService, sameUserPolicy(), {.maxQueuedBytes = kLimit});
    listener.handle(
        kStatus,
        [&](IncomingCall& call) {
          handled.add();
          call.reply(call.body());
        },
        row.atOnce ? AnswersAtOnce([] { return true; }) : AnswersAtOnce());
    listener.start();

    auto raw = test::connectRaw(listener.socketPath());
    ASSERT_TRUE(receiveFrame(raw.get()));  // hello
    const timeval patience{.tv_sec = 1, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(raw.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience), 0);
    const std::vector<std::uint8_t> body(row.bodyBytes, 'x');
    const std::size_t calls = (64 << 20) / row.bodyBytes;
    std::size_t sent = 0;
    while (sent < calls &&
           sendFrame(raw.get(), FrameType::call, sent + 1, kStatus, body).error == 0) {
      ++sent;
    }
    // Once it held the limit in replies that no one reads, the listener read nothing more, and
    // the client could not send on for a second.
    EXPECT_LT(sent, calls);
    EXPECT_LE(static_cast<std::size_t>(handled.value()) * row.bodyBytes, 2 * kLimit);

    raw.reset();
    Client client(kDesktopName);
    EXPECT_EQ(text(client.call(kStatus, bytes("next"), {}, generous())), "next");
  }
}

TEST_F(ListenerHostileTest, ConnectionsOverTheCapAreRefusedAtOnceAndHalfFramesTimeOut) {
  Counter checked;
  Listener listener(kRuntimeAgentService,
                    [&](const PeerIdentity&) {
                      checked.add();
                      return true;
                    },
                    {.maxConnections = 4, .frameTimeout = 200ms});
  listener.handle(kStatus, kEcho);
  listener.start();

  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(stalledConnection(listener.socketPath()));
  // Closed before anything is read of it or spent on its peer.
  auto over = test::connectRaw(listener.socketPath());
  EXPECT_EQ(test::readToEnd(over.get()), "");
  EXPECT_EQ(checked.value(), 4);
  // Each half frame ends its connection at its deadline, and that makes room.
  for (auto& connection : stalled) EXPECT_EQ(test::readToEnd(connection.get()), "");
  Client client(kDesktopName);
  EXPECT_EQ(text(client.call(kStatus, bytes("room"), {}, generous())), "room");
}

TEST_F(ListenerHostileTest, ConnectionsCostNoThreadOfTheirOwn) {
  Listener listener(kRuntimeAgentService, sameUserPolicy(), {.maxConnections = 256});
  listener.handle(kStatus, kEcho);
  listener.start();
  const int threads = test::threadCount();
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 200; ++i) stalled.push_back(stalledConnection(listener.socketPath()));
  EXPECT_EQ(test::threadCount(), threads);
}

TEST_F(ListenerHostileTest, AServiceThatCannotStartThreadsGoesOnServing) {
  ChildProcess child("thread-starved", {});
  ASSERT_EQ(child.readReport(1), "R");
  // Connections and concurrent calls that would each have wanted a thread of their own.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<PendingCall> pending;
  for (int c = 0; c < 8; ++c) {
    clients.push_back(std::make_unique<Client>(kDesktopName));
    for (int i = 0; i < 4; ++i) {
      pending.push_back(clients.back()->send(kStatus, bytes(std::to_string(c * 4 + i))));
    }
  }
  int answered = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    try {
      answered += text(pending[i].wait(generous())) == std::to_string(i) ? 1 : 0;
    } catch (const DomainError& error) {
      ADD_FAILURE() << error.message() << " " << error.failureReason().value_or("");
    }
  }
  EXPECT_EQ(answered, 32);
  EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), 0) << "the service ended";
}

TEST_F(ListenerHostileTest, AListenerRemovesOnlyTheSocketFileItMade) {
  auto first = std::make_unique<Listener>(kRuntimeAgentService, sameUserPolicy());
  first->handle(kStatus, [](IncomingCall& call) { call.reply(bytes("first")); });
  first->start();
  // The runtime directory is cleaned under the running listener, and a second one starts.
  std::filesystem::remove(first->socketPath());
  std::filesystem::remove(socketDirectory() / (kDesktopName + ".lock"));
  Listener second(kRuntimeAgentService, sameUserPolicy());
  second.handle(kStatus, [](IncomingCall& call) { call.reply(bytes("second")); });
  second.start();

  first.reset();  // stops
  Client client(kDesktopName);
  EXPECT_EQ(text(client.call(kStatus, {}, {}, generous())), "second");
  Listener third(kRuntimeAgentService, sameUserPolicy());
  EXPECT_THROW(third.start(), CorvelError);
}

TEST_F(ListenerHostileTest, PeerTextInLogLinesIsEscapedAndRefusalsSayWhy) {
  using namespace std::string_literals;
  test::CapturedLog log("listener");
  {
    Listener refusing(kRuntimeAgentCLIService, [](const PeerIdentity&) {
      return PeerVerdict(false, "peer signature: not signed");
    });
    refusing.start();
    Listener listener(kRuntimeAgentService, sameUserPolicy());
    listener.start();

    auto raw = test::connectRaw(listener.socketPath());
    ASSERT_TRUE(receiveFrame(raw.get()));  // hello
    const std::string selector = "forged:\nerror [com.fennbrook.corvel.ipc/listener] x\0\xff:"s;
    ASSERT_EQ(sendFrame(raw.get(), FrameType::call, 1, selector, {}).error, 0);
    const auto refusal = receiveFrame(raw.get());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->header.type, FrameType::replyError);

    Client cli(kCLIName);
    const auto failure = failureOf([&] { cli.call(kStatus, {}, {}, generous()); });
    EXPECT_TRUE(isIpcError(failure, IpcErrorCode::connectionInvalid)) << failure.message();
  }
  const std::string logged = log.text();
  EXPECT_THAT(logged,
              HasSubstr("forged:\\nerror [com.fennbrook.corvel.ipc/listener] x\\x00\\xff:"));
  EXPECT_THAT(logged, Not(HasSubstr("\nerror [com.fennbrook.corvel.ipc/listener] x")));
  EXPECT_THAT(logged, HasSubstr(": peer signature: not signed\n"));
}

}  // namespace
}  // namespace corvel::ipc
