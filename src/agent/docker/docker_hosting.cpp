// Hosting across the agent's own restarts: the recovery that brings recorded deployments back
// after launch, the stop of one deployment and of all of them, and the Server Mode state the
// hosting coordinator reports.
#include <chrono>
#include <exception>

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

bool containerRuns(const std::string& state) {
  return countsAsRunning(state, DockerRunningStateVocabulary::containerState);
}

bool recordRuns(const DockerDeploymentRecord& record) {
  return countsAsRunning(record.state, DockerRunningStateVocabulary::deploymentRecord);
}

// Docker's state word, or nothing when the container cannot be inspected.
std::optional<std::string> stateOrNothing(const DockerCommandRunner& docker,
                                          const std::string& name) {
  try {
    return containerState(docker, name);
  } catch (const corvel::CorvelError&) {
    return std::nullopt;
  }
}

}  // namespace

RuntimeServerModeState DockerRuntimeController::recoverHostingStateAfterAgentLaunch() {
  RuntimeHostingRecoveryActions actions;
  actions.authoritativeActiveReleaseIds = hooks_.authoritativeActiveReleaseIds;
  actions.recover = [this](const DockerDeploymentRecord& record) {
    return recoverDesiredHostingRecord(record);
  };
  actions.stop = [this](const DockerDeploymentRecord& record) {
    return stopHostingRecord(record, /*preserveDesiredState=*/false);
  };
  // A failure of the records or of the journal's map passes on before anything changed.
  RuntimeServerModeState state =
      tavrin::recoverHostingStateAfterAgentLaunch(recordStore(), actions);
  setHostingState(state);
  return state;
}

bool DockerRuntimeController::recoverDesiredHostingRecord(const DockerDeploymentRecord& record) {
  auto lease = tryAcquireApplicationOperation(record.appId);
  if (!lease) {
    (void)stopHostingRecord(record, /*preserveDesiredState=*/true);
    return false;
  }
  try {
    (void)startOwnedDeployment(ownedRecord(record.providerInstance));
    return true;
  } catch (const std::exception&) {
    // A recovery reports only whether the deployment runs again; the count goes into the state.
  }
  lease.reset();
  (void)stopHostingRecord(record, /*preserveDesiredState=*/true);
  return false;
}

bool DockerRuntimeController::stopHostingRecord(const DockerDeploymentRecord& record,
                                                bool preserveDesiredState) {
  try {
    DockerDeploymentRecord current = ownedRecord(record.providerInstance);
    // A record replaced meanwhile by another release is not this one to stop.
    if (current.runtimeApplicationId != record.runtimeApplicationId ||
        current.releaseId != record.releaseId) {
      return false;
    }
    verifyRuntimeObjectOwnership(docker_, current, /*allowMissing=*/false);
    std::vector<std::string> containers = {current.containerName};
    for (auto& name : proxyContainerNames(current)) containers.push_back(std::move(name));
    for (const auto& name : containers) {
      if (containerRuns(containerState(docker_, name))) {
        docker_.runDockerChecked({"stop", "--time", "15", "--", name}, 25s);
        if (containerRuns(containerState(docker_, name))) return false;
      }
    }
    if (!preserveDesiredState) {
      current.state = "stopped";
      current.localPort = std::nullopt;
      current.updatedAt = recordTimestamp();
      persist(current);
    }
    return true;
  } catch (const std::exception&) {
    return false;  // the flag is the report
  }
}

RuntimeServerModeState DockerRuntimeController::serverModeState() {
  if (hostingState().desiredEnabled) return hostingState();
  bool shouldRun = false;
  for (const auto& record : loadAllRecords()) {
    shouldRun = shouldRun || (recordRuns(record) && record.hasCompleteOwnershipMetadata());
  }
  std::lock_guard lock(actor_);
  if (shouldRun && !hostingState_.desiredEnabled) {
    hostingState_.desiredEnabled = true;
    hostingState_.reconciliationRequired = true;
  }
  return hostingState_;
}

RuntimeServerModeState DockerRuntimeController::stopHosting(RuntimeHostingStopReason reason,
                                                            bool preserveDesiredState) {
  std::vector<DockerDeploymentRecord> records = loadAllRecords();
  std::vector<std::string> failed;
  for (auto& record : records) {
    bool recordFailed = false;
    if (record.hasCompleteOwnershipMetadata()) {
      try {
        const auto proxies = proxyContainerNames(record);
        const auto application = stateOrNothing(docker_, record.containerName);
        std::vector<std::string> runningProxies;
        for (const auto& name : proxies) {
          const auto state = stateOrNothing(docker_, name);
          if (state && containerRuns(*state)) runningProxies.push_back(name);
        }
        std::vector<std::string> toStop;
        if (application && containerRuns(*application)) toStop.push_back(record.containerName);
        toStop.insert(toStop.end(), runningProxies.begin(), runningProxies.end());
        if (!toStop.empty()) {
          verifyRuntimeObjectOwnership(docker_, record, /*allowMissing=*/false);
          for (const auto& name : toStop) {
            docker_.runDockerChecked({"stop", "--time", "10", "--", name}, 20s);
          }
        }
        if (!preserveDesiredState) {
          record.state = "stopped";
          record.updatedAt = recordTimestamp();
          persist(record);  // the local port stays recorded
        }
      } catch (const std::exception&) {
        recordFailed = true;
      }
    } else {
      // A retired deployment is never stopped: the agent cannot prove what its containers are.
      const auto application = stateOrNothing(docker_, record.containerName);
      if (application && containerRuns(*application)) {
        recordFailed = true;  // "Tavrin refused to stop an active retired Docker deployment."
      } else if (!preserveDesiredState) {
        try {
          record.state = "stopped";
          record.updatedAt = recordTimestamp();
          persist(record);
        } catch (const std::exception&) {
          recordFailed = true;
        }
      }
    }
    if (recordFailed) failed.push_back(record.providerInstance);
  }

  RuntimeServerModeState state;
  updateHostingState([&](RuntimeServerModeState& current) {
    current.desiredEnabled = preserveDesiredState ? current.desiredEnabled : false;
    current.active = !failed.empty();
    current.reconciliationRequired = !failed.empty();
    current.lastTransitionAt = std::chrono::system_clock::now();
    current.lastStopReason = std::string(corvel::rawValue(reason));
    state = current;
  });
  if (!failed.empty()) {
    std::string names;
    for (const auto& name : failed) names += (names.empty() ? "" : ", ") + name;
    throw nsError(RuntimeAgentErrorCode::reconciliationFailed,
                  "Tavrin could not stop every owned Docker container.", names);
  }
  return state;
}

}  // namespace tavrin
