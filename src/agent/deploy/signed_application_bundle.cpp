/*
 * Finds the application bundle that encloses the running program and returns it only after its
 * signature has been checked. The search starts from the real path of the executable and climbs to
 * the nearest ".app" directory. The bundle must then have the expected identifier, a manifest
 * signed with the trusted key, listed executables that are all unchanged, and the required team. A
 * missing or foreign bundle and a bad signature are reported with different failure codes, while
 * the lower-level helpers simply return nothing when a step fails.
 */
#include "agent/deploy/signed_application_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "agent/host/build_context_snapshot.h"
#include "platform/codesign/code_signature.h"
#include "platform/codesign/code_signature_manifest.h"
#include "platform/codesign/xpc_code_signature_authorizer.h"
#include "platform/ipc/unique_fd.h"
#include "shared/foundation/build_identity.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace SignedAppManagedBuildCatalogProvider {
namespace {

using corvel::ipc::UniqueFd;
namespace codesign = corvel::codesign;

// Works on the text alone and resolves no links. "/a/Corvel.app/" has an empty last component,
// which would also make its extension empty, so the parent "/a/Corvel.app" is used. The root is
// left as it is.
std::filesystem::path normalised(const std::filesystem::path& path) {
  std::filesystem::path result = path.lexically_normal();
  // "/a/Corvel.app/" and "/a/Corvel.app" are one bundle.
  if (!result.has_filename() && result.has_parent_path() && result != result.root_path()) {
    result = result.parent_path();
  }
  return result;
}

// The manifest's text, reached from the bundle directory one component at a time without
// following a link; absent when any step fails or it is larger than a manifest may be.
std::optional<std::string> readManifestText(const std::filesystem::path& bundle) {
  UniqueFd directory(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!directory) return std::nullopt;
  for (const char* component : {"Contents", "_CodeSignature"}) {
    // Each lookup is relative to the directory already held open, so renaming a parent in the
    // meantime cannot lead the walk elsewhere.
    UniqueFd next(
        ::openat(directory.get(), component, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!next) return std::nullopt;
    directory = std::move(next);
  }
  // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO. The
  // regular-file test that follows then rejects it.
  const UniqueFd file(
      ::openat(directory.get(), "manifest.json", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::size_t>(status.st_size) > codesign::kMaxManifestBytes) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(count));
    // The size is checked again because the file may grow after fstat. A text of exactly the
    // maximum passes, and the excess held in memory is at most one buffer.
    if (text.size() > codesign::kMaxManifestBytes) return std::nullopt;
  }
}

std::optional<std::filesystem::path> runningExecutablePath() {
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0) return std::nullopt;
    // readlink cuts a long path without an error and adds no terminator. A result that fills the
    // buffer may be incomplete, so it is read again with twice the room: 4096, 8192, 16384 and
    // 32768 bytes, then it gives up.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

bool isWithin(const std::filesystem::path& path, const std::filesystem::path& directory) {
  // The added slash makes "/a/X.app/ContentsOld/tool" fall outside "/a/X.app/Contents". This is a
  // text comparison, so callers must pass resolved paths.
  const std::string prefix = directory.string() + "/";
  return path.string().starts_with(prefix);
}

}  // namespace

SignatureTrust SignatureTrust::ofThisBuild() {
  const codesign::Ed25519PublicKey key = codesign::buildTrustedSigningKey();
  return {.trustedSigningKey = key,
          .expectedTeamIdentifier = corvel::TavrinBuildIdentity::expectedTeamIdentifier(),
          .ownTeamIdentifier = [key]() -> std::optional<std::string> {
            // Runs when the function is called, not when the trust value is built, so the running
            // program is only checked if its team is needed. The key is captured by value because
            // the function outlives this scope.
            const codesign::CodeSignatureCheck check =
                codesign::RunningCode::self().checkValidity(key);
            if (!check.valid() || !check.identity) return std::nullopt;
            return check.identity->teamIdentifier;
          }};
}

ApplicationBundle verifiedApplicationBundle(std::optional<ApplicationBundle> bundle) {
  return verifiedApplicationBundle(std::move(bundle), SignatureTrust::ofThisBuild());
}

ApplicationBundle verifiedApplicationBundle(std::optional<ApplicationBundle> bundle,
                                            const SignatureTrust& trust) {
  if (!bundle) bundle = enclosingApplicationBundle();
  if (!bundle) {
    throw ManagedFrameworkAdapterFailure(
        "managed_catalog_unavailable",
        "the runtime agent is not running inside the signed Tavrin application");
  }
  const std::filesystem::path url = normalised(bundle->url);
  // This identifier is read before any signature check and only sorts out foreign bundles with a
  // clearer failure. The identity obtained below is tested against the same name again.
  if (url.extension() != ".app" || bundle->bundleIdentifier() != kApplicationIdentifier) {
    throw ManagedFrameworkAdapterFailure(
        "managed_catalog_unavailable",
        "the runtime agent is not enclosed by " + std::string(kApplicationIdentifier));
  }

  // A well-formed expected team wins. If it is absent or malformed, the running program's own team
  // is used. If that is unusable too, the value stays empty and the bundle is refused below.
  std::optional<std::string> requiredTeam;
  if (trust.expectedTeamIdentifier &&
      corvel::XPCCodeSignatureAuthorizer::isValidTeamIdentifier(*trust.expectedTeamIdentifier)) {
    requiredTeam = trust.expectedTeamIdentifier;
  } else if (trust.ownTeamIdentifier) {
    const auto own = trust.ownTeamIdentifier();
    if (own && corvel::XPCCodeSignatureAuthorizer::isValidTeamIdentifier(*own)) requiredTeam = own;
  }

  const auto identity = signingIdentity(*bundle, trust.trustedSigningKey);
  // An empty requiredTeam is tested before it is dereferenced, so the order of these conditions
  // matters.
  if (!identity || identity->identifier != kApplicationIdentifier || !requiredTeam ||
      identity->teamIdentifier != *requiredTeam) {
    throw ManagedFrameworkAdapterFailure("managed_catalog_signature_invalid",
                                         "the enclosing Tavrin application signature is invalid");
  }
  // The bundle goes back with its url as given, not in the normalised form used for the checks.
  return *bundle;
}

