/*
 * Checks a deletion that recovery is to resume and supplies the two messages of the fencer error.
 * The checks run from the application id through the provider list to the plan context, and the
 * first failure ends them.
 */
#include "agent/records/application_deletion_records.h"

#include <algorithm>

#include "agent/records/record_checks.h"

namespace tavrin {
namespace {

// Sees only neighbouring repeats, so a, b, a would pass. The caller tests the order first, and its
// || skips this call for unsorted ids.
bool hasRepeat(const std::vector<std::string>& ascending) {
  return std::adjacent_find(ascending.begin(), ascending.end()) != ascending.end();
}

}  // namespace

RuntimeDatabaseApplicationDeletionFencerV2Error::RuntimeDatabaseApplicationDeletionFencerV2Error(
    Case errorCase)
    : corvel::CorvelError(errorCase == Case::executionIdentityDrift
                              ? "Tavrin stopped deletion because the app\u2019s exact runtime "
                                "identity changed. Refresh Apps and retry."
                              : "Tavrin could not confirm that every exact app container "
                                "stopped. Retry deletion."),
      case_(errorCase) {}

void RuntimeDatabaseApplicationDeletionRecoveryCandidateV2::validate() const {
  const auto drift = [] {
    throw RuntimeDatabaseApplicationDeletionFencerV2Error::executionIdentityDrift();
  };
  if (!isBoundedIdentifier(runtimeApplicationId)) drift();
  if (!std::is_sorted(providerInstanceIds.begin(), providerInstanceIds.end()) ||
      hasRepeat(providerInstanceIds)) {
    drift();
  }
  for (const auto& provider : providerInstanceIds) {
    if (!isBoundedIdentifier(provider)) drift();
  }
  if (activeDatabasePlanContext) {
    const auto& plan = activeDatabasePlanContext->plan;
    // Runs before the comparisons below, so a malformed plan reports its own error instead of
    // drift.
    plan.validate();
    if (plan.basePlan.identity.runtimeApplicationId != runtimeApplicationId) drift();
    if (activeDatabasePlanContext->planHash != plan.planHash()) drift();
  }
}

}  // namespace tavrin
