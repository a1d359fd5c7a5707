// Database-plan activations: the row that makes each step of a database-aware deployment durable,
// its read-back with the row agreement checks, begin, the steps outside the SQLite writer
// handoff, finish and fail, and the reads that other parts of the agent take from completed
// activations.
#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <tuple>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/url.h"

namespace tavrin {

namespace {

using corvel::RuntimeOperationStateV1;
using Record = RuntimeDatabasePlanActivationRecordV2;

// Limits the distinct resources one step may hand over. Duplicates are collapsed before the count
// is taken, so 64 different resources sent twice still fit, while 65 different ones are refused.
constexpr std::size_t kDatabasePlanAdapterResourcesMaximum = 64;
// Applies in the fail path to the operation id and to the prefixed failure checkpoint, so the
// prefix uses up part of the 128 bytes.
constexpr std::size_t kDatabasePlanFailureIdentifierMaximumBytes = 128;
// Begin puts this in front of the operation id to form the runtime instance id. The candidate step
// later demands exactly that id, so the format cannot change for activations already journaled.
constexpr std::string_view kRuntimeInstancePrefix = "runtime-v2-";

// Raised by the read-back when the row's columns and its encoded record disagree, or when the
// record is null.
RuntimeJournalError inconsistentRecord() {
  return RuntimeJournalError::corruptDatabase("database-plan activation record is inconsistent");
}

// Shared refusal for a step called too early, too late or on an activation that has ended. It
// reports a wrong call, not a damaged journal.
RuntimeJournalError checkpointNotCurrent() {
  return RuntimeJournalError::invalidTransition(
      "database-plan activation checkpoint is not current");
}

// Used when an activation row says succeeded but it or its release row lacks part of what a
// completed activation must show.
RuntimeJournalError incompleteActiveEvidence() {
  return RuntimeJournalError::corruptDatabase("active V2 activation evidence is incomplete");
}

// The record comparison does not cover the mode column, so the read-back only checks that its text
// maps to a known enum value.
bool isActivationMode(std::string_view mode) {
  return corvel::enumFromRaw<corvel::RuntimeDeployPlanV2ActivationMode>(mode).has_value();
}

// Returns a reference into the record, so the result must not outlive it.
const std::string& releaseOf(const Record& record) {
  return record.context.plan.basePlan.identity.releaseId;
}

const std::string& applicationOf(const Record& record) {
  return record.context.plan.basePlan.identity.runtimeApplicationId;
}

/// Nonterminal and at one of `allowed`, else the checkpoint error.
void requireCheckpoint(const Record& record, std::initializer_list<std::string_view> allowed) {
  // Interrupted is not terminal, so after a restart a step may continue from the checkpoint the
  // activation had reached. A terminal state is refused even if the checkpoint text would match.
  if (databasePlanActivationIsTerminalV2(record.state) ||
      std::find(allowed.begin(), allowed.end(), record.checkpoint) == allowed.end()) {
    throw checkpointNotCurrent();
  }
}

/// Moves the record on in memory: running at `checkpoint`.
void advance(Record& record, std::string_view checkpoint) {
  // Also turns pending or interrupted back into running. Nothing is durable until the caller
  // passes the record to persistDatabasePlanActivationV2.
  record.state = RuntimeOperationStateV1::running;
  record.checkpoint = std::string(checkpoint);
}

/// Updates the plan's release row (by release and V2 plan hash): `assignments` are "column = ?"
/// texts bound by `bind` from index 1; updated_at, release and hash follow. Exactly one row must
/// change, else planConflict(operationId).
template <class Bind>
void updatePlanRelease(RuntimeJournalDatabase& database, const Record& record,
                       std::string_view assignments, int boundCount, Bind&& bind,
                       RuntimeJournalTime now) {
  // The assignment text becomes part of the SQL, so callers must pass fixed column lists and leave
  // values to the placeholders. Those are numbered by position, which is why boundCount must equal
  // the number of question marks in `assignments`.
  RuntimeJournalStatement update =
      database.prepare("UPDATE releases SET " + std::string(assignments) +
                       ", updated_at = ? WHERE release_id = ? AND runtime_plan_v2_hash = ?");
  bind(update);
  // The shared values follow the caller's own. With boundCount 6 they land on 7, 8 and 9; with
  // boundCount 0 they land on 1, 2 and 3.
  update.bindDate(boundCount + 1, now);
  update.bindText(boundCount + 2, releaseOf(record));
  update.bindText(boundCount + 3, record.context.planHash);
  update.run();
  // Zero rows means the release is gone or now carries another V2 plan hash. The steps call this
  // before they persist the activation, so the throw stops them before the checkpoint is written.
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::planConflict(record.operationId);
  }
}

bool isLoopbackCandidateURL(const std::string& text) {
  const auto url = corvel::parseUrl(text);
  return url && url->scheme == "http" && url->host == "127.0.0.1" && url->port.has_value();
}

// Keeps plan order and skips secrets of other scopes. The newline separates name from version, so
// "ab" with "c" and "a" with "bc" stay different entries.
std::vector<std::string> buildSecretReferences(const corvel::RuntimePlanV1& plan) {
  std::vector<std::string> references;
  for (const auto& secret : plan.secrets) {
    if (secret.scope == corvel::RuntimeSecretScopeV1::build) {
      references.push_back(secret.name + "\n" + secret.version);
    }
  }
  return references;
}

}  // namespace

// --- shared rows ---

bool databasePlanActivationIsTerminalV2(RuntimeOperationStateV1 state) {
  // Interrupted is deliberately absent from this list: such an activation can still be resumed or
  // failed.
  return state == RuntimeOperationStateV1::succeeded || state == RuntimeOperationStateV1::failed ||
         state == RuntimeOperationStateV1::cancelled;
}

// The answer decides the order of the route step: with a SQLite attachment the candidate's writers
// must be activated first. A plan without attachments gives false.
bool databasePlanHasSQLiteAttachmentV2(const corvel::RuntimePlanV2& plan) {
  return std::any_of(plan.databaseAttachments.begin(), plan.databaseAttachments.end(),
                     [](const corvel::RuntimeDatabaseAttachmentV2& attachment) {
                       return attachment.kind == corvel::RuntimeDatabaseKindV2::sqlite;
                     });
}

