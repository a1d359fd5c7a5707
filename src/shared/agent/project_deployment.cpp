/*
 * Converts the plan-less deployment request and its result to and from JSON, and holds the agent's
 * field checks of the request. Decoding settles which keys must be present and whether their
 * values fit the field types, while ranges, identifier rules and agreement between fields wait for
 * requireValidDeployProjectParameters. A decoded request is therefore not yet a valid one. Two
 * methods regroup the flat secret fields into the metadata that the envelopes are proved against.
 */
#include "shared/agent/project_deployment.h"

#include "shared/agent/agent_errors.h"
#include "shared/agent/identifier_rules.h"
#include "shared/foundation/url.h"

namespace corvel {
namespace {

// These limits are inclusive: the checks below accept a value equal to either end.
constexpr std::size_t kMaximumAppNameBytes = 128;
constexpr std::int64_t kMinimumMemoryMB = 128;
constexpr std::int64_t kMaximumMemoryMB = 32768;
constexpr double kMinimumCpuCores = 0.25;
constexpr double kMaximumCpuCores = 16;

// Each refusal in this file goes through here, so they share one error code and differ only in the
// message.
[[noreturn]] void refuse(const char* message) {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest, message);
}

// The message does not tell which parameter failed; callers can only tell parameters from resource
// limits.
void requireParameter(bool condition) {
  if (!condition) refuse("Tavrin refused invalid Docker deployment parameters.");
}

// Only a missing value is excused. A present but empty string is still put to the identifier rule,
// which refuses it.
bool isAbsentOrSafe(const std::optional<std::string>& value) {
  return !value || RuntimeIdentifierPolicy::isSafeIdentifier(*value);
}

}  // namespace

// Copies the three flat fields as they are, without checking them; a wrong value shows only when
// the envelope is compared with the result.
BuildSecretEnvelopeMetadata RuntimeDeployProjectRequest::buildSecretMetadata() const {
  return {.count = buildSecretCount,
          .payloadBytes = buildSecretPayloadBytes,
          .namesSHA256 = buildSecretNamesSHA256};
}

// Carries a digest of the payload besides the one of the names, so a runtime envelope with the
// right names and length but other contents can be told apart.
RuntimeSecretEnvelopeMetadata RuntimeDeployProjectRequest::runtimeSecretMetadata() const {
  return {.count = runtimeSecretCount,
          .payloadBytes = runtimeSecretPayloadBytes,
          .payloadSHA256 = runtimeSecretPayloadSHA256,
          .namesSHA256 = runtimeSecretNamesSHA256};
}

// An absent optional leaves its key out instead of writing null: a request with no optional
// identifiers has 12 keys, a full one 17. The key names must stay the same as those in from_json
// below.
void to_json(Json& out, const RuntimeDeployProjectRequest& value) {
  putField(out, "workspace_id", value.workspaceId);
  putOptional(out, "app_id", value.appId);
  putField(out, "app_name", value.appName);
  putField(out, "version_id", value.versionId);
  putField(out, "internal_port", value.internalPort);
  putField(out, "resources", value.resources);
  putField(out, "build_secret_count", value.buildSecretCount);
  putField(out, "build_secret_payload_bytes", value.buildSecretPayloadBytes);
  putField(out, "build_secret_names_sha256", value.buildSecretNamesSHA256);
  putField(out, "runtime_secret_count", value.runtimeSecretCount);
  putField(out, "runtime_secret_payload_bytes", value.runtimeSecretPayloadBytes);
  putField(out, "runtime_secret_payload_sha256", value.runtimeSecretPayloadSHA256);
  putField(out, "runtime_secret_names_sha256", value.runtimeSecretNamesSHA256);
  putOptional(out, "local_record_id", value.localRecordId);
  putOptional(out, "control_plane_app_id", value.controlPlaneAppId);
  putOptional(out, "runtime_application_id", value.runtimeApplicationId);
  putOptional(out, "release_id", value.releaseId);
}

// Fields are assigned one by one, so an exception midway leaves `value` partly filled. A missing
// or null optional key reads as absent.
void from_json(const Json& in, RuntimeDeployProjectRequest& value) {
  value.workspaceId = requireField<std::string>(in, "workspace_id");
  value.appId = optionalField<std::string>(in, "app_id");
  value.appName = requireField<std::string>(in, "app_name");
  value.versionId = requireField<std::string>(in, "version_id");
  // Read at 64 bits, so a port such as 65536 decodes and is refused later by the range check, with
  // the agent's own error.
  value.internalPort = requireField<std::int64_t>(in, "internal_port");
  value.resources = requireField<AppResources>(in, "resources");
  // The field's 16 bits act as a limit here: a count of 70000 is past 65535 and fails the
  // decoding.
  value.buildSecretCount = requireField<std::uint16_t>(in, "build_secret_count");
  value.buildSecretPayloadBytes = requireField<std::uint64_t>(in, "build_secret_payload_bytes");
  value.buildSecretNamesSHA256 = requireField<std::string>(in, "build_secret_names_sha256");
  value.runtimeSecretCount = requireField<std::uint16_t>(in, "runtime_secret_count");
  value.runtimeSecretPayloadBytes = requireField<std::uint64_t>(in, "runtime_secret_payload_bytes");
  value.runtimeSecretPayloadSHA256 = requireField<std::string>(in, "runtime_secret_payload_sha256");
  value.runtimeSecretNamesSHA256 = requireField<std::string>(in, "runtime_secret_names_sha256");
  value.localRecordId = optionalField<std::string>(in, "local_record_id");
  value.controlPlaneAppId = optionalField<std::string>(in, "control_plane_app_id");
  value.runtimeApplicationId = optionalField<std::string>(in, "runtime_application_id");
  value.releaseId = optionalField<std::string>(in, "release_id");
}

