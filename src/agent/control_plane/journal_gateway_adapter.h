// The executor's gateway adapter: which applications the tunnel gateway serves, and at which
// loopback address, always derived from (or checked against) the journal, never taken from the
// caller. The gateway supervisor always receives the complete desired binding list, never a
// change of one binding, so repeating an operation converges on the journal's state. Holds no
// state; publication requests go unchanged to the publication adapter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/control_plane/publication_adapter.h"
#include "agent/executor/runtime_plan_adapters.h"
#include "agent/records/database_plan_activation_records.h"
#include "shared/agent/gateway_start.h"

namespace tavrin {

class RuntimeStateJournal;

/// The supervisor's outcome-unknown blocker: a binding change was sent and whether it took
/// effect is not known.
class AgentOwnedGatewayBindingMutationOutcomeUnknown : public corvel::CorvelError {
 public:
  AgentOwnedGatewayBindingMutationOutcomeUnknown()
      : corvel::CorvelError("The gateway's binding change has an unknown outcome.") {}
};

/// What the adapter needs of the gateway supervisor (the gateway issue builds it).
class AgentOwnedGatewaySupervising {
 public:
  virtual ~AgentOwnedGatewaySupervising() = default;
  /// Starts or reconciles the gateway with exactly these bindings; blocks until it answers.
  virtual corvel::RuntimeGatewayStatus startGateway(
      const corvel::RuntimeStartGatewayRequest& request) = 0;
  /// Terminates the gateway child; never fails.
  virtual void stop() = 0;
};

class JournalRuntimePlanGatewayAdapter final : public RuntimePlanGatewayAdapting {
 public:
  static constexpr std::string_view kLocalBindingPrefix = "local-corvellink-binding:";
  /// The edge of the hosted service, used when the build names none.
  static constexpr std::string_view kFallbackProductionEdgeWebSocketURL =
      "wss://edge.tavrin.app/internal/corvellink/tunnel";

  /// The journal must outlive the adapter.
  JournalRuntimePlanGatewayAdapter(
      RuntimeStateJournal& journal, std::shared_ptr<AgentOwnedGatewaySupervising> supervisor,
      std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
      std::string edgeWebSocketURL,
      std::shared_ptr<RuntimePlanPublicationAdapting> publicationAdapter);

  RuntimePlanGatewayOutput activateCandidate(const RuntimePlanExecutionContext& context,
                                             const RuntimePlanCandidateOutput& candidate) override;
  void restorePreviousActivation(const RuntimePlanExecutionContext& context,
                                 const std::string& previousReleaseId) override;
  void discardCandidateActivation(const RuntimePlanExecutionContext& context) override;
  RuntimePlanGatewayOutput activateRollback(const RuntimePlanExecutionContext& context,
                                            const RuntimeReleaseExecutionRecord& target,
                                            const std::string& currentReleaseId) override;
  void linkPublication(const corvel::RuntimeOperationStatusV1& operation,
                       const corvel::RuntimePublicationLinkRequestV1& request) override;
  void unlinkPublication(const corvel::RuntimeOperationStatusV1& operation,
                         const corvel::RuntimePublicationUnlinkRequestV1& request) override;

  /// The database-aware plan executor's route step: once the journal confirms the activation
  /// may route now, the candidate of `context` receives its application's traffic.
  RuntimePlanGatewayOutput activateDatabasePlanCandidateV2(
      const RuntimeDatabasePlanActivationContextV2& context,
      const RuntimeDatabasePlanCandidateV2& candidate);

  /// The bindings the journal's active, published releases call for, ascending by appId.
  std::vector<corvel::RuntimeGatewayBinding> desiredBindings();
  /// Gives the complete list to the supervisor (an empty list stops the gateway).
  void reconcile(const std::vector<corvel::RuntimeGatewayBinding>& bindings,
                 bool restartFromJournalOnFailure);

  /// "local-corvellink-binding:" and the hex SHA-256 of the tag and the activation's fields.
  static std::string localBindingId(const RuntimePlanExecutionContext& context);

 private:
  std::vector<corvel::RuntimeGatewayBinding> desiredBindings(
      const std::optional<std::string>& excludingRuntimeApplicationId);
  std::vector<corvel::RuntimeGatewayBinding> desiredBindings(
      const std::string& replacingRuntimeApplicationId, corvel::RuntimeGatewayBinding binding);
  RuntimeReleaseExecutionRecord exactRelease(const RuntimePlanExecutionContext& context);
  corvel::RuntimeGatewayStatus startOnce(const corvel::RuntimeStartGatewayRequest& request,
                                         std::size_t expectedBindings);

  RuntimeStateJournal& journal_;
  std::shared_ptr<AgentOwnedGatewaySupervising> supervisor_;
  std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider_;
  std::string edgeWebSocketURL_;
  std::shared_ptr<RuntimePlanPublicationAdapting> publicationAdapter_;
};

}  // namespace tavrin
