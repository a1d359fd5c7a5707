/*
 * Converts exceptions from the backend client, the project metadata and the agent into one
 * CLIError with a stable code and exit code, then turns a CLIError into the semantic failure a
 * deployment reports. General commands go through cliErrorFor, while deployment steps go through
 * deploymentCLIError, which also records phase, retryability, action and diagnostics.
 * deploySemanticFailure reads those fields back, and falls back on the code's spelling and the
 * exit code where they are absent. The spelling of codes is thus a contract between these
 * functions.
 */
#include "cli/clikit/cli_error.h"

#include <charconv>

#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/project_metadata.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::DomainError;
namespace keys = corvel::RuntimeAgentErrors;

// Error numbers mean something only within their domain, so stableExitCode compares this name
// before it looks at the number.
constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";

// Gives null for any other exception type. The pointer refers to the caller's exception and is
// valid only as long as that lives.
const DomainError* asDomainError(const std::exception& error) {
  return dynamic_cast<const DomainError*>(&error);
}

// True implies that the error is a DomainError, which is why callers may use their own
// asDomainError pointer without a null test afterwards.
bool isAgentError(const std::exception& error) {
  const auto* domain = asDomainError(error);
  return domain != nullptr && domain->domain() == keys::domain;
}

// Sorts an HTTP status by what the caller can do about it. 408, 425, 429 and 500 to 599 count as
// transient; a status in none of the groups, such as 410, becomes kExitFailed.
std::int32_t exitCodeForStatus(int status) {
  if (status == 400 || status == 422) return TavrinCLI::kExitInvalidInput;
  if (status == 401) return TavrinCLI::kExitNotAuthorised;
  if (status == 402 || status == 403 || status == 409 || status == 412) {
    return TavrinCLI::kExitRefused;
  }
  if (status == 404) return TavrinCLI::kExitNotFound;
  if (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599)) {
    return TavrinCLI::kExitTransient;
  }
  return TavrinCLI::kExitFailed;
}

std::string descriptionOf(const std::exception& error) { return error.what(); }

std::optional<std::string> failureReasonOf(const std::exception& error) {
  if (const auto* corvelError = dynamic_cast<const corvel::CorvelError*>(&error)) {
    return corvelError->failureReason();
  }
  return std::nullopt;
}

std::optional<std::string> recoverySuggestionOf(const std::exception& error) {
  if (const auto* corvelError = dynamic_cast<const corvel::CorvelError*>(&error)) {
    return corvelError->recoverySuggestion();
  }
  return std::nullopt;
}

// The only userInfo entries that deploymentCLIError copies into diagnostics. An entry under
// another key is dropped there, so a new diagnostic must be listed here to reach the result.
constexpr std::string_view kDiagnosticKeys[] = {
    "build_stdout",     "build_stderr",    "release_task_stdout",   "release_task_stderr",
    "application_logs", "container_state", "health_attempts",       "operation_stage",
    "build_hint",       "build_exit_code", "build_output_truncated"};

}  // namespace

// Inside the initialisers the names refer to the parameters, not the members. Data that is not a
// JSON object is replaced by an empty object, so a newly built error always holds an object to
// which keys can be added.
CLIError::CLIError(std::string code, std::string message, std::optional<std::string> suggestion,
                   std::int32_t exitCode, Json data, std::optional<std::string> failureReason)
    : CorvelError(std::move(message), std::move(failureReason)),
      code(std::move(code)),
      suggestion(std::move(suggestion)),
      exitCode(exitCode),
      data(data.is_object() ? std::move(data) : Json::object()) {}

CLIError CLIError::invalidInput(std::string message) {
  return CLIError("invalid_input", std::move(message), std::nullopt, TavrinCLI::kExitInvalidInput);
}

CLIError CLIError::invalidCommand() {
  return CLIError("invalid_command", "Unknown or incomplete Tavrin command.", "Run: tavrin help",
                  TavrinCLI::kExitInvalidInput);
}

