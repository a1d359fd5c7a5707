// What the deploy tests share: real project folders sealed into snapshots, a valid catalog
// document for this machine's platform, and the code and detail of a managed-build refusal.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/deploy/managed_build_catalog.h"
#include "agent/deploy/managed_project.h"
#include "agent/host/build_context_snapshot.h"
#include "agent/host/project_folder_test_support.h"
#include "platform/ipc/unique_fd.h"
#include "shared/foundation/json.h"

namespace tavrin::deploy_test {

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string text(const std::vector<std::uint8_t>& data) {
  return {data.begin(), data.end()};
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

/// "code: detail" of the ManagedFrameworkAdapterFailure that `call` throws, or "none".
inline std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ManagedFrameworkAdapterFailure& failure) {
    return failure.code() + ": " + failure.detail();
  }
  return "none";
}

inline std::string hex64(char digit) { return std::string(64, digit); }

/// The architecture this machine's catalog images must name.
inline std::string machineArchitecture() {
  return std::string(corvel::rawValue(managedBuildPlatform().architecture));
}

inline corvel::Json catalogImage(std::int64_t major, std::string reference,
                                 std::string npmVersion) {
  return {{"node_major", major},
          {"reference", std::move(reference)},
          {"architecture", machineArchitecture()},
          {"user", "10001:10001"},
          {"npm_version", std::move(npmVersion)},
          {"pnpm_versions", {"10.34.5"}},
          {"yarn_versions", {"4.17.1", "1.22.22"}}};
}

inline const std::string kNode22Reference =
    "registry.test.invalid/tavrin/node@sha256:" + hex64('2');
inline const std::string kNode24Reference =
    "registry.test.invalid/tavrin/node@sha256:" + hex64('4');

/// A valid catalog document for this machine, pretty-printed as scripts/base-images writes one.
inline corvel::Json catalogJson() {
  return {{"schema", "tavrin.managed-build-catalog.v1"},
          {"catalog_version", 1},
          {"generated_at", "2026-07-27T00:00:00Z"},
          {"images",
           {catalogImage(22, kNode22Reference, "10.9.8"),
            catalogImage(24, kNode24Reference, "11.16.0")}}};
}

inline std::vector<std::uint8_t> catalogDocument(const corvel::Json& document = catalogJson()) {
  return bytes(document.dump(2) + "\n");
}

inline std::shared_ptr<const BuiltInManagedBuildCatalogProvider> catalogProvider(
    const corvel::Json& document = catalogJson()) {
  return std::make_shared<const BuiltInManagedBuildCatalogProvider>(
      BuiltInManagedBuildCatalogProvider::forDocument(catalogDocument(document)));
}

/// A real project folder, sealed on demand into a snapshot in a private directory beside it.
class DeployProjectTest : public ProjectFolderTest {
 protected:
  DeployProjectTest() : ProjectFolderTest("tavrin-deploy-") {}

  void write(const std::string& relative, std::string_view content) {
    writeFile(path(relative), content);
  }

  corvel::ipc::UniqueFd openProject() const {
    return corvel::ipc::UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  std::filesystem::path snapshotDirectory() const { return base_ / "snapshots"; }

  const SecureBuildContextSnapshot& seal() {
    const corvel::ipc::UniqueFd fd = openProject();
    snapshot_ =
        SecureBuildContextSnapshot::seal(fd.get(), kSecureBuildContextLimits, snapshotDirectory());
    inspector_.emplace(*snapshot_);
    return *snapshot_;
  }

  /// The inspector of a fresh snapshot of the folder as it is now.
  const SealedProjectInspector& project() {
    seal();
    return *inspector_;
  }

  std::shared_ptr<const SecureBuildContextSnapshot> snapshot_;
  std::optional<SealedProjectInspector> inspector_;
};

}  // namespace tavrin::deploy_test
