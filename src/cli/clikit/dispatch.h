// One command line, one command run: the entry takes the output flags, rewrites --help, runs
// the command named by the first word and writes one result or one failure. The front end
// answers its own commands (help, version, completion, whoami, status, doctor, capabilities)
// behind the readiness and identity gates; the deploy pipeline and the resource commands plug
// in at the dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/clikit/output.h"
#include "shared/foundation/json.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

/// The whole help text, without a final line feed.
const std::string& helpText();

/// Removes the output flag (and the value of --output) before a bare "--" and returns the mode
/// (text when none was given). Throws invalid_input.
CLIOutputMode extractOutputMode(std::vector<std::string>& arguments);

/// "help" and the first two non-option words before the first "--help", when there is one.
std::vector<std::string> normalizeHelpArguments(std::vector<std::string> arguments);

/// A command of the deploy pipeline or the resource commands: the words after its command word,
/// the output mode and the process's agent client; returns the whole result envelope.
using CommandFunction = std::function<Json(const std::vector<std::string>& words,
                                           CLIOutputMode mode, RuntimeCLIClient& client)>;

/// Makes `command` (one of the words this front end hands over: "deploy", "list", "env", ...)
/// run `function` instead of answering command_unavailable. Called by the program before main.
void installCommand(std::string command, CommandFunction function);

/// Runs the command named by the first word with `client` as its agent client.
Json run(const std::vector<std::string>& words, CLIOutputMode mode, RuntimeCLIClient& client);

/// The process: `arguments` without the program name. Writes the result or the failure and
/// returns the exit status.
int main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

/// The capabilities document of the front end's `capabilities` command.
Json capabilitiesReport(RuntimeCLIClient& client);

}  // namespace TavrinCLI
}  // namespace tavrin
