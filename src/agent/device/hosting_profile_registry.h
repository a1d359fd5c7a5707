// The hosting-profile registry: one small JSON document (HostingProfiles/registry.json under the
// agent's Tavrin directory) that says which profiles exist on this computer, which one is
// active, which account each belongs to, and whether an account switch is under way, recorded
// as a checkpointed transition so that a switch interrupted by a crash can be found and
// finished. Every operation works on the checked document, changes it and replaces the file
// atomically. The checked document is kept in memory with the identity of the file it came
// from, and the file is read and checked again whenever one stat says it may have changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/device/session_credentials.h"
#include "shared/agent/hosting_profile.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin {

enum class RuntimeHostingProfileLocalState { active, parked };

inline constexpr std::pair<RuntimeHostingProfileLocalState, std::string_view>
    kRuntimeHostingProfileLocalStateNames[] = {
        {RuntimeHostingProfileLocalState::active, "active"},
        {RuntimeHostingProfileLocalState::parked, "parked"},
};
constexpr const auto& enumNames(corvel::EnumTag<RuntimeHostingProfileLocalState>) {
  return kRuntimeHostingProfileLocalStateNames;
}

struct RuntimeHostingProfileResumeSnapshot {
  std::int64_t appCount = 0;
  std::int64_t databaseCount = 0;

  bool operator==(const RuntimeHostingProfileResumeSnapshot&) const = default;
};

struct RuntimeHostingProfileRecord {
  std::string profileId;
  std::optional<std::string> ownerUserId = std::nullopt;
  std::optional<std::string> workspaceId = std::nullopt;
  std::optional<std::string> deviceId = std::nullopt;
  bool usesLegacyStorage = false;
  RuntimeHostingProfileLocalState state = RuntimeHostingProfileLocalState::parked;
  bool resumePending = false;
  RuntimeHostingProfileResumeSnapshot resumeSnapshot{};
  corvel::Timestamp createdAt{};
  corvel::Timestamp updatedAt{};

  bool operator==(const RuntimeHostingProfileRecord&) const = default;
};

struct RuntimeHostingProfileTransition {
  std::string transitionId;
  std::string sourceProfileId;
  std::string targetProfileId;
  corvel::RuntimeHostingProfileTransitionPhase phase =
      corvel::RuntimeHostingProfileTransitionPhase::takingAppsOffline;
  std::int64_t appCount = 0;
  std::int64_t databaseCount = 0;
  corvel::Timestamp startedAt{};
  corvel::Timestamp updatedAt{};

  bool operator==(const RuntimeHostingProfileTransition&) const = default;
};

struct RuntimeHostingProfileRegistryDocument {
  static constexpr std::string_view kSchema = "tavrin.hosting-profile-registry.v1";

  std::string schema{kSchema};
  std::string activeProfileId;
  std::vector<RuntimeHostingProfileRecord> profiles;
  std::optional<RuntimeHostingProfileTransition> transition = std::nullopt;

  bool operator==(const RuntimeHostingProfileRegistryDocument&) const = default;
};

// camelCase keys, exactly the field names.
void to_json(corvel::Json& out, const RuntimeHostingProfileResumeSnapshot& value);
void from_json(const corvel::Json& in, RuntimeHostingProfileResumeSnapshot& value);
void to_json(corvel::Json& out, const RuntimeHostingProfileRecord& value);
void from_json(const corvel::Json& in, RuntimeHostingProfileRecord& value);
void to_json(corvel::Json& out, const RuntimeHostingProfileTransition& value);
void from_json(const corvel::Json& in, RuntimeHostingProfileTransition& value);
void to_json(corvel::Json& out, const RuntimeHostingProfileRegistryDocument& value);
void from_json(const corvel::Json& in, RuntimeHostingProfileRegistryDocument& value);

/// The registry's own failures; the agent's error normaliser gives them their user text.
class RuntimeHostingProfileRegistryError : public corvel::CorvelError {
 public:
  enum class Kind { invalidIdentity, invalidRegistry, transitionConflict };

