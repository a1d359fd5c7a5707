/*
 * Converts messages between JSON text and typed structs in both directions, and holds the rules
 * their contents must meet. Decoding parses the text, splits it into a type and a payload and
 * passes the payload to the reader for that type; a wrong shape is thrown as ProtocolDecodeError.
 * Encoding builds an ordered object field by field and wraps it the same way. Decoding checks
 * presence, JSON types, integer ranges and opcodes only. Protocol names, identifiers, sequences
 * and limits are left to the validate methods, which return an error instead of throwing and which
 * the decoders do not call.
 */
#include "gateway/protocol/messages.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace corvellink {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// noreturn lets functions with a result, such as requiredI64 and decodeOpcode, end in a call to
// this without a return statement.
[[noreturn]] void fail(const std::string& detail) { throw ProtocolDecodeError(detail); }

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Lengths are in bytes with both ends included, and `extra` lists the punctuation allowed besides
// ASCII letters and digits. With 1, 128 and "._-", "a.b-1" passes while "" and "a b" fail; a UTF-8
// letter fails on its first byte.
bool identifierOf(std::string_view text, std::size_t minimum, std::size_t maximum,
                  std::string_view extra) {
  if (text.size() < minimum || text.size() > maximum) return false;
  for (char c : text) {
    if (!isAsciiAlnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Field readers of the lenient direction: a missing required key names itself.
const Json& required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) fail(std::string("missing field `") + key + "`");
  // The result refers into `object` and is good only while the parsed document lives. A null
  // counts as present here and fails at the type check that follows.
  return *it;
}

std::string stringValue(const Json& value, const char* key) {
  if (!value.is_string()) fail(std::string("field `") + key + "` must be a string");
  return value.get<std::string>();
}

std::string requiredString(const Json& object, const char* key) {
  return stringValue(required(object, key), key);
}

// A missing key and a null both mean no value; any other type than a string still fails.
std::optional<std::string> optionalString(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return stringValue(*it, key);
}

// Unlike optionalString, this takes only a missing key as empty: an explicit null is an error. The
// same holds for defaultedU64 and defaultedBool.
std::string defaultedString(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  return stringValue(*it, key);
}

std::uint64_t unsignedValue(const Json& value, const char* key, std::uint64_t maximum) {
  std::uint64_t number = 0;
  // The JSON parser stores non-negative integers as unsigned, so text from the wire takes this
  // branch; the next one serves values held as signed. -1, 5.0 and "5" all fail.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    fail(std::string("field `") + key + "` must be an unsigned integer");
  }
  // Checked on the full 64-bit number, so callers can narrow the result to `maximum`'s width
  // without losing bits.
  if (number > maximum) fail(std::string("field `") + key + "` is out of range");
  return number;
}

std::uint64_t requiredU64(const Json& object, const char* key) {
  return unsignedValue(required(object, key), key, std::numeric_limits<std::uint64_t>::max());
}

// A missing number reads as 0, which the capsule identity checks below treat as not set.
std::uint64_t defaultedU64(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  return unsignedValue(*it, key, std::numeric_limits<std::uint64_t>::max());
}

std::int64_t requiredI64(const Json& object, const char* key) {
  const Json& value = required(object, key);
  // is_number_integer is true for unsigned values too, hence the second condition. -5 returns
  // here; 5 is held as unsigned and converted below; 9223372036854775808 is one too large and
  // reaches the failure.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  fail(std::string("field `") + key + "` must be a signed 64-bit integer");
}

bool booleanValue(const Json& value, const char* key) {
  if (!value.is_boolean()) fail(std::string("field `") + key + "` must be a boolean");
  return value.get<bool>();
}

bool defaultedBool(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  return booleanValue(*it, key);
}

const Json& requiredObject(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_object()) fail(std::string("field `") + key + "` must be an object");
  return value;
}

// `isRequired` decides about a missing key alone: null or another type fails either way. One
// element that is not a string fails the whole message, with the array's key in the error.
std::vector<std::string> stringArray(const Json& object, const char* key, bool isRequired) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (isRequired) fail(std::string("missing field `") + key + "`");
    return {};
  }
  if (!it->is_array()) fail(std::string("field `") + key + "` must be an array");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& element : *it) out.push_back(stringValue(element, key));
  return out;
}

// Headers are kept as a list, so their order and repeated names survive. A header without a name
// or value fails the whole message.
std::vector<CorvelLinkHeader> headerArray(const Json& object, const char* key, bool isRequired) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (isRequired) fail(std::string("missing field `") + key + "`");
    return {};
  }
  if (!it->is_array()) fail(std::string("field `") + key + "` must be an array");
  std::vector<CorvelLinkHeader> out;
  out.reserve(it->size());
  for (const auto& element : *it) {
    if (!element.is_object()) fail("a header must be an object");
    out.push_back({requiredString(element, "name"), requiredString(element, "value")});
  }
  return out;
}

