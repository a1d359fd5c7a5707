/*
 * Reports a local activation or rollback to the control plane, after proving from the journal that
 * the release, its plan and its generation are the ones the caller names. Both entry points find
 * the runtime instance being replaced and then share one sequence: capsule, runtime instance,
 * inspection, active state. Each of the first three replies is compared with what was sent before
 * the next request goes out. A rollback of a release with a V2 database plan takes another path,
 * through the V2 observer.
 */
#include "agent/control_plane/control_plane_adapter.h"

#include <algorithm>
#include <limits>
#include <set>

#include "agent/control_plane/control_plane_records.h"
#include "agent/journal/journal_open.h"

namespace tavrin {
namespace {

using corvel::Json;
using Case = RuntimePlanActivationAdapterError::Case;

// Marked as not returning, so the code after a failed check may use the values that the check has
// established.
[[noreturn]] void fail(Case errorCase) { throw RuntimePlanActivationAdapterError(errorCase); }

constexpr std::uint64_t kMiB = 1048576;

std::string datastoreKindOf(const corvel::RuntimePlanV1& plan) {
  return std::string(corvel::rawValue(plan.data.kind));
}

}  // namespace

// The shared pointers and the clock are copied into the transport and the loader member and moved
// only into the V2 observer. Members are initialised in the order of their declaration, so the
// observer must stay declared after the other two, or they would receive emptied pointers.
URLSessionRuntimePlanControlPlaneAdapter::URLSessionRuntimePlanControlPlaneAdapter(
    RuntimeStateJournal& journal,
    std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
    std::shared_ptr<RuntimeSigningKeysetLoading> signingKeysetLoader,
    std::shared_ptr<const corvel::http::HttpsClient> session,
    RuntimePlanDeviceAPITransport::Clock now)
    : journal_(journal),
      transport_(credentialsProvider, session, now),
      signingKeysetLoader_(signingKeysetLoader),
      rollbackV2Observer_(journal, std::move(credentialsProvider), std::move(signingKeysetLoader),
                          std::move(session), std::move(now)) {}

// Returns the journal's record of the release only if it agrees with the context on application,
// plan, plan hash and runtime instance. The plan is compared as a whole as well as by its hash, so
// a context built from another plan cannot be reported under this release.
RuntimeReleaseExecutionRecord URLSessionRuntimePlanControlPlaneAdapter::exactRelease(
    const RuntimePlanExecutionContext& context) {
  const auto& identity = context.plan.identity;
  // Generation 0 is refused, as is a plan without its control-plane identifiers, before the
  // journal is read.
  if (context.generation == 0 || !identity.controlPlaneAppId || !identity.controlPlaneCapsuleId) {
    fail(Case::incompleteJournalEvidence);
  }
  std::optional<RuntimeReleaseExecutionRecord> release =
      journal_.releaseExecutionRecord(identity.releaseId);
  if (!release || release->runtimeApplicationId != identity.runtimeApplicationId ||
      !release->plan || !(*release->plan == context.plan) ||
      release->planHash != context.planHash || !release->runtimeInstanceId ||
      *release->runtimeInstanceId != context.runtimeInstanceId) {
    fail(Case::incompleteJournalEvidence);
  }
  return std::move(*release);
}

// Finds the runtime instance of the release being replaced. No release gives no instance, as for a
// first deployment; a release that is named but not recorded, belongs to another application or
// has no instance is an error, so a gap in the journal is not mistaken for a first deployment.
std::optional<std::string> URLSessionRuntimePlanControlPlaneAdapter::exactRuntimeInstanceId(
    const std::optional<std::string>& releaseId, const std::string& runtimeApplicationId) {
  if (!releaseId) return std::nullopt;
  std::optional<RuntimeReleaseExecutionRecord> release =
      journal_.releaseExecutionRecord(*releaseId);
  if (!release || release->runtimeApplicationId != runtimeApplicationId ||
      !release->runtimeInstanceId) {
    fail(Case::incompleteJournalEvidence);
  }
  return release->runtimeInstanceId;
}

// Runs while the release is still the candidate: the journal must hold a deployment operation and
// a candidate that both carry the context's generation.
void URLSessionRuntimePlanControlPlaneAdapter::recordActivation(
    const RuntimePlanExecutionContext& context, const RuntimePlanGatewayOutput& gateway) {
  const RuntimeReleaseExecutionRecord release = exactRelease(context);
  const RuntimeDeploymentExecutionRecord deployment =
      journal_.deploymentExecutionRecord(context.operationId);
  const auto& identity = context.plan.identity;
  // Any other kind of operation, generation or candidate means that the journal has moved on since
  // the context was made. The gateway's binding must also bear the local prefix.
  if (deployment.operation.kind != corvel::RuntimeOperationKindV1::deployment ||
      deployment.operation.generation != context.generation ||
      deployment.application.candidateReleaseId != identity.releaseId ||
      deployment.application.candidateGeneration != context.generation ||
      !gateway.routeBindingId.starts_with(kLocalBindingPrefix)) {
    fail(Case::journalDrift);
  }
  // The context's active release is the one that this activation replaces.
  const std::optional<std::string> previous =
      exactRuntimeInstanceId(context.activeReleaseId, identity.runtimeApplicationId);
  registerInspectAndActivate(context, release, previous);
}

// Unlike an activation, this has no candidate to compare with. It relies on the application's
// active release and generation, which must still be those of the release being replaced.
void URLSessionRuntimePlanControlPlaneAdapter::recordRollback(
    const RuntimePlanExecutionContext& context, const RuntimePlanGatewayOutput& gateway,
    const std::string& replacedReleaseId) {
  const auto& identity = context.plan.identity;
  // Asked first, because the V2 observer handles such a release entirely and none of the checks
  // below apply to it.
  if (journal_.databaseRuntimePlanV2(identity.releaseId)) {
    // A database-aware release is acknowledged with its binding contracts.
    rollbackV2Observer_.acknowledgeRollbackV2(context, gateway, replacedReleaseId);
    return;
  }
  const RuntimeReleaseExecutionRecord release = exactRelease(context);
  if (!gateway.routeBindingId.starts_with(kLocalBindingPrefix)) fail(Case::journalDrift);
  const std::optional<RuntimeApplicationJournalState> application =
      journal_.applicationState(identity.runtimeApplicationId);
  // A rollback takes a new generation, one above the active one: with generation 7 active, the
  // context must carry 8. The largest value is refused first, since adding one would wrap to 0.
  if (!application || application->activeReleaseId != replacedReleaseId ||
      !application->activeGeneration ||
      *application->activeGeneration == std::numeric_limits<std::uint64_t>::max() ||
      context.generation != *application->activeGeneration + 1) {
    fail(Case::journalDrift);
  }
  // The replaced release is always named here, so the result holds an instance or the call fails.
  const std::optional<std::string> previous =
      exactRuntimeInstanceId(replacedReleaseId, identity.runtimeApplicationId);
  registerInspectAndActivate(context, release, previous);
}

// Sends the requests in a fixed order, since each refers to what the one before registered: the
// instance names the capsule, the inspection names the instance, and the active state names the
// inspected instance. A failure stops the sequence, and earlier registrations are not undone here.
void URLSessionRuntimePlanControlPlaneAdapter::registerInspectAndActivate(
    const RuntimePlanExecutionContext& context, const RuntimeReleaseExecutionRecord& release,
    const std::optional<std::string>& previous) {
  const corvel::RuntimePlanV1& plan = context.plan;
  // Both callers have checked this through exactRelease; the test keeps the two reads below valid
  // for any later caller.
  if (!plan.identity.controlPlaneAppId || !plan.identity.controlPlaneCapsuleId) {
    fail(Case::missingControlPlaneIdentity);
  }
  const std::string appId = *plan.identity.controlPlaneAppId;
  const std::string capsuleId = *plan.identity.controlPlaneCapsuleId;

  // The release's evidence: what the inspection covered is what runs.
  const auto& inspection = release.inspection;
  const auto& codes = inspection.violationCodes;
  // The inspected digest must be that of the release's image, and the observed source that of the
  // plan. The inspection must be finished, with at most 32 violation codes in ascending order
  // without repeats. A passed inspection has no codes and any other has at least one. Memory must
  // be a whole number of MiB, because it is sent in that unit.
  const bool evidence =
      inspection.inspectedArtifactDigest && release.ociDigest &&
      *inspection.inspectedArtifactDigest == *release.ociDigest && release.observedSourceSHA256 &&
      *release.observedSourceSHA256 == plan.sourceSHA256 &&
      inspection.status != corvel::RuntimeInspectionStatusV1::pending && codes.size() <= 32 &&
      std::is_sorted(codes.begin(), codes.end()) &&
      std::adjacent_find(codes.begin(), codes.end()) == codes.end() &&
      (inspection.status == corvel::RuntimeInspectionStatusV1::passed ? codes.empty()
                                                                      : !codes.empty()) &&
      plan.service.resources.memoryBytes % kMiB == 0;
  if (!evidence) fail(Case::incompleteJournalEvidence);
  const std::string artifactDigest = *release.ociDigest;

  // Read once and used for all requests, so the device and the token cannot change halfway through
  // the sequence.
  const RuntimeAgentSessionCredentials credentials = transport_.currentCredentials();
  // The session must belong to the organisation whose workspace the plan names; otherwise nothing
  // is sent.
  if (!credentials.orgId || *credentials.orgId != plan.workspaceId) {
    fail(Case::invalidControlPlaneResponse);
  }
  const std::string token(credentials.sessionToken.reveal());
  // The remainder was checked above, so the division is exact: 536870912 bytes become 512.
  const std::uint64_t memoryMB = plan.service.resources.memoryBytes / kMiB;
  const std::uint32_t millicores = plan.service.resources.cpuMilliCores;
  const std::string runtimeKind = capsuleRuntimeKind(plan);
  const std::string datastoreKind = datastoreKindOf(plan);

  // Capsule.
  const Json capsuleBody = {
      {"device_id", credentials.deviceId},
      {"session_token", token},
      {"capsule_id", capsuleId},
      {"version_id", plan.identity.releaseId},
      {"artifact_digest", artifactDigest},
      {"internal_port", plan.service.internalPort},
      {"resources", {{"memory_mb", memoryMB}, {"cpu_millicores", millicores}}},
      {"plan_hash", context.planHash},
      {"source_digest", plan.sourceSHA256},
      {"runtime_kind", runtimeKind},
      {"datastore_kind", datastoreKind},
  };
  const auto capsule = transport_.send<RuntimeCapsuleResponse>(
      credentials, "POST", devicePath("personal-cloud/devices/apps", appId, "capsules"),
      capsuleBody);
  // Writer fencing must be reported as on for an SQLite plan and as off for any other kind of
  // data.
  const bool sqlite = plan.data.kind == corvel::RuntimeDataKindV1::sqlite;
  // The reply must repeat the values sent and also state the expected network and continuity
  // settings. Processor share comes back in two forms that must agree: 1500 millicores and 1.5
  // cores. The signature is checked only for its form here, as 64 bytes in Base64.
  const bool capsuleMatches =
      capsule.id == capsuleId && capsule.orgId == *credentials.orgId && capsule.appId == appId &&
      capsule.versionId == plan.identity.releaseId && capsule.artifactDigest == artifactDigest &&
      capsule.internalPort == plan.service.internalPort && capsule.memoryMB == memoryMB &&
      capsule.cpuCores == static_cast<double>(millicores) / 1000.0 &&
      capsule.cpuMillicores == millicores && !capsule.network.lanAccess &&
      capsule.network.inbound == "edge_only" && capsule.network.egress == "shielded" &&
      capsule.continuity && capsule.continuity->activationModel == "generation_cas" &&
      capsule.continuity->sqliteWriterFencing == sqlite && capsule.status == "active" &&
      capsule.contractVersion == 1 &&
      capsule.planSchemaVersion == std::string(corvel::RuntimePlanV1::schemaIdentifier) &&
      capsule.planHash == context.planHash && capsule.sourceDigest == plan.sourceSHA256 &&
      capsule.runtimeKind == runtimeKind && capsule.datastoreKind == datastoreKind &&
      !capsule.signatureKeyId.empty() && canonicalBase64Bytes(capsule.signature, 64);
  if (!capsuleMatches) fail(Case::invalidControlPlaneResponse);
  RuntimeVerifiedGatewayKeyset keyset;
  // The keyset is loaded only after the reply's fields have matched, so a wrong reply costs no
  // load.
  try {
    keyset = signingKeysetLoader_->load(credentials);
  } catch (...) {
    fail(Case::invalidControlPlaneResponse);  // the loader's own error is replaced
  }
  // The fields compared above are only what the reply claims; this ties them to a key of the
  // loaded keyset and to this device.
  if (!verifyCapsuleSignature(capsule, credentials.deviceId, keyset, /*version2=*/false)) {
    fail(Case::invalidControlPlaneResponse);
  }

  // Runtime instance.
  const std::string registrationKey = registrationIdempotencyKey(context.runtimeInstanceId);
  // The idempotency key is built from the instance identifier alone, not from the operation.
  Json instanceBody = {{"device_id", credentials.deviceId},
                       {"session_token", token},
                       {"runtime_instance_id", context.runtimeInstanceId},
                       {"app_id", appId},
                       {"capsule_id", capsuleId},
                       {"plan_hash", context.planHash},
                       {"idempotency_key", registrationKey}};
  // Left out, not sent as null, when the release has no datastore. The comparison of the reply
  // covers both cases, so a datastore that was not sent must not appear in it.
  if (release.datastoreId) instanceBody["datastore_id"] = *release.datastoreId;
  const auto instance = transport_.send<RuntimeInstanceResponse>(
      credentials, "POST", corvel::http::RequestPath("personal-cloud/devices/runtime-instances"),
      instanceBody);
  if (instance.id != context.runtimeInstanceId || instance.deviceId != credentials.deviceId ||
      instance.appId != appId || instance.capsuleId != capsuleId ||
      instance.planHash != context.planHash || instance.idempotencyKey != registrationKey ||
      instance.datastoreId != release.datastoreId) {
    fail(Case::invalidControlPlaneResponse);
  }

  // Inspection.
  const std::string status(corvel::rawValue(inspection.status));
  // The status sent may be other than passed: a finished inspection with violations is reported
  // with its codes, and this function does not stop on it.
  const auto inspected = transport_.send<RuntimeInstanceResponse>(
      credentials, "PUT",
      devicePath("personal-cloud/devices/runtime-instances", context.runtimeInstanceId,
                 "inspection"),
      {{"device_id", credentials.deviceId},
       {"session_token", token},
       {"status", status},
       {"artifact_digest", artifactDigest},
       {"violation_codes", codes}});
  // The codes are compared in order as well as by content, so a reply that lists them differently
  // is refused before the instance is made active.
  if (inspected.id != context.runtimeInstanceId || inspected.inspectionStatus != status ||
      inspected.inspectedArtifactDigest != artifactDigest || inspected.violationCodes != codes) {
    fail(Case::invalidControlPlaneResponse);
  }

  // Runtime state: the previous instance is always written, null for a first deployment.
  putActiveRuntimeState(transport_, credentials, token, appId,
                        {.runtimeInstanceId = context.runtimeInstanceId,
                         .generation = context.generation,
                         .previousRuntimeInstanceId = previous,
                         .idempotencyKey = context.idempotencyKey});
}

}  // namespace tavrin
