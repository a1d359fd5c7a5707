/*
 * Opens a WebSocket to a local application and relays messages between it and the edge.
 * connectLocalWebSocket checks the open, performs the handshake and hands over socket, ack and
 * lease, which bridgeWebSocketStream then holds for the life of the stream. Four coroutines share
 * one BridgeState: one for each direction, one for idleness and one for route expiry. Whichever
 * notices the end calls finish, which keeps the first reason and closes the socket and the edge
 * queue, so that the others wake and leave. When the last is gone, an error goes to the edge as an
 * abort unless the transport is QUIC.
 */
#include "gateway/websocket_bridge.h"

#include "gateway/http_forwarding.h"
#include "gateway/request_validation.h"

namespace corvellink {
namespace {

using Clock = std::chrono::steady_clock;

// Refuses control bytes except tab, so a value holding CR or LF cannot start a header line of its
// own. Bytes from 0x80 up pass, and so does an empty value.
bool isValidHeaderValue(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// Stricter than isValidHeaderValue: bytes above 0x7E fail too. It guards the subprotocol the
// application answers with, which is copied into the ack.
bool isVisibleAscii(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return false;
  }
  return true;
}

// Accepts the characters HTTP allows in a header name. An empty name fails, as does one with a
// space or a colon.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::runtime_error handshakeFailed(const std::string& cause) {
  return std::runtime_error("loopback websocket handshake failed: " + cause);
}

std::string frameProtocol() { return std::string(kWebSocketProtocol); }

// Owned jointly by the four tasks and their completion handlers, so it outlives whichever of them
// ends last. Callbacks that the state itself keeps alive hold it weakly.
struct BridgeState {
  BridgeState(asio::any_io_executor executor, LocalWebSocketConnection connection,
              CorvelLinkWebSocketOpen open, BridgeEndpoints endpoints)
      : socket(std::move(connection.socket)),
        lease(std::move(connection.lease)),
        open(std::move(open)),
        endpoints(std::move(endpoints)),
        idleTimer(executor),
        expiryTimer(executor),
        done(executor) {}

  std::unique_ptr<LocalWebSocket> socket;
  // Not read here; it is kept so that the lease lasts as long as the stream.
  BindingLease lease;
  CorvelLinkWebSocketOpen open;
  BridgeEndpoints endpoints;
  // Sequence number for the next frame to the edge. It moves on only when the queue has accepted a
  // frame, so a dropped ping or pong leaves no gap in the numbering.
  std::uint64_t nextOut = 1;
  // Sequence number the next edge frame or abort is checked against.
  std::uint64_t nextIn = 1;
  Clock::time_point lastActivity = Clock::now();
  asio::steady_timer idleTimer;
  asio::steady_timer expiryTimer;
  bool ended = false;
  std::optional<std::string> error;
  int running = 0;
  AsyncEvent done;

  void touch() { lastActivity = Clock::now(); }

  // The first call wins: closing the socket makes the pending reads and writes fail, and those
  // later errors must not replace the real reason. No reason means an ordinary end. Each task
  // checks ended after its waits for the same purpose.
  void finish(std::optional<std::string> reason) {
    if (ended) return;
    ended = true;
    error = std::move(reason);
    idleTimer.cancel();
    expiryTimer.cancel();
    socket->next_layer().close();
    endpoints.fromEdge->close();
  }

