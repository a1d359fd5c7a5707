// What the records' tests share, and the journal's tests with them: the journal error a call
// throws, plans for one application and release, valid database resource records of the three
// database shapes and valid attachments of each shape. Header-only; tests include it, the
// library never does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "agent/records/journal_error.h"
#include "shared/database/database_attachment.h"
#include "shared/database/database_resources.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {

/// Lets expectations on journal errors print the message instead of bytes.
inline void PrintTo(const RuntimeJournalError& error, std::ostream* out) { *out << error.what(); }

}  // namespace tavrin

namespace tavrin::test {

/// The kind and payload of the RuntimeJournalError that `call` throws; a call that throws none
/// fails the test and reads as databaseFailure("<none>").
template <class Call>
RuntimeJournalError journalErrorOf(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const RuntimeJournalError& error) {
    return error;
  }
  ADD_FAILURE() << "no journal error was thrown";
  return RuntimeJournalError::databaseFailure("<none>");
}

/// `validPlan()` (PostgreSQL data, secrets of both scopes) for one application and release. Its
/// local record stays "local-1": a second application of workspace "ws-1" needs another one.
inline corvel::RuntimePlanV1 planFor(std::string runtimeApplicationId, std::string releaseId) {
  corvel::RuntimePlanV1 plan = corvel::test::validPlan();
  plan.identity.runtimeApplicationId = std::move(runtimeApplicationId);
  plan.identity.releaseId = std::move(releaseId);
  return plan;
}

/// `smallPlan()` (no data, no secrets) for one application and release.
inline corvel::RuntimePlanV1 smallPlanFor(std::string runtimeApplicationId, std::string releaseId) {
  corvel::RuntimePlanV1 plan = corvel::test::smallPlan();
  plan.identity.runtimeApplicationId = std::move(runtimeApplicationId);
  plan.identity.releaseId = std::move(releaseId);
  return plan;
}

/// `planFor` with the application's own local record ("local-<application>"), so several
/// applications can live in one workspace.
inline corvel::RuntimePlanV1 planWithOwnRecord(const std::string& runtimeApplicationId,
                                               const std::string& releaseId) {
  corvel::RuntimePlanV1 plan = planFor(runtimeApplicationId, releaseId);
  plan.identity.localRecordId = "local-" + runtimeApplicationId;
  return plan;
}

/// `smallPlanFor` with the application's own local record.
inline corvel::RuntimePlanV1 smallPlanWithOwnRecord(const std::string& runtimeApplicationId,
                                                    const std::string& releaseId) {
  corvel::RuntimePlanV1 plan = smallPlanFor(runtimeApplicationId, releaseId);
  plan.identity.localRecordId = "local-" + runtimeApplicationId;
  return plan;
}

/// The placement device of every database and attachment the fixtures make.
inline constexpr std::string_view kTestPlacementDeviceId = "device-1";
/// The host of every external PostgreSQL database the fixtures make.
inline constexpr std::string_view kTestExternalHostname = "db.example.com";

// --- database resource records (each passes its own validate()) ---

/// A managed SQLite database with a 1 GiB budget.
inline corvel::RuntimeDatabaseResourceSpecV2 managedSQLiteResource(
    std::string databaseId, std::uint64_t generation = 1, std::string workspaceId = "ws-1") {
  return {.databaseId = std::move(databaseId),
          .workspaceId = std::move(workspaceId),
          .placementDeviceId = std::string(kTestPlacementDeviceId),
          .displayName = "Notes",
          .kind = corvel::RuntimeDatabaseKindV2::sqlite,
          .mode = corvel::RuntimeDatabaseModeV2::managed,
          .engineVersion = "3",
          .storageBudgetBytes = 1073741824,
          .externalPostgres = std::nullopt,
          .generation = generation};
}

/// A managed PostgreSQL database with a 1 GiB budget.
inline corvel::RuntimeDatabaseResourceSpecV2 managedPostgresResource(
    std::string databaseId, std::uint64_t generation = 1, std::string workspaceId = "ws-1") {
  auto resourceSpec =
      managedSQLiteResource(std::move(databaseId), generation, std::move(workspaceId));
  resourceSpec.displayName = "Orders";
  resourceSpec.kind = corvel::RuntimeDatabaseKindV2::postgres;
  resourceSpec.engineVersion = "17";
  return resourceSpec;
}

