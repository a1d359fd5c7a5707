// Image builds of the agent: application images from a sealed build context, proxy images from
// generated files, and the check that every base image is digest-pinned and present locally.
// Contexts always travel as a tar stream on standard input ("-"); build secrets only as
// inherited pipe descriptors 20 to 27, read by the client through /dev/fd.
//
// Linux adaptations: images are built for the engine's own platform (engineImagePlatform), and
// a client without BuildKit (no buildx component: DOCKER_BUILDKIT=1 fails every build there)
// builds with the legacy builder, which has no --secret: a build with secrets is then refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_inspection.h"
#include "agent/docker/docker_runtime_paths.h"
#include "agent/host/build_context_records.h"
#include "agent/host/build_context_snapshot.h"
#include "agent/host/subprocess_runner.h"
#include "shared/foundation/error.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin {

/// The platform every image is built for and every base image must report: the engine's own.
struct DockerImagePlatform {
  std::string operatingSystem;  // "linux"
  std::string architecture;     // "amd64", "arm64"

  /// "<os>/<architecture>", the form of --platform.
  std::string text() const { return operatingSystem + "/" + architecture; }

  bool operator==(const DockerImagePlatform&) const = default;
};

/// The engine's operating system and architecture from `docker version` (30 s); a runner error
/// passes on, a failed or unreadable answer is dockerFailure.
DockerImagePlatform engineImagePlatform(const DockerCommandRunner& docker);

/// The values of the three identifier labels every built image carries beside the owner label.
struct DockerImageOwnership {
  std::string workspaceId;
  std::string appId;
  std::string versionId;
};

/// Build secrets by name; the map's order (bytewise ascending) gives their descriptors.
using DockerBuildSecrets = std::map<std::string, corvel::SecretBytes>;

inline constexpr std::size_t kMaximumBuildSecrets = 8;
inline constexpr std::int32_t kFirstBuildSecretDescriptor = 20;
inline constexpr std::size_t kMaximumBaseImages = 16;
/// Build output quoted back to a client is redacted and cut to this tail.
inline constexpr std::size_t kBuildDiagnosticTailBytes = 64 * 1024;

inline constexpr double kImageBuildTimeoutSeconds = 1800;
inline constexpr std::int64_t kImageBuildCaptureBytes = 4 * 1024 * 1024;
inline constexpr double kProxyBuildTimeoutSeconds = 600;
inline constexpr std::int64_t kProxyBuildCaptureBytes = 2 * 1024 * 1024;
inline constexpr double kBaseImagePullTimeoutSeconds = 600;
inline constexpr std::int64_t kBaseImagePullCaptureBytes = 1024 * 1024;

/// "--label" before each of the four ownership labels, owner first.
std::vector<std::string> imageOwnershipLabelArguments(const DockerImageOwnership& ownership);

/// The expected "sha256:<64 hex>" digest of each reference of a base-image list, in order. The
/// list must be sorted, hold at most 16 references and no duplicate; each reference's digest is
/// what follows its last "@sha256:", exactly 64 lower-case hex digits. Otherwise invalidPlanBuild.
std::vector<std::string> baseImageDigests(const std::vector<std::string>& images);

/// True when the image's id, or one of its repository digests (the text after its last
/// "@sha256:"), is `digest` ("sha256:" and 64 lower-case hex digits).
bool imageInspectionMatches(const DockerImageInspection& inspection, std::string_view digest);

/// True when the image reports `platform` and carries no on-build instructions.
bool baseImageFitsPlatform(const DockerImageInspection& inspection,
                           const DockerImagePlatform& platform);

