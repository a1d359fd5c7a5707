/*
 * Decides which loopback address the gateway serves for each app and hands the supervisor the full
 * list. Activation, restore, discard and rollback share one path: compare the journal's records
 * with the context, build the list through desiredBindings without the operation's own
 * application, add that application's new binding where there is one, then call reconcile. The
 * journal checks come first, so a mismatch throws before the supervisor is called. Activations
 * return an output computed from the context alone, which makes it the same on a repeat.
 */
#include "agent/control_plane/journal_gateway_adapter.h"

#include <algorithm>
#include <limits>
#include <set>

#include "agent/journal/journal_open.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/url.h"

namespace tavrin {
namespace {

using Case = RuntimePlanActivationAdapterError::Case;
using corvel::RuntimeGatewayBinding;

[[noreturn]] void fail(Case errorCase) { throw RuntimePlanActivationAdapterError(errorCase); }

// The journal's identifier rule: 1 to 256 bytes, no control characters.
bool isBounded(const std::string& value) {
  return !value.empty() && value.size() <= 256 &&
         std::none_of(value.begin(), value.end(), [](char c) {
           // Where char is signed, a byte from 0x80 up is negative and would compare below 0x20.
           // Without the cast, the byte 0xC3 of a UTF-8 letter would be refused as a control
           // character.
           const auto byte = static_cast<unsigned char>(c);
           return byte < 0x20 || byte == 0x7F;
         });
}

// Builds one app's binding from its plan identity. The binding's appId is the control-plane id,
// not runtimeApplicationId, so sorting and the duplicate check work on control-plane ids. Both
// control-plane ids are optional in the identity but required here, and generation 0 is refused.
RuntimeGatewayBinding bindingFor(const corvel::RuntimePlanIdentityV1& identity,
                                 const std::string& localURL, std::uint64_t generation) {
  if (!identity.controlPlaneAppId || !identity.controlPlaneCapsuleId || generation == 0) {
    fail(Case::missingControlPlaneIdentity);
  }
  return {
      .appId = *identity.controlPlaneAppId,
      .loopbackURL = localURL,
      .releaseId = identity.releaseId,
      .capsuleId = *identity.controlPlaneCapsuleId,
      .activationGeneration = generation,
      .capabilities = corvel::RuntimeGatewayBindingCapabilities{.websocket = true, .sse = true}};
}

// Puts the list in a fixed order and refuses two bindings for one app. Bindings for a, b and b
// give a set of two against a list of three, so the result is journalDrift; this happens when two
// runtime applications carry the same control-plane app id.
void sortAndCheck(std::vector<RuntimeGatewayBinding>& bindings) {
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const auto& a, const auto& b) { return a.appId < b.appId; });
  std::set<std::string> apps;
  for (const auto& binding : bindings) apps.insert(binding.appId);
  if (apps.size() != bindings.size()) fail(Case::journalDrift);
}

// One id serves as route binding, resource and provider id. It depends only on the context, so
// repeating an activation reports the same owned resource instead of a second one.
RuntimePlanGatewayOutput outputFor(const RuntimePlanExecutionContext& context) {
  const std::string id = JournalRuntimePlanGatewayAdapter::localBindingId(context);
  return {
      .routeBindingId = id,
      .resources = {
          {.resourceId = id, .kind = RuntimeOwnedResourceKind::routeBinding, .providerId = id}}};
}

}  // namespace

JournalRuntimePlanGatewayAdapter::JournalRuntimePlanGatewayAdapter(
    RuntimeStateJournal& journal, std::shared_ptr<AgentOwnedGatewaySupervising> supervisor,
    std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
    std::string edgeWebSocketURL,
    std::shared_ptr<RuntimePlanPublicationAdapting> publicationAdapter)
    : journal_(journal),
      supervisor_(std::move(supervisor)),
      credentialsProvider_(std::move(credentialsProvider)),
      edgeWebSocketURL_(std::move(edgeWebSocketURL)),
      publicationAdapter_(std::move(publicationAdapter)) {}

