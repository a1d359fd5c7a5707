/*
 * Tests the checks a signed request or WebSocket open must pass, and the error kind each refusal
 * gives. The fixture's signer makes a valid envelope, a test alters it, and failure() turns the
 * outcome into an error kind, or nullopt for acceptance. A test aiming at a later check has to
 * sign again from the inside out, route before request before open, or the signature check would
 * refuse first. Accepted request ids are remembered, so a second acceptance needs a new envelope.
 */
#include "gateway/request_validation.h"

#include <gtest/gtest.h>

#include "gateway/testing/edge_signer.h"
#include "shared/foundation/encoding.h"

namespace corvellink {
namespace {

using Kind = GatewayError::Kind;

class RequestValidation : public ::testing::Test {
 protected:
  RequestValidation() {
    RequestVerifier request;
    request.insertKey(signer.requestKeyId, signer.requestKey.publicKey());
    request.setLegacySecret(corvel::SecretBytes(std::string_view("legacy-secret")));
    RouteBindingVerifier route;
    route.insertKey(signer.routeKeyId, signer.routeKey.publicKey());
    // app-one is bound with capsule cap-one at generation 1, while legacy names no capsule and
    // needs the flag passed as true. The allowed clock skew is 30 seconds.
    config = GatewayConfig::create(
        "device-1", std::chrono::seconds(30),
        parseBindings({"app-one@cap-one#1=http://127.0.0.1:3000", "legacy=http://127.0.0.1:3001"}),
        true, std::move(request), std::move(route));
  }

  // Without an explicit time the request is checked at its own timestamp, which means zero skew.
  // The validated result is dropped at once, so its lease does not outlive the call. Only
  // GatewayError is caught; another exception fails the test.
  std::optional<Kind> failure(const CorvelLinkRequestEnvelope& envelope,
                              std::optional<std::int64_t> at = std::nullopt) {
    try {
      validateRequest(*config, envelope, at.value_or(envelope.timestampUnix));
    } catch (const GatewayError& error) {
      return error.kind();
    }
    return std::nullopt;
  }

  CorvelLinkRequestEnvelope legacyRequest(std::string method = "GET") {
    CorvelLinkRequestEnvelope envelope = signer.request(testing::TestRoute{}, method, "/");
    // Only the app, device and policy hash are put back on the route. The signer's signature no
    // longer fits, so the caller must sign the result before use.
    envelope.route = {};
    envelope.route.appId = "legacy";
    envelope.route.deviceId = "device-1";
    envelope.route.policyHash = envelope.policy.policyHash;
    return envelope;
  }

