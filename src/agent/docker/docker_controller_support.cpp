// The controller's shared steps of the deployment operations: engine features, waiting for an
// application's slot, the hosting state, records, the recorded-profile check with this engine's
// context, the quarantine of a drifted deployment and the health waits.
#include <chrono>
#include <thread>

#include "agent/deploy/egress/egress_policy.h"
#include "agent/docker/docker_foundation.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_ownership.h"
#include "agent/docker/docker_release_support.h"
#include "agent/docker/docker_running_states.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;
using SteadyClock = std::chrono::steady_clock;

bool usesImageDeclaredRuntimePolicy(const DockerDeploymentRecord& record) {
  // A classic deployment records its framework; a custom container file decides its own
  // runtime policy there as a plan's image-declared build does.
  if (record.runtimePlan) return record.runtimePlan->build.usesImageDeclaredRuntimePolicy();
  return record.framework == "custom_containerfile";
}

}  // namespace

Timestamp recordTimestamp() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

DockerEngineFeatures DockerRuntimeController::engineFeatures() {
  auto foundation = engineFoundation();
  if (!foundation) {
    (void)validatedDockerDesktopFoundation();
    foundation = engineFoundation();
  }
  return DockerEngineFeatures::forAPIVersion(foundation ? foundation->apiVersion : "");
}

std::optional<ApplicationOperationLease> DockerRuntimeController::tryAcquireApplicationOperation(
    std::string applicationId) {
  std::lock_guard lock(actor_);
  if (!applicationsWithActiveOperation_.insert(applicationId).second) return std::nullopt;
  std::optional<ApplicationOperationLease> lease;
  lease.emplace(ApplicationOperationLease(*this, std::move(applicationId)));
  return lease;
}

ApplicationOperationLease DockerRuntimeController::acquireApplicationOperationWaiting(
    std::string applicationId) {
  const auto& waits = hooks_.waits;
  const auto deadline = SteadyClock::now() + waits.applicationSlotLimit;
  for (;;) {
    if (auto lease = tryAcquireApplicationOperation(applicationId)) return std::move(*lease);
    if (SteadyClock::now() >= deadline) {
      throw nsError(RuntimeAgentErrorCode::invalidState,
                    "Tavrin is already restoring this application.", std::nullopt,
                    "Wait for the current application recovery to finish, then retry.");
    }
    std::this_thread::sleep_for(waits.applicationSlotPoll);  // without the actor's lock
  }
}

void DockerRuntimeController::updateHostingState(
    const std::function<void(RuntimeServerModeState&)>& change) {
  std::lock_guard lock(actor_);
  change(hostingState_);
}

std::vector<DockerDeploymentRecord> DockerRuntimeController::loadAllRecords() const {
  return recordStore().loadAllRecords();
}

DockerDeploymentRecord DockerRuntimeController::ownedRecord(
    const std::string& providerInstance) const {
  return tavrin::ownedRecord(recordStore(), providerInstance);
}

void DockerRuntimeController::persist(const DockerDeploymentRecord& record) const {
  recordStore().persist(record);
}

RecordedSecurityProfileContext DockerRuntimeController::recordedSecurityProfileContext(
    const DockerDeploymentRecord& record) {
  RecordedSecurityProfileContext context;
  context.engineReportsGatewayPriority = engineFeatures().gatewayPriority;
  context.usesImageDeclaredRuntimePolicy = usesImageDeclaredRuntimePolicy;
  // A classic deployment's egress proxy runs with exactly its recorded configuration's
  // variables; runtime-plan releases are checked with the release execution's own context.
  if (!record.runtimePlan) {
    context.egressEnvironment = [](const DockerDeploymentRecord& checked,
                                   const std::optional<RuntimePlanTransparentEgressEndpoint>&) {
      return TavrinEgressConfiguration::persisted(
                 checked.egressPolicyMode, checked.egressPolicyRules, checked.egressPolicySHA256)
          .dockerEnvironment();
    };
    return context;
  }
  // A release resolves names through its egress proxy: without that server a listing or a start
  // would find the release out of profile and quarantine it.
  return runtimePlanRecordedProfileContext(std::move(context));
}

void DockerRuntimeController::validateRecordedSecurityProfile(const DockerDeploymentRecord& record,
                                                              std::int64_t localPort) {
  tavrin::validateRecordedSecurityProfile(docker_, record, localPort,
                                          recordedSecurityProfileContext(record));
}

void DockerRuntimeController::quarantineRuntimePlanRecord(const DockerDeploymentRecord& record) {
  DockerDeploymentRecord quarantined = record;
  quarantined.state = "quarantined";
  quarantined.updatedAt = recordTimestamp();
  persist(quarantined);
  // Only containers that are provably the agent's are touched; missing ones are fine.
  verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/true);
  std::vector<std::string> containers = {record.containerName};
  for (auto& name : proxyContainerNames(record)) containers.push_back(std::move(name));
  for (const auto& name : containers) {
    try {
      tavrin::stopAndProveContainer(docker_, name);
    } catch (const corvel::DomainError& error) {
      // A container that no longer exists cannot run; any other failure is the caller's.
      if (error.code() != static_cast<std::int64_t>(RuntimeAgentErrorCode::processFailed)) throw;
    }
  }
}

void DockerRuntimeController::waitForLocalHealth(std::int64_t port) {
  tavrin::waitForLocalHealth(port, hooks_.localHealthChecker, {}, hooks_.waits.localHealth);
}

void DockerRuntimeController::waitForHealthyContainer(const std::string& containerName) {
  tavrin::waitForHealthyContainer(docker_, containerName, {}, hooks_.waits.healthyContainer);
}

void DockerRuntimeController::waitForRuntimePlanHealth(std::int64_t port,
                                                       const corvel::RuntimeHealthCheckV1& health) {
  if (hooks_.runtimePlanHealthChecker) {
    hooks_.runtimePlanHealthChecker("http://127.0.0.1:" + std::to_string(port) + "/", health);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(health.initialDelaySeconds));
  const int attempts = std::max<int>(1, health.failureThreshold);
  for (int attempt = 1;; ++attempt) {
    const auto status = probeLoopbackHttpStatus(
        port, std::chrono::seconds(std::max<int>(1, health.timeoutSeconds)), health.path);
    if (status && *status >= health.successStatusLowerBound &&
        *status <= health.successStatusUpperBound) {
      return;
    }
    if (attempt >= attempts) {
      throw DockerRuntimePlanAdapterError(
          DockerRuntimePlanAdapterError::Case::candidateUnavailable);
    }
    std::this_thread::sleep_for(std::chrono::seconds(health.intervalSeconds));
  }
}

}  // namespace tavrin
