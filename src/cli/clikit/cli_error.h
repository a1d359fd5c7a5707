// The command-line tool's error: every failure leaves the process as one, with a stable code, a
// message, an optional suggestion, an exit status from one table and data for the result
// envelope; and the classification of every other error into code and exit status.
//
// Exit statuses: 0 success, 2 invalid input, 3 not authorised, 4 not found, 5 refused, conflict
// or setup needed, 6 any other failure, 7 transient and worth retrying.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/controlcore/result_envelope.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace tavrin {

class BackendCLIClientError;

class CLIError : public corvel::CorvelError {
 public:
  CLIError(std::string code, std::string message, std::optional<std::string> suggestion,
           std::int32_t exitCode, Json data = Json::object(),
           std::optional<std::string> failureReason = std::nullopt);

  /// "invalid_input", "Unknown or incomplete Tavrin command." ... as the commands raise them.
  static CLIError invalidInput(std::string message);
  static CLIError invalidCommand();

  /// snake_case ("invalid_input") or a dotted semantic code ("app.build.failed").
  std::string code;
  std::optional<std::string> suggestion;
  std::int32_t exitCode = 6;
  Json data = Json::object();  // always an object
  /// When absent, envelopes report retryable exactly when the exit code is 7.
  std::optional<bool> retryableOverride = std::nullopt;
  std::optional<TavrinCLIDeploymentPhase> phase = std::nullopt;
  std::optional<TavrinCLIActionV2> action = std::nullopt;
  TavrinCLIDiagnostics diagnostics;
  /// The command that retries a failed deploy; the deploy envelope carries it as
  /// "retry_command" in "error" so that JSON consumers see it too.
  std::optional<std::string> retryCommand = std::nullopt;
};

namespace TavrinCLI {

inline constexpr std::int32_t kExitInvalidInput = 2;
inline constexpr std::int32_t kExitNotAuthorised = 3;
inline constexpr std::int32_t kExitNotFound = 4;
inline constexpr std::int32_t kExitRefused = 5;
inline constexpr std::int32_t kExitFailed = 6;
inline constexpr std::int32_t kExitTransient = 7;

std::string stableErrorCode(const std::exception& error);
std::int32_t stableExitCode(const std::exception& error);

CLIError backendCLIError(const BackendCLIClientError& error);

/// Whatever a command let escape, as the CLIError the entry reports.
CLIError cliErrorFor(std::exception_ptr error);

/// An error met during a deployment in `phase`: a CLIError keeps every field (its phase is set
/// when absent); any other error becomes its semantic failure with the error's diagnostics.
CLIError deploymentCLIError(std::exception_ptr error, TavrinCLIDeploymentPhase phase);

/// The phase an agent error is charged to, from the stage it names.
TavrinCLIDeploymentPhase runtimeDeploymentPhase(const corvel::DomainError& error);

/// The semantic failure of a CLIError of the deploy command, for its failure envelope.
TavrinCLISemanticFailure deploySemanticFailure(const CLIError& error);

}  // namespace TavrinCLI
}  // namespace tavrin
