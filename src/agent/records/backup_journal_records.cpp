/*
 * Converts backup records to and from JSON and checks their contents against fixed limits. The two
 * halves are separate: decoding applies none of the limits, so code that reads a record back has
 * to call its validation before relying on a range or an order. Artifact and upload checks go
 * through one helper and raise the same error, while the SQLite fence check raises a journal error
 * whose label tells the fence itself from its writer.
 */
#include "agent/records/backup_journal_records.h"

#include "agent/records/journal_error.h"
#include "agent/records/record_checks.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::putField;
using corvel::requireField;

// These limits are inclusive and count bytes, not characters, so a two-byte UTF-8 character uses
// up two of the 128.
constexpr std::size_t kBackupIdentifierMaximumBytes = 128;
constexpr std::size_t kWrappedDataKeyMinimumBytes = 16;
constexpr std::size_t kWrappedDataKeyMaximumBytes = 8192;
constexpr std::size_t kUploadIdMaximumBytes = 512;
constexpr std::size_t kETagMaximumBytes = 256;

const char* backupErrorMessage(RuntimeDatabaseBackupV2Error::Case errorCase) {
  using Case = RuntimeDatabaseBackupV2Error::Case;
  switch (errorCase) {
    case Case::invalidRequest:
      return "Tavrin rejected invalid database backup metadata.";
    case Case::recoveryKeyUnavailable:
      return "Tavrin could not access the database backup recovery key.";
    case Case::recoveryCodeInvalid:
      return "The database backup recovery code is invalid.";
    case Case::recoveryKeyMismatch:
      return "The recovery code does not match this organization's backups.";
    case Case::encryptedBackupCorrupt:
      return "The encrypted database backup failed authentication.";
    case Case::backupBoundExceeded:
      return "The database backup exceeded its configured storage budget.";
    case Case::insecureLocalFile:
      return "Tavrin refused an insecure local database backup file.";
    case Case::transferFailed:
      return "The encrypted database backup transfer failed.";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, which lets a
  // compiler warn when a new case lacks a message.
  return "";
}

// Each failed condition raises the same error, so when a record is refused the conditions have to
// be checked one by one to find the cause.
void require(bool condition) {
  if (!condition) throw RuntimeDatabaseBackupV2Error::invalidRequest();
}

// Upload ids are opaque to us: only their length is bounded, control characters are allowed.
bool isUploadId(const std::string& uploadId) {
  return !uploadId.empty() && uploadId.size() <= kUploadIdMaximumBytes;
}

}  // namespace

RuntimeDatabaseBackupV2Error::RuntimeDatabaseBackupV2Error(Case errorCase)
    : corvel::CorvelError(backupErrorMessage(errorCase)), case_(errorCase) {}

bool isBackupIdentifier(std::string_view text) {
  return isBoundedText(text, kBackupIdentifierMaximumBytes);
}

// Tests the same three conditions that open the checkpoint's validate(), but answers with a bool
// instead of throwing. The kind is not examined in either place.
bool RuntimeDatabaseBackupIdentityV2::isValid() const {
  return isBackupIdentifier(databaseId) && isBackupIdentifier(backupId) && databaseGeneration != 0;
}

// The key spellings have to match from_json below; changing one side alone would leave records
// already written unreadable.
void to_json(Json& out, const RuntimeDatabaseBackupIdentityV2& value) {
  out = Json::object();
  putField(out, "database_id", value.databaseId);
  putField(out, "backup_id", value.backupId);
  putField(out, "database_generation", value.databaseGeneration);
  putField(out, "kind", value.kind);
}

void from_json(const Json& in, RuntimeDatabaseBackupIdentityV2& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
  value.backupId = requireField<std::string>(in, "backup_id");
  value.databaseGeneration = requireField<std::uint64_t>(in, "database_generation");
  value.kind = requireField<corvel::RuntimeDatabaseKindV2>(in, "kind");
}

void to_json(Json& out, const RuntimeDatabaseBackupCiphertextEvidenceV2& value) {
  out = Json::object();
  putField(out, "encrypted_bytes", value.encryptedBytes);
  putField(out, "ciphertext_sha256", value.ciphertextSHA256);
}

// A size of 0 or a malformed digest is not refused here; the checkpoint's validate() does that.
void from_json(const Json& in, RuntimeDatabaseBackupCiphertextEvidenceV2& value) {
  value.encryptedBytes = requireField<std::uint64_t>(in, "encrypted_bytes");
  value.ciphertextSHA256 = requireField<std::string>(in, "ciphertext_sha256");
}

void RuntimeDatabaseBackupArtifactCheckpointV2::validate() const {
  require(isBackupIdentifier(identity.databaseId));
  require(isBackupIdentifier(identity.backupId));
  require(identity.databaseGeneration != 0);
  // The length includes the prefix, so the shortest accepted key is "v1:" followed by 13 more
  // bytes. What follows the prefix is not examined.
  require(wrappedDataKey.size() >= kWrappedDataKeyMinimumBytes &&
          wrappedDataKey.size() <= kWrappedDataKeyMaximumBytes &&
          wrappedDataKey.starts_with("v1:"));
  require(evidence.encryptedBytes != 0);
  require(isSHA256Digest(evidence.ciphertextSHA256));
}

void to_json(Json& out, const RuntimeDatabaseBackupArtifactCheckpointV2& value) {
  out = Json::object();
  putField(out, "identity", value.identity);
  putField(out, "wrappedDataKey", value.wrappedDataKey);
  putField(out, "evidence", value.evidence);
}