RuntimeDatabasePlanActivationRecordV2 requiredDatabasePlanActivationV2(
    RuntimeJournalDatabase& database, const std::string& operationId) {
  // Rejects an unacceptable id before it reaches a query, with a bound error rather than "not
  // found".
  if (!isBoundedIdentifier(operationId)) {
    throw RuntimeJournalError::boundExceeded("database_plan_activation_operation");
  }
  RuntimeJournalStatement query = database.prepare(
      "SELECT record_blob, request_hash, plan_hash, activation_mode, runtime_application_id,\n"
      "    release_id, generation, state, checkpoint\n"
      "FROM database_plan_activations_v2 WHERE operation_id = ?");
  query.bindText(1, operationId);
  if (!query.step()) throw RuntimeJournalError::recordNotFound(operationId);
  // Tested separately so that a null record is reported as an inconsistent row before the decoder
  // sees it.
  if (query.isNull(0)) throw inconsistentRecord();
  // The record is the full evidence; the columns beside it repeat parts of it so that queries can
  // filter on them. Both copies are compared below.
  Record record = decodeDatabasePlanActivationV2(query.requiredData(0));
  const std::string planHash = query.requiredString(2);
  const std::string mode = query.requiredString(3);
  const std::string applicationId = query.requiredString(4);
  const std::string releaseId = query.requiredString(5);
  const std::uint64_t generation = unsignedColumn(query, 6);
  const std::string state = query.requiredString(7);
  const std::string checkpoint = query.requiredString(8);
  // Everything needed has been copied into locals by now, so the statement can be closed before
  // the checks, which may throw.
  query.finalize();

  // The operation id appears both in the record and in its context, and both must equal the id
  // asked for. A column changed without rewriting the record, or the reverse, is caught here on
  // the next read.
  if (record.operationId != operationId || record.context.operationId != operationId ||
      record.context.planHash != planHash || applicationOf(record) != applicationId ||
      releaseOf(record) != releaseId || record.context.generation != generation ||
      corvel::rawValue(record.state) != state || record.checkpoint != checkpoint ||
      !isActivationMode(mode)) {
    throw inconsistentRecord();
  }
  // An error of the hash computation itself (an invalid stored plan) passes on.
  if (record.context.plan.planHash() != planHash) throw inconsistentRecord();
  return record;
}

void persistDatabasePlanActivationV2(RuntimeJournalDatabase& database,
                                     const RuntimeDatabasePlanActivationRecordV2& record,
                                     const std::optional<RuntimeJournalTime>& terminalAt,
                                     RuntimeJournalTime now) {
  // Rewrites the record and the state, checkpoint and time columns, but not the plan hash, mode,
  // application, release or generation. The caller must leave those parts of the context as begin
  // stored them, or the next read-back fails.
  const std::vector<std::uint8_t> blob = encodeDatabasePlanActivationV2(record);
  RuntimeJournalStatement update = database.prepare(
      "UPDATE database_plan_activations_v2\n"
      "SET state = ?, checkpoint = ?, record_blob = ?, updated_at = ?,\n"
      "    terminal_at = ?\n"
      "WHERE operation_id = ?");
  update.bindText(1, corvel::rawValue(record.state));
  update.bindText(2, record.checkpoint);
  update.bindData(3, blob);
  update.bindDate(4, now);
  // Finish and fail pass a time here. The steps and the interruption pass pass nullopt, since
  // their activations are still open.
  update.bindDate(5, terminalAt);
  update.bindText(6, record.operationId);
  update.run();
  // An update that matches no row is not an SQL error, so without this check a step could report
  // success for an operation that has no row.
  if (changedRows(database) != 1) throw RuntimeJournalError::recordNotFound(record.operationId);
}

std::optional<RuntimeDatabasePlanActivationRecordV2> databasePlanActivationForIdempotencyKeyV2(
    RuntimeJournalDatabase& database, const std::string& idempotencyKey) {
  // The lookup only finds the id. The record itself goes through requiredDatabasePlanActivationV2,
  // so a replayed request gets the same agreement checks as a read by id.
  std::optional<std::string> operationId;
  {
    RuntimeJournalStatement query = database.prepare(
        "SELECT operation_id\nFROM database_plan_activations_v2\nWHERE idempotency_key = ?");
    query.bindText(1, idempotencyKey);
    // An unknown key is a normal answer, not an error: begin takes nullopt to mean a new request.
    if (!query.step()) return std::nullopt;
    operationId = query.requiredString(0);
  }
  return requiredDatabasePlanActivationV2(database, *operationId);
}

// An unknown attachment throws instead of returning false, so callers can tell "not attached" from
// "no such attachment".
bool databaseAttachmentIsDesiredAttachedV2(RuntimeJournalDatabase& database,
                                           const std::string& attachmentId) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT desired_state\nFROM database_attachments_v2\nWHERE attachment_id = ?");
  query.bindText(1, attachmentId);
  if (!query.step()) throw RuntimeJournalError::recordNotFound(attachmentId);
  return query.requiredString(0) == "attached";
}

void validateDatabasePlanAttachmentsV2(RuntimeJournalDatabase& database,
                                       const corvel::RuntimePlanV2& plan) {
  // Compares in one direction: each attachment in the plan must equal the stored snapshot found by
  // its attachment and database ids. Stored attachments that the plan leaves out are not looked
  // at, and a plan with none passes.
  for (const auto& attachment : plan.databaseAttachments) {
    const corvel::RuntimeDatabaseAttachmentV2 stored = requiredDatabaseAttachmentSnapshot(
        database, attachment.attachmentId, attachment.databaseId);
    if (stored != attachment) {
      throw RuntimeJournalError::planConflict(plan.basePlan.identity.releaseId);
    }
  }
}

void validateReusableActiveArtifactV2(RuntimeJournalDatabase& database,
                                      const corvel::RuntimePlanV2& plan,
                                      const std::optional<std::string>& activeReleaseId) {
  // One refusal for every failed condition below, so the caller learns that reuse is impossible
  // but not which check stopped it.
  auto refused = [] {
    return RuntimeJournalError::invalidTransition(
        "configuration-only activation cannot reuse the active artifact");
  };
  // An application without an active release has nothing to reuse. Begin passes its
  // previousReleaseId here, which may be empty even for a known application.
  if (!activeReleaseId) throw refused();
  const auto release = releaseExecutionRecordInternal(database, *activeReleaseId);
  if (!release || !release->plan) throw refused();
  // The id came from the application row; the release row must confirm the active role itself.
  if (release->role != RuntimeReleaseRole::active) throw refused();
  const corvel::RuntimePlanV1& active = *release->plan;
  const corvel::RuntimePlanV1& next = plan.basePlan;
  // These fields must be equal for the old artifact to serve the new plan. Fields outside the list
  // may differ: a new display name, for example, does not prevent reuse.
  if (active.sourceSHA256 != next.sourceSHA256 || active.build != next.build ||
      active.service != next.service || active.egress != next.egress ||
      active.policyRevision != next.policyRevision) {
    throw refused();
  }
  // Build secrets went into the artifact, so a new version of one rules out reuse. Other secrets
  // may change. The lists are compared in order, so the same build secrets listed in another order
  // are refused too.
  if (buildSecretReferences(active) != buildSecretReferences(next)) throw refused();
  if (!release->artifactReference || !release->ociDigest) throw refused();
  const corvel::RuntimeInspectionSummaryV1& inspection = release->inspection;
  // A passed status is not enough: the inspected digest must equal the release's OCI digest, so
  // that the result belongs to the artifact being reused.
  if (inspection.status != corvel::RuntimeInspectionStatusV1::passed ||
      !inspection.violationCodes.empty() || !inspection.inspectedArtifactDigest ||
      *inspection.inspectedArtifactDigest != *release->ociDigest) {
    throw refused();
  }
}

