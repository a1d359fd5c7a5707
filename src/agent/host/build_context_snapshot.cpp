/*
 * Archives a project folder into a private file, removes that file's name, and then answers
 * metadata questions and streams build contexts through the read-only descriptor that remains.
 * sealWith runs the steps in a fixed order: create, write, check, reopen read-only, unlink, index
 * the headers, compare the digest. The snapshot keeps the member index and the fstat record taken
 * after the unlink, and verifyUnchanged compares the file with that record around its uses.
 * prepareBuildContext turns generated files into USTAR bytes, and streamPreparedBuildContext sends
 * those bytes first and the sealed archive after them, reusing the archive's own end marker.
 */
#include "agent/host/build_context_snapshot.h"

#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <span>
#include <system_error>

#include "agent/host/build_context_builder.h"
#include "agent/host/ignore_rules.h"
#include "platform/ipc/descriptors.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using Code = SecureBuildContextFailureCode;
using corvel::ipc::UniqueFd;

constexpr std::string_view kFilePrefix = "tavrin-build-context-";
constexpr int kCreateAttempts = 8;
constexpr std::size_t kReadChunkBytes = 65536;
// Applies together with limits_.maximumIndividualFileBytes, so the smaller of the two decides.
constexpr std::uint64_t kMaximumVirtualFileBytes = 1048576;

constexpr std::string_view kInvalidStructure =
    "the canonical source snapshot has an invalid USTAR structure";
constexpr std::string_view kUnsafeMetadataPath =
    "the adapter requested an unsafe project metadata path";

// The GNU function may return a pointer to a constant message and leave `buffer` untouched, so its
// return value is what gets copied into the string.
std::string errorText(int errorNumber) {
  char buffer[256];
  return ::strerror_r(errorNumber, buffer, sizeof buffer);  // the GNU form: thread-safe
}

[[noreturn]] void fail(Code code, std::string detail, std::string path = {}) {
  throw SecureBuildContextFailure(code, std::move(path), std::move(detail));
}

// Malformed archives carry the same code as failed reads; the message is what tells them apart.
[[noreturn]] void failInvalidStructure() {
  fail(Code::inputOutput, std::string(kInvalidStructure));
}

// Nanoseconds count too, so two changes within one second still differ.
bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// st_size is signed while the archive counts are unsigned; the cast keeps the comparisons in one
// type.
std::uint64_t fileSize(const struct stat& status) {
  return static_cast<std::uint64_t>(status.st_size);
}

/// Reads `out.size()` bytes at `offset` without touching the descriptor's position.
void preadExactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  // A read may return fewer bytes than asked, so the loop resumes at `offset + done` until the
  // span is full.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended inside the requested range. That is a failure too, so a caller
    // does not go on with a partly filled buffer.
    if (n <= 0) {
      fail(Code::inputOutput,
           "read the sealed source snapshot failed: " +
               (n < 0 ? errorText(errno) : std::string("unexpected end of file")));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> readExactly(int fd, std::uint64_t offset, std::int64_t count) {
  // A larger offset would turn negative as off_t, and a negative count would become a huge vector
  // size.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) || count < 0) {
    failInvalidStructure();
  }
  // The whole buffer is allocated before the first read, so the caller has to bound `count`;
  // readOptional does so with its maximumBytes.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  preadExactly(fd, offset, bytes);
  return bytes;
}

/// An octal header field: digits first, then only NUL or space to the end of the field.
std::uint64_t octal(std::span<const std::uint8_t> field) {
  // Each digit adds three bits: "0000644" followed by NUL gives 6*64 + 4*8 + 4 = 420.
  std::size_t index = 0;
  std::uint64_t value = 0;
  while (index < field.size() && field[index] >= '0' && field[index] <= '7') {
    // Shifting by three would lose bits once any of the top three is set. The 8 and 12 byte fields
    // read here hold at most 36 bits, so this matters only for longer fields.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) failInvalidStructure();
    value = (value << 3) | static_cast<std::uint64_t>(field[index] - '0');
    ++index;
  }
  // Blank fields and fields with leading spaces end up here, since the first byte must be a digit.
  if (index == 0) failInvalidStructure();
  for (; index < field.size(); ++index) {
    if (field[index] != 0 && field[index] != ' ') failInvalidStructure();
  }
  return value;
}

