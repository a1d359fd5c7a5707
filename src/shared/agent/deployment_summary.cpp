/*
 * Converts deployment summaries and rollback readiness to JSON and back, using snake_case keys.
 * Each encoder and its decoder name the same keys, and a key changed on one side alone would break
 * the round trip. Required fields throw when they are missing or of the wrong type, while optional
 * ones are left out when unset. The two URL fields go through a stricter reader, which also
 * rejects text that does not parse as a URL.
 */
#include "shared/agent/deployment_summary.h"

#include "shared/foundation/url.h"

namespace corvel {
namespace {

// A URL travels as its absolute text. The text is kept exactly as sent (a parser's normal form
// could differ and break equality after a round trip); it only has to parse.
std::optional<std::string> optionalUrlField(const Json& in, std::string_view key) {
  // A key that is absent or null gives no text, and the check below is then skipped; text of the
  // wrong type throws here already.
  auto text = optionalField<std::string>(in, key);
  // The test for text comes first because it guards the dereference. The key goes into the error,
  // so a failure in local_url can be told from one in public_url.
  if (text && !parseUrl(*text)) throw JsonDecodeError(std::string(key), "expected an absolute URL");
  return text;
}

}  // namespace

void to_json(Json& out, const RuntimeRollbackReadinessV1& value) {
  putField(out, "runtime_ready", value.runtimeReady);
  putField(out, "data_ready", value.dataReady);
  // Left out when no previous instance is named, even if runtime_ready is true; the two flags are
  // written in either case.
  putOptional(out, "previous_runtime_instance_id", value.previousRuntimeInstanceId);
}

void from_json(const Json& in, RuntimeRollbackReadinessV1& value) {
  value.runtimeReady = requireField<bool>(in, "runtime_ready");
  value.dataReady = requireField<bool>(in, "data_ready");
  value.previousRuntimeInstanceId = optionalField<std::string>(in, "previous_runtime_instance_id");
}

void to_json(Json& out, const RuntimeDeploymentSummary& value) {
  putField(out, "app_id", value.appId);
  putField(out, "provider_instance", value.providerInstance);
  putField(out, "container_name", value.containerName);
  putField(out, "image_reference", value.imageReference);
  putField(out, "state", value.state);
  // Written without a URL check. Text set in code that is not a URL would be encoded here and then
  // rejected by the decoder at the other end.
  putOptional(out, "local_url", value.localURL);
  putField(out, "version_id", value.versionId);
  putField(out, "oci_digest", value.ociDigest);
  putOptional(out, "framework", value.framework);
  putField(out, "resources", value.resources);
  putField(out, "internal_port", value.internalPort);
  putField(out, "updated_at", value.updatedAt);
  putOptional(out, "local_record_id", value.localRecordId);
  putOptional(out, "control_plane_app_id", value.controlPlaneAppId);
  putOptional(out, "runtime_application_id", value.runtimeApplicationId);
  putOptional(out, "release_id", value.releaseId);
  putOptional(out, "runtime_instance_id", value.runtimeInstanceId);
  putOptional(out, "provider_instance_id", value.providerInstanceId);
  putOptional(out, "datastore_id", value.datastoreId);
  putOptional(out, "route_binding_id", value.routeBindingId);
  putOptional(out, "control_plane_capsule_id", value.controlPlaneCapsuleId);
  putOptional(out, "display_name", value.displayName);
  putOptional(out, "public_url", value.publicURL);
  putOptional(out, "active_database_attachments", value.activeDatabaseAttachments);
  putOptional(out, "deployment_intent_hash", value.deploymentIntentHash);
}

void from_json(const Json& in, RuntimeDeploymentSummary& value) {
  // Fields are assigned in turn, so a throw further down leaves value partly filled; callers
  // should not use it after a failure.
  value.appId = requireField<std::string>(in, "app_id");
  value.providerInstance = requireField<std::string>(in, "provider_instance");
  value.containerName = requireField<std::string>(in, "container_name");
  value.imageReference = requireField<std::string>(in, "image_reference");
  // Any text is accepted as a state, so an unfamiliar word does not fail the row.
  value.state = requireField<std::string>(in, "state");
  value.localURL = optionalUrlField(in, "local_url");
  value.versionId = requireField<std::string>(in, "version_id");
  value.ociDigest = requireField<std::string>(in, "oci_digest");
  value.framework = optionalField<std::string>(in, "framework");
  value.resources = requireField<AppResources>(in, "resources");
  value.internalPort = requireField<std::int64_t>(in, "internal_port");
  value.updatedAt = requireField<Timestamp>(in, "updated_at");
  value.localRecordId = optionalField<std::string>(in, "local_record_id");
  value.controlPlaneAppId = optionalField<std::string>(in, "control_plane_app_id");
  value.runtimeApplicationId = optionalField<std::string>(in, "runtime_application_id");
  value.releaseId = optionalField<std::string>(in, "release_id");
  value.runtimeInstanceId = optionalField<std::string>(in, "runtime_instance_id");
  value.providerInstanceId = optionalField<std::string>(in, "provider_instance_id");
  value.datastoreId = optionalField<std::string>(in, "datastore_id");
  value.routeBindingId = optionalField<std::string>(in, "route_binding_id");
  value.controlPlaneCapsuleId = optionalField<std::string>(in, "control_plane_capsule_id");
  value.displayName = optionalField<std::string>(in, "display_name");
  value.publicURL = optionalUrlField(in, "public_url");
  // No value and an empty list stay distinct: an absent key gives no value, while [] gives a list
  // without attachments. A single attachment that fails to decode fails the whole summary.
  value.activeDatabaseAttachments =
      optionalField<std::vector<RuntimeDatabaseAttachmentV2>>(in, "active_database_attachments");
  value.deploymentIntentHash = optionalField<std::string>(in, "deployment_intent_hash");
}

}  // namespace corvel
