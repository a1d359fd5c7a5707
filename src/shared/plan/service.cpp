/*
 * Validates the service block of a plan and maps it to and from JSON. The service checks its port,
 * then lets the resource and health parts check themselves, and looks at the start command last;
 * the first failure throws and ends the run. Each part reports one field path for all its bounds,
 * so the error does not tell which number was wrong. The from_json functions check presence and
 * type only, so validate() has to follow decoding before the values are relied on.
 */
#include "shared/plan/service.h"

#include <string_view>

#include "shared/foundation/unicode.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

// Accepts 1 to 64 arguments, none of them empty, with at most 32768 bytes in total. There is no
// limit per argument, so a single one may use the whole allowance.
bool isValidStartCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty() ||
      arguments.size() > RuntimeApplicationServiceV1::maximumStartCommandArguments) {
    return false;
  }
  std::size_t totalBytes = 0;
  for (const auto& argument : arguments) {
    // Spaces pass, since an argument is never split; tabs, line feeds and malformed UTF-8 do not.
    if (argument.empty() || holdsControlOrFormat(argument)) return false;
    // Counts bytes, not characters, and adds nothing for separators or terminators.
    totalBytes += argument.size();
  }
  return totalBytes <= RuntimeApplicationServiceV1::maximumStartCommandBytes;
}

bool isValidHealthPath(std::string_view path) {
  if (path.empty() || path.size() > RuntimeHealthCheckV1::maximumPathBytes) return false;
  // Safe on front() only because the empty path has already been refused above.
  if (path.front() != '/') return false;
  // A bare trailing "?" is refused too, not just a query with content.
  if (path.find_first_of("?#") != std::string_view::npos) return false;
  return !holdsControlOrFormat(path);
}

}  // namespace

void RuntimeResourcePlanV1::validate() const {
  const bool valid = memoryBytes >= minimumMemoryBytes && memoryBytes <= maximumMemoryBytes &&
                     cpuMilliCores >= minimumCpuMilliCores &&
                     cpuMilliCores <= maximumCpuMilliCores &&
                     ephemeralDiskBytes >= minimumEphemeralDiskBytes &&
                     ephemeralDiskBytes <= maximumEphemeralDiskBytes;
  if (!valid) throw RuntimePlanValidationError("service.resources");
}

void RuntimeHealthCheckV1::validate() const {
  // The timeout has no maximum of its own: it may equal the interval but not exceed it, which caps
  // it at 300 as well. The status bounds are inclusive, so 200 and 200 accept exactly one status.
  const bool valid =
      isValidHealthPath(path) && initialDelaySeconds <= maximumInitialDelaySeconds &&
      intervalSeconds >= 1 && intervalSeconds <= maximumIntervalSeconds && timeoutSeconds >= 1 &&
      timeoutSeconds <= intervalSeconds && failureThreshold >= 1 &&
      failureThreshold <= maximumFailureThreshold && successStatusLowerBound >= lowestStatus &&
      successStatusLowerBound <= highestStatus && successStatusUpperBound <= highestStatus &&
      successStatusUpperBound >= successStatusLowerBound;
  if (!valid) throw RuntimePlanValidationError("service.health");
}

void RuntimeApplicationServiceV1::validate() const {
  // Zero is the only 16-bit value refused, and also the default, so a service whose port was never
  // set fails here.
  if (internalPort == 0) throw RuntimePlanValidationError("service.internal_port");
  resources.validate();
  health.validate();
  // An absent command skips the check, whereas a present but empty list fails it.
  if (startCommand && !isValidStartCommand(*startCommand)) {
    throw RuntimePlanValidationError("service.start_command");
  }
}

void to_json(Json& out, const RuntimeResourcePlanV1& value) {
  out = Json::object();
  putField(out, "memory_bytes", value.memoryBytes);
  putField(out, "cpu_millicores", value.cpuMilliCores);
  putField(out, "ephemeral_disk_bytes", value.ephemeralDiskBytes);
}

void from_json(const Json& in, RuntimeResourcePlanV1& value) {
  value.memoryBytes = requireField<std::uint64_t>(in, "memory_bytes");
  value.cpuMilliCores = requireField<std::uint32_t>(in, "cpu_millicores");
  value.ephemeralDiskBytes = requireField<std::uint64_t>(in, "ephemeral_disk_bytes");
}

void to_json(Json& out, const RuntimeHealthCheckV1& value) {
  out = Json::object();
  putField(out, "path", value.path);
  putField(out, "initial_delay_seconds", value.initialDelaySeconds);
  putField(out, "interval_seconds", value.intervalSeconds);
  putField(out, "timeout_seconds", value.timeoutSeconds);
  putField(out, "failure_threshold", value.failureThreshold);
  putField(out, "success_status_lower_bound", value.successStatusLowerBound);
  putField(out, "success_status_upper_bound", value.successStatusUpperBound);
}

void from_json(const Json& in, RuntimeHealthCheckV1& value) {
  value.path = requireField<std::string>(in, "path");
  value.initialDelaySeconds = requireField<std::uint16_t>(in, "initial_delay_seconds");
  value.intervalSeconds = requireField<std::uint16_t>(in, "interval_seconds");
  value.timeoutSeconds = requireField<std::uint16_t>(in, "timeout_seconds");
  value.failureThreshold = requireField<std::uint8_t>(in, "failure_threshold");
  value.successStatusLowerBound = requireField<std::uint16_t>(in, "success_status_lower_bound");
  value.successStatusUpperBound = requireField<std::uint16_t>(in, "success_status_upper_bound");
}

void to_json(Json& out, const RuntimeApplicationServiceV1& value) {
  out = Json::object();
  putField(out, "internal_port", value.internalPort);
  putField(out, "resources", value.resources);
  putField(out, "health", value.health);
  // Leaves the key out when there is no command, instead of writing null.
  putOptional(out, "start_command", value.startCommand);
}

void from_json(const Json& in, RuntimeApplicationServiceV1& value) {
  value.internalPort = requireField<std::uint16_t>(in, "internal_port");
  value.resources = requireField<RuntimeResourcePlanV1>(in, "resources");
  value.health = requireField<RuntimeHealthCheckV1>(in, "health");
  // A missing key and an explicit null both give nullopt; a value of another type, such as plain
  // text, is a decoding error.
  value.startCommand = optionalField<std::vector<std::string>>(in, "start_command");
}

}  // namespace corvel
