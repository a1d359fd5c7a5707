// Operations of the journal: the begin of a deployment, checkpoints with and without release
// evidence, status and list reads, cancellation and the reconciliation list after a restart.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;
using corvel::RuntimeOperationStatusV1;

// Walks the resources in order and stops at the first that is not recorded; a recorded one with
// another identity throws planConflict.
bool allResourcesExistExactly(RuntimeJournalDatabase& database,
                              const std::vector<RuntimeOwnedResourceRecord>& resources) {
  // With no resources the answer is true, so a checkpoint that carries none can still count as a
  // repeat. Resources after the first unrecorded one are not compared here; the callers hand them
  // to upsertExactResource when they go on to write.
  for (const RuntimeOwnedResourceRecord& resource : resources) {
    if (!exactResourceExists(database, resource)) return false;
  }
  return true;
}

// Tells whether the stored flag already covers the request. Asking for false is always covered,
// even when true is stored; asking for true while false is stored is not, so the call cannot be
// taken for a repeat and has to write.
bool sideEffectsFlagHeld(const RuntimeOperationStatusV1& operation, bool dockerSideEffectsApplied) {
  return !dockerSideEffectsApplied || operation.dockerSideEffectsApplied;
}

// Must run inside the caller's transaction, together with the resources and the event it belongs
// to. It leaves terminal_at alone, which fits callers that pass only nonterminal states.
void updateOperationProgress(RuntimeJournalDatabase& database, const std::string& operationId,
                             RuntimeOperationStateV1 state, const std::string& checkpoint,
                             bool dockerSideEffectsApplied, RuntimeJournalTime timestamp) {
  // MAX keeps the side-effects flag from ever going back to 0.
  RuntimeJournalStatement update = database.prepare(
      "UPDATE operations SET state = ?, checkpoint = ?, "
      "docker_side_effects_applied = MAX(docker_side_effects_applied, ?), updated_at = ? "
      "WHERE operation_id = ?");
  update.bindText(1, corvel::rawValue(state));
  update.bindText(2, checkpoint);
  update.bindBool(3, dockerSideEffectsApplied);
  update.bindDate(4, timestamp);
  update.bindText(5, operationId);
  update.run();
  // SQLite counts a matched row as changed even when the new values equal the old ones, so 0 means
  // that no operation has this id. The count belongs to the latest write, so no other write may
  // come between run() and this check.
  if (changedRows(database) != 1) throw RuntimeJournalError::recordNotFound(operationId);
}

// Used to recognise a repeated checkpoint. Evidence that differs gives false and not an error; the
// caller then decides whether that means a write or a refusal. A release that is not recorded
// throws.
bool deploymentEvidenceMatches(RuntimeJournalDatabase& database,
                               const RuntimeDeploymentCheckpointEvidence& evidence,
                               const std::string& releaseId) {
  auto release = releaseExecutionRecordInternal(database, releaseId);
  if (!release) throw RuntimeJournalError::recordNotFound(releaseId);
  return releaseHoldsEvidence(*release, evidence);
}

