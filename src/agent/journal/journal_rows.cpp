/*
 * Maps rows of the journal's SQLite tables to runtime records and back: operations, events,
 * applications, releases, datastores, owned resources and secret references. A release is named as
 * an application's candidate first, and finishDeployment later shifts it to active or drops it;
 * the release row's role and the application's columns have to change together. Reads build up in
 * layers: a deployment record joins operation, application and release, and a release record pulls
 * in its resources. No statement here begins or commits a transaction, so a function that writes
 * several rows leaves atomicity to its caller. Several writes check changedRows directly
 * afterwards, because an UPDATE that matches nothing is no error to SQLite.
 */
#include "agent/journal/journal_rows.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "agent/journal/journal_checks.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"
#include "shared/foundation/url.h"

namespace tavrin {

// --- column reads ---

// Journal times are REAL seconds; microseconds survive the double, nanoseconds would not.
RuntimeJournalTime dateColumn(const RuntimeJournalStatement& statement, int column) {
  // Near 1.7e9 seconds neighbouring doubles are about 0.24 microseconds apart, so a stored
  // 1700000000.123456 may come back slightly low. Rounding restores ...123456 where truncation
  // could give ...123455.
  const double seconds = statement.doubleColumn(column);
  const auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
  // The clock's own tick may differ from a microsecond, so the cast is spelled out rather than
  // left to an implicit conversion that might not compile.
  return RuntimeJournalTime(
      std::chrono::duration_cast<RuntimeJournalTime::duration>(std::chrono::microseconds(micros)));
}

// SQLite turns NULL into 0.0 when it is read as a number, so the null test comes first; otherwise
// an operation that has not ended would seem to have ended at the epoch.
std::optional<RuntimeJournalTime> optionalDateColumn(const RuntimeJournalStatement& statement,
                                                     int column) {
  if (statement.isNull(column)) return std::nullopt;
  return dateColumn(statement, column);
}

// Negative stored integers read as 0: nothing the journal writes is negative.
std::uint64_t unsignedColumn(const RuntimeJournalStatement& statement, int column) {
  const std::int64_t value = statement.int64Column(column);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Only NULL means absent. A stored -5 still comes back as a present 0, through unsignedColumn.
std::optional<std::uint64_t> optionalUnsignedColumn(const RuntimeJournalStatement& statement,
                                                    int column) {
  if (statement.isNull(column)) return std::nullopt;
  return unsignedColumn(statement, column);
}

// The string is built from the byte range and not from a C string, so zero bytes inside the data
// survive and an empty vector gives an empty string.
std::string dataAsText(const std::vector<std::uint8_t>& data) {
  return std::string(data.begin(), data.end());
}

namespace {

using corvel::RuntimeOperationStateV1;

// A JSON object of strings; anything else is the decoder's own error.
std::map<std::string, std::string> decodeLabels(std::string_view text) {
  // One bad entry rejects the whole document. ownedResourcesInternal calls this outside its own
  // try block, so the JsonDecodeError reaches callers unchanged and not as corruptDatabase.
  const corvel::Json document = corvel::parseJson(text);
  if (!document.is_object())
    throw corvel::JsonDecodeError("", "ownership labels are not an object");
  std::map<std::string, std::string> labels;
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) throw corvel::JsonDecodeError(key, "ownership label is not text");
    labels.emplace(key, value.get<std::string>());
  }
  return labels;
}

}  // namespace

// --- operations ---

corvel::RuntimeOperationStatusV1 requiredOperationStatus(RuntimeJournalDatabase& database,
                                                         const std::string& operationId) {
  // Bound parameters count from 1 but result columns count from 0, in the order of the SELECT
  // list. Adding a column anywhere but at the end shifts the indexes used below.
  RuntimeJournalStatement query = database.prepare(
      "SELECT idempotency_key, kind, state, checkpoint, runtime_application_id, release_id, "
      "generation, plan_hash, request_hash, cancellation_requested, docker_side_effects_applied, "
      "error_code, created_at, updated_at, terminal_at FROM operations WHERE operation_id = ?");
  query.bindText(1, operationId);
  if (!query.step()) throw RuntimeJournalError::recordNotFound(operationId);
  auto kind = corvel::enumFromRaw<corvel::RuntimeOperationKindV1>(query.requiredString(1));
  auto state = corvel::enumFromRaw<RuntimeOperationStateV1>(query.requiredString(2));
  // A kind or state text that this build does not know is reported like a missing row, so callers
  // have a single failure to handle.
  if (!kind || !state) throw RuntimeJournalError::recordNotFound(operationId);
  // The two flags are true only for a stored 1; any other value reads as false. Release,
  // generation, plan hash, error code and terminal time may be NULL and stay empty, while the
  // remaining texts are required.
  return corvel::RuntimeOperationStatusV1{
      .operationId = operationId,
      .idempotencyKey = query.requiredString(0),
      .kind = *kind,
      .state = *state,
      .checkpoint = query.requiredString(3),
      .runtimeApplicationId = query.requiredString(4),
      .releaseId = query.optionalString(5),
      .generation = optionalUnsignedColumn(query, 6),
      .planHash = query.optionalString(7),
      .requestHash = query.requiredString(8),
      .cancellationRequested = query.int64Column(9) == 1,
      .dockerSideEffectsApplied = query.int64Column(10) == 1,
      .errorCode = query.optionalString(11),
      .createdAt = dateColumn(query, 12),
      .updatedAt = dateColumn(query, 13),
      .terminalAt = optionalDateColumn(query, 14),
  };
}

