/*
 * Lists, adds, syncs and removes an application's host names through the backend's route bindings.
 * The command first resolves the app and fetches its routes once; each subcommand then works on
 * that list, and add, sync and remove make at most one further backend call. Listing and the check
 * for an existing domain look only at production or Cloudflare-managed routes, while sync and
 * remove search the whole list by id or host name.
 */
#include "cli/commands/domain_command.h"

#include <algorithm>

#include "cli/clikit/cli_error.h"
#include "cli/clikit/envelopes.h"
#include "cli/clikit/grammar.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/deploy/app_inventory.h"

namespace tavrin::TavrinCLI {
namespace {

using corvel::RouteBinding;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold for bytes above 127.
std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool sameHost(std::string_view a, std::string_view b) { return lowercased(a) == lowercased(b); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool isAppDomain(const RouteBinding& route) { return route.production || route.cloudflareManaged; }

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

Json optional(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json routeDictionary(const RouteBinding& route) {
  return Json{{"id", route.id},
              {"hostname", route.hostname},
              {"status", route.status},
              {"production", route.production},
              {"cloudflare_managed", route.cloudflareManaged},
              {"domain_status", route.domainStatus},
              {"tls_status", optional(route.tlsStatus)},
              {"readiness_status", route.readinessStatus},
              {"ownership_verified", route.domainOwnershipVerified},
              {"dns_record_type", optional(route.dnsRecordType)},
              {"dns_record_name", optional(route.dnsRecordName)},
              {"dns_record_value", optional(route.dnsRecordValue)}};
}

RouteBinding exactRoute(std::string_view selector, std::string_view appSelector,
                        const std::vector<RouteBinding>& routes) {
  // Collects every match instead of stopping at the first, since the selector may fit one route's
  // id or host name and another's too. A route matching both ways is counted once.
  std::vector<const RouteBinding*> matches;
  for (const auto& route : routes) {
    if (route.id == selector || sameHost(route.hostname, selector)) matches.push_back(&route);
  }
  if (matches.size() == 1) return *matches.front();
  const std::string suggestion = "Run: tavrin domain list " + shellQuoted(appSelector);
  if (matches.empty()) {
    throw CLIError("domain_not_found", "No domain matches '" + std::string(selector) + "'.",
                   suggestion, kExitNotFound);
  }
  throw CLIError("domain_selector_ambiguous",
                 "More than one domain matches '" + std::string(selector) + "'. Use its stable ID.",
                 suggestion, kExitNotFound);
}

Json appDomainCommand(const std::vector<std::string>& arguments,
                      const std::vector<corvel::RuntimeDeploymentSummary>& items,
                      RuntimeCLIClient& client) {
  if (arguments.size() < 2) throw CLIError::invalidCommand();
  validateOptions(arguments, {});
  const corvel::RuntimeDeploymentSummary app = exactApp(arguments[1], items);
  if (!app.controlPlaneAppId) {
    throw CLIError("control_plane_identity_missing",
                   "This app is missing its exact Tavrin app identity.",
                   "Redeploy it before managing domains.", kExitRefused);
  }
  const corvel::RuntimeCLIAccessToken token = client.accessToken();
  const BackendCLIClient backend(token);
  const std::vector<RouteBinding> routes = backend.listRoutes(*app.controlPlaneAppId);
  const std::string& subcommand = arguments.front();
  if (subcommand == "list") {
    requirePositionalCount(arguments, 2);
    Json data = Json::array();
    for (const auto& route : routes) {
      if (isAppDomain(route)) data.push_back(routeDictionary(route));
    }
    return envelope("app domain list", std::move(data));
  }
  // Listing has returned by now; the other subcommands need the domain as a third word.
  if (arguments.size() <= 2) throw CLIError::invalidCommand();
  requirePositionalCount(arguments, 3);
  const std::string domain = trimmed(arguments[2]);
  if (subcommand == "add") {
    if (domain.empty() || domain.find("://") != std::string::npos ||
        domain.find('/') != std::string::npos ||
        std::any_of(domain.begin(), domain.end(), isSpace)) {
      throw CLIError::invalidInput("Use a hostname such as app.example.com.");
    }
    // createCustomRoute needs the capsule id. The check comes before the list is searched, so even
    // an add that would change nothing is refused without one.
    if (!app.controlPlaneCapsuleId) {
      throw CLIError("active_capsule_missing",
                     "This app has no active release for a custom domain.",
                     "Deploy the app, then retry the domain command.", kExitRefused);
    }
    // A repeated add finds its domain here in either letter case and reports no change, without a
    // second create call.
    for (const auto& route : routes) {
      if (isAppDomain(route) && sameHost(route.hostname, domain)) {
        return noChangeEnvelope("app domain add", routeDictionary(route));
      }
    }
    return envelope("app domain add",
                    routeDictionary(backend.createCustomRoute(*app.controlPlaneAppId,
                                                              lowercased(domain), token.deviceId,
                                                              *app.controlPlaneCapsuleId)));
  }
  // Works on all the routes, not only those that list shows, so an id the listing leaves out can
  // still be used.
  const RouteBinding route = exactRoute(domain, arguments[1], routes);
  if (subcommand == "sync") {
    return envelope("app domain sync", routeDictionary(backend.syncRoute(route.id)));
  }
  if (subcommand == "remove") {
    backend.deleteRoute(route.id);
    // Describes the route as it was listed before the deletion.
    return envelope("app domain remove", routeDictionary(route));
  }
  throw CLIError::invalidCommand();
}

}  // namespace tavrin::TavrinCLI
