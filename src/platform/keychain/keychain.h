// The keychain of this system: generic-password items (and the device keys of keychain_keys.h)
// keyed by class, service and account, with the add, copy, update and delete results that
// callers branch on. Calls return an OSStatus-like code and never throw.
//
// FileKeychain keeps one file of mode 0600 per item in a 0700 directory per program under
// $XDG_DATA_HOME/keychains/. It is weaker than a platform keychain: the bytes are protected by
// file permissions only (anyone running as this user, or root, can read them), nothing is
// encrypted at rest, nothing is ever locked, and accessibility classes are recorded but not
// enforced. Another backend (a desktop secret service) can implement Keychain later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/secret_bytes.h"

namespace corvel::keychain {

/// A keychain result: 0 for success, a negative code otherwise.
using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
/// A component under the keychain failed (the cryptographic library).
inline constexpr OSStatus errSecInternalComponent = -2070;
/// Reading or writing the store failed (the file system refused).
inline constexpr OSStatus errSecIO = -36;
/// An argument is invalid (too long, a class the call does not take, synchronisation asked).
inline constexpr OSStatus errSecParam = -50;
/// No usable store: its directory cannot be made or is not private to this user.
inline constexpr OSStatus errSecNotAvailable = -25291;
/// Never produced by the file store (it has no lock or prompt); tests inject them.
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
/// See errSecAuthFailed.
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
/// A stored item or key cannot be read back (damaged file, foreign format).
inline constexpr OSStatus errSecDecode = -26275;

enum class ItemClass : std::uint8_t { genericPassword = 1, key = 2 };

/// Recorded with the item; a file store cannot enforce any of them.
enum class Accessibility : std::uint8_t {
  whenUnlocked = 1,
  afterFirstUnlock = 2,
  whenUnlockedThisDeviceOnly = 3,
  afterFirstUnlockThisDeviceOnly = 4,
};

/// Names one item. A generic password is named by service and account; a key by its
/// application tag (service and account are ignored).
struct ItemQuery {
  ItemClass itemClass = ItemClass::genericPassword;
  std::string service{};
  std::string account{};
  std::vector<std::uint8_t> applicationTag{};
  /// Items never leave this computer: a query that asks for synchronisation fails with
  /// errSecParam instead of storing something that will not be synchronised.
  bool synchronizable = false;

  bool operator==(const ItemQuery&) const = default;
};

struct ItemAttributes {
  std::optional<std::string> label{};
  std::optional<Accessibility> accessible{};

  bool operator==(const ItemAttributes&) const = default;
};

/// What an update changes; absent fields stay as they are.
struct ItemChanges {
  std::optional<std::span<const std::uint8_t>> data{};
  std::optional<std::string> label{};
  std::optional<Accessibility> accessible{};
};

struct KeychainItem {
  ItemAttributes attributes;
  /// Empty for a key item: key material never leaves the keychain layer.
  SecretBytes data;
};

/// The calls whose next result a test can choose (failNextCallForTest).
enum class KeychainCall {
  secItemAdd,
  secItemCopyMatching,
  secItemUpdate,
  secItemDelete,
  secKeyCreateRandomKey,
  secKeyCopyPublicKey,
  secKeyCreateSignature,
};

/// The longest service, account, label or application tag, and the largest item data.
inline constexpr std::size_t kMaxItemNameBytes = 4096;
inline constexpr std::size_t kMaxItemDataBytes = 1024 * 1024;

/// A keychain. Safe to call from any thread and from several processes at once: writes of one
/// store are serialised across processes, reads see the old or the new item, never a mix.
class Keychain {
 public:
  Keychain() = default;
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;
  virtual ~Keychain() = default;

  /// Adds a generic password: errSecDuplicateItem when one with the same name exists.
  /// Key items are made only by secKeyCreateRandomKey (errSecParam here).
  OSStatus secItemAdd(const ItemQuery& item, const ItemAttributes& attributes,
                      std::span<const std::uint8_t> data);
  /// Copies the one item the query names, with its data: errSecItemNotFound when absent.
  OSStatus secItemCopyMatching(const ItemQuery& query, KeychainItem& out);
  /// Changes the item the query names: errSecItemNotFound when absent. A key item's data
  /// cannot be changed (errSecParam).
  OSStatus secItemUpdate(const ItemQuery& query, const ItemChanges& changes);
  /// Removes the item the query names: errSecItemNotFound when absent.
  OSStatus secItemDelete(const ItemQuery& query);

  /// Test hook: the next call of `call` returns `status` without touching the store.
  void failNextCallForTest(KeychainCall call, OSStatus status);

 protected:
  // What a backend implements; arguments are already checked. Key items pass through here with
  // their material, which the backend stores like any item's data.
  virtual OSStatus addItem(const ItemQuery& item, const ItemAttributes& attributes,
                           std::span<const std::uint8_t> data) = 0;
  virtual OSStatus copyItem(const ItemQuery& query, KeychainItem& out) = 0;
  virtual OSStatus updateItem(const ItemQuery& query, const ItemChanges& changes) = 0;
  virtual OSStatus deleteItem(const ItemQuery& query) = 0;

 private:
  // keychain_internal.h: key material for keychain_keys.cpp, never outside this layer.
  friend class KeyMaterialAccess;

  /// The injected status for `call`, taken, or none.
  std::optional<OSStatus> takeInjectedStatus(KeychainCall call);

  std::mutex mutex_;
  std::map<KeychainCall, OSStatus> injected_;  // Guarded by mutex_.
};

/// $XDG_DATA_HOME/keychains/<storeNamespace> (XDG_DATA_HOME when absolute, else
/// ~/.local/share). `storeNamespace` is a fixed name of this system (letters, digits, ".", "-",
/// "_", not starting with "."); the agent's and the desktop's stores are separate.
std::filesystem::path userKeychainDirectory(std::string_view storeNamespace);

inline constexpr std::string_view kRuntimeAgentKeychainNamespace =
    "com.fennbrook.corvel.runtime-agent";
inline constexpr std::string_view kDesktopKeychainNamespace = "com.fennbrook.corvel";

/// One file per item in `directory`, named by a hash of the item's class and name so that no
/// service or account text becomes a path. The directory (and missing parents) are made with
/// mode 0700 on the first write; a directory that is a link, another user's or open to others
/// makes every call fail with errSecNotAvailable.
///
/// Writes go to a temporary file that is synced and renamed over the item, then the directory
/// is synced: a crash of any process leaves the old or the new item; after a power loss either
/// may remain. A writer's leftover temporary files are removed by the next write. Writes block
/// on fsync: call from a worker thread.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }

  /// The file that holds the item `query` names (present or not), for tests and diagnostics.
  std::filesystem::path itemPathForTest(const ItemQuery& query) const;

 protected:
  OSStatus addItem(const ItemQuery& item, const ItemAttributes& attributes,
                   std::span<const std::uint8_t> data) override;
  OSStatus copyItem(const ItemQuery& query, KeychainItem& out) override;
  OSStatus updateItem(const ItemQuery& query, const ItemChanges& changes) override;
  OSStatus deleteItem(const ItemQuery& query) override;

 private:
  std::filesystem::path directory_;
};

}  // namespace corvel::keychain
