/*
 * Keeps deployment records as owner-only JSON files, one per provider instance, below a runtime
 * root. Writing goes through a temporary file and a rename, so a reader sees the old record or the
 * new one and no half-written mix. Reading accepts only a private regular file that did not change
 * during the read, and then checks that the record belongs to the file's name. The state directory
 * must exist before persist is called; loadAllRecords prepares it itself.
 */
#include "agent/docker/docker_runtime_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "agent/docker/docker_deployment_record.h"
#include "agent/host/identifier_policy.h"
#include "platform/ipc/unique_fd.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

constexpr std::string_view kRecordSuffix = ".json";

using corvel::ipc::UniqueFd;

// write may accept fewer bytes than offered, so the loop continues from the count already written.
// An interrupted call is retried, and a return of zero is treated as an error, since it would
// otherwise loop for ever.
void writeAll(int fd, std::string_view bytes, const std::string& subject) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw corvel::SystemError::fromErrno("write", subject);
    written += static_cast<std::size_t>(put);
  }
}

// Access time is left out because the read itself may change it. The change time is included
// because it also moves when a file's modification time is set back.
bool unchangedWhileRead(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

void prepareOwnerOnlyDirectory(const std::filesystem::path& directory) {
  // Every missing component is made owner-only from the start, the intermediate ones included,
  // so no directory is ever briefly open to others.
  std::vector<std::filesystem::path> missing;
  // Climbs until an existing component is found, so `missing` lists the deepest path first. The
  // walk also ends at the root, or at an empty path when the directory is relative.
  for (auto path = directory; !path.empty() && path != path.root_path();
       path = path.parent_path()) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) break;
    missing.push_back(path);
  }
  // Walks the list backwards so that parents come before children: with only /a present, /a/b/c is
  // collected as c, b and created as b, c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the directory between the lookup and this call, so EEXIST is no
    // failure.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw corvel::SystemError::fromErrno("mkdir", it->string());
    }
  }
  // Tightens the requested directory even if it existed already; parents that were there before
  // keep their modes.
  if (::chmod(directory.c_str(), 0700) != 0) {
    throw corvel::SystemError::fromErrno("chmod", directory.string());
  }
}

OwnerOnlyFileContent readOwnerOnlyFile(int directoryFd, const std::filesystem::path& name,
                                       std::size_t maximumBytes) {
  using Status = OwnerOnlyFileContent::Status;
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  UniqueFd fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only a name that does not exist is reported as missing. Other failures, such as a symbolic
    // link refused by O_NOFOLLOW, are invalid.
    return {.status = errno == ENOENT ? Status::missing : Status::invalid, .bytes = {}};
  }
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return {};
  // Checked on the open descriptor, so the file tested is the file read. The mode must be exactly
  // 0600, with 0644 and 04600 both refused; a second hard link, another owner, an empty file or
  // one above the limit is refused too.
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1 || before.st_uid != ::geteuid() ||
      (before.st_mode & 07777) != 0600 || before.st_size < 1 ||
      static_cast<std::uint64_t>(before.st_size) > maximumBytes) {
    return {};
  }
  OwnerOnlyFileContent out{.status = Status::read,
                           .bytes = std::string(static_cast<std::size_t>(before.st_size), '\0')};
  std::size_t filled = 0;
  while (filled < out.bytes.size()) {
    const ssize_t got = ::read(fd.get(), out.bytes.data() + filled, out.bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // End of file before the buffer is full means the file shrank after its size was taken.
    if (got <= 0) return {};
    filled += static_cast<std::size_t>(got);
  }
  struct stat after {};
  // A second look at the same descriptor catches a writer that changed the file during the read,
  // including growth beyond the bytes requested.
  if (::fstat(fd.get(), &after) != 0 || !unchangedWhileRead(before, after)) return {};
  return out;
}

void writeOwnerOnlyFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path directoryPath = target.parent_path();
  std::uint8_t suffix[8];
  corvel::randomBytes(suffix);
  // The temporary file shares the target's directory because rename is atomic only within one file
  // system. For pi-1.json the name is ".pi-1.json.", 16 hex digits and ".tmp"; the leading dot
  // makes loadAllRecords pass over it.
  const std::filesystem::path temporary =
      directoryPath / ("." + target.filename().string() + "." + corvel::hexLower(suffix) + ".tmp");

  // Opened before the temporary file is created, so a failure here leaves nothing to remove.
  UniqueFd directory(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) throw corvel::SystemError::fromErrno("open", directoryPath.string());
  {
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw corvel::SystemError::fromErrno("open", temporary.string());
    try {
      writeAll(fd.get(), bytes, temporary.string());
      // Forced on the descriptor, so the umask cannot change it.
      if (::fchmod(fd.get(), 0600) != 0) {
        throw corvel::SystemError::fromErrno("fchmod", temporary.string());
      }
      // The data must reach the disk before the rename; otherwise a crash could leave the final
      // name on an empty or partial file.
      if (::fsync(fd.get()) != 0) throw corvel::SystemError::fromErrno("fsync", temporary.string());
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    throw corvel::SystemError("rename", target.string(), error);
  }
  // Makes the rename itself last through a crash. If this fails the function throws although the
  // target has already been replaced.
  if (::fsync(directory.get()) != 0) {
    throw corvel::SystemError::fromErrno("fsync", directoryPath.string());
  }
}

