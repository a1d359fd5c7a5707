/*
 * Thin wrappers over POSIX calls that leave policy to the caller: opening and stat report a
 * failure through errno or an error value, while readBounded throws. A caller opens a directory
 * first and passes its descriptor to the calls that work by name. None of them closes a
 * descriptor; that stays with the caller.
 */
#include "cli/controlcore/folder_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/foundation/system_error.h"

namespace tavrin::folder_files {

int openDirectory(const std::filesystem::path& path, bool followFinalLink) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!followFinalLink) flags |= O_NOFOLLOW;
  return ::open(path.c_str(), flags);
}

int openDirectoryAt(int parent, std::string_view name) {
  // A string_view need not end in a null byte, which openat needs.
  const std::string copy(name);
  return ::openat(parent, copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int openFileAt(int parent, std::string_view name) {
  const std::string copy(name);
  // O_NONBLOCK lets the open of a FIFO return without a writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one. The file type is left for the caller to check.
  return ::openat(parent, copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::optional<struct stat> statAt(int parent, std::string_view name, bool followLink, int& error) {
  const std::string copy(name);
  struct stat status {};
  if (::fstatat(parent, copy.c_str(), &status, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return status;
}

BoundedRead readBounded(int fd, std::size_t limit, std::string_view subject) {
  BoundedRead result;
  char buffer[16384];
  // The loop goes on at exactly `limit` bytes, since only one more read tells the end from an
  // excess. With a limit of 10, a file of 10 bytes meets the end there; one of 11 leaves the loop
  // and is cut to 10.
  while (result.bytes.size() <= limit) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw corvel::SystemError::fromErrno("read", subject);
    }
    if (count == 0) return result;
    result.bytes.append(buffer, static_cast<std::size_t>(count));
  }
  result.exceeded = true;
  result.bytes.resize(limit);
  return result;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

}  // namespace tavrin::folder_files
