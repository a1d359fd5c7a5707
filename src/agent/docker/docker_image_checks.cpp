/*
 * Checks Docker images before they are deployed, and checks the datastore that a restore reports
 * back. The checks share no state, and a rejection leaves as a thrown error. Platform, user,
 * volumes and startup command are judged from inspection data alone, while the shell check runs a
 * short-lived container from the image. The release check turns the declared executable into
 * candidate paths, creates a container and reads each candidate's tar header out of it until one
 * shows an execute bit. The restore check compares the reported attachment field by field with
 * either the new or the previously active datastore.
 */
#include "agent/docker/docker_image_checks.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>

#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_ownership.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;
using namespace std::chrono_literals;

// Used only when the image's environment has no PATH entry. Order matters, since candidates are
// tried from left to right.
constexpr std::string_view kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// A tar stream opens with a 512-byte header block that holds the first entry's mode, so nothing
// after it needs to be kept.
constexpr std::size_t kTarHeaderBytes = 512;

// Builds the error without throwing it. It covers two outcomes: no candidate path could be formed,
// or none of the candidates proved executable.
corvel::DomainError releaseCommandMissing(const std::string& executable) {
  return corvel::RuntimeAgentErrors::semanticError(
      "release.command_missing", "release",
      "The declared release executable is missing from the final production image.", executable,
      "edit_project", /*retryable=*/false, std::nullopt);
}

// "." and ".." resolved lexically; "" when the result leaves the root.
std::string standardized(const std::string& absolute) {
  auto normal = std::filesystem::path(absolute).lexically_normal().string();
  // Normalizing keeps a trailing slash, so "/app/bin/" becomes "/app/bin" here. The size test
  // stops "/" itself from shrinking to an empty string, which callers read as failure.
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.starts_with("/") ? normal : std::string();
}

std::string probeContainerName(const std::string& operationId, const std::string& executable) {
  corvel::Sha256 hash;
  const std::uint8_t zero = 0;
  // The zero bytes separate the fields, so "ab" with "c" and "a" with "bc" hash differently. The
  // random UUID gives every call a new name, so a retry of the same operation does not collide
  // with a probe left by an earlier one.
  hash.update(operationId)
      .update(std::span(&zero, 1))
      .update(executable)
      .update(std::span(&zero, 1))
      .update(corvel::randomUUID(corvel::LetterCase::upper));
  auto digest = hash.finish();
  // The digest has 64 hex digits; the first 32 keep 128 bits and use only characters that Docker
  // accepts in a container name.
  return "tavrin-release-inspect-" + corvel::hexLower(digest).substr(0, 32);
}

// Removes the probe container whatever happened; a failed removal changes nothing for the
// check's outcome.
class ProbeContainer {
 public:
  // Only records the name, so the object can be set up before the container exists. The runner is
  // held by reference and must outlive this object.
  ProbeContainer(const DockerCommandRunner& docker, std::string name)
      : docker_(docker), name_(std::move(name)) {}
  // Runs on normal return and while another exception unwinds. An exception escaping a destructor
  // would end the process, hence the catch.
  ~ProbeContainer() {
    try {
      // "--volumes": the client has no "--volume" flag for rm, and an unknown flag would leave
      // every probe behind.
      (void)docker_.run(
          docker_.dockerRequest({"rm", "--force", "--volumes", "--", name_}, 30s, 4096));
    } catch (const corvel::CorvelError&) {
      // Ignored: the check's own outcome stands.
    }
  }
  // A copy would issue a second removal for the same name, possibly while the first owner still
  // needs the container.
  ProbeContainer(const ProbeContainer&) = delete;
  ProbeContainer& operator=(const ProbeContainer&) = delete;

 private:
  const DockerCommandRunner& docker_;
  std::string name_;
};

