/*
 * Keeps one deployment's record in JSON, turns it into the summary that clients see, and decides
 * whether it describes its Docker objects fully enough. Decoding checks only that keys are present
 * and have the right type. Judging the content is left to two separate steps:
 * `hasCompleteOwnershipMetadata` for the record, and `validate` for a SQLite mount measured
 * against its attachment. The mount path is computed from the attachment id, and `validate`
 * computes it again instead of relying on the stored text. Both `to_json` and `from_json` spell
 * out the same key names by hand, so a field has to be added to the two together or it is lost
 * between a write and the next read.
 */
#include "agent/docker/docker_deployment_record.h"

#include <algorithm>

#include "agent/docker/docker_inspection_queries.h"
#include "agent/host/identifier_policy.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using corvel::optionalField;
using corvel::putField;
using corvel::putOptional;
using corvel::requireField;

// Builds the error but does not throw it, so each failed check reads as a plain `throw` at its own
// place. The checks here share this one case, so a caller cannot tell from the error which of them
// failed.
DockerRuntimePlanAdapterError candidateUnavailable() {
  return DockerRuntimePlanAdapterError(DockerRuntimePlanAdapterError::Case::candidateUnavailable);
}

// The loop variable is unsigned on purpose. Where plain `char` is signed, a UTF-8 byte such as
// 0xC3 would be -61, compare below 0x20 and be refused as a control character; as unsigned it is
// 195 and passes. Space (0x20) passes, DEL (0x7f) does not.
bool holdsControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string runtimeDatabaseSQLiteMountPath(std::string_view attachmentId) {
  // The size counts bytes, not characters: 128 pass, 129 throw. An empty id has to be refused
  // here, because it too has a digest and would otherwise yield a normal-looking path.
  if (attachmentId.empty() || attachmentId.size() > 128 || holdsControlCharacter(attachmentId)) {
    throw candidateUnavailable();
  }
  // Hashing gives a directory name of fixed length made of hex digits alone, so an id such as
  // "a/b" adds no path separator. The same id gives the same path each time, which `validate`
  // depends on. Changing the prefix, the 24 digits or the file name would make mounts already
  // stored fail that check.
  const std::string token = corvel::hexLower(corvel::sha256(attachmentId));
  return "/data/tavrin-databases/" + token.substr(0, 24) + "/tavrin.sqlite";
}

// Returns quietly when the mount fits and throws at the first mismatch. `readOnly` takes no part
// in the comparison, so either value passes.
void RuntimeDatabaseSQLiteMountV2::validate(
    const corvel::RuntimeDatabaseAttachmentV2& attachment) const {
  if (attachment.kind != corvel::RuntimeDatabaseKindV2::sqlite ||
      attachment.mode != corvel::RuntimeDatabaseModeV2::managed) {
    throw candidateUnavailable();
  }
  if (attachment.databaseId != databaseId || attachment.attachmentId != attachmentId) {
    throw candidateUnavailable();
  }
  // The attachment's path is optional, so its presence is tested before it is dereferenced; an
  // attachment without a path is refused.
  if (!attachment.sqlitePath || *attachment.sqlitePath != sqlitePath) throw candidateUnavailable();
  // Equal paths on both sides are not enough: if mount and attachment both said "/data/x.db", the
  // line above would pass. Recomputing the path from the id ties both to the managed location.
  if (sqlitePath != runtimeDatabaseSQLiteMountPath(attachmentId)) throw candidateUnavailable();
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(volumeName)) throw candidateUnavailable();
}

void to_json(Json& out, const RuntimeDatabaseSQLiteMountV2& value) {
  putField(out, "databaseId", value.databaseId);
  putField(out, "attachmentId", value.attachmentId);
  putField(out, "volumeName", value.volumeName);
  putField(out, "sqlitePath", value.sqlitePath);
  putField(out, "readOnly", value.readOnly);
}

// Fills the struct without calling `validate`, since the attachment to compare with is not at hand
// here. `readOnly` is required although the struct has a default, so a mount that lacks the key
// fails to decode and does not silently become writable.
void from_json(const Json& in, RuntimeDatabaseSQLiteMountV2& value) {
  value.databaseId = requireField<std::string>(in, "databaseId");
  value.attachmentId = requireField<std::string>(in, "attachmentId");
  value.volumeName = requireField<std::string>(in, "volumeName");
  value.sqlitePath = requireField<std::string>(in, "sqlitePath");
  value.readOnly = requireField<bool>(in, "readOnly");
}