std::optional<RuntimeDatabasePlanActivationContextV2> activeDatabasePlanContextV2(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId,
    const std::string& releaseId) {
  // A release without a V2 plan gives nullopt, the one outcome that is neither a context nor an
  // error. From here on, gaps and contradictions throw.
  const std::optional<corvel::RuntimePlanV2> companion =
      databaseRuntimePlanV2Internal(database, releaseId);
  if (!companion) return std::nullopt;
  std::vector<std::string> operationIds;
  {
    RuntimeJournalStatement query = database.prepare(
        "SELECT operation_id\nFROM database_plan_activations_v2\n"
        "WHERE runtime_application_id = ?\n  AND release_id = ?\n  AND plan_hash = ?\n"
        "  AND state = 'succeeded'\nORDER BY operation_id");
    query.bindText(1, runtimeApplicationId);
    query.bindText(2, releaseId);
    // Binding the hash of the release's own V2 plan leaves out activations of the same release id
    // that ran with another plan.
    query.bindText(3, companion->planHash());
    while (query.step()) operationIds.push_back(query.requiredString(0));
  }
  // Exactly one match is required. None, for example while the activation is still running, is a
  // plan conflict just as two are.
  if (operationIds.size() != 1) throw RuntimeJournalError::planConflict(releaseId);
  const Record record = requiredDatabasePlanActivationV2(database, operationIds.front());
  const auto& identity = record.context.plan.basePlan.identity;
  // Checks the decoded record, not just the columns the query filtered on. The whole plan is
  // compared with the release's copy, and the late steps must have left their evidence: candidate,
  // route, persisted observation and revoked bindings.
  if (record.state != RuntimeOperationStateV1::succeeded ||
      record.checkpoint != kDatabasePlanCheckpointActive || record.context.plan != *companion ||
      identity.runtimeApplicationId != runtimeApplicationId || identity.releaseId != releaseId ||
      !record.observedPersisted || !record.replacedBindingsRevoked || !record.candidate ||
      record.candidate->runtimeInstanceId != record.context.runtimeInstanceId || !record.route) {
    throw incompleteActiveEvidence();
  }
  // The release row is a second witness. Its instance, URL, route and generation must match the
  // activation record and its three progress flags must be set, or no context is returned.
  const auto release = releaseExecutionRecordInternal(database, releaseId);
  if (!release || release->role != RuntimeReleaseRole::active ||
      release->runtimeApplicationId != runtimeApplicationId ||
      release->generation != record.context.generation ||
      release->runtimeInstanceId != record.candidate->runtimeInstanceId ||
      release->providerInstanceId != record.candidate->providerInstanceId ||
      release->localURL != record.candidate->localURL ||
      release->routeBindingId != record.route->routeBindingId || !release->candidateHealthy ||
      !release->gatewayActivated || !release->controlPlaneRecorded) {
    throw incompleteActiveEvidence();
  }
  return record.context;
}

std::vector<RuntimeOwnedResourceRecord> ownedDatabasePlanResourcesV2(
    const std::vector<RuntimePlanAdapterResource>& resources,
    const RuntimeDatabasePlanActivationRecordV2& record) {
  std::vector<RuntimePlanAdapterResource> distinct;
  // Maps a resource id to its position in `distinct`. For ids a, b, a the third emplace inserts
  // nothing and returns position 0, so the repeat is compared with the first a.
  std::map<std::string, std::size_t> byId;
  for (const RuntimePlanAdapterResource& resource : resources) {
    const auto [found, inserted] = byId.emplace(resource.resourceId, distinct.size());
    if (inserted) {
      distinct.push_back(resource);
    } else if (distinct[found->second] != resource) {
      // An exact repeat is dropped, but one id with a different kind, provider or other content is
      // ambiguous and refused.
      throw RuntimeJournalError::planConflict(resource.resourceId);
    }
  }
  if (distinct.size() > kDatabasePlanAdapterResourcesMaximum) {
    throw RuntimeJournalError::boundExceeded("database_plan_adapter_resources");
  }
  const corvel::RuntimePlanV1& base = record.context.plan.basePlan;
  // The base plan's hash and the V2 plan's hash are different values, and each gets its own label
  // below.
  const std::string baseHash = base.planHash();
  // The stored hash is written into the labels, so it is first recomputed from the plan to make
  // sure the labels describe that plan.
  if (record.context.plan.planHash() != record.context.planHash) {
    throw RuntimeJournalError::planConflict(record.operationId);
  }
  // Sorting by kind text, resource id and provider id makes the output independent of the order in
  // which the adapter listed the resources. The cref calls let the tuples hold references, so
  // comparing copies no id strings.
  std::sort(distinct.begin(), distinct.end(),
            [](const RuntimePlanAdapterResource& left, const RuntimePlanAdapterResource& right) {
              return std::make_tuple(corvel::rawValue(left.kind), std::cref(left.resourceId),
                                     std::cref(left.providerId)) <
                     std::make_tuple(corvel::rawValue(right.kind), std::cref(right.resourceId),
                                     std::cref(right.providerId));
            });
  std::vector<RuntimeOwnedResourceRecord> owned;
  owned.reserve(distinct.size());
  for (const RuntimePlanAdapterResource& resource : distinct) {
    // Everything except the id, kind and provider comes from the activation's context and
    // operation id, not from its checkpoint. The same resources therefore give the same records at
    // each later step, which the existence checks rely on. The version and release labels both
    // carry the release id.
    RuntimeOwnedResourceRecord entry{
        .resourceId = resource.resourceId,
        .kind = resource.kind,
        .providerId = resource.providerId,
        .workspaceId = base.workspaceId,
        .runtimeApplicationId = base.identity.runtimeApplicationId,
        .releaseId = base.identity.releaseId,
        .runtimeInstanceId = record.context.runtimeInstanceId,
        .generation = record.context.generation,
        .ownershipLabels = {
            {"io.tavrin.owner", "runtime-agent"},
            {"io.tavrin.workspace-id", base.workspaceId},
            {"io.tavrin.app-id", base.identity.runtimeApplicationId},
            {"io.tavrin.version-id", base.identity.releaseId},
            {"io.tavrin.release-id", base.identity.releaseId},
            {"io.tavrin.runtime-instance-id", record.context.runtimeInstanceId},
            {"io.tavrin.generation", std::to_string(record.context.generation)},
            {"io.tavrin.operation-id", record.operationId},
            {"io.tavrin.plan-hash", baseHash},
            {"io.tavrin.database-plan-hash", record.context.planHash},
        }};
    entry.validate();
    owned.push_back(std::move(entry));
  }
  return owned;
}

void upsertDatabasePlanResourcesV2(RuntimeJournalDatabase& database,
                                   const std::vector<RuntimePlanAdapterResource>& resources,
                                   const RuntimeDatabasePlanActivationRecordV2& record,
                                   RuntimeJournalTime now) {
  // The whole list is built before the loop writes its first row, so a duplicate conflict or an
  // exceeded limit leaves no resource written by this call.
  for (const RuntimeOwnedResourceRecord& resource :
       ownedDatabasePlanResourcesV2(resources, record)) {
    upsertExactResource(database, resource, /*updateReleaseIdentity=*/false, now);
  }
}