// Each statement writes a value only where none (or the same one) is recorded, so a
// contradicting record changes no row and fails.
void applyDeploymentEvidence(RuntimeJournalDatabase& database,
                             const RuntimeDeploymentCheckpointEvidence& evidence,
                             const std::string& releaseId, RuntimeJournalTime timestamp) {
  // Reads the count left by the branch that has just run. Repeating identical values still matches
  // one row and passes; a contradicting value matches none. The conflict names the release even
  // when the row concerned is a datastore.
  auto requireOneRow = [&] {
    if (changedRows(database) != 1) throw RuntimeJournalError::planConflict(releaseId);
  };
  // The lambda is compiled once for each evidence type and `if constexpr` keeps just that type's
  // branch. The branches throw without undoing anything, so the caller's transaction has to cover
  // the whole visit.
  std::visit(
      [&](const auto& piece) {
        using Piece = std::decay_t<decltype(piece)>;
        if constexpr (std::is_same_v<Piece, RuntimeCheckpointSourceValidated>) {
          // With nothing stored, both values are filled in. With a stored hash "a", sending "a"
          // again keeps it, while "b" fails the WHERE clause and changes no row. Either column
          // disagreeing is enough to reject both, so a hash is never paired with another archive's
          // size.
          RuntimeJournalStatement update = database.prepare(
              "UPDATE releases SET observed_source_sha256 = COALESCE(observed_source_sha256, ?1), "
              "source_archive_bytes = COALESCE(source_archive_bytes, ?2), updated_at = ?3 "
              "WHERE release_id = ?4 AND (observed_source_sha256 IS NULL OR "
              "observed_source_sha256 = ?1) AND (source_archive_bytes IS NULL OR "
              "source_archive_bytes = ?2)");
          update.bindText(1, piece.sha256);
          update.bindUInt64(2, piece.archiveBytes);
          update.bindDate(3, timestamp);
          update.bindText(4, releaseId);
          update.run();
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointArtifactBuilt>) {
          // The reference and the digest are tested together in one statement. A known reference
          // with a different digest therefore changes nothing, not even updated_at.
          RuntimeJournalStatement update = database.prepare(
              "UPDATE releases SET artifact_reference = COALESCE(artifact_reference, ?1), "
              "oci_digest = COALESCE(oci_digest, ?2), updated_at = ?3 WHERE release_id = ?4 "
              "AND (artifact_reference IS NULL OR artifact_reference = ?1) "
              "AND (oci_digest IS NULL OR oci_digest = ?2)");
          update.bindText(1, piece.reference);
          update.bindText(2, piece.ociDigest);
          update.bindDate(3, timestamp);
          update.bindText(4, releaseId);
          update.run();
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointInspectionCompleted>) {
          // Inspection evidence is compared in C++ and not in the WHERE clause, because a pending
          // result may be replaced and the violation codes are stored as JSON.
          corvel::RuntimeInspectionSummaryV1 recorded;
          {
            RuntimeJournalStatement query = database.prepare(
                "SELECT inspection_status, inspected_artifact_digest, violation_codes_json "
                "FROM releases WHERE release_id = ?");
            query.bindText(1, releaseId);
            if (!query.step()) throw RuntimeJournalError::planConflict(releaseId);
            // A status text outside the enum counts as a conflict, so a value this code does not
            // know is never overwritten.
            auto status =
                corvel::enumFromRaw<corvel::RuntimeInspectionStatusV1>(query.requiredString(0));
            if (!status) throw RuntimeJournalError::planConflict(releaseId);
            recorded.status = *status;
            recorded.inspectedArtifactDigest = query.optionalString(1);
            // A NULL column leaves the list empty, which is how a release without recorded codes
            // compares with a summary that has none.
            if (!query.isNull(2)) {
              try {
                recorded.violationCodes = corvel::decodeJson<std::vector<std::string>>(
                    corvel::parseJson(dataAsText(query.requiredData(2))));
              } catch (...) {
                // Whatever the parser or decoder throws becomes one journal error, so callers need
                // not know the JSON layer's exception types.
                throw RuntimeJournalError::corruptDatabase(
                    "release inspection evidence is invalid");
              }
            }
          }
          // A pending summary may be replaced; a finished one only repeated.
          if (recorded.status != corvel::RuntimeInspectionStatusV1::pending &&
              recorded != piece.summary) {
            throw RuntimeJournalError::planConflict(releaseId);
          }
          // The text is kept in a named variable so that its bytes are still alive when the
          // statement runs.
          const std::string codes = sortedJSON(piece.summary.violationCodes);
          // Needs no guard on the old values, as the comparison above has already refused a
          // contradicting summary. Zero changed rows here could only mean that the release is
          // gone.
          RuntimeJournalStatement update = database.prepare(
              "UPDATE releases SET inspection_status = ?, inspected_artifact_digest = ?, "
              "violation_codes_json = ?, updated_at = ? WHERE release_id = ?");
          update.bindText(1, corvel::rawValue(piece.summary.status));
          update.bindText(2, piece.summary.inspectedArtifactDigest);
          update.bindData(3, corvel::asBytes(codes));
          update.bindDate(4, timestamp);
          update.bindText(5, releaseId);
          update.run();
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointDatastoreReady>) {
          // This evidence belongs to the datastores table, so the release is read first to learn
          // which datastore it was planned with.
          std::optional<std::string> datastoreId;
          {
            RuntimeJournalStatement query =
                database.prepare("SELECT datastore_id FROM releases WHERE release_id = ?");
            query.bindText(1, releaseId);
            // A missing release and a release without a datastore both leave the id empty, and
            // both end in the invalidTransition below.
            if (query.step()) datastoreId = query.optionalString(0);
          }
          if (!datastoreId) {
            throw RuntimeJournalError::invalidTransition("deployment has no planned datastore");
          }
          // The provider id is written once and then only confirmed. The state becomes 'ready'
          // each time the row matches, and the release row itself is not touched.
          RuntimeJournalStatement update = database.prepare(
              "UPDATE datastores SET provider_id = COALESCE(provider_id, ?1), state = 'ready', "
              "updated_at = ?2 WHERE datastore_id = ?3 AND (provider_id IS NULL OR "
              "provider_id = ?1)");
          update.bindText(1, piece.providerId);
          update.bindDate(2, timestamp);
          update.bindText(3, *datastoreId);
          update.run();
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointCandidateStarted>) {
          // All three identity values must be unset or equal. If one differs, the lifecycle does
          // not move to 'ready' either, since it is set by the same statement. A restarted
          // candidate with a new instance id is thus refused for a release that already has one.
          RuntimeJournalStatement update = database.prepare(
              "UPDATE releases SET runtime_instance_id = COALESCE(runtime_instance_id, ?1), "
              "provider_instance_id = COALESCE(provider_instance_id, ?2), "
              "local_url = COALESCE(local_url, ?3), lifecycle = 'ready', updated_at = ?4 "
              "WHERE release_id = ?5 AND (runtime_instance_id IS NULL OR runtime_instance_id = ?1) "
              "AND (provider_instance_id IS NULL OR provider_instance_id = ?2) "
              "AND (local_url IS NULL OR local_url = ?3)");
          update.bindText(1, piece.runtimeInstanceId);
          update.bindText(2, piece.providerInstanceId);
          update.bindText(3, piece.localURL);
          update.bindDate(4, timestamp);
          update.bindText(5, releaseId);
          update.run();
        } else if constexpr (std::is_same_v<Piece, RuntimeCheckpointGatewayActivated>) {
          // The route binding and the activated flag are set in one statement, so a release cannot
          // be marked as activated under a different binding from the one recorded.
          RuntimeJournalStatement update = database.prepare(
              "UPDATE releases SET route_binding_id = COALESCE(route_binding_id, ?1), "
              "gateway_activated = 1, updated_at = ?2 WHERE release_id = ?3 "
              "AND (route_binding_id IS NULL OR route_binding_id = ?1)");
          update.bindText(1, piece.routeBindingId);
          update.bindDate(2, timestamp);
          update.bindText(3, releaseId);
          update.run();
        } else {
          // The last branch takes whatever evidence types the ones above do not name. Anything
          // other than CandidateHealthy sets control_plane_recorded, so a new variant alternative
          // needs its own branch above or it would set that flag without a compile error.
          constexpr bool healthy = std::is_same_v<Piece, RuntimeCheckpointCandidateHealthy>;
          RuntimeJournalStatement update = database.prepare(
              healthy ? "UPDATE releases SET candidate_healthy = 1, updated_at = ? "
                        "WHERE release_id = ?"
                      : "UPDATE releases SET control_plane_recorded = 1, updated_at = ? "
                        "WHERE release_id = ?");
          // Both statements have the same two placeholders in the same order, which lets the
          // bindings be shared. The flags only go to 1, so a repeat does no harm.
          update.bindDate(1, timestamp);
          update.bindText(2, releaseId);
          update.run();
        }
        // Has to stay the first thing after the branches. Another write before it would replace
        // the row count that it reads.
        requireOneRow();
      },
      evidence);
}