  // Stamps the current nextOut without advancing it; the caller does that once the frame is
  // queued.
  CorvelLinkWebSocketFrame frame(CorvelLinkWebSocketOpcode opcode, std::string_view payload,
                                 std::optional<std::uint16_t> code = {},
                                 std::optional<std::string> reason = {}) {
    return {frameProtocol(),     open.streamId, nextOut,          opcode,
            encodeBody(payload), code,          std::move(reason)};
  }
};

using State = std::shared_ptr<BridgeState>;

awaitable<void> localToEdge(State state) {
  auto& ws = *state->socket;
  for (;;) {
    beast::flat_buffer buffer;
    ErrorCode error;
    co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, error));
    if (state->ended) co_return;
    // The application closed in an orderly way. Its code and text travel on in a close frame, and
    // when it gave no code both stay empty. nextOut is left alone because this task sends nothing
    // after the close.
    if (error == websocket::error::closed) {
      auto reason = ws.reason();
      std::optional<std::uint16_t> code;
      std::optional<std::string> text;
      if (reason.code != websocket::close_code::none) {
        code = static_cast<std::uint16_t>(reason.code);
        text = std::string(reason.reason.c_str());
      }
      CorvelLinkClientMessage close{state->frame(CorvelLinkWebSocketOpcode::close, "", code, text)};
      co_await state->endpoints.toEdge->push(std::move(close));
      state->finish(std::nullopt);
      co_return;
    }
    // A connection dropped without a close frame counts as an ordinary end and leaves no error
    // text.
    if (error == asio::error::eof || error == asio::error::connection_reset) {
      state->finish(std::nullopt);
      co_return;
    }
    if (error) {
      state->finish("loopback websocket failed: " + error.message());
      co_return;
    }
    auto payload = beast::buffers_to_string(buffer.data());
    // One message becomes one tunnel frame, so the frame limit applies to whole messages as well.
    // With maxFrameBytes 65536 and maxMessageBytes 1048576, a message of 70000 bytes passes the
    // socket's read limit but ends the stream here.
    if (payload.size() > state->open.maxFrameBytes ||
        payload.size() > state->open.maxMessageBytes) {
      state->finish("loopback websocket message exceeds negotiated limit");
      co_return;
    }
    auto opcode =
        ws.got_text() ? CorvelLinkWebSocketOpcode::text : CorvelLinkWebSocketOpcode::binary;
    CorvelLinkClientMessage message{state->frame(opcode, payload)};
    // Waits for room in the queue, and the next read starts only afterwards, so a slow edge slows
    // the application down instead of filling memory.
    if (!co_await state->endpoints.toEdge->push(std::move(message))) {
      state->finish("CorvelLink outbound queue closed");
      co_return;
    }
    ++state->nextOut;
    state->touch();
  }
}

awaitable<void> edgeToLocal(State state) {
  auto& ws = *state->socket;
  for (;;) {
    auto message = co_await state->endpoints.fromEdge->pop();
    if (state->ended) co_return;
    // An empty result means the queue was closed, which ends the stream without an error.
    if (!message) {
      state->finish(std::nullopt);
      co_return;
    }
    if (message->type == CorvelLinkEdgeMessage::Type::websocketAbort) {
      const auto& abort = std::get<CorvelLinkWebSocketAbort>(message->payload);
      // On QUIC the abort's own id is passed as the expected one, so the id comparison cannot fail
      // there. A valid abort ends the stream without error text, while an invalid one becomes the
      // error itself.
      auto invalid = abort.validateFor(
          state->endpoints.quic ? abort.streamId : state->open.streamId, state->nextIn);
      state->finish(invalid ? std::optional<std::string>(toString(*invalid)) : std::nullopt);
      co_return;
    }
    if (message->type != CorvelLinkEdgeMessage::Type::websocketFrame) {
      state->finish(state->endpoints.quic
                        ? "invalid message on CorvelLink QUIC WebSocket stream"
                        : "invalid message for active CorvelLink WebSocket stream");
      co_return;
    }
    const auto& frame = std::get<CorvelLinkWebSocketFrame>(message->payload);
    // Checks the frame against the expected sequence number and the frame limit before any of its
    // bytes reach the application.
    auto decoded = frame.decodeAndValidate(state->nextIn, state->open.maxFrameBytes);
    if (decoded.error) {
      state->finish(toString(*decoded.error));
      co_return;
    }
    if (!state->endpoints.quic && frame.streamId != state->open.streamId) {
      state->finish(toString(CorvelLinkWebSocketValidationError::InvalidStreamId));
      co_return;
    }
    ++state->nextIn;
    const auto& payload = *decoded.payload;
    // A view into decoded, which stays in the coroutine frame until the write below has completed.
    std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    ErrorCode error;
    bool closing = false;
    switch (frame.opcode) {
      case CorvelLinkWebSocketOpcode::text:
      case CorvelLinkWebSocketOpcode::binary:
        // Sets the message type for the write that follows, so it has to be chosen anew for each
        // message.
        ws.text(frame.opcode == CorvelLinkWebSocketOpcode::text);
        co_await ws.async_write(asio::buffer(bytes), asio::redirect_error(use_awaitable, error));
        break;
      case CorvelLinkWebSocketOpcode::ping:
        co_await ws.async_ping(websocket::ping_data(toBeast(bytes)),
                               asio::redirect_error(use_awaitable, error));
        break;
      case CorvelLinkWebSocketOpcode::pong:
        co_await ws.async_pong(websocket::ping_data(toBeast(bytes)),
                               asio::redirect_error(use_awaitable, error));
        break;
      case CorvelLinkWebSocketOpcode::close: {
        closing = true;
        websocket::close_reason reason;
        if (frame.closeCode) {
          reason.code = *frame.closeCode;
          reason.reason = frame.closeReason.value_or("");
        }
        // Sends the close and waits for the application's answer. The idle and expiry timers still
        // run meanwhile, and their finish closes the socket if the answer never comes.
        co_await ws.async_close(reason, asio::redirect_error(use_awaitable, error));
        break;
      }
    }
    if (state->ended) co_return;
    // Tested before error, so a close that fails still counts as an ordinary end.
    if (closing) {
      state->finish(std::nullopt);
      co_return;
    }
    if (error) {
      state->finish("loopback websocket write failed: " + error.message());
      co_return;
    }
    state->touch();
  }
}

