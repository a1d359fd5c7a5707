// How the agent describes what runs on the Mac: one row per deployment, and the small
// vocabularies of a runtime-plan deployment's outcome (lifecycle, image inspection, rollback
// readiness). The agent fills them in; the shared code only holds, encodes and compares them, so
// none of these records checks itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/database/database_attachment.h"
#include "shared/foundation/app_resources.h"
#include "shared/foundation/json.h"
#include "shared/plan/inspection.h"

namespace corvel {

enum class RuntimeDeploymentLifecycleV1 { prepared, ready, active, failed };

inline constexpr std::pair<RuntimeDeploymentLifecycleV1, std::string_view>
    kRuntimeDeploymentLifecycleV1Names[] = {
        {RuntimeDeploymentLifecycleV1::prepared, "prepared"},
        {RuntimeDeploymentLifecycleV1::ready, "ready"},
        {RuntimeDeploymentLifecycleV1::active, "active"},
        {RuntimeDeploymentLifecycleV1::failed, "failed"},
};
constexpr const auto& enumNames(EnumTag<RuntimeDeploymentLifecycleV1>) {
  return kRuntimeDeploymentLifecycleV1Names;
}

/// Whether the application could go back after a deployment. `runtimeReady` may be true with no
/// previous instance named: the journal no longer holds the previous release's record.
struct RuntimeRollbackReadinessV1 {
  bool runtimeReady = false;
  bool dataReady = false;
  std::optional<std::string> previousRuntimeInstanceId = std::nullopt;

  bool operator==(const RuntimeRollbackReadinessV1&) const = default;
};

void to_json(Json& out, const RuntimeRollbackReadinessV1& value);
void from_json(const Json& in, RuntimeRollbackReadinessV1& value);

/// One deployment on the Mac as the agent last recorded it. Every stop, start, delete and
/// resource request names it by `providerInstance`. The identifiers here are lookup keys as
/// reported by the agent; clients never turn them into a path, a label or a command argument.
struct RuntimeDeploymentSummary {
  std::string appId;
  std::string providerInstance;
  std::string containerName;
  std::string imageReference;
  /// A lowercase word ("running", "stopped", "created", "exited", "paused"); any text is kept.
  std::string state;
  /// Absolute URL text (http://127.0.0.1:<port>/); absent when no local port is published.
  std::optional<std::string> localURL = std::nullopt;
  std::string versionId;
  std::string ociDigest;
  std::optional<std::string> framework = std::nullopt;
  AppResources resources;
  std::int64_t internalPort = 0;
  Timestamp updatedAt;
  std::optional<std::string> localRecordId = std::nullopt;
  std::optional<std::string> controlPlaneAppId = std::nullopt;
  std::optional<std::string> runtimeApplicationId = std::nullopt;
  std::optional<std::string> releaseId = std::nullopt;
  std::optional<std::string> runtimeInstanceId = std::nullopt;
  std::optional<std::string> providerInstanceId = std::nullopt;
  std::optional<std::string> datastoreId = std::nullopt;
  std::optional<std::string> routeBindingId = std::nullopt;
  std::optional<std::string> controlPlaneCapsuleId = std::nullopt;
  std::optional<std::string> displayName = std::nullopt;
  std::optional<std::string> publicURL = std::nullopt;  // absolute URL text
  std::optional<std::vector<RuntimeDatabaseAttachmentV2>> activeDatabaseAttachments = std::nullopt;
  /// The runtime plan's deployment-intent hash; equal to a newly prepared plan's hash when a
  /// redeployment would change nothing.
  std::optional<std::string> deploymentIntentHash = std::nullopt;

  const std::string& id() const { return providerInstance; }

  bool operator==(const RuntimeDeploymentSummary&) const = default;
};

/// Decoding fails on a URL field whose text is not an absolute URL; the text itself is kept as
/// written.
void to_json(Json& out, const RuntimeDeploymentSummary& value);
void from_json(const Json& in, RuntimeDeploymentSummary& value);

}  // namespace corvel
