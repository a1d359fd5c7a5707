#include "shared/foundation/iso8601.h"

#include <algorithm>
#include <cstdio>

#include "shared/foundation/unicode.h"

namespace corvel::CorvelISO8601 {
namespace {

using namespace std::chrono;

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t index = at; index < at + count; ++index) {
    char c = text[index];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

/// The internet date-time form; `fraction` says whether exactly three fraction digits must
/// follow the seconds (the fractional form) or none may (the plain form).
std::optional<Timestamp> parseForm(std::string_view text, bool fraction) {
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  int milliseconds = 0;
  if (fraction) {
    if (at >= text.size() || text[at] != '.' || !digits(text, at + 1, 3, milliseconds)) {
      return std::nullopt;
    }
    at += 4;
  }
  int offsetMinutes = 0;
  if (at < text.size() && text[at] == 'Z') {
    at += 1;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offsetHours, offsetMinutePart;
    if (!digits(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offsetMinutePart) || offsetHours > 23 || offsetMinutePart > 59) {
      return std::nullopt;
    }
    offsetMinutes = (offsetHours * 60 + offsetMinutePart) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  sys_time<std::chrono::milliseconds> utc =
      sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
      std::chrono::milliseconds(milliseconds) - minutes(offsetMinutes);
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262); a date beyond that cannot
  // be held and must not wrap into another one.
  constexpr auto earliest = time_point_cast<std::chrono::milliseconds>(Timestamp::min());
  constexpr auto latest = time_point_cast<std::chrono::milliseconds>(Timestamp::max());
  if (utc <= earliest || utc >= latest) return std::nullopt;
  return time_point_cast<Timestamp::duration>(utc);
}

/// The text with its first fraction cut or padded to three digits; absent without a fraction.
/// The run is of Unicode number characters, so digits of other scripts past the third are cut
/// along with ASCII ones; any that remain make the fractional form refuse the text.
std::optional<std::string> normalizedToMilliseconds(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Text that is not UTF-8 could never pass the fractional form after normalising either.
  auto after = decodeUtf8(text.substr(dot + 1));
  if (!after) return std::nullopt;
  std::size_t end = 0;
  while (end < after->size() && isNumberCharacter((*after)[end])) ++end;
  if (end == 0) return std::nullopt;
  std::u32string run = after->substr(0, std::min<std::size_t>(3, end));
  run.resize(3, U'0');
  std::string out(text.substr(0, dot + 1));
  out += encodeUtf8(run);
  out += encodeUtf8(std::u32string_view(*after).substr(end));
  return out;
}

}  // namespace

std::optional<Timestamp> parse(std::string_view text) {
  std::string trimmed = trimWhiteSpace(text);
  if (auto plain = parseForm(trimmed, /*fraction=*/false)) return plain;
  if (auto fractional = parseForm(trimmed, /*fraction=*/true)) return fractional;
  auto normalized = normalizedToMilliseconds(trimmed);
  if (!normalized) return std::nullopt;
  return parseForm(*normalized, /*fraction=*/true);
}

std::string format(Timestamp value) {
  auto wholeSeconds = floor<seconds>(value);
  auto dayPoint = floor<days>(wholeSeconds);
  year_month_day date{dayPoint};
  hh_mm_ss time{wholeSeconds - dayPoint};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return buffer;
}

}  // namespace corvel::CorvelISO8601
