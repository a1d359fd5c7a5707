/*
 * Carries a visitor's request to an application's loopback port and brings the answer back. The
 * request is validated, rebuilt as an HTTP/1.1 message with filtered headers and sent over a
 * pooled or new connection, which the resulting exchange then owns. Reading the body to its end
 * can hand the connection back to the pool; dropping the exchange earlier closes it. The buffered
 * path collects the body under a size limit and turns a GatewayError into a 502 or 504. One cancel
 * signal runs through it all, its hook re-aimed as the connection changes hands.
 */
#include "gateway/http_forwarding.h"

#include <sys/socket.h>

#include <cstdio>
#include <limits>

#include "gateway/request_validation.h"
#include "shared/foundation/unicode.h"

namespace corvellink {
namespace {

using Kind = GatewayError::Kind;

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(toBeast(a), toBeast(b));
}

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenCharacter(c)) return false;
  }
  return true;
}

// A header value may hold anything but control characters other than tab.
bool isValidHeaderValue(std::string_view value) {
  for (char c : value) {
    // char may be signed: without the cast 0xC3 would be negative, count as below 0x20 and be
    // refused.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// Stricter than isValidHeaderValue: bytes from 0x80 up fail too. Request values with UTF-8
// therefore pass, while answer values with it are left out.
bool isVisibleAscii(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return false;
  }
  return true;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isRetryableOnFreshConnection(const ErrorCode& error) {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::broken_pipe || error == http::error::end_of_stream;
}

// An idle connection whose peer has gone reads as closed without waiting.
bool looksAlive(NetStream& stream) {
  int fd = stream.lowest().socket().native_handle();
  char byte;
  // The peek leaves a waiting byte in the socket, and MSG_DONTWAIT keeps the call from blocking.
  // Only "nothing to read yet" counts as alive: 0 is the peer's close, and 1 is data no request
  // asked for, which would be taken for the start of the next answer.
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

void logLine(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

bool shouldForwardHeader(std::string_view name) {
  for (std::string_view dropped : {"host", "connection", "x-real-ip", "x-forwarded-for",
                                   "true-client-ip", "cf-connecting-ip"}) {
    if (iequals(name, dropped)) return false;
  }
  return true;
}

LoopbackExchange::LoopbackExchange(std::shared_ptr<LoopbackHttpClient> client, std::string poolKey,
                                   std::unique_ptr<NetStream> stream)
    : client_(std::move(client)),
      poolKey_(std::move(poolKey)),
      stream_(std::move(stream)),
      parser_(std::make_unique<http::response_parser<http::buffer_body>>()) {
  parser_->header_limit(65536);
  // Beast's default limit would cut off a long stream, so the body is unbounded here and the
  // buffered caller counts for itself.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

LoopbackExchange::~LoopbackExchange() = default;

void LoopbackExchange::abort() {
  // After a clean end with keep-alive the stream belongs to the pool and stream_ is null, so a
  // late abort leaves it alone.
  if (stream_) stream_->close();
}

awaitable<std::optional<std::string>> LoopbackExchange::readSome(std::size_t limit) {
  for (;;) {
    // The end is acted on once: finished_ keeps a repeated call from returning the connection
    // twice. Bytes left in buffer_ lie beyond this answer and would be lost with the exchange, so
    // such a connection is not reused.
    if (finished_ || parser_->is_done()) {
      if (!finished_) {
        finished_ = true;
        if (parser_->keep_alive() && buffer_.size() == 0 && stream_) {
          client_->giveBack(poolKey_, std::move(stream_));
        }
      }
      co_return std::nullopt;
    }
    if (chunkSize_ < limit) {
      chunk_ = std::make_unique_for_overwrite<char[]>(limit);
      chunkSize_ = limit;
    }
    // The parser advances the pointer and lowers the size as it writes, so both are set anew for
    // each read. A read that brings only framing, such as a chunk header, fills nothing and the
    // loop goes on.
    parser_->get().body().data = chunk_.get();
    parser_->get().body().size = limit;
    parser_->get().body().more = true;
    ErrorCode error;
    // Some, not all: a streamed body's pieces go on as they arrive.
    co_await http::async_read_some(*stream_, buffer_, *parser_,
                                   asio::redirect_error(use_awaitable, error));
    // need_buffer only says that the piece is full; the rest of the body comes with the next call.
    if (error == http::error::need_buffer) error = {};
    if (error) throw GatewayError(Kind::Upstream, error.message());
    // size now holds the room left: with a limit of 65536 and 65000 left, 536 bytes arrived.
    std::size_t filled = limit - parser_->get().body().size;
    if (filled > 0) co_return std::string(chunk_.get(), filled);
  }
}

LoopbackHttpClient::LoopbackHttpClient(asio::any_io_executor executor,
                                       std::shared_ptr<ssl::context> tls)
    : executor_(std::move(executor)), tls_(std::move(tls)) {}

// Takes entries for the key out one by one until one is young enough and still open. A rejected
// stream is closed as `idle` leaves scope; null tells send() to connect anew.
std::unique_ptr<NetStream> LoopbackHttpClient::takeIdle(const std::string& key) {
  auto now = std::chrono::steady_clock::now();
  while (true) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto idle = std::move(it->second);
    idle_.erase(it);
    if (now - idle.since < kIdleTimeout && looksAlive(*idle.stream)) return std::move(idle.stream);
  }
}

void LoopbackHttpClient::giveBack(const std::string& key, std::unique_ptr<NetStream> stream) {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(idle_, [&](const auto& entry) { return now - entry.second.since >= kIdleTimeout; });
  idle_.emplace(key, Idle{std::move(stream), now});
}

awaitable<std::unique_ptr<LoopbackExchange>> LoopbackHttpClient::send(
    const TargetUrl& target, http::request<http::vector_body<std::uint8_t>> request,
    std::shared_ptr<CancelSignal> cancel) {
  std::string key = target.scheme + "://" + target.host + ":" + std::to_string(target.port);
  bool isHead = request.method() == http::verb::head;
  for (int attempt = 0;; ++attempt) {
    // The second attempt passes the pool by, since another kept connection could be just as stale.
    auto stream = attempt == 0 ? takeIdle(key) : nullptr;
    bool reused = stream != nullptr;
    if (!stream) {
      try {
        std::string port = std::to_string(target.port);
        stream = std::make_unique<NetStream>(co_await connectNetStream(
            target.host, port, target.scheme == "https", target.host, tls_, kConnectTimeout));
      } catch (const boost::system::system_error& error) {
        throw GatewayError(Kind::Upstream, error.code() == beast::error::timeout
                                               ? std::string("connection timed out")
                                               : error.code().message());
      }
    }
    // The connect sets no hook of its own, so a cancel that came meanwhile is noticed here, before
    // the request is written.
    if (cancel->fired()) throw GatewayError(Kind::Upstream, "request cancelled");
    NetStream* raw = stream.get();
    // The stream moves into the exchange by pointer, so `raw` keeps its address until the hook is
    // cleared below.
    cancel->setHook([raw] { raw->close(); });
    auto exchange = std::make_unique<LoopbackExchange>(shared_from_this(), key, std::move(stream));
    ErrorCode error;
    // `request` is written in place and kept, so that a second attempt can send the same message.
    co_await http::async_write(*exchange->stream_, request,
                               asio::redirect_error(use_awaitable, error));
    if (!error) {
      // Interim answers (100 Continue and the like) are skipped; 101 is final.
      for (;;) {
        co_await http::async_read_header(*exchange->stream_, exchange->buffer_, *exchange->parser_,
                                         asio::redirect_error(use_awaitable, error));
        if (error) break;
        unsigned status = exchange->parser_->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
        // A parser reads one message only, so after a 100 or 103 a new one is needed, with its
        // limits set again. buffer_ stays: it may already hold the start of the next head.
        exchange->parser_ = std::make_unique<http::response_parser<http::buffer_body>>();
        exchange->parser_->header_limit(65536);
        exchange->parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      }
    }
    cancel->clearHook();
    if (!error) {
      // An answer to HEAD may state a Content-Length with no body behind it; without this a reader
      // would wait for bytes that never come.
      if (isHead) exchange->parser_->skip(true);
      // This hook stays set after the return, so that a cancel also ends a body read. It may
      // outlive the exchange, hence the check before the raw pointer is used.
      cancel->setHook([exchange = exchange.get(), alive = exchange->lifetime()] {
        if (!alive.expired()) exchange->abort();
      });
      co_return exchange;
    }
    // Must come before the retry: the hook closes the socket, which can look like the
    // application's own close, and a cancelled request would be sent again.
    if (cancel->fired()) throw GatewayError(Kind::Upstream, "request cancelled");
    // A second attempt needs a pooled connection, an error that means the peer closed it, and no
    // byte of an answer in buffer_. A new connection that fails the same way is reported at once.
    if (reused && attempt == 0 && isRetryableOnFreshConnection(error) &&
        exchange->buffer_.size() == 0) {
      continue;  // the application closed a kept-alive connection meanwhile
    }
    throw GatewayError(Kind::Upstream, error.message());
  }
}

CorvelLinkResponseEnvelope gatewayErrorResponse(const std::string& requestId, std::uint16_t status,
                                                std::string_view message) {
  return {requestId, status, {}, encodeBody(message)};
}

awaitable<ForwardedResponse> startForwardRequest(std::shared_ptr<const GatewayConfig> config,
                                                 CorvelLinkRequestEnvelope envelope,
                                                 std::int64_t now,
                                                 std::shared_ptr<LoopbackHttpClient> client,
                                                 std::shared_ptr<CancelSignal> cancel) {
  // Comes first because it yields both the lease, which names the port to connect to, and the
  // decoded body.
  auto validated = validateRequest(*config, envelope, now);
  auto target = targetUrl(validated.lease.binding().loopbackUrl, envelope.pathAndQuery);
  if (!isToken(envelope.method)) throw GatewayError(Kind::MethodNotAllowed);

  http::request<http::vector_body<std::uint8_t>> request;
  request.version(11);
  request.method_string(envelope.method);
  request.target(target.target);
  if (!isValidHeaderValue(envelope.route.hostname)) {
    throw GatewayError(Kind::Upstream, "invalid HTTP header value");
  }
  request.set(http::field::host, envelope.route.hostname);
  bool hasAccept = false;
  for (const auto& header : envelope.headers) {
    if (!shouldForwardHeader(header.name)) continue;
    // The body arrives whole: its framing is ours to state, never the visitor's.
    if (iequals(header.name, "content-length") || iequals(header.name, "transfer-encoding")) {
      continue;
    }
    if (!isToken(header.name)) throw GatewayError(Kind::Upstream, "invalid HTTP header name");
    if (!isValidHeaderValue(header.value)) {
      throw GatewayError(Kind::Upstream, "invalid HTTP header value");
    }
    hasAccept |= iequals(header.name, "accept");
    // insert rather than set, so a name that is sent twice stays as two fields.
    request.insert(header.name, header.value);
  }
  if (!hasAccept) request.set(http::field::accept, "*/*");
  request.body() = std::move(validated.body);
  request.content_length(request.body().size());

  auto exchange = co_await client->send(target, std::move(request), cancel);
  auto& head = exchange->parser().get();
  ForwardedResponse forwarded{nullptr,
                              static_cast<std::uint16_t>(head.result_int()),
                              {},
                              envelope.requestId,
                              std::move(validated.lease),
                              false};
  auto contentType = head.find(http::field::content_type);
  if (contentType != head.end() && isVisibleAscii(toStd(contentType->value()))) {
    std::string_view value = toStd(contentType->value());
    // "text/event-stream; charset=utf-8" is cut to "text/event-stream"; with no semicolon find
    // gives npos and the whole value stays.
    value = value.substr(0, value.find(';'));
    forwarded.isSse = iequals(corvel::trimWhiteSpace(value), "text/event-stream");
  }
  // Only the answer's content type shows that it is an event stream, so the capability is checked
  // after sending. The throw drops the exchange and with it the connection.
  if (forwarded.isSse && !forwarded.lease.binding().capabilities.sse) {
    throw GatewayError(Kind::CapabilityUnavailable);
  }
  for (const auto& field : head) {
    auto name = toStd(field.name_string());
    auto value = toStd(field.value());
    if (!shouldForwardHeader(name) || !isVisibleAscii(value)) continue;
    forwarded.headers.push_back({lowerAscii(name), std::string(value)});
  }
  forwarded.exchange = std::move(exchange);
  co_return forwarded;
}

awaitable<CorvelLinkResponseEnvelope> forwardRequest(std::shared_ptr<const GatewayConfig> config,
                                                     CorvelLinkRequestEnvelope envelope,
                                                     std::int64_t now,
                                                     std::shared_ptr<LoopbackHttpClient> client,
                                                     std::shared_ptr<CancelSignal> cancel) {
  auto forwarded = co_await startForwardRequest(config, std::move(envelope), now, client, cancel);
  auto declared = forwarded.exchange->parser().content_length();
  // A declared 26214401 bytes fails before any body is read, 26214400 passes. The loop below
  // counts again, because a chunked answer declares no length.
  if (declared && *declared > kMaximumBufferedResponseBytes) {
    throw GatewayError(Kind::ResponseTooLarge);
  }
  std::string body;
  if (declared) body.reserve(static_cast<std::size_t>(*declared));
  while (auto piece = co_await forwarded.exchange->readSome(65536)) {
    if (body.size() + piece->size() > kMaximumBufferedResponseBytes) {
      throw GatewayError(Kind::ResponseTooLarge);
    }
    body += *piece;
  }
  cancel->clearHook();
  co_return CorvelLinkResponseEnvelope{forwarded.requestId, forwarded.status,
                                       std::move(forwarded.headers), encodeBody(body)};
}

awaitable<CorvelLinkResponseEnvelope> runBufferedRequest(
    std::shared_ptr<const GatewayConfig> config, CorvelLinkRequestEnvelope envelope,
    std::shared_ptr<LoopbackHttpClient> client) {
  std::string requestId = envelope.requestId;
  std::int64_t now = currentUnixTimestamp();
  auto cancel = std::make_shared<CancelSignal>();
  Watchdog watchdog(co_await asio::this_coro::executor, std::chrono::seconds(60), cancel);
  std::string failure;
  try {
    co_return co_await forwardRequest(config, std::move(envelope), now, client, cancel);
  } catch (const GatewayError& error) {
    failure = error.what();
  }
  // A time-out arrives as an ordinary GatewayError caused by the cancel; only the watchdog tells
  // it from a real failure, and so 504 from 502.
  if (watchdog.expired()) {
    co_return gatewayErrorResponse(requestId, 504, "corvellink gateway request timed out");
  }
  logLine("CorvelLink HTTP request " + requestId + " failed locally: " + failure);
  co_return gatewayErrorResponse(requestId, 502, "corvellink gateway request failed");
}

}  // namespace corvellink
