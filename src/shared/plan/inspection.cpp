/*
 * Maps an inspection summary to and from JSON without relating its fields, so a passed status with
 * violation codes, or a failed one without any, decodes without error.
 */
#include "shared/plan/inspection.h"

namespace corvel {

void to_json(Json& out, const RuntimeInspectionSummaryV1& value) {
  putField(out, "status", value.status);
  putOptional(out, "inspected_artifact_digest", value.inspectedArtifactDigest);
  putField(out, "violation_codes", value.violationCodes);
}

void from_json(const Json& in, RuntimeInspectionSummaryV1& value) {
  value.status = requireField<RuntimeInspectionStatusV1>(in, "status");
  value.inspectedArtifactDigest = optionalField<std::string>(in, "inspected_artifact_digest");
  value.violationCodes = requireField<std::vector<std::string>>(in, "violation_codes");
}

}  // namespace corvel
