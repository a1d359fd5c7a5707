/*
 * Sends requests to the gateway over a control socket and turns the answers into typed records. A
 * public operation checks its arguments, makes a fresh request ID and hands a JSON payload to
 * exchange, which writes one length-prefixed frame and reads one back while it holds the channel's
 * lock. The answer then passes three gates in order: the strict schema check, the match on request
 * ID and response type, and, for binding records, the rules between fields in validate. Failures
 * detected along the way are thrown as one error type whose case says which gate or I/O step
 * refused.
 */
#include "agent/hosting/gateway_control_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <set>

#include "shared/agent/gateway_binding.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::Json;
using Case = CorvelLinkGatewayControlError::Case;
using Clock = std::chrono::steady_clock;

// Being marked noreturn matters to callers: code after a call, such as the use of a parsed
// document after a catch block, is reached only when nothing failed.
[[noreturn]] void fail(Case errorCase) { throw CorvelLinkGatewayControlError(errorCase); }

// Keep the entries in the order of the Case enum. Lookup goes by value, but the fallback in
// description indexes this table with the number of unknownRemoteError, so that entry must sit at
// the same position here as in the enum.
constexpr std::pair<Case, std::string_view> kDescriptions[] = {
    {Case::timeout, "The CorvelLink gateway control operation timed out."},
    {Case::closed, "The CorvelLink gateway control channel closed."},
    {Case::ioFailure, "The CorvelLink gateway control channel failed."},
    {Case::frameTooLarge, "The CorvelLink gateway control frame exceeded 64 KiB."},
    {Case::malformedFrame, "The CorvelLink gateway returned a malformed control frame."},
    {Case::invalidRequest, "Tavrin refused an invalid CorvelLink gateway control request."},
    {Case::unexpectedResponse, "The CorvelLink gateway returned an unexpected control response."},
    {Case::invalidRequestID, "The CorvelLink gateway rejected the control request identifier."},
    {Case::invalidBinding, "The CorvelLink gateway rejected the binding identity."},
    {Case::invalidLoopbackURL, "The CorvelLink gateway rejected the loopback URL."},
    {Case::invalidIdempotencyKey, "The CorvelLink gateway rejected the idempotency key."},
    {Case::invalidGeneration, "The CorvelLink gateway rejected the binding generation."},
    {Case::generationConflict, "The CorvelLink gateway binding generation changed concurrently."},
    {Case::idempotencyConflict, "The CorvelLink gateway detected an idempotency conflict."},
    {Case::alreadyInactive, "The CorvelLink gateway binding is already inactive."},
    {Case::registryUnavailable, "The CorvelLink gateway binding registry is unavailable."},
    {Case::unknownRemoteError, "The CorvelLink gateway returned an unknown control error."},
};

// Holds only the cases a remote code can name. Local failures such as timeout or closed are left
// out, so a peer that sends the text "timeout" yields unknownRemoteError.
constexpr std::pair<std::string_view, Case> kRemoteCodes[] = {
    {"invalid_request_id", Case::invalidRequestID},
    {"invalid_binding", Case::invalidBinding},
    {"invalid_loopback_url", Case::invalidLoopbackURL},
    {"invalid_idempotency_key", Case::invalidIdempotencyKey},
    {"invalid_generation", Case::invalidGeneration},
    {"generation_conflict", Case::generationConflict},
    {"idempotency_conflict", Case::idempotencyConflict},
    {"already_inactive", Case::alreadyInactive},
    {"registry_unavailable", Case::registryUnavailable},
};

// --- The strict response check ------------------------------------------------------------------

void require(bool condition) {
  if (!condition) fail(Case::malformedFrame);
}

// The size comparison rejects extra keys and the lookup rejects missing ones, so the listed keys
// must be distinct. With {"websocket", "sse"}, an object that also has "http" fails on size 3
// against 2, and one with "websocket" and "http" passes the size test but fails on "sse".
bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(),
                     [&](std::string_view key) { return object.contains(key); });
}

// The key itself must be present: null is accepted as a value, a missing key is not.
bool isStringOrNull(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && (it->is_string() || it->is_null());
}

