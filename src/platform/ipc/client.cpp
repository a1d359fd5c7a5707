#include "platform/ipc/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "platform/ipc/ipc_error.h"
#include "platform/ipc/socket_directory.h"
#include "platform/ipc/wire_frame.h"
#include "platform/log/log.h"
#include "shared/foundation/system_error.h"

namespace corvel::ipc {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::logger("com.fennbrook.corvel.ipc", "client");
}

constexpr std::string_view kRetryLater = "Retry the operation. If it continues, restart Tavrin.";

DomainError interrupted(std::string_view serviceName, std::string reason) {
  return ipcError(IpcErrorCode::connectionInterrupted,
                  fmt::format("The connection to {} was interrupted.", serviceName),
                  std::move(reason), std::string(kRetryLater));
}

DomainError invalid(std::string_view serviceName, std::string reason) {
  return ipcError(IpcErrorCode::connectionInvalid,
                  fmt::format("Tavrin could not use a connection to {}.", serviceName),
                  std::move(reason),
                  "Make sure the Tavrin runtime agent is running, then retry the operation.");
}

std::string describe(const CorvelError& error) {
  std::string text = error.message();
  if (error.failureReason()) text += " " + *error.failureReason();
  return text;
}

}  // namespace

// One connection to a service: its socket, the thread that reads replies, and the calls waiting
// for them. Shared by the Client's cache and by every PendingCall on it; the reader thread holds
// no reference, so the last owner (never the reader) joins it.
class Connection {
 public:
  /// Checks the server and connects. Throws connectionInvalid.
  static std::shared_ptr<Connection> open(const std::string& serviceName);

  Connection(std::string serviceName, UniqueFd socket)
      : serviceName_(std::move(serviceName)), socket_(std::move(socket)) {}
  ~Connection() {
    end(IpcErrorCode::connectionInvalid, "The client closed the connection.");
    if (reader_.joinable()) reader_.join();
  }

  bool ended() const { return ended_.load(); }

  PendingCall send(const std::shared_ptr<Connection>& self, std::string_view selector,
                   std::span<const std::uint8_t> body, std::vector<UniqueFd> descriptors);

  /// Forgets a call nobody waits for; false when its reply (or the end) already took it.
  bool abandon(std::uint64_t callId) {
    std::lock_guard lock(mutex_);
    return pending_.erase(callId) != 0;
  }

  /// Fails every pending call with the end's error and closes the socket; the first end wins.
  void end(IpcErrorCode kind, std::string reason);

 private:
  void readReplies();

  const std::string serviceName_;
  UniqueFd socket_;
  std::thread reader_;
  std::atomic<std::uint64_t> nextCallId_{1};
  std::atomic<bool> ended_{false};
  // Frames of concurrent calls must not interleave: held across the sendmsg, for nothing else.
  std::mutex writeMutex_;

  std::mutex mutex_;
  std::map<std::uint64_t, std::promise<std::vector<std::uint8_t>>> pending_;  // Guarded by mutex_.
  std::optional<DomainError> endError_;                                       // Guarded by mutex_.
};

std::shared_ptr<Connection> Connection::open(const std::string& serviceName) {
  std::filesystem::path path;
  try {
    checkSocketDirectory(socketDirectory());
    path = socketPathFor(serviceName);
  } catch (const CorvelError& error) {
    throw invalid(serviceName, describe(error));
  }
  // errno is read before anything else (building the subject's text) can change it.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    const int error = errno;
    throw invalid(serviceName, describeSystemCall("socket", path.string(), error));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    throw invalid(serviceName, describeSystemCall("connect", path.string(), error));
  }
  // Nothing is sent, secrets least of all, to a process of another user.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    const int error = errno;
    throw invalid(serviceName, describeSystemCall("getsockopt SO_PEERCRED", path.string(), error));
  }
  if (credentials.uid != ::geteuid()) {
    throw invalid(serviceName, fmt::format("The process serving {} runs as uid {}, not as uid {}.",
                                           path.string(), credentials.uid, ::geteuid()));
  }
  auto connection = std::make_shared<Connection>(serviceName, std::move(socket));
  connection->reader_ = std::thread([raw = connection.get()] { raw->readReplies(); });
  return connection;
}

PendingCall Connection::send(const std::shared_ptr<Connection>& self, std::string_view selector,
                             std::span<const std::uint8_t> body,
                             std::vector<UniqueFd> descriptors) {
  assert(self.get() == this);
  const std::uint64_t callId = nextCallId_++;
  std::promise<std::vector<std::uint8_t>> promise;
  auto reply = promise.get_future();
  {
    std::lock_guard lock(mutex_);
    if (endError_) throw *endError_;
    pending_.emplace(callId, std::move(promise));
  }
  std::vector<int> raw;
  raw.reserve(descriptors.size());
  for (const auto& descriptor : descriptors) raw.push_back(descriptor.get());
  SendResult result;
  {
    std::lock_guard lock(writeMutex_);
    result = sendFrame(socket_.get(), FrameType::call, callId, selector, body, raw);
  }
  // Our copies go now: a pipe's reader must see its end when the writer closes, not when the
  // call returns.
  descriptors.clear();
  if (result.error != 0) {
    const auto failure = describeSystemCall("sendmsg", selector, result.error);
    if (result.error == EPIPE || result.error == ECONNRESET) {
      // The service is gone; the reader reports how the connection ended to this call too.
    } else if (result.bytesSent == 0) {
      abandon(callId);
      throw ipcError(IpcErrorCode::sendFailed,
                     fmt::format("Tavrin could not send {} to {}.", selector, serviceName_),
                     failure, "Retry the operation.");
    } else {
      end(IpcErrorCode::connectionInvalid, failure + " (part of a frame was sent)");
    }
  }
  return PendingCall(self, callId, std::string(selector), std::move(reply));
}