// Steps 4 to 11 of a begin, inside its transaction.
void recordBegin(RuntimeJournalDatabase& database,
                 const corvel::RuntimeBeginDeploymentRequestV1& request,
                 const std::vector<std::uint8_t>& canonicalPlan, const std::string& operationId,
                 RuntimeJournalTime now) {
  // Checks and writes are mixed here: a new application, for instance, is inserted before its
  // release. A throw at any point relies on the surrounding transaction to take back what was
  // already written.
  const corvel::RuntimePlanV1& plan = request.plan;
  const std::string& releaseId = plan.identity.releaseId;
  const std::string& applicationId = plan.identity.runtimeApplicationId;

  // The release may already exist from an earlier attempt under another idempotency key. It can be
  // used again only if it belongs to the same application and carries the same plan.
  auto release = releaseIdentity(database, releaseId);
  if (release) {
    if (release->runtimeApplicationId != applicationId || release->planHash != request.planHash) {
      throw RuntimeJournalError::planConflict(releaseId);
    }
    // The plan matched but the request as a whole did not, so this is reported separately from a
    // plan conflict.
    if (release->requestHash != request.requestHash) {
      throw RuntimeJournalError::requestConflict(releaseId);
    }
  }

  auto application = applicationIdentity(database, applicationId);
  if (application) {
    // Workspace and local record must match exactly. The control-plane id is looser: while none is
    // recorded any plan value passes, but once one is recorded the plan must carry the same one.
    if (application->workspaceId != plan.workspaceId ||
        application->localRecordId != plan.identity.localRecordId ||
        (application->controlPlaneAppId &&
         application->controlPlaneAppId != plan.identity.controlPlaneAppId)) {
      throw RuntimeJournalError::planConflict(releaseId);
    }
    // The same release may be begun again while it is the candidate; another release has to wait
    // until that place is free.
    if (application->candidateReleaseId && *application->candidateReleaseId != releaseId) {
      throw RuntimeJournalError::invalidTransition("application already has candidate " +
                                                   *application->candidateReleaseId);
    }
    // An application with no active release holds an empty optional here, which never equals an
    // id, so a first deployment passes.
    if (application->activeReleaseId == releaseId) {
      throw RuntimeJournalError::invalidTransition("release is already active");
    }
    // Allows one open operation per application. This must be asked before the new operation is
    // inserted below, or the begin would find its own row and refuse itself.
    if (hasNonterminalOperation(database, applicationId)) {
      throw RuntimeJournalError::invalidTransition(
          "application already has a nonterminal operation");
    }
  } else {
    // The application goes in before its release, which refers to it by id. The candidate, active
    // and open-operation checks are skipped because a new application can have none of these.
    insertApplication(database, applicationId, plan.workspaceId, plan.identity.localRecordId,
                      plan.identity.controlPlaneAppId, plan.displayName, now);
  }

  // A release that is begun again keeps its number: if it was recorded as generation 3, the new
  // operation also runs as 3. Only a release seen for the first time takes the next number of its
  // application.
  std::uint64_t generation = 0;
  if (release) {
    generation = release->generation;
  } else {
    generation = nextGeneration(database, applicationId);
    {
      // ?9 is used twice, so created_at and updated_at start out equal. The canonical plan bytes
      // are stored beside their hash in the same row.
      RuntimeJournalStatement insert = database.prepare(
          "INSERT INTO releases (release_id, runtime_application_id, generation, role, "
          "plan_schema, plan_hash, request_hash, canonical_plan, source_sha256, lifecycle, "
          "created_at, updated_at) "
          "VALUES (?1, ?2, ?3, 'candidate', ?4, ?5, ?6, ?7, ?8, 'prepared', ?9, ?9)");
      insert.bindText(1, releaseId);
      insert.bindText(2, applicationId);
      insert.bindUInt64(3, generation);
      insert.bindText(4, plan.schema);
      insert.bindText(5, request.planHash);
      insert.bindText(6, request.requestHash);
      insert.bindData(7, canonicalPlan);
      insert.bindText(8, plan.sourceSHA256);
      insert.bindDate(9, now);
      insert.run();
    }
    // Secrets and the datastore are written only along with a new release. Running these inserts
    // for a repeated release would add the same rows a second time.
    insertSecretReferences(database, plan.secrets, releaseId);
    if (plan.data.kind != corvel::RuntimeDataKindV1::none) insertDatastore(database, plan, now);
  }

  // Runs for new and repeated releases alike, as the application must point at this candidate
  // before the operation for it is recorded.
  nameCandidateRelease(database, applicationId, plan, releaseId, generation, now);

  // The operation starts as pending with its intent only. It carries both hashes, which a later
  // call with the same idempotency key is compared against.
  insertOperation(database,
                  {.operationId = operationId,
                   .idempotencyKey = request.idempotencyKey,
                   .kind = RuntimeOperationKindV1::deployment,
                   .state = RuntimeOperationStateV1::pending,
                   .checkpoint = "intent_recorded",
                   .runtimeApplicationId = applicationId,
                   .releaseId = releaseId,
                   .generation = generation,
                   .planHash = request.planHash,
                   .requestHash = request.requestHash},
                  now);
  // Written in the same transaction as the operation, so neither can exist without the other.
  appendEventInternal(database, operationId, applicationId, "operation_began",
                      R"({"checkpoint":"intent_recorded"})", now);
}

}  // namespace

