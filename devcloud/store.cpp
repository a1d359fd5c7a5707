#include "devcloud/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvel::devcloud {
namespace {

// Each entry brings the schema from version N to N+1; entries are never changed once shipped.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);

CREATE TABLE users(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE orgs(id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE memberships(
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL, user_id TEXT NOT NULL, role TEXT NOT NULL,
  status TEXT NOT NULL, created_at INTEGER NOT NULL, UNIQUE(org_id, user_id));
CREATE TABLE refresh_families(
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE access_tokens(
  token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, family_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE refresh_tokens(
  token_hash TEXT PRIMARY KEY, family_id TEXT NOT NULL, current INTEGER NOT NULL,
  expires_at INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE refresh_replays(
  idempotency_key TEXT PRIMARY KEY, presented_hash TEXT NOT NULL,
  issued_refresh_hash TEXT NOT NULL, answer TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE passwordless_codes(
  code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, verifier_hash TEXT NOT NULL,
  return_url TEXT, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);

CREATE TABLE enrollment_intents(
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL, user_id TEXT NOT NULL, device_name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE, expires_at INTEGER NOT NULL, device_id TEXT,
  public_key TEXT, revoked INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE devices(
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL, owner_user_id TEXT NOT NULL, name TEXT NOT NULL,
  region TEXT, public_key TEXT NOT NULL, hosting_state TEXT NOT NULL,
  active_app_ids TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE device_sessions(
  token_hash TEXT PRIMARY KEY, device_id TEXT NOT NULL, expires_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE session_challenges(
  id TEXT PRIMARY KEY, device_id TEXT NOT NULL, nonce TEXT NOT NULL, message TEXT NOT NULL,
  expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE desktop_versions(
  device_id TEXT NOT NULL, build INTEGER NOT NULL, version TEXT NOT NULL, channel TEXT NOT NULL,
  reported_at INTEGER NOT NULL, PRIMARY KEY(device_id, build));

CREATE TABLE signing_keys(
  key_id TEXT PRIMARY KEY, purpose TEXT NOT NULL, status TEXT NOT NULL,
  public_key TEXT NOT NULL UNIQUE, private_key TEXT NOT NULL, position INTEGER NOT NULL);
CREATE TABLE keyset_versions(
  version INTEGER PRIMARY KEY, payload TEXT NOT NULL, envelope TEXT NOT NULL,
  created_at INTEGER NOT NULL);

CREATE TABLE apps(
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL, name TEXT NOT NULL, slug TEXT NOT NULL UNIQUE,
  placement_device_id TEXT NOT NULL, access_mode TEXT NOT NULL,
  sharing_contract_version INTEGER NOT NULL, address_revision INTEGER NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE capsules(
  app_id TEXT NOT NULL, id TEXT NOT NULL, device_id TEXT NOT NULL, request TEXT NOT NULL,
  answer TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY(app_id, id));
CREATE TABLE runtime_instances(
  id TEXT PRIMARY KEY, app_id TEXT NOT NULL, device_id TEXT NOT NULL, capsule_id TEXT NOT NULL,
  request TEXT NOT NULL, record TEXT NOT NULL, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE TABLE runtime_states(
  app_id TEXT PRIMARY KEY, device_id TEXT NOT NULL, active_runtime_instance_id TEXT NOT NULL,
  previous_runtime_instance_id TEXT, activation_generation INTEGER NOT NULL,
  idempotency_key TEXT NOT NULL, request TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE route_bindings(
  id TEXT PRIMARY KEY, app_id TEXT NOT NULL, kind TEXT NOT NULL, hostname TEXT NOT NULL,
  device_id TEXT NOT NULL, capsule_id TEXT NOT NULL, status TEXT NOT NULL,
  route_version INTEGER NOT NULL, route_contract_version INTEGER NOT NULL,
  runtime_instance_id TEXT, activation_generation INTEGER NOT NULL, expires_at INTEGER,
  policy TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE UNIQUE INDEX route_bindings_one_default ON route_bindings(app_id) WHERE kind = 'default';

CREATE TABLE idempotency(
  scope TEXT NOT NULL, route TEXT NOT NULL, key TEXT NOT NULL, fingerprint TEXT NOT NULL,
  status INTEGER NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL,
  PRIMARY KEY(scope, route, key));
)sql",
    R"sql(
CREATE TABLE cli_authorizations(
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL, user_id TEXT NOT NULL, device_id TEXT NOT NULL,
  status TEXT NOT NULL, scopes TEXT NOT NULL, credential_hash TEXT NOT NULL,
  previous_credential_hash TEXT, sealed_current TEXT, created_at INTEGER NOT NULL,
  last_used_at INTEGER, revoked_at INTEGER);
CREATE INDEX cli_authorizations_by_device ON cli_authorizations(user_id, device_id, status);
CREATE TABLE cli_access_tokens(
  token_hash TEXT PRIMARY KEY, authorization_id TEXT NOT NULL, expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
)sql",
    R"sql(
CREATE TABLE billing_accounts(
  org_id TEXT PRIMARY KEY, plan TEXT NOT NULL, status TEXT NOT NULL, entitlement TEXT NOT NULL,
  cancel_at_period_end INTEGER NOT NULL, selection_mode TEXT NOT NULL,
  selection_version INTEGER NOT NULL, selected_app_ids TEXT NOT NULL,
  selection_effective_at INTEGER, invoices TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE billing_sessions(
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL, kind TEXT NOT NULL, client_request_id TEXT NOT NULL,
  url TEXT NOT NULL, plan TEXT, completed INTEGER NOT NULL, created_at INTEGER NOT NULL,
  UNIQUE(org_id, client_request_id));
CREATE TABLE custom_domains(
  route_binding_id TEXT PRIMARY KEY, app_id TEXT NOT NULL, hostname TEXT NOT NULL UNIQUE,
  dns_record_value TEXT NOT NULL, production INTEGER NOT NULL, cloudflare_managed INTEGER NOT NULL,
  domain_status TEXT NOT NULL, tls_status TEXT NOT NULL, verified INTEGER NOT NULL,
  last_sync_at INTEGER, last_error TEXT, requested_expires_at INTEGER,
  created_at INTEGER NOT NULL);
CREATE TABLE dns_records(
  hostname TEXT PRIMARY KEY, type TEXT NOT NULL, value TEXT NOT NULL, created_at INTEGER NOT NULL);
)sql",
    R"sql(
CREATE TABLE teams(
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL, name TEXT NOT NULL, description TEXT,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE team_members(
  team_id TEXT NOT NULL, membership_id TEXT NOT NULL, PRIMARY KEY(team_id, membership_id));
CREATE TABLE app_access(
  app_id TEXT PRIMARY KEY, access_epoch INTEGER NOT NULL, password_hash TEXT,
  password_updated_at INTEGER);
CREATE TABLE app_shares(
  id TEXT PRIMARY KEY, app_id TEXT NOT NULL, email TEXT NOT NULL, user_id TEXT,
  principal_kind TEXT NOT NULL, state TEXT NOT NULL, delivery_status TEXT NOT NULL,
  delivery_attempts INTEGER NOT NULL, invitation_token_hash TEXT, invitation_expires_at INTEGER,
  accepted_at INTEGER, revoked_at INTEGER, created_at INTEGER NOT NULL);
CREATE TABLE app_team_grants(
  id TEXT PRIMARY KEY, app_id TEXT NOT NULL, team_id TEXT NOT NULL, created_at INTEGER NOT NULL,
  UNIQUE(app_id, team_id));
CREATE TABLE app_access_activity(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, app_id TEXT NOT NULL,
  action TEXT NOT NULL, actor_label TEXT NOT NULL, occurred_at INTEGER NOT NULL,
  succeeded INTEGER NOT NULL, safe_reason TEXT);
CREATE TABLE owner_launches(
  token_hash TEXT PRIMARY KEY, app_id TEXT NOT NULL, user_id TEXT NOT NULL,
  hostname TEXT NOT NULL, return_path TEXT NOT NULL, expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
)sql",
};

// Reduces SQLite's storage classes to the three of SqlValue. Floats and blobs take the default
// branch and come out as text, so a stored 1.5 reads as the string "1.5".
SqlValue columnValue(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, index));
    default: {
      // The text call comes before the size call: it may convert the value to UTF-8, and the byte
      // count then describes the converted form. Using the count keeps text with embedded NUL
      // bytes whole.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      int size = sqlite3_column_bytes(statement, index);
      // A null pointer must not reach the std::string constructor, hence the empty literal in its
      // place.
      return std::string(text ? text : "", static_cast<std::size_t>(size));
    }
  }
}

}  // namespace

// The two vectors run in parallel: names[i] labels values[i]. They must have the same length,
// since value() finds the index in one and reads the other with it.
Row::Row(std::vector<std::string> names, std::vector<SqlValue> values)
    : names_(std::move(names)), values_(std::move(values)) {}

// Compares names exactly, case included, and the first match wins: of two result columns both
// called id, the second can't be reached, so give it an alias in the SQL. The reference is valid
// as long as the row is.
const SqlValue& Row::value(std::string_view column) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == column) return values_[i];
  }
  // A missing column is a mismatch between the SQL and its reader, so it throws even from the
  // optional getters; those return nothing only for a column that exists.
  throw StoreError("no column " + std::string(column) + " in the result");
}

bool Row::isNull(std::string_view column) const {
  return std::holds_alternative<std::nullptr_t>(value(column));
}

// For columns that can't be NULL. An integer is accepted too and comes back in decimal, because
// the work is left to optionalText().
std::string Row::text(std::string_view column) const {
  auto out = optionalText(column);
  if (!out) throw StoreError("column " + std::string(column) + " is null");
  return *out;
}

std::optional<std::string> Row::optionalText(std::string_view column) const {
  const auto& v = value(column);
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  // An integer 42 becomes "42", which leaves NULL as the one value that yields nothing.
  if (const auto* number = std::get_if<std::int64_t>(&v)) return std::to_string(*number);
  return std::nullopt;
}

// Stricter than text(): nothing is parsed, so a column holding the string "42" throws just as NULL
// does.
std::int64_t Row::integer(std::string_view column) const {
  auto out = optionalInteger(column);
  if (!out) throw StoreError("column " + std::string(column) + " is not an integer");
  return *out;
}

// Text and NULL both give nullopt here; where the difference matters, ask isNull().
std::optional<std::int64_t> Row::optionalInteger(std::string_view column) const {
  const auto& v = value(column);
  if (const auto* number = std::get_if<std::int64_t>(&v)) return *number;
  return std::nullopt;
}

Store::Store(const std::filesystem::path& path) {
  // Made owner-only before SQLite opens it: the file holds signing keys and token hashes.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw StoreError("open " + path.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  // SQLITE_OPEN_CREATE is not needed, as the file exists by now; an empty file counts as an empty
  // database. NOMUTEX drops SQLite's own lock around the connection, so two threads must not use
  // this object at once.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed. The
    // message belongs to that handle, so it is copied before the close. No handle at all means
    // that its memory could not be allocated.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("open " + path.string() + ": " + message);
  }
  // Set before the first statement, so that even the switch to WAL waits up to 5000 ms for another
  // process's lock instead of failing at once.
  sqlite3_busy_timeout(db_, 5000);
  // WAL mode is recorded in the file, while the two settings below last only as long as the
  // connection and must be made on each open. SQLite ignores a change of foreign_keys inside a
  // transaction, so it can't move into a migration.
  execute("PRAGMA journal_mode = WAL");
  execute("PRAGMA synchronous = NORMAL");
  execute("PRAGMA foreign_keys = ON");
  migrate();
}

// Statements go first: sqlite3_close() refuses with SQLITE_BUSY while one is still alive, and the
// connection would stay open.
Store::~Store() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

// Reads the connection's latest error, so call it straight after the failing call; another SQLite
// call in between can replace the message.
void Store::fail(std::string_view what) {
  throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db_));
}

// Compiles each distinct SQL text once and keeps it until the store closes. Nothing is evicted, so
// pass varying data as bound values: SQL with the values written into it would add an entry for
// each new value.
sqlite3_stmt* Store::prepared(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* statement = nullptr;
  // The length is passed because a string_view need not end in NUL. Only the first statement of
  // the text is compiled and the rest is ignored, which is why the multi-statement migrations go
  // through sqlite3_exec() instead.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    fail("prepare " + std::string(sql.substr(0, 60)));
  }
  // Reached only after a successful compile, so a failing text is compiled again on its next use.
  statements_.emplace(std::string(sql), statement);
  return statement;
}

// Collects the whole result before returning. The rows therefore own their data, and a caller
// looping over them may run the same SQL again without disturbing the shared statement.
std::vector<Row> Store::query(std::string_view sql, const std::vector<SqlValue>& values) {
  sqlite3_stmt* statement = prepared(sql);
  // A cached statement may still be in mid-run if an earlier call left by an exception, and
  // binding to it would then fail. Reset does not drop old bindings, so they are cleared as well:
  // a parameter without a value is NULL rather than the previous call's value.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Parameters count from 1 while columns count from 0: values[0] fills the first placeholder.
    int index = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(statement, index);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(statement, index, v);
          } else {
            // SQLITE_TRANSIENT makes SQLite copy the text, since the binding stays on the cached
            // statement after the caller's values are gone. An empty string has a non-null data
            // pointer and so is bound as '' and not as NULL.
            return sqlite3_bind_text(statement, index, v.data(), static_cast<int>(v.size()),
                                     SQLITE_TRANSIENT);
          }
        },
        values[i]);
    // More values than the statement has placeholders ends here with a range error; fewer values
    // raise no error.
    if (rc != SQLITE_OK) fail("bind");
  }
  std::vector<Row> rows;
  std::vector<std::string> names;
  // Statements without a result, such as INSERT, have zero columns, so names stays empty and the
  // loop below produces no rows.
  for (int i = 0; i < sqlite3_column_count(statement); ++i) {
    names.emplace_back(sqlite3_column_name(statement, i));
  }
  while (true) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // Ends the failed run so that the statement holds no lock while the error travels up. Reset
      // reports the step's error again, so fail() still finds the right message.
      sqlite3_reset(statement);
      fail("step " + std::string(sql.substr(0, 60)));
    }
    std::vector<SqlValue> row;
    for (int i = 0; i < static_cast<int>(names.size()); ++i)
      row.push_back(columnValue(statement, i));
    rows.emplace_back(names, std::move(row));
  }
  sqlite3_reset(statement);
  return rows;
}

