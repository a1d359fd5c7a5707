// What the deploy decides before the expensive steps: whether this Mac is ready, which of the
// agent's records is the bound app's current deployment, whether a prepared artifact must be
// prepared again or is a no-change, and the idempotency keys of the artifact preparations.
// Pure functions; nothing here calls the agent or the backend.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/agent/cli_authorization.h"
#include "shared/agent/deployment_capabilities.h"
#include "shared/agent/deployment_summary.h"
#include "shared/agent/device_session.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_draft.h"

namespace tavrin {

namespace TavrinCLIDeploymentPreparationContract {

/// False when the active record already runs the prepared release; otherwise true unless both
/// sides have an intent hash and the hashes are equal. A plan whose intent hash fails counts as
/// changed.
bool requiresFreshPreparation(const corvel::RuntimeDeploymentSummary& active,
                              const corvel::RuntimePlanV1& preparedPlan);

/// Running, published, without attached databases and with an equal intent hash.
bool isPublishedNoChange(const corvel::RuntimeDeploymentSummary& active,
                         const corvel::RuntimePlanV1& preparedPlan);

}  // namespace TavrinCLIDeploymentPreparationContract

struct TavrinCLIProjectBindingSelection {
  enum class Kind { selected, nameChanged, none, ambiguous };
  Kind kind = Kind::none;
  corvel::RuntimeDeploymentSummary summary;  // meaningful only when selected
  std::string displayName;                   // meaningful only when nameChanged

  bool operator==(const TavrinCLIProjectBindingSelection&) const = default;
};

namespace TavrinCLIProjectBindingContract {

/// The records of `appId` (the backend's app id); a display name other than `name` is reported
/// before the identities are compared, and the candidates must share one local record id and
/// one runtime application id, each present on every candidate.
TavrinCLIProjectBindingSelection selectExistingDeployment(
    std::string_view appId, std::string_view name,
    const std::vector<corvel::RuntimeDeploymentSummary>& items);

}  // namespace TavrinCLIProjectBindingContract

namespace TavrinCLI {

/// The bound app's current deployment or none; throws CLIError project_name_changed or
/// project_binding_ambiguous (exit 5).
std::optional<corvel::RuntimeDeploymentSummary> exactExistingDeployment(
    std::string_view appId, std::string_view name,
    const std::vector<corvel::RuntimeDeploymentSummary>& items);

/// Throws CLIError cli_setup_required (exit 3) unless the device is enrolled with the token's
/// device and workspace and the agent can deploy runtime plans.
void requireDeployReadiness(const corvel::RuntimeCLIAccessToken& token,
                            const corvel::RuntimeDeviceSessionStatus& session,
                            const corvel::RuntimeDeploymentCapabilities& capabilities);

/// 64 lowercase hex digits over the project key, the draft and the sealed source digest of the
/// folder: an unchanged folder replays its preparation, a changed one prepares anew.
std::string preparationDigest(std::string_view projectKey, const corvel::RuntimePlanDraftV1& draft,
                              std::string_view sourceDigest);

/// "project-" and the preparation digest.
std::string firstPreparationKey(std::string_view preparationDigest);

/// The first key, "-after-" and 24 hex digits of the SHA-256 of the active release (its version
/// when it has no release id).
std::string secondPreparationKey(std::string_view preparationDigest,
                                 const corvel::RuntimeDeploymentSummary& active);

}  // namespace TavrinCLI
}  // namespace tavrin
