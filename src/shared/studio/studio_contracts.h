// The database studio's session and operation records: what the desktop application asks for,
// what the agent answers and records. Plain values compared field by field, encoded as JSON
// objects with snake_case keys. Decoding checks shape only; requests are checked by validate(),
// which throws the studio's one invalid-field error naming the first bad field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/database/database_kinds.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace corvel {

namespace RuntimeDatabaseStudioV1 {
inline constexpr std::int64_t contractVersion = 1;
inline constexpr std::int64_t defaultInteractiveRowLimit = 1000;
inline constexpr std::int64_t maximumInteractiveRowLimit = 10000;
inline constexpr std::int64_t defaultTablePageSize = 100;
inline constexpr std::int64_t maximumTablePageSize = 1000;
// Time spans in seconds.
inline constexpr double defaultStatementTimeoutSeconds = 60;
inline constexpr double maximumStatementTimeoutSeconds = 600;
inline constexpr double sessionIdleLifetime = 1800;
inline constexpr double sessionHardLifetime = 28800;
inline constexpr double writeUnlockLifetime = 900;
inline constexpr std::int64_t maximumFrameBytes = 4194304;
inline constexpr std::int64_t maximumSQLBytes = 8388608;
/// Stands for the managed database's owner role in an ownership change; the agent substitutes it.
inline constexpr std::string_view managedOwnerTarget = "__tavrin_managed_owner__";
}  // namespace RuntimeDatabaseStudioV1

namespace StudioContractValidationV1 {
/// The agent's invalidRequest error (1002) with the studio's message and the failure reason
/// "Invalid field: <field>."; the caller throws it.
DomainError invalid(std::string_view field);
/// 1 to 128 UTF-8 bytes, every code point a letter, mark or digit (any script) or one of
/// "-", "_", ".", ":". Throws invalid(field) otherwise.
void identifier(std::string_view value, std::string_view field);
/// 1 to 256 UTF-8 bytes, no NUL, no control or format character. Throws invalid(field).
void databaseName(std::string_view value, std::string_view field);
/// "sha256:" followed by exactly 64 hexadecimal digits of either case (full-width forms count).
[[nodiscard]] bool isSHA256(std::string_view value);
}  // namespace StudioContractValidationV1

/// Why a studio operation failed; carried beside a safe message, never with texts of its own.
enum class StudioErrorCodeV1 {
  invalidRequest,
  sessionExpired,
  sessionClosed,
  databaseUnavailable,
  credentialRejected,
  readOnly,
  authorizationDenied,
  queryFailed,
  queryTimedOut,
  cancelled,
  rowConflict,
  schemaDrift,
  unsupportedObject,
  sqliteWriterBusy,
  applicationResumeFailed,
  importFailed,
  exportFailed,
  dockerUnavailable,
  internalFailure,
};

inline constexpr std::pair<StudioErrorCodeV1, std::string_view> kStudioErrorCodeV1Names[] = {
    {StudioErrorCodeV1::invalidRequest, "invalid_request"},
    {StudioErrorCodeV1::sessionExpired, "session_expired"},
    {StudioErrorCodeV1::sessionClosed, "session_closed"},
    {StudioErrorCodeV1::databaseUnavailable, "database_unavailable"},
    {StudioErrorCodeV1::credentialRejected, "credential_rejected"},
    {StudioErrorCodeV1::readOnly, "read_only"},
    {StudioErrorCodeV1::authorizationDenied, "authorization_denied"},
    {StudioErrorCodeV1::queryFailed, "query_failed"},
    {StudioErrorCodeV1::queryTimedOut, "query_timed_out"},
    {StudioErrorCodeV1::cancelled, "cancelled"},
    {StudioErrorCodeV1::rowConflict, "row_conflict"},
    {StudioErrorCodeV1::schemaDrift, "schema_drift"},
    {StudioErrorCodeV1::unsupportedObject, "unsupported_object"},
    {StudioErrorCodeV1::sqliteWriterBusy, "sqlite_writer_busy"},
    {StudioErrorCodeV1::applicationResumeFailed, "application_resume_failed"},
    {StudioErrorCodeV1::importFailed, "import_failed"},
    {StudioErrorCodeV1::exportFailed, "export_failed"},
    {StudioErrorCodeV1::dockerUnavailable, "docker_unavailable"},
    {StudioErrorCodeV1::internalFailure, "internal_failure"},
};
constexpr const auto& enumNames(EnumTag<StudioErrorCodeV1>) { return kStudioErrorCodeV1Names; }

enum class StudioSessionAccessV1 { readOnly, changesUnlocked };

inline constexpr std::pair<StudioSessionAccessV1, std::string_view> kStudioSessionAccessV1Names[] =
    {
        {StudioSessionAccessV1::readOnly, "read_only"},
        {StudioSessionAccessV1::changesUnlocked, "changes_unlocked"},
};
constexpr const auto& enumNames(EnumTag<StudioSessionAccessV1>) {
  return kStudioSessionAccessV1Names;
}

enum class StudioConnectionStateV1 { opening, ready, recovering, closed };

inline constexpr std::pair<StudioConnectionStateV1, std::string_view>
    kStudioConnectionStateV1Names[] = {
        {StudioConnectionStateV1::opening, "opening"},
        {StudioConnectionStateV1::ready, "ready"},
        {StudioConnectionStateV1::recovering, "recovering"},
        {StudioConnectionStateV1::closed, "closed"},
};
constexpr const auto& enumNames(EnumTag<StudioConnectionStateV1>) {
  return kStudioConnectionStateV1Names;
}

