// The callbacks through which the Docker runtime controller and the hosting coordinator reach
// their neighbours, so that neither knows the other subsystems' types or the order in which the
// service builds them. Each captures what its factory gave it (a held failure included) and keeps
// no state between calls; any task may call it, and several may run at once.
//
// They are templates over the subsystems they call, so each works with whatever implements the
// calls it makes: the factories of the controller and the coordinator instantiate them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "agent/service/agent_service.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {

/// Seconds of validity the coordinator's session refresh asks for.
inline constexpr double kHostingSessionMinimumValidity = 300.0;
/// State reports flushed after the database prerequisites are recovered.
inline constexpr std::uint16_t kPendingStateReportFlushLimit = 100;

/// The controller's SQLite-writer start authoriser: the datastore adapter's writer lease check,
/// arguments in the same order, its authorisation and its failure unchanged.
template <class DatastoreAdapter>
auto makeSQLiteWriterStartAuthorizer(std::shared_ptr<DatastoreAdapter> datastore) {
  return [datastore = std::move(datastore)](const std::string& datastoreId,
                                            const std::string& runtimeInstanceId,
                                            const std::string& providerInstanceId) {
    return datastore->authorizeSQLiteWriterStart(datastoreId, runtimeInstanceId,
                                                 providerInstanceId);
  };
}

/// The controller's PostgreSQL start ensurer: makes the datastore ready and returns the recorded
/// attachment when the datastore still matches the record. Throws `candidateDrift` when the
/// provider differs or the attachment is missing or differs in any field.
template <class DatastoreAdapter, class DriftError>
auto makePostgresStartEnsurer(std::shared_ptr<DatastoreAdapter> datastore,
                              DriftError candidateDrift) {
  return [datastore = std::move(datastore), candidateDrift = std::move(candidateDrift)](
             const std::string& runtimeApplicationId, const std::string& datastoreId,
             const std::string& providerId, const auto& attachment) {
    // The adapter takes the datastore first: the opposite order of this callback's.
    const auto output =
        datastore->ensurePostgresDatastoreReady(datastoreId, runtimeApplicationId, providerId);
    if (output.providerId != providerId) throw candidateDrift;
    if (!output.attachment || !(*output.attachment == attachment)) throw candidateDrift;
    return attachment;
  };
}

/// reconciliationFailed (1701), message only: two active releases claim one application.
corvel::DomainError ambiguousActiveReleaseAuthorityError();

/// The controller's map of runtime application to its authoritative active release, from the
/// journal's active releases in their order. Throws the journal's construction error, the
/// journal's read error, or 1701 when an application appears twice (no partial map).
template <class Journal>
auto makeAuthoritativeActiveReleaseIds(Result<Journal> journal) {
  return [journal = std::move(journal)]() {
    std::map<std::string, std::string> releaseIds;
    for (const auto& record : journal.value()->activeReleaseExecutionRecords()) {
      if (!releaseIds.emplace(record.runtimeApplicationId, record.releaseId).second) {
        throw ambiguousActiveReleaseAuthorityError();
      }
    }
    return releaseIds;
  };
}

/// The coordinator's session refresh: a session valid for 300 more seconds, or the failure.
template <class SessionManager>
auto makeHostingSessionRefresh(Result<SessionManager> sessionManager) {
  return [sessionManager = std::move(sessionManager)]() {
    sessionManager.value()->ensureFreshSession(kHostingSessionMinimumValidity);
  };
}

/// The coordinator's runtime prerequisite recovery: the database desired-state recovery after
/// launch, then a flush of at most 100 pending state reports. A failed recovery never reaches
/// the control plane.
template <class DesiredStateRecovery, class ControlPlane>
auto makeRuntimePrerequisiteRecovery(Result<DesiredStateRecovery> recovery,
                                     Result<ControlPlane> controlPlane) {
  return [recovery = std::move(recovery), controlPlane = std::move(controlPlane)]() {
    static_cast<void>(recovery.value()->recoverAfterLaunch());
    controlPlane.value()->flushPendingStateReports(kPendingStateReportFlushLimit);
  };
}

/// The coordinator's gateway recovery check: true when the journal calls for any binding.
template <class GatewayAdapter>
auto makeGatewayRecoveryRequired(Result<GatewayAdapter> gateway) {
  return [gateway = std::move(gateway)]() -> bool {
    return !gateway.value()->desiredBindings().empty();
  };
}

/// The coordinator's gateway recovery: converges the gateway to the desired bindings, without a
/// restart from the journal on failure; with none desired the gateway is not contacted.
template <class GatewayAdapter>
auto makeGatewayRecovery(Result<GatewayAdapter> gateway) {
  return [gateway = std::move(gateway)]() {
    const auto& adapter = gateway.value();
    auto bindings = adapter->desiredBindings();
    if (bindings.empty()) return;
    adapter->reconcile(std::move(bindings), /*restartFromJournalOnFailure=*/false);
  };
}

}  // namespace tavrin
