/*
 * Serves the backend's API over HTTPS on loopback, with one coroutine accepting and one per
 * connection. A connection does its TLS handshake, then loops: wait for bytes, read a request, let
 * the backend plan it, sit out a fault's delay, produce the answer and write it. The coroutines
 * share a registry of open streams and running delay timers, through which stop() ends them. The
 * constructor already binds and listens, but nothing is accepted until start() is called and the
 * io_context runs.
 */
#include "devcloud/https_server.h"

#include <spdlog/spdlog.h>

#include <cctype>

namespace corvel::devcloud {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Completion handler of the spawned coroutines; the pointer is null when one ended normally.
void logEnd(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    spdlog::warn("connection ended: {}", error.what());
  }
}

// Splits the target at the first question mark: /a?b=1 gives path /a and query b=1. Nothing is
// percent-decoded here. Header names become lower case, while their order and duplicates stay.
ApiRequest toApiRequest(const http::request<http::string_body>& message, std::string peer) {
  ApiRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : message) {
    std::string name(field.name_string());
    // tolower() is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  request.body = message.body();
  request.peer = std::move(peer);
  return request;
}

http::response<http::string_body> toHttpResponse(const ApiResponse& response, unsigned version,
                                                 bool keepAlive) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(response.status));
  out.set(http::field::content_type, "application/json");
  out.set(http::field::cache_control, "no-store");
  out.set(http::field::server, "corvel-devcloud");
  if (response.location) out.set(http::field::location, *response.location);
  out.keep_alive(keepAlive);
  // rawBody wins whenever it is set, even if empty. The replace handler swaps invalid UTF-8 for
  // U+FFFD, where the default would throw and end the connection without an answer.
  out.body() = response.rawBody
                   ? *response.rawBody
                   : response.body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Sets Content-Length from the body, so it has to follow the body assignment.
  out.prepare_payload();
  return out;
}

ApiResponse errorAnswer(int status, std::string code, std::string message) {
  return ApiResponse{status, ApiError(status, std::move(code), std::move(message)).body(),
                     std::nullopt};
}

}  // namespace

// Gives the listeners' addresses as one line of JSON. An IPv6 host gets brackets, as in
// [::1]:8443, so its colons stay apart from the port's.
std::string readyLine(const tcp::endpoint& backend, const tcp::endpoint& tunnel,
                      const tcp::endpoint& visitor, const asio::ip::udp::endpoint& quic) {
  auto authority = [](const tcp::endpoint& endpoint, bool byName) {
    std::string host = endpoint.address().to_string();
    // The tunnel URL has the form of the agent's build constant: the certificate's name.
    if (byName && endpoint.address() == asio::ip::make_address("127.0.0.1")) host = "localhost";
    if (endpoint.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(endpoint.port());
  };
  return Json{{"backend", "https://" + authority(backend, false)},
              {"edge_tunnel", "wss://" + authority(tunnel, true) + "/internal/corvellink/tunnel"},
              {"edge_http", "http://" + authority(visitor, false) + "/"},
              {"edge_quic", authority(tcp::endpoint(quic.address(), quic.port()), false)}}
      .dump();
}

bool isLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.is_v6() && address.to_v6().is_loopback();
}

// Refuses other addresses before a socket is opened. Returns the bound endpoint, not the requested
// one, so port 0 comes back as the port the system picked.
tcp::endpoint listenOnLoopback(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  if (!isLoopback(endpoint.address())) {
    throw std::invalid_argument("devcloud listens on loopback addresses only");
  }
  acceptor.open(endpoint.protocol());
  // Takes effect only if set before bind().
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor.local_endpoint();
}

HttpsServer::HttpsServer(asio::io_context& io, asio::ssl::context& tls, Backend& backend,
                         const tcp::endpoint& endpoint, ListenerLimits limits)
    : io_(io), tls_(tls), backend_(backend), acceptor_(io), limits_(limits) {
  endpoint_ = listenOnLoopback(acceptor_, endpoint);
}

void HttpsServer::start() { asio::co_spawn(io_, acceptLoop(), logEnd); }

void HttpsServer::stop() {
  // Set first, so that a coroutine woken by the closes below sees it and leaves its loop.
  registry_->stopping = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& [id, stream] : registry_->connections) stream->socket().close(ignored);
  // A delayed answer waits on a timer, not on its socket, so closing the socket would not wake it.
  // Cancelled waits complete later through the io_context, so no entry is erased during these
  // loops.
  for (auto& [id, timer] : registry_->timers) timer->cancel();
}

asio::awaitable<void> HttpsServer::acceptLoop() {
  // The coroutine holds its own share of the registry, so the check after the await does not go
  // through the server object.
  auto registry = registry_;
  while (!registry->stopping) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || registry->stopping) co_return;
    // A single failed accept does not end the listener.
    if (ec) {
      spdlog::warn("accept: {}", ec.message());
      continue;
    }
    // Connections register before their handshake, so those still negotiating TLS count too.
    if (registry->connections.size() >= limits_.maxConnections) {
      spdlog::warn("refused a connection: {} are open", registry->connections.size());
      continue;  // the socket closes here
    }
    asio::co_spawn(io_, serveConnection(std::move(socket)), logEnd);
  }
}

