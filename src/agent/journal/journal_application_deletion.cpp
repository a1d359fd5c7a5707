// Application deletion: direct deletion intents, fences behind detach operations and the
// recovery of deletions a restart interrupted. The journal is the only source of truth for which
// application is being deleted and which provider instances belong to it.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_operation_rows.h"
#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "agent/records/application_deletion_records.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationStateV1;

// What follows the select list of both provider queries, which differ only by DISTINCT.
constexpr std::string_view kProviderReleasesSQL =
    "FROM releases\n"
    "WHERE runtime_application_id = ?\n"
    "  AND provider_instance_id IS NOT NULL\n"
    "  AND role IN (\n"
    "    'candidate', 'active', 'previous', 'failed', 'retired'\n"
    "  )\n"
    "ORDER BY provider_instance_id";

// One application's deletion intent. The state is 'pending' from its insert until
// finishDirectApplicationDeletionV2 turns it into 'execution_deleted'.
constexpr std::string_view kIntentSQL =
    "SELECT expected_provider_instance_id, state\n"
    "FROM application_deletion_intents_v2\n"
    "WHERE runtime_application_id = ?";

// Three yes/no answers in one row: an attachment still wanted, an unfinished operation on an
// attachment, a row in datastores. The second catches an attachment whose desired state is already
// 'detached' while the operation on it is still open. The same five unfinished states are listed
// in kFencedRecoverySQL and kOtherOpenOperationCountSQL, so a new one belongs in all three.
constexpr std::string_view kBindingEvidenceSQL =
    "SELECT\n"
    "    EXISTS (\n"
    "        SELECT 1\n"
    "        FROM database_attachments_v2\n"
    "        WHERE runtime_application_id = ?\n"
    "          AND desired_state != 'detached'\n"
    "    ),\n"
    "    EXISTS (\n"
    "        SELECT 1\n"
    "        FROM database_operations_v2 o\n"
    "        JOIN database_attachments_v2 a\n"
    "          ON a.attachment_id = o.attachment_id\n"
    "        WHERE a.runtime_application_id = ?\n"
    "          AND o.state IN (\n"
    "              'pending', 'running', 'blocked',\n"
    "              'cancel_requested', 'interrupted'\n"
    "          )\n"
    "    ),\n"
    "    EXISTS (\n"
    "        SELECT 1\n"
    "        FROM datastores\n"
    "        WHERE runtime_application_id = ?\n"
    "    )";

// Matches the application as well as the release, so an active release id that points at another
// application's release finds no row.
constexpr std::string_view kActiveReleaseSQL =
    "SELECT provider_instance_id, role\n"
    "FROM releases\n"
    "WHERE release_id = ?\n"
    "  AND runtime_application_id = ?";

// All three ids must match: an attachment moved to another database or application counts as
// missing rather than as detached.
constexpr std::string_view kAttachmentStatesSQL =
    "SELECT desired_state, observed_state\n"
    "FROM database_attachments_v2\n"
    "WHERE attachment_id = ?\n"
    "  AND database_id = ?\n"
    "  AND runtime_application_id = ?";

// Finds a release in a role other than failed or retired; one row is enough to refuse, hence the
// LIMIT.
constexpr std::string_view kExecutableReleaseSQL =
    "SELECT 1\n"
    "FROM releases\n"
    "WHERE runtime_application_id = ?\n"
    "  AND role NOT IN ('failed', 'retired')\n"
    "LIMIT 1";

constexpr std::string_view kInsertIntentSQL =
    "INSERT INTO application_deletion_intents_v2 (\n"
    "    runtime_application_id,\n"
    "    expected_provider_instance_id, state,\n"
    "    created_at, updated_at\n"
    ") VALUES (?, ?, 'pending', ?, ?)";

// The state condition is the guard: an application that is no longer managed changes zero rows,
// which the caller reads as a lost fence.
constexpr std::string_view kRetireSQL =
    "UPDATE applications\n"
    "SET state = 'retired', updated_at = ?\n"
    "WHERE runtime_application_id = ?\n"
    "  AND state = 'managed'";

