// Visitors' HTTP requests to the applications' loopback ports: the header rule, the loopback
// HTTP client with its pool of kept-alive connections, the start of a forwarded request (shared
// with streamed answers) and the buffered answer with its size limit.
//
// The client never follows a redirect: a 3xx goes back to the visitor as it is, so a confined
// application cannot make the host fetch another address for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/async_tools.h"
#include "gateway/binding_registry.h"
#include "gateway/config.h"
#include "gateway/gateway_error.h"
#include "gateway/net_stream.h"
#include "gateway/protocol/messages.h"

namespace corvellink {

inline constexpr std::uint64_t kMaximumBufferedResponseBytes = 26214400;

/// False for host, connection, x-real-ip, x-forwarded-for, true-client-ip, cf-connecting-ip.
bool shouldForwardHeader(std::string_view name);

class LoopbackHttpClient;

/// One response being read from an application; returns its connection to the pool when the
/// body was read to its end and the application keeps the connection open.
class LoopbackExchange {
 public:
  LoopbackExchange(std::shared_ptr<LoopbackHttpClient> client, std::string poolKey,
                   std::unique_ptr<NetStream> stream);
  ~LoopbackExchange();

  http::response_parser<http::buffer_body>& parser() { return *parser_; }
  /// The next piece of the body, at most `limit` bytes; nothing at its end. Throws
  /// GatewayError(Upstream).
  awaitable<std::optional<std::string>> readSome(std::size_t limit = 65536);
  /// Ends the exchange's pending operation with an error.
  void abort();
  /// Expires when this exchange is destroyed: hooks that outlive it check it first.
  std::weak_ptr<void> lifetime() const { return lifetime_; }

 private:
  friend class LoopbackHttpClient;
  std::shared_ptr<LoopbackHttpClient> client_;
  std::string poolKey_;
  std::unique_ptr<NetStream> stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::unique_ptr<char[]> chunk_;  // where the parser puts body bytes, reused between reads
  std::shared_ptr<void> lifetime_ = std::make_shared<int>(0);
  std::size_t chunkSize_ = 0;
  bool finished_ = false;
};

class LoopbackHttpClient : public std::enable_shared_from_this<LoopbackHttpClient> {
 public:
  static constexpr auto kConnectTimeout = std::chrono::seconds(3);
  static constexpr auto kIdleTimeout = std::chrono::seconds(90);

  LoopbackHttpClient(asio::any_io_executor executor, std::shared_ptr<ssl::context> tls);

  /// Sends `request` to the target and reads the response head. Throws GatewayError(Upstream);
  /// `cancel` firing makes the wait end (callers then report their own outcome).
  awaitable<std::unique_ptr<LoopbackExchange>> send(
      const TargetUrl& target, http::request<http::vector_body<std::uint8_t>> request,
      std::shared_ptr<CancelSignal> cancel);

  void giveBack(const std::string& key, std::unique_ptr<NetStream> stream);

 private:
  std::unique_ptr<NetStream> takeIdle(const std::string& key);
  struct Idle {
    std::unique_ptr<NetStream> stream;
    std::chrono::steady_clock::time_point since;
  };
  asio::any_io_executor executor_;
  std::shared_ptr<ssl::context> tls_;
  std::multimap<std::string, Idle> idle_;
};

/// The start of a forwarded request: status, converted headers and an unread body, with the
/// binding lease held for as long as this lives.
struct ForwardedResponse {
  std::unique_ptr<LoopbackExchange> exchange;
  std::uint16_t status = 0;
  std::vector<CorvelLinkHeader> headers;
  std::string requestId;
  BindingLease lease;
  bool isSse = false;
};

/// Verifies, targets, builds and sends the request and reads the answer's head. Throws
/// GatewayError.
awaitable<ForwardedResponse> startForwardRequest(std::shared_ptr<const GatewayConfig> config,
                                                 CorvelLinkRequestEnvelope envelope,
                                                 std::int64_t now,
                                                 std::shared_ptr<LoopbackHttpClient> client,
                                                 std::shared_ptr<CancelSignal> cancel);

/// The whole answer, at most 25 MiB. Throws GatewayError.
awaitable<CorvelLinkResponseEnvelope> forwardRequest(std::shared_ptr<const GatewayConfig> config,
                                                     CorvelLinkRequestEnvelope envelope,
                                                     std::int64_t now,
                                                     std::shared_ptr<LoopbackHttpClient> client,
                                                     std::shared_ptr<CancelSignal> cancel);

CorvelLinkResponseEnvelope gatewayErrorResponse(const std::string& requestId, std::uint16_t status,
                                                std::string_view message);

/// The plain request as both transports run it: 60 s, a log line on failure, 502 or 504.
awaitable<CorvelLinkResponseEnvelope> runBufferedRequest(
    std::shared_ptr<const GatewayConfig> config, CorvelLinkRequestEnvelope envelope,
    std::shared_ptr<LoopbackHttpClient> client);

/// Writes one line to standard error.
void logLine(const std::string& line);

}  // namespace corvellink
