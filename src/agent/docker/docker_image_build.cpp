/*
 * Builds application and proxy images through the Docker client, with the build context streamed
 * to its standard input. Both kinds of build first check their base images against pinned digests
 * and the engine's platform, pulling what is not there, then assemble the arguments and meet in
 * one streaming step that adapts to clients without BuildKit. Build secrets travel through
 * inherited descriptors, not through arguments, and are needed again after the build to redact its
 * output. The client's BuildKit support is probed once per builder and then remembered.
 */
#include "agent/docker/docker_image_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "agent/docker/docker_diagnostics.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/host/build_context_builder.h"
#include "agent/host/identifier_policy.h"
#include "platform/ipc/unique_fd.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/system_error.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;
using AdapterError = DockerRuntimePlanAdapterError;

// Includes the algorithm name, which referenceDigest therefore has to put back in front of the hex
// digits.
constexpr std::string_view kDigestMarker = "@sha256:";

// "sha256:<hex>" from the text after the last "@sha256:" of a reference, when well formed.
std::optional<std::string> referenceDigest(std::string_view reference) {
  const std::size_t marker = reference.rfind(kDigestMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string digest = "sha256:" + std::string(reference.substr(marker + kDigestMarker.size()));
  if (!corvel::isSha256DigestString(digest)) return std::nullopt;
  return digest;
}

// Standard error usually holds the reason; standard output stands in only when the former is
// empty.
std::span<const std::uint8_t> failureOutput(const SubprocessResult& result) {
  return result.standardError.empty() ? result.standardOutput : result.standardError;
}

// Redacts the whole text before cutting, so a secret split by the cut cannot leak in part.
std::string redactedTail(std::span<const std::uint8_t> output,
                         const DockerBuildSecrets& buildSecrets) {
  // The redactor takes plain byte vectors, so the secrets are copied out here and the copies are
  // wiped as soon as the text is redacted.
  std::vector<std::vector<std::uint8_t>> values;
  values.reserve(buildSecrets.size());
  for (const auto& [name, value] : buildSecrets) {
    values.emplace_back(value.bytes().begin(), value.bytes().end());
  }
  std::string text = safeDiagnosticOutput(output, output.size(), values);
  for (auto& value : values) corvel::zeroize(value);
  if (text.size() > kBuildDiagnosticTailBytes) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character. If the cut lands on the second
    // byte of a three-byte character, the loop moves on by two, so the tail can be slightly
    // shorter than the limit.
    std::size_t start = text.size() - kBuildDiagnosticTailBytes;
    // Start on a character, not inside one.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      ++start;
    }
    text.erase(0, start);
  }
  return text;
}

// The context stream must be the only input of a build.
void refuseCompetingInput(const SubprocessRequest& request) {
  if (request.standardInput) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      "Tavrin refused two competing subprocess input streams.");
  }
}

// The build secrets cannot reach the legacy builder safely, so a client without BuildKit
// builds only secret-free images.
corvel::DomainError buildKitRequired() {
  return RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::embeddedToolMissing,
      "Docker's BuildKit builder is required to pass build secrets safely.",
      "The Docker client has no buildx component; Tavrin passes build secrets no other way.");
}

// Removes the proxy context directory however the build ends; the descriptor closes first.
class TemporaryContextDirectory {
 public:
  explicit TemporaryContextDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  // Uses the error_code form of remove_all because a destructor must not throw; a directory that
  // cannot be removed is left behind silently.
  ~TemporaryContextDirectory() {
    descriptor_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two owners would both remove the same directory, so copying is ruled out.
  TemporaryContextDirectory(const TemporaryContextDirectory&) = delete;
  TemporaryContextDirectory& operator=(const TemporaryContextDirectory&) = delete;

  // Takes over the directory's descriptor so that its closing and the removal happen in a fixed
  // order.
  void adopt(corvel::ipc::UniqueFd descriptor) { descriptor_ = std::move(descriptor); }

 private:
  std::filesystem::path path_;
  corvel::ipc::UniqueFd descriptor_;
};

// "--label key=value" for each label in ascending key order. A key that repeats an ownership
// label with the same value changes nothing.
void appendLabelArguments(const std::map<std::string, std::string>& labels,
                          std::vector<std::string>& arguments) {
  for (const auto& [key, value] : labels) {
    arguments.push_back("--label");
    arguments.push_back(key + "=" + value);
  }
}

}  // namespace