// Gives the right error for a wrong shape: a key lookup on an array finds nothing and would be
// reported as a missing field.
void requireObject(const Json& value, const char* what) {
  if (!value.is_object()) fail(std::string(what) + " must be an object");
}

// The runtime instance, generation and route version may be missing and then read as empty or 0.
// The capsule fields must be present but may be empty. The signature is only copied here, not
// verified.
CorvelLinkRouteBinding decodeRoute(const Json& object) {
  requireObject(object, "route");
  CorvelLinkRouteBinding route;
  route.routeBindingId = requiredString(object, "route_binding_id");
  route.hostname = requiredString(object, "hostname");
  route.tenantId = requiredString(object, "tenant_id");
  route.deviceId = requiredString(object, "device_id");
  route.appId = requiredString(object, "app_id");
  route.capsuleId = requiredString(object, "capsule_id");
  route.capsuleVersion = requiredString(object, "capsule_version");
  route.runtimeInstanceId = defaultedString(object, "runtime_instance_id");
  route.activationGeneration = defaultedU64(object, "activation_generation");
  route.routeVersion = defaultedU64(object, "route_version");
  route.policyHash = requiredString(object, "policy_hash");
  route.expiresAt = optionalString(object, "expires_at");
  route.signature = requiredString(object, "signature");
  route.signatureAlgorithm = optionalString(object, "signature_algorithm");
  route.signatureKeyId = optionalString(object, "signature_key_id");
  return route;
}

// A missing method list reads the same as an empty one, and a missing visitor IP flag as false;
// the body limit has no default and must be given.
CorvelLinkPolicy decodePolicy(const Json& object) {
  requireObject(object, "policy");
  CorvelLinkPolicy policy;
  policy.routeClass = requiredString(object, "route_class");
  policy.forwardVisitorIp = defaultedBool(object, "forward_visitor_ip");
  policy.maxBodyBytes = requiredU64(object, "max_body_bytes");
  policy.allowedMethods = stringArray(object, "allowed_methods", false);
  policy.policyHash = requiredString(object, "policy_hash");
  policy.expiresAt = optionalString(object, "expires_at");
  return policy;
}

// The body stays base64 text and the timestamp a bare number: neither is decoded or compared with
// a clock here. A message without headers may leave the key out.
CorvelLinkRequestEnvelope decodeEnvelope(const Json& object) {
  requireObject(object, "request envelope");
  CorvelLinkRequestEnvelope envelope;
  envelope.protocol = requiredString(object, "protocol");
  envelope.requestId = requiredString(object, "request_id");
  envelope.route = decodeRoute(requiredObject(object, "route"));
  envelope.policy = decodePolicy(requiredObject(object, "policy"));
  envelope.method = requiredString(object, "method");
  envelope.pathAndQuery = requiredString(object, "path_and_query");
  envelope.headers = headerArray(object, "headers", false);
  envelope.bodyBase64 = requiredString(object, "body_base64");
  envelope.timestampUnix = requiredI64(object, "timestamp_unix");
  envelope.signature = requiredString(object, "signature");
  return envelope;
}

CorvelLinkWebSocketOpcode decodeOpcode(const Json& object) {
  std::string raw = requiredString(object, "opcode");
  // Compares with rawValue, so each spelling stands in one place. A new opcode has to join this
  // list as well as that switch, or it could be written but not read back.
  for (auto opcode : {CorvelLinkWebSocketOpcode::text, CorvelLinkWebSocketOpcode::binary,
                      CorvelLinkWebSocketOpcode::ping, CorvelLinkWebSocketOpcode::pong,
                      CorvelLinkWebSocketOpcode::close}) {
    if (rawValue(opcode) == raw) return opcode;
  }
  fail("unknown opcode `" + raw + "`");
}

CorvelLinkWebSocketFrame decodeFrame(const Json& object) {
  requireObject(object, "websocket frame");
  CorvelLinkWebSocketFrame frame;
  frame.protocol = requiredString(object, "protocol");
  frame.streamId = requiredString(object, "stream_id");
  frame.sequence = requiredU64(object, "sequence");
  frame.opcode = decodeOpcode(object);
  frame.payloadBase64 = requiredString(object, "payload_base64");
  auto code = object.find("close_code");
  if (code != object.end() && !code->is_null()) {
    // The range check runs before the cast, so 66536 is refused instead of wrapping to 1000, which
    // would pass as a normal close.
    frame.closeCode = static_cast<std::uint16_t>(unsignedValue(*code, "close_code", 65535));
  }
  frame.closeReason = optionalString(object, "close_reason");
  return frame;
}

CorvelLinkWebSocketAbort decodeWebSocketAbort(const Json& object) {
  requireObject(object, "websocket abort");
  // Filled by position: the order must match the struct's declaration, and two swapped strings
  // would still compile.
  return {requiredString(object, "protocol"), requiredString(object, "stream_id"),
          requiredU64(object, "sequence"), requiredString(object, "code")};
}

