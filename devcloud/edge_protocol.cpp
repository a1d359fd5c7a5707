/*
 * Builds the JSON text the edge sends and the exact bytes it signs, and reads gateway text back
 * into structs, with no I/O and no kept state. Outgoing messages go through envelope(), while the
 * signed bytes are built apart from them as canonical JSON, so signing does not hang on how the
 * wire text is laid out. Incoming text passes parseGatewayMessage() first, which settles the type
 * and a payload object; the caller then picks the parser for that type. Reading stops at the first
 * bad field with a JsonDecodeError that names the key. The grammar checks near the end stand
 * alone: no parser here applies them.
 */
#include "devcloud/edge_protocol.h"

#include <algorithm>

#include "devcloud/signed_documents.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {
namespace {

// An empty text counts as blank too, because all_of is true for an empty range.
// routeBindingSigningBytes() relies on that to refuse empty and whitespace fields with one test.
bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Absent becomes null instead of a missing key, so the set of keys stays the same whatever is
// filled in. An empty string stays "" and is distinct from null.
Json optionalText(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// An array of pairs, not one object keyed by name, keeps the order and repeated names such as two
// "set-cookie" headers. Starting from Json::array() makes an empty list come out as [] and not as
// null.
Json headersJson(const std::vector<EdgeHeader>& headers) {
  Json out = Json::array();
  for (const auto& header : headers) out.push_back({{"name", header.name}, {"value", header.value}});
  return out;
}

// The fields that the policy hash covers. policyHash is left out because it is the result. The
// methods go in as they stand, so another order or letter case gives another hash;
// normalisedMethods() yields the settled form.
Json policyDocument(const EdgePolicy& policy) {
  return {{"route_class", policy.routeClass},
          {"forward_visitor_ip", policy.forwardVisitorIp},
          {"max_body_bytes", policy.maxBodyBytes},
          {"allowed_methods", policy.allowedMethods},
          {"expires_at", optionalText(policy.expiresAt)}};
}

// dump() throws on strings that are not UTF-8, which is why the callers put raw bodies and frame
// payloads into base64 before they get here.
std::string envelope(std::string_view type, Json payload) {
  Json message = {{"type", std::string(type)}, {"payload", std::move(payload)}};
  return message.dump();
}

// ---- reading ----

const Json& member(const Json& object, std::string_view key) {
  // find() on a value that is not an object gives end(), so such input is reported as a missing
  // key. The returned reference points into `object`, which must outlive its use.
  auto it = object.find(key);
  if (it == object.end()) throw JsonDecodeError(std::string(key), "is required");
  return *it;
}

// Nothing is converted: the number 5 is refused, not read as "5". An empty string passes.
std::string requireString(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string()) throw JsonDecodeError(std::string(key), "must be a string");
  return value.get<std::string>();
}

// A missing key and null both mean absent, while "" is a present value. A wrong type throws, so
// that a malformed field is not mistaken for one left out.
std::optional<std::string> optionalString(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw JsonDecodeError(std::string(key), "must be a string or null");
  return it->get<std::string>();
}

// The type is tested before the value is read, since get() would turn -1 into a huge number. -1
// and 1.0 are both refused. The maximum lets callers narrow the result: with 65535 as the limit,
// 65536 throws instead of being cut to 0.
std::uint64_t requireUnsigned(const Json& object, std::string_view key, std::uint64_t maximum) {
  const Json& value = member(object, key);
  if (!value.is_number_unsigned()) {
    throw JsonDecodeError(std::string(key), "must be an unsigned integer");
  }
  auto number = value.get<std::uint64_t>();
  if (number > maximum) throw JsonDecodeError(std::string(key), "is out of range");
  return number;
}

bool requireBool(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_boolean()) throw JsonDecodeError(std::string(key), "must be a boolean");
  return value.get<bool>();
}

// The key must be there even when there is no body to carry. The result is raw bytes and may
// contain zeros or invalid UTF-8.
std::string requireBody(const Json& object, std::string_view key) {
  std::string text = requireString(object, key);
  std::string out;
  if (!base64DecodeTo(text, out)) {
    throw JsonDecodeError(std::string(key), "is not canonical standard base64");
  }
  return out;
}

