/*
 * Locates the gateway program inside an application bundle and checks it before handing out its
 * path. The lookup obtains the bundle, then tests the helper directory, the file and finally the
 * signature, and a failure at one step throws before the next is reached. The verifier compares
 * the signed identity with the expected team and, if one was given, the expected identifier.
 */
#include "agent/hosting/gateway_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/codesign/code_signature.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/build_identity.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

[[noreturn]] void failMissing(std::string message) {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::embeddedToolMissing, std::move(message));
}

// One message serves every signature failure, so the error does not tell which check refused the
// file.
[[noreturn]] void failUntrusted() {
  throw RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::embeddedToolSignatureInvalid,
      "Tavrin rejected an unsigned or untrusted embedded executable.");
}

// Works on the text of the path alone and follows no links. "/a/b/../c/" normalises to "/a/c/" and
// then loses its trailing slash, while the root stays as it is. The prefix test in
// loadFromMainBundle needs this form.
std::filesystem::path standardized(const std::filesystem::path& path) {
  std::filesystem::path result = path.lexically_normal();
  if (!result.has_filename() && result.has_parent_path() && result != result.root_path()) {
    result = result.parent_path();
  }
  return result;
}

}  // namespace

DeveloperIDBinarySignatureVerifier::DeveloperIDBinarySignatureVerifier(
    std::optional<std::string> expectedIdentifier)
    : DeveloperIDBinarySignatureVerifier(std::move(expectedIdentifier),
                                         corvel::codesign::buildTrustedSigningKey(),
                                         corvel::TavrinBuildIdentity::expectedTeamIdentifier()) {}

DeveloperIDBinarySignatureVerifier::DeveloperIDBinarySignatureVerifier(
    std::optional<std::string> expectedIdentifier,
    corvel::codesign::Ed25519PublicKey trustedSigningKey,
    std::optional<std::string> expectedTeamIdentifier)
    : expectedIdentifier_(std::move(expectedIdentifier)),
      trustedSigningKey_(trustedSigningKey),
      expectedTeamIdentifier_(std::move(expectedTeamIdentifier)) {}

void DeveloperIDBinarySignatureVerifier::verifyExecutable(
    const std::filesystem::path& executable) const {
  // Validity: the bundle's manifest, signed by the trusted key, lists this exact file's bytes.
  const corvel::codesign::CodeSignatureCheck check =
      corvel::codesign::checkStaticCode(standardized(executable), trustedSigningKey_);
  // The identity is optional, so its presence is settled here before the comparisons below
  // dereference it.
  if (!check.valid() || !check.identity) failUntrusted();
  // A missing or malformed expected team refuses every executable; it does not skip the team
  // check.
  if (!expectedTeamIdentifier_ ||
      !corvel::TavrinBuildIdentity::isValidTeamIdentifier(*expectedTeamIdentifier_)) {
    failUntrusted();
  }
  if (check.identity->teamIdentifier != *expectedTeamIdentifier_) failUntrusted();
  // Without an expected identifier this comparison is skipped and the team alone decides.
  if (expectedIdentifier_ && check.identity->identifier != *expectedIdentifier_) failUntrusted();
}

CorvelLinkGatewayExecutable CorvelLinkGatewayExecutable::loadFromMainBundle(
    const EmbeddedBinarySignatureVerifying& signatureVerifier) {
  return loadFromMainBundle(signatureVerifier, [] {
    return SignedAppManagedBuildCatalogProvider::verifiedApplicationBundle(std::nullopt);
  });
}

CorvelLinkGatewayExecutable CorvelLinkGatewayExecutable::loadFromMainBundle(
    const EmbeddedBinarySignatureVerifying& signatureVerifier,
    const std::function<ApplicationBundle()>& verifiedBundle) {
  const ApplicationBundle bundle = verifiedBundle();  // its error passes unchanged

  const std::filesystem::path resources = standardized(bundle.url / kResourceDirectory);
  std::error_code error;
  // The error_code overload does not throw, so an unreadable path is reported as a missing tool
  // and not as a filesystem_error.
  if (!std::filesystem::is_directory(resources, error) || error) {
    failMissing("The signed Tavrin app has no resource directory.");
  }
  const std::filesystem::path executable = standardized(resources / kExecutableName);

  // The link itself is examined: a symbolic link, a directory or a special file is refused.
  struct stat status {};
  // The added slash makes the prefix end at a folder boundary, so "Helpers-old/x" does not count
  // as inside "Helpers".
  if (!executable.string().starts_with(resources.string() + "/") ||
      ::lstat(executable.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      ::access(executable.c_str(), X_OK) != 0) {
    failMissing("The signed Tavrin app does not contain an executable CorvelLink gateway.");
  }
  // Must stay ahead of the return: the verifier reports refusal only by throwing.
  signatureVerifier.verifyExecutable(executable);
  return {.executableURL = executable, .resourceDirectory = resources};
}

}  // namespace tavrin
