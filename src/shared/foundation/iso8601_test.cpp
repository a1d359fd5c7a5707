/*
 * Checks reading and writing of timestamps against expected values built from calendar types, not
 * from the parser itself. The accepted table covers trimming, fractions, offsets and calendar
 * edges; the refused table changes a valid text in one respect at a time. The writing tests then
 * show that fractions and offsets do not survive: output is in UTC with whole seconds. Each table
 * row has a reason that is printed when it fails.
 */
#include "shared/foundation/iso8601.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds the expected instant by adding the time of day to midnight UTC of the date. The parts are
// not range-checked, so callers must pass a real date.
Timestamp at(year_month_day date, hours h, minutes m, seconds s,
             milliseconds ms = milliseconds(0)) {
  return sys_days(date) + h + m + s + ms;
}

// Shared by the tables as 05:06:07 UTC, so that most rows state only their difference from it.
const Timestamp kBase = at(2025y / March / 4, 5h, 6min, 7s);

TEST(CorvelISO8601, ParsesInternetDateTimesWithAnyFraction) {
  // An offset is subtracted to reach UTC: 05:06:07-05:30 is -330 minutes, so 330 minutes are added
  // and the result is 10:36:07. Fractions are brought to three digits first: .5 becomes .500, and
  // .999999 becomes .999 without carrying into the next second. In the last row the run of number
  // characters is four long, so the cut removes the Arabic-Indic digit before the strict form sees
  // it.
  const struct {
    std::string_view text;
    Timestamp expected;
    std::string_view why;
  } cases[] = {
      {"2025-03-04T05:06:07Z", kBase, "plain"},
      {" 2025-03-04T05:06:07Z\n", kBase, "leading space, trailing line break"},
      {"\t\u00A02025-03-04T05:06:07Z\r\n\u2028", kBase, "Unicode white space"},
      {"2025-03-04T05:06:07.000Z", kBase, "zero fraction"},
      {"2025-03-04T05:06:07.123Z", kBase + 123ms, "three digits"},
      {"2025-03-04T05:06:07.5Z", kBase + 500ms, "one digit is padded"},
      {"2025-03-04T05:06:07.12Z", kBase + 120ms, "two digits are padded"},
      {"2025-03-04T05:06:07.1234567Z", kBase + 123ms, "seven digits are cut"},
      {"2025-03-04T05:06:07.999999Z", kBase + 999ms, "cut, never rounded"},
      {"2025-03-04T05:06:07.123456789+02:00", at(2025y / March / 4, 3h, 6min, 7s, 123ms),
       "nine digits and a positive offset"},
      {"2025-03-04T05:06:07+02:00", at(2025y / March / 4, 3h, 6min, 7s), "positive offset"},
      {"2025-03-04T05:06:07-05:30", at(2025y / March / 4, 10h, 36min, 7s), "negative offset"},
      {"2025-03-04T05:06:07-00:00", kBase, "negative zero offset"},
      {"2025-03-01T00:30:00+01:00", at(2025y / February / 28, 23h, 30min, 0s),
       "offset crosses into the previous month"},
      {"2025-12-31T23:59:59.5-01:00", at(2026y / January / 1, 0h, 59min, 59s, 500ms),
       "offset crosses into the next year"},
      {"2024-02-29T12:00:00Z", at(2024y / February / 29, 12h, 0min, 0s), "leap day"},
      {"2000-02-29T00:00:00Z", at(2000y / February / 29, 0h, 0min, 0s), "leap day of year 2000"},
      {"1969-12-31T23:59:59.750Z", sys_days(1970y / January / 1) - 250ms, "before the epoch"},
      {"2025-03-04T05:06:07.123\u0663Z", kBase + 123ms, "other-script digit past the third"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Compares an optional with a plain timestamp, so a refused text fails the check without being
    // dereferenced.
    EXPECT_EQ(CorvelISO8601::parse(c.text), c.expected) << c.text;
  }
}

TEST(CorvelISO8601, RefusesOtherForms) {
  // Several rows get past the first two attempts and fail only after normalising. In .5 followed
  // by an Arabic-Indic digit, that digit stays within the first three places and is no ASCII
  // digit. In "07.5Z junk" the fraction becomes .500, but text is left over after the zone. The
  // year 9999 is a valid date, refused because a 64-bit nanosecond clock ends in 2262 and would
  // wrap into another date.
  const struct {
    std::string_view text, why;
  } cases[] = {
      {"", "empty"},
      {" \n", "white space only"},
      {"2025-03-04", "date without time"},
      {"2025-03-04T05:06:07", "no zone"},
      {"2025-03-04T05:06:07.5", "fraction without zone"},
      {"2025-03-04T05:06:07.Z", "dot followed by the zone"},
      {"2025-03-04T05:06:07,5Z", "comma fraction"},
      {"2025-03-04T05:06:07.5\u0663Z", "other-script digit within the first three"},
      {"2025-03-04t05:06:07Z", "lowercase t"},
      {"2025-03-04T05:06:07z", "lowercase z"},
      {"2025-03-04 05:06:07Z", "space in place of T"},
      {"2025-03-04T05:06Z", "no seconds"},
      {"20250304T050607Z", "basic form"},
      {"25-03-04T05:06:07Z", "two-digit year"},
      {"2025-3-4T05:06:07Z", "one-digit month and day"},
      {"2025-03-04T05:06:07+0200", "offset without colon"},
      {"2025-03-04T05:06:07+02", "offset without minutes"},
      {"2025-03-04T05:06:07+24:00", "offset hours past 23"},
      {"2025-03-04T05:06:07+02:60", "offset minutes past 59"},
      {"2025-03-04T05:06:07ZZ", "text after the zone"},
      {"2025-03-04T05:06:07.5Z junk", "text after the zone, after normalising"},
      {"x2025-03-04T05:06:07Z", "text before the date"},
      {"2025-13-04T05:06:07Z", "month 13"},
      {"2025-00-04T05:06:07Z", "month 0"},
      {"2025-03-00T05:06:07Z", "day 0"},
      {"2025-04-31T05:06:07Z", "31 April"},
      {"2025-02-29T05:06:07Z", "leap day of a common year"},
      {"2100-02-29T05:06:07Z", "leap day of a century that is not a leap year"},
      {"2025-03-04T24:00:00Z", "hour 24"},
      {"2025-03-04T05:60:07Z", "minute 60"},
      {"2025-03-04T05:06:60Z", "second 60"},
      {"9999-12-31T23:59:59Z", "beyond what the clock holds"},
      {"2025-03-04T05:06:07.5\xFFZ", "not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Refusal is an empty result, not an exception; a throw would end the test at that row.
    EXPECT_EQ(CorvelISO8601::parse(c.text), std::nullopt) << c.text;
  }
}

TEST(CorvelISO8601, WritesWholeSecondsInUtc) {
  EXPECT_EQ(CorvelISO8601::format(kBase), "2025-03-04T05:06:07Z");

  // A fraction is dropped on writing, so reading back yields the whole second.
  std::string written = CorvelISO8601::format(kBase + 250ms);
  // The fraction is lost for good, so a timestamp with milliseconds does not compare equal to
  // itself after being written and read.
  EXPECT_EQ(written, "2025-03-04T05:06:07Z");
  EXPECT_EQ(CorvelISO8601::parse(written), kBase);

  // Dropping goes down in time, also before the epoch.
  EXPECT_EQ(CorvelISO8601::format(sys_days(1970y / January / 1) - 250ms), "1969-12-31T23:59:59Z");

  // 00:30:00.9 at +01:00 is 23:30:00.9 UTC on the day before. Writing keeps neither the original
  // offset nor the .9, so the date in the text changes from the 4th to the 3rd.
  auto withOffset = CorvelISO8601::parse("2025-03-04T00:30:00.9+01:00");
  ASSERT_TRUE(withOffset.has_value());
  EXPECT_EQ(CorvelISO8601::format(*withOffset), "2025-03-03T23:30:00Z");
}

}  // namespace
}  // namespace corvel