void from_json(const Json& in, RuntimeDatabaseBackupArtifactCheckpointV2& value) {
  value.identity = requireField<RuntimeDatabaseBackupIdentityV2>(in, "identity");
  value.wrappedDataKey = requireField<std::string>(in, "wrappedDataKey");
  value.evidence = requireField<RuntimeDatabaseBackupCiphertextEvidenceV2>(in, "evidence");
}

void to_json(Json& out, const RuntimeDatabaseR2CompletedPartV2& value) {
  out = Json::object();
  putField(out, "part_number", value.partNumber);
  putField(out, "etag", value.etag);
}

void from_json(const Json& in, RuntimeDatabaseR2CompletedPartV2& value) {
  value.partNumber = requireField<std::int64_t>(in, "part_number");
  value.etag = requireField<std::string>(in, "etag");
}

// The caller supplies partCount, and it is not compared with encryptedBytes and partSizeBytes, so
// it must be worked out from the same sizes. An empty completedParts passes, which is the state
// before the first part is stored.
void RuntimeDatabaseR2UploadProgressV2::validate(std::uint64_t partCount) const {
  require(schema == kRuntimeDatabaseR2UploadProgressSchemaV2);
  require(isBackupIdentifier(backupId));
  require(isBackupIdentifier(idempotencyKey));
  require(claimGeneration != 0);
  require(isBackupIdentifier(sessionId));
  require(isUploadId(uploadId));
  require(encryptedBytes != 0);
  require(partSizeBytes >= kRuntimeDatabaseR2MinimumPartSizeBytes &&
          partSizeBytes <= kRuntimeDatabaseR2MaximumPartSizeBytes);
  // Starts at 1 because each part is compared with the one before it; lists of none or one pass.
  // Gaps are allowed but repeats are not: 1, 3, 4 passes and 1, 3, 3 fails.
  for (std::size_t index = 1; index < completedParts.size(); ++index) {
    require(completedParts[index - 1].partNumber < completedParts[index].partNumber);
  }
  for (const auto& part : completedParts) {
    // The lower bound is tested first, so the cast to unsigned sees only positive numbers. With a
    // partCount of 3, parts 1 to 3 pass while 0 and 4 fail.
    require(part.partNumber >= 1 && static_cast<std::uint64_t>(part.partNumber) <= partCount);
  }
  for (const auto& part : completedParts) require(isBoundedText(part.etag, kETagMaximumBytes));
}

void to_json(Json& out, const RuntimeDatabaseR2UploadProgressV2& value) {
  out = Json::object();
  putField(out, "schema", value.schema);
  putField(out, "backupId", value.backupId);
  putField(out, "idempotencyKey", value.idempotencyKey);
  putField(out, "claimGeneration", value.claimGeneration);
  putField(out, "sessionId", value.sessionId);
  putField(out, "uploadId", value.uploadId);
  putField(out, "encryptedBytes", value.encryptedBytes);
  putField(out, "partSizeBytes", value.partSizeBytes);
  putField(out, "completedParts", value.completedParts);
  putField(out, "updatedAt", value.updatedAt);
}

void from_json(const Json& in, RuntimeDatabaseR2UploadProgressV2& value) {
  // Taken as found: a record with another schema still decodes and is refused only by validate().
  value.schema = requireField<std::string>(in, "schema");
  value.backupId = requireField<std::string>(in, "backupId");
  value.idempotencyKey = requireField<std::string>(in, "idempotencyKey");
  value.claimGeneration = requireField<std::uint64_t>(in, "claimGeneration");
  value.sessionId = requireField<std::string>(in, "sessionId");
  value.uploadId = requireField<std::string>(in, "uploadId");
  value.encryptedBytes = requireField<std::uint64_t>(in, "encryptedBytes");
  value.partSizeBytes = requireField<std::uint64_t>(in, "partSizeBytes");
  value.completedParts =
      requireField<std::vector<RuntimeDatabaseR2CompletedPartV2>>(in, "completedParts");
  // Required when decoding, yet validate() does not look at it.
  value.updatedAt = requireField<corvel::Timestamp>(in, "updatedAt");
}

// A writer with wasRunning false is accepted, whereas wasRunning without a writer is not. The
// state is not checked, so the same rules hold in all three states.
void validateSQLiteBackupFenceV2(const RuntimeDatabaseSQLiteBackupFenceV2& fence) {
  if (!isBoundedIdentifier(fence.operationId) || !isBoundedIdentifier(fence.databaseId) ||
      fence.databaseGeneration == 0 || !isBoundedIdentifier(fence.leaseFingerprint) ||
      (fence.wasRunning && !fence.writer)) {
    throw RuntimeJournalError::boundExceeded("database_sqlite_backup_fence");
  }
  // A fence without a writer is complete at this point, since the test above has ruled out
  // wasRunning. The return also protects the dereference that follows.
  if (!fence.writer) return;
  const auto& writer = *fence.writer;
  // Both counters default to 0, so a writer whose fields were never filled in is refused here.
  if (writer.attachmentRevision == 0 || writer.credentialGeneration == 0 ||
      !isBoundedIdentifier(writer.attachmentId) ||
      !isBoundedIdentifier(writer.runtimeApplicationId) || !isBoundedIdentifier(writer.releaseId) ||
      !isBoundedIdentifier(writer.runtimeInstanceId) ||
      !isBoundedIdentifier(writer.providerInstanceId)) {
    throw RuntimeJournalError::boundExceeded("database_sqlite_backup_fence_writer");
  }
}

}  // namespace tavrin
