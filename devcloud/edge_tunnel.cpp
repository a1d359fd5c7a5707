/*
 * Accepts WebSocket connections over TLS, admits each one after its hello and carries many
 * exchanges over a single tunnel. acceptLoop hands a socket to serveConnection, which does the TLS
 * and HTTP steps and then awaits the session's run. There greet checks the hello, the read loop
 * passes messages through dispatch and deliver into the inbox of the exchange with that id, and
 * writeLoop sends what was queued. Reader and writer share closed_ and the outgoing queue without
 * a lock, so a tunnel's methods must not run on several threads at once.
 */
#include "devcloud/edge_tunnel.h"

#include <spdlog/spdlog.h>

#include "devcloud/edge.h"
#include "devcloud/https_server.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {
namespace {

// Completion handler for the coroutines spawned here. A null pointer means a normal end; otherwise
// the exception has to be rethrown to read its text.
void logEnd(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    spdlog::warn("tunnel ended: {}", error.what());
  }
}

bool isStreamPart(std::string_view type) {
  return type == "response_start" || type == "response_chunk" || type == "response_end" ||
         type == "response_abort";
}

bool isSocketPart(std::string_view type) {
  return type == "websocket_open_ack" || type == "websocket_frame" || type == "websocket_abort";
}

}  // namespace

// True for the message after which nothing more is expected for its id. A socket can end in two
// ways: websocket_abort, or a websocket_frame whose opcode is "close"; other frames and the open
// ack leave it running.
bool endsExchange(const GatewayMessage& message) {
  if (message.type == "response" || message.type == "response_end" ||
      message.type == "response_abort" || message.type == "websocket_abort") {
    return true;
  }
  if (message.type == "websocket_frame") {
    auto opcode = message.payload.find("opcode");
    return opcode != message.payload.end() && *opcode == "close";
  }
  return false;
}

// Each kind of exchange takes its own family of messages, so a plain "response" to a stream
// exchange is rejected although its id matches.
bool fitsExchange(const GatewayMessage& message, ExchangeKind kind) {
  return (message.type == "response" && kind == ExchangeKind::request) ||
         (isStreamPart(message.type) && kind == ExchangeKind::stream) ||
         (isSocketPart(message.type) && kind == ExchangeKind::webSocket);
}

// ---- any tunnel --------------------------------------------------------------------------

std::shared_ptr<Exchange> Tunnel::beginExchange(ExchangeKind kind, const std::string& id) {
  // Null tells the caller that no exchange was started: the tunnel is not open, the limit is
  // reached, the id is in use, or exchangeStarting refused.
  if (!isOpen() || exchanges_.size() >= limits_.maxExchanges || exchanges_.contains(id)) {
    return nullptr;
  }
  // A request is answered by one "response" message, so one slot is enough; streams and sockets
  // queue up to exchangeMessages.
  std::size_t capacity = kind == ExchangeKind::request ? 1 : limits_.exchangeMessages;
  auto exchange = std::make_shared<Exchange>(executor(), kind, id, capacity);
  // The hook runs before the exchange enters the map, so a refusal leaves nothing to undo.
  if (!exchangeStarting(*exchange)) return nullptr;
  exchanges_.emplace(id, exchange);
  return exchange;
}

void Tunnel::endExchange(const std::string& id) {
  // The hook runs only if the id was still registered, so ending an exchange twice notifies once.
  if (exchanges_.erase(id) > 0) exchangeEnded(id);
}

std::shared_ptr<Exchange> Tunnel::findExchange(std::string_view id) const {
  auto found = exchanges_.find(id);
  return found == exchanges_.end() ? nullptr : found->second;
}

