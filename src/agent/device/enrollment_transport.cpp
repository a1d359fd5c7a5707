/*
 * Sends the device API exchanges as JSON POSTs and turns the answers into typed values or a
 * RuntimeEnrollmentTransportError. Each exchange method builds a body and hands it to post, which
 * sends it, sorts out size and status failures and decodes the answer through the from_json
 * overloads. Judging the decoded values is a separate step: post does not call the accept
 * functions, so an answer may still carry a wrong device id or a past expiry when it is returned.
 * To renew a session, createChallenge comes first and completeChallenge then uses that challenge's
 * id and nonce.
 */
#include "agent/device/enrollment_transport.h"

#include "agent/device/session_credentials.h"
#include "platform/http/request_path.h"
#include "shared/foundation/iso8601.h"

namespace tavrin {
namespace {

using corvel::Json;
using Error = RuntimeEnrollmentTransportError;

// Both bounds are inclusive and count bytes, not characters: with 1 and 128, a size of 128 passes
// while 0 and 129 fail.
bool sizeWithin(std::size_t size, std::size_t minimum, std::size_t maximum) {
  return size >= minimum && size <= maximum;
}

// Every failed acceptance rule ends in the same error, so a caller cannot tell from it which rule
// failed.
[[noreturn]] void refuse() { throw Error::invalidResponse(); }

}  // namespace

// The status reaches the message text only for httpStatus; the other two factories pass 0, which
// status() then reports.
RuntimeEnrollmentTransportError::RuntimeEnrollmentTransportError(Kind kind, int status)
    : corvel::CorvelError(kind == Kind::httpStatus
                              ? "The device API answered with status " + std::to_string(status) + "."
                          : kind == Kind::invalidRequest
                              ? "The device API request was refused before it was sent."
                              : "The device API answer cannot be used."),
      kind_(kind),
      status_(status) {}

Error Error::httpStatus(int status) { return Error(Kind::httpStatus, status); }
Error Error::invalidRequest() { return Error(Kind::invalidRequest, 0); }
Error Error::invalidResponse() { return Error(Kind::invalidResponse, 0); }

// The owner is the one field read as optional, because acceptRegistration decides whether its
// absence matters. Lengths and expiry are not judged here either.
void from_json(const Json& in, RuntimeDeviceRegistration& value) {
  value.deviceId = corvel::requireField<std::string>(in, "device_id");
  value.orgId = corvel::requireField<std::string>(in, "org_id");
  value.ownerUserId = corvel::optionalField<std::string>(in, "owner_user_id");
  value.sessionToken = corvel::requireField<corvel::SecretString>(in, "session_token");
  value.sessionExpiresAt = corvel::requireField<corvel::Timestamp>(in, "session_expires_at");
}

void from_json(const Json& in, RuntimeDeviceSessionChallenge& value) {
  value.challengeId = corvel::requireField<std::string>(in, "challenge_id");
  value.deviceId = corvel::requireField<std::string>(in, "device_id");
  value.nonce = corvel::requireField<std::string>(in, "nonce");
  value.message = corvel::requireField<std::string>(in, "message");
  value.expiresAt = corvel::requireField<corvel::Timestamp>(in, "expires_at");
}

void from_json(const Json& in, RuntimeDeviceHostingActivation& value) {
  value.deviceId = corvel::requireField<std::string>(in, "device_id");
  value.status = corvel::requireField<std::string>(in, "status");
  // The counts are signed, so a negative number survives decoding and is refused later by
  // acceptActivation.
  value.appCount = corvel::requireField<std::int64_t>(in, "app_count");
  value.routeCount = corvel::requireField<std::int64_t>(in, "route_count");
}

void from_json(const Json& in, RuntimeDeviceHostingDeactivation& value) {
  value.deviceId = corvel::requireField<std::string>(in, "device_id");
  value.status = corvel::requireField<std::string>(in, "status");
  value.tunnelStatus = corvel::requireField<std::string>(in, "tunnel_status");
  value.appCount = corvel::requireField<std::int64_t>(in, "app_count");
  value.routeCount = corvel::requireField<std::int64_t>(in, "route_count");
  value.tunnelSessionCount = corvel::requireField<std::int64_t>(in, "tunnel_session_count");
}

// The two expected values are optional, and a missing one switches its comparison off: without
// expectedDeviceId, any device id of 1 to 128 bytes passes.
void acceptRegistration(const RuntimeDeviceRegistration& answer,
                        const std::optional<std::string>& expectedDeviceId,
                        const std::optional<std::string>& expectedOwnerUserId,
                        corvel::Timestamp now) {
  if (!sizeWithin(answer.deviceId.size(), 1, 128)) refuse();
  if (expectedDeviceId && answer.deviceId != *expectedDeviceId) refuse();
  if (!sizeWithin(answer.orgId.size(), 1, 128)) refuse();
  // Four cases: an owner that is sent and expected must match; one sent but not expected needs
  // only a valid length; one expected but not sent is refused; neither sent nor expected passes.
  if (answer.ownerUserId) {
    if (!sizeWithin(answer.ownerUserId->size(), 1, 128)) refuse();
    if (expectedOwnerUserId && *answer.ownerUserId != *expectedOwnerUserId) refuse();
  } else if (expectedOwnerUserId) {
    refuse();
  }
  if (!sizeWithin(answer.sessionToken.size(), 16, 512)) refuse();
  // The comparison is strict, so a session that expires exactly at `now` is already refused.
  if (!(answer.sessionExpiresAt > now)) refuse();
}

void acceptChallenge(const RuntimeDeviceSessionChallenge& answer, std::string_view deviceId,
                     corvel::Timestamp now) {
  if (answer.deviceId != deviceId) refuse();
  // Only the length is judged here. An id such as "abc/defg" has 8 bytes and passes, but
  // completeChallenge refuses it because of the slash.
  if (!sizeWithin(answer.challengeId.size(), 8, 128)) refuse();
  if (!sizeWithin(answer.nonce.size(), 16, 512)) refuse();
  if (!sizeWithin(answer.message.size(), 1, 16384)) refuse();
  if (!(answer.expiresAt > now)) refuse();
}

// Zero apps or routes are acceptable; only negative counts, another device or a status other than
// "online" are refused.
void acceptActivation(const RuntimeDeviceHostingActivation& answer, std::string_view deviceId) {
  if (answer.deviceId != deviceId || answer.status != "online" || answer.appCount < 0 ||
      answer.routeCount < 0) {
    refuse();
  }
}

void acceptDeactivation(const RuntimeDeviceHostingDeactivation& answer,
                        std::string_view deviceId) {
  // The device must be parked and its tunnel offline as well; one without the other is refused.
  // The session count may be above zero, since only its sign is checked.
  if (answer.deviceId != deviceId || answer.status != "parked" ||
      answer.tunnelStatus != "offline" || answer.appCount < 0 || answer.routeCount < 0 ||
      answer.tunnelSessionCount < 0) {
    refuse();
  }
}

bool isSafeChallengeIdentifier(std::string_view challengeId) {
  if (!sizeWithin(challengeId.size(), 8, 128)) return false;
  for (char c : challengeId) {
    // Explicit ranges keep the result independent of the locale, and bytes outside ASCII match
    // none of them. Path characters such as "/", "." and "%" are excluded too, which matters
    // because the id becomes a URL segment.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

corvel::SecretBytes jsonRequestBody(const Json& body) {
  std::string text = body.dump();  // compact; objects keep their keys in ascending order
  // The bytes have to be copied before the text is wiped; in the other order the request would
  // carry the wiped content.
  corvel::SecretBytes bytes(text);
  corvel::zeroize(text);
  return bytes;
}

// A null session selects the shared client, so callers may leave the argument out.
URLSessionRuntimeDeviceEnrollmentTransport::URLSessionRuntimeDeviceEnrollmentTransport(
    std::shared_ptr<const corvel::http::HttpsClient> session)
    : session_(session ? std::move(session) : corvel::http::sharedHttpsClient()) {}

// Runs one exchange from base URL to decoded answer. The checks are ordered: base URL before
// sending, then answer size, then status, then JSON, and the first failure decides the error kind.
template <class Answer>
Answer URLSessionRuntimeDeviceEnrollmentTransport::post(const std::string& backendBaseURL,
                                                        const std::string& path,
                                                        const Json& body) const {
  const std::optional<std::string> apiBase = normalizedAPIBaseURL(backendBaseURL);
  if (!apiBase) throw Error::invalidRequest();

  corvel::http::HttpsRequest request;
  request.method = "POST";
  request.url = corvel::http::appendRequestPath(*apiBase, corvel::http::RequestPath(path));
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = jsonRequestBody(body);
  request.idleTimeout = std::chrono::seconds(30);
  request.totalTimeout = std::chrono::seconds(60);
  request.maximumBodyBytes = kMaximumAnswerBytes;

  const corvel::http::HttpsResponse response = session_->send(request);
  // Size is checked before status, so an oversized error page is reported as invalidResponse and
  // its status is lost.
  if (response.bodyExceededLimit) throw Error::invalidResponse();
  // 200 and 299 are accepted; 300 and 199 are not, and both reach the caller as httpStatus with
  // that number.
  if (response.status < 200 || response.status > 299) throw Error::httpStatus(response.status);
  // The try block covers parsing and decoding only. Exceptions from send above stay outside it and
  // keep their own type.
  try {
    return corvel::decodeJson<Answer>(corvel::parseJson(response.body.view()));
  } catch (const std::exception&) {
    throw Error::invalidResponse();  // the decoding error itself is dropped
  }
}

RuntimeDeviceRegistration URLSessionRuntimeDeviceEnrollmentTransport::registerDevice(
    const std::string& backendBaseURL, const corvel::RuntimeDeviceEnrollmentRequest& request,
    const std::string& publicKeyPEM) const {
  Json body = {{"token", std::string(request.enrollmentToken.reveal())},
               {"device_name", request.deviceName},
               {"public_key", publicKeyPEM},
               {"protocol_version", std::string(kProtocolVersion)}};
  // Without a region the key is left out of the body altogether instead of being sent with a null
  // value.
  if (request.region) body["region"] = *request.region;
  return post<RuntimeDeviceRegistration>(backendBaseURL, "personal-cloud/devices/register", body);
}

RuntimeDeviceSessionChallenge URLSessionRuntimeDeviceEnrollmentTransport::createChallenge(
    const std::string& backendBaseURL, const std::string& deviceId) const {
  return post<RuntimeDeviceSessionChallenge>(
      backendBaseURL, "personal-cloud/devices/session-challenges", {{"device_id", deviceId}});
}

// Answers a challenge and gets a registration back, the same type registerDevice returns, so
// acceptRegistration fits both.
RuntimeDeviceRegistration URLSessionRuntimeDeviceEnrollmentTransport::completeChallenge(
    const std::string& backendBaseURL, const std::string& challengeId, const std::string& deviceId,
    const std::string& nonce, const std::string& signatureBase64) const {
  // Checked before the path is built, so an unsuitable id costs no network call.
  if (!isSafeChallengeIdentifier(challengeId)) throw Error::invalidRequest();
  corvel::http::RequestPath path("personal-cloud/devices/session-challenges");
  try {
    // Appends two segments: id "abcd1234" gives
    // "personal-cloud/devices/session-challenges/abcd1234/complete". If the path builder rejects
    // the id, that becomes invalidRequest like the check above.
    path.identifier(challengeId).literal("complete");
  } catch (const corvel::http::UnsafePathSegment&) {
    throw Error::invalidRequest();
  }
  return post<RuntimeDeviceRegistration>(
      backendBaseURL, path.text(),
      {{"device_id", deviceId}, {"signature", nonce + "." + signatureBase64}});
}

RuntimeDeviceHostingActivation URLSessionRuntimeDeviceEnrollmentTransport::activateHosting(
    const std::string& backendBaseURL, const std::string& deviceId,
    const corvel::SecretString& sessionToken, const std::vector<std::string>& activeAppIds) const {
  return post<RuntimeDeviceHostingActivation>(
      backendBaseURL, "personal-cloud/devices/hosting/activate",
      {{"device_id", deviceId},
       {"session_token", std::string(sessionToken.reveal())},
       {"active_app_ids", activeAppIds}});
}

RuntimeDeviceHostingDeactivation URLSessionRuntimeDeviceEnrollmentTransport::deactivateHosting(
    const std::string& backendBaseURL, const std::string& deviceId,
    const corvel::SecretString& sessionToken) const {
  return post<RuntimeDeviceHostingDeactivation>(
      backendBaseURL, "personal-cloud/devices/hosting/deactivate",
      {{"device_id", deviceId}, {"session_token", std::string(sessionToken.reveal())}});
}

}  // namespace tavrin
