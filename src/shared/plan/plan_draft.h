// The client's half of a runtime plan: everything about a release that the desktop application or
// the command-line tool decides before the agent has read the project folder. The agent adds the
// source digest and the build plan and turns the draft into a RuntimePlanV1. Plain value, safe to
// copy between threads; decoding checks only keys and types, `validate()` the content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/plan/build_plan.h"
#include "shared/plan/data_plan.h"
#include "shared/plan/egress_plan.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_identity.h"
#include "shared/plan/release_task.h"
#include "shared/plan/secret_reference.h"
#include "shared/plan/service.h"

namespace corvel {

inline constexpr std::string_view kRuntimePlanDraftV1SchemaIdentifier =
    "tavrin.runtime-plan-draft.v1";

struct RuntimePlanDraftV1 {
  std::string schema;
  std::string workspaceId;
  std::string displayName;
  RuntimePlanIdentityV1 identity;  // becomes the plan's identity unchanged
  RuntimeApplicationServiceV1 service;
  RuntimeDataPlanV1 data;
  RuntimeEgressPlanV1 egress;
  std::optional<RuntimeReleaseTaskV1> releaseTask = std::nullopt;
  std::vector<RuntimeSecretReferenceV1> secrets;  // ordered as the plan will carry them
  std::string policyRevision;
  /// True when the client chose the internal port itself; absent or false lets the agent replace
  /// the default port by the one the project's own container file exposes. Never in the plan.
  std::optional<bool> portIsExplicit = std::nullopt;

  static constexpr std::string_view schemaIdentifier = kRuntimePlanDraftV1SchemaIdentifier;
  /// The port a client fills in when the user chose none.
  static constexpr std::uint16_t defaultInternalPort = 3000;

  /// Throws RuntimePlanValidationError for the first invalid part, in this order: "draft.schema",
  /// "draft.workspace_id", "draft.display_name", "draft.policy_revision", the identity's own
  /// paths, "draft.identity.control_plane" when only one of the backend identifiers is present,
  /// the service, data and egress blocks, "release_task", the secret list as a whole
  /// ("draft.secrets"), each secret ("secrets.name", "secrets.version"), then
  /// "draft.secrets.datastore".
  void validate() const;

  /// The names of the build-scope secrets in ascending name order, which is not always the order
  /// of the list (that one sorts by "scope:name:version"). The build of the plan receives them.
  std::vector<std::string> buildSecretNames() const;

  bool operator==(const RuntimePlanDraftV1&) const = default;
};

void to_json(Json& out, const RuntimePlanDraftV1& value);
void from_json(const Json& in, RuntimePlanDraftV1& value);

/// The plan the agent authors from `draft` once it has read the project folder: the plan's own
/// schema, the digest of the source, the derived build, and the rest of the draft unchanged.
/// `containerfileExposedPort` is the port that the project's own container file exposes, given
/// only when the framework found for the project is that container file; it replaces the
/// default port unless the draft chose its port explicitly. Validates the draft first and throws
/// what `draft.validate()` throws; the plan itself is not validated here.
RuntimePlanV1 planFromDraft(const RuntimePlanDraftV1& draft, std::string sourceSHA256,
                            RuntimeBuildPlanV1 build,
                            std::optional<std::uint16_t> containerfileExposedPort);

}  // namespace corvel
