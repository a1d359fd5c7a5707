/*
 * Turns a request body into JSON and reads typed values out of it, throwing ApiError for what does
 * not fit. The text is parsed first; a BodyReader then wraps the resulting object and looks keys
 * up through find, which treats null as absent. Where a require method has an optional
 * counterpart, it calls that and adds the failure for a missing key. Readers for nested objects
 * point into the same parsed JSON with a longer key path, so that JSON must outlive them.
 */
#include "devcloud/request_reader.h"

#include <cmath>

namespace corvel::devcloud {
namespace {

// Kept apart from Json::exception so that the depth limit gets its own message.
struct TooDeep {};

}  // namespace

Json parseRequestJson(std::string_view body) {
  if (body.empty()) return Json::object();
  try {
    return Json::parse(body.begin(), body.end(), [](int depth, Json::parse_event_t, Json&) {
      // Returning false would only discard the value and go on parsing; throwing ends the work at
      // once.
      if (depth > kMaxRequestJsonDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    throw ApiError::badRequest("The request body nests JSON too deeply.");
  } catch (const Json::exception&) {
    throw ApiError::badRequest("The request body is not valid JSON.");
  }
}

std::optional<std::uint64_t> unsignedFrom(const Json& value) {
  // This test comes first because is_number_integer is also true for unsigned numbers, and 2^63
  // read through int64_t would turn negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    // Casting a double of 2^64 or more to uint64_t is undefined, so the bound excludes 2^64
    // itself. 5.0 gives 5, while 5.5 and -1.0 give nothing.
    if (!std::isfinite(number) || number < 0 || std::trunc(number) != number ||
        number >= 18446744073709551616.0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

BodyReader::BodyReader(const Json& object, std::string path)
    : object_(&object), path_(std::move(path)) {
  if (!object.is_object()) {
    throw ApiError::invalid(path_.empty() ? "The request body must be a JSON object."
                                          : path_ + " must be a JSON object.");
  }
}

std::string BodyReader::pathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const Json* BodyReader::find(std::string_view key) const {
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Never returns, so callers can use the value right after their check.
void BodyReader::fail(std::string_view key, std::string_view what) const {
  throw ApiError::invalid(pathOf(key) + " " + std::string(what));
}

bool BodyReader::has(std::string_view key) const { return find(key) != nullptr; }

std::string BodyReader::requireString(std::string_view key) const {
  auto value = optionalString(key);
  if (!value) fail(key, "is required.");
  return *value;
}

// Absent or null gives nullopt, but a present value of another type still throws.
std::optional<std::string> BodyReader::optionalString(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) fail(key, "must be a string.");
  return value->get<std::string>();
}

std::uint64_t BodyReader::requireUnsigned(std::string_view key, std::uint64_t maximum) const {
  auto value = optionalUnsigned(key, maximum);
  if (!value) fail(key, "is required.");
  return *value;
}

std::optional<std::uint64_t> BodyReader::optionalUnsigned(std::string_view key,
                                                          std::uint64_t maximum) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  auto number = unsignedFrom(*value);
  if (!number) fail(key, "must be a non-negative integer.");
  // The maximum is inclusive: with a limit of 10, 10 passes and 11 fails.
  if (*number > maximum) fail(key, "is too large.");
  return number;
}

std::int64_t BodyReader::requireSigned(std::string_view key) const {
  const Json* value = find(key);
  if (!value) fail(key, "is required.");
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(key, "is too large.");
    }
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_float()) {
    double number = value->get<double>();
    // The bound lies just under 2^63, about 9.223e18, so the cast of a whole float cannot
    // overflow.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  fail(key, "must be an integer.");
}

bool BodyReader::requireBool(std::string_view key) const {
  auto value = optionalBool(key);
  if (!value) fail(key, "is required.");
  return *value;
}

std::optional<bool> BodyReader::optionalBool(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) fail(key, "must be true or false.");
  return value->get<bool>();
}

Timestamp BodyReader::requireDate(std::string_view key) const {
  auto value = optionalDate(key);
  if (!value) fail(key, "is required.");
  return *value;
}

// The text is read through optionalString, so a number here fails as not being a string before any
// date parsing.
std::optional<Timestamp> BodyReader::optionalDate(std::string_view key) const {
  auto text = optionalString(key);
  if (!text) return std::nullopt;
  auto date = CorvelISO8601::parse(*text);
  if (!date) fail(key, "must be an ISO 8601 date and time.");
  return date;
}

// An empty array passes. The reference points into the parsed JSON and is not a copy.
const Json& BodyReader::requireArray(std::string_view key) const {
  const Json* value = find(key);
  if (!value) fail(key, "is required.");
  if (!value->is_array()) fail(key, "must be an array.");
  return *value;
}

BodyReader BodyReader::requireObject(std::string_view key) const {
  const Json* value = find(key);
  if (!value) fail(key, "is required.");
  if (!value->is_object()) fail(key, "must be an object.");
  return BodyReader(*value, pathOf(key));
}

std::vector<std::string> BodyReader::requireStringArray(std::string_view key) const {
  const Json& array = requireArray(key);
  std::vector<std::string> out;
  out.reserve(array.size());
  for (std::size_t index = 0; index < array.size(); ++index) {
    if (!array[index].is_string()) {
      // Built here because fail puts a space after the key, while the index must follow it
      // directly: a bad second entry of "tags" is reported as "tags[1] must be a string."
      throw ApiError::invalid(pathOf(key) + "[" + std::to_string(index) + "] must be a string.");
    }
    out.push_back(array[index].get<std::string>());
  }
  return out;
}

// The index must be below the array's size, since at throws the JSON library's own out_of_range
// and not an ApiError. An element that is not an object fails in the constructor with a path such
// as "apps[2]".
BodyReader BodyReader::element(std::string_view key, std::size_t index) const {
  const Json& array = requireArray(key);
  return BodyReader(array.at(index), pathOf(key) + "[" + std::to_string(index) + "]");
}

}  // namespace corvel::devcloud
