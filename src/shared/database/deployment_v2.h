// The identities of a deployment of a version-2 runtime plan: the version-1 identities of the
// release plus the identifiers of its database attachments. The version-2 deployment result
// wraps the version-1 result, so it lives beside that result in shared/agent/plan_deployment.h.
#pragma once

#include <string>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/plan/plan_identity.h"

namespace corvel {

struct RuntimeDeploymentIdentitiesV2 {
  RuntimeDeploymentIdentitiesV1 base;
  /// The plan's attachment identifiers, ascending and unique; empty for a plan without any.
  std::vector<std::string> databaseAttachmentIds;

  /// Throws RuntimePlanValidationError: the base identities' own error ("identities.<key>")
  /// first, then "identities.database_attachment_ids" for a list that is unsorted, holds an
  /// identifier twice or holds one that is not an identifier.
  void validate() const;

  bool operator==(const RuntimeDeploymentIdentitiesV2&) const = default;
};

void to_json(Json& out, const RuntimeDeploymentIdentitiesV2& value);
void from_json(const Json& in, RuntimeDeploymentIdentitiesV2& value);

}  // namespace corvel
