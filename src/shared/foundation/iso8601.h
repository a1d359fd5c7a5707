// Dates in exchanged documents: ISO 8601 internet date-times, written in UTC with whole
// seconds, read with or without a fraction of any length.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

using Timestamp = std::chrono::system_clock::time_point;

namespace CorvelISO8601 {

/// Reads YYYY-MM-DDTHH:MM:SS with an optional fraction and a zone of Z or +HH:MM / -HH:MM,
/// after trimming white space at both ends. A fraction is cut or padded to milliseconds.
/// Absent for anything else (a date without time, a fraction without digits or zone, ...).
std::optional<Timestamp> parse(std::string_view text);

/// YYYY-MM-DDTHH:MM:SSZ in UTC; any fraction of a second is dropped.
std::string format(Timestamp value);

}  // namespace CorvelISO8601
}  // namespace corvel
