// Command-line project deployment records: the resume and secret-reuse reads (no transaction,
// the serial queue gives them one consistent state) and the re-arm of a failed attempt (checks
// outside, writes in one immediate transaction fenced by exact row counts). Plan deployments live
// in `operations`, database-aware ones in `database_plan_activations_v2`; both answer here.
#include "agent/journal/journal_cli_deployments.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_database.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "agent/records/database_plan_activation_records.h"

namespace tavrin {
namespace {

using Action = RuntimeCLIProjectDeploymentResumeAction;
using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;

// MAX over no matching rows still yields one row holding NULL, so the reader has to test the
// column for NULL as well as the step result.
constexpr std::string_view kLatestGenerationSQL =
    "SELECT MAX(generation) FROM releases WHERE runtime_application_id = ?";
// Both columns must read 'linked': a link that is desired but not yet applied doesn't count as
// published.
constexpr std::string_view kAppliedPublicationSQL =
    "SELECT 1 FROM publications WHERE runtime_application_id = ? AND release_id = ? "
    "AND desired_state = 'linked' AND applied_state = 'linked' LIMIT 1";
// SQL never treats `release_id = NULL` as true, so with a null active release only the in-progress
// states can match. A success matches only on the active release, which keeps the successes of
// superseded releases out. Callers reject two or more surviving records, so the query stops at
// three rows instead of reading a long history.
constexpr std::string_view kV1CandidatesSQL =
    "SELECT operation_id FROM operations WHERE runtime_application_id = ? "
    "AND kind = 'deployment' AND (state IN ('pending', 'running', 'blocked', 'interrupted') "
    "OR (state = 'succeeded' AND release_id = ?)) ORDER BY created_at, operation_id LIMIT 3";
// Same selection as the V1 query, on the database-aware table. The hash and mode text come back
// with the id because resume records carry both, and the mode is checked before the activation is
// loaded.
constexpr std::string_view kV2CandidatesSQL =
    "SELECT operation_id, request_hash, activation_mode FROM database_plan_activations_v2 "
    "WHERE runtime_application_id = ? "
    "AND activation_mode IN ('build_from_source', 'reuse_prepared_artifact') "
    "AND (state IN ('pending', 'running', 'blocked', 'interrupted') "
    "OR (state = 'succeeded' AND release_id = ?)) ORDER BY created_at, operation_id LIMIT 3";
// The join ties a failed activation to its release, so a failure counts only while that release is
// itself marked failed and carries the given generation. With a latest generation of 7, a failed
// attempt on generation 6 is not returned. Newest attempts come first.
constexpr std::string_view kV2FailedSQL =
    "SELECT a.operation_id, a.request_hash, a.activation_mode "
    "FROM database_plan_activations_v2 AS a JOIN releases AS r ON r.release_id = a.release_id "
    "WHERE a.runtime_application_id = ? "
    "AND a.activation_mode IN ('build_from_source', 'reuse_prepared_artifact') "
    "AND a.state = 'failed' AND r.role = 'failed' AND r.generation = ? "
    "ORDER BY a.created_at DESC, a.operation_id DESC LIMIT 3";
// cliDatabaseDisplayNames reads these columns by position (name at 2, generation at 5), so a
// change of order here must be made there too.
constexpr std::string_view kDatabaseEvidenceSQL =
    "SELECT workspace_id, placement_device_id, display_name, kind, mode, generation "
    "FROM database_resources_v2 WHERE database_id = ?";
// Lets rearmV2 compare the stored hash and mode text with those in the caller's record.
constexpr std::string_view kActivationIdentitySQL =
    "SELECT request_hash, activation_mode FROM database_plan_activations_v2 "
    "WHERE operation_id = ?";
// Counterpart of kV2FailedSQL for plan deployments; `kind` has to be filtered here because
// `operations` can hold other kinds of work.
constexpr std::string_view kV1FailedSQL =
    "SELECT o.operation_id FROM operations AS o JOIN releases AS r "
    "ON r.release_id = o.release_id WHERE o.runtime_application_id = ? "
    "AND o.kind = 'deployment' AND o.state = 'failed' AND r.role = 'failed' "
    "AND r.generation = ? ORDER BY o.created_at DESC, o.operation_id DESC LIMIT 3";
// There is no LIMIT, since the caller counts the rows and accepts exactly one across this query
// and the next.
constexpr std::string_view kPublishedV1SQL =
    "SELECT operation_id FROM operations WHERE runtime_application_id = ? AND release_id = ? "
    "AND kind = 'deployment' AND state = 'succeeded' ORDER BY operation_id";
constexpr std::string_view kPublishedV2SQL =
    "SELECT operation_id FROM database_plan_activations_v2 WHERE runtime_application_id = ? "
    "AND release_id = ? AND activation_mode IN ('build_from_source', 'reuse_prepared_artifact') "
    "AND state = 'succeeded' ORDER BY operation_id";
// The expression evaluates to 0 or 1, so the presence of a V2 plan is learned without reading the
// plan itself.
constexpr std::string_view kReleaseHasV2PlanSQL =
    "SELECT canonical_runtime_plan_v2 IS NOT NULL FROM releases WHERE release_id = ?";

// Wipes what the failed run recorded (artifact, instances, URL, route, inspection, progress flags)
// and leaves the plan and generation alone, so the same release can be run again. The WHERE clause
// is the fence: if the release is no longer failed, or belongs to another application or
// generation, no row changes and the caller aborts.
constexpr std::string_view kRearmReleaseSQL =
    "UPDATE releases SET role = 'candidate', lifecycle = 'prepared', "
    "observed_source_sha256 = NULL, source_archive_bytes = NULL, artifact_reference = NULL, "
    "oci_digest = NULL, inspected_artifact_digest = NULL, violation_codes_json = NULL, "
    "runtime_instance_id = NULL, provider_instance_id = NULL, local_url = NULL, "
    "route_binding_id = NULL, inspection_status = 'pending', candidate_healthy = 0, "
    "gateway_activated = 0, control_plane_recorded = 0, updated_at = ? "
    "WHERE release_id = ? AND runtime_application_id = ? AND generation = ? AND role = 'failed'";
// Same reset with one more fence, the V2 plan hash, so a release whose stored hash differs from
// the activation's is left untouched. Keep the two column lists in step when a new evidence column
// is added.
constexpr std::string_view kRearmReleaseV2SQL =
    "UPDATE releases SET role = 'candidate', lifecycle = 'prepared', "
    "observed_source_sha256 = NULL, source_archive_bytes = NULL, artifact_reference = NULL, "
    "oci_digest = NULL, inspected_artifact_digest = NULL, violation_codes_json = NULL, "
    "runtime_instance_id = NULL, provider_instance_id = NULL, local_url = NULL, "
    "route_binding_id = NULL, inspection_status = 'pending', candidate_healthy = 0, "
    "gateway_activated = 0, control_plane_recorded = 0, updated_at = ? "
    "WHERE release_id = ? AND runtime_application_id = ? AND generation = ? AND role = 'failed' "
    "AND runtime_plan_v2_hash = ?";
// Both candidate columns must be NULL, so a candidate named in the meantime is not overwritten;
// the update then changes no row.
constexpr std::string_view kRearmApplicationSQL =
    "UPDATE applications SET candidate_release_id = ?, candidate_generation = ?, updated_at = ? "
    "WHERE runtime_application_id = ? AND candidate_release_id IS NULL "
    "AND candidate_generation IS NULL";
// The operation keeps its id, so the retry continues the same operation instead of creating a
// second one. The `state = 'failed'` condition makes a second application of this update change
// nothing.
constexpr std::string_view kRearmOperationSQL =
    "UPDATE operations SET state = 'pending', checkpoint = 'intent_recorded', "
    "cancellation_requested = 0, docker_side_effects_applied = 0, error_code = NULL, "
    "updated_at = ?, terminal_at = NULL WHERE operation_id = ? AND state = 'failed'";

// Must stay equal to the checkpoint literal in kRearmOperationSQL: V1 writes it through that SQL
// and names it in its event, while V2 stores it from this constant.
constexpr std::string_view kIntentRecorded = "intent_recorded";

// Being noreturn, it lets a failed check end the path, so the code after it can dereference what
// was just tested.
[[noreturn]] void corrupt(std::string_view reason) {
  throw RuntimeJournalError::corruptDatabase(std::string(reason));
}

/// The largest release generation of the application (negative counts as 0), or absent without
/// any release.
std::optional<std::uint64_t> latestGeneration(RuntimeJournalDatabase& database,
                                              const std::string& runtimeApplicationId) {
  // The result is the yardstick for "latest" in the functions below; an attempt on a lower
  // generation has been overtaken.
  RuntimeJournalStatement select = database.prepare(kLatestGenerationSQL);
  select.bindText(1, runtimeApplicationId);
  // The NULL test is the one that catches an application without releases.
  if (!select.step() || select.isNull(0)) return std::nullopt;
  const std::int64_t latest = select.int64Column(0);
  // Without the clamp, a stored -1 would turn into 18446744073709551615 when cast to unsigned.
  return latest < 0 ? 0 : static_cast<std::uint64_t>(latest);
}

// Steps the statement to its end and copies the ids out. Parameters must already be bound, and the
// caller can then close the cursor before loading the individual deployments.
std::vector<std::string> operationIds(RuntimeJournalStatement& select) {
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.requiredString(0));
  return ids;
}

/// One row of an activation query: the operation, its stored request hash and mode text.
struct ActivationRow {
  // Key under which the full activation is loaded afterwards.
  std::string operationId;
  // Passed on unchanged into the resume record, and compared again when that record is re-armed.
  std::string requestHash;
  // Raw text, not yet known to be a mode that the command line accepts.
  std::string activationMode;
};

// Reads columns 0, 1 and 2 as id, hash and mode, so a query passed here must select them in that
// order.
std::vector<ActivationRow> activationRows(RuntimeJournalStatement& select) {
  std::vector<ActivationRow> rows;
  while (select.step()) {
    rows.push_back({select.requiredString(0), select.requiredString(1), select.requiredString(2)});
  }
  return rows;
}

/// The two modes a command-line deployment runs in; anything else is absent.
std::optional<corvel::RuntimeDeployPlanV2ActivationMode> cliActivationMode(std::string_view text) {
  // Parsing alone is not enough: a value that is a valid mode in general but not one of these two
  // must be turned away as well.
  const auto mode = corvel::enumFromRaw<corvel::RuntimeDeployPlanV2ActivationMode>(text);
  if (mode != corvel::RuntimeDeployPlanV2ActivationMode::buildFromSource &&
      mode != corvel::RuntimeDeployPlanV2ActivationMode::reusePreparedArtifact) {
    return std::nullopt;
  }
  return mode;
}

// Combines the row's hash with the loaded activation. Looking up the display names also checks the
// plan's attachments against the current database rows, so building a record can itself throw on
// corrupt evidence. The published result stays empty here; v2ResumeCandidates fills it in for
// finalizePublished.
RuntimeCLIProjectDeploymentV2ResumeRecord v2Record(RuntimeJournalDatabase& database,
                                                   const ActivationRow& row,
                                                   corvel::RuntimeDeployPlanV2ActivationMode mode,
                                                   const RuntimeDatabasePlanActivationRecordV2& a,
                                                   Action action) {
  return {
      .operationId = row.operationId,
      .idempotencyKey = a.context.idempotencyKey,
      .requestHash = row.requestHash,
      .activationMode = mode,
      .plan = a.context.plan,
      .databaseDisplayNames = cliDatabaseDisplayNames(database, a.context.plan),
      .action = action,
      .publishedDeployment = std::nullopt,
  };
}

/// What one activation row of the application stands on: its mode, the stored activation (whose
/// plan hash the activation read has already recomputed) and the release its plan names (absent
/// when the plan names another application).
struct V2Evidence {
  // Already validated, because v2Evidence throws before it would build this struct with an
  // unusable mode.
  corvel::RuntimeDeployPlanV2ActivationMode mode;
  // Source of the plan, the generation and the progress evidence that callers test.
  RuntimeDatabasePlanActivationRecordV2 activation;
  // Callers must test this before use; they treat its absence as corruption.
  std::optional<RuntimeReleaseExecutionRecord> release;
};

// Gathers the evidence shared by the resume and failed paths, leaving the judgement of state and
// generation to the caller. The reason text is a parameter so that an invalid mode is reported in
// the caller's own terms.
V2Evidence v2Evidence(RuntimeJournalDatabase& database, const ActivationRow& row,
                      const std::string& id, std::string_view invalidModeReason) {
  const auto mode = cliActivationMode(row.activationMode);
  if (!mode) corrupt(invalidModeReason);
  auto a = requiredDatabasePlanActivationV2(database, row.operationId);
  const auto& identity = a.context.plan.basePlan.identity;
  // The release is looked up only when the plan names this application. A foreign plan and a
  // missing release therefore look the same to callers, and one absence test covers both.
  auto rel = identity.runtimeApplicationId == id
                 ? releaseExecutionRecordInternal(database, identity.releaseId)
                 : std::nullopt;
  return {*mode, std::move(a), std::move(rel)};
}

/// In-progress or succeeded activations of the application, as resume records.
std::vector<RuntimeCLIProjectDeploymentV2ResumeRecord> v2ResumeCandidates(
    RuntimeJournalDatabase& database, const std::string& id,
    const std::optional<std::string>& active, std::uint64_t latest) {
  // Rows are collected and the statement closed before the loop, because each iteration runs
  // further queries on the same connection.
  RuntimeJournalStatement select = database.prepare(kV2CandidatesSQL);
  select.bindText(1, id);
  select.bindText(2, active);
  const std::vector<ActivationRow> rows = activationRows(select);
  select.finalize();

  std::vector<RuntimeCLIProjectDeploymentV2ResumeRecord> found;
  for (const ActivationRow& row : rows) {
    const auto [mode, a, rel] =
        v2Evidence(database, row, id, "CLI database deployment resume mode is invalid");
    const auto& c = a.context;
    const auto& identity = c.plan.basePlan.identity;
    // The generation is stored both with the release and in the activation context, and the two
    // copies must match before either is compared with the latest.
    if (!rel || rel->runtimeApplicationId != id || rel->generation != c.generation) {
      corrupt("CLI database deployment resume evidence is inconsistent");
    }
    // The query returned this success because its release is the active one, so a disagreement is
    // corruption here. The V1 loop skips such a row instead.
    if (a.state == RuntimeOperationStateV1::succeeded) {
      if (a.checkpoint != "active" || rel->role != RuntimeReleaseRole::active ||
          rel->generation != latest || active != identity.releaseId) {
        corrupt("completed CLI database deployment is not active");
      }
      // Publication is a separate step after activation. If it was applied, the remaining work is
      // to finalize, and the result is rebuilt from stored evidence; if not, the caller resumes
      // from a release that is active but unpublished.
      if (hasAppliedPublication(database, id, identity.releaseId)) {
        auto record = v2Record(database, row, mode, a, Action::finalizePublished);
        record.publishedDeployment = cliPublishedDeploymentResultV2(a);
        found.push_back(std::move(record));
      } else {
        found.push_back(v2Record(database, row, mode, a, Action::resumeActiveUnpublished));
      }
      continue;
    }
    // The query selects no failed or cancelled rows, so this guards against a loaded record whose
    // state differs from the one selected.
    if (corvel::isTerminal(a.state)) continue;
    // With a latest generation of 5, a running activation on generation 4 is an error, since a
    // newer release exists while the older attempt is still open.
    if (rel->generation != latest) corrupt("nonterminal CLI database deployment is not latest");
    found.push_back(v2Record(database, row, mode, a, Action::resume));
  }
  return found;
}

/// Failed activations of the latest release that never went live, as fresh retries.
std::vector<RuntimeCLIProjectDeploymentV2ResumeRecord> v2FailedCandidates(
    RuntimeJournalDatabase& database, const std::string& id, std::uint64_t latest) {
  // Run only after v2ResumeCandidates and its V1 counterpart have found nothing to resume.
  RuntimeJournalStatement select = database.prepare(kV2FailedSQL);
  select.bindText(1, id);
  select.bindUInt64(2, latest);
  const std::vector<ActivationRow> rows = activationRows(select);
  select.finalize();

  std::vector<RuntimeCLIProjectDeploymentV2ResumeRecord> failed;
  for (const ActivationRow& row : rows) {
    const auto [mode, a, rel] =
        v2Evidence(database, row, id, "failed CLI database deployment mode is invalid");
    const auto& c = a.context;
    // Checks on the loaded records what the SQL filter already required of the columns, and adds
    // the context generation, which the SQL doesn't see.
    if (a.state != RuntimeOperationStateV1::failed || !rel ||
        rel->role != RuntimeReleaseRole::failed || rel->generation != latest ||
        c.generation != latest) {
      corrupt("failed CLI database deployment evidence is inconsistent");
    }
    // Each of these marks an attempt that had effects beyond its own release, so it is skipped
    // without an error and no retry is offered for it. An absent compensation flag counts as not
    // required.
    if (a.route || a.observedPersisted || a.replacedBindingsRevoked ||
        a.sqliteCompensationRequired.value_or(false)) {
      continue;
    }
    failed.push_back(v2Record(database, row, mode, a, Action::retryFresh));
  }
  return failed;
}

// Dereferences the release's plan, so callers must first have passed the record through
// consistentDeployment, which requires one.
RuntimeCLIProjectDeploymentV1ResumeRecord v1Record(const RuntimeDeploymentExecutionRecord& x,
                                                   Action action) {
  return {
      .operationId = x.operation.operationId,
      .idempotencyKey = x.operation.idempotencyKey,
      .requestHash = x.operation.requestHash,
      .plan = *x.release.plan,
      .action = action,
      .publishedDeployment = std::nullopt,
  };
}

/// The operation, its release and the release's plan agree with each other and with `id`.
bool consistentDeployment(const RuntimeDeploymentExecutionRecord& x, const std::string& id) {
  // The plan is tested first because later terms dereference it. Generations are not compared
  // here; callers check them against the latest one.
  const auto& op = x.operation;
  const auto& rel = x.release;
  return rel.plan && op.kind == RuntimeOperationKindV1::deployment &&
         op.runtimeApplicationId == id && op.releaseId == rel.plan->identity.releaseId &&
         op.planHash == rel.planHash && rel.runtimeApplicationId == id;
}

// Decides what a new command-line run should do with earlier work. In-progress and successful
// attempts from both tables are weighed first, and failed ones are considered only when none of
// those remain. One survivor is returned, two or more are corruption, and none gives an absent
// result, as does an unknown application or one without releases.
std::optional<RuntimeCLIProjectDeploymentResumeRecord> resumeRecordInternal(
    RuntimeJournalDatabase& database, const std::string& id) {
  const auto application = applicationStateInternal(database, id);
  if (!application) return std::nullopt;
  const auto latest = latestGeneration(database, id);
  if (!latest) return std::nullopt;
  // A reference into `application`, which must therefore outlive every use of it below.
  const std::optional<std::string>& active = application->activeReleaseId;

  std::vector<RuntimeCLIProjectDeploymentV1ResumeRecord> found;
  // The ids are drained and the statement finalized before the loop, which issues its own queries
  // for each deployment.
  RuntimeJournalStatement candidates = database.prepare(kV1CandidatesSQL);
  candidates.bindText(1, id);
  candidates.bindText(2, active);
  const std::vector<std::string> candidateIds = operationIds(candidates);
  candidates.finalize();
  for (const std::string& operationId : candidateIds) {
    const auto x = deploymentExecutionRecordInternal(database, operationId);
    // Has to precede every v1Record call below, since it proves that the plan is present.
    if (!consistentDeployment(x, id)) corrupt("CLI deployment resume evidence is inconsistent");
    if (x.operation.state == RuntimeOperationStateV1::succeeded) {
      if (x.release.role != RuntimeReleaseRole::active || x.release.generation != *latest ||
          active != x.release.releaseId) {
        continue;  // an older success: the application has moved on
      }
      // Same split as for V2: an applied publication leaves only finalizing, while without one the
      // active release still has to be published.
      if (hasAppliedPublication(database, id, x.release.releaseId)) {
        auto record = v1Record(x, Action::finalizePublished);
        record.publishedDeployment = cliPublishedDeploymentResultV1(database, x);
        found.push_back(std::move(record));
      } else {
        found.push_back(v1Record(x, Action::resumeActiveUnpublished));
      }
      continue;
    }
    if (corvel::isTerminal(x.operation.state)) continue;
    // An open attempt on an older generation can't be continued without competing with the newer
    // release, so it is reported instead of skipped.
    if (x.release.generation != *latest) {
      corrupt("nonterminal CLI deployment is not the latest release");
    }
    found.push_back(v1Record(x, Action::resume));
  }

  // Always read, even when a V1 record was found, because a conflict between the two tables would
  // otherwise go unnoticed.
  auto foundV2 = v2ResumeCandidates(database, id, active, *latest);
  // The sizes are added so that one V1 and one V2 record (1 + 1 = 2) are as ambiguous as two of
  // the same type. Picking one could continue the wrong deployment.
  if (found.size() + foundV2.size() >= 2) corrupt("CLI deployment resume candidates are ambiguous");
  if (found.size() == 1) return RuntimeCLIProjectDeploymentResumeRecord{std::move(found.front())};
  if (foundV2.size() == 1) {
    return RuntimeCLIProjectDeploymentResumeRecord{std::move(foundV2.front())};
  }

  // Nothing in progress or succeeded: a failed latest attempt that never went live is retried.
  std::vector<RuntimeCLIProjectDeploymentV1ResumeRecord> failed;
  // Ids are again copied out before the loop starts its own queries.
  RuntimeJournalStatement failedRows = database.prepare(kV1FailedSQL);
  failedRows.bindText(1, id);
  failedRows.bindUInt64(2, *latest);
  const std::vector<std::string> failedIds = operationIds(failedRows);
  failedRows.finalize();
  for (const std::string& operationId : failedIds) {
    const auto x = deploymentExecutionRecordInternal(database, operationId);
    // These conditions repeat the query's filter on the loaded record; a mismatch means that the
    // row and the record contradict each other.
    if (!consistentDeployment(x, id) || x.operation.state != RuntimeOperationStateV1::failed ||
        x.release.role != RuntimeReleaseRole::failed || x.release.generation != *latest) {
      corrupt("failed CLI deployment evidence is inconsistent");
    }
    // A bound route, an activated gateway or a control plane record means the attempt reached
    // beyond its own containers, so it is left out of the retry candidates.
    if (x.release.routeBindingId || x.release.gatewayActivated || x.release.controlPlaneRecorded) {
      continue;
    }
    // A plan with a datastore is never re-armed; a fresh begin follows instead.
    if (x.release.plan->data.kind != corvel::RuntimeDataKindV1::none) continue;
    failed.push_back(v1Record(x, Action::retryFresh));
  }
  auto failedV2 = v2FailedCandidates(database, id, *latest);
  // Only attempts that survived the filters count. Of three failed rows, two of which had a route,
  // one remains and is a valid retry.
  if (failed.size() + failedV2.size() >= 2) {
    corrupt("failed CLI deployment candidates are ambiguous");
  }
  if (failed.size() == 1) return RuntimeCLIProjectDeploymentResumeRecord{std::move(failed.front())};
  if (failedV2.size() == 1) {
    return RuntimeCLIProjectDeploymentResumeRecord{std::move(failedV2.front())};
  }
  // Nothing to continue or retry; skipped failures end here too.
  return std::nullopt;
}

// Finds the plan whose secrets a new deployment may reuse. It has two kinds of failure: until a
// published active release is established, a mismatch gives an absent result, and after that point
// contradictory evidence throws.
std::optional<RuntimeCLIProjectPublishedSecretRecord> publishedSecretRecordInternal(
    RuntimeJournalDatabase& database, const std::string& id) {
  const auto application = applicationStateInternal(database, id);
  // Both active fields must be set, since the id finds the release and the generation is compared
  // with it below.
  if (!application || application->state != "managed" || !application->activeReleaseId ||
      !application->activeGeneration) {
    return std::nullopt;
  }
  const std::string& activeReleaseId = *application->activeReleaseId;
  const auto rel = releaseExecutionRecordInternal(database, activeReleaseId);
  // Cross-checks the application's active pointer, the release row and the plan's own identity.
  // The plan hash is recomputed from the plan, so a stored plan that no longer matches its
  // recorded hash is not offered for reuse.
  if (!rel || rel->runtimeApplicationId != id ||
      rel->generation != *application->activeGeneration ||
      rel->role != RuntimeReleaseRole::active || !rel->plan ||
      rel->plan->identity.runtimeApplicationId != id ||
      rel->plan->identity.releaseId != activeReleaseId || rel->plan->planHash() != rel->planHash ||
      !hasAppliedPublication(database, id, activeReleaseId)) {
    return std::nullopt;
  }
  const corvel::RuntimePlanV1& plan = *rel->plan;

  // Serves both tables because the two queries take the same two parameters in the same order.
  auto succeededIds = [&](std::string_view sql) {
    RuntimeJournalStatement select = database.prepare(sql);
    select.bindText(1, id);
    select.bindText(2, activeReleaseId);
    return operationIds(select);
  };
  const std::vector<std::string> v1Ids = succeededIds(kPublishedV1SQL);
  const std::vector<std::string> v2Ids = succeededIds(kPublishedV2SQL);
  // Exactly one success must account for the active release: 1 + 0 and 0 + 1 pass, while 0 + 0 and
  // 1 + 1 both throw. Zero is an error because the release has already been shown to be active and
  // published.
  if (v1Ids.size() + v2Ids.size() != 1) corrupt("published CLI deployment evidence is ambiguous");

  // Secret references are stored separately from the plan as well as inside it, and the two must
  // agree before the plan is handed out.
  if (secretReferencesInternal(database, activeReleaseId) != plan.secrets) {
    corrupt("published CLI secret-reference evidence is inconsistent");
  }
  // The count above was exactly one, so an empty V1 list guarantees a V2 id to read.
  if (v1Ids.empty()) {
    const auto a = requiredDatabasePlanActivationV2(database, v2Ids.front());
    const auto& c = a.context;
    // The base plan in the activation must equal the release's V1 plan, and the V2 plan stored
    // with the release must equal the activation's. A difference would leave it unclear which plan
    // was really deployed.
    if (a.state != RuntimeOperationStateV1::succeeded || a.checkpoint != "active" ||
        c.generation != *application->activeGeneration || c.plan.basePlan != plan ||
        c.plan.basePlan.identity.releaseId != activeReleaseId ||
        databaseRuntimePlanV2Internal(database, activeReleaseId) != c.plan) {
      corrupt("published CLI V2 deployment evidence is inconsistent");
    }
    return RuntimeCLIProjectPublishedSecretRecord{c.plan};
  }

  // The success came from `operations`, so a V2 plan on the same release would contradict it.
  RuntimeJournalStatement hasV2 = database.prepare(kReleaseHasV2PlanSQL);
  hasV2.bindText(1, activeReleaseId);
  if (hasV2.step() && hasV2.int64Column(0) != 0) {
    corrupt("published CLI deployment has conflicting V2 evidence");
  }
  hasV2.finalize();
  const auto x = deploymentExecutionRecordInternal(database, v1Ids.front());
  // Compares the whole release record, so the deployment must point to the very release validated
  // above and not just to one with the same id.
  if (x.operation.state != RuntimeOperationStateV1::succeeded || x.release != *rel) {
    corrupt("published CLI V1 deployment evidence is inconsistent");
  }
  return RuntimeCLIProjectPublishedSecretRecord{plan};
}

/// The application a failed attempt is re-armed on: still managed, with a latest release that
/// was never published.
struct RearmTarget {
  // Read before the write transaction; its candidate fields decide whether the attempt is already
  // re-armed or the slot is free.
  RuntimeApplicationJournalState application;
  // Callers compare the attempt's own generation with this, which is how an overtaken attempt is
  // refused.
  std::uint64_t latest = 0;
};

// Checks shared by both re-arm paths. An unknown application and one that is no longer managed
// give the same not-found error, while a release that has since been published is an invalid
// transition, because resetting it would erase the evidence of a live deployment.
RearmTarget rearmTarget(RuntimeJournalDatabase& database, const std::string& id,
                        const std::string& rel) {
  auto application = applicationStateInternal(database, id);
  if (!application || application->state != "managed") {
    throw RuntimeJournalError::recordNotFound(id);
  }
  const auto latest = latestGeneration(database, id);
  if (!latest || hasAppliedPublication(database, id, rel)) {
    throw RuntimeJournalError::invalidTransition(
        "CLI deployment is no longer an unpublished release");
  }
  return {std::move(*application), *latest};
}

/// Names the re-armed release the application's candidate; fenced on the slot being empty.
void nameRearmedCandidate(RuntimeJournalDatabase& database, const std::string& id,
                          const std::string& rel, std::uint64_t latest,
                          RuntimeJournalTime timestamp, std::string_view fenceChanged) {
  RuntimeJournalStatement applicationUpdate = database.prepare(kRearmApplicationSQL);
  applicationUpdate.bindText(1, rel);
  applicationUpdate.bindUInt64(2, latest);
  applicationUpdate.bindDate(3, timestamp);
  applicationUpdate.bindText(4, id);
  applicationUpdate.run();
  // The count belongs to the statement just run, so no other write may come between. Zero means
  // that the slot was filled or the application row is gone, and the throw stops the remaining
  // writes.
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::invalidTransition(std::string(fenceChanged));
  }
}

