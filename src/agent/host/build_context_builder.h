// The only way a project folder reaches Docker: a walk of the folder strictly through open
// descriptors (never a path, never following a link) that refuses anything which could bring in
// content from outside the folder or change under the walk, leaves out protected and ignored
// entries, and streams the rest as one canonical USTAR archive with its report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/host/build_context_records.h"
#include "platform/ipc/unique_fd.h"

namespace tavrin {

/// The rule for a member name at the archive's root (generated members, metadata questions):
/// 1 to 100 bytes of printable ASCII other than the space, no "/", neither "." nor "..".
[[nodiscard]] bool isSafeTopLevelMemberName(std::string_view name);

/// The virtual build members ordered by path; nullopt when there are more than a context takes
/// or two of them share a path.
[[nodiscard]] std::optional<std::vector<const SecureBuildContextVirtualFile*>> sortedVirtualFiles(
    const std::vector<SecureBuildContextVirtualFile>& files);

/// One per folder capability. Owns its own descriptor of the folder (closed when it dies); each
/// stream re-opens the root and walks it afresh, so a builder may stream any number of times.
/// Used by one thread at a time; two builders of one folder may stream concurrently.
///
/// Memory does not grow with the folder: one directory listing, the status records of the
/// directories on the current path, the emitter's 4 MiB ring and the running digest. Each
/// stream hashes on a helper thread of its own, which ends before stream() returns or throws.
class SecureBuildContextBuilder {
 public:
  /// Receives the archive chunk by chunk, in order; may throw (the error passes through
  /// unchanged, and is how a caller cancels a long stream).
  using Writer = std::function<void(std::span<const std::uint8_t>)>;

  /// Opens the builder's own descriptor of the directory behind `directoryFileDescriptor`, which
  /// stays the caller's to close. The limits and virtual members are checked on every stream.
  /// Throws SecureBuildContextFailure (invalidRoot).
  SecureBuildContextBuilder(int directoryFileDescriptor, const SecureBuildContextLimits& limits,
                            std::vector<SecureBuildContextVirtualFile> virtualFiles = {});

  SecureBuildContextBuilder(const SecureBuildContextBuilder&) = delete;
  SecureBuildContextBuilder& operator=(const SecureBuildContextBuilder&) = delete;

  /// Writes the archive in full to `outputFileDescriptor` (a pipe, socket, character device, or
  /// a new empty regular file that must not lie inside the folder). Writes see EPIPE rather
  /// than a signal when the reader goes away. A failed stream leaves what was written.
  /// Blocks on the folder's reads and the descriptor's writes. Throws SecureBuildContextFailure.
  [[nodiscard]] SecureBuildContextReport stream(int outputFileDescriptor) const;

  /// Hands the archive to `writer`; throws SecureBuildContextFailure or what the writer throws.
  [[nodiscard]] SecureBuildContextReport stream(const Writer& writer) const;

  const SecureBuildContextLimits& limits() const { return limits_; }

 private:
  corvel::ipc::UniqueFd projectRoot_;
  SecureBuildContextLimits limits_;
  std::vector<SecureBuildContextVirtualFile> virtualFiles_;
};

}  // namespace tavrin
