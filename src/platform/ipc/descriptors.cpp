/*
 * Creates the pipes and directory descriptors that go with a call, and feeds a pipe under a
 * deadline. A failed system call becomes a SystemError, while a closed reader or a passed deadline
 * is an ordinary outcome. writeToPipe owns its end, so returning or throwing closes it and the
 * reader meets the end of the stream.
 */
#include "platform/ipc/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "shared/foundation/system_error.h"

namespace corvel::ipc {

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw SystemError::fromErrno("pipe2", "");
  return {.readEnd = UniqueFd(ends[0]), .writeEnd = UniqueFd(ends[1])};
}

UniqueFd openProjectDirectory(const std::filesystem::path& path) {
  UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) throw SystemError::fromErrno("open", path.string());
  return directory;
}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

PipeWriteOutcome writeToPipe(UniqueFd writeEnd, std::span<const std::uint8_t> bytes,
                             Deadline deadline) {
  ignoreSigpipe();
  // Non-blocking so that a reader that stops reading cannot hold us past the deadline. The flag
  // belongs to this end's open file, which only we hold.
  const int flags = ::fcntl(writeEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(writeEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw SystemError::fromErrno("fcntl", "pipe");
  }
  std::size_t written = 0;
  // The deadline is looked at only when the pipe is full, and empty input returns written without
  // a single write.
  while (written < bytes.size()) {
    const ssize_t count = ::write(writeEnd.get(), bytes.data() + written, bytes.size() - written);
    if (count >= 0) {
      written += static_cast<std::size_t>(count);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return PipeWriteOutcome::readerClosed;
    if (errno != EAGAIN) throw SystemError::fromErrno("write", "pipe");
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return PipeWriteOutcome::timedOut;
    // Rounded up: 0.3 ms left becomes 1, whereas 0 would make poll return at once and the loop
    // spin.
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd ready{.fd = writeEnd.get(), .events = POLLOUT, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(waitMs, INT32_MAX)));
    // A timeout, a signal or a closed reader all lead back to write, whose result decides.
    if (polled < 0 && errno != EINTR) throw SystemError::fromErrno("poll", "pipe");
  }
  return PipeWriteOutcome::written;
}

}  // namespace corvel::ipc
