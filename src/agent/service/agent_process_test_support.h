// What the agent's process tests share: the built agent from the signed bundle as a child
// process with private user directories, signed copies of the small client, and the reading of
// both programs' output.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/bundle_signer.h"
#include "platform/codesign/signing_key.h"

namespace tavrin::process_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Applies to each wait anew, not to a whole test: a test with three waits may take up to three
// times as long before it fails.
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr std::string_view kDesktopClientPath = "Contents/MacOS/corvel-desktop";
constexpr std::string_view kCLIClientPath = "Contents/Helpers/tavrin";

// Never negative, because poll takes a negative timeout as "wait forever"; a deadline already
// passed gives 0, a poll that returns at once.
inline int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// A child process with its standard output and error captured. The destructor kills and reaps
// a child that the test has not waited for.
class Child {
 public:
  // The values double as indexes into fds_ and buffers_, so they must stay 0 and 1.
  enum Stream { out = 0, err = 1 };

  // The new process gets the test's own environment with the given entries set over it. A failure
  // after the fork cannot throw into the test, so it shows as an exit status: 126 when the change
  // of user fails, 127 when the program cannot be run.
  Child(const fs::path& executable, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment, std::optional<uid_t> user = std::nullopt) {
    std::array<int, 2> outPipe{}, errPipe{};
    // Close-on-exec keeps these descriptors out of the programs started here, this child and later
    // ones alike. The copies that dup2 makes below lack the flag and survive as the standard
    // streams.
    if (::pipe2(outPipe.data(), O_CLOEXEC) != 0 || ::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int devNull = ::open("/dev/null", O_RDONLY);
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(outPipe[1], STDOUT_FILENO);
      ::dup2(errPipe[1], STDERR_FILENO);
      // Runs after the fork, so the test's own environment is untouched. putenv keeps the pointer
      // instead of copying, which holds here because the strings outlive the exec.
      for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
      // Order matters: once the user id is given up, the process has no right left to change its
      // groups.
      if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                   ::setresuid(*user, *user, *user) != 0)) {
        ::_exit(126);
      }
      std::vector<char*> raw;
      for (std::string& argument : argv) raw.push_back(argument.data());
      // execv finds the end of the arguments by this null pointer.
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Only the read ends are kept. The write ends had to be closed above, or the parent itself
    // would hold the pipes open and never see their end.
    fds_ = {outPipe[0], errPipe[0]};
    // A descriptor that becomes readable when the process ends, which lets waitForExit wait with a
    // time limit; plain waitpid has none.
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  ~Child() {
    // After a reap the process id may belong to another process, so it must not be signalled
    // again.
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    if (pidFd_ >= 0) ::close(pidFd_);
  }

  // A copy would kill the same process and close the same descriptors twice.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Holds what has been read so far: it grows only inside waitFor and waitForExit, not while the
  // child runs unobserved.
  const std::string& text(Stream stream) const { return buffers_[stream]; }