// Asks the server, not the client, because the images have to match the engine that runs them. The
// answer has the form "linux/amd64".
DockerImagePlatform engineImagePlatform(const DockerCommandRunner& docker) {
  const SubprocessResult result = docker.runDockerChecked(
      {"version", "--format", "{{.Server.Os}}/{{.Server.Arch}}"}, std::chrono::seconds(30));
  const std::string text = dockerOutputText(result.standardOutput);
  const std::size_t slash = text.find('/');
  // Needs exactly two non-empty halves: "linux", "/arm64", "linux/" and "linux/arm64/v8" are all
  // refused, as is white space after the slash.
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
      text.find_first_of("/ \t\n", slash + 1) != std::string::npos) {
    throw DockerCommandRunner::dockerFailure(result);
  }
  return {.operatingSystem = text.substr(0, slash), .architecture = text.substr(slash + 1)};
}

std::vector<std::string> imageOwnershipLabelArguments(const DockerImageOwnership& ownership) {
  return {"--label", "io.tavrin.owner=runtime-agent",
          "--label", "io.tavrin.workspace-id=" + ownership.workspaceId,
          "--label", "io.tavrin.app-id=" + ownership.appId,
          "--label", "io.tavrin.version-id=" + ownership.versionId};
}

// Returns one digest per image in the same order, so callers can pair the two lists by index. An
// empty list is valid and gives an empty result.
std::vector<std::string> baseImageDigests(const std::vector<std::string>& images) {
  const bool sorted = std::is_sorted(images.begin(), images.end());
  // adjacent_find sees only neighbours, so it proves uniqueness together with the sort check; for
  // an unsorted list the result does not matter, since that is refused anyway.
  const bool unique = std::adjacent_find(images.begin(), images.end()) == images.end();
  if (!sorted || !unique || images.size() > kMaximumBaseImages) {
    throw AdapterError(AdapterError::Case::invalidPlanBuild);
  }
  std::vector<std::string> digests;
  digests.reserve(images.size());
  for (const std::string& image : images) {
    // A reference is a single argument of `docker pull`; one that reads as an option is no
    // reference at all.
    if (image.starts_with("-")) throw AdapterError(AdapterError::Case::invalidPlanBuild);
    auto digest = referenceDigest(image);
    if (!digest) throw AdapterError(AdapterError::Case::invalidPlanBuild);
    digests.push_back(std::move(*digest));
  }
  return digests;
}

// Accepts the digest either as the image's own id or in one of its repository digests. Only the
// part after the marker is compared, so the same content recorded under another repository name
// matches too. An entry without a well-formed digest equals nothing.
bool imageInspectionMatches(const DockerImageInspection& inspection, std::string_view digest) {
  const std::string_view id = inspection.id;
  if (corvel::isSha256DigestString(id) && id == digest) return true;
  return std::any_of(inspection.repoDigests.begin(), inspection.repoDigests.end(),
                     [&](const std::string& entry) { return referenceDigest(entry) == digest; });
}

bool baseImageFitsPlatform(const DockerImageInspection& inspection,
                           const DockerImagePlatform& platform) {
  // ONBUILD triggers run inside the build that uses the image, so a base carrying them would add
  // steps that the Containerfile does not show. An absent list and an empty one both pass.
  const auto& onBuild = inspection.config.onBuild;
  return inspection.operatingSystem == platform.operatingSystem &&
         inspection.architecture == platform.architecture && (!onBuild || onBuild->empty());
}