// Queues one message for the exchange's coroutine under two limits: the inbox's slots and, except
// for plain requests, exchangeBytes. Hitting either closes this inbox and leaves the tunnel up.
void Tunnel::deliver(const std::shared_ptr<Exchange>& exchange, GatewayMessage message,
                     std::size_t bytes, bool last) {
  // An empty inbox accepts a message of any size, or one larger than the whole budget could not
  // get through. With a budget of 100 bytes and 80 buffered, a message of 30 makes 110 and is
  // refused if something is still queued.
  bool overBudget = exchange->kind != ExchangeKind::request &&
                    exchange->bufferedBytes + bytes > limits_.exchangeBytes &&
                    exchange->inbox.size() > 0;
  if (overBudget || !exchange->inbox.push(Delivery{std::move(message), bytes})) {
    // The visitor does not keep up: this exchange alone gives up; its coroutine tells the
    // gateway.
    exchange->failure = "edge_backpressure";
    exchange->inbox.close();
    return;
  }
  exchange->bufferedBytes += bytes;
  if (last) {
    exchange->inbox.close();
    // Erasing drops the map's reference while exchange->id is still in use, so the caller must
    // hold its own shared_ptr, as dispatch does.
    endExchange(exchange->id);
  }
}

void Tunnel::failExchanges(const std::string& failure) {
  // The map is emptied before any inbox is closed, so code that runs because of a closing inbox
  // finds no exchange left here. exchangeEnded is not called on this path.
  auto exchanges = std::move(exchanges_);
  exchanges_.clear();
  for (auto& [id, exchange] : exchanges) {
    // An earlier cause, such as edge_backpressure, is kept because it says more than the end of
    // the tunnel.
    if (exchange->failure.empty()) exchange->failure = failure;
    exchange->inbox.close();
  }
}

Json Tunnel::describe() const {
  std::size_t requests = 0, streams = 0, sockets = 0;
  for (const auto& [id, exchange] : exchanges_) {
    if (exchange->kind == ExchangeKind::request) ++requests;
    if (exchange->kind == ExchangeKind::stream) ++streams;
    if (exchange->kind == ExchangeKind::webSocket) ++sockets;
  }
  return {{"device_id", hello_.deviceId},
          {"connection_id", connectionId_},
          {"transport", std::string(transport())},
          {"peer", peer_},
          {"connected_at", isoDate(connectedAt_)},
          {"protocol", hello_.protocol},
          {"min_version", hello_.minVersion},
          {"max_version", hello_.maxVersion},
          {"transports", hello_.transports},
          {"capabilities", hello_.capabilities},
          {"bindings", hello_.bindings},
          {"requests_in_flight", requests},
          {"streams_in_flight", streams},
          {"websockets_open", sockets},
          {"messages_received", received_},
          {"messages_sent", sent_},
          {"dropping_pongs", dropPongs_},
          {"open", isOpen()}};
}

// ---- over WebSocket ----------------------------------------------------------------------

WebSocketTunnel::WebSocketTunnel(Edge& edge, Socket socket, std::uint64_t connectionId,
                                 std::string peer, const TunnelLimits& limits)
    : Tunnel(edge, connectionId, std::move(peer), limits),
      socket_(std::move(socket)),
      outgoing_(socket_.get_executor(), limits.outgoingQueue),
      watchdog_(socket_.get_executor()) {}

// The exchange id is not needed here: all exchanges share the one WebSocket and its queue.
bool WebSocketTunnel::send(const std::string&, std::string text) { return sendRaw(std::move(text)); }

// True means queued for writeLoop, not written; sent_ counts on the same basis. False means the
// tunnel is not open or the queue did not take the text.
bool WebSocketTunnel::sendRaw(std::string text) {
  if (!isOpen()) return false;
  if (!outgoing_.push(Outgoing{std::move(text), /*close=*/false, {}})) return false;
  ++sent_;
  return true;
}

// Graceful queues a close frame behind the messages already waiting; abrupt closes the TCP socket
// at once. A graceful close turns abrupt before admission, when no writer runs yet, or when the
// queue does not take the entry. Later calls do nothing.
void WebSocketTunnel::close(CloseMode mode, std::string reason) {
  if (closed_) return;
  if (mode == CloseMode::graceful && admitted_) {
    // Through the writer: a close must not overlap a message being written.
    if (outgoing_.push(Outgoing{{}, /*close=*/true, std::move(reason)})) {
      closed_ = true;
      outgoing_.close();
      socket_.next_layer().next_layer().resume();  // the close handshake reads
      return;
    }
  }
  closed_ = true;
  outgoing_.close();
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket_).socket().close(ignored);
  socket_.next_layer().next_layer().resume();  // a held read fails now
}