constexpr std::string_view kFenceRetireSQL =
    "UPDATE applications\n"
    "SET state = 'retired', updated_at = ?\n"
    "WHERE runtime_application_id = ? AND state = 'managed'";

constexpr std::string_view kIntentStateSQL =
    "SELECT state\n"
    "FROM application_deletion_intents_v2\n"
    "WHERE runtime_application_id = ?";

// Guarded by 'pending', so a completed intent keeps its first completed_at.
constexpr std::string_view kCompleteIntentSQL =
    "UPDATE application_deletion_intents_v2\n"
    "SET state = 'execution_deleted', updated_at = ?,\n"
    "    completed_at = ?\n"
    "WHERE runtime_application_id = ? AND state = 'pending'";

// Picks deletions that were begun but not finished: the application is retired and its intent is
// still pending. Completion moves the intent out of 'pending' and so out of this list.
constexpr std::string_view kDirectRecoverySQL =
    "SELECT i.runtime_application_id,\n"
    "       a.active_release_id,\n"
    "       i.expected_provider_instance_id\n"
    "FROM application_deletion_intents_v2 i\n"
    "JOIN applications a\n"
    "  ON a.runtime_application_id = i.runtime_application_id\n"
    "WHERE i.state = 'pending' AND a.state = 'retired'\n"
    "ORDER BY i.runtime_application_id";

// Finds fenced deletions without an intent row: a retired application with an unfinished detach
// operation on one of its attachments is the evidence.
constexpr std::string_view kFencedRecoverySQL =
    "SELECT runtime_application_id, active_release_id\n"
    "FROM applications\n"
    "WHERE state = 'retired'\n"
    "  AND EXISTS (\n"
    "    SELECT 1\n"
    "    FROM database_attachments_v2 a\n"
    "    JOIN database_operations_v2 o\n"
    "      ON o.attachment_id = a.attachment_id\n"
    "    WHERE a.runtime_application_id =\n"
    "        applications.runtime_application_id\n"
    "      AND o.kind = 'detach_database'\n"
    "      AND o.state IN (\n"
    "        'pending', 'running', 'blocked',\n"
    "        'cancel_requested', 'interrupted'\n"
    "      )\n"
    "  )\n"
    "ORDER BY runtime_application_id";

constexpr std::string_view kWantedAttachmentCountSQL =
    "SELECT COUNT(*)\n"
    "FROM database_attachments_v2\n"
    "WHERE runtime_application_id = ?\n"
    "  AND desired_state != 'detached'";

// Leaves out the operation that is asking, because it is itself still unfinished and would
// otherwise block its own completion.
constexpr std::string_view kOtherOpenOperationCountSQL =
    "SELECT COUNT(*)\n"
    "FROM database_operations_v2 o\n"
    "JOIN database_attachments_v2 a\n"
    "  ON a.attachment_id = o.attachment_id\n"
    "WHERE a.runtime_application_id = ?\n"
    "  AND o.operation_id != ?\n"
    "  AND o.state IN (\n"
    "    'pending', 'running', 'blocked',\n"
    "    'cancel_requested', 'interrupted'\n"
    "  )";

// For stored rows that contradict each other. Being noreturn, it lets callers go on to use what
// they just checked without a return of their own.
[[noreturn]] void corrupt(std::string_view reason) {
  throw RuntimeJournalError::corruptDatabase(std::string(reason));
}

// For a request or step that does not fit the journal's present state, as opposed to rows that
// contradict each other.
[[noreturn]] void refuse(std::string_view reason) {
  throw RuntimeJournalError::invalidTransition(std::string(reason));
}

// Reads the provider of each release that has one, in ascending order; hasRepeat and the binary
// search in directProvidersComplete both depend on that order. With releases on p1, p1 and p2,
// distinct gives p1, p2 and the plain form gives p1, p1, p2.
std::vector<std::string> providerInstanceIds(RuntimeJournalDatabase& database,
                                             const std::string& runtimeApplicationId,
                                             bool distinct) {
  RuntimeJournalStatement select =
      database.prepare(std::string(distinct ? "SELECT DISTINCT provider_instance_id\n"
                                            : "SELECT provider_instance_id\n") +
                       std::string(kProviderReleasesSQL));
  select.bindText(1, runtimeApplicationId);
  std::vector<std::string> providers;
  while (select.step()) providers.push_back(select.requiredString(0));
  return providers;
}

