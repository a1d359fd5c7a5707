// The reads and checks of database-plan activations that the journal's families share: the one
// read of an activation row as its record (with the row agreement checks), its one rewrite, the
// lookup by idempotency key, the begin-time checks of a plan against the stored attachments and
// the active artifact, and the evidence of a release's completed activation. Each runs on the
// journal's queue inside its caller's call (and transaction); none opens a transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/journal/journal_database.h"
#include "agent/journal/journal_rows.h"
#include "agent/records/database_plan_activation_records.h"
#include "shared/database/plan_v2.h"

namespace tavrin {

/// The activation of `operationId`, decoded and checked against its row: a non-identifier is
/// boundExceeded("database_plan_activation_operation"), no row recordNotFound(operationId), a
/// blob over 1048576 bytes, one that does not decode or a record that disagrees with its row
/// (identifiers, plan hash, application, release, generation, state, checkpoint, mode)
/// corruptDatabase("database-plan activation record is inconsistent"). The plan hash is
/// recomputed from the context's plan; its error passes on.
RuntimeDatabasePlanActivationRecordV2 requiredDatabasePlanActivationV2(
    RuntimeJournalDatabase& database, const std::string& operationId);

/// Rewrites the record's row: state, checkpoint, record_blob, updated_at = `now` and terminal_at
/// (NULL when absent). An encoding over 1048576 bytes is
/// boundExceeded("database_plan_activation_record"); no row is recordNotFound(operationId).
void persistDatabasePlanActivationV2(RuntimeJournalDatabase& database,
                                     const RuntimeDatabasePlanActivationRecordV2& record,
                                     const std::optional<RuntimeJournalTime>& terminalAt,
                                     RuntimeJournalTime now);

/// The activation begun under `idempotencyKey`, read with requiredDatabasePlanActivationV2, or
/// absent.
std::optional<RuntimeDatabasePlanActivationRecordV2> databasePlanActivationForIdempotencyKeyV2(
    RuntimeJournalDatabase& database, const std::string& idempotencyKey);

/// Whether the attachment is desired "attached"; no row is recordNotFound(attachmentId).
[[nodiscard]] bool databaseAttachmentIsDesiredAttachedV2(RuntimeJournalDatabase& database,
                                                         const std::string& attachmentId);

/// Every attachment of the plan must equal the stored snapshot of that attachment, else
/// planConflict(releaseId of the plan); a missing attachment fails as the snapshot read fails.
void validateDatabasePlanAttachmentsV2(RuntimeJournalDatabase& database,
                                       const corvel::RuntimePlanV2& plan);

/// A configuration-only activation may run the active release's artifact only when that release
/// is active, holds a verified artifact and was built from the same source, build, service,
/// egress, policy revision and build secrets; else invalidTransition("configuration-only
/// activation cannot reuse the active artifact").
void validateReusableActiveArtifactV2(RuntimeJournalDatabase& database,
                                      const corvel::RuntimePlanV2& plan,
                                      const std::optional<std::string>& activeReleaseId);

/// The context of the one succeeded activation that produced the release, absent when the
/// release has no V2 plan companion. Not exactly one succeeded activation of the companion's
/// hash is planConflict(releaseId); evidence that disagrees with the release is
/// corruptDatabase("active V2 activation evidence is incomplete").
std::optional<RuntimeDatabasePlanActivationContextV2> activeDatabasePlanContextV2(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId,
    const std::string& releaseId);

/// The owned-resource records of an activation's adapter resources: merged by resource id
/// (another kind or provider under one id is planConflict(resourceId)), at most 64
/// (boundExceeded("database_plan_adapter_resources")), the context's plan hash checked
/// (planConflict(operationId)), sorted by kind text, id and provider, each validated.
std::vector<RuntimeOwnedResourceRecord> ownedDatabasePlanResourcesV2(
    const std::vector<RuntimePlanAdapterResource>& resources,
    const RuntimeDatabasePlanActivationRecordV2& record);

/// Writes the owned resources of `resources` (upsertExactResource, release row untouched).
void upsertDatabasePlanResourcesV2(RuntimeJournalDatabase& database,
                                   const std::vector<RuntimePlanAdapterResource>& resources,
                                   const RuntimeDatabasePlanActivationRecordV2& record,
                                   RuntimeJournalTime now);

/// The replay check of recorded evidence: every derived resource must exist exactly; a missing
/// one is planConflict(operationId), a differing one planConflict(resourceId).
void requireDatabasePlanResourcesRecordedV2(
    RuntimeJournalDatabase& database, const std::vector<RuntimePlanAdapterResource>& resources,
    const RuntimeDatabasePlanActivationRecordV2& record);

/// Whether the plan has an attachment of kind sqlite.
[[nodiscard]] bool databasePlanHasSQLiteAttachmentV2(const corvel::RuntimePlanV2& plan);

/// Whether the state ends an activation (succeeded, failed, cancelled).
[[nodiscard]] bool databasePlanActivationIsTerminalV2(corvel::RuntimeOperationStateV1 state);

/// Marks every "running" activation "interrupted" in its row and its record, at `now`; for the
/// journal's start. Returns how many it marked.
std::size_t markRunningDatabasePlanActivationsInterruptedV2(RuntimeJournalDatabase& database,
                                                            RuntimeJournalTime now);

}  // namespace tavrin
