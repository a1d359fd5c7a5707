/*
 * Checks how one-off tasks run, first on plain functions that bound and redact results, then
 * through a controller against a live Docker engine. The engine tests share one pattern: a key
 * names a request, the controller runs it, and the test then looks at the returned result, the
 * record file and the container, the last two found through the same key. A second controller made
 * halfway stands for a restarted agent, which knows only what the first one left on disk and in
 * the engine. Changes to record_ take effect for the controller only after persistRecord.
 */
#include "agent/docker/docker_runtime_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/docker/docker_task_records.h"
#include "agent/docker/docker_task_test_support.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeTaskRunResultV1;
using docker_test::agentErrorOf;
using docker_test::errorOf;
using docker_test::RuntimeTaskEngineTest;

// Reads the bytes unchanged, so two readings can be compared exactly. A file that cannot be opened
// gives an empty string, not an error, so a check that some text is absent needs a second check
// that the file had content.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until `condition` holds, at most `limit`.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::seconds limit = 60s) {
  // The steady clock keeps the limit right even when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return condition();
}

// --- Without an engine -------------------------------------------------------------------------

TEST(RuntimeTaskReply, OutputIsCutFromTheFrontToFitOneMessage) {
  RuntimeTaskRunResultV1 result;
  result.standardOutput = "small";
  result.standardError = std::string(100, 'e') + "last";
  // The streams take 5 and 104 bytes, well under 1000, so this call must leave both untouched; the
  // next call relies on that, because it cuts the same object in place.
  boundRuntimeTaskResultForReply(result, 1000);
  EXPECT_FALSE(result.outputWasTruncated);
  EXPECT_EQ(result.standardOutput, "small");

  // A stream within half of the budget keeps all of it; the other keeps its end.
  boundRuntimeTaskResultForReply(result, 60);
  // Half of 60 is 30. Standard output needs only 5, so standard error gets the other 55 of its 104
  // bytes: 51 times "e" and then "last".
  EXPECT_TRUE(result.outputWasTruncated);
  EXPECT_EQ(result.standardOutput, "small");
  EXPECT_EQ(result.standardError.size(), 55u);
  EXPECT_TRUE(result.standardError.ends_with("last"));

  // Escapes count, and a cut never splits a character.
  RuntimeTaskRunResultV1 wide;
  // In JSON the control character takes six bytes, a quote two, and each accented letter its own
  // two. Both streams exceed half of 40, so each gets 20. Two control characters and two letters
  // make 16, and a third control character would make 22; ten quotes make exactly 20.
  wide.standardOutput = std::string(40, '\x01') + "\xc3\xa9\xc3\xa9";
  wide.standardError = std::string(40, '"');
  boundRuntimeTaskResultForReply(wide, 40);
  EXPECT_EQ(wide.standardOutput, "\x01\x01\xc3\xa9\xc3\xa9");
  EXPECT_EQ(wide.standardError, std::string(10, '"'));
  EXPECT_LE(
      runtimeTaskJsonTextBytes(wide.standardOutput) + runtimeTaskJsonTextBytes(wide.standardError),
      40u);

  // The real budget leaves room for the rest of a 1 MiB message.
  RuntimeTaskRunResultV1 large;
  // Each newline doubles when escaped, so this stream alone would encode to 2 MiB. A budget
  // counted in raw bytes would let the message grow past its limit.
  large.standardOutput = std::string(1024 * 1024, '\n');
  large.standardError = std::string(1024 * 1024, 'x');
  boundRuntimeTaskResultForReply(large);
  const auto encoded = corvel::corvelEncode(large);
  // At least 32 KiB of the message must stay free for whatever surrounds the encoded result.
  EXPECT_LT(encoded.size(), 1024u * 1024u - 32u * 1024u);
}

