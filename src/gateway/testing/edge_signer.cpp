/*
 * Plays the edge for tests: it makes Ed25519 keys and builds routes, policies, requests and
 * WebSocket opens with matching hashes and signatures. Fields are filled in first and signed last.
 * request() puts a signed route and its policy into an envelope and signs that; webSocketOpen()
 * wraps such a request and signs once more. A test that changes a field calls the matching sign
 * method again, inner parts before outer ones.
 */
#include "gateway/testing/edge_signer.h"

#include <openssl/evp.h>

#include <ctime>
#include <stdexcept>

#include "shared/foundation/encoding.h"

namespace corvellink::testing {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The signer keeps its seed, and the OpenSSL key is rebuilt from it for each use. A null key
// throws, so callers need no check.
PKey privateKey(const std::array<std::uint8_t, 32>& seed) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           &EVP_PKEY_free);
  if (!key) throw std::runtime_error("Ed25519 key");
  return key;
}

std::int64_t nowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

Ed25519Signer::Ed25519Signer(const std::array<std::uint8_t, 32>& seed) : seed_(seed) {
  auto key = privateKey(seed_);
  // Goes in as the room available and comes back as the size written.
  std::size_t length = publicKey_.size();
  EVP_PKEY_get_raw_public_key(key.get(), publicKey_.data(), &length);
}

Ed25519Signer Ed25519Signer::generate() {
  std::array<std::uint8_t, 32> seed{};
  corvel::randomBytes(seed);
  return Ed25519Signer(seed);
}

std::string Ed25519Signer::publicKeyBase64() const { return corvel::base64Encode(publicKey_); }

std::string Ed25519Signer::signBase64(std::string_view message) const {
  auto key = privateKey(seed_);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  // Ed25519 hashes internally, so no digest is named, and OpenSSL signs with it only through the
  // one-shot EVP_DigestSign.
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("Ed25519 sign");
  }
  return corvel::base64Encode(signature);
}

// Sixteen random bytes become 32 hex digits, so the prefix req_ gives 36 characters.
std::string freshIdentifier(std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  corvel::randomBytes(bytes);
  return std::string(prefix) + corvel::hexLower(bytes);
}

// Whole seconds in UTC: 0 becomes 1970-01-01T00:00:00Z, whose 20 characters fit the buffer.
std::string rfc3339(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// Each signer draws its own random keys, so one signer's signatures do not verify against
// another's.
TestEdgeSigner::TestEdgeSigner()
    : requestKey(Ed25519Signer::generate()), routeKey(Ed25519Signer::generate()) {}

std::string TestEdgeSigner::requestKeyOption() const {
  return requestKeyId + "=" + requestKey.publicKeyBase64();
}

std::string TestEdgeSigner::routeKeyOption() const {
  return routeKeyId + "=" + routeKey.publicKeyBase64();
}

CorvelLinkPolicy TestEdgeSigner::policy(const TestRoute& route, std::int64_t now) const {
  CorvelLinkPolicy policy;
  policy.routeClass = "live_only";
  policy.forwardVisitorIp = false;
  policy.maxBodyBytes = route.maxBodyBytes;
  policy.allowedMethods = route.allowedMethods;
  policy.expiresAt = rfc3339(now + route.expiresInSeconds);
  // Taken after the fields above are set. Changing maxBodyBytes afterwards makes the hash stale,
  // which validation refuses as PolicyMismatch.
  policy.policyHash = computeCorvelLinkPolicyHash(policy).value_or("sha256:unhashable");
  return policy;
}

CorvelLinkRouteBinding TestEdgeSigner::route(const TestRoute& route, std::int64_t now) const {
  CorvelLinkRouteBinding binding;
  binding.routeBindingId = "rb_" + route.appId;
  binding.hostname = route.hostname;
  binding.tenantId = "org_test";
  binding.deviceId = route.deviceId;
  binding.appId = route.appId;
  binding.capsuleId = route.capsuleId;
  binding.capsuleVersion = "v1";
  binding.runtimeInstanceId = "ri_" + route.appId;
  binding.activationGeneration = route.generation;
  binding.routeVersion = 1;
  // request() builds the policy again from the same route and time, so both hashes agree.
  binding.policyHash = policy(route, now).policyHash;
  binding.expiresAt = rfc3339(now + route.expiresInSeconds);
  signRoute(binding);
  return binding;
}

void TestEdgeSigner::signRoute(CorvelLinkRouteBinding& route) const {
  route.signatureAlgorithm = "ed25519";
  route.signatureKeyId = routeKeyId;
  // Taken once the algorithm and key id are set. If no bytes can be built, a fixed text is signed
  // in their place, so the signature field still has its usual form.
  auto bytes = routeBindingSigningBytes(route);
  route.signature =
      "ed25519:" + routeKeyId + ":" + routeKey.signBase64(bytes.value_or("unsignable"));
}

void TestEdgeSigner::signRequest(CorvelLinkRequestEnvelope& envelope) const {
  envelope.signature =
      "ed25519:" + requestKeyId + ":" + requestKey.signBase64(requestSigningPayload(envelope));
}

CorvelLinkRequestEnvelope TestEdgeSigner::request(const TestRoute& testRoute, std::string method,
                                                  std::string pathAndQuery, std::string body,
                                                  std::vector<CorvelLinkHeader> headers,
                                                  std::string requestId) const {
  // One reading of the clock serves the route expiry, the policy expiry and the timestamp;
  // separate readings could fall in different seconds.
  std::int64_t now = nowUnix();
  CorvelLinkRequestEnvelope envelope;
  envelope.protocol = std::string(kProtocol);
  // A given id lets a test send two requests under the same one; an empty id asks for a fresh one.
  envelope.requestId = requestId.empty() ? freshIdentifier("req_") : requestId;
  envelope.route = route(testRoute, now);
  envelope.policy = policy(testRoute, now);
  envelope.method = std::move(method);
  envelope.pathAndQuery = std::move(pathAndQuery);
  envelope.headers = std::move(headers);
  envelope.bodyBase64 = encodeBody(body);
  envelope.timestampUnix = now;
  signRequest(envelope);
  return envelope;
}

CorvelLinkWebSocketOpen TestEdgeSigner::webSocketOpen(const TestRoute& route,
                                                      std::string pathAndQuery,
                                                      std::vector<CorvelLinkHeader> headers,
                                                      std::vector<std::string> subprotocols,
                                                      std::string streamId) const {
  CorvelLinkWebSocketOpen open;
  open.protocol = std::string(kWebSocketProtocol);
  open.streamId = streamId.empty() ? freshIdentifier("ws_") : streamId;
  open.sequence = 0;
  // The inner request is complete and signed, as a GET with an empty body, before the open around
  // it is signed.
  open.request = request(route, "GET", std::move(pathAndQuery), {}, std::move(headers));
  open.requestedSubprotocols = std::move(subprotocols);
  open.maxFrameBytes = 65536;
  open.maxMessageBytes = 1048576;
  open.idleTimeoutSeconds = 60;
  signOpen(open);
  return open;
}

void TestEdgeSigner::signOpen(CorvelLinkWebSocketOpen& open) const {
  auto bytes = webSocketOpenSigningBytes(open);
  // Made with the request key; the route key is not accepted for an open.
  open.signature =
      "ed25519:" + requestKeyId + ":" + requestKey.signBase64(bytes.value_or("unsignable"));
}

}  // namespace corvellink::testing