// Assembles the request without running it. The order of `buildSecrets`, a map sorted by name,
// fixes which descriptor each secret gets.
SubprocessRequest applicationImageBuildRequest(
    const DockerCommandRunner& docker, const DockerImagePlatform& platform,
    const std::string& imageReference, const DockerImageOwnership& ownership,
    const std::string& containerfilePath, const DockerBuildSecrets& buildSecrets,
    const std::map<std::string, std::string>& additionalLabels) {
  if (buildSecrets.size() > kMaximumBuildSecrets) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::policyViolation,
                                      "Tavrin accepts at most eight build secrets per deployment.");
  }
  // A name travels inside the client's comma-separated --secret value, where a "," or "="
  // could add a src= of the caller's choosing: only plain identifiers are accepted.
  for (const auto& [name, value] : buildSecrets) {
    if (!RuntimeIdentifierPolicy::isSafeIdentifier(name)) {
      throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                        "Tavrin refused an invalid build secret name.");
    }
  }
  std::vector<std::string> arguments = {"build",           "--platform", platform.text(), "--file",
                                        containerfilePath, "--tag",      imageReference};
  for (auto& argument : imageOwnershipLabelArguments(ownership)) {
    arguments.push_back(std::move(argument));
  }
  appendLabelArguments(additionalLabels, arguments);
  std::vector<InheritedSubprocessDescriptor> descriptors;
  std::int32_t index = 0;
  for (const auto& [name, value] : buildSecrets) {
    // The same number must appear in the --secret path and in the inherited descriptor, or the
    // client would read the wrong source. The third secret gets the first descriptor number plus
    // 2.
    const std::int32_t descriptor = kFirstBuildSecretDescriptor + index;
    arguments.push_back("--secret");
    // Only the name and a /dev/fd path enter the argument list, where other processes could see
    // them; the value stays in the descriptor.
    arguments.push_back("id=" + name + ",src=/dev/fd/" + std::to_string(descriptor));
    // The request carries its own copy of the value, which leaves the caller's secrets intact for
    // redacting the output later.
    descriptors.push_back({.childFileDescriptor = descriptor,
                           .payload = value.clone(),
                           .label = "build-secret-" + std::to_string(index)});
    ++index;
  }
  // Stands last, in the place of the context path, and tells Docker to read the context from
  // standard input.
  arguments.push_back("-");
  return docker.dockerRequest(std::move(arguments),
                              std::chrono::duration<double>(kImageBuildTimeoutSeconds),
                              kImageBuildCaptureBytes, std::move(descriptors));
}

corvel::DomainError imageBuildFailure(const SubprocessResult& result,
                                      const DockerBuildSecrets& buildSecrets) {
  std::string reason = corvel::trimWhiteSpace(redactedTail(failureOutput(result), buildSecrets));
  // A client that fails without a word still yields a reason: status 17 becomes "Exit code 17."
  if (reason.empty()) reason = "Exit code " + std::to_string(result.status) + ".";
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::processFailed,
                                     "Docker Desktop could not complete the Tavrin operation.",
                                     std::move(reason));
}

// Joins the two streams one after the other, not in the order they were written. When the text
// exceeds the limit the front is cut, so standard error is the part that survives.
std::string imageBuildOutput(const SubprocessResult& result,
                             const DockerBuildSecrets& buildSecrets) {
  std::vector<std::uint8_t> both = result.standardOutput;
  both.insert(both.end(), result.standardError.begin(), result.standardError.end());
  std::string text = redactedTail(both, buildSecrets);
  // The joined buffer holds the output before redaction, so it is wiped once the redacted text
  // exists.
  corvel::zeroize(both);
  return text;
}

// Keeps only the start of the stream. With room for 10 more bytes a chunk of 25 adds its first 10,
// and every later chunk is dropped.
void RuntimePlanReleaseArchiveHeaderCapture::append(std::span<const std::uint8_t> chunk) {
  const std::lock_guard guard(lock_);
  // Also keeps the subtraction below from ever going under zero.
  if (data_.size() >= kCapturedBytes) return;
  const std::size_t taken = std::min(chunk.size(), kCapturedBytes - data_.size());
  data_.insert(data_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(taken));
}

// Returns a copy made under the lock, so a later append cannot change what the caller holds.
std::vector<std::uint8_t> RuntimePlanReleaseArchiveHeaderCapture::data() const {
  const std::lock_guard guard(lock_);
  return data_;
}

DockerImageBuilder::DockerImageBuilder(const DockerCommandRunner& docker, DockerRuntimePaths paths,
                                       DockerImagePlatform platform)
    : docker_(docker), paths_(std::move(paths)), platform_(std::move(platform)) {}

