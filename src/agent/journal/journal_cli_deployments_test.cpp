/*
 * Checks what the journal answers about one application's earlier command-line deployments:
 * whether and how to resume, what a published one reported, which plan its secrets belong to, and
 * what re-arming a failed attempt writes. The first fixture writes release, operation and
 * publication rows straight into the tables, so a case can set up states that disagree with each
 * other. The case tables share one application row per test, so each loop clears what the previous
 * case left before arranging the next. The second fixture goes through the journal's own
 * activation steps instead and checks the same readers for database-aware plans.
 */
#include "agent/journal/journal_cli_deployments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/journal/database_activation_rows.h"
#include "agent/journal/database_journal_test_support.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using Action = RuntimeCLIProjectDeploymentResumeAction;
using V1Record = RuntimeCLIProjectDeploymentV1ResumeRecord;

// The SQL literals below spell this id out as 'app-1', so changing it here means changing them
// too.
const std::string kApp = "app-1";
// Written to both the release and its operation, because the readers compare the two. A case that
// needs a mismatch overwrites one side afterwards.
const std::string kRequestHash = "sha256:" + std::string(64, 'e');
const std::string kLocalURL = "http://127.0.0.1:8080/";
const std::string kImage = "sha256:" + std::string(64, 'f');

// Builds a plan that may be offered for a fresh retry. The cases that need a datastore use
// test::planFor instead. Tests call this again to get the expected value, so equal release names
// must give equal plans and hashes.
corvel::RuntimePlanV1 planOf(const std::string& release) {
  return test::smallPlanFor(kApp, release);
}

// Rows are written directly, as the deployment operations would have left them.
class CLIDeploymentsTest : public test::RuntimeJournalFixture {
 public:
  // Public so that the arranging lambdas of the case tables can reach them.
  using RuntimeJournalFixture::rawExecute;

  // The application row is inserted once per test and survives the resets in the case loops.
  // Columns a case changes on it must therefore be put back by that loop.
  void SetUp() override {
    RuntimeJournalFixture::SetUp();
    rawExecute(
        "INSERT INTO applications (runtime_application_id, workspace_id, local_record_id, "
        "display_name, state, created_at, updated_at) "
        "VALUES ('app-1', 'ws-1', 'local-1', 'App', 'managed', 0, 0)");
  }

  // Stores the plan's canonical JSON as a hex blob literal with the hash taken from the same plan,
  // so the row agrees with itself. The role doubles as the lifecycle, and the runtime evidence
  // columns are left unset until makeLive.
  void addRelease(const corvel::RuntimePlanV1& plan, int generation, const std::string& role) {
    rawExecute(
        "INSERT INTO releases (release_id, runtime_application_id, generation, role, "
        "plan_schema, plan_hash, request_hash, canonical_plan, lifecycle, created_at, "
        "updated_at) VALUES ('" +
        plan.identity.releaseId + "', 'app-1', " + std::to_string(generation) + ", '" + role +
        "', 'tavrin.runtime-plan.v1', '" + plan.planHash() + "', '" + kRequestHash + "', X'" +
        corvel::hexLower(plan.canonicalJSONData()) + "', '" + role + "', 0, 0)");
  }
  /// The evidence of a release that went live.
  void makeLive(const std::string& release) {
    // Updates an existing row, so addRelease must come first; otherwise the statement matches
    // nothing and raises no error. One digest serves as image, artifact reference and inspected
    // artifact, which keeps the evidence in agreement. Instance ids derive from the release:
    // release-1 gets ri-release-1 and pi-release-1. The role and the gateway columns stay as they
    // were.
    rawExecute("UPDATE releases SET runtime_instance_id = 'ri-" + release +
               "', provider_instance_id = 'pi-" + release + "', local_url = '" + kLocalURL +
               "', oci_digest = '" + kImage + "', artifact_reference = '" + kImage +
               "', inspection_status = 'passed', inspected_artifact_digest = '" + kImage +
               "', violation_codes_json = CAST('[]' AS BLOB), candidate_healthy = 1 "
               "WHERE release_id = '" +
               release + "'");
  }
  // Only the state "failed" gets an error code and a terminal time here; "succeeded" leaves both
  // NULL. The idempotency key comes from the operation id, so op-1 gets key-op-1. createdAt lets a
  // case make one of two operations the newer.
  void addDeployment(const std::string& operationId, const corvel::RuntimePlanV1& plan,
                     int generation, const std::string& state, int createdAt = 0) {
    rawExecute(
        "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
        "runtime_application_id, release_id, generation, plan_hash, request_hash, "
        "error_code, created_at, updated_at, terminal_at) VALUES ('" +
        operationId + "', 'key-" + operationId + "', 'deployment', '" + state +
        "', 'some_step', 'app-1', '" + plan.identity.releaseId + "', " +
        std::to_string(generation) + ", '" + plan.planHash() + "', '" + kRequestHash + "', " +
        (state == "failed" ? "'build_failed'" : "NULL") + ", " + std::to_string(createdAt) +
        ", 0, " + (state == "failed" ? "1" : "NULL") + ")");
  }
  // The assignments are pasted into the statement as SQL, so callers quote their own string
  // values.
  void setApplication(const std::string& assignments) {
    rawExecute("UPDATE applications SET " + assignments +
               " WHERE runtime_application_id = 'app-1'");
  }
  // The desired state is fixed at "linked", so a case varies only what was applied. The route id
  // derives from the release: release-1 gets route-release-1.
  void publish(const std::string& release, const std::string& operationId,
               const std::string& applied) {
    rawExecute(
        "INSERT INTO publications (route_binding_id, runtime_application_id, release_id, "
        "public_url, desired_state, applied_state, operation_id, created_at, updated_at) "
        "VALUES ('route-" +
        release + "', 'app-1', '" + release + "', 'https://app.example.test/', 'linked', '" +
        applied + "', '" + operationId + "', 0, 0)");
  }

