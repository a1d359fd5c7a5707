/*
 * Links a release to the app's public route and takes an app off that route, and reports each
 * unfinished step as an error the caller can act on. A restore checks the record's identifiers,
 * gets the default route from the backend, has the agent link the release to it and then waits for
 * the gateway to attest the binding; a start may skip the link if the present one is still
 * attested. An unlink needs only the agent. Both changes carry an idempotency key derived from
 * what they change and a request hash over the fields sent.
 */
#include "cli/commands/publication_restore.h"

#include "cli/clikit/cli_error.h"
#include "cli/commands/command_helpers.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/deploy/result_contract.h"
#include "cli/clikit/catalogue.h"
#include "shared/foundation/url.h"

namespace tavrin::TavrinCLI {
namespace {

using corvel::RuntimeOperationStateV1;

// Operations still under way may finish when the same command runs again.
bool retryableState(RuntimeOperationStateV1 state) {
  // Callers ask only after ruling out success. A running operation gives true; a failed or
  // cancelled one gives false.
  return state != RuntimeOperationStateV1::failed && state != RuntimeOperationStateV1::cancelled;
}

}  // namespace

corvel::RuntimeDeploymentSummary restoreCLIPublication(
    const corvel::RuntimeDeploymentSummary& record, RuntimeCLIClient& client,
    CLIPublicationRestoreIntent intent, std::chrono::milliseconds attestationInterval) {
  // These four values are dereferenced further down, and the check comes before the first call, so
  // an incomplete record changes nothing at the agent or the backend.
  if (!record.controlPlaneAppId || !record.runtimeApplicationId || !record.releaseId ||
      !record.controlPlaneCapsuleId) {
    throw CLIError("publication_identity_missing",
                   "This app is missing the exact release identity required for publication.",
                   "Redeploy the app, then retry.", kExitRefused);
  }
  const std::string& appId = *record.controlPlaneAppId;
  const std::string& capsule = *record.controlPlaneCapsuleId;
  const corvel::RuntimeCLIAccessToken token = client.accessToken();
  const BackendCLIClient backend(token);
  // The route is requested even for a record that already has one, because the comparison below
  // needs the backend's current route id and hostname.
  const CLIControlPlaneRoute route = backend.createDefaultRoute(appId, token.deviceId, capsule);

  // A publication counts as matching only if the route id is equal and the host of its URL is the
  // route's hostname. A record without a route id never equals route.id.
  if (intent == CLIPublicationRestoreIntent::start && record.routeBindingId == route.id &&
      record.publicURL) {
    const std::optional<corvel::Url> current = corvel::parseUrl(*record.publicURL);
    if (current && !current->host.empty() && current->host == route.hostname) {
      const auto gateway = awaitGatewayAttestation(client, appId, capsule, attestationInterval);
      // A missing attestation is no error here: control falls through and the release is linked
      // again.
      if (TavrinCLIResultContract::gatewayAttests(gateway, appId, capsule)) return record;
    }
  }

  const std::string publicURL = "https://" + route.hostname + "/";
  const std::optional<corvel::Url> parsed = corvel::parseUrl(publicURL);
  if (route.hostname.empty() || !parsed || parsed->host.empty()) {
    throw CLIError("invalid_public_url", "Tavrin returned an invalid public hostname.",
                   std::nullopt, kExitTransient);
  }
  corvel::RuntimePublicationLinkRequestV1 link;
  // The digest covers application, release, route and URL, so repeating the same link starts from
  // the same base key, while another release or route gets a different one. The client is passed
  // along because the final key depends on the operations the agent already knows.
  link.idempotencyKey = nextOperationIdempotencyKey(
      "cli-link-" +
          digest(nulJoined({*record.runtimeApplicationId, *record.releaseId, route.id, publicURL})),
      client);
  link.runtimeApplicationId = *record.runtimeApplicationId;
  link.releaseId = *record.releaseId;
  link.routeBindingId = route.id;
  link.publicURL = publicURL;
  // The hash takes in the key and the four fields, so it has to be computed after they are all
  // set; a later change to one of them would no longer match it.
  link.requestHash = corvel::RuntimePublicationLinkRequestV1::makeRequestHash(
      link.idempotencyKey, link.runtimeApplicationId, link.releaseId, link.routeBindingId,
      link.publicURL);
  const corvel::RuntimeOperationStatusV1 status = client.linkPublication(link);
  if (status.state != RuntimeOperationStateV1::succeeded) {
    CLIError incomplete("publication_incomplete",
                        "The app is running locally, but its public route did not finish "
                        "activating.",
                        "Retry the same app start command.", kExitTransient,
                        operationDictionary(status));
    // The exit code is the transient one in every case, so this override is what tells a caller
    // that a failed or cancelled link is not worth repeating.
    incomplete.retryableOverride = retryableState(status.state);
    throw incomplete;
  }
  // A succeeded link operation is not enough: the gateway must also attest this app and capsule
  // before the record is returned as published.
  const auto gateway = awaitGatewayAttestation(client, appId, capsule, attestationInterval);
  if (!TavrinCLIResultContract::gatewayAttests(gateway, appId, capsule)) {
    CLIError missing("gateway_attestation_missing",
                     "The public route is active, but the signed gateway has not attested its "
                     "exact binding yet.",
                     "Retry the same app start command.", kExitTransient);
    missing.retryableOverride = true;
    throw missing;
  }
  // Only the route and the URL change; the other fields are those of the record passed in, not a
  // fresh reading from the agent.
  corvel::RuntimeDeploymentSummary restored = record;
  restored.routeBindingId = route.id;
  restored.publicURL = publicURL;
  return restored;
}

void unlinkCLIPublicationIfNeeded(const corvel::RuntimeDeploymentSummary& record,
                                  RuntimeCLIClient& client) {
  if (!record.publicURL) return;
  // The throw keeps a caller that unlinks before stopping from reaching the stop while the app may
  // still be routed.
  if (!record.runtimeApplicationId || !record.routeBindingId) {
    throw CLIError("publication_identity_missing",
                   "Tavrin refused to stop a public app without its exact route identity.",
                   "Refresh app inventory and retry.", kExitRefused);
  }
  corvel::RuntimePublicationUnlinkRequestV1 unlink;
  // The release is not part of this key: an unlink concerns the application and its route,
  // whichever release is running.
  unlink.idempotencyKey = nextOperationIdempotencyKey(
      "cli-unlink-" + digest(nulJoined({*record.runtimeApplicationId, *record.routeBindingId})),
      client);
  unlink.runtimeApplicationId = *record.runtimeApplicationId;
  unlink.routeBindingId = *record.routeBindingId;
  unlink.requestHash = corvel::RuntimePublicationUnlinkRequestV1::makeRequestHash(
      unlink.idempotencyKey, unlink.runtimeApplicationId, unlink.routeBindingId);
  const corvel::RuntimeOperationStatusV1 status = client.unlinkPublication(unlink);
  // A state other than succeeded throws, including one still in progress, so a normal return means
  // the route is off or was never there.
  if (status.state != RuntimeOperationStateV1::succeeded) {
    CLIError incomplete("publication_unlink_incomplete",
                        "Tavrin did not safely pause the public route, so the local app was not "
                        "stopped.",
                        "Retry the same app stop command.", kExitTransient,
                        operationDictionary(status));
    incomplete.retryableOverride = retryableState(status.state);
    throw incomplete;
  }
}

}  // namespace tavrin::TavrinCLI
