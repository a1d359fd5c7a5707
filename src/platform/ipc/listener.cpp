#include "platform/ipc/listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/ipc/descriptors.h"
#include "platform/ipc/ipc_error.h"
#include "platform/ipc/socket_directory.h"
#include "platform/ipc/wire_frame.h"
#include "platform/log/log.h"
#include "shared/foundation/system_error.h"

namespace corvel::ipc {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::logger("com.fennbrook.corvel.ipc", "listener");
}

sockaddr_un socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  assert(path.native().size() < sizeof address.sun_path);  // socketPathFor checked it
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// True when something accepts connections on `path` right now.
bool someoneListensOn(const std::filesystem::path& path) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) throw SystemError::fromErrno("socket", path.string());
  const auto address = socketAddress(path);
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

CorvelError alreadyServed(std::string_view serviceName, std::string reason) {
  return CorvelError(fmt::format("Another process already serves {}.", serviceName),
                     std::move(reason), "Stop the other Tavrin runtime agent, then try again.");
}

}  // namespace

// The service end of one accepted connection. Shared by the thread that reads it and by every
// call that came over it, so that a late reply finds a closed connection rather than a reused
// descriptor.
class ServerConnection {
 public:
  explicit ServerConnection(UniqueFd socket) : socket_(std::move(socket)) {}

  int fd() const { return socket_.get(); }
  const PeerIdentity& peer() const { return peer_; }
  void setPeer(PeerIdentity peer) { peer_ = std::move(peer); }  // before the first call

  /// Sends one frame; false when the connection is closed or the send failed (which closes it).
  bool send(FrameType type, std::uint64_t callId, std::span<const std::uint8_t> body) {
    if (!open_.load()) return false;
    SendResult result;
    {
      // Frames of concurrent replies must not interleave: the lock is held across the sendmsg.
      std::lock_guard lock(writeMutex_);
      result = sendFrame(socket_.get(), type, callId, {}, body);
    }
    if (result.error == 0) return true;
    if (result.error != EPIPE && result.error != ECONNRESET) {
      logger()->warn("closing a connection: {}",
                     describeSystemCall("sendmsg", "reply", result.error));
    }
    close();
    return false;
  }

  /// Ends the connection for both sides; the descriptor itself closes with the last owner.
  void close() {
    if (open_.exchange(false)) ::shutdown(socket_.get(), SHUT_RDWR);
  }

 private:
  UniqueFd socket_;
  PeerIdentity peer_;
  std::mutex writeMutex_;
  std::atomic<bool> open_{true};
};

struct IncomingCall::State {
  std::shared_ptr<ServerConnection> connection;
  std::uint64_t callId = 0;
  std::string selector;
  std::vector<std::uint8_t> body;
  std::vector<UniqueFd> descriptors;
  bool answered = false;
};

struct Listener::ConnectionThread {
  std::shared_ptr<ServerConnection> connection;
  std::thread thread;
  std::atomic<bool> finished{false};
};

PeerPolicy sameUserPolicy() {
  return [](const PeerIdentity& peer) { return peer.uid == ::geteuid(); };
}

// IncomingCall

IncomingCall::IncomingCall(std::unique_ptr<State> state) : state_(std::move(state)) {}
IncomingCall::IncomingCall(IncomingCall&&) noexcept = default;

IncomingCall& IncomingCall::operator=(IncomingCall&& other) noexcept {
  if (this != &other) {
    IncomingCall dropped(std::move(*this));  // answers noReply if it was still open
    state_ = std::move(other.state_);
  }
  return *this;
}

IncomingCall::~IncomingCall() {
  if (!state_ || state_->answered) return;
  logger()->warn("{} (call {}) ended without an answer", state_->selector, state_->callId);
  replyError(ipcError(IpcErrorCode::noReply,
                      fmt::format("The service did not answer {}.", state_->selector), std::nullopt,
                      "Retry the operation. If it continues, restart Tavrin."));
}

const std::string& IncomingCall::selector() const { return state_->selector; }
const std::vector<std::uint8_t>& IncomingCall::body() const { return state_->body; }
std::vector<UniqueFd>& IncomingCall::descriptors() { return state_->descriptors; }
const PeerIdentity& IncomingCall::peer() const { return state_->connection->peer(); }
bool IncomingCall::answered() const { return state_->answered; }

bool IncomingCall::claimAnswer() {
  assert(state_ && "answer on a moved-from call");
  if (state_->answered) {
    assert(false && "a call is answered once");
    logger()->error("dropped a second answer to {} (call {})", state_->selector, state_->callId);
    return false;
  }
  state_->answered = true;
  return true;
}

void IncomingCall::reply(std::span<const std::uint8_t> data) {
  if (!claimAnswer()) return;
  state_->connection->send(FrameType::replyData, state_->callId, data);
}

