/*
 * Converts deployment lists and their release history to JSON and back, and turns a plan's byte
 * and millicore limits into the units a history entry shows. Encoding leaves out an optional field
 * that has no value, while decoding throws on a required field that is missing or of the wrong
 * type. A list decodes its rows through their own from_json, so one bad row fails the whole list.
 */
#include "shared/agent/deployment_history.h"

namespace corvel {
namespace {

constexpr std::int64_t kBytesPerMiB = 1048576;
constexpr std::int64_t kBytesPerGiB = 1073741824;

// (bytes + unit - 1) / unit, without overflowing near the top of the range.
std::int64_t roundedUp(std::int64_t bytes, std::int64_t unit) {
  // Adding a positive unit to a negative count cannot overflow, so the plain sum will do here.
  if (bytes < 0) return (bytes + unit - 1) / unit;
  // Divides first, so nothing is added to bytes. For 536870913 bytes in MiB this gives 512 with
  // remainder 1, hence 513; 0 bytes stay 0.
  return bytes / unit + (bytes % unit != 0 ? 1 : 0);
}

}  // namespace

AppResources RuntimeDeploymentHistoryEntry::resourcesFromPlanLimits(
    std::int64_t memoryBytes, std::int64_t cpuMillicores, std::int64_t ephemeralDiskBytes) {
  // The cast comes before the division to keep the fraction: 1500 millicores give 1.5, where
  // integer division would give 1.
  return {.memoryMB = roundedUp(memoryBytes, kBytesPerMiB),
          .cpuCores = static_cast<double>(cpuMillicores) / 1000.0,
          .diskGB = roundedUp(ephemeralDiskBytes, kBytesPerGiB)};
}

void to_json(Json& out, const RuntimeDeploymentHistoryEntry& value) {
  putField(out, "releaseId", value.releaseId);
  putField(out, "runtimeApplicationId", value.runtimeApplicationId);
  putField(out, "controlPlaneAppId", value.controlPlaneAppId);
  putField(out, "role", value.role);
  putField(out, "wasActivated", value.wasActivated);
  putField(out, "createdAt", value.createdAt);
  putField(out, "updatedAt", value.updatedAt);
  putField(out, "capsuleId", value.capsuleId);
  putField(out, "artifactDigest", value.artifactDigest);
  putField(out, "resources", value.resources);
  putField(out, "internalPort", value.internalPort);
  putOptional(out, "runtimeInstanceId", value.runtimeInstanceId);
  putOptional(out, "providerInstanceId", value.providerInstanceId);
  putOptional(out, "databaseAttachments", value.databaseAttachments);
}

void from_json(const Json& in, RuntimeDeploymentHistoryEntry& value) {
  // Fields are filled one after another, so if a later one throws, value is left partly updated.
  value.releaseId = requireField<std::string>(in, "releaseId");
  value.runtimeApplicationId = requireField<std::string>(in, "runtimeApplicationId");
  value.controlPlaneAppId = requireField<std::string>(in, "controlPlaneAppId");
  value.role = requireField<std::string>(in, "role");
  value.wasActivated = requireField<bool>(in, "wasActivated");
  value.createdAt = requireField<Timestamp>(in, "createdAt");
  value.updatedAt = requireField<Timestamp>(in, "updatedAt");
  value.capsuleId = requireField<std::string>(in, "capsuleId");
  value.artifactDigest = requireField<std::string>(in, "artifactDigest");
  value.resources = requireField<AppResources>(in, "resources");
  value.internalPort = requireField<std::int64_t>(in, "internalPort");
  // From here on, absent and null both read as no value; for the fields above, either one throws.
  value.runtimeInstanceId = optionalField<std::string>(in, "runtimeInstanceId");
  value.providerInstanceId = optionalField<std::string>(in, "providerInstanceId");
  value.databaseAttachments =
      optionalField<std::vector<RuntimeDatabaseAttachmentV2>>(in, "databaseAttachments");
}

void to_json(Json& out, const RuntimeDeploymentList& value) {
  putField(out, "items", value.items);
  // An empty history is still written, as [], which keeps it apart from no history at all.
  putOptional(out, "history", value.history);
}

void from_json(const Json& in, RuntimeDeploymentList& value) {
  value.items = requireField<std::vector<RuntimeDeploymentSummary>>(in, "items");
  value.history = optionalField<std::vector<RuntimeDeploymentHistoryEntry>>(in, "history");
}

}  // namespace corvel
