// `tavrin address get|check|set`: the managed address the backend keeps for an application, and
// after a change the local publication linked again so that the running release answers at the
// new host name.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "shared/agent/deployment_summary.h"
#include "shared/foundation/json.h"
#include "shared/foundation/managed_app_address.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

using corvel::Json;

/// `words` follow "address". Answered as "address get", "address check" or "address set".
Json addressCommand(const std::vector<std::string>& words, RuntimeCLIClient& client);

/// Whether a change of the address to `slug` that failed with `failure` took place anyway:
/// the address read again when it did, else `failure` rethrown. Refusals (400 to 499) and
/// cancellations are rethrown without reading again; a failing read rethrows `failure`.
corvel::ManagedAppAddress recoveredAddressChange(
    std::exception_ptr failure, const std::string& slug, std::int64_t currentRevision,
    const std::function<corvel::ManagedAppAddress()>& readAgain);

/// Links the running release of `app` at the changed address when the address's route is the
/// app's own and active; true when that link did not finish (its failure is not reported: the
/// backend's change stands either way), false when there was nothing to link.
bool addressLocalSyncPending(const corvel::RuntimeDeploymentSummary& app, const std::string& appId,
                             const corvel::ManagedAppAddress& updated, RuntimeCLIClient& client);

}  // namespace TavrinCLI
}  // namespace tavrin
