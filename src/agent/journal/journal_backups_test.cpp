/*
 * Checks that backup and restore operations, and the plans stored as execution evidence, keep
 * their rules from begin to finish. Most tests deploy an application through the fixture, begin an
 * operation through the journal, and then compare returned statuses and errors with rows read by
 * raw SQL. Raw updates also damage rows on purpose, to show that readers and the completion step
 * notice the drift. Order matters within a test, because an open operation blocks the next begin
 * for app-1 and has to be finished first. The last test needs no journal and calls the switch
 * target's validation directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "agent/journal/journal_test_support.h"
#include "agent/records/datastore_switch_records.h"

namespace tavrin {
namespace {

using corvel::RuntimeDataKindV1;
using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;
using corvel::RuntimeOperationStatusV1;
using test::journalErrorOf;

// Builds a request whose hash matches its contents. Equal arguments give an equal request, which
// is what the replay check relies on.
corvel::RuntimeCreateBackupRequestV1 createRequest(std::string key, std::string datastoreId) {
  corvel::RuntimeCreateBackupRequestV1 request{.idempotencyKey = std::move(key),
                                               .requestHash = "",
                                               .runtimeApplicationId = "app-1",
                                               .datastoreId = std::move(datastoreId)};
  // The hash is made from the request's own fields because the key and datastore id parameters
  // have already been moved from.
  request.requestHash = corvel::RuntimeCreateBackupRequestV1::makeRequestHash(
      request.idempotencyKey, request.runtimeApplicationId, request.datastoreId);
  return request;
}

// Like createRequest, but the backup id is part of the hash too, so restoring another backup under
// the same key counts as a different request.
corvel::RuntimeRestoreBackupRequestV1 restoreRequest(std::string key, std::string datastoreId,
                                                     std::string backupId) {
  corvel::RuntimeRestoreBackupRequestV1 request{.idempotencyKey = std::move(key),
                                                .requestHash = "",
                                                .runtimeApplicationId = "app-1",
                                                .datastoreId = std::move(datastoreId),
                                                .backupId = std::move(backupId)};
  request.requestHash = corvel::RuntimeRestoreBackupRequestV1::makeRequestHash(
      request.idempotencyKey, request.runtimeApplicationId, request.datastoreId, request.backupId);
  return request;
}

// The same volume serves as provider and volume name, so two attachments made here differ in their
// access mode alone.
RuntimePlanDatastoreAttachment sqliteAttachment(RuntimePlanDatastoreAttachmentAccess access) {
  return {.kind = RuntimeDataKindV1::sqlite,
          .providerId = "vol-1",
          .volumeName = "vol-1",
          .mountPath = "/data",
          .access = access,
          .supplementalGroupId = 20000};
}

// A valid hand-over from generation 1 to generation 2. The volume stays the same while the
// candidate's access goes from read-only to read-write. Tests copy this value and change one field
// to provoke one refusal.
RuntimePlanDatastoreWriterActivation writerActivation() {
  return {.datastoreId = "ds-1",
          .kind = RuntimeDataKindV1::sqlite,
          .generation = 2,
          .leaseToken = "lease-2",
          .previousRuntimeInstanceId = "ri-1",
          .previousProviderInstanceId = "pi-1",
          .previousGeneration = 1,
          .previousLeaseToken = "lease-1",
          .candidateRuntimeInstanceId = "ri-2",
          .candidateProviderInstanceId = "pi-2",
          .currentAttachment = sqliteAttachment(RuntimePlanDatastoreAttachmentAccess::readOnly),
          .targetAttachment = sqliteAttachment(RuntimePlanDatastoreAttachmentAccess::readWrite),
          .requiresCandidateRecreation = true};
}

// A PostgreSQL switch from provider pg-1 to pg-2 for `operation`.
RuntimeDatastoreGenerationSwitchTarget switchTarget(const RuntimeOperationStatusV1& operation,
                                                    std::string datastoreId, std::string backupId) {
  // Application, idempotency key and operation id are taken from the operation, because validation
  // refuses a target that belongs to another one. The container names equal the provider ids for
  // the same reason: a PostgreSQL target is refused otherwise.
  return {.datastoreId = std::move(datastoreId),
          .kind = RuntimeDataKindV1::postgres,
          .sourceBackupId = std::move(backupId),
          .runtimeApplicationId = operation.runtimeApplicationId,
          .idempotencyKey = operation.idempotencyKey,
          .expectedActiveProviderId = "pg-1",
          .expectedActiveVolumeName = "pg-1-data",
          .expectedActiveContainerName = "pg-1",
          .expectedActiveNetworkName = "pg-1-net",
          .expectedActiveCredentialVolumeName = "pg-1-cred",
          .expectedActiveGeneration = 1,
          .targetProviderId = "pg-2",
          .targetVolumeName = "pg-2-data",
          .targetContainerName = "pg-2",
          .targetNetworkName = "pg-2-net",
          .targetCredentialVolumeName = "pg-2-cred",
          .proposedGeneration = 2,
          .operationId = operation.operationId};
}

// Fixture helpers that bring app-1 to the point where a backup can begin, and that look at columns
// the returned status does not show.
class Backups : public test::RuntimeJournalFixture {
 protected:
  // Deploys app-1's release with a PostgreSQL datastore; `ready` records the provider pg-1.
  std::string deploy(const std::string& releaseId, bool ready = true) {
    auto begun = begin(test::planFor("app-1", releaseId), "key-" + releaseId);
    // Without this checkpoint the deployment still succeeds, but its datastore has no recorded
    // provider and a backup cannot begin on it.
    if (ready) {
      journal().recordDeploymentCheckpoint(begun.operationId, "datastore_ready",
                                           RuntimeCheckpointDatastoreReady{.providerId = "pg-1"},
                                           {}, true);
    }
    // The deployment has to end before a backup can begin, since an open one would block the
    // application.
    finish(begun, RuntimeOperationStateV1::succeeded);
    return rawString("SELECT datastore_id FROM releases WHERE release_id = '" + releaseId + "'")
        .value();
  }

  // A ready backup of `datastoreId`, made through a create that succeeded.
  std::string readyBackup(const std::string& datastoreId, const std::string& key) {
    auto created = journal().beginCreateBackup(createRequest(key, datastoreId));
    // Finishing the create is what turns its backup row from 'planned' to 'ready', the state a
    // restore asks for.
    finish(created, RuntimeOperationStateV1::succeeded);
    return backupOf(created);
  }

  std::string backupOf(const RuntimeOperationStatusV1& operation) {
    return rawString("SELECT secondary_target_id FROM operations WHERE operation_id = '" +
                     operation.operationId + "'")
        .value_or("<none>");
  }

  // The cast lets the stored bytes be compared directly with the text that corvelEncode returns.
  std::string evidenceOf(const RuntimeOperationStatusV1& operation) {
    return rawString(
               "SELECT CAST(execution_evidence AS TEXT) FROM operations "
               "WHERE operation_id = '" +
               operation.operationId + "'")
        .value_or("<none>");
  }
};

// A datastore without a provider refuses both kinds, and the refused begins leave no rows behind.
TEST_F(Backups, BeginNeedsTheAuthoritativeActiveDatastore) {
  const std::string datastore = deploy("rel-1", /*ready=*/false);
  // Taken after the deployment, which has an operation row of its own, so the later comparison
  // sees just what the refused begins might have added.
  const auto operations = count("operations");
  EXPECT_EQ(journalErrorOf([&] { journal().beginCreateBackup(createRequest("c-1", datastore)); }),
            RuntimeJournalError::invalidTransition(
                "backup creation requires the authoritative active release datastore"));
  // No backup named "b" exists either. The error is about the datastore because that check comes
  // before the backup lookup.
  EXPECT_EQ(
      journalErrorOf([&] { journal().beginRestoreBackup(restoreRequest("r-1", datastore, "b")); }),
      RuntimeJournalError::invalidTransition(
          "backup restore requires the authoritative active release datastore"));
  // An unknown datastore id fails the ownership lookup first, so it is reported as not found and
  // not as lacking an active release.
  EXPECT_EQ(journalErrorOf([&] { journal().beginCreateBackup(createRequest("c-2", "ds-x")); }),
            RuntimeJournalError::recordNotFound("ds-x"));
  EXPECT_EQ(count("operations"), operations);
  EXPECT_EQ(count("backups"), 0);
}

