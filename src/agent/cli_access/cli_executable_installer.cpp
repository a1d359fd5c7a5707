/*
 * Manages one symbolic link in the user's home that points at the command-line tool inside an
 * application bundle. Both status() and install() first pass the given path through
 * validatedExecutable(), so the path compared or linked is the one whose signature was checked.
 * install() then prepares the directories, looks at what stands at the link's place and creates,
 * keeps or replaces the link. requireCurrentInstallation() derives the tool's path from the
 * running agent's path and hands it to status(). Paths are compared as standardized text, so both
 * sides of a comparison go through standardized() first.
 */
#include "agent/cli_access/cli_executable_installer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/codesign/code_signature.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/build_identity.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

[[noreturn]] void installFailed(std::string message) {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::cliExecutableInstallFailed,
                                    std::move(message));
}

/// "." and empty components dropped, ".." taking away the one before, no trailing "/";
/// the file system is not consulted.
fs::path standardized(const fs::path& path) {
  // "/a/./b/../c/" becomes "/a/c/" here, and the loop below then leaves "/a/c". The size test
  // keeps "/" from becoming empty.
  fs::path out = path.lexically_normal();
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The components must be relative: with an absolute right-hand side, operator/ would drop the
// base.
fs::path under(const fs::path& base, std::string_view components) { return base / components; }

}  // namespace

RuntimeCLIExecutableInstaller::RuntimeCLIExecutableInstaller(fs::path homeDirectory,
                                                             SignatureVerifier signatureVerifier)
    : homeDirectory_(standardized(homeDirectory)), signatureVerifier_(std::move(signatureVerifier)) {}

// HOME counts only when it is an absolute path. Otherwise the passwd entry of the effective user
// is used, the same user id that ensureOwnedDirectory() compares owners with, and "/" is the last
// resort.
RuntimeCLIExecutableInstaller RuntimeCLIExecutableInstaller::forCurrentUser() {
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') home = value;
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir) {
      home = entry->pw_dir;
    }
  }
  return RuntimeCLIExecutableInstaller(home.empty() ? "/" : home, &verifyBuildSignature);
}

// Every condition has to hold, and the order matters: the identity and the team are optionals,
// tested before they are dereferenced. A build without an expected team identifier therefore
// refuses every executable. All refusals share one error, so the caller does not learn which
// condition failed.
void RuntimeCLIExecutableInstaller::verifyBuildSignature(const fs::path& executable) {
  const corvel::codesign::CodeSignatureCheck check = corvel::codesign::checkStaticCode(
      standardized(executable), corvel::codesign::buildTrustedSigningKey());
  const std::optional<std::string> team = corvel::TavrinBuildIdentity::expectedTeamIdentifier();
  if (!check.valid() || !check.identity || !team ||
      !corvel::TavrinBuildIdentity::isValidTeamIdentifier(*team) ||
      check.identity->teamIdentifier != *team ||
      check.identity->identifier != kSigningIdentifier) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::embeddedToolSignatureInvalid,
                                      "Tavrin rejected an unsigned or untrusted embedded executable.");
  }
}

fs::path RuntimeCLIExecutableInstaller::linkPath() const {
  return under(homeDirectory_, corvel::RuntimeCLIExecutableStatus::homeRelativeDestination);
}

// The path, kind and permission tests come first and give cliExecutableInstallFailed; only a file
// that passes them reaches the signature check. entryKind() does not follow links, so a link to a
// good tool is refused too. Callers must go on with the returned path, not with their argument.
fs::path RuntimeCLIExecutableInstaller::validatedExecutable(const fs::path& executable) const {
  const std::optional<std::string> path = corvel::standardizedCLIExecutablePath(executable.string());
  if (!path || entryKind(*path) != EntryKind::regularFile || ::access(path->c_str(), X_OK) != 0) {
    installFailed("Tavrin refused an invalid embedded CLI executable.");
  }
  signatureVerifier_(*path);  // its error passes up unchanged
  return *path;
}

