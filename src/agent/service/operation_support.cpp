/*
 * Adds activation facts to a failed deployment's error, and orders or filters the lists the
 * handlers work on. The functions share no state and can be called in any order. Only the sort
 * changes its argument; the two selections copy the matching elements, so an empty input or no
 * match gives an empty vector.
 */
#include "agent/service/operation_support.h"

#include <utility>

#include "agent/service/request_admission.h"

namespace tavrin {

corvel::DomainError normalizedDeploymentError(
    std::exception_ptr error, const std::optional<RuntimeDeploymentActivationFacts>& activation) {
  corvel::DomainError normalized = normalizedError(std::move(error));
  if (!activation) return normalized;
  // The rebuilt error is given only domain, code and user info, so message, reason and suggestion
  // survive through this copy.
  corvel::UserInfo userInfo = normalized.userInfo();
  userInfo.insert_or_assign("operation_id", activation->operationId);
  userInfo.insert_or_assign("operation_checkpoint", activation->checkpoint);
  userInfo.insert_or_assign("release_id", activation->releaseId);
  return corvel::DomainError(normalized.domain(), normalized.code(), std::move(userInfo));
}

void sortByName(std::vector<corvel::RuntimeSecretReferenceV1>& references) {
  // Names compare as plain strings, so "_Z" sorts before "a" and after "B".
  std::stable_sort(references.begin(), references.end(),
                   [](const auto& left, const auto& right) { return left.name < right.name; });
}

std::vector<corvel::RuntimeSecretReferenceV1> referencesOtherThan(
    const std::vector<corvel::RuntimeSecretReferenceV1>& references, std::string_view name) {
  std::vector<corvel::RuntimeSecretReferenceV1> kept;
  std::copy_if(references.begin(), references.end(), std::back_inserter(kept),
               [name](const auto& reference) { return reference.name != name; });
  return kept;
}

std::vector<corvel::RuntimeDeploymentSummary> deploymentsOfApplications(
    const std::vector<corvel::RuntimeDeploymentSummary>& deployments,
    const std::set<std::string, std::less<>>& runtimeApplicationIds) {
  std::vector<corvel::RuntimeDeploymentSummary> kept;
  std::copy_if(deployments.begin(), deployments.end(), std::back_inserter(kept),
               [&](const auto& deployment) {
                 // The presence test must come first: dereferencing an empty optional is
                 // undefined.
                 return deployment.runtimeApplicationId &&
                        runtimeApplicationIds.contains(*deployment.runtimeApplicationId);
               });
  return kept;
}

}  // namespace tavrin
