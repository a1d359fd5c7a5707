// The publication family: link and unlink operations on a route binding, the completion step
// that marks a publication applied, the rebuild of a recorded request for a resumed operation,
// the live publication of an application, and the withdrawal after a hosting-profile resume.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "shared/foundation/url.h"

namespace tavrin {

namespace {

using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;
using corvel::RuntimeOperationStatusV1;

// Each cap is compared with a plain greater-than, so the cap itself still passes: 500 application
// ids are accepted and 501 are refused, and 4096 parked predecessors pass where 4097 throw.
constexpr std::size_t kResumeMaximumApplications = 500;
constexpr std::size_t kResumeMaximumWithdrawals = 500;
constexpr std::size_t kSupersedeMaximumPredecessors = 4096;

// The columns an unlink has to take from the stored row, because its request names only the
// application and the binding, not the release or the URL.
struct PublicationIdentity {
  std::string runtimeApplicationId;
  std::string releaseId;
  std::string publicURL;
};

// Returns nullopt when the binding has never been linked. One step is enough, since
// route_binding_id is the conflict key of the upsert in beginPublicationOperation and so
// identifies a single row.
std::optional<PublicationIdentity> publicationIdentity(RuntimeJournalDatabase& database,
                                                       const std::string& routeBindingId) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT runtime_application_id, release_id, public_url FROM publications "
      "WHERE route_binding_id = ?");
  query.bindText(1, routeBindingId);
  if (!query.step()) return std::nullopt;
  return PublicationIdentity{.runtimeApplicationId = query.requiredString(0),
                             .releaseId = query.requiredString(1),
                             .publicURL = query.requiredString(2)};
}

// A parked operation (interrupted, or blocked at a retry checkpoint) may be replaced by a new
// one on its binding; anything else still owns the gateway work.
bool isQuiescentPublication(RuntimeOperationStateV1 state, std::string_view checkpoint) {
  // An interrupted operation is parked whatever its checkpoint, while a blocked one must also
  // stand at a retry checkpoint. An operation fresh from beginPublicationOperation is blocked at
  // "gateway_integration_pending", so it counts as active and holds the binding until it is parked
  // or finished.
  if (state == RuntimeOperationStateV1::interrupted) return true;
  return state == RuntimeOperationStateV1::blocked &&
         (checkpoint == "publication_cas_retryable" ||
          checkpoint.starts_with("integration_blocked."));
}

// Fails every quiescent predecessor on the binding, inside the begin's transaction, and refuses
// while an active one exists.
void supersedeQuiescentPublicationOperation(RuntimeJournalDatabase& database,
                                            const std::string& routeBindingId,
                                            const std::string& runtimeApplicationId,
                                            RuntimeJournalTime timestamp) {
  {
    // A binding stays with the application that first linked it. No row passes, which is the first
    // link. For a link this is the only ownership check before the upsert, which would otherwise
    // hand the row to another application; an unlink has already compared the owner through
    // publicationIdentity.
    RuntimeJournalStatement owners = database.prepare(
        "SELECT runtime_application_id FROM publications WHERE route_binding_id = ?");
    owners.bindText(1, routeBindingId);
    if (owners.step() && owners.requiredString(0) != runtimeApplicationId) {
      throw RuntimeJournalError::corruptDatabase(
          "publication ownership is incomplete or ambiguous");
    }
  }

  std::vector<std::string> quiescent;
  {
    const std::string states(kRuntimeNonterminalStatesSQL);
    // Predecessors are matched on target_id, where setOperationTargets stored the binding, so
    // operations on the application's other bindings do not get in the way. The kind filter leaves
    // out other work, such as deployments. Both kinds count: a new unlink can replace a parked
    // link and the reverse.
    RuntimeJournalStatement predecessors = database.prepare(
        "SELECT operation_id, state, checkpoint FROM operations "
        "WHERE runtime_application_id = ? AND target_id = ? "
        "AND kind IN ('link_publication', 'unlink_publication') AND state IN " +
        states + " ORDER BY created_at, operation_id");
    predecessors.bindText(1, runtimeApplicationId);
    predecessors.bindText(2, routeBindingId);
    while (predecessors.step()) {
      // One active predecessor refuses the whole begin, and a state text that does not parse is
      // treated the same way. The ids are only gathered here, so the scan has ended before the
      // first of them is changed.
      auto state = corvel::enumFromRaw<RuntimeOperationStateV1>(predecessors.requiredString(1));
      if (!state || !isQuiescentPublication(*state, predecessors.requiredString(2))) {
        throw RuntimeJournalError::invalidTransition("publication operation is still active");
      }
      quiescent.push_back(predecessors.requiredString(0));
    }
  }
  if (quiescent.size() > kSupersedeMaximumPredecessors) {
    throw RuntimeJournalError::corruptDatabase(
        "publication retry history is incomplete or ambiguous");
  }

  const std::string detail =
      smallJSON({{"checkpoint", "failed.publication_superseded"}, {"state", "failed"}});
  for (const std::string& operationId : quiescent) {
    // The state condition repeats what the scan found: quiescent rows are either blocked or
    // interrupted. If the row no longer fits, nothing changes and the count check below throws,
    // which abandons the new operation too. Both dates take the begin's timestamp, so the
    // predecessor ends at the moment its successor starts.
    RuntimeJournalStatement fail = database.prepare(
        "UPDATE operations SET state = 'failed', checkpoint = 'failed.publication_superseded', "
        "error_code = 'publication_superseded', updated_at = ?, terminal_at = ? "
        "WHERE operation_id = ? AND state IN ('blocked', 'interrupted')");
    fail.bindDate(1, timestamp);
    fail.bindDate(2, timestamp);
    fail.bindText(3, operationId);
    fail.run();
    if (changedRows(database) != 1) {
      throw RuntimeJournalError::invalidTransition(
          "publication retry lost its quiescent operation fence");
    }
    fail.finalize();
    // Each superseded operation gets its own finishing event, written in the same transaction as
    // its state change, so the event history does not show an operation that simply stops. The
    // detail text is the same for all of them and is built once above.
    appendEventInternal(database, operationId, runtimeApplicationId, "operation_finished", detail,
                        timestamp);
  }
}

