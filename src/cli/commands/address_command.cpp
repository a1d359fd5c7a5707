/*
 * Runs the get, check and set forms of the address command against the backend and, after a
 * change, against the local agent. The words are validated first, then the app is found in the
 * agent's list, and its backend id leads to the current address. That first read supplies the
 * revision and base domain that the later steps compare against. A change that fails without a
 * clear refusal is settled by reading the address again, and a link that fails afterwards only
 * sets a flag in the answer.
 */
#include "cli/commands/address_command.h"

#include <algorithm>
#include <optional>

#include "cli/clikit/catalogue.h"
#include "cli/clikit/cli_error.h"
#include "cli/clikit/envelopes.h"
#include "cli/clikit/grammar.h"
#include "cli/commands/command_helpers.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/deploy/app_inventory.h"
#include "platform/http/https_client.h"

namespace tavrin::TavrinCLI {
namespace {

using corvel::ManagedAppAddress;
using corvel::RuntimeDeploymentSummary;

// An address answer that does not describe this application cannot be shown as its address.
void requireOwnAddress(const ManagedAppAddress& address, const std::string& appId) {
  // An address without a host name is accepted and shown with a null URL. A host name from which
  // no public URL can be formed is not.
  if (address.appId != appId || address.revision < 0 ||
      (address.hostname && !address.publicURL())) {
    throw BackendCLIClientError::invalidResponse();
  }
}

Json addressData(const std::string& appId, const ManagedAppAddress& address, bool syncPending) {
  const std::optional<corvel::Url> url = address.publicURL();
  return Json{{"id", appId},
              {"hostname", jsonValue(address.hostname)},
              {"url", url ? Json(url->text) : Json(nullptr)},
              {"revision", address.revision},
              {"local_sync_pending", syncPending}};
}

// A refusal (400 to 499) or the caller's own stop: the backend did not change the address.
bool nothingChanged(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const corvel::http::HttpTransportError& error) {
    // Other transport failures, such as a time-out, leave open whether the backend made the
    // change, so they give false and lead to a second read.
    return error.failure() == corvel::http::HttpTransportFailure::cancelled;
  } catch (const BackendCLIClientError& error) {
    const bool rejection = error.kind() == BackendCLIClientError::Kind::rejected ||
                           error.kind() == BackendCLIClientError::Kind::structuredRejected;
    // A rejection with a 5xx status, such as 502, gives false too, because the change may have
    // been made before the error arose.
    return rejection && error.status() && *error.status() >= 400 && *error.status() <= 499;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ManagedAppAddress recoveredAddressChange(std::exception_ptr failure, const std::string& slug,
                                         std::int64_t currentRevision,
                                         const std::function<ManagedAppAddress()>& readAgain) {
  if (nothingChanged(failure)) std::rethrow_exception(failure);
  std::optional<ManagedAppAddress> reread;
  try {
    reread = readAgain();
  } catch (const std::exception&) {
    // The change's own failure is what the user must see, not the read's.
    std::rethrow_exception(failure);
  }
  // Both conditions are needed. With revision 2 before the change, "fresh" at revision 3 proves
  // it, "fresh" at revision 2 may be the address as it already was, and another slug at revision 3
  // is somebody else's change.
  if (reread->slug() == slug && reread->revision > currentRevision) return *reread;
  std::rethrow_exception(failure);
}

bool addressLocalSyncPending(const RuntimeDeploymentSummary& app, const std::string& appId,
                             const ManagedAppAddress& updated, RuntimeCLIClient& client) {
  // The test for a present route binding matters, because two empty optionals would compare equal
  // and an unpublished app would pass.
  const bool linkable = app.runtimeApplicationId && app.releaseId && updated.routeBindingId &&
                        updated.routeBindingId == app.routeBindingId &&
                        updated.routeStatus == "active";
  if (!linkable) return false;
  try {
    // The key's base depends on app, release and revision, so repeating the link for the same
    // change keeps the base, while a new revision gets another.
    const std::string base = "cli-address-" + digest(appId + "|" + *app.releaseId + "|" +
                                                     std::to_string(updated.revision));
    corvel::RuntimePublicationLinkRequestV1 link;
    link.idempotencyKey = nextOperationIdempotencyKey(base, client);
    link.runtimeApplicationId = *app.runtimeApplicationId;
    link.releaseId = *app.releaseId;
    link.routeBindingId = *updated.routeBindingId;
    // Needs an address with a public URL; addressCommand checks that before it calls.
    link.publicURL = updated.publicURL()->text;
    // The hash covers the fields above, so it has to be computed after they are set.
    link.requestHash = corvel::RuntimePublicationLinkRequestV1::makeRequestHash(
        link.idempotencyKey, link.runtimeApplicationId, link.releaseId, link.routeBindingId,
        link.publicURL);
    return client.linkPublication(link).state != corvel::RuntimeOperationStateV1::succeeded;
  } catch (const std::exception&) {
    // The address changed at the backend; the link is repaired by a later publication.
    return true;
  }
}

Json addressCommand(const std::vector<std::string>& words, RuntimeCLIClient& client) {
  if (words.empty()) throw CLIError::invalidCommand();
  const std::string subcommand = words.front();
  if (subcommand != "get" && subcommand != "check" && subcommand != "set") {
    throw CLIError::invalidCommand();
  }
  validateOptions(words, {});
  const std::vector<std::string> positional = positionalValues(words);
  // The subcommand itself is counted: get has two words, check and set have three.
  if (positional.size() != (subcommand == "get" ? 2u : 3u)) throw CLIError::invalidCommand();

  const std::vector<RuntimeDeploymentSummary> items = client.deployments().items;
  const RuntimeDeploymentSummary app =
      exactApp(positional[1], TavrinCLIAppInventoryContract::canonicalApplications(items));
  // Checked before the access token is requested, so an app without a backend id causes no token
  // request.
  if (!app.controlPlaneAppId) {
    throw CLIError::invalidInput(
        "This app has no control-plane identity. Redeploy it before editing its address.");
  }
  const std::string appId = *app.controlPlaneAppId;
  const BackendCLIClient backend(client.accessToken());
  const ManagedAppAddress current = backend.managedAddress(appId);
  requireOwnAddress(current, appId);
  if (subcommand == "get") return envelope("address get", addressData(appId, current, false));

  const std::optional<std::string> slug = ManagedAppAddress::normalizedSlug(positional[2]);
  if (!slug) {
    throw CLIError::invalidInput(
        "Use a 2\u201340 character address name, such as maplefield, without the domain suffix.");
  }
  if (subcommand == "check") {
    const corvel::ManagedAppAddressAvailability availability =
        backend.managedAddressAvailability(appId, *slug);
    // The answer must be about the name that was asked for, under the base domain of the current
    // address; otherwise the availability could belong to another name.
    if (availability.hostname != *slug + "." + current.baseDomain) {
      throw BackendCLIClientError::invalidResponse();
    }
    return envelope("address check", Json{{"hostname", availability.hostname},
                                          {"available", availability.available},
                                          {"suggestions", availability.suggestions}});
  }

  ManagedAppAddress updated;
  try {
    // Sends the revision read above, so the change refers to the address this command saw, and
    // recovery measures against the same number.
    updated = backend.changeManagedAddress(appId, *slug, current.revision);
  } catch (...) {
    updated = recoveredAddressChange(std::current_exception(), *slug, current.revision,
                                     [&] { return backend.managedAddress(appId); });
  }
  // Applies to a direct answer and to a recovered one alike, and guarantees the public URL that
  // linking and the answer rely on.
  if (updated.appId != appId || updated.slug() != slug || !updated.publicURL()) {
    throw BackendCLIClientError::invalidResponse();
  }
  const bool pending = addressLocalSyncPending(app, appId, updated, client);
  return envelope("address set", addressData(appId, updated, pending));
}

}  // namespace tavrin::TavrinCLI