// Missing and null give an empty list. One bad entry refuses the whole list: ["a", 1] throws and
// does not yield "a".
std::vector<std::string> stringList(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) throw JsonDecodeError(std::string(key), "must be an array");
  for (const auto& entry : *it) {
    if (!entry.is_string()) throw JsonDecodeError(std::string(key), "must hold strings");
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// Missing or null headers are an empty list. A fault inside an entry is reported under "name" or
// "value", not under "headers".
std::vector<EdgeHeader> headerList(const Json& object) {
  std::vector<EdgeHeader> out;
  auto it = object.find("headers");
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) throw JsonDecodeError("headers", "must be an array");
  for (const auto& entry : *it) {
    if (!entry.is_object()) throw JsonDecodeError("headers", "must hold objects");
    out.push_back({requireString(entry, "name"), requireString(entry, "value")});
  }
  return out;
}

// The limit is that of the 16-bit type and makes the cast lossless. It is not the range of HTTP
// codes: 700 passes, and its meaning is left to the caller.
std::uint16_t requireStatus(const Json& object) {
  return static_cast<std::uint16_t>(requireUnsigned(object, "status", 65535));
}

}  // namespace

// policy.policyHash is not read, so the result can be stored there without changing what a second
// call returns.
std::string policyHashOf(const EdgePolicy& policy) {
  return routePolicyHash(policyDocument(policy));
}

// The route's own signature fields are not part of the document, because the signature is made
// over these bytes. Fields are checked before anything is built, so a caller gets a complete
// document or none.
std::optional<std::string> routeBindingSigningBytes(const EdgeRoute& route) {
  for (const std::string* text :
       {&route.hostname, &route.tenantId, &route.deviceId, &route.appId, &route.capsuleId,
        &route.capsuleVersion, &route.runtimeInstanceId, &route.policyHash}) {
    if (isBlank(*text)) return std::nullopt;
  }
  if (route.activationGeneration == 0 || route.routeVersion == 0) return std::nullopt;
  // An expiry of blanks only is signed as null, giving the same bytes as a route without an
  // expiry.
  Json expires = nullptr;
  if (route.expiresAt && !isBlank(*route.expiresAt)) expires = *route.expiresAt;
  // The tenant is called org_id here but tenant_id in the request payload. These names are part of
  // the signed bytes, so renaming one breaks verification at the other end.
  Json document = {{"activation_generation", route.activationGeneration},
                   {"app_id", route.appId},
                   {"capsule_id", route.capsuleId},
                   {"capsule_version", route.capsuleVersion},
                   {"device_id", route.deviceId},
                   {"expires_at", expires},
                   {"hostname", route.hostname},
                   {"org_id", route.tenantId},
                   {"policy_hash", route.policyHash},
                   {"route_version", route.routeVersion},
                   {"runtime_instance_id", route.runtimeInstanceId},
                   {"schema", std::string(kRouteBindingSchema)}};
  return canonicalJson(document);
}

// canonicalJson() on a whole object would sort the keys, so only the single keys and values go
// through it. That keeps its escaping while the order stays the one written below:
// {"protocol":…,"request_id":…. Moving, renaming or dropping a line changes the signed bytes.
std::string requestSigningPayload(const EdgeRequest& request) {
  const EdgeRoute& route = request.route;
  const EdgePolicy& policy = request.policy;
  // A fixed key order, so the object is written member by member.
  std::string out = "{";
  auto add = [&out](std::string_view key, const Json& value) {
    // While only "{" has been written the size is 1, so the first key gets no comma before it.
    if (out.size() > 1) out += ',';
    out += canonicalJson(Json(std::string(key)));
    out += ':';
    out += canonicalJson(value);
  };
  add("protocol", request.protocol);
  add("request_id", request.requestId);
  add("route_binding_id", route.routeBindingId);
  add("hostname", route.hostname);
  add("tenant_id", route.tenantId);
  add("device_id", route.deviceId);
  add("app_id", route.appId);
  add("capsule_id", route.capsuleId);
  add("capsule_version", route.capsuleVersion);
  add("runtime_instance_id", route.runtimeInstanceId);
  add("activation_generation", route.activationGeneration);
  add("route_version", route.routeVersion);
  // The policy's copy of the hash goes in here; route.policyHash is the one that
  // routeBindingSigningBytes() covers.
  add("policy_hash", policy.policyHash);
  // This object is flat, so the two expiries need distinct names. On the wire both are called
  // expires_at, one inside "route" and one inside "policy".
  add("route_expires_at", optionalText(route.expiresAt));
  add("route_signature", route.signature);
  add("route_signature_algorithm", optionalText(route.signatureAlgorithm));
  add("route_signature_key_id", optionalText(route.signatureKeyId));
  add("route_class", policy.routeClass);
  add("forward_visitor_ip", policy.forwardVisitorIp);
  add("max_body_bytes", policy.maxBodyBytes);
  add("allowed_methods", policy.allowedMethods);
  add("policy_expires_at", optionalText(policy.expiresAt));
  add("method", request.method);
  add("path_and_query", request.pathAndQuery);
  // The hash is taken over the raw body, not its base64 form, and keeps the payload short for
  // large bodies. An empty body still contributes a hash.
  add("body_sha256", hexLower(sha256(request.body)));
  add("timestamp_unix", request.timestampUnix);
  out += '}';
  return out;
}

