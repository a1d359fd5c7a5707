/*
 * Does the untyped work of the codec: size limits, parsing, error wording and the version check.
 * On receipt the size is checked first, then the text is parsed, and a decoding failure is reduced
 * to a path and a fixed phrase before it is thrown. Outgoing messages are canonical JSON;
 * encodeResponse joins one from ready-made parts, which must match the general encoder byte for
 * byte.
 */
#include "shared/agent/wire_codec.h"

#include <array>
#include <string_view>

#include "shared/agent/agent_errors.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/canonical_json.h"

namespace corvel {

// Assigned outright, because a Json that nothing is put into stays null and would not be written
// as {}.
void to_json(Json& out, const RuntimeAgentEmptyPayload&) { out = Json::object(); }

void from_json(const Json&, RuntimeAgentEmptyPayload&) {}

namespace RuntimeAgentWireCodec {
namespace {

// The reason travels back to the peer and into logs, so it names only where and how decoding
// failed. Details of the shared decoder that may quote the received text (an unknown enumeration
// string, an unreadable date) are cut to their fixed head; any other detail becomes a fixed word,
// because a record's own decoder may put anything into it.
constexpr std::array<std::string_view, 10> kFixedDetails = {
    "is required",
    "expected a string",
    "expected a boolean",
    "expected an integer",
    "expected a number",
    "expected an array",
    "expected an object",
    "number does not fit",
    "the data is not valid JSON",
    "not a runtime agent error code",
};
constexpr std::string_view kDateDetail = "invalid ISO 8601 date";
constexpr std::string_view kOtherDetail = "invalid value";

// The result views a string constant, not the argument, so it stays valid after the error is gone.
// A detail that matches nothing here becomes "invalid value".
std::string_view failureKind(std::string_view detail) {
  for (auto fixed : kFixedDetails) {
    // The whole detail must match: "is required" with more text after it falls through, since the
    // rest could be quoted input.
    if (detail == fixed) return fixed;
  }
  if (detail.starts_with("unknown value ")) return "unknown value";
  if (detail.starts_with(kDateDetail)) return kDateDetail;
  return kOtherDetail;
}

}  // namespace

namespace detail {

std::string canonicalText(const Json& document) { return canonicalJson(document); }

void throwOversized() {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::brokerProtocolViolation,
                                    "Tavrin refused an oversized runtime-agent message.");
}

Bytes finishEncodingText(std::string_view text) {
  // A message of exactly 1,048,576 bytes still passes.
  if (text.empty() || text.size() > maximumPayloadBytes) throwOversized();
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  return Bytes(begin, begin + text.size());  // one copy of the whole, not byte by byte
}

Bytes finishEncoding(const Json& document) { return finishEncodingText(canonicalJson(document)); }

void requireReceivedSize(std::size_t size) {
  if (size < 1 || size > maximumPayloadBytes) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      "Tavrin refused an invalid runtime-agent message size.");
  }
}

Json parseReceived(std::span<const std::uint8_t> bytes) {
  return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void throwInvalidMessage(const JsonDecodeError& failure) {
  std::string reason(failureKind(failure.detail()));
  // A failure at the root has an empty path and gives the bare phrase; a deeper one reads like
  // "payload.port: expected an integer".
  if (!failure.path().empty()) reason = failure.path() + ": " + reason;
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                    "Tavrin received an invalid runtime-agent request.",
                                    std::move(reason));
}

// Serves exceptions of the JSON library itself, whose text is dropped and which give no path to
// report.
void throwInvalidMessage() {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                    "Tavrin received an invalid runtime-agent request.",
                                    std::string(kOtherDetail));
}

}  // namespace detail

Bytes encodeResponse(std::int64_t protocolVersion, const std::string& requestId,
                     const EncodedPayload& payload) {
  // The envelope's keys in byte order, as the canonical writer puts them (putEnvelope names
  // them).
  const std::string id = canonicalJson(Json(requestId));
  const std::string version = std::to_string(protocolVersion);
  constexpr std::string_view kPayload = R"({"payload":)";
  constexpr std::string_view kVersion = R"(,"protocol_version":)";
  constexpr std::string_view kRequestId = R"(,"request_id":)";
  // The last 1 is the closing brace. For payload {}, version 12 and identifier r the sum is 11 + 2
  // + 20 + 2 + 14 + 3 + 1 = 53.
  const std::size_t size = kPayload.size() + payload.text().size() + kVersion.size() +
                           version.size() + kRequestId.size() + id.size() + 1;
  // Checked before any memory is reserved, with the same limit and error as finishEncodingText.
  // The empty case cannot arise, because the fixed parts always count.
  if (size > maximumPayloadBytes) detail::throwOversized();
  Bytes bytes;
  bytes.reserve(size);
  for (const std::string_view part :
       {kPayload, std::string_view(payload.text()), kVersion, std::string_view(version),
        kRequestId, std::string_view(id), std::string_view("}")}) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(part.data());
    bytes.insert(bytes.end(), begin, begin + part.size());
  }
  return bytes;
}

void validateProtocolVersion(std::int64_t version) {
  constexpr auto compatible = RuntimeAgentMachService::compatibleProtocolVersions;
  if (compatible.contains(version)) return;
  throw RuntimeAgentErrors::nsError(
      RuntimeAgentErrorCode::incompatibleProtocol,
      "The Tavrin app and runtime agent use incompatible protocols.",
      "Expected protocol " + std::to_string(compatible.lowerBound) + "..." +
          std::to_string(compatible.upperBound) + ", received " + std::to_string(version) + ".",
      "Reinstall or update Tavrin so the app and runtime agent come from the same release.");
}

}  // namespace RuntimeAgentWireCodec
}  // namespace corvel
