// Where a service's socket lives: one private directory per user, checked before either side
// trusts it. A service named N listens on <directory>/N.sock.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvel::ipc {

/// $XDG_RUNTIME_DIR/tavrin when XDG_RUNTIME_DIR is set to an absolute path, else /tmp/tavrin-<uid>.
/// Reads the environment on every call.
std::filesystem::path socketDirectory();

/// Throws CorvelError unless `directory` is a real directory (not a symbolic link) owned by this
/// process's effective user with mode 0700 (no access for group or others).
void checkSocketDirectory(const std::filesystem::path& directory);

/// Makes `directory` with mode 0700 when it does not exist (its parent must), then checks it.
void ensureSocketDirectory(const std::filesystem::path& directory);

/// <socketDirectory()>/<serviceName>.sock. Throws CorvelError when the path does not fit a
/// Unix-domain socket address (107 bytes).
std::filesystem::path socketPathFor(std::string_view serviceName);

/// The longest path a socket address holds.
inline constexpr std::size_t kMaxSocketPathBytes = 107;

}  // namespace corvel::ipc
