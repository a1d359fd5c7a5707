// Reads of applications and releases: pointers, release execution records, secret references,
// the plan preview, the security report, the datastore status and the deployment history.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

// Limits a value to the largest signed 64-bit number: 2^63 becomes 2^63 - 1, where a plain cast
// would turn it negative. Smaller values pass unchanged.
std::int64_t clampedToSigned(std::uint64_t value) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The comparison is made between unsigned values, so the cast only ever sees a number that fits.
  return static_cast<std::int64_t>(std::min(value, largest));
}

}  // namespace

// Nullopt stands for an application the journal does not know. The lambda may capture by reference
// because its result is returned from here, so it has run before the arguments go away.
std::optional<RuntimeApplicationJournalState> RuntimeStateJournal::applicationState(
    const std::string& runtimeApplicationId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    return applicationStateInternal(database, runtimeApplicationId);
  });
}

std::optional<RuntimeReleaseExecutionRecord> RuntimeStateJournal::releaseExecutionRecord(
    const std::string& releaseId) {
  // A malformed id is an error, whereas a well-formed id without a release gives nullopt.
  if (!isBoundedIdentifier(releaseId)) throw RuntimeJournalError::boundExceeded("release_id");
  return onQueue([&](RuntimeJournalDatabase& database) {
    return releaseExecutionRecordInternal(database, releaseId);
  });
}

std::vector<RuntimeActiveReleaseExecutionRecord>
RuntimeStateJournal::activeReleaseExecutionRecords() {
  return onQueue([&](RuntimeJournalDatabase& database) {
    return activeReleaseExecutionRecordsInternal(database);
  });
}

// Returns the references of all scopes, and an empty list for an unknown release. Callers that
// need only one scope have to filter, as activeRuntimeSecretReferences does.
std::vector<corvel::RuntimeSecretReferenceV1> RuntimeStateJournal::secretReferences(
    const std::string& releaseId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    return secretReferencesInternal(database, releaseId);
  });
}

// Hands out runtime references only while the application has one active release and no candidate
// beside it. During a deployment the call is therefore refused, even though the active release
// still exists.
std::vector<corvel::RuntimeSecretReferenceV1> RuntimeStateJournal::activeRuntimeSecretReferences(
    const std::string& runtimeApplicationId) {
  if (!isBoundedIdentifier(runtimeApplicationId)) {
    throw RuntimeJournalError::boundExceeded("runtime_application_id");
  }
  // The application, its release and its references are read inside one queued call, so they are
  // looked up together and not in separate trips to the queue.
  return onQueue([&](RuntimeJournalDatabase& database) {
    auto inexact = [] {
      return RuntimeJournalError::invalidTransition(
          "runtime secrets require an exact active application");
    };
    auto application = applicationIdentity(database, runtimeApplicationId);
    // An unknown application gets the same error as one with a candidate, so a caller cannot tell
    // the two apart.
    if (!application || !application->activeReleaseId || application->candidateReleaseId) {
      throw inexact();
    }
    auto release = releaseExecutionRecordInternal(database, *application->activeReleaseId);
    // The pointer in the application row is checked against the release row: the release must
    // exist, hold the active role and belong to this application.
    if (!release || release->role != RuntimeReleaseRole::active ||
        release->runtimeApplicationId != runtimeApplicationId) {
      throw inexact();
    }
    std::vector<corvel::RuntimeSecretReferenceV1> references =
        secretReferencesInternal(database, release->releaseId);
    // Build references are dropped here; the order of those that remain does not change.
    std::erase_if(references, [](const corvel::RuntimeSecretReferenceV1& reference) {
      return reference.scope != corvel::RuntimeSecretScopeV1::runtime;
    });
    return references;
  });
}

// Tells what a deployment of this plan would meet: the generation it would get and the releases
// now in place. The result is always marked accepted, since a bad request throws instead.
corvel::RuntimePlanPreviewResultV1 RuntimeStateJournal::preview(
    const corvel::RuntimePlanPreviewRequestV1& request) {
  // Refuses among other things a plan hash that does not belong to the plan, so the hash echoed in
  // the result fits the plan.
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    const std::string& applicationId = request.plan.identity.runtimeApplicationId;
    auto application = applicationStateInternal(database, applicationId);
    corvel::RuntimePlanPreviewResultV1 result{
        .planHash = request.planHash,
        .accepted = true,
        .nextGeneration = nextGeneration(database, applicationId),
        .dockerSideEffectsAvailable = false,
        .blockers = {corvel::RuntimeOperationBlockers::dockerSideEffectsNotIntegrated()},
    };
    // For an application not yet known the release ids stay unset, but the next generation is
    // still given.
    if (application) {
      result.activeReleaseId = application->activeReleaseId;
      result.previousReleaseId = application->previousReleaseId;
    }
    return result;
  });
}

