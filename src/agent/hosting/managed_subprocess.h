// The launcher of the agent's one long-lived child, the tunnel gateway. Unlike the runner of
// short tools it returns as soon as the child runs, with a handle that reaps it in the
// background. The child gets nothing of the agent's descriptor table but what is named:
// /dev/null on 0-2, each secret on a pipe at its fixed number (written by the agent, then
// closed), and optionally one end of a control socket pair. Secrets never reach argv or the
// environment: a request in which they would is refused.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/subprocess_runner.h"

namespace tavrin {

/// The optional control socket of a launch: the child's end lands on `childFileDescriptor`.
struct RetainedSubprocessSocketDescriptor {
  std::int32_t childFileDescriptor = 0;  // 3 to 63, none of the secrets' numbers
  std::string label;                     // 1 to 64 of [A-Za-z0-9._-]; never passed to the child

  bool operator==(const RetainedSubprocessSocketDescriptor&) const = default;
};

/// The agent's end of the control socket pair, shared by the process handle and the control
/// client. Every use of the descriptor happens under `mutex()`: the control client holds it for
/// a whole exchange, so closing waits for a running exchange to end. Closed at the latest when
/// the last owner lets go.
class ManagedSubprocessControlChannel {
 public:
  explicit ManagedSubprocessControlChannel(int descriptor) : descriptor_(descriptor) {}
  ~ManagedSubprocessControlChannel();
  ManagedSubprocessControlChannel(const ManagedSubprocessControlChannel&) = delete;
  ManagedSubprocessControlChannel& operator=(const ManagedSubprocessControlChannel&) = delete;

  std::mutex& mutex() { return mutex_; }
  /// The open descriptor or -1. Read it only while holding mutex().
  int descriptorLocked() const { return descriptor_; }
  /// Closes the descriptor once; takes mutex() (waits for a running exchange).
  void close();

 private:
  std::mutex mutex_;
  int descriptor_;  // Guarded by mutex_.
};

/// What the gateway supervisor needs of a launched child.
class RuntimeManagedProcess {
 public:
  virtual ~RuntimeManagedProcess() = default;
  virtual pid_t processIdentifier() const = 0;
  virtual std::shared_ptr<ManagedSubprocessControlChannel> retainedControlChannel() const = 0;
  /// Not yet reaped, and signal 0 still reaches it.
  virtual bool isRunning() const = 0;
  /// Absent until reaped; then the exit status, or 128 plus the signal that ended it.
  virtual std::optional<int> exitCode() const = 0;
  /// Closes the control channel, sends SIGTERM, waits up to 2 s for the end and sends SIGKILL
  /// when it still runs (without waiting after it). Blocks; never throws.
  virtual void terminate() = 0;
};

/// One launched child. Owns the reaper thread and the secret writers: the destructor terminates a
/// child that still runs (a backstop: callers terminate first) and joins them all.
class ManagedSubprocess final : public RuntimeManagedProcess {
 public:
  /// Takes the pidfd (-1 when the kernel has none) and starts the reaper.
  ManagedSubprocess(pid_t processIdentifier, int pidfd,
                    std::shared_ptr<ManagedSubprocessControlChannel> retainedControlChannel);
  ~ManagedSubprocess() override;
  ManagedSubprocess(const ManagedSubprocess&) = delete;
  ManagedSubprocess& operator=(const ManagedSubprocess&) = delete;

  pid_t processIdentifier() const override { return pid_; }
  std::shared_ptr<ManagedSubprocessControlChannel> retainedControlChannel() const override {
    return channel_;
  }
  bool isRunning() const override;
  std::optional<int> exitCode() const override;
  void terminate() override;

  /// The raw wait status once reaped.
  std::optional<int> waitStatus() const;
  /// Hands a secret writer to the handle, which joins it before it dies.
  void adoptWriter(std::thread writer);

 private:
  bool runningLocked() const;  // requires mutex_
  bool signal(int number) const;

  const pid_t pid_;
  const int pidfd_;
  const std::shared_ptr<ManagedSubprocessControlChannel> channel_;
  mutable std::mutex mutex_;
  std::condition_variable reaped_;
  bool exited_ = false;               // Guarded by mutex_.
  std::optional<int> waitStatus_;     // Guarded by mutex_.
  std::vector<std::thread> writers_;  // Guarded by mutex_.
  std::thread reaper_;
};

class RuntimeManagedProcessLaunching {
 public:
  virtual ~RuntimeManagedProcessLaunching() = default;
  /// Validates, then spawns. Throws invalidRequest (1002) "Tavrin refused an unsafe managed
  /// process request." before anything is created, or processLaunchFailed (1501) with the step's
  /// reason; nothing runs and no descriptor stays open then. The request's timeout, capture cap
  /// and cancellation identifier are not used.
  virtual std::shared_ptr<RuntimeManagedProcess> launch(
      const SubprocessRequest& request,
      const std::optional<RetainedSubprocessSocketDescriptor>& retaining) const = 0;
};

class ManagedSubprocessLauncher final : public RuntimeManagedProcessLaunching {
 public:
  std::shared_ptr<RuntimeManagedProcess> launch(
      const SubprocessRequest& request,
      const std::optional<RetainedSubprocessSocketDescriptor>& retaining) const override;

  /// The refusal of launch(), alone.
  static void validate(const SubprocessRequest& request,
                       const std::optional<RetainedSubprocessSocketDescriptor>& retaining);
};

}  // namespace tavrin
