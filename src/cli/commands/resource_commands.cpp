#include "cli/commands/resource_commands.h"

#include "cli/clikit/cli_error.h"
#include "cli/clikit/dispatch.h"
#include "cli/commands/billing_commands.h"

namespace tavrin::TavrinCLI {

void installResourceCommands() {
  installCommand("billing", [](const std::vector<std::string>& words, CLIOutputMode,
                               RuntimeCLIClient& client) { return billingCommand(words, client); });
}

}  // namespace tavrin::TavrinCLI
