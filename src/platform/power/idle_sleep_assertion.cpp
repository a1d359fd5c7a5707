/*
 * Keeps the computer from idle sleep by holding a logind inhibitor lock through a child process.
 * takeLock() starts systemd-inhibit around cat and returns once cat echoes a byte; the lock then
 * lasts until the pipe to cat's stdin is closed. acquire() stores the child and its pipes,
 * releaseLocked() closes and reaps them in a fixed order, and mutex_ guards that state. Where
 * logind seems absent, acquire() only records that the assertion is held.
 */
#include "platform/power/idle_sleep_assertion.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/unique_fd.h"
#include "platform/log/log.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/error.h"
#include "shared/foundation/system_error.h"

extern char** environ;

namespace corvel::power {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds two separate waits after a failed start, one for the error text and one for the exit, so
// together they can take 10 seconds. On release it bounds the exit alone.
constexpr std::chrono::seconds kChildExitTimeout{5};
constexpr std::size_t kMaxReasonBytes = 1024;

std::shared_ptr<spdlog::logger> powerLog() {
  return log::logger("com.fennbrook.corvel.runtime-agent", "power-assertion");
}

// The failures detected by makePipe() and takeLock() leave through here, so callers see one error
// code and only the reason differs.
DomainError powerAssertionFailed(std::string reason) {
  return RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::powerAssertionFailed,
      "Tavrin could not keep this Mac awake for Server Mode.", std::move(reason),
      "Disable Server Mode or review macOS power-management policy.");
}

using Fd = ipc::UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