std::string JournalRuntimePlanGatewayAdapter::localBindingId(
    const RuntimePlanExecutionContext& context) {
  const auto& identity = context.plan.identity;
  // The order and the number of these fields are part of the id: changing either gives existing
  // activations different ids. An absent control-plane id is hashed as an empty field and so keeps
  // its place.
  const std::string fields[] = {std::string(corvel::DomainTags::kLocalCorvelLinkBinding),
                                identity.runtimeApplicationId,
                                identity.releaseId,
                                identity.controlPlaneAppId.value_or(""),
                                identity.controlPlaneCapsuleId.value_or(""),
                                context.runtimeInstanceId,
                                std::to_string(context.generation)};
  corvel::Sha256 hash;
  for (std::size_t index = 0; index < std::size(fields); ++index) {
    // The zero byte keeps neighbouring fields apart; without it "ab" then "c" would hash like "a"
    // then "bc". The explicit length 1 is needed because a string_view built from "\0" alone would
    // be empty.
    if (index > 0) hash.update(std::string_view("\0", 1));
    hash.update(fields[index]);
  }
  return std::string(kLocalBindingPrefix) + corvel::hexLower(hash.finish());
}

// Returns the journal's record of the context's release, provided that application, whole plan,
// plan hash and runtime instance all agree with the context. The generation is only required to be
// non-zero here; activateCandidate and activateRollback compare it with the journal themselves.
RuntimeReleaseExecutionRecord JournalRuntimePlanGatewayAdapter::exactRelease(
    const RuntimePlanExecutionContext& context) {
  const auto& identity = context.plan.identity;
  if (context.generation == 0 || identity.releaseId.size() > 128)
    fail(Case::incompleteJournalEvidence);
  auto release = journal_.releaseExecutionRecord(identity.releaseId);
  if (!release || release->runtimeApplicationId != identity.runtimeApplicationId ||
      !release->plan || !(*release->plan == context.plan) ||
      release->planHash != context.planHash ||
      release->runtimeInstanceId != context.runtimeInstanceId) {
    fail(Case::incompleteJournalEvidence);
  }
  return std::move(*release);
}

// Collects the bindings of active, published releases, leaving out one application if asked. A
// published release with incomplete evidence fails the whole list and is not skipped: the
// supervisor takes the list as complete, so a skipped entry would silently take that app off the
// gateway. Duplicate app ids are not looked for here; callers run sortAndCheck on the result.
std::vector<RuntimeGatewayBinding> JournalRuntimePlanGatewayAdapter::desiredBindings(
    const std::optional<std::string>& excluding) {
  std::vector<RuntimeGatewayBinding> bindings;
  for (const auto& record : journal_.activeReleaseExecutionRecords()) {
    // Skipped before its evidence is examined, so the old release of the application being changed
    // cannot block the operation, nor appear beside its replacement.
    if (excluding && record.runtimeApplicationId == *excluding) continue;
    const auto publication = journal_.activePublication(record.runtimeApplicationId);
    if (!publication) continue;  // not published: no binding
    // Stands in for the archived source below: a release without sourceArchiveBytes passes only if
    // this plan exists and its basePlan equals the release's own plan.
    const auto planV2 = journal_.databaseRuntimePlanV2(record.releaseId);
    const RuntimeReleaseExecutionRecord& release = record.release;
    const auto& inspection = release.inspection;
    // The order matters: each optional is tested before the term that dereferences it, and &&
    // stops at the first failure. The plan hash is computed afresh and compared with the stored
    // one, and the inspection must have passed without violations on the very digest the release
    // records. Datastore fields are required unless the plan's data kind is none.
    const bool evidence =
        release.role == RuntimeReleaseRole::active && release.releaseId == publication->releaseId &&
        release.releaseId == record.releaseId &&
        release.runtimeApplicationId == record.runtimeApplicationId && release.generation != 0 &&
        release.plan &&
        release.plan->identity.runtimeApplicationId == record.runtimeApplicationId &&
        release.plan->identity.releaseId == record.releaseId &&
        release.plan->planHash() == release.planHash && release.observedSourceSHA256 &&
        *release.observedSourceSHA256 == release.plan->sourceSHA256 &&
        (release.sourceArchiveBytes || (planV2 && planV2->basePlan == *release.plan)) &&
        release.artifactReference && release.ociDigest &&
        inspection.status == corvel::RuntimeInspectionStatusV1::passed &&
        inspection.inspectedArtifactDigest == release.ociDigest &&
        inspection.violationCodes.empty() && release.runtimeInstanceId &&
        isBounded(*release.runtimeInstanceId) && release.providerInstanceId &&
        isBounded(*release.providerInstanceId) && release.localURL && release.candidateHealthy &&
        release.gatewayActivated && release.controlPlaneRecorded && release.routeBindingId &&
        isBounded(*release.routeBindingId) &&
        (release.plan->data.kind == corvel::RuntimeDataKindV1::none ||
         (release.datastoreId && release.datastoreProviderId && release.datastoreState == "ready"));
    if (!evidence) fail(Case::incompleteJournalEvidence);
    // The generation comes from the activation record, not from release.generation, which above
    // only has to be non-zero.
    bindings.push_back(
        bindingFor(release.plan->identity, *release.localURL, record.activationGeneration));
  }
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const auto& a, const auto& b) { return a.appId < b.appId; });
  return bindings;
}

