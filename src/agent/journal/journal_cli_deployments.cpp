// Command-line project deployment records: the resume and secret-reuse reads (no transaction,
// the serial queue gives them one consistent state) and the re-arm of a failed attempt (checks
// outside, writes in one immediate transaction fenced by exact row counts).
//
// Database-aware attempts (`database_plan_activations_v2`) are not decoded here. They still count
// towards the ambiguity of the answer; when one of them is the only answer, the reads give none.
#include "agent/journal/journal_cli_deployments.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_database.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"

namespace tavrin {
namespace {

using Action = RuntimeCLIProjectDeploymentResumeAction;
using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;

constexpr std::string_view kLatestGenerationSQL =
    "SELECT MAX(generation) FROM releases WHERE runtime_application_id = ?";
constexpr std::string_view kAppliedPublicationSQL =
    "SELECT 1 FROM publications WHERE runtime_application_id = ? AND release_id = ? "
    "AND desired_state = 'linked' AND applied_state = 'linked' LIMIT 1";
constexpr std::string_view kV1CandidatesSQL =
    "SELECT operation_id FROM operations WHERE runtime_application_id = ? "
    "AND kind = 'deployment' AND (state IN ('pending', 'running', 'blocked', 'interrupted') "
    "OR (state = 'succeeded' AND release_id = ?)) ORDER BY created_at, operation_id LIMIT 3";
constexpr std::string_view kV2CandidateCountSQL =
    "SELECT COUNT(*) FROM (SELECT 1 FROM database_plan_activations_v2 "
    "WHERE runtime_application_id = ? "
    "AND activation_mode IN ('build_from_source', 'reuse_prepared_artifact') "
    "AND (state IN ('pending', 'running', 'blocked', 'interrupted') "
    "OR (state = 'succeeded' AND release_id = ?)) LIMIT 3)";
constexpr std::string_view kV1FailedSQL =
    "SELECT o.operation_id FROM operations AS o JOIN releases AS r "
    "ON r.release_id = o.release_id WHERE o.runtime_application_id = ? "
    "AND o.kind = 'deployment' AND o.state = 'failed' AND r.role = 'failed' "
    "AND r.generation = ? ORDER BY o.created_at DESC, o.operation_id DESC LIMIT 3";
constexpr std::string_view kPublishedV1SQL =
    "SELECT operation_id FROM operations WHERE runtime_application_id = ? AND release_id = ? "
    "AND kind = 'deployment' AND state = 'succeeded' ORDER BY operation_id";
constexpr std::string_view kPublishedV2SQL =
    "SELECT operation_id FROM database_plan_activations_v2 WHERE runtime_application_id = ? "
    "AND release_id = ? AND activation_mode IN ('build_from_source', 'reuse_prepared_artifact') "
    "AND state = 'succeeded' ORDER BY operation_id";
constexpr std::string_view kReleaseHasV2PlanSQL =
    "SELECT canonical_runtime_plan_v2 IS NOT NULL FROM releases WHERE release_id = ?";

constexpr std::string_view kRearmReleaseSQL =
    "UPDATE releases SET role = 'candidate', lifecycle = 'prepared', "
    "observed_source_sha256 = NULL, source_archive_bytes = NULL, artifact_reference = NULL, "
    "oci_digest = NULL, inspected_artifact_digest = NULL, violation_codes_json = NULL, "
    "runtime_instance_id = NULL, provider_instance_id = NULL, local_url = NULL, "
    "route_binding_id = NULL, inspection_status = 'pending', candidate_healthy = 0, "
    "gateway_activated = 0, control_plane_recorded = 0, updated_at = ? "
    "WHERE release_id = ? AND runtime_application_id = ? AND generation = ? AND role = 'failed'";
constexpr std::string_view kRearmApplicationSQL =
    "UPDATE applications SET candidate_release_id = ?, candidate_generation = ?, updated_at = ? "
    "WHERE runtime_application_id = ? AND candidate_release_id IS NULL "
    "AND candidate_generation IS NULL";
constexpr std::string_view kRearmOperationSQL =
    "UPDATE operations SET state = 'pending', checkpoint = 'intent_recorded', "
    "cancellation_requested = 0, docker_side_effects_applied = 0, error_code = NULL, "
    "updated_at = ?, terminal_at = NULL WHERE operation_id = ? AND state = 'failed'";

constexpr std::string_view kIntentRecorded = "intent_recorded";

[[noreturn]] void corrupt(std::string_view reason) {
  throw RuntimeJournalError::corruptDatabase(std::string(reason));
}

/// The largest release generation of the application (negative counts as 0), or absent without
/// any release.
std::optional<std::uint64_t> latestGeneration(RuntimeJournalDatabase& database,
                                              const std::string& runtimeApplicationId) {
  RuntimeJournalStatement select = database.prepare(kLatestGenerationSQL);
  select.bindText(1, runtimeApplicationId);
  if (!select.step() || select.isNull(0)) return std::nullopt;
  const std::int64_t latest = select.int64Column(0);
  return latest < 0 ? 0 : static_cast<std::uint64_t>(latest);
}

std::vector<std::string> operationIds(RuntimeJournalStatement& select) {
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.requiredString(0));
  return ids;
}

std::int64_t v2CandidateCount(RuntimeJournalDatabase& database, const std::string& id,
                              const std::optional<std::string>& activeReleaseId) {
  RuntimeJournalStatement count = database.prepare(kV2CandidateCountSQL);
  count.bindText(1, id);
  count.bindText(2, activeReleaseId);
  return count.step() ? count.int64Column(0) : 0;
}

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
  const auto& op = x.operation;
  const auto& rel = x.release;
  return rel.plan && op.kind == RuntimeOperationKindV1::deployment &&
         op.runtimeApplicationId == id && op.releaseId == rel.plan->identity.releaseId &&
         op.planHash == rel.planHash && rel.runtimeApplicationId == id;
}

