// The messages of the edge tunnel protocol "corvellink/1" between the gateway and the edge:
// records, their JSON form in both directions, the body encoding and the structural checks of
// the HTTP-stream and WebSocket-stream messages. Pure functions; nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvellink {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kProtocol = "corvellink/1";
inline constexpr std::string_view kHttpStreamProtocol = "corvellink.http-stream/1";
inline constexpr std::string_view kWebSocketProtocol = "corvellink.websocket/1";

/// An edge message that is not JSON, lacks a field, has a value of the wrong type or range, or
/// names an unknown type or opcode.
class ProtocolDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CorvelLinkHeader {
  std::string name;
  std::string value;
  bool operator==(const CorvelLinkHeader&) const = default;
};

struct CorvelLinkRouteBinding {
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

  bool operator==(const CorvelLinkRouteBinding&) const = default;

  /// Capsule, version and runtime instance non-blank after trimming, both counters non-zero.
  bool hasCompleteCapsuleIdentity() const;
  /// Any capsule field set: non-empty capsule, version or instance, or a non-zero counter.
  bool carriesCapsuleIdentity() const;
};

struct CorvelLinkPolicy {
  std::string routeClass;
  bool forwardVisitorIp = false;
  std::uint64_t maxBodyBytes = 0;
  std::vector<std::string> allowedMethods;
  std::string policyHash;
  std::optional<std::string> expiresAt;
  bool operator==(const CorvelLinkPolicy&) const = default;
};

struct CorvelLinkRequestEnvelope {
  std::string protocol;
  std::string requestId;
  CorvelLinkRouteBinding route;
  CorvelLinkPolicy policy;
  std::string method;
  std::string pathAndQuery;
  std::vector<CorvelLinkHeader> headers;
  std::string bodyBase64;
  std::int64_t timestampUnix = 0;
  std::string signature;
  bool operator==(const CorvelLinkRequestEnvelope&) const = default;
};

enum class CorvelLinkHttpStreamValidationError {
  UnsupportedProtocol,
  InvalidRequestId,
  InvalidSequence,
  InvalidStatus,
  InvalidPayload,
  ChunkTooLarge,
  InvalidCode,
};

enum class CorvelLinkWebSocketValidationError {
  UnsupportedProtocol,
  InvalidStreamId,
  InvalidSequence,
  InvalidLimits,
  InvalidSubprotocol,
  InvalidPayload,
  FrameTooLarge,
  InvalidClose,
  InvalidAbort,
};

/// "invalid CorvelLink HTTP stream message: " or "invalid CorvelLink WebSocket message: " and
/// the variant's name.
std::string toString(CorvelLinkHttpStreamValidationError error);
std::string toString(CorvelLinkWebSocketValidationError error);

struct CorvelLinkRequestAbort {
  std::string protocol;
  std::string requestId;
  std::string code;
  bool operator==(const CorvelLinkRequestAbort&) const = default;

  std::optional<CorvelLinkHttpStreamValidationError> validate() const;
};

struct CorvelLinkErrorMessage {
  std::optional<std::string> requestId;
  std::string message;
  bool operator==(const CorvelLinkErrorMessage&) const = default;
};

struct CorvelLinkWebSocketOpen {
  std::string protocol;
  std::string streamId;
  std::uint64_t sequence = 0;
  CorvelLinkRequestEnvelope request;
  std::vector<std::string> requestedSubprotocols;
  std::uint64_t maxFrameBytes = 0;
  std::uint64_t maxMessageBytes = 0;
  std::uint64_t idleTimeoutSeconds = 0;
  std::string signature;
  bool operator==(const CorvelLinkWebSocketOpen&) const = default;

  std::optional<CorvelLinkWebSocketValidationError> validate() const;
};

enum class CorvelLinkWebSocketOpcode { text, binary, ping, pong, close };
std::string_view rawValue(CorvelLinkWebSocketOpcode opcode);

struct CorvelLinkWebSocketFrame {
  std::string protocol;
  std::string streamId;
  std::uint64_t sequence = 0;
  CorvelLinkWebSocketOpcode opcode = CorvelLinkWebSocketOpcode::text;
  std::string payloadBase64;
  std::optional<std::uint16_t> closeCode;
  std::optional<std::string> closeReason;
  bool operator==(const CorvelLinkWebSocketFrame&) const = default;

  /// The decoded payload, or the first failing check. `payloadLimit` is the caller's limit;
  /// 1 MiB caps it in any case.
  struct Decoded {
    std::optional<Bytes> payload;
    std::optional<CorvelLinkWebSocketValidationError> error;
  };
  Decoded decodeAndValidate(std::uint64_t expectedSequence, std::uint64_t payloadLimit) const;
};

struct CorvelLinkWebSocketAbort {
  std::string protocol;
  std::string streamId;
  std::uint64_t sequence = 0;
  std::string code;
  bool operator==(const CorvelLinkWebSocketAbort&) const = default;

