// What the operation handlers call: every subsystem that does a request's work, each as it was
// built at start (the object, or the error that stopped it), and the few service-wide facts and
// steps they need. A subsystem that this build does not provide yet is reached through the
// interface below that the handlers call; until its subsystem connects one, it holds the error
// the service keeps for it, so its handlers answer that error after their own frame steps.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/executor/runtime_plan_adapters.h"
#include "agent/records/database_connection_records.h"
#include "agent/records/database_plan_activation_records.h"
#include "agent/secrets/application_secret_store.h"
#include "agent/service/agent_service.h"
#include "agent/service/operation_support.h"
#include "platform/ipc/unique_fd.h"
#include "shared/agent/application_deletion.h"
#include "shared/agent/cli_authorization.h"
#include "shared/agent/cli_deployment_resume.h"
#include "shared/agent/cli_executable.h"
#include "shared/agent/cli_project_binding.h"
#include "shared/agent/deployment_capabilities.h"
#include "shared/agent/plan_deployment.h"
#include "shared/database/database_resources.h"
#include "shared/foundation/json.h"
#include "shared/foundation/secret_bytes.h"
#include "shared/studio/studio_contracts.h"

namespace tavrin {

class DockerRuntimeController;
class RuntimeHostingProfileRegistry;
class RuntimeAgentHostingCoordinator;
class AgentOwnedGatewaySupervisor;
class RuntimeStateJournal;
class RuntimePlanExecutor;
class RuntimeActiveArtifactRedeployer;
class RuntimePreparedArtifactServiceV2;
class RuntimePlanV2WithoutDatabasesDeployer;
class RuntimeDeviceSessionManager;

/// One subsystem as the handlers take it: the object, or the error that stopped it. Copyable;
/// the object is shared with the service.
template <class T>
class Owner {
 public:
  Owner() = default;
  /// Held as `error`.
  explicit Owner(std::exception_ptr error) : error_(std::move(error)) {}
  explicit Owner(std::shared_ptr<T> value) : value_(std::move(value)) {}
  template <class U>
  Owner(const Result<U>& result)  // NOLINT(google-explicit-constructor)
      : value_(result.succeeded() ? std::shared_ptr<T>(result.value()) : nullptr),
        error_(result.error()) {}

  bool available() const { return value_ != nullptr; }
  /// The object; throws the stored error, unchanged, when there is none.
  T& get() const;
  const std::shared_ptr<T>& shared() const {
    static_cast<void>(get());
    return value_;
  }
  const std::exception_ptr& error() const { return error_; }

