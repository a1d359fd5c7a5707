/*
 * Keeps a WebSocket tunnel to the edge open and reconnects with growing pauses when it ends. Each
 * session connects, sends a hello and then reads edge messages in its own coroutine, while a
 * writer and a ticker run beside it. dispatch hands requests and streams to separate tasks, and
 * their answers go into one outgoing queue that the writer empties, so tasks never write to the
 * edge socket themselves. All of them share a TunnelConnection; its end method closes socket and
 * queues once, and the session returns after writer and ticker have stopped.
 */
#include "gateway/websocket_transport.h"

#include <map>
#include <set>

#include "gateway/async_tools.h"
#include "gateway/http_forwarding.h"
#include "gateway/request_validation.h"
#include "gateway/streamed_response.h"
#include "gateway/websocket_bridge.h"
#include "shared/foundation/build_identity.h"
#include "shared/foundation/encoding.h"

namespace corvellink {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using EdgeWebSocket = websocket::stream<NetStream>;

// Shared by buffered and streamed requests. WebSocket streams take no permit and are bounded by
// kMaximumStreams.
constexpr int kRequestPermits = 128;
constexpr std::size_t kMaximumStreams = 128;
// Bounds both the ids seen on one connection and the ids already logged as unknown.
constexpr std::size_t kMaximumSeenStreamIds = 4096;
// Edge messages one stream may have waiting, including those that arrive during its local
// handshake.
constexpr std::size_t kStreamQueueCapacity = 32;
constexpr std::size_t kOutgoingCapacity = 128;

class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The map entry and the stream's task hold the same two objects, so the reader can still signal a
// bridge after its entry is erased.
struct EdgeStream {
  std::shared_ptr<EdgeFrameQueue> queue;
  std::shared_ptr<CancelSignal> overflowed;
};

// One connection's state, shared by its reader, writer, ticker and the tasks it starts. Tasks
// that outlive the connection find its queues closed and their messages are dropped.
struct TunnelConnection : std::enable_shared_from_this<TunnelConnection> {
  TunnelConnection(asio::any_io_executor executor, std::shared_ptr<const GatewayConfig> config,
                   TunnelTimings timings)
      : executor(executor),
        config(std::move(config)),
        timings(timings),
        outgoing(std::make_shared<OutgoingQueue>(executor, kOutgoingCapacity)),
        loopbackTls(makeClientTlsContext("")),
        buffered(std::make_shared<LoopbackHttpClient>(executor, loopbackTls)),
        streaming(std::make_shared<LoopbackHttpClient>(executor, loopbackTls)),
        ticker(executor),
        done(executor) {}

  asio::any_io_executor executor;
  std::shared_ptr<const GatewayConfig> config;
  TunnelTimings timings;
  // Empty until the edge connection is made, which is why end tests it.
  std::unique_ptr<EdgeWebSocket> ws;
  std::shared_ptr<OutgoingQueue> outgoing;
  std::shared_ptr<ssl::context> loopbackTls;
  std::shared_ptr<LoopbackHttpClient> buffered;
  std::shared_ptr<LoopbackHttpClient> streaming;
  int permits = kRequestPermits;
  // Abort signals of the streamed requests in progress, by request id.
  std::map<std::string, std::shared_ptr<CancelSignal>> streamedRequests;
  std::map<std::string, EdgeStream> streams;
  // Ids stay here after their stream ends, so none can be used twice on one connection.
  std::set<std::string> seenStreamIds;
  std::set<std::string> droppedFor;
  // A flag and not a queued message: pings that fall due during a slow send collapse into one, and
  // it goes out ahead of waiting responses.
  bool pingDue = false;
  asio::steady_timer ticker;
  bool ended = false;
  std::optional<std::string> failure;
  int running = 0;  // the writer and the ticker
  AsyncEvent done;

