// Waiting between coroutines of devcloud's one io_context: a bounded queue with one consumer
// that waits with a deadline. Boost 1.74 has no channels; a steady_timer that the producer
// cancels is the wake-up. Single-threaded by design: no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "devcloud/asio_support.h"

namespace corvel::devcloud {

using SteadyTime = std::chrono::steady_clock::time_point;

template <class T>
class AsyncQueue {
 public:
  AsyncQueue(asio::any_io_executor executor, std::size_t capacity)
      : timer_(executor), capacity_(capacity) {}

  /// False when the queue is full or closed: the item is not taken.
  [[nodiscard]] bool push(T item) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    timer_.cancel();
    return true;
  }

  /// Ends the queue: the consumer gets what is left, then an end.
  void close() {
    closed_ = true;
    timer_.cancel();
  }
  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }

  struct Popped {
    std::optional<T> item;  // absent: closed and drained, or the deadline passed
    bool timedOut = false;
  };

  /// The next item, waiting until `deadline`. One consumer at a time.
  asio::awaitable<Popped> pop(SteadyTime deadline = SteadyTime::max()) {
    for (;;) {
      if (!items_.empty()) {
        T item = std::move(items_.front());
        items_.pop_front();
        co_return Popped{std::move(item), false};
      }
      if (closed_) co_return Popped{};
      if (std::chrono::steady_clock::now() >= deadline) co_return Popped{std::nullopt, true};
      timer_.expires_at(deadline);
      boost::system::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  asio::steady_timer timer_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

/// A one-shot event with one waiter at a time.
class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor executor) : timer_(executor) {
    timer_.expires_at(SteadyTime::max());
  }
  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool isSet() const { return set_; }
  /// True when set, false when the deadline passed first.
  asio::awaitable<bool> wait(SteadyTime deadline = SteadyTime::max()) {
    while (!set_) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer_.expires_at(deadline);
      boost::system::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace corvel::devcloud