// Pongs are withheld by pausing the stream beneath TLS: Beast answers pings while reading, so with
// reads held no ping is seen. The gateway's other messages wait as well.
void WebSocketTunnel::setDropPongs(bool drop) {
  // close has resumed the stream by now; pausing it again would hold up the reads that the ending
  // depends on.
  if (closed_) return;
  dropPongs_ = drop;
  auto& pausable = socket_.next_layer().next_layer();
  if (drop) {
    pausable.pause();
  } else {
    pausable.resume();
  }
}

// Reads the hello, asks the edge to admit the device and returns whether it did. It writes its
// refusal straight to the socket, which is possible because writeLoop starts only after admission.
asio::awaitable<bool> WebSocketTunnel::greet() {
  auto self = shared_from_this();
  // The timer's handler holds a weak pointer, so a pending wait does not keep the session alive.
  std::weak_ptr<WebSocketTunnel> weak = self;
  auto closeOnExpiry = [weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto session = weak.lock()) {
      boost::system::error_code ignored;
      // Closing the TCP socket is what makes the pending read or write in greet fail, so the
      // coroutine goes on.
      beast::get_lowest_layer(session->socket_).socket().close(ignored);
    }
  };
  watchdog_.expires_after(limits_.hello);
  watchdog_.async_wait(closeOnExpiry);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  co_await socket_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  watchdog_.cancel();
  if (ec) {
    spdlog::info("tunnel {} from {}: no hello ({})", connectionId_, peer_, ec.message());
    co_return false;
  }
  std::string refusal;
  try {
    std::string text = beast::buffers_to_string(buffer.data());
    if (!isValidUtf8(text)) throw JsonDecodeError("", "is not UTF-8");
    GatewayMessage message = parseGatewayMessage(text);
    if (message.type != "hello") throw JsonDecodeError("type", "must be hello first");
    hello_ = parseHello(message.payload);
    // An empty answer admits the device; any other text is the reason for refusing it and is sent
    // to the gateway.
    refusal = edge_.admit(hello_, transport());
  } catch (const JsonDecodeError& error) {
    refusal = std::string("the first message must be a hello: ") + error.what();
  }
  if (!refusal.empty()) {
    spdlog::warn("tunnel {} from {} refused: {}", connectionId_, peer_, refusal);
    std::string text = errorMessage(refusal);
    socket_.text(true);
    watchdog_.expires_after(limits_.write);
    watchdog_.async_wait(closeOnExpiry);
    co_await socket_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      websocket::close_reason reason(websocket::close_code::policy_error, "hello refused");
      co_await socket_.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    }
    watchdog_.cancel();
    co_return false;
  }
  connectedAt_ = edge_.now();
  admitted_ = true;
  spdlog::info("tunnel {} from {} serves device {}", connectionId_, peer_, hello_.deviceId);
  co_return true;
}

// Lives as long as the connection: greeting, reading, shutting down, waiting for the writer.
// serveConnection awaits it, so the connection stays in the registry until it returns.
asio::awaitable<void> WebSocketTunnel::run() {
  auto self = shared_from_this();
  if (!co_await greet()) {
    // The tunnel was not attached and has no writer, so shutDown and the wait on writerDone_ are
    // skipped.
    closed_ = true;
    co_return;
  }
  edge_.attach(self);
  // Must exist before writeLoop is spawned, which dereferences it at its start.
  writerDone_ = std::make_unique<AsyncEvent>(socket_.get_executor());
  asio::co_spawn(socket_.get_executor(), writeLoop(), logEnd);

  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!closed_) {
    co_await socket_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::operation_aborted) {
        spdlog::info("tunnel {} of {} ended: {}", connectionId_, hello_.deviceId, ec.message());
      }
      break;
    }
    ++received_;
    dispatch(beast::buffers_to_string(buffer.data()));
    // Without this the next message would be appended to the one just handled.
    buffer.consume(buffer.size());
  }
  // This also closes the outgoing queue; otherwise writeLoop would keep waiting for items and the
  // wait below would not end.
  shutDown();
  // The writer sends what is queued (a close, an error) within its own deadline.
  co_await writerDone_->wait();
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket_).socket().close(ignored);
}

