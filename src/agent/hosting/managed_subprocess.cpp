#include "agent/hosting/managed_subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string_view>

#include "platform/ipc/unique_fd.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::ipc::UniqueFd;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

constexpr std::size_t kMaximumInheritedDescriptors = 8;
constexpr std::size_t kMaximumPayloadBytes = 65536;
constexpr std::size_t kMaximumTotalPayloadBytes = 262144;
constexpr std::size_t kMaximumLabelCharacters = 64;
constexpr int kLowestChildDescriptor = 3;
constexpr int kHighestChildDescriptor = 63;
// Descriptors the agent holds for the child while it starts sit at or above this, clear of every
// number a child end is moved to.
constexpr int kHighDescriptorFloor = 128;
constexpr std::chrono::seconds kTerminationGrace{2};

constexpr std::string_view kUnsafeRequest = "Tavrin refused an unsafe managed process request.";
constexpr std::string_view kLaunchFailed =
    "Tavrin could not launch an agent-owned runtime process.";

[[noreturn]] void refuse() {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                    std::string(kUnsafeRequest));
}

[[noreturn]] void failLaunch(std::string reason) {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processLaunchFailed,
                                    std::string(kLaunchFailed), std::move(reason));
}

bool isChildNumber(std::int32_t fd) {
  return fd >= kLowestChildDescriptor && fd <= kHighestChildDescriptor;
}

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Debian 12's <sys/pidfd.h> lacks C linkage for C++; the system calls are used directly.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0));
}

class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (::posix_spawn_file_actions_init(&actions_) != 0) {
      failLaunch("Could not initialize managed process descriptors.");
    }
  }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (::posix_spawnattr_init(&attributes_) != 0) {
      failLaunch("Could not initialize managed process attributes.");
    }
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Linux has no spawn flag that closes every descriptor by default; the child's table is cleared
// by file actions instead (see closeEverythingElse). The flag set here gives the child an empty
// signal mask and default dispositions: the agent blocks or ignores signals that the gateway
// must still die of.
void isolate(SpawnAttributes& attributes) {
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (::posix_spawnattr_setsigmask(attributes.get(), &none) != 0 ||
      ::posix_spawnattr_setsigdefault(attributes.get(), &all) != 0 ||
      ::posix_spawnattr_setflags(attributes.get(),
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
    failLaunch("Could not isolate managed process descriptors.");
  }
}

// Moves `fd` to the lowest free number of at least 128, close-on-exec, and closes the original.
UniqueFd moveHigh(UniqueFd fd) {
  UniqueFd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kHighDescriptorFloor));
  return high;
}

// After the named descriptors are in place, closes every other number in the child: the ones
// below the highest target one by one, the rest with closefrom. The agent's own descriptors
// should all be close-on-exec already; this holds even for one that a library opened without.
void closeEverythingElse(SpawnFileActions& actions, const std::set<int>& targets) {
  const int highest = targets.empty() ? 2 : *targets.rbegin();
  for (int fd = kLowestChildDescriptor; fd <= highest; ++fd) {
    if (targets.contains(fd)) continue;
    if (::posix_spawn_file_actions_addclose(actions.get(), fd) != 0) {
      failLaunch("Could not isolate managed process descriptors.");
    }
  }
  if (::posix_spawn_file_actions_addclosefrom_np(actions.get(), highest + 1) != 0) {
    failLaunch("Could not isolate managed process descriptors.");
  }
}

