/*
 * Validates a build plan and converts it to and from JSON. Validation runs from the outside in:
 * the platform digests, then whether the blocks fit the kind, then the rules of the one block that
 * applies, and the first broken rule throws with its field path. Decoding checks only shapes and
 * raw values, so a decoded plan still needs validate() before its kind can be trusted to match its
 * blocks.
 */
#include "shared/plan/build_plan.h"

#include <algorithm>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

// These paths follow the JSON keys and travel inside the thrown errors, where the tests compare
// them as text.
constexpr const char* kKindField = "build.kind";
constexpr const char* kManagedFrameworkField = "build.custom_docker.managed_framework";
constexpr const char* kManagedJavaScriptField = "build.managed_javascript";

}  // namespace

// The order of the checks decides what is reported when several rules are broken: Node major 20
// with an empty version reports the major.
void RuntimeManagedJavaScriptBuildV1::validate(
    const RuntimePlatformDigestsV1& platformDigests) const {
  if (std::find(supportedNodeMajors.begin(), supportedNodeMajors.end(), nodeMajor) ==
      supportedNodeMajors.end()) {
    throw RuntimePlanValidationError("build.managed_javascript.node_major");
  }
  RuntimePlanV1Validator::exactSemanticVersion(packageManagerVersion,
                                               "build.managed_javascript.package_manager_version");
  // The field's default is 0, so a block whose catalog version was never set is refused here.
  if (catalogVersion == 0 || !platformDigests.buildCatalogSHA256) {
    throw RuntimePlanValidationError(kManagedJavaScriptField);
  }
  // The base image must be one the platform digests pin, so the plan hash covers it.
  auto pinned = RuntimePlanV1Validator::pinnedImageDigest(baseImageReference);
  const auto& listed = platformDigests.baseImageSHA256;
  // The test for an absent digest comes first because the search reads *pinned. An empty list
  // matches nothing, so it is refused as well.
  if (!pinned || std::find(listed.begin(), listed.end(), *pinned) == listed.end()) {
    throw RuntimePlanValidationError(kManagedJavaScriptField);
  }
}

void to_json(Json& out, const RuntimeManagedJavaScriptBuildV1& value) {
  out = Json::object();
  putField(out, "framework", value.framework);
  putField(out, "node_major", value.nodeMajor);
  putField(out, "package_manager", value.packageManager);
  putField(out, "package_manager_version", value.packageManagerVersion);
  putField(out, "catalog_version", value.catalogVersion);
  putField(out, "base_image_reference", value.baseImageReference);
}

// Each key is required, so no default survives decoding. Values are not checked for meaning: a
// Node major of 18 decodes and fails later in validate().
void from_json(const Json& in, RuntimeManagedJavaScriptBuildV1& value) {
  value.framework = requireField<RuntimeManagedFrameworkV1>(in, "framework");
  value.nodeMajor = requireField<std::int64_t>(in, "node_major");
  value.packageManager = requireField<RuntimePackageManagerV1>(in, "package_manager");
  value.packageManagerVersion = requireField<std::string>(in, "package_manager_version");
  value.catalogVersion = requireField<std::uint64_t>(in, "catalog_version");
  value.baseImageReference = requireField<std::string>(in, "base_image_reference");
}

void RuntimeCustomDockerBuildV1::validate() const {
  if (!managedFramework) return;
  // An empty optional never equals a value, so an absent policy falls through to the throw just as
  // imageDeclared does.
  if (runtimePolicy == RuntimeCustomDockerRuntimePolicyV1::managedHardened) return;
  // A generated container file is the system's own: it never runs with the image's say-so, and
  // an absent policy is not enough to prove that.
  throw RuntimePlanValidationError(kManagedFrameworkField);
}

void to_json(Json& out, const RuntimeCustomDockerBuildV1& value) {
  out = Json::object();
  putField(out, "containerfile", value.containerfile);
  putOptional(out, "runtime_policy", value.runtimePolicy);
  putOptional(out, "managed_framework", value.managedFramework);
}

void from_json(const Json& in, RuntimeCustomDockerBuildV1& value) {
  value.containerfile = requireField<RuntimeContainerfileNameV1>(in, "containerfile");
  value.runtimePolicy = optionalField<RuntimeCustomDockerRuntimePolicyV1>(in, "runtime_policy");
  value.managedFramework =
      optionalField<RuntimeManagedContainerFrameworkV1>(in, "managed_framework");
}

void RuntimeBuildPlanV1::validate() const {
  // This runs before the kind is looked at, so a malformed catalog digest in a custom build is
  // reported as a digest error and not as build.kind.
  platformDigests.validate();
  switch (kind) {
    case RuntimeBuildKindV1::customDocker:
      // A custom build may not carry a catalog digest. The test for the block also makes the call
      // through customDocker below valid.
      if (!customDocker || managedJavaScript || platformDigests.buildCatalogSHA256) {
        throw RuntimePlanValidationError(kKindField);
      }
      customDocker->validate();
      return;
    case RuntimeBuildKindV1::managedJavaScript:
      // A missing catalog digest is not tested here; the managed block checks it and reports it
      // under its own path.
      if (!managedJavaScript || customDocker) throw RuntimePlanValidationError(kKindField);
      managedJavaScript->validate(platformDigests);
      return;
  }
}

// Looks at the blocks and never at the kind, so it also answers for a plan that has not been
// validated.
std::optional<std::string> RuntimeBuildPlanV1::frameworkIdentifier() const {
  if (managedJavaScript) return std::string(rawValue(managedJavaScript->framework));
  if (customDocker && customDocker->managedFramework) {
    return std::string(rawValue(*customDocker->managedFramework));
  }
  return std::nullopt;
}

bool RuntimeBuildPlanV1::usesImageDeclaredRuntimePolicy() const {
  // The block is tested before its policy is read, so a custom plan without its block gives false.
  return kind == RuntimeBuildKindV1::customDocker && customDocker &&
         customDocker->runtimePolicy == RuntimeCustomDockerRuntimePolicyV1::imageDeclared;
}

void to_json(Json& out, const RuntimeBuildPlanV1& value) {
  out = Json::object();
  putField(out, "kind", value.kind);
  putOptional(out, "managed_javascript", value.managedJavaScript);
  putOptional(out, "custom_docker", value.customDocker);
  putField(out, "platform_digests", value.platformDigests);
}

void from_json(const Json& in, RuntimeBuildPlanV1& value) {
  value.kind = requireField<RuntimeBuildKindV1>(in, "kind");
  // Both blocks are read whatever the kind says; a combination that does not fit is left for
  // validate() to refuse.
  value.managedJavaScript =
      optionalField<RuntimeManagedJavaScriptBuildV1>(in, "managed_javascript");
  value.customDocker = optionalField<RuntimeCustomDockerBuildV1>(in, "custom_docker");
  value.platformDigests = requireField<RuntimePlatformDigestsV1>(in, "platform_digests");
}

}  // namespace corvel
