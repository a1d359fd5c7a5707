/*
 * Validates a reservation and converts it and its result to and from JSON. Decoding fills the
 * fields without applying the identifier or display name rules, so a caller that reads a
 * reservation from outside has to call validate() itself. The key strings in each to_json and
 * from_json pair must stay equal, or a written record can no longer be read back.
 */
#include "shared/database/application_reservation.h"

#include "shared/plan/validation.h"

namespace corvel {

void RuntimeApplicationReservationV2::validate() const {
  using namespace RuntimePlanV1Validator;
  identifier(workspaceId, "application_reservation.workspace_id");
  identifier(localRecordId, "application_reservation.local_record_id");
  identifier(controlPlaneAppId, "application_reservation.control_plane_app_id");
  identifier(runtimeApplicationId, "application_reservation.runtime_application_id");
  // Inside this member function the plain name displayName finds the string field, which hides the
  // validator function, so the call needs its qualifier.
  RuntimePlanV1Validator::displayName(displayName, "application_reservation.display_name");
}

void to_json(Json& out, const RuntimeApplicationReservationV2& value) {
  putField(out, "workspace_id", value.workspaceId);
  putField(out, "local_record_id", value.localRecordId);
  putField(out, "control_plane_app_id", value.controlPlaneAppId);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "display_name", value.displayName);
}

void from_json(const Json& in, RuntimeApplicationReservationV2& value) {
  value.workspaceId = requireField<std::string>(in, "workspace_id");
  value.localRecordId = requireField<std::string>(in, "local_record_id");
  value.controlPlaneAppId = requireField<std::string>(in, "control_plane_app_id");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.displayName = requireField<std::string>(in, "display_name");
}

void to_json(Json& out, const RuntimeApplicationReservationResultV2& value) {
  // The result repeats the identifier beside the flag, so it can be read without the request.
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "reserved", value.reserved);
}

void from_json(const Json& in, RuntimeApplicationReservationResultV2& value) {
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.reserved = requireField<bool>(in, "reserved");
}

}  // namespace corvel