std::optional<ApplicationBundle> enclosingApplicationBundle() {
  const auto executable = runningExecutablePath();
  if (!executable) return std::nullopt;
  return enclosingApplicationBundle(*executable);
}

std::optional<ApplicationBundle> enclosingApplicationBundle(
    const std::filesystem::path& executablePath) {
  const auto application = enclosingApplicationURL(executablePath);
  if (!application) return std::nullopt;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(executablePath, error);
  // Lying somewhere in the bundle is not enough: "/a/X.app/tool" is refused because it is outside
  // Contents.
  if (error || !isWithin(resolved, *application / "Contents")) return std::nullopt;
  return ApplicationBundle::open(*application);
}

std::optional<std::filesystem::path> enclosingApplicationURL(
    const std::filesystem::path& executableURL) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(executableURL, error);
  if (error) return std::nullopt;
  // The search starts at the parent, so an executable whose own name ends in ".app" is not taken
  // for a bundle. The nearest match wins: a tool inside an Inner.app nested in Outer.app yields
  // Inner.app.
  std::filesystem::path directory = normalised(resolved).parent_path();
  for (;;) {
    if (directory == directory.root_path()) return std::nullopt;
    if (directory.extension() == ".app") return directory;
    std::filesystem::path parent = directory.parent_path();
    if (parent == directory) return std::nullopt;
    directory = std::move(parent);
  }
}

std::optional<CodeSigningIdentity> signingIdentity(const ApplicationBundle& bundle,
                                                   const codesign::Ed25519PublicKey& trustedKey) {
  const std::filesystem::path url = normalised(bundle.url);
  const auto text = readManifestText(url);
  if (!text) return std::nullopt;
  const codesign::ManifestReading reading = codesign::readManifest(*text);
  // A manifest may be well formed and still be signed with another key, so its key is compared
  // with the trusted one.
  if (!reading.manifest || reading.manifest->signingPublicKey != trustedKey) return std::nullopt;

  if (!reading.manifest->bundleIdentifier) return std::nullopt;  // an older manifest
  // The reader has checked that every entry names the key's team.
  const std::string team = codesign::teamIdentifierForSigningKey(trustedKey);
  if (!corvel::XPCCodeSignatureAuthorizer::isValidTeamIdentifier(team)) return std::nullopt;
  // Nested code: every executable the manifest lists must be there, unchanged.
  for (const auto& executable : reading.manifest->executables) {
    const codesign::CodeSignatureCheck check =
        codesign::checkStaticCode(url / executable.path, trustedKey);
    // What the check of the file on disk reports must agree with the manifest's entry in every
    // respect. The bundle path is compared too, which is why url was normalised first. One
    // mismatch rejects the whole bundle.
    if (!check.valid() || !check.identity || check.identity->bundlePath != url ||
        check.identity->relativePath != executable.path ||
        check.identity->sha256 != executable.sha256 ||
        check.identity->identifier != executable.identifier ||
        check.identity->teamIdentifier != team) {
      return std::nullopt;
    }
  }
  return CodeSigningIdentity{*reading.manifest->bundleIdentifier, team};
}

}  // namespace SignedAppManagedBuildCatalogProvider

std::optional<ApplicationBundle> ApplicationBundle::open(const std::filesystem::path& path) {
  std::error_code error;
  // A relative path is completed with the current directory. Only the existence of the directory
  // is checked here; the ".app" suffix and the signature are left to verifiedApplicationBundle.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  std::filesystem::path url = absolute.lexically_normal();
  if (!url.has_filename() && url != url.root_path()) url = url.parent_path();
  if (!std::filesystem::is_directory(url, error) || error) return std::nullopt;
  return ApplicationBundle{std::move(url)};
}

std::optional<std::string> ApplicationBundle::bundleIdentifier() const {
  // Reads the manifest from disk on each call and checks no signature, so the result is only what
  // the bundle claims about itself.
  const auto text = SignedAppManagedBuildCatalogProvider::readManifestText(url);
  if (!text) return std::nullopt;
  try {
    const corvel::Json document = corvel::parseJson(*text);
    // Anything but a JSON object, such as a list, is given the end iterator, so the next test
    // covers both a wrong document type and a missing key.
    const auto identifier =
        document.is_object() ? document.find("bundleIdentifier") : document.end();
    if (identifier == document.end() || !identifier->is_string()) return std::nullopt;
    return identifier->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tavrin
