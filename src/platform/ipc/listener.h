// The service side of a connection: a Listener accepts peers on one service name, checks each
// peer before reading anything from it, and hands every call to a handler registered for its
// selector, on a worker thread (or on the loop thread, for a call its handler answers at once),
// with a call object that answers exactly once. Its threads are fixed in number whatever peers
// do: one that accepts, reads and writes every connection, a few that check peers, and the
// workers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ipc/peer_identity.h"
#include "platform/ipc/unique_fd.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/error.h"

namespace corvel::ipc {

/// A policy's answer: whether the peer is served and, when it is not, which check refused it (for
/// the log line; never a secret).
struct PeerVerdict {
  // Implicit, so that a policy may answer a plain bool.
  PeerVerdict(bool allowed) : allowed(allowed) {}  // NOLINT(google-explicit-constructor)
  PeerVerdict(bool allowed, std::string refusal) : allowed(allowed), refusal(std::move(refusal)) {}

  bool allowed = false;
  std::string refusal;
};

/// Decides from the peer whether a connection is served; runs on one of the listener's peer-check
/// threads before any frame is read. This is where a code-signature check plugs in. Throwing
/// refuses.
using PeerPolicy = std::function<PeerVerdict(const PeerIdentity& peer)>;

/// Accepts peers that run as this process's effective user.
PeerPolicy sameUserPolicy();

class ServerConnection;
struct Frame;

/// One call as its handler sees it. Move-only, used by one thread at a time. The descriptors
/// belong to the call and close when the last owner of it dies. Answer with reply() or
/// replyError() exactly once; a call dropped unanswered answers the noReply error itself.
class IncomingCall {
 public:
  IncomingCall(IncomingCall&&) noexcept;
  IncomingCall& operator=(IncomingCall&&) noexcept;
  ~IncomingCall();

  const std::string& selector() const;
  const std::vector<std::uint8_t>& body() const;
  /// In the order of the selector's labels.
  std::vector<UniqueFd>& descriptors();
  const PeerIdentity& peer() const;

  /// Sends the reply. When the connection has closed, the reply is dropped. A second answer is a
  /// programming error: it asserts, and without assertions it is logged and dropped.
  void reply(std::span<const std::uint8_t> data);
  void replyError(const DomainError& error);
  bool answered() const;
  /// True while its handler runs on the listener's loop thread because its AnswersAtOnce said
  /// so just before: the handler must answer with what it has at hand, waiting for nothing.
  bool answeringAtOnce() const;

 private:
  friend class Listener;
  struct State;
  explicit IncomingCall(std::unique_ptr<State> state);
  bool claimAnswer();

  std::unique_ptr<State> state_;
};

/// A handler may keep the call (move it out) and answer later from any thread. An exception
/// that escapes it answers the call: a DomainError as itself, anything else as handlerFailed.
using Handler = std::function<void(IncomingCall& call)>;

/// Asked on the loop thread as a call arrives: true when its handler, run now, answers at once,
/// waiting on nothing (no barrier that may still be closed, no lock held across slow work, no
/// file, process or network), so that it runs on the loop thread without a hand-off to a worker.
/// It must itself be quick and must not block; a throw counts as false.
using AnswersAtOnce = std::function<bool()>;

struct ListenerOptions {
  /// Worker threads are made on demand up to this many; further calls wait in a queue.
  std::size_t maxWorkers = 16;
  /// Reply bytes that make no progress for this long close the connection (a peer that stopped
  /// reading). Replies are queued, never written by a worker that waits for the peer.
  std::chrono::milliseconds sendTimeout{30'000};
  /// Connections at once, those being checked included; one more is closed as it is accepted,
  /// before anything is read of it or about its peer.
  std::size_t maxConnections = 64;
  /// The fixed threads that run the peer checks, one connection at a time each.
  std::size_t peerCheckThreads = 2;
  /// Calls of one connection that are running or waiting for a worker; at the limit the
  /// listener stops reading from that connection until one is answered.
  std::size_t maxCallsInFlight = 64;
  /// Bytes one connection holds in unanswered calls and unsent replies; at the limit the
  /// listener stops reading from it, as for calls.
  std::size_t maxQueuedBytes = 8 * 1024 * 1024;
  /// Once the first byte of a frame has arrived, the whole frame must arrive within this.
  std::chrono::milliseconds frameTimeout{10'000};
};

/// Serves one service name. The owner registers handlers, starts it, and stops it; stop() (or
/// the destructor) joins every thread the listener started and waits for running handlers.
class Listener {
 public:
  Listener(const AgentServiceInterface& service, PeerPolicy policy, ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Registers the handler of an operation of this service; before start() only. When
  /// `answersAtOnce` says so for a call with a body of at most 4 KiB, the handler runs on the
  /// loop thread; otherwise, and without it, on a worker.
  void handle(std::string_view selector, Handler handler, AnswersAtOnce answersAtOnce = {});

  /// Makes the socket directory if needed, checks it, binds <service name>.sock and starts
  /// accepting. Fails (CorvelError, SystemError) when the directory is not private or another
  /// listener serves the name; a socket file that no one answers on is replaced.
  void start();

  /// Stops accepting, removes the socket file if it is still the one this listener made (device
  /// and inode), closes every connection (their peers see the connection interrupted), drops
  /// calls not yet started and waits for running handlers; their late replies are dropped.
  /// Idempotent. Never from a handler: it waits for handlers.
  void stop();

  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  struct Registered {
    const AgentOperation* operation;
    Handler handler;
    AnswersAtOnce answersAtOnce;
  };
  struct Job {
    const Handler* handler;
    IncomingCall call;
  };
  struct Loop;

  void checkPeers();
  void checkPeer(const std::shared_ptr<ServerConnection>& connection);
  void dispatch(const std::shared_ptr<ServerConnection>& connection, Frame& frame);
  static bool answersAtOnce(const Registered& registered);
  void post(Job job);
  Job takeWaitingLocked();
  void workerLoop();
  static void run(Job& job);
  void unlinkOwnSocket();

  std::string serviceName_;
  std::span<const AgentOperation> operations_;
  PeerPolicy policy_;
  ListenerOptions options_;
  std::map<std::string, Registered, std::less<>> handlers_;  // fixed once started
  std::filesystem::path socketPath_;
  dev_t socketDevice_ = 0;  // of the socket file this listener bound
  ino_t socketInode_ = 0;
  UniqueFd lock_;
  std::unique_ptr<Loop> loop_;
  std::thread loopThread_;
  std::vector<std::thread> checkers_;
  bool started_ = false;  // touched by the owner's thread only
  bool stopped_ = false;  // touched by the owner's thread only

  std::mutex mutex_;
  std::condition_variable checkAvailable_;
  std::condition_variable workAvailable_;
  std::deque<std::shared_ptr<ServerConnection>> unchecked_;  // Guarded by mutex_.
  // Calls waiting for a worker, by connection, taken one connection at a time in turn: a peer
  // with many queued calls delays another peer's call by one call, not by all of its own.
  std::unordered_map<std::uint64_t, std::deque<Job>> waiting_;  // Guarded by mutex_.
  std::deque<std::uint64_t> turns_;                             // Guarded by mutex_.
  std::size_t waitingCalls_ = 0;                                // Guarded by mutex_.
  std::vector<std::thread> workers_;                            // Guarded by mutex_.
  std::size_t idleWorkers_ = 0;                                 // Guarded by mutex_.
  bool stopping_ = false;                                       // Guarded by mutex_.
};

}  // namespace corvel::ipc
