// The service object's construction: every subsystem built once, in a fixed order, from what the
// steps before it made. A step whose input failed holds that input's error unchanged; a step
// whose own work fails holds its own error; nothing throws out of construction.
#include "agent/service/agent_composition.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/cli_access/cli_authorization_manager.h"
#include "agent/cli_access/cli_authorization_store.h"
#include "agent/cli_access/cli_executable_installer.h"
#include "agent/cli_access/cli_project_binding_registry.h"
#include "agent/control_plane/control_plane_adapter.h"
#include "agent/control_plane/journal_gateway_adapter.h"
#include "agent/control_plane/publication_adapter.h"
#include "agent/databases/application_deletion_fencer.h"
#include "agent/device/device_keys.h"
#include "agent/device/device_session_manager.h"
#include "agent/device/enrollment_transport.h"
#include "agent/device/hosting_profile_registry.h"
#include "agent/device/session_credentials.h"
#include "agent/device/signing_keyset_loader.h"
#include "agent/docker/docker_command.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_runtime_paths.h"
#include "agent/executor/active_artifact_redeployer.h"
#include "agent/executor/artifact_reuse_build_adapter.h"
#include "agent/executor/prepared_artifact_service.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_v2_without_databases.h"
#include "agent/executor/unconnected_adapters.h"
#include "agent/host/network_inspector.h"
#include "agent/host/subnet_allocator.h"
#include "agent/host/subprocess_runner.h"
#include "agent/hosting/gateway_supervisor.h"
#include "agent/hosting/hosting_coordinator.h"
#include "agent/journal/journal_open.h"
#include "agent/release/docker_runtime_plan_adapters.h"
#include "agent/release/prepared_artifact_images.h"
#include "agent/secrets/application_secret_store.h"
#include "agent/service/subsystem_callbacks.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/build_identity.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

// Inputs that exist only inside construction and are still missing from this build.
class URLSessionRuntimeDatabaseControlPlaneV2;
class DockerRuntimeDatabaseConnectorV2;
class JournalRuntimeDatabasePlanAttachmentPreparerV2;

template <class T>
Result<T> heldFailure(std::exception_ptr error) {
  return Result<T>::failure(std::move(error));
}

// The result of `make`, or what it threw.
template <class T, class Make>
Result<T> attempt(Make&& make) {
  try {
    return Result<T>::success(make());
  } catch (...) {
    return heldFailure<T>(std::current_exception());
  }
}

// A factory of a subsystem this build does not have: the first failed input in the order given,
// else the subsystem's own "not in this build".
template <class T, class... Inputs>
Result<T> buildAfter(std::string_view what, const Inputs&... inputs) {
  if (auto failure = firstFailure(inputs...)) return heldFailure<T>(std::move(failure));
  return heldFailure<T>(notInThisBuild(what));
}

// Finishes the direct deletions that a restart interrupted; what fails is logged, not thrown.
void recoverDirectDeletions(JournalRuntimeDatabaseApplicationDeletionFencerV2& fencer) {
  try {
    static_cast<void>(fencer.recoverApplicationDeletionFencesV2());
  } catch (...) {
    corvel::log::logger("com.fennbrook.corvel.runtime-agent", "application-deletion")
        ->warn("Interrupted application deletions were not finished: {}",
               describeError(std::current_exception()));
  }
}

// The registry's two facts as the request gate reads them on every request.
class RegistryAdmissionFacts final : public RuntimeHostingProfileAdmissionFacts {
 public:
  explicit RegistryAdmissionFacts(std::shared_ptr<RuntimeHostingProfileRegistry> registry)
      : registry_(std::move(registry)) {}
  bool activeProfileRequiresResume() override { return registry_->activeProfileRequiresResume(); }
  bool accountSwitchInProgress() override { return registry_->currentTransition().has_value(); }
  std::optional<Known> factsAtHand() override {
    const auto facts = registry_->admissionFactsAtHand();
    if (!facts) return std::nullopt;
    return Known{.resumePending = facts->activeProfileRequiresResume,
                 .switchInProgress = facts->accountSwitchInProgress};
  }

 private:
  std::shared_ptr<RuntimeHostingProfileRegistry> registry_;
};