// Puts a failed plan deployment back to pending under the same operation id. The caller's record
// is compared with storage first, then the stored state decides between repeating the earlier
// answer, refusing and writing. `wrote` is left untouched unless rows were changed.
RuntimeCLIProjectDeploymentResumeRecord rearmV1(RuntimeJournalDatabase& database,
                                                const RuntimeCLIProjectDeploymentV1ResumeRecord& r,
                                                RuntimeJournalTime timestamp, bool& wrote) {
  const std::string& id = r.plan.identity.runtimeApplicationId;
  const std::string& rel = r.plan.identity.releaseId;
  // The answer is the caller's record with just the action changed, and it is the same whether
  // this call re-arms the attempt or finds it re-armed already.
  auto resumed = r;
  resumed.action = Action::resume;

  const RearmTarget target = rearmTarget(database, id, rel);
  const RuntimeApplicationJournalState& application = target.application;
  const std::uint64_t latest = target.latest;

  const auto x = deploymentExecutionRecordInternal(database, r.operationId);
  const auto& op = x.operation;
  const auto& release = x.release;
  // The record was read in an earlier call, so its key, hash, plan and release are all matched
  // against storage again. The data kind is tested too, because the release reset clears no
  // datastore state.
  if (r.plan.data.kind != corvel::RuntimeDataKindV1::none ||
      op.kind != RuntimeOperationKindV1::deployment || op.idempotencyKey != r.idempotencyKey ||
      op.requestHash != r.requestHash || !op.planHash || *op.planHash != release.planHash ||
      op.releaseId != rel || op.generation != latest || release.generation != latest ||
      release.plan != r.plan || release.runtimeApplicationId != id) {
    corrupt("failed CLI deployment retry evidence drifted");
  }

  // Both the id and the generation must match; together with the candidate role this is how an
  // earlier re-arm is recognised.
  const bool namedCandidate =
      application.candidateReleaseId == rel && application.candidateGeneration == latest;
  // Repeating the call after a successful re-arm is harmless: the attempt is then in progress and
  // named as candidate, so the same answer is returned.
  switch (op.state) {
    case RuntimeOperationStateV1::pending:
    case RuntimeOperationStateV1::running:
    case RuntimeOperationStateV1::blocked:
    case RuntimeOperationStateV1::interrupted:
      // Already re-armed: answer again without writing.
      if (release.role == RuntimeReleaseRole::candidate && namedCandidate) {
        return RuntimeCLIProjectDeploymentResumeRecord{std::move(resumed)};
      }
      // In progress but not as this application's candidate: treated like a cancellation under
      // way, as a conflict.
      [[fallthrough]];
    case RuntimeOperationStateV1::cancelRequested:
      throw RuntimeJournalError::invalidTransition(
          "CLI deployment retry is already in a conflicting state");
    case RuntimeOperationStateV1::succeeded:
    case RuntimeOperationStateV1::cancelled:
      throw RuntimeJournalError::invalidTransition("CLI deployment retry lost its terminal fence");
    case RuntimeOperationStateV1::failed:
      break;
  }
  // The state is failed from here on. The release must show no outside effects, the candidate slot
  // must be empty and no other operation may be open, or the retry would run alongside other work.
  if (release.role != RuntimeReleaseRole::failed || release.routeBindingId ||
      release.gatewayActivated || release.controlPlaneRecorded || application.candidateReleaseId ||
      application.candidateGeneration || hasNonterminalOperation(database, id)) {
    throw RuntimeJournalError::invalidTransition("CLI deployment retry lost its terminal fence");
  }

  // Three rows and an event change together. Each update repeats its expected old state and must
  // hit exactly one row, so a change made after the checks above stops the re-arm instead of being
  // overwritten.
  database.transaction([&] {
    RuntimeJournalStatement releaseUpdate = database.prepare(kRearmReleaseSQL);
    releaseUpdate.bindDate(1, timestamp);
    releaseUpdate.bindText(2, rel);
    releaseUpdate.bindText(3, id);
    releaseUpdate.bindUInt64(4, latest);
    releaseUpdate.run();
    // Zero rows means that the release is no longer the failed one checked above.
    if (changedRows(database) != 1) throw RuntimeJournalError::planConflict(rel);

    nameRearmedCandidate(database, id, rel, latest, timestamp,
                         "CLI deployment candidate fence changed");

    // Comes after the release and candidate updates, so the operation is set to pending once both
    // of those fences have held.
    RuntimeJournalStatement operationUpdate = database.prepare(kRearmOperationSQL);
    operationUpdate.bindDate(1, timestamp);
    operationUpdate.bindText(2, r.operationId);
    operationUpdate.run();
    if (changedRows(database) != 1) {
      throw RuntimeJournalError::invalidTransition("CLI deployment terminal attempt changed");
    }

    // Appended inside the transaction, so the event is recorded together with the state change it
    // describes.
    appendEventInternal(database, r.operationId, id, "terminal_retry_rearmed",
                        smallJSON({{"checkpoint", std::string(kIntentRecorded)}}), timestamp);
  });
  // Set after the transaction call has returned, telling the caller that the database was written
  // to.
  wrote = true;
  return RuntimeCLIProjectDeploymentResumeRecord{std::move(resumed)};
}