TEST(RuntimeTaskReply, ErrorTextsAreRedactedAndBounded) {
  // The material is environment text, one NAME=value line; it is the value that has to vanish from
  // error texts, not the name.
  const std::string material = "API_TOKEN=tok-1234\n";
  const auto withSecret =
      corvel::RuntimeAgentErrors::nsError(corvel::RuntimeAgentErrorCode::processFailed,
                                          "Docker Desktop could not complete the Tavrin operation.",
                                          "exec failed: tok-1234 " + std::string(200 * 1024, 'x'));
  const auto bounded = boundedRuntimeTaskError(withSecret, corvel::asBytes(material));
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->code(), 1503);
  EXPECT_EQ(bounded->message(), withSecret.message());
  EXPECT_EQ(bounded->integerValue("runtime_error_code"), 1503);
  ASSERT_TRUE(bounded->failureReason());
  // Unlike task output, an error text keeps its beginning, where the cause stands.
  EXPECT_TRUE(bounded->failureReason()->starts_with("exec failed: [REDACTED] xxx"));
  // The exact size shows that redaction comes before the cut: the marker is two bytes longer than
  // the secret, so cutting first would end two bytes over the budget.
  EXPECT_EQ(bounded->failureReason()->size(), kRuntimeTaskErrorTextBudget);

  const auto plain = corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::invalidState, "Start this app before running a task.");
  // No value means that nothing had to be changed: the text is short and holds no secret, so the
  // original error can be used as it is.
  EXPECT_FALSE(boundedRuntimeTaskError(plain, corvel::asBytes(material)));
}

// --- Against the engine ------------------------------------------------------------------------

class RuntimeTaskTest : public RuntimeTaskEngineTest {
 protected:
  std::filesystem::path recordPath(const std::string& key) { return taskRecordPath(key); }
  // The name follows from the key alone, so a test can look for the container while the task still
  // runs, or after it should be gone.
  std::string taskContainer(const std::string& key) {
    return "tavrin-task-" + runtimeTaskTokenOf(key);
  }
};

TEST_F(RuntimeTaskTest, RunsOnceRedactsTheSecretAndAnswersAgainFromTheRecord) {
  // The task prints its secret on purpose and ends with 3: a non-zero exit is a result to be
  // returned and recorded, not an error to be thrown.
  auto task = request("migrate-1", {"sh", "-c", "echo out=$API_TOKEN; echo err >&2; exit 3"});
  const auto result = controller_->runTask(task, /*permitsExitedUnpublishedCandidate=*/false);
  EXPECT_EQ(result.taskId, runtimeTaskTokenOf("migrate-1"));
  EXPECT_EQ(result.runtimeApplicationId, appId_);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(result.outputWasTruncated);
  EXPECT_EQ(result.standardOutput, "out=[REDACTED]\n");
  EXPECT_EQ(result.standardError, "err\n");

  // The record holds the result, never the secret; the container is gone.
  const std::string stored = fileText(recordPath("migrate-1"));
  // This also proves that the file was read, without which the search for the secret below would
  // pass on an empty string.
  EXPECT_NE(stored.find("\"schemaVersion\":3"), std::string::npos);
  EXPECT_EQ(stored.find(secretValue_), std::string::npos);
  EXPECT_FALSE(engine().exists("container", taskContainer("migrate-1")));

  // The same key is answered from the record, also by a restarted agent, without a container.
  auto restarted = makeController();
  // The new controller has not seen the first run, so an equal result can come only from the
  // record. Running again would repeat the task's side effects.
  EXPECT_EQ(restarted->runTask(task, false), result);
  EXPECT_FALSE(engine().exists("container", taskContainer("migrate-1")));

  // Other arguments, time limit or application under the same key are refused; the record stays.
  for (auto changed :
       {request("migrate-1", {"sh", "-c", "exit 0"}), request("migrate-1", task.arguments, 61)}) {
    EXPECT_EQ(errorOf([&] { (void)restarted->runTask(changed, false); }),
              "1004 Tavrin refused a task whose durable intent changed.");
  }
  // A refused request must not touch the stored answer, or the rightful caller would lose it.
  EXPECT_EQ(fileText(recordPath("migrate-1")), stored);
}

