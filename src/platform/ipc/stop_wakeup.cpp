/*
 * Makes the eventfd and signals it by adding one to its counter, which makes the descriptor
 * readable for poll().
 */
#include "platform/ipc/stop_wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace corvel::ipc {

int StopWakeup::openEvent() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void StopWakeup::Signal::operator()() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

}  // namespace corvel::ipc
