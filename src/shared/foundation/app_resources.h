// The resource allowance of an application and the backend's software-update plan for this Mac.
// JSON keys are the field names (camelCase); every key is required. No ranges are checked here:
// each operation that applies an allowance checks its own bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

struct AppResources {
  std::int64_t memoryMB = 0;  // mebibytes
  double cpuCores = 0;        // fractions of a core allowed
  std::int64_t diskGB = 0;

  /// What a new web application starts with: 512 MiB, one core, 2 GB.
  static AppResources defaultWebApp() { return {.memoryMB = 512, .cpuCores = 1.0, .diskGB = 2}; }

  bool operator==(const AppResources&) const = default;
};

void to_json(Json& out, const AppResources& value);
void from_json(const Json& in, AppResources& value);

struct UpdatePlan {
  std::string status;                // e.g. "ready", "blocked"
  std::string channel;               // e.g. "stable"
  std::vector<std::string> missing;  // "mac_app", "runtime_agent", "gateway" lacking metadata

  bool operator==(const UpdatePlan&) const = default;
};

void to_json(Json& out, const UpdatePlan& value);
void from_json(const Json& in, UpdatePlan& value);

}  // namespace corvel