// The nested request is a full envelope with a signature of its own, next to the one of the open
// message. The limits are taken as they come; validate() judges them.
CorvelLinkWebSocketOpen decodeOpen(const Json& object) {
  requireObject(object, "websocket open");
  CorvelLinkWebSocketOpen open;
  open.protocol = requiredString(object, "protocol");
  open.streamId = requiredString(object, "stream_id");
  open.sequence = requiredU64(object, "sequence");
  open.request = decodeEnvelope(requiredObject(object, "request"));
  open.requestedSubprotocols = stringArray(object, "requested_subprotocols", false);
  open.maxFrameBytes = requiredU64(object, "max_frame_bytes");
  open.maxMessageBytes = requiredU64(object, "max_message_bytes");
  open.idleTimeoutSeconds = requiredU64(object, "idle_timeout_seconds");
  open.signature = requiredString(object, "signature");
  return open;
}

// Splits an envelope into its type and payload, in either of its two forms.
std::pair<std::string, const Json*> splitEnvelope(const Json& document) {
  // ["request", {...}] and {"type": "request", "payload": {...}} give the same result. The
  // returned pointer refers into `document`, so a caller has to keep the document in a variable
  // for as long as it reads the payload; passing a temporary would leave the pointer dangling.
  if (document.is_array()) {
    if (document.size() != 2) fail("message array must hold a type and a payload");
    return {stringValue(document[0], "type"), &document[1]};
  }
  if (!document.is_object()) fail("message must be an object");
  return {requiredString(document, "type"), &required(document, "payload")};
}

Json parseDocument(std::string_view text) {
  try {
    // The library's exception is turned into the decoder's own type, so bad JSON and bad fields
    // reach a caller the same way.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    throw ProtocolDecodeError(std::string("message is not valid JSON: ") + error.what());
  }
}

// Writers of the strict direction: every field, record order, null for absent.
template <class T>
Ordered nullable(const std::optional<T>& value) {
  // The key stays in the text with null as its value. Both arms are wrapped in Ordered because the
  // conditional needs one common type.
  return value ? Ordered(*value) : Ordered(nullptr);
}

Ordered headersJson(const std::vector<CorvelLinkHeader>& headers) {
  // Started as an array so that no headers are written as []; a default value would come out as
  // null, which headerArray refuses.
  Ordered out = Ordered::array();
  for (const auto& header : headers) {
    Ordered entry = Ordered::object();
    entry["name"] = header.name;
    entry["value"] = header.value;
    out.push_back(std::move(entry));
  }
  return out;
}

Ordered frameJson(const CorvelLinkWebSocketFrame& frame) {
  // ordered_json keeps keys in the order they are added, so the order of these statements is the
  // order in the text. The encoders for both directions share this function.
  Ordered out = Ordered::object();
  out["protocol"] = frame.protocol;
  out["stream_id"] = frame.streamId;
  out["sequence"] = frame.sequence;
  out["opcode"] = rawValue(frame.opcode);
  out["payload_base64"] = frame.payloadBase64;
  out["close_code"] = nullable(frame.closeCode);
  out["close_reason"] = nullable(frame.closeReason);
  return out;
}

Ordered webSocketAbortJson(const CorvelLinkWebSocketAbort& abort) {
  Ordered out = Ordered::object();
  out["protocol"] = abort.protocol;
  out["stream_id"] = abort.streamId;
  out["sequence"] = abort.sequence;
  out["code"] = abort.code;
  return out;
}

// Defaults are written out: a route that was read without a generation gets 0 here, and one
// without an expiry gets null. Text that is decoded and encoded again can therefore differ from
// what came in.
Ordered routeJson(const CorvelLinkRouteBinding& route) {
  Ordered out = Ordered::object();
  out["route_binding_id"] = route.routeBindingId;
  out["hostname"] = route.hostname;
  out["tenant_id"] = route.tenantId;
  out["device_id"] = route.deviceId;
  out["app_id"] = route.appId;
  out["capsule_id"] = route.capsuleId;
  out["capsule_version"] = route.capsuleVersion;
  out["runtime_instance_id"] = route.runtimeInstanceId;
  out["activation_generation"] = route.activationGeneration;
  out["route_version"] = route.routeVersion;
  out["policy_hash"] = route.policyHash;
  out["expires_at"] = nullable(route.expiresAt);
  out["signature"] = route.signature;
  out["signature_algorithm"] = nullable(route.signatureAlgorithm);
  out["signature_key_id"] = nullable(route.signatureKeyId);
  return out;
}

Ordered policyJson(const CorvelLinkPolicy& policy) {
  Ordered out = Ordered::object();
  out["route_class"] = policy.routeClass;
  out["forward_visitor_ip"] = policy.forwardVisitorIp;
  out["max_body_bytes"] = policy.maxBodyBytes;
  out["allowed_methods"] = policy.allowedMethods;
  out["policy_hash"] = policy.policyHash;
  out["expires_at"] = nullable(policy.expiresAt);
  return out;
}

