/*
 * Exercises the JSON helpers through a small record, `Sample`, which holds a list of nested `Port`
 * records, so one document covers required, optional and defaulted fields, an enumeration, a
 * vector and recursion into records. Failing documents go through `decodeFailure`, which turns the
 * outcome into a string to compare with the expected message. Other tests probe the depth limit,
 * the edges of the integer types and the date form directly.
 */
#include "shared/foundation/json.h"

#include <gtest/gtest.h>

#include "shared/foundation/iso8601.h"

namespace corvel {
namespace {

enum class Shade { light, dark };
inline constexpr std::pair<Shade, std::string_view> kShadeNames[] = {
    {Shade::light, "light"},
    {Shade::dark, "dark"},
};
// Found by argument-dependent lookup: the template argument of `EnumTag<Shade>` brings this
// namespace into the search. It returns a reference because an array cannot be returned by value.
constexpr const auto& enumNames(EnumTag<Shade>) { return kShadeNames; }

struct Port {
  // The 16-bit width sets the largest accepted port to 65535, which the 65536 case below exceeds
  // by one.
  std::uint16_t port = 0;
  bool operator==(const Port&) const = default;
};
void to_json(Json& out, const Port& value) { putField(out, "port", value.port); }
void from_json(const Json& in, Port& value) {
  value.port = requireField<std::uint16_t>(in, "port");
}

struct Sample {
  std::string name;
  std::optional<std::string> note;
  Shade shade = Shade::light;
  std::vector<Port> services;
  bool enabled = false;
  bool operator==(const Sample&) const = default;
};
void to_json(Json& out, const Sample& value) {
  putField(out, "name", value.name);
  putOptional(out, "note", value.note);
  putField(out, "shade", value.shade);
  putField(out, "services", value.services);
  putField(out, "enabled", value.enabled);
}
void from_json(const Json& in, Sample& value) {
  value.name = requireField<std::string>(in, "name");
  value.note = optionalField<std::string>(in, "note");
  value.shade = requireField<Shade>(in, "shade");
  value.services = requireField<std::vector<Port>>(in, "services");
  // The fallback is true while the member's initial value is false, so a test can tell a missing
  // key from a field that was never assigned.
  value.enabled = fieldOr<bool>(in, "enabled", true);
}

// Success returns "decoded", so a document that should have been refused shows up as a mismatch.
// Any exception other than `JsonDecodeError` escapes and fails the test.
std::string decodeFailure(std::string_view text) {
  try {
    corvelDecode<Sample>(text);
  } catch (const JsonDecodeError& error) {
    return error.message();
  }
  return "decoded";
}

TEST(JsonRecords, RoundTripLeavesAbsentOptionalsOut) {
  // `enabled` is not set here, so it is written as false. Reading it back as false shows that the
  // fallback of true applies only to a missing or null key.
  Sample sample{.name = "a", .note = std::nullopt, .shade = Shade::dark, .services = {{80}}};
  Json encoded = encodeJson(sample);
  EXPECT_FALSE(encoded.contains("note"));
  EXPECT_EQ(encoded["shade"], "dark");
  EXPECT_EQ(decodeJson<Sample>(encoded), sample);
}

TEST(JsonRecords, NullAndMissingOptionalsReadAsAbsentAndDefaultsApply) {
  // The key "x" belongs to no field and must be ignored.
  auto sample =
      corvelDecode<Sample>(R"({"name":"a","note":null,"shade":"light","services":[],"x":1})");
  EXPECT_FALSE(sample.note.has_value());
  EXPECT_TRUE(sample.enabled);  // default when missing
  auto withNullDefault =
      corvelDecode<Sample>(R"({"name":"a","shade":"light","services":[],"enabled":null})");
  EXPECT_TRUE(withNullDefault.enabled);
}

TEST(JsonRecords, FailuresNameThePathOfTheFailingValue) {
  // Decoding stops at the first failure, so each well-formed text carries a single fault. For
  // "services[1].port" the error starts with an empty path, gains "port" from the field, "[1]"
  // from the vector and "services" from the outer field. A null name reports a wrong type and not
  // "is required", because `requireField` tests only for a missing key.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"shade":"light","services":[]})", "name: is required"},
      {R"({"name":null,"shade":"light","services":[]})", "name: expected a string"},
      {R"({"name":"a","shade":"Light","services":[]})", "shade: unknown value \"Light\""},
      {R"({"name":"a","shade":"light","services":[{"port":1},{"port":"80"}]})",
       "services[1].port: expected an integer"},
      {R"({"name":"a","shade":"light","services":[{"port":65536}]})",
       "services[0].port: number does not fit"},
      {R"({"name":"a","shade":"light","services":[{"port":-1}]})",
       "services[0].port: number does not fit"},
      {R"({"name":"a","shade":"light","services":[{"port":8.5}]})",
       "services[0].port: expected an integer"},
      {R"({"name":"a","shade":"light","services":[7]})", "services[0]: expected an object"},
      {R"({"name":"a","shade":"light","services":[],"enabled":1})", "enabled: expected a boolean"},
      {R"([])", "expected an object"},
      {R"({"name":)", "the data is not valid JSON"},
      // nlohmann reports a number that no double holds as out_of_range, not as a parse error.
      {R"({"name":"a","shade":"light","services":[{"port":1e999}]})", "the data is not valid JSON"},
      {R"({"name":"a","shade":"light","services":[{"port":-1e999}]})",
       "the data is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeFailure(c.text), c.message);
  }
}

// `nested(2)` gives "[[0]]", so the depth argument equals the nesting the parser counts.
std::string nested(std::size_t depth, std::string_view inner = "0") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonParse, NestingIsRefusedBeyondTheLimitBeforeAnyValueIsBuilt) {
  EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth)));
  // The object takes one of the 64 levels, which leaves 63 for the arrays.
  EXPECT_NO_THROW(parseJson("{\"a\":" + nested(kMaxJsonDepth - 1) + "}"));
  // The last two texts differ for a parser, since one is valid JSON and the other is not, yet both
  // must report the depth because that check runs first.
  const struct {
    std::string text;
    std::string_view why;
  } refused[] = {
      {nested(kMaxJsonDepth + 1), "one level too deep"},
      {"{\"a\":" + nested(kMaxJsonDepth) + "}", "an object counts as a level"},
      {nested(400'000), "the body that cost 30 MB per worker"},
      {std::string(400'000, '['), "unclosed, so not JSON either"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    try {
      parseJson(c.text);
      // A non-fatal failure lets the loop go on to the remaining cases.
      ADD_FAILURE() << "parsed";
    } catch (const JsonDecodeError& error) {
      // The exception type alone proves nothing here, as invalid JSON raises the same one; the
      // detail tells them apart.
      EXPECT_EQ(error.detail(), "the data is nested too deeply");
    }
  }
  // Brackets inside strings, escaped quotes included, are text.
  const std::string brackets(1000, '[');
  // In the JSON text the middle quote is escaped. A scan that took it for the end of the string
  // would count the second thousand brackets as nesting and refuse the document.
  EXPECT_EQ(parseJson("[\"" + brackets + "\\\"" + brackets + "\"]")[0].get<std::string>(),
            brackets + "\"" + brackets);
}

TEST(JsonValues, IntegersAreStrictAboutWidthAndFraction) {
  EXPECT_EQ(decodeJson<std::int64_t>(Json::parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(decodeJson<std::uint64_t>(Json::parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(decodeJson<std::int32_t>(Json::parse("3.0")), 3);
  // Built from a signed integer to reach the signed branch of `unsignedInteger`, which parsing the
  // text "5" would not do.
  EXPECT_EQ(decodeJson<std::uint16_t>(Json(std::int64_t{5})), 5u);
  // 2^63 is one past the signed maximum; it arrives as an unsigned number and is refused before
  // any cast.
  EXPECT_THROW(decodeJson<std::int64_t>(Json::parse("9223372036854775808")), JsonDecodeError);
  EXPECT_THROW(decodeJson<std::int32_t>(Json::parse("2147483648")), JsonDecodeError);
  EXPECT_THROW(decodeJson<std::uint8_t>(Json::parse("256")), JsonDecodeError);
  EXPECT_THROW(decodeJson<std::uint32_t>(Json::parse("-1")), JsonDecodeError);
  // 1e300 is finite and has no fraction, so only the 2^63 bound stops it.
  EXPECT_THROW(decodeJson<std::int64_t>(Json::parse("1e300")), JsonDecodeError);
  EXPECT_THROW(decodeJson<std::int64_t>(Json::parse("true")), JsonDecodeError);
  EXPECT_THROW(decodeJson<bool>(Json::parse("0")), JsonDecodeError);
  EXPECT_DOUBLE_EQ(decodeJson<double>(Json::parse("2")), 2.0);
}

TEST(JsonValues, DatesUseTheSharedForm) {
  auto date = CorvelISO8601::parse("2025-03-04T05:06:07Z");
  ASSERT_TRUE(date.has_value());
  EXPECT_EQ(encodeJson(*date), "2025-03-04T05:06:07Z");
  EXPECT_EQ(decodeJson<Timestamp>(Json("2025-03-04T05:06:07Z")), *date);
  try {
    decodeJson<Timestamp>(Json("2025-03-04"));
    FAIL() << "decoded a date without time";
  } catch (const JsonDecodeError& error) {
    // The message has no path in front because the value is decoded on its own, outside any
    // object.
    EXPECT_EQ(error.message(), "invalid ISO 8601 date: 2025-03-04");
  }
  // A number is refused, not read as a count of seconds.
  EXPECT_THROW(decodeJson<Timestamp>(Json(12)), JsonDecodeError);
}

}  // namespace
}  // namespace corvel
