// The command-line tool's client of the runtime agent, on the agent's command-line service. One
// cached connection per client (made by the first call, made anew after it ends), checked before
// anything is sent: the socket directory must be this user's own and 0700 and the server must
// run as this user (the IPC layer's client does both). Every operation validates its payload
// where it has a validation, builds one request envelope with a new identifier, makes exactly
// one call with its timeout, checks the reply, and returns the payload; nothing is retried.
//
// Failures the client detects itself are TavrinCLIClientError; everything else reaches the caller
// unchanged: the agent's own errors (with their runtime_error_code), the transport's errors, the
// codec's, the validations'. Operations block their caller and may run from several threads at
// once over the one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/client.h"
#include "shared/agent/app_lifecycle.h"
#include "shared/agent/application_deletion.h"
#include "shared/agent/cli_authorization.h"
#include "shared/agent/cli_deployment_resume.h"
#include "shared/agent/cli_intents.h"
#include "shared/agent/cli_project_binding.h"
#include "shared/agent/deployment_capabilities.h"
#include "shared/agent/deployment_history.h"
#include "shared/agent/device_session.h"
#include "shared/agent/embedded_runtime_status.h"
#include "shared/agent/gateway_start.h"
#include "shared/agent/logs_metrics.h"
#include "shared/agent/plan_deployment.h"
#include "shared/agent/prepare_artifact.h"
#include "shared/agent/runtime_environment.h"
#include "shared/agent/secret_envelope.h"
#include "shared/agent/wire_codec.h"
#include "shared/database/application_reservation.h"
#include "shared/database/database_resources.h"
#include "shared/database/plan_draft_v2.h"
#include "shared/database/reconfiguration_v2.h"
#include "shared/foundation/app_resources.h"
#include "shared/foundation/error.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/operations.h"
#include "shared/plan/plan_authoring.h"
#include "shared/plan/prepared_artifact.h"
#include "shared/plan/release_task.h"

namespace tavrin {

/// The four failures the agent client detects itself. A description only; not of the agent's
/// error domain and without an agent code.
class TavrinCLIClientError : public corvel::CorvelError {
 public:
  enum class Kind { agentUnavailable, emptyResponse, mismatchedResponse, timedOut };

  explicit TavrinCLIClientError(Kind kind);
  Kind kind() const { return kind_; }
  bool operator==(const TavrinCLIClientError& other) const { return kind_ == other.kind_; }

  static std::string_view descriptionOf(Kind kind);

 private:
  Kind kind_;
};

/// Secret name to value bytes, handed to a call and wiped on every way out of it.
using CLISecretValues = corvel::SecretEnvelopeSecrets;

class RuntimeCLIClient {
 public:
  using Seconds = std::chrono::duration<double>;

  static constexpr Seconds kCallTimeout{60.0};
  static constexpr Seconds kAuthoringTimeout{300.0};
  static constexpr Seconds kDeploymentTimeout{5400.0};
  static constexpr Seconds kTaskTimeoutMargin{120.0};

  /// Makes no connection.
  RuntimeCLIClient();
  /// Tests only: every call waits at most `longestTimeout`, whatever its own timeout.
  explicit RuntimeCLIClient(Seconds longestTimeoutForTest);
  RuntimeCLIClient(const RuntimeCLIClient&) = delete;
  RuntimeCLIClient& operator=(const RuntimeCLIClient&) = delete;

  // Access, bindings and status; 60 seconds each, nothing checked before sending.
  corvel::RuntimeCLIAuthorizationStatus authorizationStatus();
  corvel::RuntimeCLIAccessToken accessToken();
  corvel::RuntimeCLIProjectBinding resolveProjectBinding(std::string projectKey,
                                                         std::string displayName);
  corvel::RuntimeCLIProjectBinding proposeProjectBinding(std::string projectKey,
                                                         std::string displayName);
  /// Absent when the agent held no binding for the key.
  std::optional<corvel::RuntimeCLIProjectBinding> removeProjectBinding(std::string projectKey);
  corvel::RuntimeCLIProjectBinding bindProject(const corvel::RuntimeCLIProjectBindRequest& request);
  corvel::EmbeddedRuntimeStatus status();
  corvel::RuntimeDeviceSessionStatus deviceSession();
  corvel::RuntimeDeploymentCapabilities capabilities();