// Finds the operation id for the key, then loads the full status by that id, so both lookups share
// one row decoder and its errors.
std::optional<corvel::RuntimeOperationStatusV1> operationStatusForIdempotencyKey(
    RuntimeJournalDatabase& database, const std::string& idempotencyKey) {
  RuntimeJournalStatement query =
      database.prepare("SELECT operation_id FROM operations WHERE idempotency_key = ?");
  query.bindText(1, idempotencyKey);
  // An unused key is an ordinary answer, not an error. Once a key is found, though, a row that
  // cannot be decoded makes the call below throw.
  if (!query.step()) return std::nullopt;
  std::string operationId = query.requiredString(0);
  // The id already sits in its own string, so this statement can be closed before the second one
  // reads the same table.
  query.finalize();
  return requiredOperationStatus(database, operationId);
}

// created_at and updated_at share parameter 11, so a new row starts with equal times. The
// cancellation and Docker flags, the error code and the terminal time are not listed and take
// whatever the table gives by default.
void insertOperation(RuntimeJournalDatabase& database, const RuntimeNewOperationRow& row,
                     RuntimeJournalTime timestamp) {
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
      "runtime_application_id, release_id, generation, plan_hash, request_hash, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)");
  insert.bindText(1, row.operationId);
  insert.bindText(2, row.idempotencyKey);
  insert.bindText(3, corvel::rawValue(row.kind));
  insert.bindText(4, corvel::rawValue(row.state));
  insert.bindText(5, row.checkpoint);
  insert.bindText(6, row.runtimeApplicationId);
  insert.bindText(7, row.releaseId);
  insert.bindUInt64(8, row.generation);
  insert.bindText(9, row.planHash);
  insert.bindText(10, row.requestHash);
  insert.bindDate(11, timestamp);
  insert.run();
}

// One fixed letter case matters because SQLite compares text case-sensitively by default, so the
// same id in upper case would not match.
std::string newRuntimeJournalId() { return corvel::randomUUID(corvel::LetterCase::lower); }

void setOperationTargets(RuntimeJournalDatabase& database, const std::string& operationId,
                         const std::string& targetId,
                         const std::optional<std::string>& secondaryTargetId) {
  // Both ids are checked before anything is prepared, so a bad secondary id does not leave the
  // first one written.
  if (!isBoundedIdentifier(targetId) ||
      (secondaryTargetId && !isBoundedIdentifier(*secondaryTargetId))) {
    throw RuntimeJournalError::boundExceeded("operation_targets");
  }
  // Both columns are assigned on each call, so targets from an earlier call are replaced as a pair
  // and never mixed with the new ones.
  RuntimeJournalStatement update = database.prepare(
      "UPDATE operations SET target_id = ?, secondary_target_id = ? WHERE operation_id = ?");
  update.bindText(1, targetId);
  update.bindText(2, secondaryTargetId);
  update.bindText(3, operationId);
  update.run();
  // SQLite counts the rows an UPDATE matched even if their values stay the same, so repeating a
  // call with the same targets still gives 1. Zero means the operation does not exist.
  if (changedRows(database) != 1) throw RuntimeJournalError::recordNotFound(operationId);
}

// Says whether a checkpoint write may move an operation between two states. It only answers the
// question; the caller does the write.
bool checkpointTransitionAllowed(RuntimeOperationStateV1 from, RuntimeOperationStateV1 to) {
  using S = RuntimeOperationStateV1;
  // This comes before the equality test, so even a terminal state to itself is refused: a finished
  // operation takes no more checkpoints, and finishing one is not a checkpoint.
  if (corvel::isTerminal(from) || corvel::isTerminal(to)) return false;
  // Staying in the same state is allowed so that a new checkpoint can be recorded without a state
  // change. This is also the one way a cancelRequested operation passes, since the switch below
  // refuses it.
  if (from == to) return true;
  switch (from) {
    // No case lists pending as a target, so an operation that has left pending cannot go back:
    // running to pending is false.
    case S::pending:
      return to == S::running || to == S::blocked || to == S::cancelRequested ||
             to == S::interrupted;
    case S::running:
      return to == S::blocked || to == S::cancelRequested || to == S::interrupted;
    case S::blocked:
      return to == S::running || to == S::cancelRequested || to == S::interrupted;
    // Interrupted is not terminal: work may go on from here as running, or be parked as blocked.
    case S::interrupted:
      return to == S::running || to == S::blocked || to == S::cancelRequested;
    default:
      return false;  // cancel_requested only ever leaves through completion
  }
}

// SQLite keeps this count for the latest finished INSERT, UPDATE or DELETE on the connection. Call
// it straight after the statement it is meant for, as another write in between would replace the
// number.
std::int64_t changedRows(RuntimeJournalDatabase& database) {
  // A closed database counts as no rows changed, so callers that expect exactly 1 take their
  // normal error path and do not pass a null handle to SQLite.
  if (database.isClosed() || database.handle() == nullptr) return 0;
  return sqlite3_changes(database.handle());
}

// --- events ---

