// The pure rules the deploy command and the resource commands consult about an outcome: whether
// the gateway serves a release, the identity of a plan's secret references, the command that
// repeats a deploy, and what a failure after publication calls for. No state, no input or
// output. (The failure envelope itself is in clikit/envelopes.h.)
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/agent/gateway_start.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"
#include "shared/plan/secret_reference.h"

namespace tavrin::TavrinCLIResultContract {

enum class DeployRetryMode { none, normal };

/// What a failure during publication calls for.
struct DeployPublicationRecovery {
  enum class Kind { retrySameDeploy, signInRequired, none };
  Kind kind = Kind::none;
  /// The command to run again (retrySameDeploy) or the sentence for the user (signInRequired).
  std::string text;

  bool operator==(const DeployPublicationRecovery&) const = default;
};

inline constexpr std::string_view kSignInAgainSuggestion =
    "Sign in to Tavrin again on this Mac, enable the CLI, and retry the same deploy command.";
/// The bound of one release task's output stream in failure data, in UTF-8 bytes.
inline constexpr std::size_t kReleaseTaskOutputBytes = 16384;

/// Running, connected to the edge, and an active binding of `appId` whose release is
/// `routingReleaseId`.
bool gatewayAttests(const corvel::RuntimeGatewayStatus& status, std::string_view appId,
                    std::string_view routingReleaseId);

/// "none" for no references; else SHA-256 hex of "<scope>:<name>:<version>" lines in list
/// order joined with NUL.
std::string secretReferenceReleaseIdentity(
    const std::vector<corvel::RuntimeSecretReferenceV1>& references);

/// "tavrin deploy '<path>' --privacy <privacy>[ --database <engine>][ --confirm-public]", the
/// path quoted for a POSIX shell.
std::string deployRetryCommand(std::string_view projectPath, std::string_view privacy,
                               const std::optional<std::string>& databaseEngine);

DeployRetryMode deployRetryMode(std::string_view errorCode);

DeployPublicationRecovery deployPublicationRecovery(
    const std::exception& error, std::string_view projectPath, std::string_view privacy,
    const std::optional<std::string>& databaseEngine);

/// The release task of an agent error's user info: task_id, exit_code, timed_out,
/// output_truncated, duration_ms and the bounded stdout/stderr; absent without a task id and an
/// exit code.
std::optional<corvel::Json> releaseTaskFailureData(const corvel::UserInfo& userInfo);
std::optional<corvel::Json> releaseTaskFailureData(const std::exception& error);

}  // namespace tavrin::TavrinCLIResultContract
