/*
 * Bounds the commands that a plan or an on-demand request asks to run, and maps these tasks and
 * their outcome to and from JSON. Both kinds of task pass their argument vector and time limit to
 * one shared check, which reports failure under the field name its caller gives; the run request
 * first tests its three identifiers. Decoding checks only that keys are present and types fit, so
 * a decoded value still needs validate() before its limits can be relied on.
 */
#include "shared/plan/release_task.h"

#include "shared/foundation/unicode.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

// The ranges are spelled out so that the answer does not depend on the locale, and a byte of a
// multi-byte character matches none of them.
bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

namespace RuntimeTaskValidationV1 {

// The count and the per-argument limit alone would admit 64 * 4096 = 262144 bytes, so the total is
// a limit of its own: eight full arguments reach 32768 exactly, and one more byte fails.
void validate(const std::vector<std::string>& arguments, std::uint16_t timeoutSeconds,
              const std::string& field) {
  if (arguments.empty() || arguments.size() > maximumArguments) {
    throw RuntimePlanValidationError(field);
  }
  if (timeoutSeconds < 1 || timeoutSeconds > RuntimeReleaseTaskV1::maximumTimeoutSeconds) {
    throw RuntimePlanValidationError(field);
  }
  std::size_t totalBytes = 0;
  for (const auto& argument : arguments) totalBytes += argument.size();
  // Testing the total before the loop below keeps the character scan to at most 32768 bytes.
  if (totalBytes > maximumTotalArgumentBytes) throw RuntimePlanValidationError(field);
  for (const auto& argument : arguments) {
    // An empty argument adds nothing to the total, so it has to be caught here. The size tests
    // come first and spare an oversized argument the scan.
    if (argument.empty() || argument.size() > maximumArgumentBytes ||
        holdsControlOrFormat(argument)) {
      throw RuntimePlanValidationError(field);
    }
  }
}

}  // namespace RuntimeTaskValidationV1

void RuntimeReleaseTaskV1::validate() const {
  RuntimeTaskValidationV1::validate(arguments, timeoutSeconds, "release_task");
}

void to_json(Json& out, const RuntimeReleaseTaskV1& value) {
  out = Json::object();
  putField(out, "arguments", value.arguments);
  putField(out, "timeout_seconds", value.timeoutSeconds);
}

void from_json(const Json& in, RuntimeReleaseTaskV1& value) {
  // The fields are assigned one by one, so a failure on the second key leaves `value` with its
  // arguments already replaced.
  value.arguments = requireField<std::vector<std::string>>(in, "arguments");
  value.timeoutSeconds = requireField<std::uint16_t>(in, "timeout_seconds");
}

// Unlike the plan's identifier rule: no "/", and a letter or digit first. The three values are
// lookup keys of the agent's records here; this check alone does not make them safe as a path,
// a label or a command argument.
bool RuntimeTaskRunRequestV1::isIdentifier(std::string_view value) {
  constexpr std::string_view kCharacters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.:-";
  if (value.empty() || value.size() > 128) return false;
  // front() needs a non-empty value, which the length test above guarantees. This line is what
  // refuses "-run" or ".x", since both marks are allowed further on.
  if (!isAsciiLetterOrDigit(value.front())) return false;
  return value.find_first_not_of(kCharacters) == std::string_view::npos;
}

void RuntimeTaskRunRequestV1::validate() const {
  const std::string field = "runtime_task";
  // The list holds pointers, so the strings are not copied.
  for (const std::string* value : {&idempotencyKey, &runtimeApplicationId, &providerInstanceId}) {
    if (!isIdentifier(*value)) throw RuntimePlanValidationError(field);
  }
  RuntimeTaskValidationV1::validate(arguments, timeoutSeconds, field);
}

void to_json(Json& out, const RuntimeTaskRunRequestV1& value) {
  out = Json::object();
  putField(out, "idempotency_key", value.idempotencyKey);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "provider_instance_id", value.providerInstanceId);
  putField(out, "arguments", value.arguments);
  putField(out, "timeout_seconds", value.timeoutSeconds);
}

void from_json(const Json& in, RuntimeTaskRunRequestV1& value) {
  value.idempotencyKey = requireField<std::string>(in, "idempotency_key");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.providerInstanceId = requireField<std::string>(in, "provider_instance_id");
  value.arguments = requireField<std::vector<std::string>>(in, "arguments");
  value.timeoutSeconds = requireField<std::uint16_t>(in, "timeout_seconds");
}

void to_json(Json& out, const RuntimeTaskRunResultV1& value) {
  out = Json::object();
  putField(out, "task_id", value.taskId);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "exit_code", value.exitCode);
  putField(out, "stdout", value.standardOutput);
  putField(out, "stderr", value.standardError);
  putField(out, "output_was_truncated", value.outputWasTruncated);
  putField(out, "timed_out", value.timedOut);
  putField(out, "duration_milliseconds", value.durationMilliseconds);
}

void from_json(const Json& in, RuntimeTaskRunResultV1& value) {
  value.taskId = requireField<std::string>(in, "task_id");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  // The exit code is signed: -9 is carried as it is, while 2147483648 does not fit and fails to
  // decode.
  value.exitCode = requireField<std::int32_t>(in, "exit_code");
  value.standardOutput = requireField<std::string>(in, "stdout");
  value.standardError = requireField<std::string>(in, "stderr");
  value.outputWasTruncated = requireField<bool>(in, "output_was_truncated");
  value.timedOut = requireField<bool>(in, "timed_out");
  value.durationMilliseconds = requireField<std::uint64_t>(in, "duration_milliseconds");
}

}  // namespace corvel
