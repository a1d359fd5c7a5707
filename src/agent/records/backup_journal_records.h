// What the journal keeps about database backups: the identity and ciphertext evidence of one
// encrypted backup, the progress of its multipart upload to object storage, the fences that
// keep a SQLite writer stopped while its database is copied, the snapshot that tells the
// coordinator whether a backup may start, and what retention and the schedule tick read back.
// Plain values; validation never changes a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/database/backup_schedule_v2.h"
#include "shared/database/database_kinds.h"
#include "shared/database/database_resources.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin {

/// The one error of the encrypted backup path. Its only text is the message.
class RuntimeDatabaseBackupV2Error : public corvel::CorvelError {
 public:
  enum class Case {
    invalidRequest,
    recoveryKeyUnavailable,
    recoveryCodeInvalid,
    recoveryKeyMismatch,
    encryptedBackupCorrupt,
    backupBoundExceeded,
    insecureLocalFile,
    transferFailed,
  };

  explicit RuntimeDatabaseBackupV2Error(Case errorCase);

  /// "Tavrin rejected invalid database backup metadata."
  static RuntimeDatabaseBackupV2Error invalidRequest() {
    return RuntimeDatabaseBackupV2Error(Case::invalidRequest);
  }

  Case errorCase() const { return case_; }
  bool operator==(const RuntimeDatabaseBackupV2Error& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

/// An identifier of the backup path: 1 to 128 UTF-8 bytes, no control or format character.
[[nodiscard]] bool isBackupIdentifier(std::string_view text);

/// Which backup of which database at which generation.
struct RuntimeDatabaseBackupIdentityV2 {
  std::string databaseId;
  std::string backupId;
  std::uint64_t databaseGeneration = 0;
  corvel::RuntimeDatabaseKindV2 kind = corvel::RuntimeDatabaseKindV2::sqlite;

  /// Both identifiers backup identifiers and the generation above 0.
  [[nodiscard]] bool isValid() const;

  bool operator==(const RuntimeDatabaseBackupIdentityV2&) const = default;
};

/// Keys "database_id", "backup_id", "database_generation", "kind".
void to_json(corvel::Json& out, const RuntimeDatabaseBackupIdentityV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseBackupIdentityV2& value);

/// The fingerprint by which every copy of one encrypted backup file is recognised.
struct RuntimeDatabaseBackupCiphertextEvidenceV2 {
  std::uint64_t encryptedBytes = 0;
  std::string ciphertextSHA256;  // "sha256:" and 64 lower-case hexadecimal digits

  bool operator==(const RuntimeDatabaseBackupCiphertextEvidenceV2&) const = default;
};

/// Keys "encrypted_bytes", "ciphertext_sha256".
void to_json(corvel::Json& out, const RuntimeDatabaseBackupCiphertextEvidenceV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseBackupCiphertextEvidenceV2& value);

/// The durable record of one backup: with the recovery key it is enough to verify, move and
/// restore the file. Holds no plaintext key and no path.
struct RuntimeDatabaseBackupArtifactCheckpointV2 {
  RuntimeDatabaseBackupIdentityV2 identity;
  std::string wrappedDataKey;  // "v1:..." under the organisation's recovery key
  RuntimeDatabaseBackupCiphertextEvidenceV2 evidence;

  /// In order: database id, backup id, generation above 0, wrapped key of 16 to 8192 bytes
  /// beginning "v1:", encrypted size above 0, digest. The first failure throws
  /// RuntimeDatabaseBackupV2Error::invalidRequest, naming no field.
  void validate() const;

  bool operator==(const RuntimeDatabaseBackupArtifactCheckpointV2&) const = default;
};

/// Keys "identity", "wrappedDataKey", "evidence" (camel case, unlike the nested records); all
/// required. Decoding does not validate.
void to_json(corvel::Json& out, const RuntimeDatabaseBackupArtifactCheckpointV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseBackupArtifactCheckpointV2& value);

/// How far a new backup has come when its checkpoint is handed over.
enum class RuntimeDatabaseBackupArtifactCheckpointPhaseV2 { prepared, committed };

inline constexpr std::pair<RuntimeDatabaseBackupArtifactCheckpointPhaseV2, std::string_view>
    kRuntimeDatabaseBackupArtifactCheckpointPhaseV2Names[] = {
        {RuntimeDatabaseBackupArtifactCheckpointPhaseV2::prepared, "prepared"},
        {RuntimeDatabaseBackupArtifactCheckpointPhaseV2::committed, "committed"},
};
constexpr const auto& enumNames(corvel::EnumTag<RuntimeDatabaseBackupArtifactCheckpointPhaseV2>) {
  return kRuntimeDatabaseBackupArtifactCheckpointPhaseV2Names;
}

// --- object-storage upload progress ---

inline constexpr std::string_view kRuntimeDatabaseR2UploadProgressSchemaV2 =
    "tavrin.runtime-database-r2-upload-progress.v2";
inline constexpr std::uint64_t kRuntimeDatabaseR2MinimumPartSizeBytes = 5242880;    // 5 MiB
inline constexpr std::uint64_t kRuntimeDatabaseR2MaximumPartSizeBytes = 536870912;  // 512 MiB

/// One stored part; the ETag exactly as the storage returned it, quotes included.
struct RuntimeDatabaseR2CompletedPartV2 {
  std::int64_t partNumber = 0;
  std::string etag;

  bool operator==(const RuntimeDatabaseR2CompletedPartV2&) const = default;
};

/// Keys "part_number", "etag"; both required.
void to_json(corvel::Json& out, const RuntimeDatabaseR2CompletedPartV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseR2CompletedPartV2& value);

/// The durable progress of one multipart upload, so that an interrupted upload resumes.
struct RuntimeDatabaseR2UploadProgressV2 {
  std::string schema = std::string(kRuntimeDatabaseR2UploadProgressSchemaV2);
  std::string backupId;
  std::string idempotencyKey;
  std::uint64_t claimGeneration = 0;
  std::string sessionId;
  std::string uploadId;
  std::uint64_t encryptedBytes = 0;
  std::uint64_t partSizeBytes = 0;
  std::vector<RuntimeDatabaseR2CompletedPartV2> completedParts;  // ascending part numbers
  corvel::Timestamp updatedAt;

  /// In order: schema, backup id, idempotency key, claim generation above 0, session id, upload
  /// id of 1 to 512 bytes, encrypted size above 0, part size within 5 MiB...512 MiB, part numbers
  /// strictly ascending, each within 1...partCount, each etag 1 to 256 bytes without control
  /// characters. The first failure throws RuntimeDatabaseBackupV2Error::invalidRequest.
  void validate(std::uint64_t partCount) const;

  bool operator==(const RuntimeDatabaseR2UploadProgressV2&) const = default;
};

/// Keys are the field names ("schema", "backupId", ..., "updatedAt"); all required.
void to_json(corvel::Json& out, const RuntimeDatabaseR2UploadProgressV2& value);
void from_json(const corvel::Json& in, RuntimeDatabaseR2UploadProgressV2& value);

// --- SQLite writer fences ---

enum class RuntimeDatabaseSQLiteBackupFenceStateV2 { stopIntent, stopped, resumeIntent };

inline constexpr std::pair<RuntimeDatabaseSQLiteBackupFenceStateV2, std::string_view>
    kRuntimeDatabaseSQLiteBackupFenceStateV2Names[] = {
        {RuntimeDatabaseSQLiteBackupFenceStateV2::stopIntent, "stop_intent"},
        {RuntimeDatabaseSQLiteBackupFenceStateV2::stopped, "stopped"},
        {RuntimeDatabaseSQLiteBackupFenceStateV2::resumeIntent, "resume_intent"},
};
constexpr const auto& enumNames(corvel::EnumTag<RuntimeDatabaseSQLiteBackupFenceStateV2>) {
  return kRuntimeDatabaseSQLiteBackupFenceStateV2Names;
}

/// The application that writes a SQLite database: its attachment, active release and container.
struct RuntimeDatabaseSQLiteWriterEvidenceV2 {
  std::string attachmentId;
  std::uint64_t attachmentRevision = 0;
  std::uint64_t credentialGeneration = 0;
  std::string runtimeApplicationId;
  std::string releaseId;
  std::string runtimeInstanceId;
  std::string providerInstanceId;

  bool operator==(const RuntimeDatabaseSQLiteWriterEvidenceV2&) const = default;
};

/// One paused database: the operation that holds the pause, the writer that was stopped and the
/// fingerprint of its lease.
struct RuntimeDatabaseSQLiteBackupFenceV2 {
  std::string operationId;
  std::string databaseId;
  std::uint64_t databaseGeneration = 0;
  std::optional<RuntimeDatabaseSQLiteWriterEvidenceV2> writer = std::nullopt;
  std::string leaseFingerprint;
  bool wasRunning = false;  // requires a writer
  RuntimeDatabaseSQLiteBackupFenceStateV2 state =
      RuntimeDatabaseSQLiteBackupFenceStateV2::stopIntent;

  bool operator==(const RuntimeDatabaseSQLiteBackupFenceV2&) const = default;
};

/// Operation, database and fingerprint bounded identifiers, generation above 0 and a writer
/// whenever wasRunning, else boundExceeded("database_sqlite_backup_fence"); a writer with a zero
/// revision or credential generation or an unbounded identifier is
/// boundExceeded("database_sqlite_backup_fence_writer").
void validateSQLiteBackupFenceV2(const RuntimeDatabaseSQLiteBackupFenceV2& fence);

/// Whether a backup of a database may start now, read in one go.
struct RuntimeDatabaseBackupCoordinationSnapshotV2 {
  corvel::RuntimeDatabaseStatusV2 database;
  bool activeDeployment = false;        // deployment, rollback or plan activation unfinished
  bool sqliteWriterTransition = false;  // the same, for SQLite only
  std::optional<RuntimeDatabaseSQLiteWriterEvidenceV2> sqliteWriter = std::nullopt;

  bool operator==(const RuntimeDatabaseBackupCoordinationSnapshotV2&) const = default;
};

// --- retention and schedules ---

/// One verified backup as retention sees it.
struct RuntimeDatabaseBackupRetentionItemV2 {
  std::string backupId;
  corvel::Timestamp createdAt;
  std::optional<corvel::Timestamp> verifiedAt = std::nullopt;
  bool localAvailable = false;
  bool remoteAvailable = false;

  bool operator==(const RuntimeDatabaseBackupRetentionItemV2&) const = default;
};

/// One schedule that the maintenance round must look at, with what the tick decides on.
struct RuntimeDatabaseBackupScheduleMaintenanceCandidateV2 {
  std::string scheduleId;
  corvel::RuntimeDatabaseBackupScheduleV2 schedule;
  std::uint64_t databaseGeneration = 0;
  bool databaseReady = false;
  bool activeDeployment = false;
  bool sqliteWriterTransition = false;
  bool backupOperationInFlight = false;

  bool operator==(const RuntimeDatabaseBackupScheduleMaintenanceCandidateV2&) const = default;
};

}  // namespace tavrin