// Sleeps until the stream could first be idle and then looks again, instead of resetting the timer
// for each message. With a limit of 60 s and activity at 50 s, it wakes at 60, finds the new due
// time of 110 and sleeps on. Activity only moves the due time later, so no deadline is missed. A
// cancelled wait falls through to the ended check.
awaitable<void> idleWatch(State state) {
  auto limit = std::chrono::seconds(state->open.idleTimeoutSeconds);
  while (!state->ended) {
    auto due = state->lastActivity + limit;
    if (Clock::now() >= due) {
      state->finish("idle_timeout");
      co_return;
    }
    state->idleTimer.expires_at(due);
    ErrorCode ignored;
    co_await state->idleTimer.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
}

// Traffic does not extend this timer. An error from the wait means finish cancelled it, so only a
// wait that ran its full time reports expiry.
awaitable<void> expiryWatch(State state, std::chrono::seconds remaining) {
  state->expiryTimer.expires_after(remaining);
  ErrorCode error;
  co_await state->expiryTimer.async_wait(asio::redirect_error(use_awaitable, error));
  if (!error) state->finish("route_expired");
}

}  // namespace

// Names are compared without regard to case. The handshake writes its own host, upgrade,
// connection, key and version fields, so copies from the visitor would clash with them. What
// passes this list must still pass the HTTP rule.
bool shouldForwardWebSocketHeader(std::string_view name) {
  for (std::string_view dropped :
       {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
        "sec-websocket-protocol", "sec-websocket-extensions", "x-real-ip", "x-forwarded-for"}) {
    if (beast::iequals(toBeast(name), toBeast(dropped))) return false;
  }
  return shouldForwardHeader(name);
}

awaitable<LocalWebSocketConnection> connectLocalWebSocket(
    std::shared_ptr<const GatewayConfig> config, CorvelLinkWebSocketOpen open,
    std::shared_ptr<ssl::context> tls, std::shared_ptr<CancelSignal> cancel) {
  // Comes before any header is built or connection made. If a later step throws, the lease goes
  // with validated; on success it moves into the result.
  auto validated = validateWebSocketOpenWithLease(*config, open, currentUnixTimestamp());
  const auto& target = validated.target;
  if (target.scheme != "http" && target.scheme != "https") {
    throw std::runtime_error("invalid loopback websocket target scheme");
  }
  const auto& request = open.request;
  // The application sees the route's public hostname as Host, although the connection itself goes
  // to target.host.
  if (!isValidHeaderValue(request.route.hostname)) throw handshakeFailed("invalid Host header");
  std::vector<CorvelLinkHeader> headers;
  for (const auto& header : request.headers) {
    // Dropped names are skipped before the checks, so a malformed value under one of them does not
    // fail the handshake.
    if (!shouldForwardWebSocketHeader(header.name)) continue;
    if (!isToken(header.name) || !isValidHeaderValue(header.value)) {
      throw handshakeFailed("invalid header " + header.name);
    }
    headers.push_back(header);
  }
  // Joins the offers into one header value: chat and v2 become "chat, v2". With no offers the
  // header is left out.
  std::string offered;
  for (const auto& subprotocol : open.requestedSubprotocols) {
    if (!offered.empty()) offered += ", ";
    offered += subprotocol;
  }

  std::unique_ptr<LocalWebSocket> ws;
  try {
    std::string port = std::to_string(target.port);
    auto stream = co_await connectNetStream(target.host, port, target.scheme == "https",
                                            target.host, tls, std::chrono::seconds(10));
    ws = std::make_unique<LocalWebSocket>(std::move(stream));
  } catch (const boost::system::system_error& error) {
    throw handshakeFailed(error.code().message());
  }
  // The hook closes the socket to make a pending handshake fail. It holds a bare pointer, so it
  // must be cleared before ws is handed over or destroyed.
  LocalWebSocket* raw = ws.get();
  cancel->setHook([raw] { raw->next_layer().close(); });
  ws->set_option(
      websocket::stream_base::decorator([headers, offered](websocket::request_type& req) {
        // insert keeps repeated names as separate fields, where set would leave only the last one.
        for (const auto& header : headers) req.insert(header.name, header.value);
        if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
      }));
  ws->read_message_max(open.maxMessageBytes);
  ws->auto_fragment(true);
  // Beast refuses a write buffer under 8 bytes, hence the floor: a maxFrameBytes of 4 gives 8.
  // With auto_fragment on, messages larger than the buffer go out in several pieces.
  ws->write_buffer_bytes(std::max<std::size_t>(8, open.maxFrameBytes));
  websocket::response_type response;
  ErrorCode error;
  co_await ws->async_handshake(response, request.route.hostname, target.target,
                               asio::redirect_error(use_awaitable, error));
  cancel->clearHook();
  if (error) throw handshakeFailed(error.message());
  std::optional<std::string> selected;
  auto header = response.find(http::field::sec_websocket_protocol);
  if (header != response.end()) {
    if (!isVisibleAscii(toStd(header->value())))
      throw handshakeFailed("invalid subprotocol header");
    selected = std::string(header->value());
  }
  CorvelLinkWebSocketOpenAck ack{frameProtocol(), open.streamId, 0, selected};
  // The application's choice of subprotocol is checked against the open before the ack leaves this
  // function.
  if (auto invalid = ack.validateFor(open)) {
    throw std::runtime_error("loopback websocket subprotocol mismatch: " + toString(*invalid));
  }
  co_return LocalWebSocketConnection{std::move(ws), std::move(ack), std::move(validated.lease)};
}

