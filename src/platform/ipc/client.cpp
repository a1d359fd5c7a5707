#include "platform/ipc/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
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

// One connection to a service: its socket and the calls waiting for replies. Shared by the
// Client's cache and by every PendingCall on it. There is no reader thread: a caller that waits
// for its reply reads the socket itself while no other caller does, hands the replies of the
// others to them, and leaves the reading to one of them when its own reply has come. So a lone
// caller is woken by its reply, not by a thread that received it.
class Connection {
 public:
  /// Checks the server and connects. Throws connectionInvalid.
  static std::shared_ptr<Connection> open(const std::string& serviceName);

  Connection(std::string serviceName, UniqueFd socket)
      : serviceName_(std::move(serviceName)), socket_(std::move(socket)) {}
  ~Connection() { end(IpcErrorCode::connectionInvalid, "The client closed the connection."); }

  bool ended() const { return ended_.load(); }

  /// Sends one call. Nothing, the connection ended and the descriptors still the caller's, when
  /// the service had closed this connection (one it had let in, carrying no other call) before
  /// a byte of the call went out: the caller sends it on a new connection, as it would have had
  /// the end been noticed first. The descriptors are closed once sent.
  std::optional<PendingCall> send(const std::shared_ptr<Connection>& self,
                                  std::string_view selector, std::span<const std::uint8_t> body,
                                  std::vector<UniqueFd>& descriptors);

  /// The reply to `callId`, once; throws its error, the connection's end, or timedOut.
  std::vector<std::uint8_t> wait(std::uint64_t callId, std::string_view selector,
                                 Deadline deadline);

  /// Forgets a call nobody waits for.
  void abandon(std::uint64_t callId) {
    std::lock_guard lock(mutex_);
    pending_.erase(callId);
  }

  /// Fails every pending call with the end's error and closes the socket; the first end wins.
  void end(IpcErrorCode kind, std::string reason);

 private:
  struct Waiting {
    std::optional<std::vector<std::uint8_t>> reply;
    std::optional<DomainError> error;
    std::condition_variable* waiter = nullptr;  // while its caller waits and another one reads
    bool done() const { return reply || error; }
  };

  // The reading side, for the caller that holds it (reading_): nothing of it is shared.
  void readFor(std::uint64_t callId, Deadline deadline);
  std::optional<FrameReader::Progress> readOnce();
  std::uint64_t deliver(Frame frame);
  void endAfterReading(std::optional<std::string> failure);
  void setReceiveTimeout(Deadline deadline);
  /// Waits, at most a second and not past `deadline`, until the socket has input (or an end or
  /// an error); false when it has none yet.
  bool awaitInput(Deadline deadline);
  void promoteLocked();

  const std::string serviceName_;
  UniqueFd socket_;
  std::atomic<std::uint64_t> nextCallId_{1};
  std::atomic<bool> ended_{false};
  std::atomic<bool> accepted_{false};  // the service sent its hello: its peer check let us in
  // Frames of concurrent calls must not interleave: held across the sendmsg, for nothing else.
  std::mutex writeMutex_;

  std::mutex mutex_;
  std::map<std::uint64_t, Waiting> pending_;  // Guarded by mutex_.
  std::optional<DomainError> endError_;       // Guarded by mutex_.
  bool reading_ = false;                      // Guarded by mutex_: a caller holds the reading.

  // The reading side.
  FrameReader reader_;
  std::chrono::milliseconds receiveTimeout_{0};  // SO_RCVTIMEO as set; 0 while never set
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
  return std::make_shared<Connection>(serviceName, std::move(socket));
}

