/*
 * Makes the datastore, gateway and control-plane calls fail with one exception type instead of
 * acting. Each method leaves its parameters unnamed because it reads none of them, and passes a
 * fixed string to one file-local helper that throws. The string is the component, a dot and the
 * method's own name, so it tells which call was reached. No state is shared and no call order is
 * needed: a call fails the same way whatever came before it.
 */
#include "agent/executor/unconnected_adapters.h"

namespace tavrin {
namespace {

// The attribute tells the compiler that control does not come back, so the methods below that
// return a value need no return statement and draw no missing-return warning. Pass string
// literals: they outlive the unwinding even if only the pointer is kept.
[[noreturn]] void unavailable(const char* method) {
  throw RuntimePlanIntegrationUnavailable(method);
}

}  // namespace

RuntimePlanDatastoreOutput UnconnectedRuntimePlanDatastoreAdapter::prepareDatastore(
    const RuntimePlanExecutionContext&, const std::string&) {
  // With this argument the header's pattern gives integration_blocked.datastore.prepareDatastore.
  // Nothing ties the literal to the method name, so a rename must change both.
  unavailable("datastore.prepareDatastore");
}
RuntimePlanDatastoreWriterActivation
UnconnectedRuntimePlanDatastoreAdapter::planDatastoreWriterActivation(
    const RuntimePlanExecutionContext&, const RuntimePlanDatastoreOutput&,
    const RuntimePlanCandidateOutput&) {
  unavailable("datastore.planDatastoreWriterActivation");
}
void UnconnectedRuntimePlanDatastoreAdapter::commitDatastoreWriterActivation(
    const RuntimePlanExecutionContext&, const RuntimePlanDatastoreWriterActivation&) {
  // The return type is void, so throwing is the only way to show that nothing was committed; an
  // empty body would look like success.
  unavailable("datastore.commitDatastoreWriterActivation");
}
void UnconnectedRuntimePlanDatastoreAdapter::validateDatastoreWriterActivation(
    const RuntimePlanExecutionContext&, const RuntimePlanDatastoreWriterActivation&,
    const RuntimePlanCandidateOutput&) {
  unavailable("datastore.validateDatastoreWriterActivation");
}
void UnconnectedRuntimePlanDatastoreAdapter::restorePreviousDatastoreWriter(
    const RuntimePlanExecutionContext&, const RuntimePlanDatastoreWriterActivation&) {
  unavailable("datastore.restorePreviousDatastoreWriter");
}
void UnconnectedRuntimePlanDatastoreAdapter::createBackup(const corvel::RuntimeOperationStatusV1&,
                                                          const std::string&, const std::string&) {
  unavailable("datastore.createBackup");
}
RuntimeDatastoreGenerationSwitchTarget
UnconnectedRuntimePlanDatastoreAdapter::restoreBackupGeneration(
    const corvel::RuntimeOperationStatusV1&, const std::string&, const std::string&) {
  // No target is returned, so commitRestoreGeneration and revertRestoreGeneration get none from
  // here.
  unavailable("datastore.restoreBackupGeneration");
}
RuntimePlanDatastoreOutput UnconnectedRuntimePlanDatastoreAdapter::commitRestoreGeneration(
    const corvel::RuntimeOperationStatusV1&, const RuntimeDatastoreGenerationSwitchTarget&) {
  unavailable("datastore.commitRestoreGeneration");
}
RuntimePlanDatastoreOutput UnconnectedRuntimePlanDatastoreAdapter::revertRestoreGeneration(
    const corvel::RuntimeOperationStatusV1&, const RuntimeDatastoreGenerationSwitchTarget&) {
  unavailable("datastore.revertRestoreGeneration");
}

RuntimePlanGatewayOutput UnconnectedRuntimePlanGatewayAdapter::activateCandidate(
    const RuntimePlanExecutionContext&, const RuntimePlanCandidateOutput&) {
  unavailable("gateway.activateCandidate");
}
void UnconnectedRuntimePlanGatewayAdapter::restorePreviousActivation(
    const RuntimePlanExecutionContext&, const std::string&) {
  unavailable("gateway.restorePreviousActivation");
}
void UnconnectedRuntimePlanGatewayAdapter::discardCandidateActivation(
    const RuntimePlanExecutionContext&) {
  // Discarding throws too, so a caller that is cleaning up must expect this exception as well.
  unavailable("gateway.discardCandidateActivation");
}
RuntimePlanGatewayOutput UnconnectedRuntimePlanGatewayAdapter::activateRollback(
    const RuntimePlanExecutionContext&, const RuntimeReleaseExecutionRecord&, const std::string&) {
  unavailable("gateway.activateRollback");
}
void UnconnectedRuntimePlanGatewayAdapter::linkPublication(
    const corvel::RuntimeOperationStatusV1&, const corvel::RuntimePublicationLinkRequestV1&) {
  unavailable("gateway.linkPublication");
}
void UnconnectedRuntimePlanGatewayAdapter::unlinkPublication(
    const corvel::RuntimeOperationStatusV1&, const corvel::RuntimePublicationUnlinkRequestV1&) {
  unavailable("gateway.unlinkPublication");
}

void UnconnectedRuntimePlanControlPlaneAdapter::recordActivation(const RuntimePlanExecutionContext&,
                                                                 const RuntimePlanGatewayOutput&) {
  // The component is spelled controlPlane, in camel case; code that compares the text must match
  // it exactly.
  unavailable("controlPlane.recordActivation");
}
void UnconnectedRuntimePlanControlPlaneAdapter::recordRollback(const RuntimePlanExecutionContext&,
                                                               const RuntimePlanGatewayOutput&,
                                                               const std::string&) {
  unavailable("controlPlane.recordRollback");
}

}  // namespace tavrin
