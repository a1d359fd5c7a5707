/*
 * Pins down the JSON form and the structural checks of the CorvelLink messages. Decoding tests
 * feed text to decodeEdgeMessage and inspect the variant held in payload; encoding tests compare
 * whole strings, so key order and written nulls count. The WebSocket open and frame tables take a
 * message that passes, alter it in one respect and expect one particular error, with nullopt
 * meaning acceptance. Their helpers must therefore keep producing valid messages, or a case may
 * fail for a different reason than its label says.
 */
#include "gateway/protocol/messages.h"

#include <gtest/gtest.h>

namespace corvellink {
namespace {

// The raw string stops short of its closing brace so that headers and signature can be appended or
// left out; the return adds the brace. Members such as runtime_instance_id, activation_generation
// and forward_visitor_ip are absent, and the default checks below depend on that.
std::string envelopeJson(bool withHeaders = true, bool withSignature = true) {
  std::string json = R"({"protocol":"corvellink/1","request_id":"req_1","route":{
      "route_binding_id":"rb","hostname":"h.example","tenant_id":"org","device_id":"dev",
      "app_id":"app","capsule_id":"","capsule_version":"","policy_hash":"sha256:x",
      "signature":"s"},
    "policy":{"route_class":"c","max_body_bytes":10,"policy_hash":"sha256:x"},
    "method":"GET","path_and_query":"/","body_base64":"","timestamp_unix":-5)";
  if (withHeaders) json += R"(,"headers":[{"name":"a","value":"b"}])";
  if (withSignature) json += R"(,"signature":"sig")";
  return json + "}";
}

// The same envelope is decoded from three layouts: type first, payload first with an unknown extra
// key, and a two-element array. Comparing the second and third with the first shows that layout
// has no influence on the result.
TEST(EdgeMessages, DecodeIsLenientAboutOrderFormAndDefaults) {
  auto plain = decodeEdgeMessage(R"({"type":"stream_request","payload":)" + envelopeJson() + "}");
  auto reordered = decodeEdgeMessage(R"({"payload":)" + envelopeJson() +
                                     R"(,"extra":1,"type":"stream_request"})");
  auto array = decodeEdgeMessage(R"(["stream_request",)" + envelopeJson() + "]");
  EXPECT_EQ(plain.type, CorvelLinkEdgeMessage::Type::streamRequest);
  const auto& envelope = std::get<CorvelLinkRequestEnvelope>(plain.payload);
  EXPECT_EQ(envelope, std::get<CorvelLinkRequestEnvelope>(reordered.payload));
  EXPECT_EQ(envelope, std::get<CorvelLinkRequestEnvelope>(array.payload));
  // A negative value must survive decoding, so the timestamp has to stay a signed number.
  EXPECT_EQ(envelope.timestampUnix, -5);
  EXPECT_EQ(envelope.route.runtimeInstanceId, "");
  EXPECT_EQ(envelope.route.activationGeneration, 0u);
  // Absent members become an empty string, zero or false instead of an error, which is why a
  // decoded route can still lack its capsule identity and needs this separate question.
  EXPECT_FALSE(envelope.route.hasCompleteCapsuleIdentity());
  EXPECT_FALSE(envelope.policy.forwardVisitorIp);

  // Missing headers mean an empty list, whereas the next test shows that a missing signature is
  // refused.
  auto noHeaders = decodeEdgeMessage(R"({"type":"request","payload":)" + envelopeJson(false) + "}");
  EXPECT_TRUE(std::get<CorvelLinkRequestEnvelope>(noHeaders.payload).headers.empty());
}

TEST(EdgeMessages, DecodeRefusesWhatIsNotAMessage) {
  const struct {
    std::string text, why;
  } cases[] = {
      {"{", "not JSON"},
      {R"({"type":"request","payload":)" + envelopeJson(true, false) + "}", "no signature"},
      {R"({"type":"teleport","payload":{}})", "unknown type"},
      {R"({"type":"request_abort","payload":{"protocol":"p","request_id":"r"}})", "no code"},
      {R"({"type":"websocket_frame","payload":{"protocol":"p","stream_id":"s","sequence":1.5,
          "opcode":"text","payload_base64":""}})",
       "fractional sequence"},
      {R"({"type":"websocket_frame","payload":{"protocol":"p","stream_id":"s","sequence":1,
          "opcode":"shout","payload_base64":""}})",
       "unknown opcode"},
      {R"({"type":"websocket_abort","payload":{"protocol":"p","stream_id":"s","sequence":-1,
          "code":"c"}})",
       "negative sequence"},
  };
  for (const auto& c : cases) {
    // Adds the label to a failure report, since the rows share one assertion line.
    SCOPED_TRACE(c.why);
    EXPECT_THROW(decodeEdgeMessage(c.text), ProtocolDecodeError);
  }
}

