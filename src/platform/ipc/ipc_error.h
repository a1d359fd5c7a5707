// The transport's own error domain: what the layer reports when a call fails for a reason that is
// not the service's answer. Codes are fixed and never reused; a retired code stays as a comment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/error.h"

namespace corvel::ipc {

inline constexpr std::string_view kIpcErrorDomain = "com.fennbrook.corvel.ipc";

enum class IpcErrorCode : std::int64_t {
  /// The service does not offer the selector. No handler ran.
  unknownSelector = 1,
  /// The service offers the selector but nothing answers it in this process. No handler ran.
  selectorNotHandled = 2,
  /// The call carried another number of descriptors than its selector takes. No handler ran.
  descriptorCountMismatch = 3,
  /// The connection ended after the service had accepted it (the service exited, stopped or broke
  /// the protocol). The call may or may not have run; retrying on a new connection may help.
  connectionInterrupted = 4,
  /// No usable connection: the service could not be reached, failed the trust checks, refused this
  /// peer, or the client closed the connection.
  connectionInvalid = 5,
  /// No reply before the caller's deadline. The connection stays usable; the service may still run
  /// the call, and its late reply is dropped.
  timedOut = 6,
  /// The handler failed with an error outside any service domain.
  handlerFailed = 7,
  /// The handler let the call go without answering it.
  noReply = 8,
  /// The call could not be sent (for example, one of its descriptors was not open); nothing of it
  /// reached the service and the connection stays usable.
  sendFailed = 9,
};

/// An error of the transport domain with its message, failure reason and recovery suggestion.
DomainError ipcError(IpcErrorCode code, std::string message,
                     std::optional<std::string> failureReason = std::nullopt,
                     std::optional<std::string> recoverySuggestion = std::nullopt);

/// True when `error` is the transport's `code`.
bool isIpcError(const DomainError& error, IpcErrorCode code);

/// True for the two ends of a connection (interrupted, invalid): the failures after which a
/// read-only call may be retried on a fresh connection.
bool isConnectionFailure(const DomainError& error);

}  // namespace corvel::ipc
