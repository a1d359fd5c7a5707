/*
 * Turns a project folder into a USTAR archive in one pass, and stops with an exception at anything
 * unsafe, over a limit or changed while being read. The builder retains its own descriptor on the
 * folder; each stream loads the ignore rules from it, emits the virtual files, walks the tree
 * depth first and finishes the emitter before the report is taken. Entries are reached through
 * their parent's descriptor and compared with their first inspection after use. The walk's
 * component stack, counts and emitter are shared across the recursion. After a failure, part of
 * the archive may already have reached the destination.
 */
#include "agent/host/build_context_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>

#include "agent/host/ignore_rules.h"
#include "agent/host/ustar_writer.h"
#include "platform/ipc/descriptors.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using Code = SecureBuildContextFailureCode;
using corvel::ipc::UniqueFd;

// The most one read asks of the emitter's buffer; a longer file is streamed in several rounds.
constexpr std::size_t kReadChunkBytes = 65536;
constexpr std::size_t kMaximumVirtualFiles = 16;
// 1 MiB for each virtual file; the configured limit for an individual file applies as well, so the
// smaller of the two decides.
constexpr std::uint64_t kMaximumVirtualFileBytes = 1048576;
// Eleven octal digits of the size field hold values below 2^33.
constexpr std::uint64_t kUSTARSizeLimit = std::uint64_t{1} << 33;
// With these flags a symbolic link or a file put in a directory's place makes the open fail
// instead of being followed.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Device and inode are needed together, since inode numbers repeat across filesystems.
struct FileIdentity {
  dev_t device;
  ino_t inode;
};

// Control characters and DEL. Bytes from 0x80 up pass, so UTF-8 names are allowed; the parameter
// is unsigned because a plain char may be negative there and would compare as below 0x20.
bool isUnsafeNameByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

std::string errorText(int errorNumber) {
  char buffer[256];
  return ::strerror_r(errorNumber, buffer, sizeof buffer);  // the GNU form: thread-safe
}

// The path ends up in an error, so one that is over 256 bytes, not UTF-8 or holds control
// characters is replaced by a placeholder. An empty path is kept and stands for the context as a
// whole.
SecureBuildContextFailure buildContextFailure(SecureBuildContextFailureCode code,
                                              std::string_view relativePath, std::string detail) {
  const bool unsafe = relativePath.size() > 256 || !corvel::isValidUtf8(relativePath) ||
                      std::any_of(relativePath.begin(), relativePath.end(), [](char c) {
                        return isUnsafeNameByte(static_cast<unsigned char>(c));
                      });
  return SecureBuildContextFailure(code, unsafe ? "<unsafe-path>" : std::string(relativePath),
                                   std::move(detail));
}

