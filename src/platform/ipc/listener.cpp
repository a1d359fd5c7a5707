#include "platform/ipc/listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/ipc/descriptors.h"
#include "platform/ipc/ipc_error.h"
#include "platform/ipc/loggable_text.h"
#include "platform/ipc/socket_directory.h"
#include "platform/ipc/wire_frame.h"
#include "platform/log/log.h"
#include "shared/foundation/system_error.h"

namespace corvel::ipc {
namespace {

using Clock = std::chrono::steady_clock;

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

// What a flood would write a line for each time: one line per second at most, with the count of
// the others.
class FloodNote {
 public:
  explicit FloodNote(std::string what) : what_(std::move(what)) {}

  void note(std::string_view detail) {
    const auto now = Clock::now();
    ++suppressed_;
    if (now - lastLogged_ < std::chrono::seconds(1)) return;
    if (suppressed_ == 1) {
      logger()->warn("{}: {}", what_, detail);
    } else {
      logger()->warn("{} ({} times in the last second): {}", what_, suppressed_, detail);
    }
    suppressed_ = 0;
    lastLogged_ = now;
  }

 private:
  std::string what_;
  Clock::time_point lastLogged_{};
  std::size_t suppressed_ = 0;
};

constexpr std::uint64_t kListeningEvent = 0;
constexpr std::uint64_t kWakeEvent = 1;
// What one connection may take of the loop before the others get their turn.
constexpr std::size_t kFramesPerTurn = 8;
constexpr std::size_t kBytesPerTurn = 256 * 1024;
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// The largest call that a handler may answer on the loop thread: a larger one is work (its
// envelope alone takes time to read) that would hold up every other connection.
constexpr std::size_t kAtOnceBodyBytes = 4096;
// A connection that held this much at once gives the memory back to the system when it ends.
constexpr std::size_t kTrimAboveBytes = 1 << 20;

void wake(int eventFd) {
  const std::uint64_t one = 1;
  // Cannot fail short of a broken descriptor; the counter only needs to be non-zero.
  static_cast<void>(::write(eventFd, &one, sizeof one));
}

}  // namespace

// The service end of one accepted connection. Shared by the listener and by every call that came
// over it, so that a late reply finds a closed connection rather than a reused descriptor. Its
// socket is non-blocking: replies that do not fit are queued and written by the listener's loop
// as the peer reads, and while the connection holds too much the loop stops reading from it.
class ServerConnection {
 public:
  ServerConnection(UniqueFd socket, std::uint64_t id, const ListenerOptions& options, int epollFd,
                   int wakeFd)
      : socket_(std::move(socket)),
        id_(id),
        options_(options),
        epollFd_(epollFd),
        wakeFd_(wakeFd) {}

  int fd() const { return socket_.get(); }
  std::uint64_t id() const { return id_; }
  const PeerIdentity& peer() const { return peer_; }
  void setPeer(PeerIdentity peer) { peer_ = std::move(peer); }  // before it is admitted

  /// Sends one frame, or queues what does not fit; false when the connection is closed or the
  /// send failed (which closes it). Any thread.
  bool send(FrameType type, std::uint64_t callId, std::span<const std::uint8_t> body) {
    const auto header = encodeFrameHeader(
        {.type = type, .callId = callId, .bodyLength = static_cast<std::uint32_t>(body.size())});
    const std::size_t total = header.size() + body.size();
    bool newStall = false;
    {
      // Frames of concurrent replies must not interleave: queued bytes go first.
      std::lock_guard lock(mutex_);
      if (!open_) return false;
      std::size_t sent = 0;
      if (output_.empty()) {
        iovec parts[2] = {
            {.iov_base = const_cast<std::uint8_t*>(header.data()), .iov_len = header.size()},
            {.iov_base = const_cast<std::uint8_t*>(body.data()), .iov_len = body.size()}};
        const auto count = sendLocked(parts);
        if (!count) return false;
        sent = *count;
        if (sent == total) return true;
      }
      std::vector<std::uint8_t> rest;
      rest.reserve(total - sent);
      if (sent < header.size()) rest.insert(rest.end(), header.begin() + sent, header.end());
      const std::size_t bodySent = sent > header.size() ? sent - header.size() : 0;
      rest.insert(rest.end(), body.begin() + bodySent, body.end());
      holdLocked(rest.size());
      output_.push_back(std::move(rest));
      if (!stalledSince_) {
        stalledSince_ = Clock::now();
        newStall = true;
      }
      updateInterestLocked();
    }
    if (newStall) wake(wakeFd_);  // the loop watches the new deadline
    return true;
  }