std::optional<PendingCall> Connection::send(const std::shared_ptr<Connection>& self,
                                            std::string_view selector,
                                            std::span<const std::uint8_t> body,
                                            std::vector<UniqueFd>& descriptors) {
  assert(self.get() == this);
  const std::uint64_t callId = nextCallId_++;
  {
    std::lock_guard lock(mutex_);
    if (endError_) throw *endError_;
    pending_.emplace(callId, Waiting{});
  }
  std::vector<int> raw;
  raw.reserve(descriptors.size());
  for (const auto& descriptor : descriptors) raw.push_back(descriptor.get());
  SendResult result;
  {
    std::lock_guard lock(writeMutex_);
    result = sendFrame(socket_.get(), FrameType::call, callId, selector, body, raw);
  }
  if (result.error == EPIPE && result.bytesSent == 0 && accepted_.load()) {
    bool alone = false;
    {
      std::lock_guard lock(mutex_);
      alone = pending_.size() == 1;
      if (alone) pending_.erase(callId);
    }
    if (alone) {
      end(IpcErrorCode::connectionInterrupted, "The service closed the connection.");
      return std::nullopt;
    }
    // Otherwise the others' replies may still wait to be read: this call reads the end too.
  }
  // Our copies go now: a pipe's reader must see its end when the writer closes, not when the
  // call returns.
  descriptors.clear();
  if (result.error != 0) {
    const auto failure = describeSystemCall("sendmsg", selector, result.error);
    if (result.error == EPIPE || result.error == ECONNRESET) {
      // The service is gone; reading tells this call how the connection ended.
    } else if (result.bytesSent == 0) {
      abandon(callId);
      throw ipcError(IpcErrorCode::sendFailed,
                     fmt::format("Tavrin could not send {} to {}.", selector, serviceName_),
                     failure, "Retry the operation.");
    } else {
      end(IpcErrorCode::connectionInvalid, failure + " (part of a frame was sent)");
    }
  }
  return PendingCall(self, callId, std::string(selector));
}

std::vector<std::uint8_t> Connection::wait(std::uint64_t callId, std::string_view selector,
                                           Deadline deadline) {
  std::unique_lock lock(mutex_);
  const auto found = pending_.find(callId);
  if (found == pending_.end()) {
    throw endError_ ? *endError_ : invalid(serviceName_, "The call was not pending.");
  }
  Waiting& call = found->second;  // std::map: stays in place while others come and go
  std::condition_variable woken;
  while (!call.done() && std::chrono::steady_clock::now() < deadline) {
    if (!reading_) {
      reading_ = true;
      lock.unlock();
      readFor(callId, deadline);
      lock.lock();
      reading_ = false;
      continue;
    }
    call.waiter = &woken;
    woken.wait_until(lock, deadline);
    call.waiter = nullptr;
  }
  promoteLocked();  // someone still waiting reads from here on
  std::optional<std::vector<std::uint8_t>> reply = std::move(call.reply);
  std::optional<DomainError> error = std::move(call.error);
  pending_.erase(found);
  if (reply) return std::move(*reply);
  if (error) throw *error;
  throw ipcError(IpcErrorCode::timedOut,
                 fmt::format("The call {} got no reply before its deadline.", selector),
                 std::nullopt, std::string(kRetryLater));
}

void Connection::promoteLocked() {
  if (reading_) return;
  for (auto& [callId, call] : pending_) {
    if (call.waiter != nullptr && !call.done()) {
      call.waiter->notify_one();
      return;
    }
  }
}

void Connection::end(IpcErrorCode kind, std::string reason) {
  assert(kind == IpcErrorCode::connectionInterrupted || kind == IpcErrorCode::connectionInvalid);
  auto error = kind == IpcErrorCode::connectionInterrupted
                   ? interrupted(serviceName_, std::move(reason))
                   : invalid(serviceName_, std::move(reason));
  {
    std::lock_guard lock(mutex_);
    if (endError_) return;
    endError_ = error;
    ended_.store(true);
    for (auto& [callId, call] : pending_) {
      if (call.done()) continue;
      call.error = error;
      if (call.waiter != nullptr) call.waiter->notify_one();
    }
  }
  ::shutdown(socket_.get(), SHUT_RDWR);  // wakes a caller that reads; the descriptor closes with us
}

void Connection::setReceiveTimeout(Deadline deadline) {
  // A receive must give up by the deadline. At most a second at a time (the receive then simply
  // comes again), and set only when the value in place is too long or far too short, so that a
  // run of calls sets it once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const auto wanted = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
  if (receiveTimeout_.count() != 0 && wanted <= receiveTimeout_ * 2 &&
      wanted >= receiveTimeout_) {
    return;
  }
  const timeval patience{.tv_sec = static_cast<time_t>(wanted.count() / 1000),
                         .tv_usec = static_cast<suseconds_t>(wanted.count() % 1000 * 1000)};
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) == 0) {
    receiveTimeout_ = wanted;
  }
}

