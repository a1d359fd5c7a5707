// The agent's durable state journal: one SQLite file, created, hardened, migrated and checked
// when the journal object is made, then reached only through the journal's serial queue.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <type_traits>
#include <utility>

#include "agent/journal/journal_database.h"

namespace tavrin {

/// The journal file's name inside the runtime root.
inline constexpr std::string_view kRuntimeJournalFileName = "runtime-journal.sqlite3";

/// Owns one connection to the journal file and the serial queue that every call runs on. Made on
/// the agent's start-up thread; afterwards any thread may call it, one call at a time. A second
/// journal object on the same file (the Docker layer's) has its own connection and queue; the two
/// meet only through SQLite's locks and the 5000 ms busy timeout.
///
/// Every mutation commits before its call returns, but a step after the commit may still fail
/// (re-applying file permissions, for one): treat a journal error from a mutation as "maybe
/// applied" and retry it idempotently.
class RuntimeStateJournal {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// Creates the directory (0700) and file (0600) when missing, refuses a symbolic link, a file
  /// with a second hard link or one owned by another user, configures the connection (WAL,
  /// synchronous FULL, foreign keys, busy timeout 5000 ms, trusted schema off), migrates to the
  /// current schema version, checks required columns and integrity, repairs a stale publication
  /// projection and marks operations left running as interrupted.
  /// Throws RuntimeJournalError, or corvel::SystemError when the directory cannot be created
  /// or its mode set. The file is never deleted or recreated on failure. Blocks on disk I/O.
  explicit RuntimeStateJournal(std::filesystem::path databasePath, Clock now = defaultClock());
  RuntimeStateJournal(const RuntimeStateJournal&) = delete;
  RuntimeStateJournal& operator=(const RuntimeStateJournal&) = delete;

  const std::filesystem::path& databasePath() const { return databasePath_; }
  std::chrono::system_clock::time_point now() const { return now_(); }

  /// Runs `body(database)` on the journal's queue and returns its value or rethrows its error.
  /// Check plain arguments before calling; never call back into this journal from `body`.
  template <class Body>
  auto onQueue(Body&& body) -> std::invoke_result_t<Body&, RuntimeJournalDatabase&> {
    return queue_.run([&]() -> decltype(auto) { return body(database_); });
  }

  static Clock defaultClock();

 private:
  /// Steps that run before the connection opens (directory and file checks); returns `path`.
  static const std::filesystem::path& preparedPath(const std::filesystem::path& path);
  void launch();
  void configure();
  void migrate();
  void verifySchema();
  void repairSuccessfulRollbackPublicationProjection();
  void setPrivateDatabasePermissions();
  void verifyIntegrity();
  void markRunningOperationsInterruptedAfterRestart();

  std::filesystem::path databasePath_;
  Clock now_;
  RuntimeJournalDatabase database_;  // touched only inside queue_ (or during the launch)
  RuntimeJournalSerialQueue queue_;
};

/// Launch steps that run before the connection exists; exposed for tests.
namespace RuntimeJournalFiles {

/// Creates `directory` with missing parents (mode 0700), refuses anything but a directory owned
/// by the effective user, then sets 0700.
void preparePrivateDirectory(const std::filesystem::path& directory);

/// Accepts an existing regular file with one link owned by the effective user (and sets 0600), or
/// creates it exclusively with 0600; anything else is unsafeDatabasePath.
void preparePrivateDatabaseFile(const std::filesystem::path& file);

}  // namespace RuntimeJournalFiles

}  // namespace tavrin
