// The request that asks the agent to author a plan from a draft and build its image ahead of the
// deployment that will use it. The build secrets travel on a pipe beside the request; the
// request carries only their description.
#pragma once

#include <string>
#include <string_view>

#include "shared/agent/plan_deployment.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/json.h"
#include "shared/plan/plan_draft.h"

namespace corvel {

struct RuntimePrepareArtifactV2Request {
  std::string idempotencyKey;
  RuntimePlanDraftV1 draft;
  RuntimeSecretTransferMetadataV1 buildSecrets;

  /// Tag of prepare-artifact request hashes; the hash feeds one zero byte after it.
  static constexpr std::string_view hashTag = DomainTags::kPrepareArtifactRequest;

  /// Throws RuntimePlanValidationError: the draft's own field paths, else "prepare_artifact".
  void validate() const;
  /// Validates, then hashes the tag, a zero byte and the canonical JSON of the whole request.
  std::string requestHash() const;

  bool operator==(const RuntimePrepareArtifactV2Request&) const = default;
};

void to_json(Json& out, const RuntimePrepareArtifactV2Request& value);
void from_json(const Json& in, RuntimePrepareArtifactV2Request& value);

}  // namespace corvel