/// A text header field: UTF-8 up to the first NUL, only NULs after it.
std::string text(std::span<const std::uint8_t> field) {
  // Without a NUL, `end` is the end of the field and the check below sees an empty range, so a
  // name that fills all 100 bytes is accepted.
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  if (std::any_of(end, field.end(), [](std::uint8_t byte) { return byte != 0; })) {
    failInvalidStructure();
  }
  std::string value(end - field.begin(), '\0');
  std::copy(field.begin(), end, value.begin());
  if (!corvel::isValidUtf8(value)) failInvalidStructure();
  return value;
}

// Walks the components between slashes. "src/main.c" yields "src", then "main.c", and passes;
// "a//b" and "src/" each yield an empty component and fail, so directories must be stored without
// a trailing slash. The 256 limit equals the longest header path: 155 prefix bytes, a slash and
// 100 name bytes.
bool isValidMemberPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.size() > 256) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

/// The index of the sealed archive: headers only, data skipped. Refuses anything the builder
/// would not have written.
std::map<std::string, SecureBuildContextSnapshot::Member, std::less<>> indexMembers(
    int fd, std::uint64_t archiveBytes) {
  // Also keeps the subtraction below from wrapping. An archive that is nothing but its end marker
  // is valid and gives an empty index.
  if (archiveBytes < kUSTAREndMarkerBytes || archiveBytes % kUSTARBlockBytes != 0) {
    failInvalidStructure();
  }
  const std::uint64_t endMarkers = archiveBytes - kUSTAREndMarkerBytes;
  const auto isZero = [](const USTARHeaderBlock& block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t byte) { return byte == 0; });
  };

  std::map<std::string, SecureBuildContextSnapshot::Member, std::less<>> members;
  std::uint64_t offset = 0;
  USTARHeaderBlock block{};
  // Each round moves at least one block forward and cannot pass endMarkers, where a non-zero block
  // fails the bounds check below, so the loop ends.
  for (;;) {
    preadExactly(fd, offset, block);
    if (isZero(block)) {
      // A zero block is accepted only at the computed end, so members cannot hide behind an early
      // end marker.
      if (offset != endMarkers) failInvalidStructure();
      preadExactly(fd, offset + kUSTARBlockBytes, block);
      if (!isZero(block)) failInvalidStructure();
      return members;
    }
    const std::span<const std::uint8_t> header(block);
    // The POSIX magic and version; GNU tar's older variant, with spaces after "ustar", is refused.
    static constexpr std::array<std::uint8_t, 8> kMagic = {'u', 's', 't', 'a', 'r', 0, '0', '0'};
    if (!std::equal(kMagic.begin(), kMagic.end(), header.begin() + 257)) failInvalidStructure();
    const auto type = ustarEntryTypeFromByte(header[156]);
    if (!type) failInvalidStructure();

    std::uint64_t checksum = 0;
    for (std::size_t index = 0; index < header.size(); ++index) {
      // The checksum is defined with its own eight bytes counted as spaces, which adds 8 * 32 =
      // 256 whatever they hold.
      checksum += (index >= 148 && index < 156) ? ' ' : header[index];
    }
    if (octal(header.subspan(148, 8)) != checksum) failInvalidStructure();

    const std::string name = text(header.subspan(0, 100));
    const std::string prefix = text(header.subspan(345, 155));
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    // emplace would keep the first of two equal paths, while unpacking usually leaves the last
    // one, so a duplicate would make the index disagree with the build.
    if (!isValidMemberPath(path) || members.contains(path)) failInvalidStructure();

    const std::uint64_t size = octal(header.subspan(124, 12));
    // Only regular files may carry data; the index relies on size 0 for the other kinds.
    if (*type != USTAREntryType::regular && size != 0) failInvalidStructure();

    const std::uint64_t dataOffset = offset + kUSTARBlockBytes;
    // With 512-byte blocks, a 700-byte file whose header is at 0 has its data at 512, takes 1024
    // padded bytes, and the next header is at 1536.
    const std::uint64_t padded = size + ustarPaddingBytes(size);
    // `padded < size` catches a wrapped sum, and dataOffset is compared before it is subtracted so
    // that the last test cannot wrap.
    if (padded < size || dataOffset > endMarkers || padded > endMarkers - dataOffset) {
      failInvalidStructure();
    }
    members.emplace(std::move(path), SecureBuildContextSnapshot::Member{
                                         .type = *type, .payloadOffset = dataOffset, .size = size});
    offset = dataOffset + padded;
  }
}

