/*
 * Checks where the socket directory is placed, how it is made and which directories are refused.
 * The tests steer the code through XDG_RUNTIME_DIR and build their directories below the fixture's
 * root_. The refusal test goes through both checkSocketDirectory and a Listener's start, so the
 * rule is also tested where a service begins to listen.
 */
#include "platform/ipc/socket_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/ipc/ipc_test_support.h"
#include "platform/ipc/listener.h"

namespace corvel::ipc {
namespace {

using SocketDirectoryTest = test::IpcTest;

TEST_F(SocketDirectoryTest, FollowsXdgRuntimeDirElseAPerUserDirectoryInTmp) {
  const std::filesystem::path fallback = "/tmp/tavrin-" + std::to_string(::geteuid());
  const struct {
    const char* value;  // null: unset
    std::filesystem::path expected;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/tavrin"},
      {nullptr, fallback},
      {"", fallback},
      {"relative/dir", fallback},
  };
  // The cases run in one process and share its environment, so each one sets or unsets the
  // variable itself instead of relying on the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("XDG_RUNTIME_DIR", c.value, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(socketDirectory(), c.expected);
  }
}

TEST_F(SocketDirectoryTest, MakesAPrivateDirectoryAndKeepsIt) {
  const auto directory = root_ / "tavrin";
  const mode_t previous = ::umask(0);  // the mode must not depend on the umask
  ensureSocketDirectory(directory);
  ::umask(previous);
  struct stat status {};
  ASSERT_EQ(::lstat(directory.c_str(), &status), 0);
  // The mask 07777 takes in the special bits, which checkSocketDirectory ignores, so this is
  // stricter than the check in the code.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  // The second call takes the EEXIST path and must accept the directory the first one made.
  EXPECT_NO_THROW(ensureSocketDirectory(directory));
}

TEST_F(SocketDirectoryTest, TheServiceRefusesADirectoryThatIsNotPrivate) {
  const struct {
    std::string_view why;
    void (*make)(const std::filesystem::path& directory, const std::filesystem::path& root);
    bool needsRoot;
  } cases[] = {
      {"open to group and others",
       [](const auto& directory, const auto&) {
         // create_directory applies the umask, so the chmod that follows is what fixes the mode
         // for the case.
         std::filesystem::create_directory(directory);
         ::chmod(directory.c_str(), 0755);
       },
       false},
      {"open to the group",
       [](const auto& directory, const auto&) {
         std::filesystem::create_directory(directory);
         ::chmod(directory.c_str(), 0710);
       },
       false},
      {"a symbolic link to a private directory",
       [](const auto& directory, const auto& root) {
         std::filesystem::create_directory(root / "elsewhere");
         ::chmod((root / "elsewhere").c_str(), 0700);
         // The target passes the mode and owner rules, so only the link itself can cause the
         // refusal.
         std::filesystem::create_directory_symlink(root / "elsewhere", directory);
       },
       false},
      {"a regular file", [](const auto& directory, const auto&) { std::ofstream(directory) << ""; },
       false},
      {"owned by another user",
       [](const auto& directory, const auto&) {
         std::filesystem::create_directory(directory);
         ::chmod(directory.c_str(), 0700);
         // The mode is already 0700 here, which leaves the owner as the only reason to refuse.
         ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.needsRoot && ::geteuid() != 0) continue;  // chown needs root; the rest still run
    // The distance from the start of the array is the case's index, 0 for the first. It works
    // because c is a reference into cases; a copy would have an unrelated address.
    const auto root = root_ / std::to_string(&c - cases);
    std::filesystem::create_directory(root);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    // The object goes exactly where socketDirectory() will point, because XDG_RUNTIME_DIR was just
    // set to root.
    c.make(root / "tavrin", root);

    EXPECT_THROW(checkSocketDirectory(root / "tavrin"), CorvelError);
    Listener listener(kRuntimeAgentService, sameUserPolicy());
    EXPECT_THROW(listener.start(), CorvelError);
  }
}

}  // namespace
}  // namespace corvel::ipc
