// Database status: the one reader of a database row and of an attachment row, the database list
// and status entries, and what a hosting-profile switch must wait for.

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_checks.h"
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseAttachmentV2;
using corvel::RuntimeDatabaseResourceSpecV2;
using corvel::RuntimeDatabaseStatusV2;

// Covers the columns common to all databases: kind, mode, both states and the attachment count.
// The error does not say which of them was bad.
constexpr const char* kInvalidResource = "database resource metadata is invalid";
// The test compares whole errors, text included, so a change of wording here must be repeated
// there.
constexpr const char* kIncompleteEndpoint = "external database endpoint metadata is incomplete";
constexpr const char* kInvalidWarnings = "database warning metadata is invalid";

// Gives nullopt both for NULL and for text that names no value of E, so a caller cannot tell the
// two apart. That lets each caller choose the error that fits its record.
template <corvel::NamedEnum E>
std::optional<E> storedEnum(const RuntimeJournalStatement& statement, int column) {
  if (statement.isNull(column)) return std::nullopt;
  return corvel::enumFromRaw<E>(statement.requiredString(column));
}

// For columns that must hold a value: NULL and unknown text both become corruptDatabase with the
// caller's text. Callers that want another error, such as storedEndpoint, use storedEnum directly.
template <corvel::NamedEnum E>
E requiredStoredEnum(const RuntimeJournalStatement& statement, int column, const char* problem) {
  auto value = storedEnum<E>(statement, column);
  if (!value) throw RuntimeJournalError::corruptDatabase(problem);
  return *value;
}

// The endpoint columns of an external database; the port is read as decimal text so that a
// value stored as text or real is judged by what it says.
corvel::RuntimeExternalPostgresEndpointV2 storedEndpoint(const RuntimeJournalStatement& select,
                                                         int firstColumn) {
  // Four neighbouring columns are read in a fixed order: host, port, database name, TLS mode. With
  // firstColumn 8 these are columns 8 to 11, so the SELECT must keep them together.
  const auto hostname = select.optionalString(firstColumn);
  const auto portText = select.optionalString(firstColumn + 1);
  const auto databaseName = select.optionalString(firstColumn + 2);
  const auto tlsMode = storedEnum<corvel::RuntimeDatabaseTLSModeV2>(select, firstColumn + 3);
  std::uint16_t port = 0;
  // The lambda also fills port, which is why port is declared before it. from_chars has to consume
  // the whole text and fit 16 bits: "5432" passes, "54x" stops at the x so last differs from end,
  // and "65536" gives a range error. A minus sign is not accepted for an unsigned target.
  const bool portParses = [&] {
    if (!portText || portText->empty()) return false;
    const char* end = portText->data() + portText->size();
    const auto [last, error] = std::from_chars(portText->data(), end, port);
    return error == std::errc() && last == end;
  }();
  // One missing or unreadable part refuses the whole endpoint, so a partly filled endpoint is not
  // returned. Past this check the optionals can be dereferenced.
  if (!hostname || !portParses || !databaseName || !tlsMode) {
    throw RuntimeJournalError::corruptDatabase(kIncompleteEndpoint);
  }
  return {.hostname = *hostname, .port = port, .database = *databaseName, .tlsMode = *tlsMode};
}

// Turns the stored JSON into a list and refuses it rather than repairing it. Text that is no JSON
// array of strings fails inside the decoder with that decoder's own error; kInvalidWarnings is
// kept for lists that decode but break the rules below.
std::vector<std::string> storedWarningCodes(const std::vector<std::uint8_t>& blob) {
  auto codes = corvel::decodeJson<std::vector<std::string>>(corvel::parseJson(dataAsText(blob)));
  // The predicate matches a neighbouring pair that does not strictly ascend, so one pass finds
  // both disorder and repeats: ["b","a"] and ["a","a"] each stop at their first pair. Lists of no
  // or one code have no pair and pass.
  const bool sortedAndUnique = std::adjacent_find(codes.begin(), codes.end(),
                                                  [](const std::string& a, const std::string& b) {
                                                    return !(a < b);
                                                  }) == codes.end();
  // The length limit counts bytes, not characters, so a code written in two-byte letters reaches
  // it with half as many letters. Both maxima are themselves allowed.
  const bool bounded = codes.size() <= kDatabaseWarningCodesMaximum &&
                       std::all_of(codes.begin(), codes.end(), [](const std::string& code) {
                         return !code.empty() && code.size() <= kDatabaseWarningCodeMaximumBytes &&
                                corvel::decodeUtf8(code).has_value();
                       });
  if (!sortedAndUnique || !bounded) throw RuntimeJournalError::corruptDatabase(kInvalidWarnings);
  return codes;
}