  /// release-1 at generation 1 failed before anything went live; op-1 failed.
  void failedAttempt(const corvel::RuntimePlanV1& plan = planOf("release-1")) {
    // The release and its operation are both failed, and the application row keeps no pointer to
    // them. A caller can pass another plan, which is how the datastore cases differ from the
    // default.
    addRelease(plan, 1, "failed");
    addDeployment("op-1", plan, 1, "failed");
  }
  /// release-1 at generation 1 is active and live, op-1 succeeded.
  void activeRelease() {
    // The release role and the application's active pointer must name the same release and
    // generation. Setting just one of them would arrange a different state from the one the cases
    // rely on.
    addRelease(planOf("release-1"), 1, "active");
    makeLive("release-1");
    addDeployment("op-1", planOf("release-1"), 1, "succeeded");
    setApplication("active_release_id = 'release-1', active_generation = 1");
  }

  /// The resume answer as a word: an action, "absent", or the error's payload.
  std::string resumeAnswer() {
    // Folding actions, absence and errors into one string lets a single table column hold the
    // expected outcome. Journal errors are expected to carry a string payload here.
    try {
      auto record = journal().cliProjectDeploymentResumeRecord(kApp);
      if (!record) return "absent";
      switch (record->action()) {
        case Action::resume:
          return "resume";
        case Action::resumeActiveUnpublished:
          return "resumeActiveUnpublished";
        case Action::finalizePublished:
          return "finalizePublished";
        case Action::retryFresh:
          return "retryFresh";
      }
      // Reached only by a value outside the four actions. It matches no expected answer, so such a
      // value fails the case.
      return "?";
    } catch (const RuntimeJournalError& error) {
      return std::get<std::string>(error.payload());
    }
  }
};