corvel::DomainError invalidRuntimeStateRecordError() {
  return corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::stateDatabaseFailed,
      "Tavrin found an invalid runtime state record.", std::nullopt,
      "Leave Docker containers running and export diagnostics before retrying.");
}

DockerRuntimePaths DockerRuntimePaths::forRuntimeRoot(const std::filesystem::path& runtimeRoot) {
  return {.root = runtimeRoot,
          .state = runtimeRoot / "deployments",
          .temporary = runtimeRoot / "temporary"};
}

// The legacy location ignores `profileId`. Otherwise profile p1 gets
// <dataRoot>/Tavrin/HostingProfiles/p1/DockerRuntime, so profiles do not share records.
DockerRuntimePaths DockerRuntimePaths::forHostingProfile(const std::filesystem::path& dataRoot,
                                                         std::string_view profileId,
                                                         bool usesLegacyStorage) {
  if (usesLegacyStorage) return forRuntimeRoot(dataRoot / "Tavrin" / "DockerRuntime");
  return forRuntimeRoot(dataRoot / "Tavrin" / "HostingProfiles" / std::string(profileId) /
                        "DockerRuntime");
}

void DockerRuntimePaths::prepare() const {
  // Preparing `state` would create a missing root as well, but only a call for the root itself
  // tightens one that already exists.
  prepareOwnerOnlyDirectory(root);
  prepareOwnerOnlyDirectory(state);
  prepareOwnerOnlyDirectory(temporary);
}

// Joins the name without checking it; persist and removeRecord check theirs before calling.
std::filesystem::path DockerDeploymentRecordStore::recordURL(
    std::string_view providerInstance) const {
  return paths_.state / (std::string(providerInstance) + std::string(kRecordSuffix));
}

void DockerDeploymentRecordStore::persist(const DockerDeploymentRecord& record) const {
  // The name becomes a path component: only agent-made safe identifiers may reach it.
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(record.providerInstance)) {
    throw invalidRuntimeStateRecordError();
  }
  const std::string bytes = corvel::corvelEncode(record);
  // The same bounds as readOwnerOnlyFile applies, one byte up to the maximum, so a record is not
  // stored that loading would refuse for its size.
  if (bytes.empty() || bytes.size() > kDockerDeploymentRecordMaximumBytes) {
    throw invalidRuntimeStateRecordError();
  }
  writeOwnerOnlyFileAtomically(recordURL(record.providerInstance), bytes);
}

// Loads all records or throws: one unreadable, malformed or misnamed file fails the whole call, so
// callers do not mistake a partial list for a complete one. The result is ordered by file name.
std::vector<DockerDeploymentRecord> DockerDeploymentRecordStore::loadAllRecords() const {
  // Creates the directories on first use, so a new runtime root gives an empty list instead of an
  // error.
  paths_.prepare();
  UniqueFd directory(::open(paths_.state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) throw corvel::SystemError::fromErrno("open", paths_.state.string());

  std::vector<std::string> names;
  {
    // closedir also closes the descriptor behind the listing, so it works on a duplicate and
    // `directory` stays open for the reads below.
    const int listFd = ::dup(directory.get());
    if (listFd < 0) throw corvel::SystemError::fromErrno("dup", paths_.state.string());
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listFd), ::closedir);
    if (!listing) {
      // When fdopendir fails it has not taken over the descriptor, so it is closed by hand, with
      // errno saved beforehand.
      const int error = errno;
      ::close(listFd);
      throw corvel::SystemError("opendir", paths_.state.string(), error);
    }
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) throw corvel::SystemError::fromErrno("readdir", paths_.state.string());
        break;
      }
      const std::string_view name = entry->d_name;
      if (name.starts_with('.')) continue;  // hidden entries, our temporaries among them
      if (name.size() <= kRecordSuffix.size() || !name.ends_with(kRecordSuffix)) continue;
      names.emplace_back(name);
    }
  }
  std::stable_sort(names.begin(), names.end());

  std::vector<DockerDeploymentRecord> records;
  records.reserve(names.size());
  for (const auto& name : names) {
    // Opened relative to the directory that was listed, so renaming or replacing its path
    // meanwhile does not redirect the reads. A file removed since the listing also fails the load.
    const auto file = readOwnerOnlyFile(directory.get(), name, kDockerDeploymentRecordMaximumBytes);
    if (file.status != OwnerOnlyFileContent::Status::read) throw invalidRuntimeStateRecordError();
    DockerDeploymentRecord record;
    try {
      record = corvel::corvelDecode<DockerDeploymentRecord>(file.bytes);
    } catch (const corvel::CorvelError&) {
      throw invalidRuntimeStateRecordError();
    }
    // "pi-2.json" without its five-character suffix is "pi-2", so a record of pi-1 copied under
    // that name is refused.
    if (name.substr(0, name.size() - kRecordSuffix.size()) != record.providerInstance) {
      throw invalidRuntimeStateRecordError();
    }
    records.push_back(std::move(record));
  }
  return records;
}

void DockerDeploymentRecordStore::removeRecord(std::string_view providerInstance) const {
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(providerInstance)) {
    throw invalidRuntimeStateRecordError();
  }
  const auto path = recordURL(providerInstance);
  // A record that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw corvel::SystemError::fromErrno("unlink", path.string());
  }
}

}  // namespace tavrin
