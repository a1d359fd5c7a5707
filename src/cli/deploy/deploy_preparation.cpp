/*
 * Decides whether a project deploys onto an existing runtime record and whether its prepared plan
 * is still usable, and derives the keys that name a preparation. Records are matched by app id,
 * then checked for name and identity; exactExistingDeployment turns the outcome into a summary, an
 * empty result or a CLIError. Plans are compared with the active deployment by release and intent
 * hash. The digest from preparationDigest feeds both key functions, and the second key also
 * depends on the active release.
 */
#include "cli/deploy/deploy_preparation.h"

#include <set>

#include "cli/clikit/cli_error.h"
#include "cli/deploy/app_inventory.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"

namespace tavrin {

namespace {

// A std::exception while hashing becomes an empty result, which both callers treat as "not proven
// equal" rather than as a failure.
std::optional<std::string> intentHash(const corvel::RuntimePlanV1& plan) {
  try {
    return plan.deploymentIntentHash();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Falls back to versionId when there is no release id. The result refers into the summary, so it
// must not outlive it.
const std::string& activeRelease(const corvel::RuntimeDeploymentSummary& active) {
  return active.releaseId ? *active.releaseId : active.versionId;
}

}  // namespace

namespace TavrinCLIDeploymentPreparationContract {

// The release check comes first, so a plan that already carries the active release needs no hash
// at all. Otherwise a missing hash on either side counts as a difference: active hash "a" with
// prepared hash "a" gives false, while "a" with "b" or with no prepared hash gives true.
bool requiresFreshPreparation(const corvel::RuntimeDeploymentSummary& active,
                              const corvel::RuntimePlanV1& preparedPlan) {
  if (activeRelease(active) == preparedPlan.identity.releaseId) return false;
  if (!active.deploymentIntentHash) return true;
  const auto prepared = intentHash(preparedPlan);
  return !prepared || *prepared != *active.deploymentIntentHash;
}

// Here an unknown hash gives false, so nothing is reported as unchanged without two equal hashes.
// Matching release ids are not enough either.
bool isPublishedNoChange(const corvel::RuntimeDeploymentSummary& active,
                         const corvel::RuntimePlanV1& preparedPlan) {
  if (active.state != "running" || !active.publicURL) return false;
  // An absent attachment list is treated like an empty one; a single attachment rules out the
  // no-change result.
  if (active.activeDatabaseAttachments && !active.activeDatabaseAttachments->empty()) return false;
  if (!active.deploymentIntentHash) return false;
  const auto prepared = intentHash(preparedPlan);
  return prepared && *prepared == *active.deploymentIntentHash;
}

}  // namespace TavrinCLIDeploymentPreparationContract

namespace TavrinCLIProjectBindingContract {

TavrinCLIProjectBindingSelection selectExistingDeployment(
    std::string_view appId, std::string_view name,
    const std::vector<corvel::RuntimeDeploymentSummary>& items) {
  using Kind = TavrinCLIProjectBindingSelection::Kind;
  // These pointers refer into items, which has to stay unmodified while they are in use.
  std::vector<const corvel::RuntimeDeploymentSummary*> candidates;
  for (const auto& item : items) {
    if (item.controlPlaneAppId && *item.controlPlaneAppId == appId) candidates.push_back(&item);
  }
  if (candidates.empty()) return {};
  // Runs before the identity check, so a changed name is reported even when the ids also conflict.
  // Candidates without a display name pass, and the first mismatch in input order supplies the
  // reported name.
  for (const auto* candidate : candidates) {
    if (candidate->displayName && *candidate->displayName != name) {
      return {Kind::nameChanged, {}, *candidate->displayName};
    }
  }
  std::set<std::string> localIds;
  std::set<std::string> runtimeIds;
  bool complete = true;
  for (const auto* candidate : candidates) {
    if (candidate->localRecordId) localIds.insert(*candidate->localRecordId);
    if (candidate->runtimeApplicationId) runtimeIds.insert(*candidate->runtimeApplicationId);
    complete = complete && candidate->localRecordId && candidate->runtimeApplicationId;
  }
  // Several records are acceptable if they share one identity: local ids {A, A} with runtime ids
  // {R, R} leave one entry in each set. Ids {A, B}, or one record lacking an id, end as ambiguous.
  if (!complete || localIds.size() != 1 || runtimeIds.size() != 1) return {Kind::ambiguous, {}, {}};
  const corvel::RuntimeDeploymentSummary* choice = candidates.front();
  for (const auto* candidate : candidates) {
    if (TavrinCLIAppInventoryContract::prefers(*candidate, *choice)) choice = candidate;
  }
  return {Kind::selected, *choice, {}};
}

}  // namespace TavrinCLIProjectBindingContract

namespace TavrinCLI {

std::optional<corvel::RuntimeDeploymentSummary> exactExistingDeployment(
    std::string_view appId, std::string_view name,
    const std::vector<corvel::RuntimeDeploymentSummary>& items) {
  auto selection = TavrinCLIProjectBindingContract::selectExistingDeployment(appId, name, items);
  switch (selection.kind) {
    case TavrinCLIProjectBindingSelection::Kind::selected:
      return std::move(selection.summary);
    case TavrinCLIProjectBindingSelection::Kind::none:
      return std::nullopt;
    case TavrinCLIProjectBindingSelection::Kind::nameChanged:
      throw CLIError("project_name_changed",
                     "This project is already bound to '" + selection.displayName + "'.",
                     "Restore the original app name, or use --new only when this folder must "
                     "create a different app.",
                     kExitRefused);
    // Leaves the switch for the throw below it, so ambiguity never reaches the caller as an empty
    // result, which would look like no existing deployment.
    case TavrinCLIProjectBindingSelection::Kind::ambiguous:
      break;
  }
  throw CLIError("project_binding_ambiguous",
                 "This project has more than one local runtime identity.", "Run: tavrin list",
                 kExitRefused);
}

void requireDeployReadiness(const corvel::RuntimeCLIAccessToken& token,
                            const corvel::RuntimeDeviceSessionStatus& session,
                            const corvel::RuntimeDeploymentCapabilities& capabilities) {
  // Each optional id is tested before it is dereferenced, so a missing device or organisation id
  // means not ready. Both ids must match the token's.
  const bool ready = session.enrolled && session.deviceId && *session.deviceId == token.deviceId &&
                     session.orgId && *session.orgId == token.orgId && capabilities.available &&
                     capabilities.runtimePlanDeploymentAvailable;
  if (ready) return;
  throw CLIError("cli_setup_required", "The Tavrin CLI is not ready for this profile.",
                 "Open Tavrin, prepare this Mac, and make sure Docker Desktop is running.",
                 kExitNotAuthorised);
}

std::string preparationDigest(std::string_view projectKey, const corvel::RuntimePlanDraftV1& draft,
                              std::string_view sourceDigest) {
  // Zero bytes keep the parts apart; the draft's JSON has sorted keys, so equal drafts hash
  // equally.
  const std::string_view separator("\0", 1);
  // The separator needs its explicit length of 1, since a view built from the bare literal would
  // stop at the zero byte and be empty. Changing the order of the parts or the leading tag changes
  // every digest, and so every key built from it.
  corvel::Sha256 hash;
  hash.update("tavrin.cli.prepare-artifact.v1").update(separator);
  hash.update(projectKey).update(separator);
  hash.update(corvel::encodeJson(draft).dump()).update(separator);
  hash.update(sourceDigest);
  const auto digest = hash.finish();
  return corvel::hexLower(digest);
}

// A SHA-256 digest in hex is 64 characters, so the result of preparationDigest is kept whole and
// the key is 8 + 64 = 72 characters long.
std::string firstPreparationKey(std::string_view preparationDigest) {
  return "project-" + std::string(preparationDigest.substr(0, 64));
}

// The same digest gives a different key once the active release differs, and the same key while it
// stays the same. Hashing the release gives a fixed-length hex suffix whatever the id contains: 72
// + 7 + 24 = 103 characters.
std::string secondPreparationKey(std::string_view preparationDigest,
                                 const corvel::RuntimeDeploymentSummary& active) {
  const auto release = corvel::sha256(std::string_view(activeRelease(active)));
  return firstPreparationKey(preparationDigest) + "-after-" +
         corvel::hexLower(release).substr(0, 24);
}

}  // namespace TavrinCLI
}  // namespace tavrin
