/*
 * Drives the operation and mutation records through hashing, validation and JSON, and reduces each
 * refusal to the field path it names. Builders make a record, a test alters it, and
 * validationFieldOf turns the outcome into a string that is empty when nothing is thrown. A
 * request hash has to be filled in after the last change to the members, because validate compares
 * it with a freshly computed one. Computing a mutation hash checks the members first, so a
 * malformed member is reported by its own path before the hash, identity, drift or payload rules
 * are reached.
 */
#include "shared/database/database_operations_v2.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "shared/database/database_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::validationFieldOf;

using Kind = RuntimeDatabaseOperationKindV2;
using Operation = RuntimeDatabaseOperationRequestV2;
using Mutation = RuntimeDatabaseMutationRequestV2;

// Expected generation 3 is the base the cases build on: a database left as it stands is at 3, an
// updated one at 4. The hash stays empty and no target is set, so callers add the identifiers
// their kind needs and fill in the hash before validate.
Operation operation(Kind kind) {
  return {.idempotencyKey = "key-1",
          .requestHash = "",
          .kind = kind,
          .databaseId = "db-1",
          .expectedGeneration = 3};
}

// Passes the request's fields except requestHash, by position. Several neighbouring parameters
// share the type optional string, so swapping two of them would still compile and quietly give
// another hash.
std::string operationHash(const Operation& o) {
  return Operation::makeRequestHash(o.idempotencyKey, o.kind, o.databaseId, o.attachmentId,
                                    o.backupId, o.targetDatabaseId, o.localConnectionId,
                                    o.abortedOperationId, o.expectedGeneration);
}

// Has to be well formed in itself: a malformed transfer would already be refused as
// "database_credential_transfer" while hashing, and the cases that expect
// "database_mutation.payload" would not get that far.
const RuntimeDatabaseCredentialTransferMetadataV2 kEnvelopeTransfer{
    RuntimeDatabaseCredentialTransferKindV2::externalPostgres, 100,
    "sha256:" + std::string(64, 'a')};

// A rotation of attachment "att-1" from revision 4 and generation 7, its hash filled in.
Mutation rotation() {
  Mutation mutation;
  mutation.operation = operation(Kind::rotateCredential);
  mutation.operation.attachmentId = "att-1";
  // Generation 3 equals the operation's expected generation, because a rotation leaves the
  // database as it stands.
  mutation.database = test::sqliteDatabaseResource(3);
  mutation.attachment = test::sqliteAttachment("db-1", "att-1", "app-1");
  // The attachment is carried as it is after the change, so both counters are one past the
  // previous values given below: revision 4 to 5, credential generation 7 to 8.
  mutation.attachment->revision = 5;
  mutation.attachment->credentialGeneration = 8;
  mutation.credentialChange = RuntimeDatabaseCredentialChangeV2{
      .kind = RuntimeDatabaseCredentialChangeKindV2::managedRotation,
      .previousAttachmentRevision = 4,
      .previousCredentialGeneration = 7};
  // Comes last, since the hash covers the members set above. The empty requestHash does no harm
  // here because it is not part of the hashed material. A caller that changes a member afterwards
  // holds a stale hash.
  mutation.operation.requestHash = mutation.computedRequestHash();
  return mutation;
}

// An hourly schedule of `databaseId` at revision 1, keeping one backup of each kind.
RuntimeDatabaseBackupScheduleV2 hourlySchedule(std::string databaseId) {
  return {.databaseId = std::move(databaseId),
          .enabled = true,
          .timezoneIdentifier = "UTC",
          .cadence = RuntimeBackupCadenceV2::hourly,
          .minute = 0,
          .localRetentionCount = 1,
          .remoteRetentionCount = 1,
          .revision = 1};
}

