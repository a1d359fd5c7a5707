// The build block of a runtime plan: how a release image is built, either by a managed
// JavaScript build from a pinned Node base image or from a container file at the root of the
// build context, together with the platform digests that pin the build's inputs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/foundation/json.h"
#include "shared/plan/plan_kinds.h"
#include "shared/plan/platform_digests.h"

namespace corvel {

// The tables of RuntimeManagedFrameworkV1, RuntimePackageManagerV1 and
// RuntimeContainerfileNameV1 list every case in declaration order, as the agent reports them.

enum class RuntimeManagedFrameworkV1 {
  nextjs,
  vinext,
  viteReact,
  viteVue,
  nuxt,
  svelteKit,
  astro,
  genericNode,
};

inline constexpr std::pair<RuntimeManagedFrameworkV1, std::string_view>
    kRuntimeManagedFrameworkV1Names[] = {
        {RuntimeManagedFrameworkV1::nextjs, "nextjs"},
        {RuntimeManagedFrameworkV1::vinext, "vinext"},
        {RuntimeManagedFrameworkV1::viteReact, "vite_react"},
        {RuntimeManagedFrameworkV1::viteVue, "vite_vue"},
        {RuntimeManagedFrameworkV1::nuxt, "nuxt"},
        {RuntimeManagedFrameworkV1::svelteKit, "sveltekit"},
        {RuntimeManagedFrameworkV1::astro, "astro"},
        {RuntimeManagedFrameworkV1::genericNode, "generic_node"},
};
constexpr const auto& enumNames(EnumTag<RuntimeManagedFrameworkV1>) {
  return kRuntimeManagedFrameworkV1Names;
}

enum class RuntimePackageManagerV1 { npm, pnpm, yarn };

inline constexpr std::pair<RuntimePackageManagerV1, std::string_view>
    kRuntimePackageManagerV1Names[] = {
        {RuntimePackageManagerV1::npm, "npm"},
        {RuntimePackageManagerV1::pnpm, "pnpm"},
        {RuntimePackageManagerV1::yarn, "yarn"},
};
constexpr const auto& enumNames(EnumTag<RuntimePackageManagerV1>) {
  return kRuntimePackageManagerV1Names;
}

/// The raw value is the file name itself, matched case-sensitively.
enum class RuntimeContainerfileNameV1 { containerfile, dockerfile };

inline constexpr std::pair<RuntimeContainerfileNameV1, std::string_view>
    kRuntimeContainerfileNameV1Names[] = {
        {RuntimeContainerfileNameV1::containerfile, "Containerfile"},
        {RuntimeContainerfileNameV1::dockerfile, "Dockerfile"},
};
constexpr const auto& enumNames(EnumTag<RuntimeContainerfileNameV1>) {
  return kRuntimeContainerfileNameV1Names;
}

/// How strictly a custom Docker release is confined.
enum class RuntimeCustomDockerRuntimePolicyV1 {
  managedHardened,  // the system's hardened container profile
  imageDeclared,    // what the image itself declares
};

inline constexpr std::pair<RuntimeCustomDockerRuntimePolicyV1, std::string_view>
    kRuntimeCustomDockerRuntimePolicyV1Names[] = {
        {RuntimeCustomDockerRuntimePolicyV1::managedHardened, "managed_hardened"},
        {RuntimeCustomDockerRuntimePolicyV1::imageDeclared, "image_declared"},
};
constexpr const auto& enumNames(EnumTag<RuntimeCustomDockerRuntimePolicyV1>) {
  return kRuntimeCustomDockerRuntimePolicyV1Names;
}

/// The projects for which the system generates the container file itself.
enum class RuntimeManagedContainerFrameworkV1 { fastapiPython, rust };

inline constexpr std::pair<RuntimeManagedContainerFrameworkV1, std::string_view>
    kRuntimeManagedContainerFrameworkV1Names[] = {
        {RuntimeManagedContainerFrameworkV1::fastapiPython, "fastapi_python"},
        {RuntimeManagedContainerFrameworkV1::rust, "rust"},
};
constexpr const auto& enumNames(EnumTag<RuntimeManagedContainerFrameworkV1>) {
  return kRuntimeManagedContainerFrameworkV1Names;
}

struct RuntimeManagedJavaScriptBuildV1 {
  RuntimeManagedFrameworkV1 framework = RuntimeManagedFrameworkV1::nextjs;
  std::int64_t nodeMajor = 0;
  RuntimePackageManagerV1 packageManager = RuntimePackageManagerV1::npm;
  /// Exact version, three dot-separated numbers.
  std::string packageManagerVersion;
  /// Version of the base-image catalog the base image came from; at least 1.
  std::uint64_t catalogVersion = 0;
  /// "<name>@sha256:<hex>": the Node base image, pinned by digest.
  std::string baseImageReference;