// Absent optionals are written as null and not dropped, both at the top level (session_token) and
// inside a binding (capsule_id, generation). Exact string comparison means that reordering the
// encoder's fields fails here.
TEST(ClientMessages, EncodeWritesEveryFieldInOrderWithNulls) {
  CorvelLinkProtocolHello hello{"corvellink/1",
                                "dev",
                                std::nullopt,
                                "1.0",
                                "1.1",
                                {"websocket"},
                                {{"app", std::nullopt, std::nullopt}},
                                {"http"}};
  EXPECT_EQ(encodeClientMessage({hello}),
            R"({"type":"hello","payload":{"protocol":"corvellink/1","device_id":"dev",)"
            R"("session_token":null,"min_version":"1.0","max_version":"1.1",)"
            R"("transports":["websocket"],"bindings":[{"app_id":"app","capsule_id":null,)"
            R"("generation":null}],"capabilities":["http"]}})");
  CorvelLinkWebSocketFrame frame{
      "corvellink.websocket/1", "s", 3, CorvelLinkWebSocketOpcode::close, "", 4001, "bye"};
  auto text = encodeClientMessage({frame});
  EXPECT_EQ(text, R"({"type":"websocket_frame","payload":{"protocol":"corvellink.websocket/1",)"
                  R"("stream_id":"s","sequence":3,"opcode":"close","payload_base64":"",)"
                  R"("close_code":4001,"close_reason":"bye"}})");
  // The encoded text is read back as well, so encoder and decoder must agree on the opcode name
  // and on the optional close fields.
  EXPECT_EQ(std::get<CorvelLinkWebSocketFrame>(decodeClientMessage(text).payload), frame);
}

// Sets the members that need a value and leaves sequence and requestedSubprotocols at their
// defaults, which validate accepts. The limits sit on their upper edge: one more byte per message
// or one more idle second is refused in the table below.
CorvelLinkWebSocketOpen validOpen() {
  CorvelLinkWebSocketOpen open;
  open.protocol = "corvellink.websocket/1";
  open.streamId = "stream_0123456789abcdef";
  open.maxFrameBytes = 1048576;
  open.maxMessageBytes = 1048576;
  open.idleTimeoutSeconds = 300;
  return open;
}