void IncomingCall::replyError(const DomainError& error) {
  if (!claimAnswer()) return;
  state_->connection->send(FrameType::replyError, state_->callId, encodeErrorBody(error));
}

// Listener

Listener::Listener(const AgentServiceInterface& service, PeerPolicy policy, ListenerOptions options)
    : serviceName_(service.serviceName),
      operations_(service.operations),
      policy_(std::move(policy)),
      options_(options) {
  assert(policy_ && options_.maxWorkers > 0);
}

Listener::~Listener() { stop(); }

void Listener::handle(std::string_view selector, Handler handler) {
  assert(!started_ && "handlers are fixed once the listener runs");
  assert(findOperation(operations_, selector) != nullptr && "not an operation of this service");
  handlers_.insert_or_assign(std::string(selector), std::move(handler));
}

void Listener::start() {
  assert(!started_);
  const auto directory = socketDirectory();
  ensureSocketDirectory(directory);
  socketPath_ = socketPathFor(serviceName_);

  // The lock closes the window between another listener's bind and listen, in which its socket
  // would look stale.
  const auto lockPath = directory / (serviceName_ + ".lock");
  lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_) throw SystemError::fromErrno("open", lockPath.string());
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      lock_.reset();
      throw alreadyServed(serviceName_,
                          fmt::format("{} is locked by another listener.", lockPath.string()));
    }
    throw SystemError::fromErrno("flock", lockPath.string());
  }

  socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_) throw SystemError::fromErrno("socket", socketPath_.string());
  const auto address = socketAddress(socketPath_);
  const auto* bound = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(socket_.get(), bound, sizeof address) != 0) {
    if (errno != EADDRINUSE) throw SystemError::fromErrno("bind", socketPath_.string());
    if (someoneListensOn(socketPath_)) {
      throw alreadyServed(serviceName_,
                          fmt::format("{} accepts connections.", socketPath_.string()));
    }
    struct stat status {};
    if (::lstat(socketPath_.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
      throw CorvelError(
          fmt::format("{} is in the way of the service socket.", socketPath_.string()),
          "It is not a socket.", "Remove it, then try again.");
    }
    logger()->info("replacing the stale socket {}", socketPath_.string());
    if (::unlink(socketPath_.c_str()) != 0) {
      throw SystemError::fromErrno("unlink", socketPath_.string());
    }
    if (::bind(socket_.get(), bound, sizeof address) != 0) {
      throw SystemError::fromErrno("bind", socketPath_.string());
    }
  }
  if (::listen(socket_.get(), SOMAXCONN) != 0) {
    auto failure = SystemError::fromErrno("listen", socketPath_.string());
    ::unlink(socketPath_.c_str());
    throw failure;
  }
  auto wake = makePipe();
  wakeRead_ = std::move(wake.readEnd);
  wakeWrite_ = std::move(wake.writeEnd);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  started_ = true;
  logger()->info("serving {} at {}", serviceName_, socketPath_.string());
}

void Listener::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;

  const char wakeByte = 0;
  while (::write(wakeWrite_.get(), &wakeByte, 1) < 0 && errno == EINTR) {
  }
  acceptThread_.join();
  ::unlink(socketPath_.c_str());  // still ours: the lock is held until here
  socket_.reset();
  lock_.reset();

  std::vector<std::unique_ptr<ConnectionThread>> connections;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    connections.swap(connections_);
  }
  workAvailable_.notify_all();
  for (auto& entry : connections) entry->connection->close();
  for (auto& entry : connections) entry->thread.join();

  std::deque<Job> dropped;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    workers.swap(workers_);
  }
  dropped.clear();  // their connections are closed: the noReply answers go nowhere
  for (auto& worker : workers) worker.join();
  logger()->info("stopped serving {}", serviceName_);
}

void Listener::acceptLoop() {
  for (;;) {
    pollfd ready[2] = {{.fd = socket_.get(), .events = POLLIN, .revents = 0},
                       {.fd = wakeRead_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(ready, 2, -1) < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      logger()->error("stopped accepting: {}",
                      describeSystemCall("poll", socketPath_.string(), error));
      return;
    }
    if (ready[1].revents != 0) return;
    UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EAGAIN) continue;
      logger()->error("{}", describeSystemCall("accept4", socketPath_.string(), error));
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors or memory: back off instead of spinning on a ready socket; a stop
        // still wakes us at once.
        pollfd wake{.fd = wakeRead_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&wake, 1, 100) > 0) return;
        continue;
      }
      return;
    }
    const timeval sendTimeout{
        .tv_sec = static_cast<time_t>(options_.sendTimeout.count() / 1000),
        .tv_usec = static_cast<suseconds_t>((options_.sendTimeout.count() % 1000) * 1000)};
    if (::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) !=
        0) {
      const int error = errno;
      logger()->warn("{}", describeSystemCall("setsockopt SO_SNDTIMEO", serviceName_, error));
    }
    reapFinishedConnections();
    auto entry = std::make_unique<ConnectionThread>();
    entry->connection = std::make_shared<ServerConnection>(std::move(client));
    ConnectionThread* running = entry.get();
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    running->thread = std::thread([this, running] {
      serve(running->connection);
      running->finished.store(true);
    });
    connections_.push_back(std::move(entry));
  }
}