/// An external PostgreSQL database on kTestExternalHostname:5432.
inline corvel::RuntimeDatabaseResourceSpecV2 externalPostgresResource(
    std::string databaseId, std::uint64_t generation = 1, std::string workspaceId = "ws-1") {
  auto resourceSpec =
      managedPostgresResource(std::move(databaseId), generation, std::move(workspaceId));
  resourceSpec.displayName = "Warehouse";
  resourceSpec.mode = corvel::RuntimeDatabaseModeV2::external;
  resourceSpec.storageBudgetBytes = std::nullopt;
  resourceSpec.externalPostgres = corvel::RuntimeExternalPostgresEndpointV2{
      .hostname = std::string(kTestExternalHostname),
      .port = 5432,
      .database = "warehouse",
      .tlsMode = corvel::RuntimeDatabaseTLSModeV2::verifyFull};
  return resourceSpec;
}

// --- attachments (each passes its own validate()) ---

/// The private host name a managed PostgreSQL attachment must carry.
inline std::string privateDatabaseHostnameFor(std::string_view attachmentId) {
  return "db-" + corvel::hexLower(corvel::sha256(attachmentId)).substr(0, 24) +
         std::string(corvel::RuntimeDatabaseAttachmentV2::privateDNSSuffix);
}

/// The SQLite file an attachment's application sees: one directory per attachment, named by the
/// first 24 hexadecimal digits of the SHA-256 of its identifier, as the journal and the Docker
/// layer derive it.
inline std::string sqlitePathFor(std::string_view attachmentId) {
  return std::string(corvel::RuntimeDatabaseAttachmentV2::sqliteMountDirectory) +
         corvel::hexLower(corvel::sha256(attachmentId)).substr(0, 24) + "/tavrin.sqlite";
}

/// The attachment of `application` that fits `resourceSpec`'s kind and mode: SQLite at
/// sqlitePathFor with its file in DATABASE_PATH, managed PostgreSQL with its URL in DATABASE_URL,
/// external PostgreSQL with URL and TLS mode. Revision and credential generation 1.
inline corvel::RuntimeDatabaseAttachmentV2 attachmentFor(
    const corvel::RuntimeDatabaseResourceSpecV2& resourceSpec, std::string attachmentId,
    std::string runtimeApplicationId,
    corvel::RuntimeDatabaseAccessV2 access = corvel::RuntimeDatabaseAccessV2::owner) {
  using Output = corvel::RuntimeDatabaseBindingOutputV2;
  corvel::RuntimeDatabaseAttachmentV2 attachment{
      .databaseId = resourceSpec.databaseId,
      .attachmentId = std::move(attachmentId),
      .runtimeApplicationId = std::move(runtimeApplicationId),
      .placementDeviceId = resourceSpec.placementDeviceId,
      .revision = 1,
      .credentialGeneration = 1,
      .kind = resourceSpec.kind,
      .mode = resourceSpec.mode,
      .access = access,
      .environment = {}};
  if (resourceSpec.kind == corvel::RuntimeDatabaseKindV2::sqlite) {
    attachment.access = corvel::RuntimeDatabaseAccessV2::owner;
    attachment.sqlitePath = sqlitePathFor(attachment.attachmentId);
    attachment.environment = {{"DATABASE_PATH", Output::filePath}};
  } else if (resourceSpec.mode == corvel::RuntimeDatabaseModeV2::managed) {
    attachment.privateHostname = privateDatabaseHostnameFor(attachment.attachmentId);
    attachment.environment = {{"DATABASE_URL", Output::connectionURL}};
  } else {
    attachment.externalHostname = resourceSpec.externalPostgres
                                      ? resourceSpec.externalPostgres->hostname
                                      : std::string(kTestExternalHostname);
    attachment.environment = {{"DATABASE_TLS", Output::tlsMode},
                              {"DATABASE_URL", Output::connectionURL}};
  }
  return attachment;
}

}  // namespace tavrin::test
