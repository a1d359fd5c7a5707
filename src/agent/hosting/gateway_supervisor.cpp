/*
 * Starts, reuses, queries and stops one gateway child process, which it drives over a retained
 * control channel. A start request is matched with stored credentials and verification keys,
 * reduced to a launch identity, and served by the running child if the identity is equal or by a
 * new launch if not; it then waits for the edge and reconciles the bindings. changeMutex_
 * serialises launch, termination and reconciliation and is taken before mutex_, which guards the
 * fields and is released before calls into the child. Each launch gets a fresh epoch, and later
 * steps compare it so that they never act on a gateway that replaced theirs.
 */
#include "agent/hosting/gateway_supervisor.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/url.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeGatewayEd25519PublicKey;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

// Applied to the secret after trimming, in bytes: 512 is accepted, 513 is refused.
constexpr std::size_t kMaximumSigningSecretBytes = 512;
constexpr std::size_t kMinimumRouteTokenCharacters = 16;

// Tells errors that already carry the agent domain, which startGateway rethrows unchanged, from
// foreign ones, which it wraps in an agent error.
bool isAgentError(const std::exception& error) {
  const auto* domain = dynamic_cast<const corvel::DomainError*>(&error);
  return domain != nullptr && domain->domain() == RuntimeAgentErrors::domain;
}

corvel::DomainError agentError(RuntimeAgentErrorCode code, std::string message,
                               std::optional<std::string> reason = std::nullopt,
                               std::optional<std::string> suggestion = std::nullopt) {
  return RuntimeAgentErrors::nsError(code, std::move(message), std::move(reason),
                                     std::move(suggestion));
}

corvel::DomainError connectionReplaced() {
  return agentError(RuntimeAgentErrorCode::reconciliationFailed,
                    "The CorvelLink connection was replaced during recovery.");
}

// The result is a view into the argument's storage, so it must not outlive it. For two spaces,
// "ab" and a newline, first is 2 and the last kept index is 3, giving a length of 3 - 2 + 1 = 2.
// Text of nothing but space gives an empty view.
std::string_view trimmedSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. An accented
// letter stored as C3 A9 counts once, because A9 & C0 is 80.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Puts keys in one fixed order, so that lists holding the same keys compare equal whatever order
// they arrived in, and the launch arguments come out the same too.
void sortKeys(std::vector<RuntimeGatewayEd25519PublicKey>& keys) {
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return std::tie(a.keyId, a.publicKeyBase64) < std::tie(b.keyId, b.publicKeyBase64);
  });
}

// Uppercase digits are refused, so a digest has one accepted spelling; 64 digits are the 32 bytes
// of a SHA-256.
bool isLowercaseHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Stricter than what a request may send: an empty list is refused here, while resolveGatewayKeys
// accepts an empty request list as no expectation.
bool isLoadedKeyList(const std::vector<RuntimeGatewayEd25519PublicKey>& keys) {
  if (keys.empty() || keys.size() > corvel::RuntimeStartGatewayRequest::maximumPublicKeysPerList) {
    return false;
  }
  return corvel::isAcceptableGatewayKeyList(keys);
}

// The clock that keeps counting while the computer sleeps: the edge wait is a span of real time.
std::chrono::nanoseconds bootTime() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Sleeps `duration` unless `stop` is requested first; then CancellationError.
void sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  // Nothing notifies this local condition variable; only the timeout or the stop token ends the
  // wait.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The wait returns the predicate's value, which is false after a timeout and after a stop alike,
  // so stop_requested() is what tells the two apart. The constant false also keeps a spurious
  // wakeup from ending the sleep early.
  if (wake.wait_for(lock, stop, duration, [] { return false; }) || stop.stop_requested()) {
    throw CancellationError();
  }
}

// Throws when the process retained no channel; ensureGateway then ends the child it has just
// launched.
std::shared_ptr<CorvelLinkGatewayControlling> defaultControl(const RuntimeManagedProcess& process) {
  auto channel = process.retainedControlChannel();
  if (!channel) throw CorvelLinkGatewayControlError(CorvelLinkGatewayControlError::Case::closed);
  return std::make_shared<CorvelLinkGatewayControlClient>(
      std::move(channel), CorvelLinkGatewayControlClient::kDefaultTimeoutSeconds);
}