// Arguments of one begin, grouped so that link and unlink can name them at the call. The string
// members are references and the last is a view, so the caller's request and any row it read must
// outlive the call; do not store this struct.
struct PublicationBegin {
  RuntimeOperationKindV1 kind;
  const std::string& idempotencyKey;
  const std::string& requestHash;
  const std::string& runtimeApplicationId;
  const std::string& releaseId;
  const std::string& routeBindingId;
  const std::string& publicURL;
  std::string_view desiredState;
};

// Everything after the replay check; returns the new operation's id.
std::string beginPublicationOperation(RuntimeJournalDatabase& database,
                                      const PublicationBegin& begin, RuntimeJournalTime time) {
  // The release must exist and belong to the named application, and both failures report the
  // release id as not found. Its generation and plan hash are copied into the operation below. A
  // link passes the active release, an unlink the release held in the publication row, which may
  // no longer be active.
  auto release = releaseIdentity(database, begin.releaseId);
  if (!release || release->runtimeApplicationId != begin.runtimeApplicationId) {
    throw RuntimeJournalError::recordNotFound(begin.releaseId);
  }
  const std::string operationId = newRuntimeJournalId();
  database.transaction([&] {
    // This has to run first in the transaction. After the upsert the owner check would compare the
    // application with itself, and once the new operation has its target set, the scan would find
    // it blocked at a non-retry checkpoint and refuse it as its own active predecessor.
    supersedeQuiescentPublicationOperation(database, begin.routeBindingId,
                                           begin.runtimeApplicationId, time);
    // The operation starts out blocked because the journal only records the intent; the gateway
    // work is still to come. The state and checkpoint chosen here are what make a second begin on
    // this binding fail until this one is parked or finished.
    insertOperation(database,
                    {.operationId = operationId,
                     .idempotencyKey = begin.idempotencyKey,
                     .kind = begin.kind,
                     .state = RuntimeOperationStateV1::blocked,
                     .checkpoint = "gateway_integration_pending",
                     .runtimeApplicationId = begin.runtimeApplicationId,
                     .releaseId = begin.releaseId,
                     .generation = release->generation,
                     .planHash = release->planHash,
                     .requestHash = begin.requestHash},
                    time);
    // The binding becomes target_id, with no secondary target. Later begins find this operation by
    // that column, so without this call they would miss it and start beside it.
    setOperationTargets(database, operationId, begin.routeBindingId, std::nullopt);

    // The applied state stays what the last successful operation made it.
    RuntimeJournalStatement upsert = database.prepare(
        "INSERT INTO publications (route_binding_id, runtime_application_id, release_id, "
        "public_url, desired_state, applied_state, operation_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'unknown', ?6, ?7, ?7) ON CONFLICT (route_binding_id) DO "
        "UPDATE SET runtime_application_id = excluded.runtime_application_id, "
        "release_id = excluded.release_id, public_url = excluded.public_url, "
        "desired_state = excluded.desired_state, operation_id = excluded.operation_id, "
        "updated_at = excluded.updated_at");
    // A new binding linked for the first time reads linked/unknown. If the row was linked/linked
    // and an unlink begins, it becomes unlinked/linked, and only applyPublication moves the second
    // half. Taking over operation_id also cuts the previous operation off from the row, so a late
    // finish of that one cannot apply its state here.
    upsert.bindText(1, begin.routeBindingId);
    upsert.bindText(2, begin.runtimeApplicationId);
    upsert.bindText(3, begin.releaseId);
    upsert.bindText(4, begin.publicURL);
    upsert.bindText(5, begin.desiredState);
    upsert.bindText(6, operationId);
    // Parameter 7 fills both created_at and updated_at on insert. The conflict branch leaves
    // created_at out, so a relinked binding keeps the time of its first link.
    upsert.bindDate(7, time);
    upsert.run();
    upsert.finalize();

    appendEventInternal(database, operationId, begin.runtimeApplicationId,
                        corvel::rawValue(begin.kind),
                        smallJSON({{"desired_state", std::string(begin.desiredState)},
                                   {"route_binding_id", begin.routeBindingId}}),
                        time);
  });
  return operationId;
}