void Connection::end(IpcErrorCode kind, std::string reason) {
  assert(kind == IpcErrorCode::connectionInterrupted || kind == IpcErrorCode::connectionInvalid);
  auto error = kind == IpcErrorCode::connectionInterrupted
                   ? interrupted(serviceName_, std::move(reason))
                   : invalid(serviceName_, std::move(reason));
  std::map<std::uint64_t, std::promise<std::vector<std::uint8_t>>> failing;
  {
    std::lock_guard lock(mutex_);
    if (endError_) return;
    endError_ = error;
    failing.swap(pending_);
    ended_.store(true);
  }
  ::shutdown(socket_.get(), SHUT_RDWR);  // wakes the reader; the descriptor closes with us
  for (auto& [callId, promise] : failing) promise.set_exception(std::make_exception_ptr(error));
}

void Connection::readReplies() {
  // Thread entry: whatever stops the reading ends the connection, once.
  bool accepted = false;               // the service sends hello once its peer check let us in
  std::optional<std::string> failure;  // absent: the service closed the connection
  try {
    while (auto frame = receiveFrame(socket_.get())) {
      switch (frame->header.type) {
        case FrameType::hello:
          if (accepted) throw ProtocolViolation("a second hello");
          accepted = true;
          continue;
        case FrameType::call:
          throw ProtocolViolation("a client received a call");
        case FrameType::replyData:
        case FrameType::replyError:
          break;
      }
      if (!accepted) throw ProtocolViolation("a reply before hello");
      std::optional<DomainError> error;
      if (frame->header.type == FrameType::replyError) error = decodeErrorBody(frame->body);
      std::optional<std::promise<std::vector<std::uint8_t>>> waiting;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(frame->header.callId);
        if (it != pending_.end()) {
          waiting.emplace(std::move(it->second));
          pending_.erase(it);
        }
      }
      if (!waiting) {
        logger()->debug("dropped a reply to call {} that nobody waits for", frame->header.callId);
      } else if (error) {
        waiting->set_exception(std::make_exception_ptr(*error));
      } else {
        waiting->set_value(std::move(frame->body));
      }
    }
  } catch (const ProtocolViolation& violation) {
    failure = fmt::format("The service broke the protocol: {}.", violation.what());
    logger()->warn("{}: {}", serviceName_, *failure);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (accepted) {
    end(IpcErrorCode::connectionInterrupted,
        failure.value_or("The service closed the connection."));
  } else {
    end(IpcErrorCode::connectionInvalid,
        failure.value_or("The service closed the connection before accepting it; its peer "
                         "check may have refused this process."));
  }
}

// PendingCall

PendingCall::PendingCall(std::shared_ptr<Connection> connection, std::uint64_t callId,
                         std::string selector, std::future<std::vector<std::uint8_t>> reply)
    : connection_(std::move(connection)),
      callId_(callId),
      selector_(std::move(selector)),
      reply_(std::move(reply)) {}

PendingCall::PendingCall(PendingCall&&) noexcept = default;

PendingCall& PendingCall::operator=(PendingCall&& other) noexcept {
  if (this != &other) {
    abandon();
    connection_ = std::move(other.connection_);
    callId_ = other.callId_;
    selector_ = std::move(other.selector_);
    reply_ = std::move(other.reply_);
  }
  return *this;
}

PendingCall::~PendingCall() { abandon(); }

void PendingCall::abandon() {
  if (connection_) connection_->abandon(callId_);
  connection_.reset();
}

std::vector<std::uint8_t> PendingCall::wait(Deadline deadline) {
  assert(reply_.valid() && "a pending call is waited for once");
  const auto connection = std::move(connection_);
  if (reply_.wait_until(deadline) != std::future_status::ready && connection->abandon(callId_)) {
    throw ipcError(IpcErrorCode::timedOut,
                   fmt::format("The call {} got no reply before its deadline.", selector_),
                   std::nullopt, std::string(kRetryLater));
  }
  // Ready, or the reply or the connection's end took the call just as the deadline passed.
  return reply_.get();
}

// Client

Client::Client(std::string serviceName) : serviceName_(std::move(serviceName)) {}

Client::~Client() = default;

std::shared_ptr<Connection> Client::connection() {
  std::shared_ptr<Connection> ended;  // joined after the lock is released
  std::lock_guard lock(mutex_);
  if (connection_ && !connection_->ended()) return connection_;
  ended = std::move(connection_);
  // Connecting under the lock makes concurrent first calls share one connection; a local connect
  // does not wait for the service's work.
  connection_ = Connection::open(serviceName_);
  return connection_;
}

PendingCall Client::send(std::string_view selector, std::span<const std::uint8_t> body,
                         std::vector<UniqueFd> descriptors) {
  auto connection = this->connection();
  return connection->send(connection, selector, body, std::move(descriptors));
}

std::vector<std::uint8_t> Client::call(std::string_view selector,
                                       std::span<const std::uint8_t> body,
                                       std::vector<UniqueFd> descriptors, Deadline deadline) {
  return send(selector, body, std::move(descriptors)).wait(deadline);
}

void Client::invalidateConnection() {
  std::shared_ptr<Connection> closing;
  {
    std::lock_guard lock(mutex_);
    closing = std::move(connection_);
  }
  if (closing) closing->end(IpcErrorCode::connectionInvalid, "The client closed the connection.");
}

}  // namespace corvel::ipc
