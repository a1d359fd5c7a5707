/*
 * Drives whole deployments through the executor with scripted adapters and compares three kinds of
 * evidence: the checkpoint trail in the journal, the adapter calls made, and the status or error
 * the caller receives. Hooks on single adapter methods make a step fail, crash, cancel or wait,
 * and the same request or a restart then shows where the work resumes. Most cases use `deploy`,
 * which brings the source folder, while `begin` sends the plan alone and so blocks if a build is
 * still ahead. Hooks and recorded calls persist within a test until cleared, so tests with several
 * phases reset them before counting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/executor/executor_test_support.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/unconnected_adapters.h"
#include "agent/journal/journal_database.h"
#include "agent/records/journal_error.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeDataKindV1;
using corvel::RuntimeOperationStateV1;
using test::ScriptedAdapters;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsSupersetOf;

namespace Errors = corvel::RuntimeAgentErrors;

// Expected trail for a plan with no datastore, in exact order. Started and finished entries come
// in pairs, so the last entry of an interrupted run tells whether the adapter's result was
// recorded. A release task adds no entry here.
const std::vector<std::string> kStagesWithoutData = {
    "intent_recorded",        "secrets_persisted",
    "source_validated",       "build_started",
    "artifact_built",         "inspection_started",
    "artifact_inspected",     "candidate_start_started",
    "candidate_started",      "health_check_started",
    "candidate_healthy",      "activation_started",
    "gateway_activated",      "control_plane_record_started",
    "control_plane_recorded", "activated"};

corvel::DomainError agentError(RuntimeAgentErrorCode code, std::string message = "failed") {
  return Errors::nsError(code, std::move(message));
}

/// The error a call threw, as an agent-domain error.
template <class Call>
corvel::DomainError domainErrorOf(Call&& call) {
  // Only domain errors are caught; anything else, such as a simulated crash, escapes to the test.
  try {
    call();
  } catch (const corvel::DomainError& error) {
    // Returned by value as the base type, so details held only by a derived error are lost. A test
    // that needs the concrete type has to catch it itself.
    return error;
  }
  // Marks the test as failed but still returns a placeholder, so the caller's remaining checks run
  // instead of the process ending.
  ADD_FAILURE() << "no domain error was thrown";
  return agentError(RuntimeAgentErrorCode::internalFailure, "none");
}

// Adds request builders to the shared fixture. The plans made here belong to "app-a" and differ by
// release id, so two of them in one test are successive releases of one application.
class Deployment : public test::ExecutorFixture {
 protected:
  corvel::RuntimePlanV1 plainPlan(const std::string& release = "rel-1") {
    return test::planWithData("app-a", release, RuntimeDataKindV1::none);
  }
  /// A plan with one build and one runtime secret, whose values `deploySecrets` sends.
  corvel::RuntimePlanV1 planWithSecrets(const std::string& release = "rel-1") {
    corvel::RuntimePlanV1 plan = plainPlan(release);
    plan.secrets = {corvel::test::secret(corvel::test::kBuild, "NPM_TOKEN"),
                    corvel::test::secret(corvel::test::kRuntime, "API_KEY")};
    return plan;
  }
  corvel::RuntimeDeployPlanV1Result deploySecrets(const corvel::RuntimePlanV1& plan,
                                                  const std::string& key) {
    return deploy(plan, key, {{"NPM_TOKEN", "npm-token-value"}}, {{"API_KEY", "api-key-value"}});
  }
  // Sends the plan without a folder or secret values. It returns the operation's status even when
  // that is blocked or failed, where `deploy` throws.
  corvel::RuntimeOperationStatusV1 begin(const corvel::RuntimePlanV1& plan,
                                         const std::string& key) {
    // The request hash binds the key to the plan's hash, so both have to come from the same plan
    // passed in.
    corvel::RuntimeBeginDeploymentRequestV1 request{
        .idempotencyKey = key,
        .requestHash =
            corvel::RuntimeBeginDeploymentRequestV1::makeRequestHash(key, plan.planHash()),
        .plan = plan,
        .planHash = plan.planHash()};
    return executor().beginDeployment(request);
  }
};

// Two releases in a row: the first pins the full trail, the calls and the identities, and the
// second shows what having a predecessor changes.
TEST_F(Deployment, RunsEveryStageOnceAndAnswersTheActiveRelease) {
  corvel::RuntimePlanV1 plan = plainPlan();
  // The task appears among the adapter calls below but not in the trail, which is why the plain
  // stage list still fits.
  plan.releaseTask = corvel::test::migrateTask();
  const auto first = deploy(plan, "key-1");

  EXPECT_THAT(trail(first.operationId), ElementsAreArray(kStagesWithoutData));
  EXPECT_THAT(adapters().calls(),
              ElementsAre("build.validateSource", "build.buildArtifact", "build.inspectArtifact",
                          "runtime.startCandidate", "runtime.runReleaseTask",
                          "runtime.checkCandidateHealth", "gateway.activateCandidate",
                          "controlPlane.recordActivation", "runtime.convergeReleaseRuntime"));
  // Identities build on each other: the operation id gives the runtime instance, and that gives
  // the provider instance with "ctr-" in front.
  const std::string instance = "runtime-" + first.operationId;
  EXPECT_EQ(first.lifecycle, corvel::RuntimeDeploymentLifecycleV1::active);
  EXPECT_EQ(first.identities.runtimeInstanceId, instance);
  EXPECT_EQ(first.identities.providerInstanceId, "ctr-" + instance);
  EXPECT_EQ(first.localURL, ScriptedAdapters::candidateFor(instance).localURL);
  EXPECT_EQ(first.identities.routeBindingId, "rb-rel-1");
  EXPECT_EQ(first.ociDigest, corvel::sha256Digest("rel-1"));
  EXPECT_EQ(first.inspection.status, corvel::RuntimeInspectionStatusV1::passed);
  // No earlier release exists, so there is no runtime to roll back to, although the data side
  // counts as ready.
  EXPECT_FALSE(first.rollback.runtimeReady);
  EXPECT_TRUE(first.rollback.dataReady);
  EXPECT_EQ(first.rollback.previousRuntimeInstanceId, std::nullopt);

  const auto second = deploy(plainPlan("rel-2"), "key-2");
  // Same application, so the generation goes from 1 to 2 and the first instance becomes the
  // rollback target.
  EXPECT_EQ(second.generation, 2u);
  EXPECT_TRUE(second.rollback.runtimeReady);
  EXPECT_EQ(second.rollback.previousRuntimeInstanceId, instance);
}

// Compared with the plain trail, the health check before the handover is missing, and the one
// after it supplies the health evidence. The handover sits between "candidate_started" and
// "activation_started", so traffic moves only to a candidate that already owns the writer.
TEST_F(Deployment, HandsTheSQLiteWriterToTheCandidateBeforeItServes) {
  const auto first =
      deploy(test::planWithData("app-a", "rel-1", RuntimeDataKindV1::sqlite), "key-1");
  EXPECT_THAT(
      trail(first.operationId),
      ElementsAre("intent_recorded", "secrets_persisted", "source_validated", "build_started",
                  "artifact_built", "inspection_started", "artifact_inspected",
                  "datastore_prepare_started", "datastore_ready", "candidate_start_started",
                  "candidate_started", "(writer planned)", "datastore_writer_quiesce_started",
                  "datastore_previous_writer_quiesced", "datastore_writer_lease_commit_started",
                  "datastore_writer_lease_committed", "datastore_candidate_writer_start_started",
                  "datastore_candidate_writer_started", "datastore_candidate_health_started",
                  "candidate_healthy_after_writer_activation",
                  "datastore_writer_validation_started", "datastore_previous_writer_retire_started",
                  "datastore_writer_active", "activation_started", "gateway_activated",
                  "control_plane_record_started", "control_plane_recorded", "activated"));
  ASSERT_TRUE(first.identities.datastoreId);
  EXPECT_TRUE(first.rollback.dataReady);
  // The adapter's own view of the lease must agree with the instance returned to the caller.
  EXPECT_EQ(adapters().writerOf(*first.identities.datastoreId), first.identities.runtimeInstanceId);

  // The next release takes the lease from the first; its release task runs once it writes.
  adapters().clearCalls();
  corvel::RuntimePlanV1 next = test::planWithData("app-a", "rel-2", RuntimeDataKindV1::sqlite);
  next.releaseTask = corvel::test::migrateTask();
  const auto second = deploy(next, "key-2");
  // The datastore belongs to the application and not to a release: the id stays the same while its
  // writer changes.
  EXPECT_EQ(second.identities.datastoreId, first.identities.datastoreId);
  EXPECT_EQ(adapters().writerOf(*second.identities.datastoreId),
            second.identities.runtimeInstanceId);
  // Proves that both calls were made. Without it the order check below would pass if the release
  // task were missing, because the search would then return the end of the list.
  EXPECT_THAT(adapters().calls(),
              IsSupersetOf({"runtime.activateCandidateDatastoreWriter", "runtime.runReleaseTask"}));
  const auto calls = adapters().calls();
  EXPECT_LT(std::find(calls.begin(), calls.end(), "runtime.activateCandidateDatastoreWriter"),
            std::find(calls.begin(), calls.end(), "runtime.runReleaseTask"));
  // Calls were cleared after the first release, so this counts the second alone: one check, made
  // after the handover.
  EXPECT_EQ(adapters().count("runtime.checkCandidateHealth"), 1);
}

// Unlike SQLite, this kind passes a check before the handover and another after it, hence two
// health calls for one lease commit.
TEST_F(Deployment, ChecksAPostgresCandidateBeforeAndAfterItTakesTheWriter) {
  deploy(test::planWithData("app-a", "rel-1", RuntimeDataKindV1::postgres), "key-1");
  EXPECT_EQ(adapters().count("runtime.checkCandidateHealth"), 2);
  EXPECT_EQ(adapters().count("datastore.commitDatastoreWriterActivation"), 1);
}

// One key stands for one plan. Repeating it returns the stored result; using it for a different
// plan is refused.
TEST_F(Deployment, ReplaysTheSameRequestAndRefusesTheKeyForAnotherPlan) {
  const auto first = deploySecrets(planWithSecrets(), "key-1");
  adapters().clearCalls();
  const auto replay = deploySecrets(planWithSecrets(), "key-1");
  // Compares the whole result, so the operation id, generation and identities must all be the
  // original ones.
  EXPECT_EQ(replay, first);
  // Only the folder check and the convergences before the mutation and after success run again.
  EXPECT_THAT(adapters().calls(),
              ElementsAre("build.validateSource", "runtime.convergeReleaseRuntime",
                          "runtime.convergeReleaseRuntime"));

  corvel::RuntimePlanV1 other = planWithSecrets("rel-2");
  // The runtime secret has the same name in a new version, so a value left behind by the refused
  // call could be told apart from the one stored before.
  other.secrets = {corvel::test::secret(corvel::test::kBuild, "NPM_TOKEN"),
                   corvel::test::secret(corvel::test::kRuntime, "API_KEY", "v2")};
  const auto refused = domainErrorOf([&] { deploySecrets(other, "key-1"); });
  EXPECT_EQ(refused.code(), 1602);
  // The refused call's new secret version was not left in the keychain.
  EXPECT_THROW(secretStore().resolve("app-a", {other.secrets[1]}),
               RuntimeApplicationSecretStoreError);
}

// A failed operation is final for its key. The hook is removed before the replay, so a build would
// succeed now; getting the failure again shows that it was read from the journal.
TEST_F(Deployment, ReportsAFinishedFailureOnReplayButBeginReturnsItsStatus) {
  adapters().fail("build.buildArtifact", std::runtime_error("no space left"));
  EXPECT_THROW(deploy(plainPlan(), "key-1"), corvel::DomainError);
  adapters().clearHooks();
  const auto replay = domainErrorOf([&] { deploy(plainPlan(), "key-1"); });
  EXPECT_EQ(replay.code(), 1804);
  // On replay the stage is the stored checkpoint, including "failed.". The error thrown by the run
  // that failed gives the bare stage name instead.
  EXPECT_EQ(replay.stringValue(Errors::kOperationStageKey), "failed.build_artifact");
  EXPECT_EQ(begin(plainPlan(), "key-1").state, RuntimeOperationStateV1::failed);
}

// The missing folder is a wait and not a failure, so the operation survives until the folder
// arrives.
TEST_F(Deployment, BlocksWithoutTheFolderAndResumesWhenTheClientBringsIt) {
  const auto blocked = begin(plainPlan(), "key-1");
  EXPECT_EQ(blocked.state, RuntimeOperationStateV1::blocked);
  EXPECT_EQ(blocked.checkpoint, "integration_blocked.source.directoryCapability");
  // Together with the empty call list this shows that the block came before any adapter was used.
  EXPECT_FALSE(blocked.dockerSideEffectsApplied);
  EXPECT_TRUE(adapters().calls().empty());

  const auto deployed = deploy(plainPlan(), "key-1");
  // The same key and plan find the blocked operation again; no second one is created.
  EXPECT_EQ(deployed.operationId, blocked.operationId);
  EXPECT_EQ(status(blocked.operationId).checkpoint, "activated");
}

// The adapter can name the integration it lacks, and that name replaces the stage in both the
// checkpoint and the error.
TEST_F(Deployment, DeployThrowsIntegrationBlockedForTheBlockedMethod) {
  const auto blocked = begin(plainPlan(), "key-1");
  // The same request without the folder evidence is still blocked on the folder.
  adapters().fail("build.buildArtifact", RuntimePlanIntegrationUnavailable("docker.build run"));
  const auto error = domainErrorOf([&] { deploy(plainPlan(), "key-1"); });
  EXPECT_EQ(error.code(), 1304);
  // The space in "docker.build run" is dropped, so the reported name and the checkpoint agree on
  // one cleaned form.
  EXPECT_EQ(error.stringValue("adapter_method"), "docker.buildrun");
  EXPECT_EQ(error.stringValue("operation_id"), blocked.operationId);
  EXPECT_EQ(status(blocked.operationId).checkpoint, "integration_blocked.docker.buildrun");
}

// Three calls with one key move the block forward: first the gateway, then the control plane, then
// success. Each call starts at the step that blocked the one before.
TEST_F(Deployment, WaitsAtTheUnconnectedGatewayAndResumesOnceItIsConnected) {
  UnconnectedRuntimePlanGatewayAdapter gateway;
  useGateway(&gateway);
  const auto error = domainErrorOf([&] { deploy(plainPlan(), "key-1"); });
  EXPECT_EQ(error.code(), 1304);
  EXPECT_EQ(error.stringValue("adapter_method"), "gateway.activateCandidate");
  const auto blocked = operationOfKey("key-1");
  EXPECT_EQ(blocked.state, RuntimeOperationStateV1::blocked);
  EXPECT_EQ(blocked.checkpoint, "integration_blocked.gateway.activateCandidate");

  UnconnectedRuntimePlanControlPlaneAdapter controlPlane;
  // Passing null puts the scripted gateway back, so this second call gets past activation and
  // stops one step later.
  useGateway(nullptr);
  useControlPlane(&controlPlane);
  adapters().clearCalls();
  EXPECT_THROW(deploy(plainPlan(), "key-1"), RuntimePlanExecutorError);
  EXPECT_EQ(status(blocked.operationId).checkpoint,
            "integration_blocked.controlPlane.recordActivation");
  // The artifact was recorded by the first call, so no later call builds again.
  EXPECT_EQ(adapters().count("build.buildArtifact"), 0);

  useControlPlane(nullptr);
  adapters().clearCalls();
  const auto deployed = deploy(plainPlan(), "key-1");
  EXPECT_EQ(deployed.identities.routeBindingId, "rb-rel-1");
  // The binding recorded by the second call is reused: the final call neither activates the
  // gateway nor starts a candidate.
  EXPECT_EQ(adapters().count("gateway.activateCandidate"), 0);
  EXPECT_EQ(adapters().count("runtime.startCandidate"), 0);
}

// Covers both sides of the secret rule: values are required while a step that uses them is ahead,
// and not looked up once those steps are done.
TEST_F(Deployment, BlocksOnAMissingSecretVersionButNeverReadsTheKeychainOnceStarted) {
  // Never stored: the keychain has no value for the plan's references.
  EXPECT_EQ(begin(planWithSecrets(), "key-0").checkpoint,
            "integration_blocked.secrets.transferredValues");
  // Ends the blocked operation before the same application receives its next release.
  EXPECT_EQ(cancel(operationOfKey("key-0").operationId).state, RuntimeOperationStateV1::cancelled);

  // The health check comes after the candidate is recorded, so at the crash both the build and the
  // start are complete.
  adapters().once("runtime.checkCandidateHealth", [] { throw test::SimulatedCrash{}; });
  EXPECT_THROW(deploySecrets(planWithSecrets("rel-2"), "key-1"), test::SimulatedCrash);
  EXPECT_THAT(adapters().buildSecretNames(), ElementsAre("NPM_TOKEN"));
  EXPECT_THAT(adapters().runtimeSecretNames(), ElementsAre("API_KEY"));
  // With the stored values gone, a lookup of either reference on resume would block the operation.
  // Reaching "activated" shows that none was made.
  std::filesystem::remove_all(base_ / "keychain");
  restart();
  EXPECT_EQ(operationOfKey("key-1").checkpoint, "activated");
}

// One row of the failure table: which adapter method throws, and what the journal and the caller
// should then show.
struct StageFailure {
  const char* why;
  const char* method;
  // Has to throw. If it returned, the deployment would carry on and the row would not test a
  // failure.
  std::function<void()> raise;
  const char* checkpoint;
  const char* errorCode;
  // Code on the error the caller receives. It belongs to the thrown error, whereas `errorCode` is
  // the text stored with the operation.
  std::int64_t thrownCode;
};

// Each row fails a different stage and checks that the journal, the thrown error and the cancelled
// candidate all refer to the same operation.
TEST_F(Deployment, FailsTheStageThatFailedStopsTheCandidateAndNamesTheStage) {
  const StageFailure cases[] = {
      {"build", "build.buildArtifact", [] { throw std::runtime_error("disk full"); },
       "failed.build_artifact", "build_artifact_failed", 1804},
      {"inspection", "build.inspectArtifact",
       [] { throw agentError(RuntimeAgentErrorCode::imageRejected); }, "failed.inspect_artifact",
       "inspect_artifact_failed", 1803},
      {"start", "runtime.startCandidate",
       [] { throw agentError(RuntimeAgentErrorCode::processFailed); }, "failed.start_candidate",
       "start_candidate_failed", 1503},
      {"final health failure", "runtime.checkCandidateHealth",
       [] {
         // Code 1313 alone can mean that the candidate is only temporarily unavailable, which
         // leaves the operation open. Here the error is marked final, so the stage must fail
         // instead.
         corvel::UserInfo info{{"NSLocalizedDescription", std::string("exited")},
                               {"runtime_error_code", std::int64_t{1313}},
                               {"tavrin_candidate_health_failure_final", true}};
         throw corvel::DomainError(std::string(Errors::domain), 1313, info);
       },
       "failed.check_candidate_health", "check_candidate_health_failed", 1313},
  };
  int index = 0;
  for (const StageFailure& c : cases) {
    SCOPED_TRACE(c.why);
    // A separate application for each row keeps a failed release from influencing the next one.
    const std::string application = "app-" + std::to_string(index++);
    adapters().clearHooks();
    adapters().on(c.method, c.raise);
    const auto error = domainErrorOf([&] {
      deploy(test::planWithData(application, "rel-" + application, RuntimeDataKindV1::none),
             "k" + application);
    });
    EXPECT_EQ(error.code(), c.thrownCode);
    // Strips the seven characters of "failed.", so "failed.build_artifact" is compared as
    // "build_artifact".
    EXPECT_EQ(error.stringValue(Errors::kOperationStageKey),
              std::string(c.checkpoint).substr(std::string("failed.").size()));
    const auto failed = operationOfKey("k" + application);
    EXPECT_EQ(failed.state, RuntimeOperationStateV1::failed);
    EXPECT_EQ(failed.checkpoint, c.checkpoint);
    EXPECT_EQ(failed.errorCode, c.errorCode);
    EXPECT_EQ(error.stringValue("operation_id"), failed.operationId);
    // Holds for the build and inspection rows too, although no candidate was started there: the
    // cancel request is sent whichever stage failed.
    EXPECT_THAT(adapters().cancelledInstances(),
                testing::Contains("runtime-" + failed.operationId));
  }
}

// Three kinds of bad output with two different endings: a rejected image ends in
// "artifact_rejected", while output that does not fit the deployment fails the stage that produced
// it.
TEST_F(Deployment, RejectsOutputsThatBreakTheirRules) {
  // A rejected image is an outcome: the operation ends failed at "artifact_rejected".
  adapters().inspection = [](const RuntimePlanBuildArtifact& artifact) {
    // The status says passed and the digest matches; the violation code alone must cause the
    // rejection.
    return corvel::RuntimeInspectionSummaryV1{.status = corvel::RuntimeInspectionStatusV1::passed,
                                              .inspectedArtifactDigest = artifact.ociDigest,
                                              .violationCodes = {"image_root_user"}};
  };
  const auto rejected = domainErrorOf([&] { deploy(plainPlan(), "key-1"); });
  EXPECT_EQ(rejected.stringValue(Errors::kOperationStageKey), "artifact_rejected");
  EXPECT_EQ(operationOfKey("key-1").errorCode, "image_rejected");
  EXPECT_EQ(adapters().count("runtime.startCandidate"), 0);

  // A summary of another image is not evidence of this one: the stage fails.
  adapters().inspection = [](const RuntimePlanBuildArtifact&) {
    // Otherwise a clean pass, but for a digest that is not the built artifact's.
    return corvel::RuntimeInspectionSummaryV1{.status = corvel::RuntimeInspectionStatusV1::passed,
                                              .inspectedArtifactDigest = corvel::test::kDigestB,
                                              .violationCodes = {}};
  };
  const auto foreign = domainErrorOf(
      [&] { deploy(test::planWithData("app-b", "rel-b", RuntimeDataKindV1::none), "key-2"); });
  EXPECT_EQ(foreign.code(), 1701);
  EXPECT_EQ(operationOfKey("key-2").checkpoint, "failed.inspect_artifact");

  adapters().inspection = nullptr;
  adapters().candidateEdit = [](RuntimePlanCandidateOutput& candidate) {
    // Places the candidate on another network host. Validation runs before "candidate_started" is
    // recorded, so the stage fails without the URL becoming evidence.
    candidate.localURL = "http://192.168.1.5:8080";
  };
  EXPECT_THROW(deploy(test::planWithData("app-c", "rel-c", RuntimeDataKindV1::none), "key-3"),
               corvel::DomainError);
  EXPECT_EQ(operationOfKey("key-3").checkpoint, "failed.start_candidate");
}

// Separates a task that ran and did not succeed, which has its own checkpoint and error type, from
// a task result that cannot be used, which is an ordinary stage failure.
TEST_F(Deployment, FailsAReleaseTaskThatDidNotSucceedAndStopsTheCandidate) {
  const struct {
    const char* why;
    std::int32_t exitCode;
    bool timedOut;
    const char* errorCode;
    std::int64_t code;
  } cases[] = {{"exit status 1", 1, false, "release_task_failed", 1503},
               {"timed out with status 0", 0, true, "release_task_timed_out", 1502}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string application = "app-" + std::to_string(index++);
    // The standard output is larger than the reporting limit, and the result says it was not
    // truncated. The flag checked below must therefore come from the shortening done for the
    // error.
    adapters().taskResult = [&](const RuntimePlanExecutionContext& context) {
      return corvel::RuntimeTaskRunResultV1{
          .taskId = "task-1",
          .runtimeApplicationId = context.plan.identity.runtimeApplicationId,
          .exitCode = c.exitCode,
          .standardOutput = std::string(100000, 'o'),
          .standardError = "boom",
          .outputWasTruncated = false,
          .timedOut = c.timedOut,
          .durationMilliseconds = 7};
    };
    corvel::RuntimePlanV1 plan =
        test::planWithData(application, "rel-" + application, RuntimeDataKindV1::none);
    plan.releaseTask = corvel::test::migrateTask();
    // Caught by its concrete type, because the test must show that the task error reaches the
    // caller and is not replaced by an annotated one.
    try {
      deploy(plan, "k" + application);
      ADD_FAILURE() << "the deployment succeeded";
    } catch (const RuntimeReleaseTaskExecutionError& error) {
      EXPECT_EQ(error.code(), c.code);
      // Task output is bounded so the reply fits one agent message.
      EXPECT_EQ(error.stringValue("release_task_stdout")->size(),
                RuntimeReleaseTaskExecutionError::kMaximumReportedOutputBytes);
      EXPECT_EQ(error.booleanValue("release_task_output_truncated"), true);
    }
    const auto failed = operationOfKey("k" + application);
    EXPECT_EQ(failed.checkpoint, "failed.release_task");
    // In the second row the exit status is 0, so the timeout flag alone decides both the failure
    // and its code.
    EXPECT_EQ(failed.errorCode, c.errorCode);
    EXPECT_EQ(adapters().cancelledInstances().back(), "runtime-" + failed.operationId);
  }

  // A result that is not this application's is no evidence at all.
  adapters().taskResult = [](const RuntimePlanExecutionContext&) {
    corvel::RuntimeTaskRunResultV1 result;
    result.taskId = "t";
    result.runtimeApplicationId = "other";
    return result;
  };
  corvel::RuntimePlanV1 plan = test::planWithData("app-x", "rel-x", RuntimeDataKindV1::none);
  plan.releaseTask = corvel::test::migrateTask();
  EXPECT_THROW(deploy(plan, "k-x"), corvel::DomainError);
  // Named after the stage, "run_release_task", because this failure takes the common path and not
  // the release task handler.
  EXPECT_EQ(operationOfKey("k-x").checkpoint, "failed.run_release_task");
}

// The hook fires once, so the check fails in the first call and passes in the next, with the same
// candidate in both.
TEST_F(Deployment, LeavesATemporarilyUnavailableCandidateOpenForTheNextCall) {
  adapters().once("runtime.checkCandidateHealth",
                  [] { throw agentError(RuntimeAgentErrorCode::runtimeLaunchUnavailable); });
  const auto error = domainErrorOf([&] { deploy(plainPlan(), "key-1"); });
  EXPECT_EQ(error.code(), 1313);
  const auto open = operationOfKey("key-1");
  EXPECT_EQ(open.state, RuntimeOperationStateV1::running);
  // The last entry is the announcement of the check, with no failure after it; that is what lets
  // the next call continue.
  EXPECT_EQ(open.checkpoint, "health_check_started");
  // `begin` brings no folder, yet it finishes: the artifact and the candidate are recorded, so
  // only steps from the health check on remain.
  EXPECT_EQ(begin(plainPlan(), "key-1").checkpoint, "activated");
  // Counted over both calls, so the candidate was not started a second time.
  EXPECT_EQ(adapters().count("runtime.startCandidate"), 1);
}

// At these two steps an error does not show whether the change took effect. Each row breaks the
// answer once and expects the operation to stay open and the next call to finish it.
TEST_F(Deployment, LeavesAnUnacknowledgedActivationOpenAndFinishesItLater) {
  const struct {
    const char* method;
    const char* application;
    const char* checkpoint;
  } cases[] = {{"gateway.activateCandidate", "app-g", "activation_started"},
               {"controlPlane.recordActivation", "app-c", "control_plane_record_started"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto plan = test::planWithData(c.application, std::string("rel-") + c.application,
                                         RuntimeDataKindV1::none);
    const std::string key = std::string("k-") + c.application;
    adapters().once(c.method, [] { throw std::runtime_error("connection reset"); });
    const auto error = domainErrorOf([&] { deploy(plan, key); });
    EXPECT_EQ(error.code(), 1701);
    EXPECT_EQ(error.stringValue(Errors::kOperationStageKey), "activation_acknowledgement_pending");
    const auto open = operationOfKey(key);
    EXPECT_EQ(open.state, RuntimeOperationStateV1::running);
    // The started entry is there but not the finished one, so the repeated call runs exactly this
    // step again.
    EXPECT_EQ(open.checkpoint, c.checkpoint);
    EXPECT_TRUE(adapters().cancelledInstances().empty());  // nothing is undone
    EXPECT_EQ(deploy(plan, key).operationId, open.operationId);
    EXPECT_EQ(status(open.operationId).checkpoint, "activated");
  }
}

// Two failures in a row: validation rejects the handover, then giving the writer back fails as
// well. The second decides the outcome, because closing the operation would leave the datastore
// unsettled.
TEST_F(Deployment, BlocksWhenTheDatastoreWriterCannotBeRestoredAfterAFailure) {
  adapters().fail("datastore.validateDatastoreWriterActivation",
                  agentError(RuntimeAgentErrorCode::policyViolation));
  adapters().fail("datastore.restorePreviousDatastoreWriter", std::runtime_error("lease lost"));
  const auto result = domainErrorOf(
      [&] { deploy(test::planWithData("app-a", "rel-1", RuntimeDataKindV1::sqlite), "key-1"); });
  EXPECT_EQ(result.code(), 1304);
  EXPECT_EQ(result.stringValue("adapter_method"), "datastore.compensateWriterActivation");
  const auto blocked = operationOfKey("key-1");
  EXPECT_EQ(blocked.state, RuntimeOperationStateV1::blocked);
  EXPECT_EQ(blocked.checkpoint, "integration_blocked.datastore.compensateWriterActivation");
  // The candidate's writer was quiesced even though the restore that belongs to the same
  // compensation failed.
  EXPECT_EQ(adapters().count("runtime.quiesceCandidateDatastoreWriter"), 1);

  // Once the writer can be restored, the next run fails the stage as it should have.
  adapters().clearHooks();
  // Validation still fails but the restore now works, so the run gets through compensation and can
  // record the stage failure.
  adapters().fail("datastore.validateDatastoreWriterActivation",
                  agentError(RuntimeAgentErrorCode::policyViolation));
  EXPECT_THROW(deploy(test::planWithData("app-a", "rel-1", RuntimeDataKindV1::sqlite), "key-1"),
               corvel::DomainError);
  EXPECT_EQ(status(blocked.operationId).checkpoint, "failed.validate_datastore_writer_activation");
  // This was the first release, so there is no earlier writer to go back to and the lease ends up
  // with nobody.
  EXPECT_EQ(adapters().writerOf(
                *journal().deploymentExecutionRecord(blocked.operationId).release.datastoreId),
            std::nullopt);
}

// Pairs the method during which the cancel arrives with the checkpoint that must still be written
// before the operation ends as cancelled.
struct Boundary {
  const char* method;
  const char* lastCheckpointBefore;
};

// The cancel is sent from inside an adapter call. The call is allowed to finish and its result is
// recorded; only then does the operation stop.
TEST_F(Deployment, HonoursACancellationAtTheNextSafeBoundary) {
  const Boundary cases[] = {
      {"build.buildArtifact", "artifact_built"},
      {"build.inspectArtifact", "artifact_inspected"},
      {"runtime.startCandidate", "candidate_started"},
      {"runtime.checkCandidateHealth", "candidate_healthy"},
      {"gateway.activateCandidate", "gateway_activated"},
  };
  int index = 0;
  for (const Boundary& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string application = "app-" + std::to_string(index++);
    const std::string key = "k" + application;
    adapters().clearHooks();
    // Fires once and runs within the deployment's own call, which puts the request in the middle
    // of the side effect.
    adapters().once(c.method, [&] {
      const auto requested = cancel(operationOfKey(key).operationId);
      // A drive under way is only told; it settles at its next boundary.
      EXPECT_EQ(requested.state, RuntimeOperationStateV1::cancelRequested);
    });
    const auto error = domainErrorOf([&] {
      deploy(test::planWithData(application, "rel-" + application, RuntimeDataKindV1::none), key);
    });
    EXPECT_EQ(error.stringValue(Errors::kOperationStageKey), "cancelled_at_safe_boundary");
    const auto operation = operationOfKey(key);
    EXPECT_EQ(operation.state, RuntimeOperationStateV1::cancelled);
    const auto checkpoints = trail(operation.operationId);
    // Protects the index below: the size is unsigned, so subtracting 2 from a shorter trail would
    // wrap around.
    ASSERT_GE(checkpoints.size(), 2u);
    // The last entry is the cancellation itself, so the one before it shows how far the work got.
    // For the build row that is "artifact_built", not "build_started".
    EXPECT_EQ(checkpoints[checkpoints.size() - 2], c.lastCheckpointBefore);
    EXPECT_EQ(adapters().cancelledInstances().back(), "runtime-" + operation.operationId);
  }
  // Without an active release the gateway drops the candidate's activation.
  EXPECT_EQ(adapters().count("gateway.discardCandidateActivation"), 1);
}

// Counterpart to the gateway row above: with a release already serving, the cancel restores that
// release and has no activation to discard.
TEST_F(Deployment, CancellingAfterTheGatewayRestoresTheServingRelease) {
  deploy(plainPlan("rel-1"), "key-1");
  adapters().once("gateway.activateCandidate",
                  [&] { cancel(operationOfKey("key-2").operationId); });
  EXPECT_THROW(deploy(plainPlan("rel-2"), "key-2"), RuntimePlanExecutorError);
  EXPECT_THAT(adapters().restoredReleases(), ElementsAre("rel-1"));
  EXPECT_EQ(adapters().count("gateway.discardCandidateActivation"), 0);
}

// Past this point a cancel comes too late: the activation is recorded with the control plane, so
// the deployment completes and its candidate is kept.
TEST_F(Deployment, ACancellationAfterTheControlPlaneRecordCompletesTheDeployment) {
  adapters().once("controlPlane.recordActivation",
                  [&] { cancel(operationOfKey("key-1").operationId); });
  const auto deployed = deploy(plainPlan(), "key-1");
  EXPECT_EQ(status(deployed.operationId).checkpoint, "activated");
  EXPECT_TRUE(adapters().cancelledInstances().empty());
}

// The operation is blocked and has applied nothing, so the cancel is final at once and needs no
// boundary.
TEST_F(Deployment, CancelsAtOnceWhatHasNoSideEffectYet) {
  const auto blocked = begin(plainPlan(), "key-1");
  const auto cancelled = cancel(blocked.operationId);
  EXPECT_EQ(cancelled.state, RuntimeOperationStateV1::cancelled);
  EXPECT_EQ(cancelled.checkpoint, "cancelled_before_side_effects");
  // A second cancel returns an equal status, so repeating it changes nothing.
  EXPECT_EQ(cancel(blocked.operationId), cancelled);
  // The key stays tied to the cancelled operation; bringing the folder now does not revive it.
  const auto replay = domainErrorOf([&] { deploy(plainPlan(), "key-1"); });
  EXPECT_EQ(replay.stringValue(Errors::kOperationStageKey), "cancelled_before_side_effects");
}

// One crash point, and whether the resumed run can go on without the client.
struct Crash {
  const char* method;
  bool needsFolderAgain;  // the crash came before the artifact was recorded
};

// Crashes inside each adapter method in turn and restarts. Finished steps must not be repeated,
// and the interrupted one must be.
TEST_F(Deployment, ResumesAfterARestartInTheMiddleOfEveryStage) {
  const Crash cases[] = {
      {"build.buildArtifact", true},
      {"build.inspectArtifact", false},
      {"datastore.prepareDatastore", false},
      {"runtime.startCandidate", false},
      {"runtime.checkCandidateHealth", false},
      {"datastore.planDatastoreWriterActivation", false},
      {"runtime.quiescePreviousDatastoreWriter", false},
      {"datastore.commitDatastoreWriterActivation", false},
      {"runtime.activateCandidateDatastoreWriter", false},
      {"datastore.validateDatastoreWriterActivation", false},
      {"runtime.retirePreviousDatastoreWriter", false},
      {"gateway.activateCandidate", false},
      {"controlPlane.recordActivation", false},
  };
  int index = 0;
  for (const Crash& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string application = "app-" + std::to_string(index++);
    const std::string key = "k" + application;
    // Postgres with both secret scopes makes one plan pass through all the methods in the table.
    corvel::RuntimePlanV1 plan =
        test::planWithData(application, "rel-" + application, RuntimeDataKindV1::postgres);
    plan.secrets = {corvel::test::secret(corvel::test::kBuild, "NPM_TOKEN"),
                    corvel::test::secret(corvel::test::kRuntime, "API_KEY")};
    adapters().clearHooks();
    // The crash is not settled as a failure, so the journal is left as a process that stopped
    // there would leave it.
    adapters().once(c.method, [] { throw test::SimulatedCrash{}; });
    EXPECT_THROW(deploySecrets(plan, key), test::SimulatedCrash);
    const std::string operationId = operationOfKey(key).operationId;
    // Read after the crash, so both counts include an interrupted call; the checks below measure
    // only what the resumed run adds.
    const int starts = adapters().count("runtime.startCandidate");
    const int builds = adapters().count("build.buildArtifact");

    restart();
    // The restart itself takes the open operation up again, so this status is already the result
    // of the resumed run.
    auto resumed = status(operationId);
    if (c.needsFolderAgain) {
      // The folder does not survive a restart, and the crash came before the artifact was
      // recorded, so the build has to wait for the client.
      EXPECT_EQ(resumed.checkpoint, "integration_blocked.source.directoryCapability");
      deploySecrets(plan, key);
      resumed = status(operationId);
      EXPECT_EQ(adapters().count("build.buildArtifact"), builds + 1);
    } else {
      // With the artifact on record, the resumed run adds no build.
      EXPECT_EQ(adapters().count("build.buildArtifact"), builds);
    }
    EXPECT_EQ(resumed.state, RuntimeOperationStateV1::succeeded);
    EXPECT_EQ(resumed.checkpoint, "activated");
    // The candidate is started again only when its start was what the crash cut short.
    const bool startCut = std::string(c.method) == "runtime.startCandidate" || c.needsFolderAgain ||
                          std::string(c.method) == "build.inspectArtifact" ||
                          std::string(c.method) == "datastore.prepareDatastore";
    // A crash during inspection precedes the first start, so the resumed run adds one. A crash
    // during the health check follows a recorded start, so it adds none.
    EXPECT_EQ(adapters().count("runtime.startCandidate"), starts + (startCut ? 1 : 0));
    if (startCut) {
      // The later start resolves its runtime secret again from the store, since the values of the
      // interrupted run are gone.
      EXPECT_THAT(adapters().runtimeSecretNames(), ElementsAre("API_KEY"));
    }
    const auto record = journal().deploymentExecutionRecord(operationId);
    // Wherever the crash fell in the handover, the lease must end with the release's own instance.
    EXPECT_EQ(adapters().writerOf(*record.release.datastoreId), record.release.runtimeInstanceId);
  }
}

// Stops the second release halfway, lets the active generation catch up with it behind its back,
// and restarts.
TEST_F(Deployment, FailsADeploymentThatAnotherActivationOvertook) {
  deploy(plainPlan("rel-1"), "key-1");
  // Leaves an open operation with generation 2 whose candidate is already running.
  adapters().once("runtime.checkCandidateHealth", [] { throw test::SimulatedCrash{}; });
  EXPECT_THROW(deploy(plainPlan("rel-2"), "key-2"), test::SimulatedCrash);
  const auto overtaken = operationOfKey("key-2");
  ASSERT_EQ(overtaken.generation, 2u);
  {
    // Another activation raised the active generation to the deployment's own.
    RuntimeJournalDatabase database(journalPath_);
    // The active release stays "rel-1" and only its generation changes. The stored 2 is not below
    // the operation's 2, which is the equal case of the conflict rule.
    database.execute(
        "UPDATE applications SET active_generation = 2 WHERE runtime_application_id = 'app-a'");
  }
  restart();
  const auto failed = status(overtaken.operationId);
  EXPECT_EQ(failed.state, RuntimeOperationStateV1::failed);
  EXPECT_EQ(failed.checkpoint, "failed.activation_generation_conflict");
  EXPECT_EQ(failed.errorCode, "activation_generation_conflict");
  // Traffic is confirmed on the active release, and the overtaken candidate is cancelled.
  EXPECT_THAT(adapters().restoredReleases(), ElementsAre("rel-1"));
  EXPECT_EQ(adapters().cancelledInstances().back(), "runtime-" + overtaken.operationId);
}

// Two threads send the same request. The second must attach to the run in progress, because
// running the stages twice would build and activate twice.
TEST_F(Deployment, ASecondRequestForARunningDeploymentWaitsForItInsteadOfRunningItAgain) {
  test::Gate gate;
  // Holds the first run inside the build, so the second request is certain to arrive while it is
  // under way.
  adapters().once("build.buildArtifact", [&] { gate.waitOpen(); });
  std::thread first([&] { deploy(plainPlan(), "key-1"); });
  // The second thread starts only after the build has been entered; otherwise either request could
  // become the one that does the work.
  test::waitFor([&] { return adapters().count("build.buildArtifact") == 1; });

  std::optional<corvel::RuntimeOperationStatusV1> joined;
  std::thread second([&] { joined = begin(plainPlan(), "key-1"); });
  // Waits until the second request has really joined. Opening the gate earlier could let the first
  // run finish and turn the second into a plain replay.
  test::waitFor([&] { return executor().joinedDrivesForTest() == 1; });
  // A status read and a cancel of another operation are not held up meanwhile.
  EXPECT_EQ(status(operationOfKey("key-1").operationId).checkpoint, "build_started");
  gate.open();
  first.join();
  second.join();
  ASSERT_TRUE(joined);
  // On its own, `begin` without a folder would have blocked. Success here is the shared result of
  // the first run.
  EXPECT_EQ(joined->state, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(adapters().count("build.buildArtifact"), 1);
  EXPECT_EQ(adapters().count("gateway.activateCandidate"), 1);
  // No entry for the finished run may remain, or a later request could wait for something that has
  // ended.
  EXPECT_FALSE(executor().hasPendingDrivesForTest());
}

}  // namespace
}  // namespace tavrin
