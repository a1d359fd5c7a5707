#include "agent/host/inherited_descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ipc/descriptors.h"
#include "platform/ipc/stop_wakeup.h"
#include "platform/ipc/unique_fd.h"
#include "platform/log/log.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

using corvel::describeSystemCall;
using corvel::RuntimeAgentErrorCode;
using corvel::ipc::StopWakeup;
using corvel::ipc::UniqueFd;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecureLaunchMessage =
    "Tavrin could not launch an embedded runtime tool securely.";
// Every copy of a tool's end waits above every target number (0 to 63), so that no dup2 in the
// child can overwrite a copy that a later action still reads, whatever the order of targets.
constexpr int kChildCopyFloor = 128;
constexpr int kFirstUnnamedDescriptor = 3;
constexpr int kHighestTargetDescriptor = 63;
constexpr std::size_t kChunkBytes = 65536;
// What is still read, once the run gives up, from a pipe that a descendant keeps open: more
// than a pipe holds, so output that was written before is not lost to a late reader.
constexpr std::size_t kAbandonedReadBytes = 16 * kChunkBytes;
constexpr std::string_view kWatchFailure = "Could not watch the secure runtime process.";

// Debian 12's <sys/pidfd.h> lacks C linkage for C++; the system calls are used directly.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::shared_ptr<spdlog::logger> subprocessLog() {
  return corvel::log::logger("com.fennbrook.corvel.runtime-agent", "subprocess");
}

// The fixed reason goes to the caller; the call and errno go to the log, for whoever debugs it.
[[noreturn]] void failLaunch(std::string_view reason, std::string_view call = {},
                             int errorNumber = 0) {
  if (!call.empty()) {
    subprocessLog()->warn("{}: {}", reason, describeSystemCall(call, "", errorNumber));
  }
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processLaunchFailed,
                                    std::string(kSecureLaunchMessage), std::string(reason));
}

corvel::DomainError timedOutError() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processTimedOut,
                                     "An embedded Tavrin runtime operation timed out.");
}

corvel::DomainError stoppedError() {
  return RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::invalidState,
      "Tavrin stopped an embedded runtime operation before it finished.");
}

// Tools that carry a cancellation identifier, by identifier. The pidfd is shared with the run,
// so a cancel that races the run's end signals a reaped process (ESRCH), never a stranger.
class CancellableSubprocessRegistry {
 public:
  using Entry = std::shared_ptr<const UniqueFd>;

  // Never destroyed: a run on another thread may still end while the process exits.
  static CancellableSubprocessRegistry& shared() {
    static auto* registry = new CancellableSubprocessRegistry;
    return *registry;
  }

  void insert(const std::string& identifier, Entry pidfd) {
    std::lock_guard lock(mutex_);
    processes_[identifier] = std::move(pidfd);  // a later run under the same name replaces it
  }

  // Only this run's own entry goes: a later run under the same identifier keeps its entry.
  void remove(const std::string& identifier, const Entry& pidfd) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(identifier);
    if (it != processes_.end() && it->second == pidfd) processes_.erase(it);
  }

  Entry find(std::string_view identifier) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(identifier);
    return it == processes_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> processes_;  // Guarded by mutex_.
};

// Removes the registration once the tool is reaped, or on any early way out.
class CancellationRegistration {
 public:
  CancellationRegistration(std::string identifier, CancellableSubprocessRegistry::Entry pidfd)
      : identifier_(std::move(identifier)), pidfd_(std::move(pidfd)) {
    CancellableSubprocessRegistry::shared().insert(identifier_, pidfd_);
  }
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration() {
    CancellableSubprocessRegistry::shared().remove(identifier_, pidfd_);
  }

 private:
  std::string identifier_;
  CancellableSubprocessRegistry::Entry pidfd_;
};

