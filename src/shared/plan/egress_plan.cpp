/*
 * Validates the destinations an application may connect to and maps them to and from JSON. A plan
 * is checked in three passes: the number of rules against the mode, the order of the rule keys,
 * then the content of each rule. The first failure throws and ends the check.
 */
#include "shared/plan/egress_plan.h"

#include <cstdio>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

std::uint16_t portOfScheme(RuntimeEgressSchemeV1 scheme) {
  return scheme == RuntimeEgressSchemeV1::http ? 80 : 443;
}

// An allow list needs 1 to 32 rules; with other modes even one rule is refused.
bool isRuleCountValid(const RuntimeEgressPlanV1& plan) {
  if (plan.mode == RuntimeEgressModeV1::allowList) {
    return !plan.rules.empty() && plan.rules.size() <= RuntimeEgressPlanV1::maximumRules;
  }
  return plan.rules.empty();
}

}  // namespace

std::string RuntimeEgressRuleV1::key() const {
  // Five digits hold the largest port, 65535, and with the terminator need 6 of the 8 bytes. The
  // padding makes text order follow port order: "00443" sorts before "08443", whereas "443" would
  // sort after "1000".
  char port5[8];
  std::snprintf(port5, sizeof port5, "%05u", static_cast<unsigned>(port));
  std::string out = hostname;
  out += ':';
  out += port5;
  out += ':';
  out += rawValue(scheme);
  return out;
}

void RuntimeEgressRuleV1::validate() const {
  RuntimePlanV1Validator::hostname(hostname, "egress.rules.hostname");
  if (port != portOfScheme(scheme)) throw RuntimePlanValidationError("egress.rules.port");
}

void RuntimeEgressPlanV1::validate() const {
  const std::string rulesField = "egress.rules";
  if (!isRuleCountValid(*this)) throw RuntimePlanValidationError(rulesField);
  // Order before content, so an unordered list of bad rules reports the order. std::string
  // compares bytes as unsigned, which for UTF-8 is the order of the scalar values.
  std::string previous;
  for (std::size_t index = 0; index < rules.size(); ++index) {
    std::string current = rules[index].key();
    // Equal keys fail the strict comparison, so duplicates are refused here too. The first rule
    // has no predecessor to compare with.
    if (index > 0 && !(previous < current)) throw RuntimePlanValidationError(rulesField);
    previous = std::move(current);
  }
  for (const auto& rule : rules) rule.validate();
}

void to_json(Json& out, const RuntimeEgressRuleV1& value) {
  out = Json::object();
  putField(out, "hostname", value.hostname);
  putField(out, "port", value.port);
  putField(out, "scheme", value.scheme);
}

void from_json(const Json& in, RuntimeEgressRuleV1& value) {
  value.hostname = requireField<std::string>(in, "hostname");
  value.port = requireField<std::uint16_t>(in, "port");
  value.scheme = requireField<RuntimeEgressSchemeV1>(in, "scheme");
}

void to_json(Json& out, const RuntimeEgressPlanV1& value) {
  out = Json::object();
  putField(out, "mode", value.mode);
  putField(out, "rules", value.rules);
}

void from_json(const Json& in, RuntimeEgressPlanV1& value) {
  value.mode = requireField<RuntimeEgressModeV1>(in, "mode");
  value.rules = requireField<std::vector<RuntimeEgressRuleV1>>(in, "rules");
}

}  // namespace corvel