// Follows one create from its planned row through replay, conflict and blocking to its end, then
// cancels a second create to see the other outcome.
TEST_F(Backups, CreateRecordsAPlannedBackupThatItsFinishSettles) {
  const std::string datastore = deploy("rel-1");
  const auto request = createRequest("create-1", datastore);
  auto created = journal().beginCreateBackup(request);
  EXPECT_EQ(created.kind, RuntimeOperationKindV1::createBackup);
  // A new backup operation waits in the blocked state, with the release and generation of the
  // deployment copied onto it.
  EXPECT_EQ(created.state, RuntimeOperationStateV1::blocked);
  EXPECT_EQ(created.checkpoint, "datastore_integration_pending");
  EXPECT_EQ(created.releaseId, "rel-1");
  EXPECT_EQ(created.generation, 1u);
  const std::string backup = backupOf(created);
  EXPECT_TRUE(backup.starts_with("backup-"));
  // The row exists from the start, before anything has been copied, and already names its
  // datastore.
  EXPECT_EQ(rawString("SELECT state || '/' || datastore_id FROM backups"), "planned/" + datastore);
  EXPECT_EQ(rawString("SELECT detail FROM events WHERE kind = 'create_backup'"),
            R"({"datastore_id":")" + datastore + R"("})");

  // The executor's view is available while the operation is still blocked. It must repeat the
  // status, both ids and the provider pg-1 that the deployment recorded.
  auto record = journal().backupExecutionRecord(created.operationId);
  EXPECT_EQ(record.operation, created);
  EXPECT_EQ(record.datastoreId, datastore);
  EXPECT_EQ(record.backupId, backup);
  EXPECT_EQ(record.activeRelease.releaseId, "rel-1");
  EXPECT_EQ(record.activeRelease.datastoreProviderId, "pg-1");

  // Replays write nothing; an open backup blocks the next one.
  EXPECT_EQ(journal().beginCreateBackup(request), created);
  // The key is reused for a restore. The conflict is reported although the application also has an
  // open operation, because the key is looked up first.
  EXPECT_EQ(journalErrorOf([&] {
              journal().beginRestoreBackup(restoreRequest("create-1", datastore, backup));
            }),
            RuntimeJournalError::idempotencyConflict("create-1"));
  // A fresh key gets past the replay lookup and is then stopped by the first create, which is
  // still open.
  EXPECT_EQ(
      journalErrorOf([&] { journal().beginCreateBackup(createRequest("create-2", datastore)); }),
      RuntimeJournalError::invalidTransition("application already has a nonterminal operation"));
  // Neither the replay, the conflict nor the blocked begin added a backup row.
  EXPECT_EQ(count("backups"), 1);

  finish(created, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(rawString("SELECT state FROM backups"), "ready");

  // The first create has ended, so another may begin. Cancelling it must leave its backup 'failed'
  // and not 'planned', since nothing will complete it any more.
  auto cancelled = journal().beginCreateBackup(createRequest("create-3", datastore));
  finish(cancelled, RuntimeOperationStateV1::cancelled);
  EXPECT_EQ(rawString("SELECT state FROM backups WHERE backup_id = '" + backupOf(cancelled) + "'"),
            "failed");
}

// Covers the three ways to be refused an execution record: an identifier that is too long, an
// operation of another kind, and a datastore that has changed since begin.
TEST_F(Backups, ExecutionRecordRefusesOtherKindsAndDriftedIntent) {
  const std::string datastore = deploy("rel-1");
  auto created = journal().beginCreateBackup(createRequest("create-1", datastore));
  EXPECT_EQ(journalErrorOf([&] { journal().backupExecutionRecord(std::string(257, 'o')); }),
            RuntimeJournalError::boundExceeded("operation_id"));
  // deploy leaves exactly such an operation behind, a real row whose kind is not a backup kind.
  const std::string deployment =
      rawString("SELECT operation_id FROM operations WHERE kind = 'deployment'").value();
  EXPECT_EQ(journalErrorOf([&] { journal().backupExecutionRecord(deployment); }),
            RuntimeJournalError::invalidTransition("operation is not a backup operation"));
  // The operation row is untouched. Only the live datastore state changes, which shows that the
  // read checks it again instead of relying on the begin.
  rawExecute("UPDATE datastores SET state = 'stopped'");
  EXPECT_EQ(journalErrorOf([&] { journal().backupExecutionRecord(created.operationId); }),
            RuntimeJournalError::corruptDatabase("backup operation intent is incomplete"));
}

// Covers which source backups a restore accepts and which open operations stand in its way.
TEST_F(Backups, RestoreBeginRules) {
  const std::string datastore = deploy("rel-1");
  const std::string backup = readyBackup(datastore, "create-1");
  // Leaves a backup row in state 'failed' that belongs to the right datastore, so its state is the
  // only reason left to refuse it.
  auto failedCreate = journal().beginCreateBackup(createRequest("create-2", datastore));
  finish(failedCreate, RuntimeOperationStateV1::failed);

  EXPECT_EQ(journalErrorOf([&] {
              journal().beginRestoreBackup(
                  restoreRequest("restore-1", datastore, backupOf(failedCreate)));
            }),
            RuntimeJournalError::recordNotFound(backupOf(failedCreate)));

  // A parked publication does not block a restore; an interrupted deployment does.
  corvel::RuntimePublicationLinkRequestV1 link{.idempotencyKey = "link-1",
                                               .requestHash = "",
                                               .runtimeApplicationId = "app-1",
                                               .releaseId = "rel-1",
                                               .routeBindingId = "rb-1",
                                               .publicURL = "https://app.example.com"};
  // Computed last, from the filled fields, in the same way as the request helpers at the top do
  // it.
  link.requestHash = corvel::RuntimePublicationLinkRequestV1::makeRequestHash(
      link.idempotencyKey, link.runtimeApplicationId, link.releaseId, link.routeBindingId,
      link.publicURL);
  // The link operation is deliberately left open while the restore begins.
  auto parked = journal().linkPublication(link);
  auto restore = journal().beginRestoreBackup(restoreRequest("restore-2", datastore, backup));
  EXPECT_EQ(restore.kind, RuntimeOperationKindV1::restoreBackup);
  EXPECT_EQ(restore.state, RuntimeOperationStateV1::blocked);
  // The restore points at the existing backup instead of making one of its own, and the execution
  // record returns the same id.
  EXPECT_EQ(backupOf(restore), backup);
  EXPECT_EQ(journal().backupExecutionRecord(restore.operationId).backupId, backup);
  // Both open operations are closed here so that the interrupted deployment below is the only
  // thing that can refuse the last restore.
  finish(restore, RuntimeOperationStateV1::cancelled);
  finish(parked, RuntimeOperationStateV1::failed);

  auto deployment = begin(test::planFor("app-1", "rel-2"), "key-rel-2");
  // The state is set by raw SQL so that the deployment looks interrupted. It is not terminal, so
  // it still holds the application.
  rawExecute("UPDATE operations SET state = 'interrupted' WHERE operation_id = '" +
             deployment.operationId + "'");
  EXPECT_EQ(
      journalErrorOf(
          [&] { journal().beginRestoreBackup(restoreRequest("restore-3", datastore, backup)); }),
      RuntimeJournalError::invalidTransition("application already has a nonterminal operation"));
}

// Runs one restore that fails and one that succeeds, both with a recorded target, and tries in
// between to store targets that do not belong.
TEST_F(Backups, GenerationSwitchTargetIsStoredOnceAndSwitchesTheProviderOnSuccess) {
  const std::string datastore = deploy("rel-1");
  const std::string backup = readyBackup(datastore, "create-1");

  // A restore that fails changes neither the datastore nor the backup.
  auto failed = journal().beginRestoreBackup(restoreRequest("restore-1", datastore, backup));
  // The target is recorded before the failure on purpose, so the unchanged provider below shows
  // that a plan alone does not switch anything.
  journal().recordDatastoreGenerationSwitchTarget(
      failed.operationId, "backup_restore_target_staged", switchTarget(failed, datastore, backup));
  finish(failed, RuntimeOperationStateV1::failed);
  EXPECT_EQ(rawString("SELECT provider_id FROM datastores"), "pg-1");
  EXPECT_EQ(count("backups", "restored_at IS NOT NULL"), 0);

  auto restore = journal().beginRestoreBackup(restoreRequest("restore-2", datastore, backup));
  // A restore that has begun but has no plan yields nullopt, which is different from the errors
  // for damaged evidence.
  EXPECT_EQ(journal().datastoreGenerationSwitchTarget(restore.operationId), std::nullopt);
  const auto target = switchTarget(restore, datastore, backup);

  // This target passes validation, which knows only the operation, and is then caught by the
  // comparison with the backup id stored at begin.
  auto wrongBackup = target;
  wrongBackup.sourceBackupId = "backup-other";
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatastoreGenerationSwitchTarget(restore.operationId, "staged",
                                                              wrongBackup);
            }),
            RuntimeJournalError::invalidTransition(
                "generation switch target does not match restore intent"));
  // The key of the earlier restore makes this target foreign to the current one. Validation
  // refuses it with the bound error, unlike the wrong backup above.
  auto foreign = target;
  foreign.idempotencyKey = "restore-1";
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatastoreGenerationSwitchTarget(restore.operationId, "staged",
                                                              foreign);
            }),
            RuntimeJournalError::boundExceeded("datastore_generation_switch"));
  // The target itself is valid; the checkpoint name of 129 bytes is refused before the database is
  // consulted.
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatastoreGenerationSwitchTarget(restore.operationId,
                                                              std::string(129, 'c'), target);
            }),
            RuntimeJournalError::boundExceeded("datastore_generation_switch"));

  auto staged =
      journal().recordDatastoreGenerationSwitchTarget(restore.operationId, "staged", target);
  EXPECT_EQ(staged.state, RuntimeOperationStateV1::running);
  // The flag is already set by recording the plan, before any provider has been switched.
  EXPECT_TRUE(staged.dockerSideEffectsApplied);
  // Compares exact bytes, because a later call is accepted or refused by comparing bytes.
  EXPECT_EQ(evidenceOf(restore), corvel::corvelEncode(target));
  EXPECT_EQ(rawString("SELECT detail FROM events WHERE kind = "
                      "'datastore_generation_switch_planned' AND operation_id = '" +
                      restore.operationId + "'"),
            R"({"expected_provider_id":"pg-1","target_provider_id":"pg-2"})");
  EXPECT_EQ(journal().datastoreGenerationSwitchTarget(restore.operationId), target);

  // The same bytes again move the checkpoint; other bytes are refused.
  journal().recordDatastoreGenerationSwitchTarget(restore.operationId, "staged_again", target);
  // Each accepted call appends an event, the repeated one included.
  EXPECT_EQ(count("events", "kind = 'datastore_generation_switch_planned' AND operation_id = '" +
                                restore.operationId + "'"),
            2);
  // Generation 3 is still ahead of the expected 1, so the target remains valid in itself and is
  // refused purely because its bytes differ from the stored ones.
  auto changed = target;
  changed.proposedGeneration = 3;
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatastoreGenerationSwitchTarget(restore.operationId, "staged",
                                                              changed);
            }),
            RuntimeJournalError::invalidTransition("generation switch target cannot be replaced"));

  advance(std::chrono::seconds(9));
  // Success carries out the switch: the datastore goes from pg-1 to pg-2 and the source backup
  // gets its restore time.
  finish(restore, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(rawString("SELECT state || '/' || provider_id FROM datastores"), "ready/pg-2");
  EXPECT_EQ(rawString("SELECT backup_id FROM backups WHERE restored_at IS NOT NULL"), backup);
  // The same bytes were accepted while the restore was open. Now its terminal state is checked
  // first and refuses them.
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatastoreGenerationSwitchTarget(restore.operationId, "staged",
                                                              target);
            }),
            RuntimeJournalError::invalidTransition(
                "generation switch target requires an active restore operation"));
}