bool DockerImageBuilder::clientSupportsBuildKit() const {
  // Concurrent first callers wait for a single probe. If a command throws, call_once does not
  // count as done and the next call probes again.
  std::call_once(buildKitProbe_, [this] {
    // Clients before 23 carry BuildKit themselves. Later ones build with it only through the
    // buildx component; without it DOCKER_BUILDKIT=1 makes every build fail, so such a client
    // gets the legacy builder.
    const SubprocessResult version = docker_.run(
        docker_.dockerRequest({"version", "--format", "{{.Client.Version}}"},
                              std::chrono::seconds(30), DockerCommandRunner::kDefaultCaptureBytes));
    const std::string text = dockerOutputText(version.standardOutput);
    int major = 0;
    // Parsing stops at the first dot: "20.10.7" gives 20 and settles the matter, while "24.0.5"
    // gives 24 and goes on to the buildx probe. Text without a leading number is an error here and
    // takes the probe as well.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), major);
    if (error == std::errc() && end != text.data() && major > 0 && major < 23) {
      buildKit_ = true;
      return;
    }
    const SubprocessResult result =
        docker_.run(docker_.dockerRequest({"buildx", "version"}, std::chrono::seconds(30),
                                          DockerCommandRunner::kDefaultCaptureBytes));
    // The exit status alone decides; the printed version is not looked at.
    buildKit_ = result.status == 0;
  });
  return buildKit_;
}

// Makes sure each base image is present, carries its pinned digest and fits the platform before a
// build may use it. The whole list is checked for form first, so a malformed entry fails before
// any Docker command runs.
void DockerImageBuilder::validateBuildBaseImages(const std::vector<std::string>& images) const {
  const std::vector<std::string> digests = baseImageDigests(images);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string& reference = images[i];
    std::optional<DockerImageInspection> inspection;
    try {
      inspection = inspectImage(docker_, reference);
      // A local image found under this reference but with another digest is treated as missing and
      // pulled.
      if (!imageInspectionMatches(*inspection, digests[i])) inspection.reset();
    } catch (const std::exception&) {
      inspection.reset();  // absent or unreadable locally: pull it
    }
    if (!inspection) {
      SubprocessResult pulled;
      try {
        pulled = docker_.run(
            docker_.dockerRequest({"pull", "--platform", platform_.text(), reference},
                                  std::chrono::duration<double>(kBaseImagePullTimeoutSeconds),
                                  kBaseImagePullCaptureBytes));
      } catch (const std::exception&) {
        // Trouble while pulling is reported as a failed build; an image that arrives but cannot be
        // inspected or does not match is reported as unsafe.
        throw AdapterError(AdapterError::Case::dockerBuildFailed);
      }
      if (pulled.status != 0) throw AdapterError(AdapterError::Case::dockerBuildFailed);
      // A successful pull is not taken as proof, so the image is inspected again and held to the
      // same digest.
      try {
        inspection = inspectImage(docker_, reference);
      } catch (const std::exception&) {
        throw AdapterError(AdapterError::Case::unsafeImage);
      }
      if (!imageInspectionMatches(*inspection, digests[i])) {
        throw AdapterError(AdapterError::Case::unsafeImage);
      }
    }
    // Applies to local and freshly pulled images alike. A local one with the right digest but
    // another architecture is refused, not pulled again.
    if (!baseImageFitsPlatform(*inspection, platform_)) {
      throw AdapterError(AdapterError::Case::unsafeImage);
    }
  }
}

// Takes the request by value because the legacy path changes it. The checks come before the
// BuildKit probe, so a malformed request costs no Docker command.
SubprocessResult DockerImageBuilder::runStreamingBuild(
    SubprocessRequest request, const SubprocessStandardInputWriter& writer) const {
  validateSubprocessRequest(request);
  refuseCompetingInput(request);
  if (!clientSupportsBuildKit()) {
    // Inherited descriptors carry the build secrets, and the legacy builder has no --secret option
    // to read them.
    if (!request.inheritedDescriptors.empty()) throw buildKitRequired();
    // Client adaptation: same variables with the legacy builder named explicitly, and no
    // container of a failed step left behind holding a copy of the context.
    request.environment["DOCKER_BUILDKIT"] = "0";
    // Goes in second place, directly after the "build" that both callers put first.
    request.arguments.insert(request.arguments.begin() + 1, "--force-rm");
  }
  return docker_.subprocessRunner().runStreamingStandardInput(request, writer);
}

