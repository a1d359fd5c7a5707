// The deletion of a whole application against its database attachments: the journal says which
// application is being deleted and which provider instances are its own, and every Docker
// action is checked against that evidence before and after it runs. The direct road (no
// attachment left, no open database operation, no datastore) removes every container of the
// application at once; the road behind detach operations needs the database connectors, which
// this build does not have, and answers their error.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/records/application_deletion_records.h"
#include "shared/agent/application_deletion.h"
#include "shared/agent/deployment_summary.h"
#include "shared/database/database_attachment.h"
#include "shared/database/database_resources.h"

namespace tavrin {

class RuntimeStateJournal;
class JournalRuntimePlanGatewayAdapter;
class DockerRuntimeController;

/// Keeps no state between calls; its calls interleave at every journal, Docker and gateway call.
/// Exclusion against other work on the same application comes from the journal's retired
/// application and intent and from the controller's per-application slot. Any thread.
class JournalRuntimeDatabaseApplicationDeletionFencerV2 {
 public:
  /// Borrows all three; they must outlive the fencer. `connectorsUnavailable` is what stopped the
  /// database connectors from being built: the detach road throws it.
  JournalRuntimeDatabaseApplicationDeletionFencerV2(RuntimeStateJournal& journal,
                                                    JournalRuntimePlanGatewayAdapter& gateway,
                                                    DockerRuntimeController& controller,
                                                    std::exception_ptr connectorsUnavailable);

  /// Records the intent and retires the application in the journal, removes every container of
  /// it, reconciles the gateway without it and completes the intent. `requiresDatabaseDetach`
  /// (nothing touched) while the journal still holds a database binding of the application.
  /// Any error after the intent is recorded leaves it pending: a repeated request or the
  /// launch recovery finishes the work.
  corvel::RuntimeApplicationDeletionResultV2 deleteApplicationV2(
      const corvel::RuntimeApplicationDeletionRequestV2& request);

  /// The fence before a detach and the removal after the last one: the connectors' error.
  void prepareApplicationForDatabaseDetachV2(const corvel::RuntimeDatabaseResourceSpecV2& database,
                                             const corvel::RuntimeDatabaseAttachmentV2& attachment,
                                             const std::string& operationId);
  void finalizeApplicationDeletionIfReadyV2(const corvel::RuntimeDatabaseResourceSpecV2& database,
                                            const corvel::RuntimeDatabaseAttachmentV2& attachment,
                                            const std::string& operationId);

  /// Finishes the direct deletions that a restart interrupted, after checking the journal's
  /// whole candidate set; the number of candidates. Deletions behind detach operations need the
  /// connectors: once the direct ones are done, their presence throws the connectors' error.
  /// The first error stops the recovery. Does not reconcile the gateway.
  std::uint16_t recoverApplicationDeletionFencesV2();

  /// Belongs to the application, is not fenced and is "exited" or "dead": a leftover that the
  /// removal deletes with the fenced deployments.
  static bool deploymentIsInactiveHistoricalCleanupCandidate(
      const corvel::RuntimeDeploymentSummary& deployment, const std::string& runtimeApplicationId,
      const std::set<std::string>& expectedProviders);

 private:
  void deleteApplicationExecutionV2(
      const std::string& runtimeApplicationId, const std::vector<std::string>& providerInstanceIds,
      const std::optional<RuntimeDatabasePlanActivationContextV2>& activeDatabasePlanContext);
  [[noreturn]] void throwConnectorsUnavailable() const;

  RuntimeStateJournal& journal_;
  JournalRuntimePlanGatewayAdapter& gateway_;
  DockerRuntimeController& controller_;
  std::exception_ptr connectorsUnavailable_;
};

}  // namespace tavrin
