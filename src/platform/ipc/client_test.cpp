#include "platform/ipc/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
    const auto root = root_ / std::to_string(&c - cases);
    std::filesystem::create_directory(root);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);

    Counter connections;
    Listener listener(kRuntimeAgentService, [&](const PeerIdentity&) {
      connections.add();
      return true;
    });
    listener.handle(kStatus, [](IncomingCall& call) { call.reply(bytes("ok")); });
    listener.start();
    c.spoil(root / "tavrin", root);

    Client client(kDesktopName);
    const auto failure = failureOf([&] { client.call(kStatus, bytes("{}"), {}, generous()); });
    EXPECT_TRUE(isIpcError(failure, IpcErrorCode::connectionInvalid)) << failure.message();
    EXPECT_EQ(connections.value(), 0);
  }
}

TEST_F(ClientTest, RefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  ensureSocketDirectory(socketDirectory());
  const auto path = socketPathFor(kDesktopName);
  ChildProcess server("foreign-server", {path.string()});
  ASSERT_EQ(server.readReport(1), "R");

  Client client(kDesktopName);
  const auto failure = failureOf([&] { client.call(kStatus, bytes("{}"), {}, generous()); });
  EXPECT_TRUE(isIpcError(failure, IpcErrorCode::connectionInvalid)) << failure.message();
  EXPECT_NE(failure.failureReason().value_or("").find("runs as uid 65534"), std::string::npos)
      << failure.failureReason().value_or("");
  // The server saw the connection come and go without a single byte.
  EXPECT_EQ(server.readReportToEnd(), "0");
}

}  // namespace
}  // namespace corvel::ipc
