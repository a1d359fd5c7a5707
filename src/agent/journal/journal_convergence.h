// The journal's reader of the convergence plans (convergence_plan.h) and its bounds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "agent/records/convergence_plan.h"

namespace tavrin {

class RuntimeJournalDatabase;

inline constexpr std::size_t kConvergenceMaximumInactiveInstances = 64;
inline constexpr std::size_t kConvergenceMaximumApplications = 1024;

/// The plan of one application, on the journal's queue. Absent for an application that is not
/// managed or whose active release is missing, not active or has no provider instance. Stored
/// ids out of bounds, repeated or naming the active instance are corruptDatabase.
std::optional<RuntimeReleaseRuntimeConvergencePlan> releaseRuntimeConvergencePlanInternal(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId);

}  // namespace tavrin
