/*
 * Builds and recognises errors of the transport's domain, with the code stored as a 64-bit integer
 * and the texts in a keyed map.
 */
#include "platform/ipc/ipc_error.h"

#include <utility>

namespace corvel::ipc {

DomainError ipcError(IpcErrorCode code, std::string message,
                     std::optional<std::string> failureReason,
                     std::optional<std::string> recoverySuggestion) {
  UserInfo info;
  info.emplace(std::string(kLocalizedDescriptionKey), std::move(message));
  // An absent reason leaves its key out of the map; an empty string would still be stored.
  if (failureReason) {
    info.emplace(std::string(kLocalizedFailureReasonKey), std::move(*failureReason));
  }
  if (recoverySuggestion) {
    info.emplace(std::string(kLocalizedRecoverySuggestionKey), std::move(*recoverySuggestion));
  }
  return DomainError(std::string(kIpcErrorDomain), static_cast<std::int64_t>(code),
                     std::move(info));
}

bool isIpcError(const DomainError& error, IpcErrorCode code) {
  // Both parts must match, since another domain may use the same number, such as 4.
  return error.domain() == kIpcErrorDomain && error.code() == static_cast<std::int64_t>(code);
}

bool isConnectionFailure(const DomainError& error) {
  // A timedOut error gives false here: its connection stays usable.
  return isIpcError(error, IpcErrorCode::connectionInterrupted) ||
         isIpcError(error, IpcErrorCode::connectionInvalid);
}

}  // namespace corvel::ipc