// The stored status for a repeated request, absent for a new key.
std::optional<RuntimeOperationStatusV1> replayedPublication(RuntimeJournalDatabase& database,
                                                            RuntimeOperationKindV1 kind,
                                                            const std::string& idempotencyKey,
                                                            const std::string& requestHash) {
  // The key is looked up without regard to kind, so a key used for a link cannot be reused for an
  // unlink. A match needs the same kind and the same request hash; anything else is a conflict
  // rather than a second operation.
  auto existing = operationStatusForIdempotencyKey(database, idempotencyKey);
  if (!existing) return std::nullopt;
  if (existing->kind != kind || existing->requestHash != requestHash) {
    throw RuntimeJournalError::idempotencyConflict(idempotencyKey);
  }
  return existing;
}

}  // namespace

void applyPublication(RuntimeJournalDatabase& database, const std::string& operationId,
                      std::string_view appliedState, RuntimeJournalTime timestamp) {
  // The row is found by operation id, not by binding, so only the operation that began last on a
  // binding can apply its state. A superseded one matches no row and throws, which makes its
  // finish fail as well instead of overwriting the successor's result.
  RuntimeJournalStatement update = database.prepare(
      "UPDATE publications SET applied_state = ?, updated_at = ? WHERE operation_id = ?");
  update.bindText(1, appliedState);
  update.bindDate(2, timestamp);
  update.bindText(3, operationId);
  update.run();
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::corruptDatabase("publication operation evidence is missing");
  }
}

RuntimeOperationStatusV1 RuntimeStateJournal::linkPublication(
    const corvel::RuntimePublicationLinkRequestV1& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    // The replay check comes before the check on the active release. A repeat of an accepted link
    // for "rel-1" therefore still returns its stored status after "rel-2" has become active, where
    // a new key for "rel-1" would be refused.
    if (auto existing = replayedPublication(database, RuntimeOperationKindV1::linkPublication,
                                            request.idempotencyKey, request.requestHash)) {
      return *existing;
    }
    // An unknown application, one without an active release and one whose active release is
    // another all end in the same error. A candidate that is deployed but not yet active cannot be
    // published.
    auto application = applicationStateInternal(database, request.runtimeApplicationId);
    if (!application || application->activeReleaseId != request.releaseId) {
      throw RuntimeJournalError::invalidTransition(
          "only the exact active release can be published");
    }
    const std::string operationId =
        beginPublicationOperation(database,
                                  {.kind = RuntimeOperationKindV1::linkPublication,
                                   .idempotencyKey = request.idempotencyKey,
                                   .requestHash = request.requestHash,
                                   .runtimeApplicationId = request.runtimeApplicationId,
                                   .releaseId = request.releaseId,
                                   .routeBindingId = request.routeBindingId,
                                   .publicURL = request.publicURL,
                                   .desiredState = "linked"},
                                  now_());
    setPrivateDatabasePermissions();
    return requiredOperationStatus(database, operationId);
  });
}

