/*
 * Turns a root-signed JSON document of Ed25519 public keys into sorted key lists, or throws. The
 * envelope is decoded field by field, and verify encodes the payload again to rebuild the signed
 * bytes, so both directions of the JSON mapping have to agree. The same bytes give the digest by
 * which two documents of one version are told apart. Checks go from the root key and signature to
 * the key records and last to the previous trust state, so records are judged only once the
 * signature holds. Storing the returned version and digest as the next trust state is left to the
 * caller.
 */
#include "agent/device/signing_keyset.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::Json;
using Kind = RuntimeSigningKeysetError::Kind;

// Keeps the records in list order, which makes that order part of the signed bytes. Starting from
// an explicit array lets an empty list encode as [] and not as null.
Json recordsJson(const std::vector<RuntimeSigningKeyRecord>& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(corvel::encodeJson(record));
  return out;
}

// Uppercase is refused because verify compares digests as text with hexLower output, where an
// uppercase digit could not match.
bool isLowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The limits count records by status. With a required list and limits 1 and 1, one active key
// alone or with one retiring key passes, while two active keys fail. With an optional list and
// limits 2 and 0, an empty list or up to two active keys pass.
void validateList(const std::vector<RuntimeSigningKeyRecord>& records, std::string_view purpose,
                  bool required, std::size_t maximumActive, std::size_t maximumRetiring) {
  const auto active = static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [](const auto& r) { return r.status == "active"; }));
  const auto retiring = static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [](const auto& r) { return r.status == "retiring"; }));
  // A record with an unknown status is in neither count and adds only to the size; it can get past
  // this test but not past the loop below.
  if (records.size() > maximumActive + maximumRetiring || active > maximumActive ||
      retiring > maximumRetiring || (required && active != 1)) {
    throw RuntimeSigningKeysetError(Kind::invalidKeyRecord);
  }
  if (records.empty()) return;
  // Matters to an optional list, since a required one has exactly one active key by now: it may be
  // empty, but not filled without an active key.
  if (active == 0) throw RuntimeSigningKeysetError(Kind::invalidKeyRecord);
  std::set<std::string> seen;
  for (const auto& record : records) {
    // The purpose must match the list, so a "release" record placed among the command keys is
    // refused although the signature covers it. insert reports false for an id already seen in
    // this list.
    if (!RuntimeSigningKeysetVerifier::isSafeKeyId(record.keyId) ||
        !seen.insert(record.keyId).second || record.algorithm != "ed25519" ||
        record.purpose != purpose || (record.status != "active" && record.status != "retiring") ||
        !canonicalBase64Bytes(record.publicKeyBase64, 32)) {
      throw RuntimeSigningKeysetError(Kind::invalidKeyRecord);
    }
  }
}

// Sorting by id makes the result independent of the document's order: ids "b", "a" come out as
// "a", "b". The status is not carried over, so a caller cannot tell an active key from a retiring
// one.
std::vector<RuntimeGatewayEd25519PublicKey> gatewayKeys(
    const std::vector<RuntimeSigningKeyRecord>& records) {
  std::vector<RuntimeGatewayEd25519PublicKey> keys;
  for (const auto& record : records) keys.push_back({record.keyId, record.publicKeyBase64});
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.keyId < b.keyId; });
  return keys;
}

std::string describe(Kind kind) {
  switch (kind) {
    case Kind::missingRootTrustAnchor:
      return "The signing keyset has no root trust anchor.";
    case Kind::invalidEnvelope:
      return "The signing keyset document is invalid.";
    case Kind::invalidRootSignature:
      return "The signing keyset's root signature does not verify.";
    case Kind::invalidKeyRecord:
      return "The signing keyset holds an invalid key record.";
    case Kind::rollback:
      return "The signing keyset is older than the trusted one.";
    case Kind::conflictingVersion:
      return "The signing keyset conflicts with the trusted one of the same version.";
    case Kind::invalidTrustState:
      return "The signing keyset trust state is invalid.";
    case Kind::transport:
      return "The signing keyset could not be fetched.";
  }
  // Reached only by a value outside the enumerators, as the switch handles each of them.
  return "The signing keyset is invalid.";
}

}  // namespace

RuntimeSigningKeysetError::RuntimeSigningKeysetError(Kind kind)
    : corvel::CorvelError(describe(kind)), kind_(kind) {}

void to_json(Json& out, const RuntimeSigningKeyRecord& value) {
  out = {{"key_id", value.keyId},
         {"public_key_base64", value.publicKeyBase64},
         {"algorithm", value.algorithm},
         {"purpose", value.purpose},
         {"status", value.status}};
}

void from_json(const Json& in, RuntimeSigningKeyRecord& value) {
  value.keyId = corvel::requireField<std::string>(in, "key_id");
  value.publicKeyBase64 = corvel::requireField<std::string>(in, "public_key_base64");
  value.algorithm = corvel::requireField<std::string>(in, "algorithm");
  value.purpose = corvel::requireField<std::string>(in, "purpose");
  value.status = corvel::requireField<std::string>(in, "status");
}

