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
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_hosting_recovery.h"
#include "agent/docker/docker_runtime_paths.h"
#include "agent/docker/docker_task_container.h"
#include "agent/host/subnet_allocator.h"
#include "agent/host/subprocess_runner.h"
#include "shared/agent/deployment_capabilities.h"
#include "shared/agent/embedded_runtime_status.h"
#include "shared/foundation/error.h"
#include "shared/foundation/secret_bytes.h"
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

/// Hooks the agent may replace; unset ones use the built-in behaviour.
struct DockerRuntimeHooks {
  std::function<void(std::int64_t port)> localHealthChecker;
  std::function<void(const std::string& url, const corvel::RuntimeHealthCheckV1& check)>
      runtimePlanHealthChecker;
  std::function<RuntimeAuthoritativeActiveReleaseIds()> authoritativeActiveReleaseIds;
  /// Default: a free TCP port on 127.0.0.1.
  std::function<std::int64_t()> loopbackPortAllocator;
};

/// A free TCP port on 127.0.0.1 (bound to port 0 and released), or processLaunchFailed.
std::int64_t allocateLoopbackPort();

class DockerRuntimeController;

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

/// The one actor of all Docker work. Its methods run one at a time: each takes the actor's lock
/// (recursive, so an operation run through `perform` may call the others). A long Docker call
/// holds the actor.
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

  // --- One-off tasks (docker_runtime_task.cpp, docker_task_container.cpp) ---------------------
  // Call these directly, never through `perform`: a task lets other calls of the actor in while it
  // waits for its container, which a held `perform` lock would prevent.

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
  void createRuntimeTaskContainer(const DockerRuntimeTaskContainerSpecification& specification,
                                  const DockerDeploymentRecord& record,
                                  const std::string& containerName);
  /// imageRejected for lost hardening, candidateDrift for any other difference.
  void validateRuntimeTaskContainer(const std::string& containerName,
                                    const DockerRuntimeTaskContainerSpecification& specification);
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
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> diagnosticSecretsByRuntimeInstance_;
  std::optional<DockerEngineFoundation> engineFoundation_;
};

}  // namespace tavrin