  explicit RuntimeHostingProfileRegistryError(Kind kind);
  Kind kind() const { return kind_; }

  static RuntimeHostingProfileRegistryError invalidIdentity() { return RuntimeHostingProfileRegistryError(Kind::invalidIdentity); }
  static RuntimeHostingProfileRegistryError invalidRegistry() { return RuntimeHostingProfileRegistryError(Kind::invalidRegistry); }
  static RuntimeHostingProfileRegistryError transitionConflict() {
    return RuntimeHostingProfileRegistryError(Kind::transitionConflict);
  }

 private:
  Kind kind_;
};

/// Where the active profile keeps its local state. A snapshot: it does not follow later changes
/// of the registry. The profile identifier becomes a path component only after the identifier
/// policy (every registry load checks it).
struct RuntimeHostingProfileContext {
  std::string profileId;
  bool usesLegacyStorage = false;
  std::filesystem::path applicationSupportRoot;

  /// <root>/Tavrin/DockerRuntime, or <root>/Tavrin/HostingProfiles/<profileId>/DockerRuntime.
  std::filesystem::path runtimeRoot() const;
  std::filesystem::path datastoreRoot() const;  // ... DockerRuntimeDatastores
  std::filesystem::path backupRoot() const;     // ... DockerRuntimeDatabases

  bool operator==(const RuntimeHostingProfileContext&) const = default;
};

/// The user's Application Support directory on this system: $XDG_DATA_HOME when absolute, else
/// ~/.local/share. Creates nothing.
std::filesystem::path userApplicationSupportDirectory();

/// The single owner of the registry document in this process (other instances only read the
/// active context). One lock per instance serialises its operations; every operation holds it
/// from the load to the end of the save. Failures are RuntimeHostingProfileRegistryError or a
/// file-system SystemError, passed up unchanged; a failed operation leaves the file as it was.
class RuntimeHostingProfileRegistry {
 public:
  using Clock = std::function<corvel::Timestamp()>;
  using Phase = corvel::RuntimeHostingProfileTransitionPhase;
  using Identity = corvel::RuntimeHostingProfileIdentityRequest;
  using Status = corvel::RuntimeHostingProfileStatus;

  static constexpr std::size_t kMaximumFileBytes = 1048576;
  /// A file whose change time is closer than this to the moment it was read may still change
  /// within one tick of the file system's clock without the stat showing it; such a document is
  /// read again at the next operation. Ticks are at most 10 ms where stamps carry nanoseconds;
  /// stamps of whole seconds (nanoseconds zero) get the coarse margin.
  static constexpr std::chrono::nanoseconds kSettleMargin = std::chrono::milliseconds(100);
  static constexpr std::chrono::nanoseconds kCoarseSettleMargin = std::chrono::seconds(3);

  /// What the request gate asks of the document on every request.
  struct AdmissionFacts {
    bool activeProfileRequiresResume = false;
    bool accountSwitchInProgress = false;
    bool operator==(const AdmissionFacts&) const = default;
  };

  /// Under the lock: checks an existing file, or writes the first document (one unclaimed,
  /// active profile on legacy storage). Throws what the check or the write throws.
  RuntimeHostingProfileRegistry(std::filesystem::path registryURL,
                                std::filesystem::path applicationSupportRoot, Clock now = nullptr);
  ~RuntimeHostingProfileRegistry();

  /// The production registry: <Application Support>/Tavrin/HostingProfiles/registry.json, the
  /// Application Support directory made when missing.
  static std::shared_ptr<RuntimeHostingProfileRegistry> tavrinDefault();

  const std::filesystem::path& registryURL() const { return registryURL_; }
  const std::filesystem::path& applicationSupportRoot() const { return applicationSupportRoot_; }

