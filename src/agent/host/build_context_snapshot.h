// A sealed copy of a project folder: the folder is archived once into an agent-private file that
// has no name left and that the agent can only read, and every later metadata question and every
// build context comes from that file, so the build is the project that was inspected. Any sign
// that the sealed file changed fails the operation.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/build_context_records.h"
#include "agent/host/ustar_writer.h"
#include "platform/ipc/unique_fd.h"
#include "shared/foundation/error.h"

namespace tavrin {

// TODO: move to the deployment pipeline's folder once it lands; it owns both types.

/// The failure of a managed build adapter's question about a project. Its message is "Tavrin
/// cannot produce a production managed build: <detail>."
class ManagedFrameworkAdapterFailure : public corvel::CorvelError {
 public:
  ManagedFrameworkAdapterFailure(std::string code, std::string detail,
                                 std::optional<std::string> actionMessage = std::nullopt);

  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }
  const std::optional<std::string>& actionMessage() const { return actionMessage_; }

 private:
  std::string code_;
  std::string detail_;
  std::optional<std::string> actionMessage_;
};

/// What plan authoring and the managed build adapters may ask about a project.
class ManagedProjectInspecting {
 public:
  virtual ~ManagedProjectInspecting() = default;

  /// Whether the project holds a regular file of this top-level name.
  [[nodiscard]] virtual bool existsRegularFile(std::string_view name) const = 0;
  /// The bytes of a top-level file of at most `maximumBytes`; absent when there is none.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> readOptional(
      std::string_view name, std::int64_t maximumBytes) const = 0;
  /// Every regular file's relative path, sorted ascending.
  [[nodiscard]] virtual std::vector<std::string> regularFilePaths() const = 0;
};

/// Where sealed snapshots are made when the caller names no directory:
/// $XDG_CACHE_HOME/tavrin/build-context-snapshots (default ~/.cache). Disk-backed, since a
/// snapshot may hold up to a gigabyte for as long as a deployment runs.
[[nodiscard]] std::filesystem::path defaultSnapshotDirectory();

class SecurePreparedBuildContext;

