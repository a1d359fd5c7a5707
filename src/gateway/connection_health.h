// Whether the tunnel to the edge is alive, proven by an authenticated heartbeat: pings carry
// the connection's epoch and a sequence number, and only a pong echoing an outstanding one
// counts. The transports feed it; the control server reads it for connection_status.
//
// One per process, on the gateway's event-loop thread; instants come from the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace corvellink {

class ConnectionHealth {
 public:
  using Clock = std::chrono::steady_clock;
  using Payload = std::array<std::uint8_t, 16>;
  static constexpr auto kDefaultWindow = std::chrono::seconds(30);

  /// The heartbeat window; tests shorten it.
  void setWindow(Clock::duration window) { window_ = window; }

  void begin(Clock::time_point now);
  void disconnected();
  Payload ping(Clock::time_point now);
  bool pong(std::span<const std::uint8_t> payload, Clock::time_point now);
  /// A sign of life authenticated by the transport itself (a QUIC packet that decrypted),
  /// counted like a matching pong.
  void markAlive(Clock::time_point now);
  bool connected(Clock::time_point now) const;
  bool expired(Clock::time_point now) const;

 private:
  std::uint64_t epoch_ = 0;
  std::uint64_t pingSequence_ = 0;
  std::optional<Clock::time_point> startedAt_;
  std::optional<Clock::time_point> lastPongAt_;
  std::deque<std::pair<Payload, Clock::time_point>> pending_;
  Clock::duration window_ = kDefaultWindow;
};

}  // namespace corvellink