RuntimeOperationStatusV1 RuntimeStateJournal::unlinkPublication(
    const corvel::RuntimePublicationUnlinkRequestV1& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    if (auto existing = replayedPublication(database, RuntimeOperationKindV1::unlinkPublication,
                                            request.idempotencyKey, request.requestHash)) {
      return *existing;
    }
    // A missing row and a row owned by another application give the same not-found error. Neither
    // the applied state nor the active release is checked, so a binding can be unlinked while its
    // link never took effect or after a newer release became active.
    auto publication = publicationIdentity(database, request.routeBindingId);
    if (!publication || publication->runtimeApplicationId != request.runtimeApplicationId) {
      throw RuntimeJournalError::recordNotFound(request.routeBindingId);
    }
    const std::string operationId =
        beginPublicationOperation(database,
                                  {.kind = RuntimeOperationKindV1::unlinkPublication,
                                   .idempotencyKey = request.idempotencyKey,
                                   .requestHash = request.requestHash,
                                   .runtimeApplicationId = request.runtimeApplicationId,
                                   .releaseId = publication->releaseId,
                                   .routeBindingId = request.routeBindingId,
                                   .publicURL = publication->publicURL,
                                   .desiredState = "unlinked"},
                                  now_());
    setPrivateDatabasePermissions();
    return requiredOperationStatus(database, operationId);
  });
}

// Rebuilds the link or unlink request from the operation and its publication row, so that a
// resumed operation runs with the same key and hash it was begun with. The result holds one of the
// two request types, chosen by the operation's kind.
RuntimePublicationExecutionRequest RuntimeStateJournal::publicationExecutionRequest(
    const std::string& operationId) {
  if (!isBoundedIdentifier(operationId)) throw RuntimeJournalError::boundExceeded("operation_id");
  return onQueue([&](RuntimeJournalDatabase& database) -> RuntimePublicationExecutionRequest {
    const RuntimeOperationStatusV1 operation = requiredOperationStatus(database, operationId);
    if (operation.kind != RuntimeOperationKindV1::linkPublication &&
        operation.kind != RuntimeOperationKindV1::unlinkPublication) {
      throw RuntimeJournalError::invalidTransition("operation is not a publication mutation");
    }
    RuntimeJournalStatement query = database.prepare(
        "SELECT route_binding_id, release_id, public_url FROM publications "
        "WHERE operation_id = ?");
    // The lookup goes through the row's current operation id. Once a later begin has taken over
    // the binding, the older operation is reported as not found, even if it had succeeded.
    query.bindText(1, operationId);
    if (!query.step()) throw RuntimeJournalError::recordNotFound(operationId);
    const std::string routeBindingId = query.requiredString(0);
    const std::string releaseId = query.requiredString(1);
    const std::string publicURL = query.requiredString(2);

    // An unlink request carries neither release nor URL, so those two columns are not compared for
    // it. The application comes from the operation and the binding from the row.
    if (operation.kind == RuntimeOperationKindV1::unlinkPublication) {
      corvel::RuntimePublicationUnlinkRequestV1 unlink{
          .idempotencyKey = operation.idempotencyKey,
          .requestHash = operation.requestHash,
          .runtimeApplicationId = operation.runtimeApplicationId,
          .routeBindingId = routeBindingId,
      };
      unlink.validate();
      return unlink;
    }
    // The release is stored twice, on the operation and on the row, and the two must agree.
    // Parsing the URL before validate() reports a damaged one as a corrupt journal rather than as
    // an invalid request.
    if (operation.releaseId != releaseId || !corvel::parseUrl(publicURL)) {
      throw RuntimeJournalError::corruptDatabase("publication link evidence is incomplete");
    }
    // validate() recomputes the hash, so rows that drifted from the hashed request fail here.
    corvel::RuntimePublicationLinkRequestV1 link{
        .idempotencyKey = operation.idempotencyKey,
        .requestHash = operation.requestHash,
        .runtimeApplicationId = operation.runtimeApplicationId,
        .releaseId = releaseId,
        .routeBindingId = routeBindingId,
        .publicURL = publicURL,
    };
    link.validate();
    return link;
  });
}