  // The first call decides the outcome; no error means an ordinary disconnect. Closing the socket
  // releases the reader, and closing the queues releases the writer and the bridges.
  void end(std::optional<std::string> error) {
    if (ended) return;
    ended = true;
    failure = std::move(error);
    ticker.cancel();
    if (ws) ws->next_layer().close();
    outgoing->close();
    for (auto& [id, stream] : streams) stream.queue->close();
    streams.clear();
    // Taken out of the member first, so that nothing a signal sets off can change the map while it
    // is being walked.
    auto aborts = std::move(streamedRequests);
    for (auto& [id, signal] : aborts) signal->fire();
  }

  // These tasks are not counted in running, so the session does not wait for them, and a failure
  // is logged without ending the connection. what is kept as a bare pointer and must outlive the
  // task; the callers pass literals.
  void spawnTask(awaitable<void> task, const char* what) {
    asio::co_spawn(executor, std::move(task), [what](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        logLine(std::string("CorvelLink ") + what + " failed: " + error.what());
      }
    });
  }

  // For the parts the session waits for. The handler owns the connection, and an exception from
  // such a part ends it.
  void spawnPart(awaitable<void> task) {
    ++running;
    asio::co_spawn(executor, std::move(task),
                   [self = shared_from_this()](std::exception_ptr failure) {
                     if (failure) self->end("CorvelLink writer stopped");
                     if (--self->running == 0) self->done.notifyAll();
                   });
  }
};

using Connection = std::shared_ptr<TunnelConnection>;

// Runs one send on the edge socket within `limit`; a send that overruns closes the socket.
template <class Send>
awaitable<std::optional<std::string>> sendWithin(Connection connection, Clock::duration limit,
                                                 const char* timeoutMessage, Send send) {
  // The watchdog fires the hook, which closes the socket and so makes a stuck send return. The
  // timeout is tested before the error, because the error would then only tell of the closed
  // socket.
  auto cancel = std::make_shared<CancelSignal>();
  EdgeWebSocket* ws = connection->ws.get();
  cancel->setHook([ws] { ws->next_layer().close(); });
  Watchdog watchdog(connection->executor, limit, cancel);
  ErrorCode error = co_await send();
  if (watchdog.expired()) co_return std::string(timeoutMessage);
  if (error) co_return error.message();
  co_return std::nullopt;
}

// The one place that sends after the hello, which keeps writes from overlapping, as Beast
// requires. Each round sends at most one thing and starts over, so a ping that fell due during a
// long response goes before the next response.
awaitable<void> writer(Connection connection) {
  auto& ws = *connection->ws;
  for (;;) {
    if (connection->ended) co_return;
    if (connection->pingDue) {
      connection->pingDue = false;
      // The health object supplies the payload and receives the pongs back through the session's
      // control callback.
      auto payload = connection->config->health->ping(Clock::now());
      websocket::ping_data data(reinterpret_cast<const char*>(payload.data()), payload.size());
      auto failed = co_await sendWithin(
          connection, 5s, "CorvelLink heartbeat send timed out", [&]() -> awaitable<ErrorCode> {
            ErrorCode error;
            co_await ws.async_ping(data, asio::redirect_error(use_awaitable, error));
            co_return error;
          });
      if (failed) {
        connection->end(*failed);
        co_return;
      }
      continue;
    }
    if (auto message = connection->outgoing->tryPop()) {
      // Held in the coroutine frame, since the buffer passed to the write refers to it until the
      // send completes.
      std::string text = encodeClientMessage(*message);
      auto failed = co_await sendWithin(
          connection, 5s, "CorvelLink response send timed out", [&]() -> awaitable<ErrorCode> {
            ErrorCode error;
            ws.text(true);
            co_await ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, error));
            co_return error;
          });
      if (failed) {
        connection->end(*failed);
        co_return;
      }
      continue;
    }
    // Reached when nothing is left to send, so messages queued before the close still go out
    // unless the connection has ended.
    if (connection->outgoing->closed()) {
      connection->end("CorvelLink writer closed");
      co_return;
    }
    // Wakes for a new message, a close or the ticker's poke, which is how a due ping reaches an
    // idle writer.
    co_await connection->outgoing->waitChanged();
  }
}

