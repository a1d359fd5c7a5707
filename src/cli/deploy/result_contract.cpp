/*
 * Sorts deploy outcomes into decisions and builds the texts and data that go with them, from its
 * arguments alone. A failed publication is classified by its dynamic type, then by its code or
 * HTTP status, and a retry carries the command built by deployRetryCommand. Release task data
 * comes from an agent error's user info: the exception overload unwraps it and the other overload
 * reads it through the typed lookups below. Nothing is kept between calls, so they may come in any
 * order.
 */
#include "cli/deploy/result_contract.h"

#include <algorithm>

#include "cli/clikit/catalogue.h"
#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/result_envelope.h"
#include "platform/http/https_client.h"

namespace tavrin::TavrinCLIResultContract {

bool gatewayAttests(const corvel::RuntimeGatewayStatus& status, std::string_view appId,
                    std::string_view routingReleaseId) {
  // The listed bindings count only while both flags hold.
  if (!status.running || !status.remoteConnected) return false;
  return std::any_of(status.activeBindingIdentities.begin(), status.activeBindingIdentities.end(),
                     [&](const corvel::RuntimeGatewayBindingIdentity& identity) {
                       // App and release must match in the same binding: app_1 on rel-0 next to
                       // app_2 on rel-1 does not attest app_1 on rel-1. A binding without a
                       // release does not match, and has_value() has to come before the
                       // dereference.
                       return identity.appId == appId && identity.releaseId.has_value() &&
                              *identity.releaseId == routingReleaseId;
                     });
}

std::string secretReferenceReleaseIdentity(
    const std::vector<corvel::RuntimeSecretReferenceV1>& references) {
  // A fixed word rather than the digest of an empty string, so a plan without secrets is
  // recognisable.
  if (references.empty()) return "none";
  std::string joined;
  for (std::size_t index = 0; index < references.size(); ++index) {
    // The NUL goes between entries, not after the last: s:A:1 and s:B:2 give s:A:1, NUL, s:B:2.
    // The list is not sorted, so the same references in another order give another identity.
    if (index > 0) joined.push_back('\0');
    const auto& reference = references[index];
    joined += corvel::rawValue(reference.scope);
    joined += ':';
    joined += reference.name;
    joined += ':';
    joined += reference.version;
  }
  return TavrinCLI::digest(joined);
}

std::string deployRetryCommand(std::string_view projectPath, std::string_view privacy,
                               const std::optional<std::string>& databaseEngine) {
  std::string quoted = "'";
  for (char c : projectPath) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  std::string command = "tavrin deploy " + quoted + " --privacy " + std::string(privacy);
  // Only the path is quoted; privacy and engine go in as given and must be plain words.
  if (databaseEngine) command += " --database " + *databaseEngine;
  if (privacy == "public") command += " --confirm-public";
  return command;
}

// Exact match against a short list; an unlisted or empty code gives none.
DeployRetryMode deployRetryMode(std::string_view errorCode) {
  static constexpr std::string_view kRetryable[] = {"runtime_1313", "runtime_1315",
                                                    "runtime_1701", "runtime_1804"};
  return std::find(std::begin(kRetryable), std::end(kRetryable), errorCode) != std::end(kRetryable)
             ? DeployRetryMode::normal
             : DeployRetryMode::none;
}

DeployPublicationRecovery deployPublicationRecovery(
    const std::exception& error, std::string_view projectPath, std::string_view privacy,
    const std::optional<std::string>& databaseEngine) {
  using Kind = DeployPublicationRecovery::Kind;
  const auto retry = [&] {
    return DeployPublicationRecovery{Kind::retrySameDeploy,
                                     deployRetryCommand(projectPath, privacy, databaseEngine)};
  };
  // Prepared up front because both the transport and the backend branch can return it.
  const DeployPublicationRecovery signIn{Kind::signInRequired, std::string(kSignInAgainSuggestion)};
  if (const auto* transport = dynamic_cast<const corvel::http::HttpTransportError*>(&error)) {
    static constexpr std::int64_t kRetryCodes[] = {-1, -1001, -1003, -1004, -1005,
                                                   -1006, -1009, -1008, -2000};
    const std::int64_t code = transport->urlErrorCode();
    // Codes in the list repeat the deploy, -1013 asks for a sign-in, and other transport codes
    // call for nothing; none of them reaches the backend check below.
    if (std::find(std::begin(kRetryCodes), std::end(kRetryCodes), code) != std::end(kRetryCodes)) {
      return retry();
    }
    if (code == -1013) return signIn;
    return {};
  }
  if (const auto* backend = dynamic_cast<const BackendCLIClientError*>(&error)) {
    const bool rejection = backend->kind() == BackendCLIClientError::Kind::rejected ||
                           backend->kind() == BackendCLIClientError::Kind::structuredRejected;
    // A rejection without a status, or a backend error of another kind, falls through to none.
    if (rejection && backend->status()) {
      const int status = *backend->status();
      // So 503 repeats the deploy and 403 asks for a sign-in, while 404 or 409 gives none, as the
      // same request would be no more welcome a second time.
      if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return retry();
      if (status == 401 || status == 403) return signIn;
    }
  }
  return {};
}

namespace {

// A number of the user info: integers and Booleans; anything else is no number.
std::optional<std::int64_t> number(const corvel::UserInfo& info, std::string_view key) {
  const auto found = info.find(key);
  if (found == info.end()) return std::nullopt;
  if (const auto* integer = std::get_if<std::int64_t>(&found->second)) return *integer;
  // Lets a flag arrive as a Boolean or as an integer; true reads as 1.
  if (const auto* flag = std::get_if<bool>(&found->second)) return *flag ? 1 : 0;
  return std::nullopt;
}

// A value of another type is treated like a missing key, not converted.
std::optional<std::string> text(const corvel::UserInfo& info, std::string_view key) {
  const auto found = info.find(key);
  if (found == info.end()) return std::nullopt;
  if (const auto* value = std::get_if<std::string>(&found->second)) return *value;
  return std::nullopt;
}

std::string boundedTaskOutput(const std::string& output) {
  if (output.size() <= kReleaseTaskOutputBytes) return output;
  // The cut counts bytes: a three-byte character starting at offset 16383 keeps only its first
  // byte. The repair deals with that stump, since JSON text has to be valid UTF-8.
  return repairedUtf8(std::string_view(output).substr(0, kReleaseTaskOutputBytes));
}

}  // namespace

std::optional<corvel::Json> releaseTaskFailureData(const corvel::UserInfo& userInfo) {
  const std::optional<std::string> taskId = text(userInfo, "release_task_id");
  if (!taskId || taskId->empty()) return std::nullopt;
  const std::optional<std::int64_t> exitCode = number(userInfo, "release_task_exit_code");
  // An exit code of 0 is still present and still yields data, as with a task that timed out; only
  // a missing one ends here.
  if (!exitCode) return std::nullopt;
  // Optional numbers fall back to 0, so a missing flag reads as false and a missing duration as 0.
  corvel::Json data{
      {"task_id", *taskId},
      {"exit_code", *exitCode},
      {"timed_out", number(userInfo, "release_task_timed_out").value_or(0) != 0},
      {"output_truncated", number(userInfo, "release_task_output_truncated").value_or(0) != 0},
      {"duration_ms",
       static_cast<std::uint64_t>(number(userInfo, "release_task_duration_ms").value_or(0))},
  };
  // An empty stream leaves its key out, so readers must test for stdout and stderr before using
  // them.
  if (auto out = text(userInfo, "release_task_stdout"); out && !out->empty()) {
    data["stdout"] = boundedTaskOutput(*out);
  }
  if (auto err = text(userInfo, "release_task_stderr"); err && !err->empty()) {
    data["stderr"] = boundedTaskOutput(*err);
  }
  return data;
}

// Errors that are not a DomainError carry no user info and give no data.
std::optional<corvel::Json> releaseTaskFailureData(const std::exception& error) {
  const auto* domain = dynamic_cast<const corvel::DomainError*>(&error);
  if (domain == nullptr) return std::nullopt;
  return releaseTaskFailureData(domain->userInfo());
}

}  // namespace tavrin::TavrinCLIResultContract
