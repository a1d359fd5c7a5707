// The journal's only way into SQLite: one connection, its prepared statements, immediate
// transactions, the mapping of SQLite's failures to the journal's error and the serial queue
// every journal call runs on.
// Private to the journal: nothing outside src/agent/journal/ includes this header.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "agent/records/journal_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin {

/// How every failing SQLite call becomes a journal error: a corruption or not-a-database primary
/// code (low 8 bits 11 or 26) is a corrupt journal, anything else a failed update.
RuntimeJournalError runtimeJournalSQLiteError(int resultCode, std::string message);

class RuntimeJournalDatabase;

namespace journal_detail {
// Heterogeneous lookup: a statement's text is found without copying it into a key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
// Idle compiled statements by their text; a text in use twice at once gets a second one.
using StatementCache =
    std::unordered_multimap<std::string, sqlite3_stmt*, TextHash, std::equal_to<>>;
}  // namespace journal_detail

/// One prepared statement. It lives inside one journal call: prepared, bound, stepped (reset and
/// rebound for further rows), then finalized before the call returns. Used only on the thread
/// that holds the journal's queue. Finalizing hands the compiled statement back to its
/// connection's cache, reset and unbound, so the next call with the same text skips compiling.
class RuntimeJournalStatement {
 public:
  RuntimeJournalStatement(RuntimeJournalStatement&& other) noexcept;
  RuntimeJournalStatement& operator=(RuntimeJournalStatement&&) = delete;
  RuntimeJournalStatement(const RuntimeJournalStatement&) = delete;
  RuntimeJournalStatement& operator=(const RuntimeJournalStatement&) = delete;
  ~RuntimeJournalStatement();

  // Parameter indexes start at 1. Text and blobs are copied before the call returns. Every bind
  // throws the mapped SQLite error on failure.

  /// Absent binds NULL; text stops at the first NUL byte.
  void bindText(int index, std::optional<std::string_view> value);
  void bindInt(int index, std::int64_t value);
  /// Values above INT64_MAX throw boundExceeded("sqlite_integer") and leave the statement as it
  /// was.
  void bindUInt64(int index, std::optional<std::uint64_t> value);
  /// REAL seconds since 1970; absent binds NULL.
  void bindDate(int index, std::optional<std::chrono::system_clock::time_point> value);
  /// A BLOB; empty data binds a zero-length blob, never NULL.
  void bindData(int index, std::span<const std::uint8_t> value);
  void bindBool(int index, bool value) { bindInt(index, value ? 1 : 0); }

  /// True when a row is available, false when the statement is done.
  [[nodiscard]] bool step();
  /// One step of a statement that must yield no row; a row throws "unexpected result row".
  void run();
  /// Resets the statement and clears all bindings, so it can serve the next row.
  void reset();
  /// Returns for SQLITE_OK; otherwise throws the mapped error with the connection's message.
  void check(int resultCode) const;

  // Column indexes start at 0.

  /// NULL reads as the empty string.
  std::string requiredString(int column) const;
  /// NULL reads as empty data.
  std::vector<std::uint8_t> requiredData(int column) const;
  /// NULL reads as absent.
  std::optional<std::string> optionalString(int column) const;
  /// NULL reads as 0.
  std::int64_t int64Column(int column) const;
  double doubleColumn(int column) const;
  bool isNull(int column) const;

  /// Finalizes once; the destructor does it when no one did.
  void finalize();

  /// For the record families that read columns with SQLite's own functions.
  sqlite3_stmt* handle() const { return statement_; }

 private:
  friend class RuntimeJournalDatabase;
  using Entry = journal_detail::StatementCache::node_type;
  RuntimeJournalStatement(RuntimeJournalDatabase* owner, sqlite3* database, Entry entry);

  [[noreturn]] void fail(int resultCode) const;

  RuntimeJournalDatabase* owner_;  // takes the statement back; outlives it
  sqlite3* database_;              // for error messages; outlived by the connection
  sqlite3_stmt* statement_;        // null once finalized or moved from
  // The cache's entry of the statement (its text and handle), out of the cache while in use
  // and put back as it is: reusing a statement allocates nothing.
  Entry entry_;
  bool finalized_ = false;
};