void requireDatabasePlanResourcesRecordedV2(
    RuntimeJournalDatabase& database, const std::vector<RuntimePlanAdapterResource>& resources,
    const RuntimeDatabasePlanActivationRecordV2& record) {
  // Rebuilds the ownership records and looks for them, writing nothing. An empty resource list
  // passes.
  for (const RuntimeOwnedResourceRecord& resource :
       ownedDatabasePlanResourcesV2(resources, record)) {
    if (!exactResourceExists(database, resource)) {
      throw RuntimeJournalError::planConflict(record.operationId);
    }
  }
}

namespace {

/// A step whose evidence is already recorded answers again when `given` is that same evidence
/// and its resources are still journaled; other evidence is a plan conflict.
template <class Evidence>
bool stepAlreadyRecorded(RuntimeJournalDatabase& database, const std::string& operationId,
                         const Record& record, const std::optional<Evidence>& recorded,
                         const Evidence& given,
                         const std::vector<RuntimePlanAdapterResource>& resources) {
  // Steps call this before requireCheckpoint, so a repeated call is still answered after the
  // activation has moved on or ended. False means that the step has not run and must go through
  // the checkpoint check.
  if (!recorded) return false;
  if (*recorded != given) throw RuntimeJournalError::planConflict(operationId);
  // Equal evidence is not enough for a replay: if a resource row has since gone or changed, the
  // repeat fails instead of confirming something no longer journaled.
  requireDatabasePlanResourcesRecordedV2(database, resources, record);
  return true;
}

}  // namespace

std::size_t markRunningDatabasePlanActivationsInterruptedV2(RuntimeJournalDatabase& database,
                                                            RuntimeJournalTime now) {
  // The ids are collected first because the loop below changes the state column that this query
  // filters on.
  std::vector<std::string> operationIds;
  {
    RuntimeJournalStatement query = database.prepare(
        "SELECT operation_id FROM database_plan_activations_v2 WHERE state = 'running' "
        "ORDER BY created_at, operation_id");
    while (query.step()) operationIds.push_back(query.requiredString(0));
  }
  for (const std::string& operationId : operationIds) {
    Record record = requiredDatabasePlanActivationV2(database, operationId);
    // Only the state changes. The checkpoint stays, so the activation can go on from the step it
    // had reached. Pending activations are not selected and remain pending.
    record.state = RuntimeOperationStateV1::interrupted;
    persistDatabasePlanActivationV2(database, record, std::nullopt, now);
  }
  return operationIds.size();
}

// --- begin ---

RuntimeDatabasePlanActivationRecordV2 RuntimeStateJournal::beginDatabasePlanActivationV2(
    const corvel::RuntimeDeployPlanV2Request& request) {
  // Validation and hashing happen before the work is queued, so a malformed request never reaches
  // the database.
  request.validate();
  const std::string requestHash = request.requestHash();
  const std::string mode(corvel::rawValue(request.activationMode));
  return onQueue([&](RuntimeJournalDatabase& database) {
    // A known idempotency key never starts a second activation: it either returns the existing one
    // or is refused as a conflict.
    if (auto existing =
            databasePlanActivationForIdempotencyKeyV2(database, request.idempotencyKey)) {
      // The request hash is not part of the decoded record, and the read-back only checks that the
      // mode is a known value, so both are read from the row for comparison with this request.
      RuntimeJournalStatement query = database.prepare(
          "SELECT request_hash, plan_hash, activation_mode FROM database_plan_activations_v2 "
          "WHERE operation_id = ?");
      query.bindText(1, existing->operationId);
      const bool same = query.step() && query.requiredString(0) == requestHash &&
                        query.requiredString(1) == request.planHash &&
                        query.requiredString(2) == mode &&
                        existing->context.idempotencyKey == request.idempotencyKey &&
                        existing->context.plan == request.plan;
      if (!same) throw RuntimeJournalError::idempotencyConflict(request.idempotencyKey);
      // Returns the activation as it stands now, which may be many steps on or already failed, not
      // the pending record the first call returned.
      return *existing;
    }

    // The id, time, hashes and canonical bytes are prepared before the transaction opens, so an
    // encoding error there leaves nothing to undo.
    const RuntimeJournalTime now = now_();
    const std::string operationId = newRuntimeJournalId();
    const corvel::RuntimePlanV1& base = request.plan.basePlan;
    const std::vector<std::uint8_t> canonicalBase = base.canonicalJSONData();
    const std::vector<std::uint8_t> canonicalPlan = request.plan.canonicalJSONData();
    const std::string baseHash = base.planHash();
    const std::string& applicationId = base.identity.runtimeApplicationId;
    const std::string& releaseId = base.identity.releaseId;

    Record record = database.transaction([&] {
      // An activation creates its own release row, so the release id must be new. Sending the same
      // release again under another idempotency key ends here.
      if (releaseIdentity(database, releaseId)) throw RuntimeJournalError::planConflict(releaseId);
      std::optional<std::string> previousReleaseId;
      if (const auto application = applicationIdentity(database, applicationId)) {
        // An existing application must have the same workspace and local record. The control-plane
        // id counts only once one is stored: none stored accepts the request's value, a different
        // stored one is refused. A named candidate or an unfinished operation also blocks, which
        // keeps activations of one application from overlapping.
        const bool conflicting =
            application->workspaceId != base.workspaceId ||
            application->localRecordId != base.identity.localRecordId ||
            (application->controlPlaneAppId &&
             application->controlPlaneAppId != base.identity.controlPlaneAppId) ||
            application->candidateReleaseId.has_value() ||
            hasNonterminalOperation(database, applicationId);
        if (conflicting) {
          throw RuntimeJournalError::invalidTransition(
              "application already has a conflicting activation");
        }
        // Kept in the context so that the route check can later confirm that this release is still
        // the active one. It stays empty if the application has none.
        previousReleaseId = application->activeReleaseId;
      } else {
        // An application seen for the first time has no active release, so reuse is refused before
        // a row is inserted for it.
        if (request.activationMode ==
            corvel::RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact) {
          throw RuntimeJournalError::invalidTransition(
              "active-artifact reuse requires an active application");
        }
        insertApplication(database, applicationId, base.workspaceId, base.identity.localRecordId,
                          base.identity.controlPlaneAppId, base.displayName, now);
      }
      if (request.activationMode ==
          corvel::RuntimeDeployPlanV2ActivationMode::reuseActiveArtifact) {
        validateReusableActiveArtifactV2(database, request.plan, previousReleaseId);
      }
      // Reads the stored attachments inside the transaction that records the intent, so a plan
      // made from outdated attachment data is refused before its release row exists.
      validateDatabasePlanAttachmentsV2(database, request.plan);
      // Taken in the same transaction that inserts the release, so the number and the row using it
      // are committed together. The application row exists by now in both branches.
      const std::uint64_t generation = nextGeneration(database, applicationId);
      {
        // Stores both plans with their hashes. The V2 hash column is the one updatePlanRelease
        // later matches on. Parameter 11 is used twice, which gives the row equal creation and
        // update times.
        RuntimeJournalStatement insert = database.prepare(
            "INSERT INTO releases (release_id, runtime_application_id, generation, role, "
            "plan_schema, plan_hash, request_hash, canonical_plan, runtime_plan_v2_hash, "
            "canonical_runtime_plan_v2, source_sha256, lifecycle, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 'candidate', ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'prepared', ?11, ?11)");
        insert.bindText(1, releaseId);
        insert.bindText(2, applicationId);
        insert.bindUInt64(3, generation);
        insert.bindText(4, base.schema);
        insert.bindText(5, baseHash);
        insert.bindText(6, requestHash);
        insert.bindData(7, canonicalBase);
        insert.bindText(8, request.planHash);
        insert.bindData(9, canonicalPlan);
        insert.bindText(10, base.sourceSHA256);
        insert.bindDate(11, now);
        insert.run();
      }
      insertSecretReferences(database, base.secrets, releaseId);
      // Makes this release the application's candidate. That blocks another begin for the
      // application until the mark is cleared, which the fail path does for its own release.
      nameCandidateRelease(database, applicationId, base, releaseId, generation, now);
      // The context written here stays fixed for the life of the activation; later steps only add
      // evidence and move the state and checkpoint. With operation id "abc" the instance id is
      // "runtime-v2-abc".
      Record created{
          .operationId = operationId,
          .state = RuntimeOperationStateV1::pending,
          .checkpoint = std::string(kDatabasePlanCheckpointIntentRecorded),
          .context = {.operationId = operationId,
                      .idempotencyKey = request.idempotencyKey,
                      .plan = request.plan,
                      .planHash = request.planHash,
                      .generation = generation,
                      .runtimeInstanceId = std::string(kRuntimeInstancePrefix) + operationId,
                      .previousReleaseId = previousReleaseId},
      };
      const std::vector<std::uint8_t> blob = encodeDatabasePlanActivationV2(created);
      RuntimeJournalStatement insert = database.prepare(
          "INSERT INTO database_plan_activations_v2 (operation_id, idempotency_key, "
          "request_hash, plan_hash, activation_mode, runtime_application_id, release_id, "
          "generation, state, checkpoint, record_blob, created_at, updated_at, terminal_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, NULL)");
      insert.bindText(1, operationId);
      insert.bindText(2, request.idempotencyKey);
      insert.bindText(3, requestHash);
      insert.bindText(4, request.planHash);
      insert.bindText(5, mode);
      insert.bindText(6, applicationId);
      insert.bindText(7, releaseId);
      insert.bindUInt64(8, generation);
      // State and checkpoint are taken from the same object that was encoded, so the columns and
      // the record agree on the first read-back. Parameter 12 fills both time columns.
      insert.bindText(9, corvel::rawValue(created.state));
      insert.bindText(10, created.checkpoint);
      insert.bindData(11, blob);
      insert.bindDate(12, now);
      insert.run();
      return created;
    });
    setPrivateDatabasePermissions();
    return record;
  });
}

