// The one HTTPS client of the programs (agent, command-line tool, desktop), on libcurl, with one
// set of rules that no caller can loosen:
// - https only, for the request and for anything curl might be told to fetch afterwards;
// - a redirect is never followed: a 3xx answer is returned like any other status, because the
//   bodies we send carry session tokens, enrolment tokens and credentials;
// - the server is verified against the system's roots and, in a local build only, the
//   development test authority as well (the stand-in of the hosted service);
// - no cookies, no stored credentials, no cache; only the headers the caller gives (plus
//   Host and Content-Length), no "Expect: 100-continue";
// - an answer is read up to a cap and no further.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/error.h"
#include "shared/foundation/secret_bytes.h"

namespace corvel::http {

/// Why a request failed below HTTP. The values name the platform URL-loading errors that
/// callers tell apart (retry policies are written against them).
enum class HttpTransportFailure {
  timedOut,                    // -1001: no data within the idle time-out, or the load too long
  cannotFindHost,              // -1003
  cannotConnectToHost,         // -1004
  networkConnectionLost,       // -1005
  dnsLookupFailed,             // -1006
  notConnectedToInternet,      // -1009
  secureConnectionFailed,      // -1200: the TLS handshake failed
  serverCertificateUntrusted,  // -1202: the server's certificate did not verify
  cannotLoadFromNetwork,       // -2000
  cancelled,                   // -999: the caller's stop token
  badServerResponse,           // -1011: not HTTP, or HTTP we cannot read
  unknown,                     // -1
};

/// The platform code of `failure` (see the enumeration).
std::int64_t urlErrorCode(HttpTransportFailure failure);

/// The domain of transport failures, the platform URL-loading domain whose codes retry
/// policies are written against.
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";

/// A request that did not get an HTTP answer: an error of kURLErrorDomain whose code is the
/// platform code. The message names the host, never a path or a body (they may carry
/// identifiers of sessions).
class HttpTransportError : public DomainError {
 public:
  HttpTransportError(HttpTransportFailure failure, std::string host, std::string detail);

  HttpTransportFailure failure() const { return failure_; }
  std::int64_t urlErrorCode() const { return code(); }

 private:
  HttpTransportFailure failure_;
};

/// A request this client will not send: not https, a user or password in the URL, a header
/// that is not a plain "Name: value", an unknown method. Nothing was sent.
class HttpRequestRefused : public CorvelError {
 public:
  explicit HttpRequestRefused(std::string detail);
};

struct HttpsRequest {
  std::string method = "GET";  // GET, POST, PUT, PATCH or DELETE
  std::string url;             // absolute, scheme written exactly "https"
  /// "Name: value" pairs; nothing else is added except Host and Content-Length.
  std::vector<std::pair<std::string, std::string>> headers{};
  /// Sent when the method is not GET; may hold tokens, so it wipes itself.
  SecretBytes body{};
  /// Fails the request when no byte moves for this long (the connection included).
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  /// Fails the request when the whole exchange takes longer.
  std::chrono::milliseconds totalTimeout = std::chrono::seconds(60);
  /// The answer's body is read up to this many bytes; one byte more stops the transfer.
  std::size_t maximumBodyBytes = 65536;
};

struct HttpsResponse {
  int status = 0;
  /// At most `maximumBodyBytes` of the body (wiped on destruction: it may hold tokens).
  SecretBytes body{};
  /// The server sent more than `maximumBodyBytes`; `body` holds what was read.
  bool bodyExceededLimit = false;
  /// Names in lower case, values trimmed; duplicates kept in order.
  std::vector<std::pair<std::string, std::string>> headers{};

  std::optional<std::string> header(std::string_view lowerCaseName) const;
};

/// What the client trusts besides the system's roots.
struct HttpsTrust {
  /// PEM certificates trusted in addition to the system's roots (the local build's test
  /// authority); empty in a release build.
  std::string additionalCertificatesPEM{};
  /// Tests only: trust these certificates and not the system's roots.
  bool excludeSystemRootsForTest = false;

  /// The trust of this build: the system's roots, and in the local flavour the development
  /// test authority too.
  static HttpsTrust forThisBuild();
};

/// Sends requests; safe to share between threads (each request has its own connection).
class HttpsClient {
 public:
  explicit HttpsClient(HttpsTrust trust = HttpsTrust::forThisBuild());
  virtual ~HttpsClient() = default;
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  /// One request and its answer, whatever its status. Throws HttpRequestRefused before
  /// anything is sent, or HttpTransportError when no HTTP answer arrived (a stop request ends
  /// the transfer as `cancelled`). Blocks: call from a worker thread.
  virtual HttpsResponse send(const HttpsRequest& request, std::stop_token stop = {}) const;

 private:
  HttpsTrust trust_;
};

/// One client per process for the build's trust, made on first use.
std::shared_ptr<HttpsClient> sharedHttpsClient();

}  // namespace corvel::http
