#include "platform/codesign/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <vector>

#include "platform/codesign/bundle_files_internal.h"
#include "platform/codesign/code_signature_manifest.h"

namespace corvel::codesign {

using internal::OpenedPath;
using internal::PathOutcome;
using internal::UniqueFd;
using enum CodeSignatureStatus;

std::string_view describeCodeSignatureStatus(CodeSignatureStatus status) {
  switch (status) {
    case valid:
      return "valid";
    case notSigned:
      return "not signed";
    case unsafePath:
      return "unsafe path";
    case malformedManifest:
      return "malformed manifest";
    case badSignature:
      return "bad signature";
    case untrustedKey:
      return "signed by an untrusted key";
    case hashMismatch:
      return "executable modified since signing";
    case processGone:
      return "process gone";
    case foreignUser:
      return "process of another user";
    case processChanged:
      return "process changed while checked";
    case executableReplaced:
      return "executable replaced while running";
    case loaderInjection:
      return "dynamic loader injection in its environment";
    case foreignCode:
      return "maps code other than its executable and system libraries";
    case ioError:
      return "read error";
  }
  return "unknown";
}

namespace {

CodeSignatureStatus statusOfOpen(PathOutcome outcome) {
  switch (outcome) {
    case PathOutcome::opened:
      return valid;
    case PathOutcome::missing:
      return notSigned;
    case PathOutcome::unsafe:
      return unsafePath;
    case PathOutcome::failed:
      return ioError;
  }
  return ioError;
}

bool hasDotComponents(const std::filesystem::path& path) {
  for (const auto& part : path.relative_path()) {
    if (part == "." || part == ".." || part.empty()) return true;
  }
  return false;
}

// Digests of whole executables, by the identity and times of the file: a signed client that
// connects again, and this process's own executable, are hashed once. The change time is in the
// key because a process of the user can set a file's modification time back, never its change
// time.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;   // nanoseconds
  bool operator==(const FileVersion&) const = default;
};

FileVersion versionOf(const struct stat& status) {
  const auto nanoseconds = [](const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
          nanoseconds(status.st_ctim)};
}

class DigestCache {
 public:
  std::optional<Sha256Hash> digestOf(int fd) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) return std::nullopt;
    const FileVersion version = versionOf(before);
    {
      std::lock_guard lock(mutex_);
      auto hit = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.version == version; });
      if (hit != entries_.end()) {
        entries_.splice(entries_.begin(), entries_, hit);  // most recent first
        return hit->digest;
      }
    }
    computed_.fetch_add(1);
    auto digest = internal::sha256OfFile(fd);
    struct stat after {};
    // A file that changed while it was read is not remembered.
    if (!digest || ::fstat(fd, &after) != 0 || versionOf(after) != version) return digest;
    std::lock_guard lock(mutex_);
    entries_.push_front({version, *digest});
    if (entries_.size() > kEntries) entries_.pop_back();
    return digest;
  }

  std::uint64_t computed() const { return computed_.load(); }

 private:
  static constexpr std::size_t kEntries = 32;
  struct Entry {
    FileVersion version;
    Sha256Hash digest;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;  // Guarded by mutex_.
  std::atomic<std::uint64_t> computed_{0};
};

DigestCache& digestCache() {
  static DigestCache cache;
  return cache;
}

