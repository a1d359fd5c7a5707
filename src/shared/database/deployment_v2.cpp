/*
 * Validates version-2 deployment identities and maps them to and from JSON. Decoding demands both
 * keys but leaves the list's order alone, so a decoded value needs validate() before its order is
 * relied on.
 */
#include "shared/database/deployment_v2.h"

#include <algorithm>

#include "shared/plan/validation.h"

namespace corvel {

void RuntimeDeploymentIdentitiesV2::validate() const {
  base.validate();
  const std::string field = "identities.database_attachment_ids";
  // Strictly ascending in byte order: sorted and free of duplicates in one pass.
  const bool ascending =
      std::adjacent_find(databaseAttachmentIds.begin(), databaseAttachmentIds.end(),
                         [](const std::string& a, const std::string& b) { return !(a < b); }) ==
      databaseAttachmentIds.end();
  if (!ascending) throw RuntimePlanValidationError(field);
  // An empty list passes: it has no pair to compare above and gives this loop no rounds.
  for (const auto& identifier : databaseAttachmentIds) {
    RuntimePlanV1Validator::identifier(identifier, field);
  }
}

void to_json(Json& out, const RuntimeDeploymentIdentitiesV2& value) {
  putField(out, "base", value.base);
  putField(out, "database_attachment_ids", value.databaseAttachmentIds);
}

void from_json(const Json& in, RuntimeDeploymentIdentitiesV2& value) {
  value.base = requireField<RuntimeDeploymentIdentitiesV1>(in, "base");
  value.databaseAttachmentIds =
      requireField<std::vector<std::string>>(in, "database_attachment_ids");
}

}  // namespace corvel