// JSON has a single number type, so a whole number may arrive parsed as signed or as floating
// point. 3 and 3.0 pass; -1, 2.5 and "3" do not.
bool isUnsignedInteger(const Json& value) {
  if (value.is_number_unsigned()) return true;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The finite test is needed because infinity equals its own truncation and would pass the
    // other two conditions.
    return std::isfinite(number) && number >= 0 && std::trunc(number) == number;
  }
  return false;  // booleans and everything else
}

// The exact key check has to come first. The object is const, and nlohmann's const operator[] has
// undefined behaviour for a missing key, so each lookup below relies on it. Only JSON types are
// checked here; the values are judged after decoding, by the client's validate.
void validateStatus(const Json& status) {
  require(hasExactKeys(
      status, {"app_id", "release_id", "generation", "lifecycle", "loopback_url", "capabilities",
               "active_http_requests", "active_websocket_sessions", "active_sse_streams"}));
  require(status["app_id"].is_string());
  require(isStringOrNull(status, "release_id"));
  require(isUnsignedInteger(status["generation"]));
  require(status["lifecycle"].is_string());
  require(isStringOrNull(status, "loopback_url"));
  const Json& capabilities = status["capabilities"];
  require(hasExactKeys(capabilities, {"websocket", "sse"}));
  require(capabilities["websocket"].is_boolean() && capabilities["sse"].is_boolean());
  require(isUnsignedInteger(status["active_http_requests"]));
  require(isUnsignedInteger(status["active_websocket_sessions"]));
  require(isUnsignedInteger(status["active_sse_streams"]));
}