// --- steps ---

RuntimeDatabasePlanActivationRecordV2 RuntimeStateJournal::recordDatabasePlanArtifactV2(
    const std::string& operationId, const RuntimeDatabasePlanArtifactV2& artifact) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    Record record = requiredDatabasePlanActivationV2(database, operationId);
    // Compares the whole evidence, inspection included. Sending the same artifact again is
    // harmless; a different one after the first was recorded is a conflict.
    if (stepAlreadyRecorded(database, operationId, record, record.artifact, artifact,
                            artifact.artifact.resources)) {
      return record;
    }
    requireCheckpoint(record, {kDatabasePlanCheckpointIntentRecorded});
    const corvel::RuntimeInspectionSummaryV1& inspection = artifact.inspection;
    // The inspection must have passed without violations and must name this very artifact's
    // digest. Otherwise a result for another image could let this one through.
    if (inspection.status != corvel::RuntimeInspectionStatusV1::passed ||
        !inspection.violationCodes.empty() || !inspection.inspectedArtifactDigest ||
        *inspection.inspectedArtifactDigest != artifact.artifact.ociDigest) {
      throw RuntimeJournalError::invalidTransition("database-plan artifact is not verified");
    }
    // Changes only the local copy. If the transaction below throws, the stored activation keeps
    // its old checkpoint and the step can be tried again.
    record.artifact = artifact;
    advance(record, kDatabasePlanCheckpointArtifactPrepared);
    const RuntimeJournalTime now = now_();
    // The resources, the release row and the activation row belong to one step, so they share one
    // transaction. A checkpoint on its own would claim evidence that the other tables lack.
    database.transaction([&] {
      upsertDatabasePlanResourcesV2(database, artifact.artifact.resources, record, now);
      // The check above has already refused violations, so the list is empty here and the column
      // receives the JSON for an empty list.
      std::vector<std::string> codes = inspection.violationCodes;
      std::sort(codes.begin(), codes.end());
      const std::string codesJSON = sortedJSON(codes);
      updatePlanRelease(
          database, record,
          "artifact_reference = ?, oci_digest = ?, inspection_status = ?, "
          "inspected_artifact_digest = ?, violation_codes_json = ?, observed_source_sha256 = ?",
          6,
          [&](RuntimeJournalStatement& update) {
            update.bindText(1, artifact.artifact.reference);
            update.bindText(2, artifact.artifact.ociDigest);
            update.bindText(3, corvel::rawValue(inspection.status));
            update.bindText(4, inspection.inspectedArtifactDigest);
            update.bindData(5, corvel::asBytes(codesJSON));
            // The observed source hash is taken from the plan, as the artifact evidence is not
            // consulted for it.
            update.bindText(6, record.context.plan.basePlan.sourceSHA256);
          },
          now);
      persistDatabasePlanActivationV2(database, record, std::nullopt, now);
    });
    setPrivateDatabasePermissions();
    return record;
  });
}

RuntimeDatabasePlanActivationRecordV2 RuntimeStateJournal::recordDatabasePlanAttachmentsPreparedV2(
    const std::string& operationId, const RuntimeDatabasePlanPreparedAttachmentsV2& prepared) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    Record record = requiredDatabasePlanActivationV2(database, operationId);
    if (stepAlreadyRecorded(database, operationId, record, record.prepared, prepared,
                            prepared.resources)) {
      return record;
    }
    requireCheckpoint(record, {kDatabasePlanCheckpointArtifactPrepared});
    // Checks the prepared attachments against the plan in the journal, not one supplied by the
    // caller, and does so before the record is changed.
    prepared.validate(record.context.plan);
    record.prepared = prepared;
    advance(record, kDatabasePlanCheckpointAttachmentsPrepared);
    const RuntimeJournalTime now = now_();
    // This step has no columns in the release row, so only the resources and the activation are
    // written.
    database.transaction([&] {
      upsertDatabasePlanResourcesV2(database, prepared.resources, record, now);
      persistDatabasePlanActivationV2(database, record, std::nullopt, now);
    });
    setPrivateDatabasePermissions();
    return record;
  });
}

