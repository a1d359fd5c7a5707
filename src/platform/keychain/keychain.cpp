/*
 * Stores each keychain item as one checksummed file in a directory private to the user, named by a
 * hash of the item's identity. The public Keychain calls first give out a status injected for
 * tests, then check their arguments, then pass to the FileKeychain methods that touch the disk.
 * Writers open the directory, take its lock file and clear leftover temporaries before they change
 * anything. Readers take no lock: a write replaces a file by rename, so they see the old content
 * or the new, never a mixture. Key material passes only through KeyMaterialAccess; the general
 * calls refuse to add or change it and wipe it from what they return.
 */
#include "platform/keychain/keychain.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/ipc/unique_fd.h"
#include "platform/keychain/keychain_internal.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/encoding.h"

namespace corvel::keychain {
namespace {

// File layout: magic, then fields (tag byte, 4-byte big-endian length, value), then the SHA-256
// of everything before it, so a damaged file reads as damaged rather than as another value.
constexpr std::string_view kItemMagic = "TVKCITM1";
constexpr std::size_t kDigestBytes = 32;
// Upper bound that readItem checks before it allocates. Four fields can be as long as a name
// (service, account, tag and label); the rest is for the magic, the field headers, the one-byte
// values and the digest, at most 77 bytes together.
constexpr std::size_t kMaxItemFileBytes = kMaxItemDataBytes + 8 * kMaxItemNameBytes;

// These numbers are written to disk as tags and serve as bit positions in decodeItem. Renumbering
// one would make existing files unreadable or swap their fields.
enum class Field : std::uint8_t {
  itemClass = 1,
  service = 2,
  account = 3,
  applicationTag = 4,
  label = 5,
  accessible = 6,
  data = 7,
};

constexpr std::string_view kLockFileName = ".lock";
constexpr std::string_view kTemporarySuffix = ".tmp";

using Fd = ipc::UniqueFd;

// Accepts a name that is a single path component: no slash, and no leading dot, which also rules
// out "." and "..". "app.main-1" passes, while "a/b" fails at the slash.
bool isSafeNamespace(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A relative XDG_DATA_HOME or HOME is ignored, since the store would then depend on the working
// directory. The next choice is the account's entry in the user database, and the last is the
// root. With only HOME=/home/u set, the result is /home/u/.local/share.
std::filesystem::path dataHome() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  const char* home = std::getenv("HOME");
  std::string homeText = home != nullptr && home[0] == '/' ? home : "";
  if (homeText.empty()) {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir) {
      homeText = entry->pw_dir;
    }
  }
  return std::filesystem::path(homeText.empty() ? "/" : homeText) / ".local" / "share";
}

void appendField(SecretBytes& out, Field field, std::span<const std::uint8_t> value) {
  out.push_back(static_cast<std::uint8_t>(field));
  const auto size = static_cast<std::uint32_t>(value.size());
  // Highest byte first: a value of 300 bytes gets the length bytes 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((size >> shift) & 0xFF);
  out.append(value);
}

// Optional attributes that are unset get no field at all, so they read back as unset and not as
// empty. The service, account and tag are written even when empty, because decodeItem requires
// their fields.
SecretBytes encodeItem(const ItemQuery& identity, const ItemAttributes& attributes,
                       std::span<const std::uint8_t> data) {
  SecretBytes out;
  // The 128 bytes cover seven field headers (35), two one-byte values and the digest (32), 69 in
  // all. That leaves 59 for the label, which is not counted separately; a longer one makes the
  // buffer grow.
  out.reserve(kItemMagic.size() + data.size() + identity.service.size() + identity.account.size() +
              identity.applicationTag.size() + 128);
  out.append(kItemMagic);
  const std::uint8_t itemClass = static_cast<std::uint8_t>(identity.itemClass);
  appendField(out, Field::itemClass, {&itemClass, 1});
  appendField(out, Field::service, asBytes(identity.service));
  appendField(out, Field::account, asBytes(identity.account));
  appendField(out, Field::applicationTag, identity.applicationTag);
  if (attributes.label) appendField(out, Field::label, asBytes(*attributes.label));
  if (attributes.accessible) {
    const std::uint8_t accessible = static_cast<std::uint8_t>(*attributes.accessible);
    appendField(out, Field::accessible, {&accessible, 1});
  }
  appendField(out, Field::data, data);
  // Computed before it is appended, so it covers the magic and all fields but not itself.
  // decodeItem splits the file at the same place.
  const Sha256Hash digest = sha256(out.bytes());
  out.append(digest);
  return out;
}

struct StoredItem {
  ItemQuery identity;
  ItemAttributes attributes;
  SecretBytes data;
};

// A range check, so an accessibility value added later has to lie between these two or stored
// items that use it won't decode.
bool isAccessibility(std::uint8_t raw) {
  return raw >= static_cast<std::uint8_t>(Accessibility::whenUnlocked) &&
         raw <= static_cast<std::uint8_t>(Accessibility::afterFirstUnlockThisDeviceOnly);
}

// Every field must appear at most once; class, names and data must be present.
OSStatus decodeItem(std::span<const std::uint8_t> bytes, StoredItem& out) {
  if (bytes.size() < kItemMagic.size() + kDigestBytes) return errSecDecode;
  const auto body = bytes.first(bytes.size() - kDigestBytes);
  const Sha256Hash digest = sha256(body);
  if (std::memcmp(digest.data(), bytes.data() + body.size(), kDigestBytes) != 0) {
    return errSecDecode;
  }
  if (std::memcmp(body.data(), kItemMagic.data(), kItemMagic.size()) != 0) return errSecDecode;
  std::size_t offset = kItemMagic.size();
  unsigned seen = 0;
  while (offset < body.size()) {
    // A field header is five bytes: the tag and four length bytes.
    if (body.size() - offset < 5) return errSecDecode;
    const std::uint8_t tag = body[offset];
    const std::uint32_t size = (std::uint32_t{body[offset + 1]} << 24) |
                               (std::uint32_t{body[offset + 2]} << 16) |
                               (std::uint32_t{body[offset + 3]} << 8) | body[offset + 4];
    offset += 5;
    // Compared with what is left instead of adding to the offset, so even a length of 0xFFFFFFFF
    // can't wrap around and pass.
    if (size > body.size() - offset) return errSecDecode;
    const auto value = body.subspan(offset, size);
    offset += size;
    // The range is tested first because shifting by an unchecked tag of 32 or more would be
    // undefined. A second service field finds bit 2 already set and is refused.
    if (tag < 1 || tag > 7 || (seen & (1u << tag)) != 0) return errSecDecode;
    seen |= 1u << tag;
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    switch (static_cast<Field>(tag)) {
      case Field::itemClass:
        if (size != 1 || (value[0] != static_cast<std::uint8_t>(ItemClass::genericPassword) &&
                          value[0] != static_cast<std::uint8_t>(ItemClass::key))) {
          return errSecDecode;
        }
        out.identity.itemClass = static_cast<ItemClass>(value[0]);
        break;
      case Field::service:
        out.identity.service = text;
        break;
      case Field::account:
        out.identity.account = text;
        break;
      case Field::applicationTag:
        out.identity.applicationTag.assign(value.begin(), value.end());
        break;
      case Field::label:
        out.attributes.label = std::string(text);
        break;
      case Field::accessible:
        if (size != 1 || !isAccessibility(value[0])) return errSecDecode;
        out.attributes.accessible = static_cast<Accessibility>(value[0]);
        break;
      case Field::data:
        out.data = SecretBytes(value);
        break;
    }
  }
  // Bits 1, 2, 3, 4 and 7, which is 0x9E. Label (5) and accessible (6) may be missing.
  constexpr unsigned required = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 7);
  return (seen & required) == required ? errSecSuccess : errSecDecode;
}

