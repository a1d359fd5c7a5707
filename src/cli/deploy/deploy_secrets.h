// The deploy's environment values: manifest variables, manifest secrets from the process
// environment or standard input, and --env names. The resume material describes them without a
// value; the secret material holds the values for the agent's envelopes and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/controlcore/manifest.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "shared/agent/cli_intents.h"
#include "shared/plan/secret_reference.h"

namespace tavrin {

struct CLIResumeEnvironmentMaterial {
  std::vector<corvel::RuntimeCLIEnvironmentIntentV1> environment;
  std::vector<corvel::RuntimeSecretReferenceV1> references;
};

struct CLISecretMaterial {
  std::vector<corvel::RuntimeSecretReferenceV1> references;
  CLISecretValues buildValues;
  CLISecretValues runtimeValues;
  std::string releaseIdentity;
  bool requestsSecretReuse = false;
  std::vector<corvel::RuntimeCLIEnvironmentIntentV1> missingExternal;

  /// Zeroes and empties both value maps.
  void wipe();
};

namespace TavrinCLI {

/// The intents and references of every declared name, with no value read. Throws the name
/// conflicts (exit 2) and the shared contracts' validation errors.
CLIResumeEnvironmentMaterial resumeEnvironmentMaterial(
    const std::optional<TavrinManifest>& manifest,
    const std::optional<std::string>& reservedDatabaseVariable,
    const std::vector<std::string>& additionalRuntimeSecrets);

/// The values from the manifest, the process environment and `standardInput` (read only for a
/// single standard-input secret and only when it is not a terminal). Throws CLIError, exit 2.
CLISecretMaterial resolveSecretMaterial(const std::optional<TavrinManifest>& manifest,
                                        const std::optional<std::string>& reservedDatabaseVariable,
                                        const std::vector<std::string>& additionalRuntimeSecrets,
                                        int standardInput = 0);

/// Adds the value under each secret scope of `scope`; a build value needs at least 8 bytes.
void addValue(const std::string& name, const corvel::SecretBytes& value,
              TavrinManifest::ValueScope scope, const std::string& version,
              std::vector<corvel::RuntimeSecretReferenceV1>& references,
              CLISecretValues& buildValues, CLISecretValues& runtimeValues);

/// "literal-v1-" and 24 hex digits of the value's SHA-256.
std::string literalVersion(std::string_view value);

}  // namespace TavrinCLI
}  // namespace tavrin
