// The two requests that change a running application's database attachments and runtime secret
// references without a rebuild: the authoring request, which asks the agent for a new version-2
// plan on the active release's artifact, and the command-line tool's one-step form, which also
// deploys it. Plain values; decoding checks only keys and types, `validate()` the content.
#pragma once

#include <string>
#include <vector>

#include "shared/database/database_attachment.h"
#include "shared/foundation/json.h"
#include "shared/plan/plan_identity.h"
#include "shared/plan/secret_reference.h"

namespace corvel {

struct RuntimeDatabaseReconfigurationPlanAuthoringRequestV2 {
  std::string activeRuntimeApplicationId;
  RuntimePlanIdentityV1 replacementIdentity;
  /// Every attachment of the new plan, ascending by "databaseId:attachmentId".
  std::vector<RuntimeDatabaseAttachmentV2> databaseAttachments;
  /// Runtime-scope references only, ascending by "runtime:name:version".
  std::vector<RuntimeSecretReferenceV1> runtimeSecretReferences;

  static constexpr std::size_t maximumAttachments = 16;
  static constexpr std::size_t maximumEnvironmentNames = 64;
  static constexpr std::size_t maximumSecretReferences = 64;

  /// Throws RuntimePlanValidationError for the first failed rule, in order:
  /// "database_reconfiguration.runtime_application_id", the identity's own error, ".identity"
  /// (another application, more than 16 attachments), ".attachments" (order, repeated database
  /// or attachment, another application), each attachment's own error, ".environment" (more than
  /// 64 or repeated binding names, more than 64 references, a build-scope reference), each
  /// reference's own error, ".runtime_secrets" (order, repeated name, a name also bound).
  void validate() const;

  bool operator==(const RuntimeDatabaseReconfigurationPlanAuthoringRequestV2&) const = default;
};

/// Encoding always writes "runtime_secret_references"; decoding reads it absent or null as empty.
void to_json(Json& out, const RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& value);

struct RuntimeAgentOwnedDatabaseReconfigurationRequestV2 {
  /// Admits every identifier character (".", ":" and "/" included), unlike a deploy request's key.
  std::string idempotencyKey;
  RuntimeDatabaseReconfigurationPlanAuthoringRequestV2 authoringRequest;

  /// "agent_owned_database_reconfiguration.idempotency_key", then the authoring request's rules.
  void validate() const;

  bool operator==(const RuntimeAgentOwnedDatabaseReconfigurationRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeAgentOwnedDatabaseReconfigurationRequestV2& value);
void from_json(const Json& in, RuntimeAgentOwnedDatabaseReconfigurationRequestV2& value);

}  // namespace corvel
