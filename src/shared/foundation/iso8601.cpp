#include "shared/foundation/iso8601.h"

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
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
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
  auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
               std::chrono::milliseconds(milliseconds);
  return time_point_cast<system_clock::duration>(local - minutes(offsetMinutes));
}

/// The text with its first fraction cut or padded to three digits; absent without a fraction.
std::optional<std::string> normalizedToMilliseconds(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::size_t end = dot + 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == dot + 1) return std::nullopt;
  std::string run(text.substr(dot + 1, std::min<std::size_t>(3, end - dot - 1)));
  run.resize(3, '0');
  std::string out(text.substr(0, dot + 1));
  out += run;
  out += text.substr(end);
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