// Pings only through the flag and the poke, leaving the socket to the writer. The first ping is
// due at once.
awaitable<void> tick(Connection connection) {
  auto nextPing = Clock::now();
  while (!connection->ended) {
    auto now = Clock::now();
    if (connection->config->health->expired(now)) {
      connection->end("CorvelLink authenticated heartbeat expired");
      co_return;
    }
    if (now >= nextPing) {
      connection->pingDue = true;
      connection->outgoing->poke();
      // A late wake does not cause one ping for each interval missed. With an interval of 15 s, a
      // ping due at 30 and the clock at 70, max(45, 70) makes the next one due at 70, and the one
      // after that at 85.
      nextPing = std::max(nextPing + connection->timings.pingInterval, now);
    }
    // Wakes for whichever comes first, the next expiry check or the next ping. end cancels the
    // timer, and the loop condition then stops the task.
    connection->ticker.expires_at(std::min(now + connection->timings.expiryTick, nextPing));
    ErrorCode ignored;
    co_await connection->ticker.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
}

// The permit is returned after the response has entered the queue, so responses waiting for room
// still count against the limit.
awaitable<void> plainRequest(Connection connection, CorvelLinkRequestEnvelope envelope) {
  auto response =
      co_await runBufferedRequest(connection->config, std::move(envelope), connection->buffered);
  CorvelLinkClientMessage message{std::move(response)};
  co_await connection->outgoing->push(std::move(message));
  ++connection->permits;
}

awaitable<void> streamedRequest(Connection connection, CorvelLinkRequestEnvelope envelope,
                                std::shared_ptr<CancelSignal> abort) {
  // Copied because the envelope is moved away before the id is needed again.
  std::string requestId = envelope.requestId;
  co_await streamForwardRequestToChannel(connection->config, std::move(envelope),
                                         connection->streaming, connection->outgoing, abort);
  auto it = connection->streamedRequests.find(requestId);
  // An abort may have removed this entry and a new request may have taken the id since. Comparing
  // the signal makes sure that only this request's own entry is erased.
  if (it != connection->streamedRequests.end() && it->second == abort) {
    connection->streamedRequests.erase(it);
  }
  ++connection->permits;
}

// Erases the entry only while it still holds this queue. It may already be gone through an abort,
// an overflow or the end of the connection, and then nothing happens.
void forgetStream(Connection& connection, const std::string& streamId,
                  const std::shared_ptr<EdgeFrameQueue>& queue) {
  auto it = connection->streams.find(streamId);
  if (it != connection->streams.end() && it->second.queue == queue) connection->streams.erase(it);
}

// Takes one stream from open to end: local handshake, ack to the edge, then the bridge. If the
// handshake fails, the edge gets an abort in place of the ack.
awaitable<void> webSocketStream(Connection connection, CorvelLinkWebSocketOpen open,
                                EdgeStream stream) {
  std::string streamId = open.streamId;
  // Uses sequence number 1, where the bridge's own numbering would also begin.
  auto abort = [&](const char* code) -> awaitable<void> {
    CorvelLinkClientMessage message{
        CorvelLinkWebSocketAbort{std::string(kWebSocketProtocol), streamId, 1, code}};
    co_await connection->outgoing->push(std::move(message));
  };
  auto cancel = std::make_shared<CancelSignal>();
  std::optional<LocalWebSocketConnection> local;
  std::string failure;
  bool timedOut = false;
  {
    // Limits validation, connecting and handshake together to 10 s. The block ends the watchdog
    // before the bridge starts, so it cannot cut off a running stream.
    Watchdog limit(connection->executor, 10s, cancel);
    try {
      local.emplace(co_await connectLocalWebSocket(connection->config, open,
                                                   connection->loopbackTls, cancel));
    } catch (const std::exception& error) {
      // Only noted here, because C++ does not allow co_await inside a catch handler and the abort
      // has to be awaited.
      failure = error.what();
    }
    // Read while the watchdog exists, and used only when there is no connection: a handshake that
    // succeeded just in time is still bridged.
    timedOut = limit.expired();
  }
  if (!local) {
    forgetStream(connection, streamId, stream.queue);
    if (timedOut) {
      co_await abort("handshake_timeout");
    } else {
      // The cause stays in the local log; the edge learns only the fixed code.
      logLine("CorvelLink WebSocket " + streamId + " failed locally: " + failure);
      co_await abort("handshake_failed");
    }
    co_return;
  }
  // Queued before the bridge starts, so the edge sees the ack ahead of the stream's first frame. A
  // refused push means the connection has ended, and there is nobody left to bridge for.
  CorvelLinkClientMessage ack{local->ack};
  if (!co_await connection->outgoing->push(std::move(ack))) {
    forgetStream(connection, streamId, stream.queue);
    co_return;
  }
  // Named, not braced in the call: g++ 12 destroys braced temporaries of a co_await twice.
  BridgeEndpoints endpoints{stream.queue, connection->outgoing, false, stream.overflowed};
  co_await bridgeWebSocketStream(std::move(*local), std::move(open), std::move(endpoints));
  forgetStream(connection, streamId, stream.queue);
}

// A stream's queue that overflowed ends that stream only; the bridge reports backpressure.
void failStream(Connection& connection, const std::string& streamId) {
  auto it = connection->streams.find(streamId);
  if (it == connection->streams.end()) return;
  // A copy, since erasing the entry would otherwise take the signal and the queue with it.
  auto stream = it->second;
  connection->streams.erase(it);
  // Fired before the queue closes. The bridge keeps its first reason, and a closed queue alone
  // would look like an ordinary end.
  stream.overflowed->fire();
  stream.queue->close();
}

// The read loop awaits this, so long work goes to tasks and only short refusals are pushed from
// here. While such a push waits for room, no further edge message is read.
awaitable<void> dispatch(Connection connection, CorvelLinkEdgeMessage message) {
  using Type = CorvelLinkEdgeMessage::Type;
  switch (message.type) {
    case Type::request: {
      auto& envelope = std::get<CorvelLinkRequestEnvelope>(message.payload);
      // Answers with a 503 instead of queueing the request, so a burst cannot build up behind the
      // 128 in progress.
      if (connection->permits <= 0) {
        CorvelLinkClientMessage busy{
            gatewayErrorResponse(envelope.requestId, 503, "corvellink gateway is busy")};
        co_await connection->outgoing->push(std::move(busy));
        co_return;
      }
      --connection->permits;
      connection->spawnTask(plainRequest(connection, std::move(envelope)), "HTTP request task");
      co_return;
    }
    case Type::streamRequest: {
      auto& envelope = std::get<CorvelLinkRequestEnvelope>(message.payload);
      // Checked before the permits: starting a second request under the same id would overwrite
      // the first one's signal and leave it beyond the reach of an abort.
      if (connection->streamedRequests.contains(envelope.requestId)) {
        co_await sendStreamAbort(*connection->outgoing, envelope.requestId, "duplicate_request_id",
                                 1);
        co_return;
      }
      if (connection->permits <= 0) {
        co_await sendStreamAbort(*connection->outgoing, envelope.requestId, "gateway_busy", 1);
        co_return;
      }
      --connection->permits;
      auto abort = std::make_shared<CancelSignal>();
      // Registered before the task starts, so an abort in the very next message already finds it.
      connection->streamedRequests[envelope.requestId] = abort;
      connection->spawnTask(streamedRequest(connection, std::move(envelope), abort),
                            "streamed HTTP request task");
      co_return;
    }
    case Type::requestAbort: {
      auto& abort = std::get<CorvelLinkRequestAbort>(message.payload);
      // A malformed abort ends the whole connection, whereas one for an unknown or finished
      // request is ignored.
      if (auto invalid = abort.validate()) {
        connection->end(toString(*invalid));
        co_return;
      }
      auto it = connection->streamedRequests.find(abort.requestId);
      if (it != connection->streamedRequests.end()) {
        // Kept and unlisted before it fires, so the id is free again and the signal survives the
        // erase.
        auto signal = it->second;
        connection->streamedRequests.erase(it);
        signal->fire();
      }
      co_return;
    }
    case Type::error:
      connection->end("edge returned CorvelLink error: " +
                      std::get<CorvelLinkErrorMessage>(message.payload).message);
      co_return;
    case Type::websocketOpen: {
      auto& open = std::get<CorvelLinkWebSocketOpen>(message.payload);
      // A repeated id breaks the protocol and ends the connection. So does the 4097th open on one
      // connection; the session that follows starts with an empty set.
      if (connection->seenStreamIds.contains(open.streamId) ||
          connection->seenStreamIds.size() >= kMaximumSeenStreamIds) {
        connection->end("CorvelLink WebSocket stream capacity exhausted or duplicate stream id");
        co_return;
      }
      // Recorded before the stream limit is tested, so the id of a refused open cannot be tried
      // again on this connection.
      connection->seenStreamIds.insert(open.streamId);
      // Refuses this stream alone; the connection and its other streams go on.
      if (connection->streams.size() >= kMaximumStreams) {
        CorvelLinkClientMessage refusal{CorvelLinkWebSocketAbort{
            std::string(kWebSocketProtocol), open.streamId, 1, "handshake_failed"}};
        co_await connection->outgoing->push(std::move(refusal));
        co_return;
      }
      // Registered before the handshake, so that frames sent meanwhile wait in its queue while
      // this loop goes on reading the edge.
      EdgeStream stream{
          std::make_shared<EdgeFrameQueue>(connection->executor, kStreamQueueCapacity),
          std::make_shared<CancelSignal>()};
      connection->streams[open.streamId] = stream;
      connection->spawnTask(webSocketStream(connection, std::move(open), stream),
                            "WebSocket stream task");
      co_return;
    }
    case Type::websocketFrame:
    case Type::websocketAbort: {
      // Copied because the message moves into the queue while the id is still needed for the log
      // and the map.
      std::string streamId = message.type == Type::websocketFrame
                                 ? std::get<CorvelLinkWebSocketFrame>(message.payload).streamId
                                 : std::get<CorvelLinkWebSocketAbort>(message.payload).streamId;
      auto it = connection->streams.find(streamId);
      if (it == connection->streams.end()) {
        // A stream that already ended: nothing else is disturbed by its late messages, and
        // one line per stream tells of them.
        if (connection->droppedFor.size() < kMaximumSeenStreamIds &&
            connection->droppedFor.insert(streamId).second) {
          logLine("CorvelLink dropped messages for unknown CorvelLink WebSocket stream " +
                  streamId);
        }
        co_return;
      }
      // Noted before the move below takes the message.
      bool isAbort = message.type == Type::websocketAbort;
      auto queue = it->second.queue;
      // Does not wait for room, since waiting here would hold up every other stream on the
      // connection. An application that falls 32 messages behind loses its own stream instead.
      if (!queue->tryPush(std::move(message))) {
        logLine("CorvelLink WebSocket stream backpressure on " + streamId);
        failStream(connection, streamId);
        co_return;
      }
      // An abort is the last message of its stream. Anything later for the same id finds no entry
      // and is dropped.
      if (isAbort) {
        queue->close();
        connection->streams.erase(streamId);
      }
      co_return;
    }
  }
}

struct EdgeAddress {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

// Fills in what the URL leaves out: a wss URL without port or path gives port 443 and target "/",
// a ws URL port 80. A query is appended to the target.
EdgeAddress parseEdgeUrl(const std::string& edgeUrl) {
  auto url = corvel::parseUrl(edgeUrl);
  if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->host.empty()) {
    throw StartupError("failed to connect to CorvelLink edge at " + edgeUrl,
                       {"the edge URL is not a ws or wss URL"});
  }
  EdgeAddress address;
  address.tls = url->scheme == "wss";
  address.host = url->host;
  address.port = std::to_string(url->port.value_or(address.tls ? 443 : 80));
  address.target = url->path.empty() ? "/" : url->path;
  if (url->query) address.target += "?" + *url->query;
  return address;
}

// Reports the disconnect on every way out of the session, exceptions included.
struct DisconnectOnDrop {
  std::shared_ptr<ConnectionHealth> health;
  ~DisconnectOnDrop() { health->disconnected(); }
};

}  // namespace

