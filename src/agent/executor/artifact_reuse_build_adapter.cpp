/*
 * Lets one deployment reuse an image that already exists by answering the build steps from a grant
 * kept in a map under the plan hash. A grant is added first and removed when its Scope is
 * destroyed; in between, source validation and build return the recorded values, and inspection
 * combines two views of the image. Calls without a matching grant go to the wrapped adapter. The
 * map is shared between threads and guarded by one mutex, which is not held while the wrapped
 * adapter works.
 */
#include "agent/executor/artifact_reuse_build_adapter.h"

#include <algorithm>
#include <utility>

#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

// The inspection codes that speak of the image's identity rather than of the plan it runs.
constexpr std::string_view kOwnershipDrift = "artifact_ownership_drift";
constexpr std::string_view kDigestDrift = "artifact_digest_drift";

// Linear search, which suits the few codes an inspection reports.
bool holds(const std::vector<std::string>& codes, std::string_view code) {
  return std::ranges::find(codes, code) != codes.end();
}

}  // namespace

ArtifactReuseRuntimePlanBuildAdapter::Scope ArtifactReuseRuntimePlanBuildAdapter::grant(
    const std::string& planHash, RuntimePlanSourceEvidence source,
    RuntimePlanBuildArtifact artifact, RuntimePlanExecutionContext ownerContext) {
  // Without its resources the artifact adds no image to the new release's records, so the release
  // that built the image remains its owner.
  artifact.resources.clear();
  std::lock_guard lock(mutex_);
  const auto [where, inserted] = grants_.try_emplace(
      planHash, RuntimeArtifactReuseGrant{.source = std::move(source),
                                          .artifact = std::move(artifact),
                                          .ownerContext = std::move(ownerContext)});
  // An existing grant is left as it is. Throwing here creates no Scope, so the refused caller
  // cannot revoke the grant of the deployment that is still running.
  if (!inserted) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidState,
                                      "The same configuration change is already being deployed.");
  }
  return Scope(*this, planHash);
}

void ArtifactReuseRuntimePlanBuildAdapter::revoke(const std::string& planHash) {
  std::lock_guard lock(mutex_);
  grants_.erase(planHash);
}

bool ArtifactReuseRuntimePlanBuildAdapter::isGranted(const std::string& planHash) const {
  std::lock_guard lock(mutex_);
  return grants_.contains(planHash);
}

std::optional<RuntimeArtifactReuseGrant> ArtifactReuseRuntimePlanBuildAdapter::grantFor(
    const std::string& planHash) const {
  // Returns a copy, so a caller can go on using the grant after the lock is released, even if it
  // is revoked meanwhile.
  std::lock_guard lock(mutex_);
  const auto found = grants_.find(planHash);
  if (found == grants_.end()) return std::nullopt;
  return found->second;
}

void ArtifactReuseRuntimePlanBuildAdapter::requireReusableImage(
    const RuntimeArtifactReuseGrant& grant) {
  // The builder's own inspection: it throws when the image is gone and reports a digest or
  // label that is no longer the recorded one.
  const corvel::RuntimeInspectionSummaryV1 summary =
      wrapped_.inspectArtifact(grant.ownerContext, grant.artifact);
  // Only the two identity codes refuse the image here. Other codes judge it against the plan it
  // was built for, and the new plan gets its own inspection later.
  if (holds(summary.violationCodes, kDigestDrift) ||
      holds(summary.violationCodes, kOwnershipDrift)) {
    throw RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::imageRejected,
        "The runtime artifact no longer matches its recorded immutable identity.");
  }
}

RuntimePlanSourceEvidence ArtifactReuseRuntimePlanBuildAdapter::validateSource(
    const corvel::RuntimePlanV1& plan, int directoryFileDescriptor) {
  std::string planHash;
  try {
    planHash = plan.planHash();
  } catch (const std::exception&) {
    // A plan that cannot be hashed cannot have a grant, so the wrapped adapter decides what to
    // report about it.
    return wrapped_.validateSource(plan, directoryFileDescriptor);
  }
  if (const auto granted = grantFor(planHash)) return granted->source;
  return wrapped_.validateSource(plan, directoryFileDescriptor);
}

RuntimePlanBuildArtifact ArtifactReuseRuntimePlanBuildAdapter::buildArtifact(
    const RuntimePlanExecutionContext& context, int directoryFileDescriptor,
    const RuntimePlanSecretValues& buildSecrets) {
  const auto granted = grantFor(context.planHash);
  if (!granted) return wrapped_.buildArtifact(context, directoryFileDescriptor, buildSecrets);
  // The image is inspected again at this point because it may have been removed or changed since
  // the grant was made.
  requireReusableImage(*granted);
  return granted->artifact;
}

corvel::RuntimeInspectionSummaryV1 ArtifactReuseRuntimePlanBuildAdapter::inspectArtifact(
    const RuntimePlanExecutionContext& context, const RuntimePlanBuildArtifact& artifact) {
  const auto granted = grantFor(context.planHash);
  // A grant covers one image reference only; another artifact under the same plan is inspected in
  // the ordinary way.
  if (!granted || granted->artifact.reference != artifact.reference) {
    return wrapped_.inspectArtifact(context, artifact);
  }
  const corvel::RuntimeInspectionSummaryV1 owner =
      wrapped_.inspectArtifact(granted->ownerContext, granted->artifact);
  corvel::RuntimeInspectionSummaryV1 summary = wrapped_.inspectArtifact(context, artifact);
  // The labels name the builder's context, so judged against the new plan they would look like
  // drift. That code is dropped and taken from the owner's inspection instead. For example, codes
  // {ownership drift, x} with a clean owner become {x}, and the status stays failed because of x.
  std::erase(summary.violationCodes, std::string(kOwnershipDrift));
  for (const std::string& code : owner.violationCodes) {
    if (code == kOwnershipDrift && !holds(summary.violationCodes, code)) {
      summary.violationCodes.push_back(code);
    }
  }
  std::ranges::sort(summary.violationCodes);
  // The status must be derived again, as removing or adding a code can turn the wrapped adapter's
  // verdict either way.
  summary.status = summary.violationCodes.empty() ? corvel::RuntimeInspectionStatusV1::passed
                                                  : corvel::RuntimeInspectionStatusV1::failed;
  return summary;
}

}  // namespace tavrin