TEST_F(RuntimeTaskTest, TheTaskContainerPassesItsProfileRightAfterCreation) {
  auto task = request("inspect-1", {"sh", "-c", "exit 0"});
  // The name is taken first because the local variable taskContainer declared below hides the
  // helper method of that name.
  const std::string name = taskContainer("inspect-1");
  const auto labels = runtimeTaskLabels(record_, task);
  const auto taskContainer =
      controller_->runtimeTaskContainerSpecification(task, record_, name, labels);
  controller_->createRuntimeTaskContainer(taskContainer, record_, name);
  // A freshly created container has to pass, otherwise the refusals further down would prove
  // nothing.
  EXPECT_NO_THROW(controller_->validateRuntimeTaskContainer(name, taskContainer));

  EXPECT_EQ(taskContainer.entrypoint, std::vector<std::string>{"/bin/sh"});
  // Docker joins entrypoint and command, so the shell runs the script from the secrets mount and
  // hands it the task's own arguments.
  EXPECT_EQ(taskContainer.command,
            (std::vector<std::string>{"/run/tavrin-secrets/entrypoint.sh", "sh", "-c", "exit 0"}));
  EXPECT_EQ(taskContainer.environment.at("PORT"), "3000");
  EXPECT_EQ(taskContainer.environment.at("HTTPS_PROXY"), "http://tavrin-egress:3128");
  EXPECT_EQ(taskContainer.environment.at("NODE_USE_ENV_PROXY"), "1");
  EXPECT_EQ(taskContainer.securityProfile.user, "10001:10001");
  // The secret reaches the task only through the volume: not in its configuration.
  const std::string inspected = engine().run({"inspect", name});
  EXPECT_EQ(inspected.find(secretValue_), std::string::npos);

  // A container that differs from its taskContainer in anything is refused.
  auto otherLabel = taskContainer;
  // Each copy differs in one field only, so every refusal shows that this field is compared by
  // itself.
  otherLabel.labels["io.tavrin.operation-id"] = "other";
  auto otherCommand = taskContainer;
  otherCommand.command.push_back("extra");
  auto otherEnvironment = taskContainer;
  otherEnvironment.environment["EXTRA"] = "1";
  for (const auto* changed : {&otherLabel, &otherCommand, &otherEnvironment}) {
    EXPECT_EQ(
        agentErrorOf([&] { controller_->validateRuntimeTaskContainer(name, *changed); }).code(),
        1404);
  }
  auto lostHardening = taskContainer;
  // The security limits are checked apart from labels, command and environment, with another code.
  // The reason names the single check that failed, here the process limit.
  lostHardening.securityProfile.pidsLimit = 64;
  const auto hardening =
      agentErrorOf([&] { controller_->validateRuntimeTaskContainer(name, lostHardening); });
  EXPECT_EQ(hardening.code(), 1803);
  EXPECT_EQ(hardening.failureReason(), "container_profile_mismatch:pids");
}

TEST_F(RuntimeTaskTest, ATimedOutTaskIsStoppedAndRecordedAsSo) {
  auto task = request("slow-1", {"sh", "-c", "echo started; sleep 60"}, 1);
  const auto result = controller_->runTask(task, false);
  // A time limit gives the fixed code 124, which the timeout command uses as well; timedOut tells
  // it apart from a task that itself exits with 124.
  EXPECT_EQ(result.exitCode, 124);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.standardOutput, "started\n");
  EXPECT_GE(result.durationMilliseconds, 1000u);
  EXPECT_FALSE(engine().exists("container", taskContainer("slow-1")));
  // The record keeps the moment of the stop request besides the start and the result, so the
  // timeout can still be told from the stored file.
  const auto stored = corvel::corvelDecode<DockerRuntimeTaskRecord>(fileText(recordPath("slow-1")));
  EXPECT_TRUE(stored.timeoutRequestedAt);
  EXPECT_TRUE(stored.startedAt);
  EXPECT_EQ(stored.result, result);
}

