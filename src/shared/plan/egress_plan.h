// The egress plan of a runtime plan: where a release's application may connect outside its
// container. The agent turns a valid plan into the policy of its egress proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/plan/plan_kinds.h"

namespace corvel {

enum class RuntimeEgressSchemeV1 { http, https };

inline constexpr std::pair<RuntimeEgressSchemeV1, std::string_view> kRuntimeEgressSchemeV1Names[] =
    {
        {RuntimeEgressSchemeV1::http, "http"},
        {RuntimeEgressSchemeV1::https, "https"},
};
constexpr const auto& enumNames(EnumTag<RuntimeEgressSchemeV1>) {
  return kRuntimeEgressSchemeV1Names;
}

/// One allowed destination.
struct RuntimeEgressRuleV1 {
  std::string hostname;
  std::uint16_t port = 0;
  RuntimeEgressSchemeV1 scheme = RuntimeEgressSchemeV1::https;

  /// "<hostname>:<port as five digits>:<scheme>"; rules of a plan must be in ascending key order.
  std::string key() const;

  /// Throws RuntimePlanValidationError with "egress.rules.hostname" when the host-name rule
  /// fails, else "egress.rules.port" unless the port is the scheme's own (80 or 443).
  void validate() const;

  bool operator==(const RuntimeEgressRuleV1&) const = default;
};

void to_json(Json& out, const RuntimeEgressRuleV1& value);
void from_json(const Json& in, RuntimeEgressRuleV1& value);

struct RuntimeEgressPlanV1 {
  RuntimeEgressModeV1 mode = RuntimeEgressModeV1::denyAll;
  std::vector<RuntimeEgressRuleV1> rules = {};  // only in allowList mode, in ascending key order

  /// The plan's limit on rules.
  static constexpr std::size_t maximumRules = 32;

  /// Throws RuntimePlanValidationError: "egress.rules" for a rule count that does not fit the
  /// mode or rules out of strict key order (checked before any rule), then each rule's own
  /// checks in list order. Nothing is sorted on the caller's behalf.
  void validate() const;

  bool operator==(const RuntimeEgressPlanV1&) const = default;
};

void to_json(Json& out, const RuntimeEgressPlanV1& value);
void from_json(const Json& in, RuntimeEgressPlanV1& value);

}  // namespace corvel