awaitable<std::optional<std::string>> bridgeWebSocketStream(LocalWebSocketConnection connection,
                                                            CorvelLinkWebSocketOpen open,
                                                            BridgeEndpoints endpoints) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<BridgeState>(executor, std::move(connection), std::move(open),
                                             std::move(endpoints));
  // A route without a usable expiry is not bridged. It still goes through finish and the shared
  // ending below, so the edge gets its abort.
  std::optional<std::int64_t> expiry;
  if (state->open.request.route.expiresAt) {
    expiry = parseRfc3339Seconds(*state->open.request.route.expiresAt);
  }
  if (!expiry) {
    state->finish("websocket route expiry is missing");
  } else {
    // A route that expired 30 s ago gives 0 rather than -30, and expiryWatch then fires at once.
    std::int64_t remaining = std::max<std::int64_t>(0, *expiry - currentUnixTimestamp());
    // The state owns the socket and the socket owns this callback, so a strong pointer would keep
    // both alive forever. Close frames are left to localToEdge, which forwards their code and
    // reason.
    state->socket->control_callback([weak = std::weak_ptr<BridgeState>(state)](
                                        websocket::frame_type kind, beast::string_view payload) {
      auto state = weak.lock();
      if (!state || state->ended || kind == websocket::frame_type::close) return;
      auto opcode = kind == websocket::frame_type::ping ? CorvelLinkWebSocketOpcode::ping
                                                        : CorvelLinkWebSocketOpcode::pong;
      // Control frames are never worth waiting for; one that finds no room is dropped.
      if (state->endpoints.toEdge->tryPush({state->frame(opcode, toStd(payload))})) {
        ++state->nextOut;
        state->touch();
      }
    });
    if (state->endpoints.overflowed) {
      state->endpoints.overflowed->setHook([weak = std::weak_ptr<BridgeState>(state)] {
        if (auto state = weak.lock()) state->finish("CorvelLink WebSocket stream backpressure");
      });
    }
    // Counts each task before it starts; the last completion wakes the wait below. An exception
    // that escapes a task ends the whole stream, so the other three do not linger.
    auto spawn = [&](awaitable<void> task) {
      ++state->running;
      asio::co_spawn(executor, std::move(task), [state](std::exception_ptr failure) {
        if (failure) state->finish("websocket bridge task failed");
        if (--state->running == 0) state->done.notifyAll();
      });
    };
    spawn(localToEdge(state));
    spawn(edgeToLocal(state));
    spawn(idleWatch(state));
    spawn(expiryWatch(state, std::chrono::seconds(remaining)));
    while (state->running > 0) co_await state->done.wait();
  }
  state->socket->control_callback();
  if (state->endpoints.overflowed) state->endpoints.overflowed->clearHook();
  auto error = state->error;
  // The edge gets one of three fixed codes, while the full text goes to the caller. For example,
  // "loopback websocket write failed: ..." is sent as stream_failed.
  if (error && !state->endpoints.quic) {
    std::string code = error->find("route_expired") != std::string::npos  ? "route_expired"
                       : error->find("idle_timeout") != std::string::npos ? "idle_timeout"
                                                                          : "stream_failed";
    // Carries the number after the last accepted frame, so it fits the sequence the edge has seen.
    CorvelLinkClientMessage abort{CorvelLinkWebSocketAbort{frameProtocol(), state->open.streamId,
                                                           state->nextOut, std::move(code)}};
    co_await state->endpoints.toEdge->push(std::move(abort));
  }
  co_return error;
}

}  // namespace corvellink