 private:
  std::shared_ptr<T> value_;
  std::exception_ptr error_;
};

/// deploymentUnavailable (1804): what an owner holds when nothing was handed to the handlers.
std::exception_ptr notProvidedToHandlers(std::string_view what);

template <class T>
T& Owner<T>::get() const {
  if (value_) return *value_;
  if (error_) std::rethrow_exception(error_);
  std::rethrow_exception(notProvidedToHandlers("this subsystem"));
}

// --- Subsystems that this build does not provide yet -------------------------------------------
// Each is what its handlers call; the subsystem's own issue implements it. Calls block.

/// Command-line access: the stored authorisation of the tool.
class RuntimeCLIAuthorizationManaging {
 public:
  virtual ~RuntimeCLIAuthorizationManaging() = default;
  virtual corvel::RuntimeCLIAuthorizationStatus status() = 0;
  /// Exchanges the credential with the backend and stores the authorisation.
  virtual corvel::RuntimeCLIAuthorizationStatus install(const corvel::RuntimeCLIInstallRequest&,
                                                        const corvel::SecretBytes& credential) = 0;
  virtual corvel::RuntimeCLIAuthorizationStatus lock() = 0;
  virtual corvel::RuntimeCLIAuthorizationStatus disable() = 0;
  virtual corvel::RuntimeCLIAccessToken accessToken() = 0;
};

/// Command-line access: the user's link to the tool.
class RuntimeCLIExecutableInstalling {
 public:
  virtual ~RuntimeCLIExecutableInstalling() = default;
  virtual corvel::RuntimeCLIExecutableStatus status(const std::string& executablePath) = 0;
  virtual corvel::RuntimeCLIExecutableStatus install(const std::string& executablePath) = 0;
};

/// Command-line access: the bindings between project folders and deployed applications.
class RuntimeCLIProjectBindingRegistering {
 public:
  virtual ~RuntimeCLIProjectBindingRegistering() = default;
  virtual corvel::RuntimeCLIProjectBinding proposed(const corvel::RuntimeCLIProjectBindingRequest&) = 0;
  virtual corvel::RuntimeCLIProjectBinding resolve(const corvel::RuntimeCLIProjectBindingRequest&) = 0;
  virtual corvel::RuntimeCLIProjectBinding bind(const corvel::RuntimeCLIProjectBindRequest&) = 0;
  virtual std::optional<corvel::RuntimeCLIProjectBinding> remove(
      const corvel::RuntimeCLIProjectBindingRemoveRequest&) = 0;
  virtual std::optional<corvel::RuntimeCLIProjectBinding> existing(const std::string& projectKey) = 0;
};

/// Database-aware deployments: activations of second-generation plans.
class RuntimeDatabasePlanDeploying {
 public:
  virtual ~RuntimeDatabasePlanDeploying() = default;
  /// Checks both envelopes against the request's transfer metadata, then activates.
  virtual corvel::RuntimeDeployPlanV2Result deploy(
      const corvel::RuntimeDeployPlanV2Request& request, int directoryFileDescriptor,
      std::span<const std::uint8_t> buildSecretEnvelope,
      std::span<const std::uint8_t> runtimeSecretEnvelope) = 0;
  /// The same with the values themselves.
  virtual corvel::RuntimeDeployPlanV2Result deploy(
      const corvel::RuntimeDeployPlanV2Request& request, int directoryFileDescriptor,
      const RuntimePlanSecretValues& buildSecrets,
      const RuntimePlanSecretValues& runtimeSecrets) = 0;
  /// Where the activation begun under `idempotencyKey` stands, if one was.
  virtual std::optional<RuntimeDeploymentActivationFacts> activationFor(
      const std::string& idempotencyKey) = 0;
};

/// Command-line access: the resume of an earlier deployment of a project folder.
class RuntimeCLIProjectDeploymentResuming {
 public:
  virtual ~RuntimeCLIProjectDeploymentResuming() = default;
  virtual corvel::RuntimeCLIProjectDeploymentResumeResultV1 resume(
      const corvel::RuntimeCLIProjectDeploymentResumeRequestV1& request,
      const corvel::RuntimeCLIProjectBinding& binding, int directoryFileDescriptor,
      const corvel::RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1* suppliedRequest,
      const corvel::SecretBytes* buildSecretEnvelope,
      const corvel::SecretBytes* runtimeSecretEnvelope) = 0;
};

/// Command-line access: the reuse of published secret versions.
class RuntimeCLIProjectSecretReusing {
 public:
  virtual ~RuntimeCLIProjectSecretReusing() = default;
  virtual corvel::RuntimeCLIProjectSecretReuseResultV1 reuse(
      const corvel::RuntimeCLIProjectSecretReuseRequestV1& request,
      const corvel::RuntimeCLIProjectBinding& binding,
      const corvel::SecretBytes& buildSecretEnvelope,
      const corvel::SecretBytes& runtimeSecretEnvelope) = 0;
};

/// What a resumer is built from, in the order it needs them.
struct RuntimeCLIProjectDeploymentResumerParts {
  std::shared_ptr<DockerRuntimeController> controller;
  std::shared_ptr<RuntimeStateJournal> journal;
  std::shared_ptr<RuntimeApplicationSecretStore> secretStore;
  std::shared_ptr<RuntimePlanExecutor> v1Executor;
  std::shared_ptr<RuntimeDatabasePlanDeploying> v2Executor;
};

/// Database operations: claims from the backend and temporary local connections.
class RuntimeDatabaseOperationExecuting {
 public:
  virtual ~RuntimeDatabaseOperationExecuting() = default;
  virtual void closeAllTemporaryConnectionsForHostingProfile() = 0;
  virtual void reconcileExpiredTemporaryConnections(std::uint8_t limit) = 0;
  virtual corvel::RuntimeDatabaseReconcileResultV2 reconcile(std::uint8_t limit) = 0;
};

/// The datastore runtime: the containers of managed databases.
class RuntimeManagedDatabaseStopping {
 public:
  virtual ~RuntimeManagedDatabaseStopping() = default;
  virtual void stopManagedDatabaseV2(const std::string& operationId,
                                     const corvel::RuntimeDatabaseResourceSpecV2& database) = 0;
};

/// Database backups: the SQLite writers quiesced for a backup.
class RuntimeDatabaseBackupCoordinating {
 public:
  virtual ~RuntimeDatabaseBackupCoordinating() = default;
  virtual void recoverInterruptedSQLiteWriterQuiescences() = 0;
};

/// The fences of an application deletion.
class RuntimeApplicationDeletionFencing {
 public:
  virtual ~RuntimeApplicationDeletionFencing() = default;
  virtual corvel::RuntimeApplicationDeletionResultV2 deleteApplicationV2(
      const corvel::RuntimeApplicationDeletionRequestV2& request) = 0;
};

/// Database credentials: staged external credentials and the values of bindings.
class RuntimeDatabaseCredentialServing {
 public:
  virtual ~RuntimeDatabaseCredentialServing() = default;
  /// Stores `envelope` as the immutable external credential of (database, attachment,
  /// generation).
  virtual void persistExternalCredential(std::span<const std::uint8_t> envelope,
                                         const std::string& databaseId,
                                         const std::string& attachmentId,
                                         std::uint64_t generation) = 0;
  virtual corvel::SecretBytes resolveBinding(const RuntimeDatabaseBindingSnapshotV2& binding,
                                             corvel::RuntimeDatabaseBindingOutputV2 output) = 0;
  virtual corvel::SecretBytes resolveTemporaryConnectionURL(
      const RuntimeDatabaseTemporaryConnectionSnapshotV2& connection) = 0;
};

/// The backup recovery key of an organisation. Requests and results are the contract's records,
/// passed as their JSON.
class RuntimeBackupRecoveryServing {
 public:
  virtual ~RuntimeBackupRecoveryServing() = default;
  virtual corvel::Json status(const corvel::Json& scope) = 0;
  virtual corvel::Json ensure(const corvel::Json& scope) = 0;
  /// Hands the code's bytes to `writeSecret` once; answers the reveal result.
  virtual corvel::Json revealCode(
      const corvel::Json& scope,
      const std::function<void(std::span<const std::uint8_t>)>& writeSecret) = 0;
  virtual corvel::Json confirmCode(const corvel::Json& request,
                                   const corvel::SecretBytes& confirmation) = 0;
  virtual corvel::Json importCode(const corvel::Json& importRequest,
                                  const corvel::SecretBytes& recoveryCode) = 0;
  virtual corvel::Json registerFingerprint(const corvel::Json& scope) = 0;
};

/// The database studio. Records that this build has are typed; the others pass as their JSON.
class RuntimeDatabaseStudioServing {
 public:
  virtual ~RuntimeDatabaseStudioServing() = default;
  virtual void parkForHostingProfileSwitch() = 0;
  virtual corvel::StudioSessionDescriptorV1 open(
      const corvel::StudioSessionRequestV1& request,
      const std::optional<corvel::SecretBytes>& externalCredential) = 0;
  virtual corvel::StudioSessionDescriptorV1 unlock(const corvel::StudioWriteUnlockRequestV1&) = 0;
  virtual corvel::StudioSessionDescriptorV1 close(const corvel::StudioSessionActionRequestV1&) = 0;
  virtual corvel::StudioOperationDescriptorV1 streamSchema(
      const corvel::StudioSessionActionRequestV1&, const corvel::ipc::UniqueFd& output) = 0;
  virtual corvel::StudioOperationDescriptorV1 streamTable(const corvel::Json& query,
                                                          const corvel::ipc::UniqueFd& output) = 0;
  virtual corvel::StudioOperationDescriptorV1 applyMutations(
      const corvel::Json& batch, const corvel::ipc::UniqueFd& output) = 0;
  virtual corvel::Json previewSchemaChange(const corvel::Json& draft) = 0;
  virtual corvel::StudioOperationDescriptorV1 applySchemaChange(
      const corvel::Json& request, const corvel::ipc::UniqueFd& output) = 0;
  virtual corvel::StudioOperationDescriptorV1 executeSQL(const corvel::Json& request,
                                                         const corvel::SecretBytes& sql,
                                                         const corvel::ipc::UniqueFd& output) = 0;
  virtual corvel::StudioOperationDescriptorV1 importData(const corvel::Json& request,
                                                         const corvel::ipc::UniqueFd& input,
                                                         const corvel::ipc::UniqueFd& output) = 0;
  virtual corvel::StudioOperationDescriptorV1 exportData(
      const corvel::Json& request, const std::optional<corvel::SecretBytes>& sql,
      const corvel::ipc::UniqueFd& output) = 0;
  virtual corvel::StudioOperationDescriptorV1 cancel(const corvel::StudioCancelRequestV1&) = 0;
  virtual std::vector<corvel::StudioSessionDescriptorV1> recover() = 0;
};

/// Everything the handlers call. Made once per service (`of`) or by a test from the parts it
/// built; read-only afterwards, so any number of handlers may read it at once.
struct RuntimeAgentHandlerOwners {
  /// The request gate of the service; must outlive the handlers.
  const RuntimeAgentRequestGate* gate = nullptr;