// canonicalPayload encodes through here, so these names are part of what the root signed:
// renaming, adding or dropping one makes a good signature fail. The signature itself stays out, as
// it cannot cover itself.
void to_json(Json& out, const RuntimeSigningKeysetPayload& value) {
  out = {{"keyset_version", value.keysetVersion},
         {"root_key_id", value.rootKeyId},
         {"root_public_key_base64", value.rootPublicKeyBase64},
         {"command_keys", recordsJson(value.commandKeys)},
         {"release_keys", recordsJson(value.releaseKeys)},
         {"corvellink_route_keys", recordsJson(value.corvelLinkRouteKeys)},
         {"corvellink_edge_request_keys", recordsJson(value.corvelLinkEdgeRequestKeys)}};
}

// The document is flat, with root_signature beside the payload fields. Other fields are not read
// and so are missing from the rebuilt bytes; had the signer covered one, the signature check would
// fail.
void from_json(const Json& in, RuntimeSigningKeysetEnvelope& value) {
  using Records = std::vector<RuntimeSigningKeyRecord>;
  auto& payload = value.payload;
  payload.keysetVersion = corvel::requireField<std::uint64_t>(in, "keyset_version");
  payload.rootKeyId = corvel::requireField<std::string>(in, "root_key_id");
  payload.rootPublicKeyBase64 = corvel::requireField<std::string>(in, "root_public_key_base64");
  payload.commandKeys = corvel::requireField<Records>(in, "command_keys");
  payload.releaseKeys = corvel::requireField<Records>(in, "release_keys");
  payload.corvelLinkRouteKeys = corvel::requireField<Records>(in, "corvellink_route_keys");
  payload.corvelLinkEdgeRequestKeys =
      corvel::requireField<Records>(in, "corvellink_edge_request_keys");
  value.rootSignature = corvel::requireField<std::string>(in, "root_signature");
}

void RuntimeSigningKeysetTrustState::validate() const {
  // Version 0 is the struct's default, so a state that was never filled in is refused too.
  if (schema != kSchema || keysetVersion == 0 || !isLowerHex64(payloadSHA256)) {
    throw RuntimeSigningKeysetError(Kind::invalidTrustState);
  }
}

void to_json(Json& out, const RuntimeSigningKeysetTrustState& value) {
  out = {{"schema", value.schema},
         {"keysetVersion", value.keysetVersion},
         {"payloadSHA256", value.payloadSHA256}};
}

void from_json(const Json& in, RuntimeSigningKeysetTrustState& value) {
  value.schema = corvel::requireField<std::string>(in, "schema");
  value.keysetVersion = corvel::requireField<std::uint64_t>(in, "keysetVersion");
  value.payloadSHA256 = corvel::requireField<std::string>(in, "payloadSHA256");
}

std::optional<std::vector<std::uint8_t>> canonicalBase64Bytes(std::string_view text,
                                                              std::size_t length) {
  std::optional<corvel::Bytes> decoded = corvel::base64Decode(text);
  if (!decoded || decoded->size() != length) return std::nullopt;
  // Encoding again leaves one accepted text per key. For 32 bytes the 43 characters before the "="
  // carry 258 bits, 2 more than needed, so a lenient decoder could read four different last
  // characters as the same key.
  if (corvel::base64Encode(*decoded) != text) return std::nullopt;
  return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

bool verifyEd25519Signature(std::span<const std::uint8_t> publicKey,
                            std::span<const std::uint8_t> signature,
                            std::span<const std::uint8_t> message) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (!key) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null digest type, and OpenSSL offers it only
  // through this one-shot call. Results are compared with 1 because an error may be negative,
  // which would count as true.
  bool valid = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
               EVP_DigestVerify(context, signature.data(), signature.size(), message.data(),
                                message.size()) == 1;
  // Both free functions accept null, so this single exit also serves a failed context allocation.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return valid;
}

RuntimeSigningKeysetVerifier::RuntimeSigningKeysetVerifier(
    std::span<const std::uint8_t> pinnedRootPublicKey) {
  // Must come before the copy, which would overrun the 32-byte array with a longer span.
  if (pinnedRootPublicKey.size() != 32) {
    throw RuntimeSigningKeysetError(Kind::missingRootTrustAnchor);
  }
  std::copy(pinnedRootPublicKey.begin(), pinnedRootPublicKey.end(), pinnedRootPublicKey_.begin());
}

