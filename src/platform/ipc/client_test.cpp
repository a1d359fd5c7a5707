/*
 * Runs Client against live servers to check whom it refuses, how it replaces a connection that was
 * closed while idle, and how waiting callers pass the reading on. Most servers are listeners
 * inside the test process; the one of another user is a child process. Counters raised in peer
 * checks and handlers show what reached the server and let a test wait for it.
 */
#include "platform/ipc/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ipc_error.h"
#include "platform/ipc/ipc_test_support.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/socket_directory.h"

namespace corvel::ipc {
namespace {

using test::bytes;
using test::ChildProcess;
using test::Counter;
using test::failureOf;

constexpr std::string_view kStatus = "runtimeStatus:withReply:";
const std::string kDesktopName(RuntimeAgentMachService::name);

using ClientTest = test::IpcTest;

// The server is live and answers; the client must still refuse to talk to it once its socket
// directory stops being private, and send nothing.
TEST_F(ClientTest, RefusesAServiceWhoseDirectoryIsNotPrivate) {
  const struct {
    std::string_view why;
    void (*spoil)(const std::filesystem::path& directory, const std::filesystem::path& root);
    bool needsRoot;
  } cases[] = {
      {"opened to others",
       [](const auto& directory, const auto&) { ::chmod(directory.c_str(), 0755); }, false},
      {"replaced by a symbolic link",
       [](const auto& directory, const auto& root) {
         // The link still leads to the directory with the live socket, so a refusal comes from the
         // check of the directory and not from a failed connect.
         std::filesystem::rename(directory, root / "moved");
         std::filesystem::create_directory_symlink(root / "moved", directory);
       },
       false},
      {"given to another user",
       [](const auto& directory, const auto&) {
         ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.needsRoot && ::geteuid() != 0) continue;  // chown needs root; the rest still run
    // The distance from the start of the array is the case's index, so the cases use the roots
    // "0", "1" and "2" and a spoiled directory never reaches the next one.
    const auto root = root_ / std::to_string(&c - cases);
    std::filesystem::create_directory(root);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);

    Counter connections;
    // Counting in the peer check would reveal a connection even if no call was sent on it.
    Listener listener(kRuntimeAgentService, [&](const PeerIdentity&) {
      connections.add();
      return true;
    });
    listener.handle(kStatus, [](IncomingCall& call) { call.reply(bytes("ok")); });
    listener.start();
    // Only after start(): the listener must already be serving when its directory turns bad.
    c.spoil(root / "tavrin", root);

    Client client(kDesktopName);
    const auto failure = failureOf([&] { client.call(kStatus, bytes("{}"), {}, generous()); });
    EXPECT_TRUE(isIpcError(failure, IpcErrorCode::connectionInvalid)) << failure.message();
    // Connection::open checks the directory before it creates a socket, so not even a connect may
    // show up.
    EXPECT_EQ(connections.value(), 0);
  }
}

TEST_F(ClientTest, RefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  // Without a private directory the client would stop at the directory check and never compare the
  // uids.
  ensureSocketDirectory(socketDirectory());
  const auto path = socketPathFor(kDesktopName);
  ChildProcess server("foreign-server", {path.string()});
  ASSERT_EQ(server.readReport(1), "R");

  Client client(kDesktopName);
  const auto failure = failureOf([&] { client.call(kStatus, bytes("{}"), {}, generous()); });
  EXPECT_TRUE(isIpcError(failure, IpcErrorCode::connectionInvalid)) << failure.message();
  // A failed connect is connectionInvalid too; only the reason proves that the uid check refused
  // the server.
  EXPECT_NE(failure.failureReason().value_or("").find("runs as uid 65534"), std::string::npos)
      << failure.failureReason().value_or("");
  // The server saw the connection come and go without a single byte.
  EXPECT_EQ(server.readReportToEnd(), "0");
}

// The service closed an idle connection (it restarted): the next call goes on a new
// connection, its descriptor with it, instead of failing as interrupted.
TEST_F(ClientTest, TheNextCallAfterTheServiceClosedAnIdleConnectionReconnects) {
  constexpr std::string_view kAuthorV1 = "authorRuntimePlanV1:directory:withReply:";
  Counter connections;
  const auto counting = [&](const PeerIdentity&) {
    connections.add();
    return true;
  };
  const auto describeDirectory = [](IncomingCall& call) {
    struct stat status {};
    // Asking the received descriptor itself shows that it arrived open and still refers to a
    // folder.
    const bool isDirectory = ::fstat(call.descriptors().at(0).get(), &status) == 0 &&
                             S_ISDIR(status.st_mode);
    call.reply(bytes(isDirectory ? "a folder" : "no folder"));
  };
  const auto project = root_ / "project";
  std::filesystem::create_directory(project);
  // Opens a fresh descriptor for each call, because the client closes its copy once the call is
  // sent.
  const auto withFolder = [&] {
    std::vector<UniqueFd> descriptors;
    descriptors.push_back(openProjectDirectory(project));
    return descriptors;
  };

  // Declared outside the block so that its cached connection outlives the first listener.
  Client client(kDesktopName);
  {
    Listener first(kRuntimeAgentService, counting);
    first.handle(kAuthorV1, describeDirectory);
    first.start();
    // A reply is accepted only after the hello, so this call also leaves accepted_ set, which
    // Connection::send requires before it lets a call move to a new connection.
    EXPECT_EQ(test::text(client.call(kAuthorV1, bytes("{}"), withFolder(), generous())),
              "a folder");
  }
  Listener second(kRuntimeAgentService, counting);
  second.handle(kAuthorV1, describeDirectory);
  second.start();
  // Nobody reads between calls, so the client learns of the close only here. A send that fails
  // with EPIPE before any byte went out keeps the descriptors, and Client::send repeats it on a
  // second connection.
  EXPECT_EQ(test::text(client.call(kAuthorV1, bytes("{}"), withFolder(), generous())),
            "a folder");
  // One connection for each listener: the first call's and the replacement.
  EXPECT_EQ(connections.value(), 2);
}

// Callers take turns reading: when the one reading gives up at its deadline, one that still
// waits reads its own reply.
TEST_F(ClientTest, WhenTheCallerThatReadsTimesOutAnotherOneReadsOn) {
  using namespace std::chrono_literals;
  std::mutex mutex;
  std::vector<IncomingCall> held;
  Counter arrived;
  Listener listener(kRuntimeAgentService, sameUserPolicy());
  listener.handle(kStatus, [&](IncomingCall& call) {
    {
      std::lock_guard lock(mutex);
      // Moving the call out lets the handler return without replying, so both callers stay waiting
      // until the test answers.
      held.push_back(std::move(call));
    }
    // Raised after the push, so once two arrivals are counted both calls are in held.
    arrived.add();
  });
  listener.start();

  Client client(kDesktopName);
  std::optional<DomainError> early;
  std::thread impatient([&] {
    early = failureOf(
        [&] { client.call(kStatus, bytes("early"), {}, std::chrono::steady_clock::now() + 300ms); });
  });
  ASSERT_TRUE(arrived.waitFor(1));  // the first caller waits, reading
  std::string later;
  std::thread patient([&] {
    try {
      later = test::text(client.call(kStatus, bytes("later"), {}, generous()));
    } catch (const DomainError& error) {
      // Keeps the exception from leaving the thread, which would terminate the process, and makes
      // the last check print the message.
      later = error.message();
    }
  });
  ASSERT_TRUE(arrived.waitFor(2));
  // Joined before any reply is sent, so the first call can end only by its deadline, and early is
  // read after its writer has finished.
  impatient.join();
  ASSERT_TRUE(early);
  EXPECT_TRUE(isIpcError(*early, IpcErrorCode::timedOut)) << early->message();
  {
    std::lock_guard lock(mutex);
    // Each call gets its own body back. The reply "early" finds no pending call and is dropped,
    // and the reader must carry on to "later".
    for (auto& call : held) call.reply(call.body());
  }
  patient.join();
  EXPECT_EQ(later, "later");
}

}  // namespace
}  // namespace corvel::ipc
