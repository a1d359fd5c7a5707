#include "platform/codesign/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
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
  auto digest = internal::sha256OfFile(hashedFd);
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

std::optional<std::string> readProcFile(int procFd, const char* name) {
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
    if (out.size() > (1 << 16)) return std::nullopt;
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

}  // namespace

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

}  // namespace corvel::codesign