void appendEventInternal(RuntimeJournalDatabase& database,
                         const std::optional<std::string>& operationId,
                         const std::optional<std::string>& runtimeApplicationId,
                         std::string_view kind, std::string_view detail,
                         RuntimeJournalTime timestamp) {
  // The limits are in bytes, so text outside ASCII reaches them with fewer characters. A text
  // exactly at its limit passes, and a longer one is refused, not cut.
  if (kind.size() > kRuntimeEventKindMaximumBytes ||
      detail.size() > kRuntimeEventDetailMaximumBytes) {
    throw RuntimeJournalError::boundExceeded("event");
  }
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO events (operation_id, runtime_application_id, kind, detail, created_at) "
      "VALUES (?, ?, ?, ?, ?)");
  insert.bindText(1, operationId);
  insert.bindText(2, runtimeApplicationId);
  insert.bindText(3, kind);
  insert.bindText(4, detail);
  insert.bindDate(5, timestamp);
  insert.run();
  insert.finalize();

  // Everything at or below the first event past the bound goes; without one nothing matches.
  // Both texts are made once: every event runs them.
  static const std::string pruneOperation =
      "DELETE FROM events WHERE operation_id = ?1 AND event_id <= (SELECT event_id FROM events "
      "WHERE operation_id = ?1 ORDER BY event_id DESC LIMIT 1 OFFSET " +
      std::to_string(kRuntimeEventsKeptPerOperation) + ")";
  // Suppose the bound were 3 and the ids 5, 8, 9 and 12 were stored. Newest first, OFFSET 3 skips
  // 12, 9 and 8 and lands on 5, so rows up to 5 go and three stay.
  static const std::string pruneAll =
      "DELETE FROM events WHERE event_id <= (SELECT event_id FROM events ORDER BY event_id "
      "DESC LIMIT 1 OFFSET " +
      std::to_string(kRuntimeEventsKeptOverall) + ")";
  // Events without an operation fall under the overall bound alone. The overall prune below runs
  // in both cases and can remove an operation's events even when that operation is within its own
  // bound.
  if (operationId) {
    RuntimeJournalStatement prune = database.prepare(pruneOperation);
    prune.bindText(1, *operationId);
    prune.run();
  }
  // Prepared like every other statement, so the connection compiles it once.
  database.prepare(pruneAll).run();
}

// --- encodings ---

std::string sortedJSON(const std::vector<std::string>& values) {
  return corvel::canonicalJson(corvel::Json(values));
}

// --- applications and releases ---

std::uint64_t nextGeneration(RuntimeJournalDatabase& database,
                             const std::string& runtimeApplicationId) {
  // Takes the highest generation found in the application's releases and in its three release
  // slots, so a number still held by a slot is not given out again even if no release row carries
  // it. With releases 1, 2 and 4 and a candidate generation of 5, the result is 6.
  RuntimeJournalStatement query = database.prepare(
      "SELECT COALESCE(MAX(g), 0) FROM ("
      "SELECT generation AS g FROM releases WHERE runtime_application_id = ?1 AND generation > 0 "
      "UNION ALL SELECT active_generation FROM applications WHERE runtime_application_id = ?1 "
      "UNION ALL SELECT candidate_generation FROM applications WHERE runtime_application_id = ?1 "
      "UNION ALL SELECT previous_generation FROM applications WHERE runtime_application_id = ?1)");
  query.bindText(1, runtimeApplicationId);
  // MAX skips NULL slots, and COALESCE turns an empty set into 0, so a new application starts at
  // generation 1. Nothing is reserved: until the new number is stored, a second call returns the
  // same one.
  const std::uint64_t largest = query.step() ? unsignedColumn(query, 0) : 0;
  // Past the signed range the insert's binder refuses it as "sqlite_integer".
  return largest + 1;
}

// Gives the application's state as raw text, along with its active, candidate and previous slots.
// Ids and generations are read separately, and nothing here checks that both halves of a slot are
// set.
std::optional<RuntimeApplicationJournalState> applicationStateInternal(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT state, active_release_id, active_generation, candidate_release_id, "
      "candidate_generation, previous_release_id, previous_generation FROM applications "
      "WHERE runtime_application_id = ?");
  query.bindText(1, runtimeApplicationId);
  // A missing application is left for the caller to judge: finishDeployment calls it an invalid
  // transition, while deploymentExecutionRecordInternal reports the operation as not found.
  if (!query.step()) return std::nullopt;
  return RuntimeApplicationJournalState{
      .runtimeApplicationId = runtimeApplicationId,
      .state = query.requiredString(0),
      .activeReleaseId = query.optionalString(1),
      .activeGeneration = optionalUnsignedColumn(query, 2),
      .candidateReleaseId = query.optionalString(3),
      .candidateGeneration = optionalUnsignedColumn(query, 4),
      .previousReleaseId = query.optionalString(5),
      .previousGeneration = optionalUnsignedColumn(query, 6),
  };
}

// An empty result means there is no such application. One without a control plane id or any
// release still gives an identity, with those fields empty.
std::optional<RuntimeApplicationIdentity> applicationIdentity(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT workspace_id, local_record_id, control_plane_app_id, active_release_id, "
      "candidate_release_id FROM applications WHERE runtime_application_id = ?");
  query.bindText(1, runtimeApplicationId);
  if (!query.step()) return std::nullopt;
  return RuntimeApplicationIdentity{
      .workspaceId = query.requiredString(0),
      .localRecordId = query.requiredString(1),
      .controlPlaneAppId = query.optionalString(2),
      .activeReleaseId = query.optionalString(3),
      .candidateReleaseId = query.optionalString(4),
  };
}

// Reads just the columns that tell one release from another. The stored plan is neither decoded
// nor checked against its hash here; releaseExecutionRecordInternal does that.
std::optional<RuntimeReleaseIdentity> releaseIdentity(RuntimeJournalDatabase& database,
                                                      const std::string& releaseId) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT runtime_application_id, plan_hash, request_hash, generation FROM releases "
      "WHERE release_id = ?");
  query.bindText(1, releaseId);
  if (!query.step()) return std::nullopt;
  return RuntimeReleaseIdentity{
      .runtimeApplicationId = query.requiredString(0),
      .planHash = query.requiredString(1),
      .requestHash = query.requiredString(2),
      .generation = unsignedColumn(query, 3),
  };
}

