#include "shared/database/database_operations_v2.h"

#include <limits>

#include "shared/foundation/domain_tags.h"
#include "shared/plan/request_hashing.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using Kind = RuntimeDatabaseOperationKindV2;

// Which optional identifiers a kind carries; every other one must be absent.
struct RequiredTargets {
  bool attachment = false;
  bool backup = false;
  bool targetDatabase = false;
  bool localConnection = false;
  bool abortedOperation = false;
};

RequiredTargets requiredTargets(Kind kind) {
  switch (kind) {
    case Kind::createDatabase:
    case Kind::updateDatabase:
    case Kind::startDatabase:
    case Kind::stopDatabase:
    case Kind::deleteDatabase:
    case Kind::updateBackupSchedule:
      return {};
    case Kind::attachDatabase:
    case Kind::detachDatabase:
    case Kind::rotateCredential:
    case Kind::replaceExternalCredential:
      return {.attachment = true};
    case Kind::revokeStagedAttachment:
      return {.attachment = true, .abortedOperation = true};
    case Kind::createBackup:
    case Kind::deleteBackup:
    case Kind::beginR2Upload:
    case Kind::completeR2Upload:
    case Kind::beginR2Download:
      return {.backup = true};
    case Kind::restoreAsNew:
      return {.backup = true, .targetDatabase = true};
    case Kind::openLocalConnection:
    case Kind::closeLocalConnection:
      return {.localConnection = true};
  }
  return {};
}

void optionalIdentifier(const std::optional<std::string>& value, const std::string& field) {
  if (value) RuntimePlanV1Validator::identifier(*value, field);
}

// The operation's fields without its request hash; both materials start with them.
void putOperationMaterial(Json& out, const RuntimeDatabaseOperationRequestV2& operation) {
  putField(out, "idempotency_key", operation.idempotencyKey);
  putField(out, "kind", operation.kind);
  putField(out, "database_id", operation.databaseId);
  putOptional(out, "attachment_id", operation.attachmentId);
  putOptional(out, "backup_id", operation.backupId);
  putOptional(out, "target_database_id", operation.targetDatabaseId);
  putOptional(out, "local_connection_id", operation.localConnectionId);
  putOptional(out, "aborted_operation_id", operation.abortedOperationId);
  putField(out, "expected_generation", operation.expectedGeneration);
}

}  // namespace

// Operation request.

std::string RuntimeDatabaseOperationRequestV2::makeRequestHash(
    const std::string& idempotencyKey, RuntimeDatabaseOperationKindV2 kind,
    const std::string& databaseId, const std::optional<std::string>& attachmentId,
    const std::optional<std::string>& backupId, const std::optional<std::string>& targetDatabaseId,
    const std::optional<std::string>& localConnectionId,
    const std::optional<std::string>& abortedOperationId, std::uint64_t expectedGeneration) {
  RuntimeDatabaseOperationRequestV2 fields{.idempotencyKey = idempotencyKey,
                                           .requestHash = "",
                                           .kind = kind,
                                           .databaseId = databaseId,
                                           .attachmentId = attachmentId,
                                           .backupId = backupId,
                                           .targetDatabaseId = targetDatabaseId,
                                           .localConnectionId = localConnectionId,
                                           .abortedOperationId = abortedOperationId,
                                           .expectedGeneration = expectedGeneration};
  Json material = Json::object();
  putOperationMaterial(material, fields);
  return RuntimeOperationRequestHashV1::hash(material, DomainTags::kDatabaseOperationRequestV2);
}

void RuntimeDatabaseOperationRequestV2::validateStructure() const {
  RuntimePlanV1Validator::identifier(idempotencyKey, "database_operation.idempotency_key");
  RuntimePlanV1Validator::identifier(databaseId, "database_operation.database_id");
  optionalIdentifier(attachmentId, "database_operation.attachment_id");
  optionalIdentifier(backupId, "database_operation.backup_id");
  optionalIdentifier(targetDatabaseId, "database_operation.target_database_id");
  optionalIdentifier(localConnectionId, "database_operation.local_connection_id");
  optionalIdentifier(abortedOperationId, "database_operation.aborted_operation_id");
  if (expectedGeneration == 0) throw RuntimePlanValidationError("database_operation");
  const RequiredTargets required = requiredTargets(kind);
  if (attachmentId.has_value() != required.attachment || backupId.has_value() != required.backup ||
      targetDatabaseId.has_value() != required.targetDatabase ||
      localConnectionId.has_value() != required.localConnection ||
      abortedOperationId.has_value() != required.abortedOperation) {
    throw RuntimePlanValidationError("database_operation.targets");
  }
}