// For SQLite the provider id is the volume name itself. A missing expected name fails at once, and
// the network and credential volume must be absent because the data is reached through a mount.
bool sqliteSidePasses(const RuntimePlanDatastoreAttachment& attachment,
                      const std::optional<std::string>& volumeName) {
  return volumeName && attachment.providerId == *volumeName &&
         attachment.volumeName == *volumeName && attachment.mountPath == "/data" &&
         attachment.access == RuntimePlanDatastoreAttachmentAccess::readWrite &&
         attachment.supplementalGroupId == 20000u && !attachment.networkName &&
         !attachment.credentialVolumeName;
}

// For Postgres the provider id is the container name, and the database is reached over the
// network, so volume and mount path must be absent. The network and credential volume are compared
// as optionals: if none is expected, the attachment must not carry one either.
bool postgresSidePasses(const RuntimePlanDatastoreAttachment& attachment,
                        const std::optional<std::string>& containerName,
                        const std::optional<std::string>& networkName,
                        const std::optional<std::string>& credentialVolumeName) {
  return containerName && attachment.providerId == *containerName && !attachment.volumeName &&
         !attachment.mountPath &&
         attachment.access == RuntimePlanDatastoreAttachmentAccess::readOnly &&
         attachment.supplementalGroupId == 20001u && attachment.networkName == networkName &&
         attachment.networkAlias == "tavrin-db" && attachment.port == 5432 &&
         attachment.credentialVolumeName == credentialVolumeName &&
         attachment.passwordFilePath == "/run/tavrin-credentials/postgres-password" &&
         !attachment.pgpassFilePath;
}

}  // namespace

// Each message must end in "a working /bin/sh.", because requiredImageStartupCommand cuts that
// ending off by its length and puts another in its place.
std::string runtimeShellRequirementMessage(DockerRuntimeShellRequirement requirement) {
  std::string_view subject;
  std::string_view verb = "requires";
  switch (requirement) {
    case DockerRuntimeShellRequirement::runtimeSecrets:
      subject = "Runtime secrets";
      verb = "require";
      break;
    case DockerRuntimeShellRequirement::postgresCredentials:
      subject = "Postgres credential injection";
      break;
    case DockerRuntimeShellRequirement::both:
      subject = "Runtime secret and Postgres credential injection";
      break;
  }
  return std::string(subject) + " " + std::string(verb) + " an image with a working /bin/sh.";
}

// Adds nothing for a blank user, which leaves Docker to apply the image's own default. Call it
// before "--" is appended, since later words are no longer read as options.
void appendImageUser(const std::string& user, std::vector<std::string>& arguments) {
  auto trimmed = corvel::trimWhiteSpace(user);
  if (trimmed.empty()) return;
  arguments.push_back("--user");
  arguments.push_back(std::move(trimmed));
}

