// The persisted record of one application container and the Docker objects around it: its
// network, the ingress and egress proxies with their networks, the runtime-secrets volume, the
// egress policy it started with and, for a runtime-plan release, the plan and its datastore and
// database mounts. The record has no version key of its own: it grows by optional fields, and
// `securityProfileVersion` versions the container layout, not the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/records/database_plan_activation_records.h"
#include "agent/records/datastore_switch_records.h"
#include "shared/agent/deployment_summary.h"
#include "shared/database/database_attachment.h"
#include "shared/foundation/app_resources.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"
#include "shared/plan/egress_plan.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_kinds.h"

namespace tavrin {

using corvel::Json;
using corvel::Timestamp;

/// One allowed egress destination as the deployment recorded it; the rule of the canonical
/// egress policy has exactly the plan rule's fields and JSON form.
using DockerRecordedEgressRule = corvel::RuntimeEgressRuleV1;

/// "/data/tavrin-databases/" + the first 24 hex digits of SHA-256(attachmentId) +
/// "/tavrin.sqlite". Throws candidateUnavailable (1313) for an id that is not 1 to 128 bytes
/// or holds a control character.
std::string runtimeDatabaseSQLiteMountPath(std::string_view attachmentId);

/// A managed SQLite database volume mounted into a plan release. All five keys are required.
struct RuntimeDatabaseSQLiteMountV2 {
  std::string databaseId;
  std::string attachmentId;
  std::string volumeName;
  std::string sqlitePath;
  bool readOnly = false;

  /// Checks the mount against the attachment it serves: a managed SQLite attachment with the
  /// same ids and path, the path the managed one of the attachment, a safe volume name.
  /// Throws candidateUnavailable (1313) "The runtime candidate could not be prepared safely.".
  void validate(const corvel::RuntimeDatabaseAttachmentV2& attachment) const;

  bool operator==(const RuntimeDatabaseSQLiteMountV2&) const = default;
};

void to_json(Json& out, const RuntimeDatabaseSQLiteMountV2& value);
void from_json(const Json& in, RuntimeDatabaseSQLiteMountV2& value);

/// The record of one deployed application container. JSON keys are the field names; the eleven
/// required ones are appId, providerInstance, containerName, imageReference, networkName,
/// state, versionId, ociDigest, resources, internalPort and updatedAt. Absent optionals are
/// left out, null reads as absent, unknown keys are dropped.
struct DockerDeploymentRecord {
  std::optional<std::string> workspaceId = std::nullopt;
  std::string appId;
  std::string providerInstance;  // names the record file
  std::string containerName;
  std::string imageReference;
  std::string networkName;
  std::optional<std::string> ingressProxyContainerName = std::nullopt;
  std::optional<std::string> ingressProxyImageReference = std::nullopt;
  std::optional<std::string> ingressNetworkName = std::nullopt;
  std::optional<std::string> egressProxyContainerName = std::nullopt;
  std::optional<std::string> egressProxyImageReference = std::nullopt;
  std::optional<std::string> egressNetworkName = std::nullopt;
  std::optional<std::string> runtimeSecretsVolumeName = std::nullopt;
  /// "deny_all", "allow_list", "public_https" or "legacy_public".
  std::optional<std::string> egressPolicyMode = std::nullopt;
  std::optional<std::vector<DockerRecordedEgressRule>> egressPolicyRules = std::nullopt;
  std::optional<std::string> egressPolicySHA256 = std::nullopt;
  std::optional<std::string> transparentEgressIPv4 = std::nullopt;
  std::optional<std::string> transparentEgressSubnet = std::nullopt;
  std::string state;  // "running", "stopped" or "quarantined"; not checked here
  std::optional<std::int64_t> localPort = std::nullopt;
  std::string versionId;
  std::string ociDigest;
  std::optional<std::string> framework = std::nullopt;
  corvel::AppResources resources;
  std::int64_t internalPort = 0;
  std::optional<std::int64_t> securityProfileVersion = std::nullopt;  // 1 to 5; new records 5
  Timestamp updatedAt;
  std::optional<std::string> localRecordId = std::nullopt;
  std::optional<std::string> controlPlaneAppId = std::nullopt;
  std::optional<std::string> runtimeApplicationId = std::nullopt;
  std::optional<std::string> releaseId = std::nullopt;
  std::optional<std::string> runtimeInstanceId = std::nullopt;
  std::optional<std::string> providerInstanceId = std::nullopt;
  std::optional<std::string> datastoreId = std::nullopt;
  std::optional<std::string> routeBindingId = std::nullopt;
  std::optional<std::uint64_t> runtimePlanGeneration = std::nullopt;
  std::optional<std::string> runtimePlanOperationId = std::nullopt;
  std::optional<std::string> runtimePlanHash = std::nullopt;
  std::optional<corvel::RuntimePlanV1> runtimePlan = std::nullopt;
  std::optional<std::string> runtimePlanV2Hash = std::nullopt;
  std::optional<std::vector<std::string>> runtimePlanDatabaseBindingNamesV2 = std::nullopt;
  std::optional<std::vector<RuntimeDatabasePrivateDNSRecordV2>> runtimePlanPrivateDNSV2 =
      std::nullopt;
  std::optional<std::vector<RuntimeDatabaseSQLiteMountV2>> runtimePlanSQLiteMountsV2 = std::nullopt;
  std::optional<RuntimePlanDatastoreAttachment> runtimePlanDatastoreAttachment = std::nullopt;
  std::optional<std::uint64_t> runtimePlanWriterLeaseGeneration = std::nullopt;
  std::optional<std::string> runtimePlanWriterLeaseToken = std::nullopt;

  /// The shared summary clients see; never fails (an intent hash that cannot be computed is
  /// left out).
  corvel::RuntimeDeploymentSummary summary() const;

  /// True when the record describes its Docker objects completely enough, for its layout
  /// version, for the agent to prove they are its own and act on them.
  bool hasCompleteOwnershipMetadata() const;

  bool operator==(const DockerDeploymentRecord&) const = default;
};

void to_json(Json& out, const DockerDeploymentRecord& value);
void from_json(const Json& in, DockerDeploymentRecord& value);

/// One summary per record, newest `updatedAt` first; equal times keep the records' order
/// (the store's file-name order).
std::vector<corvel::RuntimeDeploymentSummary> deploymentSummariesNewestFirst(
    const std::vector<DockerDeploymentRecord>& records);

}  // namespace tavrin
