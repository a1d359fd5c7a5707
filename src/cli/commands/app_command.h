// The application commands (list, show, start, stop, logs): one read of the agent's inventory,
// the application the selector names, and the subcommand; results under the internal names
// "app list", "app show" ... that the front end replaces by the public word.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/clikit/output.h"
#include "shared/foundation/json.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

using corvel::Json;

/// `words` start with the subcommand. Validates every word before the first agent call.
/// Followed logs are written to `out` and never return.
Json appCommand(const std::vector<std::string>& words, RuntimeCLIClient& client,
                CLIOutputMode outputMode, std::ostream& out);

/// `tavrin domain list|add|check|remove ...`: `words` follow "domain"; check runs as sync and
/// is answered under the word typed.
Json domainCommand(const std::vector<std::string>& words, RuntimeCLIClient& client);

/// `tavrin scale APP [--cpu N] [--ram MiB]`: `words` follow "scale"; answered as "scale".
Json scaleCommand(const std::vector<std::string>& words, RuntimeCLIClient& client);

}  // namespace TavrinCLI
}  // namespace tavrin
