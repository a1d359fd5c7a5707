/*
 * Tells the control plane that a database-aware plan is now active, but only after the local
 * journal shows that the plan being reported is the one running. Deployments enter through
 * acknowledgeDatabasePlanActivationV2 and rollbacks through acknowledgeRollbackV2, and both end in
 * acknowledgeActivationV2. That method sends the capsule, the runtime instance, its inspection and
 * the active runtime state, in that order. The first three answers are compared with locally held
 * values before the next request goes out. A failed comparison throws, so the later steps are not
 * sent.
 */
#include "agent/control_plane/database_plan_activation_observer.h"

#include <limits>

#include "agent/control_plane/journal_gateway_adapter.h"
#include "agent/journal/journal_open.h"

namespace tavrin {
namespace {

using corvel::Json;
using Case = RuntimePlanActivationAdapterError::Case;

// Because this cannot return, code after a check may dereference the optionals that the check
// covered.
[[noreturn]] void fail(Case errorCase) { throw RuntimePlanActivationAdapterError(errorCase); }

// Converts a plan's bytes to the whole megabytes sent to the control plane: 268435456 / 1048576 =
// 256.
constexpr std::uint64_t kMiB = 1048576;
// The checkpoint a rollback operation must stand at in the journal. Both acknowledgeRollbackV2 and
// acknowledgeActivationV2 require it.
constexpr std::string_view kRollbackGatewayActivated = "rollback_gateway_activated";

// What the instance answers of a V2 registration and inspection report must echo.
struct InstanceExpectation {
  // The members are references, so the struct must not outlive the values it was built from. Most
  // are strings and are filled by position, so swapping two of them would still compile and
  // compare the wrong fields.
  const std::string& runtimeInstanceId;
  const std::string& deviceId;
  const std::string& appId;
  const std::string& capsuleId;
  const std::string& runtimeApplicationId;
  const std::vector<RuntimeDatabaseBindingContractBody>& contracts;
  const std::string& contractsHash;
  const std::string& planHash;
  const std::string& registrationKey;
};

// Serves both the registration answer and the inspection answer. A datastore identifier must be
// absent, in line with the "none" datastore kind the capsule was sent with. Inspection results are
// left to the caller, since the registration answer comes before the inspection is reported.
void validateRuntimeInstance(const RuntimeInstanceResponse& answer,
                             const InstanceExpectation& expected) {
  if (answer.id != expected.runtimeInstanceId || answer.deviceId != expected.deviceId ||
      answer.appId != expected.appId || answer.capsuleId != expected.capsuleId ||
      answer.datastoreId || answer.runtimeApplicationId != expected.runtimeApplicationId ||
      answer.databaseBindings != expected.contracts ||
      answer.databaseBindingsHash != expected.contractsHash ||
      answer.planHash != expected.planHash || answer.idempotencyKey != expected.registrationKey) {
    fail(Case::invalidControlPlaneResponse);
  }
}

}  // namespace

URLSessionRuntimeDatabasePlanActivationObserverV2::
    URLSessionRuntimeDatabasePlanActivationObserverV2(
        RuntimeStateJournal& journal,
        std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
        std::shared_ptr<RuntimeSigningKeysetLoading> signingKeysetLoader,
        std::shared_ptr<const corvel::http::HttpsClient> session,
        RuntimePlanDeviceAPITransport::Clock now)
    : journal_(journal),
      transport_(std::move(credentialsProvider), std::move(session), std::move(now)),
      signingKeysetLoader_(std::move(signingKeysetLoader)) {}

// Fixes the version flag for this observer. The caller turns a false result into
// invalidControlPlaneResponse.
bool URLSessionRuntimeDatabasePlanActivationObserverV2::verifyCapsuleSignatureV2(
    const RuntimeCapsuleResponse& answer, const std::string& deviceId,
    const RuntimeVerifiedGatewayKeyset& keyset) {
  return verifyCapsuleSignature(answer, deviceId, keyset, /*version2=*/true);
}

// Passing no replaced release selects the deployment branch, which expects an unrecorded
// candidate.
void URLSessionRuntimeDatabasePlanActivationObserverV2::acknowledgeDatabasePlanActivationV2(
    const RuntimeDatabasePlanActivationContextV2& context,
    const RuntimeDatabasePlanCandidateV2& candidate, const RuntimeDatabasePlanRouteV2& route) {
  acknowledgeActivationV2(context, candidate, route, std::nullopt);
}

// An empty result means only that the context names no previous release. A named release with
// missing evidence throws instead, so it can't be reported as a first activation.
std::optional<std::string>
URLSessionRuntimeDatabasePlanActivationObserverV2::previousRuntimeInstanceId(
    const RuntimeDatabasePlanActivationContextV2& context) {
  if (!context.previousReleaseId) return std::nullopt;
  // The journal refuses an unbounded identifier with its own error, naming "release_id".
  const auto previous = journal_.releaseExecutionRecord(*context.previousReleaseId);
  // The application must match too, or the runtime state could name an instance of another
  // application as the predecessor.
  if (!previous ||
      previous->runtimeApplicationId != context.plan.basePlan.identity.runtimeApplicationId ||
      !previous->runtimeInstanceId) {
    fail(Case::incompleteJournalEvidence);
  }
  return previous->runtimeInstanceId;
}

// rollbackOf holds the release being replaced, or nothing for a deployment. The checks on the
// release being activated finish before the first request, so drift found there sends nothing. The
// previous release's instance is looked up later, just before the runtime state is written.
void URLSessionRuntimeDatabasePlanActivationObserverV2::acknowledgeActivationV2(
    const RuntimeDatabasePlanActivationContextV2& context,
    const RuntimeDatabasePlanCandidateV2& candidate, const RuntimeDatabasePlanRouteV2& route,
    const Authority& rollbackOf) {
  // The plan is the one the context names, and the route is a local binding.
  const corvel::RuntimePlanV2& plan = context.plan;
  plan.validate();
  // The hash is recomputed from the plan rather than taken from the context, because the context's
  // hash is what gets sent and compared later. Generation 0 is refused.
  if (plan.planHash() != context.planHash || context.generation == 0 ||
      candidate.runtimeInstanceId != context.runtimeInstanceId ||
      !route.routeBindingId.starts_with(JournalRuntimePlanGatewayAdapter::kLocalBindingPrefix)) {
    fail(Case::journalDrift);
  }
  const corvel::RuntimePlanV1& base = plan.basePlan;
  const auto& identity = base.identity;
  // Both identifiers are optional in a plan, but the requests below can't be formed without them.
  if (!identity.controlPlaneAppId || !identity.controlPlaneCapsuleId) {
    fail(Case::incompleteJournalEvidence);
  }
  const std::string& appId = *identity.controlPlaneAppId;
  const std::string& capsuleId = *identity.controlPlaneCapsuleId;

  // The release's evidence: what was inspected is what runs, healthy and routed.
  const std::optional<RuntimeReleaseExecutionRecord> found =
      journal_.releaseExecutionRecord(identity.releaseId);
  if (!found) fail(Case::incompleteJournalEvidence);
  const RuntimeReleaseExecutionRecord& release = *found;
  const auto& inspection = release.inspection;
  // Wrapping the expected value in an optional makes an absent journal value fail the comparison.
  // The digest's presence is tested before it is compared, so two absent digests can't pass as
  // equal. The journal's hash is compared with the base plan's hash, while context.planHash covers
  // the whole V2 plan. Memory must be a whole number of MiB: 268435457 bytes is refused, since the
  // later division would drop the extra byte.
  if (release.runtimeApplicationId != identity.runtimeApplicationId || !release.plan ||
      !(*release.plan == base) || release.planHash != base.planHash() ||
      release.observedSourceSHA256 != std::optional(base.sourceSHA256) ||
      release.runtimeInstanceId != std::optional(candidate.runtimeInstanceId) ||
      release.providerInstanceId != std::optional(candidate.providerInstanceId) ||
      release.localURL != std::optional(candidate.localURL) || !release.candidateHealthy ||
      !release.gatewayActivated || !release.ociDigest ||
      inspection.status != corvel::RuntimeInspectionStatusV1::passed ||
      !inspection.violationCodes.empty() ||
      inspection.inspectedArtifactDigest != release.ociDigest ||
      base.service.resources.memoryBytes % kMiB != 0) {
    fail(Case::incompleteJournalEvidence);
  }
  const std::string& artifactDigest = *release.ociDigest;

  if (!rollbackOf) {
    // A deployment's candidate, routed and not yet recorded.
    if (release.generation != context.generation || release.role != RuntimeReleaseRole::candidate ||
        release.routeBindingId != std::optional(route.routeBindingId) ||
        release.controlPlaneRecorded) {
      fail(Case::incompleteJournalEvidence);
    }
  } else {
    // A rollback to a release that was recorded when it was first active.
    const RuntimeDeploymentExecutionRecord deployment =
        journal_.deploymentExecutionRecord(context.operationId);
    const auto& operation = deployment.operation;
    const auto& application = deployment.application;
    // At this point the application must still have the replaced release active, and the rollback
    // must take the next generation: if 7 is active, the context must carry 8. The maximum value
    // is excluded first, because adding one would wrap to 0. The release's own generation is not
    // compared here, unlike in the deployment branch; the operation's is.
    if (operation.kind != corvel::RuntimeOperationKindV1::rollback ||
        operation.checkpoint != kRollbackGatewayActivated ||
        operation.releaseId != std::optional(release.releaseId) ||
        operation.generation != std::optional(context.generation) ||
        operation.idempotencyKey != context.idempotencyKey || !(deployment.release == release) ||
        application.activeReleaseId != rollbackOf || !application.activeGeneration ||
        *application.activeGeneration == std::numeric_limits<std::uint64_t>::max() ||
        context.generation != *application.activeGeneration + 1 ||
        context.previousReleaseId != rollbackOf || release.role != RuntimeReleaseRole::previous ||
        !release.controlPlaneRecorded) {
      fail(Case::journalDrift);
    }
  }

  // The session's organisation runs the plan, and every database lives on this device.
  const RuntimeAgentSessionCredentials credentials = transport_.currentCredentials();
  if (!credentials.orgId || *credentials.orgId != base.workspaceId) {
    fail(Case::invalidControlPlaneResponse);
  }
  for (const auto& attachment : plan.databaseAttachments) {
    if (attachment.placementDeviceId != credentials.deviceId)
      fail(Case::invalidControlPlaneResponse);
  }
  // Built once, so the capsule and instance requests carry identical contracts and both answers
  // are held to the same local hash.
  const std::vector<RuntimeDatabaseBindingContractBody> contracts =
      bindingContracts(plan.databaseAttachments);
  const std::string contractsHash = bindingContractsHash(contracts);
  const std::string token(credentials.sessionToken.reveal());
  // Exact, because the evidence check above refused any remainder.
  const std::uint64_t memoryMB = base.service.resources.memoryBytes / kMiB;
  const std::uint32_t millicores = base.service.resources.cpuMilliCores;
  const std::string runtimeKind = capsuleRuntimeKind(base);
  const std::string planSchema(corvel::RuntimePlanV2::schemaIdentifier);

  // Capsule.
  const auto capsule = transport_.send<RuntimeCapsuleResponse>(
      credentials, "POST", devicePath("personal-cloud/devices/apps", appId, "capsules"),
      {{"device_id", credentials.deviceId},
       {"session_token", token},
       {"capsule_id", capsuleId},
       {"version_id", identity.releaseId},
       {"artifact_digest", artifactDigest},
       {"internal_port", base.service.internalPort},
       {"resources", {{"memory_mb", memoryMB}, {"cpu_millicores", millicores}}},
       {"plan_hash", context.planHash},
       {"source_digest", base.sourceSHA256},
       {"runtime_kind", runtimeKind},
       {"datastore_kind", "none"},
       {"runtime_application_id", identity.runtimeApplicationId},
       {"plan_schema_version", planSchema},
       {"database_bindings", contracts}});
  // Besides the echoed values, this pins settings the request never sent: no LAN access, edge-only
  // inbound, shielded egress and generation-based activation without SQLite writer fencing. CPU is
  // checked in both units, so 1500 millicores must come back as 1.5 cores. Only the signature's
  // form is checked here; its validity needs the keyset loaded below.
  const bool capsuleMatches =
      capsule.id == capsuleId && capsule.orgId == base.workspaceId && capsule.appId == appId &&
      capsule.versionId == identity.releaseId && capsule.artifactDigest == artifactDigest &&
      capsule.internalPort == base.service.internalPort && capsule.memoryMB == memoryMB &&
      capsule.cpuCores == static_cast<double>(millicores) / 1000.0 &&
      capsule.cpuMillicores == millicores && !capsule.network.lanAccess &&
      capsule.network.inbound == "edge_only" && capsule.network.egress == "shielded" &&
      capsule.continuity && capsule.continuity->activationModel == "generation_cas" &&
      !capsule.continuity->sqliteWriterFencing && capsule.status == "active" &&
      capsule.contractVersion == 2 && capsule.planSchemaVersion == planSchema &&
      capsule.planHash == context.planHash && capsule.sourceDigest == base.sourceSHA256 &&
      capsule.runtimeKind == runtimeKind &&
      capsule.runtimeApplicationId == identity.runtimeApplicationId &&
      capsule.datastoreKind == "none" && capsule.databaseBindings == contracts &&
      capsule.databaseBindingsHash == contractsHash && !capsule.signatureKeyId.empty() &&
      canonicalBase64Bytes(capsule.signature, 64);
  if (!capsuleMatches) fail(Case::invalidControlPlaneResponse);
  // Declared outside the try block because the signature check after it needs the keys.
  RuntimeVerifiedGatewayKeyset keyset;
  try {
    keyset = signingKeysetLoader_->load(credentials);
  } catch (...) {
    fail(Case::invalidControlPlaneResponse);  // the loader's own error is replaced
  }
  // Matching fields show only that the answer repeats the request, so the signature must also
  // verify before an instance is registered against this capsule.
  if (!verifyCapsuleSignatureV2(capsule, credentials.deviceId, keyset)) {
    fail(Case::invalidControlPlaneResponse);
  }

  // Runtime instance, with its contracts.
  const std::string registrationKey = registrationIdempotencyKey(context.runtimeInstanceId);
  // The order must follow the struct's declaration. Everything referred to lives until this method
  // ends, which covers both validations.
  const InstanceExpectation expected{context.runtimeInstanceId,
                                     credentials.deviceId,
                                     appId,
                                     capsuleId,
                                     identity.runtimeApplicationId,
                                     contracts,
                                     contractsHash,
                                     context.planHash,
                                     registrationKey};
  // The registration key comes from the instance identifier, not from the operation's idempotency
  // key, which is used only for the runtime state at the end.
  validateRuntimeInstance(transport_.send<RuntimeInstanceResponse>(
                              credentials, "POST",
                              corvel::http::RequestPath("personal-cloud/devices/runtime-instances"),
                              {{"device_id", credentials.deviceId},
                               {"session_token", token},
                               {"runtime_instance_id", context.runtimeInstanceId},
                               {"app_id", appId},
                               {"capsule_id", capsuleId},
                               {"runtime_application_id", identity.runtimeApplicationId},
                               {"database_bindings", contracts},
                               {"plan_hash", context.planHash},
                               {"idempotency_key", registrationKey}}),
                          expected);

  // Inspection: a database-aware release runs only after a clean one.
  const auto inspected = transport_.send<RuntimeInstanceResponse>(
      credentials, "PUT",
      devicePath("personal-cloud/devices/runtime-instances", context.runtimeInstanceId,
                 "inspection"),
      {{"device_id", credentials.deviceId},
       {"session_token", token},
       {"status", "passed"},
       {"artifact_digest", artifactDigest},
       {"violation_codes", Json::array()}});
  // The inspection request carries no plan, contracts or registration key, yet its answer must
  // still show the registered ones.
  validateRuntimeInstance(inspected, expected);
  if (inspected.inspectionStatus != "passed" ||
      inspected.inspectedArtifactDigest != artifactDigest || !inspected.violationCodes.empty()) {
    fail(Case::invalidControlPlaneResponse);
  }

  // Runtime state: the previous instance is always written, null when there is none.
  const std::optional<std::string> previous = previousRuntimeInstanceId(context);
  // Comes last, so the instance is named active only after its capsule, registration and
  // inspection were accepted. In a rollback from B at generation 7 to A, this sends A's instance
  // with generation 8 and B's instance as the previous one.
  putActiveRuntimeState(transport_, credentials, token, appId,
                        {.runtimeInstanceId = context.runtimeInstanceId,
                         .generation = context.generation,
                         .previousRuntimeInstanceId = previous,
                         .idempotencyKey = context.idempotencyKey});
}

// Turns a rollback's execution context, which carries only the base plan, into the V2 context,
// candidate and route that acknowledgeActivationV2 takes.
void URLSessionRuntimeDatabasePlanActivationObserverV2::acknowledgeRollbackV2(
    const RuntimePlanExecutionContext& context, const RuntimePlanGatewayOutput& gateway,
    const std::string& replacedReleaseId) {
  const RuntimeDeploymentExecutionRecord deployment =
      journal_.deploymentExecutionRecord(context.operationId);
  const auto& operation = deployment.operation;
  const RuntimeReleaseExecutionRecord& release = deployment.release;
  // Here context.planHash is matched against the hash stored with the release, which belongs to
  // the base plan. The V2 hash replaces it further down.
  if (operation.kind != corvel::RuntimeOperationKindV1::rollback ||
      operation.checkpoint != kRollbackGatewayActivated ||
      operation.generation != std::optional(context.generation) ||
      operation.idempotencyKey != context.idempotencyKey ||
      deployment.application.activeReleaseId != std::optional(replacedReleaseId) ||
      context.activeReleaseId != std::optional(replacedReleaseId) ||
      release.releaseId != context.plan.identity.releaseId || !release.plan ||
      !(*release.plan == context.plan) || release.planHash != context.planHash) {
    fail(Case::journalDrift);
  }
  const std::optional<corvel::RuntimePlanV2> plan =
      journal_.databaseRuntimePlanV2(release.releaseId);
  // The stored V2 plan must extend exactly the base plan being rolled back to. The binding
  // identifier is derived again from the context and compared with the gateway's, as the rollback
  // branch of acknowledgeActivationV2 doesn't compare the route with the release.
  if (!plan || !(plan->basePlan == context.plan) || !release.providerInstanceId ||
      !release.localURL ||
      JournalRuntimePlanGatewayAdapter::localBindingId(context) != gateway.routeBindingId) {
    fail(Case::journalDrift);
  }
  // The generation can be dereferenced because the comparison above already failed for an absent
  // one.
  const RuntimeDatabasePlanActivationContextV2 activation{
      .operationId = context.operationId,
      .idempotencyKey = context.idempotencyKey,
      .plan = *plan,
      .planHash = plan->planHash(),
      .generation = *operation.generation,
      .runtimeInstanceId = context.runtimeInstanceId,
      .previousReleaseId = replacedReleaseId};
  // The resources stay empty because acknowledgeActivationV2 reads only the other three fields.
  const RuntimeDatabasePlanCandidateV2 candidate{.runtimeInstanceId = context.runtimeInstanceId,
                                                 .providerInstanceId = *release.providerInstanceId,
                                                 .localURL = *release.localURL,
                                                 .resources = {}};
  // Passing the replaced release selects the rollback branch, which reads the journal again and
  // repeats the operation checks against that fresh record.
  acknowledgeActivationV2(activation, candidate, {.routeBindingId = gateway.routeBindingId},
                          replacedReleaseId);
}

}  // namespace tavrin
