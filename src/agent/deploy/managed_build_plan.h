// How a sealed project folder becomes a production image: the project's own Dockerfile or
// Containerfile, or a container file the agent generates for a managed family (Rust, FastAPI, the
// Node frameworks), with every generated build-context file, the pinned base images and the
// compatibility report from which plan authoring fills the plan's build section.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/deploy/managed_build_catalog.h"
#include "agent/deploy/managed_detection.h"
#include "agent/deploy/managed_project.h"
#include "agent/host/build_context_records.h"
#include "shared/plan/platform_digests.h"
#include "shared/plan/service.h"

namespace tavrin {

enum class ManagedBuildCompatibilityStatus { compatible, incompatible };

inline constexpr std::pair<ManagedBuildCompatibilityStatus, std::string_view>
    kManagedBuildCompatibilityStatusNames[] = {
        {ManagedBuildCompatibilityStatus::compatible, "compatible"},
        {ManagedBuildCompatibilityStatus::incompatible, "incompatible"},
};
constexpr const auto& enumNames(corvel::EnumTag<ManagedBuildCompatibilityStatus>) {
  return kManagedBuildCompatibilityStatusNames;
}

struct ManagedBuildCompatibilityReport {
  static constexpr std::string_view schemaIdentifier = "tavrin.managed-build-compatibility.v1";

  std::string schema{schemaIdentifier};
  ManagedBuildCompatibilityStatus status = ManagedBuildCompatibilityStatus::compatible;
  std::optional<ManagedFramework> framework;
  // Node plans only.
  std::optional<std::int64_t> nodeMajor;
  std::optional<ManagedPackageManager> packageManager;
  std::optional<std::string> packageManagerVersion;
  std::optional<std::string> catalogDigest;
  std::optional<std::string> baseImageReference;
  /// "sha256:" and the hex SHA-256 of the container file's bytes.
  std::optional<std::string> containerfileDigest;
  /// The one port a project's own container file exposes.
  std::optional<std::uint16_t> detectedPort;
  std::vector<std::string> codes;

  bool operator==(const ManagedBuildCompatibilityReport&) const = default;
};

struct ManagedBuildPlan {
  ManagedBuildCompatibilityReport compatibility;
  /// Generated members the caller adds to the build context.
  std::vector<SecureBuildContextVirtualFile> files;
  /// The pinned references the container file pulls, ascending.
  std::vector<std::string> images;
  /// The build-context path of the container file to build.
  std::string containerfilePath;

  bool operator==(const ManagedBuildPlan&) const = default;
};

class ManagedFrameworkAdapting {
 public:
  virtual ~ManagedFrameworkAdapting() = default;

  /// Reads only `internalPort` and `startCommand` of the service. Throws
  /// ManagedFrameworkAdapterFailure for a refusal that concerns the project; the project's and
  /// the JSON parser's own errors pass through.
  [[nodiscard]] virtual ManagedBuildPlan plan(
      const ManagedProjectInspector& project, const std::vector<std::string>& buildSecretNames,
      const corvel::RuntimeApplicationServiceV1& service) const = 0;
};

/// The adapter every caller uses. Stateless apart from its catalog provider; any thread may
/// plan.
class ProductionManagedFrameworkAdapter final : public ManagedFrameworkAdapting {
 public:
  static constexpr std::int64_t maximumProjectFileBytes = 1048576;
  static constexpr std::int64_t maximumPythonModuleBytes = 262144;
  static constexpr std::size_t maximumPythonModules = 128;
  static constexpr std::size_t maximumBuildSecrets = 8;

  /// `platform` is the engine's, the one images are built for.
  explicit ProductionManagedFrameworkAdapter(
      std::shared_ptr<const ManagedBuildCatalogProviding> catalogProvider,
      corvel::RuntimePlatformV1 platform = managedBuildPlatform());

  [[nodiscard]] ManagedBuildPlan plan(
      const ManagedProjectInspector& project, const std::vector<std::string>& buildSecretNames,
      const corvel::RuntimeApplicationServiceV1& service) const override;

  /// 1 to 1048576 bytes, else "custom_containerfile_invalid".
  static void validateCustomContainerfile(std::span<const std::uint8_t> containerfile);
  /// The one distinct port of the file's plain "EXPOSE <port>[/tcp]" lines.
  static std::optional<std::uint16_t> detectedCustomContainerPort(
      std::span<const std::uint8_t> containerfile);
  /// "sha256:" and the lower-case hex SHA-256 of `bytes`.
  static std::string digest(std::span<const std::uint8_t> bytes);

  const std::shared_ptr<const ManagedBuildCatalogProviding>& catalogProvider() const {
    return catalogProvider_;
  }
  const corvel::RuntimePlatformV1& platform() const { return platform_; }

 private:
  ManagedBuildPlan customPlan(std::span<const std::uint8_t> containerfile,
                              std::string containerfilePath,
                              std::optional<std::uint16_t> detectedPort) const;
  ManagedBuildPlan rustPlan(const ManagedProjectInspector& project,
                            const corvel::RuntimeApplicationServiceV1& service,
                            const std::vector<std::string>& buildSecretNames) const;
  ManagedBuildPlan pythonPlan(const ManagedProjectInspector& project,
                              const corvel::RuntimeApplicationServiceV1& service,
                              const std::vector<std::string>& buildSecretNames) const;
  ManagedBuildPlan nodePlan(const ManagedProjectInspector& project,
                            std::span<const std::uint8_t> packageJson,
                            const corvel::RuntimeApplicationServiceV1& service,
                            const std::vector<std::string>& buildSecretNames) const;
  ManagedBuildPlan generatedManagedPlan(ManagedFramework framework,
                                        std::vector<std::uint8_t> containerfile,
                                        std::vector<std::string> images,
                                        std::vector<std::string> codes) const;

  std::shared_ptr<const ManagedBuildCatalogProviding> catalogProvider_;
  corvel::RuntimePlatformV1 platform_;
};

}  // namespace tavrin