RuntimeDatabasePlanActivationRecordV2 RuntimeStateJournal::recordDatabasePlanCandidateV2(
    const std::string& operationId, const RuntimeDatabasePlanCandidateV2& candidate) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    Record record = requiredDatabasePlanActivationV2(database, operationId);
    if (stepAlreadyRecorded(database, operationId, record, record.candidate, candidate,
                            candidate.resources)) {
      return record;
    }
    requireCheckpoint(record, {kDatabasePlanCheckpointAttachmentsPrepared});
    if (candidate.runtimeInstanceId != record.context.runtimeInstanceId ||
        !isLoopbackCandidateURL(candidate.localURL)) {
      throw RuntimeJournalError::invalidTransition("database-plan candidate identity is invalid");
    }
    record.candidate = candidate;
    advance(record, kDatabasePlanCheckpointCandidateStarted);
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      upsertDatabasePlanResourcesV2(database, candidate.resources, record, now);
      // The lifecycle value is a literal, not a placeholder, so boundCount is 3 although four
      // columns are set.
      updatePlanRelease(
          database, record,
          "runtime_instance_id = ?, provider_instance_id = ?, local_url = ?, lifecycle = 'ready'",
          3,
          [&](RuntimeJournalStatement& update) {
            update.bindText(1, candidate.runtimeInstanceId);
            update.bindText(2, candidate.providerInstanceId);
            update.bindText(3, candidate.localURL);
          },
          now);
      persistDatabasePlanActivationV2(database, record, std::nullopt, now);
    });
    setPrivateDatabasePermissions();
    return record;
  });
}

RuntimeDatabasePlanActivationRecordV2 RuntimeStateJournal::recordDatabasePlanCandidateHealthyV2(
    const std::string& operationId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    Record record = requiredDatabasePlanActivationV2(database, operationId);
    // There is no evidence argument to compare, so a repeat is recognised by progress alone: the
    // checkpoint is this one, or a route, which needs a healthy candidate, is already recorded.
    if (record.checkpoint == kDatabasePlanCheckpointCandidateHealthy || record.route) return record;
    requireCheckpoint(record, {kDatabasePlanCheckpointCandidateStarted});
    if (!record.candidate) {
      throw RuntimeJournalError::invalidTransition("database-plan candidate is missing");
    }
    advance(record, kDatabasePlanCheckpointCandidateHealthy);
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      // With no values of its own, the update binds the time at index 1 and the release and hash
      // after it. The empty callback only satisfies the parameter.
      updatePlanRelease(
          database, record, "candidate_healthy = 1", 0, [](RuntimeJournalStatement&) {}, now);
      persistDatabasePlanActivationV2(database, record, std::nullopt, now);
    });
    setPrivateDatabasePermissions();
    return record;
  });
}

RuntimeDatabasePlanActivationRecordV2 RuntimeStateJournal::recordDatabasePlanRouteV2(
    const std::string& operationId, const RuntimeDatabasePlanRouteV2& route) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    Record record = requiredDatabasePlanActivationV2(database, operationId);
    if (stepAlreadyRecorded(database, operationId, record, record.route, route, route.resources)) {
      return record;
    }
    // Two predecessors are possible because only plans with a SQLite attachment go through the
    // writer handoff. Other plans come straight from the healthy checkpoint.
    requireCheckpoint(record, {kDatabasePlanCheckpointCandidateHealthy,
                               kDatabasePlanCheckpointSQLiteCandidateWritersActivated});
    // The checkpoint list alone would let a SQLite plan through at the healthy checkpoint. This
    // stops it, so traffic is not routed to a candidate whose writers are not yet active.
    if (databasePlanHasSQLiteAttachmentV2(record.context.plan) &&
        record.sqliteCandidateWritersActivated != true) {
      throw RuntimeJournalError::invalidTransition(
          "database-plan route cannot precede SQLite writer activation");
    }
    record.route = route;
    advance(record, kDatabasePlanCheckpointRouteActivated);
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      upsertDatabasePlanResourcesV2(database, route.resources, record, now);
      // The gateway flag changes in the same update as the binding id, so the release never shows
      // an active gateway without its route.
      updatePlanRelease(
          database, record, "route_binding_id = ?, gateway_activated = 1", 1,
          [&](RuntimeJournalStatement& update) { update.bindText(1, route.routeBindingId); }, now);
      persistDatabasePlanActivationV2(database, record, std::nullopt, now);
    });
    setPrivateDatabasePermissions();
    return record;
  });
}

RuntimeDatabasePlanActivationRecordV2
RuntimeStateJournal::recordDatabasePlanReplacedBindingsRevokedV2(const std::string& operationId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    Record record = requiredDatabasePlanActivationV2(database, operationId);
    // The flag, not the checkpoint, marks a replay, so a repeat is still answered after finish has
    // moved the checkpoint on.
    if (record.replacedBindingsRevoked) return record;
    // Bindings of the replaced release may go only after the new activation's observation has been
    // persisted. Revoking earlier could leave the old release without access while it is still
    // needed.
    requireCheckpoint(record, {kDatabasePlanCheckpointObservedPersisted});
    if (!record.observedPersisted) {
      throw RuntimeJournalError::invalidTransition(
          "old bindings cannot be revoked before activation");
    }
    record.replacedBindingsRevoked = true;
    advance(record, kDatabasePlanCheckpointReplacedBindingsRevoked);
    // A single update is enough here, so no explicit transaction is opened. The release row is not
    // touched.
    persistDatabasePlanActivationV2(database, record, std::nullopt, now_());
    setPrivateDatabasePermissions();
    return record;
  });
}

RuntimeDatabasePlanActivationRecordV2 RuntimeStateJournal::finishDatabasePlanActivationV2(
    const std::string& operationId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    Record record = requiredDatabasePlanActivationV2(database, operationId);
    if (record.state == RuntimeOperationStateV1::succeeded) return record;
    // Revoking the replaced bindings is the last step, so an activation cannot be completed while
    // that is still outstanding.
    requireCheckpoint(record, {kDatabasePlanCheckpointReplacedBindingsRevoked});
    if (!record.observedPersisted || !record.replacedBindingsRevoked) {
      throw RuntimeJournalError::invalidTransition("database-plan activation is incomplete");
    }
    record.state = RuntimeOperationStateV1::succeeded;
    record.checkpoint = std::string(kDatabasePlanCheckpointActive);
    const RuntimeJournalTime now = now_();
    // Writes the activation row and nothing else, with one time for both the update and the end.
    // The release must have become active by other means, because activeDatabasePlanContextV2
    // checks its role and flags against this record.
    persistDatabasePlanActivationV2(database, record, now, now);
    setPrivateDatabasePermissions();
    return record;
  });
}

