// One-off commands that the agent runs in a container of a release apart from the application:
// the release task of a plan, and task runs that the command-line tool asks for on demand.
// Argument vectors go to the container runtime as vectors; they never become a shell string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

/// The check that every task's argument vector and time limit share; only the reported field
/// differs between the kinds of task.
namespace RuntimeTaskValidationV1 {

inline constexpr std::size_t maximumArguments = 64;
inline constexpr std::size_t maximumArgumentBytes = 4096;
inline constexpr std::size_t maximumTotalArgumentBytes = 32768;

/// Throws RuntimePlanValidationError(field) unless there are 1-64 arguments, the time limit is
/// 1-3600 seconds, the arguments total at most 32768 bytes, each is 1-4096 bytes and none holds
/// a control or format character.
void validate(const std::vector<std::string>& arguments, std::uint16_t timeoutSeconds,
              const std::string& field);

}  // namespace RuntimeTaskValidationV1

/// The task a plan runs during the deployment of its release; the deployment goes on only when
/// it exits with 0 in time.
struct RuntimeReleaseTaskV1 {
  std::vector<std::string> arguments;  // the first element is the program
  std::uint16_t timeoutSeconds = 0;

  /// Upper bound of every task's time limit.
  static constexpr std::uint16_t maximumTimeoutSeconds = 3600;

  /// The shared check, reported as "release_task".
  void validate() const;

  bool operator==(const RuntimeReleaseTaskV1&) const = default;
};

void to_json(Json& out, const RuntimeReleaseTaskV1& value);
void from_json(const Json& in, RuntimeReleaseTaskV1& value);

/// A task run against an application's running release, asked for by the command-line tool.
struct RuntimeTaskRunRequestV1 {
  std::string idempotencyKey;
  std::string runtimeApplicationId;
  std::string providerInstanceId;
  std::vector<std::string> arguments;
  std::uint16_t timeoutSeconds = 0;

  /// Throws RuntimePlanValidationError("runtime_task") when an identifier (in field order) or
  /// the shared argument check fails.
  void validate() const;

  bool operator==(const RuntimeTaskRunRequestV1&) const = default;

 private:
  static bool isIdentifier(std::string_view value);
};

void to_json(Json& out, const RuntimeTaskRunRequestV1& value);
void from_json(const Json& in, RuntimeTaskRunRequestV1& value);

/// The outcome of a task run or of a release task. Only carried and compared; no checks.
struct RuntimeTaskRunResultV1 {
  std::string taskId;  // the agent's identifier of this run
  std::string runtimeApplicationId;
  std::int32_t exitCode = 0;
  std::string standardOutput;
  std::string standardError;
  bool outputWasTruncated = false;
  bool timedOut = false;
  std::uint64_t durationMilliseconds = 0;

  /// Exit status 0 within the time limit.
  bool succeeded() const { return exitCode == 0 && !timedOut; }

  bool operator==(const RuntimeTaskRunResultV1&) const = default;
};

void to_json(Json& out, const RuntimeTaskRunResultV1& value);
void from_json(const Json& in, RuntimeTaskRunResultV1& value);

}  // namespace corvel