// The keys have to match those in decodeEnvelope; a required one spelled differently would make
// this text unreadable for that decoder.
Ordered envelopeJson(const CorvelLinkRequestEnvelope& envelope) {
  Ordered out = Ordered::object();
  out["protocol"] = envelope.protocol;
  out["request_id"] = envelope.requestId;
  out["route"] = routeJson(envelope.route);
  out["policy"] = policyJson(envelope.policy);
  out["method"] = envelope.method;
  out["path_and_query"] = envelope.pathAndQuery;
  out["headers"] = headersJson(envelope.headers);
  out["body_base64"] = envelope.bodyBase64;
  out["timestamp_unix"] = envelope.timestampUnix;
  out["signature"] = envelope.signature;
  return out;
}

// Writes the object form only, though splitEnvelope reads the array form too. dump() throws on a
// string that is not valid UTF-8, so every text field has to be UTF-8 by the time it gets here.
std::string dumpMessage(std::string_view type, Ordered payload) {
  Ordered out = Ordered::object();
  out["type"] = type;
  out["payload"] = std::move(payload);
  return out.dump();
}

// Joins several lambdas into one overload set for std::visit, which picks by the payload's type. A
// payload type that no lambda accepts fails to compile, so a new message kind cannot be forgotten
// silently. The guide below lets the template arguments be deduced from the braces.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// All five parts must be set. A string of blanks counts as unset, and so do generation 0 and route
// version 0.
bool CorvelLinkRouteBinding::hasCompleteCapsuleIdentity() const {
  return !corvel::trimWhiteSpace(capsuleId).empty() &&
         !corvel::trimWhiteSpace(capsuleVersion).empty() &&
         !corvel::trimWhiteSpace(runtimeInstanceId).empty() && activationGeneration != 0 &&
         routeVersion != 0;
}

// One part is enough here, and strings are not trimmed. A route with nothing but route version 3
// carries an identity without being complete, so the two methods together tell none, partial and
// whole apart.
bool CorvelLinkRouteBinding::carriesCapsuleIdentity() const {
  return !capsuleId.empty() || !capsuleVersion.empty() || !runtimeInstanceId.empty() ||
         activationGeneration != 0 || routeVersion != 0;
}

std::string toString(CorvelLinkHttpStreamValidationError error) {
  // The enum's number is the index, so the names must stand in the order of its declaration. A new
  // error needs its name in the same place, or the lookup gives a wrong text or runs past the
  // array.
  static constexpr const char* kNames[] = {
      "UnsupportedProtocol", "InvalidRequestId", "InvalidSequence", "InvalidStatus",
      "InvalidPayload",      "ChunkTooLarge",    "InvalidCode"};
  return std::string("invalid CorvelLink HTTP stream message: ") + kNames[static_cast<int>(error)];
}

std::string toString(CorvelLinkWebSocketValidationError error) {
  // Indexed by number in the same way, so it has to grow and be reordered together with its enum.
  static constexpr const char* kNames[] = {
      "UnsupportedProtocol", "InvalidStreamId",    "InvalidSequence",
      "InvalidLimits",       "InvalidSubprotocol", "InvalidPayload",
      "FrameTooLarge",       "InvalidClose",       "InvalidAbort"};
  return std::string("invalid CorvelLink WebSocket message: ") + kNames[static_cast<int>(error)];
}

// The spelling used on the wire in both directions: frameJson writes it and decodeOpcode searches
// by it, so changing one here changes what is accepted as well.
std::string_view rawValue(CorvelLinkWebSocketOpcode opcode) {
  switch (opcode) {
    case CorvelLinkWebSocketOpcode::text:
      return "text";
    case CorvelLinkWebSocketOpcode::binary:
      return "binary";
    case CorvelLinkWebSocketOpcode::ping:
      return "ping";
    case CorvelLinkWebSocketOpcode::pong:
      return "pong";
    case CorvelLinkWebSocketOpcode::close:
      return "close";
  }
  return "text";
}

bool validRequestId(std::string_view text) { return identifierOf(text, 1, 128, "._-"); }
bool validAbortCode(std::string_view text) { return identifierOf(text, 1, 64, "._-"); }
// Stricter than the other identifiers: at least 16 characters and no dot. "stream-1" fails with
// its 8.
bool validStreamId(std::string_view text) { return identifierOf(text, 16, 128, "_-"); }
bool validSignatureKeyId(std::string_view text) { return identifierOf(text, 1, 128, "._-"); }
// The punctuation of an HTTP token, which is what a WebSocket subprotocol name must be. Commas and
// spaces, which separate names in a header, fail.
bool validSubprotocol(std::string_view text) {
  return identifierOf(text, 1, 128, "!#$%&'*+-.^_`|~");
}