// What the CLI invocation gate reads of the authorisation manager and of the installer.
class ManagedCLIAccessTokens final : public RuntimeCLIAccessTokenIssuing {
 public:
  explicit ManagedCLIAccessTokens(std::shared_ptr<RuntimeCLIAuthorizationManager> manager)
      : manager_(std::move(manager)) {}
  corvel::RuntimeCLIAccessToken accessToken() override { return manager_->accessToken(); }

 private:
  std::shared_ptr<RuntimeCLIAuthorizationManager> manager_;
};

class InstalledCLIChecks final : public RuntimeCLIInstallationChecking {
 public:
  explicit InstalledCLIChecks(std::shared_ptr<RuntimeCLIExecutableInstaller> installer)
      : installer_(std::move(installer)) {}
  void requireCurrentInstallation(
      const std::filesystem::path& runtimeAgentExecutable) const override {
    static_cast<void>(installer_->requireCurrentInstallation(runtimeAgentExecutable));
  }

 private:
  std::shared_ptr<RuntimeCLIExecutableInstaller> installer_;
};

// The agent's runtime paths: the runtime root of the active hosting profile, read from a
// registry of its own, as every path record of the agent reads it. Creates nothing.
DockerRuntimePaths agentRuntimePaths() {
  const std::shared_ptr<RuntimeHostingProfileRegistry> registry =
      RuntimeHostingProfileRegistry::tavrinDefault();
  return DockerRuntimePaths::forRuntimeRoot(registry->activeContext().runtimeRoot());
}

// What the Docker client needs to reach the engine, for the network inspector: the same
// environment the controller's own commands get.
DockerClientSettings inspectorClientSettings(const DockerEngineSettings& engine,
                                             const SubprocessRunning& runner,
                                             const DockerRuntimePaths& paths) {
  const DockerCommandRunner docker(engine, runner, paths.root);
  DockerClientSettings client;
  client.executablePath = engine.clientPath.string();
  for (const auto& [name, value] : docker.environment())
    client.environment.emplace_back(name, value);
  return client;
}

std::string edgeTunnelURL() {
  if (const auto built = corvel::TavrinBuildEndpoints::edgeWebSocketURL()) return built->text;
  return std::string(JournalRuntimePlanGatewayAdapter::kFallbackProductionEdgeWebSocketURL);
}

struct GatewaySupervision {
  Result<AgentOwnedGatewaySupervisor> supervisor;
  Result<AgentOwnedGatewaySupervising> forAdapter;
  // The error the supervisor would hold while a build lacks it; null when it is built.
  std::exception_ptr notInThisBuild;
};

// The gateway supervisor (factory 3): the agent's paths prepared first, then the supervisor over
// the session credentials and the agent's one keyset loader, with its production launcher,
// executable check and control channel. It needs neither Docker nor the journal. The adapter
// takes it as what it offers them; the coordinator as what stops the gateway.
GatewaySupervision buildGatewaySupervision(
    const std::shared_ptr<RuntimeAgentSessionCredentialStore>& credentials,
    const std::shared_ptr<URLSessionRuntimeSigningKeysetLoader>& signingKeysetLoader) {
  const auto supervisor = attempt<AgentOwnedGatewaySupervisor>([&] {
    DockerRuntimePaths paths = agentRuntimePaths();
    paths.prepare();
    return std::make_shared<AgentOwnedGatewaySupervisor>(std::move(paths), credentials,
                                                         signingKeysetLoader);
  });
  if (!supervisor.succeeded()) {
    return {supervisor, heldFailure<AgentOwnedGatewaySupervising>(supervisor.error()), nullptr};
  }
  return {supervisor,
          Result<AgentOwnedGatewaySupervising>::success(
              std::shared_ptr<AgentOwnedGatewaySupervising>(supervisor.value())),
          nullptr};
}