// V2 counterpart of rearmV1, with the same sequence of checks. The differences are that progress
// evidence lives in the activation record, that the database attachments are checked again, and
// that the activation is replaced as a whole instead of updated column by column.
RuntimeCLIProjectDeploymentResumeRecord rearmV2(RuntimeJournalDatabase& database,
                                                const RuntimeCLIProjectDeploymentV2ResumeRecord& r,
                                                RuntimeJournalTime timestamp, bool& wrote) {
  const corvel::RuntimePlanV1& plan = r.plan.basePlan;
  const std::string& id = plan.identity.runtimeApplicationId;
  const std::string& rel = plan.identity.releaseId;
  auto resumed = r;
  resumed.action = Action::resume;

  const RearmTarget target = rearmTarget(database, id, rel);
  const RuntimeApplicationJournalState& application = target.application;
  const std::uint64_t latest = target.latest;

  const auto a = requiredDatabasePlanActivationV2(database, r.operationId);
  const auto& c = a.context;
  // The inner scope ends the statement before further queries run.
  bool consistent = false;
  {
    RuntimeJournalStatement select = database.prepare(kActivationIdentitySQL);
    select.bindText(1, r.operationId);
    // The order matters: columns are read only if a row was found. The text must equal the
    // caller's mode and also be one of the two command-line modes.
    consistent = select.step() && select.requiredString(0) == r.requestHash &&
                 select.requiredString(1) == corvel::rawValue(r.activationMode) &&
                 cliActivationMode(select.requiredString(1)).has_value();
  }
  if (consistent) {
    // The display names are looked up again, so a database renamed from "shop" to "store" after
    // the record was read counts as drift. The lookup itself throws if an attachment has changed.
    consistent = c.operationId == r.operationId && c.idempotencyKey == r.idempotencyKey &&
                 c.plan == r.plan && c.generation == latest &&
                 cliDatabaseDisplayNames(database, r.plan) == r.databaseDisplayNames;
  }
  // Left absent when a check above failed, so the single test below reports both inconsistent
  // evidence and a missing release.
  const auto release = consistent ? releaseExecutionRecordInternal(database, rel) : std::nullopt;
  if (!release || release->runtimeApplicationId != id || release->generation != latest) {
    corrupt("failed CLI database deployment retry evidence drifted");
  }

  // Same recognition of an earlier re-arm as in rearmV1.
  const bool namedCandidate =
      application.candidateReleaseId == rel && application.candidateGeneration == latest;
  switch (a.state) {
    case RuntimeOperationStateV1::pending:
    case RuntimeOperationStateV1::running:
    case RuntimeOperationStateV1::blocked:
    case RuntimeOperationStateV1::interrupted:
      // Already re-armed: answer again without writing.
      if (release->role == RuntimeReleaseRole::candidate && namedCandidate) {
        return RuntimeCLIProjectDeploymentResumeRecord{std::move(resumed)};
      }
      // An open activation that isn't the named candidate is refused just like one being
      // cancelled.
      [[fallthrough]];
    case RuntimeOperationStateV1::cancelRequested:
      throw RuntimeJournalError::invalidTransition("CLI database deployment retry is conflicting");
    case RuntimeOperationStateV1::succeeded:
    case RuntimeOperationStateV1::cancelled:
      throw RuntimeJournalError::invalidTransition(
          "CLI database deployment retry lost its terminal fence");
    case RuntimeOperationStateV1::failed:
      break;
  }
  // Beyond the release role and the candidate slot, the activation itself must show no persisted
  // observation, no revoked bindings, no route and no pending SQLite compensation. Any of these
  // would be lost in the reset while its effect remained.
  if (release->role != RuntimeReleaseRole::failed || a.observedPersisted ||
      a.replacedBindingsRevoked || a.route || a.sqliteCompensationRequired.value_or(false) ||
      application.candidateReleaseId || application.candidateGeneration ||
      hasNonterminalOperation(database, id)) {
    throw RuntimeJournalError::invalidTransition(
        "CLI database deployment retry lost its terminal fence");
  }

  // Back to the just-begun record: the context stays, every later step's evidence goes.
  RuntimeDatabasePlanActivationRecordV2 reset{.operationId = a.operationId,
                                              .state = RuntimeOperationStateV1::pending,
                                              .checkpoint = std::string(kIntentRecorded),
                                              .context = c};

  // The release and candidate fences run before the activation is replaced. No update of
  // `operations` is needed, since this attempt lives in the activation table.
  database.transaction([&] {
    RuntimeJournalStatement releaseUpdate = database.prepare(kRearmReleaseV2SQL);
    releaseUpdate.bindDate(1, timestamp);
    releaseUpdate.bindText(2, rel);
    releaseUpdate.bindText(3, id);
    releaseUpdate.bindUInt64(4, latest);
    // Ties the reset to the plan in the activation context; another V2 hash on the release leaves
    // zero rows changed and ends in a plan conflict.
    releaseUpdate.bindText(5, c.planHash);
    releaseUpdate.run();
    if (changedRows(database) != 1) throw RuntimeJournalError::planConflict(rel);

    nameRearmedCandidate(database, id, rel, latest, timestamp,
                         "CLI database candidate fence changed");
    // Members that `reset` doesn't name hold their defaults, so storing it drops the evidence of
    // the failed run while the context, with its plan and generation, is kept.
    persistDatabasePlanActivationV2(database, reset, std::nullopt, timestamp);
  });
  wrote = true;
  return RuntimeCLIProjectDeploymentResumeRecord{std::move(resumed)};
}

}  // namespace

