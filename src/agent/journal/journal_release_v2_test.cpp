/*
 * Drives the two checks of a release's version-2 companion, the validating read and the looser
 * check of an active release, against a journal whose columns are overwritten with raw SQL. The
 * fixture begins release rel-1, then each test stores a hash and a blob of its choice and compares
 * the resulting error or plan. Digests are computed apart from the plan's validation, so an
 * invalid plan can still carry a matching hash. The last test follows the stored attachments into
 * the deployment history, where a broken companion makes the whole call fail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/journal/journal_test_support.h"
#include "shared/database/database_test_support.h"
#include "shared/database/plan_v2.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

using test::journalErrorOf;
using test::smallPlanFor;

corvel::RuntimeDatabaseAttachmentV2 sqliteAttachment(std::string databaseId,
                                                     std::string attachmentId) {
  return corvel::test::sqliteAttachment(
      std::move(databaseId), std::move(attachmentId), "app-1",
      {{"DB_FILE", corvel::RuntimeDatabaseBindingOutputV2::filePath}});
}

// A version-2 plan with one SQLite attachment, wrapped around the same small base plan that the
// fixture begins for app-1. With "rel-1" its base therefore equals the plan of the stored release.
corvel::RuntimePlanV2 planV2For(const std::string& releaseId) {
  return {
      .schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
      .basePlan = smallPlanFor("app-1", releaseId),
      .databaseAttachments = {sqliteAttachment("db-1", "att-1")},
  };
}

// The digest the plan's own planHash() computes, taken without its validation so that invalid
// plans can be given a matching hash.
std::string digestOf(const corvel::RuntimePlanV2& plan) {
  corvel::Sha256 hasher;
  // The domain goes in before the JSON; leaving it out or swapping the two would give a digest
  // that no stored plan matches.
  hasher.update(corvel::RuntimePlanV2::hashDomain);
  hasher.update(corvel::canonicalJson(corvel::encodeJson(plan)));
  return corvel::sha256DigestString(hasher.finish());
}

// The same canonical JSON that digestOf hashes, so a pair made from one plan is consistent.
std::string blobOf(const corvel::RuntimePlanV2& plan) {
  return corvel::canonicalJson(corvel::encodeJson(plan));
}

// SQL literal of an optional text column; a blob goes in as hexadecimal so any byte survives.
std::string textLiteral(const std::optional<std::string>& value) {
  return value ? "'" + *value + "'" : "NULL";
}
std::string blobLiteral(const std::optional<std::string>& value) {
  // An unset value becomes NULL, while an empty string becomes X'', a blob of no bytes. The tests
  // need both forms, since the reader treats them alike.
  if (!value) return "NULL";
  const std::vector<std::uint8_t> bytes(value->begin(), value->end());
  return "X'" + corvel::hexLower(bytes) + "'";
}

class ReleaseV2Companion : public test::RuntimeJournalFixture {
 protected:
  // The base fixture has to be set up first, because begin() needs its journal. The operation is
  // kept so that a test can finish the deployment later.
  void SetUp() override {
    RuntimeJournalFixture::SetUp();
    first_ = begin(smallPlanFor("app-1", "rel-1"), "key-1");
  }

  // Overwrites both columns at once, so no case inherits a half from the case before it. The
  // release row must already exist, or the UPDATE changes nothing.
  void storeCompanion(const std::optional<std::string>& hash,
                      const std::optional<std::string>& blob,
                      const std::string& releaseId = "rel-1") {
    rawExecute("UPDATE releases SET runtime_plan_v2_hash = " + textLiteral(hash) +
               ", canonical_runtime_plan_v2 = " + blobLiteral(blob) + " WHERE release_id = '" +
               releaseId + "'");
  }
  // Stores a plan with its own digest in the row of rel-1, without asking whether the plan is
  // valid.
  void storePlan(const corvel::RuntimePlanV2& plan) {
    storeCompanion(digestOf(plan), blobOf(plan));
  }

  // The active check takes a database handle, so it is run through the journal's queue as the
  // journal's own methods do.
  void checkActive(const std::string& releaseId, const corvel::RuntimePlanV1& basePlan) {
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      validateActiveRuntimePlanV2Companion(database, releaseId, basePlan);
    });
  }

  corvel::RuntimeOperationStatusV1 first_;
};

TEST_F(ReleaseV2Companion, AbsentCompanionAndUnknownRelease) {
  EXPECT_EQ(journal().databaseRuntimePlanV2("rel-1"), std::nullopt);
  // The active check accepts a release that has no companion.
  EXPECT_NO_THROW(checkActive("rel-1", smallPlanFor("app-1", "rel-1")));
  // An empty blob is no blob.
  storeCompanion(std::nullopt, "");
  EXPECT_EQ(journal().databaseRuntimePlanV2("rel-1"), std::nullopt);

  EXPECT_EQ(journalErrorOf([&] { journal().databaseRuntimePlanV2("rel-9"); }),
            RuntimeJournalError::recordNotFound("rel-9"));
  EXPECT_EQ(journalErrorOf([&] { checkActive("rel-9", smallPlanFor("app-1", "rel-9")); }),
            RuntimeJournalError::recordNotFound("rel-9"));
  // An empty id, one of 257 characters and one holding a tab are each refused as out of bounds,
  // not reported as missing.
  for (const std::string& id : {std::string(), std::string(257, 'r'), std::string("rel\t1")}) {
    EXPECT_EQ(journalErrorOf([&] { journal().databaseRuntimePlanV2(id); }),
              RuntimeJournalError::boundExceeded("release_id"));
  }
}

TEST_F(ReleaseV2Companion, StoredPlanReadsBackAndMatchesItsBase) {
  const corvel::RuntimePlanV2 plan = planV2For("rel-1");
  // Here the plan's own hash and canonical bytes are stored instead of the helpers' versions, so
  // the round trip does not depend on digestOf and blobOf.
  const std::vector<std::uint8_t> canonical = plan.canonicalJSONData();
  storeCompanion(plan.planHash(), std::string(canonical.begin(), canonical.end()));
  EXPECT_EQ(journal().databaseRuntimePlanV2("rel-1"), plan);
  EXPECT_NO_THROW(checkActive("rel-1", plan.basePlan));
}

// Each case is built to stop at one particular step of the read: the completeness test, the
// decoding and validation, or the final comparison of hash and release id.
TEST_F(ReleaseV2Companion, ReadRefusesAnInconsistentCompanion) {
  const auto incomplete =
      RuntimeJournalError::corruptDatabase("release V2 companion is incomplete");
  const auto invalid = RuntimeJournalError::corruptDatabase("release V2 companion is invalid");
  const auto badHash = RuntimeJournalError::corruptDatabase("release V2 companion hash is invalid");

  corvel::RuntimePlanV2 wrongSchema = planV2For("rel-1");
  wrongSchema.schema = "runtime-plan-v0";
  corvel::RuntimePlanV2 unordered = planV2For("rel-1");
  // db-2 stands before db-1. The first entry also gets its own path and variable name, so the two
  // attachments do not share those and the order is what the case is about.
  unordered.databaseAttachments = {sqliteAttachment("db-2", "att-2"),
                                   sqliteAttachment("db-1", "att-1")};
  unordered.databaseAttachments[0].sqlitePath = "/data/tavrin-databases/other.sqlite";
  unordered.databaseAttachments[0].environment = {
      {"OTHER_FILE", corvel::RuntimeDatabaseBindingOutputV2::filePath}};
  const corvel::RuntimePlanV2 plan = planV2For("rel-1");
  const corvel::RuntimePlanV2 otherRelease = planV2For("rel-2");

  // The last two cases separate the halves of the final comparison. In the first, the blob is
  // right and the hash belongs to rel-2; in the second, hash and blob agree with each other but
  // name rel-2 in the row of rel-1.
  const struct {
    const char* why;
    std::optional<std::string> hash;
    std::optional<std::string> blob;
    RuntimeJournalError expected;
  } cases[] = {
      {"hash without blob", digestOf(plan), std::nullopt, incomplete},
      {"hash with an empty blob", digestOf(plan), "", incomplete},
      {"blob without hash", std::nullopt, blobOf(plan), incomplete},
      {"blob is not JSON", digestOf(plan), "{not json", invalid},
      {"blob is not a plan", digestOf(plan), R"({"schema":"x"})", invalid},
      {"plan of another schema", digestOf(wrongSchema), blobOf(wrongSchema), invalid},
      {"attachments out of order", digestOf(unordered), blobOf(unordered), invalid},
      {"hash of another plan", digestOf(otherRelease), blobOf(plan), badHash},
      {"plan of another release", digestOf(otherRelease), blobOf(otherRelease), badHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    storeCompanion(c.hash, c.blob);
    EXPECT_EQ(journalErrorOf([&] { journal().databaseRuntimePlanV2("rel-1"); }), c.expected);
  }
}

// The active check reports every kind of mismatch with one and the same error, so the cases differ
// only in what they store and which base plan they pass.
TEST_F(ReleaseV2Companion, ActiveCheckRefusesDriftButNotInvalidity) {
  const auto drifted = RuntimeJournalError::corruptDatabase(
      "active V2 plan companion drifted from its base release");
  const corvel::RuntimePlanV2 plan = planV2For("rel-1");
  // The stored plan stays intact in these two variants; the base plan handed to the check is what
  // differs, once in the service port and once in the identity.
  corvel::RuntimePlanV1 otherPort = plan.basePlan;
  otherPort.service.internalPort += 1;
  corvel::RuntimePlanV1 otherCapsule = plan.basePlan;
  otherCapsule.identity.controlPlaneCapsuleId = "capsule-2";
  const corvel::RuntimePlanV2 otherRelease = planV2For("rel-2");

  // In "plan of another release" the base passed in is also that of rel-2, so the plans are equal
  // and the hash fits. Only the comparison with the requested id rel-1 can refuse it.
  const struct {
    const char* why;
    std::optional<std::string> hash;
    std::optional<std::string> blob;
    corvel::RuntimePlanV1 basePlan;
  } cases[] = {
      {"hash without blob", digestOf(plan), std::nullopt, plan.basePlan},
      {"blob without hash", std::nullopt, blobOf(plan), plan.basePlan},
      {"blob is not a plan", digestOf(plan), "[]", plan.basePlan},
      {"base differs in the service", digestOf(plan), blobOf(plan), otherPort},
      {"base differs in the identity", digestOf(plan), blobOf(plan), otherCapsule},
      {"plan of another release", digestOf(otherRelease), blobOf(otherRelease),
       otherRelease.basePlan},
      {"stored hash of another plan", digestOf(otherRelease), blobOf(plan), plan.basePlan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    storeCompanion(c.hash, c.blob);
    EXPECT_EQ(journalErrorOf([&] { checkActive("rel-1", c.basePlan); }), drifted);
  }

  // The check guards the base, not the plan's own rules: an invalid plan that matches passes.
  corvel::RuntimePlanV2 wrongSchema = plan;
  // The schema lies outside the base plan, so the base still matches, and storePlan records the
  // digest of the changed plan. The validating read refuses this same content as invalid.
  wrongSchema.schema = "runtime-plan-v0";
  storePlan(wrongSchema);
  EXPECT_NO_THROW(checkActive("rel-1", plan.basePlan));
}

TEST_F(ReleaseV2Companion, HistoryShowsTheStoredAttachments) {
  // Finishing rel-1 and then beginning rel-2 leaves two releases in the history, of which only
  // rel-2 is given a companion.
  finishDeploymentRows(first_, corvel::RuntimeOperationStateV1::succeeded);
  begin(smallPlanFor("app-1", "rel-2"), "key-2");
  const corvel::RuntimePlanV2 plan = planV2For("rel-2");
  storeCompanion(digestOf(plan), blobOf(plan), "rel-2");

  const auto history = journal().deploymentHistory();
  ASSERT_EQ(history.size(), 2u);
  // The expected value is picked by release id, so the test does not depend on the order of the
  // two entries.
  for (const auto& entry : history) {
    SCOPED_TRACE(entry.releaseId);
    EXPECT_EQ(entry.databaseAttachments,
              entry.releaseId == "rel-2" ? std::optional(plan.databaseAttachments) : std::nullopt);
  }

  // Dropping the hash of one release fails the entire history, because the error from reading its
  // attachments is not caught per entry.
  storeCompanion(std::nullopt, blobOf(plan), "rel-2");
  EXPECT_EQ(journalErrorOf([&] { journal().deploymentHistory(); }),
            RuntimeJournalError::corruptDatabase("release V2 companion is incomplete"));
}

}  // namespace
}  // namespace tavrin