// A new application starts as 'managed', the state that activeReleaseExecutionRecordsInternal
// selects on. No release slot is filled here; nameCandidateRelease sets the first one.
void insertApplication(RuntimeJournalDatabase& database, const std::string& runtimeApplicationId,
                       const std::string& workspaceId, const std::string& localRecordId,
                       std::optional<std::string_view> controlPlaneAppId,
                       const std::string& displayName, RuntimeJournalTime timestamp) {
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
      "control_plane_app_id, display_name, state, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'managed', ?6, ?6)");
  insert.bindText(1, runtimeApplicationId);
  insert.bindText(2, workspaceId);
  insert.bindText(3, localRecordId);
  insert.bindText(4, controlPlaneAppId);
  insert.bindText(5, displayName);
  insert.bindDate(6, timestamp);
  insert.run();
}

// Tells whether any unfinished work exists for the application, counting database plan activations
// as well as ordinary operations.
bool hasNonterminalOperation(RuntimeJournalDatabase& database,
                             const std::string& runtimeApplicationId) {
  // A list for IN cannot be bound as one parameter, so the constant is joined into the SQL text.
  // It has to bring its own parentheses, as none are added here.
  const std::string states(kRuntimeNonterminalStatesSQL);
  RuntimeJournalStatement query = database.prepare(
      "SELECT 1 FROM (SELECT runtime_application_id, state FROM operations "
      "UNION ALL SELECT runtime_application_id, state FROM database_plan_activations_v2) "
      "WHERE runtime_application_id = ? AND state IN " +
      states + " LIMIT 1");
  query.bindText(1, runtimeApplicationId);
  return query.step();
}

// Narrower than hasNonterminalOperation: it looks at four kinds of operation and leaves out the
// plan activations table. An unfinished operation of another kind makes that function true and
// this one false.
bool hasNonterminalReleaseOrDatastoreOperation(RuntimeJournalDatabase& database,
                                               const std::string& runtimeApplicationId) {
  const std::string states(kRuntimeNonterminalStatesSQL);
  RuntimeJournalStatement query = database.prepare(
      "SELECT 1 FROM operations WHERE runtime_application_id = ? AND kind IN ('deployment', "
      "'rollback', 'create_backup', 'restore_backup') AND state IN " +
      states + " LIMIT 1");
  query.bindText(1, runtimeApplicationId);
  return query.step();
}

// Stores which secrets a release refers to by scope, name and version; no secret value is written
// here.
void insertSecretReferences(RuntimeJournalDatabase& database,
                            const std::vector<corvel::RuntimeSecretReferenceV1>& references,
                            const std::string& releaseId) {
  if (references.empty()) return;
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO secret_references (release_id, scope, name, version) VALUES (?, ?, ?, ?)");
  // One prepared statement serves all the rows. SQLite refuses new bindings on a statement that
  // has been stepped and not reset, so the reset at the end of each round is what allows the next
  // one to bind.
  for (const corvel::RuntimeSecretReferenceV1& reference : references) {
    insert.bindText(1, releaseId);
    insert.bindText(2, corvel::rawValue(reference.scope));
    insert.bindText(3, reference.name);
    insert.bindText(4, reference.version);
    insert.run();
    insert.reset();
  }
}

// Gives the plan's release a datastore: the one used by the application's active release if there
// is one, otherwise a new row. Reuse is what lets data carry over from one release to the next.
void insertDatastore(RuntimeJournalDatabase& database, const corvel::RuntimePlanV1& plan,
                     RuntimeJournalTime timestamp) {
  const std::string& releaseId = plan.identity.releaseId;
  const std::string& applicationId = plan.identity.runtimeApplicationId;
  // A plan without a storage size cannot be compared or stored, so it is refused before anything
  // is written.
  if (!plan.data.requestedStorageBytes) throw RuntimeJournalError::planConflict(releaseId);
  const std::string kind(corvel::rawValue(plan.data.kind));

  std::optional<std::string> datastoreId;
  {
    // The inner joins yield no row if the application has no active release or that release has no
    // datastore, and a new datastore is then made. One belonging only to a failed or candidate
    // release is not considered. The enclosing block closes this read before the writes start.
    RuntimeJournalStatement active = database.prepare(
        "SELECT d.datastore_id, d.kind, d.requested_storage_bytes FROM applications a "
        "JOIN releases r ON r.release_id = a.active_release_id "
        "JOIN datastores d ON d.datastore_id = r.datastore_id "
        "WHERE a.runtime_application_id = ?");
    active.bindText(1, applicationId);
    if (active.step()) {
      // An existing datastore must match in kind and exact size, so a larger request is refused
      // just like a smaller one. The sign is tested before the cast because a stored -1 would turn
      // into 18446744073709551615.
      if (active.requiredString(1) != kind || active.int64Column(2) < 0 ||
          static_cast<std::uint64_t>(active.int64Column(2)) != *plan.data.requestedStorageBytes) {
        throw RuntimeJournalError::planConflict(releaseId);
      }
      datastoreId = active.requiredString(0);
    }
  }
  // The new row's release_id names the release that first asked for the datastore. Later releases
  // that reuse it do not change that; they point to it through releases.datastore_id.
  if (!datastoreId) {
    datastoreId = "datastore-" + newRuntimeJournalId();
    RuntimeJournalStatement insert = database.prepare(
        "INSERT INTO datastores (datastore_id, runtime_application_id, release_id, kind, "
        "requested_storage_bytes, state, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'planned', ?6, ?6)");
    insert.bindText(1, *datastoreId);
    insert.bindText(2, applicationId);
    insert.bindText(3, releaseId);
    insert.bindText(4, kind);
    insert.bindUInt64(5, *plan.data.requestedStorageBytes);
    insert.bindDate(6, timestamp);
    insert.run();
  }
  // Runs for new and reused datastores alike. The release row must already exist, or the count
  // below is 0 and the call ends in a plan conflict.
  RuntimeJournalStatement link =
      database.prepare("UPDATE releases SET datastore_id = ? WHERE release_id = ?");
  link.bindText(1, *datastoreId);
  link.bindText(2, releaseId);
  link.run();
  if (changedRows(database) != 1) throw RuntimeJournalError::planConflict(releaseId);
}

