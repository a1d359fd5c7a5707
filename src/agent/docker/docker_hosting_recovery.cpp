/*
 * Brings recorded deployments back after an agent launch and turns the outcome into a hosting
 * state. Records that carry both an application id and a release id go through the selection,
 * which allows at most one release per application to run; the others skip it. The losers are
 * stopped one after another, then the rest are restarted on a few worker threads, and the failures
 * of all steps are added up. The two record functions at the end work on the containers of a
 * single record and report failure as false.
 */
#include "agent/docker/docker_hosting_recovery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_runtime_paths.h"
#include "agent/host/identifier_policy.h"

namespace tavrin {
namespace RuntimeHostingRecoverySelectionPolicy {

RuntimeHostingRecoverySelection select(
    const std::vector<RuntimeHostingRecoveryCandidateIdentity>& candidates,
    const std::optional<RuntimeAuthoritativeActiveReleaseIds>& authoritativeActiveReleaseIds) {
  // Positions are grouped instead of copies, so the result can point back into the caller's list.
  std::map<std::string, std::vector<std::size_t>> positionsByApplication;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    positionsByApplication[candidates[index].runtimeApplicationId].push_back(index);
  }

  RuntimeHostingRecoverySelection out;
  auto stopAll = [&](const std::vector<std::size_t>& positions) {
    out.stopIndices.insert(out.stopIndices.end(), positions.begin(), positions.end());
  };
  for (const auto& [applicationId, positions] : positionsByApplication) {
    // Candidates A/R1, A/R2 and B/R1 without a map give recover {2}, stop {0, 1} and one
    // unresolved application.
    if (!authoritativeActiveReleaseIds) {
      if (positions.size() == 1) {
        out.recoverIndices.push_back(positions.front());
      } else {
        stopAll(positions);
        ++out.unresolvedApplicationCount;
      }
      continue;
    }
    auto release = authoritativeActiveReleaseIds->find(applicationId);
    // An application left out of the map is a settled case, so it does not raise the count that
    // later asks for reconciliation.
    if (release == authoritativeActiveReleaseIds->end()) {
      stopAll(positions);
      continue;
    }
    // Collects all matches instead of taking the first, because two records of the same release
    // are as undecidable as none.
    std::vector<std::size_t> matching;
    for (std::size_t position : positions) {
      if (candidates[position].releaseId == release->second) matching.push_back(position);
    }
    if (matching.size() != 1) {
      stopAll(positions);
      ++out.unresolvedApplicationCount;
      continue;
    }
    for (std::size_t position : positions) {
      (position == matching.front() ? out.recoverIndices : out.stopIndices).push_back(position);
    }
  }
  // The loop went through applications in key order, not candidate order. For candidates B, A it
  // handles position 1 before position 0, and sorting restores the promised ascending order.
  std::sort(out.recoverIndices.begin(), out.recoverIndices.end());
  std::sort(out.stopIndices.begin(), out.stopIndices.end());
  return out;
}

}  // namespace RuntimeHostingRecoverySelectionPolicy

namespace RuntimeHostingRecoveryBatch {

std::vector<bool> run(std::size_t itemCount, std::size_t maximumConcurrent,
                      const std::function<bool(std::size_t index)>& operation) {
  if (itemCount == 0) return {};
  // Ten items with a limit of 4 get four threads, two items get two, and a limit of 0 still gets
  // one, so the work always advances.
  const std::size_t width = std::max<std::size_t>(1, std::min(itemCount, maximumConcurrent));
  // vector<bool> packs bits, so each worker writes its own byte and the flags are copied after.
  std::vector<char> flags(itemCount, 0);
  // Each fetch_add hands out a different index, so no two workers write the same flag. A worker
  // leaves once it draws an index past the end.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= itemCount) return;
      try {
        flags[index] = operation(index) ? 1 : 0;
      } catch (const std::exception&) {
        flags[index] = 0;  // a worker thread's entry: the failure is this item's flag
      }
    }
  };
  {
    // The inner scope must close before the flags are read: jthread joins in its destructor, and
    // the join makes the workers' plain writes visible here.
    std::vector<std::jthread> workers;
    workers.reserve(width);
    for (std::size_t i = 0; i < width; ++i) workers.emplace_back(worker);
  }  // joins every worker
  return std::vector<bool>(flags.begin(), flags.end());
}

}  // namespace RuntimeHostingRecoveryBatch