RuntimeOperationStatusV1 RuntimeStateJournal::beginDeployment(
    const corvel::RuntimeBeginDeploymentRequestV1& request) {
  // Validation comes before onQueue, so a malformed request fails without touching the database.
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    // A repeated call gets the existing operation back in whatever state it has reached, finished
    // ones included, and writes nothing. The same key with another kind, request hash or plan hash
    // is an error, since returning that operation would answer a different question.
    if (auto existing = operationStatusForIdempotencyKey(database, request.idempotencyKey)) {
      if (existing->kind == RuntimeOperationKindV1::deployment &&
          existing->requestHash == request.requestHash && existing->planHash == request.planHash) {
        return *existing;
      }
      throw RuntimeJournalError::idempotencyConflict(request.idempotencyKey);
    }
    // The plan is encoded before the transaction starts, so an encoding failure has nothing to
    // roll back.
    const std::vector<std::uint8_t> canonicalPlan = request.plan.canonicalJSONData();
    // The clock is read once, and that one time goes into every row this begin writes.
    const auto time = now_();
    const std::string operationId = newRuntimeJournalId();
    database.transaction([&] { recordBegin(database, request, canonicalPlan, operationId, time); });
    // Comes after the commit, because the modes should be put right once the write has touched the
    // database and its sidecar files.
    setPrivateDatabasePermissions();
    // Reads the row back instead of building a status by hand, so the caller sees exactly what was
    // stored.
    return requiredOperationStatus(database, operationId);
  });
}

