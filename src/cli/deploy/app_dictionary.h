// How commands report applications: one app dictionary per deployment record, after the public
// URLs of published records were brought up to date from the backend's managed addresses (best
// effort: a failure leaves the records as they were).
#pragma once

#include <vector>

#include "shared/agent/deployment_summary.h"
#include "shared/foundation/json.h"
#include "shared/foundation/managed_app_address.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

/// "id", "name", "state", "provider_instance", "runtime_application_id", "url", "public_url",
/// "local_url", "framework", "memory_mb", "cpu_cores"; absent values as null.
corvel::Json appDictionary(const corvel::RuntimeDeploymentSummary& record);

/// The records in the same order and number, published ones with the public URL of their
/// current managed address where the token has "personal_cloud:domains:read" and the backend
/// answers consistently (batches of 256 ids, ascending). Never throws.
std::vector<corvel::RuntimeDeploymentSummary> currentAddressItems(
    std::vector<corvel::RuntimeDeploymentSummary> records, RuntimeCLIClient& client);

/// Replaces a record's public URL only when it is published, its backend id has exactly one
/// address, the route bindings agree and the address is well formed. Two addresses of one app
/// change nothing.
std::vector<corvel::RuntimeDeploymentSummary> applyingManagedAddresses(
    const std::vector<corvel::ManagedAppAddress>& addresses,
    std::vector<corvel::RuntimeDeploymentSummary> records);

}  // namespace TavrinCLI
}  // namespace tavrin