// The request enters only through its signature, so open.request must be signed before this is
// called, and open.signature is filled in last. The sequence is 0 here and in
// webSocketOpenMessage(); the two must agree.
std::string webSocketOpenSigningBytes(const EdgeWebSocketOpen& open) {
  Json document = {{"idle_timeout_seconds", open.idleTimeoutSeconds},
                   {"max_frame_bytes", open.maxFrameBytes},
                   {"max_message_bytes", open.maxMessageBytes},
                   {"request_signature", open.request.signature},
                   {"requested_subprotocols", open.requestedSubprotocols},
                   {"schema", std::string(kWebSocketProtocol)},
                   {"sequence", 0},
                   {"stream_id", open.streamId}};
  return canonicalJson(document);
}

// The key id is inserted unchanged. One that passes isTunnelIdentifier() holds no ":", which keeps
// the three parts separable.
std::string ed25519SignatureText(std::string_view keyId, std::span<const std::uint8_t> signature) {
  return "ed25519:" + std::string(keyId) + ":" + base64Encode(signature);
}

// Sends the same struct that requestSigningPayload() reads. Changing a signed field after signing
// makes the wire form and the signature disagree.
Json requestJson(const EdgeRequest& request) {
  const EdgeRoute& route = request.route;
  const EdgePolicy& policy = request.policy;
  return {{"protocol", request.protocol},
          {"request_id", request.requestId},
          {"route",
           {{"route_binding_id", route.routeBindingId},
            {"hostname", route.hostname},
            {"tenant_id", route.tenantId},
            {"device_id", route.deviceId},
            {"app_id", route.appId},
            {"capsule_id", route.capsuleId},
            {"capsule_version", route.capsuleVersion},
            {"runtime_instance_id", route.runtimeInstanceId},
            {"activation_generation", route.activationGeneration},
            {"route_version", route.routeVersion},
            {"policy_hash", route.policyHash},
            {"expires_at", optionalText(route.expiresAt)},
            {"signature", route.signature},
            {"signature_algorithm", optionalText(route.signatureAlgorithm)},
            {"signature_key_id", optionalText(route.signatureKeyId)}}},
          {"policy",
           {{"route_class", policy.routeClass},
            {"forward_visitor_ip", policy.forwardVisitorIp},
            {"max_body_bytes", policy.maxBodyBytes},
            {"allowed_methods", policy.allowedMethods},
            {"policy_hash", policy.policyHash},
            {"expires_at", optionalText(policy.expiresAt)}}},
          {"method", request.method},
          {"path_and_query", request.pathAndQuery},
          {"headers", headersJson(request.headers)},
          {"body_base64", base64Encode(asBytes(request.body))},
          {"timestamp_unix", request.timestampUnix},
          {"signature", request.signature}};
}

// The payload is the same in both cases; the type alone tells the gateway whether to answer in one
// message or in parts.
std::string requestMessage(const EdgeRequest& request, bool streamed) {
  return envelope(streamed ? "stream_request" : "request", requestJson(request));
}

