#include "platform/codesign/xpc_code_signature_authorizer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/codesign/code_requirement.h"
#include "platform/codesign/code_signature.h"
#include "shared/foundation/build_identity.h"

namespace corvel {

XPCCodeSignatureAuthorizer::XPCCodeSignatureAuthorizer(
    std::string allowedBundleIdentifier, std::optional<std::string> expectedTeamIdentifier)
    : allowedBundleIdentifiers_{std::move(allowedBundleIdentifier)},
      expectedTeamIdentifier_(std::move(expectedTeamIdentifier)) {}

XPCCodeSignatureAuthorizer::XPCCodeSignatureAuthorizer(
    std::set<std::string> allowedBundleIdentifiers,
    std::optional<std::string> expectedTeamIdentifier)
    : allowedBundleIdentifiers_(std::move(allowedBundleIdentifiers)),
      expectedTeamIdentifier_(std::move(expectedTeamIdentifier)) {}

XPCCodeSignatureAuthorizer XPCCodeSignatureAuthorizer::withTrustedSigningKeyForTest(
    std::set<std::string> allowedBundleIdentifiers,
    std::optional<std::string> expectedTeamIdentifier,
    const codesign::Ed25519PublicKey& trustedSigningKey) {
  XPCCodeSignatureAuthorizer authorizer(std::move(allowedBundleIdentifiers),
                                        std::move(expectedTeamIdentifier));
  authorizer.trustedSigningKeyForTest_ = trustedSigningKey;
  return authorizer;
}

PeerAuthorization XPCCodeSignatureAuthorizer::check(pid_t peerProcessIdentifier) const noexcept {
  const auto refuse = [](std::string why) { return PeerAuthorization{false, std::move(why)}; };
  try {
    if (!expectedTeamIdentifier_) return refuse("this build expects no team");
    const std::string& team = *expectedTeamIdentifier_;
    if (allowedBundleIdentifiers_.empty() ||
        !std::all_of(
            allowedBundleIdentifiers_.begin(), allowedBundleIdentifiers_.end(),
            [](const std::string& value) { return codesign::isSafeCodeSigningValue(value); })) {
      return refuse("no valid allowed identifier");
    }
    if (!isValidTeamIdentifier(team)) return refuse("the expected team is malformed");
    std::string text =
        codesign::codeRequirementText(std::vector<std::string>(allowedBundleIdentifiers_.begin(),
                                                               allowedBundleIdentifiers_.end()),
                                      team);
    auto requirement = codesign::CodeRequirement::compile(text);
    if (!requirement) return refuse("the code requirement does not compile");
    const codesign::Ed25519PublicKey trustedKey =
        trustedSigningKeyForTest_.value_or(codesign::buildTrustedSigningKey());

    // The peer first, cheapest checks first: a stranger is refused before anything is hashed.
    codesign::RunningCode peer = codesign::RunningCode::forProcess(peerProcessIdentifier);
    const auto peerRefusal = [](std::string_view what, codesign::CodeSignatureStatus status) {
      return PeerAuthorization{
          false,
          std::string(what) + ": " + std::string(codesign::describeCodeSignatureStatus(status))};
    };
    if (!peer.located()) return peerRefusal("peer not located", peer.lookupStatus());
    codesign::CodeSignatureCheck signature = peer.checkValidity(trustedKey);
    if (!signature.identity) return peerRefusal("peer signature", signature.status);
    if (!requirement->isSatisfiedBy(*signature.identity, trustedKey)) {
      return refuse("peer signed as " + signature.identity->identifier + " of team " +
                    signature.identity->teamIdentifier + ", not an allowed identity");
    }
    const codesign::CodeSignatureStatus loaded = peer.checkLoadedCode();
    if (loaded != codesign::CodeSignatureStatus::valid) return peerRefusal("peer code", loaded);

    // An unsigned (development) build of this process accepts no one.
    codesign::CodeSignatureCheck self = codesign::RunningCode::self().checkValidity(trustedKey);
    if (!self.identity) return peerRefusal("this process's signature", self.status);
    if (self.identity->teamIdentifier != team) {
      return refuse("this process is signed by team " + self.identity->teamIdentifier +
                    ", not by " + team);
    }
    return {true, {}};
  } catch (const std::exception& error) {
    return refuse(std::string("the check failed: ") + error.what());
  } catch (...) {
    return refuse("the check failed");
  }
}

bool XPCCodeSignatureAuthorizer::isValidTeamIdentifier(std::string_view value) {
  return TavrinBuildIdentity::isValidTeamIdentifier(value);
}

bool XPCCodeSignatureAuthorizer::identityMatches(const std::optional<std::string>& identifier,
                                                 const std::optional<std::string>& teamIdentifier,
                                                 std::string_view expectedIdentifier,
                                                 std::string_view expectedTeamIdentifier) {
  return codesign::isSafeCodeSigningValue(expectedIdentifier) &&
         isValidTeamIdentifier(expectedTeamIdentifier) && identifier &&
         *identifier == expectedIdentifier && teamIdentifier &&
         *teamIdentifier == expectedTeamIdentifier;
}

}  // namespace corvel
