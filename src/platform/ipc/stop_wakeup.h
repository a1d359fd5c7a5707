// Turns a stop request into a readable eventfd, so that a poll() that watches it wakes up for it.
#pragma once

#include <cerrno>
#include <optional>
#include <stop_token>

#include "platform/ipc/unique_fd.h"

namespace corvel::ipc {

class StopWakeup {
 public:
  /// Makes no eventfd (fd() is negative) when `stop` can never be requested. When the eventfd
  /// cannot be made, calls `onFailure(errno)`, which is expected to throw.
  template <class OnFailure>
  StopWakeup(const std::stop_token& stop, OnFailure&& onFailure) {
    if (!stop.stop_possible()) return;
    event_.reset(openEvent());
    if (!event_) {
      onFailure(errno);
      return;
    }
    callback_.emplace(stop, Signal{event_.get()});
  }

  StopWakeup(const StopWakeup&) = delete;
  StopWakeup& operator=(const StopWakeup&) = delete;

  int fd() const { return event_.get(); }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept;
  };

  // A non-blocking, close-on-exec eventfd, or -1 with errno set.
  static int openEvent();

  UniqueFd event_;
  // Declared after the eventfd so that it is unregistered before the eventfd closes.
  std::optional<std::stop_callback<Signal>> callback_;
};

}  // namespace corvel::ipc
