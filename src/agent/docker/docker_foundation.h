// Finding and trusting the Docker engine, and the one actor through which all Docker work of the
// agent passes. The client is a root-owned binary on this computer (not a signed bundle); the
// engine must be Linux, Docker Engine 20.10 or newer, reached through the configured context or
// endpoint. Images target the engine's own platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_deployment_record.h"
#include "agent/docker/docker_health_wait.h"
#include "agent/docker/docker_hosting_recovery.h"
#include "agent/docker/docker_image_build.h"
#include "agent/docker/docker_object_builders.h"
#include "agent/docker/docker_runtime_paths.h"
#include "agent/docker/docker_security_profile.h"
#include "agent/docker/docker_start_gates.h"
#include "agent/docker/docker_task_container.h"
#include "agent/host/subnet_allocator.h"
#include "agent/host/subprocess_runner.h"
#include "agent/records/convergence_plan.h"
#include "agent/records/journal_records.h"
#include "shared/agent/app_lifecycle.h"
#include "shared/agent/deployment_capabilities.h"
#include "shared/agent/deployment_history.h"
#include "shared/agent/embedded_runtime_status.h"
#include "shared/agent/logs_metrics.h"
#include "shared/agent/project_deployment.h"
#include "shared/foundation/error.h"
#include "shared/foundation/secret_bytes.h"
#include "shared/plan/inspection.h"
#include "shared/plan/operations.h"
#include "shared/plan/release_task.h"
#include "shared/plan/service.h"

namespace tavrin {

inline constexpr std::string_view kDockerRuntimeContractVersion = "docker-desktop/2";

/// The oldest engine the agent trusts (major, minor).
inline constexpr std::pair<std::int64_t, std::int64_t> kMinimumDockerEngineVersion = {20, 10};

/// True for an engine version text ("20.10.24+dfsg1", "27.3.1") of at least 20.10: the text up
/// to the first character that is neither a digit nor "." splits at "." (empty pieces kept)
/// into two or three base-10 integers, compared as (major, minor).
bool isSupportedDockerEngineVersion(std::string_view version);

/// The bridge driver options of a publication network.
const std::map<std::string, std::string>& publicationNetworkOptions();

/// Finds the Docker client and checks that it can be trusted: its real path (symbolic links
/// resolved) is a regular, executable file owned by root and writable by no one else, in
/// directories owned by root that no one else can write, so nobody but root can replace it.
class DockerExecutableResolver {
 public:
  explicit DockerExecutableResolver(std::filesystem::path clientPath = "/usr/bin/docker",
                                    std::uint32_t trustedOwner = 0)
      : clientPath_(std::move(clientPath)), trustedOwner_(trustedOwner) {}

  /// The client's path, or embeddedToolMissing (1201).
  std::filesystem::path resolve() const;

 private:
  std::filesystem::path clientPath_;
  std::uint32_t trustedOwner_;
};

/// What the foundation check learnt about the engine.
struct DockerEngineFoundation {
  std::string engineVersion;   // "20.10.24+dfsg1"
  std::string apiVersion;      // "1.41"
  std::string targetPlatform;  // the engine's own, "linux/amd64"

