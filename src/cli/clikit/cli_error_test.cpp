/*
 * Checks how a thrown error becomes a CLIError and how a deployment error becomes a semantic
 * failure. Two builders make agent errors and structured backend refusals; the tests pass these,
 * along with transport, metadata, manifest and standard errors, to the conversion functions and
 * compare the results with literal values. Every error is built in place, so the tests share no
 * state and need no agent or backend. The expected codes and exit statuses are literals instead of
 * the named constants, so renumbering a constant makes a test fail.
 */
#include "cli/clikit/cli_error.h"

#include <gtest/gtest.h>

#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/project_metadata.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/controlcore/strict_yaml.h"
#include "platform/http/https_client.h"
#include "platform/ipc/ipc_error.h"
#include "shared/agent/agent_errors.h"

namespace tavrin::TavrinCLI {
namespace {

using corvel::RuntimeAgentErrorCode;
using corvel::http::HttpTransportError;
using corvel::http::HttpTransportFailure;

// The three texts are the same for every code, so rows built with this differ only in the code.
// The conversion check after the table depends on "m", "why" and "next" arriving as message,
// failure reason and suggestion.
corvel::DomainError agent(RuntimeAgentErrorCode code) {
  return corvel::RuntimeAgentErrors::nsError(code, "m", "why", "next");
}

// Only the status and the action vary. The code "plan_limit" and the usage of 3 out of 3 are
// fixed, and the expected data in the refusal test repeats them, so change both together.
BackendCLIClientError structured(int status, std::optional<std::string> action = std::nullopt) {
  return BackendCLIClientError::structuredRejected(status, {.code = "plan_limit",
                                                            .message = "Upgrade.",
                                                            .plan = "free",
                                                            .used = 3,
                                                            .limit = 3,
                                                            .action = std::move(action)});
}

// For plain backend rejections the status alone decides the exit: 400 and 422 give 2, 401 gives 3,
// 404 gives 4, 402, 409 and 412 give 5, and 408, 425, 429 and 503 give 7. A status outside these
// groups, such as 302, falls to 6. The structured 403 keeps the backend's own code and exits with
// 5.
TEST(CLIErrorClassification, GivesEveryErrorItsCodeAndExitStatus) {
  const struct {
    const char* why;
    // make_exception_ptr stores a copy by the static type of its argument, so a row has to pass
    // the concrete error; a reference to a base class would slice it and test a different
    // classification.
    std::exception_ptr error;
    std::string code;
    std::int32_t exit;
  } cases[] = {
      {"structured rejection", std::make_exception_ptr(structured(403)), "plan_limit", 5},
      {"400", std::make_exception_ptr(BackendCLIClientError::rejected(400, "x")),
       "operation_failed", 2},
      {"422", std::make_exception_ptr(BackendCLIClientError::rejected(422, "x")),
       "operation_failed", 2},
      {"401", std::make_exception_ptr(BackendCLIClientError::rejected(401, "x")),
       "operation_failed", 3},
      {"402", std::make_exception_ptr(BackendCLIClientError::rejected(402, "x")),
       "operation_failed", 5},
      {"404", std::make_exception_ptr(BackendCLIClientError::rejected(404, "x")),
       "operation_failed", 4},
      {"409", std::make_exception_ptr(BackendCLIClientError::rejected(409, "x")),
       "operation_failed", 5},
      {"412", std::make_exception_ptr(BackendCLIClientError::rejected(412, "x")),
       "operation_failed", 5},
      {"408", std::make_exception_ptr(BackendCLIClientError::rejected(408, "x")),
       "operation_failed", 7},
      {"425", std::make_exception_ptr(BackendCLIClientError::rejected(425, "x")),
       "operation_failed", 7},
      {"429", std::make_exception_ptr(BackendCLIClientError::rejected(429, "x")),
       "operation_failed", 7},
      {"503", std::make_exception_ptr(BackendCLIClientError::rejected(503, "x")),
       "operation_failed", 7},
      {"302", std::make_exception_ptr(BackendCLIClientError::rejected(302, "x")),
       "operation_failed", 6},
      {"invalid endpoint", std::make_exception_ptr(BackendCLIClientError::invalidEndpoint()),
       "operation_failed", 5},
      {"invalid response", std::make_exception_ptr(BackendCLIClientError::invalidResponse()),
       "operation_failed", 6},
      {"time-out",
       std::make_exception_ptr(HttpTransportError(HttpTransportFailure::timedOut, "h", "d")),
       "operation_failed", 7},
      {"no host",
       std::make_exception_ptr(HttpTransportError(HttpTransportFailure::cannotFindHost, "h", "d")),
       "operation_failed", 7},
      {"refused",
       std::make_exception_ptr(
           HttpTransportError(HttpTransportFailure::cannotConnectToHost, "h", "d")),
       "operation_failed", 7},
      {"bad server answer",
       std::make_exception_ptr(
           HttpTransportError(HttpTransportFailure::badServerResponse, "h", "d")),
       "operation_failed", 6},
      {"workspace mismatch",
       std::make_exception_ptr(TavrinProjectMetadataError::workspaceMismatch("a", "b")),
       "project.workspace_mismatch", 5},
      {"app mismatch", std::make_exception_ptr(TavrinProjectMetadataError::appMismatch("a", "b")),
       "project.app_mismatch", 5},
      {"directory",
       std::make_exception_ptr(
           TavrinProjectMetadataError(TavrinProjectMetadataError::Kind::invalidProjectDirectory)),
       "project.directory_invalid", 5},
      {"unsafe",
       std::make_exception_ptr(
           TavrinProjectMetadataError(TavrinProjectMetadataError::Kind::unsafeMetadataDirectory)),
       "project.metadata_invalid", 5},
      {"write",
       std::make_exception_ptr(
           TavrinProjectMetadataError(TavrinProjectMetadataError::Kind::writeFailed)),
       "project.metadata_write_failed", 5},
      {"upgrade",
       std::make_exception_ptr(agent(RuntimeAgentErrorCode::cliExecutableUpgradeRequired)),
       "cli_upgrade_required", 3},
      {"locked", std::make_exception_ptr(agent(RuntimeAgentErrorCode::cliAuthorizationLocked)),
       "runtime_1110", 3},
      {"unavailable",
       std::make_exception_ptr(agent(RuntimeAgentErrorCode::cliAuthorizationUnavailable)),
       "runtime_1109", 3},
      {"process failed", std::make_exception_ptr(agent(RuntimeAgentErrorCode::processFailed)),
       "runtime_1503", 6},
      {"semantic",
       std::make_exception_ptr(corvel::RuntimeAgentErrors::semanticError(
           "app.policy", "build", "m", std::nullopt, "edit_project", false, std::nullopt)),
       "app.policy", 6},
      {"transport",
       std::make_exception_ptr(
           corvel::ipc::ipcError(corvel::ipc::IpcErrorCode::connectionInvalid, "m")),
       "operation_failed", 6},
      {"client",
       std::make_exception_ptr(TavrinCLIClientError(TavrinCLIClientError::Kind::timedOut)),
       "operation_failed", 6},
      {"manifest", std::make_exception_ptr(TavrinManifestError(3, "x")), "operation_failed", 6},
      {"anything", std::make_exception_ptr(std::runtime_error("x")), "operation_failed", 6},
  };
  for (const auto& c : cases) {
    // All rows share the two expectations below, so without the trace a failure would not say
    // which row broke.
    SCOPED_TRACE(c.why);
    const CLIError error = cliErrorFor(c.error);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.exitCode, c.exit);
  }
  // The table compares only code and exit status; this error is converted to check the texts. An
  // agent error brings no extra data, and the result must then hold an empty object, not null.
  const CLIError converted =
      cliErrorFor(std::make_exception_ptr(agent(RuntimeAgentErrorCode::invalidState)));
  EXPECT_EQ(converted.message(), "m");
  EXPECT_EQ(converted.failureReason(), "why");
  EXPECT_EQ(converted.suggestion, "next");
  EXPECT_EQ(converted.data, Json::object());
}

// In a structured refusal the action can outweigh the status: 429 with
// "select_free_tier_resources" exits with 5, because waiting does not help, while 429 with "retry"
// exits with 7 like a plain 429.
TEST(CLIErrorClassification, KeepsTheDetailOfABackendRefusal) {
  const CLIError selection = backendCLIError(structured(429, "select_free_tier_resources"));
  EXPECT_EQ(selection.exitCode, 5);
  EXPECT_EQ(selection.suggestion, "Run: tavrin billing selection");
  EXPECT_EQ(selection.message(), "Upgrade.");
  // The data carries the status and the plan details, while the backend's code and message stay
  // out of it because the error has its own fields for them.
  EXPECT_EQ(selection.data, (Json{{"http_status", 429},
                                  {"plan", "free"},
                                  {"used", 3},
                                  {"limit", 3},
                                  {"action", "select_free_tier_resources"}}));
  EXPECT_EQ(backendCLIError(structured(429, "open_billing")).suggestion,
            "Open Tavrin \u2192 Plan & Usage to review or upgrade the workspace plan.");
  EXPECT_EQ(backendCLIError(structured(429, "retry")).exitCode, 7);
  // An action without guidance of its own leaves the suggestion absent; no general text is filled
  // in.
  EXPECT_FALSE(backendCLIError(structured(429, "retry")).suggestion);
  // A plain rejection has no plan details, so its data holds the status alone, and the message is
  // composed from the status and the text "gone".
  const CLIError plain = backendCLIError(BackendCLIClientError::rejected(404, "gone"));
  EXPECT_EQ(plain.data, (Json{{"http_status", 404}}));
  EXPECT_EQ(plain.message(), "Tavrin backend request failed (HTTP 404): gone");
  // An invalid response carries no status, so the key is left out entirely and the data stays an
  // empty object.
  EXPECT_EQ(backendCLIError(BackendCLIClientError::invalidResponse()).data, Json::object());
}

TEST(CLIErrorClassification, ChargesAgentErrorsToAPhaseByTheirStage) {
  // Domain and code are identical for every case, so only the stage can account for the phase.
  // Passing nullopt leaves the key out, which is the case that must fall back to start.
  const auto staged = [](std::optional<std::string> stage) {
    corvel::UserInfo info;
    if (stage) info.emplace("operation_stage", *stage);
    return corvel::DomainError("com.fennbrook.corvel.runtime-agent", 1503, std::move(info));
  };
  using Phase = TavrinCLIDeploymentPhase;
  EXPECT_EQ(runtimeDeploymentPhase(staged("release_task")), Phase::release);
  EXPECT_EQ(runtimeDeploymentPhase(staged("database_attachment")), Phase::database);
  EXPECT_EQ(runtimeDeploymentPhase(staged("awaiting_runtime_activation")), Phase::publish);
  EXPECT_EQ(runtimeDeploymentPhase(staged("artifact_build")), Phase::build);
  EXPECT_EQ(runtimeDeploymentPhase(staged("health_wait")), Phase::health);
  EXPECT_EQ(runtimeDeploymentPhase(staged(std::nullopt)), Phase::start);
}

TEST(CLIErrorClassification, ConvertsDeploymentErrorsWithTheirDiagnostics) {
  // The values are deliberately of mixed types, since diagnostics hold strings: the integer 1 must
  // come out as "1" and false as "false". The description, the error code and the unrelated key
  // must not appear among the diagnostics.
  corvel::UserInfo info{{"NSLocalizedDescription", std::string("Build failed.")},
                        {"runtime_error_code", std::int64_t{1503}},
                        {"build_stderr", std::string("npm ERR!")},
                        {"build_exit_code", std::int64_t{1}},
                        {"build_output_truncated", false},
                        {"unrelated", std::string("x")}};
  const corvel::DomainError failure("com.fennbrook.corvel.runtime-agent", 1503, info);
  const CLIError converted =
      deploymentCLIError(std::make_exception_ptr(failure), TavrinCLIDeploymentPhase::build);
  // The same code number gives "runtime_1503" through cliErrorFor in the table above; the
  // deployment conversion replaces it with the semantic code.
  EXPECT_EQ(converted.code, "app.build.failed");
  EXPECT_EQ(converted.exitCode, 6);
  // An empty optional does not equal false, so this also proves that the override was set
  // explicitly and not left to be derived from the exit status.
  EXPECT_EQ(converted.retryableOverride, false);
  EXPECT_EQ(converted.phase, TavrinCLIDeploymentPhase::build);
  EXPECT_EQ(converted.diagnostics, (TavrinCLIDiagnostics{{"build_exit_code", "1"},
                                                         {"build_output_truncated", "false"},
                                                         {"build_stderr", "npm ERR!"}}));
  const CLIError reconciliation =
      deploymentCLIError(std::make_exception_ptr(corvel::RuntimeAgentErrors::nsError(
                             RuntimeAgentErrorCode::reconciliationFailed, "m")),
                         TavrinCLIDeploymentPhase::publish);
  // A failed reconciliation counts as transient, so unlike the failed build it exits with 7.
  EXPECT_EQ(reconciliation.exitCode, 7);
  // This CLIError has no phase, so the conversion must fill in the one passed, here health.
  CLIError own("invalid_input", "m", std::nullopt, 2);
  EXPECT_EQ(
      deploymentCLIError(std::make_exception_ptr(own), TavrinCLIDeploymentPhase::health).phase,
      TavrinCLIDeploymentPhase::health);
}

TEST(CLIErrorClassification, GivesADeployCommandErrorItsSemanticFailure) {
  using Phase = TavrinCLIDeploymentPhase;
  using Kind = TavrinCLIActionKind;
  // The retryable flag comes before the phase, so a case that sets only the phase has to pass
  // nullopt first.
  const auto failureOf = [](std::string code, std::int32_t exit,
                            std::optional<bool> retryable = std::nullopt,
                            std::optional<Phase> phase = std::nullopt) {
    CLIError error(std::move(code), "m", std::nullopt, exit);
    error.retryableOverride = retryable;
    error.phase = phase;
    return deploySemanticFailure(error);
  };
  // The code wins over the exit status here: 6 alone would not mean a retry, yet runtime_1701 is
  // reported as retryable.
  EXPECT_EQ(failureOf("runtime_1701", 6),
            (TavrinCLISemanticFailure{
                Phase::start, "deployment.reconciliation_failed", true, {Kind::retrySameDeploy}}));
  // An underscore code is rewritten in dotted form, so "invalid_input" becomes "invalid.input"; a
  // code that is already dotted, as in the next case, stays unchanged.
  EXPECT_EQ(
      failureOf("invalid_input", 2),
      (TavrinCLISemanticFailure{Phase::inspect, "invalid.input", false, {Kind::editProject}}));
  EXPECT_EQ(failureOf("project.workspace_mismatch", 5),
            (TavrinCLISemanticFailure{Phase::inspect,
                                      "project.workspace_mismatch",
                                      false,
                                      {Kind::userSetup,
                                       "Return to the linked workspace, or use --new only when you "
                                       "intend to create a separate app in this workspace."}}));
  // Exit status 2 also belongs to "invalid_input", which asks for a project edit, so the code and
  // not the status must select this action.
  EXPECT_EQ(failureOf("missing_secret", 2).action.kind, Kind::provideSecret);
  EXPECT_EQ(failureOf("cli_setup_required", 3).action.kind, Kind::userSetup);
  // The database prefix selects the phase although none was set, and exit status 7 makes the
  // failure retryable without an override.
  EXPECT_EQ(failureOf("database_timeout", 7),
            (TavrinCLISemanticFailure{
                Phase::database, "database.timeout", true, {Kind::retrySameDeploy}}));
  // These codes say nothing about the step that failed, so the recorded phase supplies the
  // semantic code: release gives "release.failed" and health gives "health.http_failed".
  EXPECT_EQ(failureOf("operation_failed", 6, std::nullopt, Phase::release).code, "release.failed");
  EXPECT_EQ(failureOf("runtime_x", 6, std::nullopt, Phase::health).code, "health.http_failed");
  // An explicit false rules out a retry and leaves no action for this code, while
  // "privacy_refused" below, also marked false, still asks for a project edit.
  EXPECT_EQ(failureOf("gateway_down", 6, false).action.kind, Kind::none);
  EXPECT_EQ(failureOf("public_confirmation_required", 5).phase, Phase::privacy);
  EXPECT_EQ(failureOf("privacy_refused", 5, false).action.kind, Kind::editProject);
}

}  // namespace
}  // namespace tavrin::TavrinCLI