// Checks `executable` against its bundle's manifest. With a `runningFd` (the file a process
// executes), that file is hashed and must be the very file at the path.
CodeSignatureCheck checkExecutable(const std::filesystem::path& executable, int runningFd,
                                   const Ed25519PublicKey& trustedKey) {
  auto split = internal::splitBundlePath(executable);
  if (!split) return {notSigned, std::nullopt};
  const auto& [bundlePath, relativePath] = *split;

  OpenedPath bundle = internal::openDirectory(bundlePath);
  if (bundle.outcome != PathOutcome::opened) return {statusOfOpen(bundle.outcome), std::nullopt};
  OpenedPath manifestFile =
      internal::openRegularFileBeneath(bundle.fd.get(), kManifestRelativePath);
  if (manifestFile.outcome != PathOutcome::opened) {
    return {statusOfOpen(manifestFile.outcome), std::nullopt};
  }
  auto text = internal::readFileLimited(manifestFile.fd.get(), kMaxManifestBytes);
  if (!text) return {malformedManifest, std::nullopt};
  ManifestReading reading = readManifest(*text);
  if (!reading.manifest) return {reading.status, std::nullopt};
  const CodeSignatureManifest& manifest = *reading.manifest;
  if (manifest.signingPublicKey != trustedKey) return {untrustedKey, std::nullopt};

  const SignedExecutable* entry = manifest.find(relativePath);
  if (entry == nullptr) return {notSigned, std::nullopt};
  OpenedPath file = internal::openRegularFileBeneath(bundle.fd.get(), entry->path);
  if (file.outcome != PathOutcome::opened) return {statusOfOpen(file.outcome), std::nullopt};

  int hashedFd = file.fd.get();
  if (runningFd >= 0) {
    struct stat atPath {
    }, running{};
    if (::fstat(file.fd.get(), &atPath) != 0 || ::fstat(runningFd, &running) != 0) {
      return {ioError, std::nullopt};
    }
    if (atPath.st_dev != running.st_dev || atPath.st_ino != running.st_ino) {
      return {executableReplaced, std::nullopt};
    }
    hashedFd = runningFd;
  }
  auto digest = digestCache().digestOf(hashedFd);
  if (!digest) return {ioError, std::nullopt};
  std::string sha256 = sha256DigestString(*digest);
  if (sha256 != entry->sha256) return {hashMismatch, std::nullopt};

  return {valid, CodeIdentity{entry->identifier, entry->teamIdentifier, manifest.signingPublicKey,
                              std::move(sha256), bundlePath, relativePath}};
}

// What identifies a process across the check: its start time in clock ticks since boot
// (field 22 of stat) and its four user ids (real, effective, saved, file system).
struct ProcessMark {
  std::uint64_t startTime = 0;
  std::array<uid_t, 4> uids{};
  bool operator==(const ProcessMark&) const = default;
};

std::optional<std::string> readProcFile(int procFd, const char* name, std::size_t limit = 1 << 16) {
  int fd = ::openat(procFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd file(fd);
  // /proc files report size 0: read until the end.
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(count));
    if (out.size() > limit) return std::nullopt;
  }
}

