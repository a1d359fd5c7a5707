// The last two phases of a deploy: the default route at the backend, the agent's publication
// link, the wait for the gateway's attestation, then the application's privacy; and the failure
// data a failed deploy reports. Also used by the resource commands that republish a release.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/clikit/cli_error.h"
#include "cli/clikit/output.h"
#include "cli/controlcore/backend_records.h"
#include "cli/controlcore/manifest.h"
#include "shared/agent/cli_authorization.h"
#include "shared/agent/deployment_summary.h"
#include "shared/agent/gateway_start.h"
#include "shared/agent/plan_deployment.h"
#include "shared/foundation/json.h"

namespace tavrin {

class BackendCLIClient;
class RuntimeCLIClient;

/// Where a generated application password may be written: the terminal (standard error), or
/// the descriptor given with --password-fd.
struct CLIPasswordDestination {
  enum class Kind { standardError, fileDescriptor };
  Kind kind = Kind::standardError;
  int descriptor = -1;

  bool operator==(const CLIPasswordDestination&) const = default;
};

namespace TavrinCLI {

// --- Failure data --------------------------------------------------------------------------

/// "id", "name", "runtime_application_id", "status" (the existing record's state or
/// "unpublished"), "url", "release_id", "attempted_release_id", "database" (null: this build has
/// no managed databases), and from an agent error's user info "operation_id",
/// "operation_checkpoint", a replacing "release_id" and "release_task".
corvel::Json deploymentFailureData(std::string_view appId, std::string_view name,
                                   std::string_view runtimeApplicationId,
                                   const std::optional<corvel::RuntimeDeploymentSummary>& existing,
                                   const std::optional<std::string>& attemptedReleaseId,
                                   const std::exception* error);

/// The failure data of a release that already runs: "status" "running", "release_id",
/// "local_url" and "operation_id" of the deployment.
corvel::Json activeDeploymentFailureData(
    std::string_view appId, std::string_view name, std::string_view runtimeApplicationId,
    std::string_view releaseId, const corvel::RuntimeDeployPlanV1Result& deployed,
    const std::optional<corvel::RuntimeDeploymentSummary>& existing);

// --- Privacy -------------------------------------------------------------------------------

/// "app_id", "access_mode", "access_epoch", "can_manage", "password_configured",
/// "password_updated_at" (or null).
corvel::Json privacyDictionary(const CLIAppAccessPolicy& policy);

/// Makes the app's access policy match `privacy` ("private", "public", "password"; absent keeps
/// the current one) and returns its privacy dictionary. A generated password goes only to
/// `destination`.
corvel::Json applyDeployPrivacy(const std::optional<std::string>& privacy,
                                const std::optional<TavrinManifest>& manifest,
                                const BackendCLIClient& backend, std::string_view appId,
                                const std::optional<CLIPasswordDestination>& destination);

/// A new password, or absent when a repeated deploy finds the earlier one still in force.
std::optional<CLIAppPassword> establishPasswordAccess(std::string_view appId,
                                                      const CLIAppAccessPolicy& current,
                                                      const BackendCLIClient& backend);

/// The password on the approved destination; throws when there is none or the write fails.
void writeGeneratedPassword(std::string_view password,
                            const std::optional<CLIPasswordDestination>& destination);

// --- Publication ---------------------------------------------------------------------------

/// How long the attestation wait sleeps between status reads.
inline constexpr std::chrono::milliseconds kAttestationInterval{500};
inline constexpr int kAttestationReads = 10;

/// Reads the gateway status until it attests the release, at most ten times; returns the last
/// status read, attested or not.
corvel::RuntimeGatewayStatus awaitGatewayAttestation(
    RuntimeCLIClient& client, std::string_view appId, std::string_view routingReleaseId,
    std::chrono::milliseconds interval = kAttestationInterval);

struct TavrinCLIPublicationInputs {
  std::filesystem::path projectURL;
  std::string name;
  std::string appId;  // the backend's app id
  std::string runtimeApplicationId;
  std::string releaseId;
  corvel::RuntimeDeployPlanV1Result deployed;
  std::optional<std::string> expectedPlanHash;
  std::optional<corvel::RuntimeDeploymentSummary> existing;
  std::string initialPrivacy = "private";
  std::optional<std::string> requestedPrivacy;
  std::optional<TavrinManifest> manifest;
  std::optional<CLIPasswordDestination> passwordDestination;
  CLIOutputMode outputMode = CLIOutputMode::json;
};

/// "capsule-" + release id: the routing release the gateway must attest.
std::string capsuleIdentifier(std::string_view releaseId);

/// "link-" + digest(release id | route id | public URL).
std::string publicationLinkKey(std::string_view releaseId, std::string_view routeId,
                               std::string_view publicURL);

/// Checks the deployment evidence, publishes the release at the app's default route, waits for
/// the gateway and applies privacy; returns the deploy's success envelope. Every failure after
/// the evidence check is a CLIError with the deployment's failure data and retry guidance.
corvel::Json publishDeployment(const TavrinCLIPublicationInputs& inputs,
                               const BackendCLIClient& backend, RuntimeCLIClient& client,
                               const corvel::RuntimeCLIAccessToken& token);

/// The publication failure rule: a CLIError keeps its fields (empty data becomes `failureData`);
/// any other error becomes one with its stable code and the recovery's suggestion.
CLIError publicationCLIError(std::exception_ptr error, const corvel::Json& failureData,
                             const std::filesystem::path& projectURL,
                             std::string_view initialPrivacy);

}  // namespace TavrinCLI
}  // namespace tavrin
