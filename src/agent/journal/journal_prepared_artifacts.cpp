// Prepared artifacts in `prepared_artifacts_v2`. Each write is one autocommit statement run after
// every test has passed, so a refused call leaves the table as it was; the serial queue keeps
// the lookup before an insert from being overtaken.
#include "agent/journal/journal_prepared_artifacts.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_database.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "shared/foundation/canonical_json.h"

namespace tavrin {
namespace {

using corvel::RuntimePreparedArtifactV2;

// Both lookups list the same nine columns in the same order, because loadPreparedArtifact reads
// them by position: 0 key, 1 request hash, 2 plan hash, 5 document, 8 consumed time. A column
// added or moved in one must move in the other and in those indexes.
constexpr std::string_view kSelectByIdSQL =
    "SELECT idempotency_key, request_hash, plan_hash,\n"
    "       runtime_application_id, release_id, record_blob,\n"
    "       created_at, expires_at, consumed_at\n"
    "FROM prepared_artifacts_v2 WHERE prepared_artifact_id = ?";
constexpr std::string_view kSelectByKeySQL =
    "SELECT idempotency_key, request_hash, plan_hash,\n"
    "       runtime_application_id, release_id, record_blob,\n"
    "       created_at, expires_at, consumed_at\n"
    "FROM prepared_artifacts_v2 WHERE idempotency_key = ?";
// consumed_at is left out, so a new row has no consumed time until it is marked. The placeholders
// follow the bind numbers 1 to 9 in recordPreparedArtifactV2.
constexpr std::string_view kInsertSQL =
    "INSERT INTO prepared_artifacts_v2 (\n"
    "    prepared_artifact_id, idempotency_key, request_hash,\n"
    "    plan_hash, runtime_application_id, release_id,\n"
    "    record_blob, created_at, expires_at\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// COALESCE keeps a time already stored: marked at 100 and again at 105, the row stays at 100, yet
// it still counts as changed, so a repeated mark succeeds.
constexpr std::string_view kMarkConsumedSQL =
    "UPDATE prepared_artifacts_v2\n"
    "SET consumed_at = COALESCE(consumed_at, ?)\n"
    "WHERE prepared_artifact_id = ? AND plan_hash = ?";

/// The stored document: canonical JSON with whole-second ISO 8601 dates.
std::vector<std::uint8_t> encodeArtifact(const RuntimePreparedArtifactV2& artifact) {
  const std::string text = corvel::canonicalJson(corvel::encodeJson(artifact));
  return {text.begin(), text.end()};
}

// Throws on bytes that do not decode. loadPreparedArtifact turns that into a corruption error,
// while recordPreparedArtifactV2 lets it through.
RuntimePreparedArtifactV2 decodeArtifact(const std::vector<std::uint8_t>& blob) {
  return corvel::corvelDecode<RuntimePreparedArtifactV2>(
      std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

// The key is an artifact id or an idempotency key, depending on the statement passed. An empty
// result means that no row matched; a row that fails its checks throws instead.
std::optional<RuntimePreparedArtifactJournalRecordV2> loadPreparedArtifact(
    RuntimeJournalDatabase& database, std::string_view sql, const std::string& key) {
  RuntimeJournalStatement select = database.prepare(sql);
  select.bindText(1, key);
  if (!select.step()) return std::nullopt;

  RuntimePreparedArtifactV2 artifact;
  try {
    artifact = decodeArtifact(select.requiredData(5));
    artifact.validate(std::nullopt);  // an expired artifact is still returned
  } catch (const RuntimeJournalError&) {
    // A journal error keeps its own kind; without this clause the catch-all below would relabel
    // it.
    throw;
  } catch (...) {
    throw RuntimeJournalError::corruptDatabase("prepared artifact evidence is invalid");
  }

  // These columns repeat facts held in the document, so a row edited on one side only is refused.
  // The comparison must come before the artifact is moved into the record.
  if (artifact.planHash != select.requiredString(2) ||
      artifact.plan.identity.runtimeApplicationId != select.requiredString(3) ||
      artifact.plan.identity.releaseId != select.requiredString(4) ||
      !preparedArtifactDateProjectionMatches(dateColumn(select, 6), artifact.createdAt) ||
      !preparedArtifactDateProjectionMatches(dateColumn(select, 7), artifact.expiresAt)) {
    throw RuntimeJournalError::corruptDatabase("prepared artifact columns do not match evidence");
  }

  // The key, request hash and consumed time are taken from the row's columns, not from the
  // document.
  RuntimePreparedArtifactJournalRecordV2 record{
      .artifact = std::move(artifact),
      .idempotencyKey = select.requiredString(0),
      .requestHash = select.requiredString(1),
      .consumedAt = optionalDateColumn(select, 8),
  };
  return record;
}

}  // namespace

// Safe to repeat: the same key, hash and artifact give back the stored record, with its consumed
// time if it has one. The same key with anything else is an idempotency conflict.
RuntimePreparedArtifactJournalRecordV2 RuntimeStateJournal::recordPreparedArtifactV2(
    const RuntimePreparedArtifactV2& artifact, const std::string& idempotencyKey,
    const std::string& requestHash) {
  // Pure checks first: they read nothing of the journal.
  artifact.validate(std::nullopt);
  // What a later read gives back (dates at whole seconds) is what is compared and stored.
  const std::vector<std::uint8_t> blob = encodeArtifact(artifact);
  // Validated a second time because encoding changes the dates: 12:00:00.250 comes back as
  // 12:00:00, and it is the changed values that get stored.
  RuntimePreparedArtifactV2 decoded = decodeArtifact(blob);
  decoded.validate(std::nullopt);
  if (!isBoundedIdentifier(idempotencyKey) || !isSHA256Digest(requestHash)) {
    throw RuntimeJournalError::boundExceeded("prepared_artifact_identity");
  }

  return onQueue([&](RuntimeJournalDatabase& database) {
    if (auto existing = loadPreparedArtifact(database, kSelectByKeySQL, idempotencyKey)) {
      // Compares with the decoded copy; comparing with the caller's artifact would make a retry
      // with sub-second dates conflict with its own stored row.
      if (existing->requestHash == requestHash && existing->artifact == decoded) return *existing;
      throw RuntimeJournalError::idempotencyConflict(idempotencyKey);
    }
    // Tested after the lookup, so an oversized document under a known key is a conflict, not a
    // bound error. Exactly 196608 bytes still passes.
    if (blob.size() > kPreparedArtifactMaximumBlobBytes) {
      throw RuntimeJournalError::boundExceeded("prepared_artifact_blob");
    }
    RuntimeJournalStatement insert = database.prepare(kInsertSQL);
    // The columns are bound from the decoded copy so that they agree with the document when
    // loadPreparedArtifact compares them.
    insert.bindText(1, decoded.preparedArtifactId);
    insert.bindText(2, idempotencyKey);
    insert.bindText(3, requestHash);
    insert.bindText(4, decoded.planHash);
    insert.bindText(5, decoded.plan.identity.runtimeApplicationId);
    insert.bindText(6, decoded.plan.identity.releaseId);
    insert.bindData(7, blob);
    insert.bindDate(8, decoded.createdAt);
    insert.bindDate(9, decoded.expiresAt);
    insert.run();
    insert.finalize();
    setPrivateDatabasePermissions();
    return RuntimePreparedArtifactJournalRecordV2{
        .artifact = std::move(decoded),
        .idempotencyKey = idempotencyKey,
        .requestHash = requestHash,
        .consumedAt = std::nullopt,
    };
  });
}

std::optional<RuntimePreparedArtifactJournalRecordV2> RuntimeStateJournal::preparedArtifactV2(
    const std::string& preparedArtifactId) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    return loadPreparedArtifact(database, kSelectByIdSQL, preparedArtifactId);
  });
}

