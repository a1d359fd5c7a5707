// What a Node project's package.json decides for a managed build: the framework, the package
// manager and its exact version, and the Node major of the catalog it runs on. Every step gives
// a definite answer or throws ManagedFrameworkAdapterFailure; nothing is guessed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/deploy/managed_build_catalog.h"
#include "agent/host/build_context_snapshot.h"
#include "shared/foundation/json.h"

namespace tavrin {

/// The declaration order matters: the first eight cases are the Node frameworks.
enum class ManagedFramework {
  nextjs,
  vinext,
  viteReact,
  viteVue,
  nuxt,
  svelteKit,
  astro,
  genericNode,
  fastapiPython,
  rust,
  customContainerfile,
};

inline constexpr std::pair<ManagedFramework, std::string_view> kManagedFrameworkNames[] = {
    {ManagedFramework::nextjs, "nextjs"},
    {ManagedFramework::vinext, "vinext"},
    {ManagedFramework::viteReact, "vite_react"},
    {ManagedFramework::viteVue, "vite_vue"},
    {ManagedFramework::nuxt, "nuxt"},
    {ManagedFramework::svelteKit, "sveltekit"},
    {ManagedFramework::astro, "astro"},
    {ManagedFramework::genericNode, "generic_node"},
    {ManagedFramework::fastapiPython, "fastapi_python"},
    {ManagedFramework::rust, "rust"},
    {ManagedFramework::customContainerfile, "custom_containerfile"},
};
constexpr const auto& enumNames(corvel::EnumTag<ManagedFramework>) {
  return kManagedFrameworkNames;
}

/// One of the eight frameworks that build on a catalog Node image.
bool isNodeFramework(ManagedFramework framework);

enum class ManagedPackageManager { npm, pnpm, yarn };

inline constexpr std::pair<ManagedPackageManager, std::string_view> kManagedPackageManagerNames[] =
    {
        {ManagedPackageManager::npm, "npm"},
        {ManagedPackageManager::pnpm, "pnpm"},
        {ManagedPackageManager::yarn, "yarn"},
};
constexpr const auto& enumNames(corvel::EnumTag<ManagedPackageManager>) {
  return kManagedPackageManagerNames;
}

/// Project JSON (package.json, lock files) is parsed with this nesting bound.
inline constexpr std::size_t kMaximumProjectJsonDepth = 256;

/// Parses JSON read from a project: JsonDecodeError for text that is not JSON or nests deeper
/// than the bound.
corvel::Json parseProjectJson(std::span<const std::uint8_t> bytes);

struct PackageManagerDeclaration {
  ManagedPackageManager manager = ManagedPackageManager::npm;
  std::string version;  // exact

  bool operator==(const PackageManagerDeclaration&) const = default;
};

/// What managed builds read from package.json.
struct PackageManifest {
  /// dependencies, devDependencies and peerDependencies merged in that order.
  std::map<std::string, std::string> dependencies;
  /// Empty unless "scripts" is an object of strings only.
  std::map<std::string, std::string> scripts;
  std::optional<std::string> nodeEngine;
  std::optional<PackageManagerDeclaration> packageManager;

  /// Parse errors pass through as parseProjectJson throws them; the rest are
  /// ManagedFrameworkAdapterFailure.
  static PackageManifest fromData(std::span<const std::uint8_t> data);

  bool has(std::string_view name) const { return dependencies.contains(std::string(name)); }

  bool operator==(const PackageManifest&) const = default;
};

ManagedFramework detectFramework(const PackageManifest& manifest);

struct DetectedPackageManager {
  ManagedPackageManager manager = ManagedPackageManager::npm;
  bool usesFrozenLockfile = false;

  bool operator==(const DetectedPackageManager&) const = default;
};

/// From the lock files at the top of the project and the manifest's declaration; the project's
/// own errors pass through.
DetectedPackageManager detectPackageManager(const ManagedProjectInspecting& inspector,
                                            const PackageManifest& manifest);

/// The lowest supported major that `nodeEngine` allows.
std::int64_t detectNodeMajor(const std::optional<std::string>& nodeEngine,
                             const std::vector<std::int64_t>& supportedMajors);

/// One "||" alternative of engines.node: a hyphen range, or tokens that must all allow.
bool nodeEngineClause(std::string_view clause, std::int64_t candidate);
/// One comparator token (">=22", "^24.2.0", "v22", "*").
bool nodeEngineToken(std::string_view token, std::int64_t candidate);
/// The piece before the first "." as a signed decimal integer.
std::optional<std::int64_t> nodeMajor(std::string_view version);

/// The exact package-manager version of the build: the declared one, else the image's default.
std::string validatePackageManager(ManagedPackageManager manager, const PackageManifest& manifest,
                                   const ManagedBuildBaseImage& base);

}  // namespace tavrin