namespace TavrinCLI {

// Goes from the most specific source to the least: the backend's own code, the kind of project
// metadata error, a semantic code in userInfo, the agent's number, and last "operation_failed".
std::string stableErrorCode(const std::exception& error) {
  if (const auto* backend = dynamic_cast<const BackendCLIClientError*>(&error)) {
    // A backend error without detail has no code of its own and falls through to the tests below.
    if (backend->detail()) return backend->detail()->code;
  }
  if (const auto* project = dynamic_cast<const TavrinProjectMetadataError*>(&error)) {
    using Kind = TavrinProjectMetadataError::Kind;
    switch (project->kind()) {
      case Kind::workspaceMismatch:
        return "project.workspace_mismatch";
      case Kind::appMismatch:
        return "project.app_mismatch";
      case Kind::invalidProjectDirectory:
        return "project.directory_invalid";
      case Kind::unsafeMetadataDirectory:
      case Kind::invalidMetadata:
        return "project.metadata_invalid";
      case Kind::writeFailed:
        return "project.metadata_write_failed";
    }
  }
  const auto* domain = asDomainError(error);
  if (domain != nullptr) {
    // Tested before the agent's domain, so a DomainError of any domain may carry a semantic code.
    // An empty one is ignored.
    if (auto semantic = domain->stringValue(keys::kSemanticErrorCodeKey);
        semantic && !semantic->empty()) {
      return *semantic;
    }
  }
  if (!isAgentError(error)) return "operation_failed";
  // The number is read from userInfo and not from code(), so an agent error lacking this entry
  // ends as "operation_failed". An entry of 42 gives "runtime_42", a form that
  // deploySemanticFailure parses back into a number.
  if (auto code = domain->integerValue(keys::kRuntimeErrorCodeKey)) {
    // This case gets a word instead of a number, and deploySemanticFailure looks for that word to
    // ask for user setup.
    if (*code == corvel::rawValue(corvel::RuntimeAgentErrorCode::cliExecutableUpgradeRequired)) {
      return "cli_upgrade_required";
    }
    return "runtime_" + std::to_string(*code);
  }
  return "operation_failed";
}

std::int32_t stableExitCode(const std::exception& error) {
  if (const auto* backend = dynamic_cast<const BackendCLIClientError*>(&error)) {
    // An HTTP status decides whenever there is one; the kind matters only for failures that have
    // none.
    if (backend->status()) return exitCodeForStatus(*backend->status());
    return backend->kind() == BackendCLIClientError::Kind::invalidEndpoint ? kExitRefused
                                                                           : kExitFailed;
  }
  if (dynamic_cast<const TavrinProjectMetadataError*>(&error) != nullptr) return kExitRefused;
  const auto* domain = asDomainError(error);
  if (domain != nullptr && domain->domain() == kURLErrorDomain) {
    // The listed codes are treated as network trouble that may pass. Any other code leaves the
    // switch and goes on to the agent test.
    switch (domain->code()) {
      case -1001:
      case -1003:
      case -1004:
      case -1005:
      case -1006:
      case -1009:
        return kExitTransient;
      default:
        break;
    }
  }
  if (!isAgentError(error)) return kExitFailed;
  using Code = corvel::RuntimeAgentErrorCode;
  const auto code = domain->code();
  if (code == corvel::rawValue(Code::cliAuthorizationUnavailable) ||
      code == corvel::rawValue(Code::cliAuthorizationLocked) ||
      code == corvel::rawValue(Code::cliExecutableUpgradeRequired)) {
    return kExitNotAuthorised;
  }
  return kExitFailed;
}

CLIError backendCLIError(const BackendCLIClientError& error) {
  // With detail, the backend's code and message are passed on as they are, and optional fields
  // enter the data only when present, so a missing key means the backend did not give it.
  if (const auto& detail = error.detail()) {
    // Zero stands for "no HTTP status" in this branch and is written to the data as such; the
    // branch without detail leaves the key out instead.
    const int status = error.status().value_or(0);
    Json data{{"http_status", status}};
    if (detail->resource) data["resource"] = *detail->resource;
    if (detail->plan) data["plan"] = *detail->plan;
    if (detail->used) data["used"] = *detail->used;
    if (detail->limit) data["limit"] = *detail->limit;
    if (detail->action) data["action"] = *detail->action;
    std::optional<std::string> suggestion;
    // An absent action compares unequal to any text, so no separate test for a value is needed.
    if (detail->action == "open_billing") {
      suggestion = "Open Tavrin \u2192 Plan & Usage to review or upgrade the workspace plan.";
    } else if (detail->action == "select_free_tier_resources") {
      suggestion = "Run: tavrin billing selection";
    }
    const bool billingAction =
        detail->action == "open_billing" || detail->action == "select_free_tier_resources";
    // A plain 429 is a passing limit and maps to kExitTransient. With a billing action it is the
    // plan's limit, which a retry would not lift, so it becomes kExitRefused.
    const std::int32_t exitCode =
        status == 429 && billingAction ? kExitRefused : stableExitCode(error);
    return CLIError(detail->code, detail->message, std::move(suggestion), exitCode,
                    std::move(data));
  }
  Json data = Json::object();
  if (error.status()) data["http_status"] = *error.status();
  return CLIError(stableErrorCode(error), error.message(), error.recoverySuggestion(),
                  stableExitCode(error), std::move(data));
}

// The pointer must hold an exception, since rethrowing a null one is undefined. Rethrowing lets
// the handlers select by dynamic type, and the specific handlers must stay above std::exception,
// which would otherwise take their errors and lose fields such as the backend's detail.
CLIError cliErrorFor(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CLIError& cliError) {
    return cliError;
  } catch (const BackendCLIClientError& backend) {
    return backendCLIError(backend);
  } catch (const std::exception& other) {
    return CLIError(stableErrorCode(other), descriptionOf(other), recoverySuggestionOf(other),
                    stableExitCode(other), Json::object(), failureReasonOf(other));
  } catch (...) {
    // Reached by thrown values that do not derive from std::exception and so offer no message to
    // pass on.
    return CLIError("operation_failed", "Tavrin failed with an unknown error.", std::nullopt,
                    kExitFailed);
  }
}

