#include "cli/commands/resource_commands.h"

#include <iostream>

#include "cli/clikit/cli_error.h"
#include "cli/clikit/dispatch.h"
#include "cli/clikit/envelopes.h"
#include "cli/commands/app_command.h"
#include "cli/commands/billing_commands.h"

namespace tavrin::TavrinCLI {

void installResourceCommands() {
  installCommand("billing", [](const std::vector<std::string>& words, CLIOutputMode,
                               RuntimeCLIClient& client) { return billingCommand(words, client); });
  installCommand("scale", [](const std::vector<std::string>& words, CLIOutputMode,
                             RuntimeCLIClient& client) { return scaleCommand(words, client); });
  installCommand("domain", [](const std::vector<std::string>& words, CLIOutputMode,
                              RuntimeCLIClient& client) { return domainCommand(words, client); });
  // The application words run as the app subcommand of the same name and answer under it.
  for (const char* word : {"list", "show", "start", "stop", "rollback", "logs", "delete"}) {
    installCommand(word, [word](const std::vector<std::string>& words, CLIOutputMode mode,
                                RuntimeCLIClient& client) {
      std::vector<std::string> appWords{word};
      appWords.insert(appWords.end(), words.begin(), words.end());
      return renamed(appCommand(appWords, client, mode, std::cout), word);
    });
  }
}

}  // namespace tavrin::TavrinCLI