// Damages one row after a valid target was recorded, then tries to finish the restore as
// succeeded. Each case must be refused and leave the operation open.
TEST_F(Backups, RestoreCompletionRefusesDriftedEvidence) {
  const std::string datastore = deploy("rel-1");
  const std::string backup = readyBackup(datastore, "create-1");
  // The first two cases damage the operation's evidence and share one error, since absent and
  // undecodable plans are treated alike. The other two leave the plan intact and change the rows
  // it refers to.
  const struct {
    const char* why;
    std::string sql;  // applied after the target is recorded
    RuntimeJournalError expected;
  } cases[] = {
      {"no evidence", "UPDATE operations SET execution_evidence = NULL",
       RuntimeJournalError::corruptDatabase("backup restore intent is missing")},
      {"undecodable evidence", "UPDATE operations SET execution_evidence = CAST('{' AS BLOB)",
       RuntimeJournalError::corruptDatabase("backup restore intent is missing")},
      {"datastore moved to a third provider", "UPDATE datastores SET provider_id = 'pg-9'",
       RuntimeJournalError::corruptDatabase("backup restore datastore evidence drifted")},
      {"backup no longer ready", "UPDATE backups SET state = 'failed'",
       RuntimeJournalError::corruptDatabase("backup restore evidence is missing")},
  };
  // Gives each case a key of its own. A reused key would return the earlier, already finished
  // restore instead of beginning a new one.
  int attempt = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto restore = journal().beginRestoreBackup(
        restoreRequest("restore-" + std::to_string(attempt++), datastore, backup));
    journal().recordDatastoreGenerationSwitchTarget(restore.operationId, "staged",
                                                    switchTarget(restore, datastore, backup));
    // Statements on operations are narrowed to the current restore, so the other operations keep
    // their evidence. The datastore and backup statements run on the whole table.
    rawExecute("BEGIN; " + c.sql +
               (c.sql.starts_with("UPDATE operations")
                    ? " WHERE operation_id = '" + restore.operationId + "'"
                    : std::string()) +
               "; COMMIT");
    EXPECT_EQ(journalErrorOf([&] { finish(restore, RuntimeOperationStateV1::succeeded); }),
              c.expected);
    // The operation must still be running, so the refused completion did not leave it marked as
    // succeeded.
    EXPECT_EQ(journal().operationStatus({.operationId = restore.operationId}).state,
              RuntimeOperationStateV1::running);
    // Put the journal back so the next case starts clean.
    rawExecute(
        "UPDATE datastores SET provider_id = 'pg-1'; UPDATE backups SET state = 'ready' WHERE "
        "backup_id = '" +
        backup + "'");
    // Finishing as failed needs no evidence, so it works even for the damaged cases. It also frees
    // the application for the next restore.
    finish(restore, RuntimeOperationStateV1::failed);
  }
}

