// The command-line tool's link ~/.local/bin/tavrin to the tool inside the signed application
// bundle: its status, its installation, and the check that the installed tool is the one of the
// running agent's own bundle. The executable is never copied, and an existing link is replaced
// only by renaming a new link over it, never by writing through it. Races with other programs
// writing the link are detected, not prevented. Keeps no state; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "shared/agent/cli_executable.h"

namespace tavrin {

class RuntimeCLIExecutableInstaller {
 public:
  /// Throws unless the executable's code signature is acceptable (1203 for the production
  /// check). The agent's build-wide verifier fits behind it as a closure.
  using SignatureVerifier = std::function<void(const std::filesystem::path& executable)>;

  /// The tool's code-signing identifier.
  static constexpr std::string_view kSigningIdentifier = "com.fennbrook.corvel.cli";
  /// The agent's executable inside the bundle.
  static constexpr std::string_view kAgentDirectory = "Contents/Library/LaunchServices";
  static constexpr std::string_view kAgentExecutableName = "com.fennbrook.corvel.runtime-agent";
  /// Where a replacement link is made before it is renamed over the old one.
  static constexpr std::string_view kTemporaryLinkPrefix = ".tavrin-install-";

  RuntimeCLIExecutableInstaller(std::filesystem::path homeDirectory,
                                SignatureVerifier signatureVerifier);
  /// The production installer: the current user's home and the build's signature check.
  static RuntimeCLIExecutableInstaller forCurrentUser();

  /// The build's check: a manifest signed by the build's trusted key lists exactly this file's
  /// bytes, for the build's team and the identifier kSigningIdentifier; otherwise 1203
  /// "Tavrin rejected an unsigned or untrusted embedded executable."
  static void verifyBuildSignature(const std::filesystem::path& executable);

  const std::filesystem::path& homeDirectory() const { return homeDirectory_; }
  /// ~/.local/bin/tavrin.
  std::filesystem::path linkPath() const;

  /// Whether the link points at the validated executable. Creates and changes nothing.
  corvel::RuntimeCLIExecutableStatus status(const std::filesystem::path& executable) const;
  /// Makes the link point at the validated executable. A failed call leaves the previous link
  /// or file as it was (a newly made ~/.local or ~/.local/bin may stay).
  corvel::RuntimeCLIExecutableStatus install(const std::filesystem::path& executable) const;
  /// The status when the link points at the tool of the bundle that holds
  /// `runtimeAgentExecutable`; 1112 otherwise (absent, not a link, or any other target).
  corvel::RuntimeCLIExecutableStatus requireCurrentInstallation(
      const std::filesystem::path& runtimeAgentExecutable) const;

  /// The running agent's executable, links resolved; 1111 when it cannot be found.
  static std::filesystem::path currentRuntimeAgentExecutableURL();
  /// The tool of the bundle whose agent is `runtimeAgentExecutable` (links resolved); 1111 for
  /// an agent that is not the bundle's Contents/Library/LaunchServices agent of an ".app".
  static std::filesystem::path embeddedCLIURL(const std::filesystem::path& runtimeAgentExecutable);

 private:
  enum class EntryKind { regularFile, directory, symbolicLink, other, absent };

  std::filesystem::path validatedExecutable(const std::filesystem::path& executable) const;
  static EntryKind entryKind(const std::filesystem::path& path);
  static std::filesystem::path symbolicLinkTarget(const std::filesystem::path& link);
  static void ensureOwnedDirectory(const std::filesystem::path& directory);
  static void replaceSymbolicLink(const std::filesystem::path& link,
                                  const std::filesystem::path& oldTarget,
                                  const std::filesystem::path& executable);

  std::filesystem::path homeDirectory_;
  SignatureVerifier signatureVerifier_;
};

}  // namespace tavrin
