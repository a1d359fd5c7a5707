// What the tool writes: results in the chosen output mode, tables of the human-readable mode,
// and failures, as an envelope on standard output in the machine modes or as sentences on
// standard error in text mode. Secret values a command has read are kept for the redaction of
// its failure output.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/clikit/cli_error.h"
#include "shared/foundation/json.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin {

enum class CLIOutputMode { text, json, streamJson };

inline constexpr std::pair<CLIOutputMode, std::string_view> kCLIOutputModeNames[] = {
    {CLIOutputMode::text, "text"},
    {CLIOutputMode::json, "json"},
    {CLIOutputMode::streamJson, "stream-json"},
};
constexpr const auto& enumNames(corvel::EnumTag<CLIOutputMode>) { return kCLIOutputModeNames; }

namespace TavrinCLI {

/// Writes a command's result: one envelope line in the machine modes, text otherwise.
void emit(const Json& result, CLIOutputMode mode, std::ostream& out);

/// Tab-separated columns chosen by the command; "No results." without rows.
void emitTable(std::string_view command, const Json& rows, std::ostream& out);

/// The public command words of a command line (the arguments without the program): options and
/// the values of value options dropped, two words for env, domain and database.
std::string commandName(std::span<const std::string> arguments);

/// Writes a failure: the envelope on `out` in the machine modes, the message, a release task's
/// output and the suggestion on `err` in text mode, redacted. `arguments` names the command.
void emitError(const CLIError& error, CLIOutputMode mode, std::span<const std::string> arguments,
               std::ostream& out, std::ostream& err);

/// A value the running command read as a secret; its failure output never shows it. The tool
/// runs one command per process, so the list lives as long as the process.
void rememberSecretForRedaction(std::string_view value);
/// Copies of the remembered values.
std::vector<corvel::SecretBytes> secretsForRedaction();

}  // namespace TavrinCLI
}  // namespace tavrin