// Compares neighbours, so it finds repeats just in a sorted list; an empty list has none.
bool hasRepeat(const std::vector<std::string>& ascending) {
  return std::adjacent_find(ascending.begin(), ascending.end()) != ascending.end();
}

/// The plain form, which the fence reads: a provider named by two releases is ambiguous.
std::vector<std::string> fencedProviderInstanceIds(RuntimeJournalDatabase& database,
                                                   const std::string& runtimeApplicationId) {
  auto providers = providerInstanceIds(database, runtimeApplicationId, false);
  if (hasRepeat(providers)) corrupt("application deletion providers are ambiguous");
  return providers;
}

// The list must be sorted. For p1, p2 the expected provider p2 passes and p3 fails; an empty list
// fails whatever is expected, so a direct deletion needs at least one release with a provider.
bool directProvidersComplete(const std::vector<std::string>& providers,
                             const std::string& expected) {
  return !providers.empty() && !hasRepeat(providers) &&
         std::binary_search(providers.begin(), providers.end(), expected);
}

/// Whether every attachment of the activation's plan has exactly one row of this application,
/// desired and observed "detached".
bool planAttachmentsDetached(RuntimeJournalDatabase& database,
                             const RuntimeDatabasePlanActivationContextV2& context,
                             const std::string& runtimeApplicationId) {
  // A plan without attachments skips the loop and counts as detached.
  for (const auto& attachment : context.plan.databaseAttachments) {
    RuntimeJournalStatement select = database.prepare(kAttachmentStatesSQL);
    select.bindText(1, attachment.attachmentId);
    select.bindText(2, attachment.databaseId);
    select.bindText(3, runtimeApplicationId);
    if (!select.step()) return false;
    const bool detached =
        select.requiredString(0) == "detached" && select.requiredString(1) == "detached";
    // The second step looks for another matching row; one more makes the evidence ambiguous and
    // counts as not detached.
    if (!detached || select.step()) return false;
  }
  return true;
}

// The stored side of a direct deletion: the provider named when it began, and how far it has come.
struct DeletionIntent {
  std::string expectedProviderInstanceId;
  std::string state;
};

// Nothing when no direct deletion was begun for the application, which callers treat as a first
// call.
std::optional<DeletionIntent> deletionIntent(RuntimeJournalDatabase& database,
                                             const std::string& runtimeApplicationId) {
  RuntimeJournalStatement select = database.prepare(kIntentSQL);
  select.bindText(1, runtimeApplicationId);
  if (!select.step()) return std::nullopt;
  return DeletionIntent{select.requiredString(0), select.requiredString(1)};
}

bool hasDataBinding(RuntimeJournalDatabase& database, const std::string& runtimeApplicationId) {
  RuntimeJournalStatement select = database.prepare(kBindingEvidenceSQL);
  // The query has three placeholders, one for each EXISTS, and all take the same application id.
  for (int index = 1; index <= 3; ++index) select.bindText(index, runtimeApplicationId);
  // A select of EXISTS values without a FROM yields one row even over empty tables, so no row at
  // all is treated as corruption rather than as "no binding".
  if (!select.step()) corrupt("application deletion attachment evidence is missing");
  return select.int64Column(0) != 0 || select.int64Column(1) != 0 || select.int64Column(2) != 0;
}

// Either retirement query fits, as both bind the time first and the id second. The count must be
// read straight after the update, before another write replaces it: 1 means this call retired the
// application, 0 that it was not managed.
std::int64_t retireManagedApplication(RuntimeJournalDatabase& database, std::string_view sql,
                                      const std::string& runtimeApplicationId,
                                      RuntimeJournalTime timestamp) {
  RuntimeJournalStatement update = database.prepare(sql);
  update.bindDate(1, timestamp);
  update.bindText(2, runtimeApplicationId);
  update.run();
  return changedRows(database);
}

