/*
 * Runs one table of profiles through both naming functions in turn and compares the names with
 * literal strings, so a changed base name or a misplaced suffix fails here.
 */
#include "agent/service/keychain_names.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(KeychainNames, FollowTheActiveProfile) {
  const struct {
    const char* why;
    std::optional<std::string> activeProfileId;
    bool usesLegacyStorage;
    std::optional<std::string> expectedNamespace;
    std::string suffix;  // after the base names that carry the namespace
    // Has its own column because it does not follow `suffix`: with legacy storage the suffix is
    // empty, yet this account ends in the placeholder.
    std::string cliAuthorizationAccount;
  } cases[] = {
      {"no readable profile", std::nullopt, false, "unavailable-profile-registry",
       ".unavailable-profile-registry", "cli-authorization.unavailable-profile-registry"},
      {"a profile with legacy storage", "p-legacy", true, std::nullopt, "",
       "cli-authorization.unavailable-profile-registry"},
      {"any other profile", "p-7", false, "p-7", ".p-7", "cli-authorization.p-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::optional<std::string> space =
        keychainNamespace(c.activeProfileId, c.usesLegacyStorage);
    EXPECT_EQ(space, c.expectedNamespace);
    // Takes the computed namespace, not the expected one, so the two functions are tested as a
    // chain.
    const RuntimeAgentKeychainNames names = RuntimeAgentKeychainNames::forNamespace(space);
    EXPECT_EQ(names.sessionService, "com.fennbrook.corvel.runtime-agent.session");
    EXPECT_EQ(names.sessionAccount, "device-session" + c.suffix);
    EXPECT_EQ(names.deviceKeyTag, "com.fennbrook.corvel.runtime-agent.device-key.v1" + c.suffix);
    EXPECT_EQ(names.cliAuthorizationService,
              "com.fennbrook.corvel.runtime-agent.cli-authorization");
    EXPECT_EQ(names.cliAuthorizationAccount, c.cliAuthorizationAccount);
    EXPECT_EQ(names.applicationSecretsService,
              "com.fennbrook.corvel.runtime-secrets.v1" + c.suffix);
    EXPECT_EQ(names.databaseCredentialsService,
              "com.fennbrook.corvel.runtime-database-credentials.v2" + c.suffix);
    // The bare namespace, without the dot that `suffix` carries: "p-7", not ".p-7", and absent for
    // legacy storage.
    EXPECT_EQ(names.datastoreNamespace, c.expectedNamespace);
    EXPECT_EQ(names.signingKeysetService, "com.fennbrook.corvel.runtime-agent.signing-keyset");
    EXPECT_EQ(names.signingKeysetAccount, "verified-state");
  }
}

}  // namespace
}  // namespace tavrin
