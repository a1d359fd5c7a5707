// Runtime secrets reach an application container only through a Docker volume the agent owns:
// a short-lived populator container receives the secrets document on its standard input and
// writes it, with a wrapper script, into the volume. Secret bytes never appear in a docker
// command line, a docker process's environment, a Docker object's configuration or a log.
// The application container mounts the volume read-only at /run/tavrin-secrets and runs
// "/bin/sh /run/tavrin-secrets/entrypoint.sh <its own command>".
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "shared/foundation/error.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin {

class DockerCommandRunner;

inline constexpr std::string_view kRuntimeSecretsMountPath = "/run/tavrin-secrets";

/// Secret name to value bytes.
using RuntimeSecretValues = std::map<std::string, corvel::SecretBytes>;

/// The secrets document: per name in ascending order "NAME=value\n". Names are 1 to 127 bytes
/// of a letter or "_" then letters, digits and "_", not beginning with "__tavrin_secret_" (the
/// wrapper's own variables); values valid UTF-8 without LF, CR or NUL.
/// Throws invalidRequest (1002) "Runtime secrets require valid names and single-line UTF-8
/// values." after wiping the partial document.
corvel::SecretBytes makeRuntimeSecretsDocument(const RuntimeSecretValues& values);

/// Who owns the two files in the volume and their mode, from the image's configured user.
struct RuntimeSecretsFileOwnership {
  std::string owner;  // decimal uid
  std::string mode;   // "0400" or "0444"

  bool operator==(const RuntimeSecretsFileOwnership&) const = default;
};

/// A numeric user (the part before ":", 0 to 65535) owns the files with mode 0400; no user
/// means root and 0400; a user name cannot be resolved here, so root owns the files and they
/// are world-readable (0444).
RuntimeSecretsFileOwnership runtimeSecretsFileOwnership(std::string_view imageUser);

/// The wrapper the application container starts through. Without arguments it exits 64; it
/// reads the environment file line by line with `read -r` and exports each NAME=value without
/// eval, so "$", backticks and quotes in values stay literal; a line without "=" or with an
/// invalid name exits 65; then it execs its arguments.
std::string_view runtimeSecretsWrapperScript();

/// The document's bytes while they stream to the populator. The lock serialises the runner's
/// writer thread with the zeroization after the run and with the destructor.
class DockerRuntimeSecretInput {
 public:
  explicit DockerRuntimeSecretInput(corvel::SecretBytes data) : data_(std::move(data)) {}
  ~DockerRuntimeSecretInput();
  DockerRuntimeSecretInput(const DockerRuntimeSecretInput&) = delete;
  DockerRuntimeSecretInput& operator=(const DockerRuntimeSecretInput&) = delete;

  /// Writes all of the data to `fd`, resuming after partial writes. A write that returns zero
  /// or less throws runtimePathUnavailable (1102) "Tavrin could not stream private data to
  /// Docker.".
  void write(int fd);

  /// Overwrites every byte with zeros and empties the data.
  void zeroize();

  std::size_t sizeForTest();

 private:
  std::mutex lock_;
  corvel::SecretBytes data_;  // Guarded by lock_.
};

/// Creates the volume with the four ownership labels (owner "runtime-agent", workspace, app
/// and version ids) and proves them. The name and the ids must be safe identifiers
/// (invalidRequest otherwise); Docker failures are the Docker failure error; labels that do
/// not match, or a volume that vanished, are refused.
void createOwnedRuntimeSecretsVolume(const DockerCommandRunner& docker, const std::string& name,
                                     const std::string& workspaceId, const std::string& appId,
                                     const std::string& versionId);

/// Writes the environment file and the wrapper into the volume through a hardened populator
/// container of `populatorImage` (no network, read-only root, only CHOWN, 16 processes, 32m,
/// a tenth of a CPU, no logs). The document travels only on the populator's standard input.
/// An invalid secret fails before anything runs (1002); any failure of the populator is
/// runtimeLaunchUnavailable (1313) "Tavrin could not install runtime secrets in the owned Docker
/// volume.". The document is wiped on every path.
void populateRuntimeSecretsVolume(const DockerCommandRunner& docker, const std::string& name,
                                  const RuntimeSecretValues& values, std::string_view imageUser,
                                  const std::string& populatorImage);

}  // namespace tavrin