// Separates a finished deployment from one that is active but still unpublished, and also blocks
// the re-arm of a live release. A single matching row is enough, so the step result is the answer.
bool hasAppliedPublication(RuntimeJournalDatabase& database,
                           const std::string& runtimeApplicationId, const std::string& releaseId) {
  RuntimeJournalStatement select = database.prepare(kAppliedPublicationSQL);
  select.bindText(1, runtimeApplicationId);
  select.bindText(2, releaseId);
  return select.step();
}

// Rebuilds the result of a finished deployment from stored rows, so an interrupted command can
// report it without deploying again.
corvel::RuntimeDeployPlanV1Result cliPublishedDeploymentResultV1(
    RuntimeJournalDatabase& database, const RuntimeDeploymentExecutionRecord& x) {
  const auto& rel = x.release;
  // Covers the optional values that are dereferenced below; datastore and route ids may be absent
  // and are copied as they are.
  if (x.operation.state != RuntimeOperationStateV1::succeeded ||
      rel.role != RuntimeReleaseRole::active || !rel.plan || !rel.runtimeInstanceId ||
      !rel.providerInstanceId || !rel.localURL || !rel.ociDigest) {
    corrupt("published CLI V1 deployment result is incomplete");
  }
  const corvel::RuntimePlanV1& plan = *rel.plan;

  // Stays empty if there is no previous release, if its record can't be found, or if that release
  // has no instance id.
  std::optional<std::string> previousRuntimeInstanceId;
  if (x.application.previousReleaseId) {
    if (auto previous =
            releaseExecutionRecordInternal(database, *x.application.previousReleaseId)) {
      previousRuntimeInstanceId = previous->runtimeInstanceId;
    }
  }
  // Rollback readiness is derived here. The runtime part needs a previous release id. The data
  // part holds when the plan has no datastore, or when the datastore state is exactly "ready"; an
  // absent state gives false.
  corvel::RuntimeDeployPlanV1Result result{
      .runtimeBackend = "docker_desktop",
      .operationId = x.operation.operationId,
      .planHash = rel.planHash,
      .identities =
          {
              .localRecordId = plan.identity.localRecordId,
              .controlPlaneAppId = plan.identity.controlPlaneAppId,
              .runtimeApplicationId = plan.identity.runtimeApplicationId,
              .releaseId = plan.identity.releaseId,
              .runtimeInstanceId = *rel.runtimeInstanceId,
              .providerInstanceId = *rel.providerInstanceId,
              .datastoreId = rel.datastoreId,
              .routeBindingId = rel.routeBindingId,
          },
      .lifecycle = corvel::RuntimeDeploymentLifecycleV1::active,
      .generation = rel.generation,
      .localURL = *rel.localURL,
      .ociDigest = *rel.ociDigest,
      .inspection = rel.inspection,
      .rollback =
          {
              .runtimeReady = x.application.previousReleaseId.has_value(),
              .dataReady = plan.data.kind == corvel::RuntimeDataKindV1::none ||
                           rel.datastoreState == std::optional<std::string>("ready"),
              .previousRuntimeInstanceId = std::move(previousRuntimeInstanceId),
          },
  };
  // Checks the assembled identities before they leave the journal.
  result.identities.validate();
  return result;
}

