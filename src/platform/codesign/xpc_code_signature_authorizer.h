// Decides whether a connecting process may talk to one listener of the agent: it must run an
// executable signed by the expected team with one of a few identifiers, and this process must
// be signed by that team too. One instance per listener; immutable, so any thread may call it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/codesign/signing_key.h"

namespace corvel {

class XPCCodeSignatureAuthorizer final {
 public:
  XPCCodeSignatureAuthorizer(std::string allowedBundleIdentifier,
                             std::optional<std::string> expectedTeamIdentifier);
  XPCCodeSignatureAuthorizer(std::set<std::string> allowedBundleIdentifiers,
                             std::optional<std::string> expectedTeamIdentifier);

  /// Tests only: trust `trustedSigningKey` in place of the key compiled into the build, so that
  /// bundles signed with a test key can pass. Checks nothing, like the constructors.
  static XPCCodeSignatureAuthorizer withTrustedSigningKeyForTest(
      std::set<std::string> allowedBundleIdentifiers,
      std::optional<std::string> expectedTeamIdentifier,
      const codesign::Ed25519PublicKey& trustedSigningKey);

  /// True only when every check passes for the process `peerProcessIdentifier`; any failure is
  /// the answer false, with nothing thrown or logged. Reads this process's executable and the
  /// peer's in full.
  bool authorize(pid_t peerProcessIdentifier) const noexcept;

  /// Exactly 10 characters, each "A-Z" or "0-9".
  static bool isValidTeamIdentifier(std::string_view value);

  /// Compares an identity already read from a signature with the expected one; false when the
  /// expected values are not well formed or a read value is absent.
  static bool identityMatches(const std::optional<std::string>& identifier,
                              const std::optional<std::string>& teamIdentifier,
                              std::string_view expectedIdentifier,
                              std::string_view expectedTeamIdentifier);

  const std::set<std::string>& allowedBundleIdentifiers() const {
    return allowedBundleIdentifiers_;
  }
  const std::optional<std::string>& expectedTeamIdentifier() const {
    return expectedTeamIdentifier_;
  }

 private:
  std::set<std::string> allowedBundleIdentifiers_;
  std::optional<std::string> expectedTeamIdentifier_;
  std::optional<codesign::Ed25519PublicKey> trustedSigningKeyForTest_;
};

}  // namespace corvel