// Runs a query without parameters and reads its first column to the end. The statement is gone
// when this returns, so the caller can prepare further queries without a half-read one still open.
std::vector<std::string> textColumnRows(RuntimeJournalDatabase& database, std::string_view sql) {
  RuntimeJournalStatement select = database.prepare(sql);
  std::vector<std::string> rows;
  while (select.step()) rows.push_back(select.requiredString(0));
  return rows;
}

// Runs the full row query once per identifier and keeps the order given, so sorting is the
// caller's task. An exception from one database leaves the whole call; no shortened list is
// returned.
std::vector<RuntimeDatabaseStatusV2> statusesOf(RuntimeJournalDatabase& database,
                                                const std::vector<std::string>& databaseIds) {
  std::vector<RuntimeDatabaseStatusV2> statuses;
  statuses.reserve(databaseIds.size());
  for (const std::string& databaseId : databaseIds) {
    statuses.push_back(requiredDatabaseStatus(database, databaseId));
  }
  return statuses;
}

}  // namespace

// Every status in this code comes from here, so the single and list calls apply the same checks.
// An unknown identifier throws recordNotFound. The row's observed state is not filtered, so a
// database marked deleted can still be read by its identifier, though the lists leave it out.
RuntimeDatabaseStatusV2 requiredDatabaseStatus(RuntimeJournalDatabase& database,
                                               const std::string& databaseId) {
  // Columns are read by position from 0, the two subqueries being 18 and 19; a column added in the
  // middle shifts every number after it. The backup is chosen by created_at, not by when it was
  // verified, and its state is not looked at. Without a verified backup the subquery yields NULL,
  // which becomes an empty latestVerifiedBackupId.
  RuntimeJournalStatement select = database.prepare(
      "SELECT r.database_id, r.workspace_id, r.placement_device_id, r.display_name, r.kind,\n"
      "       r.mode, r.engine_version, r.storage_budget_bytes, r.external_hostname,\n"
      "       r.external_port, r.external_database, r.external_tls_mode, r.desired_state,\n"
      "       r.observed_state, r.observed_storage_bytes, r.generation, r.warning_codes_json,\n"
      "       r.updated_at,\n"
      "       (SELECT COUNT(*) FROM database_attachments_v2 a\n"
      "        WHERE a.database_id = r.database_id AND a.observed_state <> 'detached'),\n"
      "       (SELECT b.backup_id FROM database_backups_v2 b\n"
      "        WHERE b.database_id = r.database_id AND b.verified_at IS NOT NULL\n"
      "        ORDER BY b.created_at DESC LIMIT 1)\n"
      "FROM database_resources_v2 r WHERE r.database_id = ?");
  select.bindText(1, databaseId);
  if (!select.step()) throw RuntimeJournalError::recordNotFound(databaseId);

  const auto kind = requiredStoredEnum<corvel::RuntimeDatabaseKindV2>(select, 4, kInvalidResource);
  const auto mode = requiredStoredEnum<corvel::RuntimeDatabaseModeV2>(select, 5, kInvalidResource);
  const auto desiredState =
      requiredStoredEnum<corvel::RuntimeDatabaseDesiredStateV2>(select, 12, kInvalidResource);
  const auto observedState =
      requiredStoredEnum<corvel::RuntimeDatabaseObservedStateV2>(select, 13, kInvalidResource);
  const std::int64_t attachmentCount = select.int64Column(18);
  // The status carries the count in 16 bits. Without this check the cast below would wrap, and
  // 65536 attachments would be reported as 0; 65535 is the highest count accepted.
  if (attachmentCount < 0 || attachmentCount > std::numeric_limits<std::uint16_t>::max()) {
    throw RuntimeJournalError::corruptDatabase(kInvalidResource);
  }

  // The mode is read beforehand because it decides whether columns 8 to 11 are looked at: for a
  // database that is not external, whatever they hold is ignored. The warning codes stay empty
  // here until their JSON has been checked.
  RuntimeDatabaseStatusV2 status{
      .database =
          RuntimeDatabaseResourceSpecV2{
              .databaseId = select.requiredString(0),
              .workspaceId = select.requiredString(1),
              .placementDeviceId = select.requiredString(2),
              .displayName = select.requiredString(3),
              .kind = kind,
              .mode = mode,
              .engineVersion = select.requiredString(6),
              .storageBudgetBytes = optionalUnsignedColumn(select, 7),
              .externalPostgres = mode == corvel::RuntimeDatabaseModeV2::external
                                      ? std::optional(storedEndpoint(select, 8))
                                      : std::nullopt,
              .generation = unsignedColumn(select, 15)},
      .desiredState = desiredState,
      .observedState = observedState,
      .observedStorageBytes = optionalUnsignedColumn(select, 14),
      .attachmentCount = static_cast<std::uint16_t>(attachmentCount),
      .latestVerifiedBackupId = select.optionalString(19),
      .warningCodes = {},
      .updatedAt = dateColumn(select, 17)};
  // The bytes are copied out while the statement still stands on its row; after finalize no column
  // can be read.
  const std::vector<std::uint8_t> warnings = select.requiredData(16);
  select.finalize();

  // The resource's own rules run before the warnings are decoded, so a row that is bad in both
  // ways reports the resource error. These rules throw their own validation error, not
  // corruptDatabase.
  status.database.validate();
  status.warningCodes = storedWarningCodes(warnings);
  return status;
}

