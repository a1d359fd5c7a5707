// Second-generation plans without database attachments, deployed through the plan executor that
// deploys first-generation plans: such a plan is exactly its base plan. It stands in for the
// database-aware deployments, which this build does not have, for the plans that need nothing
// of them; a plan with attachments is never deployed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "agent/executor/active_artifact_redeployer.h"
#include "agent/executor/prepared_artifact_images.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/journal/journal_open.h"
#include "shared/agent/plan_deployment.h"
#include "shared/plan/prepared_artifact.h"

namespace tavrin {

/// One per agent process. Holds no state of its own: the executor records the operation under
/// the request's idempotency key, so a repeated request gets the recorded outcome.
class RuntimePlanV2WithoutDatabasesDeployer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// Everything is borrowed and must outlive the deployer. `clock` judges a prepared artifact's
  /// expiry (the current time when empty). `activeArtifact`, when given, deploys the requests
  /// that reuse the active release's artifact.
  RuntimePlanV2WithoutDatabasesDeployer(RuntimeStateJournal& journal, RuntimePlanExecutor& executor,
                                        RuntimePreparedArtifactImageRemoving& preparedImages,
                                        Clock clock = nullptr,
                                        RuntimeActiveArtifactRedeployer* activeArtifact = nullptr);

  /// Whether `request` is one this deployer takes: its plan has no database attachment.
  static bool deploys(const corvel::RuntimeDeployPlanV2Request& request) {
    return request.plan.databaseAttachments.empty();
  }

  /// Validates the request, then deploys its base plan through the executor with both envelopes
  /// as they are. A request that reuses a prepared artifact names one the journal holds, not
  /// expired, prepared for the same deployment intent (only the release and capsule identifiers
  /// may differ); it is refused otherwise before anything is built. The executor builds the
  /// image again (the engine's cache makes that quick); once the deployment succeeded the
  /// artifact is marked consumed and its own image removed. Throws the request's validation
  /// error, invalidRequest (1002) for a refused artifact or a plan with attachments,
  /// deploymentUnavailable (1804) for the reuse of the active artifact without an
  /// `activeArtifact` deployer (with one, what it throws), and what the executor and the
  /// journal throw. The descriptor and the envelope bytes stay the caller's.
  corvel::RuntimeDeployPlanV2Result deploy(const corvel::RuntimeDeployPlanV2Request& request,
                                           int directoryFileDescriptor,
                                           std::span<const std::uint8_t> buildSecretEnvelope,
                                           std::span<const std::uint8_t> runtimeSecretEnvelope);

 private:
  corvel::RuntimePreparedArtifactV2 requirePreparedArtifact(
      const corvel::RuntimeDeployPlanV2Request& request);

  RuntimeStateJournal& journal_;
  RuntimePlanExecutor& executor_;
  RuntimePreparedArtifactImageRemoving& preparedImages_;
  Clock clock_;
  RuntimeActiveArtifactRedeployer* activeArtifact_;
};

}  // namespace tavrin
