// Which application each project folder deploys to, per hosting profile: the bindings document
// "cli-project-bindings.json" in the profile's directory, keyed by the project key the
// command-line tool computes for a folder. A stored binding never changes; every change of the
// document is announced to other programs (the desktop) by a change notification.
//
// The document is written atomically (a private temporary file renamed over it) with mode 0600
// in a 0700 directory. Every load-modify-save holds the registry's lock and an exclusive lock
// on a file beside the document, so two processes that bind the same project at once cannot
// both win: the first writer's binding is what the second one finds.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/device/hosting_profile_registry.h"
#include "platform/notify/change_notification.h"
#include "shared/agent/cli_project_binding.h"
#include "shared/foundation/json.h"

namespace tavrin {

/// The whole file: the schema and every binding, ascending by project key, keys unique.
struct RuntimeCLIProjectBindingDocument {
  static constexpr std::string_view kSchema = "tavrin.cli-project-bindings.v1";

  std::string schema{kSchema};
  std::vector<corvel::RuntimeCLIProjectBinding> bindings = {};

  bool operator==(const RuntimeCLIProjectBindingDocument&) const = default;
};

void to_json(corvel::Json& out, const RuntimeCLIProjectBindingDocument& value);
void from_json(const corvel::Json& in, RuntimeCLIProjectBindingDocument& value);

/// Every failure is one of RuntimeCLIProjectBindingErrors (invalidRequest before anything is
/// read, invalidRegistry for an unusable document) or a file-system SystemError, passed up
/// unchanged. Any thread.
class RuntimeCLIProjectBindingRegistry {
 public:
  using Clock = std::function<corvel::Timestamp()>;

  static constexpr std::string_view kFileName = "cli-project-bindings.json";
  static constexpr std::size_t kMaximumFileBytes = 4194304;
  static constexpr std::string_view changeNotification = corvel::notify::kCLIProjectBindingsChanged;

  /// The document of the profile, checked when it exists and written empty (without a
  /// notification) when it does not. invalidRegistry for an unusable document or a profile
  /// identifier that cannot name a directory.
  explicit RuntimeCLIProjectBindingRegistry(const RuntimeHostingProfileContext& profileContext,
                                            Clock now = nullptr);

  /// <applicationSupportRoot>/Tavrin/HostingProfiles/<profileId>/cli-project-bindings.json.
  const std::filesystem::path& registryURL() const { return registryURL_; }
  const std::string& profileId() const { return profileId_; }

  /// The binding that resolve would create now; reads and writes nothing.
  corvel::RuntimeCLIProjectBinding proposed(const corvel::RuntimeCLIProjectBindingRequest& request) const;
  /// The stored binding of the key (its display name kept), or the proposal, stored.
  corvel::RuntimeCLIProjectBinding resolve(const corvel::RuntimeCLIProjectBindingRequest& request);
  /// The stored binding when it names the same three identifiers (invalidRequest when it names
  /// others), or a new one, unless another key already uses the control-plane or runtime
  /// application (invalidRequest).
  corvel::RuntimeCLIProjectBinding bind(const corvel::RuntimeCLIProjectBindRequest& request);
  std::optional<corvel::RuntimeCLIProjectBinding> existing(const std::string& projectKey);
  /// The removed binding, or none when the key had none (nothing written then).
  std::optional<corvel::RuntimeCLIProjectBinding> remove(
      const corvel::RuntimeCLIProjectBindingRemoveRequest& request);

 private:
  class FileLock;

  /// A missing document reads as an empty one.
  RuntimeCLIProjectBindingDocument load() const;
  void save(const RuntimeCLIProjectBindingDocument& document) const;
  /// Saves, then announces the change.
  void commit(RuntimeCLIProjectBindingDocument& document) const;
  corvel::RuntimeCLIProjectBinding proposed(const corvel::RuntimeCLIProjectBindingRequest& request,
                                            corvel::Timestamp timestamp) const;
  corvel::Timestamp wholeSecondsNow() const;

  mutable std::mutex lock_;  // serialises every file access of this process
  std::filesystem::path registryURL_;
  std::string profileId_;
  Clock now_;
};

}  // namespace tavrin