// The executor's gateway adapter: journal, then supervisor; the publication adapter and the
// edge tunnel URL are its own.
Result<JournalRuntimePlanGatewayAdapter> buildGatewayAdapter(
    const Result<RuntimeStateJournal>& journal,
    const Result<AgentOwnedGatewaySupervising>& supervisor,
    const std::shared_ptr<RuntimeAgentSessionCredentialStore>& credentials) {
  if (auto failure = firstFailure(journal, supervisor)) {
    return heldFailure<JournalRuntimePlanGatewayAdapter>(std::move(failure));
  }
  return attempt<JournalRuntimePlanGatewayAdapter>([&] {
    auto publication =
        std::make_shared<URLSessionRuntimePlanPublicationAdapter>(*journal.value(), credentials);
    return keeping(
        std::make_unique<JournalRuntimePlanGatewayAdapter>(
            *journal.value(), supervisor.value(), credentials, edgeTunnelURL(), publication),
        journal.value(), publication);
  });
}

// The plan executor: journal, then controller; then what it executes through. Where the
// datastore runtime or gateway supervision is missing from this build (and only then), the
// executor's unconnected adapter stands in: an operation that needs it rests durably blocked at
// that requirement, and is driven on once the subsystem is connected. Any other failure of its
// inputs is the executor's.
struct ExecutorInputs {
  const Result<RuntimeStateJournal>& journal;
  const Result<DockerRuntimeController>& controller;
  const Result<DockerRuntimePlanDatastoreAdapter>& datastore;
  std::exception_ptr datastoreNotInThisBuild;
  const Result<JournalRuntimePlanGatewayAdapter>& gateway;
  std::exception_ptr gatewayNotInThisBuild;
  const Result<RuntimeApplicationSecretStore>& secretStore;
  std::shared_ptr<RuntimeAgentSessionCredentialStore> credentials;
  std::shared_ptr<URLSessionRuntimeSigningKeysetLoader> signingKeysetLoader;
};

// The executor, and the configuration-only deployer over it and its reuse adapter.
struct ExecutorParts {
  Result<RuntimePlanExecutor> executor;
  Result<RuntimeActiveArtifactRedeployer> redeployer;
};

ExecutorParts failedExecutor(std::exception_ptr failure) {
  return {heldFailure<RuntimePlanExecutor>(failure),
          heldFailure<RuntimeActiveArtifactRedeployer>(failure)};
}

ExecutorParts buildExecutor(const ExecutorInputs& in) {
  if (auto failure = firstFailure(in.journal, in.controller)) {
    return failedExecutor(std::move(failure));
  }
  if (!in.datastore.succeeded() && in.datastore.error() != in.datastoreNotInThisBuild) {
    return failedExecutor(in.datastore.error());
  }
  if (!in.gateway.succeeded() && in.gateway.error() != in.gatewayNotInThisBuild) {
    return failedExecutor(in.gateway.error());
  }
  std::shared_ptr<ArtifactReuseRuntimePlanBuildAdapter> reuse;
  auto executor = attempt<RuntimePlanExecutor>([&] {
    const auto& journal = in.journal.value();
    const auto& controller = in.controller.value();
    const auto& secretStore = in.secretStore.value();
    // The Docker datastore runtime is not in this build.
    std::shared_ptr<RuntimePlanDatastoreAdapting> datastore =
        std::make_shared<UnconnectedRuntimePlanDatastoreAdapter>();
    std::shared_ptr<RuntimePlanGatewayAdapting> gateway =
        in.gateway.succeeded() ? std::shared_ptr<RuntimePlanGatewayAdapting>(in.gateway.value())
                               : std::make_shared<UnconnectedRuntimePlanGatewayAdapter>();
    auto controlPlane = std::make_shared<URLSessionRuntimePlanControlPlaneAdapter>(
        *journal, in.credentials, in.signingKeysetLoader);
    auto build = std::make_shared<DockerRuntimePlanBuildAdapter>(*controller);
    reuse = keeping(std::make_unique<ArtifactReuseRuntimePlanBuildAdapter>(*build), build);
    auto runtime = std::make_shared<DockerRuntimePlanRuntimeAdapter>(*controller);
    return keeping(std::make_unique<RuntimePlanExecutor>(*journal, *secretStore, *reuse, *runtime,
                                                         *datastore, *gateway, *controlPlane),
                   journal, controller, secretStore, datastore, gateway, controlPlane, reuse,
                   runtime);
  });
  if (!executor.succeeded()) {
    return {executor, heldFailure<RuntimeActiveArtifactRedeployer>(executor.error())};
  }
  auto redeployer = attempt<RuntimeActiveArtifactRedeployer>([&] {
    const auto& journal = in.journal.value();
    const auto& secretStore = in.secretStore.value();
    const auto& plans = executor.value();
    return keeping(
        std::make_unique<RuntimeActiveArtifactRedeployer>(*journal, *secretStore, *plans, *reuse),
        journal, secretStore, plans, reuse);
  });
  return {executor, redeployer};
}