// Hashes the file in chunks so that memory use stays fixed: 153600 bytes are read as 65536, 65536
// and 22528.
std::string archiveDigest(int fd, std::uint64_t byteCount) {
  corvel::Sha256 hasher;
  std::vector<std::uint8_t> buffer(kReadChunkBytes);
  for (std::uint64_t offset = 0; offset < byteCount;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(byteCount - offset, buffer.size()));
    preadExactly(fd, offset, std::span(buffer.data(), want));
    hasher.update(std::span<const std::uint8_t>(buffer.data(), want));
    offset += want;
  }
  return corvel::sha256DigestString(hasher.finish());
}

/// Opens (making it when missing) the directory that holds snapshots while they are written,
/// and refuses one that another user could enter or replace files in.
UniqueFd openPrivateDirectory(const std::filesystem::path& directory) {
  const auto refuse = [](const std::string& why) -> UniqueFd {
    fail(Code::inputOutput, "create the private source snapshot failed: " + why);
  };
  if (directory.has_parent_path()) {
    std::error_code ignored;  // a missing parent shows up when the directory itself is made
    std::filesystem::create_directories(directory.parent_path(), ignored);
  }
  // An existing directory is fine at this point; its owner and mode are judged below. The umask
  // can only take bits away from 0700.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return refuse(errorText(errno));
  // O_NOFOLLOW refuses a symbolic link as the last component. The checks below use this
  // descriptor, so what they approve is the directory the snapshot is then created in.
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return refuse(errorText(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return refuse(errorText(errno));
  // Any group or other bit is enough to refuse: 0750 & 077 leaves 050.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    return refuse("the snapshot directory is not private to this user");
  }
  return fd;
}

}  // namespace

// The base class is initialized first, so the message is built from `detail` before that string is
// moved into the member. The message adds the final period, so `detail` should come without one.
ManagedFrameworkAdapterFailure::ManagedFrameworkAdapterFailure(
    std::string code, std::string detail, std::optional<std::string> actionMessage)
    : CorvelError("Tavrin cannot produce a production managed build: " + detail + "."),
      code_(std::move(code)),
      detail_(std::move(detail)),
      actionMessage_(std::move(actionMessage)) {}

// Only computes the path; openPrivateDirectory creates it. An empty or relative XDG_CACHE_HOME is
// ignored, and a missing or relative HOME falls back to the user database, then to "/".
// HOME=/home/a gives /home/a/.cache/tavrin/build-context-snapshots.
std::filesystem::path defaultSnapshotDirectory() {
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* entry = ::getpwuid(::geteuid());
      home = entry != nullptr ? entry->pw_dir : "/";
    }
    cache = std::filesystem::path(home) / ".cache";
  }
  return cache / "tavrin" / "build-context-snapshots";
}

// `sealedStatus` must be taken after the unlink, because removing the name itself changes the link
// count and the change time that verifyUnchanged compares.
SecureBuildContextSnapshot::SecureBuildContextSnapshot(
    SecureBuildContextReport report, UniqueFd descriptor, const struct stat& sealedStatus,
    const SecureBuildContextLimits& limits, std::map<std::string, Member, std::less<>> members)
    : report_(std::move(report)),
      descriptor_(std::move(descriptor)),
      sealedStatus_(sealedStatus),
      limits_(limits),
      members_(std::move(members)) {}

