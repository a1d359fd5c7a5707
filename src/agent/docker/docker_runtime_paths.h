// The Docker runtime directories of one hosting profile and the store of deployment records in
// it: one compact JSON file per deployed container, deployments/<providerInstance>.json. The
// files are the agent's list of what it runs in Docker, so one file that cannot be trusted fails
// every load: it could name Docker objects that are not the agent's own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/error.h"

namespace tavrin {

struct DockerDeploymentRecord;

/// The three directories of the Docker runtime, all owner-only (0700). Plain value; copy freely.
struct DockerRuntimePaths {
  std::filesystem::path root;       // the runtime root; the journal lies directly inside it
  std::filesystem::path state;      // root/deployments: the record files
  std::filesystem::path temporary;  // root/temporary: build-context scratch space

  /// The paths under `runtimeRoot`; creates nothing.
  static DockerRuntimePaths forRuntimeRoot(const std::filesystem::path& runtimeRoot);

  /// The runtime root of a hosting profile below `dataRoot` (the agent's data directory):
  /// dataRoot/Tavrin/DockerRuntime for the profile on legacy storage, else
  /// dataRoot/Tavrin/HostingProfiles/<profileId>/DockerRuntime. Creates nothing.
  static DockerRuntimePaths forHostingProfile(const std::filesystem::path& dataRoot,
                                              std::string_view profileId, bool usesLegacyStorage);

  /// Creates root, state and temporary in that order and forces mode 0700 on each, so an
  /// existing wider directory is narrowed. The first failure is thrown as a SystemError; the
  /// directories handled before it stay as they are.
  void prepare() const;

  bool operator==(const DockerRuntimePaths&) const = default;
};

/// Largest record file the store writes or reads.
inline constexpr std::size_t kDockerDeploymentRecordMaximumBytes = 1024 * 1024;

/// What reading an owner-only file found.
struct OwnerOnlyFileContent {
  enum class Status { read, missing, invalid };
  Status status = Status::invalid;
  std::string bytes;  // only for `read`
};

/// Reads `name` relative to `directoryFd` (or AT_FDCWD) without following a symbolic link. It
/// must be a regular file owned by this effective user, mode exactly 0600, with one link, 1 to
/// `maximumBytes` long, and unchanged (device, inode, mode, links, size, mtime, ctime) across
/// the read. `missing` only when the name does not exist.
OwnerOnlyFileContent readOwnerOnlyFile(int directoryFd, const std::filesystem::path& name,
                                       std::size_t maximumBytes);

/// Replaces `target` with `bytes` and mode 0600 so that readers see the old or the new
/// content, never a mix: a temporary file in the same directory, fsync, rename, fsync of the
/// directory; the temporary is removed on failure. Survives a crash of the agent; after a power
/// loss either version may remain. Throws SystemError.
void writeOwnerOnlyFileAtomically(const std::filesystem::path& target, std::string_view bytes);

/// Creates `directory` and each missing parent with mode 0700 from the start, then forces 0700 on
/// `directory`, so an existing wider one is narrowed. Throws SystemError.
void prepareOwnerOnlyDirectory(const std::filesystem::path& directory);

/// stateDatabaseFailed (1601) "Tavrin found an invalid runtime state record." with the
/// suggestion to leave containers running and export diagnostics.
corvel::DomainError invalidRuntimeStateRecordError();

/// The deployment records of one profile. Not thread-safe: its owner, the Docker actor,
/// serialises every call. Files carry no locks; readers rely on the atomic replace of `persist`
/// and on comparing fstat before and after each read.
class DockerDeploymentRecordStore {
 public:
  explicit DockerDeploymentRecordStore(DockerRuntimePaths paths) : paths_(std::move(paths)) {}

  const DockerRuntimePaths& paths() const { return paths_; }

  /// state/<providerInstance>.json; touches nothing. Callers pass agent-made safe identifiers.
  std::filesystem::path recordURL(std::string_view providerInstance) const;

  /// Writes or replaces the record's file atomically with mode 0600: a temporary file in the
  /// same directory, fsync, rename, fsync of the directory. A crash leaves the old or the new
  /// content, never a mix. Refuses (invalid-record error) a provider instance that is not a safe
  /// identifier and an encoding over 1 MiB; system failures throw SystemError. Creates no
  /// directory: `prepare()` must have run.
  void persist(const DockerDeploymentRecord& record) const;

  /// Every record, by ascending file name. Runs `prepare()` first. Any entry ending in ".json"
  /// that is not a regular file with one link, owned by this user with mode 0600 and 1 byte to
  /// 1 MiB long, that changes while read, does not decode or is named after another provider
  /// instance fails the whole call with the invalid-record error; nothing is repaired.
  std::vector<DockerDeploymentRecord> loadAllRecords() const;

  /// Deletes the record's file; a missing file is no error.
  void removeRecord(std::string_view providerInstance) const;

 private:
  DockerRuntimePaths paths_;
};

}  // namespace tavrin