  std::vector<std::string> lines(Stream stream) const {
    std::vector<std::string> out;
    std::istringstream in(buffers_[stream]);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  /// Reads until `stream` holds `needle`; false at the end of both streams or the deadline.
  bool waitFor(Stream stream, std::string_view needle) {
    // Searches everything read so far, so text that came with an earlier wait counts at once, and
    // text split between two reads is still found.
    return pumpUntil([&] { return buffers_[stream].find(needle) != std::string::npos; });
  }

  /// Reads both streams to their end and reaps the child: its exit status, or 128 + signal;
  /// absent at the deadline.
  std::optional<int> waitForExit() {
    const auto deadline = Clock::now() + kDeadline;
    // Never satisfied, so it reads until both streams end or time runs out. Reading before waiting
    // matters: a child blocked on a full pipe would never exit.
    pumpUntil([] { return false; });
    pollfd exited{pidFd_, POLLIN, 0};
    if (::poll(&exited, 1, remainingMilliseconds(deadline)) != 1) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // The condition is tested before each poll and once more after the last read, so text that
  // arrives just before the streams end is not missed. Both streams are watched together, which
  // keeps the child from blocking on the one nobody asked about.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kDeadline;
    while (!done()) {
      std::vector<pollfd> watched;
      for (int fd : fds_) {
        if (fd >= 0) watched.push_back({fd, POLLIN, 0});
      }
      if (watched.empty()) return false;
      const int ready = ::poll(watched.data(), watched.size(), remainingMilliseconds(deadline));
      if (ready <= 0) {
        // An interrupted poll is repeated against the same deadline, so signals cannot lengthen
        // the wait.
        if (ready < 0 && errno == EINTR) continue;
        return false;
      }
      for (const pollfd& entry : watched) {
        // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
        // the read then returns 0.
        if (entry.revents == 0) continue;
        const int stream = entry.fd == fds_[out] ? out : err;
        char chunk[4096];
        const ssize_t count = ::read(entry.fd, chunk, sizeof chunk);
        if (count > 0) {
          buffers_[stream].append(chunk, static_cast<std::size_t>(count));
        } else {
          ::close(fds_[stream]);
          // Marks the stream as ended: it is no longer polled, and the destructor does not close
          // it again.
          fds_[stream] = -1;
        }
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::array<int, 2> fds_{-1, -1};
  std::array<std::string, 2> buffers_;
  bool reaped_ = false;
};

// The outcome of the client program in words (see agent_test_client.cpp).
inline std::string outcomeOf(std::optional<int> exit) {
  if (!exit) return "still running at the deadline";
  switch (*exit) {
    case 0:
      return "answered";
    case 3:
      return "refused";
    case 4:
      return "interrupted";
    case 6:
      return "not set up";
  }
  // Other statuses keep their number, so a client killed by SIGKILL reads "exit 137", from 128 +
  // 9.
  return "exit " + std::to_string(*exit);
}

inline fs::path bundledAgent() { return TAVRIN_BUNDLED_AGENT; }
// The unsigned original. Tests run it directly as a stranger, and SignedClients installs its
// copies from it.
inline fs::path clientProgram() { return TAVRIN_AGENT_TEST_CLIENT; }

// Signed copies of the client: as the desktop application and as the command-line tool.
struct SignedClients {
  fs::path root;
  fs::path bundle;

  // Installs the same program twice, under two paths and two identifiers, and signs once both
  // copies are in place.
  SignedClients() {
    char pattern[] = "/tmp/tvac-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    bundle = root / "Clients.app";
    const std::vector<corvel::codesign::BundleExecutable> clients = {
        {std::string(kDesktopClientPath), "com.fennbrook.corvel"},
        {std::string(kCLIClientPath), "com.fennbrook.corvel.cli"}};
    for (const auto& client : clients) {
      corvel::codesign::installExecutable(clientProgram(), bundle, client.path);
    }
    corvel::codesign::signBundle(
        bundle, corvel::codesign::SigningKey::fromPemFile(TAVRIN_BUNDLE_SIGNING_KEY), clients);
  }
  ~SignedClients() {
    // Errors are swallowed, as a destructor must not throw over a leftover temporary file.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path desktop() const { return bundle / kDesktopClientPath; }
  fs::path cli() const { return bundle / kCLIClientPath; }
};

class AgentProcessTest : public ::testing::Test {
 protected:
  // Signing is done once for the suite. Without a key or a built agent clients_ stays null, which
  // SetUp turns into a skip of each test.
  static void SetUpTestSuite() {
    if (std::string_view(TAVRIN_BUNDLE_SIGNING_KEY).empty() || !fs::exists(bundledAgent())) return;
    clients_ = std::make_unique<SignedClients>();
  }
  static void TearDownTestSuite() { clients_.reset(); }

  void SetUp() override {
    if (!clients_) GTEST_SKIP() << "the build assembles no signed bundle (no signing key)";
    // Short, so that socket paths stay far below the 108 bytes of an address.
    char pattern[] = "/tmp/tvap-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    root_ = pattern;
    fs::create_directory(root_ / "run");
    // Owner only, as a user's runtime directory is expected to be.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directory(root_ / "data");
    // A home of its own too: the agent reads the tool's link under it.
    fs::create_directory(root_ / "home");
    environment_ = {"XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                    "XDG_DATA_HOME=" + (root_ / "data").string(),
                    "HOME=" + (root_ / "home").string()};
  }

  void TearDown() override {
    std::error_code ignored;
    // TearDown also runs after a skipped SetUp, when no directory was made and root_ is empty.
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // Returns once the agent reports that it serves, so a client may connect right away. If that
  // fails the test is marked failed but continues with the child it got.
  std::unique_ptr<Child> startAgent() {
    auto agent = std::make_unique<Child>(bundledAgent(), std::vector<std::string>{}, environment_);
    EXPECT_TRUE(agent->waitFor(Child::err, "runtime-agent/lifecycle] serving"))
        << agent->text(Child::err);
    return agent;
  }

  // Does not wait, so several clients can run side by side; the caller collects each with
  // waitForExit.
  std::unique_ptr<Child> startClient(const fs::path& program, std::vector<std::string> arguments) {
    return std::make_unique<Child>(program, std::move(arguments), environment_);
  }

  // SetUp leaves this one uncreated, so a test can prepare it with a mode of its own before the
  // agent starts.
  fs::path socketDirectory() const { return root_ / "run" / "tavrin"; }

  static inline std::unique_ptr<SignedClients> clients_;
  fs::path root_;
  std::vector<std::string> environment_;
};

}  // namespace tavrin::process_test