RuntimeOperationStatusV1 RuntimeStateJournal::operationStatus(
    const corvel::RuntimeOperationStatusRequestV1& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    return requiredOperationStatus(database, request.operationId);
  });
}

corvel::RuntimeOperationListV1 RuntimeStateJournal::listOperations(
    const corvel::RuntimeOperationListRequestV1& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    const bool family = request.idempotencyFamily.has_value();
    // A family lists its open operations first. Its members are the base key and the keys of
    // repeated attempts ("base-2"); identifier characters carry no GLOB meaning.
    std::string sql = "SELECT operation_id\nFROM operations\n";
    // For the family "deploy" this matches "deploy", "deploy-2" and also "deploy-a-2", but not
    // "deployment", because the pattern needs the hyphen. GLOB is case-sensitive, as is the plain
    // comparison.
    if (family) sql += "WHERE idempotency_key = ? OR idempotency_key GLOB ?";
    sql += "\nORDER BY ";
    // Finished operations sort as 1 and others as 0, so the limit cuts finished ones first. With a
    // limit of 1, an open operation created at 1 is returned ahead of a succeeded one created at
    // 9.
    if (family) sql += "CASE WHEN state IN ('succeeded', 'failed', 'cancelled') THEN 1 ELSE 0 END,";
    // Newest first, with the id as a tie-break so that operations created at the same time keep a
    // stable order from call to call.
    sql += " created_at DESC, operation_id DESC\nLIMIT ?";
    // The ids are gathered first and the statement is closed with the block, so the status lookups
    // below do not run while this query is still being stepped.
    std::vector<std::string> operationIds;
    {
      RuntimeJournalStatement query = database.prepare(sql);
      // The number of placeholders depends on the family: the limit is the third with one and the
      // first without.
      int index = 1;
      if (family) {
        query.bindText(index++, *request.idempotencyFamily);
        query.bindText(index++, *request.idempotencyFamily + "-*");
      }
      query.bindInt(index, request.limit);
      while (query.step()) operationIds.push_back(query.requiredString(0));
    }
    corvel::RuntimeOperationListV1 list;
    for (const std::string& operationId : operationIds) {
      list.operations.push_back(requiredOperationStatus(database, operationId));
    }
    // Hands the requested family back to the caller; it stays empty when the list was not
    // filtered.
    list.matchedFamily = request.idempotencyFamily;
    return list;
  });
}

