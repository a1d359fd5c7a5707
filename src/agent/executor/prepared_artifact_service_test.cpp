/*
 * Runs the preparation service against a journal file, with scripted build adapters in place of
 * Docker and a clock that the tests move by hand. The tests prepare artifacts through the fixture,
 * then look at the result, the journal's record or the number of build calls. They cover the
 * artifact's lifetime, retries and conflicts under one key, a failed inspection and concurrent
 * callers.
 */
#include "agent/executor/prepared_artifact_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/deploy/deploy_test_support.h"
#include "agent/executor/executor_test_support.h"
#include "agent/records/journal_error.h"
#include "shared/agent/secret_envelope.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using std::chrono::seconds;

class PreparedArtifacts : public deploy_test::DeployProjectTest {
 protected:
  void SetUp() override {
    DeployProjectTest::SetUp();
    write("Dockerfile", "FROM registry.example/base@sha256:" + deploy_test::hex64('a') +
                            "\nEXPOSE 3000\nCMD [\"/app\"]\n");
    write("app", "binary");
    journal_ = std::make_unique<RuntimeStateJournal>(base_ / "runtime" / "journal.sqlite3");
    auto catalog = deploy_test::catalogProvider();
    // The clock reads now_ at each call, so a test that advances now_ moves the service's time
    // without building a new service.
    service_ = std::make_unique<RuntimePreparedArtifactServiceV2>(
        *journal_, controller_,
        RuntimePlanAuthor(std::make_shared<const ProductionManagedFrameworkAdapter>(catalog),
                          catalog, snapshotDirectory()),
        [this] { return now_; });
  }
  void TearDown() override {
    // The service borrows the journal and so goes first. The journal goes before the base fixture
    // is torn down, because its file lies under base_.
    service_.reset();
    journal_.reset();
    DeployProjectTest::TearDown();
  }

  // A request without build secrets, whose count, size and name digest describe the empty set that
  // prepare passes along. Equal arguments must give equal request hashes, which the retry test
  // relies on; another display name makes it a different request under the same key.
  static corvel::RuntimePrepareArtifactV2Request request(std::string key,
                                                         std::string displayName = "Shop") {
    corvel::RuntimePlanDraftV1 draft = corvel::test::validDraft();
    draft.displayName = std::move(displayName);
    draft.data = {};
    draft.egress = {};
    draft.releaseTask.reset();
    draft.secrets.clear();
    const auto& empty = corvel::BuildSecretEnvelopeV1::empty();
    return {.idempotencyKey = std::move(key),
            .draft = draft,
            .buildSecrets = {.count = 0,
                             .payloadBytes = empty.size(),
                             .namesSHA256 = corvel::BuildSecretEnvelopeV1::namesDigest({})}};
  }

  corvel::RuntimePreparedArtifactV2 prepare(const corvel::RuntimePrepareArtifactV2Request& call) {
    auto folder = openProject();
    return service_->prepare(call, folder.get(), {});
  }

  test::ScriptedAdapters adapters_;
  // Holds a reference to adapters_, so it must stay declared after it.
  BuildAdapterPreparedArtifactController controller_{adapters_};
  // A whole second, so createdAt equals now_ exactly although the service drops fractions.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(seconds(1767225600));
  std::unique_ptr<RuntimeStateJournal> journal_;
  std::unique_ptr<RuntimePreparedArtifactServiceV2> service_;
};

TEST_F(PreparedArtifacts, BuildsInspectsAndRecordsAnArtifactForOneDay) {
  const auto artifact = prepare(request("prep-1"));
  EXPECT_EQ(artifact.generation, 1u);
  EXPECT_EQ(artifact.artifactReference, artifact.ociDigest);
  EXPECT_EQ(artifact.createdAt, now_);
  EXPECT_EQ(artifact.expiresAt, now_ + seconds(86400));
  EXPECT_EQ(artifact.runtimeInstanceId, "runtime-" + artifact.operationId);
  EXPECT_EQ(artifact.planHash, artifact.plan.planHash());
  EXPECT_NO_THROW(artifact.validate(now_));
  const auto recorded = journal_->preparedArtifactV2ForIdempotencyKey("prep-1");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->artifact, artifact);
  EXPECT_EQ(recorded->requestHash, request("prep-1").requestHash());
}

TEST_F(PreparedArtifacts, AnswersARetryFromTheJournalAndRefusesTheKeyForAnotherRequest) {
  const auto first = prepare(request("prep-1"));
  now_ += seconds(3600);
  EXPECT_EQ(prepare(request("prep-1")), first);
  EXPECT_EQ(adapters_.count("build.buildArtifact"), 1);

  try {
    prepare(request("prep-1", "Another shop"));
    ADD_FAILURE() << "accepted another request under the key";
  } catch (const RuntimeJournalError& error) {
    EXPECT_EQ(error.kind(), RuntimeJournalError::Kind::idempotencyConflict);
    EXPECT_EQ(error.code(), 1602);
  }

  // With the earlier hour this is 90000 seconds after creation, past the 86400 that the artifact
  // lives. The retry must then throw instead of returning the record.
  now_ += seconds(86400);
  try {
    prepare(request("prep-1"));
    ADD_FAILURE() << "reused an expired artifact";
  } catch (const corvel::RuntimePlanValidationError& error) {
    EXPECT_EQ(error.field(), "prepared_artifact.expired");
  }
}

TEST_F(PreparedArtifacts, RecordsNothingForAnImageThatFailedItsInspection) {
  // The digest matches the built image, so the refusal comes from the failed result and not from a
  // mismatch.
  adapters_.inspection = [](const RuntimePlanBuildArtifact& artifact) {
    return corvel::RuntimeInspectionSummaryV1{.status = corvel::RuntimeInspectionStatusV1::failed,
                                              .inspectedArtifactDigest = artifact.ociDigest,
                                              .violationCodes = {"image_root_user"}};
  };
  EXPECT_THROW(prepare(request("prep-1")), corvel::RuntimePlanValidationError);
  EXPECT_FALSE(journal_->preparedArtifactV2ForIdempotencyKey("prep-1"));
}

TEST_F(PreparedArtifacts, BuildsOnceForTwoConcurrentRequestsUnderOneKey) {
  test::Gate gate;
  adapters_.once("build.buildArtifact", [&] { gate.waitOpen(); });
  std::optional<corvel::RuntimePreparedArtifactV2> first;
  std::optional<corvel::RuntimePreparedArtifactV2> second;
  std::thread one([&] { first = prepare(request("prep-1")); });
  // Once the build call is counted, thread one holds the key, and it keeps it while the gate is
  // closed. Thread two may reach prepare before or after the gate opens: it either waits for the
  // first call or reads the journal, and in both cases no second build may happen.
  test::waitFor([&] { return adapters_.count("build.buildArtifact") == 1; });
  std::thread two([&] { second = prepare(request("prep-1")); });
  gate.open();
  one.join();
  two.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(adapters_.count("build.buildArtifact"), 1);
}

}  // namespace
}  // namespace tavrin