  /// The Node majors a managed build may use, build and runtime image alike.
  static constexpr std::array<std::int64_t, 2> supportedNodeMajors = {22, 24};

  /// Throws RuntimePlanValidationError: "build.managed_javascript.node_major",
  /// "build.managed_javascript.package_manager_version", then "build.managed_javascript" when the
  /// catalog version is 0, the catalog digest is absent, or the reference pins no digest that
  /// `platformDigests` lists as a base image.
  void validate(const RuntimePlatformDigestsV1& platformDigests) const;

  bool operator==(const RuntimeManagedJavaScriptBuildV1&) const = default;
};

void to_json(Json& out, const RuntimeManagedJavaScriptBuildV1& value);
void from_json(const Json& in, RuntimeManagedJavaScriptBuildV1& value);

struct RuntimeCustomDockerBuildV1 {
  RuntimeContainerfileNameV1 containerfile = RuntimeContainerfileNameV1::dockerfile;
  /// Absent counts as managed hardened.
  std::optional<RuntimeCustomDockerRuntimePolicyV1> runtimePolicy = std::nullopt;
  /// Present when the system generated the container file; then the policy must be present and
  /// managed hardened.
  std::optional<RuntimeManagedContainerFrameworkV1> managedFramework = std::nullopt;

  /// Throws RuntimePlanValidationError with "build.custom_docker.managed_framework" when a
  /// generated container file would run under anything but an explicit managed hardened policy.
  void validate() const;

  bool operator==(const RuntimeCustomDockerBuildV1&) const = default;
};

void to_json(Json& out, const RuntimeCustomDockerBuildV1& value);
void from_json(const Json& in, RuntimeCustomDockerBuildV1& value);

struct RuntimeBuildPlanV1 {
  RuntimeBuildKindV1 kind = RuntimeBuildKindV1::managedJavaScript;
  /// Present exactly when `kind` is managedJavaScript.
  std::optional<RuntimeManagedJavaScriptBuildV1> managedJavaScript = std::nullopt;
  /// Present exactly when `kind` is customDocker.
  std::optional<RuntimeCustomDockerBuildV1> customDocker = std::nullopt;
  RuntimePlatformDigestsV1 platformDigests;

  /// Throws RuntimePlanValidationError for the first failing rule: the platform digests first
  /// ("build.platform_digests.*"), then "build.kind" when the blocks or the catalog digest do not
  /// fit the kind, then the rules of the kind's own block.
  void validate() const;

  /// The managed JavaScript framework's raw value whatever the kind, else the managed container
  /// framework's, else absent.
  std::optional<std::string> frameworkIdentifier() const;

  /// True only for a custom Docker build that explicitly asks for the image-declared policy; every
  /// other build, one without a policy included, runs under the hardened profile.
  bool usesImageDeclaredRuntimePolicy() const;

  bool operator==(const RuntimeBuildPlanV1&) const = default;
};

void to_json(Json& out, const RuntimeBuildPlanV1& value);
void from_json(const Json& in, RuntimeBuildPlanV1& value);

}  // namespace corvel