// Errors after which the same call may simply be tried again. The I/O loops go back to wait on
// them, so the deadline still bounds the retries.
bool isPending(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// --- Errors and identifiers
// -----------------------------------------------------------------------

std::string_view CorvelLinkGatewayControlError::description(Case errorCase) {
  for (const auto& [candidate, text] : kDescriptions) {
    if (candidate == errorCase) return text;
  }
  // Reached only for a value that has no table entry.
  return kDescriptions[static_cast<std::size_t>(Case::unknownRemoteError)].second;
}

CorvelLinkGatewayControlError::CorvelLinkGatewayControlError(Case errorCase)
    : corvel::CorvelError(std::string(description(errorCase))), case_(errorCase) {}

Case CorvelLinkGatewayControlError::remoteError(std::string_view code) {
  for (const auto& [candidate, errorCase] : kRemoteCodes) {
    if (candidate == code) return errorCase;
  }
  // A code added by a newer gateway lands here and is reported as a failure of its own instead of
  // as a malformed frame.
  return Case::unknownRemoteError;
}

bool CorvelLinkGatewayIdentifierPolicy::isValid(std::string_view value) {
  return corvel::isGatewayIdentifier(value);
}

// --- Records -------------------------------------------------------------------------------------

void to_json(Json& out, const CorvelLinkGatewayBindingCapabilities& value) {
  out = Json::object();
  corvel::putField(out, "websocket", value.websocket);
  corvel::putField(out, "sse", value.sse);
}

void from_json(const Json& in, CorvelLinkGatewayBindingCapabilities& value) {
  value.websocket = corvel::requireField<bool>(in, "websocket");
  value.sse = corvel::requireField<bool>(in, "sse");
}

// The to_json and from_json overloads must stay in the namespace of their record types, because
// nlohmann finds them by argument-dependent lookup. Nested records such as the capabilities are
// converted through their own overloads.
void to_json(Json& out, const CorvelLinkGatewayBindingStatus& value) {
  out = Json::object();
  corvel::putField(out, "app_id", value.appId);
  corvel::putOptional(out, "release_id", value.releaseId);
  corvel::putField(out, "generation", value.generation);
  corvel::putField(out, "lifecycle", value.lifecycle);
  corvel::putOptional(out, "loopback_url", value.loopbackURL);
  corvel::putField(out, "capabilities", value.capabilities);
  corvel::putField(out, "active_http_requests", value.activeHTTPRequestCount);
  corvel::putField(out, "active_websocket_sessions", value.activeWebSocketSessionCount);
  corvel::putField(out, "active_sse_streams", value.activeSSEStreamCount);
}

void from_json(const Json& in, CorvelLinkGatewayBindingStatus& value) {
  value.appId = corvel::requireField<std::string>(in, "app_id");
  value.releaseId = corvel::optionalField<std::string>(in, "release_id");
  value.generation = corvel::requireField<std::uint64_t>(in, "generation");
  value.lifecycle = corvel::requireField<CorvelLinkGatewayBindingLifecycle>(in, "lifecycle");
  value.loopbackURL = corvel::optionalField<std::string>(in, "loopback_url");
  value.capabilities =
      corvel::requireField<CorvelLinkGatewayBindingCapabilities>(in, "capabilities");
  value.activeHTTPRequestCount = corvel::requireField<std::uint64_t>(in, "active_http_requests");
  value.activeWebSocketSessionCount =
      corvel::requireField<std::uint64_t>(in, "active_websocket_sessions");
  value.activeSSEStreamCount = corvel::requireField<std::uint64_t>(in, "active_sse_streams");
}

// Activations and deactivations have only an encoder, since they travel only towards the gateway;
// a mutation has only a decoder, since it travels only back.
void to_json(Json& out, const CorvelLinkGatewayBindingActivation& value) {
  out = Json::object();
  corvel::putField(out, "app_id", value.appId);
  corvel::putField(out, "release_id", value.releaseId);
  corvel::putField(out, "expected_generation", value.expectedGeneration);
  corvel::putField(out, "generation", value.generation);
  corvel::putField(out, "loopback_url", value.loopbackURL);
  corvel::putField(out, "capabilities", value.capabilities);
  corvel::putField(out, "idempotency_key", value.idempotencyKey);
}

void to_json(Json& out, const CorvelLinkGatewayBindingDeactivation& value) {
  out = Json::object();
  corvel::putField(out, "app_id", value.appId);
  corvel::putField(out, "expected_generation", value.expectedGeneration);
  corvel::putField(out, "generation", value.generation);
  corvel::putField(out, "idempotency_key", value.idempotencyKey);
}

void from_json(const Json& in, CorvelLinkGatewayBindingMutation& value) {
  value.replayed = corvel::requireField<bool>(in, "replayed");
  value.status = corvel::requireField<CorvelLinkGatewayBindingStatus>(in, "status");
}

// --- Framing
// ---------------------------------------------------------------------------------------

namespace CorvelLinkGatewayControlFraming {

Deadline deadline(double seconds) {
  // Written as a negated range so that NaN is refused too: comparisons with NaN are false, which
  // makes the whole condition true.
  if (!(seconds > 0 && seconds <= 60)) fail(Case::invalidRequest);
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void wait(int fd, short events, Deadline deadline) {
  for (;;) {
    // The remaining time is worked out afresh on each pass, so a signal that interrupts poll
    // cannot extend the total wait.
    const auto now = Clock::now();
    if (now >= deadline) fail(Case::timeout);
    // Rounding up keeps a short remainder from becoming zero: with 0.4 ms left, poll gets 1 ms,
    // where truncation would give 0 and make it return at once, before the deadline. The clamp
    // keeps the value within the int that poll takes.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(remaining, 1, INT_MAX));
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready == 0) fail(Case::timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(Case::ioFailure);
    }
    // Errors are tested before readiness, so a descriptor that reports both fails.
    if ((entry.revents & (POLLERR | POLLNVAL)) != 0) fail(Case::ioFailure);
    if ((entry.revents & events) != 0) return;  // data pending beside a hang-up still counts
    if ((entry.revents & POLLHUP) != 0) fail(Case::closed);
  }
}

void writeAll(std::string_view bytes, int fd, Deadline deadline) {
  // A socket may take only part of the data, so done marks how far sending has got. If 300 bytes
  // are offered and 200 accepted, the next pass offers the last 100. Empty input sends nothing and
  // does not wait.
  std::size_t done = 0;
  while (done < bytes.size()) {
    wait(fd, POLLOUT, deadline);
    // Per call, without changing the descriptor's mode; no SIGPIPE for a peer that has gone.
    const ssize_t count =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
    } else if (count == 0) {
      fail(Case::closed);
    } else if (errno == EPIPE || errno == ECONNRESET) {
      fail(Case::closed);
    } else if (!isPending(errno)) {
      fail(Case::ioFailure);
    }
  }
}

std::string readExactly(std::size_t count, int fd, Deadline deadline) {
  // The buffer has its full size from the start, and recv fills it in place from done onwards.
  // Asking for no more than count - done leaves bytes beyond this read in the socket for the next
  // one.
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    wait(fd, POLLIN, deadline);
    const ssize_t received = ::recv(fd, bytes.data() + done, count - done, MSG_DONTWAIT);
    if (received > 0) {
      done += static_cast<std::size_t>(received);
    } else if (received == 0) {
      // Zero from recv means the peer has shut down its sending side. Because count - done is
      // above zero inside the loop, it cannot mean an empty request, and a frame cut off halfway
      // ends here as closed.
      fail(Case::closed);
    } else if (errno == ECONNRESET) {
      fail(Case::closed);
    } else if (!isPending(errno)) {
      fail(Case::ioFailure);
    }
  }
  return bytes;
}

