// The managed-build catalog: the one document that says which pinned Node base images managed
// builds may use, the non-root user they run as and the exact npm, pnpm and Yarn versions that
// go with them. A catalog value exists only once its exact document bytes were decoded, digested
// and validated; its digest travels into plans, image labels and runtime plans.
//
// Where the catalog comes from depends on the build flavour: a release build compiles the
// document in (given at configure time); the local flavour reads the file that
// scripts/base-images writes into the agent's configuration directory. Both go through the same
// validation. Images are those of the engine's own platform (amd64 or arm64).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/build_context_snapshot.h"
#include "shared/foundation/json.h"
#include "shared/plan/platform_digests.h"

namespace tavrin {

// ManagedFrameworkAdapterFailure (agent/host/build_context_snapshot.h) is the failure of every
// managed-build step; compared field by field.
bool operator==(const ManagedFrameworkAdapterFailure& a, const ManagedFrameworkAdapterFailure& b);

/// The platform managed builds target: this machine's, the engine's own. Throws
/// ManagedFrameworkAdapterFailure "adapter_internal_error" on an architecture without builds.
corvel::RuntimePlatformV1 managedBuildPlatform();

/// "AMD64" or "ARM64": the architecture as the catalog's failure texts name it.
std::string architectureDisplayName(const corvel::RuntimePlatformV1& platform);

/// True for three "."-separated pieces, each one or more ASCII digits ("10.9.8").
bool isExactVersion(std::string_view version);

struct ManagedBuildBaseImage {
  std::int64_t nodeMajor = 0;
  std::string reference;     // pinned by digest, registry host explicit
  std::string architecture;  // the target platform's ("amd64", "arm64")
  std::string user;          // "10001:10001"
  std::string npmVersion;
  std::vector<std::string> pnpmVersions;  // the first is the default
  std::vector<std::string> yarnVersions;  // the first is the default

  bool operator==(const ManagedBuildBaseImage&) const = default;
};

void to_json(corvel::Json& out, const ManagedBuildBaseImage& value);
/// Every key is required.
void from_json(const corvel::Json& in, ManagedBuildBaseImage& value);

class ManagedBuildBaseImageCatalog {
 public:
  static constexpr std::string_view schemaIdentifier = "tavrin.managed-build-catalog.v1";
  static constexpr std::string_view requiredUser = "10001:10001";

  /// Decodes the document (a JsonDecodeError for bad JSON or a missing key), digests its exact
  /// bytes and validates it for `platform`; throws ManagedFrameworkAdapterFailure
  /// "managed_catalog_invalid" for the first broken rule.
  static ManagedBuildBaseImageCatalog fromDocument(
      std::span<const std::uint8_t> data,
      const corvel::RuntimePlatformV1& platform = managedBuildPlatform());

  /// No space or line feed; a last "@sha256:" with exactly 64 lower-case hex digits after it and
  /// a name before it that holds a "." (an explicit registry host) and no "@".
  static bool isPinnedImage(std::string_view reference);

  /// The first image of `nodeMajor` in document order; "managed_base_image_missing" otherwise.
  const ManagedBuildBaseImage& image(std::int64_t nodeMajor) const;

  const std::string& schema() const { return schema_; }
  std::uint64_t catalogVersion() const { return catalogVersion_; }
  const std::string& generatedAt() const { return generatedAt_; }
  const std::vector<ManagedBuildBaseImage>& images() const { return images_; }
  /// "sha256:" and the hex SHA-256 of the exact document bytes.
  const std::string& digest() const { return digest_; }
  const corvel::RuntimePlatformV1& platform() const { return platform_; }

  bool operator==(const ManagedBuildBaseImageCatalog&) const = default;

 private:
  ManagedBuildBaseImageCatalog() = default;
  void validate() const;

  std::string schema_;
  std::uint64_t catalogVersion_ = 0;
  std::string generatedAt_;
  std::vector<ManagedBuildBaseImage> images_;
  std::string digest_;
  corvel::RuntimePlatformV1 platform_;
};

/// Keys schema, catalog_version, generated_at, images, digest.
void to_json(corvel::Json& out, const ManagedBuildBaseImageCatalog& value);

class ManagedBuildCatalogProviding {
 public:
  virtual ~ManagedBuildCatalogProviding() = default;
  /// The verified catalog, decoded again on every call; nothing is cached after a failure.
  [[nodiscard]] virtual ManagedBuildBaseImageCatalog load() const = 0;
};

/// The catalog of this build. Immutable; any thread may load.
class BuiltInManagedBuildCatalogProvider final : public ManagedBuildCatalogProviding {
 public:
  /// A local catalog file larger than this is refused unread.
  static constexpr std::uintmax_t maximumDocumentBytes = 1024 * 1024;

  /// The build flavour's catalog: release, the compiled-in document; local, the file at
  /// `localCatalogPath()` as the environment names it now.
  BuiltInManagedBuildCatalogProvider();

  /// Exactly these document bytes.
  static BuiltInManagedBuildCatalogProvider forDocument(std::vector<std::uint8_t> document);
  /// The document in this file, read on every load.
  static BuiltInManagedBuildCatalogProvider forFile(std::filesystem::path path);

  /// "$XDG_CONFIG_HOME/tavrin/managed-build-catalog.json" (default ~/.config), where
  /// scripts/base-images writes the local catalog.
  static std::filesystem::path localCatalogPath();

  /// A local file that is missing, not a regular file, too large or unreadable fails as
  /// "managed_catalog_unavailable"; the rest as `fromDocument`.
  [[nodiscard]] ManagedBuildBaseImageCatalog load() const override;

 private:
  BuiltInManagedBuildCatalogProvider(std::shared_ptr<const std::vector<std::uint8_t>> document,
                                     std::optional<std::filesystem::path> file);

  std::shared_ptr<const std::vector<std::uint8_t>> document_;  // set for compiled-in bytes
  std::optional<std::filesystem::path> file_;                  // set for a catalog file
};

}  // namespace tavrin
