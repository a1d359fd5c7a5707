/*
 * Exercises the signing and verification functions of signatures.h, mostly by signing with a
 * TestEdgeSigner or a shared secret, changing one thing and expecting the check to fail. Known
 * Ed25519 vectors come first, then the request payload text, the two HMAC forms, the signature
 * grammar, route bindings, the policy hash and WebSocket opens. Where a test is about a rule other
 * than the signature itself, it signs the changed value again, so that a bad signature cannot be
 * the cause of the refusal.
 */
#include "gateway/protocol/signatures.h"

#include <gtest/gtest.h>

#include "gateway/testing/edge_signer.h"
#include "shared/foundation/encoding.h"

namespace corvellink {
namespace {

// Turns each pair of digits into one byte, so "d75a" becomes 0xd7, 0x5a and an empty string gives
// no bytes. Callers pass an even number of digits; std::stoi throws on a pair that does not start
// with a hex digit.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Ed25519, VerifiesTheRfc8032Vectors) {
  struct Vector {
    const char* publicKey;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    Ed25519PublicKey key{};
    auto keyBytes = fromHex(v.publicKey);
    // The copy does no bounds check: each public key above must be exactly 64 hex digits, the 32
    // bytes of an Ed25519 key.
    std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
    auto message = fromHex(v.message);
    auto signature = fromHex(v.signature);
    // The message is hex as well, so "72" is signed as the single byte 0x72, not as two
    // characters.
    std::string text(message.begin(), message.end());
    EXPECT_TRUE(ed25519Verify(key, signature, text));
    // One flipped bit is enough to refuse: the first vector's leading byte goes from 0xe5 to 0xe4.
    signature[0] ^= 1;
    EXPECT_FALSE(ed25519Verify(key, signature, text));
  }
}

// The path holds raw UTF-8 bytes and a query, and the header value is a marker the payload test
// searches for.
CorvelLinkRequestEnvelope sampleEnvelope() {
  testing::TestEdgeSigner signer;
  return signer.request(testing::TestRoute{}, "GET", "/caf\xc3\xa9/a?b=1", "body",
                        {{"x-secret", "never signed"}});
}

TEST(RequestSigningPayload, FixedOrderRawTextAndNoHeaders) {
  auto envelope = sampleEnvelope();
  // Pins the fields whose exact text is compared below; the expiry is cleared to show how an
  // absent value is written.
  envelope.timestampUnix = 1700000000;
  envelope.route.expiresAt.reset();
  auto payload = requestSigningPayload(envelope);
  EXPECT_TRUE(payload.starts_with(R"({"protocol":"corvellink/1","request_id":")"));
  // The two UTF-8 bytes sit in an ordinary literal because a raw literal would keep the
  // backslashes. The match shows that non-ASCII text goes in unescaped.
  EXPECT_NE(payload.find(R"("path_and_query":"/caf)"
                         "\xc3\xa9"
                         R"(/a?b=1")"),
            std::string::npos);
  // An absent expiry is written as null rather than left out, so the field order stays fixed.
  EXPECT_NE(payload.find(R"("route_expires_at":null,"route_signature":")"), std::string::npos);
  EXPECT_NE(payload.find(R"("body_sha256":")" + corvel::hexLower(corvel::sha256("body")) +
                         R"(","timestamp_unix":1700000000})"),
            std::string::npos);
  EXPECT_EQ(payload.find("never signed"), std::string::npos);
  envelope.pathAndQuery = "/\n\x01";
  EXPECT_NE(requestSigningPayload(envelope).find(R"("path_and_query":"/\n\u0001")"),
            std::string::npos);
}

TEST(RequestSignatures, HmacFormsVerifyOnlyExactLowerCaseHex) {
  auto envelope = sampleEnvelope();
  auto secret = corvel::asBytes("legacy-secret");
  envelope.signature = signCorvelLinkRequest(secret, envelope);
  EXPECT_TRUE(verifyCorvelLinkRequest(secret, envelope));
  // The two HMAC forms are not interchangeable: a current signature fails the legacy check.
  EXPECT_FALSE(verifyCorvelLinkRequestLegacyV1(secret, envelope));
  envelope.signature = signCorvelLinkRequestLegacyV1(secret, envelope);
  EXPECT_TRUE(verifyCorvelLinkRequestLegacyV1(secret, envelope));
  // Upper-cases the whole text, then puts the 12-character prefix back, so that only the hex
  // digits differ from the accepted signature.
  for (auto& c : envelope.signature) c = static_cast<char>(std::toupper(c));
  envelope.signature.replace(0, 12, "hmac-sha256:");
  EXPECT_FALSE(verifyCorvelLinkRequestLegacyV1(secret, envelope));
}

