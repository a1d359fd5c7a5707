// The one way the agent runs an external program: a validated request with exactly the argv,
// environment and descriptors it names, a bounded and redacted capture of its output, and an
// escalating stop (SIGTERM, then SIGKILL) at its timeout or when the caller stops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/secret_bytes.h"

namespace tavrin {

/// A secret handed to the tool on an extra descriptor, which the tool reads to end of file.
/// Move-only, like the payload it carries.
struct InheritedSubprocessDescriptor {
  std::int32_t childFileDescriptor = 0;  // 3 to 63
  corvel::SecretBytes payload;           // 1 to 65536 bytes
  std::string label;                     // 1 to 64 characters; never passed to the tool

  bool operator==(const InheritedSubprocessDescriptor&) const = default;
};

/// One run of one program. Move-only because its payloads are secrets.
struct SubprocessRequest {
  /// Absolute path of the program; no search of PATH.
  std::filesystem::path executable;
  /// Arguments after the program name.
  std::vector<std::string> arguments;
  /// The complete environment of the tool (nothing of the agent's is added), passed sorted by key.
  std::map<std::string, std::string> environment;
  /// Absent: the agent's own working directory.
  std::optional<std::filesystem::path> currentDirectory;
  /// Written in full to standard input, which is then closed; absent: /dev/null. Treated as a
  /// secret: it must not appear in argv or environment and is redacted from captured output.
  std::optional<corvel::SecretBytes> standardInput;
  std::vector<InheritedSubprocessDescriptor> inheritedDescriptors;
  /// Greater than zero. From the start of the tool to the SIGTERM.
  std::chrono::duration<double> timeout{0};
  /// Cap per captured stream (standard output and standard error each); at least 1.
  std::int64_t maximumCapturedBytes = 0;
  /// Key under which cancel() interrupts the tool; honoured on the descriptor path only (a
  /// request with inherited descriptors or a streaming writer or consumer).
  std::optional<std::string> cancellationIdentifier;

  bool operator==(const SubprocessRequest&) const = default;
};

struct SubprocessResult {
  /// The exit code. For a tool ended by a signal: the signal number on the plain path, 128 plus
  /// it on the descriptor path.
  std::int32_t status = 0;
  std::vector<std::uint8_t> standardOutput;  // the tail, at most the cap, redacted
  std::vector<std::uint8_t> standardError;   // the tail, at most the cap, redacted
  bool outputTruncated = false;              // either stream lost bytes to the cap

  bool operator==(const SubprocessResult&) const = default;
};

/// Receives the write end of the tool's standard input; must not close it (the runner does once
/// the writer returns). May throw: the error ends the call once the tool has ended.
using SubprocessStandardInputWriter = std::function<void(int fd)>;
/// Receives standard output in chunks of at most 65536 bytes, unredacted. May throw: the rest of
/// the output is drained unseen and the error ends the call once the tool has ended.
using SubprocessOutputConsumer = std::function<void(std::span<const std::uint8_t>)>;

/// Every external tool of the agent goes through this. All operations block the calling thread
/// until the tool has ended and its output has been drained (for at most a short grace after its
/// end: a descendant that keeps the output open does not hold the call). A non-zero status is a
/// result, not an error.
///
/// Errors (corvel::DomainError of the agent's domain): invalidRequest (1002) for a request that
/// fails validation, before anything is created; processLaunchFailed (1501) when the tool cannot
/// be started; processTimedOut (1502) when it outlives its timeout; invalidState (1004) when
/// `stop` is requested before it ends; processFailed (1503) when how it ended cannot be learnt.
/// A writer's or consumer's own error is rethrown unchanged.
class SubprocessRunning {
 public:
  virtual ~SubprocessRunning() = default;

  [[nodiscard]] virtual SubprocessResult run(const SubprocessRequest& request,
                                             std::stop_token stop = {}) const = 0;
  /// Standard input is a pipe handed to `writer` on a background thread; a request that also
  /// sets standardInput is refused.
  [[nodiscard]] virtual SubprocessResult runStreamingStandardInput(
      const SubprocessRequest& request, const SubprocessStandardInputWriter& writer,
      std::stop_token stop = {}) const = 0;
  /// Standard output goes to `consumer` on a background thread instead of being captured (the
  /// result's standardOutput is empty); standardInput, if set, is still written.
  [[nodiscard]] virtual SubprocessResult runStreamingOutput(
      const SubprocessRequest& request, const SubprocessOutputConsumer& consumer,
      std::stop_token stop = {}) const = 0;
  /// Sends SIGINT to the descriptor-path tool running under `cancellationIdentifier`; does
  /// nothing when none is. The tool decides how to end; its run ends like any other.
  virtual void cancel(std::string_view cancellationIdentifier) const = 0;
};

/// The production runner. Stateless; safe to share between threads. Concurrent runs share only
/// the process-wide registry of cancellable tools.
class SafeSubprocessRunner final : public SubprocessRunning {
 public:
  [[nodiscard]] SubprocessResult run(const SubprocessRequest& request,
                                     std::stop_token stop = {}) const override;
  [[nodiscard]] SubprocessResult runStreamingStandardInput(
      const SubprocessRequest& request, const SubprocessStandardInputWriter& writer,
      std::stop_token stop = {}) const override;
  [[nodiscard]] SubprocessResult runStreamingOutput(const SubprocessRequest& request,
                                                    const SubprocessOutputConsumer& consumer,
                                                    std::stop_token stop = {}) const override;
  void cancel(std::string_view cancellationIdentifier) const override;
};

// --- Shared by both paths --------------------------------------------------------------------

/// Throws invalidRequest (1002) "Tavrin refused an invalid subprocess request." for the first
/// rule the request breaks: executable, arguments, environment, timeout, cap, cancellation
/// identifier, descriptors, payload sizes, then secrets (a UTF-8 payload, with or without its
/// trailing line feed, found in an argument or a KEY=VALUE entry).
void validateSubprocessRequest(const SubprocessRequest& request);

/// The tail of a stream, at most `maximumBytes` long, however much passes through it. Memory
/// stays under three times the cap and each byte is moved at most once per cap of input; what
/// it drops or frees is wiped (the output may echo a secret).
class BoundedCapture {
 public:
  explicit BoundedCapture(std::size_t maximumBytes);
  ~BoundedCapture();
  BoundedCapture(const BoundedCapture&) = delete;
  BoundedCapture& operator=(const BoundedCapture&) = delete;

  void append(std::span<const std::uint8_t> chunk);
  /// True once any byte was dropped. A chunk of the cap's size or more counts as a drop.
  bool truncated() const { return truncated_; }
  std::span<const std::uint8_t> bytes() const;

 private:
  std::size_t maximumBytes_;
  corvel::SecretBytes buffer_;  // the tail starts at start_
  std::size_t start_ = 0;
  bool truncated_ = false;
};

/// `output` with every occurrence of each secret replaced by "<redacted>", secret by secret in
/// order (a later secret is searched in text that already carries the earlier replacements). A
/// secret ending in a line feed is searched without it, which also covers it with. Replacement
/// text is never searched again for the same secret, so the routine always ends.
[[nodiscard]] std::vector<std::uint8_t> redactSecrets(
    std::span<const std::uint8_t> output, std::span<const std::span<const std::uint8_t>> secrets);

inline constexpr std::string_view kRedactedMarker = "<redacted>";

}  // namespace tavrin
