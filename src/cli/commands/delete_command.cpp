/*
 * Deletes one application in an order that keeps a failed run repeatable: arguments and identities
 * are checked, pending database operations are looked for, routes are deleted, then the backend
 * app, and last the local runtime application. A pending database operation stops the run before a
 * route is touched. For routes and app, a 404 from the backend counts as done, so a second run
 * passes over them to the step that is still open. The JSON result reports what the steps gathered
 * on the way.
 */
#include "cli/commands/delete_command.h"

#include <algorithm>
#include <set>

#include "cli/clikit/catalogue.h"
#include "cli/clikit/cli_error.h"
#include "cli/clikit/envelopes.h"
#include "cli/clikit/grammar.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"

namespace tavrin::TavrinCLI {
namespace {

constexpr int kDeletionAnswers = 3;

bool notFound(const BackendCLIClientError& error) { return error.status() == 404; }

// This build manages no databases, so it cannot wait for a database operation to converge.
[[noreturn]] void databaseWaitUnavailable() {
  throw CLIError("managed_databases_unavailable",
                 "This build of Tavrin has no managed databases yet, so it cannot wait for the "
                 "app's database operations.",
                 std::nullopt, kExitRefused);
}

CLIError converging(std::string code, std::string message, Json data = Json::object()) {
  CLIError error(std::move(code), std::move(message), "Retry the same delete command.",
                 kExitTransient, std::move(data));
  error.retryableOverride = true;
  return error;
}

// Sorted so that the output does not depend on the order in which the backend listed the values.
Json sortedStrings(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return Json(values);
}

}  // namespace

Json deleteApplication(const std::vector<std::string>& arguments,
                       const corvel::RuntimeDeploymentSummary& item, RuntimeCLIClient& client) {
  validateOptions(arguments, {"--yes"});
  requirePositionalCount(arguments, 2);
  if (std::find(arguments.begin(), arguments.end(), "--yes") == arguments.end()) {
    throw CLIError::invalidInput("delete requires --yes.");
  }
  // The backend needs the app id, the agent the other two; checking all three here keeps a record
  // with a gap from being deleted on one side only.
  if (!item.controlPlaneAppId || !item.runtimeApplicationId || !item.providerInstanceId) {
    throw CLIError("exact_runtime_identity_missing",
                   "This app is missing the exact identity required for deletion.",
                   "Run tavrin list and retry with the stable app ID.", kExitRefused);
  }
  const std::string& appId = *item.controlPlaneAppId;
  const corvel::RuntimeCLIAccessToken token = client.accessToken();
  const BackendCLIClient backend(token);
  const std::string& orgId = token.orgId;

  // Pending database work of the app's attachments must settle before the app goes.
  std::set<std::string> preserved;
  std::vector<CLIDatabaseSummary> databases;
  try {
    databases = backend.listDatabases(orgId);
  } catch (const BackendCLIClientError& error) {
    // A backend without database routes has no databases to preserve.
    if (!notFound(error)) throw;
  }
  for (const auto& database : databases) {
    std::set<std::string> attachments;
    for (const auto& attachment : backend.listDatabaseAttachments(database.id, orgId)) {
      if (attachment.appId == appId) attachments.insert(attachment.id);
    }
    // A database without an attachment to this app is neither reported as preserved nor searched
    // for operations.
    if (attachments.empty()) continue;
    preserved.insert(database.id);
    for (const auto& operation : backend.listDatabaseOperations(database.id, orgId)) {
      if (!operation.attachmentId || !attachments.contains(*operation.attachmentId)) continue;
      const std::string& status = operation.status;
      // The abort is sent, but the run still ends here, before the app is touched; the key comes
      // from the operation's id, so a repeated run sends the same abort.
      if (status == "awaiting_activation") {
        (void)backend.abortDatabaseOperationActivation(
            operation.id, orgId, "cli-delete-abort-" + digest(operation.id));
        databaseWaitUnavailable();
      }
      // Operations in a status not named here do not hold up the deletion.
      if (status == "queued" || status == "claimed" || status == "running") {
        databaseWaitUnavailable();
      }
    }
  }

  std::vector<std::string> hostnames;
  std::vector<corvel::RouteBinding> routes;
  try {
    routes = backend.listRoutes(appId);
  } catch (const BackendCLIClientError& error) {
    if (!notFound(error)) throw;
  }
  for (const auto& route : routes) {
    // Recorded before the delete, so a host name whose route turns out to be gone already is still
    // reported.
    hostnames.push_back(route.hostname);
    try {
      backend.deleteRoute(route.id);
    } catch (const BackendCLIClientError& error) {
      if (!notFound(error)) throw;
    }
  }

  std::set<std::string> detachOperations;
  std::string joined = orgId;
  joined.push_back('\0');
  joined += appId;
  // Depends on orgId and appId alone, so each pass of the loop below and each later run repeat the
  // same request rather than start another.
  const std::string deletionKey = "cli-app-delete-" + digest(joined);
  try {
    // Asks again without pausing while the backend says detaching_databases: the third such
    // answer, when `answer` is 2, ends the run with application_deletion_incomplete. An answer for
    // another app or with another status is refused before it is used.
    for (int answer = 0;; ++answer) {
      const CLIAppDatabaseDetachResponse response =
          backend.deleteAppPreservingDatabases(appId, orgId, deletionKey);
      if (response.appId != appId ||
          (response.status != "deleted" && response.status != "detaching_databases")) {
        throw CLIError("application_deletion_response_invalid",
                       "Tavrin returned invalid deletion evidence.",
                       "Retry the same delete command.", kExitTransient);
      }
      for (const auto& operation : response.operations) detachOperations.insert(operation.id);
      if (!response.operations.empty()) databaseWaitUnavailable();
      if (response.status == "deleted") break;
      if (answer + 1 == kDeletionAnswers) {
        throw converging("application_deletion_incomplete",
                         "Database detachment is still converging.", Json{{"app_id", appId}});
      }
    }
  } catch (const BackendCLIClientError& error) {
    // Already gone at the backend: an earlier run got this far.
    if (!notFound(error)) throw;
  }

  const corvel::RuntimeApplicationDeletionResultV2 retired =
      client.deleteApplication(*item.runtimeApplicationId, *item.providerInstanceId);
  if (retired.disposition != corvel::RuntimeApplicationDeletionDispositionV2::deleted) {
    throw converging("runtime_application_deletion_incomplete",
                     "The backend is deleted, but local runtime retirement is still converging.");
  }
  // The agent's answer is checked against its own list: a record of this application may remain
  // only in state retired. The item's id is known to be present, so records without one cannot
  // match.
  for (const auto& record : client.deployments().items) {
    if (record.runtimeApplicationId == item.runtimeApplicationId && record.state != "retired") {
      throw converging("runtime_application_still_present",
                       "Tavrin has not finished retiring the local app.");
    }
  }
  // The app is already gone on both sides, so a gateway failure must not turn the finished
  // deletion into an error.
  try {
    (void)client.reconcileGateway();
  } catch (...) {
  }
  return envelope(
      "delete",
      Json{{"id", appId},
           {"name", item.displayName.value_or(item.appId)},
           {"deleted", true},
           {"preserved_database_ids",
            sortedStrings(std::vector<std::string>(preserved.begin(), preserved.end()))},
           {"deleted_hostnames", sortedStrings(hostnames)},
           {"detach_operation_ids", sortedStrings(std::vector<std::string>(
                                        detachOperations.begin(), detachOperations.end()))},
           {"local_ui_cleanup", "on_next_tavrin_refresh"}});
}

}  // namespace tavrin::TavrinCLI
