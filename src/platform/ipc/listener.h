// The service side of a connection: a Listener accepts peers on one service name, checks each
// peer before reading anything from it, and hands every call to a handler registered for its
// selector, on a worker thread, with a call object that answers exactly once.
#pragma once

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
#include <vector>

#include "platform/ipc/peer_identity.h"
#include "platform/ipc/unique_fd.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/error.h"

namespace corvel::ipc {

/// Decides from the peer whether a connection is served; runs on the connection's own thread
/// before any frame is read. This is where a code-signature check plugs in. Throwing refuses.
using PeerPolicy = std::function<bool(const PeerIdentity& peer)>;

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

struct ListenerOptions {
  /// Worker threads are made on demand up to this many; further calls wait in a queue.
  std::size_t maxWorkers = 16;
  /// A reply that cannot be written for this long closes the connection (a peer that stopped
  /// reading must not hold a worker).
  std::chrono::milliseconds sendTimeout{30'000};
};

/// Serves one service name. The owner registers handlers, starts it, and stops it; stop() (or
/// the destructor) joins every thread the listener started and waits for running handlers.
class Listener {
 public:
  Listener(const AgentServiceInterface& service, PeerPolicy policy, ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Registers the handler of an operation of this service; before start() only.
  void handle(std::string_view selector, Handler handler);

  /// Makes the socket directory if needed, checks it, binds <service name>.sock and starts
  /// accepting. Fails (CorvelError, SystemError) when the directory is not private or another
  /// listener serves the name; a socket file that no one answers on is replaced.
  void start();

  /// Stops accepting, removes the socket file, closes every connection (their peers see the
  /// connection interrupted), drops calls not yet started and waits for running handlers; their
  /// late replies are dropped. Idempotent. Never from a handler: it waits for handlers.
  void stop();

  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  struct Job {
    const Handler* handler;
    IncomingCall call;
  };
  struct ConnectionThread;

  void acceptLoop();
  void serve(const std::shared_ptr<ServerConnection>& connection);
  void dispatch(const std::shared_ptr<ServerConnection>& connection, Frame& frame);
  void post(Job job);
  void workerLoop();
  static void run(Job& job);
  void reapFinishedConnections();

  std::string serviceName_;
  std::span<const AgentOperation> operations_;
  PeerPolicy policy_;
  ListenerOptions options_;
  std::map<std::string, Handler, std::less<>> handlers_;  // fixed once started
  std::filesystem::path socketPath_;
  UniqueFd lock_;
  UniqueFd socket_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::thread acceptThread_;
  bool started_ = false;  // touched by the owner's thread only
  bool stopped_ = false;  // touched by the owner's thread only

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::vector<std::unique_ptr<ConnectionThread>> connections_;  // Guarded by mutex_.
  std::deque<Job> queue_;                                       // Guarded by mutex_.
  std::vector<std::thread> workers_;                            // Guarded by mutex_.
  std::size_t idleWorkers_ = 0;                                 // Guarded by mutex_.
  bool stopping_ = false;                                       // Guarded by mutex_.
};

}  // namespace corvel::ipc
