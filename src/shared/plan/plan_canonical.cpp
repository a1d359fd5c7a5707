/*
 * Turns a validated plan into canonical JSON bytes and into two SHA-256 digests; the intent hash
 * is the plan hash of a copy whose release identifiers are replaced by fixed markers.
 */
#include "shared/plan/plan_canonical.h"

#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace corvel {

// Nothing is cached: each operation validates (which encodes once for the size check) and then
// encodes again.

std::string RuntimePlanV1::encodeCanonical() const { return canonicalJson(encodeJson(*this)); }

std::vector<std::uint8_t> RuntimePlanV1::canonicalJSONData() const {
  validate();
  const std::string canonical = encodeCanonical();
  return {canonical.begin(), canonical.end()};
}

std::string RuntimePlanV1::planHash() const {
  validate();
  Sha256 hasher;
  hasher.update(hashDomain);
  hasher.update(encodeCanonical());
  return sha256DigestString(hasher.finish());
}

std::string RuntimePlanV1::deploymentIntentHash() const {
  // Works on a copy, so the validation inside planHash() sees the markers and not the original
  // identifiers.
  RuntimePlanV1 intent = *this;
  intent.identity.releaseId = RuntimePlanIntentMarkersV1::releaseId;
  if (intent.identity.controlPlaneCapsuleId) {
    intent.identity.controlPlaneCapsuleId = RuntimePlanIntentMarkersV1::controlPlaneCapsuleId;
  }
  return intent.planHash();
}

}  // namespace corvel
