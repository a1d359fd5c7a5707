// File access of the code-signing layer: every file of a bundle is reached from the bundle
// directory one component at a time, never through a symbolic link.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/foundation/encoding.h"

namespace corvel::codesign::internal {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class PathOutcome { opened, missing, unsafe, failed };

struct OpenedPath {
  PathOutcome outcome = PathOutcome::failed;
  UniqueFd fd;
};

/// Opens a directory; a symbolic link as its last component is `unsafe` (links above it are
/// the install location's business and are followed).
OpenedPath openDirectory(const std::filesystem::path& path);

/// Opens the directory `relativePath` beneath `rootFd` without following links, making the
/// missing directories (mode 0755) when `create` is set.
OpenedPath openDirectoryBeneath(int rootFd, std::string_view relativePath, bool create);

/// Opens the regular file `relativePath` beneath `rootFd` for reading, without following links;
/// anything but a regular file (link, directory, device, FIFO) is `unsafe`.
OpenedPath openRegularFileBeneath(int rootFd, std::string_view relativePath);

/// SHA-256 of the whole file from its first byte; absent on a read error.
std::optional<Sha256Hash> sha256OfFile(int fd);

/// The whole file when it holds at most `limit` bytes.
std::optional<std::string> readFileLimited(int fd, std::size_t limit);

/// Replaces `name` in `directoryFd` with a file that `fill` writes, so that readers see the old
/// or the new file, never a mix; the rename also leaves a running old executable untouched.
/// Throws CodeSigningError when anything fails, removing its temporary file.
void writeFileAtomically(int directoryFd, std::string_view name, mode_t mode,
                         const std::function<bool(int fd)>& fill);

/// Writes all of `data` to `fd`; false on any error.
bool writeAll(int fd, std::string_view data);

/// For an absolute path without "." or ".." components: the bundle directory (the path up to
/// the last "Contents" component before the file name) and the file's path relative to it.
std::optional<std::pair<std::filesystem::path, std::string>> splitBundlePath(
    const std::filesystem::path& executable);

}  // namespace corvel::codesign::internal