std::vector<RuntimeGatewayBinding> JournalRuntimePlanGatewayAdapter::desiredBindings() {
  std::vector<RuntimeGatewayBinding> bindings = desiredBindings(std::nullopt);
  sortAndCheck(bindings);
  return bindings;
}

// Swaps one application's binding for the given one and keeps all the others. The application need
// not be active or published yet: the exclusion then matches nothing and the binding is still
// added, which is how a first candidate gets its route.
std::vector<RuntimeGatewayBinding> JournalRuntimePlanGatewayAdapter::desiredBindings(
    const std::string& replacing, RuntimeGatewayBinding binding) {
  std::vector<RuntimeGatewayBinding> bindings = desiredBindings(std::optional(replacing));
  bindings.push_back(std::move(binding));
  sortAndCheck(bindings);
  return bindings;
}

corvel::RuntimeGatewayStatus JournalRuntimePlanGatewayAdapter::startOnce(
    const corvel::RuntimeStartGatewayRequest& request, std::size_t expectedBindings) {
  const corvel::RuntimeGatewayStatus status = supervisor_->startGateway(request);
  // Starting without an exception is not enough: the gateway must run, be connected to the remote
  // side and report as many bindings as were sent. Three sent and two reported is
  // gatewayReconciliationFailed. The count is cast to the signed type of bindingCount, so a
  // negative count cannot match.
  if (!status.running || !status.remoteConnected ||
      status.bindingCount != static_cast<std::int64_t>(expectedBindings)) {
    fail(Case::gatewayReconciliationFailed);
  }
  return status;
}

void JournalRuntimePlanGatewayAdapter::reconcile(const std::vector<RuntimeGatewayBinding>& bindings,
                                                 bool restartFromJournalOnFailure) {
  // Handled before the edge URL and the credentials are looked at, so the last binding can be
  // withdrawn even when the device session is missing.
  if (bindings.empty()) {
    supervisor_->stop();
    return;
  }
  const std::optional<corvel::Url> edge = corvel::parseUrl(edgeWebSocketURL_);
  // The scheme must be written exactly as "wss", and user info, query and fragment are refused.
  // Port and path are left free.
  if (!edge || edge->writtenScheme != "wss" || edge->host.empty() || edge->user || edge->password ||
      edge->query || edge->fragment) {
    fail(Case::invalidGatewayEndpoint);
  }
  // Only the device id is taken from the credentials; the session token is not put into the
  // request.
  const auto credentials = credentialsProvider_->loadCredentials();
  if (!credentials) fail(Case::deviceSessionMissing);
  const corvel::RuntimeStartGatewayRequest request{.edgeWebSocketURL = edgeWebSocketURL_,
                                                   .deviceId = credentials->deviceId,
                                                   .bindings = bindings,
                                                   .edgeRequestPublicKeys = {},
                                                   .routeBindingPublicKeys = {},
                                                   .gatewayCredentialBytes = 0,
                                                   .gatewayCredentialSHA256 = ""};
  // The order of the handlers decides what may be restarted. An unknown outcome is caught first,
  // since catch (...) would otherwise restart a gateway whose bindings may already have changed.
  // Adapter errors come next, among them startOnce's own gatewayReconciliationFailed, so a gateway
  // that answered with a wrong status is not restarted either. Only other exceptions reach the
  // restart.
  try {
    startOnce(request, bindings.size());
  } catch (const AgentOwnedGatewayBindingMutationOutcomeUnknown&) {
    fail(Case::gatewayMutationOutcomeUnknown);  // never retried
  } catch (const RuntimePlanActivationAdapterError&) {
    throw;
  } catch (...) {
    // Restore and discard pass true and get one fresh start after a stop. Candidate and rollback
    // activations pass false, so their failure goes straight to the caller with no stop made here.
    if (!restartFromJournalOnFailure) throw;
    supervisor_->stop();
    startOnce(request, bindings.size());  // its error passes on unchanged
  }
}