// Passes empty hooks, which runHook skips, so sealing under test runs the same steps as this.
std::shared_ptr<const SecureBuildContextSnapshot> SecureBuildContextSnapshot::seal(
    int directoryFileDescriptor, const SecureBuildContextLimits& limits,
    const std::filesystem::path& privateDirectory) {
  return sealWith(directoryFileDescriptor, limits, privateDirectory, {});
}

std::shared_ptr<const SecureBuildContextSnapshot> SecureBuildContextSnapshot::sealForTest(
    int directoryFileDescriptor, const SecureBuildContextLimits& limits,
    const std::filesystem::path& privateDirectory, const SealingHooksForTest& hooks) {
  return sealWith(directoryFileDescriptor, limits, privateDirectory, hooks);
}

// Three fstat records tie the steps together: `written` for the finished file, `reopened` for the
// read-only descriptor, and `sealed` after the name is gone. Device and inode must agree in all
// three.
std::shared_ptr<const SecureBuildContextSnapshot> SecureBuildContextSnapshot::sealWith(
    int directoryFileDescriptor, const SecureBuildContextLimits& limits,
    const std::filesystem::path& privateDirectory, const SealingHooksForTest& hooks) {
  const UniqueFd directory = openPrivateDirectory(privateDirectory);

  std::string name;
  UniqueFd writable;
  // O_EXCL refuses any existing entry, so a name collision is tried again with a new UUID. Any
  // other error, or a collision on the last attempt, fails at once.
  for (int attempt = 1; attempt <= kCreateAttempts && !writable; ++attempt) {
    name = std::string(kFilePrefix) + corvel::randomUUID(corvel::LetterCase::upper);
    writable.reset(::openat(directory.get(), name.c_str(),
                            O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_RDWR, 0600));
    if (!writable && (errno != EEXIST || attempt == kCreateAttempts)) {
      fail(Code::inputOutput, "create the private source snapshot failed: " + errorText(errno));
    }
  }
  // From here on the name is removed on every way out; descriptors close themselves.
  struct NameRemover {
    // Borrowed, like `name`: the remover is declared after both owners, so it is destroyed before
    // the directory descriptor closes.
    int directory;
    const std::string& name;
    bool armed = true;
    ~NameRemover() {
      if (armed) ::unlinkat(directory, name.c_str(), 0);
    }
  } remover{directory.get(), name};
  const auto runHook = [&](const SealingHooksForTest::Hook& hook) {
    if (hook) hook(writable.get(), directory.get(), name);
  };

  // The umask may have taken bits from the mode given to openat; 0277 would leave 0400. This sets
  // exactly 0600.
  if (::fchmod(writable.get(), 0600) != 0) {
    fail(Code::inputOutput, "secure the private source snapshot failed: " + errorText(errno));
  }

  // The size and digest in this report are what the file is held to from here on.
  const SecureBuildContextReport report =
      SecureBuildContextBuilder(directoryFileDescriptor, limits).stream(writable.get());
  runHook(hooks.afterArchiveWritten);

  struct stat written {};
  // One link means that no second name for the file exists outside the one removed below.
  if (::fstat(writable.get(), &written) != 0 || !S_ISREG(written.st_mode) ||
      written.st_nlink != 1 || fileSize(written) != report.archiveBytes) {
    fail(Code::fileChanged, "the private source snapshot changed before it was sealed");
  }
  runHook(hooks.afterArchiveChecked);

  // Re-opened through the descriptor, not the name, so it is the same file whatever happens
  // to the directory entry.
  const std::string reopenPath = "/proc/self/fd/" + std::to_string(writable.get());
  // The access mode belongs to the open file, so a dup of `writable` would still be able to write;
  // only a new open gives a read-only one.
  UniqueFd readOnly(::open(reopenPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!readOnly) {
    fail(Code::inputOutput,
         "retain the private source snapshot read-only failed: " + errorText(errno));
  }
  struct stat reopened {};
  if (::fstat(readOnly.get(), &reopened) != 0) {
    fail(Code::inputOutput,
         "retain the private source snapshot read-only failed: " + errorText(errno));
  }
  const int readOnlyFlags = ::fcntl(readOnly.get(), F_GETFL);
  // Comparing the change time as well catches a write, chmod or new link made since `written` was
  // taken.
  if (reopened.st_dev != written.st_dev || reopened.st_ino != written.st_ino ||
      reopened.st_size != written.st_size || !sameTime(reopened.st_mtim, written.st_mtim) ||
      !sameTime(reopened.st_ctim, written.st_ctim) || reopened.st_mode != written.st_mode ||
      reopened.st_nlink != 1 || readOnlyFlags < 0 || (readOnlyFlags & O_ACCMODE) != O_RDONLY) {
    fail(Code::inputOutput,
         "retain the private source snapshot read-only failed: the reopened file is not the one "
         "written");
  }
  runHook(hooks.afterReadOnlyReopen);

  // Closed before the final fstat, indexing and hashing, so this function holds no writable
  // descriptor while it checks the contents.
  writable.reset();
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0) {
    fail(Code::inputOutput,
         "remove the private source snapshot pathname failed: " + errorText(errno));
  }
  // Disarmed only once the unlink has worked; if it fails, the destructor tries again.
  remover.armed = false;

  const auto changedWhileSealed = [] {
    fail(Code::fileChanged, "the private source snapshot changed while it was sealed");
  };
  struct stat sealed {};
  // The link count must now be 0. The change time is not compared with `written`, since the unlink
  // has just moved it.
  if (::fstat(readOnly.get(), &sealed) != 0 || sealed.st_dev != written.st_dev ||
      sealed.st_ino != written.st_ino || !S_ISREG(sealed.st_mode) || sealed.st_nlink != 0 ||
      fileSize(sealed) != report.archiveBytes) {
    changedWhileSealed();
  }
  auto members = indexMembers(readOnly.get(), report.archiveBytes);
  // Reads the file back in full, so the retained bytes, not just their count, must match what the
  // builder reported.
  if (archiveDigest(readOnly.get(), report.archiveBytes) != report.archiveDigest) {
    changedWhileSealed();
  }

  // The constructor is private, which rules out make_shared. Shared ownership is required, because
  // prepareBuildContext calls shared_from_this.
  std::shared_ptr<const SecureBuildContextSnapshot> snapshot(new SecureBuildContextSnapshot(
      report, std::move(readOnly), sealed, limits, std::move(members)));
  // Covers the time spent indexing and hashing since `sealed` was taken.
  snapshot->verifyUnchanged();
  return snapshot;
}