TEST_F(RuntimeTaskTest, ARestartedAgentFinishesTheSameContainerAndNeverStartsASecond) {
  // The kernel gives a new random identifier at every read. It therefore marks one execution: a
  // second container would print another, and the comparison at the end would fail.
  auto task =
      request("resume-1", {"sh", "-c", "cat /proc/sys/kernel/random/uuid; sleep 3; echo done"});
  const std::string name = taskContainer("resume-1");

  // The first agent is stopped while it waits for the running task.
  std::stop_source stop;
  std::string firstOutcome;
  std::thread first([&] {
    firstOutcome = errorOf([&] { (void)controller_->runTask(task, false, stop.get_token()); });
  });
  std::string printed;
  // Waiting for output, not just for the container, makes sure the identifier was printed before
  // the first agent is stopped.
  ASSERT_TRUE(eventually([&] {
    if (!engine().exists("container", name)) return false;
    printed = engine().run({"logs", name});
    return !printed.empty();
  }));
  // Meanwhile the application's slot is taken: a second task of it is refused.
  EXPECT_EQ(errorOf([&] { (void)controller_->runTask(request("other-1", {"true"}), false); }),
            "1004 Another runtime operation is already active for this application.");
  stop.request_stop();
  first.join();
  EXPECT_EQ(firstOutcome, "1004 Tavrin stopped waiting for the task container.");
  const auto started =
      corvel::corvelDecode<DockerRuntimeTaskRecord>(fileText(recordPath("resume-1")));
  // A start time without a result is the state from which a later agent must resume.
  ASSERT_TRUE(started.startedAt);
  EXPECT_FALSE(started.result);

  auto restarted = makeController();
  const auto result = restarted->runTask(task, false);
  EXPECT_EQ(result.exitCode, 0);
  // The text in printed has lost its final newline, so it is put back before the last line of the
  // task.
  EXPECT_EQ(result.standardOutput, printed + "\ndone\n");
  const auto sinceStart = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - *started.startedAt);
  EXPECT_GE(result.durationMilliseconds, 3000u);
  // The duration counts from the recorded start and not from when the second agent took over: at
  // least the three seconds of sleep, at most the time passed since that start.
  EXPECT_LE(result.durationMilliseconds, static_cast<std::uint64_t>(sinceStart.count()));
}

TEST_F(RuntimeTaskTest, AStartedTaskWhoseContainerVanishedCannotBeProved) {
  auto task = request("lost-1", {"sh", "-c", "sleep 30"});
  const std::string name = taskContainer("lost-1");
  std::stop_source stop;
  std::thread first(
      [&] { (void)errorOf([&] { (void)controller_->runTask(task, false, stop.get_token()); }); });
  // The container must be running, not merely created, because only a task that has started can
  // have had effects.
  ASSERT_TRUE(eventually([&] {
    return engine().exists("container", name) &&
           engine().run({"inspect", "--format", "{{.State.Status}}", name}) == "running";
  }));
  stop.request_stop();
  first.join();
  // Removing it behind the agent's back takes away the only source of the exit code, while the
  // record still says that the task started.
  engine().run({"rm", "--force", name});
  const auto error = agentErrorOf([&] { (void)controller_->runTask(task, false); });
  EXPECT_EQ(error.code(), 1004);
  EXPECT_EQ(error.message(), "Tavrin cannot prove the result of a task that already started.");
  // Refusing is not enough: a replacement container would mean that the task runs twice.
  EXPECT_FALSE(engine().exists("container", name));
}

TEST_F(RuntimeTaskTest, OnlyARunningAppOrAnUnpublishedCandidateRunsTasks) {
  engine().run({"stop", "--time", "1", record_.containerName});
  // Both the engine and the record must say stopped, since the container's state and the recorded
  // state are separate facts.
  record_.state = "stopped";
  persistRecord();
  const auto refused =
      agentErrorOf([&] { (void)controller_->runTask(request("cli-1", {"true"}), false); });
  EXPECT_EQ(refused.message(), "Start this app before running a task.");
  EXPECT_EQ(refused.recoverySuggestion(), "Run tavrin app start " + appId_ + ", then retry.");

  // The release task of a stopped, unpublished candidate runs, and the candidate is restarted.
  auto release = request("release-task-release-1", {"sh", "-c", "echo migrated"});
  EXPECT_EQ(
      controller_->runTask(release, /*permitsExitedUnpublishedCandidate=*/true).standardOutput,
      "migrated\n");
  controller_->restartReleaseTaskCandidateIfNeeded(release);
  EXPECT_EQ(engine().run({"inspect", "--format", "{{.State.Status}}", record_.containerName}),
            "running");
  // The state is read back from the store, because the test's own record_ still says "stopped" at
  // this point.
  EXPECT_EQ(ownedRecord(DockerDeploymentRecordStore(controller_->paths()), record_.providerInstance)
                .state,
            "running");

  // A published one is not a candidate.
  record_.state = "running";
  // With the state set to running, the route binding is what makes this deployment a published
  // one.
  record_.routeBindingId = "route-1";
  persistRecord();
  EXPECT_EQ(errorOf([&] { (void)controller_->runTask(request("release-task-x", {"true"}), true); }),
            "1404 The runtime candidate no longer matches its recorded security profile.");
  EXPECT_EQ(errorOf([&] { controller_->restartReleaseTaskCandidateIfNeeded(release); }),
            "1404 The runtime candidate no longer matches its recorded security profile.");

  // A request for another application is refused before anything runs.
  auto other = request("cli-2", {"true"});
  other.runtimeApplicationId = "another-app";
  EXPECT_EQ(errorOf([&] { (void)controller_->runTask(other, false); }),
            "1004 Start this app before running a task.");
}