corvel::RuntimeDeploymentSummary DockerDeploymentRecord::summary() const {
  corvel::RuntimeDeploymentSummary out;
  out.appId = appId;
  out.providerInstance = providerInstance;
  out.containerName = containerName;
  out.imageReference = imageReference;
  out.state = state;
  if (localPort) out.localURL = "http://127.0.0.1:" + std::to_string(*localPort) + "/";
  out.versionId = versionId;
  out.ociDigest = ociDigest;
  out.framework = framework;
  out.resources = resources;
  out.internalPort = internalPort;
  out.updatedAt = updatedAt;
  out.localRecordId = localRecordId;
  out.controlPlaneAppId = controlPlaneAppId;
  out.runtimeApplicationId = runtimeApplicationId.value_or(appId);
  out.releaseId = releaseId.value_or(versionId);
  out.runtimeInstanceId = runtimeInstanceId;
  out.providerInstanceId = providerInstanceId.value_or(providerInstance);
  out.datastoreId = datastoreId;
  out.routeBindingId = routeBindingId;
  if (runtimePlan) {
    // These two plain copies come before the hash is attempted, so a plan that fails validation
    // still contributes its capsule id and display name.
    out.controlPlaneCapsuleId = runtimePlan->identity.controlPlaneCapsuleId;
    out.displayName = runtimePlan->displayName;
    try {
      out.deploymentIntentHash = runtimePlan->deploymentIntentHash();
    } catch (const corvel::CorvelError&) {
      // A stored plan that no longer validates still lists; it just offers no intent hash.
      out.deploymentIntentHash = std::nullopt;
    }
  }
  return out;
}

std::vector<corvel::RuntimeDeploymentSummary> deploymentSummariesNewestFirst(
    const std::vector<DockerDeploymentRecord>& records) {
  std::vector<corvel::RuntimeDeploymentSummary> summaries;
  summaries.reserve(records.size());
  for (const auto& record : records) summaries.push_back(record.summary());
  // The sort must be stable and the comparison strict: records with equal times count as
  // equivalent and then keep their input order. Times a=1, b=1, c=2 come out as c, a, b.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  return summaries;
}

// Applies the rules of each layout version, and the first broken one returns false. Version 1 has
// no ingress proxy; versions 2 to 5 need one. A secrets volume is allowed from 3, policy mode and
// rules are required from 4, and the ingress network belongs to 5 alone. `egressPolicySHA256` is
// not looked at.
bool DockerDeploymentRecord::hasCompleteOwnershipMetadata() const {
  if (!securityProfileVersion) return false;
  const std::int64_t v = *securityProfileVersion;
  if (v < 1 || v > 5) return false;
  if (!workspaceId || !egressProxyContainerName || !egressProxyImageReference ||
      !egressNetworkName) {
    return false;
  }
  const bool hasIngressProxy = ingressProxyContainerName && ingressProxyImageReference;
  // Not simply the opposite of the line above. If only one of the two proxy fields is set, both
  // flags are false, and the record fails for version 1 as well as for the later ones.
  const bool hasNoIngressProxy = !ingressProxyContainerName && !ingressProxyImageReference;
  if (v == 1 ? !hasNoIngressProxy : !hasIngressProxy) return false;
  if (v <= 2 && runtimeSecretsVolumeName) return false;
  // Tests whether the rules are present, not whether there are some: an empty list passes.
  if (v >= 4 && (!egressPolicyMode || !egressPolicyRules)) return false;
  // The transparent address and subnet go with "public_https" and with nothing else. That mode
  // needs both of them and version 5; under another mode, or with no mode recorded, a single one
  // of them is enough to fail.
  if (egressPolicyMode && *egressPolicyMode == "public_https") {
    if (v != 5 || !transparentEgressIPv4 || !transparentEgressSubnet) return false;
  } else if (transparentEgressIPv4 || transparentEgressSubnet) {
    return false;
  }
  if (v == 5 ? !ingressNetworkName : ingressNetworkName.has_value()) return false;
  return true;
}