void WebSocketTunnel::shutDown() {
  closed_ = true;
  outgoing_.close();
  failExchanges("tunnel_closed");
  edge_.detach(*this);
}

asio::awaitable<void> WebSocketTunnel::writeLoop() {
  auto self = shared_from_this();
  std::weak_ptr<WebSocketTunnel> weak = self;
  // Sets the event on every way out, exceptions included, so run is not left waiting. It is
  // declared after self and so destroyed first, while the session that owns the event is still
  // alive.
  struct Done {
    AsyncEvent& event;
    ~Done() { event.set(); }
  } done{*writerDone_};
  boost::system::error_code ec;
  for (;;) {
    auto popped = co_await outgoing_.pop();
    // No item means the queue was closed and has nothing left to send.
    if (!popped.item) break;
    watchdog_.expires_after(limits_.write);
    watchdog_.async_wait([weak](boost::system::error_code code) {
      if (code) return;
      if (auto session = weak.lock()) {
        spdlog::warn("tunnel {} of {}: a write took too long", session->connectionId_,
                     session->hello_.deviceId);
        boost::system::error_code ignored;
        beast::get_lowest_layer(session->socket_).socket().close(ignored);
      }
    });
    if (popped.item->close) {
      websocket::close_reason reason(websocket::close_code::normal, popped.item->reason);
      co_await socket_.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      watchdog_.cancel();
      break;
    }
    socket_.text(true);
    co_await socket_.async_write(asio::buffer(popped.item->text),
                                 asio::redirect_error(asio::use_awaitable, ec));
    watchdog_.cancel();
    if (ec) {
      close(CloseMode::abrupt, {});
      break;
    }
  }
}

// Routes one message to its exchange. Undecodable text ends the whole tunnel, whereas an unknown
// id or a wrong type drops just that message.
void WebSocketTunnel::dispatch(std::string text) {
  GatewayMessage message;
  try {
    if (!isValidUtf8(text)) throw JsonDecodeError("", "is not UTF-8");
    message = parseGatewayMessage(text);
  } catch (const JsonDecodeError& error) {
    spdlog::warn("tunnel {} of {}: undecodable message ({})", connectionId_, hello_.deviceId,
                 error.what());
    close(CloseMode::graceful, "undecodable message");
    return;
  }
  edge_.recordMessage("from_gateway", hello_.deviceId, message, text.size());
  std::string id = exchangeIdOf(message);
  auto exchange = findExchange(id);
  if (!exchange) {
    // Late answers for visitors that left, or messages the edge never asked for.
    spdlog::debug("tunnel {}: {} for no exchange {}", connectionId_, message.type, id);
    return;
  }
  if (!fitsExchange(message, exchange->kind)) {
    spdlog::warn("tunnel {}: {} does not belong to exchange {}", connectionId_, message.type, id);
    return;
  }
  // Worked out before the message is moved into deliver, which leaves it unusable here.
  bool last = endsExchange(message);
  deliver(exchange, std::move(message), text.size(), last);
}

// ---- listener ----------------------------------------------------------------------------

TunnelServer::TunnelServer(asio::io_context& io, asio::ssl::context& tls, Edge& edge,
                           const tcp::endpoint& endpoint, TunnelLimits limits)
    : io_(io), tls_(tls), edge_(edge), acceptor_(io), limits_(limits) {
  endpoint_ = listenOnLoopback(acceptor_, endpoint);
}

void TunnelServer::start() { asio::co_spawn(io_, acceptLoop(), logEnd); }

void TunnelServer::stop() {
  // Set first, so coroutines that wake because of the closes below see it and leave.
  registry_->stopping = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& [id, stream] : registry_->handshaking) stream->socket().close(ignored);
  for (auto& [id, weak] : registry_->sessions) {
    if (auto session = weak.lock()) session->close(Tunnel::CloseMode::abrupt, {});
  }
}