std::optional<RuntimeCLIProjectDeploymentResumeRecord> resumeRecordInternal(
    RuntimeJournalDatabase& database, const std::string& id) {
  const auto application = applicationStateInternal(database, id);
  if (!application) return std::nullopt;
  const auto latest = latestGeneration(database, id);
  if (!latest) return std::nullopt;
  const std::optional<std::string>& active = application->activeReleaseId;

  std::vector<RuntimeCLIProjectDeploymentV1ResumeRecord> found;
  RuntimeJournalStatement candidates = database.prepare(kV1CandidatesSQL);
  candidates.bindText(1, id);
  candidates.bindText(2, active);
  const std::vector<std::string> candidateIds = operationIds(candidates);
  candidates.finalize();
  for (const std::string& operationId : candidateIds) {
    const auto x = deploymentExecutionRecordInternal(database, operationId);
    if (!consistentDeployment(x, id)) corrupt("CLI deployment resume evidence is inconsistent");
    if (x.operation.state == RuntimeOperationStateV1::succeeded) {
      if (x.release.role != RuntimeReleaseRole::active || x.release.generation != *latest ||
          active != x.release.releaseId) {
        continue;  // an older success: the application has moved on
      }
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
    if (x.release.generation != *latest) {
      corrupt("nonterminal CLI deployment is not the latest release");
    }
    found.push_back(v1Record(x, Action::resume));
  }

  const std::int64_t databaseCandidates = v2CandidateCount(database, id, active);
  if (static_cast<std::int64_t>(found.size()) + databaseCandidates >= 2) {
    corrupt("CLI deployment resume candidates are ambiguous");
  }
  if (found.size() == 1) return RuntimeCLIProjectDeploymentResumeRecord{std::move(found.front())};
  if (databaseCandidates == 1) return std::nullopt;

  // Nothing in progress or succeeded: a failed latest attempt that never went live is retried.
  std::vector<RuntimeCLIProjectDeploymentV1ResumeRecord> failed;
  RuntimeJournalStatement failedRows = database.prepare(kV1FailedSQL);
  failedRows.bindText(1, id);
  failedRows.bindUInt64(2, *latest);
  const std::vector<std::string> failedIds = operationIds(failedRows);
  failedRows.finalize();
  for (const std::string& operationId : failedIds) {
    const auto x = deploymentExecutionRecordInternal(database, operationId);
    if (!consistentDeployment(x, id) || x.operation.state != RuntimeOperationStateV1::failed ||
        x.release.role != RuntimeReleaseRole::failed || x.release.generation != *latest) {
      corrupt("failed CLI deployment evidence is inconsistent");
    }
    if (x.release.routeBindingId || x.release.gatewayActivated || x.release.controlPlaneRecorded) {
      continue;
    }
    // A plan with a datastore is never re-armed; a fresh begin follows instead.
    if (x.release.plan->data.kind != corvel::RuntimeDataKindV1::none) continue;
    failed.push_back(v1Record(x, Action::retryFresh));
  }
  if (failed.size() >= 2) corrupt("failed CLI deployment candidates are ambiguous");
  if (failed.empty()) return std::nullopt;
  return RuntimeCLIProjectDeploymentResumeRecord{std::move(failed.front())};
}

std::optional<RuntimeCLIProjectPublishedSecretRecord> publishedSecretRecordInternal(
    RuntimeJournalDatabase& database, const std::string& id) {
  const auto application = applicationStateInternal(database, id);
  if (!application || application->state != "managed" || !application->activeReleaseId ||
      !application->activeGeneration) {
    return std::nullopt;
  }
  const std::string& activeReleaseId = *application->activeReleaseId;
  const auto rel = releaseExecutionRecordInternal(database, activeReleaseId);
  if (!rel || rel->runtimeApplicationId != id ||
      rel->generation != *application->activeGeneration ||
      rel->role != RuntimeReleaseRole::active || !rel->plan ||
      rel->plan->identity.runtimeApplicationId != id ||
      rel->plan->identity.releaseId != activeReleaseId || rel->plan->planHash() != rel->planHash ||
      !hasAppliedPublication(database, id, activeReleaseId)) {
    return std::nullopt;
  }
  const corvel::RuntimePlanV1& plan = *rel->plan;

  auto succeededIds = [&](std::string_view sql) {
    RuntimeJournalStatement select = database.prepare(sql);
    select.bindText(1, id);
    select.bindText(2, activeReleaseId);
    return operationIds(select);
  };
  const std::vector<std::string> v1Ids = succeededIds(kPublishedV1SQL);
  const std::vector<std::string> v2Ids = succeededIds(kPublishedV2SQL);
  if (v1Ids.size() + v2Ids.size() != 1) corrupt("published CLI deployment evidence is ambiguous");

  if (secretReferencesInternal(database, activeReleaseId) != plan.secrets) {
    corrupt("published CLI secret-reference evidence is inconsistent");
  }
  if (v1Ids.empty()) return std::nullopt;  // a database-aware deployment: not read here

  RuntimeJournalStatement hasV2 = database.prepare(kReleaseHasV2PlanSQL);
  hasV2.bindText(1, activeReleaseId);
  if (hasV2.step() && hasV2.int64Column(0) != 0) {
    corrupt("published CLI deployment has conflicting V2 evidence");
  }
  hasV2.finalize();
  const auto x = deploymentExecutionRecordInternal(database, v1Ids.front());
  if (x.operation.state != RuntimeOperationStateV1::succeeded || x.release != *rel) {
    corrupt("published CLI V1 deployment evidence is inconsistent");
  }
  return RuntimeCLIProjectPublishedSecretRecord{plan};
}

RuntimeCLIProjectDeploymentResumeRecord rearmV1(RuntimeJournalDatabase& database,
                                                const RuntimeCLIProjectDeploymentV1ResumeRecord& r,
                                                RuntimeJournalTime timestamp, bool& wrote) {
  const std::string& id = r.plan.identity.runtimeApplicationId;
  const std::string& rel = r.plan.identity.releaseId;
  auto resumed = r;
  resumed.action = Action::resume;

  const auto application = applicationStateInternal(database, id);
  if (!application || application->state != "managed") {
    throw RuntimeJournalError::recordNotFound(id);
  }
  const auto latest = latestGeneration(database, id);
  if (!latest || hasAppliedPublication(database, id, rel)) {
    throw RuntimeJournalError::invalidTransition(
        "CLI deployment is no longer an unpublished release");
  }

  const auto x = deploymentExecutionRecordInternal(database, r.operationId);
  const auto& op = x.operation;
  const auto& release = x.release;
  if (r.plan.data.kind != corvel::RuntimeDataKindV1::none ||
      op.kind != RuntimeOperationKindV1::deployment || op.idempotencyKey != r.idempotencyKey ||
      op.requestHash != r.requestHash || !op.planHash || *op.planHash != release.planHash ||
      op.releaseId != rel || op.generation != *latest || release.generation != *latest ||
      release.plan != r.plan || release.runtimeApplicationId != id) {
    corrupt("failed CLI deployment retry evidence drifted");
  }

  const bool namedCandidate =
      application->candidateReleaseId == rel && application->candidateGeneration == *latest;
  switch (op.state) {
    case RuntimeOperationStateV1::pending:
    case RuntimeOperationStateV1::running:
    case RuntimeOperationStateV1::blocked:
    case RuntimeOperationStateV1::interrupted:
      // Already re-armed: answer again without writing.
      if (release.role == RuntimeReleaseRole::candidate && namedCandidate) {
        return RuntimeCLIProjectDeploymentResumeRecord{std::move(resumed)};
      }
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
  if (release.role != RuntimeReleaseRole::failed || release.routeBindingId ||
      release.gatewayActivated || release.controlPlaneRecorded || application->candidateReleaseId ||
      application->candidateGeneration || hasNonterminalOperation(database, id)) {
    throw RuntimeJournalError::invalidTransition("CLI deployment retry lost its terminal fence");
  }

  database.transaction([&] {
    RuntimeJournalStatement releaseUpdate = database.prepare(kRearmReleaseSQL);
    releaseUpdate.bindDate(1, timestamp);
    releaseUpdate.bindText(2, rel);
    releaseUpdate.bindText(3, id);
    releaseUpdate.bindUInt64(4, *latest);
    releaseUpdate.run();
    if (changedRows(database) != 1) throw RuntimeJournalError::planConflict(rel);

    RuntimeJournalStatement applicationUpdate = database.prepare(kRearmApplicationSQL);
    applicationUpdate.bindText(1, rel);
    applicationUpdate.bindUInt64(2, *latest);
    applicationUpdate.bindDate(3, timestamp);
    applicationUpdate.bindText(4, id);
    applicationUpdate.run();
    if (changedRows(database) != 1) {
      throw RuntimeJournalError::invalidTransition("CLI deployment candidate fence changed");
    }

    RuntimeJournalStatement operationUpdate = database.prepare(kRearmOperationSQL);
    operationUpdate.bindDate(1, timestamp);
    operationUpdate.bindText(2, r.operationId);
    operationUpdate.run();
    if (changedRows(database) != 1) {
      throw RuntimeJournalError::invalidTransition("CLI deployment terminal attempt changed");
    }

    appendEventInternal(database, r.operationId, id, "terminal_retry_rearmed",
                        smallJSON({{"checkpoint", std::string(kIntentRecorded)}}), timestamp);
  });
  wrote = true;
  return RuntimeCLIProjectDeploymentResumeRecord{std::move(resumed)};
}

}  // namespace

const corvel::RuntimePlanV1& RuntimeCLIProjectDeploymentResumeRecord::plan() const {
  return std::get<RuntimeCLIProjectDeploymentV1ResumeRecord>(payload).plan;
}

RuntimeCLIProjectDeploymentResumeAction RuntimeCLIProjectDeploymentResumeRecord::action() const {
  return std::get<RuntimeCLIProjectDeploymentV1ResumeRecord>(payload).action;
}

bool hasAppliedPublication(RuntimeJournalDatabase& database,
                           const std::string& runtimeApplicationId, const std::string& releaseId) {
  RuntimeJournalStatement select = database.prepare(kAppliedPublicationSQL);
  select.bindText(1, runtimeApplicationId);
  select.bindText(2, releaseId);
  return select.step();
}

corvel::RuntimeDeployPlanV1Result cliPublishedDeploymentResultV1(
    RuntimeJournalDatabase& database, const RuntimeDeploymentExecutionRecord& x) {
  const auto& rel = x.release;
  if (x.operation.state != RuntimeOperationStateV1::succeeded ||
      rel.role != RuntimeReleaseRole::active || !rel.plan || !rel.runtimeInstanceId ||
      !rel.providerInstanceId || !rel.localURL || !rel.ociDigest) {
    corrupt("published CLI V1 deployment result is incomplete");
  }
  const corvel::RuntimePlanV1& plan = *rel.plan;

  std::optional<std::string> previousRuntimeInstanceId;
  if (x.application.previousReleaseId) {
    if (auto previous =
            releaseExecutionRecordInternal(database, *x.application.previousReleaseId)) {
      previousRuntimeInstanceId = previous->runtimeInstanceId;
    }
  }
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
  result.identities.validate();
  return result;
}

std::optional<RuntimeCLIProjectDeploymentResumeRecord>
RuntimeStateJournal::cliProjectDeploymentResumeRecord(const std::string& runtimeApplicationId) {
  if (!isBoundedIdentifier(runtimeApplicationId)) {
    throw RuntimeJournalError::boundExceeded("cli_resume.runtime_application_id");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    return resumeRecordInternal(database, runtimeApplicationId);
  });
}

std::optional<RuntimeCLIProjectPublishedSecretRecord>
RuntimeStateJournal::cliPublishedProjectSecretRecord(const std::string& runtimeApplicationId) {
  if (!isBoundedIdentifier(runtimeApplicationId)) {
    throw RuntimeJournalError::boundExceeded("cli_secret_reuse.runtime_application_id");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    return publishedSecretRecordInternal(database, runtimeApplicationId);
  });
}

RuntimeCLIProjectDeploymentResumeRecord RuntimeStateJournal::rearmFailedCLIProjectDeployment(
    const RuntimeCLIProjectDeploymentResumeRecord& record) {
  if (record.action() != Action::retryFresh) {
    throw RuntimeJournalError::invalidTransition(
        "CLI deployment is not a terminal retry candidate");
  }
  const RuntimeJournalTime timestamp = now();
  return onQueue([&](RuntimeJournalDatabase& database) {
    bool wrote = false;
    auto resumed =
        rearmV1(database, std::get<RuntimeCLIProjectDeploymentV1ResumeRecord>(record.payload),
                timestamp, wrote);
    if (wrote) setPrivateDatabasePermissions();
    return resumed;
  });
}

}  // namespace tavrin
