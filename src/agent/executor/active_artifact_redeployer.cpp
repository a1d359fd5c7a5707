/*
 * Deploys a plan that changes only configuration by reusing the active release's image. The
 * overload taking envelopes checks them, decodes the runtime one and passes the values to the
 * other overload, which does the work. That one gathers proof of the active artifact from the
 * journal, has the image checked, encodes fresh envelopes and runs the ordinary executor while a
 * reuse grant is in force. The executor's result is then wrapped in the form the newer request
 * expects.
 */
#include "agent/executor/active_artifact_redeployer.h"

#include <utility>
#include <vector>

#include "shared/agent/agent_errors.h"
#include "shared/agent/secret_envelope.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeSecretReferenceV1;
using corvel::RuntimeSecretScopeV1;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

constexpr std::string_view kRuntimeEnvelopeHeader = "TAVRIN-SECRETS-V1\n";

[[noreturn]] void refuse(RuntimeAgentErrorCode code, std::string message) {
  throw RuntimeAgentErrors::nsError(code, std::move(message));
}

// Keeps the plan's order, so the comparison below treats the same references in a different order
// as a change.
std::vector<RuntimeSecretReferenceV1> buildReferences(const corvel::RuntimePlanV1& plan) {
  std::vector<RuntimeSecretReferenceV1> kept;
  for (const RuntimeSecretReferenceV1& reference : plan.secrets) {
    if (reference.scope == RuntimeSecretScopeV1::build) kept.push_back(reference);
  }
  return kept;
}

// What the image was made from: a plan that differs from the active one only in identity and
// secrets of the runtime scope can run the active image.
bool sameBuildInputs(const corvel::RuntimePlanV1& plan, const corvel::RuntimePlanV1& active) {
  return plan.workspaceId == active.workspaceId && plan.sourceSHA256 == active.sourceSHA256 &&
         plan.build == active.build && buildReferences(plan) == buildReferences(active) &&
         plan.identity.runtimeApplicationId == active.identity.runtimeApplicationId;
}

// Wipes both maps when the scope ends, by return or by exception. It holds a reference, so it also
// covers values assigned after it was created.
struct BuildValuesWipe {
  RuntimeResolvedApplicationSecrets& values;
  ~BuildValuesWipe() {
    RuntimeResolvedApplicationSecrets::zeroize(values.build);
    RuntimeResolvedApplicationSecrets::zeroize(values.runtime);
  }
};

}  // namespace

// Attachments are refused here because the result built by deploy() reports no database attachment
// ids.
bool RuntimeActiveArtifactRedeployer::accepts(const corvel::RuntimeDeployPlanV2Request& request) {
  return request.activationMode == corvel::RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact &&
         request.plan.databaseAttachments.empty();
}

// Collects what is needed to reuse the active image, or refuses. The source and artifact come from
// the active release, while the owner context comes from the deployment operation that succeeded
// for it, not from the new request.
RuntimeArtifactReuseGrant RuntimeActiveArtifactRedeployer::activeGrant(
    const corvel::RuntimePlanV1& plan) {
  const std::string& applicationId = plan.identity.runtimeApplicationId;
  std::vector<RuntimeActiveReleaseExecutionRecord> active;
  for (RuntimeActiveReleaseExecutionRecord& record : journal_.activeReleaseExecutionRecords()) {
    if (record.runtimeApplicationId == applicationId) active.push_back(std::move(record));
  }
  // With none there is nothing to reuse, and with several it would be unclear whose image to take,
  // so both are refused.
  if (active.size() != 1) {
    refuse(RuntimeAgentErrorCode::invalidState,
           "Tavrin could not verify the app's exact active runtime.");
  }
  // Refers into the vector above, which must stay unchanged until the grant is returned.
  const RuntimeReleaseExecutionRecord& release = active.front().release;
  // All five values are optional in the record and are dereferenced below, so a release missing
  // even one cannot be reused and needs a full redeployment.
  if (!release.plan || !release.artifactReference || !release.ociDigest ||
      !release.observedSourceSHA256 || !release.sourceArchiveBytes) {
    refuse(RuntimeAgentErrorCode::invalidState,
           "Redeploy this app before changing its configuration.");
  }
  if (!sameBuildInputs(plan, *release.plan)) {
    refuse(RuntimeAgentErrorCode::invalidRequest,
           "A configuration-only deployment must keep the active release's build inputs.");
  }
  const auto operationId = journal_.successfulDeploymentOperationId(release.releaseId);
  if (!operationId) {
    refuse(RuntimeAgentErrorCode::invalidState,
           "Redeploy this app before changing its configuration.");
  }
  // The generation and plan are optional here too and are checked before the grant dereferences
  // them.
  const RuntimeDeploymentExecutionRecord built = journal_.deploymentExecutionRecord(*operationId);
  if (!built.operation.generation || !built.release.plan) {
    refuse(RuntimeAgentErrorCode::invalidState,
           "Tavrin could not verify the app's exact active runtime.");
  }
  // An instance id that was not recorded is derived from the operation: "op-1" gives
  // "runtime-op-1".
  return {.source = {.archiveDigest = *release.observedSourceSHA256,
                     .archiveBytes = *release.sourceArchiveBytes},
          .artifact = {.reference = *release.artifactReference,
                       .ociDigest = *release.ociDigest,
                       .resources = {}},
          .ownerContext = {.operationId = *operationId,
                           .idempotencyKey = built.operation.idempotencyKey,
                           .plan = *built.release.plan,
                           .planHash = built.release.planHash,
                           .generation = *built.operation.generation,
                           .runtimeInstanceId =
                               built.release.runtimeInstanceId.value_or("runtime-" + *operationId),
                           .activeReleaseId = built.application.activeReleaseId,
                           .previousReleaseId = built.application.previousReleaseId}};
}