  bool operator==(const DockerEngineFoundation&) const = default;
};

/// The engine's API version as (major, minor); absent when the text is not two integers.
std::optional<std::pair<std::int64_t, std::int64_t>> dockerAPIVersion(std::string_view text);

class ManagedBuildCatalogProviding;
class ManagedFrameworkAdapting;
struct TavrinEgressConfiguration;

/// How long the controller's waits take. The defaults are the production values; tests
/// shorten them.
struct DockerRuntimeWaitPacing {
  DockerHealthWaitPacing localHealth = kLocalHealthPacing;
  DockerHealthWaitPacing healthyContainer = kHealthyContainerPacing;
  /// A stop or start waits this long for another operation on its application, looking again
  /// every `applicationSlotPoll`.
  std::chrono::milliseconds applicationSlotPoll{100};
  std::chrono::milliseconds applicationSlotLimit{45000};
};

/// Hooks the agent may replace; unset ones use the built-in behaviour.
struct DockerRuntimeHooks {
  std::function<void(std::int64_t port)> localHealthChecker;
  std::function<void(const std::string& url, const corvel::RuntimeHealthCheckV1& check)>
      runtimePlanHealthChecker;
  std::function<RuntimeAuthoritativeActiveReleaseIds()> authoritativeActiveReleaseIds;
  /// Default: a free TCP port on 127.0.0.1.
  std::function<std::int64_t()> loopbackPortAllocator;
  /// The datastore side's answers at a start; unset, every gate that needs one refuses.
  RuntimePlanSQLiteWriterStartAuthorizer runtimePlanSQLiteWriterStartAuthorizer;
  RuntimePlanPostgresStartEnsurer runtimePlanPostgresStartEnsurer;
  DockerRuntimeWaitPacing waits;
  /// The project-directory deployment's framework adapter and the catalog whose Node 22 image
  /// the proxies are built on; unset, the production adapter over this build's catalog.
  std::shared_ptr<const ManagedBuildCatalogProviding> managedBuildCatalog;
  std::shared_ptr<const ManagedFrameworkAdapting> frameworkAdapter;
};

/// The time a deployment record stores: now, in the whole seconds its file keeps.
Timestamp recordTimestamp();

/// A free TCP port on 127.0.0.1 (bound to port 0 and released), or processLaunchFailed.
std::int64_t allocateLoopbackPort();

class DockerRuntimeController;

// The values that cross the plan executor's adapters (agent/executor/runtime_plan_adapters.h);
// the release execution methods below take and return them.
struct RuntimePlanCandidateOutput;
struct RuntimePlanDatastoreOutput;
struct RuntimeDatabasePlanCandidateStartV2;

/// The claim of one application's operation slot; releases it when destroyed.
class ApplicationOperationLease {
 public:
  ApplicationOperationLease(ApplicationOperationLease&& other) noexcept
      : controller_(std::exchange(other.controller_, nullptr)),
        applicationId_(std::move(other.applicationId_)) {}
  ApplicationOperationLease& operator=(ApplicationOperationLease&&) = delete;
  ApplicationOperationLease(const ApplicationOperationLease&) = delete;
  ~ApplicationOperationLease();

  const std::string& applicationId() const { return applicationId_; }

 private:
  friend class DockerRuntimeController;
  ApplicationOperationLease(DockerRuntimeController& controller, std::string applicationId)
      : controller_(&controller), applicationId_(std::move(applicationId)) {}

  DockerRuntimeController* controller_;
  std::string applicationId_;
};

/// The one actor of all Docker work. The foundation checks and `perform` take the actor's lock
/// (recursive, so an operation run through `perform` may call the others) and hold it across
/// their Docker calls. The deployment operations (deploy, list, start, stop, delete, resources,
/// logs, metrics, hosting) lock it only to read or change the slots and the hosting state: they
/// interleave as an actor's awaits let them, and one application's slot keeps its operations
/// apart. Any thread may call them.
class DockerRuntimeController {
 public:
  /// Prepares the runtime directories; their error fails construction. The runner and the
  /// allocator are borrowed and must outlive the controller. `settings.clientPath` should come
  /// from DockerExecutableResolver.
  DockerRuntimeController(DockerRuntimePaths paths, DockerEngineSettings settings,
                          const SubprocessRunning& runner,
                          RuntimeDockerNetworkSubnetAllocating& networkSubnetAllocator,
                          DockerRuntimeHooks hooks = {});

  /// Runs `operation(*this)` on the actor.
  template <class Operation>
  decltype(auto) perform(Operation&& operation) {
    std::lock_guard lock(actor_);
    return std::forward<Operation>(operation)(*this);
  }

