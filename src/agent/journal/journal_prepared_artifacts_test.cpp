/*
 * Runs the prepared artifact calls of the journal against a real database file and checks both
 * what they return and what the table holds. The artifact() builder gives equal, valid values on
 * each call, so a test changes one field and knows that this field causes the outcome. Refusals
 * are compared as whole error values through journalErrorOf. Where the journal would hide or
 * reject a state, the tests go around it, with rawExecute to edit rows and consumedAt() to read
 * the column. Time moves through the fixture's advance, which lets consumed times be compared
 * exactly.
 */
#include "agent/journal/journal_prepared_artifacts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/journal/journal_test_support.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

using corvel::RuntimePreparedArtifactV2;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Sixty zeros and four letters make the 64 hex digits that follow the prefix.
const std::string kImageDigest = "sha256:" + std::string(60, '0') + "beef";
const std::string kRequestHash = "sha256:" + std::string(64, 'c');
const std::string kKey = "prepare-1";

// Only the id varies. The plan hash is computed from the plan itself, and the expiry lies exactly
// the maximum retention after creation.
RuntimePreparedArtifactV2 artifact(std::string id = "prepared-1") {
  corvel::RuntimePlanV1 plan = test::smallPlanFor("app-1", "release-1");
  const corvel::Timestamp created = corvel::test::at("2025-06-01T12:00:00Z");
  return {
      .preparedArtifactId = std::move(id),
      .operationId = "op-1",
      .plan = plan,
      .planHash = plan.planHash(),
      .generation = 1,
      .runtimeInstanceId = "instance-1",
      .artifactReference = kImageDigest,
      .ociDigest = kImageDigest,
      .inspection = {.status = corvel::RuntimeInspectionStatusV1::passed,
                     .inspectedArtifactDigest = kImageDigest,
                     .violationCodes = {}},
      .compatibilityCodes = {"node_major_pinned"},
      .createdAt = created,
      .expiresAt = created + RuntimePreparedArtifactV2::maximumRetention,
  };
}

class PreparedArtifactsTest : public test::RuntimeJournalFixture {
 protected:
  // Reads the raw column over a connection of its own. No row and a null time both come back
  // empty, and only the first row is read, so a test using it should keep a single artifact.
  std::optional<double> consumedAt() {
    RuntimeJournalDatabase database(path());
    auto statement = database.prepare("SELECT consumed_at FROM prepared_artifacts_v2");
    if (!statement.step() || statement.isNull(0)) return std::nullopt;
    return statement.doubleColumn(0);
  }
};

TEST_F(PreparedArtifactsTest, RecordsOnceAndReadsBackAtWholeSecondsByIdAndKey) {
  // Sub-second dates do not survive the stored document; the record must say what a read gives.
  auto prepared = artifact();
  // Creation becomes 12:00:00.250 and expiry 13:00:00.250; the stored document keeps 12:00:00,
  // which is the date artifact() starts with.
  prepared.createdAt += milliseconds(250);
  prepared.expiresAt = prepared.createdAt + seconds(3600);

  const auto first = journal().recordPreparedArtifactV2(prepared, kKey, kRequestHash);
  EXPECT_EQ(first.artifact.createdAt, artifact().createdAt);
  EXPECT_EQ(first.idempotencyKey, kKey);
  EXPECT_EQ(first.requestHash, kRequestHash);
  EXPECT_FALSE(first.consumedAt);

  // The retry passes the sub-second dates again and still matches, because the journal rounds them
  // before comparing.
  EXPECT_EQ(journal().recordPreparedArtifactV2(prepared, kKey, kRequestHash), first);
  EXPECT_EQ(count("prepared_artifacts_v2"), 1);
  // The artifact expired long before the journal's clock: reads do not test expiry.
  EXPECT_EQ(journal().preparedArtifactV2("prepared-1"), first);
  EXPECT_EQ(journal().preparedArtifactV2ForIdempotencyKey(kKey), first);
  EXPECT_FALSE(journal().preparedArtifactV2("prepared-2"));
  EXPECT_FALSE(journal().preparedArtifactV2ForIdempotencyKey("prepare-2"));
}

