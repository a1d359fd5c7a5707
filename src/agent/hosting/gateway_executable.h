// Where the agent finds the gateway it may run: only the corvellink-gateway that ships in the
// signed application bundle enclosing the agent, and only after a file check and a signature
// check. Nothing is cached: every start request repeats the lookup, so a replaced file is
// refused even while a running gateway would be kept.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/deploy/signed_application_bundle.h"
#include "platform/codesign/signing_key.h"

namespace tavrin {

class EmbeddedBinarySignatureVerifying {
 public:
  virtual ~EmbeddedBinarySignatureVerifying() = default;
  /// Throws embeddedToolSignatureInvalid (1203) unless the executable is trusted.
  virtual void verifyExecutable(const std::filesystem::path& executable) const = 0;
};

/// Valid signature by the trusted key, the expected team, and (when given) the expected
/// identifier. A build without an expected team trusts no embedded executable.
class DeveloperIDBinarySignatureVerifier final : public EmbeddedBinarySignatureVerifying {
 public:
  /// The build's trusted signing key and expected team.
  explicit DeveloperIDBinarySignatureVerifier(std::optional<std::string> expectedIdentifier);
  /// Tests sign with keys of their own.
  DeveloperIDBinarySignatureVerifier(std::optional<std::string> expectedIdentifier,
                                     corvel::codesign::Ed25519PublicKey trustedSigningKey,
                                     std::optional<std::string> expectedTeamIdentifier);

  void verifyExecutable(const std::filesystem::path& executable) const override;

  const std::optional<std::string>& expectedIdentifier() const { return expectedIdentifier_; }

 private:
  std::optional<std::string> expectedIdentifier_;
  corvel::codesign::Ed25519PublicKey trustedSigningKey_;
  std::optional<std::string> expectedTeamIdentifier_;
};

struct CorvelLinkGatewayExecutable {
  static constexpr std::string_view kExecutableName = "corvellink-gateway";
  /// The gateway's code-signing identifier in the bundle's manifest.
  static constexpr std::string_view kSigningIdentifier = "com.fennbrook.corvel.gateway";
  /// Where the bundle keeps its helper programs (the gateway among them).
  static constexpr std::string_view kResourceDirectory = "Contents/Helpers";

  std::filesystem::path executableURL;      // normalised, inside the resource directory
  std::filesystem::path resourceDirectory;  // normalised

  bool operator==(const CorvelLinkGatewayExecutable&) const = default;

  /// The gateway of the verified enclosing bundle. The bundle lookup's errors pass unchanged;
  /// embeddedToolMissing (1201) for no resource directory or no executable regular file there;
  /// the verifier's error unchanged.
  static CorvelLinkGatewayExecutable loadFromMainBundle(
      const EmbeddedBinarySignatureVerifying& signatureVerifier);
  /// The same over a bundle that `verifiedBundle` returns (tests give their own bundles).
  static CorvelLinkGatewayExecutable loadFromMainBundle(
      const EmbeddedBinarySignatureVerifying& signatureVerifier,
      const std::function<ApplicationBundle()>& verifiedBundle);
};

}  // namespace tavrin
