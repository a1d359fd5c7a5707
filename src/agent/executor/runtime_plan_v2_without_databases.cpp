/*
 * Turns a second-generation request without attachments into a first-generation one over its base
 * plan and lets the executor carry it out. Control runs in a fixed order: the request is
 * validated, the activation mode decides whether a prepared artifact must first be found in the
 * journal, the executor deploys, and only then is that artifact marked consumed and its image
 * removed. Reuse of the active artifact leaves this path early, for the redeployer or an error.
 * The executor's result is finally wrapped with the second-generation hash and checked against the
 * whole plan.
 */
#include "agent/executor/runtime_plan_v2_without_databases.h"

#include <string>
#include <utility>

#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using Mode = corvel::RuntimeDeployPlanV2ActivationMode;
using corvel::RuntimeAgentErrorCode;

// Since this never returns, callers may use a value straight after the check that refuses its
// absence, as requirePreparedArtifact does with its record.
[[noreturn]] void refuse(std::string message) {
  throw corvel::RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                            std::move(message));
}

}  // namespace

// An empty clock is replaced here, so clock_ can be called later without a test.
RuntimePlanV2WithoutDatabasesDeployer::RuntimePlanV2WithoutDatabasesDeployer(
    RuntimeStateJournal& journal, RuntimePlanExecutor& executor,
    RuntimePreparedArtifactImageRemoving& preparedImages, Clock clock,
    RuntimeActiveArtifactRedeployer* activeArtifact)
    : journal_(journal),
      executor_(executor),
      preparedImages_(preparedImages),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      activeArtifact_(activeArtifact) {}

corvel::RuntimeDeployPlanV2Result RuntimePlanV2WithoutDatabasesDeployer::deploy(
    const corvel::RuntimeDeployPlanV2Request& request, int directoryFileDescriptor,
    std::span<const std::uint8_t> buildSecretEnvelope,
    std::span<const std::uint8_t> runtimeSecretEnvelope) {
  request.validate();
  if (!deploys(request)) {
    refuse("Tavrin deploys a plan with database attachments only as a database-aware deployment.");
  }
  const corvel::RuntimePlanV1& base = request.plan.basePlan;

  std::optional<corvel::RuntimePreparedArtifactV2> prepared;
  switch (request.activationMode) {
    case Mode::buildFromSource:
      break;
    case Mode::reusePreparedArtifact:
      prepared = requirePreparedArtifact(request);
      break;
    case Mode::reuseActiveArtifact:
      // Nothing to build: the active release's image runs again under the new configuration.
      if (activeArtifact_) {
        // This result goes back as it is: the executor call, the consumption and the wrapping
        // below are all skipped.
        return activeArtifact_->deploy(request, directoryFileDescriptor, buildSecretEnvelope,
                                       runtimeSecretEnvelope);
      }
      throw corvel::RuntimeAgentErrors::nsError(
          RuntimeAgentErrorCode::deploymentUnavailable,
          "The Tavrin runtime agent cannot reuse the active release's artifact in this build: "
          "deploy from the project folder instead.");
  }

  // The hash is the base plan's own, not request.planHash, which belongs to the second-generation
  // plan and returns only in the final result.
  const corvel::RuntimeDeployPlanV1Request v1{.idempotencyKey = request.idempotencyKey,
                                              .plan = base,
                                              .planHash = base.planHash(),
                                              .buildSecrets = request.buildSecrets,
                                              .runtimeSecrets = request.runtimeSecrets};
  // If this throws, the prepared artifact stays unconsumed.
  corvel::RuntimeDeployPlanV1Result deployed =
      executor_.deploy(v1, directoryFileDescriptor, buildSecretEnvelope, runtimeSecretEnvelope);

  if (prepared) {
    // Marked before the image is removed: an error from the journal reaches the caller with the
    // image still in place, while a failed removal is swallowed.
    journal_.markPreparedArtifactConsumedV2(prepared->preparedArtifactId, base);
    try {
      preparedImages_.removePreparedArtifactImage(*prepared);
    } catch (...) {
      // The deployment stands; an image left behind takes only space.
    }
  }

  corvel::RuntimeDeployPlanV2Result result{
      .base = std::move(deployed),
      .planHash = request.planHash,
      .identities = {.base = {}, .databaseAttachmentIds = {}}};
  // Copied from result.base because deployed has already been moved from.
  result.identities.base = result.base.identities;
  result.validate(request.plan);
  return result;
}

corvel::RuntimePreparedArtifactV2 RuntimePlanV2WithoutDatabasesDeployer::requirePreparedArtifact(
    const corvel::RuntimeDeployPlanV2Request& request) {
  // The optional identifier is dereferenced without a test, so deploy must have validated the
  // request first.
  const auto record = journal_.preparedArtifactV2(*request.preparedArtifactId);
  if (!record) {
    refuse("Tavrin has no prepared artifact with this identifier. Prepare the artifact again.");
  }
  const corvel::RuntimePreparedArtifactV2& artifact = record->artifact;
  // The expiry instant itself already counts as expired.
  if (clock_() >= artifact.expiresAt) {
    refuse("The prepared artifact has expired. Prepare the artifact again.");
  }
  if (artifact.plan.deploymentIntentHash() != request.plan.basePlan.deploymentIntentHash()) {
    refuse("The prepared artifact was built for another deployment of this project. Prepare the "
           "artifact again.");
  }
  return artifact;
}

}  // namespace tavrin