// Checks the reader of the stored target: first with an operation of the wrong kind and an empty
// id, then with one row damaged in three ways.
TEST_F(Backups, SwitchTargetReadRefusesOtherKindsAndDriftedRows) {
  const std::string datastore = deploy("rel-1");
  const std::string backup = readyBackup(datastore, "create-1");
  const std::string deployment =
      rawString("SELECT operation_id FROM operations WHERE kind = 'deployment'").value();
  EXPECT_EQ(journalErrorOf([&] { journal().datastoreGenerationSwitchTarget(deployment); }),
            RuntimeJournalError::invalidTransition(
                "generation switch evidence requires a restore operation"));
  EXPECT_EQ(journalErrorOf([&] { journal().datastoreGenerationSwitchTarget(""); }),
            RuntimeJournalError::boundExceeded("operation_id"));

  auto restore = journal().beginRestoreBackup(restoreRequest("restore-1", datastore, backup));
  journal().recordDatastoreGenerationSwitchTarget(restore.operationId, "staged",
                                                  switchTarget(restore, datastore, backup));
  const std::string where = " WHERE operation_id = '" + restore.operationId + "'";
  // The stored plan still names the real backup, and it is still valid for this operation. What no
  // longer agrees is the column beside it.
  rawExecute("UPDATE operations SET secondary_target_id = 'backup-other'" + where);
  EXPECT_EQ(journalErrorOf([&] { journal().datastoreGenerationSwitchTarget(restore.operationId); }),
            RuntimeJournalError::corruptDatabase(
                "datastore generation switch target does not match intent"));
  // With the column empty there is nothing to compare the plan with, so the intent check answers
  // before the plan is decoded.
  rawExecute("UPDATE operations SET secondary_target_id = NULL" + where);
  EXPECT_EQ(
      journalErrorOf([&] { journal().datastoreGenerationSwitchTarget(restore.operationId); }),
      RuntimeJournalError::corruptDatabase("datastore generation switch intent is incomplete"));
  // The backup id is put back so that the intent check passes and the read gets as far as
  // decoding. An array is well-formed JSON but not an encoded target.
  rawExecute("UPDATE operations SET secondary_target_id = '" + backup +
             "', execution_evidence = CAST('[]' AS BLOB)" + where);
  EXPECT_EQ(
      journalErrorOf([&] { journal().datastoreGenerationSwitchTarget(restore.operationId); }),
      RuntimeJournalError::corruptDatabase("datastore generation switch evidence is invalid"));
}

