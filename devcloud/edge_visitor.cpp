/*
 * Accepts plain HTTP/1.x connections from visitors and answers each request through the tunnel of
 * the gateway whose app the Host header names. A connection's coroutine loops in run(): read a
 * header, let serve() check route, method and size, then forward the request buffered, streamed or
 * as a WebSocket. Each forwarding path follows the same order: begin an exchange, send the
 * message, pop the answers from the exchange's inbox, end the exchange. A request refused before
 * it reaches the gateway gets a fixed text answer from the edge. An upgraded connection leaves the
 * HTTP loop for good and is served by two coroutines sharing a SocketBridge. The listener keeps a
 * registry of live sockets, so that stop() can close them and make the waiting coroutines unwind.
 */
#include "devcloud/edge_visitor.h"

#include <spdlog/spdlog.h>

#include <boost/beast/websocket.hpp>

#include "devcloud/edge.h"
#include "devcloud/https_server.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {
namespace {

using Request = http::request<http::string_body>;
using Parser = http::request_parser<http::string_body>;

// The texts the desktop's route probe matches.
constexpr std::string_view kResolverUnavailable = "edge resolver unavailable";
constexpr std::string_view kDeviceOffline = "corvellink device offline";
constexpr std::string_view kNoServer = "no available server";
constexpr std::string_view kGatewayRejected = "corvellink gateway rejected request";
// Compared with, not sent: forwardBuffered recognises a 502 with no headers and exactly this body
// as the gateway's own failure and replaces it with kGatewayRejected.
constexpr std::string_view kGatewayFailedBody = "corvellink gateway request failed";

// Completion handler of the coroutines spawned here. The pointer is null when a coroutine returned
// normally; otherwise the exception is logged, so one connection's failure does not reach the
// io_context.
void logEnd(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    spdlog::warn("visitor connection ended: {}", error.what());
  }
}

// Beast takes Boost's string view, so this rewraps pointer and length without a copy; the text
// must outlive the call that uses the result.
beast::string_view bsv(std::string_view text) { return {text.data(), text.size()}; }

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a signed
// char gives for bytes from 0x80 up.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs, the optional whitespace HTTP allows around list items. The result points
// into the argument's storage and may be empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

/// Hop-by-hop names: they describe one connection, not the request, and never travel on.
bool isHopByHop(std::string_view name) {
  // The comparison is exact, so callers must pass a lower-case name. content-length is in the list
  // because each side of the edge frames its own message and computes its own length.
  static constexpr std::string_view kNames[] = {
      "connection", "keep-alive",     "proxy-connection", "transfer-encoding", "te",
      "trailer",    "upgrade",        "content-length",   "expect",            "proxy-authorization",
      "proxy-authenticate"};
  for (auto known : kNames) {
    if (known == name) return true;
  }
  return false;
}

