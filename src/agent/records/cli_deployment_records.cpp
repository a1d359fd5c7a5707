/*
 * Gives callers the plan and resume action of either deployment family without their checking
 * which one the payload holds; the plan reference points into the record itself.
 */
#include "agent/records/cli_deployment_records.h"

namespace tavrin {

const corvel::RuntimePlanV1& RuntimeCLIProjectDeploymentResumeRecord::plan() const {
  if (const auto* v2 = std::get_if<RuntimeCLIProjectDeploymentV2ResumeRecord>(&payload)) {
    return v2->plan.basePlan;
  }
  return std::get<RuntimeCLIProjectDeploymentV1ResumeRecord>(payload).plan;
}

RuntimeCLIProjectDeploymentResumeAction RuntimeCLIProjectDeploymentResumeRecord::action() const {
  return std::visit([](const auto& record) { return record.action; }, payload);
}

}  // namespace tavrin