  corvel::RuntimeFoundationValidation validateFoundation();
  corvel::RuntimeDeploymentCapabilities deploymentCapabilities();

  /// The engine version text, or the error of the first failed step.
  std::string engineVersion();
  /// Runs every step of the foundation check; the engine version, or runtimeLaunchUnavailable
  /// (1313) for an engine that is not trusted. Remembers what it learnt (`engineFoundation`).
  std::string validatedDockerDesktopFoundation();
  /// What the last passed foundation check learnt; absent before one passed.
  std::optional<DockerEngineFoundation> engineFoundation();

  static corvel::EmbeddedRuntimeStatus readyStatus(std::string version);
  static corvel::EmbeddedRuntimeStatus failedStatus(const std::exception& error);

  /// Claims the application's operation slot, or invalidState (1004).
  [[nodiscard]] ApplicationOperationLease acquireApplicationOperation(std::string applicationId);
  bool hasActiveOperation(const std::string& applicationId);

  /// Secret values redacted from the diagnostics of one runtime instance.
  void rememberDiagnosticSecrets(const std::string& runtimeInstanceId,
                                 std::vector<std::vector<std::uint8_t>> secrets);
  std::vector<std::vector<std::uint8_t>> diagnosticSecrets(const std::string& runtimeInstanceId);
  void forgetDiagnosticSecrets(const std::string& runtimeInstanceId);

  RuntimeServerModeState hostingState();
  void setHostingState(RuntimeServerModeState state);

  const std::string& runtimeContractVersion() const { return runtimeContractVersion_; }
  const DockerRuntimePaths& paths() const { return paths_; }
  const std::filesystem::path& dockerURL() const { return docker_.settings().clientPath; }
  const SubprocessRunning& runner() const { return docker_.subprocessRunner(); }
  const DockerCommandRunner& docker() const { return docker_; }
  RuntimeDockerNetworkSubnetAllocating& networkSubnetAllocator() { return networkSubnetAllocator_; }
  const DockerRuntimeHooks& hooks() const { return hooks_; }
  std::int64_t allocatePort() const;

  // --- Shared by the deployment operations (docker_controller_support.cpp) -------------------
  // None of these holds the actor's lock across a Docker command, a sleep or a wait: the lock
  // guards the operation slots and the hosting state only, and the slots keep two operations
  // of one application apart.

  /// The command-line features of the engine the last foundation check saw; runs the check when
  /// none passed yet (its error passes on).
  DockerEngineFeatures engineFeatures();
  /// The slot, or nothing when another operation holds it.
  [[nodiscard]] std::optional<ApplicationOperationLease> tryAcquireApplicationOperation(
      std::string applicationId);
  /// Waits for the slot, looking again every 100 ms for up to 45 s; then invalidState (1004)
  /// "Tavrin is already restoring this application.".
  [[nodiscard]] ApplicationOperationLease acquireApplicationOperationWaiting(
      std::string applicationId);
  /// Changes the hosting state in one step under the actor's lock.
  void updateHostingState(const std::function<void(RuntimeServerModeState&)>& change);

  DockerDeploymentRecordStore recordStore() const { return DockerDeploymentRecordStore(paths_); }
  std::vector<DockerDeploymentRecord> loadAllRecords() const;
  /// The record of a provider instance the agent can prove it made (docker_ownership.h).
  DockerDeploymentRecord ownedRecord(const std::string& providerInstance) const;
  void persist(const DockerDeploymentRecord& record) const;
  /// What the recorded-profile check needs beyond Docker, for this record and this engine.
  RecordedSecurityProfileContext recordedSecurityProfileContext(
      const DockerDeploymentRecord& record);
  void validateRecordedSecurityProfile(const DockerDeploymentRecord& record,
                                       std::int64_t localPort);
  /// Stores the record "quarantined", then proves its objects (missing ones allowed) and stops
  /// its application container and proxies. Throws what fails; callers may ignore it.
  void quarantineRuntimePlanRecord(const DockerDeploymentRecord& record);
  void waitForLocalHealth(std::int64_t port);
  void waitForHealthyContainer(const std::string& containerName);
  /// Waits until the application on the loopback port answers the plan's health check.
  void waitForRuntimePlanHealth(std::int64_t port, const corvel::RuntimeHealthCheckV1& health);

