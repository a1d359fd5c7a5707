// The test binary's entry: runs the tests, or plays a child role when asked to through the
// environment (a service that dies mid-call, a server of another user).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ipc/ipc_test_support.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"

extern char** environ;

namespace corvel::ipc::test {
namespace {

void report(std::string_view message) {
  while (!message.empty()) {
    const ssize_t written = ::write(kChildReportFd, message.data(), message.size());
    if (written <= 0) std::_Exit(20);
    message.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Serves the desktop service and keeps every runtimeStatus call unanswered, reporting "C" for
// each; reports "R" once it accepts. Runs until it is killed.
int holdCalls() {
  std::mutex mutex;
  std::vector<IncomingCall> held;
  Listener listener(kRuntimeAgentService, sameUserPolicy());
  listener.handle("runtimeStatus:withReply:", [&](IncomingCall& call) {
    {
      std::lock_guard lock(mutex);
      held.push_back(std::move(call));
    }
    report("C");
  });
  listener.start();
  report("R");
  for (;;) ::pause();
}

// Serves runtimeStatus by answering every call twice: the second answer must never leave the
// process (with assertions on, it aborts). Reports "R" once it accepts.
int answerTwice() {
  const rlimit noCore{.rlim_cur = 0, .rlim_max = 0};  // the abort is expected: no core file
  ::setrlimit(RLIMIT_CORE, &noCore);
  Listener listener(kRuntimeAgentService, sameUserPolicy());
  listener.handle("runtimeStatus:withReply:", [](IncomingCall& call) {
    call.reply(call.body());
    auto again = call.body();
    again.push_back('+');
    call.reply(again);
  });
  listener.start();
  report("R");
  for (;;) ::pause();
}

// Listens on argv[1] as uid and gid 65534 (the socket is bound while still root, in root's
// directory, then listened on as the other user: the credentials a client sees are taken at
// listen()). Reports "R" when listening, then the number of bytes a client sent before closing.
int foreignServer(int argc, char** argv) {
  if (argc < 2) return 10;
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 11;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 12;
  if (::listen(listening, 4) != 0) return 13;
  report("R");
  const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return 14;
  std::size_t received = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(client, buffer, sizeof buffer);
    if (count <= 0) break;
    received += static_cast<std::size_t>(count);
  }
  report(std::to_string(received));
  return 0;
}

// Connects to argv[1] on a descriptor that survives exec and reports "C". On a byte on standard
// input it executes argv[2] (a copy of this binary: other code in the same process) as the
// probe of that connection.
int connectThenExec(int argc, char** argv) {
  if (argc < 3) return 10;
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 11;
  report("C");
  char byte;
  if (::read(STDIN_FILENO, &byte, 1) != 1) return 12;
  ::setenv(kChildRoleVariable, "probe", 1);
  std::string descriptor = std::to_string(socket);
  char* arguments[] = {argv[2], descriptor.data(), nullptr};
  ::execv(argv[2], arguments);
  return 13;
}

// On the connection inherited as descriptor argv[1]: reports "E", then "H" once the hello came,
// then "A" when a call on it is answered or "X" when the connection ended first.
int probe(int argc, char** argv) {
  if (argc < 2) return 10;
  report("E");
  const int socket = std::atoi(argv[1]);
  const timeval patience{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  try {
    const auto hello = receiveFrame(socket);
    if (!hello || hello->header.type != FrameType::hello) {
      report("X");
      return 0;
    }
    report("H");
    if (sendFrame(socket, FrameType::call, 1, "runtimeStatus:withReply:", {}).error != 0) {
      report("X");
      return 0;
    }
    report(receiveFrame(socket) ? "A" : "X");
  } catch (const std::exception&) {
    report("X");
  }
  return 0;
}

// Serves runtimeStatus (echo) and then can make no more threads: its address space ends a
// little above what it uses, below the size of a thread's stack. Reports "R"; runs until killed.
int threadStarved() {
  Listener listener(kRuntimeAgentService, sameUserPolicy());
  listener.handle("runtimeStatus:withReply:", [](IncomingCall& call) { call.reply(call.body()); });
  listener.start();
  std::ifstream status("/proc/self/status");
  rlim_t used = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) used = std::stoull(line.substr(7)) * 1024;
  }
  if (used == 0) return 10;
  const rlimit limit{.rlim_cur = used + (2 << 20), .rlim_max = used + (2 << 20)};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 11;
  report("R");
  for (;;) ::pause();
}

}  // namespace

int runChildRole(std::string_view role, int argc, char** argv) {
  if (role == "connect-then-exec") return connectThenExec(argc, argv);
  if (role == "probe") return probe(argc, argv);
  if (role == "thread-starved") return threadStarved();
  if (role == "hold-calls") return holdCalls();
  if (role == "answer-twice") return answerTwice();
  if (role == "foreign-server") return foreignServer(argc, argv);
  return 2;
}

ChildProcess::ChildProcess(std::string_view role, const std::vector<std::string>& arguments) {
  Pipe pipe = makePipe();
  Pipe input = makePipe();
  // dup2 onto the report slot clears close-on-exec there; the slot must not be the pipe itself.
  if (pipe.writeEnd.get() == kChildReportFd) {
    pipe.writeEnd.reset(::fcntl(pipe.writeEnd.get(), F_DUPFD_CLOEXEC, 10));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe.writeEnd.get(), kChildReportFd);
  posix_spawn_file_actions_adddup2(&actions, input.readEnd.get(), STDIN_FILENO);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kChildRoleVariable) + "=" + std::string(role));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string self = "/proc/self/exe";
  std::vector<std::string> argvStorage{self};
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argvStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const int spawned =
      ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
  }
  report_ = std::move(pipe.readEnd);
  input_ = std::move(input.writeEnd);
}

