/*
 * Picks the directory that holds the service sockets, makes it when needed and refuses one that
 * other users could reach. ensureSocketDirectory creates and then checks, while
 * checkSocketDirectory alone only inspects. socketPathFor builds on socketDirectory and touches
 * nothing on disk, so a path it returns says nothing about whether the directory exists or is
 * private.
 */
#include "platform/ipc/socket_directory.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "shared/foundation/error.h"
#include "shared/foundation/system_error.h"

namespace corvel::ipc {
namespace {

CorvelError unsafeDirectory(const std::filesystem::path& directory, std::string reason) {
  return CorvelError(fmt::format("The socket directory {} is not private.", directory.string()),
                     std::move(reason),
                     "Remove it, or point XDG_RUNTIME_DIR at a directory that only you can use, "
                     "then start Tavrin again.");
}

}  // namespace

std::filesystem::path socketDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty value fails this test too, since its first character is the terminating null.
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "tavrin";
  return std::filesystem::path(fmt::format("/tmp/tavrin-{}", ::geteuid()));
}

void checkSocketDirectory(const std::filesystem::path& directory) {
  struct stat status {};
  // lstat rather than stat: stat would follow a symbolic link and describe its target, and the
  // link test below could never match.
  if (::lstat(directory.c_str(), &status) != 0) {
    throw SystemError::fromErrno("lstat", directory.string());
  }
  if (S_ISLNK(status.st_mode)) throw unsafeDirectory(directory, "It is a symbolic link.");
  if (!S_ISDIR(status.st_mode)) throw unsafeDirectory(directory, "It is not a directory.");
  if (status.st_uid != ::geteuid()) {
    throw unsafeDirectory(
        directory, fmt::format("It belongs to uid {}, not to uid {}.", status.st_uid, ::geteuid()));
  }
  // Special bits (a set-group-id inherited from the parent) give no one access.
  const auto permissions = status.st_mode & 0777;
  if (permissions != 0700) {
    throw unsafeDirectory(directory,
                          fmt::format("Its mode is {:04o}; it must be 0700.", permissions));
  }
}

void ensureSocketDirectory(const std::filesystem::path& directory) {
  // EEXIST says only that something has this name, perhaps a file or a link, so the check below
  // runs in both cases. It also catches a umask that took owner bits from a new directory.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw SystemError::fromErrno("mkdir", directory.string());
  }
  checkSocketDirectory(directory);
}

std::filesystem::path socketPathFor(std::string_view serviceName) {
  // Service names come from the operation table, never from a peer.
  assert(!serviceName.empty() && serviceName.find('/') == std::string_view::npos &&
         serviceName.front() != '.');
  auto path = socketDirectory() / (std::string(serviceName) + ".sock");
  // The size leaves out the terminating null. /run/user/1000/tavrin/agent.sock counts as 32 bytes.
  if (path.native().size() > kMaxSocketPathBytes) {
    throw CorvelError(fmt::format("The socket path {} is too long.", path.string()),
                      fmt::format("A socket path holds at most {} bytes.", kMaxSocketPathBytes),
                      "Point XDG_RUNTIME_DIR at a shorter directory.");
  }
  return path;
}

}  // namespace corvel::ipc
