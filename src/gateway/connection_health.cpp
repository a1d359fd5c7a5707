/*
 * Judges whether a connection is alive by matching echoed payloads against recently sent pings.
 * begin opens a new epoch, ping records a payload with its send time, and pong or markAlive moves
 * the instant that connected and expired compare with the window. begin must run before the first
 * ping of a connection, or its payloads carry the previous epoch.
 */
#include "gateway/connection_health.h"

#include <algorithm>

namespace corvellink {
namespace {

using Clock = ConnectionHealth::Clock;

// An instant earlier than the start counts as zero elapsed time, never as a negative duration.
Clock::duration elapsed(Clock::time_point since, Clock::time_point now) {
  return now > since ? now - since : Clock::duration::zero();
}

void putBigEndian(std::uint8_t* out, std::uint64_t value) {
  for (int index = 7; index >= 0; --index) {
    out[index] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

}  // namespace

void ConnectionHealth::begin(Clock::time_point now) {
  ++epoch_;
  pingSequence_ = 0;
  startedAt_ = now;
  lastPongAt_.reset();
  pending_.clear();
}

void ConnectionHealth::disconnected() {
  startedAt_.reset();
  lastPongAt_.reset();
  pending_.clear();
}

ConnectionHealth::Payload ConnectionHealth::ping(Clock::time_point now) {
  ++pingSequence_;
  Payload payload{};
  putBigEndian(payload.data(), epoch_);
  putBigEndian(payload.data() + 8, pingSequence_);
  std::erase_if(pending_, [&](const auto& entry) { return elapsed(entry.second, now) >= window_; });
  // With four pings still pending the oldest is forgotten, so its late pong no longer matches.
  if (pending_.size() >= 4) pending_.pop_front();
  pending_.emplace_back(payload, now);
  return payload;
}

bool ConnectionHealth::pong(std::span<const std::uint8_t> payload, Clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (payload.size() == it->first.size() &&
        std::equal(payload.begin(), payload.end(), it->first.begin()) &&
        elapsed(it->second, now) < window_) {
      // Removing the entry makes a repeated echo fail.
      pending_.erase(it);
      lastPongAt_ = now;
      return true;
    }
  }
  return false;
}

void ConnectionHealth::markAlive(Clock::time_point now) {
  if (startedAt_) lastPongAt_ = now;
}

bool ConnectionHealth::connected(Clock::time_point now) const {
  return startedAt_ && lastPongAt_ && elapsed(*lastPongAt_, now) < window_;
}

// Before the first pong the window runs from begin; with no connection at all the answer is true.
bool ConnectionHealth::expired(Clock::time_point now) const {
  if (lastPongAt_) return elapsed(*lastPongAt_, now) >= window_;
  if (startedAt_) return elapsed(*startedAt_, now) >= window_;
  return true;
}

}  // namespace corvellink
