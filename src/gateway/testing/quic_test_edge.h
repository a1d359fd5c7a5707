// Test fixture: a small QUIC edge. It accepts one gateway at a time on 127.0.0.1 with a
// self-signed certificate for "localhost" (written to a PEM file the gateway is told to trust),
// reads the gateway's hello from the stream it opens, and opens one stream per test request.
// Runs on a thread of its own; calls block with deadlines. Never part of the gateway program.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/protocol/messages.h"
#include "gateway/testing/test_edge.h"

namespace corvellink::testing {

class QuicTestEdge {
 public:
  QuicTestEdge();
  ~QuicTestEdge();

  std::string address() const;    // "127.0.0.1:PORT"
  std::string caPemPath() const;  // the certificate the gateway must trust

  std::optional<CorvelLinkProtocolHello> waitForHello(Deadline deadline);

  /// Opens a stream and writes these messages (or raw frame bodies) on it.
  int openStream(const std::vector<CorvelLinkEdgeMessage>& messages);
  void send(int stream, const CorvelLinkEdgeMessage& message);
  void finish(int stream);
  /// The next message the gateway wrote on the stream; nothing when it finished or reset it.
  std::optional<CorvelLinkClientMessage> next(int stream, Deadline deadline);
  /// Every message until the gateway ends the stream.
  std::vector<CorvelLinkClientMessage> all(int stream, Deadline deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvellink::testing
