// The deploy after its artifact is prepared: the app record at the backend (or the short road of
// an unchanged, published release), the deployment of the version-2 plan through the agent, and
// publication. Also the address pre-flight that runs before any secret is read.
#pragma once

#include <exception>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/clikit/cli_error.h"
#include "cli/clikit/output.h"
#include "cli/controlcore/backend_records.h"
#include "cli/deploy/deploy_build.h"
#include "cli/deploy/deploy_command.h"
#include "shared/database/plan_v2.h"
#include "shared/foundation/json.h"

namespace tavrin {

class BackendCLIClient;
class RuntimeCLIClient;

namespace TavrinCLI {

/// Whether the backend lets this app have `slug`; for an app that already runs here, also that
/// the slug is its current one (a deploy never changes an existing app's address). Throws
/// invalid_input (exit 2), a plain 404 of either call included; other errors pass unchanged.
void preflightDeployAddress(const BackendCLIClient& backend, std::string_view orgId,
                            std::string_view appId, std::string_view slug,
                            bool hasCurrentDeployment);

/// The backend's app record must be the bound app: its id, workspace, exact name and, when a
/// slug was asked for, a managed host name whose first label is that slug. Throws
/// control_plane_identity_mismatch (exit 6).
void requireBoundAppIdentity(const CLIControlPlaneApp& app, std::string_view appId,
                             std::string_view orgId, std::string_view displayName,
                             const std::optional<std::string>& slug);

/// The prepared plan as it is deployed: the draft names a placeholder release, and every release
/// of an app needs an identity of its own, so the release becomes "release-cli-" + the first 32
/// hex digits of the digest of the prepared artifact's id and the capsule "capsule-" + that
/// release. An unchanged folder replays its artifact and so keeps its release.
corvel::RuntimePlanV1 deployedPlan(const corvel::RuntimePreparedArtifactV2& artifact);

/// "deploy-v2-" + the first 48 hex digits of the plan's hash.
std::string deploymentIdempotencyKey(const corvel::RuntimePlanV2& plan);

/// release (only with a release task), start, health.
std::vector<TavrinCLIDeploymentPhase> deploymentPhases(bool hasReleaseTask);

/// The error a failed deployment call or result check leaves the deploy with: a CLIError with
/// data unchanged; one without data gains the failure data; any other error becomes the
/// deployment error of the phase its stage names, with the failure data. `failureData` gets the
/// error itself.
CLIError deploymentFailureCLIError(
    std::exception_ptr error,
    const std::function<corvel::Json(const std::exception*)>& failureData);

/// From the prepared artifact to the success envelope ("no_change" for an unchanged published
/// release). The secret values of `build` are zeroed and emptied on every way out.
corvel::Json finishDeploy(const TavrinCLIDeploySettings& settings, TavrinCLIDeployBuild& build,
                          RuntimeCLIClient& client, CLIOutputMode mode, std::ostream& out,
                          std::ostream& err);

/// The whole deploy after validation. `standardInput` feeds a standard-input secret.
corvel::Json runDeploy(const TavrinCLIDeploySettings& settings, RuntimeCLIClient& client,
                       CLIOutputMode mode, std::ostream& out, std::ostream& err,
                       int standardInput = 0);

}  // namespace TavrinCLI
}  // namespace tavrin
