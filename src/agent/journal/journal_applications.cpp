// Reserving an application before its first deployment: the row that later begins and
// deployments of the same application find.
#include "agent/journal/journal_open.h"
#include "agent/journal/journal_rows.h"

namespace tavrin {

corvel::RuntimeApplicationReservationResultV2 RuntimeStateJournal::reserveRuntimeApplication(
    const corvel::RuntimeApplicationReservationV2& reservation) {
  // Runs on the caller's thread of control, before anything is queued, so an invalid reservation
  // leaves no trace.
  reservation.validate();
  return onQueue([&](RuntimeJournalDatabase& database) {
    const RuntimeJournalTime now = now_();
    database.transaction([&] {
      const auto recorded = applicationIdentity(database, reservation.runtimeApplicationId);
      if (!recorded) {
        insertApplication(database, reservation.runtimeApplicationId, reservation.workspaceId,
                          reservation.localRecordId, reservation.controlPlaneAppId,
                          reservation.displayName, now);
        // Leaves only the transaction body; the permissions call and the result below still
        // follow.
        return;
      }
      // A recorded row without a control plane identifier does not conflict. Throwing inside the
      // transaction keeps the row as it was.
      if (recorded->workspaceId != reservation.workspaceId ||
          recorded->localRecordId != reservation.localRecordId ||
          (recorded->controlPlaneAppId &&
           *recorded->controlPlaneAppId != reservation.controlPlaneAppId)) {
        throw RuntimeJournalError::invalidTransition(
            "reserved application identity conflicts with the runtime journal");
      }
      // COALESCE fills the identifier only while it is NULL: NULL becomes "cp-1", and a recorded
      // "cp-1" stays. The display name is replaced on every repeat.
      RuntimeJournalStatement update = database.prepare(
          "UPDATE applications SET control_plane_app_id = COALESCE(control_plane_app_id, ?), "
          "display_name = ?, updated_at = ? WHERE runtime_application_id = ?");
      update.bindText(1, reservation.controlPlaneAppId);
      update.bindText(2, reservation.displayName);
      update.bindDate(3, now);
      update.bindText(4, reservation.runtimeApplicationId);
      update.run();
    });
    // Follows the transaction, for a new row and a repeated reservation alike.
    setPrivateDatabasePermissions();
    return corvel::RuntimeApplicationReservationResultV2{reservation.runtimeApplicationId, true};
  });
}

}  // namespace tavrin