  testing::TestEdgeSigner signer;
  std::shared_ptr<const GatewayConfig> config;
};

TEST_F(RequestValidation, AcceptsASignedRequestOnceAndHoldsALease) {
  auto envelope = signer.request(testing::TestRoute{}, "POST", "/x", "body");
  {
    // The inner scope ends the lease before the second attempt, so the refusal comes from the
    // remembered id and not from a lease still held.
    auto validated = validateRequest(*config, envelope, envelope.timestampUnix);
    EXPECT_EQ(std::string(validated.body.begin(), validated.body.end()), "body");
    EXPECT_EQ(validated.lease.binding().activeHttpRequests, 1u);
  }
  EXPECT_EQ(failure(envelope), Kind::ReplayedRequest);
}

TEST_F(RequestValidation, RefusesEachBrokenCheckWithItsError) {
  const struct {
    // Gets a fresh valid envelope and re-signs what it altered, unless the signature itself is
    // under test; otherwise InvalidSignature would hide the intended error.
    void (*change)(CorvelLinkRequestEnvelope&, const testing::TestEdgeSigner&);
    Kind expected;
    const char* why;
  } cases[] = {
      {[](auto& e, const auto& s) {
         e.protocol = "corvellink/2";
         s.signRequest(e);
       },
       Kind::UnsupportedProtocol, "protocol"},
      {[](auto& e, const auto&) { e.pathAndQuery = "/other"; }, Kind::InvalidSignature, "tampered"},
      {[](auto& e, const auto& s) {
         (void)s;
         // The secret is the configured one, so the refusal comes from the capsule route not
         // taking HMAC.
         e.signature = signCorvelLinkRequest(corvel::asBytes("legacy-secret"), e);
       },
       Kind::InvalidSignature, "HMAC on a capsule route"},
      {[](auto& e, const auto& s) {
         e.signature = "ed25519:unknown:" + s.requestKey.signBase64(requestSigningPayload(e));
       },
       Kind::InvalidSignature, "unknown key id"},
      {[](auto& e, const auto& s) {
         // The signature is genuine, but its key id is registered only with the request verifier.
         e.route.signature = "ed25519:" + s.requestKeyId + ":" +
                             s.requestKey.signBase64(*routeBindingSigningBytes(e.route));
         e.route.signatureKeyId = s.requestKeyId;
         s.signRequest(e);
       },
       Kind::InvalidRouteSignature, "route signed by a request key"},
      {[](auto& e, const auto& s) {
         e.route.expiresAt.reset();
         s.signRoute(e.route);
         s.signRequest(e);
       },
       Kind::MissingExpiry, "no route expiry"},
      {[](auto& e, const auto& s) {
         // failure() checks at the same second, so a route expiring at T is already refused at T.
         e.route.expiresAt = testing::rfc3339(e.timestampUnix);
         s.signRoute(e.route);
         s.signRequest(e);
       },
       Kind::ExpiredRoute, "expiry equal to now"},
      {[](auto& e, const auto& s) {
         e.route.expiresAt = "tomorrow";
         s.signRoute(e.route);
         s.signRequest(e);
       },
       Kind::InvalidExpiry, "not RFC 3339"},
      {[](auto& e, const auto& s) {
         e.route.deviceId = "device-2";
         s.signRoute(e.route);
         s.signRequest(e);
       },
       Kind::DeviceMismatch, "device"},
      {[](auto& e, const auto& s) {
         // policyHash keeps its old value while the request signature is renewed, leaving the hash
         // as the only mismatch.
         e.policy.maxBodyBytes = 1;
         s.signRequest(e);
       },
       Kind::PolicyMismatch, "policy changed after hashing"},
      {[](auto& e, const auto& s) {
         e.method = "TRACE";
         s.signRequest(e);
       },
       Kind::MethodNotAllowed, "method"},
      {[](auto& e, const auto& s) {
         // The config binds cap-one at generation 1, so a properly signed generation 2 finds no
         // target.
         e.route.activationGeneration = 2;
         s.signRoute(e.route);
         s.signRequest(e);
       },
       Kind::UnknownAppBinding, "generation not bound"},
      {[](auto& e, const auto& s) {
         // Four characters make a full base64 group, so the alphabet is at fault here and not the
         // length.
         e.bodyBase64 = "@@@@";
         s.signRequest(e);
       },
       Kind::InvalidBody, "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto envelope = signer.request(testing::TestRoute{}, "GET", "/");
    c.change(envelope, signer);
    EXPECT_EQ(failure(envelope), c.expected);
  }
}

TEST_F(RequestValidation, ClockSkewIsInclusiveBothWays) {
  // Signs a new request per call; reusing one would make the second accepted offset fail as a
  // replay.
  auto at = [&](std::int64_t offset) {
    auto envelope = signer.request(testing::TestRoute{}, "GET", "/");
    return failure(envelope, envelope.timestampUnix + offset);
  };
  EXPECT_EQ(at(30), std::nullopt);
  EXPECT_EQ(at(-30), std::nullopt);
  EXPECT_EQ(at(31), Kind::ExpiredTimestamp);
  EXPECT_EQ(at(-31), Kind::ExpiredTimestamp);
}

TEST_F(RequestValidation, ARefusedRequestDoesNotConsumeItsId) {
  testing::TestRoute small;
  small.maxBodyBytes = 2;
  // Three bytes exceed the limit of 2, yet the same id is then accepted with two bytes, so an id
  // is recorded only after the body size check has passed.
  auto tooLarge = signer.request(small, "POST", "/", "abc", {}, "req_same");
  EXPECT_EQ(failure(tooLarge), Kind::BodyTooLarge);
  auto fine = signer.request(small, "POST", "/", "ab", {}, "req_same");
  EXPECT_EQ(failure(fine), std::nullopt);
}

TEST_F(RequestValidation, MethodCheckUsesTheNormalisedList) {
  testing::TestRoute route;
  // Trimming and case folding reduce the list to GET and POST, and the request's own method is
  // matched in any case too.
  route.allowedMethods = {" get ", "GET", " post "};
  EXPECT_EQ(failure(signer.request(route, "Post", "/")), std::nullopt);
  EXPECT_EQ(failure(signer.request(route, "get", "/")), std::nullopt);
  EXPECT_EQ(failure(signer.request(route, "PUT", "/")), Kind::MethodNotAllowed);
}

TEST_F(RequestValidation, LegacyRoutesTakeHmacOverEitherPayload) {
  auto secret = corvel::asBytes("legacy-secret");
  auto current = legacyRequest();
  current.signature = signCorvelLinkRequest(secret, current);
  EXPECT_EQ(failure(current), std::nullopt);
  auto v1 = legacyRequest();
  v1.signature = signCorvelLinkRequestLegacyV1(secret, v1);
  EXPECT_EQ(failure(v1), std::nullopt);
  auto instance = legacyRequest();
  // The HMAC is right for this envelope, yet a legacy route carrying a runtime instance id is
  // refused.
  instance.route.runtimeInstanceId = "ri";
  instance.signature = signCorvelLinkRequest(secret, instance);
  EXPECT_EQ(failure(instance), Kind::InvalidSignature);
}

TEST_F(RequestValidation, EventStreamsNeedTheSseCapability) {
  testing::TestRoute route;
  // The media type is found inside a comma list and in mixed case, but an entry with a parameter
  // such as ;q=0.9 does not count.
  auto sse =
      signer.request(route, "GET", "/events", {}, {{"Accept", "text/html, TEXT/Event-Stream"}});
  EXPECT_TRUE(requestAcceptsSse(sse));
  EXPECT_FALSE(requestAcceptsSse(
      signer.request(route, "GET", "/", {}, {{"accept", "text/event-stream;q=0.9"}})));
  EXPECT_EQ(failure(sse), std::nullopt);  // static capsule bindings carry sse
  auto legacy = legacyRequest();
  legacy.headers = {{"accept", "text/event-stream"}};
  legacy.signature = signCorvelLinkRequest(corvel::asBytes("legacy-secret"), legacy);
  EXPECT_EQ(failure(legacy), Kind::CapabilityUnavailable);
}

TEST_F(RequestValidation, WebSocketOpensAreSignedGetsWithoutBodies) {
  auto open = signer.webSocketOpen(testing::TestRoute{}, "/socket?x=1");
  auto validated = validateWebSocketOpenWithLease(*config, open, open.request.timestampUnix);
  EXPECT_EQ(validated.target.text(), "http://127.0.0.1:3000/socket?x=1");

  auto kindOf = [&](CorvelLinkWebSocketOpen o) -> std::optional<Kind> {
    try {
      validateWebSocketOpenWithLease(*config, o, o.request.timestampUnix);
    } catch (const GatewayError& error) {
      return error.kind();
    }
    return std::nullopt;
  };
  auto lower = signer.webSocketOpen(testing::TestRoute{}, "/");
  // A plain request may say get in lower case, but an open demands exactly GET. Both layers are
  // signed again so that the method is the only thing wrong.
  lower.request.method = "get";
  signer.signRequest(lower.request);
  signer.signOpen(lower);
  EXPECT_EQ(kindOf(lower), Kind::InvalidWebSocketOpen);
  auto routeSigned = signer.webSocketOpen(testing::TestRoute{}, "/");
  // Opens are checked against the request keys, so a signature by the route key is refused.
  routeSigned.signature = "ed25519:" + signer.routeKeyId + ":" +
                          signer.routeKey.signBase64(*webSocketOpenSigningBytes(routeSigned));
  EXPECT_EQ(kindOf(routeSigned), Kind::InvalidWebSocketOpen);
  auto badBody = signer.webSocketOpen(testing::TestRoute{}, "/");
  // A body that cannot be decoded keeps its own error kind and is not folded into
  // InvalidWebSocketOpen.
  badBody.request.bodyBase64 = "@";
  signer.signRequest(badBody.request);
  signer.signOpen(badBody);
  EXPECT_EQ(kindOf(badBody), Kind::InvalidBody);
}

}  // namespace
}  // namespace corvellink
