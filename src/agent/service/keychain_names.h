// The names under which the agent keeps its keychain items. They carry a namespace derived once,
// at start, from the active hosting profile, so that each profile's items stay apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

/// The namespace used when no active hosting profile can be read.
inline constexpr std::string_view kUnavailableProfileRegistryNamespace =
    "unavailable-profile-registry";

/// None for a profile with legacy storage, the profile's identifier for any other profile, and
/// "unavailable-profile-registry" when no active profile could be read (`activeProfileId`
/// absent).
std::optional<std::string> keychainNamespace(const std::optional<std::string>& activeProfileId,
                                             bool usesLegacyStorage);

struct RuntimeAgentKeychainNames {
  std::string sessionService;
  std::string sessionAccount;
  std::string deviceKeyTag;
  std::string cliAuthorizationService;
  std::string cliAuthorizationAccount;
  std::string applicationSecretsService;
  std::string databaseCredentialsService;
  /// Handed to the datastore runtime as it is.
  std::optional<std::string> datastoreNamespace;
  /// The signing keyset's trust state, the same for every profile.
  std::string signingKeysetService;
  std::string signingKeysetAccount;

  /// Every name for `keychainNamespace`: a dot and the namespace after each base name, none
  /// without one, except that the CLI authorisation account always carries one (the registry's
  /// placeholder for a profile with legacy storage) and the session and CLI authorisation
  /// services and the signing keyset names never do.
  static RuntimeAgentKeychainNames forNamespace(
      const std::optional<std::string>& keychainNamespace);

  bool operator==(const RuntimeAgentKeychainNames&) const = default;
};

}  // namespace tavrin