void Connection::readFor(std::uint64_t callId, Deadline deadline) {
  while (!ended_.load() && std::chrono::steady_clock::now() < deadline) {
    setReceiveTimeout(deadline);
    // Readable first, then the receive. A caller asleep in a receive is woken each time the
    // service takes the call's bytes (the socket has room again), finds nothing, and holds the
    // socket's lock just as the reply comes; a wait for input only is woken by the reply.
    if (!reader_.hasReadAhead() && !awaitInput(deadline)) continue;
    const auto progress = readOnce();
    if (!progress) return;  // the connection ended
    if (*progress != FrameReader::Progress::frame) continue;  // the receive's time ran out
    if (deliver(reader_.take()) == callId) return;
  }
}

bool Connection::awaitInput(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // At most a second at a time, as for the receive.
  const auto wait = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
  pollfd input{.fd = socket_.get(), .events = POLLIN, .revents = 0};
  const int ready = ::poll(&input, 1, static_cast<int>(wait.count()));
  // An error or an end is for the receive to find; EINTR comes round again.
  return ready != 0 && !(ready < 0 && errno == EINTR);
}

// One step of the reader; nothing when the connection ended with it.
std::optional<FrameReader::Progress> Connection::readOnce() {
  try {
    const auto progress = reader_.readFrom(socket_.get());
    if (progress != FrameReader::Progress::ended) return progress;
    endAfterReading(std::nullopt);
  } catch (const ProtocolViolation& violation) {
    const auto failure = fmt::format("The service broke the protocol: {}.", violation.what());
    logger()->warn("{}: {}", serviceName_, failure);
    endAfterReading(failure);
  } catch (const std::exception& error) {
    endAfterReading(error.what());
  }
  return std::nullopt;
}

// Hands a reply to its call; the call's id, or 0 when it was no reply or nobody waits for it.
std::uint64_t Connection::deliver(Frame frame) {
  try {
    switch (frame.header.type) {
      case FrameType::hello:
        if (accepted_.exchange(true)) throw ProtocolViolation("a second hello");
        return 0;
      case FrameType::call:
        throw ProtocolViolation("a client received a call");
      case FrameType::replyData:
      case FrameType::replyError:
        break;
    }
    if (!accepted_.load()) throw ProtocolViolation("a reply before hello");
    std::optional<DomainError> error;
    if (frame.header.type == FrameType::replyError) error = decodeErrorBody(frame.body);
    std::lock_guard lock(mutex_);
    const auto waiting = pending_.find(frame.header.callId);
    if (waiting == pending_.end() || waiting->second.done()) {
      logger()->debug("dropped a reply to call {} that nobody waits for", frame.header.callId);
      return 0;
    }
    if (error) {
      waiting->second.error = std::move(error);
    } else {
      waiting->second.reply = std::move(frame.body);
    }
    if (waiting->second.waiter != nullptr) waiting->second.waiter->notify_one();
    return frame.header.callId;
  } catch (const ProtocolViolation& violation) {
    const auto failure = fmt::format("The service broke the protocol: {}.", violation.what());
    logger()->warn("{}: {}", serviceName_, failure);
    endAfterReading(failure);
    return 0;
  }
}

void Connection::endAfterReading(std::optional<std::string> failure) {
  if (accepted_.load()) {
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
                         std::string selector)
    : connection_(std::move(connection)), callId_(callId), selector_(std::move(selector)) {}

PendingCall::PendingCall(PendingCall&&) noexcept = default;

PendingCall& PendingCall::operator=(PendingCall&& other) noexcept {
  if (this != &other) {
    abandon();
    connection_ = std::move(other.connection_);
    callId_ = other.callId_;
    selector_ = std::move(other.selector_);
  }
  return *this;
}

PendingCall::~PendingCall() { abandon(); }

void PendingCall::abandon() {
  if (connection_) connection_->abandon(callId_);
  connection_.reset();
}

std::vector<std::uint8_t> PendingCall::wait(Deadline deadline) {
  assert(connection_ && "a pending call is waited for once");
  const auto connection = std::move(connection_);
  return connection->wait(callId_, selector_, deadline);
}

// Client

Client::Client(std::string serviceName) : serviceName_(std::move(serviceName)) {}

Client::~Client() = default;

std::shared_ptr<Connection> Client::connection() {
  std::shared_ptr<Connection> ended;  // let go of after the lock is released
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
  if (auto sent = connection->send(connection, selector, body, descriptors)) {
    return std::move(*sent);
  }
  // The service had closed the idle connection, which the send ended: a new one. Its send
  // cannot come back empty, since that connection has not been let in yet.
  connection = this->connection();
  auto sent = connection->send(connection, selector, body, descriptors);
  assert(sent);
  return std::move(*sent);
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
