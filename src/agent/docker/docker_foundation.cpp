/*
 * Decides whether the Docker client and engine on this machine are fit for use, and holds the
 * state that runtime operations share. Free functions parse versions, vet the client file and pick
 * a port; the controller runs Docker commands through docker_ and compares the answers with its
 * settings. A passed check is recorded in engineFoundation_. The controller's shared state is
 * guarded by actor_, which public methods lock again when they call each other. Leases mark an
 * application as busy until they are destroyed.
 */
#include "agent/docker/docker_foundation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/unicode.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_kinds.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

// Applies to each Docker command, not to a whole check: a foundation check issues three commands,
// each with its own 15 seconds.
constexpr auto kFoundationTimeout = 15s;
constexpr std::string_view kDefaultContext = "default";

// Accepts a whole non-negative number or nothing. from_chars stops quietly at the first foreign
// character, so "4x" is caught by comparing the end pointer; overflow is caught by the error code,
// and a minus sign by the test on the value.
std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Empty pieces are kept so that callers can reject malformed versions: "1..2" gives "1", "" and
// "2", and an empty text gives one empty piece. The pieces are views into `text`, which must
// outlive them.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

corvel::DomainError clientUnavailable() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::embeddedToolMissing,
                                     "The signed Docker Desktop application is not available.",
                                     std::nullopt,
                                     "Install Docker Desktop for Apple silicon in /Applications, "
                                     "open it, then retry Prepare Mac.");
}

// Shares its error code with untrustedFoundation; only the message tells a stopped engine from an
// unsuitable one.
corvel::DomainError engineNotRunning() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::runtimeLaunchUnavailable,
                                     "Docker Desktop is installed but its engine is not running.");
}

// The fields of one "docker version" answer joined by '|'; missing fields are empty.
std::vector<std::string> splitFields(std::string_view text, std::size_t count) {
  // Splits at no more than count - 1 bars, so a further bar stays in the last field. With a count
  // of 3, "a|b" gives "a", "b" and "" once resize has padded it, which lets callers index all the
  // fields. `count` must be at least 1.
  std::vector<std::string> fields;
  while (fields.size() + 1 < count) {
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) break;
    fields.push_back(corvel::trimWhiteSpace(text.substr(0, bar)));
    text.remove_prefix(bar + 1);
  }
  fields.push_back(corvel::trimWhiteSpace(text));
  fields.resize(count);
  return fields;
}

corvel::DomainError untrustedFoundation() {
  return RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::runtimeLaunchUnavailable,
      "Docker Desktop does not match Tavrin's trusted runtime foundation.", std::nullopt,
      "Use Docker Desktop 4.44.3 or newer for Apple silicon with the desktop-linux context, then "
      "retry Prepare Mac.");
}

// Owned by the trusted owner and writable by nobody else.
bool ownedAndGuarded(const struct stat& status, std::uint32_t trustedOwner) {
  // Mode 0755 passes; 0775 fails on the group's write bit, whatever the group is.
  return status.st_uid == trustedOwner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Agent errors keep their own code and message. Any other exception becomes processFailed with its
// what() text attached, so failedStatus can rely on having an agent error code.
corvel::DomainError normalizedDeploymentError(const std::exception& error) {
  if (const auto* domainError = dynamic_cast<const corvel::DomainError*>(&error);
      domainError != nullptr && RuntimeAgentErrors::isRuntimeAgentError(*domainError)) {
    return *domainError;
  }
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processFailed,
                                     "Docker Desktop could not complete the Tavrin deployment.",
                                     std::string(error.what()));
}

}  // namespace

bool isSupportedDockerEngineVersion(std::string_view version) {
  // Cuts a suffix before parsing: "27.3.1-rc1" is read as "27.3.1". A leading letter, as in
  // "v27.3", leaves an empty text, which the piece count then rejects.
  const std::size_t end = version.find_first_not_of("0123456789.");
  const auto pieces = splitKeepingEmpty(version.substr(0, end), '.');
  if (pieces.size() < 2 || pieces.size() > 3) return false;
  std::vector<std::int64_t> numbers;
  // The third number has to parse although it is not compared, so "27.3." is refused for its empty
  // last piece.
  for (const auto piece : pieces) {
    const auto number = decimal(piece);
    if (!number) return false;
    numbers.push_back(*number);
  }
  // Pairs compare the major number first, then the minor one, as integers: 21.0 is above 20.10,
  // and 20.9 is below it.
  return std::pair(numbers[0], numbers[1]) >= kMinimumDockerEngineVersion;
}