std::string DockerImageBuilder::buildImage(const std::string& imageReference,
                                           const DockerImageOwnership& ownership,
                                           const SecurePreparedBuildContext& buildContext,
                                           const std::string& containerfilePath,
                                           const std::vector<std::string>& externalBaseImages,
                                           const DockerBuildSecrets& buildSecrets,
                                           const std::map<std::string, std::string>& additionalLabels) const {
  // Comes before the request is made, so an unfit base image ends the call before the context is
  // streamed.
  validateBuildBaseImages(externalBaseImages);
  SubprocessRequest request =
      applicationImageBuildRequest(docker_, platform_, imageReference, ownership,
                                   containerfilePath, buildSecrets, additionalLabels);
  const SubprocessResult result =
      runStreamingBuild(std::move(request), [&](int fd) { (void)buildContext.stream(fd); });
  // The secrets are handed over on both outcomes, because the output of a successful build is
  // redacted as well.
  if (result.status != 0) throw imageBuildFailure(result, buildSecrets);
  return imageBuildOutput(result, buildSecrets);
}

std::string DockerImageBuilder::buildProxyImage(std::string_view kind,
                                                const ProxyBaseImageProvider& baseImage,
                                                const ProxyVirtualFiles& virtualFiles,
                                                const std::string& imageReference,
                                                const DockerImageOwnership& ownership,
                                                const std::map<std::string, std::string>& additionalLabels) const {
  // The kind names the context directory.
  if (kind != "ingress" && kind != "egress") {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      "Tavrin refused an unknown proxy kind.");
  }
  // Asked for once; the same reference is validated and then given to the virtual files, so the
  // Containerfile names the image that was checked.
  const std::string base = baseImage();
  validateBuildBaseImages({base});

  // The random part keeps builds of the same kind that run at the same time apart.
  const std::filesystem::path directory =
      paths_.temporary /
      (std::string(kind) + "-context-" + corvel::randomUUID(corvel::LetterCase::lower));
  // mkdir fails if the name already exists, so the build never takes over a directory it did not
  // make. Mode 0700 keeps other users out.
  if (::mkdir(directory.c_str(), 0700) != 0) {
    throw corvel::SystemError::fromErrno("mkdir", directory.string());
  }
  // Set up only after mkdir succeeded; from here on every exit, thrown or returned, removes the
  // directory.
  TemporaryContextDirectory cleanup(directory);
  // O_NOFOLLOW refuses a symbolic link put in the directory's place, and O_CLOEXEC keeps the
  // descriptor out of child processes.
  corvel::ipc::UniqueFd descriptor(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!descriptor) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::runtimePathUnavailable,
        "Tavrin could not create the fixed " + std::string(kind) + "-proxy build context.");
  }
  // Borrows the descriptor's number without owning it, so the descriptor must stay open until the
  // context has been streamed.
  const SecureBuildContextBuilder builder(descriptor.get(), kSecureBuildContextLimits,
                                          virtualFiles(base));
  // Moving the owner does not close the descriptor, so the number the builder was given stays
  // valid. `cleanup` was declared before the builder and is therefore destroyed after it.
  cleanup.adopt(std::move(descriptor));

  std::vector<std::string> arguments = {"build",         "--platform", platform_.text(), "--file",
                                        "Containerfile", "--tag",      imageReference};
  for (auto& argument : imageOwnershipLabelArguments(ownership)) {
    arguments.push_back(std::move(argument));
  }
  appendLabelArguments(additionalLabels, arguments);
  arguments.push_back("-");
  // Passes no descriptors, so a proxy image also builds on a client without BuildKit.
  SubprocessRequest request = docker_.dockerRequest(
      std::move(arguments), std::chrono::duration<double>(kProxyBuildTimeoutSeconds),
      kProxyBuildCaptureBytes);
  const SubprocessResult result =
      runStreamingBuild(std::move(request), [&](int fd) { (void)builder.stream(fd); });
  // The empty argument is the secret list: a proxy build is given none, so there are no values to
  // redact.
  if (result.status != 0) throw imageBuildFailure(result, {});
  return imageBuildOutput(result, {});
}

}  // namespace tavrin
