/*
 * Builds the exact bytes that signatures and the policy hash cover, and checks signatures against
 * them. Each verifier rebuilds the bytes from the message it received and compares an HMAC or runs
 * Ed25519 over them, so any change to a key, its order or a value's form invalidates signatures
 * already issued. Request payloads go through OrderedObjectWriter, while route, WebSocket open and
 * policy documents are handed to canonicalJson as whole objects. Expiry times and timestamps are
 * only written into the bytes here, not compared with a clock.
 */
#include "gateway/protocol/signatures.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>

#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace corvellink {
namespace {

using corvel::Json;

// One canonical value writer for every payload; objects with a fixed key order are assembled
// here from canonically written keys and values.
class OrderedObjectWriter {
 public:
  // The opening brace is written at once, so a length above 1 later tells add that a member is
  // already there and a comma is due.
  OrderedObjectWriter() { out_ += '{'; }
  template <class T>
  OrderedObjectWriter& add(std::string_view key, const T& value) {
    if (out_.size() > 1) out_ += ',';
    // The key goes through the canonical writer too, which gives it the same quoting and escaping
    // as a string value.
    out_ += corvel::canonicalJson(Json(std::string(key)));
    out_ += ':';
    out_ += corvel::canonicalJson(Json(value));
    return *this;
  }
  // Callable only on an expiring writer, hence std::move(writer).finish() at the call sites: the
  // text is moved out and the writer is spent.
  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Keeps the key in the payload when the value is absent, so "absent" and "empty string" sign
// differently: null against "".
Json nullable(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Hashes the decoded bytes, not the base64 text. A body that does not decode yields the digest of
// zero bytes, as the payload functions return a plain string and have no failure result.
std::string bodySha256(const CorvelLinkRequestEnvelope& envelope) {
  auto body = decodeBody(envelope.bodyBase64);
  return corvel::hexLower(corvel::sha256(body ? std::span<const std::uint8_t>(*body)
                                              : std::span<const std::uint8_t>()));
}

std::string hmacHex(std::span<const std::uint8_t> secret, std::string_view payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty span may hold a null pointer, so an empty secret is passed as a real address with
  // length 0.
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), secret.empty() ? &kEmpty : secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest, &length);
  // SHA-256 fills 32 bytes of the larger buffer, so the result is the 12-character prefix plus 64
  // hex digits, 76 characters in all.
  return "hmac-sha256:" + corvel::hexLower(std::span<const std::uint8_t>(digest, length));
}

bool blank(std::string_view text) { return corvel::trimWhiteSpace(text).empty(); }

// Parsing settles only the text form; the base64 part is decoded here and must give the 64 bytes
// of an Ed25519 signature.
std::optional<corvel::Bytes> signatureBytes(std::string_view signature) {
  auto parsed = parseEd25519Signature(signature);
  if (!parsed) return std::nullopt;
  auto bytes = decodeBody(parsed->signatureBase64);
  if (!bytes || bytes->size() != 64) return std::nullopt;
  return bytes;
}

}  // namespace

bool constantTimeEquals(std::string_view left, std::string_view right) {
  // Leaving early on length reveals nothing about content: an HMAC signature text has a fixed
  // length.
  if (left.size() != right.size()) return false;
  unsigned char difference = 0;
  for (std::size_t index = 0; index < left.size(); ++index) {
    // Differences are collected with OR and judged after the loop. Returning at the first mismatch
    // would let the running time show how many leading characters were right.
    difference |= static_cast<unsigned char>(left[index] ^ right[index]);
  }
  return difference == 0;
}

// The add calls fix the key order, which is not alphabetical, so a moved line changes the signed
// bytes. The policy hash is taken from the policy, not from the route's own copy. Allowed methods
// go in as received: {"get"} and {"GET"} give different payloads here although
// computeCorvelLinkPolicyHash treats them alike.
std::string requestSigningPayload(const CorvelLinkRequestEnvelope& envelope) {
  const auto& route = envelope.route;
  const auto& policy = envelope.policy;
  OrderedObjectWriter writer;
  writer.add("protocol", envelope.protocol)
      .add("request_id", envelope.requestId)
      .add("route_binding_id", route.routeBindingId)
      .add("hostname", route.hostname)
      .add("tenant_id", route.tenantId)
      .add("device_id", route.deviceId)
      .add("app_id", route.appId)
      .add("capsule_id", route.capsuleId)
      .add("capsule_version", route.capsuleVersion)
      .add("runtime_instance_id", route.runtimeInstanceId)
      .add("activation_generation", route.activationGeneration)
      .add("route_version", route.routeVersion)
      .add("policy_hash", policy.policyHash)
      .add("route_expires_at", nullable(route.expiresAt))
      .add("route_signature", route.signature)
      .add("route_signature_algorithm", nullable(route.signatureAlgorithm))
      .add("route_signature_key_id", nullable(route.signatureKeyId))
      .add("route_class", policy.routeClass)
      .add("forward_visitor_ip", policy.forwardVisitorIp)
      .add("max_body_bytes", policy.maxBodyBytes)
      .add("allowed_methods", policy.allowedMethods)
      .add("policy_expires_at", nullable(policy.expiresAt))
      .add("method", envelope.method)
      .add("path_and_query", envelope.pathAndQuery)
      .add("body_sha256", bodySha256(envelope))
      .add("timestamp_unix", envelope.timestampUnix);
  return std::move(writer).finish();
}