// The identity that names a file: a key is its tag alone, a password its service and account.
ItemQuery identityOf(const ItemQuery& query) {
  ItemQuery identity{.itemClass = query.itemClass};
  if (query.itemClass == ItemClass::key) {
    identity.applicationTag = query.applicationTag;
  } else {
    identity.service = query.service;
    identity.account = query.account;
  }
  return identity;
}

// Hashing gives a name of fixed length, 64 hex digits and ".item", whatever characters the service
// or account contain. It never starts with a dot, so the cleanup of temporaries can't match it.
// Any change to what is hashed makes existing items impossible to find.
std::string itemFileName(const ItemQuery& query) {
  const ItemQuery identity = identityOf(query);
  Sha256 hash;
  const std::uint8_t zero = 0;
  const std::uint8_t itemClass = static_cast<std::uint8_t>(identity.itemClass);
  hash.update(DomainTags::kKeychainItemFileName).update({&zero, 1}).update({&itemClass, 1});
  // The length before each part keeps the boundaries distinct: service "ab" with account "c"
  // hashes differently from "a" with "bc", though the joined text is the same.
  auto lengthPrefixed = [&hash](std::span<const std::uint8_t> part) {
    const std::uint64_t size = part.size();
    std::array<std::uint8_t, 8> prefix{};
    for (int index = 0; index < 8; ++index) prefix[index] = (size >> (56 - 8 * index)) & 0xFF;
    hash.update(prefix).update(part);
  };
  lengthPrefixed(asBytes(identity.service));
  lengthPrefixed(asBytes(identity.account));
  lengthPrefixed(identity.applicationTag);
  return hexLower(hash.finish()) + ".item";
}

