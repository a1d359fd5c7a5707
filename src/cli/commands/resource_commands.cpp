/*
 * Registers the resource commands with the dispatcher, each through a small lambda that adapts the
 * dispatcher's words, output mode and client to the handler behind it. Billing, scale, domain and
 * address drop the output mode and return their handler's answer as it is. The others put a word
 * in front, run appCommand with std::cout and pass the answer through renamed, so that it carries
 * the command the user typed.
 */
#include "cli/commands/resource_commands.h"

#include <iostream>

#include "cli/clikit/cli_error.h"
#include "cli/clikit/dispatch.h"
#include "cli/clikit/envelopes.h"
#include "cli/commands/address_command.h"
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
  installCommand("address", [](const std::vector<std::string>& words, CLIOutputMode,
                               RuntimeCLIClient& client) { return addressCommand(words, client); });
  // The environment words answer as "env " and their first word.
  installCommand("env", [](const std::vector<std::string>& words, CLIOutputMode mode,
                           RuntimeCLIClient& client) {
    std::vector<std::string> appWords{"env"};
    appWords.insert(appWords.end(), words.begin(), words.end());
    // Words of {"set", "A=1"} reach the app command as {"env", "set", "A=1"} and answer as "env
    // set". The empty() test keeps front() off an empty vector.
    return renamed(appCommand(appWords, client, mode, std::cout),
                   "env " + (words.empty() ? std::string() : words.front()));
  });
  // The application words run as the app subcommand of the same name and answer under it.
  for (const char* word : {"list", "show", "start", "stop", "rollback", "logs", "delete"}) {
    // The pointer is captured by value because the lambda outlives the loop variable; the literal
    // it points to lives as long as the program.
    installCommand(word, [word](const std::vector<std::string>& words, CLIOutputMode mode,
                                RuntimeCLIClient& client) {
      std::vector<std::string> appWords{word};
      appWords.insert(appWords.end(), words.begin(), words.end());
      return renamed(appCommand(appWords, client, mode, std::cout), word);
    });
  }
}

}  // namespace tavrin::TavrinCLI
