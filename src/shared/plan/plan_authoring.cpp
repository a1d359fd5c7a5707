/*
 * Completes and checks the agent's reply to an authoring request, and maps request and reply to
 * JSON. authored() puts the codes in order and adds the hash, then runs the same validate() a
 * receiver runs; validate() itself only compares and changes nothing.
 */
#include "shared/plan/plan_authoring.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "shared/plan/validation.h"

namespace corvel {

namespace {

// Explicit ranges keep the test independent of the locale, and a byte of a non-ASCII character
// falls outside all of them. The length counts bytes.
bool isCompatibilityCode(std::string_view code) {
  if (code.empty() || code.size() > RuntimePlanAuthoringResultV1::maximumCompatibilityCodeBytes) {
    return false;
  }
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

}  // namespace

void RuntimePlanAuthoringResultV1::validate() const {
  const RuntimePlanValidationError failure("authoring_result");
  // planHash() validates the plan first and throws its error unchanged.
  if (planHash != plan.planHash()) throw failure;
  if (compatibilityCodes.empty() || compatibilityCodes.size() > maximumCompatibilityCodes) {
    throw failure;
  }
  if (!std::is_sorted(compatibilityCodes.begin(), compatibilityCodes.end())) throw failure;
  if (std::adjacent_find(compatibilityCodes.begin(), compatibilityCodes.end()) !=
      compatibilityCodes.end()) {
    throw failure;  // sorted, so a repeat sits next to its twin
  }
  if (!std::all_of(compatibilityCodes.begin(), compatibilityCodes.end(), isCompatibilityCode)) {
    throw failure;
  }
}

RuntimePlanAuthoringResultV1 RuntimePlanAuthoringResultV1::authored(
    RuntimePlanV1 plan, std::vector<std::string> reportCodes) {
  // Sorting comes first because std::unique drops only neighbouring repeats: port.exposed, custom,
  // port.exposed becomes custom, port.exposed.
  std::sort(reportCodes.begin(), reportCodes.end());
  reportCodes.erase(std::unique(reportCodes.begin(), reportCodes.end()), reportCodes.end());
  RuntimePlanAuthoringResultV1 result{
      .plan = std::move(plan), .planHash = {}, .compatibilityCodes = std::move(reportCodes)};
  // Hashes the plan inside the result, as the parameter has been moved from. An invalid plan
  // already throws here.
  result.planHash = result.plan.planHash();
  // Refuses what sorting cannot mend: no codes, more than 32, or a malformed one.
  result.validate();
  return result;
}

void to_json(Json& out, const RuntimePlanAuthoringRequestV1& value) {
  out = Json::object();
  putField(out, "draft", value.draft);
}

void from_json(const Json& in, RuntimePlanAuthoringRequestV1& value) {
  value.draft = requireField<RuntimePlanDraftV1>(in, "draft");
}

void to_json(Json& out, const RuntimePlanAuthoringResultV1& value) {
  out = Json::object();
  putField(out, "plan", value.plan);
  putField(out, "plan_hash", value.planHash);
  putField(out, "compatibility_codes", value.compatibilityCodes);
}

// Codes are taken in the order received, even unsorted or empty; validate() is what refuses them.
void from_json(const Json& in, RuntimePlanAuthoringResultV1& value) {
  value.plan = requireField<RuntimePlanV1>(in, "plan");
  value.planHash = requireField<std::string>(in, "plan_hash");
  value.compatibilityCodes = requireField<std::vector<std::string>>(in, "compatibility_codes");
}

}  // namespace corvel
