/*
 * A failed check throws with an empty path, because the code testing a value does not know where
 * that value sits. The field and vector templates catch the error on its way out and rebuild it
 * with one more step in front, so the path is complete when it reaches the caller. Integers and
 * dates are converted here, with range and form checked before the result is returned. Text enters
 * through the parser, which measures nesting first and turns the library's exceptions into the
 * same error type.
 */
#include "shared/foundation/json.h"

#include "shared/foundation/iso8601.h"

namespace corvel {
namespace {

// An index attaches directly and a key needs a dot: "services" with "[2].port" gives
// "services[2].port", and "[2]" with "port" gives "[2].port". An empty tail means the head itself
// failed.
std::string joinPath(std::string_view head, const std::string& tail) {
  std::string path(head);
  if (tail.empty()) return path;
  if (tail.front() != '[') path += '.';
  path += tail;
  return path;
}

std::string describe(const std::string& path, const std::string& detail) {
  return path.empty() ? detail : path + ": " + detail;
}

}  // namespace

// The base class is initialised before the members, so `describe` reads both strings before they
// are moved from.
JsonDecodeError::JsonDecodeError(std::string path, std::string detail)
    : CorvelError(describe(path, detail)), path_(std::move(path)), detail_(std::move(detail)) {}

JsonDecodeError JsonDecodeError::under(std::string_view key) const {
  return JsonDecodeError(joinPath(key, path_), detail_);
}

JsonDecodeError JsonDecodeError::at(std::size_t index) const {
  return JsonDecodeError(joinPath("[" + std::to_string(index) + "]", path_), detail_);
}

namespace json_detail {

void fail(std::string detail) { throw JsonDecodeError(std::string(), std::move(detail)); }

std::int64_t signedInteger(const Json& value, std::int64_t minimum, std::int64_t maximum) {
  std::int64_t result = 0;
  if (value.is_number_unsigned()) {
    // Compared while still unsigned, since a value above the signed maximum would turn negative in
    // the cast. The early return skips `minimum`, which holds because `decodeJson` passes a type's
    // own minimum, never above zero.
    auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(maximum)) fail("number does not fit");
    return static_cast<std::int64_t>(unsignedValue);
  } else if (value.is_number_integer()) {
    result = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) fail("expected an integer");
    // The upper bound is exclusive: 2^63 is exact as a double but one past the largest int64_t,
    // while -2^63 fits. The test must precede the cast, which is undefined for a double out of
    // range.
    if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
      fail("number does not fit");
    }
    result = static_cast<std::int64_t>(number);
  } else {
    fail("expected an integer");
  }
  if (result < minimum || result > maximum) fail("number does not fit");
  return result;
}

std::uint64_t unsignedInteger(const Json& value, std::uint64_t maximum) {
  std::uint64_t result = 0;
  if (value.is_number_unsigned()) {
    result = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    // The parser stores non-negative literals as unsigned, so this branch sees negative numbers
    // and values built in code from signed integers.
    auto signedValue = value.get<std::int64_t>();
    if (signedValue < 0) fail("number does not fit");
    result = static_cast<std::uint64_t>(signedValue);
  } else if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) fail("expected an integer");
    if (number < 0.0 || number >= 18446744073709551616.0) fail("number does not fit");
    result = static_cast<std::uint64_t>(number);
  } else {
    fail("expected an integer");
  }
  if (result > maximum) fail("number does not fit");
  return result;
}

Timestamp date(const Json& value) {
  if (!value.is_string()) fail("expected a string");
  // The type test above must come first: on a non-string `get_ref` throws the library's own
  // exception, which the path-building handlers do not catch.
  const auto& text = value.get_ref<const std::string&>();
  auto parsed = CorvelISO8601::parse(text);
  if (!parsed) fail("invalid ISO 8601 date: " + text);
  return *parsed;
}

Json dateValue(Timestamp value) { return Json(CorvelISO8601::format(value)); }

}  // namespace json_detail

void requireObject(const Json& value) {
  if (!value.is_object()) json_detail::fail("expected an object");
}

namespace {

// The deepest nesting of arrays and objects in `text`, counted up to `limit + 1`. Brackets
// inside strings do not count; text that is not JSON is left to the parser.
std::size_t nestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (inString) {
      if (c == '\\') {
        ++index;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Stops at the first bracket past the limit, so with a limit of 64 a run of 400,000 opening
      // brackets ends after 65 characters.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Json parseJson(std::string_view text) {
  if (nestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    throw JsonDecodeError(std::string(), "the data is nested too deeply");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception&) {
    // parse_error, and out_of_range for a number no double holds (1e999).
    throw JsonDecodeError(std::string(), "the data is not valid JSON");
  }
}

}  // namespace corvel