// Uses lstat, so a link is reported as a link even when its target is missing. Only ENOENT means
// absent; any other failure, such as a parent that is not a directory, throws, so an entry that
// cannot be inspected is never mistaken for a free place.
RuntimeCLIExecutableInstaller::EntryKind RuntimeCLIExecutableInstaller::entryKind(
    const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return EntryKind::absent;
    installFailed("Tavrin could not inspect the CLI installation path at " + path.string() + ".");
  }
  if (S_ISREG(status.st_mode)) return EntryKind::regularFile;
  if (S_ISDIR(status.st_mode)) return EntryKind::directory;
  if (S_ISLNK(status.st_mode)) return EntryKind::symbolicLink;
  return EntryKind::other;
}

// Reads one level of the link and does not require the target to exist. Relative content is joined
// to the link's directory: "../../apps/tavrin" in /home/u/.local/bin gives /home/u/apps/tavrin.
fs::path RuntimeCLIExecutableInstaller::symbolicLinkTarget(const fs::path& link) {
  std::vector<char> buffer(4096);
  while (true) {
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) throw corvel::SystemError::fromErrno("readlink", link.string());
    // readlink cuts long content short without an error, so a result that fills the buffer may be
    // incomplete. It is read again with twice the room, 8192 bytes after 4096.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      const fs::path content(std::string(buffer.data(), static_cast<std::size_t>(length)));
      return standardized(content.is_absolute() ? content : link.parent_path() / content);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Makes at most one level, so the parent must be there already. The second lstat examines the
// entry whether it was just made or stood there before: a link to a directory, or a directory of
// another user, is refused.
void RuntimeCLIExecutableInstaller::ensureOwnedDirectory(const fs::path& directory) {
  if (entryKind(directory) == EntryKind::absent && ::mkdir(directory.c_str(), 0755) != 0) {
    throw corvel::SystemError::fromErrno("mkdir", directory.string());
  }
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    installFailed("Tavrin refused an unsafe CLI installation directory at " + directory.string() +
                  ".");
  }
}

corvel::RuntimeCLIExecutableStatus RuntimeCLIExecutableInstaller::status(
    const fs::path& executable) const {
  const fs::path validated = validatedExecutable(executable);
  const fs::path link = linkPath();
  // A link that reaches the same file through a linked directory counts as not installed, because
  // the paths are compared as text and not as files.
  const bool installed =
      entryKind(link) == EntryKind::symbolicLink && symbolicLinkTarget(link) == validated;
  return {.installed = installed,
          .destinationPath = link.string(),
          .executablePath = validated.string()};
}

corvel::RuntimeCLIExecutableStatus RuntimeCLIExecutableInstaller::install(
    const fs::path& executable) const {
  // Validation precedes the directories, so a refused tool leaves nothing behind in the home.
  const fs::path validated = validatedExecutable(executable);
  ensureOwnedDirectory(under(homeDirectory_, ".local"));
  ensureOwnedDirectory(under(homeDirectory_, ".local/bin"));
  const fs::path link = linkPath();
  switch (entryKind(link)) {
    case EntryKind::absent:
      // Fails when something appeared meanwhile: nothing is ever written through a link.
      if (::symlink(validated.c_str(), link.c_str()) != 0) {
        throw corvel::SystemError::fromErrno("symlink", link.string());
      }
      break;
    case EntryKind::symbolicLink: {
      // The target seen here is also handed to replaceSymbolicLink(), which looks again and gives
      // up if the link has changed since.
      const fs::path oldTarget = symbolicLinkTarget(link);
      if (oldTarget == validated) break;
      // Only a dangling link or another copy's tool is replaced; the validation error of any
      // other target is the answer, and the link stays.
      if (entryKind(oldTarget) != EntryKind::absent) static_cast<void>(validatedExecutable(oldTarget));
      replaceSymbolicLink(link, oldTarget, validated);
      break;
    }
    // Regular files, directories and special files end here untouched.
    default:
      installFailed("A different file already exists at " + link.string() +
                    ". Move it, then retry.");
  }
  return {.installed = true, .destinationPath = link.string(), .executablePath = validated.string()};
}

