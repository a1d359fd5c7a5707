/*
 * Turns an activation error case into its message and carries the HTTP status along when the
 * backend gave one. The constructor from a case and the factory from a status meet in the private
 * constructor, which hands the message to the base class and keeps the case and status for callers
 * to compare.
 */
#include "agent/executor/runtime_plan_activation_error.h"

#include <string>

namespace tavrin {
namespace {

std::string messageOf(RuntimePlanActivationAdapterError::Case errorCase,
                      std::optional<int> httpStatus) {
  using Case = RuntimePlanActivationAdapterError::Case;
  // There is no default label, so a compiler with switch warnings on can point out a new case that
  // lacks a message.
  switch (errorCase) {
    case Case::controlPlaneHTTPStatus:
      return "The Tavrin control plane answered with HTTP status " +
             std::to_string(httpStatus.value_or(0)) + ".";
    case Case::missingControlPlaneIdentity:
      return "The release has no control-plane identity to record.";
    case Case::invalidGatewayEndpoint:
      return "The gateway endpoint of the release is invalid.";
    case Case::incompleteJournalEvidence:
      return "The journal lacks the evidence the activation needs.";
    case Case::journalDrift:
      return "The journal no longer matches the activation.";
    case Case::gatewayReconciliationFailed:
      return "The gateway did not confirm its bindings.";
    case Case::gatewayMutationOutcomeUnknown:
      return "Tavrin could not tell whether the gateway change took effect.";
    case Case::deviceSessionMissing:
      return "The embedded runtime has no device session.";
    case Case::deviceSessionExpired:
      return "The embedded runtime's device session has expired.";
    case Case::insecureControlPlaneEndpoint:
      return "The control-plane endpoint is not secure.";
    case Case::invalidControlPlaneResponse:
      return "The control plane sent an invalid response.";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "The activation adapter failed.";
}

}  // namespace

RuntimePlanActivationAdapterError::RuntimePlanActivationAdapterError(Case errorCase)
    : RuntimePlanActivationAdapterError(errorCase, std::nullopt) {}

// The base class is initialized before case_ and httpStatus_, so the message has to come from the
// parameters.
RuntimePlanActivationAdapterError::RuntimePlanActivationAdapterError(Case errorCase,
                                                                     std::optional<int> httpStatus)
    : corvel::CorvelError(messageOf(errorCase, httpStatus)),
      case_(errorCase),
      httpStatus_(httpStatus) {}

// A status of 503 is kept in httpStatus() and also ends the message: "answered with HTTP status
// 503."
RuntimePlanActivationAdapterError RuntimePlanActivationAdapterError::controlPlaneHTTPStatus(
    int status) {
  return RuntimePlanActivationAdapterError(Case::controlPlaneHTTPStatus, status);
}

}  // namespace tavrin