/// The application build request: arguments, one descriptor per secret (20 + i, in name order,
/// label "build-secret-<i>"), 1800 s, 4 MiB. More than eight secrets: policyViolation (1404)
/// before anything is built.
/// `additionalLabels` follow the four ownership labels (a runtime-plan release's own).
SubprocessRequest applicationImageBuildRequest(
    const DockerCommandRunner& docker, const DockerImagePlatform& platform,
    const std::string& imageReference, const DockerImageOwnership& ownership,
    const std::string& containerfilePath, const DockerBuildSecrets& buildSecrets,
    const std::map<std::string, std::string>& additionalLabels = {});

/// The Docker failure error of a build, its failure reason the build's own output (standard
/// error, else standard output) with the secret values and the diagnostic patterns redacted and
/// cut to its last 64 KiB; "Exit code N." when nothing is left.
corvel::DomainError imageBuildFailure(const SubprocessResult& result,
                                      const DockerBuildSecrets& buildSecrets);

/// The build's output (both streams) for a log or a client: redacted and bounded as above.
std::string imageBuildOutput(const SubprocessResult& result,
                             const DockerBuildSecrets& buildSecrets);

/// Keeps the first 512 bytes of a stream that arrives in chunks on other threads.
class RuntimePlanReleaseArchiveHeaderCapture {
 public:
  static constexpr std::size_t kCapturedBytes = 512;

  void append(std::span<const std::uint8_t> chunk);
  std::vector<std::uint8_t> data() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::uint8_t> data_;
};

/// The generated files of a proxy build context for the given base-image reference.
using ProxyVirtualFiles =
    std::function<std::vector<SecureBuildContextVirtualFile>(const std::string& baseImage)>;
/// The verified catalog's Node 22 image reference, the base of both proxies; may throw.
using ProxyBaseImageProvider = std::function<std::string()>;

/// The build steps of the Docker actor. Borrows the command runner, which must outlive it.
class DockerImageBuilder {
 public:
  DockerImageBuilder(const DockerCommandRunner& docker, DockerRuntimePaths paths,
                     DockerImagePlatform platform);

  /// Makes each digest-pinned base image present locally and checks it; a reference whose
  /// local image matches is not pulled. invalidPlanBuild for a bad list, dockerBuildFailed when
  /// a pull fails, unsafeImage for an image of another platform, digest or with on-build steps.
  void validateBuildBaseImages(const std::vector<std::string>& images) const;

  /// Builds and tags one application image from `buildContext`; returns the redacted tail of
  /// the build's output. A non-zero exit is imageBuildFailure; secrets on a client without
  /// BuildKit are embeddedToolMissing (1201) before the build runs; a secret name that is not a
  /// safe identifier is invalidRequest (1002).
  std::string buildImage(const std::string& imageReference, const DockerImageOwnership& ownership,
                         const SecurePreparedBuildContext& buildContext,
                         const std::string& containerfilePath,
                         const std::vector<std::string>& externalBaseImages,
                         const DockerBuildSecrets& buildSecrets,
                         const std::map<std::string, std::string>& additionalLabels = {}) const;

  /// Builds and tags the "ingress" or "egress" proxy image from the files `virtualFiles` gives
  /// for the base image, in a fresh empty directory of the temporary directory that is always
  /// removed. Returns the redacted tail of the build's output.
  std::string buildProxyImage(std::string_view kind, const ProxyBaseImageProvider& baseImage,
                              const ProxyVirtualFiles& virtualFiles,
                              const std::string& imageReference,
                              const DockerImageOwnership& ownership,
                              const std::map<std::string, std::string>& additionalLabels = {}) const;

  /// Whether the client builds with BuildKit, the only builder that takes --secret. Asked once.
  bool clientSupportsBuildKit() const;

  const DockerImagePlatform& platform() const { return platform_; }

 private:
  SubprocessResult runStreamingBuild(SubprocessRequest request,
                                     const SubprocessStandardInputWriter& writer) const;

  const DockerCommandRunner& docker_;
  DockerRuntimePaths paths_;
  DockerImagePlatform platform_;
  mutable std::once_flag buildKitProbe_;
  mutable bool buildKit_ = false;
};

}  // namespace tavrin
