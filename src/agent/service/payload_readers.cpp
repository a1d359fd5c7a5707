#include "agent/service/payload_readers.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "agent/service/request_admission.h"
#include "platform/ipc/stop_wakeup.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

using corvel::SecretBytes;
using corvel::SystemError;
using corvel::ipc::Deadline;
using corvel::ipc::StopWakeup;
using corvel::ipc::UniqueFd;
using Clock = std::chrono::steady_clock;

enum class ReadStatus { data, endOfStream, timedOut, stopped };

struct ReadResult {
  ReadStatus status = ReadStatus::data;
  std::size_t count = 0;
};

[[noreturn]] void refuse(std::string message) {
  throw corvel::RuntimeAgentErrors::nsError(corvel::RuntimeAgentErrorCode::invalidRequest,
                                            std::move(message));
}

int pollTimeoutMilliseconds(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// Blocking reads that give up at the deadline or on a stop request. Waits in poll() and reads
// only when the pipe is readable, so the descriptor's own flags (shared with whoever else holds
// the same open file) stay untouched.
class PipeReader {
 public:
  PipeReader(int fd, std::stop_token stop, Deadline deadline, std::string subject)
      : fd_(fd),
        stop_(std::move(stop)),
        deadline_(deadline),
        subject_(std::move(subject)),
        wakeup_(stop_, [](int) { throw SystemError::fromErrno("eventfd", ""); }) {}

  ReadResult readSome(std::uint8_t* into, std::size_t capacity) {
    if (fd_ < 0) throw SystemError("read", subject_, EBADF);
    for (;;) {
      if (stop_.stop_requested()) return {ReadStatus::stopped};
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeup_.fd(), POLLIN, 0}};
      const nfds_t count = wakeup_.fd() >= 0 ? 2 : 1;
      const int ready = ::poll(fds, count, pollTimeoutMilliseconds(deadline_));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw SystemError::fromErrno("poll", subject_);
      }
      if (ready == 0) {
        if (Clock::now() >= deadline_) return {ReadStatus::timedOut};
        continue;  // woke a little early: the timeout is rounded to milliseconds
      }
      if (fds[0].revents == 0) continue;  // only the stop wakeup: checked at the top
      const ssize_t n = ::read(fd_, into, capacity);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw SystemError::fromErrno("read", subject_);
      }
      if (n == 0) return {ReadStatus::endOfStream};
      return {ReadStatus::data, static_cast<std::size_t>(n)};
    }
  }

 private:
  int fd_;
  std::stop_token stop_;
  Deadline deadline_;
  std::string subject_;
  StopWakeup wakeup_;
};

// Reads into `buffer` until it holds `count` bytes. Returns `data` when it does, else the status
// that ended the reads. The bytes land in the secret buffer itself, never in a temporary.
ReadStatus fill(PipeReader& reader, SecretBytes& buffer, std::size_t count) {
  while (buffer.size() < count) {
    const std::size_t held = buffer.size();
    const std::size_t chunk = std::min(count - held, kPayloadReadChunkBytes);
    buffer.resize(held + chunk);
    const ReadResult result = reader.readSome(buffer.data() + held, chunk);
    buffer.resize(held + result.count);  // wipes the part of the chunk that was not filled
    if (result.status != ReadStatus::data) return result.status;
  }
  return ReadStatus::data;
}

// Reads one byte past the payload: `endOfStream` confirms the exact count, `data` means the
// caller wrote more than announced. The probe byte is read into the secret buffer and wiped.
ReadStatus probeEnd(PipeReader& reader, SecretBytes& buffer) {
  const std::size_t held = buffer.size();
  buffer.resize(held + 1);
  const ReadResult result = reader.readSome(buffer.data() + held, 1);
  buffer.resize(held);
  return result.status;
}

// The statuses every read shares; the others are the caller's to name.
void requireNotInterrupted(ReadStatus status, const std::string& timeoutMessage) {
  if (status == ReadStatus::stopped) throw runtimeAgentShuttingDownError();
  if (status == ReadStatus::timedOut) refuse(timeoutMessage);
}

}  // namespace

// On every failure below, `buffer` wipes what it held as the error leaves; `pipe` closes as the
// function returns, whatever the outcome.
SecretBytes readSecretEnvelope(UniqueFd pipe, std::uint64_t expectedBytes,
                               const SecretTransferKind& transfer, std::stop_token stop,
                               Deadline deadline) {
  const std::string kind(transfer.kind);
  if (expectedBytes == 0 || expectedBytes > transfer.maximumBytes) {
    refuse("Tavrin rejected an oversized " + kind + " secret transfer.");
  }
  const auto count = static_cast<std::size_t>(expectedBytes);
  const std::string timeoutMessage = "Tavrin timed out reading the " + kind + " secret transfer.";
  PipeReader reader(pipe.get(), std::move(stop), deadline, kind + " secret pipe");
  SecretBytes buffer;
  buffer.reserve(count + 1);  // room for the end probe, so the buffer never moves

  const ReadStatus filled = fill(reader, buffer, count);
  requireNotInterrupted(filled, timeoutMessage);
  if (filled == ReadStatus::endOfStream) {
    refuse("Tavrin rejected a truncated " + kind + " secret transfer.");
  }
  const ReadStatus end = probeEnd(reader, buffer);
  requireNotInterrupted(end, timeoutMessage);
  if (end == ReadStatus::data) refuse("Tavrin rejected an overlong " + kind + " secret transfer.");
  return buffer;
}

SecretBytes readEnvironmentValue(const UniqueFd& pipe, std::uint32_t expectedBytes,
                                 corvel::RuntimeEnvironmentMutationActionV1 action,
                                 std::stop_token stop, Deadline deadline) {
  constexpr std::string_view kUnsetRefusal = "Unset does not accept an environment value.";
  constexpr std::string_view kInvalidValue = "Tavrin rejected an invalid environment value.";
  const std::string timeoutMessage = "Tavrin timed out reading the environment value.";

  if (action == corvel::RuntimeEnvironmentMutationActionV1::unset) {
    if (expectedBytes != 0) refuse(std::string(kUnsetRefusal));
    PipeReader reader(pipe.get(), std::move(stop), deadline, "environment value pipe");
    SecretBytes probe;
    probe.reserve(1);
    const ReadStatus end = probeEnd(reader, probe);
    requireNotInterrupted(end, timeoutMessage);
    if (end == ReadStatus::data) refuse(std::string(kUnsetRefusal));
    return probe;
  }

  if (expectedBytes == 0 ||
      expectedBytes > corvel::RuntimeEnvironmentMutationRequestV1::maximumValueBytes) {
    refuse("Tavrin rejected an invalid environment value size.");
  }
  PipeReader reader(pipe.get(), std::move(stop), deadline, "environment value pipe");
  SecretBytes buffer;
  buffer.reserve(std::size_t{expectedBytes} + 1);

  const ReadStatus filled = fill(reader, buffer, expectedBytes);
  requireNotInterrupted(filled, timeoutMessage);
  if (filled == ReadStatus::endOfStream) refuse("Tavrin rejected a truncated environment value.");
  const ReadStatus end = probeEnd(reader, buffer);
  requireNotInterrupted(end, timeoutMessage);
  if (end == ReadStatus::data) refuse(std::string(kInvalidValue));
  const auto bytes = buffer.bytes();
  if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) {
    refuse(std::string(kInvalidValue));
  }
  return buffer;
}

}  // namespace tavrin