void RuntimeDatabaseOperationRequestV2::validate() const {
  validateStructure();
  if (requestHash != makeRequestHash(idempotencyKey, kind, databaseId, attachmentId, backupId,
                                     targetDatabaseId, localConnectionId, abortedOperationId,
                                     expectedGeneration)) {
    throw RuntimePlanValidationError("database_operation");
  }
}

void to_json(Json& out, const RuntimeDatabaseOperationRequestV2& value) {
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "request_hash", value.requestHash);
  putField(out, "kind", value.kind);
  putField(out, "database_id", value.databaseId);
  putOptional(out, "attachment_id", value.attachmentId);
  putOptional(out, "backup_id", value.backupId);
  putOptional(out, "target_database_id", value.targetDatabaseId);
  putOptional(out, "local_connection_id", value.localConnectionId);
  putOptional(out, "aborted_operation_id", value.abortedOperationId);
  putField(out, "expected_generation", value.expectedGeneration);
}

void from_json(const Json& in, RuntimeDatabaseOperationRequestV2& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.requestHash = requireField<std::string>(in, "request_hash");
  value.kind = requireField<RuntimeDatabaseOperationKindV2>(in, "kind");
  value.databaseId = requireField<std::string>(in, "database_id");
  value.attachmentId = optionalField<std::string>(in, "attachment_id");
  value.backupId = optionalField<std::string>(in, "backup_id");
  value.targetDatabaseId = optionalField<std::string>(in, "target_database_id");
  value.localConnectionId = optionalField<std::string>(in, "local_connection_id");
  value.abortedOperationId = optionalField<std::string>(in, "aborted_operation_id");
  value.expectedGeneration = requireField<std::uint64_t>(in, "expected_generation");
}

// Credential change.

void RuntimeDatabaseCredentialChangeV2::validate(const RuntimeDatabaseAttachmentV2& next) const {
  constexpr std::uint64_t kLargestPrevious = std::numeric_limits<std::uint64_t>::max() - 1;
  const bool inRange =
      previousAttachmentRevision >= 1 && previousAttachmentRevision <= kLargestPrevious &&
      previousCredentialGeneration >= 1 && previousCredentialGeneration <= kLargestPrevious;
  if (!inRange || next.revision != previousAttachmentRevision + 1 ||
      next.credentialGeneration != previousCredentialGeneration + 1) {
    throw RuntimePlanValidationError("database_credential_change");
  }
}

void to_json(Json& out, const RuntimeDatabaseCredentialChangeV2& value) {
  putField(out, "kind", value.kind);
  putField(out, "previous_attachment_revision", value.previousAttachmentRevision);
  putField(out, "previous_credential_generation", value.previousCredentialGeneration);
}

void from_json(const Json& in, RuntimeDatabaseCredentialChangeV2& value) {
  value.kind = requireField<RuntimeDatabaseCredentialChangeKindV2>(in, "kind");
  value.previousAttachmentRevision =
      requireField<std::uint64_t>(in, "previous_attachment_revision");
  value.previousCredentialGeneration =
      requireField<std::uint64_t>(in, "previous_credential_generation");
}

// Mutation request.

std::string RuntimeDatabaseMutationRequestV2::makeRequestHash(
    const RuntimeDatabaseOperationRequestV2& operation,
    const std::optional<RuntimeDatabaseResourceSpecV2>& database,
    const std::optional<RuntimeDatabaseResourceSpecV2>& targetDatabase,
    const std::optional<RuntimeDatabaseAttachmentV2>& attachment,
    const std::optional<RuntimeDatabaseBackupScheduleV2>& schedule,
    const std::optional<RuntimeDatabaseCredentialChangeV2>& credentialChange,
    const RuntimeDatabaseCredentialTransferMetadataV2& credentialTransfer) {
  operation.validateStructure();
  if (database) database->validate();
  if (targetDatabase) targetDatabase->validate();
  if (attachment) attachment->validate();
  if (schedule) schedule->validate();
  if (credentialChange) {
    if (!attachment) throw RuntimePlanValidationError("database_credential_change");
    credentialChange->validate(*attachment);
  }
  credentialTransfer.validate();

  Json material = Json::object();
  putOperationMaterial(material, operation);
  putOptional(material, "database", database);
  putOptional(material, "target_database", targetDatabase);
  putOptional(material, "attachment", attachment);
  putOptional(material, "schedule", schedule);
  putOptional(material, "credential_change", credentialChange);
  putField(material, "credential_transfer", credentialTransfer);
  return RuntimeOperationRequestHashV1::hash(material, DomainTags::kDatabaseMutationRequestV2);
}

