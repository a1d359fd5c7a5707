/*
 * Keeps this computer's hosting profiles in one JSON file and moves the active role from one
 * profile to another. Operations that change it take mutex_, load and check the document, edit it
 * in memory and save it whole by replacing the file. A switch runs through beginSwitch,
 * updateTransition to securingLocalData, completeSwitch, and finally reconcileActiveProfile or
 * markActiveReady, which removes the transition. The last checked document is kept, and a
 * ChangeWatch or a comparison of file stamps tells whether it still matches the file. That cache
 * and the watch have their own lock, cacheMutex_, so admissionFactsAtHand need not wait for an
 * operation that holds mutex_.
 */
#include "agent/device/hosting_profile_registry.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "shared/agent/identifier_rules.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::Timestamp;
using Error = RuntimeHostingProfileRegistryError;
using Phase = corvel::RuntimeHostingProfileTransitionPhase;
using LocalState = RuntimeHostingProfileLocalState;

bool isSafe(std::string_view value) { return corvel::RuntimeIdentifierPolicy::isSafeIdentifier(value); }

// An absent value passes; callers for whom presence matters have to test that themselves, as
// reconcileActiveProfile does.
bool isSafeWhenPresent(const std::optional<std::string>& value) { return !value || isSafe(*value); }

// Every timestamp the registry writes is whole seconds (the file's form).
Timestamp wholeSeconds(Timestamp value) {
  // Drops the fraction, so 12:00:05.9 becomes 12:00:05.
  return std::chrono::time_point_cast<std::chrono::seconds>(value);
}

std::string newLowercaseUUID() { return corvel::randomUUID(corvel::LetterCase::lower); }

// Needs no registry data, so the public methods call it before they take the lock and a bad
// identity causes no file access.
void checkIdentity(const corvel::RuntimeHostingProfileIdentityRequest& identity) {
  if (!isSafe(identity.ownerUserId) || !isSafe(identity.workspaceId) ||
      !isSafeWhenPresent(identity.verifiedDeviceId)) {
    throw Error::invalidIdentity();
  }
}

// Both ids must be present and equal; a profile without an owner or without a workspace belongs to
// nobody.
bool belongsTo(const RuntimeHostingProfileRecord& record, std::string_view ownerUserId,
               std::string_view workspaceId) {
  return record.ownerUserId && *record.ownerUserId == ownerUserId && record.workspaceId &&
         *record.workspaceId == workspaceId;
}

// True only if owner, workspace and device all agree and none is missing. The credentials' orgId
// is what is compared with the identity's workspaceId. Without a verifiedDeviceId the answer is
// false even when owner and workspace match.
bool confirms(const std::optional<RuntimeAgentSessionCredentials>& credentials,
              const corvel::RuntimeHostingProfileIdentityRequest& identity) {
  return credentials && credentials->ownerUserId &&
         *credentials->ownerUserId == identity.ownerUserId && credentials->orgId &&
         *credentials->orgId == identity.workspaceId && identity.verifiedDeviceId &&
         *identity.verifiedDeviceId == credentials->deviceId;
}

// Requires the document's activeProfileId and the record's own state to agree, and throws when
// they do not. The result refers into the document, so the document must outlive it and its
// profiles must not grow meanwhile.
const RuntimeHostingProfileRecord& activeProfile(const RuntimeHostingProfileRegistryDocument& document) {
  for (const auto& record : document.profiles) {
    if (record.profileId == document.activeProfileId && record.state == LocalState::active) {
      return record;
    }
  }
  throw Error::invalidRegistry();
}

// Gives a pointer into the profiles vector, which becomes invalid as soon as a profile is added.
RuntimeHostingProfileRecord* findProfile(RuntimeHostingProfileRegistryDocument& document,
                                         std::string_view profileId) {
  for (auto& record : document.profiles) {
    if (record.profileId == profileId) return &record;
  }
  return nullptr;
}

// Writes an edited copy back over the record with the same id. An unknown id changes nothing, so
// this cannot be used to add a profile.
void replace(const RuntimeHostingProfileRecord& record,
             RuntimeHostingProfileRegistryDocument& document) {
  if (RuntimeHostingProfileRecord* existing = findProfile(document, record.profileId)) {
    *existing = record;
  }
}

corvel::RuntimeHostingProfileStatus statusFor(
    const RuntimeHostingProfileRecord& record,
    const std::optional<RuntimeHostingProfileTransition>& transition) {
  using Disposition = corvel::RuntimeHostingProfileDisposition;
  // The order of the tests matters: a pending resume wins even when the profile has no device yet,
  // and only a profile with a device and nothing to resume counts as sameProfile.
  return {.disposition = record.resumePending ? Disposition::readyToResume
                         : !record.deviceId   ? Disposition::unprepared
                                              : Disposition::sameProfile,
          .profileId = record.profileId,
          .usesLegacyWorkspaceStore = record.usesLegacyStorage,
          .appCount = record.resumeSnapshot.appCount,
          .databaseCount = record.resumeSnapshot.databaseCount,
          .transitionPhase = transition ? transition->phase : Phase::idle,
          .reloadAgentRequired = false};
}

// Creates the path piece by piece: "/a/b" leads to mkdir of "/", "/a" and "/a/b", where EEXIST is
// expected for those already there.
void makeOwnerOnlyDirectory(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const auto& component : directory) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw corvel::SystemError::fromErrno("mkdir", partial.string());
    }
  }
  // mkdir leaves an existing directory's mode alone, so the last directory is set explicitly.
  // Parents that existed before keep their modes.
  if (::chmod(directory.c_str(), 0700) != 0) {
    throw corvel::SystemError::fromErrno("chmod", directory.string());
  }
}

// Syncing a file does not cover its directory entry; a rename needs the directory itself synced to
// last through a power loss.
void syncDirectory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw corvel::SystemError::fromErrno("open", directory.string());
  const int synced = ::fsync(fd);
  ::close(fd);
  if (synced != 0) throw corvel::SystemError::fromErrno("fsync", directory.string());
}

