/*
 * Decides whether a stored image record may be reused, and converts the record to and from JSON.
 * `validate()` checks the record in itself, first its plan, then the artifact, then the expiry;
 * `matchesDeploymentPlan()` compares it with a deployment and checks no rule, so reuse needs both.
 * Decoding does not call `validate()`, so a decoded record is unchecked until its reader does.
 */
#include "shared/plan/prepared_artifact.h"

#include <algorithm>
#include <functional>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

// The artifact's own rules share one field name, while expiry has its own, so a caller can tell a
// sound but outdated record from a broken one.
const std::string kArtifactField = "prepared_artifact";
const std::string kExpiredField = "prepared_artifact.expired";

[[noreturn]] void refuse() { throw RuntimePlanValidationError(kArtifactField); }

}  // namespace

bool RuntimePreparedArtifactV2::isIdentifier(std::string_view value) {
  // The empty value needs its own test, since the search below finds no forbidden byte in it and
  // would accept it.
  if (value.empty() || value.size() > maximumIdentifierBytes) return false;
  // Every allowed character is ASCII, so any byte of a multi-byte sequence fails.
  return value.find_first_not_of(RuntimePlanV1Validator::identifierBytes) == std::string_view::npos;
}

void RuntimePreparedArtifactV2::validate(std::optional<Timestamp> now) const {
  // Comes first so that the hash below is taken from a plan already known to be valid, and so that
  // plan errors keep their own paths.
  plan.validate();
  if (schema != schemaIdentifier) refuse();
  for (const std::string* id : {&preparedArtifactId, &operationId, &runtimeInstanceId}) {
    if (!isIdentifier(*id)) refuse();
  }
  // Recomputed from the embedded plan, so a plan changed after the hash was stored is refused.
  if (planHash != plan.planHash()) refuse();
  if (generation == 0) refuse();
  if (artifactReference.empty() || artifactReference.size() > maximumArtifactReferenceBytes) {
    refuse();
  }
  RuntimePlanV1Validator::digest(ociDigest, kArtifactField);
  // With the digest's form proven above, equality also rules out references by tag.
  if (artifactReference != ociDigest) refuse();

  // Only an image that passed inspection, of exactly this digest, with nothing found, is reused.
  if (inspection.status != RuntimeInspectionStatusV1::passed) refuse();
  // The inspected digest is optional; an absent one equals no string and is refused here.
  if (inspection.inspectedArtifactDigest != ociDigest) refuse();
  if (!inspection.violationCodes.empty()) refuse();

  // Strictly ascending by bytes means sorted and free of repeats in one pass.
  if (std::adjacent_find(compatibilityCodes.begin(), compatibilityCodes.end(),
                         std::greater_equal<>()) != compatibilityCodes.end()) {
    refuse();
  }

  // Exactly 86400 seconds of retention pass, 86401 do not.
  if (expiresAt <= createdAt || expiresAt - createdAt > maximumRetention) refuse();
  // The expiry instant itself already counts as expired.
  if (now && *now >= expiresAt) throw RuntimePlanValidationError(kExpiredField);
}

bool RuntimePreparedArtifactV2::matchesDeploymentPlan(const RuntimePlanV1& deploymentPlan) const {
  // Works on a copy, so the artifact keeps its identity. Comparing plan hashes would not do,
  // because the hash covers the identity too and differs between two releases of the same plan.
  RuntimePlanV1 expected = plan;
  expected.identity = deploymentPlan.identity;
  return expected == deploymentPlan;
}

void to_json(Json& out, const RuntimePreparedArtifactV2& value) {
  putField(out, "schema", value.schema);
  putField(out, "prepared_artifact_id", value.preparedArtifactId);
  putField(out, "operation_id", value.operationId);
  putField(out, "plan", value.plan);
  putField(out, "plan_hash", value.planHash);
  putField(out, "generation", value.generation);
  putField(out, "runtime_instance_id", value.runtimeInstanceId);
  putField(out, "artifact_reference", value.artifactReference);
  putField(out, "oci_digest", value.ociDigest);
  putField(out, "inspection", value.inspection);
  putField(out, "compatibility_codes", value.compatibilityCodes);
  putField(out, "created_at", value.createdAt);
  putField(out, "expires_at", value.expiresAt);
}

void from_json(const Json& in, RuntimePreparedArtifactV2& value) {
  value.schema = requireField<std::string>(in, "schema");
  value.preparedArtifactId = requireField<std::string>(in, "prepared_artifact_id");
  value.operationId = requireField<std::string>(in, "operation_id");
  value.plan = requireField<RuntimePlanV1>(in, "plan");
  value.planHash = requireField<std::string>(in, "plan_hash");
  value.generation = requireField<std::uint64_t>(in, "generation");
  value.runtimeInstanceId = requireField<std::string>(in, "runtime_instance_id");
  value.artifactReference = requireField<std::string>(in, "artifact_reference");
  value.ociDigest = requireField<std::string>(in, "oci_digest");
  value.inspection = requireField<RuntimeInspectionSummaryV1>(in, "inspection");
  value.compatibilityCodes = requireField<std::vector<std::string>>(in, "compatibility_codes");
  value.createdAt = requireField<Timestamp>(in, "created_at");
  value.expiresAt = requireField<Timestamp>(in, "expires_at");
}

}  // namespace corvel