std::shared_ptr<ssl::context> edgeTlsContext() {
  return makeClientTlsContext(
      corvel::TavrinBuildEndpoints::localTestCertificateAuthorityPEM().value_or(""));
}

// The capabilities follow from the bindings and the verifier keys at the time of the call, so each
// new session announces the current state.
CorvelLinkClientMessage buildHello(const GatewayConfig& config,
                                   const corvel::SecretString& sessionToken,
                                   std::vector<std::string> transports) {
  CorvelLinkProtocolHello hello;
  hello.protocol = std::string(kProtocol);
  hello.deviceId = config.deviceId;
  hello.sessionToken = std::string(sessionToken.reveal());
  hello.minVersion = "1.0";
  hello.maxVersion = "1.1";
  hello.transports = std::move(transports);
  // Both can become true when the bindings are of both kinds.
  bool anyCapsule = false, anyAppOnly = false;
  for (const auto& key : config.bindings->bindingKeys()) {
    hello.bindings.push_back({key.appId, key.capsuleId, key.generation});
    anyCapsule |= key.capsuleId.has_value();
    anyAppOnly |= !key.capsuleId.has_value();
  }
  bool requestKeys = !config.requestVerifier.keys().empty();
  bool routeKeys = !config.routeBindingVerifier.keys().empty();
  hello.capabilities = {"http", "streamed_http_v1", "sse_v1"};
  // Holding keys for both verifiers is enough even without a capsule binding. With no bindings and
  // both key sets present, the hello still offers capsule_bindings_v1.
  bool capsules = anyCapsule || (requestKeys && routeKeys);
  if (capsules) hello.capabilities.push_back("capsule_bindings_v1");
  if (requestKeys) {
    hello.capabilities.push_back("request_ed25519_v1");
    hello.capabilities.push_back("public_websocket_v1");
  }
  // Needs capsules as well: app-only bindings with request keys but no route keys do not announce
  // it.
  if (capsules && (config.allowLegacyAppBindings || anyAppOnly)) {
    hello.capabilities.push_back("mixed_bindings_v1");
  }
  return {std::move(hello)};
}