void write(std::string_view body, int fd, Deadline deadline) {
  // Checked before the header goes out, so an oversized body leaves nothing on the wire.
  if (body.size() > kMaximumBodyBytes) fail(Case::frameTooLarge);
  const auto length = static_cast<std::uint32_t>(body.size());
  // The most significant byte goes first, whatever the host's byte order. A body of 300 bytes
  // gives the header bytes 0, 0, 1 and 44, since 1 * 256 + 44 = 300.
  const char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)};
  // The length is passed explicitly because the header usually contains zero bytes, at which a
  // view built from the pointer alone would stop. Header and body share one absolute deadline, so
  // the second call gets only the time the first left over.
  writeAll(std::string_view(header, 4), fd, deadline);
  writeAll(body, fd, deadline);
}

std::string read(int fd, Deadline deadline) {
  const std::string header = readExactly(4, fd, deadline);
  std::uint32_t length = 0;
  // The cast to unsigned char prevents sign extension: where char is signed, a byte of 0x80 or
  // more would otherwise set all the higher bits of the length. The bytes 0, 0, 1, 44 accumulate
  // as 0, 0, 1 and then 256 + 44 = 300.
  for (const char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
  // The limit is applied before the body is read, so a length announced by the peer cannot cause a
  // buffer of more than 64 KiB to be allocated.
  if (length > kMaximumBodyBytes) fail(Case::frameTooLarge);
  if (length == 0) return {};
  return readExactly(length, fd, deadline);
}

}  // namespace CorvelLinkGatewayControlFraming

// --- Strict response check
// -------------------------------------------------------------------------

std::string StrictControlResponseSchema::validate(std::string_view body) {
  Json document;
  try {
    document = corvel::parseJson(body);
  } catch (const std::exception&) {
    fail(Case::malformedFrame);
  }
  // The envelope is checked before its members are used, and each branch below does the same for
  // its own payload. Callers depend on this order of work: once validate has returned, they index
  // the payload's keys without testing for them.
  require(hasExactKeys(document, {"type", "payload"}));
  require(document["type"].is_string() && document["payload"].is_object());
  const std::string type = document["type"].get<std::string>();
  const Json& payload = document["payload"];
  if (type == "connection_status") {
    require(hasExactKeys(payload, {"request_id", "connected"}));
    require(payload["request_id"].is_string() && payload["connected"].is_boolean());
  } else if (type == "status") {
    require(hasExactKeys(payload, {"request_id", "bindings"}));
    require(payload["request_id"].is_string() && payload["bindings"].is_array());
    // An empty bindings array passes, since there is no element to check.
    for (const auto& status : payload["bindings"]) validateStatus(status);
  } else if (type == "activated" || type == "deactivated") {
    require(hasExactKeys(payload, {"request_id", "mutation"}));
    require(payload["request_id"].is_string());
    const Json& mutation = payload["mutation"];
    require(hasExactKeys(mutation, {"replayed", "status"}));
    require(mutation["replayed"].is_boolean());
    validateStatus(mutation["status"]);
  } else if (type == "error") {
    require(hasExactKeys(payload, {"request_id", "code", "message"}));
    require(payload["request_id"].is_string() && payload["code"].is_string() &&
            payload["message"].is_string());
  } else {
    // A well-formed envelope with a type outside the table is a different failure from a broken
    // frame, hence its own case.
    fail(Case::unexpectedResponse);
  }
  return type;
}

// --- The client
// ------------------------------------------------------------------------------------

CorvelLinkGatewayControlClient::CorvelLinkGatewayControlClient(
    std::shared_ptr<ManagedSubprocessControlChannel> channel, double timeout)
    : channel_(std::move(channel)), timeout_(timeout) {}

