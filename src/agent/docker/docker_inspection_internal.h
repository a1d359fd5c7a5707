// Reading helpers shared by the container, image and network inspection decoders; private to
// this folder.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/docker/docker_inspection.h"

namespace tavrin::docker_inspection_internal {

[[noreturn]] inline void fail(DockerInspectionDecodeFailure kind, std::string detail) {
  throw DockerInspectionDecodeError(kind, {}, std::move(detail));
}

inline void requireObject(const nlohmann::json& value) {
  if (!value.is_object()) fail(DockerInspectionDecodeFailure::typeMismatch, "expected an object");
}

// `key` of `object`, present and not null, read through `decode`; a failure inside the value
// is reported under the key.
template <class Decode>
auto requiredWith(const nlohmann::json& object, std::string_view key, Decode&& decode)
    -> decltype(decode(object)) {
  const auto it = object.find(key);
  if (it == object.end()) {
    throw DockerInspectionDecodeError(DockerInspectionDecodeFailure::missingKey, {std::string(key)},
                                      "is required");
  }
  try {
    if (it->is_null()) fail(DockerInspectionDecodeFailure::nullValue, "must not be null");
    return decode(*it);
  } catch (const DockerInspectionDecodeError& nested) {
    throw nested.under(std::string(key));
  }
}

// As requiredWith, but an absent or null `key` reads as nothing.
template <class Decode>
auto optionalWith(const nlohmann::json& object, std::string_view key, Decode&& decode)
    -> std::optional<decltype(decode(object))> {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  try {
    return decode(*it);
  } catch (const DockerInspectionDecodeError& nested) {
    throw nested.under(std::string(key));
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T, class Records>
constexpr bool kRejectsNull = !IsOptional<T>::value && !Records::template kAcceptsNull<T>;

// Texts, booleans, optionals, arrays and maps are read here; every other type is the decoder's
// own: `Records::decode<T>`, with `Records::kAcceptsNull<T>` for those that take a JSON null.
// A failure inside an element is reported under its index or key.
template <class T, class Records>
T decodeValueWith(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) fail(DockerInspectionDecodeFailure::typeMismatch, "expected a string");
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) {
      fail(DockerInspectionDecodeFailure::typeMismatch, "expected a boolean");
    }
    return value.get<bool>();
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_null()) return std::nullopt;
    return decodeValueWith<typename T::value_type, Records>(value);
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) fail(DockerInspectionDecodeFailure::typeMismatch, "expected an array");
    T out;
    out.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
      try {
        if constexpr (kRejectsNull<typename T::value_type, Records>) {
          if (value[index].is_null()) {
            fail(DockerInspectionDecodeFailure::nullValue, "must not be null");
          }
        }
        out.push_back(decodeValueWith<typename T::value_type, Records>(value[index]));
      } catch (const DockerInspectionDecodeError& nested) {
        throw nested.under("Index " + std::to_string(index));
      }
    }
    return out;
  } else if constexpr (IsMap<T>::value) {
    requireObject(value);
    T out;
    for (const auto& [key, element] : value.items()) {
      try {
        if constexpr (kRejectsNull<typename T::mapped_type, Records>) {
          if (element.is_null()) fail(DockerInspectionDecodeFailure::nullValue, "must not be null");
        }
        out.emplace(key, decodeValueWith<typename T::mapped_type, Records>(element));
      } catch (const DockerInspectionDecodeError& nested) {
        throw nested.under(key);
      }
    }
    return out;
  } else {
    return Records::template decode<T>(value);
  }
}

}  // namespace tavrin::docker_inspection_internal