  /// Writes what is queued, as far as the peer reads. The loop's thread.
  void flush() {
    std::lock_guard lock(mutex_);
    while (open_ && !output_.empty()) {
      std::vector<std::uint8_t>& front = output_.front();
      iovec part{.iov_base = front.data() + outputOffset_, .iov_len = front.size() - outputOffset_};
      const auto count = sendLocked({&part, 1});
      if (!count || *count == 0) break;
      outputOffset_ += *count;
      static_cast<void>(releaseLocked(*count));  // the loop's own thread looks at its list
      stalledSince_ = Clock::now();
      if (outputOffset_ == front.size()) {
        output_.pop_front();
        outputOffset_ = 0;
      }
    }
    if (output_.empty()) stalledSince_.reset();
    updateInterestLocked();
  }

  /// Ends the connection for both sides; the descriptor itself closes with the last owner. Its
  /// queued replies are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    closeLocked();
  }

  bool isOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }

  /// Accounting of the calls that came over the connection.
  void callStarted(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    ++callsInFlight_;
    holdLocked(bytes);
  }
  void callAnswered(std::size_t bytes) {
    bool resumed = false;
    {
      std::lock_guard lock(mutex_);
      --callsInFlight_;
      resumed = releaseLocked(bytes);
      updateInterestLocked();
    }
    if (resumed) wake(wakeFd_);  // the loop goes on with the frames it read ahead
  }

  /// False, and reading paused until an answer or a write makes room, when the connection holds
  /// as many calls or bytes as it may. Asked between frames only, so that a frame once begun is
  /// read to its end within its deadline. `readAhead`: bytes of the next frames wait in the
  /// reader, which the socket's readiness will not announce, so the loop is woken when reading
  /// resumes. The loop's thread.
  bool mayStartFrame(bool readAhead) {
    std::lock_guard lock(mutex_);
    if (hasRoomLocked()) return true;
    readingPaused_ = true;
    wakeOnResume_ = readAhead;
    updateInterestLocked();
    return false;
  }

  bool readingPaused() {
    std::lock_guard lock(mutex_);
    return readingPaused_;
  }

  /// Adds the connection to the loop's epoll set, reading (and writing what is queued).
  void admit() {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    registered_ = true;
    epoll_event event{.events = wantedEventsLocked(), .data = {.u64 = id_}};
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, socket_.get(), &event) != 0) {
      const int error = errno;
      logger()->error("closing a connection: {}",
                      describeSystemCall("epoll_ctl", "service connection", error));
      registered_ = false;
      closeLocked();
      return;
    }
    events_ = event.events;
  }

  /// Removes the connection from the loop's epoll set and closes it. The loop's thread.
  void retire() {
    std::lock_guard lock(mutex_);
    if (registered_) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, socket_.get(), nullptr);
    registered_ = false;
    closeLocked();
  }

  /// When the connection must end for a deadline, and why; nothing while none has passed.
  std::optional<std::string> overdue(Clock::time_point now) {
    if (frameStarted_ && now - *frameStarted_ > options_.frameTimeout) {
      return fmt::format("a frame did not arrive whole within {} ms",
                         options_.frameTimeout.count());
    }
    std::lock_guard lock(mutex_);
    if (stalledSince_ && now - *stalledSince_ > options_.sendTimeout) {
      return fmt::format("its peer read no reply for {} ms", options_.sendTimeout.count());
    }
    return std::nullopt;
  }

  /// The earliest deadline the connection has running.
  std::optional<Clock::time_point> nextDeadline() {
    std::optional<Clock::time_point> next;
    if (frameStarted_) next = *frameStarted_ + options_.frameTimeout;
    std::lock_guard lock(mutex_);
    if (stalledSince_) {
      const auto send = *stalledSince_ + options_.sendTimeout;
      if (!next || send < *next) next = send;
    }
    return next;
  }

  std::size_t peakBytes() {
    std::lock_guard lock(mutex_);
    return peakBytes_;
  }

  // The loop's thread only.
  FrameReader reader;
  std::optional<Clock::time_point> frameStarted_;
  bool awaitsReadAhead = false;  // in the loop's list of readers with frames read ahead

 private:
  bool hasRoomLocked() const {
    return callsInFlight_ < options_.maxCallsInFlight && heldBytes_ < options_.maxQueuedBytes;
  }

  void holdLocked(std::size_t bytes) {
    heldBytes_ += bytes;
    peakBytes_ = std::max(peakBytes_, heldBytes_);
  }

  // True when this resumed reading on a connection whose reader holds bytes read ahead.
  bool releaseLocked(std::size_t bytes) {
    heldBytes_ -= std::min(bytes, heldBytes_);
    if (!readingPaused_ || !hasRoomLocked()) return false;
    readingPaused_ = false;
    return std::exchange(wakeOnResume_, false);
  }

  std::uint32_t wantedEventsLocked() const {
    std::uint32_t events = 0;
    if (!readingPaused_) events |= EPOLLIN;
    if (!output_.empty()) events |= EPOLLOUT;
    return events;
  }

  void updateInterestLocked() {
    if (!registered_ || !open_) return;
    const std::uint32_t wanted = wantedEventsLocked();
    if (wanted == events_) return;
    epoll_event event{.events = wanted, .data = {.u64 = id_}};
    if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, socket_.get(), &event) == 0) events_ = wanted;
  }

  // One non-blocking sendmsg; the bytes sent (0 when the peer's buffer is full), or nothing when
  // it failed, which closes the connection.
  std::optional<std::size_t> sendLocked(std::span<iovec> parts) {
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    ssize_t count = 0;
    do {
      count = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count >= 0) return static_cast<std::size_t>(count);
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return 0;
    if (error != EPIPE && error != ECONNRESET) {
      logger()->warn("closing a connection: {}", describeSystemCall("sendmsg", "reply", error));
    }
    closeLocked();
    return std::nullopt;
  }

  void closeLocked() {
    if (!open_) return;
    open_ = false;
    ::shutdown(socket_.get(), SHUT_RDWR);  // the loop sees the end, and so does the peer
    output_.clear();
    outputOffset_ = 0;
    stalledSince_.reset();
  }

  UniqueFd socket_;
  const std::uint64_t id_;
  const ListenerOptions options_;  // a copy: a call kept past the listener may still answer
  const int epollFd_;
  const int wakeFd_;
  PeerIdentity peer_;

  std::mutex mutex_;
  bool open_ = true;                               // Guarded by mutex_.
  bool registered_ = false;                        // Guarded by mutex_.
  bool readingPaused_ = false;                     // Guarded by mutex_.
  bool wakeOnResume_ = false;                      // Guarded by mutex_.
  std::uint32_t events_ = 0;                       // Guarded by mutex_.
  std::deque<std::vector<std::uint8_t>> output_;   // Guarded by mutex_.
  std::size_t outputOffset_ = 0;                   // Guarded by mutex_.
  std::optional<Clock::time_point> stalledSince_;  // Guarded by mutex_.
  std::size_t callsInFlight_ = 0;                  // Guarded by mutex_.
  std::size_t heldBytes_ = 0;                      // Guarded by mutex_.
  std::size_t peakBytes_ = 0;                      // Guarded by mutex_.
};