  Owner<RuntimeHostingProfileRegistry> hostingProfileRegistry;
  Owner<DockerRuntimeController> controller;
  Owner<AgentOwnedGatewaySupervisor> gatewaySupervisor;
  Owner<RuntimeAgentHostingCoordinator> hostingCoordinator;
  Owner<RuntimeStateJournal> journal;
  Owner<RuntimePlanExecutor> executor;
  Owner<RuntimeDatabaseOperationExecuting> databaseExecutor;
  Owner<RuntimeDatabasePlanDeploying> databasePlanExecutor;
  /// Configuration-only deployments of plans without database attachments.
  Owner<RuntimeActiveArtifactRedeployer> activeArtifactRedeployer;
  Owner<RuntimePreparedArtifactServiceV2> preparedArtifactService;
  /// Second-generation plans without database attachments; those with attachments go to the
  /// database plan executor.
  Owner<RuntimePlanV2WithoutDatabasesDeployer> planV2WithoutDatabases;
  Owner<RuntimeManagedDatabaseStopping> databaseRuntime;
  Owner<RuntimeDatabaseBackupCoordinating> databaseBackupCoordination;
  /// Only whether they were built matters to the handlers.
  std::exception_ptr databaseBackupSubsystemError;
  std::exception_ptr databaseDesiredStateRecoveryError;
  Owner<RuntimeApplicationDeletionFencing> databaseApplicationDeletionFencer;
  Owner<RuntimeDatabaseStudioServing> databaseStudioService;
  Owner<RuntimeCLIProjectBindingRegistering> cliProjectBindingRegistry;
  Owner<RuntimeDeviceSessionManager> sessionManager;
  Owner<RuntimeApplicationSecretStore> applicationSecretStore;
  Owner<RuntimeCLIAuthorizationManaging> cliAuthorizationManager;
  Owner<RuntimeCLIExecutableInstalling> cliExecutableInstaller;
  Owner<RuntimeDatabaseCredentialServing> databaseCredentialStore;
  Owner<RuntimeBackupRecoveryServing> backupRecoveryService;