  std::optional<CorvelLinkWebSocketValidationError> validateFor(
      std::string_view expectedStreamId, std::uint64_t expectedSequence) const;
};

struct CorvelLinkLocalBinding {
  std::string appId;
  std::optional<std::string> capsuleId;
  std::optional<std::uint64_t> generation;
  bool operator==(const CorvelLinkLocalBinding&) const = default;
};

struct CorvelLinkProtocolHello {
  std::string protocol;
  std::string deviceId;
  std::optional<std::string> sessionToken;
  std::string minVersion;
  std::string maxVersion;
  std::vector<std::string> transports;
  std::vector<CorvelLinkLocalBinding> bindings;
  std::vector<std::string> capabilities;
  bool operator==(const CorvelLinkProtocolHello&) const = default;
};

struct CorvelLinkResponseEnvelope {
  std::string requestId;
  std::uint16_t status = 0;
  std::vector<CorvelLinkHeader> headers;
  std::string bodyBase64;
  bool operator==(const CorvelLinkResponseEnvelope&) const = default;
};

struct CorvelLinkResponseStart {
  std::string protocol;
  std::string requestId;
  std::uint64_t sequence = 0;
  std::uint16_t status = 0;
  std::vector<CorvelLinkHeader> headers;
  bool isSse = false;
  bool operator==(const CorvelLinkResponseStart&) const = default;
};

struct CorvelLinkResponseChunk {
  std::string protocol;
  std::string requestId;
  std::uint64_t sequence = 0;
  std::string bodyBase64;
  bool operator==(const CorvelLinkResponseChunk&) const = default;
};

struct CorvelLinkResponseEnd {
  std::string protocol;
  std::string requestId;
  std::uint64_t sequence = 0;
  bool operator==(const CorvelLinkResponseEnd&) const = default;
};

struct CorvelLinkResponseAbort {
  std::string protocol;
  std::string requestId;
  std::uint64_t sequence = 0;
  std::string code;
  bool operator==(const CorvelLinkResponseAbort&) const = default;
};

struct CorvelLinkWebSocketOpenAck {
  std::string protocol;
  std::string streamId;
  std::uint64_t sequence = 0;
  std::optional<std::string> selectedSubprotocol;
  bool operator==(const CorvelLinkWebSocketOpenAck&) const = default;

  std::optional<CorvelLinkWebSocketValidationError> validateFor(
      const CorvelLinkWebSocketOpen& open) const;
};

/// Edge to gateway. `request` and `stream_request` carry the same envelope.
struct CorvelLinkEdgeMessage {
  enum class Type {
    request,
    streamRequest,
    requestAbort,
    error,
    websocketOpen,
    websocketFrame,
    websocketAbort
  };
  Type type;
  std::variant<CorvelLinkRequestEnvelope, CorvelLinkRequestAbort, CorvelLinkErrorMessage,
               CorvelLinkWebSocketOpen, CorvelLinkWebSocketFrame, CorvelLinkWebSocketAbort>
      payload;
};

/// Gateway to edge.
using CorvelLinkClientPayload =
    std::variant<CorvelLinkProtocolHello, CorvelLinkResponseEnvelope, CorvelLinkResponseStart,
                 CorvelLinkResponseChunk, CorvelLinkResponseEnd, CorvelLinkResponseAbort,
                 CorvelLinkWebSocketOpenAck, CorvelLinkWebSocketFrame, CorvelLinkWebSocketAbort>;
struct CorvelLinkClientMessage {
  CorvelLinkClientPayload payload;
  /// The message's `type`, from its payload's kind.
  std::string_view type() const;
};

/// Standard padded base64.
std::string encodeBody(const Bytes& bytes);
std::string encodeBody(std::string_view bytes);
/// Canonical standard base64 only; absent otherwise.
std::optional<Bytes> decodeBody(std::string_view text);

bool validRequestId(std::string_view text);
bool validAbortCode(std::string_view text);
bool validStreamId(std::string_view text);
bool validSignatureKeyId(std::string_view text);
bool validSubprotocol(std::string_view text);
bool validateSubprotocols(const std::vector<std::string>& subprotocols);

/// Compact JSON, `type` first, every field in record order, absent values as null.
std::string encodeClientMessage(const CorvelLinkClientMessage& message);
/// Keys in any order, unknown keys ignored, the `[type, payload]` form accepted. Throws
/// ProtocolDecodeError.
CorvelLinkEdgeMessage decodeEdgeMessage(std::string_view text);

/// The other direction, for edges and tools that speak to a gateway.
std::string encodeEdgeMessage(const CorvelLinkEdgeMessage& message);
CorvelLinkClientMessage decodeClientMessage(std::string_view text);

}  // namespace corvellink