  // --- Datastore start gates (docker_start_gates.cpp) ----------------------------------------
  // At a start: prove ownership, then runDatastoreStartGates, then start containers.

  /// A single-datastore release writing SQLite must hold the datastore's current writer lease.
  /// Every refusal is datastoreActivationRequired (1313).
  void authorizeRuntimePlanSQLiteWriterStart(const DockerDeploymentRecord& record);
  /// Every SQLite writer mount of a database-aware release must hold its database's lease and
  /// match its expected handoff. Every refusal is datastoreActivationRequired (1313).
  void authorizeRuntimeDatabasePlanSQLiteWriterStart(
      const DockerDeploymentRecord& record, const SQLiteWriterHandoffExpectation& expectation = {});
  /// Stops a SQLite writer that failed a gate, proves it stopped, and records it "stopped".
  void fenceUnauthorizedSQLiteWriter(const DockerDeploymentRecord& record);
  /// A PostgreSQL client starts only while its server offers exactly the recorded attachment:
  /// candidateUnavailable (1313) or candidateDrift (1404) otherwise.
  void ensureRuntimePlanPostgresDatastoreStart(const DockerDeploymentRecord& record);
  /// The PostgreSQL gate, then both SQLite gates; a SQLite refusal fences the writer first.
  void runDatastoreStartGates(const DockerDeploymentRecord& record,
                              const SQLiteWriterHandoffExpectation& expectation = {});
  void startContainerIfNeeded(const std::string& name);
  void startProxyIfNeeded(const std::string& name);
  void stopAndProveContainer(const std::string& name);

  // --- Project-directory deployment (docker_classic_deployment.cpp) --------------------------

  /// Builds the project folder behind `directoryFileDescriptor` (the caller's) into an image,
  /// builds both proxies, creates the three networks, the proxies and the application with
  /// their hardening, waits until all answer, writes the record and marks hosting active. Both
  /// envelopes have been checked against the request's metadata. A failure after the
  /// application's slot was taken removes what this attempt created.
  corvel::RuntimeDeployProjectResult deployProjectDirectory(
      const corvel::RuntimeDeployProjectRequest& request,
      const TavrinEgressConfiguration& egressConfiguration, int directoryFileDescriptor,
      std::span<const std::uint8_t> buildSecretEnvelope,
      std::span<const std::uint8_t> runtimeSecretEnvelope);

  // --- Summaries and start (docker_deployment_start.cpp) -------------------------------------

  /// Each record's summary with its state read from Docker; a deployment whose running
  /// containers left their recorded profile is stopped and stored "quarantined". Throws only
  /// when that quarantine cannot name the proxies or store the record.
  corvel::RuntimeDeploymentList deploymentSummaries(
      const std::vector<DockerDeploymentRecord>& records);
  /// The deployments of an application being deleted, and those of the expected provider
  /// instances; no ownership proof. invalidRequest (1002) for an identity of 0 or more than 256
  /// bytes or with a control character.
  corvel::RuntimeDeploymentList applicationDeletionDeployments(
      const std::string& runtimeApplicationId,
      const std::set<std::string>& expectedProviderInstanceIds);
  /// Starts a stopped deployment; marks hosting desired and active.
  corvel::RuntimeAppOperationResult startDeployment(
      const corvel::RuntimeAppOperationRequest& request);
  /// The start itself, through the gates, the profile check and the health waits; returns the
  /// record as persisted "running". Takes no slot: its callers hold the application's.
  DockerDeploymentRecord startOwnedDeployment(const DockerDeploymentRecord& record);

  // --- Stop, delete and resources (docker_deployment_lifecycle.cpp) --------------------------