// Compares metadata without hashing again, so it is cheap enough to run around each read. The
// access time is left out because the snapshot's own reads may move it. A link count of 0 is
// required as well, so giving the file a name again is a failure.
void SecureBuildContextSnapshot::verifyUnchanged() const {
  const int flags = ::fcntl(descriptor_.get(), F_GETFL);
  struct stat now {};
  const struct stat& sealed = sealedStatus_;
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY || ::fstat(descriptor_.get(), &now) != 0 ||
      now.st_dev != sealed.st_dev || now.st_ino != sealed.st_ino || now.st_mode != sealed.st_mode ||
      now.st_nlink != sealed.st_nlink || now.st_size != sealed.st_size ||
      !sameTime(now.st_mtim, sealed.st_mtim) || !sameTime(now.st_ctim, sealed.st_ctim) ||
      !S_ISREG(now.st_mode) || now.st_nlink != 0) {
    fail(Code::fileChanged, "the sealed source snapshot changed unexpectedly");
  }
}

bool SecureBuildContextSnapshot::existsRegularFile(std::string_view name) const {
  if (!isSafeTopLevelMemberName(name)) {
    throw ManagedFrameworkAdapterFailure("adapter_path_invalid", std::string(kUnsafeMetadataPath));
  }
  verifyUnchanged();
  const auto it = members_.find(name);
  if (it == members_.end()) return false;
  // A directory or link of this name is an error, not a "no", so an adapter does not take it for a
  // missing file.
  if (it->second.type != USTAREntryType::regular) {
    throw ManagedFrameworkAdapterFailure(
        "project_metadata_invalid",
        std::string(name) + " must be a bounded regular file in the sealed source snapshot");
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> SecureBuildContextSnapshot::readOptional(
    std::string_view name, std::int64_t maximumBytes) const {
  // A bound below 1 is reported under the same code as a bad name. Ruling it out here also makes
  // the unsigned cast below valid.
  if (!isSafeTopLevelMemberName(name) || maximumBytes < 1) {
    throw ManagedFrameworkAdapterFailure("adapter_path_invalid", std::string(kUnsafeMetadataPath));
  }
  const auto it = members_.find(name);
  // Absence, wrong kind and excess size are settled from the index before the file is read. An
  // empty file is different from a missing one: it returns an empty vector.
  if (it == members_.end()) return std::nullopt;
  const Member& member = it->second;
  if (member.type != USTAREntryType::regular ||
      member.size > static_cast<std::uint64_t>(maximumBytes)) {
    throw ManagedFrameworkAdapterFailure(
        "project_metadata_invalid",
        std::string(name) + " must be a bounded regular file in the sealed source snapshot");
  }
  // Every failure of this step is a SecureBuildContextFailure and passes through as it is.
  verifyUnchanged();
  // Checked before and after, so bytes read while the file was changing are not returned.
  auto bytes =
      readExactly(descriptor_.get(), member.payloadOffset, static_cast<std::int64_t>(member.size));
  verifyUnchanged();
  return bytes;
}

std::vector<std::string> SecureBuildContextSnapshot::regularFilePaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, member] : members_) {
    if (member.type == USTAREntryType::regular) paths.push_back(path);
  }
  return paths;  // the index is ordered by bytes already
}

