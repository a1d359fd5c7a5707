/*
 * Turns the active profile into a namespace and the namespace into the full set of keychain names,
 * by plain string building that reads no keychain and keeps no state.
 */
#include "agent/service/keychain_names.h"

namespace tavrin {
namespace {

// "device-session" with "p-7" gives "device-session.p-7"; an absent namespace leaves the base
// unchanged.
std::string qualified(std::string_view base, const std::optional<std::string>& keychainNamespace) {
  std::string name(base);
  if (keychainNamespace) name += "." + *keychainNamespace;
  return name;
}

}  // namespace

std::optional<std::string> keychainNamespace(const std::optional<std::string>& activeProfileId,
                                             bool usesLegacyStorage) {
  // Tested before the legacy flag, so an absent profile gets the placeholder whatever that flag
  // says, and not the bare names of legacy storage.
  if (!activeProfileId) return std::string(kUnavailableProfileRegistryNamespace);
  if (usesLegacyStorage) return std::nullopt;
  return activeProfileId;
}

RuntimeAgentKeychainNames RuntimeAgentKeychainNames::forNamespace(
    const std::optional<std::string>& keychainNamespace) {
  // Items are found again only under the same strings, so changing one cuts the agent off from
  // what it stored.
  return {
      .sessionService = "com.fennbrook.corvel.runtime-agent.session",
      .sessionAccount = qualified("device-session", keychainNamespace),
      .deviceKeyTag =
          qualified("com.fennbrook.corvel.runtime-agent.device-key.v1", keychainNamespace),
      .cliAuthorizationService = "com.fennbrook.corvel.runtime-agent.cli-authorization",
      .cliAuthorizationAccount = "cli-authorization." + keychainNamespace.value_or(std::string(
                                                            kUnavailableProfileRegistryNamespace)),
      .applicationSecretsService =
          qualified("com.fennbrook.corvel.runtime-secrets.v1", keychainNamespace),
      .databaseCredentialsService =
          qualified("com.fennbrook.corvel.runtime-database-credentials.v2", keychainNamespace),
      .datastoreNamespace = keychainNamespace,
      .signingKeysetService = "com.fennbrook.corvel.runtime-agent.signing-keyset",
      .signingKeysetAccount = "verified-state",
  };
}

}  // namespace tavrin
