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

bool XPCCodeSignatureAuthorizer::authorize(pid_t peerProcessIdentifier) const noexcept {
  try {
    if (!expectedTeamIdentifier_) return false;
    const std::string& team = *expectedTeamIdentifier_;
    if (allowedBundleIdentifiers_.empty() ||
        !std::all_of(
            allowedBundleIdentifiers_.begin(), allowedBundleIdentifiers_.end(),
            [](const std::string& value) { return codesign::isSafeCodeSigningValue(value); })) {
      return false;
    }
    if (!isValidTeamIdentifier(team)) return false;

    const codesign::Ed25519PublicKey trustedKey =
        trustedSigningKeyForTest_.value_or(codesign::buildTrustedSigningKey());
    // An unsigned (development) build of this process accepts no one.
    codesign::CodeSignatureCheck self = codesign::RunningCode::self().checkValidity(trustedKey);
    if (!self.identity || self.identity->teamIdentifier != team) return false;

    codesign::RunningCode peer = codesign::RunningCode::forProcess(peerProcessIdentifier);
    if (!peer.located()) return false;

    std::string text =
        codesign::codeRequirementText(std::vector<std::string>(allowedBundleIdentifiers_.begin(),
                                                               allowedBundleIdentifiers_.end()),
                                      team);
    auto requirement = codesign::CodeRequirement::compile(text);
    if (!requirement) return false;

    codesign::CodeSignatureCheck check = peer.checkValidity(trustedKey);
    return check.identity && requirement->isSatisfiedBy(*check.identity, trustedKey);
  } catch (...) {
    return false;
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