TEST(RuntimeDatabaseOperationKindV2, RoundTripsEveryKindAndRefusesOtherCase) {
  // The loop below walks the table itself, so a lost row would go unnoticed without this count.
  // Adding a kind with its name means raising the number.
  EXPECT_EQ(std::size(kRuntimeDatabaseOperationKindV2Names), 19u);
  for (const auto& [kind, raw] : kRuntimeDatabaseOperationKindV2Names) {
    EXPECT_EQ(decodeJson<Kind>(Json(std::string(raw))), kind);
  }
  // Names are matched with their exact case. The lower-case spelling of this one is in the table
  // and decodes.
  EXPECT_THROW(decodeJson<Kind>(Json("Restore_As_New")), JsonDecodeError);
}

TEST(RuntimeDatabaseOperationRequestV2, HashCoversTheFieldsButNotTheHashItself) {
  Operation request = operation(Kind::createBackup);
  request.backupId = "bk-1";
  const std::string hash = operationHash(request);
  // The prefix "sha256:" has 7 characters and the digest 64 hexadecimal ones, 71 together.
  EXPECT_EQ(hash.size(), 71u);
  request.requestHash = hash;
  EXPECT_NO_THROW(request.validate());

  // Key order and white space do not reach the hash.
  const Operation decoded = decodeJson<Operation>(parseJson(
      R"({ "expected_generation": 3, "backup_id": "bk-1", "kind": "create_backup",
           "database_id": "db-1", "idempotency_key": "key-1", "request_hash": "other",
           "attachment_id": null, "unknown": true })"));
  // The decoded request differs in more than layout: its request_hash is "other", attachment_id is
  // null and an unknown member is present. An equal hash shows that null reads as absent, the
  // unknown member is dropped and the carried hash stays out.
  EXPECT_EQ(operationHash(decoded), hash);

  // An empty identifier is present and changes the hash; validation refuses it by its path.
  Operation empty = request;
  empty.attachmentId = "";
  EXPECT_NE(operationHash(empty), hash);
  // A backup creation takes no attachment, so this request also breaks the target rule. The
  // identifier check runs first, which is why the path names the member and not
  // "database_operation.targets".
  EXPECT_EQ(validationFieldOf([&] { empty.validate(); }), "database_operation.attachment_id");

  // Has the right shape but is not this request's hash, so only the comparison after the structure
  // checks can refuse it.
  request.requestHash = "sha256:" + std::string(64, '0');
  EXPECT_EQ(validationFieldOf([&] { request.validate(); }), "database_operation");
}

