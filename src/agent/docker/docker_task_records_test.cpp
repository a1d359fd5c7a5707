/*
 * Tests task records through real files in a temporary directory, from hashing and resuming to
 * file checks, state rules and migration. Most tests take a valid record built from migrateIntent,
 * break one thing and expect one particular error. TaskRecordFileTest derives its path from the
 * same "key-1", so a record from finished() loads unless a test damages it. The reconciliation
 * fixture adds a request with provider "pi-2" against the stored "pi-1", which shows whose
 * provider ends up in the record, and counts container removals.
 */
#include "agent/docker/docker_task_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "agent/docker/docker_engine_test_support.h"
#include "agent/docker/docker_runtime_paths.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"
#include "shared/foundation/json.h"

namespace tavrin {
namespace {

using TempDirectory = docker_test::TemporaryDirectory;

using docker_test::agentErrorOf;

DockerRuntimeTaskIntentV2 migrateIntent() {
  return {.idempotencyKey = "key-1",
          .runtimeApplicationId = "app-1",
          .releaseId = "release-1",
          .arguments = {"npm", "run", "migrate"},
          .timeoutSeconds = 300};
}

// The parse result is dereferenced unchecked, so the text must be a valid timestamp.
corvel::Timestamp at(const char* text) { return *corvel::CorvelISO8601::parse(text); }

TEST(DockerRuntimeTaskIntent, SameIntentSameHashFileAndContainerAnyChangeAnotherHash) {
  const auto intent = migrateIntent();
  const std::string hash = canonicalRuntimeTaskIntentHash(intent);
  EXPECT_TRUE(corvel::isSha256DigestString(hash));
  EXPECT_EQ(canonicalRuntimeTaskIntentHash(migrateIntent()), hash);

  const std::string token = runtimeTaskToken(intent.idempotencyKey);
  EXPECT_EQ(token.size(), 24u);
  // runtimeTaskRecordPath only joins names, so the result can be compared as text without any file
  // under "/r".
  const auto paths = DockerRuntimePaths::forRuntimeRoot("/r");
  EXPECT_EQ(runtimeTaskRecordPath(paths, token), "/r/tasks/" + token + ".json");
  EXPECT_EQ(preparedRuntimeTaskRecord(intent, "pi-1").containerName, "tavrin-task-" + token);

  const struct {
    const char* why;
    std::function<void(DockerRuntimeTaskIntentV2&)> change;
  } changes[] = {
      {"arguments", [](auto& i) { i.arguments.push_back("--dry-run"); }},
      {"time limit", [](auto& i) { i.timeoutSeconds = 301; }},
      {"release", [](auto& i) { i.releaseId = "release-2"; }},
  };
  // The changes below leave the idempotency key alone, so each changed intent still leads to this
  // record's file and container. Only the hash can tell that the request is a different one.
  const auto stored = preparedRuntimeTaskRecord(intent, "pi-1");
  for (const auto& c : changes) {
    SCOPED_TRACE(c.why);
    auto changed = migrateIntent();
    c.change(changed);
    const auto error = agentErrorOf(
        [&] { (void)resumeRuntimeTask(stored, canonicalRuntimeTaskIntentHash(changed)); });
    EXPECT_EQ(error.code(), 1004);
    EXPECT_EQ(error.message(), "Tavrin refused a task whose durable intent changed.");
  }
}

// Takes one record through prepared, started and finished with the same hash, so the different
// answers come from the optional fields alone.
TEST(DockerRuntimeTaskIntent, ResumeAnswersFinishedRefusesUnprovenAndAllowsPrepared) {
  const auto intent = migrateIntent();
  const std::string hash = canonicalRuntimeTaskIntentHash(intent);
  auto record = preparedRuntimeTaskRecord(intent, "pi-1");
  EXPECT_EQ(resumeRuntimeTask(record, hash), std::nullopt);

  record.startedAt = at("2026-01-01T00:00:00Z");
  const auto error = agentErrorOf([&] { (void)resumeRuntimeTask(record, hash); });
  EXPECT_EQ(error.code(), 1004);
  EXPECT_EQ(error.message(), "Tavrin cannot prove the result of a task that already started.");

  // startedAt is still set, so this also shows that a result is looked for before the start is
  // refused. A nearly empty result is enough, because resumeRuntimeTask does not check its
  // contents.
  record.result = corvel::RuntimeTaskRunResultV1{};
  record.result->taskId = "t";
  EXPECT_EQ(resumeRuntimeTask(record, hash), record.result);
}

class TaskRecordFileTest : public ::testing::Test {
 protected:
  TaskRecordFileTest()
      : token_(runtimeTaskToken("key-1")),
        path_(runtimeTaskRecordPath(DockerRuntimePaths::forRuntimeRoot(temp_.path()), token_)) {}

