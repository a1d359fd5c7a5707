// The calling side of a service: one cached connection per Client, made on first use, carrying
// any number of calls at once. Replies are matched to calls by call id, in whatever order they
// come. No thread reads for the client: the callers that wait for replies read them, one at a
// time.
//
// Before anything is sent the client checks the server: the socket directory must be private to
// this user and the process listening on the socket must run as this user.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/descriptors.h"
#include "platform/ipc/unique_fd.h"

namespace corvel::ipc {

class Connection;

/// A call that was sent and whose reply has not been taken yet. Move-only; dropping it without
/// wait() abandons the call (its reply, if one comes, is dropped).
class [[nodiscard]] PendingCall {
 public:
  PendingCall(std::shared_ptr<Connection> connection, std::uint64_t callId, std::string selector);
  PendingCall(PendingCall&&) noexcept;
  PendingCall& operator=(PendingCall&&) noexcept;
  ~PendingCall();

  /// Blocks until the reply or `deadline` (steady clock), once. Returns the reply bytes. Throws
  /// DomainError: the service's own error unchanged, or a transport error (kIpcErrorDomain):
  /// connectionInterrupted, connectionInvalid or timedOut. A timeout leaves the connection usable.
  std::vector<std::uint8_t> wait(Deadline deadline);

 private:
  void abandon();

  std::shared_ptr<Connection> connection_;
  std::uint64_t callId_ = 0;
  std::string selector_;
};

/// The client of one service name. Safe to use from any thread. Destroying it lets go of the
/// cached connection; calls still pending keep theirs until they end.
class Client {
 public:
  explicit Client(std::string serviceName);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends one call and returns at once, so that the caller can feed the call's pipes from its own
  /// thread while the call is in flight. The descriptors go with the call in the order of the
  /// selector's labels; the client closes its copies once they are sent (the caller keeps the
  /// other ends). Connects first if there is no usable connection. Throws DomainError
  /// (connectionInvalid when no trusted connection can be made, sendFailed when the call could
  /// not be sent).
  PendingCall send(std::string_view selector, std::span<const std::uint8_t> body,
                   std::vector<UniqueFd> descriptors = {});

  /// send() then wait(deadline).
  std::vector<std::uint8_t> call(std::string_view selector, std::span<const std::uint8_t> body,
                                 std::vector<UniqueFd> descriptors, Deadline deadline);

  /// Closes the cached connection, if any: its pending calls fail as connectionInvalid and the
  /// next call connects again.
  void invalidateConnection();

 private:
  std::shared_ptr<Connection> connection();

  const std::string serviceName_;
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;  // Guarded by mutex_.
};

}  // namespace corvel::ipc
