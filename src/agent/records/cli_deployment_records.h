// What became of the earlier command-line deployments of one application: the one attempt to
// resume, finish off or retry afresh, and the plan of the published deployment whose secret
// references a redeploy may reuse. Read from the journal alone, never stored whole.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "shared/agent/plan_deployment.h"
#include "shared/database/plan_v2.h"
#include "shared/plan/plan.h"

namespace tavrin {

enum class RuntimeCLIProjectDeploymentResumeAction {
  resume,                   // still in progress on the latest release: continue it
  resumeActiveUnpublished,  // succeeded and active, publication not applied: publish it
  finalizePublished,        // succeeded, active and published: only report the result
  retryFresh,               // the latest release failed before going live: re-arm and rerun
};

/// A plan deployment recorded in `operations`.
struct RuntimeCLIProjectDeploymentV1ResumeRecord {
  std::string operationId;
  std::string idempotencyKey;
  std::string requestHash;
  corvel::RuntimePlanV1 plan;
  RuntimeCLIProjectDeploymentResumeAction action = RuntimeCLIProjectDeploymentResumeAction::resume;
  /// Only for finalizePublished.
  std::optional<corvel::RuntimeDeployPlanV1Result> publishedDeployment = std::nullopt;

  bool operator==(const RuntimeCLIProjectDeploymentV1ResumeRecord&) const = default;
};

/// A database-aware deployment recorded in `database_plan_activations_v2`.
struct RuntimeCLIProjectDeploymentV2ResumeRecord {
  std::string operationId;
  std::string idempotencyKey;
  std::string requestHash;
  corvel::RuntimeDeployPlanV2ActivationMode activationMode =
      corvel::RuntimeDeployPlanV2ActivationMode::buildFromSource;
  corvel::RuntimePlanV2 plan;
  /// Database id to its display name, for every database the plan attaches.
  std::map<std::string, std::string> databaseDisplayNames;
  RuntimeCLIProjectDeploymentResumeAction action = RuntimeCLIProjectDeploymentResumeAction::resume;
  /// Only for finalizePublished.
  std::optional<corvel::RuntimeDeployPlanV2Result> publishedDeployment = std::nullopt;

  bool operator==(const RuntimeCLIProjectDeploymentV2ResumeRecord&) const = default;
};

/// One attempt of either deployment family.
struct RuntimeCLIProjectDeploymentResumeRecord {
  std::variant<RuntimeCLIProjectDeploymentV1ResumeRecord, RuntimeCLIProjectDeploymentV2ResumeRecord>
      payload;

  /// The V1 plan, or the V2 plan's base plan.
  const corvel::RuntimePlanV1& plan() const;
  RuntimeCLIProjectDeploymentResumeAction action() const;

  bool operator==(const RuntimeCLIProjectDeploymentResumeRecord&) const = default;
};

/// The plan of an application's published command-line deployment.
struct RuntimeCLIProjectPublishedSecretRecord {
  std::variant<corvel::RuntimePlanV1, corvel::RuntimePlanV2> plan;

  bool operator==(const RuntimeCLIProjectPublishedSecretRecord&) const = default;
};

}  // namespace tavrin