bool RuntimeSigningKeysetVerifier::isSafeKeyId(std::string_view keyId) {
  if (keyId.empty() || keyId.size() > 128) return false;
  return std::all_of(keyId.begin(), keyId.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

// Works from the decoded fields and not from the received text, so white space and key order in
// the document do not affect the signature. The size limit likewise applies to the canonical form.
std::string RuntimeSigningKeysetVerifier::canonicalPayload(
    const RuntimeSigningKeysetPayload& payload) {
  std::string bytes;
  try {
    bytes = corvel::canonicalJson(corvel::encodeJson(payload));
  } catch (const corvel::CanonicalJsonError&) {
    throw RuntimeSigningKeysetError(Kind::invalidEnvelope);
  }
  if (bytes.empty() || bytes.size() > 65536) throw RuntimeSigningKeysetError(Kind::invalidEnvelope);
  return bytes;
}

RuntimeVerifiedGatewayKeyset RuntimeSigningKeysetVerifier::verify(
    const RuntimeSigningKeysetEnvelope& envelope,
    const std::optional<RuntimeSigningKeysetTrustState>& previousState) const {
  const RuntimeSigningKeysetPayload& payload = envelope.payload;
  // A trust state of version 0 is invalid, so such a keyset could not be recorded after
  // verification.
  if (payload.keysetVersion == 0) throw RuntimeSigningKeysetError(Kind::invalidEnvelope);
  if (!isSafeKeyId(payload.rootKeyId)) throw RuntimeSigningKeysetError(Kind::invalidEnvelope);
  const auto rootKey = canonicalBase64Bytes(payload.rootPublicKeyBase64, 32);
  if (!rootKey || !std::equal(rootKey->begin(), rootKey->end(), pinnedRootPublicKey_.begin())) {
    throw RuntimeSigningKeysetError(Kind::invalidEnvelope);  // a foreign root is an envelope fault
  }
  const auto signature = canonicalBase64Bytes(envelope.rootSignature, 64);
  if (!signature) throw RuntimeSigningKeysetError(Kind::invalidEnvelope);
  const std::string signedBytes = canonicalPayload(payload);
  // Checks against the pinned key, not the copy in the document. The root key comparison above
  // only makes sure that the document names the same root.
  if (!verifyEd25519Signature(pinnedRootPublicKey_, *signature, corvel::asBytes(signedBytes))) {
    throw RuntimeSigningKeysetError(Kind::invalidRootSignature);
  }

  // The first three lists need exactly one active key and may hold one retiring key; the edge
  // request list may be empty and takes no retiring key.
  validateList(payload.commandKeys, "command", true, 1, 1);
  validateList(payload.releaseKeys, "release", true, 1, 1);
  validateList(payload.corvelLinkRouteKeys, "corvellink_route", true, 1, 1);
  validateList(payload.corvelLinkEdgeRequestKeys, "corvellink_edge_request", false, 2, 0);

  // validateList sees one list at a time, so reuse across lists is caught here. Both sets start
  // with the root, which keeps its id and its key bytes from serving as any listed key.
  std::set<std::string> keyIds{payload.rootKeyId};
  std::set<std::vector<std::uint8_t>> keyBytes{*rootKey};
  std::size_t records = 0;
  for (const auto* list : {&payload.commandKeys, &payload.releaseKeys,
                           &payload.corvelLinkRouteKeys, &payload.corvelLinkEdgeRequestKeys}) {
    for (const auto& record : *list) {
      ++records;
      if (!keyIds.insert(record.keyId).second) {
        throw RuntimeSigningKeysetError(Kind::invalidKeyRecord);
      }
      const auto bytes = canonicalBase64Bytes(record.publicKeyBase64, 32);
      if (!bytes) throw RuntimeSigningKeysetError(Kind::invalidKeyRecord);
      keyBytes.insert(*bytes);
    }
  }
  // One is added for the root. With three records the set must hold 4 keys; if two records share a
  // key under different ids, it holds 3 and the document is refused.
  if (keyBytes.size() != records + 1) throw RuntimeSigningKeysetError(Kind::invalidKeyRecord);

  const std::string digest = corvel::hexLower(corvel::sha256(signedBytes));
  // With version 5 stored, version 4 is a rollback, version 5 passes only with the same digest,
  // and version 6 passes with any payload. Without a previous state there is nothing to compare,
  // so any version from 1 up is accepted.
  if (previousState) {
    previousState->validate();
    if (payload.keysetVersion < previousState->keysetVersion) {
      throw RuntimeSigningKeysetError(Kind::rollback);
    }
    if (payload.keysetVersion == previousState->keysetVersion &&
        digest != previousState->payloadSHA256) {
      throw RuntimeSigningKeysetError(Kind::conflictingVersion);
    }
  }
  // The command keys are validated above but are not part of the result.
  return {.keysetVersion = payload.keysetVersion,
          .payloadSHA256 = digest,
          .releasePublicKeys = gatewayKeys(payload.releaseKeys),
          .edgeRequestPublicKeys = gatewayKeys(payload.corvelLinkEdgeRequestKeys),
          .routeBindingPublicKeys = gatewayKeys(payload.corvelLinkRouteKeys)};
}

}  // namespace tavrin