bool validateSubprotocols(const std::vector<std::string>& subprotocols) {
  // Bounds the pairwise search for duplicates below: 32 names need at most 496 comparisons. An
  // empty list is valid, and "chat" and "Chat" count as different names.
  if (subprotocols.size() > 32) return false;
  for (std::size_t index = 0; index < subprotocols.size(); ++index) {
    if (!validSubprotocol(subprotocols[index])) return false;
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (subprotocols[earlier] == subprotocols[index]) return false;
    }
  }
  return true;
}

// The first rule that fails decides the error, and no value means valid; the other validators
// follow the same pattern.
std::optional<CorvelLinkHttpStreamValidationError> CorvelLinkRequestAbort::validate() const {
  using E = CorvelLinkHttpStreamValidationError;
  if (protocol != kHttpStreamProtocol) return E::UnsupportedProtocol;
  if (!validRequestId(requestId)) return E::InvalidRequestId;
  if (!validAbortCode(code)) return E::InvalidCode;
  return std::nullopt;
}

// Covers the open message's own fields only. Neither its signature nor the nested request is
// looked at here.
std::optional<CorvelLinkWebSocketValidationError> CorvelLinkWebSocketOpen::validate() const {
  using E = CorvelLinkWebSocketValidationError;
  constexpr std::uint64_t kMiB = 1048576;
  if (protocol != kWebSocketProtocol) return E::UnsupportedProtocol;
  if (!validStreamId(streamId)) return E::InvalidStreamId;
  // The open message takes number 0 of its stream, which is why frames and aborts refuse 0.
  if (sequence != 0) return E::InvalidSequence;
  // Both size limits lie between 1 and 1048576 bytes, and a message may not be smaller than a
  // frame: 65536 per frame with 32768 per message fails. The message's lower bound follows from
  // the frame's. The idle time runs from 1 to 300 seconds, both included.
  if (maxFrameBytes < 1 || maxFrameBytes > kMiB || maxMessageBytes < maxFrameBytes ||
      maxMessageBytes > kMiB || idleTimeoutSeconds < 1 || idleTimeoutSeconds > 300) {
    return E::InvalidLimits;
  }
  if (!validateSubprotocols(requestedSubprotocols)) return E::InvalidSubprotocol;
  return std::nullopt;
}

std::optional<CorvelLinkWebSocketValidationError> CorvelLinkWebSocketOpenAck::validateFor(
    const CorvelLinkWebSocketOpen& open) const {
  using E = CorvelLinkWebSocketValidationError;
  if (protocol != kWebSocketProtocol) return E::UnsupportedProtocol;
  // The acknowledgement repeats the open's stream id and its number 0; a mismatch in either gives
  // the same error.
  if (streamId != open.streamId || sequence != 0) return E::InvalidSequence;
  // Choosing nothing is right only if nothing was offered. With "chat" and "json" offered, "json"
  // passes while "xml" or no choice fails. With an empty offer the loop below finds no match, so
  // any choice is refused.
  if (!selectedSubprotocol) {
    if (open.requestedSubprotocols.empty()) return std::nullopt;
    return E::InvalidSubprotocol;
  }
  if (!validSubprotocol(*selectedSubprotocol)) return E::InvalidSubprotocol;
  for (const auto& offered : open.requestedSubprotocols) {
    if (offered == *selectedSubprotocol) return std::nullopt;
  }
  return E::InvalidSubprotocol;
}

// Gives either the decoded payload or an error, not both. The cheap checks on the envelope run
// before the base64 is decoded. The method keeps no count: the caller supplies the expected number
// and has to advance it after a valid frame.
CorvelLinkWebSocketFrame::Decoded CorvelLinkWebSocketFrame::decodeAndValidate(
    std::uint64_t expectedSequence, std::uint64_t payloadLimit) const {
  using E = CorvelLinkWebSocketValidationError;
  auto failWith = [](E error) { return Decoded{std::nullopt, error}; };
  if (protocol != kWebSocketProtocol) return failWith(E::UnsupportedProtocol);
  if (!validStreamId(streamId)) return failWith(E::InvalidStreamId);
  // The second condition matters when the caller expects 0: that number belongs to the open
  // message and is refused even then.
  if (sequence != expectedSequence || sequence == 0) return failWith(E::InvalidSequence);
  auto payload = decodeBody(payloadBase64);
  if (!payload) return failWith(E::InvalidPayload);
  // Measured on the decoded bytes. The caller's limit can only tighten the fixed one: 65536
  // applies as given, while 5242880 is held to 1048576.
  if (payload->size() > std::min<std::uint64_t>(payloadLimit, 1048576)) {
    return failWith(E::FrameTooLarge);
  }
  bool hasClose = closeCode.has_value() || closeReason.has_value();
  switch (opcode) {
    case CorvelLinkWebSocketOpcode::ping:
    case CorvelLinkWebSocketOpcode::pong:
      // The WebSocket standard allows a control frame 125 bytes of payload. A larger one is
      // refused here even if the caller's limit would let it pass.
      if (payload->size() > 125) return failWith(E::FrameTooLarge);
      if (hasClose) return failWith(E::InvalidClose);
      break;
    case CorvelLinkWebSocketOpcode::text:
      // Each text frame is checked by itself, so a character's bytes may not be split between two
      // frames.
      if (!corvel::isValidUtf8(
              std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()))) {
        return failWith(E::InvalidPayload);
      }
      if (hasClose) return failWith(E::InvalidClose);
      break;
    case CorvelLinkWebSocketOpcode::binary:
      if (hasClose) return failWith(E::InvalidClose);
      break;
    case CorvelLinkWebSocketOpcode::close: {
      // Code and reason travel in fields of their own, so a close frame with payload bytes is
      // refused.
      if (!payload->empty()) return failWith(E::InvalidClose);
      if (closeCode) {
        auto code = *closeCode;
        // 1005 and 1006 only describe a close locally and may not be sent, and 1004 and 1015 are
        // reserved as well. 1000 and 3000 pass; 1016 to 2999 fail.
        bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                       (code >= 3000 && code <= 4999);
        if (!allowed) return failWith(E::InvalidClose);
      }
      // A control frame's 125 bytes less the 2 taken by the code leave 123 for the reason, counted
      // in bytes, not characters.
      if (closeReason && closeReason->size() > 123) return failWith(E::InvalidClose);
      break;
    }
  }
  return Decoded{std::move(payload), std::nullopt};
}

