/*
 * Gives the deletion request its check and maps the request and its result to and from JSON.
 * Decoding copies the text as it comes and applies no bounds, so a receiver calls validate() on
 * the decoded request before it uses the identifiers.
 */
#include "shared/agent/application_deletion.h"

#include "shared/foundation/unicode.h"
#include "shared/plan/validation.h"

namespace corvel {

bool RuntimeApplicationDeletionRequestV2::isBoundedIdentifier(std::string_view value) {
  // Counts bytes, not characters: 128 two-byte letters make 256 and pass, 129 make 258 and fail.
  if (value.empty() || value.size() > maximumIdentifierBytes) return false;
  return !holdsControlOrFormat(value);
}

void RuntimeApplicationDeletionRequestV2::validate() const {
  // One field name stands for both identifiers, so the error does not tell which one failed.
  if (!isBoundedIdentifier(runtimeApplicationId) || !isBoundedIdentifier(providerInstanceId)) {
    throw RuntimePlanValidationError("application_deletion_v2");
  }
}

void to_json(Json& out, const RuntimeApplicationDeletionRequestV2& value) {
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "provider_instance_id", value.providerInstanceId);
}

void from_json(const Json& in, RuntimeApplicationDeletionRequestV2& value) {
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.providerInstanceId = requireField<std::string>(in, "provider_instance_id");
}

void to_json(Json& out, const RuntimeApplicationDeletionResultV2& value) {
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "disposition", value.disposition);
  putField(out, "deleted_provider_instance_ids", value.deletedProviderInstanceIds);
}

void from_json(const Json& in, RuntimeApplicationDeletionResultV2& value) {
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  // Matched exactly against the names in the header: "Deleted" fails.
  value.disposition = requireField<RuntimeApplicationDeletionDispositionV2>(in, "disposition");
  value.deletedProviderInstanceIds =
      requireField<std::vector<std::string>>(in, "deleted_provider_instance_ids");
}

}  // namespace corvel