/// The sealed snapshot. Immutable once made and only ever read with positional reads, so any
/// number of threads may ask metadata questions and stream prepared contexts at the same time.
/// Owned through shared_ptr: every prepared context keeps its snapshot, and so the sealed file,
/// alive. The sealed file disappears with the last owner.
class SecureBuildContextSnapshot : public ManagedProjectInspecting,
                                   public std::enable_shared_from_this<SecureBuildContextSnapshot> {
 public:
  struct Member {
    USTAREntryType type;
    std::uint64_t payloadOffset;  // first data byte in the sealed file
    std::uint64_t size;           // 0 for directories and symbolic links

    bool operator==(const Member&) const = default;
  };

  /// Called between the steps of sealing, with the writable descriptor, the private directory's
  /// descriptor and the file's name there, so tests can tamper where no outsider could.
  struct SealingHooksForTest {
    using Hook = std::function<void(int snapshotFd, int directoryFd, const std::string& name)>;
    Hook afterArchiveWritten = {};  // the builder finished
    Hook afterArchiveChecked = {};  // the written file was found as expected
    Hook afterReadOnlyReopen = {};  // before the name is removed
  };

  /// Seals the folder behind `directoryFileDescriptor` (which stays the caller's) into a new
  /// file in `privateDirectory`, created with mode 0700 when missing and refused unless it is
  /// a directory of this user that no one else may enter. Leaves nothing in the directory,
  /// whether it succeeds or fails. Blocks for the whole archive. Throws SecureBuildContextFailure.
  [[nodiscard]] static std::shared_ptr<const SecureBuildContextSnapshot> seal(
      int directoryFileDescriptor, const SecureBuildContextLimits& limits,
      const std::filesystem::path& privateDirectory = defaultSnapshotDirectory());

  [[nodiscard]] static std::shared_ptr<const SecureBuildContextSnapshot> sealForTest(
      int directoryFileDescriptor, const SecureBuildContextLimits& limits,
      const std::filesystem::path& privateDirectory, const SealingHooksForTest& hooks);

  SecureBuildContextSnapshot(const SecureBuildContextSnapshot&) = delete;
  SecureBuildContextSnapshot& operator=(const SecureBuildContextSnapshot&) = delete;

  /// The sealed archive's digest, size and counts.
  const SecureBuildContextReport& report() const { return report_; }
  const SecureBuildContextLimits& limits() const { return limits_; }
  const std::map<std::string, Member, std::less<>>& members() const { return members_; }

  /// Throws ManagedFrameworkAdapterFailure ("adapter_path_invalid" for a name that is not a
  /// safe top-level name, "project_metadata_invalid" for a member of another kind) and
  /// SecureBuildContextFailure when the sealed file changed.
  [[nodiscard]] bool existsRegularFile(std::string_view name) const override;

  /// Reads only the member's own bytes. Throws ManagedFrameworkAdapterFailure
  /// ("adapter_path_invalid", "project_metadata_invalid" for a member that is not a regular file
  /// or exceeds the bound) and SecureBuildContextFailure when the sealed file changed.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> readOptional(
      std::string_view name, std::int64_t maximumBytes) const override;

  /// Reads the index only.
  [[nodiscard]] std::vector<std::string> regularFilePaths() const override;

  /// A build context of the sealed archive preceded by `virtualFiles` (at most 16, each at most
  /// 1 MiB, none named like a sealed member or protected). Throws SecureBuildContextFailure.
  [[nodiscard]] SecurePreparedBuildContext prepareBuildContext(
      const std::vector<SecureBuildContextVirtualFile>& virtualFiles) const;

  int descriptorForTest() const { return descriptor_.get(); }

 private:
  friend class SecurePreparedBuildContext;

  static std::shared_ptr<const SecureBuildContextSnapshot> sealWith(
      int directoryFileDescriptor, const SecureBuildContextLimits& limits,
      const std::filesystem::path& privateDirectory, const SealingHooksForTest& hooks);

  SecureBuildContextSnapshot(SecureBuildContextReport report, corvel::ipc::UniqueFd descriptor,
                             const struct stat& sealedStatus,
                             const SecureBuildContextLimits& limits,
                             std::map<std::string, Member, std::less<>> members);

  SecureBuildContextReport streamPreparedBuildContext(
      const std::vector<std::uint8_t>& virtualPrefix, const SecureBuildContextReport& metrics,
      int outputFileDescriptor) const;
  void verifyUnchanged() const;

  SecureBuildContextReport report_;
  corvel::ipc::UniqueFd descriptor_;  // read-only; the only handle to the sealed file
  struct stat sealedStatus_;          // every later look compares against it
  SecureBuildContextLimits limits_;
  std::map<std::string, Member, std::less<>> members_;
};

/// One build's context: the generated members, then the sealed archive. May be streamed more
/// than once, from any thread, and gives the same bytes each time.
class SecurePreparedBuildContext {
 public:
  /// The counts of the combined archive; the digest is empty until a stream fills it.
  const SecureBuildContextReport& metrics() const { return metrics_; }
  const std::vector<std::uint8_t>& virtualPrefix() const { return virtualPrefix_; }

  /// Writes the whole context to `outputFileDescriptor` (open for writing; writes see EPIPE
  /// rather than a signal when the reader goes away) and returns the report with its digest.
  /// Blocks until everything is written. Throws SecureBuildContextFailure.
  [[nodiscard]] SecureBuildContextReport stream(int outputFileDescriptor) const;

 private:
  friend class SecureBuildContextSnapshot;

  SecurePreparedBuildContext(std::shared_ptr<const SecureBuildContextSnapshot> source,
                             std::vector<std::uint8_t> virtualPrefix,
                             SecureBuildContextReport metrics)
      : source_(std::move(source)),
        virtualPrefix_(std::move(virtualPrefix)),
        metrics_(std::move(metrics)) {}

  std::shared_ptr<const SecureBuildContextSnapshot> source_;
  std::vector<std::uint8_t> virtualPrefix_;
  SecureBuildContextReport metrics_;
};

}  // namespace tavrin