// Every row is still read and the first one kept, without a complaint about the others. Where
// several can match, the SQL needs an ORDER BY to settle which one comes back.
std::optional<Row> Store::queryOne(std::string_view sql, const std::vector<SqlValue>& values) {
  auto rows = query(sql, values);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int Store::execute(std::string_view sql, const std::vector<SqlValue>& values) {
  query(sql, values);
  return sqlite3_changes(db_);
}

// Takes the write lock at once, so waiting for another process happens here under the busy
// timeout. A plain BEGIN that reads first and writes later can be refused in the middle of its
// work. Transactions don't nest: a second begin() throws.
void Store::begin() { execute("BEGIN IMMEDIATE"); }
void Store::commit() { execute("COMMIT"); }
// Some errors, a full disk for one, make SQLite roll back by itself. Autocommit is then on again
// and there is nothing left to undo. Going around execute() keeps a failure here from replacing
// the error that led to the rollback.
void Store::rollback() {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The file's user_version holds the number of migrations already applied, 0 in a new file. With
// the four entries above, a file at version 1 runs entries 1, 2 and 3 and ends at 4; a file at 4
// runs none. New schema changes are appended at the end.
void Store::migrate() {
  auto version = queryOne("PRAGMA user_version")->integer("user_version");
  constexpr auto kCount = static_cast<std::int64_t>(std::size(kMigrations));
  // A higher number means tables this build doesn't know, so it stops before touching them.
  if (version > kCount) {
    throw StoreError("the state file was written by a newer devcloud (schema " +
                     std::to_string(version) + ")");
  }
  for (; version < kCount; ++version) {
    char* error = nullptr;
    std::string script = std::string("BEGIN;") + kMigrations[version] +
                         "PRAGMA user_version = " + std::to_string(version + 1) + ";COMMIT;";
    // Execution stops at the first failing statement, before COMMIT, which leaves the transaction
    // open for rollback() to end. Earlier entries are already committed and stay.
    if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // SQLite allocated this text, so it is copied and then released with sqlite3_free().
      std::string message = error ? error : "unknown error";
      sqlite3_free(error);
      rollback();
      throw StoreError("migrating the state file: " + message);
    }
  }
}

// Only an absent value turns into NULL; an empty string stays an empty string.
SqlValue sqlText(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// As with text, a present 0 is bound as 0 and only absence gives NULL.
SqlValue sqlInteger(const std::optional<std::int64_t>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace corvel::devcloud
