// Bringing back a recorded release: a rollback target, and the convergence that keeps only an
// application's active release running.
#include <algorithm>
#include <set>

#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_release_support.h"
#include "agent/host/identifier_policy.h"
#include "agent/release/release_internal.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {

using namespace release_detail;
using corvel::RuntimeAgentErrorCode;

namespace {

// Errors that say the recorded objects are not what the journal names.
bool isDrift(const corvel::DomainError& error) {
  // An adapter error is judged by its case alone; its numeric code is never consulted.
  // candidateUnavailable is the one case not counted as drift, so it leaves the rollback without a
  // quarantine.
  if (dynamic_cast<const DockerRuntimePlanAdapterError*>(&error) != nullptr) {
    const auto errorCase = static_cast<const DockerRuntimePlanAdapterError&>(error).errorCase();
    return errorCase != AdapterError::Case::candidateUnavailable;
  }
  // Other domain errors count as drift only with one of these two codes; the rollback passes the
  // rest on unchanged.
  return error.code() == static_cast<std::int64_t>(RuntimeAgentErrorCode::policyViolation) ||
         error.code() == static_cast<std::int64_t>(RuntimeAgentErrorCode::imageRejected);
}

// The recorded state alone proves nothing about the engine, so the application container and each
// proxy are inspected as well. One container that is not running, or whose inspection throws,
// makes the answer false, and the caller then starts the release instead of failing.
bool isRunning(DockerRuntimeController& controller, const DockerDeploymentRecord& record) {
  if (record.state != "running") return false;
  std::vector<std::string> containers = {record.containerName};
  for (auto& name : proxyContainerNames(record)) containers.push_back(std::move(name));
  return std::ranges::all_of(containers, [&](const std::string& name) {
    try {
      return containerState(controller.docker(), name) == "running";
    } catch (const corvel::CorvelError&) {
      return false;
    }
  });
}

}  // namespace

// Compares request, journal entry and stored record before touching a container, then proves the
// objects, fits the datastore mount and starts the release. Mismatches surface as
// rollbackTargetInvalid; failures that are not drift keep their own error, so the record is not
// quarantined for them.
RuntimePlanCandidateOutput DockerRuntimeController::prepareRuntimePlanRollbackTarget(
    const RuntimePlanExecutionContext& context, const RuntimeReleaseExecutionRecord& target,
    const RuntimePlanDatastoreOutput* datastore) {
  const auto invalid = [] { return AdapterError(AdapterError::Case::rollbackTargetInvalid); };
  // The optionals dereferenced further down are proved present here.
  if (!target.providerInstanceId || !target.runtimeInstanceId || !target.plan ||
      !target.ociDigest || context.runtimeInstanceId != *target.runtimeInstanceId ||
      context.plan.identity.releaseId != target.releaseId ||
      !RuntimeIdentifierPolicy::isSafeIdentifier(*target.providerInstanceId)) {
    throw invalid();
  }
  RuntimePlanStepScope scope(*this, context.operationId);
  // Taken before the record is loaded and held until return, so the checks, a recreation and the
  // start all happen under one lease.
  const auto lease = waitForApplicationSlot(*this, context.plan.identity.runtimeApplicationId);
  std::optional<DockerDeploymentRecord> found;
  try {
    found = loadOwnedRecordIfPresent(*this, *target.providerInstanceId);
  } catch (const corvel::CorvelError&) {
    throw invalid();
  }
  if (!found) throw invalid();
  DockerDeploymentRecord record = std::move(*found);
  RuntimePlanExecutionContext recorded;
  try {
    // Quarantining needs this context, so a record that cannot yield one is refused without being
    // quarantined.
    recorded = runtimePlanExecutionContext(record);
  } catch (const corvel::CorvelError&) {
    throw invalid();
  }
  // Returns the refusal instead of throwing it, so each caller writes the throw itself.
  const auto quarantineAndRefuse = [&] {
    try {
      quarantineRuntimePlanRecord(record, recorded);
    } catch (const corvel::CorvelError&) {
      // The refusal is what matters; the record is quarantined or shows its drift next time.
    }
    return invalid();
  };
  if (record.releaseId != target.releaseId ||
      record.runtimeInstanceId != target.runtimeInstanceId ||
      record.runtimePlanHash != target.planHash || record.runtimePlan != target.plan ||
      record.ociDigest != *target.ociDigest ||
      record.runtimeApplicationId != target.runtimeApplicationId) {
    throw quarantineAndRefuse();
  }
  try {
    verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
    (void)runtimePlanRecordImage(*this, record);  // still the digest, and what it runs
    if (target.plan->data.kind != corvel::RuntimeDataKindV1::none) {
      // A plan with data needs an attachment of its own kind from the same provider. The
      // candidateDrift thrown here is caught below, counts as drift and quarantines the record.
      if (!datastore || !datastore->attachment ||
          datastore->attachment->kind != target.plan->data.kind ||
          datastore->attachment->providerId != datastore->providerId) {
        throw AdapterError(AdapterError::Case::candidateDrift);
      }
      requireDatastoreSupplementalGroup(*datastore->attachment);
      // The whole attachment is compared, access included: a container left read-only by an
      // earlier quiesce is recreated when the datastore now grants read-write.
      if (record.runtimePlanDatastoreAttachment != datastore->attachment) {
        recreateRuntimePlanApplication(*this, record, datastore->attachment);
        record.runtimePlanDatastoreAttachment = datastore->attachment;
        record.updatedAt = recordTimestamp();
        // Saved before the start, so a failed start still leaves a record that names the mount the
        // container has.
        persist(record);
      }
    }
    record = startRecordedRuntimePlanDeployment(*this, record, scope.token());
  } catch (const corvel::DomainError& error) {
    // A final health failure is rethrown even when its code would pass for drift: the release is
    // unhealthy, not altered.
    if (error.booleanValue("tavrin_candidate_health_failure_final") || !isDrift(error)) throw;
    throw quarantineAndRefuse();
  }
  return runtimePlanRecordOutput(record);
}