RuntimeOperationStatusV1 RuntimeStateJournal::cancel(
    const corvel::RuntimeCancelOperationRequestV1& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeOperationStatusV1 operation = requiredOperationStatus(database, request.operationId);
    // Cancelling something already finished is not an error. The stored status goes back unchanged
    // and no event is written.
    if (corvel::isTerminal(operation.state)) return operation;
    const auto time = now_();
    // Decides between two outcomes. With no Docker side effects recorded there is nothing to undo,
    // so the operation ends here; otherwise only the wish is recorded and the operation stays open
    // for its runner to finish.
    const bool beforeSideEffects = !operation.dockerSideEffectsApplied;
    database.transaction([&] {
      RuntimeJournalStatement update = database.prepare(
          "UPDATE operations SET state = ?, checkpoint = ?, cancellation_requested = 1, "
          "updated_at = ?, terminal_at = ? WHERE operation_id = ?");
      update.bindText(1, beforeSideEffects ? "cancelled" : "cancel_requested");
      // Once side effects exist the old checkpoint is kept, since it tells how far the work had
      // got. Only a direct cancellation replaces it.
      update.bindText(2,
                      beforeSideEffects ? "cancelled_before_side_effects" : operation.checkpoint);
      update.bindDate(3, time);
      // A terminal time is set only if the operation really ends now. A requested cancellation
      // stores NULL and remains nonterminal.
      update.bindDate(4, beforeSideEffects ? std::optional(time) : std::nullopt);
      update.bindText(5, operation.operationId);
      update.run();
      // Has to be read before the helpers below run, as their own writes would replace the count.
      if (changedRows(database) != 1) {
        throw RuntimeJournalError::recordNotFound(operation.operationId);
      }
      // Ends the update explicitly, since the statement object stays in scope while the helpers
      // run statements of their own.
      update.finalize();
      // Closes the deployment's side of the records in the same transaction, so the application is
      // not left with a cancelled operation and a candidate still in progress.
      if (beforeSideEffects && operation.kind == RuntimeOperationKindV1::deployment) {
        finishDeployment(database, operation, RuntimeOperationStateV1::cancelled, time);
      }
      if (beforeSideEffects && operation.kind == RuntimeOperationKindV1::createBackup) {
        // Nothing was copied; the planned backup would otherwise stay planned for ever.
        applyBackupResult(database, operation, RuntimeOperationStateV1::cancelled, time);
      }
      appendEventInternal(database, operation.operationId, operation.runtimeApplicationId,
                          "cancellation_requested", R"({"requested":true})", time);
    });
    setPrivateDatabasePermissions();
    return requiredOperationStatus(database, operation.operationId);
  });
}

