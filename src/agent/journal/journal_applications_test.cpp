/*
 * Checks that reserving an application can be repeated without creating a second row, and that its
 * identity is fixed by the first reservation. Each test starts from the same sample reservation,
 * changes at most a field or two, and reads the applications table to see what was kept.
 */
#include <gtest/gtest.h>

#include "agent/journal/journal_test_support.h"
#include "shared/plan/validation.h"

namespace tavrin {
namespace {

using corvel::RuntimeApplicationReservationV2;

class ApplicationReservationTest : public test::RuntimeJournalFixture {
 protected:
  static RuntimeApplicationReservationV2 reservation() {
    return {.workspaceId = "ws-1",
            .localRecordId = "local-r",
            .controlPlaneAppId = "cp-1",
            .runtimeApplicationId = "app-r",
            .displayName = "Orders"};
  }
};

TEST_F(ApplicationReservationTest, RepeatingAReservationKeepsOneManagedRowAndRenames) {
  EXPECT_EQ(journal().reserveRuntimeApplication(reservation()),
            (corvel::RuntimeApplicationReservationResultV2{"app-r", true}));
  RuntimeApplicationReservationV2 renamed = reservation();
  renamed.displayName = "Orders (new)";
  EXPECT_TRUE(journal().reserveRuntimeApplication(renamed).reserved);
  EXPECT_EQ(count("applications"), 1);
  EXPECT_EQ(rawString("SELECT state || '/' || display_name FROM applications"),
            "managed/Orders (new)");
  // A reserved application is already known to the journal, but nothing has been deployed, so it
  // has no active release.
  const auto state = journal().applicationState("app-r");
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->activeReleaseId.has_value());
}

TEST_F(ApplicationReservationTest, AConflictingIdentityChangesNothing) {
  journal().reserveRuntimeApplication(reservation());
  const struct {
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(RuntimeApplicationReservationV2&);
  } cases[] = {
      {[](auto& r) { r.workspaceId = "ws-2"; }},
      {[](auto& r) { r.localRecordId = "local-other"; }},
      {[](auto& r) { r.controlPlaneAppId = "cp-2"; }},
  };
  for (const auto& c : cases) {
    RuntimeApplicationReservationV2 other = reservation();
    c.change(other);
    // The name could be changed legitimately, so altering it too reveals a partial update:
    // "Orders" must survive all three refusals.
    other.displayName = "Renamed";
    EXPECT_EQ(test::journalErrorOf([&] { journal().reserveRuntimeApplication(other); }),
              RuntimeJournalError::invalidTransition(
                  "reserved application identity conflicts with the runtime journal"));
  }
  EXPECT_EQ(rawString("SELECT display_name FROM applications"), "Orders");
}

TEST_F(ApplicationReservationTest, AMissingControlPlaneIdentifierIsFilledOnce) {
  // Written by hand because a valid reservation brings a control plane identifier with it. The
  // column is left out and stays NULL, which the reservation treats as a gap to fill and not as a
  // conflict.
  rawExecute(
      "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
      "display_name, state, created_at, updated_at) "
      "VALUES ('app-r', 'ws-1', 'local-r', 'Old', 'managed', 0, 0)");
  journal().reserveRuntimeApplication(reservation());
  EXPECT_EQ(rawString("SELECT control_plane_app_id FROM applications"), "cp-1");
}

TEST_F(ApplicationReservationTest, AnInvalidReservationIsRefusedBeforeTheJournal) {
  RuntimeApplicationReservationV2 invalid = reservation();
  invalid.displayName = "";
  // The validation error reaches the caller unchanged, not wrapped in a journal error.
  EXPECT_THROW(journal().reserveRuntimeApplication(invalid), corvel::RuntimePlanValidationError);
  EXPECT_EQ(count("applications"), 0);
}

}  // namespace
}  // namespace tavrin