// Must run inside the caller's transaction, since it checks first and then writes the intent and
// the retirement together. A first call writes both; a repeat finds the intent, checks the
// evidence again and returns ready without writing. The requiresDatabaseDetach results come before
// the writes, so they leave the journal unchanged and the application managed if it was.
RuntimeDirectApplicationDeletionPreparationV2 prepareDirectDeletion(
    RuntimeJournalDatabase& database, const corvel::RuntimeApplicationDeletionRequestV2& request,
    RuntimeJournalTime timestamp) {
  const std::string& id = request.runtimeApplicationId;
  const auto application = applicationStateInternal(database, id);
  // Retired is accepted as well as managed, so that a deletion can be asked for again after it
  // began.
  if (!application || (application->state != "managed" && application->state != "retired")) {
    refuse("application deletion requires a managed exact application");
  }
  const bool managed = application->state == "managed";

  const auto intent = deletionIntent(database, id);
  // Intent and retirement are written in one transaction, so an intent beside a managed
  // application means that the two rows no longer belong together.
  if (intent && (managed || (intent->state != "pending" && intent->state != "execution_deleted"))) {
    refuse("application deletion intent drifted");
  }

  // The same finding has two meanings. Before an intent it sends the caller to the detach route;
  // after one it contradicts the check that had to pass before the intent was written.
  if (hasDataBinding(database, id)) {
    if (intent) corrupt("direct application deletion gained a data binding");
    return RuntimeDirectApplicationDeletionPreparationV2::requiresDatabaseDetach();
  }

  // Several releases may share a provider here, so the list is read distinct. On a repeat the
  // provider stored in the intent is the one that must be in the list, not the one in the request.
  auto providers = providerInstanceIds(database, id, true);
  const std::string& expected =
      intent ? intent->expectedProviderInstanceId : request.providerInstanceId;
  if (!directProvidersComplete(providers, expected)) {
    corrupt("application deletion providers are incomplete or ambiguous");
  }

  std::optional<RuntimeDatabasePlanActivationContextV2> context;
  // Three cases follow: an active release is checked against its row, a managed application
  // without one must have nothing left to run, and a retired application without one passes with
  // no context.
  if (application->activeReleaseId) {
    const std::string& releaseId = *application->activeReleaseId;
    RuntimeJournalStatement select = database.prepare(kActiveReleaseSQL);
    select.bindText(1, releaseId);
    select.bindText(2, id);
    if (!select.step()) refuse("application deletion provider is not the active V2 provider");
    const auto provider = select.optionalString(0);
    const std::string role = select.requiredString(1);
    if (select.step()) corrupt("application deletion active release is ambiguous");
    select.finalize();
    // A missing provider compares unequal to the request's and is refused too. A retired
    // application skips this test, so a repeat still passes when its release has left the active
    // role.
    if (managed && (role != "active" || provider != request.providerInstanceId)) {
      refuse("application deletion provider is not the active V2 provider");
    }
    if (role == "active") context = activeDatabasePlanContextV2(database, id, releaseId);
    // Stricter than hasDataBinding, which looks at desired states and open operations. An
    // attachment desired 'detached' but observed otherwise, with no operation open, passes there
    // and is stopped here, as is a planned attachment whose row is gone.
    if (context && !planAttachmentsDetached(database, *context, id)) {
      if (!intent) return RuntimeDirectApplicationDeletionPreparationV2::requiresDatabaseDetach();
      corrupt("direct application deletion lost its detached database evidence");
    }
  } else if (managed) {
    // A deployment that never became active: only failed or retired releases may remain.
    if (application->candidateReleaseId || application->previousReleaseId) {
      refuse("failed application deletion found another release");
    }
    // Looks at the release rows themselves, so a release that the application's candidate and
    // previous ids do not name is found as well.
    RuntimeJournalStatement select = database.prepare(kExecutableReleaseSQL);
    select.bindText(1, id);
    if (select.step()) refuse("failed application deletion found an executable release");
  }

  // An application that is already retired but has no intent gets one here without a second
  // retirement, and so becomes visible to direct recovery until it is finished.
  if (!intent) {
    RuntimeJournalStatement insert = database.prepare(kInsertIntentSQL);
    insert.bindText(1, id);
    insert.bindText(2, request.providerInstanceId);
    insert.bindDate(3, timestamp);
    insert.bindDate(4, timestamp);
    insert.run();
    insert.finalize();
    // Zero changed rows is an error, not a success: throwing out of the transaction keeps the
    // intent from being stored without its retirement.
    if (managed && retireManagedApplication(database, kRetireSQL, id, timestamp) != 1) {
      refuse("application deletion retirement lost its fence");
    }
  }
  return RuntimeDirectApplicationDeletionPreparationV2::ready(
      {id, std::move(providers), std::move(context)});
}

