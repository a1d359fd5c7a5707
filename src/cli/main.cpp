// tavrin: one command per process; the front end does everything, main only hands it the
// arguments and the two streams.
#include <iostream>
#include <string>
#include <vector>

#include "cli/clikit/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavrin::TavrinCLI::main(arguments, std::cout, std::cerr);
}