TEST_F(RuntimeTaskTest, OutputPastTheCaptureIsTruncated) {
  // The task prints 1,500,000 bytes against a limit of 1,048,576. The letter x needs no escaping,
  // so nearly the whole budget is left for text, hence the lower bound of 900,000.
  const auto result = controller_->runTask(
      request("loud-1", {"sh", "-c", "head -c 1500000 /dev/zero | tr '\\0' x"}), false);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(result.outputWasTruncated);
  EXPECT_LE(result.standardOutput.size(), 1048576u);
  EXPECT_GT(result.standardOutput.size(), 900000u);
}

TEST_F(RuntimeTaskTest, RedactionMaterialIsReadInAtMostThreeAttempts) {
  // Every attempt runs in a new container that is removed afterwards, so the count has to live in
  // a volume to survive between them.
  const std::string counter = engine().createVolume(docker_test::uniqueName("tk-counter"));
  // Fails twice, then prints: the third attempt's output is the material.
  const std::vector<std::string> flaky = {
      "run",
      "--rm",
      "--network",
      "none",
      "--user",
      "0:0",
      "--mount",
      "type=volume,src=" + counter + ",dst=/v",
      "--entrypoint",
      "/bin/sh",
      image_,
      "-c",
      "n=$(cat /v/n 2>/dev/null || echo 0); n=$((n+1)); echo $n > /v/n; [ $n -ge 3 ] && echo A=b"};
  EXPECT_EQ(controller_->runtimeTaskRedactionMaterial(flaky, "the counter").view(), "A=b\n");

  // This command fails at every attempt, so the limit is reached; the second argument reappears
  // inside the failure reason.
  const auto error = agentErrorOf([&] {
    (void)controller_->runtimeTaskRedactionMaterial(
        {"run", "--rm", "--network", "none", "--entrypoint", "/bin/false", image_},
        "the protected runtime-secret environment");
  });
  EXPECT_EQ(error.code(), 1315);
  EXPECT_EQ(error.message(), "Tavrin could not safely finalize task output.");
  EXPECT_EQ(error.failureReason(),
            "Tavrin could not read the protected runtime-secret environment after three bounded "
            "attempts.");
  EXPECT_EQ(error.recoverySuggestion(),
            "Retry the identical task or deploy command; Tavrin will reuse the completed task "
            "execution.");
}

class RuntimeTaskWriterTest : public RuntimeTaskTest {
 protected:
  // Constructors run before SetUp, so the flag is already in place when the fixture prepares the
  // application.
  RuntimeTaskWriterTest() { withSQLiteWriter_ = true; }
};

TEST_F(RuntimeTaskWriterTest, ASQLiteWriterWithoutItsLeaseNeverStartsAndIsFenced) {
  auto task = request("write-1", {"sh", "-c", "echo written > /data/x"});
  EXPECT_EQ(errorOf([&] { (void)controller_->runTask(task, false); }),
            "1313 The datastore requires an activation-time writer transition before this "
            "candidate can run.");
  // The task container was made but never started; the writer is stopped and recorded so.
  EXPECT_EQ(engine().run({"inspect", "--format", "{{.State.Status}}", taskContainer("write-1")}),
            "created");
  EXPECT_EQ(engine().run({"inspect", "--format", "{{.State.Status}}", record_.containerName}),
            "exited");
  EXPECT_EQ(controller_->ownedRecord(record_.providerInstance).state, "stopped");
  const auto stored =
      corvel::corvelDecode<DockerRuntimeTaskRecord>(fileText(recordPath("write-1")));
  // Without a start time, the record does not claim an execution whose result would then have to
  // be proved.
  EXPECT_FALSE(stored.startedAt);
}

}  // namespace
}  // namespace tavrin