RuntimeOperationStatusV1 RuntimeStateJournal::checkpoint(
    const std::string& operationId, const std::string& checkpoint, RuntimeOperationStateV1 state,
    const std::vector<RuntimeOwnedResourceRecord>& resources, bool dockerSideEffectsApplied) {
  // Terminal states are turned away at the entrance, so this method can only move an operation
  // between open states. Finishing one needs other steps, such as those that cancel takes.
  if (!isBoundedIdentifier(operationId) || !isCheckpointName(checkpoint) ||
      corvel::isTerminal(state)) {
    throw RuntimeJournalError::boundExceeded("checkpoint");
  }
  // Every resource is validated before the first write, so one bad entry in the list stops the
  // whole checkpoint early.
  for (const RuntimeOwnedResourceRecord& resource : resources) resource.validate();

  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeOperationStatusV1 operation = requiredOperationStatus(database, operationId);
    if (corvel::isTerminal(operation.state)) {
      if (operation.checkpoint == checkpoint && operation.state == state) return operation;
      throw RuntimeJournalError::invalidTransition("operation is terminal");
    }
    // Runs before the repeat and transition checks, so a recorded resource with another identity
    // is reported as a plan conflict even if the transition would have been refused too.
    const bool allExist = allResourcesExistExactly(database, resources);
    // A full repeat returns without a write, so retrying a checkpoint adds no event and does not
    // move updated_at. One new resource or a newly set side-effects flag is enough to make it a
    // real write.
    if (state == operation.state && checkpoint == operation.checkpoint && allExist &&
        sideEffectsFlagHeld(operation, dockerSideEffectsApplied)) {
      return operation;
    }
    if (!checkpointTransitionAllowed(operation.state, state)) {
      throw RuntimeJournalError::invalidTransition(std::string(corvel::rawValue(operation.state)) +
                                                   " cannot checkpoint to " +
                                                   std::string(corvel::rawValue(state)));
    }
    const auto time = now_();
    database.transaction([&] {
      // A rollback brings back its release's own objects, owned under the release's generation.
      std::optional<std::uint64_t> releaseGeneration;
      // Stays empty for other kinds and for a release that is not recorded. Comparing a generation
      // with an empty optional gives "not equal", so then only the operation's own generation is
      // accepted.
      if (operation.kind == RuntimeOperationKindV1::rollback && operation.releaseId) {
        if (const auto release = releaseIdentity(database, *operation.releaseId)) {
          releaseGeneration = release->generation;
        }
      }
      // For a rollback running as generation 5 to a release of generation 2, resources of 5 and 2
      // pass and one of 3 is refused. An operation without a release or generation accepts no
      // resource at all, though it can still checkpoint with an empty list.
      for (const RuntimeOwnedResourceRecord& resource : resources) {
        if (resource.runtimeApplicationId != operation.runtimeApplicationId ||
            !operation.releaseId || !operation.generation ||
            resource.releaseId != *operation.releaseId ||
            (resource.generation != *operation.generation &&
             resource.generation != releaseGeneration)) {
          throw RuntimeJournalError::invalidTransition(
              "resource ownership does not match the operation");
        }
        upsertExactResource(database, resource, /*updateReleaseIdentity=*/true, time);
      }
      // Comes after the resources, so progress is recorded only once everything it claims has been
      // accepted.
      updateOperationProgress(database, operationId, state, checkpoint, dockerSideEffectsApplied,
                              time);
      appendEventInternal(
          database, operationId, operation.runtimeApplicationId, "checkpoint",
          smallJSON({{"checkpoint", checkpoint}, {"state", std::string(corvel::rawValue(state))}}),
          time);
    });
    setPrivateDatabasePermissions();
    return requiredOperationStatus(database, operationId);
  });
}