  corvel::RuntimeStopDeploymentResult stopDeployment(
      const corvel::RuntimeStopDeploymentRequest& request);
  corvel::RuntimeAppOperationResult deleteDeployment(
      const corvel::RuntimeAppOperationRequest& request);
  corvel::RuntimeAppOperationResult updateResources(
      const corvel::RuntimeUpdateResourcesRequest& request);

  // --- Logs and metrics (docker_logs.cpp); neither takes a slot ------------------------------

  corvel::RuntimeLogsResult logs(const corvel::RuntimeLogsRequest& request);
  corvel::RuntimeMetricsResult metrics(const corvel::RuntimeAppOperationRequest& request);

  // --- Hosting recovery and stop (docker_hosting.cpp) ----------------------------------------

  /// Restarts the recorded deployments that should run after the agent started, stops the
  /// releases the journal does not name as active, and records the new hosting state.
  RuntimeServerModeState recoverHostingStateAfterAgentLaunch();
  /// Takes the slot, reloads and starts one deployment; on any failure stops it with the
  /// desired state kept. Never throws.
  bool recoverDesiredHostingRecord(const DockerDeploymentRecord& record);
  /// Stops one deployment's containers and proves them stopped; unless the desired state is
  /// preserved, records it "stopped". Never throws.
  bool stopHostingRecord(const DockerDeploymentRecord& record, bool preserveDesiredState);
  /// The hosting state, reporting hosting as desired and unreconciled while a record should run
  /// although nothing said so.
  RuntimeServerModeState serverModeState();
  /// Stops every owned deployment; reconciliationFailed (1701) naming those that could not be
  /// stopped, after the new state is stored.
  RuntimeServerModeState stopHosting(RuntimeHostingStopReason reason, bool preserveDesiredState);
  // --- Runtime-plan releases (src/agent/release/, docs/release-execution.md) ------------------
  // Call these directly, never through `perform`: the start, health and rollback steps wait, and
  // a cancellation of the same operation must get in meanwhile (it stops them through
  // `runtimePlanStepToken`). Each takes the application's slot where it changes Docker.

  /// Builds the plan's artifact from the sealed folder: the inputs must be exactly the plan's
  /// (invalidPlanBuild), the base images pinned and present; dockerBuildFailed otherwise.
  RuntimePlanBuildArtifact buildRuntimePlanArtifact(const RuntimePlanExecutionContext& context,
                                                    const SecureBuildContextSnapshot& source,
                                                    const DockerBuildSecrets& buildSecrets);
  /// Reuses the image when it exists with `labels`, else builds it from the catalog's Node 22
  /// image; candidateConflict for an image of that name with other labels.
  void ensureRuntimePlanProxyImage(std::string_view kind, const ProxyVirtualFiles& virtualFiles,
                                   const std::string& imageReference, const DockerLabels& labels);
  /// The violation codes of the built image; imageMissing when it cannot be inspected.
  corvel::RuntimeInspectionSummaryV1 inspectRuntimePlanArtifact(
      const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact);

