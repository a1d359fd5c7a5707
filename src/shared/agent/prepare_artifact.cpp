/*
 * Checks, hashes and converts the prepare-artifact request. Hashing runs the full validation
 * first, so a request that breaks a rule gets an exception and not a hash. Decoding only reads the
 * fields, so a decoded request still has to pass validate() before its values can be relied on.
 */
#include "shared/agent/prepare_artifact.h"

#include "shared/agent/identifier_rules.h"
#include "shared/agent/secret_envelope.h"
#include "shared/plan/request_hashing.h"
#include "shared/plan/validation.h"

namespace corvel {

void RuntimePrepareArtifactV2Request::validate() const {
  // Runs first so that a bad draft is reported under its own field path even when the key is bad
  // too; the names are then taken from a draft that passed.
  draft.validate();
  auto names = draft.buildSecretNames();  // sorted by name
  const RuntimePlanValidationError failure("prepare_artifact");
  if (!isRequestIdentifier(idempotencyKey)) throw failure;
  if (buildSecrets.count != names.size()) throw failure;
  if (buildSecrets.payloadBytes < 1 ||
      buildSecrets.payloadBytes > BuildSecretEnvelopeV1::maximumPayloadBytes) {
    throw failure;
  }
  if (buildSecrets.namesSHA256 != BuildSecretEnvelopeV1::namesDigest(names)) throw failure;
}

std::string RuntimePrepareArtifactV2Request::requestHash() const {
  validate();
  return RuntimeOperationRequestHashV1::hash(encodeJson(*this), hashTag);
}

void to_json(Json& out, const RuntimePrepareArtifactV2Request& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "draft", value.draft);
  putField(out, "build_secrets", value.buildSecrets);
}

void from_json(const Json& in, RuntimePrepareArtifactV2Request& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.draft = requireField<RuntimePlanDraftV1>(in, "draft");
  value.buildSecrets = requireField<RuntimeSecretTransferMetadataV1>(in, "build_secrets");
}

}  // namespace corvel
