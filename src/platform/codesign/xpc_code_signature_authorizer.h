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

/// The answer of the peer check, with the check that refused (fit for a log line: it names
/// statuses and identifiers, never a secret).
struct PeerAuthorization {
  bool allowed = false;
  std::string refusal;  // empty when allowed
};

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
  /// the answer false, with nothing thrown or logged.
  bool authorize(pid_t peerProcessIdentifier) const noexcept {
    return check(peerProcessIdentifier).allowed;
  }

  /// The same, saying which check refused. The cheap checks of the peer run first (an unsigned
  /// peer costs no hashing); this process's executable and the peer's are hashed only when
  /// their digests are not known yet. The peer must also run no injected code (see
  /// RunningCode::checkLoadedCode).
  PeerAuthorization check(pid_t peerProcessIdentifier) const noexcept;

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
