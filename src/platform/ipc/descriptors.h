// The descriptors a caller passes with a call: the project folder, and pipes that carry secrets,
// values and streams beside the request (never inside it).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/ipc/unique_fd.h"

namespace corvel::ipc {

using Deadline = std::chrono::steady_clock::time_point;

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

/// A pipe whose both ends are close-on-exec. Throws SystemError.
[[nodiscard]] Pipe makePipe();

/// The project folder as the agent reads it: read-only, a directory, the last component not
/// followed when it is a symbolic link, close-on-exec. Throws SystemError naming the path.
[[nodiscard]] UniqueFd openProjectDirectory(const std::filesystem::path& path);

/// Sets SIGPIPE to be ignored, once per process, so that a writer whose reader went away sees
/// EPIPE instead of dying. Programs call it at start-up; writeToPipe calls it too.
void ignoreSigpipe();

enum class PipeWriteOutcome {
  written,       // every byte went in and the write end is closed
  readerClosed,  // the reader closed its end first (EPIPE); the call's reply says why
  timedOut,      // the deadline passed with bytes left; the write end is closed
};

/// Writes `bytes` into a pipe and then closes `writeEnd`, from the calling thread, while the call
/// that carries the read end is in flight. Blocks at most until `deadline`. Throws SystemError
/// for any other failure. Wiping the caller's copy of a secret stays the caller's job.
[[nodiscard]] PipeWriteOutcome writeToPipe(UniqueFd writeEnd, std::span<const std::uint8_t> bytes,
                                           Deadline deadline);

}  // namespace corvel::ipc
