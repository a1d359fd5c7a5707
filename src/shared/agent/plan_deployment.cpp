/*
 * Moves deployment requests and results between C++ values and JSON, and checks both ends of the
 * exchange. A request is decoded by shape alone; `validate()` then compares its plan hash, secret
 * counts, lengths and name digests with values computed from the plan it carries. The version-2
 * request reuses the version-1 rules by building a version-1 request over its base plan, and it
 * can be hashed only once it validates. Results take a similar path: decode first, then compare
 * with the request or plan that was deployed. Nothing is shared between calls, but the order of
 * the checks matters, because the first failing one decides which error the caller sees.
 */
#include "shared/agent/plan_deployment.h"

#include <algorithm>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/agent/embedded_runtime_status.h"
#include "shared/agent/identifier_rules.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/unicode.h"
#include "shared/foundation/url.h"
#include "shared/plan/request_hashing.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

// Each call names the field to report, so the order of `require` calls in a validator is the order
// in which its errors take precedence. Moving a call changes which field a request with two
// problems reports.
void require(bool condition, const char* field) {
  if (!condition) throw RuntimePlanValidationError(field);
}

// Ascending byte order, the order in which the envelopes list their names.
std::vector<std::string> sortedSecretNames(const RuntimePlanV1& plan, RuntimeSecretScopeV1 scope) {
  // Duplicates are kept, so the size of the result is the number of references in that scope, not
  // of distinct names.
  std::vector<std::string> names;
  for (const auto& reference : plan.secrets) {
    if (reference.scope == scope) names.push_back(reference.name);
  }
  // The plan may list its references in any order, while the digest depends on the order: names
  // listed as B, A must be digested as A, B to match the envelope.
  std::sort(names.begin(), names.end());
  return names;
}

// Zero is refused even for a transfer without secrets, since an empty envelope still has bytes of
// its own. The upper bound is inclusive: 524288 passes and 524289 does not.
bool payloadLengthAllowed(std::uint64_t payloadBytes) {
  return payloadBytes >= 1 && payloadBytes <= RuntimeDeployPlanV1Request::maximumSecretPayloadBytes;
}

DomainError transferError(std::string_view beginning, RuntimeSecretTransferKind kind) {
  // The sentence is joined from three pieces, so `beginning` must end in a space: "Tavrin rejected
  // a truncated " + "runtime" + " secret transfer."
  std::string message(beginning);
  message += rawValue(kind);
  message += " secret transfer.";
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest, std::move(message));
}

// A URL travels as its absolute text, kept exactly as sent; it only has to parse.
std::string requireUrlField(const Json& in, std::string_view key) {
  auto text = requireField<std::string>(in, key);
  if (!parseUrl(text)) throw JsonDecodeError(std::string(key), "expected an absolute URL");
  return text;
}

// Only "http://127.0.0.1:<port>/" with the port written plainly: no other host spelling, no
// user, query or fragment, nothing the parser would normalise away.
bool isExactLoopbackURL(std::string_view text) {
  const auto url = parseUrl(text);
  if (!url || url->scheme != "http" || url->host != "127.0.0.1") return false;
  if (url->user || url->password || url->query || url->fragment) return false;
  // The missing-port test must come first, because the comparisons after it dereference the
  // optional.
  if (!url->port || *url->port < 1 || *url->port > 65535) return false;
  return text == "http://127.0.0.1:" + std::to_string(*url->port) + "/";
}

}  // namespace

void to_json(Json& out, const RuntimeSecretTransferMetadataV1& value) {
  putField(out, "count", value.count);
  putField(out, "payload_bytes", value.payloadBytes);
  putField(out, "names_sha256", value.namesSHA256);
}

void from_json(const Json& in, RuntimeSecretTransferMetadataV1& value) {
  // The target type sets the range: 70000 does not fit 16 bits and is a decode error, where a
  // silent wrap would have produced 4464.
  value.count = requireField<std::uint16_t>(in, "count");
  value.payloadBytes = requireField<std::uint64_t>(in, "payload_bytes");
  value.namesSHA256 = requireField<std::string>(in, "names_sha256");
}