TEST(RuntimeDatabaseOperationRequestV2, StructureNeedsExactlyTheTargetsOfTheKind) {
  const auto with = [](Kind kind, auto change) {
    Operation request = operation(kind);
    change(request);
    return request;
  };
  const auto none = [](Operation&) {};
  // An empty field means the request is accepted. Cases with two faults pin the order of the
  // checks: identifiers first, then the generation, then the targets.
  const struct {
    const char* why;
    Operation request;
    std::string field;
  } cases[] = {
      {"create without targets", with(Kind::createDatabase, none), ""},
      {"restore with both",
       with(Kind::restoreAsNew,
            [](Operation& o) {
              o.backupId = "bk-1";
              o.targetDatabaseId = "db-2";
            }),
       ""},
      {"revoke with both",
       with(Kind::revokeStagedAttachment,
            [](Operation& o) {
              o.attachmentId = "att-1";
              o.abortedOperationId = "op-1";
            }),
       ""},
      {"open with connection",
       with(Kind::openLocalConnection, [](Operation& o) { o.localConnectionId = "lc-1"; }), ""},
      {"restore without target",
       with(Kind::restoreAsNew, [](Operation& o) { o.backupId = "bk-1"; }),
       "database_operation.targets"},
      {"create with backup", with(Kind::createDatabase, [](Operation& o) { o.backupId = "bk-1"; }),
       "database_operation.targets"},
      {"detach without attachment", with(Kind::detachDatabase, none), "database_operation.targets"},
      {"generation 0 before targets",
       with(Kind::restoreAsNew, [](Operation& o) { o.expectedGeneration = 0; }),
       "database_operation"},
      {"bad key first",
       with(Kind::createDatabase,
            [](Operation& o) {
              // The space makes the key invalid and the database id is empty as well. The key is
              // reported because it is the earlier field.
              o.idempotencyKey = "key 1";
              o.databaseId = "";
            }),
       "database_operation.idempotency_key"},
      {"long database id",
       with(Kind::createDatabase, [](Operation& o) { o.databaseId = std::string(129, 'd'); }),
       "database_operation.database_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Calls validateStructure because these requests have an empty hash. With validate, even the
    // well-formed ones would be refused as "database_operation".
    EXPECT_EQ(validationFieldOf([&] { c.request.validateStructure(); }), c.field);
  }
  // The operation hash itself checks nothing.
  EXPECT_EQ(operationHash(with(Kind::restoreAsNew, [](Operation& o) { o.expectedGeneration = 0; }))
                .size(),
            71u);
}

TEST(RuntimeDatabaseMutationRequestV2, ValidRotationRoundTripsAndValidates) {
  const Mutation mutation = rotation();
  EXPECT_NO_THROW(mutation.validate());
  const Json encoded = encodeJson(mutation);
  // Absent optional members are left out of the JSON altogether, not written as null.
  EXPECT_FALSE(encoded.contains("schedule"));
  EXPECT_FALSE(encoded.at("operation").contains("backup_id"));
  EXPECT_EQ(decodeJson<Mutation>(encoded), mutation);
  // The stand-alone operation hash is not the mutation's.
  EXPECT_NE(operationHash(mutation.operation), mutation.operation.requestHash);

  Mutation tampered = mutation;
  // The new environment leaves the attachment valid, so the member checks pass and the stale hash
  // from the builder is what gets refused.
  tampered.attachment->environment = {{"DB_FILE", RuntimeDatabaseBindingOutputV2::filePath}};
  EXPECT_EQ(validationFieldOf([&] { tampered.validate(); }), "database_mutation.request_hash");
  // The database snapshot is hashed too.
  tampered = mutation;
  tampered.database->displayName = "Renamed";
  EXPECT_EQ(validationFieldOf([&] { tampered.validate(); }), "database_mutation.request_hash");
  // Only the operation's hash member is left out of the material.
  tampered = mutation;
  tampered.operation.requestHash = "other";
  EXPECT_EQ(tampered.computedRequestHash(), mutation.operation.requestHash);
}

// Each case changes a valid mutation of one kind and refills its hash, so only the rules after
// the hash comparison can refuse it.
TEST(RuntimeDatabaseMutationRequestV2, MembersMustFitTheIdentityAndTheKind) {
  // Returns the path of the first refusal for a mutation that starts with a sqlite database at the
  // expected generation 3. The change is applied before hashing, so it is covered by the hash.
  const auto of = [](Kind kind, auto change) {
    Mutation mutation;
    mutation.operation = operation(kind);
    mutation.database = test::sqliteDatabaseResource(3);
    change(mutation);
    // The hash is computed inside the guarded call because it can throw by itself. "update at the
    // last generation" ends there with "database" and does not reach validate.
    return validationFieldOf([&] {
      mutation.operation.requestHash = mutation.computedRequestHash();
      mutation.validate();
    });
  };
  const auto none = [](Mutation&) {};
  const auto attached = [](Mutation& m) {
    m.operation.attachmentId = "att-1";
    m.attachment = test::sqliteAttachment("db-1", "att-1", "app-1");
  };
  // Replaces the database as well as adding the attachment. An external attachment beside the
  // default sqlite database would be refused as snapshot drift.
  const auto externalAttached = [](Mutation& m) {
    m.operation.attachmentId = "att-1";
    m.database = test::externalDatabaseResource(3);
    m.attachment =
        test::externalPostgresAttachment("db-1", "att-1", RuntimeDatabaseAccessV2::readWrite);
  };
  const auto restore = [](Mutation& m) {
    m.operation.backupId = "bk-1";
    m.operation.targetDatabaseId = "db-2";
    // A restore's new database starts at generation 1. The case that sets it to 2 is refused as
    // payload.
    m.targetDatabase = test::sqliteDatabaseResource(1, "db-2");
  };
  const auto change = [](RuntimeDatabaseCredentialChangeKindV2 kind) {
    return [kind](Mutation& m) {
      // Dereferences the attachment, so it must run after a change that sets one. Moving both
      // counters to 2 makes exactly one step from the previous values 1 and 1.
      m.attachment->revision = 2;
      m.attachment->credentialGeneration = 2;
      m.credentialChange = RuntimeDatabaseCredentialChangeV2{kind, 1, 1};
    };
  };
  const auto both = [](auto first, auto second) {
    // Captures by value because the returned function outlives the parameters. The first change
    // runs before the second, and the second often relies on members the first has set.
    return [=](Mutation& m) {
      first(m);
      second(m);
    };
  };
  using Change = RuntimeDatabaseCredentialChangeKindV2;
  const std::string identity = "database_mutation.identity";
  const std::string drift = "database_mutation.snapshot_drift";
  const std::string payload = "database_mutation.payload";
  // Each `of` call runs while the array is being built, so `field` already holds the outcome and
  // the loop below only compares strings.
  const struct {
    const char* why;
    std::string field;
    std::string expected;
  } cases[] = {
      {"create at G", of(Kind::createDatabase, none), ""},
      {"create at G + 1", of(Kind::createDatabase, [](Mutation& m) { m.database->generation = 4; }),
       payload},
      {"create without database", of(Kind::createDatabase, [](Mutation& m) { m.database.reset(); }),
       payload},
      {"update at G + 1", of(Kind::updateDatabase, [](Mutation& m) { m.database->generation = 4; }),
       ""},
      {"update at G", of(Kind::updateDatabase, none), payload},
      {"update at the last generation",
       of(Kind::updateDatabase,
          [](Mutation& m) {
            // One more than the largest 64-bit value wraps to 0. The database at generation 0
            // would match such a wrapped sum, but its own validation refuses it during hashing.
            m.operation.expectedGeneration = std::numeric_limits<std::uint64_t>::max();
            m.database->generation = 0;
          }),
       "database"},
      {"database of another id",
       of(Kind::createDatabase, [](Mutation& m) { m.database->databaseId = "db-9"; }), identity},
      {"backup with a transfer",
       of(Kind::createBackup,
          [](Mutation& m) {
            // The backup id satisfies the operation's targets, which leaves the transfer as the
            // only thing this kind may not carry.
            m.operation.backupId = "bk-1";
            m.credentialTransfer = kEnvelopeTransfer;
          }),
       payload},
      {"detach", of(Kind::detachDatabase, attached), ""},
      {"attachment of another id",
       of(Kind::detachDatabase,
          both(attached, [](Mutation& m) { m.attachment->attachmentId = "att-2"; })),
       identity},
      {"attachment on another device",
       of(Kind::detachDatabase,
          both(attached, [](Mutation& m) { m.attachment->placementDeviceId = "device-2"; })),
       drift},
      {"attachment of another kind",
       of(Kind::detachDatabase,
          [](Mutation& m) {
            // Identifiers agree with the operation, so the identity rule passes. The external
            // attachment then disagrees with the sqlite database that `of` put in place.
            m.operation.attachmentId = "att-1";
            m.attachment = test::externalPostgresAttachment("db-1", "att-1",
                                                            RuntimeDatabaseAccessV2::readWrite);
          }),
       drift},
      {"external host differs",
       of(Kind::detachDatabase,
          both(externalAttached,
               [](Mutation& m) { m.database->externalPostgres->hostname = "other.example.com"; })),
       drift},
      {"backup carrying an attachment",
       of(Kind::createBackup,
          [](Mutation& m) {
            m.operation.backupId = "bk-1";
            // The operation names no attachment, so carrying one is already an identity mismatch
            // and is reported before the payload rule.
            m.attachment = test::sqliteAttachment("db-1", "att-1", "app-1");
          }),
       identity},
      {"attach external with envelope",
       of(Kind::attachDatabase,
          both(externalAttached, [](Mutation& m) { m.credentialTransfer = kEnvelopeTransfer; })),
       ""},
      {"attach managed with envelope",
       of(Kind::attachDatabase,
          both(attached, [](Mutation& m) { m.credentialTransfer = kEnvelopeTransfer; })),
       payload},
      {"access change on sqlite",
       of(Kind::attachDatabase, both(attached, change(Change::accessLevel))), payload},
      {"rotation", of(Kind::rotateCredential, both(attached, change(Change::managedRotation))), ""},
      {"rotation as access change",
       of(Kind::rotateCredential, both(attached, change(Change::accessLevel))), payload},
      {"replacement of external",
       of(Kind::replaceExternalCredential,
          both(both(externalAttached, change(Change::externalReplacement)),
               [](Mutation& m) { m.credentialTransfer = kEnvelopeTransfer; })),
       ""},
      {"replacement of managed",
       of(Kind::replaceExternalCredential, both(attached, change(Change::externalReplacement))),
       payload},
      {"restore without database",
       of(Kind::restoreAsNew, both(restore, [](Mutation& m) { m.database.reset(); })), ""},
      {"restore with database at G", of(Kind::restoreAsNew, restore), ""},
      {"restore target at 2",
       of(Kind::restoreAsNew, both(restore, [](Mutation& m) { m.targetDatabase->generation = 2; })),
       payload},
      {"restore target of another id",
       of(Kind::restoreAsNew,
          both(restore, [](Mutation& m) { m.targetDatabase->databaseId = "db-3"; })),
       identity},
      {"restore without target",
       of(Kind::restoreAsNew, both(restore, [](Mutation& m) { m.targetDatabase.reset(); })),
       payload},
      {"schedule missing", of(Kind::updateBackupSchedule, none), payload},
      {"schedule of another database",
       of(Kind::updateBackupSchedule, [](Mutation& m) { m.schedule = hourlySchedule("db-2"); }),
       identity},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field, c.expected) << c.why;
  }
}