// The prepared-artifact service: controller, then journal; the controller builds and inspects
// through the build adapter a deployment uses.
Result<RuntimePreparedArtifactServiceV2> buildPreparedArtifactService(
    const Result<DockerRuntimeController>& controller, const Result<RuntimeStateJournal>& journal) {
  if (auto failure = firstFailure(controller, journal)) {
    return heldFailure<RuntimePreparedArtifactServiceV2>(std::move(failure));
  }
  return attempt<RuntimePreparedArtifactServiceV2>([&] {
    auto build = std::make_shared<DockerRuntimePlanBuildAdapter>(*controller.value());
    auto preparation = std::make_shared<BuildAdapterPreparedArtifactController>(*build);
    return keeping(std::make_unique<RuntimePreparedArtifactServiceV2>(
                       *journal.value(), *preparation, RuntimePlanAuthor::production(),
                       [] { return std::chrono::system_clock::now(); }),
                   journal.value(), controller.value(), build, preparation);
  });
}

// Second-generation plans without database attachments: executor, journal, then controller
// (the prepared images are removed through it). The configuration-only deployer, when built,
// takes the requests that reuse the active artifact.
Result<RuntimePlanV2WithoutDatabasesDeployer> buildPlanV2WithoutDatabases(
    const Result<RuntimePlanExecutor>& executor, const Result<RuntimeStateJournal>& journal,
    const Result<DockerRuntimeController>& controller,
    const Result<RuntimeActiveArtifactRedeployer>& activeArtifact) {
  if (auto failure = firstFailure(executor, journal, controller)) {
    return heldFailure<RuntimePlanV2WithoutDatabasesDeployer>(std::move(failure));
  }
  return attempt<RuntimePlanV2WithoutDatabasesDeployer>([&] {
    auto images = std::make_shared<DockerPreparedArtifactImageRemover>(*controller.value());
    std::shared_ptr<RuntimeActiveArtifactRedeployer> redeployer =
        activeArtifact.succeeded() ? activeArtifact.value() : nullptr;
    return keeping(std::make_unique<RuntimePlanV2WithoutDatabasesDeployer>(
                       *journal.value(), *executor.value(), *images, nullptr, redeployer.get()),
                   executor.value(), journal.value(), controller.value(), images, redeployer);
  });
}

}  // namespace

std::exception_ptr notInThisBuild(std::string_view what) {
  return std::make_exception_ptr(RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::deploymentUnavailable,
      "The Tavrin runtime agent cannot provide " + std::string(what) + " in this build."));
}

RuntimeAgentService::RuntimeAgentService(RuntimeAgentServiceSettings settings)
    : parts_(std::make_shared<RuntimeAgentSharedParts>()) {
  // The registry, and the active context it names when it can be read. Without a context the
  // keychain namespace is "unavailable-profile-registry"; without a registry the request gate
  // reads no profile facts.
  hostingProfileRegistryResult_ = attempt<RuntimeHostingProfileRegistry>(
      [] { return RuntimeHostingProfileRegistry::tavrinDefault(); });
  std::optional<RuntimeHostingProfileContext> context;
  if (hostingProfileRegistryResult_.succeeded()) {
    const auto& registry = hostingProfileRegistryResult_.value();
    try {
      context = registry->activeContext();
    } catch (...) {
      // Dropped: the registry stays built, and the profile's absence is what matters here.
    }
    profileFacts_ = std::make_unique<RegistryAdmissionFacts>(registry);
    calls_.recordedTransitionPhase =
        [registry]() -> std::optional<RuntimeHostingProfileRegistry::Phase> {
      const auto transition = registry->currentTransition();
      if (!transition) return std::nullopt;
      return transition->phase;
    };
    calls_.activeProfileRequiresResume = [registry] {
      return registry->activeProfileRequiresResume();
    };
  }
  requestGate_.emplace(*this, launchReadiness_, profileFacts_.get());
  loadedHostingProfileId_ = context ? std::optional<std::string>(context->profileId) : std::nullopt;
  keychainNames_ = RuntimeAgentKeychainNames::forNamespace(
      keychainNamespace(loadedHostingProfileId_, context && context->usesLegacyStorage));

  composeDeviceStores(
      keychainNamespace(loadedHostingProfileId_, context && context->usesLegacyStorage));

  composeCLIAccess(context);
  databaseCredentialStore_ =
      heldFailure<RuntimeDatabaseCredentialStoreV2>(notInThisBuild("database credentials"));
  backupRecoveryService_ =
      heldFailure<RuntimeBackupRecoveryXPCServiceV2>(notInThisBuild("backup recovery"));

  composeRuntime(settings);
}