struct IncomingCall::State {
  std::shared_ptr<ServerConnection> connection;
  std::uint64_t callId = 0;
  std::string selector;
  std::vector<std::uint8_t> body;
  std::vector<UniqueFd> descriptors;
  std::size_t heldBytes = 0;  // what the connection counts for this call until it is answered
  bool answered = false;
  bool atOnce = false;  // its handler runs on the loop thread
};

// The one thread that accepts, reads every connection, writes queued replies and watches the
// deadlines, around one epoll set.
struct Listener::Loop {
  Listener& listener;
  UniqueFd socket;  // listening, non-blocking
  UniqueFd epoll;
  UniqueFd wakeup;  // eventfd
  std::atomic<bool> stopRequested{false};
  std::atomic<std::size_t> connections{0};  // accepted and not yet ended, checked or not
  std::uint64_t nextId = 2;                 // 0 and 1 name the listening socket and the wake-up
  std::optional<Clock::time_point> acceptPausedUntil;
  // The connections that passed the peer check, by id. Guarded by the listener's mutex_.
  std::unordered_map<std::uint64_t, std::shared_ptr<ServerConnection>> live;
  FloodNote overLimit{"refused connections over the limit"};
  FloodNote acceptFailures{"accepting failed"};
  // Connections whose reader holds frames read ahead: their socket may never be readable again
  // for them, so the loop serves them itself once they may read.
  std::vector<std::shared_ptr<ServerConnection>> readAhead;
  std::vector<std::shared_ptr<ServerConnection>> scratch;  // reused by each turn's scan
  std::optional<Clock::time_point> nextDeadline;  // of the live connections, after the last scan

