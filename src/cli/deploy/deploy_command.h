// The deploy command: its options and manifest read into the settings every later phase uses,
// and the command itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/clikit/output.h"
#include "cli/controlcore/manifest.h"
#include "cli/deploy/publication.h"
#include "shared/foundation/json.h"
#include "shared/plan/release_task.h"

namespace tavrin {

class RuntimeCLIClient;

struct TavrinCLIDeploySettings {
  std::filesystem::path projectURL;
  std::string operationId;  // "deploy-" + 40 hex digits of the folder's digest
  corvel::Timestamp inspectStartedAt;
  std::optional<TavrinManifest> manifest;
  std::vector<std::string> environmentNames;  // sorted
  std::string appName;
  std::optional<std::string> addressSlug;
  std::int64_t port = 3000;
  std::optional<bool> portIsExplicit;  // true or absent, never false
  std::int64_t memoryMB = 512;
  double cpu = 1.0;
  std::string effectivePrivacy = "private";
  std::optional<std::string> requestedPrivacy;
  std::string backendAccessMode = "private";
  std::optional<CLIPasswordDestination> passwordDestination;
  std::optional<corvel::RuntimeReleaseTaskV1> releaseTask;
  std::optional<std::string> databaseEngine;
  std::optional<std::string> databaseVariable;
  bool newBinding = false;
};

namespace TavrinCLI {

/// Whether standard output and standard error are both terminals.
bool standardStreamsAreTerminals();

/// Checks the deploy's words and the folder's manifest in their fixed order and resolves the
/// settings; the only side effect is the inspect phase's start event. `terminals` tells whether
/// both standard streams are terminals.
TavrinCLIDeploySettings validateDeploy(const std::vector<std::string>& words, CLIOutputMode mode,
                                       bool terminals, std::ostream& out, std::ostream& err);

/// tavrin deploy PATH [options].
corvel::Json deploy(const std::vector<std::string>& words, RuntimeCLIClient& client,
                    CLIOutputMode mode);

/// Makes the program answer "deploy" with the command above.
void installDeployCommand();

}  // namespace TavrinCLI
}  // namespace tavrin