class SpawnFileActions {
 public:
  SpawnFileActions() {
    const int failed = ::posix_spawn_file_actions_init(&actions_);
    if (failed != 0) {
      failLaunch("Could not initialize secure process descriptors.",
                 "posix_spawn_file_actions_init", failed);
    }
  }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The tool starts with an empty signal mask and every disposition at its default: the agent
// blocks or ignores some signals, and the tool must still die of the SIGTERM, SIGINT or
// SIGPIPE that it is sent.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    const int failed = ::posix_spawnattr_init(&attributes_);
    if (failed != 0) failLaunch(kReason, "posix_spawnattr_init", failed);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  void resetSignals() {
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    if (const int e = ::posix_spawnattr_setsigmask(&attributes_, &none); e != 0) {
      failLaunch(kReason, "posix_spawnattr_setsigmask", e);
    }
    if (const int e = ::posix_spawnattr_setsigdefault(&attributes_, &all); e != 0) {
      failLaunch(kReason, "posix_spawnattr_setsigdefault", e);
    }
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (const int e = ::posix_spawnattr_setflags(&attributes_, flags); e != 0) {
      failLaunch(kReason, "posix_spawnattr_setflags", e);
    }
  }

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  static constexpr std::string_view kReason = "Could not initialize secure process attributes.";
  posix_spawnattr_t attributes_;
};

enum class PipeDirection { toAgent, toTool };

struct ChildPipe {
  UniqueFd agentEnd;
  UniqueFd toolCopy;  // the tool's end, at kChildCopyFloor or above; closed once it has started
};

// A pipe whose tool end becomes descriptor `target` in the tool. Both ends are close-on-exec
// from their creation; the agent's end is non-blocking unless a caller's writer gets it.
ChildPipe makeChildPipe(PipeDirection direction, int target, bool blockingAgentEnd,
                        posix_spawn_file_actions_t* actions) {
  const bool output = direction == PipeDirection::toAgent;
  const std::string_view createFailure =
      output ? "Could not create output pipe." : "Could not create input pipe.";
  const std::string_view assignFailure = output ? "Could not assign child output descriptor."
                                                : "Could not assign child input descriptor.";
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) failLaunch(createFailure, "pipe2", errno);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  UniqueFd& toolEnd = output ? writeEnd : readEnd;
  UniqueFd& agentEnd = output ? readEnd : writeEnd;

  // The flag belongs to the agent end's own open file; the tool's end is another one.
  if (!blockingAgentEnd) {
    const int flags = ::fcntl(agentEnd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(agentEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      failLaunch(createFailure, "fcntl F_SETFL", errno);
    }
  }
  UniqueFd copy(::fcntl(toolEnd.get(), F_DUPFD_CLOEXEC, kChildCopyFloor));
  if (!copy) failLaunch(assignFailure, "fcntl F_DUPFD_CLOEXEC", errno);
  toolEnd.reset();
  if (const int e = ::posix_spawn_file_actions_adddup2(actions, copy.get(), target); e != 0) {
    failLaunch(assignFailure, "posix_spawn_file_actions_adddup2", e);
  }
  return {std::move(agentEnd), std::move(copy)};
}

// Wakes every I/O task of a run at once when the run gives up on its pipes. The eventfd stays
// readable once written; the flag covers tasks that never get to wait.
class IoAbandon {
 public:
  IoAbandon() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!event_) failLaunch(kWatchFailure, "eventfd", errno);
  }

  void signal() {
    abandoned_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(event_.get(), &one, sizeof one);
  }
  bool requested() const { return abandoned_.load(); }
  int fd() const { return event_.get(); }

 private:
  UniqueFd event_;
  std::atomic<bool> abandoned_{false};
};