asio::awaitable<void> TunnelServer::acceptLoop() {
  // A copy of the pointer keeps the registry alive and lets the loop check stopping after a wait
  // without touching the server.
  auto registry = registry_;
  while (!registry->stopping) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || registry->stopping) co_return;
    if (ec) {
      spdlog::warn("tunnel accept: {}", ec.message());
      continue;
    }
    // A connection is in one of the two maps at a time, so the sum counts it once. With a limit of
    // 2, one handshake and one session refuse a third, whose socket closes as it goes out of
    // scope.
    if (registry->handshaking.size() + registry->sessions.size() >= limits_.maxConnections) {
      spdlog::warn("refused a tunnel connection: too many are open");
      continue;
    }
    asio::co_spawn(io_, serveConnection(std::move(socket)), logEnd);
  }
}

asio::awaitable<void> TunnelServer::serveConnection(tcp::socket socket) {
  boost::system::error_code ec;
  std::string peer;
  if (auto remote = socket.remote_endpoint(ec); !ec) {
    peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  beast::ssl_stream<PausableStream> stream(PausableStream(beast::tcp_stream(std::move(socket))),
                                          tls_);
  auto registry = registry_;
  const std::uint64_t id = registry->next++;
  // A raw pointer into this coroutine's frame, by which stop() can close a connection still in its
  // handshake. It must be replaced or erased before the stream goes away.
  registry->handshaking[id] = &beast::get_lowest_layer(stream);
  // Frees the connection's place on every exit. It erases from both maps because the id moves from
  // one to the other on the way.
  struct Unregister {
    std::shared_ptr<Registry> registry;
    std::uint64_t id;
    ~Unregister() {
      registry->handshaking.erase(id);
      registry->sessions.erase(id);
    }
  } unregister{registry, id};

  auto& lowest = beast::get_lowest_layer(stream);
  // One deadline covers both the TLS handshake and the reading of the HTTP request: what the first
  // uses up is missing for the second.
  lowest.expires_after(limits_.handshake);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const auto& request = parser.get();
  std::string_view target(request.target().data(), request.target().size());
  // Drops the query: "/a?b=1" becomes "/a", and without a '?' the whole target stays.
  std::string_view path = target.substr(0, target.find('?'));
  // Bytes left in the buffer arrived before the upgrade was answered. The WebSocket is not given
  // this buffer and would lose them, so such a request is refused too.
  if (path != kTunnelPath || !websocket::is_upgrade(request) || buffer.size() != 0) {
    http::response<http::string_body> refusal{
        path != kTunnelPath ? http::status::not_found : http::status::upgrade_required,
        request.version()};
    refusal.set(http::field::server, "corvel-devcloud");
    refusal.set(http::field::content_type, "text/plain");
    refusal.body() = path != kTunnelPath ? "no tunnel here\n" : "a WebSocket upgrade is required\n";
    refusal.keep_alive(false);
    refusal.prepare_payload();
    co_await http::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }

  WebSocketTunnel::Socket ws(std::move(stream));
  // The move took the lowest layer along, so the registered pointer has to follow before the next
  // co_await, where stop() could run.
  registry->handshaking[id] = &beast::get_lowest_layer(ws);
  // The WebSocket timeouts below take over; the handshake deadline left running would cut off a
  // healthy tunnel.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{limits_.handshake, limits_.idle,
                                                /*keep_alive_pings=*/false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "corvel-devcloud"); }));
  ws.read_message_max(limits_.maxMessageBytes);
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  // stop() may have run while the accept was finishing, so check again before a session is
  // created.
  if (ec || registry->stopping) co_return;
  auto session = std::make_shared<WebSocketTunnel>(edge_, std::move(ws), id, peer, limits_);
  // No co_await lies between the erase and the insert, so stop() finds the connection in one map
  // or the other. The sessions map holds it weakly; this coroutine keeps it alive.
  registry->handshaking.erase(id);
  registry->sessions[id] = session;
  co_await session->run();
}

}  // namespace corvel::devcloud
