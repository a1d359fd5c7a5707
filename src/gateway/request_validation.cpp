/*
 * Decides whether a signed envelope may reach a local application, and yields its decoded body or
 * target URL with a lease on the binding. Ordinary requests get their activity from the Accept
 * headers and then pass one fixed series of checks. A WebSocket open must first prove its own
 * signature and shape, after which its inner request passes the same series. The first failed
 * check throws a GatewayError naming the kind. The replay guard closes the series, so a request
 * refused earlier in it does not use up its id.
 */
#include "gateway/request_validation.h"

#include <chrono>

#include "gateway/protocol/signatures.h"
#include "shared/foundation/iso8601.h"
#include "shared/foundation/unicode.h"

namespace corvellink {
namespace {

using Kind = GatewayError::Kind;

// Folds only A to Z and compares other bytes exactly, so the result does not depend on the locale.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t index = 0; index < a.size(); ++index) {
    char x = a[index], y = b[index];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::int64_t currentUnixTimestamp() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A system clock set before 1970 counts as 0, so callers never see a negative time.
  return seconds < 0 ? 0 : seconds;
}

bool requestAcceptsSse(const CorvelLinkRequestEnvelope& envelope) {
  for (const auto& header : envelope.headers) {
    if (!equalsIgnoringAsciiCase(header.name, "accept")) continue;
    std::string_view value = header.value;
    while (true) {
      auto comma = value.find(',');
      // Without a further comma, substr takes the whole remainder, so the last item is tested
      // before the loop ends. In "text/html, text/event-stream" the second item matches after its
      // leading space is trimmed.
      auto item = corvel::trimWhiteSpace(value.substr(0, comma));
      if (equalsIgnoringAsciiCase(item, "text/event-stream")) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<std::int64_t> parseRfc3339Seconds(const std::string& text) {
  // The shared parser trims; an expiry with white space around it is not RFC 3339.
  if (text.empty() || corvel::trimWhiteSpace(text) != text) return std::nullopt;
  auto parsed = corvel::CorvelISO8601::parse(text);
  if (!parsed) return std::nullopt;
  // Floor rounds towards the past on both sides of 1970: 10.9 becomes 10 and -0.5 becomes -1,
  // where a plain cast would give 0. A fractional expiry therefore never lasts longer than
  // written.
  return std::chrono::floor<std::chrono::seconds>(parsed->time_since_epoch()).count();
}

void validateExpiry(const std::optional<std::string>& expiresAt, std::int64_t now,
                    GatewayError::Kind whenExpired) {
  if (!expiresAt) return;
  auto seconds = parseRfc3339Seconds(*expiresAt);
  if (!seconds) throw GatewayError(Kind::InvalidExpiry);
  // The expiry second itself is already too late: an expiry of 100 passes at 99 and fails at 100.
  if (now >= *seconds) throw GatewayError(whenExpired);
}

ValidatedRequest validateRequest(const GatewayConfig& config,
                                 const CorvelLinkRequestEnvelope& envelope, std::int64_t now) {
  return validateRequestForActivity(
      config, envelope, now,
      requestAcceptsSse(envelope) ? BindingActivity::sse : BindingActivity::http);
}

ValidatedRequest validateRequestForActivity(const GatewayConfig& config,
                                            const CorvelLinkRequestEnvelope& envelope,
                                            std::int64_t now, BindingActivity activity) {
  if (envelope.protocol != kProtocol) throw GatewayError(Kind::UnsupportedProtocol);
  const auto& route = envelope.route;
  const auto& policy = envelope.policy;
  // Legacy routes skip the route signature and the recomputed policy hash below; the remaining
  // checks still apply to them.
  bool legacy = config.isLegacyRoute(route);
  if (!config.requestVerifier.verify(envelope, legacy)) throw GatewayError(Kind::InvalidSignature);

  // |now - timestamp| computed without overflow.
  auto skew = static_cast<std::uint64_t>(config.maxClockSkew.count());
  // Subtracting the smaller from the larger as unsigned values gives the true distance even for a
  // negative timestamp: 100 and -5 wrap round to 105. A distance equal to the skew is still
  // accepted.
  std::uint64_t difference =
      now >= envelope.timestampUnix
          ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(envelope.timestampUnix)
          : static_cast<std::uint64_t>(envelope.timestampUnix) - static_cast<std::uint64_t>(now);
  if (difference > skew) throw GatewayError(Kind::ExpiredTimestamp);

  // A route with capsule identity needs its own valid signature and must carry both expiries. For
  // other routes an absent expiry simply passes the two checks that follow.
  if (!legacy && route.carriesCapsuleIdentity()) {
    if (!config.routeBindingVerifier.verify(route)) throw GatewayError(Kind::InvalidRouteSignature);
    if (!route.expiresAt || !policy.expiresAt) throw GatewayError(Kind::MissingExpiry);
  }
  validateExpiry(route.expiresAt, now, Kind::ExpiredRoute);
  validateExpiry(policy.expiresAt, now, Kind::ExpiredPolicy);
  if (route.deviceId != config.deviceId) throw GatewayError(Kind::DeviceMismatch);
  if (route.policyHash != policy.policyHash) throw GatewayError(Kind::PolicyMismatch);
  // The line above only compares two hashes the envelope claims. Recomputing one from the policy's
  // contents ties the limits enforced below to the hash in the route.
  if (!legacy) {
    auto computed = computeCorvelLinkPolicyHash(policy);
    if (!computed || *computed != route.policyHash) throw GatewayError(Kind::PolicyMismatch);
  }
  // An empty list places no limit on the method. A list that cannot be normalised leaves found
  // false, so it refuses every method.
  if (!policy.allowedMethods.empty()) {
    // The list as the policy hash normalises it, so what was hashed is what is enforced.
    auto allowed = normalisedAllowedMethods(policy.allowedMethods);
    bool found = false;
    if (allowed) {
      for (const auto& method : *allowed) found |= equalsIgnoringAsciiCase(method, envelope.method);
    }
    if (!found) throw GatewayError(Kind::MethodNotAllowed);
  }
  auto lease = config.bindingFor(envelope, activity);
  if (!lease) throw GatewayError(Kind::UnknownAppBinding);
  if (activity == BindingActivity::sse && !lease->binding().capabilities.sse) {
    throw GatewayError(Kind::CapabilityUnavailable);
  }
  auto body = decodeBody(envelope.bodyBase64);
  if (!body) throw GatewayError(Kind::InvalidBody);
  // The limit applies to the decoded bytes, not to the longer base64 text, and a body of exactly
  // the maximum size passes.
  if (body->size() > policy.maxBodyBytes) throw GatewayError(Kind::BodyTooLarge);
  // Uses the same time and skew as the timestamp check, so both judge the request by one window.
  if (!config.replayGuard->accept(envelope.requestId, envelope.timestampUnix, now, skew)) {
    throw GatewayError(Kind::ReplayedRequest);
  }
  return ValidatedRequest{std::move(*body), std::move(*lease)};
}

ValidatedWebSocketOpen validateWebSocketOpenWithLease(const GatewayConfig& config,
                                                      const CorvelLinkWebSocketOpen& open,
                                                      std::int64_t now) {
  auto invalid = [] { return GatewayError(Kind::InvalidWebSocketOpen); };
  if (open.validate()) throw invalid();
  // The key id inside the signature selects the key from the request verifier's set, so opens and
  // requests share their signing keys. An unreadable or unknown id is refused like a bad
  // signature.
  auto keyId = corvelLinkSignatureKeyId(open.signature);
  const Ed25519PublicKey* key = keyId ? config.requestVerifier.key(*keyId) : nullptr;
  if (!key) throw invalid();
  if (!verifyCorvelLinkWebSocketOpenEd25519(*key, open)) throw invalid();
  const auto& request = open.request;
  // Insists on the ed25519 prefix and passes false for legacy whatever the route is. The shared
  // series verifies again with the route's real legacy flag, so this stricter test has to stay
  // here.
  if (request.signature.size() < 8 ||
      !std::string_view(request.signature).starts_with("ed25519:") ||
      !config.requestVerifier.verify(request, false)) {
    throw invalid();
  }
  if (request.method != "GET") throw invalid();
  // An undecodable body is reported as InvalidBody, while one that decodes to any bytes at all
  // makes the open invalid.
  auto body = decodeBody(request.bodyBase64);
  if (!body) throw GatewayError(Kind::InvalidBody);
  if (!body->empty()) throw invalid();
  auto validated = validateRequestForActivity(config, request, now, BindingActivity::websocket);
  if (!validated.lease.binding().capabilities.websocket) {
    throw GatewayError(Kind::CapabilityUnavailable);
  }
  // Built before the lease is moved out, because it reads the binding through that lease.
  auto target = targetUrl(validated.lease.binding().loopbackUrl, request.pathAndQuery);
  return ValidatedWebSocketOpen{std::move(target), std::move(validated.lease)};
}

}  // namespace corvellink