// Runs the resume reader over a table of row states. The answer depends on the latest release, the
// states of its operations, the publication's applied state and whether the evidence agrees.
TEST_F(CLIDeploymentsTest, TheResumeAnswerFollowsTheAttempts) {
  const struct {
    const char* why;
    std::function<void(CLIDeploymentsTest&)> arrange;
    std::string expected;
  } cases[] = {
      {"no release", [](auto&) {}, "absent"},
      {"interrupted on the latest release",
       [](auto& t) {
         t.addRelease(planOf("release-1"), 1, "candidate");
         t.addDeployment("op-1", planOf("release-1"), 1, "interrupted");
       },
       "resume"},
      {"interrupted on an older release",
       [](auto& t) {
         t.addRelease(planOf("release-1"), 1, "candidate");
         t.addDeployment("op-1", planOf("release-1"), 1, "interrupted");
         // Generation 2 makes release-2 the latest, which strands the interrupted op-1 on
         // generation 1. The reader reports this as an error and does not resume the older
         // attempt.
         t.addRelease(planOf("release-2"), 2, "failed");
       },
       "nonterminal CLI deployment is not the latest release"},
      {"two in progress on the latest release",
       [](auto& t) {
         t.addRelease(planOf("release-1"), 1, "candidate");
         t.addDeployment("op-1", planOf("release-1"), 1, "running");
         // op-2 is created later than op-1, yet the newer one is not preferred. Two unfinished
         // operations on one release are an error.
         t.addDeployment("op-2", planOf("release-1"), 1, "pending", 1);
       },
       "CLI deployment resume candidates are ambiguous"},
      {"operation and release disagree on the plan",
       [](auto& t) {
         t.addRelease(planOf("release-1"), 1, "candidate");
         t.addDeployment("op-1", planOf("release-1"), 1, "running");
         // Changes the operation alone, so its plan hash no longer equals the one on its release.
         // The statement needs no WHERE because the case has a single operation.
         t.rawExecute("UPDATE operations SET plan_hash = 'sha256:other'");
       },
       "CLI deployment resume evidence is inconsistent"},
      {"cancel requested is no candidate",
       [](auto& t) {
         t.addRelease(planOf("release-1"), 1, "candidate");
         // A requested cancellation counts neither as unfinished work to resume nor as a failure
         // to retry, so the answer is absent and not an error.
         t.addDeployment("op-1", planOf("release-1"), 1, "cancel_requested");
       },
       "absent"},
      {"active, publication not applied",
       [](auto& t) {
         t.activeRelease();
         // The publication is desired as linked but its applied state is unknown. Desired state
         // alone does not make the release published.
         t.publish("release-1", "op-1", "unknown");
       },
       "resumeActiveUnpublished"},
      {"active and published",
       [](auto& t) {
         t.activeRelease();
         // With the applied state linked as well, the reader also rebuilds the published result,
         // which is why this case needs the evidence written by makeLive.
         t.publish("release-1", "op-1", "linked");
       },
       "finalizePublished"},
      {"failed before going live", [](auto& t) { t.failedAttempt(); }, "retryFresh"},
      {"failed after the gateway was activated",
       [](auto& t) {
         t.failedAttempt();
         // This one flag turns the previous case's retryFresh into absent: once the gateway was
         // activated, the failed attempt is no longer offered for a fresh start.
         t.rawExecute("UPDATE releases SET gateway_activated = 1");
       },
       "absent"},
      {"failed with a datastore",
       [](auto& t) { t.failedAttempt(test::planFor(kApp, "release-1")); }, "absent"},
      {"two failed deployments of the latest release",
       [](auto& t) {
         t.failedAttempt();
         // Failed operations must be unique on the latest release too. The later creation time of
         // op-2 does not settle which one to retry.
         t.addDeployment("op-2", planOf("release-1"), 1, "failed", 1);
       },
       "failed CLI deployment candidates are ambiguous"},
      {"a failed older release behind an active one",
       [](auto& t) {
         t.activeRelease();
         // Only the operation changes. release-1 is still the active release, so its failed
         // operation does not lead to a retry offer.
         t.rawExecute("UPDATE operations SET state = 'failed'");
       },
       "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Rows that name a release are deleted before the releases themselves. The application row
    // stays, so its active pointer is cleared by hand; a leftover one would carry over into the
    // next case.
    rawExecute(
        "DELETE FROM publications; DELETE FROM operations; DELETE FROM releases; "
        "UPDATE applications SET active_release_id = NULL, active_generation = NULL");
    c.arrange(*this);
    EXPECT_EQ(resumeAnswer(), c.expected);
  }
  // An empty application id is an error of its own, distinct from the absent answer for an
  // application without releases.
  EXPECT_EQ(test::journalErrorOf([&] { journal().cliProjectDeploymentResumeRecord(""); }),
            RuntimeJournalError::boundExceeded("cli_resume.runtime_application_id"));
}

// Arranges a second deployment that replaced a first one, then checks the reported result field by
// field against the rows it was rebuilt from.
TEST_F(CLIDeploymentsTest, APublishedDeploymentIsReportedAsTheAgentReportedIt) {
  // The earlier release needs live evidence as well, because its instance id is what the rollback
  // part of the result reports.
  addRelease(planOf("release-0"), 1, "previous");
  makeLive("release-0");
  addRelease(planOf("release-1"), 2, "active");
  makeLive("release-1");
  addDeployment("op-1", planOf("release-1"), 2, "succeeded");
  setApplication(
      "active_release_id = 'release-1', active_generation = 2, "
      "previous_release_id = 'release-0', previous_generation = 1");
  publish("release-1", "op-1", "linked");

  const auto record = journal().cliProjectDeploymentResumeRecord(kApp);
  ASSERT_TRUE(record);
  const auto& v1 = std::get<V1Record>(record->payload);
  EXPECT_EQ(v1.operationId, "op-1");
  EXPECT_EQ(v1.idempotencyKey, "key-op-1");
  EXPECT_EQ(v1.requestHash, kRequestHash);
  EXPECT_EQ(v1.plan, planOf("release-1"));
  ASSERT_TRUE(v1.publishedDeployment);
  const auto& result = *v1.publishedDeployment;
  EXPECT_EQ(result.runtimeBackend, "docker_desktop");
  EXPECT_EQ(result.lifecycle, corvel::RuntimeDeploymentLifecycleV1::active);
  // Taken from release-1, the second generation; release-0 holds generation 1.
  EXPECT_EQ(result.generation, 2u);
  EXPECT_EQ(result.planHash, planOf("release-1").planHash());
  EXPECT_EQ(result.localURL, kLocalURL);
  EXPECT_EQ(result.ociDigest, kImage);
  EXPECT_EQ(result.identities.releaseId, "release-1");
  EXPECT_EQ(result.identities.localRecordId, planOf("release-1").identity.localRecordId);
  EXPECT_EQ(result.identities.runtimeInstanceId, "ri-release-1");
  EXPECT_EQ(result.identities.providerInstanceId, "pi-release-1");
  // The previous release has the instance id ri-release-0, so the runtime can be rolled back to
  // it. The plans here carry no datastore, and data readiness is reported as true.
  EXPECT_EQ(result.rollback, (corvel::RuntimeRollbackReadinessV1{
                                 .runtimeReady = true,
                                 .dataReady = true,
                                 .previousRuntimeInstanceId = "ri-release-0",
                             }));

  // Evidence missing from a published release is corruption, not a partial result.
  rawExecute("UPDATE releases SET local_url = NULL WHERE release_id = 'release-1'");
  EXPECT_EQ(resumeAnswer(), "published CLI V1 deployment result is incomplete");
}

// Follows one failed attempt through the offer, the re-arm and a repeated re-arm, checking the
// rows written to releases, applications, operations and events.
TEST_F(CLIDeploymentsTest, ReArmingPutsTheFailedAttemptBackOnceAndOnlyOnce) {
  // No release or operation exists yet, but the refusal concerns the action: a record offered for
  // resume is not accepted for re-arming.
  const auto resumeOnly =
      RuntimeCLIProjectDeploymentResumeRecord{V1Record{.operationId = "op-1",
                                                       .idempotencyKey = "k",
                                                       .requestHash = "h",
                                                       .plan = planOf("r"),
                                                       .action = Action::resume}};
  EXPECT_EQ(
      test::journalErrorOf([&] { journal().rearmFailedCLIProjectDeployment(resumeOnly); }),
      RuntimeJournalError::invalidTransition("CLI deployment is not a terminal retry candidate"));

  failedAttempt();
  makeLive("release-1");  // evidence of the failed run: all of it must go
  const auto offered = journal().cliProjectDeploymentResumeRecord(kApp);
  ASSERT_TRUE(offered);
  // The leftover evidence does not block the offer, since neither the gateway flag nor a
  // publication was set.
  ASSERT_EQ(offered->action(), Action::retryFresh);

  // Rows were inserted with updated_at 0. Moving the clock by one second makes the re-arm's own
  // timestamp recognisable as 1767225601 in the checks below.
  advance(std::chrono::milliseconds(1000));
  auto expected = std::get<V1Record>(offered->payload);
  expected.action = Action::resume;
  // Re-arming returns the offered record with the action switched from retryFresh to resume and
  // the rest unchanged, so the caller can continue with it directly.
  EXPECT_EQ(journal().rearmFailedCLIProjectDeployment(*offered),
            RuntimeCLIProjectDeploymentResumeRecord{expected});

  // Covers the columns makeLive filled. Any of them surviving would let evidence of the failed run
  // pass for evidence of the new one.
  EXPECT_EQ(count("releases",
                  "role = 'candidate' AND lifecycle = 'prepared' AND oci_digest IS NULL "
                  "AND runtime_instance_id IS NULL AND provider_instance_id IS NULL "
                  "AND local_url IS NULL AND artifact_reference IS NULL "
                  "AND inspected_artifact_digest IS NULL AND violation_codes_json IS NULL "
                  "AND inspection_status = 'pending' AND candidate_healthy = 0 "
                  "AND updated_at = 1767225601"),
            1);
  EXPECT_EQ(
      count("applications", "candidate_release_id = 'release-1' AND candidate_generation = 1"), 1);
  // The checkpoint goes back from some_step to intent_recorded, and the error code and terminal
  // time that addDeployment set for a failed operation are cleared.
  EXPECT_EQ(count("operations",
                  "state = 'pending' AND checkpoint = 'intent_recorded' AND error_code IS NULL "
                  "AND terminal_at IS NULL AND cancellation_requested = 0"),
            1);
  EXPECT_EQ(count("events",
                  "kind = 'terminal_retry_rearmed' AND operation_id = 'op-1' AND "
                  "detail = '{\"checkpoint\":\"intent_recorded\"}'"),
            1);
  // The ordinary reader now sees a pending operation on the latest release, the same shape as any
  // unfinished deployment.
  EXPECT_EQ(resumeAnswer(), "resume");

  // Asked again before the attempt progressed: the same answer, nothing written.
  advance(std::chrono::milliseconds(1000));
  // The caller still holds the old retryFresh record, as it would after losing the first reply.
  // The repeat is recognised and answered, not refused.
  EXPECT_EQ(journal().rearmFailedCLIProjectDeployment(*offered),
            RuntimeCLIProjectDeploymentResumeRecord{expected});
  EXPECT_EQ(count("events"), 1);
  // The clock now stands one second past the first re-arm, so a second write would have moved
  // updated_at beyond 1767225601.
  EXPECT_EQ(count("operations", "updated_at = 1767225601"), 1);
}

// Each case starts from the failed attempt, changes one thing and expects a specific refusal with
// the rows and events untouched.
TEST_F(CLIDeploymentsTest, ReArmingRefusesAttemptsThatMovedOnAndWritesNothing) {
  // Built by hand because the reader would not offer a retry in many of these states. The values
  // match what addRelease and addDeployment store, so a refusal comes from the arranged change and
  // not from the record.
  const auto retry = [](const corvel::RuntimePlanV1& plan) {
    return RuntimeCLIProjectDeploymentResumeRecord{V1Record{.operationId = "op-1",
                                                            .idempotencyKey = "key-op-1",
                                                            .requestHash = kRequestHash,
                                                            .plan = plan,
                                                            .action = Action::retryFresh}};
  };
  const auto lostFence =
      RuntimeJournalError::invalidTransition("CLI deployment retry lost its terminal fence");
  const struct {
    const char* why;
    std::function<void(CLIDeploymentsTest&)> arrange;
    corvel::RuntimePlanV1 plan;
    RuntimeJournalError expected;
  } cases[] = {
      {"the plan has a datastore",
       [](auto& t) { t.failedAttempt(test::planFor(kApp, "release-1")); },
       test::planFor(kApp, "release-1"),
       RuntimeJournalError::corruptDatabase("failed CLI deployment retry evidence drifted")},
      {"another request hash",
       [](auto& t) {
         t.failedAttempt();
         t.rawExecute("UPDATE operations SET request_hash = 'sha256:x'");
       },
       planOf("release-1"),
       RuntimeJournalError::corruptDatabase("failed CLI deployment retry evidence drifted")},
      {"the gateway had started publishing",
       [](auto& t) {
         t.failedAttempt();
         // A route binding on the release is enough to refuse, even with no publication row.
         t.rawExecute("UPDATE releases SET route_binding_id = 'route-1'");
       },
       planOf("release-1"), lostFence},
      {"cancel requested",
       [](auto& t) {
         t.failedAttempt();
         t.rawExecute("UPDATE operations SET state = 'cancel_requested'");
       },
       planOf("release-1"),
       RuntimeJournalError::invalidTransition(
           "CLI deployment retry is already in a conflicting state")},
      {"in progress but not the candidate",
       [](auto& t) {
         t.failedAttempt();
         // A running operation resembles an attempt already re-armed, but the application names no
         // candidate. The repeated call in the previous test succeeds because the first re-arm had
         // set that pointer.
         t.rawExecute("UPDATE operations SET state = 'running'");
       },
       planOf("release-1"),
       RuntimeJournalError::invalidTransition(
           "CLI deployment retry is already in a conflicting state")},
      {"succeeded meanwhile",
       [](auto& t) {
         t.failedAttempt();
         t.rawExecute("UPDATE operations SET state = 'succeeded'");
       },
       planOf("release-1"), lostFence},
      {"another deployment began",
       [](auto& t) {
         t.failedAttempt();
         // The candidate slot is taken by another release. Re-arming would have to overwrite it,
         // so it is refused.
         t.rawExecute(
             "UPDATE applications SET candidate_release_id = 'release-9', "
             "candidate_generation = 1");
       },
       planOf("release-1"), lostFence},
      {"no longer the latest release",
       [](auto& t) {
         t.failedAttempt();
         // The failed attempt itself is unchanged; it is refused because generation 2 now exists.
         t.addRelease(planOf("release-2"), 2, "failed");
       },
       planOf("release-1"),
       RuntimeJournalError::corruptDatabase("failed CLI deployment retry evidence drifted")},
      {"published",
       [](auto& t) {
         t.failedAttempt();
         t.publish("release-1", "op-1", "linked");
       },
       planOf("release-1"),
       RuntimeJournalError::invalidTransition(
           "CLI deployment is no longer an unpublished release")},
      {"application retired",
       [](auto& t) {
         t.failedAttempt();
         // A retired application is reported as not found although its row still exists.
         t.setApplication("state = 'retired'");
       },
       planOf("release-1"), RuntimeJournalError::recordNotFound(kApp)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Also restores the managed state and empties the candidate slot, since cases here change
    // both. Events are not cleared, so the zero count at the end of each round covers the earlier
    // cases too.
    rawExecute(
        "DELETE FROM publications; DELETE FROM operations; DELETE FROM releases; "
        "UPDATE applications SET state = 'managed', candidate_release_id = NULL, "
        "candidate_generation = NULL");
    c.arrange(*this);
    // Joins role, lifecycle and update time of the releases into one string, so a change to any of
    // them shows in a single comparison. An empty table yields NULL, hence the fallback.
    const auto before =
        rawString("SELECT group_concat(role || lifecycle || updated_at) FROM releases")
            .value_or("");
    const auto operationBefore = rawString("SELECT state || updated_at FROM operations");
    EXPECT_EQ(
        test::journalErrorOf([&] { journal().rearmFailedCLIProjectDeployment(retry(c.plan)); }),
        c.expected);
    EXPECT_EQ(rawString("SELECT group_concat(role || lifecycle || updated_at) FROM releases")
                  .value_or(""),
              before);
    EXPECT_EQ(rawString("SELECT state || updated_at FROM operations"), operationBefore);
    EXPECT_EQ(count("events"), 0);
  }
}

// Starts each case from an active release and varies the publication and its evidence. Unpublished
// means absent, while a published release with conflicting evidence is an error.
TEST_F(CLIDeploymentsTest, ThePublishedSecretRecordNeedsOneConsistentPublishedDeployment) {
  const struct {
    const char* why;
    std::function<void(CLIDeploymentsTest&)> arrange;
    std::string expected;  // "v1", "absent" or the error's payload
  } cases[] = {
      {"published", [](auto& t) { t.publish("release-1", "op-1", "linked"); }, "v1"},
      {"not yet applied", [](auto& t) { t.publish("release-1", "op-1", "unknown"); }, "absent"},
      {"no succeeded deployment",
       [](auto& t) {
         t.publish("release-1", "op-1", "linked");
         // The publication still says linked, so losing the succeeded deployment behind it is an
         // error and not an absent record.
         t.rawExecute("UPDATE operations SET state = 'failed'");
       },
       "published CLI deployment evidence is ambiguous"},
      {"a stored V2 plan beside it",
       [](auto& t) {
         t.publish("release-1", "op-1", "linked");
         // A V2 plan stored on a release that was deployed with a V1 plan is refused; the reader
         // does not pick one of the two.
         t.rawExecute("UPDATE releases SET canonical_runtime_plan_v2 = X'7B7D'");
       },
       "published CLI deployment has conflicting V2 evidence"},
      {"an extra secret reference",
       [](auto& t) {
         t.publish("release-1", "op-1", "linked");
         // The published case above passes with no reference rows at all, so this single extra row
         // is enough to make the stored references disagree with the plan.
         t.rawExecute(
             "INSERT INTO secret_references (release_id, name, scope, version) "
             "VALUES ('release-1', 'EXTRA', 'runtime', 'v1')");
       },
       "published CLI secret-reference evidence is inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The application pointers need no reset here, because activeRelease sets them to the same
    // release and generation each time.
    rawExecute(
        "DELETE FROM secret_references; DELETE FROM publications; DELETE FROM operations; "
        "DELETE FROM releases");
    activeRelease();
    c.arrange(*this);
    std::string answer;
    try {
      auto record = journal().cliPublishedProjectSecretRecord(kApp);
      answer = !record ? "absent"
               : std::get<corvel::RuntimePlanV1>(record->plan) == planOf("release-1")
                   ? "v1"
                   : "other plan";
    } catch (const RuntimeJournalError& error) {
      answer = std::get<std::string>(error.payload());
    }
    EXPECT_EQ(answer, c.expected);
  }
  // An id containing a line break is rejected with the same kind of error that the resume reader
  // gives for an empty one.
  EXPECT_EQ(test::journalErrorOf([&] { journal().cliPublishedProjectSecretRecord("a\nb"); }),
            RuntimeJournalError::boundExceeded("cli_secret_reuse.runtime_application_id"));
}

/// A database-aware deployment of app-1 without attachments, begun through the journal.
corvel::RuntimeDeployPlanV2Request databasePlanRequest(const std::string& release) {
  // The idempotency key follows the release here, key-release-1, and not the operation id as in
  // the hand-written rows.
  return test::databasePlanRequest(planOf(release), "key-" + release);
}

class CLIDatabaseDeploymentsTest : public CLIDeploymentsTest {
 protected:
  /// Runs every step of the activation begun for `request` to its successful end.
  RuntimeDatabasePlanActivationRecordV2 completeActivation(
      const corvel::RuntimeDeployPlanV2Request& request) {
    // The helper returns the activation once it is routed, and its operation id is what the
    // finishing step needs. The provider and route ids chosen here come back in the published
    // result.
    const auto routed = test::routeDatabasePlanActivation(journal(), request,
                                                          {.image = kImage,
                                                           .prepared = {},
                                                           .providerInstanceId = "pi-candidate",
                                                           .routeBindingId = "route-v2"});
    return test::finishRoutedDatabasePlanActivation(journal(), routed.operationId);
  }
};

// Checks the readers before and after the publication is linked, so the change in their answers
// can be put down to the publication alone.
TEST_F(CLIDatabaseDeploymentsTest, APublishedActivationIsReportedFromItsRecord) {
  const auto request = databasePlanRequest("release-1");
  const auto activation = completeActivation(request);
  // The activation is complete but no publication row exists yet, so the release is active and
  // unpublished, and no secret record is available.
  EXPECT_EQ(resumeAnswer(), "resumeActiveUnpublished");
  EXPECT_EQ(journal().cliPublishedProjectSecretRecord(kApp), std::nullopt);

  // The publication is linked by an operation of its own, of another kind than a deployment. The
  // result below must still name the activation's operation and not op-link.
  rawExecute(
      "INSERT INTO operations (operation_id, idempotency_key, kind, state, checkpoint, "
      "runtime_application_id, release_id, request_hash, created_at, updated_at) VALUES "
      "('op-link', 'key-link', 'link_publication', 'succeeded', 'linked', 'app-1', 'release-1', "
      "'h', 0, 0)");
  publish("release-1", "op-link", "linked");
  const auto record = journal().cliProjectDeploymentResumeRecord(kApp);
  ASSERT_TRUE(record.has_value());
  const auto& v2 = std::get<RuntimeCLIProjectDeploymentV2ResumeRecord>(record->payload);
  EXPECT_EQ(v2.action, Action::finalizePublished);
  ASSERT_TRUE(v2.publishedDeployment.has_value());
  const auto& result = *v2.publishedDeployment;
  EXPECT_EQ(result.base.runtimeBackend, "docker_desktop");
  EXPECT_EQ(result.base.operationId, activation.operationId);
  // Two hashes are reported: the base part carries that of the embedded base plan, the outer
  // result that of the whole V2 plan.
  EXPECT_EQ(result.base.planHash, request.plan.basePlan.planHash());
  EXPECT_EQ(result.planHash, request.planHash);
  EXPECT_EQ(result.base.identities.providerInstanceId, "pi-candidate");
  // Comes from the activation record; the publication row written above carries route-release-1
  // instead.
  EXPECT_EQ(result.base.identities.routeBindingId, "route-v2");
  EXPECT_EQ(result.base.identities.datastoreId, std::nullopt);
  EXPECT_EQ(result.base.lifecycle, corvel::RuntimeDeploymentLifecycleV1::active);
  EXPECT_EQ(result.base.localURL, "http://127.0.0.1:8080");
  EXPECT_TRUE(result.base.rollback.dataReady);
  EXPECT_FALSE(result.base.rollback.runtimeReady);  // a first deployment
  EXPECT_EQ(result.base.rollback.previousRuntimeInstanceId, std::nullopt);

  EXPECT_EQ(journal().cliPublishedProjectSecretRecord(kApp),
            RuntimeCLIProjectPublishedSecretRecord{request.plan});
}

// Takes an activation through begin, fail, refused re-arm, accepted re-arm and repeated re-arm,
// comparing the whole record at each stage.
TEST_F(CLIDatabaseDeploymentsTest, AFailedActivationIsReArmedOnceAndThenResumed) {
  const auto request = databasePlanRequest("release-1");
  const auto begun = journal().beginDatabasePlanActivationV2(request);

  // In progress on the latest release: resume it as recorded.
  const RuntimeCLIProjectDeploymentV2ResumeRecord inProgress{
      .operationId = begun.operationId,
      .idempotencyKey = request.idempotencyKey,
      .requestHash = request.requestHash(),
      .activationMode = corvel::RuntimeDeployPlanV2ActivationMode::buildFromSource,
      .plan = request.plan,
      .databaseDisplayNames = {},
      .action = Action::resume,
  };
  EXPECT_EQ(journal().cliProjectDeploymentResumeRecord(kApp),
            RuntimeCLIProjectDeploymentResumeRecord{inProgress});

  journal().failDatabasePlanActivationV2(begun.operationId, "artifact_prepared");
  // Failing the activation changes nothing in the offered record but the action.
  auto retry = inProgress;
  retry.action = Action::retryFresh;
  const RuntimeCLIProjectDeploymentResumeRecord retryRecord{retry};
  ASSERT_EQ(journal().cliProjectDeploymentResumeRecord(kApp), retryRecord);

  // A record that no longer matches the stored request is refused and changes nothing.
  auto drifted = retry;
  drifted.requestHash = kRequestHash;
  EXPECT_EQ(
      test::journalErrorOf([&] {
        journal().rearmFailedCLIProjectDeployment(RuntimeCLIProjectDeploymentResumeRecord{drifted});
      }),
      RuntimeJournalError::corruptDatabase(
          "failed CLI database deployment retry evidence drifted"));

  advance(std::chrono::seconds(3));
  const RuntimeCLIProjectDeploymentResumeRecord resumed{inProgress};
  EXPECT_EQ(journal().rearmFailedCLIProjectDeployment(retryRecord), resumed);
  EXPECT_EQ(count("database_plan_activations_v2",
                  "state = 'pending' AND checkpoint = 'intent_recorded' AND terminal_at IS NULL"),
            1);
  EXPECT_EQ(count("releases",
                  "release_id = 'release-1' AND role = 'candidate' AND "
                  "lifecycle = 'prepared'"),
            1);
  EXPECT_EQ(count("applications",
                  "candidate_release_id = 'release-1' AND "
                  "candidate_generation = 1"),
            1);
  // The row is read on the journal's queue, where the database handle is available to the
  // callback.
  const auto stored = journal().onQueue([&](RuntimeJournalDatabase& database) {
    return requiredDatabasePlanActivationV2(database, begun.operationId);
  });
  EXPECT_EQ(stored, begun);  // back to the record as it was begun

  // Asking again while the re-armed attempt has not progressed writes nothing.
  const auto updatedAt = rawString("SELECT updated_at FROM database_plan_activations_v2");
  advance(std::chrono::seconds(3));
  EXPECT_EQ(journal().rearmFailedCLIProjectDeployment(retryRecord), resumed);
  EXPECT_EQ(rawString("SELECT updated_at FROM database_plan_activations_v2"), updatedAt);
  EXPECT_EQ(journal().cliProjectDeploymentResumeRecord(kApp), resumed);
}

}  // namespace
}  // namespace tavrin
