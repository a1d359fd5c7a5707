// SQLite's C interface behind the journal's three types; every failure becomes a journal error.
#include "agent/journal/journal_database.h"

#include <sqlite3.h>

#include <cstring>
#include <limits>

namespace tavrin {
namespace {

// SQLite owns the message and may overwrite it on the next call on the connection, so it is copied
// at once.
std::string connectionMessage(sqlite3* database) {
  const char* message = database != nullptr ? sqlite3_errmsg(database) : nullptr;
  return message != nullptr ? std::string(message) : std::string("unknown SQLite error");
}

// Fractions are kept: 1500 ms after the epoch becomes 1.5. Times before 1970 come out negative.
double secondsSince1970(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

RuntimeJournalError runtimeJournalSQLiteError(int resultCode, std::string message) {
  // The connection reports extended codes, which keep the primary code in the low byte.
  // SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11, SQLITE_CORRUPT; comparing the whole code
  // would miss it.
  const int primary = resultCode & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    return RuntimeJournalError::corruptDatabase(std::move(message));
  }
  return RuntimeJournalError::databaseFailure(std::move(message));
}

// --- RuntimeJournalStatement -----------------------------------------------------------------

RuntimeJournalStatement::RuntimeJournalStatement(RuntimeJournalDatabase* owner, sqlite3* database,
                                                 Entry entry)
    : owner_(owner), database_(database), statement_(entry.mapped()), entry_(std::move(entry)) {}

// The source is marked finalized, so its destructor does not hand back an entry it no longer owns.
// Exactly one object returns the statement to the cache.
RuntimeJournalStatement::RuntimeJournalStatement(RuntimeJournalStatement&& other) noexcept
    : owner_(other.owner_),
      database_(other.database_),
      statement_(std::exchange(other.statement_, nullptr)),
      entry_(std::move(other.entry_)),
      finalized_(std::exchange(other.finalized_, true)) {}

RuntimeJournalStatement::~RuntimeJournalStatement() { finalize(); }

// Reads the connection's latest message, so it has to run before another SQLite call on that
// connection replaces it.
void RuntimeJournalStatement::fail(int resultCode) const {
  throw runtimeJournalSQLiteError(resultCode, connectionMessage(database_));
}

void RuntimeJournalStatement::check(int resultCode) const {
  if (resultCode != SQLITE_OK) fail(resultCode);
}

void RuntimeJournalStatement::bindText(int index, std::optional<std::string_view> value) {
  if (!value) {
    check(sqlite3_bind_null(statement_, index));
    return;
  }
  // A null pointer would bind NULL, so empty text points at a literal. Text ends at its first
  // NUL, as a C string would.
  const char* text = value->empty() ? "" : value->data();
  // The search is limited to the view's size, since a view need not end in a NUL. The five bytes
  // "ab\0cd" bind as the two bytes "ab".
  const std::size_t length = ::strnlen(text, value->size());
  check(sqlite3_bind_text64(statement_, index, text, length, SQLITE_TRANSIENT, SQLITE_UTF8));
}

void RuntimeJournalStatement::bindInt(int index, std::int64_t value) {
  check(sqlite3_bind_int64(statement_, index, value));
}

void RuntimeJournalStatement::bindUInt64(int index, std::optional<std::uint64_t> value) {
  if (!value) {
    check(sqlite3_bind_null(statement_, index));
    return;
  }
  // Checked before the cast, which would turn 9223372036854775808 into a negative number.
  if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw RuntimeJournalError::boundExceeded("sqlite_integer");
  }
  check(sqlite3_bind_int64(statement_, index, static_cast<std::int64_t>(*value)));
}

void RuntimeJournalStatement::bindDate(int index,
                                       std::optional<std::chrono::system_clock::time_point> value) {
  if (!value) {
    check(sqlite3_bind_null(statement_, index));
    return;
  }
  check(sqlite3_bind_double(statement_, index, secondsSince1970(*value)));
}

void RuntimeJournalStatement::bindData(int index, std::span<const std::uint8_t> value) {
  if (value.empty()) {
    // A null pointer would bind NULL; an empty value is a zero-length blob.
    check(sqlite3_bind_zeroblob(statement_, index, 0));
    return;
  }
  // Lengths past SQLite's limit come back as SQLITE_TOOBIG, a failed update.
  check(sqlite3_bind_blob64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

// False means only SQLITE_DONE. Any other code, such as SQLITE_BUSY after the timeout, throws, so
// a loop over step cannot take a failure for the end of the rows.
bool RuntimeJournalStatement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  fail(result);
}

void RuntimeJournalStatement::run() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_DONE) return;
  if (result == SQLITE_ROW) throw RuntimeJournalError::databaseFailure("unexpected result row");
  fail(result);
}