  /// Starts the unpublished candidate: networks, proxies, secrets volume, application, record.
  /// `datastore` and `databasePlan` may be null. A stop request or any failure removes what this
  /// call made before the error leaves.
  RuntimePlanCandidateOutput startRuntimePlanCandidate(
      const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact,
      const RuntimePlanDatastoreOutput* datastore, const RuntimeSecretValues& runtimeEnvironment,
      const RuntimeDatabasePlanCandidateStartV2* databasePlan = nullptr);
  /// Returns once the candidate answers its plan's health check; a final failure quarantines its
  /// record and is marked final, a Docker that cannot be asked is candidateUnavailable.
  void checkRuntimePlanCandidateHealth(const RuntimePlanExecutionContext& context,
                                       const RuntimePlanCandidateOutput& candidate);
  /// The plan's health check at `baseURL` ("http://127.0.0.1:<port>"), watching `containerName`
  /// between probes; see docs/release-execution.md. Stops at the next look when `stop` is
  /// requested (invalidState, 1004).
  void waitForRuntimePlanHealth(const std::string& baseURL,
                                const corvel::RuntimeHealthCheckV1& health,
                                const std::string& containerName, std::stop_token stop);
  /// Stores the record "quarantined" and stops its containers, proved by the labels of the plan
  /// execution that made them.
  void quarantineRuntimePlanRecord(const DockerDeploymentRecord& record,
                                   const RuntimePlanExecutionContext& context);
  /// Removes what the context's operation made of its candidate (its record included) and stops
  /// what another operation made; nothing for a candidate that never started.
  void cancelRuntimePlanCandidate(const RuntimePlanExecutionContext& context);
  /// The record's transparent egress endpoint, checked against the live application network
  /// and the egress proxy's attachment; candidateDrift for any mismatch.
  std::optional<RuntimePlanTransparentEgressEndpoint> runtimePlanLiveTransparentEgressEndpoint(
      const DockerDeploymentRecord& record);
  /// The recorded-profile context of a plan record on this engine, with its egress environment
  /// and its live transparent endpoint.
  RecordedSecurityProfileContext runtimePlanSecurityProfileContext();

