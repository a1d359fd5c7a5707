// devcloud's state: one SQLite file in its state directory, so the local default survives a
// restart. Only the server's one thread touches it, and each request runs in one transaction,
// so a request either happens whole or not at all. WAL with synchronous=NORMAL: a crash of the
// process loses nothing committed; a power loss may lose the last commits.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvel::devcloud {

/// A SQLite failure; never reaches a client as anything but an internal error.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

/// One result row, read by column name or index.
class Row {
 public:
  Row(std::vector<std::string> names, std::vector<SqlValue> values);
  bool isNull(std::string_view column) const;
  std::string text(std::string_view column) const;
  std::optional<std::string> optionalText(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;
  std::optional<std::int64_t> optionalInteger(std::string_view column) const;

 private:
  const SqlValue& value(std::string_view column) const;
  std::vector<std::string> names_;
  std::vector<SqlValue> values_;
};

class Store {
 public:
  /// Opens (creating when missing) `path` with mode 0600 and brings its schema up to date.
  explicit Store(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Runs one statement with bound values; returns the rows it produced.
  std::vector<Row> query(std::string_view sql, const std::vector<SqlValue>& values = {});
  std::optional<Row> queryOne(std::string_view sql, const std::vector<SqlValue>& values = {});
  /// Runs one statement; returns the number of rows it changed.
  int execute(std::string_view sql, const std::vector<SqlValue>& values = {});

  void begin();
  void commit();
  void rollback();  // never throws

 private:
  sqlite3_stmt* prepared(std::string_view sql);
  void migrate();
  [[noreturn]] void fail(std::string_view what);

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

/// Runs `work` inside one transaction of `store`, rolling back when it throws.
template <class F>
auto inTransaction(Store& store, F&& work) {
  store.begin();
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      store.commit();
    } else {
      auto result = work();
      store.commit();
      return result;
    }
  } catch (...) {
    store.rollback();
    throw;
  }
}

/// Optional text as a bound value: absent becomes NULL.
SqlValue sqlText(const std::optional<std::string>& value);
SqlValue sqlInteger(const std::optional<std::int64_t>& value);

}  // namespace corvel::devcloud
