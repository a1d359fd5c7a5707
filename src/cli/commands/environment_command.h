// `tavrin env list|set|unset APP [NAME]`: the names of an application's environment, and a
// change of one variable that the agent applies as a new release, published afterwards. A value
// comes from the calling process's environment or piped standard input, reaches the agent only
// through a pipe, and is wiped on every way out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli/deploy/publication.h"
#include "shared/agent/deployment_summary.h"
#include "shared/foundation/json.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

using corvel::Json;

/// Where `env set --stdin` reads, and how long the attestation wait pauses between reads.
struct EnvironmentCommandInput {
  int standardInput = 0;
  std::chrono::milliseconds attestationInterval = kAttestationInterval;
};

/// `words` start with the subcommand; `items` are the canonical applications. Answered as
/// "app env list", "app env set" or "app env unset".
Json appEnvironmentCommand(const std::vector<std::string>& words,
                           const std::vector<corvel::RuntimeDeploymentSummary>& items,
                           RuntimeCLIClient& client, const EnvironmentCommandInput& input = {});

/// The idempotency key of setting `name` of the runtime application to `value`: "cli-env-set-"
/// and the HMAC-SHA256 (hex) of the change under the application's change key, which this tool
/// keeps in the user's keychain (made on first use). The key tells nothing about the value to
/// whoever reads operation records; the same value gives the same key on every run.
std::string environmentSetIdempotencyKey(std::string_view runtimeApplicationId,
                                         std::string_view name, const corvel::SecretBytes& value);

/// "cli-env-unset-" and the digest of the change; an unset carries no value.
std::string environmentUnsetIdempotencyKey(std::string_view runtimeApplicationId,
                                           std::string_view name);

}  // namespace TavrinCLI
}  // namespace tavrin