/// The visitor's headers that go into the envelope: lower-case names, no hop-by-hop ones (nor
/// those the Connection header names), only values that are UTF-8.
std::vector<EdgeHeader> forwardedHeaders(const Request& request, bool webSocket) {
  // Collecting the names takes a pass of its own, since a Connection header may come after the
  // header it names. With "Connection: keep-alive, X-Trace" the list becomes "keep-alive" and
  // "x-trace", and the second pass drops X-Trace wherever it stands.
  std::vector<std::string> connectionNamed;
  for (const auto& field : request) {
    if (!beast::iequals(field.name_string(), "connection")) continue;
    std::string_view value(field.value().data(), field.value().size());
    // The bound is <= so that a value ending in a comma still gives a last, empty item: for "a,"
    // the second round starts at 2, which is the size, finds no comma and breaks.
    for (std::size_t start = 0; start <= value.size();) {
      auto comma = value.find(',', start);
      auto item = trim(value.substr(start, comma == std::string_view::npos ? value.npos
                                                                           : comma - start));
      if (!item.empty()) connectionNamed.push_back(lower(item));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::vector<EdgeHeader> out;
  for (const auto& field : request) {
    std::string name = lower(std::string_view(field.name_string().data(), field.name_string().size()));
    std::string value(field.value());
    // Host is left out because the hostname has already been used to resolve the target, which is
    // handed to the edge separately.
    if (isHopByHop(name) || name == "host") continue;
    // These headers negotiate the visitor's own handshake, which the edge completes itself; the
    // subprotocols travel in the open message instead.
    if (webSocket && name.starts_with("sec-websocket-")) continue;
    if (std::find(connectionNamed.begin(), connectionNamed.end(), name) != connectionNamed.end()) {
      continue;
    }
    if (!isValidUtf8(name) || !isValidUtf8(value)) continue;
    out.push_back({std::move(name), std::move(value)});
  }
  return out;
}

// Decides between streamed and buffered forwarding. A whole list item must match, ignoring case:
// "text/html, text/event-stream" counts, while an item with parameters such as
// "text/event-stream;q=0.9" does not.
bool acceptsEventStream(const Request& request) {
  for (const auto& field : request) {
    if (!beast::iequals(field.name_string(), "accept")) continue;
    std::string_view value(field.value().data(), field.value().size());
    for (std::size_t start = 0; start <= value.size();) {
      auto comma = value.find(',', start);
      auto item = trim(value.substr(start, comma == std::string_view::npos ? value.npos
                                                                           : comma - start));
      if (beast::iequals(bsv(item), "text/event-stream")) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

/// The path and query the envelope carries, from an origin-form or absolute-form target.
std::optional<std::string> pathAndQueryOf(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() &&
        beast::iequals(bsv(target.substr(0, scheme.size())), bsv(scheme))) {
      auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  // What is left must be a plain path. "//host/x" is refused because it could be read as naming
  // another host, and so is "*", which does not start with a slash.
  if (!target.starts_with('/') || target.starts_with("//")) return std::nullopt;
  if (target.find("://") != std::string_view::npos) return std::nullopt;
  for (char c : target) {
    if (c == '\0' || c == '\r' || c == '\n' || c == '#' || c == '\\') return std::nullopt;
  }
  if (!isValidUtf8(target)) return std::nullopt;
  return std::string(target);
}

/// The subprotocols the visitor offered, in order; absent when one is not a token, one repeats
/// or there are more than 32.
std::optional<std::vector<std::string>> offeredSubprotocols(const Request& request) {
  // No header at all gives an empty list, which is different from an absent one: bridgeWebSocket
  // accepts the first as "nothing offered" and answers 400 to the second.
  std::vector<std::string> out;
  for (const auto& field : request) {
    if (field.name() != http::field::sec_websocket_protocol) continue;
    std::string_view value(field.value().data(), field.value().size());
    for (std::size_t start = 0; start <= value.size();) {
      auto comma = value.find(',', start);
      auto item = trim(value.substr(start, comma == std::string_view::npos ? value.npos
                                                                           : comma - start));
      if (!isSubprotocol(item)) return std::nullopt;
      if (std::find(out.begin(), out.end(), item) != out.end()) return std::nullopt;
      out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (out.size() > 32) return std::nullopt;
  return out;
}

// An empty list in the policy allows every method. Otherwise the visitor's method is upper-cased
// before the lookup, so "get" matches an entry normalised to "GET".
bool methodAllowed(const EdgePolicy& policy, std::string_view method) {
  if (policy.allowedMethods.empty()) return true;
  auto methods = normalisedMethods(policy.allowedMethods);
  if (!methods) return true;  // an unhashable policy: the gateway refuses it, not the edge
  std::string upper(method);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::find(methods->begin(), methods->end(), upper) != methods->end();
}

/// An answer of the edge itself: a fixed text, the edge header, no caching.
http::response<http::string_body> edgeAnswer(unsigned status, std::string_view text,
                                             unsigned version, bool keepAlive) {
  // keepAlive decides whether the connection survives the answer, so callers pass false while
  // unread body bytes may still be on the wire. The text gets a newline, and prepare_payload sets
  // the length from the finished body, which is why it comes last.
  http::response<http::string_body> out{static_cast<http::status>(status), version};
  out.set(bsv(kEdgeHeader), "devcloud");
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.set(http::field::cache_control, "no-store");
  out.keep_alive(keepAlive);
  out.body() = std::string(text) + "\n";
  out.prepare_payload();
  return out;
}

/// Copies the gateway's answer headers onto a visitor response, less those of one connection.
template <class Message>
void copyAnswerHeaders(Message& out, const std::vector<EdgeHeader>& headers) {
  for (const auto& header : headers) {
    std::string name = lower(header.name);
    // The gateway's own edge header is skipped here and set below, so the visitor sees exactly
    // one, with the edge's value.
    if (isHopByHop(name) || name == kEdgeHeader || name.empty()) continue;
    // A value with control bytes other than a tab is dropped whole. A CR or LF let through would
    // end the header line and start another one in the visitor's response.
    bool printable = std::all_of(header.value.begin(), header.value.end(), [](char c) {
      auto byte = static_cast<unsigned char>(c);
      return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
    if (!printable) continue;
    // insert, unlike set, keeps repeated names, so several Set-Cookie headers arrive as several
    // headers.
    out.insert(bsv(name), header.value);
  }
  out.set(bsv(kEdgeHeader), "devcloud");
}

// Returns the first header with that name, ignoring case, or nothing when there is none.
std::optional<std::string> headerValue(const std::vector<EdgeHeader>& headers,
                                       std::string_view name) {
  for (const auto& header : headers) {
    if (beast::iequals(bsv(header.name), bsv(name))) return header.value;
  }
  return std::nullopt;
}

// 1xx is excluded because these are interim answers and the gateway's status is written as the
// final one.
bool validStatus(unsigned status) { return status >= 200 && status <= 599; }

struct Refusal {
  unsigned status;
  std::string_view text;
};

// Turns the code of a gateway's abort into an HTTP answer. This works only as long as no response
// byte has gone out; later aborts can just cut the connection. Codes not listed become 502.
Refusal refusalForAbort(std::string_view code) {
  if (code == "gateway_busy") return {503, "corvellink gateway is busy"};
  if (code == "response_head_timeout" || code == "handshake_timeout") {
    return {504, "corvellink gateway timed out"};
  }
  return {502, kGatewayRejected};
}

/// One visitor connection: requests one after another, until one of them cannot keep it.
class VisitorConnection {
 public:
  // Reports the socket's address as soon as the connection exists, so that the listener can close
  // it. The address holds only until stream_ is moved away; bridgeWebSocket calls track_ again
  // after each move.
  VisitorConnection(Edge& edge, const VisitorLimits& limits, tcp::socket socket,
                    std::function<void(tcp::socket*)> track)
      : edge_(edge), limits_(limits), stream_(std::move(socket)), track_(std::move(track)) {
    track_(&stream_.socket());
  }

  asio::awaitable<void> run();

 private:
  // What run() does next: read another request, shut the sending side down and finish, or return
  // at once because stream_ has been moved into a WebSocket and must not be touched again.
  enum class After { keep, close, handedOver };

  asio::awaitable<After> serve(Parser& parser);
  asio::awaitable<After> answer(http::response<http::string_body> response);
  asio::awaitable<After> forwardBuffered(const EdgeTarget& target, EdgeRequest request,
                                         const Request& visitor);
  asio::awaitable<After> forwardStreamed(const EdgeTarget& target, EdgeRequest request,
                                         const Request& visitor);
  asio::awaitable<After> bridgeWebSocket(const EdgeTarget& target, std::string pathAndQuery,
                                         const Request& visitor);

  Edge& edge_;
  // A reference to the listener's limits, which must therefore outlive the connection.
  const VisitorLimits& limits_;
  beast::tcp_stream stream_;
  // Lives as long as the connection, not one request: bytes read beyond the end of a request are
  // the beginning of the next and stay here for the next round.
  beast::flat_buffer buffer_;
  std::function<void(tcp::socket*)> track_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
};

// Serves requests in sequence on one connection. Two deadlines apply: firstByte limits the wait
// between requests, and request limits the reading of one once its first bytes are there.
asio::awaitable<void> VisitorConnection::run() {
  boost::system::error_code ec;
  for (;;) {
    // With pipelined requests the buffer may already hold the next one. Waiting for the socket
    // then could stall, since the visitor may send nothing more until it is answered.
    if (buffer_.size() == 0) {
      stream_.expires_after(limits_.firstByte);
      std::size_t read = co_await stream_.async_read_some(
          buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // closed, idle too long or stopped
      buffer_.commit(read);
    }
    // This deadline also covers the body, as serve() does not renew it before reading on; it is
    // replaced when an answer is written. The parser is new in each round because a Beast parser
    // handles a single message.
    stream_.expires_after(limits_.request);
    Parser parser;
    parser.header_limit(limits_.maxHeaderBytes);
    parser.body_limit(limits_.maxBodyBytes);
    co_await http::async_read_header(stream_, buffer_, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The version and keep-alive wish of a request that failed to parse are not known, so these
      // answers assume HTTP/1.1 and close. body_limit can come up already here, when
      // Content-Length exceeds the limit. Timeouts and socket errors belong to another error
      // category and end the connection silently.
      if (ec == http::error::header_limit) {
        co_await answer(edgeAnswer(431, "request headers too large", 11, false));
      } else if (ec == http::error::body_limit) {
        co_await answer(edgeAnswer(413, "request body too large", 11, false));
      } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
                 ec.category() == http::make_error_code(http::error::bad_target).category()) {
        co_await answer(edgeAnswer(400, "malformed request", 11, false));
      }
      co_return;
    }
    version_ = parser.get().version();
    keepAlive_ = parser.get().keep_alive();
    After after = co_await serve(parser);
    if (after == After::handedOver) co_return;
    if (after == After::close) break;
  }
  // Closes the sending side first, so the visitor reads the end of the stream after the last
  // answer.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Writes a complete response and tells run() whether the connection can go on. It cannot if the
// write failed, the visitor asked to close, or the response itself says close.
asio::awaitable<VisitorConnection::After> VisitorConnection::answer(
    http::response<http::string_body> response) {
  boost::system::error_code ec;
  if (!keepAlive_) response.keep_alive(false);
  bool keep = response.keep_alive();
  stream_.expires_after(limits_.write);
  co_await http::async_write(stream_, response, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec || !keep ? After::close : After::keep;
}

// The checks run from route to method to declared size, before any of the body is read, so a
// refused request costs no upload. What passes goes to one of three paths: WebSocket, streamed or
// buffered.
asio::awaitable<VisitorConnection::After> VisitorConnection::serve(Parser& parser) {
  const Request& header = parser.get();
  // Until the body is read, an answer must end the connection.
  bool bodyPending = !parser.is_done();
  auto refuse = [&](unsigned status, std::string_view text) {
    return answer(edgeAnswer(status, text, version_, keepAlive_ && !bodyPending));
  };

  auto hostname = visitorHostname(std::string_view(header[http::field::host].data(),
                                                   header[http::field::host].size()));
  if (!hostname) co_return co_await refuse(400, "a Host header naming an app is required");
  EdgeTarget target = edge_.resolve(*hostname);
  if (target.state == RouteState::unknown) co_return co_await refuse(503, kResolverUnavailable);
  if (target.state == RouteState::deviceParked || !target.tunnel) {
    co_return co_await refuse(503, kDeviceOffline);
  }
  auto pathAndQuery =
      pathAndQueryOf(std::string_view(header.target().data(), header.target().size()));
  if (!pathAndQuery) co_return co_await refuse(400, "invalid request target");
  std::string method(header.method_string());
  if (!methodAllowed(target.policy, method)) {
    co_return co_await refuse(405, "method not allowed for this app");
  }
  // The stricter limit counts: if the policy allows 50 MB and the server 20 MB, the body may have
  // 20 MB.
  std::uint64_t bodyLimit = std::min<std::uint64_t>(target.policy.maxBodyBytes,
                                                    limits_.maxBodyBytes);
  // Catches a body that declares its length. A chunked one has none, so it passes here and is
  // measured against the same limit while it is read.
  if (auto length = parser.content_length(); length && *length > bodyLimit) {
    co_return co_await refuse(413, "request body too large");
  }
  if (websocket::is_upgrade(header)) {
    co_return co_await bridgeWebSocket(target, std::move(*pathAndQuery), header);
  }

  boost::system::error_code ec;
  if (!parser.is_done()) {
    // Such a visitor holds its body back until it is told to go on. The interim answer goes out
    // only now, after the checks, so that a refusal above reaches the visitor instead.
    if (auto expect = header[http::field::expect]; beast::iequals(expect, "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, version_};
      co_await http::async_write(stream_, proceed, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return After::close;
    }
    parser.body_limit(bodyLimit);
    co_await http::async_read(stream_, buffer_, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      // Closing is required here: the rest of the body is unread and would be parsed as the next
      // request.
      co_return co_await answer(edgeAnswer(413, "request body too large", version_, false));
    }
    if (ec) co_return After::close;
  }
  const Request& visitor = parser.get();
  EdgeRequest request = edge_.makeRequest(target, method, std::move(*pathAndQuery),
                                          forwardedHeaders(visitor, /*webSocket=*/false),
                                          visitor.body());
  if (edge_.streamsAll() || acceptsEventStream(visitor)) {
    co_return co_await forwardStreamed(target, std::move(request), visitor);
  }
  co_return co_await forwardBuffered(target, std::move(request), visitor);
}

// One request message goes out and one complete answer comes back. Each return after beginExchange
// is preceded by endExchange, so that the id does not keep occupying one of the tunnel's limited
// places.
asio::awaitable<VisitorConnection::After> VisitorConnection::forwardBuffered(
    const EdgeTarget& target, EdgeRequest request, const Request& visitor) {
  // A shared pointer of its own keeps the tunnel object alive across the waits below, even when
  // the tunnel closes meanwhile.
  auto tunnel = target.tunnel;
  auto exchange = tunnel->beginExchange(ExchangeKind::request, request.requestId);
  if (!exchange) co_return co_await answer(edgeAnswer(503, kNoServer, version_, keepAlive_));
  std::string text = requestMessage(request, /*streamed=*/false);
  // The measure is the encoded message, not the raw body, so a body within the route's limit can
  // still be too large here.
  if (text.size() > tunnel->maxMessageBytes()) {
    // The body fits the route but not one message of this tunnel's transport.
    tunnel->endExchange(request.requestId);
    co_return co_await answer(edgeAnswer(413, "request body too large", version_, false));
  }
  // Must come before send(), which moves the text away.
  edge_.recordMessage("to_gateway", tunnel->deviceId(), parseGatewayMessage(text), text.size());
  if (!tunnel->send(request.requestId, std::move(text))) {
    tunnel->endExchange(request.requestId);
    co_return co_await answer(edgeAnswer(503, kDeviceOffline, version_, keepAlive_));
  }
  auto popped = co_await exchange->inbox.pop(std::chrono::steady_clock::now() + limits_.answer);
  tunnel->endExchange(request.requestId);
  // An empty result has three causes: the deadline passed (504), the tunnel closed (503), or the
  // inbox was closed for another reason (502). The exchange is still readable after endExchange
  // because this coroutine holds a share of it.
  if (!popped.item) {
    if (popped.timedOut) {
      co_return co_await answer(
          edgeAnswer(504, "corvellink gateway did not answer in time", version_, keepAlive_));
    }
    if (exchange->failure == "tunnel_closed") {
      co_return co_await answer(edgeAnswer(503, kDeviceOffline, version_, keepAlive_));
    }
    co_return co_await answer(edgeAnswer(502, kGatewayRejected, version_, keepAlive_));
  }
  GatewayResponse response;
  // C++ does not allow co_await inside a catch block, so the handler only leaves a flag and the
  // answer is written after it.
  bool decoded = true;
  try {
    response = parseResponse(popped.item->message.payload);
  } catch (const JsonDecodeError& error) {
    spdlog::warn("gateway answer to {} is invalid: {}", request.requestId, error.what());
    decoded = false;
  }
  if (!decoded || !validStatus(response.status) ||
      (response.status == 502 && response.headers.empty() && response.body == kGatewayFailedBody)) {
    co_return co_await answer(edgeAnswer(502, kGatewayRejected, version_, keepAlive_));
  }
  http::response<http::string_body> out{static_cast<http::status>(response.status), version_};
  copyAnswerHeaders(out, response.headers);
  out.keep_alive(keepAlive_);
  bool noBody = response.status == 204 || response.status == 304;
  // copyAnswerHeaders drops content-length, so it is put back by hand for HEAD. prepare_payload is
  // not called here, because it would replace that length with the one of the empty body.
  if (visitor.method() == http::verb::head) {
    // The answer to HEAD describes the body a GET would get.
    if (auto length = headerValue(response.headers, "content-length")) {
      out.set(http::field::content_length, *length);
    }
  } else if (!noBody) {
    out.body() = std::move(response.body);
    out.prepare_payload();
  }
  co_return co_await answer(std::move(out));
}

// Expects response_start with sequence 0, then parts numbered from 1, and passes each on as it
// arrives. Until the head is written a failure can still become a proper status; after that the
// sole signal left is to close the connection before the body is complete.
asio::awaitable<VisitorConnection::After> VisitorConnection::forwardStreamed(
    const EdgeTarget& target, EdgeRequest request, const Request& visitor) {
  auto tunnel = target.tunnel;
  const std::string id = request.requestId;
  auto exchange = tunnel->beginExchange(ExchangeKind::stream, id);
  if (!exchange) co_return co_await answer(edgeAnswer(503, kNoServer, version_, keepAlive_));
  std::string text = requestMessage(request, /*streamed=*/true);
  if (text.size() > tunnel->maxMessageBytes()) {
    // The body fits the route but not one message of this tunnel's transport.
    tunnel->endExchange(id);
    co_return co_await answer(edgeAnswer(413, "request body too large", version_, false));
  }
  edge_.recordMessage("to_gateway", tunnel->deviceId(), parseGatewayMessage(text), text.size());
  if (!tunnel->send(id, std::move(text))) {
    tunnel->endExchange(id);
    co_return co_await answer(edgeAnswer(503, kDeviceOffline, version_, keepAlive_));
  }
  // Ends the gateway's side of the stream when the edge gives up on it first.
  auto giveUp = [&](std::string_view code) {
    // After "tunnel_closed" nobody is left to receive the abort, so just the exchange is ended.
    if (exchange->failure != "tunnel_closed") (void)tunnel->send(id, requestAbortMessage(id, code));
    tunnel->endExchange(id);
  };
  std::string type;
  // Pops and decodes the next message, leaving its type in the variable above. Nothing is returned
  // when the wait times out or the inbox closes; a malformed message throws JsonDecodeError.
  auto next = [&]() -> asio::awaitable<std::optional<GatewayStreamPart>> {
    auto popped =
        co_await exchange->inbox.pop(std::chrono::steady_clock::now() + limits_.streamIdle);
    if (!popped.item) co_return std::nullopt;
    // The bytes come off the count before parsing, so they are released even if the parser throws.
    // The count stands for what is held back while the visitor is slow.
    exchange->bufferedBytes -= popped.item->bytes;
    type = popped.item->message.type;
    co_return parseStreamPart(type, popped.item->message.payload);
  };

  std::optional<GatewayStreamPart> start;
  try {
    start = co_await next();
  } catch (const JsonDecodeError& error) {
    spdlog::warn("stream {}: invalid start: {}", id, error.what());
  }
  // No response byte has been written yet, so the gateway's reason can still be turned into a
  // status of its own.
  if (start && type == "response_abort") {
    tunnel->endExchange(id);
    Refusal refusal = refusalForAbort(start->code);
    co_return co_await answer(edgeAnswer(refusal.status, refusal.text, version_, keepAlive_));
  }
  if (!start || type != "response_start" || start->sequence != 0 ||
      !validStatus(start->status)) {
    // Both causes are noted before giveUp ends the exchange, since they decide between 503, 504
    // and 502 below.
    bool tunnelGone = exchange->failure == "tunnel_closed";
    bool timedOut = !start && exchange->failure.empty();
    giveUp("invalid_response_start");
    if (tunnelGone) co_return co_await answer(edgeAnswer(503, kDeviceOffline, version_, keepAlive_));
    if (timedOut) {
      co_return co_await answer(
          edgeAnswer(504, "corvellink gateway did not answer in time", version_, keepAlive_));
    }
    co_return co_await answer(edgeAnswer(502, kGatewayRejected, version_, keepAlive_));
  }

  // The body type is empty because just the head is written through Beast; the body follows part
  // by part with plain writes. The serializer below refers to this object, which must stay in
  // place until the header is out.
  http::response<http::empty_body> head{static_cast<http::status>(start->status), version_};
  copyAnswerHeaders(head, start->headers);
  // Chunked coding exists from HTTP/1.1 on. An HTTP/1.0 visitor gets the raw bytes and learns the
  // end of the body from the close.
  bool chunked = version_ >= 11;
  bool bodyless = visitor.method() == http::verb::head || start->status == 204 ||
                  start->status == 304;
  if (bodyless) {
    head.keep_alive(false);
  } else if (chunked) {
    head.chunked(true);
    head.keep_alive(keepAlive_);
  } else {
    head.keep_alive(false);  // the body ends with the connection
  }
  http::response_serializer<http::empty_body> serializer{head};
  boost::system::error_code ec;
  stream_.expires_after(limits_.write);
  co_await http::async_write_header(stream_, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    giveUp("visitor_gone");
    co_return After::close;
  }

  // The start used number 0. Parts, end and abort share one count, so after part 1 the next
  // message must carry 2; a 3 would mean a missing message and ends the stream.
  std::uint64_t sequence = 1;
  for (;;) {
    std::optional<GatewayStreamPart> part;
    try {
      part = co_await next();
    } catch (const JsonDecodeError& error) {
      spdlog::warn("stream {}: invalid message: {}", id, error.what());
      giveUp("invalid_message");
      co_return After::close;
    }
    if (!part) {
      // Both cases leave the loop without the last chunk. "stream_idle" is also the code used when
      // the inbox closed for a reason other than backpressure; if that was the tunnel closing,
      // giveUp sends nothing.
      giveUp(exchange->failure == "edge_backpressure" ? "edge_backpressure" : "stream_idle");
      co_return After::close;  // the visitor sees the body cut short
    }
    // A second response_start is refused even when its number fits, as the head is already with
    // the visitor.
    if (part->sequence != sequence || type == "response_start") {
      giveUp("invalid_sequence");
      co_return After::close;
    }
    // Closing without the final chunk lets an HTTP/1.1 visitor tell an aborted body from a
    // finished one.
    if (type == "response_abort") {
      tunnel->endExchange(id);
      co_return After::close;
    }
    // The regular end. The final chunk is what marks a chunked body as complete, and it alone lets
    // the connection be reused for another request.
    if (type == "response_end") {
      tunnel->endExchange(id);
      if (!bodyless && chunked) {
        stream_.expires_after(limits_.write);
        co_await asio::async_write(stream_, http::make_chunk_last(),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return ec || !head.keep_alive() ? After::close : After::keep;
    }
    ++sequence;
    // An empty part still counts in the sequence but must not be written: a chunk of size zero
    // means the end of the body. Parts for a bodyless answer are discarded the same way.
    if (bodyless || part->body.empty()) continue;
    stream_.expires_after(limits_.write);
    if (chunked) {
      co_await asio::async_write(stream_, http::make_chunk(asio::buffer(part->body)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(stream_, asio::buffer(part->body),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      giveUp("visitor_gone");
      co_return After::close;
    }
  }
}

}  // namespace

namespace {

/// The two directions of one visitor WebSocket share this.
struct SocketBridge {
  // pumpDone takes its executor from this->ws, because the parameter of the same name has been
  // moved from by then. This relies on ws being declared before pumpDone, since members are
  // initialised in the order of declaration.
  SocketBridge(websocket::stream<beast::tcp_stream> ws, std::shared_ptr<Tunnel> tunnel,
               std::shared_ptr<Exchange> exchange, std::string streamId)
      : ws(std::move(ws)),
        tunnel(std::move(tunnel)),
        exchange(std::move(exchange)),
        streamId(std::move(streamId)),
        pumpDone(this->ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<Exchange> exchange;
  std::string streamId;
  std::uint64_t nextOut = 1;  // the edge's next frame to the gateway
  // Begins at 1 because the acknowledgement of the open, checked before the bridge exists, carries
  // 0.
  std::uint64_t nextIn = 1;   // the gateway's next frame
  bool gatewayEnded = false;  // the gateway closed or aborted, or was told the stream ended
  // Set when the read loop has ended; from then on the pump takes messages without writing them to
  // the visitor.
  bool visitorEnded = false;
  AsyncEvent pumpDone;

  // Sends one frame to the gateway, or nothing once that side has ended. If the send fails, the
  // reason is stored, unless one is there already, before the inbox closes: closing wakes the
  // pump, which reads the reason to choose the visitor's close code. The number advances only
  // after a successful send.
  void toGateway(std::string_view opcode, std::string_view payload,
                 std::optional<std::uint16_t> code = std::nullopt,
                 std::optional<std::string> reason = std::nullopt) {
    if (gatewayEnded) return;
    if (!tunnel->send(streamId, webSocketFrameMessage(streamId, nextOut, opcode, payload, code,
                                            std::move(reason)))) {
      gatewayEnded = true;  // the tunnel is gone or choked; the pump closes the visitor
      exchange->failure = exchange->failure.empty() ? "edge_backpressure" : exchange->failure;
      exchange->inbox.close();
      return;
    }
    ++nextOut;
  }
  // The flag is set before sending, so at most one abort goes out, whichever of the two coroutines
  // calls first.
  void abortGateway(std::string_view code) {
    if (gatewayEnded) return;
    gatewayEnded = true;
    (void)tunnel->send(streamId, webSocketAbortMessage(streamId, nextOut++, code));
  }
};

/// The close a visitor gets when the gateway ends the stream.
websocket::close_reason closeForAbort(std::string_view code) {
  if (code == "route_expired" || code == "idle_timeout") {
    return websocket::close_reason(websocket::close_code::going_away, std::string(code));
  }
  return websocket::close_reason(websocket::close_code::internal_error, std::string(code));
}

/// Gateway to visitor: frames in order, until the gateway or the visitor ends the stream.
asio::awaitable<void> pumpToVisitor(std::shared_ptr<SocketBridge> bridge) {
  // The destructor signals on each way out, early returns and exceptions included. bridgeWebSocket
  // waits for this event before it closes the socket, and would wait forever if a path missed it.
  struct Done {
    AsyncEvent& event;
    ~Done() { event.set(); }
  } done{bridge->pumpDone};
  auto& ws = bridge->ws;
  boost::system::error_code ec;
  std::optional<websocket::close_reason> closing;
  for (;;) {
    auto popped = co_await bridge->exchange->inbox.pop();
    if (!popped.item) {
      // The visitor left first and the read loop closed the inbox, so nobody is left to send a
      // close to.
      if (bridge->visitorEnded) co_return;
      const std::string& failure = bridge->exchange->failure;
      if (failure == "edge_backpressure") {
        // Does nothing if toGateway has already marked the gateway's side as ended after a failed
        // send; it sends the abort when the tunnel closed the inbox for being too full.
        bridge->abortGateway("edge_backpressure");
        closing = websocket::close_reason(websocket::close_code::try_again_later, "too slow");
      } else {
        bridge->gatewayEnded = true;
        closing = failure == "tunnel_closed"
                      ? websocket::close_reason(websocket::close_code::going_away, "device offline")
                      : websocket::close_reason(websocket::close_code::internal_error);
      }
      break;
    }
    bridge->exchange->bufferedBytes -= popped.item->bytes;
    const auto& message = popped.item->message;
    GatewaySocketPart part;
    try {
      part = parseSocketPart(message.type, message.payload);
    } catch (const JsonDecodeError& error) {
      spdlog::warn("websocket {}: invalid message: {}", bridge->streamId, error.what());
      bridge->abortGateway("invalid_message");
      closing = websocket::close_reason(websocket::close_code::internal_error);
      break;
    }
    if (message.type == "websocket_abort") {
      bridge->gatewayEnded = true;
      closing = closeForAbort(part.code);
      break;
    }
    // Frames must be numbered without gaps: after the acknowledgement come 1, 2, 3. Text must be
    // UTF-8, as the WebSocket protocol requires, and is checked here before it reaches the
    // visitor.
    if (message.type != "websocket_frame" || part.sequence != bridge->nextIn ||
        (part.opcode == "text" && !isValidUtf8(part.payload))) {
      bridge->abortGateway("invalid_frame");
      closing = websocket::close_reason(websocket::close_code::internal_error);
      break;
    }
    ++bridge->nextIn;
    if (bridge->visitorEnded) continue;
    if (part.opcode == "text" || part.opcode == "binary") {
      // The message type is a setting of the stream, so it has to be chosen before each write:
      // true for text, false for binary.
      ws.text(part.opcode == "text");
      co_await ws.async_write(asio::buffer(part.payload),
                              asio::redirect_error(asio::use_awaitable, ec));
    } else if (part.opcode == "ping" || part.opcode == "pong") {
      // A control frame carries at most 125 bytes. A longer ping or pong is skipped without ending
      // the stream; its number has already been counted.
      if (part.payload.size() > 125) continue;
      websocket::ping_data data(part.payload.data(), part.payload.size());
      if (part.opcode == "ping") {
        co_await ws.async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await ws.async_pong(data, asio::redirect_error(asio::use_awaitable, ec));
      }
    } else if (part.opcode == "close") {
      bridge->gatewayEnded = true;
      // Without a close code the default reason stays, and the visitor gets a close frame with no
      // code in it.
      websocket::close_reason reason;
      if (part.closeCode) {
        reason.code = *part.closeCode;
        reason.reason = part.closeReason.value_or("");
      }
      closing = reason;
      break;
    } else {
      bridge->abortGateway("invalid_frame");
      closing = websocket::close_reason(websocket::close_code::internal_error);
      break;
    }
    if (ec) co_return;  // the visitor is gone; its reader tells the gateway
  }
  // Closing also ends the pending read in bridgeWebSocket, which lets its loop finish and clean
  // up.
  if (closing && !bridge->visitorEnded) {
    websocket::close_reason reason = *closing;
    co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

// Opens the stream at the gateway first and accepts the visitor's upgrade only after a valid
// acknowledgement, so until then each refusal is an ordinary HTTP answer. Afterwards this
// coroutine reads from the visitor while pumpToVisitor writes to it, and it stays until both are
// done.
asio::awaitable<VisitorConnection::After> VisitorConnection::bridgeWebSocket(
    const EdgeTarget& target, std::string pathAndQuery, const Request& visitor) {
  // Whatever happens below, the connection never goes back to the request loop.
  keepAlive_ = false;
  auto tunnel = target.tunnel;
  if (!tunnel->hello().has("public_websocket_v1")) {
    co_return co_await answer(
        edgeAnswer(501, "websockets are not available for this app", version_, false));
  }
  auto subprotocols = offeredSubprotocols(visitor);
  // Bytes still in buffer_ arrived before the handshake was answered. The WebSocket stream is
  // built from the socket alone and would never see them, so the upgrade is refused.
  if (!subprotocols || buffer_.size() != 0) {
    co_return co_await answer(edgeAnswer(400, "invalid websocket upgrade", version_, false));
  }
  EdgeWebSocketOpen open =
      edge_.makeOpen(target, std::move(pathAndQuery), forwardedHeaders(visitor, /*webSocket=*/true),
                     *subprotocols, limits_.webSocketIdleSeconds);
  const std::string streamId = open.streamId;
  auto exchange = tunnel->beginExchange(ExchangeKind::webSocket, streamId);
  if (!exchange) co_return co_await answer(edgeAnswer(503, kNoServer, version_, false));
  std::string text = webSocketOpenMessage(open);
  edge_.recordMessage("to_gateway", tunnel->deviceId(), parseGatewayMessage(text), text.size());
  if (!tunnel->send(streamId, std::move(text))) {
    tunnel->endExchange(streamId);
    co_return co_await answer(edgeAnswer(503, kDeviceOffline, version_, false));
  }
  auto popped =
      co_await exchange->inbox.pop(std::chrono::steady_clock::now() + limits_.webSocketOpen);
  if (!popped.item) {
    tunnel->endExchange(streamId);
    bool gone = exchange->failure == "tunnel_closed";
    co_return co_await answer(edgeAnswer(gone ? 503 : 504,
                                         gone ? kDeviceOffline
                                              : std::string_view("corvellink gateway timed out"),
                                         version_, false));
  }
  exchange->bufferedBytes -= popped.item->bytes;
  GatewaySocketPart ack;
  bool valid = true;
  try {
    ack = parseSocketPart(popped.item->message.type, popped.item->message.payload);
  } catch (const JsonDecodeError& error) {
    spdlog::warn("websocket {}: invalid answer to the open: {}", streamId, error.what());
    valid = false;
  }
  if (valid && popped.item->message.type == "websocket_abort") {
    tunnel->endExchange(streamId);
    Refusal refusal = refusalForAbort(ack.code);
    co_return co_await answer(edgeAnswer(refusal.status, refusal.text, version_, false));
  }
  const auto& offered = open.requestedSubprotocols;
  // A selected subprotocol must be one of those offered, and none may be selected only if none was
  // offered. With "a" and "b" offered, "b" fits, while "c" or no choice does not.
  bool subprotocolFits =
      ack.selectedSubprotocol
          ? std::find(offered.begin(), offered.end(), *ack.selectedSubprotocol) != offered.end()
          : offered.empty();
  // The visitor has not been upgraded yet and can still get a 502. The abort carries number 1, as
  // no frame has been sent.
  if (!valid || popped.item->message.type != "websocket_open_ack" || ack.sequence != 0 ||
      ack.streamId != streamId || !subprotocolFits) {
    (void)tunnel->send(streamId, webSocketAbortMessage(streamId, 1, "invalid_open_ack"));
    tunnel->endExchange(streamId);
    co_return co_await answer(edgeAnswer(502, kGatewayRejected, version_, false));
  }

  // stream_ is moved from here on, so each return below must be handedOver. The tracked address is
  // renewed at once, because the old one refers to the emptied socket.
  websocket::stream<beast::tcp_stream> ws(std::move(stream_));
  track_(&beast::get_lowest_layer(ws).socket());
  // The deadline left from the HTTP phase would otherwise cut the WebSocket; timeouts now belong
  // to the WebSocket layer, with 10 seconds for handshakes and no idle limit. The idle time is
  // passed to the gateway in the open message instead.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(),
                                                /*keep_alive_pings=*/false});
  // Captured by value, since the stream keeps the decorator and calls it when it builds the
  // handshake response.
  std::optional<std::string> selected = ack.selectedSubprotocol;
  ws.set_option(websocket::stream_base::decorator([selected](websocket::response_type& response) {
    response.set(bsv(kEdgeHeader), "devcloud");
    if (selected) response.set(http::field::sec_websocket_protocol, *selected);
  }));
  ws.read_message_max(open.maxMessageBytes);
  boost::system::error_code ec;
  // Takes the request that was already parsed, as its bytes are no longer on the socket.
  co_await ws.async_accept(visitor, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    (void)tunnel->send(streamId, webSocketAbortMessage(streamId, 1, "visitor_gone"));
    tunnel->endExchange(streamId);
    co_return After::handedOver;
  }

  // Shared between this coroutine and the pump, so it lives until the later of the two lets go.
  // The stream moves a second time, hence another call of track_.
  auto bridge = std::make_shared<SocketBridge>(std::move(ws), tunnel, exchange, streamId);
  track_(&beast::get_lowest_layer(bridge->ws).socket());
  // The callback is stored in the stream, which the bridge owns. A shared pointer in it would make
  // the bridge keep itself alive.
  std::weak_ptr<SocketBridge> weak = bridge;
  // Beast calls this from within a read when a control frame arrives, so pings and pongs are
  // forwarded in order with the data frames. A close is left out because it also ends the read
  // loop, which passes it on with code and reason.
  bridge->ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
    auto shared = weak.lock();
    if (!shared || kind == websocket::frame_type::close) return;
    shared->toGateway(kind == websocket::frame_type::ping ? "ping" : "pong",
                      std::string_view(payload.data(), payload.size()));
  });
  asio::co_spawn(bridge->ws.get_executor(), pumpToVisitor(bridge), logEnd);

  beast::flat_buffer buffer;
  for (;;) {
    co_await bridge->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Copied out so that the buffer can be emptied before the next read; otherwise the next
    // message would be appended to this one.
    std::string payload = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    bridge->toGateway(bridge->ws.got_text() ? "text" : "binary", payload);
  }
  // Must be set before the inbox closes below, because the pump looks at it on waking to see that
  // it has no close to send.
  bridge->visitorEnded = true;
  if (!bridge->gatewayEnded) {
    // This error means the visitor sent a close frame, which is forwarded as one. Other errors,
    // such as a lost connection, become an abort.
    if (ec == websocket::error::closed) {
      const websocket::close_reason& reason = bridge->ws.reason();
      std::optional<std::uint16_t> code;
      std::optional<std::string> text;
      if (isSendableCloseCode(reason.code)) {
        code = static_cast<std::uint16_t>(reason.code);
        std::string said(reason.reason.data(), reason.reason.size());
        // A close frame has 125 bytes, two of which hold the code, so 123 remain for the reason. A
        // longer or non-UTF-8 reason is dropped and the code is sent without it.
        if (said.size() <= 123 && isValidUtf8(said)) text = said;
      }
      bridge->toGateway("close", "", code, text);
      bridge->gatewayEnded = true;
    } else {
      bridge->abortGateway("visitor_gone");
    }
  }
  // The order matters: ending the exchange releases its id, closing the inbox wakes a pump waiting
  // for messages, and the wait lets it finish a write in progress. Only then is the socket closed.
  tunnel->endExchange(streamId);
  exchange->inbox.close();
  co_await bridge->pumpDone.wait();
  bridge->ws.control_callback();
  beast::get_lowest_layer(bridge->ws).socket().close(ec);
  co_return After::handedOver;
}

// ---- listener ----------------------------------------------------------------------------

VisitorServer::VisitorServer(asio::io_context& io, Edge& edge, const tcp::endpoint& endpoint,
                             VisitorLimits limits)
    : io_(io), edge_(edge), acceptor_(io), limits_(limits) {
  // The acceptor listens as soon as the object exists, but nothing is accepted until start()
  // spawns the loop.
  endpoint_ = listenOnLoopback(acceptor_, endpoint);
}

void VisitorServer::start() { asio::co_spawn(io_, acceptLoop(), logEnd); }

// The flag is set first, so the accept loop finds it when closing the acceptor wakes it. Closing
// the sockets makes pending operations fail; the coroutines unwind later and remove their own
// entries, so the map does not change during this loop.
void VisitorServer::stop() {
  registry_->stopping = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& [id, socket] : registry_->connections) socket->close(ignored);
}

asio::awaitable<void> VisitorServer::acceptLoop() {
  // A shared copy of its own lets the loop check the flag after a wait without going through the
  // server object.
  auto registry = registry_;
  while (!registry->stopping) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || registry->stopping) co_return;
    if (ec) {
      spdlog::warn("visitor accept: {}", ec.message());
      continue;
    }
    // The new socket is destroyed by continue, which closes the connection without an answer.
    if (registry->connections.size() >= limits_.maxConnections) {
      spdlog::warn("refused a visitor: {} connections are open", registry->connections.size());
      continue;
    }
    // Without this, small writes such as single chunks or frames could be delayed to be merged
    // with later ones. A failure to set it is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io_, serveConnection(std::move(socket)), logEnd);
  }
}

asio::awaitable<void> VisitorServer::serveConnection(tcp::socket socket) {
  auto registry = registry_;
  const std::uint64_t id = registry->next++;
  // Removes the entry on each way out, exceptions included; a leftover entry would count against
  // maxConnections and leave stop() with a dead pointer.
  struct Unregister {
    std::shared_ptr<Registry> registry;
    std::uint64_t id;
    ~Unregister() { registry->connections.erase(id); }
  } unregister{registry, id};
  // Called again whenever the socket moves, it overwrites the same entry, so a connection counts
  // once and stop() reaches its current socket. The connection refers to the server's edge_ and
  // limits_, so the server must outlive it.
  VisitorConnection connection(edge_, limits_, std::move(socket), [registry, id](tcp::socket* s) {
    registry->connections[id] = s;
  });
  co_await connection.run();
}

}  // namespace corvel::devcloud