// Carries the whole request, where the signed document holds just its signature. The constant sent
// as "protocol" here is signed under the key "schema".
std::string webSocketOpenMessage(const EdgeWebSocketOpen& open) {
  return envelope("websocket_open", {{"protocol", std::string(kWebSocketProtocol)},
                                     {"stream_id", open.streamId},
                                     {"sequence", 0},
                                     {"request", requestJson(open.request)},
                                     {"requested_subprotocols", open.requestedSubprotocols},
                                     {"max_frame_bytes", open.maxFrameBytes},
                                     {"max_message_bytes", open.maxMessageBytes},
                                     {"idle_timeout_seconds", open.idleTimeoutSeconds},
                                     {"signature", open.signature}});
}

std::string requestAbortMessage(std::string_view requestId, std::string_view code) {
  return envelope("request_abort", {{"protocol", std::string(kHttpStreamProtocol)},
                                    {"request_id", std::string(requestId)},
                                    {"code", std::string(code)}});
}

// Text payloads are base64 as well, so the opcode is needed to tell how to read the bytes. The
// close fields are null on frames without them. The caller counts the sequence.
std::string webSocketFrameMessage(std::string_view streamId, std::uint64_t sequence,
                                  std::string_view opcode, std::string_view payload,
                                  std::optional<std::uint16_t> closeCode,
                                  std::optional<std::string> closeReason) {
  return envelope("websocket_frame",
                  {{"protocol", std::string(kWebSocketProtocol)},
                   {"stream_id", std::string(streamId)},
                   {"sequence", sequence},
                   {"opcode", std::string(opcode)},
                   {"payload_base64", base64Encode(asBytes(payload))},
                   {"close_code", closeCode ? Json(*closeCode) : Json(nullptr)},
                   {"close_reason", optionalText(closeReason)}});
}

std::string webSocketAbortMessage(std::string_view streamId, std::uint64_t sequence,
                                  std::string_view code) {
  return envelope("websocket_abort", {{"protocol", std::string(kWebSocketProtocol)},
                                      {"stream_id", std::string(streamId)},
                                      {"sequence", sequence},
                                      {"code", std::string(code)}});
}

// A null request_id ties the error to no exchange; exchangeIdOf() gives an empty string for such a
// message.
std::string errorMessage(std::string_view text) {
  return envelope("error", {{"request_id", nullptr}, {"message", std::string(text)}});
}

// Parsing without exceptions lets malformed text be reported as a JsonDecodeError, like a bad
// field, so callers need to catch one type.
GatewayMessage parseGatewayMessage(std::string_view text) {
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) throw JsonDecodeError("", "is not JSON");
  GatewayMessage message;
  if (document.is_array()) {
    // The short form is ["hello", {…}]. The size is tested first, so that element 0 exists when it
    // is looked at.
    if (document.size() != 2 || !document[0].is_string()) {
      throw JsonDecodeError("", "must be [type, payload]");
    }
    message.type = document[0].get<std::string>();
    message.payload = std::move(document[1]);
  } else if (document.is_object()) {
    message.type = requireString(document, "type");
    message.payload = member(document, "payload");
  } else {
    throw JsonDecodeError("", "must be an object");
  }
  // Tested once for both forms. The payload parsers look keys up in it and count on an object.
  if (!message.payload.is_object()) throw JsonDecodeError("payload", "must be an object");
  return message;
}

