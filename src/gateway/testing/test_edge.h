// Test fixture: a small edge that gateways connect to over WebSocket. It records every message a
// gateway sends, sends what a test asks, answers pings while it reads, and can stop reading, drop
// a connection, or go away and come back on the same port. Runs on a thread of its own; every
// call is safe from the test's thread. Never part of the gateway program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/protocol/messages.h"

namespace corvellink::testing {

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline within(std::chrono::steady_clock::duration duration) {
  return std::chrono::steady_clock::now() + duration;
}

class TestEdge {
 public:
  /// Listens on 127.0.0.1 with a free port.
  TestEdge();
  ~TestEdge();

  int port() const { return port_; }
  std::string url() const;

  /// Connections accepted so far (a hello counts a connection as established).
  int helloCount();
  /// The hello of the newest connection, once it arrived.
  std::optional<CorvelLinkProtocolHello> waitForHello(int count, Deadline deadline);

  void send(const CorvelLinkEdgeMessage& message);
  void sendText(std::string text);

  /// The first message of the newest connection, not yet taken, that `match` accepts.
  std::optional<CorvelLinkClientMessage> take(
      const std::function<bool(const CorvelLinkClientMessage&)>& match, Deadline deadline);
  std::optional<CorvelLinkResponseEnvelope> takeResponse(const std::string& requestId,
                                                         Deadline deadline);
  /// Every message with this request or stream id, up to and including a final one.
  std::vector<CorvelLinkClientMessage> takeStream(const std::string& id, Deadline deadline);

  /// Stops reading the current connection (no more pongs, no more messages) or starts again;
  /// new connections are always read.
  void setReading(bool reading);
  /// Closes the current connection.
  void dropConnection();
  /// Closes the listener and every connection; `start` listens again on the same port.
  void stop();
  void start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace corvellink::testing

namespace corvellink::testing {

/// Test fixture: a TCP relay in front of a port. `blackhole` stops carrying bytes on the
/// connections open at that moment, as a lost network would; later connections are carried.
class TcpRelay {
 public:
  explicit TcpRelay(int targetPort);
  ~TcpRelay();
  int port() const { return port_; }
  void blackhole();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace corvellink::testing