  explicit Loop(Listener& owner) : listener(owner) {}

  void start(UniqueFd listeningSocket) {
    socket = std::move(listeningSocket);
    epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) throw SystemError::fromErrno("epoll_create1", listener.serviceName_);
    wakeup.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeup) throw SystemError::fromErrno("eventfd", listener.serviceName_);
    epoll_event listening{.events = EPOLLIN, .data = {.u64 = kListeningEvent}};
    epoll_event woken{.events = EPOLLIN, .data = {.u64 = kWakeEvent}};
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, socket.get(), &listening) != 0 ||
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wakeup.get(), &woken) != 0) {
      throw SystemError::fromErrno("epoll_ctl", listener.serviceName_);
    }
  }

  void requestStop() {
    stopRequested.store(true);
    wake(wakeup.get());
  }

  void run() {
    std::array<epoll_event, 64> events;
    while (!stopRequested.load()) {
      const int count =
          ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), timeout());
      if (count < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        logger()->error("{}", describeSystemCall("epoll_wait", listener.serviceName_, error));
        continue;
      }
      for (int index = 0; index < count; ++index) {
        const epoll_event& event = events[static_cast<std::size_t>(index)];
        // Every failure here ends one connection at most; the loop goes on serving.
        try {
          if (event.data.u64 == kWakeEvent) {
            std::uint64_t drained = 0;
            static_cast<void>(::read(wakeup.get(), &drained, sizeof drained));
          } else if (event.data.u64 == kListeningEvent) {
            acceptSome();
          } else if (auto connection = find(event.data.u64)) {
            serve(connection, event.events);
          }
        } catch (const std::exception& error) {
          logger()->error("the listener of {} failed: {}", listener.serviceName_, error.what());
          if (event.data.u64 > kWakeEvent) {
            if (auto connection = find(event.data.u64)) end(connection);
          }
        }
      }
      try {
        serveReadAhead();
        watchDeadlines();
      } catch (const std::exception& error) {
        logger()->error("the listener of {} failed: {}", listener.serviceName_, error.what());
      }
    }
  }

  void listReadAhead(const std::shared_ptr<ServerConnection>& connection) {
    if (connection->awaitsReadAhead) return;
    connection->awaitsReadAhead = true;
    readAhead.push_back(connection);
  }

  // Serves the listed connections that may read; the others stay listed.
  void serveReadAhead() {
    if (readAhead.empty()) return;
    std::vector<std::shared_ptr<ServerConnection>> listed;
    listed.swap(readAhead);
    for (auto& connection : listed) {
      connection->awaitsReadAhead = false;
      if (!find(connection->id())) continue;  // ended meanwhile
      if (connection->readingPaused()) {
        listReadAhead(connection);
      } else {
        serve(connection, EPOLLIN);
      }
    }
  }

  std::shared_ptr<ServerConnection> find(std::uint64_t id) {
    std::lock_guard lock(listener.mutex_);
    auto it = live.find(id);
    return it == live.end() ? nullptr : it->second;
  }

  // Milliseconds to the earliest deadline, or -1.
  int timeout() {
    for (const auto& connection : readAhead) {
      if (!connection->readingPaused()) return 0;
    }
    std::optional<Clock::time_point> next = acceptPausedUntil;
    if (nextDeadline && (!next || *nextDeadline < *next)) next = nextDeadline;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }

  // Ends the connections past a deadline and notes the earliest deadline of the others. Runs
  // after every turn, so that a deadline that began in it (a frame begun, a reply that did not
  // fit; a worker's reply wakes the loop) is in the next wait's timeout.
  void watchDeadlines() {
    const auto now = Clock::now();
    if (acceptPausedUntil && now >= *acceptPausedUntil) {
      acceptPausedUntil.reset();
      epoll_event listening{.events = EPOLLIN, .data = {.u64 = kListeningEvent}};
      if (::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, socket.get(), &listening) != 0) {
        pauseAccepting();
      }
    }
    std::vector<std::shared_ptr<ServerConnection>>& connections = scratch;
    {
      std::lock_guard lock(listener.mutex_);
      for (const auto& [id, connection] : live) connections.push_back(connection);
    }
    nextDeadline.reset();
    for (const auto& connection : connections) {
      if (auto why = connection->overdue(now)) {
        logger()->warn("closing a connection of {} (pid {}): {}", listener.serviceName_,
                       connection->peer().pid, *why);
        end(connection);
      } else if (const auto deadline = connection->nextDeadline()) {
        if (!nextDeadline || *deadline < *nextDeadline) nextDeadline = deadline;
      }
    }
    connections.clear();
  }

  void pauseAccepting() {
    // Out of descriptors or memory: back off instead of spinning on a ready socket.
    epoll_event none{.events = 0, .data = {.u64 = kListeningEvent}};
    ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, socket.get(), &none);
    acceptPausedUntil = Clock::now() + kAcceptBackoff;
  }

  void acceptSome() {
    for (int accepted = 0; accepted < 64; ++accepted) {
      UniqueFd client(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (error == EINTR || error == ECONNABORTED) continue;
        acceptFailures.note(describeSystemCall("accept4", listener.socketPath_.string(), error));
        pauseAccepting();
        return;
      }
      // Refused before anything is read of it or spent on its peer.
      if (connections.load() >= listener.options_.maxConnections) {
        overLimit.note(fmt::format("{} connections to {} are open",
                                   listener.options_.maxConnections, listener.serviceName_));
        continue;
      }
      try {
        auto connection = std::make_shared<ServerConnection>(
            std::move(client), nextId++, listener.options_, epoll.get(), wakeup.get());
        {
          std::lock_guard lock(listener.mutex_);
          if (listener.stopping_) return;
          listener.unchecked_.push_back(std::move(connection));
        }
        connections.fetch_add(1);
        listener.checkAvailable_.notify_one();
      } catch (const std::exception& error) {
        acceptFailures.note(error.what());  // the connection closes with its descriptor
      }
    }
  }

  // Reads and dispatches what the connection holds, writes what it has queued.
  void serve(const std::shared_ptr<ServerConnection>& connection, std::uint32_t events) {
    if ((events & EPOLLOUT) != 0) connection->flush();
    if (!connection->isOpen()) return end(connection);
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
    FrameReader& reader = connection->reader;
    try {
      for (std::size_t frames = 0; frames < kFramesPerTurn; ++frames) {
        if (!reader.inFrame() && !connection->mayStartFrame(reader.hasReadAhead())) {
          // Paused for room. A peer that is gone meanwhile cannot take any reply.
          if ((events & (EPOLLHUP | EPOLLERR)) != 0) return end(connection);
          if (reader.hasReadAhead()) listReadAhead(connection);
          return;
        }
        const auto progress = reader.readFrom(connection->fd(), kBytesPerTurn);
        if (reader.inFrame() && !connection->frameStarted_) {
          connection->frameStarted_ = Clock::now();
        }
        if (progress == FrameReader::Progress::needMore) return;
        if (progress == FrameReader::Progress::ended) return end(connection);
        connection->frameStarted_.reset();
        Frame frame = reader.take();
        listener.dispatch(connection, frame);
        // The socket held no more when it was read: its readiness says when there is more.
        if (!reader.hasReadAhead() && reader.lastReceiveWasShort()) return;
      }
      if (reader.hasReadAhead()) listReadAhead(connection);  // the next turn goes on with them
    } catch (const ProtocolViolation& violation) {
      logger()->warn("closing a connection of {} (pid {}): {}", listener.serviceName_,
                     connection->peer().pid, violation.what());
      end(connection);
    } catch (const SystemError& error) {
      if (error.errorNumber() != ECONNRESET) {
        logger()->warn("closing a connection of {}: {}", listener.serviceName_, error.what());
      }
      end(connection);
    }
  }

  // Forgets a connection that passed its check: it closes, and its memory goes back.
  void end(const std::shared_ptr<ServerConnection>& connection) {
    {
      std::lock_guard lock(listener.mutex_);
      if (live.erase(connection->id()) == 0) return;
    }
    connection->retire();
    connections.fetch_sub(1);
    if (connection->peakBytes() >= kTrimAboveBytes) ::malloc_trim(0);
  }
};