// Both recovery lists build their entries here, so a candidate that fails its own validation
// raises an error instead of being returned.
RuntimeDatabaseApplicationDeletionRecoveryCandidateV2 validatedCandidate(
    std::string runtimeApplicationId, std::vector<std::string> providers,
    std::optional<RuntimeDatabasePlanActivationContextV2> context) {
  RuntimeDatabaseApplicationDeletionRecoveryCandidateV2 candidate{
      std::move(runtimeApplicationId), std::move(providers), std::move(context)};
  candidate.validate();
  return candidate;
}

}  // namespace

// Validates before entering the queue, then does all checks and writes in one transaction, so that
// no other journal work comes between the evidence and the retirement.
RuntimeDirectApplicationDeletionPreparationV2 RuntimeStateJournal::beginDirectApplicationDeletionV2(
    const corvel::RuntimeApplicationDeletionRequestV2& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime timestamp = now_();
    // Carries the result out of the transaction callback; it is filled whenever the transaction
    // returns normally, which makes the later dereference valid.
    std::optional<RuntimeDirectApplicationDeletionPreparationV2> preparation;
    database.transaction(
        [&] { preparation = prepareDirectDeletion(database, request, timestamp); });
    setPrivateDatabasePermissions();
    return std::move(*preparation);
  });
}

// Marks a direct deletion as done once its execution is gone, as reported by the caller; nothing
// here checks the provider itself. It can be repeated: a second call finds 'execution_deleted' and
// changes no row.
void RuntimeStateJournal::finishDirectApplicationDeletionV2(
    const std::string& runtimeApplicationId) {
  if (!isBoundedIdentifier(runtimeApplicationId)) {
    throw RuntimeJournalError::boundExceeded("direct_application_deletion_completion");
  }
  onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime timestamp = now_();
    database.transaction([&] {
      const auto application = applicationStateInternal(database, runtimeApplicationId);
      if (!application || application->state != "retired") {
        refuse("application deletion completion lost retirement");
      }
      RuntimeJournalStatement select = database.prepare(kIntentStateSQL);
      select.bindText(1, runtimeApplicationId);
      // An application retired through the detach fence has no intent from that path, so finishing
      // it here is recordNotFound.
      if (!select.step()) throw RuntimeJournalError::recordNotFound(runtimeApplicationId);
      // Leaves just the transaction callback, so the file permissions are still set afterwards.
      if (select.requiredString(0) == "execution_deleted") return;
      select.finalize();
      RuntimeJournalStatement update = database.prepare(kCompleteIntentSQL);
      update.bindDate(1, timestamp);
      update.bindDate(2, timestamp);
      update.bindText(3, runtimeApplicationId);
      update.run();
      // The update matches a pending intent alone, so any other state, or a row that is gone, ends
      // here as a refusal.
      if (changedRows(database) != 1) refuse("application deletion completion lost its intent");
    });
    setPrivateDatabasePermissions();
  });
}