// Returns normally when the edge closes the connection and throws for other endings. The hello
// must be sent before the writer starts, both to be the first message and to avoid two writes at
// once.
awaitable<void> runWebSocketSession(std::string edgeUrl, corvel::SecretString sessionToken,
                                    std::shared_ptr<const GatewayConfig> config,
                                    TunnelTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  config->health->begin(Clock::now());
  // Placed before the URL is parsed, so a failure there also reports the disconnect.
  DisconnectOnDrop guard{config->health};
  auto address = parseEdgeUrl(edgeUrl);

  auto connection = std::make_shared<TunnelConnection>(executor, config, timings);
  // Measured from before the connect, so the handshake gets what remains: after a connect of 7 s
  // it has 3 s. The deadline is lifted afterwards, as later reads may rightly wait much longer.
  auto deadline = Clock::now() + 10s;
  try {
    auto tls = edgeTlsContext();
    auto stream =
        co_await connectNetStream(address.host, address.port, address.tls, address.host, tls, 10s);
    connection->ws = std::make_unique<EdgeWebSocket>(std::move(stream));
    auto& ws = *connection->ws;
    ws.next_layer().lowest().expires_at(deadline);
    std::string hostHeader = address.host;
    // The port is named only when it is not the scheme's default, so 8443 on wss appears in the
    // header and 443 does not.
    if (address.port != (address.tls ? "443" : "80")) hostHeader += ":" + address.port;
    co_await ws.async_handshake(hostHeader, address.target, use_awaitable);
    ws.next_layer().lowest().expires_never();
  } catch (const boost::system::system_error& error) {
    // A timeout counts as a connection error, while other failures at this stage are reported as
    // startup errors with the system's message.
    if (error.code() == beast::error::timeout)
      throw ConnectionError("CorvelLink connection timed out");
    throw StartupError("failed to connect to CorvelLink edge at " + edgeUrl,
                       {error.code().message()});
  }
  auto& ws = *connection->ws;
  ws.read_message_max(64 * 1024 * 1024);
  // Holds only the health object, because the connection owns the socket that stores this
  // callback. Beast calls it from within a read, so pongs are noticed only while the loop below is
  // reading.
  ws.control_callback([health = config->health](websocket::frame_type kind,
                                                beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    health->pong(corvel::asBytes(std::string_view(payload.data(), payload.size())), Clock::now());
  });

  std::string hello = encodeClientMessage(buildHello(*config, sessionToken, {"websocket"}));
  auto helloFailure = co_await sendWithin(
      connection, 5s, "CorvelLink hello send timed out", [&]() -> awaitable<ErrorCode> {
        ErrorCode error;
        ws.text(true);
        co_await ws.async_write(asio::buffer(hello), asio::redirect_error(use_awaitable, error));
        co_return error;
      });
  if (helloFailure) throw ConnectionError(*helloFailure);

  connection->spawnPart(writer(connection));
  connection->spawnPart(tick(connection));
  for (;;) {
    beast::flat_buffer buffer;
    ErrorCode error;
    co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, error));
    // Another part ended the connection and closed the socket; the read error is only a result of
    // that.
    if (connection->ended) break;
    // An orderly close or a plain end of stream is no failure, so the session returns without
    // throwing.
    if (error == websocket::error::closed || error == asio::error::eof) {
      connection->end(std::nullopt);
      break;
    }
    if (error) {
      connection->end(error.message());
      break;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    // Beast checks text messages for valid UTF-8 while reading them but leaves binary ones alone,
    // so those are checked here before decoding.
    if (!ws.got_text() && !corvel::isValidUtf8(text)) {
      connection->end("invalid utf-8 sequence in binary CorvelLink message");
      break;
    }
    std::optional<CorvelLinkEdgeMessage> message;
    try {
      message = decodeEdgeMessage(text);
    } catch (const ProtocolDecodeError& decodeError) {
      // A message that cannot be decoded ends the connection instead of being skipped.
      connection->end(decodeError.what());
      break;
    }
    co_await dispatch(connection, std::move(*message));
    if (connection->ended) break;
  }
  // Each way out of the loop has already ended the connection, so this keeps the recorded outcome.
  // The wait that follows lets writer and ticker finish with the socket before the callback is
  // removed.
  connection->end(connection->failure);
  while (connection->running > 0) co_await connection->done.wait();
  ws.control_callback();
  if (connection->failure) throw ConnectionError(*connection->failure);
}

// Runs without end: failed and orderly sessions alike are logged and followed by another attempt.
awaitable<void> runWebSocketGateway(std::string edgeUrl, corvel::SecretString sessionToken,
                                    std::shared_ptr<const GatewayConfig> config,
                                    TunnelTimings timings) {
  auto backoff = timings.initialBackoff;
  for (;;) {
    auto started = Clock::now();
    try {
      co_await runWebSocketSession(edgeUrl, sessionToken, config, timings);
      logLine("CorvelLink WebSocket disconnected; reconnecting");
    } catch (const std::exception& error) {
      logLine(std::string("CorvelLink WebSocket failed: ") + error.what() + "; reconnecting");
    }
    // The time includes connecting. With a first pause of 1 s and a maximum of 30 s, short
    // sessions are followed by pauses of 1, 2, 4, 8, 16 and then 30 s, and one session that
    // reaches stableConnection brings the pause back to 1 s.
    if (Clock::now() - started >= timings.stableConnection) backoff = timings.initialBackoff;
    co_await sleepFor(backoff);
    backoff = std::min(backoff * 2, timings.maximumBackoff);
  }
}

}  // namespace corvellink
