// Signing a bundle: executables are copied into place, then one manifest lists every one of
// them with its hash, signed by the build's signing key. Used by the build through the
// corvel-codesign tool; tests sign their own bundles with keys of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/code_signature_manifest.h"
#include "platform/codesign/signing_key.h"

namespace corvel::codesign {

struct BundleExecutable {
  std::string path;        // relative to the bundle directory, "Contents/..."
  std::string identifier;  // a safe code-signing value

  bool operator==(const BundleExecutable&) const = default;
};

/// Copies `source` to `relativePath` in `bundle` (mode 0755), making the bundle and the
/// directories on the way. The new file replaces the old by rename, so a process running the old
/// one keeps it. Throws CodeSigningError for an unsafe path, a link in the bundle, or a failed
/// copy.
void installExecutable(const std::filesystem::path& source, const std::filesystem::path& bundle,
                       const std::string& relativePath);

/// Hashes every executable and (re)writes the bundle's manifest, signed by `key`, listing them
/// sorted by path, with the bundle's own identifier when one is given. Throws CodeSigningError
/// for an unsafe path or identifier, a path given twice, or an executable that is missing, a
/// link, or not a regular file; the old manifest then stays.
CodeSignatureManifest signBundle(const std::filesystem::path& bundle, const SigningKey& key,
                                 std::vector<BundleExecutable> executables,
                                 std::optional<std::string> bundleIdentifier = std::nullopt);

}  // namespace corvel::codesign