// For paths of the store itself. ENOENT becomes "item not found", so a store that was never
// created looks like an empty one. Links, wrong file types and denied access mean the store can't
// be used, which callers can tell from an I/O error.
OSStatus statusForErrno(int error) {
  switch (error) {
    case ENOENT:
      return errSecItemNotFound;
    case ELOOP:
    case ENOTDIR:
    case EACCES:
    case EPERM:
      return errSecNotAvailable;
    default:
      return errSecIO;
  }
}

// Makes `directory` and its missing parents with mode 0700, whatever the umask.
OSStatus makeDirectories(const std::filesystem::path& directory) {
  // Ends the recursion: with nothing left above, there is no parent to create.
  if (directory.empty() || directory == directory.root_path()) return errSecNotAvailable;
  struct stat status {};
  // Anything that exists is accepted as it is, with its mode unchanged; openStoreDirectory judges
  // the last component afterwards. If only /home/u exists, the calls climb up to it and then make
  // .local, share and the rest on the way back.
  if (::lstat(directory.c_str(), &status) == 0) return errSecSuccess;
  if (errno != ENOENT) return statusForErrno(errno);
  if (OSStatus parent = makeDirectories(directory.parent_path()); parent != errSecSuccess) {
    return parent;
  }
  if (::mkdir(directory.c_str(), 0700) != 0) {
    // EEXIST means another process made the directory since the lstat, which serves just as well.
    return errno == EEXIST ? errSecSuccess : statusForErrno(errno);
  }
  // Ours, just made: the umask may have taken bits from it.
  return ::chmod(directory.c_str(), 0700) == 0 ? errSecSuccess : statusForErrno(errno);
}

// Opens the store's directory, checked on the open descriptor: a real directory of this user
// with mode 0700. Without `create`, a missing directory means no item.
OSStatus openStoreDirectory(const std::filesystem::path& directory, bool create, Fd& out) {
  // O_NOFOLLOW refuses a link as the last component, and O_DIRECTORY anything that isn't a
  // directory.
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::open(directory.c_str(), flags));
  if (!fd.valid() && errno == ENOENT && create) {
    if (OSStatus made = makeDirectories(directory); made != errSecSuccess) return made;
    // Opened again by path and put through the same checks below, because another process may have
    // made it first.
    fd = Fd(::open(directory.c_str(), flags));
  }
  if (!fd.valid()) return statusForErrno(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return errSecIO;
  // A directory with other permissions, such as 0755, is refused and not repaired. The check uses
  // the open descriptor, so it applies to the very directory later calls work in, even if the path
  // is changed meanwhile.
  if (status.st_uid != ::geteuid() || (status.st_mode & 0777) != 0700) return errSecNotAvailable;
  out = std::move(fd);
  return errSecSuccess;
}

