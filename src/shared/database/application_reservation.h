// Reserving a runtime application identifier before the first deployment: the desktop
// application and the command-line tool name the application, the agent records it.
#pragma once

#include <string>

#include "shared/foundation/json.h"

namespace corvel {

struct RuntimeApplicationReservationV2 {
  std::string workspaceId;
  std::string localRecordId;
  std::string controlPlaneAppId;
  std::string runtimeApplicationId;
  std::string displayName;

  /// Throws RuntimePlanValidationError naming the first invalid field: the four identifiers in
  /// order ("application_reservation.workspace_id", ...), then the display name.
  void validate() const;

  bool operator==(const RuntimeApplicationReservationV2&) const = default;
};

void to_json(Json& out, const RuntimeApplicationReservationV2& value);
void from_json(const Json& in, RuntimeApplicationReservationV2& value);

struct RuntimeApplicationReservationResultV2 {
  std::string runtimeApplicationId;
  bool reserved = false;

  bool operator==(const RuntimeApplicationReservationResultV2&) const = default;
};

void to_json(Json& out, const RuntimeApplicationReservationResultV2& value);
void from_json(const Json& in, RuntimeApplicationReservationResultV2& value);

}  // namespace corvel