// Leaves out the runtime instance, the counters, the expiry times, the route signature and the
// policy details apart from its hash. The two versions are verified by separate functions and
// neither falls back to the other, so the caller decides which to accept.
std::string requestSigningPayloadLegacyV1(const CorvelLinkRequestEnvelope& envelope) {
  const auto& route = envelope.route;
  OrderedObjectWriter writer;
  writer.add("protocol", envelope.protocol)
      .add("request_id", envelope.requestId)
      .add("route_binding_id", route.routeBindingId)
      .add("hostname", route.hostname)
      .add("tenant_id", route.tenantId)
      .add("device_id", route.deviceId)
      .add("app_id", route.appId)
      .add("capsule_id", route.capsuleId)
      .add("capsule_version", route.capsuleVersion)
      .add("policy_hash", envelope.policy.policyHash)
      .add("method", envelope.method)
      .add("path_and_query", envelope.pathAndQuery)
      .add("body_sha256", bodySha256(envelope))
      .add("timestamp_unix", envelope.timestampUnix);
  return std::move(writer).finish();
}

std::string signCorvelLinkRequest(std::span<const std::uint8_t> secret,
                                  const CorvelLinkRequestEnvelope& envelope) {
  return hmacHex(secret, requestSigningPayload(envelope));
}

std::string signCorvelLinkRequestLegacyV1(std::span<const std::uint8_t> secret,
                                          const CorvelLinkRequestEnvelope& envelope) {
  return hmacHex(secret, requestSigningPayloadLegacyV1(envelope));
}

// The signature member is not part of the payload, so it can be recomputed from the received
// envelope as it stands.
bool verifyCorvelLinkRequest(std::span<const std::uint8_t> secret,
                             const CorvelLinkRequestEnvelope& envelope) {
  return constantTimeEquals(signCorvelLinkRequest(secret, envelope), envelope.signature);
}

bool verifyCorvelLinkRequestLegacyV1(std::span<const std::uint8_t> secret,
                                     const CorvelLinkRequestEnvelope& envelope) {
  return constantTimeEquals(signCorvelLinkRequestLegacyV1(secret, envelope), envelope.signature);
}

std::optional<ParsedEd25519Signature> parseEd25519Signature(std::string_view text) {
  constexpr std::string_view kPrefix = "ed25519:";
  // The prefix is exactly 8 characters long, so the substr below stays in range.
  if (text.size() < 8 || !text.starts_with(kPrefix)) return std::nullopt;
  auto rest = text.substr(kPrefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // For "ed25519:k1:YWJj" the rest is "k1:YWJj" and its first colon is at index 2, giving key id
  // "k1", subject to validSignatureKeyId, and signature "YWJj". A further colon is refused, which
  // leaves just one way to split the text.
  auto keyId = rest.substr(0, colon);
  auto signature = rest.substr(colon + 1);
  if (!validSignatureKeyId(keyId) || signature.empty() ||
      signature.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return ParsedEd25519Signature{std::string(keyId), std::string(signature)};
}

// Reads the key id without decoding the base64 part, so a result here does not mean that the
// signature is well formed.
std::optional<std::string> corvelLinkSignatureKeyId(std::string_view signature) {
  auto parsed = parseEd25519Signature(signature);
  if (!parsed) return std::nullopt;
  return parsed->keyId;
}

bool ed25519Verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> signature,
                   std::string_view message) {
  if (signature.size() != 64) return false;
  // The unique_ptr deleters release the OpenSSL objects on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!publicKey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) {
    return false;
  }
  // Ed25519 works only through this one-shot call, not through update and final. Failure can be 0
  // or negative, so the result must be compared with 1 and not used as a truth value.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The key id inside the signature is not compared with anything here; picking the key that belongs
// to it is up to the caller.
bool verifyCorvelLinkRequestEd25519(const Ed25519PublicKey& key,
                                    const CorvelLinkRequestEnvelope& envelope) {
  auto signature = signatureBytes(envelope.signature);
  if (!signature) return false;
  return ed25519Verify(key, *signature, requestSigningPayload(envelope));
}

// Blank means empty after trimming, but the fields are written untrimmed, so surrounding white
// space still changes the bytes. The tenant id appears under the key org_id.
std::optional<std::string> routeBindingSigningBytes(const CorvelLinkRouteBinding& route) {
  if (blank(route.hostname) || blank(route.tenantId) || blank(route.deviceId) ||
      blank(route.appId) || blank(route.capsuleId) || blank(route.capsuleVersion) ||
      blank(route.runtimeInstanceId) || blank(route.policyHash) ||
      route.activationGeneration == 0 || route.routeVersion == 0) {
    return std::nullopt;
  }
  // A blank expiry counts as none and becomes null. The request payload instead keeps a blank
  // string as it is, and the policy hash refuses it.
  Json expires =
      route.expiresAt && !blank(*route.expiresAt) ? Json(*route.expiresAt) : Json(nullptr);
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
                   {"schema", "tavrin.route-binding.v2"}};
  return corvel::canonicalJson(document);
}

