// The image security inspection of a built artifact: its outcome and the violations it found.
// Runtime-plan deployments and prepared artifacts both carry it, so it lives with the plan
// contracts. The agent fills it in; this code only holds, encodes and compares it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

enum class RuntimeInspectionStatusV1 { pending, passed, failed };

inline constexpr std::pair<RuntimeInspectionStatusV1, std::string_view>
    kRuntimeInspectionStatusV1Names[] = {
        {RuntimeInspectionStatusV1::pending, "pending"},
        {RuntimeInspectionStatusV1::passed, "passed"},
        {RuntimeInspectionStatusV1::failed, "failed"},
};
constexpr const auto& enumNames(EnumTag<RuntimeInspectionStatusV1>) {
  return kRuntimeInspectionStatusV1Names;
}

/// The image security inspection of one built artifact.
struct RuntimeInspectionSummaryV1 {
  RuntimeInspectionStatusV1 status = RuntimeInspectionStatusV1::pending;
  std::optional<std::string> inspectedArtifactDigest = std::nullopt;
  std::vector<std::string> violationCodes;  // required on the wire, may be empty

  bool operator==(const RuntimeInspectionSummaryV1&) const = default;
};

void to_json(Json& out, const RuntimeInspectionSummaryV1& value);
void from_json(const Json& in, RuntimeInspectionSummaryV1& value);

}  // namespace corvel