int pollMilliseconds(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// Waits until `fd` is ready for `events` or the run gives up on its pipes; false only when
// the wait itself fails.
bool waitReady(int fd, short events, const IoAbandon& abandon) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {abandon.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// True when no process holds the write end of the pipe `fd` reads any more.
bool writersGone(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
}

enum class ReadEnd { endOfFile, abandoned, failed };

// Reads `fd` (non-blocking) to its end and hands each chunk to `sink`. Once the run gives up,
// a pipe without writers is still read to its end (what it holds is bounded and may be the
// last of the output); from a pipe that a descendant holds open, only what is already there
// is read, up to kAbandonedReadBytes. The chunk buffer wipes itself: the output may echo a
// secret.
template <class Sink>
ReadEnd drain(int fd, const IoAbandon& abandon, Sink&& sink, int& errorNumber) {
  corvel::SecretBytes chunk;
  chunk.resize(kChunkBytes);
  std::size_t allowance = kAbandonedReadBytes;
  for (;;) {
    const bool abandoned = abandon.requested();
    if (abandoned && allowance == 0 && !writersGone(fd)) return ReadEnd::abandoned;
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count > 0) {
      const auto size = static_cast<std::size_t>(count);
      if (abandoned) allowance -= std::min(allowance, size);
      sink(std::span<const std::uint8_t>(chunk.data(), size));
      continue;
    }
    if (count == 0) return ReadEnd::endOfFile;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      errorNumber = errno;
      return ReadEnd::failed;
    }
    if (abandoned) return ReadEnd::abandoned;  // empty, and someone still holds it open
    if (!waitReady(fd, POLLIN, abandon)) {
      errorNumber = errno;
      return ReadEnd::failed;
    }
  }
}

// Writes a payload into a non-blocking pipe end. A tool that never reads it, or ends first,
// ends the write (EPIPE: SIGPIPE is ignored); nothing is reported.
void writePayload(int fd, std::span<const std::uint8_t> bytes, const IoAbandon& abandon) {
  std::size_t written = 0;
  while (written < bytes.size() && !abandon.requested()) {
    const std::size_t size = std::min(bytes.size() - written, kChunkBytes);
    const ssize_t count = ::write(fd, bytes.data() + written, size);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN && waitReady(fd, POLLOUT, abandon)) continue;
    return;
  }
}

// Counts the I/O tasks of a run that are still going.
class IoCompletion {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  void finished() {
    std::lock_guard lock(mutex_);
    --pending_;
    changed_.notify_all();
  }
  // True when every task finished before `deadline`.
  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return pending_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int pending_ = 0;  // Guarded by mutex_.
};

Clock::time_point deadlineAfter(std::chrono::duration<double> timeout) {
  const auto now = Clock::now();
  const std::chrono::duration<double> room = Clock::time_point::max() - now;
  if (timeout >= room) return Clock::time_point::max();
  return now + std::chrono::ceil<Clock::duration>(timeout);
}

struct QueuedPayload {
  UniqueFd fd;
  std::span<const std::uint8_t> bytes;  // borrowed from the request, which outlives the call
};

// One tool and the tasks that serve its pipes. Made before the spawn, so that nothing that
// can fail stands between the spawn and an owner of the tool. The owner of the run owns the
// tool: the destructor kills and reaps a tool that was not reaped, gives up on the pipes and
// joins every task, so nothing of the run outlives it.
class SpawnedRun {
 public:
  SpawnedRun(std::string executable, std::size_t cap)
      : executable_(std::move(executable)),
        pidfd_(std::make_shared<UniqueFd>()),
        standardOutput_(cap),
        standardError_(cap) {}

  SpawnedRun(const SpawnedRun&) = delete;
  SpawnedRun& operator=(const SpawnedRun&) = delete;

  ~SpawnedRun() {
    if (pidfd_->valid() && !reaped_) {
      subprocessLog()->warn("killing {} (pid {}) left behind by a failed run", executable_, pid_);
      pidfdSendSignal(pidfdValue(), SIGKILL);
      reap();
    }
    abandon_.signal();
    for (auto& task : tasks_) {
      if (task.joinable()) task.join();
    }
  }

  /// Takes the started tool; from here on the run kills and reaps it on every way out.
  void adopt(pid_t pid, UniqueFd pidfd) {
    pid_ = pid;
    *pidfd_ = std::move(pidfd);
  }

