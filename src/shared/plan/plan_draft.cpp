/*
 * Checks a client's draft, converts it to and from JSON, and builds the agent's plan from it.
 * Decoding accepts content that breaks the rules, so planFromDraft validates before it copies
 * anything; the build plan and the source digest it is given are passed through unchecked. The
 * draft itself is never altered: a port taken from the container file goes into a copy of the
 * service.
 */
#include "shared/plan/plan_draft.h"

#include <algorithm>
#include <set>
#include <utility>

#include "shared/plan/validation.h"

namespace corvel {

void RuntimePlanDraftV1::validate() const {
  if (schema != schemaIdentifier) throw RuntimePlanValidationError("draft.schema");
  RuntimePlanV1Validator::identifier(workspaceId, "draft.workspace_id");
  RuntimePlanV1Validator::displayName(displayName, "draft.display_name");
  RuntimePlanV1Validator::identifier(policyRevision, "draft.policy_revision");
  // Runs before the pairing test, so an identifier that is present but empty is reported under its
  // own path and not as a missing partner.
  identity.validate();
  // The backend registers an application and its capsule together.
  if (identity.controlPlaneAppId.has_value() != identity.controlPlaneCapsuleId.has_value()) {
    throw RuntimePlanValidationError("draft.identity.control_plane");
  }
  service.validate();
  data.validate();
  egress.validate();
  if (releaseTask) releaseTask->validate();

  // The plan's rules, so that every valid draft gives a plan that passes them too.
  validatePlanSecrets(secrets, data.kind, "draft.secrets", "draft.secrets.datastore");
}

std::vector<std::string> RuntimePlanDraftV1::buildSecretNames() const {
  std::vector<std::string> names;
  for (const auto& secret : secrets) {
    if (secret.scope == RuntimeSecretScopeV1::build) names.push_back(secret.name);
  }
  // The list is ordered by its "scope:name:version" key, in which A1 comes before A because '1'
  // sorts before ':'; the names alone need A first.
  std::sort(names.begin(), names.end());
  return names;
}

RuntimePlanV1 planFromDraft(const RuntimePlanDraftV1& draft, std::string sourceSHA256,
                            RuntimeBuildPlanV1 build,
                            std::optional<std::uint16_t> containerfileExposedPort) {
  draft.validate();
  RuntimeApplicationServiceV1 service = draft.service;
  // Only a port the client left at its default gives way to what the project declares.
  if (containerfileExposedPort && !draft.portIsExplicit.value_or(false) &&
      service.internalPort == RuntimePlanDraftV1::defaultInternalPort) {
    // An implicit 3000 with 8080 exposed becomes 8080, while an implicit 4000, or a 3000 marked
    // explicit, stays.
    service.internalPort = *containerfileExposedPort;
  }
  return {
      .schema = std::string(RuntimePlanV1::schemaIdentifier),
      .workspaceId = draft.workspaceId,
      .displayName = draft.displayName,
      .sourceSHA256 = std::move(sourceSHA256),
      .identity = draft.identity,
      .build = std::move(build),
      .service = std::move(service),
      .data = draft.data,
      .egress = draft.egress,
      .releaseTask = draft.releaseTask,
      .secrets = draft.secrets,
      .policyRevision = draft.policyRevision,
  };
}

void to_json(Json& out, const RuntimePlanDraftV1& value) {
  out = Json::object();
  putField(out, "schema", value.schema);
  putField(out, "workspace_id", value.workspaceId);
  putField(out, "display_name", value.displayName);
  putField(out, "identity", value.identity);
  putField(out, "service", value.service);
  putField(out, "data", value.data);
  putField(out, "egress", value.egress);
  putOptional(out, "release_task", value.releaseTask);
  putField(out, "secrets", value.secrets);
  putField(out, "policy_revision", value.policyRevision);
  // Written only when set, so an explicit false keeps its key and reads back as false, not as
  // absent.
  putOptional(out, "port_is_explicit", value.portIsExplicit);
}

// A missing key makes decoding fail unless it is one of the two optional ones, and unknown keys
// are ignored.
void from_json(const Json& in, RuntimePlanDraftV1& value) {
  value.schema = requireField<std::string>(in, "schema");
  value.workspaceId = requireField<std::string>(in, "workspace_id");
  value.displayName = requireField<std::string>(in, "display_name");
  value.identity = requireField<RuntimePlanIdentityV1>(in, "identity");
  value.service = requireField<RuntimeApplicationServiceV1>(in, "service");
  value.data = requireField<RuntimeDataPlanV1>(in, "data");
  value.egress = requireField<RuntimeEgressPlanV1>(in, "egress");
  value.releaseTask = optionalField<RuntimeReleaseTaskV1>(in, "release_task");
  value.secrets = requireField<std::vector<RuntimeSecretReferenceV1>>(in, "secrets");
  value.policyRevision = requireField<std::string>(in, "policy_revision");
  value.portIsExplicit = optionalField<bool>(in, "port_is_explicit");
}

}  // namespace corvel
