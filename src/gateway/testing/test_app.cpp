/*
 * Serves HTTP/1.1 and WebSocket clients on a loopback port, with one coroutine per connection on a
 * single loop thread. A plain request is recorded, passed to the handler and answered either whole
 * or in chunks; an upgrade request is recorded apart and turns its connection into an echo. The
 * two record lists are shared with the test thread under a mutex. The handler runs on the loop
 * thread, so one that blocks holds up every connection.
 */
#include "gateway/testing/test_app.h"

#include <optional>

#include "gateway/asio_support.h"

namespace corvellink::testing {

// Compares names without regard to case and returns repeated headers as separate values in the
// order received; an absent name gives an empty list.
std::vector<std::string> AppRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (beast::iequals(toBeast(key), toBeast(name))) out.push_back(value);
  }
  return out;
}

struct TestApp::Impl {
  explicit Impl(TestApp& owner, Handler handler) : owner(owner), handler(std::move(handler)) {}
  // Gives each upgrade the current selectSubprotocol, so a test sets that before the client
  // connects.
  TestApp& owner;
  Handler handler;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::mutex mutex;
  std::vector<AppRequest> received;
  std::vector<AppRequest> upgrades;

  static AppRequest record(const http::request<http::string_body>& request) {
    AppRequest out;
    out.method = std::string(toStd(request.method_string()));
    out.target = std::string(toStd(request.target()));
    for (const auto& field : request) {
      out.headers.emplace_back(std::string(toStd(field.name_string())),
                               std::string(toStd(field.value())));
    }
    out.body = request.body();
    return out;
  }

  awaitable<void> echo(beast::tcp_stream stream, http::request<http::string_body> request) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // Copied out because the decorator runs later, during the accept; an absent header gives an
    // empty string.
    std::string offered(toStd(request[http::field::sec_websocket_protocol]));
    bool select = owner.selectSubprotocol;
    ws.set_option(
        websocket::stream_base::decorator([offered, select](websocket::response_type& res) {
          if (select && !offered.empty()) {
            // Takes the text up to the first comma: "chat, superchat" selects "chat". With no
            // comma, find returns npos and the whole string is used.
            res.set(http::field::sec_websocket_protocol, offered.substr(0, offered.find(',')));
          }
        }));
    ErrorCode error;
    // The upgrade request has already been read from the stream, so it is handed over instead of
    // being read again.
    co_await ws.async_accept(request, asio::redirect_error(use_awaitable, error));
    if (error) co_return;
    for (;;) {
      // A new buffer per message, since async_read appends to what a buffer already holds.
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, error));
      if (error) co_return;
      std::string text = beast::buffers_to_string(buffer.data());
      if (text == "stall") {
        // Holds the connection open without reading; returning at once would destroy the stream
        // and close it.
        asio::steady_timer forever(io, std::chrono::hours(1));
        co_await forever.async_wait(asio::redirect_error(use_awaitable, error));
        co_return;
      }
      if (text.starts_with("close:")) {
        websocket::close_reason reason("bye");
        // The code follows the six characters of "close:", so "close:1001" gives 1001.
        reason.code = static_cast<std::uint16_t>(std::stoi(text.substr(6)));
        co_await ws.async_close(reason, asio::redirect_error(use_awaitable, error));
        co_return;
      }
      // Replies in the type received, text or binary.
      ws.text(ws.got_text());
      co_await ws.async_write(buffer.data(), asio::redirect_error(use_awaitable, error));
      if (error) co_return;
    }
  }

  awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    beast::tcp_stream stream(std::move(socket));
    // Lives across requests because a read may already take in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      ErrorCode error;
      co_await http::async_read(stream, buffer, request,
                                asio::redirect_error(use_awaitable, error));
      if (error) co_return;
      if (websocket::is_upgrade(request)) {
        {
          std::lock_guard lock(mutex);
          upgrades.push_back(record(request));
        }
        // The stream moves into the echo, so this connection cannot return to HTTP.
        co_await echo(std::move(stream), std::move(request));
        co_return;
      }
      AppRequest recorded = record(request);
      {
        // Recorded before the handler and its delays, so a test can see the request while the
        // answer is pending. The lock is released first, which lets a handler call requests().
        std::lock_guard lock(mutex);
        received.push_back(recorded);
      }
      AppResponse answer = handler(recorded);
      if (answer.delayBeforeHead.count() > 0) {
        asio::steady_timer timer(io, answer.delayBeforeHead);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
      }
      if (answer.pieces.empty()) {
        http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
        for (const auto& [name, value] : answer.headers) response.insert(name, value);
        response.body() = answer.body;
        // Must follow the body, whose size it turns into Content-Length: "ok" gives 2.
        response.prepare_payload();
        response.keep_alive(request.keep_alive());
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, error));
        if (error || !request.keep_alive()) co_return;
        continue;
      }
      http::response<http::empty_body> head(static_cast<http::status>(answer.status), 11);
      for (const auto& [name, value] : answer.headers) head.insert(name, value);
      head.chunked(true);
      http::response_serializer<http::empty_body> serializer(head);
      // Sends the head by itself, so the client gets it before the first piece's delay starts.
      co_await http::async_write_header(stream, serializer,
                                        asio::redirect_error(use_awaitable, error));
      if (error) co_return;
      for (const auto& [delay, piece] : answer.pieces) {
        if (delay.count() > 0) {
          asio::steady_timer timer(io, delay);
          co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
        }
        // Adds the chunk framing: "hello" goes out as size 5, the text, and line ends.
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)),
                                   asio::redirect_error(use_awaitable, error));
        if (error) co_return;
      }
      // The zero-size chunk ends the body; without it the client would keep waiting for more.
      co_await asio::async_write(stream, http::make_chunk_last(),
                                 asio::redirect_error(use_awaitable, error));
      if (error) co_return;
    }
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      ErrorCode error;
      auto socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, error));
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

TestApp::TestApp(Handler handler) : impl_(std::make_unique<Impl>(*this, std::move(handler))) {
  // Port 0 lets the system choose a free port, which is then read back.
  impl_->acceptor.emplace(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = impl_->acceptor->local_endpoint().port();
  // The pending accept is queued before the thread starts and gives run() work to stay for.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestApp::~TestApp() {
  // Stops the loop without waiting for open connections or timers; the join must finish before
  // Impl is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::vector<AppRequest> TestApp::requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<AppRequest> TestApp::upgrades() {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}

}  // namespace corvellink::testing
