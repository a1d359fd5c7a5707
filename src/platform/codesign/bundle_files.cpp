/*
 * Walks bundle paths one component at a time with openat, reads and hashes what it opens, and
 * replaces files by writing a temporary one and renaming it. Each step of a walk starts from the
 * descriptor of the directory before it, so a path beneath the root is never resolved again from
 * the top. Results travel as an OpenedPath, whose fd is set only when the outcome is opened. The
 * reading functions take a raw descriptor and leave its position and ownership alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/codesign/bundle_files_internal.h"
#include "platform/codesign/signing_key.h"

namespace corvel::codesign::internal {

// Closes the descriptor held so far before taking the other's. Without the self check, moving an
// object onto itself would close its descriptor and then keep the dead number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

PathOutcome outcomeOfErrno(int error) {
  switch (error) {
    case ENOENT:
      return PathOutcome::missing;
    case ELOOP:    // a link where O_NOFOLLOW forbids one
    case ENOTDIR:  // a file, or a link, where a directory was expected
      return PathOutcome::unsafe;
    default:
      return PathOutcome::failed;
  }
}

// Keeps empty pieces so that the caller can refuse them: "a//b" gives "a", "" and "b", and an
// empty path gives one empty piece. The views point into the caller's string.
std::vector<std::string_view> components(std::string_view relativePath) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= relativePath.size()) {
    std::size_t end = relativePath.find('/', start);
    if (end == std::string_view::npos) end = relativePath.size();
    out.push_back(relativePath.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool isPlainComponent(std::string_view component) {
  return !component.empty() && component != "." && component != "..";
}

OpenedPath openChildDirectory(int parentFd, const std::string& name, bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return {PathOutcome::opened, UniqueFd(fd)};
    int error = errno;
    if (error != ENOENT || !create || attempt > 0) return {outcomeOfErrno(error), {}};
    // EEXIST is accepted because another process may have made the directory since the failed
    // open. The second attempt opens it with O_NOFOLLOW, so a link that appeared there is still
    // refused.
    if (::mkdirat(parentFd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return {PathOutcome::failed, {}};
    }
  }
  return {PathOutcome::failed, {}};
}

}  // namespace

OpenedPath openDirectory(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {outcomeOfErrno(errno), {}};
  return {PathOutcome::opened, UniqueFd(fd)};
}

OpenedPath openDirectoryBeneath(int rootFd, std::string_view relativePath, bool create) {
  // The duplicate lets current close what it holds at each step without ever closing the caller's
  // rootFd.
  UniqueFd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!current) return {PathOutcome::failed, {}};
  for (std::string_view component : components(relativePath)) {
    if (!isPlainComponent(component)) return {PathOutcome::unsafe, {}};
    OpenedPath next = openChildDirectory(current.get(), std::string(component), create);
    if (next.outcome != PathOutcome::opened) return next;
    current = std::move(next.fd);
  }
  return {PathOutcome::opened, std::move(current)};
}

OpenedPath openRegularFileBeneath(int rootFd, std::string_view relativePath) {
  std::size_t slash = relativePath.rfind('/');
  // "Contents/MacOS/x" splits into the directory "Contents/MacOS" and the name "x". For "/x" the
  // directory part is empty, which openDirectoryBeneath refuses, so an absolute path never gets
  // through.
  std::string_view name =
      slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
  if (!isPlainComponent(name)) return {PathOutcome::unsafe, {}};
  UniqueFd parent;
  if (slash == std::string_view::npos) {
    parent = UniqueFd(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!parent) return {PathOutcome::failed, {}};
  } else {
    OpenedPath directory = openDirectoryBeneath(rootFd, relativePath.substr(0, slash), false);
    if (directory.outcome != PathOutcome::opened) return directory;
    parent = std::move(directory.fd);
  }
  // O_NONBLOCK keeps a FIFO planted in the bundle from stalling the open.
  int fd = ::openat(parent.get(), std::string(name).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {outcomeOfErrno(errno), {}};
  UniqueFd file(fd);
  struct stat status {};
  // Asking the open descriptor, not the path, ties the check to the very file that is returned.
  if (::fstat(file.get(), &status) != 0) return {PathOutcome::failed, {}};
  if (!S_ISREG(status.st_mode)) return {PathOutcome::unsafe, {}};
  return {PathOutcome::opened, std::move(file)};
}

std::optional<Sha256Hash> sha256OfFile(int fd) {
  Sha256 hash;
  std::vector<std::uint8_t> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    // pread with its own offset hashes from byte 0 wherever the descriptor's position is.
    ssize_t count = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
    offset += count;
  }
  return hash.finish();
}

std::optional<std::string> readFileLimited(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 1 << 14> buffer;
  off_t offset = 0;
  for (;;) {
    ssize_t count = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) return out;
    // Tested before appending, so out never grows past limit: with a limit of 10, a file of 10
    // bytes is returned and one of 11 gives nullopt, as a read error does.
    if (out.size() + static_cast<std::size_t>(count) > limit) return std::nullopt;
    out.append(buffer.data(), static_cast<std::size_t>(count));
    offset += count;
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t count = ::write(fd, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

void writeFileAtomically(int directoryFd, std::string_view name, mode_t mode,
                         const std::function<bool(int fd)>& fill) {
  std::array<std::uint8_t, 8> nonce;
  randomBytes(nonce);
  std::string target(name);
  // "tavrin" becomes ".tavrin.tmp-" plus 16 hex digits. It lies in the target's own directory
  // because a rename cannot cross file systems.
  std::string temporary = "." + target + ".tmp-" + hexLower(nonce);
  int fd = ::openat(directoryFd, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw CodeSigningError("Could not create a file beside " + target + ".");
  UniqueFd file(fd);
  // The order matters: fchmod sets the exact mode, which the umask could trim at creation, and
  // fsync puts the bytes on disk before the rename can make them visible.
  bool written = ::fchmod(file.get(), mode) == 0 && fill(file.get()) && ::fsync(file.get()) == 0;
  file = UniqueFd();
  if (!written || ::renameat(directoryFd, temporary.c_str(), directoryFd, target.c_str()) != 0) {
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    throw CodeSigningError("Could not write " + target + ".");
  }
  // The rename is a change to the directory, which needs its own fsync. When this throws, the new
  // file is already in place.
  if (::fsync(directoryFd) != 0) {
    throw CodeSigningError("Could not make the new " + target + " durable.");
  }
}

std::optional<std::pair<std::filesystem::path, std::string>> splitBundlePath(
    const std::filesystem::path& executable) {
  if (!executable.is_absolute()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : executable.relative_path()) {
    std::string name = part.string();
    if (!isPlainComponent(name)) return std::nullopt;  // also a trailing slash
    names.push_back(std::move(name));
  }
  // The bundle directory needs a name of its own, and the file must come after "Contents".
  for (std::size_t index = names.size(); index-- > 1;) {
    // Searching from the end picks the innermost bundle: "/A.app/Contents/B.app/Contents/x" gives
    // "/A.app/Contents/B.app" and "Contents/x". Index 0 is never tried, so "/Contents/x" has no
    // bundle.
    if (names[index] != "Contents" || index + 1 == names.size()) continue;
    std::filesystem::path bundle = executable.root_path();
    for (std::size_t part = 0; part < index; ++part) bundle /= names[part];
    std::string relative = names[index];
    for (std::size_t part = index + 1; part < names.size(); ++part) relative += "/" + names[part];
    return std::pair{bundle, relative};
  }
  return std::nullopt;
}

}  // namespace corvel::codesign::internal