namespace RuntimeSecretTransferErrors {

DomainError oversized(RuntimeSecretTransferKind kind) {
  return transferError("Tavrin rejected an oversized ", kind);
}

DomainError truncated(RuntimeSecretTransferKind kind) {
  return transferError("Tavrin rejected a truncated ", kind);
}

DomainError overlong(RuntimeSecretTransferKind kind) {
  return transferError("Tavrin rejected an overlong ", kind);
}

void requireDeclaredLength(RuntimeSecretTransferKind kind, std::uint64_t payloadBytes) {
  // The limit is the same constant that `RuntimeDeployPlanV1Request` uses for its payload bound,
  // so a length that passes request validation passes here too.
  if (payloadBytes == 0 || payloadBytes > maximumPayloadBytes) throw oversized(kind);
}

}  // namespace RuntimeSecretTransferErrors

void RuntimeDeployPlanV1Request::validate() const {
  constexpr const char* field = "deploy_request";
  constexpr const char* referencesField = "deploy_request.secret_references";

  // The plan comes first because everything below is derived from it: the hash and both name
  // lists.
  plan.validate();
  // Computed before the key is looked at, so an error thrown while hashing wins over a bad
  // idempotency key.
  const std::string computedHash = plan.planHash();
  require(isRequestIdentifier(idempotencyKey), field);
  require(planHash == computedHash, field);
  // The limits are tested before the comparison with the plan, so 9 declared build secrets report
  // "deploy_request" even though the count may also disagree with the references.
  require(buildSecrets.count <= maximumBuildSecretCount, field);
  require(payloadLengthAllowed(buildSecrets.payloadBytes), field);
  require(runtimeSecrets.count <= maximumRuntimeSecretCount, field);
  require(payloadLengthAllowed(runtimeSecrets.payloadBytes), field);

  // The version of a reference plays no part: the envelopes carry names only.
  const auto buildNames = sortedSecretNames(plan, RuntimeSecretScopeV1::build);
  const auto runtimeNames = sortedSecretNames(plan, RuntimeSecretScopeV1::runtime);
  // Counts go before digests. With build secret X and runtime secrets A and B, the declared counts
  // must be 1 and 2; swapping the two metadata records therefore fails on this line.
  require(buildNames.size() == buildSecrets.count, referencesField);
  require(runtimeNames.size() == runtimeSecrets.count, referencesField);
  // Each digest comes from its own envelope class, and the two classes give different digests for
  // the same names, so a runtime digest cannot stand in for a build one.
  require(BuildSecretEnvelopeV1::namesDigest(buildNames) == buildSecrets.namesSHA256,
          referencesField);
  require(RuntimeSecretEnvelopeV1::namesDigest(runtimeNames) == runtimeSecrets.namesSHA256,
          referencesField);
}

void to_json(Json& out, const RuntimeDeployPlanV1Request& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "plan", value.plan);
  putField(out, "plan_hash", value.planHash);
  putField(out, "build_secrets", value.buildSecrets);
  putField(out, "runtime_secrets", value.runtimeSecrets);
}

void from_json(const Json& in, RuntimeDeployPlanV1Request& value) {
  // The fields are filled in turn, so a missing key leaves `value` partly assigned when the
  // exception leaves. `validate()` is not called on the request; that is left to the caller.
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.plan = requireField<RuntimePlanV1>(in, "plan");
  value.planHash = requireField<std::string>(in, "plan_hash");
  value.buildSecrets = requireField<RuntimeSecretTransferMetadataV1>(in, "build_secrets");
  value.runtimeSecrets = requireField<RuntimeSecretTransferMetadataV1>(in, "runtime_secrets");
}

void to_json(Json& out, const RuntimeDeployPlanV1Result& value) {
  putField(out, "runtime_backend", value.runtimeBackend);
  putField(out, "operation_id", value.operationId);
  putField(out, "plan_hash", value.planHash);
  putField(out, "identities", value.identities);
  putField(out, "lifecycle", value.lifecycle);
  putField(out, "generation", value.generation);
  putField(out, "local_url", value.localURL);
  putField(out, "oci_digest", value.ociDigest);
  putField(out, "inspection", value.inspection);
  putField(out, "rollback", value.rollback);
}

