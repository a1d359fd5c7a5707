// Applications from the agent's deployment records: one record per application for listing and
// addressing, the candidates for deletion, and the exact resolution of what the user typed.
// Pure functions; only exactApp throws.
#pragma once

#include <string_view>
#include <vector>

#include "shared/agent/deployment_summary.h"

namespace tavrin {

struct TavrinCLIAppSelection {
  enum class Kind { selected, none, ambiguous };
  Kind kind = Kind::none;
  corvel::RuntimeDeploymentSummary summary;  // meaningful only when selected

  bool operator==(const TavrinCLIAppSelection&) const = default;
};

namespace TavrinCLIAppInventoryContract {

/// The backend id, else the runtime application id, else the local record id, else the app id.
const std::string& applicationKey(const corvel::RuntimeDeploymentSummary& record);

/// Whether `later` (after `earlier` in the agent's order) is the better record of one app:
/// published over unpublished, then strictly more recently updated.
bool prefers(const corvel::RuntimeDeploymentSummary& later,
             const corvel::RuntimeDeploymentSummary& earlier);

/// Retired records dropped, one preferred record per application key, sorted by name in the
/// user's locale ignoring case, then by identity.
std::vector<corvel::RuntimeDeploymentSummary> canonicalApplications(
    const std::vector<corvel::RuntimeDeploymentSummary>& items);

/// The same grouping with retired records kept, sorted by name only.
std::vector<corvel::RuntimeDeploymentSummary> deletionCandidates(
    const std::vector<corvel::RuntimeDeploymentSummary>& items);

}  // namespace TavrinCLIAppInventoryContract

namespace TavrinCLIAppSelectorContract {

/// Exact, case-sensitive match on the app id, backend id, runtime id, provider instance or
/// display name. Several matches are one app only when they share one local, backend and
/// runtime id and every match has all three.
TavrinCLIAppSelection select(std::string_view reference,
                             const std::vector<corvel::RuntimeDeploymentSummary>& items);

}  // namespace TavrinCLIAppSelectorContract

namespace TavrinCLI {

/// The one record `selector` names, else app_not_found or app_selector_ambiguous (exit 4).
corvel::RuntimeDeploymentSummary exactApp(
    std::string_view selector, const std::vector<corvel::RuntimeDeploymentSummary>& items);

}  // namespace TavrinCLI
}  // namespace tavrin
