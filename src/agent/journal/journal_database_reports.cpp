/*
 * Keeps the outgoing queues of state reports for databases and their attachments in the journal's
 * SQLite tables. An observation is checked against the stored resource row, encoded to canonical
 * bytes and queued under the next sequence of its stream; pending reads return queued reports
 * oldest first, and an acknowledgement moves the stream forward by exactly one report. Both kinds
 * share the same stream functions, which take table names, column names and identity from a
 * StreamKey. A new generation restarts its stream at sequence 1. Periodic recording and
 * acknowledgement each open a transaction, while the enqueue functions open none and work inside
 * their caller's.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_report_rows.h"
#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"

namespace tavrin {

namespace {

using corvel::RuntimeDatabaseDesiredStateV2;
using corvel::RuntimeDatabaseObservedStateV2;

// Sequences are unsigned in memory, but SQLite integers are signed 64-bit, so the largest usable
// sequence is the signed maximum, 9223372036854775807.
constexpr std::uint64_t kSequenceMaximum =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Bounds a single pending read across all streams of one kind together, not per stream.
constexpr std::int64_t kPendingReportsMaximum = 1000;
constexpr std::int64_t kObservationCandidatesMaximum = 1000;
// Marks who owns a warning code: periodic recording may replace codes that begin with this prefix
// and must carry the others over.
constexpr std::string_view kRuntimeWarningPrefix = "runtime_";

// The digest is stored and compared as lower-case hex text, so a change of case or encoding here
// would make evidence already stored stop matching.
std::string payloadDigest(const std::vector<std::uint8_t>& payload) {
  return corvel::hexLower(corvel::sha256(payload));
}

/// The stream row of one database or attachment, as read inside a transaction.
struct StreamRow {
  std::vector<std::uint64_t> generations;  // the stream key's generation columns, in order
  // Zero means nothing has been acknowledged yet, so the first report of a stream gets sequence 1.
  std::uint64_t acknowledgedSequence = 0;
  // Payload and digest are either both present or both absent; validateStreamEvidence treats any
  // other combination as corruption.
  std::optional<std::vector<std::uint8_t>> acknowledgedPayload = std::nullopt;
  std::optional<std::string> acknowledgedDigest = std::nullopt;
};

/// The newest (or oldest) queued report of a stream.
struct QueuedRow {
  std::uint64_t sequence = 0;
  std::vector<std::uint8_t> payload;
  std::string digest;
};

/// One report stream and its queue: a database's under its generation, an attachment's under its
/// revision and credential generation. Table and column names are fixed here, never input.
struct StreamKey {
  struct Generation {
    std::string_view column;
    std::uint64_t value = 0;
  };
  // The names are views, so they must point at text that outlives the key, as literals and
  // constants do. They are pasted into SQL, which cannot bind identifiers; the id and the
  // generation values are always bound.
  std::string_view streamTable;
  std::string_view queueTable;
  std::string_view idColumn;
  std::string_view subject;  // opens every error text of the stream
  std::string_view sequenceLabel;
  // An owned copy, unlike the names above, so a key stays valid after the observation it was built
  // from is gone. pendingReports depends on this when it builds a key from a temporary.
  std::string id;
  // The order matters: the column list, the placeholders, the binding and the comparison with a
  // StreamRow all walk this vector from front to back.
  std::vector<Generation> generations;

  /// "col, col" for a column list.
  std::string generationColumns() const {
    std::string columns;
    for (const auto& generation : generations) {
      if (!columns.empty()) columns += ", ";
      columns += generation.column;
    }
    return columns;
  }

  /// The id column and every generation column, for a WHERE clause.
  std::string identityMatch() const {
    // For an attachment this gives "attachment_id = ? AND attachment_revision = ? AND
    // credential_generation = ?", the same order in which bindIdentity binds the values.
    std::string match = std::string(idColumn) + " = ?";
    for (const auto& generation : generations) {
      match += " AND " + std::string(generation.column) + " = ?";
    }
    return match;
  }

  /// One placeholder for the id and each generation, each followed by ", ".
  std::string identityPlaceholders() const {
    // A database key gives "?, ?, " and an attachment key "?, ?, ?, ". The text ends in a comma,
    // so the caller must append at least one more value.
    std::string placeholders = "?, ";
    for (std::size_t i = 0; i < generations.size(); ++i) placeholders += "?, ";
    return placeholders;
  }

  /// Binds the id and then the generations from `first`; returns the next free index.
  int bindIdentity(RuntimeJournalStatement& statement, int first = 1) const {
    // The returned index lets callers bind what follows without knowing how many generations the
    // key has: starting at 1, a database key returns 3 and an attachment key 4.
    statement.bindText(first++, id);
    for (const auto& generation : generations) statement.bindUInt64(first++, generation.value);
    return first;
  }

  bool matches(const StreamRow& stream) const {
    // The four-iterator form of std::equal also compares lengths, so a row with a different number
    // of generations is a mismatch rather than a read past the end.
    return std::equal(stream.generations.begin(), stream.generations.end(), generations.begin(),
                      generations.end(),
                      [](std::uint64_t value, const Generation& g) { return value == g.value; });
  }

  std::string error(std::string_view what) const {
    return std::string(subject) + " " + std::string(what);
  }
};

// The stream is identified by the database id alone; the generation only tells whether the stored
// stream is still the current one.
StreamKey databaseStreamKey(const RuntimeDatabaseStateObservationV2& observation) {
  return StreamKey{.streamTable = "database_state_report_streams_v2",
                   .queueTable = kDatabaseStateReportQueueTable,
                   .idColumn = "database_id",
                   .subject = "database state report",
                   .sequenceLabel = "database_state_report_sequence",
                   .id = observation.databaseId,
                   .generations = {{"generation", observation.generation}}};
}

// Either number changing makes the stream a different one, so new credentials restart the sequence
// even when the attachment revision stays the same.
StreamKey attachmentStreamKey(const RuntimeDatabaseAttachmentStateObservationV2& observation) {
  return StreamKey{.streamTable = "database_attachment_state_report_streams_v2",
                   .queueTable = kDatabaseAttachmentStateReportQueueTable,
                   .idColumn = "attachment_id",
                   .subject = "attachment state report",
                   .sequenceLabel = "database_attachment_state_report_sequence",
                   .id = observation.attachmentId,
                   .generations = {{"attachment_revision", observation.attachmentRevision},
                                   {"credential_generation", observation.credentialGeneration}}};
}

std::optional<StreamRow> streamRow(RuntimeJournalDatabase& database, const StreamKey& key) {
  // The lookup uses the id and not the generations, so a row left by another generation is still
  // found. currentStream needs that to replace it, and acknowledgeInStream to refuse it.
  RuntimeJournalStatement select = database.prepare(
      "SELECT " + key.generationColumns() +
      ", acknowledged_sequence, acknowledged_payload, acknowledged_payload_sha256 FROM " +
      std::string(key.streamTable) + " WHERE " + std::string(key.idColumn) + " = ?");
  select.bindText(1, key.id);
  if (!select.step()) return std::nullopt;
  // The evidence columns follow the generations, so their positions shift with the key: the
  // acknowledged sequence, payload and digest are columns 1, 2 and 3 for a database, and 2, 3 and
  // 4 for an attachment.
  const int evidence = static_cast<int>(key.generations.size());
  StreamRow stream;
  for (int column = 0; column < evidence; ++column) {
    stream.generations.push_back(unsignedColumn(select, column));
  }
  stream.acknowledgedSequence = unsignedColumn(select, evidence);
  // The null check keeps "never acknowledged" apart from a stored payload, a difference
  // validateStreamEvidence relies on.
  if (!select.isNull(evidence + 1)) stream.acknowledgedPayload = select.requiredData(evidence + 1);
  stream.acknowledgedDigest = select.optionalString(evidence + 2);
  return stream;
}

/// Evidence of a stream that is kept: nothing before the first acknowledgement, a payload that
/// passes its integrity check after it.
void validateStreamEvidence(const StreamRow& stream) {
  if (stream.acknowledgedSequence == 0) {
    if (stream.acknowledgedPayload || stream.acknowledgedDigest) {
      throw RuntimeJournalError::corruptDatabase("empty state report stream contains evidence");
    }
    return;
  }
  if (!stream.acknowledgedPayload || !stream.acknowledgedDigest) {
    throw RuntimeJournalError::corruptDatabase("acknowledged state report evidence is missing");
  }
  // Runs before the evidence is used to suppress a report, so damaged bytes are not taken as proof
  // that the backend already has it.
  validateQueuedStateReportPayload(*stream.acknowledgedPayload, *stream.acknowledgedDigest);
}

bool acknowledgedEvidenceEquals(const StreamRow& stream, const std::vector<std::uint8_t>& payload,
                                const std::string& digest) {
  // A stream without evidence equals no payload, so the first report of a new stream is never
  // skipped as already acknowledged.
  return stream.acknowledgedPayload && stream.acknowledgedDigest &&
         *stream.acknowledgedPayload == payload && *stream.acknowledgedDigest == digest;
}

/// The queued report of the key's stream with the highest (`newest`) or lowest sequence.
std::optional<QueuedRow> queuedEnd(RuntimeJournalDatabase& database, const StreamKey& key,
                                   bool newest) {
  // The WHERE clause includes the generations, so a queued row of another generation is neither
  // the newest nor the oldest here. An empty queue gives no result.
  RuntimeJournalStatement select =
      database.prepare("SELECT report_sequence, payload, payload_sha256 FROM " +
                       std::string(key.queueTable) + " WHERE " + key.identityMatch() +
                       " ORDER BY report_sequence " + (newest ? "DESC" : "ASC") + " LIMIT 1");
  key.bindIdentity(select);
  if (!select.step()) return std::nullopt;
  return QueuedRow{.sequence = unsignedColumn(select, 0),
                   .payload = select.requiredData(1),
                   .digest = select.requiredString(2)};
}

/// The key's stream, ready for its next report: one of an older generation is replaced, dropping
/// its unsent reports, and a missing one starts empty.
StreamRow currentStream(RuntimeJournalDatabase& database, const StreamKey& key,
                        RuntimeJournalTime timestamp) {
  std::optional<StreamRow> stream = streamRow(database, key);
  // The test is for equality, not for older or newer. The enqueue functions have already matched
  // the observation against the resource row, so the key's generation is the current one when this
  // runs.
  if (stream && !key.matches(*stream)) {
    // A new generation starts over: the old stream's unsent reports go with it.
    RuntimeJournalStatement remove =
        database.prepare("DELETE FROM " + std::string(key.streamTable) + " WHERE " +
                         std::string(key.idColumn) + " = ?");
    remove.bindText(1, key.id);
    remove.run();
    stream.reset();
  }
  if (stream) {
    validateStreamEvidence(*stream);
    return *stream;
  }
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO " + std::string(key.streamTable) + " (" + std::string(key.idColumn) + ", " +
      key.generationColumns() +
      ", acknowledged_sequence, acknowledged_payload, acknowledged_payload_sha256, updated_at) "
      "VALUES (" +
      key.identityPlaceholders() + "0, NULL, NULL, ?)");
  // Sequence and evidence are written as literals, so the timestamp is the only value after the
  // identity: index 3 for a database, 4 for an attachment.
  insert.bindDate(key.bindIdentity(insert), timestamp);
  insert.run();
  // Built in memory to mirror the row just inserted, which saves reading it back: sequence 0, no
  // evidence, the key's own generations.
  StreamRow fresh;
  for (const auto& generation : key.generations) fresh.generations.push_back(generation.value);
  return fresh;
}

/// What an enqueue decides once the stream is in place: repeat the newest queued report, queue
/// nothing (the backend already has it), or queue the next sequence.
struct EnqueueDecision {
  enum class Kind { repeatQueued, alreadyAcknowledged, queueNext } kind = Kind::queueNext;
  // The meaning depends on the kind: for repeatQueued it is the sequence of the existing report,
  // for queueNext it is the last one used, which nextSequence still has to raise. For
  // alreadyAcknowledged it stays 0 and is not read.
  std::uint64_t sequence = 0;
};

EnqueueDecision decideEnqueue(const StreamRow& stream, const std::optional<QueuedRow>& newest,
                              const std::vector<std::uint8_t>& payload, const std::string& digest) {
  // Only the newest queued report is compared, because it is the last state the backend will
  // learn. With A at 5 and B at 6 in the queue, a new A must become 7; treating it as a repeat of
  // 5 would leave the backend at B.
  if (newest) {
    validateQueuedStateReportPayload(newest->payload, newest->digest);
    if (newest->payload == payload) {
      return {.kind = EnqueueDecision::Kind::repeatQueued, .sequence = newest->sequence};
    }
  } else if (acknowledgedEvidenceEquals(stream, payload, digest)) {
    return {.kind = EnqueueDecision::Kind::alreadyAcknowledged};
  }
  return {.kind = EnqueueDecision::Kind::queueNext,
          .sequence = newest ? newest->sequence : stream.acknowledgedSequence};
}

std::uint64_t nextSequence(std::uint64_t base, std::string_view sequenceLabel) {
  // Refuses to go past the maximum instead of wrapping, since the order of acknowledgements
  // depends on sequences that only grow within a stream.
  if (base >= kSequenceMaximum)
    throw RuntimeJournalError::boundExceeded(std::string(sequenceLabel));
  return base + 1;
}

/// Queues `payload` in the key's stream. Returns the sequence of the queued report that carries
/// it, nothing when the backend already acknowledged the same payload.
std::optional<std::uint64_t> enqueueInStream(RuntimeJournalDatabase& database, const StreamKey& key,
                                             const std::vector<std::uint8_t>& payload,
                                             RuntimeJournalTime timestamp) {
  const std::string digest = payloadDigest(payload);
  // Comes before the look at the queue, so a stream of another generation is already replaced when
  // the newest report is read and the old reports cannot influence the decision.
  const StreamRow stream = currentStream(database, key, timestamp);
  const EnqueueDecision decision =
      decideEnqueue(stream, queuedEnd(database, key, true), payload, digest);
  if (decision.kind == EnqueueDecision::Kind::repeatQueued) return decision.sequence;
  if (decision.kind == EnqueueDecision::Kind::alreadyAcknowledged) return std::nullopt;

  // Checked only once a new row is really needed, so a repeated or already acknowledged payload
  // does not meet the capacity limit.
  validateStateReportCapacity(database, key.queueTable, key.idColumn, key.id);
  const std::uint64_t sequence = nextSequence(decision.sequence, key.sequenceLabel);
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO " + std::string(key.queueTable) + " (" + std::string(key.idColumn) + ", " +
      key.generationColumns() + ", report_sequence, payload, payload_sha256, created_at) VALUES (" +
      key.identityPlaceholders() + "?, ?, ?, ?)");
  // The four values after the identity follow the column list: sequence, payload, digest and
  // creation time, at 3 to 6 for a database and 4 to 7 for an attachment.
  const int next = key.bindIdentity(insert);
  insert.bindUInt64(next, sequence);
  insert.bindData(next + 1, payload);
  insert.bindText(next + 2, digest);
  insert.bindDate(next + 3, timestamp);
  insert.run();
  return sequence;
}

/// Moves the key's acknowledged evidence to the report at `sequence` and drops it from the queue;
/// acknowledging the report already acknowledged again is a no-op.
void acknowledgeInStream(RuntimeJournalDatabase& database, const StreamKey& key,
                         std::uint64_t sequence, const std::vector<std::uint8_t>& payload,
                         RuntimeJournalTime now) {
  // The digest is recomputed from the payload the caller hands in, so the comparisons below tie
  // the acknowledgement to the exact bytes that were queued, not just to a sequence number.
  const std::string digest = payloadDigest(payload);
  const std::optional<StreamRow> stream = streamRow(database, key);
  // An acknowledgement never creates or replaces a stream. One that arrives after the generation
  // has moved on is rejected, so it cannot mark a report of the new generation as received.
  if (!stream || !key.matches(*stream)) {
    throw RuntimeJournalError::invalidTransition(key.error("stream generation drifted"));
  }
  // Covers an acknowledgement delivered twice. The same bytes return without a write, while
  // different bytes under the same sequence are an error. Sequence 0 on a fresh stream also lands
  // here and fails, because there is no evidence to equal.
  if (sequence == stream->acknowledgedSequence) {
    if (!acknowledgedEvidenceEquals(*stream, payload, digest)) {
      throw RuntimeJournalError::invalidTransition(key.error("acknowledgement diverged"));
    }
    return;
  }
  // Reports are acknowledged one by one: after 4 only 5 is accepted, and both 3 and 6 are refused.
  // The check against the maximum comes first so that the addition stays in range.
  if (stream->acknowledgedSequence >= kSequenceMaximum ||
      sequence != stream->acknowledgedSequence + 1) {
    throw RuntimeJournalError::invalidTransition(key.error("acknowledgement is out of order"));
  }
  // The report must also be at the head of the queue with identical bytes and digest, so the
  // evidence saved below is what was really stored there.
  const auto oldest = queuedEnd(database, key, false);
  if (!oldest || oldest->sequence != sequence || oldest->payload != payload ||
      oldest->digest != digest) {
    throw RuntimeJournalError::invalidTransition(key.error("queue acknowledgement diverged"));
  }
  // A compare-and-set: the row changes only if the identity and the previously read sequence still
  // hold. The SET clause takes parameters 1 to 4 and the identity starts at 5, which puts the old
  // sequence at 7 for a database and 8 for an attachment.
  RuntimeJournalStatement update =
      database.prepare("UPDATE " + std::string(key.streamTable) +
                       " SET acknowledged_sequence = ?, acknowledged_payload = ?, "
                       "acknowledged_payload_sha256 = ?, updated_at = ? WHERE " +
                       key.identityMatch() + " AND acknowledged_sequence = ?");
  update.bindUInt64(1, sequence);
  update.bindData(2, payload);
  update.bindText(3, digest);
  update.bindDate(4, now);
  update.bindUInt64(key.bindIdentity(update, 5), stream->acknowledgedSequence);
  update.run();
  // Must be read straight after the update, because the count belongs to the last statement that
  // changed rows. Zero means the stream was no longer in the state read above.
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::invalidTransition(key.error("acknowledgement CAS failed"));
  }
  // Has to share a transaction with the update. If only the update were kept, the report would
  // stay at the head of the queue with a sequence already acknowledged, and the next one could not
  // pass the head check.
  RuntimeJournalStatement remove =
      database.prepare("DELETE FROM " + std::string(key.queueTable) + " WHERE " +
                       key.identityMatch() + " AND report_sequence = ? AND payload_sha256 = ?");
  const int next = key.bindIdentity(remove);
  remove.bindUInt64(next, sequence);
  remove.bindText(next + 1, digest);
  remove.run();
  if (changedRows(database) != 1) {
    throw RuntimeJournalError::invalidTransition(key.error("queue removal failed"));
  }
}

bool attachmentReportStateAccepted(std::string_view desiredState,
                                   RuntimeDatabaseAttachmentReportStateV2 state) {
  return attachmentReportStateIsCompatible(desiredState, corvel::rawValue(state));
}

/// The text the attachment row stores for a report state.
std::string_view storedAttachmentObservedState(RuntimeDatabaseAttachmentReportStateV2 state) {
  using S = RuntimeDatabaseAttachmentReportStateV2;
  switch (state) {
    case S::pending:
      return "pending";
    // The two vocabularies differ in this one word: a report says attached where the row says
    // ready. candidateReportState makes the opposite translation, so the two functions must change
    // together.
    case S::attached:
      return "ready";
    case S::degraded:
      return "degraded";
    case S::failed:
      return "failed";
    case S::detached:
      return "detached";
  }
  // Reached only for a value outside the enumeration, since each named state returns above.
  return "pending";
}

/// The report state a stored pair calls for; absent when the row is not reported.
std::optional<RuntimeDatabaseAttachmentReportStateV2> candidateReportState(
    std::string_view desired, std::string_view observed) {
  using S = RuntimeDatabaseAttachmentReportStateV2;
  if (desired == "attached") {
    if (observed == "ready") return S::attached;
    if (observed == "degraded") return S::degraded;
    if (observed == "failed") return S::failed;
    // Any other stored text counts as pending while the attachment is wanted, so a row that has
    // not settled yet is still offered for observation.
    return S::pending;
  }
  // Here there is no pending fallback: a row wanted detached but still stored as "ready" gives no
  // state, and the candidate query leaves it out.
  if (desired == "detached") {
    if (observed == "detached") return S::detached;
    if (observed == "failed") return S::failed;
  }
  return std::nullopt;
}

bool periodicStateAccepted(RuntimeDatabaseDesiredStateV2 desired,
                           RuntimeDatabaseObservedStateV2 observed) {
  using O = RuntimeDatabaseObservedStateV2;
  // A settled state must fit the goal: a running database may be ready and a stopped one stopped,
  // and both may be degraded or failed. Nothing is accepted for a deleted database, so periodic
  // checks cannot write to one that is on its way out.
  switch (desired) {
    case RuntimeDatabaseDesiredStateV2::running:
      return observed == O::ready || observed == O::degraded || observed == O::failed;
    case RuntimeDatabaseDesiredStateV2::stopped:
      return observed == O::stopped || observed == O::degraded || observed == O::failed;
    case RuntimeDatabaseDesiredStateV2::deleted:
      return false;
  }
  return false;
}

bool isRuntimeWarning(std::string_view code) { return code.starts_with(kRuntimeWarningPrefix); }

/// The context of the release's newest succeeded activation, which must be observed and contain
/// the attachment exactly; absent when the release has no succeeded activation.
std::optional<RuntimeDatabasePlanActivationContextV2> activeDatabasePlanActivationContextV2(
    RuntimeJournalDatabase& database, const std::string& releaseId,
    const corvel::RuntimeDatabaseAttachmentV2& attachment) {
  // Two activations can share an update time, so the operation id breaks the tie and makes the
  // choice repeatable.
  RuntimeJournalStatement select = database.prepare(
      "SELECT operation_id FROM database_plan_activations_v2 WHERE release_id = ? AND "
      "state = 'succeeded' ORDER BY updated_at DESC, operation_id DESC LIMIT 1");
  select.bindText(1, releaseId);
  if (!select.step()) return std::nullopt;
  const std::string operationId = select.requiredString(0);
  // The id has been copied out, so the statement can be closed before the activation record is
  // read on the same connection.
  select.finalize();

  RuntimeDatabasePlanActivationRecordV2 record =
      requiredDatabasePlanActivationV2(database, operationId);
  const auto& attachments = record.context.plan.databaseAttachments;
  // A succeeded activation that is not marked observed, belongs to another release or lacks this
  // exact attachment contradicts the stored rows, so it is reported as corruption rather than as
  // an absent context.
  if (!record.observedPersisted || record.context.plan.basePlan.identity.releaseId != releaseId ||
      std::find(attachments.begin(), attachments.end(), attachment) == attachments.end()) {
    throw RuntimeJournalError::corruptDatabase(
        "active database attachment activation evidence drifted");
  }
  // The context is a member of a local, which a plain return would copy; the explicit move avoids
  // that.
  return std::move(record.context);
}

std::vector<std::uint8_t> textBytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

/// Decodes a queued payload as its observation; the shared decoder's errors pass on.
template <class Observation>
Observation decodedPayload(const std::vector<std::uint8_t>& payload) {
  return corvel::decodeJson<Observation>(corvel::parseJson(dataAsText(payload)));
}

/// Whether the observation encodes back to exactly the stored bytes; one that no longer
/// validates does not.
template <class Observation>
bool reencodesTo(const Observation& observation, const std::vector<std::uint8_t>& payload) {
  // Encoding can reject an observation, and that counts as a mismatch so the caller reports one
  // kind of corruption. Only journal errors are caught; other exceptions pass on.
  try {
    return observation.canonicalData() == payload;
  } catch (const RuntimeJournalError&) {
    return false;
  }
}

void requirePendingLimit(std::int64_t limit, const char* label) {
  // The lower bound matters as much as the upper one, because the value goes straight into a LIMIT
  // clause, where a negative number would remove the limit.
  if (limit < 1 || limit > kPendingReportsMaximum) throw RuntimeJournalError::boundExceeded(label);
}

/// The oldest queued reports of every stream of one kind, in creation order. Each payload must be
/// intact, name the stream it is queued in and encode back to its stored bytes.
template <class Report>
std::vector<Report> pendingReports(RuntimeJournalDatabase& database, std::int64_t limit,
                                   StreamKey (*keyOf)(const decltype(Report::observation)&)) {
  using Observation = decltype(Report::observation);
  // Only the tables and columns of an empty observation's key are used.
  const StreamKey layout = keyOf(Observation{});
  const std::string idColumn(layout.idColumn);
  // The creation time orders reports across streams; the id and then the sequence settle ties, so
  // reports of one stream queued at the same instant still come out in sequence order.
  RuntimeJournalStatement select = database.prepare(
      "SELECT " + idColumn + ", " + layout.generationColumns() +
      ", report_sequence, payload, payload_sha256 FROM " + std::string(layout.queueTable) +
      " ORDER BY created_at, " + idColumn + ", report_sequence LIMIT ?");
  select.bindInt(1, limit);
  // Column 0 is the id and the generations follow, so the sequence, payload and digest are columns
  // 2, 3 and 4 for a database and 3, 4 and 5 for an attachment.
  const int sequenceColumn = static_cast<int>(layout.generations.size()) + 1;
  std::vector<Report> reports;
  while (select.step()) {
    const std::string id = select.requiredString(0);
    const std::vector<std::uint8_t> payload = select.requiredData(sequenceColumn + 1);
    // The digest is checked before decoding, so damaged bytes are rejected before they reach the
    // JSON parser. One bad row fails the whole read instead of being skipped.
    validateQueuedStateReportPayload(payload, select.requiredString(sequenceColumn + 2));
    auto observation = decodedPayload<Observation>(payload);
    const StreamKey key = keyOf(observation);
    bool matches = key.id == id;
    // Column 1 pairs with generations[0], hence the offset. The identity inside the payload must
    // equal the row's columns, or the report would later be acknowledged in another stream.
    for (int column = 1; matches && column < sequenceColumn; ++column) {
      matches = key.generations[static_cast<std::size_t>(column - 1)].value ==
                unsignedColumn(select, column);
    }
    // Acknowledging encodes the observation again and compares bytes with the queued row, so a
    // payload that does not survive the round trip is refused here.
    if (!matches || !reencodesTo(observation, payload)) {
      throw RuntimeJournalError::corruptDatabase(key.error("payload identity drifted"));
    }
    reports.push_back({unsignedColumn(select, sequenceColumn), std::move(observation)});
  }
  return reports;
}

}  // namespace

// --- shared rows ---

bool databaseHasNonterminalOperation(RuntimeJournalDatabase& database,
                                     const std::string& databaseId) {
  // An operation counts whether the database is its target or its source. The numbered parameter
  // ?1 appears twice but is bound once.
  RuntimeJournalStatement select = database.prepare(
      "SELECT 1 FROM database_operations_v2 WHERE (database_id = ?1 OR source_database_id = ?1) "
      "AND state IN " +
      std::string(kRuntimeNonterminalStatesSQL) + " LIMIT 1");
  select.bindText(1, databaseId);
  return select.step();
}

bool databaseAttachmentHasNonterminalOperationV2(RuntimeJournalDatabase& database,
                                                 const std::string& attachmentId) {
  RuntimeJournalStatement select = database.prepare(
      "SELECT 1 FROM database_operations_v2 WHERE attachment_id = ? AND state IN " +
      std::string(kRuntimeNonterminalStatesSQL) + " LIMIT 1");
  select.bindText(1, attachmentId);
  return select.step();
}

std::pair<std::string, std::string> databaseAttachmentDesiredAndObservedState(
    RuntimeJournalDatabase& database, const std::string& attachmentId) {
  RuntimeJournalStatement select = database.prepare(
      "SELECT desired_state, observed_state FROM database_attachments_v2 WHERE attachment_id = ?");
  select.bindText(1, attachmentId);
  // A missing row is an error here, not an empty pair, so callers may use both states without a
  // further check.
  if (!select.step()) throw RuntimeJournalError::recordNotFound(attachmentId);
  return {select.requiredString(0), select.requiredString(1)};
}

// --- enqueue ---

std::optional<RuntimeDatabaseQueuedStateReportV2> enqueueDatabaseStateObservationInternal(
    RuntimeJournalDatabase& database, const RuntimeDatabaseStateObservationV2& observation,
    RuntimeJournalTime timestamp) {
  const corvel::RuntimeDatabaseStatusV2 status =
      requiredDatabaseStatus(database, observation.databaseId);
  // The stored row must already hold the observed state, so a caller recording a new state has to
  // update the row before it enqueues. A healthy report is accepted only for a ready database.
  if (status.database.generation != observation.generation ||
      status.observedState != observation.observedState ||
      (observation.health == RuntimeDatabaseReportHealthV2::healthy &&
       observation.observedState != RuntimeDatabaseObservedStateV2::ready)) {
    throw RuntimeJournalError::invalidTransition(
        "database report no longer matches local generation");
  }
  const std::optional<std::uint64_t> sequence = enqueueInStream(
      database, databaseStreamKey(observation), observation.canonicalData(), timestamp);
  // No sequence means the backend already acknowledged this same payload and nothing is waiting,
  // so there is no report to send.
  if (!sequence) return std::nullopt;
  return RuntimeDatabaseQueuedStateReportV2{*sequence, observation};
}

std::optional<RuntimeDatabaseQueuedAttachmentStateReportV2>
enqueueDatabaseAttachmentStateObservationInternal(
    RuntimeJournalDatabase& database,
    const RuntimeDatabaseAttachmentStateObservationV2& observation, RuntimeJournalTime timestamp) {
  {
    // The inner scope closes this statement before the stream is written. Unlike the database
    // variant, it compares the report with the desired state and not with the stored observed
    // state.
    RuntimeJournalStatement select = database.prepare(
        "SELECT desired_state, revision, credential_generation FROM database_attachments_v2 "
        "WHERE attachment_id = ?");
    select.bindText(1, observation.attachmentId);
    if (!select.step()) {
      throw RuntimeJournalError::invalidTransition(
          "attachment report no longer matches local generation");
    }
    if (!attachmentReportStateAccepted(select.requiredString(0), observation.observedState)) {
      throw RuntimeJournalError::invalidTransition(
          "attachment report no longer matches desired state");
    }
    // Revision and credential generation must both match; a report made under earlier credentials
    // would otherwise replace the current stream.
    if (unsignedColumn(select, 1) != observation.attachmentRevision ||
        unsignedColumn(select, 2) != observation.credentialGeneration) {
      throw RuntimeJournalError::invalidTransition(
          "attachment report no longer matches local generation");
    }
  }
  const std::optional<std::uint64_t> sequence = enqueueInStream(
      database, attachmentStreamKey(observation), observation.canonicalData(), timestamp);
  if (!sequence) return std::nullopt;
  return RuntimeDatabaseQueuedAttachmentStateReportV2{*sequence, observation};
}

// --- candidates ---

std::vector<corvel::RuntimeDatabaseStatusV2> RuntimeStateJournal::databaseObservationCandidatesV2(
    std::int64_t limit) {
  // SQLite reads a negative LIMIT as no limit at all.
  if (limit < 1 || limit > kObservationCandidatesMaximum) {
    throw RuntimeJournalError::boundExceeded("database_observation_candidates");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    std::vector<std::string> databaseIds;
    {
      // Databases with an unfinished operation, as target or as source, are left out, since their
      // state is still being changed by that operation.
      RuntimeJournalStatement select = database.prepare(
          "SELECT d.database_id FROM database_resources_v2 d "
          "WHERE d.desired_state <> 'deleted' AND d.observed_state <> 'deleted' "
          "AND NOT EXISTS (SELECT 1 FROM database_operations_v2 o "
          "WHERE (o.database_id = d.database_id OR o.source_database_id = d.database_id) "
          "AND o.state IN " +
          std::string(kRuntimeNonterminalStatesSQL) + ") ORDER BY d.database_id LIMIT ?");
      select.bindInt(1, limit);
      while (select.step()) databaseIds.push_back(select.requiredString(0));
    }
    std::vector<corvel::RuntimeDatabaseStatusV2> statuses;
    statuses.reserve(databaseIds.size());
    // The ids are collected first and the select is closed, so each full status is loaded without
    // an open cursor over the same table.
    for (const auto& databaseId : databaseIds) {
      statuses.push_back(requiredDatabaseStatus(database, databaseId));
    }
    return statuses;
  });
}

std::vector<RuntimeDatabaseAttachmentObservationCandidateV2>
RuntimeStateJournal::databaseAttachmentObservationCandidatesV2(std::int64_t limit) {
  if (limit < 1 || limit > kObservationCandidatesMaximum) {
    throw RuntimeJournalError::boundExceeded("database_attachment_observation_candidates");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    struct Row {
      std::string attachmentId;
      std::string databaseId;
      RuntimeDatabaseAttachmentReportStateV2 state;
      std::optional<std::string> activeReleaseId;
    };
    std::vector<Row> rows;
    {
      // Attachments also drop out when their database is deleted or due for deletion, or when no
      // application row matches, because both joins are inner joins.
      RuntimeJournalStatement select = database.prepare(
          "SELECT a.attachment_id, a.database_id, a.desired_state, a.observed_state, "
          "p.active_release_id FROM database_attachments_v2 a "
          "JOIN database_resources_v2 d ON d.database_id = a.database_id "
          "JOIN applications p ON p.runtime_application_id = a.runtime_application_id "
          "WHERE d.desired_state <> 'deleted' AND d.observed_state <> 'deleted' "
          "AND NOT EXISTS (SELECT 1 FROM database_operations_v2 o "
          "WHERE o.attachment_id = a.attachment_id AND o.state IN " +
          std::string(kRuntimeNonterminalStatesSQL) + ") ORDER BY a.attachment_id LIMIT ?");
      select.bindInt(1, limit);
      while (select.step()) {
        const auto state = candidateReportState(select.requiredString(2), select.requiredString(3));
        // The LIMIT has already been applied by SQLite, so rows skipped here are not replaced and
        // the result can hold fewer entries than were asked for.
        if (!state) continue;
        rows.push_back(Row{select.requiredString(0), select.requiredString(1), *state,
                           select.optionalString(4)});
      }
    }
    std::vector<RuntimeDatabaseAttachmentObservationCandidateV2> candidates;
    candidates.reserve(rows.size());
    for (const auto& row : rows) {
      RuntimeDatabaseAttachmentObservationCandidateV2 candidate{
          .database = {},
          .attachment =
              requiredDatabaseAttachmentSnapshot(database, row.attachmentId, row.databaseId),
          .observedState = row.state,
          .activationContext = std::nullopt};
      candidate.database = requiredDatabaseStatus(database, row.databaseId);
      // The context stays absent when the application has no active release, and also when that
      // release has no succeeded activation.
      if (row.activeReleaseId) {
        candidate.activationContext = activeDatabasePlanActivationContextV2(
            database, *row.activeReleaseId, candidate.attachment);
      }
      candidates.push_back(std::move(candidate));
    }
    return candidates;
  });
}

// --- periodic observations ---

std::optional<RuntimeDatabaseQueuedStateReportV2>
RuntimeStateJournal::recordPeriodicDatabaseObservationV2(
    const RuntimeManagedDatabasePhysicalObservationV2& physical) {
  // Converted and validated before the work is handed to the queue, so a malformed observation
  // fails without starting a transaction.
  const RuntimeDatabaseStateObservationV2 observation = physical.stateObservation();
  observation.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    // The time is read once, so the resource row, the stream and the queued report all carry the
    // same timestamp.
    const RuntimeJournalTime now = now_();
    auto report = database.transaction([&]() -> std::optional<RuntimeDatabaseQueuedStateReportV2> {
      const corvel::RuntimeDatabaseStatusV2 status =
          requiredDatabaseStatus(database, observation.databaseId);
      // The observation was made outside this transaction, so the database may have moved on
      // since. A newer generation, an unfinished operation or a state that no longer fits the goal
      // makes it stale; it is dropped without a write, not treated as an error.
      if (status.database.generation != observation.generation) return std::nullopt;
      if (databaseHasNonterminalOperation(database, observation.databaseId) ||
          !periodicStateAccepted(status.desiredState, observation.observedState)) {
        return std::nullopt;
      }
      // Comes after the stale checks, so a foreign warning code raises an error only for an
      // observation that would really be recorded.
      if (observation.warningCode && !isRuntimeWarning(*observation.warningCode)) {
        throw RuntimeJournalError::invalidTransition(
            "periodic database warning is not runtime-owned");
      }
      // Warnings the agent did not raise stay; the runtime's own are replaced by this one.
      std::vector<std::string> warnings;
      // With "a" and "runtime_b" stored and "runtime_c" observed, the row ends with "a" and
      // "runtime_c"; with no observed warning only "a" remains. An old runtime warning is thus
      // cleared by the next observation that does not repeat it.
      for (const auto& code : status.warningCodes) {
        if (!isRuntimeWarning(code)) warnings.push_back(code);
      }
      if (observation.warningCode) warnings.push_back(*observation.warningCode);
      // std::unique removes only neighbouring duplicates, so the sort must come first. It also
      // gives a fixed order, so the comparison below does not see a change where only the order of
      // arrival differed.
      std::sort(warnings.begin(), warnings.end());
      warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
      // More would leave a row that no longer reads back as a status.
      if (warnings.size() > kDatabaseWarningCodesMaximum) {
        throw RuntimeJournalError::boundExceeded("database_warning_codes");
      }

      // An unchanged observation skips the update, which leaves updated_at at the last real
      // change.
      if (status.observedState != observation.observedState ||
          status.observedStorageBytes != observation.observedStorageBytes ||
          status.warningCodes != warnings) {
        RuntimeJournalStatement update = database.prepare(
            "UPDATE database_resources_v2 SET observed_state = ?, observed_storage_bytes = ?, "
            "warning_codes_json = ?, updated_at = ? WHERE database_id = ? AND generation = ?");
        update.bindText(1, corvel::rawValue(observation.observedState));
        update.bindUInt64(2, observation.observedStorageBytes);
        update.bindData(3, textBytes(corvel::canonicalJson(corvel::encodeJson(warnings))));
        update.bindDate(4, now);
        update.bindText(5, observation.databaseId);
        update.bindUInt64(6, observation.generation);
        update.run();
        // The generation is part of the WHERE clause, so anything but one changed row means the
        // status read above no longer describes the row, and the report must not be queued.
        if (changedRows(database) != 1) {
          throw RuntimeJournalError::invalidTransition(
              "periodic database observation lost its generation");
        }
      }
      // Runs even when the row did not change, so a state the backend has not acknowledged is
      // still queued. An unchanged repeat returns the report already waiting, or nothing once it
      // is acknowledged.
      return enqueueDatabaseStateObservationInternal(database, observation, now);
    });
    // Runs after the transaction has ended, also when the observation was dropped as stale; an
    // exception from the transaction skips it.
    setPrivateDatabasePermissions();
    return report;
  });
}

std::optional<RuntimeDatabaseQueuedAttachmentStateReportV2>
RuntimeStateJournal::recordPeriodicDatabaseAttachmentObservationV2(
    const corvel::RuntimeDatabaseAttachmentV2& attachment,
    RuntimeDatabaseAttachmentReportStateV2 observedState) {
  attachment.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    auto report =
        database.transaction([&]() -> std::optional<RuntimeDatabaseQueuedAttachmentStateReportV2> {
          const corvel::RuntimeDatabaseAttachmentV2 snapshot = requiredDatabaseAttachmentSnapshot(
              database, attachment.attachmentId, attachment.databaseId);
          // The whole attachment is compared, not just its revision, so an observation made
          // against any differing copy is dropped as stale.
          if (snapshot != attachment) return std::nullopt;
          if (databaseAttachmentHasNonterminalOperationV2(database, attachment.attachmentId)) {
            return std::nullopt;
          }
          const auto [desired, observed] =
              databaseAttachmentDesiredAndObservedState(database, attachment.attachmentId);
          // The desired state may have changed since the observation was made, so a state that no
          // longer fits it is dropped quietly. The enqueue below would raise an error for the same
          // mismatch.
          if (!attachmentReportStateAccepted(desired, observedState)) return std::nullopt;

          const std::string_view stored = storedAttachmentObservedState(observedState);
          // Compared in the row's wording, so an attached report leaves a row that already says
          // "ready" untouched.
          if (observed != stored) {
            // Revision and credential generation are repeated in the WHERE clause, so the new
            // state can only land on the attachment that was compared above.
            RuntimeJournalStatement update = database.prepare(
                "UPDATE database_attachments_v2 SET observed_state = ?, updated_at = ? "
                "WHERE attachment_id = ? AND revision = ? AND credential_generation = ?");
            update.bindText(1, stored);
            update.bindDate(2, now);
            update.bindText(3, attachment.attachmentId);
            update.bindUInt64(4, attachment.revision);
            update.bindUInt64(5, attachment.credentialGeneration);
            update.run();
            if (changedRows(database) != 1) {
              throw RuntimeJournalError::invalidTransition(
                  "periodic attachment observation lost its identity");
            }
          }
          return enqueueDatabaseAttachmentStateObservationInternal(
              database,
              RuntimeDatabaseAttachmentStateObservationV2{
                  .attachmentId = attachment.attachmentId,
                  .attachmentRevision = attachment.revision,
                  .credentialGeneration = attachment.credentialGeneration,
                  .observedState = observedState},
              now);
        });
    setPrivateDatabasePermissions();
    return report;
  });
}

// --- pending reads ---

std::vector<RuntimeDatabaseQueuedStateReportV2> RuntimeStateJournal::pendingDatabaseStateReportsV2(
    std::int64_t limit) {
  // Checked before the work is queued. Reading does not remove anything: a report keeps coming
  // back until it is acknowledged.
  requirePendingLimit(limit, "database_state_report_limit");
  return onQueue([&](RuntimeJournalDatabase& database) {
    return pendingReports<RuntimeDatabaseQueuedStateReportV2>(database, limit, databaseStreamKey);
  });
}

std::vector<RuntimeDatabaseQueuedAttachmentStateReportV2>
RuntimeStateJournal::pendingDatabaseAttachmentStateReportsV2(std::int64_t limit) {
  requirePendingLimit(limit, "database_attachment_state_report_limit");
  return onQueue([&](RuntimeJournalDatabase& database) {
    return pendingReports<RuntimeDatabaseQueuedAttachmentStateReportV2>(database, limit,
                                                                        attachmentStreamKey);
  });
}

// --- acknowledgements ---

void RuntimeStateJournal::acknowledgeDatabaseStateReportV2(
    const RuntimeDatabaseQueuedStateReportV2& report) {
  // The observation must be the one handed out with this sequence, because its canonical encoding
  // is compared byte for byte with the queued payload.
  const auto& observation = report.observation;
  observation.validate();
  onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    // The transaction keeps the new evidence and the removal from the queue together;
    // acknowledgeInStream opens none itself.
    database.transaction([&] {
      acknowledgeInStream(database, databaseStreamKey(observation), report.sequence,
                          observation.canonicalData(), now);
    });
    setPrivateDatabasePermissions();
  });
}

void RuntimeStateJournal::acknowledgeDatabaseAttachmentStateReportV2(
    const RuntimeDatabaseQueuedAttachmentStateReportV2& report) {
  const auto& observation = report.observation;
  observation.validate();
  onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    // For an attachment the stream is found by id and then matched on revision and credential
    // generation, so a report sent before a credential change fails here instead of advancing the
    // new stream.
    database.transaction([&] {
      acknowledgeInStream(database, attachmentStreamKey(observation), report.sequence,
                          observation.canonicalData(), now);
    });
    setPrivateDatabasePermissions();
  });
}

}  // namespace tavrin