std::optional<RuntimePreparedArtifactJournalRecordV2>
RuntimeStateJournal::preparedArtifactV2ForIdempotencyKey(const std::string& idempotencyKey) {
  return onQueue([&](RuntimeJournalDatabase& database) {
    return loadPreparedArtifact(database, kSelectByKeySQL, idempotencyKey);
  });
}

// An unknown id and a plan that does not match give the same requestConflict, and neither writes
// anything.
void RuntimeStateJournal::markPreparedArtifactConsumedV2(const std::string& preparedArtifactId,
                                                         const corvel::RuntimePlanV1& plan) {
  // Taken before queueing, so the stored time is that of the call, not of its turn on the queue.
  const RuntimeJournalTime timestamp = now();
  onQueue([&](RuntimeJournalDatabase& database) {
    auto stored = loadPreparedArtifact(database, kSelectByIdSQL, preparedArtifactId);
    if (!stored || !stored->artifact.matchesDeploymentPlan(plan)) {
      throw RuntimeJournalError::requestConflict(preparedArtifactId);
    }
    RuntimeJournalStatement update = database.prepare(kMarkConsumedSQL);
    update.bindDate(1, timestamp);
    update.bindText(2, preparedArtifactId);
    // Uses the stored hash, since a matching deployment plan may name another release than the
    // stored plan does.
    update.bindText(3, stored->artifact.planHash);
    update.run();
    update.finalize();
    // Zero changed rows means that no row had both this id and this plan hash, so nothing was
    // written.
    if (changedRows(database) != 1) throw RuntimeJournalError::requestConflict(preparedArtifactId);
    setPrivateDatabasePermissions();
  });
}

}  // namespace tavrin
