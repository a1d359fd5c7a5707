/*
 * Pins the rules of plan execution that can be checked without a running backend: error codes and
 * texts, what an annotated failure keeps, which failures may be retried, what a checkpoint implies
 * for compensation, and which adapter outputs are accepted. Rules with many cases are tables,
 * where a valid base value is copied, one row edits the copy, and the check must answer as the row
 * says. Output checks run through refusal(), which turns a thrown executor error into the text it
 * carries, so acceptance and refusal compare as plain strings. The source validation tests work on
 * a real folder that their fixture fills.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "agent/executor/runtime_plan_activation_error.h"
#include "agent/executor/runtime_plan_executor.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/secure_source_validation.h"
#include "agent/host/build_context_builder.h"
#include "agent/host/project_folder_test_support.h"
#include "agent/journal/journal_test_support.h"
#include "shared/agent/agent_errors.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeDataKindV1;
using corvel::UserInfo;
using Access = RuntimePlanDatastoreAttachmentAccess;
using Executor = RuntimePlanExecutor;
namespace Errors = corvel::RuntimeAgentErrors;

/// The code an output check reported, or "" when it passed.
template <class Check>
std::string refusal(Check&& check) {
  // Another exception type is not caught here, so it fails the test instead of passing for a
  // refusal. The expectation on the case is non-fatal, so the id is still returned and compared.
  // That id is either a fixed text such as invalid-build-output or, for checks tied to an
  // operation, the real id such as op-1.
  try {
    check();
  } catch (const RuntimePlanExecutorError& error) {
    EXPECT_EQ(error.errorCase(), RuntimePlanExecutorError::Case::incompleteDurableEvidence);
    return error.operationId();
  }
  return "";
}

// Codes and key names are compared as literals, not through the enum, so renumbering or renaming
// one fails here even though everything still compiles.
TEST(RuntimePlanExecutorError, PresentsItsTextsCodesAndKeys) {
  const auto blocked = RuntimePlanExecutorError::integrationBlocked("op-1", "gateway.activate");
  EXPECT_EQ(blocked.domain(), Errors::domain);
  EXPECT_EQ(blocked.code(), 1304);
  EXPECT_EQ(blocked.message(),
            "The runtime operation is durably blocked on an unavailable integration.");
  // The whole map is compared, so an extra key fails as well as a missing one. The code has to
  // appear twice, as code() and as the runtime_error_code entry.
  EXPECT_EQ(blocked.userInfo(), (UserInfo{{"NSLocalizedDescription", blocked.message()},
                                          {"runtime_error_code", std::int64_t{1304}},
                                          {"operation_id", std::string("op-1")},
                                          {"adapter_method", std::string("gateway.activate")}}));
  EXPECT_FALSE(blocked.failureReason());

  const auto pending = RuntimePlanExecutorError::activationAcknowledgementPending("op-2");
  EXPECT_EQ(pending.code(), 1701);
  EXPECT_EQ(pending.stringValue("operation_stage"), "activation_acknowledgement_pending");
  EXPECT_EQ(RuntimePlanExecutorError::operationFailed("op", "failed.x").code(), 1804);
  // Only the number of entries is pinned: two here, against four for the blocked error above,
  // which also names an operation and an adapter method.
  EXPECT_EQ(RuntimePlanExecutorError::sourceValidationFailed().userInfo().size(), 2u);
  EXPECT_EQ(RuntimePlanExecutorError::sourceIdentityMismatch().code(), 1801);
}

TEST(RuntimeReleaseTaskExecutionError, PresentsTheTaskResult) {
  // One result feeds both factories below. The exit code 3 and the duration 42 differ, so swapping
  // the two fields in the user info would show.
  corvel::RuntimeTaskRunResultV1 result{.taskId = "task-9",
                                        .runtimeApplicationId = "app-1",
                                        .exitCode = 3,
                                        .standardOutput = "out",
                                        .standardError = "err",
                                        .outputWasTruncated = false,
                                        .timedOut = false,
                                        .durationMilliseconds = 42};
  const auto failed = RuntimeReleaseTaskExecutionError::failed(result);
  EXPECT_EQ(failed.code(), 1503);
  EXPECT_EQ(failed.message(), "The release task exited with status 3.");
  EXPECT_EQ(failed.failureReason(),
            "The unpublished candidate's at-most-once release task returned exit status 3.");
  EXPECT_EQ(failed.userInfo().size(), 10u);
  EXPECT_EQ(failed.integerValue("release_task_exit_code"), 3);
  EXPECT_EQ(failed.integerValue("release_task_duration_ms"), 42);
  EXPECT_EQ(failed.stringValue("release_task_id"), "task-9");

  // The result still says timedOut = false with exit code 3, so code 1502 and the timeout text
  // must come from the factory that was called, not from the result's fields.
  const auto timedOut = RuntimeReleaseTaskExecutionError::timedOut(result);
  EXPECT_EQ(timedOut.code(), 1502);
  EXPECT_EQ(timedOut.message(), "The release task exceeded its timeout.");
  EXPECT_EQ(timedOut.failureReason(),
            "The unpublished candidate's at-most-once release task timed out.");
}

TEST(AnnotatedFailure, NamesTheOperationAndStageAndKeepsTheErrorsCode) {
  // The error has a foreign domain and its own code 7, but carries 1502 in its user info. The
  // annotated error must take the carried 1502 and the agent's domain, while unrelated entries
  // such as detail survive.
  const corvel::DomainError foreign("org.example.other", 7,
                                    {{"NSLocalizedDescription", std::string("odd")},
                                     {"runtime_error_code", std::int64_t{1502}},
                                     {"detail", std::string("kept")}});
  const auto fromCarried = annotatedFailure(foreign, "op-1", "build.artifact");
  EXPECT_EQ(fromCarried.domain(), Errors::domain);
  EXPECT_EQ(fromCarried.code(), 1502);
  EXPECT_EQ(fromCarried.stringValue("detail"), "kept");
  EXPECT_EQ(fromCarried.stringValue("operation_id"), "op-1");
  EXPECT_EQ(fromCarried.stringValue("operation_stage"), "build.artifact");
  EXPECT_EQ(fromCarried.message(), "odd");

  // An agent error needs no carried override: processFailed already means 1503, and the third
  // argument has to come back as the failure reason.
  const auto agent =
      Errors::nsError(RuntimeAgentErrorCode::processFailed, "docker failed", std::string("exit 1"));
  const auto fromAgent = annotatedFailure(agent, "op-1", "start_candidate");
  EXPECT_EQ(fromAgent.code(), 1503);
  EXPECT_EQ(fromAgent.failureReason(), "exit 1");

  // An exception without any code falls back to 1804, the same code operationFailed uses, and its
  // what() text becomes the message.
  const auto fromOther = annotatedFailure(std::runtime_error("plain"), "op-1", "s");
  EXPECT_EQ(fromOther.code(), 1804);
  EXPECT_EQ(fromOther.integerValue("runtime_error_code"), 1804);
  EXPECT_EQ(fromOther.message(), "plain");
}

TEST(AnnotatedFailure, BoundsWhatItCopiesSoTheReplyFitsOneMessage) {
  // The description is 3 MiB plus the two UTF-8 bytes of the accented letter, and the loop adds
  // 100 texts of 100000 bytes. That is about 13 MB in all, so both the limit per text and the
  // limit on the whole map have to act.
  UserInfo huge{{"NSLocalizedDescription", std::string("é") + std::string(3 << 20, 'x')}};
  for (int index = 0; index < 100; ++index) {
    huge.emplace("output_" + std::to_string(index), std::string(100000, 'y'));
  }
  const corvel::DomainError error(std::string(Errors::domain), 1503, huge);
  const auto annotated = annotatedFailure(error, "op-1", "run_release_task");
  // Keys count towards the total as well as texts, while entries that are not strings are left out
  // of it.
  std::size_t total = 0;
  for (const auto& [key, value] : annotated.userInfo()) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      EXPECT_LE(text->size(), kMaximumAnnotatedTextBytes) << key;
      total += key.size() + text->size();
    }
  }
  // The copied entries have their own budget, and the bound leaves room for three more texts of
  // maximum size on top of it.
  EXPECT_LE(total, kMaximumAnnotatedUserInfoBytes + 3 * kMaximumAnnotatedTextBytes);
  // The operation id and the code must survive however much of the original user info was dropped,
  // since they identify the failure.
  EXPECT_EQ(annotated.stringValue("operation_id"), "op-1");
  EXPECT_EQ(annotated.code(), 1503);
}

TEST(RuntimeCandidateAvailability, TellsATemporaryConditionFromAFinalOne) {
  // This error has code 1313, which by itself means that trying again later may help. The copy of
  // its user info below adds the one flag that turns the same code into a final failure.
  const auto launch = Errors::nsError(RuntimeAgentErrorCode::runtimeLaunchUnavailable, "later");
  corvel::UserInfo finalInfo = launch.userInfo();
  finalInfo.emplace("tavrin_candidate_health_failure_final", true);
  // The rows separate the three things that decide: the domain, the code and the final flag. The
  // code counts even when it is only carried in the user info, as in the row whose own code is
  // 1503, but 1313 in a foreign domain counts for nothing, and the flag overrides a matching code.
  const struct {
    const char* why;
    corvel::DomainError error;
    bool temporary;
  } cases[] = {
      {"code 1313", launch, true},
      {"1313 only in the user info",
       corvel::DomainError(std::string(Errors::domain), 1503,
                           {{"runtime_error_code", std::int64_t{1313}}}),
       true},
      {"marked final", corvel::DomainError(std::string(Errors::domain), 1313, finalInfo), false},
      {"another domain", corvel::DomainError("org.example", 1313, {}), false},
      {"another code", Errors::nsError(RuntimeAgentErrorCode::processFailed, "x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RuntimeCandidateAvailability::isTemporarilyUnavailable(c.error), c.temporary);
  }
  EXPECT_TRUE(RuntimeReleaseTaskExecution::isRedactionFinalizerUnavailable(
      Errors::nsError(RuntimeAgentErrorCode::taskOutputRedactionUnavailable, "x")));
  // The two questions must not overlap: an unavailable launch is temporary, yet it says nothing
  // about the redaction finalizer.
  EXPECT_FALSE(RuntimeReleaseTaskExecution::isRedactionFinalizerUnavailable(launch));
  // A plain exception has neither domain nor code, so it is never taken for a temporary condition.
  EXPECT_FALSE(RuntimeCandidateAvailability::isTemporarilyUnavailable(std::runtime_error("x")));
}

TEST(RuntimePlanExecutorRules, SanitisesAdapterMethods) {
  // Disallowed bytes are dropped, not replaced, so "docker build/run-now" closes up to
  // "dockerbuildrunnow". Both bytes of each accented letter go, which leaves "dpt.x_y". A name
  // with nothing left becomes "unknown", and 100 letters are cut to 80.
  const struct {
    std::string method;
    std::string safe;
  } cases[] = {
      {"gateway.activateCandidate", "gateway.activateCandidate"},
      {"docker build/run-now", "dockerbuildrunnow"},
      {"d\xc3\xa9p\xc3\xb4t.x_y", "dpt.x_y"},
      {"", "unknown"},
      {" /-!?", "unknown"},
      {std::string(100, 'a'), std::string(80, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(Executor::safeAdapterMethod(c.method), c.safe);
  }
}

TEST(RuntimePlanExecutorRules, KnowsWhenTheGatewayMayServeTheNewRelease) {
  // Only the kind and the checkpoint are filled in, because the rule reads nothing else from the
  // status. The release's own activation flag is passed separately.
  auto status = [](corvel::RuntimeOperationKindV1 kind, std::string checkpoint) {
    corvel::RuntimeOperationStatusV1 value{};
    value.kind = kind;
    value.checkpoint = std::move(checkpoint);
    return value;
  };
  using Kind = corvel::RuntimeOperationKindV1;
  EXPECT_TRUE(Executor::requiresGatewayCancellationCompensation(
      status(Kind::deployment, "gateway_activated"), false));
  // For a deployment the release's activation flag is enough by itself, even at a checkpoint that
  // comes before the gateway step. The next check shows the same checkpoint without the flag.
  EXPECT_TRUE(Executor::requiresGatewayCancellationCompensation(
      status(Kind::deployment, "candidate_healthy"), true));
  EXPECT_FALSE(Executor::requiresGatewayCancellationCompensation(
      status(Kind::deployment, "candidate_healthy"), false));
  EXPECT_TRUE(Executor::requiresGatewayCancellationCompensation(
      status(Kind::rollback, "rollback_activation_acknowledgement_pending"), false));
  // A rollback is judged by its checkpoint alone, so the flag being true changes nothing here.
  EXPECT_FALSE(Executor::requiresGatewayCancellationCompensation(
      status(Kind::rollback, "rollback_target_ready"), true));
  // The checkpoint and the flag would each demand compensation for a deployment. For these kinds
  // the answer is still no, which proves that the kind is decided first.
  for (Kind kind :
       {Kind::linkPublication, Kind::unlinkPublication, Kind::createBackup, Kind::restoreBackup}) {
    EXPECT_FALSE(Executor::requiresGatewayCancellationCompensation(
        status(kind, "activation_started"), true));
  }
}

TEST(RuntimePlanExecutorRules, ReadsARestoresProgressFromItsCheckpoint) {
  // Progress counts finished steps: 1 once quiesced, 2 once switched, 3 once reattached. A
  // "started" checkpoint keeps the count of the step before it but may already need compensation,
  // because the step can have taken effect before its result was recorded. Staging alone needs
  // none. The compensation checkpoints report 0, so they say nothing about how far the restore had
  // come.
  const struct {
    const char* checkpoint;
    int progress;
    bool compensation;
  } cases[] = {
      {"backup_restore_stage_started", 0, false},
      {"backup_restore_target_staged", 0, false},
      {"backup_restore_runtime_quiesce_started", 0, true},
      {"backup_restore_runtime_quiesced", 1, true},
      {"backup_restore_datastore_switch_started", 1, true},
      {"backup_restore_datastore_switched", 2, true},
      {"backup_restore_runtime_reattach_started", 2, true},
      {"backup_restore_runtime_reattached", 3, true},
      {"backup_restore_runtime_start_started", 3, true},
      {"backup_restore_runtime_healthy", 3, true},
      {"backup_restore_compensation_started", 0, true},
      {"backup_restore_compensation_required", 0, true},
      {"backup_restore_compensated", 0, true},
      {"integration_blocked.datastore.commitRestoreGeneration", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checkpoint);
    // Both answers come from the checkpoint text alone, so a new or renamed checkpoint needs a row
    // here for each of them.
    EXPECT_EQ(Executor::backupRestoreProgress(c.checkpoint), c.progress);
    EXPECT_EQ(Executor::backupRestoreRequiresCompensation(c.checkpoint), c.compensation);
  }
}

TEST(RuntimePlanExecutorRules, RetriesOnlyPublicationFailuresThatMaySucceedLater) {
  using Case = RuntimePlanActivationAdapterError::Case;
  // Wraps a bare status in the adapter's error, so the lists below exercise the same entry point
  // as real failures.
  const auto http = [](int status) {
    return Executor::isRetryablePublicationFailure(
        RuntimePlanActivationAdapterError::controlPlaneHTTPStatus(status));
  };
  // Besides the server errors, authorization failures (401 and 403), timeouts (408) and rate
  // limits (429) may clear up later. 599 and the 600 in the next list mark the upper edge of the
  // server range.
  for (int status : {401, 403, 408, 429, 500, 503, 599}) EXPECT_TRUE(http(status)) << status;
  for (int status : {400, 404, 409, 422, 600}) EXPECT_FALSE(http(status)) << status;
  // An unknown outcome or a missing or expired session leaves open whether a later attempt works,
  // so the publication is kept for a retry.
  for (Case retryable : {Case::gatewayMutationOutcomeUnknown, Case::deviceSessionMissing,
                         Case::deviceSessionExpired, Case::invalidControlPlaneResponse}) {
    EXPECT_TRUE(
        Executor::isRetryablePublicationFailure(RuntimePlanActivationAdapterError(retryable)));
  }
  // These cases would meet the same state on the next attempt, so retrying is refused.
  for (Case final : {Case::missingControlPlaneIdentity, Case::journalDrift,
                     Case::gatewayReconciliationFailed, Case::insecureControlPlaneEndpoint}) {
    EXPECT_FALSE(Executor::isRetryablePublicationFailure(RuntimePlanActivationAdapterError(final)));
  }
  // Failures of the URL loading layer are recognised by their domain, although they are not
  // adapter errors. The plain exception after it has no domain to go by.
  EXPECT_TRUE(Executor::isRetryablePublicationFailure(
      corvel::DomainError(std::string(kURLLoadingErrorDomain), -1005, {})));
  EXPECT_FALSE(Executor::isRetryablePublicationFailure(std::runtime_error("x")));
}

TEST(RuntimePlanOutputChecks, AcceptsOnlyDigestsOfTheOneForm) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(Executor::isDigest("sha256:" + hex));
  // All sixteen hexadecimal digits plus 48 zeros make up the 64 required, so every lower-case
  // digit is shown to be accepted.
  EXPECT_TRUE(Executor::isDigest("sha256:0123456789abcdef" + std::string(48, '0')));
  // Each value breaks one part of the form: upper-case digits, 63 digits, 65 digits, another
  // algorithm name, and nothing at all.
  for (const std::string& bad : {"sha256:" + std::string(64, 'A'), "sha256:" + hex.substr(1),
                                 "sha256:" + hex + "a", "sha512:" + hex, std::string("")}) {
    EXPECT_FALSE(Executor::isDigest(bad)) << bad;
  }
}

TEST(RuntimePlanOutputChecks, RefusesBuildCandidateGatewayAndInspectionOutputs) {
  const std::string digest = corvel::test::kDigestA;
  // The resources are identical copies of one entry. The list of 64 is accepted below, so this
  // check limits their number and does not ask for distinct ids.
  auto artifact = [&](std::string reference, std::size_t resources) {
    return RuntimePlanBuildArtifact{
        .reference = std::move(reference),
        .ociDigest = digest,
        .resources = std::vector<RuntimePlanAdapterResource>(
            resources,
            {.resourceId = "i", .kind = RuntimeOwnedResourceKind::image, .providerId = "i"})};
  };
  // Both limits are tried at their edge together: 512 characters and 64 resources pass, while 513
  // characters or 65 resources are refused, each with the other value kept in range.
  EXPECT_EQ(refusal([&] { Executor::validate(artifact(std::string(512, 'r'), 64)); }), "");
  EXPECT_EQ(refusal([&] { Executor::validate(artifact(std::string(513, 'r'), 0)); }),
            "invalid-build-output");
  EXPECT_EQ(refusal([&] { Executor::validate(artifact("", 0)); }), "invalid-build-output");
  EXPECT_EQ(refusal([&] { Executor::validate(artifact("r", 65)); }), "invalid-build-output");

  const struct {
    std::string url;
    bool accepted;
  } urls[] = {
      {"http://127.0.0.1:8080", true},       {"http://LOCALHOST:3000/health", true},
      {"http://[::1]:4000/", true},          {"http://0.0.0.0:8080", false},
      {"https://127.0.0.1:8080", false},     {"http://127.0.0.1", false},
      {"http://127.0.0.1:8080/?q=1", false}, {"http://user@127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/#top", false}, {"http://10.0.0.2:8080", false},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    // The instance id stays valid in every row, so the address alone decides the outcome.
    const RuntimePlanCandidateOutput candidate{.providerInstanceId = "ctr-1", .localURL = c.url};
    EXPECT_EQ(refusal([&] { Executor::validate(candidate); }),
              c.accepted ? "" : "invalid-runtime-output");
  }
  EXPECT_EQ(refusal([&] {
              Executor::validate(RuntimePlanGatewayOutput{.routeBindingId = "", .resources = {}});
            }),
            "invalid-gateway-output");

  using Status = corvel::RuntimeInspectionStatusV1;
  // A failed inspection is accepted because it is still a finished answer about the image, whereas
  // a pending one is not. The digest must be present and equal to the one of the built image. The
  // findings must be strictly ascending: {"a", "b"} passes, while {"b", "a"} and {"a", "a"} do
  // not.
  const struct {
    const char* why;
    corvel::RuntimeInspectionSummaryV1 summary;
    bool accepted;
  } summaries[] = {
      {"passed", {Status::passed, digest, {}}, true},
      {"failed is still evidence", {Status::failed, digest, {"a", "b"}}, true},
      {"pending", {Status::pending, digest, {}}, false},
      {"other image", {Status::passed, corvel::test::kDigestB, {}}, false},
      {"no digest", {Status::passed, std::nullopt, {}}, false},
      {"unsorted", {Status::failed, digest, {"b", "a"}}, false},
      {"repeated", {Status::failed, digest, {"a", "a"}}, false},
  };
  for (const auto& c : summaries) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(refusal([&] { Executor::validate(c.summary, digest); }),
              c.accepted ? "" : "invalid-inspection-output");
  }
}

// A valid SQLite attachment at its read-only stage. The provider id and the volume name are the
// same text, so a test that changes one for an accepted value has to change both.
RuntimePlanDatastoreAttachment sqliteAttachment() {
  return {.kind = RuntimeDataKindV1::sqlite,
          .providerId = "vol-1",
          .volumeName = "vol-1",
          .mountPath = "/data",
          .access = Access::readOnly,
          .supplementalGroupId = 20000};
}

// A valid PostgreSQL attachment, reached over a network with a password file in place of a mounted
// data folder. The alias and the port are fixed parts of the shape, as the rows below show.
RuntimePlanDatastoreAttachment postgresAttachment() {
  return {.kind = RuntimeDataKindV1::postgres,
          .providerId = "pg-1",
          .access = Access::readOnly,
          .supplementalGroupId = 20001,
          .networkName = "net-1",
          .networkAlias = "tavrin-db",
          .port = 5432,
          .credentialVolumeName = "cred-1",
          .passwordFilePath = "/run/tavrin-credentials/postgres-password"};
}

TEST(RuntimePlanOutputChecks, HoldsAPreparedDatastoreToItsKindsShape) {
  const struct {
    const char* why;
    RuntimeDataKindV1 expected;
    // The edit receives a fresh SQLite attachment. PostgreSQL rows replace it whole before
    // changing a field, because the fields of the two kinds do not mix.
    std::function<void(RuntimePlanDatastoreAttachment&)> edit;
    bool accepted;
  } cases[] = {
      {"sqlite", RuntimeDataKindV1::sqlite, [](auto&) {}, true},
      {"sqlite read-write", RuntimeDataKindV1::sqlite,
       [](auto& a) { a.access = Access::readWrite; }, false},
      {"sqlite with a port", RuntimeDataKindV1::sqlite, [](auto& a) { a.port = 5432; }, false},
      {"sqlite elsewhere", RuntimeDataKindV1::sqlite, [](auto& a) { a.mountPath = "/srv"; }, false},
      {"kind none expected", RuntimeDataKindV1::none, [](auto&) {}, false},
      {"postgres", RuntimeDataKindV1::postgres, [](auto& a) { a = postgresAttachment(); }, true},
      {"postgres alias", RuntimeDataKindV1::postgres,
       [](auto& a) {
         a = postgresAttachment();
         a.networkAlias = "db";
       },
       false},
      {"postgres port 5433", RuntimeDataKindV1::postgres,
       [](auto& a) {
         a = postgresAttachment();
         a.port = 5433;
       },
       false},
      {"other provider", RuntimeDataKindV1::sqlite, [](auto& a) { a.providerId = "vol-2"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanDatastoreAttachment attachment = sqliteAttachment();
    c.edit(attachment);
    // The output's provider id is chosen by kind and not copied from the attachment. That is what
    // makes the "other provider" row work: the attachment says vol-2 while the output still says
    // vol-1.
    const std::string provider = attachment.kind == RuntimeDataKindV1::postgres ? "pg-1" : "vol-1";
    const RuntimePlanDatastoreOutput output{.providerId = provider, .attachment = attachment};
    EXPECT_EQ(refusal([&] { Executor::validate(output, c.expected); }),
              c.accepted ? "" : "invalid-datastore-output");
  }
}

TEST(RuntimePlanOutputChecks, HoldsAWriterActivationToTheContextAndTheCandidate) {
  // The context supplies what the activation must agree with: generation 3 and the instance
  // runtime-op-1. The plan hash is left empty until the plan is complete.
  RuntimePlanExecutionContext context{.operationId = "op-1",
                                      .idempotencyKey = "key-1",
                                      .plan = corvel::test::smallPlan(),
                                      .planHash = "",
                                      .generation = 3,
                                      .runtimeInstanceId = "runtime-op-1"};
  context.plan.data = corvel::test::sqliteData();
  // The hash has to be taken after the data section was replaced, or it would describe the plan
  // without SQLite.
  context.planHash = context.plan.planHash();
  const RuntimePlanDatastoreOutput datastore{.providerId = "vol-1",
                                             .attachment = sqliteAttachment()};
  const RuntimePlanCandidateOutput candidate{.providerInstanceId = "ctr-1",
                                             .localURL = "http://127.0.0.1:9000"};
  // The activation repeats the generation, the runtime instance and the provider instance ctr-1
  // from the context and the candidate, so each row below can break one of these links.
  RuntimePlanDatastoreWriterActivation good{.datastoreId = "ds-1",
                                            .kind = RuntimeDataKindV1::sqlite,
                                            .generation = 3,
                                            .leaseToken = "lease-1",
                                            .candidateRuntimeInstanceId = "runtime-op-1",
                                            .candidateProviderInstanceId = "ctr-1",
                                            .currentAttachment = sqliteAttachment(),
                                            .targetAttachment = sqliteAttachment(),
                                            .requiresCandidateRecreation = true};
  // The target is the current attachment with only the access raised from read-only to read-write.
  // This is the whole point of a writer activation.
  good.targetAttachment.access = Access::readWrite;
  // The previous writer is described by four fields that go together: none of them for a first
  // writer, all of them when one is replaced. A lone previousRuntimeInstanceId is refused. A
  // SQLite candidate must also be recreated, so turning that flag off is refused.
  const struct {
    const char* why;
    std::function<void(RuntimePlanDatastoreWriterActivation&)> edit;
    bool accepted;
  } cases[] = {
      {"first writer", [](auto&) {}, true},
      {"with its previous writer",
       [](auto& a) {
         a.previousRuntimeInstanceId = "runtime-0";
         a.previousProviderInstanceId = "ctr-0";
         a.previousGeneration = 2;
         a.previousLeaseToken = "lease-0";
       },
       true},
      {"half a previous writer", [](auto& a) { a.previousRuntimeInstanceId = "runtime-0"; }, false},
      {"sqlite not recreated", [](auto& a) { a.requiresCandidateRecreation = false; }, false},
      {"other generation", [](auto& a) { a.generation = 2; }, false},
      {"other candidate", [](auto& a) { a.candidateProviderInstanceId = "ctr-2"; }, false},
      {"target not writable", [](auto& a) { a.targetAttachment.access = Access::readOnly; }, false},
      {"other datastore", [](auto& a) { a.datastoreId = "ds-2"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimePlanDatastoreWriterActivation activation = good;
    c.edit(activation);
    // This check knows its operation, so a refusal carries op-1 and not a fixed text as the output
    // checks above do.
    EXPECT_EQ(
        refusal([&] { Executor::validate(activation, context, "ds-1", datastore, candidate); }),
        c.accepted ? "" : "op-1");
  }
}

// Holds a restore operation and a switch target that agree in every field, so a test needs to
// state only what it changes. Each test gets a new fixture object, and edits do not carry over
// between tests.
class RestoreChecks : public testing::Test {
 protected:
  RestoreChecks() {
    execution.operation = corvel::RuntimeOperationStatusV1{};
    execution.operation.operationId = "op-r";
    execution.operation.idempotencyKey = "key-r";
    execution.operation.kind = corvel::RuntimeOperationKindV1::restoreBackup;
    execution.operation.runtimeApplicationId = "app-1";
    execution.operation.releaseId = "rel-1";
    // The release generation 4 is a different counter from the datastore generations 1 and 2 in
    // the target, so the two must not be compared.
    execution.operation.generation = 4;
    execution.datastoreId = "ds-1";
    execution.backupId = "backup-1";
    execution.activeRelease.releaseId = "rel-1";
    execution.activeRelease.runtimeApplicationId = "app-1";
    execution.activeRelease.generation = 4;
    execution.activeRelease.role = RuntimeReleaseRole::active;
    execution.activeRelease.plan = corvel::test::smallPlan();
    execution.activeRelease.plan->data = corvel::test::sqliteData();
    execution.activeRelease.datastoreId = "ds-1";
    execution.activeRelease.datastoreProviderId = "vol-1";
    // The switch leads from vol-1 at generation 1 to vol-2 at generation 2. The backup, the
    // application, the idempotency key and the operation repeat the values of the execution record
    // above.
    target = {.datastoreId = "ds-1",
              .kind = RuntimeDataKindV1::sqlite,
              .sourceBackupId = "backup-1",
              .runtimeApplicationId = "app-1",
              .idempotencyKey = "key-r",
              .expectedActiveProviderId = "vol-1",
              .expectedActiveVolumeName = "vol-1",
              .expectedActiveGeneration = 1,
              .targetProviderId = "vol-2",
              .targetVolumeName = "vol-2",
              .proposedGeneration = 2,
              .operationId = "op-r"};
  }
  RuntimeBackupExecutionRecord execution;
  RuntimeDatastoreGenerationSwitchTarget target;
};

TEST_F(RestoreChecks, HoldsTheTargetToTheOperationAndItsActiveRelease) {
  // The proposed generation must lie above the expected one, so 1 against 1 is refused, and an
  // expected generation of 0 is no generation at all. The target provider must differ from the
  // active one, as a switch onto itself would replace the data it is meant to preserve.
  const struct {
    const char* why;
    std::function<void(RuntimeDatastoreGenerationSwitchTarget&)> edit;
    bool accepted;
  } cases[] = {
      {"as staged", [](auto&) {}, true},
      {"expected generation 0", [](auto& t) { t.expectedActiveGeneration = 0; }, false},
      {"no new generation", [](auto& t) { t.proposedGeneration = 1; }, false},
      {"same provider", [](auto& t) { t.targetProviderId = "vol-1"; }, false},
      {"another backup", [](auto& t) { t.sourceBackupId = "backup-2"; }, false},
      {"another operation", [](auto& t) { t.operationId = "op-x"; }, false},
      {"not the active datastore", [](auto& t) { t.expectedActiveProviderId = "vol-9"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The row edits a copy, so the fixture's target stays valid for the next row.
    RuntimeDatastoreGenerationSwitchTarget edited = target;
    c.edit(edited);
    EXPECT_EQ(refusal([&] { Executor::validate(edited, execution); }), c.accepted ? "" : "op-r");
  }
}

TEST_F(RestoreChecks, AcceptsOnlyTheSideTheSwitchWasToReach) {
  auto output = [](std::string provider, Access access) {
    RuntimePlanDatastoreAttachment attachment = sqliteAttachment();
    // Provider id and volume name move together, so the attachment keeps its valid shape and only
    // the side or the access is in question.
    attachment.providerId = provider;
    attachment.volumeName = provider;
    attachment.access = access;
    return RuntimePlanDatastoreOutput{.providerId = provider, .attachment = attachment};
  };
  // The last argument names the side the switch was to reach. vol-2 is expected after a commit and
  // vol-1 after a revert, and both are valid outcomes of the same target.
  EXPECT_EQ(
      refusal([&] { Executor::validate(output("vol-2", Access::readWrite), target, "vol-2"); }),
      "");
  EXPECT_EQ(
      refusal([&] { Executor::validate(output("vol-1", Access::readWrite), target, "vol-1"); }),
      "");
  // A revert that answers with the staged side, or read-only SQLite access, is refused.
  EXPECT_EQ(
      refusal([&] { Executor::validate(output("vol-2", Access::readWrite), target, "vol-1"); }),
      "op-r");
  EXPECT_EQ(
      refusal([&] { Executor::validate(output("vol-2", Access::readOnly), target, "vol-2"); }),
      "op-r");
}

TEST(SecretIntake, DecodesAnAcceptedEnvelopeAndRefusesAMalformedOne) {
  // The span borrows the text without copying it. The literals used here live for the whole
  // program, so it cannot dangle.
  auto bytes = [](std::string_view text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  const std::string_view header = "TAVRIN-SECRETS-V1\n";
  EXPECT_TRUE(
      Executor::decodeEnvelope(bytes("TAVRIN-SECRETS-V1\n00000000\n0000\n"), header).empty());
  // The records decode to A = "value", B = "x" and A = "new". The count line says 0002 although
  // three records follow, which shows that the decoder steps over the two number lines and leaves
  // their contents to the envelope's own validation.
  auto decoded = Executor::decodeEnvelope(
      bytes("TAVRIN-SECRETS-V1\n0000001c\n0002\nA:dmFsdWU=\nB:eA==\nA:bmV3\n"), header);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded.at("A").view(), "new");  // a repeated name keeps the later value
  EXPECT_EQ(decoded.at("B").view(), "x");
  // Wiping also empties the map, so no names are left behind either.
  Executor::zeroize(decoded, /*build=*/false);
  EXPECT_TRUE(decoded.empty());

  // In order: a record without a colon, a value that is not base64, the header of the other
  // envelope kind, a missing count line, and a byte that is not valid UTF-8. All of them must end
  // in the same error.
  for (std::string_view bad : {std::string_view("TAVRIN-SECRETS-V1\n00000000\n0001\nA\n"),
                               std::string_view("TAVRIN-SECRETS-V1\n00000000\n0001\nA:!!!!\n"),
                               std::string_view("TAVRIN-BUILD-SECRETS-V1\n0\n0\n"),
                               std::string_view("TAVRIN-SECRETS-V1\n00000000"),
                               std::string_view("TAVRIN-SECRETS-V1\n\xff\n0000\n")}) {
    SCOPED_TRACE(bad);
    try {
      Executor::decodeEnvelope(bytes(bad), header);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeApplicationSecretStoreError& error) {
      EXPECT_EQ(error.errorCase(), RuntimeApplicationSecretStoreError::Case::invalidRequest);
      EXPECT_EQ(error.code(), 1002);
    }
  }
}

