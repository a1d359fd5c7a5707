// Readers of the payloads that callers pass on pipes beside a request (secret envelopes,
// credentials, environment values): exactly the announced byte count, bounded before any read,
// and bounded in time so that a caller that never closes its end cannot hold a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "platform/ipc/descriptors.h"
#include "platform/ipc/unique_fd.h"
#include "shared/agent/runtime_environment.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin {

/// How long a handler gives a caller to deliver a pipe payload and close its end. The largest
/// payload is 512 KiB, written by the caller while its call is in flight; 30 s matches the time
/// the listener gives a peer to take a reply.
inline constexpr std::chrono::seconds kPayloadReadTimeout{30};

/// Reads are chunked at this size.
inline constexpr std::size_t kPayloadReadChunkBytes = 65536;

/// A secret transfer as its handler names it in errors, with the largest count it accepts.
struct SecretTransferKind {
  std::string_view kind;
  std::size_t maximumBytes = 0;
};

inline constexpr SecretTransferKind kCLIAuthorizationTransfer{"CLI authorization", 512};
inline constexpr SecretTransferKind kBuildSecretTransfer{"build", 524288};
inline constexpr SecretTransferKind kRuntimeSecretTransfer{"runtime", 524288};
inline constexpr SecretTransferKind kExternalDatabaseCredentialTransfer{
    "external database credential", 65536};
inline constexpr SecretTransferKind kBackupRecoveryConfirmationTransfer{
    "backup recovery confirmation", 1024};
inline constexpr SecretTransferKind kBackupRecoveryCodeTransfer{"backup recovery code", 256};

/// Reads exactly `expectedBytes` from `pipe` and confirms the end of stream after them. Closes
/// the pipe on every path. Checking the content is the caller's job.
///
/// Throws invalidRequest (1002), message only, for a count of 0 or above the kind's maximum
/// ("oversized", nothing read), an early end ("truncated"), a byte past the count ("overlong";
/// only that one byte is consumed) or `deadline` passing first; invalidState (1004) shutting
/// down when `stop` is requested; corvel::SystemError when a read fails. Nothing read
/// survives a failure: the buffer wipes itself. Blocks: call from a request's worker.
[[nodiscard]] corvel::SecretBytes readSecretEnvelope(corvel::ipc::UniqueFd pipe,
                                                     std::uint64_t expectedBytes,
                                                     const SecretTransferKind& transfer,
                                                     std::stop_token stop,
                                                     corvel::ipc::Deadline deadline);

/// Reads the value of an environment mutation: exactly `expectedBytes` (1-65536) for `set`,
/// none for `unset` (an empty result). Leaves `pipe` open; the handler closes it.
///
/// Throws invalidRequest (1002), message only: "Unset does not accept an environment value." for
/// `unset` with a non-zero count (nothing read) or a byte in the pipe; for `set` an invalid size
/// (nothing read), a truncated value, a byte past the count or a 0x00 byte anywhere in the
/// value, or `deadline` passing first. Throws invalidState (1004) shutting down when `stop` is
/// requested and corvel::SystemError when a read fails. Bytes that are not UTF-8 pass.
[[nodiscard]] corvel::SecretBytes readEnvironmentValue(
    const corvel::ipc::UniqueFd& pipe, std::uint32_t expectedBytes,
    corvel::RuntimeEnvironmentMutationActionV1 action, std::stop_token stop,
    corvel::ipc::Deadline deadline);

}  // namespace tavrin
