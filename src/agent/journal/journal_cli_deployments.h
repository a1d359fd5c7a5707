// What became of the earlier command-line deployments of one application, answered from the
// journal alone: the one attempt to resume, finish off or retry afresh, and the plan of the
// published deployment whose secret references a redeploy may reuse.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "agent/journal/journal_records.h"
#include "shared/agent/plan_deployment.h"
#include "shared/plan/plan.h"

namespace tavrin {

class RuntimeJournalDatabase;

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

/// One attempt of either deployment family. Only plan deployments are recorded here so far;
/// database-aware attempts join as a second alternative.
struct RuntimeCLIProjectDeploymentResumeRecord {
  std::variant<RuntimeCLIProjectDeploymentV1ResumeRecord> payload;

  const corvel::RuntimePlanV1& plan() const;
  RuntimeCLIProjectDeploymentResumeAction action() const;

  bool operator==(const RuntimeCLIProjectDeploymentResumeRecord&) const = default;
};

/// The plan of an application's published command-line deployment.
struct RuntimeCLIProjectPublishedSecretRecord {
  std::variant<corvel::RuntimePlanV1> plan;

  bool operator==(const RuntimeCLIProjectPublishedSecretRecord&) const = default;
};

/// Whether a publication of the release is desired and applied "linked".
[[nodiscard]] bool hasAppliedPublication(RuntimeJournalDatabase& database,
                                         const std::string& runtimeApplicationId,
                                         const std::string& releaseId);

/// The result a finished, published plan deployment reports, rebuilt from the journal. Evidence
/// that is missing is corruptDatabase; the identities' own validation error passes through.
corvel::RuntimeDeployPlanV1Result cliPublishedDeploymentResultV1(
    RuntimeJournalDatabase& database, const RuntimeDeploymentExecutionRecord& execution);

}  // namespace tavrin