PeerPolicy sameUserPolicy() {
  return [](const PeerIdentity& peer) {
    if (peer.uid == ::geteuid()) return PeerVerdict(true);
    return PeerVerdict(false,
                       fmt::format("it runs as uid {}, not as uid {}", peer.uid, ::geteuid()));
  };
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
  logger()->warn("{} (call {}) ended without an answer", loggableText(state_->selector),
                 state_->callId);
  replyError(ipcError(IpcErrorCode::noReply,
                      fmt::format("The service did not answer {}.", state_->selector), std::nullopt,
                      "Retry the operation. If it continues, restart Tavrin."));
}

const std::string& IncomingCall::selector() const { return state_->selector; }
const std::vector<std::uint8_t>& IncomingCall::body() const { return state_->body; }
std::vector<UniqueFd>& IncomingCall::descriptors() { return state_->descriptors; }
const PeerIdentity& IncomingCall::peer() const { return state_->connection->peer(); }
bool IncomingCall::answered() const { return state_->answered; }
bool IncomingCall::answeringAtOnce() const { return state_->atOnce; }

bool IncomingCall::claimAnswer() {
  assert(state_ && "answer on a moved-from call");
  if (state_->answered) {
    assert(false && "a call is answered once");
    logger()->error("dropped a second answer to {} (call {})", loggableText(state_->selector),
                    state_->callId);
    return false;
  }
  state_->answered = true;
  return true;
}

