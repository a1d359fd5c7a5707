// The adapters of integrations this agent does not connect yet: the datastore subsystem, and the
// gateway and control-plane adapters of the device API. Every call answers
// RuntimePlanIntegrationUnavailable naming the requirement, so an operation that reaches one
// rests durably blocked at "integration_blocked.<component>.<requirement>" and is driven on once
// a connected adapter takes its place. Nothing is pretended: no call has an effect.
#pragma once

#include "agent/executor/runtime_plan_adapters.h"

namespace tavrin {

// Covers writer activation, backup and generation restore. It declares no fields, so one instance
// behaves like another and a call leaves nothing behind for the next. With override, a changed
// base signature is a compile error here instead of a separate method that is never dispatched to,
// and final rules out a partly connected subclass.
class UnconnectedRuntimePlanDatastoreAdapter final : public RuntimePlanDatastoreAdapting {
 public:
  RuntimePlanDatastoreOutput prepareDatastore(const RuntimePlanExecutionContext& context,
                                              const std::string& datastoreId) override;
  // The returned activation is the type that the commit, validate and restore-previous calls take.
  // As this throws instead of returning, no activation originates here.
  RuntimePlanDatastoreWriterActivation planDatastoreWriterActivation(
      const RuntimePlanExecutionContext& context, const RuntimePlanDatastoreOutput& datastore,
      const RuntimePlanCandidateOutput& candidate) override;
  void commitDatastoreWriterActivation(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) override;
  void validateDatastoreWriterActivation(const RuntimePlanExecutionContext& context,
                                         const RuntimePlanDatastoreWriterActivation& activation,
                                         const RuntimePlanCandidateOutput& candidate) override;
  // Takes an activation, not the context alone, so undoing relies on one planned earlier; here it
  // throws whatever activation is passed.
  void restorePreviousDatastoreWriter(
      const RuntimePlanExecutionContext& context,
      const RuntimePlanDatastoreWriterActivation& activation) override;
  void createBackup(const corvel::RuntimeOperationStatusV1& operation,
                    const std::string& datastoreId, const std::string& backupId) override;
  // Its result type is the one that both the commit and the revert of a restore take, so either
  // follow-up acts on a value produced by this step.
  RuntimeDatastoreGenerationSwitchTarget restoreBackupGeneration(
      const corvel::RuntimeOperationStatusV1& operation, const std::string& datastoreId,
      const std::string& backupId) override;
  RuntimePlanDatastoreOutput commitRestoreGeneration(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeDatastoreGenerationSwitchTarget& target) override;
  RuntimePlanDatastoreOutput revertRestoreGeneration(
      const corvel::RuntimeOperationStatusV1& operation,
      const RuntimeDatastoreGenerationSwitchTarget& target) override;
};

// Both activation calls return the output type that the control-plane methods take as input.
// Because they throw, a caller has no gateway output from here to record.
class UnconnectedRuntimePlanGatewayAdapter final : public RuntimePlanGatewayAdapting {
 public:
  RuntimePlanGatewayOutput activateCandidate(const RuntimePlanExecutionContext& context,
                                             const RuntimePlanCandidateOutput& candidate) override;
  void restorePreviousActivation(const RuntimePlanExecutionContext& context,
                                 const std::string& previousReleaseId) override;
  void discardCandidateActivation(const RuntimePlanExecutionContext& context) override;
  RuntimePlanGatewayOutput activateRollback(const RuntimePlanExecutionContext& context,
                                            const RuntimeReleaseExecutionRecord& target,
                                            const std::string& currentReleaseId) override;
  // Linking and unlinking take an operation status where the other gateway methods take an
  // execution context, so they can be called without a plan execution at hand.
  void linkPublication(const corvel::RuntimeOperationStatusV1& operation,
                       const corvel::RuntimePublicationLinkRequestV1& request) override;
  void unlinkPublication(const corvel::RuntimeOperationStatusV1& operation,
                         const corvel::RuntimePublicationUnlinkRequestV1& request) override;
};

// Both methods return void, so a caller learns that nothing was recorded only from the exception
// and must not swallow it.
class UnconnectedRuntimePlanControlPlaneAdapter final : public RuntimePlanControlPlaneAdapting {
 public:
  void recordActivation(const RuntimePlanExecutionContext& context,
                        const RuntimePlanGatewayOutput& gateway) override;
  void recordRollback(const RuntimePlanExecutionContext& context,
                      const RuntimePlanGatewayOutput& gateway,
                      const std::string& replacedReleaseId) override;
};

}  // namespace tavrin
