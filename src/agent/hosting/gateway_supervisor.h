// The one owner of the agent's tunnel gateway child: at most one corvellink-gateway at a time,
// its control client and what it was launched with. A start request checks the request and the
// device session, chooses the mode and keys, keeps or replaces the child by its launch identity,
// waits for the edge and reconciles the child's bindings with the ones the agent wants.
//
// Threads: any thread may call. State lives under `mutex_`, held only to read or change it.
// `changeMutex_` serialises what changes the child or its bindings (a launch, a termination, a
// reconciliation); it is held across control exchanges and the termination's wait, never across
// the start-up delay, key loading or the edge wait, so a status call only ever waits for the one
// control exchange in flight. An operation that let go of the locks finds out through the launch
// epoch whether another one replaced its gateway meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/control_plane/journal_gateway_adapter.h"
#include "agent/device/session_credentials.h"
#include "agent/device/signing_keyset_loader.h"
#include "agent/docker/docker_runtime_paths.h"
#include "agent/hosting/gateway_control_client.h"
#include "agent/hosting/gateway_executable.h"
#include "agent/hosting/managed_subprocess.h"
#include "shared/agent/gateway_start.h"
#include "shared/foundation/error.h"
#include "shared/foundation/secret_string.h"

namespace tavrin {

/// What a task that was cancelled, superseded or overtaken by shutdown ends with. Never turned
/// into an agent error.
class CancellationError : public corvel::CorvelError {
 public:
  CancellationError() : corvel::CorvelError("The operation was cancelled.") {}
};

/// Identifies one launch of the gateway (a random UUID), and one start request.
using GatewayEpoch = std::string;

enum class GatewayMode { secureCapsuleOnly, mixed, legacyCompatible };

/// What a running gateway was started with; a start request that computes another one replaces
/// it. Secrets enter only as digests.
struct LaunchIdentity {
  std::filesystem::path executableURL;
  std::filesystem::path resourceDirectory;
  std::string edgeWebSocketURL;
  std::string deviceId;
  std::string sessionCredentialDigest;
  std::optional<std::string> signingCredentialDigest;
  GatewayMode mode = GatewayMode::secureCapsuleOnly;
  std::vector<corvel::RuntimeGatewayEd25519PublicKey> edgeRequestPublicKeys;
  std::vector<corvel::RuntimeGatewayEd25519PublicKey> routeBindingPublicKeys;
  std::optional<std::uint64_t> verifiedKeysetVersion;
  std::optional<std::string> verifiedKeysetPayloadSHA256;
  std::string advertisedBindingsSHA256;

  bool operator==(const LaunchIdentity&) const = default;
};

/// One application the agent wants published.
struct DesiredBinding {
  std::string appId;
  std::string sourceReleaseId;
  std::string routingReleaseId;  // what the gateway routes under (sent as the release)
  std::optional<std::uint64_t> activationGeneration;
  std::string loopbackURL;  // canonical form
  CorvelLinkGatewayBindingCapabilities capabilities;

  bool operator==(const DesiredBinding&) const = default;
};

/// The gateway a start request works with.
struct GatewaySession {
  std::shared_ptr<CorvelLinkGatewayControlling> control;
  bool launchedNewProcess = false;
  GatewayEpoch epoch;
};

/// Why a reconciliation refused or stopped; `safeFailureReason` gives the text shown.
class AgentOwnedGatewayReconciliationBlocker : public corvel::CorvelError {
 public:
  enum class Case {
    bindingOwnershipConflict,
    generationExhausted,
    staleActivationGeneration,
    conflictingActivationGeneration,
    bindingMutationOutcomeUnknown,
    verificationFailed,
  };

  explicit AgentOwnedGatewayReconciliationBlocker(Case errorCase);
  Case errorCase() const { return case_; }
  static std::string_view text(Case errorCase);

