// The one error type of the journal and of the records it keeps: every journal call throws it,
// and so does the validation of a record before it is written or after it is read.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "shared/foundation/error.h"

namespace tavrin {

/// The one error every journal operation throws. It is an error of the agent's domain with code
/// 1601 (the store failed) or 1602 (a checkpoint rule refused the change) and a user info of
/// exactly the description and "runtime_error_code"; it has no failure reason or suggestion.
///
/// A journal error raised after a write began may come from a step after the commit (for example
/// re-applying file permissions): callers treat any journal error of a mutation as "maybe
/// applied" and retry idempotently.
class RuntimeJournalError : public corvel::DomainError {
 public:
  enum class Kind {
    databaseOpen,
    databaseFailure,
    corruptDatabase,
    unsupportedSchema,
    idempotencyConflict,
    planConflict,
    requestConflict,
    invalidTransition,
    recordNotFound,
    boundExceeded,
    unsafeDatabasePath,
  };
  using Payload = std::variant<std::monostate, std::string, std::int64_t>;

  static RuntimeJournalError databaseOpen(std::string sqliteMessage);
  static RuntimeJournalError databaseFailure(std::string message);
  static RuntimeJournalError corruptDatabase(std::string found);
  static RuntimeJournalError unsupportedSchema(std::int64_t versionFound);
  static RuntimeJournalError idempotencyConflict(std::string idempotencyKey);
  static RuntimeJournalError planConflict(std::string identifier);
  static RuntimeJournalError requestConflict(std::string releaseId);
  static RuntimeJournalError invalidTransition(std::string reason);
  static RuntimeJournalError recordNotFound(std::string recordName);
  static RuntimeJournalError boundExceeded(std::string valueName);
  static RuntimeJournalError unsafeDatabasePath();

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  /// Same case with equal payloads.
  friend bool operator==(const RuntimeJournalError& a, const RuntimeJournalError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  RuntimeJournalError(Kind kind, Payload payload);

  Kind kind_;
  Payload payload_;
};

}  // namespace tavrin