Pipe makePipe() {
  int fds[2];
  // Close-on-exec keeps the ends out of other programs this process starts. A stray copy of the
  // stdin write end would stop cat from ever seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw powerAssertionFailed(describeSystemCall("pipe2", "", errno));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // poll() takes a negative timeout as "wait forever", so a deadline 250 ms in the past must give
  // 0, not -250.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Everything the child wrote to `fd` until it closed it or the deadline passed, cut short.
std::string drain(int fd, Clock::time_point deadline) {
  std::string text;
  char buffer[256];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Reading goes on past the limit and drops the data, so the child does not block on a full
    // pipe. From 1000 bytes, a chunk of 256 gives 1256, later cut to 1024.
    if (text.size() < kMaxReasonBytes) text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.size() > kMaxReasonBytes) text.resize(kMaxReasonBytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Inner line breaks become spaces, so the text fits into a one-line reason.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Waits for `child` to end, up to `timeout`, then kills it; always reaps it.
int reap(pid_t child, std::chrono::milliseconds timeout) {
  // With a timeout of 0 the poll below only looks once, so a child that is still running is killed
  // at once.
  const Clock::time_point deadline = Clock::now() + timeout;
  // waitpid() has no timeout, but a pidfd can be polled with one. The child has not been reaped
  // yet, so its pid cannot have passed to another process.
  const Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (pidFd.get() >= 0) {
    for (;;) {
      pollfd entry{pidFd.get(), POLLIN, 0};  // readable once the child has exited
      const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) ::kill(child, SIGKILL);
      break;
    }
  } else {
    ::kill(child, SIGKILL);  // no pidfd: do not wait without a bound
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// waitpid() without extra flags reports only ended children, so a status that is not a signal is
// an exit.
std::string describeExit(std::string_view program, int status) {
  if (WIFSIGNALED(status)) {
    return fmt::format("{} was killed by signal {}", program, WTERMSIG(status));
  }
  return fmt::format("{} exited with status {}", program, WEXITSTATUS(status));
}

bool exists(const char* path, mode_t type) {
  struct stat status {};
  return ::stat(path, &status) == 0 && (status.st_mode & S_IFMT) == type;
}

// Plain descriptors without a destructor: whoever receives this must close both pipes and reap the
// child. Closing holdPipe, the write end of cat's stdin, is what gives the lock back.
struct HeldLock {
  pid_t child;
  int holdPipe;
  int errorPipe;  // kept open so that a late warning of the child cannot kill it by SIGPIPE
};

// Starts `systemd-inhibit ... cat` with a byte already waiting on its stdin. systemd-inhibit runs
// cat only once logind has granted the lock, so cat echoing the byte back means the lock is held;
// cat then blocks on stdin until this process closes it.
HeldLock takeLock(const IdleSleepAssertionOptions& options) {
  const std::string& program = options.inhibitExecutable;
  Pipe input = makePipe();
  Pipe output = makePipe();
  Pipe errors = makePipe();
  // One byte fits into an empty pipe, and the read end is still open here, so this write neither
  // blocks nor raises SIGPIPE.
  if (::write(input.write.get(), "x", 1) != 1) {
    throw powerAssertionFailed(describeSystemCall("write", "inhibitor pipe", errno));
  }

  const std::string why = "--why=" + std::string(kIdleSleepAssertionName);
  std::vector<std::string> arguments = {program, "--what=idle",  "--who=Tavrin",
                                        why,     "--mode=block", "/bin/cat"};
  std::vector<char*> argv;
  // These pointers refer into `arguments`, which must not change until the spawn is done.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The copies made by dup2 lose close-on-exec and survive into the child, while the original pipe
  // ends close when it starts the program.
  posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.write.get(), STDERR_FILENO);
  // Closes descriptors from 3 upwards, including ones opened elsewhere in this process without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec. Resetting both keeps the child's signal
  // handling independent of how this process is set up.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int spawned =
      ::posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number instead of setting errno. No child exists at this point,
  // and the Fd members close the pipes.
  if (spawned != 0) {
    throw powerAssertionFailed(
        fmt::format("{} could not be started: {}.", program, std::strerror(spawned)));
  }
  // Only the child keeps these ends, so end of file means it is gone.
  ::close(input.read.release());
  ::close(output.write.release());
  ::close(errors.write.release());

  const Clock::time_point deadline = Clock::now() + options.lockTimeout;
  char echoed = 0;
  // Stays -1 when the deadline passes, becomes 1 for the echoed byte and 0 when the child side
  // closed its output without echoing; the branches below rely on this.
  ssize_t got = -1;
  for (;;) {
    pollfd entry{output.read.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    got = ::read(output.read.get(), &echoed, 1);
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // release() takes the two ends away from their Fd owners, which would otherwise close them on
  // return and so end cat.
  if (got == 1) return HeldLock{child, input.write.release(), errors.read.release()};

  if (got < 0) {
    // The deadline passed with the child still waiting for logind (or polkit).
    const std::string detail = drain(errors.read.get(), Clock::now());
    reap(child, std::chrono::milliseconds(0));
    throw powerAssertionFailed(
        fmt::format("{} did not take the idle inhibitor lock within {} ms{}{}.", program,
                    options.lockTimeout.count(), detail.empty() ? "" : ": ", detail));
  }
  // End of file without the echo: the child is gone or going, so its error text and status are
  // worth a short wait. If systemd-inhibit exits with 1 after printing "Access denied", the reason
  // reads "systemd-inhibit exited with status 1: Access denied."
  const std::string detail = drain(errors.read.get(), Clock::now() + kChildExitTimeout);
  const int status = reap(child, kChildExitTimeout);
  throw powerAssertionFailed(
      fmt::format("{}{}{}.", describeExit(program, status), detail.empty() ? "" : ": ", detail));
}

}  // namespace

bool logindAppearsAvailable() {
  // systemd creates this directory when it runs as the init system, so its absence rules logind
  // out early.
  if (!exists("/run/systemd/system", S_IFDIR)) return false;
  std::string bus = "/run/dbus/system_bus_socket";
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    const std::string_view text = address;
    if (text.starts_with("unix:path=")) {
      // Cuts the path out between the 10-character prefix and the first comma. In
      // "unix:path=/run/bus,guid=1" the comma is at 18, so 18 - 10 = 8 characters give "/run/bus".
      // Other address forms leave the default path in place.
      bus = std::string(text.substr(10, text.find(',') == std::string_view::npos
                                            ? std::string_view::npos
                                            : text.find(',') - 10));
    }
  }
  // Shows that the socket exists, not that logind answers; if it does not, takeLock() fails later.
  return exists(bus.c_str(), S_IFSOCK);
}

IdleSleepAssertion::IdleSleepAssertion(IdleSleepAssertionOptions options)
    : options_(std::move(options)) {}

// Can block for up to kChildExitTimeout while the child ends, as release() can.
IdleSleepAssertion::~IdleSleepAssertion() {
  std::lock_guard lock(mutex_);
  releaseLocked();
}

void IdleSleepAssertion::acquire() {
  std::lock_guard lock(mutex_);
  if (held_ && child_ > 0) {
    int status = 0;
    // 0 means the child still runs and the lock stands. An ended child is reaped by this very
    // call, so its pid must be forgotten and not waited for again.
    if (::waitpid(child_, &status, WNOHANG) == 0) return;
    // The child ended on its own (killed, or logind went away): the lock is gone.
    powerLog()->warn("the idle inhibitor ended ({}); taking the lock again",
                     describeExit(options_.inhibitExecutable, status));
    ::close(holdPipe_);
    ::close(errorPipe_);
    holdPipe_ = errorPipe_ = -1;
    child_ = -1;
    // Cleared before the new attempt, so if takeLock() throws, the object is left as not held and
    // without stale descriptors.
    held_ = false;
  }
  // Still held at this point means held as state only, without a child to check.
  if (held_) return;
  // A value set in the options overrides the probe.
  if (!(options_.logindAvailable ? *options_.logindAvailable : logindAppearsAvailable())) {
    // Static, so the message appears once per process and not once per object.
    static std::once_flag said;
    std::call_once(said, [] {
      powerLog()->info(
          "logind is not running here: the idle-sleep assertion is held as state "
          "only and does not keep this computer awake");
    });
    held_ = true;
    return;
  }
  // mutex_ stays locked while this waits for logind, so release() and isHeld() on other threads
  // wait as well.
  const HeldLock taken = takeLock(options_);
  child_ = taken.child;
  holdPipe_ = taken.holdPipe;
  errorPipe_ = taken.errorPipe;
  held_ = true;
}

void IdleSleepAssertion::release() {
  std::lock_guard lock(mutex_);
  releaseLocked();
}

// Returns the recorded state without looking at the child; acquire() is where an ended child is
// noticed.
bool IdleSleepAssertion::isHeld() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// The caller must hold mutex_.
void IdleSleepAssertion::releaseLocked() {
  if (!held_) return;
  held_ = false;
  if (child_ <= 0) return;
  ::close(holdPipe_);  // cat reads end of file, exits, and systemd-inhibit with it
  holdPipe_ = -1;
  // The hold pipe has to be closed before this wait, or cat would keep blocking until the timeout
  // kills the child. The error pipe is closed after it, because the child may still write while
  // ending.
  const int status = reap(child_, kChildExitTimeout);
  ::close(errorPipe_);
  errorPipe_ = -1;
  child_ = -1;
  // Only logged, since the destructor comes through here too. A child killed after the timeout
  // shows up as killed by signal 9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    powerLog()->warn("the idle inhibitor ended badly on release: {}",
                     describeExit(options_.inhibitExecutable, status));
  }
}

}  // namespace corvel::power