// Kind and mode come from the joined resource row, not from the attachment row. Both identifiers
// must match, so an attachment asked for under another database is not found. Mind the parameter
// order, attachment first: both are strings, so the compiler does not notice a swap.
RuntimeDatabaseAttachmentV2 requiredDatabaseAttachmentSnapshot(RuntimeJournalDatabase& database,
                                                               const std::string& attachmentId,
                                                               const std::string& databaseId) {
  RuntimeJournalStatement select = database.prepare(
      "SELECT a.attachment_id, a.database_id, a.runtime_application_id, a.placement_device_id,\n"
      "       a.revision, a.credential_generation, r.kind, r.mode, a.access,\n"
      "       a.private_hostname, a.external_hostname, a.sqlite_path\n"
      "FROM database_attachments_v2 a\n"
      "JOIN database_resources_v2 r ON r.database_id = a.database_id\n"
      "WHERE a.attachment_id = ? AND a.database_id = ?");
  select.bindText(1, attachmentId);
  select.bindText(2, databaseId);
  if (!select.step()) throw RuntimeJournalError::recordNotFound(attachmentId);
  const auto kind = storedEnum<corvel::RuntimeDatabaseKindV2>(select, 6);
  const auto mode = storedEnum<corvel::RuntimeDatabaseModeV2>(select, 7);
  const auto access = storedEnum<corvel::RuntimeDatabaseAccessV2>(select, 8);
  // Unlike in requiredDatabaseStatus, an unreadable kind, mode or access is reported as
  // recordNotFound, with the attachment's identifier.
  if (!kind || !mode || !access) throw RuntimeJournalError::recordNotFound(attachmentId);
  RuntimeDatabaseAttachmentV2 attachment{.databaseId = select.requiredString(1),
                                         .attachmentId = select.requiredString(0),
                                         .runtimeApplicationId = select.requiredString(2),
                                         .placementDeviceId = select.requiredString(3),
                                         .revision = unsignedColumn(select, 4),
                                         .credentialGeneration = unsignedColumn(select, 5),
                                         .kind = *kind,
                                         .mode = *mode,
                                         .access = *access,
                                         .privateHostname = select.optionalString(9),
                                         .externalHostname = select.optionalString(10),
                                         .sqlitePath = select.optionalString(11),
                                         .environment = {}};
  select.finalize();

  // The bindings live in a table of their own and are loaded before validate, so that the rules
  // judge the complete attachment.
  attachment.environment = storedDatabaseEnvironmentBindings(database, attachmentId);
  attachment.validate();
  return attachment;
}

// An attachment without bindings, or one that does not exist, gives an empty list and no error.
// Ordering by name and then output makes the result repeatable, so two snapshots can be compared
// with ==.
std::vector<corvel::RuntimeDatabaseEnvironmentBindingV2> storedDatabaseEnvironmentBindings(
    RuntimeJournalDatabase& database, const std::string& attachmentId) {
  RuntimeJournalStatement select = database.prepare(
      "SELECT name, output FROM database_environment_bindings_v2\n"
      "WHERE attachment_id = ? ORDER BY name, output");
  select.bindText(1, attachmentId);
  std::vector<corvel::RuntimeDatabaseEnvironmentBindingV2> bindings;
  while (select.step()) {
    bindings.push_back({.name = select.requiredString(0),
                        .output = requiredStoredEnum<corvel::RuntimeDatabaseBindingOutputV2>(
                            select, 1, "database binding output is invalid")});
  }
  return bindings;
}