// Follows a writer activation from absent through recorded and repeated to damaged, comparing the
// stored bytes along the way.
TEST_F(Backups, WriterActivationIsStoredByteIdenticallyOnce) {
  auto deployment = begin(test::smallPlanFor("app-1", "rel-1"), "key-rel-1");
  // No plan has been recorded yet, which is a normal answer for an existing operation.
  EXPECT_EQ(journal().datastoreWriterActivation(deployment.operationId), std::nullopt);
  const auto activation = writerActivation();

  auto planned = journal().recordDatastoreWriterActivation(
      deployment.operationId, "datastore_writer_activation_planned", activation);
  EXPECT_EQ(planned.state, RuntimeOperationStateV1::running);
  EXPECT_EQ(planned.checkpoint, "datastore_writer_activation_planned");
  EXPECT_TRUE(planned.dockerSideEffectsApplied);
  // Kept for the comparisons below: the bytes must equal a fresh encoding and must not change when
  // the same plan is recorded again.
  const std::string stored = evidenceOf(deployment);
  EXPECT_EQ(stored, corvel::corvelEncode(activation));
  EXPECT_EQ(journal().datastoreWriterActivation(deployment.operationId), activation);
  // Decoding and encoding again gives the same bytes.
  EXPECT_EQ(
      corvel::corvelEncode(corvel::corvelDecode<RuntimePlanDatastoreWriterActivation>(stored)),
      stored);
  // Pins the spelling of the access mode in the stored text. A change there would make an
  // unchanged plan differ from bytes stored earlier, and it would then be refused as a
  // replacement.
  EXPECT_NE(stored.find(R"("access":"read_write")"), std::string::npos);

  journal().recordDatastoreWriterActivation(deployment.operationId, "again", activation);
  EXPECT_EQ(evidenceOf(deployment), stored);
  // The repeated call left the evidence as it was but added a second event.
  EXPECT_EQ(count("events", "kind = 'datastore_writer_activation_planned'"), 2);
  EXPECT_EQ(rawString("SELECT detail FROM events WHERE kind = "
                      "'datastore_writer_activation_planned' LIMIT 1"),
            R"({"planned":true})");

  // The group id goes from 20000 to 20001. One nested field is enough, because the comparison
  // works on the encoded text and not on selected members.
  auto changed = activation;
  changed.targetAttachment.supplementalGroupId = 20001;
  EXPECT_EQ(
      journalErrorOf([&] {
        journal().recordDatastoreWriterActivation(deployment.operationId, "again", changed);
      }),
      RuntimeJournalError::invalidTransition("writer activation evidence cannot be replaced"));

  // An empty object is well-formed JSON but lacks the members of an activation, so the read
  // reports damaged evidence and not a missing plan.
  rawExecute("UPDATE operations SET execution_evidence = CAST('{}' AS BLOB)");
  EXPECT_EQ(
      journalErrorOf([&] { journal().datastoreWriterActivation(deployment.operationId); }),
      RuntimeJournalError::corruptDatabase("datastore writer activation evidence is invalid"));
  // An unknown operation throws, whereas the known operation without a plan returned nullopt at
  // the start.
  EXPECT_EQ(journalErrorOf([&] { journal().datastoreWriterActivation("missing"); }),
            RuntimeJournalError::recordNotFound("missing"));
}

