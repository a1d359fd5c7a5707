// The envelope of every agent call and its reply, and the codec that turns envelopes into the
// bytes that cross to the agent and back. Both sides run the same codec: clients encode requests
// and decode responses, the agent decodes requests and encodes responses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

/// The payload of every operation that takes no input: written as {}, and any value under
/// "payload" reads as it (the key itself stays required by the envelope).
struct RuntimeAgentEmptyPayload {
  bool operator==(const RuntimeAgentEmptyPayload&) const = default;
};

void to_json(Json& out, const RuntimeAgentEmptyPayload& value);
void from_json(const Json& in, RuntimeAgentEmptyPayload& value);

/// A call to the agent. The codec never checks `protocolVersion` or `requestId`: the receiver
/// calls `RuntimeAgentWireCodec::validateProtocolVersion` and checks the identifier itself.
template <class Payload>
struct RuntimeAgentRequest {
  std::int64_t protocolVersion = 0;
  std::string requestId;
  Payload payload{};

  bool operator==(const RuntimeAgentRequest&) const = default;
};

/// The agent's successful answer; `requestId` echoes the request's unchanged.
template <class Payload>
struct RuntimeAgentResponse {
  std::int64_t protocolVersion = 0;
  std::string requestId;
  Payload payload{};

  bool operator==(const RuntimeAgentResponse&) const = default;
};

namespace wire_codec_detail {

template <class Envelope>
void putEnvelope(Json& out, const Envelope& value) {
  putField(out, "protocol_version", value.protocolVersion);
  putField(out, "request_id", value.requestId);
  if constexpr (json_detail::IsOptional<decltype(value.payload)>::value) {
    // An absent result is the one place where null is written.
    out["payload"] = value.payload ? encodeJson(*value.payload) : Json(nullptr);
  } else {
    putField(out, "payload", value.payload);
  }
}

template <class Envelope>
void readEnvelope(const Json& in, Envelope& value) {
  using Payload = decltype(value.payload);
  value.protocolVersion = requireField<std::int64_t>(in, "protocol_version");
  value.requestId = requireField<std::string>(in, "request_id");
  if constexpr (json_detail::IsOptional<Payload>::value) {
    if (!in.contains("payload")) throw JsonDecodeError("payload", "is required");
    value.payload = optionalField<typename Payload::value_type>(in, "payload");
  } else {
    value.payload = requireField<Payload>(in, "payload");
  }
}

}  // namespace wire_codec_detail

template <class Payload>
void to_json(Json& out, const RuntimeAgentRequest<Payload>& value) {
  wire_codec_detail::putEnvelope(out, value);
}

template <class Payload>
void from_json(const Json& in, RuntimeAgentRequest<Payload>& value) {
  wire_codec_detail::readEnvelope(in, value);
}

template <class Payload>
void to_json(Json& out, const RuntimeAgentResponse<Payload>& value) {
  wire_codec_detail::putEnvelope(out, value);
}

template <class Payload>
void from_json(const Json& in, RuntimeAgentResponse<Payload>& value) {
  wire_codec_detail::readEnvelope(in, value);
}

namespace RuntimeAgentWireCodec {

using Bytes = std::vector<std::uint8_t>;

/// The largest encoded message in either direction (1 MiB).
inline constexpr std::size_t maximumPayloadBytes = 0x100000;

namespace detail {
std::string canonicalText(const Json& document);
[[noreturn]] void throwOversized();
Bytes finishEncoding(const Json& document);
void requireReceivedSize(std::size_t size);
Json parseReceived(std::span<const std::uint8_t> bytes);
[[noreturn]] void throwInvalidMessage(const JsonDecodeError& failure);
[[noreturn]] void throwInvalidMessage();
}  // namespace detail

/// Keys sorted at every level, dates in whole seconds, no white space: the same value always
/// gives the same bytes. Throws the encoder's own error (CanonicalJsonError) unchanged, and a
/// DomainError of code 1802 for an empty or oversized result.
template <class T>
Bytes encode(const T& value) {
  return detail::finishEncoding(encodeJson(value));
}

/// Throws a DomainError of code 1002: with the size message for an empty or oversized buffer
/// (nothing is parsed), else with the decoding message and, as failure reason, where the
/// document failed and how. The reason never quotes the received text. The protocol version is
/// not checked here.
template <class T>
T decode(std::span<const std::uint8_t> bytes) {
  detail::requireReceivedSize(bytes.size());
  try {
    return decodeJson<T>(detail::parseReceived(bytes));
  } catch (const JsonDecodeError& failure) {
    detail::throwInvalidMessage(failure);
  } catch (const Json::exception&) {
    // A record decoder that reached past the shared helpers.
    detail::throwInvalidMessage();
  }
}

/// A response payload encoded once, for an answer that does not change from call to call.
class EncodedPayload {
 public:
  /// Throws the encoder's own error (CanonicalJsonError) unchanged.
  template <class Payload>
  static EncodedPayload of(const Payload& payload) {
    return EncodedPayload(detail::canonicalText(encodeJson(payload)));
  }

  const std::string& text() const { return text_; }

 private:
  explicit EncodedPayload(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// The same bytes as encode() of the response of `protocolVersion` and `requestId` with that
/// payload, and the same errors, without encoding the payload again.
Bytes encodeResponse(std::int64_t protocolVersion, const std::string& requestId,
                     const EncodedPayload& payload);

/// Returns for the one compatible version (12); otherwise throws a DomainError of code 1001.
void validateProtocolVersion(std::int64_t version);

}  // namespace RuntimeAgentWireCodec
}  // namespace corvel