RuntimePlanGatewayOutput JournalRuntimePlanGatewayAdapter::activateCandidate(
    const RuntimePlanExecutionContext& context, const RuntimePlanCandidateOutput& candidate) {
  const RuntimeReleaseExecutionRecord release = exactRelease(context);
  const RuntimeDeploymentExecutionRecord deployment =
      journal_.deploymentExecutionRecord(context.operationId);
  const auto& identity = context.plan.identity;
  // Ties the context to the journal: the context, the operation and the application's candidate
  // must carry one generation, and the candidate's provider instance and URL must equal the
  // recorded ones. The candidate URL used for the binding below is therefore the journal's value,
  // although it arrives from the caller.
  if (deployment.operation.kind != corvel::RuntimeOperationKindV1::deployment ||
      deployment.operation.generation != context.generation ||
      deployment.application.candidateReleaseId != identity.releaseId ||
      deployment.application.candidateGeneration != deployment.operation.generation ||
      release.providerInstanceId != candidate.providerInstanceId ||
      release.localURL != std::optional(candidate.localURL)) {
    fail(Case::journalDrift);
  }
  reconcile(desiredBindings(identity.runtimeApplicationId,
                            bindingFor(identity, candidate.localURL, context.generation)),
            /*restartFromJournalOnFailure=*/false);
  return outputFor(context);
}

// Points the gateway back at the release the journal still names as active, after an activation
// that did not complete. It fails if the active release is no longer previousReleaseId, because
// there is then nothing recorded to go back to.
void JournalRuntimePlanGatewayAdapter::restorePreviousActivation(
    const RuntimePlanExecutionContext& context, const std::string& previousReleaseId) {
  const auto& applicationId = context.plan.identity.runtimeApplicationId;
  const auto application = journal_.applicationState(applicationId);
  if (!application || application->activeReleaseId != previousReleaseId ||
      !application->activeGeneration) {
    fail(Case::incompleteJournalEvidence);
  }
  const auto previous = journal_.releaseExecutionRecord(previousReleaseId);
  if (!previous || previous->runtimeApplicationId != applicationId || !previous->plan ||
      previous->plan->identity.releaseId != previousReleaseId || !previous->localURL) {
    fail(Case::incompleteJournalEvidence);
  }
  // Uses the application's active generation, not the context's, which belongs to the attempt
  // being undone. With active generation 4 and a context of 5, the restored binding carries 4.
  reconcile(desiredBindings(applicationId, bindingFor(previous->plan->identity, *previous->localURL,
                                                      *application->activeGeneration)),
            /*restartFromJournalOnFailure=*/true);
}

// Takes a candidate off the gateway when its application has no active release, so there is no
// earlier binding to restore. An application that does have one is refused here and belongs to
// restorePreviousActivation.
void JournalRuntimePlanGatewayAdapter::discardCandidateActivation(
    const RuntimePlanExecutionContext& context) {
  const auto deployment = journal_.deploymentExecutionRecord(context.operationId);
  // The operation must stand at one of these steps. Together with the controlPlaneRecorded test
  // below, this keeps a candidate the control plane already has on record from being discarded.
  static const std::set<std::string> kCheckpoints = {"activation_started", "gateway_activated",
                                                     "control_plane_record_started"};
  const auto& identity = context.plan.identity;
  const auto application = journal_.applicationState(identity.runtimeApplicationId);
  const auto candidate = journal_.releaseExecutionRecord(identity.releaseId);
  if (deployment.operation.kind != corvel::RuntimeOperationKindV1::deployment ||
      !kCheckpoints.contains(deployment.operation.checkpoint) || !application ||
      application->activeReleaseId || application->candidateReleaseId != identity.releaseId ||
      !candidate || candidate->runtimeApplicationId != identity.runtimeApplicationId ||
      candidate->role != RuntimeReleaseRole::candidate || candidate->controlPlaneRecorded) {
    fail(Case::incompleteJournalEvidence);
  }
  // Holds the other applications only. If there are none, reconcile stops the gateway. This
  // overload does not check for duplicates, hence the separate sortAndCheck.
  std::vector<RuntimeGatewayBinding> remaining =
      desiredBindings(std::optional(identity.runtimeApplicationId));
  sortAndCheck(remaining);
  reconcile(remaining, /*restartFromJournalOnFailure=*/true);
}