namespace {

// The lifecycle text written with each role.
std::string_view lifecycleForRole(RuntimeReleaseRole role) {
  // Roles and lifecycle texts are not one to one: a previous release is written as "ready", and an
  // ambiguous one shares "retired" with retired ones. With no default case, compilers can warn
  // when a new role is left out here.
  switch (role) {
    case RuntimeReleaseRole::candidate:
      return "prepared";
    case RuntimeReleaseRole::active:
      return "active";
    case RuntimeReleaseRole::previous:
      return "ready";
    case RuntimeReleaseRole::failed:
      return "failed";
    case RuntimeReleaseRole::retired:
    case RuntimeReleaseRole::ambiguous:
      break;
  }
  return "retired";
}

}  // namespace

void nameCandidateRelease(RuntimeJournalDatabase& database, const std::string& runtimeApplicationId,
                          const corvel::RuntimePlanV1& plan, const std::string& releaseId,
                          std::uint64_t generation, RuntimeJournalTime timestamp) {
  // The control plane id is kept once it is set, while the display name follows the latest plan.
  // The candidate slot is overwritten whatever it held, and the release that was there keeps its
  // role.
  RuntimeJournalStatement update = database.prepare(
      "UPDATE applications SET control_plane_app_id = COALESCE(control_plane_app_id, ?1), "
      "display_name = ?2, candidate_release_id = ?3, candidate_generation = ?4, "
      "updated_at = ?5 WHERE runtime_application_id = ?6");
  update.bindText(1, plan.identity.controlPlaneAppId);
  update.bindText(2, plan.displayName);
  update.bindText(3, releaseId);
  update.bindUInt64(4, generation);
  update.bindDate(5, timestamp);
  update.bindText(6, runtimeApplicationId);
  update.run();
  // No matching row means the application has not been inserted yet, so insertApplication has to
  // come first.
  if (changedRows(database) != 1) throw RuntimeJournalError::recordNotFound(runtimeApplicationId);
}

// Role and lifecycle are written in one statement so that they cannot drift apart. Rows are not
// counted, so an unknown release id changes nothing and raises no error.
void updateReleaseRole(RuntimeJournalDatabase& database, const std::string& releaseId,
                       RuntimeReleaseRole role, RuntimeJournalTime timestamp) {
  RuntimeJournalStatement update = database.prepare(
      "UPDATE releases SET role = ?, lifecycle = ?, updated_at = ? WHERE release_id = ?");
  update.bindText(1, corvel::rawValue(role));
  update.bindText(2, lifecycleForRole(role));
  update.bindDate(3, timestamp);
  update.bindText(4, releaseId);
  update.run();
}

// --- owned resources ---

namespace {

// Has three outcomes: false if the id is unknown, true if the stored row is the same resource, and
// a plan conflict if the id is taken by a different one. Callers can therefore read false as free
// to insert.
bool exactResourceExistsWithDigest(RuntimeJournalDatabase& database,
                                   const RuntimeOwnedResourceRecord& resource,
                                   const std::string& ownershipDigest) {
  RuntimeJournalStatement query = database.prepare(
      "SELECT kind, provider_id, workspace_id, runtime_application_id, release_id, "
      "runtime_instance_id, generation, ownership_sha256 FROM resources WHERE resource_id = ?");
  query.bindText(1, resource.resourceId);
  if (!query.step()) return false;
  // The digest stands in for the full label set, so a single changed label is a mismatch. The
  // row's state is not compared.
  const bool exact = query.requiredString(0) == corvel::rawValue(resource.kind) &&
                     query.requiredString(1) == resource.providerId &&
                     query.requiredString(2) == resource.workspaceId &&
                     query.requiredString(3) == resource.runtimeApplicationId &&
                     query.requiredString(4) == resource.releaseId &&
                     query.requiredString(5) == resource.runtimeInstanceId &&
                     unsignedColumn(query, 6) == resource.generation &&
                     query.requiredString(7) == ownershipDigest;
  if (!exact) throw RuntimeJournalError::planConflict(resource.resourceId);
  return true;
}

}  // namespace

// The digest from ownershipLabelsDigest must equal the one upsertExactResource takes over the
// encoded labels. Both are compared with the same column, and if they drifted apart, unchanged
// resources would look like conflicts.
bool exactResourceExists(RuntimeJournalDatabase& database,
                         const RuntimeOwnedResourceRecord& resource) {
  return exactResourceExistsWithDigest(database, resource,
                                       ownershipLabelsDigest(resource.ownershipLabels));
}

