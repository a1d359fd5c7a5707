// tavrin: one command per process; the front end does everything, main only hands it the
// arguments and the two streams.
#include <iostream>
#include <string>
#include <vector>

#include "cli/clikit/dispatch.h"
#include "cli/commands/resource_commands.h"
#include "cli/deploy/deploy_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  tavrin::TavrinCLI::installDeployCommand();
  tavrin::TavrinCLI::installResourceCommands();
  return tavrin::TavrinCLI::main(arguments, std::cout, std::cerr);
}