// NUL-terminated copies of `texts` with a null pointer at the end, alive as long as the holder.
class CStringList {
 public:
  explicit CStringList(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  ~CStringList() {
    for (auto& text : texts_) corvel::zeroize(text);
  }
  CStringList(const CStringList&) = delete;
  CStringList& operator=(const CStringList&) = delete;
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Writes the whole payload, then closes the pipe, so the child reads exactly it and end of
// file. A child that stops reading only ends the write early.
void writePayload(UniqueFd fd, corvel::SecretBytes payload) {
  sigset_t pipeSignal;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);  // a closed reader gives EPIPE instead
  std::size_t written = 0;
  while (written < payload.size()) {
    const ssize_t count = ::write(fd.get(), payload.data() + written, payload.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace

// --- ManagedSubprocessControlChannel ------------------------------------------------------------

ManagedSubprocessControlChannel::~ManagedSubprocessControlChannel() { close(); }

void ManagedSubprocessControlChannel::close() {
  std::lock_guard lock(mutex_);
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

// --- ManagedSubprocess
// -----------------------------------------------------------------------------

ManagedSubprocess::ManagedSubprocess(
    pid_t processIdentifier, int pidfd,
    std::shared_ptr<ManagedSubprocessControlChannel> retainedControlChannel)
    : pid_(processIdentifier), pidfd_(pidfd), channel_(std::move(retainedControlChannel)) {
  reaper_ = std::thread([this] {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    exited_ = true;
    waitStatus_ = status;
    reaped_.notify_all();
  });
}

ManagedSubprocess::~ManagedSubprocess() {
  if (isRunning()) terminate();  // the owner terminates first; this is the backstop
  reaper_.join();
  std::vector<std::thread> writers;
  {
    std::lock_guard lock(mutex_);
    writers.swap(writers_);
  }
  for (auto& writer : writers) writer.join();
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ManagedSubprocess::signal(int number) const {
  if (pidfd_ >= 0) return pidfdSendSignal(pidfd_, number) == 0;
  return ::kill(pid_, number) == 0;
}

bool ManagedSubprocess::runningLocked() const { return !exited_ && signal(0); }

bool ManagedSubprocess::isRunning() const {
  std::lock_guard lock(mutex_);
  return runningLocked();
}

std::optional<int> ManagedSubprocess::waitStatus() const {
  std::lock_guard lock(mutex_);
  return waitStatus_;
}

std::optional<int> ManagedSubprocess::exitCode() const {
  const std::optional<int> status = waitStatus();
  if (!status) return std::nullopt;
  if ((*status & 0x7f) != 0) return (*status & 0x7f) + 128;  // ended by a signal
  return (*status >> 8) & 0xff;
}

void ManagedSubprocess::terminate() {
  if (channel_) channel_->close();  // the child sees its control socket close
  std::unique_lock lock(mutex_);
  if (!runningLocked()) return;
  signal(SIGTERM);
  reaped_.wait_until(lock, std::chrono::steady_clock::now() + kTerminationGrace,
                     [this] { return exited_ || !signal(0); });
  if (runningLocked()) signal(SIGKILL);  // the reaper records the end
}

void ManagedSubprocess::adoptWriter(std::thread writer) {
  std::lock_guard lock(mutex_);
  writers_.push_back(std::move(writer));
}

// --- ManagedSubprocessLauncher
// ---------------------------------------------------------------------

void ManagedSubprocessLauncher::validate(
    const SubprocessRequest& request,
    const std::optional<RetainedSubprocessSocketDescriptor>& retaining) {
  if (request.executable.empty() || !request.executable.string().starts_with('/')) refuse();
  if (request.standardInput) refuse();
  const auto& inherited = request.inheritedDescriptors;
  if (inherited.size() > kMaximumInheritedDescriptors) refuse();
  std::set<std::int32_t> numbers;
  std::size_t total = 0;
  for (const auto& descriptor : inherited) {
    if (!numbers.insert(descriptor.childFileDescriptor).second) refuse();
    if (!isChildNumber(descriptor.childFileDescriptor)) refuse();
    if (descriptor.payload.empty() || descriptor.payload.size() > kMaximumPayloadBytes) refuse();
    total += descriptor.payload.size();
  }
  if (total > kMaximumTotalPayloadBytes) refuse();
  if (retaining) {
    if (!isChildNumber(retaining->childFileDescriptor) ||
        numbers.contains(retaining->childFileDescriptor)) {
      refuse();
    }
    const std::string& label = retaining->label;
    if (label.empty() || label.size() > kMaximumLabelCharacters ||
        !std::all_of(label.begin(), label.end(), isLabelCharacter)) {
      refuse();
    }
  }

  // No secret's text in the arguments or the environment. The trimmed form counts too: the
  // gateway trims what it reads, so a token with a line feed is the same token.
  std::vector<std::string> candidates(request.arguments.begin(), request.arguments.end());
  for (const auto& [key, value] : request.environment) candidates.push_back(key + "=" + value);
  for (const auto& descriptor : inherited) {
    const std::string_view payload = descriptor.payload.view();
    if (!corvel::isValidUtf8(payload)) continue;
    const std::string_view core = trimmed(payload);
    for (const auto& candidate : candidates) {
      if (candidate.find(payload) != std::string::npos ||
          (!core.empty() && candidate.find(core) != std::string::npos)) {
        refuse();
      }
    }
  }
  for (auto& candidate : candidates) corvel::zeroize(candidate);
}

std::shared_ptr<RuntimeManagedProcess> ManagedSubprocessLauncher::launch(
    const SubprocessRequest& request,
    const std::optional<RetainedSubprocessSocketDescriptor>& retaining) const {
  validate(request, retaining);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  isolate(attributes);

  if (::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0) {
    failLaunch("Could not protect managed process input and output.");
  }

  std::set<int> targets;
  std::vector<UniqueFd> childEnds;  // closed in the agent once the child runs
  std::vector<UniqueFd> writeEnds;  // one per inherited descriptor, in request order
  for (const auto& descriptor : request.inheritedDescriptors) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) failLaunch("Could not create a managed secret descriptor.");
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    UniqueFd high = moveHigh(std::move(readEnd));
    if (!high ||
        ::posix_spawn_file_actions_adddup2(actions.get(), high.get(),
                                           descriptor.childFileDescriptor) != 0 ||
        ::posix_spawn_file_actions_addclose(actions.get(), high.get()) != 0) {
      failLaunch("Could not assign a managed secret descriptor.");
    }
    targets.insert(descriptor.childFileDescriptor);
    childEnds.push_back(std::move(high));
    writeEnds.push_back(std::move(writeEnd));
  }

  UniqueFd retained;
  if (retaining) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      failLaunch("Could not create a managed control descriptor.");
    }
    UniqueFd agentEnd = moveHigh(UniqueFd(pair[0]));
    UniqueFd childEnd = moveHigh(UniqueFd(pair[1]));
    if (!agentEnd || !childEnd ||
        ::posix_spawn_file_actions_addclose(actions.get(), agentEnd.get()) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), childEnd.get(),
                                           retaining->childFileDescriptor) != 0 ||
        ::posix_spawn_file_actions_addclose(actions.get(), childEnd.get()) != 0) {
      failLaunch("Could not assign a managed control descriptor.");
    }
    targets.insert(retaining->childFileDescriptor);
    retained = std::move(agentEnd);
    childEnds.push_back(std::move(childEnd));
  }
  closeEverythingElse(actions, targets);