// Stricter than the engine version: exactly two numbers and no suffix. "1.47" gives (1, 47), while
// "1.47.0" and "1" give nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> dockerAPIVersion(std::string_view text) {
  const auto pieces = splitKeepingEmpty(text, '.');
  if (pieces.size() != 2) return std::nullopt;
  const auto major = decimal(pieces[0]);
  const auto minor = decimal(pieces[1]);
  if (!major || !minor) return std::nullopt;
  return std::pair(*major, *minor);
}

// Options for a bridge network whose containers cannot reach each other over it and whose
// published ports bind to loopback unless told otherwise. The map is built once, on first use, so
// the returned reference stays valid.
const std::map<std::string, std::string>& publicationNetworkOptions() {
  static const std::map<std::string, std::string> options = {
      {"com.docker.network.bridge.enable_icc", "false"},
      {"com.docker.network.bridge.enable_ip_masquerade", "false"},
      {"com.docker.network.bridge.gateway_mode_ipv4", "nat"},
      {"com.docker.network.bridge.host_binding_ipv4", "127.0.0.1"},
  };
  return options;
}

std::filesystem::path DockerExecutableResolver::resolve() const {
  // The client stands in for a signed bundle: trusted when only its owner (root) could have
  // put it there, which holds when the file and every directory above it are root's alone.
  std::error_code error;
  // Follows symbolic links first, so the checks below look at the real file and its real
  // directories, not at those of a link. A missing path ends here too.
  const std::filesystem::path real = std::filesystem::canonical(clientPath_, error);
  if (error) throw clientUnavailable();
  struct stat status {};
  if (::stat(real.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      !ownedAndGuarded(status, trustedOwner_) || ::access(real.c_str(), X_OK) != 0) {
    throw clientUnavailable();
  }
  // Walks up to and including the root: /usr/bin/docker leads to checks of /usr/bin, /usr and /.
  // Write access to any of these would be enough to swap what lies beneath it. The sticky bit
  // makes no exception, so a directory with mode 1777 is refused.
  for (std::filesystem::path directory = real.parent_path();; directory = directory.parent_path()) {
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !ownedAndGuarded(status, trustedOwner_)) {
      throw clientUnavailable();
    }
    // The parent of the root is the root itself, so without this break the loop would not end.
    if (directory == directory.root_path()) break;
  }
  // Returns the resolved path, so that a caller runs the file that was checked even if the link is
  // later pointed elsewhere.
  return real;
}

std::int64_t allocateLoopbackPort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processLaunchFailed,
                                      "Tavrin could not reserve a local port.");
  }
  // The port stays zero, which asks the kernel to choose a free one; getsockname then reads back
  // the choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(socket);
  // Tested only after the socket is closed, so the descriptor is released on the failing path as
  // well. Closing also gives up the port: the number is free at this moment but not held for the
  // caller.
  if (!bound) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processLaunchFailed,
                                      "Tavrin could not reserve a local port.");
  }
  return ntohs(address.sin_port);
}

// Ends the application's busy mark when the lease goes out of scope, also during an exception. A
// lease without a controller releases nothing. The controller must outlive its leases, because
// this calls back into it.
ApplicationOperationLease::~ApplicationOperationLease() {
  if (controller_ != nullptr) controller_->releaseApplicationOperation(applicationId_);
}

// docker_ reads paths_.root, the member, because the `paths` argument has already been moved from.
// paths_ must therefore stay declared before docker_ in the class, as members are initialised in
// declaration order.
DockerRuntimeController::DockerRuntimeController(
    DockerRuntimePaths paths, DockerEngineSettings settings, const SubprocessRunning& runner,
    RuntimeDockerNetworkSubnetAllocating& networkSubnetAllocator, DockerRuntimeHooks hooks)
    : paths_(std::move(paths)),
      docker_(std::move(settings), runner, paths_.root),
      networkSubnetAllocator_(networkSubnetAllocator),
      hooks_(std::move(hooks)),
      hostingState_(RuntimeServerModeState::initial(std::chrono::system_clock::now())) {
  paths_.prepare();
}

// Takes no lock itself; engineVersion and validatedDockerDesktopFoundation call it with actor_
// held.
std::string DockerRuntimeController::dockerText(std::vector<std::string> arguments) {
  return dockerOutputText(
      docker_.runDockerChecked(std::move(arguments), kFoundationTimeout).standardOutput);
}

std::string DockerRuntimeController::engineVersion() {
  std::lock_guard lock(actor_);
  std::string version = dockerText({"version", "--format", "{{.Server.Version}}"});
  // An empty answer from a command that succeeded is taken to mean that the client is there but no
  // engine replied.
  if (version.empty()) throw engineNotRunning();
  return version;
}