// Makes the new link under a temporary name and renames it over the old one, so the link's name
// exists throughout. rename() acts on the link itself and leaves its target alone.
void RuntimeCLIExecutableInstaller::replaceSymbolicLink(const fs::path& link,
                                                        const fs::path& oldTarget,
                                                        const fs::path& executable) {
  // The temporary link lies in the same directory because rename() cannot cross file systems; the
  // random part keeps two installations from using the same name.
  const fs::path temporary =
      link.parent_path() /
      (std::string(kTemporaryLinkPrefix) + corvel::randomUUID(corvel::LetterCase::upper));
  if (::symlink(executable.c_str(), temporary.c_str()) != 0) {
    throw corvel::SystemError::fromErrno("symlink", temporary.string());
  }
  // From here on the temporary link exists, so every failure, including one thrown by the
  // inspection calls, must pass through the handler that removes it.
  try {
    if (entryKind(link) != EntryKind::symbolicLink || symbolicLinkTarget(link) != oldTarget) {
      installFailed("The CLI installation changed while Tavrin was updating it. Retry the "
                    "installation.");
    }
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
      installFailed("Tavrin could not update the CLI installation at " + link.string() + ".");
    }
  } catch (...) {
    ::unlink(temporary.c_str());  // a failure to remove it is not the error to report
    throw;
  }
}

fs::path RuntimeCLIExecutableInstaller::currentRuntimeAgentExecutableURL() {
  // With an error_code the failure can be reported as the installer's own error instead of a
  // filesystem_error.
  std::error_code error;
  // A replaced executable reads as "<path> (deleted)" and does not resolve: that agent is stale.
  fs::path executable = fs::canonical("/proc/self/exe", error);
  if (error || executable.empty()) {
    installFailed("Tavrin could not locate its signed runtime agent.");
  }
  return standardized(executable);
}

// Works on the path alone: neither the bundle nor the tool has to exist, and status() later
// validates the result. If links cannot be resolved, the path is used as given and still has to
// match the layout below.
fs::path RuntimeCLIExecutableInstaller::embeddedCLIURL(const fs::path& runtimeAgentExecutable) {
  std::error_code error;
  fs::path agent = fs::weakly_canonical(runtimeAgentExecutable, error);
  if (error) agent = runtimeAgentExecutable;
  agent = standardized(agent);
  fs::path bundle = agent.parent_path();
  // Climbs to the nearest ".app" above the agent. From
  // /Applications/Corvel.app/Contents/Library/LaunchServices it passes Library and Contents and
  // stops at Corvel.app.
  while (bundle.extension() != ".app" && bundle != bundle.root_path()) {
    const fs::path parent = bundle.parent_path();
    if (parent == bundle) break;
    bundle = parent;
  }
  // The agent has to be at the exact place inside that bundle. For
  // /Outer.app/Inner/Contents/Library/LaunchServices/ the climb ends at /Outer.app, whose own
  // agent path lacks "Inner", so it is refused.
  if (bundle.extension() != ".app" ||
      agent != standardized(bundle / kAgentDirectory / kAgentExecutableName)) {
    installFailed("Tavrin refused a runtime agent outside its signed application.");
  }
  return standardized(bundle / corvel::RuntimeCLIExecutableRequest::bundleRelativePath);
}

// The upgrade error is thrown only after the bundle's own tool passed validation. A misplaced
// agent or a tool that fails its checks gives the error of the earlier step instead.
corvel::RuntimeCLIExecutableStatus RuntimeCLIExecutableInstaller::requireCurrentInstallation(
    const fs::path& runtimeAgentExecutable) const {
  corvel::RuntimeCLIExecutableStatus current = status(embeddedCLIURL(runtimeAgentExecutable));
  if (!current.installed) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::cliExecutableUpgradeRequired,
                                      "The installed Tavrin CLI is from a different Tavrin build.",
                                      std::nullopt,
                                      "Open Tavrin → Settings → Developer Tools and choose Install "
                                      "CLI once.");
  }
  return current;
}

}  // namespace tavrin
