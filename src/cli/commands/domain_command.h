// `tavrin domain list|add|check|remove`: an application's public host names, kept by the
// backend; the agent is asked only for the backend's access token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/agent/deployment_summary.h"
#include "shared/foundation/json.h"
#include "shared/foundation/route_binding.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

/// The 12 keys scripts read of a route binding; absent values as null.
corvel::Json routeDictionary(const corvel::RouteBinding& route);

/// The one binding whose id is `selector`, or whose host name is it ignoring case; else
/// domain_not_found or domain_selector_ambiguous (exit 4).
corvel::RouteBinding exactRoute(std::string_view selector, std::string_view appSelector,
                                const std::vector<corvel::RouteBinding>& routes);

/// `arguments` follow "domain" (list, add, sync, remove); `items` are the candidate records.
corvel::Json appDomainCommand(const std::vector<std::string>& arguments,
                              const std::vector<corvel::RuntimeDeploymentSummary>& items,
                              RuntimeCLIClient& client);

}  // namespace TavrinCLI
}  // namespace tavrin
