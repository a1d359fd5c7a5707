// Payloads of the logs and metrics exchanges: what a deployed application wrote and one reading
// of its container's resource use. The records check nothing themselves; the agent enforces the
// bounds of a logs request before it asks the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

struct RuntimeLogsRequest {
  static constexpr std::int64_t minimumTail = 1;
  static constexpr std::int64_t maximumTail = 2000;
  /// How far after the agent's clock `since` may lie, for clocks that differ a little.
  static constexpr std::chrono::seconds maximumSinceAhead{5};

  /// A deployment the agent recorded and owns; a lookup key, never a container name as given.
  std::string providerInstance;
  std::int64_t tail = 0;  // the most recent lines to return
  std::optional<Timestamp> since = std::nullopt;

  bool operator==(const RuntimeLogsRequest&) const = default;
};

void to_json(Json& out, const RuntimeLogsRequest& value);
void from_json(const Json& in, RuntimeLogsRequest& value);

struct RuntimeLogLine {
  /// From 0 without gaps: all standard output lines first, then standard error; not time order.
  std::int64_t sequence = 0;
  std::string stream;                                 // "stdout" or "stderr"
  std::optional<Timestamp> timestamp = std::nullopt;  // absent when the engine's time did not read
  std::string message;

  /// The identity in lists, never encoded: "<sequence>-<seconds since 1970>", the seconds in the
  /// shortest form that reads back as the same double, whole numbers with ".0" ("3-0.0" without
  /// a timestamp).
  std::string id() const;

  bool operator==(const RuntimeLogLine&) const = default;
};

void to_json(Json& out, const RuntimeLogLine& value);
void from_json(const Json& in, RuntimeLogLine& value);

struct RuntimeLogsResult {
  std::vector<RuntimeLogLine> lines;  // ordered by sequence

  bool operator==(const RuntimeLogsResult&) const = default;
};

void to_json(Json& out, const RuntimeLogsResult& value);
void from_json(const Json& in, RuntimeLogsResult& value);

/// One reading of the engine's statistics. Each figure is absent when the engine gave no readable
/// value; text figures are kept as the engine wrote them, units included.
struct RuntimeMetricsResult {
  std::optional<double> cpuPercent = std::nullopt;
  std::optional<double> memoryPercent = std::nullopt;
  std::optional<std::string> memoryUsage = std::nullopt;  // before " / "
  std::optional<std::string> memoryLimit = std::nullopt;  // after " / ", absent without one
  std::optional<std::string> networkIO = std::nullopt;
  std::optional<std::string> blockIO = std::nullopt;
  std::optional<std::int64_t> pids = std::nullopt;

  bool operator==(const RuntimeMetricsResult&) const = default;
};

void to_json(Json& out, const RuntimeMetricsResult& value);
void from_json(const Json& in, RuntimeMetricsResult& value);

}  // namespace corvel
