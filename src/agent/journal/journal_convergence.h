// What the journal says should be running for each managed application: the active release's
// provider instance, and the older instances of the same application that should not.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrin {

class RuntimeJournalDatabase;

/// Read from the journal alone, never stored.
struct RuntimeReleaseRuntimeConvergencePlan {
  std::string runtimeApplicationId;
  std::string activeProviderInstanceId;
  /// Distinct provider instances of "previous" and "retired" releases, newest generation first
  /// (then by id); never the active one.
  std::vector<std::string> inactiveProviderInstanceIds;

  bool operator==(const RuntimeReleaseRuntimeConvergencePlan&) const = default;
};

inline constexpr std::size_t kConvergenceMaximumInactiveInstances = 64;
inline constexpr std::size_t kConvergenceMaximumApplications = 1024;

/// The plan of one application, on the journal's queue. Absent for an application that is not
/// managed or whose active release is missing, not active or has no provider instance. Stored
/// ids out of bounds, repeated or naming the active instance are corruptDatabase.
std::optional<RuntimeReleaseRuntimeConvergencePlan> releaseRuntimeConvergencePlanInternal(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId);

}  // namespace tavrin