void RuntimeAgentService::composeCLIAccess(
    const std::optional<RuntimeHostingProfileContext>& context) {
  // The authorisation: its record in the agent's keychain under this profile's names, exchanged
  // over the programs' HTTPS client with the agent's device session.
  cliAuthorizationManagerResult_ = attempt<RuntimeCLIAuthorizationManager>([&] {
    return std::make_shared<RuntimeCLIAuthorizationManager>(
        std::make_shared<KeychainRuntimeCLIAuthorizationStore>(
            parts_->keychain, keychainNames_.cliAuthorizationService,
            keychainNames_.cliAuthorizationAccount),
        sessionManager_.value(), std::make_shared<URLSessionRuntimeCLIAuthorizationTransport>());
  });
  cliAuthorizationManager_ =
      cliAuthorizationManagerResult_.succeeded()
          ? Result<RuntimeCLIAccessTokenIssuing>::success(
                std::make_shared<ManagedCLIAccessTokens>(cliAuthorizationManagerResult_.value()))
          : heldFailure<RuntimeCLIAccessTokenIssuing>(cliAuthorizationManagerResult_.error());

  // The tool's link in the home of the user the agent runs as.
  cliExecutableInstallerResult_ = attempt<RuntimeCLIExecutableInstaller>([] {
    return std::make_shared<RuntimeCLIExecutableInstaller>(
        RuntimeCLIExecutableInstaller::forCurrentUser());
  });
  cliExecutableInstaller_ =
      cliExecutableInstallerResult_.succeeded()
          ? Result<RuntimeCLIInstallationChecking>::success(std::make_shared<InstalledCLIChecks>(
                cliExecutableInstallerResult_.value()))
          : heldFailure<RuntimeCLIInstallationChecking>(cliExecutableInstallerResult_.error());

  // The bindings of the profile active at start; none without a readable active profile.
  cliProjectBindingRegistryResult_ =
      context ? attempt<RuntimeCLIProjectBindingRegistry>([&] {
        return std::make_shared<RuntimeCLIProjectBindingRegistry>(*context);
      })
              : heldFailure<RuntimeCLIProjectBindingRegistry>(std::make_exception_ptr(
                    corvel::CorvelError("The active CLI project binding registry is invalid.")));
}

void RuntimeAgentService::composeDeviceStores(const std::optional<std::string>& keyNamespace) {
  const RuntimeAgentKeychainNames& names = keychainNames_;
  auto keychain = std::make_shared<corvel::keychain::FileKeychain>(
      corvel::keychain::userKeychainDirectory(corvel::keychain::kRuntimeAgentKeychainNamespace));
  parts_->keychain = keychain;

  // One session credential store for every client of the backend, and one session manager.
  parts_->sessionCredentials = std::make_shared<RuntimeAgentSessionCredentialStore>(
      std::make_shared<KeychainRuntimeSecureCredentialItemStore>(keychain, names.sessionService,
                                                                 names.sessionAccount));
  auto deviceKeys = std::make_shared<KeychainRuntimeDeviceKeyStore>(keychain, keyNamespace);
  auto sessionManager = std::make_shared<RuntimeDeviceSessionManager>(
      parts_->sessionCredentials, deviceKeys,
      std::make_shared<URLSessionRuntimeDeviceEnrollmentTransport>());
  sessionManager_ = Result<RuntimeDeviceSessionManager>::success(sessionManager);
  calls_.ensureFreshSession = [sessionManager](double minimumValidity) {
    sessionManager->ensureFreshSession(minimumValidity);
  };

  applicationSecretStore_ = Result<RuntimeApplicationSecretStore>::success(
      keeping(std::make_unique<RuntimeApplicationSecretStore>(
                  std::make_unique<KeychainRuntimeApplicationSecretItemStore>(
                      *keychain, names.applicationSecretsService)),
              keychain));

  // One keyset loader for the agent, so that its trust state only moves forward.
  parts_->signingKeysetLoader = std::make_shared<URLSessionRuntimeSigningKeysetLoader>(
      nullptr, corvel::TavrinBuildIdentity::agentRootPublicKey(),
      std::make_shared<KeychainRuntimeSigningKeysetTrustStore>(keychain, names.signingKeysetService,
                                                               names.signingKeysetAccount));
}