TEST(Ed25519SignatureText, ParsesOnlyTheGrammar) {
  EXPECT_TRUE(parseEd25519Signature("ed25519:key-1:abc="));
  // In turn: missing parts, an empty signature, one colon too many, a prefix in the wrong case,
  // and another scheme.
  const char* refused[] = {"ed25519:",      "ed25519:key",      "ed25519:key:",
                           "ed25519:k:a:b", "ED25519:key:abc=", "hmac-sha256:00"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseEd25519Signature(text));
  }
  EXPECT_FALSE(parseEd25519Signature("ed25519:" + std::string(129, 'k') + ":abc="));
  // A signature that decodes to 63 bytes is no signature.
  auto envelope = sampleEnvelope();
  testing::TestEdgeSigner signer;
  envelope.signature = "ed25519:k:" + corvel::base64Encode(Bytes(63, 1));
  EXPECT_FALSE(verifyCorvelLinkRequestEd25519(signer.requestKey.publicKey(), envelope));
}

TEST(RouteBindingSignature, CoversTheSortedDocumentAndItsPreconditions) {
  testing::TestEdgeSigner signer;
  auto route = signer.route(testing::TestRoute{}, 1700000000);
  const auto& key = signer.routeKey.publicKey();
  EXPECT_TRUE(verifyCorvelLinkRouteBindingEd25519(key, route));

  auto spaces = route;
  spaces.expiresAt = "   ";
  auto absent = route;
  absent.expiresAt.reset();
  // A blank expiry signs as an absent one, so both give the same bytes with a null in them.
  EXPECT_EQ(routeBindingSigningBytes(spaces), routeBindingSigningBytes(absent));
  EXPECT_NE(routeBindingSigningBytes(absent)->find(R"("expires_at":null)"), std::string::npos);

  auto capital = route;
  capital.signatureAlgorithm = "Ed25519";
  auto otherKeyId = route;
  otherKeyId.signatureKeyId = "other";
  auto zeroVersion = route;
  zeroVersion.routeVersion = 0;
  // Signed again after the change, so the refusal below comes from the zero version and not from a
  // stale signature.
  signer.signRoute(zeroVersion);
  EXPECT_FALSE(verifyCorvelLinkRouteBindingEd25519(key, capital));
  EXPECT_FALSE(verifyCorvelLinkRouteBindingEd25519(key, otherKeyId));
  EXPECT_FALSE(verifyCorvelLinkRouteBindingEd25519(key, zeroVersion));
  EXPECT_FALSE(verifyCorvelLinkRouteBindingEd25519(signer.requestKey.publicKey(), route));
}

TEST(PolicyHash, NormalisesMethodsAndRefusesWhatCannotBeHashed) {
  CorvelLinkPolicy policy{"live_only", false, 10, {" get ", "GET", " post "}, "", std::nullopt};
  auto hash = computeCorvelLinkPolicyHash(policy);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(corvel::isSha256DigestString(*hash));
  CorvelLinkPolicy same{"  live_only ", false, 10, {"POST", "get"}, "", std::nullopt};
  // Case, order, duplicates and surrounding spaces do not reach the hash: both policies reduce to
  // GET, POST.
  EXPECT_EQ(computeCorvelLinkPolicyHash(same), hash);
  EXPECT_EQ(*normalisedAllowedMethods(policy.allowedMethods),
            (std::vector<std::string>{"GET", "POST"}));
  // No methods at all, a blank one, and names with a digit or a hyphen all leave the policy
  // without a hash.
  const std::vector<std::vector<std::string>> refused = {{}, {"   "}, {"GET2"}, {"M-SEARCH"}};
  for (const auto& methods : refused) {
    auto bad = policy;
    bad.allowedMethods = methods;
    EXPECT_FALSE(computeCorvelLinkPolicyHash(bad));
  }
  auto blankExpiry = policy;
  // Unlike in a route binding, a blank expiry here is refused and not read as absent.
  blankExpiry.expiresAt = "  ";
  EXPECT_FALSE(computeCorvelLinkPolicyHash(blankExpiry));
  auto blankClass = policy;
  blankClass.routeClass = " ";
  EXPECT_FALSE(computeCorvelLinkPolicyHash(blankClass));
}

TEST(WebSocketOpenSignature, VerifiesOnlyStructurallyValidOpens) {
  testing::TestEdgeSigner signer;
  auto open = signer.webSocketOpen(testing::TestRoute{}, "/socket", {}, {"chat"});
  EXPECT_TRUE(verifyCorvelLinkWebSocketOpenEd25519(signer.requestKey.publicKey(), open));
  EXPECT_FALSE(verifyCorvelLinkWebSocketOpenEd25519(signer.routeKey.publicKey(), open));
  open.idleTimeoutSeconds = 0;
  // Signed again, so that only the zero idle timeout can cause the refusal.
  signer.signOpen(open);
  EXPECT_FALSE(verifyCorvelLinkWebSocketOpenEd25519(signer.requestKey.publicKey(), open));
}

}  // namespace
}  // namespace corvellink
