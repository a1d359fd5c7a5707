// The answer to a deployment list request: the current deployments and, optionally, the release
// history of the Mac's managed applications. Unlike the summaries beside them, history entries
// use their field names (camelCase) as JSON keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/agent/deployment_summary.h"
#include "shared/database/database_attachment.h"
#include "shared/foundation/app_resources.h"
#include "shared/foundation/json.h"

namespace corvel {

/// One release of one application, as the agent's journal and the release's stored plan record
/// it. Identifiers are lookup keys for the desktop's merge, never names or paths.
struct RuntimeDeploymentHistoryEntry {
  std::string releaseId;
  std::string runtimeApplicationId;
  std::string controlPlaneAppId;
  /// "candidate", "active", "previous", "retired", "failed" or "ambiguous"; kept as text.
  std::string role;
  bool wasActivated = false;  // the outcome has been recorded with the backend
  Timestamp createdAt;
  Timestamp updatedAt;
  std::string capsuleId;       // empty when the plan has none, never absent
  std::string artifactDigest;  // empty when none is recorded
  AppResources resources;
  std::int64_t internalPort = 0;
  std::optional<std::string> runtimeInstanceId = std::nullopt;
  std::optional<std::string> providerInstanceId = std::nullopt;
  std::optional<std::vector<RuntimeDatabaseAttachmentV2>> databaseAttachments = std::nullopt;

  /// A plan's limits as a history entry shows them: memory and disk rounded up to whole MiB and
  /// GiB, CPU as millicores / 1000.
  static AppResources resourcesFromPlanLimits(std::int64_t memoryBytes, std::int64_t cpuMillicores,
                                              std::int64_t ephemeralDiskBytes);

  bool operator==(const RuntimeDeploymentHistoryEntry&) const = default;
};

void to_json(Json& out, const RuntimeDeploymentHistoryEntry& value);
void from_json(const Json& in, RuntimeDeploymentHistoryEntry& value);

struct RuntimeDeploymentList {
  std::vector<RuntimeDeploymentSummary> items;
  /// Newest first. Absent means the agent sent none; empty means there is none.
  std::optional<std::vector<RuntimeDeploymentHistoryEntry>> history = std::nullopt;

  bool operator==(const RuntimeDeploymentList&) const = default;
};

void to_json(Json& out, const RuntimeDeploymentList& value);
void from_json(const Json& in, RuntimeDeploymentList& value);

}  // namespace corvel