std::optional<RuntimeActivePublicationRecord> RuntimeStateJournal::activePublication(
    const std::string& runtimeApplicationId) {
  if (!isBoundedIdentifier(runtimeApplicationId)) {
    throw RuntimeJournalError::boundExceeded("runtime_application_id");
  }
  return onQueue(
      [&](RuntimeJournalDatabase& database) -> std::optional<RuntimeActivePublicationRecord> {
        // Live means linked in both states and pointing at the active release. Activating a new
        // release therefore hides the old publication without changing its row. With several live
        // bindings the most recently updated one is returned.
        RuntimeJournalStatement query = database.prepare(
            "SELECT p.release_id, p.route_binding_id, p.public_url FROM applications AS a "
            "JOIN publications AS p ON p.runtime_application_id = a.runtime_application_id "
            "AND p.release_id = a.active_release_id WHERE a.runtime_application_id = ? "
            "AND p.desired_state = 'linked' AND p.applied_state = 'linked' "
            "ORDER BY p.updated_at DESC LIMIT 1");
        query.bindText(1, runtimeApplicationId);
        if (!query.step()) return std::nullopt;
        RuntimeActivePublicationRecord record{.releaseId = query.requiredString(0),
                                              .routeBindingId = query.requiredString(1),
                                              .publicURL = query.requiredString(2)};
        // An unreadable URL gives no publication instead of an error. The query returns a single
        // row, so an older binding with a good URL is not tried in its place.
        if (!corvel::parseUrl(record.publicURL)) return std::nullopt;
        return record;
      });
}

// Withdraws the live publications of applications outside the given set and returns how many were
// changed. An empty set keeps none of them live. Calling it again with the same set finds nothing
// left to withdraw and returns 0.
std::int64_t RuntimeStateJournal::applyHostingProfileResumePublicationSubset(
    const std::set<std::string>& activeRuntimeApplicationIds) {
  auto tooMany = [] {
    return RuntimeJournalError::boundExceeded("hosting_profile_resume_publications");
  };
  // The set is checked before any work is queued. Too many ids and a malformed id, such as an
  // empty one, raise the same bound error.
  if (activeRuntimeApplicationIds.size() > kResumeMaximumApplications) throw tooMany();
  for (const std::string& id : activeRuntimeApplicationIds) {
    if (!isBoundedIdentifier(id)) throw tooMany();
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime time = now_();
    const std::int64_t withdrawn = database.transaction([&] {
      std::vector<std::string> bindings;
      {
        // The same conditions as in activePublication, but for every application. Rows with a link
        // or unlink still pending, or belonging to a release that is no longer active, are left as
        // they are.
        RuntimeJournalStatement query = database.prepare(
            "SELECT p.route_binding_id, p.runtime_application_id FROM applications AS a "
            "JOIN publications AS p ON p.runtime_application_id = a.runtime_application_id "
            "AND p.release_id = a.active_release_id WHERE p.desired_state = 'linked' "
            "AND p.applied_state = 'linked' ORDER BY p.runtime_application_id");
        while (query.step()) {
          if (!activeRuntimeApplicationIds.contains(query.requiredString(1))) {
            bindings.push_back(query.requiredString(0));
          }
        }
      }
      // The limit counts the rows to be withdrawn, not the rows read, and is tested before the
      // first update. Going over it leaves the whole set untouched.
      if (bindings.size() > kResumeMaximumWithdrawals) throw tooMany();
      std::int64_t count = 0;
      for (const std::string& binding : bindings) {
        // Both states are set at once, with no operation and no event, so nothing waits for a
        // gateway step. Repeating the linked conditions makes sure the row is still as the query
        // saw it; if one is not, the throw ends the transaction and earlier withdrawals in the
        // loop are undone with it.
        RuntimeJournalStatement update = database.prepare(
            "UPDATE publications SET desired_state = 'unlinked', applied_state = 'unlinked', "
            "updated_at = ? WHERE route_binding_id = ? AND desired_state = 'linked' "
            "AND applied_state = 'linked'");
        update.bindDate(1, time);
        update.bindText(2, binding);
        update.run();
        if (changedRows(database) != 1) {
          throw RuntimeJournalError::corruptDatabase(
              "hosting profile publication convergence drifted");
        }
        ++count;
      }
      return count;
    });
    setPrivateDatabasePermissions();
    return withdrawn;
  });
}

}  // namespace tavrin
