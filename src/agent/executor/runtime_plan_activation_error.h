// The errors of the device API adapters (gateway, publication and control plane) that the
// executor sorts into retryable, acknowledgement-pending and failed outcomes. Declared beside the
// adapter interfaces so the adapters and the executor agree on them.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin {

/// The domain of the errors the HTTP client layer reports for transport failures (no answer, a
/// lost connection, a TLS failure): a publication that meets one may succeed when repeated.
inline constexpr std::string_view kURLLoadingErrorDomain = "NSURLErrorDomain";

class RuntimePlanActivationAdapterError : public corvel::CorvelError {
 public:
  enum class Case {
    controlPlaneHTTPStatus,
    missingControlPlaneIdentity,
    invalidGatewayEndpoint,
    incompleteJournalEvidence,
    journalDrift,
    gatewayReconciliationFailed,
    gatewayMutationOutcomeUnknown,
    deviceSessionMissing,
    deviceSessionExpired,
    insecureControlPlaneEndpoint,
    invalidControlPlaneResponse,
  };

  explicit RuntimePlanActivationAdapterError(Case errorCase);
  /// The backend answered with `status`, which is not a success.
  static RuntimePlanActivationAdapterError controlPlaneHTTPStatus(int status);

  Case errorCase() const { return case_; }
  /// Set exactly for controlPlaneHTTPStatus.
  const std::optional<int>& httpStatus() const { return httpStatus_; }

  bool operator==(const RuntimePlanActivationAdapterError& other) const {
    return case_ == other.case_ && httpStatus_ == other.httpStatus_;
  }

 private:
  RuntimePlanActivationAdapterError(Case errorCase, std::optional<int> httpStatus);

  Case case_;
  std::optional<int> httpStatus_;
};

inline constexpr std::pair<RuntimePlanActivationAdapterError::Case, std::string_view>
    kRuntimePlanActivationAdapterErrorCaseNames[] = {
        {RuntimePlanActivationAdapterError::Case::controlPlaneHTTPStatus,
         "control_plane_http_status"},
        {RuntimePlanActivationAdapterError::Case::missingControlPlaneIdentity,
         "missing_control_plane_identity"},
        {RuntimePlanActivationAdapterError::Case::invalidGatewayEndpoint,
         "invalid_gateway_endpoint"},
        {RuntimePlanActivationAdapterError::Case::incompleteJournalEvidence,
         "incomplete_journal_evidence"},
        {RuntimePlanActivationAdapterError::Case::journalDrift, "journal_drift"},
        {RuntimePlanActivationAdapterError::Case::gatewayReconciliationFailed,
         "gateway_reconciliation_failed"},
        {RuntimePlanActivationAdapterError::Case::gatewayMutationOutcomeUnknown,
         "gateway_mutation_outcome_unknown"},
        {RuntimePlanActivationAdapterError::Case::deviceSessionMissing, "device_session_missing"},
        {RuntimePlanActivationAdapterError::Case::deviceSessionExpired, "device_session_expired"},
        {RuntimePlanActivationAdapterError::Case::insecureControlPlaneEndpoint,
         "insecure_control_plane_endpoint"},
        {RuntimePlanActivationAdapterError::Case::invalidControlPlaneResponse,
         "invalid_control_plane_response"},
};

constexpr const auto& enumNames(corvel::EnumTag<RuntimePlanActivationAdapterError::Case>) {
  return kRuntimePlanActivationAdapterErrorCaseNames;
}

}  // namespace tavrin