  int pidfdValue() const { return pidfd_->get(); }
  CancellableSubprocessRegistry::Entry pidfd() const { return pidfd_; }

  void captureStandardOutput(UniqueFd fd) { startCapture(std::move(fd), standardOutput_); }
  void captureStandardError(UniqueFd fd) { startCapture(std::move(fd), standardError_); }

  void consumeStandardOutput(UniqueFd fd, const SubprocessOutputConsumer& consumer) {
    startTask([this, fd = std::move(fd), &consumer] {
      bool consuming = true;
      int errorNumber = 0;
      const ReadEnd end = drain(
          fd.get(), abandon_,
          [&](std::span<const std::uint8_t> chunk) {
            if (!consuming) return;  // after a failure the rest is read and dropped
            try {
              consumer(chunk);
            } catch (...) {
              consumerError_ = std::current_exception();
              consuming = false;
            }
          },
          errorNumber);
      if (end == ReadEnd::failed && !consumerError_) {
        consumerError_ = std::make_exception_ptr(
            corvel::SystemError("read", "standard output of " + executable_, errorNumber));
      }
    });
  }

  void writePayloadToTool(QueuedPayload payload) {
    startTask([this, payload = std::move(payload)] {
      writePayload(payload.fd.get(), payload.bytes, abandon_);
    });
  }

  void streamStandardInput(UniqueFd fd, const SubprocessStandardInputWriter& writer) {
    startTask([this, fd = std::move(fd), &writer]() mutable {
      try {
        writer(fd.get());
      } catch (...) {
        writerError_ = std::current_exception();
      }
      fd.reset();  // the tool sees end of file
    });
  }

  enum class WaitEnd { exited, timedOut, stopped, checkFailed };