// Needs no database access, because the activation record already holds the artifact, candidate
// and route that V1 reads from the release.
corvel::RuntimeDeployPlanV2Result cliPublishedDeploymentResultV2(
    const RuntimeDatabasePlanActivationRecordV2& a) {
  // The first three optionals are dereferenced below; the two flags show that the final activation
  // steps were recorded as well.
  if (a.state != RuntimeOperationStateV1::succeeded || !a.artifact || !a.candidate || !a.route ||
      !a.observedPersisted || !a.replacedBindingsRevoked) {
    corrupt("published CLI V2 deployment result is incomplete");
  }
  const auto& c = a.context;
  const corvel::RuntimePlanV1& b = c.plan.basePlan;
  std::vector<std::string> attachmentIds;
  for (const auto& attachment : c.plan.databaseAttachments) {
    attachmentIds.push_back(attachment.attachmentId);
  }
  // Sorting makes the result independent of the attachment order in the plan: ids listed as b, a
  // come out as a, b.
  std::sort(attachmentIds.begin(), attachmentIds.end());
  // Built once and used twice below, so the base result and the V2 identities can't disagree.
  corvel::RuntimeDeploymentIdentitiesV1 base{
      .localRecordId = b.identity.localRecordId,
      .controlPlaneAppId = b.identity.controlPlaneAppId,
      .runtimeApplicationId = b.identity.runtimeApplicationId,
      .releaseId = b.identity.releaseId,
      .runtimeInstanceId = a.candidate->runtimeInstanceId,
      .providerInstanceId = a.candidate->providerInstanceId,
      .datastoreId = std::nullopt,
      .routeBindingId = a.route->routeBindingId,
  };
  // Two plan hashes are reported: the inner one is computed from the base plan, the outer one is
  // the V2 plan's hash from the context. The previous instance id is left empty, although the
  // runtime counts as ready for rollback when a previous release is recorded.
  corvel::RuntimeDeployPlanV2Result result{
      .base =
          {
              .runtimeBackend = "docker_desktop",
              .operationId = a.operationId,
              .planHash = b.planHash(),
              .identities = base,
              .lifecycle = corvel::RuntimeDeploymentLifecycleV1::active,
              .generation = c.generation,
              .localURL = a.candidate->localURL,
              .ociDigest = a.artifact->artifact.ociDigest,
              .inspection = a.artifact->inspection,
              .rollback =
                  {
                      .runtimeReady = c.previousReleaseId.has_value(),
                      .dataReady = true,
                      .previousRuntimeInstanceId = std::nullopt,
                  },
          },
      .planHash = c.planHash,
      .identities = {.base = base, .databaseAttachmentIds = std::move(attachmentIds)},
  };
  // Checks the result against the plan it claims to come from before it is returned.
  result.validate(c.plan);
  return result;
}

