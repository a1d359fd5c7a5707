// A TCP stream whose reads can be held back: while paused, a read is not passed on until
// resume(). Under a WebSocket it stops the peer's pings from being read, and so from being
// answered (the WebSocket layer answers them itself, inside its reads); the test hook that
// makes the edge "drop pongs" rests on it.
#pragma once

#include "devcloud/asio_support.h"

namespace corvel::devcloud {

class PausableStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using lowest_layer_type = tcp::socket;
  using executor_type = beast::tcp_stream::executor_type;

  explicit PausableStream(beast::tcp_stream next)
      : next_(std::move(next)), gate_(next_.get_executor()) {
    gate_.expires_at(asio::steady_timer::time_point::max());
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  void pause() { paused_ = true; }
  /// Lets held reads through (also to fail at once after the socket was closed).
  void resume() {
    paused_ = false;
    gate_.cancel();
  }
  bool paused() const { return paused_; }

  /// A read asked for while paused waits for resume(); one that completes while paused keeps
  /// its bytes in the caller's buffers and completes at resume().
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& target) { start(target, std::move(handler)); },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers, class Handler>
  void start(const MutableBuffers& target, Handler handler) {
    if (paused_) {
      gate_.async_wait([this, target, handler = std::move(handler)](
                           boost::system::error_code) mutable { start(target, std::move(handler)); });
      return;
    }
    next_.async_read_some(target, [this, handler = std::move(handler)](
                                      boost::system::error_code ec, std::size_t read) mutable {
      if (!paused_ || ec) {
        handler(ec, read);
        return;
      }
      gate_.async_wait([this, handler = std::move(handler), ec, read](
                           boost::system::error_code) mutable { release(std::move(handler), ec, read); });
    });
  }

  template <class Handler>
  void release(Handler handler, boost::system::error_code ec, std::size_t read) {
    if (paused_) {
      gate_.async_wait([this, handler = std::move(handler), ec, read](
                           boost::system::error_code) mutable { release(std::move(handler), ec, read); });
      return;
    }
    handler(ec, read);
  }

  beast::tcp_stream next_;
  asio::steady_timer gate_;
  bool paused_ = false;
};

}  // namespace corvel::devcloud