std::string CorvelLinkGatewayControlClient::makeRequestID() {
  std::string uuid = corvel::randomUUID(corvel::LetterCase::lower);
  // Dropping the 4 hyphens from the 36 characters of a UUID leaves 32 digits, so the ID is 36
  // characters long with its prefix and stays within the channel's identifier rule.
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return "ctl_" + uuid;
}

bool CorvelLinkGatewayControlClient::validIdempotencyKey(std::string_view key) {
  return CorvelLinkGatewayIdentifierPolicy::isValid(key);
}

bool CorvelLinkGatewayControlClient::isPrivateLoopbackURL(std::string_view url) {
  return corvel::isPrivateLoopbackURL(url);
}

// The new generation only has to be higher than the expected one, so gaps are allowed: 4 to 7 is
// valid, 4 to 4 is not.
bool CorvelLinkGatewayControlClient::validActivation(
    const CorvelLinkGatewayBindingActivation& activation) {
  return CorvelLinkGatewayIdentifierPolicy::isValid(activation.appId) &&
         CorvelLinkGatewayIdentifierPolicy::isValid(activation.releaseId) &&
         activation.expectedGeneration < activation.generation &&
         validIdempotencyKey(activation.idempotencyKey) &&
         isPrivateLoopbackURL(activation.loopbackURL);
}

// Stricter than an activation: the generation must be exactly one above the expected one, so 4
// goes with 5 and not with 7. The largest 64-bit value is excluded first because adding 1 would
// wrap to 0 and let generation 0 match.
bool CorvelLinkGatewayControlClient::validDeactivation(
    const CorvelLinkGatewayBindingDeactivation& deactivation) {
  return CorvelLinkGatewayIdentifierPolicy::isValid(deactivation.appId) &&
         deactivation.expectedGeneration != std::numeric_limits<std::uint64_t>::max() &&
         deactivation.generation == deactivation.expectedGeneration + 1 &&
         validIdempotencyKey(deactivation.idempotencyKey);
}

bool CorvelLinkGatewayControlClient::validStatusURL(const std::optional<std::string>& url) {
  return url && isPrivateLoopbackURL(*url);
}

// Rules between fields that the schema cannot express. An inactive binding must have neither a
// release nor a URL, while an active or draining one must have a private loopback URL but may lack
// a release. An empty list is valid.
bool CorvelLinkGatewayControlClient::validate(
    const std::vector<CorvelLinkGatewayBindingStatus>& statuses) {
  return std::all_of(statuses.begin(), statuses.end(), [](const auto& status) {
    if (!CorvelLinkGatewayIdentifierPolicy::isValid(status.appId)) return false;
    if (status.releaseId && !CorvelLinkGatewayIdentifierPolicy::isValid(*status.releaseId)) {
      return false;
    }
    if (status.lifecycle == CorvelLinkGatewayBindingLifecycle::inactive) {
      return !status.releaseId && !status.loopbackURL;
    }
    return validStatusURL(status.loopbackURL);
  });
}

Json CorvelLinkGatewayControlClient::exchange(std::string_view type, const std::string& requestID,
                                              Json payload, std::string_view responseType) {
  namespace Framing = CorvelLinkGatewayControlFraming;
  Json envelope = Json::object();
  envelope["type"] = std::string(type);
  envelope["payload"] = std::move(payload);
  std::string body;
  // Serialising can throw, for example on a string that is not valid UTF-8. The request is at
  // fault then, so this is reported as invalidRequest before the channel is touched.
  try {
    body = envelope.dump();  // compact; nlohmann's objects keep their keys sorted
  } catch (const std::exception&) {
    fail(Case::invalidRequest);
  }
  if (body.size() > Framing::kMaximumBodyBytes) fail(Case::frameTooLarge);

  std::string answer;
  {
    // The lock covers both the write and the read. If it were released in between, another thread
    // sharing the channel could interleave its frame or take this request's answer. The descriptor
    // is also fetched under the lock, and a negative one means the channel is closed.
    std::lock_guard lock(channel_->mutex());
    const int fd = channel_->descriptorLocked();
    if (fd < 0) fail(Case::closed);
    // One deadline covers sending and receiving together. The constructor does not check the
    // timeout, so a value outside the accepted range shows up here as invalidRequest on each
    // exchange, before any byte is sent.
    const Framing::Deadline deadline = Framing::deadline(timeout_);  // lock wait not counted
    Framing::write(body, fd, deadline);
    answer = Framing::read(fd, deadline);
  }

  // Parsing happens after the lock is released, so other threads do not wait for it. The schema
  // returns only the type, which is why the body is parsed a second time for its payload.
  const std::string answerType = StrictControlResponseSchema::validate(answer);
  const Json document = corvel::parseJson(answer);
  const Json& answerPayload = document["payload"];
  // An error may answer any request, so it is handled before the type comparison. Its ID must
  // match first, so that an error for another request is not taken for this one. Only the code
  // selects what is thrown; the remote message is not passed on.
  if (answerType == "error") {
    if (answerPayload["request_id"].get<std::string>() != requestID) {
      fail(Case::unexpectedResponse);
    }
    fail(CorvelLinkGatewayControlError::remoteError(answerPayload["code"].get<std::string>()));
  }
  if (answerType != responseType) fail(Case::unexpectedResponse);
  if (answerPayload["request_id"].get<std::string>() != requestID) fail(Case::unexpectedResponse);
  return answerPayload;
}

