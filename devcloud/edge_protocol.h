// The edge's side of the tunnel protocol "corvellink/1": the envelopes the edge sends, the exact
// bytes it signs (the 26-key request payload in its fixed order, the route binding and the
// WebSocket open with sorted keys), and the reading of what the gateway sends back. Pure
// functions; the tunnel and the visitor listener do the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel::devcloud {

inline constexpr std::string_view kTunnelProtocol = "corvellink/1";
inline constexpr std::string_view kHttpStreamProtocol = "corvellink.http-stream/1";
inline constexpr std::string_view kWebSocketProtocol = "corvellink.websocket/1";
inline constexpr std::string_view kTunnelPath = "/internal/corvellink/tunnel";
inline constexpr std::string_view kRouteBindingSchema = "tavrin.route-binding.v2";
inline constexpr std::uint64_t kMaxWebSocketPayload = 1048576;

struct EdgeHeader {
  std::string name;
  std::string value;
  bool operator==(const EdgeHeader&) const = default;
};

/// The request policy of a route as it travels in every envelope.
struct EdgePolicy {
  std::string routeClass;
  bool forwardVisitorIp = false;
  std::uint64_t maxBodyBytes = 0;
  std::vector<std::string> allowedMethods;
  std::optional<std::string> expiresAt;
  std::string policyHash;  // empty when the policy cannot be hashed
  bool operator==(const EdgePolicy&) const = default;
};

/// The route binding under which the edge routed a request, with its signature.
struct EdgeRoute {
  std::string routeBindingId;
  std::string hostname;
  std::string tenantId;
  std::string deviceId;
  std::string appId;
  std::string capsuleId;
  std::string capsuleVersion;
  std::string runtimeInstanceId;
  std::uint64_t activationGeneration = 0;
  std::uint64_t routeVersion = 0;
  std::string policyHash;
  std::optional<std::string> expiresAt;
  std::string signature;
  std::optional<std::string> signatureAlgorithm;
  std::optional<std::string> signatureKeyId;
  bool operator==(const EdgeRoute&) const = default;
};

struct EdgeRequest {
  std::string protocol{kTunnelProtocol};
  std::string requestId;
  EdgeRoute route;
  EdgePolicy policy;
  std::string method;
  std::string pathAndQuery;
  std::vector<EdgeHeader> headers;
  std::string body;  // raw bytes; base64 on the wire
  std::int64_t timestampUnix = 0;
  std::string signature;
};

struct EdgeWebSocketOpen {
  std::string streamId;
  EdgeRequest request;  // GET, empty body
  std::vector<std::string> requestedSubprotocols;
  std::uint64_t maxFrameBytes = kMaxWebSocketPayload;
  std::uint64_t maxMessageBytes = kMaxWebSocketPayload;
  std::uint64_t idleTimeoutSeconds = 300;
  std::string signature;
};

/// "sha256:" + hex of the canonical policy document; empty when it cannot be hashed.
std::string policyHashOf(const EdgePolicy& policy);

/// The 12-key route document with sorted keys; absent when a required field is blank or a
/// counter is zero (the gateway cannot verify such a route either).
std::optional<std::string> routeBindingSigningBytes(const EdgeRoute& route);
/// The 26-key request payload in its fixed order.
std::string requestSigningPayload(const EdgeRequest& request);
/// The 8-key open document with sorted keys.
std::string webSocketOpenSigningBytes(const EdgeWebSocketOpen& open);
/// "ed25519:<key id>:<standard base64 of the 64 bytes>".
std::string ed25519SignatureText(std::string_view keyId, std::span<const std::uint8_t> signature);

/// The wire forms: {"type":…, "payload":{…}} with every field, absent optionals as null.
Json requestJson(const EdgeRequest& request);
std::string requestMessage(const EdgeRequest& request, bool streamed);
std::string webSocketOpenMessage(const EdgeWebSocketOpen& open);
std::string requestAbortMessage(std::string_view requestId, std::string_view code);
std::string webSocketFrameMessage(std::string_view streamId, std::uint64_t sequence,
                                  std::string_view opcode, std::string_view payload,
                                  std::optional<std::uint16_t> closeCode,
                                  std::optional<std::string> closeReason);
std::string webSocketAbortMessage(std::string_view streamId, std::uint64_t sequence,
                                  std::string_view code);
std::string errorMessage(std::string_view text);

// ---- what the gateway sends --------------------------------------------------------------

/// A message of the gateway: its type and payload object.
struct GatewayMessage {
  std::string type;
  Json payload;
};
/// Reads {"type","payload"} in any key order (other keys ignored) or [type, payload]. Throws
/// JsonDecodeError when the text is not such a message.
GatewayMessage parseGatewayMessage(std::string_view text);

struct GatewayHello {
  std::string protocol;
  std::string deviceId;
  std::optional<std::string> sessionToken;
  std::string minVersion;
  std::string maxVersion;
  std::vector<std::string> transports;
  Json bindings;  // kept as sent, for the test hooks
  std::vector<std::string> capabilities;
  bool has(std::string_view capability) const;
};
GatewayHello parseHello(const Json& payload);

struct GatewayResponse {
  std::string requestId;
  std::uint16_t status = 0;
  std::vector<EdgeHeader> headers;
  std::string body;
};
GatewayResponse parseResponse(const Json& payload);

/// response_start, response_chunk, response_end and response_abort in one record.
struct GatewayStreamPart {
  std::string requestId;
  std::uint64_t sequence = 0;
  std::uint16_t status = 0;          // start
  std::vector<EdgeHeader> headers;   // start
  bool isSse = false;                // start
  std::string body;                  // chunk
  std::string code;                  // abort
};
GatewayStreamPart parseStreamPart(std::string_view type, const Json& payload);

/// websocket_open_ack, websocket_frame and websocket_abort in one record.
struct GatewaySocketPart {
  std::string streamId;
  std::uint64_t sequence = 0;
  std::optional<std::string> selectedSubprotocol;  // ack
  std::string opcode;                              // frame
  std::string payload;                             // frame, decoded
  std::optional<std::uint16_t> closeCode;          // frame
  std::optional<std::string> closeReason;          // frame
  std::string code;                                // abort
};
GatewaySocketPart parseSocketPart(std::string_view type, const Json& payload);

/// The key of a message in the edge's tables: request_id or stream_id; empty when absent.
std::string exchangeIdOf(const GatewayMessage& message);

// ---- grammars ----------------------------------------------------------------------------

/// 1-128 of letters, digits, ".", "_", "-" (request ids, key ids); `maximum` for abort codes.
bool isTunnelIdentifier(std::string_view text, std::size_t maximum = 128);
/// 16-128 of letters, digits, "_", "-".
bool isStreamId(std::string_view text);
/// An RFC 7230 token of 1-128 characters.
bool isSubprotocol(std::string_view text);
/// A close code a WebSocket frame may carry: 1000-1003, 1007-1014, 3000-4999.
bool isSendableCloseCode(unsigned code);
/// Allowed methods as the policy hash reads them: trimmed, upper-cased, A-Z only, unique,
/// sorted. Absent when an entry cannot be read that way.
std::optional<std::vector<std::string>> normalisedMethods(const std::vector<std::string>& methods);

}  // namespace corvel::devcloud