void from_json(const Json& in, RuntimeDeployPlanV1Result& value) {
  value.runtimeBackend = requireField<std::string>(in, "runtime_backend");
  value.operationId = requireField<std::string>(in, "operation_id");
  value.planHash = requireField<std::string>(in, "plan_hash");
  value.identities = requireField<RuntimeDeploymentIdentitiesV1>(in, "identities");
  value.lifecycle = requireField<RuntimeDeploymentLifecycleV1>(in, "lifecycle");
  value.generation = requireField<std::uint64_t>(in, "generation");
  // Goes through `requireUrlField` rather than a plain string read, so text that is no absolute
  // URL fails at decoding.
  value.localURL = requireUrlField(in, "local_url");
  value.ociDigest = requireField<std::string>(in, "oci_digest");
  value.inspection = requireField<RuntimeInspectionSummaryV1>(in, "inspection");
  value.rollback = requireField<RuntimeRollbackReadinessV1>(in, "rollback");
}

void requireCompletedDeploymentEvidence(const RuntimeDeployPlanV1Result& result,
                                        const RuntimeDeployPlanV1Request& sent) {
  const auto& identity = sent.plan.identity;
  const auto& identities = result.identities;
  const auto& inspection = result.inspection;
  // The conditions fold into one flag, so the error does not tell which one failed. An absent
  // control-plane id is accepted but a different one is not, and an absent inspected digest never
  // equals `ociDigest`. The operation id, generation and rollback readiness take no part.
  const bool complete =
      result.runtimeBackend == DockerDesktopRuntime::backend &&
      result.lifecycle == RuntimeDeploymentLifecycleV1::active &&
      result.planHash == sent.planHash && identities.localRecordId == identity.localRecordId &&
      identities.runtimeApplicationId == identity.runtimeApplicationId &&
      identities.releaseId == identity.releaseId &&
      (!identities.controlPlaneAppId ||
       identities.controlPlaneAppId == identity.controlPlaneAppId) &&
      identities.datastoreId.has_value() == (sent.plan.data.kind != RuntimeDataKindV1::none) &&
      inspection.status == RuntimeInspectionStatusV1::passed && inspection.violationCodes.empty() &&
      inspection.inspectedArtifactDigest == result.ociDigest && isExactLoopbackURL(result.localURL);
  if (!complete) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::brokerProtocolViolation,
        "Tavrin refused incomplete runtime-plan deployment evidence.");
  }
}

void RuntimeDeployPlanV2Request::validate() const {
  using Mode = RuntimeDeployPlanV2ActivationMode;
  constexpr const char* hashField = "deploy_request_v2.plan_hash";

  plan.validate();
  const RuntimePlanV1& base = plan.basePlan;
  const auto buildNames = sortedSecretNames(base, RuntimeSecretScopeV1::build);

  // A reused artifact needs no build secrets, so its pipe carries an empty envelope; the
  // version-1 rules still count the plan's build references, so they see the plan's names.
  RuntimeSecretTransferMetadataV1 effectiveBuild = buildSecrets;
  // Only this mode changes the build metadata. The other two modes pass it on as declared, so
  // there it must describe the plan's own build names.
  if (activationMode == Mode::reuseActiveArtifact) {
    require(buildSecrets.count == 0 && payloadLengthAllowed(buildSecrets.payloadBytes) &&
                buildSecrets.namesSHA256 == BuildSecretEnvelopeV1::namesDigest({}),
            "deploy_request_v2.build_secrets");
    // With build references B1, B2 and B3 the pipe declares 0 names, and the substitute declares 3
    // with their digest, which is what the version-1 comparison expects. The limit of 8 still
    // applies: a plan with 9 build references fails although nothing is built. The byte length
    // stays the declared one.
    effectiveBuild = {.count = static_cast<std::uint16_t>(buildNames.size()),
                      .payloadBytes = buildSecrets.payloadBytes,
                      .namesSHA256 = BuildSecretEnvelopeV1::namesDigest(buildNames)};
  }
  // The hash is taken from the base plan itself, so the version-1 hash comparison cannot fail
  // here. The caller's `planHash` is a version-2 hash and is compared separately below.
  RuntimeDeployPlanV1Request{.idempotencyKey = idempotencyKey,
                             .plan = base,
                             .planHash = base.planHash(),
                             .buildSecrets = effectiveBuild,
                             .runtimeSecrets = runtimeSecrets}
      .validate();

  require(planHash == plan.unvalidatedPlanHash(), hashField);  // validated above
  // Comparing two booleans covers both mistakes at once: an identifier in a mode that takes none,
  // and the prepared mode without an identifier.
  require(preparedArtifactId.has_value() == (activationMode == Mode::reusePreparedArtifact),
          hashField);
  if (preparedArtifactId) {
    // The limit counts bytes, not characters, so an "é" in UTF-8 uses two of the 256.
    require(!preparedArtifactId->empty() &&
                preparedArtifactId->size() <= maximumPreparedArtifactIdBytes &&
                !holdsControlOrFormat(*preparedArtifactId),
            hashField);
  }
}

