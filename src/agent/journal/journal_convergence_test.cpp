/*
 * Exercises both plan readers against rows written with raw SQL, so that states the journal's own
 * calls might refuse can be set up. The helpers insert an application, insert its releases and
 * then point the application at one of them; each test reads the result back through the public
 * journal calls. The cases cover the order and filtering of instances, the reasons for an absent
 * plan, evidence that must be reported as corrupt, and the limits on instances and applications,
 * each tried at its limit and one past it.
 */
#include "agent/journal/journal_convergence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/journal/journal_test_support.h"

namespace tavrin {
namespace {

// Rows are arranged directly: the plan reads only application pointers and release rows.
class ConvergenceTest : public test::RuntimeJournalFixture {
 protected:
  // The id also serves as local_record_id, which keeps that column distinct between applications.
  // No active release is set until activate runs.
  void addApplication(const std::string& id, const std::string& state = "managed") {
    rawExecute(
        "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
        "display_name, state, created_at, updated_at) VALUES ('" +
        id + "', 'ws-1', '" + id + "', 'App', '" + state + "', 0, 0)");
  }
  // Values are pasted into the SQL unescaped, so they must not contain a single quote. An absent
  // provider becomes the bare keyword NULL, not quoted text.
  void addRelease(const std::string& app, const std::string& release, int generation,
                  const std::string& role, std::optional<std::string> provider) {
    rawExecute(
        "INSERT INTO releases (release_id, runtime_application_id, generation, role, "
        "plan_hash, request_hash, provider_instance_id, lifecycle, created_at, "
        "updated_at) VALUES ('" +
        release + "', '" + app + "', " + std::to_string(generation) + ", '" + role +
        "', 'sha256:p', 'sha256:r', " + (provider ? "'" + *provider + "'" : "NULL") +
        ", 'active', 0, 0)");
  }
  // Does not check that the release exists, which the dangling case relies on. The generation
  // written is 9 whatever the release's own row says.
  void activate(const std::string& app, const std::string& release) {
    rawExecute("UPDATE applications SET active_release_id = '" + release +
               "', active_generation = 9 WHERE runtime_application_id = '" + app + "'");
  }
  /// An application with an active release "<app>-active" on provider "p-active".
  void addActiveApplication(const std::string& app) {
    addApplication(app);
    addRelease(app, app + "-active", 9, "active", "p-active");
    activate(app, app + "-active");
  }
};

// Generations 8, 2, 0, 0 give p-prev, p-old, then p-zero-a before p-zero-b: the tie goes to the
// lower id although b was inserted first. The failed and candidate releases have higher
// generations than the active one and are still left out, because role decides, not age.
TEST_F(ConvergenceTest, ListsInactiveInstancesNewestFirstAndSkipsOtherRoles) {
  addActiveApplication("app-1");
  addRelease("app-1", "r-old", 2, "retired", "p-old");
  addRelease("app-1", "r-prev", 8, "previous", "p-prev");
  addRelease("app-1", "r-zero-b", 0, "retired", "p-zero-b");
  addRelease("app-1", "r-zero-a", 0, "retired", "p-zero-a");
  addRelease("app-1", "r-gone", 3, "retired", std::nullopt);
  addRelease("app-1", "r-failed", 10, "failed", "p-failed");
  addRelease("app-1", "r-candidate", 11, "candidate", "p-candidate");

  const RuntimeReleaseRuntimeConvergencePlan expected{
      .runtimeApplicationId = "app-1",
      .activeProviderInstanceId = "p-active",
      .inactiveProviderInstanceIds = {"p-prev", "p-old", "p-zero-a", "p-zero-b"},
  };
  EXPECT_EQ(journal().releaseRuntimeConvergencePlan("app-1"), expected);
  EXPECT_EQ(journal().releaseRuntimeConvergencePlans(),
            std::vector<RuntimeReleaseRuntimeConvergencePlan>{expected});
}

// Each application breaks one condition. The list query already drops those that are retired or
// have no active pointer; d-candidate, e-no-provider and f-dangling get through it and are dropped
// only when their plan comes back absent.
TEST_F(ConvergenceTest, ApplicationsWithoutARunningActiveReleaseHaveNoPlan) {
  addApplication("a-missing");
  addApplication("b-no-active");
  addApplication("c-retired", "retired");
  addRelease("c-retired", "c-r", 1, "active", "p-c");
  activate("c-retired", "c-r");
  addApplication("d-candidate");  // a hand-edited journal
  addRelease("d-candidate", "d-r", 1, "candidate", "p-d");
  activate("d-candidate", "d-r");
  addApplication("e-no-provider");
  addRelease("e-no-provider", "e-r", 1, "active", std::nullopt);
  activate("e-no-provider", "e-r");
  addApplication("f-dangling");
  activate("f-dangling", "f-r");
  addActiveApplication("g-good");

  for (const char* id : {"a-missing", "b-no-active", "c-retired", "d-candidate", "e-no-provider",
                         "f-dangling", "unknown"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(journal().releaseRuntimeConvergencePlan(id), std::nullopt);
  }
  const auto plans = journal().releaseRuntimeConvergencePlans();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].runtimeApplicationId, "g-good");