std::vector<CorvelLinkGatewayBindingStatus> CorvelLinkGatewayControlClient::status(
    const std::optional<std::string>& appId) {
  // A missing appId asks for all bindings, whereas an empty string is present and fails the
  // identifier rule.
  if (appId && !CorvelLinkGatewayIdentifierPolicy::isValid(*appId)) fail(Case::invalidRequest);
  const std::string requestID = makeRequestID();
  Json payload = Json::object();
  payload["request_id"] = requestID;
  if (appId) payload["app_id"] = *appId;
  const Json answer = exchange("status", requestID, std::move(payload), "status");
  std::vector<CorvelLinkGatewayBindingStatus> statuses;
  // The schema has checked only that lifecycle is a string and that the counts are whole and not
  // negative, so turning them into typed values can still fail. Such a failure is reported like
  // any other malformed answer.
  try {
    statuses = corvel::decodeJson<std::vector<CorvelLinkGatewayBindingStatus>>(answer["bindings"]);
  } catch (const std::exception&) {
    fail(Case::malformedFrame);
  }
  if (!validate(statuses)) fail(Case::malformedFrame);
  return statuses;
}

bool CorvelLinkGatewayControlClient::connectionStatus() {
  const std::string requestID = makeRequestID();
  Json payload = Json::object();
  payload["request_id"] = requestID;
  const Json answer =
      exchange("connection_status", requestID, std::move(payload), "connection_status");
  // No try block is needed: the schema has already established that connected is a boolean.
  return answer["connected"].get<bool>();
}

CorvelLinkGatewayBindingMutation CorvelLinkGatewayControlClient::activate(
    const CorvelLinkGatewayBindingActivation& activation) {
  // Refused locally, so an invalid activation never reaches the gateway.
  if (!validActivation(activation)) fail(Case::invalidRequest);
  return mutate("activate", corvel::encodeJson(activation), "activated");
}

CorvelLinkGatewayBindingMutation CorvelLinkGatewayControlClient::deactivate(
    const CorvelLinkGatewayBindingDeactivation& deactivation) {
  if (!validDeactivation(deactivation)) fail(Case::invalidRequest);
  return mutate("deactivate", corvel::encodeJson(deactivation), "deactivated");
}

// Shared path of activate and deactivate, which check the binding before they call it. The
// idempotency key travels inside the binding, while the request ID is new for each call, so a
// repeated call keeps its key but not its ID.
CorvelLinkGatewayBindingMutation CorvelLinkGatewayControlClient::mutate(
    std::string_view type, Json binding, std::string_view responseType) {
  const std::string requestID = makeRequestID();
  Json payload = Json::object();
  payload["request_id"] = requestID;
  payload["binding"] = std::move(binding);
  const Json answer = exchange(type, requestID, std::move(payload), responseType);
  CorvelLinkGatewayBindingMutation mutation;
  try {
    mutation = corvel::decodeJson<CorvelLinkGatewayBindingMutation>(answer["mutation"]);
  } catch (const std::exception&) {
    fail(Case::malformedFrame);
  }
  // The single status is wrapped in a list so that it meets the same rules as those returned by
  // status.
  if (!validate({mutation.status})) fail(Case::malformedFrame);
  return mutation;
}

}  // namespace tavrin