void RuntimeJournalStatement::reset() {
  // sqlite3_reset repeats the error of a failed last step, so calling this after such a step
  // throws again, before the bindings are cleared.
  check(sqlite3_reset(statement_));
  sqlite3_clear_bindings(statement_);
}

std::string RuntimeJournalStatement::requiredString(int column) const {
  // A caller that must tell NULL from empty text needs optionalString or isNull.
  return optionalString(column).value_or(std::string());
}

std::vector<std::uint8_t> RuntimeJournalStatement::requiredData(int column) const {
  // The pointer is fetched before the length, the order SQLite recommends. A zero-length blob
  // gives a null pointer and ends up as empty data, the same as NULL.
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  if (bytes == nullptr || length <= 0) return {};
  return {bytes, bytes + length};
}

std::optional<std::string> RuntimeJournalStatement::optionalString(int column) const {
  // Reading the text first may convert the value to UTF-8, and the length must be that of the
  // converted form: an integer 42 reads as "42" with length 2. The copy is needed because the
  // pointer dies with the next step or reset.
  const auto* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) return std::nullopt;
  const int length = sqlite3_column_bytes(statement_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

std::int64_t RuntimeJournalStatement::int64Column(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double RuntimeJournalStatement::doubleColumn(int column) const {
  return sqlite3_column_double(statement_, column);
}

bool RuntimeJournalStatement::isNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

void RuntimeJournalStatement::finalize() {
  if (finalized_) return;
  // The flag is set before the entry is given away, so the destructor does nothing after an
  // explicit finalize. The handle is cleared because the statement may soon serve another user or
  // be destroyed.
  finalized_ = true;
  statement_ = nullptr;
  owner_->recycle(std::move(entry_));
}

// --- RuntimeJournalDatabase ------------------------------------------------------------------

RuntimeJournalDatabase::RuntimeJournalDatabase(const std::filesystem::path& path) {
  sqlite3* handle = nullptr;
  const int result =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (result != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is copied first, as closing frees it.
    std::string message = connectionMessage(handle);
    if (handle != nullptr) sqlite3_close_v2(handle);
    throw RuntimeJournalError::databaseOpen(std::move(message));
  }
  handle_ = handle;
  sqlite3_extended_result_codes(handle_, 1);
  sqlite3_busy_timeout(handle_, 5000);
}

RuntimeJournalDatabase::~RuntimeJournalDatabase() { close(); }

void RuntimeJournalDatabase::close() {
  if (closed_) return;
  // Only idle statements are in the cache. One still in use keeps the SQLite connection alive
  // behind sqlite3_close_v2 until recycle sees closed_ and finalizes it; this object must still
  // exist at that point.
  for (auto& [text, statement] : cachedStatements_) sqlite3_finalize(statement);
  cachedStatements_.clear();
  for (sqlite3_stmt*& statement : kept_) sqlite3_finalize(std::exchange(statement, nullptr));
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
  handle_ = nullptr;
  closed_ = true;
}

sqlite3* RuntimeJournalDatabase::requireOpen() const {
  if (handle_ == nullptr) throw RuntimeJournalError::databaseFailure("database is closed");
  return handle_;
}

RuntimeJournalStatement RuntimeJournalDatabase::prepare(std::string_view sql) {
  sqlite3* database = requireOpen();
  // Extracting takes the entry out of the cache, so two live statements never share one handle. A
  // second prepare of the same text meanwhile finds no entry, or another one, and compiles its own
  // if needed.
  if (auto cached = cachedStatements_.find(sql); cached != cachedStatements_.end()) {
    return RuntimeJournalStatement(this, database, cachedStatements_.extract(cached));
  }
  std::string text(sql);
  sqlite3_stmt* statement = nullptr;
  // The length -1 reads up to the NUL, which is why the view was copied into a string. The
  // persistent flag tells SQLite that the statement will be kept for long.
  const int result = sqlite3_prepare_v3(database, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                                        &statement, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw runtimeJournalSQLiteError(result, connectionMessage(database));
  }
  // Text that is empty or only a comment compiles to nothing yet returns SQLITE_OK. That code is
  // not a corruption code, so the error becomes databaseFailure.
  if (statement == nullptr) {
    throw runtimeJournalSQLiteError(result, connectionMessage(database));
  }
  // Its entry is made once, here, and moves between the cache and its users from now on.
  journal_detail::StatementCache made;
  // Until the entry exists nothing else owns the compiled statement, so a failed allocation has to
  // finalize it here.
  try {
    made.emplace(std::move(text), statement);
  } catch (...) {
    sqlite3_finalize(statement);
    throw;
  }
  return RuntimeJournalStatement(this, database, made.extract(made.begin()));
}

void RuntimeJournalDatabase::recycle(RuntimeJournalStatement::Entry entry) noexcept {
  if (entry.empty()) return;
  sqlite3_stmt* statement = entry.mapped();
  // A statement that stopped on an error reports it again from reset; it was already thrown.
  sqlite3_reset(statement);
  // Clearing drops the copies SQLite made of bound text and blobs, and keeps old values from
  // reaching the next user of the statement.
  sqlite3_clear_bindings(statement);
  // With 256 idle statements held, a further one is finalized and no older one is evicted.
  // Statements in use do not count, being outside the cache.
  if (closed_ || cachedStatements_.size() >= kCachedStatementLimit) {
    sqlite3_finalize(statement);
    return;
  }
  try {
    cachedStatements_.insert(std::move(entry));  // only a rehash allocates
  } catch (...) {
    sqlite3_finalize(statement);
  }
}

void RuntimeJournalDatabase::runKept(Kept which) {
  sqlite3* database = requireOpen();
  // The order must match Kept, whose value is the index here and in kept_: begin is 0, commit 1,
  // rollback 2.
  static constexpr const char* kTexts[] = {"BEGIN IMMEDIATE TRANSACTION", "COMMIT", "ROLLBACK"};
  const auto index = static_cast<std::size_t>(which);
  // A reference to the slot, so the handle compiled below stays there for the next call. After a
  // failed compile the slot is null again and the next call retries.
  sqlite3_stmt*& statement = kept_[index];
  if (statement == nullptr) {
    const int prepared = sqlite3_prepare_v3(database, kTexts[index], -1,
                                            SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (prepared != SQLITE_OK) {
      sqlite3_finalize(std::exchange(statement, nullptr));
      throw runtimeJournalSQLiteError(prepared, connectionMessage(database));
    }
  }
  const int result = sqlite3_step(statement);
  if (result == SQLITE_DONE) {
    // Without the reset the statement would stay at its end and not be ready for the next
    // transaction.
    sqlite3_reset(statement);
    return;
  }
  // The message before the reset, as the exec interface reports it.
  std::string message = connectionMessage(database);
  sqlite3_reset(statement);
  throw runtimeJournalSQLiteError(result, std::move(message));
}

void RuntimeJournalDatabase::execute(std::string_view sql) {
  sqlite3* database = requireOpen();
  const std::string text(sql);
  char* error = nullptr;
  // Statements run in order and stop at the first error. Outside a transaction, those before it
  // have already taken effect.
  const int result = sqlite3_exec(database, text.c_str(), nullptr, nullptr, &error);
  if (result == SQLITE_OK) return;
  // The message is allocated by SQLite, so it is copied before sqlite3_free releases it; freeing
  // null does nothing.
  std::string message = error != nullptr ? std::string(error) : connectionMessage(database);
  sqlite3_free(error);
  throw runtimeJournalSQLiteError(result, std::move(message));
}

std::optional<std::int64_t> RuntimeJournalDatabase::scalarInt(std::string_view sql) {
  RuntimeJournalStatement statement = prepare(sql);
  if (!statement.step()) return std::nullopt;
  // The value is taken before the statement's destructor resets it and the row is gone.
  return statement.int64Column(0);
}

std::optional<std::string> RuntimeJournalDatabase::scalarString(std::string_view sql) {
  RuntimeJournalStatement statement = prepare(sql);
  if (!statement.step()) return std::nullopt;
  return statement.optionalString(0);
}

void RuntimeJournalDatabase::commitOrRollback() {
  try {
    runKept(Kept::commit);
  } catch (const RuntimeJournalError& error) {
    rollbackIgnoringErrors();
    // The wrapper lets transaction() tell a failed commit from a failed body: it unwraps the error
    // without a second rollback.
    throw CommitFailed{error};
  }
}

void RuntimeJournalDatabase::rollbackIgnoringErrors() noexcept {
  // After close there is no connection to roll back on, so nothing is attempted.
  if (handle_ == nullptr) return;
  // The body's (or the commit's) error is the one that matters; a failed rollback adds nothing.
  try {
    // SQLite ends the transaction by itself on some errors, such as a full disk, and ROLLBACK then
    // fails because none is active. As this function is noexcept, that error must not leave it.
    runKept(Kept::rollback);
  } catch (...) {
    // Dropped, as above.
  }
}

}  // namespace tavrin