  // A tab makes the id an invalid argument, which is an error and not an absent plan.
  EXPECT_EQ(test::journalErrorOf([&] { journal().releaseRuntimeConvergencePlan("a\tb"); }),
            RuntimeJournalError::boundExceeded("runtime_application_id"));
}

TEST_F(ConvergenceTest, InconsistentInstanceEvidenceFailsThePlanAndTheList) {
  const auto invalid =
      RuntimeJournalError::corruptDatabase("release runtime convergence evidence is invalid");
  // The first two rows sit on either side of the limit of 64. The others stay far below it, so
  // only the check on the ids themselves can fail them.
  const struct {
    const char* why;
    int inactive;  // retired releases with distinct providers
    std::vector<std::pair<std::string, std::string>> extra;  // release, provider
    bool fails;
  } cases[] = {
      {"64 inactive instances", 64, {}, false},
      {"65 inactive instances", 65, {}, true},
      {"two retired releases share an instance", 0, {{"x1", "p-same"}, {"x2", "p-same"}}, true},
      {"a previous release holds the active instance", 0, {{"x1", "p-active"}}, true},
      {"an instance id with a control character", 0, {{"x1", "p\x01"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // All cases share one journal, so the rows of the previous one are removed first.
    rawExecute("DELETE FROM releases; DELETE FROM applications");
    addActiveApplication("app-1");
    for (int i = 0; i < c.inactive; ++i) {
      // Providers p0, p1 and so on differ from each other and from p-active, so the count is the
      // only thing under test.
      addRelease("app-1", "r" + std::to_string(i), i + 10, "retired", "p" + std::to_string(i));
    }
    for (const auto& [release, provider] : c.extra) {
      addRelease("app-1", release, 0, "previous", provider);
    }
    if (c.fails) {
      EXPECT_EQ(test::journalErrorOf([&] { journal().releaseRuntimeConvergencePlan("app-1"); }),
                invalid);
      // The list must pass on the same error instead of leaving the application out.
      EXPECT_EQ(test::journalErrorOf([&] { journal().releaseRuntimeConvergencePlans(); }), invalid);
    } else {
      EXPECT_EQ(
          journal().releaseRuntimeConvergencePlan("app-1")->inactiveProviderInstanceIds.size(),
          static_cast<std::size_t>(c.inactive));
    }
  }
}

TEST_F(ConvergenceTest, TheListIsBoundedBeforeAnyPlanIsRead) {
  // Dangling active pointers: a plan read would answer absent, so only the count can fail.
  auto addApplications = [&](int from, int to) {
    // Both ends are included: 1 to 1024 inserts 1024 rows, app-0001 to app-1024, in a single
    // statement.
    rawExecute("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
               " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) +
               ") INSERT INTO applications (runtime_application_id, workspace_id, "
               "local_record_id, display_name, state, active_release_id, created_at, updated_at) "
               "SELECT printf('app-%04d', i), 'ws-1', printf('app-%04d', i), 'App', 'managed', "
               "'missing', 0, 0 FROM n");
  };
  // Exactly at the limit the list succeeds, and it is empty because no release is called
  // "missing".
  addApplications(1, 1024);
  EXPECT_TRUE(journal().releaseRuntimeConvergencePlans().empty());
  // One more row makes 1025, and the error replaces the empty list.
  addApplications(1025, 1025);
  EXPECT_EQ(test::journalErrorOf([&] { journal().releaseRuntimeConvergencePlans(); }),
            RuntimeJournalError::boundExceeded("release_runtime_convergence_plans"));
}

}  // namespace
}  // namespace tavrin