TEST(RuntimeDatabaseMutationRequestV2, HashChecksTheMembersInOrder) {
  // The changed mutation keeps the hash of the unchanged rotation. That does not matter here, as
  // only computedRequestHash is called and it ignores the stored hash.
  const auto with = [](auto change) {
    Mutation mutation = rotation();
    change(mutation);
    return mutation;
  };
  // Kind none combined with a nonzero second member is refused as "database_credential_transfer"
  // when it is the only fault.
  const RuntimeDatabaseCredentialTransferMetadataV2 badTransfer{
      RuntimeDatabaseCredentialTransferKindV2::none, 1, std::nullopt};
  const struct {
    const char* why;
    Mutation mutation;
    std::string field;
  } cases[] = {
      {"valid", rotation(), ""},
      {"empty attachment id refused before hashing",
       with([](Mutation& m) { m.operation.attachmentId = ""; }),
       "database_operation.attachment_id"},
      {"change without attachment beats a bad transfer", with([&](Mutation& m) {
         // A credential change is checked against the attachment, so it cannot stand without one.
         // That check precedes the transfer's, so the bad transfer goes unreported.
         m.attachment.reset();
         m.credentialTransfer = badTransfer;
       }),
       "database_credential_change"},
      {"attachment two revisions on", with([](Mutation& m) { m.attachment->revision = 6; }),
       "database_credential_change"},
      {"generation unchanged", with([](Mutation& m) { m.attachment->credentialGeneration = 7; }),
       "database_credential_change"},
      {"previous revision 0", with([](Mutation& m) {
         // From 0 to 1 is still exactly one step, so what refuses this case is the rule that a
         // previous value is at least 1.
         m.credentialChange->previousAttachmentRevision = 0;
         m.attachment->revision = 1;
       }),
       "database_credential_change"},
      {"bad transfer", with([&](Mutation& m) { m.credentialTransfer = badTransfer; }),
       "database_credential_transfer"},
      {"invalid database before the attachment", with([](Mutation& m) {
         // Both the database and the attachment are invalid here. The database is checked first
         // and gives the path.
         m.database->generation = 0;
         m.attachment->placementDeviceId = "";
       }),
       "database"},
      {"invalid target database",
       with([](Mutation& m) { m.targetDatabase = test::sqliteDatabaseResource(1, "db 2"); }),
       "database.database_id"},
      {"invalid attachment", with([](Mutation& m) { m.attachment->placementDeviceId = ""; }),
       "database_attachments.placement_device_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(validationFieldOf([&] { (void)c.mutation.computedRequestHash(); }), c.field);
  }
}

TEST(RuntimeDatabaseMutationRequestV2, ScheduleTimesEnterTheHashInWholeSeconds) {
  // Only hashed, not validated as a whole, so it can go without a database and a filled-in hash.
  // Absent members are accepted at this stage.
  Mutation update;
  update.operation = operation(Kind::updateBackupSchedule);
  update.schedule = hourlySchedule("db-1");
  update.schedule->lastRunAt = Timestamp(std::chrono::seconds(10));
  Mutation later = update;
  // 10.4 seconds drops to 10 in the hashed material, so both hashes agree, while 11 seconds below
  // gives another one. Two schedules can thus differ in memory and still count as the same
  // request.
  later.schedule->lastRunAt = Timestamp(std::chrono::milliseconds(10'400));
  EXPECT_EQ(update.computedRequestHash(), later.computedRequestHash());
  later.schedule->lastRunAt = Timestamp(std::chrono::seconds(11));
  EXPECT_NE(update.computedRequestHash(), later.computedRequestHash());
  // Minutes end at 59. The schedule is validated as part of hashing, so the call throws instead of
  // returning a hash.
  update.schedule->minute = 60;
  EXPECT_EQ(validationFieldOf([&] { (void)update.computedRequestHash(); }), "backup_schedule");
}

TEST(RuntimeDatabaseOperationStatusV2, RoundTripsAndLeavesAbsentMembersOut) {
  const Json in =
      parseJson(R"({"operation_id":"op-1","idempotency_key":"key-1","request_hash":"sha256:00",)"
                R"("kind":"detach_database","database_id":"db-1","attachment_id":null,)"
                R"("state":"interrupted","checkpoint":"intent_recorded",)"
                R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:01:00Z"})");
  // Decoding takes the short request_hash "sha256:00" as it is, so reading a status does not check
  // the form of its hash.
  const auto status = decodeJson<RuntimeDatabaseOperationStatusV2>(in);
  EXPECT_EQ(status.state, RuntimeOperationStateV1::interrupted);
  // An interrupted operation has not ended, which fits the missing terminal_at in the input.
  EXPECT_FALSE(isTerminal(status.state));
  const Json out = encodeJson(status);
  // The input had attachment_id as null. It decodes to an absent value and is then omitted, so
  // null does not survive a round trip.
  EXPECT_FALSE(out.contains("attachment_id"));
  EXPECT_FALSE(out.contains("terminal_at"));
  EXPECT_EQ(out.at("updated_at"), "2026-01-01T00:01:00Z");
  EXPECT_EQ(decodeJson<RuntimeDatabaseOperationStatusV2>(out), status);

  Json unknownState = in;
  // State names are case-sensitive too, and an unknown one fails the decoding instead of falling
  // back to the default, pending.
  unknownState["state"] = "Interrupted";
  EXPECT_THROW(decodeJson<RuntimeDatabaseOperationStatusV2>(unknownState), JsonDecodeError);
  // The space breaks the identifier rule.
  EXPECT_EQ(validationFieldOf([] { RuntimeDatabaseOperationStatusRequestV2{"op 1"}.validate(); }),
            "database_operation_status.operation_id");
}

}  // namespace
}  // namespace corvel
