// Small helpers shared by the deploy command and the resource commands: the project folder
// argument, the environment-name rule, and the phase events and progress lines a deploy writes
// while it runs. The streams default to the process's own; tests pass their own.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/clikit/output.h"
#include "cli/controlcore/result_envelope.h"
#include "shared/foundation/iso8601.h"

namespace tavrin::TavrinCLI {

inline constexpr std::string_view kEventSchemaVersion = "tavrin.cli.event.v2";

/// The folder as an absolute path without "." and ".." components (relative paths are taken
/// from the current directory). invalid_input "Project folder not found: <path>" unless a
/// directory exists there.
std::filesystem::path existingProjectDirectory(std::string_view path);

/// 1 to 128 bytes; an ASCII letter or "_" first, then ASCII letters, digits or "_".
bool isEnvironmentName(std::string_view name);

/// Announces a phase: its message on `err` in text mode, a "phase_started" event line on `out`
/// in stream-json mode, nothing in json mode. Returns the start time in every mode.
corvel::Timestamp phaseStarted(TavrinCLIDeploymentPhase phase, std::string_view message,
                               std::string_view operationId, CLIOutputMode output,
                               std::ostream& out, std::ostream& err);
corvel::Timestamp phaseStarted(TavrinCLIDeploymentPhase phase, std::string_view message,
                               std::string_view operationId, CLIOutputMode output);

/// Closes a phase: a "phase_completed" event line with the elapsed whole milliseconds (never
/// below 0) in stream-json mode; nothing in the other modes.
void phaseCompleted(TavrinCLIDeploymentPhase phase, corvel::Timestamp startedAt,
                    std::string_view operationId, CLIOutputMode output, std::ostream& out);
void phaseCompleted(TavrinCLIDeploymentPhase phase, corvel::Timestamp startedAt,
                    std::string_view operationId, CLIOutputMode output);

/// One progress line on `err` (standard error); the deploy calls it in text mode only.
void progress(std::string_view message, std::ostream& err);
void progress(std::string_view message);

}  // namespace tavrin::TavrinCLI
