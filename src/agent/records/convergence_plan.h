// What the journal says should be running for each managed application: the active release's
// provider instance, and the older instances of the same application that should not.
#pragma once

#include <string>
#include <vector>

namespace tavrin {

/// Read from the journal alone, never stored.
struct RuntimeReleaseRuntimeConvergencePlan {
  std::string runtimeApplicationId;
  std::string activeProviderInstanceId;
  /// Distinct provider instances of "previous" and "retired" releases, newest generation first
  /// (then by id); never the active one.
  std::vector<std::string> inactiveProviderInstanceIds;

  bool operator==(const RuntimeReleaseRuntimeConvergencePlan&) const = default;
};

}  // namespace tavrin