// Readers see the old or the new file, never a mix; survives a crash of this process.
void writeAtomically(const std::filesystem::path& target, std::string_view bytes,
                     const std::function<void()>& beforeReplace) {
  // The temporary file lies beside the target because rename cannot cross file systems. For
  // "registry.json" the name starts with ".registry.json.", the prefix that save looks for when it
  // clears leftovers.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"))
                              .string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw corvel::SystemError::fromErrno("mkstemp", temporary);
  // Cleans up and throws, so code after a call to it does not run. errno is put aside first
  // because close and unlink may overwrite it before the exception reads it.
  auto fail = [&](std::string_view call) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = saved;
    throw corvel::SystemError::fromErrno(call, temporary);
  };
  if (::fchmod(fd, 0600) != 0) fail("fchmod");
  std::size_t written = 0;
  // write may take fewer bytes than asked: of 10 bytes it may take 6, and the next round sends the
  // remaining 4 from offset 6. A result of 0 counts as failure, which prevents an endless loop.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    written += static_cast<std::size_t>(n);
  }
  // The content has to reach the disk before the rename; otherwise a power loss could leave the
  // final name on an empty or partial file.
  if (::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    throw corvel::SystemError::fromErrno("close", temporary);
  }
  // Runs when the new content is complete but the target still holds the old one.
  if (beforeReplace) beforeReplace();
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throw corvel::SystemError::fromErrno("rename", target.string());
  }
  syncDirectory(target.parent_path());
}

using FileStamp = RuntimeHostingProfileRegistry::FileStamp;

