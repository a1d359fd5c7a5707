// The service block of a runtime plan: how the agent runs a release's container once it is built
// (internal port, resource limits, health check of a candidate, optional start command).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

/// Resource limits of the application's container.
struct RuntimeResourcePlanV1 {
  std::uint64_t memoryBytes = 0;
  std::uint32_t cpuMilliCores = 0;  // thousandths of one CPU
  std::uint64_t ephemeralDiskBytes = 0;

  static constexpr std::uint64_t minimumMemoryBytes = 128ULL * 1024 * 1024;
  static constexpr std::uint64_t maximumMemoryBytes = 64ULL * 1024 * 1024 * 1024;
  static constexpr std::uint32_t minimumCpuMilliCores = 100;
  static constexpr std::uint32_t maximumCpuMilliCores = 16000;
  static constexpr std::uint64_t minimumEphemeralDiskBytes = 1024ULL * 1024 * 1024;
  static constexpr std::uint64_t maximumEphemeralDiskBytes = 1024ULL * 1024 * 1024 * 1024;

  /// Throws RuntimePlanValidationError("service.resources") when a bound (all inclusive) fails.
  void validate() const;

  bool operator==(const RuntimeResourcePlanV1&) const = default;
};

void to_json(Json& out, const RuntimeResourcePlanV1& value);
void from_json(const Json& in, RuntimeResourcePlanV1& value);

/// The HTTP probe a candidate release must pass before it becomes active.
struct RuntimeHealthCheckV1 {
  std::string path;  // absolute HTTP path, no query or fragment
  std::uint16_t initialDelaySeconds = 0;
  std::uint16_t intervalSeconds = 0;
  std::uint16_t timeoutSeconds = 0;
  std::uint8_t failureThreshold = 0;
  std::uint16_t successStatusLowerBound = 0;
  std::uint16_t successStatusUpperBound = 0;  // inclusive

  static constexpr std::size_t maximumPathBytes = 256;
  static constexpr std::uint16_t maximumInitialDelaySeconds = 300;
  static constexpr std::uint16_t maximumIntervalSeconds = 300;
  static constexpr std::uint8_t maximumFailureThreshold = 100;
  static constexpr std::uint16_t lowestStatus = 100;
  static constexpr std::uint16_t highestStatus = 599;

  /// Throws RuntimePlanValidationError("service.health") when any rule fails.
  void validate() const;

  bool operator==(const RuntimeHealthCheckV1&) const = default;
};

void to_json(Json& out, const RuntimeHealthCheckV1& value);
void from_json(const Json& in, RuntimeHealthCheckV1& value);

struct RuntimeApplicationServiceV1 {
  std::uint16_t internalPort = 0;  // where the application listens inside its container
  RuntimeResourcePlanV1 resources;
  RuntimeHealthCheckV1 health;
  /// Replaces the image's own command when present. An argument vector handed to the container
  /// runtime as is: it never becomes a shell string.
  std::optional<std::vector<std::string>> startCommand = std::nullopt;

  static constexpr std::size_t maximumStartCommandArguments = 64;
  static constexpr std::size_t maximumStartCommandBytes = 32768;

  /// Throws RuntimePlanValidationError for the first failing part: "service.internal_port",
  /// "service.resources", "service.health" or "service.start_command".
  void validate() const;

  bool operator==(const RuntimeApplicationServiceV1&) const = default;
};

void to_json(Json& out, const RuntimeApplicationServiceV1& value);
void from_json(const Json& in, RuntimeApplicationServiceV1& value);

}  // namespace corvel