  // With (false, 0) the record meets all the state rules. With (true, 124) it lacks just the
  // timeout request, the gap that loading repairs.
  DockerRuntimeTaskRecord finished(bool timedOut, std::int32_t exitCode) {
    auto record = preparedRuntimeTaskRecord(migrateIntent(), "pi-1");
    record.startedAt = at("2026-01-01T00:00:00Z");
    record.result = corvel::RuntimeTaskRunResultV1{.taskId = token_,
                                                   .runtimeApplicationId = "app-1",
                                                   .exitCode = exitCode,
                                                   .standardOutput = "done\n",
                                                   .standardError = "",
                                                   .outputWasTruncated = false,
                                                   .timedOut = timedOut,
                                                   .durationMilliseconds = 1200};
    return record;
  }

  // The application id must match the one in finished(), or each load of a finished record would
  // fail.
  std::optional<DockerRuntimeTaskRecord> load() {
    return loadRuntimeTaskRecord(path_, token_, "app-1");
  }

  // The suggestion is compared too, since it is what tells the operator not to retry a task that
  // may already have run.
  void expectInvalid() {
    const auto error = agentErrorOf([&] { (void)load(); });
    EXPECT_EQ(error.code(), 1601);
    EXPECT_EQ(error.message(), "Tavrin found an invalid runtime task record.");
    EXPECT_EQ(error.recoverySuggestion(),
              "Preserve the deployment and task record for diagnosis; do not retry or recreate "
              "the task.");
  }

