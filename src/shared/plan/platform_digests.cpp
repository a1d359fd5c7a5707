/*
 * Turns a release image's platform and input digests into JSON and back, and checks the digests.
 * Decoding settles field types and the platform's names but leaves the digest strings as they
 * came, so a decoded value has to pass through `validate()` before its digests are relied on.
 * Validation stops at the first failure and reports it by one of the field names below.
 */
#include "shared/plan/platform_digests.h"

#include <algorithm>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

constexpr const char* kContainerfileField = "build.platform_digests.containerfile_sha256";
constexpr const char* kBaseImagesField = "build.platform_digests.base_image_sha256";
constexpr const char* kCatalogField = "build.platform_digests.build_catalog_sha256";

// An empty list passes, since the three algorithms below accept an empty range. Sixteen entries
// pass too, seventeen do not.
bool isValidBaseImageList(const std::vector<std::string>& digests) {
  if (digests.size() > RuntimePlatformDigestsV1::maximumBaseImageDigests) return false;
  if (!std::is_sorted(digests.begin(), digests.end())) return false;
  // Sorted, so a duplicate sits next to its twin.
  if (std::adjacent_find(digests.begin(), digests.end()) != digests.end()) return false;
  return std::all_of(digests.begin(), digests.end(), [](const std::string& digest) {
    // The validator reports a bad digest by throwing. Turning that into false lets `validate()`
    // raise the same error for count, order, duplicates and form; exceptions of other types pass
    // through.
    try {
      RuntimePlanV1Validator::digest(digest, kBaseImagesField);
      return true;
    } catch (const RuntimePlanValidationError&) {
      return false;
    }
  });
}

}  // namespace

std::optional<RuntimePlatformV1> RuntimePlatformV1::thisMachine() {
#if defined(__x86_64__)
  return RuntimePlatformV1{RuntimePlatformOSV1::linux, RuntimePlatformArchitectureV1::amd64};
#elif defined(__aarch64__)
  return RuntimePlatformV1{RuntimePlatformOSV1::linux, RuntimePlatformArchitectureV1::arm64};
#else
  return std::nullopt;
#endif
}

std::string RuntimePlatformV1::engineName() const {
  std::string name(rawValue(operatingSystem));
  name += '/';
  name += rawValue(architecture);
  return name;
}

void to_json(Json& out, const RuntimePlatformV1& value) {
  out = Json::object();
  putField(out, "operating_system", value.operatingSystem);
  putField(out, "architecture", value.architecture);
}

void from_json(const Json& in, RuntimePlatformV1& value) {
  value.operatingSystem = requireField<RuntimePlatformOSV1>(in, "operating_system");
  value.architecture = requireField<RuntimePlatformArchitectureV1>(in, "architecture");
}

void RuntimePlatformDigestsV1::validate() const {
  RuntimePlanV1Validator::digest(containerfileSHA256, kContainerfileField);
  if (!isValidBaseImageList(baseImageSHA256)) throw RuntimePlanValidationError(kBaseImagesField);
  // An absent catalog skips the check, but a present empty string does not and fails as malformed.
  if (buildCatalogSHA256) RuntimePlanV1Validator::digest(*buildCatalogSHA256, kCatalogField);
}

void to_json(Json& out, const RuntimePlatformDigestsV1& value) {
  out = Json::object();
  putField(out, "platform", value.platform);
  putOptional(out, "build_catalog_sha256", value.buildCatalogSHA256);
  putField(out, "containerfile_sha256", value.containerfileSHA256);
  // Written even when empty, as `[]`, because `from_json` requires the key.
  putField(out, "base_image_sha256", value.baseImageSHA256);
}

void from_json(const Json& in, RuntimePlatformDigestsV1& value) {
  value.platform = requireField<RuntimePlatformV1>(in, "platform");
  // A missing key and a null both decode to an absent catalog.
  value.buildCatalogSHA256 = optionalField<std::string>(in, "build_catalog_sha256");
  value.containerfileSHA256 = requireField<std::string>(in, "containerfile_sha256");
  value.baseImageSHA256 = requireField<std::vector<std::string>>(in, "base_image_sha256");
}

}  // namespace corvel
