/*
 * Pins the rules that backup journal records keep before they are stored: the limits of a backup
 * artifact checkpoint, of an R2 upload's progress and of a SQLite backup fence, plus the JSON
 * shape of the first two. The tests start from a known valid value, change one thing in a fresh
 * copy and check the outcome, so a refusal can be traced to that change. Boundary values come in
 * pairs, the last accepted and the first refused. Checkpoint and progress refusals surface as
 * RuntimeDatabaseBackupV2Error, fence refusals as RuntimeJournalError.
 */
#include "agent/records/backup_journal_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/records/records_test_support.h"

namespace tavrin {
namespace {

using corvel::Json;

// Baseline that must itself pass validate(), or the refusal cases built on it would prove nothing.
// The wrapped key is 3 + 40 = 43 bytes, well inside the tested range of 16 to 8192, and the digest
// is the lower-case prefix plus exactly 64 digits.
RuntimeDatabaseBackupArtifactCheckpointV2 validCheckpoint() {
  return {
      .identity = {.databaseId = "db-1",
                   .backupId = "bk-1",
                   .databaseGeneration = 3,
                   .kind = corvel::RuntimeDatabaseKindV2::sqlite},
      .wrappedDataKey = "v1:" + std::string(40, 'k'),
      .evidence = {.encryptedBytes = 4096, .ciphertextSHA256 = "sha256:" + std::string(64, 'a')}};
}

// An upload caught midway: the artifact spans three parts of the minimum size, and parts 1 and 2
// are done while part 3 is outstanding. The tests therefore pass 3 as the part count to
// validate(). The etags carry their own quote characters, so the JSON round trip also covers
// escaping.
RuntimeDatabaseR2UploadProgressV2 validProgress() {
  return {.backupId = "bk-1",
          .idempotencyKey = "upload-key-1",
          .claimGeneration = 1,
          .sessionId = "session-1",
          .uploadId = "upload-1",
          .encryptedBytes = 3 * kRuntimeDatabaseR2MinimumPartSizeBytes,
          .partSizeBytes = kRuntimeDatabaseR2MinimumPartSizeBytes,
          .completedParts = {{1, "\"etag-1\""}, {2, "\"etag-2\""}},
          .updatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
}

// Returns true only if the call throws the backup error with both the expected case and the exact
// message, so changing that text breaks the refusal tests. An exception of another type is not
// caught here and fails the test that made the call.
bool refusedAsInvalidRequest(const std::function<void()>& call) {
  try {
    call();
  } catch (const RuntimeDatabaseBackupV2Error& error) {
    return error.errorCase() == RuntimeDatabaseBackupV2Error::Case::invalidRequest &&
           std::string(error.what()) == "Tavrin rejected invalid database backup metadata.";
  }
  // Reached when the call returned normally, which means a broken record was accepted.
  return false;
}

TEST(BackupJournalRecordsTest, CheckpointValidationRefusesEachBrokenRule) {
  EXPECT_NO_THROW(validCheckpoint().validate());

  using Change = std::function<void(RuntimeDatabaseBackupArtifactCheckpointV2&)>;
  // The wrapped key limits count the "v1:" prefix: 3 + 13 = 16 bytes is the shortest accepted and
  // 3 + 8189 = 8192 the longest.
  const std::vector<std::pair<const char*, Change>> accepted = {
      {"128-byte database id", [](auto& c) { c.identity.databaseId = std::string(128, 'd'); }},
      {"16-byte wrapped key", [](auto& c) { c.wrappedDataKey = "v1:" + std::string(13, 'k'); }},
      {"8192-byte wrapped key", [](auto& c) { c.wrappedDataKey = "v1:" + std::string(8189, 'k'); }},
  };
  for (const auto& [name, change] : accepted) {
    // Each case gets its own copy, so one change can't leak into the next.
    auto checkpoint = validCheckpoint();
    change(checkpoint);
    EXPECT_NO_THROW(checkpoint.validate()) << name;
  }

  // The other side of the same limits: 3 + 12 = 15 and 3 + 8190 = 8193 bytes are refused. The NUL
  // case passes a length of 3 because building the string from the literal alone would stop at the
  // NUL and leave the valid id "bk". Soft hyphen and zero-width space stand for characters that
  // are invisible when printed yet would make two ids differ.
  const std::vector<std::pair<const char*, Change>> refused = {
      {"129-byte database id", [](auto& c) { c.identity.databaseId = std::string(129, 'd'); }},
      {"empty backup id", [](auto& c) { c.identity.backupId = ""; }},
      {"tab in backup id", [](auto& c) { c.identity.backupId = "bk\t1"; }},
      {"line feed in database id", [](auto& c) { c.identity.databaseId = "db\n1"; }},
      {"NUL in backup id", [](auto& c) { c.identity.backupId = std::string("bk\0", 3); }},
      {"soft hyphen", [](auto& c) { c.identity.backupId = "bk\u00AD1"; }},
      {"zero-width space", [](auto& c) { c.identity.databaseId = "db\u200B1"; }},
      {"generation 0", [](auto& c) { c.identity.databaseGeneration = 0; }},
      {"15-byte wrapped key", [](auto& c) { c.wrappedDataKey = "v1:" + std::string(12, 'k'); }},
      {"8193-byte wrapped key", [](auto& c) { c.wrappedDataKey = "v1:" + std::string(8190, 'k'); }},
      {"upper-case key prefix", [](auto& c) { c.wrappedDataKey = "V1:" + std::string(40, 'k'); }},
      {"zero bytes", [](auto& c) { c.evidence.encryptedBytes = 0; }},
      {"upper-case digest",
       [](auto& c) { c.evidence.ciphertextSHA256 = "sha256:" + std::string(64, 'A'); }},
      {"63 digits",
       [](auto& c) { c.evidence.ciphertextSHA256 = "sha256:" + std::string(63, 'a'); }},
      {"65 digits",
       [](auto& c) { c.evidence.ciphertextSHA256 = "sha256:" + std::string(65, 'a'); }},
      {"upper-case prefix",
       [](auto& c) { c.evidence.ciphertextSHA256 = "SHA256:" + std::string(64, 'a'); }},
  };
  for (const auto& [name, change] : refused) {
    auto checkpoint = validCheckpoint();
    change(checkpoint);
    EXPECT_TRUE(refusedAsInvalidRequest([&] { checkpoint.validate(); })) << name;
  }
}

TEST(BackupJournalRecordsTest, CheckpointJSONUsesItsOwnKeysAndRequiresAllThree) {
  const auto checkpoint = validCheckpoint();
  const Json encoded = corvel::encodeJson(checkpoint);
  // The outer keys are camelCase while those inside identity and evidence are snake_case. The
  // expected document is spelled out by hand because a round trip alone would not notice a key
  // renamed in both directions.
  Json expected = {
      {"identity",
       {{"database_id", "db-1"},
        {"backup_id", "bk-1"},
        {"database_generation", 3},
        {"kind", "sqlite"}}},
      {"wrappedDataKey", checkpoint.wrappedDataKey},
      {"evidence",
       {{"encrypted_bytes", 4096}, {"ciphertext_sha256", checkpoint.evidence.ciphertextSHA256}}}};
  EXPECT_EQ(encoded, expected);

  // Unknown keys are ignored on decoding, so a document with extra fields still reads back as the
  // same checkpoint.
  Json extended = encoded;
  extended["unknown"] = true;
  EXPECT_EQ(corvel::decodeJson<RuntimeDatabaseBackupArtifactCheckpointV2>(extended), checkpoint);

  for (const char* key : {"identity", "wrappedDataKey", "evidence"}) {
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(corvel::decodeJson<RuntimeDatabaseBackupArtifactCheckpointV2>(missing),
                 corvel::JsonDecodeError)
        << key;
  }
}

TEST(BackupJournalRecordsTest, UploadProgressValidationFollowsItsRules) {
  EXPECT_NO_THROW(validProgress().validate(3));

  using Change = std::function<void(RuntimeDatabaseR2UploadProgressV2&)>;
  // The 512 MiB case keeps the small artifact and still passes with a count of 3, so the count is
  // taken from the argument and not worked out from the two sizes. A tab is allowed in the upload
  // id, unlike in the checkpoint's ids, and 1 + 511 bytes is exactly its limit of 512.
  const std::vector<std::pair<const char*, Change>> accepted = {
      {"5 MiB parts", [](auto& p) { p.partSizeBytes = 5242880; }},
      {"512 MiB parts", [](auto& p) { p.partSizeBytes = 536870912; }},
      {"no parts", [](auto& p) { p.completedParts.clear(); }},
      {"512-byte upload id with a tab", [](auto& p) { p.uploadId = "\t" + std::string(511, 'u'); }},
      {"256-byte etag", [](auto& p) { p.completedParts[0].etag = std::string(256, 'e'); }},
  };
  for (const auto& [name, change] : accepted) {
    auto progress = validProgress();
    change(progress);
    EXPECT_NO_THROW(progress.validate(3)) << name;
  }

  // The size cases sit one byte outside the accepted range: 5242880 - 1 and 536870912 + 1.
  const std::vector<std::pair<const char*, Change>> refused = {
      {"other schema", [](auto& p) { p.schema = "tavrin.runtime-database-r2-upload-progress.v1"; }},
      {"empty backup id", [](auto& p) { p.backupId = ""; }},
      {"129-byte idempotency key", [](auto& p) { p.idempotencyKey = std::string(129, 'k'); }},
      {"claim generation 0", [](auto& p) { p.claimGeneration = 0; }},
      {"control character in session", [](auto& p) { p.sessionId = "s\n1"; }},
      {"513-byte upload id", [](auto& p) { p.uploadId = std::string(513, 'u'); }},
      {"empty upload id", [](auto& p) { p.uploadId = ""; }},
      {"zero bytes", [](auto& p) { p.encryptedBytes = 0; }},
      {"parts below 5 MiB", [](auto& p) { p.partSizeBytes = 5242879; }},
      {"parts above 512 MiB", [](auto& p) { p.partSizeBytes = 536870913; }},
      {"3 before 2",
       [](auto& p) {
         // Part numbers have to rise through the list; sorting them is left to whoever builds it.
         p.completedParts = {{1, "a"}, {3, "c"}, {2, "b"}};
       }},
      {"2 twice",
       [](auto& p) {
         // Rising means strictly rising, so a repeated number is refused even when its etag is the
         // same.
         p.completedParts = {{2, "b"}, {2, "b"}};
       }},
      {"part 0",
       [](auto& p) {
         p.completedParts = {{0, "z"}};
       }},
      {"part past the count",
       [](auto& p) {
         // The numbers rise here, but 4 exceeds the count of 3 handed to validate().
         p.completedParts = {{1, "a"}, {4, "d"}};
       }},
      {"empty etag", [](auto& p) { p.completedParts[1].etag = ""; }},
      {"257-byte etag", [](auto& p) { p.completedParts[0].etag = std::string(257, 'e'); }},
      {"control character in etag", [](auto& p) { p.completedParts[0].etag = "e\x01"; }},
  };
  for (const auto& [name, change] : refused) {
    auto progress = validProgress();
    change(progress);
    EXPECT_TRUE(refusedAsInvalidRequest([&] { progress.validate(3); })) << name;
  }
}

TEST(BackupJournalRecordsTest, UploadProgressJSONRoundTripsAndRequiresEveryKey) {
  const auto progress = validProgress();
  const Json encoded = corvel::encodeJson(progress);
  // Entries of completedParts use snake_case keys inside a camelCase document. The extra
  // parentheses keep the commas within the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(encoded["completedParts"][0], (Json{{"part_number", 1}, {"etag", "\"etag-1\""}}));
  EXPECT_EQ(encoded["schema"], "tavrin.runtime-database-r2-upload-progress.v2");
  EXPECT_EQ(corvel::decodeJson<RuntimeDatabaseR2UploadProgressV2>(encoded), progress);

  // Walking the encoded document covers whatever keys it has, including ones added later. The
  // erase is done on a copy, so the iteration over the original stays valid.
  for (const auto& item : encoded.items()) {
    Json missing = encoded;
    missing.erase(item.key());
    EXPECT_THROW(corvel::decodeJson<RuntimeDatabaseR2UploadProgressV2>(missing),
                 corvel::JsonDecodeError)
        << item.key();
  }
  // The requirement reaches into the list: a single part lacking its etag makes the whole record
  // undecodable.
  Json partWithoutETag = encoded;
  partWithoutETag["completedParts"][0].erase("etag");
  EXPECT_THROW(corvel::decodeJson<RuntimeDatabaseR2UploadProgressV2>(partWithoutETag),
               corvel::JsonDecodeError);
}

TEST(BackupJournalRecordsTest, FenceValidationNamesTheFenceOrItsWriter) {
  const RuntimeDatabaseSQLiteWriterEvidenceV2 writer{.attachmentId = "att-1",
                                                     .attachmentRevision = 1,
                                                     .credentialGeneration = 1,
                                                     .runtimeApplicationId = "app-1",
                                                     .releaseId = "rel-1",
                                                     .runtimeInstanceId = "ri-1",
                                                     .providerInstanceId = "pi-1"};
  const RuntimeDatabaseSQLiteBackupFenceV2 valid{.operationId = "op-1",
                                                 .databaseId = "db-1",
                                                 .databaseGeneration = 1,
                                                 .writer = writer,
                                                 .leaseFingerprint = "sqlite-quiescence-abc",
                                                 .wasRunning = true};
  EXPECT_NO_THROW(validateSQLiteBackupFenceV2(valid));
  // A fence may lack a writer only if nothing was running, so both fields change together;
  // resetting the writer alone is one of the refused cases below.
  auto withoutWriter = valid;
  withoutWriter.writer.reset();
  withoutWriter.wasRunning = false;
  EXPECT_NO_THROW(validateSQLiteBackupFenceV2(withoutWriter));

  using Change = std::function<void(RuntimeDatabaseSQLiteBackupFenceV2&)>;
  // The third element is the expected label. Faults in the fence's own fields, including a missing
  // writer while wasRunning is true, name the fence; faults inside a writer that is present get
  // the "_writer" label.
  const std::vector<std::tuple<const char*, Change, const char*>> refused = {
      {"empty operation", [](auto& f) { f.operationId = ""; }, "database_sqlite_backup_fence"},
      {"generation 0", [](auto& f) { f.databaseGeneration = 0; }, "database_sqlite_backup_fence"},
      {"257-byte fingerprint", [](auto& f) { f.leaseFingerprint = std::string(257, 'f'); },
       "database_sqlite_backup_fence"},
      {"running without writer", [](auto& f) { f.writer.reset(); }, "database_sqlite_backup_fence"},
      {"writer revision 0", [](auto& f) { f.writer->attachmentRevision = 0; },
       "database_sqlite_backup_fence_writer"},
      {"writer credential 0", [](auto& f) { f.writer->credentialGeneration = 0; },
       "database_sqlite_backup_fence_writer"},
      {"writer provider empty", [](auto& f) { f.writer->providerInstanceId = ""; },
       "database_sqlite_backup_fence_writer"},
  };
  for (const auto& [name, change, label] : refused) {
    auto fence = valid;
    change(fence);
    // Comparing the whole error checks the label as well as the kind, so a writer fault reported
    // under the fence's label would fail.
    EXPECT_EQ(test::journalErrorOf([&] { validateSQLiteBackupFenceV2(fence); }),
              RuntimeJournalError::boundExceeded(label))
        << name;
  }
}

}  // namespace
}  // namespace tavrin