// Each case spoils one thing in an otherwise valid call, and each must fail before anything is
// stored.
TEST_F(Backups, WriterActivationEntryChecks) {
  auto deployment = begin(test::smallPlanFor("app-1", "rel-1"), "key-rel-1");
  // The last case fails on size, not on a field check: the path alone has 65536 bytes, so the rest
  // of the encoded record pushes it over the limit.
  const struct {
    const char* why;
    std::string checkpoint;
    std::function<void(RuntimePlanDatastoreWriterActivation&)> change;
  } cases[] = {
      {"checkpoint of 129 bytes", std::string(129, 'c'), [](auto&) {}},
      {"generation 0", "planned", [](auto& a) { a.generation = 0; }},
      {"empty datastore", "planned", [](auto& a) { a.datastoreId = ""; }},
      {"lease token with a line feed", "planned", [](auto& a) { a.leaseToken = "a\nb"; }},
      {"empty candidate runtime instance", "planned",
       [](auto& a) { a.candidateRuntimeInstanceId = ""; }},
      {"empty candidate provider instance", "planned",
       [](auto& a) { a.candidateProviderInstanceId = ""; }},
      {"evidence over 65536 bytes", "planned",
       [](auto& a) { a.targetAttachment.passwordFilePath = std::string(65536, 'p'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto activation = writerActivation();
    c.change(activation);
    // The field checks and the size check use the same label, so one expected error serves the
    // whole table.
    EXPECT_EQ(journalErrorOf([&] {
                journal().recordDatastoreWriterActivation(deployment.operationId, c.checkpoint,
                                                          activation);
              }),
              RuntimeJournalError::boundExceeded("datastore_writer_activation"));
  }
  // Counts stored evidence after the loop, to show that no refused plan reached the database.
  EXPECT_EQ(count("operations", "execution_evidence IS NOT NULL"), 0);
  // The other side of the checkpoint limit: 128 bytes are accepted where 129 were refused. It also
  // shows that the deployment was still usable after the refusals.
  journal().recordDatastoreWriterActivation(deployment.operationId, std::string(128, 'c'),
                                            writerActivation());
}

// Records the same activation from several states, and finally against an operation of the wrong
// kind.
TEST_F(Backups, WriterActivationFollowsTheOperationState) {
  const auto activation = writerActivation();
  const std::string planned = "datastore_writer_activation_planned";
  auto cancelling = begin(test::smallPlanFor("app-1", "rel-1"), "key-rel-1");
  journal().checkpoint(cancelling.operationId, "cancelling",
                       RuntimeOperationStateV1::cancelRequested, {}, false);
  // The plan is stored, yet the operation remains in cancelRequested, so the pending cancellation
  // is not lost.
  EXPECT_EQ(
      journal().recordDatastoreWriterActivation(cancelling.operationId, planned, activation).state,
      RuntimeOperationStateV1::cancelRequested);

  // Evidence is cleared along with the state change, so the next call records its plan as if for
  // the first time.
  rawExecute("UPDATE operations SET state = 'interrupted', execution_evidence = NULL");
  EXPECT_EQ(
      journal().recordDatastoreWriterActivation(cancelling.operationId, planned, activation).state,
      RuntimeOperationStateV1::running);

  // From here on the operation is terminal, and the identical plan that was accepted twice is
  // refused.
  finish(cancelling, RuntimeOperationStateV1::succeeded);
  const auto refused = RuntimeJournalError::invalidTransition(
      "writer activation requires a deployment or rollback operation");
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatastoreWriterActivation(cancelling.operationId, planned,
                                                        activation);
            }),
            refused);

  // Possible now that the first deployment has ended. It supplies the active datastore and backup
  // needed for a restore.
  const std::string datastore = deploy("rel-2");
  const std::string backup = readyBackup(datastore, "create-1");
  // This operation is open, so its kind is the only reason for the refusal, which carries the same
  // message as the terminal deployment.
  auto restore = journal().beginRestoreBackup(restoreRequest("restore-1", datastore, backup));
  EXPECT_EQ(journalErrorOf([&] {
              journal().recordDatastoreWriterActivation(restore.operationId, planned, activation);
            }),
            refused);
}