  // Members are initialised in the order declared here, and path_ is built from temp_ and token_,
  // so it must stay last.
  TempDirectory temp_;
  std::string token_;
  std::filesystem::path path_;
};

TEST_F(TaskRecordFileTest, MissingMeansNoRecordAndWrittenRecordsReadBack) {
  EXPECT_EQ(load(), std::nullopt);
  const auto record = finished(false, 0);
  persistRuntimeTaskRecord(record, path_);
  EXPECT_EQ(load(), record);

  struct stat info {};
  // The tasks directory did not exist before persistRuntimeTaskRecord ran, so its mode is the one
  // given there. The mask 07777 drops the file type and keeps the permission and special bits.
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(TaskRecordFileTest, FilesThatBreakTheInvariantsAreInvalidAndKept) {
  const struct {
    const char* why;
    std::function<void()> plant;
  } cases[] = {
      {"mode 0644", [&] { ::chmod(path_.c_str(), 0644); }},
      {"a second hard link",
       [&] { std::filesystem::create_hard_link(path_, temp_.path() / "other"); }},
      {"a symbolic link in its place",
       [&] {
         // The link leads to an intact record, so the refusal must come from the link itself and
         // not from what it points to.
         std::filesystem::rename(path_, temp_.path() / "real");
         std::filesystem::create_symlink(temp_.path() / "real", path_);
       }},
      {"an empty file",
       [&] {
         // The mode is set again after the rewrite, so emptiness is the only thing wrong with the
         // file.
         std::ofstream(path_, std::ios::trunc).flush();
         ::chmod(path_.c_str(), 0600);
       }},
      {"not JSON",
       [&] {
         // The stream is a temporary that closes at the end of the statement, so the bytes are in
         // the file before it is loaded.
         std::ofstream(path_, std::ios::trunc) << "{";
         ::chmod(path_.c_str(), 0600);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Leftovers of the previous case are cleared first: creating the hard link would fail if
    // "other" still existed, and a link left at the record's path would spoil the next case.
    std::filesystem::remove_all(temp_.path() / "tasks");
    std::filesystem::remove(temp_.path() / "other");
    std::filesystem::remove(temp_.path() / "real");
    persistRuntimeTaskRecord(finished(false, 0), path_);
    c.plant();
    expectInvalid();
    // symlink_status does not follow links, so this asks whether the entry itself survived the
    // refused load.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
  }
}

TEST_F(TaskRecordFileTest, RecordsThatBreakTheStateRulesAreInvalid) {
  using Change = std::function<void(DockerRuntimeTaskRecord&)>;
  const struct {
    const char* why;
    Change change;
  } cases[] = {
      {"schema version 2", [](auto& r) { r.schemaVersion = 2; }},
      {"no schema version", [](auto& r) { r.schemaVersion.reset(); }},
      {"result without start", [](auto& r) { r.startedAt.reset(); }},
      {"timeout requested without start",
       [](auto& r) {
         // The result is removed along with the start; otherwise the rule against a result without
         // a start would fail the record by itself and the timeout rule would go untested.
         r.result.reset();
         r.startedAt.reset();
         r.timeoutRequestedAt = at("2026-01-01T00:05:00Z");
       }},
      {"another task's result", [](auto& r) { r.result->taskId = "other"; }},
      {"another application's result", [](auto& r) { r.result->runtimeApplicationId = "app-2"; }},
      {"timeout requested but not timed out",
       [](auto& r) { r.timeoutRequestedAt = at("2026-01-01T00:05:00Z"); }},
      {"timed out with exit code 137",
       [](auto& r) {
         // 137 is 128 + 9, the usual code of a process ended by SIGKILL. A timed-out record must
         // carry 124 instead, whatever the container reported.
         r.result->timedOut = true;
         r.result->exitCode = 137;
       }},
      {"output over 12 MiB",
       [](auto& r) { r.result->standardOutput.assign(kRuntimeTaskOutputMaximumBytes + 1, 'x'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto record = finished(false, 0);
    c.change(record);
    // Writing checks the size and not the state, which is how these broken records reach the disk.
    // The output of 12 MiB and one byte also passes, being under the 32 MiB file limit, and is
    // caught on loading.
    persistRuntimeTaskRecord(record, path_);
    expectInvalid();
  }
}

TEST_F(TaskRecordFileTest, TimedOutResultWithoutTimeoutRequestIsRepairedAndWrittenBack) {
  // finished() sets no timeout request, so the file looks as if the agent had stopped between the
  // timeout and its record.
  persistRuntimeTaskRecord(finished(/*timedOut=*/true, kRuntimeTaskTimedOutExitCode), path_);
  const auto repaired = load();
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->timeoutRequestedAt, repaired->startedAt);

  // Decodes the raw bytes instead of calling load(), which would repair the record again and hide
  // a missing write-back.
  const auto stored =
      corvel::corvelDecode<DockerRuntimeTaskRecord>(*loadRuntimeTaskRecordData(path_));
  EXPECT_EQ(stored, *repaired);
}

TEST_F(TaskRecordFileTest, OversizedEncodingIsRefusedAndNothingIsWritten) {
  auto record = finished(false, 0);
  // The text alone fills the 32 MiB limit, so the JSON around it takes the encoding over.
  record.result->standardOutput.assign(kRuntimeTaskRecordMaximumBytes, 'x');
  EXPECT_EQ(agentErrorOf([&] { persistRuntimeTaskRecord(record, path_); }).code(), 1601);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(DockerRuntimeTaskIntent, HashesEscapeSlashesAndEveryMemberOrderIsKnown) {
  auto intent = migrateIntent();
  // One argument has a slash and one a non-ASCII letter: the slash must come out escaped and the
  // letter as plain UTF-8.
  intent.arguments = {"bin/migrate", "--to", "héllo"};
  const std::string text = slashEscapedRuntimeTaskJson(corvel::encodeJson(intent));
  EXPECT_EQ(text,
            R"({"arguments":["bin\/migrate","--to","héllo"],"idempotencyKey":"key-1",)"
            R"("releaseId":"release-1","runtimeApplicationId":"app-1","timeoutSeconds":300})");
  // Hashing the visible text gives the same digest, which shows that nothing else, such as a
  // prefix, goes into the hash.
  EXPECT_EQ(canonicalRuntimeTaskIntentHash(intent), corvel::sha256Digest(text));

  const auto historical = historicalRuntimeTaskIntentHashes(intent);
  // Five members have 5 x 4 x 3 x 2 x 1 = 120 orders, and since this is a set, a smaller count
  // would mean an order was missing or repeated.
  EXPECT_EQ(historical.size(), 120u);
  EXPECT_TRUE(historical.contains(canonicalRuntimeTaskIntentHash(intent)));
  // An order that is neither sorted nor that of the struct, written out by hand so that the check
  // does not depend on the code that builds the orders.
  EXPECT_TRUE(historical.contains(corvel::sha256Digest(
      R"({"timeoutSeconds":300,"releaseId":"release-1","idempotencyKey":"key-1",)"
      R"("arguments":["bin\/migrate","--to","héllo"],"runtimeApplicationId":"app-1"})")));

  const corvel::RuntimeTaskRunRequestV1 request{.idempotencyKey = "key-1",
                                                .runtimeApplicationId = "app-1",
                                                .providerInstanceId = "pi-1",
                                                .arguments = {"a/b"},
                                                .timeoutSeconds = 5};
  // The request has no release id; its fifth member is the provider instance, so the count is
  // again 120.
  const auto requestHashes = historicalRuntimeTaskRequestHashes(request);
  EXPECT_EQ(requestHashes.size(), 120u);
  EXPECT_TRUE(requestHashes.contains(corvel::sha256Digest(
      R"({"idempotency_key":"key-1","runtime_application_id":"app-1",)"
      R"("provider_instance_id":"pi-1","arguments":["a\/b"],"timeout_seconds":5})")));
}

class TaskRecordReconciliationTest : public TaskRecordFileTest {
 protected:
  // Everything but the key and the provider comes from migrateIntent, so by default the request
  // describes the same work as the stored record.
  corvel::RuntimeTaskRunRequestV1 request(std::string key = "key-1") {
    const auto intent = migrateIntent();
    return {.idempotencyKey = std::move(key),
            .runtimeApplicationId = intent.runtimeApplicationId,
            .providerInstanceId = "pi-2",
            .arguments = intent.arguments,
            .timeoutSeconds = intent.timeoutSeconds};
  }

  // Reconciles `stored` for `intent`; counts the removals of a leftover container.
  DockerRuntimeTaskRecord reconcile(DockerRuntimeTaskRecord stored,
                                    const DockerRuntimeTaskIntentV2& intent,
                                    const corvel::RuntimeTaskRunRequestV1& req) {
    return reconcileRuntimeTaskRecord(std::move(stored), intent, req, path_, [&] { ++removals_; });
  }

  int removals_ = 0;
};

TEST_F(TaskRecordReconciliationTest, OlderSchemasMigrateByTheirHistoricalHashes) {
  const auto intent = migrateIntent();
  const std::string canonical = canonicalRuntimeTaskIntentHash(intent);

  // Schema 2: an intent hash of any member order, with its provider kept.
  auto schema2 = preparedRuntimeTaskRecord(intent, "pi-1");
  schema2.schemaVersion = 2;
  // The set is sorted by digest text, so its last entry belongs to an arbitrary member order; any
  // of them has to be accepted.
  schema2.requestHash = *std::prev(historicalRuntimeTaskIntentHashes(intent).end());
  auto migrated = reconcile(schema2, intent, request());
  EXPECT_EQ(migrated.schemaVersion, 3);
  EXPECT_EQ(migrated.requestHash, canonical);
  EXPECT_EQ(migrated.executionProviderInstanceId, "pi-1");
  // Reads the file directly, which shows that the migrated record was saved and not merely
  // returned.
  EXPECT_EQ(corvel::corvelDecode<DockerRuntimeTaskRecord>(*loadRuntimeTaskRecordData(path_)),
            migrated);

  // No schema: a hash of the request's wire keys; the request's provider is taken.
  auto schema1 = preparedRuntimeTaskRecord(intent, "pi-1");
  schema1.schemaVersion.reset();
  schema1.executionProviderInstanceId.reset();
  // These hashes are built from a request with provider "pi-2", so that is the provider the
  // migrated record must receive.
  schema1.requestHash = *historicalRuntimeTaskRequestHashes(request()).begin();
  // A started record with a known hash is migrated, not refused, and its start time must survive,
  // or the task could be taken for one that never ran.
  schema1.startedAt = at("2026-01-01T00:00:00Z");
  migrated = reconcile(schema1, intent, request());
  EXPECT_EQ(migrated.schemaVersion, 3);
  EXPECT_EQ(migrated.requestHash, canonical);
  EXPECT_EQ(migrated.executionProviderInstanceId, "pi-2");
  EXPECT_EQ(migrated.startedAt, schema1.startedAt);
  // Neither migration may remove a container; that belongs to the replacement of an unknown
  // record.
  EXPECT_EQ(removals_, 0);
}

TEST_F(TaskRecordReconciliationTest, AnUnknownOldReleaseTaskThatNeverStartedIsReplaced) {
  auto intent = migrateIntent();
  // The key has to be "release-task-" followed by the release id for replacement to be allowed.
  // Set before the record is prepared, it also gives the matching container name.
  intent.idempotencyKey = "release-task-release-1";
  auto stored = preparedRuntimeTaskRecord(intent, "pi-1");
  stored.schemaVersion = 1;
  stored.requestHash = "sha256:" + std::string(64, '0');
  const auto replaced = reconcile(stored, intent, request("release-task-release-1"));
  EXPECT_EQ(removals_, 1);
  // Comparing the whole record shows that nothing of the old one remains: the hash is the
  // canonical one, the provider is the request's "pi-2" and no start is set.
  EXPECT_EQ(replaced, preparedRuntimeTaskRecord(intent, "pi-2"));

  // Started, it is the durable-intent error and stays as it was.
  stored.startedAt = at("2026-01-01T00:00:00Z");
  EXPECT_EQ(agentErrorOf([&] {
              (void)reconcile(stored, intent, request("release-task-release-1"));
            }).message(),
            "Tavrin refused a task whose durable intent changed.");
  // The count is still the 1 from the first call, so the refusal came before any container was
  // removed.
  EXPECT_EQ(removals_, 1);
}

TEST_F(TaskRecordReconciliationTest, EveryOtherMismatchIsTheDurableIntentError) {
  const auto intent = migrateIntent();
  auto otherArguments = intent;
  otherArguments.arguments.push_back("--dry-run");
  using Change = std::function<void(DockerRuntimeTaskRecord&)>;
  const struct {
    const char* why;
    Change change;
  } cases[] = {
      {"another container", [](auto& r) { r.containerName = "tavrin-task-other"; }},
      {"schema 3 of other arguments",
       [&](auto& r) { r.requestHash = canonicalRuntimeTaskIntentHash(otherArguments); }},
      {"schema 3 without provider", [](auto& r) { r.executionProviderInstanceId.reset(); }},
      {"schema 2 without provider",
       [](auto& r) {
         // The hash is still the canonical one, which is among the historical ones, so the missing
         // provider is the only reason to refuse.
         r.schemaVersion = 2;
         r.executionProviderInstanceId.reset();
       }},
      {"schema 2 of other arguments",
       [&](auto& r) {
         r.schemaVersion = 2;
         r.requestHash = canonicalRuntimeTaskIntentHash(otherArguments);
       }},
      {"schema 1, unknown hash, not a release task",
       [](auto& r) {
         // This record never started either, but the request's key is "key-1", so the replacement
         // open to release tasks does not apply.
         r.schemaVersion = 1;
         r.requestHash = "sha256:" + std::string(64, '0');
       }},
      {"schema 4", [](auto& r) { r.schemaVersion = 4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto stored = preparedRuntimeTaskRecord(intent, "pi-1");
    c.change(stored);
    EXPECT_EQ(agentErrorOf([&] { (void)reconcile(stored, intent, request()); }).message(),
              "Tavrin refused a task whose durable intent changed.");
  }
  // The fixture itself writes no record in this test, so a file here would mean that a refused
  // record had been saved.
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(removals_, 0);
}

}  // namespace
}  // namespace tavrin