std::string RuntimeDatabaseMutationRequestV2::makeRequestHash(
    const RuntimeDatabaseOperationRequestV2& operation,
    const std::optional<RuntimeDatabaseAttachmentV2>& attachment,
    const std::optional<RuntimeDatabaseBackupScheduleV2>& schedule,
    const std::optional<RuntimeDatabaseCredentialChangeV2>& credentialChange,
    const RuntimeDatabaseCredentialTransferMetadataV2& credentialTransfer) {
  return makeRequestHash(operation, std::nullopt, std::nullopt, attachment, schedule,
                         credentialChange, credentialTransfer);
}

std::string RuntimeDatabaseMutationRequestV2::computedRequestHash() const {
  return makeRequestHash(operation, database, targetDatabase, attachment, schedule,
                         credentialChange, credentialTransfer);
}

namespace {

// The members must name what the operation names.
void validateMutationIdentity(const RuntimeDatabaseMutationRequestV2& request) {
  const RuntimeDatabaseOperationRequestV2& operation = request.operation;
  const bool valid =
      (!request.database || request.database->databaseId == operation.databaseId) &&
      (!request.targetDatabase ||
       (operation.targetDatabaseId &&
        request.targetDatabase->databaseId == *operation.targetDatabaseId)) &&
      (!request.attachment ||
       (request.attachment->databaseId == operation.databaseId && operation.attachmentId &&
        request.attachment->attachmentId == *operation.attachmentId)) &&
      (!request.schedule || request.schedule->databaseId == operation.databaseId);
  if (!valid) throw RuntimePlanValidationError("database_mutation.identity");
}

// An attachment describes the same database its snapshot does.
void validateMutationSnapshots(const RuntimeDatabaseMutationRequestV2& request) {
  if (!request.database || !request.attachment) return;
  const RuntimeDatabaseResourceSpecV2& database = *request.database;
  const RuntimeDatabaseAttachmentV2& attachment = *request.attachment;
  bool agrees = attachment.placementDeviceId == database.placementDeviceId &&
                attachment.kind == database.kind && attachment.mode == database.mode;
  if (agrees && database.mode == RuntimeDatabaseModeV2::external) {
    const std::optional<std::string> endpointHost =
        database.externalPostgres ? std::optional(database.externalPostgres->hostname)
                                  : std::nullopt;
    agrees = attachment.externalHostname == endpointHost;
  }
  if (!agrees) throw RuntimePlanValidationError("database_mutation.snapshot_drift");
}

// Which members a kind carries and at which generation.
void validateMutationPayload(const RuntimeDatabaseMutationRequestV2& request) {
  using TransferKind = RuntimeDatabaseCredentialTransferKindV2;
  using ChangeKind = RuntimeDatabaseCredentialChangeKindV2;
  const std::uint64_t expected = request.operation.expectedGeneration;
  const bool transferNone = request.credentialTransfer.kind == TransferKind::none;
  const auto databaseAt = [&](std::uint64_t generation) {
    return request.database && request.database->generation == generation;
  };
  const auto changeIs = [&](ChangeKind kind) {
    return request.credentialChange && request.credentialChange->kind == kind;
  };
  // Database at G, nothing else but what the kind adds.
  const bool onlyDatabase = databaseAt(expected) && !request.targetDatabase &&
                            !request.attachment && !request.schedule && !request.credentialChange &&
                            transferNone;
  const bool attachmentAtG = databaseAt(expected) && !request.targetDatabase &&
                             request.attachment.has_value() && !request.schedule;

  bool valid = false;
  switch (request.operation.kind) {
    case Kind::createDatabase:
      valid = onlyDatabase;
      break;
    case Kind::updateDatabase:
    case Kind::startDatabase:
    case Kind::stopDatabase:
    case Kind::deleteDatabase:
      valid = expected != std::numeric_limits<std::uint64_t>::max() && databaseAt(expected + 1) &&
              !request.targetDatabase && !request.attachment && !request.schedule &&
              !request.credentialChange && transferNone;
      break;
    case Kind::attachDatabase:
      if (!attachmentAtG) break;
      if (request.credentialChange) {
        valid = changeIs(ChangeKind::accessLevel) &&
                request.attachment->kind == RuntimeDatabaseKindV2::postgres &&
                request.attachment->mode == RuntimeDatabaseModeV2::managed && transferNone;
      } else {
        valid = request.attachment->mode == RuntimeDatabaseModeV2::external || transferNone;
      }
      break;
    case Kind::detachDatabase:
    case Kind::revokeStagedAttachment:
      valid = attachmentAtG && !request.credentialChange && transferNone;
      break;
    case Kind::rotateCredential:
      valid = attachmentAtG && changeIs(ChangeKind::managedRotation) && transferNone;
      break;
    case Kind::replaceExternalCredential:
      valid = attachmentAtG && request.attachment->mode == RuntimeDatabaseModeV2::external &&
              changeIs(ChangeKind::externalReplacement);
      break;
    case Kind::createBackup:
    case Kind::deleteBackup:
    case Kind::openLocalConnection:
    case Kind::closeLocalConnection:
    case Kind::beginR2Upload:
    case Kind::completeR2Upload:
    case Kind::beginR2Download:
      valid = onlyDatabase;
      break;
    case Kind::restoreAsNew:
      valid = (!request.database || request.database->generation == expected) &&
              request.targetDatabase && request.operation.targetDatabaseId &&
              request.targetDatabase->databaseId == *request.operation.targetDatabaseId &&
              request.targetDatabase->generation == 1 && !request.attachment && !request.schedule &&
              !request.credentialChange && transferNone;
      break;
    case Kind::updateBackupSchedule:
      valid = databaseAt(expected) && !request.targetDatabase && !request.attachment &&
              request.schedule && !request.credentialChange && transferNone;
      break;
  }
  if (!valid) throw RuntimePlanValidationError("database_mutation.payload");
}

}  // namespace

