/*
 * Builds journal errors: a static factory fixes the kind and wraps its argument in the payload,
 * and the private constructor derives the rest from those two. The kind selects the agent error
 * code, and kind and payload together give the description. A new kind needs a case in both
 * switches as well as a factory.
 */
#include "agent/records/journal_error.h"

#include <utility>

#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;

// Faults of the database itself share one code, and refusals of a particular record or change
// share the other. With no default label, a compiler that warns about unhandled enumerators can
// point to a kind left out here.
constexpr RuntimeAgentErrorCode codeFor(RuntimeJournalError::Kind kind) {
  using Kind = RuntimeJournalError::Kind;
  switch (kind) {
    case Kind::databaseOpen:
    case Kind::databaseFailure:
    case Kind::corruptDatabase:
    case Kind::unsupportedSchema:
    case Kind::unsafeDatabasePath:
      return RuntimeAgentErrorCode::stateDatabaseFailed;
    case Kind::idempotencyConflict:
    case Kind::planConflict:
    case Kind::requestConflict:
    case Kind::invalidTransition:
    case Kind::recordNotFound:
    case Kind::boundExceeded:
      return RuntimeAgentErrorCode::operationCheckpointFailed;
  }
  return RuntimeAgentErrorCode::stateDatabaseFailed;
}

std::string messageFor(RuntimeJournalError::Kind kind,
                       const RuntimeJournalError::Payload& payload) {
  using Kind = RuntimeJournalError::Kind;
  const std::string* text = std::get_if<std::string>(&payload);
  // s refers either to the payload's text or to this local string, so it stays valid until the
  // return without a copy. A payload that holds no string gives empty text rather than a throw.
  const std::string empty;
  const std::string& s = text != nullptr ? *text : empty;
  switch (kind) {
    case Kind::databaseOpen:
      return "Tavrin could not open the runtime journal: " + s;
    case Kind::databaseFailure:
      return "Tavrin could not update the runtime journal: " + s;
    case Kind::corruptDatabase:
      return "Tavrin found a corrupt runtime journal: " + s;
    // The payload here is a number, so the version is fetched separately: 19 gives "schema 20;
    // found 19." The 20 is part of the text and must be edited when the required schema changes.
    // The braces end the scope of version before the later cases, which may not jump past its
    // initialisation.
    case Kind::unsupportedSchema: {
      const auto* version = std::get_if<std::int64_t>(&payload);
      return "Tavrin requires runtime journal schema 20; found " +
             std::to_string(version != nullptr ? *version : 0) + ".";
    }
    case Kind::idempotencyConflict:
      return "Idempotency key " + s + " was already used for a different request.";
    case Kind::planConflict:
      return "Release " + s + " was already recorded with a different runtime plan.";
    case Kind::requestConflict:
      return "Release " + s + " was already recorded by a different deployment request.";
    case Kind::invalidTransition:
      return "The runtime operation cannot transition: " + s;
    case Kind::recordNotFound:
      return "Runtime journal record " + s + " was not found.";
    case Kind::boundExceeded:
      return "Runtime journal value " + s + " exceeds its bound.";
    case Kind::unsafeDatabasePath:
      return "Tavrin refused an unsafe runtime journal path.";
  }
  return "Runtime journal failure.";
}

// The constructor passes the same codeFor result to the base class, so the code stored here and
// the error's own code cannot differ.
corvel::UserInfo userInfoFor(RuntimeJournalError::Kind kind,
                             const RuntimeJournalError::Payload& payload) {
  corvel::UserInfo info;
  info.emplace(std::string(corvel::kLocalizedDescriptionKey), messageFor(kind, payload));
  info.emplace(std::string(corvel::RuntimeAgentErrors::kRuntimeErrorCodeKey),
               corvel::rawValue(codeFor(kind)));
  return info;
}

}  // namespace

// The base is initialised before the members, so userInfoFor reads the payload while it is still
// intact; only afterwards is it moved into payload_.
RuntimeJournalError::RuntimeJournalError(Kind kind, Payload payload)
    : corvel::DomainError(std::string(corvel::RuntimeAgentErrors::domain),
                          corvel::rawValue(codeFor(kind)), userInfoFor(kind, payload)),
      kind_(kind),
      payload_(std::move(payload)) {}

RuntimeJournalError RuntimeJournalError::databaseOpen(std::string sqliteMessage) {
  return {Kind::databaseOpen, std::move(sqliteMessage)};
}
RuntimeJournalError RuntimeJournalError::databaseFailure(std::string message) {
  return {Kind::databaseFailure, std::move(message)};
}
RuntimeJournalError RuntimeJournalError::corruptDatabase(std::string found) {
  return {Kind::corruptDatabase, std::move(found)};
}
// Stored as a number, not as text, because messageFor looks for std::int64_t in the payload.
RuntimeJournalError RuntimeJournalError::unsupportedSchema(std::int64_t versionFound) {
  return {Kind::unsupportedSchema, versionFound};
}
RuntimeJournalError RuntimeJournalError::idempotencyConflict(std::string idempotencyKey) {
  return {Kind::idempotencyConflict, std::move(idempotencyKey)};
}
RuntimeJournalError RuntimeJournalError::planConflict(std::string identifier) {
  return {Kind::planConflict, std::move(identifier)};
}
RuntimeJournalError RuntimeJournalError::requestConflict(std::string releaseId) {
  return {Kind::requestConflict, std::move(releaseId)};
}
RuntimeJournalError RuntimeJournalError::invalidTransition(std::string reason) {
  return {Kind::invalidTransition, std::move(reason)};
}
RuntimeJournalError RuntimeJournalError::recordNotFound(std::string recordName) {
  return {Kind::recordNotFound, std::move(recordName)};
}
// Takes the name of the value, not its contents, since the name goes into the message, as with
// "datastore_generation_switch".
RuntimeJournalError RuntimeJournalError::boundExceeded(std::string valueName) {
  return {Kind::boundExceeded, std::move(valueName)};
}
RuntimeJournalError RuntimeJournalError::unsafeDatabasePath() {
  return {Kind::unsafeDatabasePath, std::monostate{}};
}

}  // namespace tavrin