bool GatewayHello::has(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

// Reads the hello without judging it: the version range is neither compared nor checked for order.
// The QUIC tunnel passes the result to Edge::admit() for that.
GatewayHello parseHello(const Json& payload) {
  GatewayHello hello;
  hello.protocol = requireString(payload, "protocol");
  hello.deviceId = requireString(payload, "device_id");
  hello.sessionToken = optionalString(payload, "session_token");
  hello.minVersion = requireString(payload, "min_version");
  hello.maxVersion = requireString(payload, "max_version");
  hello.transports = stringList(payload, "transports");
  auto bindings = payload.find("bindings");
  // Anything but an array becomes [], without an error, unlike the two string lists around it,
  // which throw on a wrong type.
  hello.bindings = bindings != payload.end() && bindings->is_array() ? *bindings : Json::array();
  hello.capabilities = stringList(payload, "capabilities");
  return hello;
}

// Braced initialisers are evaluated left to right, so with several bad fields the first in this
// order is the one reported.
GatewayResponse parseResponse(const Json& payload) {
  return GatewayResponse{requireString(payload, "request_id"), requireStatus(payload),
                         headerList(payload), requireBody(payload, "body_base64")};
}

// The protocol is checked first, so a peer speaking another version gets that error and not one
// about some field. Fields that do not belong to `type` keep their defaults; a type not named
// below, response_end among them, yields just id and sequence.
GatewayStreamPart parseStreamPart(std::string_view type, const Json& payload) {
  if (requireString(payload, "protocol") != kHttpStreamProtocol) {
    throw JsonDecodeError("protocol", "is not " + std::string(kHttpStreamProtocol));
  }
  GatewayStreamPart part;
  part.requestId = requireString(payload, "request_id");
  // UINT64_MAX means no upper limit. Whether the numbers follow one another is for the caller to
  // check.
  part.sequence = requireUnsigned(payload, "sequence", UINT64_MAX);
  if (type == "response_start") {
    part.status = requireStatus(payload);
    part.headers = headerList(payload);
    part.isSse = requireBool(payload, "is_sse");
  } else if (type == "response_chunk") {
    part.body = requireBody(payload, "body_base64");
  } else if (type == "response_abort") {
    part.code = requireString(payload, "code");
  }
  return part;
}

// Works like parseStreamPart(): protocol first, then the fields of the given type, with the others
// left at their defaults.
GatewaySocketPart parseSocketPart(std::string_view type, const Json& payload) {
  if (requireString(payload, "protocol") != kWebSocketProtocol) {
    throw JsonDecodeError("protocol", "is not " + std::string(kWebSocketProtocol));
  }
  GatewaySocketPart part;
  part.streamId = requireString(payload, "stream_id");
  part.sequence = requireUnsigned(payload, "sequence", UINT64_MAX);
  if (type == "websocket_open_ack") {
    part.selectedSubprotocol = optionalString(payload, "selected_subprotocol");
  } else if (type == "websocket_frame") {
    part.opcode = requireString(payload, "opcode");
    part.payload = requireBody(payload, "payload_base64");
    // Null and missing both leave the code absent; anything else must be an unsigned number of 16
    // bits. Whether it may be sent on is what isSendableCloseCode() answers.
    if (auto code = payload.find("close_code"); code != payload.end() && !code->is_null()) {
      part.closeCode = static_cast<std::uint16_t>(requireUnsigned(payload, "close_code", 65535));
    }
    part.closeReason = optionalString(payload, "close_reason");
  } else if (type == "websocket_abort") {
    part.code = requireString(payload, "code");
  }
  return part;
}

// request_id wins over stream_id, but only as a string: {"request_id":null,"stream_id":"abc"}
// gives "abc". The QUIC reader compares the result with the exchange its stream belongs to.
std::string exchangeIdOf(const GatewayMessage& message) {
  for (const char* key : {"request_id", "stream_id"}) {
    auto it = message.payload.find(key);
    if (it != message.payload.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool isTunnelIdentifier(std::string_view text, std::size_t maximum) {
  if (text.empty() || text.size() > maximum) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// Stricter than isTunnelIdentifier(): no dot, and a minimum length.
bool isStreamId(std::string_view text) {
  if (text.size() < 16 || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// The permitted characters leave out the comma and the space, so a name can stand in a
// comma-separated Sec-WebSocket-Protocol header without being split.
bool isSubprotocol(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// The gap from 1004 to 1006 and the missing 1015 are codes that RFC 6455 reserves; 1005, 1006 and
// 1015 must not appear in a close frame.
bool isSendableCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// {" get", "POST", "Get"} becomes {"GET", "POST"}. One unreadable entry, or an empty list, makes
// the whole result absent, so a caller cannot go on with part of the list.
std::optional<std::vector<std::string>> normalisedMethods(
    const std::vector<std::string>& methods) {
  std::vector<std::string> out;
  for (const auto& entry : methods) {
    std::string_view text = entry;
    while (!text.empty() && isBlank(text.substr(0, 1))) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.substr(text.size() - 1))) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::string method;
    for (char c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // Tested after upper-casing, so letters of either case pass and all else fails: "M-SEARCH"
      // is refused for its hyphen.
      if (c < 'A' || c > 'Z') return std::nullopt;
      method += c;
    }
    if (std::find(out.begin(), out.end(), method) == out.end()) out.push_back(method);
  }
  if (out.empty()) return std::nullopt;
  // Sorting makes the policy hash independent of the order in which the methods were listed.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvel::devcloud