bool verifyCorvelLinkRouteBindingEd25519(const Ed25519PublicKey& key,
                                         const CorvelLinkRouteBinding& route) {
  auto parsed = parseEd25519Signature(route.signature);
  if (!parsed) return false;
  // The route states algorithm and key id a second time in members of their own, and both must
  // agree with the signature text. They are optionals, and an absent one equals no value, so it
  // fails as well.
  if (route.signatureAlgorithm != "ed25519") return false;
  if (route.signatureKeyId != parsed->keyId) return false;
  auto signature = decodeBody(parsed->signatureBase64);
  if (!signature || signature->size() != 64) return false;
  auto bytes = routeBindingSigningBytes(route);
  if (!bytes) return false;
  return ed25519Verify(key, *signature, *bytes);
}

std::optional<std::string> webSocketOpenSigningBytes(const CorvelLinkWebSocketOpen& open) {
  // validate returns an error when something is wrong, so a filled optional means refusal.
  if (open.validate()) return std::nullopt;
  Json document = {{"idle_timeout_seconds", open.idleTimeoutSeconds},
                   {"max_frame_bytes", open.maxFrameBytes},
                   {"max_message_bytes", open.maxMessageBytes},
                   {"request_signature", open.request.signature},
                   {"requested_subprotocols", open.requestedSubprotocols},
                   {"schema", "corvellink.websocket/1"},
                   {"sequence", open.sequence},
                   {"stream_id", open.streamId}};
  return corvel::canonicalJson(document);
}

bool verifyCorvelLinkWebSocketOpenEd25519(const Ed25519PublicKey& key,
                                          const CorvelLinkWebSocketOpen& open) {
  auto bytes = webSocketOpenSigningBytes(open);
  if (!bytes) return false;
  auto signature = signatureBytes(open.signature);
  if (!signature) return false;
  return ed25519Verify(key, *signature, *bytes);
}

// Trimming and upper-casing come before the duplicate test, so {" get", "POST", "GET"} becomes
// {"GET", "POST"}. One bad entry, such as "M-SEARCH" with its hyphen, voids the whole list instead
// of being skipped.
std::optional<std::vector<std::string>> normalisedAllowedMethods(
    const std::vector<std::string>& methods) {
  if (methods.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& entry : methods) {
    std::string method = corvel::trimWhiteSpace(entry);
    if (method.empty()) return std::nullopt;
    for (char& c : method) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c < 'A' || c > 'Z') return std::nullopt;
    }
    if (std::find(out.begin(), out.end(), method) == out.end()) out.push_back(std::move(method));
  }
  // Sorting makes the policy hash independent of the order in which the methods were listed.
  std::sort(out.begin(), out.end());
  return out;
}

// Works from the policy's contents and ignores the hash it already carries; comparing the two is
// left to the caller.
std::optional<std::string> computeCorvelLinkPolicyHash(const CorvelLinkPolicy& policy) {
  std::string routeClass = corvel::trimWhiteSpace(policy.routeClass);
  if (routeClass.empty()) return std::nullopt;
  auto methods = normalisedAllowedMethods(policy.allowedMethods);
  if (!methods) return std::nullopt;
  Json expires = nullptr;
  if (policy.expiresAt) {
    // An absent expiry is hashed as null, while one that is present but blank makes the policy
    // unhashable.
    if (blank(*policy.expiresAt)) return std::nullopt;
    expires = *policy.expiresAt;
  }
  Json document = {{"allowed_methods", *methods},
                   {"expires_at", expires},
                   {"forward_visitor_ip", policy.forwardVisitorIp},
                   {"max_body_bytes", policy.maxBodyBytes},
                   {"route_class", routeClass},
                   {"schema", "tavrin.corvellink-policy.v1"}};
  return corvel::sha256Digest(corvel::canonicalJson(document));
}

}  // namespace corvellink
