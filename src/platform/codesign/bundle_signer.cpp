/*
 * Puts programs into a bundle and writes the signed manifest that lists them. installExecutable
 * copies bytes only, so after a program changes signBundle has to run again, or the recorded hash
 * no longer fits. Both reach the bundle through one root descriptor, go beneath it without
 * following links, and hand the final write to writeFileAtomically.
 */
#include "platform/codesign/bundle_signer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/codesign/bundle_files_internal.h"
#include "platform/codesign/code_requirement.h"
#include "shared/foundation/encoding.h"

namespace corvel::codesign {

using internal::OpenedPath;
using internal::PathOutcome;
using internal::UniqueFd;

namespace {

UniqueFd openBundle(const std::filesystem::path& bundle) {
  OpenedPath opened = internal::openDirectory(bundle);
  if (opened.outcome != PathOutcome::opened) {
    throw CodeSigningError("The bundle " + bundle.string() + " is not a directory.");
  }
  return std::move(opened.fd);
}

// Needs a path with a slash in it: "Contents/MacOS/x" gives "Contents/MacOS" and "x", whereas a
// bare "x" would come back as both halves.
std::pair<std::string, std::string> splitParent(const std::string& relativePath) {
  std::size_t slash = relativePath.rfind('/');
  return {relativePath.substr(0, slash), relativePath.substr(slash + 1)};
}

}  // namespace

void installExecutable(const std::filesystem::path& source, const std::filesystem::path& bundle,
                       const std::string& relativePath) {
  if (!isSafeBundleRelativePath(relativePath)) {
    throw CodeSigningError("\"" + relativePath + "\" is not a safe path inside a bundle.");
  }
  // Opened before anything is created, so a missing source leaves the bundle untouched. The source
  // itself may be a link; only paths inside the bundle are held to the stricter walk.
  int sourceFd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (sourceFd < 0) throw CodeSigningError("Could not open " + source.string() + ".");
  UniqueFd input(sourceFd);
  std::error_code error;
  // The error is not read because openBundle, next, throws if no directory is there, and also if
  // the bundle is itself a link.
  std::filesystem::create_directories(bundle, error);
  UniqueFd root = openBundle(bundle);
  auto [parent, name] = splitParent(relativePath);
  OpenedPath directory = internal::openDirectoryBeneath(root.get(), parent, true);
  if (directory.outcome != PathOutcome::opened) {
    throw CodeSigningError("Could not make the directory " + parent + " in the bundle.");
  }
  internal::writeFileAtomically(directory.fd.get(), name, 0755, [&](int output) {
    std::array<char, 1 << 16> buffer;
    for (;;) {
      ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      // Returning false makes writeFileAtomically drop its temporary file and throw, so a
      // half-copied program never takes the name.
      if (count < 0) return false;
      if (count == 0) return true;
      if (!internal::writeAll(output, std::string_view(buffer.data(), count))) return false;
    }
  });
}

CodeSignatureManifest signBundle(const std::filesystem::path& bundle, const SigningKey& key,
                                 std::vector<BundleExecutable> executables,
                                 std::optional<std::string> bundleIdentifier) {
  // Sorting makes the manifest independent of the caller's order and puts equal paths side by
  // side, which the duplicate test below relies on.
  std::sort(executables.begin(), executables.end(),
            [](const auto& left, const auto& right) { return left.path < right.path; });
  UniqueFd root = openBundle(bundle);
  const Ed25519PublicKey publicKey = key.publicKey();
  const std::string team = teamIdentifierForSigningKey(publicKey);

  if (bundleIdentifier && !isSafeCodeSigningValue(*bundleIdentifier)) {
    throw CodeSigningError("\"" + *bundleIdentifier + "\" is not a safe bundle identifier.");
  }
  CodeSignatureManifest manifest{publicKey, {}, {}, std::move(bundleIdentifier)};
  // All entries are checked and hashed before anything is written, which is what keeps the old
  // manifest when one of them is refused.
  for (std::size_t index = 0; index < executables.size(); ++index) {
    const BundleExecutable& executable = executables[index];
    if (!isSafeBundleRelativePath(executable.path)) {
      throw CodeSigningError("\"" + executable.path + "\" is not a safe path inside a bundle.");
    }
    if (!isSafeCodeSigningValue(executable.identifier)) {
      throw CodeSigningError("\"" + executable.identifier + "\" is not a safe identifier.");
    }
    if (index > 0 && executables[index - 1].path == executable.path) {
      throw CodeSigningError(executable.path + " is listed twice.");
    }
    OpenedPath file = internal::openRegularFileBeneath(root.get(), executable.path);
    if (file.outcome != PathOutcome::opened) {
      throw CodeSigningError(executable.path +
                             " is missing from the bundle or is not a regular file.");
    }
    // Hashes through the descriptor that was just checked, so the digest belongs to that same
    // regular file.
    auto digest = internal::sha256OfFile(file.fd.get());
    if (!digest) throw CodeSigningError("Could not read " + executable.path + ".");
    manifest.executables.push_back(
        {executable.path, executable.identifier, sha256DigestString(*digest), team});
  }

  Json document = signManifestDocument(
      unsignedManifestDocument(publicKey, manifest.executables, manifest.bundleIdentifier), key);
  // The returned manifest takes its signature from the signed document, so it carries the same one
  // as the file.
  auto signature = base64Decode(document.at("signature").get<std::string>());
  std::copy(signature->begin(), signature->end(), manifest.signature.begin());

  OpenedPath directory = internal::openDirectoryBeneath(root.get(), kManifestDirectory, true);
  if (directory.outcome != PathOutcome::opened) {
    throw CodeSigningError("Could not make the directory " + std::string(kManifestDirectory) +
                           " in the bundle.");
  }
  std::string text = document.dump(2) + "\n";
  // Only the name is taken from this path. The directory was opened from kManifestDirectory, so
  // the two constants have to name the same place.
  auto [parent, name] = splitParent(std::string(kManifestRelativePath));
  internal::writeFileAtomically(directory.fd.get(), name, 0644,
                                [&](int output) { return internal::writeAll(output, text); });
  return manifest;
}

}  // namespace corvel::codesign