void IncomingCall::reply(std::span<const std::uint8_t> data) {
  if (!claimAnswer()) return;
  state_->connection->send(FrameType::replyData, state_->callId, data);
  state_->connection->callAnswered(state_->heldBytes);
}

void IncomingCall::replyError(const DomainError& error) {
  if (!claimAnswer()) return;
  state_->connection->send(FrameType::replyError, state_->callId, encodeErrorBody(error));
  state_->connection->callAnswered(state_->heldBytes);
}

// Listener

Listener::Listener(const AgentServiceInterface& service, PeerPolicy policy, ListenerOptions options)
    : serviceName_(service.serviceName),
      operations_(service.operations),
      policy_(std::move(policy)),
      options_(options) {
  assert(policy_ && options_.maxWorkers > 0 && options_.peerCheckThreads > 0 &&
         options_.maxConnections > 0 && options_.maxCallsInFlight > 0);
}

Listener::~Listener() { stop(); }

void Listener::handle(std::string_view selector, Handler handler, AnswersAtOnce answersAtOnce) {
  assert(!started_ && "handlers are fixed once the listener runs");
  const AgentOperation* operation = findOperation(operations_, selector);
  assert(operation != nullptr && "not an operation of this service");
  handlers_.insert_or_assign(std::string(selector),
                             Registered{operation, std::move(handler), std::move(answersAtOnce)});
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

  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) throw SystemError::fromErrno("socket", socketPath_.string());
  const auto address = socketAddress(socketPath_);
  const auto* bound = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(listening.get(), bound, sizeof address) != 0) {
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
    if (::bind(listening.get(), bound, sizeof address) != 0) {
      throw SystemError::fromErrno("bind", socketPath_.string());
    }
  }
  // The file this listener made: only it is ever removed by this listener.
  struct stat made {};
  if (::lstat(socketPath_.c_str(), &made) != 0) {
    throw SystemError::fromErrno("lstat", socketPath_.string());
  }
  socketDevice_ = made.st_dev;
  socketInode_ = made.st_ino;
  if (::listen(listening.get(), SOMAXCONN) != 0) {
    auto failure = SystemError::fromErrno("listen", socketPath_.string());
    unlinkOwnSocket();
    throw failure;
  }

  loop_ = std::make_unique<Loop>(*this);
  try {
    loop_->start(std::move(listening));
  } catch (...) {
    unlinkOwnSocket();
    loop_.reset();
    throw;
  }
  // From here stop() undoes whatever was started, the threads that could be made included.
  started_ = true;
  try {
    for (std::size_t index = 0; index < options_.peerCheckThreads; ++index) {
      checkers_.emplace_back([this] { checkPeers(); });
    }
    {
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this] { workerLoop(); });  // always one; more on demand
    }
    loopThread_ = std::thread([this] { loop_->run(); });
  } catch (...) {
    stop();
    throw;
  }
  logger()->info("serving {} at {}", serviceName_, socketPath_.string());
}