// Rebuilds what beginDirectApplicationDeletionV2 returned as ready, from the journal alone, for
// each deletion still pending. One application with contradictory evidence fails the whole call,
// so the caller gets no partial list.
std::vector<RuntimeDatabaseApplicationDeletionRecoveryCandidateV2>
RuntimeStateJournal::directApplicationDeletionRecoveryCandidatesV2() {
  return onQueue([&](RuntimeJournalDatabase& database) {
    struct Row {
      std::string runtimeApplicationId;
      std::optional<std::string> activeReleaseId;
      std::string expectedProviderInstanceId;
    };
    // The rows are collected first and the statement ends with its block, so the lookups for each
    // application do not run inside an open cursor.
    std::vector<Row> rows;
    {
      RuntimeJournalStatement select = database.prepare(kDirectRecoverySQL);
      while (select.step()) {
        rows.push_back(
            {select.requiredString(0), select.optionalString(1), select.requiredString(2)});
      }
    }
    std::vector<RuntimeDatabaseApplicationDeletionRecoveryCandidateV2> candidates;
    for (const auto& row : rows) {
      auto providers = providerInstanceIds(database, row.runtimeApplicationId, true);
      if (!directProvidersComplete(providers, row.expectedProviderInstanceId)) {
        corrupt("direct application deletion recovery evidence drifted");
      }
      // Stays empty when there is no active release id, or when that release is gone or no longer
      // in the active role; the candidate is then returned with its providers alone.
      std::optional<RuntimeDatabasePlanActivationContextV2> context;
      if (row.activeReleaseId) {
        const auto release = releaseExecutionRecordInternal(database, *row.activeReleaseId);
        if (release && release->role == RuntimeReleaseRole::active) {
          context =
              activeDatabasePlanContextV2(database, row.runtimeApplicationId, *row.activeReleaseId);
        }
      }
      // The deletion could begin only with these attachments detached, so one that is not detached
      // now contradicts the intent.
      if (context && !planAttachmentsDetached(database, *context, row.runtimeApplicationId)) {
        corrupt("direct application deletion recovery gained database bindings");
      }
      candidates.push_back(
          validatedCandidate(row.runtimeApplicationId, std::move(providers), std::move(context)));
    }
    return candidates;
  });
}

// The counterpart for deletions behind a detach operation. It does not ask for detached
// attachments, since the detach is what is still under way.
std::vector<RuntimeDatabaseApplicationDeletionRecoveryCandidateV2>
RuntimeStateJournal::applicationDeletionRecoveryCandidatesV2() {
  return onQueue([&](RuntimeJournalDatabase& database) {
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    {
      RuntimeJournalStatement select = database.prepare(kFencedRecoverySQL);
      while (select.step()) rows.emplace_back(select.requiredString(0), select.optionalString(1));
    }
    std::vector<RuntimeDatabaseApplicationDeletionRecoveryCandidateV2> candidates;
    for (const auto& [id, activeReleaseId] : rows) {
      auto providers = fencedProviderInstanceIds(database, id);
      std::optional<RuntimeDatabasePlanActivationContextV2> context;
      // The stored V2 plan decides whether a context is required: without a plan the candidate
      // goes on with no context, with one a missing context is corruption.
      if (activeReleaseId && databaseRuntimePlanV2Internal(database, *activeReleaseId)) {
        context = activeDatabasePlanContextV2(database, id, *activeReleaseId);
        if (!context) corrupt("retired V2 application lost activation evidence");
      }
      candidates.push_back(validatedCandidate(id, std::move(providers), std::move(context)));
    }
    return candidates;
  });
}