void Listener::reapFinishedConnections() {
  std::vector<std::unique_ptr<ConnectionThread>> finished;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [&](std::unique_ptr<ConnectionThread>& entry) {
      if (!entry->finished.load()) return false;
      finished.push_back(std::move(entry));
      return true;
    });
  }
  for (auto& entry : finished) entry->thread.join();  // already past its last statement
}

void Listener::serve(const std::shared_ptr<ServerConnection>& connection) {
  // Thread entry: every failure ends this connection only.
  try {
    auto peer = readPeerIdentity(connection->fd());
    bool allowed = false;
    try {
      allowed = policy_(peer);
    } catch (const std::exception& error) {
      logger()->error("the peer policy failed for pid {}: {}", peer.pid, error.what());
    }
    if (!allowed) {
      logger()->warn("refused peer pid {} uid {} ({})", peer.pid, peer.uid,
                     peer.executable.string());
      connection->close();
      return;
    }
    connection->setPeer(std::move(peer));
    if (!connection->send(FrameType::hello, 0, {})) return;
    while (auto frame = receiveFrame(connection->fd())) dispatch(connection, *frame);
  } catch (const ProtocolViolation& violation) {
    logger()->warn("closing a connection of {}: {}", serviceName_, violation.what());
  } catch (const SystemError& error) {
    if (error.errorNumber() != ECONNRESET) {
      logger()->warn("closing a connection of {}: {}", serviceName_, error.what());
    }
  } catch (const std::exception& error) {
    logger()->error("closing a connection of {}: {}", serviceName_, error.what());
  }
  connection->close();
}

void Listener::dispatch(const std::shared_ptr<ServerConnection>& connection, Frame& frame) {
  if (frame.header.type != FrameType::call) {
    throw ProtocolViolation("a service received a frame that is not a call");
  }
  const auto callId = frame.header.callId;
  const auto refuse = [&](IpcErrorCode code, std::string message) {
    logger()->warn("refused call {}: {}", callId, message);
    connection->send(FrameType::replyError, callId,
                     encodeErrorBody(ipcError(code, std::move(message), std::nullopt,
                                              "Update Tavrin so that both sides match.")));
  };
  const AgentOperation* operation = findOperation(operations_, frame.selector);
  if (operation == nullptr) {
    return refuse(IpcErrorCode::unknownSelector,
                  fmt::format("The service {} does not offer {}.", serviceName_, frame.selector));
  }
  const auto handler = handlers_.find(frame.selector);
  if (handler == handlers_.end()) {
    return refuse(IpcErrorCode::selectorNotHandled,
                  fmt::format("The service {} does not answer {}.", serviceName_, frame.selector));
  }
  if (frame.descriptors.size() != operation->descriptorCount) {
    return refuse(IpcErrorCode::descriptorCountMismatch,
                  fmt::format("{} takes {} descriptors; the call carried {}.", frame.selector,
                              operation->descriptorCount, frame.descriptors.size()));
  }
  auto state = std::make_unique<IncomingCall::State>();
  state->connection = connection;
  state->callId = callId;
  state->selector = std::move(frame.selector);
  state->body = std::move(frame.body);
  state->descriptors = std::move(frame.descriptors);
  post(Job{.handler = &handler->second, .call = IncomingCall(std::move(state))});
}

void Listener::post(Job job) {
  std::optional<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      dropped.emplace(std::move(job));
    } else {
      queue_.push_back(std::move(job));
      if (queue_.size() > idleWorkers_ && workers_.size() < options_.maxWorkers) {
        workers_.emplace_back([this] { workerLoop(); });
      }
    }
  }
  workAvailable_.notify_one();
}

void Listener::workerLoop() {
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(mutex_);
      ++idleWorkers_;
      workAvailable_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idleWorkers_;
      if (stopping_) return;
      job.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    run(*job);
    job.reset();  // the call dies here unless the handler kept it: descriptors close
  }
}

void Listener::run(Job& job) {
  // The dispatcher is where a handler's failure becomes the call's answer.
  const auto answer = [&job](const DomainError& error) {
    if (job.call.state_ && !job.call.answered()) {
      job.call.replyError(error);
    } else {
      logger()->error("a handler failed after answering or handing off its call: {}", error.what());
    }
  };
  try {
    (*job.handler)(job.call);
  } catch (const DomainError& error) {
    answer(error);
  } catch (const std::exception& error) {
    answer(ipcError(IpcErrorCode::handlerFailed, "The service failed to answer the call.",
                    error.what(), "Retry the operation. If it continues, restart Tavrin."));
  }
}

}  // namespace corvel::ipc