// Collects the engine's and the context's answers, compares them with the settings and returns the
// engine version. An unsuitable setup throws one common error that does not say which condition
// failed.
std::string DockerRuntimeController::validatedDockerDesktopFoundation() {
  std::lock_guard lock(actor_);
  const DockerEngineSettings& settings = docker_.settings();
  // Without a configured context, the current one has to be "default".
  const std::string expectedContext = settings.dockerContext.value_or(std::string(kDefaultContext));

  // Every call runs before any comparison. The 20.10 client has no "context show"; inspecting
  // without a name reports the current context. One "version" call answers the engine's
  // version, platform and API version.
  const std::vector<std::string> server = splitFields(
      dockerText({"version", "--format",
                  "{{.Server.Version}}|{{.Server.Os}}/{{.Server.Arch}}|{{.Server.APIVersion}}"}),
      3);
  const std::string& version = server[0];
  // Checked before the context commands, so a stopped engine gets its own message instead of the
  // general mismatch.
  if (version.empty()) throw engineNotRunning();
  const std::string& platform = server[1];
  const std::string& apiVersion = server[2];
  const std::string context = dockerText({"context", "inspect", "--format", "{{.Name}}"});
  const std::string endpoint = dockerText({"context", "inspect", expectedContext, "--format",
                                           R"({{(index .Endpoints "docker").Host}})"});

  // A configured context names its own endpoint; otherwise the default context must reach
  // exactly the endpoint the agent was given.
  const bool endpointMatches =
      settings.dockerContext ? !endpoint.empty() : endpoint == settings.dockerHost.value_or("");
  // The target platform is the engine's own; only its operating system is required.
  const bool platformMatches = platform.starts_with("linux/") && platform.size() > 6;
  // A field missing from the server's answer arrives here as an empty string and fails its
  // condition. The platform needs text after the six characters of "linux/": "linux/arm64" passes,
  // "linux/" alone does not.
  if (context != expectedContext || !endpointMatches || !platformMatches ||
      !isSupportedDockerEngineVersion(version) || !dockerAPIVersion(apiVersion)) {
    throw untrustedFoundation();
  }
  // Reached only when every condition holds. A failed check throws earlier and leaves the
  // previously recorded foundation in place.
  engineFoundation_ = DockerEngineFoundation{
      .engineVersion = version, .apiVersion = apiVersion, .targetPlatform = platform};
  return version;
}

// Returns a copy, so the caller can keep it after the lock is released. This asks Docker nothing;
// the value is the one recorded by the last successful validation.
std::optional<DockerEngineFoundation> DockerRuntimeController::engineFoundation() {
  std::lock_guard lock(actor_);
  return engineFoundation_;
}

corvel::RuntimeFoundationValidation DockerRuntimeController::validateFoundation() {
  // validatedDockerDesktopFoundation locks actor_ again on this thread, so the mutex has to be
  // recursive.
  std::lock_guard lock(actor_);
  try {
    return corvel::RuntimeFoundationValidation::passed(paths_.root.string(),
                                                       validatedDockerDesktopFoundation());
  } catch (const std::exception& error) {
    // A failed check is a result here, not an exception: its text becomes the reason for the
    // block.
    return corvel::RuntimeFoundationValidation::blocked(paths_.root.string(), error.what());
  }
}

corvel::RuntimeDeploymentCapabilities DockerRuntimeController::deploymentCapabilities() {
  std::lock_guard lock(actor_);
  corvel::RuntimeDeploymentCapabilities capabilities;
  capabilities.runtimeBackend = std::string(corvel::DockerDesktopRuntime::backend);
  capabilities.runtimeContractVersion = runtimeContractVersion_;
  capabilities.isolationKind = std::string(corvel::DockerDesktopRuntime::isolationKind);
  capabilities.acceptsDirectoryFileDescriptor = true;
  capabilities.typedBrokerProtocolVersion = 2;
  capabilities.supportedPlanSchemas = {std::string(corvel::kRuntimePlanV1SchemaIdentifier)};
  // The build, data and egress lists are copied from the shared name tables, so an entry added to
  // a table is advertised here without further change.
  for (const auto& [kind, name] : corvel::kRuntimeBuildKindV1Names) {
    capabilities.supportedBuildKinds.push_back(kind);
  }
  for (const auto& [kind, name] : corvel::kRuntimeDataKindV1Names) {
    capabilities.supportedDataKinds.push_back(kind);
  }
  for (const auto& [mode, name] : corvel::kRuntimeEgressModeV1Names) {
    capabilities.supportedEgressModes.push_back(mode);
  }
  // Only availability depends on Docker. The fields above are filled in either way, so a caller
  // still learns what is supported while a blocker explains why it cannot be used now.
  try {
    (void)validatedDockerDesktopFoundation();
    capabilities.available = true;
  } catch (const std::exception& error) {
    capabilities.available = false;
    capabilities.blockers.push_back(
        {.code = std::string(corvel::RuntimeDeploymentBlockerCodes::dockerDesktopUnavailable),
         .message = error.what()});
  }
  return capabilities;
}