void Listener::unlinkOwnSocket() {
  struct stat status {};
  if (::lstat(socketPath_.c_str(), &status) != 0) return;
  if (status.st_dev != socketDevice_ || status.st_ino != socketInode_) {
    logger()->warn("left {} in place: it is another listener's socket now", socketPath_.string());
    return;
  }
  ::unlink(socketPath_.c_str());
}

void Listener::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;

  loop_->requestStop();
  if (loopThread_.joinable()) loopThread_.join();
  unlinkOwnSocket();  // before the lock goes, so that a successor never sees a stale socket
  loop_->socket.reset();
  lock_.reset();

  std::vector<std::shared_ptr<ServerConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, connection] : loop_->live) connections.push_back(std::move(connection));
    loop_->live.clear();
    for (auto& connection : unchecked_) connections.push_back(std::move(connection));
    unchecked_.clear();
  }
  checkAvailable_.notify_all();
  workAvailable_.notify_all();
  for (auto& connection : connections) connection->retire();
  connections.clear();
  for (auto& checker : checkers_) checker.join();
  checkers_.clear();

  std::unordered_map<std::uint64_t, std::deque<Job>> dropped;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
    turns_.clear();
    waitingCalls_ = 0;
    workers.swap(workers_);
  }
  dropped.clear();  // their connections are closed: the noReply answers go nowhere
  for (auto& worker : workers) worker.join();
  loop_.reset();
  logger()->info("stopped serving {}", serviceName_);
}

void Listener::checkPeers() {
  for (;;) {
    std::shared_ptr<ServerConnection> connection;
    {
      std::unique_lock lock(mutex_);
      checkAvailable_.wait(lock, [this] { return stopping_ || !unchecked_.empty(); });
      if (stopping_) return;
      connection = std::move(unchecked_.front());
      unchecked_.pop_front();
    }
    checkPeer(connection);
  }
}

void Listener::checkPeer(const std::shared_ptr<ServerConnection>& connection) {
  PeerIdentity peer;
  const auto refuse = [&](std::string_view why) {
    logger()->warn("refused peer pid {} uid {} ({}) on {}: {}", peer.pid, peer.uid,
                   loggableText(peer.executable.native()), serviceName_, loggableText(why));
    connection->close();
    loop_->connections.fetch_sub(1);
  };
  // Every failure refuses this connection only.
  try {
    const PeerProcess process = PeerProcess::ofSocket(connection->fd());
    peer = process.identity();
    PeerVerdict verdict(false);
    try {
      verdict = policy_(peer);
    } catch (const std::exception& error) {
      verdict = PeerVerdict(false, std::string("the peer policy failed: ") + error.what());
    }
    if (!verdict.allowed) {
      return refuse(verdict.refusal.empty() ? "the peer policy refused it" : verdict.refusal);
    }
    // The process that was checked must be the one that holds the connection, and the only one.
    if (auto why = process.soleHolderRefusal(connection->fd()); !why.empty()) return refuse(why);
    connection->setPeer(peer);
    if (!connection->send(FrameType::hello, 0, {})) {
      return refuse("the connection ended before the hello");
    }
    // Whatever it did while it was checked, it must still be that process running that file.
    if (!process.unchanged()) return refuse("it exited or executed other code while checked");
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return refuse("the listener is stopping");
      loop_->live.emplace(connection->id(), connection);
    }
    connection->admit();
  } catch (const std::exception& error) {
    refuse(std::string("the check failed: ") + error.what());
  }
}