// After the protocol check every failure gives InvalidAbort, whichever field is wrong. The abort
// has to name the caller's stream and carry the expected number, and 0 is refused even if it is
// the expected one.
std::optional<CorvelLinkWebSocketValidationError> CorvelLinkWebSocketAbort::validateFor(
    std::string_view expectedStreamId, std::uint64_t expectedSequence) const {
  using E = CorvelLinkWebSocketValidationError;
  if (protocol != kWebSocketProtocol) return E::UnsupportedProtocol;
  if (!validStreamId(streamId) || streamId != expectedStreamId) return E::InvalidAbort;
  if (sequence == 0 || sequence != expectedSequence) return E::InvalidAbort;
  if (!validAbortCode(code)) return E::InvalidAbort;
  return std::nullopt;
}

std::string encodeBody(const Bytes& bytes) { return corvel::base64Encode(bytes); }

std::string encodeBody(std::string_view bytes) {
  return corvel::base64Encode(corvel::asBytes(bytes));
}

std::optional<Bytes> decodeBody(std::string_view text) {
  Bytes out;
  // Four base64 characters hold three bytes, so 8 characters reserve 6. Padding makes the result
  // shorter, which leaves a little room unused.
  out.reserve(text.size() / 4 * 3);
  // A failed decode may have filled part of `out`; that part is dropped with it, so callers see no
  // half-decoded body.
  if (!corvel::base64DecodeTo(text, out)) return std::nullopt;
  return out;
}

// The name follows from the payload's type, so the two cannot disagree. Edge messages need a
// stored type instead, because "request" and "stream_request" share one payload type.
std::string_view CorvelLinkClientMessage::type() const {
  return std::visit(
      Overloaded{
          [](const CorvelLinkProtocolHello&) { return std::string_view("hello"); },
          [](const CorvelLinkResponseEnvelope&) { return std::string_view("response"); },
          [](const CorvelLinkResponseStart&) { return std::string_view("response_start"); },
          [](const CorvelLinkResponseChunk&) { return std::string_view("response_chunk"); },
          [](const CorvelLinkResponseEnd&) { return std::string_view("response_end"); },
          [](const CorvelLinkResponseAbort&) { return std::string_view("response_abort"); },
          [](const CorvelLinkWebSocketOpenAck&) { return std::string_view("websocket_open_ack"); },
          [](const CorvelLinkWebSocketFrame&) { return std::string_view("websocket_frame"); },
          [](const CorvelLinkWebSocketAbort&) { return std::string_view("websocket_abort"); },
      },
      payload);
}

