// The exchange in which a client hands the agent a plan draft beside a read-only descriptor of the
// project folder and receives the finished plan, its hash and the compatibility codes of the
// project. Clients keep the plan and later send it back unchanged to deploy it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_draft.h"

namespace corvel {

struct RuntimePlanAuthoringRequestV1 {
  RuntimePlanDraftV1 draft;

  /// Exactly the draft's check; the request adds none of its own.
  void validate() const { draft.validate(); }

  bool operator==(const RuntimePlanAuthoringRequestV1&) const = default;
};

void to_json(Json& out, const RuntimePlanAuthoringRequestV1& value);
void from_json(const Json& in, RuntimePlanAuthoringRequestV1& value);

struct RuntimePlanAuthoringResultV1 {
  RuntimePlanV1 plan;
  std::string planHash;
  /// Machine codes of the project's managed-build compatibility report: distinct, ascending.
  std::vector<std::string> compatibilityCodes;

  static constexpr std::size_t maximumCompatibilityCodes = 32;
  static constexpr std::size_t maximumCompatibilityCodeBytes = 64;

  /// Throws the plan's own RuntimePlanValidationError first, then "authoring_result" when the
  /// hash is not the plan's (compared exactly) or the codes are not 1-32 distinct ascending codes
  /// of 1-64 bytes of lowercase ASCII letters, digits, "_", "." and "-". Nothing is repaired.
  /// The desktop application runs it on every result it receives.
  void validate() const;

  /// The result the agent returns for an authored plan: the plan's hash, the report's codes
  /// without duplicates in ascending order, validated before it is handed out. Throws what
  /// `validate()` throws, so a report with no codes or a malformed one yields no result.
  static RuntimePlanAuthoringResultV1 authored(RuntimePlanV1 plan,
                                               std::vector<std::string> reportCodes);

  bool operator==(const RuntimePlanAuthoringResultV1&) const = default;
};

void to_json(Json& out, const RuntimePlanAuthoringResultV1& value);
void from_json(const Json& in, RuntimePlanAuthoringResultV1& value);

}  // namespace corvel