RuntimeServerModeState recoverHostingStateAfterAgentLaunch(
    const DockerDeploymentRecordStore& store, const RuntimeHostingRecoveryActions& actions) {
  std::vector<DockerDeploymentRecord> kept;
  for (auto& record : store.loadAllRecords()) {
    // Records that fail this test are neither restarted nor stopped and do not count as failures.
    if (record.state == "running" && record.hasCompleteOwnershipMetadata()) {
      kept.push_back(std::move(record));
    }
  }
  std::optional<RuntimeAuthoritativeActiveReleaseIds> authoritative;
  // An empty function leaves the optional without a value, which the selection treats differently
  // from an empty map. An exception from the call leaves before any stop or restart.
  if (actions.authoritativeActiveReleaseIds) {
    authoritative = actions.authoritativeActiveReleaseIds();
  }

  std::vector<RuntimeHostingRecoveryCandidateIdentity> candidates;
  std::vector<std::size_t> candidatePositions;  // candidate index to position in `kept`
  std::set<std::size_t> restartPositions;
  for (std::size_t position = 0; position < kept.size(); ++position) {
    const auto& record = kept[position];
    // Without both ids a record cannot be compared with rivals, so it is restarted whatever the
    // map says.
    if (record.runtimeApplicationId && record.releaseId) {
      candidates.push_back({*record.runtimeApplicationId, *record.releaseId});
      candidatePositions.push_back(position);
    } else {
      restartPositions.insert(position);
    }
  }
  const auto selection = RuntimeHostingRecoverySelectionPolicy::select(candidates, authoritative);
  for (std::size_t index : selection.recoverIndices) {
    restartPositions.insert(candidatePositions[index]);
  }

  std::size_t failures = selection.unresolvedApplicationCount;
  // All stops are finished before the first restart, so a rejected release is told to stop before
  // its rival starts. A failed stop is counted but does not hold back the restarts.
  for (std::size_t index : selection.stopIndices) {
    if (!actions.stop(kept[candidatePositions[index]])) ++failures;
  }

  // The pointers stay valid because `kept` no longer changes and the batch blocks until its
  // workers are done.
  std::vector<const DockerDeploymentRecord*> restarts;
  for (std::size_t position : restartPositions) restarts.push_back(&kept[position]);
  const auto flags = RuntimeHostingRecoveryBatch::run(
      restarts.size(), kHostingRecoveryConcurrency,
      [&](std::size_t index) { return actions.recover(*restarts[index]); });
  const auto succeeded = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
  failures += flags.size() - succeeded;

  // The wish to host follows the attempted restarts, so it stays true when all of them fail;
  // `active` needs one success.
  return {.desiredEnabled = !restarts.empty(),
          .active = succeeded > 0,
          .reconciliationRequired = failures > 0,
          .lastTransitionAt = std::chrono::system_clock::now(),
          .lastStopReason = std::nullopt};
}

namespace {

/// The recorded containers, egress side first. Names that are not safe identifiers never
/// reach Docker.
std::optional<std::vector<std::string>> recordedContainers(const DockerDeploymentRecord& record) {
  std::vector<std::string> names;
  if (record.egressProxyContainerName) names.push_back(*record.egressProxyContainerName);
  names.push_back(record.containerName);
  // When one container serves as both proxies it is listed once, in the egress position.
  if (record.ingressProxyContainerName &&
      record.ingressProxyContainerName != record.egressProxyContainerName) {
    names.push_back(*record.ingressProxyContainerName);
  }
  // Checking the whole list first means one refused name rejects the record before any container
  // is touched.
  for (const auto& name : names) {
    if (!RuntimeIdentifierPolicy::isSafeIdentifier(name)) return std::nullopt;
  }
  return names;
}

// Gives up at the first failure and leaves the containers already handled as they are. The "--"
// keeps a name from being read as an option.
bool runEach(const DockerCommandRunner& docker, std::string_view verb,
             const std::vector<std::string>& names) {
  using namespace std::chrono_literals;
  for (const auto& name : names) {
    try {
      docker.runDockerChecked({"container", std::string(verb), "--", name}, 60s);
    } catch (const corvel::CorvelError&) {
      return false;  // the flag is the report; the recovery counts it
    }
  }
  return true;
}

}  // namespace

bool startHostingRecord(const DockerCommandRunner& docker, const DockerDeploymentRecord& record) {
  auto names = recordedContainers(record);
  return names && runEach(docker, "start", *names);
}

bool stopHostingRecord(const DockerCommandRunner& docker, const DockerDeploymentRecordStore& store,
                       const DockerDeploymentRecord& record, bool preserveDesiredState) {
  auto names = recordedContainers(record);
  if (!names) return false;
  std::reverse(names->begin(), names->end());
  if (!runEach(docker, "stop", *names)) return false;
  // The stored record keeps its state, so one that says "running" is picked up again at the next
  // launch.
  if (preserveDesiredState) return true;
  // The record is rewritten only after every container has stopped; an earlier failure leaves the
  // stored state unchanged.
  DockerDeploymentRecord stopped = record;
  stopped.state = "stopped";
  stopped.updatedAt =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  try {
    store.persist(stopped);
  } catch (const corvel::CorvelError&) {
    return false;
  }
  return true;
}

}  // namespace tavrin