void upsertExactResource(RuntimeJournalDatabase& database,
                         const RuntimeOwnedResourceRecord& resource, bool updateReleaseIdentity,
                         RuntimeJournalTime timestamp) {
  // The labels are encoded once, and those same bytes are hashed and stored, so the digest column
  // describes exactly what is in the labels column.
  const std::string labels = encodeOwnershipLabels(resource.ownershipLabels);
  const std::string digest = corvel::sha256Digest(labels);
  // Recording an identical resource again is a no-op. It also skips the release update below, so
  // updated_at does not move. A stored resource is never rewritten by this function.
  if (exactResourceExistsWithDigest(database, resource, digest)) return;
  {
    RuntimeJournalStatement insert = database.prepare(
        "INSERT INTO resources (resource_id, kind, provider_id, workspace_id, "
        "runtime_application_id, release_id, runtime_instance_id, generation, "
        "ownership_labels_json, ownership_sha256, state, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'owned', ?11, ?11)");
    insert.bindText(1, resource.resourceId);
    insert.bindText(2, corvel::rawValue(resource.kind));
    insert.bindText(3, resource.providerId);
    insert.bindText(4, resource.workspaceId);
    insert.bindText(5, resource.runtimeApplicationId);
    insert.bindText(6, resource.releaseId);
    insert.bindText(7, resource.runtimeInstanceId);
    insert.bindUInt64(8, resource.generation);
    // Labels are bound as bytes, and ownedResourcesInternal reads them back with requiredData, so
    // the two sides have to change together.
    insert.bindData(9, corvel::asBytes(labels));
    insert.bindText(10, digest);
    insert.bindDate(11, timestamp);
    insert.run();
  }
  if (!updateReleaseIdentity) return;
  // The first instance id recorded for a release stays, and the WHERE clause accepts only that id
  // or NULL. If the release holds "a" and the resource says "b", no row matches. Only a container
  // sets the provider instance, and the first one wins; other kinds leave that column alone.
  RuntimeJournalStatement update = database.prepare(
      "UPDATE releases SET runtime_instance_id = COALESCE(runtime_instance_id, ?1), "
      "provider_instance_id = CASE WHEN ?2 = 'container' "
      "THEN COALESCE(provider_instance_id, ?3) ELSE provider_instance_id END, updated_at = ?4 "
      "WHERE release_id = ?5 AND (runtime_instance_id IS NULL OR runtime_instance_id = ?1)");
  update.bindText(1, resource.runtimeInstanceId);
  update.bindText(2, corvel::rawValue(resource.kind));
  update.bindText(3, resource.providerId);
  update.bindDate(4, timestamp);
  update.bindText(5, resource.releaseId);
  update.run();
  // Either the release is missing or it belongs to another instance. The resource row has already
  // been inserted by now, so undoing it is up to the caller's transaction.
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::planConflict(resource.runtimeInstanceId);
  }
}

std::vector<RuntimeOwnedResourceRecord> ownedResourcesInternal(
    RuntimeJournalDatabase& database, const std::string& runtimeApplicationId,
    const std::optional<std::string>& releaseId) {
  std::string sql =
      "SELECT resource_id, kind, provider_id, workspace_id, release_id, runtime_instance_id, "
      "generation, ownership_labels_json FROM resources WHERE runtime_application_id = ?";
  // The second placeholder exists only when a release is given, and the bind further down repeats
  // the same test. Binding it without the clause would be out of range.
  if (releaseId) sql += " AND release_id = ?";
  // A fixed order makes repeated reads of the same rows return the same list.
  sql += " ORDER BY kind, resource_id";
  RuntimeJournalStatement query = database.prepare(sql);
  query.bindText(1, runtimeApplicationId);
  if (releaseId) query.bindText(2, *releaseId);

  std::vector<RuntimeOwnedResourceRecord> resources;
  // One row that cannot be read fails the whole call, so a caller never takes a partial list for
  // everything the application owns.
  while (query.step()) {
    auto kind = corvel::enumFromRaw<RuntimeOwnedResourceKind>(query.requiredString(1));
    if (!kind) throw RuntimeJournalError::corruptDatabase("unknown resource kind");
    RuntimeOwnedResourceRecord record{
        .resourceId = query.requiredString(0),
        .kind = *kind,
        .providerId = query.requiredString(2),
        .workspaceId = query.requiredString(3),
        .runtimeApplicationId = runtimeApplicationId,
        .releaseId = query.requiredString(4),
        .runtimeInstanceId = query.requiredString(5),
        .generation = unsignedColumn(query, 6),
        .ownershipLabels = decodeLabels(dataAsText(query.requiredData(7))),
    };
    try {
      // validate reports bad records as it would for any caller. Here the record came from the
      // database, so its journal error is restated as corruption.
      record.validate();
    } catch (const RuntimeJournalError&) {
      throw RuntimeJournalError::corruptDatabase("resource ownership evidence is invalid");
    }
    resources.push_back(std::move(record));
  }
  return resources;
}

// --- deployment completion ---

