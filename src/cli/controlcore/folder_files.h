// Reading and writing files of a project folder below a descriptor of the folder: each name is
// opened relative to the descriptor of its directory, without following a symbolic link, and
// checked on the descriptor that was opened, so a link swapped in between cannot redirect a read
// or a mode change.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/unique_fd.h"

namespace tavrin::folder_files {

using corvel::ipc::UniqueFd;

/// open(2) of a directory with close-on-exec; -1 and errno on failure.
int openDirectory(const std::filesystem::path& path, bool followFinalLink);
/// openat(2) of a directory below `parent`, never following a final link; -1 and errno.
int openDirectoryAt(int parent, std::string_view name);
/// openat(2) of a file below `parent` for reading, never following a final link, without
/// blocking on a FIFO; -1 and errno.
int openFileAt(int parent, std::string_view name);

/// fstatat(2) of `name` below `parent`; errno in `error` on failure.
std::optional<struct stat> statAt(int parent, std::string_view name, bool followLink, int& error);

struct BoundedRead {
  std::string bytes;
  bool exceeded = false;  // more than `limit` bytes were there
};

/// Reads from `fd` to its end or until more than `limit` bytes were read. Throws SystemError.
BoundedRead readBounded(int fd, std::size_t limit, std::string_view subject);

/// Writes all of `bytes` to `fd`; false (errno set) on failure.
bool writeAll(int fd, std::string_view bytes);

}  // namespace tavrin::folder_files