void DockerRuntimeController::convergeReleaseRuntime(
    const RuntimeReleaseRuntimeConvergencePlan& plan) {
  const auto refuse = [] {
    return corvel::RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::invalidRequest,
        "Tavrin refused an invalid release convergence plan.");
  };
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(plan.runtimeApplicationId) ||
      !RuntimeIdentifierPolicy::isSafeIdentifier(plan.activeProviderInstanceId)) {
    throw refuse();
  }
  // Insertion doubles as the duplicate check. With active "a", the lists "b, b" and "b, a" are
  // both refused before anything is started or stopped.
  std::set<std::string> inactive;
  for (const auto& id : plan.inactiveProviderInstanceIds) {
    if (!RuntimeIdentifierPolicy::isSafeIdentifier(id) || id == plan.activeProviderInstanceId ||
        !inactive.insert(id).second) {
      throw refuse();
    }
  }
  const auto lease = waitForApplicationSlot(*this, plan.runtimeApplicationId);
  const DockerDeploymentRecord active = ownedRecord(plan.activeProviderInstanceId);
  if (active.runtimeApplicationId != plan.runtimeApplicationId) {
    throw AdapterError(AdapterError::Case::candidateDrift);
  }
  // The active release comes first: if its start throws, no inactive release has been stopped yet.
  if (!isRunning(*this, active)) (void)startRecordedRuntimePlanDeployment(*this, active, {});
  for (const auto& id : plan.inactiveProviderInstanceIds) {
    auto record = loadOwnedRecordIfPresent(*this, id);
    if (!record) continue;  // nothing left to stop
    // Checked per record inside the loop, so a foreign record ends the convergence with the
    // earlier ones already stopped.
    if (record->runtimeApplicationId != plan.runtimeApplicationId) {
      throw AdapterError(AdapterError::Case::candidateDrift);
    }
    // Missing objects are tolerated here, unlike in the rollback, because a release that is to be
    // stopped need not be complete.
    verifyRuntimeObjectOwnership(docker_, *record, /*allowMissing=*/true);
    stopRuntimePlanContainers(*this, *record, /*applicationOnly=*/false);
    // Containers are stopped whatever the record says; only the write is skipped when it already
    // says stopped, so repeating a convergence leaves updatedAt alone.
    if (record->state != "stopped") {
      record->state = "stopped";
      record->updatedAt = recordTimestamp();
      persist(*record);
    }
  }
}

}  // namespace tavrin