SecurePreparedBuildContext SecureBuildContextSnapshot::prepareBuildContext(
    const std::vector<SecureBuildContextVirtualFile>& virtualFiles) const {
  // Writing the members in sorted order makes the prefix independent of the caller's order. The
  // entries are pointers, used below while `virtualFiles` is still alive.
  const auto sorted = sortedVirtualFiles(virtualFiles);
  if (!sorted) {
    fail(Code::invalidConfiguration, "virtual build members are duplicated or excessive");
  }

  std::uint64_t totalBytes = 0;
  for (const auto& file : virtualFiles) {
    if (!isSafeTopLevelMemberName(file.path) ||
        ProtectedSourcePolicy::isExcludedComponent(file.path) ||
        file.data.size() > kMaximumVirtualFileBytes ||
        file.data.size() > limits_.maximumIndividualFileBytes) {
      fail(Code::invalidConfiguration, "the virtual build member is unsafe or exceeds 1 MiB",
           file.path);
    }
    // The combined archive would otherwise hold two members with the same path.
    if (members_.contains(file.path)) {
      fail(Code::fileChanged, "the sealed source contains an entry reserved by its build adapter",
           file.path);
    }
    if (file.data.size() > std::numeric_limits<std::uint64_t>::max() - totalBytes) {
      fail(Code::limitExceeded, "virtual build-member sizes overflowed");
    }
    totalBytes += file.data.size();
  }
  const auto count = static_cast<std::int64_t>(virtualFiles.size());
  // Sums are avoided by subtracting from the limit, and the first test keeps that subtraction from
  // wrapping. With a limit of 1000 and 900 bytes sealed, 150 more fail because 150 > 100.
  if (report_.extractedBytes > limits_.maximumExtractedBytes ||
      totalBytes > limits_.maximumExtractedBytes - report_.extractedBytes ||
      report_.entryCount > limits_.maximumEntries - count) {
    fail(Code::limitExceeded, "virtual build members exceed secure context limits");
  }

  std::vector<std::uint8_t> prefix;
  // Each member is a header, its data and zero padding: 10 bytes of data take 512 + 10 + 502 =
  // 1024. No end marker follows, as unpacking would stop there, ahead of the sealed members.
  for (const auto* file : *sorted) {
    const auto header =
        USTARHeader::make(file->path, 0644, file->data.size(), USTAREntryType::regular);
    prefix.insert(prefix.end(), header.begin(), header.end());
    prefix.insert(prefix.end(), file->data.begin(), file->data.end());
    prefix.resize(prefix.size() + ustarPaddingBytes(file->data.size()), 0);
  }
  if (report_.archiveBytes > limits_.maximumArchiveBytes ||
      prefix.size() > limits_.maximumArchiveBytes - report_.archiveBytes) {
    fail(Code::limitExceeded, "the prepared build context exceeds the archive limit");
  }
  verifyUnchanged();

  SecureBuildContextReport metrics = report_;
  // The sealed archive's digest does not describe the combined bytes; streaming computes the new
  // one.
  metrics.archiveDigest.clear();
  metrics.archiveBytes += prefix.size();
  metrics.extractedBytes += totalBytes;
  metrics.inspectedEntryCount += count;
  metrics.entryCount += count;
  metrics.regularFileCount += count;
  // The shared pointer keeps the sealed file open for as long as the prepared context exists.
  return SecurePreparedBuildContext(shared_from_this(), std::move(prefix), std::move(metrics));
}

