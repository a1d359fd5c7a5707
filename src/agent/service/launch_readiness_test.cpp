/*
 * Exercises the recovery barrier on its own, then the readiness object that keeps separate
 * barriers for the profile and the runtime. Blocking calls run on their own threads, and a test
 * polls waiterCount() until they are counted before it finishes a barrier or requests a stop, so
 * thread start-up time can't change the outcome. Results come back through atomics, read after the
 * thread is joined.
 */
#include "agent/service/launch_readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Requirement = RuntimeAgentLaunchReadinessRequirement;

// Waits for another thread to reach a state; only a hang reaches the deadline.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RuntimeAgentLaunchRecoveryBarrier, ReleasesEveryWaiterWhenItOpens) {
  RuntimeAgentLaunchRecoveryBarrier barrier;
  std::atomic<int> released = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (barrier.wait({})) ++released;
    });
  }
  // All three must be blocked before finish(), or a late thread would pass an already open barrier
  // and prove nothing about waking waiters.
  ASSERT_TRUE(eventually([&] { return barrier.waiterCount() == 3; }));
  EXPECT_EQ(released.load(), 0);

  barrier.finish();
  waiters.clear();  // joins
  EXPECT_EQ(released.load(), 3);
  EXPECT_EQ(barrier.waiterCount(), 0u);
}

TEST(RuntimeAgentLaunchRecoveryBarrier, StaysOpenOnceFinished) {
  RuntimeAgentLaunchRecoveryBarrier barrier;
  EXPECT_FALSE(barrier.isFinished());
  barrier.finish();
  barrier.finish();  // a second finish changes nothing
  EXPECT_TRUE(barrier.isFinished());
  std::stop_source stopped;
  stopped.request_stop();
  // An open barrier answers at once, even to a caller that is already stopped or late.
  EXPECT_TRUE(barrier.wait({}));
  EXPECT_TRUE(barrier.wait(stopped.get_token()));
  EXPECT_TRUE(barrier.wait({}, std::chrono::steady_clock::now() - 1s));
}

TEST(RuntimeAgentLaunchRecoveryBarrier, AStopOrADeadlineEndsTheWaitOfAClosedBarrier) {
  RuntimeAgentLaunchRecoveryBarrier barrier;
  {
    std::stop_source stop;
    // Starts as true, so the false expected below can only come from wait() itself.
    std::atomic<bool> opened = true;
    std::jthread waiter([&] { opened = barrier.wait(stop.get_token()); });
    ASSERT_TRUE(eventually([&] { return barrier.waiterCount() == 1; }));
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(opened.load());
  }
  // No stop can arrive through an empty token, so only the deadline ends this wait.
  EXPECT_FALSE(barrier.wait({}, std::chrono::steady_clock::now() + 20ms));
  EXPECT_FALSE(barrier.isFinished());
  // Both abandoned waits have taken themselves off the count.
  EXPECT_EQ(barrier.waiterCount(), 0u);
}

TEST(RuntimeAgentLaunchReadiness, EachRequirementWaitsOnItsOwnBarrier) {
  RuntimeAgentLaunchReadiness readiness;
  std::atomic<bool> profileAdmitted = false;
  std::atomic<bool> runtimeAdmitted = false;
  std::jthread profileWaiter([&] { profileAdmitted = readiness.wait(Requirement::profile, {}); });
  std::jthread runtimeWaiter([&] { runtimeAdmitted = readiness.wait(Requirement::runtime, {}); });
  ASSERT_TRUE(eventually([&] {
    return readiness.profileBarrier().waiterCount() == 1 &&
           readiness.runtimeBarrier().waiterCount() == 1;
  }));

  readiness.markProfileReady();
  profileWaiter.join();
  EXPECT_TRUE(profileAdmitted.load());
  // Opening the profile barrier must leave the runtime waiter where it was: still counted, its
  // barrier still closed.
  EXPECT_FALSE(readiness.runtimeBarrier().isFinished());
  EXPECT_EQ(readiness.runtimeBarrier().waiterCount(), 1u);

  readiness.runtimeBarrier().finish();
  runtimeWaiter.join();
  EXPECT_TRUE(runtimeAdmitted.load());
}

}  // namespace
}  // namespace tavrin