  // Waits for the tool to end, `deadline` to pass or `stop` to be requested, looking at the
  // clock at least every kSubprocessPollInterval.
  WaitEnd waitForExit(Clock::time_point deadline, const std::stop_token& stop) {
    // Wakes the wait for the tool on a stop request.
    const StopWakeup wakeup(stop, [](int e) { failLaunch(kWatchFailure, "eventfd", e); });
    for (;;) {
      const auto left = std::min<Clock::duration>(deadline - Clock::now(), kSubprocessPollInterval);
      pollfd fds[2] = {{pidfdValue(), POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
      const nfds_t count = wakeup.fd() >= 0 ? 2 : 1;
      if (::poll(fds, count, pollMilliseconds(left)) < 0) {
        if (errno == EINTR) continue;
        checkErrorNumber_ = errno;
        return WaitEnd::checkFailed;
      }
      if (fds[0].revents != 0) return WaitEnd::exited;  // a pidfd turns readable at exit
      if (stop.stop_requested()) return WaitEnd::stopped;
      if (Clock::now() >= deadline) return WaitEnd::timedOut;
    }
  }

  // SIGTERM, then SIGKILL when the tool is still there after `grace`.
  // Through the pidfd: only this tool, never a process that reused its pid.
  void stopTool(std::chrono::milliseconds grace) {
    pidfdSendSignal(pidfdValue(), SIGTERM);
    const auto graceEnd = Clock::now() + grace;
    for (;;) {
      pollfd fd{pidfdValue(), POLLIN, 0};
      const int ready = ::poll(&fd, 1, pollMilliseconds(graceEnd - Clock::now()));
      if (ready > 0) return;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && Clock::now() < graceEnd) continue;  // woke a little early
      break;
    }
    subprocessLog()->warn("{} (pid {}) outlived SIGTERM; sending SIGKILL", executable_, pid_);
    pidfdSendSignal(pidfdValue(), SIGKILL);
  }

  // Blocks until the tool has ended and collects its status; never waits for anyone else's
  // child. False when the wait fails (errno in waitErrorNumber()).
  bool reap() {
    reaped_ = true;  // whatever happens below, it is not waited for twice
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(pidfdValue()), &info, WEXITED) == 0) {
        if (info.si_pid == 0) break;
        if (info.si_code == CLD_EXITED) {
          exitCode_ = info.si_status;
        } else {
          signalNumber_ = info.si_status;
        }
        return true;
      }
      if (errno == EINTR) continue;
      waitErrorNumber_ = errno;
      break;
    }
    if (waitErrorNumber_ == 0) waitErrorNumber_ = ECHILD;
    return false;
  }

  // Gives the pipe tasks kSubprocessDrainGrace to reach their ends, then gives up on the pipes
  // that a descendant of the tool holds open, and joins every task (a writer or consumer of the
  // caller's is waited for however long it takes).
  void finishTasks() {
    if (!completion_.waitUntil(Clock::now() + kSubprocessDrainGrace)) {
      subprocessLog()->warn("a descendant of {} holds its pipes open; output cut off", executable_);
    }
    abandon_.signal();
    for (auto& task : tasks_) task.join();
    tasks_.clear();
  }

  // Read only after finishTasks(): the joins order them after the tasks' writes.
  const BoundedCapture& standardOutput() const { return standardOutput_; }
  const BoundedCapture& standardError() const { return standardError_; }
  const std::exception_ptr& writerError() const { return writerError_; }
  const std::exception_ptr& consumerError() const { return consumerError_; }
  std::optional<int> exitCode() const { return exitCode_; }
  std::optional<int> signalNumber() const { return signalNumber_; }
  int waitErrorNumber() const { return waitErrorNumber_; }
  int checkErrorNumber() const { return checkErrorNumber_; }

 private:
  void startCapture(UniqueFd fd, BoundedCapture& capture) {
    startTask([this, fd = std::move(fd), &capture] {
      int errorNumber = 0;
      // A read error ends the capture quietly with what it gathered.
      drain(
          fd.get(), abandon_, [&](std::span<const std::uint8_t> chunk) { capture.append(chunk); },
          errorNumber);
    });
  }

  // Tasks end at their pipe's end or when abandoned; their failures stay inside them.
  template <class Task>
  void startTask(Task task) {
    completion_.started();
    try {
      tasks_.emplace_back([this, task = std::move(task)]() mutable {
        try {
          task();
        } catch (const std::exception& error) {
          subprocessLog()->error("a pipe task of {} failed: {}", executable_, error.what());
        }
        completion_.finished();
      });
    } catch (...) {
      completion_.finished();
      throw;
    }
  }

  std::string executable_;
  pid_t pid_ = 0;
  std::shared_ptr<UniqueFd> pidfd_;  // shared with the cancellation registry
  bool reaped_ = false;
  std::optional<int> exitCode_;
  std::optional<int> signalNumber_;
  int waitErrorNumber_ = 0;
  int checkErrorNumber_ = 0;

  IoAbandon abandon_;
  IoCompletion completion_;
  BoundedCapture standardOutput_;
  BoundedCapture standardError_;
  std::exception_ptr writerError_;    // written by the writer task only
  std::exception_ptr consumerError_;  // written by the standard-output task only
  // Last: joined (in the destructor) while everything they use is still alive.
  std::vector<std::thread> tasks_;
};

std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