void finishDeployment(RuntimeJournalDatabase& database,
                      const corvel::RuntimeOperationStatusV1& operation,
                      RuntimeOperationStateV1 terminalState, RuntimeJournalTime timestamp) {
  // Settles the release and the application's slots once a deployment has ended. The operation's
  // own row is not touched here.
  if (!operation.releaseId || !operation.generation) {
    throw RuntimeJournalError::corruptDatabase("deployment operation has no release generation");
  }
  const std::string& releaseId = *operation.releaseId;
  // Failure marks the release failed, and any other unsuccessful end marks it retired. The active
  // and previous slots stay as they are, so the release that was running remains the active one.
  if (terminalState != RuntimeOperationStateV1::succeeded) {
    updateReleaseRole(database, releaseId,
                      terminalState == RuntimeOperationStateV1::failed
                          ? RuntimeReleaseRole::failed
                          : RuntimeReleaseRole::retired,
                      timestamp);
    // The slot is cleared only if it still names this release, so a newer candidate survives.
    // SQLite works out every right-hand side from the old row, so the second CASE still sees the
    // candidate id that the first one sets to NULL.
    RuntimeJournalStatement clear = database.prepare(
        "UPDATE applications SET "
        "candidate_release_id = CASE WHEN candidate_release_id = ?1 THEN NULL "
        "ELSE candidate_release_id END, "
        "candidate_generation = CASE WHEN candidate_release_id = ?1 THEN NULL "
        "ELSE candidate_generation END, updated_at = ?2 WHERE runtime_application_id = ?3");
    clear.bindText(1, releaseId);
    clear.bindDate(2, timestamp);
    clear.bindText(3, operation.runtimeApplicationId);
    clear.run();
    return;
  }

  auto application = applicationStateInternal(database, operation.runtimeApplicationId);
  // Both id and generation must match the candidate slot. An empty slot compares as unequal, so
  // finishing the same deployment twice fails here and does not shift the slots again.
  if (!application || application->candidateReleaseId != releaseId ||
      application->candidateGeneration != operation.generation) {
    throw RuntimeJournalError::invalidTransition("deployment is not the recorded candidate");
  }
  // Roles are written from oldest to newest, so a release that sits in two slots ends with its
  // newer role. With previous 3, active 4 and candidate 5, release 3 becomes retired, 4 previous
  // and 5 active.
  if (application->previousReleaseId) {
    updateReleaseRole(database, *application->previousReleaseId, RuntimeReleaseRole::retired,
                      timestamp);
  }
  if (application->activeReleaseId) {
    updateReleaseRole(database, *application->activeReleaseId, RuntimeReleaseRole::previous,
                      timestamp);
  }
  updateReleaseRole(database, releaseId, RuntimeReleaseRole::active, timestamp);
  // One statement can shift all the slots because its right-hand sides read the values from before
  // the update. In the example above the row ends with previous 4, active 5 and no candidate; on a
  // first deployment previous becomes NULL.
  RuntimeJournalStatement promote = database.prepare(
      "UPDATE applications SET previous_release_id = active_release_id, "
      "previous_generation = active_generation, active_release_id = candidate_release_id, "
      "active_generation = candidate_generation, candidate_release_id = NULL, "
      "candidate_generation = NULL, updated_at = ? WHERE runtime_application_id = ?");
  promote.bindDate(1, timestamp);
  promote.bindText(2, operation.runtimeApplicationId);
  promote.run();
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::invalidTransition("deployment is not the recorded candidate");
  }
}

// --- release views ---

std::optional<RuntimeReleaseExecutionRecord> releaseExecutionRecordInternal(
    RuntimeJournalDatabase& database, const std::string& releaseId) {
  // The LEFT JOIN keeps releases that have no datastore; their datastore columns come back NULL.
  // With an inner join such a release would look missing.
  RuntimeJournalStatement query = database.prepare(
      "SELECT r.runtime_application_id, r.generation, r.role, r.canonical_plan, r.plan_hash, "
      "r.observed_source_sha256, r.source_archive_bytes, r.artifact_reference, r.oci_digest, "
      "r.inspection_status, r.inspected_artifact_digest, r.violation_codes_json, "
      "r.runtime_instance_id, r.provider_instance_id, r.local_url, r.datastore_id, "
      "d.provider_id, d.state, r.route_binding_id, r.candidate_healthy, r.gateway_activated, "
      "r.control_plane_recorded FROM releases AS r "
      "LEFT JOIN datastores AS d ON d.datastore_id = r.datastore_id WHERE r.release_id = ?");
  query.bindText(1, releaseId);
  if (!query.step()) return std::nullopt;
  // An unknown role or status is "no such release": each caller names its own failure.
  auto role = corvel::enumFromRaw<RuntimeReleaseRole>(query.requiredString(2));
  auto status = corvel::enumFromRaw<corvel::RuntimeInspectionStatusV1>(query.requiredString(9));
  if (!role || !status) return std::nullopt;

  RuntimeReleaseExecutionRecord record;
  record.releaseId = releaseId;
  record.runtimeApplicationId = query.requiredString(0);
  record.generation = unsignedColumn(query, 1);
  record.role = *role;
  record.planHash = query.requiredString(4);
  // A release may have no stored plan, and the record's plan is then left empty. A plan that is
  // present has to decode, validate and match its hash before the record is returned.
  if (!query.isNull(3)) {
    std::string planHash;
    try {
      auto plan = corvel::corvelDecode<corvel::RuntimePlanV1>(dataAsText(query.requiredData(3)));
      plan.validate();
      planHash = plan.planHash();
      record.plan = std::move(plan);
    } catch (const RuntimeJournalError&) {
      throw;
    } catch (...) {
      throw RuntimeJournalError::corruptDatabase("release canonical plan is invalid");
    }
    // The hash is computed again from the decoded plan, so a change to either column alone is
    // noticed here.
    if (planHash != record.planHash) {
      throw RuntimeJournalError::corruptDatabase("release plan hash does not match canonical plan");
    }
  }
  record.observedSourceSHA256 = query.optionalString(5);
  record.sourceArchiveBytes = optionalUnsignedColumn(query, 6);
  record.artifactReference = query.optionalString(7);
  record.ociDigest = query.optionalString(8);
  record.inspection.status = *status;
  record.inspection.inspectedArtifactDigest = query.optionalString(10);
  // NULL leaves the violation codes at their default, while data that is present but unreadable is
  // an error. That keeps "nothing recorded" apart from "recorded but damaged".
  if (!query.isNull(11)) {
    try {
      record.inspection.violationCodes = corvel::decodeJson<std::vector<std::string>>(
          corvel::parseJson(dataAsText(query.requiredData(11))));
    } catch (...) {
      throw RuntimeJournalError::corruptDatabase("release inspection evidence is invalid");
    }
  }
  record.runtimeInstanceId = query.optionalString(12);
  record.providerInstanceId = query.optionalString(13);
  record.localURL = query.optionalString(14);
  // The URL is only parsed to prove it well formed; the record keeps the stored text.
  if (record.localURL && !corvel::parseUrl(*record.localURL)) {
    throw RuntimeJournalError::corruptDatabase("release local URL is invalid");
  }
  record.datastoreId = query.optionalString(15);
  record.datastoreProviderId = query.optionalString(16);
  record.datastoreState = query.optionalString(17);
  record.routeBindingId = query.optionalString(18);
  record.candidateHealthy = query.int64Column(19) == 1;
  record.gatewayActivated = query.int64Column(20) == 1;
  record.controlPlaneRecorded = query.int64Column(21) == 1;
  // Closes the release row before ownedResourcesInternal runs a query of its own. All columns have
  // been read by this point, and none can be read after it.
  query.finalize();
  // Filters on the application as well as the release, so a resource that carries this release id
  // under another application is not listed.
  record.resources = ownedResourcesInternal(database, record.runtimeApplicationId, releaseId);
  return record;
}

