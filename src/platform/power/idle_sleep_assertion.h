// Keeps this computer from idle sleep while the agent hosts applications: a logind "idle"
// inhibitor lock held by a systemd-inhibit child for as long as the assertion is held. Where no
// logind runs (containers, CI) the assertion is held as state only, which the log says once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::power {

/// The reason the lock is taken with, shown by the system's power tools.
inline constexpr std::string_view kIdleSleepAssertionName =
    "Tavrin Server Mode is actively hosting local applications.";

struct IdleSleepAssertionOptions {
  /// The inhibitor program; an absolute path, so the agent's PATH cannot choose it.
  std::string inhibitExecutable = "/usr/bin/systemd-inhibit";
  /// Whether logind runs here; absent: detected (systemd booted and a system bus socket).
  std::optional<bool> logindAvailable = std::nullopt;
  /// How long taking the lock may take before it counts as failed.
  std::chrono::milliseconds lockTimeout = std::chrono::seconds(10);
};

/// Holds at most one inhibitor lock. Safe to call from any thread: every call is serialised by
/// one mutex, held across starting and stopping the child so that two acquires never take two
/// locks. The child holds the lock through a pipe from this process: when the pipe closes (a
/// release, or this process dying) the child ends and logind drops the lock. Whoever holds the
/// assertion destroys it; the destructor releases and reaps the child.
class IdleSleepAssertion {
 public:
  explicit IdleSleepAssertion(IdleSleepAssertionOptions options = {});
  ~IdleSleepAssertion();
  IdleSleepAssertion(const IdleSleepAssertion&) = delete;
  IdleSleepAssertion& operator=(const IdleSleepAssertion&) = delete;

  /// Makes sure the lock is held; returns at once when it is. Throws the agent's DomainError
  /// 1901 (powerAssertionFailed) with the platform's reason when the lock cannot be taken;
  /// nothing is held then and a later call tries again. Blocks up to `lockTimeout`.
  void acquire();
  /// Makes sure no lock is held; never fails. Waits for the child to end.
  void release();
  bool isHeld() const;

 private:
  void releaseLocked();  // requires mutex_

  const IdleSleepAssertionOptions options_;
  mutable std::mutex mutex_;
  bool held_ = false;   // Guarded by mutex_.
  pid_t child_ = -1;    // Guarded by mutex_. The systemd-inhibit child, when one holds the lock.
  int holdPipe_ = -1;   // Guarded by mutex_. Its stdin: closing it ends the child.
  int errorPipe_ = -1;  // Guarded by mutex_. Its stderr, read by no one while the lock is held.
};

/// True when systemd is the init system and a system bus socket exists, so logind can answer.
bool logindAppearsAvailable();

}  // namespace corvel::power