// The phase is the step the caller was in. A CLIError keeps its own code and fields, while another
// standard exception is classified by semanticFailure, whose verdict supplies code, phase and
// action.
CLIError deploymentCLIError(std::exception_ptr error, TavrinCLIDeploymentPhase phase) {
  try {
    std::rethrow_exception(error);
  } catch (const CLIError& cliError) {
    CLIError kept = cliError;
    // A phase set nearer to the failure is more exact than the caller's, so it is only filled in
    // when absent.
    if (!kept.phase) kept.phase = phase;
    return kept;
  } catch (const std::exception& other) {
    const TavrinCLISemanticFailure failure = TavrinCLIResultV2::semanticFailure(other, phase);
    // A retryable verdict outranks the exit code the exception would otherwise get, so the exit
    // code and the retryable flag agree.
    CLIError converted(failure.code, descriptionOf(other), std::nullopt,
                       failure.retryable ? kExitTransient : stableExitCode(other), Json::object(),
                       failureReasonOf(other));
    // Stored even when false, because deploySemanticFailure reads an absent override as leave to
    // judge by the exit code.
    converted.retryableOverride = failure.retryable;
    converted.phase = failure.phase;
    converted.action = failure.action;
    if (const auto* domain = asDomainError(other)) {
      for (std::string_view key : kDiagnosticKeys) {
        auto it = domain->userInfo().find(key);
        if (it == domain->userInfo().end()) continue;
        // Diagnostics are text, so each alternative is converted. Booleans need their own branch
        // before the numeric one, as std::to_string(true) would give "1" and not "true".
        std::visit(
            [&](const auto& value) {
              using T = std::decay_t<decltype(value)>;
              if constexpr (std::is_same_v<T, std::string>) {
                converted.diagnostics[std::string(key)] = value;
              } else if constexpr (std::is_same_v<T, bool>) {
                converted.diagnostics[std::string(key)] = value ? "true" : "false";
              } else {
                converted.diagnostics[std::string(key)] = std::to_string(value);
              }
            },
            it->second);
      }
    }
    return converted;
  }
}

// Looks for words anywhere in the stage name, and the first match wins, so the order of the tests
// matters: a stage holding both "release" and "health" is a release. A missing or unmatched stage
// means start.
TavrinCLIDeploymentPhase runtimeDeploymentPhase(const corvel::DomainError& error) {
  const std::string stage = error.stringValue(keys::kOperationStageKey).value_or(std::string());
  const auto has = [&](std::string_view word) { return stage.find(word) != std::string::npos; };
  using Phase = TavrinCLIDeploymentPhase;
  if (has("release")) return Phase::release;
  if (has("health")) return Phase::health;
  if (has("attachment") || has("database")) return Phase::database;
  if (has("build") || has("artifact") || has("inspection")) return Phase::build;
  if (has("route") || has("gateway") || has("activation")) return Phase::publish;
  return Phase::start;
}