  // Plans, artifacts and deployments: the project folder and the secrets cross as descriptors.
  // Every secret map is zeroed and emptied on every way out, also when the first step fails.
  corvel::RuntimePlanAuthoringResultV1 authorPlan(const corvel::RuntimePlanDraftV1& draft,
                                                  const std::filesystem::path& directory);
  corvel::RuntimePlanAuthoringResultV2 authorPlan(const corvel::RuntimePlanDraftV2& draft,
                                                  const std::filesystem::path& directory);
  corvel::RuntimePreparedArtifactV2 prepareArtifact(const corvel::RuntimePlanDraftV1& draft,
                                                    std::string idempotencyKey,
                                                    const std::filesystem::path& directory,
                                                    CLISecretValues& buildSecretValues);
  corvel::RuntimeDeployPlanV1Result deployPlan(const corvel::RuntimePlanV1& plan,
                                               std::string idempotencyKey,
                                               const std::filesystem::path& directory,
                                               CLISecretValues& buildSecretValues,
                                               CLISecretValues& runtimeSecretValues);
  corvel::RuntimeDeployPlanV2Result deployPlan(
      const corvel::RuntimePlanV2& plan, std::string idempotencyKey,
      const std::filesystem::path& directory, CLISecretValues& buildSecretValues,
      CLISecretValues& runtimeSecretValues,
      corvel::RuntimeDeployPlanV2ActivationMode activationMode,
      std::optional<std::string> preparedArtifactId);
  /// The result is checked against the intent that was sent.
  corvel::RuntimeCLIProjectDeploymentResumeResultV1 resumeProjectDeployment(
      const corvel::RuntimeCLIProjectDeploymentIntentV1& intent,
      const std::filesystem::path& directory,
      const std::vector<corvel::RuntimeCLIEnvironmentIntentV1>& missingExternal,
      CLISecretValues& buildSecretValues, CLISecretValues& runtimeSecretValues);
  /// The result is checked against the request that was sent.
  corvel::RuntimeCLIProjectSecretReuseResultV1 reuseProjectSecretReferences(
      const corvel::RuntimeCLIProjectSecretReuseIntentV1& intent,
      const std::vector<corvel::RuntimeCLIEnvironmentIntentV1>& missingExternal,
      CLISecretValues& buildSecretValues, CLISecretValues& runtimeSecretValues);
  /// `value` stays the caller's; it must have exactly `request.valueBytes` bytes.
  corvel::RuntimeDeployPlanV2Result mutateEnvironment(
      const corvel::RuntimeEnvironmentMutationRequestV1& request,
      std::span<const std::uint8_t> value);

  // Applications, databases, tasks, operations and publications.
  corvel::RuntimeDeploymentList deployments();
  corvel::RuntimeAppOperationResult start(std::string providerInstance);
  corvel::RuntimeStopDeploymentResult stop(std::string providerInstance);
  corvel::RuntimeApplicationDeletionResultV2 deleteApplication(std::string runtimeApplicationId,
                                                               std::string providerInstanceId);
  corvel::RuntimeAppOperationResult updateResources(std::string providerInstance,
                                                    corvel::AppResources resources);
  corvel::RuntimeLogsResult logs(std::string providerInstance, std::int64_t tail,
                                 std::optional<corvel::Timestamp> since);
  corvel::RuntimeMetricsResult metrics(std::string providerInstance);
  corvel::RuntimeDatabaseListV2 databases(std::string workspaceId);
  corvel::RuntimeApplicationReservationResultV2 reserveApplication(
      const corvel::RuntimeApplicationReservationV2& reservation);
  corvel::RuntimeDatabaseReconcileResultV2 reconcileDatabaseOperations(std::uint8_t limit);
  corvel::RuntimePlanAuthoringResultV2 authorDatabaseReconfiguration(
      const corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& request);
  corvel::RuntimeDeployPlanV2Result activateAgentOwnedDatabaseReconfiguration(
      const corvel::RuntimeAgentOwnedDatabaseReconfigurationRequestV2& request);
  /// Waits the task's own timeout plus two minutes.
  corvel::RuntimeTaskRunResultV1 runTask(const corvel::RuntimeTaskRunRequestV1& request);
  corvel::RuntimeEnvironmentListV1 environment(std::string runtimeApplicationId,
                                               std::string providerInstanceId);
  corvel::RuntimeGatewayStatus reconcileGateway();
  /// The reply must confirm the lookup asked for (at most `limit` operations, the family echoed,
  /// every key of that family), else an incompatibleProtocol error of the agent's domain.
  corvel::RuntimeOperationListV1 operations(std::uint16_t limit,
                                            std::optional<std::string> idempotencyFamily);
  corvel::RuntimeOperationStatusV1 operation(std::string id);
  corvel::RuntimeOperationStatusV1 cancelOperation(std::string id);
  corvel::RuntimeOperationStatusV1 rollbackApplication(std::string runtimeApplicationId,
                                                       std::optional<std::string> targetReleaseId,
                                                       std::string idempotencyKey);
  corvel::RuntimeOperationStatusV1 linkPublication(
      const corvel::RuntimePublicationLinkRequestV1& request);
  corvel::RuntimeOperationStatusV1 unlinkPublication(
      const corvel::RuntimePublicationUnlinkRequestV1& request);

  /// The request identifier of the next call's envelope: a new random UUID in upper case.
  static std::string newRequestIdentifier();

 private:
  template <class Response, class Payload>
  Response call(const corvel::RuntimeAgentRequest<Payload>& request, Seconds timeout,
                std::string_view selector, std::vector<corvel::ipc::UniqueFd> descriptors = {},
                const std::function<void(corvel::ipc::Deadline)>& whileInFlight = {});

  template <class Response, class Payload>
  Response send(Payload payload, Seconds timeout, std::string_view selector);

  corvel::ipc::Client client_;
  std::optional<Seconds> longestTimeout_;
};

}  // namespace tavrin