// Gives each test a folder holding one file, server.js, so there is something to measure before
// the test changes it.
class SourceValidation : public ProjectFolderTest {
 protected:
  SourceValidation() : ProjectFolderTest("source-validation-") {}
  void SetUp() override {
    // The base class has to set up first, because the file is then written below its folder.
    ProjectFolderTest::SetUp();
    std::ofstream(path("server.js")) << "console.log('hi')\n";
  }
  // The caller owns the descriptor and closes it. O_DIRECTORY makes the open fail on anything but
  // a folder, and a failure shows as a negative number, which the tests check first.
  int openFolder() { return ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
};

TEST_F(SourceValidation, MeasuresTheFolderAndRefusesAnotherSource) {
  const int folder = openFolder();
  ASSERT_GE(folder, 0);
  const SecureBuildContextBuilder builder(folder, kSecureBuildContextLimits);
  // The archive bytes are thrown away, since only the digest and the size in the report are
  // needed.
  const auto report = builder.stream([](std::span<const std::uint8_t>) {});
  corvel::RuntimePlanV1 plan = corvel::test::smallPlan();
  // The plan now declares exactly this folder's digest, so the first validation must pass and
  // return the same digest and size.
  plan.sourceSHA256 = report.archiveDigest;
  const auto evidence = SecureRuntimePlanBuildAdapter::validateSource(plan, folder);
  EXPECT_EQ(evidence.archiveDigest, report.archiveDigest);
  EXPECT_EQ(evidence.archiveBytes, report.archiveBytes);

  // The temporary stream is closed at the end of this statement, so the new file is complete on
  // disk before the folder is measured again. The same descriptor must then see the changed
  // content.
  std::ofstream(path("extra.txt")) << "changed\n";
  try {
    SecureRuntimePlanBuildAdapter::validateSource(plan, folder);
    ADD_FAILURE() << "accepted a changed folder";
  } catch (const RuntimePlanExecutorError& error) {
    EXPECT_EQ(error.errorCase(), RuntimePlanExecutorError::Case::sourceIdentityMismatch);
    EXPECT_EQ(error.code(), 1801);
  }
  ::close(folder);
}

TEST_F(SourceValidation, RefusesAFolderPastALimitBeforeComparingDigests) {
  // The relative path is 252 bytes long: 100 + 1 + 100 + 1 + 50. Each component stays short enough
  // for the file system to create it, so it is the builder's limit that refuses.
  const std::filesystem::path deep =
      path(std::string(100, 'a')) / std::string(100, 'b') / std::string(50, 'c');
  // Only the two parents become folders. The last component is the file itself.
  std::filesystem::create_directories(deep.parent_path());
  std::ofstream(deep) << "x";
  const int folder = openFolder();
  ASSERT_GE(folder, 0);
  // The small plan's digest was not taken from this folder, so a comparison made first would
  // report a mismatch. Expecting the builder's failure type therefore pins the order of the two
  // checks.
  EXPECT_THROW(SecureRuntimePlanBuildAdapter::validateSource(corvel::test::smallPlan(), folder),
               SecureBuildContextFailure);
  ::close(folder);
}

TEST(RuntimePlanAdapterRecords, KeepTheirJSONForms) {
  // The stored form spells the kind route_binding. The enumerator's own spelling, routeBinding,
  // must be refused and not accepted as a second form.
  const auto resource = corvel::corvelDecode<RuntimePlanAdapterResource>(
      R"({"resourceId":"rb-1","kind":"route_binding","providerId":"rb-1"})");
  EXPECT_EQ(resource.kind, RuntimeOwnedResourceKind::routeBinding);
  EXPECT_ANY_THROW(corvel::corvelDecode<RuntimePlanAdapterResource>(
      R"({"resourceId":"rb-1","kind":"routeBinding","providerId":"rb-1"})"));

  const RuntimePlanExecutionContext context{.operationId = "op-1",
                                            .idempotencyKey = "key-1",
                                            .plan = corvel::test::smallPlan(),
                                            .planHash = corvel::test::smallPlan().planHash(),
                                            .generation = 1,
                                            .runtimeInstanceId = "runtime-op-1"};
  const corvel::Json json = corvel::encodeJson(context);
  // Optional releases that are not set are left out of the JSON altogether instead of being
  // written as null, and decoding must still give an equal context.
  EXPECT_FALSE(json.contains("activeReleaseId"));
  EXPECT_FALSE(json.contains("previousReleaseId"));
  EXPECT_EQ(corvel::decodeJson<RuntimePlanExecutionContext>(json), context);
}

}  // namespace
}  // namespace tavrin
