// The manifest of a signed bundle, Contents/_CodeSignature/manifest.json:
//
//   {"format": "corvel.codesign.manifest.v1",
//    "signingPublicKey": <32-byte Ed25519 public key, standard base64>,
//    "bundleIdentifier": "com.fennbrook.corvel",
//    "executables": [{"path": "Contents/Helpers/tavrin", "identifier": "com.fennbrook.corvel.cli",
//                     "sha256": "sha256:<64 hex>", "teamIdentifier": "<10 characters>"}, ...],
//    "signature": <64-byte Ed25519 signature, standard base64>}
//
// The signature covers the canonical JSON of the document without "signature" (unknown keys
// included), so the format string also keeps these signatures apart from any other the key
// might make. Every team identifier must be the one the signing key derives. "bundleIdentifier"
// names the bundle itself (not any one executable of it); manifests written before it existed
// have none, and are read as bundles without an identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/signing_key.h"
#include "shared/foundation/json.h"

namespace corvel::codesign {

inline constexpr std::string_view kManifestRelativePath = "Contents/_CodeSignature/manifest.json";
inline constexpr std::string_view kManifestDirectory = "Contents/_CodeSignature";
inline constexpr std::string_view kManifestFormat = "corvel.codesign.manifest.v1";
/// Manifests are small; anything larger is refused unread.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

struct SignedExecutable {
  std::string path;
  std::string identifier;
  std::string sha256;
  std::string teamIdentifier;

  bool operator==(const SignedExecutable&) const = default;
};

struct CodeSignatureManifest {
  Ed25519PublicKey signingPublicKey{};
  std::vector<SignedExecutable> executables;
  Ed25519Signature signature{};
  /// The bundle's own identifier, a safe code-signing value; absent in older manifests.
  std::optional<std::string> bundleIdentifier;

  const SignedExecutable* find(std::string_view path) const;
};

/// "Contents/" followed by one or more components of [A-Za-z0-9._-], none "." or "..", and not
/// inside Contents/_CodeSignature.
bool isSafeBundleRelativePath(std::string_view path);

/// The document to sign, executables in the order given; "bundleIdentifier" only when given.
Json unsignedManifestDocument(const Ed25519PublicKey& signingPublicKey,
                              const std::vector<SignedExecutable>& executables,
                              const std::optional<std::string>& bundleIdentifier = std::nullopt);
/// `document` with "signature" set to `key`'s signature of the rest. Checks nothing else.
Json signManifestDocument(Json document, const SigningKey& key);

struct ManifestReading {
  CodeSignatureStatus status = CodeSignatureStatus::malformedManifest;
  std::optional<CodeSignatureManifest> manifest;  // present exactly when valid
};

/// Decodes a manifest and verifies its signature under the key it names; whether that key is
/// trusted is the caller's question. A text above `kMaxManifestBytes` or nested deeper than
/// `kMaxJsonDepth` is malformed, refused before it is parsed. Never throws.
ManifestReading readManifest(std::string_view text);

}  // namespace corvel::codesign
