// The client's half of a version-2 plan: a version-1 draft plus the database attachments the
// plan is to carry, and the authoring exchange that turns it into a plan. The agent authors the
// base plan from the base draft and the project folder and keeps the attachments unchanged; the
// same result record answers the configuration-only reconfiguration authoring. Plain values, safe
// to copy between threads; decoding checks only keys and types, `validate()` the content.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/database/database_attachment.h"
#include "shared/database/plan_v2.h"
#include "shared/foundation/json.h"
#include "shared/plan/plan_draft.h"

namespace corvel {

struct RuntimePlanDraftV2 {
  std::string schema;
  RuntimePlanDraftV1 baseDraft;
  /// Ascending by "databaseId:attachmentId", as the plan will carry them.
  std::vector<RuntimeDatabaseAttachmentV2> databaseAttachments;

  static constexpr std::string_view schemaIdentifier = "tavrin.runtime-plan-draft.v2";

  /// Throws RuntimePlanValidationError: "database_draft" for a wrong schema or a base draft with
  /// its own datastore, then the base draft's own error, then whatever the validation of a
  /// placeholder plan made from this draft throws (`placeholderPlan()`), with the plan's fields.
  void validate() const;

  /// The plan this draft would become with an all-zero source digest and a custom Docker build
  /// of all-zero digests: everything a plan is checked for that the draft decides. Checks
  /// nothing; the draft's `portIsExplicit` has no place in a plan and is dropped.
  RuntimePlanV2 placeholderPlan() const;

  bool operator==(const RuntimePlanDraftV2&) const = default;
};

void to_json(Json& out, const RuntimePlanDraftV2& value);
void from_json(const Json& in, RuntimePlanDraftV2& value);

struct RuntimePlanAuthoringRequestV2 {
  RuntimePlanDraftV2 draft;

  /// Exactly the draft's check; the request adds none of its own.
  void validate() const { draft.validate(); }

  bool operator==(const RuntimePlanAuthoringRequestV2&) const = default;
};

void to_json(Json& out, const RuntimePlanAuthoringRequestV2& value);
void from_json(const Json& in, RuntimePlanAuthoringRequestV2& value);

struct RuntimePlanAuthoringResultV2 {
  RuntimePlanV2 plan;
  std::string planHash;
  /// Codes of the base plan's authoring: ascending, distinct; may be empty.
  std::vector<std::string> compatibilityCodes;

  /// Throws the plan's own validation error first, then "authoring_result_v2" when the hash is
  /// not the plan's (compared exactly, so upper-case hex fails) or the codes are unsorted or
  /// repeated. Nothing is repaired.
  void validate() const;

  bool operator==(const RuntimePlanAuthoringResultV2&) const = default;
};

void to_json(Json& out, const RuntimePlanAuthoringResultV2& value);
void from_json(const Json& in, RuntimePlanAuthoringResultV2& value);

}  // namespace corvel
