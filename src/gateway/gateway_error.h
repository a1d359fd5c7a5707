// The error of configuration, verification and request handling, with one fixed text per kind,
// and the loopback rules: which URLs a binding may point at and how one request's target is
// formed from its binding's URL. The texts never reach the edge, only standard error.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/foundation/url.h"

namespace corvellink {

class GatewayError : public std::runtime_error {
 public:
  enum class Kind {
    UnsupportedProtocol,
    InvalidSignature,
    InvalidRouteSignature,
    ExpiredTimestamp,
    ExpiredRoute,
    ExpiredPolicy,
    InvalidExpiry,
    MissingExpiry,
    ReplayedRequest,
    DeviceMismatch,
    PolicyMismatch,
    MethodNotAllowed,
    BodyTooLarge,
    UnknownAppBinding,
    InvalidBody,
    InvalidTarget,
    InvalidConfiguration,
    InvalidWebSocketOpen,
    CapabilityUnavailable,
    ResponseTooLarge,
    Upstream,
  };

  explicit GatewayError(Kind kind, std::string upstreamText = {});

  Kind kind() const { return kind_; }
  /// The variant's name, the upstream text included.
  std::string debugName() const;

 private:
  Kind kind_;
};

/// http or https, no user or password, an explicit port other than the scheme's default, path
/// empty or "/", no query or fragment, host in 127.0.0.0/8 or ::1. Throws InvalidTarget.
void validateLoopbackBindingUrl(const corvel::Url& url);
bool isValidLoopbackBindingUrl(const corvel::Url& url);

/// A request's target: the binding's scheme, host and port with `pathAndQuery` as path and
/// query, percent-encoded where a URL needs it. Throws InvalidTarget.
struct TargetUrl {
  std::string scheme;
  std::string host;  // as the URL writes it ("[::1]" for IPv6)
  int port = 0;
  std::string target;  // path and query as sent on the request line
  std::string text() const;
};
TargetUrl targetUrl(const corvel::Url& bindingUrl, std::string_view pathAndQuery);

}  // namespace corvellink
