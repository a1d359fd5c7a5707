// The records of one first-class database: what it should be (its resource resourceSpec, with
// the server of an external PostgreSQL database), the states it should be in and is in, the status
// the agent reports for it, and the requests and replies of the database calls (list, status,
// credential staging, binding and temporary-connection reveals, reconcile). None of them holds a
// secret: secrets travel through pipes that the records only describe by length and digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/database/credential_transfer.h"
#include "shared/database/database_attachment.h"
#include "shared/database/database_kinds.h"
#include "shared/foundation/json.h"

namespace corvel {

enum class RuntimeDatabaseDesiredStateV2 { running, stopped, deleted };

inline constexpr std::pair<RuntimeDatabaseDesiredStateV2, std::string_view>
    kRuntimeDatabaseDesiredStateV2Names[] = {
        {RuntimeDatabaseDesiredStateV2::running, "running"},
        {RuntimeDatabaseDesiredStateV2::stopped, "stopped"},
        {RuntimeDatabaseDesiredStateV2::deleted, "deleted"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDatabaseDesiredStateV2>) {
  return kRuntimeDatabaseDesiredStateV2Names;
}

enum class RuntimeDatabaseObservedStateV2 {
  provisioning,
  ready,
  stopped,
  degraded,
  failed,
  deleting,
  deleted
};

inline constexpr std::pair<RuntimeDatabaseObservedStateV2, std::string_view>
    kRuntimeDatabaseObservedStateV2Names[] = {
        {RuntimeDatabaseObservedStateV2::provisioning, "provisioning"},
        {RuntimeDatabaseObservedStateV2::ready, "ready"},
        {RuntimeDatabaseObservedStateV2::stopped, "stopped"},
        {RuntimeDatabaseObservedStateV2::degraded, "degraded"},
        {RuntimeDatabaseObservedStateV2::failed, "failed"},
        {RuntimeDatabaseObservedStateV2::deleting, "deleting"},
        {RuntimeDatabaseObservedStateV2::deleted, "deleted"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDatabaseObservedStateV2>) {
  return kRuntimeDatabaseObservedStateV2Names;
}

/// Connections to an external server always check the certificate chain and the host name.
enum class RuntimeDatabaseTLSModeV2 { verifyFull };

inline constexpr std::pair<RuntimeDatabaseTLSModeV2, std::string_view>
    kRuntimeDatabaseTLSModeV2Names[] = {
        {RuntimeDatabaseTLSModeV2::verifyFull, "verify_full"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDatabaseTLSModeV2>) {
  return kRuntimeDatabaseTLSModeV2Names;
}

/// Where an external PostgreSQL server is reached. Holds no credential.
struct RuntimeExternalPostgresEndpointV2 {
  std::string hostname;
  std::uint16_t port = 0;
  std::string database;
  RuntimeDatabaseTLSModeV2 tlsMode = RuntimeDatabaseTLSModeV2::verifyFull;

  /// A name an external server can have on the public network: lowercase dot-separated labels,
  /// no address literal, no name of this machine or of the container host. Never throws.
  static bool isPublicHostnameSyntax(std::string_view hostname);

  /// Public host name, port not 0, database name of 1-63 bytes without control characters or
  /// white space; else RuntimePlanValidationError("external_postgres_endpoint").
  void validate() const;

  bool operator==(const RuntimeExternalPostgresEndpointV2&) const = default;
};

void to_json(Json& out, const RuntimeExternalPostgresEndpointV2& value);
void from_json(const Json& in, RuntimeExternalPostgresEndpointV2& value);

/// What a database is: identity, placement, engine, storage allowance and revision.
struct RuntimeDatabaseResourceSpecV2 {
  /// Storage budget bounds of a managed database, both inclusive (1 MiB to 1 TiB).
  static constexpr std::uint64_t minimumStorageBudgetBytes = 1048576;
  static constexpr std::uint64_t maximumStorageBudgetBytes = 1099511627776;

  std::string databaseId;
  std::string workspaceId;
  std::string placementDeviceId;
  std::string displayName;
  RuntimeDatabaseKindV2 kind = RuntimeDatabaseKindV2::sqlite;
  RuntimeDatabaseModeV2 mode = RuntimeDatabaseModeV2::managed;
  std::string engineVersion;  // "3" for SQLite, "17" for PostgreSQL
  std::optional<std::uint64_t> storageBudgetBytes = std::nullopt;
  std::optional<RuntimeExternalPostgresEndpointV2> externalPostgres = std::nullopt;
  std::uint64_t generation = 0;  // never 0 in a valid resource record

  /// The three identifiers ("database.database_id", "database.workspace_id",
  /// "database.placement_device_id"), generation and display name ("database"), then kind and
  /// mode ("database.mode", "database.sqlite", "database.postgres", "database.external_postgres",
  /// and the endpoint's own "external_postgres_endpoint"). Throws RuntimePlanValidationError.
  void validate() const;

  bool operator==(const RuntimeDatabaseResourceSpecV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseResourceSpecV2& value);
void from_json(const Json& in, RuntimeDatabaseResourceSpecV2& value);

/// One database as the agent reports it. Built from the journal; no validation of its own.
struct RuntimeDatabaseStatusV2 {
  RuntimeDatabaseResourceSpecV2 database;
  RuntimeDatabaseDesiredStateV2 desiredState = RuntimeDatabaseDesiredStateV2::running;
  RuntimeDatabaseObservedStateV2 observedState = RuntimeDatabaseObservedStateV2::provisioning;
  std::optional<std::uint64_t> observedStorageBytes = std::nullopt;
  std::uint16_t attachmentCount = 0;  // attachments that are not detached
  std::optional<std::string> latestVerifiedBackupId = std::nullopt;
  std::vector<std::string> warningCodes;
  Timestamp updatedAt;

  const std::string& id() const { return database.databaseId; }

  bool operator==(const RuntimeDatabaseStatusV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseStatusV2& value);
void from_json(const Json& in, RuntimeDatabaseStatusV2& value);

struct RuntimeDatabaseListRequestV2 {
  std::string workspaceId;

  /// Identifier rule, else RuntimePlanValidationError("database_list.workspace_id").
  void validate() const;

  bool operator==(const RuntimeDatabaseListRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseListRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseListRequestV2& value);

/// The databases of a workspace that are not deleted, by display name without regard to case,
/// ties by identifier.
struct RuntimeDatabaseListV2 {
  std::vector<RuntimeDatabaseStatusV2> databases;

  bool operator==(const RuntimeDatabaseListV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseListV2& value);
void from_json(const Json& in, RuntimeDatabaseListV2& value);

struct RuntimeDatabaseStatusRequestV2 {
  std::string databaseId;

  /// Identifier rule, else RuntimePlanValidationError("database_status.database_id").
  void validate() const;

  bool operator==(const RuntimeDatabaseStatusRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseStatusRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseStatusRequestV2& value);

/// Stores the credential of an attachment to an external PostgreSQL database as one credential
/// generation; the envelope travels in a pipe that `transfer` describes.
struct RuntimeDatabaseCredentialStageRequestV2 {
  std::string databaseId;
  std::string attachmentId;
  std::uint64_t credentialGeneration = 0;
  RuntimeDatabaseCredentialTransferMetadataV2 transfer;

  /// In order: "database_credential_stage.database_id", "database_credential_stage.attachment_id",
  /// the transfer's "database_credential_transfer", then generation 0 or a transfer that is not
  /// an external PostgreSQL envelope ("database_credential_stage").
  void validate() const;

  bool operator==(const RuntimeDatabaseCredentialStageRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseCredentialStageRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseCredentialStageRequestV2& value);

struct RuntimeDatabaseCredentialStageResultV2 {
  std::string attachmentId;
  std::uint64_t credentialGeneration = 0;
  bool stored = false;

  bool operator==(const RuntimeDatabaseCredentialStageResultV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseCredentialStageResultV2& value);
void from_json(const Json& in, RuntimeDatabaseCredentialStageResultV2& value);

struct RuntimeDatabaseReconcileRequestV2 {
  static constexpr std::uint8_t maximumLimit = 25;

  std::uint8_t limit = 0;

  /// 1 to 25, else RuntimePlanValidationError("database_reconcile.limit").
  void validate() const;

  bool operator==(const RuntimeDatabaseReconcileRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseReconcileRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseReconcileRequestV2& value);

/// Counts of one reconciliation pass: succeeded + failed + blocked = claimed.
struct RuntimeDatabaseReconcileResultV2 {
  std::uint16_t claimed = 0;
  std::uint16_t succeeded = 0;
  std::uint16_t failed = 0;
  std::uint16_t blocked = 0;

  bool operator==(const RuntimeDatabaseReconcileResultV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseReconcileResultV2& value);
void from_json(const Json& in, RuntimeDatabaseReconcileResultV2& value);

/// Asks for one value of a ready binding, written to the caller's pipe.
struct RuntimeDatabaseBindingRevealRequestV2 {
  std::string databaseId;
  std::string attachmentId;
  std::uint64_t credentialGeneration = 0;
  RuntimeDatabaseBindingOutputV2 output = RuntimeDatabaseBindingOutputV2::connectionURL;

  /// "database_binding_reveal.database_id", ".attachment_id", then generation 0
  /// ("database_binding_reveal.credential_generation").
  void validate() const;

  bool operator==(const RuntimeDatabaseBindingRevealRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseBindingRevealRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseBindingRevealRequestV2& value);

/// What was written to a secret pipe: its length and digest, never the bytes.
struct RuntimeDatabaseSecretPipeResultV2 {
  static constexpr std::uint64_t maximumPayloadBytes = 65536;

  std::uint64_t payloadBytes = 0;
  std::string payloadSHA256;

  /// 1 to 65536 bytes and a "sha256:" digest, else
  /// RuntimePlanValidationError("database_secret_pipe").
  void validate() const;

  bool operator==(const RuntimeDatabaseSecretPipeResultV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseSecretPipeResultV2& value);
void from_json(const Json& in, RuntimeDatabaseSecretPipeResultV2& value);

struct RuntimeDatabaseTemporaryConnectionRevealRequestV2 {
  std::string databaseId;
  std::string localConnectionId;

  /// "temporary_database_connection.database_id", then ".local_connection_id".
  void validate() const;

  bool operator==(const RuntimeDatabaseTemporaryConnectionRevealRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseTemporaryConnectionRevealRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseTemporaryConnectionRevealRequestV2& value);

/// Where a temporary connection listens and until when; its URL went to the pipe `secret`
/// describes.
struct RuntimeDatabaseTemporaryConnectionRevealResultV2 {
  static constexpr std::string_view loopbackHost = "127.0.0.1";
  static constexpr std::int64_t maximumLifetimeSeconds = 1800;

  std::string localConnectionId;
  std::string host;
  std::uint16_t port = 0;
  Timestamp expiresAt;
  RuntimeDatabaseSecretPipeResultV2 secret;

  /// In order: "temporary_database_connection.local_connection_id", the secret's
  /// "database_secret_pipe", then host "127.0.0.1", port not 0 and an expiry after `now` by at
  /// most 1800 seconds ("temporary_database_connection").
  void validate(Timestamp now) const;

  bool operator==(const RuntimeDatabaseTemporaryConnectionRevealResultV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseTemporaryConnectionRevealResultV2& value);
void from_json(const Json& in, RuntimeDatabaseTemporaryConnectionRevealResultV2& value);

}  // namespace corvel