// Works in two passes inside one queue call: first it collects and sorts identifiers with their
// names, then it reads each full status in that order.
corvel::RuntimeDatabaseListV2 RuntimeStateJournal::databaseList(
    const corvel::RuntimeDatabaseListRequestV2& request) {
  // Checked outside the queue, so a malformed request fails before the journal is touched.
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    // Keeps the lowercased name beside the identifier, so folding happens once per row and not at
    // each comparison.
    struct Entry {
      std::string folded;
      std::string databaseId;
    };
    std::vector<Entry> entries;
    {
      // The enclosing block ends this statement before the statuses are read with statements of
      // their own. Databases still being deleted stay in the list; those in state 'deleted' drop
      // out.
      RuntimeJournalStatement select = database.prepare(
          "SELECT database_id, display_name FROM database_resources_v2\n"
          "WHERE workspace_id = ? AND observed_state <> 'deleted'");
      select.bindText(1, request.workspaceId);
      while (select.step()) {
        entries.push_back({corvel::lowercased(select.requiredString(1)), select.requiredString(0)});
      }
    }
    // Display names compare without regard to case (the full Unicode mapping, which SQLite's
    // NOCASE lacks); identifiers keep the order stable.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      // "Beta" of db-a and "beta" of db-c fold to the same key, so the identifier puts db-a first.
      // Keys compare byte by byte, not by a language's alphabet: "ärger" comes after "zeta"
      // because its first byte lies beyond ASCII.
      return std::tie(a.folded, a.databaseId) < std::tie(b.folded, b.databaseId);
    });
    std::vector<std::string> databaseIds;
    databaseIds.reserve(entries.size());
    // Moves the identifiers out, so entries must not be used after this loop.
    for (Entry& entry : entries) databaseIds.push_back(std::move(entry.databaseId));
    return corvel::RuntimeDatabaseListV2{statusesOf(database, databaseIds)};
  });
}

corvel::RuntimeDatabaseStatusV2 RuntimeStateJournal::databaseStatus(
    const corvel::RuntimeDatabaseStatusRequestV2& request) {
  request.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    return requiredDatabaseStatus(database, request.databaseId);
  });
}

// Spans all workspaces and orders by identifier instead of name. As in databaseList, a single
// unreadable row makes the whole call throw.
std::vector<corvel::RuntimeDatabaseStatusV2>
RuntimeStateJournal::allDatabaseStatusesForHostingProfile() {
  return onQueue([&](RuntimeJournalDatabase& database) {
    return statusesOf(database, textColumnRows(database,
                                               "SELECT database_id FROM database_resources_v2\n"
                                               "WHERE observed_state <> 'deleted'\n"
                                               "ORDER BY database_id"));
  });
}

// Returns a code for each kind of work still under way; an empty list means that none of the four
// queries found a row. The answer holds for the moment of the call and does not stop new work from
// starting.
std::vector<std::string> RuntimeStateJournal::hostingProfileSwitchBlockers() {
  return onQueue([&](RuntimeJournalDatabase& database) {
    // The order here is the order of the returned codes. Studio operations spell their cancelling
    // state 'cancelling', the other two tables 'cancel_requested', so the state lists cannot be
    // shared. A studio session counts just when it is unlocked for changes and not closed.
    static constexpr std::pair<std::string_view, std::string_view> kBlockers[] = {
        {"application_operation_active",
         "SELECT COUNT(*) FROM operations\n"
         "WHERE state IN ('pending', 'running', 'cancel_requested')"},
        {"database_operation_active",
         "SELECT COUNT(*) FROM database_operations_v2\n"
         "WHERE state IN ('pending', 'running', 'cancel_requested')"},
        {"studio_operation_active",
         "SELECT COUNT(*) FROM database_studio_operations_v1\n"
         "WHERE state IN ('pending', 'running', 'cancelling')"},
        {"studio_write_session_active",
         "SELECT COUNT(*) FROM database_studio_sessions_v1\n"
         "WHERE state <> 'closed' AND access = 'changes_unlocked'"},
    };
    std::vector<std::string> blockers;
    for (const auto& [code, sql] : kBlockers) {
      // The count matters only as zero or more: three running operations still add one code.
      if (database.scalarInt(sql).value_or(0) > 0) blockers.emplace_back(code);
    }
    return blockers;
  });
}

// Both identifiers are checked before the queue is entered, and either one failing gives the same
// error, which does not say which it was.
corvel::RuntimeDatabaseAttachmentV2 RuntimeStateJournal::databaseAttachment(
    const std::string& databaseId, const std::string& attachmentId) {
  if (!isBoundedIdentifier(databaseId) || !isBoundedIdentifier(attachmentId)) {
    throw RuntimeJournalError::boundExceeded("database_attachment");
  }
  return onQueue([&](RuntimeJournalDatabase& database) {
    // The arguments swap places here: this method takes the database first, the snapshot reader
    // the attachment first.
    return requiredDatabaseAttachmentSnapshot(database, attachmentId, databaseId);
  });
}

}  // namespace tavrin
