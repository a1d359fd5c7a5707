// Small coroutine tools for the gateway's one event-loop thread: a wake-up event, a bounded
// queue with waiting senders and receivers, a cancellation hook and a deadline watchdog. None of
// them locks: every user runs on the same io_context thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "gateway/asio_support.h"

namespace corvellink {

/// Wakes every coroutine waiting on it; a fresh wait waits for the next notify.
class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}
  void notifyAll() { timer_.cancel(); }
  awaitable<void> wait() {
    ErrorCode ignored;
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ignored));
  }

 private:
  asio::steady_timer timer_;
};

/// A cancellation that the owner fires and the running operation hooks into: the hook closes
/// whatever the operation waits on, so the wait ends with operation_aborted.
class CancelSignal {
 public:
  bool fired() const { return fired_; }
  void fire() {
    if (fired_) return;
    fired_ = true;
    if (hook_) hook_();
  }
  /// Replaces the hook; runs it at once when already fired.
  void setHook(std::function<void()> hook) {
    hook_ = std::move(hook);
    if (fired_ && hook_) hook_();
  }
  void clearHook() { hook_ = nullptr; }

 private:
  bool fired_ = false;
  std::function<void()> hook_;
};

/// Bounded FIFO. `push` waits for room, `tryPush` never waits, `pop` waits for an item or the
/// close; a closed queue refuses pushes and drains what it holds.
template <class T>
class AsyncQueue {
 public:
  AsyncQueue(asio::any_io_executor executor, std::size_t capacity)
      : capacity_(capacity), changed_(executor) {}

  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }

  bool tryPush(T item) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    changed_.notifyAll();
    return true;
  }
  /// False when the queue is (or becomes) closed.
  awaitable<bool> push(T item) {
    while (!closed_ && items_.size() >= capacity_) co_await changed_.wait();
    if (closed_) co_return false;
    items_.push_back(std::move(item));
    changed_.notifyAll();
    co_return true;
  }
  /// Waits for room, or until `cancel` fires (false then, the item not queued).
  awaitable<bool> push(T item, CancelSignal& cancel) {
    while (!closed_ && !cancel.fired() && items_.size() >= capacity_) co_await changed_.wait();
    if (closed_ || cancel.fired()) co_return false;
    items_.push_back(std::move(item));
    changed_.notifyAll();
    co_return true;
  }
  std::optional<T> tryPop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notifyAll();
    return item;
  }
  /// Wakes every waiter so that it looks at its conditions again.
  void poke() { changed_.notifyAll(); }
  awaitable<void> waitChanged() { co_await changed_.wait(); }
  /// Nothing once closed and empty.
  awaitable<std::optional<T>> pop() {
    while (items_.empty() && !closed_) co_await changed_.wait();
    if (items_.empty()) co_return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notifyAll();
    co_return item;
  }
  void close() {
    closed_ = true;
    changed_.notifyAll();
  }

 private:
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  AsyncEvent changed_;
};

/// Fires `signal` when `timeout` passes, unless destroyed first.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor executor, std::chrono::steady_clock::duration timeout,
           std::shared_ptr<CancelSignal> signal)
      : state_(std::make_shared<State>(executor)) {
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([state = state_, signal = std::move(signal)](const ErrorCode& error) {
      if (error || state->disarmed) return;
      state->expired = true;
      signal->fire();
    });
  }
  ~Watchdog() {
    state_->disarmed = true;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : timer(executor) {}
    asio::steady_timer timer;
    bool expired = false;
    bool disarmed = false;
  };
  std::shared_ptr<State> state_;
};

inline awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  ErrorCode ignored;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
}

}  // namespace corvellink
