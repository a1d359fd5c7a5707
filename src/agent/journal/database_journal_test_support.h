// What the tests of the journal's database families share: database-plan activations driven
// through the journal's steps, and a fixture that puts database, attachment, backup, database
// operation and activation rows into a fresh journal and reads them back through the journal's
// own readers. The database resource records and attachments they start from are in
// records_test_support.h. Header-only; tests include it, the library never does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/journal/database_status_rows.h"
#include "agent/journal/journal_rows.h"
#include "agent/journal/journal_test_support.h"
#include "agent/records/database_plan_activation_records.h"
#include "agent/records/records_test_support.h"
#include "shared/agent/plan_deployment.h"
#include "shared/agent/secret_envelope.h"
#include "shared/database/application_reservation.h"
#include "shared/database/database_attachment.h"
#include "shared/database/database_resources.h"
#include "shared/database/database_test_support.h"
#include "shared/foundation/encoding.h"

namespace tavrin::test {

// --- rows ---

/// How a database row is stored beyond its resource record.
struct TestDatabaseRowState {
  std::string desiredState = "running";
  std::string observedState = "ready";
  std::optional<std::uint64_t> observedStorageBytes = std::nullopt;
  std::vector<std::string> warningCodes = {};  // stored as given: sort them for a valid row
};

/// Inserts the `database_resources_v2` row of `resourceSpec` (not validated: tests of corrupt rows
/// pass invalid ones) created and updated at `timestamp`. Runs inside the caller's call or
/// transaction.
inline void insertTestDatabaseRow(RuntimeJournalDatabase& database,
                                  const corvel::RuntimeDatabaseResourceSpecV2& resourceSpec,
                                  const TestDatabaseRowState& state, RuntimeJournalTime timestamp) {
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO database_resources_v2 (\n"
      "    database_id, workspace_id, placement_device_id, display_name, kind, mode,\n"
      "    engine_version, storage_budget_bytes, external_hostname, external_port,\n"
      "    external_database, external_tls_mode, desired_state, observed_state,\n"
      "    observed_storage_bytes, generation, warning_codes_json, created_at, updated_at\n"
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bindText(1, resourceSpec.databaseId);
  insert.bindText(2, resourceSpec.workspaceId);
  insert.bindText(3, resourceSpec.placementDeviceId);
  insert.bindText(4, resourceSpec.displayName);
  insert.bindText(5, corvel::rawValue(resourceSpec.kind));
  insert.bindText(6, corvel::rawValue(resourceSpec.mode));
  insert.bindText(7, resourceSpec.engineVersion);
  insert.bindUInt64(8, resourceSpec.storageBudgetBytes);
  if (resourceSpec.externalPostgres) {
    insert.bindText(9, resourceSpec.externalPostgres->hostname);
    insert.bindInt(10, resourceSpec.externalPostgres->port);
    insert.bindText(11, resourceSpec.externalPostgres->database);
    insert.bindText(12, corvel::rawValue(resourceSpec.externalPostgres->tlsMode));
  } else {
    for (int column = 9; column <= 12; ++column) insert.bindText(column, std::nullopt);
  }
  insert.bindText(13, state.desiredState);
  insert.bindText(14, state.observedState);
  insert.bindUInt64(15, state.observedStorageBytes);
  insert.bindUInt64(16, resourceSpec.generation);
  const std::string warnings = sortedJSON(state.warningCodes);
  insert.bindData(
      17, std::span(reinterpret_cast<const std::uint8_t*>(warnings.data()), warnings.size()));
  insert.bindDate(18, timestamp);
  insert.bindDate(19, timestamp);
  insert.run();
}

/// Inserts a validated attachment with its bindings, then gives it the stored states.
inline void insertTestAttachmentRow(RuntimeJournalDatabase& database,
                                    const corvel::RuntimeDatabaseAttachmentV2& attachment,
                                    std::string_view desiredState, std::string_view observedState,
                                    RuntimeJournalTime timestamp) {
  insertDatabaseAttachment(database, attachment, timestamp);
  RuntimeJournalStatement update = database.prepare(
      "UPDATE database_attachments_v2 SET desired_state = ?, observed_state = ?\n"
      "WHERE attachment_id = ?");
  update.bindText(1, desiredState);
  update.bindText(2, observedState);
  update.bindText(3, attachment.attachmentId);
  update.run();
}

/// A `database_operations_v2` row as the tests arrange it; the request hash is not checked.
struct TestDatabaseOperationRow {
  std::string operationId;
  std::string idempotencyKey;
  corvel::RuntimeDatabaseOperationKindV2 kind =
      corvel::RuntimeDatabaseOperationKindV2::createBackup;
  std::string databaseId;
  std::optional<std::string> attachmentId = std::nullopt;
  std::optional<std::string> backupId = std::nullopt;
  std::optional<std::string> targetDatabaseId = std::nullopt;
  std::optional<std::string> localConnectionId = std::nullopt;
  std::optional<std::string> sourceDatabaseId = std::nullopt;
  std::uint64_t expectedGeneration = 1;
  std::string state = "pending";
  std::string checkpoint = "intent_recorded";
  std::optional<std::string> errorCode = std::nullopt;
  std::string requestHash = "sha256:" + std::string(64, '0');
};

inline void insertTestDatabaseOperationRow(RuntimeJournalDatabase& database,
                                           const TestDatabaseOperationRow& row,
                                           RuntimeJournalTime timestamp) {
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO database_operations_v2 (\n"
      "    operation_id, idempotency_key, request_hash, kind, database_id, attachment_id,\n"
      "    backup_id, target_database_id, expected_generation, state, checkpoint, error_code,\n"
      "    created_at, updated_at, terminal_at, local_connection_id, source_database_id\n"
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bindText(1, row.operationId);
  insert.bindText(2, row.idempotencyKey);
  insert.bindText(3, row.requestHash);
  insert.bindText(4, corvel::rawValue(row.kind));
  insert.bindText(5, row.databaseId);
  insert.bindText(6, row.attachmentId);
  insert.bindText(7, row.backupId);
  insert.bindText(8, row.targetDatabaseId);
  insert.bindUInt64(9, row.expectedGeneration);
  insert.bindText(10, row.state);
  insert.bindText(11, row.checkpoint);
  insert.bindText(12, row.errorCode);
  insert.bindDate(13, timestamp);
  insert.bindDate(14, timestamp);
  const bool terminal =
      row.state == "succeeded" || row.state == "failed" || row.state == "cancelled";
  insert.bindDate(15, terminal ? std::optional(timestamp) : std::nullopt);
  insert.bindText(16, row.localConnectionId);
  insert.bindText(17, row.sourceDatabaseId);
  insert.run();
}

/// A `database_backups_v2` row; verified backups carry artifact evidence and a verification time.
struct TestDatabaseBackupRow {
  std::string backupId;
  std::string databaseId;
  std::uint64_t databaseGeneration = 1;
  corvel::RuntimeDatabaseKindV2 kind = corvel::RuntimeDatabaseKindV2::sqlite;
  std::string state = "verified";
  bool localAvailable = true;
  bool remoteAvailable = false;
  std::optional<RuntimeJournalTime> verifiedAt = std::nullopt;  // "verified" rows: `timestamp`
};

inline void insertTestDatabaseBackupRow(RuntimeJournalDatabase& database,
                                        const TestDatabaseBackupRow& row,
                                        RuntimeJournalTime timestamp) {
  const bool hasArtifact = row.state == "prepared" || row.state == "verified";
  RuntimeJournalStatement insert = database.prepare(
      "INSERT INTO database_backups_v2 (\n"
      "    backup_id, database_id, database_generation, kind, state, encrypted_bytes,\n"
      "    ciphertext_sha256, wrapped_data_key, local_available, remote_available, verified_at,\n"
      "    created_at\n"
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bindText(1, row.backupId);
  insert.bindText(2, row.databaseId);
  insert.bindUInt64(3, row.databaseGeneration);
  insert.bindText(4, corvel::rawValue(row.kind));
  insert.bindText(5, row.state);
  insert.bindUInt64(6, hasArtifact ? std::optional<std::uint64_t>(4096) : std::nullopt);
  insert.bindText(
      7, hasArtifact ? std::optional<std::string>("sha256:" + std::string(64, 'a')) : std::nullopt);
  insert.bindText(
      8, hasArtifact ? std::optional<std::string>("v1:" + std::string(32, 'k')) : std::nullopt);
  insert.bindBool(9, row.localAvailable);
  insert.bindBool(10, row.remoteAvailable);
  insert.bindDate(11, row.verifiedAt
                          ? row.verifiedAt
                          : (row.state == "verified" ? std::optional(timestamp) : std::nullopt));
  insert.bindDate(12, timestamp);
  insert.run();
}

// --- database-plan activations ---

/// A database-aware deployment of `base` with `attachments` that carries no build or runtime
/// secrets.
inline corvel::RuntimeDeployPlanV2Request databasePlanRequest(
    corvel::RuntimePlanV1 base, std::string idempotencyKey,
    std::vector<corvel::RuntimeDatabaseAttachmentV2> attachments = {}) {
  corvel::RuntimeDeployPlanV2Request request;
  request.idempotencyKey = std::move(idempotencyKey);
  request.plan.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier);
  request.plan.basePlan = std::move(base);
  request.plan.databaseAttachments = std::move(attachments);
  request.planHash = request.plan.planHash();
  request.buildSecrets = {.count = 0,
                          .payloadBytes = 16,
                          .namesSHA256 = corvel::BuildSecretEnvelopeV1::namesDigest({})};
  request.runtimeSecrets = {.count = 0,
                            .payloadBytes = 16,
                            .namesSHA256 = corvel::RuntimeSecretEnvelopeV1::namesDigest({})};
  return request;
}

/// Adds one binding-manifest entry per variable of `attachment`, each read from `source`.
inline void addBindingEntries(RuntimeDatabasePlanPreparedAttachmentsV2& prepared,
                              const corvel::RuntimeDatabaseAttachmentV2& attachment,
                              const corvel::Json& source) {
  for (const auto& binding : attachment.environment) {
    prepared.bindingManifest.entries.push_back({.name = binding.name,
                                                .attachmentId = attachment.attachmentId,
                                                .output = binding.output,
                                                .source = source});
  }
}

/// What preparing managed PostgreSQL `attachments` records: their ids in order, bindings read
/// from the attachment's secret and a private name on a connector.
inline RuntimeDatabasePlanPreparedAttachmentsV2 preparedPostgresAttachments(
    const std::vector<corvel::RuntimeDatabaseAttachmentV2>& attachments) {
  RuntimeDatabasePlanPreparedAttachmentsV2 prepared;
  const auto secret = corvel::Json::parse(R"({"attachment_secret":{}})");
  for (const auto& attachment : attachments) {
    prepared.attachmentIds.push_back(attachment.attachmentId);
    addBindingEntries(prepared, attachment, secret);
    prepared.privateDNS.push_back({.attachmentId = attachment.attachmentId,
                                   .hostname = *attachment.privateHostname,
                                   .connectorIPv4 = "10.64.0.2"});
  }
  std::sort(prepared.attachmentIds.begin(), prepared.attachmentIds.end());
  return prepared;
}

/// The steps a database-plan activation records up to its route.
struct DatabasePlanRouteSteps {
  std::string image;  // both the artifact's reference and its digest
  RuntimeDatabasePlanPreparedAttachmentsV2 prepared;
  std::string providerInstanceId;
  std::string routeBindingId;
};

/// Begins `request` and records a verified artifact, the prepared attachments, a healthy
/// candidate and the route; returns the routed record.
inline RuntimeDatabasePlanActivationRecordV2 routeDatabasePlanActivation(
    RuntimeStateJournal& journal, const corvel::RuntimeDeployPlanV2Request& request,
    const DatabasePlanRouteSteps& steps) {
  const auto begun = journal.beginDatabasePlanActivationV2(request);
  const std::string& id = begun.operationId;
  journal.recordDatabasePlanArtifactV2(
      id, {.artifact = {.reference = steps.image, .ociDigest = steps.image},
           .inspection = {.status = corvel::RuntimeInspectionStatusV1::passed,
                          .inspectedArtifactDigest = steps.image,
                          .violationCodes = {}}});
  journal.recordDatabasePlanAttachmentsPreparedV2(id, steps.prepared);
  journal.recordDatabasePlanCandidateV2(id, {.runtimeInstanceId = begun.context.runtimeInstanceId,
                                             .providerInstanceId = steps.providerInstanceId,
                                             .localURL = "http://127.0.0.1:8080"});
  journal.recordDatabasePlanCandidateHealthyV2(id);
  return journal.recordDatabasePlanRouteV2(id, {.routeBindingId = steps.routeBindingId});
}

/// Records the steps after the route up to the activation's successful end.
inline RuntimeDatabasePlanActivationRecordV2 finishRoutedDatabasePlanActivation(
    RuntimeStateJournal& journal, const std::string& operationId) {
  journal.recordDatabasePlanObservedActivationV2(operationId);
  journal.recordDatabasePlanReplacedBindingsRevokedV2(operationId);
  return journal.finishDatabasePlanActivationV2(operationId);
}

/// Activation "act-1" of app-1's release "rel-1" (generation 1) with `attachments`, at
/// `checkpoint` in `state`.
inline RuntimeDatabasePlanActivationRecordV2 databasePlanActivationRecord(
    std::string_view checkpoint, corvel::RuntimeOperationStateV1 state,
    std::vector<corvel::RuntimeDatabaseAttachmentV2> attachments) {
  corvel::RuntimePlanV2 plan{.schema = std::string(corvel::RuntimePlanV2::schemaIdentifier),
                             .basePlan = smallPlanFor("app-1", "rel-1"),
                             .databaseAttachments = std::move(attachments)};
  RuntimeDatabasePlanActivationRecordV2 record;
  record.operationId = "act-1";
  record.state = state;
  record.checkpoint = std::string(checkpoint);
  record.context = {.operationId = "act-1",
                    .idempotencyKey = "key-act-1",
                    .plan = plan,
                    .planHash = plan.planHash(),
                    .generation = 1,
                    .runtimeInstanceId = "runtime-v2-act-1",
                    .previousReleaseId = std::nullopt};
  return record;
}

/// A journal with helpers that record databases, applications, attachments, backups and
/// database operations at the fixture's clock, each in its own transaction, and return what the
/// journal's readers make of them.
class RuntimeDatabaseJournalFixture : public RuntimeJournalFixture {
 protected:
  /// Records a managed application of workspace "ws-1" with its own local record (a repeat of the
  /// same application is a no-op).
  void reserveApplication(const std::string& runtimeApplicationId,
                          const std::string& workspaceId = "ws-1") {
    journal().reserveRuntimeApplication({.workspaceId = workspaceId,
                                         .localRecordId = "local-" + runtimeApplicationId,
                                         .controlPlaneAppId = "cp-" + runtimeApplicationId,
                                         .runtimeApplicationId = runtimeApplicationId,
                                         .displayName = "App " + runtimeApplicationId});
  }

  /// Stores the database row without reading it back (for rows the reader refuses).
  void storeDatabase(const corvel::RuntimeDatabaseResourceSpecV2& resourceSpec,
                     const TestDatabaseRowState& state = {}) {
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      database.transaction([&] { insertTestDatabaseRow(database, resourceSpec, state, now()); });
    });
  }

  /// Stores the database and returns its status as the journal reads it.
  corvel::RuntimeDatabaseStatusV2 addDatabase(
      const corvel::RuntimeDatabaseResourceSpecV2& resourceSpec,
      const TestDatabaseRowState& state = {}) {
    storeDatabase(resourceSpec, state);
    return storedStatus(resourceSpec.databaseId);
  }

  /// Stores the attachment (reserving its application first) with the given states and returns
  /// the journal's snapshot of it.
  corvel::RuntimeDatabaseAttachmentV2 addAttachment(
      const corvel::RuntimeDatabaseAttachmentV2& attachment,
      std::string_view desiredState = "attached", std::string_view observedState = "ready") {
    reserveApplication(attachment.runtimeApplicationId);
    return journal().onQueue([&](RuntimeJournalDatabase& database) {
      database.transaction([&] {
        insertTestAttachmentRow(database, attachment, desiredState, observedState, now());
      });
      return requiredDatabaseAttachmentSnapshot(database, attachment.attachmentId,
                                                attachment.databaseId);
    });
  }

  /// A database of `resourceSpec` with one attachment of `runtimeApplicationId`, both ready.
  corvel::RuntimeDatabaseAttachmentV2 addAttachedDatabase(
      const corvel::RuntimeDatabaseResourceSpecV2& resourceSpec, const std::string& attachmentId,
      const std::string& runtimeApplicationId) {
    addDatabase(resourceSpec);
    return addAttachment(attachmentFor(resourceSpec, attachmentId, runtimeApplicationId));
  }

  void addDatabaseOperation(const TestDatabaseOperationRow& row) {
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      database.transaction([&] { insertTestDatabaseOperationRow(database, row, now()); });
    });
  }

  void addBackup(const TestDatabaseBackupRow& row) {
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      database.transaction([&] { insertTestDatabaseBackupRow(database, row, now()); });
    });
  }

  /// Writes `record`, made by databasePlanActivationRecord(), straight into its row (replacing
  /// any), past the journal's own checks.
  void storeDatabasePlanActivationRow(const RuntimeDatabasePlanActivationRecordV2& record) {
    journal().onQueue([&](RuntimeJournalDatabase& database) {
      RuntimeJournalStatement write = database.prepare(
          "INSERT OR REPLACE INTO database_plan_activations_v2 (operation_id, idempotency_key, "
          "request_hash, plan_hash, activation_mode, runtime_application_id, release_id, "
          "generation, state, checkpoint, record_blob, created_at, updated_at) VALUES ('act-1', "
          "'key-act-1', 'h', ?, 'build_from_source', 'app-1', 'rel-1', 1, ?, ?, ?, 0, 0)");
      write.bindText(1, record.context.planHash);
      write.bindText(2, corvel::rawValue(record.state));
      write.bindText(3, record.checkpoint);
      write.bindData(4, encodeDatabasePlanActivationV2(record));
      write.run();
    });
  }

  /// The stored status, read through the journal's one reader.
  corvel::RuntimeDatabaseStatusV2 storedStatus(const std::string& databaseId) {
    return journal().onQueue([&](RuntimeJournalDatabase& database) {
      return requiredDatabaseStatus(database, databaseId);
    });
  }

  /// The stored attachment, read through the journal's one reader.
  corvel::RuntimeDatabaseAttachmentV2 storedAttachment(const std::string& databaseId,
                                                       const std::string& attachmentId) {
    return journal().onQueue([&](RuntimeJournalDatabase& database) {
      return requiredDatabaseAttachmentSnapshot(database, attachmentId, databaseId);
    });
  }
};

}  // namespace tavrin::test
