/*
 * Reads the system clock with its test offset and converts between stored seconds and time points.
 */
#include "devcloud/clock.h"

namespace corvel::devcloud {

Seconds Clock::now() const { return secondsOf(std::chrono::system_clock::now()) + offset_.count(); }

Timestamp timestampOf(Seconds seconds) {
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(std::chrono::seconds(seconds)));
}

Seconds secondsOf(Timestamp timestamp) {
  // Floor rounds downwards even before 1970: -0.5 s becomes -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(timestamp.time_since_epoch()).count();
}

std::string isoDate(Seconds seconds) { return CorvelISO8601::format(timestampOf(seconds)); }

}  // namespace corvel::devcloud
