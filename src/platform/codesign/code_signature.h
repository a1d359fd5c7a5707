// Verification of signed executables: of a file at a path (static code) and of the file a
// running process executes. An executable is signed when the manifest of its bundle, signed by
// the build's trusted key, lists its relative path with its SHA-256; the identity it gives is
// the identifier and team written there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/signing_key.h"

namespace corvel::codesign {

/// Why a check refused, or `valid`. Nothing here is shown to users: callers answer false.
enum class CodeSignatureStatus {
  valid,
  notSigned,           // no bundle, no manifest, or the file is not listed in it
  unsafePath,          // a link, a traversal or something other than a regular file on the way
  malformedManifest,   // not the manifest format, or inconsistent (duplicate path, wrong team)
  badSignature,        // the manifest's signature does not verify under the key it names
  untrustedKey,        // correctly signed, but not by the build's trusted key
  hashMismatch,        // the executable's bytes are not the signed ones
  processGone,         // no such process, or it exited
  foreignUser,         // the process runs as another user
  processChanged,      // the process behind the pid changed while it was checked
  executableReplaced,  // the file the process runs is no longer the file at its path
  loaderInjection,     // its environment tells the dynamic loader to load other code
  foreignCode,         // it maps code other than its executable and root-owned system libraries
  ioError,
};

std::string_view describeCodeSignatureStatus(CodeSignatureStatus status);

/// What a valid signature says about one executable.
struct CodeIdentity {
  std::string identifier;
  std::string teamIdentifier;
  Ed25519PublicKey signingPublicKey{};
  std::string sha256;  // "sha256:" and 64 hexadecimal digits
  std::filesystem::path bundlePath;
  std::string relativePath;  // "Contents/..."

  bool operator==(const CodeIdentity&) const = default;
};

struct CodeSignatureCheck {
  CodeSignatureStatus status = CodeSignatureStatus::notSigned;
  std::optional<CodeIdentity> identity;  // present exactly when valid

  bool valid() const { return status == CodeSignatureStatus::valid; }
};

/// The public key this build trusts to sign executables, compiled in at configure time.
Ed25519PublicKey buildTrustedSigningKey();

/// How many times this process has read a whole executable to hash it. Digests are kept by the
/// file's device, inode, size, modification and change times, so a file is read again only
/// when it changed; tests and benchmarks read this count.
std::uint64_t executableDigestsComputed();

/// Checks the executable at `path` (made absolute against the working directory). Never throws
/// for a file that fails the check; reads the whole file unless its digest is known.
CodeSignatureCheck checkStaticCode(const std::filesystem::path& path,
                                   const Ed25519PublicKey& trustedKey);

/// A running process located by pid and held through its /proc directory, so that a pid reused
/// by another process later is noticed rather than checked in its place. Only processes of this
/// process's own user are located. Move-only; not for concurrent use.
class RunningCode {
 public:
  static RunningCode forProcess(pid_t pid);
  static RunningCode self();

  RunningCode(RunningCode&&) noexcept;
  RunningCode& operator=(RunningCode&&) noexcept;
  ~RunningCode();

  /// `valid` when the process was located; otherwise why not.
  CodeSignatureStatus lookupStatus() const;
  bool located() const { return lookupStatus() == CodeSignatureStatus::valid; }
  pid_t pid() const;
  /// The path the kernel reports for the process's executable (empty unless located).
  const std::filesystem::path& executablePath() const;

  /// Checks the exact file the process runs against its bundle's manifest, then that the
  /// process is still the one located. Reads the whole executable unless its digest is known;
  /// an executable outside any bundle is refused before anything is read.
  CodeSignatureCheck checkValidity(const Ed25519PublicKey& trustedKey) const;

  /// Whether the process runs only the code it was signed with, as far as /proc shows: no
  /// LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH in the environment it started with, and every
  /// executable file mapping is its own executable or a library that root owns in directories
  /// only root can change. Anonymous executable memory (a JIT) is not judged. `valid`,
  /// `loaderInjection`, `foreignCode`, or why it could not be read.
  CodeSignatureStatus checkLoadedCode() const;

 private:
  struct State;
  explicit RunningCode(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvel::codesign
