/*
 * Pins the exact bytes and errors of the agent codec, since both peers depend on them. Probe and
 * Chatty serve as payloads, bytesOf and textOf move between literals and buffers, and
 * decodeFailure turns an expected throw into a value whose parts can be compared. The tests cover
 * encoding, the size limit, payloads encoded once, decoding errors, the version check and the
 * envelope's handling of empty, optional and list payloads.
 */
#include "shared/agent/wire_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/iso8601.h"
#include "shared/plan/plan_test_support.h"

namespace corvel {
namespace {

using Bytes = RuntimeAgentWireCodec::Bytes;
using RuntimeAgentWireCodec::maximumPayloadBytes;
using test::at;

enum class Colour { red, blue };
inline constexpr std::pair<Colour, std::string_view> kColourNames[] = {
    {Colour::red, "red"},
    {Colour::blue, "blue"},
};
constexpr const auto& enumNames(EnumTag<Colour>) { return kColourNames; }

// A payload with a nested record, a date, an enumeration and free text, so that every kind of
// value goes through the codec.
struct Probe {
  std::string note;
  std::int64_t port = 0;
  Timestamp at{};
  Colour colour = Colour::red;
  // std::vector may be a member while Probe is still incomplete. The nesting lets an error inside
  // a list be tested, with a path such as children[0].port.
  std::optional<std::vector<Probe>> children = std::nullopt;