// Fills in only the hooks the caller left empty, so the other methods can call each of them
// without a null check.
AgentOwnedGatewaySupervisor::Options withDefaults(AgentOwnedGatewaySupervisor::Options options) {
  if (!options.executableLoader) {
    options.executableLoader = [] {
      const DeveloperIDBinarySignatureVerifier verifier{
          std::string(CorvelLinkGatewayExecutable::kSigningIdentifier)};
      return CorvelLinkGatewayExecutable::loadFromMainBundle(verifier);
    };
  }
  if (!options.launcher) options.launcher = std::make_shared<ManagedSubprocessLauncher>();
  if (!options.startupDelay) {
    options.startupDelay = [](std::stop_token stop) {
      sleepFor(AgentOwnedGatewaySupervisor::kStartupDelay, stop);
    };
  }
  if (!options.controlFactory) options.controlFactory = defaultControl;
  return options;
}

}  // namespace

AgentOwnedGatewaySupervisor::AgentOwnedGatewaySupervisor(
    DockerRuntimePaths paths,
    std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
    std::shared_ptr<RuntimeSigningKeysetLoading> signingKeysetLoader, Options options)
    : paths_(std::move(paths)),
      credentialsProvider_(std::move(credentialsProvider)),
      signingKeysetLoader_(std::move(signingKeysetLoader)),
      options_(withDefaults(std::move(options))) {}

// Ends the child with the supervisor, holding changeMutex_ as terminateGateway expects.
AgentOwnedGatewaySupervisor::~AgentOwnedGatewaySupervisor() {
  std::lock_guard change(changeMutex_);
  terminateGateway();
}

// --- Launch
// ---------------------------------------------------------------------------------------