// Calls the validation without a journal, with one valid target of each kind as the base for
// single changes.
TEST(DatastoreGenerationSwitchTarget, ValidationFollowsTheDatastoreKind) {
  // Its id, key and application are the values that both base targets repeat; validation compares
  // them.
  const RuntimeOperationStatusV1 operation{.operationId = "op-1",
                                           .idempotencyKey = "restore-1",
                                           .kind = RuntimeOperationKindV1::restoreBackup,
                                           .state = RuntimeOperationStateV1::running,
                                           .checkpoint = "staged",
                                           .runtimeApplicationId = "app-1",
                                           .requestHash = "h",
                                           .cancellationRequested = false,
                                           .dockerSideEffectsApplied = false,
                                           .createdAt = {},
                                           .updatedAt = {}};
  const auto postgres = switchTarget(operation, "ds-1", "backup-1");
  // For SQLite the volume is the provider, and the container, network and credential fields stay
  // empty. The generation goes from 4 to 5.
  RuntimeDatastoreGenerationSwitchTarget sqlite{.datastoreId = "ds-1",
                                                .kind = RuntimeDataKindV1::sqlite,
                                                .sourceBackupId = "backup-1",
                                                .runtimeApplicationId = "app-1",
                                                .idempotencyKey = "restore-1",
                                                .expectedActiveProviderId = "vol-1",
                                                .expectedActiveVolumeName = "vol-1",
                                                .expectedActiveGeneration = 4,
                                                .targetProviderId = "vol-2",
                                                .targetVolumeName = "vol-2",
                                                .proposedGeneration = 5,
                                                .operationId = "op-1"};
  // Both bases must pass unchanged. Otherwise the refusals below could come from the base and not
  // from the change under test.
  EXPECT_NO_THROW(validateDatastoreGenerationSwitchTarget(postgres, operation));
  EXPECT_NO_THROW(validateDatastoreGenerationSwitchTarget(sqlite, operation));

  using Change = std::function<void(RuntimeDatastoreGenerationSwitchTarget&)>;
  // Rules that differ by kind are tested on the matching base. In the "same provider" case the
  // volume changes along with the provider, so the target still satisfies the SQLite rule that
  // both are equal and fails for pointing at the active provider.
  const struct {
    const char* why;
    const RuntimeDatastoreGenerationSwitchTarget& base;
    Change change;
  } cases[] = {
      {"kind none", sqlite, [](auto& t) { t.kind = RuntimeDataKindV1::none; }},
      {"other operation", sqlite, [](auto& t) { t.operationId = "op-2"; }},
      {"other application", sqlite, [](auto& t) { t.runtimeApplicationId = "app-2"; }},
      {"generation does not move forward", sqlite, [](auto& t) { t.proposedGeneration = 4; }},
      {"expected generation 0", sqlite,
       [](auto& t) {
         // The proposed generation drops to 1 as well. It is still ahead of 0, so the expected
         // generation of 0 is what gets refused.
         t.expectedActiveGeneration = 0;
         t.proposedGeneration = 1;
       }},
      {"same provider", sqlite, [](auto& t) { t.targetProviderId = t.targetVolumeName = "vol-1"; }},
      {"sqlite volume is not the provider", sqlite, [](auto& t) { t.targetVolumeName = "vol-9"; }},
      {"sqlite with a container", sqlite, [](auto& t) { t.targetContainerName = "c"; }},
      {"empty restore operation id", sqlite,
       [](auto& t) { t.expectedActiveRestoreOperationId = ""; }},
      {"postgres without a target network", postgres,
       [](auto& t) { t.targetNetworkName = std::nullopt; }},
      {"postgres container is not the provider", postgres,
       [](auto& t) { t.expectedActiveContainerName = "pg-9"; }},
      {"postgres credential volume with a tab", postgres,
       [](auto& t) { t.targetCredentialVolumeName = "a\tb"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A copy, because the table refers to the shared bases and a change made in place would leak
    // into later cases.
    auto target = c.base;
    c.change(target);
    EXPECT_EQ(journalErrorOf([&] { validateDatastoreGenerationSwitchTarget(target, operation); }),
              RuntimeJournalError::boundExceeded("datastore_generation_switch"));
  }
  // The same SQLite target passed above. Only the operation's kind is different now, so a switch
  // target is valid for a restore and not for a deployment.
  auto deployment = operation;
  deployment.kind = RuntimeOperationKindV1::deployment;
  EXPECT_EQ(journalErrorOf([&] { validateDatastoreGenerationSwitchTarget(sqlite, deployment); }),
            RuntimeJournalError::boundExceeded("datastore_generation_switch"));
}

}  // namespace
}  // namespace tavrin
