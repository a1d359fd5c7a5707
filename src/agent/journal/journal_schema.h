// The journal's SQLite schema: every table and index of the current version, and the explicit
// steps that bring an older file up to it. Only SQL text lives here; the migration runner in
// journal_open applies it.
#pragma once

#include <span>
#include <string_view>

namespace tavrin {

/// The version the journal keeps in `PRAGMA user_version`.
inline constexpr int kJournalSchemaVersion = 20;

/// One migration step. The runner applies, inside one immediate transaction, the chain of steps
/// that starts at the version it found and ends at kJournalSchemaVersion, then sets
/// `user_version`; a failed statement rolls the whole chain back so the file keeps its version.
/// A version with no step starting at it (1 to 17, above the current one, negative) is
/// unsupported and must be refused before any transaction.
struct JournalMigrationStep {
  int fromVersion;
  int toVersion;
  /// Run in order, each through the connection's exec call.
  std::span<const std::string_view> statements;
};

/// Steps in ascending order of fromVersion: 0 to 20 (the full creation script), 18 to 19 (adds
/// prepared artifacts), 19 to 20 (rebuilds the database-plan activations).
[[nodiscard]] std::span<const JournalMigrationStep> journalMigrationSteps();

/// The chain of steps from `fromVersion` to kJournalSchemaVersion; empty when `fromVersion` is
/// already current or when no chain exists (see journalMigrationSupported).
[[nodiscard]] std::span<const JournalMigrationStep> journalMigrationChain(int fromVersion);

/// True when a file at `fromVersion` can be opened: it is current or a chain leads from it.
[[nodiscard]] bool journalMigrationSupported(int fromVersion);

/// A table whose columns are checked at open, with the columns that must be present.
struct JournalRequiredColumns {
  std::string_view table;
  std::span<const std::string_view> columns;
};

/// The tables checked at open, in ascending order of table name. The two studio tables are not
/// among them.
[[nodiscard]] std::span<const JournalRequiredColumns> journalRequiredColumns();

}  // namespace tavrin