  /// Builds the resumer and the reuser of one call; they come with command-line access.
  std::function<std::shared_ptr<RuntimeCLIProjectDeploymentResuming>(
      const RuntimeCLIProjectDeploymentResumerParts&)>
      makeDeploymentResumer;
  std::function<std::shared_ptr<RuntimeCLIProjectSecretReusing>(
      std::shared_ptr<RuntimeStateJournal>, std::shared_ptr<RuntimeApplicationSecretStore>)>
      makeSecretReuser;

  /// The hosting profile whose storage this process opened at start.
  std::optional<std::string> loadedHostingProfileId;
  /// The service's health as the deployment capabilities report it (the Docker check shared).
  std::function<corvel::RuntimeDeploymentServiceHealth()> deploymentServiceHealth;
  /// The same without waiting: from the check that the one above would share now, or with
  /// `lastKnown` from the last one that finished; nothing when there is none. Empty: never.
  std::function<std::optional<corvel::RuntimeDeploymentServiceHealth>(bool lastKnown)>
      deploymentServiceHealthAtHand;
  /// The service's maintenance loop.
  std::function<void()> startDatabaseMaintenanceLoop;
  std::function<void()> cancelDatabaseMaintenanceLoop;

  /// The owners of `service`, which must outlive them.
  static RuntimeAgentHandlerOwners of(RuntimeAgentService& service);
};

}  // namespace tavrin