// Holds the store's write lock: every write of every process takes it, so a writer that holds it
// knows that any temporary file it finds is a leftover. The kernel drops it when a holder dies.
OSStatus lockStore(int directory, Fd& out) {
  Fd lock(::openat(directory, std::string(kLockFileName).c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return statusForErrno(errno);
  // Waits without a time limit; a signal only restarts the wait.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errSecIO;
  }
  out = std::move(lock);
  return errSecSuccess;
}

void removeLeftoverTemporaries(int directory) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so it is given a
  // duplicate. The duplicate shares its read position with the original, hence the rewind. Failure
  // here is ignored: leftovers do no harm and the next write tries again.
  const int scan = ::dup(directory);
  if (scan < 0) return;
  DIR* listing = ::fdopendir(scan);
  if (listing == nullptr) {
    ::close(scan);
    return;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Matches the names replaceFile makes: a leading dot and the suffix, with something between.
    // ".lock" and the item files don't match.
    if (name.size() > kTemporarySuffix.size() && name.front() == '.' &&
        name.ends_with(kTemporarySuffix)) {
      ::unlinkat(directory, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

// The store opened for a write: directory open, write lock held, leftovers removed. Members in
// this order so the lock is released before the directory closes.
struct LockedStore {
  Fd directory;
  Fd lock;
};

// The cleanup must come after the lock, or it could delete the temporary file of a writer still at
// work. `out` is set only on success; on an early return the local store closes what it had
// opened.
OSStatus openLockedStore(const std::filesystem::path& directory, bool create, LockedStore& out) {
  LockedStore store;
  if (OSStatus opened = openStoreDirectory(directory, create, store.directory);
      opened != errSecSuccess) {
    return opened;
  }
  if (OSStatus locked = lockStore(store.directory.get(), store.lock); locked != errSecSuccess) {
    return locked;
  }
  removeLeftoverTemporaries(store.directory.get());
  out = std::move(store);
  return errSecSuccess;
}

// A write may take fewer bytes than offered, so the span is cut to what remains and the loop goes
// on. An interrupted write is simply repeated.
OSStatus writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errSecIO;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return errSecSuccess;
}

// Replaces `name` by `bytes` through a synced temporary file; the caller holds the store lock.
OSStatus replaceFile(int directory, const std::string& name, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 8> random{};
  randomBytes(random);
  // Has the form .<hash>.item.<pid>.<16 hex digits>.tmp, which removeLeftoverTemporaries
  // recognises if this process dies before the rename.
  const std::string temporary =
      "." + name + "." + std::to_string(::getpid()) + "." + hexLower(random) + ".tmp";
  Fd file(::openat(directory, temporary.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return statusForErrno(errno);
  // The mode is set again in case the umask took bits from it.
  OSStatus status = ::fchmod(file.get(), 0600) == 0 ? writeAll(file.get(), bytes) : errSecIO;
  if (status == errSecSuccess && ::fsync(file.get()) != 0) status = errSecIO;
  // release() gives up ownership so the descriptor isn't closed twice. The result is checked
  // because some file systems report a failed write only at close.
  if (::close(file.release()) != 0 && status == errSecSuccess) status = errSecIO;
  if (status == errSecSuccess &&
      ::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
    status = errSecIO;
  }
  if (status != errSecSuccess) {
    ::unlinkat(directory, temporary.c_str(), 0);
    return status;
  }
  // By now the new content is already in place, so an error here means it may not survive a crash,
  // not that the old item is back.
  return ::fsync(directory) == 0 ? errSecSuccess : errSecIO;
}

// Works with or without the lock. Once open, the descriptor stays on the same file even if a
// writer renames a new one over the name, so the size and the bytes belong together.
OSStatus readItem(int directory, const std::string& name, const ItemQuery& query, StoredItem& out) {
  Fd file(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return errno == ENOENT ? errSecItemNotFound : errSecIO;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return errSecIO;
  // Checked on the open descriptor, like the directory. A link has already failed to open and
  // gives errSecIO too.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return errSecIO;
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kMaxItemFileBytes) {
    return errSecDecode;
  }
  SecretBytes bytes;
  bytes.resize(static_cast<std::size_t>(status.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errSecIO;
    if (got == 0) return errSecDecode;  // shorter than it was a moment ago: not ours
    filled += static_cast<std::size_t>(got);
  }
  StoredItem item;
  if (OSStatus decoded = decodeItem(bytes.bytes(), item); decoded != errSecSuccess) {
    return decoded;
  }
  // The name is only a hash, so the identity stored inside has to confirm it. A file copied or
  // renamed to another item's name is reported as damaged instead of being returned as that item.
  if (!(item.identity == identityOf(query))) return errSecDecode;
  out = std::move(item);
  return errSecSuccess;
}

// Shared by the general calls and KeyMaterialAccess, before the disk is touched. A key needs a tag
// because the tag is its whole identity; without this, all keys with an empty tag would share one
// file. A password may have an empty service or account.
OSStatus checkQuery(const ItemQuery& query) {
  if (query.synchronizable) return errSecParam;
  if (query.service.size() > kMaxItemNameBytes || query.account.size() > kMaxItemNameBytes ||
      query.applicationTag.size() > kMaxItemNameBytes) {
    return errSecParam;
  }
  if (query.itemClass == ItemClass::key && query.applicationTag.empty()) return errSecParam;
  if (query.itemClass != ItemClass::key && query.itemClass != ItemClass::genericPassword) {
    return errSecParam;
  }
  return errSecSuccess;
}

bool labelFits(const std::optional<std::string>& label) {
  return !label || label->size() <= kMaxItemNameBytes;
}

}  // namespace

// --- Keychain ---

std::optional<OSStatus> Keychain::takeInjectedStatus(KeychainCall call) {
  std::lock_guard lock(mutex_);
  auto it = injected_.find(call);
  if (it == injected_.end()) return std::nullopt;
  const OSStatus status = it->second;
  injected_.erase(it);
  return status;
}

void Keychain::failNextCallForTest(KeychainCall call, OSStatus status) {
  std::lock_guard lock(mutex_);
  // A second injection for the same call replaces the first; they don't queue up.
  injected_[call] = status;
}

OSStatus Keychain::secItemAdd(const ItemQuery& item, const ItemAttributes& attributes,
                              std::span<const std::uint8_t> data) {
  // Comes before the argument checks, so a test gets its status even for a query that would be
  // refused, and the store is not touched.
  if (auto injected = takeInjectedStatus(KeychainCall::secItemAdd)) return *injected;
  if (OSStatus checked = checkQuery(item); checked != errSecSuccess) return checked;
  // Keys are added through KeyMaterialAccess::addKey instead.
  if (item.itemClass == ItemClass::key) return errSecParam;
  if (data.size() > kMaxItemDataBytes || !labelFits(attributes.label)) return errSecParam;
  return addItem(item, attributes, data);
}

OSStatus Keychain::secItemCopyMatching(const ItemQuery& query, KeychainItem& out) {
  if (auto injected = takeInjectedStatus(KeychainCall::secItemCopyMatching)) return *injected;
  if (OSStatus checked = checkQuery(query); checked != errSecSuccess) return checked;
  KeychainItem found;
  if (OSStatus status = copyItem(query, found); status != errSecSuccess) return status;
  // The caller learns that the key exists and gets its attributes, but no material; copyKey is the
  // way to the bytes.
  if (query.itemClass == ItemClass::key) found.data.wipe();
  out = std::move(found);
  return errSecSuccess;
}

OSStatus Keychain::secItemUpdate(const ItemQuery& query, const ItemChanges& changes) {
  if (auto injected = takeInjectedStatus(KeychainCall::secItemUpdate)) return *injected;
  if (OSStatus checked = checkQuery(query); checked != errSecSuccess) return checked;
  // A key's label and accessibility can be changed here, its material can't.
  if (query.itemClass == ItemClass::key && changes.data) return errSecParam;
  if ((changes.data && changes.data->size() > kMaxItemDataBytes) || !labelFits(changes.label)) {
    return errSecParam;
  }
  return updateItem(query, changes);
}

OSStatus Keychain::secItemDelete(const ItemQuery& query) {
  if (auto injected = takeInjectedStatus(KeychainCall::secItemDelete)) return *injected;
  if (OSStatus checked = checkQuery(query); checked != errSecSuccess) return checked;
  return deleteItem(query);
}

// Passes on Keychain's injected status for code that works through this class. addKey and copyKey
// don't consult it themselves, so a caller that wants injected failures has to ask first.
std::optional<OSStatus> KeyMaterialAccess::takeInjectedStatus(Keychain& keychain,
                                                              KeychainCall call) {
  return keychain.takeInjectedStatus(call);
}

OSStatus KeyMaterialAccess::addKey(Keychain& keychain, const ItemQuery& key,
                                   std::span<const std::uint8_t> material) {
  if (OSStatus checked = checkQuery(key); checked != errSecSuccess) return checked;
  if (key.itemClass != ItemClass::key) return errSecParam;
  // Keys start with no label and no accessibility; secItemUpdate can set them later.
  return keychain.addItem(key, {}, material);
}

OSStatus KeyMaterialAccess::copyKey(Keychain& keychain, const ItemQuery& key, SecretBytes& out) {
  if (OSStatus checked = checkQuery(key); checked != errSecSuccess) return checked;
  if (key.itemClass != ItemClass::key) return errSecParam;
  KeychainItem found;
  if (OSStatus status = keychain.copyItem(key, found); status != errSecSuccess) return status;
  out = std::move(found.data);
  return errSecSuccess;
}

// --- FileKeychain ---

std::filesystem::path userKeychainDirectory(std::string_view storeNamespace) {
  // Namespaces are constants of this system, never outside input.
  assert(isSafeNamespace(storeNamespace));
  // Only builds the path. The directory is made by the first add; until then reads, updates and
  // deletes report that the item is not found.
  return dataHome() / "keychains" / std::string(storeNamespace);
}

FileKeychain::FileKeychain(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path FileKeychain::itemPathForTest(const ItemQuery& query) const {
  return directory_ / itemFileName(query);
}

OSStatus FileKeychain::addItem(const ItemQuery& item, const ItemAttributes& attributes,
                               std::span<const std::uint8_t> data) {
  LockedStore store;
  if (OSStatus opened = openLockedStore(directory_, /*create=*/true, store);
      opened != errSecSuccess) {
    return opened;
  }
  const int directory = store.directory.get();
  const std::string name = itemFileName(item);
  struct stat existing {};
  // Runs under the store lock, so two processes adding the same item can't both find the name
  // free. A link counts as existing even if its target is missing, because it isn't followed.
  if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return errSecDuplicateItem;
  }
  if (errno != ENOENT) return errSecIO;
  // Reduced to the identity first, since readItem compares the stored fields with the same reduced
  // form.
  const SecretBytes encoded = encodeItem(identityOf(item), attributes, data);
  return replaceFile(directory, name, encoded.bytes());
}

// Takes no lock, so reading never waits for a writer. `out` is changed only after the whole file
// has been checked.
OSStatus FileKeychain::copyItem(const ItemQuery& query, KeychainItem& out) {
  Fd directory;
  if (OSStatus opened = openStoreDirectory(directory_, /*create=*/false, directory);
      opened != errSecSuccess) {
    return opened;
  }
  StoredItem item;
  if (OSStatus read = readItem(directory.get(), itemFileName(query), query, item);
      read != errSecSuccess) {
    return read;
  }
  out.attributes = std::move(item.attributes);
  out.data = std::move(item.data);
  return errSecSuccess;
}

// Reads, changes and replaces under one lock, so two updates at the same time can't lose each
// other's changes. The identity comes from the stored item and stays as it was, so the file name
// does too.
OSStatus FileKeychain::updateItem(const ItemQuery& query, const ItemChanges& changes) {
  LockedStore store;
  if (OSStatus opened = openLockedStore(directory_, /*create=*/false, store);
      opened != errSecSuccess) {
    return opened;
  }
  const int directory = store.directory.get();
  const std::string name = itemFileName(query);
  StoredItem item;
  if (OSStatus read = readItem(directory, name, query, item); read != errSecSuccess) {
    return read;
  }
  // An unset change keeps the stored value, so this can replace a label but not remove it.
  if (changes.label) item.attributes.label = changes.label;
  if (changes.accessible) item.attributes.accessible = changes.accessible;
  // May view the bytes inside `item`, which therefore has to stay alive and unchanged until
  // encodeItem has copied them.
  const auto data = changes.data ? *changes.data : item.data.bytes();
  const SecretBytes encoded = encodeItem(item.identity, item.attributes, data);
  return replaceFile(directory, name, encoded.bytes());
}

OSStatus FileKeychain::deleteItem(const ItemQuery& query) {
  LockedStore store;
  if (OSStatus opened = openLockedStore(directory_, /*create=*/false, store);
      opened != errSecSuccess) {
    return opened;
  }
  const int directory = store.directory.get();
  // The file is removed without being read, so an item too damaged to decode can still be deleted.
  // The sync below makes the removal last through a crash.
  if (::unlinkat(directory, itemFileName(query).c_str(), 0) != 0) {
    return errno == ENOENT ? errSecItemNotFound : errSecIO;
  }
  return ::fsync(directory) == 0 ? errSecSuccess : errSecIO;
}

}  // namespace corvel::keychain