std::map<std::string, std::string> AgentOwnedGatewaySupervisor::subprocessEnvironment(
    const DockerRuntimePaths& paths, const std::filesystem::path& resourceDirectory) {
  // The four XDG directories and TMPDIR share the state directory, which keeps what the child
  // writes through them under the agent's own paths. PATH puts the resource directory first, so a
  // helper found there wins over a system one of the same name.
  const std::string state = paths.state.string();
  return {
      {"HOME", paths.root.string()},
      {"XDG_CONFIG_HOME", state},
      {"XDG_DATA_HOME", state},
      {"XDG_CACHE_HOME", state},
      {"XDG_RUNTIME_DIR", state},
      {"TMPDIR", state},
      {"PATH", resourceDirectory.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
      {"LANG", "en_US.UTF-8"},
      {"LC_ALL", "en_US.UTF-8"},
  };
}

// Builds the command line from the identity and the desired bindings. The session token and
// signing secret appear only as descriptor numbers; their contents travel through the descriptors
// that ensureGateway attaches, so the numbers must agree in both places.
std::vector<std::string> AgentOwnedGatewaySupervisor::arguments(
    const LaunchIdentity& identity, const std::vector<DesiredBinding>& desired) {
  std::vector<std::string> arguments{
      "--transport",        "websocket",
      "--edge-url",         identity.edgeWebSocketURL,
      "--device-id",        identity.deviceId,
      "--session-token-fd", std::to_string(kSessionTokenDescriptor),
      "--control-fd",       std::to_string(kControlDescriptor),
  };
  // startGateway sets a signing secret in exactly the modes that pass this flag, so the descriptor
  // named here is also attached at launch.
  if (identity.mode != GatewayMode::secureCapsuleOnly) {
    arguments.insert(arguments.end(),
                     {"--signing-secret-fd", std::to_string(kSigningSecretDescriptor),
                      "--allow-legacy-app-bindings"});
  }
  for (const auto& key : identity.edgeRequestPublicKeys) {
    arguments.insert(arguments.end(),
                     {"--edge-request-public-key", key.keyId + "=" + key.publicKeyBase64});
  }
  for (const auto& key : identity.routeBindingPublicKeys) {
    arguments.insert(arguments.end(),
                     {"--route-binding-public-key", key.keyId + "=" + key.publicKeyBase64});
  }
  for (const auto& binding : desired) {
    // App "notes" with release "r7" and generation 3 becomes notes@r7#3=URL; without a generation
    // it is notes=URL, and the release is left out.
    std::string bindingArgument = binding.appId;
    if (binding.activationGeneration) {
      bindingArgument +=
          "@" + binding.routingReleaseId + "#" + std::to_string(*binding.activationGeneration);
    }
    arguments.insert(arguments.end(), {"--binding", bindingArgument + "=" + binding.loopbackURL});
  }
  return arguments;
}

// A launch records its process before its control client exists, so in that interval the gateway
// counts as not running.
bool AgentOwnedGatewaySupervisor::isRunning(
    const std::shared_ptr<RuntimeManagedProcess>& process,
    const std::shared_ptr<CorvelLinkGatewayControlling>& control) {
  return process && control && process->isRunning();
}

// Callers hold changeMutex_ and have released mutex_, which is locked here. All fields tied to the
// launch are cleared together, even when there is no process. latestStartEpoch_ is left alone;
// only the stop methods clear it.
void AgentOwnedGatewaySupervisor::terminateGateway() {
  std::shared_ptr<RuntimeManagedProcess> process;
  {
    std::lock_guard lock(mutex_);
    process = std::move(gatewayProcess_);
    gatewayProcess_.reset();
    gatewayControl_.reset();
    gatewayEpoch_.reset();
    launchIdentity_.reset();
    managedAppIds_.clear();
  }
  // Outside mutex_: a status call sees no gateway while this waits for the child to end.
  if (process) process->terminate();
}

// The caller must hold changeMutex_: mutex_ is released between the comparison and the
// termination, and only changeMutex_ keeps another launch from slipping in between.
void AgentOwnedGatewaySupervisor::terminateGatewayIfCurrent(const GatewayEpoch& epoch) {
  {
    std::lock_guard lock(mutex_);
    if (gatewayEpoch_ != epoch) return;  // a newer launch owns the gateway now
  }
  terminateGateway();
}

// For callers that do not hold changeMutex_. Code already inside that lock uses
// terminateGatewayIfCurrent instead, since this would take the lock a second time.
void AgentOwnedGatewaySupervisor::terminateIfCurrent(const GatewayEpoch& epoch) {
  std::lock_guard change(changeMutex_);
  terminateGatewayIfCurrent(epoch);
}

// Works in two stages. Reuse or launch runs under changeMutex_; the startup delay and first status
// query run without it, so a stop can get in, and the epoch is therefore checked again after the
// delay.
GatewaySession AgentOwnedGatewaySupervisor::ensureGateway(
    const LaunchIdentity& identity, const CorvelLinkGatewayExecutable& executable,
    const corvel::SecretString& sessionToken,
    const std::optional<corvel::SecretString>& signingSecret,
    const std::vector<DesiredBinding>& desired, std::stop_token stop) {
  GatewayEpoch epoch;
  std::shared_ptr<RuntimeManagedProcess> process;
  std::shared_ptr<CorvelLinkGatewayControlling> control;
  {
    std::lock_guard change(changeMutex_);

    // Reuse: the same identity, alive, and answering.
    std::shared_ptr<RuntimeManagedProcess> current;
    std::shared_ptr<CorvelLinkGatewayControlling> currentControl;
    std::optional<GatewayEpoch> currentEpoch;
    bool sameIdentity = false;
    {
      std::lock_guard lock(mutex_);
      current = gatewayProcess_;
      currentControl = gatewayControl_;
      currentEpoch = gatewayEpoch_;
      sameIdentity = launchIdentity_ == identity;
    }
    if (current && current->isRunning() && sameIdentity && currentEpoch && currentControl) {
      // A live process may still have a dead control channel, so one status query probes it. On
      // failure the gateway is ended and the error passed on rather than relaunching here; the
      // next start finds no gateway and launches a new one.
      try {
        (void)currentControl->status(std::nullopt);
      } catch (...) {
        terminateGateway();
        throw;
      }
      return {.control = currentControl, .launchedNewProcess = false, .epoch = *currentEpoch};
    }

    // The old child is ended before the new launch, and the fields are cleared, so a launch that
    // throws leaves no gateway recorded.
    terminateGateway();

    SubprocessRequest request;
    request.executable = executable.executableURL;
    request.arguments = arguments(identity, desired);
    request.inheritedDescriptors.push_back({.childFileDescriptor = kSessionTokenDescriptor,
                                            .payload = corvel::SecretBytes(sessionToken.reveal()),
                                            .label = "corvellink-session"});
    // Attached only when startGateway resolved a secret, which matches the condition for the
    // signing flag in arguments().
    if (signingSecret) {
      request.inheritedDescriptors.push_back(
          {.childFileDescriptor = kSigningSecretDescriptor,
           .payload = corvel::SecretBytes(signingSecret->reveal()),
           .label = "corvellink-legacy-signing"});
    }
    request.environment = subprocessEnvironment(paths_, executable.resourceDirectory);
    request.currentDirectory = paths_.root;
    // 86400 seconds is 24 hours, and the capture limit below is 1 MiB.
    request.timeout = std::chrono::seconds(86400);
    request.maximumCapturedBytes = 1048576;

    process = options_.launcher->launch(
        request, RetainedSubprocessSocketDescriptor{.childFileDescriptor = kControlDescriptor,
                                                    .label = "corvellink-control"});
    // A new value for each launch, even with an unchanged identity, so a session from an earlier
    // launch can't be mistaken for this one.
    epoch = corvel::randomUUID(corvel::LetterCase::upper);
    {
      // Recorded before the control client is made, so that if the factory throws,
      // terminateGatewayIfCurrent finds this child by its epoch and ends it.
      std::lock_guard lock(mutex_);
      gatewayProcess_ = process;
      gatewayEpoch_ = epoch;
      launchIdentity_ = identity;
      // The bindings on the command line are this supervisor's own: the gateway seeds a legacy
      // one without a release, which reconciliation must be free to replace.
      managedAppIds_.clear();
      for (const auto& binding : desired) managedAppIds_.insert(binding.appId);
    }
    try {
      control = options_.controlFactory(*process);
    } catch (...) {
      terminateGatewayIfCurrent(epoch);
      throw;
    }
    // changeMutex_ is still held, so the epoch can't have moved since the launch and the client is
    // stored beside its own process.
    std::lock_guard lock(mutex_);
    gatewayControl_ = control;
  }

  // Neither mutex is held during the delay. If the wait is cancelled, the new child is ended,
  // unless another launch has already replaced it.
  try {
    options_.startupDelay(stop);
  } catch (...) {
    terminateIfCurrent(epoch);
    throw;
  }

  bool current = false;
  {
    // A stop or a newer start may have run during the delay.
    std::lock_guard lock(mutex_);
    current = gatewayEpoch_ == epoch;
  }
  // Being replaced and exiting early give the same error. The local pointer keeps the process
  // object alive for exitCode() after the fields are cleared, and the reason stays empty when
  // there is no code.
  if (!current || !process->isRunning()) {
    terminateIfCurrent(epoch);
    std::optional<std::string> reason;
    if (const auto code = process->exitCode()) reason = "Exit code " + std::to_string(*code) + ".";
    throw agentError(RuntimeAgentErrorCode::runtimeLaunchUnavailable,
                     "The agent-owned CorvelLink gateway exited during startup.", reason);
  }
  // The first exchange over the new channel: a child that runs but doesn't answer is not handed
  // out as a session.
  try {
    (void)control->status(std::nullopt);
  } catch (...) {
    terminateIfCurrent(epoch);
    throw;
  }
  // launchedNewProcess lets startGateway end this child if a later step fails, while leaving a
  // reused one running.
  return {.control = control, .launchedNewProcess = true, .epoch = epoch};
}

void AgentOwnedGatewaySupervisor::stop() {
  std::lock_guard change(changeMutex_);
  {
    std::lock_guard lock(mutex_);
    // A start that is still loading its keys then fails its token comparison instead of launching
    // after the stop.
    latestStartEpoch_.reset();
  }
  terminateGateway();
}

// Empty when no gateway is recorded. A caller can keep the value and pass it to stop(epoch) to end
// that launch and no later one.
std::optional<GatewayEpoch> AgentOwnedGatewaySupervisor::currentEpoch() {
  std::lock_guard lock(mutex_);
  return gatewayEpoch_;
}

void AgentOwnedGatewaySupervisor::stop(const std::optional<GatewayEpoch>& epoch) {
  // Without this return, an empty epoch would equal the empty gatewayEpoch_ of an idle supervisor
  // and cancel a start that is still loading its keys.
  if (!epoch) return;
  std::lock_guard change(changeMutex_);
  {
    std::lock_guard lock(mutex_);
    // A stale epoch leaves both the newer gateway and any pending start untouched.
    if (gatewayEpoch_ != epoch) return;
    latestStartEpoch_.reset();
  }
  terminateGateway();
}

// Returns a copy, so the caller can read it without the lock.
std::set<std::string> AgentOwnedGatewaySupervisor::managedAppIds() const {
  std::lock_guard lock(mutex_);
  return managedAppIds_;
}

// --- Status and the edge wait
// ----------------------------------------------------------------------

void AgentOwnedGatewaySupervisor::validate(const corvel::RuntimeStartGatewayRequest& request) {
  corvel::requireSafeGatewayStartRequest(request);
}

corvel::RuntimeGatewayStatus AgentOwnedGatewaySupervisor::gatewayStatus(
    bool running, bool remoteConnected,
    const std::vector<CorvelLinkGatewayBindingStatus>& statuses) {
  // Collapses several statuses of one app to a single entry and fixes the order of the answer.
  std::set<std::string> applications;
  for (const auto& status : statuses) applications.insert(status.appId);
  corvel::RuntimeGatewayStatus answer{.running = running,
                                      .remoteConnected = remoteConnected,
                                      .bindingCount = 0,
                                      .activeBindingIdentities = {}};
  for (const auto& appId : applications) {  // ascending
    const auto latest = latestStatus(appId, statuses);
    // Only the status chosen as the latest counts, so an app whose older release is active but
    // whose latest is not is left out. With apps a and b, of which only a's latest is active,
    // bindingCount is 1.
    if (!latest || latest->lifecycle != CorvelLinkGatewayBindingLifecycle::active) continue;
    answer.activeBindingIdentities.push_back(
        {.appId = latest->appId, .releaseId = latest->releaseId, .generation = latest->generation});
  }
  answer.bindingCount = static_cast<std::int64_t>(answer.activeBindingIdentities.size());
  return answer;
}

// Copies the pointers under mutex_ and queries the child after releasing it, so a slow answer
// doesn't block other users of the fields. Control errors reach the caller here, unlike in
// remoteConnectionIsReady.
corvel::RuntimeGatewayStatus AgentOwnedGatewaySupervisor::status() {
  std::shared_ptr<RuntimeManagedProcess> process;
  std::shared_ptr<CorvelLinkGatewayControlling> control;
  {
    std::lock_guard lock(mutex_);
    process = gatewayProcess_;
    control = gatewayControl_;
  }
  if (!isRunning(process, control)) return gatewayStatus(false, false, {});
  const bool connected = control->connectionStatus();
  return gatewayStatus(true, connected, control->status(std::nullopt));
}

// A yes-or-no probe: a failed query counts as not ready.
bool AgentOwnedGatewaySupervisor::remoteConnectionIsReady() {
  std::shared_ptr<RuntimeManagedProcess> process;
  std::shared_ptr<CorvelLinkGatewayControlling> control;
  {
    std::lock_guard lock(mutex_);
    process = gatewayProcess_;
    control = gatewayControl_;
  }
  if (!isRunning(process, control)) return false;
  try {
    return control->connectionStatus();
  } catch (const std::exception&) {
    return false;
  }
}

// Polls until the edge is connected. Each round checks the deadline, then cancellation, then
// whether the session's gateway is still the current one, and only then asks. The deadline is not
// checked during a query, so an answer of connected that arrives late is still accepted.
void AgentOwnedGatewaySupervisor::waitForRemoteConnection(const GatewaySession& session,
                                                          std::stop_token stop) {
  const auto deadline = bootTime() + std::chrono::nanoseconds(options_.edgeWaitTimeout);
  for (;;) {
    if (bootTime() >= deadline) {
      throw agentError(RuntimeAgentErrorCode::reconciliationFailed,
                       "The edge has not acknowledged this Mac\u2019s secure connection yet.");
    }
    if (stop.stop_requested()) throw CancellationError();
    std::shared_ptr<RuntimeManagedProcess> process;
    bool current = false;
    {
      std::lock_guard lock(mutex_);
      current = gatewayEpoch_ == session.epoch;
      process = gatewayProcess_;
    }
    // The epoch is checked as well as the process, because after a replacement gatewayProcess_ is
    // a different, perhaps healthy, child.
    if (!current || !process || !process->isRunning()) throw connectionReplaced();
    bool connected = false;
    try {
      connected = session.control->connectionStatus();  // the session's channel, not a newer one
    } catch (const CorvelLinkGatewayControlError&) {
      // A replacement that closed the channel under the query is still a replacement.
      std::lock_guard lock(mutex_);
      // With the epoch unchanged, the channel failed by itself and the original error is passed
      // on.
      if (gatewayEpoch_ != session.epoch) throw connectionReplaced();
      throw;
    }
    if (connected) return;
    sleepFor(options_.edgePollInterval, stop);
  }
}

// --- The start request
// ------------------------------------------------------------------------------

GatewayMode AgentOwnedGatewaySupervisor::mode(
    const std::vector<corvel::RuntimeGatewayBinding>& bindings) {
  // A binding is full when all four optional fields are present. Of three bindings, three full
  // gives secureCapsuleOnly, one gives mixed and none gives legacyCompatible. An empty list also
  // gives secureCapsuleOnly, since 0 equals 0.
  const auto full = std::count_if(bindings.begin(), bindings.end(), [](const auto& binding) {
    return binding.releaseId && binding.capsuleId && binding.activationGeneration &&
           binding.capabilities;
  });
  if (full == static_cast<std::ptrdiff_t>(bindings.size())) return GatewayMode::secureCapsuleOnly;
  if (full > 0) return GatewayMode::mixed;
  return GatewayMode::legacyCompatible;
}

std::string AgentOwnedGatewaySupervisor::digest(std::string_view text) {
  return corvel::hexLower(corvel::sha256(text));
}

// The input must already be sorted, because order changes the digest. Loopback URLs are left out,
// so a new local port alone gives the same digest.
std::string AgentOwnedGatewaySupervisor::advertisedBindingsSHA256(
    const std::vector<DesiredBinding>& desired) {
  std::string joined;
  for (std::size_t index = 0; index < desired.size(); ++index) {
    // The separators keep neighbouring fields from running together: "a" with release r1 and
    // generation 2, followed by a plain "b", is joined as a, 00, r1, 00, 2, 01, b.
    if (index > 0) joined.push_back('\x01');
    const auto& binding = desired[index];
    joined += binding.appId;
    if (binding.activationGeneration) {
      joined.push_back('\0');
      joined += binding.routingReleaseId;
      joined.push_back('\0');
      joined += std::to_string(*binding.activationGeneration);
    }
  }
  return digest(joined);
}

// Decides which verification keys the child is given. In legacy mode they are the request's own;
// in the other modes they come from the loaded keyset, and the request's lists can only confirm
// them.
AgentOwnedGatewaySupervisor::ResolvedGatewayKeys AgentOwnedGatewaySupervisor::resolveGatewayKeys(
    const corvel::RuntimeStartGatewayRequest& request, GatewayMode mode,
    const RuntimeAgentSessionCredentials& credentials) {
  auto edgeKeys = request.edgeRequestPublicKeys;
  auto routeKeys = request.routeBindingPublicKeys;
  sortKeys(edgeKeys);
  sortKeys(routeKeys);
  // No keyset is loaded in this mode, so the version and digest stay empty.
  if (mode == GatewayMode::legacyCompatible) {
    return {.edgeRequestPublicKeys = std::move(edgeKeys),
            .routeBindingPublicKeys = std::move(routeKeys),
            .verifiedKeysetVersion = std::nullopt,
            .verifiedKeysetPayloadSHA256 = std::nullopt};
  }
  // The device session, not the route session, fetches the keyset.
  RuntimeVerifiedGatewayKeyset keyset = signingKeysetLoader_->load(credentials);
  sortKeys(keyset.edgeRequestPublicKeys);
  sortKeys(keyset.routeBindingPublicKeys);
  // Both sides are sorted by now, so == compares contents whatever the original order. An empty
  // request list passes; a non-empty one must match the loaded list exactly, not merely be part of
  // it.
  const bool acceptable = keyset.keysetVersion != 0 && isLowercaseHexDigest(keyset.payloadSHA256) &&
                          isLoadedKeyList(keyset.edgeRequestPublicKeys) &&
                          isLoadedKeyList(keyset.routeBindingPublicKeys) &&
                          (edgeKeys.empty() || edgeKeys == keyset.edgeRequestPublicKeys) &&
                          (routeKeys.empty() || routeKeys == keyset.routeBindingPublicKeys);
  if (!acceptable)
    throw RuntimeSigningKeysetError(RuntimeSigningKeysetError::Kind::invalidKeyRecord);
  return {.edgeRequestPublicKeys = std::move(keyset.edgeRequestPublicKeys),
          .routeBindingPublicKeys = std::move(keyset.routeBindingPublicKeys),
          .verifiedKeysetVersion = keyset.keysetVersion,
          .verifiedKeysetPayloadSHA256 = std::move(keyset.payloadSHA256)};
}

corvel::RuntimeGatewayStatus AgentOwnedGatewaySupervisor::startGateway(
    const corvel::RuntimeStartGatewayRequest& request) {
  // A default token can never request a stop, so this overload can't be cancelled through one.
  return startGateway(request, std::stop_token{});
}

// Runs in a fixed order: validation, credentials, secret, keys, launch or reuse, edge wait,
// reconciliation. The credential checks come before anything is launched, so a request they refuse
// leaves a running gateway as it was.
corvel::RuntimeGatewayStatus AgentOwnedGatewaySupervisor::startGateway(
    const corvel::RuntimeStartGatewayRequest& request, std::stop_token stop) {
  validate(request);
  const std::optional<RuntimeAgentSessionCredentials> credentials =
      credentialsProvider_->loadCredentials();
  if (!credentials) {
    throw agentError(RuntimeAgentErrorCode::deviceSessionMissing,
                     "The runtime agent has no enrolled device session for CorvelLink.");
  }

  const GatewayMode gatewayMode = mode(request.bindings);
  std::string routeDeviceId = credentials->deviceId;
  corvel::SecretString routeToken = credentials->sessionToken;
  // The separate route credentials are used only in legacy mode and only as a pair; if either is
  // missing, the device session serves for both ID and token.
  if (gatewayMode == GatewayMode::legacyCompatible && credentials->corvelLinkDeviceId &&
      credentials->corvelLinkSessionToken) {
    routeDeviceId = *credentials->corvelLinkDeviceId;
    routeToken = *credentials->corvelLinkSessionToken;
  }
  // The ID must be that of the credentials chosen above, and the token needs at least 16 code
  // points, not bytes.
  if (request.deviceId != routeDeviceId ||
      characterCount(routeToken.reveal()) < kMinimumRouteTokenCharacters) {
    throw agentError(RuntimeAgentErrorCode::deviceSessionMissing,
                     "The enrolled device session does not match this CorvelLink route.",
                     std::nullopt, "Refresh Prepare Mac to renew the device session.");
  }

  paths_.prepare();
  const CorvelLinkGatewayExecutable executable = options_.executableLoader();

  std::optional<corvel::SecretString> signingSecret;
  if (gatewayMode != GatewayMode::secureCapsuleOnly) {
    const std::string_view secret =
        credentials->legacyCorvelLinkSigningSecret
            ? trimmedSpace(credentials->legacyCorvelLinkSigningSecret->reveal())
            : std::string_view{};
    // A missing secret and one made only of space both arrive here as empty.
    if (secret.empty() || secret.size() > kMaximumSigningSecretBytes) {
      throw agentError(RuntimeAgentErrorCode::deviceSessionMissing,
                       "The agent-owned CorvelLink credential is unavailable.", std::nullopt,
                       "Refresh Prepare Mac before publishing this route.");
    }
    signingSecret.emplace(secret);
  }

  // Marks this as the newest start. Keys load without a lock, so another start may write its own
  // token meanwhile; the comparison after the load lets only the latest go on.
  const GatewayEpoch startToken = corvel::randomUUID(corvel::LetterCase::upper);
  {
    std::lock_guard lock(mutex_);
    latestStartEpoch_ = startToken;
  }
  ResolvedGatewayKeys keys;
  try {
    keys = resolveGatewayKeys(request, gatewayMode, *credentials);
  } catch (const std::exception& error) {
    // Agent errors keep their own code; any other failure to load or check the keys is reported as
    // an invalid signature.
    if (isAgentError(error)) throw;
    throw agentError(
        RuntimeAgentErrorCode::runtimeSignatureInvalid,
        "Tavrin rejected the CorvelLink verification keyset.", std::nullopt,
        "Refresh Prepare Mac. If this continues, install a newly signed Tavrin build.");
  }
  {
    std::lock_guard lock(mutex_);
    if (latestStartEpoch_ != startToken) {
      throw agentError(RuntimeAgentErrorCode::reconciliationFailed,
                       "A newer CorvelLink request superseded this recovery.");
    }
  }

  std::vector<DesiredBinding> desired;
  for (const auto& binding : request.bindings) desired.push_back(desiredBinding(binding));
  // Fixes the order for both the digest and the command line, so a request listing b, a matches a
  // running launch made for a, b.
  std::sort(desired.begin(), desired.end(),
            [](const auto& a, const auto& b) { return a.appId < b.appId; });

  // What ensureGateway compares with the running launch. The token and signing secret are kept
  // only as digests, which is enough to notice a renewed credential without storing it in the
  // identity.
  const LaunchIdentity identity{
      .executableURL = executable.executableURL,
      .resourceDirectory = executable.resourceDirectory,
      .edgeWebSocketURL = request.edgeWebSocketURL,
      .deviceId = request.deviceId,
      .sessionCredentialDigest = digest(routeToken.reveal()),
      .signingCredentialDigest =
          signingSecret ? std::optional(digest(signingSecret->reveal())) : std::nullopt,
      .mode = gatewayMode,
      .edgeRequestPublicKeys = keys.edgeRequestPublicKeys,
      .routeBindingPublicKeys = keys.routeBindingPublicKeys,
      .verifiedKeysetVersion = keys.verifiedKeysetVersion,
      .verifiedKeysetPayloadSHA256 = keys.verifiedKeysetPayloadSHA256,
      .advertisedBindingsSHA256 = advertisedBindingsSHA256(desired)};

  GatewaySession session;
  try {
    session = ensureGateway(identity, executable, routeToken, signingSecret, desired, stop);
  } catch (const std::exception& error) {
    if (isAgentError(error)) throw;
    throw agentError(RuntimeAgentErrorCode::reconciliationFailed,
                     "Tavrin could not start the agent-owned CorvelLink gateway.",
                     safeFailureReason(error));
  }

  try {
    waitForRemoteConnection(session, stop);
    std::vector<CorvelLinkGatewayBindingStatus> statuses;
    {
      // Not held during the edge wait, so a stop or another start may have run since; hence the
      // epoch check below. It is then kept through reconcileLocked, so the gateway can't be
      // replaced midway.
      std::lock_guard change(changeMutex_);
      {
        // Reconcile only the gateway this request waited for; managedAppIds belongs to it.
        std::lock_guard lock(mutex_);
        if (gatewayEpoch_ != session.epoch) throw connectionReplaced();
      }
      statuses = reconcileLocked(desired, *session.control);
    }
    // Asked again after reconciliation, since the connection may have dropped since the wait
    // ended.
    const bool connected = session.control->connectionStatus();
    return gatewayStatus(true, connected, statuses);
  } catch (const std::exception& error) {
    // A reused gateway stays up, as it was running before this request. Unwinding has already
    // released changeMutex_, which terminateIfCurrent takes itself.
    if (session.launchedNewProcess) terminateIfCurrent(session.epoch);
    // Tested before the general wrapping below, so an unknown mutation outcome reaches the caller
    // as its own type and not as an ordinary reconciliation failure.
    if (const auto* blocker = dynamic_cast<const AgentOwnedGatewayReconciliationBlocker*>(&error);
        blocker != nullptr &&
        blocker->errorCase() ==
            AgentOwnedGatewayReconciliationBlocker::Case::bindingMutationOutcomeUnknown) {
      throw AgentOwnedGatewayBindingMutationOutcomeUnknown();  // never retried blindly
    }
    if (isAgentError(error)) throw;
    throw agentError(RuntimeAgentErrorCode::reconciliationFailed,
                     "Tavrin could not reconcile the agent-owned CorvelLink gateway.",
                     safeFailureReason(error));
  }
}

}  // namespace tavrin