enum class StudioOperationStateV1 { pending, running, cancelling, succeeded, failed, cancelled };

inline constexpr std::pair<StudioOperationStateV1, std::string_view>
    kStudioOperationStateV1Names[] = {
        {StudioOperationStateV1::pending, "pending"},
        {StudioOperationStateV1::running, "running"},
        {StudioOperationStateV1::cancelling, "cancelling"},
        {StudioOperationStateV1::succeeded, "succeeded"},
        {StudioOperationStateV1::failed, "failed"},
        {StudioOperationStateV1::cancelled, "cancelled"},
};
constexpr const auto& enumNames(EnumTag<StudioOperationStateV1>) {
  return kStudioOperationStateV1Names;
}

/// succeeded, failed and cancelled.
constexpr bool isTerminal(StudioOperationStateV1 state) {
  return state == StudioOperationStateV1::succeeded || state == StudioOperationStateV1::failed ||
         state == StudioOperationStateV1::cancelled;
}

/// Asks the agent to open a session on one database generation.
struct StudioSessionRequestV1 {
  std::string databaseId;
  std::uint64_t expectedGeneration = 0;
  RuntimeDatabaseKindV2 kind = RuntimeDatabaseKindV2::sqlite;
  RuntimeDatabaseModeV2 mode = RuntimeDatabaseModeV2::managed;
  /// The dedicated studio credential's generation; an external database needs one.
  std::optional<std::uint64_t> credentialGeneration = std::nullopt;

  /// "database_id" for a bad identifier; "studio_session" for generation 0, SQLite not managed,
  /// or an external database without a credential generation.
  void validate() const;

  friend bool operator==(const StudioSessionRequestV1&, const StudioSessionRequestV1&) = default;
};

/// An open (or closed) session as the agent records and reports it. Never validated.
struct StudioSessionDescriptorV1 {
  std::string sessionId;
  std::string databaseId;
  std::uint64_t databaseGeneration = 0;
  std::optional<std::uint64_t> credentialGeneration = std::nullopt;
  RuntimeDatabaseKindV2 kind = RuntimeDatabaseKindV2::sqlite;
  RuntimeDatabaseModeV2 mode = RuntimeDatabaseModeV2::managed;
  StudioConnectionStateV1 connectionState = StudioConnectionStateV1::opening;
  StudioSessionAccessV1 access = StudioSessionAccessV1::readOnly;
  Timestamp openedAt;
  Timestamp lastActivityAt;
  /// The earlier of lastActivityAt + sessionIdleLifetime and hardExpiresAt.
  Timestamp idleExpiresAt;
  /// openedAt + sessionHardLifetime; never moves.
  Timestamp hardExpiresAt;
  std::optional<Timestamp> writeUnlockedUntil = std::nullopt;
  bool supportsSchemaChanges = false;
  bool supportsImport = false;

  friend bool operator==(const StudioSessionDescriptorV1&,
                         const StudioSessionDescriptorV1&) = default;
};

/// Names the session that a renew, close or schema stream acts on.
struct StudioSessionActionRequestV1 {
  std::string sessionId;

  /// "session_id" for a bad identifier.
  void validate() const;

  friend bool operator==(const StudioSessionActionRequestV1&,
                         const StudioSessionActionRequestV1&) = default;
};

/// Asks to allow changes for one write-unlock lifetime; no other length is accepted.
struct StudioWriteUnlockRequestV1 {
  std::string sessionId;
  std::int64_t requestedSeconds = 0;

  /// "session_id" for a bad identifier, then "requested_seconds" unless exactly 900.
  void validate() const;

  friend bool operator==(const StudioWriteUnlockRequestV1&,
                         const StudioWriteUnlockRequestV1&) = default;
};

/// One operation of a session, its state, times and outcome. Never validated: a terminal state
/// without a finish time is still a value.
struct StudioOperationDescriptorV1 {
  std::string operationId;
  std::string sessionId;
  StudioOperationStateV1 state = StudioOperationStateV1::pending;
  /// First entry into running.
  std::optional<Timestamp> startedAt = std::nullopt;
  /// Entry into a terminal state.
  std::optional<Timestamp> finishedAt = std::nullopt;
  std::optional<StudioErrorCodeV1> errorCode = std::nullopt;
  /// A message the desktop may show as it stands.
  std::optional<std::string> safeMessage = std::nullopt;

  friend bool operator==(const StudioOperationDescriptorV1&,
                         const StudioOperationDescriptorV1&) = default;
};

/// Asks to cancel one operation of a session.
struct StudioCancelRequestV1 {
  std::string sessionId;
  std::string operationId;

  /// "session_id", then "operation_id", for a bad identifier.
  void validate() const;

  friend bool operator==(const StudioCancelRequestV1&, const StudioCancelRequestV1&) = default;
};

void to_json(Json& out, const StudioSessionRequestV1& value);
void from_json(const Json& in, StudioSessionRequestV1& value);
void to_json(Json& out, const StudioSessionDescriptorV1& value);
void from_json(const Json& in, StudioSessionDescriptorV1& value);
void to_json(Json& out, const StudioSessionActionRequestV1& value);
void from_json(const Json& in, StudioSessionActionRequestV1& value);
void to_json(Json& out, const StudioWriteUnlockRequestV1& value);
void from_json(const Json& in, StudioWriteUnlockRequestV1& value);
void to_json(Json& out, const StudioOperationDescriptorV1& value);
void from_json(const Json& in, StudioOperationDescriptorV1& value);
void to_json(Json& out, const StudioCancelRequestV1& value);
void from_json(const Json& in, StudioCancelRequestV1& value);

}  // namespace corvel