RuntimePlanGatewayOutput JournalRuntimePlanGatewayAdapter::activateRollback(
    const RuntimePlanExecutionContext& context, const RuntimeReleaseExecutionRecord& target,
    const std::string& currentReleaseId) {
  const RuntimeReleaseExecutionRecord exact = exactRelease(context);
  // Compares the whole record, so a target the caller read earlier is refused if the journal's
  // copy has changed in any compared field since.
  if (!(exact == target) || !target.localURL) fail(Case::journalDrift);
  const auto& identity = context.plan.identity;
  const auto application = journal_.applicationState(identity.runtimeApplicationId);
  // A rollback takes the next generation: with 7 active the context must carry 8. The maximum is
  // excluded before the addition, which would otherwise wrap to 0.
  if (!application || application->activeReleaseId != currentReleaseId ||
      !application->activeGeneration ||
      *application->activeGeneration == std::numeric_limits<std::uint64_t>::max() ||
      context.generation != *application->activeGeneration + 1) {
    fail(Case::journalDrift);
  }
  // Nothing from this record enters the new binding. It is required because going back through
  // restorePreviousActivation would need the current release and its localURL.
  const auto current = journal_.releaseExecutionRecord(currentReleaseId);
  if (!current || current->runtimeApplicationId != identity.runtimeApplicationId ||
      !current->localURL || !current->runtimeInstanceId) {
    fail(Case::journalDrift);
  }
  reconcile(desiredBindings(identity.runtimeApplicationId,
                            bindingFor(identity, *target.localURL, context.generation)),
            /*restartFromJournalOnFailure=*/false);
  return outputFor(context);
}

RuntimePlanGatewayOutput JournalRuntimePlanGatewayAdapter::activateDatabasePlanCandidateV2(
    const RuntimeDatabasePlanActivationContextV2& context,
    const RuntimeDatabasePlanCandidateV2& candidate) {
  // Runs before anything else, so a refusal by the journal leaves the gateway as it was.
  journal_.validateDatabasePlanCandidateRouteV2(context, candidate);
  // The base plan's own execution context: its V1 hash, the release it replaces both as the
  // active and as the previous one.
  const corvel::RuntimePlanV1& base = context.plan.basePlan;
  const RuntimePlanExecutionContext derived{.operationId = context.operationId,
                                            .idempotencyKey = context.idempotencyKey,
                                            .plan = base,
                                            .planHash = base.planHash(),
                                            .generation = context.generation,
                                            .runtimeInstanceId = context.runtimeInstanceId,
                                            .activeReleaseId = context.previousReleaseId,
                                            .previousReleaseId = context.previousReleaseId};
  // The journal's release record is matched against the V1 base plan, which is why the derived
  // context carries the base plan's hash and not one of the V2 plan.
  const RuntimeReleaseExecutionRecord release = exactRelease(derived);
  if (release.providerInstanceId != std::optional(candidate.providerInstanceId) ||
      release.localURL != std::optional(candidate.localURL)) {
    fail(Case::journalDrift);
  }
  reconcile(desiredBindings(base.identity.runtimeApplicationId,
                            bindingFor(base.identity, candidate.localURL, context.generation)),
            /*restartFromJournalOnFailure=*/false);
  // The binding id is computed from the derived context, so it equals the id a V1 activation with
  // the same identity, instance and generation would get.
  return outputFor(derived);
}

void JournalRuntimePlanGatewayAdapter::linkPublication(
    const corvel::RuntimeOperationStatusV1& operation,
    const corvel::RuntimePublicationLinkRequestV1& request) {
  // Link and unlink are the only methods that use publicationAdapter_, and both need it to be
  // non-null.
  publicationAdapter_->linkPublication(operation, request);
}

void JournalRuntimePlanGatewayAdapter::unlinkPublication(
    const corvel::RuntimeOperationStatusV1& operation,
    const corvel::RuntimePublicationUnlinkRequestV1& request) {
  publicationAdapter_->unlinkPublication(operation, request);
}

}  // namespace tavrin