std::string joinComponents(std::span<const std::string> components) {
  std::string path;
  for (const auto& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

[[noreturn]] void fail(Code code, std::string_view path, std::string detail) {
  throw buildContextFailure(code, path, std::move(detail));
}

// An empty parent is the project root, so its entries get no leading slash: the archive's paths
// are relative.
std::string joinPath(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  path.append(parent).append("/").append(name);
  return path;
}

/// Device, inode, mode, link count, size and both change times: what "unchanged" means for
/// every second look at an entry.
bool sameObject(const struct stat& a, const struct stat& b) {
  // The change time catches a file whose contents were altered and whose modification time was
  // then set back. The access time is left out because the walk's own reading may move it.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// For places where size and times may rightly differ, such as the output file before and after it
// is written.
bool sameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// One stream: the walk's state, its emitter and its counts. Lives for one call of stream().
class Walk {
 public:
  // Keeps references only, so the limits, rules, emitter and forbidden identity must outlive the
  // walk; streamOnce declares its own ones before it.
  Walk(const SecureBuildContextLimits& limits, const DockerIgnoreRules& rules,
       USTARArchiveEmitter& emitter, const std::optional<FileIdentity>& forbidden)
      : limits_(limits), rules_(rules), emitter_(emitter), forbidden_(forbidden) {}

  void emitVirtualFiles(int rootFd, const std::vector<SecureBuildContextVirtualFile>& files);
  void walk(int directoryFd, const struct stat& directoryStatus);

  // To be taken after the emitter is finished, when digest and byte count are final. A digest that
  // is not there yet becomes an empty string, not an error.
  SecureBuildContextReport report() const {
    return SecureBuildContextReport{
        .archiveDigest = emitter_.finalizedDigest().value_or(""),
        .archiveBytes = emitter_.byteCount(),
        .extractedBytes = extractedBytes_,
        .inspectedEntryCount = inspectedEntryCount_,
        .entryCount = entryCount_,
        .regularFileCount = regularFileCount_,
        .directoryCount = directoryCount_,
        .symbolicLinkCount = symbolicLinkCount_,
    };
  }

 private:
  std::vector<std::string> directoryEntryNames(int directoryFd, const std::string& path,
                                               std::int64_t budget);
  void validatePathComponent(std::string_view name, const std::string& path) const;
  std::uint64_t validateRegularObjectSafety(const struct stat& status,
                                            const std::string& path) const;
  std::string validatedSymbolicLinkTarget(int parentFd, const std::string& name,
                                          const std::string& path,
                                          const struct stat& inspected) const;
  void validateSymbolicLinkTarget(std::string_view target, const std::string& path) const;
  void streamRegularFile(int parentFd, const std::string& name, const std::string& path,
                         const struct stat& inspected);
  void recordEntry(const std::string& path);
  // False for every entry when no identity was given, which is the case for the writer form and
  // for destinations that are not regular files.
  bool isForbiddenOutput(const struct stat& status) const {
    return forbidden_ && status.st_dev == forbidden_->device && status.st_ino == forbidden_->inode;
  }

  const SecureBuildContextLimits& limits_;
  const DockerIgnoreRules& rules_;
  USTARArchiveEmitter& emitter_;
  const std::optional<FileIdentity>& forbidden_;
  // Components of the directory being walked; the walk pushes and pops as it descends.
  std::vector<std::string> components_;

  // File contents only; headers and padding are counted by the emitter's byte count.
  std::uint64_t extractedBytes_ = 0;
  // Counts every listed name, including protected and ignored ones, whereas entryCount_ counts
  // what enters the archive. The same maximum bounds both, so a huge ignored folder still ends the
  // stream.
  std::int64_t inspectedEntryCount_ = 0;
  std::int64_t entryCount_ = 0;
  std::int64_t regularFileCount_ = 0;
  std::int64_t directoryCount_ = 0;
  std::int64_t symbolicLinkCount_ = 0;
};

// Runs before the walk, so these members lead the archive. Each must be a top-level name that the
// project itself does not use.
void Walk::emitVirtualFiles(int rootFd, const std::vector<SecureBuildContextVirtualFile>& files) {
  const auto sorted = sortedVirtualFiles(files);
  // No value means a duplicate path or more than sixteen files; nothing has been written at this
  // point.
  if (!sorted) {
    fail(Code::invalidConfiguration, "", "virtual build members are duplicated or excessive");
  }

  for (const auto* file : *sorted) {
    const std::string& path = file->path;
    const bool safePath =
        isSafeTopLevelMemberName(path) &&
        static_cast<std::int64_t>(path.size()) <= limits_.maximumRelativePathBytes &&
        !ProtectedSourcePolicy::isExcludedComponent(path);
    if (!safePath || file->data.size() > kMaximumVirtualFileBytes ||
        file->data.size() > limits_.maximumIndividualFileBytes) {
      fail(Code::invalidConfiguration, path, "the virtual build member is unsafe or exceeds 1 MiB");
    }
    struct stat existing {};
    // Only a definite "does not exist" lets the member through. An existing entry, even a dangling
    // link since links are not followed, would lead to two claims on one name, and any other error
    // leaves the question open.
    if (::fstatat(rootFd, path.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      fail(Code::fileChanged, path,
           "the project contains an entry reserved by its managed build adapter");
    }
    const std::uint64_t size = file->data.size();
    // extractedBytes_ never passes the bound: every addition is checked first.
    if (entryCount_ + 1 > limits_.maximumEntries ||
        size > limits_.maximumExtractedBytes - extractedBytes_) {
      fail(Code::limitExceeded, path, "virtual build members exceed context limits");
    }
    // Header, data, padding, in that order: USTAR data fills whole 512-byte blocks, so 700 bytes
    // are followed by 324 of padding.
    const auto header = USTARHeader::make(path, 0644, size, USTAREntryType::regular);
    emitter_.write(header);
    if (size > 0) emitter_.write(file->data);
    emitter_.writePadding(size);
    // Virtual files also use up the walk's budget: with a maximum of 100 entries and two of them,
    // the root may list 98 names.
    ++inspectedEntryCount_;
    ++entryCount_;
    ++regularFileCount_;
    extractedBytes_ += size;
  }
}

// Expects components_ to name the directory behind directoryFd, and directoryStatus to have been
// taken before the listing. Calls itself for each subdirectory that is not protected, and leaves
// components_ as it found it on a normal return.
void Walk::walk(int directoryFd, const struct stat& directoryStatus) {
  const std::string path = joinComponents(components_);
  // The root has no components and so depth 0. With a maximum of 2, a/b may be walked but a
  // directory a/b/c fails, even an empty one.
  if (static_cast<std::int64_t>(components_.size()) > limits_.maximumDirectoryDepth) {
    fail(Code::limitExceeded, path,
         fmt::format("directory depth exceeds {}", limits_.maximumDirectoryDepth));
  }
  const std::vector<std::string> names =
      directoryEntryNames(directoryFd, path, limits_.maximumEntries - inspectedEntryCount_);
  // The whole listing is charged before any child is entered, so a subdirectory's budget already
  // allows for the siblings still waiting.
  inspectedEntryCount_ += static_cast<std::int64_t>(names.size());

  for (const std::string& name : names) {
    validatePathComponent(name, path);
    const std::string entryPath = joinPath(path, name);

    struct stat inspected {};
    if (::fstatat(directoryFd, name.c_str(), &inspected, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(Code::fileChanged, entryPath, "inspect entry failed: " + errorText(errno));
    }
    // Compared by identity, so the output is found under whatever name it has. Without this the
    // archive would try to read the file it is growing. An ignored path does not exempt it.
    if (S_ISREG(inspected.st_mode) && isForbiddenOutput(inspected)) {
      fail(Code::invalidPath, entryPath,
           "the archive output cannot be located inside its source context");
    }

    // Kinds are validated before exclusion, so a protected or ignored name cannot hide a hard
    // link, a device or an escaping link.
    const mode_t kind = inspected.st_mode & S_IFMT;
    switch (kind) {
      case S_IFREG:
        (void)validateRegularObjectSafety(inspected, entryPath);
        break;
      case S_IFLNK:
        (void)validatedSymbolicLinkTarget(directoryFd, name, entryPath, inspected);
        break;
      case S_IFDIR:
        break;
      case S_IFSOCK:
      case S_IFIFO:
      case S_IFBLK:
      case S_IFCHR:
        fail(Code::specialFile, entryPath,
             "devices, FIFOs, and sockets are not valid build-context entries");
      default:
        fail(Code::specialFile, entryPath, "the filesystem object type is not supported");
    }

    components_.push_back(name);
    // The policy judges the full list of components, so the name is pushed first and popped again
    // on the way out. A protected directory is never opened: what lies beneath is neither checked
    // nor counted, unlike the contents of an ignored one.
    if (ProtectedSourcePolicy::isExcluded(components_)) {
      components_.pop_back();
      continue;
    }
    const bool ignored = rules_.isIgnored(entryPath);

    if (kind == S_IFDIR) {
      // Opened relative to the parent's descriptor, so renaming a directory higher up cannot lead
      // the walk elsewhere.
      UniqueFd child(::openat(directoryFd, name.c_str(), kDirectoryOpenFlags));
      if (!child) fail(Code::fileChanged, entryPath, "open directory failed: " + errorText(errno));
      struct stat opened {};
      // Only the identity must match here, as nothing has been listed yet. The status of the
      // opened directory becomes the baseline for the later comparisons.
      if (::fstat(child.get(), &opened) != 0 || !sameIdentity(opened, inspected) ||
          !S_ISDIR(opened.st_mode)) {
        fail(Code::fileChanged, entryPath,
             "the directory changed while the context was being prepared");
      }
      if (!ignored) {
        recordEntry(entryPath);
        // Written ahead of the contents, with fixed permissions, so the source directory's own
        // mode does not reach the archive.
        emitter_.write(USTARHeader::make(entryPath, 0755, 0, USTAREntryType::directory));
        ++directoryCount_;
      }
      // Ignored directories are walked too: a negated rule may bring back what lies beneath,
      // and everything beneath counts against the limits.
      walk(child.get(), opened);
      struct stat after {};
      if (::fstat(child.get(), &after) != 0 || !sameObject(after, opened)) {
        fail(Code::fileChanged, entryPath,
             "the directory was modified while the context was being prepared");
      }
    } else if (kind == S_IFREG) {
      if (!ignored) streamRegularFile(directoryFd, name, entryPath, inspected);
    } else if (!ignored) {
      const std::string target =
          validatedSymbolicLinkTarget(directoryFd, name, entryPath, inspected);
      recordEntry(entryPath);
      // The target travels in the header; a link has no data and needs no padding.
      emitter_.write(USTARHeader::make(entryPath, 0777, 0, USTAREntryType::symbolicLink, target));
      ++symbolicLinkCount_;
    }
    components_.pop_back();
  }

  struct stat after {};
  // An entry added, removed or renamed during the walk alters the directory's times. For the root
  // the baseline predates the ignore rules and the virtual files, so changes during those steps
  // are noticed too.
  if (::fstat(directoryFd, &after) != 0 || !sameObject(after, directoryStatus)) {
    fail(Code::fileChanged, path, "the directory was modified during traversal");
  }
}

// Returns the names sorted, so the archive's order does not depend on the order the filesystem
// lists them in. A budget of 0 still accepts an empty directory; the first name beyond the budget
// fails.
std::vector<std::string> Walk::directoryEntryNames(int directoryFd, const std::string& path,
                                                   std::int64_t budget) {
  const auto tooMany = [&] {
    fail(Code::limitExceeded, path,
         fmt::format("context contains more than {} filesystem entries", limits_.maximumEntries));
  };
  if (budget < 0) tooMany();

  // The listing gets its own descriptor: closing the stream must not close the walker's.
  const int listingFd = ::openat(directoryFd, ".", kDirectoryOpenFlags);
  // A fresh open also has its own read position, which a duplicated descriptor would share with
  // the walker's.
  if (listingFd < 0) {
    fail(Code::inputOutput, path,
         "open an independent directory stream failed: " + errorText(errno));
  }
  DIR* stream = ::fdopendir(listingFd);
  if (stream == nullptr) {
    // Saved at once, because the close that follows may overwrite errno.
    const int error = errno;
    ::close(listingFd);
    fail(Code::inputOutput, path, "open directory stream failed: " + errorText(error));
  }
  // The stream owns the listing descriptor from here on, so closing it releases both, also when a
  // check in the loop throws.
  struct Closer {
    DIR* stream;
    ~Closer() { ::closedir(stream); }
  } closer{stream};

  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, or a stale value would look like a failure.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) fail(Code::inputOutput, path, "read directory failed: " + errorText(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (!corvel::isValidUtf8(name)) {
      fail(Code::invalidPath, path, "a directory entry is not valid UTF-8");
    }
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    // Tested per name, so an enormous directory is abandoned one name past the budget instead of
    // being read into memory first.
    if (static_cast<std::int64_t>(names.size()) > budget) tooMany();
  }
  // std::string compares as unsigned bytes, so a name that prefixes another sorts first.
  std::sort(names.begin(), names.end());
  return names;
}

// Refuses backslashes and control characters although Linux allows them in names. The length limit
// applies to the whole relative path, not to the single name.
void Walk::validatePathComponent(std::string_view name, const std::string& parentPath) const {
  const std::string path = joinPath(parentPath, name);
  const bool unsafe =
      name.empty() || name == "." || name == ".." ||
      std::any_of(name.begin(), name.end(),
                  [](char c) {
                    return c == '/' || c == '\\' || isUnsafeNameByte(static_cast<unsigned char>(c));
                  }) ||
      static_cast<std::int64_t>(path.size()) > limits_.maximumRelativePathBytes;
  if (unsafe) fail(Code::invalidPath, path, "the relative path is unsafe or too long");
}

std::uint64_t Walk::validateRegularObjectSafety(const struct stat& status,
                                                const std::string& path) const {
  // A second link means the same contents are reachable under another name, possibly outside the
  // project.
  if (status.st_nlink != 1) fail(Code::hardLink, path, "hard-linked files are not accepted");
  if (status.st_size < 0 || status.st_blocks < 0) {
    fail(Code::invalidPath, path, "the file has invalid filesystem metadata");
  }
  // 2^55 blocks of 512 bytes make 2^64, so anything below keeps the multiplication further down
  // within 64 bits.
  if (static_cast<std::uint64_t>(status.st_blocks) >= (std::uint64_t{1} << 55)) {
    fail(Code::invalidPath, path, "allocated-byte metadata overflowed");
  }
  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t allocated = static_cast<std::uint64_t>(status.st_blocks) * 512;
  // st_blocks counts units of 512 bytes whatever the filesystem's block size. A file of 10000
  // bytes with 16 blocks has 8192 allocated and is refused; with 24 blocks, 12288, it passes. An
  // empty file passes with none.
  if (limits_.rejectSparseFiles && allocated < size) {
    fail(Code::sparseFile, path,
         "sparse or filesystem-compressed files must be materialized before deployment");
  }
  return size;
}

// Reads the target, checks it, then inspects the link again, so the returned text belongs to the
// link that was first inspected.
std::string Walk::validatedSymbolicLinkTarget(int parentFd, const std::string& name,
                                              const std::string& path,
                                              const struct stat& inspected) const {
  if (inspected.st_nlink != 1) {
    fail(Code::hardLink, path, "hard-linked symbolic links are not accepted");
  }
  // readlinkat cuts a long target short without saying so. The extra byte exposes that: with a
  // maximum of 100 the buffer holds 101, so a length of 100 is complete and 101 is too long.
  const auto capacity = static_cast<std::size_t>(limits_.maximumSymlinkTargetBytes) + 1;
  std::string target(capacity, '\0');
  const ssize_t length = ::readlinkat(parentFd, name.c_str(), target.data(), capacity);
  if (length < 0) fail(Code::fileChanged, path, "read symbolic link failed: " + errorText(errno));
  if (static_cast<std::size_t>(length) >= capacity) {
    fail(Code::limitExceeded, path,
         fmt::format("symbolic-link target exceeds {} bytes", limits_.maximumSymlinkTargetBytes));
  }
  target.resize(static_cast<std::size_t>(length));
  if (!corvel::isValidUtf8(target)) {
    fail(Code::unsafeSymlink, path, "symbolic-link target is not valid UTF-8");
  }
  validateSymbolicLinkTarget(target, path);

  struct stat again {};
  if (::fstatat(parentFd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameObject(again, inspected) || again.st_nlink != 1 || !S_ISLNK(again.st_mode)) {
    fail(Code::fileChanged, path, "the symbolic link changed while it was being inspected");
  }
  return target;
}

// Accepts only relative targets that stay within the root at every step. With components_ holding
// a and b, ../../x resolves to x, while ../../../x fails at the third step up.
void Walk::validateSymbolicLinkTarget(std::string_view target, const std::string& path) const {
  const bool unsafe = target.empty() || target.front() == '/' ||
                      std::any_of(target.begin(), target.end(), [](char c) {
                        return c == '\\' || isUnsafeNameByte(static_cast<unsigned char>(c));
                      });
  if (unsafe) fail(Code::unsafeSymlink, path, "symbolic links must use a safe relative target");

  // Resolved lexically from the link's own directory; the target need not exist.
  std::vector<std::string> resolved = components_;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = target.find('/', start);
    const std::string_view piece = target.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Doubled and trailing slashes both give an empty piece, so a//b and a/ are refused.
    if (piece.empty()) fail(Code::unsafeSymlink, path, "symbolic-link target is ambiguous");
    if (piece == "..") {
      // Checked at each step, so a target that leaves the root and comes back in is refused as
      // well.
      if (resolved.empty()) {
        fail(Code::unsafeSymlink, path, "symbolic-link target escapes the project root");
      }
      resolved.pop_back();
    } else if (piece != ".") {
      resolved.emplace_back(piece);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Otherwise a harmless-looking name could stand for an entry that the walk itself keeps out.
  if (ProtectedSourcePolicy::isExcluded(resolved)) {
    fail(Code::unsafeSymlink, path, "symbolic-link target references protected source material");
  }
}

// Emits one file as header, contents and padding. Size limits are settled before the header,
// because the header states the size and exactly that many bytes must follow.
void Walk::streamRegularFile(int parentFd, const std::string& name, const std::string& path,
                             const struct stat& inspected) {
  const std::uint64_t size = validateRegularObjectSafety(inspected, path);
  if (size > limits_.maximumIndividualFileBytes) {
    fail(Code::limitExceeded, path,
         fmt::format("file size {} exceeds {} bytes", size, limits_.maximumIndividualFileBytes));
  }
  if (size >= kUSTARSizeLimit) fail(Code::limitExceeded, path, "the file is too large for USTAR");
  // The first half keeps the sum in the second from wrapping around to a small number.
  if (size > std::numeric_limits<std::uint64_t>::max() - extractedBytes_ ||
      extractedBytes_ + size > limits_.maximumExtractedBytes) {
    fail(Code::limitExceeded, path,
         fmt::format("extracted context size exceeds {} bytes", limits_.maximumExtractedBytes));
  }

  // Non-blocking, so that a FIFO swapped in after the inspection cannot stall the open.
  UniqueFd file(
      ::openat(parentFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file) fail(Code::fileChanged, path, "open regular file failed: " + errorText(errno));
  struct stat opened {};
  // Ties the open descriptor to the inspected entry. From here on the name no longer matters, as
  // all reading goes through the descriptor.
  if (::fstat(file.get(), &opened) != 0 || !sameObject(opened, inspected) ||
      !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
    fail(Code::fileChanged, path, "the file changed between inspection and opening");
  }
  if (isForbiddenOutput(opened)) {
    fail(Code::invalidPath, path, "the archive output cannot be located inside its source context");
  }
  // Read-ahead advice helps only a file that takes more than one read.
  if (size > kReadChunkBytes) (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  recordEntry(path);
  // Only executability survives: 0700 becomes 0755 and 0640 becomes 0644, so other permission
  // differences do not change the archive.
  const std::uint32_t mode = (opened.st_mode & 0111) != 0 ? 0755 : 0644;
  emitter_.write(USTARHeader::make(path, mode, size, USTAREntryType::regular));

  // Read straight into the emitter's ring, which the hashing then reads from in place.
  std::uint64_t remaining = size;
  // Never reads past the recorded size, so a growing file cannot push extra bytes into the
  // archive; the comparison afterwards reports the growth. An empty file skips the loop.
  while (remaining > 0) {
    // The minimum is taken in 64 bits before narrowing. A file of 150000 bytes asks for 65536,
    // 65536 and then 18928 if each read is full.
    const std::span<std::uint8_t> room = emitter_.buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kReadChunkBytes)));
    const ssize_t n = ::read(file.get(), room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(Code::fileChanged, path, "read regular file failed: " + errorText(errno));
    if (n == 0) {
      fail(Code::fileChanged, path,
           "read regular file failed: the file ended before its recorded size");
    }
    // A short read passes on only the bytes received, and the next round asks for the rest.
    emitter_.write(std::span<const std::uint8_t>(room.data(), static_cast<std::size_t>(n)));
    remaining -= static_cast<std::uint64_t>(n);
  }
  emitter_.writePadding(size);

  struct stat after {};
  // Compared with the first inspection, so a write at any moment since then is caught. The bytes
  // are already emitted, so the whole stream has to fail.
  if (::fstat(file.get(), &after) != 0 || !sameObject(after, inspected) || after.st_nlink != 1) {
    fail(Code::fileChanged, path, "the file was modified while it was being streamed");
  }
  extractedBytes_ += size;
  ++regularFileCount_;
}

// Called before the entry's header is written, so the archive never holds more entries than
// allowed.
void Walk::recordEntry(const std::string& path) {
  if (entryCount_ + 1 > limits_.maximumEntries) {
    fail(Code::limitExceeded, path,
         fmt::format("context contains more than {} entries", limits_.maximumEntries));
  }
  ++entryCount_;
}

/// One stream of the folder behind `projectRoot`, common to both forms of stream().
SecureBuildContextReport streamOnce(int projectRoot, const SecureBuildContextLimits& limits,
                                    const std::vector<SecureBuildContextVirtualFile>& virtualFiles,
                                    const SecureBuildContextBuilder::Writer& writer,
                                    const std::optional<FileIdentity>& forbiddenOutputIdentity) {
  if (!limits.isConsistent()) {
    fail(Code::invalidConfiguration, "", "secure-context limits are inconsistent");
  }
  // A separate open for every stream leaves the descriptor passed in untouched.
  UniqueFd root(::openat(projectRoot, ".", kDirectoryOpenFlags));
  if (!root) fail(Code::invalidRoot, "", "open project root failed: " + errorText(errno));
  struct stat rootStatus {};
  if (::fstat(root.get(), &rootStatus) != 0) {
    fail(Code::invalidRoot, "", "inspect project root failed: " + errorText(errno));
  }
  if (!S_ISDIR(rootStatus.st_mode)) {
    fail(Code::invalidRoot, "", "inspect project root failed: " + errorText(ENOTDIR));
  }

  // Loaded before the first byte is emitted, so a failure here leaves no partial archive.
  const DockerIgnoreRules rules = DockerIgnoreRules::load(
      root.get(), limits.maximumDockerignoreBytes, limits.maximumDockerignoreRules,
      limits.maximumDockerignorePatternBytes);
  USTARArchiveEmitter emitter(limits.maximumArchiveBytes, writer);
  Walk walk(limits, rules, emitter, forbiddenOutputIdentity);
  walk.emitVirtualFiles(root.get(), virtualFiles);
  walk.walk(root.get(), rootStatus);
  // Must precede the report, which needs the final digest and byte count.
  emitter.finish();
  return walk.report();
}

}  // namespace

// The result points into the given vector, which must outlive it unchanged. Sorting by path fixes
// the archive order and puts equal paths side by side, where one pass over neighbours finds them.
std::optional<std::vector<const SecureBuildContextVirtualFile*>> sortedVirtualFiles(
    const std::vector<SecureBuildContextVirtualFile>& files) {
  std::vector<const SecureBuildContextVirtualFile*> sorted;
  sorted.reserve(files.size());
  for (const auto& file : files) sorted.push_back(&file);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->path < b->path; });
  const bool duplicated =
      std::adjacent_find(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return a->path == b->path;
      }) != sorted.end();
  if (files.size() > kMaximumVirtualFiles || duplicated) return std::nullopt;
  return sorted;
}

// 100 bytes is the width of the USTAR name field, so an accepted name fits there whole.
bool isSafeTopLevelMemberName(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  // Printable ASCII without the space: no slash, white space, line break or control character.
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && c != '/';
  });
}

// Reopens the folder and keeps that descriptor, so the caller may close its own afterwards.
// Anything but a directory is refused here, before any stream is asked for.
SecureBuildContextBuilder::SecureBuildContextBuilder(
    int directoryFileDescriptor, const SecureBuildContextLimits& limits,
    std::vector<SecureBuildContextVirtualFile> virtualFiles)
    : limits_(limits), virtualFiles_(std::move(virtualFiles)) {
  struct stat given {};
  if (directoryFileDescriptor < 0 || ::fstat(directoryFileDescriptor, &given) != 0 ||
      !S_ISDIR(given.st_mode)) {
    fail(Code::invalidRoot, "", "the supplied folder capability is not a directory");
  }
  UniqueFd own(::openat(directoryFileDescriptor, ".", kDirectoryOpenFlags));
  struct stat opened {};
  // Confirms that the reopened directory is the one that was handed in.
  if (!own || ::fstat(own.get(), &opened) != 0 || !sameIdentity(opened, given) ||
      !S_ISDIR(opened.st_mode)) {
    fail(Code::invalidRoot, "", "the supplied folder capability could not be retained");
  }
  projectRoot_ = std::move(own);
}

// Validates the destination, streams to it, then verifies what arrived. Pipes and sockets get only
// the write-access check, since they have no size or position to compare.
SecureBuildContextReport SecureBuildContextBuilder::stream(int outputFileDescriptor) const {
  const int flags = outputFileDescriptor < 0 ? -1 : ::fcntl(outputFileDescriptor, F_GETFL);
  if (flags < 0 || ((flags & O_ACCMODE) != O_WRONLY && (flags & O_ACCMODE) != O_RDWR)) {
    fail(Code::inputOutput, "", "the output file descriptor is invalid");
  }
  // Linux has no per-descriptor switch: the process ignores SIGPIPE, so writes see EPIPE.
  corvel::ipc::ignoreSigpipe();

  struct stat destination {};
  if (::fstat(outputFileDescriptor, &destination) != 0) {
    fail(Code::inputOutput, "", "inspect archive destination failed: " + errorText(errno));
  }
  const bool regular = S_ISREG(destination.st_mode);
  std::optional<FileIdentity> forbidden;
  if (regular) {
    // Starting empty at offset 0 is what lets the final size and offset be compared directly with
    // the archive's byte count.
    if ((flags & O_APPEND) != 0 || destination.st_nlink != 1 || destination.st_size != 0 ||
        ::lseek(outputFileDescriptor, 0, SEEK_CUR) != 0) {
      fail(Code::inputOutput, "",
           "a regular archive destination must be a new empty non-append file");
    }
    forbidden = FileIdentity{destination.st_dev, destination.st_ino};
  }

  USTARDescriptorOutput output(outputFileDescriptor, "writing the build context failed: ");
  const SecureBuildContextReport report = streamOnce(
      projectRoot_.get(), limits_, virtualFiles_,
      [&output](std::span<const std::uint8_t> chunk) { output.write(chunk); }, forbidden);
  // Has to come before the size is checked, or bytes still held back would make the file look
  // short.
  output.flush();

  if (regular) {
    const off_t offset = ::lseek(outputFileDescriptor, 0, SEEK_CUR);
    struct stat after {};
    // Size and offset must both equal the bytes produced, so data added or cut by another writer
    // shows up. Identity alone is compared, as size and times have changed by design.
    if (offset < 0 || ::fstat(outputFileDescriptor, &after) != 0 ||
        !sameIdentity(after, destination) || !S_ISREG(after.st_mode) || after.st_nlink != 1 ||
        static_cast<std::uint64_t>(after.st_size) != report.archiveBytes ||
        static_cast<std::uint64_t>(offset) != report.archiveBytes) {
      fail(Code::fileChanged, "",
           "the archive destination changed while the context was being written");
    }
  }
  return report;
}

// With no descriptor to inspect, no entry is forbidden as the output and nothing is verified
// afterwards. If this throws, the chunks already handed to the writer do not form a complete
// archive.
SecureBuildContextReport SecureBuildContextBuilder::stream(const Writer& writer) const {
  return streamOnce(projectRoot_.get(), limits_, virtualFiles_, writer, std::nullopt);
}

}  // namespace tavrin