void RuntimeAgentService::composeRuntime(const RuntimeAgentServiceSettings& settings) {
  const auto& credentials = parts_->sessionCredentials;

  // The journal, under the runtime root of the active profile (its paths read the registry
  // again, so they fail with it). Opening it creates, migrates and checks it.
  const auto paths = attempt<DockerRuntimePaths>(
      [] { return std::make_shared<DockerRuntimePaths>(agentRuntimePaths()); });
  journalResult_ = paths.succeeded() ? attempt<RuntimeStateJournal>([&] {
    return std::make_shared<RuntimeStateJournal>(paths.value()->root /
                                                 std::string(kRuntimeJournalFileName));
  })
                                     : heldFailure<RuntimeStateJournal>(paths.error());
  const auto controlPlane = buildAfter<URLSessionRuntimeDatabaseControlPlaneV2>(
      "the database control plane", journalResult_);

  // The subnet allocator: Docker's client first, so that without Docker it reports Docker's
  // error even when the journal failed too; then the journal.
  const auto runner = std::make_shared<SafeSubprocessRunner>();
  const auto dockerClient = attempt<std::filesystem::path>([&] {
    return std::make_shared<std::filesystem::path>(
        DockerExecutableResolver(settings.dockerClientPath).resolve());
  });
  DockerEngineSettings engine;
  if (dockerClient.succeeded()) engine.clientPath = *dockerClient.value();
  const std::exception_ptr allocatorInputFailure = firstFailure(dockerClient, journalResult_);
  const auto subnetAllocator =
      allocatorInputFailure
          ? heldFailure<RuntimeDockerNetworkSubnetAllocating>(allocatorInputFailure)
          : attempt<RuntimeDockerNetworkSubnetAllocating>([&] {
              const auto& journal = journalResult_.value();
              std::shared_ptr<RuntimeDockerNetworkSubnetAllocating> allocator = keeping(
                  std::make_unique<JournalRuntimeDockerNetworkSubnetAllocator>(
                      journal->dockerNetworkSubnetLedger(),
                      std::make_unique<DockerRuntimeNetworkEnvironmentInspector>(
                          inspectorClientSettings(engine, *runner, *paths.value()), *runner)),
                  journal, runner);
              return allocator;
            });

  GatewaySupervision gateway = buildGatewaySupervision(credentials, parts_->signingKeysetLoader);
  gatewaySupervisorResult_ = gateway.supervisor;

  // The datastore runtime and the database connectors come with the database subsystems.
  const std::exception_ptr datastoreMissing = notInThisBuild("the datastore runtime");
  databaseRuntimeResult_ =
      subnetAllocator.succeeded()
          ? heldFailure<DockerRuntimePlanDatastoreAdapter>(datastoreMissing)
          : heldFailure<DockerRuntimePlanDatastoreAdapter>(subnetAllocator.error());

  // The controller. Its two datastore gates stay unset while the datastore runtime is missing
  // from this build (every start that needs one is refused), so only the allocator stops it;
  // the journal is captured for the active-release map whatever it holds.
  if (subnetAllocator.succeeded()) {
    controllerResult_ = attempt<DockerRuntimeController>([&] {
      DockerRuntimeHooks hooks;
      hooks.authoritativeActiveReleaseIds = makeAuthoritativeActiveReleaseIds(journalResult_);
      const auto& allocator = subnetAllocator.value();
      return keeping(std::make_unique<DockerRuntimeController>(*paths.value(), engine, *runner,
                                                               *allocator, std::move(hooks)),
                     allocator, runner);
    });
  } else {
    controllerResult_ = heldFailure<DockerRuntimeController>(subnetAllocator.error());
  }

  const auto connector =
      buildAfter<DockerRuntimeDatabaseConnectorV2>("database connectors", subnetAllocator);
  const auto attachmentPreparer = buildAfter<JournalRuntimeDatabasePlanAttachmentPreparerV2>(
      "database attachments", journalResult_, databaseRuntimeResult_, connector);
  gatewayAdapterResult_ = buildGatewayAdapter(journalResult_, gateway.forAdapter, credentials);
  databaseBackupCoordinationResult_ = buildAfter<JournalRuntimeDatabaseBackupCoordinationV2>(
      "database backup coordination", journalResult_, controllerResult_);
  // Direct deletion needs only these three; the road behind detach operations answers the
  // connectors' error.
  if (auto failure = firstFailure(journalResult_, gatewayAdapterResult_, controllerResult_)) {
    databaseApplicationDeletionFencerResult_ =
        heldFailure<JournalRuntimeDatabaseApplicationDeletionFencerV2>(std::move(failure));
  } else {
    databaseApplicationDeletionFencerResult_ =
        attempt<JournalRuntimeDatabaseApplicationDeletionFencerV2>([&] {
          const auto& journal = journalResult_.value();
          const auto& gatewayAdapter = gatewayAdapterResult_.value();
          const auto& controller = controllerResult_.value();
          return keeping(std::make_unique<JournalRuntimeDatabaseApplicationDeletionFencerV2>(
                             *journal, *gatewayAdapter, *controller, connector.error()),
                         journal, gatewayAdapter, controller);
        });
  }
  databaseDesiredStateRecoveryResult_ = buildAfter<RuntimeDatabaseDesiredStateRecoveryV2>(
      "database desired-state recovery", databaseApplicationDeletionFencerResult_, journalResult_,
      databaseRuntimeResult_, attachmentPreparer);
  databaseBackupSubsystemResult_ = buildAfter<RuntimeDatabaseBackupSubsystemV2>(
      "database backups", journalResult_, databaseBackupCoordinationResult_);
  databaseStudioServiceResult_ = buildAfter<RuntimeDatabaseStudioServiceV1>(
      "the database studio", journalResult_, databaseRuntimeResult_, connector,
      databaseBackupCoordinationResult_);

  ExecutorParts executor = buildExecutor({.journal = journalResult_,
                                          .controller = controllerResult_,
                                          .datastore = databaseRuntimeResult_,
                                          .datastoreNotInThisBuild = datastoreMissing,
                                          .gateway = gatewayAdapterResult_,
                                          .gatewayNotInThisBuild = gateway.notInThisBuild,
                                          .secretStore = applicationSecretStore_,
                                          .credentials = credentials,
                                          .signingKeysetLoader = parts_->signingKeysetLoader});
  executorResult_ = executor.executor;
  activeArtifactRedeployerResult_ = executor.redeployer;
  if (executorResult_.succeeded()) {
    calls_.reconcileAfterRestart = [executor = executorResult_.value()] {
      executor->reconcileAfterRestart();
    };
  }

  databaseExecutorResult_ = buildAfter<RuntimeDatabaseOperationExecutorV2>(
      "database operations", journalResult_, databaseRuntimeResult_, controlPlane,
      databaseBackupSubsystemResult_, databaseApplicationDeletionFencerResult_);
  databasePlanExecutorResult_ = buildAfter<RuntimeDatabasePlanExecutorV2>(
      "database-aware deployments", journalResult_, databaseRuntimeResult_, controllerResult_,
      attachmentPreparer, gatewayAdapterResult_);
  // The controller is checked before the journal here.
  preparedArtifactServiceResult_ = buildPreparedArtifactService(controllerResult_, journalResult_);
  planV2WithoutDatabasesResult_ =
      buildPlanV2WithoutDatabases(executorResult_, journalResult_, controllerResult_,
                                  activeArtifactRedeployerResult_);
  composeHostingCoordinator(controlPlane);
}

