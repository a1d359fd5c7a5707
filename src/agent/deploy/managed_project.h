// What the managed-build adapter reads of a sealed project: the snapshot's questions about
// top-level names, and bounded reads of regular files below the root (Python modules), which the
// snapshot answers for top-level names only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/build_context_snapshot.h"

namespace tavrin {

class ManagedProjectInspector : public ManagedProjectInspecting {
 public:
  /// The bytes of each regular file at these relative paths ("/"-separated, every component a
  /// safe top-level name), in the order given; absent for a path that names no member. A member
  /// of another kind or over `maximumBytes` fails as the snapshot's own bounded read does.
  [[nodiscard]] virtual std::vector<std::optional<std::vector<std::uint8_t>>> readRegularFiles(
      const std::vector<std::string>& relativePaths, std::int64_t maximumBytes) const = 0;
};

/// The inspector of one sealed snapshot, which it borrows: the snapshot must outlive it.
class SealedProjectInspector final : public ManagedProjectInspector {
 public:
  explicit SealedProjectInspector(const SecureBuildContextSnapshot& snapshot)
      : snapshot_(snapshot) {}

  [[nodiscard]] bool existsRegularFile(std::string_view name) const override {
    return snapshot_.existsRegularFile(name);
  }
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> readOptional(
      std::string_view name, std::int64_t maximumBytes) const override {
    return snapshot_.readOptional(name, maximumBytes);
  }
  [[nodiscard]] std::vector<std::string> regularFilePaths() const override {
    return snapshot_.regularFilePaths();
  }

  /// One pass over the sealed archive, streamed through a pipe; the pass's digest must be the
  /// snapshot's, so a changed file fails (SecureBuildContextFailure). Blocks for the whole archive.
  [[nodiscard]] std::vector<std::optional<std::vector<std::uint8_t>>> readRegularFiles(
      const std::vector<std::string>& relativePaths, std::int64_t maximumBytes) const override;

  const SecureBuildContextSnapshot& snapshot() const { return snapshot_; }

 private:
  const SecureBuildContextSnapshot& snapshot_;
};

}  // namespace tavrin
