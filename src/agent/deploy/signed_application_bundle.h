// The check that the runtime agent runs inside the signed desktop application bundle, and the
// bundle it finds. On this platform a bundle is a directory whose signed manifest
// (Contents/_CodeSignature/manifest.json) names the bundle and lists every executable with its
// hash, identifier and team. Gateway supervision uses the verified bundle to find the gateway
// executable.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/signing_key.h"

namespace tavrin {

/// A directory opened as an application bundle.
struct ApplicationBundle {
  std::filesystem::path url;  // absolute, normalised, no trailing separator

  /// The bundle at `path` when it names a directory (after normalising); absent otherwise.
  static std::optional<ApplicationBundle> open(const std::filesystem::path& path);

  /// The identifier the manifest gives the bundle itself, read without checking the signature
  /// (the check comes later); absent without a manifest, or in one written before manifests
  /// named their bundle.
  std::optional<std::string> bundleIdentifier() const;

  bool operator==(const ApplicationBundle&) const = default;
};

/// What a valid signature says of a bundle: its own identifier and its team.
struct CodeSigningIdentity {
  std::string identifier;
  std::string teamIdentifier;

  bool operator==(const CodeSigningIdentity&) const = default;
};

namespace SignedAppManagedBuildCatalogProvider {

inline constexpr std::string_view kApplicationIdentifier = "com.fennbrook.corvel";

/// Whom the check trusts. The build's own values in production; tests sign with keys of their own.
struct SignatureTrust {
  corvel::codesign::Ed25519PublicKey trustedSigningKey{};
  /// The build's expected team; used when it is a valid team identifier.
  std::optional<std::string> expectedTeamIdentifier;
  /// The team of the agent's own signature, asked only when the expected team is unusable.
  std::function<std::optional<std::string>()> ownTeamIdentifier;

  /// The build's trusted key, its expected team and the running agent's own signature.
  static SignatureTrust ofThisBuild();
};

/// The given bundle, else the enclosing one, once it is com.fennbrook.corvel, validly signed in
/// full (manifest and every executable it lists) by the trusted key, and of the required team.
/// Throws ManagedFrameworkAdapterFailure: "managed_catalog_unavailable" for no bundle or another
/// one, "managed_catalog_signature_invalid" for a failed signature check. Reads every executable
/// of the bundle in full.
ApplicationBundle verifiedApplicationBundle(std::optional<ApplicationBundle> bundle = std::nullopt);
ApplicationBundle verifiedApplicationBundle(std::optional<ApplicationBundle> bundle,
                                            const SignatureTrust& trust);

/// The bundle that encloses the running executable (/proc/self/exe).
std::optional<ApplicationBundle> enclosingApplicationBundle();
/// The bundle that encloses `executablePath`: the nearest ".app" directory above its resolved
/// path, provided the executable lies inside that bundle's Contents folder.
std::optional<ApplicationBundle> enclosingApplicationBundle(
    const std::filesystem::path& executablePath);
/// The nearest directory above the resolved, normalised `executableURL` whose name ends in
/// ".app"; absent at "/" or when the path cannot be resolved.
std::optional<std::filesystem::path> enclosingApplicationURL(
    const std::filesystem::path& executableURL);

/// The bundle's identifier and the signing key's team, for a bundle whose manifest names it and
/// whose manifest and executables all verify under `trustedKey`; absent otherwise.
std::optional<CodeSigningIdentity> signingIdentity(
    const ApplicationBundle& bundle, const corvel::codesign::Ed25519PublicKey& trustedKey);

}  // namespace SignedAppManagedBuildCatalogProvider
}  // namespace tavrin
