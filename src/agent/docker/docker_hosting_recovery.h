// Restarting the right releases after the agent launches. After an interrupted deployment or
// rollback one runtime application can have several records that claim to be running (the old
// release and the candidate); restarting both would publish the wrong release or let two
// writers share one datastore. The selection decides per record whether it is restarted or
// stopped; the batch restarts with bounded concurrency.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/device/server_mode_state.h"
#include "agent/docker/docker_deployment_record.h"

namespace tavrin {

class DockerCommandRunner;
class DockerDeploymentRecordStore;

struct RuntimeHostingRecoveryCandidateIdentity {
  std::string runtimeApplicationId;
  std::string releaseId;

  bool operator==(const RuntimeHostingRecoveryCandidateIdentity&) const = default;
};

/// Every candidate position is in exactly one of the two lists, each ascending.
struct RuntimeHostingRecoverySelection {
  std::vector<std::size_t> recoverIndices;
  std::vector<std::size_t> stopIndices;
  /// Applications whose release could not be decided: the authoritative release matched no
  /// candidate or several, or (without a map) the application has several candidates.
  std::size_t unresolvedApplicationCount = 0;

  bool operator==(const RuntimeHostingRecoverySelection&) const = default;
};

/// Runtime application id to the id of its authoritative active release.
using RuntimeAuthoritativeActiveReleaseIds = std::map<std::string, std::string>;

namespace RuntimeHostingRecoverySelectionPolicy {

/// Pure. With a map: per application the one candidate of its authoritative release is
/// restarted and the others stopped; no match or several matches stop all and count as
/// unresolved; an application the map does not name is stopped. Without a map (which is not an
/// empty map) an application with exactly one candidate is restarted, and one with several has
/// all of them stopped and counts as unresolved: without the journal's word there is no safe way
/// to pick the one writer of its datastore.
RuntimeHostingRecoverySelection select(
    const std::vector<RuntimeHostingRecoveryCandidateIdentity>& candidates,
    const std::optional<RuntimeAuthoritativeActiveReleaseIds>& authoritativeActiveReleaseIds);

}  // namespace RuntimeHostingRecoverySelectionPolicy

namespace RuntimeHostingRecoveryBatch {

/// Runs `operation` once per item on at most max(1, min(count, maximumConcurrent)) threads at a
/// time and returns the flags in item order. An operation that throws counts as false; the
/// others still run. Blocks until every operation has returned.
std::vector<bool> run(std::size_t itemCount, std::size_t maximumConcurrent,
                      const std::function<bool(std::size_t index)>& operation);

template <class Item>
std::vector<bool> run(const std::vector<Item>& items, std::size_t maximumConcurrent,
                      const std::function<bool(const Item&)>& operation) {
  return run(items.size(), maximumConcurrent,
             [&](std::size_t index) { return operation(items[index]); });
}

}  // namespace RuntimeHostingRecoveryBatch

/// Why every deployment is stopped; its raw string becomes the hosting state's last stop reason.
enum class RuntimeHostingStopReason {
  serverModeDisabled,
  agentTermination,
  agentRestart,
  accountSwitch
};

inline constexpr std::pair<RuntimeHostingStopReason, std::string_view>
    kRuntimeHostingStopReasonNames[] = {
        {RuntimeHostingStopReason::serverModeDisabled, "server_mode_disabled"},
        {RuntimeHostingStopReason::agentTermination, "agent_termination"},
        {RuntimeHostingStopReason::agentRestart, "agent_restart"},
        {RuntimeHostingStopReason::accountSwitch, "account_switch"},
};

constexpr const auto& enumNames(corvel::EnumTag<RuntimeHostingStopReason>) {
  return kRuntimeHostingStopReasonNames;
}

/// The last stop reason a single deployment's stop records.
inline constexpr std::string_view kDeploymentStoppedReason = "deployment_stopped";

/// What the recovery needs of the controller. `authoritativeActiveReleaseIds` may be empty (no
/// journal map at all); its error ends the recovery. `recover` and `stop` report their own
/// failure as false.
struct RuntimeHostingRecoveryActions {
  std::function<RuntimeAuthoritativeActiveReleaseIds()> authoritativeActiveReleaseIds;
  std::function<bool(const DockerDeploymentRecord&)> recover;
  std::function<bool(const DockerDeploymentRecord&)> stop;
};

inline constexpr std::size_t kHostingRecoveryConcurrency = 4;

/// Loads every record (the store's error passes on), keeps the running ones with complete
/// ownership metadata, selects, stops the losers, restarts the rest four at a time and returns
/// the resulting hosting state.
RuntimeServerModeState recoverHostingStateAfterAgentLaunch(
    const DockerDeploymentRecordStore& store, const RuntimeHostingRecoveryActions& actions);

/// Starts a recorded deployment's containers: egress proxy, application, then ingress proxy,
/// so the application never runs without its way out and is published last. False on any
/// failure.
bool startHostingRecord(const DockerCommandRunner& docker, const DockerDeploymentRecord& record);

/// Stops a recorded deployment's containers in the reverse order. With `preserveDesiredState`
/// false the record is rewritten as "stopped" so that the next launch does not start it again.
/// False on any failure.
bool stopHostingRecord(const DockerCommandRunner& docker, const DockerDeploymentRecordStore& store,
                       const DockerDeploymentRecord& record, bool preserveDesiredState);

}  // namespace tavrin