TavrinCLISemanticFailure deploySemanticFailure(const CLIError& error) {
  using Phase = TavrinCLIDeploymentPhase;
  using Kind = TavrinCLIActionKind;
  const std::string& code = error.code;

  // The prefix is 8 characters long. Only a remainder that is wholly a number fitting 64 bits is
  // taken as an agent code: "runtime_42" is, while "runtime_not_ready" goes on to the general
  // rules below.
  if (code.starts_with("runtime_")) {
    const std::string_view digits = std::string_view(code).substr(8);
    std::int64_t agentCode = 0;
    const auto [end, failure] =
        std::from_chars(digits.data(), digits.data() + digits.size(), agentCode);
    if (!digits.empty() && failure == std::errc{} && end == digits.data() + digits.size()) {
      // Rebuilds an agent error from the number, placing it both in userInfo and as the code, so
      // that semanticFailure can classify it just as it would the original. Without a recorded
      // phase this path assumes start, whereas the general rules assume inspect.
      corvel::UserInfo info;
      info.emplace(std::string(keys::kRuntimeErrorCodeKey), agentCode);
      const DomainError agentError(std::string(keys::domain), agentCode, std::move(info));
      return TavrinCLIResultV2::semanticFailure(agentError, error.phase.value_or(Phase::start));
    }
  }

  // The recorded phase is only a starting point, since a telling prefix overrides it:
  // "database_not_found" raised during build is reported under database.
  Phase phase = error.phase.value_or(Phase::inspect);
  if (code.starts_with("database")) {
    phase = Phase::database;
  } else if (code.starts_with("release")) {
    phase = Phase::release;
  } else if (code.starts_with("health")) {
    phase = Phase::health;
  } else if (code.starts_with("publication") || code.starts_with("gateway")) {
    phase = Phase::publish;
  } else if (code.starts_with("privacy") || code == "public_confirmation_required") {
    phase = Phase::privacy;
  }

  // The code's wording is tried first, then the explicit override, then the exit code. A code
  // containing "secret" therefore asks for the secret even if the failure is also marked
  // retryable.
  Kind kind = Kind::none;
  if (code.starts_with("project.workspace_") || code.starts_with("project.app_")) {
    kind = Kind::userSetup;
  } else if (code.find("secret") != std::string::npos) {
    kind = Kind::provideSecret;
  } else if (code == "cli_setup_required" || code == "cli_upgrade_required" ||
             code == "public_confirmation_required") {
    kind = Kind::userSetup;
  } else if (error.retryableOverride == true) {
    // An empty override equals neither true nor false, so such an error passes both comparisons
    // and is judged by its exit code.
    kind = Kind::retrySameDeploy;
  } else if (error.retryableOverride == false) {
    kind = error.exitCode == kExitInvalidInput || error.exitCode == kExitRefused ? Kind::editProject
                                                                                 : Kind::none;
  } else if (error.exitCode == kExitTransient) {
    kind = Kind::retrySameDeploy;
  } else if (error.exitCode == kExitInvalidInput || error.exitCode == kExitRefused) {
    kind = Kind::editProject;
  }

  std::optional<std::string> message;
  if (code.starts_with("project.workspace_")) {
    message =
        "Return to the linked workspace, or use --new only when you intend to create a separate "
        "app in this workspace.";
  }

  std::string written = code;
  // These codes say little to a reader, so the phase supplies the text instead:
  // "runtime_not_ready" with no recorded phase becomes "app.inspect.failed".
  if (code.starts_with("runtime_") || code == "operation_failed") {
    static constexpr std::pair<Phase, std::string_view> kByPhase[] = {
        {Phase::inspect, "app.inspect.failed"},
        {Phase::build, "app.build.failed"},
        {Phase::database, "database.unavailable"},
        {Phase::release, "release.failed"},
        {Phase::start, "app.crashed"},
        {Phase::health, "health.http_failed"},
        {Phase::publish, "publish.failed"},
        {Phase::privacy, "privacy.failed"}};
    // The table has an entry for each phase this function assigns; a phase without one would leave
    // the code as it was.
    for (const auto& [candidate, text] : kByPhase) {
      if (candidate == phase) written = std::string(text);
    }
  } else if (code.find('.') == std::string::npos) {
    // Brings underscore codes into the dotted form, so "database_not_found" becomes
    // "database.not.found". A code such as "project.app_mismatch" already has a stop and keeps its
    // underscore.
    for (char& c : written) {
      if (c == '_') c = '.';
    }
  }
  // A code that already holds a full stop is written unchanged.

  return {.phase = phase,
          .code = std::move(written),
          .retryable = error.retryableOverride.value_or(error.exitCode == kExitTransient),
          .action = {.kind = kind, .message = std::move(message)}};
}

}  // namespace TavrinCLI
}  // namespace tavrin
