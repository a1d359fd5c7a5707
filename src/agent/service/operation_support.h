// Small pieces that the operation handlers share: the error of a failed database-aware
// deployment with the activation it stopped in, the order in which secret references are listed
// and compared, and the selections the handlers make of releases, references and deployments.
#pragma once

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/agent/deployment_summary.h"
#include "shared/foundation/error.h"
#include "shared/plan/secret_reference.h"

namespace tavrin {

/// Where a database-aware deployment was when it failed, as the journal recorded its activation.
struct RuntimeDeploymentActivationFacts {
  std::string operationId;
  std::string checkpoint;  // the last durable checkpoint's name
  std::string releaseId;   // of the plan being activated
};

/// The facts of a database-plan activation record (its operation, its checkpoint, and the
/// release of the base plan it activates).
template <class ActivationRecord>
RuntimeDeploymentActivationFacts deploymentActivationFacts(const ActivationRecord& record) {
  return {record.operationId, record.checkpoint, record.context.plan.basePlan.identity.releaseId};
}

/// `error` normalised into the agent's domain; with an activation, its user info also carries
/// "operation_id", "operation_checkpoint" and "release_id" (replacing any held there), while
/// domain, code and every other key stay. Never throws.
corvel::DomainError normalizedDeploymentError(
    std::exception_ptr error, const std::optional<RuntimeDeploymentActivationFacts>& activation);

/// Sorts by name alone, stably: a name held in both scopes keeps the journal's order (build
/// before runtime). The environment listing replies in this order and the mutation compares in it.
void sortByName(std::vector<corvel::RuntimeSecretReferenceV1>& references);

/// The references other than `name`, whatever their scope, in their order.
std::vector<corvel::RuntimeSecretReferenceV1> referencesOtherThan(
    const std::vector<corvel::RuntimeSecretReferenceV1>& references, std::string_view name);

/// The deployments whose runtime application is one of `runtimeApplicationIds`, in their order;
/// a deployment without one is never kept.
std::vector<corvel::RuntimeDeploymentSummary> deploymentsOfApplications(
    const std::vector<corvel::RuntimeDeploymentSummary>& deployments,
    const std::set<std::string, std::less<>>& runtimeApplicationIds);

/// The active releases of `runtimeApplicationId` on `providerInstanceId`, in their order; a
/// release without a provider instance never matches. The handlers accept exactly one.
template <class ActiveRelease>
std::vector<ActiveRelease> exactActiveReleases(const std::vector<ActiveRelease>& releases,
                                               std::string_view runtimeApplicationId,
                                               std::string_view providerInstanceId) {
  std::vector<ActiveRelease> kept;
  std::copy_if(releases.begin(), releases.end(), std::back_inserter(kept),
               [&](const ActiveRelease& record) {
                 return record.runtimeApplicationId == runtimeApplicationId &&
                        record.release.providerInstanceId &&
                        *record.release.providerInstanceId == providerInstanceId;
               });
  return kept;
}

}  // namespace tavrin