// Returns names keyed by database id, and doubles as a check that each attachment in the plan
// still matches the stored databases. An empty attachment list gives an empty map.
std::map<std::string, std::string> cliDatabaseDisplayNames(RuntimeJournalDatabase& database,
                                                           const corvel::RuntimePlanV2& plan) {
  std::map<std::string, std::string> names;
  for (const auto& attachment : plan.databaseAttachments) {
    // The whole snapshot is compared, so any changed member of the attachment is treated as
    // corruption.
    if (requiredDatabaseAttachmentSnapshot(database, attachment.attachmentId,
                                           attachment.databaseId) != attachment) {
      corrupt("CLI deployment attachment generation changed");
    }
    RuntimeJournalStatement select = database.prepare(kDatabaseEvidenceSQL);
    select.bindText(1, attachment.databaseId);
    // The step comes first, so a missing database fails before a column is read. Workspace,
    // device, kind and mode must match the plan, and the generation must be at least 1.
    if (!select.step() || select.requiredString(0) != plan.basePlan.workspaceId ||
        select.requiredString(1) != attachment.placementDeviceId ||
        select.requiredString(3) != corvel::rawValue(attachment.kind) ||
        select.requiredString(4) != corvel::rawValue(attachment.mode) ||
        select.int64Column(5) < 1) {
      corrupt("CLI deployment database evidence is inconsistent");
    }
    // Copied before the next step, which moves the statement off this row.
    std::string displayName = select.requiredString(2);
    // A second row for the same id would make the name ambiguous.
    if (select.step()) corrupt("CLI deployment database evidence is ambiguous");
    // Two attachments to the same database share one entry.
    names[attachment.databaseId] = std::move(displayName);
  }
  return names;
}

