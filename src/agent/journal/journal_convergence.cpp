// Convergence plans: pure reads on the journal's queue, no transaction (no two journal calls
// overlap).
#include "agent/journal/journal_convergence.h"

#include <algorithm>
#include <set>

#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_database.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"

namespace tavrin {
namespace {

// The equal generations that ORDER BY leaves open are settled by instance id, so the same rows
// give the same list each time. Rows without an instance are filtered here, which matters because
// requiredString would turn a NULL into an empty id.
constexpr std::string_view kInactiveInstancesSQL =
    "SELECT provider_instance_id FROM releases WHERE runtime_application_id = ? "
    "AND role IN ('previous', 'retired') AND provider_instance_id IS NOT NULL "
    "ORDER BY generation DESC, provider_instance_id ASC";
constexpr std::string_view kManagedActiveApplicationsSQL =
    "SELECT runtime_application_id FROM applications WHERE state = 'managed' "
    "AND active_release_id IS NOT NULL ORDER BY runtime_application_id";

[[noreturn]] void invalidEvidence() {
  throw RuntimeJournalError::corruptDatabase("release runtime convergence evidence is invalid");
}

}  // namespace

// Takes no queue itself: both public readers below call it from inside onQueue, and taking the
// queue again here would re-enter it.
std::optional<RuntimeReleaseRuntimeConvergencePlan> releaseRuntimeConvergencePlanInternal(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId) {
  const auto application = applicationStateInternal(database, runtimeApplicationId);
  if (!application || application->state != "managed" || !application->activeReleaseId) {
    return std::nullopt;
  }
  // The application's pointer is not enough on its own: the release row must exist, carry the
  // active role and name an instance.
  const auto active = releaseExecutionRecordInternal(database, *application->activeReleaseId);
  if (!active || active->role != RuntimeReleaseRole::active || !active->providerInstanceId) {
    return std::nullopt;
  }

  RuntimeReleaseRuntimeConvergencePlan plan{
      .runtimeApplicationId = runtimeApplicationId,
      .activeProviderInstanceId = *active->providerInstanceId,
      .inactiveProviderInstanceIds = {},
  };
  RuntimeJournalStatement select = database.prepare(kInactiveInstancesSQL);
  select.bindText(1, runtimeApplicationId);
  // The size is tested before the row is stored, so 64 rows pass and the 65th throws without being
  // read.
  while (select.step()) {
    // Stop reading once the bound is broken: the plan fails either way.
    if (plan.inactiveProviderInstanceIds.size() == kConvergenceMaximumInactiveInstances) {
      invalidEvidence();
    }
    plan.inactiveProviderInstanceIds.push_back(select.requiredString(0));
  }

  if (!isBoundedIdentifier(plan.activeProviderInstanceId)) invalidEvidence();
  // The views point into the plan's own strings. This holds only because the vector has stopped
  // growing; filling the set in the reading loop could leave views into moved strings.
  std::set<std::string_view> seen;
  for (const std::string& id : plan.inactiveProviderInstanceIds) {
    if (!isBoundedIdentifier(id) || !seen.insert(id).second ||
        id == plan.activeProviderInstanceId) {
      invalidEvidence();
    }
  }
  return plan;
}

std::optional<RuntimeReleaseRuntimeConvergencePlan>
RuntimeStateJournal::releaseRuntimeConvergencePlan(const std::string& runtimeApplicationId) {
  if (!isBoundedIdentifier(runtimeApplicationId)) {
    throw RuntimeJournalError::boundExceeded("runtime_application_id");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    return releaseRuntimeConvergencePlanInternal(database, runtimeApplicationId);
  });
}

std::vector<RuntimeReleaseRuntimeConvergencePlan>
RuntimeStateJournal::releaseRuntimeConvergencePlans() {
  return onQueue([&](RuntimeJournalDatabase& database) {
    std::vector<std::string> applicationIds;
    {
      // The inner block returns this statement to the cache before the first plan is read, so no
      // listing is left half stepped while other statements run.
      RuntimeJournalStatement select = database.prepare(kManagedActiveApplicationsSQL);
      while (select.step()) {
        // 1024 ids are accepted and row 1025 throws, before any plan is built.
        if (applicationIds.size() == kConvergenceMaximumApplications) {
          throw RuntimeJournalError::boundExceeded("release_runtime_convergence_plans");
        }
        applicationIds.push_back(select.requiredString(0));
      }
    }
    std::vector<RuntimeReleaseRuntimeConvergencePlan> plans;
    for (const std::string& id : applicationIds) {
      // Absent plans are skipped, but an error is not caught: one application with invalid
      // evidence fails the whole list.
      if (auto plan = releaseRuntimeConvergencePlanInternal(database, id)) {
        plans.push_back(std::move(*plan));
      }
    }
    return plans;
  });
}

}  // namespace tavrin