void to_json(Json& out, const DockerDeploymentRecord& value) {
  // Starting from a fresh object drops whatever `out` held, so a key left out by `putOptional`
  // cannot survive from earlier content.
  out = Json::object();
  putOptional(out, "workspaceId", value.workspaceId);
  putField(out, "appId", value.appId);
  putField(out, "providerInstance", value.providerInstance);
  putField(out, "containerName", value.containerName);
  putField(out, "imageReference", value.imageReference);
  putField(out, "networkName", value.networkName);
  putOptional(out, "ingressProxyContainerName", value.ingressProxyContainerName);
  putOptional(out, "ingressProxyImageReference", value.ingressProxyImageReference);
  putOptional(out, "ingressNetworkName", value.ingressNetworkName);
  putOptional(out, "egressProxyContainerName", value.egressProxyContainerName);
  putOptional(out, "egressProxyImageReference", value.egressProxyImageReference);
  putOptional(out, "egressNetworkName", value.egressNetworkName);
  putOptional(out, "runtimeSecretsVolumeName", value.runtimeSecretsVolumeName);
  putOptional(out, "egressPolicyMode", value.egressPolicyMode);
  putOptional(out, "egressPolicyRules", value.egressPolicyRules);
  putOptional(out, "egressPolicySHA256", value.egressPolicySHA256);
  putOptional(out, "transparentEgressIPv4", value.transparentEgressIPv4);
  putOptional(out, "transparentEgressSubnet", value.transparentEgressSubnet);
  putField(out, "state", value.state);
  putOptional(out, "localPort", value.localPort);
  putField(out, "versionId", value.versionId);
  putField(out, "ociDigest", value.ociDigest);
  putOptional(out, "framework", value.framework);
  putField(out, "resources", value.resources);
  putField(out, "internalPort", value.internalPort);
  putOptional(out, "securityProfileVersion", value.securityProfileVersion);
  putField(out, "updatedAt", value.updatedAt);
  putOptional(out, "localRecordId", value.localRecordId);
  putOptional(out, "controlPlaneAppId", value.controlPlaneAppId);
  putOptional(out, "runtimeApplicationId", value.runtimeApplicationId);
  putOptional(out, "releaseId", value.releaseId);
  putOptional(out, "runtimeInstanceId", value.runtimeInstanceId);
  putOptional(out, "providerInstanceId", value.providerInstanceId);
  putOptional(out, "datastoreId", value.datastoreId);
  putOptional(out, "routeBindingId", value.routeBindingId);
  putOptional(out, "runtimePlanGeneration", value.runtimePlanGeneration);
  putOptional(out, "runtimePlanOperationId", value.runtimePlanOperationId);
  putOptional(out, "runtimePlanHash", value.runtimePlanHash);
  putOptional(out, "runtimePlan", value.runtimePlan);
  putOptional(out, "runtimePlanV2Hash", value.runtimePlanV2Hash);
  putOptional(out, "runtimePlanDatabaseBindingNamesV2", value.runtimePlanDatabaseBindingNamesV2);
  putOptional(out, "runtimePlanPrivateDNSV2", value.runtimePlanPrivateDNSV2);
  putOptional(out, "runtimePlanSQLiteMountsV2", value.runtimePlanSQLiteMountsV2);
  putOptional(out, "runtimePlanDatastoreAttachment", value.runtimePlanDatastoreAttachment);
  putOptional(out, "runtimePlanWriterLeaseGeneration", value.runtimePlanWriterLeaseGeneration);
  putOptional(out, "runtimePlanWriterLeaseToken", value.runtimePlanWriterLeaseToken);
}