std::string RuntimeDeployPlanV2Request::requestHash() const {
  // Hashing starts only after validation, so `planHash` is known to match `plan` and can represent
  // the whole plan in the evidence.
  validate();
  // The declared metadata, not the effective one of validation: the hash binds what was sent.
  Json evidence = Json::object();
  putField(evidence, "idempotency_key", idempotencyKey);
  putField(evidence, "activation_mode", activationMode);
  putField(evidence, "plan_hash", planHash);
  putField(evidence, "build_secrets", buildSecrets);
  putField(evidence, "runtime_secrets", runtimeSecrets);
  // Without an identifier the key is left out instead of being written as null, so requests in the
  // other modes hash five fields. With one, two requests that differ only in the artifact get
  // different hashes.
  putOptional(evidence, "prepared_artifact_id", preparedArtifactId);
  return RuntimeOperationRequestHashV1::hash(evidence, DomainTags::kDeployPlanV2Request);
}

void to_json(Json& out, const RuntimeDeployPlanV2Request& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "activation_mode", value.activationMode);
  putField(out, "plan", value.plan);
  putField(out, "plan_hash", value.planHash);
  putField(out, "build_secrets", value.buildSecrets);
  putField(out, "runtime_secrets", value.runtimeSecrets);
  putOptional(out, "prepared_artifact_id", value.preparedArtifactId);
}

void from_json(const Json& in, RuntimeDeployPlanV2Request& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  // Only an absent or null mode falls back to building. An unknown name is a decode error, not a
  // fallback.
  value.activationMode =
      fieldOr(in, "activation_mode", RuntimeDeployPlanV2ActivationMode::buildFromSource);
  value.plan = requireField<RuntimePlanV2>(in, "plan");
  value.planHash = requireField<std::string>(in, "plan_hash");
  value.buildSecrets = requireField<RuntimeSecretTransferMetadataV1>(in, "build_secrets");
  value.runtimeSecrets = requireField<RuntimeSecretTransferMetadataV1>(in, "runtime_secrets");
  value.preparedArtifactId = optionalField<std::string>(in, "prepared_artifact_id");
}

void RuntimeDeployPlanV2Result::validate(const RuntimePlanV2& plan) const {
  constexpr const char* field = "deploy_result_v2";
  plan.validate();
  identities.validate();
  require(planHash == plan.unvalidatedPlanHash(), field);  // validated above
  // The two levels carry different hashes of the same deployment: version 1 of the base plan
  // inside `base`, version 2 of the whole plan outside. Exchanging them fails.
  require(base.planHash == plan.basePlan.planHash(), field);
  require(base.identities == identities.base, field);
  std::vector<std::string> attachmentIds;
  for (const auto& attachment : plan.databaseAttachments) {
    attachmentIds.push_back(attachment.attachmentId);
  }
  // Plan attachments follow their databases, so their identifiers may be out of order: att-z for
  // db-1 and att-a for db-2 must be reported as att-a, att-z. The vector is a copy, so the plan
  // keeps its order.
  std::sort(attachmentIds.begin(), attachmentIds.end());
  require(identities.databaseAttachmentIds == attachmentIds, field);
}

void to_json(Json& out, const RuntimeDeployPlanV2Result& value) {
  putField(out, "base", value.base);
  putField(out, "plan_hash", value.planHash);
  putField(out, "identities", value.identities);
}

void from_json(const Json& in, RuntimeDeployPlanV2Result& value) {
  // Decoding does not compare the two levels with each other; that takes the plan and happens in
  // `validate()`.
  value.base = requireField<RuntimeDeployPlanV1Result>(in, "base");
  value.planHash = requireField<std::string>(in, "plan_hash");
  value.identities = requireField<RuntimeDeploymentIdentitiesV2>(in, "identities");
}

}  // namespace corvel
