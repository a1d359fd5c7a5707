// The JSON rules of every record: required keys with their type, optional keys that are absent
// when missing or null and never written when absent, decoding defaults, strict integer widths,
// booleans never from numbers, enumerations through one (value, raw string) table, unknown keys
// ignored. Decoding errors name the path of the failing value ("services[2].port: ...").
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/foundation/error.h"

namespace corvel {

using Json = nlohmann::json;
using Timestamp = std::chrono::system_clock::time_point;

/// A document or value that does not have the shape its record needs.
class JsonDecodeError : public CorvelError {
 public:
  JsonDecodeError(std::string path, std::string detail);

  /// Dotted path of the failing value, empty for the document itself.
  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }

  /// The same error seen from the object that holds the failing value under `key`.
  JsonDecodeError under(std::string_view key) const;
  /// The same error seen from the array that holds the failing value at `index`.
  JsonDecodeError at(std::size_t index) const;

 private:
  std::string path_;
  std::string detail_;
};

/// Tag through which an enumeration's raw-string table is found: each enumeration declares
/// `constexpr const auto& enumNames(EnumTag<E>)` returning its (value, raw string) pairs.
template <class E>
struct EnumTag {};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  enumNames(EnumTag<E>{});
};

template <NamedEnum E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [candidate, raw] : enumNames(EnumTag<E>{})) {
    if (candidate == value) return raw;
  }
  return {};  // unreachable for a complete table
}

template <NamedEnum E>
constexpr std::optional<E> enumFromRaw(std::string_view raw) {
  for (const auto& [candidate, name] : enumNames(EnumTag<E>{})) {
    if (name == raw) return candidate;
  }
  return std::nullopt;
}

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

[[noreturn]] void fail(std::string detail);
std::int64_t signedInteger(const Json& value, std::int64_t minimum, std::int64_t maximum);
std::uint64_t unsignedInteger(const Json& value, std::uint64_t maximum);
Timestamp date(const Json& value);
Json dateValue(Timestamp value);

}  // namespace json_detail

/// Decodes one value of type T: strings, booleans, integers, floating point, dates, named
/// enumerations, vectors, and records through their own `from_json`.
template <class T>
T decodeJson(const Json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) json_detail::fail("expected a string");
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) json_detail::fail("expected a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<T>(json_detail::signedInteger(value, std::numeric_limits<T>::min(),
                                                     std::numeric_limits<T>::max()));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(json_detail::unsignedInteger(value, std::numeric_limits<T>::max()));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) json_detail::fail("expected a number");
    return value.get<T>();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return json_detail::date(value);
  } else if constexpr (NamedEnum<T>) {
    if (!value.is_string()) json_detail::fail("expected a string");
    const auto& raw = value.get_ref<const std::string&>();
    auto decoded = enumFromRaw<T>(raw);
    if (!decoded) json_detail::fail("unknown value \"" + raw + "\"");
    return *decoded;
  } else if constexpr (json_detail::IsVector<T>::value) {
    if (!value.is_array()) json_detail::fail("expected an array");
    T out;
    out.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
      try {
        out.push_back(decodeJson<typename T::value_type>(value[index]));
      } catch (const JsonDecodeError& nested) {
        throw nested.at(index);
      }
    }
    return out;
  } else {
    T out{};
    from_json(value, out);  // the record's own decoder, found by ADL
    return out;
  }
}

/// Encodes one value of type T, the mirror of `decodeJson`.
template <class T>
Json encodeJson(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_arithmetic_v<T>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return json_detail::dateValue(value);
  } else if constexpr (NamedEnum<T>) {
    return Json(std::string(rawValue(value)));
  } else if constexpr (json_detail::IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(encodeJson(element));
    return out;
  } else {
    Json out;
    to_json(out, value);  // the record's own encoder, found by ADL
    return out;
  }
}

/// Fails unless `value` is a JSON object; every record decoder starts with it.
void requireObject(const Json& value);

/// The value under `key`, which must be present (not null) and of type T.
template <class T>
T requireField(const Json& object, std::string_view key) {
  requireObject(object);
  auto it = object.find(key);
  if (it == object.end()) throw JsonDecodeError(std::string(key), "is required");
  try {
    return decodeJson<T>(*it);
  } catch (const JsonDecodeError& nested) {
    throw nested.under(key);
  }
}

/// The value under `key`, absent when the key is missing or holds null.
template <class T>
std::optional<T> optionalField(const Json& object, std::string_view key) {
  requireObject(object);
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  try {
    return decodeJson<T>(*it);
  } catch (const JsonDecodeError& nested) {
    throw nested.under(key);
  }
}

/// The value under `key`, or `fallback` when the key is missing or holds null.
template <class T>
T fieldOr(const Json& object, std::string_view key, T fallback) {
  auto value = optionalField<T>(object, key);
  return value ? std::move(*value) : std::move(fallback);
}

/// Writes `value` under `key`.
template <class T>
void putField(Json& out, std::string_view key, const T& value) {
  out[std::string(key)] = encodeJson(value);
}

/// Writes `value` under `key` when present; an absent value leaves the key out (never null).
template <class T>
void putOptional(Json& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[std::string(key)] = encodeJson(*value);
}

/// How deeply arrays and objects may nest in a document read from outside. Every document the
/// system exchanges or stores stays far below it; the canonical writer keeps to it too.
inline constexpr std::size_t kMaxJsonDepth = 64;

/// Parses a JSON document. Text that is not JSON (or not UTF-8), a number beyond a double, and a
/// document nested deeper than `kMaxJsonDepth` fail with JsonDecodeError; the depth is checked
/// before any value is built.
Json parseJson(std::string_view text);

/// The shared writing of exchanged documents: dates as whole-second UTC internet date-times,
/// no white space. For hashing use `canonicalJson` instead.
template <class T>
std::string corvelEncode(const T& value) {
  return encodeJson(value).dump();
}

/// The shared reading of exchanged documents, the mirror of `corvelEncode`.
template <class T>
T corvelDecode(std::string_view text) {
  return decodeJson<T>(parseJson(text));
}

}  // namespace corvel