corvel::EmbeddedRuntimeStatus DockerRuntimeController::readyStatus(std::string version) {
  return corvel::EmbeddedRuntimeStatus::ready(std::move(version), std::chrono::system_clock::now());
}

// Normalises first, because a failed status needs an agent error code and an arbitrary exception
// has none.
corvel::EmbeddedRuntimeStatus DockerRuntimeController::failedStatus(const std::exception& error) {
  const corvel::DomainError normalized = normalizedDeploymentError(error);
  return corvel::EmbeddedRuntimeStatus::failed(corvel::runtimeAgentErrorCode(normalized.code()),
                                               normalized.message(),
                                               std::chrono::system_clock::now());
}

ApplicationOperationLease DockerRuntimeController::acquireApplicationOperation(
    std::string applicationId) {
  std::lock_guard lock(actor_);
  // insert reports false when the id is already present, so test and claim are one step under the
  // lock. A refused caller changes nothing, and the holder's mark remains.
  if (!applicationsWithActiveOperation_.insert(applicationId).second) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::invalidState,
        "Another runtime operation is already active for this application.", std::nullopt,
        "Wait for the current operation to finish, then retry.");
  }
  // actor_ is released on return while the id stays in the set. Operations on different
  // applications can therefore overlap; a second one on the same application is refused, not
  // queued.
  return ApplicationOperationLease(*this, std::move(applicationId));
}

void DockerRuntimeController::releaseApplicationOperation(const std::string& applicationId) {
  std::lock_guard lock(actor_);
  applicationsWithActiveOperation_.erase(applicationId);
}

// A snapshot: the answer may be outdated once the lock is released. To claim an application, call
// acquireApplicationOperation and handle its error.
bool DockerRuntimeController::hasActiveOperation(const std::string& applicationId) {
  std::lock_guard lock(actor_);
  return applicationsWithActiveOperation_.contains(applicationId);
}

void DockerRuntimeController::rememberDiagnosticSecrets(
    const std::string& runtimeInstanceId, std::vector<std::vector<std::uint8_t>> secrets) {
  std::lock_guard lock(actor_);
  // Replaces the instance's earlier list as a whole; nothing is merged, so callers must pass the
  // complete set.
  diagnosticSecretsByRuntimeInstance_[runtimeInstanceId] = std::move(secrets);
}

std::vector<std::vector<std::uint8_t>> DockerRuntimeController::diagnosticSecrets(
    const std::string& runtimeInstanceId) {
  std::lock_guard lock(actor_);
  // Looks up with find because operator[] would add an empty entry for an unknown id. An unknown
  // instance yields an empty list, and a known one a copy.
  const auto found = diagnosticSecretsByRuntimeInstance_.find(runtimeInstanceId);
  return found == diagnosticSecretsByRuntimeInstance_.end()
             ? std::vector<std::vector<std::uint8_t>>{}
             : found->second;
}

void DockerRuntimeController::forgetDiagnosticSecrets(const std::string& runtimeInstanceId) {
  std::lock_guard lock(actor_);
  // Forgetting an unknown instance does nothing, so cleanup may run twice.
  diagnosticSecretsByRuntimeInstance_.erase(runtimeInstanceId);
}

RuntimeServerModeState DockerRuntimeController::hostingState() {
  std::lock_guard lock(actor_);
  return hostingState_;
}

// Overwrites the whole state. A caller that edits a copy from hostingState() and writes it back
// takes the lock twice, and another thread's change in between would be lost.
void DockerRuntimeController::setHostingState(RuntimeServerModeState state) {
  std::lock_guard lock(actor_);
  hostingState_ = std::move(state);
}

std::int64_t DockerRuntimeController::allocatePort() const {
  // A configured hook replaces the kernel's choice entirely, and its number is passed on
  // unchecked. No lock is taken here.
  return hooks_.loopbackPortAllocator ? hooks_.loopbackPortAllocator() : allocateLoopbackPort();
}

}  // namespace tavrin