SubprocessResult runSpawnedSubprocess(const SubprocessRequest& request,
                                      const SpawnedSubprocessOptions& options,
                                      std::stop_token stop) {
  corvel::ipc::ignoreSigpipe();  // payload writers must see EPIPE, not die of it
  if (stop.stop_requested()) throw stoppedError();
  const std::string& executable = request.executable.native();

  SpawnFileActions actions;
  SpawnAttributes attributes;
  attributes.resetSignals();
  SpawnedRun run(executable, static_cast<std::size_t>(request.maximumCapturedBytes));
  std::optional<CancellationRegistration> registration;
  std::vector<UniqueFd> toolCopies;
  std::vector<QueuedPayload> payloads;
  std::vector<int> targets;

  ChildPipe output = makeChildPipe(PipeDirection::toAgent, 1, false, actions.get());
  toolCopies.push_back(std::move(output.toolCopy));
  ChildPipe error = makeChildPipe(PipeDirection::toAgent, 2, false, actions.get());
  toolCopies.push_back(std::move(error.toolCopy));

  UniqueFd streamingInput;
  if (options.writer != nullptr) {
    ChildPipe input = makeChildPipe(PipeDirection::toTool, 0, true, actions.get());
    streamingInput = std::move(input.agentEnd);
    toolCopies.push_back(std::move(input.toolCopy));
  } else if (request.standardInput) {
    ChildPipe input = makeChildPipe(PipeDirection::toTool, 0, false, actions.get());
    payloads.push_back({std::move(input.agentEnd), request.standardInput->bytes()});
    toolCopies.push_back(std::move(input.toolCopy));
  } else if (const int e =
                 ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
             e != 0) {
    failLaunch("Could not isolate process input.", "posix_spawn_file_actions_addopen", e);
  }

  for (const auto& descriptor : request.inheritedDescriptors) {
    ChildPipe input =
        makeChildPipe(PipeDirection::toTool, descriptor.childFileDescriptor, false, actions.get());
    payloads.push_back({std::move(input.agentEnd), descriptor.payload.bytes()});
    toolCopies.push_back(std::move(input.toolCopy));
    targets.push_back(descriptor.childFileDescriptor);
  }

  // Everything is close-on-exec already; these also close what another library of the agent
  // may have opened without the flag.
  for (int fd = kFirstUnnamedDescriptor; fd <= kHighestTargetDescriptor; ++fd) {
    if (std::find(targets.begin(), targets.end(), fd) != targets.end()) continue;
    if (const int e = ::posix_spawn_file_actions_addclose(actions.get(), fd); e != 0) {
      failLaunch("Could not isolate secure process descriptors.",
                 "posix_spawn_file_actions_addclose", e);
    }
  }
  if (const int e =
          ::posix_spawn_file_actions_addclosefrom_np(actions.get(), kHighestTargetDescriptor + 1);
      e != 0) {
    failLaunch("Could not isolate secure process descriptors.",
               "posix_spawn_file_actions_addclosefrom_np", e);
  }

  if (request.currentDirectory) {
    constexpr std::string_view reason = "Could not set the secure process working directory.";
    const std::string& directory = request.currentDirectory->native();
    if (directory.empty() || directory.find('\0') != std::string::npos) failLaunch(reason);
    if (const int e = ::posix_spawn_file_actions_addchdir_np(actions.get(), directory.c_str());
        e != 0) {
      failLaunch(reason, "posix_spawn_file_actions_addchdir_np", e);
    }
  }

  std::vector<std::string> argumentStrings;
  argumentStrings.reserve(request.arguments.size() + 1);
  argumentStrings.push_back(executable);
  argumentStrings.insert(argumentStrings.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environmentStrings;
  environmentStrings.reserve(request.environment.size());
  for (const auto& [key, value] : request.environment) {  // a map: ascending order of key
    environmentStrings.push_back(key + "=" + value);
  }
  const std::vector<char*> argv = nullTerminated(argumentStrings);
  const std::vector<char*> envp = nullTerminated(environmentStrings);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(),
                                    argv.data(), envp.data());
  if (spawned != 0) {
    if (options.reportsLaunchErrorAsSystemCall) {
      throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processLaunchFailed,
                                        "Tavrin could not launch an embedded runtime tool.",
                                        describeSystemCall("posix_spawn", executable, spawned));
    }
    failLaunch("Could not start the secure runtime process (error " + std::to_string(spawned) +
               ").");
  }
  toolCopies.clear();  // the tool holds its own ends now; ours would keep the pipes open

  // The pid is not reaped yet, so it is still this tool's: the pidfd names it from now on.
  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    const int saved = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    failLaunch(kWatchFailure, "pidfd_open", saved);
  }
  run.adopt(pid, std::move(pidfd));

  const auto deadline = deadlineAfter(request.timeout);
  if (options.cancellable && request.cancellationIdentifier) {
    registration.emplace(*request.cancellationIdentifier, run.pidfd());
  }

  if (options.consumer != nullptr) {
    run.consumeStandardOutput(std::move(output.agentEnd), *options.consumer);
  } else {
    run.captureStandardOutput(std::move(output.agentEnd));
  }
  run.captureStandardError(std::move(error.agentEnd));
  for (auto& payload : payloads) run.writePayloadToTool(std::move(payload));
  if (options.writer != nullptr)
    run.streamStandardInput(std::move(streamingInput), *options.writer);

  const auto waited = run.waitForExit(deadline, stop);
  if (waited != SpawnedRun::WaitEnd::exited) {
    if (waited == SpawnedRun::WaitEnd::timedOut) {
      subprocessLog()->warn("{} (pid {}) outlived its timeout; stopping it", executable, pid);
    }
    run.stopTool(options.terminationGrace);
  }
  const bool reaped = run.reap();
  registration.reset();  // at once: the tool is gone
  run.finishTasks();

  if (waited == SpawnedRun::WaitEnd::timedOut) throw timedOutError();
  if (waited == SpawnedRun::WaitEnd::stopped) throw stoppedError();
  if (run.writerError()) std::rethrow_exception(run.writerError());
  if (run.consumerError()) std::rethrow_exception(run.consumerError());
  if (waited == SpawnedRun::WaitEnd::checkFailed || !reaped) {
    // Without a wait status nothing is known of how the tool ended: never a made-up 0.
    const int errorNumber =
        waited == SpawnedRun::WaitEnd::checkFailed ? run.checkErrorNumber() : run.waitErrorNumber();
    subprocessLog()->error("lost the end of {} (pid {})", executable, pid);
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::processFailed,
        "Tavrin could not learn how an embedded runtime tool ended.",
        describeSystemCall(waited == SpawnedRun::WaitEnd::checkFailed ? "poll" : "waitid",
                           executable, errorNumber));
  }

  std::vector<std::span<const std::uint8_t>> secrets;
  if (request.standardInput) secrets.push_back(request.standardInput->bytes());
  for (const auto& descriptor : request.inheritedDescriptors) {
    secrets.push_back(descriptor.payload.bytes());
  }
  SubprocessResult result;
  if (const auto code = run.exitCode()) {
    result.status = *code;
  } else {
    const int signal = run.signalNumber().value_or(0);
    result.status =
        options.signalStatus == SubprocessSignalStatus::shellConvention ? 128 + signal : signal;
  }
  if (options.consumer == nullptr) {
    result.standardOutput = redactSecrets(run.standardOutput().bytes(), secrets);
  }
  result.standardError = redactSecrets(run.standardError().bytes(), secrets);
  result.outputTruncated = run.standardOutput().truncated() || run.standardError().truncated();
  return result;
}

SubprocessResult runWithInheritedDescriptors(const SubprocessRequest& request,
                                             const SubprocessStandardInputWriter* writer,
                                             const SubprocessOutputConsumer* consumer,
                                             std::stop_token stop) {
  const SpawnedSubprocessOptions options{
      .writer = writer,
      .consumer = consumer,
      .signalStatus = SubprocessSignalStatus::shellConvention,
      .cancellable = true,
  };
  return runSpawnedSubprocess(request, options, std::move(stop));
}

void cancelRegisteredSubprocess(std::string_view cancellationIdentifier) {
  const auto pidfd = CancellableSubprocessRegistry::shared().find(cancellationIdentifier);
  if (!pidfd) return;
  // Outside the registry's lock. A tool reaped meanwhile gives ESRCH, which is the same as none.
  pidfdSendSignal(pidfd->get(), SIGINT);
}

}  // namespace tavrin
