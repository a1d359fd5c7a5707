/*
 * Checks the two identity records and converts them to and from JSON. Decoding only insists that
 * required keys hold strings; the identifier rules run in validate(), so a freshly decoded record
 * may still hold an empty or malformed value until it is validated. The checks run one after
 * another and the first bad value throws, so the order of the calls decides which field an error
 * names.
 */
#include "shared/plan/plan_identity.h"

#include "shared/plan/validation.h"

namespace corvel {
namespace {

// An absent value passes, but a present one is checked like a required value: an empty string in
// controlPlaneAppId is refused under that field's path, not treated as absent.
void optionalIdentifier(const std::optional<std::string>& value, const std::string& field) {
  if (value) RuntimePlanV1Validator::identifier(*value, field);
}

}  // namespace

// Optional values are checked in their declared place: when the capsule and the release are both
// empty strings, the error names identity.control_plane_capsule_id.
void RuntimePlanIdentityV1::validate() const {
  RuntimePlanV1Validator::identifier(localRecordId, "identity.local_record_id");
  optionalIdentifier(controlPlaneAppId, "identity.control_plane_app_id");
  optionalIdentifier(controlPlaneCapsuleId, "identity.control_plane_capsule_id");
  RuntimePlanV1Validator::identifier(runtimeApplicationId, "identity.runtime_application_id");
  RuntimePlanV1Validator::identifier(releaseId, "identity.release_id");
}

void to_json(Json& out, const RuntimePlanIdentityV1& value) {
  // Discards whatever out held, so a key left out for an absent optional cannot survive from
  // earlier contents.
  out = Json::object();
  putField(out, "local_record_id", value.localRecordId);
  putOptional(out, "control_plane_app_id", value.controlPlaneAppId);
  putOptional(out, "control_plane_capsule_id", value.controlPlaneCapsuleId);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "release_id", value.releaseId);
}

// Fields are assigned one by one, so a missing required key throws with the earlier fields already
// overwritten.
void from_json(const Json& in, RuntimePlanIdentityV1& value) {
  value.localRecordId = requireField<std::string>(in, "local_record_id");
  // A missing key and an explicit null both give nullopt, so a null is not written back when the
  // record is encoded again.
  value.controlPlaneAppId = optionalField<std::string>(in, "control_plane_app_id");
  value.controlPlaneCapsuleId = optionalField<std::string>(in, "control_plane_capsule_id");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.releaseId = requireField<std::string>(in, "release_id");
}

void RuntimeDeploymentIdentitiesV1::validate() const {
  // Required values first, then the optional ones: not the declaration order.
  RuntimePlanV1Validator::identifier(localRecordId, "identities.local_record_id");
  RuntimePlanV1Validator::identifier(runtimeApplicationId, "identities.runtime_application_id");
  RuntimePlanV1Validator::identifier(releaseId, "identities.release_id");
  RuntimePlanV1Validator::identifier(runtimeInstanceId, "identities.runtime_instance_id");
  RuntimePlanV1Validator::identifier(providerInstanceId, "identities.provider_instance_id");
  optionalIdentifier(controlPlaneAppId, "identities.control_plane_app_id");
  optionalIdentifier(datastoreId, "identities.datastore_id");
  optionalIdentifier(routeBindingId, "identities.route_binding_id");
}

// With the three optional values absent, the object has exactly five keys.
void to_json(Json& out, const RuntimeDeploymentIdentitiesV1& value) {
  out = Json::object();
  putField(out, "local_record_id", value.localRecordId);
  putOptional(out, "control_plane_app_id", value.controlPlaneAppId);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "release_id", value.releaseId);
  putField(out, "runtime_instance_id", value.runtimeInstanceId);
  putField(out, "provider_instance_id", value.providerInstanceId);
  putOptional(out, "datastore_id", value.datastoreId);
  putOptional(out, "route_binding_id", value.routeBindingId);
}

void from_json(const Json& in, RuntimeDeploymentIdentitiesV1& value) {
  value.localRecordId = requireField<std::string>(in, "local_record_id");
  value.controlPlaneAppId = optionalField<std::string>(in, "control_plane_app_id");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.releaseId = requireField<std::string>(in, "release_id");
  value.runtimeInstanceId = requireField<std::string>(in, "runtime_instance_id");
  value.providerInstanceId = requireField<std::string>(in, "provider_instance_id");
  value.datastoreId = optionalField<std::string>(in, "datastore_id");
  value.routeBindingId = optionalField<std::string>(in, "route_binding_id");
}

}  // namespace corvel