TEST(WebSocketOpen, ValidateChecksLimitsIdsAndSubprotocols) {
  using E = CorvelLinkWebSocketValidationError;
  EXPECT_EQ(validOpen().validate(), std::nullopt);
  const struct {
    // Lambdas without captures convert to this plain function pointer, so a row can hold its own
    // edit of the open.
    void (*change)(CorvelLinkWebSocketOpen&);
    E expected;
    const char* why;
  } cases[] = {
      {[](auto& o) { o.protocol = "corvellink/1"; }, E::UnsupportedProtocol, "protocol"},
      {[](auto& o) { o.streamId = "stream_01234567"; }, E::InvalidStreamId, "15 characters"},
      {[](auto& o) { o.streamId = "stream.0123456789ab"; }, E::InvalidStreamId, "dot"},
      {[](auto& o) { o.sequence = 1; }, E::InvalidSequence, "sequence"},
      {[](auto& o) { o.maxMessageBytes = 1048577; }, E::InvalidLimits, "message limit"},
      {[](auto& o) { o.idleTimeoutSeconds = 0; }, E::InvalidLimits, "idle 0"},
      {[](auto& o) { o.idleTimeoutSeconds = 301; }, E::InvalidLimits, "idle 301"},
      {[](auto& o) {
         // Each name is acceptable alone; the repetition is what gets refused.
         o.requestedSubprotocols = {"a", "a"};
       },
       E::InvalidSubprotocol, "twice"},
      {[](auto& o) { o.requestedSubprotocols = {"a/b"}; }, E::InvalidSubprotocol, "slash"},
      {[](auto& o) { o.requestedSubprotocols = {"a b"}; }, E::InvalidSubprotocol, "space"},
      {[](auto& o) {
         o.requestedSubprotocols.assign(33, "x");
         // The numbers make the names distinct, x0 to x32, so the count of 33 is what fails and
         // not the duplicate rule.
         for (int i = 0; i < 33; ++i) o.requestedSubprotocols[i] += std::to_string(i);
       },
       E::InvalidSubprotocol, "33 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh open for each row keeps an earlier edit from leaking into the next one.
    auto open = validOpen();
    c.change(open);
    EXPECT_EQ(open.validate(), c.expected);
  }
}

// With nothing offered, an ack without a selection is right. Once "chat" is offered, silence is an
// error, and so is "other", which was not on the list.
TEST(WebSocketOpenAck, SubprotocolMustBeChosenWhenOffered) {
  auto open = validOpen();
  CorvelLinkWebSocketOpenAck ack{"corvellink.websocket/1", open.streamId, 0, std::nullopt};
  EXPECT_EQ(ack.validateFor(open), std::nullopt);
  open.requestedSubprotocols = {"chat"};
  EXPECT_EQ(ack.validateFor(open), CorvelLinkWebSocketValidationError::InvalidSubprotocol);
  ack.selectedSubprotocol = "chat";
  EXPECT_EQ(ack.validateFor(open), std::nullopt);
  ack.selectedSubprotocol = "other";
  EXPECT_EQ(ack.validateFor(open), CorvelLinkWebSocketValidationError::InvalidSubprotocol);
}

TEST(WebSocketFrame, DecodeAndValidateAppliesTheOpcodeRules) {
  using E = CorvelLinkWebSocketValidationError;
  using O = CorvelLinkWebSocketOpcode;
  // The default sequence of 1 equals the expected sequence passed to decodeAndValidate below, so
  // rows that leave it alone get past the sequence check. The payload is given as raw bytes and
  // encoded here.
  auto frame = [](O opcode, std::string payload, std::optional<std::uint16_t> code = {},
                  std::optional<std::string> reason = {}, std::uint64_t sequence = 1) {
    return CorvelLinkWebSocketFrame{"corvellink.websocket/1",
                                    "stream_0123456789abcdef",
                                    sequence,
                                    opcode,
                                    encodeBody(payload),
                                    code,
                                    reason};
  };
  // A close reason may take 123 bytes: together with the two-byte code that fills the 125 bytes a
  // WebSocket control frame can carry, and 124 is one too many. Codes 1005, 1006 and 1015 are
  // reserved by the WebSocket protocol and may not be sent. The same two bytes fail as text yet
  // pass as binary, because UTF-8 is demanded of text only.
  const struct {
    CorvelLinkWebSocketFrame frame;
    std::optional<E> expected;
    const char* why;
  } cases[] = {
      {frame(O::text, "hi"), std::nullopt, "text"},
      {frame(O::ping, std::string(126, 'x')), E::FrameTooLarge, "ping of 126"},
      {frame(O::close, "", 1000, std::string(123, 'r')), std::nullopt, "reason of 123"},
      {frame(O::close, "", 1000, std::string(124, 'r')), E::InvalidClose, "reason of 124"},
      {frame(O::close, "", 1005), E::InvalidClose, "1005"},
      {frame(O::close, "", 1006), E::InvalidClose, "1006"},
      {frame(O::close, "", 1015), E::InvalidClose, "1015"},
      {frame(O::close, "", 2999), E::InvalidClose, "2999"},
      {frame(O::close, "", std::nullopt, "why"), std::nullopt, "reason without code"},
      {frame(O::text, "\xff\xfe"), E::InvalidPayload, "text not UTF-8"},
      {frame(O::binary, "\xff\xfe"), std::nullopt, "binary not UTF-8"},
      {frame(O::text, "x", 1000), E::InvalidClose, "close code on text"},
      {frame(O::text, "x", {}, {}, 0), E::InvalidSequence, "sequence 0"},
      {frame(O::text, "x", {}, {}, 2), E::InvalidSequence, "sequence gap"},
      {frame(O::binary, std::string(65, 'b')), E::FrameTooLarge, "over the caller's limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Expects sequence 1 and allows 64 payload bytes, so sequences 0 and 2 fail as a replay and a
    // gap, and 65 binary bytes fail on size.
    EXPECT_EQ(c.frame.decodeAndValidate(1, 64).error, c.expected);
  }
  // One byte "a" encodes as "YQ==". Dropping the padding or putting a space inside it must be
  // refused, so the decoder has to be strict about the base64 form.
  auto unpadded = frame(O::binary, "a");
  unpadded.payloadBase64 = "YQ";
  EXPECT_EQ(unpadded.decodeAndValidate(1, 64).error, E::InvalidPayload);
  unpadded.payloadBase64 = "YQ= =";
  EXPECT_EQ(unpadded.decodeAndValidate(1, 64).error, E::InvalidPayload);
}

// The extra parentheses around the braced temporaries are needed because the macro would otherwise
// split its arguments at the commas inside the braces.
TEST(StreamAborts, ValidateNamesTheFirstFailure) {
  EXPECT_EQ((CorvelLinkRequestAbort{"corvellink/1", "r", "c"}.validate()),
            CorvelLinkHttpStreamValidationError::UnsupportedProtocol);
  EXPECT_EQ(
      (CorvelLinkRequestAbort{"corvellink.http-stream/1", "r", std::string(65, 'c')}.validate()),
      CorvelLinkHttpStreamValidationError::InvalidCode);
  EXPECT_EQ(toString(CorvelLinkWebSocketValidationError::FrameTooLarge),
            "invalid CorvelLink WebSocket message: FrameTooLarge");
  CorvelLinkWebSocketAbort abort{"corvellink.websocket/1", "stream_0123456789abcdef", 2, "gone"};
  EXPECT_EQ(abort.validateFor("stream_0123456789abcdef", 2), std::nullopt);
  // A sequence mismatch in an abort is reported as InvalidAbort, not as the InvalidSequence that
  // opens and frames use.
  EXPECT_EQ(abort.validateFor("stream_0123456789abcdef", 3),
            CorvelLinkWebSocketValidationError::InvalidAbort);
}

}  // namespace
}  // namespace corvellink