std::optional<RuntimeCLIProjectDeploymentResumeRecord>
RuntimeStateJournal::cliProjectDeploymentResumeRecord(const std::string& runtimeApplicationId) {
  // Rejected before the work is queued, so an out-of-bounds id reaches no query.
  if (!isBoundedIdentifier(runtimeApplicationId)) {
    throw RuntimeJournalError::boundExceeded("cli_resume.runtime_application_id");
  }
  // All the reads run in one queue job, which is why no other journal work can slip in between
  // them.
  return onQueue([&](RuntimeJournalDatabase& database) {
    return resumeRecordInternal(database, runtimeApplicationId);
  });
}

std::optional<RuntimeCLIProjectPublishedSecretRecord>
RuntimeStateJournal::cliPublishedProjectSecretRecord(const std::string& runtimeApplicationId) {
  // Same bound as above, with its own field name so that the error shows which call was refused.
  if (!isBoundedIdentifier(runtimeApplicationId)) {
    throw RuntimeJournalError::boundExceeded("cli_secret_reuse.runtime_application_id");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    return publishedSecretRecordInternal(database, runtimeApplicationId);
  });
}

RuntimeCLIProjectDeploymentResumeRecord RuntimeStateJournal::rearmFailedCLIProjectDeployment(
    const RuntimeCLIProjectDeploymentResumeRecord& record) {
  // Records to be resumed or finalized are refused. The record returned by a re-arm has the action
  // `resume`, so it can't be passed back in; repeating the call with the original record is
  // allowed.
  if (record.action() != Action::retryFresh) {
    throw RuntimeJournalError::invalidTransition(
        "CLI deployment is not a terminal retry candidate");
  }
  // Taken once, so all rows and the event written by this re-arm carry the same time.
  const RuntimeJournalTime timestamp = now();
  return onQueue([&](RuntimeJournalDatabase& database) {
    bool wrote = false;
    // The lambda is compiled for both record types, so the branch must be `if constexpr`; a plain
    // `if` would also compile the call that doesn't fit the type.
    auto resumed = std::visit(
        [&](const auto& attempt) {
          if constexpr (std::is_same_v<std::decay_t<decltype(attempt)>,
                                       RuntimeCLIProjectDeploymentV1ResumeRecord>) {
            return rearmV1(database, attempt, timestamp, wrote);
          } else {
            return rearmV2(database, attempt, timestamp, wrote);
          }
        },
        record.payload);
    // Runs only after a real write; a repeated re-arm that changed nothing skips it.
    if (wrote) setPrivateDatabasePermissions();
    return resumed;
  });
}

}  // namespace tavrin
