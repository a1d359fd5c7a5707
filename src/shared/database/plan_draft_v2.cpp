/*
 * Lets a draft be judged by the rules of the plan it will become, before any source or build
 * digest exists. RuntimePlanDraftV2::validate() checks what belongs to the draft alone, then fills
 * the gaps with fixed values in placeholderPlan() and runs that plan's validation. The authoring
 * result is checked the other way round: the finished plan first, then the hash and codes that
 * came with it. The JSON functions run none of these checks.
 */
#include "shared/database/plan_draft_v2.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

// Has the form of a real digest, the prefix and 64 hex digits, so the placeholder passes the
// plan's format checks.
const std::string kZeroDigest = "sha256:" + std::string(64, '0');

}  // namespace

void RuntimePlanDraftV2::validate() const {
  // The plan refuses a base datastore as well, but under "database_plan"; checking it here gives
  // the draft its own error name.
  if (schema != schemaIdentifier || baseDraft.data.kind != RuntimeDataKindV1::none) {
    throw RuntimePlanValidationError("database_draft");
  }
  // Runs before the placeholder so that base errors keep the draft's field names, such as
  // "draft.workspace_id" where the plan would say "workspace_id".
  baseDraft.validate();
  // Brings in the rules on attachment order, owner access, binding names and encoded size without
  // repeating them here.
  placeholderPlan().validate();
}

RuntimePlanV2 RuntimePlanDraftV2::placeholderPlan() const {
  RuntimePlanV1 base{
      .schema = std::string(RuntimePlanV1::schemaIdentifier),
      .workspaceId = baseDraft.workspaceId,
      .displayName = baseDraft.displayName,
      .sourceSHA256 = kZeroDigest,
      .identity = baseDraft.identity,
      .build = {.kind = RuntimeBuildKindV1::customDocker,
                .customDocker =
                    RuntimeCustomDockerBuildV1{.containerfile =
                                                   RuntimeContainerfileNameV1::dockerfile},
                .platformDigests = {.platform = {.operatingSystem = RuntimePlatformOSV1::linux,
                                                 .architecture =
                                                     RuntimePlatformArchitectureV1::arm64},
                                    .containerfileSHA256 = kZeroDigest,
                                    .baseImageSHA256 = {kZeroDigest}}},
      .service = baseDraft.service,
      .data = baseDraft.data,
      .egress = baseDraft.egress,
      .releaseTask = baseDraft.releaseTask,
      .secrets = baseDraft.secrets,
      .policyRevision = baseDraft.policyRevision,
  };
  return {.schema = std::string(RuntimePlanV2::schemaIdentifier),
          .basePlan = std::move(base),
          .databaseAttachments = databaseAttachments};
}

void RuntimePlanAuthoringResultV2::validate() const {
  plan.validate();
  // The plan has just been validated, so the unvalidated hash is enough; planHash() would run the
  // whole validation a second time.
  if (planHash != plan.unvalidatedPlanHash())
    throw RuntimePlanValidationError("authoring_result_v2");
  // Strictly ascending: sorted and free of repeats in one pass.
  if (std::adjacent_find(compatibilityCodes.begin(), compatibilityCodes.end(),
                         std::greater_equal<>()) != compatibilityCodes.end()) {
    // Reached for an equal or a descending pair, such as {"a", "a"} or {"b", "a"}. A list of no
    // codes or one code has no pair and passes.
    throw RuntimePlanValidationError("authoring_result_v2");
  }
}

void to_json(Json& out, const RuntimePlanDraftV2& value) {
  out = Json::object();
  putField(out, "schema", value.schema);
  putField(out, "base_draft", value.baseDraft);
  putField(out, "database_attachments", value.databaseAttachments);
}

void from_json(const Json& in, RuntimePlanDraftV2& value) {
  value.schema = requireField<std::string>(in, "schema");
  value.baseDraft = requireField<RuntimePlanDraftV1>(in, "base_draft");
  value.databaseAttachments =
      requireField<std::vector<RuntimeDatabaseAttachmentV2>>(in, "database_attachments");
}

void to_json(Json& out, const RuntimePlanAuthoringRequestV2& value) {
  out = Json::object();
  putField(out, "draft", value.draft);
}

void from_json(const Json& in, RuntimePlanAuthoringRequestV2& value) {
  value.draft = requireField<RuntimePlanDraftV2>(in, "draft");
}

void to_json(Json& out, const RuntimePlanAuthoringResultV2& value) {
  out = Json::object();
  putField(out, "plan", value.plan);
  putField(out, "plan_hash", value.planHash);
  putField(out, "compatibility_codes", value.compatibilityCodes);
}

void from_json(const Json& in, RuntimePlanAuthoringResultV2& value) {
  value.plan = requireField<RuntimePlanV2>(in, "plan");
  value.planHash = requireField<std::string>(in, "plan_hash");
  value.compatibilityCodes = requireField<std::vector<std::string>>(in, "compatibility_codes");
}

}  // namespace corvel