void RuntimeDatabaseMutationRequestV2::validate() const {
  if (operation.requestHash != computedRequestHash()) {
    throw RuntimePlanValidationError("database_mutation.request_hash");
  }
  validateMutationIdentity(*this);
  validateMutationSnapshots(*this);
  validateMutationPayload(*this);
}

void to_json(Json& out, const RuntimeDatabaseMutationRequestV2& value) {
  putField(out, "operation", value.operation);
  putOptional(out, "database", value.database);
  putOptional(out, "target_database", value.targetDatabase);
  putOptional(out, "attachment", value.attachment);
  putOptional(out, "schedule", value.schedule);
  putOptional(out, "credential_change", value.credentialChange);
  putField(out, "credential_transfer", value.credentialTransfer);
}

void from_json(const Json& in, RuntimeDatabaseMutationRequestV2& value) {
  value.operation = requireField<RuntimeDatabaseOperationRequestV2>(in, "operation");
  value.database = optionalField<RuntimeDatabaseResourceSpecV2>(in, "database");
  value.targetDatabase = optionalField<RuntimeDatabaseResourceSpecV2>(in, "target_database");
  value.attachment = optionalField<RuntimeDatabaseAttachmentV2>(in, "attachment");
  value.schedule = optionalField<RuntimeDatabaseBackupScheduleV2>(in, "schedule");
  value.credentialChange =
      optionalField<RuntimeDatabaseCredentialChangeV2>(in, "credential_change");
  value.credentialTransfer =
      requireField<RuntimeDatabaseCredentialTransferMetadataV2>(in, "credential_transfer");
}

// Operation status.

void to_json(Json& out, const RuntimeDatabaseOperationStatusV2& value) {
  putField(out, "operation_id", value.operationId);
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "request_hash", value.requestHash);
  putField(out, "kind", value.kind);
  putField(out, "database_id", value.databaseId);
  putOptional(out, "attachment_id", value.attachmentId);
  putField(out, "state", value.state);
  putField(out, "checkpoint", value.checkpoint);
  putOptional(out, "error_code", value.errorCode);
  putField(out, "created_at", value.createdAt);
  putField(out, "updated_at", value.updatedAt);
  putOptional(out, "terminal_at", value.terminalAt);
}

void from_json(const Json& in, RuntimeDatabaseOperationStatusV2& value) {
  value.operationId = requireField<std::string>(in, "operation_id");
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.requestHash = requireField<std::string>(in, "request_hash");
  value.kind = requireField<RuntimeDatabaseOperationKindV2>(in, "kind");
  value.databaseId = requireField<std::string>(in, "database_id");
  value.attachmentId = optionalField<std::string>(in, "attachment_id");
  value.state = requireField<RuntimeOperationStateV1>(in, "state");
  value.checkpoint = requireField<std::string>(in, "checkpoint");
  value.errorCode = optionalField<std::string>(in, "error_code");
  value.createdAt = requireField<Timestamp>(in, "created_at");
  value.updatedAt = requireField<Timestamp>(in, "updated_at");
  value.terminalAt = optionalField<Timestamp>(in, "terminal_at");
}

void RuntimeDatabaseOperationStatusRequestV2::validate() const {
  RuntimePlanV1Validator::identifier(operationId, "database_operation_status.operation_id");
}

void to_json(Json& out, const RuntimeDatabaseOperationStatusRequestV2& value) {
  putField(out, "operation_id", value.operationId);
}

void from_json(const Json& in, RuntimeDatabaseOperationStatusRequestV2& value) {
  value.operationId = requireField<std::string>(in, "operation_id");
}

}  // namespace corvel
