// Steps shared by the release execution's controller methods. Folder-private.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/docker/docker_foundation.h"
#include "agent/executor/runtime_plan_adapters.h"
#include "agent/release/release_objects.h"

namespace tavrin::release_detail {

using namespace std::chrono_literals;
using AdapterError = DockerRuntimePlanAdapterError;

inline constexpr auto kCreateTimeout = 60s;
inline constexpr auto kRemoveTimeout = 30s;
inline constexpr auto kSlotLimit = 60s;
inline constexpr auto kSlotPoll = 100ms;

/// invalidState (1004) "Tavrin stopped the runtime step because its operation was cancelled."
corvel::DomainError runtimePlanStepCancelled();
/// Throws runtimePlanStepCancelled when `stop` was requested.
void throwIfStopRequested(std::stop_token stop);

/// The application's slot, waiting up to 60 s (looking every 100 ms); then 1004 "Another runtime
/// operation is already active for this application.".
[[nodiscard]] ApplicationOperationLease waitForApplicationSlot(DockerRuntimeController& controller,
                                                               const std::string& applicationId);

/// The engine's command-line features.
DockerEngineFeatures runtimePlanEngineFeatures(DockerRuntimeController& controller);

/// Reserves a subnet, creates the network with the release labels (60 s), checks it against its
/// role's profile and confirms the reservation. `created` is set once Docker made it.
void createRuntimePlanNetwork(DockerRuntimeController& controller, const std::string& name,
                              DockerNetworkRole role, const DockerImageOwnership& ownership,
                              const DockerLabels& labels, const DockerEngineFeatures& features,
                              bool& created);

/// The inspected application image of a record with what the container runs.
RuntimePlanApplicationImage runtimePlanRecordImage(DockerRuntimeController& controller,
                                                   const DockerDeploymentRecord& record);

/// Removes the record's application container and creates it again (not started) with
/// `attachment`, checked against its profile right after creation. The container must carry the
/// labels of the record's own plan execution.
void recreateRuntimePlanApplication(
    DockerRuntimeController& controller, const DockerDeploymentRecord& record,
    const std::optional<RuntimePlanDatastoreAttachment>& attachment);

/// Stops the record's application container and proxies and proves them stopped; a container
/// that no longer exists does not run.
void stopRuntimePlanContainers(DockerRuntimeController& controller,
                               const DockerDeploymentRecord& record, bool applicationOnly);

/// Starts a recorded release: full recorded-profile check, datastore gates, proxies until
/// healthy, the application, its published port, then the plan's health check; returns the
/// record stored "running" with its port. A failed health check stops the application again.
DockerDeploymentRecord startRecordedRuntimePlanDeployment(
    DockerRuntimeController& controller, const DockerDeploymentRecord& record, std::stop_token stop,
    const SQLiteWriterHandoffExpectation& expectation = {});

/// The record of a provider instance, or none when its file does not exist.
std::optional<DockerDeploymentRecord> loadOwnedRecordIfPresent(DockerRuntimeController& controller,
                                                               const std::string& providerInstance);

/// "http://127.0.0.1:<port>".
std::string loopbackURL(std::int64_t port);
/// The port of a loopback URL this code made; candidateDrift for anything else.
std::int64_t loopbackURLPort(const std::string& url);

/// The output of a record's deployment: its container, its URL and its objects.
RuntimePlanCandidateOutput runtimePlanRecordOutput(const DockerDeploymentRecord& record);

}  // namespace tavrin::release_detail