// The hosting coordinator (factory 16): controller, then supervisor; its four callbacks capture
// what they need, failures included, which surface only when it runs them.
template <class ControlPlane>
void RuntimeAgentService::composeHostingCoordinator(const Result<ControlPlane>& controlPlane) {
  if (auto failure = firstFailure(controllerResult_, gatewaySupervisorResult_)) {
    hostingCoordinatorResult_ = heldFailure<RuntimeAgentHostingCoordinator>(std::move(failure));
    return;
  }
  const auto& controller = controllerResult_.value();
  const auto& sessionManager = sessionManager_.value();
  // The database prerequisites (desired-state recovery, then the pending state reports) come
  // with the database subsystems; until then the callback fails with what is missing. The
  // interrupted direct deletions, which that recovery finishes first, are finished here until
  // it exists; their error is logged, and the next round tries again.
  std::shared_ptr<JournalRuntimeDatabaseApplicationDeletionFencerV2> fencer;
  if (databaseApplicationDeletionFencerResult_.succeeded()) {
    fencer = databaseApplicationDeletionFencerResult_.value();
  }
  auto prerequisites = [fencer, failure = firstFailure(databaseDesiredStateRecoveryResult_,
                                                       controlPlane)](std::stop_token) {
    if (fencer) recoverDirectDeletions(*fencer);
    if (failure) std::rethrow_exception(failure);
  };
  auto gatewayRecoveryRequired = makeGatewayRecoveryRequired(gatewayAdapterResult_);
  auto gatewayRecovery = [recover = makeGatewayRecovery(gatewayAdapterResult_)](std::stop_token) {
    recover();
  };
  hostingCoordinatorResult_ = attempt<RuntimeAgentHostingCoordinator>([&] {
    return std::make_shared<RuntimeAgentHostingCoordinator>(
        keeping(std::make_unique<DockerRuntimeHostingController>(*controller), controller),
        gatewaySupervisorResult_.value(), std::make_shared<IdleSleepPowerAssertionController>(),
        [sessionManager](std::stop_token) {
          sessionManager->ensureFreshSession(kHostingSessionMinimumValidity);
        },
        std::move(prerequisites), std::move(gatewayRecoveryRequired), std::move(gatewayRecovery));
  });
  if (!hostingCoordinatorResult_.succeeded()) return;
  const std::shared_ptr<RuntimeAgentHostingCoordinator> coordinator =
      hostingCoordinatorResult_.value();
  calls_.ensureStartupRecovery = [coordinator] { coordinator->ensureStartupRecovery(); };
  calls_.startAutomaticRecovery = [coordinator] { coordinator->startAutomaticRecovery(); };
  calls_.reconcileDisconnectedGateway = [coordinator] {
    coordinator->reconcileDisconnectedGateway();
  };
  calls_.shutdownForTermination = [coordinator] { coordinator->shutdownForTermination(); };
}

std::string SharedCheck::run(const std::function<std::string()>& check) {
  std::shared_future<std::string> outcome;
  std::optional<std::promise<std::string>> mine;
  {
    std::lock_guard lock(mutex_);
    const bool fresh = current_ && (!finishedAt_ || Clock::now() - *finishedAt_ < reuseFor_);
    if (fresh) {
      outcome = *current_;
    } else {
      mine.emplace();
      outcome = mine->get_future().share();
      current_ = outcome;
      finishedAt_.reset();
    }
  }
  if (mine) {
    try {
      mine->set_value(check());
    } catch (...) {
      mine->set_exception(std::current_exception());
    }
    std::lock_guard lock(mutex_);
    finishedAt_ = Clock::now();
    finished_ = Finished{outcome, finished_ ? finished_->number + 1 : 1};
  }
  return outcome.get();
}

std::optional<SharedCheck::Finished> SharedCheck::recent() const {
  std::lock_guard lock(mutex_);
  // finishedAt_ is set only while the last finished run is the current one.
  if (!finished_ || !finishedAt_ || Clock::now() - *finishedAt_ >= reuseFor_) return std::nullopt;
  return finished_;
}

std::optional<SharedCheck::Finished> SharedCheck::lastFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace tavrin