TEST_F(PreparedArtifactsTest, RefusesContradictingAndOutOfFormRequestsWithoutWriting) {
  journal().recordPreparedArtifactV2(artifact(), kKey, kRequestHash);
  auto laterExpiry = artifact();
  // A whole second, so the difference survives the rounding of the dates; a change of a few
  // milliseconds could vanish and look like a plain retry.
  laterExpiry.expiresAt -= seconds(1);
  auto oversized = artifact("prepared-big");
  oversized.compatibilityCodes.clear();
  // Each code has 11 characters, so 20000 of them take at least 220000 bytes, above the bound of
  // 196608. Starting at 100000 keeps the numbers at six digits and the codes distinct.
  for (int i = 0; i < 20000; ++i) {
    oversized.compatibilityCodes.push_back("code_" + std::to_string(100000 + i));
  }

  // The first two cases reuse the stored key to reach the conflict; the others use a new key to
  // reach the bounds. The hash without a prefix has 71 characters, the same length as a
  // well-formed one, so only its form is wrong.
  const struct {
    const char* why;
    RuntimePreparedArtifactV2 artifact;
    std::string key;
    std::string hash;
    RuntimeJournalError expected;
  } cases[] = {
      {"same key, other hash", artifact(), kKey, "sha256:" + std::string(64, 'd'),
       RuntimeJournalError::idempotencyConflict(kKey)},
      {"same key and hash, other expiry", laterExpiry, kKey, kRequestHash,
       RuntimeJournalError::idempotencyConflict(kKey)},
      {"key of 257 bytes", artifact(), std::string(257, 'k'), kRequestHash,
       RuntimeJournalError::boundExceeded("prepared_artifact_identity")},
      {"key with a tab", artifact(), "prepare\t2", kRequestHash,
       RuntimeJournalError::boundExceeded("prepared_artifact_identity")},
      {"upper-case hash", artifact(), "prepare-2", "sha256:" + std::string(64, 'C'),
       RuntimeJournalError::boundExceeded("prepared_artifact_identity")},
      {"hash without prefix", artifact(), "prepare-2", std::string(71, 'c'),
       RuntimeJournalError::boundExceeded("prepared_artifact_identity")},
      {"document over the bound", oversized, "prepare-2", kRequestHash,
       RuntimeJournalError::boundExceeded("prepared_artifact_blob")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(test::journalErrorOf(
                  [&] { journal().recordPreparedArtifactV2(c.artifact, c.key, c.hash); }),
              c.expected);
  }
  // Still the one row from the first call, so none of the refused cases was inserted.
  EXPECT_EQ(count("prepared_artifacts_v2"), 1);

  // An invalid artifact is the contract's own error, not the journal's.
  auto invalid = artifact("prepared-2");
  // Refused by the first validate call, before the journal is queried, so the error type arrives
  // unchanged.
  invalid.generation = 0;
  EXPECT_THROW(journal().recordPreparedArtifactV2(invalid, "prepare-2", kRequestHash),
               corvel::RuntimePlanValidationError);
}

TEST_F(PreparedArtifactsTest, RowsThatDisagreeWithTheirDocumentAreCorruption) {
  // The first three edits change a column and leave the document alone, so the comparison fails.
  // The last two change the document, which fails earlier, in decoding or validation, and so gives
  // the other message.
  const struct {
    const char* why;
    const char* edit;
    const char* expected;
  } cases[] = {
      {"plan hash", "UPDATE prepared_artifacts_v2 SET plan_hash = 'sha256:x'",
       "prepared artifact columns do not match evidence"},
      {"release", "UPDATE prepared_artifacts_v2 SET release_id = 'release-2'",
       "prepared artifact columns do not match evidence"},
      {"expiry", "UPDATE prepared_artifacts_v2 SET expires_at = expires_at + 1",
       "prepared artifact columns do not match evidence"},
      {"not JSON", "UPDATE prepared_artifacts_v2 SET record_blob = X'7B7B'",
       "prepared artifact evidence is invalid"},
      {"invalid artifact",
       "UPDATE prepared_artifacts_v2 SET record_blob = "
       "CAST(replace(CAST(record_blob AS TEXT), '\"generation\":1', '\"generation\":0') AS BLOB)",
       "prepared artifact evidence is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Without a fresh row, the one damaged by the previous case would be found under the same key
    // and make the next record call throw.
    rawExecute("DELETE FROM prepared_artifacts_v2");
    journal().recordPreparedArtifactV2(artifact(), kKey, kRequestHash);
    rawExecute(c.edit);
    const auto expected = RuntimeJournalError::corruptDatabase(c.expected);
    // Reading by id and retrying by key both load the row, so a damaged one is reported in either
    // case, never returned or replaced.
    EXPECT_EQ(test::journalErrorOf([&] { journal().preparedArtifactV2("prepared-1"); }), expected);
    EXPECT_EQ(test::journalErrorOf(
                  [&] { journal().recordPreparedArtifactV2(artifact(), kKey, kRequestHash); }),
              expected);
  }
}

TEST_F(PreparedArtifactsTest, MarkingConsumedKeepsTheFirstTimeAndNeedsTheSamePlan) {
  journal().recordPreparedArtifactV2(artifact(), kKey, kRequestHash);

  corvel::RuntimePlanV1 otherService = artifact().plan;
  otherService.service.internalPort = 4000;
  // The first pair is an unknown id with the right plan, the second a known id with a plan whose
  // port differs.
  for (const auto& [id, plan] : {std::pair{std::string("prepared-2"), artifact().plan},
                                 std::pair{std::string("prepared-1"), otherService}}) {
    EXPECT_EQ(test::journalErrorOf([&] { journal().markPreparedArtifactConsumedV2(id, plan); }),
              RuntimeJournalError::requestConflict(id));
  }
  // Neither refused call left a time behind.
  EXPECT_FALSE(consumedAt());

  // Another release and capsule of the same plan may consume it.
  corvel::RuntimePlanV1 deployment = test::smallPlanFor("app-1", "release-9");
  deployment.identity.controlPlaneCapsuleId = "capsule-9";
  journal().markPreparedArtifactConsumedV2("prepared-1", deployment);
  // The column holds seconds since the epoch as a floating-point number, so the fixture's time is
  // converted the same way.
  const double first = std::chrono::duration<double>(now().time_since_epoch()).count();
  EXPECT_EQ(consumedAt(), first);

  advance(milliseconds(5000));
  // Five seconds later the repeat is accepted, but the first time stays in the column.
  journal().markPreparedArtifactConsumedV2("prepared-1", deployment);
  EXPECT_EQ(consumedAt(), first);
  // The clock is now five seconds ahead, so subtracting them gives the first time again, this time
  // read through the journal's own record.
  EXPECT_EQ(journal().preparedArtifactV2("prepared-1")->consumedAt, now() - milliseconds(5000));
}

}  // namespace
}  // namespace tavrin