  if (request.currentDirectory && (request.currentDirectory->empty() ||
                                   ::posix_spawn_file_actions_addchdir_np(
                                       actions.get(), request.currentDirectory->c_str()) != 0)) {
    failLaunch("Could not set the managed process working directory.");
  }

  std::vector<std::string> argumentTexts{request.executable.string()};
  argumentTexts.insert(argumentTexts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environmentTexts;
  for (const auto& [key, value] : request.environment)
    environmentTexts.push_back(key + "=" + value);
  CStringList argv(std::move(argumentTexts));
  CStringList envp(std::move(environmentTexts));

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, request.executable.c_str(), actions.get(),
                                    attributes.get(), argv.get(), envp.get());
  if (spawned != 0) {
    failLaunch("Could not start the managed runtime process (error " + std::to_string(spawned) +
               ").");
  }
  childEnds.clear();

  auto channel =
      retained ? std::make_shared<ManagedSubprocessControlChannel>(retained.release()) : nullptr;
  auto process = std::make_shared<ManagedSubprocess>(pid, pidfdOpen(pid), std::move(channel));
  for (std::size_t index = 0; index < writeEnds.size(); ++index) {
    process->adoptWriter(std::thread(writePayload, std::move(writeEnds[index]),
                                     request.inheritedDescriptors[index].payload.clone()));
  }
  return process;
}

}  // namespace tavrin
