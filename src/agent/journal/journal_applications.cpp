// Reserving an application before its first deployment: the row that later begins and
// deployments of the same application find.
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"

namespace tavrin {

corvel::RuntimeApplicationReservationResultV2 RuntimeStateJournal::reserveRuntimeApplication(
    const corvel::RuntimeApplicationReservationV2& reservation) {
  reservation.validate();
  auto result = onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      const auto recorded = applicationIdentity(database, reservation.runtimeApplicationId);
      if (!recorded) {
        RuntimeJournalStatement insert = database.prepare(
            "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
            "control_plane_app_id, display_name, state, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, 'managed', ?, ?)");
        insert.bindText(1, reservation.runtimeApplicationId);
        insert.bindText(2, reservation.workspaceId);
        insert.bindText(3, reservation.localRecordId);
        insert.bindText(4, reservation.controlPlaneAppId);
        insert.bindText(5, reservation.displayName);
        insert.bindDate(6, now);
        insert.bindDate(7, now);
        insert.run();
        return;
      }
      if (recorded->workspaceId != reservation.workspaceId ||
          recorded->localRecordId != reservation.localRecordId ||
          (recorded->controlPlaneAppId &&
           *recorded->controlPlaneAppId != reservation.controlPlaneAppId)) {
        throw RuntimeJournalError::invalidTransition(
            "reserved application identity conflicts with the runtime journal");
      }
      RuntimeJournalStatement update = database.prepare(
          "UPDATE applications SET control_plane_app_id = COALESCE(control_plane_app_id, ?), "
          "display_name = ?, updated_at = ? WHERE runtime_application_id = ?");
      update.bindText(1, reservation.controlPlaneAppId);
      update.bindText(2, reservation.displayName);
      update.bindDate(3, now);
      update.bindText(4, reservation.runtimeApplicationId);
      update.run();
    });
    return corvel::RuntimeApplicationReservationResultV2{reservation.runtimeApplicationId, true};
  });
  setPrivateDatabasePermissions();
  return result;
}

}  // namespace tavrin