// Assigns every member, so an absent optional also clears what `value` held before. A failure
// throws midway and leaves the earlier members already overwritten. Values are not judged here:
// version 6 decodes and is turned down later by `hasCompleteOwnershipMetadata`. A new field should
// be read with `optionalField`, because a required one would make records written without it
// unreadable.
void from_json(const Json& in, DockerDeploymentRecord& value) {
  using Strings = std::vector<std::string>;
  value.workspaceId = optionalField<std::string>(in, "workspaceId");
  value.appId = requireField<std::string>(in, "appId");
  value.providerInstance = requireField<std::string>(in, "providerInstance");
  value.containerName = requireField<std::string>(in, "containerName");
  value.imageReference = requireField<std::string>(in, "imageReference");
  value.networkName = requireField<std::string>(in, "networkName");
  value.ingressProxyContainerName = optionalField<std::string>(in, "ingressProxyContainerName");
  value.ingressProxyImageReference = optionalField<std::string>(in, "ingressProxyImageReference");
  value.ingressNetworkName = optionalField<std::string>(in, "ingressNetworkName");
  value.egressProxyContainerName = optionalField<std::string>(in, "egressProxyContainerName");
  value.egressProxyImageReference = optionalField<std::string>(in, "egressProxyImageReference");
  value.egressNetworkName = optionalField<std::string>(in, "egressNetworkName");
  value.runtimeSecretsVolumeName = optionalField<std::string>(in, "runtimeSecretsVolumeName");
  value.egressPolicyMode = optionalField<std::string>(in, "egressPolicyMode");
  value.egressPolicyRules =
      optionalField<std::vector<DockerRecordedEgressRule>>(in, "egressPolicyRules");
  value.egressPolicySHA256 = optionalField<std::string>(in, "egressPolicySHA256");
  value.transparentEgressIPv4 = optionalField<std::string>(in, "transparentEgressIPv4");
  value.transparentEgressSubnet = optionalField<std::string>(in, "transparentEgressSubnet");
  value.state = requireField<std::string>(in, "state");
  value.localPort = optionalField<std::int64_t>(in, "localPort");
  value.versionId = requireField<std::string>(in, "versionId");
  value.ociDigest = requireField<std::string>(in, "ociDigest");
  value.framework = optionalField<std::string>(in, "framework");
  value.resources = requireField<corvel::AppResources>(in, "resources");
  value.internalPort = requireField<std::int64_t>(in, "internalPort");
  value.securityProfileVersion = optionalField<std::int64_t>(in, "securityProfileVersion");
  value.updatedAt = requireField<Timestamp>(in, "updatedAt");
  value.localRecordId = optionalField<std::string>(in, "localRecordId");
  value.controlPlaneAppId = optionalField<std::string>(in, "controlPlaneAppId");
  value.runtimeApplicationId = optionalField<std::string>(in, "runtimeApplicationId");
  value.releaseId = optionalField<std::string>(in, "releaseId");
  value.runtimeInstanceId = optionalField<std::string>(in, "runtimeInstanceId");
  value.providerInstanceId = optionalField<std::string>(in, "providerInstanceId");
  value.datastoreId = optionalField<std::string>(in, "datastoreId");
  value.routeBindingId = optionalField<std::string>(in, "routeBindingId");
  value.runtimePlanGeneration = optionalField<std::uint64_t>(in, "runtimePlanGeneration");
  value.runtimePlanOperationId = optionalField<std::string>(in, "runtimePlanOperationId");
  value.runtimePlanHash = optionalField<std::string>(in, "runtimePlanHash");
  value.runtimePlan = optionalField<corvel::RuntimePlanV1>(in, "runtimePlan");
  value.runtimePlanV2Hash = optionalField<std::string>(in, "runtimePlanV2Hash");
  value.runtimePlanDatabaseBindingNamesV2 =
      optionalField<Strings>(in, "runtimePlanDatabaseBindingNamesV2");
  value.runtimePlanPrivateDNSV2 =
      optionalField<std::vector<RuntimeDatabasePrivateDNSRecordV2>>(in, "runtimePlanPrivateDNSV2");
  value.runtimePlanSQLiteMountsV2 =
      optionalField<std::vector<RuntimeDatabaseSQLiteMountV2>>(in, "runtimePlanSQLiteMountsV2");
  value.runtimePlanDatastoreAttachment =
      optionalField<RuntimePlanDatastoreAttachment>(in, "runtimePlanDatastoreAttachment");
  value.runtimePlanWriterLeaseGeneration =
      optionalField<std::uint64_t>(in, "runtimePlanWriterLeaseGeneration");
  value.runtimePlanWriterLeaseToken = optionalField<std::string>(in, "runtimePlanWriterLeaseToken");
}

}  // namespace tavrin