void RuntimeStateJournal::failDatabasePlanActivationV2(const std::string& operationId,
                                                       const std::string& checkpoint) {
  // The prefix keeps failure checkpoints apart from the step checkpoints and still shows where the
  // activation stopped. The length check runs on the joined text, as that is what gets stored.
  const std::string failureCheckpoint =
      std::string(kDatabasePlanFailedCheckpointPrefix) + checkpoint;
  if (!isBoundedText(operationId, kDatabasePlanFailureIdentifierMaximumBytes) ||
      !isBoundedText(failureCheckpoint, kDatabasePlanFailureIdentifierMaximumBytes)) {
    throw RuntimeJournalError::boundExceeded("database_plan_activation_failure");
  }
  onQueue([&](RuntimeJournalDatabase& database) {
    Record record = requiredDatabasePlanActivationV2(database, operationId);
    // A second failure report is accepted but changes nothing: the checkpoint and end time of the
    // first one stay, even if the new call names another checkpoint.
    if (record.state == RuntimeOperationStateV1::failed) return;
    // Once the observation is persisted the activation can only go forward. Before that point a
    // pending, running or interrupted activation may be failed.
    if (record.state == RuntimeOperationStateV1::succeeded ||
        record.state == RuntimeOperationStateV1::cancelled || record.observedPersisted) {
      throw RuntimeJournalError::invalidTransition(
          "observed database-plan activation cannot be failed");
    }
    const RuntimeJournalTime now = now_();
    record.state = RuntimeOperationStateV1::failed;
    record.checkpoint = failureCheckpoint;
    database.transaction([&] {
      updateReleaseRole(database, releaseOf(record), RuntimeReleaseRole::failed, now);
      // The candidate fields are cleared only if they still name this release. When r1 fails while
      // the candidate is r2, both fields keep their values. SQLite evaluates the expressions
      // against the old row, so clearing the release id does not affect the test for the
      // generation.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE applications SET\n"
          "    candidate_generation = CASE WHEN candidate_release_id = ?1 THEN NULL\n"
          "        ELSE candidate_generation END,\n"
          "    candidate_release_id = CASE WHEN candidate_release_id = ?1 THEN NULL\n"
          "        ELSE candidate_release_id END,\n"
          "    updated_at = ?2\n"
          "WHERE runtime_application_id = ?3");
      update.bindText(1, releaseOf(record));
      update.bindDate(2, now);
      update.bindText(3, applicationOf(record));
      update.run();
      // Shares the transaction with the role change and the cleared candidate, so a failed
      // activation cannot go on blocking the application through a leftover candidate mark.
      persistDatabasePlanActivationV2(database, record, now, now);
    });
    setPrivateDatabasePermissions();
  });
}

// --- reads of completed activations ---

std::optional<RuntimeDatabasePlanActivationRecordV2>
RuntimeStateJournal::successfulDatabasePlanActivationV2(const std::string& releaseId) {
  if (!isBoundedIdentifier(releaseId)) throw RuntimeJournalError::boundExceeded("release_id");
  return onQueue([&](RuntimeJournalDatabase& database) -> std::optional<Record> {
    // Ids are collected first and the statement is closed before each record is read back with its
    // own query.
    std::vector<std::string> operationIds;
    {
      RuntimeJournalStatement query = database.prepare(
          "SELECT operation_id\nFROM database_plan_activations_v2\n"
          "WHERE release_id = ? AND state = 'succeeded'\nORDER BY operation_id");
      query.bindText(1, releaseId);
      while (query.step()) operationIds.push_back(query.requiredString(0));
    }
    std::vector<Record> records;
    for (const std::string& operationId : operationIds) {
      records.push_back(requiredDatabasePlanActivationV2(database, operationId));
    }
    // The records are read before they are counted, so a damaged row is reported as such even when
    // there are several. No row at all is a normal answer.
    if (records.size() >= 2) throw RuntimeJournalError::planConflict(releaseId);
    if (records.empty()) return std::nullopt;
    const Record& record = records.front();
    // Checks the decoded record again and demands the artifact evidence, so a caller receiving a
    // record can rely on that field being set.
    if (record.state != RuntimeOperationStateV1::succeeded || releaseOf(record) != releaseId ||
        !record.artifact) {
      throw RuntimeJournalError::corruptDatabase("database-plan activation evidence is incomplete");
    }
    return record;
  });
}

std::optional<RuntimeDatabasePlanActivationContextV2>
RuntimeStateJournal::activeDatabasePlanEvidenceV2(const std::string& runtimeApplicationId,
                                                  const std::string& releaseId) {
  // The identifiers are checked here because activeDatabasePlanContextV2 does no bounds check of
  // its own and is also called with ids already read from the journal.
  if (!isBoundedIdentifier(runtimeApplicationId) || !isBoundedIdentifier(releaseId)) {
    throw RuntimeJournalError::boundExceeded("database_plan_identity");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    return activeDatabasePlanContextV2(database, runtimeApplicationId, releaseId);
  });
}

RuntimeDatabaseBindingSnapshotV2 RuntimeStateJournal::readyDatabaseBinding(
    const std::string& databaseId, const std::string& attachmentId) {
  if (!isBoundedIdentifier(databaseId) || !isBoundedIdentifier(attachmentId)) {
    throw RuntimeJournalError::boundExceeded("database_binding");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    {
      // The join demands that the attachment belongs to this database. An unknown id, a mismatched
      // pair and a pair that is not ready all give the same refusal.
      RuntimeJournalStatement query = database.prepare(
          "SELECT d.observed_state, a.desired_state, a.observed_state\n"
          "FROM database_resources_v2 d\n"
          "JOIN database_attachments_v2 a\n  ON a.database_id = d.database_id\n"
          "WHERE d.database_id = ? AND a.attachment_id = ?");
      query.bindText(1, databaseId);
      query.bindText(2, attachmentId);
      if (!query.step() || query.requiredString(0) != "ready" ||
          query.requiredString(1) != "attached" || query.requiredString(2) != "ready") {
        throw RuntimeJournalError::invalidTransition(
            "database binding is not ready for explicit reveal");
      }
    }
    // Reached only when the database is ready and the attachment is wanted and ready. The status
    // check and both snapshot reads run in one queued call.
    return RuntimeDatabaseBindingSnapshotV2{
        .database = requiredDatabaseStatus(database, databaseId).database,
        .attachment = requiredDatabaseAttachmentSnapshot(database, attachmentId, databaseId)};
  });
}

