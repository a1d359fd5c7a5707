// Lenient reading of request bodies: standard JSON in any key order, unknown keys ignored,
// optional keys absent or null, integers also when written as whole floats. What is read is
// then checked strictly: a missing required key or a wrong type is a 422 naming the key path.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/api_types.h"
#include "shared/foundation/iso8601.h"
#include "shared/foundation/json.h"

namespace corvel::devcloud {

inline constexpr int kMaxRequestJsonDepth = 32;

/// Parses a request body as JSON with its nesting bounded while parsing. An empty body reads as
/// an empty object (DELETE and body-less POST requests). Throws ApiError 400 otherwise.
Json parseRequestJson(std::string_view body);

/// A view of one JSON object of a request, with the key path used in error messages.
class BodyReader {
 public:
  /// Throws ApiError 422 unless `object` is a JSON object.
  explicit BodyReader(const Json& object, std::string path = {});

  const Json& raw() const { return *object_; }
  /// Present and not null.
  bool has(std::string_view key) const;

  std::string requireString(std::string_view key) const;
  std::optional<std::string> optionalString(std::string_view key) const;
  std::uint64_t requireUnsigned(
      std::string_view key,
      std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max()) const;
  std::optional<std::uint64_t> optionalUnsigned(
      std::string_view key,
      std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max()) const;
  std::int64_t requireSigned(std::string_view key) const;
  bool requireBool(std::string_view key) const;
  std::optional<bool> optionalBool(std::string_view key) const;
  Timestamp requireDate(std::string_view key) const;
  std::optional<Timestamp> optionalDate(std::string_view key) const;
  const Json& requireArray(std::string_view key) const;
  BodyReader requireObject(std::string_view key) const;
  std::vector<std::string> requireStringArray(std::string_view key) const;

  /// The key path of `key` under this object, for messages ("resources.memory_mb").
  std::string pathOf(std::string_view key) const;
  /// A reader of element `index` of the array under `key`.
  BodyReader element(std::string_view key, std::size_t index) const;

 private:
  const Json* find(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view what) const;

  const Json* object_;
  std::string path_;
};

/// Reads an unsigned integer from a JSON number: integers, and floats with no fraction.
std::optional<std::uint64_t> unsignedFrom(const Json& value);

}  // namespace corvel::devcloud