template <class Integer>
bool parseInteger(std::string_view text, Integer& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<ProcessMark> readProcessMark(int procFd) {
  auto stat = readProcFile(procFd, "stat");
  auto status = readProcFile(procFd, "status");
  if (!stat || !status) return std::nullopt;

  // The command name in parentheses may hold spaces and parentheses: fields resume after the
  // last ')'. Field 3 (state) is the first of them, so field 22 is the 20th.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  ProcessMark mark;
  if (fields.size() < 20 || !parseInteger(fields[19], mark.startTime)) return std::nullopt;

  std::string_view lines(*status);
  std::size_t uidLine = lines.starts_with("Uid:") ? 0 : lines.find("\nUid:");
  if (uidLine == std::string_view::npos) return std::nullopt;
  lines.remove_prefix(uidLine + (uidLine == 0 ? 4 : 5));
  lines = lines.substr(0, lines.find('\n'));
  for (uid_t& uid : mark.uids) {
    std::size_t start = lines.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    lines.remove_prefix(start);
    std::size_t end = std::min(lines.find_first_of(" \t"), lines.size());
    if (!parseInteger(lines.substr(0, end), uid)) return std::nullopt;
    lines.remove_prefix(end);
  }
  return mark;
}

// Whether the process still executes the file behind `executableFd`: absent when it is gone.
std::optional<bool> runsSameFile(int procFd, int executableFd) {
  int fd = ::openat(procFd, "exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd current(fd);
  struct stat now {
  }, held{};
  if (::fstat(current.get(), &now) != 0 || ::fstat(executableFd, &held) != 0) return false;
  return now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

bool ownUser(const ProcessMark& mark) {
  const uid_t own = ::geteuid();
  for (uid_t uid : mark.uids) {
    if (uid != own) return false;
  }
  return true;
}

// The variables with which the dynamic loader loads code the executable did not ask for.
bool injectsLoader(std::string_view entry) {
  for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="}) {
    if (entry.starts_with(name) && entry.size() > name.size()) return true;
  }
  return false;
}

// A file only root can have put in place: it and every directory above it owned by root, not
// writable by group or others, no symbolic link on the way. Where the mapping's device is the
// file's, its inode must be the file's too (an overlay file system reports the lower device in
// maps, so there the path alone speaks).
bool isSystemFile(const std::string& path, dev_t device, ino_t inode) {
  if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return false;
  std::size_t end = 0;
  for (;;) {
    const std::size_t slash = path.find('/', end + 1);
    const std::string prefix = path.substr(0, slash == std::string::npos ? path.size() : slash);
    struct stat status {};
    if (::lstat(prefix.empty() ? "/" : prefix.c_str(), &status) != 0) return false;
    if (S_ISLNK(status.st_mode) || status.st_uid != 0 || (status.st_mode & 022) != 0) return false;
    if (slash == std::string::npos) {
      return S_ISREG(status.st_mode) && (status.st_dev != device || status.st_ino == inode);
    }
    end = slash;
  }
}

struct Mapping {
  bool executable = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // empty for anonymous memory
};

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode   path".
std::optional<Mapping> parseMapping(std::string_view line) {
  std::array<std::string_view, 5> fields;
  for (auto& field : fields) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    field = line.substr(0, end);
    line.remove_prefix(end);
  }
  Mapping mapping;
  if (fields[1].size() < 3) return std::nullopt;
  mapping.executable = fields[1][2] == 'x';
  const std::size_t colon = fields[3].find(':');
  unsigned major = 0, minor = 0;
  if (colon == std::string_view::npos) return std::nullopt;
  const auto majorText = fields[3].substr(0, colon), minorText = fields[3].substr(colon + 1);
  if (std::from_chars(majorText.data(), majorText.data() + majorText.size(), major, 16).ec !=
          std::errc() ||
      std::from_chars(minorText.data(), minorText.data() + minorText.size(), minor, 16).ec !=
          std::errc() ||
      !parseInteger(fields[4], mapping.inode)) {
    return std::nullopt;
  }
  mapping.device = makedev(major, minor);
  const std::size_t start = line.find_first_not_of(' ');
  if (start != std::string_view::npos) mapping.path = std::string(line.substr(start));
  return mapping;
}

}  // namespace

std::uint64_t executableDigestsComputed() { return digestCache().computed(); }

CodeSignatureCheck checkStaticCode(const std::filesystem::path& path,
                                   const Ed25519PublicKey& trustedKey) {
  try {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return {ioError, std::nullopt};
    if (hasDotComponents(absolute)) return {unsafePath, std::nullopt};
    return checkExecutable(absolute, -1, trustedKey);
  } catch (const std::exception&) {
    return {ioError, std::nullopt};
  }
}

struct RunningCode::State {
  pid_t pid = 0;
  CodeSignatureStatus status = processGone;
  UniqueFd procFd;
  UniqueFd executableFd;
  std::filesystem::path executablePath;
  ProcessMark mark;
};