SecureBuildContextReport SecureBuildContextSnapshot::streamPreparedBuildContext(
    const std::vector<std::uint8_t>& virtualPrefix, const SecureBuildContextReport& metrics,
    int outputFileDescriptor) const {
  // Rejects a read-only or closed descriptor before any byte is sent.
  const int flags = outputFileDescriptor < 0 ? -1 : ::fcntl(outputFileDescriptor, F_GETFL);
  if (flags < 0 || ((flags & O_ACCMODE) != O_WRONLY && (flags & O_ACCMODE) != O_RDWR)) {
    fail(Code::inputOutput, "the build-context output descriptor is invalid");
  }
  // Linux has no per-descriptor switch: the process ignores SIGPIPE, so writes see EPIPE.
  corvel::ipc::ignoreSigpipe();
  verifyUnchanged();

  // Declared before the emitter, whose callback holds a reference to it.
  USTARDescriptorOutput output(outputFileDescriptor, "stream the sealed build context failed: ");
  USTARArchiveEmitter emitter(
      limits_.maximumArchiveBytes,
      [&output](std::span<const std::uint8_t> chunk) { output.write(chunk); });

  // The sealed archive goes out as it is, end blocks included, so no chunk reserves room.
  if (!virtualPrefix.empty()) emitter.write(virtualPrefix, false);
  for (std::uint64_t offset = 0; offset < report_.archiveBytes;) {
    // Read straight into the emitter's ring, which the hashing then reads from in place.
    const std::span<std::uint8_t> room = emitter.buffer(static_cast<std::size_t>(
        std::min<std::uint64_t>(report_.archiveBytes - offset, kReadChunkBytes)));
    preadExactly(descriptor_.get(), offset, room);
    emitter.write(room, false);
    // Advances by the size of the span handed out, which is also what was read and written.
    offset += room.size();
  }
  // The sealed archive's end marker has already gone out, so none is added.
  emitter.finishUsingExistingEndMarkers();
  output.flush();
  // By now the bytes have been sent, so a caller that gets an exception must discard what the
  // reader received.
  verifyUnchanged();
  // Ties the bytes sent to the size promised by prepareBuildContext.
  if (emitter.byteCount() != metrics.archiveBytes) failInvalidStructure();

  SecureBuildContextReport result = metrics;
  result.archiveDigest = emitter.finalizedDigest().value_or("");
  result.archiveBytes = emitter.byteCount();
  return result;
}

// The stored metrics stay as they are; the digest goes into the returned copy, so repeated streams
// do not affect one another.
SecureBuildContextReport SecurePreparedBuildContext::stream(int outputFileDescriptor) const {
  return source_->streamPreparedBuildContext(virtualPrefix_, metrics_, outputFileDescriptor);
}

}  // namespace tavrin