RuntimeDeploymentExecutionRecord deploymentExecutionRecordInternal(
    RuntimeJournalDatabase& database, const std::string& operationId,
    bool requireMatchingApplication) {
  // Loads the operation, then its application, then its release. A missing piece is reported with
  // the operation id, as that is the only id the caller passed in.
  corvel::RuntimeOperationStatusV1 operation = requiredOperationStatus(database, operationId);
  if (!operation.releaseId) throw RuntimeJournalError::recordNotFound(operationId);
  auto application = applicationStateInternal(database, operation.runtimeApplicationId);
  if (!application) throw RuntimeJournalError::recordNotFound(operationId);
  auto release = releaseExecutionRecordInternal(database, *operation.releaseId);
  if (!release) throw RuntimeJournalError::recordNotFound(operationId);
  // Operation and release each store an application id, and no query here ties the two together.
  // Callers that pass false accept a release recorded under another application.
  if (requireMatchingApplication &&
      release->runtimeApplicationId != operation.runtimeApplicationId) {
    throw RuntimeJournalError::corruptDatabase(
        "operation release identity does not match its application");
  }
  return {.operation = std::move(operation),
          .application = std::move(*application),
          .release = std::move(*release)};
}

std::vector<RuntimeActiveReleaseExecutionRecord> activeReleaseExecutionRecordsInternal(
    RuntimeJournalDatabase& database) {
  struct Row {
    std::string applicationId;
    std::string releaseId;
    std::int64_t generation;
  };
  // The rows are collected first and the statement closed by the inner block, so the queries made
  // for each release do not run inside an open cursor on applications.
  std::vector<Row> rows;
  {
    // Applications without an active release are left out, as they have nothing to run. The same
    // goes for a row where only one of the two active columns is set.
    RuntimeJournalStatement query = database.prepare(
        "SELECT runtime_application_id, active_release_id, active_generation FROM applications "
        "WHERE state = 'managed' AND active_release_id IS NOT NULL "
        "AND active_generation IS NOT NULL ORDER BY runtime_application_id");
    while (query.step()) {
      rows.push_back({query.requiredString(0), query.requiredString(1), query.int64Column(2)});
    }
  }
  std::vector<RuntimeActiveReleaseExecutionRecord> records;
  for (Row& row : rows) {
    auto incomplete = [] {
      return RuntimeJournalError::corruptDatabase("active release evidence is incomplete");
    };
    // The generation was read as a signed value so that this test sees what is stored;
    // unsignedColumn would have turned a -3 into 0. Generations start at 1, so the cast further
    // down cannot wrap.
    if (row.generation < 1) throw incomplete();
    auto release = releaseExecutionRecordInternal(database, row.releaseId);
    // One damaged release fails the whole call, so the caller does not take a shortened list for
    // the complete set of active releases.
    if (!release || release->runtimeApplicationId != row.applicationId) throw incomplete();
    // activationGeneration comes from the application's active slot, while the nested release
    // carries the generation of its own row. The two are not compared here.
    records.push_back({.runtimeApplicationId = std::move(row.applicationId),
                       .releaseId = std::move(row.releaseId),
                       .activationGeneration = static_cast<std::uint64_t>(row.generation),
                       .release = std::move(*release)});
  }
  return records;
}

std::vector<corvel::RuntimeSecretReferenceV1> secretReferencesInternal(
    RuntimeJournalDatabase& database, const std::string& releaseId) {
  // The SELECT lists name before scope, unlike the INSERT in insertSecretReferences, so the column
  // indexes below follow this statement.
  RuntimeJournalStatement query = database.prepare(
      "SELECT name, scope, version FROM secret_references WHERE release_id = ? "
      "ORDER BY scope, name");
  query.bindText(1, releaseId);
  std::vector<corvel::RuntimeSecretReferenceV1> references;
  while (query.step()) {
    auto scope = corvel::enumFromRaw<corvel::RuntimeSecretScopeV1>(query.requiredString(1));
    // An unknown scope stops the read. Skipping the row would hide from the caller that the
    // release needs one more secret.
    if (!scope) throw RuntimeJournalError::corruptDatabase("unknown secret-reference scope");
    references.push_back(
        {.name = query.requiredString(0), .scope = *scope, .version = query.requiredString(2)});
  }
  return references;
}

}  // namespace tavrin
