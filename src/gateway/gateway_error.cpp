/*
 * Turns gateway error kinds into message texts and debug names, and decides which local URLs a
 * request may be forwarded to. targetUrl() is where the two halves meet: it checks the requested
 * path, has the binding URL validated, and then joins the binding's scheme, host and port to the
 * percent-encoded path and query. Input that breaks a rule is reported by throwing InvalidTarget,
 * not by an empty result. The functions keep no state between calls.
 */
#include "gateway/gateway_error.h"

#include <arpa/inet.h>

namespace corvellink {
namespace {

// With no default case, compilers can warn when a new kind is missing here; the return after the
// switch covers values outside the enumeration.
const char* textOf(GatewayError::Kind kind) {
  using K = GatewayError::Kind;
  switch (kind) {
    case K::UnsupportedProtocol:
      return "unsupported protocol";
    case K::InvalidSignature:
      return "invalid signature";
    case K::InvalidRouteSignature:
      return "invalid route binding signature";
    case K::ExpiredTimestamp:
      return "expired timestamp";
    case K::ExpiredRoute:
      return "expired route binding";
    case K::ExpiredPolicy:
      return "expired route policy";
    case K::InvalidExpiry:
      return "invalid expiry timestamp";
    case K::MissingExpiry:
      return "route binding expiry is required";
    case K::ReplayedRequest:
      return "replayed request";
    case K::DeviceMismatch:
      return "device mismatch";
    case K::PolicyMismatch:
      return "policy mismatch";
    case K::MethodNotAllowed:
      return "method not allowed";
    case K::BodyTooLarge:
      return "body too large";
    case K::UnknownAppBinding:
      return "unknown app binding";
    case K::InvalidBody:
      return "invalid body";
    case K::InvalidTarget:
      return "invalid target";
    case K::InvalidConfiguration:
      return "invalid gateway configuration";
    case K::InvalidWebSocketOpen:
      return "invalid websocket open";
    case K::CapabilityUnavailable:
      return "binding does not support the requested capability";
    case K::ResponseTooLarge:
      return "upstream response body is too large";
    // A prefix, not a whole message: messageOf() appends the upstream text. debugName() skips
    // exactly these 16 characters, so both must change together.
    case K::Upstream:
      return "upstream error: ";
  }
  return "";
}

const char* nameOf(GatewayError::Kind kind) {
  using K = GatewayError::Kind;
  switch (kind) {
    case K::UnsupportedProtocol:
      return "UnsupportedProtocol";
    case K::InvalidSignature:
      return "InvalidSignature";
    case K::InvalidRouteSignature:
      return "InvalidRouteSignature";
    case K::ExpiredTimestamp:
      return "ExpiredTimestamp";
    case K::ExpiredRoute:
      return "ExpiredRoute";
    case K::ExpiredPolicy:
      return "ExpiredPolicy";
    case K::InvalidExpiry:
      return "InvalidExpiry";
    case K::MissingExpiry:
      return "MissingExpiry";
    case K::ReplayedRequest:
      return "ReplayedRequest";
    case K::DeviceMismatch:
      return "DeviceMismatch";
    case K::PolicyMismatch:
      return "PolicyMismatch";
    case K::MethodNotAllowed:
      return "MethodNotAllowed";
    case K::BodyTooLarge:
      return "BodyTooLarge";
    case K::UnknownAppBinding:
      return "UnknownAppBinding";
    case K::InvalidBody:
      return "InvalidBody";
    case K::InvalidTarget:
      return "InvalidTarget";
    case K::InvalidConfiguration:
      return "InvalidConfiguration";
    case K::InvalidWebSocketOpen:
      return "InvalidWebSocketOpen";
    case K::CapabilityUnavailable:
      return "CapabilityUnavailable";
    case K::ResponseTooLarge:
      return "ResponseTooLarge";
    case K::Upstream:
      return "Upstream";
  }
  return "";
}

// The upstream text is used for Upstream alone; for other kinds it is dropped.
std::string messageOf(GatewayError::Kind kind, const std::string& upstreamText) {
  if (kind == GatewayError::Kind::Upstream) return textOf(kind) + upstreamText;
  return textOf(kind);
}

bool isLoopbackHost(std::string_view host) {
  if (host == "[::1]") return true;
  std::string text(host);
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

int defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Encodes spaces, control characters, DEL, non-ASCII bytes and whatever extra lists. A percent
// sign passes through unless listed, so "%20" in the input is not encoded a second time.
void percentEncodeInto(std::string& out, std::string_view text, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and the shift below would index
    // outside kHex.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || extra.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

}  // namespace

GatewayError::GatewayError(Kind kind, std::string upstreamText)
    : std::runtime_error(messageOf(kind, upstreamText)), kind_(kind) {}

// Recovers the upstream text from what() instead of storing it twice: "upstream error: refused"
// becomes "Upstream(refused)".
std::string GatewayError::debugName() const {
  if (kind_ == Kind::Upstream) return std::string("Upstream(") + (what() + 16) + ")";
  return nameOf(kind_);
}

bool isValidLoopbackBindingUrl(const corvel::Url& url) {
  if (url.scheme != "http" && url.scheme != "https") return false;
  if (url.user || url.password) return false;
  // The port must be written out and differ from the scheme's default: http on 3000 passes, http
  // on 80 does not. This is also what lets targetUrl() dereference the port without a check.
  if (!url.port || *url.port == defaultPort(url.scheme)) return false;
  if (!url.path.empty() && url.path != "/") return false;
  if (url.query || url.fragment) return false;
  return isLoopbackHost(url.host);
}

void validateLoopbackBindingUrl(const corvel::Url& url) {
  if (!isValidLoopbackBindingUrl(url)) throw GatewayError(GatewayError::Kind::InvalidTarget);
}

// The port is always written. An IPv6 host keeps its brackets, so its colons cannot be confused
// with the one before the port.
std::string TargetUrl::text() const {
  return scheme + "://" + host + ":" + std::to_string(port) + target;
}

TargetUrl targetUrl(const corvel::Url& bindingUrl, std::string_view pathAndQuery) {
  auto invalid = [] { return GatewayError(GatewayError::Kind::InvalidTarget); };
  if (pathAndQuery.empty() || pathAndQuery.front() != '/' || pathAndQuery.starts_with("//") ||
      pathAndQuery.find("://") != std::string_view::npos) {
    throw invalid();
  }
  for (char c : pathAndQuery) {
    // These are refused outright instead of encoded; a tab, by contrast, gets through and becomes
    // %09.
    if (c == '\0' || c == '\n' || c == '\r' || c == '#' || c == '\\') throw invalid();
  }
  validateLoopbackBindingUrl(bindingUrl);
  TargetUrl out;
  out.scheme = bindingUrl.scheme;
  out.host = bindingUrl.host;
  out.port = *bindingUrl.port;
  auto question = pathAndQuery.find('?');
  // Without a question mark, substr takes the whole text as path. Path and query have different
  // sets of extra characters: "/a b?q='x'" becomes "/a%20b?q=%27x%27", while a quote mark of that
  // kind in the path stays as it is.
  percentEncodeInto(out.target, pathAndQuery.substr(0, question), "\"<>`{}");
  if (question != std::string_view::npos) {
    out.target += '?';
    percentEncodeInto(out.target, pathAndQuery.substr(question + 1), "\"<>'");
  }
  return out;
}

}  // namespace corvellink