// Can be called directly with decoded values, so it validates the request itself even though the
// other overload has already done so.
corvel::RuntimeDeployPlanV2Result RuntimeActiveArtifactRedeployer::deploy(
    const corvel::RuntimeDeployPlanV2Request& request, int directoryFileDescriptor,
    const RuntimePlanSecretValues& runtimeSecrets) {
  request.validate();
  if (!accepts(request)) {
    refuse(RuntimeAgentErrorCode::invalidRequest,
           "Only a configuration-only deployment without database attachments can reuse the "
           "active artifact here.");
  }
  const corvel::RuntimePlanV1& plan = request.plan.basePlan;
  const RuntimeArtifactReuseGrant granted = activeGrant(plan);
  // Done before build secrets are resolved, so an image that is turned down costs no secret
  // lookup.
  reuse_.requireReusableImage(granted);

  RuntimeResolvedApplicationSecrets build;
  // Stands before the lookup and the encoding, so the values are wiped even if a later step
  // throws.
  const BuildValuesWipe wipe{build};
  // A plan without build references skips the store, and the envelope below is then encoded from
  // an empty map.
  if (const auto references = buildReferences(plan); !references.empty()) {
    build = secretStore_.resolve(plan.identity.runtimeApplicationId, references);
  }
  // Both envelopes must live until the executor returns, because it is handed views of their
  // bytes.
  const auto buildEnvelope = corvel::BuildSecretEnvelopeV1::encode(build.build);
  const auto runtimeEnvelope = corvel::RuntimeSecretEnvelopeV1::encode(runtimeSecrets);
  // The transfer metadata comes from the envelopes just encoded, so it matches the bytes passed to
  // the executor. The hash is that of the base plan, not the one in the outer request.
  corvel::RuntimeDeployPlanV1Request base{
      .idempotencyKey = request.idempotencyKey,
      .plan = plan,
      .planHash = plan.planHash(),
      .buildSecrets = corvel::secretTransferOf(buildEnvelope.metadata),
      .runtimeSecrets = corvel::secretTransferOf(runtimeEnvelope.metadata)};
  base.validate();

  corvel::RuntimeDeployPlanV1Result deployed;
  {
    // The grant is tied to the base plan's hash, the same one the executor receives in its
    // request. The inner block ends it as soon as the deployment returns or throws.
    const auto scope =
        reuse_.grant(base.planHash, granted.source, granted.artifact, granted.ownerContext);
    deployed = executor_.deploy(base, directoryFileDescriptor, buildEnvelope.envelope.bytes(),
                                runtimeEnvelope.envelope.bytes());
  }
  // Carries the outer request's hash, while the executor's own result stays nested in base.
  corvel::RuntimeDeployPlanV2Result result{
      .base = deployed,
      .planHash = request.planHash,
      .identities = {.base = deployed.identities, .databaseAttachmentIds = {}}};
  result.validate(request.plan);
  return result;
}

// The build envelope is only checked against its metadata and its contents are not used; build
// values come from the secret store in the other overload.
corvel::RuntimeDeployPlanV2Result RuntimeActiveArtifactRedeployer::deploy(
    const corvel::RuntimeDeployPlanV2Request& request, int directoryFileDescriptor,
    std::span<const std::uint8_t> buildSecretEnvelope,
    std::span<const std::uint8_t> runtimeSecretEnvelope) {
  request.validate();
  // The request's own validation holds its build metadata to the empty envelope's.
  RuntimePlanExecutor::validateEnvelope(corvel::RuntimeSecretTransferKind::build,
                                        buildSecretEnvelope, request.buildSecrets);
  RuntimePlanExecutor::validateEnvelope(corvel::RuntimeSecretTransferKind::runtime,
                                        runtimeSecretEnvelope, request.runtimeSecrets);
  // Owns the decoded values, so they are wiped on every way out, including an exception from the
  // deployment.
  struct Decoded {
    RuntimePlanSecretValues values;
    ~Decoded() { RuntimePlanExecutor::zeroize(values, /*build=*/false); }
  } runtime{RuntimePlanExecutor::decodeEnvelope(runtimeSecretEnvelope, kRuntimeEnvelopeHeader)};
  // The type of the third argument selects the other overload, which encodes the values again.
  return deploy(request, directoryFileDescriptor, runtime.values);
}

}  // namespace tavrin