RuntimeOperationStatusV1 RuntimeStateJournal::recordDeploymentCheckpoint(
    const std::string& operationId, const std::string& checkpoint,
    const RuntimeDeploymentCheckpointEvidence& evidence,
    const std::vector<RuntimeOwnedResourceRecord>& resources, bool dockerSideEffectsApplied) {
  // Unlike the general checkpoint, this takes no state from the caller: it works one out from the
  // current state further down.
  if (!isBoundedIdentifier(operationId) || !isCheckpointName(checkpoint)) {
    throw RuntimeJournalError::boundExceeded("deployment_checkpoint");
  }
  validateCheckpointEvidence(evidence);
  for (const RuntimeOwnedResourceRecord& resource : resources) resource.validate();

  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeOperationStatusV1 operation = requiredOperationStatus(database, operationId);
    if (operation.kind != RuntimeOperationKindV1::deployment || !operation.releaseId ||
        !operation.generation) {
      throw RuntimeJournalError::invalidTransition(
          "deployment evidence requires a deployment operation");
    }
    // Refers into the local `operation`, so it stays valid only while that object is alive and its
    // releaseId is not reassigned.
    const std::string& releaseId = *operation.releaseId;
    // A finished deployment accepts nothing but an exact repeat of its last checkpoint, and only
    // if it succeeded. This lets a caller that lost the answer ask again, while late evidence for
    // a failed or cancelled deployment is refused.
    if (corvel::isTerminal(operation.state)) {
      if (operation.state == RuntimeOperationStateV1::succeeded &&
          operation.checkpoint == checkpoint &&
          deploymentEvidenceMatches(database, evidence, releaseId) &&
          allResourcesExistExactly(database, resources)) {
        return operation;
      }
      throw RuntimeJournalError::invalidTransition("operation is terminal");
    }
    // Stricter than the general checkpoint: a deployment owns resources under its own generation
    // only. Checking here, ahead of the transaction, means a wrong owner is found before any
    // evidence is written.
    for (const RuntimeOwnedResourceRecord& resource : resources) {
      if (resource.runtimeApplicationId != operation.runtimeApplicationId ||
          resource.releaseId != releaseId || resource.generation != *operation.generation) {
        throw RuntimeJournalError::invalidTransition(
            "resource ownership does not match the deployment");
      }
    }
    // Evidence moves a pending operation to running but must not erase a cancellation. An
    // operation in cancel_requested keeps that state while its progress is still recorded.
    const RuntimeOperationStateV1 state =
        operation.state == RuntimeOperationStateV1::cancelRequested
            ? RuntimeOperationStateV1::cancelRequested
            : RuntimeOperationStateV1::running;
    // The comparisons of values already in memory come first, so the database is asked only when
    // those agree. Contradicting evidence merely fails this test; it is applyDeploymentEvidence
    // that refuses it.
    if (state == operation.state && checkpoint == operation.checkpoint &&
        sideEffectsFlagHeld(operation, dockerSideEffectsApplied) &&
        deploymentEvidenceMatches(database, evidence, releaseId) &&
        allResourcesExistExactly(database, resources)) {
      return operation;
    }
    if (!checkpointTransitionAllowed(operation.state, state)) {
      throw RuntimeJournalError::invalidTransition(std::string(corvel::rawValue(operation.state)) +
                                                   " cannot record deployment evidence");
    }
    const auto time = now_();
    database.transaction([&] {
      // Evidence goes first because it is the part that can contradict the release. If it does,
      // the throw comes before resources, progress or the event are written.
      applyDeploymentEvidence(database, evidence, releaseId, time);
      for (const RuntimeOwnedResourceRecord& resource : resources) {
        upsertExactResource(database, resource, /*updateReleaseIdentity=*/true, time);
      }
      updateOperationProgress(database, operationId, state, checkpoint, dockerSideEffectsApplied,
                              time);
      appendEventInternal(database, operationId, operation.runtimeApplicationId,
                          "deployment_checkpoint", smallJSON({{"checkpoint", checkpoint}}), time);
    });
    setPrivateDatabasePermissions();
    return requiredOperationStatus(database, operationId);
  });
}

std::vector<RuntimeReconciliationRecord> RuntimeStateJournal::operationsRequiringReconciliation() {
  return onQueue([&](RuntimeJournalDatabase& database) {
    std::vector<std::string> operationIds;
    {
      // Oldest first, with the id as tie-break, so operations are handled in the order they were
      // begun. The state list is a constant shared with other code, not caller input, so it can be
      // joined into the SQL.
      RuntimeJournalStatement query = database.prepare(
          "SELECT operation_id FROM operations WHERE state IN " +
          std::string(kRuntimeNonterminalStatesSQL) + " ORDER BY created_at, operation_id");
      while (query.step()) operationIds.push_back(query.requiredString(0));
    }
    std::vector<RuntimeReconciliationRecord> records;
    for (const std::string& operationId : operationIds) {
      RuntimeReconciliationRecord record;
      record.operation = requiredOperationStatus(database, operationId);
      // An application without a record leaves the candidate fields unset, but the operation is
      // still reported, so an open operation is never dropped from the list.
      if (auto application =
              applicationStateInternal(database, record.operation.runtimeApplicationId)) {
        record.candidateReleaseId = application->candidateReleaseId;
        record.candidateGeneration = application->candidateGeneration;
      }
      // Looks up resources by the operation's own release, which need not be the application's
      // current candidate.
      record.resources = ownedResourcesInternal(database, record.operation.runtimeApplicationId,
                                                record.operation.releaseId);
      records.push_back(std::move(record));
    }
    return records;
  });
}

RuntimeDeploymentExecutionRecord RuntimeStateJournal::deploymentExecutionRecord(
    const std::string& operationId) {
  if (!isBoundedIdentifier(operationId)) throw RuntimeJournalError::boundExceeded("operation_id");
  return onQueue([&](RuntimeJournalDatabase& database) {
    // The flag asks the shared helper to insist that the application matches, so the caller does
    // not get a record pieced together from unrelated rows.
    return deploymentExecutionRecordInternal(database, operationId,
                                             /*requireMatchingApplication=*/true);
  });
}

}  // namespace tavrin