// The first failed check throws, and the resource limits come last: a request with port 0 and 1
// MiB of memory gets the parameter message.
void requireValidDeployProjectParameters(const RuntimeDeployProjectRequest& request,
                                         int directoryDescriptor) {
  using RuntimeIdentifierPolicy::isSafeIdentifier;
  // Descriptor 0 is a valid one; only negative values, the usual mark of no open file, are
  // refused.
  requireParameter(directoryDescriptor >= 0);
  requireParameter(isSafeIdentifier(request.workspaceId));
  // size() counts bytes, not characters, so 64 characters of two bytes each in UTF-8 already fill
  // the limit.
  requireParameter(!request.appName.empty() && request.appName.size() <= kMaximumAppNameBytes);
  requireParameter(isSafeIdentifier(request.versionId));
  requireParameter(isAbsentOrSafe(request.appId) && isAbsentOrSafe(request.localRecordId) &&
                   isAbsentOrSafe(request.controlPlaneAppId) &&
                   isAbsentOrSafe(request.runtimeApplicationId) &&
                   isAbsentOrSafe(request.releaseId));
  // Either identifier may come alone. The comparison is made only when both are present, since
  // reading an empty optional would be undefined behaviour.
  if (request.appId && request.runtimeApplicationId) {
    requireParameter(*request.appId == *request.runtimeApplicationId);
  }
  if (request.releaseId) requireParameter(*request.releaseId == request.versionId);
  requireParameter(request.internalPort >= 1 && request.internalPort <= 65535);

  // The CPU test is a negated range on purpose: each comparison with NaN is false, so `!(...)`
  // turns NaN into a refusal, where `cpuCores < 0.25 || cpuCores > 16` would let it through.
  const auto& resources = request.resources;
  if (resources.memoryMB < kMinimumMemoryMB || resources.memoryMB > kMaximumMemoryMB ||
      !(resources.cpuCores >= kMinimumCpuCores && resources.cpuCores <= kMaximumCpuCores)) {
    refuse("Tavrin refused invalid Docker resource limits.");
  }
}

// The nine fields written with putField are always present; the optional identifiers after them
// appear only when set.
void to_json(Json& out, const RuntimeDeployProjectResult& value) {
  putField(out, "runtime_backend", value.runtimeBackend);
  putField(out, "app_id", value.appId);
  putField(out, "route_binding_id", value.routeBindingId);
  putField(out, "public_url", value.publicURL);
  putField(out, "capsule_id", value.capsuleId);
  putField(out, "version_id", value.versionId);
  putField(out, "generation", value.generation);
  putField(out, "oci_digest", value.ociDigest);
  putField(out, "provider_instance", value.providerInstance);
  putOptional(out, "local_record_id", value.localRecordId);
  putOptional(out, "control_plane_app_id", value.controlPlaneAppId);
  putOptional(out, "runtime_application_id", value.runtimeApplicationId);
  putOptional(out, "release_id", value.releaseId);
  putOptional(out, "runtime_instance_id", value.runtimeInstanceId);
  putOptional(out, "provider_instance_id", value.providerInstanceId);
  putOptional(out, "datastore_id", value.datastoreId);
}

void from_json(const Json& in, RuntimeDeployProjectResult& value) {
  value.runtimeBackend = requireField<std::string>(in, "runtime_backend");
  value.appId = requireField<std::string>(in, "app_id");
  value.routeBindingId = requireField<std::string>(in, "route_binding_id");
  // Stored first and then parsed as a check only, so the parsed form never replaces the text and a
  // re-encoded result carries the same URL.
  value.publicURL = requireField<std::string>(in, "public_url");
  // Kept exactly as sent; it only has to be an absolute URL.
  if (!parseUrl(value.publicURL)) throw JsonDecodeError("public_url", "expected an absolute URL");
  value.capsuleId = requireField<std::string>(in, "capsule_id");
  value.versionId = requireField<std::string>(in, "version_id");
  value.generation = requireField<std::uint64_t>(in, "generation");
  value.ociDigest = requireField<std::string>(in, "oci_digest");
  value.providerInstance = requireField<std::string>(in, "provider_instance");
  value.localRecordId = optionalField<std::string>(in, "local_record_id");
  value.controlPlaneAppId = optionalField<std::string>(in, "control_plane_app_id");
  value.runtimeApplicationId = optionalField<std::string>(in, "runtime_application_id");
  value.releaseId = optionalField<std::string>(in, "release_id");
  value.runtimeInstanceId = optionalField<std::string>(in, "runtime_instance_id");
  value.providerInstanceId = optionalField<std::string>(in, "provider_instance_id");
  value.datastoreId = optionalField<std::string>(in, "datastore_id");
}

}  // namespace corvel