namespace {

// One or two ":"-separated decimal parts, each 1 to 65535.
bool isNumericNonRootUser(std::string_view user) {
  int parts = 0;
  while (true) {
    const std::size_t colon = user.find(':');
    const std::string_view part = user.substr(0, colon);
    // Rejects "", ":1000" and "1000:". The five-character limit also bounds value at 99999, so the
    // multiplication below cannot overflow.
    if (part.empty() || part.size() > 5) return false;
    std::int64_t value = 0;
    for (char character : part) {
      if (character < '0' || character > '9') return false;
      value = value * 10 + (character - '0');
    }
    // "1000:1000" passes, "1000:0" fails on the zero group, and "1:2:3" fails when the third part
    // raises the count to 3.
    if (value < 1 || value > 65535 || ++parts > 2) return false;
    if (colon == std::string_view::npos) return true;
    user.remove_prefix(colon + 1);
  }
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string uppercased(std::string_view text) {
  std::string out(text);
  for (char& character : out) {
    if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Operating system and architecture must match in both modes. The numeric user and no-volume rules
// apply only without customCompatibility, which also selects the advice given in the error.
void validateImage(const DockerImageInspection& image, bool customCompatibility,
                   std::string_view platform) {
  const std::size_t slash = platform.find('/');
  // "linux/arm64" yields "arm64". Without a slash the architecture is empty, which makes the image
  // incompatible and is reported as "UNKNOWN".
  const std::string_view architecture =
      slash == std::string_view::npos ? std::string_view() : platform.substr(slash + 1);
  bool compatible = image.operatingSystem == "linux" && !architecture.empty() &&
                    image.architecture == architecture;
  if (!customCompatibility) {
    compatible = compatible && isNumericNonRootUser(corvel::trimWhiteSpace(image.config.user)) &&
                 (!image.config.volumes || image.config.volumes->empty());
  }
  if (compatible) return;
  // The platform is the engine's own, so the sentence names it rather than a fixed one.
  const std::string name = "Linux " + uppercased(architecture.empty() ? "unknown" : architecture);
  throw nsError(RuntimeAgentErrorCode::imageRejected,
                "The built image is not compatible with this " + name + " deployment.",
                std::nullopt,
                customCompatibility
                    ? "Build a " + name + " image, then retry the same deployment."
                    : std::string("Set a numeric non-root USER and remove VOLUME from the final "
                                  "managed-image stage."));
}

// Joins Entrypoint and Cmd in the order Docker runs them: ["/entry"] and ["serve"] give ["/entry",
// "serve"]. Either may be absent, as long as the joined list starts with a non-blank word.
std::vector<std::string> requiredImageStartupCommand(const DockerImageInspection& image,
                                                     DockerRuntimeShellRequirement requirement) {
  std::vector<std::string> command = image.config.entrypoint.value_or(std::vector<std::string>{});
  for (const auto& word : image.config.command.value_or(std::vector<std::string>{})) {
    command.push_back(word);
  }
  const bool usable = !command.empty() && !corvel::trimWhiteSpace(command.front()).empty() &&
                      std::ranges::none_of(command, [](const std::string& word) {
                        // Process arguments end at the first NUL, so a word containing one would
                        // be cut short when executed.
                        return word.find('\0') != std::string::npos;
                      });
  if (!usable) {
    // The shell requirement's sentence, about the command instead of the shell.
    std::string message = runtimeShellRequirementMessage(requirement);
    const std::string_view shell = "a working /bin/sh.";
    // Turns "... an image with a working /bin/sh." into "... an image with an executable
    // Entrypoint or Cmd." The subtraction relies on the message being at least as long as that
    // ending.
    message.replace(message.size() - shell.size(), shell.size(),
                    "an executable Entrypoint or Cmd.");
    throw nsError(RuntimeAgentErrorCode::imageRejected, std::move(message));
  }
  return command;
}

// Proves the shell by running "exit 0" with it, under the given user, because inspection data
// cannot show whether /bin/sh exists or starts. The container gets no network, no capabilities and
// a read-only root, and --rm discards it afterwards.
void validateRuntimeShellCompatibility(const DockerCommandRunner& docker,
                                       const std::string& imageReference, const std::string& user,
                                       DockerRuntimeShellRequirement requirement) {
  // The reference after "--" (it can never be read as an option); the shell's own arguments
  // follow it.
  std::vector<std::string> arguments = {"run",
                                        "--rm",
                                        "--network",
                                        "none",
                                        "--read-only",
                                        "--cap-drop",
                                        "ALL",
                                        "--security-opt",
                                        "no-new-privileges",
                                        "--pids-limit",
                                        "16",
                                        "--memory",
                                        "32m",
                                        "--memory-swap",
                                        "32m",
                                        "--cpus",
                                        "0.1",
                                        "--log-driver",
                                        "none"};
  // Has to come before the next insert, which closes the option list with "--".
  appendImageUser(user, arguments);
  arguments.insert(arguments.end(),
                   {"--entrypoint", "/bin/sh", "--", imageReference, "-c", "exit 0"});
  bool works = false;
  try {
    // Any non-zero status counts as no working shell, whether it came from the shell or from
    // Docker failing to start it.
    works = docker
                .run(docker.dockerRequest(std::move(arguments), 30s,
                                          DockerCommandRunner::kDefaultCaptureBytes))
                .status == 0;
  } catch (const corvel::CorvelError&) {
    works = false;  // a client that cannot run proves no shell either
  }
  if (!works) {
    throw nsError(RuntimeAgentErrorCode::imageRejected,
                  runtimeShellRequirementMessage(requirement));
  }
}

// Lists where the executable may be, in the order to try. A name with a slash gives at most one
// path and skips PATH; a bare name gives one path per usable PATH directory. An empty result means
// that no location could be formed.
std::vector<std::string> releaseExecutablePaths(const std::string& executable,
                                                const DockerImageInspection& inspection) {
  if (executable.empty() || corvel::holdsControlOrFormat(executable)) return {};
  std::vector<std::string> paths;
  if (executable.find('/') != std::string::npos) {
    std::string absolute;
    const auto& directory = inspection.config.workingDirectory;
    if (executable.starts_with("/")) {
      absolute = executable;
    } else if (directory && directory->starts_with("/")) {
      // With working directory "/app", "bin/migrate" becomes "/app/bin/migrate". Without an
      // absolute working directory the name is resolved from "/".
      absolute = *directory + "/" + executable;
    } else {
      absolute = "/" + executable;
    }
    auto path = standardized(absolute);
    if (!path.empty()) paths.push_back(path);
    return paths;
  }
  std::string_view searchPath = kDefaultSearchPath;
  if (inspection.config.environment) {
    for (const auto& entry : *inspection.config.environment) {
      if (entry.starts_with("PATH=")) {
        // The first PATH entry wins, and an empty one yields no candidates instead of falling back
        // to the default. The view points into inspection, which outlives its use here.
        searchPath = std::string_view(entry).substr(5);
        break;
      }
    }
  }
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    // With no colon left, find returns npos and min clamps it to the end. start then moves past
    // the size, which ends the loop.
    auto end = std::min(searchPath.find(':', start), searchPath.size());
    std::string directory(searchPath.substr(start, end - start));
    start = end + 1;
    // Empty and relative entries are skipped, as is any entry containing "..", so every candidate
    // is an absolute path under a listed directory.
    if (directory.empty() || !directory.starts_with("/") ||
        directory.find("..") != std::string::npos) {
      continue;
    }
    paths.push_back(directory.ends_with("/") ? directory + executable
                                             : directory + "/" + executable);
  }
  return paths;
}

// Reads the mode field, octal text in bytes 100 to 107 of a tar header. "0000755" has execute bits
// and passes, while "0000644" has none and fails. A short header, a non-octal character or a field
// without digits also counts as not executable.
bool tarHeaderIsExecutable(std::span<const std::uint8_t> header) {
  if (header.size() < 108) return false;
  std::uint64_t mode = 0;
  bool digits = false;
  for (std::size_t index = 100; index < 108; ++index) {
    auto byte = header[index];
    if (byte == 0 || byte == ' ') break;
    if (byte < '0' || byte > '7') return false;
    mode = mode * 8 + (byte - '0');
    digits = true;
  }
  return digits && (mode & 0111) != 0;
}

// Returns quietly when the plan declares no release command. Otherwise it looks for the file
// without running anything from the image: the container is only created, and files are copied out
// of it.
void validateRuntimePlanReleaseExecutable(const DockerCommandRunner& docker,
                                          const std::string& operationId,
                                          const corvel::RuntimePlanV1& plan,
                                          const std::string& artifactReference) {
  if (!plan.releaseTask || plan.releaseTask->arguments.empty()) return;
  const auto& executable = plan.releaseTask->arguments.front();

  std::optional<DockerImageInspection> inspection;
  try {
    inspection = inspectImage(docker, artifactReference);
  } catch (const corvel::CorvelError&) {
    // Any inspection failure is reported as a missing image, not as a missing command.
    throw DockerRuntimePlanAdapterError(DockerRuntimePlanAdapterError::Case::imageMissing);
  }
  auto paths = releaseExecutablePaths(executable, *inspection);
  if (paths.empty()) throw releaseCommandMissing(executable);

  auto name = probeContainerName(operationId, executable);
  ProbeContainer probe(docker, name);  // even a failed or timed-out create may leave one
  std::vector<std::string> create = {"create", "--name", name};
  std::ranges::move(dockerLabelArguments({{std::string(DockerOwnershipLabels::kOwner),
                                           std::string(DockerOwnershipLabels::kOwnerValue)}}),
                    std::back_inserter(create));
  // The entrypoint is never started here. Naming one lets create succeed even for an image that
  // defines no command of its own.
  create.insert(create.end(),
                {"--network", "none", "--entrypoint", "/bin/false", "--", artifactReference});
  docker.runDockerChecked(std::move(create), 30s);

  for (const auto& path : paths) {
    std::vector<std::uint8_t> header;
    SubprocessResult copied;
    try {
      copied = docker.subprocessRunner().runStreamingOutput(
          docker.dockerRequest({"cp", "--", name + ":" + path, "-"}, 30s, 4096),
          [&header](std::span<const std::uint8_t> chunk) {
            // Chunks can have any size, so only what still fits is kept: chunks of 300 and 400
            // bytes contribute 300 and 212. Later chunks add nothing.
            auto wanted = std::min(chunk.size(), kTarHeaderBytes - header.size());
            header.insert(header.end(), chunk.begin(), chunk.begin() + wanted);
          });
    } catch (const corvel::CorvelError&) {
      continue;  // this path could not be copied; try the next
    }
    // One good candidate is enough, and the return also removes the probe container. A file
    // without execute bits does not end the search.
    if (copied.status == 0 && tarHeaderIsExecutable(header)) return;
  }
  throw releaseCommandMissing(executable);
}

// Accepts a reported attachment only if it agrees with the output's provider id, the target's kind
// and one complete side, new or active. Returns a copy on success and throws in every other case.
RuntimePlanDatastoreAttachment validateRuntimePlanDatastoreRestoreOutput(
    const RuntimePlanRestoreOutput& output, const RuntimeDatastoreRestoreTarget& target) {
  using corvel::RuntimeDataKindV1;
  const auto& attachment = output.attachment;
  bool passes = false;
  if (attachment && attachment->providerId == output.providerId &&
      attachment->kind == target.kind) {
    // The id alone selects the side, and the new side wins if both ids are equal. The remaining
    // names are then checked against that side only, so a mix of new and active resources is
    // refused.
    bool newSide = attachment->providerId == target.targetProviderId;
    bool activeSide = !newSide && attachment->providerId == target.expectedActiveProviderId;
    if (newSide || activeSide) {
      switch (attachment->kind) {
        case RuntimeDataKindV1::sqlite:
          passes = sqliteSidePasses(*attachment, newSide ? std::optional(target.targetVolumeName)
                                                         : target.expectedActiveVolumeName);
          break;
        case RuntimeDataKindV1::postgres:
          passes = newSide ? postgresSidePasses(*attachment, target.targetContainerName,
                                                target.targetNetworkName,
                                                target.targetCredentialVolumeName)
                           : postgresSidePasses(*attachment, target.expectedActiveContainerName,
                                                target.expectedActiveNetworkName,
                                                target.expectedActiveCredentialVolumeName);
          break;
        // passes stays false here, so a target without a datastore kind ends in the error below.
        case RuntimeDataKindV1::none:
          break;
      }
    }
  }
  if (!passes) {
    throw DockerRuntimePlanAdapterError(
        DockerRuntimePlanAdapterError::Case::datastoreActivationRequired);
  }
  return *attachment;
}

}  // namespace tavrin