std::string encodeClientMessage(const CorvelLinkClientMessage& message) {
  // std::visit needs the same return type from every lambda, which is why each one builds and
  // returns an Ordered.
  Ordered payload = std::visit(
      Overloaded{
          [](const CorvelLinkProtocolHello& hello) {
            Ordered out = Ordered::object();
            out["protocol"] = hello.protocol;
            out["device_id"] = hello.deviceId;
            out["session_token"] = nullable(hello.sessionToken);
            out["min_version"] = hello.minVersion;
            out["max_version"] = hello.maxVersion;
            out["transports"] = hello.transports;
            // Stays an array when there are no bindings: decodeClientMessage insists on one and
            // would refuse null.
            Ordered bindings = Ordered::array();
            for (const auto& binding : hello.bindings) {
              Ordered entry = Ordered::object();
              entry["app_id"] = binding.appId;
              entry["capsule_id"] = nullable(binding.capsuleId);
              entry["generation"] = nullable(binding.generation);
              bindings.push_back(std::move(entry));
            }
            out["bindings"] = std::move(bindings);
            out["capabilities"] = hello.capabilities;
            return out;
          },
          [](const CorvelLinkResponseEnvelope& response) {
            Ordered out = Ordered::object();
            // The answer sent in one piece carries no protocol name or sequence number, unlike the
            // start, chunk, end and abort messages of a streamed one.
            out["request_id"] = response.requestId;
            out["status"] = response.status;
            out["headers"] = headersJson(response.headers);
            out["body_base64"] = response.bodyBase64;
            return out;
          },
          [](const CorvelLinkResponseStart& start) {
            Ordered out = Ordered::object();
            out["protocol"] = start.protocol;
            out["request_id"] = start.requestId;
            out["sequence"] = start.sequence;
            out["status"] = start.status;
            out["headers"] = headersJson(start.headers);
            out["is_sse"] = start.isSse;
            return out;
          },
          [](const CorvelLinkResponseChunk& chunk) {
            Ordered out = Ordered::object();
            out["protocol"] = chunk.protocol;
            out["request_id"] = chunk.requestId;
            out["sequence"] = chunk.sequence;
            out["body_base64"] = chunk.bodyBase64;
            return out;
          },
          [](const CorvelLinkResponseEnd& end) {
            Ordered out = Ordered::object();
            out["protocol"] = end.protocol;
            out["request_id"] = end.requestId;
            out["sequence"] = end.sequence;
            return out;
          },
          [](const CorvelLinkResponseAbort& abort) {
            Ordered out = Ordered::object();
            out["protocol"] = abort.protocol;
            out["request_id"] = abort.requestId;
            out["sequence"] = abort.sequence;
            out["code"] = abort.code;
            return out;
          },
          [](const CorvelLinkWebSocketOpenAck& ack) {
            Ordered out = Ordered::object();
            out["protocol"] = ack.protocol;
            out["stream_id"] = ack.streamId;
            out["sequence"] = ack.sequence;
            out["selected_subprotocol"] = nullable(ack.selectedSubprotocol);
            return out;
          },
          [](const CorvelLinkWebSocketFrame& frame) { return frameJson(frame); },
          [](const CorvelLinkWebSocketAbort& abort) { return webSocketAbortJson(abort); },
      },
      message.payload);
  return dumpMessage(message.type(), std::move(payload));
}

CorvelLinkEdgeMessage decodeEdgeMessage(std::string_view text) {
  // Held in a local because `payload` points into it. The structs returned below own copies of
  // their strings, so nothing refers to the document afterwards.
  Json document = parseDocument(text);
  auto [type, payload] = splitEnvelope(document);
  using Type = CorvelLinkEdgeMessage::Type;
  if (type == "request") return {Type::request, decodeEnvelope(*payload)};
  // Same payload and same reader as a plain request; only the stored type keeps the two apart.
  if (type == "stream_request") return {Type::streamRequest, decodeEnvelope(*payload)};
  if (type == "request_abort") {
    requireObject(*payload, "request abort");
    return {Type::requestAbort, CorvelLinkRequestAbort{requiredString(*payload, "protocol"),
                                                       requiredString(*payload, "request_id"),
                                                       requiredString(*payload, "code")}};
  }
  if (type == "error") {
    requireObject(*payload, "error");
    // The request id is optional, since an error need not belong to one request.
    return {Type::error, CorvelLinkErrorMessage{optionalString(*payload, "request_id"),
                                                requiredString(*payload, "message")}};
  }
  if (type == "websocket_open") return {Type::websocketOpen, decodeOpen(*payload)};
  if (type == "websocket_frame") return {Type::websocketFrame, decodeFrame(*payload)};
  if (type == "websocket_abort") return {Type::websocketAbort, decodeWebSocketAbort(*payload)};
  // An unknown type is thrown like any other decoding error, not skipped, so the caller decides
  // what becomes of the connection.
  fail("unknown message type `" + type + "`");
}