  // SQLite writer moves (release_writer_moves.cpp); no-ops for PostgreSQL.
  void quiescePreviousRuntimePlanDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation);
  void quiesceCandidateRuntimePlanDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation);
  RuntimePlanCandidateOutput activateCandidateRuntimePlanDatastoreWriter(
      const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate,
      const RuntimePlanDatastoreWriterActivation& activation);
  void restoreRuntimePlanDatastoreWriter(const RuntimePlanExecutionContext& context,
                                         const RuntimePlanDatastoreWriterActivation& activation);
  void retirePreviousRuntimePlanDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation);

  // Restores (release_restore.cpp).
  void quiesceActiveRuntimeForDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& activeRelease,
      const RuntimeDatastoreGenerationSwitchTarget& target);
  void reattachActiveRuntimeForDatastoreRestore(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeReleaseExecutionRecord& activeRelease,
      const RuntimeDatastoreGenerationSwitchTarget& target,
      const RuntimePlanDatastoreOutput& datastore);
  void startActiveRuntimeAfterDatastoreRestore(const corvel::RuntimeOperationStatusV1& operation,
                                               const RuntimeReleaseExecutionRecord& activeRelease,
                                               const RuntimeDatastoreGenerationSwitchTarget& target,
                                               const RuntimePlanDatastoreOutput& datastore);
  /// Removes the staged side of a restore that never reached its quiesce, each object only when
  /// its labels prove it is this operation's staged generation.
  void discardStagedDatastoreRestore(const corvel::RuntimeOperationStatusV1& operation,
                                     const RuntimeDatastoreGenerationSwitchTarget& target);

  // Rollback targets and convergence (release_rollback.cpp, release_convergence.cpp).
  RuntimePlanCandidateOutput prepareRuntimePlanRollbackTarget(
      const RuntimePlanExecutionContext& context, const RuntimeReleaseExecutionRecord& target,
      const RuntimePlanDatastoreOutput* datastore);
  void convergeReleaseRuntime(const RuntimeReleaseRuntimeConvergencePlan& plan);

  /// The stop token of the operation's running start, health or rollback step; a cancellation
  /// requests it. Released when the returned guard dies.
  class RuntimePlanStepScope {
   public:
    RuntimePlanStepScope(DockerRuntimeController& controller, std::string operationId);
    ~RuntimePlanStepScope();
    RuntimePlanStepScope(const RuntimePlanStepScope&) = delete;
    RuntimePlanStepScope& operator=(const RuntimePlanStepScope&) = delete;
    std::stop_token token() const { return source_.get_token(); }

   private:
    DockerRuntimeController& controller_;
    std::string operationId_;
    std::stop_source source_;
  };
  /// Requests a stop of the operation's running step, if any.
  void requestRuntimePlanStepStop(const std::string& operationId);

  // --- One-off tasks (docker_runtime_task.cpp, docker_task_container.cpp) ---------------------
  // None of these holds the actor's lock across a Docker command or a wait; the application's
  // slot keeps tasks and other operations of one application apart.

  /// Runs the task once, or answers from its record: a task whose container started is never
  /// started again. `permitsExitedUnpublishedCandidate` is true only for the release task of a
  /// plan candidate (key "release-task-" + release id). Takes the application's operation slot.
  /// A stop request during a wait ends the call with invalidState (1004); the container and its
  /// record stay for the next identical request. Errors carry at most a bounded text.
  corvel::RuntimeTaskRunResultV1 runTask(const corvel::RuntimeTaskRunRequestV1& request,
                                         bool permitsExitedUnpublishedCandidate,
                                         std::stop_token stop = {});
  /// After a successful release task, brings the candidate's application container back to
  /// running (and its record to "running"). candidateDrift for anything but an unpublished
  /// candidate.
  void restartReleaseTaskCandidateIfNeeded(const corvel::RuntimeTaskRunRequestV1& request);
  /// Stop with a 1 s grace, then kill; candidateUnavailable when it still runs.
  void stopTimedOutRuntimeTaskContainer(const std::string& containerName);
  /// Removes a leftover task container that never started; the durable-intent error for one that
  /// did.
  void removeUnstartedRuntimeTaskContainer(const std::string& containerName,
                                           const DockerDeploymentRecord& record,
                                           const corvel::RuntimeTaskRunRequestV1& request);

  DockerRuntimeTaskContainerSpecification runtimeTaskContainerSpecification(
      const corvel::RuntimeTaskRunRequestV1& request, const DockerDeploymentRecord& record,
      const std::string& containerName, const DockerLabels& labels);
  /// candidateUnavailable when Docker refuses.
  void createRuntimeTaskContainer(const DockerRuntimeTaskContainerSpecification& taskContainer,
                                  const DockerDeploymentRecord& record,
                                  const std::string& containerName);
  /// imageRejected for lost hardening, candidateDrift for any other difference.
  void validateRuntimeTaskContainer(const std::string& containerName,
                                    const DockerRuntimeTaskContainerSpecification& taskContainer);
  /// The deployment's secret values as NAME=value lines, for redaction only: never written,
  /// logged or returned. Reads them through short-lived reader containers.
  corvel::SecretBytes runtimeTaskEnvironment(const DockerDeploymentRecord& record);
  /// The standard output of a reader container, three attempts 250 ms apart; then
  /// taskOutputRedactionUnavailable (1315) naming `subject`.
  corvel::SecretBytes runtimeTaskRedactionMaterial(const std::vector<std::string>& arguments,
                                                   std::string_view subject);

 private:
  friend class ApplicationOperationLease;
  void releaseApplicationOperation(const std::string& applicationId);
  std::string dockerText(std::vector<std::string> arguments);

  std::recursive_mutex actor_;
  std::string runtimeContractVersion_{kDockerRuntimeContractVersion};
  DockerRuntimePaths paths_;
  DockerCommandRunner docker_;
  RuntimeDockerNetworkSubnetAllocating& networkSubnetAllocator_;
  DockerRuntimeHooks hooks_;
  RuntimeServerModeState hostingState_;
  std::set<std::string> applicationsWithActiveOperation_;
  /// Tokens of the one-off tasks whose record a call of this controller is working on.
  std::set<std::string> runtimeTasksInProgress_;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> diagnosticSecretsByRuntimeInstance_;
  std::optional<DockerEngineFoundation> engineFoundation_;
  // The stop sources of running runtime-plan steps by operation id.
  std::map<std::string, std::stop_source> runtimePlanSteps_;  // Guarded by actor_.
};

}  // namespace tavrin
