// The records that name and carry one durable database operation: its kind, the operation request
// with its idempotency key and request hash, an attachment's credential change, and the mutation
// request that bundles an operation with what it installs or checks. The request hashes make an
// operation idempotent: the journal keeps a key with its hash and refuses the key with another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/database/backup_schedule_v2.h"
#include "shared/database/credential_transfer.h"
#include "shared/database/database_attachment.h"
#include "shared/database/database_resources.h"
#include "shared/foundation/json.h"
#include "shared/plan/operations.h"

namespace corvel {

enum class RuntimeDatabaseOperationKindV2 {
  createDatabase,
  updateDatabase,
  startDatabase,
  stopDatabase,
  deleteDatabase,
  attachDatabase,
  detachDatabase,
  revokeStagedAttachment,
  rotateCredential,
  replaceExternalCredential,
  createBackup,
  deleteBackup,
  restoreAsNew,
  openLocalConnection,
  closeLocalConnection,
  updateBackupSchedule,
  beginR2Upload,
  completeR2Upload,
  beginR2Download,
};

inline constexpr std::pair<RuntimeDatabaseOperationKindV2, std::string_view>
    kRuntimeDatabaseOperationKindV2Names[] = {
        {RuntimeDatabaseOperationKindV2::createDatabase, "create_database"},
        {RuntimeDatabaseOperationKindV2::updateDatabase, "update_database"},
        {RuntimeDatabaseOperationKindV2::startDatabase, "start_database"},
        {RuntimeDatabaseOperationKindV2::stopDatabase, "stop_database"},
        {RuntimeDatabaseOperationKindV2::deleteDatabase, "delete_database"},
        {RuntimeDatabaseOperationKindV2::attachDatabase, "attach_database"},
        {RuntimeDatabaseOperationKindV2::detachDatabase, "detach_database"},
        {RuntimeDatabaseOperationKindV2::revokeStagedAttachment, "revoke_staged_attachment"},
        {RuntimeDatabaseOperationKindV2::rotateCredential, "rotate_credential"},
        {RuntimeDatabaseOperationKindV2::replaceExternalCredential, "replace_external_credential"},
        {RuntimeDatabaseOperationKindV2::createBackup, "create_backup"},
        {RuntimeDatabaseOperationKindV2::deleteBackup, "delete_backup"},
        {RuntimeDatabaseOperationKindV2::restoreAsNew, "restore_as_new"},
        {RuntimeDatabaseOperationKindV2::openLocalConnection, "open_local_connection"},
        {RuntimeDatabaseOperationKindV2::closeLocalConnection, "close_local_connection"},
        {RuntimeDatabaseOperationKindV2::updateBackupSchedule, "update_backup_schedule"},
        {RuntimeDatabaseOperationKindV2::beginR2Upload, "begin_r2_upload"},
        {RuntimeDatabaseOperationKindV2::completeR2Upload, "complete_r2_upload"},
        {RuntimeDatabaseOperationKindV2::beginR2Download, "begin_r2_download"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDatabaseOperationKindV2>) {
  return kRuntimeDatabaseOperationKindV2Names;
}

/// How an attachment's credential changes.
enum class RuntimeDatabaseCredentialChangeKindV2 {
  accessLevel,
  managedRotation,
  externalReplacement
};

inline constexpr std::pair<RuntimeDatabaseCredentialChangeKindV2, std::string_view>
    kRuntimeDatabaseCredentialChangeKindV2Names[] = {
        {RuntimeDatabaseCredentialChangeKindV2::accessLevel, "access_level"},
        {RuntimeDatabaseCredentialChangeKindV2::managedRotation, "managed_rotation"},
        {RuntimeDatabaseCredentialChangeKindV2::externalReplacement, "external_replacement"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDatabaseCredentialChangeKindV2>) {
  return kRuntimeDatabaseCredentialChangeKindV2Names;
}

/// Names one database operation. Inside a mutation request `requestHash` carries the mutation's
/// hash, standing alone it carries the operation's own.
struct RuntimeDatabaseOperationRequestV2 {
  std::string idempotencyKey;
  std::string requestHash;
  RuntimeDatabaseOperationKindV2 kind = RuntimeDatabaseOperationKindV2::createDatabase;
  std::string databaseId;
  std::optional<std::string> attachmentId = std::nullopt;
  std::optional<std::string> backupId = std::nullopt;
  std::optional<std::string> targetDatabaseId = std::nullopt;
  std::optional<std::string> localConnectionId = std::nullopt;
  std::optional<std::string> abortedOperationId = std::nullopt;
  std::uint64_t expectedGeneration = 0;  // 1 or more in a valid request

  /// The operation request hash of these fields (never of `requestHash`). Validates nothing.
  static std::string makeRequestHash(const std::string& idempotencyKey,
                                     RuntimeDatabaseOperationKindV2 kind,
                                     const std::string& databaseId,
                                     const std::optional<std::string>& attachmentId,
                                     const std::optional<std::string>& backupId,
                                     const std::optional<std::string>& targetDatabaseId,
                                     const std::optional<std::string>& localConnectionId,
                                     const std::optional<std::string>& abortedOperationId,
                                     std::uint64_t expectedGeneration);

  /// The identifiers in field order ("database_operation.<key>"), expected generation 0
  /// ("database_operation"), then the optional identifiers present must be exactly those the kind
  /// needs ("database_operation.targets").
  void validateStructure() const;
  /// validateStructure, then `requestHash` must be this request's own hash ("database_operation").
  void validate() const;

  bool operator==(const RuntimeDatabaseOperationRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseOperationRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseOperationRequestV2& value);

/// The step from an attachment's previous revision and credential generation to those of the
/// attachment carried in the same mutation.
struct RuntimeDatabaseCredentialChangeV2 {
  RuntimeDatabaseCredentialChangeKindV2 kind = RuntimeDatabaseCredentialChangeKindV2::accessLevel;
  std::uint64_t previousAttachmentRevision = 0;
  std::uint64_t previousCredentialGeneration = 0;

  /// Both previous values in 1...2^64-2 and `next` exactly one step past each of them, else
  /// RuntimePlanValidationError("database_credential_change"). The kind is not examined.
  void validate(const RuntimeDatabaseAttachmentV2& next) const;

  bool operator==(const RuntimeDatabaseCredentialChangeV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseCredentialChangeV2& value);
void from_json(const Json& in, RuntimeDatabaseCredentialChangeV2& value);

/// An operation with the records it installs or checks: the database as the operation leaves it
/// (or as it stands, for operations that do not change it), the new database of a restore, the
/// attachment (after a credential change), a backup schedule, the credential change and what the
/// credential pipe beside the request carries.
struct RuntimeDatabaseMutationRequestV2 {
  RuntimeDatabaseOperationRequestV2 operation;
  std::optional<RuntimeDatabaseResourceSpecV2> database = std::nullopt;
  std::optional<RuntimeDatabaseResourceSpecV2> targetDatabase = std::nullopt;
  std::optional<RuntimeDatabaseAttachmentV2> attachment = std::nullopt;
  std::optional<RuntimeDatabaseBackupScheduleV2> schedule = std::nullopt;
  std::optional<RuntimeDatabaseCredentialChangeV2> credentialChange = std::nullopt;
  RuntimeDatabaseCredentialTransferMetadataV2 credentialTransfer;

  /// Checks the members in order (operation structure, database, target database, attachment,
  /// schedule, credential change against the attachment, transfer metadata) and throws the first
  /// failure; then returns the mutation request hash over them. `operation.requestHash` is never
  /// hashed.
  static std::string makeRequestHash(
      const RuntimeDatabaseOperationRequestV2& operation,
      const std::optional<RuntimeDatabaseResourceSpecV2>& database,
      const std::optional<RuntimeDatabaseResourceSpecV2>& targetDatabase,
      const std::optional<RuntimeDatabaseAttachmentV2>& attachment,
      const std::optional<RuntimeDatabaseBackupScheduleV2>& schedule,
      const std::optional<RuntimeDatabaseCredentialChangeV2>& credentialChange,
      const RuntimeDatabaseCredentialTransferMetadataV2& credentialTransfer);
  /// The same without database and target database.
  static std::string makeRequestHash(
      const RuntimeDatabaseOperationRequestV2& operation,
      const std::optional<RuntimeDatabaseAttachmentV2>& attachment,
      const std::optional<RuntimeDatabaseBackupScheduleV2>& schedule,
      const std::optional<RuntimeDatabaseCredentialChangeV2>& credentialChange,
      const RuntimeDatabaseCredentialTransferMetadataV2& credentialTransfer);

  std::string computedRequestHash() const;
  /// The checks of makeRequestHash; `operation.requestHash` must equal the computed hash
  /// ("database_mutation.request_hash"); the members must name the operation's database,
  /// target and attachment ("database_mutation.identity"); attachment and database must agree on
  /// device, kind, mode and external host ("database_mutation.snapshot_drift"); and the kind must
  /// carry exactly its members at the expected generation ("database_mutation.payload").
  void validate() const;

  bool operator==(const RuntimeDatabaseMutationRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseMutationRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseMutationRequestV2& value);

/// One database operation as the journal records it.
struct RuntimeDatabaseOperationStatusV2 {
  std::string operationId;
  std::string idempotencyKey;
  std::string requestHash;
  RuntimeDatabaseOperationKindV2 kind = RuntimeDatabaseOperationKindV2::createDatabase;
  std::string databaseId;
  std::optional<std::string> attachmentId = std::nullopt;
  RuntimeOperationStateV1 state = RuntimeOperationStateV1::pending;
  std::string checkpoint;  // a new operation is "intent_recorded"
  std::optional<std::string> errorCode = std::nullopt;
  Timestamp createdAt;
  Timestamp updatedAt;
  std::optional<Timestamp> terminalAt = std::nullopt;

  bool operator==(const RuntimeDatabaseOperationStatusV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseOperationStatusV2& value);
void from_json(const Json& in, RuntimeDatabaseOperationStatusV2& value);

/// Asks for the status of one database operation.
struct RuntimeDatabaseOperationStatusRequestV2 {
  std::string operationId;

  /// Identifier rule, else RuntimePlanValidationError("database_operation_status.operation_id").
  void validate() const;

  bool operator==(const RuntimeDatabaseOperationStatusRequestV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseOperationStatusRequestV2& value);
void from_json(const Json& in, RuntimeDatabaseOperationStatusRequestV2& value);

}  // namespace corvel