void Listener::dispatch(const std::shared_ptr<ServerConnection>& connection, Frame& frame) {
  if (frame.header.type != FrameType::call) {
    throw ProtocolViolation("a service received a frame that is not a call");
  }
  const auto callId = frame.header.callId;
  const auto refuse = [&](IpcErrorCode code, std::string message) {
    logger()->warn("refused call {}: {}", callId, loggableText(message));
    connection->send(FrameType::replyError, callId,
                     encodeErrorBody(ipcError(code, std::move(message), std::nullopt,
                                              "Update Tavrin so that both sides match.")));
  };
  const auto handler = handlers_.find(frame.selector);
  const AgentOperation* operation = handler != handlers_.end()
                                        ? handler->second.operation
                                        : findOperation(operations_, frame.selector);
  if (operation == nullptr) {
    return refuse(IpcErrorCode::unknownSelector,
                  fmt::format("The service {} does not offer {}.", serviceName_, frame.selector));
  }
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
  state->heldBytes = frame.selector.size() + frame.body.size();
  state->selector = std::move(frame.selector);
  state->body = std::move(frame.body);
  state->descriptors = std::move(frame.descriptors);
  connection->callStarted(state->heldBytes);
  const bool small = state->body.size() <= kAtOnceBodyBytes;
  Job job{.handler = &handler->second.handler, .call = IncomingCall(std::move(state))};
  if (small && answersAtOnce(handler->second)) {
    // No hand-off: the answer is queued on the connection like any other.
    job.call.state_->atOnce = true;
    run(job);
    if (job.call.state_) job.call.state_->atOnce = false;  // kept by the handler for later
    return;
  }
  post(std::move(job));
}

bool Listener::answersAtOnce(const Registered& registered) {
  if (!registered.answersAtOnce) return false;
  try {
    return registered.answersAtOnce();
  } catch (const std::exception& error) {
    logger()->error("a check for answering at once failed: {}", error.what());
    return false;
  }
}

void Listener::post(Job job) {
  std::optional<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      dropped.emplace(std::move(job));
    } else {
      const std::uint64_t connection = job.call.state_->connection->id();
      std::deque<Job>& calls = waiting_[connection];
      if (calls.empty()) turns_.push_back(connection);
      calls.push_back(std::move(job));
      ++waitingCalls_;
      if (waitingCalls_ > idleWorkers_ && workers_.size() < options_.maxWorkers) {
        try {
          workers_.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error& error) {
          // The call waits for a worker that exists; there is always one.
          logger()->error("could not start a worker for {}: {}", serviceName_, error.what());
        }
      }
    }
  }
  workAvailable_.notify_one();
}

Listener::Job Listener::takeWaitingLocked() {
  const std::uint64_t connection = turns_.front();
  turns_.pop_front();
  const auto calls = waiting_.find(connection);
  Job job = std::move(calls->second.front());
  calls->second.pop_front();
  if (calls->second.empty()) {
    waiting_.erase(calls);
  } else {
    turns_.push_back(connection);  // its next call waits for the others' turns
  }
  --waitingCalls_;
  return job;
}

void Listener::workerLoop() {
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(mutex_);
      ++idleWorkers_;
      workAvailable_.wait(lock, [this] { return stopping_ || waitingCalls_ > 0; });
      --idleWorkers_;
      if (stopping_) return;
      job.emplace(takeWaitingLocked());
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
