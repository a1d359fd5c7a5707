/*
 * Checks that a reservation reports its first bad field by name and survives a trip through JSON.
 * Both tests start from valid(), and the table cases each change a fresh copy, so one case cannot
 * affect the next.
 */
#include "shared/database/application_reservation.h"

#include <gtest/gtest.h>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

RuntimeApplicationReservationV2 valid() {
  // The display name holds a space and a non-ASCII letter, so the valid case also proves that
  // display names are freer than identifiers, where "a b" is refused below.
  return {.workspaceId = "ws-1",
          .localRecordId = "local-1",
          .controlPlaneAppId = "cp-app-1",
          .runtimeApplicationId = "app-1",
          .displayName = "Café Orders"};
}

TEST(RuntimeApplicationReservationV2, ValidatesItsFieldsInOrder) {
  EXPECT_NO_THROW(valid().validate());
  const struct {
    // The lambdas capture nothing, which lets them convert to this plain function pointer.
    void (*change)(RuntimeApplicationReservationV2&);
    const char* field;
  } cases[] = {
      {[](auto& r) {
         // Two fields are broken at once; the expected name shows that the workspace identifier is
         // checked before the display name.
         r.workspaceId = "";
         r.displayName = "";
       },
       "application_reservation.workspace_id"},
      {[](auto& r) { r.localRecordId = "a b"; }, "application_reservation.local_record_id"},
      {[](auto& r) { r.controlPlaneAppId = std::string(129, 'a'); },
       "application_reservation.control_plane_app_id"},
      {[](auto& r) { r.runtimeApplicationId = "app\n"; },
       "application_reservation.runtime_application_id"},
      {[](auto& r) { r.displayName = " padded"; }, "application_reservation.display_name"},
      {[](auto& r) { r.displayName = std::string(129, 'x'); },
       "application_reservation.display_name"},
      {[](auto& r) { r.displayName = "bell\a"; }, "application_reservation.display_name"},
  };
  for (const auto& c : cases) {
    RuntimeApplicationReservationV2 reservation = valid();
    c.change(reservation);
    try {
      reservation.validate();
      // Reached only when validate() returned normally, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << c.field << ": no error";
    } catch (const RuntimePlanValidationError& error) {
      EXPECT_EQ(error.field(), c.field);
    }
  }
}

TEST(RuntimeApplicationReservationV2, TravelsWithSnakeCaseKeys) {
  const Json json = valid();
  EXPECT_EQ(json.at("control_plane_app_id"), "cp-app-1");
  EXPECT_EQ(json.get<RuntimeApplicationReservationV2>(), valid());
  const Json result = RuntimeApplicationReservationResultV2{"app-1", true};
  EXPECT_EQ(result, Json::parse(R"({"runtime_application_id":"app-1","reserved":true})"));
}

}  // namespace
}  // namespace corvel
