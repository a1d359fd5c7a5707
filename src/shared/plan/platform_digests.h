// The target platform of a release image and the digests that pin what goes into the image: the
// container file, its base images and, for managed JavaScript builds, the base-image catalog.
// They are part of the plan, so they enter its hash: a changed input gives a changed plan.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

enum class RuntimePlatformOSV1 { linux };

inline constexpr std::pair<RuntimePlatformOSV1, std::string_view> kRuntimePlatformOSV1Names[] = {
    {RuntimePlatformOSV1::linux, "linux"},
};
constexpr const auto& enumNames(EnumTag<RuntimePlatformOSV1>) { return kRuntimePlatformOSV1Names; }

/// Images are built for the architecture of the machine's own Docker engine, so both 64-bit
/// architectures that the system runs on are admitted; any other string fails to decode.
enum class RuntimePlatformArchitectureV1 { amd64, arm64 };

inline constexpr std::pair<RuntimePlatformArchitectureV1, std::string_view>
    kRuntimePlatformArchitectureV1Names[] = {
        {RuntimePlatformArchitectureV1::amd64, "amd64"},
        {RuntimePlatformArchitectureV1::arm64, "arm64"},
};
constexpr const auto& enumNames(EnumTag<RuntimePlatformArchitectureV1>) {
  return kRuntimePlatformArchitectureV1Names;
}

/// The platform a release image is built for. Decoding admits only linux/amd64 and linux/arm64,
/// so a decoded value needs no check.
struct RuntimePlatformV1 {
  RuntimePlatformOSV1 operatingSystem = RuntimePlatformOSV1::linux;
  RuntimePlatformArchitectureV1 architecture = RuntimePlatformArchitectureV1::amd64;

  /// The platform of the architecture this program was compiled for, absent on any other.
  static std::optional<RuntimePlatformV1> thisMachine();

  /// "<os>/<architecture>", the form the engine's --platform option takes ("linux/amd64").
  std::string engineName() const;

  bool operator==(const RuntimePlatformV1&) const = default;
};

void to_json(Json& out, const RuntimePlatformV1& value);
void from_json(const Json& in, RuntimePlatformV1& value);

struct RuntimePlatformDigestsV1 {
  RuntimePlatformV1 platform;
  /// Digest of the base-image catalog; present exactly in managed JavaScript builds.
  std::optional<std::string> buildCatalogSHA256 = std::nullopt;
  /// Digest of the exact bytes of the container file the build uses.
  std::string containerfileSHA256;
  /// Digests of the base images: ascending, distinct, at most `maximumBaseImageDigests`.
  std::vector<std::string> baseImageSHA256;

  static constexpr std::size_t maximumBaseImageDigests = 16;

  /// Throws RuntimePlanValidationError for the first failing rule, in this order:
  /// "build.platform_digests.containerfile_sha256", "build.platform_digests.base_image_sha256"
  /// (count, order, duplicates and form alike), "build.platform_digests.build_catalog_sha256"
  /// (only when present). Nothing is sorted on the caller's behalf.
  void validate() const;

  bool operator==(const RuntimePlatformDigestsV1&) const = default;
};

void to_json(Json& out, const RuntimePlatformDigestsV1& value);
void from_json(const Json& in, RuntimePlatformDigestsV1& value);

}  // namespace corvel
