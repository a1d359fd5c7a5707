// Reading helpers shared by the container, image and network inspection decoders; private to
// this folder.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace tavrin::docker_inspection_internal
