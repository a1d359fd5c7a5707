// devcloud's clock: the system clock plus an offset that tests shift (a test hook), read in
// whole seconds so that every date devcloud writes round-trips exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "shared/foundation/iso8601.h"

namespace corvel::devcloud {

using Seconds = std::int64_t;  // seconds since the Unix epoch, as stored

class Clock {
 public:
  Seconds now() const;
  std::chrono::seconds offset() const { return offset_; }
  void setOffset(std::chrono::seconds offset) { offset_ = offset; }

 private:
  std::chrono::seconds offset_{0};
};

Timestamp timestampOf(Seconds seconds);
Seconds secondsOf(Timestamp timestamp);
/// YYYY-MM-DDTHH:MM:SSZ.
std::string isoDate(Seconds seconds);

}  // namespace corvel::devcloud
