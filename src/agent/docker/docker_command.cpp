/*
 * Turns an argument list into one run of the Docker client and its outcome into a result or an
 * error. The constructor settles the home directory, endpoint and configuration directory;
 * dockerRequest() then combines them with the arguments and limits, and run() passes the request
 * to the borrowed runner. runDockerChecked() and removeDockerObject() both take that path, but the
 * second accepts a failure whose text says the object is missing. Both build their errors with
 * dockerFailure(), which shares its choice of text with the marker search.
 */
#include "agent/docker/docker_command.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

std::filesystem::path currentUserHome() {
  // The password database, not $HOME: the agent's environment is not trusted for the client.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when the system states no limit, and 16384 bytes are used then.
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user is reported as success with a null entry, so both are checked. An empty or
  // relative home is passed over for "/". The path is copied out on return, because pw_dir points
  // into the local buffer.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

std::string defaultDockerHost() {
  // A rootless engine listens in the user's runtime directory; the system engine otherwise.
  if (const char* runtimeDirectory = std::getenv("XDG_RUNTIME_DIR");
      runtimeDirectory != nullptr && runtimeDirectory[0] == '/') {
    const std::filesystem::path socket = std::filesystem::path(runtimeDirectory) / "docker.sock";
    std::error_code error;
    if (std::filesystem::is_socket(socket, error)) return "unix://" + socket.string();
  }
  return "unix:///var/run/docker.sock";
}

// Docker's answer to a failed command: standard error, or standard output when that is empty.
std::string failureText(const SubprocessResult& result) {
  // The choice looks at the raw bytes before trimming. Standard error holding only white space is
  // still chosen and gives an empty text, even when standard output has something to say.
  return dockerOutputText(result.standardError.empty() ? result.standardOutput
                                                       : result.standardError);
}

}  // namespace

DockerCommandRunner::DockerCommandRunner(DockerEngineSettings settings,
                                         const SubprocessRunning& runner,
                                         std::filesystem::path runtimeRoot)
    : settings_(std::move(settings)), runner_(runner), runtimeRoot_(std::move(runtimeRoot)) {
  // Resolved once, so every request of this runner names the same engine.
  if (settings_.homeDirectory.empty()) settings_.homeDirectory = currentUserHome();
  // A configured context leaves the endpoint unset, so after construction at least one of the two
  // is present.
  if (!settings_.dockerContext && !settings_.dockerHost) settings_.dockerHost = defaultDockerHost();
  if (settings_.configDirectory.empty()) settings_.configDirectory = runtimeRoot_ / "docker-config";
}

std::map<std::string, std::string> DockerCommandRunner::environment() const {
  std::map<std::string, std::string> environment{
      {"HOME", settings_.homeDirectory.string()},
      {"PATH", std::string(kDockerSearchPath)},
      {"LANG", "en_US.UTF-8"},
      {"LC_ALL", "en_US.UTF-8"},
      {"DOCKER_BUILDKIT", "1"},
      {"DOCKER_CONFIG", settings_.configDirectory.string()},
  };
  // A configured context names its own endpoint; DOCKER_HOST beside it would override it.
  if (settings_.dockerContext) {
    environment.emplace("DOCKER_CONTEXT", *settings_.dockerContext);
  } else {
    // The constructor has filled in the host whenever there is no context, so the empty fallback
    // is not reached.
    environment.emplace("DOCKER_HOST", settings_.dockerHost.value_or(""));
  }
  return environment;
}

// Only fills in a value and starts nothing. Standard input and the cancellation identifier are
// left at their defaults.
SubprocessRequest DockerCommandRunner::dockerRequest(
    std::vector<std::string> arguments, std::chrono::duration<double> timeout,
    std::int64_t maximumCapturedBytes,
    std::vector<InheritedSubprocessDescriptor> inheritedDescriptors) const {
  SubprocessRequest request;
  request.executable = settings_.clientPath;
  request.arguments = std::move(arguments);
  request.environment = environment();
  request.currentDirectory = runtimeRoot_;
  request.inheritedDescriptors = std::move(inheritedDescriptors);
  request.timeout = timeout;
  request.maximumCapturedBytes = maximumCapturedBytes;
  return request;
}

SubprocessResult DockerCommandRunner::run(const SubprocessRequest& request) const {
  return runner_.run(request);
}

SubprocessResult DockerCommandRunner::runDockerChecked(
    std::vector<std::string> arguments, std::chrono::duration<double> timeout) const {
  SubprocessResult result = run(dockerRequest(std::move(arguments), timeout, kDefaultCaptureBytes));
  // Only an exit status becomes a Docker failure here; errors thrown by the runner, such as a
  // time-out, pass through as they are.
  if (result.status != 0) throw dockerFailure(result);
  return result;
}

void DockerCommandRunner::removeDockerObject(std::vector<std::string> arguments,
                                             const std::vector<std::string>& missingMarkers) const {
  const SubprocessResult result =
      run(dockerRequest(std::move(arguments), std::chrono::seconds(30), kDefaultCaptureBytes));
  if (result.status == 0) return;
  // Treating a missing object as success makes removal repeatable, so a clean-up can run again
  // after a partial one. The markers must fit the kind of object, since a match hides the failure.
  if (answerNamesMissingObject(result, missingMarkers)) return;
  throw dockerFailure(result);
}

bool DockerCommandRunner::answerNamesMissingObject(const SubprocessResult& result,
                                                   const std::vector<std::string>& missingMarkers) {
  // Both sides are lower-cased, so differences in Docker's capitals do not matter. With no
  // markers, or with output that is not valid UTF-8, nothing matches and the caller throws.
  const std::string text = corvel::lowercased(failureText(result));
  for (const std::string& marker : missingMarkers) {
    if (text.find(corvel::lowercased(marker)) != std::string::npos) return true;
  }
  return false;
}

corvel::DomainError DockerCommandRunner::dockerFailure(const SubprocessResult& result) {
  std::string reason = failureText(result);
  if (reason.empty()) reason = "Exit code " + std::to_string(result.status) + ".";
  // A capture may hold a megabyte; the error travels in one agent message with room to spare.
  // Docker states what went wrong last, so the end is kept, cut at a character boundary.
  if (reason.size() > kMaximumFailureReasonBytes) {
    // A text of 65540 bytes starts at offset 4. If that byte has the form 10xxxxxx it lies inside
    // a character, and the start moves on to the next one. The result may thus be up to three
    // bytes under the cap, but not over it.
    std::size_t start = reason.size() - kMaximumFailureReasonBytes;
    while (start < reason.size() && (static_cast<unsigned char>(reason[start]) & 0xC0) == 0x80) {
      ++start;
    }
    reason.erase(0, start);
  }
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processFailed,
                                     "Docker Desktop could not complete the Tavrin operation.",
                                     std::move(reason));
}

std::string dockerOutputText(const std::vector<std::uint8_t>& output) {
  const std::string_view text(reinterpret_cast<const char*>(output.data()), output.size());
  // One invalid byte empties the whole answer, not just the damaged part.
  if (!corvel::isValidUtf8(text)) return {};
  return corvel::trimWhiteSpace(text);
}

std::string_view dockerOutputView(const SubprocessResult& result) {
  // Nothing is copied, so a view taken from a temporary result must not outlive that expression.
  return {reinterpret_cast<const char*>(result.standardOutput.data()),
          result.standardOutput.size()};
}

}  // namespace tavrin