// The change time is part of the stamp because a program can set the modification time back, while
// the kernel updates the change time on every write and mode change.
FileStamp stampOf(const struct stat& info) {
  return {.device = static_cast<std::uint64_t>(info.st_dev),
          .inode = static_cast<std::uint64_t>(info.st_ino),
          .size = static_cast<std::int64_t>(info.st_size),
          .modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
          .modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
          .changedSeconds = static_cast<std::int64_t>(info.st_ctim.tv_sec),
          .changedNanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

// Follows the path anew, so a replaced file shows up as another inode. stampOfDescriptor stays
// with the file that was opened, even after its name points elsewhere.
std::optional<FileStamp> stampOfPath(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return stampOf(info);
}

std::optional<FileStamp> stampOfDescriptor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return stampOf(info);
}

// The file's bytes, with a stamp of the open file when it was the same before and after the
// read (else nullopt: a writer was at work, and the bytes may be a mix).
struct ReadFile {
  std::string bytes;
  std::optional<FileStamp> stamp;
};

// Stops once more than `limit` bytes are held, so memory stays within the limit plus one buffer.
// Content beyond the limit is cut off without an error here; the caller recognises it by the size.
ReadFile readWholeFile(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw corvel::SystemError::fromErrno("open", path.string());
  ReadFile read;
  const std::optional<FileStamp> before = stampOfDescriptor(fd);
  char buffer[65536];
  while (read.bytes.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throw corvel::SystemError::fromErrno("read", path.string());
    }
    if (n == 0) break;
    read.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // `before` is tested on its own because two failed fstat calls would also compare equal.
  if (const std::optional<FileStamp> after = stampOfDescriptor(fd); before && before == after) {
    read.stamp = before;
  }
  ::close(fd);
  return read;
}

// The nanosecond part may be negative and the sum still comes out right: from 100 s 900000000 ns
// to 102 s 100000000 ns is 2 s minus 0.8 s, that is 1.2 s.
std::chrono::nanoseconds sinceChange(const FileStamp& stamp, const timespec& moment) {
  return std::chrono::seconds(moment.tv_sec - stamp.changedSeconds) +
         std::chrono::nanoseconds(moment.tv_nsec - stamp.changedNanoseconds);
}

// Throws when the document has no valid active profile, so it is called after the document's
// checks.
RuntimeHostingProfileRegistry::AdmissionFacts factsOf(
    const RuntimeHostingProfileRegistryDocument& document) {
  return {.activeProfileRequiresResume = activeProfile(document).resumePending,
          .accountSwitchInProgress = document.transition.has_value()};
}

// Ids are unique in a checked document, so this gives one fixed order whatever the order in the
// file. A profile that beginSwitch appends is written last and takes its sorted place at the next
// load.
void sortProfiles(RuntimeHostingProfileRegistryDocument& document) {
  std::stable_sort(document.profiles.begin(), document.profiles.end(),
                   [](const auto& a, const auto& b) { return a.profileId < b.profileId; });
}

// File systems whose every change, by any process of this machine, reaches inotify.
bool reportsEveryChange(const std::filesystem::path& path) {
  struct statfs info {};
  // A file system that cannot be queried is treated like an unlisted one: no watch is made for it.
  if (::statfs(path.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Tells with one poll, without a look at the path, whether the file may have changed since the
// watch was made: inotify watches on the file itself (writes through any link), on each
// directory of its path (a replaced, moved, removed or re-permitted entry on the path) and the
// mount table. Made only for an absolute path of real directories and a regular file on file
// systems that report every change; elsewhere make() gives null and the caller stats the path.
// Any report, relevant or not to the one name watched in a directory, is read and judged once;
// a relevant one, a lost report or an error leaves the watch changed for good.
class RuntimeHostingProfileRegistry::ChangeWatch {
 public:
  static std::unique_ptr<ChangeWatch> make(const std::filesystem::path& file) {
    // A relative path would depend on the working directory, whose own ancestors would not be
    // watched.
    if (!file.is_absolute() || !file.has_filename()) return nullptr;
    // Held by unique_ptr from the start, so each early return below closes the descriptors opened
    // so far.
    auto watch = std::unique_ptr<ChangeWatch>(new ChangeWatch());
    watch->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->inotify_ < 0) return nullptr;
    // From the top down: a change to an entry after its directory's watch is made is reported,
    // and one before it is what the next watch (and the read after all of them) finds.
    constexpr std::uint32_t kDirectory = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                         IN_ONLYDIR | IN_DONT_FOLLOW;
    std::filesystem::path directory = file.root_path();
    // For "/srv/data/registry.json" this watches "/" for "srv", "/srv" for "data" and "/srv/data"
    // for "registry.json"; the file itself follows after the loop with an empty name.
    for (const auto& component : file.relative_path()) {
      if (!watch->add(directory, kDirectory, component.string())) return nullptr;
      directory /= component;
    }
    constexpr std::uint32_t kFile = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_DONT_FOLLOW;
    if (!watch->add(file, kFile, {})) return nullptr;
    struct stat info {};
    // With IN_DONT_FOLLOW a symbolic link would be watched instead of the file it leads to, so
    // anything but a regular file is turned down here.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    // Reports a change of this namespace's mounts made after the open.
    watch->mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (watch->mounts_ < 0) return nullptr;
    return watch;
  }

  ~ChangeWatch() {
    if (inotify_ >= 0) ::close(inotify_);
    if (mounts_ >= 0) ::close(mounts_);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  /// True while nothing that could change what the path names, or the file's bytes and modes,
  /// has been reported.
  bool quiet() noexcept {
    if (changed_) return false;
    // A mount change is signalled on the mountinfo descriptor as POLLPRI together with POLLERR.
    // poll reports POLLERR without being asked, so any bit on that descriptor counts as a change.
    pollfd watched[2] = {{inotify_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
    const int ready = ::poll(watched, 2, 0);
    if (ready == 0) return true;
    // An interrupted or failed poll also counts as a change: a needless read of the file is cheap,
    // a missed change would serve an old document.
    if (ready < 0 || watched[1].revents != 0 || (watched[0].revents & ~POLLIN) != 0) {
      changed_ = true;
      return false;
    }
    // The alignment is needed because the bytes are read as inotify_event below. 4096 bytes hold
    // at least one event with the longest possible file name, so read does not fail for lack of
    // room.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // The descriptor is non-blocking, so EAGAIN means that the queue is empty, which is the
      // normal way out of the loop.
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) {
        changed_ = true;
        break;
      }
      // Events vary in length: a 16-byte header plus `len` bytes of padded name. For
      // "registry.json" the name takes 16 bytes, so the next event begins 32 bytes further on.
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // The loop goes on after a relevant event, so the rest of the queue is drained in the same
        // call.
        if (relevant(*event)) changed_ = true;
      }
    }
    return !changed_;
  }

 private:
  ChangeWatch() = default;

  // Fails when the file system does not report every change, when the kernel refuses the watch, or
  // when the inode is already watched. Each of these makes the whole watch unusable, not just this
  // entry.
  bool add(const std::filesystem::path& path, std::uint32_t mask, std::string name) {
    if (!reportsEveryChange(path)) return false;
    const int descriptor = ::inotify_add_watch(inotify_, path.c_str(), mask);
    // The same descriptor twice would be one inode at two places on the path: not watched.
    return descriptor >= 0 && names_.emplace(descriptor, std::move(name)).second;
  }

  bool relevant(const inotify_event& event) const {
    // On overflow the kernel has dropped events, and a lost one may have concerned the watched
    // file.
    if ((event.mask & IN_Q_OVERFLOW) != 0) return true;
    const auto watched = names_.find(event.wd);
    // An event that cannot be matched to a watched place is taken as a change, in line with the
    // other doubtful cases.
    if (watched == names_.end()) return true;
    // Of the file itself, of a directory itself (moved, removed, its modes), or of the one
    // entry on the path; other entries of a directory do not matter.
    if (watched->second.empty() || event.len == 0) return true;
    return std::string_view(event.name) == watched->second;  // the name is NUL-padded
  }

  int inotify_ = -1;
  int mounts_ = -1;
  bool changed_ = false;
  // Watch descriptor -> the entry below it on the path; empty for the file itself.
  std::unordered_map<int, std::string> names_;
};

void to_json(Json& out, const RuntimeHostingProfileResumeSnapshot& value) {
  out = {{"appCount", value.appCount}, {"databaseCount", value.databaseCount}};
}

void from_json(const Json& in, RuntimeHostingProfileResumeSnapshot& value) {
  value.appCount = corvel::requireField<std::int64_t>(in, "appCount");
  value.databaseCount = corvel::requireField<std::int64_t>(in, "databaseCount");
}

void to_json(Json& out, const RuntimeHostingProfileRecord& value) {
  out = Json::object();
  corvel::putField(out, "profileId", value.profileId);
  corvel::putOptional(out, "ownerUserId", value.ownerUserId);
  corvel::putOptional(out, "workspaceId", value.workspaceId);
  corvel::putOptional(out, "deviceId", value.deviceId);
  corvel::putField(out, "usesLegacyStorage", value.usesLegacyStorage);
  corvel::putField(out, "state", value.state);
  corvel::putField(out, "resumePending", value.resumePending);
  corvel::putField(out, "resumeSnapshot", value.resumeSnapshot);
  corvel::putField(out, "createdAt", value.createdAt);
  corvel::putField(out, "updatedAt", value.updatedAt);
}

// Checks presence and type only. Identifier rules, negative counts and the relations between
// records are left to loadChecked, which sees the whole document. A profile without owner and
// workspace is valid: it is one that nobody has claimed yet.
void from_json(const Json& in, RuntimeHostingProfileRecord& value) {
  value.profileId = corvel::requireField<std::string>(in, "profileId");
  value.ownerUserId = corvel::optionalField<std::string>(in, "ownerUserId");
  value.workspaceId = corvel::optionalField<std::string>(in, "workspaceId");
  value.deviceId = corvel::optionalField<std::string>(in, "deviceId");
  value.usesLegacyStorage = corvel::requireField<bool>(in, "usesLegacyStorage");
  value.state = corvel::requireField<LocalState>(in, "state");
  value.resumePending = corvel::requireField<bool>(in, "resumePending");
  value.resumeSnapshot = corvel::requireField<RuntimeHostingProfileResumeSnapshot>(in, "resumeSnapshot");
  value.createdAt = corvel::requireField<Timestamp>(in, "createdAt");
  value.updatedAt = corvel::requireField<Timestamp>(in, "updatedAt");
}

void to_json(Json& out, const RuntimeHostingProfileTransition& value) {
  out = Json::object();
  corvel::putField(out, "transitionId", value.transitionId);
  corvel::putField(out, "sourceProfileId", value.sourceProfileId);
  corvel::putField(out, "targetProfileId", value.targetProfileId);
  corvel::putField(out, "phase", value.phase);
  corvel::putField(out, "appCount", value.appCount);
  corvel::putField(out, "databaseCount", value.databaseCount);
  corvel::putField(out, "startedAt", value.startedAt);
  corvel::putField(out, "updatedAt", value.updatedAt);
}

void from_json(const Json& in, RuntimeHostingProfileTransition& value) {
  value.transitionId = corvel::requireField<std::string>(in, "transitionId");
  value.sourceProfileId = corvel::requireField<std::string>(in, "sourceProfileId");
  value.targetProfileId = corvel::requireField<std::string>(in, "targetProfileId");
  value.phase = corvel::requireField<Phase>(in, "phase");
  value.appCount = corvel::requireField<std::int64_t>(in, "appCount");
  value.databaseCount = corvel::requireField<std::int64_t>(in, "databaseCount");
  value.startedAt = corvel::requireField<Timestamp>(in, "startedAt");
  value.updatedAt = corvel::requireField<Timestamp>(in, "updatedAt");
}

void to_json(Json& out, const RuntimeHostingProfileRegistryDocument& value) {
  out = Json::object();
  corvel::putField(out, "schema", value.schema);
  corvel::putField(out, "activeProfileId", value.activeProfileId);
  corvel::putField(out, "profiles", value.profiles);
  corvel::putOptional(out, "transition", value.transition);
}

// A missing transition is the normal state between switches, so it is read as optional. The schema
// is read as plain text here and compared with kSchema by loadChecked.
void from_json(const Json& in, RuntimeHostingProfileRegistryDocument& value) {
  value.schema = corvel::requireField<std::string>(in, "schema");
  value.activeProfileId = corvel::requireField<std::string>(in, "activeProfileId");
  value.profiles = corvel::requireField<std::vector<RuntimeHostingProfileRecord>>(in, "profiles");
  value.transition = corvel::optionalField<RuntimeHostingProfileTransition>(in, "transition");
}

RuntimeHostingProfileRegistryError::RuntimeHostingProfileRegistryError(Kind kind)
    : corvel::CorvelError(kind == Kind::invalidIdentity
                              ? "The hosting profile identity is invalid."
                          : kind == Kind::invalidRegistry
                              ? "The hosting profile registry is invalid."
                              : "The hosting profile transition conflicts."),
      kind_(kind) {}

namespace {

// With legacy storage the directory lies directly under "Tavrin", for example
// Tavrin/DockerRuntime; otherwise under the profile, for example
// Tavrin/HostingProfiles/profile-1/DockerRuntime. Changing usesLegacyStorage on an existing
// profile would therefore point it at other data.
std::filesystem::path profileRoot(const RuntimeHostingProfileContext& context,
                                  std::string_view directoryName) {
  std::filesystem::path root = context.applicationSupportRoot / "Tavrin";
  if (context.usesLegacyStorage) return root / directoryName;
  return root / "HostingProfiles" / context.profileId / directoryName;
}

}  // namespace

std::filesystem::path RuntimeHostingProfileContext::runtimeRoot() const {
  return profileRoot(*this, "DockerRuntime");
}
std::filesystem::path RuntimeHostingProfileContext::datastoreRoot() const {
  return profileRoot(*this, "DockerRuntimeDatastores");
}
std::filesystem::path RuntimeHostingProfileContext::backupRoot() const {
  return profileRoot(*this, "DockerRuntimeDatabases");
}

std::filesystem::path userApplicationSupportDirectory() {
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory specification demands. An
  // absolute one is used as it stands, without ".local/share".
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  const char* home = std::getenv("HOME");
  std::string homeText = home != nullptr && home[0] == '/' ? home : "";
  // Without an absolute HOME the password database entry of the effective user decides, and "/" is
  // the last resort. With HOME set to /home/u the result is /home/u/.local/share.
  if (homeText.empty()) {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir) {
      homeText = entry->pw_dir;
    }
  }
  return std::filesystem::path(homeText.empty() ? "/" : homeText) / ".local" / "share";
}

RuntimeHostingProfileRegistry::RuntimeHostingProfileRegistry(
    std::filesystem::path registryURL, std::filesystem::path applicationSupportRoot, Clock now)
    : registryURL_(std::move(registryURL)),
      applicationSupportRoot_(std::move(applicationSupportRoot)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
  std::lock_guard lock(mutex_);
  std::error_code ignored;
  if (std::filesystem::exists(registryURL_, ignored)) {
    // The result is not needed; the call makes the constructor throw for an invalid file instead
    // of leaving that to the first operation.
    static_cast<void>(loadAndValidate());
    return;
  }
  const Timestamp createdAt = wholeSeconds(now_());
  // The first profile is active but has no owner, workspace or device. status,
  // statusForKnownActiveProfile or reconcileActiveProfile can claim it later for an account. It
  // uses legacy storage, so its data lies directly under "Tavrin".
  RuntimeHostingProfileRecord first{.profileId = "profile-" + newLowercaseUUID(),
                                    .usesLegacyStorage = true,
                                    .state = LocalState::active,
                                    .createdAt = createdAt,
                                    .updatedAt = createdAt};
  RuntimeHostingProfileRegistryDocument document;
  document.activeProfileId = first.profileId;
  document.profiles.push_back(std::move(first));
  save(document);
}

RuntimeHostingProfileRegistry::~RuntimeHostingProfileRegistry() = default;

std::shared_ptr<RuntimeHostingProfileRegistry> RuntimeHostingProfileRegistry::tavrinDefault() {
  const std::filesystem::path root = userApplicationSupportDirectory();
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) {
    // The error code is copied to errno because fromErrno takes its reason from there.
    errno = error.value();
    throw corvel::SystemError::fromErrno("mkdir", root.string());
  }
  return std::make_shared<RuntimeHostingProfileRegistry>(
      root / "Tavrin" / "HostingProfiles" / "registry.json", root);
}

// Gives the checked document, from the cache when the file is known to be unchanged and from disk
// otherwise. The result is shared and const; code that edits has to work on its own copy. The file
// is read and checked without cacheMutex_, so admissionFactsAtHand is not held up by the disk.
std::shared_ptr<const RuntimeHostingProfileRegistryDocument>
RuntimeHostingProfileRegistry::loadChecked() const {
  bool watchHolds = false;
  {
    std::unique_lock cacheLock(cacheMutex_);
    if (const Cached* kept = keptAndUnchanged(cacheLock)) return kept->document;
    cache_.reset();  // whatever follows, the kept document is no longer known to be the file's
    // Reading what is pending also clears what this registry's own last write reported.
    watchHolds = watch_ && watch_->quiet();
  }
  if (!watchHolds) {
    // Made before the read: the read sees every change the watch does not report.
    std::unique_ptr<ChangeWatch> fresh = ChangeWatch::make(registryURL_);
    // The watch may be null here when the path cannot be watched; keptAndUnchanged then falls back
    // to comparing file stamps.
    std::lock_guard cacheLock(cacheMutex_);
    watch_ = std::move(fresh);
  }
  // Before the read: a change after this moment gives the file another change time.
  timespec readAt{};
  ::clock_gettime(CLOCK_REALTIME, &readAt);
  const ReadFile read = readWholeFile(registryURL_, kMaximumFileBytes);
  const std::string& bytes = read.bytes;
  // readWholeFile stops soon after the limit, so a longer file is refused here before any attempt
  // to parse its cut-off text.
  if (bytes.size() > kMaximumFileBytes) throw Error::invalidRegistry();
  RuntimeHostingProfileRegistryDocument document;
  try {
    document = corvel::decodeJson<RuntimeHostingProfileRegistryDocument>(corvel::parseJson(bytes));
  } catch (const std::exception&) {
    throw Error::invalidRegistry();  // the decoding error itself is dropped
  }
  if (document.schema != RuntimeHostingProfileRegistryDocument::kSchema) {
    throw Error::invalidRegistry();
  }
  if (document.profiles.empty()) throw Error::invalidRegistry();
  // The set collapses equal ids: three profiles of which two share an id give a set of 2 against 3
  // records, and the document is refused below.
  std::set<std::string> ids;
  std::size_t activeCount = 0;
  for (const auto& record : document.profiles) {
    if (!isSafe(record.profileId) || !isSafeWhenPresent(record.ownerUserId) ||
        !isSafeWhenPresent(record.workspaceId) || !isSafeWhenPresent(record.deviceId) ||
        record.resumeSnapshot.appCount < 0 || record.resumeSnapshot.databaseCount < 0) {
      throw Error::invalidRegistry();
    }
    ids.insert(record.profileId);
    if (record.state == LocalState::active) ++activeCount;
  }
  if (ids.size() != document.profiles.size() || activeCount != 1) throw Error::invalidRegistry();
  // One active record is not enough: it must also be the one activeProfileId names, and
  // activeProfile throws if it is not.
  static_cast<void>(activeProfile(document));
  // A transition has to join two different profiles that both exist, because completeSwitch and
  // transitionTargets look them up by id.
  if (const auto& transition = document.transition) {
    if (!isSafe(transition->transitionId) ||
        transition->sourceProfileId == transition->targetProfileId ||
        !ids.contains(transition->sourceProfileId) || !ids.contains(transition->targetProfileId) ||
        transition->appCount < 0 || transition->databaseCount < 0) {
      throw Error::invalidRegistry();
    }
  }
  sortProfiles(document);
  const AdmissionFacts facts = factsOf(document);
  auto checked = std::make_shared<const Document>(std::move(document));
  // Without a stamp the file changed during the read. The document passed the checks and is
  // returned, but it is not kept, so the next call reads again.
  if (read.stamp) {
    std::lock_guard cacheLock(cacheMutex_);
    cache_ = Cached{.stamp = *read.stamp,
                    .document = checked,
                    .facts = facts,
                    .settled = sinceChange(*read.stamp, readAt) >= settleMarginFor(*read.stamp)};
  }
  return checked;
}

// If both nanosecond parts are zero, the file system probably keeps whole seconds, and writes at
// 100.2 s and 100.7 s would carry the same time. The coarse margin is used for such stamps.
std::chrono::nanoseconds RuntimeHostingProfileRegistry::settleMarginFor(
    const FileStamp& stamp) const {
  const bool wholeSeconds = stamp.modifiedNanoseconds == 0 && stamp.changedNanoseconds == 0;
  return wholeSeconds ? coarseSettleMargin_ : settleMargin_;
}

// Expects cacheLock to be held and returns with it held, but may release it in between. The
// pointer refers into cache_, so it may be used only as long as the caller keeps the lock.
const RuntimeHostingProfileRegistry::Cached* RuntimeHostingProfileRegistry::keptAndUnchanged(
    std::unique_lock<std::mutex>& cacheLock) const {
  if (!cache_ || !cache_->settled) return nullptr;
  // With a watch no file access by path is needed. A watch that has seen a change gives null, and
  // the caller must load again.
  if (watch_) return watch_->quiet() ? &*cache_ : nullptr;
  // stat may wait for the disk, so other threads get the lock meanwhile.
  cacheLock.unlock();
  const std::optional<FileStamp> current = stampOfPath(registryURL_);
  cacheLock.lock();
  // The cache is tested again because another thread may have emptied or replaced it while the
  // lock was released.
  if (!current || !cache_ || !cache_->settled || cache_->stamp != *current) return nullptr;
  return &*cache_;
}

// Takes cacheMutex_ but not mutex_ and never reads the file's content. An empty result means that
// the facts are not known at the moment, not that they are false; a load that succeeds and settles
// fills them again.
std::optional<RuntimeHostingProfileRegistry::AdmissionFacts>
RuntimeHostingProfileRegistry::admissionFactsAtHand() const noexcept {
  // The facts are copied into the result before this lock is released, so they stay valid for the
  // caller.
  std::unique_lock cacheLock(cacheMutex_);
  const Cached* kept = keptAndUnchanged(cacheLock);
  if (kept == nullptr) return std::nullopt;
  return kept->facts;
}

// Replaces the whole file with the given document. The callers hold mutex_ from their load to this
// call; otherwise two operations could start from the same document and the later save would undo
// the earlier one.
void RuntimeHostingProfileRegistry::save(const RuntimeHostingProfileRegistryDocument& document) const {
  makeOwnerOnlyDirectory(registryURL_.parent_path());
  // A writer killed between its temporary file and the rename leaves the file behind; this
  // instance is the only writer, so any such file is stale.
  const std::string leftover = "." + registryURL_.filename().string() + ".";
  std::error_code ignored;
  // Clearing leftovers is best effort: errors are ignored, since a stale temporary file does not
  // affect the registry's content.
  for (const auto& entry : std::filesystem::directory_iterator(registryURL_.parent_path(), ignored)) {
    if (entry.path().filename().string().starts_with(leftover)) {
      std::filesystem::remove(entry.path(), ignored);
    }
  }
  const std::string bytes = corvel::encodeJson(document).dump();  // sorted keys, compact
  {
    // The next operation reads the written file: a write changes its change time within the
    // settle margin anyway, and the read proves that the bytes pass the load's checks.
    std::lock_guard cacheLock(cacheMutex_);
    // Emptied before the write, so even a save that fails halfway leaves no kept document and the
    // next load looks at the file.
    cache_.reset();
  }
  writeAtomically(registryURL_, bytes, beforeSave_);
  if (::chmod(registryURL_.c_str(), 0600) != 0) {
    throw corvel::SystemError::fromErrno("chmod", registryURL_.string());
  }
}

void RuntimeHostingProfileRegistry::prepareProfileDirectory(
    const RuntimeHostingProfileRecord& record) const {
  // Legacy data lies directly under "Tavrin", as in profileRoot, so there is no directory per
  // profile to make.
  if (record.usesLegacyStorage) return;
  // The id passed the identifier policy when the document was checked or the record made.
  if (!isSafe(record.profileId)) throw Error::invalidRegistry();
  makeOwnerOnlyDirectory(applicationSupportRoot_ / "Tavrin" / "HostingProfiles" / record.profileId);
}

RuntimeHostingProfileRegistryDocument RuntimeHostingProfileRegistry::loadDocumentForTest() const {
  std::lock_guard lock(mutex_);
  return loadAndValidate();
}

RuntimeHostingProfileContext RuntimeHostingProfileRegistry::activeContext() const {
  std::lock_guard lock(mutex_);
  const auto document = loadChecked();
  const RuntimeHostingProfileRecord& active = activeProfile(*document);
  // Copies the values out, so the context stays usable after the document is released and shows
  // the profile as of this call only.
  return {active.profileId, active.usesLegacyStorage, applicationSupportRoot_};
}

std::optional<RuntimeHostingProfileTransition> RuntimeHostingProfileRegistry::currentTransition()
    const {
  std::lock_guard lock(mutex_);
  return loadChecked()->transition;
}

corvel::RuntimeHostingProfileStatus RuntimeHostingProfileRegistry::activeStatus() const {
  std::lock_guard lock(mutex_);
  const auto document = loadChecked();
  return statusFor(activeProfile(*document), document->transition);
}

bool RuntimeHostingProfileRegistry::activeProfileRequiresResume() const {
  std::lock_guard lock(mutex_);
  // The temporary document lives to the end of this expression, long enough to copy the flag out
  // of the record.
  return activeProfile(*loadChecked()).resumePending;
}

// Not a pure query: an unclaimed active profile may be claimed for the identity and saved. After
// that the answer is the active profile's status if it belongs to the identity, else
// switchRequired.
corvel::RuntimeHostingProfileStatus RuntimeHostingProfileRegistry::status(
    const Identity& identity, const std::optional<RuntimeAgentSessionCredentials>& credentials,
    std::int64_t currentAppCount, std::int64_t currentDatabaseCount) {
  checkIdentity(identity);
  std::lock_guard lock(mutex_);
  RuntimeHostingProfileRegistryDocument document = loadAndValidate();
  RuntimeHostingProfileRecord candidate = activeProfile(document);
  bool checkBelonging = true;
  if (!candidate.ownerUserId) {
    const bool unclaimed = !candidate.workspaceId;
    // With credentials, they must confirm the identity in full. Without them, only an empty
    // computer may be claimed: 0 apps and 0 databases qualify, 0 apps and 1 database do not, so
    // existing data is not assigned to an account on the identity's word alone.
    const bool mayClaim = unclaimed && (credentials ? confirms(credentials, identity)
                                                    : currentAppCount == 0 &&
                                                          currentDatabaseCount == 0);
    if (mayClaim) {
      candidate.ownerUserId = identity.ownerUserId;
      candidate.workspaceId = identity.workspaceId;
      // A claim without credentials leaves the device empty, so statusFor reports the profile as
      // unprepared until a device is recorded.
      candidate.deviceId = credentials ? std::optional(credentials->deviceId) : std::nullopt;
      candidate.updatedAt = wholeSeconds(now_());
      replace(candidate, document);
      save(document);
    } else {
      checkBelonging = false;
    }
  }
  if (checkBelonging && belongsTo(candidate, identity.ownerUserId, identity.workspaceId)) {
    return statusFor(candidate, document.transition);
  }
  // The counts here are the caller's current ones, describing what a switch would take offline,
  // while statusFor reports the counts saved for a resume.
  Status required{.disposition = corvel::RuntimeHostingProfileDisposition::switchRequired,
                  .appCount = currentAppCount,
                  .databaseCount = currentDatabaseCount,
                  .transitionPhase = document.transition ? document.transition->phase : Phase::idle};
  // The active profile has been ruled out above, so a match is a parked profile the identity used
  // before. Without a match profileId keeps its default.
  for (const auto& record : document.profiles) {
    if (belongsTo(record, identity.ownerUserId, identity.workspaceId)) {
      required.profileId = record.profileId;
      required.usesLegacyWorkspaceStore = record.usesLegacyStorage;
      break;
    }
  }
  return required;
}

// Stricter than status: claiming needs confirming credentials even on an empty computer, and a
// profile of someone else gives no value instead of switchRequired.
std::optional<corvel::RuntimeHostingProfileStatus>
RuntimeHostingProfileRegistry::statusForKnownActiveProfile(
    const Identity& identity, const std::optional<RuntimeAgentSessionCredentials>& credentials) {
  checkIdentity(identity);
  std::lock_guard lock(mutex_);
  RuntimeHostingProfileRegistryDocument document = loadAndValidate();
  RuntimeHostingProfileRecord profile = activeProfile(document);
  if (!profile.ownerUserId) {
    // confirms is false for absent credentials, so they can be dereferenced below this line.
    if (profile.workspaceId || !confirms(credentials, identity)) return std::nullopt;
    profile.ownerUserId = identity.ownerUserId;
    profile.workspaceId = identity.workspaceId;
    profile.deviceId = credentials->deviceId;
    profile.updatedAt = wholeSeconds(now_());
    replace(profile, document);
    save(document);
  }
  if (!belongsTo(profile, identity.ownerUserId, identity.workspaceId)) return std::nullopt;
  return statusFor(profile, document.transition);
}

// Tells whether the switch under way leads to this identity's profile; without a switch the answer
// is false.
bool RuntimeHostingProfileRegistry::transitionTargets(const Identity& identity) const {
  checkIdentity(identity);
  std::lock_guard lock(mutex_);
  RuntimeHostingProfileRegistryDocument document = loadAndValidate();
  if (!document.transition) return false;
  const RuntimeHostingProfileRecord* target =
      findProfile(document, document.transition->targetProfileId);
  return target && belongsTo(*target, identity.ownerUserId, identity.workspaceId);
}

RuntimeHostingProfileTransition RuntimeHostingProfileRegistry::beginSwitch(
    const Identity& identity, std::int64_t appCount, std::int64_t databaseCount) {
  checkIdentity(identity);
  std::lock_guard lock(mutex_);
  RuntimeHostingProfileRegistryDocument document = loadAndValidate();
  // One switch at a time: a second call is refused until the first transition has been removed,
  // even if it asks for the same target.
  if (document.transition) throw Error::transitionConflict();
  // A copy, not a reference: adding a profile below may move the vector's elements, and
  // source.profileId is still needed afterwards.
  const RuntimeHostingProfileRecord source = activeProfile(document);
  if (belongsTo(source, identity.ownerUserId, identity.workspaceId)) {
    throw Error::transitionConflict();
  }
  const Timestamp now = wholeSeconds(now_());
  std::optional<std::string> targetId;
  // An account that was here before gets its old profile back, with its storage and resume
  // snapshot, instead of a new one.
  for (const auto& record : document.profiles) {
    if (belongsTo(record, identity.ownerUserId, identity.workspaceId)) {
      targetId = record.profileId;
      break;
    }
  }
  if (!targetId) {
    RuntimeHostingProfileRecord created{.profileId = "profile-" + newLowercaseUUID(),
                                        .ownerUserId = identity.ownerUserId,
                                        .workspaceId = identity.workspaceId,
                                        .usesLegacyStorage = false,
                                        .state = LocalState::parked,
                                        .createdAt = now,
                                        .updatedAt = now};
    prepareProfileDirectory(created);  // a failure here saves nothing
    targetId = created.profileId;
    document.profiles.push_back(std::move(created));
  }
  RuntimeHostingProfileTransition transition{.transitionId = newLowercaseUUID(),
                                             .sourceProfileId = source.profileId,
                                             .targetProfileId = *targetId,
                                             .phase = Phase::takingAppsOffline,
                                             .appCount = std::max<std::int64_t>(appCount, 0),
                                             .databaseCount =
                                                 std::max<std::int64_t>(databaseCount, 0),
                                             .startedAt = now,
                                             .updatedAt = now};
  document.transition = transition;
  save(document);
  return transition;
}

// Records progress so that it outlives a restart. Any phase is taken here; completeSwitch and
// reconcileActiveProfile are the ones that insist on a particular phase.
RuntimeHostingProfileTransition RuntimeHostingProfileRegistry::updateTransition(Phase phase) {
  std::lock_guard lock(mutex_);
  RuntimeHostingProfileRegistryDocument document = loadAndValidate();
  if (!document.transition) throw Error::transitionConflict();
  document.transition->phase = phase;
  document.transition->updatedAt = wholeSeconds(now_());
  save(document);
  return *document.transition;
}

// Moves the active role from source to target in a single save. The transition stays in place as
// connectingAccount until the account has been connected.
corvel::RuntimeHostingProfileStatus RuntimeHostingProfileRegistry::completeSwitch() {
  std::lock_guard lock(mutex_);
  RuntimeHostingProfileRegistryDocument document = loadAndValidate();
  if (!document.transition || document.transition->phase != Phase::securingLocalData) {
    throw Error::transitionConflict();
  }
  // A reference into the document, so the phase set further down is part of what save writes.
  RuntimeHostingProfileTransition& transition = *document.transition;
  RuntimeHostingProfileRecord* sourceRecord = findProfile(document, transition.sourceProfileId);
  RuntimeHostingProfileRecord* targetRecord = findProfile(document, transition.targetProfileId);
  if (!sourceRecord || !targetRecord) throw Error::transitionConflict();
  RuntimeHostingProfileRecord source = *sourceRecord;
  RuntimeHostingProfileRecord target = *targetRecord;
  const Timestamp now = wholeSeconds(now_());
  source.state = LocalState::parked;
  // The source remembers what it was running: with 2 apps and 0 databases it is marked for resume
  // with the snapshot 2 and 0; with 0 and 0 there is nothing to resume when it becomes active
  // again.
  source.resumePending = transition.appCount > 0 || transition.databaseCount > 0;
  source.resumeSnapshot = {transition.appCount, transition.databaseCount};
  source.updatedAt = now;
  target.state = LocalState::active;
  target.updatedAt = now;
  // Both states and activeProfileId must change in the same save: loadChecked accepts only a
  // document whose single active record is the one named there.
  replace(source, document);
  replace(target, document);
  document.activeProfileId = target.profileId;
  transition.phase = Phase::connectingAccount;
  transition.updatedAt = now;
  save(document);
  using Disposition = corvel::RuntimeHostingProfileDisposition;
  // Differs from statusFor on purpose of the phase: even a target that already has a device is not
  // reported as sameProfile, because its account is still to be connected.
  return {.disposition = target.resumePending ? Disposition::readyToResume : Disposition::unprepared,
          .profileId = target.profileId,
          .usesLegacyWorkspaceStore = target.usesLegacyStorage,
          .appCount = target.resumeSnapshot.appCount,
          .databaseCount = target.resumeSnapshot.databaseCount,
          .transitionPhase = Phase::connectingAccount,
          .reloadAgentRequired = true};
}

// Brings the active profile in line with the session's credentials: claims it if nobody owns it,
// fills in a missing device and ends a switch that waits for its account. Any contradiction throws
// before something is saved.
corvel::RuntimeHostingProfileStatus RuntimeHostingProfileRegistry::reconcileActiveProfile(
    const RuntimeAgentSessionCredentials& credentials) {
  if (!credentials.ownerUserId || !credentials.orgId || !isSafe(*credentials.ownerUserId) ||
      !isSafe(*credentials.orgId) || !isSafe(credentials.deviceId)) {
    throw Error::invalidIdentity();
  }
  std::lock_guard lock(mutex_);
  RuntimeHostingProfileRegistryDocument document = loadAndValidate();
  RuntimeHostingProfileRecord profile = activeProfile(document);
  bool changed = false;
  if (profile.ownerUserId) {
    if (*profile.ownerUserId != *credentials.ownerUserId || !profile.workspaceId ||
        *profile.workspaceId != *credentials.orgId) {
      throw Error::invalidIdentity();
    }
  } else if (profile.workspaceId) {
    throw Error::invalidIdentity();
  } else {
    // An unowned profile cannot be claimed during a switch, since a target made by beginSwitch
    // already has its owner and workspace.
    if (document.transition) throw Error::transitionConflict();
    profile.ownerUserId = credentials.ownerUserId;
    profile.workspaceId = credentials.orgId;
    changed = true;
  }
  // A different device is refused rather than overwritten; markActiveReady is the method that can
  // replace a recorded device.
  if (profile.deviceId && *profile.deviceId != credentials.deviceId) throw Error::invalidIdentity();
  if (document.transition) {
    // Credentials can end a switch only after completeSwitch has made the target active. Before
    // that the active profile is still the source, and the call conflicts.
    if (document.transition->targetProfileId != profile.profileId ||
        document.transition->phase != Phase::connectingAccount) {
      throw Error::transitionConflict();
    }
    // Forces the save below even if the profile itself stays as it is, because the transition has
    // to be removed from the file.
    changed = true;
  }
  if (!profile.deviceId) {
    profile.deviceId = credentials.deviceId;
    changed = true;
  }
  // When everything already matches, no write happens and updatedAt keeps its value, so repeated
  // calls leave the file and the kept document alone.
  if (!changed) return statusFor(profile, document.transition);
  profile.updatedAt = wholeSeconds(now_());
  replace(profile, document);
  document.transition.reset();
  save(document);
  return statusFor(profile, std::nullopt);
}

// Unlike reconcileActiveProfile this never claims a profile: owner and workspace must match
// already. It removes a transition whatever its phase, and it writes on every successful call.
corvel::RuntimeHostingProfileStatus RuntimeHostingProfileRegistry::markActiveReady(
    const std::string& ownerUserId, const std::string& workspaceId,
    const std::optional<std::string>& deviceId) {
  std::lock_guard lock(mutex_);
  RuntimeHostingProfileRegistryDocument document = loadAndValidate();
  RuntimeHostingProfileRecord profile = activeProfile(document);
  if (!belongsTo(profile, ownerUserId, workspaceId)) throw Error::invalidIdentity();
  // Without a device id the recorded one is kept, not cleared.
  if (deviceId) {
    if (!isSafe(*deviceId)) throw Error::invalidIdentity();
    profile.deviceId = *deviceId;
  }
  profile.updatedAt = wholeSeconds(now_());
  replace(profile, document);
  document.transition.reset();
  save(document);
  return statusFor(profile, std::nullopt);
}

corvel::RuntimeHostingProfileStatus RuntimeHostingProfileRegistry::markResumeComplete() {
  std::lock_guard lock(mutex_);
  RuntimeHostingProfileRegistryDocument document = loadAndValidate();
  RuntimeHostingProfileRecord profile = activeProfile(document);
  // Only the flag is cleared. The snapshot stays, so the status still shows its counts, and a
  // transition under way is left untouched.
  profile.resumePending = false;
  profile.updatedAt = wholeSeconds(now_());
  replace(profile, document);
  save(document);
  return statusFor(profile, document.transition);
}

}  // namespace tavrin