// Retires the application while its detach operation is still open, and returns the providers and
// activation context needed to remove it. The caller passes the database and attachment it
// believes in; both must equal the stored ones in full, so a change made since the caller read
// them is refused. A repeat finds the application retired, skips the write and reads the evidence
// again.
RuntimeDatabaseApplicationDeletionFenceEvidenceV2
RuntimeStateJournal::beginApplicationDeletionFenceV2(
    const corvel::RuntimeDatabaseResourceSpecV2& database,
    const corvel::RuntimeDatabaseAttachmentV2& attachment, const std::string& operationId) {
  database.validate();
  attachment.validate();
  if (!isBoundedIdentifier(operationId) || attachment.databaseId != database.databaseId) {
    throw RuntimeJournalError::boundExceeded("database_application_deletion_fence");
  }
  return onQueue([&](RuntimeJournalDatabase& journal) {
    const auto drift = [] { refuse("application deletion fence evidence drifted"); };
    const auto operation = requiredDatabaseOperationStatus(journal, operationId);
    // The operation must be an unfinished detach of exactly this attachment and database; a
    // finished one can no longer hold the fence.
    if (operation.kind != corvel::RuntimeDatabaseOperationKindV2::detachDatabase ||
        operation.databaseId != database.databaseId ||
        operation.attachmentId != attachment.attachmentId || corvel::isTerminal(operation.state)) {
      drift();
    }
    if (requiredDatabaseStatus(journal, database.databaseId).database != database) drift();
    if (requiredDatabaseAttachmentSnapshot(journal, attachment.attachmentId, database.databaseId) !=
        attachment) {
      drift();
    }
    const std::string& id = attachment.runtimeApplicationId;
    const auto application = applicationStateInternal(journal, id);
    if (!application || (application->state != "managed" && application->state != "retired")) {
      drift();
    }
    // Read before the retirement, so ambiguous providers are refused while the application is
    // still managed.
    auto providers = fencedProviderInstanceIds(journal, id);
    if (application->state == "managed") {
      // The one write, and the last row change: a failure before it leaves the journal as it was.
      if (retireManagedApplication(journal, kFenceRetireSQL, id, now_()) != 1) {
        refuse("application deletion retirement lost its fence");
      }
    }
    std::optional<RuntimeDatabasePlanActivationContextV2> context;
    if (application->activeReleaseId) {
      context = activeDatabasePlanContextV2(journal, id, *application->activeReleaseId);
    }
    setPrivateDatabasePermissions();
    return RuntimeDatabaseApplicationDeletionFenceEvidenceV2{id, std::move(providers),
                                                             std::move(context)};
  });
}

// Answers whether this detach is the last thing holding the application, and writes nothing. False
// means that other work remains and the caller may ask again; evidence that does not fit the
// operation or application throws instead.
bool RuntimeStateJournal::applicationDeletionExecutionRemovalReadyV2(
    const std::string& runtimeApplicationId, const std::string& operationId) {
  if (!isBoundedIdentifier(runtimeApplicationId) || !isBoundedIdentifier(operationId)) {
    throw RuntimeJournalError::boundExceeded("database_application_deletion_completion");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    const auto drift = [] { refuse("application deletion completion evidence drifted"); };
    const auto operation = requiredDatabaseOperationStatus(database, operationId);
    if (operation.kind != corvel::RuntimeDatabaseOperationKindV2::detachDatabase ||
        corvel::isTerminal(operation.state) || !operation.attachmentId) {
      drift();
    }
    const auto application = applicationStateInternal(database, runtimeApplicationId);
    if (!application || application->state != "retired") drift();
    // The operation names an attachment but not its application, so ownership is checked through
    // the attachment row.
    if (requiredDatabaseAttachmentSnapshot(database, *operation.attachmentId, operation.databaseId)
            .runtimeApplicationId != runtimeApplicationId) {
      drift();
    }

    RuntimeJournalStatement wanted = database.prepare(kWantedAttachmentCountSQL);
    wanted.bindText(1, runtimeApplicationId);
    // One attachment still wanted is enough to wait, even if no operation on it has been started
    // yet.
    if (!wanted.step() || wanted.int64Column(0) != 0) return false;
    wanted.finalize();

    RuntimeJournalStatement open = database.prepare(kOtherOpenOperationCountSQL);
    open.bindText(1, runtimeApplicationId);
    open.bindText(2, operationId);
    if (!open.step()) corrupt("application deletion operation count is missing");
    // With detaches d1 and d2 both open, asking for d1 counts d2 and gives false; once d2 is
    // terminal the count is 0 and d1 may proceed.
    return open.int64Column(0) == 0;
  });
}

}  // namespace tavrin