  bool operator==(const Probe&) const = default;
};

void to_json(Json& out, const Probe& value) {
  // Written first but last in byte order, so the expected text shows that keys are sorted and not
  // kept in the order of insertion.
  putField(out, "zeta_note", value.note);
  putField(out, "port", value.port);
  putField(out, "at", value.at);
  putField(out, "colour", value.colour);
  putOptional(out, "children", value.children);
}

void from_json(const Json& in, Probe& value) {
  // The first bad field in this order decides the error: {"zeta_note":"hunter2"} fails at port,
  // although the date and the colour are missing too.
  value.note = requireField<std::string>(in, "zeta_note");
  value.port = requireField<std::int64_t>(in, "port");
  value.at = requireField<Timestamp>(in, "at");
  value.colour = requireField<Colour>(in, "colour");
  value.children = optionalField<std::vector<Probe>>(in, "children");
}

// A record whose own decoder puts the received text into its error.
struct Chatty {
  bool operator==(const Chatty&) const = default;
};
void from_json(const Json& in, Chatty&) {
  throw JsonDecodeError("secret", "rejected " + in.dump());
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Only DomainError is caught, so any other exception escapes and fails the test. If decoding
// succeeds, ADD_FAILURE records that without stopping, and the error returned at the end only
// gives the caller something to compare.
template <class T>
DomainError decodeFailure(std::string_view text) {
  try {
    RuntimeAgentWireCodec::decode<T>(bytesOf(text));
  } catch (const DomainError& error) {
    return error;
  }
  ADD_FAILURE() << "decoded: " << text;
  return DomainError("none", 0, {});
}

// The envelope around a string payload that makes the whole message exactly `size` bytes.
std::string requestOfSize(std::size_t size) {
  const std::string frame = R"({"payload":"","protocol_version":12,"request_id":"r"})";
  std::string text = frame;
  // The first two adjacent quotes are the empty payload, and one past their start lies between
  // them. The frame has 53 characters, so the limit of 1,048,576 takes 1,048,523 x's, which need
  // no escaping. A size below the frame's own length would wrap around in the subtraction.
  text.insert(text.find(R"("")") + 1, size - frame.size(), 'x');
  return text;
}

TEST(RuntimeAgentWireCodec, EncodesWithSortedKeysAtEveryLevelAndIsStable) {
  // The child sets only a note and a date: its port 0 and red in the expected text are Probe's
  // defaults, and its absent children write no key.
  RuntimeAgentRequest<Probe> request{
      .protocolVersion = 12,
      .requestId = "B0E5C7D2-1F0B-4C55-9A53-3E5E3C9F7A11",
      .payload = {.note = "a/b é",
                  .port = 8080,
                  .at = at("2025-03-04T05:06:07.891Z"),
                  .colour = Colour::blue,
                  .children = std::vector<Probe>{{.note = "c", .at = at("2025-01-01T00:00:00Z")}}},
  };
  const Bytes first = RuntimeAgentWireCodec::encode(request);
  // The date loses its fraction (07.891 becomes 07), the slash is not escaped and é stays as
  // UTF-8.
  EXPECT_EQ(textOf(first),
            R"({"payload":{"at":"2025-03-04T05:06:07Z","children":[{"at":"2025-01-01T00:00:00Z",)"
            R"("colour":"red","port":0,"zeta_note":"c"}],"colour":"blue","port":8080,)"
            R"("zeta_note":"a/b é"},"protocol_version":12,)"
            R"("request_id":"B0E5C7D2-1F0B-4C55-9A53-3E5E3C9F7A11"})");
  EXPECT_EQ(RuntimeAgentWireCodec::encode(request), first);

  // What was decoded re-encodes to the same bytes.
  auto decoded = RuntimeAgentWireCodec::decode<RuntimeAgentRequest<Probe>>(first);
  // Bytes are compared because the values differ: request still holds the .891 that decoded has
  // lost.
  EXPECT_EQ(RuntimeAgentWireCodec::encode(decoded), first);
}

TEST(RuntimeAgentWireCodec, SizeLimitHoldsAtTheBoundaryInBothDirections) {
  const std::string atLimit = requestOfSize(maximumPayloadBytes);
  ASSERT_EQ(atLimit.size(), 1'048'576u);
  auto decoded = RuntimeAgentWireCodec::decode<RuntimeAgentRequest<std::string>>(bytesOf(atLimit));
  EXPECT_EQ(RuntimeAgentWireCodec::encode(decoded).size(), maximumPayloadBytes);

  // One more character makes 1,048,577 bytes, the smallest size that must be refused.
  decoded.payload += 'x';
  try {
    RuntimeAgentWireCodec::encode(decoded);
    FAIL() << "encoded an oversized message";
  } catch (const DomainError& error) {
    EXPECT_EQ(error.code(), 1802);
    EXPECT_EQ(error.message(), "Tavrin refused an oversized runtime-agent message.");
    EXPECT_FALSE(error.failureReason().has_value());
    EXPECT_FALSE(error.recoverySuggestion().has_value());
  }

  const struct {
    std::string text;
    const char* why;
  } refused[] = {{requestOfSize(maximumPayloadBytes + 1), "one byte over"}, {"", "empty"}};
  // The empty buffer gives the size message and not a parse error, because decode looks at the
  // length first.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    auto error = decodeFailure<RuntimeAgentRequest<std::string>>(c.text);
    EXPECT_EQ(error.code(), 1002);
    EXPECT_EQ(error.message(), "Tavrin refused an invalid runtime-agent message size.");
    EXPECT_FALSE(error.failureReason().has_value());
    EXPECT_FALSE(error.recoverySuggestion().has_value());
  }
}

// A payload encoded once answers with the very bytes of the whole response encoded each time,
// and fails as that would.
TEST(RuntimeAgentWireCodec, AResponseAroundAPayloadEncodedOnceHasTheSameBytes) {
  // The quote, backslash, newline and control character all need escaping, so a payload escaped
  // twice or not at all would show.
  const Probe probe{.note = "quote \" slash \\ line\n\x01 é",
                    .port = -3,
                    .at = at("2025-03-04T05:06:07Z"),
                    .children = std::vector<Probe>{{.note = "c"}}};
  const auto same = [](const auto& payload, std::int64_t version, const std::string& requestId) {
    using Payload = std::decay_t<decltype(payload)>;
    const auto encoded = RuntimeAgentWireCodec::EncodedPayload::of(payload);
    EXPECT_EQ(textOf(RuntimeAgentWireCodec::encodeResponse(version, requestId, encoded)),
              textOf(RuntimeAgentWireCodec::encode(
                  RuntimeAgentResponse<Payload>{version, requestId, payload})));
  };
  same(probe, 12, "B0E5C7D2-1F0B-4C55-9A53-3E5E3C9F7A11");
  // Version 11 here and -1 below are encoded without complaint, since neither route checks the
  // protocol version.
  same(RuntimeAgentEmptyPayload{}, 11, "r");
  // The identifier must be escaped as well, not pasted between quotes.
  same(std::vector<std::string>{"a", "b"}, -1, "with \"quotes\" and \t");

  // EncodedPayload::of has no limit of its own. This text is two quotes longer than the maximum,
  // and the error comes only when the envelope is built.
  const auto atLimit = RuntimeAgentWireCodec::EncodedPayload::of(std::string(maximumPayloadBytes, 'x'));
  try {
    RuntimeAgentWireCodec::encodeResponse(12, "r", atLimit);
    FAIL() << "encoded an oversized message";
  } catch (const DomainError& error) {
    EXPECT_EQ(error.code(), 1802);
  }
  const auto fine = RuntimeAgentWireCodec::EncodedPayload::of(std::string("x"));
  // The byte ff never occurs in UTF-8. It sits in the identifier because the payload is already
  // encoded and cannot fail here.
  EXPECT_THROW(RuntimeAgentWireCodec::encodeResponse(12, "\xff", fine), CanonicalJsonError);
}

TEST(RuntimeAgentWireCodec, EncoderErrorsPassThroughUnchanged) {
  RuntimeAgentResponse<std::string> response{
      .protocolVersion = 12, .requestId = "r", .payload = "\xff\xfe"};
  EXPECT_THROW(RuntimeAgentWireCodec::encode(response), CanonicalJsonError);
}

TEST(RuntimeAgentWireCodec, DecodingFailuresNameThePlaceAndKindButNeverTheText) {
  // The word hunter2 is planted in values that a decoder might quote. Reasons are compared whole,
  // so any trace of it fails the test.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"({"protocol_version":12,"request_id":"r"})", "payload: is required"},
      {R"({"protocol_version":"12","request_id":"r","payload":{}})",
       "protocol_version: expected an integer"},
      {R"({"protocol_version":12,"payload":{}})", "request_id: is required"},
      {R"({"protocol_version":12,"request_id":"r","payload":{"zeta_note":"n","port":"hunter2",)"
       R"("at":"2025-01-01T00:00:00Z","colour":"red"}})",
       "payload.port: expected an integer"},
      {R"({"protocol_version":12,"request_id":"r","payload":{"zeta_note":"n","port":1,)"
       R"("at":"hunter2","colour":"red"}})",
       "payload.at: invalid ISO 8601 date"},
      {R"({"protocol_version":12,"request_id":"r","payload":{"zeta_note":"n","port":1,)"
       R"("at":1735689600,"colour":"red"}})",
       "payload.at: expected a string"},
      {R"({"protocol_version":12,"request_id":"r","payload":{"zeta_note":"n","port":1,)"
       R"("at":"2025-01-01T00:00:00Z","colour":"hunter2"}})",
       "payload.colour: unknown value"},
      {R"({"protocol_version":12,"request_id":"r","payload":{"zeta_note":"n","port":1,)"
       R"("at":"2025-01-01T00:00:00Z","colour":"red","children":[{"zeta_note":"hunter2"}]}})",
       "payload.children[0].port: is required"},
      {R"({"protocol_version":12,"request_id":"hunter2",)", "the data is not valid JSON"},
      {R"(["hunter2"])", "expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto error = decodeFailure<RuntimeAgentRequest<Probe>>(c.text);
    EXPECT_EQ(error.code(), 1002);
    EXPECT_EQ(error.message(), "Tavrin received an invalid runtime-agent request.");
    EXPECT_EQ(error.failureReason(), c.reason);
    EXPECT_FALSE(error.recoverySuggestion().has_value());
  }

  auto chatty = decodeFailure<RuntimeAgentRequest<Chatty>>(
      R"({"protocol_version":12,"request_id":"r","payload":{"token":"hunter2"}})");
  // The path survives, with the envelope's "payload" in front. The detail holds the dumped token,
  // matches no fixed phrase and is replaced.
  EXPECT_EQ(chatty.failureReason(), "payload.secret: invalid value");
}

TEST(RuntimeAgentWireCodec, FractionalDatesReadToTheMillisecond) {
  auto decoded = RuntimeAgentWireCodec::decode<RuntimeAgentRequest<Probe>>(
      bytesOf(R"({"protocol_version":12,"request_id":"r","payload":{"zeta_note":"n","port":1,)"
              R"("at":"2025-03-04T05:06:07.1234567Z","colour":"red"}})"));
  // Seven fractional digits are accepted and three are kept. The fraction is dropped altogether
  // only on writing.
  EXPECT_EQ(decoded.payload.at, at("2025-03-04T05:06:07.123Z"));
}

TEST(RuntimeAgentWireCodec, OlderProtocolDecodesThenFailsTheVersionCheck) {
  // Decoding has to succeed for another version, or the receiver could not name in its error the
  // version it was sent.
  auto request = RuntimeAgentWireCodec::decode<RuntimeAgentRequest<RuntimeAgentEmptyPayload>>(
      bytesOf(R"({"protocol_version":11,"request_id":"r","payload":{}})"));
  EXPECT_EQ(request.protocolVersion, 11);
  try {
    RuntimeAgentWireCodec::validateProtocolVersion(request.protocolVersion);
    FAIL() << "accepted protocol 11";
  } catch (const DomainError& error) {
    EXPECT_EQ(error.code(), 1001);
    EXPECT_EQ(error.message(), "The Tavrin app and runtime agent use incompatible protocols.");
    EXPECT_EQ(error.failureReason(), "Expected protocol 12...12, received 11.");
    EXPECT_EQ(error.recoverySuggestion(),
              "Reinstall or update Tavrin so the app and runtime agent come from the same "
              "release.");
  }
  EXPECT_NO_THROW(RuntimeAgentWireCodec::validateProtocolVersion(12));
  // A newer version is refused just like an older one.
  EXPECT_THROW(RuntimeAgentWireCodec::validateProtocolVersion(13), DomainError);
}

TEST(RuntimeAgentEnvelope, EmptyPayloadWritesAnObjectAndAcceptsAnyValue) {
  RuntimeAgentRequest<RuntimeAgentEmptyPayload> request{.protocolVersion = 12, .requestId = "r"};
  EXPECT_EQ(textOf(RuntimeAgentWireCodec::encode(request)),
            R"({"payload":{},"protocol_version":12,"request_id":"r"})");
  for (const char* payload : {"{}", "null", "[1]", R"("x")", R"({"extra":true})"}) {
    SCOPED_TRACE(payload);
    auto text = std::string(R"({"protocol_version":12,"request_id":"r","other":1,"payload":)") +
                payload + "}";
    // Empty payloads always compare equal, so this checks the version, the identifier and that
    // decoding did not throw.
    EXPECT_EQ(
        RuntimeAgentWireCodec::decode<RuntimeAgentRequest<RuntimeAgentEmptyPayload>>(bytesOf(text)),
        request);
  }
  EXPECT_EQ(decodeFailure<RuntimeAgentRequest<RuntimeAgentEmptyPayload>>(
                R"({"protocol_version":12,"request_id":"r"})")
                .failureReason(),
            "payload: is required");
}

TEST(RuntimeAgentEnvelope, AbsentOptionalResultIsWrittenAsNullAndStillRequired) {
  using Response = RuntimeAgentResponse<std::optional<std::string>>;
  // The envelope writes null where putOptional would omit the key, so an absent result differs
  // from a message that lacks its payload.
  Response absent{.protocolVersion = 12, .requestId = "r", .payload = std::nullopt};
  const Bytes encoded = RuntimeAgentWireCodec::encode(absent);
  EXPECT_EQ(textOf(encoded), R"({"payload":null,"protocol_version":12,"request_id":"r"})");
  EXPECT_EQ(RuntimeAgentWireCodec::decode<Response>(encoded), absent);

  Response present{.protocolVersion = 12, .requestId = "r", .payload = "v"};
  EXPECT_EQ(RuntimeAgentWireCodec::decode<Response>(RuntimeAgentWireCodec::encode(present)),
            present);
  // readEnvelope looks for the key itself, because optionalField alone would accept its absence.
  EXPECT_EQ(decodeFailure<Response>(R"({"protocol_version":12,"request_id":"r"})").failureReason(),
            "payload: is required");
}

TEST(RuntimeAgentEnvelope, ListPayloadTravelsAsAnArray) {
  // Canonical form sorts keys, not array elements, so 3 stays before 1.
  RuntimeAgentResponse<std::vector<std::int64_t>> response{
      .protocolVersion = 12, .requestId = "r", .payload = {3, 1}};
  const Bytes encoded = RuntimeAgentWireCodec::encode(response);
  EXPECT_EQ(textOf(encoded), R"({"payload":[3,1],"protocol_version":12,"request_id":"r"})");
  EXPECT_EQ(RuntimeAgentWireCodec::decode<decltype(response)>(encoded), response);
}

}  // namespace
}  // namespace corvel
