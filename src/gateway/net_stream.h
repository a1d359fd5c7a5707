// One stream type for plain TCP and TLS over TCP, so that HTTP and WebSocket code is written
// once for "http"/"ws" and "https"/"wss" targets alike. Both alternatives complete their
// reads and writes with (error_code, size_t), which lets a visit forward them.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "gateway/asio_support.h"

namespace corvellink {

class NetStream {
 public:
  using executor_type = asio::any_io_executor;
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;

  explicit NetStream(beast::tcp_stream plain) : stream_(std::move(plain)) {}
  explicit NetStream(TlsStream tls) : stream_(std::move(tls)) {}

  executor_type get_executor() { return lowest().get_executor(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return std::visit(
        [&](auto& s) { return s.async_read_some(buffers, std::forward<Handler>(handler)); },
        stream_);
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return std::visit(
        [&](auto& s) { return s.async_write_some(buffers, std::forward<Handler>(handler)); },
        stream_);
  }

  beast::tcp_stream& lowest() {
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream_)) return *plain;
    return std::get<TlsStream>(stream_).next_layer();
  }
  bool isTls() const { return std::holds_alternative<TlsStream>(stream_); }
  TlsStream* tls() { return std::get_if<TlsStream>(&stream_); }
  /// Ends every pending operation with operation_aborted.
  void close() {
    ErrorCode ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

 private:
  std::variant<beast::tcp_stream, TlsStream> stream_;
};

// What Beast calls to end a stream on a time-out or failure.
inline void beast_close_socket(NetStream& stream) { stream.close(); }

// WebSocket teardown for NetStream: TLS streams say goodbye before the socket closes.
void teardown(beast::role_type role, NetStream& stream, ErrorCode& error);
template <class Handler>
void async_teardown(beast::role_type role, NetStream& stream, Handler&& handler) {
  if (auto* tls = stream.tls()) {
    beast::async_teardown(role, *tls, std::forward<Handler>(handler));
  } else {
    beast::async_teardown(role, stream.lowest(), std::forward<Handler>(handler));
  }
}

/// Client TLS settings: the system's roots, plus extra PEM authorities when given.
std::shared_ptr<ssl::context> makeClientTlsContext(const std::string& extraAuthoritiesPem);

/// Resolves and connects within `timeout` (the stream's own expiry), then for TLS verifies the
/// peer as `serverName` and completes the handshake within the same time. Throws
/// boost::system::system_error; a time-out reports beast::error::timeout.
awaitable<NetStream> connectNetStream(std::string host, std::string port, bool useTls,
                                      std::string serverName, std::shared_ptr<ssl::context> tls,
                                      std::chrono::steady_clock::duration timeout);

}  // namespace corvellink
