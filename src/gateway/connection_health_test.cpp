/*
 * Drives the heartbeat with made-up instants, so the 30-second window is tested at its edges
 * without waiting.
 */
#include "gateway/connection_health.h"

#include <gtest/gtest.h>

namespace corvellink {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionHealth::Clock;

TEST(ConnectionHealth, OnlyMatchingRecentPongsKeepItAlive) {
  ConnectionHealth health;
  Clock::time_point t0{};
  EXPECT_FALSE(health.connected(t0));
  EXPECT_TRUE(health.expired(t0));

  health.begin(t0);
  EXPECT_FALSE(health.expired(t0 + 29900ms));
  EXPECT_TRUE(health.expired(t0 + 30s));
  auto first = health.ping(t0);
  // Two big-endian 64-bit numbers: epoch 1, then sequence 1.
  EXPECT_EQ(first, (ConnectionHealth::Payload{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(health.pong(first, t0 + 1s));
  EXPECT_FALSE(health.pong(first, t0 + 2s));  // answered twice
  // The pong came at 1 s, so at 30 s its age is 29 s and still inside the window; at 31 s it is
  // exactly 30 s and outside.
  EXPECT_TRUE(health.connected(t0 + 30s));
  EXPECT_FALSE(health.connected(t0 + 31s));

  health.begin(t0 + 40s);
  EXPECT_FALSE(health.pong(first, t0 + 41s));  // an earlier connection's payload
  auto second = health.ping(t0 + 40s);
  // A new connection raises the epoch to 2 and restarts the sequence at 1.
  EXPECT_EQ(second[7], 2);
  EXPECT_EQ(second[15], 1);
  EXPECT_FALSE(health.pong(second, t0 + 70s));  // 30 s after its ping
  health.disconnected();
  EXPECT_FALSE(health.connected(t0 + 70s));
}

TEST(ConnectionHealth, KeepsOnlyFourOutstandingPings) {
  ConnectionHealth health;
  Clock::time_point t0{};
  health.begin(t0);
  std::vector<ConnectionHealth::Payload> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(health.ping(t0 + std::chrono::seconds(i)));
  // At 6 s the first ping is well within its window; it fails only because the fifth ping pushed
  // it out.
  EXPECT_FALSE(health.pong(sent[0], t0 + 6s));
  EXPECT_TRUE(health.pong(sent[1], t0 + 6s));
}

}  // namespace
}  // namespace corvellink
