// Every Docker command of the agent: one run of the trusted Docker client through the subprocess
// runner, with a fixed environment, the runtime root as working directory, and a time-out and
// output cap per operation. A non-zero exit becomes the agent's processFailed error.
//
// The environment of every Docker command is exactly these seven variables; nothing of the
// agent's own environment is passed on:
//   HOME             the user's home directory (settings, else the password database)
//   PATH             kDockerSearchPath, the standard system directories
//   LANG, LC_ALL     "en_US.UTF-8"
//   DOCKER_BUILDKIT  "1"
//   DOCKER_CONFIG    the agent's private client configuration directory, so that the user's
//                    credential helpers and plugins are never run by the agent
//   DOCKER_CONTEXT   the configured context, or, when none is configured,
//   DOCKER_HOST      the configured endpoint (else the user's own or the system socket)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/subprocess_runner.h"
#include "shared/foundation/error.h"

namespace tavrin {

/// Where the client is and how it reaches the engine. Settings of the agent with Linux defaults.
struct DockerEngineSettings {
  std::filesystem::path clientPath = "/usr/bin/docker";
  /// The engine endpoint given to the client as DOCKER_HOST; absent: the user's own socket
  /// (unix://$XDG_RUNTIME_DIR/docker.sock when it exists, else the system socket).
  std::optional<std::string> dockerHost;
  /// A Docker context to use instead of DOCKER_HOST; absent unless configured.
  std::optional<std::string> dockerContext;
  /// The agent's private client configuration directory (DOCKER_CONFIG); empty: the directory
  /// "docker-config" in the runtime root.
  std::filesystem::path configDirectory;
  /// The user's home directory (HOME); empty: the current user's from the password database.
  std::filesystem::path homeDirectory;
};

/// Missing-object markers of Docker's answers.
namespace DockerMissingMarkers {
inline const std::vector<std::string> kContainerRemoval = {"No such container"};
inline const std::vector<std::string> kContainerInspection = {"No such object",
                                                              "No such container"};
inline const std::vector<std::string> kImage = {"No such image"};
inline const std::vector<std::string> kNetwork = {"not found", "No such network"};
inline const std::vector<std::string> kVolume = {"no such volume", "No such volume"};
}  // namespace DockerMissingMarkers

/// Builds and runs Docker requests. Immutable after construction; shared by the Docker actor's
/// building blocks, which it outlives.
class DockerCommandRunner {
 public:
  static constexpr std::int64_t kDefaultCaptureBytes = 1024 * 1024;
  /// The failure reason of a Docker failure keeps at most the last 64 KiB of Docker's text.
  static constexpr std::size_t kMaximumFailureReasonBytes = 64 * 1024;
  static constexpr std::string_view kDockerSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

  /// `runner` is borrowed and must outlive this object. `runtimeRoot` is the working directory
  /// of every command. Defaults of the settings are resolved here, once.
  DockerCommandRunner(DockerEngineSettings settings, const SubprocessRunning& runner,
                      std::filesystem::path runtimeRoot);

  /// The request of one Docker command; never fails.
  SubprocessRequest dockerRequest(
      std::vector<std::string> arguments, std::chrono::duration<double> timeout,
      std::int64_t maximumCapturedBytes,
      std::vector<InheritedSubprocessDescriptor> inheritedDescriptors = {}) const;

  /// Runs a request built by dockerRequest; runner errors pass on, the status is returned.
  SubprocessResult run(const SubprocessRequest& request) const;

  /// Cap 1 MiB, no descriptors; a non-zero status throws dockerFailure.
  SubprocessResult runDockerChecked(std::vector<std::string> arguments,
                                    std::chrono::duration<double> timeout) const;

  /// 30 s, 1 MiB; succeeds when Docker removed the object or answered with a missing marker.
  void removeDockerObject(std::vector<std::string> arguments,
                          const std::vector<std::string>& missingMarkers) const;

  /// processFailed (1503) "Docker Desktop could not complete the Tavrin operation." with
  /// Docker's own text (or "Exit code N.") as failure reason, its last 64 KiB at most.
  static corvel::DomainError dockerFailure(const SubprocessResult& result);

  /// True when Docker's failure text (standard error, else standard output), lower-cased,
  /// contains one of the lower-cased markers: the object does not exist.
  static bool answerNamesMissingObject(const SubprocessResult& result,
                                       const std::vector<std::string>& missingMarkers);

  /// The fixed environment of every request (see the top of this file).
  std::map<std::string, std::string> environment() const;

  const SubprocessRunning& subprocessRunner() const { return runner_; }
  const DockerEngineSettings& settings() const { return settings_; }
  const std::filesystem::path& runtimeRoot() const { return runtimeRoot_; }

 private:
  DockerEngineSettings settings_;
  const SubprocessRunning& runner_;
  std::filesystem::path runtimeRoot_;
};

/// The text of a Docker answer: UTF-8 decoded (invalid bytes count as empty) and trimmed of
/// white space and newlines.
std::string dockerOutputText(const std::vector<std::uint8_t>& output);

/// The raw bytes of a Docker answer's standard output, unchecked; valid while `result` lives.
std::string_view dockerOutputView(const SubprocessResult& result);

}  // namespace tavrin