asio::awaitable<void> HttpsServer::serveConnection(tcp::socket socket) {
  boost::system::error_code ec;
  std::string peer;
  if (auto remote = socket.remote_endpoint(ec); !ec) {
    peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls_);
  auto& lowest = beast::get_lowest_layer(stream);
  auto registry = registry_;
  const std::uint64_t id = registry->next++;
  registry->connections[id] = &lowest;
  // Removes the raw pointers on each way out, exceptions included. Declared after the stream, it
  // is destroyed first, so the registry does not keep a pointer to a dead stream.
  struct Unregister {
    std::shared_ptr<Registry> registry;
    std::uint64_t id;
    ~Unregister() {
      registry->connections.erase(id);
      registry->timers.erase(id);
    }
  } unregister{registry, id};

  lowest.expires_after(limits_.handshake);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // not TLS, a client that refused the certificate, or too slow

  beast::flat_buffer buffer;
  while (!registry->stopping) {
    // Waiting for a request gets the firstByte limit, and reading it gets a fresh one below. Bytes
    // of a next request that arrived with the previous one are already buffered, so the wait is
    // skipped.
    if (buffer.size() == 0) {
      lowest.expires_after(limits_.firstByte);
      std::size_t read = co_await stream.async_read_some(
          buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // closed, idle too long or stopped
      buffer.commit(read);
    }
    lowest.expires_after(limits_.request);
    // A parser handles one message, so each round needs a new one; leftover bytes stay in the
    // buffer.
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits_.maxHeaderBytes);
    parser.body_limit(limits_.maxBodyBytes);
    // The header is read on its own so that an Expect field can be answered before the body is
    // awaited.
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !parser.is_done()) {
      // A client that waits for leave to send its body gets it at once, not after its timeout.
      if (auto expect = parser.get()[http::field::expect];
          beast::iequals(expect, "100-continue") && parser.content_length() &&
          *parser.content_length() <= limits_.maxBodyBytes) {
        http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
        co_await http::async_write(stream, proceed, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (ec) {
      std::optional<ApiResponse> refusal;
      if (ec == http::error::body_limit) {
        refusal = errorAnswer(413, "request_too_large", "The request body is too large.");
      } else if (ec == http::error::header_limit) {
        // This check and the one above must precede the general HTTP error case, whose category
        // they share.
        refusal = errorAnswer(431, "headers_too_large", "The request headers are too large.");
      } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
                 ec.category() == http::make_error_code(http::error::bad_target).category()) {
        refusal = errorAnswer(400, "malformed_request", "The request is not valid HTTP.");
      }
      if (refusal) {
        // Parsing may have failed before the version was known, so 1.1 is assumed. The connection
        // closes because the start of a next request can no longer be found.
        auto out = toHttpResponse(*refusal, 11, /*keepAlive=*/false);
        lowest.expires_after(limits_.write);
        co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }

    auto started = SteadyClock::now();
    const auto& message = parser.get();
    ApiRequest request = toApiRequest(message, peer);
    // The plan is made before the delay and the handler runs after it, so a stop during the delay
    // leaves the handler uncalled.
    Backend::Plan plan = backend_.plan(request);
    if (plan.fault && plan.fault->delayMilliseconds > 0) {
      asio::steady_timer timer(io_);
      timer.expires_after(std::chrono::milliseconds(plan.fault->delayMilliseconds));
      registry->timers[id] = &timer;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The timer is local to this block, so its pointer must leave the registry before the block
      // ends.
      registry->timers.erase(id);
      if (registry->stopping) break;
    }
    // A rule with just status 503 takes replacement() and skips the handler; with a merge patch
    // the handler runs. Both answers then pass through finish() along with the fault.
    ApiResponse response = plan.fault && !plan.fault->handlerRuns()
                               ? plan.fault->replacement()
                               : backend_.execute(request, plan.match);
    backend_.finish(request, response, plan.fault);
    // Follows the request: HTTP/1.1 stays open unless it says close, while 1.0 must ask for
    // keep-alive.
    bool keepAlive = message.keep_alive();
    auto out = toHttpResponse(response, message.version(), keepAlive);
    lowest.expires_after(limits_.write);
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    spdlog::info("{} {} {} {}ms", request.method, request.path, response.status,
                 std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started)
                     .count());
    if (ec || !keepAlive) break;
  }
  // stop() has already closed the socket, so no TLS goodbye is possible; otherwise the client gets
  // two seconds for it and the result is ignored.
  if (registry->stopping) co_return;
  lowest.expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace corvel::devcloud
