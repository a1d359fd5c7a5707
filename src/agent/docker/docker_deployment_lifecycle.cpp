// Stop, delete and resource updates of one owned deployment. Each proves that the agent owns
// the deployment's Docker objects and holds the application's slot while it works; only the
// stop waits for the slot.
#include <chrono>
#include <cmath>

#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_ownership.h"
#include "agent/docker/docker_running_states.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;

// Judges by the stored state alone and never asks Docker, so a container stopped behind the
// agent's back still counts as running here.
bool runsAsRecorded(const DockerDeploymentRecord& record) {
  return countsAsRunning(record.state, DockerRunningStateVocabulary::deploymentRecord);
}

// Both ends of each range are allowed: 128 MB with 0.25 CPUs passes, 127 MB or 16.01 CPUs is
// refused. The disk size is not checked.
void requireValidResources(const corvel::AppResources& resources) {
  // A CPU count that is not a number fails both comparisons.
  const bool valid = resources.memoryMB >= 128 && resources.memoryMB <= 32768 &&
                     resources.cpuCores >= 0.25 && resources.cpuCores <= 16;
  if (!valid) {
    throw nsError(RuntimeAgentErrorCode::invalidRequest,
                  "Tavrin refused invalid Docker resource limits.");
  }
}

}  // namespace

corvel::RuntimeStopDeploymentResult DockerRuntimeController::stopDeployment(
    const corvel::RuntimeStopDeploymentRequest& request) {
  DockerDeploymentRecord record = ownedRecord(request.providerInstance);
  const auto lease = acquireApplicationOperationWaiting(record.appId);
  // Ownership is proved for all objects before the first stop, so a failed proof leaves every
  // container as it was.
  verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
  std::vector<std::string> containers = {record.containerName};
  for (auto& name : proxyContainerNames(record)) containers.push_back(std::move(name));
  for (const auto& name : containers) {
    // Docker gives the process 10 s to exit before killing it; the 20 s command limit leaves room
    // for that kill. The "--" keeps a name from being read as an option.
    docker_.runDockerChecked({"stop", "--time", "10", "--", name}, 20s);
  }
  // Reached only when every stop succeeded; a throw above leaves the stored state unchanged.
  record.state = "stopped";
  record.updatedAt = recordTimestamp();
  persist(record);

  // The record just persisted says stopped, so this deployment does not count itself. Records with
  // incomplete ownership metadata do not keep hosting desired.
  bool anotherRuns = false;
  for (const auto& other : loadAllRecords()) {
    anotherRuns = anotherRuns || (runsAsRecorded(other) && other.hasCompleteOwnershipMetadata());
  }
  updateHostingState([&](RuntimeServerModeState& state) {
    state.desiredEnabled = anotherRuns;
    state.active = anotherRuns;
    state.lastTransitionAt = std::chrono::system_clock::now();
    state.lastStopReason = std::string(kDeploymentStoppedReason);
  });
  return {.providerInstance = record.providerInstance, .stopped = true};
}

corvel::RuntimeAppOperationResult DockerRuntimeController::deleteDeployment(
    const corvel::RuntimeAppOperationRequest& request) {
  DockerDeploymentRecord record = ownedRecord(request.providerInstance);
  const auto lease = acquireApplicationOperation(record.appId);
  SnapshotRetryingSubnetAllocator allocator(networkSubnetAllocator_);
  // Docker objects go before the record: if the cleanup throws, the record is still there for
  // another delete.
  cleanupOwnedDockerObjects(docker_, allocator, record);
  recordStore().removeRecord(record.providerInstance);
  // These changes reach only the returned summary, as the record has already left the store.
  record.state = "deleted";
  record.localPort = std::nullopt;
  record.updatedAt = recordTimestamp();

  bool anotherRuns = false;
  for (const auto& other : loadAllRecords()) anotherRuns = anotherRuns || runsAsRecorded(other);
  // Unlike a stop, a delete leaves desiredEnabled alone, even when the last running deployment
  // goes.
  updateHostingState([&](RuntimeServerModeState& state) {
    state.active = anotherRuns;
    state.lastTransitionAt = std::chrono::system_clock::now();
  });
  return {.deployment = record.summary()};
}

corvel::RuntimeAppOperationResult DockerRuntimeController::updateResources(
    const corvel::RuntimeUpdateResourcesRequest& request) {
  requireValidResources(request.resources);
  DockerDeploymentRecord record = ownedRecord(request.providerInstance);
  const auto lease = acquireApplicationOperation(record.appId);
  verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
  if (!record.localPort) {
    throw DockerRuntimePlanAdapterError(DockerRuntimePlanAdapterError::Case::candidateDrift);
  }
  // A container that has already drifted is refused before the update could change it.
  validateRecordedSecurityProfile(record, *record.localPort);

  // The same exact CPU text creation uses, so the checked NanoCpus are what Docker stores.
  const std::string memory = std::to_string(request.resources.memoryMB) + "m";
  // Equal memory and memory-swap values allow no extra swap: 256 MB becomes "256m" for both.
  docker_.runDockerChecked({"update", "--memory", memory, "--memory-swap", memory, "--cpus",
                            dockerCPUsArgument(runtimeNanoCPUs(request.resources.cpuCores)),
                            "--pids-limit", "256", "--", record.containerName},
                           60s);
  // The new limits go into the record first, so the second check compares Docker with them; only a
  // passing result is persisted.
  record.resources = request.resources;
  validateRecordedSecurityProfile(record, *record.localPort);
  record.updatedAt = recordTimestamp();
  persist(record);
  return {.deployment = record.summary()};
}

}  // namespace tavrin