std::string encodeEdgeMessage(const CorvelLinkEdgeMessage& message) {
  using Type = CorvelLinkEdgeMessage::Type;
  // The stored type has to agree with the payload it is paired with: std::get throws
  // bad_variant_access if a message marked as an error holds, say, a frame.
  switch (message.type) {
    case Type::request:
      return dumpMessage("request",
                         envelopeJson(std::get<CorvelLinkRequestEnvelope>(message.payload)));
    case Type::streamRequest:
      return dumpMessage("stream_request",
                         envelopeJson(std::get<CorvelLinkRequestEnvelope>(message.payload)));
    case Type::requestAbort: {
      const auto& abort = std::get<CorvelLinkRequestAbort>(message.payload);
      Ordered out = Ordered::object();
      out["protocol"] = abort.protocol;
      out["request_id"] = abort.requestId;
      out["code"] = abort.code;
      return dumpMessage("request_abort", std::move(out));
    }
    case Type::error: {
      const auto& error = std::get<CorvelLinkErrorMessage>(message.payload);
      Ordered out = Ordered::object();
      out["request_id"] = nullable(error.requestId);
      out["message"] = error.message;
      return dumpMessage("error", std::move(out));
    }
    case Type::websocketOpen: {
      const auto& open = std::get<CorvelLinkWebSocketOpen>(message.payload);
      Ordered out = Ordered::object();
      out["protocol"] = open.protocol;
      out["stream_id"] = open.streamId;
      out["sequence"] = open.sequence;
      out["request"] = envelopeJson(open.request);
      out["requested_subprotocols"] = open.requestedSubprotocols;
      out["max_frame_bytes"] = open.maxFrameBytes;
      out["max_message_bytes"] = open.maxMessageBytes;
      out["idle_timeout_seconds"] = open.idleTimeoutSeconds;
      out["signature"] = open.signature;
      return dumpMessage("websocket_open", std::move(out));
    }
    case Type::websocketFrame:
      return dumpMessage("websocket_frame",
                         frameJson(std::get<CorvelLinkWebSocketFrame>(message.payload)));
    case Type::websocketAbort:
      return dumpMessage("websocket_abort",
                         webSocketAbortJson(std::get<CorvelLinkWebSocketAbort>(message.payload)));
  }
  return {};
}

// Reads what encodeClientMessage writes. It is stricter about lists than the edge direction:
// headers, transports, bindings and capabilities must be present, even if empty, where
// decodeEdgeMessage takes missing headers as none.
CorvelLinkClientMessage decodeClientMessage(std::string_view text) {
  Json document = parseDocument(text);
  auto [type, payloadPointer] = splitEnvelope(document);
  const Json& p = *payloadPointer;
  // Checked once for all types here, so the branches below can look up keys directly.
  requireObject(p, "payload");
  if (type == "hello") {
    CorvelLinkProtocolHello hello;
    hello.protocol = requiredString(p, "protocol");
    hello.deviceId = requiredString(p, "device_id");
    hello.sessionToken = optionalString(p, "session_token");
    hello.minVersion = requiredString(p, "min_version");
    hello.maxVersion = requiredString(p, "max_version");
    hello.transports = stringArray(p, "transports", true);
    const Json& bindings = required(p, "bindings");
    if (!bindings.is_array()) fail("field `bindings` must be an array");
    for (const auto& entry : bindings) {
      requireObject(entry, "binding");
      CorvelLinkLocalBinding binding{requiredString(entry, "app_id"),
                                     optionalString(entry, "capsule_id"), std::nullopt};
      auto generation = entry.find("generation");
      // An absent or null generation stays unset, which is not the same as a generation of 0.
      if (generation != entry.end() && !generation->is_null()) {
        binding.generation =
            unsignedValue(*generation, "generation", std::numeric_limits<std::uint64_t>::max());
      }
      hello.bindings.push_back(std::move(binding));
    }
    hello.capabilities = stringArray(p, "capabilities", true);
    return {hello};
  }
  if (type == "response") {
    return {CorvelLinkResponseEnvelope{
        requiredString(p, "request_id"),
        static_cast<std::uint16_t>(unsignedValue(required(p, "status"), "status", 65535)),
        headerArray(p, "headers", true), requiredString(p, "body_base64")}};
  }
  if (type == "response_start") {
    return {CorvelLinkResponseStart{
        requiredString(p, "protocol"), requiredString(p, "request_id"), requiredU64(p, "sequence"),
        static_cast<std::uint16_t>(unsignedValue(required(p, "status"), "status", 65535)),
        headerArray(p, "headers", true), booleanValue(required(p, "is_sse"), "is_sse")}};
  }
  if (type == "response_chunk") {
    return {CorvelLinkResponseChunk{requiredString(p, "protocol"), requiredString(p, "request_id"),
                                    requiredU64(p, "sequence"), requiredString(p, "body_base64")}};
  }
  if (type == "response_end") {
    return {CorvelLinkResponseEnd{requiredString(p, "protocol"), requiredString(p, "request_id"),
                                  requiredU64(p, "sequence")}};
  }
  if (type == "response_abort") {
    return {CorvelLinkResponseAbort{requiredString(p, "protocol"), requiredString(p, "request_id"),
                                    requiredU64(p, "sequence"), requiredString(p, "code")}};
  }
  if (type == "websocket_open_ack") {
    return {CorvelLinkWebSocketOpenAck{requiredString(p, "protocol"),
                                       requiredString(p, "stream_id"), requiredU64(p, "sequence"),
                                       optionalString(p, "selected_subprotocol")}};
  }
  // Frames and aborts of a WebSocket have one form in both directions, so they share their readers
  // with decodeEdgeMessage.
  if (type == "websocket_frame") return {decodeFrame(p)};
  if (type == "websocket_abort") return {decodeWebSocketAbort(p)};
  fail("unknown message type `" + type + "`");
}

}  // namespace corvellink