/// One SQLite connection to the journal file. Owned by one journal object; used only on the
/// thread that holds that journal's queue. Opened full-mutex, but nothing relies on that.
class RuntimeJournalDatabase {
 public:
  /// Opens (creating if needed) the file read-write with extended result codes and a 5000 ms busy
  /// timeout. Throws databaseOpen with SQLite's message ("unknown SQLite error" without a handle);
  /// no handle is left open on failure.
  explicit RuntimeJournalDatabase(const std::filesystem::path& path);
  RuntimeJournalDatabase(const RuntimeJournalDatabase&) = delete;
  RuntimeJournalDatabase& operator=(const RuntimeJournalDatabase&) = delete;
  ~RuntimeJournalDatabase();

  /// Throws "database is closed" after close(); a text without a statement throws too.
  [[nodiscard]] RuntimeJournalStatement prepare(std::string_view sql);
  /// Runs one or more statements through SQLite's exec interface.
  void execute(std::string_view sql);
  /// Column 0 of the first row as an integer (NULL reads 0); absent without a row.
  std::optional<std::int64_t> scalarInt(std::string_view sql);
  /// Column 0 of the first row as text; absent for NULL and without a row.
  std::optional<std::string> scalarString(std::string_view sql);

  /// Runs `body` inside BEGIN IMMEDIATE ... COMMIT and returns its value. A throwing body is
  /// rolled back (a failing rollback is ignored) and its own error rethrown; a failing commit is
  /// rolled back and the commit's error thrown. The file is then as it was before.
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&> {
    runKept(Kept::begin);
    using Result = std::invoke_result_t<Body&>;
    try {
      if constexpr (std::is_void_v<Result>) {
        body();
        commitOrRollback();
      } else {
        Result result = body();
        commitOrRollback();
        return result;
      }
    } catch (const CommitFailed& failed) {
      throw failed.error;
    } catch (...) {
      rollbackIgnoringErrors();
      throw;
    }
  }

  /// Closes once; later calls do nothing. The destructor closes when no one did.
  void close();
  bool isClosed() const { return closed_; }

  /// For the record families that call SQLite directly.
  sqlite3* handle() const { return handle_; }

 private:
  struct CommitFailed {
    RuntimeJournalError error;
  };
  // The transaction's own statements, compiled once: every change runs them.
  enum class Kept { begin, commit, rollback };
  friend class RuntimeJournalStatement;
  void commitOrRollback();
  void rollbackIgnoringErrors() noexcept;
  sqlite3* requireOpen() const;
  /// Runs one of the kept statements; throws the mapped error (the connection's message).
  void runKept(Kept which);
  /// Keeps a finished statement for its text, or finalizes it when the cache is full or closed.
  void recycle(RuntimeJournalStatement::Entry entry) noexcept;

  // Bounds the statements kept: texts are constants of the record families, but a text built
  // per call (a list of placeholders) must not grow the cache without end.
  static constexpr std::size_t kCachedStatementLimit = 256;

  sqlite3* handle_ = nullptr;  // null after close
  bool closed_ = false;
  journal_detail::StatementCache cachedStatements_;
  sqlite3_stmt* kept_[3] = {nullptr, nullptr, nullptr};  // by Kept, compiled on first use
};

/// The journal's serial queue: every call of one journal object runs under one mutex held for the
/// whole call. Not re-entrant: a body that calls back into its own journal is a bug, caught by an
/// assertion in debug builds (it would otherwise deadlock). Arguments are checked by the caller
/// before `run`, on its own thread.
class RuntimeJournalSerialQueue {
 public:
  /// Runs `work` with the queue held and returns its value or rethrows its error. Blocks while
  /// another call of the same queue runs.
  template <class Work>
  auto run(Work&& work) -> std::invoke_result_t<Work&> {
    assert(owner_.load(std::memory_order_relaxed) != std::this_thread::get_id() &&
           "journal call re-entered its own queue");
    std::lock_guard lock(mutex_);
    Owner owner(owner_);
    return work();
  }

 private:
  struct Owner {
    explicit Owner(std::atomic<std::thread::id>& slot) : slot_(slot) {
      slot_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Owner() { slot_.store(std::thread::id(), std::memory_order_relaxed); }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    std::atomic<std::thread::id>& slot_;
  };

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_;  // the thread inside run(), for the re-entry check
};

}  // namespace tavrin
