/*
 * Builds the JSON form of a deployment record and brings public URLs up to date from the backend.
 * `currentAddressItems` collects the app ids, fetches their addresses in batches and passes them
 * to `applyingManagedAddresses`, which changes nothing but `publicURL`. `appDictionary` prints
 * whatever URL the record holds, so records must go through the update first to show a current
 * one. A missing scope or a failed fetch leaves the records as they were given.
 */
#include "cli/deploy/app_dictionary.h"

#include <algorithm>
#include <map>
#include <set>

#include "cli/clikit/envelopes.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/runtime_cli_client.h"

namespace tavrin::TavrinCLI {

using corvel::Json;
using corvel::ManagedAppAddress;
using corvel::RuntimeDeploymentSummary;

namespace {
constexpr std::string_view kDomainsRead = "personal_cloud:domains:read";
constexpr std::size_t kAddressBatch = 256;
}  // namespace

Json appDictionary(const RuntimeDeploymentSummary& record) {
  // The id and the name both fall back to `appId`. The keys url and public_url carry the same
  // value.
  return Json{
      {"id", record.controlPlaneAppId.value_or(record.appId)},
      {"name", record.displayName.value_or(record.appId)},
      {"state", record.state},
      {"provider_instance", record.providerInstance},
      {"runtime_application_id", jsonValue(record.runtimeApplicationId)},
      {"url", jsonValue(record.publicURL)},
      {"public_url", jsonValue(record.publicURL)},
      {"local_url", jsonValue(record.localURL)},
      {"framework", jsonValue(record.framework)},
      {"memory_mb", record.resources.memoryMB},
      {"cpu_cores", record.resources.cpuCores},
  };
}

std::vector<RuntimeDeploymentSummary> currentAddressItems(
    std::vector<RuntimeDeploymentSummary> records, RuntimeCLIClient& client) {
  try {
    const corvel::RuntimeCLIAccessToken token = client.accessToken();
    // Without this scope the backend is not contacted at all.
    if (std::find(token.scopes.begin(), token.scopes.end(), kDomainsRead) == token.scopes.end()) {
      return records;
    }
    const BackendCLIClient backend(token);
    // The set removes repeated ids and is used again below to check the answers.
    std::set<std::string> ids;
    for (const auto& record : records) {
      if (record.controlPlaneAppId) ids.insert(*record.controlPlaneAppId);
    }
    if (ids.empty()) return records;
    const std::vector<std::string> sorted(ids.begin(), ids.end());
    std::vector<ManagedAppAddress> collected;
    // 600 ids go out as three requests: 0 to 256, 256 to 512 and 512 to 600, each end being
    // exclusive.
    for (std::size_t start = 0; start < sorted.size(); start += kAddressBatch) {
      const std::size_t end = std::min(sorted.size(), start + kAddressBatch);
      const std::vector<std::string> batch(sorted.begin() + static_cast<std::ptrdiff_t>(start),
                                           sorted.begin() + static_cast<std::ptrdiff_t>(end));
      std::vector<ManagedAppAddress> answer = backend.managedAddresses(token.orgId, batch);
      collected.insert(collected.end(), std::make_move_iterator(answer.begin()),
                       std::make_move_iterator(answer.end()));
    }
    for (const auto& address : collected) {
      // One address for an app that was not asked about discards the entire answer, not just that
      // entry.
      if (!ids.contains(address.appId)) return records;
    }
    return applyingManagedAddresses(collected, std::move(records));
  } catch (...) {
    // Best effort: the records as the agent reported them.
    return records;
  }
}

std::vector<RuntimeDeploymentSummary> applyingManagedAddresses(
    const std::vector<ManagedAppAddress>& addresses,
    std::vector<RuntimeDeploymentSummary> records) {
  // The map points into `addresses`, which outlives it.
  std::map<std::string, const ManagedAppAddress*> byApp;
  for (const auto& address : addresses) {
    // Two addresses for one app are ambiguous. Returning before the loop below means no record is
    // half updated.
    if (!byApp.emplace(address.appId, &address).second) return records;
  }
  for (auto& record : records) {
    // A record without a public URL is never given one here; only an existing URL is replaced.
    if (!record.controlPlaneAppId || !record.publicURL || !record.routeBindingId) continue;
    const auto found = byApp.find(*record.controlPlaneAppId);
    if (found == byApp.end()) continue;
    const ManagedAppAddress& address = *found->second;
    // The app id alone is not enough: an address belonging to another route binding of the same
    // app must not replace this URL.
    if (!address.routeBindingId || *address.routeBindingId != *record.routeBindingId) continue;
    const std::optional<corvel::Url> url = address.publicURL();
    if (!url) continue;
    record.publicURL = url->text;
  }
  return records;
}

}  // namespace tavrin::TavrinCLI
