/*
 * Runs the gateway's end of one QUIC connection: it resolves the edge, completes the handshake,
 * sends a hello on its own stream, then accepts the edge's streams until accepting fails. The
 * first frame of a stream picks its path: a request answered with one message, a streamed response
 * relayed through a queue, or a WebSocket bridged to a loopback connection. The handlers share one
 * session with the loopback clients, the concurrency permits and the WebSocket ids already used.
 * An exception leaving a handler resets its stream, while a failed accept ends the whole gateway.
 */
#include "gateway/quic_transport.h"

#include <fstream>
#include <set>
#include <sstream>

#include "gateway/http_forwarding.h"
#include "gateway/quic_connection.h"
#include "gateway/streamed_response.h"
#include "gateway/websocket_bridge.h"
#include "gateway/websocket_transport.h"
#include "shared/foundation/build_identity.h"
#include "shared/foundation/unicode.h"

namespace corvellink {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStreamPermits = 128;
// Ids are kept for the life of the session, so this bounds the memory they take. Once 4096 are
// recorded, further WebSocket opens on the connection are refused.
constexpr std::size_t kMaximumSeenStreamIds = 4096;
constexpr std::uint64_t kStreamFailed = 0x100;  // application error code of a failed stream

// State common to the stream handlers of one connection. The permit count and the id set are
// changed without a lock, so the handlers must not run in parallel on several threads.
struct QuicSession {
  QuicSession(asio::any_io_executor executor, std::shared_ptr<const GatewayConfig> config)
      : executor(executor),
        config(std::move(config)),
        loopbackTls(makeClientTlsContext("")),
        buffered(std::make_shared<LoopbackHttpClient>(executor, loopbackTls)),
        streaming(std::make_shared<LoopbackHttpClient>(executor, loopbackTls)),
        permitFreed(executor) {}
  asio::any_io_executor executor;
  std::shared_ptr<const GatewayConfig> config;
  // Must stay declared ahead of the two clients: members are initialised in declaration order, and
  // both clients receive this context.
  std::shared_ptr<ssl::context> loopbackTls;
  std::shared_ptr<LoopbackHttpClient> buffered;
  std::shared_ptr<LoopbackHttpClient> streaming;
  int permits = kStreamPermits;
  AsyncEvent permitFreed;
  std::set<std::string> seenWebSocketStreams;
};

// Ends a single stream. The completion handler in runQuicGateway logs its text and resets the
// stream.
class StreamFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void writeMessage(QuicStream& stream, const CorvelLinkClientMessage& message) {
  writeQuicFrame(stream, encodeClientMessage(message));
}

// The edge may give a streamed request up with a request_abort on the same stream.
awaitable<void> watchForAbort(std::shared_ptr<QuicStream> stream, std::string requestId,
                              std::shared_ptr<CancelSignal> abort) {
  // One frame is read and no more: after the opening request, an abort is the only message
  // accepted here.
  std::string frame;
  try {
    frame = co_await readQuicFrame(*stream);
  } catch (const QuicError&) {
    co_return;  // the receiving side ended: nothing more to watch
  }
  try {
    auto message = decodeEdgeMessage(frame);
    if (message.type == CorvelLinkEdgeMessage::Type::requestAbort) {
      const auto& requestAbort = std::get<CorvelLinkRequestAbort>(message.payload);
      // The abort counts only if it names this request and its own validation reports no problem.
      if (requestAbort.requestId == requestId && !requestAbort.validate()) {
        abort->fire();
        co_return;
      }
    }
  } catch (const ProtocolDecodeError&) {
  }
  // Reached by an undecodable frame, another message type or an abort for a different request.
  // Watching stops, but the abort signal is not fired, so the response carries on.
  logLine("CorvelLink QUIC stream failed: invalid message on CorvelLink streamed HTTP request");
}

// Three coroutines cooperate: the forwarding one fills the queue, the watcher turns an edge abort
// into the cancel signal, and this one is the sole writer to the stream.
awaitable<void> streamQuicHttp(std::shared_ptr<QuicSession> session,
                               std::shared_ptr<QuicStream> stream,
                               CorvelLinkRequestEnvelope envelope) {
  // Copied now because the envelope is moved into the forwarding call, while the watcher still
  // needs the id.
  std::string requestId = envelope.requestId;
  auto queue = std::make_shared<OutgoingQueue>(session->executor, 32);
  auto abort = std::make_shared<CancelSignal>();
  // The completion handler below refers to these two locals, so this coroutine waits for
  // forwardingDone before it finishes the stream and returns.
  bool forwardingDone = false;
  AsyncEvent forwardingEnded(session->executor);
  asio::co_spawn(session->executor,
                 streamForwardRequestToChannel(session->config, std::move(envelope),
                                               session->streaming, queue, abort),
                 [queue, &forwardingDone, &forwardingEnded](std::exception_ptr) {
                   // Closing the queue lets the writing loop end even when forwarding stopped
                   // without producing a final message.
                   queue->close();
                   forwardingDone = true;
                   forwardingEnded.notifyAll();
                 });
  asio::co_spawn(session->executor, watchForAbort(stream, requestId, abort), asio::detached);
  while (auto message = co_await queue->pop()) {
    auto type = message->type();
    writeMessage(*stream, *message);
    // These two types conclude a response, so nothing queued after them is written.
    if (type == "response_end" || type == "response_abort") break;
  }
  abort->fire();  // a forwarding still running stops; its sender side is gone
  queue->close();
  while (!forwardingDone) co_await forwardingEnded.wait();
  stream->finish();
}

// Feeds the bridge from the stream's frames and the stream from the bridge's messages.
awaitable<void> pumpEdgeFrames(std::shared_ptr<QuicStream> stream,
                               std::shared_ptr<EdgeFrameQueue> queue) {
  for (;;) {
    std::string frame;
    try {
      frame = co_await readQuicFrame(*stream);
    } catch (const QuicError&) {
      break;
    }
    try {
      // A refused push means the consumer has gone, so the pump leaves without closing the queue
      // itself.
      if (!co_await queue->push(decodeEdgeMessage(frame))) co_return;
    } catch (const ProtocolDecodeError&) {
      break;
    }
  }
  // The end of the stream and an undecodable frame both arrive here. Closing the queue tells the
  // bridge that no more edge input will come.
  queue->close();
}

awaitable<void> pumpToEdge(std::shared_ptr<QuicStream> stream,
                           std::shared_ptr<OutgoingQueue> queue) {
  while (auto message = co_await queue->pop()) writeMessage(*stream, *message);
}

awaitable<void> quicWebSocket(std::shared_ptr<QuicSession> session,
                              std::shared_ptr<QuicStream> stream, CorvelLinkWebSocketOpen open) {
  // The size test comes first, so a full set refuses new ids too. Otherwise insert both records
  // the id and detects a duplicate. This happens before the local handshake, so an open that fails
  // later has still used up its id.
  if (session->seenWebSocketStreams.size() >= kMaximumSeenStreamIds ||
      !session->seenWebSocketStreams.insert(open.streamId).second) {
    throw StreamFailure("replayed CorvelLink QUIC WebSocket stream id");
  }
  // Kept apart from open, which is moved into the bridge further down, so abortWith does not
  // depend on it.
  std::string streamId = open.streamId;
  auto abortWith = [&](const char* code) {
    writeMessage(*stream,
                 {CorvelLinkWebSocketAbort{std::string(kWebSocketProtocol), streamId, 1, code}});
  };
  auto cancel = std::make_shared<CancelSignal>();
  std::optional<LocalWebSocketConnection> local;
  std::string failure;
  bool timedOut = false;
  {
    // The block limits the watchdog to the handshake. If it lived on, its ten seconds would also
    // cut off an established WebSocket. The expired flag has to be read before the block destroys
    // it.
    Watchdog limit(session->executor, 10s, cancel);
    try {
      local.emplace(
          co_await connectLocalWebSocket(session->config, open, session->loopbackTls, cancel));
    } catch (const std::exception& error) {
      // Only the text is kept here, because whether the failure was a timeout is not known until
      // the watchdog has been asked.
      failure = error.what();
    }
    timedOut = limit.expired();
  }
  if (!local) {
    // Checked ahead of the general case, since a connect cancelled by the watchdog also ends in an
    // exception. The edge gets a short code, while the thrown text goes to the gateway's log.
    if (timedOut) {
      abortWith("handshake_timeout");
      throw StreamFailure("local websocket handshake timed out");
    }
    abortWith("handshake_failed");
    throw StreamFailure(failure);
  }
  // Written directly, before pumpToEdge starts, so that the acknowledgement precedes every bridged
  // message on the stream.
  writeMessage(*stream, {local->ack});
  auto fromEdge = std::make_shared<EdgeFrameQueue>(session->executor, 32);
  auto toEdge = std::make_shared<OutgoingQueue>(session->executor, 128);
  asio::co_spawn(session->executor, pumpEdgeFrames(stream, fromEdge), asio::detached);
  bool pumped = false;
  AsyncEvent pumpEnded(session->executor);
  asio::co_spawn(session->executor, pumpToEdge(stream, toEdge),
                 [&pumped, &pumpEnded](std::exception_ptr) {
                   pumped = true;
                   pumpEnded.notifyAll();
                 });
  BridgeEndpoints endpoints{fromEdge, toEdge, true, nullptr};
  auto error =
      co_await bridgeWebSocketStream(std::move(*local), std::move(open), std::move(endpoints));
  // Closing the queue is what lets pumpToEdge end. Waiting for it keeps its writes ahead of
  // finish() and keeps the two locals its handler refers to in place until it has run.
  toEdge->close();
  while (!pumped) co_await pumpEnded.wait();
  // The detached reader may still be waiting for a frame; with the queue closed, its next push is
  // refused and it ends.
  fromEdge->close();
  // A bridge error leaves by exception, so the stream is reset and not finished as if it had
  // closed normally.
  if (error) throw StreamFailure(*error);
  stream->finish();
}

awaitable<void> handleQuicRequestStream(std::shared_ptr<QuicSession> session,
                                        std::shared_ptr<QuicStream> stream) {
  // An undecodable first frame throws from here and, like a wrong opening type, fails only this
  // stream.
  auto message = decodeEdgeMessage(co_await readQuicFrame(*stream));
  switch (message.type) {
    case CorvelLinkEdgeMessage::Type::request: {
      auto response = co_await runBufferedRequest(
          session->config, std::move(std::get<CorvelLinkRequestEnvelope>(message.payload)),
          session->buffered);
      CorvelLinkClientMessage answer{std::move(response)};
      writeMessage(*stream, answer);
      stream->finish();
      co_return;
    }
    case CorvelLinkEdgeMessage::Type::streamRequest:
      co_await streamQuicHttp(session, stream,
                              std::move(std::get<CorvelLinkRequestEnvelope>(message.payload)));
      co_return;
    case CorvelLinkEdgeMessage::Type::websocketOpen:
      co_await quicWebSocket(session, stream,
                             std::move(std::get<CorvelLinkWebSocketOpen>(message.payload)));
      co_return;
    default:
      throw StreamFailure("QUIC stream must start with request, stream request, or websocket open");
  }
}

// "host:port" or "[v6]:port".
std::pair<std::string, std::string> splitAddress(const std::string& address) {
  // The last colon is taken as the separator because an IPv6 host contains colons itself:
  // "[::1]:4433" becomes "::1" and "4433" once the brackets are removed. A missing colon or an
  // empty port is refused.
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    throw StartupError("failed to resolve QUIC edge address " + address,
                       {"invalid socket address syntax"});
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

// The file adds to the built-in local test authority and does not replace it. An absent or blank
// path gives the built-in text alone, which may be empty.
std::string caAuthorities(const std::optional<std::string>& path) {
  std::string pem = corvel::TavrinBuildEndpoints::localTestCertificateAuthorityPEM().value_or("");
  if (!path) return pem;
  std::string trimmed = corvel::trimWhiteSpace(*path);
  if (trimmed.empty()) return pem;
  std::ifstream file(trimmed);
  if (!file) {
    throw StartupError("failed to open QUIC CA PEM at " + trimmed, {"No such file or directory"});
  }
  std::stringstream content;
  content << file.rdbuf();
  // Keeps the last line of the first PEM text from running into the first line of the file.
  if (!pem.empty()) pem += "\n";
  return pem + content.str();
}

}  // namespace

awaitable<void> runQuicGateway(std::string quicAddr, std::string quicServerName,
                               std::optional<std::string> quicCaCertPem,
                               corvel::SecretString sessionToken,
                               std::shared_ptr<const GatewayConfig> config) {
  auto executor = co_await asio::this_coro::executor;
  auto [host, port] = splitAddress(quicAddr);
  asio::ip::udp::resolver resolver(executor);
  ErrorCode error;
  auto results =
      co_await resolver.async_resolve(host, port, asio::redirect_error(use_awaitable, error));
  if (error)
    throw StartupError("failed to resolve QUIC edge address " + quicAddr, {error.message()});
  std::optional<asio::ip::udp::endpoint> remote;
  // Takes the first IPv4 result in the resolver's order; remote stays empty if there is none.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      remote = entry.endpoint();
      break;
    }
  }
  if (!remote) throw StartupError("QUIC edge address " + quicAddr + " did not resolve");

  QuicTlsSettings tls;
  tls.serverName = corvel::trimWhiteSpace(quicServerName);
  tls.extraAuthoritiesPem = caAuthorities(quicCaCertPem);
  std::shared_ptr<QuicConnection> connection;
  try {
    connection = QuicConnection::connect(executor, *remote, tls);
  } catch (const QuicError& failure) {
    std::string text = failure.what();
    // The two causes are told apart only by how the error text begins, so rewording it in
    // QuicConnection::connect would send endpoint failures to the certificate branch below.
    if (text.starts_with("failed to create CorvelLink QUIC endpoint")) {
      throw StartupError("failed to create CorvelLink QUIC endpoint", {text});
    }
    throw StartupError("failed to read QUIC CA PEM certificate", {text});
  }
  std::ostringstream remoteText;
  remoteText << *remote;

  // The tunnel's liveness: every packet the edge sends is authenticated by the connection's
  // keys; keep-alives make sure one comes at least every ten seconds.
  auto health = config->health;
  health->begin(Clock::now());
  // Runs on each way out from here, including a failed handshake, so health never keeps reporting
  // a connection whose coroutine has gone.
  struct Disconnect {
    std::shared_ptr<ConnectionHealth> health;
    std::shared_ptr<QuicConnection> connection;
    ~Disconnect() {
      health->disconnected();
      connection->close(0, "gateway stopped");
    }
  } guard{health, connection};
  // Set before start() so that no early packet goes uncounted. It captures health alone; holding
  // the connection as well would make the connection own itself.
  connection->onAuthenticatedPacket = [health] { health->markAlive(Clock::now()); };
  connection->start();
  try {
    co_await connection->waitForHandshake();
  } catch (const QuicError& failure) {
    throw StartupError("failed to connect to CorvelLink QUIC edge at " + remoteText.str(),
                       {failure.what()});
  }
  health->markAlive(Clock::now());
  connection->setKeepAlive(10s);

  auto hello = connection->openBidiStream();
  writeQuicFrame(*hello,
                 encodeClientMessage(buildHello(*config, sessionToken, {"quic", "websocket"})));
  // The hello is a single frame, and requests use streams opened by the edge, so the gateway has
  // nothing more to send here.
  hello->finish();

  auto session = std::make_shared<QuicSession>(executor, config);
  // Heartbeat expiry ends the connection as on the WebSocket transport.
  asio::co_spawn(
      executor,
      [connection, health]() -> awaitable<void> {
        // Expiry is polled once a second, so it is noticed about a second late at most. The lambda
        // is handed to co_spawn uncalled, which keeps its captures alive as long as the coroutine;
        // calling it here would leave them dangling.
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (!connection->ended()) {
          if (health->expired(Clock::now())) {
            connection->close(0, "CorvelLink authenticated heartbeat expired");
            co_return;
          }
          tick.expires_after(1s);
          co_await tick.async_wait(use_awaitable);
        }
      },
      asio::detached);

  for (;;) {
    std::shared_ptr<QuicStream> stream;
    try {
      stream = co_await connection->acceptStream();
    } catch (const QuicError& failure) {
      throw StartupError(failure.what());
    }
    while (session->permits <= 0) co_await session->permitFreed.wait();
    // Taken before the handler is spawned and given back in its completion handler, whether it
    // succeeded or threw. With 128 handlers running the count is 0, so the next accepted stream
    // waits above and accepting pauses with it.
    --session->permits;
    asio::co_spawn(executor, handleQuicRequestStream(session, stream),
                   [session, stream](std::exception_ptr failure) {
                     ++session->permits;
                     session->permitFreed.notifyAll();
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       logLine(std::string("CorvelLink QUIC stream failed: ") + error.what());
                     }
                     // Reached only after a failure, since a handler that succeeds finishes its
                     // own stream. The connection and the other streams are left alone.
                     stream->reset(kStreamFailed);
                   });
  }
}

}  // namespace corvellink
