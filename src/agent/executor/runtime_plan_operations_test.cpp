/*
 * Drives publications, backups, restores, rollbacks and the walk after a restart through the
 * executor, against scripted adapters that record their calls. A test first deploys what the
 * operation needs, then hooks an adapter method by name to throw, to cancel or to simulate a
 * crash, and then issues the request under a key. Because the key identifies the operation, asking
 * again with it continues or repeats that operation instead of starting another. The returned
 * status, the journal's trail of checkpoints and the adapters' call counts together show what ran,
 * what was repeated and what was put back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/executor/executor_test_support.h"
#include "agent/executor/runtime_plan_activation_error.h"
#include "agent/executor/runtime_plan_executor_errors.h"
#include "agent/executor/unconnected_adapters.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using corvel::RuntimeDataKindV1;
using corvel::RuntimeOperationStateV1;
using ActivationCase = RuntimePlanActivationAdapterError::Case;
using testing::Contains;
using testing::ElementsAre;
using testing::IsSupersetOf;
using testing::Not;

class Operations : public test::ExecutorFixture {
 protected:
  /// The datastore of the application's active release.
  std::string datastoreOf(const std::string& operationId) {
    return *journal().deploymentExecutionRecord(operationId).release.datastoreId;
  }
  /// A SQLite application with one backup taken: the datastore and the backup.
  std::pair<std::string, std::string> applicationWithBackup(const std::string& application) {
    // Names and keys are derived from the application, so "app-0" gets release "app-0-r1" and the
    // keys "app-0-k1" and "app-0-bk". Loops that call this for several applications in one journal
    // therefore don't run into an earlier case's operation.
    const auto deployed =
        deploy(test::planWithData(application, application + "-r1", RuntimeDataKindV1::sqlite),
               application + "-k1");
    // The plan was made with sqlite data, so the deployment has a datastore id to dereference; a
    // plan with RuntimeDataKindV1::none must not come through here.
    const std::string datastore = *deployed.identities.datastoreId;
    const auto backup = createBackup(application, datastore, application + "-bk");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one. After a failure here the caller still runs on with
    // whatever was recorded.
    EXPECT_EQ(backup.state, RuntimeOperationStateV1::succeeded);
    return {datastore, journal().backupExecutionRecord(backup.operationId).backupId};
  }
};

// Publication.

TEST_F(Operations, SettlesEachPublicationOutcome) {
  // Sorts the adapter errors into those worth another try and those that are final. 429, 503 and a
  // lost connection block the operation and leave it open for another run, while 404 and journal
  // drift fail it. A missing integration also blocks, under a checkpoint built from its name:
  // "publication link!" ends up as "publicationlink", without the space and the exclamation mark.
  const struct {
    const char* why;
    // Runs inside the gateway call. Returning normally lets the publication go through, and
    // throwing is the adapter's answer for that case.
    std::function<void()> raise;
    RuntimeOperationStateV1 state;
    const char* checkpoint;
    // Set just for the failed outcomes; a blocked operation carries its reason in the checkpoint
    // and has no error code.
    std::optional<std::string> errorCode;
  } cases[] = {
      {"applied", [] {}, RuntimeOperationStateV1::succeeded, "publication_cas_applied",
       std::nullopt},
      {"rate limited", [] { throw RuntimePlanActivationAdapterError::controlPlaneHTTPStatus(429); },
       RuntimeOperationStateV1::blocked, "publication_cas_retryable", std::nullopt},
      {"server error", [] { throw RuntimePlanActivationAdapterError::controlPlaneHTTPStatus(503); },
       RuntimeOperationStateV1::blocked, "publication_cas_retryable", std::nullopt},
      {"connection lost",
       [] { throw corvel::DomainError(std::string(kURLLoadingErrorDomain), -1005, {}); },
       RuntimeOperationStateV1::blocked, "publication_cas_retryable", std::nullopt},
      {"not found", [] { throw RuntimePlanActivationAdapterError::controlPlaneHTTPStatus(404); },
       RuntimeOperationStateV1::failed, "failed.publication_cas", "publication_cas_failed"},
      {"journal drift",
       [] { throw RuntimePlanActivationAdapterError(ActivationCase::journalDrift); },
       RuntimeOperationStateV1::failed, "failed.publication_cas", "publication_cas_failed"},
      {"no integration", [] { throw RuntimePlanIntegrationUnavailable("publication link!"); },
       RuntimeOperationStateV1::blocked, "integration_blocked.publicationlink", std::nullopt},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh application per case also gives a fresh key, "ln-app-0", "ln-app-1" and so on. With
    // a shared key a later case would get back the operation an earlier one had settled.
    const std::string application = "app-" + std::to_string(index++);
    const std::string release = deployApplication(application, RuntimeDataKindV1::none, false);
    // A hook set with on stays installed after it has run, so the previous case's error has to be
    // dropped before the next one is put in place.
    adapters().clearHooks();
    adapters().on("gateway.linkPublication", c.raise);
    const auto settled = link(application, release, "ln-" + application);
    EXPECT_EQ(settled.state, c.state);
    EXPECT_EQ(settled.checkpoint, c.checkpoint);
    EXPECT_EQ(settled.errorCode, c.errorCode);
  }
}

// Sends the same request three times: the first is refused with a 503, the second publishes, and
// the third must return the stored result without reaching the gateway.
TEST_F(Operations, RepeatsARetryablePublicationAndNeverRepeatsAFinishedOne) {
  const std::string release = deployApplication("app-a", RuntimeDataKindV1::none, false);
  adapters().once("gateway.linkPublication",
                  [] { throw RuntimePlanActivationAdapterError::controlPlaneHTTPStatus(503); });
  const auto retryable = link("app-a", release, "ln-1");
  // Fatal on purpose: the comparisons below say nothing about a retry unless the first attempt
  // ended as retryable.
  ASSERT_EQ(retryable.checkpoint, "publication_cas_retryable");
  const auto linked = link("app-a", release, "ln-1");
  EXPECT_EQ(linked.operationId, retryable.operationId);
  EXPECT_EQ(linked.state, RuntimeOperationStateV1::succeeded);
  // The second attempt appends to the same operation's trail, so the started checkpoint appears
  // once per attempt, followed by that attempt's outcome.
  EXPECT_THAT(trail(linked.operationId),
              ElementsAre("publication_cas_started", "publication_cas_retryable",
                          "publication_cas_started", "publication_cas_applied"));
  EXPECT_EQ(link("app-a", release, "ln-1"), linked);
  // One call that threw and one that succeeded make two; the third request added none.
  EXPECT_EQ(adapters().count("gateway.linkPublication"), 2);
  EXPECT_EQ(journal().activePublication("app-a")->routeBindingId, "rb-" + release);

  // Unlinking is an operation of its own with its own key, yet it settles through the same
  // checkpoints as linking.
  const auto unlinked = unlink("app-a", release, "un-1");
  EXPECT_EQ(unlinked.checkpoint, "publication_cas_applied");
  EXPECT_EQ(adapters().count("gateway.unlinkPublication"), 1);
}

TEST_F(Operations, FinishesAPublicationThatACancelMetInFlightOrThatARestartCutShort) {
  const std::string release = deployApplication("app-a", RuntimeDataKindV1::none, false);
  // The cancel is issued from within the gateway call, while link has not returned yet. It can
  // therefore do no more than record the request, which is why its own result is cancelRequested
  // and not a final state.
  adapters().once("gateway.linkPublication", [&] {
    EXPECT_EQ(cancel(operationOfKey("ln-1").operationId).state,
              RuntimeOperationStateV1::cancelRequested);
  });
  // The backend was asked; the change is carried out whatever the cancel.
  EXPECT_EQ(link("app-a", release, "ln-1").state, RuntimeOperationStateV1::succeeded);

  // Unlike an adapter error, a simulated crash is not settled by the executor: it passes through
  // to the caller and leaves the operation unfinished in the journal, as a process that died
  // would.
  adapters().once("gateway.unlinkPublication", [] { throw test::SimulatedCrash{}; });
  EXPECT_THROW(unlink("app-a", release, "un-1"), test::SimulatedCrash);
  restart();
  // No second unlink request is made. The restart alone has to pick the operation up and finish
  // it, so the two gateway calls counted below are the one cut short and its repetition.
  const auto resumed = operationOfKey("un-1");
  EXPECT_EQ(resumed.state, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(adapters().count("gateway.unlinkPublication"), 2);
}

// Cancelling a blocked publication runs it again instead of dropping it, since the gateway was
// already asked and may have acted. The expired session costs the first call, the cancel makes the
// second, and the status that cancel returns is already the succeeded one.
TEST_F(Operations, CarriesOutACancelledButBlockedPublicationWhenCancelled) {
  const std::string release = deployApplication("app-a", RuntimeDataKindV1::none, false);
  adapters().once("gateway.linkPublication", [] {
    throw RuntimePlanActivationAdapterError(ActivationCase::deviceSessionExpired);
  });
  const auto blocked = link("app-a", release, "ln-1");
  ASSERT_EQ(blocked.state, RuntimeOperationStateV1::blocked);
  const auto afterCancel = cancel(blocked.operationId);
  EXPECT_EQ(afterCancel.state, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(adapters().count("gateway.linkPublication"), 2);
}

// Backups.

TEST_F(Operations, CreatesABackupOnceAndFailsADatastoreError) {
  const auto deployed =
      deploy(test::planWithData("app-a", "rel-1", RuntimeDataKindV1::sqlite), "k1");
  const std::string datastore = *deployed.identities.datastoreId;
  const auto created = createBackup("app-a", datastore, "bk-1");
  EXPECT_EQ(created.checkpoint, "backup_created");
  // Exactly one backup exists, under the id the journal recorded, so the adapter wrote to the
  // identity the executor had chosen for this operation.
  EXPECT_THAT(adapters().backups(),
              ElementsAre(journal().backupExecutionRecord(created.operationId).backupId));
  // The finished operation is answered from its stored status; the count of one below shows the
  // datastore was not asked again.
  EXPECT_EQ(createBackup("app-a", datastore, "bk-1"), created);
  EXPECT_EQ(adapters().count("datastore.createBackup"), 1);

  // The failure needs the new key "bk-2", because "bk-1" has finished and would return its success
  // without calling the datastore.
  adapters().fail("datastore.createBackup", std::runtime_error("no such datastore"));
  const auto failed = createBackup("app-a", datastore, "bk-2");
  EXPECT_EQ(failed.state, RuntimeOperationStateV1::failed);
  EXPECT_EQ(failed.checkpoint, "failed.backup_create");
  EXPECT_EQ(failed.errorCode, "backup_create_failed");
}

// A backup works on a release that is serving traffic, so cancelling it must leave the runtime
// instance alone, both when the backup is blocked and when it is being written.
TEST_F(Operations, CancellingABackupNeverStopsTheServingRelease) {
  const auto deployed =
      deploy(test::planWithData("app-a", "rel-1", RuntimeDataKindV1::sqlite), "k1");
  const std::string datastore = *deployed.identities.datastoreId;
  // Swapped in after the deployment, which needs a working datastore itself. The fixture is handed
  // a pointer to this local, so the adapter has to be switched back with useDatastore(nullptr)
  // before more datastore work is expected to succeed.
  UnconnectedRuntimePlanDatastoreAdapter unconnected;
  useDatastore(&unconnected);
  const auto blocked = createBackup("app-a", datastore, "bk-1");
  EXPECT_EQ(blocked.state, RuntimeOperationStateV1::blocked);
  EXPECT_EQ(blocked.checkpoint, "integration_blocked.datastore.createBackup");

  const auto cancelled = cancel(blocked.operationId);
  EXPECT_EQ(cancelled.state, RuntimeOperationStateV1::cancelled);
  EXPECT_EQ(cancelled.checkpoint, "cancelled_at_safe_boundary");
  // An empty list means no instance was stopped for the cancel. Cancelling a rollback differs, as
  // its prepared target does get cancelled.
  EXPECT_TRUE(adapters().cancelledInstances().empty());

  // A cancel that meets the backup while it is written lets it finish; the release runs on.
  useDatastore(nullptr);
  // Cancels from inside the write. The backup ends as succeeded although a cancel was requested,
  // because it has no later boundary at which to give up.
  adapters().once("datastore.createBackup", [&] { cancel(operationOfKey("bk-2").operationId); });
  EXPECT_EQ(createBackup("app-a", datastore, "bk-2").state, RuntimeOperationStateV1::succeeded);
  EXPECT_TRUE(adapters().cancelledInstances().empty());
}

TEST_F(Operations, TakesABackupAgainAfterARestartCutItShort) {
  const auto deployed =
      deploy(test::planWithData("app-a", "rel-1", RuntimeDataKindV1::sqlite), "k1");
  // The crash is set for a single call, so the attempt after the restart gets through. The two
  // calls counted at the end are the interrupted one and that attempt.
  adapters().once("datastore.createBackup", [] { throw test::SimulatedCrash{}; });
  EXPECT_THROW(createBackup("app-a", *deployed.identities.datastoreId, "bk-1"),
               test::SimulatedCrash);
  restart();
  EXPECT_EQ(operationOfKey("bk-1").checkpoint, "backup_created");
  EXPECT_EQ(adapters().count("datastore.createBackup"), 2);
}

// Restores.

TEST_F(Operations, RestoresABackupThroughEveryStep) {
  const auto [datastore, backup] = applicationWithBackup("app-a");
  const auto restored = restoreBackup("app-a", datastore, backup, "rs-1");
  EXPECT_EQ(restored.checkpoint, "backup_restored");
  // Five steps write one checkpoint before their adapter call and one after it, and a closing
  // entry makes eleven. The entry written before the call lets a restart tell a step that may have
  // happened from one that was not begun.
  EXPECT_THAT(
      trail(restored.operationId),
      ElementsAre("backup_restore_stage_started", "backup_restore_target_staged",
                  "backup_restore_runtime_quiesce_started", "backup_restore_runtime_quiesced",
                  "backup_restore_datastore_switch_started", "backup_restore_datastore_switched",
                  "backup_restore_runtime_reattach_started", "backup_restore_runtime_reattached",
                  "backup_restore_runtime_start_started", "backup_restore_runtime_healthy",
                  "backup_restored"));
  // The datastore starts at generation 1 and the restore switches it to 2; the provider attached
  // to the runtime must belong to the same generation, or the release would run on the old data.
  EXPECT_EQ(adapters().generationOf(datastore), 2u);
  EXPECT_THAT(adapters().attachedProviders(),
              ElementsAre(test::ScriptedAdapters::providerOf(datastore, 2)));
}

// Fails the restore at each of its five adapter steps. Until the release is asked to stop there is
// nothing to undo; from that call on, the failure has to put generation 1 back and attach it
// again.
TEST_F(Operations, CompensatesAFailedRestoreOnceTheReleaseWasTouched) {
  const struct {
    const char* why;
    const char* method;
    bool compensated;
  } cases[] = {
      {"staging", "datastore.restoreBackupGeneration", false},
      {"stopping", "runtime.quiesceActiveRuntimeForDatastoreRestore", true},
      {"switching", "datastore.commitRestoreGeneration", true},
      {"reattaching", "runtime.reattachActiveRuntimeForDatastoreRestore", true},
      {"starting", "runtime.startActiveRuntimeAfterDatastoreRestore", true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string application = "app-" + std::to_string(index++);
    const auto [datastore, backup] = applicationWithBackup(application);
    // Forgets the calls of the deployment and backup above, so the counts below cover the restore
    // alone.
    adapters().clearCalls();
    // Installed with once because compensation reattaches the runtime as well. A standing hook
    // would make the compensation fail too and leave the operation blocked instead of failed.
    adapters().once(c.method, [] { throw std::runtime_error("engine error"); });
    const auto failed = restoreBackup(application, datastore, backup, "rs-" + application);
    EXPECT_EQ(failed.state, RuntimeOperationStateV1::failed);
    EXPECT_EQ(failed.checkpoint, "failed.backup_restore");
    EXPECT_EQ(failed.errorCode, "backup_restore_failed");
    EXPECT_EQ(adapters().generationOf(datastore), 1u);
    // The revert is called even when stopping failed, before any switch had been made, so it must
    // accept a datastore that is still at generation 1.
    EXPECT_EQ(adapters().count("datastore.revertRestoreGeneration"), c.compensated ? 1 : 0);
    if (c.compensated) {
      // Compared as a subset because the trail before the compensation depends on how far the case
      // got.
      EXPECT_THAT(trail(failed.operationId), IsSupersetOf({"backup_restore_compensation_started",
                                                           "backup_restore_compensated"}));
      // Looks at the last attachment: when starting fails, generation 2 had been attached before,
      // and compensation must have attached generation 1 after it.
      EXPECT_EQ(adapters().attachedProviders().back(),
                test::ScriptedAdapters::providerOf(datastore, 1));
    }
  }
}

TEST_F(Operations, CompensatesASwitchToTheWrongGeneration) {
  const auto [datastore, backup] = applicationWithBackup("app-a");
  // Changes the provider in the output and in its attachment alike, so the two agree with each
  // other and the error shows up only against the target that was staged.
  adapters().commitEdit = [](RuntimePlanDatastoreOutput& output) {
    output.providerId = "vol-elsewhere";
    output.attachment->providerId = "vol-elsewhere";
  };
  EXPECT_EQ(restoreBackup("app-a", datastore, backup, "rs-1").checkpoint, "failed.backup_restore");
  EXPECT_EQ(adapters().generationOf(datastore), 1u);
  // The single reattachment is the one made by the compensation. A second would mean the restore
  // had first attached the runtime to the wrong provider.
  EXPECT_EQ(adapters().count("runtime.reattachActiveRuntimeForDatastoreRestore"), 1);
}

// The cancel arrives during the reattach call, after the data was switched. That call runs to its
// end, but its completed checkpoint is not written: the cancel is noticed there and the restore is
// undone, back to generation 1.
TEST_F(Operations, CancelsARestoreAtItsNextCheckpointAndPutsTheDataBack) {
  const auto [datastore, backup] = applicationWithBackup("app-a");
  adapters().once("runtime.reattachActiveRuntimeForDatastoreRestore",
                  [&] { cancel(operationOfKey("rs-1").operationId); });
  const auto cancelled = restoreBackup("app-a", datastore, backup, "rs-1");
  EXPECT_EQ(cancelled.state, RuntimeOperationStateV1::cancelled);
  EXPECT_EQ(cancelled.checkpoint, "cancelled_at_safe_boundary");
  EXPECT_EQ(adapters().generationOf(datastore), 1u);
  EXPECT_THAT(trail(cancelled.operationId), Not(Contains("backup_restore_runtime_reattached")));
  EXPECT_TRUE(adapters().cancelledInstances().empty());
}

// Covers who removes the staged copy when a restore ends early. It is discarded only if staging
// returned and the release had not yet been asked to stop, which among these cases is true of the
// cancel during staging.
TEST_F(Operations, DiscardsTheStagedCopyOfARestoreThatEndedBeforeTheReleaseStopped) {
  const struct {
    const char* why;
    const char* method;
    // Takes the request key because a cancelling case has to look up its operation, and the key is
    // not known until the loop has named the application.
    std::function<void(const std::string& key)> hook;
    RuntimeOperationStateV1 state;
    bool discarded;
  } cases[] = {
      {"cancelled while staging", "datastore.restoreBackupGeneration",
       [&](const std::string& key) { cancel(operationOfKey(key).operationId); },
       RuntimeOperationStateV1::cancelled, true},
      // Nothing staged is known: the datastore call that failed owns what it made.
      {"staging failed", "datastore.restoreBackupGeneration",
       [](const std::string&) { throw std::runtime_error("backup unreadable"); },
       RuntimeOperationStateV1::failed, false},
      {"staging blocked", "datastore.restoreBackupGeneration",
       [](const std::string&) {
         throw RuntimePlanIntegrationUnavailable("datastore.restoreBackupGeneration");
       },
       RuntimeOperationStateV1::blocked, false},
      // From the stop on, compensation takes over and the staged objects are not touched here.
      {"stopping failed", "runtime.quiesceActiveRuntimeForDatastoreRestore",
       [](const std::string&) { throw std::runtime_error("engine error"); },
       RuntimeOperationStateV1::failed, false},
      {"cancelled while stopping", "runtime.quiesceActiveRuntimeForDatastoreRestore",
       [&](const std::string& key) { cancel(operationOfKey(key).operationId); },
       RuntimeOperationStateV1::cancelled, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string application = "app-" + std::to_string(index++);
    const std::string key = "rs-" + application;
    const auto [datastore, backup] = applicationWithBackup(application);
    adapters().clearCalls();
    // The list of discarded copies grows over the cases, so each one is judged by how much it
    // added.
    const std::size_t before = adapters().discardedRestores().size();
    adapters().once(c.method, [&] { c.hook(key); });
    const auto settled = restoreBackup(application, datastore, backup, key);
    EXPECT_EQ(settled.state, c.state);
    EXPECT_EQ(adapters().generationOf(datastore), 1u);
    const auto discarded = adapters().discardedRestores();
    ASSERT_EQ(discarded.size() - before, c.discarded ? 1u : 0u);
    if (c.discarded) {
      // The discarded provider belongs to generation 2, the staged copy, while the live datastore
      // stays at generation 1 as checked above.
      EXPECT_THAT(discarded.back(),
                  ElementsAre(settled.operationId, settled.operationId,
                              test::ScriptedAdapters::providerOf(datastore, 2)));
      // The cancel took effect before the next step, so the release was not stopped at all.
      EXPECT_EQ(adapters().count("runtime.quiesceActiveRuntimeForDatastoreRestore"), 0);
    }
  }
}

TEST_F(Operations, ARestoreEndsAsItWouldWhenItsStagedCopyCannotBeRemoved) {
  const auto [datastore, backup] = applicationWithBackup("app-a");
  adapters().once("datastore.restoreBackupGeneration",
                  [&] { cancel(operationOfKey("rs-1").operationId); });
  // The second hook makes the clean-up itself fail. That error must not replace the outcome: the
  // restore still ends as cancelled, after one attempt to remove the copy.
  adapters().once("runtime.discardStagedDatastoreRestore",
                  [] { throw std::runtime_error("volume in use"); });
  const auto cancelled = restoreBackup("app-a", datastore, backup, "rs-1");
  EXPECT_EQ(cancelled.state, RuntimeOperationStateV1::cancelled);
  EXPECT_EQ(cancelled.checkpoint, "cancelled_at_safe_boundary");
  EXPECT_EQ(adapters().count("runtime.discardStagedDatastoreRestore"), 1);
}

TEST_F(Operations, KeepsAFailedCompensationBlockedAndFinishesItOnTheNextRun) {
  const auto [datastore, backup] = applicationWithBackup("app-a");
  // Two errors in a row: the failed start triggers the compensation, and the failed revert then
  // interrupts it. Neither generation can be taken for settled at that point, so the operation
  // stays blocked instead of failing.
  adapters().once("runtime.startActiveRuntimeAfterDatastoreRestore",
                  [] { throw std::runtime_error("health check failed"); });
  adapters().once("datastore.revertRestoreGeneration",
                  [] { throw std::runtime_error("volume busy"); });
  const auto blocked = restoreBackup("app-a", datastore, backup, "rs-1");
  EXPECT_EQ(blocked.state, RuntimeOperationStateV1::blocked);
  EXPECT_EQ(blocked.checkpoint, "backup_restore_compensation_required");

  // The same key resumes the compensation, not the restore. The operation still ends as failed,
  // under its own checkpoint "failed.backup_restore_compensated", where an undo completed in the
  // first run gives "failed.backup_restore".
  const auto finished = restoreBackup("app-a", datastore, backup, "rs-1");
  EXPECT_EQ(finished.state, RuntimeOperationStateV1::failed);
  EXPECT_EQ(finished.checkpoint, "failed.backup_restore_compensated");
  EXPECT_EQ(adapters().generationOf(datastore), 1u);
}

TEST_F(Operations, BlocksARestoreWhoseIntegrationIsMissingAfterPuttingTheDataBack) {
  const auto [datastore, backup] = applicationWithBackup("app-a");
  // Missing only once, so that the second request finds the integration present. The name's dot is
  // kept in the checkpoint, giving "integration_blocked.runtime.reattach".
  adapters().once("runtime.reattachActiveRuntimeForDatastoreRestore",
                  [] { throw RuntimePlanIntegrationUnavailable("runtime.reattach"); });
  const auto blocked = restoreBackup("app-a", datastore, backup, "rs-1");
  EXPECT_EQ(blocked.state, RuntimeOperationStateV1::blocked);
  EXPECT_EQ(blocked.checkpoint, "integration_blocked.runtime.reattach");
  EXPECT_EQ(adapters().generationOf(datastore), 1u);
  // The next run stops the release again with the recorded target and completes.
  EXPECT_EQ(restoreBackup("app-a", datastore, backup, "rs-1").checkpoint, "backup_restored");
  // One staging call over both runs: the copy staged by the first is used again by the second,
  // although the data had been put back in between.
  EXPECT_EQ(adapters().count("datastore.restoreBackupGeneration"), 1);
}

// Crashes once inside each adapter step and lets the restart finish the restore without a new
// request.
TEST_F(Operations, ResumesARestoreAfterARestartAtEveryStep) {
  const struct {
    const char* method;
    // A crash while staging or stopping comes before the switch, which then runs once. A crash in
    // the switch or later makes two, since the resumed run switches again. The call must therefore
    // be repeatable: generation 2 is expected at the end, not 3.
    int commits;  // switch calls in all, before and after the restart
  } cases[] = {
      {"datastore.restoreBackupGeneration", 1},
      {"runtime.quiesceActiveRuntimeForDatastoreRestore", 1},
      {"datastore.commitRestoreGeneration", 2},
      {"runtime.reattachActiveRuntimeForDatastoreRestore", 2},
      {"runtime.startActiveRuntimeAfterDatastoreRestore", 2},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string application = "app-" + std::to_string(index++);
    const auto [datastore, backup] = applicationWithBackup(application);
    adapters().clearCalls();
    adapters().once(c.method, [] { throw test::SimulatedCrash{}; });
    EXPECT_THROW(restoreBackup(application, datastore, backup, "rs-" + application),
                 test::SimulatedCrash);
    restart();
    EXPECT_EQ(operationOfKey("rs-" + application).checkpoint, "backup_restored");
    EXPECT_EQ(adapters().count("datastore.commitRestoreGeneration"), c.commits);
    EXPECT_EQ(adapters().generationOf(datastore), 2u);
  }
}

// Rollbacks.

TEST_F(Operations, RollsBackToThePreviousReleaseAndMovesItsWriterBack) {
  // Passing true deploys two releases, "app-a-r1" and then "app-a-r2", so there is a previous one
  // to return to.
  deployApplication("app-a", RuntimeDataKindV1::sqlite, true);
  const auto first = journal().deploymentExecutionRecord(operationOfKey("app-a-k1").operationId);
  adapters().clearCalls();
  const auto rolled = rollback("app-a", "rb-1");
  EXPECT_EQ(rolled.state, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(rolled.checkpoint, "rollback_activated");
  // The order carries the guarantee: the old writer is stopped before the lease moves, the
  // target's writer starts after that, and traffic switches at the gateway only once the target is
  // healthy and its writer active. The control plane is told last.
  EXPECT_THAT(
      trail(rolled.operationId),
      ElementsAre("rollback_datastore_prepare_started", "rollback_prepare_started",
                  "rollback_target_ready", "(writer planned)",
                  "rollback_previous_writer_quiesce_started", "rollback_previous_writer_quiesced",
                  "rollback_writer_lease_commit_started", "rollback_writer_lease_committed",
                  "rollback_candidate_writer_start_started", "rollback_candidate_writer_started",
                  "rollback_candidate_health_started", "rollback_writer_validation_started",
                  "rollback_datastore_writer_active", "rollback_activation_started",
                  "rollback_gateway_activated", "rollback_control_plane_recorded",
                  "rollback_activated"));
  // The datastore must be writable from the first release's own instance again, the same one its
  // deployment recorded.
  EXPECT_EQ(adapters().writerOf(*first.release.datastoreId), first.release.runtimeInstanceId);
  EXPECT_EQ(journal().applicationState("app-a")->activeReleaseId, "app-a-r1");
  EXPECT_EQ(adapters().count("runtime.convergeReleaseRuntime"), 1);
  EXPECT_EQ(rollback("app-a", "rb-1"), rolled);
}

TEST_F(Operations, RollsBackAPlanWithoutDataWithoutAnyDatastoreCall) {
  deployApplication("app-a", RuntimeDataKindV1::none, true);
  adapters().clearCalls();
  EXPECT_EQ(rollback("app-a", "rb-1").state, RuntimeOperationStateV1::succeeded);
  // The complete list of calls in order, so a datastore call anywhere in the rollback would fail
  // the test.
  EXPECT_THAT(adapters().calls(),
              ElementsAre("runtime.prepareRollbackTarget", "gateway.activateRollback",
                          "controlPlane.recordRollback", "runtime.convergeReleaseRuntime"));
}

// Separates outcomes that can be waited for from refusals that have to be undone. After a refusal
// the gateway is pointed back at the second release; while its answer is unknown it is left as it
// is.
TEST_F(Operations, SettlesEachRollbackFailure) {
  const struct {
    const char* why;
    const char* method;
    int unknownOutcomes;  // gateway answers "outcome unknown" this many times first
    RuntimeOperationStateV1 state;
    const char* checkpoint;
    bool gatewayRestored;
  } cases[] = {
      {"one unknown outcome is retried", "", 1, RuntimeOperationStateV1::succeeded,
       "rollback_activated", false},
      {"two unknown outcomes wait", "", 2, RuntimeOperationStateV1::blocked,
       "rollback_activation_acknowledgement_pending", false},
      {"control plane refuses", "controlPlane.recordRollback", 0, RuntimeOperationStateV1::failed,
       "failed.record_rollback", true},
      {"target cannot start", "runtime.prepareRollbackTarget", 0, RuntimeOperationStateV1::failed,
       "failed.prepare_rollback_target", true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string application = "app-" + std::to_string(index++);
    deployApplication(application, RuntimeDataKindV1::none, true);
    adapters().clearHooks();
    adapters().clearCalls();
    if (*c.method) adapters().on(c.method, [] { throw std::runtime_error("refused"); });
    // Shared so that the counter lives as long as the hook and can be decremented from a lambda
    // that is not mutable. With 1, the first call throws and the second finds 0 and returns, so
    // the rollback succeeds. With 2, both calls throw and the rollback blocks, as one run makes
    // two attempts.
    auto remaining = std::make_shared<int>(c.unknownOutcomes);
    adapters().on("gateway.activateRollback", [remaining] {
      if ((*remaining)-- > 0) {
        throw RuntimePlanActivationAdapterError(ActivationCase::gatewayMutationOutcomeUnknown);
      }
    });
    std::optional<corvel::RuntimeOperationStatusV1> settled;
    // Some failures are thrown to the caller instead of being returned. The operation is settled
    // in the journal either way, so its status is then read back by key.
    try {
      settled = rollback(application, "rb-" + application);
    } catch (const RuntimePlanExecutorError& error) {
      EXPECT_EQ(error.code(), 1701);
      settled = operationOfKey("rb-" + application);
    }
    EXPECT_EQ(settled->state, c.state);
    EXPECT_EQ(settled->checkpoint, c.checkpoint);
    // The gateway is restored even when the target could not start, a failure that comes before
    // the activation call.
    EXPECT_EQ(adapters().count("gateway.restorePreviousActivation"), c.gatewayRestored ? 1 : 0);
    if (c.gatewayRestored) {
      EXPECT_EQ(adapters().restoredReleases().back(), application + "-r2");
      EXPECT_EQ(adapters().convergedApplications().back(), application);
    }
  }
}

TEST_F(Operations, BlocksARollbackWhoseIntegrationIsMissingWithoutTouchingTheGateway) {
  deployApplication("app-a", RuntimeDataKindV1::none, true);
  adapters().once("runtime.prepareRollbackTarget",
                  [] { throw RuntimePlanIntegrationUnavailable("runtime.prepareRollbackTarget"); });
  const auto blocked = rollback("app-a", "rb-1");
  EXPECT_EQ(blocked.checkpoint, "integration_blocked.runtime.prepareRollbackTarget");
  // A missing integration blocks without any undoing, in contrast to a target that fails to start.
  // The next request with the same key then carries on and completes.
  EXPECT_EQ(adapters().count("gateway.restorePreviousActivation"), 0);
  EXPECT_EQ(rollback("app-a", "rb-1").state, RuntimeOperationStateV1::succeeded);
}

TEST_F(Operations, UndoesTheWriterHandoverWhenTheActivatedTargetIsNotTheOnePrepared) {
  deployApplication("app-a", RuntimeDataKindV1::sqlite, true);
  // Read before the rollback: the second release is the one serving, and its instance has to hold
  // the writer again once the handover is undone.
  const auto second = journal().deploymentExecutionRecord(operationOfKey("app-a-k2").operationId);
  // Fails after the writer has begun to move, so putting back the route alone is not enough; the
  // previous writer must be restored as well.
  adapters().once("runtime.activateCandidateDatastoreWriter", [] {
    throw RuntimePlanExecutorError::incompleteDurableEvidence("invalid-runtime-output");
  });
  const auto failed = rollback("app-a", "rb-1");
  EXPECT_EQ(failed.checkpoint, "failed.prepare_rollback_target");
  EXPECT_EQ(adapters().count("datastore.restorePreviousDatastoreWriter"), 1);
  EXPECT_EQ(adapters().writerOf(*second.release.datastoreId), second.release.runtimeInstanceId);
  EXPECT_EQ(journal().applicationState("app-a")->activeReleaseId, "app-a-r2");
}

TEST_F(Operations, CancelsARollbackAtItsNextSafeBoundary) {
  deployApplication("app-a", RuntimeDataKindV1::none, true);
  adapters().once("runtime.prepareRollbackTarget",
                  [&] { cancel(operationOfKey("rb-1").operationId); });
  const auto cancelled = rollback("app-a", "rb-1");
  EXPECT_EQ(cancelled.state, RuntimeOperationStateV1::cancelled);
  // The cancel came during the preparation and was acted on before traffic moved. The one
  // cancelled instance is the prepared target, which is not serving yet.
  EXPECT_EQ(adapters().count("gateway.activateRollback"), 0);
  EXPECT_EQ(adapters().cancelledInstances().size(), 1u);

  // A rollback whose control-plane record is done completes instead.
  adapters().once("controlPlane.recordRollback",
                  [&] { cancel(operationOfKey("rb-2").operationId); });
  EXPECT_EQ(rollback("app-a", "rb-2").checkpoint, "rollback_activated");
}

TEST_F(Operations, TwoRequestsForOneRollbackShareOneExecution) {
  deployApplication("app-a", RuntimeDataKindV1::none, true);
  // Holds the first request inside the preparation, so that the second is certain to arrive while
  // it runs.
  test::Gate gate;
  adapters().once("runtime.prepareRollbackTarget", [&] { gate.waitOpen(); });
  std::optional<corvel::RuntimeOperationStatusV1> first;
  std::optional<corvel::RuntimeOperationStatusV1> second;
  std::thread one([&] { first = rollback("app-a", "rb-1"); });
  test::waitFor([&] { return adapters().count("runtime.prepareRollbackTarget") == 1; });
  std::thread two([&] { second = rollback("app-a", "rb-1"); });
  // The gate may open only after the second request has joined. Opened earlier, the first could
  // finish and the second would just read the stored status, passing without having shared
  // anything. The counter is raised before the joining thread starts to wait, so this cannot block
  // on the gate.
  test::waitFor([&] { return executor().joinedDrivesForTest() == 1; });
  gate.open();
  one.join();
  two.join();
  // Both results are written by the threads and may be read only after the joins.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->state, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(adapters().count("runtime.prepareRollbackTarget"), 1);
  // driveExclusively removes its entry before it publishes the outcome, so none can be left once
  // both requests have returned.
  EXPECT_FALSE(executor().hasPendingDrivesForTest());
}

TEST_F(Operations, ResumesARollbackAfterARestart) {
  deployApplication("app-a", RuntimeDataKindV1::sqlite, true);
  adapters().once("gateway.activateRollback", [] { throw test::SimulatedCrash{}; });
  EXPECT_THROW(rollback("app-a", "rb-1"), test::SimulatedCrash);
  // Cleared between the crash and the restart, so the counts below belong to the resumed run
  // alone.
  adapters().clearCalls();
  restart();
  EXPECT_EQ(operationOfKey("rb-1").checkpoint, "rollback_activated");
  // The stored writer activation is reused: nothing is planned again.
  EXPECT_EQ(adapters().count("datastore.planDatastoreWriterActivation"), 0);
  // The lease had been committed before the crash and is committed again from the stored
  // activation, so committing the same one twice has to be harmless.
  EXPECT_EQ(adapters().count("datastore.commitDatastoreWriterActivation"), 1);
}

// Reconciliation.

TEST_F(Operations, ConvergesEveryManagedApplicationAfterARestart) {
  deployApplication("app-a", RuntimeDataKindV1::none, false);
  deployApplication("app-b", RuntimeDataKindV1::none, true);
  adapters().clearCalls();
  // Marks where the list stands, so the deployments' own convergences are left out of the
  // comparison.
  const std::size_t before = adapters().convergedApplications().size();
  restart();
  const auto converged = adapters().convergedApplications();
  // One entry per application: "app-b" has two releases and still appears once.
  EXPECT_THAT(std::vector<std::string>(converged.begin() + before, converged.end()),
              ElementsAre("app-a", "app-b"));
  // The finished deployments are not run again; convergence is the only adapter work left after
  // this restart.
  EXPECT_THAT(adapters().calls(), testing::Each("runtime.convergeReleaseRuntime"));
}

TEST_F(Operations, AFailingOperationDoesNotStopTheRestartWalk) {
  for (const char* application : {"app-a", "app-b"}) {
    // Leaves two deployments unfinished at their health check, for the restart below to resume.
    adapters().once("runtime.checkCandidateHealth", [] { throw test::SimulatedCrash{}; });
    EXPECT_THROW(deploy(test::planWithData(application, std::string(application) + "-r1",
                                           RuntimeDataKindV1::none),
                        std::string(application) + "-k1"),
                 test::SimulatedCrash);
  }
  // The hook is used up by the first deployment resumed, "app-a", which fails with an ordinary
  // error. The walk has to go on to "app-b", whose check then succeeds.
  adapters().once("runtime.checkCandidateHealth", [] { throw std::runtime_error("exited"); });
  restart();
  EXPECT_EQ(operationOfKey("app-a-k1").state, RuntimeOperationStateV1::failed);
  EXPECT_EQ(operationOfKey("app-b-k1").state, RuntimeOperationStateV1::succeeded);
  EXPECT_THAT(adapters().convergedApplications(), Contains("app-b"));
}

TEST_F(Operations, ReconcilesOnlyTheMutatedApplicationsIdleDeployments) {
  deployApplication("app-a", RuntimeDataKindV1::none, true);
  // Prepares one unfinished operation of each kind: a rollback for "app-a" and a deployment for
  // "app-b".
  adapters().once("runtime.prepareRollbackTarget", [] { throw test::SimulatedCrash{}; });
  EXPECT_THROW(rollback("app-a", "rb-a"), test::SimulatedCrash);
  adapters().once("runtime.checkCandidateHealth", [] { throw test::SimulatedCrash{}; });
  EXPECT_THROW(deploy(test::planWithData("app-b", "app-b-r1", RuntimeDataKindV1::none), "app-b-k1"),
               test::SimulatedCrash);
  // Unlike restart, this comes back without resuming anything, so both operations are still
  // interrupted when the reconciliation is called directly.
  reopen();
  adapters().clearCalls();

  // Resumes neither of them: the rollback is not a deployment, and the deployment belongs to
  // another application. Converging the runtime of "app-a" is the one call made.
  executor().reconcileApplicationBeforeMutation("app-a");
  EXPECT_EQ(operationOfKey("rb-a").state, RuntimeOperationStateV1::interrupted);
  EXPECT_EQ(operationOfKey("app-b-k1").state, RuntimeOperationStateV1::interrupted);
  EXPECT_THAT(adapters().calls(), ElementsAre("runtime.convergeReleaseRuntime"));

  executor().reconcileApplicationBeforeMutation("app-b");
  EXPECT_EQ(operationOfKey("app-b-k1").state, RuntimeOperationStateV1::succeeded);
}

TEST_F(Operations, LeavesADeploymentInFlightToTheRequestDrivingIt) {
  test::Gate gate;
  adapters().once("build.buildArtifact", [&] { gate.waitOpen(); });
  // Deploys on its own thread because the build waits at the gate. The gate is captured by
  // reference, so the thread has to be joined before the test ends.
  std::thread deploying([&] {
    deploy(test::planWithData("app-a", "app-a-r1", RuntimeDataKindV1::none), "app-a-k1");
  });
  test::waitFor([&] { return adapters().count("build.buildArtifact") == 1; });
  // The gate is opened further down, so a reconciliation that waited for the running deployment
  // would hang the test, and one that drove it again would raise the build count to 2.
  executor().reconcileApplicationBeforeMutation("app-a");  // returns at once
  EXPECT_EQ(adapters().count("build.buildArtifact"), 1);
  gate.open();
  deploying.join();
  EXPECT_EQ(operationOfKey("app-a-k1").checkpoint, "activated");
}

}  // namespace
}  // namespace tavrin
