/*
 * Checks how the runtime journal records database backups, by seeding rows through fixture helpers
 * or raw SQL, calling the journal, and comparing the returned record, the stored columns or the
 * exact error. A backup moves from planned to prepared to verified, may then be uploaded to R2 in
 * parts, and may lose its local copy while the remote one stays. Further groups cover the fence
 * that stops and resumes a SQLite writer around a backup, the snapshot used to coordinate backups
 * with deployments, and backup schedules with their retention lists. The tests share the ids
 * "db-1", "bk-1" and "op-<name>", so rows made by one helper are found by the next. Seeding has to
 * come before the journal call, except where a test shows that bad arguments are refused without
 * any matching row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/journal/database_journal_test_support.h"
#include "agent/records/backup_journal_records.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using corvel::RuntimeDatabaseKindV2;
using corvel::RuntimeDatabaseOperationKindV2;
using corvel::RuntimeOperationStateV1;
using FenceState = RuntimeDatabaseSQLiteBackupFenceStateV2;
using Phase = RuntimeDatabaseBackupArtifactCheckpointPhaseV2;
using test::journalErrorOf;

// Sizes below are written as multiples of this, so the part count can be read off directly: 3 *
// kPart is exactly three parts, and one byte more would be four.
constexpr std::uint64_t kPart = kRuntimeDatabaseR2MinimumPartSizeBytes;

// Expected value for the transition refusals compared with journalErrorOf. Bound, not-found,
// corruption, conflict and database errors are spelled out where they are expected, which keeps
// the kind of failure visible in each check.
RuntimeJournalError refused(const char* reason) {
  return RuntimeJournalError::invalidTransition(reason);
}

// Base of the other fixtures in this suite. The default arguments of its helpers agree with one
// another, so a test normally states only the one value it wants to be wrong.
class DatabaseBackupJournalTest : public test::RuntimeDatabaseJournalFixture {
 protected:
  // Backup operation "op-<name>" with idempotency key "key-<name>".
  void addBackupOperation(const std::string& name, RuntimeDatabaseOperationKindV2 kind,
                          const std::string& databaseId = "db-1",
                          const std::string& backupId = "bk-1",
                          const std::string& state = "running") {
    // Helpers take the bare name and the journal takes the prefixed id: adding "create" here means
    // passing "op-create" to the journal afterwards.
    addDatabaseOperation({.operationId = "op-" + name,
                          .idempotencyKey = "key-" + name,
                          .kind = kind,
                          .databaseId = databaseId,
                          .backupId = backupId,
                          .state = state});
  }

  // A SQLite database "db-1" with a planned backup "bk-1" of create operation "op-create".
  void addPlannedBackup(const std::string& operationState = "running",
                        const corvel::RuntimeDatabaseResourceSpecV2& resourceSpec =
                            test::managedSQLiteResource("db-1")) {
    addDatabase(resourceSpec);
    // The backup starts with no local copy and no evidence from a checkpoint, so backupState()
    // reads "planned:0:0" until the journal moves it on.
    addBackup({.backupId = "bk-1",
               .databaseId = resourceSpec.databaseId,
               .kind = resourceSpec.kind,
               .state = "planned",
               .localAvailable = false});
    addBackupOperation("create", RuntimeDatabaseOperationKindV2::createBackup,
                       resourceSpec.databaseId, "bk-1", operationState);
  }

  // The digit fills the whole 64-character hash, so checkpoint('b') and checkpoint('c') name the
  // same backup, key and size and differ only in ciphertext evidence.
  static RuntimeDatabaseBackupArtifactCheckpointV2 checkpoint(char digit = 'b') {
    return {.identity = {.databaseId = "db-1",
                         .backupId = "bk-1",
                         .databaseGeneration = 1,
                         .kind = RuntimeDatabaseKindV2::sqlite},
            .wrappedDataKey = "v1:" + std::string(48, 'w'),
            .evidence = {.encryptedBytes = 3 * kPart,
                         .ciphertextSHA256 = "sha256:" + std::string(64, digit)}};
  }

  // A verified local backup "bk-1" of 3 parts with upload operation "op-upload".
  void addVerifiedBackupWithUpload(bool remote = false) {
    addDatabase(test::managedSQLiteResource("db-1"));
    // State and local availability stay at the record's defaults, which the tests below see as
    // verified and locally available. Only the remote flag varies.
    addBackup({.backupId = "bk-1", .databaseId = "db-1", .remoteAvailable = remote});
    // The size must equal the one progress() declares, because an upload whose size differs from
    // the backup row is refused. There is no WHERE clause, which is fine while "bk-1" is the only
    // backup.
    rawExecute("UPDATE database_backups_v2 SET encrypted_bytes = " + std::to_string(3 * kPart));
    addBackupOperation("upload", RuntimeDatabaseOperationKindV2::beginR2Upload);
  }

  // The claim generation also feeds the idempotency key and the upload id, so passing 2 yields
  // "claim-2" and "upload-2" as one consistent new claim. The session id does not follow it; a
  // test that needs another session sets it by hand.
  static RuntimeDatabaseR2UploadProgressV2 progress(
      std::vector<RuntimeDatabaseR2CompletedPartV2> parts, std::uint64_t claimGeneration = 1) {
    // updatedAt is left empty on purpose: the journal stamps the stored record with its own clock,
    // which the upload test compares with now().
    return {.backupId = "bk-1",
            .idempotencyKey = "claim-" + std::to_string(claimGeneration),
            .claimGeneration = claimGeneration,
            .sessionId = "session-1",
            .uploadId = "upload-" + std::to_string(claimGeneration),
            .encryptedBytes = 3 * kPart,
            .partSizeBytes = kPart,
            .completedParts = std::move(parts),
            .updatedAt = {}};
  }

  // Packs state, local flag and remote flag into one string, so "verified:1:0" means verified,
  // present locally and not remote. One comparison then catches a change in any of the three.
  std::string backupState() {
    return rawString(
               "SELECT state || ':' || local_available || ':' || remote_available FROM "
               "database_backups_v2 WHERE backup_id = 'bk-1'")
        .value_or("<none>");
  }
  std::string operationCheckpoint(const std::string& operationId) {
    return rawString("SELECT checkpoint FROM database_operations_v2 WHERE operation_id = '" +
                     operationId + "'")
        .value_or("<none>");
  }
};

// --- artifacts ---

TEST_F(DatabaseBackupJournalTest, PreparedThenCommittedArtifactIsReadBackAndReplayable) {
  addPlannedBackup();
  // A planned backup exists but has no artifact yet, and that reads as no value, not as an error.
  EXPECT_EQ(journal().databaseBackupArtifact("db-1", "bk-1"), std::nullopt);

  // The second round repeats the identical call and expects the same answer, so a caller that lost
  // the first reply can simply send the checkpoint again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto status = journal().recordDatabaseBackupArtifactCheckpoint("op-create", checkpoint(),
                                                                         Phase::prepared);
    EXPECT_EQ(status.checkpoint, "backup_artifact_prepared");
    EXPECT_EQ(status.state, RuntimeOperationStateV1::running);
  }
  // Preparing stores the evidence but does not make the backup available: the local flag stays 0
  // until the commit, although the artifact can already be read back.
  EXPECT_EQ(backupState(), "prepared:0:0");
  EXPECT_EQ(journal().databaseBackupArtifact("db-1", "bk-1"), checkpoint());
  // A replay is accepted only with the same evidence. Here just the hash differs, and the prepared
  // record must not be overwritten by it.
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatabaseBackupArtifactCheckpoint("op-create", checkpoint('c'),
                                                               Phase::prepared);
            }),
            refused("prepared backup artifact evidence changed"));

  // Commit repeats the prepared checkpoint and is the step that turns the state to verified and
  // sets the local flag.
  const auto committed =
      journal().recordDatabaseBackupArtifactCheckpoint("op-create", checkpoint(), Phase::committed);
  EXPECT_EQ(committed.checkpoint, "backup_artifact_committed");
  EXPECT_EQ(backupState(), "verified:1:0");
  const auto firstVerified = rawString("SELECT verified_at FROM database_backups_v2");
  // The clock has to move before the replay, otherwise a rewritten verified_at would equal the old
  // one and the comparison below could not tell. A replayed commit is expected to stamp the time
  // anew, so verified_at holds the latest commit and not the first.
  advance(std::chrono::seconds(5));
  journal().recordDatabaseBackupArtifactCheckpoint("op-create", checkpoint(), Phase::committed);
  EXPECT_NE(rawString("SELECT verified_at FROM database_backups_v2"), firstVerified);
}

TEST_F(DatabaseBackupJournalTest, ArtifactCheckpointRefusesTheWrongOperationOrOrder) {
  addPlannedBackup();
  // The backup is still planned here, so there is no prepared evidence that a commit could
  // confirm.
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatabaseBackupArtifactCheckpoint("op-create", checkpoint(),
                                                               Phase::committed);
            }),
            refused("backup artifact must be prepared before commit"));
  // "op-create" was recorded for "bk-1". A checkpoint for another backup must not be attached to
  // it, even when everything else in the checkpoint matches.
  auto otherBackup = checkpoint();
  otherBackup.identity.backupId = "bk-2";
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatabaseBackupArtifactCheckpoint("op-create", otherBackup,
                                                               Phase::prepared);
            }),
            refused("backup artifact identity does not match its operation"));

  // Two different reasons lead to the same refusal: "op-delete" is running but of the wrong kind,
  // while "op-failed" is a create operation that has already ended.
  addBackupOperation("delete", RuntimeDatabaseOperationKindV2::deleteBackup);
  addBackupOperation("failed", RuntimeDatabaseOperationKindV2::createBackup, "db-1", "bk-1",
                     "failed");
  for (const char* operationId : {"op-delete", "op-failed"}) {
    EXPECT_EQ(journalErrorOf([&] {
                journal().recordDatabaseBackupArtifactCheckpoint(operationId, checkpoint(),
                                                                 Phase::prepared);
              }),
              refused("backup artifact checkpoint requires a nonterminal create operation"))
        << operationId;
  }
  // None of the refused calls above may have touched the backup row.
  EXPECT_EQ(backupState(), "planned:0:0");

  // Entry checks run before the journal is read.
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatabaseBackupArtifactCheckpoint("", checkpoint(), Phase::prepared);
            }),
            RuntimeJournalError::boundExceeded("database_backup_operation"));
  // A size of zero is refused by the checkpoint's own validation, which throws a different
  // exception type from the journal's. Since "unknown" names no operation, getting this error
  // shows that the lookup was never reached.
  auto invalid = checkpoint();
  invalid.evidence.encryptedBytes = 0;
  EXPECT_THROW(
      journal().recordDatabaseBackupArtifactCheckpoint("unknown", invalid, Phase::prepared),
      RuntimeDatabaseBackupV2Error);
}

// A create operation whose cancellation was requested is not yet terminal, so it passes the check
// on nonterminal operations and is stopped later, when its own checkpoint would be advanced. That
// makes it a good probe for rollback.
TEST_F(DatabaseBackupJournalTest, CancelRequestedCreateFailsAtItsCheckpointAndRollsBack) {
  addPlannedBackup("cancel_requested");
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatabaseBackupArtifactCheckpoint("op-create", checkpoint(),
                                                               Phase::prepared);
            }),
            refused("database operation checkpoint transition is invalid"));
  // Both views are checked, since the backup row and its evidence have to stay as they were when
  // the operation's step fails. A backup left in prepared here would mean the write was split.
  EXPECT_EQ(backupState(), "planned:0:0");
  EXPECT_EQ(journal().databaseBackupArtifact("db-1", "bk-1"), std::nullopt);
}

TEST_F(DatabaseBackupJournalTest, StoredArtifactWithoutEvidenceIsCorrupt) {
  addPlannedBackup();
  // Moves the state forward without going through the prepare and commit calls, so the evidence
  // they would have stored is absent. The read must report corruption instead of handing out a
  // partly filled artifact.
  rawExecute("UPDATE database_backups_v2 SET state = 'verified'");
  EXPECT_EQ(journalErrorOf([&] { journal().databaseBackupArtifact("db-1", "bk-1"); }),
            RuntimeJournalError::corruptDatabase("database backup evidence is incomplete"));
  // An id of 257 characters is refused as out of bounds and not reported as a missing backup, so
  // the accepted length is at most 256.
  EXPECT_EQ(
      journalErrorOf([&] { journal().databaseBackupArtifact("db-1", std::string(257, 'b')); }),
      RuntimeJournalError::boundExceeded("database_backup"));
}

// --- uploads ---

TEST_F(DatabaseBackupJournalTest, UploadPartsOnlyGrowUnderOneClaim) {
  addVerifiedBackupWithUpload();
  // Part 2 is missing between 1 and 3. Parts may be recorded with gaps, as long as their numbers
  // ascend.
  EXPECT_EQ(journal()
                .recordDatabaseR2UploadProgress("op-upload", progress({{1, "e1"}, {3, "e3"}}))
                .checkpoint,
            "backup_r2_uploading");

  // Each entry breaks one rule against the stored parts 1 and 3. The first still has two parts, so
  // comparing counts would miss the lost part 3. The second has all three numbers but another etag
  // for part 1. The third grows correctly but comes from claim generation 2.
  const std::vector<std::pair<const char*, RuntimeDatabaseR2UploadProgressV2>> drifts = {
      {"part 3 dropped", progress({{1, "e1"}, {2, "e2"}})},
      {"other etag", progress({{1, "x1"}, {2, "e2"}, {3, "e3"}})},
      {"other claim", progress({{1, "e1"}, {2, "e2"}, {3, "e3"}}, 2)},
  };
  for (const auto& [name, changed] : drifts) {
    EXPECT_EQ(
        journalErrorOf([&] { journal().recordDatabaseR2UploadProgress("op-upload", changed); }),
        refused("R2 upload progress changed immutable evidence"))
        << name;
  }

  // Valid growth keeps parts 1 and 3 with their etags and fills the gap with part 2. The session
  // id may change along the way, because it is not part of the fixed evidence of the claim.
  auto grown = progress({{1, "e1"}, {2, "e2"}, {3, "e3"}});
  grown.sessionId = "session-2";
  journal().recordDatabaseR2UploadProgress("op-upload", grown);
  const auto stored = journal().databaseR2UploadProgress("op-upload", "bk-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->completedParts, grown.completedParts);
  EXPECT_EQ(stored->sessionId, "session-2");
  // The caller sent an empty timestamp, so this value can only have been set by the journal.
  EXPECT_EQ(stored->updatedAt, now());
  // The operation has progress, but for "bk-1". Asking with another backup id finds nothing and
  // raises no error.
  EXPECT_EQ(journal().databaseR2UploadProgress("op-upload", "bk-2"), std::nullopt);
}

// The operation id "unknown" has no row in any of these calls. An answer other than
// record-not-found therefore comes from a check on the arguments alone.
TEST_F(DatabaseBackupJournalTest, UploadEntryChecksRunBeforeTheJournalIsRead) {
  // 60 GiB in 5 MiB parts would need 12288 parts.
  auto tooMany = progress({});
  // The part list is empty, so the bound is derived from the declared size and part size and not
  // from the parts sent so far.
  tooMany.encryptedBytes = 60ull * 1024 * 1024 * 1024;
  EXPECT_EQ(journalErrorOf([&] { journal().recordDatabaseR2UploadProgress("unknown", tooMany); }),
            RuntimeJournalError::boundExceeded("database_r2_upload"));
  // Three parts are needed for this size and part 2 is absent, so a highest part number of 3 does
  // not count as complete.
  EXPECT_EQ(journalErrorOf([&] {
              journal().completeDatabaseR2UploadProgress("unknown", progress({{1, "a"}, {3, "c"}}));
            }),
            refused("R2 upload is incomplete"));
  // The generation is higher, as a replacement requires, yet a new claim has to start without
  // parts: parts belong to the upload they were sent to.
  EXPECT_EQ(journalErrorOf([&] {
              journal().replaceDatabaseR2UploadProgress("unknown", progress({{1, "a"}}, 2));
            }),
            refused("R2 claim replacement requires empty progress"));
  // Part numbers must ascend. This is caught by the validation of the progress record itself,
  // hence the other exception type.
  EXPECT_THROW(journal().recordDatabaseR2UploadProgress("unknown", progress({{3, "c"}, {2, "b"}})),
               RuntimeDatabaseBackupV2Error);

  // 10 MiB in 5 MiB parts is two parts; a byte more is three.
  auto twoParts = progress({{1, "a"}, {2, "b"}});
  // Record-not-found is the good outcome here: exactly two parts satisfy the completeness check,
  // and the call goes on to look for the operation.
  twoParts.encryptedBytes = 2 * kPart;
  EXPECT_EQ(
      journalErrorOf([&] { journal().completeDatabaseR2UploadProgress("unknown", twoParts); }),
      RuntimeJournalError::recordNotFound("unknown"));
  twoParts.encryptedBytes += 1;
  EXPECT_EQ(
      journalErrorOf([&] { journal().completeDatabaseR2UploadProgress("unknown", twoParts); }),
      refused("R2 upload is incomplete"));
}

TEST_F(DatabaseBackupJournalTest, CompletionNeedsRecordedPartsAndMarksTheBackupRemote) {
  addVerifiedBackupWithUpload();
  const auto complete = progress({{1, "e1"}, {2, "e2"}, {3, "e3"}});
  // The list is complete in itself, but nothing was recorded before. Completion only confirms
  // progress that the journal already holds, so a caller has to record the last part first.
  EXPECT_EQ(
      journalErrorOf([&] { journal().completeDatabaseR2UploadProgress("op-upload", complete); }),
      refused("R2 completion does not match durable progress"));

  journal().recordDatabaseR2UploadProgress("op-upload", complete);
  // The second round finds the upload already completed and must return the same checkpoint, so
  // completion can be repeated after a lost reply.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(journal().completeDatabaseR2UploadProgress("op-upload", complete).checkpoint,
              "backup_r2_verified");
  }
  // Completion changes two tables: the backup gains its remote flag and the progress row is
  // closed. The local copy stays available.
  EXPECT_EQ(backupState(), "verified:1:1");
  EXPECT_EQ(rawString("SELECT state FROM database_r2_upload_progress_v2"), "completed");
}

TEST_F(DatabaseBackupJournalTest, ClaimReplacementNeedsAHigherGenerationOnAnOpenUpload) {
  addVerifiedBackupWithUpload();
  journal().recordDatabaseR2UploadProgress("op-upload", progress({{1, "e1"}}));
  // The stored claim and the replacement both carry generation 1. Equal is not enough; the number
  // has to rise.
  EXPECT_EQ(
      journalErrorOf([&] { journal().replaceDatabaseR2UploadProgress("op-upload", progress({})); }),
      refused("R2 claim replacement is not a strict generation advance"));

  // Moving to generation 2 discards the part recorded under claim 1 and switches to the new upload
  // id. This is the one way to shed parts, as ordinary progress may only add them.
  journal().replaceDatabaseR2UploadProgress("op-upload", progress({}, 2));
  const auto replaced = journal().databaseR2UploadProgress("op-upload", "bk-1");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->claimGeneration, 2u);
  EXPECT_EQ(replaced->uploadId, "upload-2");
  EXPECT_TRUE(replaced->completedParts.empty());

  // The new claim records its own etags from part 1 on, without being compared with the "e1"
  // stored for the old claim.
  const auto complete = progress({{1, "f1"}, {2, "f2"}, {3, "f3"}}, 2);
  journal().recordDatabaseR2UploadProgress("op-upload", complete);
  journal().completeDatabaseR2UploadProgress("op-upload", complete);
  // Generation 3 would be a valid advance, but the upload is completed and can no longer be
  // claimed.
  EXPECT_EQ(journalErrorOf(
                [&] { journal().replaceDatabaseR2UploadProgress("op-upload", progress({}, 3)); }),
            refused("R2 claim replacement lost its durable fence"));
}

// The cases build on each other in one journal: the first two alter the request, the last two
// alter the stored rows and leave them altered.
TEST_F(DatabaseBackupJournalTest, UploadProgressNeedsItsOwnVerifiedLocalBackup) {
  addVerifiedBackupWithUpload();
  auto otherBackup = progress({});
  otherBackup.backupId = "bk-2";
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabaseR2UploadProgress("op-upload", otherBackup); }),
      refused("R2 progress does not match its backup operation"));

  auto otherSize = progress({});
  // One byte less still rounds up to three parts, so the part count gives nothing away. The
  // refusal comes from comparing the size with the one stored for the backup.
  otherSize.encryptedBytes = 3 * kPart - 1;
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabaseR2UploadProgress("op-upload", otherSize); }),
      refused("R2 upload requires a verified local backup artifact"));

  // From here on the request itself is correct and only the stored backup is unfit, because its
  // local copy is marked as gone.
  rawExecute("UPDATE database_backups_v2 SET local_available = 0");
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabaseR2UploadProgress("op-upload", progress({})); }),
      refused("R2 progress requires a verified local backup"));

  // The local flag is still 0 from the step before, yet the message now concerns the operation.
  // The operation is thus checked before the backup's availability.
  rawExecute("UPDATE database_operations_v2 SET state = 'succeeded'");
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabaseR2UploadProgress("op-upload", progress({})); }),
      refused("R2 progress requires a current backup operation"));
}

// --- local removal ---

TEST_F(DatabaseBackupJournalTest, LocalRemovalKeepsARemoteBackupVerified) {
  for (const bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "remote copy" : "local only");
    // The framework has already run SetUp once, so the pair tears that journal down and opens a
    // new one. Without it the second pass would add "db-1" and "bk-1" a second time. Ending on
    // SetUp also leaves the framework's final TearDown something to close.
    TearDown();
    SetUp();
    addVerifiedBackupWithUpload(remote);
    addBackupOperation("delete", RuntimeDatabaseOperationKindV2::deleteBackup);
    EXPECT_EQ(journal().recordDatabaseLocalBackupRemoved("op-delete", "bk-1").checkpoint,
              "backup_local_removed");
    // With a remote copy the backup stays verified and only loses its local flag. Without one
    // nothing is left to restore from, so the state becomes deleted.
    EXPECT_EQ(backupState(), remote ? "verified:0:1" : "deleted:0:0");
    // Unlike checkpoints and upload completion, a removal cannot be replayed: the second call
    // finds no local artifact and is refused.
    EXPECT_EQ(
        journalErrorOf([&] { journal().recordDatabaseLocalBackupRemoved("op-delete", "bk-1"); }),
        refused("local backup removal lost its available artifact"));
  }
  // These last two checks use the journal of the loop's final pass. "op-delete" belongs to "bk-1"
  // and so cannot remove "bk-2", and an upload operation cannot remove anything.
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabaseLocalBackupRemoved("op-delete", "bk-2"); }),
      refused("local backup removal does not match its operation"));
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordDatabaseLocalBackupRemoved("op-upload", "bk-1"); }),
      refused("local backup removal requires a current delete operation"));
}

// --- fences ---

class SQLiteBackupFenceJournalTest : public DatabaseBackupJournalTest {
 protected:
  // A fence as it looks when first recorded, with the intent to stop a running writer. The
  // operation id and the fingerprint are parameters because later transitions and removal have to
  // present both. The writer evidence is filled in completely, as a partial one is treated as
  // corrupt.
  static RuntimeDatabaseSQLiteBackupFenceV2 fence(std::string operationId = "op-create",
                                                  std::string fingerprint = "sqlite-quiescence-1") {
    return {.operationId = std::move(operationId),
            .databaseId = "db-1",
            .databaseGeneration = 1,
            .writer = RuntimeDatabaseSQLiteWriterEvidenceV2{.attachmentId = "att-1",
                                                            .attachmentRevision = 1,
                                                            .credentialGeneration = 1,
                                                            .runtimeApplicationId = "app-1",
                                                            .releaseId = "rel-1",
                                                            .runtimeInstanceId = "ri-1",
                                                            .providerInstanceId = "pi-1"},
            .leaseFingerprint = std::move(fingerprint),
            .wasRunning = true,
            .state = FenceState::stopIntent};
  }
};

TEST_F(SQLiteBackupFenceJournalTest, StopIntentIsRecordedOncePerOperationAndDatabase) {
  addPlannedBackup();
  // Recording the same fence again returns it unchanged and adds no row, which the count below
  // confirms.
  EXPECT_EQ(journal().recordSQLiteBackupStopIntentV2(fence()), fence());
  EXPECT_EQ(journal().recordSQLiteBackupStopIntentV2(fence()), fence());
  EXPECT_EQ(count("database_sqlite_backup_fences_v2"), 1);
  EXPECT_EQ(journal().sqliteBackupFencesV2("db-1"), std::vector{fence()});

  // Same operation, other fingerprint: the id was already used for a different request, so this is
  // a conflict and not a replay.
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordSQLiteBackupStopIntentV2(fence("op-create", "sqlite-quiescence-2"));
            }),
            RuntimeJournalError::idempotencyConflict("op-create"));

  // The second operation is valid in itself. It is refused because "db-1" already carries the
  // fence of "op-create", and two fences could stop and resume the same writer independently.
  addBackupOperation("create-2", RuntimeDatabaseOperationKindV2::createBackup);
  EXPECT_EQ(journalErrorOf([&] { journal().recordSQLiteBackupStopIntentV2(fence("op-create-2")); }),
            refused("SQLite database already has a backup fence"));
}

TEST_F(SQLiteBackupFenceJournalTest, StopIntentNeedsACurrentSQLiteBackupOrStudioWrite) {
  // Gives the loop two candidates that fail for different reasons with one message: "op-create"
  // has already succeeded, and "op-pg" is running but belongs to a Postgres database.
  addPlannedBackup("succeeded");
  addDatabase(test::managedPostgresResource("db-pg"));
  addBackupOperation("pg", RuntimeDatabaseOperationKindV2::createBackup, "db-pg", "bk-pg");
  auto postgres = fence("op-pg");
  postgres.databaseId = "db-pg";
  for (const auto& candidate : {fence(), postgres}) {
    EXPECT_EQ(journalErrorOf([&] { journal().recordSQLiteBackupStopIntentV2(candidate); }),
              refused("SQLite writer fence does not match its backup operation"))
        << candidate.operationId;
  }

  // Both studio operations are running in the same session on "db-1" and differ only in kind, so
  // the different outcomes below depend on export against sql.
  rawExecute(
      "INSERT INTO database_studio_sessions_v1 (session_id, database_id, database_generation, "
      "kind, mode, state, access, supports_schema_changes, supports_import, opened_at, "
      "last_activity_at, idle_expires_at, hard_expires_at) VALUES ('ss-1', 'db-1', 1, 'sqlite', "
      "'managed', 'ready', 'changes_unlocked', 1, 1, 0, 0, 9e9, 9e9);"
      "INSERT INTO database_studio_operations_v1 (operation_id, session_id, request_hash, kind, "
      "state, created_at, updated_at) VALUES ('studio-export', 'ss-1', 'h', 'export', "
      "'running', 0, 0), ('studio-sql', 'ss-1', 'h', 'sql', 'running', 0, 0)");
  EXPECT_EQ(
      journalErrorOf([&] { journal().recordSQLiteBackupStopIntentV2(fence("studio-export")); }),
      refused("SQLite writer fence does not match an active operation"));
  // A studio write may hold a fence without any backup operation. It also shows that the refused
  // attempts above stored nothing, since a leftover fence on "db-1" would block this one.
  EXPECT_EQ(journal().recordSQLiteBackupStopIntentV2(fence("studio-sql")), fence("studio-sql"));
}

TEST_F(SQLiteBackupFenceJournalTest, FenceMovesOnlyForwardAndReplaysItsCurrentState) {
  // Forward means stopIntent, then stopped, then resumeIntent. The list holds steps backwards and
  // a step from a state to itself. No fence has been recorded at this point, so the pair alone is
  // enough to be refused.
  const std::vector<std::pair<FenceState, FenceState>> invalidPairs = {
      {FenceState::stopped, FenceState::stopIntent},
      {FenceState::resumeIntent, FenceState::stopped},
      {FenceState::resumeIntent, FenceState::stopIntent},
      {FenceState::stopped, FenceState::stopped},
  };
  for (const auto& [from, to] : invalidPairs) {
    EXPECT_EQ(journalErrorOf([&] {
                journal().transitionSQLiteBackupFenceV2("op-create", "sqlite-quiescence-1", from,
                                                        to);
              }),
              refused("SQLite backup fence transition is invalid"));
  }
  EXPECT_EQ(journalErrorOf([&] {
              journal().transitionSQLiteBackupFenceV2("", "sqlite-quiescence-1",
                                                      FenceState::stopIntent, FenceState::stopped);
            }),
            refused("SQLite backup fence transition is invalid"));

  addPlannedBackup();
  journal().recordSQLiteBackupStopIntentV2(fence());
  // A fence for "op-create" exists, but under another fingerprint. A transition reports that as
  // not found, whereas removal reports a drifted fingerprint.
  EXPECT_EQ(journalErrorOf([&] {
              journal().transitionSQLiteBackupFenceV2("op-create", "other", FenceState::stopIntent,
                                                      FenceState::stopped);
            }),
            RuntimeJournalError::recordNotFound("op-create"));
  // On the second round the fence is already in the target state. That counts as a replay and
  // returns the current fence, even though the stored state no longer matches the given starting
  // state.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(journal()
                  .transitionSQLiteBackupFenceV2("op-create", "sqlite-quiescence-1",
                                                 FenceState::stopIntent, FenceState::stopped)
                  .state,
              FenceState::stopped);
  }
  journal().transitionSQLiteBackupFenceV2("op-create", "sqlite-quiescence-1", FenceState::stopped,
                                          FenceState::resumeIntent);
  // The stored state is now resumeIntent, which is neither the start nor the target of this
  // request. An old stop request must not pull a fence back that is already resuming.
  EXPECT_EQ(journalErrorOf([&] {
              journal().transitionSQLiteBackupFenceV2("op-create", "sqlite-quiescence-1",
                                                      FenceState::stopIntent, FenceState::stopped);
            }),
            refused("SQLite backup fence state drifted"));
  EXPECT_EQ(journal().sqliteBackupFencesV2("db-1").at(0).state, FenceState::resumeIntent);
}

TEST_F(SQLiteBackupFenceJournalTest, RemovalIsIdempotentButChecksTheFingerprint) {
  // Nothing has been recorded yet, and removal simply returns, so cleanup may run more than once.
  journal().removeSQLiteBackupFenceV2("op-create", "sqlite-quiescence-1");
  addPlannedBackup();
  // Chosen to expose the listing order: this database's fence is recorded second and its operation
  // id sorts after "op-create", yet it is expected first because "db-0" sorts before "db-1".
  addDatabase(test::managedSQLiteResource("db-0"));
  addBackupOperation("zero", RuntimeDatabaseOperationKindV2::createBackup, "db-0", "bk-0");
  auto other = fence("op-zero");
  other.databaseId = "db-0";
  // A fence without a writer is valid as a whole: the database was not running, so there is no
  // writer to describe.
  other.writer.reset();
  other.wasRunning = false;
  journal().recordSQLiteBackupStopIntentV2(fence());
  journal().recordSQLiteBackupStopIntentV2(other);
  EXPECT_EQ(journal().sqliteBackupFencesV2(), (std::vector{other, fence()}));

  // A wrong fingerprint must leave the fence in place, since the caller may be acting for an older
  // stop. The next call, with the right one, still finds it and removes it.
  EXPECT_EQ(journalErrorOf([&] { journal().removeSQLiteBackupFenceV2("op-create", "other"); }),
            refused("SQLite backup fence fingerprint drifted"));
  journal().removeSQLiteBackupFenceV2("op-create", "sqlite-quiescence-1");
  EXPECT_EQ(journal().sqliteBackupFencesV2(), std::vector{other});
  // Leaving the argument out lists the fences of all databases. An explicitly empty id does not
  // mean the same and is refused as out of bounds.
  EXPECT_EQ(journalErrorOf([&] { journal().sqliteBackupFencesV2(std::string()); }),
            RuntimeJournalError::boundExceeded("database_sqlite_backup_fence"));
}

TEST_F(SQLiteBackupFenceJournalTest, PartlyStoredWriterEvidenceIsCorrupt) {
  addPlannedBackup();
  journal().recordSQLiteBackupStopIntentV2(fence());
  // The table refuses a partial writer, so drop its check by rebuilding the row without one.
  rawExecute(
      "PRAGMA ignore_check_constraints = ON;"
      "UPDATE database_sqlite_backup_fences_v2 SET release_id = NULL");
  EXPECT_EQ(journalErrorOf([&] { journal().sqliteBackupFencesV2(); }),
            RuntimeJournalError::corruptDatabase("SQLite backup writer evidence is incomplete"));
}

TEST_F(SQLiteBackupFenceJournalTest, FenceWritesLeaveFilePermissionsAsTheyAre) {
  namespace fs = std::filesystem;
  addPlannedBackup();
  // Masking with perms::all leaves just the read, write and execute bits, so special mode bits
  // cannot upset the comparison.
  const auto mode = [&] { return fs::status(path()).permissions() & fs::perms::all; };
  // Adds group read to the usual owner-only mode. That one extra bit shows later whether a write
  // reset the permissions or left them alone.
  const auto loosen = [&] {
    fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  };
  loosen();
  journal().recordSQLiteBackupStopIntentV2(fence());
  journal().transitionSQLiteBackupFenceV2("op-create", "sqlite-quiescence-1",
                                          FenceState::stopIntent, FenceState::stopped);
  journal().removeSQLiteBackupFenceV2("op-create", "sqlite-quiescence-1");
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Every other write tightens them again.
  journal().recordDatabaseBackupArtifactCheckpoint("op-create", checkpoint(), Phase::prepared);
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
}

// --- coordination snapshot ---

class BackupCoordinationJournalTest : public DatabaseBackupJournalTest {
 protected:
  // Gives the attachment's application an active release and, when asked, a running deployment.
  void activateRelease(const std::string& runtimeApplicationId, const std::string& releaseId,
                       bool deploying) {
    // The application row must exist already, as the UPDATE would otherwise match nothing without
    // an error. Instance ids are built from the release id, so "rel-1" gets "ri-rel-1" and
    // "pi-rel-1", which the writer check relies on.
    rawExecute(
        "INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash, "
        "request_hash, runtime_instance_id, provider_instance_id, lifecycle, created_at, "
        "updated_at) VALUES ('" +
        releaseId + "', '" + runtimeApplicationId + "', 1, 'active', 'h', 'h', 'ri-" + releaseId +
        "', 'pi-" + releaseId + "', 'active', 0, 0);" +
        "UPDATE applications SET active_release_id = '" + releaseId +
        "' WHERE runtime_application_id = '" + runtimeApplicationId + "'");
    if (deploying) {
      // A running operation of kind deployment for this application is what the snapshot reports
      // as an active deployment. Its id also comes from the release id, for example "dep-rel-1".
      rawExecute(
          "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
          "runtime_application_id, request_hash, created_at, updated_at) VALUES ('dep-" +
          releaseId + "', 'dep-" + releaseId + "', 'deployment', 'running', 'x', '" +
          runtimeApplicationId + "', 'h', 0, 0)");
    }
  }
};

TEST_F(BackupCoordinationJournalTest, SQLiteSnapshotNamesItsWriterAndDeployments) {
  const auto attachment =
      addAttachedDatabase(test::managedSQLiteResource("db-1"), "att-1", "app-1");
  // The database is attached, but its application has no active release yet. An attachment alone
  // does not make a writer.
  auto snapshot =
      journal().databaseBackupCoordinationSnapshotV2("db-1", 1, RuntimeDatabaseKindV2::sqlite);
  EXPECT_EQ(snapshot.database, storedStatus("db-1"));
  EXPECT_FALSE(snapshot.activeDeployment);
  EXPECT_EQ(snapshot.sqliteWriter, std::nullopt);

  activateRelease("app-1", "rel-1", true);
  snapshot =
      journal().databaseBackupCoordinationSnapshotV2("db-1", 1, RuntimeDatabaseKindV2::sqlite);
  EXPECT_TRUE(snapshot.activeDeployment);
  EXPECT_TRUE(snapshot.sqliteWriterTransition);
  // The evidence is joined from two sources: revision and credential generation come from the
  // attachment, the release and instance ids from the active release.
  EXPECT_EQ(snapshot.sqliteWriter, (RuntimeDatabaseSQLiteWriterEvidenceV2{
                                       .attachmentId = "att-1",
                                       .attachmentRevision = attachment.revision,
                                       .credentialGeneration = attachment.credentialGeneration,
                                       .runtimeApplicationId = "app-1",
                                       .releaseId = "rel-1",
                                       .runtimeInstanceId = "ri-rel-1",
                                       .providerInstanceId = "pi-rel-1"}));

  // Each pair has one wrong value for a SQLite database of generation 1: first the generation,
  // then the kind. Both give the same drift error, so a caller working from old data is stopped
  // either way.
  for (const auto& [generation, kind] : {std::pair{2ull, RuntimeDatabaseKindV2::sqlite},
                                         std::pair{1ull, RuntimeDatabaseKindV2::postgres}}) {
    EXPECT_EQ(journalErrorOf([&] {
                journal().databaseBackupCoordinationSnapshotV2("db-1", generation, kind);
              }),
              refused("backup coordination database generation drifted"));
  }
  // Zero is never a valid generation, so it is refused as out of bounds before it could be
  // reported as drift.
  EXPECT_EQ(journalErrorOf([&] {
              journal().databaseBackupCoordinationSnapshotV2("db-1", 0,
                                                             RuntimeDatabaseKindV2::sqlite);
            }),
            RuntimeJournalError::boundExceeded("database_backup_coordination"));

  // A second application with an active release on the same SQLite database makes two writers. The
  // snapshot must not pick one of them. No deployment is needed for this, hence the false below.
  addAttachment(test::attachmentFor(test::managedSQLiteResource("db-1"), "att-2", "app-2"));
  activateRelease("app-2", "rel-2", false);
  EXPECT_EQ(journalErrorOf([&] {
              journal().databaseBackupCoordinationSnapshotV2("db-1", 1,
                                                             RuntimeDatabaseKindV2::sqlite);
            }),
            RuntimeJournalError::corruptDatabase("multiple active SQLite writers are journaled"));
}

TEST_F(BackupCoordinationJournalTest, PostgresSnapshotHasNoWriterTransition) {
  addAttachedDatabase(test::managedPostgresResource("db-pg"), "att-1", "app-1");
  activateRelease("app-1", "rel-1", true);
  const auto snapshot =
      journal().databaseBackupCoordinationSnapshotV2("db-pg", 1, RuntimeDatabaseKindV2::postgres);
  // The same deployment that sets the writer transition for SQLite leaves it unset here. Only the
  // general deployment flag applies to Postgres, although an active release is attached.
  EXPECT_TRUE(snapshot.activeDeployment);
  EXPECT_FALSE(snapshot.sqliteWriterTransition);
  EXPECT_EQ(snapshot.sqliteWriter, std::nullopt);
}

TEST_F(BackupCoordinationJournalTest, UnfinishedPlanActivationOfTheDatabaseIsADeployment) {
  const auto attachment =
      addAttachedDatabase(test::managedSQLiteResource("db-1"), "att-1", "app-1");
  addDatabase(test::managedSQLiteResource("db-2"));
  // The release is only a candidate and no row is added to the operations table, so a deployment
  // reported below can come from the plan activation alone.
  rawExecute(
      "INSERT INTO releases (release_id, runtime_application_id, generation, role, plan_hash, "
      "request_hash, lifecycle, created_at, updated_at) VALUES ('rel-1', 'app-1', 1, "
      "'candidate', 'h', 'h', 'running', 0, 0)");
  auto record = test::databasePlanActivationRecord(kDatabasePlanCheckpointIntentRecorded,
                                                   RuntimeOperationStateV1::pending, {attachment});
  // Stores the one record again with another state, so the only thing that differs between the
  // checks is whether the activation has finished.
  const auto storeRecord = [&](RuntimeOperationStateV1 state) {
    record.state = state;
    storeDatabasePlanActivationRow(record);
  };
  const auto snapshot = [&](const std::string& databaseId) {
    return journal().databaseBackupCoordinationSnapshotV2(databaseId, 1,
                                                          RuntimeDatabaseKindV2::sqlite);
  };

  storeRecord(RuntimeOperationStateV1::pending);
  EXPECT_TRUE(snapshot("db-1").activeDeployment);
  EXPECT_TRUE(snapshot("db-1").sqliteWriterTransition);
  // "db-2" is in the same journal but not among the record's attachments, so the activation must
  // not hold up its backups.
  EXPECT_FALSE(snapshot("db-2").activeDeployment);

  storeRecord(RuntimeOperationStateV1::succeeded);
  EXPECT_FALSE(snapshot("db-1").activeDeployment);
}

// --- schedules ---

class BackupScheduleJournalTest : public DatabaseBackupJournalTest {
 protected:
  // Builds a daily schedule at 02:30 UTC that keeps 7 local and 30 remote backups. A missing
  // schedule id is stored as NULL, meaning the schedule has no identity yet. No run times are set,
  // so they read as empty.
  void addSchedule(const std::string& databaseId, bool enabled = true,
                   std::optional<std::string> scheduleId = std::nullopt, int revision = 1) {
    rawExecute(
        "INSERT INTO database_backup_schedules_v2 (database_id, enabled, timezone_identifier, "
        "cadence, minute, hour, weekday, local_retention_count, remote_retention_count, "
        "revision, updated_at, r2_enabled, schedule_id) VALUES ('" +
        databaseId + "', " + (enabled ? "1" : "0") + ", 'UTC', 'daily', 30, 2, NULL, 7, 30, " +
        std::to_string(revision) + ", 0, 1, " +
        (scheduleId ? "'" + *scheduleId + "'" : std::string("NULL")) + ")");
  }
  std::optional<corvel::RuntimeDatabaseBackupScheduleV2> schedule(const std::string& databaseId) {
    return journal().databaseBackupSchedule({databaseId});
  }
};

TEST_F(BackupScheduleJournalTest, ScheduleIsReadFromItsRowAndOutOfBoundsRowsAreCorrupt) {
  addDatabase(test::managedSQLiteResource("db-1"));
  // A known database without a schedule gives no value, while an unknown database is an error.
  // Callers can therefore tell "not scheduled" from a wrong id.
  EXPECT_EQ(schedule("db-1"), std::nullopt);
  EXPECT_EQ(journalErrorOf([&] { schedule("db-unknown"); }),
            RuntimeJournalError::recordNotFound("db-unknown"));

  addSchedule("db-1");
  const auto stored = schedule("db-1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enabled && stored->r2Enabled);
  EXPECT_EQ(stored->cadence, corvel::RuntimeBackupCadenceV2::daily);
  EXPECT_EQ(stored->hour, 2);
  EXPECT_EQ(stored->localRetentionCount, 7);
  EXPECT_EQ(stored->remoteRetentionCount, 30);
  EXPECT_EQ(stored->nextRunAt, std::nullopt);

  // The values are picked so that careless narrowing could hide them: cut to a byte, 300 would
  // pass as minute 44, and cut to 16 bits, 70000 would become 4464. The negative count covers the
  // lower end.
  for (const char* change :
       {"minute = 300", "local_retention_count = 70000", "remote_retention_count = -1"}) {
    rawExecute(std::string("UPDATE database_backup_schedules_v2 SET ") + change);
    EXPECT_EQ(journalErrorOf([&] { schedule("db-1"); }),
              RuntimeJournalError::corruptDatabase("database backup schedule is out of bounds"))
        << change;
    // Restores valid values after each case, so the next one fails for its own reason only.
    rawExecute(
        "UPDATE database_backup_schedules_v2 SET minute = 30, local_retention_count = 7, "
        "remote_retention_count = 30");
  }
  // An hour outside a byte reads as none, which a daily schedule may not lack.
  rawExecute("UPDATE database_backup_schedules_v2 SET hour = 300");
  // This error comes from validating the finished schedule and not from the bounds check on the
  // row, hence the different exception type.
  EXPECT_THROW(schedule("db-1"), corvel::RuntimePlanValidationError);
}

TEST_F(BackupScheduleJournalTest, ScheduleTakesItsIdentityOncePerRevision) {
  addDatabase(test::managedSQLiteResource("db-1"));
  addDatabase(test::managedSQLiteResource("db-2"));
  // "db-1" starts at revision 2 without an identity, so that revision 1 is a real but outdated
  // number. "db-2" already owns "sched-2" for the uniqueness case.
  addSchedule("db-1", true, std::nullopt, 2);
  addSchedule("db-2", true, "sched-2");
  EXPECT_EQ(journalErrorOf(
                [&] { journal().recordDatabaseBackupScheduleIdentityV2("db-1", "sched-1", 1); }),
            refused("backup schedule identity is stale"));
  // Another schedule's identity is refused by the table's unique index.
  EXPECT_EQ(journalErrorOf(
                [&] { journal().recordDatabaseBackupScheduleIdentityV2("db-1", "sched-2", 2); }),
            RuntimeJournalError::databaseFailure(
                "UNIQUE constraint failed: database_backup_schedules_v2.schedule_id"));
  // The first call sets the identity and the second repeats it later. Repeating the same identity
  // for the same revision is accepted.
  journal().recordDatabaseBackupScheduleIdentityV2("db-1", "sched-1", 2);
  advance(std::chrono::seconds(3));
  journal().recordDatabaseBackupScheduleIdentityV2("db-1", "sched-1", 2);
  EXPECT_EQ(
      rawString("SELECT schedule_id FROM database_backup_schedules_v2 WHERE database_id = 'db-1'"),
      "sched-1");
  // The revision is current, but an identity once stored cannot be exchanged for another one.
  EXPECT_EQ(journalErrorOf(
                [&] { journal().recordDatabaseBackupScheduleIdentityV2("db-1", "sched-9", 2); }),
            refused("backup schedule identity conflicts with durable state"));
  EXPECT_EQ(journalErrorOf(
                [&] { journal().recordDatabaseBackupScheduleIdentityV2("db-1", "sched-1", 0); }),
            RuntimeJournalError::boundExceeded("database_backup_schedule_identity"));
  // Recording for an unknown database is reported as stale and not as not found, unlike reading
  // its schedule.
  EXPECT_EQ(journalErrorOf(
                [&] { journal().recordDatabaseBackupScheduleIdentityV2("db-unknown", "s", 1); }),
            refused("backup schedule identity is stale"));
}

TEST_F(BackupScheduleJournalTest, CompletionMovesTheRunsOfTheEnabledRevisionOnly) {
  addDatabase(test::managedSQLiteResource("db-1"));
  addSchedule("db-1", true, "sched-1", 3);
  const auto lastRun = now() - std::chrono::hours(1);
  // The next run equals the last run here. It has to lie after it, so even an equal time is out of
  // bounds.
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatabaseBackupScheduleCompletion("db-1", 3, lastRun, lastRun);
            }),
            RuntimeJournalError::boundExceeded("database_backup_schedule_completion"));
  // The schedule is at revision 3. A run started under revision 2 must not move the times of the
  // schedule that replaced it.
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatabaseBackupScheduleCompletion("db-1", 2, lastRun, std::nullopt);
            }),
            refused("backup schedule completion is stale"));

  const auto nextRun = lastRun + std::chrono::hours(24);
  journal().recordDatabaseBackupScheduleCompletion("db-1", 3, lastRun, nextRun);
  EXPECT_EQ(schedule("db-1")->lastRunAt, lastRun);
  EXPECT_EQ(schedule("db-1")->nextRunAt, nextRun);
  // Leaving out the next run clears the stored one instead of keeping the old value.
  journal().recordDatabaseBackupScheduleCompletion("db-1", 3, lastRun, std::nullopt);
  EXPECT_EQ(schedule("db-1")->nextRunAt, std::nullopt);

  // Revision and times are the same as in the accepted call, so being disabled is the sole reason
  // for this refusal.
  rawExecute("UPDATE database_backup_schedules_v2 SET enabled = 0");
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatabaseBackupScheduleCompletion("db-1", 3, lastRun, nextRun);
            }),
            refused("backup schedule completion is stale"));
}

TEST_F(BackupScheduleJournalTest, MaintenanceCandidatesAreEnabledIdentifiedManagedSchedules) {
  // Six databases, of which two qualify. "db-c" has a disabled schedule, "db-d" has no schedule
  // id, "db-e" is external and "db-f" is deleted. "db-a" is stopped but stays in, since readiness
  // is reported on the candidate and does not filter it.
  addDatabase(test::managedSQLiteResource("db-b"));
  addDatabase(test::managedPostgresResource("db-a"),
              {.desiredState = "stopped", .observedState = "stopped"});
  addDatabase(test::managedSQLiteResource("db-c"));
  addDatabase(test::managedSQLiteResource("db-d"));
  addDatabase(test::externalPostgresResource("db-e"));
  addDatabase(test::managedSQLiteResource("db-f"),
              {.desiredState = "deleted", .observedState = "deleted"});
  addSchedule("db-b", true, "sched-b");
  addSchedule("db-a", true, "sched-a");
  addSchedule("db-c", false, "sched-c");
  addSchedule("db-d", true);
  addSchedule("db-e", true, "sched-e");
  addSchedule("db-f", true, "sched-f");
  // The restore is recorded on "db-d" and only reads from "db-b", yet it must count as work in
  // flight for "db-b". Its interrupted state counts too, because the operation has not finished.
  addDatabaseOperation({.operationId = "op-restore",
                        .idempotencyKey = "key-restore",
                        .kind = RuntimeDatabaseOperationKindV2::restoreAsNew,
                        .databaseId = "db-d",
                        .sourceDatabaseId = "db-b",
                        .state = "interrupted"});

  // The limit is far above the number of matches, so what is missing was filtered out and not cut
  // off. "db-a" comes first although "db-b" was added earlier.
  const auto candidates = journal().databaseBackupScheduleMaintenanceCandidatesV2(1000);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].scheduleId, "sched-a");
  EXPECT_EQ(candidates[0].schedule, *schedule("db-a"));
  EXPECT_FALSE(candidates[0].databaseReady);
  EXPECT_FALSE(candidates[0].backupOperationInFlight);
  EXPECT_EQ(candidates[1].scheduleId, "sched-b");
  EXPECT_EQ(candidates[1].databaseGeneration, 1u);
  EXPECT_TRUE(candidates[1].databaseReady);
  EXPECT_TRUE(candidates[1].backupOperationInFlight);
  EXPECT_FALSE(candidates[1].activeDeployment);

  // The limit applies after filtering and ordering, so a limit of 1 returns the first candidate of
  // the full list.
  const auto first = journal().databaseBackupScheduleMaintenanceCandidatesV2(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].scheduleId, "sched-a");
}

TEST_F(BackupScheduleJournalTest, RetentionItemsAreVerifiedBackupsNewestFirst) {
  addDatabase(test::managedSQLiteResource("db-1"));
  // A known database without backups yields an empty list; an unknown one is an error, as checked
  // at the end.
  EXPECT_TRUE(journal().databaseBackupRetentionItems("db-1").empty());
  addBackup({.backupId = "bk-a", .databaseId = "db-1", .remoteAvailable = true});
  // The local copy is gone but the remote one remains. Such a backup still counts for retention,
  // since the remote copies have a limit of their own.
  addBackup(
      {.backupId = "bk-c", .databaseId = "db-1", .localAvailable = false, .remoteAvailable = true});
  // Prepared and deleted backups are left out: one is not finished yet, the other has nothing left
  // to remove.
  addBackup({.backupId = "bk-prepared",
             .databaseId = "db-1",
             .state = "prepared",
             .localAvailable = false});
  addBackup({.backupId = "bk-deleted",
             .databaseId = "db-1",
             .state = "deleted",
             .localAvailable = false});
  // Saved before the clock moves, as the backups added so far share this creation time. "bk-b"
  // then becomes the newest although its id sorts between the other two, so time has to outrank
  // the id.
  const auto created = now();
  advance(std::chrono::seconds(10));
  addBackup({.backupId = "bk-b", .databaseId = "db-1"});

  const auto items = journal().databaseBackupRetentionItems("db-1");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (RuntimeDatabaseBackupRetentionItemV2{.backupId = "bk-b",
                                                            .createdAt = now(),
                                                            .verifiedAt = now(),
                                                            .localAvailable = true,
                                                            .remoteAvailable = false}));
  EXPECT_EQ(items[1].backupId, "bk-c");  // same creation time: the larger id first
  EXPECT_EQ(items[1].createdAt, created);
  EXPECT_FALSE(items[1].localAvailable);
  EXPECT_EQ(items[2].backupId, "bk-a");
  EXPECT_EQ(journalErrorOf([&] { journal().databaseBackupRetentionItems("db-unknown"); }),
            RuntimeJournalError::recordNotFound("db-unknown"));
  EXPECT_EQ(journalErrorOf([&] { journal().databaseBackupRetentionItems(""); }),
            RuntimeJournalError::boundExceeded("database_backups"));
}

}  // namespace
}  // namespace tavrin
