/*
 * Checks two deploy inputs, a folder path and an environment name, and writes the lines that tell
 * a user or a program how far a deploy has come. Each event is one JSON object on a line of its
 * own, written and flushed by writeEvent, while plain messages go to the error stream. A caller
 * keeps the time phaseStarted returns and hands it back to phaseCompleted, which has no other
 * record of the start. The overloads without stream arguments forward to the ones that take them.
 */
#include "cli/deploy/deploy_events.h"

#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <ostream>

#include "cli/clikit/cli_error.h"

namespace tavrin::TavrinCLI {

std::filesystem::path existingProjectDirectory(std::string_view path) {
  std::error_code ignored;
  // This overload reports failure through the error code and an empty path instead of throwing;
  // the next line then carries on with the path as typed.
  std::filesystem::path url = std::filesystem::absolute(std::filesystem::path(path), ignored);
  if (url.empty()) url = std::filesystem::path(path);
  url = url.lexically_normal();
  // "a/b/" and "a/b/." normalise with a trailing empty component; the folder is "a/b".
  if (url.has_relative_path() && !url.has_filename()) url = url.parent_path();
  struct stat info {};
  // stat follows symbolic links, so a link to a directory passes, while a regular file is refused
  // just like a missing path.
  if (::stat(url.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw CLIError::invalidInput("Project folder not found: " + url.string());
  }
  return url;
}

bool isEnvironmentName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // Compares ASCII ranges by hand, so the answer does not vary with the locale as isalpha's can.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name.front()) && name.front() != '_') return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

namespace {

void writeEvent(const Json& event, std::ostream& out) {
  out << TavrinCLIResultV2::serialize(event);
  out << '\n';
  // Flushed per event, so a program reading a pipe sees each phase as it happens and not when the
  // buffer fills.
  out.flush();
}

}  // namespace

corvel::Timestamp phaseStarted(TavrinCLIDeploymentPhase phase, std::string_view message,
                               std::string_view operationId, CLIOutputMode output,
                               std::ostream& out, std::ostream& err) {
  const corvel::Timestamp start = std::chrono::system_clock::now();
  switch (output) {
    case CLIOutputMode::text:
      err << message << '\n';
      err.flush();
      break;
    case CLIOutputMode::json:
      break;
    case CLIOutputMode::streamJson:
      writeEvent(Json{{"schema_version", std::string(kEventSchemaVersion)},
                      {"event", "phase_started"},
                      {"phase", std::string(corvel::rawValue(phase))},
                      {"operation_id", std::string(operationId)},
                      {"elapsed_ms", 0},
                      {"message", std::string(message)},
                      {"timestamp", corvel::CorvelISO8601::format(start)}},
                 out);
      break;
  }
  return start;
}

corvel::Timestamp phaseStarted(TavrinCLIDeploymentPhase phase, std::string_view message,
                               std::string_view operationId, CLIOutputMode output) {
  return phaseStarted(phase, message, operationId, output, std::cout, std::cerr);
}

void phaseCompleted(TavrinCLIDeploymentPhase phase, corvel::Timestamp startedAt,
                    std::string_view operationId, CLIOutputMode output, std::ostream& out) {
  if (output != CLIOutputMode::streamJson) return;
  const corvel::Timestamp now = std::chrono::system_clock::now();
  std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - startedAt).count();
  // The system clock can be set back between the two calls: a start at 12:00:05 and an end at
  // 12:00:03 give -2000, reported as 0.
  if (elapsed < 0) elapsed = 0;
  writeEvent(Json{{"schema_version", std::string(kEventSchemaVersion)},
                  {"event", "phase_completed"},
                  {"phase", std::string(corvel::rawValue(phase))},
                  {"operation_id", std::string(operationId)},
                  {"elapsed_ms", elapsed},
                  {"status", "succeeded"},
                  {"timestamp", corvel::CorvelISO8601::format(now)}},
             out);
}

void phaseCompleted(TavrinCLIDeploymentPhase phase, corvel::Timestamp startedAt,
                    std::string_view operationId, CLIOutputMode output) {
  phaseCompleted(phase, startedAt, operationId, output, std::cout);
}

void progress(std::string_view message, std::ostream& err) {
  err << message << '\n';
  err.flush();
}

void progress(std::string_view message) { progress(message, std::cerr); }

}  // namespace tavrin::TavrinCLI
