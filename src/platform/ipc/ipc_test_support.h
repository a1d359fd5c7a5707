// What the transport's tests share: a private socket directory per test, a counter to wait on
// with a deadline, and the test binary itself as a child process (ipc_test_main.cpp plays the
// child roles).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/descriptors.h"
#include "platform/ipc/unique_fd.h"
#include "platform/ipc/wire_frame.h"
#include "shared/foundation/error.h"

namespace corvel::ipc::test {

using namespace std::chrono_literals;

/// The environment variable that makes the test binary play a child role.
inline constexpr const char* kChildRoleVariable = "CORVEL_IPC_TEST_CHILD";
/// The descriptor on which a child reports to its parent.
inline constexpr int kChildReportFd = 3;

int runChildRole(std::string_view role, int argc, char** argv);

/// Every test gets its own XDG_RUNTIME_DIR, so its sockets live in a fresh private directory
/// (short enough for a socket address) that child processes find through the environment.
class IpcTest : public ::testing::Test {
 public:
  /// A deadline for calls that are expected to succeed; only a hang reaches it.
  static Deadline generous() { return std::chrono::steady_clock::now() + 20s; }

 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path root_;

 private:
  std::optional<std::string> previousRuntimeDir_;
};

/// A count that other threads raise and a test waits on.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  int value() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  /// True once the count reached `target`; false if `deadline` came first.
  bool waitFor(int target, Deadline deadline = IpcTest::generous()) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return count_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

/// Opened once by a test, waited on by handlers; a handler that is never let through gives up
/// at its deadline, so a failed test cannot hang the listener's stop.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool waitOpen(Deadline deadline = IpcTest::generous()) {
    std::unique_lock lock(mutex_);
    return opened_.wait_until(lock, deadline, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

/// The DomainError that `action` throws; a test failure when it throws none.
DomainError failureOf(const std::function<void()>& action);

std::vector<std::uint8_t> bytes(std::string_view text);
std::string text(std::span<const std::uint8_t> data);

/// Everything `fd` yields up to its end of file, or nothing when `deadline` comes first.
std::optional<std::string> readToEnd(int fd, Deadline deadline = IpcTest::generous());

/// A bare connection to `path`, for speaking frames by hand; reads on it give up after 20 s.
UniqueFd connectRaw(const std::filesystem::path& path);

/// Writes `header` as it is, with `descriptors` attached, whatever the header announces.
void sendHeaderWithDescriptors(int socket, const FrameHeader& header,
                               std::span<const int> descriptors);

/// The test binary run again in a child role; its descriptor 3 is a pipe back to us and its
/// standard input a pipe from us. The destructor kills and reaps a child that is still running.
class ChildProcess {
 public:
  ChildProcess(std::string_view role, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Reads `count` bytes of the child's report, or nothing when it ends or the deadline passes.
  std::optional<std::string> readReport(std::size_t count, Deadline deadline = IpcTest::generous());
  /// The whole rest of the report, up to the child's end.
  std::string readReportToEnd(Deadline deadline = IpcTest::generous());
  /// Writes `text` to the child's standard input.
  void send(std::string_view text);
  pid_t pid() const { return pid_; }
  void kill(int signal);
  /// Reaps the child; its wait status.
  int wait();

 private:
  pid_t pid_ = -1;
  UniqueFd report_;
  UniqueFd input_;
};

/// The threads of this process right now.
int threadCount();

/// Lines logged by one of this layer's loggers while it lives; install before the code under
/// test starts, read after it stopped.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view category);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvel::ipc::test