// Reports the inspection of the named release or, without one, of the active release, else of the
// candidate.
corvel::RuntimeSecurityReportV1 RuntimeStateJournal::securityReport(
    const corvel::RuntimeSecurityReportRequestV1& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    const std::string& applicationId = request.runtimeApplicationId;
    std::string releaseId;
    if (request.releaseId) {
      releaseId = *request.releaseId;
    } else {
      auto application = applicationIdentity(database, applicationId);
      // An application that exists but has neither an active nor a candidate release is reported
      // as not found, just like an unknown one.
      if (!application || !(application->activeReleaseId || application->candidateReleaseId)) {
        throw RuntimeJournalError::recordNotFound(applicationId);
      }
      // The active release wins over the candidate. The test above ensures that one of them is
      // set, so the empty string is never used.
      releaseId = application->activeReleaseId.value_or(
          application->candidateReleaseId.value_or(std::string()));
    }
    // Matching on the application as well means that a request naming another application's
    // release finds no row.
    RuntimeJournalStatement query = database.prepare(
        "SELECT inspected_artifact_digest, inspection_status, violation_codes_json FROM releases "
        "WHERE release_id = ? AND runtime_application_id = ?");
    query.bindText(1, releaseId);
    query.bindText(2, applicationId);
    if (!query.step()) throw RuntimeJournalError::recordNotFound(releaseId);

    // A NULL status counts as pending, and pending is what makes the report unavailable and gives
    // it a blocker.
    const std::string status = query.optionalString(1).value_or("pending");
    std::vector<std::string> codes;
    if (!query.isNull(2)) {
      // Unreadable codes never fail the report.
      try {
        codes = corvel::decodeJson<std::vector<std::string>>(
            corvel::parseJson(dataAsText(query.requiredData(2))));
      } catch (const std::exception&) {
        // Drops whatever was read, so the report carries either the full list or none of it.
        codes.clear();
      }
    }
    // Sorting makes the answer independent of the stored order: ["z","a"] is reported as a, z.
    std::sort(codes.begin(), codes.end());
    corvel::RuntimeSecurityReportV1 report{
        .runtimeApplicationId = applicationId,
        .releaseId = releaseId,
        .inspectionAvailable = status != "pending",
        .inspectedArtifactDigest = query.optionalString(0),
        .violationCodes = std::move(codes),
    };
    if (status == "pending") {
      report.blocker = corvel::RuntimeOperationBlockers::dockerSideEffectsNotIntegrated();
    }
    return report;
  });
}

// Answers in one of three ways: the status of the datastore found, a "none" status for a known
// application without a match, or recordNotFound for an unknown application.
corvel::RuntimeDatastoreStatusV1 RuntimeStateJournal::datastoreStatus(
    const corvel::RuntimeDatastoreStatusRequestV1& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    const std::string& applicationId = request.runtimeApplicationId;
    // Without a named datastore: the one the active (else candidate) release uses, which may
    // have been created by an earlier release it shares it with.
    RuntimeJournalStatement query = database.prepare(
        request.datastoreId
            ? "SELECT datastore_id, kind, state, requested_storage_bytes FROM datastores "
              "WHERE runtime_application_id = ?1 AND datastore_id = ?2 "
              "ORDER BY created_at DESC LIMIT 1"
            : "SELECT d.datastore_id, d.kind, d.state, d.requested_storage_bytes "
              "FROM applications AS a "
              "JOIN releases AS r ON r.release_id = COALESCE(a.active_release_id, "
              "a.candidate_release_id) "
              "JOIN datastores AS d ON d.datastore_id = r.datastore_id "
              "WHERE a.runtime_application_id = ?1 AND d.runtime_application_id = ?1 LIMIT 1");
    query.bindText(1, applicationId);
    // Only the first statement has a second parameter, so it is bound only when a datastore is
    // named. The second statement uses ?1 twice, and one bind serves both places.
    if (request.datastoreId) query.bindText(2, *request.datastoreId);
    if (query.step()) {
      auto kind = corvel::enumFromRaw<corvel::RuntimeDataKindV1>(query.requiredString(1));
      // A kind that maps to no known value leaves this branch and is answered as if no row had
      // been found.
      if (kind) {
        corvel::RuntimeDatastoreStatusV1 status{
            .runtimeApplicationId = applicationId,
            .datastoreId = query.requiredString(0),
            .kind = *kind,
            .state = query.requiredString(2),
            .requestedStorageBytes = std::nullopt,
            .providerReady = false,
            .latestBackupId = std::nullopt,
            .blocker = corvel::RuntimeOperationBlockers::dockerSideEffectsNotIntegrated(),
        };
        status.requestedStorageBytes = optionalUnsignedColumn(query, 3);
        // Every needed column has been copied into the status by now; the statement is done before
        // the next one is prepared.
        query.finalize();
        // Only backups in state 'ready' count. The newest wins, and of two made at the same time
        // the one with the greater id, so the result is the same on each call.
        RuntimeJournalStatement latest = database.prepare(
            "SELECT backup_id FROM backups WHERE datastore_id = ? AND state = 'ready' "
            "ORDER BY created_at DESC, backup_id DESC LIMIT 1");
        latest.bindText(1, *status.datastoreId);
        if (latest.step()) status.latestBackupId = latest.requiredString(0);
        return status;
      }
    }
    query.finalize();
    // No match can mean an application without a datastore or no application at all; this lookup
    // tells them apart.
    if (!applicationIdentity(database, applicationId)) {
      throw RuntimeJournalError::recordNotFound(applicationId);
    }
    // With nothing to provide, the provider counts as ready and no blocker is set, the reverse of
    // the status above.
    return corvel::RuntimeDatastoreStatusV1{
        .runtimeApplicationId = applicationId,
        .kind = corvel::RuntimeDataKindV1::none,
        .state = "none",
        .providerReady = true,
    };
  });
}