RunningCode::RunningCode(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningCode::RunningCode(RunningCode&&) noexcept = default;
RunningCode& RunningCode::operator=(RunningCode&&) noexcept = default;
RunningCode::~RunningCode() = default;

RunningCode RunningCode::self() { return forProcess(::getpid()); }

RunningCode RunningCode::forProcess(pid_t pid) {
  auto state = std::make_unique<State>();
  state->pid = pid;
  auto fail = [&](CodeSignatureStatus status) {
    state->status = status;
    state->procFd = UniqueFd();
    state->executableFd = UniqueFd();
    state->executablePath.clear();
    return RunningCode(std::move(state));
  };
  if (pid <= 0) return fail(processGone);
  try {
    std::string procPath = "/proc/" + std::to_string(pid);
    int procFd = ::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return fail(errno == ENOENT ? processGone : ioError);
    state->procFd = UniqueFd(procFd);

    auto before = readProcessMark(state->procFd.get());
    if (!before) return fail(processGone);
    if (!ownUser(*before)) return fail(foreignUser);
    state->mark = *before;

    // Opening the link gives the very file the process executes, whatever its path holds now.
    int executableFd = ::openat(state->procFd.get(), "exe", O_RDONLY | O_CLOEXEC);
    if (executableFd < 0) return fail(errno == ENOENT || errno == ESRCH ? processGone : ioError);
    state->executableFd = UniqueFd(executableFd);
    std::array<char, 4096> link;
    ssize_t length = ::readlinkat(state->procFd.get(), "exe", link.data(), link.size());
    if (length <= 0 || static_cast<std::size_t>(length) == link.size()) return fail(processGone);
    std::string target(link.data(), static_cast<std::size_t>(length));
    if (target.ends_with(" (deleted)")) return fail(executableReplaced);
    state->executablePath = target;

    auto after = readProcessMark(state->procFd.get());
    if (!after) return fail(processGone);
    if (*after != *before) return fail(processChanged);
    state->status = valid;
    return RunningCode(std::move(state));
  } catch (const std::exception&) {
    return fail(ioError);
  }
}

CodeSignatureStatus RunningCode::lookupStatus() const { return state_->status; }

pid_t RunningCode::pid() const { return state_->pid; }

const std::filesystem::path& RunningCode::executablePath() const { return state_->executablePath; }

CodeSignatureCheck RunningCode::checkValidity(const Ed25519PublicKey& trustedKey) const {
  if (state_->status != valid) return {state_->status, std::nullopt};
  try {
    CodeSignatureCheck check =
        checkExecutable(state_->executablePath, state_->executableFd.get(), trustedKey);
    // Whatever the file said, it only speaks for the process if that is still the one located
    // and still runs that file (it may have exec'd other code meanwhile).
    auto now = readProcessMark(state_->procFd.get());
    if (!now) return {processGone, std::nullopt};
    if (now->startTime != state_->mark.startTime) return {processChanged, std::nullopt};
    if (!ownUser(*now)) return {foreignUser, std::nullopt};
    if (*now != state_->mark) return {processChanged, std::nullopt};
    auto sameFile = runsSameFile(state_->procFd.get(), state_->executableFd.get());
    if (!sameFile) return {processGone, std::nullopt};
    if (!*sameFile) return {processChanged, std::nullopt};
    return check;
  } catch (const std::exception&) {
    return {ioError, std::nullopt};
  }
}

CodeSignatureStatus RunningCode::checkLoadedCode() const {
  if (state_->status != valid) return state_->status;
  try {
    const int procFd = state_->procFd.get();
    // The environment it started with: a library it preloaded may have rewritten its own copy.
    auto environment = readProcFile(procFd, "environ", 4 << 20);
    if (!environment) return ioError;
    std::string_view entries(*environment);
    while (!entries.empty()) {
      const std::size_t end = std::min(entries.find('\0'), entries.size());
      if (injectsLoader(entries.substr(0, end))) return loaderInjection;
      entries.remove_prefix(std::min(end + 1, entries.size()));
    }

    struct stat executable {};
    if (::fstat(state_->executableFd.get(), &executable) != 0) return ioError;
    auto maps = readProcFile(procFd, "maps", 16 << 20);
    if (!maps) return ioError;
    std::string_view lines(*maps);
    while (!lines.empty()) {
      const std::size_t end = std::min(lines.find('\n'), lines.size());
      const std::string_view line = lines.substr(0, end);
      lines.remove_prefix(std::min(end + 1, lines.size()));
      if (line.empty()) continue;
      auto mapping = parseMapping(line);
      if (!mapping) return ioError;
      // Anonymous memory and the kernel's own pages ([vdso]) are no file to judge.
      if (!mapping->executable || mapping->path.empty() || mapping->path.front() == '[') continue;
      const bool ownExecutable =
          (mapping->device == executable.st_dev && mapping->inode == executable.st_ino) ||
          mapping->path == state_->executablePath.native();
      if (!ownExecutable && !isSystemFile(mapping->path, mapping->device, mapping->inode)) {
        return foreignCode;
      }
    }
    // The answer speaks for the process only if it is still the one located.
    auto now = readProcessMark(procFd);
    if (!now) return processGone;
    if (*now != state_->mark) return processChanged;
    return valid;
  } catch (const std::exception&) {
    return ioError;
  }
}

}  // namespace corvel::codesign