 private:
  Case case_;
};

/// How the hosting coordinator reaches the supervisor.
class RuntimeGatewayStopping {
 public:
  virtual ~RuntimeGatewayStopping() = default;
  /// Forgets the latest start request and terminates the gateway. Never throws.
  virtual void stop() = 0;
  virtual std::optional<GatewayEpoch> currentEpoch() = 0;
  /// Stops only when `epoch` is still the running gateway's; an absent epoch does nothing.
  virtual void stop(const std::optional<GatewayEpoch>& epoch) = 0;
  /// The edge has acknowledged the running gateway's tunnel; false on any failure.
  virtual bool remoteConnectionIsReady() = 0;
};

/// How the supervisor reaches the world; every member has the production value unless replaced.
struct AgentOwnedGatewaySupervisorOptions {
  using ExecutableLoader = std::function<CorvelLinkGatewayExecutable()>;
  /// The pause after a launch before the gateway is first asked for its status; throws
  /// CancellationError when `stop` is requested.
  using StartupDelay = std::function<void(std::stop_token)>;
  using ControlFactory =
      std::function<std::shared_ptr<CorvelLinkGatewayControlling>(const RuntimeManagedProcess&)>;

  /// Default: the signed bundle's gateway, identifier and team checked.
  ExecutableLoader executableLoader;
  std::shared_ptr<const RuntimeManagedProcessLaunching> launcher;
  /// Default: 650 ms.
  StartupDelay startupDelay;
  /// Default: a control client with a 2 s timeout over the child's control channel, or the
  /// closed error without one.
  ControlFactory controlFactory;
  std::chrono::milliseconds edgeWaitTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds edgePollInterval = std::chrono::milliseconds(250);
};

class AgentOwnedGatewaySupervisor final : public AgentOwnedGatewaySupervising,
                                          public RuntimeGatewayStopping {
 public:
  using Options = AgentOwnedGatewaySupervisorOptions;

  static constexpr std::int32_t kSessionTokenDescriptor = 7;
  static constexpr std::int32_t kSigningSecretDescriptor = 8;
  static constexpr std::int32_t kControlDescriptor = 9;
  static constexpr std::chrono::milliseconds kStartupDelay{650};

  AgentOwnedGatewaySupervisor(
      DockerRuntimePaths paths,
      std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
      std::shared_ptr<RuntimeSigningKeysetLoading> signingKeysetLoader, Options options = {});
  /// Terminates a gateway that still runs.
  ~AgentOwnedGatewaySupervisor() override;
  AgentOwnedGatewaySupervisor(const AgentOwnedGatewaySupervisor&) = delete;
  AgentOwnedGatewaySupervisor& operator=(const AgentOwnedGatewaySupervisor&) = delete;

  /// Starts or keeps the gateway for exactly these bindings, waits for the edge and reconciles.
  /// Blocks for up to the start-up delay, the edge wait and the control exchanges. Throws agent
  /// errors, and AgentOwnedGatewayBindingMutationOutcomeUnknown when a binding change was sent
  /// and its outcome could not be learnt.
  corvel::RuntimeGatewayStatus startGateway(
      const corvel::RuntimeStartGatewayRequest& request) override;
  corvel::RuntimeGatewayStatus startGateway(const corvel::RuntimeStartGatewayRequest& request,
                                            std::stop_token stop);
  /// Whether the gateway runs, whether the edge acknowledged it and which bindings are active.
  /// Throws the control error of a failed exchange.
  corvel::RuntimeGatewayStatus status();

  void stop() override;
  std::optional<GatewayEpoch> currentEpoch() override;
  void stop(const std::optional<GatewayEpoch>& epoch) override;
  bool remoteConnectionIsReady() override;

  /// The applications whose bindings the supervisor manages in the current gateway.
  std::set<std::string> managedAppIds() const;

  /// Brings the gateway's registry to `desired` over `control`; returns its statuses after.
  /// Throws blockers and control errors. Takes changeMutex_.
  std::vector<CorvelLinkGatewayBindingStatus> reconcile(const std::vector<DesiredBinding>& desired,
                                                        CorvelLinkGatewayControlling& control);

  // --- Rules, without state ----------------------------------------------------------------

  /// policyViolation (1404) for a request that is not safe to hand to the gateway.
  static void validate(const corvel::RuntimeStartGatewayRequest& request);
  static GatewayMode mode(const std::vector<corvel::RuntimeGatewayBinding>& bindings);
  /// The URL with "/" as its path when it has none; unchanged otherwise or when it does not parse.
  static std::string canonicalLoopbackURL(const std::string& url);
  static DesiredBinding desiredBinding(const corvel::RuntimeGatewayBinding& binding);
  /// The gateway's arguments after its path.
  static std::vector<std::string> arguments(const LaunchIdentity& identity,
                                            const std::vector<DesiredBinding>& desired);
  static std::map<std::string, std::string> subprocessEnvironment(
      const DockerRuntimePaths& paths, const std::filesystem::path& resourceDirectory);
  /// 64 lowercase hexadecimal digits of the SHA-256 of the text.
  static std::string digest(std::string_view text);
  static std::string advertisedBindingsSHA256(const std::vector<DesiredBinding>& desired);
  static std::string idempotencyKey(std::string_view operation, std::string_view appId,
                                    std::string_view releaseId, std::uint64_t expectedGeneration,
                                    std::uint64_t generation);
  static std::optional<CorvelLinkGatewayBindingStatus> latestStatus(
      std::string_view appId, const std::vector<CorvelLinkGatewayBindingStatus>& statuses);
  static bool matches(const CorvelLinkGatewayBindingStatus& status, const DesiredBinding& desired);
  static void replaceStatus(const CorvelLinkGatewayBindingStatus& status,
                            std::vector<CorvelLinkGatewayBindingStatus>& statuses);
  /// The failure reason a caller may see: fixed texts only, never an arbitrary error's message.
  static std::string safeFailureReason(const std::exception& error);
  static corvel::RuntimeGatewayStatus gatewayStatus(
      bool running, bool remoteConnected,
      const std::vector<CorvelLinkGatewayBindingStatus>& statuses);

 private:
  struct ResolvedGatewayKeys {
    std::vector<corvel::RuntimeGatewayEd25519PublicKey> edgeRequestPublicKeys;
    std::vector<corvel::RuntimeGatewayEd25519PublicKey> routeBindingPublicKeys;
    std::optional<std::uint64_t> verifiedKeysetVersion;
    std::optional<std::string> verifiedKeysetPayloadSHA256;
  };

  ResolvedGatewayKeys resolveGatewayKeys(const corvel::RuntimeStartGatewayRequest& request,
                                         GatewayMode mode,
                                         const RuntimeAgentSessionCredentials& credentials);
  GatewaySession ensureGateway(const LaunchIdentity& identity,
                               const CorvelLinkGatewayExecutable& executable,
                               const corvel::SecretString& sessionToken,
                               const std::optional<corvel::SecretString>& signingSecret,
                               const std::vector<DesiredBinding>& desired, std::stop_token stop);
  void waitForRemoteConnection(const GatewaySession& session, std::stop_token stop);
  /// Whether `process` counts as the running gateway (its control channel held too).
  static bool isRunning(const std::shared_ptr<RuntimeManagedProcess>& process,
                        const std::shared_ptr<CorvelLinkGatewayControlling>& control);

  // Both require changeMutex_.
  void terminateGateway();
  void terminateGatewayIfCurrent(const GatewayEpoch& epoch);
  /// Takes changeMutex_.
  void terminateIfCurrent(const GatewayEpoch& epoch);

  std::vector<CorvelLinkGatewayBindingStatus> reconcileLocked(
      const std::vector<DesiredBinding>& desired, CorvelLinkGatewayControlling& control);
  void activateIfNeeded(const DesiredBinding& desired,
                        std::vector<CorvelLinkGatewayBindingStatus>& statuses,
                        CorvelLinkGatewayControlling& control);
  void deactivateIfNeeded(const std::string& appId,
                          std::vector<CorvelLinkGatewayBindingStatus>& statuses,
                          CorvelLinkGatewayControlling& control);
  bool isManaged(const std::string& appId) const;
  void setManaged(const std::string& appId, bool managed);

  const DockerRuntimePaths paths_;
  const std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider_;
  const std::shared_ptr<RuntimeSigningKeysetLoading> signingKeysetLoader_;
  const Options options_;

  std::mutex changeMutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<RuntimeManagedProcess> gatewayProcess_;         // Guarded by mutex_.
  std::shared_ptr<CorvelLinkGatewayControlling> gatewayControl_;  // Guarded by mutex_.
  std::optional<GatewayEpoch> gatewayEpoch_;                      // Guarded by mutex_.
  std::optional<GatewayEpoch> latestStartEpoch_;                  // Guarded by mutex_.
  std::optional<LaunchIdentity> launchIdentity_;                  // Guarded by mutex_.
  std::set<std::string> managedAppIds_;                           // Guarded by mutex_.
};

}  // namespace tavrin