// Lists releases of managed applications, newest first and by release id where the times are
// equal. Nothing is caught per row, so one stored plan that fails to decode, validate or match its
// row fails the whole call.
std::vector<corvel::RuntimeDeploymentHistoryEntry> RuntimeStateJournal::deploymentHistory() {
  return onQueue([&](RuntimeJournalDatabase& database) {
    RuntimeJournalStatement query = database.prepare(
        "SELECT r.release_id, r.runtime_application_id, r.role, r.control_plane_recorded, "
        "r.created_at, r.updated_at, r.canonical_plan, r.oci_digest, r.runtime_instance_id, "
        "r.provider_instance_id FROM releases r "
        "JOIN applications a ON a.runtime_application_id = r.runtime_application_id "
        "WHERE a.state = 'managed' AND r.canonical_plan IS NOT NULL "
        "ORDER BY r.created_at DESC, r.release_id");
    std::vector<corvel::RuntimeDeploymentHistoryEntry> history;
    // The bound counts entries kept, not rows read, so releases skipped below do not use up places
    // in the history.
    while (query.step() && history.size() < kRuntimeDeploymentHistoryMaximumEntries) {
      auto plan = corvel::corvelDecode<corvel::RuntimePlanV1>(dataAsText(query.requiredData(6)));
      plan.validate();
      // Releases whose plan names no control-plane application are left out. This comes before the
      // identity comparison, so a skipped plan is not compared with its row.
      if (!plan.identity.controlPlaneAppId) continue;
      const std::string releaseId = query.requiredString(0);
      const std::string applicationId = query.requiredString(1);
      // The ids are stored both in the row and inside the plan. If they differ, the entry would
      // mix two releases, so reading stops.
      if (plan.identity.releaseId != releaseId ||
          plan.identity.runtimeApplicationId != applicationId) {
        throw RuntimeJournalError::corruptDatabase("deployment history identity mismatch");
      }
      // Nullopt for a release without a version-2 companion; a broken companion throws and ends
      // the listing.
      auto attachments = databaseAttachmentsV2(database, releaseId);
      const corvel::RuntimeResourcePlanV1& limits = plan.service.resources;
      // Role, times and instance ids come from the row, while limits, port and capsule come from
      // the plan. The limits are unsigned in the plan and are clamped before conversion. A missing
      // capsule or digest becomes an empty string, but missing instance ids stay unset.
      history.push_back({
          .releaseId = releaseId,
          .runtimeApplicationId = applicationId,
          .controlPlaneAppId = *plan.identity.controlPlaneAppId,
          .role = query.requiredString(2),
          .wasActivated = query.int64Column(3) == 1,
          .createdAt = dateColumn(query, 4),
          .updatedAt = dateColumn(query, 5),
          .capsuleId = plan.identity.controlPlaneCapsuleId.value_or(""),
          .artifactDigest = query.optionalString(7).value_or(""),
          .resources = corvel::RuntimeDeploymentHistoryEntry::resourcesFromPlanLimits(
              clampedToSigned(limits.memoryBytes), clampedToSigned(limits.cpuMilliCores),
              clampedToSigned(limits.ephemeralDiskBytes)),
          .internalPort = plan.service.internalPort,
          .runtimeInstanceId = query.optionalString(8),
          .providerInstanceId = query.optionalString(9),
          .databaseAttachments = std::move(attachments),
      });
    }
    return history;
  });
}

// Looks for the one succeeded operation behind a release, either a deployment or a version-2 plan
// activation. None gives nullopt, and more than one is a conflict.
std::optional<std::string> RuntimeStateJournal::successfulDeploymentOperationId(
    const std::string& releaseId) {
  if (!isBoundedIdentifier(releaseId)) throw RuntimeJournalError::boundExceeded("release_id");
  return onQueue([&](RuntimeJournalDatabase& database) -> std::optional<std::string> {
    // UNION ALL keeps equal rows, so an id present in both tables counts twice and is caught as a
    // conflict instead of being merged into one.
    RuntimeJournalStatement query = database.prepare(
        "SELECT operation_id FROM operations WHERE release_id = ?1 AND kind = 'deployment' "
        "AND state = 'succeeded' UNION ALL SELECT operation_id FROM database_plan_activations_v2 "
        "WHERE release_id = ?1 AND state = 'succeeded' ORDER BY operation_id");
    query.bindText(1, releaseId);
    if (!query.step()) return std::nullopt;
    // The id is copied out before the next step() moves the statement off this row.
    std::string operationId = query.requiredString(0);
    // A second row means the answer would be ambiguous, so no id is picked.
    if (query.step()) throw RuntimeJournalError::planConflict(releaseId);
    return operationId;
  });
}

}  // namespace tavrin