void RuntimeStateJournal::validateDatabasePlanCandidateRouteV2(
    const RuntimeDatabasePlanActivationContextV2& context,
    const RuntimeDatabasePlanCandidateV2& candidate) {
  auto contextInvalid = [] {
    return RuntimeJournalError::invalidTransition("database-plan route context is invalid");
  };
  // These checks need only the arguments, so an invalid context is refused before any work is
  // queued. The hash is recomputed because the caller supplies both the plan and its hash.
  context.plan.validate();
  if (!isBoundedIdentifier(context.operationId)) throw contextInvalid();
  if (context.plan.planHash() != context.planHash) throw contextInvalid();
  if (candidate.runtimeInstanceId != context.runtimeInstanceId) throw contextInvalid();

  onQueue([&](RuntimeJournalDatabase& database) {
    const Record record = requiredDatabasePlanActivationV2(database, context.operationId);
    requireCheckpoint(record, {kDatabasePlanCheckpointCandidateHealthy,
                               kDatabasePlanCheckpointSQLiteCandidateWritersActivated});
    auto drifted = [] {
      return RuntimeJournalError::invalidTransition("database-plan route evidence drifted");
    };
    // The caller's context and candidate must equal the journaled ones in full. The earlier
    // evidence must be present and the later evidence absent, so a caller holding an outdated copy
    // cannot route with it.
    if (record.context != context || record.candidate != candidate || !record.artifact ||
        !record.prepared || record.route || record.observedPersisted ||
        record.replacedBindingsRevoked) {
      throw drifted();
    }
    const corvel::RuntimePlanV1& base = context.plan.basePlan;
    const std::string& releaseId = base.identity.releaseId;
    const auto companion = databaseRuntimePlanV2Internal(database, releaseId);
    if (!companion || *companion != context.plan) throw drifted();
    // The application must still be where begin left it: the same previous release active, and
    // this release with its generation as the candidate.
    const auto application = applicationStateInternal(database, base.identity.runtimeApplicationId);
    if (!application || application->activeReleaseId != context.previousReleaseId ||
        application->candidateReleaseId != releaseId ||
        application->candidateGeneration != context.generation) {
      throw drifted();
    }
    const auto release = releaseExecutionRecordInternal(database, releaseId);
    const RuntimePlanBuildArtifact& artifact = record.artifact->artifact;
    // Compares the release row with the plan, the artifact and the candidate. A value missing from
    // the row counts as a difference. The route id and the gateway and control-plane flags must
    // still be unset, as this check comes before routing.
    if (!release || release->role != RuntimeReleaseRole::candidate ||
        release->runtimeApplicationId != base.identity.runtimeApplicationId ||
        release->generation != context.generation || release->plan != base ||
        release->planHash != base.planHash() || release->artifactReference != artifact.reference ||
        release->ociDigest != artifact.ociDigest ||
        release->inspection != record.artifact->inspection ||
        release->runtimeInstanceId != candidate.runtimeInstanceId ||
        release->providerInstanceId != candidate.providerInstanceId ||
        release->localURL != candidate.localURL || release->routeBindingId ||
        !release->candidateHealthy || release->gatewayActivated || release->controlPlaneRecorded) {
      throw drifted();
    }
    // Covers the resources of the three steps completed so far. Each list is expanded separately,
    // so the limit of distinct resources applies per step, not to the sum.
    for (const auto* resources :
         {&artifact.resources, &record.prepared->resources, &candidate.resources}) {
      for (const RuntimeOwnedResourceRecord& owned :
           ownedDatabasePlanResourcesV2(*resources, record)) {
        if (!exactResourceExists(database, owned)) throw drifted();
      }
    }
    record.prepared->validate(context.plan);

    // With a SQLite attachment the three handoff marks are required: old writers quiet, leases
    // committed, new writers active. Without one the activation must stand at the healthy
    // checkpoint, so a SQLite checkpoint on such a plan is refused.
    const bool writersFirst = databasePlanHasSQLiteAttachmentV2(context.plan)
                                  ? record.sqlitePreviousWritersQuiesced == true &&
                                        record.sqliteWriterLeasesCommitted == true &&
                                        record.sqliteCandidateWritersActivated == true
                                  : record.checkpoint == kDatabasePlanCheckpointCandidateHealthy;
    if (!writersFirst) {
      throw RuntimeJournalError::invalidTransition(
          "database-plan route cannot precede SQLite writer activation");
    }
  });
}

std::vector<RuntimeDatabaseDesiredStateRecoveryCandidateV2>
RuntimeStateJournal::databaseDesiredStateRecoveryCandidatesV2() {
  return onQueue([&](RuntimeJournalDatabase& database) {
    std::vector<std::pair<std::string, std::string>> applications;
    {
      // Takes managed applications with both an active release and an active generation; the
      // others have no active release to recover. The order by id makes the result repeatable.
      RuntimeJournalStatement query = database.prepare(
          "SELECT runtime_application_id, active_release_id\nFROM applications\n"
          "WHERE state = 'managed'\n  AND active_release_id IS NOT NULL\n"
          "  AND active_generation IS NOT NULL\nORDER BY runtime_application_id");
      while (query.step())
        applications.emplace_back(query.requiredString(0), query.requiredString(1));
    }
    std::vector<RuntimeDatabaseDesiredStateRecoveryCandidateV2> candidates;
    for (const auto& [applicationId, releaseId] : applications) {
      // An active release without a V2 plan is normal and is skipped. One that has a V2 plan must
      // also have complete activation evidence, or the whole call throws.
      if (!databaseRuntimePlanV2Internal(database, releaseId)) continue;
      auto context = activeDatabasePlanContextV2(database, applicationId, releaseId);
      // The V2 plan was found just above, so an empty answer here is treated as lost evidence, not
      // as a release of another kind.
      if (!context) {
        throw RuntimeJournalError::corruptDatabase(
            "active V2 release lost its activation evidence");
      }
      // Several attachments may use one database. The set keeps each id once and sorted, so
      // attachments on db2, db1 and db2 give the statuses of db1 and db2.
      std::set<std::string> databaseIds;
      for (const auto& attachment : context->plan.databaseAttachments) {
        databaseIds.insert(attachment.databaseId);
      }
      RuntimeDatabaseDesiredStateRecoveryCandidateV2 candidate{.context = *context,
                                                               .databases = {}};
      for (const std::string& databaseId : databaseIds) {
        candidate.databases.push_back(requiredDatabaseStatus(database, databaseId));
      }
      // The active plan's attachments must still equal the stored snapshots. A difference is
      // reported as corruption here, whereas begin treats the same difference as a plan conflict.
      for (const auto& attachment : context->plan.databaseAttachments) {
        if (requiredDatabaseAttachmentSnapshot(database, attachment.attachmentId,
                                               attachment.databaseId) != attachment) {
          throw RuntimeJournalError::corruptDatabase("active V2 attachment evidence drifted");
        }
        RuntimeJournalStatement states = database.prepare(
            "SELECT desired_state, observed_state FROM database_attachments_v2 "
            "WHERE attachment_id = ?");
        states.bindText(1, attachment.attachmentId);
        // A missing row, a withdrawn attachment or one that is not ready stops recovery with an
        // error, so no partial list of candidates is returned.
        if (!states.step() || states.requiredString(0) != "attached" ||
            states.requiredString(1) != "ready") {
          throw RuntimeJournalError::invalidTransition(
              "active V2 attachment is not ready for recovery");
        }
      }
      // The assembled candidate is checked as a whole before it is moved into the result.
      candidate.validate();
      candidates.push_back(std::move(candidate));
    }
    return candidates;
  });
}

}  // namespace tavrin