void ChildProcess::send(std::string_view text) {
  ASSERT_EQ(::write(input_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

struct CapturedLog::State {
  std::shared_ptr<spdlog::logger> logger;
  std::ostringstream stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

CapturedLog::CapturedLog(std::string_view category) : state_(std::make_unique<State>()) {
  state_->logger = log::logger("com.fennbrook.corvel.ipc", category);
  state_->sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(state_->stream);
  state_->sink->set_pattern("%l %v");
  state_->logger->sinks().push_back(state_->sink);
}

CapturedLog::~CapturedLog() {
  auto& sinks = state_->logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), state_->sink), sinks.end());
}

std::string CapturedLog::text() const {
  state_->sink->flush();
  return state_->stream.str();
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(SIGKILL);
    wait();
  }
}

std::optional<std::string> ChildProcess::readReport(std::size_t count, Deadline deadline) {
  std::string received;
  while (received.size() < count) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{.fd = report_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[64];
    const ssize_t got =
        ::read(report_.get(), buffer, std::min(sizeof buffer, count - received.size()));
    if (got <= 0) return std::nullopt;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

std::string ChildProcess::readReportToEnd(Deadline deadline) {
  std::string received;
  while (auto more = readReport(1, deadline)) received += *more;
  return received;
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int ChildProcess::wait() {
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return status;
}

void IpcTest::SetUp() {
  char pattern[] = "/tmp/cvipc-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
  root_ = pattern;
  if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previousRuntimeDir_ = previous;
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
}

void IpcTest::TearDown() {
  if (previousRuntimeDir_) {
    ::setenv("XDG_RUNTIME_DIR", previousRuntimeDir_->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

DomainError failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const DomainError& error) {
    return error;
  }
  ADD_FAILURE() << "the call did not fail";
  return DomainError("none", 0, {});
}

std::optional<std::string> readToEnd(int fd, Deadline deadline) {
  std::string received;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

UniqueFd connectRaw(const std::filesystem::path& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << path << ": " << std::strerror(errno);
  const timeval patience{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return socket;
}

void sendHeaderWithDescriptors(int socket, const FrameHeader& header,
                               std::span<const int> descriptors) {
  auto encoded = encodeFrameHeader(header);
  iovec part{.iov_base = encoded.data(), .iov_len = encoded.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
  }
  ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(encoded.size()))
      << std::strerror(errno);
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string text(std::span<const std::uint8_t> data) { return {data.begin(), data.end()}; }

}  // namespace corvel::ipc::test

int main(int argc, char** argv) {
  if (const char* role = std::getenv(corvel::ipc::test::kChildRoleVariable)) {
    return corvel::ipc::test::runChildRole(role, argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests run in a fresh copy of the binary: the tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