  RuntimeHostingProfileContext activeContext() const;
  /// The pending transition, read under the lock.
  std::optional<RuntimeHostingProfileTransition> currentTransition() const;
  Status activeStatus() const;
  bool activeProfileRequiresResume() const;
  /// The admission facts of the document in memory when the file is still the one they were
  /// read from (a watch on the file and the directories of its path has reported nothing since,
  /// or, where the path cannot be watched, one stat says so); nullopt when knowing them needs a
  /// read. Never reads the file, never waits for an operation of this registry, never throws.
  std::optional<AdmissionFacts> admissionFactsAtHand() const noexcept;

  Status status(const Identity& identity,
                const std::optional<RuntimeAgentSessionCredentials>& credentials,
                std::int64_t currentAppCount, std::int64_t currentDatabaseCount);
  std::optional<Status> statusForKnownActiveProfile(
      const Identity& identity, const std::optional<RuntimeAgentSessionCredentials>& credentials);
  bool transitionTargets(const Identity& identity) const;
  RuntimeHostingProfileTransition beginSwitch(const Identity& identity, std::int64_t appCount,
                                              std::int64_t databaseCount);
  RuntimeHostingProfileTransition updateTransition(Phase phase);
  Status completeSwitch();
  Status reconcileActiveProfile(const RuntimeAgentSessionCredentials& credentials);
  Status markActiveReady(const std::string& ownerUserId, const std::string& workspaceId,
                         const std::optional<std::string>& deviceId);
  Status markResumeComplete();

  /// The checked document, profiles sorted by id. For tests and diagnostics.
  RuntimeHostingProfileRegistryDocument loadDocumentForTest() const;
  /// Test hook: runs before each save's atomic replace (a test kills the process there).
  void setBeforeSaveHookForTest(std::function<void()> hook) { beforeSave_ = std::move(hook); }
  /// Test hook: both settle margins, so that a test need not wait for a file to age.
  void setSettleMarginForTest(std::chrono::nanoseconds margin) {
    settleMargin_ = margin;
    coarseSettleMargin_ = margin;
  }

  /// What one stat says of the file: the same values mean the same, unchanged file.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
  };

 private:
  using Document = RuntimeHostingProfileRegistryDocument;
  struct Cached {
    FileStamp stamp;
    std::shared_ptr<const Document> document;
    AdmissionFacts facts;
    bool settled = false;  // read at least the settle margin after the file's last change
  };

  class ChangeWatch;

  std::chrono::nanoseconds settleMarginFor(const FileStamp& stamp) const;
  // The kept document when it is settled and still the file's; needs cacheMutex_ held (the
  // stat of an unwatched path is made with it released).
  const Cached* keptAndUnchanged(std::unique_lock<std::mutex>& cacheLock) const;
  // The three need mutex_ held.
  std::shared_ptr<const Document> loadChecked() const;
  RuntimeHostingProfileRegistryDocument loadAndValidate() const { return *loadChecked(); }
  void save(const RuntimeHostingProfileRegistryDocument& document) const;
  void prepareProfileDirectory(const RuntimeHostingProfileRecord& record) const;

  std::filesystem::path registryURL_;
  std::filesystem::path applicationSupportRoot_;
  Clock now_;
  std::function<void()> beforeSave_;
  std::chrono::nanoseconds settleMargin_ = kSettleMargin;
  std::chrono::nanoseconds coarseSettleMargin_ = kCoarseSettleMargin;
  mutable std::mutex mutex_;  // guards every read-modify-write of the file by this instance
  // Guards cache_ alone and is held only to copy it, never across a file operation, so that
  // admissionFactsAtHand() waits for no operation.
  mutable std::mutex cacheMutex_;
  mutable std::optional<Cached> cache_;
  // Guarded by cacheMutex_; armed before each read of the file, so that it reports any change
  // after it. Null where the path cannot be watched: the kept document is then checked by a stat.
  mutable std::unique_ptr<ChangeWatch> watch_;
};

}  // namespace tavrin
